/*
 * Fills the buffer through repeated getrandom calls, since one call may return fewer bytes;
 * interrupted calls retry and other failures return an error.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/random.hpp"

namespace torvi {

Status CryptoRandom(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace torvi

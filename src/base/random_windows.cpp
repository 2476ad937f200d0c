#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#include <fmt/format.h>

#include "base/random.hpp"

namespace torvi {

Status CryptoRandom(uint8_t* out, size_t n) {
  NTSTATUS status =
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0)
    return Fail(fmt::format("BCryptGenRandom: status 0x{:08X}", static_cast<uint32_t>(status)));
  return {};
}

}  // namespace torvi

// What a failed nats.c call says, for error texts. Inside the NATS module
// only: it needs the library's header.
// Private to the nats module: other modules use its public headers.
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvi::nats::detail {

// The library's text for a failed call: the thread's last error when the
// library left one, else the status's name.
inline Error LibraryError(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  if (last == nullptr || *last == '\0') return Error(natsStatus_GetText(status));
  // The library puts its source location first: "(conn.c:1905): text".
  std::string_view text(last);
  if (text.starts_with('(')) {
    if (const size_t end = text.find("): "); end != std::string_view::npos) {
      text.remove_prefix(end + 3);
    }
  }
  return Error(std::string(text));
}

// A duration as the library's milliseconds, at least one.
inline int64_t Millis(Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace torvi::nats::detail

// Overwriting secrets (seeds, keys) before their memory is given back.
#pragma once

#include <cstddef>

namespace torvi {

// Sets n bytes at data to zero in a way the compiler may not drop.
inline void SecureWipe(void* data, size_t n) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (n-- > 0) *p++ = 0;
}

}  // namespace torvi

// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace torvi {

// Fills `out` with `n` random bytes (getrandom on Linux, BCryptGenRandom on
// Windows).
Status CryptoRandom(uint8_t* out, size_t n);

}  // namespace torvi

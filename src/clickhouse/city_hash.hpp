// CityHash v1.0.2, the version ClickHouse froze for the checksums of its
// compressed frames. Later CityHash releases give different digests, so this
// one must not be swapped for a newer library.
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvi::clickhouse {

struct Hash128 {
  uint64_t low = 0;
  uint64_t high = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

uint64_t CityHash64(const char* data, size_t len);
Hash128 CityHash128(const char* data, size_t len);

}  // namespace torvi::clickhouse

// The ClickHouse output's defaults, in one place: the output's settings and
// the program's configuration both start from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace torvi::clickhouse {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:9000";
inline constexpr std::string_view kDefaultDatabase = "default";
inline constexpr std::string_view kDefaultUser = "default";
inline constexpr int64_t kDefaultBatchSize = 60;  // frames per insert at the live rate
inline constexpr std::chrono::milliseconds kDefaultFlushInterval{500};

}  // namespace torvi::clickhouse

// Packets of ClickHouse's native TCP protocol at the revision this client
// announces. Pure functions over bytes, so they can be table-tested.
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/wire.hpp"

namespace torvi::clickhouse {

// The revision that brought native LowCardinality. Above it servers start
// sending Log and TableColumns packets and settings change their form; every
// optional field is gated on min(this, the server's revision).
inline constexpr uint64_t kClientRevision = 54405;

namespace rev {
inline constexpr uint64_t kClientInfo = 54032;
inline constexpr uint64_t kServerTimezone = 54058;
inline constexpr uint64_t kQuotaKeyInClientInfo = 54060;
inline constexpr uint64_t kServerDisplayName = 54372;
inline constexpr uint64_t kVersionPatch = 54401;
inline constexpr uint64_t kClientWriteInfo = 54420;
inline constexpr uint64_t kTotalBytesInProgress = 54463;
inline constexpr uint64_t kServerQueryTimeInProgress = 54460;
inline constexpr uint64_t kRowsBeforeAggregation = 54469;
}  // namespace rev

namespace client_packet {
inline constexpr uint64_t kHello = 0;
inline constexpr uint64_t kQuery = 1;
inline constexpr uint64_t kData = 2;
inline constexpr uint64_t kPing = 4;
}  // namespace client_packet

namespace server_packet {
inline constexpr uint64_t kHello = 0;
inline constexpr uint64_t kData = 1;
inline constexpr uint64_t kException = 2;
inline constexpr uint64_t kProgress = 3;
inline constexpr uint64_t kPong = 4;
inline constexpr uint64_t kEndOfStream = 5;
inline constexpr uint64_t kProfileInfo = 6;
inline constexpr uint64_t kTotals = 7;
inline constexpr uint64_t kExtremes = 8;
inline constexpr uint64_t kLog = 10;
inline constexpr uint64_t kTableColumns = 11;
inline constexpr uint64_t kProfileEvents = 14;
}  // namespace server_packet

struct ClientIdentity {
  std::string name = "torvi-client";
  uint64_t major = 1;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

struct ServerInfo {
  std::string name;
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t revision = 0;
  std::string timezone;
  std::string displayName;
  uint64_t patch = 0;
  // min(announced, server): what both sides speak.
  uint64_t effectiveRevision = 0;
};

// A query setting in the legacy binary form, whose encoding depends on the
// setting's type; names outside the known list are refused, since a server
// cannot skip an unknown one in this form.
struct Setting {
  enum class Kind : uint8_t { kUInt, kBool, kInt, kString, kFloat };
  std::string name;
  Kind kind = Kind::kUInt;
  uint64_t number = 0;  // kUInt, kBool; kInt as zig-zag
  std::string text;     // kString, kFloat; also the value as configured
};

Result<Setting> MakeSetting(std::string_view name, std::string_view value);

void EncodeHello(std::string& out, const ClientIdentity& client, std::string_view database,
                 std::string_view user, std::string_view password);

// Reads the server's answer to Hello: its Hello, or the Exception that
// replaces it (wrong credentials), returned as the error.
Result<ServerInfo> ReadHello(ByteSource& in, uint64_t announced = kClientRevision);

// Reads an Exception packet's body (after its type) as an error:
// "code N: <message>", nested causes appended.
Error ReadException(ByteSource& in);

Status SkipProgress(ByteSource& in, uint64_t effective);
Status SkipProfileInfo(ByteSource& in, uint64_t effective);

struct QueryPacket {
  std::string_view queryId;
  std::string_view sql;
  bool compress = false;
  std::string_view osUser;
  std::string_view hostname;
};

void EncodeQuery(std::string& out, uint64_t effective, const ClientIdentity& client,
                 const std::vector<Setting>& settings, const QueryPacket& query);

// Type and table name of a client Data packet; the block follows.
void EncodeDataHeader(std::string& out);

}  // namespace torvi::clickhouse

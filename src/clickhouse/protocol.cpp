/*
 * Encodes the client's Hello, Query and Data headers, and decodes or skips the server's Hello,
 * Exception, Progress and ProfileInfo packets over a ByteSource. Every optional field is written
 * or read only when the effective revision reaches the revision that brought it. The effective
 * revision is the lower of the client's and the server's, so ReadHello's result must be known
 * before EncodeQuery or the Skip functions run. MakeSetting checks configured settings against a
 * fixed list and works out their binary value ahead of time for EncodeQuery.
 */
#include "clickhouse/protocol.hpp"

#include <fmt/format.h>

#include <charconv>

namespace torvi::clickhouse {
namespace {

// Caps the length of each string in the server's Hello; kMaxNestedExceptions caps how many causes
// ReadException follows.
constexpr size_t kMaxHelloString = 4096;
constexpr int kMaxNestedExceptions = 8;

struct KnownSetting {
  std::string_view name;
  Setting::Kind kind;
};

// Settings a client may need for inserts and statements, with the types that
// decide their binary form (Seconds and Milliseconds travel as numbers).
constexpr KnownSetting kKnownSettings[] = {
    {"max_execution_time", Setting::Kind::kUInt},
    {"max_insert_block_size", Setting::Kind::kUInt},
    {"max_block_size", Setting::Kind::kUInt},
    {"max_threads", Setting::Kind::kUInt},
    {"max_memory_usage", Setting::Kind::kUInt},
    {"max_partitions_per_insert_block", Setting::Kind::kUInt},
    {"insert_quorum", Setting::Kind::kUInt},
    {"insert_quorum_timeout", Setting::Kind::kUInt},
    {"insert_deduplicate", Setting::Kind::kBool},
    {"insert_distributed_sync", Setting::Kind::kBool},
    {"connect_timeout", Setting::Kind::kUInt},
    {"receive_timeout", Setting::Kind::kUInt},
    {"send_timeout", Setting::Kind::kUInt},
    {"allow_experimental_low_cardinality_type", Setting::Kind::kBool},
    {"low_cardinality_allow_in_native_format", Setting::Kind::kBool},
    {"join_use_nulls", Setting::Kind::kBool},
    {"distributed_product_mode", Setting::Kind::kString},
    {"load_balancing", Setting::Kind::kString},
    {"totals_mode", Setting::Kind::kString},
    {"priority", Setting::Kind::kUInt},
    {"log_queries", Setting::Kind::kBool},
    {"readonly", Setting::Kind::kUInt},
    {"max_result_rows", Setting::Kind::kUInt},
    {"timeout_before_checking_execution_speed", Setting::Kind::kUInt},
    {"max_concurrent_queries_for_user", Setting::Kind::kUInt},
};

// True only when the whole non-empty text is one decimal number of T's type. "12" gives 12, while
// "12x", " 12", "-1" for an unsigned T and a value too large for T all fail.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

}  // namespace

// Finds the name in kKnownSettings by exact, case-sensitive match, and unknown names fail. The
// value is always kept as text, and for numeric kinds it is also parsed into number.
Result<Setting> MakeSetting(std::string_view name, std::string_view value) {
  for (const auto& known : kKnownSettings) {
    if (known.name != name) continue;
    Setting s{std::string(name), known.kind, 0, std::string(value)};
    switch (known.kind) {
      case Setting::Kind::kUInt:
        if (!ParseNumber(value, s.number)) {
          return Fail(fmt::format("setting {}: \"{}\" is not an unsigned integer", name, value));
        }
        break;
      case Setting::Kind::kBool:
        // Only these four exact spellings are accepted; "TRUE" or "yes" fail.
        if (value == "1" || value == "true") {
          s.number = 1;
        } else if (value == "0" || value == "false") {
          s.number = 0;
        } else {
          return Fail(fmt::format("setting {}: \"{}\" is not a boolean", name, value));
        }
        break;
      case Setting::Kind::kInt: {
        int64_t v = 0;
        if (!ParseNumber(value, v)) {
          return Fail(fmt::format("setting {}: \"{}\" is not an integer", name, value));
        }
        // Zig-zag keeps small magnitudes small as varints: -1 becomes 1, 1 becomes 2 and -2
        // becomes 3.
        s.number = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
        break;
      }
      // String and float values travel as their configured text, so nothing is parsed here.
      case Setting::Kind::kString:
      case Setting::Kind::kFloat:
        break;
    }
    return s;
  }
  return Fail(fmt::format("unsupported setting {}", name));
}

// Writes the fields in the order the server reads them. The announced revision is always
// kClientRevision, and the database, user and password follow as plain strings.
void EncodeHello(std::string& out, const ClientIdentity& client, std::string_view database,
                 std::string_view user, std::string_view password) {
  PutVarUInt(out, client_packet::kHello);
  PutString(out, client.name);
  PutVarUInt(out, client.major);
  PutVarUInt(out, client.minor);
  PutVarUInt(out, kClientRevision);
  PutString(out, database);
  PutString(out, user);
  PutString(out, password);
}

// An Exception in place of Hello is returned as the error, with its code kept so LoginRefusedCode
// can test it.
Result<ServerInfo> ReadHello(ByteSource& in, uint64_t announced) {
  auto type = ReadVarUInt(in);
  if (!type) return std::unexpected(type.error());
  if (*type == server_packet::kException) return Fail(ReadException(in));
  if (*type != server_packet::kHello) {
    return Fail(fmt::format("unexpected packet {} instead of the server's Hello", *type));
  }
  ServerInfo info;
  auto str = [&](std::string& field) { return ReadString(in, field, kMaxHelloString); };
  auto num = [&](uint64_t& field) -> Status {
    auto v = ReadVarUInt(in);
    if (!v) return std::unexpected(v.error());
    field = *v;
    return {};
  };
  if (auto st = str(info.name); !st) return std::unexpected(st.error());
  if (auto st = num(info.major); !st) return std::unexpected(st.error());
  if (auto st = num(info.minor); !st) return std::unexpected(st.error());
  if (auto st = num(info.revision); !st) return std::unexpected(st.error());
  // Example: announced 54405 and a server at 54460 give 54405, so timezone (54058), display name
  // (54372) and patch (54401) are all read. Against a server at 54372 no patch is read, and patch
  // takes the revision.
  info.effectiveRevision = std::min(announced, info.revision);
  const uint64_t eff = info.effectiveRevision;
  if (eff >= rev::kServerTimezone) {
    if (auto st = str(info.timezone); !st) return std::unexpected(st.error());
  }
  if (eff >= rev::kServerDisplayName) {
    if (auto st = str(info.displayName); !st) return std::unexpected(st.error());
  }
  if (eff >= rev::kVersionPatch) {
    if (auto st = num(info.patch); !st) return std::unexpected(st.error());
  } else {
    info.patch = info.revision;
  }
  return info;
}

// Reads each cause in turn: code, name, message, the skipped stack trace and the has-nested flag.
// The reads are chained so the first failure skips the rest and is reported once.
Error ReadException(ByteSource& in) {
  std::string text;
  int outer = 0;  // the code of the exception itself, not of its causes
  for (int depth = 0; depth < kMaxNestedExceptions; ++depth) {
    auto code = ReadFixed<int32_t>(in);
    auto name = code ? ReadString(in, 1024) : Result<std::string>(std::unexpected(code.error()));
    auto message = name ? ReadString(in, 1u << 20) : name;
    Status trace = message ? SkipString(in) : Status(std::unexpected(message.error()));
    auto nested = trace ? ReadFixed<uint8_t>(in) : Result<uint8_t>(std::unexpected(trace.error()));
    if (!nested) return Error::Wrap("reading the server's exception", nested.error());
    if (!text.empty()) text += "; caused by: ";
    if (depth == 0) outer = *code;
    // The name is prefixed only when the message does not already start with it.
    if (message->rfind(*name, 0) != 0) text += *name + ": ";
    text += fmt::format("code {}: {}", *code, *message);
    // The error is kRejected and carries the outermost exception's code, which TableMissing,
    // ColumnMissing and LoginRefusedCode test.
    if (*nested == 0) return Error(std::move(text), ErrorKind::kRejected, outer);
  }
  // After eight levels, no deeper causes are read.
  return Error(text + "; (further nested exceptions dropped)", ErrorKind::kRejected, outer);
}

// Progress is a run of varints whose count grows with the revision. There are 3 at the client's
// own revision 54405, and 3 + 1 + 2 + 1 = 7 from 54463 on.
Status SkipProgress(ByteSource& in, uint64_t eff) {
  int fields = 3;
  if (eff >= rev::kTotalBytesInProgress) ++fields;
  if (eff >= rev::kClientWriteInfo) fields += 2;
  if (eff >= rev::kServerQueryTimeInProgress) ++fields;
  for (int i = 0; i < fields; ++i) {
    if (auto v = ReadVarUInt(in); !v) return std::unexpected(v.error());
  }
  return {};
}

// Reads three varints, a flag byte, a varint and another flag byte, then a flag and a varint more
// from kRowsBeforeAggregation on.
Status SkipProfileInfo(ByteSource& in, uint64_t eff) {
  for (int i = 0; i < 3; ++i) {
    if (auto v = ReadVarUInt(in); !v) return std::unexpected(v.error());
  }
  if (auto v = ReadFixed<uint8_t>(in); !v) return std::unexpected(v.error());
  if (auto v = ReadVarUInt(in); !v) return std::unexpected(v.error());
  if (auto v = ReadFixed<uint8_t>(in); !v) return std::unexpected(v.error());
  if (eff >= rev::kRowsBeforeAggregation) {
    if (auto v = ReadFixed<uint8_t>(in); !v) return std::unexpected(v.error());
    if (auto v = ReadVarUInt(in); !v) return std::unexpected(v.error());
  }
  return {};
}

// Writes, in order: the query id, client information when the effective revision has it, the
// settings ended by an empty name, the stage, the compression flag and the SQL.
void EncodeQuery(std::string& out, uint64_t eff, const ClientIdentity& client,
                 const std::vector<Setting>& settings, const QueryPacket& q) {
  PutVarUInt(out, client_packet::kQuery);
  PutString(out, q.queryId);
  if (eff >= rev::kClientInfo) {
    PutFixed<uint8_t>(out, 1);  // initial query
    PutString(out, "");         // initial user
    PutString(out, "");         // initial query id
    PutString(out, "0.0.0.0:0");
    PutFixed<uint8_t>(out, 1);  // interface: TCP
    PutString(out, q.osUser);
    PutString(out, q.hostname);
    PutString(out, client.name);
    PutVarUInt(out, client.major);
    PutVarUInt(out, client.minor);
    PutVarUInt(out, kClientRevision);
    if (eff >= rev::kQuotaKeyInClientInfo) PutString(out, "");
    if (eff >= rev::kVersionPatch) PutVarUInt(out, client.patch);
  }
  // Settings use the legacy form of name then value. Numeric kinds send the varint MakeSetting
  // prepared, and string and float kinds send their text.
  for (const auto& s : settings) {
    PutString(out, s.name);
    switch (s.kind) {
      case Setting::Kind::kUInt:
      case Setting::Kind::kBool:
      case Setting::Kind::kInt:
        PutVarUInt(out, s.number);
        break;
      case Setting::Kind::kString:
      case Setting::Kind::kFloat:
        PutString(out, s.text);
        break;
    }
  }
  PutString(out, "");  // end of settings
  PutVarUInt(out, 2);  // stage: complete
  // Must agree with NativeConnection's AppendData, which wraps Data packets in LZ4 frames only
  // when compress is set.
  PutVarUInt(out, q.compress ? 1 : 0);
  PutString(out, q.sql);
}

// Every client Data packet carries an empty table name before its block.
void EncodeDataHeader(std::string& out) {
  PutVarUInt(out, client_packet::kData);
  PutString(out, "");
}

}  // namespace torvi::clickhouse

// Per-session table names: a pure function, shared by the sink, the run
// loops and the schema dump.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace torvi::clickhouse {

namespace session_table_detail {

// A name part longer than this keeps its start and gains a hash of the
// whole, so that a 200 KB driver name still gives a short name that differs
// from every other name's.
inline constexpr size_t kMaxNamePart = 32;

inline std::string CapNamePart(std::string part) {
  if (part.size() <= kMaxNamePart) return part;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : part) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = part.substr(0, kMaxNamePart - 9) + "_";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(hash >> shift) & 0xF]);
  return out;
}

}  // namespace session_table_detail

// The session identifier as it goes into a table's name: ASCII letters,
// digits and underscores only (the program's own identifiers are all of
// these; one read from a NATS subject may hold anything).
inline std::string SessionNamePart(std::string_view sessionID) {
  std::string out;
  for (const char c : sessionID) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

// The table for a session: the configured template with "{driver}" and
// "{sessionid}" (or a bare "sessionid") filled in, or
// "session_<id>[_<driver>]_iracing_telemetry" when no template is set. The
// driver part keeps only lower-case ASCII letters and digits, the session
// part what SessionNamePart keeps; both are capped at 32 characters (a long one keeps its start and
// a hash of the whole).
inline std::string FormatSessionTableName(std::string_view tmpl, std::string_view sessionID,
                                          std::string_view driverName) {
  using namespace session_table_detail;
  std::string templ(TrimSpace(tmpl));
  std::string driver;
  std::string_view name = TrimSpace(driverName);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The only non-ASCII letters whose lower case is ASCII: the Kelvin sign
    // and the dotted capital I.
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      driver.push_back('k');
      i += 2;
      continue;
    }
    if (name.substr(i, 2) == "\xC4\xB0") {
      driver.push_back('i');
      i += 1;
      continue;
    }
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) driver.push_back(lower);
  }
  driver = CapNamePart(std::move(driver));
  std::string base = "session_" + CapNamePart(SessionNamePart(sessionID));
  if (!driver.empty()) base += "_" + driver;
  if (templ.empty()) return base + "_iracing_telemetry";

  std::string lower = templ;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("{driver}") != std::string::npos) templ = ReplaceAll(templ, "{driver}", driver);
  if (lower.find("{sessionid}") != std::string::npos) {
    return ReplaceAll(templ, "{sessionid}", base);
  }
  if (lower.find("sessionid") == std::string::npos) return templ;
  return ReplaceAll(templ, "sessionid", base);
}

}  // namespace torvi::clickhouse

// Quoting for the SQL text the program builds from configured names and from
// telemetry files that racers share: nothing they hold can end a literal or
// an identifier early.
#pragma once

#include <string>
#include <string_view>

namespace torvi {

// True for [A-Za-z_][A-Za-z0-9_]*, which ClickHouse takes unquoted.
inline bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// A backquoted identifier with inner backquotes and backslashes escaped,
// and control characters as \xHH escapes (the server reads them back as the
// same bytes), so a statement never carries them to a terminal.
inline std::string QuoteIdentifier(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "`";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
      continue;
    }
    if (c == '`' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// The name as it stands when plain, else quoted.
inline std::string Identifier(std::string_view name) {
  return IsPlainIdentifier(name) ? std::string(name) : QuoteIdentifier(name);
}

// The body of a single-quoted string literal (without the quotes): backslash
// and single quote escaped with a backslash, control characters as escapes.
inline std::string EscapeStringLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\x";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace torvi

// Small text helpers shared by the modules.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace torvi {

// Trims ASCII white space (space, tab, line breaks, vertical tab, form feed)
// from both ends. Names from recordings that may hold Unicode spaces are
// trimmed by the telemetry module's own rules instead.
inline std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Every occurrence of from replaced by to, left to right, without
// rescanning what was put in.
inline std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

// %XX escapes (URL paths and user info) decoded; a malformed escape stays
// as written.
inline std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The URL (or comma-separated URLs) with every password or token replaced
// by "xxxxx", for log lines, errors, help texts and the dashboard:
// user:password keeps the user, a lone token is hidden whole.
inline std::string RedactURL(std::string_view url) {
  std::string out;
  size_t start = 0;
  while (start <= url.size()) {
    size_t end = url.find(',', start);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view one = url.substr(start, end - start);
    const size_t scheme = one.find("://");
    const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t hostEnd = std::min(one.find_first_of("/?#", hostStart), one.size());
    const size_t at = one.substr(0, hostEnd).rfind('@');
    if (!out.empty() || start > 0) out += ',';
    if (at == std::string_view::npos || at < hostStart) {
      out += one;
    } else {
      const std::string_view userinfo = one.substr(hostStart, at - hostStart);
      const size_t colon = userinfo.find(':');
      out += one.substr(0, hostStart);
      // user:password keeps the user; a lone token is hidden entirely.
      out += colon == std::string_view::npos ? "xxxxx"
                                             : std::string(userinfo.substr(0, colon)) + ":xxxxx";
      out += one.substr(at);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace torvi

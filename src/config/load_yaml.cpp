// Config::LoadYAML: decodes the whole file first, then applies it, so a file
// with any fault changes nothing.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/value_text.hpp"

namespace torvi::config {
namespace {

// The file's schema; absent keys read as zero or empty, except optional
// bools, which tell an absent key from false.
struct yamlConfig {
  // Top-level credentials, URL and host reach ClickHouse only where the clickhouse section leaves
  // the same field empty; URLUpper and HOSTUpper take the upper-case "URL" and "HOST" keys, which
  // are tried last.
  std::string User;
  std::string Password;
  std::string URL;
  std::string URLUpper;
  std::string Host;
  std::string HOSTUpper;
  // Metrics port fallbacks: Apply takes metrics.port, then metrics_port, then port, whichever
  // comes first with a non-zero value.
  int64_t MetricsPort = 0;
  int64_t Port = 0;
  // Consulted only when the section's own enabled key is absent or null.
  std::optional<bool> ClickHouseEnabled;
  std::optional<bool> NATSEnabled;
  struct {
    std::string User, Password, URL, Host;
    int64_t Port = 0;
    std::string Database, Table, Cluster, CAFile;
    std::optional<bool> Enabled, Secure;
    int64_t BatchSize = 0;
    // Zero stands for "not given": Apply copies counts and durations only when they are positive.
    Duration FlushInterval{0};
  } ClickHouse;
  struct {
    std::optional<bool> Enabled;
    std::string URL, Stream, Subject, User, Password, Token, Credentials, Nkey, CAFile;
    int64_t MaxPayloadBytes = 0;
    int64_t BatchSize = 0;
    Duration FlushInterval{0};
    int64_t Replicas = 0;
  } NATS;
  struct {
    std::optional<bool> Enabled;
    int64_t Port = 0;
    std::string Addr, Path;
  } Metrics;
  struct {
    std::string File;
    std::optional<bool> Loop;
    // A speed of zero or below leaves the configured speed unchanged.
    double Speed = 0;
    std::optional<bool> Unpaced;
  } Replay;
  struct {
    std::optional<bool> Enabled;
  } TUI;
  struct {
    Duration Interval{0};
  } Logging;
  struct {
    Duration Timeout{0};
  } Shutdown;
  struct {
    std::string Dir;
    int64_t MaxBytes = 0;
  } Spool;
};

// A scalar as YAML resolves it: plain scalars by their form, quoted ones
// always as text.
struct Scalar {
  // Only the member matching kind carries a value; kString carries no text, so callers read the
  // node's own Scalar() for it.
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString } kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  // Required before a failed integer parse is retried as a float, so that strtod-only forms such
  // as "0x1p3" or "1e" stay strings, while "1.5e3", "5." and ".5" pass.
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

Scalar ResolvePlain(std::string_view v) {
  Scalar s;
  // Returning here for "" also keeps the v[0] reads below in bounds.
  if (OneOf(v, {"", "~", "null", "Null", "NULL"})) return s;
  if (OneOf(v, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
    s.kind = Scalar::kBool;
    // The first letter settles it: "True" is true and "FALSE" is false.
    s.b = v[0] == 't' || v[0] == 'T';
    return s;
  }
  if (OneOf(v, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) {
    s.kind = Scalar::kFloat;
    s.f = v[0] == '-' ? -INFINITY : INFINITY;
    return s;
  }
  if (OneOf(v, {".nan", ".NaN", ".NAN"})) {
    s.kind = Scalar::kFloat;
    s.f = NAN;
    return s;
  }
  const char c = v[0];
  // ".5" parses as 0.5; a dotted word such as ".x" fails and ends up as a string.
  if (c == '.') {
    if (auto f = ParseFloatText(v)) {
      s.kind = Scalar::kFloat;
      s.f = *f;
      return s;
    }
  } else if (c == '-' || c == '+' || (c >= '0' && c <= '9')) {
    // Underscores are dropped before any number parse, so "1_000" becomes "1000".
    std::string plain;
    for (char ch : v) {
      if (ch != '_') plain.push_back(ch);
    }
    // Literal syntax reads 0b, 0o and 0x prefixes, and reads a bare leading 0 as octal, so "017"
    // is 15; values of 2^63 and above fail here as out of range and resolve below as kUint.
    if (auto i = ParseIntText(plain, IntSyntax::kLiteral)) {
      s.kind = Scalar::kInt;
      s.i = *i;
      return s;
    }
    if (auto u = ParseUintText(plain, IntSyntax::kLiteral)) {
      s.kind = Scalar::kUint;
      s.u = *u;
      return s;
    }
    // Reached when both integer parses fail, as with "08": the octal read rejects the 8, but the
    // float shape matches, so it resolves to the float 8, which Int then accepts as 8.
    if (LooksLikeFloat(plain)) {
      if (auto f = ParseFloatText(plain)) {
        s.kind = Scalar::kFloat;
        s.f = *f;
        return s;
      }
    }
  }
  // Anything left unparsed, such as "abc" or "1.2.3", stays text.
  s.kind = Scalar::kString;
  return s;
}

Scalar Resolve(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // The non-specific "!" tag and an explicit str tag force text without looking at the spelling;
  // any other tag, such as !!int, is ignored and the scalar resolves by its form.
  if (tag == "!" || tag == std::string(kTagPrefix) + "str") {
    return Scalar{Scalar::kString};
  }
  return ResolvePlain(node.Scalar());
}

std::string_view ShortTag(const YAML::Node& node) {
  // Names the resolved type for mismatch messages; kInt and kUint both report as !!int.
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  switch (Resolve(node).kind) {
    case Scalar::kNull:
      return "!!null";
    case Scalar::kBool:
      return "!!bool";
    case Scalar::kInt:
    case Scalar::kUint:
      return "!!int";
    case Scalar::kFloat:
      return "!!float";
    case Scalar::kString:
      break;
  }
  return "!!str";
}

// Keys cut short, and the words a user may type for them.
constexpr std::pair<std::string_view, std::string_view> kSpeltOut[] = {{"addr", "address"}};

// Collects every type error of a document; any error rejects the whole file.
class Decoder {
 public:
  // A key of a mapping and how its value is decoded.
  struct Field {
    // Points at a literal in Decode's field table; the seen set in Mapping stores these views, not
    // copies of the document's keys.
    std::string_view key;
    // Built by Str, Int, Float, Bool or Dur, each holding a reference to its target, or by a
    // lambda that decodes a nested section.
    std::function<void(const YAML::Node&)> decode;
  };

  // Non-empty after Mapping means Decode fails the whole file.
  const std::vector<std::string>& Errors() const { return errors_; }
  // "line N: unknown key \"parent.key\" ignored (did you mean parent.known?)"
  const std::vector<std::string>& Unknown() const { return unknown_; }

  // parent: the keys above this mapping, joined by '.', for the unknown
  // keys' names.
  void Mapping(const YAML::Node& node, std::initializer_list<Field> fields,
               std::string_view parent = {}) {
    // A key with nothing after it, such as "nats:" alone, reads as an empty section and leaves
    // every field unset.
    if (node.IsNull()) return;
    if (!node.IsMap()) return mismatch(node, "mapping");
    // The first value of a repeated known key is kept, and each repeat is logged as an error,
    // which then fails the file.
    std::set<std::string_view> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      // Keys that are themselves collections are skipped, neither decoded nor reported as unknown.
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      bool known = false;
      for (const Field& field : fields) {
        // Matching is exact and case-sensitive, which is how "url" and "URL" reach different
        // fields.
        if (field.key != key) continue;
        known = true;
        if (!seen.insert(field.key).second) {
          errors_.push_back(
              fmt::format("line {}: key {} is given twice", Line(it->first), QuoteText(key)));
        } else {
          field.decode(it->second);
        }
        break;
      }
      // Unknown keys only produce warnings; they never fail the file.
      if (!known) unknown(it->first, key, fields, parent);
    }
  }

  auto Str(std::string& out) {
    return [this, &out](const YAML::Node& n) {
      // Null clears the field; any scalar is kept verbatim, so 123 or true decode as the text
      // "123" or "true".
      if (n.IsNull()) {
        out.clear();
      } else if (n.IsScalar()) {
        out = n.Scalar();
      } else {
        mismatch(n, "string");
      }
    };
  }

  auto Int(int64_t& out) {
    return [this, &out](const YAML::Node& n) {
      const Scalar s = scalar(n);
      if (s.kind == Scalar::kNull) {
        out = 0;
      } else if (s.kind == Scalar::kInt) {
        out = s.i;
      } else if (s.kind == Scalar::kFloat && std::isfinite(s.f) && s.f >= -0x1p63 && s.f < 0x1p63) {
        out = static_cast<int64_t>(s.f);  // a whole-number float such as 1e3
      } else {
        // kUint values (2^63 and above), bools and text all land here.
        mismatch(n, "int");
      }
    };
  }

  auto Float(double& out) {
    return [this, &out](const YAML::Node& n) {
      const Scalar s = scalar(n);
      // Integers widen to double, and a kUint above 2^53 may round; bools and text are mismatches.
      switch (s.kind) {
        case Scalar::kNull:
          out = 0;
          break;
        case Scalar::kInt:
          out = static_cast<double>(s.i);
          break;
        case Scalar::kUint:
          out = static_cast<double>(s.u);
          break;
        case Scalar::kFloat:
          out = s.f;
          break;
        default:
          mismatch(n, "float");
      }
    };
  }

  auto Bool(std::optional<bool>& out) {
    return [this, &out](const YAML::Node& n) {
      const Scalar s = scalar(n);
      // Null resets to absent, so "enabled:" with no value keeps the configured default. Quoted
      // text also resolves as kString, so a quoted "yes" is true while a quoted "true" fails.
      if (s.kind == Scalar::kNull) {
        out.reset();
      } else if (s.kind == Scalar::kBool) {
        out = s.b;
      } else if (s.kind == Scalar::kString &&
                 OneOf(n.Scalar(), {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
        out = true;  // YAML 1.1 spellings, accepted for bool keys only
      } else if (s.kind == Scalar::kString &&
                 OneOf(n.Scalar(), {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
        out = false;
      } else {
        mismatch(n, "bool");
      }
    };
  }

  auto Dur(Duration& out) {
    // Only text is parsed: a plain 30s resolves as kString and passes, while a bare 30 resolves as
    // kInt and is a mismatch. Null gives zero, which Apply treats as not given.
    return [this, &out](const YAML::Node& n) {
      const Scalar s = scalar(n);
      if (s.kind == Scalar::kNull) {
        out = Duration(0);
        return;
      }
      if (s.kind == Scalar::kString) {
        if (auto d = ParseDuration(n.Scalar())) {
          out = *d;
          return;
        }
      }
      mismatch(n, "duration");
    };
  }

 private:
  // Marks count lines from zero.
  static int Line(const YAML::Node& n) { return n.Mark().line + 1; }

  // The resolved scalar; a collection resolves to a kind no field accepts.
  static Scalar scalar(const YAML::Node& n) {
    if (n.IsNull()) return Scalar{};
    if (!n.IsScalar()) return Scalar{Scalar::kString};
    return Resolve(n);
  }

  void mismatch(const YAML::Node& n, std::string_view into) {
    std::string value;
    if (n.IsScalar()) {
      // Long values are cut short, as they may be anything.
      const std::string& text = n.Scalar();
      // "abcdefghijk" (11 characters) shows as `abcdefg...`, while values of ten or fewer
      // characters show whole; collections show no value at all.
      value = text.size() > 10 ? " `" + text.substr(0, 7) + "...`" : " `" + text + "`";
    }
    errors_.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", Line(n), ShortTag(n), value, into));
  }

  void unknown(const YAML::Node& at, const std::string& key, std::initializer_list<Field> fields,
               std::string_view parent) {
    // With parent "clickhouse", a stray "prot" is named "clickhouse.prot", and the suggestion
    // carries the same prefix.
    const std::string prefix = parent.empty() ? std::string() : std::string(parent) + ".";
    std::string line =
        fmt::format("line {}: unknown key {} ignored", Line(at), QuoteText(prefix + key));
    // The nearest known key, where it is near enough to be the one meant:
    // within a third of the key's length in edits (at least two).
    std::string_view nearest;
    // best starts one past the allowed edits, so a field qualifies at up to max(2, len/3) edits:
    // "prot" (4 letters) allows 2, and "port" is 1 away. Ties keep the earlier field.
    size_t best = std::max<size_t>(2, key.size() / 3) + 1;
    for (const Field& field : fields) {
      // A key cut short is compared with the word it stands for as well.
      size_t d = Distance(key, field.key);
      for (const auto& [cut, whole] : kSpeltOut) {
        // "address" is 3 edits from "addr", over its limit of 2, but 0 from the spelt-out word, so
        // addr is suggested.
        if (field.key == cut) d = std::min(d, Distance(key, whole));
      }
      if (d < best) {
        best = d;
        nearest = field.key;
      }
    }
    if (!nearest.empty()) line += fmt::format(" (did you mean {}{}?)", prefix, nearest);
    unknown_.push_back(std::move(line));
  }

  // Edits (insert, delete, replace, swap of neighbours) from a to b, letter
  // case ignored.
  static size_t Distance(std::string_view a, std::string_view b) {
    auto lower = [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    // d[i][j] holds the edits between the first i letters of a and the first j letters of b; row
    // and column zero count pure deletions and insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // Two swapped neighbours cost one edit, so "prot" to "port" is 1 rather than 2.
        if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
            lower(a[i - 2]) == lower(b[j - 1])) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  }

  std::vector<std::string> errors_;
  std::vector<std::string> unknown_;
};

// unknown: the keys the program does not know, each "line N: ...".
Result<yamlConfig> Decode(const std::string& text, std::vector<std::string>& unknown) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // A syntax error stops decoding at once, and the library's zero-based line is shown one-based.
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  yamlConfig y;
  Decoder d;
  // Library exceptions thrown while walking the tree become a single failure, and the type errors
  // gathered so far are discarded.
  try {
    // The closures write into y through references; nested sections call Mapping again with their
    // own name as parent.
    d.Mapping(root,
              {
                  {"user", d.Str(y.User)},
                  {"password", d.Str(y.Password)},
                  {"url", d.Str(y.URL)},
                  {"URL", d.Str(y.URLUpper)},
                  {"host", d.Str(y.Host)},
                  {"HOST", d.Str(y.HOSTUpper)},
                  {"metrics_port", d.Int(y.MetricsPort)},
                  {"port", d.Int(y.Port)},
                  {"clickhouse_enabled", d.Bool(y.ClickHouseEnabled)},
                  {"nats_enabled", d.Bool(y.NATSEnabled)},
                  {"clickhouse",
                   [&](const YAML::Node& n) {
                     auto& c = y.ClickHouse;
                     d.Mapping(n,
                               {
                                   {"user", d.Str(c.User)},
                                   {"password", d.Str(c.Password)},
                                   {"url", d.Str(c.URL)},
                                   {"host", d.Str(c.Host)},
                                   {"port", d.Int(c.Port)},
                                   {"database", d.Str(c.Database)},
                                   {"table", d.Str(c.Table)},
                                   {"cluster", d.Str(c.Cluster)},
                                   {"enabled", d.Bool(c.Enabled)},
                                   {"secure", d.Bool(c.Secure)},
                                   {"ca_file", d.Str(c.CAFile)},
                                   {"batch_size", d.Int(c.BatchSize)},
                                   {"flush_interval", d.Dur(c.FlushInterval)},
                               },
                               "clickhouse");
                   }},
                  {"nats",
                   [&](const YAML::Node& n) {
                     auto& s = y.NATS;
                     d.Mapping(n,
                               {
                                   {"enabled", d.Bool(s.Enabled)},
                                   {"url", d.Str(s.URL)},
                                   {"stream", d.Str(s.Stream)},
                                   {"subject", d.Str(s.Subject)},
                                   {"user", d.Str(s.User)},
                                   {"password", d.Str(s.Password)},
                                   {"token", d.Str(s.Token)},
                                   {"credentials", d.Str(s.Credentials)},
                                   {"nkey", d.Str(s.Nkey)},
                                   {"ca_file", d.Str(s.CAFile)},
                                   {"max_payload_bytes", d.Int(s.MaxPayloadBytes)},
                                   {"batch_size", d.Int(s.BatchSize)},
                                   {"flush_interval", d.Dur(s.FlushInterval)},
                                   {"replicas", d.Int(s.Replicas)},
                               },
                               "nats");
                   }},
                  {"metrics",
                   [&](const YAML::Node& n) {
                     auto& m = y.Metrics;
                     d.Mapping(n,
                               {
                                   {"enabled", d.Bool(m.Enabled)},
                                   {"port", d.Int(m.Port)},
                                   {"addr", d.Str(m.Addr)},
                                   {"path", d.Str(m.Path)},
                               },
                               "metrics");
                   }},
                  {"replay",
                   [&](const YAML::Node& n) {
                     auto& r = y.Replay;
                     d.Mapping(n,
                               {
                                   {"file", d.Str(r.File)},
                                   {"loop", d.Bool(r.Loop)},
                                   {"speed", d.Float(r.Speed)},
                                   {"unpaced", d.Bool(r.Unpaced)},
                               },
                               "replay");
                   }},
                  {"tui",
                   [&](const YAML::Node& n) {
                     d.Mapping(n, {{"enabled", d.Bool(y.TUI.Enabled)}}, "tui");
                   }},
                  {"logging",
                   [&](const YAML::Node& n) {
                     d.Mapping(n, {{"interval", d.Dur(y.Logging.Interval)}}, "logging");
                   }},
                  {"shutdown",
                   [&](const YAML::Node& n) {
                     d.Mapping(n, {{"timeout", d.Dur(y.Shutdown.Timeout)}}, "shutdown");
                   }},
                  {"spool",
                   [&](const YAML::Node& n) {
                     d.Mapping(
                         n, {{"dir", d.Str(y.Spool.Dir)}, {"max_bytes", d.Int(y.Spool.MaxBytes)}},
                         "spool");
                   }},
              });
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
  // Errors are joined in document order with "; ", and unknown keys are dropped when any error
  // fails the file.
  if (!d.Errors().empty()) {
    std::string message = "yaml: unmarshal errors: ";
    for (size_t i = 0; i < d.Errors().size(); ++i) {
      if (i > 0) message += "; ";
      message += d.Errors()[i];
    }
    return Fail(std::move(message));
  }
  // Set only on success, so a failed decode leaves the caller's list untouched.
  unknown = d.Unknown();
  return y;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // Produces "open <path>: <reason>" or "read <path>: <reason>", with the first letter of
  // strerror's text lowered.
  auto osError = [&](std::string_view op) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Fail(fmt::format("{} {}: {}", op, path, reason));
  };
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return osError("open");
  std::string text;
  char buf[64 * 1024];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  // fread returns 0 both at end of file and on error; ferror tells the two apart.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return osError("read");
  return text;
}

// The first of the texts that is non-empty, else "".
std::string_view FirstGiven(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

// Whether host lies in ClickHouse's managed cloud domain, whose endpoints
// take TLS on 8443 rather than the native port.
bool InManagedCloud(std::string_view host) {
  // Matching ignores case and one trailing root dot: "db.ClickHouse.Cloud." matches, as does
  // "clickhouse.cloud" itself, but "myclickhouse.cloud" does not.
  std::string lower;
  for (char c : host)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.ends_with('.')) lower.pop_back();
  return lower == "clickhouse.cloud" || lower.ends_with(".clickhouse.cloud");
}

// Each overload reads "given" its own way: a true flag, a non-empty string, a present optional, or
// (through SetIfPositive) a value above zero; otherwise cfg keeps what it held.
template <class T>
void SetIfGiven(T& field, const T& value, bool given) {
  if (given) field = value;
}
void SetIfGiven(std::string& field, std::string_view value) {
  if (!value.empty()) field = value;
}
void SetIfGiven(bool& field, std::optional<bool> value) {
  if (value) field = *value;
}
void SetIfPositive(int64_t& field, int64_t value) { SetIfGiven(field, value, value > 0); }
void SetIfPositive(Duration& field, Duration value) {
  SetIfGiven(field, value, value > Duration(0));
}

// Only fields the file gave overwrite cfg, so values set before the load survive; the ClickHouse
// address depends on the URL being applied before the host.
void Apply(const yamlConfig& y, Config& cfg) {
  const auto& ch = y.ClickHouse;
  SetIfGiven(cfg.ClickHouseUser, FirstGiven({ch.User, y.User}));
  SetIfGiven(cfg.ClickHousePassword, FirstGiven({ch.Password, y.Password}));

  // The first non-empty of clickhouse.url, url and URL sets both the URL and the address.
  if (std::string_view url = FirstGiven({ch.URL, y.URL, y.URLUpper}); !url.empty()) {
    cfg.ClickHouseURL = url;
    cfg.ClickHouseAddr = url;
  }
  if (std::string_view host = FirstGiven({ch.Host, y.Host, y.HOSTUpper}); !host.empty()) {
    cfg.ClickHouseHost = host;
    // A URL given beside the host keeps the address it set.
    if (cfg.ClickHouseAddr.empty() || cfg.ClickHouseAddr == clickhouse::kDefaultAddr) {
      // A host with a port, such as "db:9440", becomes the address as is. Otherwise the port is
      // clickhouse.port, else 8443 in the managed cloud, else 9000, so "x.clickhouse.cloud" gives
      // "x.clickhouse.cloud:8443". The top-level port key plays no part here.
      if (host.find(':') != std::string_view::npos) {
        cfg.ClickHouseAddr = host;
      } else {
        const int64_t port = ch.Port != 0 ? ch.Port : (InManagedCloud(host) ? 8443 : 9000);
        cfg.ClickHouseAddr = fmt::format("{}:{}", host, port);
      }
    }
  }
  SetIfGiven(cfg.ClickHouseDB, ch.Database);
  SetIfGiven(cfg.ClickHouseTable, ch.Table);
  SetIfGiven(cfg.ClickHouseCluster, ch.Cluster);
  // clickhouse.enabled wins over clickhouse_enabled; with both absent, the flag is unchanged.
  SetIfGiven(cfg.ClickHouseEnabled, ch.Enabled ? ch.Enabled : y.ClickHouseEnabled);
  SetIfGiven(cfg.ClickHouseSecure, ch.Secure);
  SetIfGiven(cfg.ClickHouseCAFile, ch.CAFile);
  SetIfPositive(cfg.ClickHouseBatchSize, ch.BatchSize);
  SetIfPositive(cfg.ClickHouseFlushInterval, ch.FlushInterval);
  // These flags record that the file set a value, even one equal to the default; |= keeps a flag
  // set once it is true.
  cfg.ClickHouseBatchSizeGiven |= ch.BatchSize > 0;
  cfg.ClickHouseFlushIntervalGiven |= ch.FlushInterval > Duration(0);

  const auto& nats = y.NATS;
  SetIfGiven(cfg.NATSEnabled, nats.Enabled ? nats.Enabled : y.NATSEnabled);
  SetIfGiven(cfg.NATSURL, nats.URL);
  SetIfGiven(cfg.NATSStream, nats.Stream);
  SetIfGiven(cfg.NATSSubject, nats.Subject);
  SetIfGiven(cfg.NATSUser, nats.User);
  SetIfGiven(cfg.NATSPassword, nats.Password);
  SetIfGiven(cfg.NATSToken, nats.Token);
  SetIfGiven(cfg.NATSCredentials, nats.Credentials);
  SetIfGiven(cfg.NATSNkey, nats.Nkey);
  SetIfGiven(cfg.NATSCAFile, nats.CAFile);
  SetIfPositive(cfg.NATSMaxPayloadBytes, nats.MaxPayloadBytes);
  SetIfPositive(cfg.NATSBatchSize, nats.BatchSize);
  SetIfPositive(cfg.NATSFlushInterval, nats.FlushInterval);
  SetIfPositive(cfg.NATSReplicas, nats.Replicas);

  // The first non-zero port, negative included; the address follows it.
  for (int64_t port : {y.Metrics.Port, y.MetricsPort, y.Port}) {
    if (port == 0) continue;
    // So a lone "port: 9100" sets MetricsPort to 9100 and MetricsAddr to ":9100".
    cfg.MetricsPort = port;
    cfg.MetricsAddr = fmt::format(":{}", port);
    break;
  }
  // Applied after the port loop, so metrics.addr overrides the ":port" address.
  SetIfGiven(cfg.MetricsAddr, y.Metrics.Addr);
  SetIfGiven(cfg.MetricsPath, y.Metrics.Path);
  SetIfGiven(cfg.MetricsEnabled, y.Metrics.Enabled);

  SetIfGiven(cfg.ReplayFile, y.Replay.File);
  SetIfGiven(cfg.ReplayLoop, y.Replay.Loop);
  SetIfGiven(cfg.ReplayUnpaced, y.Replay.Unpaced);
  SetIfGiven(cfg.ReplaySpeed, y.Replay.Speed, y.Replay.Speed > 0);
  SetIfGiven(cfg.TUIEnabled, y.TUI.Enabled);
  SetIfPositive(cfg.LogInterval, y.Logging.Interval);
  SetIfPositive(cfg.ShutdownTimeout, y.Shutdown.Timeout);
  SetIfGiven(cfg.SpoolDir, y.Spool.Dir);
  SetIfPositive(cfg.SpoolMaxBytes, y.Spool.MaxBytes);
}

}  // namespace

// Reading and decoding finish before any member changes, so a failure leaves the Config as it was.
Status Config::LoadYAML(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  std::vector<std::string> unknown;
  Result<yamlConfig> decoded = Decode(*text, unknown);
  if (!decoded) return Fail(fmt::format("failed to parse yaml {}", path), decoded.error());
  ConfigFile = path;
  // Cleared rather than appended to, so the warnings describe only the last file loaded; each one
  // is prefixed "[Config] path, ".
  ConfigWarnings.clear();
  for (const std::string& u : unknown)
    ConfigWarnings.push_back(fmt::format("[Config] {}, {}", path, u));
  Apply(*decoded, *this);
  return {};
}

}  // namespace torvi::config

/*
 * Parses the type text a server prints into a ColumnType tree, and prints, compares and classifies
 * such trees. Parser keeps the text and a cursor. ParseAll calls Type at depth 0. Type reads one
 * name and checks it against the parameterless names first, then the types that take parameters,
 * then the wrappers, which recurse through Nested one level deeper. ToString turns a tree back
 * into canonical text, and operator== compares two trees field by field down through inner.
 * FixedWidth and IsInteger classify a type by its kind alone.
 */
#include "clickhouse/column_type.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <utility>

namespace torvi::clickhouse {
namespace {

// Type fails above this depth. Eight Arrays around UInt8 put UInt8 at depth 8 and parse; a ninth
// Array fails.
constexpr int kMaxTypeDepth = 8;

struct SimpleType {
  std::string_view name;
  TypeKind kind;
};

// Type matches these exactly and case-sensitively before any other name, and ToString maps a kind
// back through this table, so each kind may appear only once.
constexpr SimpleType kSimpleTypes[] = {
    {"UInt8", TypeKind::kUInt8},     {"UInt16", TypeKind::kUInt16}, {"UInt32", TypeKind::kUInt32},
    {"UInt64", TypeKind::kUInt64},   {"Int8", TypeKind::kInt8},     {"Int16", TypeKind::kInt16},
    {"Int32", TypeKind::kInt32},     {"Int64", TypeKind::kInt64},   {"Float32", TypeKind::kFloat32},
    {"Float64", TypeKind::kFloat64}, {"Bool", TypeKind::kBool},     {"Date", TypeKind::kDate},
    {"String", TypeKind::kString},   {"UUID", TypeKind::kUUID},     {"Nothing", TypeKind::kNothing},
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The whole text must be a single type. "UInt8 x" fails with "trailing characters", while
  // trailing whitespace is accepted.
  Result<ColumnType> ParseAll() {
    auto t = Type(0);
    if (!t) return t;
    SkipSpace();
    if (pos_ != s_.size()) return Bad("trailing characters");
    return t;
  }

 private:
  // Errors quote the whole input rather than the position where parsing stopped.
  std::unexpected<Error> Bad(std::string_view why) const {
    return Fail(fmt::format("cannot parse type \"{}\": {}", s_, why));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // Skipping whitespace first makes "DateTime64( 3 , 'UTC' )" parse the same as
  // "DateTime64(3,'UTC')".
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The result is empty when no letter, digit or underscore follows; callers treat empty as a
  // missing name or number.
  std::string_view Word() {
    SkipSpace();
    const size_t start = pos_;
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // Word also takes letters, so "3x" is read whole and then rejected here. from_chars into
  // uint32_t also rejects a sign or a value above 4294967295.
  Result<uint32_t> Number() {
    auto w = Word();
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (w.empty() || ec != std::errc() || p != w.data() + w.size()) return Bad("expected a number");
    return v;
  }

  // A backslash copies the next character literally, so \' yields a quote and \n yields n. A lone
  // backslash at the end, or a missing closing quote, ends as "unterminated string".
  Result<std::string> Quoted() {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '\'') return Bad("expected a quoted string");
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) {
        out.push_back(s_[pos_++]);
      } else if (c == '\'') {
        return out;
      } else {
        out.push_back(c);
      }
    }
    return Bad("unterminated string");
  }

  // Parses the wrapped type one level deeper, then requires the ')' matching the '(' its caller
  // already ate.
  Result<ColumnType> Nested(int depth) {
    auto t = Type(depth + 1);
    if (!t) return t;
    if (!Eat(')')) return Bad("expected ')'");
    return t;
  }

  Result<ColumnType> Type(int depth) {
    if (depth > kMaxTypeDepth) return Bad("nested too deeply");
    auto name = Word();
    if (name.empty()) return Bad("expected a type name");
    ColumnType t;
    for (const auto& simple : kSimpleTypes) {
      if (simple.name == name) {
        t.kind = simple.kind;
        return t;
      }
    }
    // Of the types with parameters, only DateTime may also appear bare: both "DateTime" and
    // "DateTime('UTC')" parse.
    if (name == "DateTime") {
      t.kind = TypeKind::kDateTime;
      if (Eat('(')) {
        auto tz = Quoted();
        if (!tz) return std::unexpected(tz.error());
        t.timezone = std::move(*tz);
        if (!Eat(')')) return Bad("expected ')'");
      }
      return t;
    }
    // Every remaining name needs parentheses, so a bare unknown name such as "Int128" is reported
    // here.
    if (!Eat('(')) return Bad(fmt::format("unknown type {}", name));
    if (name == "DateTime64") {
      t.kind = TypeKind::kDateTime64;
      auto p = Number();
      if (!p) return std::unexpected(p.error());
      // The precision must stay between 0 and 9 because ColumnWriter::PutTime divides nanoseconds
      // by 10^(9 - size).
      if (*p > 9) return Bad("precision above 9");
      t.size = *p;
      if (Eat(',')) {
        auto tz = Quoted();
        if (!tz) return std::unexpected(tz.error());
        t.timezone = std::move(*tz);
      }
      if (!Eat(')')) return Bad("expected ')'");
      return t;
    }
    if (name == "FixedString") {
      t.kind = TypeKind::kFixedString;
      auto n = Number();
      if (!n) return std::unexpected(n.error());
      // FixedString lengths from 1 to 1048576 (1 << 20) are accepted.
      if (*n == 0 || *n > (1u << 20)) return Bad("FixedString length out of range");
      t.size = *n;
      if (!Eat(')')) return Bad("expected ')'");
      return t;
    }
    if (name == "Enum8" || name == "Enum16") {
      t.kind = name == "Enum8" ? TypeKind::kEnum8 : TypeKind::kEnum16;
      // The members matter only for printing; keep their text as written.
      const size_t start = pos_;
      bool quoted = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (quoted && c == '\\') {
          pos_ += 2;
          continue;
        }
        if (c == '\'') quoted = !quoted;
        if (!quoted && c == ')') break;
        ++pos_;
      }
      // The scan ran off the end, including when a backslash skip went past it.
      if (pos_ >= s_.size()) return Bad("expected ')'");
      t.enumBody = std::string(s_.substr(start, pos_ - start));
      ++pos_;
      return t;
    }
    TypeKind wrapper;
    if (name == "Nullable") {
      wrapper = TypeKind::kNullable;
    } else if (name == "Array") {
      wrapper = TypeKind::kArray;
    } else if (name == "LowCardinality") {
      wrapper = TypeKind::kLowCardinality;
    } else {
      return Bad(fmt::format("unknown type {}", name));
    }
    auto inner = Nested(depth);
    if (!inner) return inner;
    // Nullable may not wrap a wrapper. LowCardinality looks through one Nullable, so
    // LowCardinality(Nullable(String)) parses but LowCardinality(Array(String)) does not.
    // inner->inner is always set when inner is Nullable, because this branch built it.
    if (wrapper == TypeKind::kNullable &&
        (inner->kind == TypeKind::kNullable || inner->kind == TypeKind::kArray ||
         inner->kind == TypeKind::kLowCardinality)) {
      return Bad("Nullable cannot wrap a composite type");
    }
    if (wrapper == TypeKind::kLowCardinality) {
      const ColumnType& base = inner->kind == TypeKind::kNullable ? *inner->inner : *inner;
      if (base.kind == TypeKind::kArray || base.kind == TypeKind::kLowCardinality) {
        return Bad("LowCardinality of a composite type");
      }
    }
    t.kind = wrapper;
    // Copies of a ColumnType share this immutable subtree.
    t.inner = std::make_shared<const ColumnType>(std::move(*inner));
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Mirrors Quoted by escaping quote and backslash, so parsing ToString's output gives back the same
// time zone.
std::string QuoteTz(std::string_view tz) {
  std::string out = "'";
  for (char c : tz) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

Result<ColumnType> ParseColumnType(std::string_view text) { return Parser(text).ParseAll(); }

// enumBody is compared as raw text, so Enum members that differ only in spacing make the types
// unequal, while spacing elsewhere does not. Inner types match when both are absent or both are
// equal.
bool operator==(const ColumnType& a, const ColumnType& b) {
  if (a.kind != b.kind || a.size != b.size || a.timezone != b.timezone ||
      a.enumBody != b.enumBody) {
    return false;
  }
  if (!a.inner || !b.inner) return !a.inner && !b.inner;
  return *a.inner == *b.inner;
}

// Parsing "DateTime64(3,'UTC')" and calling ToString gives "DateTime64(3, 'UTC')". "?" is returned
// only for a kind that neither the switch nor the table covers.
std::string ColumnType::ToString() const {
  switch (kind) {
    case TypeKind::kDateTime:
      return timezone.empty() ? "DateTime" : fmt::format("DateTime({})", QuoteTz(timezone));
    case TypeKind::kDateTime64:
      return timezone.empty() ? fmt::format("DateTime64({})", size)
                              : fmt::format("DateTime64({}, {})", size, QuoteTz(timezone));
    case TypeKind::kFixedString:
      return fmt::format("FixedString({})", size);
    case TypeKind::kEnum8:
      return fmt::format("Enum8({})", enumBody);
    case TypeKind::kEnum16:
      return fmt::format("Enum16({})", enumBody);
    case TypeKind::kNullable:
      return fmt::format("Nullable({})", inner->ToString());
    case TypeKind::kArray:
      return fmt::format("Array({})", inner->ToString());
    case TypeKind::kLowCardinality:
      return fmt::format("LowCardinality({})", inner->ToString());
    default:
      break;
  }
  for (const auto& simple : kSimpleTypes) {
    if (simple.kind == kind) return std::string(simple.name);
  }
  return "?";
}

// Byte widths on the wire: Date is a 2-byte day count, DateTime 4-byte seconds, DateTime64 8
// bytes, FixedString its declared length. String and the wrappers give 0. ColumnWriter::PutDefault
// zero-fills this many bytes.
size_t ColumnType::FixedWidth() const {
  switch (kind) {
    case TypeKind::kUInt8:
    case TypeKind::kInt8:
    case TypeKind::kBool:
    case TypeKind::kEnum8:
    case TypeKind::kNothing:
      return 1;
    case TypeKind::kUInt16:
    case TypeKind::kInt16:
    case TypeKind::kEnum16:
    case TypeKind::kDate:
      return 2;
    case TypeKind::kUInt32:
    case TypeKind::kInt32:
    case TypeKind::kFloat32:
    case TypeKind::kDateTime:
      return 4;
    case TypeKind::kUInt64:
    case TypeKind::kInt64:
    case TypeKind::kFloat64:
    case TypeKind::kDateTime64:
      return 8;
    case TypeKind::kUUID:
      return 16;
    case TypeKind::kFixedString:
      return size;
    default:
      return 0;
  }
}

// Bool and the enums count because they are stored as integers; ColumnWriter::PutUInt uses this to
// choose between kOutOfRange and kWrongType.
bool ColumnType::IsInteger() const {
  switch (kind) {
    case TypeKind::kUInt8:
    case TypeKind::kUInt16:
    case TypeKind::kUInt32:
    case TypeKind::kUInt64:
    case TypeKind::kInt8:
    case TypeKind::kInt16:
    case TypeKind::kInt32:
    case TypeKind::kInt64:
    case TypeKind::kBool:
    case TypeKind::kEnum8:
    case TypeKind::kEnum16:
      return true;
    default:
      return false;
  }
}

}  // namespace torvi::clickhouse

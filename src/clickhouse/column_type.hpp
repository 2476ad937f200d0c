// ClickHouse column types parsed from their text, so that types are compared
// by meaning ("DateTime64(3,'UTC')" equals "DateTime64(3, 'UTC')").
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvi::clickhouse {

enum class TypeKind : uint8_t {
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat32,
  kFloat64,
  kBool,
  kEnum8,
  kEnum16,
  kDate,
  kDateTime,
  kDateTime64,
  kString,
  kFixedString,
  kUUID,
  kNothing,
  kNullable,
  kArray,
  kLowCardinality,
};

// An immutable parsed type; value type, thread-compatible.
struct ColumnType {
  TypeKind kind = TypeKind::kNothing;
  // FixedString: length in bytes. DateTime64: precision (0 to 9).
  uint32_t size = 0;
  // DateTime and DateTime64: the time zone, empty when none; it only
  // changes how values are shown, not how they are stored.
  std::string timezone;
  // Enum8/Enum16: the member list as written, kept for printing.
  std::string enumBody;
  // Nullable, Array, LowCardinality: the nested type.
  std::shared_ptr<const ColumnType> inner;

  // Canonical text, as a modern server prints it.
  std::string ToString() const;
  // Bytes per row for types stored as fixed-width values, 0 otherwise.
  size_t FixedWidth() const;
  bool IsInteger() const;

  friend bool operator==(const ColumnType& a, const ColumnType& b);
};

// Parses a type as a server prints it in a block header. Nesting is limited,
// so hostile input cannot recurse without bound.
Result<ColumnType> ParseColumnType(std::string_view text);

}  // namespace torvi::clickhouse

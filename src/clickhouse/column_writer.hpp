// Builds one column of an insert block in its Native wire form, value by
// value, converting a row's values to the column's type where that is
// lossless or conventional.
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "clickhouse/byte_buffer.hpp"
#include "clickhouse/column_type.hpp"

namespace torvi::clickhouse {

enum class PutResult : uint8_t { kOk, kWrongType, kOutOfRange };

// Not thread-safe; owned by the batch that fills it.
class ColumnWriter {
 public:
  // Fails for types the encoder cannot write (UUID, Nothing, LowCardinality
  // of anything but String or Nullable(String)).
  static Result<std::unique_ptr<ColumnWriter>> Create(const ColumnType& type);

  // Integers go into any integer column whose range holds the value (and
  // Enum columns, as their numeric value).
  PutResult PutInt(int64_t v);
  PutResult PutUInt(uint64_t v);
  // Float32 values go into Float32 and Float64; Float64 values only into
  // Float64, since narrowing them would lose precision silently.
  PutResult PutFloat32(float v);
  PutResult PutFloat64(double v);
  // String, FixedString(N) (at most N bytes, zero-padded) and
  // LowCardinality(String).
  PutResult PutString(std::string_view v);
  // A time as nanoseconds since the Unix epoch, into DateTime (seconds),
  // DateTime64(p) (10^-p seconds) or Date (days), rounded down.
  PutResult PutTime(int64_t nanos);
  PutResult PutNull();

  // One array row. Elements take the same conversions as single values;
  // elements already of the column's element type are copied in one go.
  template <class T>
  PutResult PutArray(std::span<const T> values);
  // One array row of strings (anything convertible to string_view).
  template <class Range>
  PutResult PutStringArray(const Range& values);

  const ColumnType& Type() const { return type_; }
  size_t Rows() const { return rows_; }
  // The rows as stored, for stores that take columns rather than the Native
  // form: fixed-width values (or length-prefixed strings) in Data; Nullable's
  // null map and Array's cumulative end offsets in Aux; the nested column of
  // Nullable and Array in Inner (null otherwise).
  std::string_view Data() const { return data_.view(); }
  std::string_view Aux() const { return aux_.view(); }
  const ColumnWriter* Inner() const { return inner_.get(); }

  // Native form: the state prefix (written once per column and block, before
  // the data, and for nested LowCardinality before the array offsets), then
  // the data of all rows.
  void EncodePrefix(std::string& out) const;
  void EncodeData(std::string& out) const;

  // Drops all rows; keeps the memory for the next block.
  void Clear();

  ~ColumnWriter();
  ColumnWriter(const ColumnWriter&) = delete;
  ColumnWriter& operator=(const ColumnWriter&) = delete;

 private:
  struct Dictionary;
  explicit ColumnWriter(const ColumnType& type);
  PutResult PutDefault();
  PutResult PutDictionaryKey(std::string_view v);
  bool BeginArrayRow();
  void EndArrayRow();
  template <class T>
  PutResult PutElement(T v);

  ColumnType type_;
  TypeKind kind_;
  size_t rows_ = 0;
  ByteBuffer data_;
  ByteBuffer aux_;  // Nullable: null map; Array: cumulative end offsets
  uint64_t elements_ = 0;
  std::unique_ptr<ColumnWriter> inner_;
  std::unique_ptr<Dictionary> dict_;
};

template <class T>
PutResult ColumnWriter::PutElement(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return inner_->PutUInt(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, float>) {
    return inner_->PutFloat32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return inner_->PutFloat64(v);
  } else if constexpr (std::is_signed_v<T>) {
    return inner_->PutInt(v);
  } else {
    return inner_->PutUInt(v);
  }
}

namespace detail {
template <class T>
constexpr bool SameStorage(TypeKind kind) {
  if constexpr (std::is_same_v<T, float>) return kind == TypeKind::kFloat32;
  if constexpr (std::is_same_v<T, double>) return kind == TypeKind::kFloat64;
  if constexpr (std::is_same_v<T, bool>) return kind == TypeKind::kUInt8 || kind == TypeKind::kBool;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if constexpr (sizeof(T) == 1) {
      return std::is_signed_v<T> ? kind == TypeKind::kInt8 : kind == TypeKind::kUInt8;
    }
    if constexpr (sizeof(T) == 2) {
      return std::is_signed_v<T> ? kind == TypeKind::kInt16 : kind == TypeKind::kUInt16;
    }
    if constexpr (sizeof(T) == 4) {
      return std::is_signed_v<T> ? kind == TypeKind::kInt32 : kind == TypeKind::kUInt32;
    }
    if constexpr (sizeof(T) == 8) {
      return std::is_signed_v<T> ? kind == TypeKind::kInt64 : kind == TypeKind::kUInt64;
    }
  }
  return false;
}
}  // namespace detail

template <class T>
PutResult ColumnWriter::PutArray(std::span<const T> values) {
  static_assert(std::is_arithmetic_v<T>, "array elements must be numbers");
  if (!BeginArrayRow()) return PutResult::kWrongType;
  if (detail::SameStorage<T>(inner_->kind_)) {
    inner_->data_.append(values.data(), values.size_bytes());
    inner_->rows_ += values.size();
  } else {
    for (const T& v : values) {
      if (auto r = PutElement(v); r != PutResult::kOk) return r;
    }
  }
  elements_ += values.size();
  EndArrayRow();
  return PutResult::kOk;
}

template <class Range>
PutResult ColumnWriter::PutStringArray(const Range& values) {
  if (!BeginArrayRow()) return PutResult::kWrongType;
  size_t n = 0;
  for (const auto& v : values) {
    if (auto r = inner_->PutString(std::string_view(v)); r != PutResult::kOk) return r;
    ++n;
  }
  elements_ += n;
  EndArrayRow();
  return PutResult::kOk;
}

}  // namespace torvi::clickhouse

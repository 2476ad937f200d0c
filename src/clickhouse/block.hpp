// Blocks in ClickHouse's Native form: the insert side (InsertBlock, filled
// row by row and encoded by the column types the server announced) and the
// read side (ReadBlock, which renders every value as text).
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/column_writer.hpp"
#include "clickhouse/wire.hpp"

namespace torvi::clickhouse {

// A column as a block header names it: the type text exactly as the server
// printed it (it is echoed back unchanged).
struct ColumnSpec {
  std::string name;
  std::string type;
  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
concept StringRange = std::ranges::input_range<const T> &&
    std::is_convertible_v<std::ranges::range_reference_t<const T>, std::string_view>;
template <class T>
concept NumberRange = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    std::is_arithmetic_v<std::ranges::range_value_t<const T>>;

// Routes one C++ value to the matching conversion of the column writer.
template <class T>
PutResult Put(ColumnWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return w.PutUInt(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return w.PutInt(v);
  } else if constexpr (std::is_integral_v<T>) {
    return w.PutUInt(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return w.PutFloat32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return w.PutFloat64(v);
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return w.PutNull();
  } else if constexpr (IsOptional<T>::value) {
    return v ? Put(w, *v) : w.PutNull();
  } else if constexpr (IsSysTime<T>::value) {
    return w.PutTime(
        std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return w.PutString(std::string_view(v));
  } else if constexpr (NumberRange<T>) {
    using E = std::remove_cv_t<std::ranges::range_value_t<const T>>;
    return w.PutArray(std::span<const E>(std::ranges::data(v), std::ranges::size(v)));
  } else if constexpr (StringRange<T>) {
    return w.PutStringArray(v);
  } else {
    static_assert(sizeof(T) == 0, "no ClickHouse conversion for this value type");
    return PutResult::kWrongType;
  }
}

// How a rejected value reads in an error ("the value -1", "a Float64 value").
template <class T>
std::string Describe(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "the value true" : "the value false";
  } else if constexpr (std::is_integral_v<T>) {
    return "the value " + std::to_string(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return "a Float32 value";
  } else if constexpr (std::is_same_v<T, double>) {
    return "a Float64 value";
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return "NULL";
  } else if constexpr (IsOptional<T>::value) {
    return v ? Describe(*v) : "NULL";
  } else if constexpr (IsSysTime<T>::value) {
    return "a time";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "a string of " + std::to_string(std::string_view(v).size()) + " bytes";
  } else {
    return "an array";
  }
}
}  // namespace detail

// The columns of one insert, built row by row. Not thread-safe; owned by the
// thread that fills and sends it.
class InsertBlock {
 public:
  // One writer per column; fails naming the first column whose type the
  // encoder cannot write or parse.
  static Result<InsertBlock> Create(std::vector<ColumnSpec> columns);

  InsertBlock(InsertBlock&&) noexcept = default;
  InsertBlock& operator=(InsertBlock&&) noexcept = default;

  // Appends one row: one value per column, in header order. Accepted value
  // types: bool, integers, float, double, strings (anything convertible to
  // string_view), system_clock time points, std::optional / std::nullopt
  // for Nullable columns, contiguous ranges of numbers and ranges of strings
  // for arrays.
  // A rejected value names its column; the block then refuses everything
  // until Clear, since the columns before it already took the row.
  template <class... Args>
  Status Append(const Args&... args);

  size_t Rows() const { return rows_; }
  const std::vector<ColumnSpec>& Columns() const { return specs_; }
  // Direct access for callers that fill column by column (all columns must
  // end with the same number of rows before Encode).
  ColumnWriter& Column(size_t i) { return *writers_[i]; }

  // Appends the Native form; withInfo adds the BlockInfo that the TCP
  // protocol puts in front (HTTP's Native format has none).
  void Encode(std::string& out, bool withInfo) const;
  // Drops the rows (and a failure), keeping memory and header.
  void Clear();
  // Checks that every column has Rows() rows and no Append failed.
  Status Check() const;

 private:
  InsertBlock() = default;
  Error ValueError(size_t column, PutResult result, std::string value) const;

  std::vector<ColumnSpec> specs_;
  std::vector<std::unique_ptr<ColumnWriter>> writers_;
  size_t rows_ = 0;
  std::optional<Error> failed_;
};

template <class... Args>
Status InsertBlock::Append(const Args&... args) {
  if (failed_) return Fail(*failed_);
  if (sizeof...(Args) != writers_.size()) {
    failed_ = Error("row has " + std::to_string(sizeof...(Args)) + " values for " +
                    std::to_string(writers_.size()) + " columns");
    return Fail(*failed_);
  }
  size_t i = 0;
  PutResult r = PutResult::kOk;
  (void)(((r = detail::Put(*writers_[i], args)) == PutResult::kOk && (++i, true)) && ...);
  if (r == PutResult::kOk) {
    ++rows_;
    return {};
  }
  std::string value;
  size_t k = 0;
  (void)((k++ == i ? (value = detail::Describe(args), true) : false) || ...);
  failed_ = ValueError(i, r, std::move(value));
  return Fail(*failed_);
}

// A column of a block read from a server, every value rendered as text:
// numbers in decimal (floats in their shortest exact form), strings as they
// are, DateTime as seconds, DateTime64 as ticks, Date as days, arrays as
// [a,b], NULL as NULL.
struct ResultColumn {
  std::string name;
  std::string type;
  std::vector<std::string> values;
};

struct ResultBlock {
  std::vector<ResultColumn> columns;
  uint64_t rows = 0;
};

// Reads one block; withInfo reads the TCP protocol's BlockInfo first. Counts
// and sizes are bounded before anything is allocated for them.
Result<ResultBlock> ReadBlock(ByteSource& in, bool withInfo);

// Appends the rows of block to into (taking its columns when into has none).
void AppendRows(ResultBlock& into, ResultBlock&& block);

// Every block of a Native-format body (no BlockInfo), joined.
Result<ResultBlock> ReadBlocks(std::string_view native);

}  // namespace torvi::clickhouse

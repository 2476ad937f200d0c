/*
 * Buffers one column of an insert block in the native wire layout, shaped by a parsed ColumnType.
 * Create builds a writer tree that mirrors the type: Nullable and Array get an inner writer, and
 * LowCardinality over String or Nullable(String) gets a Dictionary. Each Put method checks that
 * the value fits the column type. On success it writes to data_, to the inner writer plus the null
 * map or offsets in aux_, or to the dictionary, and counts the row. On failure it returns
 * kWrongType or kOutOfRange, and the checks shown all run before anything is written. A block is
 * serialized with EncodePrefix then EncodeData, and Clear readies the same writer for the next
 * block.
 */
#include "clickhouse/column_writer.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <vector>

#include "clickhouse/wire.hpp"

namespace torvi::clickhouse {
namespace {

// The transparent hash lets index.find take a string_view without building a std::string for every
// lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Compares negative values as signed and the rest as unsigned, so unsigned maximums work.
// Fits<uint8_t>(256) and Fits<uint8_t>(-1) are false; Fits<int8_t>(-128) is true.
template <class T>
bool Fits(int64_t v) {
  if (v < 0) return v >= static_cast<int64_t>(std::numeric_limits<T>::min());
  return static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}

// Rounds toward negative infinity, unlike '/': FloorDiv(-1, 1000000000) gives q = 0, the remainder
// is nonzero and the signs differ, so the result is -1. Times before the epoch therefore land in
// the earlier second.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// kPow10[i] is 10^i for i from 0 to 9.
constexpr int64_t kPow10[] = {1,      10,      100,      1000,      10000,
                              100000, 1000000, 10000000, 100000000, 1000000000};

}  // namespace

// LowCardinality dictionary of one block: keys in first-seen order.
struct ColumnWriter::Dictionary {
  // Maps each key to its position in the dictionary; the lookup type std::equal_to<> lets find
  // take a string_view.
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index;
  ByteBuffer keys;  // the keys as a String column
  // The dictionary position of each row, in row order.
  std::vector<uint32_t> rows;
  // Cache of the previous row's key, so a run of equal values skips the hash lookup.
  std::string lastKey;
  uint32_t lastIndex = 0;
  bool haveLast = false;
  bool nullable = false;

  void Reset() {
    index.clear();
    keys.clear();
    rows.clear();
    haveLast = false;
    // Key 0 stands for NULL in a nullable dictionary; its stored value is
    // the default.
    if (nullable) keys.putVarUInt(0);
  }
  // The position the next new key receives. In a nullable dictionary positions start at 1, since 0
  // is NULL, so the first key gets 1.
  uint32_t KeyCount() const { return static_cast<uint32_t>(index.size()) + (nullable ? 1 : 0); }
};

ColumnWriter::ColumnWriter(const ColumnType& type) : type_(type), kind_(type.kind) {}
ColumnWriter::~ColumnWriter() = default;

// UUID and Nothing are refused because no Put method writes them. LowCardinality is supported only
// over String or Nullable(String).
Result<std::unique_ptr<ColumnWriter>> ColumnWriter::Create(const ColumnType& type) {
  std::unique_ptr<ColumnWriter> w(new ColumnWriter(type));
  switch (type.kind) {
    case TypeKind::kUUID:
    case TypeKind::kNothing:
      return Fail(fmt::format("cannot write columns of type {}", type.ToString()));
    case TypeKind::kNullable:
    case TypeKind::kArray: {
      auto inner = Create(*type.inner);
      if (!inner) return inner;
      w->inner_ = std::move(*inner);
      break;
    }
    case TypeKind::kLowCardinality: {
      const ColumnType& in = *type.inner;
      const bool nullable = in.kind == TypeKind::kNullable;
      if ((nullable ? in.inner->kind : in.kind) != TypeKind::kString) {
        return Fail(fmt::format("cannot write columns of type {}", type.ToString()));
      }
      w->dict_ = std::make_unique<Dictionary>();
      w->dict_->nullable = nullable;
      // nullable must be set before Reset, because Reset reads it to write the NULL key.
      w->dict_->Reset();
      break;
    }
    default:
      break;
  }
  return w;
}

// Bool accepts any value from 0 to 255, and enums take the raw number without checking it against
// the members. For Nullable the inner writer goes first, and the 0 in the null map is written only
// if it accepted the value, so both stay at the same row count.
PutResult ColumnWriter::PutInt(int64_t v) {
  switch (kind_) {
    case TypeKind::kUInt8:
    case TypeKind::kBool:
      if (!Fits<uint8_t>(v)) return PutResult::kOutOfRange;
      data_.put(static_cast<uint8_t>(v));
      break;
    case TypeKind::kUInt16:
      if (!Fits<uint16_t>(v)) return PutResult::kOutOfRange;
      data_.put(static_cast<uint16_t>(v));
      break;
    case TypeKind::kUInt32:
      if (!Fits<uint32_t>(v)) return PutResult::kOutOfRange;
      data_.put(static_cast<uint32_t>(v));
      break;
    case TypeKind::kUInt64:
      if (v < 0) return PutResult::kOutOfRange;
      data_.put(static_cast<uint64_t>(v));
      break;
    case TypeKind::kInt8:
    case TypeKind::kEnum8:
      if (!Fits<int8_t>(v)) return PutResult::kOutOfRange;
      data_.put(static_cast<int8_t>(v));
      break;
    case TypeKind::kInt16:
    case TypeKind::kEnum16:
      if (!Fits<int16_t>(v)) return PutResult::kOutOfRange;
      data_.put(static_cast<int16_t>(v));
      break;
    case TypeKind::kInt32:
      if (!Fits<int32_t>(v)) return PutResult::kOutOfRange;
      data_.put(static_cast<int32_t>(v));
      break;
    case TypeKind::kInt64:
      data_.put(v);
      break;
    case TypeKind::kNullable: {
      auto r = inner_->PutInt(v);
      if (r != PutResult::kOk) return r;
      aux_.put<uint8_t>(0);
      break;
    }
    default:
      return PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

// Values up to INT64_MAX go through PutInt. Larger ones fit only UInt64: 2^63 gives kOutOfRange
// for Int64 and kWrongType for String.
PutResult ColumnWriter::PutUInt(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return PutInt(static_cast<int64_t>(v));
  }
  if (kind_ == TypeKind::kUInt64) {
    data_.put(v);
  } else if (kind_ == TypeKind::kNullable) {
    auto r = inner_->PutUInt(v);
    if (r != PutResult::kOk) return r;
    aux_.put<uint8_t>(0);
  } else {
    return type_.IsInteger() ? PutResult::kOutOfRange : PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

// A float is widened into Float64 without loss; floats are never written into integer columns.
PutResult ColumnWriter::PutFloat32(float v) {
  if (kind_ == TypeKind::kFloat32) {
    data_.put(v);
  } else if (kind_ == TypeKind::kFloat64) {
    data_.put(static_cast<double>(v));
  } else if (kind_ == TypeKind::kNullable) {
    auto r = inner_->PutFloat32(v);
    if (r != PutResult::kOk) return r;
    aux_.put<uint8_t>(0);
  } else {
    return PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

PutResult ColumnWriter::PutFloat64(double v) {
  if (kind_ == TypeKind::kFloat64) {
    data_.put(v);
  } else if (kind_ == TypeKind::kNullable) {
    auto r = inner_->PutFloat64(v);
    if (r != PutResult::kOk) return r;
    aux_.put<uint8_t>(0);
  } else {
    return PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

// A new key takes the next position and is appended to keys in String layout, as a varint length
// then its bytes. rows_ is counted by PutString, not here.
PutResult ColumnWriter::PutDictionaryKey(std::string_view v) {
  Dictionary& d = *dict_;
  if (!d.haveLast || d.lastKey != v) {
    auto it = d.index.find(v);
    if (it == d.index.end()) {
      it = d.index.emplace(std::string(v), d.KeyCount()).first;
      d.keys.putVarUInt(v.size());
      d.keys.append(v.data(), v.size());
    }
    d.lastKey.assign(v);
    d.lastIndex = it->second;
    d.haveLast = true;
  }
  d.rows.push_back(d.lastIndex);
  return PutResult::kOk;
}

// A FixedString value shorter than the column is padded with zero bytes: "ab" into FixedString(4)
// becomes a, b, 0, 0. A longer value is refused.
PutResult ColumnWriter::PutString(std::string_view v) {
  switch (kind_) {
    case TypeKind::kString:
      data_.putVarUInt(v.size());
      data_.append(v.data(), v.size());
      break;
    case TypeKind::kFixedString:
      if (v.size() > type_.size) return PutResult::kOutOfRange;
      data_.append(v.data(), v.size());
      data_.zeros(type_.size - v.size());
      break;
    case TypeKind::kLowCardinality:
      PutDictionaryKey(v);
      break;
    case TypeKind::kNullable: {
      auto r = inner_->PutString(v);
      if (r != PutResult::kOk) return r;
      aux_.put<uint8_t>(0);
      break;
    }
    default:
      return PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

// nanos counts nanoseconds since the epoch. DateTime needs seconds that fit UInt32, so anything
// before 1970 is refused. For DateTime64(3), 1500000000 ns is divided by 10^6 to give 1500. Date
// stores whole days as UInt16, so -1 ns falls on day -1 and is refused.
PutResult ColumnWriter::PutTime(int64_t nanos) {
  switch (kind_) {
    case TypeKind::kDateTime: {
      const int64_t secs = FloorDiv(nanos, kPow10[9]);
      if (!Fits<uint32_t>(secs)) return PutResult::kOutOfRange;
      data_.put(static_cast<uint32_t>(secs));
      break;
    }
    case TypeKind::kDateTime64:
      data_.put(FloorDiv(nanos, kPow10[9 - type_.size]));
      break;
    case TypeKind::kDate: {
      const int64_t days = FloorDiv(nanos, kPow10[9] * 86400);
      if (!Fits<uint16_t>(days)) return PutResult::kOutOfRange;
      data_.put(static_cast<uint16_t>(days));
      break;
    }
    case TypeKind::kNullable: {
      auto r = inner_->PutTime(nanos);
      if (r != PutResult::kOk) return r;
      aux_.put<uint8_t>(0);
      break;
    }
    default:
      return PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

// Writes the placeholder value under a NULL: zero bytes for fixed-width types and an empty string
// for String. Any other type refuses.
PutResult ColumnWriter::PutDefault() {
  if (const size_t width = type_.FixedWidth(); width != 0) {
    data_.zeros(width);
  } else if (kind_ == TypeKind::kString) {
    data_.putVarUInt(0);
  } else {
    return PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

// Nullable writes a placeholder into the inner column and 1 into the null map. A nullable
// LowCardinality points the row at key 0. Every other type refuses NULL.
PutResult ColumnWriter::PutNull() {
  if (kind_ == TypeKind::kNullable) {
    if (auto r = inner_->PutDefault(); r != PutResult::kOk) return r;
    aux_.put<uint8_t>(1);
  } else if (kind_ == TypeKind::kLowCardinality && dict_->nullable) {
    dict_->rows.push_back(0);
  } else {
    return PutResult::kWrongType;
  }
  ++rows_;
  return PutResult::kOk;
}

// Only Array columns accept rows made of elements. EndArrayRow records elements_ in aux_ once per
// row, and EncodeData sends aux_ ahead of the element data.
bool ColumnWriter::BeginArrayRow() { return kind_ == TypeKind::kArray; }

void ColumnWriter::EndArrayRow() {
  aux_.put(elements_);
  ++rows_;
}

// Must run before EncodeData for the column. LowCardinality writes its version word, wrappers
// defer to their inner writer, and plain columns write nothing.
void ColumnWriter::EncodePrefix(std::string& out) const {
  if (kind_ == TypeKind::kLowCardinality) {
    PutFixed<uint64_t>(out, 1);  // shared-dictionary serialization, version 1
  } else if (inner_) {
    inner_->EncodePrefix(out);
  }
}

// Nullable sends its null map and Array its per-row entries before the inner column's data.
void ColumnWriter::EncodeData(std::string& out) const {
  switch (kind_) {
    case TypeKind::kNullable:
    case TypeKind::kArray:
      out.append(aux_.view());
      inner_->EncodeData(out);
      return;
    case TypeKind::kLowCardinality: {
      const Dictionary& d = *dict_;
      const uint64_t keys = d.KeyCount();
      int width = 0;
      // Index width 0 means one byte per row, for up to 256 keys; 1 means two bytes, for up to
      // 65536; 2 means four bytes. With 300 keys, 300 > 256 gives width 1.
      if (keys > (1u << 16)) {
        width = 2;
      } else if (keys > (1u << 8)) {
        width = 1;
      }
      // Additional keys follow (0x200) and replace the dictionary (0x400).
      PutFixed<uint64_t>(out, 0x600u | static_cast<uint64_t>(width));
      // The key count and the keys come first, then the row count and one index per row.
      PutFixed<uint64_t>(out, keys);
      out.append(d.keys.view());
      PutFixed<uint64_t>(out, d.rows.size());
      const size_t at = out.size();
      // Resizing once makes room for every index at 1 << width bytes each; the loop then fills
      // them in place.
      out.resize(at + d.rows.size() * (size_t{1} << width));
      char* p = out.data() + at;
      for (uint32_t idx : d.rows) {
        if (width == 0) {
          *p++ = static_cast<char>(idx);
        } else if (width == 1) {
          const auto v = static_cast<uint16_t>(idx);
          std::memcpy(p, &v, 2);
          p += 2;
        } else {
          std::memcpy(p, &idx, 4);
          p += 4;
        }
      }
      return;
    }
    default:
      out.append(data_.view());
  }
}

// The type, the inner writer and the Dictionary object are kept. Reset re-seeds the dictionary, so
// each block carries its own complete key list, which matches the "replace" flag EncodeData sends.
void ColumnWriter::Clear() {
  rows_ = 0;
  elements_ = 0;
  data_.clear();
  aux_.clear();
  if (inner_) inner_->Clear();
  if (dict_) dict_->Reset();
}

}  // namespace torvi::clickhouse

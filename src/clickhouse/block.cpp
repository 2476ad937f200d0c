/*
 * Turns ClickHouse Native blocks into per-column text values and writes insert blocks through
 * column writers. ReadBlocks walks a whole result buffer, calling ReadBlock for each block and
 * merging them with AppendRows; ReadBlock reads the header, then per column its name, type,
 * prefixes and values. ReadValues dispatches on the parsed type and recurses for Nullable, Array
 * and LowCardinality, with ReadDictionary and ReadPrefix handling the dictionary encoding.
 * InsertBlock keeps one writer per column spec; Encode writes the header and each writer's prefix
 * and data, and Check confirms every writer holds rows_ rows.
 */
#include "clickhouse/block.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace torvi::clickhouse {
namespace {

// Counts read from the stream are checked against these before anything is sized by them: block
// columns and rows, dictionary sizes and array end offsets.
constexpr uint64_t kMaxColumns = 1u << 16;
constexpr uint64_t kMaxRows = 1u << 27;
constexpr uint64_t kMaxElements = 1u << 28;
// Written verbatim by Encode when withInfo is set; sizeof minus one leaves out the literal's
// terminating null.
constexpr char kBlockInfo[] = "\x01\x00\x02\xff\xff\xff\xff\x00";

// Stops at the first failed read and returns its error; one-byte integers are widened to int
// before formatting, so a Bool of 1 comes out as "1".
template <class T>
Status ReadNumbers(ByteSource& in, uint64_t rows, std::vector<std::string>& out) {
  for (uint64_t i = 0; i < rows; ++i) {
    auto v = ReadFixed<T>(in);
    if (!v) return std::unexpected(v.error());
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T>) {
      out.push_back(fmt::format("{}", static_cast<int>(*v)));
    } else {
      out.push_back(fmt::format("{}", *v));
    }
  }
  return {};
}

// Only LowCardinality carries a prefix here, a version that must be 1; wrappers recurse, so
// Array(LowCardinality(String)) reads that version once, before any offsets.
Status ReadPrefix(ByteSource& in, const ColumnType& type) {
  if (type.kind == TypeKind::kLowCardinality) {
    auto version = ReadFixed<uint64_t>(in);
    if (!version) return std::unexpected(version.error());
    if (*version != 1) return Fail(fmt::format("unknown LowCardinality version {}", *version));
    return {};
  }
  if (type.inner) return ReadPrefix(in, *type.inner);
  return {};
}

// Declared ahead because ReadDictionary and ReadValues call each other.
Status ReadValues(ByteSource& in, const ColumnType& type, uint64_t rows,
                  std::vector<std::string>& out);

// The column arrives in parts: a flags word, an optional new dictionary, then a count and that
// many indexes. The low byte of flags sets the index width as 1 << width bytes (0 to 3 give 1, 2,
// 4 or 8); bit 0x200 announces a new dictionary that replaces the keys. Flags 0x201 thus mean a
// new dictionary and 2-byte indexes.
Status ReadDictionary(ByteSource& in, const ColumnType& type, uint64_t rows,
                      std::vector<std::string>& out) {
  // With Nullable keys the dictionary is read with the inner type, and index 0 stands for NULL.
  const bool nullable = type.inner->kind == TypeKind::kNullable;
  const ColumnType& keyType = nullable ? *type.inner->inner : *type.inner;
  std::vector<std::string> keys;
  uint64_t done = 0;
  while (done < rows) {
    auto flags = ReadFixed<uint64_t>(in);
    if (!flags) return std::unexpected(flags.error());
    const uint64_t width = *flags & 0xff;
    if (width > 3 || (*flags & 0x100) != 0) {
      return Fail(fmt::format("unsupported LowCardinality flags 0x{:x}", *flags));
    }
    if (*flags & 0x200) {
      auto count = ReadFixed<uint64_t>(in);
      if (!count) return std::unexpected(count.error());
      if (*count > kMaxRows) return Fail("LowCardinality dictionary too large");
      keys.clear();
      if (auto st = ReadValues(in, keyType, *count, keys); !st) return st;
    }
    auto count = ReadFixed<uint64_t>(in);
    if (!count) return std::unexpected(count.error());
    // A part may not hold more indexes than rows still unfilled, so the parts add up to exactly
    // rows.
    if (*count > rows - done) return Fail("LowCardinality has more rows than its block");
    for (uint64_t i = 0; i < *count; ++i) {
      uint64_t idx = 0;
      char buf[8];
      // The index bytes land in the low bytes of the zeroed idx; an index before any dictionary
      // fails the range check because keys is empty.
      if (auto st = in.ReadExact(buf, size_t{1} << width); !st) return st;
      std::memcpy(&idx, buf, size_t{1} << width);
      if (idx >= keys.size()) return Fail("LowCardinality index out of range");
      out.push_back(nullable && idx == 0 ? "NULL" : keys[idx]);
    }
    done += *count;
  }
  return {};
}

Status ReadValues(ByteSource& in, const ColumnType& type, uint64_t rows,
                  std::vector<std::string>& out) {
  // The reserve is capped at 65536 so a large row count from the stream cannot force one large
  // allocation up front.
  out.reserve(out.size() + std::min<uint64_t>(rows, 1u << 16));
  switch (type.kind) {
    // Bool, Date and DateTime are shown as their stored unsigned numbers, Enum8 and Enum16 as
    // their signed codes and DateTime64 as its raw Int64.
    case TypeKind::kUInt8:
    case TypeKind::kBool:
      return ReadNumbers<uint8_t>(in, rows, out);
    case TypeKind::kUInt16:
    case TypeKind::kDate:
      return ReadNumbers<uint16_t>(in, rows, out);
    case TypeKind::kUInt32:
    case TypeKind::kDateTime:
      return ReadNumbers<uint32_t>(in, rows, out);
    case TypeKind::kUInt64:
      return ReadNumbers<uint64_t>(in, rows, out);
    case TypeKind::kInt8:
    case TypeKind::kEnum8:
      return ReadNumbers<int8_t>(in, rows, out);
    case TypeKind::kInt16:
    case TypeKind::kEnum16:
      return ReadNumbers<int16_t>(in, rows, out);
    case TypeKind::kInt32:
      return ReadNumbers<int32_t>(in, rows, out);
    case TypeKind::kInt64:
    case TypeKind::kDateTime64:
      return ReadNumbers<int64_t>(in, rows, out);
    case TypeKind::kFloat32:
      return ReadNumbers<float>(in, rows, out);
    case TypeKind::kFloat64:
      return ReadNumbers<double>(in, rows, out);
    // Each row takes one byte and is shown as NULL.
    case TypeKind::kNothing:
      for (uint64_t i = 0; i < rows; ++i) {
        char c;
        if (auto st = in.ReadExact(&c, 1); !st) return st;
        out.emplace_back("NULL");
      }
      return {};
    case TypeKind::kString:
      for (uint64_t i = 0; i < rows; ++i) {
        auto s = ReadString(in);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
      }
      return {};
    // The FixedWidth raw bytes of each row are kept as they are, not turned into text.
    case TypeKind::kFixedString:
    case TypeKind::kUUID:
      for (uint64_t i = 0; i < rows; ++i) {
        std::string s(type.FixedWidth(), '\0');
        if (auto st = in.ReadExact(s.data(), s.size()); !st) return st;
        out.push_back(std::move(s));
      }
      return {};
    // A null map of one byte per row comes before the inner values; those are read at out[at...]
    // and then overwritten with NULL where the map byte is non-zero.
    case TypeKind::kNullable: {
      std::string nulls(rows, '\0');
      if (auto st = in.ReadExact(nulls.data(), nulls.size()); !st) return st;
      const size_t at = out.size();
      if (auto st = ReadValues(in, *type.inner, rows, out); !st) return st;
      for (uint64_t i = 0; i < rows; ++i) {
        if (nulls[i] != 0) out[at + i] = "NULL";
      }
      return {};
    }
    // Each row gives a cumulative end offset, so the last one (prev) is the element count; the
    // elements are read once and then split: ends 2, 2, 5 give [e0,e1], [] and [e2,e3,e4].
    case TypeKind::kArray: {
      std::vector<uint64_t> ends;
      ends.reserve(std::min<uint64_t>(rows, 1u << 16));
      uint64_t prev = 0;
      for (uint64_t i = 0; i < rows; ++i) {
        auto end = ReadFixed<uint64_t>(in);
        if (!end) return std::unexpected(end.error());
        if (*end < prev || *end > kMaxElements) return Fail("array offsets out of order");
        ends.push_back(prev = *end);
      }
      std::vector<std::string> elements;
      if (auto st = ReadValues(in, *type.inner, prev, elements); !st) return st;
      uint64_t begin = 0;
      for (uint64_t end : ends) {
        std::string row = "[";
        for (uint64_t e = begin; e < end; ++e) {
          if (e != begin) row.push_back(',');
          row += elements[e];
        }
        row.push_back(']');
        out.push_back(std::move(row));
        begin = end;
      }
      return {};
    }
    case TypeKind::kLowCardinality:
      return ReadDictionary(in, type, rows, out);
  }
  // Reached by any kind the switch does not return for.
  return Fail("unsupported column type");
}

}  // namespace

// The first type that fails to parse or has no writer stops creation with the column's name added
// to the error; specs_ is filled only once every writer exists.
Result<InsertBlock> InsertBlock::Create(std::vector<ColumnSpec> columns) {
  InsertBlock block;
  block.writers_.reserve(columns.size());
  for (const auto& spec : columns) {
    auto type = ParseColumnType(spec.type);
    if (!type) return Fail(fmt::format("column \"{}\"", spec.name), type.error());
    auto writer = ColumnWriter::Create(*type);
    if (!writer) return Fail(fmt::format("column \"{}\"", spec.name), writer.error());
    block.writers_.push_back(std::move(*writer));
  }
  block.specs_ = std::move(columns);
  return block;
}

// kOutOfRange adds ": out of range" to the message; every other result gives the same message
// without it.
Error InsertBlock::ValueError(size_t column, PutResult result, std::string value) const {
  const auto& spec = specs_[column];
  if (result == PutResult::kOutOfRange) {
    return Error(fmt::format("column \"{}\" ({}) cannot take {}: out of range", spec.name,
                             spec.type, value));
  }
  return Error(fmt::format("column \"{}\" ({}) cannot take {}", spec.name, spec.type, value));
}

// Column and row counts go out as varints; a block with no rows sends each column's name and type
// but no prefix or data.
void InsertBlock::Encode(std::string& out, bool withInfo) const {
  if (withInfo) out.append(kBlockInfo, sizeof(kBlockInfo) - 1);
  PutVarUInt(out, specs_.size());
  PutVarUInt(out, rows_);
  for (size_t i = 0; i < specs_.size(); ++i) {
    PutString(out, specs_[i].name);
    PutString(out, specs_[i].type);
    if (rows_ == 0) continue;
    writers_[i]->EncodePrefix(out);
    writers_[i]->EncodeData(out);
  }
}

// Writers, row count and failure are reset so the block can be filled again.
void InsertBlock::Clear() {
  for (auto& w : writers_) w->Clear();
  rows_ = 0;
  failed_.reset();
}

// A recorded failure is reported first; otherwise a writer with 2 rows in a block of 3 fails.
Status InsertBlock::Check() const {
  if (failed_) return Fail(*failed_);
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (writers_[i]->Rows() != rows_) {
      return Fail(fmt::format("column \"{}\" has {} rows, the block {}", specs_[i].name,
                              writers_[i]->Rows(), rows_));
    }
  }
  return {};
}

Result<ResultBlock> ReadBlock(ByteSource& in, bool withInfo) {
  if (withInfo) {
    // BlockInfo is a run of field numbers ended by 0: field 1 holds one byte, field 2 a 32-bit
    // integer, and any other number fails because its size is unknown.
    for (;;) {
      auto field = ReadVarUInt(in);
      if (!field) return std::unexpected(field.error());
      if (*field == 0) break;
      if (*field == 1) {
        if (auto v = ReadFixed<uint8_t>(in); !v) return std::unexpected(v.error());
      } else if (*field == 2) {
        if (auto v = ReadFixed<int32_t>(in); !v) return std::unexpected(v.error());
      } else {
        return Fail(fmt::format("unknown BlockInfo field {}", *field));
      }
    }
  }
  auto columns = ReadVarUInt(in);
  if (!columns) return std::unexpected(columns.error());
  auto rows = ReadVarUInt(in);
  if (!rows) return std::unexpected(rows.error());
  // Checked before resize so counts from the stream cannot size the column list past the limits.
  if (*columns > kMaxColumns || *rows > kMaxRows) {
    return Fail(fmt::format("block of {} columns and {} rows exceeds the limits", *columns, *rows));
  }
  ResultBlock block;
  block.rows = *rows;
  block.columns.resize(*columns);
  for (auto& col : block.columns) {
    // Column names and type names are capped at 65536 bytes each.
    if (auto st = ReadString(in, col.name, 1u << 16); !st) return std::unexpected(st.error());
    if (auto st = ReadString(in, col.type, 1u << 16); !st) return std::unexpected(st.error());
    // A block without rows carries no prefix or data, so its types are not even parsed.
    if (*rows == 0) continue;
    auto type = ParseColumnType(col.type);
    if (!type) return std::unexpected(type.error());
    if (auto st = ReadPrefix(in, *type); !st) return std::unexpected(st.error());
    if (auto st = ReadValues(in, *type, *rows, col.values); !st) {
      return Fail(fmt::format("column \"{}\"", col.name), st.error());
    }
  }
  return block;
}

// The first block is taken whole with its names and types; later ones only append values column by
// column. A block with a different column count is dropped, and names and types are not compared.
void AppendRows(ResultBlock& into, ResultBlock&& block) {
  if (into.columns.empty()) {
    into = std::move(block);
    return;
  }
  if (block.columns.size() != into.columns.size()) return;
  for (size_t i = 0; i < block.columns.size(); ++i) {
    auto& dst = into.columns[i].values;
    auto& src = block.columns[i].values;
    dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
  }
  into.rows += block.rows;
}

// Reads blocks without BlockInfo until the buffer is used up; the first failure ends the read,
// wrapped with "reading the result".
Result<ResultBlock> ReadBlocks(std::string_view native) {
  ResultBlock result;
  SpanSource in(native);
  while (in.Remaining() > 0) {
    auto block = ReadBlock(in, false);
    if (!block) return Fail("reading the result", block.error());
    AppendRows(result, std::move(*block));
  }
  return result;
}

}  // namespace torvi::clickhouse

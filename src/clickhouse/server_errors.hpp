// ClickHouse's numeric error codes that change what the program does with
// a failure, and the tests on them. The DuckDB store gives its errors of
// the same meaning the same codes.
#pragma once

#include "base/error.hpp"

namespace torvi::clickhouse {

inline constexpr int kThereIsNoColumn = 8;
inline constexpr int kNoSuchColumnInTable = 16;
inline constexpr int kIllegalColumn = 44;
inline constexpr int kUnknownIdentifier = 47;
inline constexpr int kUnknownType = 50;
inline constexpr int kUnknownTable = 60;
inline constexpr int kSyntaxError = 62;
inline constexpr int kUnknownDatabase = 81;

// The table (or its database) is not there: it can be made again, and the
// frames meant for it wait meanwhile.
inline bool TableMissing(const Error& e) {
  return e.Code() == kUnknownTable || e.Code() == kUnknownDatabase;
}

// The table lacks a column the rows have: the table is the matter, not the
// rows, which wait until it is put right.
inline bool ColumnMissing(const Error& e) {
  return e.Code() == kNoSuchColumnInTable || e.Code() == kUnknownIdentifier ||
         e.Code() == kThereIsNoColumn;
}

// The server refused the user or password (UNKNOWN_USER, WRONG_PASSWORD,
// REQUIRED_PASSWORD, AUTHENTICATION_FAILED).
inline bool LoginRefusedCode(const Error& e) {
  const int c = e.Code();
  return c == 192 || c == 193 || c == 194 || c == 516;
}

}  // namespace torvi::clickhouse

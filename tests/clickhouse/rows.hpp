// A statement or a query on a ClickHouse server over a connection of its
// own, for tests that check what a program stored.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "clickhouse/client.hpp"

namespace torvi::clickhouse::testing {

// Runs a statement; false when it failed.
inline bool ExecOn(const std::string& addr, const std::string& sql) {
  Options o;
  o.address = addr;
  auto conn = Client::Open(o);
  if (!conn) return false;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  const bool ok = (*conn)->Exec(ctx, sql).has_value();
  cancel();
  return ok;
}

// The query's rows as text, one vector per row; empty on failure.
inline std::vector<std::vector<std::string>> QueryRows(const std::string& addr,
                                                       const std::string& sql) {
  Options o;
  o.address = addr;
  auto conn = Client::Open(o);
  if (!conn) return {};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto r = (*conn)->Query(ctx, sql);
  cancel();
  std::vector<std::vector<std::string>> rows;
  if (!r) return rows;
  for (uint64_t i = 0; i < r->rows; ++i) {
    std::vector<std::string> row;
    for (const auto& c : r->columns) row.push_back(c.values[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace torvi::clickhouse::testing

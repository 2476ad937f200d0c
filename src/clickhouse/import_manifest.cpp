/*
 * Keeps the import manifest by building SQL and calling the Client, with a DuckDB branch wherever
 * the dialects differ. A file's content hash comes from chained CityHash128 digests over
 * fixed-size pieces, so the same bytes always give the same key. LookUpImports reduces each hash's
 * rows to one state. RecordImports sends all rows in a single batch. DeleteRowsAndWait runs a
 * delete and then polls until no matching work remains.
 */
#include "clickhouse/import_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/paths.hpp"
#include "base/sql_quote.hpp"
#include "clickhouse/city_hash.hpp"
#include "clickhouse/sink.hpp"

namespace torvi::clickhouse {
namespace {

// The column order must match the order of the Append arguments in RecordImports.
constexpr std::string_view kManifestColumns[] = {
    "content_hash", "size",       "path",      "session_id",  "table_name",
    "rows",         "first_tick", "last_tick", "imported_at", "complete",
};

// The time between two looks at a mutation still running.
constexpr auto kMutationPoll = std::chrono::milliseconds(50);

}  // namespace

Result<ContentHash> HashFileContent(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return Fail(fmt::format("hash {}", path), Error(std::strerror(errno)));
  // Each piece's digest is folded into the running one, so that the whole
  // file never needs to be in memory.
  constexpr size_t kPiece = 1 << 20;
  // Each piece is read into this reused 1 MiB buffer, so memory use stays flat whatever the file
  // size.
  std::vector<char> piece(kPiece);
  std::array<char, 32> chain{};
  Hash128 digest;
  ContentHash out;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<size_t>(in.gcount());
    // At end of file the last short read still has a non-zero gcount and is hashed; only a read of
    // zero bytes ends the loop.
    if (n == 0) break;
    out.size += n;
    const Hash128 h = CityHash128(piece.data(), n);
    // The previous digest and the piece's digest are hashed together. A 2.5 MiB file therefore
    // folds three times, for pieces of 1, 1 and 0.5 MiB.
    std::memcpy(chain.data(), &digest, 16);
    std::memcpy(chain.data() + 16, &h, 16);
    digest = CityHash128(chain.data(), chain.size());
  }
  // A short final read sets eof and fail but not bad, so only a real read error fails here.
  if (in.bad()) return Fail(fmt::format("hash {}", path), Error("read error"));
  // Each half is zero-padded to 16 digits, which always gives 32 hex digits.
  out.hex = fmt::format("{:016x}{:016x}", digest.high, digest.low);
  return out;
}

std::string GetCreateManifestSQL(std::string_view database) {
  // Plain types only: DateTime rather than DateTime64, no codecs, so that
  // old servers take it too.
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    content_hash String,\n"
      "    size UInt64,\n"
      "    path String,\n"
      "    session_id String,\n"
      "    table_name String,\n"
      "    rows UInt64,\n"
      "    first_tick Int64,\n"
      "    last_tick Int64,\n"
      "    imported_at DateTime,\n"
      "    complete UInt8\n"
      ") ENGINE = MergeTree()\n"
      "ORDER BY (content_hash, imported_at)\n",
      QualifiedTable(database, kManifestTable));
}

Status CreateManifest(Client& client, const Context& ctx, std::string_view database,
                      const TableLayout& layout) {
  if (client.GetDialect() == Dialect::kDuckDB) {
    // These are the same names and types as GetCreateManifestSQL, given as a list for
    // DuckDbCreateTable.
    static constexpr NamedType kColumns[] = {
        {"content_hash", "String"}, {"size", "UInt64"},       {"path", "String"},
        {"session_id", "String"},   {"table_name", "String"}, {"rows", "UInt64"},
        {"first_tick", "Int64"},    {"last_tick", "Int64"},   {"imported_at", "DateTime"},
        {"complete", "UInt8"},
    };
    return ExecEach(client, ctx, DuckDbCreateTable(database, kManifestTable, kColumns));
  }
  return ExecEach(
      client, ctx,
      layout.Create(GetCreateManifestSQL(database), database, kManifestTable, kManifestShardKey));
}

Result<std::map<std::string, ImportState>> LookUpImports(Client& client, const Context& ctx,
                                                         std::string_view database,
                                                         std::span<const std::string> hashes) {
  // This bounds the IN list: 1200 hashes make three queries, for 0–499, 500–999 and 1000–1199.
  constexpr size_t kPerQuery = 500;
  std::map<std::string, ImportState> out;
  for (size_t from = 0; from < hashes.size(); from += kPerQuery) {
    std::string list;
    for (size_t i = from; i < std::min(hashes.size(), from + kPerQuery); ++i) {
      if (!list.empty()) list += ", ";
      list += StringLiteral(client.GetDialect(), hashes[i]);
    }
    auto rows = client.Query(
        ctx, fmt::format("SELECT content_hash, max(complete) FROM {} WHERE content_hash IN ({}) "
                         "GROUP BY content_hash",
                         client.Qualified(database, kManifestTable), list));
    if (!rows) return Fail("look up the import manifest", rows.error());
    // An empty answer may carry no columns, so the column count is checked only when rows came
    // back.
    if (rows->rows > 0 && rows->columns.size() != 2) {
      return Fail("look up the import manifest: unexpected answer");
    }
    for (uint64_t r = 0; r < rows->rows; ++r) {
      // max(complete) is "1" when any row for the hash is complete. Hashes with no rows are never
      // inserted, so absence means kNew.
      out[rows->columns[0].values[r]] =
          rows->columns[1].values[r] == "1" ? ImportState::kComplete : ImportState::kStarted;
    }
  }
  return out;
}

Status RecordImports(Client& client, const Context& ctx, std::string_view database,
                     std::span<const ManifestRow> rows) {
  // With no rows, no batch is prepared and nothing is sent.
  if (rows.empty()) return {};
  auto batch =
      client.PrepareBatch(ctx, client.Qualified(database, kManifestTable), kManifestColumns);
  if (!batch) return Fail("record the import", batch.error());
  for (const ManifestRow& row : rows) {
    // importedAt is whole seconds and becomes a system_clock time point for the DateTime column.
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(row.importedAt));
    if (auto s = batch->Append(std::string_view(row.contentHash), row.size,
                               std::string_view(row.path), std::string_view(row.sessionID),
                               std::string_view(row.table), row.rows, row.firstTick, row.lastTick,
                               at, uint8_t{row.complete ? uint8_t{1} : uint8_t{0}});
        !s) {
      return Fail("record the import", s.error());
    }
  }
  // If any Append fails, the function returns before this point, so nothing is sent.
  if (auto s = batch->Send(ctx); !s) return Fail("record the import", s.error());
  return {};
}

Status DeleteRowsAndWait(Client& client, const Context& ctx, std::string_view database,
                         std::string_view table, std::string_view where,
                         const TableLayout& layout) {
  const std::string step = fmt::format("delete rows of {}", client.Qualified(database, table));
  if (client.GetDialect() == Dialect::kDuckDB) {
    // DuckDB deletes within the statement: nothing runs on afterwards.
    const std::string sql =
        fmt::format("DELETE FROM {} WHERE {}", client.Qualified(database, table), where);
    if (auto s = client.Exec(ctx, sql); !s) return Fail(step, s.error());
    return {};
  }
  // The layout supplies the ALTER prefix. The delete runs as a mutation that may still be running
  // when Exec returns.
  if (auto s = client.Exec(
          ctx, fmt::format("{} DELETE WHERE {}", layout.AlterRows(database, table), where));
      !s) {
    return Fail(step, s.error());
  }
  // This node's mutations say nothing of the others'.
  const std::string pending =
      layout.Clustered()
          ? fmt::format("SELECT count() FROM {} WHERE {}", QualifiedTable(database, table), where)
          : fmt::format(
                "SELECT count() FROM system.mutations WHERE database = '{}' AND table = '{}' AND "
                "is_done = 0",
                EscapeStringLiteral(database), EscapeStringLiteral(table));
  // The loop ends only on a single count of "0". WaitFor returning true means the context ended,
  // and its error is returned.
  for (;;) {
    auto rows = client.Query(ctx, pending);
    if (!rows) return Fail(step, rows.error());
    if (rows->rows == 1 && rows->columns.size() == 1 && rows->columns[0].values[0] == "0") {
      return {};
    }
    if (ctx.WaitFor(kMutationPoll)) return Fail(step, *ctx.Err());
  }
}

}  // namespace torvi::clickhouse

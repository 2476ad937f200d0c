// Telemetry tables that keep one row per frame however often the frame is
// written, for writers that may write a frame twice (a consumer whose
// acknowledgement was lost gets the message again).
//
// The table is the sink's 46 columns with ReplacingMergeTree over the
// frame's identity: (timestamp, session_tick, car_number, driver_name).
// Copies of a frame share the key and are folded into one row when parts
// merge; until then a reader gets one row per frame with FINAL (or after
// OPTIMIZE TABLE ... FINAL). This works on every server version the program
// meets, and on any batching: insert deduplication by block checksum needs
// the same block again (a redelivery regroups messages) and, without
// ZooKeeper, a server of 2020 or later (non_replicated_deduplication_window).
// In the DuckDB store the table's primary key is the frame's identity and a
// copy is left out as it is inserted.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/sink.hpp"
#include "telemetry/frame.hpp"

namespace torvi::clickhouse {

// The CREATE TABLE statement of a deduplicating telemetry table. With
// `oldTypes`, the types and codecs a server from before 2019 knows
// (DateTime in whole seconds for the timestamp, no codecs).
std::string GetCreateDedupTableSQL(std::string_view database, std::string_view table,
                                   bool oldTypes);

// Writes batches of frames into deduplicating tables, creating each table
// on first use. Thread-safe: several threads may write at once (to other
// tables; the same table twice is harmless, only slower).
class DedupWriter {
 public:
  // Opens the connection pool (no server contact yet); the address, user,
  // database and embedded library as the sink takes them.
  static Result<std::unique_ptr<DedupWriter>> Open(const Config& cfg);

  // Writes the frames into table (cleaned) as one insert; creates the
  // table first when this writer has not seen it. The rows are committed
  // when it succeeds. ErrorKind::kRejected: these frames can never be
  // written there (refused by the server, or a value the column cannot
  // hold); other failures may pass on another try, among them a table that
  // cannot be made or lacks columns (the server's matter, not the frames').
  Status Write(const Context& ctx, std::string_view table,
               std::span<const telemetry::FramePtr> frames);
  Status Ping(const Context& ctx) { return conn_->Ping(ctx); }
  Status Close() { return conn_->Close(); }
  const std::string& Database() const { return database_; }

 private:
  DedupWriter(std::unique_ptr<Client> conn, std::string database, TableLayout layout)
      : conn_(std::move(conn)), database_(std::move(database)), layout_(std::move(layout)) {}
  Status ensureTable(const Context& ctx, const std::string& table);
  Status knownTable(const Context& ctx, const std::string& table);
  Status checkColumns(const Context& ctx, const std::string& table);
  Status writeOnce(const Context& ctx, const std::string& table,
                   std::span<const telemetry::FramePtr> frames);
  Status ensureDuckDbTable(const Context& ctx, const std::string& table);
  Status writeDuckDb(const Context& ctx, const std::string& table,
                     std::span<const telemetry::FramePtr> frames);

  std::unique_ptr<Client> conn_;
  const std::string database_;
  const TableLayout layout_;
  std::mutex mu_;                      // guards known_; never held across a statement
  std::vector<std::string> known_;     // tables created or found
  std::vector<std::string> unkeyed_;   // DuckDB tables without the frame's key
  std::atomic<uint64_t> staged_{0};    // DuckDB: names the writes' own tables
  std::atomic<bool> oldTypes_{false};  // the server took only the old types
};

}  // namespace torvi::clickhouse

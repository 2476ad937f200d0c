// The project's ClickHouse client: native TCP protocol, HTTP(S) or the
// embedded engine on a local folder, with LZ4 compression over the network
// and a small connection pool. Operations: ping, statements,
// queries and batch inserts, each under a cancellation/deadline context.
//
//   auto client = Client::Open(options);               // no network yet
//   client.value()->Exec(ctx, "CREATE TABLE ...");
//   static constexpr std::string_view kCols[] = {"timestamp", "speed", ...};
//   auto batch = client.value()->PrepareBatch(ctx, "db.`t`", kCols);
//   for (const auto& f : frames) batch->Append(f.time, f.speed, ...);
//   batch->Send(ctx);                                   // the server's verdict
//
// Rows are encoded by the column types the server announces for the insert,
// so the caller's values only need to convert losslessly (see
// InsertBlock::Append); appending copies values into per-column buffers
// without allocating per value.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "clickhouse/block.hpp"
#include "clickhouse/connection.hpp"
#include "clickhouse/dialect.hpp"

namespace torvi::clickhouse {

enum class Protocol { kNative, kHttp, kEmbedded, kDuckDB };

class EmbeddedEngine;
class DuckDbStore;

struct Options {
  // "host:port", "[v6]:port", or a host alone for the protocol's default
  // port (9000, 9440 with TLS, 8123, 8443 with TLS); the store's folder for
  // the embedded engine.
  std::string address;
  Protocol protocol = Protocol::kNative;
  bool tls = false;
  // Name the server certificate must carry; the host when empty.
  std::string tlsServerName;
  // Trust store file; when empty the system's (OpenSSL's default paths,
  // which SSL_CERT_FILE overrides).
  std::string tlsCaFile;
  bool tlsSkipVerify = false;
  std::string database = "default";
  std::string user = "default";
  std::string password;
  // Sent with every query. Over the native protocol only known settings are
  // accepted (their binary form depends on their type).
  std::vector<std::pair<std::string, std::string>> settings;
  bool compression = true;  // LZ4 frames for data blocks
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  size_t maxOpenConnections = 4;
  size_t maxIdleConnections = 2;
  // A pooled connection idle for longer is pinged before it is reused.
  std::chrono::nanoseconds pingAfterIdle = std::chrono::seconds(5);
  std::string clientName = "torvi-client";
  // The embedded engine's library; empty: the usual places (see
  // EngineLibraryCandidates).
  std::string engineLibrary;
  // DuckDB's library for the DuckDB store (whose file is the address);
  // empty: the usual places (see DuckDbLibraryCandidates).
  std::string duckdbLibrary;
};

class Batch;

// Thread-safe: any number of threads may run operations at once; each takes
// its own connection from the pool. No lock is held across network I/O.
class Client {
 public:
  // Checks the options; does not contact the server. The embedded engine
  // is loaded and opened on its folder here, which fails when it cannot be.
  static Result<std::unique_ptr<Client>> Open(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Ping(const Context& ctx);
  // Runs a statement without parameters; rows it returns are discarded.
  Status Exec(const Context& ctx, std::string_view sql);
  // Runs a statement and returns its rows rendered as text.
  Result<QueryResult> Query(const Context& ctx, std::string_view sql);
  // Starts an insert into table (SQL text, e.g. "db.`t`") of the named
  // columns, whose types the server announces. The batch holds a connection
  // until it is sent or destroyed; the client must outlive it.
  Result<Batch> PrepareBatch(const Context& ctx, std::string_view table,
                             std::span<const std::string_view> columns);
  // Closes the idle connections; connections in use close when returned.
  // Later operations fail. Idempotent.
  Status Close();

  const Options& GetOptions() const { return options_; }
  // The SQL the store speaks.
  Dialect GetDialect() const {
    return options_.protocol == Protocol::kDuckDB ? Dialect::kDuckDB : Dialect::kClickHouse;
  }
  // The store's name for table of database (see QualifiedTable).
  std::string Qualified(std::string_view database, std::string_view table) const {
    return QualifiedTable(GetDialect(), database, table);
  }
  // The DuckDB store's file; empty for the other stores.
  std::string StoreFile() const;

 private:
  friend class Batch;
  struct Lease {
    std::unique_ptr<Connection> conn;
    bool reused = false;
  };

  // The store a local address opened, one of them or neither.
  struct LocalStore {
    std::shared_ptr<EmbeddedEngine> engine;
    std::shared_ptr<DuckDbStore> duckdb;
  };
  Client(Options options, ConnectionOptions conn, LocalStore store);
  Result<Lease> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Connection> conn);
  // Runs op on a pooled connection. With retry (for operations that commit
  // nothing), a reused connection that turns out dead gets one more try on
  // a fresh one; statements are never repeated, since one may have run.
  template <class Op>
  auto WithConnection(const Context& ctx, bool retry, Op op)
      -> decltype(op(std::declval<Connection&>()));
  Error Scrub(const Error& e) const;

  const Options options_;
  // A new connection to one of the servers, tried in turn from the next.
  Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const LocalStore& store);

  const ConnectionOptions connOptions_;
  // One set of options per server (connOptions_ with its host and port);
  // filled by Open, then read-only, so connections may refer to them.
  std::deque<ConnectionOptions> hosts_;
  std::atomic<size_t> nextHost_{0};

  std::mutex mu_;
  std::condition_variable freed_;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;  // guarded by mu_
  size_t open_ = 0;         // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  // The embedded or DuckDB store, released by Close (connections in use
  // hold it until they are returned).
  LocalStore store_;  // guarded by mu_
};

// One insert in progress. Not thread-safe; owned by the thread that
// prepared it.
class Batch {
 public:
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) = delete;
  // Abandons an unsent insert: its connection is closed, nothing is
  // committed.
  ~Batch();

  // One value per column, in the order of PrepareBatch's column list; see
  // InsertBlock::Append for the accepted types. A failure names the column
  // and makes the batch unsendable.
  template <class... Args>
  Status Append(const Args&... args) {
    return block_.Append(args...);
  }
  size_t Rows() const { return sent_ + block_.Rows(); }
  const std::vector<ColumnSpec>& Columns() const { return block_.Columns(); }
  InsertBlock& Block() { return block_; }

  // Sends the rows appended so far as one block; the insert stays open.
  Status Flush(const Context& ctx);
  // Sends what is left and ends the insert; the server's verdict is the
  // result. The batch is spent afterwards either way.
  Status Send(const Context& ctx);

 private:
  friend class Client;
  Batch(Client* client, std::unique_ptr<Connection> conn, InsertBlock block)
      : client_(client), conn_(std::move(conn)), block_(std::move(block)) {}

  Client* client_;
  std::unique_ptr<Connection> conn_;
  InsertBlock block_;
  size_t sent_ = 0;
};

}  // namespace torvi::clickhouse

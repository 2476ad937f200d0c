// One connection to a server, over the native protocol or HTTP; the client's
// pool hands each operation its own.
// Private to the clickhouse module: other modules use its public headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "clickhouse/block.hpp"
#include "clickhouse/protocol.hpp"
#include "clickhouse/socket.hpp"

namespace torvi::clickhouse {

// Everything a connection needs, checked and resolved by the client.
struct ConnectionOptions {
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::vector<Setting> settings;
  bool compress = true;
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  std::shared_ptr<const TlsConfig> tls;  // null: plain TCP
  std::string serverName;                // TLS name to verify; host when empty
  std::string tlsCaFile;                 // HTTPS: trust store file; system's when empty
  bool tlsVerify = true;
  ClientIdentity identity;
  // HTTP: insert headers by table and column list, shared by the pool.
  std::shared_ptr<class HeaderCache> headers;
};

// Column headers of HTTP inserts, which the HTTP interface does not send
// before the data. Thread-safe.
class HeaderCache {
 public:
  std::optional<std::vector<ColumnSpec>> Find(const std::string& key) const;
  void Put(const std::string& key, std::vector<ColumnSpec> columns);
  void Drop(const std::string& key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ColumnSpec>> entries_;  // guarded by mu_
};

// The rows of a statement's result, all blocks joined.
using QueryResult = ResultBlock;

// Not thread-safe: one operation at a time, by the thread that took it from
// the pool. Errors leave it unusable when the stream may be out of step.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Status Ping(const Context& ctx) = 0;
  // Runs a statement and collects any rows it returns.
  virtual Result<QueryResult> Query(const Context& ctx, std::string_view sql) = 0;
  // Starts an insert into table (columnList as in "(a, b)") and returns the
  // columns with the types the server expects.
  virtual Result<std::vector<ColumnSpec>> BeginInsert(const Context& ctx, std::string_view table,
                                                      std::string_view columnList) = 0;
  virtual Status SendBlock(const Context& ctx, const InsertBlock& block) = 0;
  // Ends the insert and waits for the server's verdict.
  virtual Status EndInsert(const Context& ctx) = 0;
  // False once the connection must not be reused.
  virtual bool Usable() const = 0;
};

// The error for a failed HTTP response: status, the server's exception code
// (from X-ClickHouse-Exception-Code, or the body's "Code: N" of either the
// modern or the 18.x style) and the body, cut to a bounded length.
Error HttpResponseError(int status, std::string_view codeHeader, std::string_view body);

Result<std::unique_ptr<Connection>> OpenNativeConnection(const Context& ctx,
                                                         const ConnectionOptions& options);
Result<std::unique_ptr<Connection>> OpenHttpConnection(const Context& ctx,
                                                       const ConnectionOptions& options);

}  // namespace torvi::clickhouse

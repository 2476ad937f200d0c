/*
 * Opens and pools connections to ClickHouse servers over native TCP or HTTP, or to a local
 * embedded engine or DuckDB store. Open checks the options and expands a comma-separated address
 * list into one ConnectionOptions per server. Acquire and Release share a pool under mu_: open_
 * counts dialed connections, leased ones included, idle_ holds returned ones, and freed_ wakes
 * waiters. WithConnection and PrepareBatch lease a connection per call, and a Batch holds its
 * lease until Send. Errors leave through Scrub, which masks the password.
 */
#include "clickhouse/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/strings.hpp"
#include "clickhouse/duckdb_store.hpp"
#include "clickhouse/embedded.hpp"

namespace torvi::clickhouse {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPingTimeout = std::chrono::seconds(5);
// Acquire waits on freed_ in slices, so a cancelled or expired context is noticed even when no
// connection is returned.
constexpr auto kPoolWaitSlice = std::chrono::milliseconds(50);

// Bytes are compared as unsigned char, so only bytes below 0x20 and DEL count; UTF-8 bytes pass.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// A missing or empty port takes defaultPort. "[::1]:9000" gives ::1 and 9000, while "db:" and
// "[::1]" get the default. An unbracketed "::1" has several colons, so it is all host. Trailing
// text after the port, a port of 0 or one above 65535 fails, as does an empty host such as
// ":9000".
Result<HostPort> ParseAddress(std::string_view addr, uint16_t defaultPort) {
  HostPort hp;
  std::string_view portText;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("bad address \"{}\"", addr));
    hp.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(fmt::format("bad address \"{}\"", addr));
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos && addr.find(':') == colon) {
      hp.host = std::string(addr.substr(0, colon));
      portText = addr.substr(colon + 1);
    } else {
      hp.host = std::string(addr);
    }
  }
  if (hp.host.empty()) return Fail(fmt::format("bad address \"{}\": no host", addr));
  if (portText.empty()) {
    hp.port = defaultPort;
    return hp;
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
    return Fail(fmt::format("bad address \"{}\": invalid port", addr));
  }
  hp.port = static_cast<uint16_t>(port);
  return hp;
}

// A pooled connection the server had already closed fails with EOF or a
// reset; a server's exception is an answer and is not worth a second try.
bool LostConnection(const Error& e) {
  // Resets and broken pipes are recognised by message text only.
  const std::string& m = e.Message();
  return e.Is(ErrorKind::kEndOfStream) || m.find("Connection reset") != std::string::npos ||
         m.find("Broken pipe") != std::string::npos;
}

// Puts each name in backquotes and escapes backquote and backslash with a backslash: a and b`c
// become (`a`, `b\`c`).
std::string ColumnList(std::span<const std::string_view> columns) {
  std::string out = "(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    for (char c : columns[i]) {
      if (c == '`' || c == '\\') out += '\\';
      out += c;
    }
    out += '`';
  }
  out += ')';
  return out;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Open(Options options) {
  if (options.user.empty()) options.user = "default";
  if (options.database.empty()) options.database = "default";
  // Control characters could smuggle extra fields into the handshake or
  // HTTP headers; the value itself is never echoed.
  if (HasControl(options.user)) return Fail("user name contains control characters");
  if (HasControl(options.password)) return Fail("password contains control characters");
  if (HasControl(options.database)) return Fail("database name contains control characters");
  if (options.user == " INTERSERVER SECRET ") return Fail("reserved user name");
  // With zero, open_ could never be below the cap, and Acquire could never dial.
  if (options.maxOpenConnections == 0) options.maxOpenConnections = 1;

  if (options.protocol == Protocol::kEmbedded) {
    // One engine, one connection: statements run one after the other.
    options.maxOpenConnections = 1;
    options.maxIdleConnections = 1;
    auto engine = EmbeddedEngine::Open(options.address, options.engineLibrary);
    if (!engine) return std::unexpected(engine.error());
    ConnectionOptions conn;
    conn.host = options.address;
    conn.database = options.database;
    return std::unique_ptr<Client>(
        new Client(std::move(options), std::move(conn),
                   LocalStore{.engine = std::move(*engine), .duckdb = nullptr}));
  }
  if (options.protocol == Protocol::kDuckDB) {
    // DuckDB gets at most two connections, and never more idle than open.
    options.maxOpenConnections = std::min<size_t>(options.maxOpenConnections, 2);
    options.maxIdleConnections = std::min(options.maxIdleConnections, options.maxOpenConnections);
    auto store = DuckDbStore::Open(options.address, options.duckdbLibrary);
    if (!store) return std::unexpected(store.error());
    ConnectionOptions conn;
    conn.host = (*store)->File();
    conn.database = options.database;
    return std::unique_ptr<Client>(
        new Client(std::move(options), std::move(conn),
                   LocalStore{.engine = nullptr, .duckdb = std::move(*store)}));
  }

  const bool http = options.protocol == Protocol::kHttp;
  const uint16_t defaultPort = http ? (options.tls ? 8443 : 8123) : (options.tls ? 9440 : 9000);
  // Several servers (replicas, or the nodes of a cluster) separated by
  // commas: connections go to them in turn, skipping one that cannot be
  // reached.
  std::vector<HostPort> hosts;
  const std::string_view list = options.address;
  // The loop also visits start == list.size(), so a piece after a trailing comma is seen. Empty
  // pieces are skipped only when the list has a comma: "a, ,b," yields a and b, while an empty
  // address fails in ParseAddress.
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view one = TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (one.empty() && list.find(',') != std::string_view::npos) continue;
    auto hp = ParseAddress(one, defaultPort);
    if (!hp) return std::unexpected(hp.error());
    hosts.push_back(std::move(*hp));
  }
  if (hosts.empty()) return Fail(fmt::format("bad address \"{}\": no host", list));

  ConnectionOptions conn;
  conn.host = hosts.front().host;
  conn.port = hosts.front().port;
  conn.database = options.database;
  conn.user = options.user;
  conn.password = options.password;
  conn.compress = options.compression;
  conn.dialTimeout = options.dialTimeout;
  conn.serverName = options.tlsServerName;
  conn.tlsCaFile = options.tlsCaFile;
  conn.tlsVerify = !options.tlsSkipVerify;
  conn.identity.name = options.clientName;
  // A shared_ptr, so the per-server copies made below all share one HeaderCache.
  conn.headers = std::make_shared<HeaderCache>();
  for (const auto& [name, value] : options.settings) {
    if (HasControl(name) || HasControl(value)) return Fail("setting contains control characters");
    // HTTP passes settings as strings; the native protocol needs MakeSetting, which may reject a
    // name or value.
    if (http) {
      conn.settings.push_back({name, Setting::Kind::kString, 0, value});
      continue;
    }
    auto s = MakeSetting(name, value);
    if (!s) return std::unexpected(s.error());
    conn.settings.push_back(std::move(*s));
  }
  if (options.tls) {
    auto tls = TlsConfig::Create(options.tlsCaFile, !options.tlsSkipVerify);
    if (!tls) return std::unexpected(tls.error());
    conn.tls = std::move(*tls);
  }
  auto client =
      std::unique_ptr<Client>(new Client(std::move(options), std::move(conn), LocalStore{}));
  // Connections keep a reference to their options: each server's live
  // as long as the client.
  for (const HostPort& hp : hosts) {
    // Each copy is taken after conn is complete, so the servers differ only in host and port.
    // Embedded and DuckDB clients keep hosts_ empty.
    ConnectionOptions& one = client->hosts_.emplace_back(client->connOptions_);
    one.host = hp.host;
    one.port = hp.port;
  }
  return client;
}

Client::Client(Options options, ConnectionOptions conn, LocalStore store)
    : options_(std::move(options)), connOptions_(std::move(conn)), store_(std::move(store)) {}

std::string Client::StoreFile() const {
  return options_.protocol == Protocol::kDuckDB ? connOptions_.host : std::string();
}

Result<std::unique_ptr<Connection>> Client::Dial(const Context& ctx, const LocalStore& store) {
  if (options_.protocol == Protocol::kEmbedded) return OpenEmbeddedConnection(store.engine);
  if (options_.protocol == Protocol::kDuckDB) return OpenDuckDbConnection(store.duckdb);
  // Each new connection starts at the next server (the load is spread);
  // one that cannot be reached passes to the one after it.
  const size_t n = std::max<size_t>(hosts_.size(), 1);
  // Successive dials start at successive servers: with three servers, they start at 0, 1, 2, then
  // 0 again. n is at least 1, so the modulo holds when hosts_ is empty.
  const size_t first = nextHost_.fetch_add(1) % n;
  Error last("no server");
  for (size_t i = 0; i < n; ++i) {
    const ConnectionOptions& conn = hosts_.empty() ? connOptions_ : hosts_[(first + i) % n];
    auto opened = options_.protocol == Protocol::kHttp ? OpenHttpConnection(ctx, conn)
                                                       : OpenNativeConnection(ctx, conn);
    // An HTTP connection reaches its server only with a request: with
    // others to choose from, a ping tells whether this one answers.
    if (opened && options_.protocol == Protocol::kHttp && n > 1) {
      if (auto ping = (*opened)->Ping(ctx); !ping) opened = std::unexpected(ping.error());
    }
    if (opened) return opened;
    // Keeps the kind and code, which LostConnection and callers test; only the message gains the
    // address.
    last =
        Error(fmt::format("connect to {}:{}: {}", conn.host, conn.port, opened.error().Message()),
              opened.error().Kind(), opened.error().Code());
    if (ctx.Err()) break;
  }
  return Fail(last);
}

Client::~Client() { (void)Close(); }

// Idle connections and the store move into locals and are destroyed after the lock is released.
// Leased connections stay counted in open_ until Release drops them, because closed_ is set.
// Waiters wake and fail.
Status Client::Close() {
  std::vector<Idle> drop;
  LocalStore store;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= drop.size();
    std::swap(store, store_);
  }
  freed_.notify_all();
  return {};
}

Error Client::Scrub(const Error& e) const {
  const std::string& pw = options_.password;
  if (pw.empty() || e.Message().find(pw) == std::string::npos) return e;
  std::string text = e.Message();
  // The search resumes at at + 3, just past the inserted mask: with password pw, "bad pw pw"
  // becomes "bad *** ***".
  for (size_t at = text.find(pw); at != std::string::npos; at = text.find(pw, at + 3)) {
    text.replace(at, pw.size(), "***");
  }
  return Error(std::move(text), e.Kind(), e.Code());
}

// Takes the most recently returned idle connection. Otherwise it reserves a slot by raising open_
// and dials outside the lock, or else it waits. A failed dial gives the slot back. An idle
// connection that is unusable, or that fails a ping after idling past pingAfterIdle, gives up its
// slot, and the loop tries again.
Result<Client::Lease> Client::Acquire(const Context& ctx) {
  for (;;) {
    Idle idle;
    bool dial = false;
    LocalStore store;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return Fail("client is closed");
        if (!idle_.empty()) {
          idle = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        if (open_ < options_.maxOpenConnections) {
          ++open_;
          dial = true;
          store = store_;
          break;
        }
        if (auto err = ctx.Err()) return Fail("waiting for a pooled connection", *err);
        freed_.wait_for(lock, kPoolWaitSlice);
      }
    }
    if (dial) {
      auto conn = Dial(ctx, store);
      if (!conn) {
        {
          std::lock_guard lock(mu_);
          --open_;
        }
        freed_.notify_one();
        return Fail(conn.error());
      }
      return Lease{std::move(*conn), false};
    }
    bool alive = idle.conn->Usable();
    if (alive && Clock::now() - idle.since > options_.pingAfterIdle) {
      auto [pctx, cancel] = Context::WithTimeout(ctx, kPingTimeout);
      alive = idle.conn->Ping(pctx).has_value();
      cancel();
    }
    if (alive) return Lease{std::move(idle.conn), true};
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

void Client::Release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    // Dropping a connection frees its slot in open_; Acquire waiters are woken either way.
    if (closed_ || !conn->Usable() || idle_.size() >= options_.maxIdleConnections) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back({std::move(conn), Clock::now()});
    }
  }
  freed_.notify_one();
  // drop closes its socket here, outside the lock.
}

// Retries at most once. This happens only when the caller allows it, the connection came from the
// pool, the error looks like a lost connection that the connection confirms as unusable, and the
// context is live. Exec and Query pass false, so a statement is never sent twice.
template <class Op>
auto Client::WithConnection(const Context& ctx, bool mayRetry, Op op)
    -> decltype(op(std::declval<Connection&>())) {
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(ctx);
    if (!lease) return std::unexpected(Scrub(lease.error()));
    auto result = op(*lease->conn);
    const bool retry = mayRetry && !result && lease->reused && attempt == 0 &&
                       LostConnection(result.error()) && !lease->conn->Usable() && !ctx.Done();
    Release(std::move(lease->conn));
    if (retry) continue;
    if (!result) return std::unexpected(Scrub(result.error()));
    return result;
  }
}

Status Client::Ping(const Context& ctx) {
  return WithConnection(ctx, true, [&](Connection& c) { return c.Ping(ctx); });
}

Status Client::Exec(const Context& ctx, std::string_view sql) {
  return WithConnection(ctx, false, [&](Connection& c) -> Status {
    auto r = c.Query(ctx, sql);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Result<QueryResult> Client::Query(const Context& ctx, std::string_view sql) {
  return WithConnection(ctx, false, [&](Connection& c) { return c.Query(ctx, sql); });
}

// BeginInsert failures get the same single retry as WithConnection; on success the connection
// stays leased and moves into the Batch.
Result<Batch> Client::PrepareBatch(const Context& ctx, std::string_view table,
                                   std::span<const std::string_view> columns) {
  if (columns.empty()) return Fail("insert without columns");
  const std::string list = ColumnList(columns);
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(ctx);
    if (!lease) return std::unexpected(Scrub(lease.error()));
    auto header = lease->conn->BeginInsert(ctx, table, list);
    if (!header) {
      const bool retry = lease->reused && attempt == 0 && LostConnection(header.error()) &&
                         !lease->conn->Usable() && !ctx.Done();
      Release(std::move(lease->conn));
      if (retry) continue;
      return std::unexpected(Scrub(header.error()));
    }
    Status check;
    if (header->size() != columns.size()) {
      check = Fail(fmt::format("server announced {} columns for {} requested", header->size(),
                               columns.size()));
    }
    // On a count mismatch the error becomes the block's failure, so the path below ends the
    // insert.
    auto block = check ? InsertBlock::Create(std::move(*header))
                       : Result<InsertBlock>(std::unexpected(check.error()));
    if (!block) {
      // The insert was started: end it without rows so the stream stays in step.
      auto st = lease->conn->EndInsert(ctx);
      (void)st;
      Release(std::move(lease->conn));
      return std::unexpected(block.error());
    }
    return Batch(this, std::move(lease->conn), std::move(*block));
  }
}

// The moved-from Batch keeps client_ but not conn_, so its destructor only notifies.
Batch::Batch(Batch&& other) noexcept
    : client_(other.client_),
      conn_(std::move(other.conn_)),
      block_(std::move(other.block_)),
      sent_(other.sent_) {}

// drop is declared before the lock, so it is destroyed after the lock is released and the socket
// closes outside mu_. After Send, conn_ is empty and only the notify runs.
Batch::~Batch() {
  if (conn_ && client_ != nullptr) {
    // Unsent: the server still waits for blocks, so the stream cannot be
    // reused. Dropping the connection abandons the insert.
    std::unique_ptr<Connection> drop = std::move(conn_);
    std::lock_guard lock(client_->mu_);
    --client_->open_;
  }
  if (client_ != nullptr) client_->freed_.notify_one();
}

// An empty block is a no-op. After a successful send, sent_ adds the rows and Clear keeps the
// header and memory; a failed send leaves the rows in the block.
Status Batch::Flush(const Context& ctx) {
  if (!conn_) return Fail("batch already sent");
  if (auto st = block_.Check(); !st) return st;
  if (block_.Rows() == 0) return {};
  if (auto st = conn_->SendBlock(ctx, block_); !st)
    return std::unexpected(client_->Scrub(st.error()));
  sent_ += block_.Rows();
  block_.Clear();
  return {};
}

// Ends the insert only if the flush succeeded, and hands the connection back either way. conn_ is
// then empty, so later calls fail.
Status Batch::Send(const Context& ctx) {
  if (!conn_) return Fail("batch already sent");
  Status st = Flush(ctx);
  if (st) st = conn_->EndInsert(ctx);
  client_->Release(std::move(conn_));
  if (!st) return std::unexpected(client_->Scrub(st.error()));
  return {};
}

}  // namespace torvi::clickhouse

// ClickHouse's HTTP interface through cpp-httplib: statements and inserts as
// POST requests with the query in the URL and Native-format bodies.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>

#include "base/strings.hpp"
#include "clickhouse/compression.hpp"
#include "clickhouse/connection.hpp"

namespace torvi::clickhouse {

std::optional<std::vector<ColumnSpec>> HeaderCache::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HeaderCache::Put(const std::string& key, std::vector<ColumnSpec> columns) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(columns);
}

void HeaderCache::Drop(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxErrorBody = 2048;
constexpr auto kDefaultTimeout = std::chrono::seconds(300);
constexpr auto kTimerSlack = std::chrono::milliseconds(100);
constexpr auto kWatchSlice = std::chrono::milliseconds(20);

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// TabSeparated escapes: \t \n \\ \' and the like.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case '0':
        out.push_back('\0');
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> SplitTabs(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(Unescape(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

std::string BaseUrl(const ConnectionOptions& o) {
  const char* scheme = o.tls ? "https" : "http";
  if (o.host.find(':') != std::string::npos) {
    return fmt::format("{}://[{}]:{}", scheme, o.host, o.port);
  }
  return fmt::format("{}://{}:{}", scheme, o.host, o.port);
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// Where a handshake's certificate check leaves its result: a pointer to the
// connection's field, kept with the connection's own TLS context.
int VerifyErrorIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The TLS library's check of each certificate in the chain; the first
// failure is kept for the error text (the handshake then fails).
int RecordVerifyError(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* slot = static_cast<long*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), VerifyErrorIndex()));
  if (slot != nullptr && *slot == X509_V_OK) *slot = X509_STORE_CTX_get_error(store);
  return ok;
}
#endif

// Not thread-safe; see Connection.
class HttpConnection final : public Connection {
 public:
  explicit HttpConnection(const ConnectionOptions& options)
      : opts_(options), client_(BaseUrl(options)) {
    client_.set_keep_alive(true);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (options.tls) {
      // The TLS library checks the chain and the name during the handshake,
      // as on native connections; cpp-httplib's own check after it is off
      // (built with MinGW it cannot match IP addresses).
      client_.enable_server_certificate_verification(false);
      // The client's trust store, shared with its native connections: the
      // system's roots (Windows' included) or the CA file's.
      X509_STORE* store = SSL_CTX_get_cert_store(options.tls->Get());
      X509_STORE_up_ref(store);
      client_.set_ca_cert_store(store);
      SSL_CTX* ctx = client_.ssl_context();
      if (options.tlsVerify && ctx != nullptr) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &RecordVerifyError);
        SSL_CTX_set_ex_data(ctx, VerifyErrorIndex(), &verifyError_);
        expectedPeer_ = options.serverName.empty() ? options.host : options.serverName;
        peerSet_ = ExpectPeer(SSL_CTX_get0_param(ctx), expectedPeer_);
      }
    }
#endif
    headers_ = {{"X-ClickHouse-User", options.user}};
    if (!options.password.empty()) headers_.emplace("X-ClickHouse-Key", options.password);
  }

  Status Ping(const Context& ctx) override {
    auto res = Request(ctx, "/ping", nullptr);
    if (!res) return std::unexpected(res.error());
    return {};
  }

  Result<QueryResult> Query(const Context& ctx, std::string_view sql) override {
    std::string path = BasePath();
    path += "&default_format=Native&query=" + UrlEncode(sql);
    const std::string empty;
    auto body = Request(ctx, path, &empty);
    if (!body) return std::unexpected(body.error());
    return ReadBlocks(*body);
  }

  Result<std::vector<ColumnSpec>> BeginInsert(const Context& ctx, std::string_view table,
                                              std::string_view columnList) override {
    if (inInsert_) return Fail("an insert is in progress on this connection");
    insertKey_ = fmt::format("{} {}", table, columnList);
    std::vector<ColumnSpec> specs;
    if (auto cached = opts_.headers->Find(insertKey_)) {
      specs = std::move(*cached);
    } else {
      // The HTTP interface sends no header before an insert: ask for the
      // columns' types with a query that returns no rows.
      std::string names(columnList);
      if (names.size() >= 2 && names.front() == '(' && names.back() == ')') {
        names = names.substr(1, names.size() - 2);
      }
      std::string path = BasePath();
      path +=
          "&query=" + UrlEncode(fmt::format("SELECT {} FROM {} LIMIT 0 FORMAT TSVWithNamesAndTypes",
                                            names, table));
      const std::string empty;
      auto body = Request(ctx, path, &empty);
      if (!body) return std::unexpected(body.error());
      const size_t nl = body->find('\n');
      if (nl == std::string::npos) return Fail("malformed column header from the server");
      auto nameList = SplitTabs(std::string_view(*body).substr(0, nl));
      std::string_view rest = std::string_view(*body).substr(nl + 1);
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      auto typeList = SplitTabs(rest);
      if (nameList.size() != typeList.size())
        return Fail("malformed column header from the server");
      for (size_t i = 0; i < nameList.size(); ++i) {
        specs.push_back({std::move(nameList[i]), std::move(typeList[i])});
      }
      opts_.headers->Put(insertKey_, specs);
    }
    insertSql_ = fmt::format("INSERT INTO {} {} FORMAT Native", table, columnList);
    body_.clear();
    inInsert_ = true;
    return specs;
  }

  Status SendBlock(const Context&, const InsertBlock& block) override {
    if (!inInsert_) return Fail("no insert in progress");
    if (opts_.compress) {
      scratch_.clear();
      block.Encode(scratch_, false);
      AppendFrames(body_, scratch_, CompressionMethod::kLZ4);
    } else {
      block.Encode(body_, false);
    }
    return {};
  }

  Status EndInsert(const Context& ctx) override {
    if (!inInsert_) return Fail("no insert in progress");
    inInsert_ = false;
    std::string path = BasePath();
    if (opts_.compress) path += "&decompress=1";
    path += "&query=" + UrlEncode(insertSql_);
    auto res = Request(ctx, path, &body_);
    body_.clear();
    if (body_.capacity() > (64u << 20)) body_.shrink_to_fit();
    if (!res) {
      // The table may have changed under a cached header.
      opts_.headers->Drop(insertKey_);
      return std::unexpected(res.error());
    }
    return {};
  }

  bool Usable() const override {
    if (broken_ || inInsert_) return false;
    // Reuse only within the server's keep-alive window, with a margin.
    return Clock::now() - lastUsed_ + std::chrono::milliseconds(500) < keepAlive_;
  }

 private:
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  long verifyError_ = 0;      // X509_V_OK, or the last handshake's first failed check
  std::string expectedPeer_;  // the name or address the certificate must carry
  bool peerSet_ = false;
#endif
  std::string BasePath() const {
    std::string path = "/?database=";
    path += UrlEncode(opts_.database);
    for (const auto& s : opts_.settings) {
      path += '&';
      path += UrlEncode(s.name);
      path += '=';
      path += UrlEncode(s.text);
    }
    return path;
  }

  void SetTimeouts(const Context& ctx) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(kDefaultTimeout);
    if (auto deadline = ctx.Deadline()) {
      left =
          std::max(std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()),
                   std::chrono::microseconds(1000));
    }
    auto dial =
        std::min(left, std::chrono::duration_cast<std::chrono::microseconds>(opts_.dialTimeout));
    auto split = [](std::chrono::microseconds d) {
      return std::pair<time_t, time_t>(static_cast<time_t>(d.count() / 1000000),
                                       static_cast<time_t>(d.count() % 1000000));
    };
    auto [ds, du] = split(dial);
    auto [ls, lu] = split(left);
    client_.set_connection_timeout(ds, du);
    client_.set_read_timeout(ls, lu);
    client_.set_write_timeout(ls, lu);
  }

  // GET when body is null, else POST; returns the body of a 200 response.
  Result<std::string> Request(const Context& ctx, const std::string& path,
                              const std::string* body) {
    if (auto err = ctx.Err()) return Fail(*err);
    SetTimeouts(ctx);
    // cpp-httplib blocks in its socket calls; a watcher shuts the socket down
    // when the context is cancelled (stop() is meant for another thread).
    // Over TLS, stop() would shut the session down under a running read,
    // which OpenSSL does not allow: there the deadline bounds the request.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    verifyError_ = X509_V_OK;
    if (opts_.tls && opts_.tlsVerify && !peerSet_) {
      return Fail("HTTPS: cannot set the expected host name " + expectedPeer_);
    }
#endif
    std::atomic<bool> finished{false};
    std::thread watcher;
    if (!opts_.tls) {
      watcher = std::thread([&] {
        while (!finished.load(std::memory_order_acquire)) {
          if (ctx.WaitFor(kWatchSlice)) {
            if (!finished.load(std::memory_order_acquire)) client_.stop();
            return;
          }
        }
      });
    }
    httplib::Result res = body == nullptr ? client_.Get(path, headers_)
                                          : client_.Post(path, headers_, body->data(), body->size(),
                                                         "application/octet-stream");
    finished.store(true, std::memory_order_release);
    if (watcher.joinable()) watcher.join();
    lastUsed_ = Clock::now();
    if (!res) {
      broken_ = true;
      if (auto err = ctx.Err()) return Fail(*err);
      // The read time-out is the deadline itself and may fire a hair early.
      if (auto deadline = ctx.Deadline(); deadline && Clock::now() + kTimerSlack >= *deadline) {
        return Fail(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
      }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
      if (const long verify = verifyError_; verify != X509_V_OK) {
        return Fail(Error(fmt::format("HTTPS to {}:{}: TLS handshake: {}", opts_.host, opts_.port,
                                      CertificateProblem(verify, expectedPeer_)),
                          ErrorKind::kCertificate));
      }
#endif
      return Fail(fmt::format("HTTP request to {}:{}: {}", opts_.host, opts_.port,
                              httplib::to_string(res.error())));
    }
    keepAlive_ = ParseKeepAlive(res->get_header_value("Keep-Alive"));
    if (res->get_header_value("Connection") == "close") broken_ = true;
    if (res->status == 200) return std::move(res->body);
    return Fail(HttpResponseError(res->status, res->get_header_value("X-ClickHouse-Exception-Code"),
                                  res->body));
  }

  static std::chrono::nanoseconds ParseKeepAlive(const std::string& value) {
    const auto at = value.find("timeout=");
    if (at == std::string::npos) return std::chrono::seconds(3);
    int seconds = 0;
    const char* p = value.data() + at + 8;
    std::from_chars(p, value.data() + value.size(), seconds);
    return std::chrono::seconds(std::max(seconds, 0));
  }

  const ConnectionOptions& opts_;
  httplib::Client client_;
  httplib::Headers headers_;
  std::string insertKey_;
  std::string insertSql_;
  std::string body_;
  std::string scratch_;
  Clock::time_point lastUsed_ = Clock::now();
  std::chrono::nanoseconds keepAlive_ = std::chrono::seconds(3);
  bool inInsert_ = false;
  bool broken_ = false;
};

}  // namespace

Error HttpResponseError(int status, std::string_view codeHeader, std::string_view body) {
  std::string text = std::string(TrimSpace(body.substr(0, std::min(body.size(), kMaxErrorBody))));
  std::string code(TrimSpace(codeHeader));
  if (code.empty() && text.rfind("Code: ", 0) == 0) {
    const size_t end = text.find_first_not_of("0123456789", 6);
    code = text.substr(6, end == std::string::npos ? end : end - 6);
  }
  if (code.empty()) return Error(fmt::format("HTTP {}: {}", status, text));
  int number = 0;
  std::from_chars(code.data(), code.data() + code.size(), number);
  return Error(fmt::format("HTTP {}: code {}: {}", status, code, text), ErrorKind::kRejected,
               number);
}

Result<std::unique_ptr<Connection>> OpenHttpConnection(const Context&,
                                                       const ConnectionOptions& options) {
  return std::unique_ptr<Connection>(std::make_unique<HttpConnection>(options));
}

}  // namespace torvi::clickhouse

// Against a real clickhouse-server (Debian's 18.16) over every transport.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clickhouse/client.hpp"
#include "support/free_port.hpp"
#include "test_server.hpp"

namespace torvi::clickhouse {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

constexpr char kPassword[] = "s3cret pass";

// Shared by every test. ServerEnvironment creates it before the first test and deletes it after
// the last, so no test may keep the pointer beyond its own run.
TestServer* server = nullptr;

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new TestServer();
    // The server log is streamed only on failure, to show why the server did not come up.
    ASSERT_TRUE(server->ok()) << server->log();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

// Registering at static initialisation makes gtest run SetUp before any test. gtest owns the
// environment, and kEnv exists only to force the call.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

struct Transport {
  const char* name;
  Protocol protocol;
  bool tls;
  bool compression;
};

// Each entry is one parameter of TransportTest, and both TLS entries also compress. Other tests
// pick entries by index (1 native_lz4, 2 native_tls, 3 http, 5 https), so reordering this array
// changes which transports they cover.
constexpr Transport kTransports[] = {
    {"native", Protocol::kNative, false, false},   {"native_lz4", Protocol::kNative, false, true},
    {"native_tls", Protocol::kNative, true, true}, {"http", Protocol::kHttp, false, false},
    {"http_lz4", Protocol::kHttp, false, true},    {"https", Protocol::kHttp, true, true},
};

// Chooses the server port from protocol and TLS together. The test CA is trusted only for TLS, and
// every statement carries the max_execution_time setting of 60.
Options MakeOptions(const Transport& t) {
  Options o;
  int port = t.protocol == Protocol::kNative ? (t.tls ? server->nativeTls() : server->native())
                                             : (t.tls ? server->https() : server->http());
  o.address = server->Address(port);
  o.protocol = t.protocol;
  o.tls = t.tls;
  o.tlsCaFile = t.tls ? server->ca() : "";
  o.compression = t.compression;
  o.user = "torvi";
  o.password = kPassword;
  o.settings = {{"max_execution_time", "60"}};
  return o;
}

// An open failure is reported as a non-fatal expectation and yields null, so a caller must check
// the pointer before using it.
std::unique_ptr<Client> MustOpen(Options o) {
  auto c = Client::Open(std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// The 20-second default covers ordinary statements; the 100 000-row test passes 60 seconds of its
// own.
Context Timeout(std::chrono::nanoseconds d = 20s) {
  // The cancel function is dropped: the deadline alone ends these contexts.
  return Context::WithTimeout(Context::Background(), d).first;
}

const std::vector<std::string>& Column(const QueryResult& r, size_t i) {
  // at() throws on a missing column, so a result with too few columns fails the test instead of
  // reading out of bounds.
  return r.columns.at(i).values;
}

class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Each transport gets its own table, default.t_<name>, dropped first so a leftover from an
  // earlier run cannot make CREATE TABLE fail. The instances therefore never share data.
  void SetUp() override {
    client_ = MustOpen(MakeOptions(GetParam()));
    ASSERT_TRUE(client_);
    table_ = std::string("default.t_") + GetParam().name;
    ASSERT_TRUE(client_->Exec(Timeout(), "DROP TABLE IF EXISTS " + table_));
  }
  std::unique_ptr<Client> client_;
  std::string table_;
};

TEST_P(TransportTest, HandshakePingAndQuery) {
  ASSERT_TRUE(client_->Ping(Timeout()));
  // Only the first and third columns are checked; currentDatabase() shows that the default
  // database applies when none is set.
  auto r = client_->Query(Timeout(), "SELECT toUInt8(7) AS a, 'x' AS b, currentDatabase() AS d");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->columns.size(), 3u);
  EXPECT_EQ(Column(*r, 0), std::vector<std::string>{"7"});
  EXPECT_EQ(Column(*r, 2), std::vector<std::string>{"default"});
}

TEST_P(TransportTest, InsertsEveryTypeAndReadsItBackExactly) {
  // Covers every column type the batch writes, at its extremes. Row 0 sends maximums, an absent
  // Nullable and a string with an embedded NUL. Row 1 sends minimums, negative zero, UTF-8 text
  // and empty arrays.
  auto st =
      client_->Exec(Timeout(), "CREATE TABLE " + table_ +
                                   " (i UInt32, u8 UInt8, i16 Int16, i64 Int64, u64 UInt64,"
                                   " f32 Float32, f64 Float64, s String, lc LowCardinality(String),"
                                   " ns Nullable(String), ni Nullable(Int32), a Array(Int32),"
                                   " au Array(UInt8), ts DateTime('UTC'), fs FixedString(3))"
                                   " ENGINE = MergeTree ORDER BY i");
  ASSERT_TRUE(st) << st.error().Message();
  const std::string_view cols[] = {"i",  "u8", "i16", "i64", "u64", "f32", "f64", "s",
                                   "lc", "ns", "ni",  "a",   "au",  "ts",  "fs"};
  auto batch = client_->PrepareBatch(Timeout(), table_, cols);
  ASSERT_TRUE(batch) << batch.error().Message();
  using std::chrono::system_clock;
  // Row 1 adds 1500 ms, but DateTime('UTC') keeps whole seconds, so it reads back as 1700000001.
  const auto t0 = system_clock::time_point(std::chrono::seconds(1700000000));
  const std::vector<int32_t> a1 = {1, -2, 2147483647};
  const std::vector<int32_t> empty;
  const std::vector<uint8_t> bytes = {0, 255};
  // Built with an explicit length because a string literal would stop at the NUL.
  std::string withNul("a\0b", 3);
  auto row0 =
      batch->Append(0u, uint8_t{255}, int16_t{-32768}, int64_t{-1},
                    uint64_t{18446744073709551615ULL}, 1.5f, 0.1, withNul, "red",
                    std::optional<std::string>{}, std::optional<int32_t>{-7}, a1, bytes, t0, "ab");
  ASSERT_TRUE(row0) << row0.error().Message();
  // Plain int literals such as 0 and 7 go into UInt8 and Int16 columns, since the batch accepts
  // any integer that fits its column.
  ASSERT_TRUE(batch->Append(1, 0, 7, INT64_MIN, 0, -0.0f, -1e300, "Grüße ✓", "green", "x",
                            std::nullopt, empty, std::vector<uint8_t>{}, t0 + 1500ms, "xyz"));
  auto sent = batch->Send(Timeout());
  ASSERT_TRUE(sent) << sent.error().Message();

  auto r = client_->Query(Timeout(), "SELECT * FROM " + table_ + " ORDER BY i");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->rows, 2u);
  // Indexed by column, then by row, matching Column(*r, i). The FixedString(3) value "ab" comes
  // back padded with a NUL to three bytes.
  const std::vector<std::vector<std::string>> expected = {
      {"0", "1"},
      {"255", "0"},
      {"-32768", "7"},
      {"-1", "-9223372036854775808"},
      {"18446744073709551615", "0"},
      {"1.5", "-0"},
      {"0.1", "-1e+300"},
      {withNul, "Grüße ✓"},
      {"red", "green"},
      {"NULL", "x"},
      {"-7", "NULL"},
      {"[1,-2,2147483647]", "[]"},
      {"[0,255]", "[]"},
      {"1700000000", "1700000001"},
      {std::string("ab\0", 3), "xyz"},
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Column(*r, i), expected[i]) << cols[i];
}

TEST_P(TransportTest, HundredThousandRowsReadBackExactly) {
  ASSERT_TRUE(client_->Exec(Timeout(), "CREATE TABLE " + table_ +
                                           " (n UInt64, s String, f Float32, a Array(Int32))"
                                           " ENGINE = MergeTree ORDER BY n"));
  const std::string_view cols[] = {"n", "s", "f", "a"};
  auto batch = client_->PrepareBatch(Timeout(), table_, cols);
  ASSERT_TRUE(batch) << batch.error().Message();
  constexpr uint64_t kRows = 100000;
  // Only the first n % 3 elements are sent, so rows cycle through zero, one and two elements.
  int32_t arr[3];
  for (uint64_t n = 0; n < kRows; ++n) {
    arr[0] = static_cast<int32_t>(n);
    arr[1] = -static_cast<int32_t>(n);
    ASSERT_TRUE(batch->Append(n, "row-" + std::to_string(n), static_cast<float>(n) * 0.25f,
                              std::span<const int32_t>(arr, n % 3)));
    // Flushes after rows 29 999, 59 999 and 89 999, leaving the last 10 000 rows for Send.
    if (n % 30000 == 29999) {
      ASSERT_TRUE(batch->Flush(Timeout()));  // several blocks, one insert
    }
  }
  ASSERT_TRUE(batch->Send(Timeout(60s)));
  auto r = client_->Query(Timeout(60s), "SELECT n, s, f, a FROM " + table_ + " ORDER BY n");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->rows, kRows);
  // Stops after five bad rows, so a systematic fault does not produce 100 000 failure messages.
  size_t bad = 0;
  for (uint64_t n = 0; n < kRows && bad < 5; ++n) {
    std::string arrText = n % 3 == 0   ? "[]"
                          : n % 3 == 1 ? "[" + std::to_string(n) + "]"
                                       : "[" + std::to_string(n) + ",-" + std::to_string(n) + "]";
    const bool ok = Column(*r, 0)[n] == std::to_string(n) &&
                    Column(*r, 1)[n] == "row-" + std::to_string(n) &&
                    Column(*r, 2)[n] == fmt::format("{}", static_cast<float>(n) * 0.25f) &&
                    Column(*r, 3)[n] == arrText;
    if (!ok) {
      ++bad;
      ADD_FAILURE() << "row " << n << ": " << Column(*r, 0)[n] << " " << Column(*r, 1)[n] << " "
                    << Column(*r, 2)[n] << " " << Column(*r, 3)[n];
    }
  }
}

TEST_P(TransportTest, UnknownTableIsAServerErrorAndTheClientCarriesOn) {
  const std::string_view cols[] = {"x"};
  auto batch = client_->PrepareBatch(Timeout(), "default.no_such_table", cols);
  ASSERT_FALSE(batch);
  // The server's error code appears already at PrepareBatch, so the table is checked with the
  // server before any row exists.
  EXPECT_NE(batch.error().Message().find("code 60"), std::string::npos) << batch.error().Message();
  auto st = client_->Exec(Timeout(), "SELECT * FROM default.no_such_table");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("doesn't exist"), std::string::npos) << st.error().Message();
  // The client must still work after both server errors.
  EXPECT_TRUE(client_->Ping(Timeout()));
}

TEST_P(TransportTest, WrongPasswordGivesAClearErrorWithoutTheSecret) {
  Options o = MakeOptions(GetParam());
  o.password = "not-the-password-123";
  auto client = MustOpen(o);
  auto st = client->Ping(Timeout());
  // Over HTTP the wrong password surfaces only at the first statement.
  if (GetParam().protocol == Protocol::kHttp) {
    // /ping needs no credentials; a statement does.
    st = client->Exec(Timeout(), "SELECT 1");
  }
  ASSERT_FALSE(st);
  const std::string& text = st.error().Message();
  // Either form is accepted, since the same test runs over both protocols.
  EXPECT_TRUE(text.find("code 193") != std::string::npos ||
              text.find("Wrong password") != std::string::npos)
      << text;
  // The wrong password must not appear anywhere in the error text.
  EXPECT_EQ(text.find("not-the-password-123"), std::string::npos) << text;
}

TEST_P(TransportTest, ServerErrorInTheMiddleOfAnInsertDropsTheConnection) {
  // throwIf in the materialized view fails the insert on the server only when the row x = 42
  // arrives, after the batch is already open.
  ASSERT_TRUE(client_->Exec(Timeout(),
                            "CREATE TABLE " + table_ + " (x Int32) ENGINE = MergeTree ORDER BY x"));
  ASSERT_TRUE(client_->Exec(Timeout(), "DROP TABLE IF EXISTS " + table_ + "_mv"));
  // A view that fails on x = 42 turns one insert into a server-side error.
  ASSERT_TRUE(client_->Exec(
      Timeout(), "CREATE MATERIALIZED VIEW " + table_ +
                     "_mv ENGINE = Memory AS SELECT throwIf(x = 42) AS t FROM " + table_));
  const std::string_view cols[] = {"x"};
  auto batch = client_->PrepareBatch(Timeout(), table_, cols);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->Append(42));
  auto st = batch->Send(Timeout());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("code 395"), std::string::npos) << st.error().Message();

  // The next insert runs on a fresh connection and lands.
  auto next = client_->PrepareBatch(Timeout(), table_, cols);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_TRUE(next->Append(1));
  ASSERT_TRUE(next->Send(Timeout()));
  // Counting x = 1 shows that the second insert landed on a working connection.
  auto r = client_->Query(Timeout(), "SELECT count() FROM " + table_ + " WHERE x = 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(Column(*r, 0), std::vector<std::string>{"1"});
  // The view is dropped by hand because SetUp drops only the table itself.
  ASSERT_TRUE(client_->Exec(Timeout(), "DROP TABLE " + table_ + "_mv"));
}

TEST_P(TransportTest, ValueOfTheWrongTypeNamesTheColumn) {
  ASSERT_TRUE(
      client_->Exec(Timeout(), "CREATE TABLE " + table_ + " (x Int32, y Float32) ENGINE = Memory"));
  const std::string_view cols[] = {"x", "y"};
  auto batch = client_->PrepareBatch(Timeout(), table_, cols);
  ASSERT_TRUE(batch);
  auto st = batch->Append(1, 2.5);  // a double into Float32 would lose precision
  ASSERT_FALSE(st);
  // The refusal is local and names the column and both types before anything is sent.
  EXPECT_EQ(st.error().Message(), "column \"y\" (Float32) cannot take a Float64 value");
  // After a refused row, Send also fails, while the client itself stays usable.
  EXPECT_FALSE(batch->Send(Timeout()));
  EXPECT_TRUE(client_->Ping(Timeout()));
}

TEST_P(TransportTest, DeadlineExpiresDuringASlowStatement) {
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms deadline must end a 3-second server sleep well under 2 seconds.
  auto st = client_->Exec(Timeout(300ms), "SELECT sleep(3)");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(client_->Ping(Timeout()));
}

TEST_P(TransportTest, CancellationEndsASlowStatement) {
  // An HTTPS request cannot be cut under a running TLS read: it ends at its
  // deadline instead, which a caller that cancels also sets.
  const bool https = GetParam().protocol == Protocol::kHttp && GetParam().tls;
  // Other transports get the 20-second default, so only the cancel can end the sleep within 2
  // seconds. HTTPS gets a 500 ms deadline that ends the request instead.
  auto [ctx, cancel] = Context::WithCancel(
      https ? Context::WithTimeout(Context::Background(), 500ms).first : Timeout());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    // Fires 200 ms in, while the 3-second sleep is running.
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = client_->Exec(ctx, "SELECT sleep(3)");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, because a failed ASSERT returning with the thread still joinable
  // would call std::terminate.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled) ||
              (https && st.error().Is(ErrorKind::kDeadlineExceeded)))
      << st.error().Message();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(client_->Ping(Timeout()));
}

TEST_P(TransportTest, ConcurrentInsertsThroughThePool) {
  ASSERT_TRUE(
      client_->Exec(Timeout(), "CREATE TABLE " + table_ + " (t UInt8, n UInt32) ENGINE = Memory"));
  // 4 threads × 5 batches × 1000 rows gives 20 000 rows, all through the one shared client.
  constexpr int kThreads = 4;
  constexpr int kBatches = 5;
  constexpr int kRows = 1000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string_view cols[] = {"t", "n"};
      for (int b = 0; b < kBatches; ++b) {
        auto batch = client_->PrepareBatch(Timeout(), table_, cols);
        if (!batch) {
          ++failures;
          continue;
        }
        // Append results are ignored here; a lost row would show up in the counts below.
        for (int n = 0; n < kRows; ++n) (void)batch->Append(t, b * kRows + n);
        if (!batch->Send(Timeout())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // uniqExact over (t, n) equals count() only if no row was lost or duplicated, because each
  // thread's n values are distinct and tagged by its t.
  auto r = client_->Query(Timeout(), "SELECT count(), uniqExact(t, n) FROM " + table_);
  ASSERT_TRUE(r);
  const std::string total = std::to_string(kThreads * kBatches * kRows);
  EXPECT_EQ(Column(*r, 0), std::vector<std::string>{total});
  EXPECT_EQ(Column(*r, 1), std::vector<std::string>{total});
}

// Names each instance by its transport, so failures read as
// AllTransports/TransportTest.<test>/native_tls.
INSTANTIATE_TEST_SUITE_P(AllTransports, TransportTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerRestartTest, IdleConnectionsArePingedAndReplaced) {
  std::vector<std::unique_ptr<Client>> clients;
  // Native with LZ4 and plain HTTP, one client each.
  for (const Transport& t : {kTransports[1], kTransports[3]}) {
    Options o = MakeOptions(t);
    // With pingAfterIdle at zero, a connection broken by the restart must be found and replaced
    // before the next Ping and Query use it.
    o.pingAfterIdle = 0ms;
    clients.push_back(MustOpen(o));
    ASSERT_TRUE(clients.back()->Ping(Timeout())) << t.name;
  }
  ASSERT_TRUE(server->Restart()) << server->log();
  for (auto& client : clients) {
    auto st = client->Ping(Timeout());
    EXPECT_TRUE(st) << st.error().Message();
    auto r = client->Query(Timeout(), "SELECT 1");
    EXPECT_TRUE(r) << r.error().Message();
  }
}

// Several servers in the address: a server that cannot be reached is passed
// over for the next, and new connections take the servers in turn.
TEST(ServerListTest, AnUnreachableServerIsPassedOverAndTheOthersTakeTurns) {
  // A loopback port nothing listens on: taken, then given back.
  const int deadPort = torvi::testing::FreeLoopbackPort();

  for (const Transport& t : {kTransports[1], kTransports[3]}) {
    SCOPED_TRACE(t.name);
    Options o = MakeOptions(t);
    const std::string live = o.address;
    // The dead server is listed first, so the client has to pass over it to reach the live one.
    o.address = server->Address(deadPort) + ", " + live;
    o.maxIdleConnections = 0;  // every statement dials
    auto client = MustOpen(o);
    // With no idle connections kept, four queries mean four dials, enough to take both servers in
    // turn twice.
    for (int i = 0; i < 4; ++i) {
      auto r = client->Query(Timeout(), "SELECT 1");
      EXPECT_TRUE(r) << r.error().Message();
    }
    // Only the dead one: the error names it.
    o.address = server->Address(deadPort) + ",";
    auto dead = MustOpen(o);
    auto st = dead->Exec(Timeout(), "SELECT 1");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(fmt::format(":{}", deadPort)), std::string::npos)
        << st.error().Message();
  }
  Options o = MakeOptions(kTransports[1]);
  // An address made only of a separator and spaces names no server, so Open itself fails.
  o.address = " , ";
  EXPECT_FALSE(Client::Open(o));
}

TEST(TlsTest, VerifiesTheCertificateAgainstTheTrustStore) {
  for (const Transport& t : {kTransports[2], kTransports[5]}) {
    // The system store does not know the test CA.
    Options o = MakeOptions(t);
    o.tlsCaFile.clear();
    // Cleared so that an SSL_CERT_FILE inherited from the environment cannot make the test CA
    // trusted by accident.
    unsetenv("SSL_CERT_FILE");
    auto untrusted = MustOpen(o);
    auto st = untrusted->Exec(Timeout(), "SELECT 1");
    ASSERT_FALSE(st) << t.name;
    EXPECT_NE(st.error().Message().find("certif"), std::string::npos) << st.error().Message();

    // The standard OpenSSL variable points the default store at the test CA.
    setenv("SSL_CERT_FILE", server->ca().c_str(), 1);
    auto trusted = MustOpen(o);
    auto ok = trusted->Exec(Timeout(), "SELECT 1");
    EXPECT_TRUE(ok) << t.name << ": " << ok.error().Message();
    // Unset again so later tests see only the system store.
    unsetenv("SSL_CERT_FILE");
  }
}

TEST(TlsTest, RejectsACertificateForAnotherName) {
  Options o = MakeOptions(kTransports[2]);
  // Verification uses this name instead of the address, and the test certificate is not valid for
  // it.
  o.tlsServerName = "db.example.org";
  auto client = MustOpen(o);
  auto st = client->Ping(Timeout());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("certificate verify failed"), std::string::npos)
      << st.error().Message();
}

TEST(TlsTest, ConnectsByHostNameWithSni) {
  Options o = MakeOptions(kTransports[2]);
  // Passes only if the certificate is accepted for the host name localhost sent by the client.
  o.address = "localhost:" + std::to_string(server->nativeTls());
  auto client = MustOpen(o);
  auto st = client->Ping(Timeout());
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace torvi::clickhouse

// The ClickHouse sink against a real server: batches, the worker's drain on
// Close, the row values, the queue bound, and failures.
#include "clickhouse/sink.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "clickhouse/laps_table.hpp"
#include "clickhouse/server_errors.hpp"
#include "old_telemetry_table.hpp"
#include "support/temp_dir.hpp"
#include "test_server.hpp"

namespace torvi::clickhouse {
namespace {

using namespace std::chrono_literals;

struct CountingHook final : MetricsHook {
  std::atomic<int64_t> rows{0}, batches{0}, errors{0}, dropped{0};
  void RecordBatchInserted(int64_t n, Duration) override {
    rows += n;
    ++batches;
  }
  void RecordInsertError() override { ++errors; }
  void RecordFramesDropped(int64_t n) override { dropped += n; }
};

class SinkServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::TestServer();
    ASSERT_TRUE(server_->ok()) << server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    Options o;
    o.address = server_->Address(server_->native());
    admin_ = std::move(*Client::Open(o));
    ASSERT_TRUE(admin_->Exec(Ctx(), "DROP TABLE IF EXISTS default.laps").has_value());
    ASSERT_TRUE(admin_->Exec(Ctx(), testing::OldTelemetryTableSQL("default.laps")).has_value());
  }

 public:
  // Also for the tests without the server.
  static Context Ctx() { return Context::WithTimeout(Context::Background(), 20s).first; }
  std::string One(const std::string& sql) {
    auto r = admin_->Query(Ctx(), sql);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r || r->columns.empty() || r->columns[0].values.empty()) return "";
    return r->columns[0].values[0];
  }
  std::unique_ptr<Sink> Open(CountingHook* hook, int64_t batch = 60, Duration flush = 500ms) {
    Config cfg;
    cfg.Addr = server_->Address(server_->native());
    cfg.Table = "laps";
    cfg.User = "default";
    cfg.BatchSize = batch;
    cfg.MaxBatchSize = batch;  // fixed batches; growth has its own test
    cfg.FlushInterval = flush;
    auto sink = NewSink(cfg, hook);
    EXPECT_TRUE(sink.has_value());
    return std::move(*sink);
  }
  static telemetry::FramePtr Frame(int32_t tick) {
    auto f = std::make_shared<telemetry::Frame>();
    f->Timestamp =
        telemetry::TimePoint(std::chrono::seconds(1714568400) + std::chrono::milliseconds(tick));
    f->SessionTick = tick;
    f->SessionTime = tick / 60.0;
    f->Speed = 10;
    f->LatAccel = 9.80665f;
    f->LapDistPct = 0.25f;
    f->SessionFlags = 0x10000 | 0x4 | 0x1 | 0x108;
    f->DriverName = "Ada Quill";
    f->TrackName = "Lime Rock Park";
    if (tick % 2) f->CarIdxTrackSurface = {3, -1};
    return f;
  }

  // The session the frames are pushed with; the configured table takes them.
  static telemetry::SessionPtr Session() {
    static const auto session =
        std::make_shared<const telemetry::Session>(telemetry::Session{"1_0a1b2c3d", "session_1"});
    return session;
  }

  static testing::TestServer* server_;
  std::unique_ptr<Client> admin_;
};
testing::TestServer* SinkServerTest::server_ = nullptr;

TEST_F(SinkServerTest, BatchesAreWrittenAndTheLastOneOnClose) {
  CountingHook hook;
  auto sink = Open(&hook, 60, 1h);  // only full batches until Close
  // The 18.x server cannot run the codecs of the full statement: the
  // configured table, which exists, has its columns checked instead, stays
  // current and receives the rows.
  auto init = sink->InitSchema(Ctx());
  EXPECT_TRUE(init.has_value()) << init.error().Message();
  EXPECT_EQ(sink->CurrentTable(), "laps");
  sink->Start();
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(sink->Push(Frame(i), Session()));
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_TRUE(sink->Close().has_value());  // idempotent
  EXPECT_FALSE(sink->Push(Frame(999), Session()));
  EXPECT_EQ(hook.rows.load(), 150);
  EXPECT_EQ(hook.batches.load(), 3);  // 60 + 60 + the 30 drained at the stop
  EXPECT_EQ(hook.errors.load(), 0);
  EXPECT_EQ(One("SELECT count() FROM default.laps"), "150");
  EXPECT_EQ(One("SELECT max(session_tick) FROM default.laps"), "149");
}

TEST_F(SinkServerTest, RowValuesFollowTheFrame) {
  CountingHook hook;
  auto sink = Open(&hook, 2, 1h);
  sink->Start();
  sink->Push(Frame(0), Session());
  sink->Push(Frame(1), Session());
  ASSERT_TRUE(sink->Close().has_value());
  ASSERT_EQ(hook.rows.load(), 2);
  EXPECT_EQ(One("SELECT toString(speed_mph) FROM default.laps WHERE session_tick = 0"),
            "22.369364");
  EXPECT_EQ(One("SELECT concat(toString(lat_g), ' ', toString(lap_pct), ' ', toString(total_g)) "
                "FROM default.laps WHERE session_tick = 0"),
            "1 25 1");
  EXPECT_EQ(One("SELECT concat(toString(flag_green), toString(flag_yellow), toString(flag_white), "
                "toString(flag_checkered), toString(flag_caution), toString(flag_black)) FROM "
                "default.laps WHERE session_tick = 0"),
            "110101");
  EXPECT_EQ(One("SELECT toString(car_idx_track_surface) FROM default.laps WHERE session_tick = 0"),
            "[]");
  EXPECT_EQ(One("SELECT toString(car_idx_track_surface) FROM default.laps WHERE session_tick = 1"),
            "[3,-1]");
  EXPECT_EQ(One("SELECT concat(driver_name, '|', track_name, '|', car_number) FROM default.laps "
                "WHERE session_tick = 1"),
            "Ada Quill|Lime Rock Park|");
  EXPECT_EQ(
      One("SELECT toString(toUnixTimestamp(timestamp)) FROM default.laps WHERE session_tick = 1"),
      "1714568400");
}

TEST_F(SinkServerTest, TheTickerFlushesPartialBatches) {
  CountingHook hook;
  auto sink = Open(&hook, 1000, 100ms);
  sink->Start();
  for (int i = 0; i < 5; ++i) sink->Push(Frame(i), Session());
  for (int i = 0; i < 100 && hook.rows.load() < 5; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hook.rows.load(), 5);
  // Empty ticks write nothing and call no hook.
  const auto batches = hook.batches.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hook.batches.load(), batches);
  ASSERT_TRUE(sink->Close().has_value());
}

TEST_F(SinkServerTest, FullQueueRefusesAndCounts) {
  CountingHook hook;
  Config cfg;
  cfg.Addr = server_->Address(server_->native());
  cfg.Table = "laps";
  cfg.BufferSize = 3;
  auto sink = std::move(*NewSink(cfg, &hook));
  // Not started: nothing drains the queue.
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += sink->Push(Frame(i), Session());
  EXPECT_EQ(accepted, 3);
  // Frames are counted as frames, apart from failed inserts.
  EXPECT_EQ(hook.dropped.load(), 2);
  EXPECT_EQ(hook.errors.load(), 0);
  ASSERT_TRUE(sink->Close().has_value());  // never started: queued frames are not written
  EXPECT_EQ(One("SELECT count() FROM default.laps"), "0");
}

// Waits (bounded) until done() holds; false when it never did.
template <class Done>
bool Until(Done done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A configured table that is not there, and that this server cannot make
// (its statement needs a newer server), is the table's matter, not the
// frames': they are kept and tried again, and counted only when Close
// gives up on them; an address with nothing behind it fails the ping.
TEST_F(SinkServerTest, FailuresKeepTheFramesOfAMissingTableAndAreCounted) {
  CountingHook hook;
  Config cfg;
  cfg.Addr = server_->Address(server_->native());
  cfg.Table = "no_such_table";
  cfg.BatchSize = 2;
  cfg.RetryMin = 50ms;
  cfg.RetryMax = 50ms;
  cfg.CloseTimeout = 500ms;
  auto sink = std::move(*NewSink(cfg, &hook));
  sink->Start();
  sink->Push(Frame(0), Session());
  sink->Push(Frame(1), Session());
  ASSERT_TRUE(Until([&] { return hook.errors.load() >= 2; }));
  EXPECT_EQ(hook.dropped.load(), 0);  // tried again, not given up
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_EQ(hook.dropped.load(), 2);  // the two frames Close could not write
  EXPECT_EQ(hook.rows.load(), 0);

  Config down;
  down.Addr = "127.0.0.1:1";
  down.Password = "hunter2";
  auto unreachable = std::move(*NewSink(down, nullptr));
  auto s = unreachable->InitSchema(Context::WithTimeout(Context::Background(), 5s).first);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("ClickHouse ping failed: ")) << s.error().Message();
  EXPECT_EQ(s.error().Message().find("hunter2"), std::string::npos);
}

// With a spool, frames for a server that cannot be reached wait on disk
// (none dropped, even at Close), and the next sink on the same folder with
// the server there writes them first, each once.
TEST_F(SinkServerTest, TheSpoolKeepsFramesWhileTheServerIsAwayAndWritesThemLater) {
  torvi::testing::TempDir dir;
  Config cfg;
  cfg.Table = "laps";
  cfg.BatchSize = 10;
  cfg.FlushInterval = 50ms;
  cfg.RetryMin = 50ms;
  cfg.SpoolDir = dir.File("spool");
  {
    CountingHook hook;
    Config away = cfg;
    away.Addr = "127.0.0.1:1";  // nothing listens there
    auto sink = std::move(*NewSink(away, &hook));
    sink->Start();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(sink->Push(Frame(i), Session()));
    ASSERT_TRUE(sink->Close().has_value());
    EXPECT_EQ(sink->Stats().framesSpooled, 200);
    EXPECT_EQ(sink->Stats().framesDropped, 0);
    EXPECT_EQ(hook.dropped.load(), 0);
  }
  CountingHook hook;
  cfg.Addr = server_->Address(server_->native());
  auto sink = std::move(*NewSink(cfg, &hook));
  (void)sink->InitSchema(Ctx());
  sink->Start();
  ASSERT_TRUE(sink->Push(Frame(200), Session()));
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_EQ(sink->Stats().framesUnspooled, 200);
  EXPECT_EQ(One("SELECT count() FROM default.laps"), "201");
  EXPECT_EQ(One("SELECT uniqExact(session_tick) FROM default.laps"), "201");
  // Written: nothing is left on disk.
  for (const auto& entry : std::filesystem::directory_iterator(cfg.SpoolDir)) {
    EXPECT_NE(entry.path().extension(), ".seg") << entry.path();
  }
}

// The server up but not answering (frozen) while frames come faster than
// the queue of five holds: with a spool, the overflow waits on disk instead
// of being refused, and is written once the server answers again; each
// frame once.
TEST_F(SinkServerTest, AFullQueueSpillsIntoTheSpoolWhileTheServerIsSlow) {
  torvi::testing::TempDir dir;
  CountingHook hook;
  Config cfg;
  cfg.Addr = server_->Address(server_->native());
  cfg.Table = "laps";
  cfg.BatchSize = 5;
  cfg.MaxBatchSize = 5;
  cfg.BufferSize = 5;
  cfg.FlushInterval = 20ms;
  cfg.WriteTimeout = 60s;  // the insert waits for the server rather than failing
  cfg.CloseTimeout = 60s;
  cfg.SpoolDir = dir.File("spool");
  auto sink = std::move(*NewSink(cfg, &hook));
  (void)sink->InitSchema(Ctx());
  sink->Start();
  const int pid = server_->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Thaw {
    int pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{pid};
  constexpr int kFrames = 100;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(sink->Push(Frame(i), Session())) << i;
  // At most what the queue and the insert in flight hold is not on disk.
  EXPECT_GE(sink->Stats().framesSpooled, kFrames - 10);
  EXPECT_EQ(sink->Stats().framesRefused, 0);
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(sink->Close().has_value());
  const SinkStats stats = sink->Stats();
  EXPECT_EQ(stats.framesDropped + stats.framesRefused, 0);
  EXPECT_EQ(stats.framesUnspooled, stats.framesSpooled);
  EXPECT_EQ(hook.dropped.load(), 0);
  EXPECT_EQ(One("SELECT count() FROM default.laps"), std::to_string(kFrames));
  EXPECT_EQ(One("SELECT uniqExact(session_tick) FROM default.laps"), std::to_string(kFrames));
  for (const auto& entry : std::filesystem::directory_iterator(cfg.SpoolDir)) {
    EXPECT_NE(entry.path().extension(), ".seg") << entry.path();
  }
}

// A car driving two full laps (the second through the pit lane) between
// two partial ones: the laps table beside the configured telemetry table
// gets one row per full lap, in the 18.x server's types.
// A table dropped while frames flow, configured or the session's: the
// insert's UNKNOWN_TABLE keeps the batch; the sink checks the table again
// and writes the frames once the table is there again (here made by hand:
// this server cannot make it). Every frame pushed after the drop lands
// once, none dropped.
TEST_F(SinkServerTest, ATableDroppedWhileFramesFlowGetsTheLaterFramesOnce) {
  const auto session =
      std::make_shared<const telemetry::Session>(telemetry::Session{"1_0a1b2c3d", "laps"});
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "configured table" : "session table");
    ASSERT_TRUE(admin_->Exec(Ctx(), "DROP TABLE IF EXISTS default.laps").has_value());
    ASSERT_TRUE(admin_->Exec(Ctx(), testing::OldTelemetryTableSQL("default.laps")).has_value());
    CountingHook hook;
    Config cfg;
    cfg.Addr = server_->Address(server_->native());
    cfg.Table = configured ? "laps" : "";
    cfg.BatchSize = 10;
    cfg.MaxBatchSize = 10;
    cfg.FlushInterval = 50ms;
    cfg.RetryMin = 50ms;
    cfg.RetryMax = 100ms;
    auto sink = std::move(*NewSink(cfg, &hook));
    ASSERT_TRUE(sink->InitSchema(Ctx()).has_value());
    sink->Start();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sink->Push(Frame(i), session));
    ASSERT_TRUE(Until([&] { return sink->Stats().rowsWritten == 10; }));
    ASSERT_TRUE(admin_->Exec(Ctx(), "DROP TABLE default.laps").has_value());
    for (int i = 10; i < 40; ++i) ASSERT_TRUE(sink->Push(Frame(i), session));
    // Tried, and kept, while the table is away.
    ASSERT_TRUE(Until([&] { return sink->Stats().failedAttempts >= 2; }));
    EXPECT_EQ(sink->Stats().framesDropped, 0);
    ASSERT_TRUE(admin_->Exec(Ctx(), testing::OldTelemetryTableSQL("default.laps")).has_value());
    ASSERT_TRUE(Until([&] { return sink->Stats().rowsWritten == 40; }));
    ASSERT_TRUE(sink->Close().has_value());
    EXPECT_EQ(sink->Stats().framesDropped, 0);
    EXPECT_EQ(hook.dropped.load(), 0);
    EXPECT_EQ(One("SELECT count() FROM default.laps"), "30");
    EXPECT_EQ(One("SELECT uniqExact(session_tick) FROM default.laps"), "30");
    EXPECT_EQ(One("SELECT min(session_tick) FROM default.laps"), "10");
  }
}

TEST_F(SinkServerTest, LapsGoToTheLapsTableBesideTheTelemetryTable) {
  ASSERT_TRUE(admin_->Exec(Ctx(), "DROP TABLE IF EXISTS default.laps_laps").has_value());
  CountingHook hook;
  auto sink = Open(&hook, 60, 100ms);
  (void)sink->InitSchema(Ctx());
  const auto session = std::make_shared<const telemetry::Session>(
      telemetry::Session{"1714568400_0a1b2c3d", "ignored_for_a_configured_table"});
  sink->Start();
  constexpr int kLapTicks = 720;  // 12 s at 60 Hz
  for (int tick = 0; tick < kLapTicks * 3; ++tick) {
    auto f = std::make_shared<telemetry::Frame>(*Frame(tick));
    const double pos = 0.5 + static_cast<double>(tick) / kLapTicks;
    f->Lap = 1 + static_cast<int>(pos);
    f->LapDistPct = static_cast<float>(pos - std::floor(pos));
    f->LapDist = f->LapDistPct * 1000;
    f->Speed = 1000.0f / 12;
    f->FuelLevel = 40 - tick * 0.001f;
    f->Player.OnPitRoad = f->Lap == 3 && f->LapDistPct > 0.9f;
    ASSERT_TRUE(sink->Push(f, session));
  }
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_EQ(sink->Stats().lapsWritten, 2);
  EXPECT_EQ(One("SELECT count() FROM default.laps_laps"), "2");
  EXPECT_EQ(One("SELECT concat(session, ' ', driver, ' ', toString(round(lap_time, 6)), ' ', "
                "toString(valid), ' ', faults, ' ', toString(length(sector_times)), ' ', "
                "toString(round(fuel_used, 3))) FROM default.laps_laps WHERE lap = 2"),
            "1714568400_0a1b2c3d Ada Quill 12 1  3 0.72");
  EXPECT_EQ(One("SELECT concat(toString(valid), ' ', faults) FROM default.laps_laps WHERE lap = 3"),
            "0 pit_road");
}

// Frames still queued when the session changes are written to the table of
// the session they were pushed with, not to the one current when the worker
// gets to them. Session tables need the codecs the 18.x server lacks: the
// embedded store takes them.
TEST(SinkStoreTest, FramesQueuedBeforeASessionChangeStayInTheirSessionsTable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the embedded engine cannot run under sanitizers";
#endif
  torvi::testing::TempDir dir;
  Config cfg;
  cfg.Addr = "local:" + dir.File("store");
  cfg.BatchSize = 30;
  cfg.MaxBatchSize = 30;
  const auto a = std::make_shared<const telemetry::Session>(
      telemetry::Session{"1_aaaa", "session_1_aaaa_queued_iracing_telemetry"});
  const auto b = std::make_shared<const telemetry::Session>(
      telemetry::Session{"2_bbbb", "session_2_bbbb_queued_iracing_telemetry"});
  {
    auto sink = NewSink(cfg, nullptr);
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    // Not started yet: every frame is still queued when the session changes.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE((*sink)->Push(SinkServerTest::Frame(i), a));
    for (int i = 50; i < 120; ++i) ASSERT_TRUE((*sink)->Push(SinkServerTest::Frame(i), b));
    (*sink)->Start();
    ASSERT_TRUE((*sink)->Close().has_value());
    EXPECT_EQ((*sink)->Stats().rowsWritten, 120);
  }
  auto store = Client::Open(ClientOptions(cfg));
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  for (const auto& [session, expected] : {std::pair{a, "50 0 49"}, std::pair{b, "70 50 119"}}) {
    auto rows =
        (*store)->Query(SinkServerTest::Ctx(),
                        "SELECT concat(toString(count()), ' ', toString(min(session_tick)), ' ', "
                        "toString(max(session_tick))) FROM default." +
                            session->table);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    ASSERT_EQ(rows->columns.size(), 1u);
    ASSERT_EQ(rows->columns[0].values.size(), 1u);
    EXPECT_EQ(rows->columns[0].values[0], expected) << session->table;
  }
  (void)(*store)->Close();
}

// How each store says that the rows' table is missing, or lacks their
// columns: by the server's code, which the sink and the ingest's writer
// test (a missing table is made again and its frames kept; a refused row
// is dropped). The embedded engine, asked for a table it does not have,
// looks for a file of that name; DuckDB has no codes of its own.
TEST_F(SinkServerTest, EveryStoreGivesAMissingTableAndAMissingColumnTheServersCode) {
  torvi::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string addr;
    bool engine;  // the embedded engine, which cannot run under sanitizers
  };
  const Case cases[] = {
      {"native", server_->Address(server_->native()), false},
      {"HTTP", "http://" + server_->Address(server_->http()), false},
      {"embedded", "local:" + dir.File("store"), true},
      {"DuckDB", "duckdb:" + dir.File("store.duckdb"), false},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.engine) continue;
#endif
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Addr = c.addr;
    auto client = Client::Open(ClientOptions(cfg));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto missing = (*client)->PrepareBatch(Ctx(), (*client)->Qualified("default", "no_such_table"),
                                           TelemetryColumns());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Code(), kUnknownTable) << missing.error().Message();
    EXPECT_TRUE(missing.error().Is(ErrorKind::kRejected)) << missing.error().Message();

    ASSERT_TRUE((*client)
                    ->Exec(Ctx(), fmt::format("CREATE TABLE {} (timestamp {}) {}",
                                              (*client)->Qualified("default", "narrow"),
                                              c.name == "DuckDB" ? "TIMESTAMP" : "DateTime",
                                              c.name == "DuckDB" ? "" : "ENGINE = Memory"))
                    .has_value());
    auto lacking = (*client)->PrepareBatch(Ctx(), (*client)->Qualified("default", "narrow"),
                                           TelemetryColumns());
    ASSERT_FALSE(lacking.has_value());
    EXPECT_TRUE(ColumnMissing(lacking.error()))
        << lacking.error().Code() << " " << lacking.error().Message();
    (void)(*client)->Exec(Ctx(), "DROP TABLE " + (*client)->Qualified("default", "narrow"));
    (void)(*client)->Close();
  }
}

TEST(SinkTest, LapSectorsFromText) {
  struct Case {
    const char* text;
    std::vector<double> want;  // empty with error: refused
    const char* error;
  };
  const Case cases[] = {
      {"", {}, nullptr},
      {"  ", {}, nullptr},
      {"0.5", {0.5}, nullptr},
      {" 0.25, 0.5 ,0.75 ", {0.25, 0.5, 0.75}, nullptr},
      {"0.5,", {}, "invalid lap sectors: \"\" is no fraction between 0 and 1"},
      {"1", {}, "invalid lap sectors: \"1\" is no fraction between 0 and 1"},
      {"0.3,abc", {}, "invalid lap sectors: \"abc\" is no fraction between 0 and 1"},
      {"-0.2", {}, "invalid lap sectors: \"-0.2\" is no fraction between 0 and 1"},
  };
  for (const Case& c : cases) {
    auto got = ParseLapSectors(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(SinkTest, AddressForms) {
  struct Case {
    const char* addr;
    bool secure;
    const char* host;
    Protocol protocol;
    bool tls;
  } cases[] = {
      {"127.0.0.1:9000", false, "127.0.0.1:9000", Protocol::kNative, false},
      {"db.example:9440", false, "db.example:9440", Protocol::kNative, true},
      {"db.example:8123", false, "db.example:8123", Protocol::kHttp, false},
      {"db.example:8443", false, "db.example:8443", Protocol::kHttp, true},
      {"https://db.example:8443/", false, "db.example:8443", Protocol::kHttp, true},
      {"http://db.example:8123", false, "db.example:8123", Protocol::kHttp, false},
      {"https://db.example", false, "db.example", Protocol::kHttp, true},
      {"db.example:9000", true, "db.example:9000", Protocol::kNative, true},
      {"https://db.example:8443/x", false, "db.example:8443/x", Protocol::kHttp, true},
      {"abc.eu-west-1.aws.clickhouse.cloud:9440", false, "abc.eu-west-1.aws.clickhouse.cloud:9440",
       Protocol::kNative, true},
  };
  for (const auto& c : cases) {
    AddressInfo got = InterpretAddress(c.addr, c.secure);
    EXPECT_EQ(got.host, c.host) << c.addr;
    EXPECT_EQ(got.protocol, c.protocol) << c.addr;
    EXPECT_EQ(got.tls, c.tls) << c.addr;
    EXPECT_FALSE(got.user.has_value()) << c.addr;
    EXPECT_FALSE(got.password.has_value()) << c.addr;
  }
}

// Credentials in a URL are the user and password, never part of the host.
TEST(SinkTest, CredentialsInTheAddress) {
  struct Case {
    const char* addr;
    const char* host;
    Protocol protocol;
    bool tls;
    std::optional<std::string> user;
    std::optional<std::string> password;
  } cases[] = {
      {"http://user:pass@db.example:8123", "db.example:8123", Protocol::kHttp, false, "user",
       "pass"},
      {"https://u:p%40ss%20w@db.example:8443/", "db.example:8443", Protocol::kHttp, true, "u",
       "p@ss w"},
      {"clickhouse://torvi:s3cret@db.example:9000", "db.example:9000", Protocol::kNative, false,
       "torvi", "s3cret"},
      {"clickhouse://torvi:s3cret@db.example:9440", "db.example:9440", Protocol::kNative, true,
       "torvi", "s3cret"},
      {"http://only@db.example:8123", "db.example:8123", Protocol::kHttp, false, "only",
       std::nullopt},
      {"http://u:a:b@c@db.example:8123", "db.example:8123", Protocol::kHttp, false, "u", "a:b@c"},
      {"http://db.example:8123/p@th", "db.example:8123/p@th", Protocol::kHttp, false, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    AddressInfo got = InterpretAddress(c.addr, false);
    EXPECT_EQ(got.host, c.host) << c.addr;
    EXPECT_EQ(got.protocol, c.protocol) << c.addr;
    EXPECT_EQ(got.tls, c.tls) << c.addr;
    EXPECT_EQ(got.user, c.user) << c.addr;
    EXPECT_EQ(got.password, c.password) << c.addr;
  }
}

TEST(SinkTest, StatementsAndNames) {
  const std::string create = GetCreateTableSQL("default", " `laps` ");
  EXPECT_TRUE(
      create.starts_with("\nCREATE TABLE IF NOT EXISTS default.`laps` (\n    timestamp "
                         "DateTime64(3, 'UTC') CODEC(DoubleDelta, ZSTD(1)),\n"));
  EXPECT_TRUE(
      create.ends_with("    lap_pct Float32 CODEC(Gorilla, ZSTD(1))\n) ENGINE = "
                       "MergeTree()\nORDER BY (timestamp, session_tick)\nSETTINGS "
                       "index_granularity = 8192;\n"));
  EXPECT_EQ(std::count(create.begin(), create.end(), '\n'), 1 + 1 + 46 + 3);
  // A crafted name cannot end the identifier.
  EXPECT_NE(GetCreateTableSQL("default", "x` (a Int8) ENGINE=Log; DROP TABLE y; --")
                .find("default.`x\\` (a Int8) ENGINE=Log; DROP TABLE y; --`"),
            std::string::npos);
  EXPECT_TRUE(
      GetCreateTableSQL("my-db", "t").starts_with("\nCREATE TABLE IF NOT EXISTS `my-db`.`t` ("));
  const std::string insert = GetInsertSQL("default", "laps");
  EXPECT_TRUE(insert.starts_with("\nINSERT INTO default.`laps` (\n\ttimestamp, session_time,"));
  EXPECT_TRUE(insert.ends_with("\tlat_g, long_g, vert_g, total_g, lap_pct\n)"));
  EXPECT_EQ(TelemetryColumns().size(), 46u);
  EXPECT_EQ(CleanTableName("  `laps`  "), "laps");
  EXPECT_EQ(LapsTableName(" `session_7_smith_iracing_telemetry` "),
            "session_7_smith_iracing_telemetry_laps");
  EXPECT_TRUE(
      GetCreateLapsTableSQL("default", "t_laps")
          .starts_with("CREATE TABLE IF NOT EXISTS default.`t_laps` (\n    session String,"));
  EXPECT_EQ(CleanTableName(" `` "), "");
}

}  // namespace
}  // namespace torvi::clickhouse

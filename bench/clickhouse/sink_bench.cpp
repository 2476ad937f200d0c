// Sink throughput against a throw-away local clickhouse-server: the frames of
// a real recording, repeated, pushed into the sink as fast as it accepts them
// (a refused push waits and tries again, so nothing is lost), timed until the
// server counts the last row; batch sizes 60 and 10 000. Reference in the
// same run: clickhouse-client inserting as many 46-column rows from a Native
// file.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "clickhouse/sink.hpp"
#include "clickhouse/test_server.hpp"
#include "irsdk/replay_reader.hpp"
#include "telemetry_rows.hpp"

namespace torvi::clickhouse::bench {
namespace {

using Clock = std::chrono::steady_clock;
// The same count is used for the reference and for each sink pass; the reference file holds 200000
// / 10000 = 20 blocks.
constexpr int64_t kRows = 200000;

Context Timeout() {
  return Context::WithTimeout(Context::Background(), std::chrono::minutes(5)).first;
}

// Reads every frame of the recording without pacing. On a failed connect it returns an empty
// vector, which Run turns into exit code 1.
std::vector<telemetry::FramePtr> LoadFrames() {
  irsdk::ReplayReader reader(
      std::string(TORVI_SOURCE_DIR) + "/../shared/testdata/ibt/disk_amg_lap.ibt", false,
      irsdk::ReplayReader::kUnpaced);
  std::vector<telemetry::FramePtr> frames;
  if (!reader.Connect(Context::Background())) return frames;
  while (auto f = reader.ReadFrame(Context::Background())) frames.push_back(*f);
  return frames;
}

int Run() {
  testing::TestServer server;
  if (!server.ok()) {
    fmt::print(stderr, "server did not start:\n{}\n", server.log());
    return 1;
  }
  Options o;
  o.address = server.Address(server.native());
  o.user = "torvi";
  o.password = "s3cret pass";
  // This admin connection is used only for DDL and counting; the sink opens its own connection
  // from cfg.
  auto admin = std::move(*Client::Open(o));
  const std::string table = "default.sink_bench";
  auto reset = [&] {
    return admin->Exec(Timeout(), "DROP TABLE IF EXISTS " + table) &&
           admin->Exec(Timeout(), TableDdl(table));
  };
  // The count is parsed with atoll, and -1 means no result; -1 never equals kRows, so the pass is
  // printed as FAILED.
  auto count = [&]() -> int64_t {
    auto r = admin->Query(Timeout(), "SELECT count() FROM " + table);
    return r && !r->columns.empty() && !r->columns[0].values.empty()
               ? std::atoll(r->columns[0].values[0].c_str())
               : -1;
  };
  const auto frames = LoadFrames();
  if (frames.empty()) return 1;

  double reference = 0;
  {
    // The same number of rows through clickhouse-client from a Native file.
    const auto specs = TelemetryColumns("DateTime('UTC')");
    const std::string path = fmt::format("/tmp/torvi-sink-bench-{}.native", ::getpid());
    auto block = InsertBlock::Create(specs);
    std::ofstream file(path, std::ios::binary);
    std::string out;
    // An encoded block is written after every 10 000th row, and Clear starts the next block empty.
    for (int64_t i = 0; i < kRows; ++i) {
      (void)AppendTelemetryRow(*block, static_cast<uint64_t>(i));
      if ((i + 1) % 10000 == 0) {
        out.clear();
        block->Encode(out, false);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        block->Clear();
      }
    }
    // Closing flushes the file before clickhouse-client reads it through the shell redirect.
    file.close();
    reset();
    // Timing starts after the file is written, so it covers only the clickhouse-client process and
    // its insert.
    const auto start = Clock::now();
    const std::string cmd = fmt::format(
        "clickhouse-client --host 127.0.0.1 --port {} --user torvi --password 's3cret pass' "
        "--query 'INSERT INTO {} FORMAT Native' < {}",
        server.native(), table, path);
    const bool ok = std::system(cmd.c_str()) == 0;
    reference = std::chrono::duration<double>(Clock::now() - start).count();
    std::remove(path.c_str());
    fmt::print("{:<36} {:7.3f} s {:9.0f} rows/s{}\n", "clickhouse-client, Native file", reference,
               kRows / reference, ok && count() == kRows ? "" : " (FAILED)");
  }

  // A fresh table, config and sink are used for each batch size, so the two passes do not share
  // rows or queue state.
  for (int64_t batch : {60, 10000}) {
    reset();
    Config cfg;
    cfg.Addr = o.address;
    cfg.Table = "sink_bench";
    cfg.User = o.user;
    cfg.Password = o.password;
    cfg.BatchSize = batch;
    auto sink = std::move(*NewSink(cfg, nullptr));
    sink->Start();
    const auto session =
        std::make_shared<const torvi::telemetry::Session>(torvi::telemetry::Session{"1_bench", ""});
    const auto start = Clock::now();
    // The recording is cycled: row i uses frames[i % frames.size()], so 200000 rows reuse the same
    // frame objects.
    for (int64_t i = 0; i < kRows; ++i) {
      const auto& frame = frames[static_cast<size_t>(i) % frames.size()];
      // A refused push waits 200 µs and retries, so the measured time includes back-pressure waits
      // and no row is dropped.
      while (!sink->Push(frame, session)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    (void)sink->Close();  // drains and writes the rest
    // The clock stops after Close, so the final drain and write are part of the timing.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // The server's count is checked against kRows to confirm that every pushed row arrived.
    const int64_t rows = count();
    fmt::print("{:<36} {:7.3f} s {:9.0f} rows/s  {:.2f}x clickhouse-client{}\n",
               fmt::format("sink, batch {}", batch), secs, kRows / secs, reference / secs,
               rows == kRows ? "" : fmt::format(" (FAILED: {} rows)", rows));
  }
  return 0;
}

}  // namespace
}  // namespace torvi::clickhouse::bench

int main() { return torvi::clickhouse::bench::Run(); }

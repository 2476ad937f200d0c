// The import end to end, and its decode+encode on its own.
//
// Recordings totalling over 100 000 records (the bundled sample with 24
// session start dates, so 24 distinct files, and the two real
// recordings of ../shared) are written to a temporary folder. Then, in the
// same run, with the median of five runs each:
//   - `torvi-client import` (the built program, decoding included) into a
//     throw-away Debian clickhouse-server over the native protocol with
//     LZ4, into a configured table in that server's types;
//   - Debian's clickhouse-client inserting the same rows (exported from the
//     server once) from a Native file into the same table;
//   - decode and encode with no server: each file read unpaced, every
//     record made a row of a 65 536-row block and fed to a lap tracker, the
//     block encoded and LZ4 framed, on one thread and on two (one file per
//     thread, as the import runs); once more with the content hash the
//     import also computes.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clickhouse/client.hpp"
#include "clickhouse/compression.hpp"
#include "clickhouse/import_manifest.hpp"
#include "clickhouse/old_telemetry_table.hpp"
#include "clickhouse/sink.hpp"
#include "clickhouse/test_server.hpp"
#include "irsdk/replay_reader.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/lap_tracker.hpp"

namespace torvi::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
constexpr int kSampleCopies = 24;
constexpr size_t kBlockRows = 65536;

Context Timeout() {
  return Context::WithTimeout(Context::Background(), std::chrono::minutes(5)).first;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The recordings, and how many records they hold.
struct Recordings {
  std::vector<std::string> files;
  int64_t records = 0;
};

Recordings WriteRecordings(const fs::path& dir) {
  Recordings out;
  fs::create_directories(dir);
  const std::string sample = Slurp(std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt");
  for (int i = 0; i < kSampleCopies; ++i) {
    std::string copy = sample;
    int64_t date = 0;
    std::memcpy(&date, copy.data() + 112, 8);
    date += int64_t{86400} * (i + 1);  // another day, another session
    std::memcpy(copy.data() + 112, &date, 8);
    const std::string path = (dir / fmt::format("sample-{}.ibt", i)).string();
    std::ofstream(path, std::ios::binary)
        .write(copy.data(), static_cast<std::streamsize>(copy.size()));
    out.files.push_back(path);
  }
  for (const char* name : {"disk_amg_lap.ibt", "disk_short.ibt"}) {
    const std::string bytes = Slurp(std::string(TORVI_SHARED_DIR) + "/testdata/ibt/" + name);
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.files.push_back(path);
  }
  return out;
}

// Keeps the laps from being optimised away.
int64_t lapNumbers = 0;

// One file decoded and encoded as the import does it, without a server.
int64_t DecodeAndEncode(const std::string& path, bool hash) {
  if (hash) (void)clickhouse::HashFileContent(path);
  irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced,
                             irsdk::ReplayReader::Stamp::kRecording);
  if (!reader.Connect(Context::Background())) return 0;
  auto block = clickhouse::InsertBlock::Create(clickhouse::TelemetryColumnSpecs());
  if (!block) return 0;
  std::string encoded, framed;
  telemetry::LapTracker laps;
  int64_t rows = 0;
  auto send = [&] {
    encoded.clear();
    framed.clear();
    block->Encode(encoded, true);
    clickhouse::AppendFrames(framed, encoded, clickhouse::CompressionMethod::kLZ4);
    block->Clear();
  };
  for (;;) {
    auto frame = reader.ReadFrame(Context::Background());
    if (!frame) break;
    if (!clickhouse::AppendFrameRow(*block, **frame)) return 0;
    if (auto lap = laps.Add(**frame)) lapNumbers += lap->Number;
    ++rows;
    if (block->Rows() >= kBlockRows) send();
  }
  if (block->Rows() > 0) send();
  return rows;
}

// Records per second of all files, on threads threads.
double DecodeRate(const Recordings& recs, int threads, bool hash) {
  std::vector<double> rates;
  for (int k = 0; k < kRuns; ++k) {
    std::atomic<size_t> next{0};
    std::atomic<int64_t> rows{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < recs.files.size(); i = next++) {
          rows += DecodeAndEncode(recs.files[i], hash);
        }
      });
    }
    for (auto& t : pool) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (rows != recs.records)
      fmt::print(stderr, "decode: {} rows of {}\n", rows.load(), recs.records);
    rates.push_back(static_cast<double>(rows) / secs);
  }
  return Median(rates);
}

// The DuckDB store and the embedded ClickHouse store: the import into a
// fresh one of each, and DuckDB's floor, the same rows appended from memory
// in data chunks (decoded beforehand, one insert of 65 536-row blocks into
// a table of the telemetry columns, then the file closed), which the import
// can only approach.
int LocalStores(const fs::path& dir, const Recordings& recs) {
  auto timed = [&](const char* name, const std::function<bool(int)>& run) {
    std::vector<double> secs;
    for (int k = 0; k < kRuns; ++k) {
      const auto start = Clock::now();
      if (!run(k)) {
        fmt::print(stderr, "{}: run failed\n", name);
        return 0.0;
      }
      secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double m = Median(secs);
    std::string runs;
    for (double s : secs) runs += fmt::format(" {:.3f}", s);
    fmt::print("{:<40} median {:6.3f} s  {:9.0f} records/s  (runs:{})\n", name, m,
               static_cast<double>(recs.records) / m, runs);
    return m;
  };
  auto importInto = [&](const std::string& addr) {
    return fmt::format("{}/torvi-client import -clickhouse.addr={} {} 2>{}", TORVI_BINARY_DIR, addr,
                       (dir / "recordings").string(), (dir / "local-import.log").string());
  };
  const double duck = timed("torvi-client import, DuckDB store", [&](int k) {
    const std::string file = (dir / fmt::format("import-{}.duckdb", k)).string();
    return std::system(importInto("duckdb:" + file).c_str()) == 0;
  });
  timed("torvi-client import, embedded ClickHouse", [&](int k) {
    const std::string folder = (dir / fmt::format("import-{}.chdb", k)).string();
    return std::system(importInto("local:" + folder).c_str()) == 0;
  });

  // Every record, decoded once.
  std::vector<telemetry::FramePtr> frames;
  for (const std::string& path : recs.files) {
    irsdk::ReplayReader reader(path, false, irsdk::ReplayReader::kUnpaced,
                               irsdk::ReplayReader::Stamp::kRecording);
    if (!reader.Connect(Context::Background())) return 1;
    for (;;) {
      auto frame = reader.ReadFrame(Context::Background());
      if (!frame) break;
      frames.push_back(*frame);
    }
  }
  // Each run fills its blocks in the table's own types first; only the
  // appends (and the insert's end) are timed.
  std::vector<double> secs;
  for (int k = 0; k < kRuns; ++k) {
    clickhouse::Options o;
    o.protocol = clickhouse::Protocol::kDuckDB;
    o.address = (dir / fmt::format("floor-{}.duckdb", k)).string();
    auto client = clickhouse::Client::Open(o);
    if (!client) return 1;
    if (!clickhouse::CreateTelemetryTable(**client, Timeout(), "default", "telemetry")) return 1;
    std::optional<clickhouse::Batch> batch;
    if (auto b = (*client)->PrepareBatch(Timeout(), (*client)->Qualified("default", "telemetry"),
                                         clickhouse::TelemetryColumns())) {
      batch.emplace(std::move(*b));
    } else {
      return 1;
    }
    std::vector<clickhouse::InsertBlock> blocks;
    for (const auto& f : frames) {
      if (blocks.empty() || blocks.back().Rows() >= kBlockRows) {
        auto block = clickhouse::InsertBlock::Create(batch->Columns());
        if (!block) return 1;
        blocks.push_back(std::move(*block));
      }
      if (!clickhouse::AppendFrameRow(blocks.back(), *f)) return 1;
    }
    const auto start = Clock::now();
    for (auto& b : blocks) {
      batch->Block() = std::move(b);
      if (!batch->Flush(Timeout())) return 1;
    }
    if (!batch->Send(Timeout())) return 1;
    batch.reset();
    // Closed, as the import ends: the rows are in the file itself then, not
    // only in its log.
    client->reset();
    secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double floor = Median(secs);
  fmt::print("{:<40} median {:6.3f} s  {:9.0f} records/s\n", "DuckDB appends from memory (chunks)",
             floor, static_cast<double>(frames.size()) / floor);
  fmt::print("torvi-client import into DuckDB: {:.0f} % of the engine's own append speed\n",
             100.0 * floor / duck);
  return 0;
}

int Run() {
  testing::TempDir dir;
  const Recordings base = WriteRecordings(dir.Path() / "recordings");
  Recordings recs = base;
  recs.records = 0;
  for (const auto& f : recs.files) {
    irsdk::ReplayReader r(f, false, 1);
    if (!r.Connect(Context::Background())) return 1;
    recs.records += r.SubHeader().SessionRecordCount;
  }
  fmt::print("{} recordings, {} records\n", recs.files.size(), recs.records);

  for (int threads : {1, 2}) {
    for (bool hash : {false, true}) {
      fmt::print("decode+encode, no server, {} thread{}{:<22} median {:10.0f} records/s\n", threads,
                 threads == 1 ? "" : "s", hash ? ", with the content hash" : "",
                 DecodeRate(recs, threads, hash));
    }
  }

  clickhouse::testing::TestServer server;
  if (!server.ok()) {
    fmt::print(stderr, "server did not start:\n{}\n", server.log());
    return 1;
  }
  clickhouse::Options o;
  o.address = server.Address(server.native());
  o.settings = {{"max_execution_time", "600"}};
  auto admin = clickhouse::Client::Open(o);
  if (!admin) return 1;
  auto exec = [&](const std::string& sql) {
    auto s = (*admin)->Exec(Timeout(), sql);
    if (!s) fmt::print(stderr, "{}: {}\n", sql, s.error().Message());
    return s.has_value();
  };
  auto count = [&]() -> int64_t {
    auto r = (*admin)->Query(Timeout(), "SELECT count() FROM default.telemetry");
    return r && r->rows == 1 ? std::atoll(r->columns[0].values[0].c_str()) : -1;
  };
  auto reset = [&] {
    return exec("DROP TABLE IF EXISTS default.telemetry") &&
           exec("DROP TABLE IF EXISTS default.torvi_imports") &&
           exec(clickhouse::testing::OldTelemetryTableSQL("default.telemetry"));
  };
  auto measure = [&](const char* name, const std::function<bool()>& run) {
    std::vector<double> secs;
    for (int k = 0; k < kRuns; ++k) {
      if (!reset()) return 0.0;
      const auto start = Clock::now();
      const bool ok = run();
      secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!ok || count() != recs.records) {
        fmt::print(stderr, "{}: run failed ({} rows)\n", name, count());
      }
    }
    const double m = Median(secs);
    std::string runs;
    for (double s : secs) runs += fmt::format(" {:.3f}", s);
    fmt::print("{:<40} median {:6.3f} s  {:9.0f} records/s  (runs:{})\n", name, m,
               static_cast<double>(recs.records) / m, runs);
    return m;
  };

  const std::string log = (dir.Path() / "import.log").string();
  const std::string import = fmt::format(
      "{}/torvi-client import -clickhouse.addr={} -clickhouse.table=telemetry {} 2>{}",
      TORVI_BINARY_DIR, server.Address(server.native()), (dir.Path() / "recordings").string(), log);
  const double torvi = measure("torvi-client import, native + LZ4",
                               [&] { return std::system(import.c_str()) == 0; });

  // The same rows, as the server holds them after the last import.
  const std::string native = (dir.Path() / "rows.native").string();
  const std::string client =
      fmt::format("clickhouse-client --host 127.0.0.1 --port {} --query '{{}}'", server.native());
  const std::string exportCmd =
      fmt::vformat(client, fmt::make_format_args("SELECT * FROM default.telemetry FORMAT Native")) +
      " > " + native;
  if (std::system(exportCmd.c_str()) != 0) return 1;
  const std::string insertCmd =
      fmt::vformat(client, fmt::make_format_args("INSERT INTO default.telemetry FORMAT Native")) +
      " < " + native;
  const double reference = measure("clickhouse-client, Native file",
                                   [&] { return std::system(insertCmd.c_str()) == 0; });
  fmt::print("torvi-client import: {:.2f}x the speed of clickhouse-client\n", reference / torvi);
  return LocalStores(dir.Path(), recs);
}

}  // namespace
}  // namespace torvi::bench

int main() { return torvi::bench::Run(); }

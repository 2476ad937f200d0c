// Insert throughput of the embedded store (clickhouse.addr=local:DIR) against
// the native protocol into a throw-away Debian clickhouse-server, in the same
// run: 1 000 000 sink-shaped rows in blocks of 10 000, appended and encoded
// during the run, either one insert per block (as the sink writes a batch)
// or one insert of all the blocks. Median of three runs of each. The
// embedded table is the sink's own (codecs, DateTime64), and for the
// codecs' share also the 18.x server's table (same columns in the types it
// knows, no codecs).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clickhouse/client.hpp"
#include "clickhouse/sink.hpp"
#include "clickhouse/test_server.hpp"
#include "telemetry_rows.hpp"

namespace torvi::clickhouse::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kRows = 1000000;
constexpr uint64_t kBlockRows = 10000;
constexpr int kRuns = 3;
constexpr char kTable[] = "default.bench_insert";

Context Timeout() {
  return Context::WithTimeout(Context::Background(), std::chrono::minutes(5)).first;
}

// Rows [0, kRows) as inserts of kBlockRows each, or as one insert of
// kRows / kBlockRows blocks.
Status Insert(Client& client, bool insertPerBlock) {
  const auto names = clickhouse::TelemetryColumns();  // the sink's 46, in table order
  std::optional<Batch> batch;
  for (uint64_t i = 0; i < kRows; ++i) {
    if (!batch) {
      auto b = client.PrepareBatch(Timeout(), kTable, names);
      if (!b) return std::unexpected(b.error());
      batch.emplace(std::move(*b));
    }
    if (auto st = AppendTelemetryRow(batch->Block(), i); !st) return st;
    if ((i + 1) % kBlockRows != 0) continue;
    if (insertPerBlock) {
      if (auto st = batch->Send(Timeout()); !st) return st;
      batch.reset();
    } else if (auto st = batch->Flush(Timeout()); !st) {
      return st;
    }
  }
  if (batch) return batch->Send(Timeout());
  return {};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times run kRuns times on a fresh table; prints and returns rows/s.
double Measure(const std::string& name, Client& client, const std::string& ddl,
               const std::function<Status()>& run) {
  std::vector<double> secs;
  for (int k = 0; k < kRuns; ++k) {
    if (!client.Exec(Timeout(), std::string("DROP TABLE IF EXISTS ") + kTable) ||
        !client.Exec(Timeout(), ddl)) {
      fmt::print(stderr, "{}: cannot reset the table\n", name);
      return 0;
    }
    const auto start = Clock::now();
    const Status st = run();
    secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    auto rows = client.Query(Timeout(), std::string("SELECT count() FROM ") + kTable);
    const std::string n =
        rows && !rows->columns.empty() && rows->rows > 0 ? rows->columns[0].values[0] : "?";
    if (!st || n != std::to_string(kRows)) {
      fmt::print(stderr, "{}: run failed ({} rows): {}\n", name, n, st ? "" : st.error().Message());
    }
  }
  const double m = Median(secs);
  fmt::print("{:<52} median {:6.3f} s  {:9.0f} rows/s  (runs: {:.3f} {:.3f} {:.3f})\n", name, m,
             kRows / m, secs[0], secs[1], secs[2]);
  return kRows / m;
}

int Run() {
  const std::string dir = fmt::format("/tmp/torvi-embedded-bench-{}", ::getpid());
  Options local;
  local.protocol = Protocol::kEmbedded;
  local.address = dir;
  auto embedded = Client::Open(local);
  if (!embedded) {
    fmt::print(stderr, "embedded store: {}\n", embedded.error().Message());
    return 1;
  }
  testing::TestServer server;
  if (!server.ok()) {
    fmt::print(stderr, "server did not start:\n{}\n", server.log());
    return 1;
  }
  Options remote;
  remote.address = server.Address(server.native());
  remote.user = "torvi";
  remote.password = "s3cret pass";
  remote.settings = {{"max_execution_time", "600"}};
  auto native = Client::Open(remote);
  if (!native) return 1;

  const std::string sinkTable = GetCreateTableSQL("default", "bench_insert");
  double embeddedPerBlock = 0;
  for (bool perBlock : {true, false}) {
    const std::string shape = perBlock ? "100 inserts of 10 000 rows" : "1 insert, 100 blocks";
    const double e = Measure("embedded, sink table, " + shape, **embedded, sinkTable,
                             [&] { return Insert(**embedded, perBlock); });
    // The codecs' share: the same rows into the 18.x server's column types.
    const double plain = Measure("embedded, table without codecs, " + shape, **embedded,
                                 TableDdl(kTable), [&] { return Insert(**embedded, perBlock); });
    const double n = Measure("native (18.x server, LZ4), " + shape, **native, TableDdl(kTable),
                             [&] { return Insert(**native, perBlock); });
    if (perBlock) embeddedPerBlock = e;
    fmt::print("{:<52} embedded is {:.2f}x native ({:.2f}x without codecs)\n", shape,
               n > 0 ? e / n : 0, n > 0 ? plain / n : 0);
  }
  (void)(*embedded)->Close();
  embedded->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  fmt::print("goal: at least 1 000 000 rows/s embedded, one insert per block: {}\n",
             embeddedPerBlock >= 1e6 ? "met" : "not met");
  return 0;
}

}  // namespace
}  // namespace torvi::clickhouse::bench

int main() { return torvi::clickhouse::bench::Run(); }

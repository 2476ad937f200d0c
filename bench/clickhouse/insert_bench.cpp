// Inserts 1 000 000 sink-shaped rows in blocks of 10 000 into a throw-away
// local clickhouse-server, through this client (rows appended and encoded
// during the run) and through Debian's clickhouse-client reading the same
// rows from a Native file, and prints the median of three runs of each.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clickhouse/client.hpp"
#include "clickhouse/test_server.hpp"
#include "telemetry_rows.hpp"

namespace torvi::clickhouse::bench {
namespace {

using Clock = std::chrono::steady_clock;
// With these values each client run flushes 100 full blocks and leaves no rows for Send, and
// WriteNativeFile writes exactly 100 blocks, because kRows is a whole multiple of kBlockRows.
constexpr uint64_t kRows = 1000000;
constexpr uint64_t kBlockRows = 10000;
// The summary line in measure prints secs[0], secs[1] and secs[2] by index, so it needs at least
// three runs.
constexpr int kRuns = 3;
constexpr char kTable[] = "default.bench_insert";

// Each call makes a fresh five-minute deadline from the background context, so every Exec, Query,
// Flush and Send is bounded separately rather than the run as a whole; only the first element of
// the returned pair is kept.
Context Timeout() {
  return Context::WithTimeout(Context::Background(), std::chrono::minutes(5)).first;
}

// The views point into the names held by specs, so specs must outlive the result; in Run both are
// locals that live until Run returns.
std::vector<std::string_view> ColumnNames(const std::vector<ColumnSpec>& specs) {
  std::vector<std::string_view> names;
  for (const auto& s : specs) names.push_back(s.name);
  return names;
}

// Rows are appended one by one, and after every kBlockRows-th row the pending block is flushed.
// For example, i = 9999 gives (i + 1) % 10000 == 0 and triggers the first flush. Any failing
// append or flush returns at once and leaves the batch unsent.
Status InsertWithClient(Client& client, const std::vector<std::string_view>& names) {
  auto batch = client.PrepareBatch(Timeout(), kTable, names);
  if (!batch) return std::unexpected(batch.error());
  for (uint64_t i = 0; i < kRows; ++i) {
    if (auto st = AppendTelemetryRow(batch->Block(), i); !st) return st;
    if ((i + 1) % kBlockRows == 0) {
      if (auto st = batch->Flush(Timeout()); !st) return st;
    }
  }
  // The status of Send becomes the result of the whole insert.
  return batch->Send(Timeout());
}

// The pid in the path keeps concurrent runs from sharing a file. Each block of 10 000 rows is
// encoded and written one after another, so the file is a sequence of blocks that
// clickhouse-client reads as FORMAT Native.
std::string WriteNativeFile(const std::vector<ColumnSpec>& specs) {
  const std::string path = fmt::format("/tmp/torvi-bench-{}.native", ::getpid());
  auto block = InsertBlock::Create(specs);
  std::ofstream file(path, std::ios::binary);
  std::string out;
  for (uint64_t i = 0; i < kRows; ++i) {
    (void)AppendTelemetryRow(*block, i);
    if ((i + 1) % kBlockRows == 0) {
      out.clear();
      block->Encode(out, false);
      file.write(out.data(), static_cast<std::streamsize>(out.size()));
      block->Clear();
    }
  }
  return path;
}

// The vector is taken by value so that sorting leaves the caller's run order intact; measure still
// prints secs in run order afterwards. For an even count it returns the upper of the two middle
// values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Run() {
  testing::TestServer server;
  if (!server.ok()) {
    fmt::print(stderr, "server did not start:\n{}\n", server.log());
    return 1;
  }
  // Shared by every variant; each variant copies it and changes only protocol, compression and,
  // for HTTP, the address.
  Options base;
  base.address = server.Address(server.native());
  base.user = "torvi";
  base.password = "s3cret pass";
  base.settings = {{"max_execution_time", "600"}};
  auto admin = Client::Open(base);
  if (!admin) return 1;
  // DateTime rather than DateTime64, matching the type TableDdl creates on the local server.
  const auto specs = TelemetryColumns("DateTime('UTC')");
  const auto names = ColumnNames(specs);

  // Dropping and recreating gives every run an empty table, so count() sees only that run's rows;
  // && skips the CREATE if the DROP fails.
  auto reset = [&]() -> bool {
    return (*admin)->Exec(Timeout(), std::string("DROP TABLE IF EXISTS ") + kTable) &&
           (*admin)->Exec(Timeout(), TableDdl(kTable));
  };
  // Returns the first cell as text, or "?" when the query fails or returns nothing. "?" never
  // equals "1000000", so such a run is reported as failed.
  auto count = [&]() -> std::string {
    auto r = (*admin)->Query(Timeout(), std::string("SELECT count() FROM ") + kTable);
    return r && !r->columns.empty() && !r->columns[0].values.empty() ? r->columns[0].values[0]
                                                                     : "?";
  };
  // Only run() is timed, not reset or count. A failed run is reported but its time still enters
  // the median. If reset fails, measure returns 0.0 without printing a summary.
  auto measure = [&](const char* name, const std::function<bool()>& run) {
    std::vector<double> secs;
    for (int k = 0; k < kRuns; ++k) {
      if (!reset()) {
        fmt::print(stderr, "{}: cannot reset the table\n", name);
        return 0.0;
      }
      const auto start = Clock::now();
      const bool ok = run();
      secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      const std::string rows = count();
      if (!ok || rows != std::to_string(kRows))
        fmt::print(stderr, "{}: run failed ({} rows)\n", name, rows);
    }
    const double m = Median(secs);
    // Throughput is kRows divided by the median; a median of 2.0 s prints 500000 rows/s.
    fmt::print("{:<34} median {:6.3f} s  {:9.0f} rows/s  (runs: {:.3f} {:.3f} {:.3f})\n", name, m,
               kRows / m, secs[0], secs[1], secs[2]);
    return m;
  };

  struct Variant {
    const char* name;
    Protocol protocol;
    bool compression;
  };
  std::vector<std::pair<std::string, double>> results;
  // Both native variants use the native port, and the HTTP variant switches to server.http().
  for (const Variant& v : {Variant{"torvi native, LZ4", Protocol::kNative, true},
                           Variant{"torvi native, uncompressed", Protocol::kNative, false},
                           Variant{"torvi HTTP, LZ4", Protocol::kHttp, true}}) {
    Options o = base;
    o.protocol = v.protocol;
    o.compression = v.compression;
    if (v.protocol == Protocol::kHttp) o.address = server.Address(server.http());
    auto client = Client::Open(o);
    if (!client) return 1;
    // The lambda captures client by reference, which is valid because measure finishes within this
    // loop iteration.
    results.emplace_back(v.name, measure(v.name, [&] {
                           auto st = InsertWithClient(**client, names);
                           if (!st) fmt::print(stderr, "{}: {}\n", v.name, st.error().Message());
                           return st.has_value();
                         }));
  }
  // The file is written once, outside any timed section, and is reused for all three reference
  // runs.
  const std::string file = WriteNativeFile(specs);
  const std::string cmd = fmt::format(
      "clickhouse-client --host 127.0.0.1 --port {} --user torvi --password 's3cret pass' "
      "--query 'INSERT INTO {} FORMAT Native' < {}",
      server.native(), kTable, file);
  // A run counts as successful only when the shell command returns 0.
  const double reference =
      measure("clickhouse-client, Native file", [&] { return std::system(cmd.c_str()) == 0; });
  std::remove(file.c_str());
  for (const auto& [name, secs] : results) {
    // The ratio is reference time over client time. For example, 4.0 s against 2.0 s prints 2.00x,
    // so values above 1 mean faster than clickhouse-client.
    fmt::print("{:<34} {:.2f}x the speed of clickhouse-client\n", name, reference / secs);
  }
  return 0;
}

}  // namespace
}  // namespace torvi::clickhouse::bench

int main() { return torvi::clickhouse::bench::Run(); }

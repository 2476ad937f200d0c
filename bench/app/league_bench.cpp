// A league's load through the whole chain on this machine: cars (the
// program's NATS sink, one per thread) -> a three-server JetStream cluster
// (stream on all three) -> `torvi-client ingest` (the built program) ->
// Debian's ClickHouse 18.x, all on loopback.
//
//   1. Throughput: CARS cars publish FRAMES frames each as fast as the
//      cluster takes them (frames/s acknowledged); then the stream is
//      written into ClickHouse by one ingest process, and again by two
//      (a consumer and a database of their own each): frames/s stored.
//   2. A 60-car league at 60 Hz (3,600 frames/s offered, paced) for
//      SECONDS with two ingest processes: frames/s stored against offered
//      over the window after a warm-up, the consumer's lag each second
//      (largest, last), and the CPU share of one core of the cars (this
//      process), the three servers, the ingest processes and ClickHouse.
//
// The ingest fetches and inserts BATCH messages at a time; with TABLE, every
// car's frames go to that one table instead of a table per car. FRAMES=0
// leaves out the throughput part.
//
//   bench_league [CARS=20] [FRAMES=3000] [SECONDS=30] [BATCH=1000] [TABLE]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/league_harness.hpp"
#include "clickhouse/test_server.hpp"

namespace {

using namespace torvi::league;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time (user + system) of a process so far, in seconds; 0 when gone.
double CpuSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string Uptime() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load average {} {} {}", a, b, c);
}

uint64_t StoredRows(const std::string& addr, const std::string& db) {
  // Parts' row counts: cheap, and copies are none without redeliveries.
  auto r = QueryRows(addr, fmt::format("SELECT sum(rows) FROM system.parts WHERE database = '{}' "
                                       "AND active",
                                       db));
  return r.size() == 1 ? std::stoull(r[0][0]) : 0;
}

struct Rig {
  torvi::testing::TempDir dir;
  torvi::clickhouse::testing::TestServer clickhouse;
  Cluster cluster{dir.Path().string()};
  std::string addr = clickhouse.Address(clickhouse.native());
  torvi::nats::testing::LogCapture log;

  bool Ok() {
    if (!clickhouse.ok()) return fmt::print(stderr, "clickhouse: {}\n", clickhouse.log()), false;
    if (!cluster.StartError().empty()) {
      return fmt::print(stderr, "nats: {}\n", cluster.StartError()), false;
    }
    if (!cluster.MakeStream(60s)) return fmt::print(stderr, "no stream\n"), false;
    return true;
  }
  std::vector<std::unique_ptr<Car>> Cars(int n, int first) {
    std::vector<std::unique_ptr<Car>> cars;
    for (int i = 0; i < n; ++i) {
      torvi::nats::Config cfg;
      cfg.URL = cluster.URLs();
      cfg.Replicas = 3;
      cars.push_back(std::make_unique<Car>(first + i, cfg, log.Log()));
    }
    return cars;
  }
  int batch = 1000;
  std::string table;
  std::unique_ptr<torvi::testing::Process> Ingest(const std::string& db,
                                                  const std::string& consumer) {
    std::vector<std::string> args = {"-ingest.consumer=" + consumer,
                                     fmt::format("-ingest.batch-size={}", batch),
                                     "-metrics.enabled=false", "-log.interval=5s"};
    if (!table.empty()) args.push_back("-clickhouse.table=" + table);
    return StartIngest(cluster.URLs(), addr, db, dir.Path().string(), std::move(args));
  }
  std::vector<int> ServerPids() {
    return {cluster.Node(0).Pid(), cluster.Node(1).Pid(), cluster.Node(2).Pid()};
  }
};

double Sum(const std::vector<int>& pids) {
  double s = 0;
  for (int p : pids) s += CpuSeconds(p);
  return s;
}

// The stream written into a database by `processes` ingest processes;
// frames/s from their start to the last row.
void IngestRun(Rig& rig, int processes, uint64_t total) {
  const std::string db = fmt::format("bench_ingest_{}", processes);
  ExecOn(rig.addr, "CREATE DATABASE IF NOT EXISTS " + db);
  const double chBefore = CpuSeconds(rig.clickhouse.Pid());
  const auto start = Clock::now();
  std::vector<std::unique_ptr<torvi::testing::Process>> ingest;
  for (int i = 0; i < processes; ++i) ingest.push_back(rig.Ingest(db, db));
  uint64_t stored = 0;
  while ((stored = StoredRows(rig.addr, db)) < total && Clock::now() - start < 300s) {
    std::this_thread::sleep_for(50ms);
  }
  const double took = Seconds(Clock::now() - start);
  std::vector<int> pids;
  for (auto& p : ingest) pids.push_back(p->Pid());
  const double ingestCpu = Sum(pids);
  const double chCpu = CpuSeconds(rig.clickhouse.Pid()) - chBefore;
  for (auto& p : ingest) {
    p->Signal(SIGINT);
    (void)p->Wait(60s);
  }
  fmt::print(
      "| ingest x{} | {} of {} frames | {:6.2f} s | {:8.0f} frames/s | ingest CPU {:5.1f} % "
      "| ClickHouse CPU {:5.1f} % |\n",
      processes, stored, total, took, static_cast<double>(stored) / took, 100 * ingestCpu / took,
      100 * chCpu / took);
}

}  // namespace

int main(int argc, char** argv) {
  const int cars = argc > 1 ? std::atoi(argv[1]) : 20;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  Rig rig;
  rig.batch = argc > 4 ? std::atoi(argv[4]) : 1000;
  rig.table = argc > 5 ? argv[5] : "";
  if (!rig.Ok()) return 1;
  fmt::print("{} ({} cores); ingest batches of {} messages, {}\n", Uptime(),
             std::thread::hardware_concurrency(), rig.batch,
             rig.table.empty() ? "a table per car" : "one table " + rig.table);

  // 1. Throughput.
  if (frames > 0) {
    const uint64_t total = static_cast<uint64_t>(cars) * static_cast<uint64_t>(frames);
    auto fleet = rig.Cars(cars, 1);
    const auto pids = rig.ServerPids();
    const double serversBefore = Sum(pids);
    const double selfBefore = CpuSeconds(::getpid());
    const auto start = Clock::now();
    for (auto& c : fleet) c->Run(0, frames);
    auto published = [&] {
      uint64_t n = 0;
      for (auto& c : fleet) n += static_cast<uint64_t>(c->Stats().framesPublished);
      return n;
    };
    while (published() < total && Clock::now() - start < 300s) {
      std::this_thread::sleep_for(10ms);
    }
    const double took = Seconds(Clock::now() - start);
    fmt::print("\nthroughput, {} cars x {} frames unpaced, one frame per message:\n", cars, frames);
    fmt::print(
        "| publish   | {} of {} frames | {:6.2f} s | {:8.0f} frames/s | cars CPU {:5.1f} % "
        "| servers CPU {:5.1f} % |\n",
        published(), total, took, static_cast<double>(published()) / took,
        100 * (CpuSeconds(::getpid()) - selfBefore) / took,
        100 * (Sum(pids) - serversBefore) / took);
    for (auto& c : fleet) (void)c->Close(60s);
    IngestRun(rig, 1, total);
    IngestRun(rig, 2, total);
  }

  // 2. A 60-car league at 60 Hz.
  {
    constexpr int kLeague = 60;
    constexpr double kHz = 60;
    const std::string db = "bench_league";
    const char* consumer = "bench-league";
    ExecOn(rig.addr, "CREATE DATABASE IF NOT EXISTS " + db);
    std::vector<std::unique_ptr<torvi::testing::Process>> ingest;
    for (int i = 0; i < 2; ++i) ingest.push_back(rig.Ingest(db, consumer));
    for (auto& p : ingest) (void)p->WaitForStderr("[Torvi] Ingest running. Ready.", 60s);
    // The stream holds the throughput run's frames: the league's consumer
    // starts at the beginning, so it is caught up first.
    const uint64_t backlog =
        frames > 0 ? static_cast<uint64_t>(cars) * static_cast<uint64_t>(frames) : 0;
    const auto catchUp = Clock::now();
    while (StoredRows(rig.addr, db) < backlog && Clock::now() - catchUp < 300s) {
      std::this_thread::sleep_for(50ms);
    }
    auto fleet = rig.Cars(kLeague, 1000);
    for (auto& c : fleet) c->Run(kHz);
    // Warm-up: every car connected and publishing.
    std::this_thread::sleep_for(5s);
    std::vector<int> ingestPids;
    for (auto& p : ingest) ingestPids.push_back(p->Pid());
    const auto servers = rig.ServerPids();
    auto pushed = [&] {
      uint64_t n = 0;
      for (auto& c : fleet) n += static_cast<uint64_t>(c->Pushed());
      return n;
    };
    const double self0 = CpuSeconds(::getpid()), servers0 = Sum(servers), ingest0 = Sum(ingestPids),
                 ch0 = CpuSeconds(rig.clickhouse.Pid());
    const uint64_t pushed0 = pushed(), stored0 = StoredRows(rig.addr, db);
    const auto start = Clock::now();
    int64_t maxLag = 0, lastLag = 0;
    for (int s = 0; s < seconds; ++s) {
      std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
      const ConsumerState c = Consumer(rig.cluster.URLs(), consumer);
      lastLag = c.pending + c.ackPending;
      maxLag = std::max(maxLag, lastLag);
    }
    const double took = Seconds(Clock::now() - start);
    const uint64_t offered = pushed() - pushed0, stored = StoredRows(rig.addr, db) - stored0;
    const double self = CpuSeconds(::getpid()) - self0, srv = Sum(servers) - servers0,
                 ing = Sum(ingestPids) - ingest0, ch = CpuSeconds(rig.clickhouse.Pid()) - ch0;
    fmt::print(
        "\nleague: {} cars x {:.0f} Hz paced, 2 ingest processes, {:.0f} s after a 5 s "
        "warm-up:\n",
        kLeague, kHz, took);
    fmt::print(
        "| offered {:6.0f} frames/s | stored {:6.0f} frames/s | lag (messages) max {} last "
        "{} |\n",
        static_cast<double>(offered) / took, static_cast<double>(stored) / took, maxLag, lastLag);
    fmt::print(
        "| CPU of one core: cars {:5.1f} % | 3 servers {:5.1f} % | 2 ingest {:5.1f} % | "
        "ClickHouse {:5.1f} % |\n",
        100 * self / took, 100 * srv / took, 100 * ing / took, 100 * ch / took);
    for (auto& c : fleet) c->Stop();
    const uint64_t total = backlog + pushed();
    for (auto& c : fleet) (void)c->Close(60s);
    const auto drain = Clock::now();
    while (StoredRows(rig.addr, db) < total && Clock::now() - drain < 120s) {
      std::this_thread::sleep_for(50ms);
    }
    fmt::print("| all stored {} of {} frames {:.2f} s after the cars closed |\n",
               StoredRows(rig.addr, db), total, Seconds(Clock::now() - drain));
    for (auto& p : ingest) {
      p->Signal(SIGINT);
      (void)p->Wait(60s);
    }
  }
  fmt::print("{}\n", Uptime());
  return 0;
}

// The Grafana dashboard's every query, run by the embedded engine on what
// the built program stores from replays: the bundled stint (laps, no
// position), a real recording (no full lap) and the real drive made into a
// lap (a lap with the recorded position). Variables are filled as Grafana fills them,
// each from the values its own query gives, so no query can break unseen.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "clickhouse/embedded.hpp"
#include "irsdk/ibt_writer.hpp"
#include "irsdk/layout.hpp"
#include "irsdk/replay_reader.hpp"
#include "support/process.hpp"
#include "support/recordings.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/lap_tracker.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";
const std::string kDashboard =
    std::string(TORVI_SOURCE_DIR) + "/dashboards/grafana/torvi-laps.json";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A query with the dashboard's variables filled in: ${name:sqlstring} as a
// quoted SQL string, ${name} and $name as the text. Anything left that looks
// like a variable or a macro fails the test.
std::string Fill(std::string sql, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    std::string quoted = "'";
    for (char c : value) {
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "'";
    for (const auto& [from, to] :
         {std::pair{"${" + name + ":sqlstring}", quoted}, std::pair{"${" + name + "}", value},
          std::pair{"$" + name, value}}) {
      for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at)) {
        sql.replace(at, from.size(), to);
        at += to.size();
      }
    }
  }
  EXPECT_EQ(sql.find('$'), std::string::npos) << "unfilled variable or macro in:\n" << sql;
  return sql;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The offset of a variable in a record, from the file's descriptors.
int32_t OffsetOf(const std::string& file, std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const int32_t numVars = irsdk::LoadLE<int32_t>(bytes + 24);
  const int32_t varOffset = irsdk::LoadLE<int32_t>(bytes + 28);
  for (int32_t i = 0; i < numVars; ++i) {
    const char* v = file.data() + varOffset + 144 * i;
    if (std::string_view(v + 16, strnlen(v + 16, 32)) == name) {
      return irsdk::LoadLE<int32_t>(bytes + varOffset + 144 * i + 4);
    }
  }
  return -1;
}

// The real recording's drive (out of the pit stall, off the track, an
// incident), up to where it gets furthest round the lap, stretched over one
// lap of distance between two line crossings: a recording with one full lap
// that has the simulator's own position, time and pedals.
std::string RealDriveAsALap(const testing::TempDir& dir) {
  std::string file = Slurp(testing::Recording("disk_amg_lap.ibt"));
  auto* bytes = reinterpret_cast<uint8_t*>(file.data());
  const int32_t bufLen = irsdk::LoadLE<int32_t>(bytes + 36);
  const int32_t dataStart = irsdk::LoadLE<int32_t>(bytes + 52);
  const int32_t records = irsdk::LoadLE<int32_t>(bytes + 140);
  const int32_t pctAt = OffsetOf(file, "LapDistPct");
  const int32_t distAt = OffsetOf(file, "LapDist");
  const int32_t lapAt = OffsetOf(file, "Lap");
  auto at = [&](int32_t record, int32_t offset) {
    return bytes + dataStart + static_cast<ptrdiff_t>(record) * bufLen + offset;
  };
  std::vector<double> pct;
  for (int32_t r = 0; r < records; ++r) pct.push_back(irsdk::LoadLE<float>(at(r, pctAt)));
  const int32_t furthest =
      static_cast<int32_t>(std::max_element(pct.begin(), pct.end()) - pct.begin());
  const double lo = pct[1], hi = pct[static_cast<size_t>(furthest)];
  constexpr double kEdge = 1e-4;
  const double scale = (1 - 2 * kEdge) / (hi - lo);
  const double length = irsdk::LoadLE<float>(at(1, distAt)) / lo * (hi - lo) / (1 - 2 * kEdge);
  for (int32_t r = 0; r < records; ++r) {
    double p = r == 0 ? 1 - kEdge : kEdge + (pct[static_cast<size_t>(r)] - lo) * scale;
    const int32_t lap = r == 0 ? 0 : r <= furthest ? 1 : 2;
    if (lap == 2) p = kEdge + (pct[static_cast<size_t>(r)] - hi) * scale;
    if (p < 0) p += 1;
    const float pct32 = static_cast<float>(p), dist = static_cast<float>(p * length);
    std::memcpy(at(r, pctAt), &pct32, 4);
    std::memcpy(at(r, distAt), &dist, 4);
    std::memcpy(at(r, lapAt), &lap, 4);
  }
  const std::string path = dir.File("real_drive_as_a_lap.ibt");
  EXPECT_TRUE(irsdk::WriteFileBytes(path, file).has_value());
  return path;
}

struct Panel {
  std::string title;
  std::vector<std::string> queries;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the embedded engine cannot run under sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

TEST(GrafanaDashboardTest, EveryQueryRunsOnStoredReplays) {
  TORVI_SKIP_WITHOUT_RECORDINGS();
  SKIP_UNDER_SANITIZERS();
  testing::TempDir dir;
  const std::string store = dir.File("store");
  for (const std::string& file :
       {kSample, testing::Recording("disk_amg_lap.ibt"), RealDriveAsALap(dir)}) {
    Process replay(
        {kBinary, "-tui=false", "-replay.file=" + file, "-replay.loop=false",
         "-replay.unpaced=true", "-metrics.enabled=false", "-clickhouse.addr=local:" + store},
        {"PATH=/usr/bin:/bin", "TZ=UTC"}, dir.Path().string());
    ASSERT_EQ(replay.Wait(120s), 0) << replay.Stderr();
  }

  const YAML::Node dashboard = YAML::LoadFile(kDashboard);
  std::vector<std::pair<std::string, std::string>> variables;  // name, query, in order
  for (const auto& v : dashboard["templating"]["list"]) {
    if (v["type"].as<std::string>() == "query") {
      variables.emplace_back(v["name"].as<std::string>(), v["query"].as<std::string>());
    }
  }
  std::vector<Panel> panels;
  for (const auto& p : dashboard["panels"]) {
    Panel panel{p["title"].as<std::string>(), {}};
    for (const auto& t : p["targets"]) {
      EXPECT_EQ(t["datasource"]["type"].as<std::string>(), "grafana-clickhouse-datasource");
      panel.queries.push_back(t["rawSql"].as<std::string>());
    }
    panels.push_back(std::move(panel));
  }
  ASSERT_EQ(variables.size(), 4u);  // session, session_id, lap_a, lap_b
  ASSERT_EQ(panels.size(), 5u);

  auto engine = clickhouse::EmbeddedEngine::Open(store, "");
  ASSERT_TRUE(engine.has_value()) << engine.error().Message();
  auto run = [&](const std::string& sql) -> std::vector<std::string> {
    auto out = (*engine)->Query(sql, "TSV");
    EXPECT_TRUE(out.has_value()) << sql << "\n" << (out ? "" : out.error().Message());
    return out ? Lines(*out) : std::vector<std::string>{};
  };

  // The variables one after the other, each from its own query; the laps
  // take the first and the last lap the session has.
  std::map<std::string, std::string> vars = {{"database", "default"}, {"ds", "clickhouse"}};
  const auto sessions = run(Fill(variables[0].second, vars));
  ASSERT_EQ(sessions.size(), 3u);
  int withLaps = 0, mappedByPosition = 0;
  for (const std::string& session : sessions) {
    SCOPED_TRACE(session);
    vars["session"] = session;
    const auto ids = run(Fill(variables[1].second, vars));
    vars["session_id"] = ids.empty() ? "" : ids.front();
    const auto laps = run(Fill(variables[2].second, vars));
    EXPECT_EQ(run(Fill(variables[3].second, vars)), laps);
    vars["lap_a"] = laps.empty() ? "" : laps.front();
    vars["lap_b"] = laps.empty() ? "" : laps.back();
    withLaps += !laps.empty();
    for (const Panel& panel : panels) {
      for (const std::string& sql : panel.queries) {
        const auto rows = run(Fill(sql, vars));
        // Every panel shows something for a session with laps.
        if (!laps.empty()) {
          EXPECT_FALSE(rows.empty()) << panel.title;
        }
        for (const std::string& row : rows) {
          EXPECT_EQ(row.find("nan"), std::string::npos) << panel.title << ": " << row;
        }
      }
    }
    if (laps.empty()) continue;

    // The track map: the recorded positions where the lap has them (one
    // point each, spread over the hundreds of metres the car drove), else
    // one point per frame of the lap.
    const auto path = run(Fill(
        "SELECT length(path_lat) FROM `${database}`.`${session}_laps` WHERE lap = ${lap_a}", vars));
    const auto map = run(Fill(panels[4].queries[0], vars));
    ASSERT_EQ(path.size(), 1u);
    if (path[0] != "0") {
      ++mappedByPosition;
      EXPECT_EQ(std::to_string(map.size()), path[0]);
      double reach = 0;
      for (const std::string& row : map) {
        const double x = std::stod(row), y = std::stod(row.substr(row.find('\t') + 1));
        reach = std::max(reach, std::hypot(x, y));
      }
      EXPECT_GT(reach, 200) << map.back();
      EXPECT_LT(reach, 2000) << map.back();
      continue;
    }
    EXPECT_GT(map.size(), 1000u);

    // The lap table's times are the tracker's on the same file.
    telemetry::LapTracker tracker;
    std::vector<telemetry::Lap> want;
    irsdk::ReplayReader reader(kSample, false, irsdk::ReplayReader::kUnpaced);
    auto ctx = Context::Background();
    ASSERT_TRUE(reader.Connect(ctx).has_value());
    while (auto f = reader.ReadFrame(ctx)) {
      if (auto lap = tracker.Add(**f)) want.push_back(*lap);
    }
    if (auto lap = tracker.Finish()) want.push_back(*lap);
    const auto rows = run(Fill(panels[0].queries[0], vars));
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const int ms = static_cast<int>(std::lround(want[i].Time * 1000));
      EXPECT_EQ(
          rows[i].substr(0, rows[i].find('\t', rows[i].find('\t') + 1)),
          fmt::format("{}\t{}:{:02}.{:03}", want[i].Number, ms / 60000, ms / 1000 % 60, ms % 1000));
    }
  }
  EXPECT_EQ(withLaps, 2);
  EXPECT_EQ(mappedByPosition, 1);
}

}  // namespace
}  // namespace torvi

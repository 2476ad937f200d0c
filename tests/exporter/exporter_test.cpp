/*
 * Checks the exporter's in-memory metrics without starting any HTTP server. Each test builds an
 * Exporter with an empty address and path, then feeds it frames through UpdateFromFrame or calls
 * through the clickhouse and nats hook interfaces. It then renders Scrape output and reads it back
 * with ParseScrape into a map from full series name to value. MakeFrame and Sample keep each case
 * down to the fields and series it cares about. Together the tests pin the family count and order,
 * how frame fields become gauges, the flag masks, disconnect handling, the batch histogram buckets
 * and the ingest counters.
 */
#include "exporter/exporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "scrape.hpp"

namespace torvi::exporter {
namespace {

using telemetry::Frame;
using telemetry::FramePtr;
using testing::ParseScrape;

// Starts from a default Frame and lets the caller set only the fields a case needs, so every other
// field keeps its default value.
FramePtr MakeFrame(const std::function<void(Frame&)>& edit) {
  auto f = std::make_shared<Frame>();
  edit(*f);
  return f;
}

// Scrapes in text format and looks up one series by its full name, labels included. A missing
// series gives -12345, a value no expectation uses, so a lookup miss fails the comparison instead
// of throwing.
double Sample(const Exporter& e, const std::string& series) {
  const auto scrape = ParseScrape(e.Scrape(ExpositionFormat::kText));
  const auto it = scrape.samples.find(series);
  return it == scrape.samples.end() ? -12345 : it->second;
}

// The six per-flag gauges, walked for every mask so that each gauge not named by a case is checked
// to be 0.
constexpr const char* kFlagGauges[] = {"iracing_flag_green",   "iracing_flag_yellow",
                                       "iracing_flag_white",   "iracing_flag_checkered",
                                       "iracing_flag_caution", "iracing_flag_black"};

// A fresh exporter with empty address and path reports ":2112" and "/metrics", lists every family
// at zero in both formats, and holds no frame.
TEST(Exporter, ScrapeBeforeAnyFrameListsAllMetricsAtZero) {
  Exporter e("", "");
  EXPECT_EQ(e.ListenAddr(), ":2112");
  EXPECT_EQ(e.Path(), "/metrics");
  for (const ExpositionFormat format : {ExpositionFormat::kText, ExpositionFormat::kOpenMetrics}) {
    const auto scrape = ParseScrape(e.Scrape(format));
    // Both formats must carry the same 53 families, one TYPE and one HELP line each, so the two
    // renderings differ only in layout.
    ASSERT_EQ(scrape.types.size(), 53u);
    ASSERT_EQ(scrape.helps.size(), 53u);
    // 35 gauges, 17 counters, and a histogram of 12 buckets, sum and count.
    EXPECT_EQ(scrape.samples.size(), 35u + 17u + 14u);
    // Histogram buckets included, every series starts at 0, iracing_connected too.
    for (const auto& [series, value] : scrape.samples) EXPECT_EQ(value, 0) << series;
  }
  // These indices pin the registration order. The 34 iracing gauges sit at 0 to 33 and the torvi
  // families follow from 34. The ingest lag gauge at 51 makes the 35th gauge, so adding a family
  // shifts these indices.
  const auto types = ParseScrape(e.Scrape(ExpositionFormat::kText)).types;
  EXPECT_EQ(types.front(), "iracing_connected gauge");
  EXPECT_EQ(types[9], "iracing_speed_mph gauge");
  EXPECT_EQ(types[33], "iracing_flag_black gauge");
  EXPECT_EQ(types[34], "torvi_telemetry_frames_read_total counter");
  EXPECT_EQ(types[35], "torvi_clickhouse_records_inserted_total counter");
  EXPECT_EQ(types[36], "torvi_clickhouse_insert_errors_total counter");
  EXPECT_EQ(types[37], "torvi_clickhouse_batch_duration_seconds histogram");
  EXPECT_EQ(types[38], "torvi_clickhouse_frames_dropped_total counter");
  EXPECT_EQ(types[43], "torvi_nats_frames_dropped_total counter");
  EXPECT_EQ(types[44], "torvi_nats_messages_resent_total counter");
  EXPECT_EQ(types[45], "torvi_nats_frames_spooled_total counter");
  EXPECT_EQ(types[46], "torvi_ingest_batches_total counter");
  EXPECT_EQ(types[51], "torvi_ingest_consumer_lag_messages gauge");
  EXPECT_EQ(types[52], "torvi_telemetry_nonfinite_values_total counter");
  EXPECT_EQ(e.LastFrame(), nullptr);
}

// Each case gets a fresh exporter and a single frame, and only the series it names are compared. A
// NaN expectation is checked with isnan, because NaN never compares equal to itself.
TEST(Exporter, GaugesFollowTheFrame) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> edit;
    std::map<std::string, double> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Speed is in metres per second: 10 gives 36 km/h (10 × 3.6). The mph fallback is computed in
  // float and then widened, so each expectation repeats that float arithmetic to match its
  // rounding. Steering degrees are expected as radians widened to double, times 180/π in double,
  // then rounded to float. An all-ones flag word must read 4294967295, not -1.
  const std::vector<Case> cases = {
      {"speed falls back to a 32-bit product when the stored mph is 0",
       [](Frame& f) { f.Speed = 10; },
       {{"iracing_speed_mph", static_cast<double>(10.0f * 2.2369363f)},
        {"iracing_speed_kmh", 36},
        {"iracing_speed_meters_per_sec", 10}}},
      {"stored mph wins; km/h always from Speed",
       [](Frame& f) {
         // With a stored mph of 50 the mph gauge takes it as is, while km/h still comes from Speed
         // and stays 36.
         f.Speed = 10;
         f.SpeedMPHVal = 50;
       },
       {{"iracing_speed_mph", 50}, {"iracing_speed_kmh", 36}}},
      {"negative zero mph also falls back",
       [](Frame& f) {
         // -0.0f compares equal to 0, so it takes the same fallback as +0 and gives 20 × 2.2369363
         // in float.
         f.Speed = 20;
         f.SpeedMPHVal = -0.0f;
       },
       {{"iracing_speed_mph", static_cast<double>(20.0f * 2.2369363f)}}},
      {"32-bit fields are widened exactly, the lap fraction is not scaled",
       [](Frame& f) {
         // Each float is expected as that same float literal widened to double, not the decimal it
         // was written as. LapDistPct 0.5 reads 0.5, not 50, and the negative tick and gear pass
         // through signed.
         f.Throttle = 0.45f;
         f.LapDistPct = 0.5f;
         f.FuelLevelPct = 0.3f;
         f.SessionTime = 12.3456;
         f.SessionTick = -7;
         f.Gear = -1;
       },
       {{"iracing_throttle_ratio", static_cast<double>(0.45f)},
        {"iracing_lap_distance_percent", 0.5},
        {"iracing_fuel_level_percent", static_cast<double>(0.3f)},
        {"iracing_session_time_seconds", 12.3456},
        {"iracing_session_tick", -7},
        {"iracing_gear", -1}}},
      {"steering degrees are a 64-bit product rounded to 32 bits",
       [](Frame& f) { f.SteeringWheelAngle = 0.3f; },
       {{"iracing_steering_angle_rad", static_cast<double>(0.3f)},
        {"iracing_steering_angle_deg",
         static_cast<double>(static_cast<float>(static_cast<double>(0.3f) * 57.29577951308232))}}},
      {"all flag bits: the raw word stays unsigned and every flag is on",
       [](Frame& f) { f.SessionFlags = 0xFFFFFFFFu; },
       {{"iracing_session_flags_raw", 4294967295.0},
        {"iracing_flag_green", 1},
        {"iracing_flag_yellow", 1},
        {"iracing_flag_white", 1},
        {"iracing_flag_checkered", 1},
        {"iracing_flag_caution", 1},
        {"iracing_flag_black", 1}}},
      {"a NaN stored mph is set unchanged",
       [nan](Frame& f) {
         // A NaN stored mph is not treated like 0: it is exported as NaN and raises the non-finite
         // counter by one.
         f.Speed = 10;
         f.SpeedMPHVal = nan;
       },
       {{"iracing_speed_mph", std::numeric_limits<double>::quiet_NaN()},
        {"torvi_telemetry_nonfinite_values_total", 1}}},
      {"infinities are counted as values JSON writes as null",
       [](Frame& f) {
         // One float and one double infinity give a non-finite count of 2, so both widths are
         // checked.
         f.RPM = std::numeric_limits<float>::infinity();
         f.SessionTime = -std::numeric_limits<double>::infinity();
       },
       {{"torvi_telemetry_nonfinite_values_total", 2}}},
  };
  for (const Case& c : cases) {
    Exporter e("", "");
    e.UpdateFromFrame(MakeFrame(c.edit));
    const auto samples = ParseScrape(e.Scrape(ExpositionFormat::kText)).samples;
    for (const auto& [series, want] : c.want) {
      // ASSERT ends the case here, so the at() calls below never throw on an absent series.
      ASSERT_TRUE(samples.contains(series)) << series;
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(samples.at(series))) << c.name << ": " << series;
      } else {
        EXPECT_EQ(samples.at(series), want) << c.name << ": " << series;
      }
    }
    // Any non-null frame, whatever it holds, sets connected to 1 and raises frames_read by exactly
    // one.
    EXPECT_EQ(samples.at("iracing_connected"), 1) << c.name;
    EXPECT_EQ(samples.at("torvi_telemetry_frames_read_total"), 1) << c.name;
  }
}

// Each mask alone lights at most one flag gauge. 0x8 and 0x100 both mean yellow and 0x4000 and
// 0x8000 both mean caution. 0x10, 0x20, 0x400 and the top four bits light none.
TEST(Exporter, FlagGaugesFollowTheirMasksOnly) {
  struct Case {
    uint32_t flags;
    const char* on;  // the one flag gauge that is 1, or null for none
  };
  const Case cases[] = {
      {0x4, "iracing_flag_green"},
      {0x8, "iracing_flag_yellow"},
      {0x100, "iracing_flag_yellow"},
      {0x2, "iracing_flag_white"},
      {0x1, "iracing_flag_checkered"},
      {0x4000, "iracing_flag_caution"},
      {0x8000, "iracing_flag_caution"},
      {0x10000, "iracing_flag_black"},
      {0x10, nullptr},
      {0xF0000000u | 0x400 | 0x20, nullptr},
  };
  for (const Case& c : cases) {
    Exporter e("", "");
    e.UpdateFromFrame(MakeFrame([&](Frame& f) { f.SessionFlags = c.flags; }));
    const auto samples = ParseScrape(e.Scrape(ExpositionFormat::kText)).samples;
    for (const char* gauge : kFlagGauges) {
      // A null c.on makes every gauge expect 0.
      const bool on = c.on != nullptr && std::string(gauge) == c.on;
      EXPECT_EQ(samples.at(gauge), on ? 1 : 0) << std::hex << c.flags << " " << gauge;
    }
    // The raw gauge is the whole mask widened to double, e.g. 0xF0000420 reads 4026532896.
    EXPECT_EQ(samples.at("iracing_session_flags_raw"), static_cast<double>(c.flags));
  }
}

TEST(Exporter, DisconnectKeepsTheLastValuesAndTheNextFrameReconnects) {
  Exporter e("", "");
  e.UpdateFromFrame(MakeFrame([](Frame& f) {
    f.RPM = 7000;
    f.Lap = 4;
  }));
  // SetConnected(false) clears only the connected gauge, so RPM 7000 and lap 4 stay visible, and
  // the last frame is kept.
  e.SetConnected(false);
  EXPECT_EQ(Sample(e, "iracing_connected"), 0);
  EXPECT_EQ(Sample(e, "iracing_engine_rpm"), 7000);
  EXPECT_EQ(Sample(e, "iracing_lap_current"), 4);
  EXPECT_NE(e.LastFrame(), nullptr);

  e.UpdateFromFrame(nullptr);  // ignored: no count, no reconnect
  EXPECT_EQ(Sample(e, "torvi_telemetry_frames_read_total"), 1);
  EXPECT_EQ(Sample(e, "iracing_connected"), 0);

  // An all-default frame reconnects and replaces every gauge: RPM falls from 7000 to 0, so the
  // gauges show the newest frame rather than a merge.
  e.UpdateFromFrame(MakeFrame([](Frame&) {}));
  EXPECT_EQ(Sample(e, "iracing_connected"), 1);
  EXPECT_EQ(Sample(e, "iracing_engine_rpm"), 0);
  EXPECT_EQ(Sample(e, "torvi_telemetry_frames_read_total"), 2);
}

TEST(Exporter, BatchResultsFeedTheCountersAndTheHistogram) {
  using std::chrono::milliseconds;
  Exporter e("", "");
  // Calls go through the base interface reference, the same path the sink uses.
  clickhouse::MetricsHook& hook = e;
  // 120 ms is above 0.1 and within 0.25, so the 0.1 bucket stays 0 and 0.25 holds 1. Sum 0.12 is
  // in seconds.
  hook.RecordBatchInserted(500, milliseconds(120));
  EXPECT_EQ(Sample(e, "torvi_clickhouse_records_inserted_total"), 500);
  EXPECT_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"0.1\"}"), 0);
  EXPECT_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"0.25\"}"), 1);
  EXPECT_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_sum"), 0.12);
  EXPECT_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_count"), 1);

  // Bounds are inclusive; whole seconds and nanoseconds both count.
  hook.RecordBatchInserted(60, milliseconds(250));
  // 250 ms lands exactly on the 0.25 bound and counts there. 12 s plus 5 ns exceeds 10 and so
  // counts only in +Inf. The sum is 0.12 + 0.25 + 12.000000005, and double addition can differ
  // from that literal in the last bits, hence DOUBLE_EQ. Records: 500 + 60 + 1 = 561.
  hook.RecordBatchInserted(1, std::chrono::seconds(12) + std::chrono::nanoseconds(5));
  EXPECT_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"0.25\"}"), 2);
  EXPECT_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"10\"}"), 2);
  EXPECT_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_bucket{le=\"+Inf\"}"), 3);
  EXPECT_DOUBLE_EQ(Sample(e, "torvi_clickhouse_batch_duration_seconds_sum"), 12.370000005);
  EXPECT_EQ(Sample(e, "torvi_clickhouse_records_inserted_total"), 561);

  // Each call adds one to the error counter.
  hook.RecordInsertError();
  hook.RecordInsertError();
  EXPECT_EQ(Sample(e, "torvi_clickhouse_insert_errors_total"), 2);
  // The frame counter is the run loop's, not the sink's.
  EXPECT_EQ(Sample(e, "torvi_telemetry_frames_read_total"), 0);
}

// The ingest command's progress: counters grow, the lag follows the last
// value set.
TEST(Exporter, IngestProgressFeedsItsCountersAndTheLag) {
  Exporter e("", "");
  nats::IngestMetricsHook& hook = e;
  // The first argument counts messages and the second frames: 25 + 5 = 30 messages and 250 + 5 =
  // 255 frames. The lag is a gauge, so 1200 followed by 40 leaves 40.
  hook.RecordIngestBatch(25, 250);
  hook.RecordIngestBatch(5, 5);
  hook.RecordIngestRedelivered(3);
  hook.RecordIngestSkipped(1);
  hook.SetIngestLag(1200);
  hook.SetIngestLag(40);
  EXPECT_EQ(Sample(e, "torvi_ingest_batches_total"), 2);
  EXPECT_EQ(Sample(e, "torvi_ingest_messages_total"), 30);
  EXPECT_EQ(Sample(e, "torvi_ingest_frames_total"), 255);
  EXPECT_EQ(Sample(e, "torvi_ingest_redeliveries_total"), 3);
  EXPECT_EQ(Sample(e, "torvi_ingest_skipped_messages_total"), 1);
  EXPECT_EQ(Sample(e, "torvi_ingest_consumer_lag_messages"), 40);
}

}  // namespace
}  // namespace torvi::exporter

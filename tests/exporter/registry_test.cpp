/*
 * Checks the metric registry: gauges, counters and histograms are registered under a namespace and
 * name, then rendered whole in the Prometheus text format or in OpenMetrics. The fixture registers
 * one metric of each kind with awkward help text, so each rendering test can compare the full
 * output in registration order. Other tests cover exact value printing, clamping of counter and
 * histogram input, refusal of bad or duplicate names, and choosing a format from an Accept header
 * together with its Content-Type.
 */
#include "exporter/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvi::exporter {
namespace {

// A registry with one of each kind, help texts that need escaping and values
// that are not plain numbers.
class SmallRegistry : public ::testing::Test {
 protected:
  // Each Add* result is tested as a boolean and carries error(); here it is dereferenced straight
  // to the metric pointer, so these names must be valid and distinct.
  void SetUp() override {
    // A backslash, quotes and a newline in one help text exercise every escape the two formats
    // apply.
    gauge_ = *reg_.AddGauge("ns", "odd_gauge", "Back\\slash, \"quoted\"\nand a new line");
    counter_ = *reg_.AddCounter("ns", "events_total", "Events seen");
    histogram_ = *reg_.AddHistogram("ns", "wait_seconds", "Waits", {0.5, 1, 2.5});
  }
  Registry reg_;
  Gauge* gauge_ = nullptr;
  Counter* counter_ = nullptr;
  Histogram* histogram_ = nullptr;
};

TEST_F(SmallRegistry, RendersTextFormat) {
  gauge_->Set(std::numeric_limits<double>::quiet_NaN());
  counter_->Add(3);
  histogram_->Observe(0.5);  // bounds are inclusive
  // 2 falls in the 2.5 bucket and 100 only in +Inf, so the cumulative counts are 1, 1, 2, 3 and
  // the sum is 0.5 + 2 + 100 = 102.5.
  histogram_->Observe(2);
  histogram_->Observe(100);
  // The text format escapes backslash and newline in HELP but leaves quotes bare.
  EXPECT_EQ(reg_.Render(ExpositionFormat::kText),
            "# HELP ns_odd_gauge Back\\\\slash, \"quoted\"\\nand a new line\n"
            "# TYPE ns_odd_gauge gauge\n"
            "ns_odd_gauge NaN\n"
            "# HELP ns_events_total Events seen\n"
            "# TYPE ns_events_total counter\n"
            "ns_events_total 3\n"
            "# HELP ns_wait_seconds Waits\n"
            "# TYPE ns_wait_seconds histogram\n"
            "ns_wait_seconds_bucket{le=\"0.5\"} 1\n"
            "ns_wait_seconds_bucket{le=\"1\"} 1\n"
            "ns_wait_seconds_bucket{le=\"2.5\"} 2\n"
            "ns_wait_seconds_bucket{le=\"+Inf\"} 3\n"
            "ns_wait_seconds_sum 102.5\n"
            "ns_wait_seconds_count 3\n");
}

TEST_F(SmallRegistry, RendersOpenMetrics) {
  gauge_->Set(-HUGE_VAL);
  counter_->Add(3);
  histogram_->Observe(1);
  // In OpenMetrics the counter family drops _total while its sample keeps it, whole values gain .0
  // (3.0, le "1.0", sum 1.0), HELP quotes are escaped, bucket counts stay integers, and the output
  // ends with # EOF.
  EXPECT_EQ(reg_.Render(ExpositionFormat::kOpenMetrics),
            "# HELP ns_odd_gauge Back\\\\slash, \\\"quoted\\\"\\nand a new line\n"
            "# TYPE ns_odd_gauge gauge\n"
            "ns_odd_gauge -Inf\n"
            "# HELP ns_events Events seen\n"
            "# TYPE ns_events counter\n"
            "ns_events_total 3.0\n"
            "# HELP ns_wait_seconds Waits\n"
            "# TYPE ns_wait_seconds histogram\n"
            "ns_wait_seconds_bucket{le=\"0.5\"} 0\n"
            "ns_wait_seconds_bucket{le=\"1.0\"} 1\n"
            "ns_wait_seconds_bucket{le=\"2.5\"} 1\n"
            "ns_wait_seconds_bucket{le=\"+Inf\"} 1\n"
            "ns_wait_seconds_sum 1.0\n"
            "ns_wait_seconds_count 1\n"
            "# EOF\n");
}

TEST_F(SmallRegistry, WritesValuesSoTheyReadBackExactly) {
  struct Case {
    double value;
    const char* text;
    const char* openMetrics;
  };
  // Each value prints with enough digits to read back as the same double: the float 0.45 widened
  // needs 17 significant digits, 2^32 − 1 stays integral, and OpenMetrics adds .0 only to whole
  // numbers, not to exponent forms.
  const Case cases[] = {
      {HUGE_VAL, "+Inf", "+Inf"},
      {4294967295.0, "4294967295", "4294967295.0"},
      {static_cast<double>(0.45f), "0.44999998807907104", "0.44999998807907104"},
      {-1, "-1", "-1.0"},
      {1e-9, "1e-09", "1e-09"},
  };
  for (const Case& c : cases) {
    // The one gauge is reused, and each Set replaces the previous value before both renders.
    gauge_->Set(c.value);
    EXPECT_NE(
        reg_.Render(ExpositionFormat::kText).find(std::string("ns_odd_gauge ") + c.text + "\n"),
        std::string::npos)
        << c.text;
    EXPECT_NE(reg_.Render(ExpositionFormat::kOpenMetrics)
                  .find(std::string("ns_odd_gauge ") + c.openMetrics + "\n"),
              std::string::npos)
        << c.openMetrics;
  }
}

TEST_F(SmallRegistry, CountersOnlyGrowAndNaNObservationsGoToInf) {
  // Negative and NaN increments are ignored, so the counter stays at 0.
  counter_->Add(-5);
  counter_->Add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(counter_->Value(), 0);
  // NaN compares false with every bound, so it reaches only the +Inf bucket but still adds to the
  // count.
  histogram_->Observe(std::numeric_limits<double>::quiet_NaN());
  const Histogram::Snapshot s = histogram_->Read();
  // Read gives one cumulative count per bound plus +Inf: four entries for three bounds.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{0, 0, 0, 1}));
  EXPECT_EQ(s.count, 1u);
}

TEST(Registry, RefusesMalformedAndDuplicateNames) {
  Registry reg;
  ASSERT_TRUE(reg.AddGauge("ns", "ok", "h"));
  auto dup = reg.AddCounter("ns", "ok", "h");
  // A duplicate full name is refused even when it is registered as a different kind.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "duplicate metrics collector registration attempted: ns_ok");
  // A hyphen, or a leading digit when the namespace is empty, makes the name invalid.
  EXPECT_FALSE(reg.AddGauge("ns", "bad-name", "h"));
  EXPECT_FALSE(reg.AddGauge("", "9lives", "h"));
  // Bounds must strictly increase, so equal bounds are refused.
  EXPECT_FALSE(reg.AddHistogram("ns", "h", "h", {1, 1}));
  // Refused calls add nothing, which leaves only the first gauge.
  EXPECT_EQ(reg.Size(), 1u);
}

TEST(NegotiateFormat, PicksTheMostPreferredKnownFormat) {
  struct Case {
    const char* accept;
    ExpositionFormat want;
  };
  // The known media range with the highest q wins; unknown types, an unknown OpenMetrics version
  // and q=0 are skipped, matching ignores case, version 0.0.1 keeps its own format, and empty,
  // wildcard or garbled headers fall back to text.
  const Case cases[] = {
      {"", ExpositionFormat::kText},
      {"*/*", ExpositionFormat::kText},
      {"text/plain", ExpositionFormat::kText},
      {"application/openmetrics-text", ExpositionFormat::kOpenMetrics},
      {"Application/OpenMetrics-Text; Version=1.0.0", ExpositionFormat::kOpenMetrics},
      // What Prometheus 2.x sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::kOpenMetrics},
      {"application/openmetrics-text;version=0.0.1", ExpositionFormat::kOpenMetricsV0_0_1},
      {"text/plain;version=0.0.4;q=0.5,application/openmetrics-text;q=0.9",
       ExpositionFormat::kOpenMetrics},
      {"application/openmetrics-text;q=0.2,text/plain", ExpositionFormat::kText},
      {"application/openmetrics-text;version=2.0.0,text/plain;q=0.1", ExpositionFormat::kText},
      {"application/openmetrics-text;q=0", ExpositionFormat::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
       "application/openmetrics-text;q=0.5",
       ExpositionFormat::kOpenMetrics},
      {",,;;=,text/html", ExpositionFormat::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  EXPECT_EQ(ContentType(ExpositionFormat::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(ExpositionFormat::kOpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

}  // namespace
}  // namespace torvi::exporter

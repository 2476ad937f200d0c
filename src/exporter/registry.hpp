// A small metrics registry: gauges, counters and fixed-bucket histograms on
// atomics, rendered in the Prometheus text format (0.0.4) or OpenMetrics 1.0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvi::exporter {

// Thread-safe: any thread may set or read the value.
class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Thread-safe: any thread may add or read. Only grows: negative or NaN
// increments are ignored.
class Counter {
 public:
  void Add(double delta) {
    if (delta >= 0) value_.fetch_add(delta, std::memory_order_relaxed);
  }
  void Inc() { Add(1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Thread-safe: any thread may observe or read. Buckets are "less or equal"
// upper bounds; a value above the last bound (or NaN) lands in the implicit
// +Inf bucket.
class Histogram {
 public:
  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    uint64_t count = 0;
    double sum = 0;
  };

  // `bounds` must be strictly increasing and finite.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);
  const std::vector<double>& Bounds() const { return bounds_; }
  // Counts are read bucket by bucket, so a snapshot taken during an
  // observation may lack that observation's sum; the count always equals the
  // +Inf bucket.
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

enum class MetricType { kGauge, kCounter, kHistogram };

enum class ExpositionFormat {
  kText,               // text/plain; version=0.0.4
  kOpenMetrics,        // application/openmetrics-text; version=1.0.0
  kOpenMetricsV0_0_1,  // same body, announced as version 0.0.1
};

// Picks the format for a scraper's Accept header: OpenMetrics when the most
// preferred acceptable entry asks for it (version 1.0.0, 0.0.1 or none), the
// Prometheus text format otherwise (also for an empty or unparsable header).
ExpositionFormat NegotiateFormat(std::string_view accept);

// The Content-Type header value of a format.
std::string_view ContentType(ExpositionFormat format);

// Registration happens during construction on one thread; afterwards the
// registry's layout is fixed and Render is thread-safe alongside metric
// updates. Metrics are rendered in registration order.
class Registry {
 public:
  // The exposed name is namespace + "_" + name. Fails for a malformed or
  // duplicate name. The returned metric lives as long as the registry.
  Result<Gauge*> AddGauge(std::string_view ns, std::string_view name, std::string_view help);
  Result<Counter*> AddCounter(std::string_view ns, std::string_view name, std::string_view help);
  Result<Histogram*> AddHistogram(std::string_view ns, std::string_view name, std::string_view help,
                                  std::vector<double> bounds);

  size_t Size() const { return entries_.size(); }
  std::string Render(ExpositionFormat format) const;
  void RenderTo(ExpositionFormat format, std::string& out) const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    MetricType type;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Histogram> histogram;
  };
  template <class T>
  Result<T*> add(std::string_view ns, std::string_view name, std::string_view help,
                 std::unique_ptr<T> metric);

  std::vector<Entry> entries_;
};

// The default bucket bounds of the usual Prometheus client libraries.
inline const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return bounds;
}

}  // namespace torvi::exporter

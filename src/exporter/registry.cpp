/*
 * Keeps named gauges, counters and histograms in registration order and writes them out in the
 * Prometheus text format or OpenMetrics. The format is picked from a request's Accept header.
 * Registration checks the full name, namespace and name joined by an underscore, for valid
 * characters and duplicates, then hands back a raw pointer to a metric the registry owns.
 * Histograms count observations per bucket with relaxed atomics and turn them into cumulative
 * counts only when read. Rendering walks the entries once, writing HELP and TYPE lines and then
 * the samples; float spelling and help escaping depend on the format.
 */
#include "exporter/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

namespace torvi::exporter {

// There is one counter per bound plus a last one for values above every bound, the +Inf bucket,
// and all of them start at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Bounds are inclusive upper limits. Traced with bounds {1, 5}: 1 lands in bucket 0, 3 in bucket
// 1, and 7 in the +Inf bucket. The scan is linear in the number of bounds.
void Histogram::Observe(double value) {
  // First bound >= value; NaN compares false everywhere and falls through to +Inf.
  size_t i = 0;
  while (i < bounds_.size() && !(value <= bounds_[i])) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is updated apart from the bucket, so a concurrent reader may see one change without
  // the other.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: counts {2, 1, 4} give cumulative {2, 3, 7} and
// count 7. Each load is separate, so a snapshot taken during Observe calls may mix moments. Even
// so, count always equals the +Inf bucket and the totals never decrease.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace {

// The first character must be a letter, '_' or ':', and digits are allowed only after it. For
// example, "a9" passes, while "9a" and an empty name fail.
bool validMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Trims spaces and tabs only.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct AcceptEntry {
  std::string type;  // "type/subtype", lower case
  std::string version;
  double q = 1;
  int specificity = 2;  // 0 for */*, 1 for type/*, 2 otherwise
};

// Splits the header on commas into media ranges and keeps each range whose q is above 0. A q that
// does not parse or is not finite counts as 0 and drops the range, and so does q=0. Ranges with an
// empty type are skipped, as are parameters without '='. Parameters other than q and version are
// read and ignored.
std::vector<AcceptEntry> parseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);

    AcceptEntry entry;
    size_t semi = item.find(';');
    entry.type = lower(trimSpace(item.substr(0, semi)));
    if (entry.type.empty()) continue;
    if (entry.type == "*/*") {
      entry.specificity = 0;
    } else if (entry.type.ends_with("/*")) {
      entry.specificity = 1;
    }
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      const std::string_view param = item.substr(0, semi);
      const size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = lower(trimSpace(param.substr(0, eq)));
      std::string_view value = trimSpace(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (key == "q") {
        char* end = nullptr;
        const std::string text(value);
        const double q = std::strtod(text.c_str(), &end);
        entry.q = (end != text.c_str() && std::isfinite(q)) ? q : 0;
      } else if (key == "version") {
        entry.version = std::string(value);
      }
    }
    if (entry.q > 0) entries.push_back(std::move(entry));
  }
  // Most preferred first; on a tie the more specific type wins, then the
  // order of the header.
  std::stable_sort(entries.begin(), entries.end(), [](const AcceptEntry& a, const AcceptEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.specificity > b.specificity;
  });
  return entries;
}

// Text format gets the form fmt prints by default, so 1 stays 1. In OpenMetrics, 1 becomes 1.0,
// while 0.25 already has a point and stays as it is.
void appendFloat(std::string& out, double v, bool openMetrics) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    const size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", v);
    // OpenMetrics wants canonical floats (le="1.0"); an integral value
    // printed without a point or exponent gets ".0".
    if (openMetrics && out.find_first_of(".e", start) == std::string::npos) out += ".0";
  }
}

void appendUint(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Backslash and newline are escaped in both formats; a double quote is escaped only in
// OpenMetrics, and text format leaves it as it is.
void appendEscapedHelp(std::string& out, std::string_view help, bool openMetrics) {
  for (const char c : help) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (openMetrics) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  for (const AcceptEntry& entry : parseAccept(accept)) {
    if (entry.type == "text/plain" && (entry.version.empty() || entry.version == "0.0.4")) {
      return ExpositionFormat::kText;
    }
    if (entry.type == "application/openmetrics-text") {
      if (entry.version.empty() || entry.version == "1.0.0") return ExpositionFormat::kOpenMetrics;
      if (entry.version == "0.0.1") return ExpositionFormat::kOpenMetricsV0_0_1;
    }
  }
  return ExpositionFormat::kText;
}

// The return after the switch serves kText and any value outside the three cases.
std::string_view ContentType(ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::kOpenMetrics:
      return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    case ExpositionFormat::kOpenMetricsV0_0_1:
      return "application/openmetrics-text; version=0.0.1; charset=utf-8";
    case ExpositionFormat::kText:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

template <class T>
Result<T*> Registry::add(std::string_view ns, std::string_view name, std::string_view help,
                         std::unique_ptr<T> metric) {
  // With a namespace the full name is "ns_name"; without one it is the name alone.
  std::string full = ns.empty() ? std::string(name) : fmt::format("{}_{}", ns, name);
  if (!validMetricName(full)) {
    return Fail(
        fmt::format("descriptor Desc{{fqName: \"{}\"}} is invalid: \"{}\" is not a "
                    "valid metric name",
                    full, full));
  }
  for (const Entry& e : entries_) {
    if (e.name == full) {
      return Fail(fmt::format("duplicate metrics collector registration attempted: {}", full));
    }
  }
  // Reallocating entries_ moves only the unique_ptr, not the metric, so later registrations leave
  // this pointer unchanged.
  T* raw = metric.get();
  // The entry starts as a gauge with no metric; the branch below sets its type and the one
  // matching pointer, which RenderTo dereferences by type.
  Entry entry{std::move(full), std::string(help), MetricType::kGauge, nullptr, nullptr, nullptr};
  if constexpr (std::is_same_v<T, Gauge>) {
    entry.gauge = std::move(metric);
  } else if constexpr (std::is_same_v<T, Counter>) {
    entry.type = MetricType::kCounter;
    entry.counter = std::move(metric);
  } else {
    entry.type = MetricType::kHistogram;
    entry.histogram = std::move(metric);
  }
  entries_.push_back(std::move(entry));
  return raw;
}

Result<Gauge*> Registry::AddGauge(std::string_view ns, std::string_view name,
                                  std::string_view help) {
  return add(ns, name, help, std::make_unique<Gauge>());
}

Result<Counter*> Registry::AddCounter(std::string_view ns, std::string_view name,
                                      std::string_view help) {
  return add(ns, name, help, std::make_unique<Counter>());
}

Result<Histogram*> Registry::AddHistogram(std::string_view ns, std::string_view name,
                                          std::string_view help, std::vector<double> bounds) {
  // Bounds must be finite and strictly increasing, so a repeated bound fails. An empty list passes
  // and leaves only the +Inf bucket.
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      return Fail(
          fmt::format("histogram buckets of {}_{} must be finite and increasing", ns, name));
    }
  }
  return add(ns, name, help, std::make_unique<Histogram>(std::move(bounds)));
}

std::string Registry::Render(ExpositionFormat format) const {
  std::string out;
  // The reserve is a size guess only.
  out.reserve(entries_.size() * 200 + 64);
  RenderTo(format, out);
  return out;
}

// Appends to out without clearing it. Both OpenMetrics versions render the same text here.
void Registry::RenderTo(ExpositionFormat format, std::string& out) const {
  const bool om = format != ExpositionFormat::kText;
  for (const Entry& e : entries_) {
    // OpenMetrics names a counter family without its "_total" sample suffix.
    std::string_view family = e.name;
    // Traced in OpenMetrics: a counter named torvi_frames_total is announced as torvi_frames and
    // sampled as torvi_frames_total. One named torvi_frames gets the same two lines. In text
    // format both keep their registered name throughout.
    if (om && e.type == MetricType::kCounter && family.ends_with("_total")) {
      family.remove_suffix(6);
    }
    out += "# HELP ";
    out += family;
    out += ' ';
    appendEscapedHelp(out, e.help, om);
    out += "\n# TYPE ";
    out += family;
    switch (e.type) {
      case MetricType::kGauge:
        out += " gauge\n";
        out += e.name;
        out += ' ';
        appendFloat(out, e.gauge->Value(), om);
        out += '\n';
        break;
      case MetricType::kCounter:
        out += " counter\n";
        if (om) {
          out += family;
          out += "_total";
        } else {
          out += e.name;
        }
        out += ' ';
        appendFloat(out, e.counter->Value(), om);
        out += '\n';
        break;
      case MetricType::kHistogram: {
        out += " histogram\n";
        const Histogram::Snapshot s = e.histogram->Read();
        const std::vector<double>& bounds = e.histogram->Bounds();
        // Writes one line per bound, then the +Inf bucket, which HUGE_VAL makes appendFloat write
        // as +Inf. In OpenMetrics a bound of 1 is written le="1.0".
        for (size_t i = 0; i <= bounds.size(); ++i) {
          out += e.name;
          out += "_bucket{le=\"";
          appendFloat(out, i < bounds.size() ? bounds[i] : HUGE_VAL, om);
          out += "\"} ";
          appendUint(out, s.cumulative[i]);
          out += '\n';
        }
        out += e.name;
        out += "_sum ";
        appendFloat(out, s.sum, om);
        out += '\n';
        out += e.name;
        out += "_count ";
        appendUint(out, s.count);
        out += '\n';
        break;
      }
    }
  }
  // OpenMetrics requires the exposition to end with this line.
  if (om) out += "# EOF\n";
}

}  // namespace torvi::exporter

/*
 * Builds the exporter's HTML status page as one string: a fixed head with inline styles, a card
 * that links the metrics path and /live, an optional store line, then either a waiting note or a
 * table of the latest frame's channels, and the closing tail. Every text that comes from a caller
 * or a frame goes through HtmlEscape; the channel labels are literals written here. Numbers go
 * through fixed, which keeps a set precision and spells out non-finite values.
 */
#include "exporter/status_page.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace torvi::exporter {

namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Torvi - iRacing Client Exporter</title>
<style>
body { background: #0f172a; color: #f8fafc; font-family: system-ui, -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; margin: 0; padding: 40px 16px; }
.card { max-width: 650px; margin: 0 auto; background: #1e293b; border: 1px solid #334155; border-radius: 12px; box-shadow: 0 10px 25px rgba(0, 0, 0, 0.4); padding: 24px 32px; }
h1 { color: #38bdf8; font-size: 1.6em; margin-top: 0; }
.badge { display: inline-block; background: #0369a1; color: #ffffff; font-weight: bold; border-radius: 9999px; padding: 2px 12px; }
table { width: 100%; border-collapse: collapse; margin-top: 16px; }
th, td { text-align: left; padding: 8px 4px; border-bottom: 1px solid #334155; }
a { color: #38bdf8; text-decoration: none; }
a:hover { text-decoration: underline; }
</style>
</head>
<body>
)";

// Closes the card div that RenderStatusPage opens after kHead, so the two must stay paired.
constexpr std::string_view kTail = "</div>\n</body>\n</html>\n";

// The channel label is inserted unescaped, so only the literal labels below are passed; the value
// is escaped.
void row(std::string& out, std::string_view channel, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "<tr><td>{}</td><td>{}</td></tr>\n", channel,
                 HtmlEscape(value));
}

// "%.Nf" with the non-finite values written as NaN, +Inf and -Inf.
std::string fixed(double v, int precision) {
  // NaN is tested first, and both non-finite cases get their own spelling; for example
  // fixed(3.14159, 1) gives "3.1" and fixed(-inf, 2) gives "-Inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, precision);
}

}  // namespace

// One pass, one output character or entity per input byte; reserve takes the input size as a lower
// bound. Bytes other than the five listed pass through unchanged, multi-byte UTF-8 included.
// Quotes become numeric references, so the result fits inside single- or double-quoted attribute
// values; for example a<"b" becomes a&lt;&#34;b&#34;.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderStatusPage(std::string_view metricsPath, const telemetry::Frame* frame,
                             std::string_view store) {
  std::string out;
  // Room for the head plus the card and table; the string grows past that if needed.
  out.reserve(kHead.size() + 1024);
  out += kHead;
  // Escaped once and used twice, as the href and as the link text.
  const std::string path = HtmlEscape(metricsPath);
  fmt::format_to(std::back_inserter(out),
                 "<div class=\"card\">\n<h1>Torvi Client - Telemetry Exporter</h1>\n"
                 "<p><span class=\"badge\">Prometheus Metrics</span> Available at "
                 "<a href=\"{}\">{}</a></p>\n"
                 "<p><span class=\"badge\">Live</span> Lap timing, track map and traces at "
                 "<a href=\"/live\">/live</a></p>\n",
                 path, path);
  // An empty store leaves the line out entirely.
  if (!store.empty()) {
    fmt::format_to(std::back_inserter(out),
                   "<p><span class=\"badge\">Store</span> Every frame and lap kept in {}</p>\n",
                   HtmlEscape(store));
  }
  // A null frame means no frame has arrived yet.
  if (frame == nullptr) {
    out += "<p><em>Waiting for active simulator session...</em></p>\n";
  } else {
    const telemetry::Frame& f = *frame;
    // Percentages are 32-bit products, as the gauges' inputs are.
    const float throttlePct = f.Throttle * 100.0f;
    const float brakePct = f.Brake * 100.0f;
    out += "<table>\n<tr><th>Channel</th><th>Value</th></tr>\n";
    // Both speed units go through fixed, so a NaN speed shows as "NaN" in each.
    row(out, "Speed", fixed(f.SpeedMPH(), 1) + " MPH (" + fixed(f.SpeedKMH(), 1) + " km/h)");
    row(out, "RPM", fixed(f.RPM, 0));
    row(out, "Gear", fmt::format("{}", f.Gear));
    // For example, Throttle 0.5 becomes 50.0 and is shown as "50.0%".
    row(out, "Throttle", fixed(throttlePct, 1) + "%");
    row(out, "Brake", fixed(brakePct, 1) + "%");
    row(out, "Current Lap", fmt::format("{}", f.Lap));
    row(out, "Flags", f.FlagsSummary());
    row(out, "Session Time", fixed(f.SessionTime, 2) + " s");
    out += "</table>\n";
  }
  out += kTail;
  return out;
}

}  // namespace torvi::exporter

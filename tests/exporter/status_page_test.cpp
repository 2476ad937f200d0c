/*
 * Checks the HTML status page and the exporter's routing. RenderStatusPage takes the metrics path,
 * an optional frame and an optional store description; without a frame it shows a waiting note,
 * and with one it shows a table whose rows PageCells reads back as channel-to-value pairs.
 * Inserted strings are HTML-escaped. Exporter::Handle is driven with plain requests to show that
 * only exact paths reach the metrics and health routes and that anything else gets the page, while
 * Start refuses metrics paths that would clash with those routes.
 */
#include "exporter/status_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "exporter/exporter.hpp"
#include "scrape.hpp"

namespace torvi::exporter {
namespace {

using telemetry::Frame;

using testing::PageCells;

TEST(StatusPage, WaitsForTheFirstFrame) {
  const std::string page = RenderStatusPage("/metrics", nullptr);
  EXPECT_NE(page.find("<title>Torvi - iRacing Client Exporter</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Torvi Client - Telemetry Exporter</h1>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"badge\">Prometheus Metrics</span> Available at "
                      "<a href=\"/metrics\">/metrics</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<em>Waiting for active simulator session...</em>"), std::string::npos);
  // With no frame there is no table at all, not even an empty one.
  EXPECT_EQ(page.find("<table>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(StatusPage, ShowsTheFrameCells) {
  Frame f;
  // 0.45f shows as 45.0%, and Brake 0 as 0.0%.
  f.Throttle = 0.45f;
  f.Brake = 0;
  f.Gear = -1;
  f.Lap = 3;
  // Session time shows two decimals: 12.3456 becomes 12.35 s.
  f.SessionTime = 12.3456;
  f.Speed = 20;  // no stored mph: 44.7 MPH from the 32-bit product
  // RPM is rounded to a whole number: 6543.5 shows as 6544.
  f.RPM = 6543.5f;
  f.SessionFlags = telemetry::kFlagGreen;
  const std::string page = RenderStatusPage("/metrics", &f);
  EXPECT_EQ(page.find("Waiting for"), std::string::npos);
  EXPECT_NE(page.find("<tr><th>Channel</th><th>Value</th></tr>"), std::string::npos);
  const std::map<std::string, std::string> want = {
      {"Speed", "44.7 MPH (72.0 km/h)"},
      {"RPM", "6544"},
      {"Gear", "-1"},
      {"Throttle", "45.0%"},
      {"Brake", "0.0%"},
      {"Current Lap", "3"},
      {"Flags", "Green"},
      {"Session Time", "12.35 s"},
  };
  // Comparing the whole map also proves the page has no other rows.
  EXPECT_EQ(PageCells(page), want);
  // In the documented order.
  EXPECT_LT(page.find(">Speed<"), page.find(">RPM<"));
  EXPECT_LT(page.find(">Flags<"), page.find(">Session Time<"));

  // A stored mph value is shown instead of one derived from Speed: 99.96 rounds to 100.0, while
  // km/h still comes from Speed.
  f.SpeedMPHVal = 99.96f;
  // With no flag bits set, the Flags cell reads Clear.
  f.SessionFlags = 0;
  f.RPM = std::numeric_limits<float>::quiet_NaN();
  const auto cells = PageCells(RenderStatusPage("/metrics", &f));
  EXPECT_EQ(cells.at("Speed"), "100.0 MPH (72.0 km/h)");
  EXPECT_EQ(cells.at("Flags"), "Clear");
  EXPECT_EQ(cells.at("RPM"), "NaN");
}

TEST(StatusPage, EscapesTheInsertedPath) {
  // A quote, angle brackets, apostrophes and an ampersand in the path must all come out escaped
  // inside both the href and the link text.
  const std::string page = RenderStatusPage("/m\"><script>alert('x')</script>&", nullptr);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(
      page.find("<a href=\"/m&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;\">"),
      std::string::npos);
  EXPECT_EQ(HtmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&#34;&#39;");
}

// The local store is named (a folder's name may hold anything), and no
// line is there without one.
TEST(StatusPage, NamesTheLocalStore) {
  EXPECT_EQ(RenderStatusPage("/metrics", nullptr).find("Store</span>"), std::string::npos);
  const std::string page =
      RenderStatusPage("/metrics", nullptr, "the DuckDB file C:\\<x>\\telemetry.duckdb");
  EXPECT_NE(page.find("<span class=\"badge\">Store</span> Every frame and lap kept in the DuckDB "
                      "file C:\\&lt;x&gt;\\telemetry.duckdb</p>"),
            std::string::npos)
      << page;
}

TEST(ExporterRoutes, ExactPathsThenTheStatusPage) {
  struct Case {
    const char* path;
    const char* method;
    const char* contentType;
    const char* bodyStart;
  };
  // The method is ignored, and only exact, case-sensitive paths reach metrics and health; trailing
  // slashes, other paths and case variants all get the status page with status 200.
  const Case cases[] = {
      {"/metrics", "GET", "text/plain; version=0.0.4; charset=utf-8", "# HELP iracing_connected "},
      {"/metrics", "POST", "text/plain; version=0.0.4; charset=utf-8", "# HELP iracing_connected "},
      {"/healthz", "DELETE", "text/plain; charset=utf-8", "OK\n"},
      {"/healthz/", "GET", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/metrics/", "GET", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/", "PUT", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/index.html", "GET", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/METRICS", "GET", "text/html; charset=utf-8", "<!DOCTYPE html>"},
  };
  Exporter e("", "");
  for (const Case& c : cases) {
    const HttpResponse res = e.Handle(HttpRequest{c.method, c.path, ""});
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.contentType, c.contentType) << c.path;
    EXPECT_TRUE(res.body.starts_with(c.bodyStart)) << c.path << ": " << res.body.substr(0, 40);
  }
  EXPECT_EQ(e.Handle(HttpRequest{"GET", "/healthz", ""}).body, "OK\n");
}

TEST(ExporterRoutes, OpenMetricsWhenAsked) {
  Exporter e("", "");
  const HttpResponse res =
      e.Handle(HttpRequest{"GET", "/metrics", "application/openmetrics-text;version=1.0.0"});
  EXPECT_EQ(res.contentType, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // The frames-read counter starts at 0, which OpenMetrics writes as 0.0.
  EXPECT_NE(res.body.find("\ntorvi_telemetry_frames_read_total 0.0\n"), std::string::npos);
  EXPECT_TRUE(res.body.ends_with("# EOF\n"));
}

TEST(ExporterRoutes, CustomPathMovesTheMetricsAndTheLink) {
  // With a custom metrics path, /metrics falls back to the status page, and that page links to
  // /prom.
  Exporter e(":0", "/prom");
  EXPECT_TRUE(e.Handle(HttpRequest{"GET", "/prom", ""}).body.starts_with("# HELP"));
  const std::string page = e.Handle(HttpRequest{"GET", "/metrics", ""}).body;
  EXPECT_NE(page.find("<a href=\"/prom\">/prom</a>"), std::string::npos);
}

TEST(ExporterRoutes, PageShowsTheLatestFrame) {
  Exporter e("", "");
  auto f = std::make_shared<Frame>();
  f->Lap = 7;
  e.UpdateFromFrame(f);
  // StatusPage renders the frame most recently passed to UpdateFromFrame.
  const auto cells = PageCells(e.StatusPage());
  EXPECT_EQ(cells.at("Current Lap"), "7");
}

TEST(ExporterStart, RefusesPathsTheFixedRoutesWouldShadow) {
  // A path without a leading slash is refused with the same message as / and /healthz.
  for (const char* path : {"/", "/healthz", "metrics"}) {
    Exporter e("127.0.0.1:0", path);
    const Status started = e.Start();
    ASSERT_FALSE(started) << path;
    EXPECT_EQ(
        started.error().Message(),
        fmt::format("metrics path \"{}\" cannot be served beside \"/\" and \"/healthz\"", path));
    // Stop still reports success after a refused Start.
    EXPECT_TRUE(e.Stop(Context::Background()));
  }
}

}  // namespace
}  // namespace torvi::exporter

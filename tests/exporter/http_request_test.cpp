// Request parsing: what a request is taken as, and what is refused.
#include "exporter/http_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvi::exporter {
namespace {

using State = RequestParser::State;

// Each raw request ends in one of three ways. It can be kComplete, with its path and keep-alive.
// It can still be in kHead or kBody, wanting more input. Or it can be kError: 400 for malformed
// input, 413 for a body over the limit, 431 for an oversized head or trailers, 505 for an unknown
// HTTP/1.x version.
TEST(RequestParser, Cases) {
  struct Case {
    const char* name;
    std::string input;
    State state;
    int status;        // for kError
    const char* path;  // for kComplete
    // Defaults to true, so only the HTTP/1.0 case without Keep-Alive and the Connection list
    // containing close expect false.
    bool keepAlive = true;
  };
  // "%0A" decodes to a newline while "%2" without two hex digits stays literal. Absolute-form
  // targets keep only their path, or "/" when there is none. A repeated Content-Length is accepted
  // only when both values agree.
  const Case cases[] = {
      {"plain GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::kComplete, 0, "/metrics"},
      {"bare line ends", "GET /a HTTP/1.1\nHost: x\n\n", State::kComplete, 0, "/a"},
      {"stray line ends first", "\r\n\r\nGET /a HTTP/1.1\r\n\r\n", State::kComplete, 0, "/a"},
      {"query and fragment dropped", "GET /m?x=1#f HTTP/1.1\r\n\r\n", State::kComplete, 0, "/m"},
      {"percent-decoded", "GET /a%0Ab%2 HTTP/1.1\r\n\r\n", State::kComplete, 0, "/a\nb%2"},
      {"absolute form", "GET http://h:1/healthz?x HTTP/1.1\r\n\r\n", State::kComplete, 0,
       "/healthz"},
      {"absolute form without path", "GET http://h:1 HTTP/1.1\r\n\r\n", State::kComplete, 0, "/"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", State::kComplete, 0, "*"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", State::kComplete, 0, "/", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", State::kComplete,
       0, "/", true},
      {"close", "GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n", State::kComplete, 0, "/",
       false},
      {"length body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", State::kComplete, 0, "/"},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
       State::kComplete, 0, "/"},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       State::kComplete, 0, "/"},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: x\r\n", State::kHead, 0, ""},
      {"incomplete body", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", State::kBody, 0, ""},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       State::kError, 400, ""},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::kError, 400, ""},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       State::kError, 400, ""},
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kError, 400, ""},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       State::kError, 400, ""},
      {"chunk without its line end",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", State::kError, 400, ""},
      {"endless chunk size line",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e'),
       State::kError, 400, ""},
      {"chunk sizes overflowing",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffffff\r\n",
       State::kError, 413, ""},
      {"endless trailers",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(9000, 't'),
       State::kError, 431, ""},
      {"endless request line", "GET /" + std::string(9000, 'a'), State::kError, 431, ""},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", State::kError, 400, ""},
      {"no version", "GET /\r\n\r\n", State::kError, 400, ""},
      {"control in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), State::kError, 400, ""},
      {"relative target", "GET a HTTP/1.1\r\n\r\n", State::kError, 400, ""},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", State::kError, 400, ""},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", State::kError, 400, ""},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::kError, 400, ""},
      {"control in value", std::string("GET / HTTP/1.1\r\nA: \x1b[2J\r\n\r\n"), State::kError, 400,
       ""},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", State::kError, 505, ""},
      {"not HTTP", "GET / FTP/1.1\r\n\r\n", State::kError, 400, ""},
  };
  for (const Case& c : cases) {
    // Whole, and byte by byte: the split never changes the outcome.
    for (const bool bytewise : {false, true}) {
      RequestParser p;
      std::string_view rest = c.input;
      // Bytewise mode feeds one byte per call while the parser still wants input. Whole mode feeds
      // everything in one call and breaks, so both must reach the same state.
      while (!rest.empty() && (p.state() == State::kHead || p.state() == State::kBody)) {
        const size_t n = p.Consume(bytewise ? rest.substr(0, 1) : rest);
        // Whole mode drops only what Consume reports as used, though the loop ends right after.
        rest.remove_prefix(bytewise ? std::min<size_t>(1, rest.size()) : n);
        if (!bytewise) break;
      }
      EXPECT_EQ(p.state(), c.state) << c.name << (bytewise ? " (bytewise)" : "");
      if (c.state == State::kError) {
        EXPECT_EQ(p.ErrorStatus(), c.status) << c.name;
      }
      if (c.state == State::kComplete) {
        EXPECT_EQ(p.Request().path, c.path) << c.name;
        EXPECT_EQ(p.Request().keepAlive, c.keepAlive) << c.name;
      }
      // In every outcome the parser holds no more than the default maxHead, so the 9000-byte
      // inputs are refused rather than held.
      EXPECT_LE(p.Buffered(), RequestLimits{}.maxHead) << c.name;
    }
  }
}

// Consume stops at the end of the first request and returns the bytes it used, leaving the
// pipelined second request with the caller. The two Accept headers are joined with ", ".
TEST(RequestParser, OneRequestAtATime) {
  RequestParser p;
  const std::string two =
      "GET /a HTTP/1.1\r\nAccept: x\r\nAccept: y\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  const size_t n = p.Consume(two);
  ASSERT_EQ(p.state(), State::kComplete);
  EXPECT_EQ(p.Request().accept, "x, y");
  EXPECT_EQ(two.substr(n), "GET /b HTTP/1.1\r\n\r\n");
  // Reset clears state and headers, so Started is false and the second request's Accept comes out
  // empty, not "x, y".
  p.Reset();
  EXPECT_FALSE(p.Started());
  p.Consume(two.substr(n));
  ASSERT_EQ(p.state(), State::kComplete);
  EXPECT_EQ(p.Request().path, "/b");
  EXPECT_EQ(p.Request().accept, "");
}

// A body is counted, never kept: a large allowed body leaves nothing held.
TEST(RequestParser, BodiesAreNotKept) {
  // maxBody is 1 MiB, exactly sixteen 0x10000-byte chunks. Fifteen chunks leave at most 16 bytes
  // buffered, and the sixteenth reaches 1048576 bytes and still waits in kBody. The seventeenth
  // passes the limit and gives 413.
  RequestParser p(RequestLimits{.maxHead = 8192, .maxBody = 1 << 20});
  p.Consume("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
  for (int i = 0; i < 15; ++i) {
    // The whole chunk counts as consumed, so body bytes are counted and dropped, not kept.
    EXPECT_EQ(p.Consume(chunk), chunk.size());
    EXPECT_LE(p.Buffered(), 16u);
  }
  p.Consume(chunk);
  EXPECT_EQ(p.state(), State::kBody);
  p.Consume(chunk);
  EXPECT_EQ(p.state(), State::kError);
  EXPECT_EQ(p.ErrorStatus(), 413);
}

}  // namespace
}  // namespace torvi::exporter

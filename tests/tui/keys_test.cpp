#include "tui/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvi::tui {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

TEST(TuiKeys, DecodeTable) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds idle;
    Keys want;
    size_t consumed;
  };
  const auto late = kEscapeTimeout;
  for (const Case& c : std::vector<Case>{
           {"q", 0ns, {"q"}, 1},
           {"Q", 0ns, {"Q"}, 1},
           {"\x03", 0ns, {"ctrl+c"}, 1},
           {"\x11", 0ns, {"ctrl+q"}, 1},
           {"\r\t\x7f ", 0ns, {"enter", "tab", "backspace", " "}, 4},
           {std::string("\0", 1), 0ns, {"ctrl+@"}, 1},
           {"xq", 0ns, {"x", "q"}, 2},
           // A lone Escape waits for the time-out, then is the Escape key.
           {"\x1b", 0ns, {}, 0},
           {"\x1b", 49ms, {}, 0},
           {"\x1b", late, {"esc"}, 1},
           {"q\x1b", 0ns, {"q"}, 1},
           {"\x1b\x1b", 0ns, {"esc"}, 1},
           {"\x1b\x1b", late, {"esc", "esc"}, 2},
           {"\x1bq", 0ns, {"alt+q"}, 2},
           {"\x1b\x03", 0ns, {"alt+ctrl+c"}, 2},
           {"\x1b[A\x1b[B\x1b[C\x1b[D", 0ns, {"up", "down", "right", "left"}, 12},
           {"\x1b[1;5A", 0ns, {"ctrl+up"}, 6},
           {"\x1b[1;2D", 0ns, {"shift+left"}, 6},
           {"\x1b[3~\x1b[5~\x1b[6~", 0ns, {"delete", "pgup", "pgdown"}, 12},
           {"\x1b[15~\x1b[24~", 0ns, {"f5", "f12"}, 10},
           {"\x1bOP\x1bOH", 0ns, {"f1", "home"}, 6},
           {"\x1b[Z", 0ns, {"shift+tab"}, 3},
           // A sequence split between reads waits for its end ...
           {"\x1b[1;5", 0ns, {}, 0},
           {"\x1bO", 0ns, {}, 0},
           // ... and unknown ones are swallowed whole, not typed as keys.
           {"\x1b[?1;2cq", 0ns, {"q"}, 8},
           {"\x1b[200~", 0ns, {}, 6},
           {"\x1b[", late, {"alt+["}, 2},
           // UTF-8 characters are one key; a split one waits.
           {"é", 0ns, {"é"}, 2},
           {"\xc3", 0ns, {}, 0},
           {"\xc3", late, {}, 1},
           {"\xff"
            "a",
            0ns,
            {"a"},
            2},
       }) {
    const DecodedKeys got = DecodeKeys(c.in, c.idle);
    EXPECT_EQ(got.Keys, c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(got.Consumed, c.consumed) << testing::PrintToString(c.in);
  }
}

TEST(TuiKeys, DecoderJoinsReadsAndTimesOut) {
  KeyDecoder d;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1s;
  EXPECT_EQ(d.Feed("\x1b", t0), Keys{});
  ASSERT_TRUE(d.Deadline());
  EXPECT_EQ(*d.Deadline(), t0 + kEscapeTimeout);
  // The rest of an arrow key arrives in the next read.
  EXPECT_EQ(d.Feed("[A", t0 + 1ms), Keys{"up"});
  EXPECT_FALSE(d.Deadline());

  EXPECT_EQ(d.Feed("\x1b", t0 + 2ms), Keys{});
  EXPECT_EQ(d.Expire(t0 + 10ms), Keys{});
  EXPECT_EQ(d.Expire(t0 + 2ms + kEscapeTimeout), Keys{"esc"});
  EXPECT_FALSE(d.Deadline());
  EXPECT_EQ(d.Expire(t0 + 1h), Keys{});
}

}  // namespace
}  // namespace torvi::tui

/*
 * Tests Logger, which passes each finished line to the sink given to its constructor. Every line
 * gets a date and time prefix and exactly one trailing line feed. Control text from outside is
 * replaced, and lines from concurrent callers reach the sink whole.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>
#include <vector>

namespace torvi {
namespace {

TEST(LoggerTest, PrefixesDateAndTimeAndEndsLines) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.Log("[Torvi] hello");
  logger.Log("already ended\n");
  logger.Logf("[Telemetry] Tick: {} | {:.1f}", 7, 2.25);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[Torvi\] hello\n)"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ended\n"));
  // Logf takes fmt-style fields; 2.25 with one decimal prints as 2.2.
  EXPECT_TRUE(lines[2].ends_with(" [Telemetry] Tick: 7 | 2.2\n")) << lines[2];
}

// A message carrying a server's or a recording's text cannot drive the
// terminal; its line breaks stay.
TEST(LoggerTest, OutsideTextIsMadeSafe) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.Log("\n[NATS] error: \x1b]0;owned\a\x1b[2Jbad Ñ\r");
  ASSERT_EQ(lines.size(), 1u);
  // Each escape sequence, including the text inside it, and the trailing carriage return become
  // the same three-byte sequence. The leading line feed and the accented letter pass through, and
  // the logger still adds its own line feed.
  EXPECT_TRUE(
      lines[0].ends_with(" \n[NATS] error: \xEF\xBF\xBD\xEF\xBF\xBD"
                         "bad Ñ\xEF\xBF\xBD\n"))
      << lines[0];
}

TEST(LoggerTest, LinesFromManyThreadsStayWhole) {
  std::string all;
  Logger logger([&](std::string_view line) { all.append(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Log(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  int count = 0;
  re2::StringPiece input(all);
  std::string letters;
  while (RE2::Consume(&input, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (a{50}|b{50}|c{50}|d{50})\n)",
                      &letters)) {
    ++count;
  }
  // Consume takes the joined output one whole line at a time, so 800 matches with nothing left
  // over mean no two lines were interleaved.
  EXPECT_EQ(count, 800);
  EXPECT_TRUE(input.empty());
}

}  // namespace
}  // namespace torvi

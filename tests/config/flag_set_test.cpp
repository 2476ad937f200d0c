#include "config/flag_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace torvi::config {
namespace {

using namespace std::chrono_literals;

// A parser over one variable of each kind, with non-zero defaults.
struct Fixture {
  bool on = true;
  bool off = false;
  int64_t count = 60;
  double speed = 1;
  std::string name = "default";
  std::string secret = "hunter2";
  Duration every = 500ms;
  FlagSet flags{"prog"};

  Fixture() {
    flags.Bool("on", &on, "On switch");
    flags.Bool("off", &off, "Off switch");
    flags.Int("count", &count, "How many");
    flags.Float("speed", &speed, "How fast");
    flags.String("name", &name, "Who");
    flags.String("secret", &secret, "Password", Secrecy::kSecret);
    flags.Dur("every", &every, "How often");
  }

  std::optional<FlagExit> Parse(std::vector<std::string> args) { return flags.Parse(args); }
};

TEST(FlagSetTest, AcceptsEveryOptionSyntax) {
  Fixture f;
  ASSERT_EQ(f.Parse({"-count", "5", "--name=bob", "--speed", "2.5", "-every=1m30s", "-off",
                     "--on=false", "-secret", "-x"}),
            std::nullopt);
  EXPECT_EQ(f.count, 5);
  EXPECT_EQ(f.name, "bob");
  EXPECT_EQ(f.speed, 2.5);
  EXPECT_EQ(f.every, 90s);
  EXPECT_TRUE(f.off);
  EXPECT_FALSE(f.on);
  EXPECT_EQ(f.secret, "-x");  // a value argument may itself start with a dash
  EXPECT_TRUE(f.flags.Args().empty());
}

TEST(FlagSetTest, ValueFormsPerType) {
  struct Case {
    std::vector<std::string> args;
    int64_t count;
    std::string name;
  } cases[] = {
      {{"-count=0x10"}, 16, "default"},
      {{"-count=0o10"}, 8, "default"},
      {{"-count=010"}, 8, "default"},
      {{"-count=0b11"}, 3, "default"},
      {{"-count=-7"}, -7, "default"},
      {{"-count", "1_000"}, 1000, "default"},
      {{"-name="}, 60, ""},
      {{"-name=a=b"}, 60, "a=b"},
      {{"-count=1", "-count=2"}, 2, "default"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.Parse(c.args), std::nullopt) << c.args[0];
    EXPECT_EQ(f.count, c.count) << c.args[0];
    EXPECT_EQ(f.name, c.name) << c.args[0];
  }
}

TEST(FlagSetTest, StopsAtTheFirstNonOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-on", "false", "-count=5"}, {"false", "-count=5"}},  // a bool never takes a value
      {{"-count=5", "--", "-count=6"}, {"-count=6"}},
      {{"-count=5", "-", "-count=6"}, {"-", "-count=6"}},
      {{"file.ibt", "-count=5"}, {"file.ibt", "-count=5"}},
      {{"-count=5", ""}, {""}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.Parse(c.args), std::nullopt) << c.args[0];
    EXPECT_EQ(f.flags.Args(), c.rest) << c.args[0];
    EXPECT_TRUE(f.on);
    EXPECT_NE(f.count, 6);
  }
}

TEST(FlagSetTest, MalformedLinesExitTwoWithMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-count", "x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count=08"}, "invalid value \"08\" for flag -count: parse error"},
      {{"-count=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-speed=1e999"}, "invalid value \"1e999\" for flag -speed: value out of range"},
      {{"-on=yes"}, "invalid value \"yes\" for flag -on: parse error"},
      {{"-every=5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"-name=\"q\"\n", "-every=5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"-every=\x01"}, "invalid value \"\\x01\" for flag -every: parse error"},
      {{"---count=1"}, "bad flag syntax: ---count=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto exit = f.Parse(c.args);
    ASSERT_TRUE(exit.has_value()) << c.message;
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->text, c.message + "\n" + f.flags.Usage());
  }
}

TEST(FlagSetTest, HelpExitsZeroWithUsage) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Fixture f;
    auto exit = f.Parse({"-count=5", arg, "-nope"});
    ASSERT_TRUE(exit.has_value()) << arg;
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->text, f.flags.Usage());
  }
}

TEST(FlagSetTest, UsageListsOptionsAlphabeticallyWithDefaults) {
  Fixture f;
  ASSERT_EQ(f.Parse({"-count=5"}), std::nullopt);  // the listing shows defaults, not values
  EXPECT_EQ(f.flags.Usage(),
            "Usage of prog:\n"
            "  -count int\n"
            "    \tHow many (default 60)\n"
            "  -every duration\n"
            "    \tHow often (default 500ms)\n"
            "  -name string\n"
            "    \tWho (default \"default\")\n"
            "  -off\n"
            "    \tOff switch\n"
            "  -on\n"
            "    \tOn switch (default true)\n"
            "  -secret string\n"
            "    \tPassword\n"
            "  -speed float\n"
            "    \tHow fast (default 1)\n");
}

TEST(FlagSetTest, UsageLeavesOutZeroDefaultsAndMasksURLPasswords) {
  int64_t zero = 0;
  Duration none{0};
  std::string empty;
  std::string url = "nats://alice:s3cret@host:4222/x?y=z@w";
  std::string plain = "nats://host:4222";
  FlagSet flags("prog");
  flags.Int("a", &zero, "A");
  flags.Dur("b", &none, "B");
  flags.String("c", &empty, "C");
  flags.String("d", &url, "D", Secrecy::kURL);
  flags.String("e", &plain, "E", Secrecy::kURL);
  const std::string usage = flags.Usage();
  EXPECT_EQ(usage,
            "Usage of prog:\n"
            "  -a int\n    \tA\n"
            "  -b duration\n    \tB\n"
            "  -c string\n    \tC\n"
            "  -d string\n    \tD (default \"nats://alice:xxxxx@host:4222/x?y=z@w\")\n"
            "  -e string\n    \tE (default \"nats://host:4222\")\n");
}

}  // namespace
}  // namespace torvi::config

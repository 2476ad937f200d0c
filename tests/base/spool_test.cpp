// The on-disk spool: order across segments, the bound, the read position
// across a reopen, and damaged or torn records cut, never read back.
#include "base/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;

std::string Rec(int i) { return "record-" + std::to_string(i) + std::string(i % 7, 'x'); }

std::unique_ptr<Spool> MustOpen(const SpoolOptions& o, std::string* note = nullptr) {
  auto s = Spool::Open(o, note);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

std::vector<fs::path> Segments(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> All(Spool& s) { return s.Peek(1000000).value(); }

TEST(SpoolTest, Crc32OfTheCheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST(SpoolTest, RecordsComeBackInOrderAcrossSegmentsAndReopens) {
  torvi::testing::TempDir tmp;
  const SpoolOptions o{.dir = tmp.File("spool"), .segmentBytes = 100};
  std::vector<std::string> want;
  {
    auto s = MustOpen(o);
    for (int i = 0; i < 40; ++i) {
      want.push_back(Rec(i));
      ASSERT_TRUE(s->Append(want.back()).value());
    }
    EXPECT_GT(Segments(o.dir).size(), 3u);
    EXPECT_EQ(All(*s), want);  // Peek leaves them
    EXPECT_EQ(s->Records(), 40);
    ASSERT_TRUE(s->Consume(15));
    want.erase(want.begin(), want.begin() + 15);
    EXPECT_EQ(All(*s), want);
  }
  // The position is kept: what was consumed does not come back.
  auto s = MustOpen(o);
  EXPECT_EQ(s->Records(), 25);
  EXPECT_EQ(All(*s), want);
  ASSERT_TRUE(s->Append("late").value());
  want.push_back("late");
  EXPECT_EQ(All(*s), want);
  ASSERT_TRUE(s->Consume(want.size()));
  EXPECT_TRUE(s->Empty());
  // All done: nothing is left on disk.
  EXPECT_TRUE(Segments(o.dir).empty());
  EXPECT_FALSE(fs::exists(fs::path(o.dir) / "position"));
  ASSERT_TRUE(s->Append("again").value());
  EXPECT_EQ(All(*s), std::vector<std::string>{"again"});
}

TEST(SpoolTest, TheBoundRefusesWhatWouldPassIt) {
  torvi::testing::TempDir tmp;
  // Room for two records of 10 bytes (8 bytes of framing each).
  auto s = MustOpen({.dir = tmp.File("spool"), .maxBytes = 36});
  EXPECT_TRUE(s->Append("0123456789").value());
  EXPECT_TRUE(s->Append("0123456789").value());
  EXPECT_FALSE(s->Append("0123456789").value());
  EXPECT_EQ(s->Records(), 2);
  ASSERT_TRUE(s->Consume(1));
  EXPECT_TRUE(s->Append("abcdefghij").value());
  EXPECT_EQ(All(*s), (std::vector<std::string>{"0123456789", "abcdefghij"}));
}

TEST(SpoolTest, ATornOrDamagedRecordEndsTheSpoolThere) {
  struct Case {
    const char* name;
    // Changes the first segment's file of three records of 20 bytes each.
    void (*damage)(const fs::path& seg);
    size_t kept;
  } cases[] = {
      {"torn tail", [](const fs::path& seg) { fs::resize_file(seg, fs::file_size(seg) - 3); }, 2},
      {"header only", [](const fs::path& seg) { fs::resize_file(seg, 2 * 20 + 5); }, 2},
      {"damaged byte",
       [](const fs::path& seg) {
         std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20 + 8 + 3);
         f.put('#');
       },
       1},
      {"absurd length",
       [](const fs::path& seg) {
         std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20 + 3);
         f.put('\x7f');
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    torvi::testing::TempDir tmp;
    const SpoolOptions o{.dir = tmp.File("spool"), .segmentBytes = 60};
    {
      auto s = MustOpen(o);
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Append(fmt::format("payload-{:04d}", i)).value());
    }
    auto segs = Segments(o.dir);
    ASSERT_EQ(segs.size(), 2u);
    c.damage(segs[0]);
    std::string note;
    auto s = MustOpen(o, &note);
    std::vector<std::string> want;
    for (size_t i = 0; i < c.kept; ++i) want.push_back(fmt::format("payload-{:04d}", i));
    EXPECT_EQ(All(*s), want);
    EXPECT_NE(note.find("cut from"), std::string::npos) << note;
    EXPECT_NE(note.find("1 later segments dropped"), std::string::npos) << note;
    EXPECT_EQ(Segments(o.dir).size(), 1u);
    // Appending goes on after what was kept.
    ASSERT_TRUE(s->Append("after").value());
    want.push_back("after");
    EXPECT_EQ(All(*s), want);
    auto reopened = MustOpen(o, &note);
    EXPECT_EQ(All(*reopened), want);
  }
}

// A process killed after Append loses nothing: another opening of the
// folder reads what was appended while the first is still open.
TEST(SpoolTest, AppendedRecordsAreThereForTheNextProcess) {
  torvi::testing::TempDir tmp;
  const SpoolOptions o{.dir = tmp.File("spool"), .syncEvery = std::chrono::hours(1)};
  auto writer = MustOpen(o);
  ASSERT_TRUE(writer->Append("one").value());
  ASSERT_TRUE(writer->Append("two").value());
  auto reader = MustOpen(o);
  EXPECT_EQ(All(*reader), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace torvi

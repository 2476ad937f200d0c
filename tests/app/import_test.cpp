// What the import command takes from its paths, and its progress line.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/import_command.hpp"
#include "app/importer.hpp"
#include "irsdk/ibt_writer.hpp"
#include "support/temp_dir.hpp"

namespace torvi::app {
namespace {

// Folders are searched all the way down for names ending in .ibt in any
// case; a file named itself is taken whatever its name; each file once, in
// path order; a path that names nothing is a problem, not a stop.
TEST(FindRecordingsTest, FoldersRecursivelyFilesAsNamedEachOnce) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "a" / "deep");
  for (const char* name :
       {"a/deep/z.IBT", "a/b.ibt", "a/notes.txt", "a/deep/ibt", "c.ibt", "other.bin"}) {
    ASSERT_TRUE(irsdk::WriteFileBytes(dir.File(name), "x"));
  }
  const std::vector<std::string> paths = {dir.File("a"), dir.File("other.bin"), dir.File("c.ibt"),
                                          dir.File("a/b.ibt"), dir.File("gone")};
  const RecordingList got = FindRecordings(paths);
  EXPECT_EQ(got.files, (std::vector<std::string>{dir.File("a/b.ibt"), dir.File("a/deep/z.IBT"),
                                                 dir.File("c.ibt"), dir.File("other.bin")}));
  EXPECT_EQ(got.sizes, (std::vector<uint64_t>{1, 1, 1, 1}));
  ASSERT_EQ(got.problems.size(), 1u);
  EXPECT_EQ(got.problems[0].path, dir.File("gone"));
  EXPECT_EQ(got.problems[0].cause, "no such file or directory");
}

TEST(ImportProgressLineTest, BarCountsRateAndTimeLeft) {
  struct Case {
    int64_t done, files, records;
    double rate, fraction, eta;
    int width;
    std::string want;
  } cases[] = {
      {1, 4, 12345, 1e6 + 0.4, 0.5, 75, 10,
       "[#####.....]  50% 1/4 files, 12345 records, 1000000 records/s, ETA 01:15"},
      {0, 2, 0, 0, 0, NAN, 4, "[....]   0% 0/2 files, 0 records, 0 records/s, ETA --:--"},
      {3, 3, 9, 3, 1.2, 0, 4, "[####] 100% 3/3 files, 9 records, 3 records/s, ETA 00:00"},
      {2, 9, 5, 1, 0.1, 3725, 0, "2/9 files, 5 records, 1 records/s, ETA 1:02:05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImportProgressLine(c.done, c.files, c.records, c.rate, c.fraction, c.eta, c.width),
              c.want);
  }
}

}  // namespace
}  // namespace torvi::app

// The on-disk spool: order across segments, the bound, the read position
// across a reopen, and damaged or torn records cut, never read back.
#include "base/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/temp_dir.hpp"

namespace torvi {
namespace {

namespace fs = std::filesystem;

// Payloads of varying length: i % 7 extra 'x' bytes follow the number, so Rec(13) is "record-13"
// followed by six x's.
std::string Rec(int i) { return "record-" + std::to_string(i) + std::string(i % 7, 'x'); }

// Opens the spool, or records a test failure with the error message and returns null.
std::unique_ptr<Spool> MustOpen(const SpoolOptions& o, SpoolCut* note = nullptr) {
  auto s = Spool::Open(o, note);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Lists segment files sorted by name; the zero-padded numbers in the names make that their numeric
// order.
std::vector<fs::path> Segments(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Peek with a count far above any test's record count returns everything waiting; value() throws
// if Peek fails.
std::vector<std::string> All(Spool& s) { return s.Peek(1000000).value(); }

// 0xCBF43926 is the standard CRC-32 check value over the ASCII digits 1 to 9.
TEST(SpoolTest, Crc32OfTheCheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST(SpoolTest, RecordsComeBackInOrderAcrossSegmentsAndReopens) {
  torvi::testing::TempDir tmp;
  // A 100-byte segment bound forces the 40 records to spread over several segment files.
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
    // Consume drops the oldest 15 records, so Peek's result must then start at record 15.
    ASSERT_TRUE(s->Consume(15));
    want.erase(want.begin(), want.begin() + 15);
    EXPECT_EQ(All(*s), want);
  }
  // The position is kept: what was consumed does not come back.
  auto s = MustOpen(o);
  // Reopening recovers the count and the read position, so only the 25 unconsumed records remain.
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
  // The spool starts over after being emptied.
  EXPECT_EQ(All(*s), std::vector<std::string>{"again"});
}

TEST(SpoolTest, TheBoundRefusesWhatWouldPassIt) {
  torvi::testing::TempDir tmp;
  // Room for two records of 10 bytes (8 bytes of framing each).
  auto s = MustOpen({.dir = tmp.File("spool"), .maxBytes = 36});
  EXPECT_TRUE(s->Append("0123456789").value());
  EXPECT_TRUE(s->Append("0123456789").value());
  // Each 10-byte record needs 18 bytes, so two fill the 36-byte bound. The third is refused with a
  // false value, not an error.
  EXPECT_FALSE(s->Append("0123456789").value());
  EXPECT_EQ(s->Records(), 2);
  ASSERT_TRUE(s->Consume(1));
  // Consuming one record frees its 18 bytes for a new one.
  EXPECT_TRUE(s->Append("abcdefghij").value());
  EXPECT_EQ(All(*s), (std::vector<std::string>{"0123456789", "abcdefghij"}));
}

// Five records of 20 bytes (8 of framing, 12 of payload), three in the
// first segment and two in the second.
std::string Payload(int i) { return fmt::format("payload-{:04d}", i); }
constexpr int kRecords = 5;

// Overwrites one byte at the given offset in place, leaving the file's size unchanged.
void PutByte(const fs::path& file, int64_t at, char byte) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f.put(byte);
}

TEST(SpoolTest, ADamagedOrTornRecordIsSkippedAndTheRestKept) {
  // Offsets count from the start of a segment. Record k starts at 20 * k with its 8-byte header,
  // and its payload follows at 20 * k + 8, so 20 + 8 + 3 falls in the second record's payload.
  struct Case {
    const char* name;
    size_t segment;  // which file is changed
    void (*damage)(const fs::path& seg);
    std::vector<int> lost;  // records not read back
    bool atLeast;           // the stretch's length could not be read
  } cases[] = {
      {"damaged byte in the first record's payload",
       0,
       [](const fs::path& seg) { PutByte(seg, 8 + 3, '#'); },
       {0},
       false},
      {"damaged byte in the middle record's payload",
       0,
       [](const fs::path& seg) { PutByte(seg, 20 + 8 + 3, '#'); },
       {1},
       false},
      {"damaged checksum",
       0,
       [](const fs::path& seg) { PutByte(seg, 20 + 5, '\x55'); },
       {1},
       false},
      {"absurd length", 0, [](const fs::path& seg) { PutByte(seg, 20 + 3, '\x7f'); }, {1}, true},
      {"length shorter than the record",
       0,
       [](const fs::path& seg) { PutByte(seg, 20, 5); },
       {1},
       true},
      {"damaged last record of a segment",
       0,
       [](const fs::path& seg) { PutByte(seg, 40 + 8 + 11, '#'); },
       {2},
       false},
      {"torn end of a segment before another",
       0,
       [](const fs::path& seg) { fs::resize_file(seg, fs::file_size(seg) - 3); },
       {2},
       true},
      {"header only at the end of a segment before another",
       0,
       [](const fs::path& seg) { fs::resize_file(seg, 2 * 20 + 5); },
       {2},
       true},
      {"torn end of the last segment",
       1,
       [](const fs::path& seg) { fs::resize_file(seg, fs::file_size(seg) - 3); },
       {4},
       true},
      {"damaged byte in the last segment",
       1,
       [](const fs::path& seg) { PutByte(seg, 8, '#'); },
       {3},
       false},
      {"zeroed record",
       0,
       [](const fs::path& seg) {
         // Zeroing a whole record leaves a header with no usable length, so the case expects
         // atLeast.
         for (int i = 0; i < 20; ++i) PutByte(seg, 20 + i, '\0');
       },
       {1},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    torvi::testing::TempDir tmp;
    const SpoolOptions o{.dir = tmp.File("spool"), .segmentBytes = 60};
    {
      auto s = MustOpen(o);
      for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(s->Append(Payload(i)).value());
    }
    auto segs = Segments(o.dir);
    ASSERT_EQ(segs.size(), 2u);
    // The damage is done while no Spool has the folder open, so the next Open finds it.
    c.damage(segs[c.segment]);
    SpoolCut cut;
    // The note passed to Open receives what was cut while opening.
    auto s = MustOpen(o, &cut);
    std::vector<std::string> want;
    for (int i = 0; i < kRecords; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) want.push_back(Payload(i));
    }
    EXPECT_EQ(All(*s), want);
    EXPECT_EQ(s->Records(), static_cast<int64_t>(want.size()));
    // The note must count the lost records and say whether that count is a lower bound. It must
    // also name only the damaged segment file and hold one damaged entry.
    EXPECT_EQ(cut.records, static_cast<int64_t>(c.lost.size()));
    EXPECT_EQ(cut.atLeast, c.atLeast);
    EXPECT_EQ(cut.segments, std::vector<std::string>{segs[c.segment].filename().string()});
    ASSERT_EQ(cut.damaged.size(), 1u);
    EXPECT_EQ(Segments(o.dir).size(), 2u) << "no segment is dropped";
    // Appending goes on after what was kept, and all of it is read back.
    ASSERT_TRUE(s->Append("after").value());
    want.push_back("after");
    EXPECT_EQ(All(*s), want);
    s.reset();
    // A second open after the damage and the append must read back the same records, so the cut
    // holds across reopens.
    auto reopened = MustOpen(o, &cut);
    EXPECT_EQ(All(*reopened), want);
    // Consumed past the damage, the spool is whole again.
    ASSERT_TRUE(reopened->Consume(want.size()));
    EXPECT_TRUE(reopened->Empty());
    // With everything consumed, all segments, the damaged one included, are gone.
    EXPECT_TRUE(Segments(o.dir).empty());
  }
}

TEST(SpoolTest, ConsumingSkipsTheDamageAsReadingDoes) {
  torvi::testing::TempDir tmp;
  const SpoolOptions o{.dir = tmp.File("spool"), .segmentBytes = 60};
  {
    auto s = MustOpen(o);
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(s->Append(Payload(i)).value());
  }
  // Damages the second record's payload before the spool is reopened.
  PutByte(Segments(o.dir)[0], 20 + 8 + 3, '#');
  auto s = MustOpen(o);
  // The first Consume removes record 0; the peek after it already skips the damaged record 1.
  ASSERT_TRUE(s->Consume(1));
  EXPECT_EQ(All(*s), (std::vector<std::string>{Payload(2), Payload(3), Payload(4)}));
  // The second Consume passes over the damaged record and takes record 2, as the peek before it
  // showed.
  ASSERT_TRUE(s->Consume(1));
  EXPECT_EQ(All(*s), (std::vector<std::string>{Payload(3), Payload(4)}));
  s.reset();
  // The position is past the damage: nothing is said again.
  SpoolCut cut;
  auto reopened = MustOpen(o, &cut);
  EXPECT_TRUE(cut.Empty());
  EXPECT_EQ(All(*reopened), (std::vector<std::string>{Payload(3), Payload(4)}));
}

TEST(SpoolTest, DamageFoundWhileReadingIsSkippedAndSaid) {
  torvi::testing::TempDir tmp;
  const SpoolOptions o{.dir = tmp.File("spool"), .segmentBytes = 60};
  auto s = MustOpen(o);
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(s->Append(Payload(i)).value());
  PutByte(Segments(o.dir)[1], 8 + 2, '#');  // the fourth record, after Open
  EXPECT_EQ(All(*s), (std::vector<std::string>{Payload(0), Payload(1), Payload(2), Payload(4)}));
  // TakeCut returns the damage found by this read, one 20-byte record whose length was known, and
  // then clears it.
  const SpoolCut cut = s->TakeCut();
  EXPECT_EQ(cut.records, 1);
  EXPECT_FALSE(cut.atLeast);
  EXPECT_EQ(cut.bytes, 20);
  // Records drops from five to four once the damaged record has been found.
  EXPECT_EQ(s->Records(), 4);
  EXPECT_TRUE(s->TakeCut().Empty()) << "said once";
  // Consuming the four readable records empties the spool; the damaged one needs no separate
  // consume.
  ASSERT_TRUE(s->Consume(4));
  EXPECT_TRUE(s->Empty());
}

TEST(SpoolTest, TheCutLineCountsRecordsAndFrames) {
  SpoolCut cut;
  cut.records = 2;
  cut.damaged = {"{\"timestamp\":1},{\"timestamp\":2}", "{\"timestamp\":3}"};
  cut.segments = {"0000000000000001.seg"};
  // Frames are counted as occurrences of the JSON key prefix in each damaged payload: two in the
  // first and one in the second, 3 in all.
  const SpoolHeld frames{"messages", "sending them first", [](std::string_view bytes) {
                           int64_t n = 0;
                           for (size_t at = bytes.find("{\"timestamp\""); at != bytes.npos;
                                at = bytes.find("{\"timestamp\"", at + 1)) {
                             ++n;
                           }
                           return n;
                         }};
  EXPECT_EQ(DescribeCut(cut, "spool/nats", frames),
            "Spool: 2 damaged or incomplete records (3 frames) cut from spool/nats "
            "(0000000000000001.seg); the records around them are kept");
  // Without a counting function the frame part of the line is left out.
  EXPECT_EQ(DescribeCut(cut, "spool/nats", {"messages", "sending them first"}),
            "Spool: 2 damaged or incomplete records cut from spool/nats "
            "(0000000000000001.seg); the records around them are kept");
  cut.records = 1;
  // With atLeast set, the line says "at least" and keeps the plural "records" and "them" even for
  // one record.
  cut.atLeast = true;
  cut.damaged = {"{\"timest"};
  EXPECT_EQ(DescribeCut(cut, "spool/nats", frames),
            "Spool: at least 1 damaged or incomplete records (at least 1 frame) cut from "
            "spool/nats (0000000000000001.seg); the records around them are kept");
  cut.atLeast = false;
  cut.damaged = {"{\"timestamp\":1}"};
  // One exact record switches the line to the singular: "record", "frame" and "it".
  EXPECT_EQ(DescribeCut(cut, "spool/nats", frames),
            "Spool: 1 damaged or incomplete record (1 frame) cut from spool/nats "
            "(0000000000000001.seg); the records around it are kept");
}

TEST(SpoolTest, AnEmptyRecordIsRefused) {
  torvi::testing::TempDir tmp;
  auto s = MustOpen({.dir = tmp.File("spool")});
  // An empty payload is refused and nothing is stored.
  EXPECT_FALSE(s->Append(""));
  EXPECT_TRUE(s->Empty());
}

TEST(SpoolTest, TheFolderIsOneOpeningsAtATime) {
  torvi::testing::TempDir tmp;
  const SpoolOptions o{.dir = tmp.File("spool")};
  auto first = MustOpen(o);
  ASSERT_TRUE(first->Append("one").value());
  // The first Spool still holds the folder, so a second Open in the same process fails, and its
  // message names this process's PID.
  auto second = Spool::Open(o);
  ASSERT_FALSE(second);
#ifdef _WIN32
  const long pid = static_cast<long>(_getpid());
#else
  const long pid = static_cast<long>(::getpid());
#endif
  EXPECT_EQ(second.error().Message(),
            fmt::format("the spool folder {} is in use by another program (PID {}); stop it or "
                        "use another folder",
                        o.dir, pid));
  first.reset();
  // Once the first Spool is destroyed, the folder opens again and its record is still there.
  auto third = MustOpen(o);
  EXPECT_EQ(All(*third), std::vector<std::string>{"one"});
}

#ifndef _WIN32
// A process killed after Append loses nothing, and its lock goes with it:
// the next process takes the folder and reads what was appended.
TEST(SpoolTest, AppendedRecordsAreThereForTheNextProcess) {
  torvi::testing::TempDir tmp;
  // A syncEvery of an hour means no timed sync falls within the child's short life.
  const SpoolOptions o{.dir = tmp.File("spool"), .syncEvery = std::chrono::hours(1)};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child appends two records and kills itself with SIGKILL, so no destructor or exit handler
  // runs. Exit code 3 marks a failed open or append, and 4 a kill that returned.
  if (child == 0) {
    auto writer = Spool::Open(o);
    if (!writer || !(*writer)->Append("one").value_or(false) ||
        !(*writer)->Append("two").value_or(false)) {
      ::_exit(3);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status is only streamed as context, in case the child exited instead of being killed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(fs::exists(fs::path(o.dir) / "lock")) << "the lock file is left behind";
  // Open must succeed despite the lock file left behind.
  auto reader = MustOpen(o);
  EXPECT_EQ(All(*reader), (std::vector<std::string>{"one", "two"}));
}

// The disk refuses part of an append (RLIMIT_FSIZE: the file may not grow
// past the limit, as a full disk does): nothing of it stays, later appends
// follow the last whole record, and no record is cut on reading.
TEST(SpoolTest, AFailedAppendLeavesNoTornRecord) {
  struct Case {
    const char* name;
    int64_t room;  // bytes the file may still grow by
  } cases[] = {
      {"none", 0}, {"part of the header", 5}, {"the header", 8}, {"part of the payload", 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    torvi::testing::TempDir tmp;
    const SpoolOptions o{.dir = tmp.File("spool")};
    auto s = MustOpen(o);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Append(Payload(i)).value());
    const fs::path seg = Segments(o.dir).at(0);
    const auto good = static_cast<int64_t>(fs::file_size(seg));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so that writing past the limit returns an error and does not end the
    // process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = static_cast<rlim_t>(good + c.room);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<bool> failed;
    // failed collects errors, not false values: a write refused by the disk is an error, unlike a
    // refusal by the spool's bound.
    for (int i = 3; i < 6; ++i) failed.push_back(!s->Append(Payload(i)).has_value());
    // The size is read while the limit still holds, so it shows whether the partial write was cut
    // back.
    const auto sizeWhileFull = static_cast<int64_t>(fs::file_size(seg));
    // The limit and the handler are restored before the checks, so a failed expectation cannot
    // leave them in place.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(failed, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(sizeWhileFull, good) << "cut back to the last whole record";
    // None of the three failed appends counts as a record.
    EXPECT_EQ(s->Records(), 3);
    // The disk takes them again.
    ASSERT_TRUE(s->Append(Payload(6)).value());
    const std::vector<std::string> want = {Payload(0), Payload(1), Payload(2), Payload(6)};
    EXPECT_EQ(All(*s), want);
    s.reset();
    SpoolCut cut;
    auto reopened = MustOpen(o, &cut);
    // Reopening finds no torn bytes to cut, so the failed appends left nothing behind.
    EXPECT_TRUE(cut.Empty()) << cut.records;
    EXPECT_EQ(All(*reopened), want);
  }
}
#endif

}  // namespace
}  // namespace torvi

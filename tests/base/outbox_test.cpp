// The outbox's policy without a server: what the queue has no room for goes
// to the spool or is refused, away means straight to the spool, a spool left
// by an earlier run goes out before newer items, and the counts.
#include "base/outbox.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace torvi {
namespace {

using namespace std::chrono_literals;

// An item as an output holds it; "" has no record (as a frame before any
// session table), "!" cannot be encoded.
using Box = Outbox<std::string>;

// Encoder given to each Box: "!" fails and "" yields no record. Any other item becomes its text
// after a "rec:" prefix, which is what Collect and the expected sends compare against.
Result<std::optional<std::string>> Encode(const std::string& item) {
  if (item == "!") return std::unexpected(Error("not encodable"));
  if (item.empty()) return std::optional<std::string>();
  return std::optional<std::string>("rec:" + item);
}

// The lines logged, without the logger's time stamp ("2026/12/18
// 00:58:06 ") and line feed.
struct Lines {
  // Each logged line, with its line feed dropped and a 20-character stamp removed, so tests
  // compare the message alone. The stamp is recognised by the slash at index 4 and the space at
  // index 19.
  std::vector<std::string> lines;
  Logger log{[this](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.size() > 20 && line[4] == '/' && line[19] == ' ') line.remove_prefix(20);
    lines.emplace_back(line);
  }};
};

// With capacity 1, one pushed item fills the queue, so the next Push has to spill or be refused.
Box::Options Small() { return {.capacity = 1, .maxBatch = 1, .tag = "[Test]"}; }

// Sends every record until one that says "stop" (which stays), in order.
struct Collect {
  std::vector<std::string>& sent;
  // Stops at "rec:stop" by setting more to false without counting it, so that record is left for a
  // later drain. Every record before it counts as one record and one unit.
  Drained operator()(std::span<const std::string> records) const {
    Drained d;
    for (const std::string& r : records) {
      if (r == "rec:stop") {
        d.more = false;
        break;
      }
      sent.push_back(r);
      ++d.records;
      ++d.units;
    }
    return d;
  }
};

TEST(OutboxTest, AFullQueueSpillsIntoTheSpoolOrRefuses) {
  struct Case {
    const char* name;
    bool spool;
    std::string item;
    Kept want;
  };
  const Case cases[] = {
      {"with a spool", true, "b", Kept::kSpooled},
      {"without a spool", false, "b", Kept::kRefused},
      {"an item with no record", true, "", Kept::kRefused},
      {"an item that cannot be encoded", true, "!", Kept::kNotEncoded},
  };
  // Each case first fills the queue with "a", so the second push meets a full queue.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    torvi::testing::TempDir tmp;
    Lines out;
    Box box(Small(), Encode, out.log);
    if (c.spool) box.OpenSpool({.dir = tmp.File("spool")}, {"items", "sending them first"});
    EXPECT_EQ(box.Push("a").kept, Kept::kQueued);
    std::string item = c.item;
    const KeepResult r = box.Push(std::move(item));
    EXPECT_EQ(r.kept, c.want);
    // Every outcome other than a refusal must be flagged as an overflow of the full queue; a
    // refusal is not checked either way.
    EXPECT_TRUE(r.overflow || c.want == Kept::kRefused);
    const bool spooled = c.want == Kept::kSpooled;
    EXPECT_EQ(box.SpooledRecords(), spooled ? 1 : 0);
    EXPECT_EQ(box.Counts().spooled, spooled ? 1 : 0);
    EXPECT_EQ(box.Counts().refused, c.want == Kept::kRefused ? 1 : 0);
    if (c.want == Kept::kRefused) {
      // A refused push must leave the moved-from argument still holding the caller's item.
      EXPECT_EQ(item, c.item);  // still the caller's
    }
    // Only "a" is in the queue, whatever happened to the second item.
    EXPECT_EQ(box.Pending(), 1u);
  }
}

TEST(OutboxTest, PushWaitRefusesOnceItsContextEnds) {
  torvi::testing::TempDir tmp;
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool({.dir = tmp.File("spool")}, {"items", "sending them first"});
  ASSERT_EQ(box.Push("a").kept, Kept::kQueued);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context is already cancelled, so PushWait gives up on the full queue, and the item does
  // not spill into the spool either.
  EXPECT_EQ(box.PushWait("b", ctx).kept, Kept::kRefused);
  EXPECT_TRUE(box.SpoolEmpty());
}

TEST(OutboxTest, AwayItemsGoStraightToTheSpool) {
  torvi::testing::TempDir tmp;
  Lines out;
  Box box({.capacity = 10, .maxBatch = 10, .tag = "[Test]"}, Encode, out.log);
  box.SetAway(true);  // no spool yet: nothing changes
  EXPECT_FALSE(box.Away());
  box.OpenSpool({.dir = tmp.File("spool")}, {"items", "sending them first"});
  box.SetAway(true);
  const KeepResult first = box.Push("a");
  EXPECT_EQ(first.kept, Kept::kSpooled);
  EXPECT_FALSE(first.overflow);
  // first marks the first record spooled in an outage; the next spooled push reports false.
  EXPECT_TRUE(first.first);
  EXPECT_FALSE(box.Push("b").first);
  // An item with no record waits in the queue.
  EXPECT_EQ(box.Push("").kept, Kept::kQueued);
  box.SetAway(false);
  EXPECT_EQ(box.Push("c").kept, Kept::kQueued);
  // "a" and "b" were spooled; the queue holds the empty item and "c".
  EXPECT_EQ(box.SpooledRecords(), 2);
  EXPECT_EQ(box.Pending(), 2u);
}

TEST(OutboxTest, ASpoolFromAnEarlierRunGoesOutBeforeNewerItems) {
  torvi::testing::TempDir tmp;
  const SpoolOptions where{.dir = tmp.File("spool")};
  {
    Lines out;
    Box box(Small(), Encode, out.log);
    box.OpenSpool(where, {"items", "sending them first"});
    // Keep takes an encoded record and its unit count. Counts().spooled sums the units, 3 + 2 = 5,
    // not the two records.
    EXPECT_EQ(box.Keep("rec:old1", 3).kept, Kept::kSpooled);
    EXPECT_EQ(box.Keep("rec:old2", 2).kept, Kept::kSpooled);
    EXPECT_EQ(box.Counts().spooled, 5);
  }
  Lines out;
  Box box({.capacity = 10, .maxBatch = 10, .tag = "[Test]"}, Encode, out.log);
  box.OpenSpool(where, {"items", "sending them first"});
  // A new box reopening the folder logs one line saying how many records wait from the earlier
  // run.
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("[Test] Spool " + where.dir + " holds 2 items from before"),
            std::string::npos)
      << out.lines[0];
  ASSERT_EQ(box.Push("new1").kept, Kept::kQueued);
  ASSERT_EQ(box.Push("new2").kept, Kept::kQueued);
  std::vector<std::string> sent;
  // Run stays on the worker thread, passing queued batches to the callback, until Close lets it
  // return; the join after Close relies on that.
  std::thread worker([&] {
    box.Run(
        [&](std::vector<std::string>& batch) {
          // As the outputs do: what waited goes before the batch.
          box.Drain(1, Collect{sent});
          for (const std::string& item : batch) sent.push_back(item);
          return FlushResult::Done();
        },
        [](size_t) {});
  });
  // Close gets a deadline an hour away, so it does not cut the sending short; the expected sends
  // show that new1 and new2 went out.
  box.Close(BatchQueue<std::string>::Clock::now() + 1h);
  worker.join();
  // The two old records go out first, then the queued items. The queued items are compared
  // unencoded because the callback receives them as they were pushed.
  EXPECT_EQ(sent, (std::vector<std::string>{"rec:old1", "rec:old2", "new1", "new2"}));
  EXPECT_TRUE(box.SpoolEmpty());
  EXPECT_EQ(box.Counts().unspooled, 2);  // one unit per record as Collect counts
}

TEST(OutboxTest, ADrainThatStopsLeavesTheRestForTheNextRun) {
  torvi::testing::TempDir tmp;
  const SpoolOptions where{.dir = tmp.File("spool")};
  std::vector<std::string> sent;
  {
    Lines out;
    Box box(Small(), Encode, out.log);
    box.OpenSpool(where, {"items", "sending them first"});
    EXPECT_EQ(box.SpoolBytes(), 0);
    // "rec:stop" sits third, so a drain halts before it and leaves it and "rec:3" behind.
    for (const char* r : {"rec:1", "rec:2", "rec:stop", "rec:3"}) {
      ASSERT_EQ(box.Keep(r, 1).kept, Kept::kSpooled);
    }
    // Each record on disk: its length and CRC (8 bytes), then its bytes.
    EXPECT_EQ(box.SpoolBytes(), 13 + 13 + 16 + 13);
    // Drain passes records to Collect, which takes rec:1 and rec:2 and stops at rec:stop.
    box.Drain(2, Collect{sent});
    EXPECT_EQ(sent, (std::vector<std::string>{"rec:1", "rec:2"}));
    EXPECT_EQ(box.SpooledRecords(), 2);
    // What remains is rec:stop at 8 + 8 = 16 bytes and rec:3 at 5 + 8 = 13.
    EXPECT_EQ(box.SpoolBytes(), 16 + 13);
    // Not drained empty: the outage goes on, no new first line.
    EXPECT_FALSE(box.Keep("rec:4", 1).first);
    box.Sync();
  }
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool(where, {"items", "sending them first"});
  // The stopped record, rec:3 and the later rec:4: 16 + 13 + 13 bytes.
  EXPECT_EQ(box.SpoolBytes(), 16 + 13 + 13) << "what an earlier run left";
  auto all = box.Spooled();
  ASSERT_TRUE(all);
  // Spooled lists the waiting records oldest first.
  EXPECT_EQ(*all, (std::vector<std::string>{"rec:stop", "rec:3", "rec:4"}));
}

TEST(OutboxTest, TheFirstRecordOfEachOutageIsSaidOnce) {
  torvi::testing::TempDir tmp;
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool({.dir = tmp.File("spool")}, {"items", "sending them first"});
  EXPECT_TRUE(box.Keep("rec:a", 1).first);
  EXPECT_FALSE(box.Keep("rec:b", 1).first);
  std::vector<std::string> sent;
  box.Drain(8, Collect{sent});
  EXPECT_TRUE(box.SpoolEmpty());
  // Once a drain has emptied the spool, the next spooled record opens a new outage and is first
  // again.
  EXPECT_TRUE(box.Keep("rec:c", 1).first);
}

TEST(OutboxTest, AFullSpoolLosesTheRecord) {
  torvi::testing::TempDir tmp;
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool({.dir = tmp.File("spool"), .maxBytes = 64}, {"items", "sending them first"});
  // The first record takes 40 + 8 = 48 of the 64 bytes. With the second the spool would need 96,
  // so that record is refused as full.
  EXPECT_EQ(box.Keep(std::string(40, 'x'), 4).kept, Kept::kSpooled);
  const KeepResult r = box.Keep(std::string(40, 'y'), 4);
  EXPECT_EQ(r.kept, Kept::kSpoolFull);
  // A full spool counts as a loss, and only the first record's 4 units show as spooled.
  EXPECT_TRUE(r.Lost());
  EXPECT_EQ(box.Counts().spooled, 4);
  EXPECT_EQ(box.SpooledRecords(), 1);
}

TEST(OutboxTest, WithoutASpoolNothingIsKept) {
  Lines out;
  Box box(Small(), Encode, out.log);
  // Default options give no spool: Keep refuses, Drain sends nothing and nothing is logged.
  box.OpenSpool({}, {"items", "sending them first"});
  EXPECT_FALSE(box.HasSpool());
  EXPECT_EQ(box.Keep("rec:a", 1).kept, Kept::kRefused);
  EXPECT_TRUE(box.SpoolEmpty());
  std::vector<std::string> sent;
  box.Drain(8, Collect{sent});
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(out.lines.empty());
}

// Frames in a record as the outputs count them: one per "f" in it.
int64_t CountF(std::string_view bytes) {
  return static_cast<int64_t>(std::count(bytes.begin(), bytes.end(), 'f'));
}

TEST(OutboxTest, ADamagedRecordIsCutAndSaidInRecordsAndFrames) {
  torvi::testing::TempDir tmp;
  const SpoolOptions where{.dir = tmp.File("spool")};
  {
    Lines out;
    Box box(Small(), Encode, out.log);
    box.OpenSpool(where, {"items", "sending them first", CountF});
    for (const char* r : {"rec:fff-1", "rec:ff--2", "rec:f---3"}) {
      // Each record is 9 bytes of payload plus 8 of framing, 17 in all, and its unit count is its
      // number of f's.
      ASSERT_EQ(box.Keep(r, CountF(r)).kept, Kept::kSpooled);
    }
  }
  // A byte of the second record's payload (records are 17 bytes each).
  const std::filesystem::path seg = std::filesystem::path(where.dir) / "0000000000000001.seg";
  {
    std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 17 + 8 + 6 is the seventh payload byte of the second record, a '-', so its f's stay
    // intact and the cut line still counts 2 frames.
    f.seekp(17 + 8 + 6);
    f.put('#');
  }
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool(where, {"items", "sending them first", CountF});
  // Opening logs the cut first, naming the segment file, then the usual line about the two whole
  // records from before.
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "[Test] Spool: 1 damaged or incomplete record (2 frames) cut from " + where.dir +
                    " (0000000000000001.seg); the records around it are kept",
                "[Test] Spool " + where.dir + " holds 2 items from before: sending them first"}));
  auto all = box.Spooled();
  ASSERT_TRUE(all);
  // Only the damaged middle record is lost; the records on both sides of it are read back.
  EXPECT_EQ(*all, (std::vector<std::string>{"rec:fff-1", "rec:f---3"}));
}

TEST(OutboxTest, ASecondOutboxOnTheFolderRunsWithoutTheSpoolAndSaysWhy) {
  torvi::testing::TempDir tmp;
  const SpoolOptions where{.dir = tmp.File("spool")};
  Lines first;
  Box a(Small(), Encode, first.log);
  a.OpenSpool(where, {"items", "sending them first"});
  ASSERT_TRUE(a.HasSpool());
  Lines second;
  Box b(Small(), Encode, second.log);
  b.OpenSpool(where, {"items", "sending them first"});
  // The first box still holds the folder, so the second runs without a spool and logs a single
  // line giving the holder's PID.
  EXPECT_FALSE(b.HasSpool());
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_TRUE(second.lines[0].starts_with("[Test] Spool not used: the spool folder " + where.dir +
                                          " is in use by another program (PID "))
      << second.lines[0];
}

#ifndef _WIN32
// The disk refuses appends (RLIMIT_FSIZE, as a full disk does), then takes
// them again: one line when it starts, one when it ends with the frames
// lost meanwhile, each loss counted, and nothing torn left behind.
TEST(OutboxTest, AnOutageOfTheDiskIsSaidOnceAndCounted) {
  torvi::testing::TempDir tmp;
  const SpoolOptions where{.dir = tmp.File("spool")};
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool(where, {"items", "sending them first"});
  ASSERT_EQ(box.Keep("rec:kept-1", 1).kept, Kept::kSpooled);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that a write past the limit fails with an error and does not end the
  // test process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // rec:kept-1 took 10 + 8 = 18 bytes. The limit lets the file grow by 10 more, less than the 18
  // that each lost record needs.
  small.rlim_cur = static_cast<rlim_t>(box.SpoolBytes() + 10);  // part of the next record
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<Kept> kept;
  for (int i = 0; i < 100; ++i) kept.push_back(box.Keep("rec:lost-" + std::to_string(i), 3).kept);
  // The limit and the handler are restored before any check, so a failing expectation cannot leave
  // the process unable to grow files.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(kept, std::vector<Kept>(100, Kept::kNotWritten));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "[Test] Spool: write spool segment " +
                              (std::filesystem::path(where.dir) / "0000000000000001.seg").string() +
                              ": File too large; frames are dropped and counted until it takes "
                              "them again");
  // 100 refused records of 3 units each count as 300 units not written; the first record's single
  // unit stays the only one spooled.
  EXPECT_EQ(box.Counts().notWritten, 300);
  EXPECT_EQ(box.Counts().spooled, 1);
  ASSERT_EQ(box.Keep("rec:kept-2", 1).kept, Kept::kSpooled);
  ASSERT_EQ(out.lines.size(), 2u);
  // The first record written again ends the outage with one line that carries the count.
  EXPECT_EQ(out.lines[1], "[Test] Spool: writing again; 300 frames could not be written meanwhile");
  ASSERT_EQ(box.Keep("rec:kept-3", 1).kept, Kept::kSpooled);
  // Later writes log nothing more and leave the count as it was.
  EXPECT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(box.Counts().notWritten, 300);
  auto all = box.Spooled();
  ASSERT_TRUE(all);
  // Nothing of the refused records is read back between the kept ones.
  EXPECT_EQ(*all, (std::vector<std::string>{"rec:kept-1", "rec:kept-2", "rec:kept-3"}));
}
#endif

}  // namespace
}  // namespace torvi

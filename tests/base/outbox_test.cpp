// The outbox's policy without a server: what the queue has no room for goes
// to the spool or is refused, away means straight to the spool, a spool left
// by an earlier run goes out before newer items, and the counts.
#include "base/outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;

// An item as an output holds it; "" has no record (as a frame before any
// session table), "!" cannot be encoded.
using Box = Outbox<std::string>;

Result<std::optional<std::string>> Encode(const std::string& item) {
  if (item == "!") return std::unexpected(Error("not encodable"));
  if (item.empty()) return std::optional<std::string>();
  return std::optional<std::string>("rec:" + item);
}

struct Lines {
  std::vector<std::string> lines;
  Logger log{[this](std::string_view line) { lines.emplace_back(line); }};
};

Box::Options Small() { return {.capacity = 1, .maxBatch = 1, .tag = "[Test]"}; }

// Sends every record until one that says "stop" (which stays), in order.
struct Collect {
  std::vector<std::string>& sent;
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
    EXPECT_TRUE(r.overflow || c.want == Kept::kRefused);
    const bool spooled = c.want == Kept::kSpooled;
    EXPECT_EQ(box.SpooledRecords(), spooled ? 1 : 0);
    EXPECT_EQ(box.Counts().spooled, spooled ? 1 : 0);
    EXPECT_EQ(box.Counts().refused, c.want == Kept::kRefused ? 1 : 0);
    if (c.want == Kept::kRefused) {
      EXPECT_EQ(item, c.item);  // still the caller's
    }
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
  EXPECT_TRUE(first.first);
  EXPECT_FALSE(box.Push("b").first);
  // An item with no record waits in the queue.
  EXPECT_EQ(box.Push("").kept, Kept::kQueued);
  box.SetAway(false);
  EXPECT_EQ(box.Push("c").kept, Kept::kQueued);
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
    EXPECT_EQ(box.Keep("rec:old1", 3).kept, Kept::kSpooled);
    EXPECT_EQ(box.Keep("rec:old2", 2).kept, Kept::kSpooled);
    EXPECT_EQ(box.Counts().spooled, 5);
  }
  Lines out;
  Box box({.capacity = 10, .maxBatch = 10, .tag = "[Test]"}, Encode, out.log);
  box.OpenSpool(where, {"items", "sending them first"});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("[Test] Spool " + where.dir + " holds 2 items from before"),
            std::string::npos)
      << out.lines[0];
  ASSERT_EQ(box.Push("new1").kept, Kept::kQueued);
  ASSERT_EQ(box.Push("new2").kept, Kept::kQueued);
  std::vector<std::string> sent;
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
  box.Close(BatchQueue<std::string>::Clock::now() + 1h);
  worker.join();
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
    for (const char* r : {"rec:1", "rec:2", "rec:stop", "rec:3"}) {
      ASSERT_EQ(box.Keep(r, 1).kept, Kept::kSpooled);
    }
    // Each record on disk: its length and CRC (8 bytes), then its bytes.
    EXPECT_EQ(box.SpoolBytes(), 13 + 13 + 16 + 13);
    box.Drain(2, Collect{sent});
    EXPECT_EQ(sent, (std::vector<std::string>{"rec:1", "rec:2"}));
    EXPECT_EQ(box.SpooledRecords(), 2);
    EXPECT_EQ(box.SpoolBytes(), 16 + 13);
    // Not drained empty: the outage goes on, no new first line.
    EXPECT_FALSE(box.Keep("rec:4", 1).first);
    box.Sync();
  }
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool(where, {"items", "sending them first"});
  EXPECT_EQ(box.SpoolBytes(), 16 + 13 + 13) << "what an earlier run left";
  auto all = box.Spooled();
  ASSERT_TRUE(all);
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
  EXPECT_TRUE(box.Keep("rec:c", 1).first);
}

TEST(OutboxTest, AFullSpoolLosesTheRecord) {
  torvi::testing::TempDir tmp;
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool({.dir = tmp.File("spool"), .maxBytes = 64}, {"items", "sending them first"});
  EXPECT_EQ(box.Keep(std::string(40, 'x'), 4).kept, Kept::kSpooled);
  const KeepResult r = box.Keep(std::string(40, 'y'), 4);
  EXPECT_EQ(r.kept, Kept::kSpoolFull);
  EXPECT_TRUE(r.Lost());
  EXPECT_EQ(box.Counts().spooled, 4);
  EXPECT_EQ(box.SpooledRecords(), 1);
}

TEST(OutboxTest, WithoutASpoolNothingIsKept) {
  Lines out;
  Box box(Small(), Encode, out.log);
  box.OpenSpool({}, {"items", "sending them first"});
  EXPECT_FALSE(box.HasSpool());
  EXPECT_EQ(box.Keep("rec:a", 1).kept, Kept::kRefused);
  EXPECT_TRUE(box.SpoolEmpty());
  std::vector<std::string> sent;
  box.Drain(8, Collect{sent});
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace
}  // namespace torvi

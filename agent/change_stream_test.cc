// The change stream against the driver: snapshots started while applications write, each
// increment checked against what the snapshots themselves say changed.
#include "agent/change_stream.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "host/simfs.h"
#include "platform/sched.h"
#include "platform/slab.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr unsigned int kBlock = 4096;
constexpr sector_t kSectors = 16384;  // 8 MiB
constexpr uint64_t kBytes = (uint64_t)kSectors * SECTOR_SIZE;

struct write_done {
  steady::time_point begin, end;
  uint64_t offset, length;
};

bool covers(const change_set &set, uint64_t start, uint64_t end) {
  auto it = set.runs.upper_bound(start);
  return it != set.runs.begin() && std::prev(it)->second >= end;
}

change_set set_of(const change_cut &cut) {
  change_set s;
  for (const change_extent &e : cut.extents)
    s.add(e.offset, e.offset + e.length);
  return s;
}

class ChangeStreamTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    agent_origin_config config;
    config.sectors = kSectors;
    config.fs_blocksize = kBlock;
    config.fill = true;
    config.fill_seed = 3;
    create_origin(config);
    load();
  }

  void TearDown() override {
    stop_writers();
    change_stream_stop(&stream_);
    alloc_fault_clear();
    AgentFixture::TearDown();
  }

  void start_stream(uint64_t bytes = kBytes) {
    change_stream_start(&stream_, &agent_, origin_.dev, bytes, kBlock);
  }

  // One snapshot as a backup takes it: the cut around the start, then the whole snapshot read
  // through its device before the stop. The window is from before the start to after the cut.
  struct round {
    change_cut cut;
    std::vector<char> image;
    steady::time_point begin, end;
  };
  void take(round *r, const std::function<void()> &before_start = nullptr) {
    burst_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r->begin = steady::now();
    change_stream_begin_cut(&stream_);
    if (before_start)
      before_start();
    int started = agent_start(&agent_, origin_.dev, USER_SPACE_FILE | CHANGE_TRACKING,
                              dir_ + "/backing", &session_);
    change_stream_cut(&stream_, &r->cut);
    r->end = steady::now();
    burst_ = false;
    ASSERT_EQ(started, 0);
    ASSERT_EQ(agent_open_backing(&agent_, &session_), 0);
    agent_worker worker;
    lend(&worker, info(session_.backing_fd, staging(kBlock + 256 * 1024)));
    ASSERT_EQ(wait_started(), 0);
    struct transport_dev *snap;
    ASSERT_EQ(agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ, &snap), 0);
    r->image.resize(kBytes);
    EXPECT_EQ(agent_dev_pread(&agent_, snap, r->image.data(), kBytes, 0), (ssize_t)kBytes);
    agent_dev_close(&agent_, snap);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(wait(&worker), 0);
    close(session_.backing_fd);
    session_.backing_fd = -1;
    unlink(session_.backing_path.c_str());
  }

  // Every block that differs between two snapshots in a row is in the later one's increment.
  static void expect_changes_covered(const round &before, const round &after) {
    change_set got = set_of(after.cut);
    int missing = 0;
    for (uint64_t off = 0; off < kBytes; off += kBlock)
      if (memcmp(before.image.data() + off, after.image.data() + off, kBlock) &&
          !covers(got, off, off + kBlock) && missing++ < 5)
        ADD_FAILURE() << "block at " << off << " changed but is not in the increment";
  }

  // The increment holds nothing that was not written while it could have been: from the
  // previous start on to the end of this cut.
  void expect_no_more_than_written(const round &before, const round &after) {
    change_set written;
    std::lock_guard<std::mutex> hold(writes_lock_);
    for (const write_done &w : writes_)
      if (w.end >= before.begin && w.begin <= after.end)
        written.add(w.offset / kBlock * kBlock,
                    (w.offset + w.length + kBlock - 1) / kBlock * kBlock);
    EXPECT_LE(after.cut.bytes, written.bytes());
    EXPECT_GT(after.cut.bytes, 0u);
  }

  // Writes as applications do: through the file system at any byte, or to the device in whole
  // sectors, 512 bytes to 1 MiB each, with pauses so that not everything changes each time.
  void writer(int index) {
    std::mt19937_64 rng(100 + index);
    std::vector<char> buf(1 << 20);
    struct transport_dev *dev = nullptr;
    if (index % 2 && agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &dev) != 0) {
      ADD_FAILURE() << "cannot open the origin";
      return;
    }
    while (!writers_stop_) {
      // Sizes spread evenly over their orders of magnitude, so that most writes are small.
      uint64_t len = std::min<uint64_t>(1 << 20, 512 + rng() % (512ULL << (rng() % 12)));
      uint64_t off = rng() % (kBytes - len + 1);
      if (dev) {
        len = (len + 511) / 512 * 512;
        off = std::min(off / 512 * 512, kBytes - len);
      }
      for (uint64_t i = 0; i < len; i += 8)
        *(uint64_t *)(buf.data() + i) = rng();
      write_done w{steady::now(), {}, off, len};
      ssize_t n = dev ? agent_dev_pwrite(&agent_, dev, buf.data(), len, (loff_t)off)
                      : simfs_write(origin_.fs, (loff_t)off, buf.data(), len);
      w.end = steady::now();
      if (n != (ssize_t)len) {
        ADD_FAILURE() << "a write failed: " << n;
        break;
      }
      {
        std::lock_guard<std::mutex> hold(writes_lock_);
        writes_.push_back(w);
      }
      // Many writes race each start; few land between them, so that a snapshot changes only
      // part of the origin.
      std::this_thread::sleep_for(
          std::chrono::microseconds(burst_ ? rng() % 500 : 10000 + rng() % 20000));
    }
    if (dev)
      agent_dev_close(&agent_, dev);
  }

  void start_writers(int n) {
    for (int i = 0; i < n; i++)
      writers_.emplace_back([this, i] { writer(i); });
  }
  void stop_writers() {
    writers_stop_ = true;
    for (std::thread &t : writers_)
      t.join();
    writers_.clear();
    writers_stop_ = false;
  }

  // One write through the file system, as the test's own application.
  void write_one(uint64_t offset, uint64_t length, char fill) {
    std::vector<char> buf(length, fill);
    ASSERT_EQ(simfs_write(origin_.fs, (loff_t)offset, buf.data(), length), (ssize_t)length);
  }
  // One write straight to the device, in whole sectors.
  void write_raw(uint64_t offset, uint64_t length, char fill) {
    std::vector<char> buf(length, fill);
    struct transport_dev *dev;
    ASSERT_EQ(agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &dev), 0);
    EXPECT_EQ(agent_dev_pwrite(&agent_, dev, buf.data(), length, (loff_t)offset), (ssize_t)length);
    agent_dev_close(&agent_, dev);
  }

  change_stream stream_;
  std::vector<std::thread> writers_;
  std::atomic<bool> writers_stop_{false};
  std::atomic<bool> burst_{false};  // a start is near: the writers write as fast as they can
  std::mutex writes_lock_;
  std::vector<write_done> writes_;  // under writes_lock_
};

TEST_F(ChangeStreamTest, ExtentsMergeAtTheBlockSizeAndClipAtTheOriginsEnd) {
  change_set s;
  s.add(8192, 12288);
  s.add(0, 4096);
  s.add(4096, 8192);  // touches both: one run
  s.add(20480, 24576);
  s.add(16384, 22000);
  ASSERT_EQ(s.runs.size(), 2u);
  EXPECT_EQ(s.runs.at(0), 12288u);
  EXPECT_EQ(s.runs.at(16384), 24576u);
  EXPECT_EQ(s.bytes(), 12288u + 8192u);

  // A one-sector write in the middle of a block names the whole block; the last block of an
  // origin that ends inside it ends with the origin.
  start_stream(kBytes - 1024);
  round base, r;
  take(&base);
  change_stream_follows(&stream_, "base");
  write_raw(5 * kBlock + 512, 512, 'a');
  write_raw(kBytes - 1536, 512, 'b');
  take(&r);
  EXPECT_TRUE(r.cut.complete) << r.cut.reason;
  EXPECT_EQ(r.cut.since, "base");
  ASSERT_EQ(r.cut.extents.size(), 2u);
  EXPECT_EQ(r.cut.extents[0].offset, 5u * kBlock);
  EXPECT_EQ(r.cut.extents[0].length, kBlock);
  EXPECT_EQ(r.cut.extents[1].offset, kBytes - kBlock);
  EXPECT_EQ(r.cut.extents[1].length, kBlock - 1024);
  EXPECT_EQ(r.cut.range_error, "") << "the write ended inside the origin";
}

// Tracking broken after the drain before a start, which mends it again for the writes after
// its snapshot: the driver keeps the break for the next fetch to tell, and the write it lost is
// not taken for unchanged.
TEST_F(ChangeStreamTest, TrackingBrokenJustBeforeAStartIsNotHiddenByIt) {
  start_stream();
  round base, r, after, again;
  take(&base);
  change_stream_follows(&stream_, "base");
  take(&r, [this] {
    EXPECT_EQ(command(IOCTL_ERROR_CTS, nullptr), 0);
    write_one(9 * kBlock, kBlock, 'z');
  });
  change_stream_follows(&stream_, "r");
  ASSERT_NE(memcmp(base.image.data() + 9 * kBlock, r.image.data() + 9 * kBlock, kBlock), 0);
  EXPECT_FALSE(r.cut.complete);
  EXPECT_EQ(r.cut.reason, "the driver reported that change tracking missed writes");
  // Told while the start ran, the break may have been after its freeze: the next increment is
  // given up too, unless the telling came first. The one after that is whole.
  take(&after);
  change_stream_follows(&stream_, "after");
  if (!after.cut.complete) {
    EXPECT_EQ(after.cut.reason, "the driver reported that change tracking missed writes");
  }
  write_one(11 * kBlock, kBlock, 'y');
  take(&again);
  EXPECT_TRUE(again.cut.complete) << again.cut.reason;
  expect_changes_covered(after, again);
}

// Writers race every start; the fetch thread is signalled, or tracking is broken between
// snapshots, while they do. Every block a snapshot changed is in its increment, and nothing
// that was not written is.
struct race_case {
  const char *name;
  bool signals;
  bool error_cts;
};

void PrintTo(const race_case &c, std::ostream *os) {
  *os << c.name;
}

class ChangeStreamRace : public ChangeStreamTest,
                         public ::testing::WithParamInterface<race_case> {};

TEST_P(ChangeStreamRace, EveryChangedBlockIsInTheIncrementThatNeedsIt) {
  constexpr int kRounds = 12;
  start_stream();
  std::atomic<bool> signalling{GetParam().signals};
  std::thread signaller([&] {
    std::mt19937 rng(7);
    while (signalling) {
      if (struct task_struct *t = stream_.task.load())
        send_sig(SIGUSR1, t, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });
  start_writers(4);
  std::vector<round> rounds(kRounds);
  std::mt19937 rng(11);
  std::vector<bool> broken(kRounds, false);
  for (int i = 0; i < kRounds && !HasFatalFailure(); i++) {
    if (GetParam().error_cts && i > 0 && i % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
      EXPECT_EQ(command(IOCTL_ERROR_CTS, nullptr), 0);
      broken[i] = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 30));
    take(&rounds[i]);
    change_stream_follows(&stream_, "round" + std::to_string(i));
  }
  stop_writers();
  signalling = false;
  signaller.join();
  for (int i = 1; i < kRounds && !HasFatalFailure(); i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    const change_cut &cut = rounds[i].cut;
    EXPECT_EQ(cut.since, "round" + std::to_string(i - 1));
    if (broken[i]) {
      EXPECT_FALSE(cut.complete);
      EXPECT_EQ(cut.reason, "the driver reported that change tracking missed writes");
      continue;
    }
    // A fetch that still said so while the start ran may have been of a write after the
    // freeze: the increment after it is given up as well.
    if (broken[i - 1] && !cut.complete) {
      EXPECT_EQ(cut.reason, "the driver reported that change tracking missed writes");
      continue;
    }
    EXPECT_TRUE(cut.complete) << cut.reason;
    expect_changes_covered(rounds[i - 1], rounds[i]);
    expect_no_more_than_written(rounds[i - 1], rounds[i]);
  }
  // With nothing left to fetch, the fetch thread sleeps: a signal delivered to it is not left
  // pending to wake every later fetch at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  unsigned long long before;
  {
    std::lock_guard<std::mutex> hold(stream_.lock);
    before = stream_.fetches;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> hold(stream_.lock);
  EXPECT_LE(stream_.fetches - before, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeStreamRace,
                         ::testing::Values(race_case{"Writers", false, false},
                                           race_case{"Signals", true, false},
                                           race_case{"ErrorCTS", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each way tracking breaks between two snapshots: the increment after it is incomplete and says
// why, and the one after that is whole again.
class ChangeStreamBreak;
struct break_case {
  const char *name;
  std::vector<std::string> reasons;  // any of these
  void (*breaks)(ChangeStreamBreak *t);
};

void PrintTo(const break_case &c, std::ostream *os) {
  *os << c.name;
}

class ChangeStreamBreak : public ChangeStreamTest,
                          public ::testing::WithParamInterface<break_case> {
 public:
  using AgentFixture::agent_;
  using AgentFixture::command;
  using ChangeStreamTest::write_one;
  void restart_stream(void (*between)(struct agent *a)) {
    change_stream_stop(&stream_);
    between(&agent_);
    start_stream();
  }
};

TEST_P(ChangeStreamBreak, TheNextIncrementIsIncompleteAndSaysWhy) {
  start_stream(GetParam().reasons[0].starts_with("a change record") ? kBytes / 2 : kBytes);
  round base, broken, after;
  take(&base);
  change_stream_follows(&stream_, "base");
  write_one(kBlock, kBlock, 'a');
  GetParam().breaks(this);
  write_one(3 * kBlock, kBlock, 'b');
  take(&broken);
  change_stream_follows(&stream_, "broken");
  // An increment that follows another backup is no increment of this one either.
  EXPECT_FALSE(broken.cut.complete && broken.cut.since == "base");
  if (!broken.cut.complete) {
    EXPECT_NE(std::find(GetParam().reasons.begin(), GetParam().reasons.end(), broken.cut.reason),
              GetParam().reasons.end())
        << broken.cut.reason;
  }
  write_one(7 * kBlock, kBlock, 'c');
  take(&after);
  EXPECT_TRUE(after.cut.complete) << after.cut.reason;
  EXPECT_EQ(after.cut.since, "broken");
  expect_changes_covered(broken, after);
}

const char kMissed[] = "the driver reported that change tracking missed writes";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeStreamBreak,
    ::testing::Values(
        break_case{
            "ErrorCTS",
            {kMissed},
            [](ChangeStreamBreak *t) { EXPECT_EQ(t->command(IOCTL_ERROR_CTS, nullptr), 0); }},
        // Two failures in a row lose a record.
        break_case{"LostRecord",
                   {kMissed},
                   [](ChangeStreamBreak *t) {
                     int rule = alloc_fault_add({ALLOC_CACHE, "cdp_record_cache", 0, 2});
                     t->write_one(5 * kBlock, kBlock, 'x');
                     alloc_fault_remove(rule);
                   }},
        break_case{"FailedFetch",
                   {"fetching change records failed: Operation not permitted"},
                   [](ChangeStreamBreak *t) {
                     alloc_fault_add({ALLOC_KMALLOC, "", 0, 1, "control/ioctl_records.cc"});
                   }},
        break_case{"RecordOutsideTheOrigin",
                   {"a change record of sectors 10240+8 lies outside the origin's 8192 sectors"},
                   [](ChangeStreamBreak *t) { t->write_one(5 * (1 << 20), kBlock, 'x'); }},
        // The stream lives with its handle: an agent that closes it stops the stream first
        // and starts another on the handle it opens next, which follows no backup.
        break_case{"HandleClosed",
                   {kMissed},
                   [](ChangeStreamBreak *t) {
                     t->restart_stream([](struct agent *a) {
                       EXPECT_EQ(agent_close(a), 0);
                       EXPECT_GE(agent_open(a), 0);
                     });
                   }},
        break_case{"ModuleReloaded",
                   {kMissed},
                   [](ChangeStreamBreak *t) {
                     t->restart_stream([](struct agent *a) {
                       EXPECT_EQ(agent_close(a), 0);
                       EXPECT_EQ(agent_unload(a), 0);
                       EXPECT_EQ(agent_load(a), 0);
                       EXPECT_GE(agent_open(a), 0);
                     });
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

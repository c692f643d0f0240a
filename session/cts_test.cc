#include "session/cts.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "control/ioctl_session.h"
#include "control/module.h"
#include "cow/cow_request.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/test_support.h"

namespace {

using origin = agent_origin;

std::string disabled_msg(const struct ct_session *cts) {
  char buf[256];
  snprintf(buf, sizeof(buf), "snx: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", cts->major,
           cts->first_minor, (unsigned long long)cts->start_sect,
           (unsigned long long)cts->nr_sects);
  return buf;
}

using records = std::vector<struct change_record_usr_v2>;

size_t disabled_msgs() {
  size_t n = 0;
  for (const klog_entry &e : klog_read())
    n += e.text.starts_with("snx: INFO: CTS has been disabled ");
  return n;
}

// Tracking sessions as snapshot starts with CHANGE_TRACKING leave them, over memory disks whose
// first partition carries a mounted file system.
class CtsTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    load();
  }

  void TearDown() override {
    for (void *page : pages)
      munmap(page, page_size());
    agent_close(&agent_);
    // The unload sequence's order: snapshot sessions first, then the tracking sessions.
    down(&workLock);
    EXPECT_EQ(stop_all_snx_sessions(), 0);
    stop_all_cts();
    up(&workLock);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(agent_unload(&agent_), 0);
    AgentFixture::TearDown();
  }

  origin add_origin() { return AgentFixture::add_origin(partition_origin()); }

  // Starts a tracked snapshot session of `o`: its id.
  int start(const origin &o, const std::string &backing) {
    struct agent_session s;
    EXPECT_EQ(agent_start(&agent_, o.dev, USER_SPACE_FILE | CHANGE_TRACKING, backing, &s), 0);
    return s.record->id;
  }

  int stop(int id) { return agent_stop(&agent_, id); }

  // The tracking session of the running snapshot session `id`.
  static struct ct_session *cts_of(int id) {
    down(&session_list_lock);
    struct cow_session *cs = get_cow_session_by_id(id);
    struct ct_session *cts = cs ? cs->cts : nullptr;
    up(&session_list_lock);
    return cts;
  }

  // A tracking session listed by hand with the given flags, hooking nothing; stop_all_cts frees
  // it with the others.
  static struct ct_session *listed_cts(int started, int missed) {
    struct ct_session *cts = alloc_cts_session();
    EXPECT_NE(cts, nullptr);
    cts->major = 7;
    cts->first_minor = 16;
    cts->start_sect = 100;
    cts->nr_sects = 50;
    atomic_set(&cts->started, started);
    atomic_set(&cts->missed_write, missed);
    down(&session_list_lock);
    list_add_tail(&cts->list, &ct_list_head);
    up(&session_list_lock);
    return cts;
  }

  // Writes block `block` of the origin through its file system: one change record.
  static void write_block(const origin &o, int block) {
    std::vector<char> data(4096, (char)block);
    EXPECT_EQ(simfs_write(o.fs, (loff_t)block * 4096, data.data(), data.size()), 4096);
  }

  // GetChangedRecordsV2 for up to `size` records; after a release unless `release` is false, so
  // that it returns at once with what is queued. The command's result; the request as handed back
  // in *back and the records in *out.
  int fetch(int size, struct change_recrod_request_v2 *back = nullptr, records *out = nullptr,
            bool release = true) {
    records cru(size > 0 ? size : 1);
    struct change_recrod_request_v2 crr = {};
    crr.size = size;
    crr.cru = cru.data();
    if (release) {
      EXPECT_EQ(command(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr), 0);
    }
    int n = command(IOCTL_GET_CHANGED_RECORDS_V2, &crr);
    if (back)
      *back = crr;
    if (out)
      *out = records(cru.begin(), cru.begin() + (n > 0 ? n : 0));
    return n;
  }

  // What a fetch that returns at once says of tracking.
  int tracking(records *out = nullptr) {
    struct change_recrod_request_v2 crr = {};
    crr.tracking = -1;
    EXPECT_GE(fetch(256, &crr, out), 0);
    return crr.tracking;
  }

  // The module removed and loaded again, with a new control handle: what tracking the origins
  // had is gone.
  void reload() {
    agent_close(&agent_);
    ASSERT_EQ(agent_unload(&agent_), 0);
    ASSERT_EQ(agent_load(&agent_), 0);
    ASSERT_GE(agent_open(&agent_), 0);
  }

  static size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

  // A page holding `len` bytes of `data` that the driver can read but not write.
  void *read_only(const void *data, size_t len) {
    void *page =
        mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    memcpy(page, data, len);
    EXPECT_EQ(mprotect(page, page_size(), PROT_READ), 0);
    pages.push_back(page);
    return page;
  }

  std::vector<void *> pages;
};

TEST_F(CtsTest, AnyErrorNeedsAStartedSessionThatMissedAWrite) {
  EXPECT_EQ(any_cts_has_error(), 0);
  struct {
    int started, missed, expected;
  } cases[] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "started " << c.started << " missed " << c.missed);
    struct ct_session *cts = listed_cts(c.started, c.missed);
    EXPECT_EQ(any_cts_has_error(), c.expected);
    down(&session_list_lock);
    list_del(&cts->list);
    up(&session_list_lock);
    kfree(cts);
  }
  // One flagged session among healthy ones is enough.
  listed_cts(1, 0);
  listed_cts(1, 1);
  listed_cts(0, 0);
  EXPECT_EQ(any_cts_has_error(), 1);
}

TEST_F(CtsTest, ErrorAllMarksOnlyStartedSessionsEachWithItsMessage) {
  origin a = add_origin();
  ASSERT_EQ(start(a, "/backup/a"), 1);
  struct ct_session *tracked = cts_of(1);
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(tracked->major, (int)MAJOR(a.dev));
  EXPECT_EQ(tracked->start_sect, 2048u);
  EXPECT_EQ(tracked->nr_sects, 4096u);
  struct ct_session *unstarted = listed_cts(0, 0);
  EXPECT_EQ(any_cts_has_error(), 0);
  klog_clear();

  error_all_cts();
  EXPECT_EQ(atomic_read(&tracked->missed_write), 1);
  EXPECT_EQ(atomic_read(&unstarted->missed_write), 0);
  EXPECT_EQ(klog_count(LOGLEVEL_INFO, disabled_msg(tracked)), 1u);
  EXPECT_EQ(disabled_msgs(), 1u);
  EXPECT_EQ(any_cts_has_error(), 1);

  // The next snapshot of the origin makes the stream complete again.
  ASSERT_EQ(stop(1), 0);
  ASSERT_EQ(start(a, "/backup/a"), 1);
  EXPECT_EQ(cts_of(1), tracked);
  EXPECT_EQ(any_cts_has_error(), 0);
}

TEST_F(CtsTest, ClearAllMarksOnlyOriginsWithASnapshotSession) {
  origin a = add_origin(), b = add_origin();
  ASSERT_EQ(start(a, "/backup/a"), 1);
  ASSERT_EQ(start(b, "/backup/b"), 2);
  struct ct_session *ta = cts_of(1), *tb = cts_of(2);
  ASSERT_EQ(stop(2), 0);
  klog_clear();

  clear_all_cts();
  EXPECT_EQ(atomic_read(&ta->missed_write), 1);
  EXPECT_EQ(atomic_read(&tb->missed_write), 0);
  EXPECT_TRUE(klog_read().empty());
  EXPECT_EQ(any_cts_has_error(), 1);
}

TEST_F(CtsTest, StopAllUnhooksAndFreesAndIsSafeToRepeat) {
  origin a = add_origin(), b = add_origin();
  make_request_fn *own_a = sim_disk_queue(a.disk)->make_request_fn;
  make_request_fn *own_b = sim_disk_queue(b.disk)->make_request_fn;
  ASSERT_EQ(start(a, "/backup/a"), 1);
  ASSERT_EQ(start(b, "/backup/b"), 2);
  ASSERT_EQ(stop(1), 0);
  ASSERT_EQ(stop(2), 0);
  // Tracking keeps both origins hooked between snapshots.
  EXPECT_EQ(sim_disk_queue(a.disk)->make_request_fn, cow_request);
  EXPECT_EQ(sim_disk_queue(b.disk)->make_request_fn, cow_request);
  listed_cts(1, 0);  // counted no mapping: nothing to undo for it
  klog_clear();

  down(&workLock);
  stop_all_cts();
  up(&workLock);
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(sim_disk_queue(a.disk)->make_request_fn, own_a);
  EXPECT_EQ(sim_disk_queue(b.disk)->make_request_fn, own_b);
  EXPECT_EQ(
      klog_count(LOGLEVEL_INFO, "snx: INFO: Stopping mapping (" + std::to_string(MAJOR(a.dev)) +
                                    "," + std::to_string(MINOR(sim_disk_devt(a.disk, 0))) + ").\n"),
      1u);
  EXPECT_EQ(any_cts_has_error(), 0);

  klog_clear();
  down(&workLock);
  stop_all_cts();
  up(&workLock);
  EXPECT_TRUE(klog_read().empty());

  // A new start of the origin tracks it afresh.
  ASSERT_EQ(start(a, "/backup/a"), 1);
  EXPECT_NE(cts_of(1), nullptr);
  EXPECT_EQ(any_cts_has_error(), 0);
}

// However the stream breaks, the next fetch says so with tracking 0, once, even when snapshots
// of the origin start in between and recording goes on from the newest of them.
TEST_F(CtsTest, EveryBreakReachesTheNextFetchOnceWhateverStartsFollow) {
  origin o = add_origin();
  int id = start(o, "/backup/b");
  struct change_recrod_request_v2 none = {};
  none.size = 1;
  none.cru = (struct change_record_usr_v2 *)read_only(&none, 0);
  struct {
    const char *what;
    std::function<void()> breaks;
  } cases[] = {
      {"ErrorCTS", [&] { EXPECT_EQ(command(IOCTL_ERROR_CTS, nullptr), 0); }},
      {"records lost with the agent",
       [&] {
         write_block(o, 1);
         EXPECT_EQ(agent_close(&agent_), 0);
         ASSERT_GE(agent_open(&agent_), 0);
       }},
      {"records lost in a copy-back",
       [&] {
         write_block(o, 2);
         EXPECT_EQ(command(IOCTL_GET_CHANGED_RECORDS_V2, &none), -1);
         EXPECT_TRUE(klog_contains(LOGLEVEL_ERR,
                                   "snx: ERROR: failed to copy cru to user space, change tracking "
                                   "is now being disabled.\n"));
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tracking(), 1);
    c.breaks();
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(stop(id), 0);
      id = start(o, "/backup/b");
    }
    write_block(o, 3);
    records got;
    EXPECT_EQ(tracking(&got), 0);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto &r) {
      return r.start_sector == 3 * 8;
    })) << "recording goes on from the newest snapshot";
    EXPECT_EQ(tracking(), 1) << "reported once";
  }
}

// The mark of a break stays until a fetch has handed tracking 0 to the agent: a fetch whose
// request cannot be copied back leaves it, alone or racing fetches that succeed.
TEST_F(CtsTest, ABreakStaysMarkedUntilAFetchHandsItToTheAgent) {
  origin o = add_origin();
  int id = start(o, "/backup/m");
  records none(1);
  struct change_recrod_request_v2 empty = {};  // size 0: only the request goes back
  empty.cru = none.data();
  void *unwritable = read_only(&empty, sizeof(empty));
  auto break_and_restart = [&] {
    EXPECT_EQ(command(IOCTL_ERROR_CTS, nullptr), 0);
    ASSERT_EQ(stop(id), 0);
    id = start(o, "/backup/m");
  };

  break_and_restart();
  EXPECT_EQ(command(IOCTL_GET_CHANGED_RECORDS_V2, unwritable), -1);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR,
                            "snx: ERROR: Failed to copy crr to user space, change tracking is now "
                            "being disabled.\n"));
  EXPECT_EQ(tracking(), 0);
  EXPECT_EQ(tracking(), 1);

  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    break_and_restart();
    std::atomic<int> ready{0};
    int told[2] = {-1, -1};
    std::vector<std::thread> fetchers;
    for (int t = 0; t < 4; t++)
      fetchers.emplace_back([&, t] {
        ready++;
        while (ready.load() < 4)
          std::this_thread::yield();
        if (t % 2) {
          EXPECT_EQ(command(IOCTL_GET_CHANGED_RECORDS_V2, unwritable), -1);
          return;
        }
        struct change_recrod_request_v2 crr = empty;
        EXPECT_EQ(command(IOCTL_GET_CHANGED_RECORDS_V2, &crr), 0);
        told[t / 2] = crr.tracking;
      });
    for (std::thread &f : fetchers)
      f.join();
    if (told[0] != 0 && told[1] != 0) {
      EXPECT_EQ(tracking(), 0) << "no fetch that reached the agent reported the break";
    }
    EXPECT_EQ(tracking(), 1);
  }
}

// A stop retrying its flush of an open snapshot device holds workLock for seconds; a fetch whose
// batch is queued returns at once all the same, while the stop still retries.
TEST_F(CtsTest, FetchAndErrorCtsDoNotWaitForAStopRetryingItsSnapshotDevice) {
  origin o = add_origin();
  int id = start(o, "/backup/s");
  tracking();
  struct blockio *snapshot = blockio_open(MKDEV(SNX_BLK_MAJOR, id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(snapshot));
  for (int b = 0; b < 4; b++)
    write_block(o, b);
  struct change_recrod_request_v2 queued;
  ASSERT_EQ(fetch(0, &queued, nullptr, false), 0);
  ASSERT_GE(queued.inqueue, 4);
  klog_clear();

  std::thread stopper([&] { EXPECT_EQ(stop(id), 0); });
  // Attempt `n` found the device busy; after the first the stop sleeps, holding workLock.
  auto busy = [&](int n) {
    std::string text = format("snx: INFO: Shutdown request %d on snx%d ", n, id);
    for (const klog_entry &e : klog_read())
      if (e.text.starts_with(text))
        return true;
    return false;
  };
  while (!busy(1))
    std::this_thread::yield();
  EXPECT_EQ(fetch(queued.inqueue, nullptr, nullptr, false), queued.inqueue);
  EXPECT_FALSE(busy(SNX_STOP_ATTEMPTS)) << "the fetch waited for the stop's last attempt";
  std::atomic<bool> marked{false};
  std::thread marker([&] {
    EXPECT_EQ(command(IOCTL_ERROR_CTS, nullptr), 0);
    marked = true;
  });
  while (!marked && !busy(SNX_STOP_ATTEMPTS))
    std::this_thread::yield();
  EXPECT_TRUE(marked) << "ErrorCTS waited for the stop's last attempt";
  blockio_close(snapshot);
  marker.join();
  stopper.join();
  EXPECT_EQ(tracking(), 0);
}

// Fetches race the Unload command while writers keep the tracked origin busy: none may read a
// tracking session that the unload has freed, and each one delivers only what was recorded.
TEST_F(CtsTest, FetchesRacingTheUnloadReadNoFreedSession) {
  constexpr int nr_fetchers = 4, rounds = 8;
  origin o = add_origin();
  struct blockio *io = blockio_open(o.dev, FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(io));
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    if (round) {
      reload();
      if (HasFatalFailure())
        return;
    }
    ASSERT_EQ(stop(start(o, "/backup/f")), 0);  // tracking stays, with the hook
    // A backlog, so that the fetches are still taking records when the unload comes.
    std::vector<char> block(4096, 'w');
    for (int n = 0; n < 2000; n++)
      ASSERT_EQ(blockio_pwrite(io, block.data(), block.size(), (loff_t)(n % 64) * 4096), 4096);
    std::atomic<bool> unloaded{false};
    std::atomic<long> delivered{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int n = 0; !unloaded; n = (n + 1) % 64)
        EXPECT_EQ(blockio_pwrite(io, block.data(), block.size(), (loff_t)n * 4096), 4096);
    });
    for (int f = 0; f < nr_fetchers; f++)
      threads.emplace_back([&, f] {
        records got;
        while (!unloaded) {
          int n = fetch(1 + f, nullptr, &got, false);
          EXPECT_GE(n, 0);
          for (const auto &r : got) {
            EXPECT_EQ(r.major, MAJOR(o.dev));
            EXPECT_EQ(r.minor, MINOR(o.dev));
            EXPECT_LT(r.start_sector, 64u * 8);
          }
          delivered += n;
        }
        returned++;
      });
    while (delivered < 100)
      std::this_thread::yield();
    int arg = 0;
    EXPECT_EQ(command(IOCTL_UNLOAD, &arg), 0);
    unloaded = true;
    // The unload released the fetches waiting then; later ones wait for a release of their own.
    while (returned < nr_fetchers) {
      EXPECT_EQ(command(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr), 0);
      std::this_thread::yield();
    }
    for (std::thread &t : threads)
      t.join();
    EXPECT_TRUE(list_empty(&ct_list_head));
  }
  blockio_close(io);
}

// The markers race with snapshot starts and stops of the tracked origin: the registry walk of
// clear_all_cts meets sessions coming and going, and the flags end as the last writer left them.
TEST_F(CtsTest, MarkersRaceWithStartsAndStops) {
  origin o = add_origin();
  ASSERT_EQ(start(o, "/backup/r"), 1);
  struct ct_session *cts = cts_of(1);
  ASSERT_EQ(stop(1), 0);  // listed from here on: the race changes flags only

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread agent([&] {
    for (int r = 0; r < 30; r++) {
      int id = start(o, "/backup/r");
      if (id < 1 || stop(id) != 0)
        failures++;
    }
    done = true;
  });
  std::vector<std::thread> markers;
  for (int t = 0; t < 3; t++) {
    markers.emplace_back([&, t] {
      while (!done) {
        if (t == 0)
          clear_all_cts();
        else if (t == 1)
          command(IOCTL_ERROR_CTS, nullptr);
        else
          any_cts_has_error();
      }
    });
  }
  agent.join();
  for (std::thread &m : markers)
    m.join();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_EQ(start(o, "/backup/r"), 1);
  EXPECT_EQ(cts_of(1), cts);
  EXPECT_EQ(any_cts_has_error(), 0);
  clear_all_cts();
  EXPECT_EQ(any_cts_has_error(), 1);
}

// Writes keep flowing into a tracked origin while the unload removes its hook and frees the
// tracking session: none of them may fail or be lost, however it meets the hook's removal.
TEST_F(CtsTest, WritesRacingWithTheUnloadAllLand) {
  constexpr int nr_writers = 4, rounds = 6;
  origin o = add_origin();
  struct blockio *io = blockio_open(o.dev, FMODE_READ | FMODE_WRITE);
  ASSERT_NE(io, nullptr);
  std::vector<long> last(nr_writers, -1);
  for (int round = 0; round < rounds; round++) {
    if (round) {
      reload();
      if (HasFatalFailure())
        return;
    }
    ASSERT_EQ(stop(start(o, "/backup/u")), 0);  // tracking stays, with the hook
    std::atomic<bool> unloaded{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < nr_writers; w++)
      writers.emplace_back([&, w] {
        // Each writer owns one 4 KiB block and stamps it with its write count, going on a
        // little past the unload.
        for (long n = 0, after = 0; after < 50; n++) {
          std::vector<long> block(512, n);
          if (blockio_pwrite(io, block.data(), 4096, (loff_t)w * 4096) != 4096)
            failed++;
          last[w] = n;
          after += unloaded.load();
        }
      });
    int arg = 0;
    EXPECT_EQ(command(IOCTL_UNLOAD, &arg), 0);
    unloaded = true;
    for (std::thread &t : writers)
      t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: MRF not found!\n"), 0u);
    for (int w = 0; w < nr_writers; w++) {
      std::vector<long> block(512);
      ASSERT_EQ(blockio_pread(io, block.data(), 4096, (loff_t)w * 4096), 4096);
      EXPECT_EQ(block[0], last[w]) << "writer " << w << " round " << round;
      EXPECT_EQ(block[511], last[w]);
    }
  }
  blockio_close(io);
}

}  // namespace

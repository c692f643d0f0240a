#include "control/ioctl_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "control/module.h"
#include "cow/change_record.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "session/cts.h"

namespace {

using records = std::vector<struct change_record_usr_v2>;

// A loaded module with one started tracking session listed by hand (device (9,32), range from
// sector 1000), and records queued for it as the origin hook would queue them.
class RecordCommandTest : public AgentFixture {
 public:
  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_EQ(agent_load(&agent_), 0);
    cts = listed_cts();
  }

  void TearDown() override {
    alloc_fault_clear();
    discard_tracking();
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    atomic_set(&record_list_unblock, 0);
    EXPECT_EQ(agent_unload(&agent_), 0);
    AgentFixture::TearDown();
  }

  // What the unload does to tracking, in the order it must do it.
  static void discard_tracking() {
    down(&workLock);
    shutdown_flush_changed_recores();
    stop_all_cts();
    up(&workLock);
  }

  static struct ct_session *listed_cts() {
    struct ct_session *cts = alloc_cts_session();
    EXPECT_NE(cts, nullptr);
    cts->dev = MKDEV(9, 32);
    cts->major = 9;
    cts->first_minor = 32;
    cts->start_sect = 1000;
    cts->nr_sects = 1 << 20;
    down(&workLock);
    down(&session_list_lock);
    start_cts(cts);
    up(&session_list_lock);
    up(&workLock);
    return cts;
  }

  // Queues a record of `sectors` sectors at offset `sector` of the tracked range.
  void record(sector_t sector, unsigned int sectors = 8) {
    struct bio bio;
    bio_init(&bio, nullptr, 0);
    bio.bi_iter.bi_sector = cts->start_sect + sector;
    bio.bi_iter.bi_size = sectors * 512;
    record_change(cts, &bio, 0);
    bio_uninit(&bio);
  }

  // GetChangedRecordsV2 through its handler; `out` receives the whole array.
  static int fetch(int size, records *out = nullptr,
                   struct change_recrod_request_v2 *back = nullptr) {
    records cru(size > 0 ? size : 1);
    struct change_recrod_request_v2 crr = {};
    crr.size = size;
    crr.cru = cru.data();
    int n = handle_ioctlGetChangedRecordsV2((unsigned long)&crr);
    if (out)
      *out = records(cru.begin(), cru.begin() + (size > 0 ? size : 0));
    if (back)
      *back = crr;
    return n;
  }

  static int tracking() {
    struct change_recrod_request_v2 crr;
    fetch(0, nullptr, &crr);
    return crr.tracking;
  }

  // Waits without a timing assumption until `n` fetches sleep on the queue (or `done` says one
  // returned, which a correct fetch must not do yet).
  static void until_sleeping(size_t n, const std::atomic<int> &done) {
    while (done.load() == 0 && sleepers() < n)
      std::this_thread::yield();
  }

  // Releases fetches until all `threads` have counted themselves out in `returned`, and joins
  // them.
  static void release_and_join(std::vector<std::thread> &threads,
                               const std::atomic<int> &returned) {
    while (returned.load() < (int)threads.size()) {
      handle_ioctlUnblockChangeRecords(0);
      std::this_thread::yield();
    }
    for (auto &t : threads)
      t.join();
  }

  static size_t sleepers() {
    std::lock_guard<std::mutex> guard(record_list_wait_queue.lock);
    size_t n = 0;
    struct list_head *pos;
    list_for_each(pos, &record_list_wait_queue.head) n++;
    return n;
  }

  struct ct_session *cts = nullptr;
};

TEST_F(RecordCommandTest, AFetchSleepsUntilItsBatchIsQueued) {
  for (int i = 0; i < 3; i++)
    record(i * 8);
  std::atomic<int> done{0};
  records got;
  struct change_recrod_request_v2 crr;
  std::thread fetcher([&] {
    EXPECT_EQ(fetch(10, &got, &crr), 10);
    done = 1;
  });
  until_sleeping(1, done);
  for (int i = 3; i < 9; i++)
    record(i * 8);
  until_sleeping(1, done);
  EXPECT_EQ(done.load(), 0) << "returned with 9 of 10 records queued";
  record(9 * 8, 3);
  fetcher.join();
  EXPECT_EQ(crr.inqueue, 0);
  EXPECT_EQ(crr.tracking, 1);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(got[i].major, 9u);
    EXPECT_EQ(got[i].minor, 32u);
    EXPECT_EQ(got[i].start_sector, (uint64_t)i * 8) << "oldest first";
    EXPECT_EQ(got[i].num_sectors, i == 9 ? 3u : 8u);
  }
}

TEST_F(RecordCommandTest, AFullBatchReturnsAtOnceOldestFirst) {
  for (int i = 0; i < 12; i++)
    record(i);
  records got;
  struct change_recrod_request_v2 crr;
  EXPECT_EQ(fetch(10, &got, &crr), 10);
  EXPECT_EQ(crr.inqueue, 2);
  EXPECT_EQ(crr.size, 10);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(got[i].start_sector, (uint64_t)i);
  EXPECT_EQ(fetch(2, &got), 2);
  EXPECT_EQ(got[0].start_sector, 10u);
}

TEST_F(RecordCommandTest, AReleaseWakesEverySleepingFetchWithWhatIsQueued) {
  std::atomic<int> done{0};
  std::atomic<int> total{0};
  record(0);
  std::vector<std::thread> fetchers;
  for (int i = 0; i < 3; i++)
    fetchers.emplace_back([&] {
      total += fetch(5);
      done++;
    });
  until_sleeping(3, done);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0);
  for (auto &t : fetchers)
    t.join();
  EXPECT_EQ(total.load(), 1) << "the one queued record goes to exactly one fetch";
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

// A pending release is used up by the next fetch, which returns at once even from an empty
// queue; a size of 0 uses it up too; a negative size fails before the fetch and leaves it.
TEST_F(RecordCommandTest, APendingReleaseIsUsedUpByTheNextFetch) {
  handle_ioctlUnblockChangeRecords(0);
  handle_ioctlUnblockChangeRecords(0);
  EXPECT_EQ(fetch(4), 0);

  std::atomic<int> done{0};
  std::thread sleeper([&] {
    EXPECT_EQ(fetch(4), 0);
    done = 1;
  });
  until_sleeping(1, done);
  EXPECT_EQ(done.load(), 0) << "two releases counted as two";
  handle_ioctlUnblockChangeRecords(0);
  sleeper.join();

  handle_ioctlUnblockChangeRecords(0);
  record(5);
  EXPECT_EQ(fetch(-1), -1);
  EXPECT_TRUE(klog_contains(3, "snx: ERROR: Could not allocate cru.\n"));
  EXPECT_EQ(atomic_read(&record_list_unblock), 1);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);

  EXPECT_EQ(fetch(0), 0);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_EQ(fetch(1), 1);
}

TEST_F(RecordCommandTest, ASignalEndsTheWaitWithTheRecordsQueued) {
  record(1);
  record(2);
  std::atomic<int> done{0};
  std::atomic<struct task_struct *> task{nullptr};
  int n = 0;
  std::thread fetcher([&] {
    task = get_current();
    n = fetch(10);
    flush_signals(current);
    done = 1;
  });
  until_sleeping(1, done);
  send_sig(SIGUSR1, task.load(), 0);
  fetcher.join();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Device numbers beyond 16 bits: the narrow record keeps the low 16 bits, the wide one all.
TEST_F(RecordCommandTest, NarrowRecordsCutDeviceNumbersAndTheArrayComesBackWhole) {
  struct gendisk *disk = alloc_disk(1);
  ASSERT_NE(disk, nullptr);
  disk->major = 8;
  disk->first_minor = 70000;
  auto record_virt = [&](sector_t sector) {
    struct bio bio;
    bio_init(&bio, nullptr, 0);
    bio.bi_disk = disk;
    bio.bi_iter.bi_sector = sector;
    bio.bi_iter.bi_size = 4096;
    record_change(cts, &bio, 1);
    bio_uninit(&bio);
  };
  for (int i = 0; i < 4; i++)
    record_virt(5000 + i);

  // Four records and room for ten: the rest of the array comes back zeroed.
  std::vector<struct change_record_usr> narrow(10);
  memset(narrow.data(), 0xff, narrow.size() * sizeof(narrow[0]));
  struct change_recrod_request crr = {};
  crr.size = 10;
  crr.cru = narrow.data();
  handle_ioctlUnblockChangeRecords(0);
  EXPECT_EQ(handle_ioctlGetChangedRecords((unsigned long)&crr), 4);
  EXPECT_EQ(crr.size, 10);
  EXPECT_EQ(crr.cru, narrow.data());
  EXPECT_EQ(crr.inqueue, 0);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(narrow[i].major, 8);
    EXPECT_EQ(narrow[i].minor, 70000 % 65536);
    EXPECT_EQ(narrow[i].start_sector, 5000u + i) << "absolute sectors";
    EXPECT_EQ(narrow[i].num_sectors, 8u);
  }
  std::vector<char> zero(6 * sizeof(narrow[0]), 0);
  EXPECT_EQ(memcmp(&narrow[4], zero.data(), zero.size()), 0);

  record_virt(5004);
  put_disk(disk);
  records wide;
  EXPECT_EQ(fetch(1, &wide), 1);
  EXPECT_EQ(wide[0].major, 8u);
  EXPECT_EQ(wide[0].minor, 70000u);
  EXPECT_EQ(wide[0].start_sector, 5004u);
}

// Each record reaches exactly one of the fetches racing for it while writers queue.
TEST_F(RecordCommandTest, RacingFetchesDeliverEachRecordOnce) {
  constexpr int kWriters = 4, kPerWriter = 2000, kFetchers = 4, kTotal = kWriters * kPerWriter;
  std::atomic<long> delivered{0};
  std::atomic<int> returned{0};
  std::atomic<bool> writers_done{false};
  std::vector<std::vector<uint64_t>> seen(kFetchers);
  std::vector<std::thread> fetchers;
  for (int f = 0; f < kFetchers; f++)
    fetchers.emplace_back([&, f] {
      records got;
      for (int size = 1 + f * 7;; size = size % 37 + 1) {
        int n = fetch(size, &got);
        for (int i = 0; i < n; i++)
          seen[f].push_back(got[i].start_sector);
        delivered += n;
        if (writers_done && delivered == kTotal)
          break;
      }
      returned++;
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; i++)
        record((sector_t)w * kPerWriter + i, 1);
    });
  for (auto &t : writers)
    t.join();
  writers_done = true;
  // The last batches never fill: releases send the fetchers home.
  release_and_join(fetchers, returned);

  std::vector<int> count(kTotal, 0);
  for (auto &v : seen)
    for (uint64_t s : v)
      count[s]++;
  for (int s = 0; s < kTotal; s++)
    ASSERT_EQ(count[s], 1) << "record " << s;
}

// A failed copy back loses the records already taken: their session must say so.
TEST_F(RecordCommandTest, RecordsLostInACopyBackMarkTheirSession) {
  long page = sysconf(_SC_PAGESIZE);
  void *ro = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ro, MAP_FAILED);
  struct case_ {
    bool request_unwritable;
    const char *message;
  } cases[] = {
      {false,
       "snx: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n"},
      {true,
       "snx: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.message);
    klog_clear();
    atomic_set(&cts->missed_write, 0);
    record(1);
    record(2);
    records cru(2);
    struct change_recrod_request_v2 crr = {};
    crr.size = 2;
    crr.cru = c.request_unwritable ? cru.data() : (struct change_record_usr_v2 *)ro;
    unsigned long arg = (unsigned long)&crr;
    if (c.request_unwritable) {
      ASSERT_EQ(munmap(ro, page), 0);
      ro = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(ro, MAP_FAILED);
      memcpy(ro, &crr, sizeof(crr));
      ASSERT_EQ(mprotect(ro, page, PROT_READ), 0);
      arg = (unsigned long)ro;
    }
    EXPECT_EQ(handle_ioctlGetChangedRecordsV2(arg), -1);
    EXPECT_TRUE(klog_contains(3, c.message));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "the records are gone from the queue";
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    EXPECT_EQ(tracking(), 0);
  }
  munmap(ro, page);
}

TEST_F(RecordCommandTest, AnUnreadableRequestLeavesTheQueueAndTheReleaseAlone) {
  record(1);
  handle_ioctlUnblockChangeRecords(0);
  EXPECT_EQ(handle_ioctlGetChangedRecords(16), -1);
  EXPECT_TRUE(klog_contains(3, "snx: ERROR: Could not copy request from user space."));
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_EQ(atomic_read(&record_list_unblock), 1);
}

// Every way tracking breaks shows in every later fetch.
TEST_F(RecordCommandTest, BrokenTrackingShowsInTheNextFetch) {
  struct case_ {
    const char *name;
    bool says_disabled;  // through the session's own message
    void (*breaks)(RecordCommandTest *t);
  } cases[] = {
      {"ErrorCTS", true, [](RecordCommandTest *) { EXPECT_EQ(handle_ioctlErrorCTS(0), 0); }},
      {"agent gone", false,
       [](RecordCommandTest *t) {
         t->record(3);
         safe_flush_changed_records();
         EXPECT_EQ(atomic_read(&record_list_lenght), 0);
         EXPECT_EQ(atomic_read(&record_list_unblock), 1);
       }},
      {"record allocation failure", true,
       [](RecordCommandTest *t) {
         // One failure is retried; two lose the record.
         int rule = alloc_fault_add({ALLOC_CACHE, "cdp_record_cache", 0, 1});
         t->record(4);
         alloc_fault_remove(rule);
         EXPECT_EQ(atomic_read(&t->cts->missed_write), 0);
         EXPECT_EQ(fetch(1), 1);
         rule = alloc_fault_add({ALLOC_CACHE, "cdp_record_cache", 0, 2});
         t->record(5);
         alloc_fault_remove(rule);
         EXPECT_EQ(atomic_read(&record_list_lenght), 0);
         EXPECT_TRUE(klog_contains(3, "snx: ERROR: record_change Error!\n"));
       }},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.name);
    klog_clear();
    cts_clear_error(cts);
    EXPECT_EQ(tracking(), 1);
    c.breaks(this);
    EXPECT_EQ(klog_contains(6, "snx: INFO: CTS has been disabled 9.32[1000+1048576]\n"),
              c.says_disabled);
    EXPECT_EQ(tracking(), 0);
    EXPECT_EQ(tracking(), 0) << "stays broken";
    // A broken session records nothing more.
    record(6);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  }
}

// A record still queued when its session breaks makes the fetch that delivers it say so, even
// after the session itself is no longer counted.
TEST_F(RecordCommandTest, ADeliveredRecordOfABrokenSessionClearsTracking) {
  record(1);
  atomic_set(&cts->missed_write, 1);
  atomic_set(&cts->started, 0);
  struct change_recrod_request_v2 crr;
  EXPECT_EQ(fetch(1, nullptr, &crr), 1);
  EXPECT_EQ(crr.tracking, 0);
  EXPECT_EQ(tracking(), 1);
}

// The unload frees tracking sessions while fetches run: none may read one that is gone.
TEST_F(RecordCommandTest, FetchesRacingTheUnloadNeverReadAFreedSession) {
  for (int i = 0; i < 3000; i++)
    record(i, 1);
  std::atomic<bool> stop{false};
  std::atomic<long> delivered{0};
  std::atomic<int> returned{0};
  std::vector<std::thread> fetchers;
  for (int f = 0; f < 4; f++)
    fetchers.emplace_back([&, f] {
      while (!stop)
        delivered += fetch(1 + f);
      returned++;
    });
  while (delivered < 100)
    std::this_thread::yield();
  std::thread unload([] {
    EXPECT_EQ(snx_unload(), 0);
    discard_tracking();
  });
  unload.join();
  stop = true;
  release_and_join(fetchers, returned);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&ct_list_head));
  cts = nullptr;
}

}  // namespace

/*
 * Tests the registry lookups, node lists, invalidation, user counts and small helpers against the
 * real global lists. The fixture puts hand-built sessions on session_list_head and ct_list_head
 * and takes them off again in TearDown. The lookups run without the semaphores, which works
 * because only one thread touches the lists; the tests that race threads do so on a single
 * session's error flag or user count.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/slab.h"
#include "store/io_queue.h"

namespace {

// Sessions and tracking sessions on the registry lists, over a disk record that is never added:
// the lookups only compare numbers.
class RegistryTest : public ::testing::Test {
 protected:
  // add_session and add_tracking use the same 8 and 16, so bios on this disk match by range alone
  // until a test changes the disk.
  void SetUp() override {
    disk.major = 8;
    disk.first_minor = 16;
    bio = bio_kmalloc(GFP_KERNEL, 0);
    bio->bi_disk = &disk;
  }

  void TearDown() override {
    for (struct cow_session *cs : sessions) {
      // The lists are global and outlive the fixture, so an entry is unlinked before it is freed;
      // otherwise the next test would walk freed memory.
      list_del(&cs->list);
      kfree(cs->errorMsg);
      kfree(cs);
    }
    for (struct ct_session *cts : tracking) {
      list_del(&cts->list);
      kfree(cts);
    }
    bio->bi_disk = nullptr;
    bio_put(bio);
    // A test that stops early may leave a fault armed, which would hit the next test's
    // allocations.
    alloc_fault_clear();
  }

  struct cow_session *add_session(int id, sector_t start, sector_t len) {
    struct cow_session *cs = alloc_cow_session();
    cs->dev = MKDEV(8, 17);
    cs->major = 8;
    cs->first_minor = 16;
    cs->part.start_sect = start;
    cs->part.nr_sects = len;
    cs->clone_id = id;
    // alloc_cow_session leaves errorMsg null, and invalidate_session would then record no label.
    cs->errorMsg = (char *)kzalloc(SNX_ERROR_MSG_LEN, GFP_KERNEL);
    list_add_tail(&cs->list, &session_list_head);
    sessions.push_back(cs);
    return cs;
  }

  struct ct_session *add_tracking(sector_t start, sector_t len) {
    struct ct_session *cts = alloc_cts_session();
    cts->major = 8;
    cts->first_minor = 16;
    cts->start_sect = start;
    cts->nr_sects = len;
    list_add_tail(&cts->list, &ct_list_head);
    tracking.push_back(cts);
    return cts;
  }

  // Rewrites the fixture's one bio and returns it, so an earlier result changes with the next
  // call.
  struct bio *at(sector_t sector, unsigned int sectors = 1) {
    bio->bi_iter.bi_sector = sector;
    bio->bi_iter.bi_size = sectors * SECTOR_SIZE;
    return bio;
  }

  struct gendisk disk = {};
  struct bio *bio = nullptr;
  std::vector<struct cow_session *> sessions;
  std::vector<struct ct_session *> tracking;
};

// A bio belongs to every range it has a sector in, however it lies across the range's ends; the
// sector right after the range and a bio without data belong to none.
TEST_F(RegistryTest, BioMatchesEveryRangeItOverlaps) {
  struct cow_session *cs = add_session(3, 2048, 1000);
  struct ct_session *cts = add_tracking(2048, 1000);
  // The range is [2048, 3048). The bio 2040+8 ends exactly where it starts and 3048+1 begins
  // exactly where it ends, so neither matches; 2000+2000 reaches past both ends and is clipped to
  // the whole range.
  struct {
    sector_t sector;
    unsigned int sectors;
    bool matches;
    sector_t first, end;  // the part inside
  } cases[] = {
      {2040, 8, false, 0, 0},         {2040, 16, true, 2048, 2056}, {2048, 1, true, 2048, 2049},
      {3047, 1, true, 3047, 3048},    {3040, 16, true, 3040, 3048}, {3048, 1, false, 0, 0},
      {2000, 2000, true, 2048, 3048}, {2500, 0, false, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sector << "+" << c.sectors);
    EXPECT_EQ(get_cow_session(at(c.sector, c.sectors)) == cs, c.matches);
    sector_t first = 0, end = 0;
    EXPECT_EQ(cts_overlap(cts, at(c.sector, c.sectors), &first, &end), c.matches);
    if (c.matches) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(end, c.end);
    }
  }
  // A partial last sector is still written.
  bio->bi_iter.bi_sector = 2040;
  // The 8 full sectors end at 2048, just short of the range; the match comes only from the 100
  // bytes in sector 2048.
  bio->bi_iter.bi_size = 8 * SECTOR_SIZE + 100;
  EXPECT_EQ(get_cow_session(bio), cs);

  disk.first_minor = 32;
  EXPECT_EQ(get_cow_session(at(2048)), nullptr) << "another disk of the same major";
  sector_t first, end;
  EXPECT_FALSE(cts_overlap(cts, at(2048), &first, &end));
  disk.first_minor = 16;
  EXPECT_EQ(get_cow_session_by_id(3), cs);
  EXPECT_EQ(get_cow_session_by_id(4), nullptr);
  EXPECT_EQ(get_cow_session_count(), 1);
}

TEST_F(RegistryTest, SessionListSkipsStoppingAndFailedSessionsAndHoldsReferences) {
  struct cow_session *live = add_session(1, 0, 100);
  struct cow_session *stopping = add_session(2, 0, 100);
  struct cow_session *failed = add_session(3, 0, 100);
  atomic_set(&stopping->sd, 1);
  invalidate_session(failed, "TEST");

  LIST_HEAD(found);
  // Sector 50 lies in all three ranges, so only the stop and error flags decide the result.
  EXPECT_EQ(get_cow_sessions(at(50), &found, 1), 1);
  EXPECT_EQ(list_first_entry(&found, struct session_node, list)->cs, live);
  EXPECT_EQ(get_users(live), 1u);
  put_cow_sessions(&found);
  EXPECT_TRUE(list_empty(&found));
  EXPECT_EQ(get_users(live), 0u);

  LIST_HEAD(all);
  // Unlike the lookup by bio, this lists the stopping and failed sessions too.
  EXPECT_EQ(get_all_sessions(&all), 3);
  put_cow_sessions(&all);
  EXPECT_EQ(get_users(failed), 0u);
}

// A session that cannot be listed for a write it must preserve fails; for anything else
// (a read, a worker's write) it is only skipped.
TEST_F(RegistryTest, NodeAllocationFailureSkipsTheSessionAndFailsItOnlyWhenPreserving) {
  struct cow_session *cs = add_session(1, 0, 100);
  // The round without preserving must come first: the other leaves the session failed, and
  // get_cow_sessions would then skip it before trying to allocate.
  for (int preserving : {0, 1}) {
    SCOPED_TRACE(preserving);
    klog_clear();
    alloc_fault_add({ALLOC_KMALLOC, "", 0, 2});  // the allocation and its one retry
    LIST_HEAD(found);
    EXPECT_EQ(get_cow_sessions(at(0), &found, preserving), 0);
    alloc_fault_clear();
    EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Could not allocate session node!\n"));
    EXPECT_EQ(is_error(cs), preserving);
    EXPECT_EQ(get_users(cs), 0u);
  }
  // The write goes on unpreserved: the snapshot must fail rather than show it.
  EXPECT_STREQ(cs->errorMsg, "COW_REQ SESSION NODE");
}

TEST_F(RegistryTest, TrackingSessionOfASnapshotSessionIsFoundByDiskAndRange) {
  // Same disk and start as the second but shorter, so a match on those two alone would return the
  // wrong one.
  add_tracking(0, 1000);
  struct ct_session *second = add_tracking(0, 2000);
  struct cow_session *cs = add_session(1, 0, 2000);
  EXPECT_EQ(get_cts_session_cs(cs), second);
  cs->part.nr_sects = 3000;
  EXPECT_EQ(get_cts_session_cs(cs), nullptr);
}

TEST_F(RegistryTest, FirstInvalidationLabelWinsEvenWhenRacing) {
  struct cow_session *cs = add_session(1, 0, 100);
  EXPECT_TRUE(is_valid_session(cs));
  std::vector<std::thread> threads;
  // Each label is a temporary string that is gone after the call, so the later read of errorMsg
  // relies on the text having been copied.
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [cs, t] { invalidate_session(cs, ("LABEL " + std::to_string(t)).c_str()); });
  for (auto &t : threads)
    t.join();
  EXPECT_TRUE(is_error(cs));
  EXPECT_EQ(atomic_read(&cs->error), 1);
  std::string label = cs->errorMsg;
  EXPECT_EQ(label.rfind("LABEL ", 0), 0u);
  invalidate_session(cs, "LATER");
  EXPECT_EQ(std::string(cs->errorMsg), label);
  invalidate_session(nullptr, "NOTHING");
}

TEST_F(RegistryTest, UserReferencesCountExactlyAcrossThreadsAndNeverGoNegative) {
  struct cow_session *cs = add_session(1, 0, 100);
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([cs] {
      // Each thread adds 10000 and drops 5000, on odd i, which leaves 5000 per thread. A drop
      // follows an add in the same pass, so the floor at 0 never swallows one.
      for (int i = 0; i < 10000; i++) {
        inc_users(cs);
        if (i % 2)
          dec_users(cs);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(get_users(cs), 8u * 5000u);
}

TEST(SessionHelpers, TimeDifferenceBorrowsASecond) {
  struct timespec64 start = {10, 900000000}, end = {12, 100000000}, diff;
  calcTimeDiff(&start, &end, &diff);
  EXPECT_EQ(diff.tv_sec, 1);
  EXPECT_EQ(diff.tv_nsec, 200000000);
}

TEST(SessionHelpers, CdpProcessesAreRecognisedByName) {
  // Runs in a thread of its own, so the renamed task ends with it and the test runner keeps its
  // name.
  std::thread([] {
    set_task_comm(current, "cdpagent");
    EXPECT_EQ(is_cdp_process(), 1);
    set_task_comm(current, "agent-cdp");
    EXPECT_EQ(is_cdp_process(), 0);
  }).join();
}

TEST(SessionHelpers, WorkerQueueIsCreatedEmptyAndFreed) {
  struct io_thread *slots[1] = {nullptr};
  ASSERT_EQ(new_io_threads(slots), 1);
  EXPECT_TRUE(bio_list_empty(&slots[0]->bio_list));
  EXPECT_EQ(atomic_read(&slots[0]->bio_list_count), 0);
  free_io_threads(slots);
  EXPECT_EQ(slots[0], nullptr);

  klog_clear();
  // One failed kmalloc is enough to get 0 back, where the call above returned 1.
  alloc_fault_add({ALLOC_KMALLOC, "", 0, 1});
  EXPECT_EQ(new_io_threads(slots), 0);
  alloc_fault_clear();
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Failed to alloc 0th iothread\n"));
}

}  // namespace

/*
 * Runs snapshot sessions through building, starting, stopping and freeing by calling the lifecycle
 * functions directly on simulated disks. The fixture loads the agent, makes origins and requests,
 * and holds workLock around the calls: one helper only builds a session, another also makes it
 * live and records it, a third shuts the clone down, then unlists, stops and frees the session.
 * Results are read from shared state such as the kernel log, the session and tracking lists,
 * session_count, reference counts and the request function in the disk's queue. A started tracking
 * session outlives its snapshot, so the teardown unhooks and frees it before it unloads the agent.
 */
#include "session/lifecycle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "clone/replica.h"
#include "control/module.h"
#include "cow/cow_request.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/super.h"
#include "session/cts.h"
#include "store/spbm.h"

namespace {

// Fills a message pattern with a major and a minor, in that order. The result is cut at 255
// characters, so a longer expected message would no longer match the log.
std::string fmt(const char *format, int a, int b) {
  char buf[256];
  snprintf(buf, sizeof(buf), format, a, b);
  return buf;
}

// Looks at whatever the log holds now, so a caller that asks about one call must clear the log
// just before it.
bool logged_error() {
  for (const klog_entry &e : klog_read())
    if (e.level == LOGLEVEL_ERR)
      return true;
  return false;
}

// Sessions built and run through the lifecycle calls directly, as the start and stop commands
// use them, over memory disks carrying a mounted file system.
class LifecycleTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_EQ(agent_load(&agent_), 0);
  }

  void TearDown() override {
    // Fault rules left by a test that ended early would otherwise make allocations in the teardown
    // fail.
    alloc_fault_clear();
    for (struct cow_session *cs : running)
      stop(cs);
    // The tracking sessions outlive their snapshots: take them down as the unload does.
    struct ct_session *cts, *next;
    // The safe form of the loop has fetched the next entry already, because the body frees the
    // current one.
    list_for_each_entry_safe(cts, next, &ct_list_head, list) {
      unset_mrf(cts->smrf);
      // Gives back the reference that attach_cts took for the tracking session. The unhooking
      // above still needs the entry, so this comes second.
      put_smrf(cts->smrf);
      list_del(&cts->list);
      kfree(cts);
    }
    EXPECT_EQ(agent_unload(&agent_), 0);
    AgentFixture::TearDown();
  }

  // A disk of `sectors` sectors, optionally with one partition, and a file system on the device
  // returned.
  dev_t add_origin(unsigned int blocksize, sector_t sectors, const sim_partition *partition,
                   unsigned int physical_block_size = 512) {
    agent_origin_config config;
    // `sectors` is the size of the whole disk in both cases. With {2048, 8192} on 16384 sectors,
    // the file system gets the 8192 sectors from 2048 on, while the disk keeps 16384.
    config.sectors = partition ? partition->sectors : sectors;
    config.partition_start = partition ? partition->start : 0;
    config.disk_sectors = sectors;
    config.physical_block_size = physical_block_size;
    config.fs_blocksize = blocksize;
    return AgentFixture::add_origin(config).dev;
  }

  // The file system of the origin made last.
  struct simfs *last_fs() {
    return origins_.back().fs;
  }

  std::unique_ptr<struct snap_shot_request> request(dev_t dev, int mode, const char *backing) {
    auto ssr = std::make_unique<struct snap_shot_request>();
    ssr->major = (int)MAJOR(dev);
    ssr->minor = (int)MINOR(dev);
    ssr->mode = mode;
    snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing);
    return ssr;
  }

  // Builds without starting. The session is not recorded in `running`, so the test has to free it
  // with put_cow_session or start and record it itself.
  struct cow_session *create(struct snap_shot_request *ssr) {
    down(&workLock);
    struct cow_session *cs = new_cow_session(ssr);
    up(&workLock);
    return cs;
  }

  // Creates and starts; the session is stopped again by the teardown unless a test stops it.
  struct cow_session *start(struct snap_shot_request *ssr) {
    down(&workLock);
    struct cow_session *cs = new_cow_session(ssr);
    EXPECT_NE(cs, nullptr);
    // A failed start can leave the origin hooked, so the session is stopped before it is freed,
    // under the same hold of workLock.
    if (cs && start_cow_session(cs)) {
      ADD_FAILURE() << "start failed";
      stop_cow_session(cs);
      put_cow_session(cs);
      cs = nullptr;
    }
    up(&workLock);
    if (cs)
      running.push_back(cs);
    return cs;
  }

  // What the stop command does once the snapshot device is down.
  void stop(struct cow_session *cs) {
    down(&workLock);
    // The clone goes first, while the session behind it is still whole. Unlisting follows under
    // session_list_lock, and only then does stop_cow_session wait for the remaining users, so that
    // the free comes last.
    EXPECT_EQ(blkdev_shutdown(cs->clone_id), 0);
    down(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
    stop_cow_session(cs);
    put_cow_session(cs);
    up(&workLock);
    std::erase(running, cs);
  }

  // The request function now installed in the disk's queue: cow_request while the origin is
  // hooked, the disk's own one otherwise.
  static make_request_fn *queue_fn(dev_t dev) {
    struct sim_disk *disk = sim_disk_find(dev);
    return sim_disk_queue(disk)->make_request_fn;
  }

  std::vector<struct cow_session *> running;
};

// Both cases describe a chunk of the same size: 4096 * 32 and 1024 * 128 are 131072 bytes. The
// bitmaps get one bit per block plus one: 8192 * 512 / 4096 + 1 = 1025 for the partition and 16384
// * 512 / 1024 + 1 = 8193 for the whole disk.
TEST_F(LifecycleTest, GeometryBlockSizeAndNamesComeFromTheOriginAndTheRequest) {
  const sim_partition part = {2048, 8192};
  struct {
    unsigned int blocksize;
    const sim_partition *partition;
    sector_t start, sectors;
    u32 chunk_len;
  } cases[] = {
      {4096, &part, 2048, 8192, 32},
      {1024, nullptr, 0, 16384, 128},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.blocksize);
    dev_t dev = add_origin(c.blocksize, 16384, c.partition, 4096);
    auto ssr = request(dev, USER_SPACE_FILE | CHANGE_TRACKING, "/var/backup/base");
    memset(ssr->device_name, 'n', sizeof(ssr->device_name));  // no terminating NUL
    snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/origin");
    ssr->bfree = 12345;
    // Asking for the number does not use it up: new_cow_session asks again and has to get the same
    // one for the suffix below to match.
    int n = next_replica();

    struct cow_session *cs = create(ssr.get());
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->dev, dev);
    EXPECT_EQ(cs->major, (int)MAJOR(dev));
    // The first minor is the disk's, even when the origin is a partition, whereas cs->dev keeps
    // the partition's own numbers.
    EXPECT_EQ(cs->first_minor, (int)MINOR(sim_disk_devt(sim_disk_find(dev))));
    EXPECT_EQ(cs->part.start_sect, c.start);
    EXPECT_EQ(cs->part.nr_sects, c.sectors);
    EXPECT_EQ(cs->blk_size, c.blocksize);
    EXPECT_EQ(cs->chunk_len, c.chunk_len);
    EXPECT_EQ(cs->hw_sector_size, 4096u);
    for (struct sp_bitmap *bm : {cs->copying, cs->cowed, cs->reading})
      EXPECT_EQ(bm->bits, c.sectors * 512 / c.blocksize + 1);
    EXPECT_EQ(std::string(cs->other_info->backing_file),
              "/var/backup/base.cow_snx" + std::to_string(n));
    EXPECT_EQ(std::string(cs->other_info->device_name), std::string(255, 'n'));
    EXPECT_STREQ(cs->other_info->device_path, "/dev/origin");
    EXPECT_EQ(cs->bfree, 12345u);
    EXPECT_EQ(cs->mode, USER_SPACE_FILE | CHANGE_TRACKING);
    EXPECT_EQ(atomic_read(&cs->smrf->count), 2);  // the session's and the tracking session's
    ASSERT_NE(cs->cts, nullptr);
    EXPECT_EQ(cs->cts->start_sect, c.start);
    EXPECT_EQ(cs->cts->nr_sects, c.sectors);
    EXPECT_EQ(cs->cts->smrf, cs->smrf);
    EXPECT_EQ(atomic_read(&cs->cts->started), 0);
    // Building leaves the tracking session off the list; it is the first start that puts it there.
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(cs->errorMsg[0], '\0');
    // Never started: the tracking session goes with it (leak checkers watch).
    put_cow_session(cs);
  }
}

TEST_F(LifecycleTest, BackingFileNameIsBoundedByItsField) {
  dev_t dev = add_origin(4096, 8192, nullptr);
  auto ssr = request(dev, USER_SPACE_FILE, "");
  // Without a NUL in the source, only the precision in the format keeps the read inside the
  // request's array. The name then fills the session's field up to its terminator.
  memset(ssr->backing_file, 'b', sizeof(ssr->backing_file));
  struct cow_session *cs = create(ssr.get());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(strlen(cs->other_info->backing_file), sizeof(cs->other_info->backing_file) - 1);
  put_cow_session(cs);
}

TEST_F(LifecycleTest, RefusedDevicesLeaveNoReference) {
  const sim_partition part = {2048, 4096};
  dev_t mounted = add_origin(4096, 8192, &part);
  struct sim_disk *disk = sim_disk_find(mounted);
  dev_t unmounted = sim_disk_devt(disk, 0);  // the whole disk: its partition holds the mount
  struct super_block *sb = simfs_super(last_fs());
  struct block_device *bdev = simfs_bdev(last_fs());
  // Each refusal after bdget has to give its reference back, so this count must be the same after
  // every case.
  int refs = atomic_read(&bdev->bd_refs);

  // The three poked sizes fail different parts of the check. 8192 is a multiple of 512, so only
  // the page limit can refuse it; 1000 and 256 leave remainders of 488 and 256 when divided by
  // 512.
  struct {
    dev_t dev;
    unsigned long blocksize;  // poked into the mounted super block; 0: left alone
    std::vector<std::string> messages;
  } cases[] = {
      {unmounted, 0, {"snx: ERROR: please check that the device (%d,%d) is mounted!\n"}},
      {MKDEV(8, 250),
       0,
       {"snx: ERROR: could not get block device info for (%d,%d).\n",
        "snx: ERROR: please check that the device (%d,%d) is mounted!\n"}},
      {mounted, 8192, {"snx: ERROR: unsupported block size 8192 on device (%d,%d).\n"}},
      {mounted, 1000, {"snx: ERROR: unsupported block size 1000 on device (%d,%d).\n"}},
      {mounted, 256, {"snx: ERROR: unsupported block size 256 on device (%d,%d).\n"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.dev);
    klog_clear();
    unsigned long own = sb->s_blocksize;
    if (c.blocksize)
      sb->s_blocksize = c.blocksize;
    auto ssr = request(c.dev, USER_SPACE_FILE, "/b");
    EXPECT_EQ(create(ssr.get()), nullptr);
    // Put back at once: the super block is shared with the cases that follow and with the mounted
    // file system.
    sb->s_blocksize = own;
    for (const std::string &m : c.messages)
      EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, fmt(m.c_str(), MAJOR(c.dev), MINOR(c.dev)))) << m;
    EXPECT_EQ(atomic_read(&bdev->bd_refs), refs);
  }
}

TEST_F(LifecycleTest, EveryFailedAllocationLeavesNothingBehind) {
  dev_t dev = add_origin(4096, 8192, nullptr);
  struct block_device *bdev = simfs_bdev(last_fs());
  int refs = atomic_read(&bdev->bd_refs);
  long pages = platform_pages_in_use();
  auto ssr = request(dev, USER_SPACE_FILE | CHANGE_TRACKING, "/b");

  struct cow_session *cs = nullptr;
  int failures = 0;
  // Each round lets `skip` allocations pass and fails the next one: round 0 fails the first, round
  // 1 the second, and so on. The loop ends when a session is built, which means that `skip` has
  // gone past the last allocation.
  for (long skip = 0; !cs; skip++) {
    SCOPED_TRACE(skip);
    klog_clear();
    long hits = alloc_fault_hits();
    int rule = alloc_fault_add({ALLOC_ANY, "", skip, 1});
    cs = create(ssr.get());
    alloc_fault_remove(rule);
    if (cs) {
      EXPECT_EQ(alloc_fault_hits(), hits);  // every allocation was reached
      break;
    }
    failures++;
    EXPECT_TRUE(logged_error());
    EXPECT_EQ(atomic_read(&bdev->bd_refs), refs);
    EXPECT_EQ(platform_pages_in_use(), pages);
  }
  // The record, its four parts, the entry, the map, three bitmaps, the queue, the tracking
  // session: each one failed once.
  EXPECT_GE(failures, 12);
  put_cow_session(cs);
  EXPECT_EQ(atomic_read(&bdev->bd_refs), refs);
}

TEST_F(LifecycleTest, StartHooksListsAndCountsStopUndoesIt) {
  dev_t dev = add_origin(4096, 8192, nullptr);
  struct super_block *sb = simfs_super(last_fs());
  make_request_fn *own = queue_fn(dev);
  auto ssr = request(dev, USER_SPACE_FILE, "/b");

  struct cow_session *cs = start(ssr.get());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->clone_id, 1);
  EXPECT_EQ(session_count, 1);
  EXPECT_EQ(get_cow_session_by_id(1), cs);
  EXPECT_EQ(queue_fn(dev), cow_request);
  EXPECT_EQ(sb_frozen_level(sb), SB_UNFROZEN);
  EXPECT_NE(get_blkdev_replica(1), nullptr);
  // Both times run from just before the freeze, one to its completion and the other to the end of
  // the thaw, so the second cannot be shorter. Seconds and nanoseconds are joined into one number
  // for the comparison.
  EXPECT_GE(cs->snap_info->sec_froze * 1000000000ull + cs->snap_info->nsec_froze,
            cs->snap_info->sec_get_freez * 1000000000ull + cs->snap_info->nsec_get_freez);

  stop(cs);
  EXPECT_EQ(session_count, 0);
  EXPECT_TRUE(list_empty(&session_list_head));
  EXPECT_EQ(queue_fn(dev), own);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
}

TEST_F(LifecycleTest, StartWithoutUserSpaceFileFailsAfterHookingAndIsNotCounted) {
  dev_t dev = add_origin(4096, 8192, nullptr);
  struct super_block *sb = simfs_super(last_fs());
  make_request_fn *own = queue_fn(dev);
  auto ssr = request(dev, 0, "/b");

  down(&workLock);
  struct cow_session *cs = new_cow_session(ssr.get());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(start_cow_session(cs), 1);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Error: USER_SPACE_FILE was not set!\n"));
  // Frozen, hooked and thawed once; unlisted again, but still hooked until the stop.
  EXPECT_EQ(sb_frozen_level(sb), SB_UNFROZEN);
  EXPECT_EQ(queue_fn(dev), cow_request);
  EXPECT_TRUE(list_empty(&session_list_head));
  EXPECT_EQ(session_count, 0);
  // The stop removes the hook because set_mrf was set before the failure.
  EXPECT_EQ(stop_cow_session(cs), 0);
  put_cow_session(cs);
  up(&workLock);
  // No clone id was ever stored, so the stop skips its decrement; otherwise the count would now be
  // -1.
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(queue_fn(dev), own);
}

TEST_F(LifecycleTest, TrackingSessionOutlivesItsSnapshotAndIsReusedOrMovedOffAStaleEntry) {
  dev_t dev = add_origin(4096, 8192, nullptr);
  make_request_fn *own = queue_fn(dev);

  auto first = request(dev, USER_SPACE_FILE | CHANGE_TRACKING, "/first");
  struct cow_session *cs = start(first.get());
  ASSERT_NE(cs, nullptr);
  struct ct_session *cts = cs->cts;
  struct saved_mrf *smrf = cs->smrf;
  ASSERT_NE(cts, nullptr);
  EXPECT_EQ(atomic_read(&cts->started), 1);
  EXPECT_EQ(atomic_read(&cts->mapped), 1);
  // One mapping belongs to the snapshot and one to the tracking session; the hook stays in place
  // until both are gone.
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);
  EXPECT_EQ(ct_list_head.next, &cts->list);
  stop(cs);
  // Still hooked for tracking.
  EXPECT_EQ(queue_fn(dev), cow_request);
  EXPECT_EQ(atomic_read(&smrf->mapped), 1);

  // The next snapshot of the range shares the tracking session and its entry.
  auto second = request(dev, USER_SPACE_FILE | CHANGE_TRACKING, "/second");
  // Set by hand so that the check after the start shows that a new snapshot clears the mark.
  atomic_set(&cts->missed_write, 1);
  cs = start(second.get());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->cts, cts);
  EXPECT_EQ(cs->smrf, smrf);
  // The tracking session's mapping was still counted, so this start adds only the snapshot's: 1 +
  // 1 = 2.
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
  stop(cs);

  // Somebody undid the hook behind the tracking session's back: the next snapshot gets a new
  // entry, finds the old one stale, marks tracking broken and moves it over.
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(queue_fn(dev), own);
  klog_clear();
  auto third = request(dev, USER_SPACE_FILE | CHANGE_TRACKING, "/third");
  cs = create(third.get());
  ASSERT_NE(cs, nullptr);
  // The tracking session holds the old entry until the new one exists, so the two cannot share an
  // address.
  EXPECT_NE(cs->smrf, smrf);
  EXPECT_EQ(cs->cts, cts);
  EXPECT_EQ(cts->smrf, cs->smrf);
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  EXPECT_TRUE(
      klog_contains(LOGLEVEL_INFO, "snx: INFO: Found old chage tracking with stale smrf!\n"));
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "snx: INFO: Attempting to unmapp stale smrf!\n"));
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, fmt("snx: INFO: CTS has been disabled %d.%d[0+8192]\n",
                                               MAJOR(dev), MINOR(dev))));
  // Started by hand rather than through start(), because the checks above need the state between
  // building and starting.
  down(&workLock);
  ASSERT_EQ(start_cow_session(cs), 0);
  up(&workLock);
  running.push_back(cs);
  // Moving to the new entry reset the tracking session's own count to 0, so this start maps it
  // again. Without the reset only the snapshot's mapping would be counted, and its stop would end
  // tracking too.
  EXPECT_EQ(atomic_read(&cs->smrf->mapped), 2);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0) << "recording starts again";
  int seen;
  down(&workLock);
  EXPECT_EQ(cts_unreported_breaks(&seen), 1) << "the unrecorded writes stay to be reported";
  up(&workLock);
  stop(cs);
  EXPECT_EQ(queue_fn(dev), cow_request);
}

}  // namespace

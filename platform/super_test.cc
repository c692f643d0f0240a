/*
 * Exercises the registration, lookup, freeze, thaw and sync calls against an in-memory disk whose
 * request function completes bios at once and counts cache flushes. Stub hooks count their calls
 * and return results a test can set, so the tests check the order and number of calls rather than
 * data. One fixture builds the disk and a partition and holds both block devices; a second adds a
 * finder that reports a host file system on the partition. The racing tests use threads and
 * atomics to check that writers, lookups, freezes and unmounts exclude each other. Super blocks
 * must be unmounted or released before a fixture takes the disk down.
 */
#include "platform/super.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/test_thread.h"
#include "platform/wait.h"

namespace {

// Major number of the test disk; minor 0 is the whole disk and minor 1 its partition, which is how
// the fixture finds both with bdget.
constexpr unsigned int test_major = 241;

// A disk that keeps no data and counts the cache flushes that reach it.
struct flush_disk {
  struct gendisk *disk;
  struct request_queue *q;
  std::atomic<int> flushes{0};
};

// Ends the bio before returning, so a submitter that waits for a flush finds it already counted.
// Atomic because the racing tests submit from several threads.
blk_qc_t flush_counting_fn(struct request_queue *q, struct bio *bio) {
  auto *d = (flush_disk *)q->queuedata;
  if (bio->bi_opf & REQ_PREFLUSH)
    d->flushes++;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// A file system's view of its super block hooks.
struct test_fs {
  std::atomic<int> syncs{0};
  // Plain ints: the tests change these results only while no freeze or thaw is running.
  int freeze_result = 0;
  int unfreeze_result = 0;
  std::atomic<int> freezes{0};
};

// Ignores `wait`, so a call of either kind adds one. A test that expects one sync therefore also
// proves that no second pass was made.
int test_sync_fs(struct super_block *sb, int wait) {
  ((test_fs *)sb->s_fs_info)->syncs++;
  return 0;
}
int test_freeze_fs(struct super_block *sb) {
  auto *fs = (test_fs *)sb->s_fs_info;
  fs->freezes++;
  return fs->freeze_result;
}
int test_unfreeze_fs(struct super_block *sb) {
  return ((test_fs *)sb->s_fs_info)->unfreeze_result;
}
// Initialized by position: the freeze and unfreeze hooks have the same type, so swapping them
// would compile without a complaint.
const struct super_operations test_sops = {test_sync_fs, test_freeze_fs, test_unfreeze_fs};

// A disk with one partition, its whole-disk and partition devices held.
class SuperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd.q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(fd.q, flush_counting_fn);
    // Declares a volatile write cache without FUA. Linux strips REQ_PREFLUSH from bios for a queue
    // that has no write cache, and the flush counter would then stay at 0.
    blk_queue_write_cache(fd.q, true, false);
    fd.q->queuedata = &fd;
    // Two minors: one for the disk, one for the partition added below.
    fd.disk = alloc_disk(2);
    fd.disk->major = test_major;
    fd.disk->first_minor = 0;
    fd.disk->queue = fd.q;
    // Keeps add_disk from looking for a partition table on a disk that stores nothing; the
    // partition is added by hand instead.
    fd.disk->flags |= GENHD_FL_NO_PART_SCAN;
    snprintf(fd.disk->disk_name, DISK_NAME_LEN, "sup");
    set_capacity(fd.disk, 4096);
    // Sectors 2048 to 4095, the second half of the 4096-sector disk.
    ASSERT_FALSE(IS_ERR(add_partition(fd.disk, 1, 2048, 2048)));
    add_disk(fd.disk);
    whole = bdget(MKDEV(test_major, 0));
    part = bdget(MKDEV(test_major, 1));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(part, nullptr);
  }
  // Undoes SetUp from the outside in: the device references go first, then the disk is
  // unregistered, and the queue is cleaned up before the last disk reference is dropped.
  void TearDown() override {
    bdput(part);
    bdput(whole);
    del_gendisk(fd.disk);
    blk_cleanup_queue(fd.q);
    put_disk(fd.disk);
  }
  // Uses EXPECT because ASSERT macros need a function returning void. Every mount gets the same
  // `fs`, so its counters run on when a test mounts again.
  struct super_block *mount(struct block_device *bdev, unsigned long blocksize = 4096) {
    struct super_block *sb = sget_bdev(bdev, &test_sops, blocksize, &fs);
    EXPECT_FALSE(IS_ERR_OR_NULL(sb));
    return sb;
  }

  flush_disk fd;
  test_fs fs;
  struct block_device *whole = nullptr;
  struct block_device *part = nullptr;
};

TEST_F(SuperTest, GetSuperFindsOnlyTheDeviceMountedOn) {
  struct super_block *sb = mount(part, 1024);
  EXPECT_EQ(part->bd_super, sb);
  EXPECT_EQ(get_super(whole), nullptr) << "a partition's file system is not its disk's";

  struct super_block *found = get_super(part);
  ASSERT_EQ(found, sb);
  EXPECT_EQ(found->s_blocksize, 1024u);
  EXPECT_EQ(found->s_blocksize_bits, 10);
  EXPECT_EQ(found->s_dev, MKDEV(test_major, 1));
  // The trylocks return 1 on success and 0 on failure: a shared hold refuses a writer but admits
  // another reader.
  EXPECT_EQ(down_write_trylock(&found->s_umount), 0) << "get_super holds s_umount shared";
  EXPECT_EQ(down_read_trylock(&found->s_umount), 1);
  // Gives back only the extra shared hold from the trylock; drop_super releases the one that
  // get_super took.
  up_read(&found->s_umount);
  drop_super(found);
  // Succeeds only if drop_super really let go of s_umount, since an exclusive hold tolerates no
  // reader.
  ASSERT_EQ(down_write_trylock(&sb->s_umount), 1);
  up_write(&sb->s_umount);

  EXPECT_EQ(PTR_ERR(sget_bdev(part, &test_sops, 1024, &fs)), -EBUSY);
  EXPECT_EQ(kill_block_super(sb), 0);
  EXPECT_EQ(get_super(part), nullptr);
  EXPECT_EQ(part->bd_super, nullptr);
  EXPECT_EQ(fs.syncs.load(), 1) << "unmounting writes the file system out";
}

TEST_F(SuperTest, MountRefusesBadBlockSizes) {
  // 0 and 256 are below the 512-byte minimum, 1000 and 3072 are not powers of two, and 8192 is
  // larger than a 4096-byte page.
  for (unsigned long size : {0UL, 256UL, 1000UL, 3072UL, 8192UL}) {
    EXPECT_EQ(PTR_ERR(sget_bdev(whole, &test_sops, size, &fs)), -EINVAL) << size;
    EXPECT_EQ(whole->bd_super, nullptr);
  }
}

TEST_F(SuperTest, FreezeWithNothingMountedCountsAndFlushes) {
  // Flushes are compared with a starting value, so those sent during setup would not matter.
  int flushes = fd.flushes;
  EXPECT_EQ(freeze_bdev(whole), nullptr);
  EXPECT_EQ(fd.flushes, flushes + 1);
  EXPECT_EQ(PTR_ERR(sget_bdev(whole, &test_sops, 4096, &fs)), -EBUSY)
      << "a frozen device takes no mount";
  EXPECT_EQ(thaw_bdev(whole, nullptr), 0);
  // The count is already back at 0, so an unmatched thaw is refused and must not take it to -1.
  EXPECT_EQ(thaw_bdev(whole, nullptr), -EINVAL);
  EXPECT_EQ(whole->bd_fsfreeze_count, 0);
}

TEST_F(SuperTest, NestedFreezesCountAndOnlyTheLastThawReleases) {
  struct super_block *sb = mount(whole);
  int flushes = fd.flushes;
  EXPECT_EQ(freeze_bdev(whole), sb);
  EXPECT_EQ(sb_frozen_level(sb), SB_FREEZE_COMPLETE);
  EXPECT_EQ(fs.syncs.load(), 1);
  EXPECT_EQ(fs.freezes.load(), 1);
  // A lower bound only: the test does not fix how many flushes a freeze with a mounted file system
  // sends.
  EXPECT_GE(fd.flushes, flushes + 1);

  EXPECT_EQ(freeze_bdev(whole), sb);
  EXPECT_EQ(fs.syncs.load(), 1) << "a nested freeze only counts";
  EXPECT_EQ(fs.freezes.load(), 1);
  EXPECT_EQ(whole->bd_fsfreeze_count, 2);
  EXPECT_EQ(kill_block_super(sb), -EBUSY) << "a frozen file system stays mounted";

  // Takes the count from 2 to 1, so the level must stay at SB_FREEZE_COMPLETE; the next thaw
  // reaches 0 and releases the writers.
  EXPECT_EQ(thaw_bdev(whole, sb), 0);
  EXPECT_EQ(sb_frozen_level(sb), SB_FREEZE_COMPLETE);
  EXPECT_EQ(thaw_bdev(whole, sb), 0);
  EXPECT_EQ(sb_frozen_level(sb), SB_UNFROZEN);
  EXPECT_EQ(thaw_bdev(whole, sb), -EINVAL);
  EXPECT_EQ(kill_block_super(sb), 0);
}

TEST_F(SuperTest, FailedFreezeOrThawOfTheFileSystem) {
  struct super_block *sb = mount(whole);
  fs.freeze_result = -EIO;
  // Empties the log so that the message looked for below must come from this freeze.
  klog_clear();
  EXPECT_EQ(PTR_ERR(freeze_bdev(whole)), -EIO);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "VFS:Filesystem freeze failed\n"));
  EXPECT_EQ(whole->bd_fsfreeze_count, 0) << "a failed freeze takes no count";
  EXPECT_EQ(sb_frozen_level(sb), SB_UNFROZEN);
  // Would block here for good if the failed freeze had left the level raised.
  sb_start_write(sb);  // writers are not held back
  sb_end_write(sb);

  fs.freeze_result = 0;
  fs.unfreeze_result = -EIO;
  ASSERT_EQ(freeze_bdev(whole), sb);
  EXPECT_EQ(thaw_bdev(whole, sb), -EIO);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "VFS:Filesystem thaw failed\n"));
  // The failed thaw leaves the count at 1, which is why the same call can be repeated once the
  // hook succeeds and then ends the freeze.
  EXPECT_EQ(whole->bd_fsfreeze_count, 1) << "still frozen";
  fs.unfreeze_result = 0;
  EXPECT_EQ(thaw_bdev(whole, sb), 0);
  EXPECT_EQ(kill_block_super(sb), 0);
}

TEST_F(SuperTest, FsyncSyncsTheFileSystemOrFlushesTheDevice) {
  int flushes = fd.flushes;
  EXPECT_EQ(fsync_bdev(part), 0);
  EXPECT_EQ(fd.flushes, flushes + 1);
  EXPECT_EQ(fs.syncs.load(), 0);

  struct super_block *sb = mount(part);
  EXPECT_EQ(fsync_bdev(part), 0);
  EXPECT_EQ(fs.syncs.load(), 1);
  // One more flush than before the mount: syncing a mounted file system flushes the device once,
  // not once for each of the two layers.
  EXPECT_EQ(fd.flushes, flushes + 2);
  EXPECT_EQ(fsync_bdev(whole), 0);
  EXPECT_EQ(fs.syncs.load(), 1) << "the disk has no file system of its own";
  EXPECT_EQ(kill_block_super(sb), 0);
}

// A writer inside when the freeze starts finishes before freeze_bdev returns; a writer that
// starts during the freeze waits until the thaw.
TEST_F(SuperTest, FreezeWaitsForWritersInFlightAndHoldsNewOnes) {
  struct super_block *sb = mount(whole);
  struct completion writer_inside, writer_go;
  init_completion(&writer_inside);
  init_completion(&writer_go);
  std::atomic<bool> writer_done{false};
  kernel_thread early([&] {
    sb_start_write(sb);
    complete(&writer_inside);
    wait_for_completion(&writer_go);
    // Set before sb_end_write, so a freezer that really waited for this writer must read true
    // after freeze_bdev returns.
    writer_done = true;
    sb_end_write(sb);
  });
  wait_for_completion(&writer_inside);

  std::atomic<bool> frozen{false};
  std::atomic<bool> done_when_frozen{false};
  kernel_thread freezer([&] {
    struct super_block *got = freeze_bdev(whole);
    EXPECT_EQ(got, sb);
    done_when_frozen = writer_done.load();
    frozen = true;
  });
  // Waits for the freeze to raise the level first; otherwise the sleep seen next could come from
  // before the freezer had begun to hold writers back.
  while (sb_frozen_level(sb) == SB_UNFROZEN)
    std::this_thread::yield();
  freezer.wait_until_sleeping();
  EXPECT_FALSE(frozen.load()) << "the freeze went past a writer in flight";
  // The sync comes after the writers are drained, so none may have run while one is still inside.
  EXPECT_EQ(fs.syncs.load(), 0);
  complete(&writer_go);
  freezer.join();
  early.join();
  EXPECT_TRUE(done_when_frozen.load());
  EXPECT_EQ(fs.syncs.load(), 1);

  std::atomic<bool> late_inside{false};
  kernel_thread late([&] {
    sb_start_write(sb);
    late_inside = true;
    sb_end_write(sb);
  });
  // Once asleep, the late writer is waiting in sb_start_write, the only place in its body that can
  // block for long.
  late.wait_until_sleeping();
  EXPECT_FALSE(late_inside.load()) << "a writer got in during the freeze";
  EXPECT_EQ(thaw_bdev(whole, sb), 0);
  late.join();
  EXPECT_TRUE(late_inside.load());
  EXPECT_EQ(kill_block_super(sb), 0);
}

// Writers racing with repeated freezes: while a freeze holds, no writer is inside.
TEST_F(SuperTest, WritersRacingWithFreezesNeverRunFrozen) {
  struct super_block *sb = mount(whole);
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; i++) {
    writers.emplace_back([&] {
      while (!stop) {
        sb_start_write(sb);
        // Both counters change strictly between sb_start_write and sb_end_write, so any change
        // seen during a freeze means that a writer got past the protection.
        inside++;
        writes++;
        inside--;
        sb_end_write(sb);
      }
    });
  }
  for (int round = 0; round < 200; round++) {
    ASSERT_EQ(freeze_bdev(whole), sb);
    ASSERT_EQ(inside.load(), 0) << "round " << round;
    // With no writer inside, the total must hold still; the yield gives the six writers a chance
    // to break that.
    long before = writes;
    std::this_thread::yield();
    ASSERT_EQ(writes.load(), before) << "a write ran while frozen";
    ASSERT_EQ(thaw_bdev(whole, sb), 0);
  }
  // Set after the last thaw, when no writer is held back, so each one can finish its pass, see the
  // flag and be joined. Unmounting needs them gone.
  stop = true;
  for (std::thread &t : writers)
    t.join();
  EXPECT_EQ(kill_block_super(sb), 0);
}

// get_super racing with unmount: each lookup finds the mounted super block, held, or nothing.
TEST_F(SuperTest, GetSuperRacingWithUnmount) {
  for (int round = 0; round < 50; round++) {
    struct super_block *sb = mount(part, 512);
    std::atomic<bool> unmounted{false};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 4; i++) {
      lookers.emplace_back([&] {
        for (;;) {
          struct super_block *found = get_super(part);
          if (!found)
            break;
          EXPECT_EQ(found->s_blocksize, 512u);
          // s_dying is set with s_umount held exclusively, so a lookup holding it shared cannot
          // see it become true.
          EXPECT_FALSE(found->s_dying);
          drop_super(found);
          std::this_thread::yield();
        }
        EXPECT_TRUE(unmounted.load()) << "the lookup missed a mounted file system";
      });
    }
    // Set before the unmount begins, so a lookup that finds nothing because of it is sure to see
    // true. Set afterwards, a correct miss could be reported as an error.
    unmounted = true;
    ASSERT_EQ(kill_block_super(sb), 0);
    for (std::thread &t : lookers)
      t.join();
  }
}

// A host's file system seen through the finder: mounted on one device, with a block size.
struct test_host {
  dev_t mounted_on = 0;
  unsigned long blocksize = 1024;
  int freeze_result = 0;
  std::atomic<int> finds{0}, releases{0}, syncs{0}, freezes{0}, thaws{0};
};
// Global because the finder's find hook receives only the block device and has no context pointer
// through which a fixture could pass its state.
test_host host;

int host_find(struct block_device *bdev, unsigned long *blocksize, void **fs) {
  if (bdev->bd_dev != host.mounted_on)
    return 0;
  // Counts hits only, so that it can be compared with the number of releases: a miss hands out no
  // handle.
  host.finds++;
  *blocksize = host.blocksize;
  *fs = &host;
  return 1;
}
int host_sync(void *fs) {
  ((test_host *)fs)->syncs++;
  return 0;
}
int host_freeze(void *fs) {
  auto *h = (test_host *)fs;
  h->freezes++;
  return h->freeze_result;
}
int host_thaw(void *fs) {
  ((test_host *)fs)->thaws++;
  return 0;
}
// Frees nothing, since every handle is the address of the one global; the count alone shows that
// handles come back.
void host_release(void *fs) {
  ((test_host *)fs)->releases++;
}
const struct host_fs_operations test_host_ops = {host_find, host_sync, host_freeze, host_thaw,
                                                 host_release};

class HostSuperTest : public SuperTest {
 protected:
  void SetUp() override {
    SuperTest::SetUp();
    host.mounted_on = MKDEV(test_major, 1);
    host.blocksize = 1024;
    host.freeze_result = 0;
    // The global outlives each test, so its counters are cleared before the finder is registered
    // and can be called.
    for (auto *n : {&host.finds, &host.releases, &host.syncs, &host.freezes, &host.thaws})
      *n = 0;
    set_host_fs_operations(&test_host_ops);
  }
  // Checks that handles are balanced while the finder is still registered, because its super
  // blocks must be gone before it is.
  void TearDown() override {
    EXPECT_EQ(part->bd_super, nullptr) << "a host super block outlived its holders";
    EXPECT_EQ(host.finds.load(), host.releases.load());
    set_host_fs_operations(nullptr);
    SuperTest::TearDown();
  }
};

// A host file system has a super block while it is held: by get_super until drop_super, by a
// freeze until the last thaw; its sync, freeze and thaw are the host's.
TEST_F(HostSuperTest, HeldWhileLookedUpOrFrozen) {
  EXPECT_EQ(get_super(whole), nullptr) << "mounted on the partition only";
  struct super_block *sb = get_super(part);
  ASSERT_NE(sb, nullptr);
  EXPECT_TRUE(sb->s_host);
  EXPECT_EQ(sb->s_blocksize, 1024u);
  EXPECT_EQ(sb->s_blocksize_bits, 10);
  EXPECT_EQ(part->bd_block_size, 1024u);
  // A second lookup in the same thread shares s_umount with the first and returns the same super
  // block, so two drops are needed before the handle is released.
  EXPECT_EQ(get_super(part), sb);
  drop_super(sb);
  EXPECT_EQ(host.releases.load(), 0) << "still held";
  drop_super(sb);
  EXPECT_EQ(host.releases.load(), 1);
  EXPECT_EQ(part->bd_super, nullptr);

  int flushes = fd.flushes;
  EXPECT_EQ(fsync_bdev(part), 0);
  EXPECT_EQ(host.syncs.load(), 1);
  EXPECT_EQ(fd.flushes, flushes + 1);

  sb = freeze_bdev(part);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_EQ(host.syncs.load(), 2) << "synced before the freeze";
  EXPECT_EQ(host.freezes.load(), 1);
  EXPECT_EQ(sb_frozen_level(sb), SB_FREEZE_COMPLETE);
  EXPECT_EQ(freeze_bdev(part), sb) << "a nested freeze only counts";
  EXPECT_EQ(host.freezes.load(), 1);
  EXPECT_EQ(thaw_bdev(part, sb), 0);
  EXPECT_EQ(host.thaws.load(), 0);
  // The first release came from the paired lookups and the second from fsync_bdev. The freeze
  // still holds the third handle, which goes back with the last thaw.
  EXPECT_EQ(host.releases.load(), 2) << "the fsync's lookup released";
  EXPECT_EQ(thaw_bdev(part, sb), 0);
  EXPECT_EQ(host.thaws.load(), 1);
  EXPECT_EQ(host.releases.load(), 3);
}

TEST_F(HostSuperTest, FailedFreezeOrUnusableBlockSizeOrMountedFileSystem) {
  host.freeze_result = -EOPNOTSUPP;
  klog_clear();
  EXPECT_EQ(PTR_ERR(freeze_bdev(part)), -EOPNOTSUPP);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "VFS:Filesystem freeze failed\n"));
  EXPECT_EQ(part->bd_fsfreeze_count, 0);
  // A failed freeze keeps no super block, so the handle it got from the finder has already been
  // returned.
  EXPECT_EQ(host.releases.load(), 1);

  host.blocksize = 8192;
  EXPECT_EQ(get_super(part), nullptr);
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_ERR, "VFS: cannot use the host file system on sup1 (block size 8192): -22\n"));
  // The handle goes back even though no super block could be made for it.
  EXPECT_EQ(host.releases.load(), 2);

  struct super_block *sb = mount(part, 4096);
  int finds = host.finds;
  EXPECT_EQ(get_super(part), sb);
  drop_super(sb);
  EXPECT_EQ(host.finds.load(), finds) << "the platform's own file system comes first";
  EXPECT_EQ(kill_block_super(sb), 0);
}

// Lookups racing with freezes and thaws share one super block at a time, and every handle the
// finder gave is released once.
TEST_F(HostSuperTest, LookupsRacingWithFreezes) {
  std::atomic<bool> done{false};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 4; i++) {
    lookers.emplace_back([&] {
      while (!done) {
        struct super_block *sb = get_super(part);
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(sb->s_blocksize, 1024u);
        drop_super(sb);
        EXPECT_EQ(fsync_bdev(part), 0);
      }
    });
  }
  for (int round = 0; round < 200; round++) {
    struct super_block *sb = freeze_bdev(part);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    EXPECT_EQ(sb_frozen_level(sb), SB_FREEZE_COMPLETE);
    EXPECT_EQ(thaw_bdev(part, sb), 0);
  }
  done = true;
  for (std::thread &t : lookers)
    t.join();
  // One freeze and one thaw per round: lookups and syncs running alongside must not add to either
  // count.
  EXPECT_EQ(host.freezes.load(), 200);
  EXPECT_EQ(host.thaws.load(), 200);
}

}  // namespace

/*
 * Tests block device lookup, opening, exclusive claims and removal against disks built by
 * make_disk. The first test walks one disk through its life on a single thread, with driver
 * methods that tally their calls in file-level counters. The second runs lookups on several
 * threads while the disk is destroyed. Both depend on reference balance: what a lookup or bdgrab
 * takes must be given back by bdput, or handed on to blkdev_get.
 */
#include "platform/block_dev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/sched.h"
#include "platform/test_disk.h"

namespace {

// Plain ints, since only the single-threaded test installs count_fops; it resets them before its
// first open.
int opens, releases, open_error;
struct block_device *last_open;
int count_open(struct block_device *bdev, fmode_t mode) {
  // A refused open leaves opens and last_open untouched, so the counters reflect successful opens
  // only.
  if (open_error)
    return open_error;
  opens++;
  last_open = bdev;
  return 0;
}
void count_release(struct gendisk *disk, fmode_t mode) {
  releases++;
}
const struct block_device_operations count_fops = {count_open, count_release, nullptr, nullptr,
                                                   nullptr};

TEST(BlockDevice, LookupOpenAndClose) {
  test_disk t = make_disk(end_ok_fn, 96, 4, 1000, "tbd", {{100, 200}});
  t.disk->fops = &count_fops;
  opens = releases = open_error = 0;
  dev_t whole_dev = MKDEV(test_major, 96), part_dev = MKDEV(test_major, 97);

  struct block_device *whole = bdget(whole_dev);
  ASSERT_NE(nullptr, whole);
  // This second lookup takes its own reference, which the next bdput returns; the first is kept
  // until the end of the test.
  EXPECT_EQ(whole, bdget(whole_dev));
  bdput(whole);
  EXPECT_EQ(nullptr, bdget(MKDEV(test_major, 98)));  // no partition 2
  struct block_device *part = bdget(part_dev);
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(whole, whole->bd_contains);
  EXPECT_EQ(whole, part->bd_contains);
  EXPECT_EQ(t.disk, part->bd_disk);
  EXPECT_EQ(1, part->bd_partno);
  EXPECT_EQ(100u, part->bd_part->start_sect);
  EXPECT_EQ(200u, part->bd_part->nr_sects);
  EXPECT_EQ(part, bdget_disk(t.disk, 1));
  bdput(part);
  char name[BDEVNAME_SIZE];
  EXPECT_STREQ("tbd1", bdevname(part, name));
  int partno = -1;
  struct gendisk *found = get_gendisk(part_dev, &partno);
  EXPECT_EQ(t.disk, found);
  EXPECT_EQ(1, partno);
  put_disk(found);

  // A partition's first open opens the whole disk; the whole disk's open runs every time.
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ, nullptr));
  EXPECT_EQ(1, opens);
  EXPECT_EQ(whole, last_open);
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ, nullptr));
  EXPECT_EQ(1, opens);
  EXPECT_EQ(0, blkdev_get(bdgrab(whole), FMODE_READ, nullptr));
  EXPECT_EQ(2, opens);
  // The partition is open twice, so the first put releases nothing and the second releases the
  // disk. The whole disk's own put then brings releases to 2, matching opens.
  blkdev_put(part, FMODE_READ);
  EXPECT_EQ(0, releases);
  blkdev_put(part, FMODE_READ);
  EXPECT_EQ(1, releases);
  blkdev_put(whole, FMODE_READ);
  EXPECT_EQ(2, releases);

  // A failed open returns the driver's error and drops the caller's reference.
  int refs = atomic_read(&whole->bd_refs);
  open_error = -EPERM;
  EXPECT_EQ(-EPERM, blkdev_get(bdgrab(whole), FMODE_READ, nullptr));
  EXPECT_EQ(refs, atomic_read(&whole->bd_refs));
  struct block_device *err = blkdev_get_by_dev(whole_dev, FMODE_READ, nullptr);
  EXPECT_EQ(-EPERM, PTR_ERR(err));
  open_error = 0;

  // Exclusive holders.
  int holder_a, holder_b;
  // Holders are told apart by address alone. A claim on the partition also blocks another holder's
  // claim on the whole disk, while holder_a may claim again; holder_b succeeds only after both
  // claims are put.
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_a));
  EXPECT_EQ(-EBUSY, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_b));
  EXPECT_EQ(-EBUSY, blkdev_get(bdgrab(whole), FMODE_READ | FMODE_EXCL, &holder_b));
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_a));
  blkdev_put(part, FMODE_READ | FMODE_EXCL);
  blkdev_put(part, FMODE_READ | FMODE_EXCL);
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_b));
  blkdev_put(part, FMODE_READ | FMODE_EXCL);

  // 1536 is not a power of two.
  EXPECT_EQ(-EINVAL, set_blocksize(part, 1024 + 512));
  EXPECT_EQ(0, set_blocksize(part, 4096));
  EXPECT_EQ(4096u, part->bd_block_size);

  bdput(part);
  bdput(whole);
  destroy_disk(t);
  EXPECT_EQ(-ENXIO, PTR_ERR(blkdev_get_by_dev(whole_dev, FMODE_READ, nullptr)));
}

TEST(BlockDevice, LookupsRacingWithRemoval) {
  constexpr int nr_threads = 8;
  for (int round = 0; round < 10; round++) {
    test_disk t = make_disk(end_ok_fn, 112, 4, 1000, "trace", {{0, 500}, {500, 500}});
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < nr_threads; i++)
      threads.emplace_back([&, i] {
        // With 8 threads, i % 3 spreads lookups over the whole disk (0) and partitions 1 and 2.
        dev_t dev = MKDEV(test_major, 112 + i % 3);
        started++;
        for (;;) {
          struct block_device *bdev = bdget(dev);
          if (!bdev)
            break;
          EXPECT_EQ(0, strcmp("trace", bdev->bd_disk->disk_name));
          EXPECT_EQ(i % 3, bdev->bd_partno);
          bdput(bdev);
        }
      });
    // Removal waits until every thread is running, so that lookups can overlap it.
    while (started.load() < nr_threads)
      sched_yield();
    destroy_disk(t);
    // Threads leave their loop only when bdget returns null, so the joins finish only if removal
    // makes all three numbers unresolvable.
    for (auto &th : threads)
      th.join();
    EXPECT_EQ(nullptr, bdget(MKDEV(test_major, 112)));
  }
}

}  // namespace

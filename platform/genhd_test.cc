#include "platform/genhd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/block_dev.h"
#include "platform/printk.h"
#include "platform/test_disk.h"

namespace {

// ---- Removal ----

struct bio *stashed;
blk_qc_t stash_fn(struct request_queue *q, struct bio *bio) {
  stashed = bio;
  return BLK_QC_T_NONE;
}

std::string end_disk_name;
void name_end_io(struct bio *bio) {
  end_disk_name = bio->bi_disk->disk_name;
  result_end_io(bio);
}

TEST(Disk, DeletedDiskFailsIoWithoutTouchingFreedMemory) {
  long base = platform_bios_in_use();
  // A bio the driver still has when its disk goes away.
  test_disk t = make_disk(stash_fn, 48, 1, 100, "tdel");
  bio_result held;
  struct bio *bio = make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &held);
  bio->bi_end_io = name_end_io;
  bio_get(bio);  // kept for a resubmission after the disk is gone
  submit_bio(bio);
  ASSERT_EQ(bio, stashed);
  dev_t dev = disk_devt(t.disk);
  destroy_disk(t);
  EXPECT_EQ(nullptr, bdget(dev));
  bio_endio(stashed);
  EXPECT_EQ("tdel", end_disk_name);
  bio_result again;
  bio->bi_private = &again;
  bio->bi_end_io = result_end_io;
  submit_bio(bio);
  EXPECT_EQ(BLK_STS_IOERR, again.status.load());

  // A block device held across the removal.
  t = make_disk(end_ok_fn, 48, 4, 100, "tdel", {{10, 20}});
  struct block_device *part = bdget(MKDEV(test_major, 49));
  ASSERT_NE(nullptr, part);
  destroy_disk(t);
  int partno;
  EXPECT_EQ(nullptr, get_gendisk(MKDEV(test_major, 49), &partno));
  EXPECT_EQ(nullptr, bdget(MKDEV(test_major, 49)));
  EXPECT_EQ(-ENXIO, blkdev_get(bdgrab(part), FMODE_READ, nullptr));
  bio_result late;
  bio = make_bio(nullptr, 0, 0, 1, REQ_OP_WRITE, nullptr, &late);
  bio_set_dev(bio, part);
  submit_bio(bio);
  EXPECT_EQ(1, late.ended.load());
  EXPECT_EQ(BLK_STS_IOERR, late.status.load());
  bdput(part);
  EXPECT_EQ(base, platform_bios_in_use());
}

std::mutex held_lock;
std::vector<struct bio *> held_bios;  // guarded by held_lock
blk_qc_t hold_fn(struct request_queue *q, struct bio *bio) {
  std::lock_guard<std::mutex> guard(held_lock);
  held_bios.push_back(bio);
  return BLK_QC_T_NONE;
}

std::atomic<int> named_ends;
void check_name_end_io(struct bio *bio) {
  EXPECT_STREQ("tpin", bio->bi_disk->disk_name);
  named_ends++;
  bio_put(bio);
}

// Bios submitted on several threads, which the driver still holds when the disk is deleted and
// its owner drops its reference: they end on other threads, during the removal and after it,
// each reading the disk, which is freed only after the last of them.
TEST(Disk, DeletedWhileBiosFromManyThreadsAreInFlightIsFreedAfterTheLast) {
  constexpr int kThreads = 4, kPerThread = 64;
  long base = platform_bios_in_use();
  test_disk t = make_disk(hold_fn, 52, 1, 100, "tpin");
  held_bios.clear();
  named_ends = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; n++) {
        struct bio *bio = bio_alloc(GFP_NOIO, 0);
        bio->bi_disk = t.disk;
        bio->bi_end_io = check_name_end_io;
        submit_bio(bio);
      }
    });
  for (std::thread &th : threads)
    th.join();
  threads.clear();
  ASSERT_EQ((size_t)kThreads * kPerThread, held_bios.size());
  for (struct bio *bio : held_bios)
    ASSERT_TRUE(bio->__bi_disk_pin_live) << "pinned through the disk's shards";

  std::atomic<bool> go{false}, destroyed{false};
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      while (!go.load())
        std::this_thread::yield();
      // The first of each thread's share ends once the removal is over, the others race it.
      for (int n = 1; n < kPerThread; n++)
        bio_endio(held_bios[(size_t)i * kPerThread + n]);
      while (!destroyed.load())
        std::this_thread::yield();
      bio_endio(held_bios[(size_t)i * kPerThread]);
    });
  go = true;
  destroy_disk(t);
  destroyed = true;
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(kThreads * kPerThread, named_ends.load());
  EXPECT_EQ(base, platform_bios_in_use());
}

// A disk deleted and added again while a bio pinned before still holds it: the bios of its
// second life hold it too, and it lives until the last bio of either goes.
TEST(Disk, AddedAgainWhileAnEarlierBioHoldsItLivesUntilTheLastBio) {
  long base = platform_bios_in_use();
  test_disk t = make_disk(hold_fn, 54, 1, 100, "tpin");
  held_bios.clear();
  named_ends = 0;
  auto submit = [&] {
    struct bio *bio = bio_alloc(GFP_NOIO, 0);
    bio->bi_disk = t.disk;
    bio->bi_end_io = check_name_end_io;
    submit_bio(bio);
  };
  submit();
  del_gendisk(t.disk);
  add_disk(t.disk);
  submit();
  ASSERT_EQ(2u, held_bios.size());
  bio_endio(held_bios[0]);
  destroy_disk(t);
  bio_endio(held_bios[1]);
  EXPECT_EQ(2, named_ends.load());
  EXPECT_EQ(base, platform_bios_in_use());
}

// The host lists the devices in number order: a disk, then its partitions; a deleted disk
// is gone from the list at once.
TEST(Disk, ListedInDeviceNumberOrderUntilDeleted) {
  auto listed = []() {
    std::vector<dev_t> devs;
    for (dev_t d = blk_next_devt(MKDEV(test_major, 0)); d && MAJOR(d) == test_major;
         d = blk_next_devt(d))
      devs.push_back(d);
    return devs;
  };
  test_disk t = make_disk(end_ok_fn, 32, 4, 100, "tlist", {{10, 20}, {40, 20}});
  EXPECT_EQ(listed(), (std::vector<dev_t>{MKDEV(test_major, 32), MKDEV(test_major, 33),
                                          MKDEV(test_major, 34)}));
  destroy_disk(t);
  EXPECT_TRUE(listed().empty());
}

// ---- Partitions ----

TEST(BlockDevice, PartitionsMustFitAndNotOverlap) {
  struct gendisk *disk = alloc_disk(4);
  set_capacity(disk, 1000);
  struct part_case {
    int partno;
    sector_t start, len;
    long err;
  };
  const part_case cases[] = {
      {1, 0, 500, 0},   {1, 600, 100, -EBUSY}, {2, 400, 200, -EBUSY}, {2, 500, 501, -EINVAL},
      {2, 500, 500, 0}, {0, 0, 10, -EINVAL},   {4, 0, 10, -EINVAL},   {3, 10, 0, -EINVAL},
  };
  for (const part_case &c : cases) {
    struct hd_struct *part = add_partition(disk, c.partno, c.start, c.len);
    EXPECT_EQ(c.err, IS_ERR(part) ? PTR_ERR(part) : 0) << c.partno << " " << c.start;
  }
  EXPECT_EQ(500u, disk_get_part(disk, 2)->start_sect);
  put_disk(disk);
}

// ---- Majors ----

TEST(Majors, RegisterAndUnregister) {
  char buf[32];
  EXPECT_EQ(0, register_blkdev(test_major, "alpha"));
  EXPECT_EQ(-EBUSY, register_blkdev(test_major, "beta"));
  int dynamic = register_blkdev(0, "dyn");
  EXPECT_GE(dynamic, 1);
  EXPECT_LE(dynamic, 254);
  EXPECT_NE((int)test_major, dynamic);
  EXPECT_STREQ("dyn", blkdev_major_name((unsigned int)dynamic, buf, sizeof(buf)));
  EXPECT_EQ(-EINVAL, register_blkdev(BLKDEV_MAJOR_MAX, "big"));
  klog_clear();
  unregister_blkdev(test_major, "beta");  // not its name: ignored
  EXPECT_EQ(
      1u, klog_count(LOGLEVEL_WARNING, "unregister_blkdev: major 240 is not registered as beta\n"));
  EXPECT_STREQ("alpha", blkdev_major_name(test_major, buf, sizeof(buf)));
  unregister_blkdev(test_major, "alpha");
  EXPECT_EQ(nullptr, blkdev_major_name(test_major, buf, sizeof(buf)));
  EXPECT_EQ(0, register_blkdev(test_major, "beta"));
  unregister_blkdev(test_major, "beta");
  unregister_blkdev((unsigned int)dynamic, "dyn");
}

}  // namespace

/*
 * Mounts the file system on a partition of a memory disk and compares what goes through it with
 * the bytes the disk itself holds. Write-back tests watch the dirty-block count and the device on
 * both sides of a sync, a freeze or an unmount. Freeze tests run writers on threads of their own,
 * and a successful freeze is paired with a thaw before the unmount, which would otherwise be
 * refused.
 */
#include "host/simfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/disk.h"
#include "platform/sched.h"
#include "platform/test_support.h"
#include "platform/wait.h"

namespace {

// In sectors of 512 bytes: the partition starts 1 MiB into the 4 MiB disk and is 2 MiB long.
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 4096;

// Returns once the task has left TASK_RUNNING, so the caller must know that it is going to block.
void wait_until_sleeping(task_struct *t) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(t->sleep_lock);
      if (t->state != TASK_RUNNING)
        return;
    }
    // The guard's scope has ended, so the task can take its own sleep_lock while this thread
    // yields.
    std::this_thread::yield();
  }
}

// A memory disk with one partition; the file system goes on the partition.
class SimfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_disk_config config;
    config.sectors = 8192;
    config.partitions = {{kPartStart, kPartSectors}};
    disk = sim_disk_create_memory(config);
    ASSERT_NE(disk, nullptr);
    // Number 0 is the whole disk, 1 its first partition. Both references go back in TearDown
    // before the disk is destroyed.
    whole = bdget(sim_disk_devt(disk, 0));
    part = bdget(sim_disk_devt(disk, 1));
  }
  void TearDown() override {
    bdput(part);
    bdput(whole);
    sim_disk_destroy(disk);
  }
  // The partition's bytes as the device holds them.
  std::vector<u8> on_disk(loff_t offset, size_t len) {
    std::vector<u8> out(len);
    // Reads the whole partition and cuts the range out, so `offset` and `len` need no sector
    // alignment; offset + len must stay within the partition's 2 MiB.
    std::vector<u8> all(kPartSectors * 512);
    EXPECT_EQ(sim_disk_read(disk, kPartStart, all.data(), all.size()), 0);
    memcpy(out.data(), all.data() + offset, len);
    return out;
  }

  struct sim_disk *disk = nullptr;
  struct block_device *whole = nullptr;
  struct block_device *part = nullptr;
};

TEST_F(SimfsTest, MountsWithEachBlockSizeAndGetSuperFindsIt) {
  for (unsigned int bs : {512u, 1024u, 2048u, 4096u}) {
    struct simfs *fs = nullptr;
    ASSERT_EQ(simfs_mount(sim_disk_devt(disk, 1), bs, 0, &fs), 0) << bs;
    // The four block sizes all divide 2 MiB, so no tail is lost to rounding.
    EXPECT_EQ(simfs_size(fs), (loff_t)kPartSectors * 512);
    struct super_block *sb = get_super(part);
    ASSERT_EQ(sb, simfs_super(fs));
    EXPECT_EQ(sb->s_blocksize, bs);
    drop_super(sb);
    // The super block belongs to the partition's block device, not to the disk around it.
    EXPECT_EQ(get_super(whole), nullptr);
    struct simfs *again = nullptr;
    EXPECT_EQ(simfs_mount(sim_disk_devt(disk, 1), bs, 0, &again), -EBUSY);
    EXPECT_EQ(simfs_unmount(fs), 0);
    EXPECT_EQ(get_super(part), nullptr);
  }
}

TEST_F(SimfsTest, RefusedMounts) {
  struct simfs *fs = nullptr;
  // Zero, too small, two multiples of 512 that are not powers of two, and one above 4096.
  for (unsigned int bs : {0u, 256u, 768u, 3072u, 8192u})
    EXPECT_EQ(simfs_mount(sim_disk_devt(disk, 1), bs, 0, &fs), -EINVAL) << bs;
  EXPECT_EQ(simfs_mount(sim_disk_devt(disk, 2), 4096, 0, &fs), -ENXIO);

  sim_disk_config config;
  config.sectors = 1024;
  config.logical_block_size = 4096;
  config.physical_block_size = 4096;
  struct sim_disk *big_sectors = sim_disk_create_memory(config);
  ASSERT_NE(big_sectors, nullptr);
  EXPECT_EQ(simfs_mount(sim_disk_devt(big_sectors), 1024, 0, &fs), -EINVAL)
      << "a block below the device's logical block";
  // A block equal to the logical block is enough. That it mounts also shows that the refused
  // attempt gave the device back.
  ASSERT_EQ(simfs_mount(sim_disk_devt(big_sectors), 4096, 0, &fs), 0);
  EXPECT_EQ(simfs_unmount(fs), 0);
  sim_disk_destroy(big_sectors);
}

// Byte-granular writes keep the rest of each block they touch.
TEST_F(SimfsTest, WriteThroughReachesTheDeviceAtOnce) {
  std::vector<u8> old = pattern(kPartSectors * 512, 1);
  ASSERT_EQ(sim_disk_write(disk, kPartStart, old.data(), old.size()), 0);
  struct simfs *fs = nullptr;
  ASSERT_EQ(simfs_mount(sim_disk_devt(disk, 1), 2048, 0, &fs), 0);
  std::vector<u8> data = pattern(5000, 2);
  // Bytes 1000 to 5999 touch blocks 0 to 2 of 2048 bytes: block 1 is replaced whole, while 0 and 2
  // must keep old bytes around the new ones.
  ASSERT_EQ(simfs_write(fs, 1000, data.data(), data.size()), (ssize_t)data.size());
  std::vector<u8> expect = old;
  memcpy(expect.data() + 1000, data.data(), data.size());
  EXPECT_EQ(on_disk(0, expect.size()), expect);
  EXPECT_EQ(simfs_dirty_blocks(fs), 0u);
  std::vector<u8> back(7000);
  ASSERT_EQ(simfs_read(fs, 500, back.data(), back.size()), (ssize_t)back.size());
  EXPECT_EQ(0, memcmp(back.data(), expect.data() + 500, back.size()));
  // 11 bytes with room for 10: the write is refused as a whole, not cut short.
  EXPECT_EQ(simfs_write(fs, simfs_size(fs) - 10, data.data(), 11), -ENOSPC);
  EXPECT_EQ(simfs_unmount(fs), 0);
}

// Write-back data reaches the device only through a sync: fsync_bdev, a freeze, or unmount.
TEST_F(SimfsTest, WriteBackDataReachesTheDeviceOnSyncFreezeAndUnmount) {
  struct simfs *fs = nullptr;
  ASSERT_EQ(simfs_mount(sim_disk_devt(disk, 1), 1024, SIMFS_WRITEBACK, &fs), 0);
  std::vector<u8> zeros(8192, 0);
  std::vector<u8> a = pattern(3000, 3), b = pattern(1024, 4), c = pattern(100, 5);

  ASSERT_EQ(simfs_write(fs, 10, a.data(), a.size()), (ssize_t)a.size());
  // Bytes 10 to 3009 touch blocks 0, 1 and 2 of 1024 bytes.
  EXPECT_EQ(simfs_dirty_blocks(fs), 3u);
  EXPECT_EQ(on_disk(10, a.size()), std::vector<u8>(a.size(), 0));
  std::vector<u8> back(a.size());
  ASSERT_EQ(simfs_read(fs, 10, back.data(), back.size()), (ssize_t)back.size());
  EXPECT_EQ(back, a) << "reads see the cache";
  EXPECT_EQ(fsync_bdev(part), 0);
  EXPECT_EQ(simfs_dirty_blocks(fs), 0u);
  EXPECT_EQ(on_disk(10, a.size()), a);

  // Byte 8192 is the start of block 8 and the data fills it, hence the single dirty block below.
  ASSERT_EQ(simfs_write(fs, 8192, b.data(), b.size()), (ssize_t)b.size());
  EXPECT_EQ(fsync_bdev(whole), 0);
  EXPECT_EQ(simfs_dirty_blocks(fs), 1u) << "syncing the disk does not sync its partition's fs";
  ASSERT_EQ(freeze_bdev(part), simfs_super(fs));
  EXPECT_EQ(on_disk(8192, b.size()), b);
  // The refusal leaves `fs` mounted, and the test goes on using it after the thaw.
  EXPECT_EQ(simfs_unmount(fs), -EBUSY);
  EXPECT_EQ(thaw_bdev(part, simfs_super(fs)), 0);

  ASSERT_EQ(simfs_write(fs, 20000, c.data(), c.size()), (ssize_t)c.size());
  EXPECT_EQ(simfs_unmount(fs), 0);
  EXPECT_EQ(on_disk(20000, c.size()), c);
}

TEST_F(SimfsTest, WritesWaitForTheThaw) {
  struct simfs *fs = nullptr;
  ASSERT_EQ(simfs_mount(sim_disk_devt(disk, 1), 4096, SIMFS_WRITEBACK, &fs), 0);
  struct super_block *sb = freeze_bdev(part);
  ASSERT_EQ(sb, simfs_super(fs));
  std::vector<u8> data = pattern(6000, 6);
  std::atomic<task_struct *> writer_task{nullptr};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    writer_task = get_current();
    EXPECT_EQ(simfs_write(fs, 4000, data.data(), data.size()), (ssize_t)data.size());
    written = true;
  });
  while (!writer_task.load())
    std::this_thread::yield();
  // Without this wait the checks below could pass merely because the writer had not got as far as
  // the freeze.
  wait_until_sleeping(writer_task);
  EXPECT_FALSE(written.load());
  // The count takes io_lock, so this call would hang if the writer slept with the lock held.
  EXPECT_EQ(simfs_dirty_blocks(fs), 0u) << "a write got in during the freeze";
  EXPECT_EQ(thaw_bdev(part, sb), 0);
  writer.join();
  EXPECT_TRUE(written.load());
  // After the thaw the write is still in memory; the second freeze puts it on the device.
  ASSERT_EQ(freeze_bdev(part), sb);
  EXPECT_EQ(on_disk(4000, data.size()), data);
  EXPECT_EQ(thaw_bdev(part, sb), 0);
  EXPECT_EQ(simfs_unmount(fs), 0);
}

// Writers of unaligned ranges racing with freezes: every freeze leaves nothing dirty and
// nothing written while it holds, and the device ends up with each thread's last write.
TEST_F(SimfsTest, WritersRacingWithFreezes) {
  struct simfs *fs = nullptr;
  ASSERT_EQ(simfs_mount(sim_disk_devt(disk, 1), 1024, SIMFS_WRITEBACK, &fs), 0);
  constexpr int kThreads = 4;
  // 64 blocks of 1024 bytes, so threads share no block and each can predict its region exactly.
  constexpr size_t kRegion = 64 * 1024;
  std::atomic<bool> stop{false};
  std::vector<std::vector<u8>> last(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      std::vector<u8> image(kRegion, 0);
      std::mt19937 rng(t);
      // At least 20 writes a thread, even if the freezes are over early.
      for (int i = 0; !stop || i < 20; i++) {
        size_t len = 1 + rng() % 3000;
        size_t off = rng() % (kRegion - len);
        std::vector<u8> data = pattern(len, (unsigned int)(t * 7919 + i));
        ASSERT_EQ(simfs_write(fs, (loff_t)(t * kRegion + off), data.data(), len), (ssize_t)len);
        memcpy(image.data() + off, data.data(), len);
      }
      // A thread stores to its own element alone, and the elements are read after the joins.
      last[t] = image;
    });
  }
  struct super_block *sb = simfs_super(fs);
  for (int round = 0; round < 30; round++) {
    ASSERT_EQ(freeze_bdev(part), sb);
    // Writers are shut out until the thaw, so a dirty block here means that a write got past the
    // freeze or that its sync missed one.
    EXPECT_EQ(simfs_dirty_blocks(fs), 0u) << "round " << round;
    ASSERT_EQ(thaw_bdev(part, sb), 0);
  }
  stop = true;
  for (std::thread &t : writers)
    t.join();
  // Writes out what was dirtied after the last freeze; the comparison below depends on it.
  EXPECT_EQ(simfs_unmount(fs), 0);
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(on_disk((loff_t)t * kRegion, kRegion), last[t]) << "thread " << t;
}

}  // namespace

/*
 * Drives the table of saved request functions against a simulated memory disk and checks the
 * queue's function, the table entry and the kernel log after the steps. A typical test takes an
 * entry with get_smrf, hooks the queue with set_mrf, may write a page that travels through
 * forwarding_hook to the saved function, then undoes its mappings with unset_mrf and frees the
 * entry with put_smrf. The table, the log, the hook counters and disk_fn are global, so the
 * fixture sets them up afresh for a test, and two tests cannot run at once in one process.
 */
#include "mrf/mrf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/disk.h"
#include "platform/hash.h"
#include "platform/printk.h"
#include "platform/slab.h"

namespace {

// Atomic because the load test enters the hook from several threads at once.
std::atomic<int> hook_calls{0};
std::atomic<int> hook_misses{0};

// Stands in for the origin hook: hands every bio to the function saved for its disk. A bio that
// entered the hook just as it was removed finds no entry; resubmitted, it reaches whatever the
// queue runs now.
blk_qc_t forwarding_hook(struct request_queue *q, struct bio *bio) {
  hook_calls++;
  struct saved_mrf *smrf = find_smrf(bio->bi_disk);
  if (!smrf) {
    hook_misses++;
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  // No lock or reference protects the entry here: set_mrf may rewrite the saved function
  // meanwhile, hence READ_ONCE, and the entry stays allocated because the tests keep their
  // reference until the hook is off the queue.
  return READ_ONCE(smrf->mrf)(q, bio);
}

// The simulated disk's own request function, read by SetUp before a hook is installed. The tests
// compare the queue against it and put it back by hand where unset_mrf leaves another function in
// place.
make_request_fn *disk_fn;

// Another module's hook, installed over ours.
blk_qc_t foreign_hook(struct request_queue *q, struct bio *bio) {
  return disk_fn(q, bio);
}

// Takes the queue lock, under which set_mrf and unset_mrf swap the function.
make_request_fn *queue_fn(struct request_queue *q) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  make_request_fn *fn = q->make_request_fn;
  spin_unlock_irqrestore(q->queue_lock, flags);
  return fn;
}

// Changes the function behind the module's back: the entry's mrf and omrf keep their old values,
// which is how the tests produce a queue that no longer matches its entry. The queue is not
// frozen, so call it with no bio in flight.
void set_queue_fn(struct request_queue *q, make_request_fn *fn) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  q->make_request_fn = fn;
  spin_unlock_irqrestore(q->queue_lock, flags);
}

// Adds the prefix and the newline of the module's messages. With the newline, a text that is
// merely the beginning of a longer message does not match.
bool logged(int level, const std::string &text) {
  return klog_contains(level, "snx: " + text + "\n");
}

// Writes one page at `sector` of device `dev` and waits for it: the bio's status.
int write_page(dev_t dev, sector_t sector) {
  struct block_device *bdev = bdget(dev);
  if (!bdev)
    return -1;
  struct page *page = alloc_page(GFP_KERNEL);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio_set_dev(bio, bdev);
  bio->bi_opf = REQ_OP_WRITE;
  bio->bi_iter.bi_sector = sector;
  bio_add_page(bio, page, PAGE_SIZE, 0);
  int status = submit_bio_wait(bio);
  // submit_bio_wait has returned, so the bio no longer needs the page and both can go.
  bio_put(bio);
  __free_page(page);
  bdput(bdev);
  return status;
}

// Looks in one bucket for the entry itself, by address, so an entry hashed elsewhere or another
// one with equal numbers does not count. The table must exist.
bool in_bucket(struct saved_mrf *smrf, unsigned int bucket) {
  struct saved_mrf *pos;
  bool found = false;
  unsigned long flags;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  list_for_each_entry(pos, &mrf_hash[bucket], list) {
    found |= pos == smrf;
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return found;
}

class MrfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_mrf_hash(), 1);
    sim_disk_config config;
    config.sectors = 8192;
    config.partitions = {{64, 2048}, {4096, 2048}};
    disk = sim_disk_create_memory(config);
    ASSERT_NE(disk, nullptr);
    gd = sim_disk_gendisk(disk);
    q = sim_disk_queue(disk);
    // Must come before the first set_mrf, or disk_fn would be a hook.
    disk_fn = queue_fn(q);
    whole = bdget(sim_disk_devt(disk));
    ASSERT_NE(whole, nullptr);
    hook_calls = 0;
    hook_misses = 0;
    // Drops what creating the disk may have logged, so that a test finds its own messages.
    klog_clear();
  }

  void TearDown() override {
    // Comes first so that a fault left armed by a test cannot hit the cleanup or the next test.
    // The pointers are checked because SetUp may have stopped early and one test gives up the disk
    // and its block device itself.
    alloc_fault_clear();
    if (whole)
      bdput(whole);
    if (disk)
      sim_disk_destroy(disk);
    free_mrf_hash();
    // The second call finds mrf_hash NULL and must do nothing.
    free_mrf_hash();
    EXPECT_EQ(mrf_hash, nullptr);
  }

  struct sim_disk *disk = nullptr;
  struct gendisk *gd = nullptr;
  struct request_queue *q = nullptr;
  struct block_device *whole = nullptr;
};

// A device that no added disk holds: enough for the table, and its unset cannot find it.
struct fake_device {
  struct request_queue queue {};
  struct gendisk disk {};
  struct block_device bdev {};

  fake_device(int major, int minor) {
    // set_mrf locks through this pointer, so it has to lead to a real lock.
    queue.queue_lock = &queue.__queue_lock;
    queue.make_request_fn = foreign_hook;
    disk.major = major;
    disk.first_minor = minor;
    disk.minors = 1;
    disk.queue = &queue;
    bdev.bd_dev = MKDEV(major, minor);
    // A device that contains itself counts as a whole disk, so set_mrf stays on it instead of
    // moving to a parent.
    bdev.bd_contains = &bdev;
    bdev.bd_disk = &disk;
  }
};

TEST_F(MrfTest, EntriesLandInTheBucketOfTheirDeviceNumber) {
  // The last case is the largest device number, 12 bits of major and 20 of minor all set:
  // 0xffffffff times the constant, cut to 64 bits, begins with 0x1ee, which is bucket 494.
  struct {
    int major, minor;
    unsigned int bucket;  // top 12 bits of dev * 0x61c8864680b583eb
  } cases[] = {{7, 16, 3510}, {253, 3, 1538}, {300, 0, 2718}, {4095, 0xfffff, 494}};

  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "," + std::to_string(c.minor));
    EXPECT_EQ(hash_64((u64)MKDEV(c.major, c.minor), MRF_HASH_BITS), c.bucket);
    fake_device dev(c.major, c.minor);
    struct saved_mrf *smrf = get_smrf(&dev.disk);
    ASSERT_NE(smrf, nullptr);
    // A new entry is not in the table until set_mrf lists it; a second get_smrf at this point
    // would create another entry.
    EXPECT_EQ(find_smrf(&dev.disk), nullptr);
    ASSERT_EQ(set_mrf(smrf, &dev.bdev, forwarding_hook), 0);
    EXPECT_TRUE(in_bucket(smrf, c.bucket));
    EXPECT_EQ(find_smrf(&dev.disk), smrf);
    // Once listed, the same entry comes back with one more reference, so two puts are needed
    // below.
    EXPECT_EQ(get_smrf(&dev.disk), smrf);
    EXPECT_EQ(atomic_read(&smrf->count), 2);

    // The device cannot be found to unhook: the entry still leaves the table, so that the put
    // that frees it leaves nothing behind to find.
    klog_clear();
    // The mapping count drops from 1 to 0 before the device is looked up, so the puts are not
    // refused although the lookup fails.
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_TRUE(logged(LOGLEVEL_WARNING, "INFO: Could not find (" + std::to_string(c.major) + "," +
                                             std::to_string(c.minor) + ") for unmapping!"));
    EXPECT_EQ(find_smrf(&dev.disk), nullptr);
    put_smrf(smrf);
    put_smrf(smrf);
    EXPECT_EQ(find_smrf(&dev.disk), nullptr);
  }
}

TEST_F(MrfTest, SharedMappingRestoresTheDiskFunctionOnlyAfterBothUnsets) {
  struct saved_mrf *smrf = get_smrf(gd);
  ASSERT_NE(smrf, nullptr);
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Starting mapping."));
  EXPECT_EQ(queue_fn(q), forwarding_hook);
  EXPECT_EQ(smrf->mrf, disk_fn);
  EXPECT_EQ(smrf->omrf, forwarding_hook);
  // Plays a second session that shares the installed hook: the count goes to 2 while the queue is
  // untouched.
  inc_mapped(smrf);
  inc_mapped(nullptr);
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);

  EXPECT_EQ(write_page(sim_disk_devt(disk), 0), 0);
  EXPECT_EQ(hook_calls.load(), 1);

  klog_clear();
  // Going from 2 to 1, unset_mrf returns before it logs, touches the queue or unlists the entry.
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(queue_fn(q), forwarding_hook);
  EXPECT_EQ(find_smrf(gd), smrf);
  EXPECT_FALSE(logged(LOGLEVEL_INFO, "INFO: Stopping mapping (8,0)."));

  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(queue_fn(q), disk_fn);
  EXPECT_EQ(find_smrf(gd), nullptr);
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Stopping mapping (8,0)."));
  // The last number is the disk's last minor, 0 + 16 - 1 = 15: the flush covers the partitions'
  // numbers too.
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Flushing devices (8,0)->(15)"));
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Done flushing devices."));

  EXPECT_EQ(write_page(sim_disk_devt(disk), 0), 0);
  // The count is still 1, so the second write went straight to the disk's function.
  EXPECT_EQ(hook_calls.load(), 1);
  put_smrf(smrf);
}

TEST_F(MrfTest, InstallingTheInstalledFunctionKeepsTheSavedOneAndCountsAMapping) {
  struct saved_mrf *smrf = get_smrf(gd);
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  klog_clear();
  // Must not save the queue's function again: that is now the hook itself, and forwarding to it
  // would call the hook without end. The mapping is counted all the same, so two unsets are due.
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Mapping unchanged."));
  EXPECT_FALSE(logged(LOGLEVEL_INFO, "INFO: Restarting mapping."));
  EXPECT_EQ(smrf->mrf, disk_fn);
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);

  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(queue_fn(q), forwarding_hook);
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(queue_fn(q), disk_fn);
  put_smrf(smrf);
}

TEST_F(MrfTest, ReplacedHookIsRestartedOverTheNewFunction) {
  struct saved_mrf *smrf = get_smrf(gd);
  ASSERT_EQ(set_mrf(smrf, whole, foreign_hook), 0);
  // Someone else puts the disk's function back while the entry still counts one mapping with
  // foreign_hook as its hook. The next set_mrf therefore takes the restart path, and warns because
  // the new hook is a different one.
  set_queue_fn(q, disk_fn);
  klog_clear();
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  EXPECT_TRUE(logged(LOGLEVEL_WARNING, "INFO: New mapping differs from old!"));
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Restarting mapping."));
  EXPECT_EQ(smrf->omrf, forwarding_hook);
  EXPECT_EQ(atomic_read(&smrf->mapped), 2);
  // Two mappings are counted, so it is the second unset that restores the function saved by the
  // restart.
  unset_mrf(smrf);
  unset_mrf(smrf);
  EXPECT_EQ(queue_fn(q), disk_fn);
  put_smrf(smrf);
}

TEST_F(MrfTest, PartitionHooksTheWholeDiskQueue) {
  struct block_device *part = bdget(sim_disk_devt(disk, 1));
  ASSERT_NE(part, nullptr);
  // A partition shares the gendisk of its whole disk, so the entry carries the disk's first minor,
  // 0, and not the partition's.
  struct saved_mrf *smrf = get_smrf(part->bd_disk);
  EXPECT_EQ(smrf->minor, 0);
  ASSERT_EQ(set_mrf(smrf, part, forwarding_hook), 0);
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Using parent block device for mapping."));
  // set_mrf compares the entry with the disk's numbers after moving to the parent, so hooking
  // through a partition is no mismatch.
  EXPECT_FALSE(logged(LOGLEVEL_WARNING,
                      "INFO: Starting mapping MRF with mismatched device numbers (8,0) -> (8,0)."));
  EXPECT_EQ(queue_fn(q), forwarding_hook);

  // The other partition's bios pass the hook too.
  EXPECT_EQ(write_page(sim_disk_devt(disk, 2), 8), 0);
  EXPECT_EQ(hook_calls.load(), 1);
  // The hook passed the bio on once, neither losing nor repeating it.
  EXPECT_EQ(sim_disk_get_stats(disk).writes, 1u);

  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(queue_fn(q), disk_fn);
  put_smrf(smrf);
  bdput(part);
}

TEST_F(MrfTest, MismatchedEntryIsStillMapped) {
  // get_smrf reads nothing but the two numbers, so a bare gendisk will do.
  struct gendisk other {};
  other.major = 8;
  other.first_minor = 32;
  struct saved_mrf *smrf = get_smrf(&other);
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  EXPECT_TRUE(logged(LOGLEVEL_WARNING,
                     "INFO: Starting mapping MRF with mismatched device numbers (8,0) -> (8,32)."));
  // The block device picks the queue, while the entry's numbers pick the bucket and, later, the
  // device to unhook.
  EXPECT_EQ(queue_fn(q), forwarding_hook);
  // Unhooking looks for the entry's own numbers, which no disk holds.
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_TRUE(logged(LOGLEVEL_WARNING, "INFO: Could not find (8,32) for unmapping!"));
  EXPECT_EQ(queue_fn(q), forwarding_hook);
  // The hook has to come off by hand before the entry is freed. A bio for (8,0) would find no
  // entry here, and forwarding_hook would resubmit it to itself over and over, which is also why
  // this test writes nothing.
  set_queue_fn(q, disk_fn);
  put_smrf(smrf);
}

TEST_F(MrfTest, ForeignFunctionOverTheHookIsLeftInPlaceButTheEntryGoes) {
  struct saved_mrf *smrf = get_smrf(gd);
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  // The entry still names forwarding_hook as its hook, so unset_mrf sees a stranger on the queue.
  // Restoring the saved function would silently cut that other hook off.
  set_queue_fn(q, foreign_hook);
  klog_clear();

  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_TRUE(logged(LOGLEVEL_INFO,
                     "INFO: Not resetting mapping because mapping has changed on device (8,0)!"));
  EXPECT_EQ(queue_fn(q), foreign_hook);
  // Flushing and unlisting do not depend on whether the function was restored.
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Flushing devices (8,0)->(15)"));
  EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Done flushing devices."));
  EXPECT_EQ(find_smrf(gd), nullptr);
  put_smrf(smrf);
  set_queue_fn(q, disk_fn);
}

TEST_F(MrfTest, UnsetOfAVanishedDiskLeavesNoFreedEntryInTheTable) {
  struct saved_mrf *smrf = get_smrf(gd);
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  bdput(whole);
  // Cleared, as disk is below, so that TearDown does not release them a second time.
  whole = nullptr;
  sim_disk_destroy(disk);
  disk = nullptr;

  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_TRUE(logged(LOGLEVEL_WARNING, "INFO: Could not find (8,0) for unmapping!"));
  // The count of mappings is 0 and the entry is unlisted, so this last put really frees it.
  put_smrf(smrf);

  // A new disk with the same numbers must not meet the freed entry.
  sim_disk_config config;
  config.sectors = 2048;
  disk = sim_disk_create_memory(config);
  ASSERT_NE(disk, nullptr);
  // The lookup below proves something only if the numbers are the same, since they are the key of
  // the table.
  ASSERT_EQ(sim_disk_devt(disk), MKDEV(8, 0));
  EXPECT_EQ(find_smrf(sim_disk_gendisk(disk)), nullptr);
}

TEST_F(MrfTest, EntryStillMappedAtUnloadCanBeUnmappedAfterTheTableIsGone) {
  struct saved_mrf *smrf = get_smrf(gd);
  ASSERT_EQ(set_mrf(smrf, whole, forwarding_hook), 0);
  // Detaches the entry and leaves its link pointing at itself, so the removal inside unset_mrf
  // writes to the entry alone and not to the freed bucket heads.
  free_mrf_hash();
  EXPECT_EQ(find_smrf(gd), nullptr);
  // Finds the disk by the numbers in the entry, without the table, so the queue is still restored.
  EXPECT_EQ(unset_mrf(smrf), 0);
  EXPECT_EQ(queue_fn(q), disk_fn);
  put_smrf(smrf);
}

TEST_F(MrfTest, LastPutRefusesWhileUsedOrMapped) {
  struct {
    const char *name;
    int users, mapped;
    const char *message;
  } cases[] = {
      {"users", 1, 0, "ERROR: Freeing of smrf while users, will not allow!"},
      {"mapped", 0, 1, "ERROR: Freeing of smrf while mapped, will not allow!"},
      {"both", 1, 1, "ERROR: Freeing of smrf while users, will not allow!"},
  };
  // With both counts raised, the users check comes first and its message is the one logged. The
  // entries are never listed, so get_smrf makes a new one in each round.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    klog_clear();
    struct saved_mrf *smrf = get_smrf(gd);
    atomic_set(&smrf->users, c.users);
    atomic_set(&smrf->mapped, c.mapped);
    put_smrf(smrf);
    EXPECT_TRUE(logged(LOGLEVEL_ERR, c.message));
    // Still allocated: the sanitizer would object to these otherwise.
    EXPECT_EQ(atomic_read(&smrf->count), 0);
    EXPECT_EQ(smrf->major, 8);
    atomic_set(&smrf->users, 0);
    atomic_set(&smrf->mapped, 0);
    // The refused put left the count at 0. Raising it to 1 lets the next put reach 0 again and
    // free the entry, which would otherwise leak.
    grab_smrf(smrf);
    put_smrf(smrf);
  }
}

TEST_F(MrfTest, AllocationAndArgumentFailures) {
  // Makes the entry's allocation in get_smrf fail.
  alloc_fault_add({ALLOC_KMALLOC, "", 0, 1});
  EXPECT_EQ(get_smrf(gd), nullptr);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: Failed to allocate saved_mrf, size: " +
                                       std::to_string(sizeof(struct saved_mrf)) + "."));
  alloc_fault_clear();

  EXPECT_EQ(get_smrf(nullptr), nullptr);
  EXPECT_EQ(find_smrf(nullptr), nullptr);
  // Two, because get_smrf does its lookup through find_smrf, which logs this text for both calls.
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: get_smrf: no disk!\n"), 2u);

  struct saved_mrf *smrf = get_smrf(gd);
  EXPECT_EQ(set_mrf(nullptr, whole, forwarding_hook), 1);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: Starting mapping with no smrf!"));
  EXPECT_EQ(set_mrf(smrf, whole, nullptr), 1);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: Starting mappig to NULL!."));
  EXPECT_EQ(set_mrf(smrf, nullptr, forwarding_hook), 1);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: Can not start mapping: No block device!"));

  // The entry belongs to another device, but the checks for a disk and a queue return before the
  // numbers are compared.
  fake_device nodisk(253, 0);
  nodisk.bdev.bd_disk = nullptr;
  EXPECT_EQ(set_mrf(smrf, &nodisk.bdev, forwarding_hook), 1);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: Can not start mapping: No disk!"));
  fake_device noqueue(253, 0);
  noqueue.disk.queue = nullptr;
  EXPECT_EQ(set_mrf(smrf, &noqueue.bdev, forwarding_hook), 1);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: Can not start mapping: No queue!"));

  // A refused set_mrf returns before it lists the entry, swaps the function or counts a mapping.
  EXPECT_EQ(queue_fn(q), disk_fn);
  EXPECT_EQ(atomic_read(&smrf->mapped), 0);
  EXPECT_EQ(find_smrf(gd), nullptr);
  put_smrf(smrf);

  // The old table has to go first: init_mrf_hash stores the pointer only once the allocation
  // succeeds, so a failure leaves mrf_hash as it was.
  free_mrf_hash();
  alloc_fault_add({ALLOC_KMALLOC, "", 0, 1});
  EXPECT_EQ(init_mrf_hash(), 0);
  EXPECT_EQ(mrf_hash, nullptr);
}

// Submitters keep writing through the disk while the hook is installed and removed over and
// over: every bio ends, successfully, whether it met the hook, the disk, or the moment between.
TEST_F(MrfTest, HookComesAndGoesUnderLoad) {
  constexpr int kSubmitters = 4;
  constexpr int kWrites = 300;
  constexpr int kCycles = 100;
  // This one reference, held until the threads are joined, keeps the entry allocated while it
  // enters and leaves the table, so a hook that has just looked it up never reads freed memory.
  struct saved_mrf *smrf = get_smrf(gd);
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::atomic<int> cycles{0};
  std::vector<std::thread> threads;

  for (int s = 0; s < kSubmitters; s++) {
    threads.emplace_back([&, s] {
      // Spreads the writers over the whole disk and both partitions; the fourth thread shares its
      // device with the first.
      dev_t dev = sim_disk_devt(disk, s % 3);
      for (int i = 0; i < kWrites; i++) {
        // A page is eight 512-byte sectors, so the writes of a thread do not overlap until i wraps
        // at 64; the last starts at 63 * 8 = 504.
        if (write_page(dev, (sector_t)(i % 64) * 8) != 0)
          failed++;
        done++;
      }
    });
  }
  threads.emplace_back([&] {
    // Runs at least 100 cycles and goes on while writes are outstanding, but stops at 100 * 100 =
    // 10000 so that it ends even if the writers do not. As the one thread that hooks, it takes the
    // mapping count from 0 to 1 and back, so each unset really restores the function.
    while (cycles < kCycles || (done < kSubmitters * kWrites && cycles < 100 * kCycles)) {
      if (set_mrf(smrf, whole, forwarding_hook) != 0 || unset_mrf(smrf) != 0)
        failed++;
      cycles++;
    }
  });
  for (auto &t : threads)
    t.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(done.load(), kSubmitters * kWrites);
  // All 4 * 300 = 1200 writes reached the disk exactly once, including any that the hook
  // resubmitted.
  EXPECT_EQ(sim_disk_get_stats(disk).writes, (unsigned long long)kSubmitters * kWrites);
  EXPECT_EQ(queue_fn(q), disk_fn);
  EXPECT_EQ(find_smrf(gd), nullptr);
  put_smrf(smrf);
}

}  // namespace

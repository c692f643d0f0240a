/*
 * Exercises block device transfers against a disk that keeps its sectors in memory. The fixture
 * registers the disk under chosen queue limits, and the tests open it by device number. Each bio
 * then passes through the disk's request function, which counts it, records broken limits as text,
 * copies the data or applies a set error, and hands the bio over for completion. Tests compare the
 * disk's bytes, the bio counts and the recorded violations with what the transfer should have
 * caused. The open and release callbacks find the disk through a global pointer, so one fixture
 * disk exists at a time. The last test uses a simulated disk with a partition instead.
 */
#include "host/blockio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/disk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/test_support.h"

namespace {

constexpr unsigned int test_major = 242;
constexpr sector_t test_sectors = 16384;  // 8 MiB

// One set of queue limits. Sector counts are in 512-byte units, max_segment_size is in bytes, and
// a virt_boundary_mask or chunk_sectors of 0 means no such limit. The name becomes part of a gtest
// name, so it must be unique and hold only letters, digits and underscores.
struct limits_case {
  const char *name;
  unsigned int max_sectors;
  unsigned short max_segments;
  unsigned int max_segment_size;
  unsigned long seg_boundary_mask;
  unsigned long virt_boundary_mask;
  unsigned int chunk_sectors;
};

// A disk that checks every bio against its queue's limits, keeps its data in memory and ends
// requests on the completion threads; its open and release are the test's.
struct check_disk {
  struct gendisk *disk = nullptr;
  struct request_queue *q = nullptr;
  std::mutex lock;
  std::vector<u8> data;  // guarded by lock
  // Counts every bio that reaches check_fn, including flushes and those that end with an error.
  std::atomic<long> bios{0};
  std::atomic<long> flushes{0};
  std::vector<std::string> violations;  // guarded by lock
  // Requests touching [error_start, error_start + error_sectors) end with error_status.
  sector_t error_start = 0, error_sectors = 0;
  blk_status_t error_status = BLK_STS_OK;
  std::atomic<int> open_results[2] = {{0}, {0}};  // the first open's result, then the others'
  std::atomic<int> opens{0}, releases{0};
};

// Set by make and cleared by TearDown; check_open and check_release go through it rather than
// through their arguments.
check_disk *the_disk;

// Takes the lock itself, so a caller must not hold it: std::mutex is not recursive. That is why
// check_fn checks the limits before it locks for the copy.
void violation(check_disk *d, const std::string &what) {
  std::lock_guard<std::mutex> guard(d->lock);
  d->violations.push_back(what);
}

// Records each breach instead of asserting, so the transfer still completes and the test reports
// all of them at its end.
void check_limits(check_disk *d, struct bio *bio) {
  const struct queue_limits &lim = d->q->limits;
  if (bio_sectors(bio) > lim.max_sectors)
    violation(d, "max_sectors: " + std::to_string(bio_sectors(bio)));
  // Compares the chunk of the first sector with that of the last. With chunks of 24, sectors 16 to
  // 23 lie in chunk 0, while a ninth sector, 24, would be in chunk 1. An empty bio is skipped
  // because it has no last sector.
  if (lim.chunk_sectors && bio_sectors(bio) &&
      bio->bi_iter.bi_sector / lim.chunk_sectors != (bio_end_sector(bio) - 1) / lim.chunk_sectors)
    violation(d, "chunk crossed at " + std::to_string(bio->bi_iter.bi_sector));
  struct bio_vec bv;
  struct bvec_iter iter;
  unsigned int segments = 0;
  unsigned long prev_end = 0;
  bio_for_each_segment(bv, bio, iter) {
    unsigned long addr = (unsigned long)bvec_virt(&bv);
    if (bv.bv_len > lim.max_segment_size)
      violation(d, "max_segment_size: " + std::to_string(bv.bv_len));
    // Setting the mask bits leaves only the number of the window an address lies in. With mask
    // 0x7ff, a segment from 0x400 to 0x7ff gives 0x7ff at both ends; one reaching 0x9ff gives
    // 0xfff at its end and is reported.
    if ((addr | lim.seg_boundary_mask) != ((addr + bv.bv_len - 1) | lim.seg_boundary_mask))
      violation(d, "segment boundary crossed");
    // Between two neighbouring segments, both the end of the first and the start of the second
    // must be aligned. The start of the bio's first segment and the end of its last are free.
    if (segments && ((prev_end | addr) & lim.virt_boundary_mask))
      violation(d, "virt boundary gap");
    if (bv.bv_len % 512)
      violation(d, "segment of a partial sector");
    prev_end = addr + bv.bv_len;
    segments++;
  }
  if (segments > lim.max_segments)
    violation(d, "max_segments: " + std::to_string(segments));
}

// The copy is made here, in the submitting call, before the bio is handed over for completion. The
// hand-over must come last, since the completion callback may drop the bio.
blk_qc_t check_fn(struct request_queue *q, struct bio *bio) {
  auto *d = (check_disk *)q->queuedata;
  d->bios++;
  if (bio->bi_opf & REQ_PREFLUSH)
    d->flushes++;
  check_limits(d, bio);
  sector_t start = bio->bi_iter.bi_sector;
  blk_status_t status = BLK_STS_OK;
  // Half-open overlap test. With error_start 100 and one error sector, a bio over sectors 96 to
  // 103 fails, and one over 88 to 95 does not. A failing bio moves no data at all.
  if (d->error_sectors && start < d->error_start + d->error_sectors &&
      bio_end_sector(bio) > d->error_start)
    status = d->error_status;
  if (!status) {
    std::lock_guard<std::mutex> guard(d->lock);
    size_t pos = start << SECTOR_SHIFT;
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
      if (op_is_write(bio_op(bio)))
        memcpy(&d->data[pos], bvec_virt(&bv), bv.bv_len);
      else
        memcpy(bvec_virt(&bv), &d->data[pos], bv.bv_len);
      pos += bv.bv_len;
    }
  }
  bio->bi_status = status;
  blk_complete_async(bio);
  return BLK_QC_T_NONE;
}

int check_open(struct block_device *bdev, fmode_t mode) {
  check_disk *d = the_disk;
  // The increment yields the old count, so the first open takes result 0 and every later one takes
  // result 1.
  return d->open_results[d->opens++ ? 1 : 0];
}

void check_release(struct gendisk *disk, fmode_t mode) {
  the_disk->releases++;
}

const struct block_device_operations check_fops = {
    .open = check_open,
    .release = check_release,
};

class BlockioTest : public ::testing::Test {
 protected:
  void make(const limits_case &lc) {
    d.data.assign(test_sectors << SECTOR_SHIFT, 0);
    d.q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(d.q, check_fn);
    blk_queue_write_cache(d.q, true, false);
    d.q->queuedata = &d;
    // Set directly, below what the blk_queue_* helpers would allow, so that every cut of the
    // bio builder is exercised.
    d.q->limits.max_sectors = d.q->limits.max_hw_sectors = lc.max_sectors;
    d.q->limits.max_segments = lc.max_segments;
    d.q->limits.max_segment_size = lc.max_segment_size;
    d.q->limits.seg_boundary_mask = lc.seg_boundary_mask;
    d.q->limits.virt_boundary_mask = lc.virt_boundary_mask;
    d.q->limits.chunk_sectors = lc.chunk_sectors;
    d.disk = alloc_disk(1);
    d.disk->major = test_major;
    d.disk->first_minor = 0;
    d.disk->queue = d.q;
    d.disk->fops = &check_fops;
    d.disk->flags |= GENHD_FL_NO_PART_SCAN;
    snprintf(d.disk->disk_name, DISK_NAME_LEN, "chk");
    set_capacity(d.disk, test_sectors);
    add_disk(d.disk);
    // check_open dereferences this pointer, so the disk must not be opened before it is set.
    the_disk = &d;
  }
  void make_default() { make({"default", BLK_DEF_MAX_SECTORS, 128, 65536, 0xffffffffUL, 0, 0}); }
  void TearDown() override {
    if (d.disk) {
      // A test may have deleted the disk itself, and it must not be deleted twice. The queue and
      // the disk reference still have to be released.
      if (disk_up(d.disk))
        del_gendisk(d.disk);
      blk_cleanup_queue(d.q);
      put_disk(d.disk);
    }
    the_disk = nullptr;
  }
  std::vector<std::string> violations() {
    std::lock_guard<std::mutex> guard(d.lock);
    return d.violations;
  }

  check_disk d;
};

class BlockioLimitsTest : public BlockioTest, public ::testing::WithParamInterface<limits_case> {};

// Transfers of many shapes (unaligned buffers, lengths across several rounds) round-trip, and
// every bio the device sees fits its limits.
TEST_P(BlockioLimitsTest, TransfersSplitWithinTheLimits) {
  const limits_case &lc = GetParam();
  make(lc);
  struct blockio *h = blockio_open(MKDEV(test_major, 0), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  struct transfer {
    loff_t offset;
    size_t len;
    size_t misalign;
  };
  // With 4096-byte pages a round stages 1 MiB, so the last transfer takes two: 1 MiB, then the
  // remaining 6656 bytes.
  const transfer transfers[] = {
      {0, 512, 0},
      {512 * 3, 4096 * 5 + 512, 1},
      {4096 * 7, 65536, 0},
      {512 * 9, (1 << 20) + 512 * 13, 3},  // more than one round
  };
  unsigned int seed = 1;
  for (const transfer &t : transfers) {
    SCOPED_TRACE(std::string(lc.name) + " at " + std::to_string(t.offset) + " len " +
                 std::to_string(t.len));
    std::vector<u8> out = pattern(t.len + t.misalign, seed++);
    long bios = d.bios;
    ASSERT_EQ(blockio_pwrite(h, out.data() + t.misalign, t.len, t.offset), (ssize_t)t.len);
    long max_bytes = (long)lc.max_sectors << SECTOR_SHIFT;
    // A lower bound, the length divided by the largest bio and rounded up: 20992 bytes at 4096 per
    // bio need at least 6. Segment and chunk limits may cut the transfer into more.
    EXPECT_GE(d.bios - bios, ((long)t.len + max_bytes - 1) / max_bytes);
    {
      // The guard must be released before the read below, because check_fn takes the same lock and
      // the read waits for its bios.
      std::lock_guard<std::mutex> guard(d.lock);
      ASSERT_EQ(memcmp(&d.data[t.offset], out.data() + t.misalign, t.len), 0);
    }
    std::vector<u8> in(t.len + t.misalign);
    ASSERT_EQ(blockio_pread(h, in.data() + t.misalign, t.len, t.offset), (ssize_t)t.len);
    ASSERT_EQ(memcmp(in.data() + t.misalign, out.data() + t.misalign, t.len), 0);
  }
  EXPECT_EQ(violations(), std::vector<std::string>{});
  blockio_close(h);
}

// Each case after the default makes another limit bind first. Three 1024-byte segments end a bio
// at 3072 bytes, far below 128 sectors. Under virt_boundary, 1024-byte pieces inside a page cannot
// share a bio, but the last piece of one page and the first of the next can.
INSTANTIATE_TEST_SUITE_P(
    Limits, BlockioLimitsTest,
    ::testing::Values(limits_case{"default", BLK_DEF_MAX_SECTORS, 128, 65536, 0xffffffffUL, 0, 0},
                      limits_case{"page_per_bio", 8, 128, 65536, 0xffffffffUL, 0, 0},
                      limits_case{"one_segment", 64, 1, 65536, 0xffffffffUL, 0, 0},
                      limits_case{"small_segments", 128, 3, 1024, 0xffffffffUL, 0, 0},
                      limits_case{"seg_boundary_2k", 256, 4, 65536, 0x7ffUL, 0, 0},
                      limits_case{"virt_boundary", 256, 16, 1024, 0xffffffffUL, 4095, 0},
                      limits_case{"chunks", 64, 32, 65536, 0xffffffffUL, 0, 24}),
    [](const ::testing::TestParamInfo<limits_case> &info) { return std::string(info.param.name); });

TEST_F(BlockioTest, BiosAreFilledToTheLimits) {
  make({"page_per_bio", 8, 128, 65536, 0xffffffffUL, 0, 0});
  struct blockio *h = blockio_open(MKDEV(test_major, 0), FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  std::vector<u8> buf = pattern(65536, 7);
  ASSERT_EQ(blockio_pwrite(h, buf.data(), buf.size(), 8192), 65536);
  // Eight sectors are 4096 bytes, so 64 KiB takes exactly 16 bios; a higher count would mean that
  // some were sent before they were full.
  EXPECT_EQ(d.bios.load(), 16);
  blockio_close(h);
}

// A handle's own bio size caps its bios below the queue's limits, and never raises them.
TEST_F(BlockioTest, AHandlesBioSizeCapsItsBios) {
  make({"default", BLK_DEF_MAX_SECTORS, 128, 65536, 0xffffffffUL, 0, 0});
  struct blockio *h = blockio_open(MKDEV(test_major, 0), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  std::vector<u8> out = pattern(65536, 3), in(65536);
  // A cap is rounded down to whole 512-byte blocks: 6000 becomes 5632, and 65536 / 5632 rounds up
  // to 12 bios. 1 MiB exceeds the whole transfer and 0 means no cap, so both leave a single bio.
  const struct {
    unsigned int bio_bytes;
    long bios;  // for 64 KiB
  } caps[] = {{4096, 16}, {6000, 12}, {1 << 20, 1}, {0, 1}};
  for (const auto &c : caps) {
    SCOPED_TRACE(c.bio_bytes);
    h->bio_bytes = c.bio_bytes;
    long before = d.bios;
    ASSERT_EQ(blockio_pwrite(h, out.data(), out.size(), 4096), 65536);
    ASSERT_EQ(blockio_pread(h, in.data(), in.size(), 4096), 65536);
    // Doubled because the write and the read each take that many bios.
    EXPECT_EQ(d.bios - before, 2 * c.bios);
    EXPECT_EQ(in, out);
  }
  EXPECT_EQ(violations(), std::vector<std::string>{});
  blockio_close(h);
}

TEST_F(BlockioTest, OpenRunsTheDevicesOpenAndRelease) {
  make_default();
  // Affects the first open alone; the later opens take the second result, which is still 0.
  d.open_results[0] = -EACCES;
  EXPECT_EQ(PTR_ERR(blockio_open(MKDEV(test_major, 0), FMODE_READ)), -EACCES);
  EXPECT_EQ(d.releases.load(), 0) << "a refused open is not released";
  EXPECT_EQ(PTR_ERR(blockio_open(MKDEV(test_major, 1), FMODE_READ)), -ENXIO);

  struct blockio *excl = blockio_open(MKDEV(test_major, 0), FMODE_READ | FMODE_EXCL);
  ASSERT_FALSE(IS_ERR(excl));
  // Each handle is its own exclusive holder, so a second exclusive open is refused while the plain
  // open below succeeds.
  EXPECT_EQ(PTR_ERR(blockio_open(MKDEV(test_major, 0), FMODE_READ | FMODE_EXCL)), -EBUSY);
  struct blockio *shared = blockio_open(MKDEV(test_major, 0), FMODE_READ);
  ASSERT_FALSE(IS_ERR(shared));
  EXPECT_EQ(blockio_size(shared), (loff_t)test_sectors << SECTOR_SHIFT);
  blockio_close(shared);
  blockio_close(excl);
  // One release for each of the two closed handles; the refused opens add none.
  EXPECT_EQ(d.releases.load(), 2);

  del_gendisk(d.disk);
  EXPECT_EQ(PTR_ERR(blockio_open(MKDEV(test_major, 0), FMODE_READ)), -ENXIO);
}

TEST_F(BlockioTest, InterruptedOpenIsRestarted) {
  make_default();
  // The first open is interrupted with a signal pending. blockio_open flushes the signals and
  // tries again, and the second open takes result 0.
  d.open_results[0] = -ERESTARTSYS;
  send_sig(SIGUSR1, current, 0);
  struct blockio *h = blockio_open(MKDEV(test_major, 0), FMODE_READ);
  ASSERT_FALSE(IS_ERR(h));
  EXPECT_EQ(d.opens.load(), 2);
  EXPECT_FALSE(signal_pending(current)) << "the signal was delivered before the restart";
  blockio_close(h);
}

TEST_F(BlockioTest, RefusedTransfers) {
  make_default();
  struct blockio *ro = blockio_open(MKDEV(test_major, 0), FMODE_READ);
  struct blockio *wo = blockio_open(MKDEV(test_major, 0), FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(ro));
  ASSERT_FALSE(IS_ERR(wo));
  std::vector<u8> buf(8192, 0x5a);
  loff_t size = (loff_t)test_sectors << SECTOR_SHIFT;
  EXPECT_EQ(blockio_pwrite(ro, buf.data(), 512, 0), -EBADF);
  EXPECT_EQ(blockio_pread(wo, buf.data(), 512, 0), -EBADF);
  EXPECT_EQ(blockio_pwrite(wo, buf.data(), 100, 0), -EINVAL);
  EXPECT_EQ(blockio_pwrite(wo, buf.data(), 512, 100), -EINVAL);
  // The offset is a multiple of the block size, so it is refused for its sign alone.
  EXPECT_EQ(blockio_pread(ro, buf.data(), 512, -512), -EINVAL);
  EXPECT_EQ(blockio_pread(ro, buf.data(), 0, 0), 0);
  EXPECT_EQ(blockio_pread(ro, buf.data(), 512, size), 0);
  EXPECT_EQ(blockio_pwrite(wo, buf.data(), 512, size), -ENOSPC);
  EXPECT_EQ(blockio_pwrite(wo, buf.data(), 8192, size - 1024), 1024) << "cut short at the end";
  EXPECT_EQ(blockio_pread(ro, buf.data(), 8192, size - 512), 512);
  // Only the two shortened transfers reach the disk; the others return before a bio is built.
  EXPECT_EQ(d.bios.load(), 2);
  blockio_close(ro);
  blockio_close(wo);
}

TEST_F(BlockioTest, DeviceErrorsBecomeErrnos) {
  make({"small", 8, 4, 65536, 0xffffffffUL, 0, 0});
  struct blockio *h = blockio_open(MKDEV(test_major, 0), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  // Bios carry 8 sectors here, so of the 16 that make up a transfer only the one over sectors 96
  // to 103 fails, and its status must become the result of the whole call.
  d.error_start = 100;
  d.error_sectors = 1;
  std::vector<u8> buf(65536);
  const std::pair<blk_status_t, int> cases[] = {{BLK_STS_IOERR, -EIO},
                                                {BLK_STS_MEDIUM, -ENODATA},
                                                {BLK_STS_NOSPC, -ENOSPC},
                                                {BLK_STS_NOTSUPP, -EOPNOTSUPP}};
  for (auto [status, err] : cases) {
    d.error_status = status;
    EXPECT_EQ(blockio_pread(h, buf.data(), buf.size(), 0), err) << (int)status;
    EXPECT_EQ(blockio_pwrite(h, buf.data(), buf.size(), 0), err) << (int)status;
  }
  // The last bio covers sectors 96 to 99 and ends right before the failing sector.
  EXPECT_EQ(blockio_pread(h, buf.data(), 512 * 100, 0), 512 * 100) << "the range before works";
  // The error range is still set, but a flush carries no sectors and so cannot overlap a range of
  // one sector.
  EXPECT_EQ(blockio_flush(h), 0);
  EXPECT_EQ(d.flushes.load(), 1);
  blockio_close(h);
}

// A failure part-way waits for the bios already submitted before it reports.
TEST_F(BlockioTest, AllocationFailuresReportENOMEM) {
  make({"page_per_bio", 8, 128, 65536, 0xffffffffUL, 0, 0});
  struct blockio *h = blockio_open(MKDEV(test_major, 0), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  std::vector<u8> buf(65536 * 4);
  for (alloc_kind kind : {ALLOC_PAGE, ALLOC_BIO}) {
    int rule = alloc_fault_add({kind, "", 3, 1});
    EXPECT_EQ(blockio_pwrite(h, buf.data(), buf.size(), 0), -ENOMEM) << kind;
    alloc_fault_remove(rule);
  }
  // A round's pages are all allocated before its first bio, so the page failure sends nothing. The
  // three bios come from the second pass, where the fourth bio allocation fails after three full
  // bios were submitted.
  EXPECT_EQ(d.bios.load(), 3) << "the bios before the failure were carried out";
  EXPECT_EQ(blockio_pwrite(h, buf.data(), buf.size(), 0), (ssize_t)buf.size());
  blockio_close(h);
}

// Threads writing and reading their own regions at once, through small limits, half of them
// polling.
TEST_F(BlockioTest, ManyThreadsAtOnce) {
  make({"small", 16, 4, 65536, 0xffffffffUL, 0, 0});
  constexpr int kThreads = 8;
  // Eight regions of 512 KiB take up 4 MiB of the 8 MiB disk and do not overlap, so each thread
  // can expect to read back exactly what it wrote.
  constexpr size_t kRegion = 512 * 1024;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      struct blockio *h = blockio_open(MKDEV(test_major, 0), FMODE_READ | FMODE_WRITE);
      ASSERT_FALSE(IS_ERR(h));
      h->poll = t % 2;  // half of them watch for their bios' end before they sleep
      std::mt19937 rng(t);
      loff_t base = (loff_t)t * kRegion;
      for (int i = 0; i < 40; i++) {
        size_t len = 512 * (1 + rng() % 96);
        // Lengths go up to 96 sectors of the region's 1024, so the divisor is at least 928, and
        // the transfer ends inside the thread's own region.
        loff_t off = base + 512 * (loff_t)(rng() % ((kRegion - len) / 512));
        // The seed differs for every thread and pass, since a thread makes fewer than 1000 passes;
        // stale data or another thread's data would thus show as a mismatch.
        std::vector<u8> out = pattern(len, (unsigned int)(t * 1000 + i));
        ASSERT_EQ(blockio_pwrite(h, out.data(), len, off), (ssize_t)len);
        std::vector<u8> in(len);
        ASSERT_EQ(blockio_pread(h, in.data(), len, off), (ssize_t)len);
        ASSERT_EQ(in, out);
      }
      blockio_close(h);
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

// The driver's own limit checks, injected errors and partitions, through a simulated disk.
TEST(BlockioSimDisk, SplitsForTheDiskAndReportsInjectedErrors) {
  sim_disk_config config;
  config.sectors = 8192;
  config.max_sectors = 8;
  config.max_segments = 2;
  // Partition 1 starts at disk sector 1024 and is 4096 sectors long; its sector 10 is therefore
  // sector 1034 of the disk.
  config.partitions = {{1024, 4096}};
  struct sim_disk *disk = sim_disk_create_memory(config);
  ASSERT_NE(disk, nullptr);
  struct blockio *h = blockio_open(sim_disk_devt(disk, 1), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  EXPECT_EQ(blockio_size(h), 4096 * 512);
  std::vector<u8> out = pattern(300 * 512, 3);
  ASSERT_EQ(blockio_pwrite(h, out.data(), out.size(), 512 * 10), (ssize_t)out.size());
  std::vector<u8> direct(out.size());
  ASSERT_EQ(sim_disk_read(disk, 1024 + 10, direct.data(), direct.size()), 0);
  EXPECT_EQ(direct, out) << "the partition's I/O lands at its offset";
  EXPECT_EQ(sim_disk_get_stats(disk).rejected, 0u);

  // Disk sector 1224 is the partition's sector 200. The full read covers partition sectors 10 to
  // 309 and hits it, while the shorter read stops at 109 and succeeds.
  sim_disk_inject_error(disk, READ, 1024 + 200, 1);
  std::vector<u8> in(out.size());
  EXPECT_EQ(blockio_pread(h, in.data(), in.size(), 512 * 10), -EIO);
  EXPECT_EQ(blockio_pread(h, in.data(), 512 * 100, 512 * 10), 512 * 100);
  blockio_close(h);
  sim_disk_destroy(disk);
}

}  // namespace

/*
 * Drives reads, writes and flushes through cow_request on a simulated origin disk and checks what
 * each session preserved. The fixture fills the disk with generation 0, then add_session lists
 * hand-built sessions and installs the hook. Writes carry later generations, so old and new data
 * can be told apart. Copies stay in the session's queue, where preserved() compares them with
 * generation 0, while origin_holds checks what reached the disk. Sessions must be removed before
 * the disk goes, and TearDown checks that pages and bios return to their starting counts.
 */
#include "cow/cow_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "cow/cow_block.h"
#include "cow/cow_thread.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "session/session.h"
#include "store/io_queue.h"
#include "store/spbm.h"

namespace {

// In sectors of 512 bytes: the partition covers 2048 to 6143, leaving 2048 sectors of the disk
// before it and 2048 after it.
constexpr sector_t kDiskSectors = 8192;
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 4096;

// Byte `offset` of whole-disk sector `sector` as written by generation `gen`; generation 0 is
// the contents before the snapshot.
unsigned char data_byte(sector_t sector, size_t offset, int gen) {
  // The sum is cut to one byte. As 101 is odd, two generations less than 256 apart differ in every
  // byte, so even one stale or early byte shows.
  return (unsigned char)(sector * 7 + offset * 3 + gen * 101 + 1);
}

// `sector` counts from the start of the disk, also for data meant for a partition. A length of 0
// gives an empty buffer.
std::vector<unsigned char> data_of(sector_t sector, size_t len, int gen) {
  std::vector<unsigned char> buf(len);
  for (size_t i = 0; i < len; i++)
    buf[i] = data_byte(sector + i / 512, i % 512, gen);
  return buf;
}

// Chooses what create_disk puts behind the origin: only FILE_BACKED hands it an image path.
enum backend_kind { MEMORY, FILE_BACKED };

// A bio of `len` bytes of generation `gen` at `sector` of partition `partno` (0: the whole
// disk), built before it is submitted so that allocation faults armed later hit only the hook.
struct bio *new_bio(struct gendisk *gd, int partno, unsigned int opf, sector_t sector, size_t len,
                    int gen) {
  // Rounds up to whole pages: 512 bytes need one vector, 8192 need two, and the empty flush needs
  // none.
  struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)((len + PAGE_SIZE - 1) / PAGE_SIZE));
  bio->bi_disk = gd;
  bio->bi_partno = (u8)partno;
  bio->bi_opf = opf;
  bio->bi_iter.bi_sector = sector;
  // The bio keeps its partition-relative sector, but its contents follow the whole-disk one:
  // sector 16 of partition 1 is filled as sector 2064, which is where origin_holds later looks for
  // it.
  sector_t whole = sector + gd->part_tbl[partno]->start_sect;
  std::vector<unsigned char> data = data_of(whole, len, gen);
  // Each page is filled completely except perhaps the last: 5120 bytes become 4096 and 1024. With
  // a length of 0 the loop adds nothing.
  for (size_t done = 0; done < len; done += PAGE_SIZE) {
    struct page *page = alloc_page(GFP_KERNEL);
    size_t n = std::min<size_t>(PAGE_SIZE, len - done);
    memcpy(page_address(page), data.data() + done, n);
    EXPECT_EQ(bio_add_page(bio, page, (unsigned int)n, 0), (int)n);
  }
  return bio;
}

// Submits, waits and frees: the bio's result as a negative errno.
int run_bio(struct bio *bio) {
  // cow_request may submit the same bio several times before it completes, so its pages can be
  // freed only after this wait.
  int ret = submit_bio_wait(bio);
  for (unsigned short i = 0; i < bio->bi_vcnt; i++)
    __free_page(bio->bi_io_vec[i].bv_page);
  bio_put(bio);
  return ret;
}

// Origin disks with sessions built by hand as creation and start build them: bitmaps, worker
// queue, the saved function installed with cow_request in front of it, listed.
class CowRequestTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    create_disk(MEMORY);
  }

  // Also called by CowRequestBackendTest with its own kind. Fills the disk before a session
  // exists, so nothing of this first write is preserved.
  void create_disk(backend_kind kind) {
    // An existing hash is left alone; own_hash makes TearDown free only one that was created here.
    if (!mrf_hash) {
      ASSERT_EQ(init_mrf_hash(), 1);
      own_hash = true;
    }
    std::string image = dir_ + "/origin.img";
    agent_origin_config config;
    config.sectors = kPartSectors;
    config.partition_start = kPartStart;
    config.disk_sectors = kDiskSectors;
    // The config holds just a pointer into `image`, which therefore has to live until
    // create_origin has returned.
    config.image = kind == FILE_BACKED ? image.c_str() : nullptr;
    create_origin(config);
    // A fatal assertion inside a helper returns from that helper only, so the disk must not be
    // used before this check.
    if (HasFatalFailure())
      return;
    disk = origin_.disk;
    gd = sim_disk_gendisk(disk);
    std::vector<unsigned char> old = data_of(0, kDiskSectors * 512, 0);
    ASSERT_EQ(sim_disk_write(disk, 0, old.data(), old.size()), 0);
    // Baselines are taken after the setup, so TearDown compares against whatever was already in
    // use, not against zero.
    bios_at_start = platform_bios_in_use();
    queued_at_start = cow_queued_pages();
  }

  // The order matters: armed faults go first so that they cannot hit the cleanup, sessions go
  // before the disk and the hash they refer to, and the counts are compared once everything has
  // been released.
  void TearDown() override {
    alloc_fault_clear();
    // Ends because remove_session erases the session from this vector.
    while (!sessions.empty())
      remove_session(sessions.back());
    EXPECT_EQ(agent_origin_destroy(&agent_, &origin_), 0);
    if (own_hash)
      free_mrf_hash();
    EXPECT_EQ(cow_queued_pages(), queued_at_start);
    EXPECT_EQ(platform_bios_in_use(), bios_at_start);
    AgentFixture::TearDown();
  }

  // Fills the session completely before listing it, since cow_request uses its range, block size
  // and bitmaps as soon as it finds it. The fixture owns the result; a test may remove it earlier
  // through remove_session.
  struct cow_session *add_session(int partno, u32 blk_size) {
    struct cow_session *cs = alloc_cow_session();
    cs->dev = sim_disk_devt(disk, partno);
    cs->major = gd->major;
    cs->first_minor = gd->first_minor;
    // For partition 0 the range is the whole disk. touched_blocks subtracts its start, so block
    // numbers count from the start of this range.
    cs->part = *disk_get_part(gd, partno);
    cs->blk_size = blk_size;
    cs->chunk_len = SNX_CHUNK_BYTES / blk_size;
    cs->errorMsg = (char *)kzalloc(SNX_ERROR_MSG_LEN, GFP_KERNEL);
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    init_completion(&cs->thread_info->io_thread_done);
    // Success is 1 here, unlike the calls below that return 0. Nothing in the fixture drains the
    // queue, so copies remain there for preserved().
    EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
    // The extra bit leaves room for a partial last block. The whole disk in 4096-byte blocks gives
    // 8192 * 512 / 4096 + 1 = 1025 bits for blocks 0 to 1023.
    u64 bits = cs->part.nr_sects * 512 / blk_size + 1;
    EXPECT_EQ(init_spbm(&cs->copying, bits), 0);
    EXPECT_EQ(init_spbm(&cs->cowed, bits), 0);
    EXPECT_EQ(init_spbm(&cs->reading, bits), 0);
    cs->bdev = bdget(cs->dev);
    cs->smrf = get_smrf(gd);
    EXPECT_EQ(set_mrf(cs->smrf, cs->bdev, cow_request), 0);
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
    sessions.push_back(cs);
    return cs;
  }

  // Unlinks the session first, so that no further pass can find it, then takes the hook off. Only
  // with no users left are its queue, bitmaps and references given up.
  void remove_session(struct cow_session *cs) {
    down(&session_list_lock);
    list_del(&cs->list);
    up(&session_list_lock);
    EXPECT_EQ(unset_mrf(cs->smrf), 0);
    EXPECT_EQ(get_users(cs), 0u);
    // Must run while the queue still exists: the copies waiting in it hold the pages and bios that
    // TearDown expects back.
    fail_queued_bios(cs);
    free_spbm(cs->copying);
    free_spbm(cs->cowed);
    free_spbm(cs->reading);
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
    kfree(cs->errorMsg);
    put_smrf(cs->smrf);
    bdput(cs->bdev);
    kfree(cs);
    std::erase(sessions, cs);
  }

  // `sector` counts from the start of `partno`; with the default 0 that is the start of the disk.
  // Returns 0 or a negative errno after the write has completed.
  int write(sector_t sector, size_t len, int gen, int partno = 0) {
    return run_bio(new_bio(gd, partno, REQ_OP_WRITE, sector, len, gen));
  }

  // Reads the disk without adding to its read statistics: tests call this and still expect a count
  // of 0 afterwards.
  bool origin_holds(sector_t sector, size_t len, int gen) {
    std::vector<unsigned char> buf(len);
    EXPECT_EQ(sim_disk_read(disk, sector, buf.data(), len), 0);
    return buf == data_of(sector, len, gen);
  }

  // The preserved blocks waiting in the session's worker queue, by block number, each checked to
  // be a whole-block write holding the block's contents from before the snapshot.
  std::map<u64, int> preserved(struct cow_session *cs) {
    std::map<u64, int> blocks;
    unsigned long flags;
    struct bio *bio;
    // The lock keeps the list still during the walk, in case a copy is completing in another task.
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    bio_list_for_each(bio, &cs->thread_info->io_threads[0]->bio_list) {
      // A queued copy's sector is relative to the session's range: sector 24 with 4096-byte blocks
      // is block 3. The content check below therefore adds the range's start again.
      u64 blk = bio->bi_iter.bi_sector * 512 / cs->blk_size;
      // Counted rather than marked, so a block preserved twice appears as 2 and fails the
      // comparison with the expected map.
      blocks[blk]++;
      EXPECT_EQ(bio_op(bio), (unsigned int)REQ_OP_WRITE);
      EXPECT_EQ(bio->bi_iter.bi_size, cs->blk_size);
      // One vector holds the whole block, as the block sizes used here, 1024 and 4096, fit in a
      // page.
      std::vector<unsigned char> page(
          (unsigned char *)page_address(bio->bi_io_vec[0].bv_page),
          (unsigned char *)page_address(bio->bi_io_vec[0].bv_page) + cs->blk_size);
      EXPECT_EQ(page, data_of(cs->part.start_sect + bio->bi_iter.bi_sector, cs->blk_size, 0))
          << "block " << blk;
    }
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    return blocks;
  }

  // Checks that no claim was left behind and no pass still holds the session. Tests whose copy
  // fails before its read is submitted cannot use it, because there the copying bit stays set.
  void expect_settled(struct cow_session *cs) {
    for (u64 blk = 0; blk < cs->copying->bits; blk++)
      ASSERT_EQ(spbm_check_bit(cs->copying, blk), 0) << blk;
    EXPECT_EQ(get_users(cs), 0u);
  }

  struct sim_disk *disk = nullptr;
  struct gendisk *gd = nullptr;
  bool own_hash = false;
  std::vector<struct cow_session *> sessions;
  long bios_at_start = 0, queued_at_start = 0;
};

using Map = std::map<u64, int>;

TEST_F(CowRequestTest, ReadsWorkerWritesAndFlushesPassStraightThrough) {
  struct cow_session *cs = add_session(0, 4096);
  std::vector<unsigned char> buf(8192);

  struct bio *read = new_bio(gd, 0, REQ_OP_READ, 0, 8192, 0);
  EXPECT_EQ(run_bio(read), 0);
  // An empty flush has the write bit, so it does reach the block scan; touched_blocks finds no
  // range in it and the bio passes.
  EXPECT_EQ(run_bio(new_bio(gd, 0, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, 0)), 0);
  std::thread([&] {
    // A worker of its own: only this task's writes are exempt.
    ASSERT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(write(0, 8192, 1), 0);
    remove_cow_thread();
  }).join();

  EXPECT_TRUE(origin_holds(0, 8192, 1));
  struct sim_disk_stats stats = sim_disk_get_stats(disk);
  EXPECT_EQ(stats.reads, 1u);  // the read itself: nothing was copied
  EXPECT_EQ(stats.flushes, 1u);
  EXPECT_EQ(preserved(cs), Map{});
  EXPECT_EQ(spbm_check_bit(cs->cowed, 0), 0);
  EXPECT_EQ(spbm_check_bit(cs->cowed, 1), 0);
  expect_settled(cs);
}

TEST_F(CowRequestTest, WriteToAPreservedBlockPassesAtOnce) {
  struct cow_session *cs = add_session(0, 4096);
  // Sector 16 * 512 / 4096 is block 2, so the first test in the scan skips the only block this
  // write touches.
  ASSERT_EQ(spbm_set_bit(cs->cowed, 2), 1);
  EXPECT_EQ(write(16, 4096, 1), 0);
  EXPECT_TRUE(origin_holds(16, 4096, 1));
  EXPECT_EQ(sim_disk_get_stats(disk).reads, 0u);
  EXPECT_EQ(preserved(cs), Map{});
  expect_settled(cs);
}

TEST_F(CowRequestTest, WriteTouchingTwoBlocksPreservesBothBeforeItLands) {
  struct {
    const char *what;
    sector_t sector;
    size_t len;
    int already_preserved;  // block set by hand first, or -1
    Map copied;
  } cases[] = {
      {"one of two preserved", 0, 8192, 1, {{0, 1}}},
      {"inside one block into the next", 4, 4096, -1, {{0, 1}, {1, 1}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct cow_session *cs = add_session(0, 4096);
    if (c.already_preserved >= 0) {
      ASSERT_EQ(spbm_set_bit(cs->cowed, c.already_preserved), 1);
    }
    // In the second case sectors 4 to 11 are written: 4 * 512 / 4096 gives block 0 and 11 * 512 /
    // 4096 gives block 1, so both are copied whole although each is only half overwritten.
    EXPECT_EQ(write(c.sector, c.len, 1), 0);
    // The copies hold the old data: each was read before the write reached the disk.
    EXPECT_EQ(preserved(cs), c.copied);
    EXPECT_EQ(spbm_check_bit(cs->cowed, 0), 1);
    EXPECT_EQ(spbm_check_bit(cs->cowed, 1), 1);
    EXPECT_EQ(spbm_check_bit(cs->cowed, 2), 0);
    EXPECT_TRUE(origin_holds(c.sector, c.len, 1));
    EXPECT_EQ(cow_queued_pages() - queued_at_start, (long)c.copied.size());
    expect_settled(cs);
    // The session goes first; then the 16 sectors get generation 0 back, which the next case
    // expects to find as old data.
    remove_session(cs);
    std::vector<unsigned char> old = data_of(0, 16 * 512, 0);
    ASSERT_EQ(sim_disk_write(disk, 0, old.data(), old.size()), 0);
  }
}

TEST_F(CowRequestTest, WriteWaitsForASnapshotReadOfItsBlock) {
  struct cow_session *cs = add_session(0, 4096);
  // Stands for a snapshot read in progress on block 3, which holds sectors 24 to 31. While it is
  // set, cow_request takes the not_ready path and submits the bio again.
  ASSERT_EQ(spbm_set_bit(cs->reading, 3), 1);
  // Also the way out of the polling loop below, should the write complete without waiting.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_EQ(write(24, 4096, 1), 0);
    done = true;
  });
  // The writer takes its user reference under session_list_lock and keeps the lock until its
  // decisions are taken: once the reference shows and the lock is ours, it has looked at the
  // block at least once, and must have left it alone.
  while (get_users(cs) == 0 && !done)
    sched_yield();
  down(&session_list_lock);
  EXPECT_FALSE(done);
  EXPECT_EQ(spbm_check_bit(cs->copying, 3), 0);
  EXPECT_EQ(spbm_check_bit(cs->cowed, 3), 0);
  up(&session_list_lock);
  EXPECT_TRUE(origin_holds(24, 4096, 0));
  // Has to come before the join, as the writer keeps going round until this bit is clear. Its next
  // pass can then claim the block.
  EXPECT_EQ(spbm_unset_bit(cs->reading, 3), 1);
  writer.join();

  EXPECT_TRUE(origin_holds(24, 4096, 1));
  EXPECT_EQ(preserved(cs), (Map{{3, 1}}));
  expect_settled(cs);
}

TEST_F(CowRequestTest, PartitionSessionsCountBlocksFromThePartitionStart) {
  struct cow_session *part = add_session(1, 4096);
  struct cow_session *whole = add_session(0, 1024);
  // Through the partition (remapped by the block layer to whole-disk sectors), and straight to
  // the whole disk: two blocks of the partition.
  EXPECT_EQ(write(2 * 8, 4096, 1, 1), 0);
  // Whole-disk sector 2048 + 40 is block 5 of the partition; the write before it, at partition
  // sector 16, is block 2.
  EXPECT_EQ(write(kPartStart + 5 * 8, 4096, 1), 0);

  EXPECT_EQ(preserved(part), (Map{{2, 1}, {5, 1}}));
  EXPECT_EQ(spbm_check_bit(part->cowed, 2), 1);
  // Block 2 of the partition is block 258 of the disk; that bit would be set if blocks were
  // counted from the start of the disk.
  EXPECT_EQ(spbm_check_bit(part->cowed, kPartStart * 512 / 4096 + 2), 0);
  // The same writes, in a whole-disk session of another block size.
  u64 base = kPartStart * 512 / 1024;
  // The base is 1024. The first write covers disk sectors 2064 to 2071, blocks 1032 to 1035; the
  // second covers 2088 to 2095, blocks 1044 to 1047.
  EXPECT_EQ(preserved(whole), (Map{{base + 8, 1},
                                   {base + 9, 1},
                                   {base + 10, 1},
                                   {base + 11, 1},
                                   {base + 20, 1},
                                   {base + 21, 1},
                                   {base + 22, 1},
                                   {base + 23, 1}}));
  EXPECT_TRUE(origin_holds(kPartStart + 16, 4096, 1));
  EXPECT_TRUE(origin_holds(kPartStart + 40, 4096, 1));
  expect_settled(part);
  expect_settled(whole);
}

TEST_F(CowRequestTest, WriteToADiskWithoutSavedFunctionFails) {
  struct sim_disk_config config;
  config.sectors = 64;
  struct sim_disk *other = sim_disk_create_memory(config);
  ASSERT_NE(other, nullptr);
  struct request_queue *q = sim_disk_queue(other);
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  make_request_fn *own = q->make_request_fn;
  // Installed directly rather than through set_mrf, so the hook runs for a disk that has no saved
  // function to look up.
  q->make_request_fn = cow_request;
  spin_unlock_irqrestore(q->queue_lock, flags);

  struct gendisk *ogd = sim_disk_gendisk(other);
  EXPECT_EQ(run_bio(new_bio(ogd, 0, REQ_OP_WRITE, 0, 4096, 1)), -EIO);
  std::string lookup = "snx: ERROR: Could not find mrf for device (" + std::to_string(ogd->major) +
                       "," + std::to_string(ogd->first_minor) + ")\n";
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, lookup));
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: MRF not found!\n"));
  EXPECT_EQ(sim_disk_get_stats(other).writes, 0u);

  // The disk gets its own function back before it is destroyed.
  spin_lock_irqsave(q->queue_lock, flags);
  q->make_request_fn = own;
  spin_unlock_irqrestore(q->queue_lock, flags);
  sim_disk_destroy(other);
}

TEST_F(CowRequestTest, FailuresInvalidateTheSessionAndLetTheWritePass) {
  struct {
    // The two numbers are how many matching allocations pass first and how many then fail:
    // {ALLOC_PAGE, 2, 1} lets the copying bitmap's page and the copy's page through and fails the
    // cowed bitmap's.
    struct alloc_fault rule;  // armed after the write is built
    std::vector<const char *> messages;
    const char *label;
    // Stays 1 when cow_block fails before its read is submitted, as no completion follows to clear
    // it. It is 0 when setting it was what failed, or when the completion ran.
    int copying;  // the block's copying bit afterwards
    Map copied;
  } cases[] = {
      // Retried allocations fail twice. The session node comes first of the hook's allocations,
      // the copying bitmap's page first of its pages.
      {{ALLOC_BIO, "", 0, 2},
       {"snx: ERROR: COPY_BIO: Failed to allocate bio\n"},
       "COW_REQ COWED SET BIT",
       1,
       {}},
      {{ALLOC_KMALLOC, "", 1, 2},
       {"snx: ERROR: COPY_BIO: Failed to allocate cbi.\n"},
       "COW_REQ COWED SET BIT",
       1,
       {}},
      {{ALLOC_PAGE, "", 1, 2},
       {"snx: ERROR: COPY_BIO: Failed to allocate page!\n"},
       "COW_REQ COWED SET BIT",
       1,
       {}},
      {{ALLOC_PAGE, "", 0, 1},
       {"snx: ERROR: Failed to set cow bit!\n"},
       "COW_REQ COPYING SET BIT",
       0,
       {}},
      // The cowed bitmap's page, in the copy's completion: the block is queued all the same.
      {{ALLOC_PAGE, "", 2, 1},
       {"snx: ERROR: Failed to set cowed bit on endIO!\n"},
       "COPY BLOCK ENDIO COWED SET BIT",
       0,
       {{4, 1}}},
  };
  // Each case needs a new session, whose bitmaps have no pages yet; otherwise the page counts in
  // the rules would not hold.
  for (auto &c : cases) {
    SCOPED_TRACE(c.label);
    klog_clear();
    struct cow_session *cs = add_session(0, 4096);
    struct bio *bio = new_bio(gd, 0, REQ_OP_WRITE, 32, 4096, 1);
    int rule = alloc_fault_add(c.rule);
    // Succeeds in every case: once the session is marked as failed, the scan skips it and the
    // write goes to the disk. Sector 32 is block 4.
    EXPECT_EQ(run_bio(bio), 0);
    alloc_fault_remove(rule);

    for (const char *message : c.messages)
      EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, message)) << message;
    EXPECT_TRUE(is_error(cs));
    EXPECT_STREQ(cs->errorMsg, c.label);
    EXPECT_EQ(spbm_check_bit(cs->copying, 4), c.copying);
    EXPECT_EQ(preserved(cs), c.copied);
    EXPECT_TRUE(origin_holds(32, 4096, 1));
    EXPECT_EQ(get_users(cs), 0u);
    remove_session(cs);
    std::vector<unsigned char> old = data_of(32, 4096, 0);
    ASSERT_EQ(sim_disk_write(disk, 32, old.data(), old.size()), 0);
  }
}

TEST_F(CowRequestTest, FailedCopyReadFailsTheSnapshotNotTheOrigin) {
  struct cow_session *cs = add_session(0, 4096);
  // Hits the copy's read of block 1, which starts at sector 8. The read is submitted normally and
  // fails in its completion, so the session is invalidated there and not by cow_request.
  int error = sim_disk_inject_error(disk, READ, 8, 8);
  EXPECT_EQ(write(8, 4096, 1), 0);
  // Cleared before origin_holds reads the same sectors.
  sim_disk_clear_error(disk, error);

  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Copy read of block 1 failed!\n"));
  EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ ERROR");
  EXPECT_TRUE(origin_holds(8, 4096, 1));
  // Later writes no longer preserve for the failed session.
  EXPECT_EQ(write(64, 4096, 1), 0);
  EXPECT_TRUE(origin_holds(64, 4096, 1));
  // Sector 64 is block 8, for which no copy read was made; the injected failure is not counted as
  // a read either.
  EXPECT_EQ(sim_disk_get_stats(disk).reads, 0u);
  EXPECT_EQ(preserved(cs), Map{});
  EXPECT_EQ(spbm_check_bit(cs->cowed, 1), 0);
  expect_settled(cs);
}

class CowRequestBackendTest : public CowRequestTest,
                              public ::testing::WithParamInterface<backend_kind> {
 protected:
  // Calls AgentFixture directly: CowRequestTest::SetUp would create a memory disk as well.
  void SetUp() override {
    AgentFixture::SetUp();
    create_disk(GetParam());
  }
};

TEST_P(CowRequestBackendTest, TwoSessionsOfOneOriginBothPreserve) {
  struct cow_session *a = add_session(0, 4096);
  struct cow_session *b = add_session(1, 4096);
  // Sectors 2048 to 2063 are blocks 256 and 257 of the disk but 0 and 1 of the partition, so one
  // pass claims four blocks in two sessions.
  EXPECT_EQ(write(kPartStart, 8192, 1), 0);
  EXPECT_EQ(preserved(a), (Map{{kPartStart / 8, 1}, {kPartStart / 8 + 1, 1}}));
  EXPECT_EQ(preserved(b), (Map{{0, 1}, {1, 1}}));
  EXPECT_TRUE(origin_holds(kPartStart, 8192, 1));
  expect_settled(a);
  expect_settled(b);
}

// Writers race over overlapping, unaligned ranges of a region that two sessions of different
// block sizes cover: each block is preserved once per session, with its snapshot-time contents.
TEST_P(CowRequestBackendTest, RacingWritersPreserveEveryBlockOnce) {
  constexpr int kWriters = 8, kWrites = 40;
  constexpr sector_t kRegion = 256;  // sectors from the partition start
  struct cow_session *whole = add_session(0, 4096);
  struct cow_session *part = add_session(1, 1024);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; i++) {
        // Starts at 231 at most, so that even 24 sectors end at 254, inside the region.
        sector_t sector = (sector_t)((w * 37 + i * 23) % (kRegion - 24));
        // 24 sectors from 65 touch 4 blocks of one session and 13 of the other. These 17 exceed
        // COW_CLAIMS_PER_PASS, so such a write may need more than one pass to claim them.
        size_t len = (size_t)(1 + (w + i) % 24) * 512;
        // Generations 1 to 8, never 0: a copy read after any writer's data had landed would fail
        // the content check in preserved().
        EXPECT_EQ(write(kPartStart + sector, len, 1 + w), 0);
      }
    });
  }
  for (auto &t : writers)
    t.join();

  Map whole_blocks = preserved(whole), part_blocks = preserved(part);
  Map expect_whole, expect_part;
  // Replays the writers' formulas sector by sector, so both places must change together.
  for (int w = 0; w < kWriters; w++) {
    for (int i = 0; i < kWrites; i++) {
      sector_t sector = (sector_t)((w * 37 + i * 23) % (kRegion - 24));
      size_t sectors = (size_t)(1 + (w + i) % 24);
      for (sector_t s = sector; s < sector + sectors; s++) {
        // Eight sectors per block from the start of the disk here, two from the start of the
        // partition below: s = 65 gives blocks 264 and 32.
        expect_whole[(kPartStart + s) / 8] = 1;
        expect_part[s / 2] = 1;
      }
    }
  }
  EXPECT_EQ(whole_blocks, expect_whole);
  EXPECT_EQ(part_blocks, expect_part);
  for (auto &[blk, count] : expect_part)
    EXPECT_EQ(spbm_check_bit(part->cowed, blk), 1) << blk;
  EXPECT_FALSE(is_error(whole));
  EXPECT_FALSE(is_error(part));
  expect_settled(whole);
  expect_settled(part);
}

INSTANTIATE_TEST_SUITE_P(Backends, CowRequestBackendTest, ::testing::Values(MEMORY, FILE_BACKED),
                         [](const testing::TestParamInfo<backend_kind> &info) {
                           // Becomes the end of the test's name, where GoogleTest accepts only
                           // letters, digits and underscores.
                           return std::string(info.param == MEMORY ? "Memory" : "File");
                         });

}  // namespace

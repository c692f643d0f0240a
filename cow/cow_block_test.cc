/*
 * Runs cow_block and its completion against a memory disk filled with a computable pattern, then
 * inspects the write left on the session's queue. Sessions are assembled by hand, and except in
 * the last test nothing drains their queue, so a queued bio stays there to be examined until
 * fail_queued_bios ends it. Checks made right after cow_block returns rely on the simulated disk
 * having completed the read by then. Bio, page and queued-page counts are compared with earlier
 * readings to detect leaks.
 */
#include "cow/cow_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "host/disk.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/wait.h"
#include "session/session.h"
#include "store/io_queue.h"
#include "store/spbm.h"

namespace {

constexpr sector_t kDiskSectors = 8192;
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 4096;

// The disk's contents before any test writes: every byte differs from its neighbours and from
// the same byte of other sectors.
unsigned char old_byte(sector_t sector, size_t offset) {
  // Sector 300, offset 5 gives 2100 + 15 + 1 = 2116, which the cast reduces modulo 256 to 68.
  return (unsigned char)(sector * 7 + offset * 3 + 1);
}

bool holds_old_data(const void *data, sector_t sector, size_t len) {
  const unsigned char *p = (const unsigned char *)data;
  for (size_t i = 0; i < len; i++) {
    if (p[i] != old_byte(sector + i / 512, i % 512))
      return false;
  }
  return true;
}

// A session over a memory disk, built as creation builds one, but neither listed nor hooked:
// cow_block needs neither.
class CowBlockTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    agent_origin_config config;
    config.sectors = kPartSectors;
    config.partition_start = kPartStart;
    config.disk_sectors = kDiskSectors;
    create_origin(config);
    // A failed ASSERT inside create_origin returns only from that function, so it has to be tested
    // here.
    if (HasFatalFailure())
      return;
    disk = origin_.disk;
    std::vector<unsigned char> buf(kDiskSectors * 512);
    for (size_t i = 0; i < buf.size(); i++)
      buf[i] = old_byte(i / 512, i % 512);
    ASSERT_EQ(sim_disk_write(disk, 0, buf.data(), buf.size()), 0);
    // Baselines are read after the origin exists, so its own bios and pages don't count as leaks.
    bios_at_start = platform_bios_in_use();
    pages_at_start = platform_pages_in_use();
    queued_at_start = cow_queued_pages();
  }

  void TearDown() override {
    alloc_fault_clear();
    for (struct cow_session *cs : sessions)
      free_session(cs);
    AgentFixture::TearDown();
  }

  struct cow_session *new_session(int partno, u32 blk_size) {
    struct cow_session *cs = alloc_cow_session();
    struct gendisk *gd = sim_disk_gendisk(disk);
    cs->dev = sim_disk_devt(disk, partno);
    cs->major = gd->major;
    cs->first_minor = gd->first_minor;
    cs->part = *disk_get_part(gd, partno);
    cs->blk_size = blk_size;
    cs->chunk_len = SNX_CHUNK_BYTES / blk_size;
    cs->errorMsg = (char *)kzalloc(SNX_ERROR_MSG_LEN, GFP_KERNEL);
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    init_completion(&cs->thread_info->io_thread_done);
    // new_io_threads reports success with 1, init_spbm with 0.
    EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
    // One bit per block and one spare for a partial last block: 4096 sectors in 4096-byte blocks
    // need 512, so 513.
    u64 bits = cs->part.nr_sects * 512 / blk_size + 1;
    EXPECT_EQ(init_spbm(&cs->copying, bits), 0);
    EXPECT_EQ(init_spbm(&cs->cowed, bits), 0);
    EXPECT_EQ(init_spbm(&cs->reading, bits), 0);
    sessions.push_back(cs);
    return cs;
  }

  void free_session(struct cow_session *cs) {
    // A reference still held would mean a copy whose completion has yet to use this session.
    EXPECT_EQ(get_users(cs), 0u);
    // Pending bios go before the bitmaps and the queue are freed, since ending them still needs
    // the queue and its lock.
    fail_queued_bios(cs);
    free_spbm(cs->copying);
    free_spbm(cs->cowed);
    free_spbm(cs->reading);
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
    kfree(cs->errorMsg);
    kfree(cs);
  }

  struct io_thread *queue_of(struct cow_session *cs) {
    return cs->thread_info->io_threads[0];
  }

  // Returns the pointers without taking the bios off: the queue still owns them, and they dangle
  // once fail_queued_bios has run.
  std::vector<struct bio *> queued(struct cow_session *cs) {
    std::vector<struct bio *> out;
    unsigned long flags;
    struct bio *bio;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    bio_list_for_each(bio, &queue_of(cs)->bio_list) out.push_back(bio);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    return out;
  }

  // Claims the block as the origin hook does, then preserves it.
  int preserve(struct cow_session *cs, u64 blk) {
    // copy_block_endIO clears this bit, so without the claim a later check that copying is 0 would
    // prove nothing.
    EXPECT_EQ(spbm_set_bit(cs->copying, blk), 1);
    struct gendisk *gd = sim_disk_gendisk(disk);
    // The whole disk is passed even for a partition's session, because cow_block adds the
    // partition's start itself.
    return cow_block(cs, blk, gd, gd->queue->make_request_fn);
  }

  struct sim_disk *disk = nullptr;
  std::vector<struct cow_session *> sessions;
  long bios_at_start = 0, pages_at_start = 0, queued_at_start = 0;
};

TEST_F(CowBlockTest, QueuesTheOldContentsAsAWriteOfTheBlock) {
  struct {
    int partno;
    u32 blk_size;
    u64 blk;
  } cases[] = {{0, 4096, 3}, {0, 1024, 5}, {0, 512, 9}, {1, 4096, 2}, {1, 1024, 7}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "partno " << c.partno << " blk_size " << c.blk_size);
    struct cow_session *cs = new_session(c.partno, c.blk_size);
    // For partition 1, 1024-byte blocks and block 7: 7 * 1024 / 512 = 14, so the disk sector is
    // 2048 + 14 = 2062.
    sector_t origin = cs->part.start_sect + c.blk * c.blk_size / 512;
    struct sim_disk_stats before = sim_disk_get_stats(disk);

    ASSERT_EQ(preserve(cs, c.blk), 1);

    // Only the block itself is read from the origin.
    EXPECT_EQ(sim_disk_get_stats(disk).sectors_read - before.sectors_read, c.blk_size / 512);
    std::vector<struct bio *> bios = queued(cs);
    ASSERT_EQ(bios.size(), 1u);
    struct bio *bio = bios[0];
    EXPECT_EQ(bio_op(bio), (unsigned int)REQ_OP_WRITE);
    // Relative to the session now: 14 in the example above, not 2062.
    EXPECT_EQ(bio->bi_iter.bi_sector, c.blk * c.blk_size / 512);
    EXPECT_EQ(bio->bi_iter.bi_size, c.blk_size);
    // The read moved the iterator to its end; the completion has to rewind it for the write.
    EXPECT_EQ(bio->bi_iter.bi_idx, 0u);
    EXPECT_EQ(bio->bi_iter.bi_bvec_done, 0u);
    EXPECT_EQ(bio->bi_vcnt, 1);
    EXPECT_EQ(bio->bi_io_vec[0].bv_len, c.blk_size);
    EXPECT_EQ(bio->bi_io_vec[0].bv_offset, 0u);
    EXPECT_EQ(bio->bi_end_io, write_block_endIO);
    EXPECT_EQ(bio->bi_private, nullptr);
    EXPECT_TRUE(holds_old_data(page_address(bio->bi_io_vec[0].bv_page), origin, c.blk_size));
    EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 1);
    EXPECT_EQ(cow_queued_pages() - queued_at_start, 1);

    EXPECT_EQ(spbm_check_bit(cs->cowed, c.blk), 1);
    EXPECT_EQ(spbm_check_bit(cs->copying, c.blk), 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_FALSE(is_error(cs));

    // Ends the write, which frees its page and bio, so the next case starts from the baseline
    // again.
    fail_queued_bios(cs);
    EXPECT_EQ(cow_queued_pages(), queued_at_start);
  }
  EXPECT_EQ(platform_bios_in_use(), bios_at_start);
}

TEST_F(CowBlockTest, FailureToStartLeavesNothingAllocated) {
  struct {
    struct alloc_fault rule;
    const char *message;
  } cases[] = {
      // Each allocation is retried once, so two failures in a row defeat it.
      {{ALLOC_BIO, "", 0, 2}, "snx: ERROR: COPY_BIO: Failed to allocate bio\n"},
      {{ALLOC_KMALLOC, "", 0, 2}, "snx: ERROR: COPY_BIO: Failed to allocate cbi.\n"},
      {{ALLOC_PAGE, "", 0, 2}, "snx: ERROR: COPY_BIO: Failed to allocate page!\n"},
  };
  struct cow_session *cs = new_session(0, 4096);
  // Set once for all cases: a failing cow_block leaves the copying bit to its caller.
  EXPECT_EQ(spbm_set_bit(cs->copying, 4), 1);
  long pages = platform_pages_in_use();
  struct gendisk *gd = sim_disk_gendisk(disk);
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    klog_clear();
    int rule = alloc_fault_add(c.rule);
    long hits = alloc_fault_hits();
    EXPECT_EQ(cow_block(cs, 4, gd, gd->queue->make_request_fn), 0);
    EXPECT_EQ(alloc_fault_hits() - hits, 2);
    alloc_fault_remove(rule);
    EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, c.message));
    EXPECT_EQ(platform_bios_in_use(), bios_at_start);
    EXPECT_EQ(platform_pages_in_use(), pages);
    // cow_block takes its reference only after the last allocation has succeeded.
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_TRUE(queued(cs).empty());
  }
  // Marking the session failed is the caller's business.
  EXPECT_FALSE(is_error(cs));
}

TEST_F(CowBlockTest, FailedCopyReadInvalidatesTheSessionAndQueuesNothing) {
  struct cow_session *cs = new_session(1, 4096);
  // Block 6 is 8 sectors long and begins at session sector 48, so disk sectors 2096 to 2103 fail.
  sim_disk_inject_error(disk, READ, kPartStart + 6 * 8, 8);
  // Still 1: the read was submitted, and its error shows only in the completion.
  ASSERT_EQ(preserve(cs, 6), 1);

  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Copy read of block 6 failed!\n"));
  EXPECT_TRUE(is_error(cs));
  EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ ERROR");
  EXPECT_TRUE(queued(cs).empty());
  EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 0);
  // Cleared on failure too, since an origin write waits for this bit; cowed stays 0 because no old
  // contents were kept.
  EXPECT_EQ(spbm_check_bit(cs->copying, 6), 0);
  EXPECT_EQ(spbm_check_bit(cs->cowed, 6), 0);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(cow_queued_pages(), queued_at_start);
  EXPECT_EQ(platform_bios_in_use(), bios_at_start);
}

// Completion for a read whose pages belong to the test: it drops the bio only, where
// write_block_endIO would free the pages as well.
void record_status(struct bio *bio) {
  ((std::atomic<int> *)bio->bi_private)->store(bio->bi_status);
  bio_put(bio);
}

TEST_F(CowBlockTest, FailQueuedBiosEndsEveryQueuedBioWithAnError) {
  struct cow_session *cs = new_session(0, 4096);
  for (u64 blk : {1, 2, 7})
    ASSERT_EQ(preserve(cs, blk), 1);
  // A snapshot read waiting behind them, over two pages.
  std::atomic<int> read_status{-1};
  struct bio *read = bio_alloc(GFP_KERNEL, 2);
  struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  for (struct page *page : pages)
    ASSERT_EQ(bio_add_page(read, page, 2048, 0), 2048);
  read->bi_end_io = record_status;
  read->bi_private = &read_status;
  inc_bio_page_state(read);
  submit(cs, queue_of(cs), read);
  // Three one-page copies and one read with two segments: 3 + 2 = 5 pages in 4 bios.
  EXPECT_EQ(cow_queued_pages() - queued_at_start, 5);
  EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 4);

  fail_queued_bios(cs);

  EXPECT_EQ(read_status.load(), BLK_STS_IOERR);
  EXPECT_TRUE(queued(cs).empty());
  EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 0);
  EXPECT_EQ(cow_queued_pages(), queued_at_start);
  EXPECT_EQ(platform_bios_in_use(), bios_at_start);
  for (struct page *page : pages)
    __free_page(page);
}

// Copies started from several threads while a worker drains the queue as they arrive.
TEST_F(CowBlockTest, ConcurrentCopiesReachAWaitingWorkerOnce) {
  constexpr int kThreads = 4, kBlocksEach = 64, kBlocks = kThreads * kBlocksEach;
  struct cow_session *cs = new_session(1, 1024);
  struct io_thread *iot = queue_of(cs);
  std::map<u64, int> seen;  // only the worker touches it until it is joined
  bool contents_ok = true;

  std::thread worker([&] {
    int got = 0;
    // The loop ends only after 256 bios, so the join below returns only if every copy queues one.
    while (got < kBlocks) {
      wait_event(iot->io_wait, atomic_read(&iot->bio_list_count) > 0);
      unsigned long flags;
      spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
      struct bio *bio = bio_list_pop(&iot->bio_list);
      if (bio)
        atomic_dec(&iot->bio_list_count);
      spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
      // The count was read without the lock; the pop under it decides whether there is work.
      if (!bio)
        continue;
      u64 blk = bio->bi_iter.bi_sector * 512 / cs->blk_size;
      seen[blk]++;
      // Queued sectors are relative to the session, so the partition's start is added to find the
      // pattern.
      contents_ok &= holds_old_data(page_address(bio->bi_io_vec[0].bv_page),
                                    kPartStart + bio->bi_iter.bi_sector, cs->blk_size);
      // Must come before bio_endIO, which runs write_block_endIO and frees the bio.
      dec_bio_page_state(bio);
      bio_endIO(bio, BLK_STS_OK);
      got++;
    }
  });
  std::vector<std::thread> copiers;
  for (int t = 0; t < kThreads; t++) {
    // Thread 1 takes blocks 1, 5, 9 up to 253; no block is claimed twice.
    copiers.emplace_back([&, t] {
      // Interleaved, so that neighbouring blocks are copied by different threads.
      for (int i = 0; i < kBlocksEach; i++)
        EXPECT_EQ(preserve(cs, (u64)i * kThreads + t), 1);
    });
  }
  for (auto &c : copiers)
    c.join();
  worker.join();

  EXPECT_TRUE(contents_ok);
  ASSERT_EQ(seen.size(), (size_t)kBlocks);
  for (auto &[blk, count] : seen)
    EXPECT_EQ(count, 1) << blk;
  for (u64 blk = 0; blk < kBlocks; blk++) {
    EXPECT_EQ(spbm_check_bit(cs->cowed, blk), 1);
    EXPECT_EQ(spbm_check_bit(cs->copying, blk), 0);
  }
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(cow_queued_pages(), queued_at_start);
  EXPECT_EQ(platform_bios_in_use(), bios_at_start);
}

}  // namespace

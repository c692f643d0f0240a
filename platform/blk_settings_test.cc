/*
 * Runs the limit setters in sequence on one queue that never receives a bio, checking defaults,
 * raised minimums and the cap on max_sectors. Each step builds on the state left by the one
 * before.
 */
#include "platform/blk_settings.h"

#include <gtest/gtest.h>

#include "platform/blk_core.h"
#include "platform/printk.h"
#include "platform/test_disk.h"

namespace {

TEST(Queue, LimitSettersKeepMinimums) {
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  blk_queue_make_request(q, end_ok_fn);
  EXPECT_EQ((unsigned int)BLK_SAFE_MAX_SECTORS, queue_max_sectors(q));
  EXPECT_EQ(BLK_MAX_SEGMENTS, queue_max_segments(q));
  EXPECT_EQ(511u, queue_dma_alignment(q));
  // Emptied first so that the message found below comes from these calls.
  klog_clear();
  blk_queue_max_hw_sectors(q, 8);
  EXPECT_EQ(8u, queue_max_hw_sectors(q));
  EXPECT_EQ(8u, queue_max_sectors(q));
  // 4 sectors are 2048 bytes, under a page; the expected 8 assumes 4096-byte pages.
  blk_queue_max_hw_sectors(q, 4);
  EXPECT_EQ(8u, queue_max_hw_sectors(q));
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "blk_queue_max_hw_sectors: set to minimum 8\n"));
  // Only max_sectors is capped, at 2560; the hardware limit keeps 100000.
  blk_queue_max_hw_sectors(q, 100000);
  EXPECT_EQ((unsigned int)BLK_DEF_MAX_SECTORS, queue_max_sectors(q));
  blk_queue_max_segments(q, 0);
  EXPECT_EQ(1, queue_max_segments(q));
  blk_queue_max_segment_size(q, 512);
  EXPECT_EQ(PAGE_SIZE, queue_max_segment_size(q));
  blk_queue_segment_boundary(q, 1);
  EXPECT_EQ(PAGE_SIZE - 1, q->limits.seg_boundary_mask);
  blk_queue_virt_boundary(q, 4095);
  blk_queue_dma_alignment(q, 4095);
  EXPECT_EQ(4095u, q->limits.virt_boundary_mask);
  EXPECT_EQ(4095u, queue_dma_alignment(q));
  // Physical size still has its default of 512 here, so the logical setter must pull it up.
  blk_queue_logical_block_size(q, 4096);
  EXPECT_EQ(4096u, queue_physical_block_size(q));
  blk_cleanup_queue(q);
}

}  // namespace

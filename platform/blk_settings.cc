/*
 * Stores a driver's choices in its request queue: limits, flag bits and the request function.
 * blk_queue_make_request belongs first, because it resets the limits and the DMA alignment to
 * defaults and so wipes what earlier setters stored. Limits are plain writes without a lock and
 * rely on no I/O running yet, whereas flags change by atomic read-modify-write. Several setters
 * raise a value that is too small to a floor and log it, so callers get no error and must read the
 * limit back to learn the result.
 */
#include "platform/blk_settings.h"

#include "platform/printk.h"

// All flags share one word, so the atomic OR keeps a concurrent change to another bit from being
// lost.
void blk_queue_flag_set(unsigned int flag, struct request_queue *q) {
  __atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) {
  __atomic_fetch_and(&q->queue_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

// The fetch returns the word as it was before the OR, so among racing callers just the one that
// turned the bit on gets false.
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q) {
  return (__atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST) & (1UL << flag)) != 0;
}

void blk_set_default_limits(struct queue_limits *lim) {
  lim->max_segments = BLK_MAX_SEGMENTS;
  lim->max_discard_segments = 1;
  lim->max_integrity_segments = 0;
  lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
  lim->virt_boundary_mask = 0;
  lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
  lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
  lim->max_dev_sectors = 0;
  lim->chunk_sectors = 0;
  lim->max_write_same_sectors = 0;
  lim->max_write_zeroes_sectors = 0;
  lim->max_discard_sectors = 0;
  lim->max_hw_discard_sectors = 0;
  lim->discard_granularity = 0;
  lim->discard_alignment = 0;
  lim->discard_misaligned = 0;
  lim->cluster = 1;
  lim->logical_block_size = 512;
  lim->physical_block_size = 512;
  lim->io_min = 512;
  lim->io_opt = 0;
  // All ones shifted down gives the highest page frame number, so no page lies above the bounce
  // limit.
  lim->bounce_pfn = (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT);
  lim->alignment_offset = 0;
  lim->misaligned = 0;
}

// The lock covers just the function pointer. Calling this to swap the function of a configured
// queue would also reset its limits.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  q->make_request_fn = mfn;
  spin_unlock_irqrestore(q->queue_lock, flags);
  blk_queue_dma_alignment(q, 511);
  blk_set_default_limits(&q->limits);
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors) {
  struct queue_limits *limits = &q->limits;
  // Sectors are 512 bytes, so the shift by 9 gives bytes. With 4096-byte pages, 4 sectors make
  // 2048 bytes and are raised to 8.
  if ((max_hw_sectors << 9) < PAGE_SIZE) {
    max_hw_sectors = 1U << (PAGE_SHIFT - 9);
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_hw_sectors);
  }
  limits->max_hw_sectors = max_hw_sectors;
  unsigned int max_sectors = max_hw_sectors;
  // Zero in max_dev_sectors means the device sets no limit of its own, so it must not win the
  // minimum.
  if (limits->max_dev_sectors && limits->max_dev_sectors < max_sectors)
    max_sectors = limits->max_dev_sectors;
  limits->max_sectors = min_t(unsigned int, max_sectors, BLK_DEF_MAX_SECTORS);
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, (unsigned int)max_segments);
  }
  q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
  if (max_size < PAGE_SIZE) {
    max_size = PAGE_SIZE;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_size);
  }
  q->limits.max_segment_size = max_size;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask) {
  // With a smaller mask, a single page could straddle a boundary and not fit in one segment.
  if (mask < PAGE_SIZE - 1) {
    mask = PAGE_SIZE - 1;
    printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
  }
  q->limits.seg_boundary_mask = mask;
}

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask) {
  q->limits.virt_boundary_mask = mask;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask) {
  q->dma_alignment = (unsigned int)mask;
}

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr) {
  q->limits.bounce_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned short size) {
  q->limits.logical_block_size = size;
  if (q->limits.physical_block_size < size)
    q->limits.physical_block_size = size;
  // Compared after the physical size is settled, so a raise carries through: from the defaults,
  // 4096 lifts all three values to 4096. A later call with 512 lowers the logical size alone.
  if (q->limits.io_min < q->limits.physical_block_size)
    q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
  q->limits.physical_block_size = size;
  // Keeps physical at or above logical, whichever setter runs last.
  if (q->limits.physical_block_size < q->limits.logical_block_size)
    q->limits.physical_block_size = q->limits.logical_block_size;
  if (q->limits.io_min < q->limits.physical_block_size)
    q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors) {
  q->limits.max_hw_discard_sectors = max_discard_sectors;
  q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors) {
  q->limits.max_write_zeroes_sectors = max_sectors;
}

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors) {
  q->limits.max_write_same_sectors = max_sectors;
}

// Both flags are rewritten on each call, so passing false clears a flag set earlier.
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua) {
  if (wc)
    blk_queue_flag_set(QUEUE_FLAG_WC, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_WC, q);
  if (fua)
    blk_queue_flag_set(QUEUE_FLAG_FUA, q);
  else
    blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}

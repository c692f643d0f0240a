// Request queues as their driver sets them up: the limits a queue accepts in one bio, its flag
// bits, and the request function it hands bios to.
#ifndef SNX_PLATFORM_BLK_SETTINGS_H
#define SNX_PLATFORM_BLK_SETTINGS_H

#include "platform/percpu_refcount.h"
#include "platform/shard_count.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

struct bio;
struct request_queue;

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

// ---- Queue limits ----

#define BLK_MAX_SEGMENTS 128
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL

#define BLK_BOUNCE_HIGH ((u64)0xfffffULL << PAGE_SHIFT)
#define BLK_BOUNCE_ANY (~(u64)0)
#define BLK_BOUNCE_ISA ((u64)0xffffffULL)

// What a queue accepts in one bio. Upper layers build bios within these; the queue's own driver
// may refuse a bio that exceeds them. Written while the queue is set up, read-only after.
struct queue_limits {
  unsigned long bounce_pfn;
  unsigned long seg_boundary_mask;   // a segment never crosses an address with these bits clear
  unsigned long virt_boundary_mask;  // segments meet only at addresses with these bits clear

  unsigned int max_hw_sectors;
  unsigned int max_dev_sectors;
  unsigned int chunk_sectors;
  unsigned int max_sectors;
  unsigned int max_segment_size;
  unsigned int physical_block_size;
  unsigned int alignment_offset;
  unsigned int io_min;
  unsigned int io_opt;
  unsigned int max_discard_sectors;
  unsigned int max_hw_discard_sectors;
  unsigned int max_write_same_sectors;
  unsigned int max_write_zeroes_sectors;
  unsigned int discard_granularity;
  unsigned int discard_alignment;

  unsigned short logical_block_size;
  unsigned short max_segments;
  unsigned short max_integrity_segments;
  unsigned short max_discard_segments;

  unsigned char misaligned;
  unsigned char discard_misaligned;
  unsigned char cluster;
};

// ---- Request queues ----

typedef blk_qc_t(make_request_fn)(struct request_queue *q, struct bio *bio);

// Bits in queue_flags.
#define QUEUE_FLAG_STOPPED 1
#define QUEUE_FLAG_DYING 2  // being cleaned up: new bios end with BLK_STS_IOERR
#define QUEUE_FLAG_NONROT 8
#define QUEUE_FLAG_DISCARD 10
#define QUEUE_FLAG_SECERASE 13
#define QUEUE_FLAG_DEAD 15  // cleaned up: no bio is inside make_request_fn any more
#define QUEUE_FLAG_WC 19    // volatile write cache: flushes reach the driver
#define QUEUE_FLAG_FUA 20

struct request_queue {
  // Guards make_request_fn (replaced under it, interrupts off). The kernel's queue lock is a
  // pointer to the queue's own lock unless the driver supplies one.
  spinlock_t __queue_lock;
  spinlock_t *queue_lock;
  // Replaced under *queue_lock with the queue frozen (blk_mq_freeze_queue), unless no bio can
  // reach the queue yet; generic_make_request reads it unlocked, once its bio is inside.
  ::make_request_fn *make_request_fn;
  void *queuedata;             // the driver's; set before the queue is used
  unsigned long queue_flags;   // QUEUE_FLAG_* bits, changed atomically
  struct queue_limits limits;  // set up before the queue is used
  unsigned int dma_alignment;  // set up before the queue is used
  int node;

  // Platform: references (blk_get_queue/blk_put_queue); the queue is freed at zero.
  atomic_t refcount;
  // Platform: generic_make_request's holds on the queues it enters, in shards so that
  // submitters on several threads do not take one line from each other at every bio. Live until
  // blk_cleanup_queue kills it; it holds one reference on the queue for all of them, dropped by
  // its release.
  struct percpu_ref submit_holds;
  // Platform: bios now inside make_request_fn; blk_cleanup_queue and a freeze wait for zero.
  // Counted in shards, as the kernel's per-CPU reference is: submitters on several threads do
  // not take one line from each other at every bio.
  struct shard_count q_usage_counter;
  // Freezes in force (blk_mq_freeze_queue); while non-zero new bios wait before the request
  // function.
  atomic_t mq_freeze_depth;
  wait_queue_head_t mq_freeze_wq;
};

// Flag bits, atomically.
void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q);
static inline bool blk_queue_flag_test(unsigned int flag, const struct request_queue *q) {
  return (__atomic_load_n(&q->queue_flags, __ATOMIC_ACQUIRE) & (1UL << flag)) != 0;
}
#define blk_queue_dying(q) blk_queue_flag_test(QUEUE_FLAG_DYING, (q))
#define blk_queue_dead(q) blk_queue_flag_test(QUEUE_FLAG_DEAD, (q))
#define blk_queue_discard(q) blk_queue_flag_test(QUEUE_FLAG_DISCARD, (q))
#define blk_queue_secure_erase(q) blk_queue_flag_test(QUEUE_FLAG_SECERASE, (q))
#define blk_queue_nonrot(q) blk_queue_flag_test(QUEUE_FLAG_NONROT, (q))

// Setting a queue up. Each is called before the queue takes I/O, in process context.
// Sets the request function, a DMA alignment of 511 and default limits.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
void blk_set_default_limits(struct queue_limits *lim);
// Raised to a page's worth of sectors when smaller (logged); max_sectors follows, capped at
// BLK_DEF_MAX_SECTORS.
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
// Raised to 1 when 0 (logged).
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
// Raised to PAGE_SIZE when smaller (logged).
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
// Raised to PAGE_SIZE - 1 when smaller (logged).
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
// Raises the physical block size and minimum I/O to it when smaller.
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors);
// A volatile write cache (flushes reach the driver) and forced unit access support.
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);

static inline unsigned int queue_max_sectors(const struct request_queue *q) {
  return q->limits.max_sectors;
}
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) {
  return q->limits.max_hw_sectors;
}
static inline unsigned short queue_max_segments(const struct request_queue *q) {
  return q->limits.max_segments;
}
static inline unsigned int queue_max_segment_size(const struct request_queue *q) {
  return q->limits.max_segment_size;
}
static inline unsigned short queue_logical_block_size(const struct request_queue *q) {
  return q ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(const struct request_queue *q) {
  return q->limits.physical_block_size;
}
static inline unsigned int queue_dma_alignment(const struct request_queue *q) {
  return q ? q->dma_alignment : 511;
}

#endif  // SNX_PLATFORM_BLK_SETTINGS_H

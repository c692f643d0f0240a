// Preserving one block: read its current contents from the origin into a fresh page and, when
// the read completes, turn the same bio into a write of that block and queue it to the
// session's I/O worker.
#ifndef SNX_COW_COW_BLOCK_H
#define SNX_COW_COW_BLOCK_H

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/slab.h"
#include "session/session.h"

// One block read in flight.
struct cow_block_info {
  struct cow_session *cs;
  struct page *page;
  u64 blk;  // block number within the session
  int tid;  // worker queue index: always 0, a session has one queue
};

// Starts preserving block `blk` of `cs`: 1 when the read was submitted (a user reference on
// the session is then held until its completion), 0 on failure with nothing left allocated.
// Process context; may sleep for reclaim but never starts I/O while allocating.
int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk, make_request_fn *savedMRF);
// Completion of the copy read. Interrupt context.
void copy_block_endIO(struct bio *bio);
// Completion of the preserved block's write, once the worker has stored it: frees the bio's
// pages and the bio. Any context.
void write_block_endIO(struct bio *bio);

int calc_thread_id(struct cow_session *cs, u64 blk);
// A bio for `max_pages` segments from the file-system pool, without starting I/O, retried once.
struct bio *alloc_bio(int max_pages);
// One page: ordinary reclaim without a warning, then once more from the reserves.
struct page *alloc_one_page(void);
// From `cache`, or a plain allocation of `size` when `cache` is NULL; never sleeps; retried once.
void *alloc_common(struct kmem_cache *cache, size_t size);
void free_common(struct kmem_cache *cache, void *ptr);

// Sets the status and ends the bio. Any context.
void bio_endIO(struct bio *bio, blk_status_t status);

#endif  // SNX_COW_COW_BLOCK_H

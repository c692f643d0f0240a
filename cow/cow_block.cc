#include "cow/cow_block.h"

#include <cstring>

#include "platform/printk.h"
#include "platform/wait.h"
#include "store/io_queue.h"
#include "store/spbm.h"

static const char module_name[] = "snx";

int calc_thread_id(struct cow_session *cs, u64 blk) {
  return 0;
}

// Process context; may sleep for reclaim, never starts I/O: the caller is itself on the way to
// a block device, and writeback could come back through the same queue.
struct bio *alloc_bio(int max_pages) {
  struct bio *bio = bio_alloc(GFP_NOIO, max_pages);

  if (!bio)
    bio = bio_alloc(GFP_NOIO, max_pages);
  return bio;
}

// Process context, as alloc_bio.
struct page *alloc_one_page(void) {
  struct page *page = alloc_page(GFP_NOIO | __GFP_NOWARN);

  if (!page)
    page = alloc_page(GFP_NOIO | __GFP_MEMALLOC);
  return page;
}

void *alloc_common(struct kmem_cache *cache, size_t size) {
  void *ptr = cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);

  if (!ptr)
    ptr = cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
  return ptr;
}

void free_common(struct kmem_cache *cache, void *ptr) {
  if (cache)
    kmem_cache_free(cache, ptr);
  else
    kfree(ptr);
}

void bio_endIO(struct bio *bio, blk_status_t status) {
  bio->bi_status = status;
  bio_endio(bio);
}

void write_block_endIO(struct bio *bio) {
  for (unsigned short i = 0; i < bio->bi_vcnt; i++)
    __free_page(bio->bi_io_vec[i].bv_page);
  bio_put(bio);
}

int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk, make_request_fn *savedMRF) {
  sector_t sector = ((u64)cs->blk_size * blk) / 512 + cs->part.start_sect;
  unsigned int len = min_t(unsigned int, cs->blk_size, PAGE_SIZE);
  // The last block of a range that is not a whole number of blocks is read only up to the end
  // of the range (a read past the device would fail, and the block would not be preserved); the
  // segment still spans the block, for the write the completion makes of it.
  sector_t left = cs->part.nr_sects - (sector - cs->part.start_sect);
  unsigned int read_len = min_t(sector_t, len >> 9, left) << 9;
  struct cow_block_info *cbi;
  struct page *page;
  struct bio *bio;

  might_sleep();
  bio = alloc_bio(1);
  if (!bio) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate bio\n", module_name);
    return 0;
  }
  cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
  if (!cbi)
    cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
  if (!cbi) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate cbi.\n", module_name);
    bio_put(bio);
    return 0;
  }
  cbi->cs = cs;
  cbi->page = NULL;
  cbi->blk = blk;
  cbi->tid = calc_thread_id(cs, blk);

  // Addressed to the whole disk: the read passes the origin hook as a read and is not preserved.
  bio->bi_disk = disk;
  bio->bi_partno = 0;
  bio->bi_iter.bi_sector = sector;
  bio_set_op_attrs(bio, REQ_OP_READ, 0);
  bio->bi_end_io = copy_block_endIO;
  bio->bi_private = cbi;

  page = alloc_one_page();
  if (!page) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate page!\n", module_name);
    goto failed;
  }
  cbi->page = page;
  if (bio_add_page(bio, page, len, 0) != (int)len) {
    printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to add page!\n", module_name);
    goto failed;
  }
  if (read_len < len) {
    memset(page_address(page), 0, len);
    bio->bi_iter.bi_size = read_len;
  }

  // Held until the completion has queued the block: the session must outlive it.
  inc_users(cs);
  generic_make_request(bio);
  return 1;

failed:
  if (cbi->page)
    __free_page(cbi->page);
  kfree(cbi);
  bio_put(bio);
  return 0;
}

void copy_block_endIO(struct bio *bio) {
  struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
  struct cow_session *cs = cbi->cs;
  u64 blk = cbi->blk;
  struct io_thread *iot = cs->thread_info->io_threads[cbi->tid];

  kfree(cbi);
  bio->bi_private = NULL;

  if (bio->bi_status) {
    // Whatever the page holds now is not the block's old contents: preserving it would hand
    // the snapshot wrong data. The snapshot fails instead, and since the session is invalid
    // before copying clears, the waiting origin write goes on without it.
    printk(KERN_ERR "%s: ERROR: Copy read of block %llu failed!\n", module_name,
           (unsigned long long)blk);
    invalidate_session(cs, "COPY BLOCK ENDIO READ ERROR");
    write_block_endIO(bio);
    spbm_unset_bit(cs->copying, blk);
    dec_users(cs);
    return;
  }

  // The worker addresses blocks of the session, not sectors of the disk.
  bio->bi_end_io = write_block_endIO;
  bio->bi_iter.bi_sector = ((u64)cs->blk_size * blk) / 512;
  bio->bi_iter.bi_size = cs->blk_size;
  bio->bi_iter.bi_idx = 0;
  bio->bi_iter.bi_done = 0;
  bio->bi_iter.bi_bvec_done = 0;
  bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
  inc_bio_page_state(bio);
  submit(cs, iot, bio);

  // Queued before cowed is set: a snapshot read that sees cowed is queued behind this write.
  if (spbm_set_bit(cs->cowed, blk) != 1) {
    printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", module_name);
    invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
  }
  spbm_unset_bit(cs->copying, blk);
  dec_users(cs);
}

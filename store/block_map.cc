#include "store/block_map.h"

#include <cstring>

#include "cow/cow_block.h"
#include "platform/printk.h"

static const char module_name[] = "snx";

// The slot of chunk `c` (met through block `blk`) into *slot; on the chunk's first write the next
// free slot is handed out and zero-filled. 0 on success, 1 on failure (logged, with the messages
// of the sector path when `sectors` is set). A slot handed out stays so even when zeroing it
// fails. Sleeps; worker thread, no lock held.
static int chunk_slot(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubwrite,
                      struct extent_map *em, struct file *file, unsigned long long rw,
                      unsigned long long c, unsigned long long blk, bool sectors,
                      unsigned long long *slot) {
  unsigned long long slot_bytes = (unsigned long long)cs->chunk_len * cs->blk_size;
  struct extent_node *en = extent_search(em, c);

  if (en) {
    *slot = en->value;
    return 0;
  }
  if (!rw) {
    printk(KERN_ERR "%s: ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", module_name,
           blk, rw, (long long)*pos);
    return 1;
  }
  if (!extent_add(em, c, *pos)) {
    if (sectors)
      printk(KERN_ERR "%s: ERROR: processSectors: Failed to add extent %llu -> %llu\n", module_name,
             c, *pos);
    else
      printk(KERN_ERR "%s: ERROR: processBlocks: Failed to add extent %llu -> %llu \n", module_name,
             c, *pos);
    return 1;
  }
  *slot = (*pos)++;
  if (!zeroBlocks(file, ubwrite, (loff_t)(*slot * slot_bytes), (int)cs->blk_size,
                  (int)cs->chunk_len)) {
    if (sectors)
      printk(KERN_ERR "%s: ERROR: processSectors: Failed to zero out extent %llu -> %llu\n",
             module_name, c, *slot);
    else
      printk(KERN_ERR "%s: ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n",
             module_name, c, *slot);
    return 1;
  }
  return 0;
}

// Sleeps (file I/O, user copies); worker thread, no lock held. Completes the bio.
void processBIO(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                struct bio *bio) {
  struct bvec_iter iter;
  struct bio_vec bvec;
  unsigned long long rw;

  might_sleep();
  if (!is_valid_session(cs)) {
    bio_io_error(bio);
    return;
  }
  rw = op_is_write(bio_op(bio)) ? 1 : 0;
  bio_for_each_segment(bvec, bio, iter) {
    if (processBVEC(cs, pos, ubread, ubwrite, em, file, rw, iter.bi_sector, &bvec) != bvec.bv_len) {
      printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", module_name);
      invalidate_session(cs, "FILE IO ERROR");
      bio_io_error(bio);
      return;
    }
  }
  bio_endio(bio);
}

// Sleeps; worker thread, no lock held.
u32 processBVEC(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                unsigned long long rw, sector_t sector, struct bio_vec *bvec) {
  if ((sector * 512) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
    return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
  return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

// Sleeps; worker thread, no lock held. The segment is one whole block starting at `sector`.
u32 processBlocks(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                  struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                  unsigned long long rw, sector_t sector, struct bio_vec *bvec) {
  u32 ret = processBlock(cs, pos, ubread, ubwrite, em, file, rw, sector * 512 / cs->blk_size, bvec);

  if (ret != cs->blk_size) {
    printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n",
           module_name, (int)ret, (int)bvec->bv_len);
    return 0;
  }
  return cs->blk_size;
}

// Sleeps; worker thread, no lock held.
u32 processBlock(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                 struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                 unsigned long long rw, unsigned long long blk, struct bio_vec *bvec) {
  unsigned long long c = blk / cs->chunk_len, k = blk % cs->chunk_len, slot;
  struct user_buffer *ub;
  loff_t off;

  if (chunk_slot(cs, pos, ubwrite, em, file, rw, c, blk, false, &slot))
    return (u32)-1;
  off = (loff_t)(slot * cs->chunk_len * cs->blk_size + k * cs->blk_size);
  ub = pickUB(cs, rw, off, cs->blk_size, ubread, ubwrite);
  return bvec_to_file_f_op(rw, file, ub, bvec, off);
}

// Sleeps; worker thread, no lock held. Each sector finds its own slot, so the segment may cross
// block and chunk boundaries.
u32 processSectors(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
                   struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                   unsigned long long rw, sector_t sector, struct bio_vec *bvec) {
  unsigned long long per_block = cs->blk_size / 512;
  sector_t end = sector + bvec->bv_len / 512;
  u32 done = 0;

  for (sector_t i = sector; i < end; i++) {
    unsigned long long b = i * 512 / cs->blk_size, j = i % per_block;
    unsigned long long c = b / cs->chunk_len, k = b % cs->chunk_len, slot;
    struct user_buffer *ub;
    struct bio_vec one;
    unsigned int ret;
    loff_t off;

    if (chunk_slot(cs, pos, ubwrite, em, file, rw, c, b, true, &slot))
      return (u32)-1;
    off = (loff_t)(slot * cs->chunk_len * cs->blk_size + k * cs->blk_size + j * 512);
    one.bv_page = bvec->bv_page;
    one.bv_len = 512;
    one.bv_offset = bvec->bv_offset + done;
    ub = pickUB(cs, rw, off, 512, ubread, ubwrite);
    ret = bvec_to_file_f_op(rw, file, ub, &one, off);
    if (ret != 512) {
      printk(KERN_ERR "%s: ERROR: Failed to do IO on sector, return value %d\n", module_name,
             (int)ret);
      return done;
    }
    done += 512;
  }
  return done;
}

// Never sleeps; worker thread.
struct user_buffer *pickUB(struct cow_session *cs, unsigned long long rw, loff_t file_pos,
                           unsigned int len, struct user_buffer *ubread,
                           struct user_buffer *ubwrite) {
  if (rw || window_covers(ubwrite, file_pos, len))
    return ubwrite;
  return ubread;
}

// Sleeps (fallocate, file writes, page allocation); worker thread, no lock held. Without a
// working fallocate the zeros go through `ub`, so they gather with the writes that follow (and
// drop what its sibling holds of them).
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count) {
  struct bio_vec seg;
  struct page *page;

  might_sleep();
  if (file && file->f_op->fallocate) {
    if (file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, pos, (loff_t)size * count) == 0) {
      // No dirty window lies over a slot being handed out: slots are handed out past every byte
      // ever written.
      forget_clean_windows(ub, pos, (loff_t)size * count);
      return 1;
    }
    printk(KERN_ERR "%s: ERROR: FALLOCATE FAILED!\n", module_name);
  }
  page = alloc_one_page();
  if (!page) {
    printk(KERN_ERR "%s: ERROR: zeroBlock: Failed to allocate page!\n", module_name);
    return 0;
  }
  memset(page_address(page), 0, size);
  seg.bv_page = page;
  seg.bv_len = size;
  seg.bv_offset = 0;
  for (int i = 0; i < count; i++) {
    unsigned int ret = bvec_to_file_f_op(1, file, ub, &seg, pos);

    if (ret != (unsigned int)size) {
      __free_page(page);
      return 0;
    }
    pos += ret;
  }
  __free_page(page);
  return 1;
}

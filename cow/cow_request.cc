#include "cow/cow_request.h"

#include "cow/change_record.h"
#include "cow/cow_block.h"
#include "cow/cow_thread.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "session/session.h"
#include "store/spbm.h"

static const char module_name[] = "snx";

// Blocks one pass may claim for copying. A write that touches more comes round again for the
// rest, so that a pass remembers its own claims without allocating: only the caller that
// claimed a block copies it, and every block is preserved once.
#define COW_CLAIMS_PER_PASS 16

struct cow_claim {
  struct cow_session *cs;  // held by the pass's session node
  u64 blk;
};

make_request_fn *get_mrf_fn(struct gendisk *disk) {
  struct saved_mrf *smrf;

  if (!disk) {
    printk(KERN_ERR "%s: ERROR: Get make request function for null disk!\n", module_name);
    return NULL;
  }
  smrf = find_smrf(disk);
  if (!smrf) {
    printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", module_name, disk->major,
           disk->first_minor);
    return NULL;
  }
  return READ_ONCE(smrf->mrf);
}

blk_qc_t doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio) {
  return savedMRF(q, bio);
}

int current_outstanding_writes(void) {
  struct bio_list *lists = current->bio_list;
  struct bio *bio;
  int writes = 0;

  if (!lists)
    return 0;
  bio_list_for_each(bio, &lists[0]) {
    if (bio->bi_opf & 1)
      writes++;
  }
  return writes;
}

// The blocks of `cs` that the bio's sectors touch within the session's range (bios reaching the
// hook carry whole-disk sectors). False when there are none: a cache flush carries no data, and
// a bio starting at the range's end (which the session lookup still matches) belongs to what
// follows it on the disk. Never sleeps.
static bool touched_blocks(struct cow_session *cs, struct bio *bio, u64 *first, u64 *last) {
  sector_t sector = bio->bi_iter.bi_sector;
  sector_t start = cs->part.start_sect, end = start + cs->part.nr_sects;

  if (!bio->bi_iter.bi_size || sector < start || sector >= end)
    return false;
  sector_t final = min_t(sector_t, sector + ((bio->bi_iter.bi_size - 1) >> 9), end - 1);
  *first = ((u64)(sector - start) * 512) / cs->blk_size;
  *last = ((u64)(final - start) * 512) / cs->blk_size;
  return true;
}

blk_qc_t cow_request(struct request_queue *q, struct bio *bio) {
  unsigned int rw = bio->bi_opf;
  struct cow_claim claims[COW_CLAIMS_PER_PASS];
  int nr_claims = 0, not_ready = 0, needs_cow = 0;
  struct ct_session *cts = NULL;
  LIST_HEAD(session_list_head);
  make_request_fn *savedMRF;
  struct session_node *node;
  blk_qc_t ret;

  down(&session_list_lock);
  savedMRF = get_mrf_fn(bio->bi_disk);
  if (!savedMRF) {
    up(&session_list_lock);
    printk(KERN_ERR "%s: ERROR: MRF not found!\n", module_name);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  get_cow_sessions(bio, &session_list_head);

  if (!(rw & 1) || is_cow_file_for_any_session(&session_list_head, bio)) {
    up(&session_list_lock);
    goto pass;
  }

  list_for_each_entry(node, &session_list_head, list) {
    struct cow_session *cs = node->cs;
    u64 blk, last;

    if (is_shutdown(cs) || is_error(cs))
      continue;
    if (!cts)
      cts = cs->cts;
    if (!touched_blocks(cs, bio, &blk, &last))
      continue;
    for (; blk <= last; blk++) {
      if (spbm_check_bit(cs->cowed, blk) == 1)
        continue;
      if (spbm_check_bit(cs->reading, blk) == 1 || spbm_check_bit(cs->copying, blk) == 1) {
        not_ready = 1;
        continue;
      }
      // The copy's completion sets cowed before it clears copying: a block that was copied
      // between the tests above shows here.
      if (spbm_check_bit(cs->cowed, blk) == 1)
        continue;
      if (nr_claims == COW_CLAIMS_PER_PASS)
        break;
      if (spbm_set_bit(cs->copying, blk) != 1) {
        printk(KERN_ERR "%s: ERROR: Failed to set cow bit!\n", module_name);
        invalidate_session(cs, "COW_REQ COPYING SET BIT");
        continue;
      }
      claims[nr_claims].cs = cs;
      claims[nr_claims].blk = blk;
      nr_claims++;
      needs_cow = 1;
    }
  }
  // Tracking outlives the snapshots: between them the tracking session is found by range.
  if (!cts)
    cts = get_cts_session_bio(bio);
  // Recorded only on the pass that hands the write on, so each write is recorded once; under
  // the lock, because the unload frees tracking sessions once it holds it.
  if (cts && !needs_cow && !not_ready)
    record_change(cts, bio, 0);
  up(&session_list_lock);

  if (needs_cow) {
    for (int i = 0; i < nr_claims; i++) {
      if (!cow_block(claims[i].cs, claims[i].blk, bio->bi_disk, savedMRF))
        invalidate_session(claims[i].cs, "COW_REQ COWED SET BIT");
    }
    // Queued behind the copy reads just submitted: the block layer handles them first.
    generic_make_request(bio);
    put_cow_sessions(&session_list_head);
    return BLK_QC_T_NONE;
  }
  if (not_ready) {
    // Yield only with nothing of our own pending, so that our queued bios are not held up.
    if (!current_outstanding_writes())
      io_schedule();
    generic_make_request(bio);
    put_cow_sessions(&session_list_head);
    return BLK_QC_T_NONE;
  }

pass:
  ret = doMRF(q, savedMRF, bio);
  put_cow_sessions(&session_list_head);
  return ret;
}

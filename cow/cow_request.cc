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
// hook carry whole-disk sectors). False when there are none: a cache flush carries no data. A
// bio that straddles the range's start or end touches only the blocks of its part inside. Never
// sleeps.
static bool touched_blocks(struct cow_session *cs, struct bio *bio, u64 *first, u64 *last) {
  sector_t start = cs->part.start_sect, from, end;

  if (!bio_overlap(bio, start, cs->part.nr_sects, &from, &end))
    return false;
  *first = ((u64)(from - start) * 512) / cs->blk_size;
  *last = ((u64)(end - 1 - start) * 512) / cs->blk_size;
  return true;
}

// Whether `cts` is the tracking session of a session the pass looked at.
static bool tracks_listed_session(struct ct_session *cts, struct list_head *sessions) {
  struct session_node *node;

  list_for_each_entry(node, sessions, list) {
    struct cow_session *cs = node->cs;
    if (cs->cts == cts && !is_shutdown(cs) && !is_error(cs))
      return true;
  }
  return false;
}

// Records the write for every tracked range it overlaps (a write of the whole disk may span
// several partitions), each record naming the part inside its range. A broken tracking session
// records nothing; one of a listed session still says so in the log, as a write it missed.
// Caller holds session_list_lock, under which the unload frees tracking sessions. Never sleeps.
static void record_write(struct bio *bio, struct list_head *sessions) {
  struct ct_session *cts;
  sector_t first, end;

  list_for_each_entry(cts, &ct_list_head, list) {
    if (!cts_overlap(cts, bio, &first, &end))
      continue;
    if (atomic_read(&cts->missed_write) && !tracks_listed_session(cts, sessions))
      continue;
    record_change(cts, bio, 0);
  }
}

blk_qc_t cow_request(struct request_queue *q, struct bio *bio) {
  unsigned int rw = bio->bi_opf;
  struct cow_claim claims[COW_CLAIMS_PER_PASS];
  int nr_claims = 0, not_ready = 0, needs_cow = 0;
  LIST_HEAD(session_list_head);
  make_request_fn *savedMRF;
  struct session_node *node;
  bool preserving;
  blk_qc_t ret;

  down(&session_list_lock);
  savedMRF = get_mrf_fn(bio->bi_disk);
  if (!savedMRF) {
    up(&session_list_lock);
    printk(KERN_ERR "%s: ERROR: MRF not found!\n", module_name);
    bio_endIO(bio, BLK_STS_IOERR);
    return BLK_QC_T_NONE;
  }
  // Reads and the workers' own writes need nothing preserved: they pass.
  preserving = (rw & 1) && !is_cow_file_for_any_session(&session_list_head, bio);
  get_cow_sessions(bio, &session_list_head, preserving);

  if (!preserving) {
    up(&session_list_lock);
    goto pass;
  }

  list_for_each_entry(node, &session_list_head, list) {
    struct cow_session *cs = node->cs;
    u64 blk, last;

    if (is_shutdown(cs) || is_error(cs))
      continue;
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
  // Recorded only on the pass that hands the write on, so each write is recorded once.
  // Tracking outlives the snapshots: its sessions are found by range, not through them.
  if (!needs_cow && !not_ready)
    record_write(bio, &session_list_head);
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

#include "clone/virt_request.h"

#include "clone/replica.h"
#include "cow/cow_block.h"
#include "cow/cow_request.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "store/io_queue.h"
#include "store/spbm.h"

// Never sleeps.
static void virt_fail(struct bio *bio) {
  bio->bi_status = BLK_STS_IOERR;
  bio_endio(bio);
}

// Cuts the first `sectors` off `bio` and queues that piece ahead of it, chained to it so that
// `bio` ends only after the piece. False (nothing changed) when the piece cannot be allocated.
// Runs inside the request function: the piece is only queued. May sleep for reclaim.
static bool virt_split_front(struct bio *bio, unsigned int sectors) {
  struct bio *piece = bio_split(bio, (int)sectors, GFP_NOIO, nullptr);

  if (!piece)
    return false;
  bio_chain(piece, bio);
  generic_make_request(piece);
  return true;
}

blk_qc_t virt_request(struct request_queue *q, struct bio *bio) {
  struct blkdev_replica *clone;
  struct gendisk *target;
  struct saved_mrf *smrf;
  struct cow_session *cs;
  unsigned int blk_sects;
  sector_t offset;

  might_sleep();
  (void)q;
  clone = get_blkdev_replica(bio->bi_disk->first_minor);
  if (!clone) {
    printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", "snx");
    virt_fail(bio);
    return BLK_QC_T_NONE;
  }
  if (!clone->bdev) {
    printk(KERN_ERR "%s: ERROR: clone with no bdev!\n", "snx");
    virt_fail(bio);
    return BLK_QC_T_NONE;
  }
  target = clone->bdev->bd_disk;
  if (!target->queue) {
    printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n", "snx");
    virt_fail(bio);
    return BLK_QC_T_NONE;
  }
  smrf = find_smrf(target);
  if (!smrf || !READ_ONCE(smrf->mrf)) {
    printk(KERN_ERR "%s: ERROR: could not get target MRF.\n", "snx");
    virt_fail(bio);
    return BLK_QC_T_NONE;
  }
  cs = clone->cs;
  if (!is_valid_session(cs)) {
    virt_fail(bio);
    return BLK_QC_T_NONE;
  }
  // Nothing to read or write (a flush the queue let through): no block is involved.
  if (!bio->bi_iter.bi_size) {
    bio_endio(bio);
    return BLK_QC_T_NONE;
  }

  blk_sects = cs->blk_size >> SECTOR_SHIFT;
  if (bio->bi_iter.bi_size > cs->blk_size) {
    while (bio->bi_iter.bi_size > cs->blk_size) {
      if (!virt_split_front(bio, blk_sects)) {
        invalidate_session(cs, "VIRT FILE SPLIT");
        virt_fail(bio);
        return BLK_QC_T_NONE;
      }
    }
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  offset = bio->bi_iter.bi_sector % blk_sects;
  if (offset && offset + bio_sectors(bio) > blk_sects) {
    if (!virt_split_front(bio, (unsigned int)(blk_sects - offset))) {
      invalidate_session(cs, "VIRT FILE SPLIT");
      virt_fail(bio);
      return BLK_QC_T_NONE;
    }
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  _virt_request(cs, target, bio);
  return BLK_QC_T_NONE;
}

// May sleep (session_list_lock).
void _virt_request(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio) {
  if (op_is_write(bio_op(bio)))
    _virt_request_write(cs, target_disk, bio);
  else
    _virt_request_read(cs, target_disk, bio);
}

static u64 virt_block(struct cow_session *cs, struct bio *bio) {
  return ((u64)bio->bi_iter.bi_sector << SECTOR_SHIFT) / cs->blk_size;
}

// May sleep (session_list_lock).
void _virt_request_read(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio) {
  u64 b = virt_block(cs, bio);
  int copying, cowed, reading;

  down(&session_list_lock);
  copying = spbm_check_bit(cs->copying, b);
  cowed = spbm_check_bit(cs->cowed, b);
  reading = spbm_check_bit(cs->reading, b);
  if (!copying && !cowed && !reading) {
    // The origin still holds the snapshot-time contents; origin writes to the block wait while
    // the bit is set.
    if (spbm_set_bit(cs->reading, b) != 1) {
      printk(KERN_ERR "%s: ERROR: Read failed to set reading bit %llu\n", "snx",
             (unsigned long long)b);
      invalidate_session(cs, "VIRT READ BIT");
      up(&session_list_lock);
      virt_fail(bio);
      return;
    }
    up(&session_list_lock);
    _virt_request_forward(cs, target_disk, b, bio);
    return;
  }
  up(&session_list_lock);
  if (cowed == 1 && !reading) {
    _virt_request_submit(cs, b, bio);
    return;
  }
  // Being copied, or another read is being served from the origin: back through the block
  // layer until the state settles. What it waits for may be held in this task's plug, which
  // only a yield for I/O starts; with writes of our own queued, those go first anyway.
  if (!current_outstanding_writes())
    io_schedule();
  generic_make_request(bio);
}

// May sleep (session_list_lock).
void _virt_request_write(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio) {
  u64 b = virt_block(cs, bio);
  unsigned int blk_sects = cs->blk_size >> SECTOR_SHIFT;
  struct saved_mrf *smrf;
  make_request_fn *mrf;

  down(&session_list_lock);
  // Being copied, or being read from the origin: a read still in flight there must get the
  // snapshot-time contents, which this write would let origin writes overwrite (it marks the
  // block preserved) or whose copy it would read alongside. Come round again.
  if (spbm_check_bit(cs->copying, b) == 1 || spbm_check_bit(cs->reading, b) == 1) {
    up(&session_list_lock);
    // With writes of our own queued, those go first anyway; otherwise let the I/O progress.
    if (!current_outstanding_writes())
      io_schedule();
    generic_make_request(bio);
    return;
  }
  if (spbm_check_bit(cs->cowed, b) == 1) {
    up(&session_list_lock);
    _virt_request_submit(cs, b, bio);
    return;
  }
  // A write of the whole block replaces it: its old contents are not needed.
  bool whole = bio->bi_iter.bi_sector % blk_sects == 0 && bio->bi_iter.bi_size == cs->blk_size;
  if (spbm_set_bit(cs->copying, b) != 1) {
    printk(KERN_ERR "%s: ERROR: Write failed to set copying bit %llu\n", "snx",
           (unsigned long long)b);
    invalidate_session(cs, whole ? "VIRT FWC COPY BIT" : "VIRT COPYING BIT");
    up(&session_list_lock);
    virt_fail(bio);
    return;
  }
  if (whole) {
    up(&session_list_lock);
    _virt_request_submit(cs, b, bio);
    return;
  }
  smrf = find_smrf(target_disk);
  mrf = smrf ? READ_ONCE(smrf->mrf) : nullptr;
  if (!mrf) {
    printk(KERN_ERR "%s: ERROR: Write failed to get mrf!", "snx");
    invalidate_session(cs, "VIRT WRITE MRF");
    up(&session_list_lock);
    virt_fail(bio);
    return;
  }
  up(&session_list_lock);
  // The rest of the block must be preserved before part of it is overwritten; the write comes
  // back and waits in the copying case until the copy has been queued.
  if (!cow_block(cs, b, target_disk, mrf)) {
    printk(KERN_ERR "%s: ERROR: Write failed to copy block %llu\n", "snx", (unsigned long long)b);
    invalidate_session(cs, "VIRT WRITE COW");
    virt_fail(bio);
    return;
  }
  generic_make_request(bio);
}

// May sleep for reclaim; never starts I/O while allocating.
void _virt_request_forward(struct cow_session *cs, struct gendisk *target_disk, u64 blk,
                           struct bio *bio) {
  struct forward_info *fi;

  fi = (struct forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);
  if (!fi) {
    printk(KERN_ERR "%s: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", "snx");
    // Origin writes to the block would wait for this read forever.
    spbm_unset_bit(cs->reading, blk);
    virt_fail(bio);
    return;
  }
  fi->cs = cs;
  fi->blk = blk;
  fi->end_io = bio->bi_end_io;
  fi->private_ = bio->bi_private;
  bio->bi_disk = target_disk;
  bio->bi_partno = 0;
  bio->bi_iter.bi_sector += cs->part.start_sect;
  bio->bi_end_io = forward_endIO;
  bio->bi_private = fi;
  inc_users(cs);
  generic_make_request(bio);
}

// Interrupt context.
void forward_endIO(struct bio *bio) {
  struct forward_info *fi = (struct forward_info *)bio->bi_private;
  struct cow_session *cs = fi->cs;

  spbm_unset_bit(cs->reading, fi->blk);
  // Origin writes stop waiting for reads once the session has failed or is being stopped: one
  // may have reached the block before this read did, and the new data must not pass for the
  // snapshot's.
  if (!is_valid_session(cs) && !bio->bi_status)
    bio->bi_status = BLK_STS_IOERR;
  bio->bi_end_io = fi->end_io;
  bio->bi_private = fi->private_;
  kfree(fi);
  // bio_endio has consumed one completion for the origin and, for a chain parent, cleared
  // BIO_CHAIN once its pieces were all done. Re-arming the count alone lets the next bio_endio
  // go straight on in both cases; setting BIO_CHAIN here would make a bio that was never
  // chained wait for a completion that never comes.
  atomic_inc(&bio->__bi_remaining);
  bio_endio(bio);
  dec_users(cs);
}

// Process context, in the request path: may sleep for reclaim when the cowed bitmap needs a
// page.
void _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio) {
  // Once queued the worker may end and free the bio at any moment.
  bool write = op_is_write(bio_op(bio));

  struct io_thread *iot = cs->thread_info->io_threads[0];

  inc_bio_page_state(bio);
  submit(cs, iot, bio);
  // The session may have failed since the request was let in, and its worker left after its
  // last sweep: nothing would end this bio before the stop, and the agent's reader waiting for
  // it may be what keeps the agent from stopping. The worker leaves its place before the sweep
  // takes the queue lock, so either the sweep takes the bio or this sees the place empty.
  if (!atomic_read(&iot->started) && is_error(cs))
    fail_queued_bios(cs);
  if (!write)
    return;
  if (spbm_set_bit(cs->cowed, blk) != 1) {
    printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", "snx");
    invalidate_session(cs, "VIRT SUBMIT COPY BIT");
  }
  spbm_unset_bit(cs->copying, blk);
}

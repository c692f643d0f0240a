/*
 * Carries bios from a submitter to the request function of their disk's queue, and keeps the
 * registry that maps device numbers to disks and to shared block devices. generic_make_request
 * checks and remaps a bio, pins its disk, then either parks it on the task's list or runs the loop
 * that enters the queue and calls its function. device_add_disk publishes device numbers, bdget
 * turns them into counted block devices, and del_gendisk withdraws both while existing holders
 * keep theirs. A partition's bd_mutex is taken before its whole disk's, and the registry spinlock
 * is dropped before a last put frees a disk or block device. A queue gets its request function
 * before its limits, because setting the function resets them.
 */
#include "platform/blkdev.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"

namespace {

// Device numbers of added disks and the block devices in use. Lookups never sleep, and
// completions may drop the last reference of a disk, so a spinlock guards them.
struct block_registry {
  spinlock_t lock;
  // The disk pointer here carries no count of its own. An entry exists only while the disk is up,
  // and the reference taken by device_add_disk covers that time.
  struct disk_slot {
    struct gendisk *disk;
    // 0 stands for the whole disk; partitions count from 1.
    int partno;
  };
  std::map<dev_t, disk_slot> devs;               // guarded by lock
  // The map owns no reference. bdput lowers the count and erases the entry under the same lock, so
  // a lookup cannot find a device whose count has already reached zero.
  std::map<dev_t, struct block_device *> bdevs;  // guarded by lock: the hashed block devices
};

// Allocated on first use and not destroyed, so it stays usable while static objects are torn down
// at exit.
block_registry &registry() {
  static block_registry *r = new block_registry;
  return *r;
}

// Guarded by a mutex, not a spinlock, so the functions that use it must be called where sleeping
// is allowed.
struct major_registry {
  struct mutex lock;
  std::map<unsigned int, std::string> names;  // guarded by lock
};

major_registry &majors() {
  static major_registry *m = new major_registry;
  return *m;
}

// Runs when put_disk drops the last reference. Slot 0 points at part0 inside the disk itself, so
// deletion starts at slot 1. The queue is put only if device_add_disk took a reference on it; a
// disk that was never added leaves its queue to the caller.
void free_disk(struct gendisk *disk) {
  for (int i = 1; i < disk->minors; i++)
    delete disk->part_tbl[i];
  delete[] disk->part_tbl;
  if (disk->queue_held)
    blk_put_queue(disk->queue);
  delete disk;
}

// Works without the registry lock: the acquire load pairs with the release store in add_partition,
// so a partition that is seen is also fully filled in. A disk with 0 minors still has slot 0; one
// with 4 accepts 0 to 3.
struct hd_struct *part_lookup(struct gendisk *disk, int partno) {
  int slots = disk->minors > 0 ? disk->minors : 1;
  if (partno < 0 || partno >= slots)
    return nullptr;
  return __atomic_load_n(&disk->part_tbl[partno], __ATOMIC_ACQUIRE);
}

// A bio may only enter a request function while the queue is neither dying nor frozen;
// blk_cleanup_queue and blk_mq_freeze_queue wait for those inside to leave. The counter is
// raised before the flags are tested and the flags set before the counter is read (both
// sequentially consistent), so one side always sees the other.
static void blk_queue_exit(struct request_queue *q) {
  // Only the step to zero can matter to a waiter, and a waiter exists only once the queue is dying
  // or being frozen, so the usual exit wakes nobody.
  if (atomic_dec_and_test(&q->q_usage_counter) &&
      (blk_queue_dying(q) || atomic_read(&q->mq_freeze_depth)))
    wake_up_all(&q->mq_freeze_wq);
}

static int blk_queue_enter(struct request_queue *q) {
  for (;;) {
    atomic_inc(&q->q_usage_counter);
    if (blk_queue_dying(q)) {
      // The count was already raised, so it is given back through blk_queue_exit, which wakes a
      // cleanup that may be waiting for just this last one.
      blk_queue_exit(q);
      return -ENODEV;
    }
    if (!atomic_read(&q->mq_freeze_depth) || in_atomic())
      return 0;
    // The count must be dropped before sleeping: the freezer waits for zero, and sleeping with it
    // raised would leave both sides waiting. After the wake-up the loop tests everything again,
    // since the queue may have been frozen once more or be dying.
    blk_queue_exit(q);
    wait_event(q->mq_freeze_wq, !atomic_read(&q->mq_freeze_depth) || blk_queue_dying(q));
  }
}

// Logs an access beyond the end of a disk or partition; true when the bio runs past
// `maxsector` (a size of 0 means unknown and is not checked).
bool bio_check_eod(struct bio *bio, sector_t maxsector) {
  unsigned int nr_sectors = bio_sectors(bio);
  if (!nr_sectors || !maxsector)
    return false;
  sector_t sector = bio->bi_iter.bi_sector;
  // Written as a subtraction so that a huge sector cannot wrap around. With a limit of 1000 and 8
  // sectors, 1000 - 8 = 992, so a start of 992 passes and 993 is refused.
  if (maxsector >= nr_sectors && maxsector - nr_sectors >= sector)
    return false;
  char name[BDEVNAME_SIZE];
  disk_name(bio->bi_disk, bio->bi_partno, name);
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%u, want=%llu, limit=%llu\n", name, bio->bi_opf,
         (unsigned long long)bio_end_sector(bio), (unsigned long long)maxsector);
  return true;
}

// Everything a bio must pass before it is queued or handled; a failing bio is ended here.
bool generic_make_request_checks(struct bio *bio) {
  struct gendisk *disk = bio->bi_disk;
  // Refusals up to the operation switch report an I/O error unless a branch sets another status
  // first.
  blk_status_t status = BLK_STS_IOERR;
  if (!disk || !disk->queue) {
    printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
           disk ? disk->disk_name : "(null)", (unsigned long long)bio->bi_iter.bi_sector);
    goto end_io;
  }
  {
    // The enclosing block ends the scope of q before end_io, since C++ does not let a goto jump
    // over an initialisation into the variable's scope.
    struct request_queue *q = disk->queue;
    if (!disk_up(disk) || blk_queue_dying(q))
      goto end_io;
    if (bio->bi_opf & REQ_NOWAIT) {
      status = BLK_STS_NOTSUPP;
      goto end_io;
    }
    // The length is checked against the partition first, while the sector is still relative to it.
    // In a partition that starts at 100 with 200 sectors, sector 192 with 8 sectors passes and
    // becomes disk sector 292.
    if (bio->bi_partno) {
      struct hd_struct *part = part_lookup(disk, bio->bi_partno);
      if (!part)
        goto end_io;
      if (bio_check_eod(bio, part->nr_sects))
        goto end_io;
      bio->bi_iter.bi_sector += part->start_sect;
      // Marks the sector as absolute. Without this, a bio that a driver submits again would have
      // the partition start added a second time.
      bio->bi_partno = 0;
    }
    // From here the sector is relative to the whole disk, so bios sent to the disk directly and
    // remapped ones meet the same limit.
    if (bio_check_eod(bio, get_capacity(disk)))
      goto end_io;
    // Without a volatile cache there is nothing to flush: a data-less flush is done at once.
    if (op_is_flush(bio->bi_opf) && !blk_queue_flag_test(QUEUE_FLAG_WC, q)) {
      bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
      // A flush that carries data goes on as an ordinary write; an empty one has nothing left to
      // do and ends successfully without reaching the driver.
      if (!bio_sectors(bio)) {
        status = BLK_STS_OK;
        goto end_io;
      }
    }
    // From this point a refusal means that the queue lacks the operation, not that the I/O failed.
    status = BLK_STS_NOTSUPP;
    switch (bio_op(bio)) {
      case REQ_OP_DISCARD:
        if (!blk_queue_discard(q))
          goto end_io;
        break;
      case REQ_OP_SECURE_ERASE:
        if (!blk_queue_secure_erase(q))
          goto end_io;
        break;
      case REQ_OP_WRITE_SAME:
        // A limit of 0, which is the default, means the operation is not offered. Write-zeroes
        // below follows the same rule.
        if (!q->limits.max_write_same_sectors)
          goto end_io;
        break;
      case REQ_OP_WRITE_ZEROES:
        if (!q->limits.max_write_zeroes_sectors)
          goto end_io;
        break;
      case REQ_OP_ZONE_REPORT:
      case REQ_OP_ZONE_RESET:
        // Zone operations are refused for every queue.
        goto end_io;
      default:
        break;
    }
  }
  return true;

end_io:
  // Every refusal ends the bio here exactly once. Its completion may free it, so the caller must
  // not touch the bio after a false return.
  bio->bi_status = status;
  bio_endio(bio);
  return false;
}

// A submitted bio keeps the disk it goes to alive until the bio is freed.
void bio_pin_disk(struct bio *bio) {
  // The new reference is taken before the old one is dropped. A bio sent again to the same disk
  // keeps the pin it has, and one redirected to another disk moves its pin there.
  struct gendisk *old = bio->__bi_disk_pin;
  if (old == bio->bi_disk)
    return;
  bio->__bi_disk_pin = get_disk_and_module(bio->bi_disk);
  if (old)
    put_disk(old);
}

// bi_private is the completion on the stack of submit_bio_wait, which does not return before this
// has run.
void submit_bio_wait_endio(struct bio *bio) {
  complete((struct completion *)bio->bi_private);
}

// A partition's device owns a reference on the whole disk's device, while a whole disk's
// bd_contains points to itself and is not counted, hence the second test. Must run without the
// registry lock, because bdput takes it.
void free_bdev(struct block_device *bdev) {
  if (bdev->bd_contains && bdev->bd_contains != bdev)
    bdput(bdev->bd_contains);
  put_disk(bdev->bd_disk);
  delete bdev;
}

int __blkdev_get(struct block_device *bdev, fmode_t mode, void *holder, bool for_part);
void __blkdev_put(struct block_device *bdev, fmode_t mode, bool for_part);

// What a whole disk's holder is while one of its partitions is held exclusively: other
// partitions may still be claimed, the whole disk may not.
char partition_claimed;

// Claims `bdev` exclusively for `holder`, or returns false when somebody else holds it or its
// whole disk. Caller holds bdev->bd_mutex (not the whole disk's).
bool bd_claim(struct block_device *bdev, void *holder) {
  // The same holder may claim again; bd_holders counts how often, and each claim needs its own
  // bd_unclaim.
  if (bdev->bd_holder && bdev->bd_holder != holder)
    return false;
  struct block_device *whole = bdev->bd_contains;
  if (whole != bdev) {
    // Taken while the partition's mutex is held. The order is partition first, then whole disk,
    // here as in __blkdev_get.
    mutex_lock(&whole->bd_mutex);
    // The whole disk may be unheld, held by this same holder, or marked with partition_claimed by
    // another partition. A different real holder blocks the claim.
    if (whole->bd_holder && whole->bd_holder != holder && whole->bd_holder != &partition_claimed) {
      mutex_unlock(&whole->bd_mutex);
      return false;
    }
    // Every partition claim is counted on the whole disk too. Two claims on one partition give
    // both devices a bd_holders of 2, and the marker stays until both are undone.
    whole->bd_holders++;
    // A real holder already recorded is left in place; the marker is only for a disk that nobody
    // holds.
    if (!whole->bd_holder)
      whole->bd_holder = &partition_claimed;
    mutex_unlock(&whole->bd_mutex);
  }
  bdev->bd_holder = holder;
  bdev->bd_holders++;
  return true;
}

// Undoes one bd_claim. Caller holds bdev->bd_mutex.
void bd_unclaim(struct block_device *bdev) {
  if (--bdev->bd_holders == 0)
    bdev->bd_holder = nullptr;
  struct block_device *whole = bdev->bd_contains;
  if (whole != bdev) {
    mutex_lock(&whole->bd_mutex);
    // The count covers claims made through the partitions as well as on the disk itself, so the
    // holder is cleared when the last of either kind goes.
    if (--whole->bd_holders == 0)
      whole->bd_holder = nullptr;
    mutex_unlock(&whole->bd_mutex);
  }
}

// Opens the device, or fails with its counts and claims as they were. for_part marks the nested
// call in which a partition opens its whole disk: that call makes no exclusive claim and is
// counted in bd_part_count as well.
int __blkdev_get(struct block_device *bdev, fmode_t mode, void *holder, bool for_part) {
  struct gendisk *disk = bdev->bd_disk;
  bool claimed = false;
  int ret = 0;
  mutex_lock(&bdev->bd_mutex);
  // Tested under the mutex, so a block device kept across del_gendisk gives -ENXIO instead of
  // calling the driver.
  if (!disk_up(disk)) {
    ret = -ENXIO;
    goto out;
  }
  // The claim comes before the driver's open, so a device held by someone else is refused without
  // the driver noticing.
  if (!for_part && (mode & FMODE_EXCL)) {
    if (!bd_claim(bdev, holder)) {
      ret = -EBUSY;
      goto out;
    }
    claimed = true;
  }
  if (!bdev->bd_openers) {
    if (bdev->bd_contains == bdev) {
      if (disk->fops && disk->fops->open)
        ret = disk->fops->open(bdev, mode);
    } else {
      // Only the first open of a partition reaches the whole disk; later ones just raise
      // bd_openers. The recursion is one level deep, because a whole disk contains itself.
      ret = __blkdev_get(bdev->bd_contains, mode, nullptr, true);
    }
  } else if (bdev->bd_contains == bdev && disk->fops && disk->fops->open) {
    ret = disk->fops->open(bdev, mode);
  }
  // Nothing has been counted yet, so only the claim has to be undone.
  if (ret) {
    if (claimed)
      bd_unclaim(bdev);
    goto out;
  }
  bdev->bd_openers++;
  if (for_part)
    bdev->bd_part_count++;
out:
  mutex_unlock(&bdev->bd_mutex);
  return ret;
}

// Mirrors __blkdev_get and needs the mode the device was opened with: an exclusive claim is given
// back only when FMODE_EXCL is passed again.
void __blkdev_put(struct block_device *bdev, fmode_t mode, bool for_part) {
  struct gendisk *disk = bdev->bd_disk;
  struct block_device *victim = nullptr;
  mutex_lock(&bdev->bd_mutex);
  if (for_part)
    bdev->bd_part_count--;
  if (!for_part && (mode & FMODE_EXCL) && bdev->bd_holders > 0)
    bd_unclaim(bdev);
  // The last close of a partition also closes the whole disk, matching the single nested open made
  // by its first opener.
  if (--bdev->bd_openers == 0 && bdev->bd_contains != bdev)
    victim = bdev->bd_contains;
  // Called at every close of a whole disk, as open is called at every open, and not just at the
  // last.
  if (bdev->bd_contains == bdev && disk->fops && disk->fops->release)
    disk->fops->release(disk, mode);
  mutex_unlock(&bdev->bd_mutex);
  // Done after the partition's mutex is released. The whole disk's device is still there, because
  // the partition's device holds a reference on it.
  if (victim)
    __blkdev_put(victim, mode, true);
}

}  // namespace

// ---- Queues ----

void blk_queue_flag_set(unsigned int flag, struct request_queue *q) {
  // `flag` is a bit number, not a mask. The sequentially consistent order is what lets
  // blk_queue_enter and blk_cleanup_queue rely on the dying flag and the usage counter being seen
  // in order.
  __atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) {
  __atomic_fetch_and(&q->queue_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

// Returns whether the bit was set before, so among several callers exactly one sees false for a
// bit that was clear.
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q) {
  return (__atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST) & (1UL << flag)) != 0;
}

// The limits of a queue whose driver has set nothing. The zeroes for write-same and write-zeroes
// make generic_make_request_checks refuse those operations until the driver raises them.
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
  lim->bounce_pfn = (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT);
  lim->alignment_offset = 0;
  lim->misaligned = 0;
}

// Returns a queue with one reference, which blk_cleanup_queue later drops, or null when memory or
// the injected allocation fails. A lock passed in is used in place of the built-in one and must
// live as long as the queue is in use.
struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node_id, spinlock_t *lock,
                                           SNX_CALL_SITE_DEF) {
  if (gfpflags_allow_blocking(gfp))
    __might_sleep(call_file, call_line);
  if (alloc_should_fail(ALLOC_CACHE, "request_queue"))
    return nullptr;
  struct request_queue *q = new (std::nothrow) request_queue();
  if (!q)
    return nullptr;
  q->queue_lock = lock ? lock : &q->__queue_lock;
  q->node = node_id;
  // A mask, so 511 asks for 512-byte alignment.
  q->dma_alignment = 511;
  blk_set_default_limits(&q->limits);
  atomic_set(&q->refcount, 1);
  return q;
}

struct request_queue *blk_alloc_queue(gfp_t gfp, SNX_CALL_SITE_DEF) {
  return blk_alloc_queue_node(gfp, NUMA_NO_NODE, nullptr, call_file, call_line);
}

// Refuses a dying queue. The caller must already know that the queue's memory is alive, since the
// flag is read before the count is raised.
bool blk_get_queue(struct request_queue *q) {
  if (blk_queue_dying(q))
    return false;
  atomic_inc(&q->refcount);
  return true;
}

// Null is accepted.
void blk_put_queue(struct request_queue *q) {
  if (q && atomic_dec_and_test(&q->refcount))
    delete q;
}

// The order matters: the dying flag turns new bios away, the wait lets those inside the request
// function leave, and only then is the queue dead and the creator's reference dropped. Must not be
// called from the queue's own request function, whose count would keep the wait from ending. An
// added disk may keep the memory alive afterwards.
void blk_cleanup_queue(struct request_queue *q, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  blk_queue_flag_set(QUEUE_FLAG_DYING, q);
  wait_event(q->mq_freeze_wq, atomic_read(&q->q_usage_counter) == 0);
  blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
  blk_put_queue(q);
}

// Returns once no bio is inside the request function. Freezes nest: after two of them, bios wait
// until the second blk_mq_unfreeze_queue brings the depth back to 0.
void blk_mq_freeze_queue(struct request_queue *q, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  atomic_inc(&q->mq_freeze_depth);
  wait_event(q->mq_freeze_wq, atomic_read(&q->q_usage_counter) == 0);
}

void blk_mq_unfreeze_queue(struct request_queue *q) {
  if (atomic_dec_and_test(&q->mq_freeze_depth))
    wake_up_all(&q->mq_freeze_wq);
}

// Resets the DMA alignment and all limits, so a driver calls this before the other setters. The
// pointer changes under queue_lock because generic_make_request reads it under that lock.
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
  // Compared in bytes: a request must be able to hold one page. With 4096-byte pages, 4 sectors
  // are 2048 bytes and are raised to 8.
  if ((max_hw_sectors << 9) < PAGE_SIZE) {
    max_hw_sectors = 1U << (PAGE_SHIFT - 9);
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_hw_sectors);
  }
  limits->max_hw_sectors = max_hw_sectors;
  // The hardware limit is stored as given, while the limit used for requests is also capped by the
  // device limit, where 0 means none, and by BLK_DEF_MAX_SECTORS.
  unsigned int max_sectors = max_hw_sectors;
  if (limits->max_dev_sectors && limits->max_dev_sectors < max_sectors)
    max_sectors = limits->max_dev_sectors;
  limits->max_sectors = min_t(unsigned int, max_sectors, BLK_DEF_MAX_SECTORS);
}

// A limit of 0 segments would allow no data at all, so it becomes 1.
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, (unsigned int)max_segments);
  }
  q->limits.max_segments = max_segments;
}

// A segment must be able to hold a whole page; smaller sizes are raised to PAGE_SIZE.
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
  if (max_size < PAGE_SIZE) {
    max_size = PAGE_SIZE;
    printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_size);
  }
  q->limits.max_segment_size = max_size;
}

// The mask is one less than the boundary. With 4096-byte pages a mask of 1 becomes 4095, so that a
// page never has to be split.
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask) {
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

// Stored as a page frame number, so the part of the address below a page is dropped.
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr) {
  q->limits.bounce_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
}

// Keeps logical <= physical <= io_min by raising the larger ones. Setting 4096 on default limits
// moves all three from 512 to 4096. The physical size is settled first, because io_min is compared
// with it.
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size) {
  q->limits.logical_block_size = size;
  if (q->limits.physical_block_size < size)
    q->limits.physical_block_size = size;
  if (q->limits.io_min < q->limits.physical_block_size)
    q->limits.io_min = q->limits.physical_block_size;
}

// A size below the logical one is replaced by it: 512 on a queue with 4096-byte logical blocks
// gives 4096. io_min is raised when needed but not lowered.
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
  q->limits.physical_block_size = size;
  if (q->limits.physical_block_size < q->limits.logical_block_size)
    q->limits.physical_block_size = q->limits.logical_block_size;
  if (q->limits.io_min < q->limits.physical_block_size)
    q->limits.io_min = q->limits.physical_block_size;
}

// Changes only the limits; QUEUE_FLAG_DISCARD is set separately.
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

// The WC flag decides what happens to flushes. While it is clear, generic_make_request_checks
// strips both REQ_PREFLUSH and REQ_FUA, whatever the FUA flag says.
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

// ---- Submission ----

blk_qc_t generic_make_request(struct bio *bio, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  // On false the bio has already been ended, so there is nothing left to report.
  if (!generic_make_request_checks(bio))
    return BLK_QC_T_NONE;
  // Pinned before it may be parked below, so its disk and queue last until the loop gets to it.
  bio_pin_disk(bio);

  struct task_struct *task = get_current();
  // A submission from inside a request function is only queued for the loop further up the stack.
  // This keeps stacked drivers from recursing, and it means that the bio has not been handled when
  // the call returns.
  if (task->bio_list) {
    bio_list_add(&task->bio_list[0], bio);
    return BLK_QC_T_NONE;
  }

  // lists[0]: what the request function now running submits; lists[1]: what was pending
  // before it ran.
  struct bio_list lists[2];
  bio_list_init(&lists[0]);
  bio_list_init(&lists[1]);
  // From here until it is cleared, bios submitted by this task take the branch above.
  task->bio_list = lists;
  blk_qc_t ret = BLK_QC_T_NONE;
  bool first = true;
  do {
    struct request_queue *q = bio->bi_disk->queue;
    // The bio may be gone when the request function returns, and with it the last hold on its
    // disk and queue.
    atomic_inc(&q->refcount);
    if (blk_queue_enter(q) == 0) {
      // What was pending is set aside and lists[0] emptied, so that afterwards it holds just what
      // this one call submitted.
      lists[1] = lists[0];
      bio_list_init(&lists[0]);
      unsigned long flags;
      spin_lock_irqsave(q->queue_lock, flags);
      // The pointer is copied under the lock and called without it, since the function may sleep
      // and submit more. A swap therefore takes effect from the next bio on.
      make_request_fn *mfn = q->make_request_fn;
      spin_unlock_irqrestore(q->queue_lock, flags);
      blk_qc_t r = BLK_QC_T_NONE;
      if (mfn)
        r = mfn(q, bio);
      else
        bio_io_error(bio);
      // The submitter gets the value for its own bio, not for those that the request functions
      // added.
      if (first)
        ret = r;
      blk_queue_exit(q);

      struct bio_list lower, same;
      bio_list_init(&lower);
      bio_list_init(&same);
      struct bio *next;
      // Sorts what the function submitted. Bios for other queues go first, so work passed down a
      // stack finishes before more is started at the same level; then come those for this queue,
      // then what was pending before. Order within each group is kept.
      while ((next = bio_list_pop(&lists[0])) != nullptr) {
        if (next->bi_disk->queue == q)
          bio_list_add(&same, next);
        else
          bio_list_add(&lower, next);
      }
      bio_list_merge(&lists[0], &lower);
      bio_list_merge(&lists[0], &same);
      bio_list_merge(&lists[0], &lists[1]);
    } else {
      // The queue is dying: the bio was accepted by the checks but can no longer go in, so it ends
      // with an error.
      bio_io_error(bio);
    }
    // May free the queue, so q is not used after this.
    blk_put_queue(q);
    first = false;
    bio = bio_list_pop(&lists[0]);
  } while (bio);
  // The lists live in this stack frame, so the pointer must be gone before returning.
  task->bio_list = nullptr;
  return ret;
}

// Within a plug already active, the outer plug stays in charge. The inner one is not installed,
// and blk_finish_plug then ignores it because the pointers differ.
void blk_start_plug(struct blk_plug *plug) {
  struct task_struct *task = get_current();
  if (task->plug)
    return;
  INIT_LIST_HEAD(&plug->cb_list);
  task->plug = plug;
}

void blk_flush_plug(struct task_struct *task, bool from_schedule) {
  struct blk_plug *plug = task->plug;
  if (!plug)
    return;
  // A callback may submit bios that plug again: each round takes what is there.
  while (!list_empty(&plug->cb_list)) {
    // The callbacks are moved to a private list first, so one that adds to the plug while running
    // does not disturb this walk.
    LIST_HEAD(callbacks);
    while (!list_empty(&plug->cb_list))
      list_move_tail(plug->cb_list.next, &callbacks);
    while (!list_empty(&callbacks)) {
      struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
      // Unlinked before the call and freed after it, so a callback must neither free its entry nor
      // keep a pointer to it.
      list_del(&cb->list);
      cb->callback(cb, from_schedule);
      free(cb);
    }
  }
}

void blk_finish_plug(struct blk_plug *plug) {
  struct task_struct *task = get_current();
  if (task->plug != plug)
    return;
  // The plug is still installed during the flush: what the callbacks plug again is picked up by
  // the flush's outer loop before the pointer is cleared.
  blk_flush_plug(task, false);
  task->plug = nullptr;
}

// Finds or creates the entry for this pair of function and data. Null means no plug or no memory,
// and the caller must then handle its I/O at once. `size` may exceed the header, so a driver can
// put blk_plug_cb first in a larger struct and find the rest zeroed.
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size) {
  struct blk_plug *plug = get_current()->plug;
  struct blk_plug_cb *cb;

  if (!plug)
    return nullptr;
  list_for_each_entry(cb, &plug->cb_list, list) {
    if (cb->callback == unplug && cb->data == data)
      return cb;
  }
  if ((size_t)size < sizeof(*cb))
    size = (int)sizeof(*cb);
  // The platform's own memory, outside the kernel's accounting and fault injection: a plug is
  // bookkeeping of the submitter, not an allocation the driver makes.
  cb = (struct blk_plug_cb *)calloc(1, (size_t)size);
  if (!cb)
    return nullptr;
  cb->callback = unplug;
  cb->data = data;
  // Added at the head, so callbacks run with the newest entry first.
  list_add(&cb->list, &plug->cb_list);
  return cb;
}

blk_qc_t submit_bio(struct bio *bio, SNX_CALL_SITE_DEF) {
  return generic_make_request(bio, call_file, call_line);
}

int submit_bio_wait(struct bio *bio, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct completion done;
  // Both fields are overwritten, so a handler set by the caller does not run. The bio's reference
  // stays with the caller, who must put it after the status has been read.
  bio->bi_private = &done;
  bio->bi_end_io = submit_bio_wait_endio;
  bio->bi_opf |= REQ_SYNC;
  submit_bio(bio, call_file, call_line);
  wait_for_completion(&done, call_file, call_line);
  return blk_status_to_errno(bio->bi_status);
}

// ---- Disks ----

struct gendisk *__alloc_disk_node(int minors, int node_id, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  // 0 is allowed and gives a disk with no room for partitions.
  if (minors < 0 || minors > (int)MINORMASK + 1)
    return nullptr;
  if (alloc_should_fail(ALLOC_KMALLOC, nullptr))
    return nullptr;
  struct gendisk *disk = new (std::nothrow) gendisk();
  if (!disk)
    return nullptr;
  // Even with 0 minors the table needs slot 0 for the whole disk.
  int slots = minors > 0 ? minors : 1;
  disk->part_tbl = new (std::nothrow) struct hd_struct *[slots]();
  if (!disk->part_tbl) {
    delete disk;
    return nullptr;
  }
  disk->minors = minors;
  disk->node_id = node_id;
  // Slot 0 is the embedded part0, so looking up partition 0 works like the others; free_disk must
  // not delete it.
  disk->part_tbl[0] = &disk->part0;
  atomic_set(&disk->refcount, 1);
  return disk;
}

// Adds a partition before or after the disk is added. Returns it, or an ERR_PTR: -EINVAL for a bad
// number or range, -EBUSY for a taken slot or an overlap, -ENOMEM when allocation fails. The
// capacity must be set first, as the range is checked against it.
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
                                SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  // start + len < start catches a sum that wraps around and would otherwise look small enough to
  // fit.
  if (partno < 1 || partno >= disk->minors || len == 0 || start + len < start ||
      start + len > get_capacity(disk))
    return (struct hd_struct *)ERR_PTR(-EINVAL);
  if (alloc_should_fail(ALLOC_KMALLOC, nullptr))
    return (struct hd_struct *)ERR_PTR(-ENOMEM);
  struct hd_struct *part = new (std::nothrow) hd_struct();
  if (!part)
    return (struct hd_struct *)ERR_PTR(-ENOMEM);
  part->start_sect = start;
  part->nr_sects = len;
  part->partno = partno;

  block_registry &r = registry();
  spin_lock(&r.lock);
  for (int i = 1; i < disk->minors; i++) {
    struct hd_struct *other = disk->part_tbl[i];
    // Ranges exclude their end. With 0 to 500 present, a start of 500 gives 500 < 500 and passes,
    // while 400 with 200 sectors overlaps.
    if (other && (i == partno || (start < other->start_sect + other->nr_sects &&
                                  other->start_sect < start + len))) {
      spin_unlock(&r.lock);
      delete part;
      return (struct hd_struct *)ERR_PTR(-EBUSY);
    }
  }
  // On a disk that is not up yet, the number is assigned by device_add_disk instead.
  if (disk_up(disk)) {
    part->devt = MKDEV(disk->major, disk->first_minor + partno);
    r.devs[part->devt] = {disk, partno};
  }
  // Stored last, with release order, because part_lookup reads the slot without the lock.
  __atomic_store_n(&disk->part_tbl[partno], part, __ATOMIC_RELEASE);
  spin_unlock(&r.lock);
  return part;
}

// The result is borrowed, not counted; it stays valid as long as the caller keeps the disk alive.
struct hd_struct *disk_get_part(struct gendisk *disk, int partno) {
  return part_lookup(disk, partno);
}

// Has no return value: when the disk is already up or its first number is taken, it logs an error
// and changes nothing.
void device_add_disk(struct device *parent, struct gendisk *disk, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  (void)parent;
  block_registry &r = registry();
  dev_t devt = MKDEV(disk->major, disk->first_minor);
  spin_lock(&r.lock);
  if (disk_up(disk) || r.devs.count(devt)) {
    spin_unlock(&r.lock);
    printk(KERN_ERR "device_add_disk: %s: device number %u:%u already in use\n", disk->disk_name,
           MAJOR(devt), MINOR(devt));
    return;
  }
  // Taken once per disk. The reference survives del_gendisk and is dropped by free_disk, so adding
  // the disk again must not take another.
  if (disk->queue && !disk->queue_held) {
    atomic_inc(&disk->queue->refcount);
    disk->queue_held = true;
  }
  // The registration holds the disk until del_gendisk.
  atomic_inc(&disk->refcount);
  disk->part0.devt = devt;
  r.devs[devt] = {disk, 0};
  for (int i = 1; i < disk->minors; i++) {
    struct hd_struct *part = disk->part_tbl[i];
    if (!part)
      continue;
    part->devt = MKDEV(disk->major, disk->first_minor + i);
    r.devs[part->devt] = {disk, i};
  }
  // Set last, once the numbers are in the map, since disk_up is also tested without the lock.
  __atomic_fetch_or(&disk->flags, GENHD_FL_UP, __ATOMIC_SEQ_CST);
  spin_unlock(&r.lock);
}

// Does nothing on a disk that is not up, so a second call is harmless. Devices and bios still held
// keep the disk's memory; only new lookups and I/O fail.
void del_gendisk(struct gendisk *disk, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  block_registry &r = registry();
  spin_lock(&r.lock);
  if (!disk_up(disk)) {
    spin_unlock(&r.lock);
    return;
  }
  __atomic_fetch_and(&disk->flags, ~GENHD_FL_UP, __ATOMIC_SEQ_CST);
  for (auto it = r.devs.begin(); it != r.devs.end();) {
    if (it->second.disk == disk)
      it = r.devs.erase(it);
    else
      ++it;
  }
  for (auto it = r.bdevs.begin(); it != r.bdevs.end();) {
    if (it->second->bd_disk == disk) {
      // Tells a later bdput not to erase by number, since by then the number may belong to a block
      // device of another disk.
      it->second->bd_hashed = false;
      it = r.bdevs.erase(it);
    } else {
      ++it;
    }
  }
  spin_unlock(&r.lock);
  // Drops the registration's reference outside the lock, because it can be the last one and free
  // the disk.
  put_disk(disk);
}

// Passes null through without counting.
struct gendisk *get_disk_and_module(struct gendisk *disk) {
  if (disk)
    atomic_inc(&disk->refcount);
  return disk;
}

void put_disk(struct gendisk *disk) {
  if (disk && atomic_dec_and_test(&disk->refcount))
    free_disk(disk);
}

// The reference is taken while the lock is held, so del_gendisk cannot drop the last one in
// between. The caller must put_disk the result. On failure *partno is left unset.
struct gendisk *get_gendisk(dev_t dev, int *partno) {
  block_registry &r = registry();
  struct gendisk *disk = nullptr;
  spin_lock(&r.lock);
  auto it = r.devs.find(dev);
  if (it != r.devs.end()) {
    disk = get_disk_and_module(it->second.disk);
    *partno = it->second.partno;
  }
  spin_unlock(&r.lock);
  return disk;
}

char *disk_name(struct gendisk *disk, int partno, char *buf) {
  size_t len = strnlen(disk->disk_name, DISK_NAME_LEN - 1);
  std::string name(disk->disk_name, len);
  // A 'p' separates the number when the disk name ends in a digit: loop0 with partition 1 gives
  // loop0p1, while tbd gives tbd1. The buffer must have room for BDEVNAME_SIZE bytes.
  if (partno) {
    if (len && isdigit((unsigned char)name[len - 1]))
      name += 'p';
    name += std::to_string(partno);
  }
  snprintf(buf, BDEVNAME_SIZE, "%s", name.c_str());
  return buf;
}

// ---- Block devices ----

struct block_device *bdget(dev_t dev, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  block_registry &r = registry();
  spin_lock(&r.lock);
  // One block_device exists per registered number, so a second lookup shares the first one's
  // object and adds a reference.
  auto found = r.bdevs.find(dev);
  if (found != r.bdevs.end()) {
    struct block_device *bdev = found->second;
    atomic_inc(&bdev->bd_refs);
    spin_unlock(&r.lock);
    return bdev;
  }
  auto slot = r.devs.find(dev);
  if (slot == r.devs.end()) {
    spin_unlock(&r.lock);
    return nullptr;
  }
  // Keeps the disk alive across the unlocked part; the new block device takes over this reference.
  struct gendisk *disk = get_disk_and_module(slot->second.disk);
  int partno = slot->second.partno;
  spin_unlock(&r.lock);

  // Allocation and the whole-disk lookup may sleep: done unlocked, then the number is looked up
  // again, since another bdget or a del_gendisk may have come in between.
  struct block_device *whole = nullptr;
  if (partno) {
    // The nested call looks up partition 0, so it goes no further down. The reference it returns
    // becomes the partition's hold on bd_contains.
    whole = bdget(MKDEV(disk->major, disk->first_minor), call_file, call_line);
    if (!whole) {
      put_disk(disk);
      return nullptr;
    }
  }
  struct block_device *bdev = nullptr;
  if (!alloc_should_fail(ALLOC_CACHE, "bdev_cache"))
    bdev = new (std::nothrow) block_device();
  if (!bdev) {
    if (whole)
      bdput(whole);
    put_disk(disk);
    return nullptr;
  }
  bdev->bd_dev = dev;
  bdev->bd_disk = disk;
  bdev->bd_partno = (u8)partno;
  bdev->bd_part = part_lookup(disk, partno);
  bdev->bd_queue = disk->queue;
  bdev->bd_contains = whole ? whole : bdev;
  bdev->bd_block_size = queue_logical_block_size(disk->queue);
  atomic_set(&bdev->bd_refs, 1);

  struct block_device *result = bdev;
  spin_lock(&r.lock);
  found = r.bdevs.find(dev);
  slot = r.devs.find(dev);
  // Three outcomes: another thread published the device first and its object is used; the number
  // is gone or now belongs to a different disk, giving null; or this object is published.
  if (found != r.bdevs.end()) {
    atomic_inc(&found->second->bd_refs);
    result = found->second;
  } else if (slot == r.devs.end() || slot->second.disk != disk) {
    result = nullptr;
  } else {
    bdev->bd_hashed = true;
    r.bdevs[dev] = bdev;
  }
  spin_unlock(&r.lock);
  // Runs after unlocking, since free_bdev can take the registry lock. It also returns the
  // references on the disk and the whole-disk device.
  if (result != bdev)
    free_bdev(bdev);
  return result;
}

void bdput(struct block_device *bdev) {
  if (!bdev)
    return;
  block_registry &r = registry();
  spin_lock(&r.lock);
  // Lowered under the lock so that bdget cannot find the device between the count reaching zero
  // and its removal from the map.
  bool last = atomic_dec_and_test(&bdev->bd_refs);
  if (last && bdev->bd_hashed) {
    r.bdevs.erase(bdev->bd_dev);
    bdev->bd_hashed = false;
  }
  spin_unlock(&r.lock);
  // Outside the lock, because freeing a partition's device calls bdput for the whole disk and the
  // spinlock cannot be taken twice.
  if (last)
    free_bdev(bdev);
}

// Takes no lock, so the caller must already hold a reference.
struct block_device *bdgrab(struct block_device *bdev) {
  atomic_inc(&bdev->bd_refs);
  return bdev;
}

struct block_device *bdget_disk(struct gendisk *disk, int partno, SNX_CALL_SITE_DEF) {
  struct hd_struct *part = part_lookup(disk, partno);
  if (!part || !disk_up(disk))
    return nullptr;
  return bdget(MKDEV(disk->major, disk->first_minor + partno), call_file, call_line);
}

// Takes over the caller's reference: on failure it is dropped here, on success blkdev_put drops
// it.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  int ret = __blkdev_get(bdev, mode, holder, false);
  if (ret)
    bdput(bdev);
  return ret;
}

void blkdev_put(struct block_device *bdev, fmode_t mode, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  __blkdev_put(bdev, mode, false);
  bdput(bdev);
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder, SNX_CALL_SITE_DEF) {
  struct block_device *bdev = bdget(dev, call_file, call_line);
  if (!bdev)
    return (struct block_device *)ERR_PTR(-ENXIO);
  int ret = blkdev_get(bdev, mode, holder, call_file, call_line);
  if (ret)
    return (struct block_device *)ERR_PTR(ret);
  return bdev;
}

int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) {
  might_sleep();
  struct gendisk *disk = bdev->bd_disk;
  if (!disk->fops || !disk->fops->ioctl)
    return -ENOTTY;
  return disk->fops->ioctl(bdev, mode, cmd, arg);
}

int set_blocksize(struct block_device *bdev, int size, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  // A power of two shares no bits with the number below it: 1536 & 1535 is 1024, so 1536 is
  // refused.
  if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
    return -EINVAL;
  if (size < bdev_logical_block_size(bdev))
    return -EINVAL;
  mutex_lock(&bdev->bd_mutex, call_file, call_line);
  bdev->bd_block_size = (unsigned int)size;
  mutex_unlock(&bdev->bd_mutex);
  return 0;
}

const char *bdevname(struct block_device *bdev, char *buf) {
  return disk_name(bdev->bd_disk, bdev->bd_partno, buf);
}

// ---- Majors ----

int register_blkdev(unsigned int major, const char *name, SNX_CALL_SITE_DEF) {
  major_registry &m = majors();
  mutex_lock(&m.lock, call_file, call_line);
  int ret = 0;
  if (major == 0) {
    unsigned int index;
    // Major 0 asks for a free number, searched from 254 down to 1 and returned to the caller. A
    // fixed major returns 0 on success.
    for (index = 254; index > 0; index--) {
      if (!m.names.count(index))
        break;
    }
    if (index == 0) {
      printk(KERN_WARNING "register_blkdev: failed to get major for %s\n", name);
      ret = -EBUSY;
    } else {
      m.names[index] = name;
      ret = (int)index;
    }
  } else if (major >= BLKDEV_MAJOR_MAX) {
    printk(KERN_ERR
           "register_blkdev: major requested (%u) is greater than the maximum (%u) for %s\n",
           major, BLKDEV_MAJOR_MAX - 1, name);
    ret = -EINVAL;
  } else if (m.names.count(major)) {
    printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
    ret = -EBUSY;
  } else {
    m.names[major] = name;
  }
  mutex_unlock(&m.lock);
  return ret;
}

void unregister_blkdev(unsigned int major, const char *name, SNX_CALL_SITE_DEF) {
  major_registry &m = majors();
  mutex_lock(&m.lock, call_file, call_line);
  auto it = m.names.find(major);
  // The name must match the registered one, so a driver cannot release a major that belongs to
  // another.
  if (it == m.names.end() || it->second != name)
    printk(KERN_WARNING "unregister_blkdev: major %u is not registered as %s\n", major, name);
  else
    m.names.erase(it);
  mutex_unlock(&m.lock);
}

const char *blkdev_major_name(unsigned int major, char *buf, size_t len) {
  major_registry &m = majors();
  mutex_lock(&m.lock);
  auto it = m.names.find(major);
  const char *ret = nullptr;
  if (it != m.names.end()) {
    // Copied while the mutex is held, since the stored string may go away once it is released.
    snprintf(buf, len, "%s", it->second.c_str());
    ret = buf;
  }
  mutex_unlock(&m.lock);
  return ret;
}

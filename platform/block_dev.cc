/*
 * Keeps one reference-counted object per device number in the registry's bdevs table and runs
 * opens, closes and exclusive claims on it. bdget finds or builds the object, blkdev_get opens it,
 * and blkdev_put closes it and drops the reference the open owned. A partition's object holds a
 * reference on its whole disk's object, and its first open and last close are passed on to that
 * object. r.lock guards the table; each device's bd_mutex guards its open and claim state, and a
 * partition's is taken before its whole disk's.
 */
#include "platform/block_dev.h"

#include <new>

#include "platform/blk.h"
#include "platform/slab.h"
#include "platform/wait.h"

namespace {

// Must run without r.lock held, because bdput on the whole disk takes it. That recursion ends
// after one level, since a whole disk contains itself.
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
  if (bdev->bd_holder && bdev->bd_holder != holder)
    return false;
  struct block_device *whole = bdev->bd_contains;
  if (whole != bdev) {
    // Taken while the partition's own bd_mutex is held; locking in the opposite order elsewhere
    // could deadlock.
    mutex_lock(&whole->bd_mutex);
    if (whole->bd_holder && whole->bd_holder != holder && whole->bd_holder != &partition_claimed) {
      mutex_unlock(&whole->bd_mutex);
      return false;
    }
    // Each partition claim also counts on the whole disk, so with two partitions claimed its
    // bd_holders is 2 and the marker stays until both are released.
    whole->bd_holders++;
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
    if (--whole->bd_holders == 0)
      whole->bd_holder = nullptr;
    mutex_unlock(&whole->bd_mutex);
  }
}

// With for_part set, this is a partition's first open reaching its whole disk: the claim is
// skipped, because bd_claim has already counted it there, and bd_part_count goes up.
int __blkdev_get(struct block_device *bdev, fmode_t mode, void *holder, bool for_part) {
  struct gendisk *disk = bdev->bd_disk;
  bool claimed = false;
  int ret = 0;
  mutex_lock(&bdev->bd_mutex);
  if (!disk_up(disk)) {
    ret = -ENXIO;
    goto out;
  }
  if (!for_part && (mode & FMODE_EXCL)) {
    if (!bd_claim(bdev, holder)) {
      ret = -EBUSY;
      goto out;
    }
    claimed = true;
  }
  // A whole disk calls the driver's open on every open, a partition only passes on its first.
  // Opening a partition twice leaves its bd_openers at 2 but adds just 1 to the whole disk's.
  if (!bdev->bd_openers) {
    if (bdev->bd_contains == bdev) {
      if (disk->fops && disk->fops->open)
        ret = disk->fops->open(bdev, mode);
    } else {
      ret = __blkdev_get(bdev->bd_contains, mode, nullptr, true);
    }
  } else if (bdev->bd_contains == bdev && disk->fops && disk->fops->open) {
    ret = disk->fops->open(bdev, mode);
  }
  // bd_openers has not been raised yet, so the claim is all there is to undo.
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

// `mode` must carry FMODE_EXCL exactly when the matching open did, or the claim count drifts.
void __blkdev_put(struct block_device *bdev, fmode_t mode, bool for_part) {
  struct gendisk *disk = bdev->bd_disk;
  struct block_device *victim = nullptr;
  mutex_lock(&bdev->bd_mutex);
  if (for_part)
    bdev->bd_part_count--;
  if (!for_part && (mode & FMODE_EXCL) && bdev->bd_holders > 0)
    bd_unclaim(bdev);
  // The whole disk is closed only after this mutex is released; the caller's reference on the
  // partition keeps it alive until then.
  if (--bdev->bd_openers == 0 && bdev->bd_contains != bdev)
    victim = bdev->bd_contains;
  if (bdev->bd_contains == bdev && disk->fops && disk->fops->release)
    disk->fops->release(disk, mode);
  mutex_unlock(&bdev->bd_mutex);
  if (victim)
    __blkdev_put(victim, mode, true);
}

}  // namespace

// Takes no lock itself, although bdget and bdput touch this table under r.lock, so the caller must
// hold it.
void bdev_unhash_disk(struct gendisk *disk) {
  block_registry &r = blk_registry();
  for (auto it = r.bdevs.begin(); it != r.bdevs.end();) {
    if (it->second->bd_disk == disk) {
      // Cleared so that a later final bdput does not erase a newer object registered under the
      // same number.
      it->second->bd_hashed = false;
      it = r.bdevs.erase(it);
    } else {
      ++it;
    }
  }
}

struct block_device *bdget(dev_t dev, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  block_registry &r = blk_registry();
  spin_lock(&r.lock);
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
  // The reference taken under the lock keeps the disk alive through the unlocked stretch;
  // free_bdev or a failure path drops it.
  struct gendisk *disk = get_disk_and_module(slot->second.disk);
  int partno = slot->second.partno;
  spin_unlock(&r.lock);

  // Allocation and the whole-disk lookup may sleep: done unlocked, then the number is looked up
  // again, since another bdget or a del_gendisk may have come in between.
  struct block_device *whole = nullptr;
  // Recurses once at most: first_minor is partition 0, which skips this branch.
  if (partno) {
    whole = bdget(MKDEV(disk->major, disk->first_minor), call_file, call_line);
    if (!whole) {
      put_disk(disk);
      return nullptr;
    }
  }
  struct block_device *bdev = nullptr;
  // The empty parentheses zero the object, so the open, claim and freeze counts start at 0.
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
  bdev->bd_part = disk_get_part(disk, partno);
  bdev->bd_queue = disk->queue;
  bdev->bd_contains = whole ? whole : bdev;
  bdev->bd_block_size = queue_logical_block_size(disk->queue);
  atomic_set(&bdev->bd_refs, 1);

  struct block_device *result = bdev;
  spin_lock(&r.lock);
  found = r.bdevs.find(dev);
  slot = r.devs.find(dev);
  // If another caller registered the number first, its object wins; if the number is gone or now
  // belongs to a different disk, the result is null.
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
  // The unused object was never hashed, and freeing it returns its disk and whole-disk references.
  if (result != bdev)
    free_bdev(bdev);
  return result;
}

void bdput(struct block_device *bdev) {
  if (!bdev)
    return;
  block_registry &r = blk_registry();
  spin_lock(&r.lock);
  // Dropping the count and erasing the entry under one lock means bdget can never find an object
  // whose count has reached zero.
  bool last = atomic_dec_and_test(&bdev->bd_refs);
  if (last && bdev->bd_hashed) {
    r.bdevs.erase(bdev->bd_dev);
    bdev->bd_hashed = false;
  }
  spin_unlock(&r.lock);
  if (last)
    free_bdev(bdev);
}

// The caller must already hold a reference, since nothing here stops a concurrent final bdput.
struct block_device *bdgrab(struct block_device *bdev) {
  atomic_inc(&bdev->bd_refs);
  return bdev;
}

struct block_device *bdget_disk(struct gendisk *disk, int partno, SNX_CALL_SITE_DEF) {
  struct hd_struct *part = disk_get_part(disk, partno);
  if (!part || !disk_up(disk))
    return nullptr;
  return bdget(MKDEV(disk->major, disk->first_minor + partno), call_file, call_line);
}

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
  // No bdput here: blkdev_get has already dropped the reference.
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
  // A power of two shares no bits with its predecessor: 4096 & 4095 is 0, while 1536 & 1535 is
  // 1024 and is refused.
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

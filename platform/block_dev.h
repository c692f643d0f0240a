// Block devices: the one object per device number in use that opens, closes and exclusive
// claims go through, and its lookup by number.
#ifndef SNX_PLATFORM_BLOCK_DEV_H
#define SNX_PLATFORM_BLOCK_DEV_H

#include "platform/blk_settings.h"
#include "platform/genhd.h"
#include "platform/types.h"
#include "platform/wait.h"

struct super_block;

// ---- Open modes (spelled as platform/fs.h spells them, so both may be included) ----

#ifndef FMODE_READ
#define FMODE_READ 0x1u
#endif
#ifndef FMODE_WRITE
#define FMODE_WRITE 0x2u
#endif
#ifndef FMODE_LSEEK
#define FMODE_LSEEK 0x4u
#endif
#ifndef FMODE_PREAD
#define FMODE_PREAD 0x8u
#endif
#ifndef FMODE_PWRITE
#define FMODE_PWRITE 0x10u
#endif
#ifndef FMODE_EXEC
#define FMODE_EXEC 0x20u
#endif
#ifndef FMODE_NDELAY
#define FMODE_NDELAY 0x40u
#endif
#ifndef FMODE_EXCL
#define FMODE_EXCL 0x80u
#endif

// ---- Block devices ----

// One per device number in use, shared by every holder of that number. Opened by blkdev_get.
struct block_device {
  dev_t bd_dev;
  struct block_device *bd_contains;  // the whole-disk device (itself for a whole disk),
                                     // referenced by a partition; fixed at bdget
  struct gendisk *bd_disk;           // referenced; fixed at bdget
  struct hd_struct *bd_part;         // fixed at bdget, lives as long as bd_disk
  u8 bd_partno;
  struct request_queue *bd_queue;  // bd_disk's queue
  unsigned int bd_block_size;      // guarded by bd_mutex

  struct mutex bd_mutex;  // serialises open and close
  int bd_openers;         // guarded by bd_mutex
  int bd_part_count;      // open partitions of a whole disk; guarded by bd_mutex
  void *bd_holder;        // exclusive (FMODE_EXCL) holder; guarded by bd_mutex
  int bd_holders;         // guarded by bd_mutex

  struct super_block *bd_super;    // the file system mounted on it; the file system layer's
  struct mutex bd_fsfreeze_mutex;  // serialises freeze and thaw
  int bd_fsfreeze_count;           // guarded by bd_fsfreeze_mutex

  // Platform: references (bdget/bdput and opens); freed at zero.
  atomic_t bd_refs;
  bool bd_hashed;  // findable by bdget; guarded by the platform's block-device lock
};

// The referenced block device of `dev` when an added disk holds that number, else NULL. The
// same object for the same number while anyone holds it. May sleep.
struct block_device *bdget(dev_t dev, SNX_CALL_SITE);
// Drops a reference; the last frees it (and its references on the disk and the whole disk's
// device). May sleep.
void bdput(struct block_device *bdev);
struct block_device *bdgrab(struct block_device *bdev);
// bdget of partition `partno` of an added disk.
struct block_device *bdget_disk(struct gendisk *disk, int partno, SNX_CALL_SITE);

// Opens: runs fops->open as the kernel does and returns its negative result; -ENXIO when the
// disk is gone; -EBUSY when another holder has it exclusively (FMODE_EXCL). On failure the
// caller's reference is dropped; on success it belongs to the open, and blkdev_put drops it.
// May sleep.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder, SNX_CALL_SITE);
void blkdev_put(struct block_device *bdev, fmode_t mode, SNX_CALL_SITE);
// bdget + blkdev_get: the opened device or an ERR_PTR (-ENXIO when no disk holds `dev`).
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder, SNX_CALL_SITE);
// The disk's ioctl, or -ENOTTY when it has none. May sleep.
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) {
  return bdev->bd_queue;
}
static inline unsigned short bdev_logical_block_size(struct block_device *bdev) {
  return queue_logical_block_size(bdev_get_queue(bdev));
}
static inline unsigned int bdev_physical_block_size(struct block_device *bdev) {
  return queue_physical_block_size(bdev_get_queue(bdev));
}
// 0, or -EINVAL when `size` is not a power of two from the logical block size to PAGE_SIZE.
int set_blocksize(struct block_device *bdev, int size, SNX_CALL_SITE);
const char *bdevname(struct block_device *bdev, char *buf);

#endif  // SNX_PLATFORM_BLOCK_DEV_H

// Inside the block layer only: the registry that its disk and block-device units share.
#ifndef SNX_PLATFORM_BLK_H
#define SNX_PLATFORM_BLK_H

#include <map>

#include "platform/block_dev.h"
#include "platform/genhd.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Device numbers of added disks and the block devices in use. Lookups never sleep, and
// completions may drop the last reference of a disk, so a spinlock guards them.
struct block_registry {
  spinlock_t lock;
  struct disk_slot {
    struct gendisk *disk;
    int partno;
  };
  std::map<dev_t, disk_slot> devs;               // guarded by lock
  std::map<dev_t, struct block_device *> bdevs;  // guarded by lock: the hashed block devices
};

// The one registry, made on first use and never freed. Never sleeps.
struct block_registry &blk_registry();

// Makes the block devices of `disk` unfindable by bdget; their holders keep them. Never sleeps;
// the caller holds blk_registry().lock.
void bdev_unhash_disk(struct gendisk *disk);

#endif  // SNX_PLATFORM_BLK_H

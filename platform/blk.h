// Inside the block layer only: the registry that its disk and block-device units share, and a
// submitted bio's hold on its disk.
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

// Keeps `disk` alive for a submitted bio: through the disk's bio_pins while it is live (true),
// else with an ordinary reference (false), which is what the caller passes to disk_unpin. The
// caller keeps the disk alive during the call. Any context; never sleeps.
static inline bool disk_pin(struct gendisk *disk) {
  if (percpu_ref_tryget_live(&disk->bio_pins))
    return true;
  get_disk_and_module(disk);
  return false;
}

// Lets go of what disk_pin took; may free the disk. Any context; never sleeps.
static inline void disk_unpin(struct gendisk *disk, bool live) {
  if (live)
    percpu_ref_put(&disk->bio_pins);
  else
    put_disk(disk);
}

#endif  // SNX_PLATFORM_BLK_H

// The table of saved request functions. Hooking a disk replaces the request function of its
// queue; the entry for the disk remembers the function it replaced, so that intercepted bios can
// be handed on to it and the disk can be unhooked again. A snapshot session and a change-tracking
// session of one disk share one entry, which counts their mappings apart from their references.
#ifndef SNX_MRF_MRF_H
#define SNX_MRF_MRF_H

#include "platform/blkdev.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Buckets of mrf_hash: 4096 chosen by a 12-bit hash, and one spare that is never chosen.
#define MRF_HASH_BITS 12
#define MRF_HASH_SIZE ((1 << MRF_HASH_BITS) + 1)

// One hooked (or about to be hooked) disk.
struct saved_mrf {
  atomic_t users;   // never raised by the module; an entry with users is never freed
  atomic_t mapped;  // hook installations not yet undone
  atomic_t count;   // references held by sessions
  int major;        // the disk's major; fixed at creation
  int minor;        // the disk's first minor; fixed at creation
  // The queue's function saved by the last installation: written under the disk's queue lock,
  // read by the hook on every bio without it (READ_ONCE).
  make_request_fn *mrf;
  make_request_fn *omrf;  // the hook installed; written under the disk's queue lock
  struct list_head list;  // link in a bucket of mrf_hash, guarded by mrf_mapping_lock
};

// Guards the buckets of mrf_hash and the `list` links of the entries in them.
extern spinlock_t mrf_mapping_lock;
// MRF_HASH_SIZE bucket heads while the module is loaded, NULL otherwise; the pointer itself
// changes only at load and unload, when no request path runs.
extern struct list_head *mrf_hash;

// Creates the table: 1 on success, 0 when it cannot be allocated. May sleep.
int init_mrf_hash();
// Frees the table if there is one; a second call does nothing. May sleep.
void free_mrf_hash();

// The mapped entry of `disk`, or NULL; no reference is taken. Never sleeps; any context.
struct saved_mrf *find_smrf(struct gendisk *disk);
// The mapped entry of `disk`, or a new unlisted one, with one more reference; NULL when the
// disk is NULL or an entry cannot be allocated. May sleep.
struct saved_mrf *get_smrf(struct gendisk *disk);
// One more reference. Never sleeps.
void grab_smrf(struct saved_mrf *smrf);
// Drops a reference; the last one frees the entry unless it has users or is still mapped.
// Never sleeps.
void put_smrf(struct saved_mrf *smrf);
// Counts one more mapping of an installed hook (a second session sharing it). Never sleeps.
void inc_mapped(struct saved_mrf *smrf);

// Installs `newMRF` on the queue of the whole disk of `bdev` and counts a mapping: 0, or 1
// (nothing changed). May sleep; the caller holds no spinlock.
int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);
// Undoes one mapping; the last one restores the saved function, flushes the disk and takes the
// entry out of the table: 0, or 1 when the disk is offline or has no queue. May sleep; the
// caller holds no spinlock.
int unset_mrf(struct saved_mrf *smrf);
// Syncs every device number of `disk` (whole disk and partitions) that has a block device.
// May sleep.
void bdev_flush_all(struct gendisk *disk);

#endif  // SNX_MRF_MRF_H

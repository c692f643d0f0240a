// A simulated file system: a flat array of blocks mounted on a disk or a partition, so that the
// device has a super block of a chosen block size, writers under freeze protection, and (with
// write-back) dirty data that only a sync, a freeze or an unmount puts on the device.
//
// Byte offsets address the device from its first sector; a write that covers part of a block
// reads the rest of the block first. Every write is one writer for freeze protection: it waits
// while the device is frozen, and a freeze waits for it to finish.
#ifndef SNX_HOST_SIMFS_H
#define SNX_HOST_SIMFS_H

#include <sys/types.h>

#include "platform/blkdev.h"
#include "platform/super.h"

// Mount flags.
#define SIMFS_WRITEBACK 0x1u  // writes stay in memory until sync_fs writes them out

struct simfs;

// Mounts a file system of `blocksize` bytes per block (512, 1024, 2048 or 4096) on `dev`,
// opening it exclusively. 0 and *out, or -EINVAL (another block size, or one below the device's
// logical block size), -ENXIO (no such device), -EBUSY (held exclusively, already mounted, or
// frozen), the device's open error, -ENOMEM. May sleep.
int simfs_mount(dev_t dev, unsigned int blocksize, unsigned int flags, struct simfs **out);
// Writes everything out and unmounts: 0, or -EBUSY (still mounted) while the device is frozen.
// No writer of the file system may be running. May sleep.
int simfs_unmount(struct simfs *fs);

// Never sleep.
struct super_block *simfs_super(struct simfs *fs);
struct block_device *simfs_bdev(struct simfs *fs);
// Bytes of the device the file system covers: whole blocks only. Never sleeps.
loff_t simfs_size(struct simfs *fs);

// Writes `len` bytes at byte `offset`: `len`, or -errno (-ENOSPC past the end, -EIO and the
// device's other errors, -ENOMEM). Waits while the device is frozen. May sleep.
ssize_t simfs_write(struct simfs *fs, loff_t offset, const void *data, size_t len);
// Reads through the write-back cache: `len`, or -errno as simfs_write. May sleep.
ssize_t simfs_read(struct simfs *fs, loff_t offset, void *buf, size_t len);
// Blocks written but not yet on the device. May sleep.
size_t simfs_dirty_blocks(struct simfs *fs);

#endif  // SNX_HOST_SIMFS_H

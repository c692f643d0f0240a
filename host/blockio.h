// The program's view of a block device: open it by device number as a process opens a device
// node, read and write it, flush it, close it. Every transfer becomes bios built within the
// device queue's limits, submitted with submit_bio and waited for, as direct I/O does.
//
// Transfers follow O_DIRECT rules: the byte offset and length are multiples of the device's
// logical block size (else -EINVAL), so no partial block is ever read back and rewritten.
// The buffer may lie anywhere in the caller's memory. A read at or past the end of the device
// returns 0, a write there -ENOSPC; one that runs past the end is cut short to it.
#ifndef SNX_HOST_BLOCKIO_H
#define SNX_HOST_BLOCKIO_H

#include <sys/types.h>

#include "platform/bio.h"
#include "platform/blkdev.h"

// An open device; owned by the opener until blockio_close.
struct blockio {
  dev_t dev;                  // constant
  fmode_t mode;               // FMODE_READ and/or FMODE_WRITE, possibly FMODE_EXCL; constant
  struct block_device *bdev;  // opened with `mode`; constant
  // The most one bio of this handle's transfers carries, below what the queue takes; 0 for
  // the queue's own limits. Set by the opener before its first transfer.
  unsigned int bio_bytes;
  // Whether a transfer watches for its bios' end before it sleeps, for a while that grows with
  // its size, as a polled (RWF_HIPRI) read or write does: worth a core for a caller whose every
  // transfer waits for the one before. Not under ThreadSanitizer, as for spinlocks. Set by the
  // opener.
  bool poll;
};

// Opens `dev` with `mode` (FMODE_READ, FMODE_WRITE, FMODE_EXCL) through blkdev_get, so that
// the device's own open runs: the handle, or ERR_PTR of the open's error: -ENXIO when no disk
// holds `dev`, -EBUSY when it is held exclusively, or what the device's open returned. An open
// interrupted with -ERESTARTSYS is restarted once the calling thread's pending signals have
// been taken as delivered, as a system call is. May sleep.
struct blockio *blockio_open(dev_t dev, fmode_t mode);
// Closes the device (its release runs) and frees the handle. May sleep.
void blockio_close(struct blockio *h);

// The device's size in bytes. Never sleeps.
loff_t blockio_size(const struct blockio *h);

// Bytes moved, or -errno: -EBADF when the handle lacks FMODE_READ / FMODE_WRITE, -EINVAL for a
// misaligned or negative offset or length, -ENOSPC for a write at the end, -EIO when the device
// failed the I/O (or the error the device's status stands for, e.g. -ENOSPC, -EOPNOTSUPP),
// -ENOMEM. A failed transfer may have moved part of the data. May sleep.
ssize_t blockio_pread(struct blockio *h, void *buf, size_t count, loff_t offset);
ssize_t blockio_pwrite(struct blockio *h, const void *buf, size_t count, loff_t offset);
// Flushes the device's write cache: 0 or -errno. May sleep.
int blockio_flush(struct blockio *h);

// The engine behind them for code that holds a block device itself (a file system): `op` is
// REQ_OP_READ or REQ_OP_WRITE, `op_flags` further REQ_* bits for every bio. Same rules and
// results, without the handle's mode check. May sleep.
ssize_t blockio_bdev_rw(struct block_device *bdev, unsigned int op, unsigned int op_flags,
                        void *buf, size_t count, loff_t offset);

#endif  // SNX_HOST_BLOCKIO_H

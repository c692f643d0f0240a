/*
 * Turns byte-range reads and writes into whole-block I/O on a block device opened exclusively. A
 * write builds its blocks in a buffer, filling partly covered ones from the current contents, and
 * sends them to the device or, with write-back, stores them in a map of dirty blocks. Reads lay
 * that map over the device's contents, and the super block's sync callback empties it. One mutex
 * guards the map and the I/O, and writers take freeze protection before that mutex.
 */
#include "host/simfs.h"

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "host/blockio.h"
#include "platform/wait.h"

struct simfs {
  dev_t dev;                  // constant
  unsigned int flags;         // SIMFS_*; constant
  unsigned int blocksize;     // constant
  u64 nr_blocks;              // constant
  struct block_device *bdev;  // opened exclusively by the mount; constant
  struct super_block *sb;     // constant once mounted
  // Serialises every block update and the write-back, so a partial-block update is never
  // interleaved with another one of the same block.
  struct mutex io_lock;
  std::map<u64, std::vector<u8>> dirty;  // block number -> contents not yet written; io_lock
};

namespace {

constexpr fmode_t kMountMode = FMODE_READ | FMODE_WRITE | FMODE_EXCL;

int device_rw(struct simfs *fs, unsigned int op, void *buf, u64 block, u64 nr_blocks) {
  size_t len = (size_t)(nr_blocks * fs->blocksize);
  ssize_t done = blockio_bdev_rw(fs->bdev, op, op_is_write(op) ? REQ_SYNC : 0, buf, len,
                                 (loff_t)(block * fs->blocksize));
  if (done < 0)
    return (int)done;
  // A short transfer becomes -EIO, so callers get the whole range or an error.
  return (size_t)done == len ? 0 : -EIO;
}

// Blocks [first, first + n) as the file system sees them: the device overlaid with the dirty
// cache. Caller holds io_lock. May sleep.
int read_blocks(struct simfs *fs, u8 *buf, u64 first, u64 n) {
  int error = device_rw(fs, REQ_OP_READ, buf, first, n);
  if (error)
    return error;
  // Dirty blocks are newer than the device and win. With 1024-byte blocks, first 4 and n 3, a
  // dirty block 5 lands at byte 1024 of `buf`.
  for (auto it = fs->dirty.lower_bound(first); it != fs->dirty.end() && it->first < first + n; ++it)
    memcpy(buf + (it->first - first) * fs->blocksize, it->second.data(), fs->blocksize);
  return 0;
}

// Writes out the dirty blocks in runs of consecutive blocks; what could not be written stays
// dirty. Caller holds io_lock. May sleep.
int write_back(struct simfs *fs) {
  std::vector<u8> run;
  while (!fs->dirty.empty()) {
    auto start = fs->dirty.begin();
    auto end = start;
    u64 n = 0;
    run.clear();
    // The map is sorted, so a run grows while the keys follow on: dirty blocks 3, 4, 5 and 9
    // become one write of three blocks at 3 and one of a single block at 9.
    while (end != fs->dirty.end() && end->first == start->first + n) {
      run.insert(run.end(), end->second.begin(), end->second.end());
      ++end;
      n++;
    }
    int error = device_rw(fs, REQ_OP_WRITE, run.data(), start->first, n);
    if (error)
      return error;
    // Erased after the write has succeeded. On an error the failed run and those behind it stay
    // dirty for the next sync, while earlier runs are done.
    fs->dirty.erase(start, end);
  }
  return 0;
}

// Writes before it returns, whatever `wait` says. It takes io_lock but no freeze protection,
// because it also runs within a freeze, which waits for the holders of that protection.
int simfs_sync_fs(struct super_block *sb, int wait) {
  auto *fs = (struct simfs *)sb->s_fs_info;
  mutex_lock(&fs->io_lock);
  int error = write_back(fs);
  mutex_unlock(&fs->io_lock);
  return error;
}

const struct super_operations simfs_sops = {
    .sync_fs = simfs_sync_fs,
    .freeze_fs = nullptr,
    .unfreeze_fs = nullptr,
};

bool valid_blocksize(unsigned int blocksize) {
  return blocksize == 512 || blocksize == 1024 || blocksize == 2048 || blocksize == 4096;
}

// Checks a byte range against the file system: 0, or -EINVAL / -ENOSPC.
int check_range(struct simfs *fs, loff_t offset, size_t len) {
  if (offset < 0)
    return -EINVAL;
  // Compares `len` with the room left, as offset + len could wrap. An offset equal to the size
  // passes with a length of 0 alone.
  if ((u64)offset > (u64)simfs_size(fs) || len > (u64)simfs_size(fs) - (u64)offset)
    return -ENOSPC;
  return 0;
}

}  // namespace

int simfs_mount(dev_t dev, unsigned int blocksize, unsigned int flags, struct simfs **out) {
  might_sleep();
  if (!valid_blocksize(blocksize))
    return -EINVAL;
  auto *fs = new (std::nothrow) simfs();
  if (!fs)
    return -ENOMEM;
  fs->dev = dev;
  fs->flags = flags;
  fs->blocksize = blocksize;
  // `fs` is the holder that marks the exclusive open.
  struct block_device *bdev = blkdev_get_by_dev(dev, kMountMode, fs);
  if (IS_ERR(bdev)) {
    delete fs;
    return (int)PTR_ERR(bdev);
  }
  fs->bdev = bdev;
  // Rounds down: 4097 sectors with 4096-byte blocks give 512 blocks, and the last sector is out of
  // reach.
  fs->nr_blocks = (part_nr_sects_read(bdev->bd_part) << SECTOR_SHIFT) / blocksize;
  struct super_block *sb = sget_bdev(bdev, &simfs_sops, blocksize, fs);
  if (IS_ERR(sb)) {
    blkdev_put(bdev, kMountMode);
    delete fs;
    return (int)PTR_ERR(sb);
  }
  fs->sb = sb;
  *out = fs;
  return 0;
}

int simfs_unmount(struct simfs *fs) {
  might_sleep();
  // Comes first, as writing out the dirty blocks needs the open device. If it refuses, nothing has
  // been released and `fs` stays mounted and usable.
  int error = kill_block_super(fs->sb);
  if (error)
    return error;
  blkdev_put(fs->bdev, kMountMode);
  delete fs;
  return 0;
}

struct super_block *simfs_super(struct simfs *fs) {
  return fs->sb;
}

struct block_device *simfs_bdev(struct simfs *fs) {
  return fs->bdev;
}

loff_t simfs_size(struct simfs *fs) {
  return (loff_t)(fs->nr_blocks * fs->blocksize);
}

ssize_t simfs_write(struct simfs *fs, loff_t offset, const void *data, size_t len) {
  might_sleep();
  int error = check_range(fs, offset, len);
  if (error)
    return error;
  // Must precede the block arithmetic: with offset 0 and length 0, offset + len - 1 would wrap.
  if (!len)
    return 0;
  u64 bs = fs->blocksize;
  // Example with 1024-byte blocks, offset 1000 and len 100: first is 0, last 1, n 2 and head 1000.
  // The end, 1100, is 76 bytes into block 1, so both edges are partial.
  u64 first = (u64)offset / bs;
  u64 last = ((u64)offset + len - 1) / bs;
  u64 n = last - first + 1;
  size_t head = (size_t)((u64)offset - first * bs);
  bool partial_head = head != 0;
  bool partial_tail = ((u64)offset + len) % bs != 0;

  // Before io_lock: a writer that slept here holding the lock would block the sync that the freeze
  // itself runs.
  sb_start_write(fs->sb);
  mutex_lock(&fs->io_lock);
  std::vector<u8> buf(n * bs);
  if (partial_head)
    error = read_blocks(fs, buf.data(), first, 1);
  // Blocks between the edges are overwritten whole and need no read. If the write lies in one
  // block whose head is partial, that block has just been read.
  if (!error && partial_tail && (last != first || !partial_head))
    error = read_blocks(fs, buf.data() + (n - 1) * bs, last, 1);
  if (!error) {
    memcpy(buf.data() + head, data, len);
    if (fs->flags & SIMFS_WRITEBACK) {
      // Replaces any older version, so the map holds one whole block per number.
      for (u64 i = 0; i < n; i++)
        fs->dirty[first + i].assign(buf.begin() + i * bs, buf.begin() + (i + 1) * bs);
    } else {
      error = device_rw(fs, REQ_OP_WRITE, buf.data(), first, n);
    }
  }
  mutex_unlock(&fs->io_lock);
  sb_end_write(fs->sb);
  return error ? error : (ssize_t)len;
}

ssize_t simfs_read(struct simfs *fs, loff_t offset, void *buf, size_t len) {
  might_sleep();
  int error = check_range(fs, offset, len);
  if (error)
    return error;
  if (!len)
    return 0;
  u64 bs = fs->blocksize;
  u64 first = (u64)offset / bs;
  u64 last = ((u64)offset + len - 1) / bs;
  std::vector<u8> blocks((last - first + 1) * bs);
  // Reads take no freeze protection, so a freeze does not hold them back here.
  mutex_lock(&fs->io_lock);
  error = read_blocks(fs, blocks.data(), first, last - first + 1);
  mutex_unlock(&fs->io_lock);
  if (error)
    return error;
  memcpy(buf, blocks.data() + ((u64)offset - first * bs), len);
  return (ssize_t)len;
}

size_t simfs_dirty_blocks(struct simfs *fs) {
  mutex_lock(&fs->io_lock);
  size_t n = fs->dirty.size();
  mutex_unlock(&fs->io_lock);
  return n;
}

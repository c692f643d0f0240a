// Mounted file systems as the block layer sees them: super blocks registered on block devices,
// freeze protection for their writers, and the device-level freeze, thaw and sync built on them.
//
// Lock order: bd_fsfreeze_mutex, then s_umount, then the file system's own locks; freeze
// protection (sb_start_write) is taken before the file system's locks and never under s_umount.
#ifndef SNX_PLATFORM_SUPER_H
#define SNX_PLATFORM_SUPER_H

#include "platform/blkdev.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

struct super_block;

// A file system's hooks; any may be NULL. Each runs in process context and may sleep.
struct super_operations {
  // Writes out what the file system caches; with `wait` nonzero it is on the device when this
  // returns. s_umount is held, shared or exclusively.
  int (*sync_fs)(struct super_block *sb, int wait);
  // Runs with s_umount held exclusively once writers are drained and the file system synced;
  // a nonzero result fails the freeze.
  int (*freeze_fs)(struct super_block *sb);
  // Runs with s_umount held exclusively at the last thaw; a nonzero result keeps it frozen.
  int (*unfreeze_fs)(struct super_block *sb);
};

// Freeze levels (s_writers.frozen), in the order a freeze goes through them.
enum {
  SB_UNFROZEN = 0,
  SB_FREEZE_WRITE = 1,     // new writers wait; the freezer waits for the writers in flight
  SB_FREEZE_FS = 2,        // the file system's freeze_fs runs
  SB_FREEZE_COMPLETE = 3,  // frozen
};

// Freeze protection: the writers inside and the writers waiting for a thaw.
struct sb_writers {
  spinlock_t lock;
  int frozen = SB_UNFROZEN;           // guarded by lock; changed only under s_umount exclusive
  long writers = 0;                   // guarded by lock: between sb_start_write and sb_end_write
  wait_queue_head_t wait_unfrozen;    // writers waiting for frozen to return to SB_UNFROZEN
  wait_queue_head_t wait_no_writers;  // a freezer waiting for writers to reach 0
};

struct super_block {
  int s_count;                     // references, guarded by sb_lock; the mount holds one
  bool s_dying;                    // unmounted; set under sb_lock with s_umount exclusive
  dev_t s_dev;                     // the device it is mounted on; constant
  struct block_device *s_bdev;     // constant; the mounter keeps it open until kill_block_super
  unsigned long s_blocksize;       // constant
  unsigned char s_blocksize_bits;  // constant
  const struct super_operations *s_op;  // constant
  void *s_fs_info;                      // the file system's own; constant
  // Shared by get_super holders; exclusive for freeze, thaw and unmount.
  struct rw_semaphore s_umount;
  struct sb_writers s_writers;
  // Not in Linux 4.18: a file system of the host's own kernel (see host_fs_operations), whose
  // s_fs_info is the finder's handle; constant.
  bool s_host;
};

// Not in Linux 4.18: file systems that the host's own kernel has mounted on a platform device
// (through a device file the host exports and a loop device on it), which the platform cannot
// see. A finder registered here lets get_super, freeze_bdev, thaw_bdev and fsync_bdev reach
// them: while a device has no file system of its own, get_super and freeze_bdev ask the finder,
// and a file system it finds gets a super block (s_host) that lives while get_super holders or a
// freeze hold it; its sync_fs, freeze_fs and unfreeze_fs are the finder's sync, freeze and thaw.
// Every operation runs in process context, may sleep, and is called with no platform lock held
// but possibly bd_fsfreeze_mutex of the device; none may do I/O that waits for the calling
// thread.
struct host_fs_operations {
  // Whether a host file system is mounted on `bdev` now: 1 with its block size and a handle of
  // the finder's own (passed to the others, freed by release), 0 when none is, or -errno.
  int (*find)(struct block_device *bdev, unsigned long *blocksize, void **fs);
  int (*sync)(void *fs);
  int (*freeze)(void *fs);
  int (*thaw)(void *fs);
  void (*release)(void *fs);
};
// Registers the finder (NULL: none); the caller keeps it until it registers another. Every host
// super block must be gone (nothing frozen, no get_super holder) before the finder it came from
// goes. May sleep.
void set_host_fs_operations(const struct host_fs_operations *ops);

// Registers a file system mounted on `bdev`, which the caller keeps open until
// kill_block_super: the new super block (also bdev->bd_super), or ERR_PTR(-EINVAL) for a block
// size that set_blocksize refuses, -EBUSY when the device already carries a file system or is
// frozen, -ENOMEM. May sleep; the caller holds no lock of the device.
// Not in Linux 4.18: a file system is registered on its device directly, with no mount or VFS.
struct super_block *sget_bdev(struct block_device *bdev, const struct super_operations *ops,
                              unsigned long blocksize, void *fs_info, SNX_CALL_SITE);
// Syncs and unregisters the file system; the super block is freed once no get_super holder is
// left. 0, or -EBUSY (nothing done) while the device is frozen. The file system's writers must
// have finished. May sleep.
// Not in Linux 4.18: refused while frozen; the kernel unmounts and keeps sb until the thaw.
int kill_block_super(struct super_block *sb, SNX_CALL_SITE);

// The super block mounted on exactly `bdev` (a partition's file system is not its disk's), with
// s_umount held shared, or NULL. May sleep; the caller may hold bd_fsfreeze_mutex.
struct super_block *get_super(struct block_device *bdev, SNX_CALL_SITE);
// Releases what get_super returned. Never sleeps.
void drop_super(struct super_block *sb);

// Freeze protection of a file system's writers: waits while the file system is frozen or
// freezing. May sleep; the caller holds neither s_umount nor a lock a freezer's sync takes.
void sb_start_write(struct super_block *sb, SNX_CALL_SITE);
// Never sleeps.
void sb_end_write(struct super_block *sb);
// Not in Linux 4.18: the current freeze level, for diagnostics and tests. Never sleeps.
int sb_frozen_level(struct super_block *sb);

// Writes out the file system (sync_fs) and flushes its device: 0 or the first -errno. The
// caller holds s_umount. May sleep.
int sync_filesystem(struct super_block *sb, SNX_CALL_SITE);

// Takes bd_fsfreeze_mutex. Nested freezes only count; the first one waits for the writers in
// flight of the file system mounted on `bdev`, keeps new ones waiting, syncs the file system
// and flushes the device. Returns the frozen super block; NULL when nothing is mounted (the
// count still goes up and the device is flushed); ERR_PTR(-errno) when the file system could
// not be frozen (the count is not taken). May sleep; the caller must not hold bd_fsfreeze_mutex.
struct super_block *freeze_bdev(struct block_device *bdev, SNX_CALL_SITE);
// Undoes one freeze of `bdev` (`sb` as freeze_bdev returned it); the last one lets the writers
// go on. 0, -EINVAL when the device is not frozen, or unfreeze_fs's error (still frozen). May
// sleep; the caller must not hold bd_fsfreeze_mutex.
int thaw_bdev(struct block_device *bdev, struct super_block *sb, SNX_CALL_SITE);
// Syncs the file system mounted on `bdev`, if any, and flushes the device: 0 or -errno. May
// sleep; the caller must not hold s_umount.
int fsync_bdev(struct block_device *bdev, SNX_CALL_SITE);
// Flushes the device's volatile write cache with an empty pre-flush write: 0 or -errno. May
// sleep.
// Not in Linux 4.18: no page cache to write back: a flush is sent instead.
int sync_blockdev(struct block_device *bdev, SNX_CALL_SITE);

#endif  // SNX_PLATFORM_SUPER_H

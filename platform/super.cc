#include "platform/super.h"

#include <new>

#include "platform/block_dev.h"
#include "platform/printk.h"
#include "platform/slab.h"

namespace {

// Guards every bd_super and every s_count.
DEFINE_SPINLOCK(sb_lock);

// Serialises the finding of host file systems, so that a device never gets two super blocks,
// and guards host_ops. Taken after bd_fsfreeze_mutex, before s_umount.
DEFINE_MUTEX(host_fs_lock);
const struct host_fs_operations *host_ops;  // guarded by host_fs_lock

// What a host super block's s_fs_info holds. Constant.
struct host_fs {
  const struct host_fs_operations *ops;
  void *fs;  // the finder's handle
};

const struct host_fs_operations *host_ops_of(struct super_block *sb, void **fs) {
  auto *h = (struct host_fs *)sb->s_fs_info;
  *fs = h->fs;
  return h->ops;
}

int host_sync_fs(struct super_block *sb, int wait) {
  void *fs;
  return host_ops_of(sb, &fs)->sync(fs);
}

int host_freeze_fs(struct super_block *sb) {
  void *fs;
  return host_ops_of(sb, &fs)->freeze(fs);
}

int host_unfreeze_fs(struct super_block *sb) {
  void *fs;
  return host_ops_of(sb, &fs)->thaw(fs);
}

const struct super_operations host_super_ops = {
    .sync_fs = host_sync_fs,
    .freeze_fs = host_freeze_fs,
    .unfreeze_fs = host_unfreeze_fs,
};

// Drops a reference; the last one frees the super block. A host file system's super block is
// registered only while someone else holds it: the reference its registration keeps goes with
// the last other one. May sleep when sb is a host's (its finder releases the handle), else never.
void put_super(struct super_block *sb) {
  spin_lock(&sb_lock);
  int left = --sb->s_count;
  if (sb->s_host && left == 1 && sb->s_bdev->bd_super == sb) {
    sb->s_bdev->bd_super = nullptr;
    sb->s_dying = true;
    sb->s_count = left = 0;
  }
  spin_unlock(&sb_lock);
  if (left)
    return;
  if (sb->s_host) {
    void *fs;
    host_ops_of(sb, &fs)->release(fs);
    delete (struct host_fs *)sb->s_fs_info;
  }
  delete sb;
}

// A referenced super block of `bdev` without s_umount, or NULL. Never sleeps.
struct super_block *grab_super_of(struct block_device *bdev) {
  spin_lock(&sb_lock);
  struct super_block *sb = bdev->bd_super;
  if (sb)
    sb->s_count++;
  spin_unlock(&sb_lock);
  return sb;
}

// A referenced super block for the host file system mounted on `bdev`, registered on it, or
// the super block registered meanwhile, or NULL when there is neither. May sleep; the caller
// may hold bd_fsfreeze_mutex.
struct super_block *attach_host_super(struct block_device *bdev) {
  mutex_lock(&host_fs_lock);
  struct super_block *sb = grab_super_of(bdev);
  const struct host_fs_operations *ops = host_ops;
  if (sb || !ops) {
    mutex_unlock(&host_fs_lock);
    return sb;
  }
  unsigned long blocksize = 0;
  void *fs = nullptr;
  if (ops->find(bdev, &blocksize, &fs) != 1) {
    mutex_unlock(&host_fs_lock);
    return nullptr;
  }
  struct host_fs *host = nullptr;
  int error = blocksize <= PAGE_SIZE ? set_blocksize(bdev, (int)blocksize) : -EINVAL;
  if (!error) {
    host = new (std::nothrow) host_fs{ops, fs};
    sb = host ? new (std::nothrow) super_block() : nullptr;
    if (!sb)
      error = -ENOMEM;
  }
  if (error) {
    char name[BDEVNAME_SIZE];
    printk(KERN_ERR "VFS: cannot use the host file system on %s (block size %lu): %d\n",
           bdevname(bdev, name), blocksize, error);
    delete host;
    ops->release(fs);
    mutex_unlock(&host_fs_lock);
    return nullptr;
  }
  sb->s_count = 2;  // the registration's and the caller's
  sb->s_dying = false;
  sb->s_dev = bdev->bd_dev;
  sb->s_bdev = bdev;
  sb->s_blocksize = blocksize;
  sb->s_blocksize_bits = (unsigned char)__builtin_ctzl(blocksize);
  sb->s_op = &host_super_ops;
  sb->s_fs_info = host;
  sb->s_host = true;
  spin_lock(&sb_lock);
  // A platform file system mounted meanwhile keeps the device.
  bool taken = bdev->bd_super != nullptr;
  if (!taken)
    bdev->bd_super = sb;
  spin_unlock(&sb_lock);
  mutex_unlock(&host_fs_lock);
  if (taken) {
    delete sb;
    delete host;
    ops->release(fs);
    return grab_super_of(bdev);
  }
  return sb;
}

void set_frozen(struct super_block *sb, int level) {
  spin_lock(&sb->s_writers.lock);
  sb->s_writers.frozen = level;
  spin_unlock(&sb->s_writers.lock);
  if (level == SB_UNFROZEN)
    wake_up_all(&sb->s_writers.wait_unfrozen);
}

long writers_inside(struct super_block *sb) {
  spin_lock(&sb->s_writers.lock);
  long n = sb->s_writers.writers;
  spin_unlock(&sb->s_writers.lock);
  return n;
}

// The first freeze: writers out, everything written, then the file system's own freeze.
// Called with bd_fsfreeze_mutex held and a reference on sb. May sleep.
int freeze_super(struct super_block *sb) {
  down_write(&sb->s_umount);
  if (sb->s_dying || sb_frozen_level(sb) != SB_UNFROZEN) {
    up_write(&sb->s_umount);
    return -EBUSY;
  }
  set_frozen(sb, SB_FREEZE_WRITE);
  wait_event(sb->s_writers.wait_no_writers, writers_inside(sb) == 0);
  sync_filesystem(sb);
  set_frozen(sb, SB_FREEZE_FS);
  if (sb->s_op && sb->s_op->freeze_fs) {
    int error = sb->s_op->freeze_fs(sb);
    if (error) {
      printk(KERN_ERR "VFS:Filesystem freeze failed\n");
      set_frozen(sb, SB_UNFROZEN);
      up_write(&sb->s_umount);
      return error;
    }
  }
  set_frozen(sb, SB_FREEZE_COMPLETE);
  up_write(&sb->s_umount);
  return 0;
}

// The last thaw. Called with bd_fsfreeze_mutex held. May sleep.
int thaw_super(struct super_block *sb) {
  down_write(&sb->s_umount);
  if (sb_frozen_level(sb) != SB_FREEZE_COMPLETE) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  if (sb->s_op && sb->s_op->unfreeze_fs) {
    int error = sb->s_op->unfreeze_fs(sb);
    if (error) {
      printk(KERN_ERR "VFS:Filesystem thaw failed\n");
      up_write(&sb->s_umount);
      return error;
    }
  }
  set_frozen(sb, SB_UNFROZEN);
  up_write(&sb->s_umount);
  return 0;
}

}  // namespace

struct super_block *sget_bdev(struct block_device *bdev, const struct super_operations *ops,
                              unsigned long blocksize, void *fs_info, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (blocksize > PAGE_SIZE)
    return (struct super_block *)ERR_PTR(-EINVAL);
  mutex_lock(&bdev->bd_fsfreeze_mutex, call_file, call_line);
  struct super_block *sb = nullptr;
  int error = 0;
  spin_lock(&sb_lock);
  bool mounted = bdev->bd_super != nullptr;
  spin_unlock(&sb_lock);
  if (mounted || bdev->bd_fsfreeze_count > 0)
    error = -EBUSY;
  if (!error)
    error = set_blocksize(bdev, (int)blocksize, call_file, call_line);
  if (!error && alloc_should_fail(ALLOC_KMALLOC, nullptr))
    error = -ENOMEM;
  if (!error) {
    sb = new (std::nothrow) super_block();
    if (!sb)
      error = -ENOMEM;
  }
  if (error) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return (struct super_block *)ERR_PTR(error);
  }
  sb->s_count = 1;
  sb->s_dying = false;
  sb->s_dev = bdev->bd_dev;
  sb->s_bdev = bdev;
  sb->s_blocksize = blocksize;
  sb->s_blocksize_bits = (unsigned char)__builtin_ctzl(blocksize);
  sb->s_op = ops;
  sb->s_fs_info = fs_info;
  spin_lock(&sb_lock);
  bdev->bd_super = sb;
  spin_unlock(&sb_lock);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

int kill_block_super(struct super_block *sb, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct block_device *bdev = sb->s_bdev;
  mutex_lock(&bdev->bd_fsfreeze_mutex, call_file, call_line);
  // A frozen file system stays mounted: the freezer's thaw still needs its super block.
  if (bdev->bd_fsfreeze_count > 0) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return -EBUSY;
  }
  down_write(&sb->s_umount, call_file, call_line);
  sync_filesystem(sb, call_file, call_line);
  spin_lock(&sb_lock);
  bdev->bd_super = nullptr;
  sb->s_dying = true;
  spin_unlock(&sb_lock);
  up_write(&sb->s_umount);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  put_super(sb);
  return 0;
}

struct super_block *get_super(struct block_device *bdev, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct super_block *sb = grab_super_of(bdev);
  if (!sb)
    sb = attach_host_super(bdev);
  if (!sb)
    return nullptr;
  down_read(&sb->s_umount, call_file, call_line);
  // Unmounted while this waited for s_umount.
  if (!sb->s_dying)
    return sb;
  up_read(&sb->s_umount);
  put_super(sb);
  return nullptr;
}

void drop_super(struct super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

void sb_start_write(struct super_block *sb, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct sb_writers *w = &sb->s_writers;
  for (;;) {
    spin_lock(&w->lock);
    if (w->frozen == SB_UNFROZEN) {
      w->writers++;
      spin_unlock(&w->lock);
      return;
    }
    spin_unlock(&w->lock);
    wait_event(w->wait_unfrozen, sb_frozen_level(sb) == SB_UNFROZEN);
  }
}

void sb_end_write(struct super_block *sb) {
  struct sb_writers *w = &sb->s_writers;
  spin_lock(&w->lock);
  // Woken under the lock: once the freezer sees no writer, this one no longer touches sb.
  if (--w->writers == 0 && w->frozen != SB_UNFROZEN)
    wake_up(&w->wait_no_writers);
  spin_unlock(&w->lock);
}

int sb_frozen_level(struct super_block *sb) {
  spin_lock(&sb->s_writers.lock);
  int level = sb->s_writers.frozen;
  spin_unlock(&sb->s_writers.lock);
  return level;
}

int sync_filesystem(struct super_block *sb, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  int error = 0;
  if (sb->s_op && sb->s_op->sync_fs)
    error = sb->s_op->sync_fs(sb, 1);
  int flushed = sync_blockdev(sb->s_bdev, call_file, call_line);
  return error ? error : flushed;
}

struct super_block *freeze_bdev(struct block_device *bdev, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  mutex_lock(&bdev->bd_fsfreeze_mutex, call_file, call_line);
  if (++bdev->bd_fsfreeze_count > 1) {
    // Already frozen by someone else: the mount cannot have changed since (a frozen device
    // takes no new mount and keeps its old one).
    struct super_block *sb = grab_super_of(bdev);
    if (sb)
      put_super(sb);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  struct super_block *sb = grab_super_of(bdev);
  if (!sb)
    sb = attach_host_super(bdev);
  if (sb) {
    int error = freeze_super(sb);
    // The mount's own reference keeps it alive: unmounting a frozen device is refused. A host
    // file system's super block is kept by the freeze itself until the last thaw.
    if (error || !sb->s_host)
      put_super(sb);
    if (error) {
      bdev->bd_fsfreeze_count--;
      mutex_unlock(&bdev->bd_fsfreeze_mutex);
      return (struct super_block *)ERR_PTR(error);
    }
  }
  sync_blockdev(bdev, call_file, call_line);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  int error = 0;
  mutex_lock(&bdev->bd_fsfreeze_mutex, call_file, call_line);
  if (bdev->bd_fsfreeze_count == 0) {
    error = -EINVAL;
  } else if (--bdev->bd_fsfreeze_count == 0 && sb) {
    error = thaw_super(sb);
    if (error)
      bdev->bd_fsfreeze_count++;
    else if (sb->s_host)
      put_super(sb);
  }
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return error;
}

int fsync_bdev(struct block_device *bdev, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct super_block *sb = get_super(bdev, call_file, call_line);
  if (sb) {
    int error = sync_filesystem(sb, call_file, call_line);
    drop_super(sb);
    return error;
  }
  return sync_blockdev(bdev, call_file, call_line);
}

int sync_blockdev(struct block_device *bdev, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct bio *bio = bio_alloc(GFP_KERNEL, 0, call_file, call_line);
  if (!bio)
    return -ENOMEM;
  bio_set_dev(bio, bdev);
  bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
  int error = submit_bio_wait(bio, call_file, call_line);
  bio_put(bio);
  return error;
}

void set_host_fs_operations(const struct host_fs_operations *ops) {
  mutex_lock(&host_fs_lock);
  host_ops = ops;
  mutex_unlock(&host_fs_lock);
}

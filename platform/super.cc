#include "platform/super.h"

#include <new>

#include "platform/printk.h"
#include "platform/slab.h"

namespace {

// Guards every bd_super and every s_count.
DEFINE_SPINLOCK(sb_lock);

// Drops a reference; the last one frees the super block. Never sleeps.
void put_super(struct super_block *sb) {
  spin_lock(&sb_lock);
  bool last = --sb->s_count == 0;
  spin_unlock(&sb_lock);
  if (last)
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
  if (sb) {
    int error = freeze_super(sb);
    // The mount's own reference keeps it alive: unmounting a frozen device is refused.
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

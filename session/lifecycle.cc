#include "session/lifecycle.h"

#include <cstdio>
#include <cstring>

#include "clone/replica.h"
#include "clone/virt_request.h"
#include "cow/cow_block.h"
#include "cow/cow_request.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/super.h"
#include "session/cts.h"
#include "store/extent.h"
#include "store/io_queue.h"
#include "store/spbm.h"

static const char module_name[] = "snx";

// Copies a string field of a request into a field of the session: a source that fills its
// array without a NUL counts as its first src_size - 1 bytes, and the copy is always terminated.
static void copy_name(char *dst, size_t dst_size, const char *src, size_t src_size) {
  size_t len = strnlen(src, src_size - 1);

  if (len > dst_size - 1)
    len = dst_size - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
}

// Whether a major and a minor fit the device number's 12 and 20 bits: packed, a wider one would
// spill into the other part and name a different device. Never sleeps.
static bool dev_numbers_fit(int major, int minor) {
  return major >= 0 && major < (1 << (32 - MINORBITS)) && minor >= 0 && minor <= (int)MINORMASK;
}

// The copy-on-write unit is one block held in one page and addressed in whole sectors.
static bool block_size_supported(unsigned long blk_size) {
  return blk_size > 0 && blk_size <= PAGE_SIZE && blk_size % 512 == 0;
}

// Finds or makes the tracking session of the session's range, and makes sure it points at the
// entry the session hooks. 0, or 1 after the message. workLock held, which keeps ct_list_head
// still. May sleep.
static int attach_cts(struct cow_session *cs) {
  struct ct_session *cts = get_cts_session_cs(cs);

  if (!cts) {
    cts = alloc_cts_session();
    if (!cts) {
      printk(KERN_ERR
             "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
             module_name, MAJOR(cs->dev), MINOR(cs->dev));
      return 1;
    }
    populate_cts_cs(cs, cts);
    atomic_set(&cts->mapped, 0);
    grab_smrf(cs->smrf);
    cts->smrf = cs->smrf;
  } else if (cts->smrf != cs->smrf) {
    // The disk's hook was undone or replaced since tracking began: writes may have passed
    // unrecorded, and the old entry no longer intercepts anything.
    printk(KERN_INFO "%s: INFO: Found old chage tracking with stale smrf!\n", module_name);
    printk(KERN_INFO "%s: INFO: Attempting to unmapp stale smrf!\n", module_name);
    unset_mrf(cts->smrf);
    put_smrf(cts->smrf);
    cts_set_error(cts);
    // Its mapping went with the old entry; the start counts it again on the new one.
    atomic_set(&cts->mapped, 0);
    grab_smrf(cs->smrf);
    cts->smrf = cs->smrf;
  }
  cs->cts = cts;
  return 0;
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr) {
  struct cow_session *cs;
  struct block_device *bdev;
  struct super_block *sb;
  struct gendisk *disk;
  unsigned long blk_size;
  unsigned long long bits;
  int n;

  might_sleep();
  n = next_replica();

  // Numbers that do not fit are no device at all: packed, they would alias another one.
  bdev = dev_numbers_fit(ssr->major, ssr->minor) ? bdget(MKDEV(ssr->major, ssr->minor)) : NULL;
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", module_name,
           ssr->major, ssr->minor);
    return NULL;
  }

  lock_bdev(bdev);
  sb = get_super(bdev);
  if (!sb) {
    unlock_bdev(bdev);
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", module_name,
           ssr->major, ssr->minor);
    bdput(bdev);
    return NULL;
  }
  blk_size = sb->s_blocksize;
  drop_super(sb);
  unlock_bdev(bdev);

  if (!block_size_supported(blk_size)) {
    printk(KERN_ERR "%s: ERROR: unsupported block size %lu on device (%d,%d).\n", module_name,
           blk_size, ssr->major, ssr->minor);
    bdput(bdev);
    return NULL;
  }

  cs = alloc_cow_session();
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    bdput(bdev);
    return NULL;
  }
  // From here on the session owns the reference, and put_cow_session releases it.
  cs->bdev = bdev;
  cs->dev = MKDEV(ssr->major, ssr->minor);

  cs->errorMsg = (char *)kmalloc(SNX_ERROR_MSG_LEN, GFP_KERNEL);
  if (!cs->errorMsg) {
    printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n", module_name);
    goto failed;
  }

  cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
  if (!cs->thread_info) {
    printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }
  // Constructed at once: the teardown of a half-built session takes the lock.
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);

  cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
  if (!cs->snap_info) {
    printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }

  cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
  if (!cs->other_info) {
    printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }

  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n",
           module_name, ssr->major, ssr->minor);
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }
  cs->part = bdev->bd_part ? *bdev->bd_part : disk->part0;

  cs->major = disk->major;
  cs->first_minor = disk->first_minor;
  cs->blk_size = (u32)blk_size;
  cs->chunk_len = SNX_CHUNK_BYTES / cs->blk_size;

  cs->smrf = get_smrf(disk);
  if (!cs->smrf) {
    printk(KERN_ERR "%s: ERROR: Could not get smrf for device!\n", module_name);
    goto failed;
  }

  cs->hw_sector_size = queue_physical_block_size(disk->queue);
  copy_name(cs->other_info->device_name, sizeof(cs->other_info->device_name), ssr->device_name,
            sizeof(ssr->device_name));
  copy_name(cs->other_info->device_path, sizeof(cs->other_info->device_path), ssr->device_path,
            sizeof(ssr->device_path));
  copy_name(cs->other_info->backing_device, sizeof(cs->other_info->backing_device),
            ssr->backing_dev, sizeof(ssr->backing_dev));
  snprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), "%.*s.cow_snx%d",
           (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file) - 1), ssr->backing_file, n);

  sema_init(&cs->em_lock, 1);
  if (!init_extent_map(&cs->em)) {
    printk(KERN_ERR "%s: ERROR: could not create em for (%d,%d).\n", module_name, ssr->major,
           ssr->minor);
    goto failed;
  }

  bits = cs->part.nr_sects * 512 / cs->blk_size + 1;
  if (init_spbm(&cs->copying, bits)) {
    printk(KERN_ERR "%s: ERROR: could not create copying spbm for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }
  if (init_spbm(&cs->cowed, bits)) {
    printk(KERN_ERR "%s: ERROR: could not create cowed spbm for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }
  if (init_spbm(&cs->reading, bits)) {
    printk(KERN_ERR "%s: ERROR: could not create reading spbm for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }

  if (!new_io_threads(cs->thread_info->io_threads)) {
    printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", module_name,
           ssr->major, ssr->minor);
    goto failed;
  }
  atomic_set(&cs->thread_info->io_threads_started, 0);
  atomic_set(&cs->thread_info->io_threads_stop, 0);

  memset(cs->errorMsg, 0, SNX_ERROR_MSG_LEN);
  atomic_set(&cs->sd, 0);
  atomic_set(&cs->close_files, 0);
  atomic_set(&cs->error, 0);
  spin_lock_init(&cs->users_lock);
  cs->cs_users = 0;
  cs->bfree = ssr->bfree;
  cs->mode = ssr->mode;

  if ((cs->mode & CHANGE_TRACKING) && attach_cts(cs))
    goto failed;

  cs->set_mrf = 0;
  return cs;

failed:
  put_cow_session(cs);
  return NULL;
}

// Undoes the registration of a start that failed after it. workLock held. May sleep.
static void unlist_session(struct cow_session *cs) {
  down(&session_list_lock);
  list_del_init(&cs->list);
  up(&session_list_lock);
}

int start_cow_session(struct cow_session *cs) {
  struct timespec64 t0, t1, t2, diff;
  struct super_block *sb;
  struct ct_session *cts = cs->cts;
  int id;

  might_sleep();
  next_replica();
  if (!cs->bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", module_name,
           MAJOR(cs->dev), MINOR(cs->dev));
    return 1;
  }
  if (!cs->smrf) {
    printk(KERN_ERR "%s: ERROR: could not get smrf for device (%d,%d).\n", module_name,
           MAJOR(cs->dev), MINOR(cs->dev));
    return 1;
  }

  // Most dirty data goes out before the freeze, so that the file system stays frozen briefly.
  fsync_bdev(cs->bdev);
  fsync_bdev(cs->bdev);
  fsync_bdev(cs->bdev);

  ktime_get_real_ts64(&t0);
  sb = freeze_bdev(cs->bdev);
  if (IS_ERR_OR_NULL(sb)) {
    // Nothing mounted any more: the freeze was still counted.
    if (!sb)
      thaw_bdev(cs->bdev, sb);
    printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", module_name,
           MAJOR(cs->dev), MINOR(cs->dev));
    return 1;
  }
  ktime_get_real_ts64(&t1);
  cs->snap_info->snap_time = (u64)ktime_get_real_seconds();

  if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
    printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n", module_name,
           MAJOR(cs->dev), MINOR(cs->dev));
    thaw_bdev(cs->bdev, sb);
    return 1;
  }
  // The stop undoes the mapping only when this start made one.
  cs->set_mrf = 1;

  // Listed while the origin is still frozen: the first write after the thaw is preserved.
  down(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  if (cts) {
    if (!atomic_read(&cts->mapped)) {
      atomic_inc(&cts->mapped);
      inc_mapped(cts->smrf);
    }
    // Recording starts again from this snapshot; a break before it stays marked unreported.
    cts_clear_error(cts);
    if (!atomic_read(&cts->started))
      start_cts(cts);
  }
  up(&session_list_lock);

  thaw_bdev(cs->bdev, sb);
  ktime_get_real_ts64(&t2);

  if (!(cs->mode & USER_SPACE_FILE)) {
    printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", module_name);
    unlist_session(cs);
    return 1;
  }

  id = blkdev_clone(cs->dev, cs, virt_request);
  if (id < 0) {
    printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", module_name,
           MAJOR(cs->dev), MINOR(cs->dev));
    unlist_session(cs);
    return 1;
  }
  // The session is listed already: the queries read these under session_list_lock.
  down(&session_list_lock);
  // Set only here, by the last step that can fail: a positive id marks a counted session.
  cs->clone_id = id;
  calcTimeDiff(&t0, &t1, &diff);
  cs->snap_info->sec_get_freez = (u64)diff.tv_sec;
  cs->snap_info->nsec_get_freez = (u64)diff.tv_nsec;
  calcTimeDiff(&t0, &t2, &diff);
  cs->snap_info->sec_froze = (u64)diff.tv_sec;
  cs->snap_info->nsec_froze = (u64)diff.tv_nsec;
  up(&session_list_lock);
  WRITE_ONCE(session_count, session_count + 1);
  return 0;
}

int stop_cow_session(struct cow_session *cs) {
  struct io_thread *iot = cs->thread_info->io_threads[0];
  int ret = 0;

  might_sleep();
  atomic_inc(&cs->sd);
  blkdev_unclone(cs->clone_id);

  if (cs->set_mrf && unset_mrf(cs->smrf)) {
    printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n",
           module_name, MAJOR(cs->dev), MINOR(cs->dev));
    ret = 1;
  }
  cs->set_mrf = 0;

  atomic_inc(&cs->thread_info->io_threads_stop);
  if (iot && atomic_read(&iot->started))
    wake_up(&iot->io_wait);

  // Completions and request paths drop their references without waking anyone. Without a
  // worker nothing serves the queue, and a queued piece of a split snapshot read holds its
  // forwarded sibling's reference: end what is queued, or this wait would never finish.
  while (get_users(cs)) {
    if (!iot || !atomic_read(&iot->started))
      fail_queued_bios(cs);
    schedule();
  }

  if (cs->clone_id > 0)
    WRITE_ONCE(session_count, session_count - 1);
  return ret;
}

// Frees a tracking session that no start ever listed: no other session can have found it.
static void put_unstarted_cts(struct ct_session *cts) {
  if (!cts || atomic_read(&cts->started))
    return;
  put_smrf(cts->smrf);
  kfree(cts);
}

void put_cow_session(struct cow_session *cs) {
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: %s: cs == NULL!\n", module_name, __func__);
    return;
  }
  // Before anything else goes: the completions of what is still queued may look at it.
  if (cs->thread_info && cs->thread_info->io_threads[0])
    fail_queued_bios(cs);

  kfree(cs->errorMsg);
  if (cs->thread_info) {
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
  }
  kfree(cs->snap_info);
  kfree(cs->other_info);
  put_smrf(cs->smrf);
  if (cs->copying)
    free_spbm(cs->copying);
  if (cs->cowed)
    free_spbm(cs->cowed);
  if (cs->reading)
    free_spbm(cs->reading);
  if (cs->em)
    free_extent_map(cs->em);
  put_unstarted_cts(cs->cts);
  if (cs->bdev)
    bdput(cs->bdev);
  kfree(cs);
}

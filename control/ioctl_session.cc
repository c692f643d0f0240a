#include "control/ioctl_session.h"

#include <cstdio>
#include <cstring>

#include "clone/replica.h"
#include "control/module.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/super.h"
#include "platform/uaccess.h"
#include "session/lifecycle.h"
#include "store/io_queue.h"

static const char module_name[] = "snx";

// The kernel copy of the caller's record, or NULL after the message. May sleep.
static struct snap_shot_request *get_user_ssr(unsigned long arg) {
  struct snap_shot_request *ssr;

  ssr = (struct snap_shot_request *)kzalloc(sizeof(*ssr), GFP_KERNEL);
  if (!ssr) {
    printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", module_name);
    return NULL;
  }
  if (copy_from_user(ssr, (const void __user *)arg, sizeof(*ssr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", module_name);
    kfree(ssr);
    return NULL;
  }
  return ssr;
}

int handle_ioctlStartSX2(unsigned long arg) {
  struct snap_shot_request *ssr;
  struct cow_session *cs;
  int ret;

  ssr = get_user_ssr(arg);
  if (!ssr)
    return -1;
  // Only compared with NULL from here: once workLock is released a stop may free it.
  cs = ioctl_start_snx_session(ssr);
  ssr->active_sessions = READ_ONCE(session_count);
  if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", module_name);
    // The agent never learnt the id: a session it cannot name must not keep running.
    if (cs)
      ioctl_stop_snx_session(ssr);
    ret = -1;
  } else {
    ret = cs ? 0 : -1;
  }
  kfree(ssr);
  return ret;
}

// The stored backing-file name of a registered session that equals the `len` bytes at `name`, or
// NULL. workLock held: the registry changes only under it, so the name stays while it is held.
static const char *backing_file_in_use(const char *name, size_t len) {
  struct cow_session *cs;
  const char *stored;

  list_for_each_entry(cs, &session_list_head, list) {
    stored = cs->other_info->backing_file;
    if (strnlen(stored, sizeof(cs->other_info->backing_file)) == len && !memcmp(name, stored, len))
      return stored;
  }
  return NULL;
}

struct cow_session *ioctl_start_snx_session(struct snap_shot_request *ssr) {
  struct cow_session *cs = NULL;
  // The base name as creation reads it: a field without a NUL holds its first 4095 bytes.
  size_t backing_len = strnlen(ssr->backing_file, sizeof(ssr->backing_file) - 1);
  const char *in_use;

  if (down_interruptible(&workLock))
    return NULL;

  if (session_count > SNX_MAX_SESSIONS - 1) {
    printk(KERN_ERR
           "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n",
           module_name);
  } else if (ssr->major == SNX_BLK_MAJOR) {
    // The only spelling of a snapshot device: new_cow_session refuses a major or minor too
    // wide for its field, which could otherwise pack into one.
    printk(KERN_ERR "%s: ERROR: Can not take snapshot of Snexo Device!\n", module_name);
  } else if (atomic_read(&shutdown_requested) == 1) {
    printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Snexo sessions request.\n",
           module_name);
  } else if ((in_use = backing_file_in_use(ssr->backing_file, backing_len))) {
    // The stored name is the request's, terminated: the field itself may not be.
    ssr->id = -2;
    printk(KERN_ERR "%s: ERROR: Backing file `%s' is already in use by another active session.\n",
           module_name, in_use);
  } else if (!(cs = new_cow_session(ssr))) {
    printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", module_name,
           ssr->major, ssr->minor);
  } else {
    printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", module_name,
           MAJOR(cs->dev), MINOR(cs->dev));
    if (start_cow_session(cs)) {
      printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", module_name,
             MAJOR(cs->dev), MINOR(cs->dev));
      stop_cow_session(cs);
      put_cow_session(cs);
      cs = NULL;
    } else {
      printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: snx%d\n",
             module_name, MAJOR(cs->dev), MINOR(cs->dev), cs->clone_id);
      ssr->id = cs->clone_id;
      ssr->time = cs->snap_info->snap_time;
      ssr->sec_froze = cs->snap_info->sec_froze;
      ssr->nsec_froze = cs->snap_info->nsec_froze;
      ssr->sec_get_freez = cs->snap_info->sec_get_freez;
      ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
      ssr->mode |= SESSION_STARTED;
    }
  }

  up(&workLock);
  return cs;
}

int handle_ioctlStopSX(unsigned long arg) {
  struct snap_shot_request *ssr;
  int r, ret;

  ssr = get_user_ssr(arg);
  if (!ssr)
    return -1;
  r = ioctl_stop_snx_session(ssr);
  ssr->active_sessions = READ_ONCE(session_count);
  if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr)))
    ret = -1;
  else
    ret = r ? -1 : 0;
  kfree(ssr);
  return ret;
}

int ioctl_stop_snx_session(struct snap_shot_request *ssr) {
  struct cow_session *cs;

  if (down_interruptible(&workLock))
    return 1;

  // Before the lookup: a device that stays open keeps its session exactly as it was.
  if (bdev_stop_wait_flush(SNX_BLK_MAJOR, ssr->id)) {
    printk(KERN_ERR
           "%s: ERROR: Can not stop mounted snx session snx%d, please unmount and try again.\n",
           module_name, ssr->id);
    up(&workLock);
    return 1;
  }

  down(&session_list_lock);
  cs = get_cow_session_by_id(ssr->id);
  if (!cs) {
    up(&session_list_lock);
    up(&workLock);
    return 0;
  }
  printk(KERN_INFO "%s: INFO: stopping snx session snx%d.\n", module_name, ssr->id);
  list_del_init(&cs->list);
  up(&session_list_lock);

  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", cs->other_info->backing_file);
  stop_cow_session(cs);
  put_cow_session(cs);

  printk(KERN_INFO "%s: INFO: snx session snx%d stopped.\n", module_name, ssr->id);
  up(&workLock);
  return 0;
}

int bdev_stop_wait_flush(int major, int minor) {
  struct block_device *bdev;

  might_sleep();
  for (int attempt = 0; attempt < SNX_STOP_ATTEMPTS; attempt++) {
    bdev = bdget(MKDEV(major, minor));
    if (bdev) {
      fsync_bdev(bdev);
      bdput(bdev);
    }
    if (!blkdev_shutdown(minor))
      return 0;
    msleep(1000);
  }
  return 1;
}

int stop_all_snx_sessions(void) {
  struct cow_session *cs, *next;
  int id;

  might_sleep();
  list_for_each_entry_safe(cs, next, &session_list_head, list) {
    id = cs->clone_id;
    if (bdev_stop_wait_flush(SNX_BLK_MAJOR, id)) {
      printk(KERN_ERR
             "%s: ERROR: Can not stop mounted snx session snx%d, please unmount and try again.\n",
             module_name, id);
      return 1;
    }
    printk(KERN_INFO "%s: INFO: stopping snx session snx%d.\n", module_name, id);
    stop_cow_session(cs);
    down(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
    put_cow_session(cs);
    printk(KERN_INFO "%s: INFO: snx session snx%d stopped.\n", module_name, id);
  }
  return 0;
}

int handle_ioctlThreadWaitTimeout(unsigned long arg) {
  struct snap_shot_request *ssr;
  struct cow_session *cs;
  int ret = 0;

  ssr = get_user_ssr(arg);
  if (!ssr)
    return -1;

  down(&workLock);
  cs = get_cow_session_by_id(ssr->id);
  if (!cs) {
    up(&workLock);
    kfree(ssr);
    return -1;
  }
  // The hold keeps the session alive through the wait: a stop waits for it to be dropped.
  inc_users(cs);
  up(&workLock);

  if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done, SNX_THREAD_WAIT_JIFFIES)) {
    printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n",
           module_name, ssr->id, SNX_THREAD_WAIT_JIFFIES);
    ret = -1;
  }
  kfree(ssr);
  dec_users(cs);
  return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg) {
  struct snap_shot_request *ssr;
  struct cow_session *cs;

  ssr = get_user_ssr(arg);
  if (!ssr)
    return -1;

  down(&workLock);
  cs = get_cow_session_by_id(ssr->id);
  if (cs && atomic_read(&cs->thread_info->io_threads_started) < 1) {
    invalidate_session(cs, "NO THREADS");
    printk(KERN_ERR "%s: ERROR: snexo session snx%d had no threads running, shutting down!\n",
           module_name, cs->clone_id);
    up(&workLock);
    ioctl_stop_snx_session(ssr);
    kfree(ssr);
    return -1;
  }
  up(&workLock);
  kfree(ssr);
  return 0;
}

#include "control/ioctl_records.h"

#include "control/module.h"
#include "cow/change_record.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "session/cts.h"

static const char module_name[] = "snx";

// Moves up to `size` records into `cru` (or `cru2`, the wide form) and, when `taken` is given,
// the session of each into it. Returns the number moved; *seen is for cts_breaks_reported once
// the results have reached the agent. May sleep; caller holds no lock.
static int take_changed_records(int size, int *tracking, int *inqueue,
                                struct change_record_usr *cru, struct change_record_usr_v2 *cru2,
                                struct ct_session **taken, int *seen) {
  struct change_record *rc;
  unsigned long flags;
  int n = 0, unreported;
  int releases = atomic_read(&record_list_releases);

  might_sleep();
  // How the wait ended does not matter: a signal returns what is there, as a release does. A
  // release wakes every sleeper and the first one back clears the flag: the count of releases
  // lets the others return as well.
  if (size > atomic_read(&record_list_lenght) && !atomic_read(&record_list_unblock))
    (void)wait_event_interruptible(record_list_wait_queue,
                                   size <= atomic_read(&record_list_lenght) ||
                                       atomic_read(&record_list_unblock) ||
                                       atomic_read(&record_list_releases) != releases);
  atomic_set(&record_list_unblock, 0);

  // Not workLock, which a stop holds through its retries: the unload frees tracking sessions
  // only under cts_free_lock, so every session reached from ct_list_head or from a queued record
  // is alive; session_list_lock keeps the list still while a start adds to it.
  down_read(&cts_free_lock);
  down(&session_list_lock);
  // Looked at whatever else says tracking is broken: this report covers the marked breaks too.
  unreported = cts_unreported_breaks(seen);
  *tracking = any_cts_has_error() || unreported ? 0 : 1;
  up(&session_list_lock);
  spin_lock_irqsave(&record_list_lock, flags);
  while (n < size && !list_empty(&record_list)) {
    rc = list_first_entry(&record_list, struct change_record, list);
    list_del(&rc->list);
    if (rc->cts && atomic_read(&rc->cts->missed_write))
      *tracking = 0;
    if (cru) {
      cru[n].major = (uint16_t)rc->major;
      cru[n].minor = (uint16_t)rc->minor;
      cru[n].start_sector = rc->start_sector;
      cru[n].num_sectors = rc->num_sectors;
    } else {
      cru2[n].major = rc->major;
      cru2[n].minor = rc->minor;
      cru2[n].start_sector = rc->start_sector;
      cru2[n].num_sectors = rc->num_sectors;
    }
    if (taken)
      taken[n] = rc->cts;
    put_change_record(rc);
    atomic_dec(&record_list_lenght);
    n++;
  }
  *inqueue = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  up_read(&cts_free_lock);
  return n;
}

// The kernel copies are the caller's: the results have reached it on return.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru) {
  int seen;
  int n = take_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, NULL, NULL, &seen);

  cts_breaks_reported(seen);
  return n;
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
                                 struct change_record_usr_v2 *cru) {
  int seen;
  int n = take_changed_records(crr->size, &crr->tracking, &crr->inqueue, NULL, cru, NULL, &seen);

  cts_breaks_reported(seen);
  return n;
}

// Records taken off the queue but never delivered leave a hole in the stream: the sessions they
// came from must say so. A session the unload freed meanwhile is not on the list any more, and
// its tracking is gone anyway: under session_list_lock a listed session is alive, since the
// unload unlists one under it before it frees it. May sleep; caller holds no lock.
static void lose_changed_records(struct ct_session **taken, int n) {
  struct ct_session *cts;

  down(&session_list_lock);
  for (int i = 0; i < n; i++) {
    list_for_each_entry(cts, &ct_list_head, list) {
      if (cts != taken[i])
        continue;
      // Already broken, it said so then; the loss still needs reporting if a start cleared it.
      if (atomic_read(&cts->missed_write))
        cts_mark_missed(cts);
      else
        cts_set_error(cts);
      break;
    }
  }
  up(&session_list_lock);
}

// The fetch command of either width; the two requests differ only in the type of `cru`. May
// sleep; caller holds no lock.
static int get_changed_records(unsigned long arg, bool v2) {
  struct change_recrod_request_v2 crr = {};
  struct ct_session **taken = NULL;
  void *cru = NULL;
  size_t entry_size = v2 ? sizeof(struct change_record_usr_v2) : sizeof(struct change_record_usr);
  int n, seen, ret = -1;

  static_assert(sizeof(struct change_recrod_request) == sizeof(struct change_recrod_request_v2));
  if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", module_name);
    return -1;
  }
  // A negative size overflows the count and is refused like any size too large.
  cru = kcalloc((size_t)(long)crr.size, entry_size, GFP_KERNEL);
  if (cru)
    taken = (struct ct_session **)kcalloc((size_t)(long)crr.size, sizeof(*taken), GFP_KERNEL);
  if (!cru || !taken) {
    printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", module_name);
    goto out;
  }

  if (v2)
    n = take_changed_records(crr.size, &crr.tracking, &crr.inqueue, NULL,
                             (struct change_record_usr_v2 *)cru, taken, &seen);
  else
    n = take_changed_records(crr.size, &crr.tracking, &crr.inqueue, (struct change_record_usr *)cru,
                             NULL, taken, &seen);

  if (copy_to_user((void __user *)arg, &crr, sizeof(crr))) {
    printk(KERN_ERR
           "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
           module_name);
    lose_changed_records(taken, n);
    goto out;
  }
  if (copy_to_user((void __user *)crr.cru, cru, (size_t)crr.size * entry_size)) {
    printk(KERN_ERR
           "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
           module_name);
    lose_changed_records(taken, n);
    goto out;
  }
  // Only now has the agent been told: a failed copy leaves the breaks for the next fetch.
  cts_breaks_reported(seen);
  ret = n;
out:
  kfree(taken);
  kfree(cru);
  return ret;
}

int handle_ioctlGetChangedRecords(unsigned long arg) {
  return get_changed_records(arg, false);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg) {
  return get_changed_records(arg, true);
}

int handle_ioctlUnblockChangeRecords(unsigned long arg) {
  release_change_record_fetches();
  return 0;
}

int handle_ioctlErrorCTS(unsigned long arg) {
  // Not workLock, which a stop holds through its retries: under session_list_lock a listed
  // tracking session is alive (the unload unlists one under it before freeing it) and the list
  // stands still.
  down(&session_list_lock);
  error_all_cts();
  up(&session_list_lock);
  return 0;
}

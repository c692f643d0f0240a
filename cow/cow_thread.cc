/*
 * Keeps a lock-guarded list of the pids of tasks that registered themselves; adding, removing and
 * asking all act on the current task alone.
 */
#include "cow/cow_thread.h"

#include "platform/sched.h"
#include "platform/slab.h"

DEFINE_SPINLOCK(cow_thread_lock);
LIST_HEAD(cow_pids_list);

void init_cow_thread_registry(void) {
  spin_lock_init(&cow_thread_lock);
}

// Caller holds cow_thread_lock.
static bool cow_pid_listed(s32 pid) {
  struct cow_pid_tracker *t;

  list_for_each_entry(t, &cow_pids_list, list) {
    if (t->pid == pid)
      return true;
  }
  return false;
}

int add_cow_thread() {
  struct cow_pid_tracker *t;
  unsigned long flags;
  bool listed;

  might_sleep();
  // Allocated before the lock is taken, since GFP_KERNEL may sleep and the lock is held with
  // interrupts off.
  t = (struct cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
  if (!t)
    return 1;
  t->pid = current->pid;

  spin_lock_irqsave(&cow_thread_lock, flags);
  listed = cow_pid_listed(t->pid);
  if (!listed)
    list_add_tail(&t->list, &cow_pids_list);
  spin_unlock_irqrestore(&cow_thread_lock, flags);

  // On a repeat call the first tracker stays; this spare was never linked, so freeing it needs no
  // lock.
  if (listed)
    kfree(t);
  return 0;
}

void remove_cow_thread() {
  struct cow_pid_tracker *t, *n;
  s32 pid = current->pid;
  unsigned long flags;
  // Matches move here under the lock, so after the unlock no list walker can reach them while they
  // are freed.
  LIST_HEAD(gone);

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry_safe(t, n, &cow_pids_list, list) {
    if (t->pid == pid)
      list_move_tail(&t->list, &gone);
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);

  list_for_each_entry_safe(t, n, &gone, list) {
    list_del(&t->list);
    kfree(t);
  }
}

int is_cow_thread() {
  s32 pid = current->pid;
  unsigned long flags;
  bool listed;

  spin_lock_irqsave(&cow_thread_lock, flags);
  listed = cow_pid_listed(pid);
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return listed ? 1 : 0;
}

int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio) {
  return is_cow_thread();
}

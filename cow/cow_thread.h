// The registry of I/O workers, by task pid (the kernel's per-thread id: only the worker's own
// writes are exempt, never those of the agent's other threads). A worker's writes to the backing
// file may land on a disk that the origin hook intercepts; the hook asks here whether the submitter
// is a worker, so that the module neither preserves nor tracks its own output.
#ifndef SNX_COW_COW_THREAD_H
#define SNX_COW_COW_THREAD_H

#include "platform/spinlock.h"
#include "platform/types.h"

struct bio;

// One registered worker task.
struct cow_pid_tracker {
  s32 pid;                // the worker task's pid (its thread id); fixed once listed
  struct list_head list;  // link in cow_pids_list, guarded by cow_thread_lock
};
static_assert(sizeof(struct cow_pid_tracker) == 24, "cow_pid_tracker layout");

// Guards cow_pids_list; taken with interrupts disabled, because the hook asks from any context
// that submits I/O.
extern spinlock_t cow_thread_lock;
// The registered trackers, each pid at most once. Guarded by cow_thread_lock.
extern struct list_head cow_pids_list;

// Makes cow_thread_lock a new, unlocked lock. Called by the module's load before any worker
// registers; never sleeps.
void init_cow_thread_registry(void);
// Registers the calling task. 1 when the tracker cannot be allocated, else 0 (also when the
// task was registered already). May sleep; the caller holds no spinlock.
int add_cow_thread();
// Unregisters every tracker of the calling task. Never sleeps; any context.
void remove_cow_thread();
// 1 when the calling task is registered, else 0. Never sleeps; any context.
int is_cow_thread();
// Whether a bio comes from a worker: only the submitting task decides, so the sessions and
// the bio are not examined. Never sleeps; any context.
int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio);

#endif  // SNX_COW_COW_THREAD_H

// The registry of I/O-worker processes. A worker's writes to the backing file may land on a disk
// that the origin hook intercepts; the hook asks here whether the submitter is a worker, so that
// the module neither preserves nor tracks its own output.
#ifndef SNX_COW_COW_THREAD_H
#define SNX_COW_COW_THREAD_H

#include "platform/spinlock.h"
#include "platform/types.h"

struct bio;

// One registered worker process.
struct cow_pid_tracker {
  s32 pid;                // process id (tgid) of the worker; fixed once listed
  struct list_head list;  // link in cow_pids_list, guarded by cow_thread_lock
};
static_assert(sizeof(struct cow_pid_tracker) == 24, "cow_pid_tracker layout");

// Guards cow_pids_list; taken with interrupts disabled, because the hook asks from any context
// that submits I/O.
extern spinlock_t cow_thread_lock;
// The registered trackers, each process id at most once. Guarded by cow_thread_lock.
extern struct list_head cow_pids_list;

// Registers the calling task's process. 1 when the tracker cannot be allocated, else 0 (also when
// the process was registered already). May sleep; the caller holds no spinlock.
int add_cow_thread();
// Unregisters every tracker of the calling task's process. Never sleeps; any context.
void remove_cow_thread();
// 1 when the calling task's process is registered, else 0. Never sleeps; any context.
int is_cow_thread();
// Whether a bio comes from a worker: only the submitting process decides, so the sessions and
// the bio are not examined. Never sleeps; any context.
int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio);

#endif  // SNX_COW_COW_THREAD_H

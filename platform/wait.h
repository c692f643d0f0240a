// Sleeping synchronisation: semaphores, mutexes, read-write semaphores, wait queues and
// completions. Every wait may sleep and checks for atomic context at the caller's line; every
// release and wake may be called in any context.
#ifndef SNX_PLATFORM_WAIT_H
#define SNX_PLATFORM_WAIT_H

#include <atomic>
#include <mutex>
#include <new>

#include "platform/sched.h"

// Tasks sleeping on one object: nodes on the sleepers' own stacks, so that a zeroed or freed
// object owns no memory. Platform-internal: guarded by the owning object's lock.
// Not in Linux 4.18: a release of a mutex or read-write semaphore wakes every sleeper, and an
// up() wakes one sleeper not yet woken; the first to run takes what was released (no hand-off).
struct sleepers {
  struct list_head tasks;
  sleepers() { INIT_LIST_HEAD(&tasks); }
};

// Not in Linux 4.18: the count is taken and given back without the lock, and a down() that
// finds it taken spins briefly, watching it, before it sleeps (not under ThreadSanitizer, as for
// spinlocks): a wake-up costs far more than the short sections these guard.
struct semaphore {
  std::mutex lock;
  std::atomic<unsigned int> count;
  std::atomic<unsigned int> sleeping{0};  // tasks in down() past the spin; changed under lock
  struct sleepers waiting;                // guarded by lock
  explicit semaphore(unsigned int n = 0) : count(n) {}
};
#define DEFINE_SEMAPHORE(name)                  \
  struct semaphore name ____cacheline_aligned { \
    1                                           \
  }
// The init functions construct the object in place, as the kernel's initialise zeroed memory.
static inline void sema_init(struct semaphore *sem, int val) {
  new (sem) semaphore((unsigned int)val);
}
void down(struct semaphore *sem, SNX_CALL_SITE);
// 0, or -EINTR when a signal is (or becomes) pending before the count is taken.
int down_interruptible(struct semaphore *sem, SNX_CALL_SITE);
// 0, or -ETIME when `timeout` jiffies passed.
int down_timeout(struct semaphore *sem, long timeout, SNX_CALL_SITE);
// 0 when the count was taken, 1 when it was not; never sleeps.
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);

struct mutex {
  std::mutex lock;
  struct task_struct *owner = nullptr;  // guarded by lock; null when unlocked
  struct sleepers waiting;              // guarded by lock
};
#define DEFINE_MUTEX(name) struct mutex name ____cacheline_aligned
static inline void mutex_init(struct mutex *m) {
  (void)m;
}
void mutex_lock(struct mutex *m, SNX_CALL_SITE);
int mutex_lock_interruptible(struct mutex *m, SNX_CALL_SITE);
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(struct mutex *m);
void mutex_unlock(struct mutex *m);
bool mutex_is_locked(struct mutex *m);

struct rw_semaphore {
  std::mutex lock;
  int readers = 0;          // guarded by lock
  bool writer = false;      // guarded by lock
  struct sleepers waiting;  // guarded by lock
};
#define DECLARE_RWSEM(name) struct rw_semaphore name ____cacheline_aligned
static inline void init_rwsem(struct rw_semaphore *sem) {
  (void)sem;
}
// Not in Linux 4.18: a waiting writer does not hold back new readers.
void down_read(struct rw_semaphore *sem, SNX_CALL_SITE);
void down_write(struct rw_semaphore *sem, SNX_CALL_SITE);
int down_read_trylock(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);

// Wait queues, with the kernel's prepare_to_wait / schedule / finish_wait protocol.
struct wait_queue_entry {
  struct task_struct *task;
  struct list_head entry;  // on the queue's head, guarded by its lock
  explicit wait_queue_entry(struct task_struct *t) : task(t) { INIT_LIST_HEAD(&entry); }
};
typedef struct wait_queue_entry wait_queue_entry_t;

struct wait_queue_head {
  std::mutex lock;
  struct list_head head;       // guarded by lock
  std::atomic<int> queued{0};  // entries on head; changed under lock, read without it
  wait_queue_head() { INIT_LIST_HEAD(&head); }
};
typedef struct wait_queue_head wait_queue_head_t;

#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name ____cacheline_aligned
#define DEFINE_WAIT(name) wait_queue_entry_t name(get_current())
static inline void init_waitqueue_head(wait_queue_head_t *wq) {
  (void)wq;
}
// Queues `wait` (again, if a wake-up took it off) and sets the state; ends with a full barrier,
// so that the caller's test of its condition comes after both.
void prepare_to_wait(wait_queue_head_t *wq, wait_queue_entry_t *wait, long state);
void finish_wait(wait_queue_head_t *wq, wait_queue_entry_t *wait);
// Wakes every queued task that sleeps and takes it off the queue, as the kernel's
// autoremove_wake_function does; a task already running stays queued. Begins with a full
// barrier and, when nothing is queued, returns without taking the queue's lock: a sleeper
// queued later tests a condition made true before the call.
void wake_up(wait_queue_head_t *wq);
// Not in Linux 4.18: no exclusive waits; wake_up_interruptible wakes uninterruptible sleepers too.
#define wake_up_interruptible(wq) wake_up(wq)
#define wake_up_all(wq) wake_up(wq)
// Whether any entry is queued, read without the lock as in the kernel: the caller orders it
// after its own stores (smp_mb()) if it decides from it not to wake.
bool waitqueue_active(wait_queue_head_t *wq);

// Whether `condition` became true while the task watched it, off the queue and running, for
// sleep_spin_tries pauses; gives up early on a signal that would end an interruptible wait.
// Wakers meanwhile find no one queued and pass without a lock.
template <typename Condition>
bool __wait_spin(Condition &condition, long state) {
  bool met = false;
  spin_until(
      [&] {
        met = condition();
        return met || (state == TASK_INTERRUPTIBLE && signal_pending(get_current()));
      },
      sleep_spin_tries);
  return met;
}

// The loop behind the wait_event family. Returns, for a timed wait, 0 when the time ran out
// with the condition false and otherwise the jiffies left (at least 1); for an untimed wait
// MAX_SCHEDULE_TIMEOUT; -ERESTARTSYS when a signal ended an interruptible wait.
// Not in Linux 4.18: before each sleep the task watches its condition for a short while (see
// __wait_spin), so that a condition that comes true soon costs its wakers no wake-up.
template <typename Condition>
long __wait_event(wait_queue_head_t *wq, Condition condition, long state, long timeout,
                  const char *file, int line) {
  __might_sleep(file, line);
  long left = timeout;
  wait_queue_entry_t wait(get_current());
  for (;;) {
    if (__wait_spin(condition, state))
      break;
    prepare_to_wait(wq, &wait, state);
    if (condition())
      break;
    if (state == TASK_INTERRUPTIBLE && signal_pending(get_current())) {
      left = -ERESTARTSYS;
      break;
    }
    left = schedule_timeout(left, file, line);
    if (left == 0) {
      left = condition() ? 1 : 0;
      break;
    }
  }
  finish_wait(wq, &wait);
  if (left == 0 && timeout != 0 && condition())
    left = 1;
  return left;
}

#define wait_event(wq, cond)                                                               \
  ((void)__wait_event(                                                                     \
      &(wq), [&]() -> bool { return (cond); }, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, \
      __FILE__, __LINE__))
#define wait_event_interruptible(wq, cond)                                                \
  (__wait_event(                                                                          \
       &(wq), [&]() -> bool { return (cond); }, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, \
       __FILE__, __LINE__) < 0                                                            \
       ? -ERESTARTSYS                                                                     \
       : 0)
#define wait_event_timeout(wq, cond, timeout)                                                   \
  __wait_event(                                                                                 \
      &(wq), [&]() -> bool { return (cond); }, TASK_UNINTERRUPTIBLE, (long)(timeout), __FILE__, \
      __LINE__)
#define wait_event_interruptible_timeout(wq, cond, timeout)                                   \
  __wait_event(                                                                               \
      &(wq), [&]() -> bool { return (cond); }, TASK_INTERRUPTIBLE, (long)(timeout), __FILE__, \
      __LINE__)

struct completion {
  std::mutex lock;
  unsigned int done = 0;    // guarded by lock
  struct sleepers waiting;  // guarded by lock
};
#define DECLARE_COMPLETION(name) struct completion name ____cacheline_aligned
static inline void init_completion(struct completion *c) {
  new (c) completion;
}
static inline void reinit_completion(struct completion *c) {
  std::lock_guard<std::mutex> guard(c->lock);
  c->done = 0;
}
void complete(struct completion *c);
void complete_all(struct completion *c);
void wait_for_completion(struct completion *c, SNX_CALL_SITE);
// 0 when the time ran out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(struct completion *c, unsigned long timeout,
                                          SNX_CALL_SITE);
// 0, or -ERESTARTSYS on a signal.
int wait_for_completion_interruptible(struct completion *c, SNX_CALL_SITE);
bool completion_done(struct completion *c);

#endif  // SNX_PLATFORM_WAIT_H

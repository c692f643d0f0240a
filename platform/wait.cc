#include "platform/wait.h"

namespace {

// Under ThreadSanitizer (no spin tries) every wake-up takes the queue's lock: the tool models
// the lock, not the barriers that order the lockless look at the queue.
constexpr bool lockless_wake = SNX_SPIN_TRIES != 0;

// One sleep on an object whose lock `guard` holds: the caller re-tests its condition after.
// The task joins the sleepers and sets its state before the lock is dropped, so a release
// between the drop and the sleep still wakes it. Returns the jiffies left.
struct sleeper {
  task_struct *task;
  struct list_head node;  // on sleepers.tasks, guarded by the object's lock
};

long sleep_once(std::unique_lock<std::mutex> &guard, struct sleepers *s, long state, long timeout,
                const char *file, int line) {
  struct sleeper me = {get_current(), {}};
  list_add_tail(&me.node, &s->tasks);
  set_current_state(state);
  guard.unlock();
  long left = schedule_timeout(timeout, file, line);
  guard.lock();
  list_del(&me.node);
  return left;
}

void wake_all(struct sleepers *s) {
  struct sleeper *sl;
  list_for_each_entry(sl, &s->tasks, node) wake_up_process(sl->task);
}

// Wakes the first sleeper that is not awake already: one woken earlier, and not yet back under
// the lock, is on its way to what was released before.
void wake_one(struct sleepers *s) {
  struct sleeper *sl;
  list_for_each_entry(sl, &s->tasks, node) {
    if (wake_up_process(sl->task))
      return;
  }
}

// Takes one from the count if there is one. Never sleeps.
bool take_count(struct semaphore *sem) {
  unsigned int c = sem->count.load();
  while (c > 0) {
    if (sem->count.compare_exchange_weak(c, c - 1))
      return true;
  }
  return false;
}

// The wait behind the semaphore family: 0, -EINTR, or -ETIME. The count is taken without the
// lock; a task that would sleep first spins briefly watching it, then counts itself among the
// sleepers under the lock and looks once more before each sleep. up() adds to the count before
// it looks for sleepers, so one of the two sees the other.
int down_common(struct semaphore *sem, long state, long timeout, const char *file, int line) {
  __might_sleep(file, line);
  if (take_count(sem) ||
      spin_until([sem] { return sem->count.load(std::memory_order_relaxed) && take_count(sem); },
                 SNX_SPIN_TRIES))
    return 0;
  std::unique_lock<std::mutex> guard(sem->lock);
  sem->sleeping++;
  int ret = 0;
  // Woken, a sleeper takes the count if it is still there; if not, whoever took it wakes the
  // next one when giving it back.
  while (!take_count(sem)) {
    if (state == TASK_INTERRUPTIBLE && signal_pending(get_current())) {
      ret = -EINTR;
      break;
    }
    if (timeout == 0) {
      ret = -ETIME;
      break;
    }
    timeout = sleep_once(guard, &sem->waiting, state, timeout, file, line);
  }
  sem->sleeping--;
  return ret;
}

int mutex_common(struct mutex *m, long state, const char *file, int line) {
  __might_sleep(file, line);
  std::unique_lock<std::mutex> guard(m->lock);
  while (m->owner) {
    if (state == TASK_INTERRUPTIBLE && signal_pending(get_current()))
      return -EINTR;
    sleep_once(guard, &m->waiting, state, MAX_SCHEDULE_TIMEOUT, file, line);
  }
  m->owner = get_current();
  return 0;
}

}  // namespace

void down(struct semaphore *sem, SNX_CALL_SITE_DEF) {
  down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, call_file, call_line);
}

int down_interruptible(struct semaphore *sem, SNX_CALL_SITE_DEF) {
  return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, call_file, call_line);
}

int down_timeout(struct semaphore *sem, long timeout, SNX_CALL_SITE_DEF) {
  return down_common(sem, TASK_UNINTERRUPTIBLE, timeout, call_file, call_line);
}

int down_trylock(struct semaphore *sem) {
  return take_count(sem) ? 0 : 1;
}

void up(struct semaphore *sem) {
  sem->count++;
  if (sem->sleeping.load() == 0)
    return;
  std::lock_guard<std::mutex> guard(sem->lock);
  wake_one(&sem->waiting);
}

void mutex_lock(struct mutex *m, SNX_CALL_SITE_DEF) {
  mutex_common(m, TASK_UNINTERRUPTIBLE, call_file, call_line);
}

int mutex_lock_interruptible(struct mutex *m, SNX_CALL_SITE_DEF) {
  return mutex_common(m, TASK_INTERRUPTIBLE, call_file, call_line);
}

int mutex_trylock(struct mutex *m) {
  std::lock_guard<std::mutex> guard(m->lock);
  if (m->owner)
    return 0;
  m->owner = get_current();
  return 1;
}

void mutex_unlock(struct mutex *m) {
  std::lock_guard<std::mutex> guard(m->lock);
  m->owner = nullptr;
  wake_all(&m->waiting);
}

bool mutex_is_locked(struct mutex *m) {
  std::lock_guard<std::mutex> guard(m->lock);
  return m->owner != nullptr;
}

void down_read(struct rw_semaphore *sem, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  std::unique_lock<std::mutex> guard(sem->lock);
  while (sem->writer)
    sleep_once(guard, &sem->waiting, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, call_file,
               call_line);
  sem->readers++;
}

void down_write(struct rw_semaphore *sem, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  std::unique_lock<std::mutex> guard(sem->lock);
  while (sem->writer || sem->readers)
    sleep_once(guard, &sem->waiting, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, call_file,
               call_line);
  sem->writer = true;
}

int down_read_trylock(struct rw_semaphore *sem) {
  std::lock_guard<std::mutex> guard(sem->lock);
  if (sem->writer)
    return 0;
  sem->readers++;
  return 1;
}

int down_write_trylock(struct rw_semaphore *sem) {
  std::lock_guard<std::mutex> guard(sem->lock);
  if (sem->writer || sem->readers)
    return 0;
  sem->writer = true;
  return 1;
}

void up_read(struct rw_semaphore *sem) {
  std::lock_guard<std::mutex> guard(sem->lock);
  if (--sem->readers == 0)
    wake_all(&sem->waiting);
}

void up_write(struct rw_semaphore *sem) {
  std::lock_guard<std::mutex> guard(sem->lock);
  sem->writer = false;
  wake_all(&sem->waiting);
}

void prepare_to_wait(wait_queue_head_t *wq, wait_queue_entry_t *wait, long state) {
  lock_spinning(wq->lock);
  std::lock_guard<std::mutex> guard(wq->lock, std::adopt_lock);
  if (list_empty(&wait->entry)) {
    list_add_tail(&wait->entry, &wq->head);
    wq->queued++;
  }
  set_current_state(state);
}

void finish_wait(wait_queue_head_t *wq, wait_queue_entry_t *wait) {
  set_current_state(TASK_RUNNING);
  lock_spinning(wq->lock);
  std::lock_guard<std::mutex> guard(wq->lock, std::adopt_lock);
  if (!list_empty(&wait->entry)) {
    list_del_init(&wait->entry);
    wq->queued--;
  }
}

void wake_up(wait_queue_head_t *wq) {
  if (lockless_wake) {
    // Pairs with the barrier that ends prepare_to_wait.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (wq->queued.load(std::memory_order_relaxed) == 0)
      return;
  }
  lock_spinning(wq->lock);
  std::lock_guard<std::mutex> guard(wq->lock, std::adopt_lock);
  wait_queue_entry_t *wait, *next;
  list_for_each_entry_safe(wait, next, &wq->head, entry) {
    if (wake_up_process(wait->task)) {
      list_del_init(&wait->entry);
      wq->queued--;
    }
  }
}

bool waitqueue_active(wait_queue_head_t *wq) {
  return wq->queued.load() != 0;
}

void complete(struct completion *c) {
  std::lock_guard<std::mutex> guard(c->lock);
  if (c->done != UINT32_MAX)
    c->done++;
  wake_all(&c->waiting);
}

void complete_all(struct completion *c) {
  std::lock_guard<std::mutex> guard(c->lock);
  c->done = UINT32_MAX;
  wake_all(&c->waiting);
}

namespace {

long wait_for_common(struct completion *c, long state, long timeout, const char *file, int line) {
  __might_sleep(file, line);
  std::unique_lock<std::mutex> guard(c->lock);
  while (c->done == 0) {
    if (state == TASK_INTERRUPTIBLE && signal_pending(get_current()))
      return -ERESTARTSYS;
    if (timeout == 0)
      return 0;
    timeout = sleep_once(guard, &c->waiting, state, timeout, file, line);
  }
  if (c->done != UINT32_MAX)
    c->done--;
  return timeout ? timeout : 1;
}

}  // namespace

void wait_for_completion(struct completion *c, SNX_CALL_SITE_DEF) {
  wait_for_common(c, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, call_file, call_line);
}

unsigned long wait_for_completion_timeout(struct completion *c, unsigned long timeout,
                                          SNX_CALL_SITE_DEF) {
  return (unsigned long)wait_for_common(c, TASK_UNINTERRUPTIBLE, (long)timeout, call_file,
                                        call_line);
}

int wait_for_completion_interruptible(struct completion *c, SNX_CALL_SITE_DEF) {
  long r = wait_for_common(c, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, call_file, call_line);
  return r < 0 ? (int)r : 0;
}

bool completion_done(struct completion *c) {
  std::lock_guard<std::mutex> guard(c->lock);
  return c->done != 0;
}

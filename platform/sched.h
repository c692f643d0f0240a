// Tasks, the clock and sleeping. Every OS thread that enters the kernel is a task (`current`).
#ifndef SNX_PLATFORM_SCHED_H
#define SNX_PLATFORM_SCHED_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/context.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define HZ 1000
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

// The jiffies counter, advancing HZ times a (possibly sped-up) second.
unsigned long get_jiffies();
#define jiffies get_jiffies()
static inline unsigned long msecs_to_jiffies(unsigned int ms) {
  return ms;
}
static inline unsigned int jiffies_to_msecs(unsigned long j) {
  return (unsigned int)j;
}
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)

// Not in Linux 4.18: jiffies may run faster than real time, by a factor a test sets.
// So long driver waits finish quickly while the driver's constants stay as written; a factor of
// 1 is real time.
void platform_set_clock_speed(unsigned int factor);
unsigned int platform_clock_speed();

struct timespec64 {
  long long tv_sec;
  long tv_nsec;
};
// Wall-clock and monotonic time; these run at real speed whatever the jiffies clock does.
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);
static inline void getnstimeofday64(struct timespec64 *ts) {
  ktime_get_real_ts64(ts);
}
long long ktime_get_real_seconds();
static inline unsigned long get_seconds() {
  return (unsigned long)ktime_get_real_seconds();
}

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

#define PF_EXITING 0x00000004
#define PF_MEMALLOC 0x00000800
#define PF_NOFREEZE 0x00008000
#define PF_LESS_THROTTLE 0x00100000
#define PF_KTHREAD 0x00200000

#define TIF_SIGPENDING 2

#define TASK_COMM_LEN 16
// The kernel's signal count (the C library counts one more).
#undef _NSIG
#define _NSIG 64

// The address space that user copies of a task reach: a process, by id.
// Not in Linux 4.18: an address space or descriptor table is a host process's. One of another
// process also holds a pidfd of that process, taken when the record was made, so that once the
// process has exited nothing reaches a process that has taken its id over.
struct mm_struct {
  pid_t pid;
  int pidfd;  // -1 for this process; constant
};

// The descriptor table that fget of a task reads: a process, by id.
struct files_struct {
  pid_t pid;
  int pidfd;  // as the address space's; constant
};

// Whether the process `pid` with its pidfd `pidfd` (-1: this process) is still the one the
// record was made for: this process always; another one while it has not exited. Never sleeps.
bool host_process_alive(pid_t pid, int pidfd);

struct k_sigaction {
  struct sigaction sa;
};

// One per process, shared by its tasks.
struct sighand_struct {
  spinlock_t siglock;
  struct k_sigaction action[_NSIG];  // guarded by siglock; action[n - 1] for signal n
};

struct bio_list;
struct blk_plug;

struct task_struct {
  pid_t pid;                                 // thread id
  pid_t tgid;                                // process id
  char comm[TASK_COMM_LEN];                  // guarded by alloc_lock
  struct task_struct *real_parent, *parent;  // the parent process; the idle task is its own
  std::atomic<unsigned int> flags;           // PF_*
  int nice;                                  // guarded by alloc_lock
  std::atomic<unsigned long> thread_flags;   // TIF_*
  std::atomic<unsigned long long> pending;   // bit n - 1 set: signal n pending
  struct bio_list *bio_list;                 // only the task itself touches it
  struct blk_plug *plug;                     // only the task itself touches it
  struct mm_struct *mm;
  struct files_struct *files;
  struct sighand_struct *sighand;
  spinlock_t alloc_lock;  // task_lock()

  // Sleeping: a sleeper sets its state, then calls schedule(); a waker sets the state back to
  // TASK_RUNNING under sleep_lock and signals sleep_cv, so a wake between the two is not lost.
  std::mutex sleep_lock;
  std::condition_variable sleep_cv;
  // Changed under sleep_lock; read without it by the sleeper's spin and a waker's first look.
  std::atomic<long> state;

  std::atomic<int> usage;  // references: get_task_struct / put_task_struct
  bool is_thread;          // a thread of this process (else a record of another process)
  pthread_t thread;        // when is_thread

  // Of a task acting for another process's thread (task_act_for): told when what the real
  // thread should show has changed; NULL for every other task. Constant.
  void (*proxy_sync)(struct task_struct *t, void *arg);
  void *proxy_arg;
};

// The calling thread's task.
// Not in Linux 4.18: a host thread's task is made the first time the thread enters the kernel.
struct task_struct *get_current();
// `current` reads as the kernel's macro does, without being a macro.
struct current_task {
  struct task_struct *operator->() const {
    return get_current();
  }
  operator struct task_struct *() const { return get_current(); }
};
inline constexpr current_task current{};

void get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);
// A referenced task by thread id (a thread of this process, or any process's record), or NULL.
// Not in Linux 4.18: another process is a record of its main thread, made from /proc.
struct task_struct *find_get_task_by_pid(pid_t pid);

static inline void task_lock(struct task_struct *t) {
  spin_lock(&t->alloc_lock);
}
static inline void task_unlock(struct task_struct *t) {
  spin_unlock(&t->alloc_lock);
}

// Also renames the real thread, so that tools such as ps and top show the task's name.
void set_task_comm(struct task_struct *t, const char *name);
void get_task_comm(char *buf, struct task_struct *t);
// Also changes the real thread's priority (setpriority); `nice` keeps what the system granted.
void set_user_nice(struct task_struct *t, long nice);
static inline int task_nice(struct task_struct *t) {
  return t->nice;
}

static inline void set_tsk_thread_flag(struct task_struct *t, int flag) {
  t->thread_flags.fetch_or(1UL << flag);
}
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag) {
  t->thread_flags.fetch_and(~(1UL << flag));
}
static inline bool test_tsk_thread_flag(struct task_struct *t, int flag) {
  return t->thread_flags.load() & (1UL << flag);
}
static inline bool signal_pending(struct task_struct *t) {
  return test_tsk_thread_flag(t, TIF_SIGPENDING);
}

// Delivers `sig` to `t`: marks it pending and wakes an interruptible sleep of the task.
// As in the kernel, a signal the task's process ignores is discarded instead: its action is
// SIG_IGN (SIGKILL and SIGSTOP included), or SIG_DFL and its default is to do nothing (SIGCHLD,
// SIGCONT, SIGURG, SIGWINCH); and init never gets SIGKILL or SIGSTOP. Returns 0. May be called
// in any context.
int send_sig(int sig, struct task_struct *t, int priv);
// Discards every pending signal of the task and clears its pending flag.
void flush_signals(struct task_struct *t);
// Sets the task's pending flag and wakes an interruptible sleep of it, without a signal of its
// own: what the kernel does once it has queued a signal for the task. Any context.
void signal_wake_up(struct task_struct *t, int resume);

// Not in Linux 4.18: a host thread may act for a thread of another process, so that a service
// carries out a system call of that thread. From task_act_for until task_act_end the calling
// thread's `current` is a task with the thread's id `pid`, its process's id `tgid`, its name
// and priority as /proc shows them, its parent chain from /proc, and the address space, the
// descriptor table and the signal actions of process `tgid` (the actions as /proc shows the
// process ignoring or catching signals, shared by every task acting for that process). Its name,
// nice value and signal actions change only in this process: `sync`, when given, is called in
// the task's context after its name or nice value changed and before each of its sleeps, so that
// its caller shows the real thread what changed. The caller must have checked that `pid` is a
// thread of `tgid`; a thread that has gone since (its process exiting) keeps its ids and is a
// child of the idle task. Returns the task, referenced until task_act_end. No nesting. May
// sleep (reads /proc).
struct task_struct *task_act_for(pid_t pid, pid_t tgid, void (*sync)(struct task_struct *, void *),
                                 void *arg);
// The calling thread's own task is `current` again; the acting task's pending signals are
// dropped (the real thread gets its own) and its reference put. May sleep.
void task_act_end(struct task_struct *t);

void set_current_state(long state);
#define __set_current_state set_current_state
// Wakes `t` if it sleeps; 1 when it did. Any context.
int wake_up_process(struct task_struct *t);

// Takes a host mutex that guards a few lines (a task's sleep state, a wait queue), trying it
// briefly first: a blocked taker costs both threads a futex sleep and wake-up, far longer than
// the holder's section. A plain lock under ThreadSanitizer (no spin tries).
static inline void lock_spinning(std::mutex &m) {
  for (int i = 0; i < SNX_SPIN_TRIES; i++) {
    if (m.try_lock())
      return;
    cpu_relax();
  }
  m.lock();
}

// Pauses (cpu_relax) a task about to sleep spends watching for what it waits for: some 15
// microseconds here, longer than the gap between a busy writer's change records, shorter than a
// host wake-up and switch cost the two threads. None under ThreadSanitizer (no spin tries).
inline constexpr int sleep_spin_tries = SNX_SPIN_TRIES ? 512 : 0;

// Pauses between two looks at the clock in a timed spin: the clock costs more than a pause.
inline constexpr int spin_clock_pauses = 16;

// Spins, running, looking at `done` before each pause (cpu_relax), until it is true or `limit`
// has passed, which the spin checks once per spin_clock_pauses pauses: true when `done` was.
// A zero limit spins not at all and does not look. Never sleeps; the caller holds no lock that
// `done` waits for.
// Not in Linux 4.18: the platform's waits watch for their end before they sleep, as an idle
// processor polls before it halts.
template <typename Done>
bool spin_until(Done done, std::chrono::steady_clock::duration limit) {
  if (limit.count() <= 0)
    return false;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < spin_clock_pauses; i++) {
      if (done())
        return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= end)
      return false;
  }
}

// As above, for at most `pauses` pauses, with no look at the clock.
template <typename Done>
bool spin_until(Done done, int pauses) {
  for (int i = 0; i < pauses; i++) {
    if (done())
      return true;
    cpu_relax();
  }
  return false;
}

// Sleep until woken (state set by the caller), or for at most `timeout` jiffies. Each returns
// the jiffies left (0 when the time ran out). With TASK_RUNNING it only yields.
// Not in Linux 4.18: a task about to sleep first watches its state for a few microseconds
// (as an idle processor polls before it halts; not under ThreadSanitizer, as for spinlocks), so
// that a wake-up that comes within them costs neither the waker a system call nor the sleeper a
// switch out and back in.
void schedule(SNX_CALL_SITE);
long schedule_timeout(long timeout, SNX_CALL_SITE);
long schedule_timeout_interruptible(long timeout, SNX_CALL_SITE);
long schedule_timeout_uninterruptible(long timeout, SNX_CALL_SITE);

void msleep(unsigned int msecs, SNX_CALL_SITE);
static inline void ssleep(unsigned int seconds) {
  msleep(seconds * 1000);
}
// Waits briefly for I/O progress without spinning the processor: for a bio that the task last
// submitted to end (or any bio whose submitter is not known). The end of another task's bio does
// not wake it.
// Not in Linux 4.18: a running task waits at most a millisecond for a bio to end, not just yields.
void io_schedule(SNX_CALL_SITE);
long io_schedule_timeout(long timeout, SNX_CALL_SITE);
// Not in Linux 4.18: no reschedule is ever due: cond_resched yields on every 64th call instead.
void cond_resched_at(const char *file, int line);
#define cond_resched() cond_resched_at(__FILE__, __LINE__)
#define _cond_resched() cond_resched_at(__FILE__, __LINE__)
static inline void yield() {
  sched_yield();
}

// Not in Linux 4.18: called by the block layer when a bio ends, to release the io_schedule()
// sleeper of task `pid`, the bio's last submitter; every sleeper when `pid` is 0 (not known).
// Any context.
void platform_io_progress_of(pid_t pid);
static inline void platform_io_progress() {
  platform_io_progress_of(0);
}
// Not in Linux 4.18: a device that ends a run of bios together signals their progress once. Between
// the two calls, the progress of the bios ended on this thread is gathered, and the second wakes
// each sleeper whose I/O progressed once. Any context; they do not nest.
void platform_io_progress_defer();
void platform_io_progress_flush();

#endif  // SNX_PLATFORM_SCHED_H

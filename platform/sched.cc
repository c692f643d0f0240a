#include "platform/sched.h"

#include <execinfo.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/blkdev.h"
#include "platform/printk.h"

namespace {

using steady = std::chrono::steady_clock;

// Under ThreadSanitizer (no spin tries) a sleeper blocks at once and a waker always looks under
// the sleep lock: the tool models the lock, not the barriers that order a lockless look.
constexpr bool lockless_looks = SNX_SPIN_TRIES != 0;

// ---- contexts ----

// Each thread's counts live in platform_cpu_context, outside this namespace: context.h reaches it.

// ---- the clock ----

// The clock's base moves only when its speed changes, and every timed sleep reads it twice: a
// sequence count lets readers take the base without a lock. A change makes the count odd before
// it reads the time its new base starts at, so a reader that saw no change read the time before
// that start, and no later reading returns less.
struct clock_state {
  std::mutex change_lock;            // taken by a change, so that one runs at a time
  std::atomic<unsigned int> seq{0};  // odd while a change is under way; written under change_lock
  // The base: written under change_lock while seq is odd.
  std::atomic<steady::rep> base_real{steady::now().time_since_epoch().count()};
  std::atomic<unsigned long> base_jiffies{INITIAL_JIFFIES};
  std::atomic<unsigned int> factor{1};
};

clock_state &the_clock() {
  static clock_state *c = new clock_state;
  return *c;
}

unsigned long jiffies_from(steady::rep base_real, unsigned long base_jiffies, unsigned int factor,
                           steady::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                now - steady::time_point(steady::duration(base_real)))
                .count();
  return base_jiffies + (unsigned long)ms * factor;
}

// Real time that `j` jiffies take at the current speed, at least 1 microsecond.
steady::duration jiffies_to_real(unsigned long j) {
  unsigned int factor = platform_clock_speed();
  auto us = std::chrono::microseconds((long long)(j * 1000 / factor));
  return us.count() > 0 ? steady::duration(us) : steady::duration(std::chrono::microseconds(1));
}

// ---- the task registry ----

struct process_record {
  struct mm_struct mm;
  struct files_struct files;
  struct sighand_struct sighand;
};

// The shared parts of another process whose threads tasks act for. Its address space and
// descriptor table share one pidfd, opened when the first task acts for the process (whose
// caller has just checked that the process is the one it serves) and closed with the last.
struct acted_process {
  process_record parts;
  int users;  // acting tasks; guarded by the registry's lock
  ~acted_process() {
    if (parts.mm.pidfd >= 0)
      close(parts.mm.pidfd);
  }
};

struct task_registry {
  std::mutex lock;
  std::map<pid_t, task_struct *> by_pid;   // guarded by lock; each entry holds a reference
  process_record self;                     // this process's shared task parts
  std::map<pid_t, acted_process *> acted;  // guarded by lock; by process id
};

task_registry &registry() {
  static task_registry *r = [] {
    auto *reg = new task_registry;
    reg->self.mm = {getpid(), -1};
    reg->self.files = {getpid(), -1};
    for (auto &action : reg->self.sighand.action) {
      memset(&action.sa, 0, sizeof(action.sa));
      action.sa.sa_handler = SIG_DFL;
    }
    return reg;
  }();
  return *r;
}

task_struct *new_task(pid_t pid, pid_t tgid, const char *comm) {
  auto *t = new task_struct();
  t->pid = pid;
  t->tgid = tgid;
  strncpy(t->comm, comm, TASK_COMM_LEN - 1);
  t->usage = 1;
  t->state = TASK_RUNNING;
  return t;
}

// Reads the command name and parent process id of another process from /proc.
bool read_proc_stat(pid_t pid, std::string *comm, pid_t *ppid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return false;
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos)
    return false;
  *comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  char state;
  rest >> state >> *ppid;
  return bool(rest);
}

task_struct *process_record_locked(task_registry &reg, pid_t pid);

// The record of another process (its main thread), made on first use with its parent chain.
task_struct *process_record_locked(task_registry &reg, pid_t pid) {
  auto it = reg.by_pid.find(pid);
  if (it != reg.by_pid.end())
    return it->second;
  std::string comm = pid == 0 ? "swapper/0" : "?";
  pid_t ppid = 0;
  if (pid != 0 && !read_proc_stat(pid, &comm, &ppid))
    ppid = 0;
  task_struct *t = new_task(pid, pid, comm.c_str());
  t->flags = pid == 0 ? PF_KTHREAD : 0;
  reg.by_pid[pid] = t;
  t->real_parent = t->parent = pid == 0 ? t : process_record_locked(reg, ppid);
  return t;
}

// Drops the thread's task when the thread ends.
struct task_holder {
  task_struct *task = nullptr;
  ~task_holder() {
    if (!task)
      return;
    task->flags |= PF_EXITING;
    task_registry &reg = registry();
    {
      std::lock_guard<std::mutex> guard(reg.lock);
      auto it = reg.by_pid.find(task->pid);
      if (it != reg.by_pid.end() && it->second == task)
        reg.by_pid.erase(it);
    }
    put_task_struct(task);  // the registry's reference
    put_task_struct(task);  // the thread's own
  }
};

thread_local task_holder tls_task;
// The task the thread acts for, or NULL.
thread_local task_struct *tls_acting;

// The signal numbers of a /proc status mask line ("SigIgn:\t0000000000000001").
unsigned long long proc_status_mask(const std::string &status, const char *key) {
  size_t at = status.find(key);
  if (at == std::string::npos)
    return 0;
  return strtoull(status.c_str() + at + strlen(key), nullptr, 16);
}

// A handler that stands for one the process installed itself: neither default nor ignored.
void caught_in_process(int) {}

// The signal actions of process `tgid` as /proc shows them.
void read_proc_actions(pid_t tgid, struct sighand_struct *sighand) {
  std::ifstream in("/proc/" + std::to_string(tgid) + "/status");
  std::stringstream buf;
  buf << in.rdbuf();
  std::string status = buf.str();
  unsigned long long ign = proc_status_mask(status, "SigIgn:");
  unsigned long long cgt = proc_status_mask(status, "SigCgt:");
  for (int i = 0; i < _NSIG; i++) {
    struct sigaction &sa = sighand->action[i].sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ign & (1ULL << i) ? SIG_IGN : cgt & (1ULL << i) ? caught_in_process : SIG_DFL;
  }
}

task_struct *attach_current_thread() {
  task_registry &reg = registry();
  char comm[TASK_COMM_LEN] = {};
  prctl(PR_GET_NAME, comm);
  pid_t tid = (pid_t)syscall(SYS_gettid);
  task_struct *t = new_task(tid, getpid(), comm);
  t->is_thread = true;
  t->thread = pthread_self();
  errno = 0;
  int prio = getpriority(PRIO_PROCESS, (id_t)tid);
  t->nice = errno ? 0 : prio;
  t->mm = &reg.self.mm;
  t->files = &reg.self.files;
  t->sighand = &reg.self.sighand;
  t->usage = 2;  // the thread's and the registry's
  std::lock_guard<std::mutex> guard(reg.lock);
  t->real_parent = t->parent = process_record_locked(reg, getppid());
  reg.by_pid[tid] = t;
  return t;
}

// ---- I/O progress, for io_schedule ----

// A task in io_schedule, waiting for a bio of its own to end.
struct io_waiter {
  pid_t pid;
  bool progressed = false;  // guarded by io_progress::lock
  std::condition_variable cv;
};

struct io_progress {
  std::mutex lock;
  std::vector<io_waiter *> sleepers;  // guarded by lock
  std::atomic<int> waiters{0};        // sleepers, read without the lock to skip it
};

io_progress &progress() {
  static io_progress *p = new io_progress;
  return *p;
}

// What a device ending a run gathers before it signals (platform_io_progress_defer).
struct deferred_progress {
  bool deferring = false;
  unsigned int count = 0;
  pid_t pids[8];
};

thread_local deferred_progress tls_deferred;

void wake_io_sleepers(pid_t pid) {
  io_progress &p = progress();
  if (p.waiters.load() == 0)
    return;
  // Notified under the lock: a sleeper leaves the list, and its waiter goes, only under it.
  std::lock_guard<std::mutex> guard(p.lock);
  for (io_waiter *w : p.sleepers) {
    if (pid && w->pid != pid)
      continue;
    w->progressed = true;
    w->cv.notify_one();
  }
}

}  // namespace

__thread cpu_context platform_cpu_context;

void __might_sleep_bug(const char *file, int line) {
  task_struct *t = get_current();
  printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
  fprintf(stderr,
          "BUG: sleeping function called from invalid context at %s:%d\n"
          "in_atomic(): 1, irqs_disabled(): %d, in_interrupt(): %d, pid: %d, name: %s\n",
          file, line, irqs_disabled(), in_interrupt(), t->pid, t->comm);
  void *frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  abort();
}

// Any context; never sleeps. A reader that meets a change under way waits for it: a change
// holds the count odd for a few instructions, unless it is preempted.
unsigned long get_jiffies() {
  clock_state &c = the_clock();
  for (int tries = 1;; tries++) {
    unsigned int seq = c.seq.load();
    if (!(seq & 1)) {
      steady::rep base_real = c.base_real.load();
      unsigned long base_jiffies = c.base_jiffies.load();
      unsigned int factor = c.factor.load();
      auto now = steady::now();
      if (c.seq.load() == seq)
        return jiffies_from(base_real, base_jiffies, factor, now);
    }
    if (tries % 64)
      cpu_relax();
    else
      std::this_thread::yield();
  }
}

void platform_set_clock_speed(unsigned int factor) {
  clock_state &c = the_clock();
  std::lock_guard<std::mutex> guard(c.change_lock);
  unsigned int seq = c.seq.load();
  c.seq.store(seq + 1);
  auto now = steady::now();
  c.base_jiffies.store(
      jiffies_from(c.base_real.load(), c.base_jiffies.load(), c.factor.load(), now));
  c.base_real.store(now.time_since_epoch().count());
  c.factor.store(factor ? factor : 1);
  c.seq.store(seq + 2);
}

// A factor alone needs no sequence: it is one word.
unsigned int platform_clock_speed() {
  return the_clock().factor.load();
}

void ktime_get_real_ts64(struct timespec64 *ts) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  ts->tv_sec = now.tv_sec;
  ts->tv_nsec = now.tv_nsec;
}

void ktime_get_ts64(struct timespec64 *ts) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  ts->tv_sec = now.tv_sec;
  ts->tv_nsec = now.tv_nsec;
}

long long ktime_get_real_seconds() {
  return (long long)time(nullptr);
}

struct task_struct *get_current() {
  if (tls_acting)
    return tls_acting;
  if (!tls_task.task)
    tls_task.task = attach_current_thread();
  return tls_task.task;
}

void get_task_struct(struct task_struct *t) {
  t->usage.fetch_add(1);
}

void put_task_struct(struct task_struct *t) {
  if (t->usage.fetch_sub(1) == 1)
    delete t;
}

struct task_struct *find_get_task_by_pid(pid_t pid) {
  task_registry &reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  auto it = reg.by_pid.find(pid);
  task_struct *t = nullptr;
  if (it != reg.by_pid.end()) {
    t = it->second;
  } else if (kill(pid, 0) == 0 || errno == EPERM) {
    t = process_record_locked(reg, pid);
  }
  if (t)
    get_task_struct(t);
  return t;
}

void set_task_comm(struct task_struct *t, const char *name) {
  task_lock(t);
  memset(t->comm, 0, sizeof(t->comm));
  strncpy(t->comm, name, TASK_COMM_LEN - 1);
  char comm[TASK_COMM_LEN];
  memcpy(comm, t->comm, sizeof(comm));
  task_unlock(t);
  if (t->proxy_sync) {
    t->proxy_sync(t, t->proxy_arg);
  } else if (t == get_current()) {
    prctl(PR_SET_NAME, comm);
  } else if (t->is_thread) {
    // Another live thread of ours: /proc refuses quietly if it has gone.
    std::ofstream("/proc/self/task/" + std::to_string(t->pid) + "/comm") << comm;
  }
}

void get_task_comm(char *buf, struct task_struct *t) {
  task_lock(t);
  memcpy(buf, t->comm, TASK_COMM_LEN);
  task_unlock(t);
}

void set_user_nice(struct task_struct *t, long nice) {
  if (nice < -20)
    nice = -20;
  if (nice > 19)
    nice = 19;
  bool granted = !t->is_thread || setpriority(PRIO_PROCESS, (id_t)t->pid, (int)nice) == 0;
  if (!granted)
    return;
  task_lock(t);
  t->nice = (int)nice;
  task_unlock(t);
  if (t->proxy_sync)
    t->proxy_sync(t, t->proxy_arg);
}

// Whether a signal sent to `t` is dropped on the spot rather than made pending. The action
// decides, for SIGKILL and SIGSTOP too: user space cannot set theirs to SIG_IGN, but kernel code
// that writes the table directly can, and then they are dropped like any other. A signal left at
// SIG_DFL is dropped when its default is to do nothing. Only init (thread group 1) never gets
// SIGKILL or SIGSTOP, whatever its actions. No task here blocks signals, so none is exempt for
// being blocked. Any context.
static bool dropped_at_send(struct task_struct *t, int sig) {
  if (t->tgid == 1 && (sig == SIGKILL || sig == SIGSTOP))
    return true;
  // The record of another process: its actions are not known here.
  if (!t->sighand)
    return false;
  spin_lock(&t->sighand->siglock);
  __sighandler_t handler = t->sighand->action[sig - 1].sa.sa_handler;
  spin_unlock(&t->sighand->siglock);
  if (handler == SIG_IGN)
    return true;
  return handler == SIG_DFL &&
         (sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH);
}

int send_sig(int sig, struct task_struct *t, int priv) {
  if (sig < 1 || sig > _NSIG)
    return -EINVAL;
  if (dropped_at_send(t, sig))
    return 0;
  // Made pending under the sleep lock: a sleeper that finds the signal when it wakes, and ends
  // with it, cannot get out of its wait before the sender is done with the task.
  std::lock_guard<std::mutex> guard(t->sleep_lock);
  t->pending.fetch_or(1ULL << (sig - 1));
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  if (t->state == TASK_INTERRUPTIBLE)
    t->sleep_cv.notify_all();
  return 0;
}

void signal_wake_up(struct task_struct *t, int resume) {
  std::lock_guard<std::mutex> guard(t->sleep_lock);
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  if (t->state == TASK_INTERRUPTIBLE || (resume && t->state != TASK_RUNNING))
    t->sleep_cv.notify_all();
}

bool host_process_alive(pid_t pid, int pidfd) {
  if (pidfd < 0)
    return pid == registry().self.mm.pid;
  // A pidfd reads as ready once its process has exited, reaped or not.
  struct pollfd exited = {pidfd, POLLIN, 0};
  return poll(&exited, 1, 0) == 0;
}

struct task_struct *task_act_for(pid_t pid, pid_t tgid, void (*sync)(struct task_struct *, void *),
                                 void *arg) {
  std::string dir = "/proc/" + std::to_string(tgid) + "/task/" + std::to_string(pid);
  std::string comm;
  std::ifstream(dir + "/comm") >> comm;
  // A process that has gone (its descriptors being closed at its exit) keeps its ids and is
  // left to the idle task.
  std::string stat_comm;
  pid_t ppid = 0;
  if (!read_proc_stat(tgid, &stat_comm, &ppid))
    ppid = 0;
  errno = 0;
  int prio = getpriority(PRIO_PROCESS, (id_t)pid);
  task_struct *t = new_task(pid, tgid, comm.c_str());
  t->nice = errno ? 0 : prio;
  t->proxy_sync = sync;
  t->proxy_arg = arg;
  task_registry &reg = registry();
  {
    std::lock_guard<std::mutex> guard(reg.lock);
    acted_process *&p = reg.acted[tgid];
    if (!p) {
      p = new acted_process();
      // A process already gone gets no pidfd, and so is never reached.
      int pidfd = (int)syscall(SYS_pidfd_open, tgid, 0);
      p->parts.mm = {tgid, pidfd};
      p->parts.files = {tgid, pidfd};
      read_proc_actions(tgid, &p->parts.sighand);
    }
    p->users++;
    t->mm = &p->parts.mm;
    t->files = &p->parts.files;
    t->sighand = &p->parts.sighand;
    t->real_parent = t->parent = process_record_locked(reg, ppid);
  }
  tls_acting = t;
  return t;
}

void task_act_end(struct task_struct *t) {
  tls_acting = nullptr;
  flush_signals(t);
  t->flags |= PF_EXITING;
  task_registry &reg = registry();
  {
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.acted.find(t->tgid);
    if (--it->second->users == 0) {
      delete it->second;
      reg.acted.erase(it);
    }
  }
  put_task_struct(t);
}

void flush_signals(struct task_struct *t) {
  t->pending.store(0);
  clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

void set_current_state(long state) {
  task_struct *t = get_current();
  {
    lock_spinning(t->sleep_lock);
    std::lock_guard<std::mutex> guard(t->sleep_lock, std::adopt_lock);
    t->state = state;
  }
  // The state is set before the caller tests its condition, as with the kernel's
  // smp_store_mb(): a waker that reads it locklessly after making the condition true either sees
  // the sleep or is seen by the test.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

int wake_up_process(struct task_struct *t) {
  // A task that runs will test its condition again before it sleeps: whatever the caller made
  // true before this point is seen then (the barrier pairs with set_current_state's).
  if (lockless_looks) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (t->state.load(std::memory_order_relaxed) == TASK_RUNNING)
      return 0;
  }
  lock_spinning(t->sleep_lock);
  std::lock_guard<std::mutex> guard(t->sleep_lock, std::adopt_lock);
  if (t->state == TASK_RUNNING)
    return 0;
  t->state = TASK_RUNNING;
  t->sleep_cv.notify_all();
  return 1;
}

namespace {

// How long a task about to sleep watches for its wake-up first: about what a worker takes over
// one request, so that a stream of hand-offs finds it still awake. Off where spinlocks do not
// spin.
constexpr auto sleep_spin = std::chrono::microseconds(SNX_SPIN_TRIES ? 20 : 0);

// Spins until the task is woken, a signal ends its interruptible sleep, or sleep_spin has
// passed. The caller, the task itself, holds nothing; it looks at its state under sleep_lock
// again after, so this only saves it the sleep.
void spin_before_sleep(task_struct *t) {
  spin_until(
      [t] {
        long state = t->state.load(std::memory_order_acquire);
        return state == TASK_RUNNING || (state == TASK_INTERRUPTIBLE && signal_pending(t));
      },
      sleep_spin);
}

}  // namespace

long schedule_timeout(long timeout, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  task_struct *t = get_current();
  // What the task changed without a call that says so (its process's signal actions) reaches
  // the real thread before the task sleeps on.
  if (t->proxy_sync)
    t->proxy_sync(t, t->proxy_arg);
  lock_spinning(t->sleep_lock);
  std::unique_lock<std::mutex> guard(t->sleep_lock, std::adopt_lock);
  if (t->state == TASK_RUNNING) {
    guard.unlock();
    sched_yield();
    return timeout;
  }
  // What the task holds plugged may be what it is about to wait for.
  if (t->plug) {
    guard.unlock();
    blk_flush_plug(t, true);
    guard.lock();
  }
  bool forever = timeout >= MAX_SCHEDULE_TIMEOUT;
  unsigned long deadline = forever ? 0 : get_jiffies() + (unsigned long)timeout;
  // A wake-up that comes within the spin costs its waker no system call and this task no
  // switch: the waker finds no one blocked on sleep_cv.
  if (timeout > 0) {
    guard.unlock();
    spin_before_sleep(t);
    lock_spinning(t->sleep_lock);
    guard = std::unique_lock<std::mutex>(t->sleep_lock, std::adopt_lock);
  }
  long left = timeout;
  for (;;) {
    if (t->state == TASK_RUNNING)
      break;
    if (t->state == TASK_INTERRUPTIBLE && signal_pending(t))
      break;
    if (forever) {
      t->sleep_cv.wait(guard);
      continue;
    }
    left = (long)(deadline - get_jiffies());
    if (left <= 0) {
      left = 0;
      break;
    }
    // Slices, so that a change of clock speed takes effect within a wait.
    auto slice = std::min<steady::duration>(jiffies_to_real((unsigned long)left),
                                            std::chrono::milliseconds(50));
    t->sleep_cv.wait_for(guard, slice);
  }
  t->state = TASK_RUNNING;
  if (forever)
    return timeout;
  left = (long)(deadline - get_jiffies());
  return left > 0 ? left : 0;
}

void schedule(SNX_CALL_SITE_DEF) {
  schedule_timeout(MAX_SCHEDULE_TIMEOUT, call_file, call_line);
}

long schedule_timeout_interruptible(long timeout, SNX_CALL_SITE_DEF) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout, call_file, call_line);
}

long schedule_timeout_uninterruptible(long timeout, SNX_CALL_SITE_DEF) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout, call_file, call_line);
}

void msleep(unsigned int msecs, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  long left = (long)msecs_to_jiffies(msecs) + 1;
  while (left > 0)
    left = schedule_timeout_uninterruptible(left, call_file, call_line);
}

long io_schedule_timeout(long timeout, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  task_struct *t = get_current();
  long state;
  {
    std::lock_guard<std::mutex> guard(t->sleep_lock);
    state = t->state;
  }
  if (state != TASK_RUNNING)
    return schedule_timeout(timeout, call_file, call_line);
  blk_flush_plug(t, true);
  io_progress &p = progress();
  io_waiter self;
  self.pid = t->pid;
  p.waiters.fetch_add(1);
  {
    std::unique_lock<std::mutex> guard(p.lock);
    p.sleepers.push_back(&self);
    auto wait = std::min<steady::duration>(jiffies_to_real((unsigned long)timeout),
                                           std::chrono::milliseconds(1));
    self.cv.wait_for(guard, wait, [&] { return self.progressed; });
    p.sleepers.erase(std::find(p.sleepers.begin(), p.sleepers.end(), &self));
  }
  p.waiters.fetch_sub(1);
  return timeout;
}

void io_schedule(SNX_CALL_SITE_DEF) {
  io_schedule_timeout(1, call_file, call_line);
}

void cond_resched_at(const char *file, int line) {
  __might_sleep(file, line);
  static thread_local unsigned int calls;
  if (++calls % 64 == 0)
    sched_yield();
}

void platform_io_progress_of(pid_t pid) {
  deferred_progress &d = tls_deferred;
  if (!d.deferring) {
    wake_io_sleepers(pid);
    return;
  }
  for (unsigned int i = 0; i < d.count; i++) {
    if (d.pids[i] == pid)
      return;
  }
  if (d.count < sizeof(d.pids) / sizeof(d.pids[0])) {
    d.pids[d.count++] = pid;
    return;
  }
  wake_io_sleepers(pid);
}

void platform_io_progress_defer() {
  tls_deferred.deferring = true;
}

void platform_io_progress_flush() {
  deferred_progress &d = tls_deferred;
  d.deferring = false;
  for (unsigned int i = 0; i < d.count; i++)
    wake_io_sleepers(d.pids[i]);
  d.count = 0;
}

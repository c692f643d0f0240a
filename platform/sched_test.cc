#include "platform/sched.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/test_support.h"
#include "platform/test_thread.h"
#include "platform/uaccess.h"
#include "platform/wait.h"

namespace {

std::string real_thread_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Task, IdentityIsTheRealThreads) {
  std::thread([] {
    task_struct *t = current;
    EXPECT_EQ(t->pid, (pid_t)syscall(SYS_gettid));
    EXPECT_EQ(t->tgid, getpid());
    EXPECT_EQ(t->mm->pid, getpid());
    EXPECT_EQ(static_cast<task_struct *>(current), t) << "one task per thread";

    set_task_comm(t, "snx_io/7/1-and-more");
    char comm[TASK_COMM_LEN];
    get_task_comm(comm, t);
    EXPECT_STREQ(comm, "snx_io/7/1-and-");
    EXPECT_EQ(real_thread_name(t->pid), "snx_io/7/1-and-");
  }).join();
}

TEST(Task, ParentChainFollowsRealProcesses) {
  task_struct *t = current;
  ASSERT_NE(t->real_parent, nullptr);
  EXPECT_EQ(t->real_parent->tgid, getppid());
  int steps = 0;
  task_struct *p = t;
  while (p->pid != 0 && steps < 64) {
    p = p->real_parent;
    steps++;
  }
  EXPECT_EQ(p->pid, 0) << "the chain ends at the idle task";
  EXPECT_EQ(p->real_parent, p);
}

TEST(Task, NiceChangesTheRealThread) {
  std::thread([] {
    task_struct *t = current;
    set_user_nice(t, 5);
    EXPECT_EQ(task_nice(t), 5);
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)t->pid), 5);
    if (geteuid() == 0) {
      set_user_nice(t, -19);
      EXPECT_EQ(task_nice(t), -19);
      EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)t->pid), -19);
    }
  }).join();
}

TEST(Task, FoundByPidWhileAlive) {
  std::atomic<pid_t> tid{0};
  struct completion started, finish;
  init_completion(&started);
  init_completion(&finish);
  std::thread worker([&] {
    tid = current->pid;
    complete(&started);
    wait_for_completion(&finish);
  });
  wait_for_completion(&started);
  task_struct *found = find_get_task_by_pid(tid);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pid, tid.load());
  complete(&finish);
  worker.join();
  EXPECT_TRUE(found->flags & PF_EXITING);
  put_task_struct(found);
}

void handle_nothing(int) {}

// A child that keeps a value of its own at an address both processes have, a descriptor, and
// SIGUSR2 ignored, until it is killed.
struct acted_child {
  pid_t pid = -1;
  int fd = -1;
  ~acted_child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

long child_value;

void start_acted_child(acted_child *c) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  c->pid = fork();
  if (c->pid == 0) {
    child_value = 0x1234abcd;
    signal(SIGUSR2, SIG_IGN);
    (void)!write(p[1], &p[1], sizeof(p[1]));
    pause();
    _exit(0);
  }
  ASSERT_EQ(read(p[0], &c->fd, sizeof(c->fd)), (ssize_t)sizeof(c->fd));
  close(p[0]);
  close(p[1]);
}

void count_sync(struct task_struct *, void *arg) {
  ++*(std::atomic<int> *)arg;
}

TEST(Task, ActingForAnotherProcesssThreadReachesThatProcessAlone) {
  acted_child c;
  start_acted_child(&c);
  std::thread([&] {
    task_struct *own = current;
    std::string own_name = real_thread_name(own->pid);
    std::atomic<int> syncs{0};
    task_struct *t = task_act_for(c.pid, c.pid, count_sync, &syncs);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<task_struct *>(current), t);
    EXPECT_EQ(t->pid, c.pid);
    EXPECT_EQ(t->tgid, c.pid);
    EXPECT_EQ(t->mm->pid, c.pid);
    EXPECT_EQ(t->real_parent->tgid, getpid()) << "the child's parent is this process";
    long v = 0;
    EXPECT_EQ(copy_from_user(&v, &child_value, sizeof(v)), 0u);
    EXPECT_EQ(v, 0x1234abcd) << "the child's memory, not this process's";
    struct file *f = fget((unsigned int)c.fd);
    ASSERT_NE(f, nullptr) << "the child's descriptor";
    fput(f);
    EXPECT_EQ(t->sighand->action[SIGUSR2 - 1].sa.sa_handler, SIG_IGN);
    EXPECT_EQ(t->sighand->action[SIGUSR1 - 1].sa.sa_handler, SIG_DFL);

    set_task_comm(t, "snx_io/1/0");
    set_user_nice(t, 3);
    EXPECT_EQ(syncs.load(), 2) << "each change is told";
    EXPECT_EQ(real_thread_name(own->pid), own_name) << "the host thread keeps its name";
    EXPECT_EQ(task_nice(t), 3);
    task_act_end(t);
    EXPECT_EQ(static_cast<task_struct *>(current), own);
  }).join();
  EXPECT_EQ(child_value, 0);
}

// The service's way to interrupt an acting task: its sleep ends with the pending flag set, and
// what changed is told before the sleep.
TEST(Task, WakeUpForASignalEndsAnActingTasksSleep) {
  acted_child c;
  start_acted_child(&c);
  std::atomic<task_struct *> acting{nullptr};
  std::atomic<int> syncs{0};
  std::atomic<bool> pending{false};
  auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&] {
    task_struct *t = task_act_for(c.pid, c.pid, count_sync, &syncs);
    acting = t;
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(10 * HZ);
    pending = signal_pending(t);
    task_act_end(t);
    EXPECT_FALSE(signal_pending(current)) << "the host thread's own task got nothing";
  });
  while (!acting.load() || syncs.load() == 0)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  signal_wake_up(acting.load(), 0);
  sleeper.join();
  EXPECT_TRUE(pending.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A child of this process whose id is `pid`, made by having the kernel hand out `pid` next:
// true once it runs with child_value set to `value`; false (nothing left) when other processes
// kept taking the id first or this process may not choose it.
bool fork_with_pid(pid_t pid, long value, pid_t *out) {
  for (int tries = 0; tries < 50; tries++) {
    int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (last < 0)
      return false;
    std::string id = std::to_string(pid - 1);
    bool set = write(last, id.data(), id.size()) == (ssize_t)id.size();
    close(last);
    if (!set)
      return false;
    int p[2];
    if (pipe(p))
      return false;
    pid_t child = fork();
    if (child == 0) {
      child_value = value;
      char c = 1;
      (void)!write(p[1], &c, 1);
      pause();
      _exit(0);
    }
    char c;
    bool ready = child > 0 && read(p[0], &c, 1) == 1;
    close(p[0]);
    close(p[1]);
    if (ready && child == pid) {
      *out = child;
      return true;
    }
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  return false;
}

// A task acting for a process that has exited reaches nothing, not even a new process that took
// the process's id over: the id alone would reach that process's memory.
TEST(Task, AnActedProcessThatExitedIsNotReachedUnderItsIdAgain) {
  acted_child c;
  start_acted_child(&c);
  pid_t reused = -1;
  bool skipped = false;
  std::thread([&] {
    task_struct *t = task_act_for(c.pid, c.pid, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    long v = 0;
    ASSERT_EQ(copy_from_user(&v, &child_value, sizeof(v)), 0u);
    ASSERT_EQ(v, 0x1234abcd);
    pid_t pid = c.pid;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    c.pid = -1;
    if (!fork_with_pid(pid, 0x5678, &reused)) {
      skipped = true;
      task_act_end(t);
      return;
    }
    v = 1;
    EXPECT_EQ(copy_from_user(&v, &child_value, sizeof(v)), sizeof(v));
    EXPECT_EQ(v, 0) << "the new process's memory was read";
    long mine = 7;
    EXPECT_EQ(copy_to_user(&child_value, &mine, sizeof(mine)), sizeof(mine));
    task_act_end(t);
    long theirs = 0;
    struct iovec local = {&theirs, sizeof(theirs)}, remote = {&child_value, sizeof(child_value)};
    EXPECT_EQ(process_vm_readv(reused, &local, 1, &remote, 1, 0), (ssize_t)sizeof(theirs));
    EXPECT_EQ(theirs, 0x5678) << "the new process's memory was written";
  }).join();
  if (reused > 0) {
    kill(reused, SIGKILL);
    waitpid(reused, nullptr, 0);
  }
  if (skipped)
    GTEST_SKIP() << "cannot have the kernel hand out a chosen process id here (needs root)";
}

TEST(Signals, ActionDecidesWhetherASignalIsDroppedAtSend) {
  saved_signal_actions saved;
  const struct {
    int sig;
    __sighandler_t action;
    bool dropped;
  } cases[] = {
      // SIG_IGN set for SIGKILL and SIGSTOP as kernel code can, and the worker does
      {SIGKILL, SIG_IGN, true},
      {SIGSTOP, SIG_IGN, true},
      {SIGUSR1, SIG_IGN, true},
      {SIGKILL, SIG_DFL, false},
      {SIGSTOP, SIG_DFL, false},
      {SIGUSR1, SIG_DFL, false},
      {SIGRTMIN + 3, SIG_DFL, false},
      // the four whose default is to do nothing
      {SIGCHLD, SIG_DFL, true},
      {SIGCONT, SIG_DFL, true},
      {SIGURG, SIG_DFL, true},
      {SIGWINCH, SIG_DFL, true},
      {SIGCHLD, handle_nothing, false},
      {SIGTERM, handle_nothing, false},
  };
  std::thread([&] {
    task_struct *t = current;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.sig);
      spin_lock_irq(&t->sighand->siglock);
      t->sighand->action[c.sig - 1].sa.sa_handler = c.action;
      spin_unlock_irq(&t->sighand->siglock);
      flush_signals(t);
      EXPECT_EQ(send_sig(c.sig, t, 0), 0);
      EXPECT_EQ(signal_pending(t), !c.dropped);
      EXPECT_EQ((t->pending.load() >> (c.sig - 1)) & 1, c.dropped ? 0u : 1u);
    }
    flush_signals(t);
  }).join();
}

// Init never gets SIGKILL or SIGSTOP, whatever its actions.
TEST(Signals, InitNeverGetsKillOrStop) {
  task_struct *init = find_get_task_by_pid(1);
  ASSERT_NE(init, nullptr);
  for (int sig : {SIGKILL, SIGSTOP}) {
    EXPECT_EQ(send_sig(sig, init, 1), 0);
    EXPECT_FALSE(signal_pending(init)) << sig;
    EXPECT_EQ(init->pending.load(), 0u);
  }
  put_task_struct(init);
}

TEST(Clock, SpeedFactorAdvancesJiffies) {
  unsigned long start = jiffies;
  platform_set_clock_speed(1000);
  msleep(5000);
  platform_set_clock_speed(1);
  EXPECT_GE(jiffies - start, 5000u);
  EXPECT_TRUE(time_after(jiffies, start));
}

// Readers race a thread that keeps switching the clock between a slow and a fast speed: a
// reading that mixed one speed's base with another's, or used a base a change had already
// passed, would show as jiffies going back.
TEST(Clock, JiffiesNeverGoBackAcrossConcurrentSpeedChanges) {
  std::atomic<bool> stop{false};
  // Jiffies count whole milliseconds since the last change: changes a little over one apart
  // each move the base on, so that a reading with part of the old base is off by a whole step.
  std::thread changer([&] {
    for (unsigned int i = 0; !stop.load(); i++) {
      auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(1020);
      platform_set_clock_speed(i % 2 ? 1000 : 1);
      while (std::chrono::steady_clock::now() < next)
        cpu_relax();
    }
  });
  std::vector<std::thread> readers;
  std::atomic<long> backwards{0};
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&] {
      unsigned long last = jiffies;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (std::chrono::steady_clock::now() < end) {
        unsigned long now = jiffies;
        if (time_before(now, last))
          backwards++;
        last = now;
      }
    });
  for (auto &t : readers)
    t.join();
  stop = true;
  changer.join();
  platform_set_clock_speed(1);
  EXPECT_EQ(backwards.load(), 0);
}

TEST(Clock, ScheduleTimeoutWakesEarlyOnWakeUp) {
  task_struct *sleeper_task = nullptr;
  std::atomic<long> left{0};
  struct completion ready;
  init_completion(&ready);
  std::thread sleeper([&] {
    sleeper_task = current;
    set_current_state(TASK_UNINTERRUPTIBLE);
    complete(&ready);
    left = schedule_timeout(MAX_SCHEDULE_TIMEOUT - 1);
  });
  wait_for_completion(&ready);
  // The sleeper set its state before announcing itself: this wake cannot be lost.
  wake_up_process(sleeper_task);
  sleeper.join();
  EXPECT_GT(left.load(), 0);
}

// A wake-up or a signal ends a sleep whenever it comes: before the sleep, while the sleeper
// still watches for it, at the moment it gives up watching, or once it is blocked. A sleep
// that missed its wake-up runs out its time; one that ends with nobody waking it is early.
TEST(Clock, WakeUpOrSignalEndsASleepAtAnyMoment) {
  constexpr long kTimeout = 5000;
  constexpr int kRounds = 100;
  const int delays_us[] = {0, 1, 5, 15, 19, 20, 21, 25, 40, 200};
  constexpr int kSleeps = kRounds * (int)std::size(delays_us);
  // The round the sleeper sleeps in, and its token: the waker takes it, then wakes.
  std::atomic<int> reached{-1}, token{-1}, missed{0}, early{0};
  std::atomic<bool> finished{false};
  kernel_thread sleeper([&] {
    for (int round = 0; round < kSleeps && !missed.load(); round++) {
      set_current_state(TASK_INTERRUPTIBLE);
      token = round;
      reached = round;
      long left = schedule_timeout(kTimeout);
      missed += left == 0;
      int mine = round;
      early += left > 0 && token.compare_exchange_strong(mine, -1);
      flush_signals(current);
    }
    finished = true;
  });
  for (int round = 0; round < kSleeps; round++) {
    while (reached.load() < round && !finished.load())
      std::this_thread::yield();
    if (finished.load())
      break;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(delays_us[round % std::size(delays_us)]);
    while (std::chrono::steady_clock::now() < until) {
    }
    int expect = round;
    if (!token.compare_exchange_strong(expect, -1))
      continue;
    if (round % 2)
      send_sig(SIGUSR1, sleeper.task, 0);
    else
      wake_up_process(sleeper.task);
  }
  sleeper.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(early.load(), 0);
}

TEST(Clock, IoScheduleAndCondReschedReturn) {
  for (int i = 0; i < 100; i++) {
    io_schedule();
    cond_resched();
  }
  platform_io_progress();
  SUCCEED();
}

}  // namespace

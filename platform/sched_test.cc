#include "platform/sched.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/test_support.h"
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

// What the process's action for a signal makes of it when it is sent: dropped at once, or
// pending with the task's pending flag set.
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

TEST(Clock, IoScheduleAndCondReschedReturn) {
  for (int i = 0; i < 100; i++) {
    io_schedule();
    cond_resched();
  }
  platform_io_progress();
  SUCCEED();
}

}  // namespace

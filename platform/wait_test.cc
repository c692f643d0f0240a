/*
 * Runs the sleeping primitives with real threads. Most tests start a kernel_thread, wait until its
 * task sleeps, then release, wake or signal it and join, so the wake path is reached and not just
 * the case where nothing has to wait. A wake-up that never comes hangs such a test instead of
 * failing an assertion; the burst and turn-passing tests use timed waits and measure elapsed time
 * to report it. Tests with long timeouts speed the platform clock up and set it back to 1 before
 * they end.
 */
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/test_thread.h"

namespace {

TEST(Semaphore, CountsAndWakesWaiters) {
  struct semaphore sem;
  sema_init(&sem, 2);
  // The count goes from 2 to 1 here and to 0 with the first trylock; the second trylock finds
  // nothing and returns 1, so the waiter below has to sleep.
  down(&sem);
  EXPECT_EQ(down_trylock(&sem), 0);
  EXPECT_EQ(down_trylock(&sem), 1);

  std::atomic<bool> passed{false};
  kernel_thread waiter([&] {
    down(&sem);
    passed = true;
  });
  // Without this wait, the false below could just mean that the thread had not started yet.
  waiter.wait_until_sleeping();
  EXPECT_FALSE(passed.load());
  up(&sem);
  waiter.join();
  EXPECT_TRUE(passed.load());
}

TEST(Semaphore, SignalInterruptsOnlyTheInterruptibleWait) {
  struct semaphore sem;
  sema_init(&sem, 0);
  // Starts at 1, which down_interruptible does not return, so a result that was never stored
  // cannot pass for one.
  std::atomic<int> result{1};
  kernel_thread waiter([&] { result = down_interruptible(&sem); });
  waiter.wait_until_sleeping();
  // Sent only once the task sleeps, so -EINTR comes from a signal that arrives during the wait,
  // not from one already pending at entry.
  send_sig(SIGUSR1, waiter.task, 0);
  waiter.join();
  EXPECT_EQ(result.load(), -EINTR);
  EXPECT_EQ(down_trylock(&sem), 1) << "an interrupted down must not take the count";

  // A pending signal does not stop an uninterruptible down.
  send_sig(SIGUSR1, get_current(), 0);
  up(&sem);
  down(&sem);
  EXPECT_TRUE(signal_pending(get_current()));
  // The down left the signal pending; if it stayed so, later interruptible waits on this thread
  // would end early.
  flush_signals(get_current());
  EXPECT_FALSE(signal_pending(get_current()));
}

TEST(Semaphore, IgnoredSignalIsDiscarded) {
  struct sighand_struct *sighand = get_current()->sighand;
  // Signal numbers start at 1 and the table at index 0, hence the - 1. The handler is put back at
  // the end because later tests on this thread use the same task.
  auto saved = sighand->action[SIGUSR2 - 1].sa.sa_handler;
  sighand->action[SIGUSR2 - 1].sa.sa_handler = SIG_IGN;
  send_sig(SIGUSR2, get_current(), 0);
  EXPECT_FALSE(signal_pending(get_current()));
  sighand->action[SIGUSR2 - 1].sa.sa_handler = saved;
}

TEST(Semaphore, ManyThreadsKeepMutualExclusion) {
  struct semaphore sem;
  sema_init(&sem, 1);
  // Plain variables, ordered by the semaphore alone: two threads inside at once could raise
  // max_inside to 2 or lose an update of total.
  int inside = 0, max_inside = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        // A failed down skips its round without an up(), so a wait interrupted for no reason shows
        // as a total below 8 * 2000 = 16000.
        if (down_interruptible(&sem))
          continue;
        max_inside = std::max(max_inside, ++inside);
        total++;
        inside--;
        up(&sem);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 16000);
}

// The tasks on a semaphore's sleeper list, counted under its lock.
int sleepers_on(struct semaphore *sem) {
  // The nodes live on the sleepers' stacks, so walking the list without the lock could follow one
  // whose function has already returned.
  std::lock_guard<std::mutex> guard(sem->lock);
  int n = 0;
  struct list_head *pos;
  list_for_each(pos, &sem->waiting.tasks) n++;
  return n;
}

// Each round, while every waiter sleeps, as many releases as waiters race from as many threads:
// each wakes a sleeper of its own. One left asleep with the count free would wait out its
// timeout (then take the count): the round would last the timeout, not the moment it takes.
TEST(Semaphore, BurstOfReleasesWakesEverySleeper) {
  constexpr int kThreads = 8, kRounds = 30;
  struct semaphore sem;
  sema_init(&sem, 0);
  std::atomic<int> passed{0}, timed_out{0}, down_round{0}, up_round{0};
  std::vector<std::thread> threads;
  // A thread enters round i only once the main thread has stored i in the gate. Rounds count from
  // 1, so the initial 0 holds everyone back.
  auto await = [](std::atomic<int> &round, int i) {
    while (round.load() < i)
      std::this_thread::yield();
  };
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; i++) {
        await(down_round, i);
        (down_timeout(&sem, 2000) ? timed_out : passed)++;
      }
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; i++) {
        await(up_round, i);
        up(&sem);
      }
    });
  }
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 1; i <= kRounds; i++) {
    down_round = i;
    // Releasing earlier would let a down() that still spins take the count without sleeping, and
    // the round would not test wake-ups.
    while (sleepers_on(&sem) < kThreads)
      std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    up_round = i;
    // The totals run over all rounds: round 3 ends at 3 * 8 = 24. Timeouts count too, so a missed
    // wake-up ends the round late instead of hanging this loop.
    while (passed.load() + timed_out.load() < i * kThreads)
      std::this_thread::yield();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  for (auto &t : threads)
    t.join();
  EXPECT_LT(slowest, std::chrono::milliseconds(1000)) << "a sleeper waited out its timeout";
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(passed.load(), kThreads * kRounds);
  EXPECT_EQ(down_trylock(&sem), 1) << "every release was taken once";
}

TEST(Mutex, ExclusionAndTrylock) {
  struct mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; i++) {
        mutex_lock(&m);
        counter++;
        mutex_unlock(&m);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(counter, 18000);
  EXPECT_EQ(mutex_trylock(&m), 1);
  EXPECT_TRUE(mutex_is_locked(&m));
  // The mutex is not recursive: its own holder is refused as well. The results are the reverse of
  // down_trylock, with 1 for taken.
  EXPECT_EQ(mutex_trylock(&m), 0);
  mutex_unlock(&m);
}

TEST(RwSemaphore, ReadersShareWritersExclude) {
  struct rw_semaphore sem;
  down_read(&sem);
  EXPECT_EQ(down_read_trylock(&sem), 1);
  EXPECT_EQ(down_write_trylock(&sem), 0);
  std::atomic<bool> wrote{false};
  kernel_thread writer([&] {
    down_write(&sem);
    wrote = true;
    up_write(&sem);
  });
  writer.wait_until_sleeping();
  // Two read holds were taken, so this release leaves one and the writer must stay out; only the
  // second lets it in.
  up_read(&sem);
  EXPECT_FALSE(wrote.load());
  up_read(&sem);
  writer.join();
  EXPECT_TRUE(wrote.load());
}

TEST(Completion, EachWaitUsesOneCompletion) {
  struct completion c;
  init_completion(&c);
  complete(&c);
  complete(&c);
  EXPECT_GE(wait_for_completion_timeout(&c, 10), 1u);
  EXPECT_GE(wait_for_completion_timeout(&c, 10), 1u);
  // Both completions are used up, so a timeout of 0 acts as a poll and returns 0.
  EXPECT_EQ(wait_for_completion_timeout(&c, 0), 0u);

  kernel_thread completer([&] { complete(&c); });
  wait_for_completion(&c);
}

TEST(Completion, TimeoutRunsOnTheFastClock) {
  platform_set_clock_speed(1000);
  struct completion c;
  init_completion(&c);
  unsigned long before = jiffies;
  EXPECT_EQ(wait_for_completion_timeout(&c, 30000), 0u);
  // The unsigned difference stays right even if jiffies wraps. The wait may end late but not
  // early.
  EXPECT_GE(jiffies - before, 30000u);
  platform_set_clock_speed(1);
}

TEST(WaitQueue, WakeTestsTheConditionAgain) {
  wait_queue_head_t wq;
  std::atomic<int> value{0};
  std::atomic<long> result{-1};
  kernel_thread waiter([&] { result = wait_event_interruptible(wq, value.load() >= 2); });
  waiter.wait_until_sleeping();
  // The condition is still false, yet this wake-up takes the entry off the queue; the wait loop
  // must queue it again before sleeping, or the second wake_up would find nobody.
  value = 1;
  wake_up(&wq);
  waiter.wait_until_sleeping();  // woke, found the condition false, slept again
  value = 2;
  wake_up(&wq);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(WaitQueue, SignalAndTimeoutResults) {
  wait_queue_head_t wq;
  std::atomic<long> result{0};
  kernel_thread waiter([&] { result = wait_event_interruptible_timeout(wq, false, 100000); });
  waiter.wait_until_sleeping();
  send_sig(SIGUSR1, waiter.task, 0);
  waiter.join();
  EXPECT_EQ(result.load(), -ERESTARTSYS);

  platform_set_clock_speed(1000);
  EXPECT_EQ(wait_event_timeout(wq, false, 5000), 0);
  // The condition holds at the first test, before any sleep, so the whole timeout comes back as
  // the time left.
  EXPECT_EQ(wait_event_timeout(wq, true, 5000), 5000);
  platform_set_clock_speed(1);
}

TEST(WaitQueue, NoLostWakeupUnderRacingWakers) {
  wait_queue_head_t wq;
  std::atomic<int> produced{0};
  constexpr int kItems = 5000;
  // Wake-ups may merge: with seen at 3 and produced at 10, the next seven waits pass without
  // sleeping. One lost after the last item would leave the consumer asleep for good.
  kernel_thread consumer([&] {
    for (int seen = 0; seen < kItems; seen++)
      wait_event(wq, produced.load() > seen);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++)
    producers.emplace_back([&] {
      for (int i = 0; i < kItems / 4; i++) {
        produced++;
        wake_up(&wq);
      }
    });
  for (auto &t : producers)
    t.join();
}

// Two threads hand a turn back and forth, each sleeping until the other's wake-up. The turn is
// stored without a barrier of its own, so only the wake-up's ordering keeps a waker that finds
// the other thread running (or not yet queued) from leaving it asleep: a lost wake-up shows as a
// wait that only its timeout ended.
TEST(WaitQueue, NoWakeUpIsLostWhenTheWakerFindsNoSleeper) {
  constexpr int kRounds = 20000;
  wait_queue_head_t queues[2];
  std::atomic<int> turn{0};
  std::atomic<int> lost{0};
  auto player = [&](int me) {
    // Player 0 takes the even turns and player 1 the odd ones; a loss seen by either ends both
    // loops.
    for (int i = me; i < kRounds && !lost.load(); i += 2) {
      auto start = std::chrono::steady_clock::now();
      wait_event_timeout(queues[me], turn.load(std::memory_order_relaxed) == i || lost.load(),
                         msecs_to_jiffies(500));
      // The return value cannot show a lost wake-up, since a wait that times out with its
      // condition true returns 1, as a timely one may. Elapsed time can: 400 ms lies just under
      // the 500 ms timeout.
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(400))
        lost++;
      turn.store(i + 1, std::memory_order_relaxed);
      wake_up(&queues[1 - me]);
    }
  };
  kernel_thread first([&] { player(0); });
  kernel_thread second([&] { player(1); });
  first.join();
  second.join();
  EXPECT_EQ(lost.load(), 0) << "a wait that a wake-up should have ended";
  EXPECT_EQ(turn.load(), kRounds);
}

TEST(Contexts, SleepingInAtomicContextAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct semaphore sem;
  // With a count of 1 the down() below would not need to sleep, so the abort shows that the
  // context is checked on every call, not just when a task blocks.
  sema_init(&sem, 1);
  spinlock_t lock;
  // Each death statement runs in a child process, so the lock it takes and the atomic state it
  // enters do not reach this process, which takes the same lock further down.
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        down(&sem);
      },
      "sleeping function called from invalid context at .*wait_test.cc");
  EXPECT_DEATH(
      {
        irq_enter();
        msleep(1);
      },
      "sleeping function called from invalid context");
  EXPECT_DEATH(
      {
        unsigned long flags;
        local_irq_save(flags);
        (void)flags;
        struct completion c;
        wait_for_completion_timeout(&c, 1);
      },
      "sleeping function called from invalid context");
  // Releases and wakes are fine there.
  spin_lock(&lock);
  up(&sem);
  spin_unlock(&lock);
  EXPECT_FALSE(in_atomic());
}

}  // namespace

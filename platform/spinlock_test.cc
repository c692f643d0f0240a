#include "platform/spinlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/wait.h"

namespace {

// Globals as a module defines them.
DEFINE_SPINLOCK(global_lock);
DEFINE_SEMAPHORE(global_sem);
DEFINE_MUTEX(global_mutex);
DECLARE_RWSEM(global_rwsem);
DECLARE_WAIT_QUEUE_HEAD(global_wq);
DECLARE_COMPLETION(global_done);
LIST_HEAD(global_list);

// A waiter watching one of these objects while it spins must not pull a line that a thread
// using only a neighbour writes, nor the other way round.
TEST(SpinlockTest, ObjectsDefinedWithTheirMacrosStartALineOfTheirOwn) {
  LIST_HEAD(local_list);
  const void *objects[] = {&global_lock, &global_sem,  &global_mutex, &global_rwsem,
                           &global_wq,   &global_done, &global_list,  &local_list};
  for (const void *o : objects)
    EXPECT_EQ((uintptr_t)o % SMP_CACHE_BYTES, 0u) << o;
}

// Each way of taking the lock, raced by threads that each update a plain counter under it: a
// lost update shows a moment when two held it at once.
TEST(SpinlockTest, ExcludesUnderRacingThreads) {
  enum lock_way { PLAIN, IRQ, IRQSAVE, TRYLOCK };
  for (lock_way way : {PLAIN, IRQ, IRQSAVE, TRYLOCK}) {
    spinlock_t lock;
    long counter = 0;
    constexpr int threads = 8, rounds = 20000;
    std::vector<std::thread> racers;
    for (int t = 0; t < threads; t++)
      racers.emplace_back([&] {
        for (int i = 0; i < rounds; i++) {
          unsigned long flags;
          switch (way) {
            case PLAIN:
              spin_lock(&lock);
              counter++;
              spin_unlock(&lock);
              break;
            case IRQ:
              spin_lock_irq(&lock);
              counter++;
              spin_unlock_irq(&lock);
              break;
            case IRQSAVE:
              spin_lock_irqsave(&lock, flags);
              counter++;
              spin_unlock_irqrestore(&lock, flags);
              break;
            case TRYLOCK:
              while (!spin_trylock(&lock))
                cpu_relax();
              counter++;
              spin_unlock(&lock);
              break;
          }
        }
      });
    for (auto &t : racers)
      t.join();
    EXPECT_EQ(counter, (long)threads * rounds) << "way " << way;
  }
}

// A waiter that outlasts its spinning blocks, and still gets the lock once it is released.
TEST(SpinlockTest, LongHeldLockBlocksAWaiterUntilReleased) {
  spinlock_t lock;
  std::atomic<bool> taken{false};
  spin_lock(&lock);
  std::thread waiter([&] {
    spin_lock(&lock);
    taken = true;
    spin_unlock(&lock);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load());
  spin_unlock(&lock);
  waiter.join();
  EXPECT_TRUE(taken.load());
}

// Holders that now and then keep the lock far longer than a waiter spins send the waiters to
// sleep, while others take it by trylock between them: every update still lands, and every
// sleeper is woken by some release. A lost wake-up leaves the racers stuck, which the watchdog
// reports.
TEST(SpinlockTest, SleepingWaitersAreWokenAndExcludeTrylockTakers) {
  spinlock_t lock;
  spin_lock_init(&lock);
  long counter = 0;
  constexpr int threads = 8, rounds = 2000;
  std::atomic<int> done{0};
  std::atomic<int> left_atomic{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < threads; t++)
    racers.emplace_back([&, t] {
      for (int i = 0; i < rounds; i++) {
        if (t % 2) {
          while (!spin_trylock(&lock))
            cpu_relax();
        } else {
          spin_lock(&lock);
        }
        counter++;
        if (i % 32 == t) {
          auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
          while (std::chrono::steady_clock::now() < end)
            cpu_relax();
        }
        spin_unlock(&lock);
      }
      if (in_atomic())
        left_atomic++;
      done++;
    });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.load() < threads) {
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "racers stuck: %d of %d finished\n", done.load(), threads);
      abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto &t : racers)
    t.join();
  EXPECT_EQ(counter, (long)threads * rounds);
  EXPECT_EQ(left_atomic.load(), 0);
}

}  // namespace

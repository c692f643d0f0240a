#include "platform/spinlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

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

}  // namespace

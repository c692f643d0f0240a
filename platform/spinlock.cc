#include "platform/spinlock.h"

#if SNX_SPIN_TRIES != 0

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The futex calls take the lock word's address as a plain int: std::atomic<int> is one.
static_assert(sizeof(std::atomic<int>) == sizeof(int));

// Spins watching the word, taking the lock only when it reads free, so that waiters do not
// pull its cache line from the holder; then sleeps. A waiter that sleeps takes the lock as
// contended once woken, as it cannot know whether others still sleep: the release after it
// wakes one more, at worst for nothing. The caller has preemption off and does not hold `lock`.
void spin_lock_wait(spinlock_t *lock) {
  for (int i = 0; i < SNX_SPIN_TRIES; i++) {
    cpu_relax();
    int free = SPIN_FREE;
    if (lock->word.load(std::memory_order_relaxed) == SPIN_FREE &&
        lock->word.compare_exchange_weak(free, SPIN_HELD, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return;
  }
  while (lock->word.exchange(SPIN_CONTENDED, std::memory_order_acquire) != SPIN_FREE)
    syscall(SYS_futex, reinterpret_cast<int *>(&lock->word), FUTEX_WAIT_PRIVATE, SPIN_CONTENDED,
            nullptr, nullptr, 0);
}

// The lock was released while contended: wakes one sleeper, which takes it or sleeps again.
void spin_unlock_wake(spinlock_t *lock) {
  syscall(SYS_futex, reinterpret_cast<int *>(&lock->word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

#endif

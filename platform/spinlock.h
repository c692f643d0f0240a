// Spinlocks and atomics. Holding a spinlock is atomic context: nothing may sleep under it.
#ifndef SNX_PLATFORM_SPINLOCK_H
#define SNX_PLATFORM_SPINLOCK_H

#include <atomic>
#include <mutex>
#include <new>

#include "platform/context.h"
#include "platform/types.h"

// Not in Linux 4.18: a lock, semaphore, mutex, wait queue head, completion or list head defined
// with its macro (DEFINE_SPINLOCK, DEFINE_SEMAPHORE, LIST_HEAD, ...) starts a cache line of its
// own, as ____cacheline_aligned_in_smp would put it. The platform's waits watch such objects
// while they spin, and a module's globals otherwise pack into shared lines: a waiter watching
// one object, or a thread taking it, would keep pulling the line from threads that only use its
// neighbours.

#if defined(__SANITIZE_THREAD__)
#define SNX_SPIN_TRIES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SNX_SPIN_TRIES 0
#endif
#endif
#ifndef SNX_SPIN_TRIES
// Long enough to cover a critical section of a few list or counter updates, short enough that
// a holder that was descheduled costs its waiters little before they sleep.
#define SNX_SPIN_TRIES 128
#endif

// Tells the CPU this is a spin-wait loop: on x86 it stops the loop's speculative reads from
// flushing the pipeline when the lock's cache line changes, and yields to a sibling thread.
static inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

#if SNX_SPIN_TRIES == 0

// Under ThreadSanitizer a host mutex, so that the tool models the ordering the lock gives.
// Not in Linux 4.18: a waiter blocks on the host mutex at once.
struct spinlock_t {
  std::mutex m;
};

#define DEFINE_SPINLOCK(name) spinlock_t name ____cacheline_aligned
static inline void spin_lock_init(spinlock_t *lock) {
  (void)lock;
}

// Never sleeps in the kernel's sense: preemption is off from before the wait, and a waiter
// blocks on the host mutex. The caller does not hold `lock`.
static inline void spin_lock(spinlock_t *lock) {
  preempt_disable();
  lock->m.lock();
}
static inline void spin_unlock(spinlock_t *lock) {
  lock->m.unlock();
  preempt_enable();
}
static inline bool spin_trylock(spinlock_t *lock) {
  preempt_disable();
  if (lock->m.try_lock())
    return true;
  preempt_enable();
  return false;
}

#else

// A lock word: taking a free lock is one compare-and-swap, releasing it one exchange, both
// inline. A waiter spins a while watching the word, then marks the lock contended and sleeps on
// a host futex until the holder, seeing the mark as it releases, wakes one.
// Not in Linux 4.18: a waiter that spins too long sleeps on a futex.
enum { SPIN_FREE = 0, SPIN_HELD = 1, SPIN_CONTENDED = 2 };
struct spinlock_t {
  std::atomic<int> word{SPIN_FREE};  // SPIN_CONTENDED: held, and a waiter may sleep on it
};

#define DEFINE_SPINLOCK(name) spinlock_t name ____cacheline_aligned
static inline void spin_lock_init(spinlock_t *lock) {
  lock->word.store(SPIN_FREE, std::memory_order_relaxed);
}

// The waits behind spin_lock and spin_unlock once the lock word is contended.
void spin_lock_wait(spinlock_t *lock);
void spin_unlock_wake(spinlock_t *lock);

// Never sleeps in the kernel's sense: preemption is off from before the wait, and a waiter that
// blocks does so on a host futex. The caller does not hold `lock`.
static inline void spin_lock(spinlock_t *lock) {
  preempt_disable();
  int free = SPIN_FREE;
  if (__builtin_expect(!lock->word.compare_exchange_strong(
                           free, SPIN_HELD, std::memory_order_acquire, std::memory_order_relaxed),
                       0))
    spin_lock_wait(lock);
}
static inline void spin_unlock(spinlock_t *lock) {
  if (__builtin_expect(lock->word.exchange(SPIN_FREE, std::memory_order_release) == SPIN_CONTENDED,
                       0))
    spin_unlock_wake(lock);
  preempt_enable();
}
static inline bool spin_trylock(spinlock_t *lock) {
  preempt_disable();
  int free = SPIN_FREE;
  if (lock->word.compare_exchange_strong(free, SPIN_HELD, std::memory_order_acquire,
                                         std::memory_order_relaxed))
    return true;
  preempt_enable();
  return false;
}

#endif

static inline void spin_lock_irq(spinlock_t *lock) {
  this_context()->irqs_off++;
  spin_lock(lock);
}
static inline void spin_unlock_irq(spinlock_t *lock) {
  spin_unlock(lock);
  this_context()->irqs_off--;
}
#define spin_lock_irqsave(lock, flags) \
  do {                                 \
    local_irq_save(flags);             \
    spin_lock(lock);                   \
  } while (0)
#define spin_unlock_irqrestore(lock, flags) \
  do {                                      \
    spin_unlock(lock);                      \
    local_irq_restore(flags);               \
  } while (0)

// Not in Linux 4.18: every atomic operation is sequentially consistent, even atomic_read.
struct atomic_t {
  std::atomic<int> counter{0};
};
struct atomic64_t {
  std::atomic<long long> counter{0};
};
typedef atomic64_t atomic_long_t;

#define ATOMIC_INIT(i) \
  { i }

static inline int atomic_read(const atomic_t *v) {
  return v->counter.load();
}
static inline void atomic_set(atomic_t *v, int i) {
  v->counter.store(i);
}
static inline void atomic_inc(atomic_t *v) {
  v->counter.fetch_add(1);
}
static inline void atomic_dec(atomic_t *v) {
  v->counter.fetch_sub(1);
}
static inline void atomic_add(int i, atomic_t *v) {
  v->counter.fetch_add(i);
}
static inline void atomic_sub(int i, atomic_t *v) {
  v->counter.fetch_sub(i);
}
static inline int atomic_inc_return(atomic_t *v) {
  return v->counter.fetch_add(1) + 1;
}
static inline int atomic_dec_return(atomic_t *v) {
  return v->counter.fetch_sub(1) - 1;
}
static inline int atomic_add_return(int i, atomic_t *v) {
  return v->counter.fetch_add(i) + i;
}
static inline bool atomic_dec_and_test(atomic_t *v) {
  return v->counter.fetch_sub(1) == 1;
}
static inline bool atomic_inc_and_test(atomic_t *v) {
  return v->counter.fetch_add(1) == -1;
}
static inline int atomic_xchg(atomic_t *v, int i) {
  return v->counter.exchange(i);
}
static inline int atomic_cmpxchg(atomic_t *v, int old, int i) {
  v->counter.compare_exchange_strong(old, i);
  return old;
}

static inline long long atomic64_read(const atomic64_t *v) {
  return v->counter.load();
}
static inline void atomic64_set(atomic64_t *v, long long i) {
  v->counter.store(i);
}
static inline void atomic64_inc(atomic64_t *v) {
  v->counter.fetch_add(1);
}
static inline void atomic64_dec(atomic64_t *v) {
  v->counter.fetch_sub(1);
}
static inline void atomic64_add(long long i, atomic64_t *v) {
  v->counter.fetch_add(i);
}
static inline void atomic64_sub(long long i, atomic64_t *v) {
  v->counter.fetch_sub(i);
}
static inline long long atomic64_sub_return(long long i, atomic64_t *v) {
  return v->counter.fetch_sub(i) - i;
}
static inline long long atomic64_inc_return(atomic64_t *v) {
  return v->counter.fetch_add(1) + 1;
}
static inline long long atomic64_dec_return(atomic64_t *v) {
  return v->counter.fetch_sub(1) - 1;
}
#define atomic_long_read atomic64_read
#define atomic_long_set atomic64_set
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
#define atomic_long_add atomic64_add
#define atomic_long_sub atomic64_sub

#define READ_ONCE(x) (__atomic_load_n(&(x), __ATOMIC_RELAXED))
#define WRITE_ONCE(x, v) (__atomic_store_n(&(x), (v), __ATOMIC_RELAXED))
#define smp_mb() std::atomic_thread_fence(std::memory_order_seq_cst)
#define smp_rmb() std::atomic_thread_fence(std::memory_order_acquire)
#define smp_wmb() std::atomic_thread_fence(std::memory_order_release)

#endif  // SNX_PLATFORM_SPINLOCK_H

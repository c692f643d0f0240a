// Counts that threads on both sides of a hand-off change and only leak checks read: live cache
// objects, bios in use. A shared counter would have the allocating and the freeing thread take
// its cache line from each other at every request.
// Not in Linux 4.18: platform-internal, in place of the kernel's per-CPU counters.
#ifndef SNX_PLATFORM_SHARD_COUNT_H
#define SNX_PLATFORM_SHARD_COUNT_H

#include <atomic>

// A count kept in shards: a thread that owns one (the first count_shards threads alive at
// once) updates it with no locked instruction, which would wait for the thread's earlier
// stores, and the others share the last one. A thread's shard passes to another thread when it
// exits. A shard takes two lines, as the host's caches fetch lines in pairs.
constexpr int count_shards = 64;
struct alignas(128) count_shard {
  std::atomic<long> n{0};  // written by its owning thread alone; the last by any, atomically
};
struct shard_count {
  struct count_shard shard[count_shards + 1];
};

// The calling thread's shard of every count: count_shards for the shared one, -1 before the
// thread's first count.
extern __thread int platform_count_shard;
// Gives the calling thread a shard and returns it. Never sleeps.
int count_shard_claim();

// The calling thread's shard, claimed at its first count. Never sleeps.
static inline int count_shard_of_thread() {
  int s = platform_count_shard;
  return __builtin_expect(s < 0, 0) ? count_shard_claim() : s;
}

// Adds `delta`. Any context; never sleeps.
static inline void shard_count_add(struct shard_count *c, long delta) {
  int s = count_shard_of_thread();
  std::atomic<long> &n = c->shard[s].n;
  if (s < count_shards)
    n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  else
    n.fetch_add(delta, std::memory_order_relaxed);
}

// The sum of the shards: exact once the changes counted are ordered before the call (nothing in
// flight), as a leak check needs. Any context; never sleeps.
long shard_count_sum(const struct shard_count *c);

// Adds `delta` with a sequentially consistent read-modify-write of the thread's shard, for a
// count that another thread sums while both sides look at a flag: a full fence after the
// change, and a release that shard_count_sum_ordered acquires (which ThreadSanitizer sees, as
// it does not see fences). The thread's own line: no other thread's write waits. Any context;
// never sleeps.
static inline void shard_count_add_ordered(struct shard_count *c, long delta) {
  c->shard[count_shard_of_thread()].n.fetch_add(delta, std::memory_order_seq_cst);
}

// The sum, each shard read in the single total order of sequentially consistent operations:
// it sees every change made with shard_count_add_ordered before a flag that the caller set
// beforehand was read unset. Any context; never sleeps.
long shard_count_sum_ordered(const struct shard_count *c);

#endif  // SNX_PLATFORM_SHARD_COUNT_H

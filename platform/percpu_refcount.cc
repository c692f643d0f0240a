#include "platform/percpu_refcount.h"

#include <cerrno>
#include <new>

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
                    gfp_t gfp) {
  (void)gfp;
  ref->shards = new (std::nothrow) percpu_ref_shard[count_shards + 1];
  if (!ref->shards)
    return -ENOMEM;
  ref->release = release;
  ref->dead = (flags & PERCPU_REF_INIT_DEAD) != 0;
  unsigned long word = ref->dead ? PERCPU_REF_SHARD_DEAD : 0;
  for (int i = 0; i <= count_shards; i++)
    ref->shards[i].word.store(word, std::memory_order_relaxed);
  ref->count.store(ref->dead ? 0 : PERCPU_REF_BIAS + 1, std::memory_order_relaxed);
  return 0;
}

void percpu_ref_exit(struct percpu_ref *ref) {
  delete[] ref->shards;
  ref->shards = nullptr;
}

void percpu_ref_kill(struct percpu_ref *ref) {
  ref->dead = true;
  // Twice the shards' count, modulo 2^64: exact, as the true count is far below 2^62.
  unsigned long twice = 0;
  for (int i = 0; i <= count_shards; i++)
    twice += ref->shards[i].word.fetch_or(PERCPU_REF_SHARD_DEAD) & ~PERCPU_REF_SHARD_DEAD;
  ref->count.fetch_add(((long)twice >> 1) - PERCPU_REF_BIAS);
  percpu_ref_put(ref);
}

void percpu_ref_reinit(struct percpu_ref *ref) {
  // The bias first: a tryget_live that finds its shard live again adds to a count that has it.
  ref->count.store(PERCPU_REF_BIAS + 1);
  for (int i = 0; i <= count_shards; i++)
    ref->shards[i].word.store(0);
  ref->dead = false;
}

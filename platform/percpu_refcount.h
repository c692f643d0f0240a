// A reference count that threads on both sides of a hand-off change without taking one cache
// line from each other: while the count is live, each thread's gets and puts go to a shard of
// its own; percpu_ref_kill switches it, once, to a single atomic count, on which the release
// callback runs when the last reference goes.
//
// Each shard is one word: bit 0 says whether the kill has switched it (folded it into the atomic
// count), the other bits hold the shard's count in units of 2, so that no change of the count
// ever touches bit 0. A shard's count alone means nothing (a reference taken on one thread is
// dropped on another) and wraps; only the sum over the shards, taken modulo 2^64, does.
//
// Why an op is neither lost nor counted twice across the switch, without RCU: an op changes its
// shard and learns whether that shard was switched in one read-modify-write (the old word's bit
// 0), and the kill switches a shard, and reads the count it folds, in one read-modify-write too
// (fetch_or of bit 0). Both are in the shard's single modification order, so each op is either
// before the switch, saw bit 0 clear, and its change is in the count the kill folds (the op is
// done); or after it, saw bit 0 set, and its change to the shard is ignored (a switched shard's
// count is never read again) and made on the atomic count instead (a tryget_live fails and makes
// none). There is no step between an op's look at the mode and its change for the kill to wait
// out, which is what the kernel's RCU grace period covers.
//
// Why the release runs once, at the true zero: while any shard may still be live the atomic
// count carries a bias far above any real count, so the ops that already went to it while the
// kill folds cannot bring it to zero. The kill removes the bias in the same add that brings in
// the folded sum, after the last shard is switched; from then on the atomic count is the true
// count, at least 1 (the initial reference, which the kill then drops), and the put that brings
// it to zero runs the release.
//
// Ordering: every change of a shard and of the atomic count is a sequentially consistent
// read-modify-write, so each put is ordered before the release by the chain of them (a put on a
// shard through the kill's fold), as ThreadSanitizer sees too: it does not see fences.
// Not in Linux 4.18: the shards are per thread (shard_count.h), not per processor, and their
// changes are atomic read-modify-writes; the kill switches at once, with no grace period; a
// tryget_live while the kill runs may still succeed on a shard not yet switched (the reference
// is counted in the fold); it fails once percpu_ref_kill has returned.
#ifndef SNX_PLATFORM_PERCPU_REFCOUNT_H
#define SNX_PLATFORM_PERCPU_REFCOUNT_H

#include <atomic>

#include "platform/shard_count.h"
#include "platform/types.h"

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *ref);

// percpu_ref_init flag: start killed and at zero, with no initial reference, until
// percpu_ref_reinit.
#define PERCPU_REF_INIT_DEAD (1U << 1)

// Bit 0 of a shard's word: switched to the atomic count. A reference is 2 in the word.
#define PERCPU_REF_SHARD_DEAD 1UL
#define PERCPU_REF_SHARD_ONE 2UL
// Carried by the atomic count while shards may be live.
#define PERCPU_REF_BIAS (1L << 62)

// A shard takes two lines, as the host's caches fetch lines in pairs.
struct alignas(128) percpu_ref_shard {
  std::atomic<unsigned long> word;  // see above: any thread, atomically
};

struct percpu_ref {
  // The true count less the shards' while live (plus PERCPU_REF_BIAS); the true count once
  // killed. Atomically.
  std::atomic<long> count;
  percpu_ref_func_t *release;       // set by percpu_ref_init, read-only after
  struct percpu_ref_shard *shards;  // count_shards + 1, from percpu_ref_init to percpu_ref_exit
  // Killed and not made live again. Written by percpu_ref_init, percpu_ref_kill and
  // percpu_ref_reinit, which the caller serializes, as it does percpu_ref_is_dying.
  bool dead;
};

// Makes the count live with one reference (or killed and at zero, with PERCPU_REF_INIT_DEAD);
// `release` runs, in the context of the put that drops the last reference, once it is killed
// and at zero. 0, or -ENOMEM. Never sleeps.
// Not in Linux 4.18: the shards come from the platform's own memory, outside the kernel's
// accounting and fault injection; `gfp` is not looked at.
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
                    gfp_t gfp);
// Frees the shards: after the release ran, or on a count that never went live. Never sleeps.
void percpu_ref_exit(struct percpu_ref *ref);

// The calling thread's shard's word.
static inline std::atomic<unsigned long> &percpu_ref_shard_word(struct percpu_ref *ref) {
  return ref->shards[count_shard_of_thread()].word;
}

// Takes a reference; the caller holds one. Any context; never sleeps.
static inline void percpu_ref_get(struct percpu_ref *ref) {
  if (__builtin_expect(
          percpu_ref_shard_word(ref).fetch_add(PERCPU_REF_SHARD_ONE) & PERCPU_REF_SHARD_DEAD, 0))
    ref->count.fetch_add(1);
}

// Takes a reference unless the count was killed: false (none taken) then. The caller keeps the
// count's memory alive by other means. Any context; never sleeps.
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref) {
  return !(percpu_ref_shard_word(ref).fetch_add(PERCPU_REF_SHARD_ONE) & PERCPU_REF_SHARD_DEAD);
}

// Drops a reference; the last one, after the kill, runs the release, and the count must not be
// touched after it. Any context; never sleeps.
static inline void percpu_ref_put(struct percpu_ref *ref) {
  if (__builtin_expect(
          percpu_ref_shard_word(ref).fetch_sub(PERCPU_REF_SHARD_ONE) & PERCPU_REF_SHARD_DEAD, 0) &&
      ref->count.fetch_sub(1) == 1)
    ref->release(ref);
}

// Switches the live count to the atomic one and drops the initial reference (which may run the
// release). Called once per percpu_ref_init or percpu_ref_reinit. Any context; never sleeps.
void percpu_ref_kill(struct percpu_ref *ref);

// Makes a killed count that reached zero live again, with one reference. Never sleeps.
void percpu_ref_reinit(struct percpu_ref *ref);

// Whether the count was killed (or began killed) and not made live again; the caller
// serializes it with the kill and the reinit. Never sleeps.
static inline bool percpu_ref_is_dying(const struct percpu_ref *ref) {
  return ref->dead;
}

// Whether the killed count is at zero (never true while live). Never sleeps.
static inline bool percpu_ref_is_zero(const struct percpu_ref *ref) {
  return ref->count.load() == 0;
}

#endif  // SNX_PLATFORM_PERCPU_REFCOUNT_H

#include "platform/shard_count.h"

#include <bitset>
#include <mutex>

__thread int platform_count_shard = -1;

namespace {

struct shard_owners {
  std::mutex lock;
  std::bitset<count_shards> owned;  // guarded by lock
};

shard_owners &owners() {
  static shard_owners *o = new shard_owners;
  return *o;
}

// Hands the thread's shard to the next thread when it exits: the lock orders the thread's last
// store to it before the next owner's first.
struct shard_release {
  ~shard_release() {
    // The thread's other clean-ups may have registered this one too.
    int s = platform_count_shard;
    if (s >= 0 && s < count_shards) {
      std::lock_guard<std::mutex> guard(owners().lock);
      owners().owned.reset(s);
    }
    platform_count_shard = count_shards;
  }
};
thread_local shard_release tls_shard_release;

}  // namespace

int count_shard_claim() {
  (void)&tls_shard_release;  // registers the exit's hand-over
  shard_owners &o = owners();
  std::lock_guard<std::mutex> guard(o.lock);
  platform_count_shard = count_shards;
  for (int i = 0; i < count_shards; i++)
    if (!o.owned.test(i)) {
      o.owned.set(i);
      platform_count_shard = i;
      break;
    }
  return platform_count_shard;
}

long shard_count_sum(const struct shard_count *c) {
  long sum = 0;
  for (const struct count_shard &s : c->shard)
    sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

long shard_count_sum_ordered(const struct shard_count *c) {
  long sum = 0;
  for (const struct count_shard &s : c->shard)
    sum += s.n.load(std::memory_order_seq_cst);
  return sum;
}

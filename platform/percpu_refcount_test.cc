#include "platform/percpu_refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/slab.h"

namespace {

// What the tests' releases saw.
struct ref_probe {
  struct percpu_ref ref;
  std::atomic<int> releases{0};
  // References the test's threads hold, raised before a get and lowered before a put (after a
  // tryget_live that succeeded, since only then is one held): above zero at a release means the
  // release came early.
  std::atomic<long> held{0};
  std::atomic<long> held_at_release{-1};
};

void probe_release(struct percpu_ref *ref) {
  ref_probe *p = (ref_probe *)((char *)ref - offsetof(ref_probe, ref));
  p->held_at_release = p->held.load();
  p->releases++;
}

TEST(PercpuRef, KillDropsTheInitialReferenceAndOnlyAtomicOpsFollow) {
  ref_probe p;
  ASSERT_EQ(0, percpu_ref_init(&p.ref, probe_release, 0, GFP_KERNEL));
  EXPECT_FALSE(percpu_ref_is_dying(&p.ref));
  ASSERT_TRUE(percpu_ref_tryget_live(&p.ref));
  percpu_ref_kill(&p.ref);
  EXPECT_TRUE(percpu_ref_is_dying(&p.ref));
  EXPECT_FALSE(percpu_ref_is_zero(&p.ref));
  EXPECT_FALSE(percpu_ref_tryget_live(&p.ref));
  // Taken before the kill on another thread's shard, dropped after it on this one.
  std::thread([&] {
    percpu_ref_get(&p.ref);
    percpu_ref_put(&p.ref);
    EXPECT_FALSE(percpu_ref_tryget_live(&p.ref));
  }).join();
  EXPECT_EQ(0, p.releases.load());
  percpu_ref_put(&p.ref);
  EXPECT_EQ(1, p.releases.load());
  EXPECT_TRUE(percpu_ref_is_zero(&p.ref));

  // Made live again, it counts and releases as new.
  percpu_ref_reinit(&p.ref);
  EXPECT_FALSE(percpu_ref_is_dying(&p.ref));
  ASSERT_TRUE(percpu_ref_tryget_live(&p.ref));
  percpu_ref_put(&p.ref);
  percpu_ref_kill(&p.ref);
  EXPECT_EQ(2, p.releases.load());
  percpu_ref_exit(&p.ref);
}

TEST(PercpuRef, StartedDeadRefusesTrygetUntilReinit) {
  ref_probe p;
  ASSERT_EQ(0, percpu_ref_init(&p.ref, probe_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL));
  EXPECT_TRUE(percpu_ref_is_dying(&p.ref));
  EXPECT_TRUE(percpu_ref_is_zero(&p.ref));
  EXPECT_FALSE(percpu_ref_tryget_live(&p.ref));
  percpu_ref_reinit(&p.ref);
  ASSERT_TRUE(percpu_ref_tryget_live(&p.ref));
  percpu_ref_kill(&p.ref);
  EXPECT_EQ(0, p.releases.load());
  percpu_ref_put(&p.ref);
  EXPECT_EQ(1, p.releases.load());
  percpu_ref_exit(&p.ref);
}

// Threads take references (tryget_live, then gets on it), drop some on their own shard and hand
// the others to be dropped on another thread's, while the ref is killed under them: each round
// the release runs once, with no reference held, and the count ends at zero; every tryget after
// the kill fails.
TEST(PercpuRef, KillRacingGetsAndPutsOnManyThreadsReleasesOnceAtTheTrueZero) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; round++) {
    ref_probe p;
    ASSERT_EQ(0, percpu_ref_init(&p.ref, probe_release, 0, GFP_KERNEL));
    std::atomic<long> ops{0};
    std::atomic<bool> killed{false};
    std::atomic<int> live_after_kill{0};
    std::mutex passed_lock;
    long passed = 0;  // guarded by passed_lock: references handed over, not yet dropped
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&] {
        for (;;) {
          bool after_kill = killed.load();
          if (!percpu_ref_tryget_live(&p.ref))
            break;
          if (after_kill)
            live_after_kill++;
          p.held++;
          for (int i = 0; i < 8; i++) {
            p.held++;
            percpu_ref_get(&p.ref);
            p.held--;
            percpu_ref_put(&p.ref);
          }
          p.held++;
          percpu_ref_get(&p.ref);
          bool drop = false;
          {
            std::lock_guard<std::mutex> guard(passed_lock);
            // Every other round takes one handed over by another thread, if any.
            if (passed > 0 && (ops.load() & 1)) {
              passed--;
              drop = true;
            }
            passed++;
          }
          if (drop) {
            p.held--;
            percpu_ref_put(&p.ref);
          }
          ops++;
          p.held--;
          percpu_ref_put(&p.ref);
        }
      });
    while (ops.load() < 200)
      std::this_thread::yield();
    percpu_ref_kill(&p.ref);
    killed = true;
    for (std::thread &t : threads)
      t.join();
    EXPECT_EQ(0, live_after_kill.load());
    // The references still handed over go last, from this thread.
    if (passed > 0) {
      EXPECT_EQ(0, p.releases.load()) << "round " << round;
    }
    for (; passed > 0; passed--) {
      p.held--;
      percpu_ref_put(&p.ref);
    }
    EXPECT_EQ(1, p.releases.load()) << "round " << round;
    EXPECT_EQ(0, p.held_at_release.load()) << "round " << round;
    EXPECT_TRUE(percpu_ref_is_zero(&p.ref)) << "round " << round;
    percpu_ref_exit(&p.ref);
    if (HasFailure())
      break;
  }
}

}  // namespace

#include "cow/cow_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sched.h"
#include "platform/slab.h"

namespace {

// Trackers of `pid` on the list, counted under the lock as any reader would.
int trackers_of(s32 pid) {
  struct cow_pid_tracker *t;
  unsigned long flags;
  int n = 0;

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(t, &cow_pids_list, list) {
    if (t->pid == pid)
      n++;
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return n;
}

// Runs `fn` on a fresh thread: another task of the same process.
template <typename Fn>
void on_another_task(Fn fn) {
  std::thread th(fn);
  th.join();
}

class CowThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    alloc_fault_clear();
    remove_cow_thread();
    EXPECT_TRUE(list_empty(&cow_pids_list));
  }
};

TEST_F(CowThreadTest, RegisteringTwiceKeepsOneTrackerAndOneRemovalClearsIt) {
  EXPECT_EQ(is_cow_thread(), 0);
  EXPECT_EQ(add_cow_thread(), 0);
  EXPECT_EQ(add_cow_thread(), 0);
  EXPECT_EQ(trackers_of(current->pid), 1);
  EXPECT_EQ(is_cow_thread(), 1);

  remove_cow_thread();
  EXPECT_EQ(trackers_of(current->pid), 0);
  EXPECT_EQ(is_cow_thread(), 0);
}

// Only the worker's own writes are exempt: the agent's other threads write like anyone else.
TEST_F(CowThreadTest, RegistrationCoversTheCallingTaskOnly) {
  ASSERT_EQ(add_cow_thread(), 0);

  int other_task = -1;
  int other_bio = -1;
  on_another_task([&] {
    other_task = is_cow_thread();
    other_bio = is_cow_file_for_any_session(nullptr, nullptr);
    // Removal by another task leaves this one registered.
    remove_cow_thread();
  });
  EXPECT_EQ(other_task, 0);
  EXPECT_EQ(other_bio, 0);
  EXPECT_EQ(is_cow_file_for_any_session(nullptr, nullptr), 1);
  EXPECT_EQ(trackers_of(current->pid), 1);
}

TEST_F(CowThreadTest, AllocationFailureRegistersNothing) {
  alloc_fault_add({ALLOC_KMALLOC, "", 0, 1});
  EXPECT_EQ(add_cow_thread(), 1);
  EXPECT_EQ(is_cow_thread(), 0);
  EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(CowThreadTest, LookupNeverSleepsSoCompletionsMayAsk) {
  ASSERT_EQ(add_cow_thread(), 0);
  irq_enter();
  int seen = is_cow_thread();
  remove_cow_thread();
  irq_exit();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(is_cow_thread(), 0);
}

// Workers come and go on their own threads while submitters keep asking: each worker always sees
// exactly its own state, and the submitters never match.
TEST_F(CowThreadTest, ConcurrentRegistrationRemovalAndLookup) {
  constexpr int kWorkers = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> running{kWorkers};
  std::atomic<int> worker_errors{0};
  std::atomic<int> submitter_matches{0};
  std::vector<std::thread> threads;

  for (int w = 0; w < kWorkers; w++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        if (add_cow_thread() != 0 || (i % 2 && add_cow_thread() != 0))
          worker_errors++;
        if (is_cow_thread() != 1)
          worker_errors++;
        remove_cow_thread();
        if (is_cow_thread() != 0)
          worker_errors++;
      }
      running--;
    });
  }
  for (int s = 0; s < 2; s++) {
    threads.emplace_back([&] {
      while (running.load() > 0)
        submitter_matches += is_cow_thread();
    });
  }
  for (auto &t : threads)
    t.join();

  EXPECT_EQ(worker_errors.load(), 0);
  EXPECT_EQ(submitter_matches.load(), 0);
  EXPECT_TRUE(list_empty(&cow_pids_list));
}

}  // namespace

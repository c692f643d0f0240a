// For tests: a thread that enters the kernel, whose task is known and whose sleeps can be
// awaited without timing assumptions.
#ifndef SNX_PLATFORM_TEST_THREAD_H
#define SNX_PLATFORM_TEST_THREAD_H

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/sched.h"

// Runs `fn` on a new thread; its task is known once the thread entered the kernel, and stays
// valid until the thread is destroyed (a reference is held, as anyone who signals or wakes a
// task holds one), even after the thread has ended.
struct kernel_thread {
  std::atomic<task_struct *> task{nullptr};
  std::thread thread;
  template <typename Fn>
  explicit kernel_thread(Fn fn) {
    thread = std::thread([this, fn] {
      task_struct *self = get_current();
      get_task_struct(self);
      task = self;
      fn();
    });
    while (!task.load())
      std::this_thread::yield();
  }
  ~kernel_thread() {
    join();
    put_task_struct(task.load());
  }
  void join() {
    if (thread.joinable())
      thread.join();
  }
  // Waits until the thread sleeps in the kernel (its state left TASK_RUNNING).
  void wait_until_sleeping() {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(task.load()->sleep_lock);
        if (task.load()->state != TASK_RUNNING)
          return;
      }
      std::this_thread::yield();
    }
  }
};

#endif  // SNX_PLATFORM_TEST_THREAD_H

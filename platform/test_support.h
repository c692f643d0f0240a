// For tests: the kernel log's formatted lines, data patterns, and the process's signal table
// kept across a test that lends a thread to the driver.
#ifndef SNX_PLATFORM_TEST_SUPPORT_H
#define SNX_PLATFORM_TEST_SUPPORT_H

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// A message as printk formats it, to compare with the log.
template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char buf[512];
  snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

// `len` bytes that `seed` alone decides, so that data misplaced between writes shows.
inline std::vector<u8> pattern(size_t len, unsigned int seed) {
  std::vector<u8> v(len);
  std::mt19937 rng(seed);
  for (auto &b : v)
    b = (u8)rng();
  return v;
}

// The process's signal actions, put back when it goes: a worker the driver runs on a lent
// thread sets every one to be ignored.
struct saved_signal_actions {
  struct k_sigaction actions[_NSIG];
  saved_signal_actions() {
    spin_lock_irq(&current->sighand->siglock);
    memcpy(actions, current->sighand->action, sizeof(actions));
    spin_unlock_irq(&current->sighand->siglock);
  }
  ~saved_signal_actions() {
    spin_lock_irq(&current->sighand->siglock);
    memcpy(current->sighand->action, actions, sizeof(actions));
    spin_unlock_irq(&current->sighand->siglock);
  }
};

#endif  // SNX_PLATFORM_TEST_SUPPORT_H

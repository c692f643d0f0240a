// For tests: the kernel log's formatted lines, and the process's signal table kept across a
// test that lends a thread to the driver.
#ifndef SNX_PLATFORM_TEST_SUPPORT_H
#define SNX_PLATFORM_TEST_SUPPORT_H

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sched.h"
#include "platform/spinlock.h"

// A message as printk formats it, to compare with the log.
template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char buf[512];
  snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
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

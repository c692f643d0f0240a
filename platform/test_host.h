// For tests: the host around them: a whole file read back, and a child process awaited for a
// bounded time, so that a test that fails never hangs on it.
#ifndef SNX_PLATFORM_TEST_HOST_H
#define SNX_PLATFORM_TEST_HOST_H

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Waits at most `timeout` for `pid`: its wait status, or -1 after killing it when it did not end
// (or when it was reaped already, its parent ignoring SIGCHLD).
inline int wait_bounded(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status;
  while (std::chrono::steady_clock::now() < end) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid)
      return status;
    if (got < 0)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

#endif  // SNX_PLATFORM_TEST_HOST_H

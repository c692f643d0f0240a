// snxd with agents that are processes of their own: the test program, its children and the C
// agent, each reaching the driver only through the socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/socket_transport.h"
#include "libsnx/snx.h"

namespace {

using namespace std::chrono_literals;

constexpr long kBlocks = 1024;  // of the origin image, 4096 bytes each

// Waits at most `timeout` for `pid`: its wait status, or -1 after killing it when it did not end.
int wait_bounded(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status;
  while (std::chrono::steady_clock::now() < end) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid)
      return status;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A service of its own over an image in a directory of its own, stopped and removed at the end
// whatever the test did.
class SnxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "snxd serves root (and its group) only: run as root";
    char tmpl[] = "/tmp/snxd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = dir_ + "/origin.img";
    socket_ = dir_ + "/snxd.sock";
    log_ = dir_ + "/snxd.log";
    int fd = open(image_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kBlocks * 4096), 0);
    close(fd);
    StartService();
    snx_set_socket(socket_.c_str());
  }

  void TearDown() override {
    snx_set_socket(nullptr);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_bounded(pid_, 10s);
    }
    if (!dir_.empty())
      (void)system(("rm -rf " + dir_).c_str());
  }

  void StartService() {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 2);
      std::string disk = "sda=" + image_;
      execl(SNXD_PATH, "snxd", "--foreground", "--disk", disk.c_str(), "--mount", "sda", "--socket",
            socket_.c_str(), (char *)nullptr);
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + 10s;
    while (read_file(log_).find("snxd: serving on") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << read_file(log_);
      ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << read_file(log_);
      std::this_thread::sleep_for(10ms);
    }
  }

  // Stops the service as systemd does: its exit status.
  int StopService() {
    kill(pid_, SIGTERM);
    int status = wait_bounded(pid_, 20s);
    pid_ = -1;
    return status;
  }

  // Runs a program with SNX_SOCKET set to the service's: its wait status (-1: killed after
  // `timeout`).
  int Run(const std::vector<std::string> &args, std::chrono::milliseconds timeout = 60s) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv(SNX_SOCKET_ENV, socket_.c_str(), 1);
      std::vector<char *> argv;
      for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return wait_bounded(pid, timeout);
  }

  std::string dir_, image_, socket_, log_;
  pid_t pid_ = -1;
};

TEST_F(SnxdTest, CAgentSnapshotsAnImageOriginUnderWritersAndTheServiceStopsCleanly) {
  int status = Run({SNX_C_AGENT_PATH, "sda", std::to_string(kBlocks), dir_ + "/backing"});
  ASSERT_TRUE(WIFEXITED(status)) << read_file(log_);
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(log_);
  status = StopService();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(log_).find("snxd: stopped\n"), std::string::npos) << read_file(log_);
}

}  // namespace

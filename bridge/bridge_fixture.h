// For tests: the agent fixture with the machine's side of the bridge: an export of this
// process's platform devices, loop devices on its files, file systems made and mounted on them
// with the machine's own tools, and processes that write there. Everything is made under a
// directory of this process's own (/tmp/snx-bridge/<pid>); the teardown takes it all down in
// order (processes, freezes, mounts, loop devices, the export) whatever the test left, and the
// set-up first takes away what a run that died left behind. Every wait is bounded.
//
// These tests need root (mounts, loop devices, FUSE): they skip otherwise.
#ifndef SNX_BRIDGE_BRIDGE_FIXTURE_H
#define SNX_BRIDGE_BRIDGE_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "agent/agent_fixture.h"
#include "bridge/fuse_export.h"
#include "bridge/host_fs.h"
#include "bridge/loop.h"
#include "platform/test_host.h"

extern char **environ;

// Whether the machine's kernel has the file system `type` (it loads no modules here).
inline bool host_filesystem_known(const std::string &type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= type.size() &&
        line.compare(line.size() - type.size(), type.size(), type) == 0 &&
        (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t'))
      return true;
  return false;
}

class BridgeFixture : public AgentFixture {
 protected:
  static constexpr const char *kTop = "/tmp/snx-bridge";
  // A command of the machine's tools is given this long before it is killed.
  static constexpr int kCommandSeconds = 120;

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for FUSE, loop devices and mounts";
    if (access("/dev/fuse", R_OK | W_OK) || access("/dev/loop-control", R_OK | W_OK))
      GTEST_SKIP() << "needs /dev/fuse and /dev/loop-control";
    set_up_ = true;
    AgentFixture::SetUp();
    clear_leftovers();
    top_ = std::string(kTop) + "/" + std::to_string(getpid());
    std::filesystem::create_directories(top_);
    load();
  }

  void TearDown() override {
    if (!set_up_)
      return;
    take_down_host();
    AgentFixture::TearDown();
    worker_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
  }

  // ---- The export ----

  void start_export(export_observer_fn observer = nullptr, void *arg = nullptr) {
    struct export_options options;
    options.observer = observer;
    options.observer_arg = arg;
    ASSERT_EQ(export_start((top_ + "/export").c_str(), options, &export_), 0);
    // A test that crashes while its thread waits for its own export would never end.
    abort_fd_ = open(export_abort_file(export_).c_str(), O_WRONLY | O_CLOEXEC);
    if (abort_fd_ >= 0) {
      struct sigaction sa;
      memset(&sa, 0, sizeof(sa));
      sa.sa_handler = cut_off_and_die;
      sa.sa_flags = SA_RESETHAND;
      for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM})
        sigaction(sig, &sa, nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      // A sanitizer's report ends the process without a signal.
      __sanitizer_set_death_callback(cut_off);
#endif
    }
  }
  static void cut_off() {
    ssize_t n = write(abort_fd_, "1", 1);
    (void)n;
  }
  static void cut_off_and_die(int sig) {
    cut_off();
    raise(sig);
  }
  // The export's file of `dev`.
  std::string file_of(dev_t dev) {
    return export_dir(export_) + "/" + export_device_name(dev);
  }

  // An origin over a new image in the fixture's directory, of `mib` MiB, with no file system of
  // the platform's; the first is the fixture's own origin_.
  agent_origin image_origin(unsigned int mib) {
    agent_origin_config config;
    config.sectors = (sector_t)mib << 11;
    std::string image = dir_ + "/origin" + std::to_string(images_++) + ".img";
    config.image = image.c_str();
    if (origin_.disk == nullptr) {
      create_origin(config);
      return origin_;
    }
    return add_origin(config);
  }

  // ---- Loop devices, file systems, mounts ----

  std::string attach(const std::string &file, bool read_only = false) {
    std::string device;
    uint64_t seq = 0;
    int r = loop_attach(file.c_str(), read_only, 0, &device, &seq);
    EXPECT_EQ(r, 0) << "loop_attach " << file << ": " << strerror(-r);
    if (!r)
      loops_.push_back({device, seq});
    return device;
  }
  // Detaches the test's attach on `device` (none once the device has let it go).
  int detach(const std::string &device) {
    auto it = std::find_if(loops_.begin(), loops_.end(),
                           [&](const attached_loop &l) { return l.device == device; });
    if (it == loops_.end())
      return -ENOENT;
    int r = loop_detach(device, 10000, it->seq);
    if (!r)
      loops_.erase(it);
    return r;
  }

  // Runs `command` through the shell, bounded: its exit status (124 on time-out).
  int run(const std::string &command) {
    std::string bounded =
        "timeout -k 5 " + std::to_string(kCommandSeconds) + " sh -c '" + command + "'";
    int status = std::system((bounded + " >>" + top_ + "/commands.log 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // What the commands printed, for a failure message.
  std::string command_log() {
    return read_file(top_ + "/commands.log");
  }

  std::string mount_dir(const std::string &name) {
    std::string dir = top_ + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  void mount_fs(const std::string &device, const std::string &dir, const std::string &type,
                const std::string &options) {
    ASSERT_EQ(run("mount -t " + type + " -o " + options + " " + device + " " + dir), 0)
        << command_log();
    mounts_.push_back(dir);
  }
  int unmount(const std::string &dir) {
    int r = umount2(dir.c_str(), 0) ? errno : 0;
    if (!r)
      mounts_.erase(std::find(mounts_.begin(), mounts_.end(), dir));
    return r;
  }

  // ---- Processes ----

  // Starts `script` in a shell of its own, bounded like a command: its pid.
  pid_t spawn(const std::string &script) {
    std::string bounded = "exec timeout -k 5 " + std::to_string(kCommandSeconds) + " sh -c '" +
                          script + "' >>" + top_ + "/commands.log 2>&1";
    const char *argv[] = {"sh", "-c", bounded.c_str(), nullptr};
    pid_t pid;
    EXPECT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, (char *const *)argv, environ), 0);
    children_.insert(pid);
    return pid;
  }
  // Its exit status once it ended.
  int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
      ;
    children_.erase(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // ---- Teardown ----

  // Everything of the machine's side, in order; nothing waits unbounded. A session still
  // running is stopped once what holds its snapshot device is gone, before the file system
  // that may hold its backing file.
  void take_down_host() {
    for (pid_t pid : std::set<pid_t>(children_)) {
      kill(pid, SIGKILL);
      reap(pid);
    }
    for (const std::string &dir : mounts_)
      thaw_quietly(dir);
    take_down_mounts(false);
    if (session_.id > 0) {
      EXPECT_EQ(stop(), 0);
      if (worker_)
        wait(worker_.get());
    }
    if (session_.backing_fd >= 0) {
      close(session_.backing_fd);
      session_.backing_fd = -1;
    }
    take_down_mounts(true);
    if (export_) {
      EXPECT_EQ(export_stop(export_), 0);
      export_ = nullptr;
    }
    if (abort_fd_ >= 0) {
      for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM})
        signal(sig, SIG_DFL);
      close(abort_fd_);
      abort_fd_ = -1;
    }
  }

  // Unmounts and detaches the latest first; what is still busy stays, unless `last`.
  void take_down_mounts(bool last) {
    for (size_t i = mounts_.size(); i-- > 0;) {
      if (umount2(mounts_[i].c_str(), 0) == 0) {
        mounts_.erase(mounts_.begin() + (long)i);
      } else if (last) {
        ADD_FAILURE() << "still busy: " << mounts_[i];
        umount2(mounts_[i].c_str(), MNT_DETACH);
      }
    }
    if (last)
      mounts_.clear();
    for (size_t i = loops_.size(); i-- > 0;) {
      int r = loop_detach(loops_[i].device, last ? 10000 : 100, loops_[i].seq);
      if (r == 0)
        loops_.erase(loops_.begin() + (long)i);
      else if (last)
        ADD_FAILURE() << "loop_detach " << loops_[i].device << ": " << strerror(-r);
    }
    if (last)
      loops_.clear();
  }

  static void thaw_quietly(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ioctl(fd, FITHAW, 0);
      close(fd);
    }
  }

  // What an earlier run that died left under `top` (a directory per run, named by its process
  // id): its mounts (thawed, then taken away, the deepest first; a FUSE mount's connection cut
  // off), its loop devices, its directories.
  static void clear_leftovers(const std::string &top = kTop) {
    std::error_code ec;
    if (!std::filesystem::exists(top, ec))
      return;
    for (const auto &entry : std::filesystem::directory_iterator(top, ec)) {
      // This process's own number is a dead run's too when it is found before the set-up
      // made it: process ids are reused.
      pid_t pid = (pid_t)atoi(entry.path().filename().c_str());
      if (pid <= 0 || (pid != getpid() && kill(pid, 0) == 0))
        continue;
      // With its slash: the directory of process 12 is no prefix of process 123's.
      std::string dir = entry.path().string() + "/";
      std::vector<struct machine_mount> mounts;
      for (const struct machine_mount &m : machine_mounts())
        if (m.point.compare(0, dir.size(), dir) == 0)
          mounts.push_back(m);
      std::sort(mounts.begin(), mounts.end(),
                [](const auto &a, const auto &b) { return a.point.size() > b.point.size(); });
      // Their export's connection first: nothing then waits for the dead server. The loop
      // devices are detached while their files still have their names (a mounted one goes at
      // its unmount), the mounts last.
      for (const struct machine_mount &m : mounts) {
        if (m.type.compare(0, 4, "fuse") == 0) {
          std::string minor = m.numbers.substr(m.numbers.find(':') + 1);
          std::ofstream("/sys/fs/fuse/connections/" + minor + "/abort") << "1";
        } else {
          thaw_quietly(m.point);
        }
      }
      for (const auto &loop : std::filesystem::directory_iterator("/sys/block", ec)) {
        // The attach as it is before its file is looked at: a device that lets the dead run's
        // file go meanwhile may be another test's by the detach.
        std::string device = "/dev/" + loop.path().filename().string();
        uint64_t seq = loop_seq(device);
        std::ifstream backing(loop.path() / "loop" / "backing_file");
        std::string file;
        if (seq && std::getline(backing, file) && file.compare(0, dir.size(), dir) == 0)
          loop_detach(device, 100, seq);
      }
      for (const struct machine_mount &m : mounts)
        umount2(m.point.c_str(), MNT_DETACH);
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

  // A worker lent for the session: a staging buffer and a thread, kept until the teardown has
  // stopped the session.
  void lend_worker() {
    agent_staging *buffer = staging(4096 + 96 * 1024);
    worker_ = std::make_unique<agent_worker>();
    lend(worker_.get(), info(session_.backing_fd, buffer));
    ASSERT_EQ(wait_started(), 0);
  }

  static inline int abort_fd_ = -1;  // the export's abort file, for the crash handler
  bool set_up_ = false;
  std::string top_;
  struct bridge_export *export_ = nullptr;
  // A loop device the test attached, by the sequence number of its attach: the device may let
  // the file go before the teardown (at its last close, after a detach that found it busy), and
  // another test's attach may then take its number.
  struct attached_loop {
    std::string device;
    uint64_t seq;
  };
  std::vector<attached_loop> loops_;
  std::vector<std::string> mounts_;
  std::set<pid_t> children_;
  std::unique_ptr<agent_worker> worker_;
  int images_ = 0;
};

#endif  // SNX_BRIDGE_BRIDGE_FIXTURE_H

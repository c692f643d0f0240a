#include "bridge/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/bridge_fixture.h"
#include "host/disk.h"
#include "platform/test_host.h"

namespace {

class LoopTest : public BridgeFixture {};

// A loop device on an export file does direct I/O on it and is the device, sized and
// writable as the platform's; one that is mounted detaches itself at the unmount; an export
// stopped while a loop device still holds its file is cut off without waiting, and the loop
// device then fails its I/O as a dead disk would.
TEST_F(LoopTest, AttachDetachAndAnExportStoppedUnderIt) {
  start_export();
  image_origin(16);
  ASSERT_FALSE(HasFailure());
  std::string file = file_of(origin_.dev);
  std::string device = attach(file);
  ASSERT_FALSE(device.empty());
  EXPECT_TRUE(loop_direct_io(device));
  EXPECT_EQ(loop_devices_of(file.c_str()), std::vector<std::string>{device});

  int fd = open(device.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  unsigned long long bytes = 0;
  ASSERT_EQ(ioctl(fd, BLKGETSIZE64, &bytes), 0);
  EXPECT_EQ(bytes, 16ULL << 20);
  void *buf = aligned_alloc(4096, 4096);
  memset(buf, 0x5a, 4096);
  EXPECT_EQ(pwrite(fd, buf, 4096, 8192), 4096);
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  std::vector<char> on_disk(4096);
  ASSERT_EQ(sim_disk_read(origin_.disk, 16, on_disk.data(), 4096), 0);
  EXPECT_EQ(memcmp(on_disk.data(), buf, 4096), 0) << "the loop device's write is the origin's";
  free(buf);

  std::string read_only = attach(file, true);
  ASSERT_FALSE(read_only.empty());
  fd = open(read_only.c_str(), O_RDONLY | O_CLOEXEC);
  int ro = 0;
  EXPECT_EQ(ioctl(fd, BLKROGET, &ro), 0);
  EXPECT_EQ(ro, 1);
  close(fd);

  ASSERT_EQ(run("mkfs.ext4 -q -F -E nodiscard " + device), 0) << command_log();
  std::string dir = mount_dir("origin");
  mount_fs(device, dir, "ext4", "rw");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(loop_detach(device, 200), -EBUSY) << "mounted";
  EXPECT_EQ(unmount(dir), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loop_devices_of(file.c_str()).size() > 1 && std::chrono::steady_clock::now() < deadline)
    usleep(10000);
  EXPECT_EQ(loop_devices_of(file.c_str()), std::vector<std::string>{read_only})
      << "detached at the unmount";
  EXPECT_EQ(detach(device), 0);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(export_stop(export_), -EBUSY);
  export_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  fd = open(read_only.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  buf = aligned_alloc(4096, 4096);
  EXPECT_EQ(pread(fd, buf, 4096, 1 << 20), -1) << "the export is gone";
  EXPECT_EQ(errno, EIO);
  free(buf);
  close(fd);
  EXPECT_EQ(detach(read_only), 0);
}

// A device that detached itself at its last close, after a detach that found it busy, may be
// taken at once by another program's attach: a later detach of the ended attach leaves that
// one's file on the device.
TEST_F(LoopTest, ADetachOfAnEndedAttachLeavesTheNextAttachAlone) {
  start_export();
  image_origin(16);
  agent_origin other = image_origin(16);
  ASSERT_FALSE(HasFailure());
  std::string ours = file_of(origin_.dev), theirs = file_of(other.dev), device;
  // A test beside this one may take the number first: then again.
  for (int tries = 0; tries < 5 && loop_devices_of(theirs.c_str()).empty(); tries++) {
    if (!device.empty()) {
      EXPECT_EQ(detach(device), 0);
    }
    device = attach(ours);
    ASSERT_FALSE(device.empty());
    int holder = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0) << strerror(errno);
    EXPECT_EQ(loop_detach(device, 100), -EBUSY) << "held";
    close(holder);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loop_devices_of(ours.c_str()).empty() && std::chrono::steady_clock::now() < deadline)
      usleep(1000);
    ASSERT_TRUE(loop_devices_of(ours.c_str()).empty()) << "detached at its last close";
    run("losetup " + device + " " + theirs);
  }
  ASSERT_EQ(loop_devices_of(theirs.c_str()), std::vector<std::string>{device}) << command_log();

  EXPECT_EQ(detach(device), 0);
  EXPECT_EQ(loop_devices_of(theirs.c_str()), std::vector<std::string>{device})
      << "the other program's attach was taken off";
  EXPECT_EQ(run("losetup -d " + device), 0);
}

// A device found by its file, whose file another program has since detached and put its own
// on, is left to that program by a detach of the file.
TEST_F(LoopTest, ADetachOfAFileLeavesAnotherFileOnItsDevice) {
  start_export();
  image_origin(16);
  agent_origin other = image_origin(16);
  ASSERT_FALSE(HasFailure());
  std::string ours = file_of(origin_.dev), theirs = file_of(other.dev);
  std::string device;
  // A test beside this one may take the freed number first: then again.
  for (int tries = 0; tries < 5 && loop_devices_of(theirs.c_str()).empty(); tries++) {
    device = attach(ours);
    ASSERT_FALSE(device.empty());
    ASSERT_EQ(run("losetup -d " + device), 0) << command_log();
    run("losetup " + device + " " + theirs);
  }
  ASSERT_EQ(loop_devices_of(theirs.c_str()), std::vector<std::string>{device}) << command_log();

  EXPECT_EQ(loop_detach_file(device, ours.c_str(), 1000), 0);
  EXPECT_EQ(loop_devices_of(theirs.c_str()), std::vector<std::string>{device})
      << "the other program's attach was taken off";
  EXPECT_EQ(loop_detach_file(device, theirs.c_str()), 0);
  EXPECT_TRUE(loop_devices_of(theirs.c_str()).empty());
  EXPECT_EQ(loop_detach_file(device, theirs.c_str()), 0) << "nothing attached";
  EXPECT_EQ(loop_detach_file(device, (ours + ".gone").c_str()), -ENOENT);
}

// A process of the test's own whose id begins with a dead process's: its id in *live, the dead
// one's in *dead; false when none was found.
bool live_named_after_dead(std::vector<pid_t> *sleepers, std::string *live, std::string *dead) {
  for (int tries = 0; tries < 100; tries++) {
    pid_t pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0)
      for (;;)
        pause();
    sleepers->push_back(pid);
    for (std::string prefix = std::to_string(pid); prefix.size() > 1;) {
      prefix.pop_back();
      if (kill(atoi(prefix.c_str()), 0) && errno == ESRCH) {
        *live = std::to_string(pid);
        *dead = prefix;
        return true;
      }
    }
  }
  return false;
}

// What a dead run left is cleared by the next run's set-up, and only that: also a dead run's
// whose number the set-up's own process has now, and not what a live run has under a directory
// whose name begins with the dead run's.
TEST_F(LoopTest, ADeadRunsLeftoversAreClearedAloneOfALiveRunsNamedAlike) {
  // The runs' directories are under one of this test's own, which no test beside it looks in.
  std::string top = top_ + "/runs";
  std::vector<pid_t> sleepers;
  std::string live, dead;
  bool found = live_named_after_dead(&sleepers, &live, &dead);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t setup = fork();
  ASSERT_GE(setup, 0);
  if (setup == 0) {
    char ch;
    close(go[1]);
    if (read(go[0], &ch, 1) == 1)
      clear_leftovers(top);
    _exit(0);
  }
  close(go[0]);
  struct {
    std::string name;
    bool dead;
    std::string loop;
  } runs[] = {{dead, true, ""}, {std::to_string(setup), true, ""}, {live, false, ""}};
  for (auto &run : runs) {
    if (!found)
      break;
    run.name = top + "/" + run.name;
    std::filesystem::create_directories(run.name + "/m");
    std::string image = run.name + "/image";
    std::ofstream(image).close();
    EXPECT_EQ(truncate(image.c_str(), 1 << 20), 0);
    run.loop = attach(image);
    mount_fs("tmpfs", run.name + "/m", "tmpfs", "size=1m");
  }
  if (found && !HasFailure()) {
    EXPECT_EQ(write(go[1], "1", 1), 1);
  }
  close(go[1]);
  int status = wait_bounded(setup, std::chrono::seconds(30));
  for (pid_t pid : sleepers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!found)
    GTEST_SKIP() << "no process of this test had an id that begins with a dead one's";
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (const auto &run : runs) {
    SCOPED_TRACE(run.name);
    std::string image = run.name + "/image";
    if (run.dead) {
      EXPECT_FALSE(std::filesystem::exists(run.name));
      EXPECT_EQ(loop_devices_of(image.c_str()), std::vector<std::string>{});
      if (!std::filesystem::exists(run.name))
        mounts_.erase(std::find(mounts_.begin(), mounts_.end(), run.name + "/m"));
    } else {
      EXPECT_EQ(loop_devices_of(image.c_str()), std::vector<std::string>{run.loop});
      struct statfs fs;
      EXPECT_EQ(statfs((run.name + "/m").c_str(), &fs), 0);
      EXPECT_EQ(fs.f_type, (decltype(fs.f_type))TMPFS_MAGIC) << "the live run's mount is gone";
    }
  }
}

}  // namespace

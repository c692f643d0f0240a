#include "bridge/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
    if (!device.empty())
      EXPECT_EQ(detach(device), 0);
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

// What a dead run left is cleared by the next run's set-up, and only that: not a live run's
// export and loop devices whose directory's name begins with the dead run's.
TEST_F(LoopTest, ADeadRunsLeftoversAreClearedAloneOfALiveRunsNamedAlike) {
  std::string ours = std::to_string(getpid()), dead;
  for (std::string prefix = ours; prefix.size() > 1 && dead.empty();) {
    prefix.pop_back();
    if (kill(atoi(prefix.c_str()), 0) && errno == ESRCH)
      dead = prefix;
  }
  if (dead.empty())
    GTEST_SKIP() << "no dead process has an id that begins " << ours;
  start_export();
  image_origin(16);
  ASSERT_FALSE(HasFailure());
  std::string file = file_of(origin_.dev);
  std::string device = attach(file);
  ASSERT_FALSE(device.empty());
  std::string left = std::string(kTop) + "/" + dead;
  std::filesystem::create_directories(left + "/export");

  // Another run's set-up.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    clear_leftovers();
    _exit(0);
  }
  int status = wait_bounded(other, std::chrono::seconds(30));
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(loop_devices_of(file.c_str()), std::vector<std::string>{device});
  struct stat st;
  EXPECT_EQ(stat(file.c_str(), &st), 0) << strerror(errno);
}

}  // namespace

#include "bridge/host_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "bridge/bridge_fixture.h"

namespace {

class HostFsTest : public BridgeFixture {
 protected:
  // An ext4 on the exported origin, mounted: its mount point.
  std::string mounted_origin() {
    start_export();
    image_origin(64);
    std::string device = attach(file_of(origin_.dev));
    EXPECT_EQ(run("mkfs.ext4 -q -F -E nodiscard " + device), 0) << command_log();
    std::string dir = mount_dir("origin");
    mount_fs(device, dir, "ext4", "rw");
    return dir;
  }

  // Whether the file system at `dir` is frozen, asked without waiting for it: a freeze of a
  // frozen file system is refused at once (and one that was taken is undone).
  static bool frozen(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool refused = ioctl(fd, FIFREEZE, 0) != 0 && errno == EBUSY;
    if (!refused)
      ioctl(fd, FITHAW, 0);
    close(fd);
    return refused;
  }
};

// A process that froze a file system and died before its thaw leaves it thawed.
TEST_F(HostFsTest, AFreezeIsThawedWhenItsProcessDies) {
  std::string dir = mounted_origin();
  ASSERT_FALSE(HasFatalFailure());
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct host_freeze *f;
    char said = host_freeze_mount(dir.c_str(), &f) == 0 && frozen(dir) ? 'F' : 'E';
    ssize_t n = write(report[1], &said, 1);
    _exit(n == 1 ? 0 : 1);  // without the thaw
  }
  close(report[1]);
  struct pollfd p = {report[0], POLLIN, 0};
  char said = 0;
  EXPECT_EQ(poll(&p, 1, 30000), 1);
  EXPECT_EQ(read(report[0], &said, 1), 1);
  close(report[0]);
  EXPECT_EQ(reap(child), 0);
  EXPECT_EQ(said, 'F') << "the child froze the file system";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (frozen(dir) && std::chrono::steady_clock::now() < deadline)
    usleep(10000);
  EXPECT_FALSE(frozen(dir)) << "the guard thawed it";
}

// A file system that cannot be frozen (another freezer holds it) fails the start with the
// driver's message and the bridge's reason, and is left as it was; once it is free, the start
// freezes and thaws it.
TEST_F(HostFsTest, AFailedFreezeFailsTheStart) {
  std::string dir = mounted_origin();
  ASSERT_FALSE(HasFatalFailure());
  struct host_freeze *held;
  ASSERT_EQ(host_freeze_mount(dir.c_str(), &held), 0);
  // Bounded: should the start wait for the frozen file system, the thaw releases it.
  auto started = std::async(std::launch::async, [&] {
    return agent_start(&agent_, origin_.dev, USER_SPACE_FILE, dir_ + "/backing", &session_);
  });
  if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    ADD_FAILURE() << "the start waited for the frozen file system";
  bool thawed = false;
  if (HasFailure()) {
    EXPECT_EQ(host_thaw_mount(held), 0);
    thawed = true;
  }
  EXPECT_EQ(started.get(), -1);
  EXPECT_EQ(session_.id, -1);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: could not freeze block device (8,0).\n"));
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "bridge: cannot freeze " + dir + ": -16\n"));
  EXPECT_TRUE(frozen(dir)) << "the other freezer's freeze stays";
  if (!thawed) {
    EXPECT_EQ(host_thaw_mount(held), 0);
  }
  EXPECT_FALSE(frozen(dir));

  start(USER_SPACE_FILE, dir_);
  EXPECT_FALSE(frozen(dir)) << "thawed after the start";
  EXPECT_GT(session_.record->sec_froze * 1000000000ULL + session_.record->nsec_froze, 0ULL);
}

}  // namespace

#include "host/ctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "control/module.h"
#include "platform/chrdev.h"
#include "platform/sched.h"
#include "platform/wait.h"

namespace {

// A stand-in driver on the control device's number, to reach what the real one never does:
// failing opens, restarted calls, calls that block until released.
struct fake_driver {
  static inline struct module owner = {"fake", "", ""};
  static inline std::atomic<int> opens{0}, releases{0}, restarts{0};
  static inline std::atomic<int> open_result{0};
  static inline struct completion entered, release_call;

  static int open(struct inode *inode, struct file *file) {
    int ret = open_result.load();
    if (!ret)
      opens++;
    return ret;
  }
  static int release(struct inode *inode, struct file *file) {
    releases++;
    return 0;
  }
  // Command 1: wants a restart while a signal is pending, then succeeds with 7.
  // Command 2: blocks until the test completes release_call.
  // Command 3: returns its argument as a result.
  static long ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    switch (cmd) {
      case 1:
        if (signal_pending(current)) {
          restarts++;
          return -ERESTARTSYS;
        }
        return 7;
      case 2:
        complete(&entered);
        wait_for_completion(&release_call);
        return 0;
      case 3:
        return (long)arg;
    }
    return -ENOTTY;
  }
  static inline const struct file_operations fops = {
      .owner = &owner, .unlocked_ioctl = ioctl, .open = open, .release = release};
};

class CtlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (snx_module_loaded()) {
      EXPECT_EQ(snx_module_unload(), 0);
    }
  }
};

class FakeDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_driver::opens = fake_driver::releases = fake_driver::restarts = 0;
    fake_driver::open_result = 0;
    init_completion(&fake_driver::entered);
    init_completion(&fake_driver::release_call);
    module_make_live(&fake_driver::owner);
    ASSERT_EQ(__register_chrdev(SNX_CTL_MAJOR, 0, 1, "fake", &fake_driver::fops), 0);
  }
  void TearDown() override {
    __unregister_chrdev(SNX_CTL_MAJOR, 0, 1, "fake");
    EXPECT_EQ(try_stop_module(&fake_driver::owner), 0) << "a reference was left behind";
  }
};

TEST_F(CtlTest, OpenWithoutTheDriverFails) {
  errno = 0;
  EXPECT_EQ(ctl_open(), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(snx_module_unload(), -ENOENT);
}

TEST_F(CtlTest, HandlesThatAreNotOpenAreRefused) {
  ASSERT_EQ(snx_module_load(), 0);
  int h = ctl_open();
  ASSERT_GE(h, 0);
  ASSERT_EQ(ctl_close(h), 0);
  char buf[4];
  for (int bad : {-1, 256, 100000, h}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(ctl_ioctl(bad, IOCTL_GET_VERSION, buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ctl_read(bad, buf, sizeof(buf)), -1);
    EXPECT_EQ(ctl_close(bad), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

TEST_F(CtlTest, HandleTableRunsOut) {
  ASSERT_EQ(snx_module_load(), 0);
  std::vector<int> open;
  int h;
  while ((h = ctl_open()) >= 0)
    open.push_back(h);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(atomic_read(&users), (int)open.size()) << "the driver never saw the refused open";
  ASSERT_EQ(ctl_close(open.back()), 0);
  EXPECT_EQ(ctl_open(), open.back()) << "the lowest free handle comes back";
  for (int o : open)
    EXPECT_EQ(ctl_close(o), 0);
  EXPECT_EQ(atomic_read(&users), 0);
}

TEST_F(FakeDriver, ResultsFollowTheSystemCall) {
  int h = ctl_open();
  ASSERT_GE(h, 0);
  EXPECT_EQ(ctl_ioctl(h, 3, (void *)42), 42);
  const struct {
    long result;
    int err;
  } failures[] = {{-1, EPERM}, {-EINVAL, EINVAL}, {-255, 255}};
  for (const auto &f : failures) {
    errno = 0;
    EXPECT_EQ(ctl_ioctl(h, 3, (void *)f.result), -1);
    EXPECT_EQ(errno, f.err);
  }
  EXPECT_EQ(ctl_ioctl(h, 99, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(ctl_poll(h), (int)DEFAULT_POLLMASK) << "a driver without poll is always ready";
  EXPECT_EQ(ctl_mmap(h), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(ctl_close(h), 0);
  EXPECT_EQ(fake_driver::releases, 1);
}

TEST_F(FakeDriver, RestartedCallIsInvisible) {
  int h = ctl_open();
  ASSERT_GE(h, 0);
  send_sig(SIGUSR1, current, 0);
  EXPECT_EQ(ctl_ioctl(h, 1, nullptr), 7);
  EXPECT_EQ(fake_driver::restarts, 1);
  EXPECT_FALSE(signal_pending(current)) << "delivered before the restart";
  EXPECT_EQ(ctl_close(h), 0);
}

// A signal that only cut a wait short, the call ending with its result, is delivered on the
// return all the same: nothing stays pending to wake the thread's next wait at once.
TEST_F(FakeDriver, ASignalIsDeliveredOnACallsReturn) {
  int h = ctl_open();
  ASSERT_GE(h, 0);
  send_sig(SIGUSR1, current, 0);
  EXPECT_EQ(ctl_ioctl(h, 3, (void *)5), 5);
  EXPECT_FALSE(signal_pending(current));
  EXPECT_EQ(ctl_close(h), 0);
}

TEST_F(FakeDriver, FailedOpenLeavesNothingOpen) {
  fake_driver::open_result = -EACCES;
  errno = 0;
  EXPECT_EQ(ctl_open(), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(fake_driver::releases, 0) << "a file that never opened is not released";
  EXPECT_EQ(module_refcount(&fake_driver::owner), 0);
}

// close(2) while another thread is inside a call on the same handle: the release waits for that
// call to return, and the module stays held until then.
TEST_F(FakeDriver, CloseDuringACallReleasesAfterIt) {
  int h = ctl_open();
  ASSERT_GE(h, 0);
  std::thread caller([h] { EXPECT_EQ(ctl_ioctl(h, 2, nullptr), 0); });
  wait_for_completion(&fake_driver::entered);
  EXPECT_EQ(ctl_close(h), 0);
  EXPECT_EQ(fake_driver::releases, 0);
  EXPECT_EQ(module_refcount(&fake_driver::owner), 1);
  EXPECT_EQ(ctl_ioctl(h, 3, nullptr), -1) << "the handle itself is gone";
  complete(&fake_driver::release_call);
  caller.join();
  EXPECT_EQ(fake_driver::releases, 1);
  EXPECT_EQ(module_refcount(&fake_driver::owner), 0);
}

// Removal racing with opens: either the removal is refused or the open finds no driver; a
// removal that succeeded never leaves a handle open on the removed module.
TEST_F(CtlTest, RemovalRacesWithOpens) {
  for (int round = 0; round < 50; round++) {
    ASSERT_EQ(snx_module_load(), 0);
    std::atomic<bool> go{false}, removed{false};
    std::thread opener([&] {
      while (!go.load())
        std::this_thread::yield();
      while (!removed.load()) {
        int h = ctl_open();
        if (h < 0) {
          EXPECT_EQ(errno, ENXIO);
          continue;
        }
        EXPECT_EQ(ctl_ioctl(h, IOCTL_START_SX, nullptr), -1);
        EXPECT_EQ(errno, 255);
        EXPECT_EQ(ctl_close(h), 0);
      }
    });
    go = true;
    int ret;
    while ((ret = snx_module_unload()) == -EBUSY)
      std::this_thread::yield();
    EXPECT_EQ(ret, 0);
    removed = true;
    opener.join();
    EXPECT_EQ(atomic_read(&users), 0);
  }
}

}  // namespace

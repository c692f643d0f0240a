#include "clone/replica.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clone/virt_request.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"

namespace {

bool logged(int level, const std::string &text) {
  return klog_contains(level, "snx: " + text + "\n");
}

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return buf;
}

bool major_registered() {
  char name[32];
  return blkdev_major_name(121, name, sizeof(name)) != nullptr;
}

// A thread with a process name of its own that runs what it is given, one call at a time, so
// that a test can act as another program (a "cdp" agent) step by step.
struct actor {
  std::mutex lock;
  std::condition_variable cv;
  std::function<void()> job;
  bool quit = false;
  std::thread thread;

  explicit actor(const char *comm) {
    thread = std::thread([this, comm] {
      set_task_comm(current, comm);
      std::unique_lock<std::mutex> guard(lock);
      for (;;) {
        cv.wait(guard, [this] { return job || quit; });
        if (!job)
          return;
        job();
        job = nullptr;
        cv.notify_all();
      }
    });
  }
  void run(std::function<void()> fn) {
    std::unique_lock<std::mutex> guard(lock);
    job = std::move(fn);
    cv.notify_all();
    cv.wait(guard, [this] { return !job; });
  }
  ~actor() {
    {
      std::lock_guard<std::mutex> guard(lock);
      quit = true;
      cv.notify_all();
    }
    thread.join();
  }
};

class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klog_clear();
    origin = sim_disk_create_memory({.sectors = 2048, .partitions = {{64, 1024}}});
    ASSERT_NE(origin, nullptr);
    origin_dev = sim_disk_devt(origin, 1);
    cs = alloc_cow_session();
    ASSERT_NE(cs, nullptr);
    cs->dev = origin_dev;
    cs->part.start_sect = 64;
    cs->part.nr_sects = 1024;
    cs->blk_size = 4096;
    users_before = atomic_read(&device_users_count);
  }

  void TearDown() override {
    for (int i = 0; i < SNX_REPLICAS; i++)
      blkdev_unclone(i);
    EXPECT_FALSE(major_registered());
    EXPECT_EQ(atomic_read(&device_users_count), users_before);
    kfree(cs);
    sim_disk_destroy(origin);
  }

  int clone() { return blkdev_clone(origin_dev, cs, virt_request); }

  struct sim_disk *origin = nullptr;
  dev_t origin_dev = 0;
  struct cow_session *cs = nullptr;
  int users_before = 0;
};

// The device as the block layer sees it: one block per request, one page-sized segment.
TEST_F(ReplicaTest, DeviceShape) {
  EXPECT_FALSE(major_registered());
  int id = clone();
  ASSERT_EQ(id, 1);
  EXPECT_TRUE(major_registered());
  struct blkdev_replica *clone = get_blkdev_replica(id);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->owner, current->tgid);
  EXPECT_EQ(clone->cs, cs);
  EXPECT_EQ(clone->dev, origin_dev);
  EXPECT_EQ(get_sects(id), 1024u);
  EXPECT_EQ(get_sects(2), 0u);
  EXPECT_EQ(get_sects(-1), 0u);
  EXPECT_EQ(get_blkdev_replica(-1), nullptr);
  struct request_queue *q = get_clone_queue(id);
  ASSERT_EQ(q, clone->q);
  EXPECT_EQ(get_clone_queue(2), nullptr);
  EXPECT_EQ(q->make_request_fn, virt_request);
  EXPECT_EQ(q->queuedata, clone);
  EXPECT_EQ(q->limits.max_sectors, 8u);
  EXPECT_EQ(q->limits.max_hw_sectors, 8u);
  EXPECT_EQ(q->limits.max_segments, 1);
  EXPECT_EQ(q->limits.max_segment_size, 4096u);
  EXPECT_EQ(q->limits.seg_boundary_mask, 4095u);
  EXPECT_EQ(q->limits.virt_boundary_mask, 4095u);
  EXPECT_EQ(q->dma_alignment, 4095u);
  struct gendisk *disk = clone->disk;
  EXPECT_STREQ(disk->disk_name, "snx1");
  EXPECT_EQ(disk->major, 121);
  EXPECT_EQ(disk->first_minor, 1);
  EXPECT_EQ(disk->minors, 1);
  EXPECT_EQ(disk->fops, &clone_bd_op);
  EXPECT_EQ(disk->private_data, clone);
  EXPECT_TRUE(disk->flags & GENHD_FL_NO_PART_SCAN);
  EXPECT_EQ(get_capacity(disk), 1024u);

  struct blockio *h = blockio_open(MKDEV(121, id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(h));
  EXPECT_EQ(blockio_size(h), 1024 * 512);
  EXPECT_EQ(blkdev_ioctl(h->bdev, FMODE_READ, 0x1234, 0), 0);
  blockio_close(h);
  klog_clear();
  clone_close_blkdev_void(nullptr, FMODE_READ);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: close without disk!"));
  EXPECT_EQ(blkdev_unclone(id), 0);
  EXPECT_FALSE(major_registered());
}

// Minors run from 1 to 255, the lowest free first; the major lives exactly as long as some
// device does, also across a creation that fails.
TEST_F(ReplicaTest, MinorsAndTheMajor) {
  for (int i = 1; i < SNX_REPLICAS; i++)
    ASSERT_EQ(clone(), i);
  EXPECT_EQ(next_replica(), 256);
  klog_clear();
  EXPECT_EQ(clone(), -12);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, fmt("ERROR: could not create new replica for device (%d,%d).",
                                       MAJOR(origin_dev), MINOR(origin_dev))));
  blkdev_unclone(7);
  blkdev_unclone(200);
  EXPECT_EQ(next_replica(), 7);
  EXPECT_EQ(clone(), 7);
  EXPECT_EQ(clone(), 200);
  for (int i = 1; i < SNX_REPLICAS - 1; i++)
    blkdev_unclone(i);
  EXPECT_TRUE(major_registered());
  blkdev_unclone(SNX_REPLICAS - 1);
  EXPECT_FALSE(major_registered());
  EXPECT_EQ(atomic_read(&clone_count), 0);

  EXPECT_EQ(blkdev_clone(MKDEV(200, 0), cs, virt_request), -1);
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: could not get block device for (200,0)."));
  EXPECT_FALSE(major_registered());
  EXPECT_EQ(clone(), 1);
  EXPECT_TRUE(major_registered());
}

// Only the creating process and its descendants may open the device; the parent chain comes
// from the real process tree.
TEST_F(ReplicaTest, OpenOnlyByTheOwnerAndItsDescendants) {
  int id = clone();
  ASSERT_EQ(id, 1);
  // A process that is not an ancestor of this one: its own child, killed and reaped at the end.
  struct child_process {
    pid_t pid = fork();
    ~child_process() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } child_proc;
  ASSERT_GE(child_proc.pid, 0);
  if (child_proc.pid == 0) {
    for (;;)
      pause();
  }
  pid_t child = child_proc.pid;
  struct task_struct *eldest = current->parent;
  while (eldest->parent->pid != 0)
    eldest = eldest->parent;

  struct {
    const char *what;
    pid_t owner;
    bool allowed;
  } cases[] = {
      {"this process", current->tgid, true},
      {"the parent process", getppid(), true},
      {"the eldest ancestor", eldest->tgid, true},
      {"a child process", child, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    get_blkdev_replica(id)->owner = c.owner;
    klog_clear();
    struct blockio *h = blockio_open(MKDEV(121, id), FMODE_READ);
    if (c.allowed) {
      ASSERT_FALSE(IS_ERR(h));
      EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 1);
      blockio_close(h);
      EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 0);
    } else {
      ASSERT_TRUE(IS_ERR(h));
      EXPECT_EQ(PTR_ERR(h), -1);
      EXPECT_TRUE(logged(LOGLEVEL_INFO, fmt("INFO: denying open on pid: %d, comm: %s",
                                            current->tgid, current->comm)));
      EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 0);
    }
  }
}

// An ordinary holder keeps the device: shutdown refuses and names who holds it. Once closed,
// the device goes away.
TEST_F(ReplicaTest, ShutdownRefusedWhileOpen) {
  int id = clone();
  ASSERT_EQ(id, 1);
  struct blockio *a = blockio_open(MKDEV(121, id), FMODE_READ);
  struct blockio *b = blockio_open(MKDEV(121, id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  klog_clear();
  EXPECT_EQ(blkdev_shutdown(id), -16);
  EXPECT_TRUE(
      logged(LOGLEVEL_INFO, "INFO: Shutdown request 1 on snx1 with 2 users and 0 cdp users."));
  EXPECT_TRUE(logged(LOGLEVEL_INFO, fmt("INFO: DEVICE USER: %d,%d,%s : 2", MINOR(origin_dev),
                                        current->tgid, current->comm)));
  blockio_close(b);
  klog_clear();
  EXPECT_EQ(blkdev_shutdown(id), -16);
  EXPECT_TRUE(
      logged(LOGLEVEL_INFO, "INFO: Shutdown request 2 on snx1 with 1 users and 0 cdp users."));
  EXPECT_TRUE(logged(LOGLEVEL_INFO, fmt("INFO: DEVICE USER: %d,%d,%s : 1", MINOR(origin_dev),
                                        current->tgid, current->comm)));
  blockio_close(a);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(blkdev_shutdown(id), 0);
  EXPECT_EQ(get_clone_queue(id), nullptr);
  EXPECT_EQ(bdget(MKDEV(121, id)), nullptr);
  EXPECT_EQ(PTR_ERR(blockio_open(MKDEV(121, id), FMODE_READ)), -ENXIO);
  // A second shutdown and one of a device that never existed have nothing to do.
  EXPECT_EQ(blkdev_shutdown(id), 0);
  EXPECT_EQ(blkdev_shutdown(9), 0);
  EXPECT_EQ(blkdev_shutdown(-1), 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->sd), 4);
  EXPECT_TRUE(major_registered());
}

// An open whose record could not be allocated is not counted at its close either: the count
// would fall below the records, and a refused shutdown would no longer list who holds the
// device.
TEST_F(ReplicaTest, UnrecordedOpenLeavesTheUsersListed) {
  int id = clone();
  ASSERT_EQ(id, 1);
  alloc_fault_add({ALLOC_KMALLOC, "", 0, 1, "clone/replica.cc"});
  struct blockio *unrecorded = blockio_open(MKDEV(121, id), FMODE_READ);
  alloc_fault_clear();
  ASSERT_FALSE(IS_ERR(unrecorded));
  EXPECT_TRUE(logged(LOGLEVEL_ERR, fmt("ERROR: Could not create device_user for user: %d,%d,%s",
                                       MINOR(origin_dev), current->tgid, current->comm)));
  blockio_close(unrecorded);
  EXPECT_EQ(atomic_read(&device_users_count), users_before);
  struct blockio *h = blockio_open(MKDEV(121, id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(h));
  klog_clear();
  EXPECT_EQ(blkdev_shutdown(id), -16);
  EXPECT_TRUE(logged(LOGLEVEL_INFO, fmt("INFO: DEVICE USER: %d,%d,%s : 1", MINOR(origin_dev),
                                        current->tgid, current->comm)));
  blockio_close(h);
  EXPECT_EQ(blkdev_shutdown(id), 0);
}

enum cdp_close { after_shutdown, after_removal, after_reuse };

// A "cdp" holder does not keep the device. Its handle outlives the shutdown, the removal and
// even a newer device of the same minor: its I/O fails, and its close touches nothing that
// belongs to the newer device.
TEST_F(ReplicaTest, CdpHolderOutlivesTheDevice) {
  for (cdp_close when : {after_shutdown, after_removal, after_reuse}) {
    SCOPED_TRACE(when);
    int id = clone();
    ASSERT_EQ(id, 1);
    actor cdp("cdp_agent");
    struct blockio *h = nullptr;
    cdp.run([&] { h = blockio_open(MKDEV(121, id), FMODE_READ); });
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users_cdp), 1);
    EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 0);

    EXPECT_EQ(blkdev_shutdown(id), 0);
    std::string buf(4096, '\0');
    ssize_t r = 0;
    cdp.run([&] { r = blockio_pread(h, &buf[0], 4096, 0); });
    EXPECT_EQ(r, -EIO);
    klog_clear();
    EXPECT_EQ(clone_open_blkdev(h->bdev, FMODE_READ), -ERESTARTSYS);
    EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Open where disk do not match!"));
    if (when == after_shutdown) {
      klog_clear();
      cdp.run([&] { blockio_close(h); });
      EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users_cdp), 0);
      EXPECT_FALSE(logged(LOGLEVEL_ERR, "ERROR: Close without clone!"));
      EXPECT_EQ(device_users_head, nullptr);
      blkdev_unclone(id);
      continue;
    }

    blkdev_unclone(id);
    EXPECT_FALSE(major_registered());
    klog_clear();
    EXPECT_EQ(clone_open_blkdev(h->bdev, FMODE_READ), -ENODEV);
    EXPECT_TRUE(logged(LOGLEVEL_INFO, "INFO: Open without clone!"));
    if (when == after_reuse) {
      ASSERT_EQ(clone(), id);
      cdp.run([&] { r = blockio_pread(h, &buf[0], 4096, 0); });
      EXPECT_EQ(r, -EIO);
    }
    klog_clear();
    cdp.run([&] { blockio_close(h); });
    EXPECT_TRUE(logged(LOGLEVEL_ERR, "ERROR: Close without clone!"));
    if (when == after_reuse) {
      EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users_cdp), 0);
      EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 0);
      struct blockio *mine = blockio_open(MKDEV(121, id), FMODE_READ);
      ASSERT_FALSE(IS_ERR(mine));
      blockio_close(mine);
      blkdev_unclone(id);
    }
    // Its open stays on the device-users list: no replica is left to say which device it was.
    EXPECT_EQ(atomic_read(&device_users_count), users_before + 1);
    dec_device_users(origin_dev);
    EXPECT_EQ(device_users_head, nullptr);
  }
}

// Opens race with shutdown: while one holds the device it stays, and once shutdown has
// succeeded no open gets through.
TEST_F(ReplicaTest, OpensRaceWithShutdown) {
  int id = clone();
  ASSERT_EQ(id, 1);
  std::atomic<bool> shut{false};
  std::atomic<int> opened{0}, late{0}, odd{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 4; t++) {
    openers.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        bool after = shut.load();
        struct blockio *h = blockio_open(MKDEV(121, id), FMODE_READ);
        if (IS_ERR(h)) {
          if (PTR_ERR(h) != -ENXIO)
            odd++;
          continue;
        }
        opened++;
        if (after || shut.load())
          late++;
        blockio_close(h);
      }
    });
  }
  // Shut down only once the openers are under way.
  while (opened < 20)
    schedule();
  while (blkdev_shutdown(id) != 0)
    schedule();
  shut = true;
  for (auto &t : openers)
    t.join();
  EXPECT_EQ(late, 0);
  EXPECT_EQ(odd, 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 0);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(PTR_ERR(blockio_open(MKDEV(121, id), FMODE_READ)), -ENXIO);
}

}  // namespace

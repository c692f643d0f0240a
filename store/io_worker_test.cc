// The I/O worker as the agent lends it: RunIOThread through the control device, on a session
// started there. What the worker serves is checked end to end elsewhere; here its start, its
// refusals, its end and what it does to its own thread.
#include "store/io_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "control/module.h"
#include "control/snxdriver.h"
#include "cow/cow_block.h"
#include "cow/cow_thread.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/test_support.h"
#include "session/session.h"
#include "store/extent.h"
#include "store/io_queue.h"

namespace {

const char kNoRecord[] = "snx: ERROR: Could not get session ID from user space.\n";
const char kNoSession[] = "snx: ERROR: started new thread without a session, thread exiting.\n";
const char kNoFileHandle[] = "snx: ERROR: COW Thread (%d) could not get file handle.\n";
const char kFileError[] = "snx: ERROR: Disabling SNX session (%d) due to file error.\n";
const char kBufferRefused[] =
    "snx: ERROR: RunIOThread: buffer of %d bytes at %p is not usable for session %d.\n";
const char kStarted[] = "snx: INFO: snx_io: Thread(%d) with user space address %p + %d\n";

int ignored_signals() {
  int n = 0;
  spin_lock_irq(&current->sighand->siglock);
  for (const struct k_sigaction &a : current->sighand->action)
    n += a.sa.sa_handler == SIG_IGN;
  spin_unlock_irq(&current->sighand->siglock);
  return n;
}

std::string proc_comm(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A block write as a producer queues it, whose completion records how it ended.
struct probe {
  std::atomic<int> ends{0};
  std::atomic<int> status{-1};
};

void probe_end_io(struct bio *bio) {
  auto *p = (struct probe *)bio->bi_private;
  p->status = bio->bi_status;
  p->ends++;
  __free_page(bio->bi_io_vec[0].bv_page);
  bio_put(bio);
}

struct bio *new_probe(unsigned long long blk, unsigned int blk_size, struct probe *p) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  struct page *page = alloc_page(GFP_KERNEL);
  memset(page_address(page), 0x5a, PAGE_SIZE);
  bio_add_page(bio, page, blk_size, 0);
  bio->bi_iter.bi_sector = blk * blk_size / SECTOR_SIZE;
  bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
  bio->bi_end_io = probe_end_io;
  bio->bi_private = p;
  return bio;
}

class IoWorker : public AgentFixture {
 protected:
  static constexpr unsigned int kBlock = 4096;
  static constexpr int kBufferSize = 16 * 4096;

  void SetUp() override {
    AgentFixture::SetUp();
    agent_origin_config config;
    config.sectors = 4096;
    config.fs_blocksize = kBlock;
    create_origin(config);
    load();
    if (HasFatalFailure())
      return;
    buffer_ = staging(kBufferSize);
    take_baseline();
    start();
  }

  struct zt_thread_info info(int fd, unsigned long addr, int size) {
    struct zt_thread_info ti = AgentFixture::info(fd, buffer_, 77);
    ti.buffer_size = size;
    ti.user_addr = addr;
    return ti;
  }
  struct zt_thread_info good_info() {
    return AgentFixture::info(session_.backing_fd, buffer_, 77);
  }

  // Runs fn on the live session under workLock, so that no stop frees it meanwhile.
  template <typename F>
  void with_session(F fn) {
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(session_.id);
    EXPECT_NE(cs, nullptr);
    if (cs)
      fn(cs);
    up(&workLock);
  }

  int started(struct cow_session *cs) { return atomic_read(&cs->thread_info->io_threads_started); }

  agent_staging *buffer_ = nullptr;
};

TEST_F(IoWorker, RecordThatCannotBeReadReturnsOne) {
  // Kept mapped without access: a page given back could be mapped again by anyone.
  char *inaccessible =
      (char *)mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(inaccessible, MAP_FAILED);
  for (void *arg : {(void *)nullptr, (void *)inaccessible}) {
    SCOPED_TRACE(arg);
    klog_clear();
    EXPECT_EQ(command(IOCTL_RUN_IO_THREAD, arg), 1);
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, kNoRecord), 1u);
  }
  with_session([&](struct cow_session *cs) { EXPECT_EQ(started(cs), 0); });
  munmap(inaccessible, PAGE_SIZE);
}

TEST_F(IoWorker, UnknownSessionEndsAtOnce) {
  struct zt_thread_info ti = good_info();
  ti.session_id = session_.id + 50;
  EXPECT_EQ(command(IOCTL_RUN_IO_THREAD, &ti), 0);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, kNoSession), 1u);
  EXPECT_EQ(is_cow_thread(), 0) << "the registration went with the worker";
  with_session([&](struct cow_session *cs) { EXPECT_EQ(started(cs), 0); });
}

TEST_F(IoWorker, SecondWorkerEndsAtOnceWithoutMessage) {
  agent_worker first;
  lend(&first, good_info());
  ASSERT_EQ(wait_started(), 0);
  // The worker logs its start just after it reports it: wait for the line before clearing.
  std::string started_line = format(kStarted, 0, buffer_->data(), kBufferSize);
  while (klog_count(LOGLEVEL_INFO, started_line) == 0)
    std::this_thread::yield();
  EXPECT_EQ(klog_count(LOGLEVEL_INFO, started_line), 1u);

  klog_clear();
  agent_worker second;
  lend(&second, good_info());
  EXPECT_EQ(wait(&second), 0);
  EXPECT_TRUE(klog_read().empty());
  with_session([&](struct cow_session *cs) {
    EXPECT_EQ(started(cs), 2);
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->started), 1);
    EXPECT_FALSE(is_error(cs));
  });
  EXPECT_FALSE(agent_worker_returned(&agent_, &first, std::chrono::milliseconds(0)));

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&first), 0);
  expect_nothing_leaked();
}

// Without a file the session fails, but the worker still reports its start and ends what is
// queued before it returns. What is queued after it has gone is ended by the stop.
TEST_F(IoWorker, BadDescriptorFailsTheSessionAndDrainsItsQueue) {
  int closed = dup(session_.backing_fd);
  ASSERT_GE(closed, 0);
  close(closed);
  std::vector<probe> before(3);
  with_session([&](struct cow_session *cs) {
    for (size_t i = 0; i < before.size(); i++) {
      struct bio *bio = new_probe(i, kBlock, &before[i]);
      inc_bio_page_state(bio);
      submit(cs, cs->thread_info->io_threads[0], bio);
    }
  });

  agent_worker worker;
  lend(&worker, info(closed, (unsigned long)buffer_->data(), kBufferSize));
  EXPECT_EQ(wait_started(), 0);
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, format(kNoFileHandle, 77)), 1u);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, format(kFileError, session_.id)), 1u);
  for (const probe &p : before) {
    EXPECT_EQ(p.ends.load(), 1);
    EXPECT_EQ(p.status.load(), BLK_STS_IOERR);
  }

  probe after;
  with_session([&](struct cow_session *cs) {
    EXPECT_EQ(std::string(cs->errorMsg), "FILE ERROR");
    struct io_thread *iot = cs->thread_info->io_threads[0];
    EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
    EXPECT_EQ(atomic_read(&iot->started), 0) << "the place is left with the worker";
    EXPECT_EQ(get_users(cs), 0u);
    struct bio *bio = new_probe(9, kBlock, &after);
    inc_bio_page_state(bio);
    submit(cs, iot, bio);
  });
  EXPECT_EQ(after.ends.load(), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(after.ends.load(), 1);
  EXPECT_EQ(after.status.load(), BLK_STS_IOERR);
  expect_nothing_leaked();
}

// The bios go into the queue while the worker cannot take them, and it may take them only once
// the stop is requested: each then ends with an I/O error, nothing reaches the file, and the
// stop returns only after the last one.
TEST_F(IoWorker, StopWithBiosQueuedEndsEachWithoutFileIo) {
  agent_worker worker;
  lend(&worker, good_info());
  ASSERT_EQ(wait_started(), 0);

  std::vector<probe> probes(5);
  struct cow_session *cs = nullptr;
  with_session([&](struct cow_session *s) { cs = s; });
  ASSERT_NE(cs, nullptr);
  std::vector<struct bio *> bios;
  for (size_t i = 0; i < probes.size(); i++)
    bios.push_back(new_probe(i * 40, kBlock, &probes[i]));
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    struct io_thread_info *ti = cs->thread_info;
    struct io_thread *iot = ti->io_threads[0];
    unsigned long flags;
    spin_lock_irqsave(&ti->io_threads_lock, flags);
    for (struct bio *bio : bios) {
      inc_bio_page_state(bio);
      bio_list_add(&iot->bio_list, bio);
      atomic_inc(&iot->bio_list_count);
    }
    holding = true;
    while (!atomic_read(&ti->io_threads_stop))
      std::this_thread::yield();
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
  });
  while (!holding)
    std::this_thread::yield();

  EXPECT_EQ(stop(), 0);
  holder.join();
  for (const probe &p : probes) {
    EXPECT_EQ(p.ends.load(), 1);
    EXPECT_EQ(p.status.load(), BLK_STS_IOERR);
  }
  EXPECT_EQ(wait(&worker), 0);
  struct stat st;
  ASSERT_EQ(fstat(session_.backing_fd, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "no file I/O";
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: Failed to do file io!\n"), 0u);
  expect_nothing_leaked();
}

// The unload destroys the extent-node cache once every session is stopped, and a stop waits only
// until the session has no users: a worker must give its map back before it stops being one, or
// it frees nodes into a cache that the unload has destroyed meanwhile. A map of many nodes makes
// that window wide.
TEST_F(IoWorker, WorkerFreesItsMapBeforeTheUnloadDestroysTheNodeCache) {
  constexpr int kChunks = 2048;
  agent_origin_config config;
  config.sectors = (sector_t)kChunks * 131072 / SECTOR_SIZE;
  config.fs_blocksize = kBlock;
  agent_origin big = add_origin(config);
  ASSERT_NE(big.fs, nullptr);
  struct agent_session other;
  ASSERT_EQ(agent_start(&agent_, big.dev, USER_SPACE_FILE, "/big", &other), 0);
  struct zt_thread_info ti = good_info();
  ti.session_id = other.id;
  agent_worker worker;
  lend(&worker, ti);
  ASSERT_EQ(agent_wait_started(&agent_, other.id), 0);
  std::vector<char> block(kBlock, 'w');
  for (loff_t chunk = 0; chunk < kChunks; chunk++)
    ASSERT_EQ(simfs_write(big.fs, chunk * 131072, block.data(), block.size()), (ssize_t)kBlock);
  EXPECT_GT(kmem_cache_live(extent_node_cache()), 0);

  klog_clear();
  EXPECT_EQ(command(IOCTL_UNLOAD, nullptr), 0);
  session_.id = -1;
  EXPECT_EQ(wait(&worker), 0);
  for (const klog_entry &e : klog_read())
    EXPECT_EQ(e.text.find("Slab cache still has objects"), std::string::npos) << e.text;
}

TEST_F(IoWorker, WorkerNamesItsThreadAndIgnoresSignals) {
  agent_worker worker;
  lend(&worker, good_info(), [] { set_tsk_thread_flag(current, TIF_SIGPENDING); });
  ASSERT_EQ(wait_started(), 0);
  pid_t tid = worker.tid.get();

  EXPECT_EQ(proc_comm(tid), format("snx_io/%d/0", session_.id));
  struct task_struct *t = find_get_task_by_pid(tid);
  ASSERT_NE(t, nullptr);
  char comm[TASK_COMM_LEN];
  get_task_comm(comm, t);
  EXPECT_STREQ(comm, format("snx_io/%d/0", session_.id).c_str());
  EXPECT_EQ(t->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), PF_NOFREEZE | PF_LESS_THROTTLE);
  EXPECT_FALSE(test_tsk_thread_flag(t, TIF_SIGPENDING)) << "the pending flag is cleared";
  EXPECT_EQ(ignored_signals(), _NSIG);
  send_sig(SIGUSR1, t, 0);
  EXPECT_FALSE(test_tsk_thread_flag(t, TIF_SIGPENDING)) << "an ignored signal is discarded";
  if (geteuid() == 0) {
    task_lock(t);
    EXPECT_EQ(task_nice(t), -19);
    task_unlock(t);
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)tid), -19);
  }
  put_task_struct(t);

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

long long thread_cpu_ns(std::thread &t) {
  clockid_t clock;
  struct timespec ts = {};
  EXPECT_EQ(pthread_getcpuclockid(t.native_handle(), &clock), 0);
  EXPECT_EQ(clock_gettime(clock, &ts), 0);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The worker has set SIGKILL and SIGSTOP to be ignored with every other signal, so both are
// dropped when sent to it. Left pending, either would end each of its interruptible waits at
// once and the idle worker would spin; it sleeps instead, serves what comes and leaves on the
// stop.
TEST_F(IoWorker, KillAndStopSentToTheWorkerAreDropped) {
  agent_worker worker;
  lend(&worker, good_info());
  ASSERT_EQ(wait_started(), 0);
  struct task_struct *t = find_get_task_by_pid(worker.tid.get());
  ASSERT_NE(t, nullptr);
  for (int sig : {SIGKILL, SIGSTOP}) {
    EXPECT_EQ(send_sig(sig, t, 0), 0);
    EXPECT_FALSE(signal_pending(t)) << sig;
  }
  EXPECT_EQ(t->pending.load(), 0u);

  long long cpu = thread_cpu_ns(worker.thread);
  msleep(300);
  long long spent = thread_cpu_ns(worker.thread) - cpu;
  EXPECT_LT(spent, 100000000LL) << "the idle worker ran for " << spent << " ns of 300 ms";

  struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(origin));
  std::vector<char> frozen(kBlock), data(kBlock, 'k'), got(kBlock);
  ASSERT_EQ(blockio_pread(origin, frozen.data(), kBlock, 5 * kBlock), (ssize_t)kBlock);
  EXPECT_EQ(blockio_pwrite(origin, data.data(), kBlock, 5 * kBlock), (ssize_t)kBlock);
  blockio_close(origin);
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, session_.id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(snap));
  EXPECT_EQ(blockio_pread(snap, got.data(), kBlock, 5 * kBlock), (ssize_t)kBlock);
  blockio_close(snap);
  EXPECT_TRUE(got == frozen) << "the preserved block, read back from the backing file";

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_FALSE(signal_pending(t));
  put_task_struct(t);
}

// Nobody wakes the worker: it still looks at its session every 5000 jiffies, keeps waiting
// while nothing is to be done and leaves once it finds the stop.
TEST_F(IoWorker, IdleWorkerWakesOnItsOwn) {
  agent_worker worker;
  lend(&worker, good_info());
  ASSERT_EQ(wait_started(), 0);
  platform_set_clock_speed(1000);
  msleep(15000);
  EXPECT_FALSE(agent_worker_returned(&agent_, &worker, std::chrono::milliseconds(0)))
      << "an idle wake goes back to waiting";

  with_session([&](struct cow_session *cs) { atomic_inc(&cs->thread_info->io_threads_stop); });
  EXPECT_EQ(wait(&worker), 0);
  platform_set_clock_speed(1);
  EXPECT_EQ(stop(), 0);
}

// Each buffer the worker could not use is refused before the worker takes its place: nothing
// counts as a start, the agent's memory keeps its contents, and a usable buffer then works.
TEST_F(IoWorker, UnusableBuffersAreRefusedWithoutTakingThePlace) {
  const size_t kPages = 4;
  char *map = (char *)mmap(nullptr, kPages * PAGE_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  for (size_t i = 0; i < (kPages - 1) * PAGE_SIZE; i++)
    map[i] = (char)(i * 7 + 1);
  mprotect(map + (kPages - 1) * PAGE_SIZE, PAGE_SIZE, PROT_NONE);
  char *read_only =
      (char *)mmap(nullptr, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(read_only, MAP_FAILED);

  const struct {
    const char *what;
    unsigned long addr;
    int size;
  } cases[] = {
      {"no larger than a block", (unsigned long)map, (int)kBlock},
      {"a write buffer smaller than a block", (unsigned long)map, (int)(kBlock + kBlock / 2)},
      {"a negative size", (unsigned long)map, -2 * (int)kBlock},
      {"read-only memory", (unsigned long)read_only, 2 * (int)kBlock},
      {"running into an inaccessible page", (unsigned long)map + PAGE_SIZE, 3 * (int)PAGE_SIZE},
      {"beyond user space", TASK_SIZE_MAX - PAGE_SIZE, 2 * (int)kBlock},
      {"no address", 0, 2 * (int)kBlock},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    klog_clear();
    agent_worker refused;
    lend(&refused, info(session_.backing_fd, c.addr, c.size));
    EXPECT_EQ(wait(&refused), 0);
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, format(kBufferRefused, c.size, (void *)c.addr, session_.id)),
              1u);
    EXPECT_EQ(klog_read().size(), 1u);
    with_session([&](struct cow_session *cs) {
      EXPECT_EQ(started(cs), 0);
      EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->started), 0);
      EXPECT_FALSE(completion_done(&cs->thread_info->io_thread_done));
      EXPECT_EQ(get_users(cs), 0u);
    });
  }
  for (size_t i = 0; i < (kPages - 1) * PAGE_SIZE; i++)
    ASSERT_EQ(map[i], (char)(i * 7 + 1)) << "byte " << i;
  munmap(map, kPages * PAGE_SIZE);
  munmap(read_only, 2 * PAGE_SIZE);

  platform_set_clock_speed(1000);
  EXPECT_EQ(wait_started(), -1) << "a refusal is no start";
  platform_set_clock_speed(1);

  agent_worker worker;
  lend(&worker, good_info());
  EXPECT_EQ(wait_started(), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

// The signal table belongs to the whole process: another thread that changes actions under the
// table's lock at the same time sees either none or all of the worker's change.
TEST(AdjustThreadProperties, ChangesTheSharedSignalTableAtomically) {
  saved_signal_actions saved;
  struct sighand_struct *sh = current->sighand;
  spin_lock_irq(&sh->siglock);
  for (struct k_sigaction &a : sh->action)
    a.sa.sa_handler = SIG_DFL;
  spin_unlock_irq(&sh->siglock);

  std::atomic<bool> seen{false}, done{false};
  std::atomic<long> torn{0};
  std::thread other([&] {
    while (!done) {
      int ignored = 0;
      spin_lock_irq(&sh->siglock);
      for (int i = 0; i < _NSIG - 1; i++)
        ignored += sh->action[i].sa.sa_handler == SIG_IGN;
      sh->action[_NSIG - 1].sa.sa_handler = SIG_DFL;
      spin_unlock_irq(&sh->siglock);
      if (ignored == _NSIG - 1)
        seen = true;
      else if (ignored != 0)
        torn++;
    }
  });
  std::thread tuned([&] {
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    adjust_thread_properites(7, 0);
    EXPECT_FALSE(signal_pending(current));
    EXPECT_EQ(proc_comm(current->pid), "snx_io/7/0");
    EXPECT_EQ(current->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), PF_NOFREEZE | PF_LESS_THROTTLE);
  });
  tuned.join();
  while (!seen)
    std::this_thread::yield();
  done = true;
  other.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

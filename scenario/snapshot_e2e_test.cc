// Snapshots from end to end, as an agent takes them: a session started through the control
// device on a mounted origin, the backing file opened by the agent and served by the driver's
// own I/O worker on a thread the agent lends it, with a staging buffer in the agent's memory.
// Applications overwrite the origin meanwhile, and the agent reads and writes the snapshot
// device: what it reads must be the origin as it was frozen, plus its own writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "control/module.h"
#include "control/snxdriver.h"
#include "cow/cow_block.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"
#include "platform/fs.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/test_support.h"
#include "session/session.h"
#include "store/io_queue.h"

namespace {

const char kFileIoError[] = "FILE IO ERROR";

size_t klog_count_prefix(int level, const std::string &prefix) {
  size_t n = 0;
  for (const klog_entry &e : klog_read())
    n += e.level == level && e.text.compare(0, prefix.size(), prefix) == 0;
  return n;
}

struct origin_config {
  const char *name;
  bool file_backed;
  unsigned int blocksize;
  bool partition;
  bool backing_on_tmpfs;  // a file system without zero-range preallocation
};

void PrintTo(const origin_config &c, std::ostream *os) {
  *os << c.name;
}

class SnapshotE2E : public AgentFixture {
 protected:
  static constexpr sector_t kOriginSectors = 4096;  // 2 MiB: 16 slots of the backing file
  static constexpr sector_t kPartitionStart = 2048;
  static constexpr sector_t kMaxIo = 24;
  static constexpr int kStaging = 96 * 1024;

  void set_up_origin(const origin_config &c) {
    c_ = c;
    std::string image = dir_ + "/origin.img";
    agent_origin_config config;
    config.sectors = kOriginSectors;
    config.image = c.file_backed ? image.c_str() : nullptr;
    config.partition_start = c.partition ? kPartitionStart : 0;
    config.fs_blocksize = c.blocksize;
    config.fill = true;
    config.fill_seed = 42;
    create_origin(config);
    load();
  }

  void TearDown() override {
    take_down();
    if (!tmpfs_.empty())
      umount2(tmpfs_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A tmpfs of `size` at a new directory, or "" when it cannot be mounted.
  std::string mount_tmpfs(const char *size) {
    std::string at = dir_ + "/tmpfs";
    mkdir(at.c_str(), 0700);
    std::string options = std::string("size=") + size;
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return "";
    tmpfs_ = at;
    return at;
  }

  // The origin as it stands, read past the block layer: the image a start freezes.
  std::vector<char> origin_image() {
    std::vector<char> image(kOriginSectors * SECTOR_SIZE);
    EXPECT_EQ(sim_disk_read(origin_.disk, origin_.first_sector, image.data(), image.size()), 0);
    return image;
  }

  // The session's failure label: "" while it is healthy.
  std::string session_error() {
    std::string text;
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(session_.id);
    EXPECT_NE(cs, nullptr);
    if (cs && is_error(cs))
      text = cs->errorMsg;
    up(&workLock);
    return text;
  }

  // Applications: random, overlapping writes of the origin, aligned to blocks or not, of one
  // block or several, through the block device and through the file system.
  std::vector<std::thread> start_writers(int rounds, std::atomic<long> *errors,
                                         std::atomic<bool> *until = nullptr) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++)
      writers.emplace_back([this, w, rounds, errors, until] {
        struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
        if (IS_ERR(origin)) {
          (*errors)++;
          return;
        }
        std::mt19937 rng(1000 + w + 10 * cycle_);
        std::vector<char> data(kMaxIo * SECTOR_SIZE);
        for (int i = 0; i < rounds || (until && !*until); i++) {
          sector_t len = 1 + rng() % kMaxIo;
          sector_t sector = rng() % (kOriginSectors - len);
          if (rng() % 2) {
            sector_t blk_sects = c_.blocksize / SECTOR_SIZE;
            sector -= sector % blk_sects;
            len = blk_sects * (1 + rng() % 3);
          }
          for (auto &b : data)
            b = (char)rng();
          if (blockio_pwrite(origin, data.data(), len * SECTOR_SIZE, sector * SECTOR_SIZE) !=
              (ssize_t)(len * SECTOR_SIZE))
            (*errors)++;
        }
        blockio_close(origin);
      });
    writers.emplace_back([this, rounds, errors] {
      std::mt19937 rng(7 + cycle_);
      std::vector<char> data(5000);
      for (int i = 0; i < rounds / 3; i++) {
        for (auto &b : data)
          b = (char)rng();
        loff_t offset = rng() % (kOriginSectors * SECTOR_SIZE - data.size());
        if (simfs_write(origin_.fs, offset, data.data(), data.size()) != (ssize_t)data.size())
          (*errors)++;
      }
    });
    return writers;
  }

  // The agent on the snapshot device: each thread reads and writes stripes of its own, so that
  // the model of what the device holds stays exact. Mismatches and failed transfers counted.
  void run_agent(std::vector<char> *model, std::atomic<long> *mismatches,
                 std::atomic<long> *errors) {
    const int kThreads = 3;
    const sector_t kStripe = 64;
    std::vector<std::thread> agents;
    for (int a = 0; a < kThreads; a++)
      agents.emplace_back([&, a] {
        struct transport_dev *snap;
        if (agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ | FMODE_WRITE, &snap)) {
          (*errors)++;
          return;
        }
        std::mt19937 rng(3000 + a + 10 * cycle_);
        std::vector<char> buf(kMaxIo * SECTOR_SIZE);
        for (int i = 0; i < 120; i++) {
          sector_t stripe = (rng() % (kOriginSectors / kStripe / kThreads)) * kThreads + a;
          sector_t len = 1 + rng() % kMaxIo;
          sector_t sector = stripe * kStripe + rng() % (kStripe - len + 1);
          size_t bytes = len * SECTOR_SIZE;
          char *expected = model->data() + sector * SECTOR_SIZE;
          if (rng() % 2) {
            for (size_t k = 0; k < bytes; k++)
              buf[k] = (char)rng();
            if (agent_dev_pwrite(&agent_, snap, buf.data(), bytes, sector * SECTOR_SIZE) !=
                (ssize_t)bytes) {
              (*errors)++;
              continue;
            }
            memcpy(expected, buf.data(), bytes);
          } else {
            if (agent_dev_pread(&agent_, snap, buf.data(), bytes, sector * SECTOR_SIZE) !=
                (ssize_t)bytes) {
              (*errors)++;
              continue;
            }
            if (memcmp(buf.data(), expected, bytes) != 0)
              (*mismatches)++;
          }
        }
        agent_dev_close(&agent_, snap);
      });
    for (auto &t : agents)
      t.join();
  }

  // The whole snapshot device against the model.
  void expect_snapshot(const std::vector<char> &model) {
    struct transport_dev *snap;
    ASSERT_EQ(agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ, &snap), 0);
    std::vector<char> all(model.size());
    EXPECT_EQ(agent_dev_pread(&agent_, snap, all.data(), all.size(), 0), (ssize_t)all.size());
    EXPECT_TRUE(all == model) << "the snapshot differs from the frozen origin and the agent's "
                                 "own writes";
    agent_dev_close(&agent_, snap);
  }

  // After a failure: the origin goes on working, and the snapshot device fails its reads.
  void expect_origin_works_snapshot_fails() {
    std::vector<char> data(c_.blocksize, 'o'), back(c_.blocksize);
    struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
    ASSERT_FALSE(IS_ERR(origin));
    EXPECT_EQ(blockio_pwrite(origin, data.data(), data.size(), 0), (ssize_t)data.size());
    EXPECT_EQ(blockio_pread(origin, back.data(), back.size(), 0), (ssize_t)back.size());
    EXPECT_TRUE(back == data);
    blockio_close(origin);
    struct transport_dev *snap;
    ASSERT_EQ(agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ, &snap), 0);
    EXPECT_EQ(agent_dev_pread(&agent_, snap, back.data(), back.size(), 0), -EIO);
    agent_dev_close(&agent_, snap);
  }

  // One application write of a block in each of `chunks` chunks, preserving one block of each.
  void write_one_block_per_chunk(int chunks) {
    std::thread app([&] {
      struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
      ASSERT_FALSE(IS_ERR(origin));
      std::vector<char> data(c_.blocksize, 'w');
      for (int c = 0; c < chunks; c++)
        EXPECT_EQ(blockio_pwrite(origin, data.data(), data.size(), (loff_t)c * SNX_CHUNK_BYTES),
                  (ssize_t)data.size());
      blockio_close(origin);
    });
    app.join();
  }

  origin_config c_ = {};
  std::string tmpfs_;
  int cycle_ = 0;
};

class SnapshotConsistency : public SnapshotE2E,
                            public ::testing::WithParamInterface<origin_config> {};

TEST_P(SnapshotConsistency, SnapshotStaysFrozenWhileAppsAndAgentWrite) {
  const origin_config &c = GetParam();
  set_up_origin(c);
  if (HasFatalFailure())
    return;
  std::string backing_dir = dir_;
  if (c.backing_on_tmpfs) {
    backing_dir = mount_tmpfs("16m");
    if (backing_dir.empty())
      GTEST_SKIP() << "no tmpfs: " << strerror(errno);
  }
  take_baseline();
  std::vector<char> model = origin_image();
  start(USER_SPACE_FILE, backing_dir);
  agent_staging &buffer = *staging(c.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);

  std::atomic<long> write_errors{0}, mismatches{0}, agent_errors{0};
  std::vector<std::thread> writers = start_writers(200, &write_errors);
  run_agent(&model, &mismatches, &agent_errors);
  for (auto &t : writers)
    t.join();
  expect_snapshot(model);
  EXPECT_EQ(write_errors.load(), 0);
  EXPECT_EQ(agent_errors.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(session_error(), "");
  struct stat st;
  ASSERT_EQ(fstat(session_.backing_fd, &st), 0);
  EXPECT_GT(st.st_size, 0) << "preserved blocks live in the backing file";
  if (c.backing_on_tmpfs) {
    EXPECT_GT(klog_count(LOGLEVEL_ERR, "snx: ERROR: FALLOCATE FAILED!\n"), 0u);
  }

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_TRUE(buffer.guards_intact()) << "memory beside the staging buffer was written";
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(
    Origins, SnapshotConsistency,
    ::testing::Values(origin_config{"memory_4096_partition", false, 4096, true, false},
                      origin_config{"memory_1024_whole_disk", false, 1024, false, false},
                      origin_config{"file_4096_whole_disk", true, 4096, false, false},
                      origin_config{"file_1024_partition", true, 1024, true, false},
                      origin_config{"memory_4096_backing_without_zero_range", false, 4096, false,
                                    true}),
    [](const ::testing::TestParamInfo<origin_config> &info) { return info.param.name; });

// Session after session on one origin, each frozen at its own start, each stopped while the
// applications are still writing: copies still in flight then end with nobody to store them.
TEST_F(SnapshotE2E, RepeatedCyclesStopWhileApplicationsWrite) {
  set_up_origin({"file_1024_partition", true, 1024, true, false});
  if (HasFatalFailure())
    return;
  for (cycle_ = 0; cycle_ < 3; cycle_++) {
    SCOPED_TRACE(cycle_);
    take_baseline();
    std::vector<char> model = origin_image();
    start();
    agent_staging &buffer = *staging(c_.blocksize + kStaging);
    agent_worker worker;
    lend(&worker, info(session_.backing_fd, &buffer));
    ASSERT_EQ(wait_started(), 0);

    std::atomic<long> write_errors{0}, mismatches{0}, agent_errors{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> writers = start_writers(50, &write_errors, &stopped);
    run_agent(&model, &mismatches, &agent_errors);
    expect_snapshot(model);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(wait(&worker), 0);
    stopped = true;
    for (auto &t : writers)
      t.join();
    EXPECT_EQ(write_errors.load(), 0);
    EXPECT_EQ(agent_errors.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(buffer.guards_intact());
    close(session_.backing_fd);
    session_.backing_fd = -1;
    expect_nothing_leaked();
  }
}

// Copies in flight when the worker has already gone: a session that failed elsewhere loses its
// worker while blocks are still being read for it. They are queued when their reads complete,
// to a session nobody serves any more, and wait there until the stop ends them.
TEST_F(SnapshotE2E, CopiesCompletingAfterTheWorkerLeftAreEndedByTheStop) {
  set_up_origin({"file_4096_whole_disk", true, 4096, false, false});
  if (HasFatalFailure())
    return;
  take_baseline();
  start();
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);

  struct cow_session *cs;
  down(&workLock);
  cs = get_cow_session_by_id(session_.id);
  up(&workLock);
  ASSERT_NE(cs, nullptr);
  struct io_thread *iot = cs->thread_info->io_threads[0];
  struct sim_disk_backend *backend = sim_disk_backend_of(origin_.disk);
  file_backend_pause(backend);
  // Each write holds back until its block's copy read, stalled at the disk, has queued it.
  const int kBlocks = 4;
  std::vector<std::thread> apps;
  for (int b = 0; b < kBlocks; b++)
    apps.emplace_back([&, b] {
      struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
      ASSERT_FALSE(IS_ERR(origin));
      std::vector<char> data(c_.blocksize, 'w');
      EXPECT_EQ(blockio_pwrite(origin, data.data(), data.size(), (loff_t)b * SNX_CHUNK_BYTES),
                (ssize_t)data.size());
      blockio_close(origin);
    });
  while (file_backend_queued(backend) < (unsigned int)kBlocks)
    std::this_thread::yield();

  // Nobody wakes the worker for a failure: it finds it at its next idle wake.
  platform_set_clock_speed(1000);
  invalidate_session(cs, "ELSEWHERE");
  EXPECT_EQ(wait(&worker), 0) << "the worker leaves with copies still in flight";
  platform_set_clock_speed(1);
  EXPECT_EQ(atomic_read(&iot->started), 0);
  file_backend_resume(backend);
  for (auto &t : apps)
    t.join();
  // The writes no longer wait for their copies once the session has failed.
  backend->drain();
  EXPECT_EQ(atomic_read(&iot->bio_list_count), kBlocks);
  EXPECT_EQ(cow_queued_pages(), queued_ + kBlocks);

  EXPECT_EQ(stop(), 0);
  expect_nothing_leaked();
}

// A backing file whose writes fail with EIO: this process's own memory file, at offsets where
// nothing is mapped. The worker fails the session, ends what is queued and returns.
TEST_F(SnapshotE2E, BackingFileWritesFailWithEio) {
  set_up_origin({"memory_4096_whole_disk", false, 4096, false, false});
  if (HasFatalFailure())
    return;
  take_baseline();
  start();
  int mem = open("/proc/self/mem", O_RDWR);
  ASSERT_GE(mem, 0);
  agent_staging &buffer = *staging(c_.blocksize + 16384);
  agent_worker worker;
  lend(&worker, info(mem, &buffer));
  ASSERT_EQ(wait_started(), 0);

  write_one_block_per_chunk(2);
  EXPECT_EQ(wait(&worker), 0);
  close(mem);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR,
                       format("snx: ERROR: An error occurred while writing to file: offset 0, "
                              "length 16384, got -5 @ %p\n",
                              buffer.data() + c_.blocksize)),
            1u);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: Failed to do file io!\n"), 1u);
  EXPECT_EQ(session_error(), kFileIoError);
  expect_origin_works_snapshot_fails();
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(buffer.guards_intact());
  expect_nothing_leaked();
}

// A backing file on a file system that fills up.
TEST_F(SnapshotE2E, BackingFileSystemRunsOutOfSpace) {
  set_up_origin({"memory_4096_whole_disk", false, 4096, false, false});
  if (HasFatalFailure())
    return;
  std::string small = mount_tmpfs("1m");
  if (small.empty())
    GTEST_SKIP() << "no tmpfs: " << strerror(errno);
  take_baseline();
  start(USER_SPACE_FILE, small);
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);

  write_one_block_per_chunk((int)(kOriginSectors * SECTOR_SIZE / SNX_CHUNK_BYTES));
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_EQ(klog_count_prefix(LOGLEVEL_ERR, "snx: ERROR: Out of space on file: offset "), 1u);
  EXPECT_EQ(session_error(), kFileIoError);
  expect_origin_works_snapshot_fails();
  EXPECT_EQ(stop(), 0);
  expect_nothing_leaked();
}

// A backing file whose method reports more bytes than it was asked to move, on the writes
// of gathered blocks or on the refills that serve the agent's reads.
struct overstated_case {
  const char *name;
  struct file_operations ops;
  const char *message;  // how the message the failure logs begins
};

void PrintTo(const overstated_case &c, std::ostream *os) {
  *os << c.name;
}

class OverstatedCount : public SnapshotE2E,
                        public ::testing::WithParamInterface<overstated_case> {};

// Such a count is a failure like any other: the session fails, and the agent's reads fail
// rather than being served from past the end of the read buffer (the write buffer's memory).
TEST_P(OverstatedCount, FailsTheSessionAndTheAgentsReads) {
  set_up_origin({"memory_4096_whole_disk", false, 4096, false, false});
  if (HasFatalFailure())
    return;
  take_baseline();
  start();
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  fget_set_ops(&GetParam().ops);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  int started = wait_started();
  fget_set_ops(nullptr);
  ASSERT_EQ(started, 0);

  // Blocks 0 and 1 gather in the write buffer; the first block of the next chunk does not fit
  // there, so the two are written out and stay in the file only.
  struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(origin));
  std::vector<char> data(c_.blocksize, 'w');
  for (loff_t at : {(loff_t)0, (loff_t)c_.blocksize, (loff_t)SNX_CHUNK_BYTES})
    EXPECT_EQ(blockio_pwrite(origin, data.data(), data.size(), at), (ssize_t)data.size());
  blockio_close(origin);
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, session_.id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(snap));
  std::vector<char> got(c_.blocksize);
  for (loff_t at : {(loff_t)0, (loff_t)c_.blocksize})
    EXPECT_EQ(blockio_pread(snap, got.data(), got.size(), at), -EIO) << "block at " << at;
  blockio_close(snap);

  EXPECT_EQ(session_error(), kFileIoError);
  EXPECT_EQ(klog_count_prefix(LOGLEVEL_ERR, GetParam().message), 1u);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: Failed to do file io!\n"), 1u);
  expect_origin_works_snapshot_fails();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_TRUE(buffer.guards_intact());
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, OverstatedCount,
    ::testing::Values(
        overstated_case{"writes",
                        {.read = fs_ops_host.read,
                         .write = fs_ops_overstate.write,
                         .read_iter = fs_ops_host.read_iter,
                         .write_iter = fs_ops_overstate.write_iter,
                         .fallocate = fs_ops_host.fallocate},
                        // where depends on whether the file system zeroes a new slot itself
                        "snx: ERROR: An IO error occurred while writing to file: offset "},
        overstated_case{"reads",
                        {.read = fs_ops_overstate.read,
                         .write = fs_ops_host.write,
                         .read_iter = fs_ops_overstate.read_iter,
                         .write_iter = fs_ops_host.write_iter,
                         .fallocate = fs_ops_host.fallocate},
                        "snx: ERROR: An IO error occurred while reading from file: offset 4096, "
                        "length 4096\n, needed 4096, got 8192\n"}),
    [](const ::testing::TestParamInfo<overstated_case> &info) { return info.param.name; });

TEST_F(SnapshotE2E, BadDescriptorFailsTheSession) {
  set_up_origin({"memory_1024_whole_disk", false, 1024, false, false});
  if (HasFatalFailure())
    return;
  take_baseline();
  start();
  // Blocks preserved before any worker serves the session wait in its queue.
  write_one_block_per_chunk(3);
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(-1, &buffer));
  EXPECT_EQ(wait_started(), 0);
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_EQ(session_error(), "FILE ERROR");
  expect_origin_works_snapshot_fails();
  EXPECT_EQ(stop(), 0);
  expect_nothing_leaked();
}

TEST_F(SnapshotE2E, SecondWorkerLeavesTheFirstServing) {
  set_up_origin({"memory_4096_partition", false, 4096, true, false});
  if (HasFatalFailure())
    return;
  take_baseline();
  std::vector<char> model = origin_image();
  start();
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_staging &other = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);
  struct zt_thread_info second = info(session_.backing_fd, &other);
  EXPECT_EQ(command(IOCTL_RUN_IO_THREAD, &second), 0);

  std::atomic<long> write_errors{0}, mismatches{0}, agent_errors{0};
  std::vector<std::thread> writers = start_writers(60, &write_errors);
  run_agent(&model, &mismatches, &agent_errors);
  for (auto &t : writers)
    t.join();
  expect_snapshot(model);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(agent_errors.load(), 0);
  EXPECT_EQ(session_error(), "");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_TRUE(other.untouched()) << "the second worker's buffer is not used";
  expect_nothing_leaked();
}

// Reads and writes of the snapshot device that meet other I/O of the same block.

// A read that starts inside a block and spans three: its pieces wait for one another's reads of
// the origin, which the reader's own plug holds on an image-file disk until it yields for I/O.
TEST_F(SnapshotE2E, UnalignedReadAcrossBlocksOfAFileDisk) {
  set_up_origin({"file_4096_whole_disk", true, 4096, false, false});
  if (HasFatalFailure())
    return;
  std::vector<char> model = origin_image();
  start();
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);

  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, session_.id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(snap));
  std::vector<char> buf(8192);
  for (loff_t offset : {512, 4096 + 3584}) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(blockio_pread(snap, buf.data(), buf.size(), offset), (ssize_t)buf.size());
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + offset));
  }
  // The same once the blocks are preserved: the pieces then wait in the worker's queue.
  write_one_block_per_chunk(1);
  ASSERT_EQ(blockio_pread(snap, buf.data(), buf.size(), 512), (ssize_t)buf.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + 512));
  blockio_close(snap);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

// How long a write that the driver must hold back is given to get through anyway.
constexpr auto kHeldBack = std::chrono::milliseconds(300);

// A snapshot write of a block that a snapshot read is still reading from the origin waits for
// that read: marked preserved at once, it would let origin writes overwrite the block under the
// read, which would then return data that is neither the snapshot's nor the write's.
class SnapshotWriteDuringARead : public SnapshotE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(SnapshotWriteDuringARead, WaitsForTheReadOfItsBlockFromTheOrigin) {
  const bool whole = GetParam();
  {
    set_up_origin({"file_4096_whole_disk", true, 4096, false, false});
    if (HasFatalFailure())
      return;
    std::vector<char> model = origin_image();
    start();
    agent_staging &buffer = *staging(c_.blocksize + kStaging);
    agent_worker worker;
    lend(&worker, info(session_.backing_fd, &buffer));
    ASSERT_EQ(wait_started(), 0);
    struct sim_disk_backend *backend = sim_disk_backend_of(origin_.disk);
    const loff_t block = 5 * 4096;
    const size_t written = whole ? 4096 : 512;
    const loff_t at = block + (whole ? 0 : 1024);

    file_backend_pause(backend);
    std::vector<char> read(4096), mine(written, 's'), theirs(4096, 'n');
    std::atomic<ssize_t> read_result{0}, write_result{0}, origin_result{0};
    std::thread reader([&] {
      struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, session_.id), FMODE_READ);
      read_result = blockio_pread(snap, read.data(), read.size(), block);
      blockio_close(snap);
    });
    while (file_backend_queued(backend) < 1)
      std::this_thread::yield();
    std::thread writer([&] {
      struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, session_.id), FMODE_WRITE);
      write_result = blockio_pwrite(snap, mine.data(), mine.size(), at);
      blockio_close(snap);
    });
    std::this_thread::sleep_for(kHeldBack);
    std::thread application([&] {
      struct blockio *origin = blockio_open(origin_.dev, FMODE_WRITE);
      origin_result = blockio_pwrite(origin, theirs.data(), theirs.size(), block);
      blockio_close(origin);
    });
    std::this_thread::sleep_for(kHeldBack);
    EXPECT_EQ(file_backend_queued(backend), 1u)
        << "nothing but the read may reach the block on the origin while it is read";
    file_backend_resume(backend);
    reader.join();
    writer.join();
    application.join();
    EXPECT_EQ(read_result.load(), 4096);
    EXPECT_EQ(write_result.load(), (ssize_t)written);
    EXPECT_EQ(origin_result.load(), 4096);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), model.begin() + block))
        << "the read returned what was not on the origin at the freeze";
    std::copy(mine.begin(), mine.end(), model.begin() + at);
    expect_snapshot(model);
    EXPECT_EQ(session_error(), "");
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(wait(&worker), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, SnapshotWriteDuringARead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "whole_block" : "part_of_a_block";
                         });

// A read forwarded to the origin by a "cdp" holder, which may keep the snapshot device open
// across a stop: once the stop has begun, origin writes no longer wait for the read, so it
// fails rather than pass what it found for the snapshot's.
TEST_F(SnapshotE2E, ForwardedReadEndingDuringAStopFails) {
  set_up_origin({"file_4096_whole_disk", true, 4096, false, false});
  if (HasFatalFailure())
    return;
  start();
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);
  struct sim_disk_backend *backend = sim_disk_backend_of(origin_.disk);
  const loff_t block = 7 * 4096;

  file_backend_pause(backend);
  std::atomic<ssize_t> read_result{0};
  std::thread reader([&] {
    set_task_comm(current, "cdp-reader");
    struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, session_.id), FMODE_READ);
    std::vector<char> read(4096);
    read_result = blockio_pread(snap, read.data(), read.size(), block);
    blockio_close(snap);
  });
  while (file_backend_queued(backend) < 1)
    std::this_thread::yield();
  // Held back by the read until the stop lets it pass.
  std::thread application([&] {
    struct blockio *origin = blockio_open(origin_.dev, FMODE_WRITE);
    std::vector<char> theirs(4096, 'n');
    EXPECT_EQ(blockio_pwrite(origin, theirs.data(), theirs.size(), block), 4096);
    blockio_close(origin);
  });
  std::this_thread::sleep_for(kHeldBack);
  EXPECT_EQ(file_backend_queued(backend), 1u);
  std::thread stopper([&] { EXPECT_EQ(stop(), 0); });
  // The stop marks the session stopping before anything of its own reaches the origin, and the
  // write passes only after that: either shows on the disk.
  while (file_backend_queued(backend) < 2)
    std::this_thread::yield();
  file_backend_resume(backend);
  reader.join();
  application.join();
  stopper.join();
  EXPECT_EQ(read_result.load(), -EIO);
  EXPECT_EQ(wait(&worker), 0);
}

// A write of the whole disk that runs into a partition's first block, or out of its last, is
// preserved and recorded for the part inside; a write of the sector after the partition is no
// change of it.
TEST_F(SnapshotE2E, WholeDiskWritesAcrossAPartitionsEnds) {
  set_up_origin({"memory_4096_partition", false, 4096, true, false});
  if (HasFatalFailure())
    return;
  std::vector<char> model = origin_image();
  start(USER_SPACE_FILE | CHANGE_TRACKING);
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);
  int tracking = -1;
  fetch_all(&tracking);

  const sector_t end = kPartitionStart + kOriginSectors;
  struct blockio *disk = blockio_open(sim_disk_devt(origin_.disk, 0), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(disk));
  std::vector<char> data(8192, 'w');
  for (sector_t sector : {kPartitionStart - 8, end - 8, end}) {
    SCOPED_TRACE(sector);
    ASSERT_EQ(blockio_pwrite(disk, data.data(), data.size(), (loff_t)sector * SECTOR_SIZE),
              (ssize_t)data.size());
  }
  blockio_close(disk);

  std::vector<change_record_usr_v2> got = fetch_all(&tracking);
  EXPECT_EQ(tracking, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].major, MAJOR(origin_.dev));
  EXPECT_EQ(got[0].minor, MINOR(origin_.dev));
  EXPECT_EQ(got[0].start_sector, 0u);
  EXPECT_EQ(got[0].num_sectors, 8u);
  EXPECT_EQ(got[1].start_sector, kOriginSectors - 8);
  EXPECT_EQ(got[1].num_sectors, 8u);
  expect_snapshot(model);
  EXPECT_EQ(session_error(), "");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

// A session that cannot be listed for an origin read, for want of memory, has nothing to
// preserve for it: it stays healthy. A write it cannot be listed for fails it.
TEST_F(SnapshotE2E, SessionNodeFailingForAnOriginReadLeavesTheSessionHealthy) {
  set_up_origin({"memory_4096_whole_disk", false, 4096, false, false});
  if (HasFatalFailure())
    return;
  std::vector<char> model = origin_image();
  start();
  agent_staging &buffer = *staging(c_.blocksize + kStaging);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, &buffer));
  ASSERT_EQ(wait_started(), 0);
  struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(origin));
  std::vector<char> data(4096);

  // The node and its one retry.
  alloc_fault_add({ALLOC_KMALLOC, "", 0, 2, "session/session.cc"});
  EXPECT_EQ(blockio_pread(origin, data.data(), data.size(), 0), 4096);
  EXPECT_EQ(alloc_fault_hits(), 2);
  alloc_fault_clear();
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: Could not allocate session node!\n"), 1u);
  EXPECT_EQ(session_error(), "");
  write_one_block_per_chunk(1);
  expect_snapshot(model);

  alloc_fault_add({ALLOC_KMALLOC, "", 0, 2, "session/session.cc"});
  EXPECT_EQ(blockio_pwrite(origin, data.data(), data.size(), 4096), 4096);
  alloc_fault_clear();
  EXPECT_EQ(session_error(), "COW_REQ SESSION NODE");
  blockio_close(origin);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

}  // namespace

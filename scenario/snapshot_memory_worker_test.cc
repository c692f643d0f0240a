// A snapshot as an agent sees it: started through the control device on a mounted origin, read
// through its snapshot device while writers overwrite the origin. The I/O worker of the real
// driver stores preserved blocks in a backing file; here a memory worker serves the session's
// queue the same way, so that the copy-on-write path is checked on its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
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
#include "platform/printk.h"
#include "session/session.h"
#include "store/io_queue.h"

namespace {

// Serves a session's worker queue from memory, in queue order, as the I/O worker serves it
// from the backing file: preserved blocks and snapshot writes are stored, snapshot reads of
// preserved blocks answered from the store.
class memory_worker {
 public:
  explicit memory_worker(int session_id) {
    down(&workLock);
    cs_ = get_cow_session_by_id(session_id);
    if (cs_)
      inc_users(cs_);
    up(&workLock);
    if (!cs_)
      return;
    thread_ = std::thread([this] { run(); });
  }

  ~memory_worker() { join(); }

  void join() {
    if (thread_.joinable())
      thread_.join();
  }

  bool attached() const { return cs_ != nullptr; }
  long misses() const { return misses_.load(); }
  long served() const { return served_.load(); }

 private:
  void run() {
    struct io_thread_info *ti = cs_->thread_info;
    struct io_thread *iot = ti->io_threads[0];
    atomic_set(&iot->started, 1);
    atomic_inc(&ti->io_threads_started);
    complete(&ti->io_thread_done);
    for (;;) {
      wait_event_interruptible_timeout(
          iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || atomic_read(&ti->io_threads_stop),
          100);
      unsigned long flags;
      spin_lock_irqsave(&ti->io_threads_lock, flags);
      struct bio *bio = bio_list_pop(&iot->bio_list);
      if (bio)
        atomic_dec(&iot->bio_list_count);
      spin_unlock_irqrestore(&ti->io_threads_lock, flags);
      if (!bio) {
        if (atomic_read(&ti->io_threads_stop))
          break;
        continue;
      }
      serve(bio);
    }
    atomic_set(&iot->started, 0);
    dec_users(cs_);
  }

  void serve(struct bio *bio) {
    bool write = op_is_write(bio_op(bio));
    sector_t sector = bio->bi_iter.bi_sector;
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
      char *data = (char *)page_address(bv.bv_page) + bv.bv_offset;
      for (unsigned int off = 0; off < bv.bv_len; off += SECTOR_SIZE, sector++) {
        auto &stored = store_[sector];
        if (write) {
          memcpy(stored.data(), data + off, SECTOR_SIZE);
          present_[sector] = true;
          continue;
        }
        if (!present_[sector])
          misses_++;
        memcpy(data + off, stored.data(), SECTOR_SIZE);
      }
    }
    served_++;
    dec_bio_page_state(bio);
    bio->bi_status = BLK_STS_OK;
    bio_endio(bio);
  }

  struct cow_session *cs_ = nullptr;
  std::thread thread_;
  std::map<sector_t, std::array<char, SECTOR_SIZE>> store_;
  std::map<sector_t, bool> present_;
  std::atomic<long> misses_{0};
  std::atomic<long> served_{0};
};

struct consistency_case {
  const char *name;
  bool file_backed;
  unsigned int blocksize;
  bool partition;
  sector_t sectors = 4096;  // the origin's length: not always a whole number of blocks
};

class MemoryWorkerSnapshot : public AgentFixture,
                             public ::testing::WithParamInterface<consistency_case> {
 protected:
  static constexpr sector_t kPartitionStart = 2048;

  void SetUp() override {
    AgentFixture::SetUp();
    const consistency_case &c = GetParam();
    kOriginSectors = c.sectors;
    std::string image = dir_ + "/origin.img";
    agent_origin_config config;
    config.sectors = kOriginSectors;
    config.image = c.file_backed ? image.c_str() : nullptr;
    config.partition_start = c.partition ? kPartitionStart : 0;
    config.disk_sectors = kOriginSectors + config.partition_start;
    config.fs_blocksize = c.blocksize;
    config.fill = true;
    config.fill_seed = 42;
    create_origin(config);
    load();
    // What the fill wrote.
    image_.resize(kOriginSectors * SECTOR_SIZE);
    std::mt19937_64 rng(42);
    for (auto &b : image_)
      b = (char)rng();
  }

  int start_session() {
    EXPECT_EQ(agent_start(&agent_, origin_.dev, USER_SPACE_FILE, "/tmp/consistency", &session_), 0);
    return session_.id;
  }

  int stop_session(int id) {
    session_.id = -1;
    return agent_stop(&agent_, id);
  }

  // The snapshot's sectors [sector, sector + count) must equal the image taken at the start.
  void expect_image(const char *buf, sector_t sector, size_t count, long *mismatches) {
    if (memcmp(buf, image_.data() + sector * SECTOR_SIZE, count * SECTOR_SIZE) != 0)
      (*mismatches)++;
  }

  sector_t kOriginSectors = 0;
  std::vector<char> image_;
};

TEST_P(MemoryWorkerSnapshot, SnapshotReadsStayAtTheFreezeWhileWritersOverwriteTheOrigin) {
  long pages_before = cow_queued_pages();
  int id = start_session();
  ASSERT_GT(id, 0);
  memory_worker worker(id);
  ASSERT_TRUE(worker.attached());

  struct blockio *origin = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(origin));
  std::atomic<long> write_errors{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++)
    writers.emplace_back([&, w] {
      std::mt19937 rng(1000 + w);
      std::vector<char> data(32 * SECTOR_SIZE);
      for (int i = 0; i < 300; i++) {
        // Single and multi-block writes, aligned to a block or starting and ending inside one.
        sector_t len = 1 + rng() % 24;
        sector_t sector = rng() % (kOriginSectors - len);
        for (auto &b : data)
          b = (char)rng();
        if (blockio_pwrite(origin, data.data(), len * SECTOR_SIZE, sector * SECTOR_SIZE) !=
            (ssize_t)(len * SECTOR_SIZE))
          write_errors++;
      }
    });
  // File-system writers go through the freeze protection, as an application's would.
  writers.emplace_back([&] {
    std::mt19937 rng(7);
    std::vector<char> data(5000);
    for (int i = 0; i < 100; i++) {
      for (auto &b : data)
        b = (char)rng();
      loff_t offset = rng() % (kOriginSectors * SECTOR_SIZE - data.size());
      if (simfs_write(origin_.fs, offset, data.data(), data.size()) != (ssize_t)data.size())
        write_errors++;
    }
  });

  // The origin's last sector, in a block that may run past the origin's end.
  std::vector<char> tail(SECTOR_SIZE, 't');
  EXPECT_EQ(blockio_pwrite(origin, tail.data(), SECTOR_SIZE, (kOriginSectors - 1) * SECTOR_SIZE),
            SECTOR_SIZE);

  std::vector<std::thread> readers;
  std::atomic<long> mismatches{0}, read_errors{0};
  for (int r = 0; r < 3; r++)
    readers.emplace_back([&, r] {
      struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, id), FMODE_READ);
      if (IS_ERR(snap)) {
        read_errors++;
        return;
      }
      std::mt19937 rng(2000 + r);
      std::vector<char> buf(32 * SECTOR_SIZE);
      long local = 0;
      for (int i = 0; i < 200; i++) {
        sector_t len = 1 + rng() % 24;
        sector_t sector = rng() % (kOriginSectors - len);
        if (blockio_pread(snap, buf.data(), len * SECTOR_SIZE, sector * SECTOR_SIZE) !=
            (ssize_t)(len * SECTOR_SIZE)) {
          read_errors++;
          continue;
        }
        expect_image(buf.data(), sector, len, &local);
      }
      mismatches += local;
      blockio_close(snap);
    });
  for (auto &t : writers)
    t.join();
  for (auto &t : readers)
    t.join();

  // The whole snapshot device, once more, after the writers are done.
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(snap));
  std::vector<char> all(image_.size());
  EXPECT_EQ(blockio_pread(snap, all.data(), all.size(), 0), (ssize_t)all.size());
  EXPECT_TRUE(all == image_) << "the snapshot device differs from the origin at the freeze";
  blockio_close(snap);
  blockio_close(origin);

  EXPECT_EQ(write_errors.load(), 0);
  EXPECT_EQ(read_errors.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(worker.misses(), 0) << "a snapshot read reached the worker before its block";
  EXPECT_GT(worker.served(), 0);

  EXPECT_EQ(stop_session(id), 0);
  worker.join();
  EXPECT_EQ(cow_queued_pages(), pages_before);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, MemoryWorkerSnapshot,
    ::testing::Values(consistency_case{"memory_4096_partition", false, 4096, true},
                      consistency_case{"memory_1024_partition", false, 1024, true},
                      consistency_case{"memory_4096_whole_disk", false, 4096, false},
                      consistency_case{"file_4096_partition", true, 4096, true},
                      consistency_case{"file_1024_whole_disk", true, 1024, false},
                      consistency_case{"memory_4096_partial_last_block", false, 4096, true, 4093}),
    [](const ::testing::TestParamInfo<consistency_case> &info) { return info.param.name; });

using SnapshotWithoutWorker = AgentFixture;

// Without a worker nothing serves the queue. A snapshot read across a preserved block and an
// untouched one waits for its queued piece, and its forwarded piece holds a session reference:
// the stop must still finish, and the reader, a "cdp" process that may keep the device open
// across the stop, gets an I/O error, now and for its later reads.
TEST_F(SnapshotWithoutWorker, StopEndsAQueuedSplitReadWithAnIoError) {
  long pages_before = cow_queued_pages();
  agent_origin_config config;
  config.sectors = 4096;
  // 1024-byte blocks: one 4096-byte bio of the snapshot device spans four of them.
  config.fs_blocksize = 1024;
  create_origin(config);
  load();
  if (HasFatalFailure())
    return;
  dev_t dev = origin_.dev;

  ASSERT_EQ(agent_start(&agent_, dev, USER_SPACE_FILE, "", &session_), 0);
  int id = session_.id;

  struct blockio *origin = blockio_open(dev, FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(origin));
  std::vector<char> block(1024, 'n');
  ASSERT_EQ(blockio_pwrite(origin, block.data(), block.size(), 0), 1024);  // block 0 preserved
  blockio_close(origin);

  struct completion opened;
  init_completion(&opened);
  std::atomic<ssize_t> first{0}, later{0};
  std::thread reader([&] {
    set_task_comm(current, "cdp-reader");
    struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, id), FMODE_READ);
    complete(&opened);
    if (IS_ERR(snap))
      return;
    std::vector<char> buf(4096);
    first = blockio_pread(snap, buf.data(), buf.size(), 0);
    later = blockio_pread(snap, buf.data(), buf.size(), 4096);
    blockio_close(snap);
  });
  wait_for_completion(&opened);
  // Until the read's piece for block 0 waits in the queue behind the preserved block.
  for (;;) {
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(id);
    int queued = atomic_read(&cs->thread_info->io_threads[0]->bio_list_count);
    up(&workLock);
    if (queued == 2)
      break;
    std::this_thread::yield();
  }
  session_.id = -1;
  EXPECT_EQ(agent_stop(&agent_, id), 0);
  reader.join();
  EXPECT_EQ(first.load(), -EIO);
  EXPECT_EQ(later.load(), -EIO);
  EXPECT_EQ(cow_queued_pages(), pages_before);
}

}  // namespace

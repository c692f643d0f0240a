#include "clone/virt_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clone/replica.h"
#include "cow/cow_block.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "store/io_queue.h"
#include "store/spbm.h"

namespace {

constexpr sector_t kPartStart = 64;
constexpr sector_t kPartSectors = 1024;

// 512 bytes that name their tag and sector, so that a misplaced or stale sector shows.
std::string pattern(char tag, sector_t sector) {
  std::string s(512, '\0');
  for (size_t i = 0; i < s.size(); i++)
    s[i] = (char)((sector * 131 + i * 7 + (unsigned char)tag) & 0xff);
  snprintf(&s[0], 32, "%c:%llu", tag, (unsigned long long)sector);
  return s;
}

std::string patterns(char tag, sector_t first, size_t sectors) {
  std::string s;
  for (size_t i = 0; i < sectors; i++)
    s += pattern(tag, first + i);
  return s;
}

// Stands in for the origin hook: records every bio that reaches the origin disk and hands it to
// the disk's saved function, or holds it back while `park` is set.
struct origin_hook_state {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<sector_t, unsigned int>> seen;  // whole-disk sector, sectors
  bool park = false;
  std::vector<struct bio *> parked;
};
origin_hook_state hook;

blk_qc_t origin_hook(struct request_queue *q, struct bio *bio) {
  {
    std::lock_guard<std::mutex> guard(hook.lock);
    hook.seen.emplace_back(bio->bi_iter.bi_sector, bio_sectors(bio));
    if (hook.park) {
      hook.parked.push_back(bio);
      hook.cv.notify_all();
      return BLK_QC_T_NONE;
    }
  }
  return READ_ONCE(find_smrf(bio->bi_disk)->mrf)(q, bio);
}

std::vector<std::pair<sector_t, unsigned int>> origin_seen() {
  std::lock_guard<std::mutex> guard(hook.lock);
  return hook.seen;
}

void clear_origin_seen() {
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.seen.clear();
}

// What the I/O worker keeps in the backing file: snapshot sectors by number.
struct fake_store {
  std::mutex lock;
  std::map<sector_t, std::string> sectors;
  int missing = 0;  // reads of sectors never stored
};

// Serves one queued bio as the worker would: writes land in the store, reads come from it.
void serve(fake_store *store, struct bio *bio) {
  std::string buf(bio->bi_iter.bi_size, '\0');
  sector_t first = bio->bi_iter.bi_sector;
  size_t n = buf.size() / 512;
  if (op_is_write(bio_op(bio))) {
    sim_bio_copy_to(bio, &buf[0]);
    std::lock_guard<std::mutex> guard(store->lock);
    for (size_t i = 0; i < n; i++)
      store->sectors[first + i] = buf.substr(i * 512, 512);
  } else {
    {
      std::lock_guard<std::mutex> guard(store->lock);
      for (size_t i = 0; i < n; i++) {
        auto it = store->sectors.find(first + i);
        if (it == store->sectors.end())
          store->missing++;
        else
          buf.replace(i * 512, 512, it->second);
      }
    }
    sim_bio_copy_from(bio, buf.data());
  }
  dec_bio_page_state(bio);
  bio->bi_status = BLK_STS_OK;
  bio_endio(bio);
}

class VirtRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klog_clear();
    if (!mrf_hash) {
      ASSERT_EQ(init_mrf_hash(), 1);
    }
    {
      std::lock_guard<std::mutex> guard(hook.lock);
      hook.seen.clear();
      hook.park = false;
      hook.parked.clear();
    }
    origin = sim_disk_create_memory({.sectors = 2048, .partitions = {{kPartStart, kPartSectors}}});
    ASSERT_NE(origin, nullptr);
    std::string data = patterns('o', 0, kPartSectors);
    ASSERT_EQ(sim_disk_write(origin, kPartStart, data.data(), data.size()), 0);
    bios_before = platform_bios_in_use();
    pages_before = cow_queued_pages();
    device_users_before = atomic_read(&device_users_count);
  }

  // A running session of the origin partition with its snapshot device, built as a start would.
  void start(u32 blk_size = 4096) {
    cs = alloc_cow_session();
    ASSERT_NE(cs, nullptr);
    cs->dev = sim_disk_devt(origin, 1);
    cs->bdev = bdget(cs->dev);
    ASSERT_NE(cs->bdev, nullptr);
    cs->major = cs->bdev->bd_disk->major;
    cs->first_minor = cs->bdev->bd_disk->first_minor;
    cs->part = *cs->bdev->bd_part;
    cs->hw_sector_size = 512;
    cs->blk_size = blk_size;
    cs->chunk_len = SNX_CHUNK_BYTES / blk_size;
    cs->errorMsg = (char *)kzalloc(SNX_ERROR_MSG_LEN, GFP_KERNEL);
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
    new (&cs->thread_info->io_threads_lock) spinlock_t;
    init_completion(&cs->thread_info->io_thread_done);
    ASSERT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
    unsigned long long bits = cs->part.nr_sects * 512 / blk_size + 1;
    ASSERT_EQ(init_spbm(&cs->copying, bits), 0);
    ASSERT_EQ(init_spbm(&cs->cowed, bits), 0);
    ASSERT_EQ(init_spbm(&cs->reading, bits), 0);
    cs->smrf = get_smrf(cs->bdev->bd_disk);
    ASSERT_NE(cs->smrf, nullptr);
    ASSERT_EQ(set_mrf(cs->smrf, cs->bdev, origin_hook), 0);
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
    id = blkdev_clone(cs->dev, cs, virt_request);
    ASSERT_GE(id, 1);
    cs->clone_id = id;
    snap = MKDEV(121, id);
    clear_origin_seen();
  }

  void TearDown() override {
    alloc_fault_clear();
    if (cs) {
      atomic_inc(&cs->sd);
      blkdev_unclone(id);
      while (struct bio *bio = pop_queued())
        serve(&store, bio);
      EXPECT_EQ(get_users(cs), 0u);
      down(&session_list_lock);
      list_del(&cs->list);
      up(&session_list_lock);
      if (cs->smrf) {
        unset_mrf(cs->smrf);
        put_smrf(cs->smrf);
      }
      free_spbm(cs->copying);
      free_spbm(cs->cowed);
      free_spbm(cs->reading);
      free_io_threads(cs->thread_info->io_threads);
      cs->thread_info->io_threads_lock.~spinlock_t();
      kfree(cs->thread_info);
      kfree(cs->errorMsg);
      bdput(cs->bdev);
      kfree(cs);
    }
    if (origin)
      sim_disk_destroy(origin);
    EXPECT_EQ(platform_bios_in_use(), bios_before);
    EXPECT_EQ(cow_queued_pages(), pages_before);
    EXPECT_EQ(atomic_read(&device_users_count), device_users_before);
  }

  struct io_thread *iot() {
    return cs->thread_info->io_threads[0];
  }

  struct bio *pop_queued() {
    unsigned long flags;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    struct bio *bio = bio_list_pop(&iot()->bio_list);
    if (bio)
      atomic_dec(&iot()->bio_list_count);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    return bio;
  }

  // Sleeps on the worker's wait queue, as the worker does, until `n` bios are queued.
  void wait_queued(int n) { wait_event(iot()->io_wait, atomic_read(&iot()->bio_list_count) >= n); }

  ssize_t snap_read(std::string *out, size_t len, loff_t off) {
    struct blockio *h = blockio_open(snap, FMODE_READ);
    if (IS_ERR(h))
      return PTR_ERR(h);
    out->assign(len, '\0');
    ssize_t r = blockio_pread(h, &(*out)[0], len, off);
    blockio_close(h);
    return r;
  }

  ssize_t snap_write(const std::string &data, loff_t off) {
    struct blockio *h = blockio_open(snap, FMODE_WRITE);
    if (IS_ERR(h))
      return PTR_ERR(h);
    ssize_t r = blockio_pwrite(h, data.data(), data.size(), off);
    blockio_close(h);
    return r;
  }

  int bit(struct sp_bitmap *map, u64 b) { return spbm_check_bit(map, b); }

  struct sim_disk *origin = nullptr;
  struct cow_session *cs = nullptr;
  int id = 0;
  dev_t snap = 0;
  fake_store store;
  long bios_before = 0;
  long pages_before = 0;
  int device_users_before = 0;
};

struct split_case {
  u32 blk_size;
  loff_t offset;
  size_t len;
  std::vector<std::pair<sector_t, unsigned int>> pieces;  // snapshot sector, sectors
};

// Untouched blocks are read from the origin, in single-block pieces at origin sectors.
TEST_F(VirtRequestTest, UntouchedBlocksAreReadFromTheOriginInBlockPieces) {
  const split_case cases[] = {
      {4096, 0, 4096, {{0, 8}}},
      {4096, 512, 512, {{1, 1}}},
      {4096, 1024, 4096, {{2, 6}, {8, 2}}},
      {1024, 0, 4096, {{0, 2}, {2, 2}, {4, 2}, {6, 2}}},
      {1024, 512, 4096, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.blk_size << "-byte blocks, " << c.len << " bytes at " << c.offset);
    TearDown();
    cs = nullptr;
    SetUp();
    start(c.blk_size);
    std::string got;
    ASSERT_EQ(snap_read(&got, c.len, c.offset), (ssize_t)c.len);
    EXPECT_EQ(got, patterns('o', c.offset / 512, c.len / 512));
    auto seen = origin_seen();
    std::sort(seen.begin(), seen.end());
    std::vector<std::pair<sector_t, unsigned int>> want;
    for (auto p : c.pieces)
      want.emplace_back(p.first + kPartStart, p.second);
    EXPECT_EQ(seen, want);
    for (u64 b = 0; b < 8; b++)
      EXPECT_EQ(bit(cs->reading, b), 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(atomic_read(&iot()->bio_list_count), 0);
  }
}

// Reads of preserved blocks wait in the worker queue and are served from the backing file; a
// read spanning a preserved and an untouched block ends once both halves have.
TEST_F(VirtRequestTest, PreservedBlocksAreReadThroughTheWorker) {
  start();
  ASSERT_EQ(spbm_set_bit(cs->cowed, 3), 1);
  std::string saved = patterns('p', 24, 8);
  for (int i = 0; i < 8; i++)
    store.sectors[24 + i] = saved.substr(i * 512, 512);

  std::string got;
  ssize_t r = 0;
  std::thread reader([&] { r = snap_read(&got, 4096, 3 * 4096); });
  wait_queued(1);
  EXPECT_GT(cow_queued_pages(), pages_before);
  struct bio *bio = pop_queued();
  ASSERT_NE(bio, nullptr);
  EXPECT_FALSE(op_is_write(bio_op(bio)));
  EXPECT_EQ(bio->bi_iter.bi_sector, 24u);
  EXPECT_EQ(bio->bi_iter.bi_size, 4096u);
  serve(&store, bio);
  reader.join();
  ASSERT_EQ(r, 4096);
  EXPECT_EQ(got, saved);
  EXPECT_TRUE(origin_seen().empty());

  // Six sectors of block 3 from the worker, two of block 4 from the origin.
  reader = std::thread([&] { r = snap_read(&got, 4096, 3 * 4096 + 1024); });
  wait_queued(1);
  bio = pop_queued();
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(bio->bi_iter.bi_sector, 26u);
  EXPECT_EQ(bio->bi_iter.bi_size, 6u * 512);
  serve(&store, bio);
  reader.join();
  ASSERT_EQ(r, 4096);
  EXPECT_EQ(got, saved.substr(1024) + patterns('o', 32, 2));
  EXPECT_EQ(bit(cs->reading, 4), 0);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(store.missing, 0);
}

// A whole-block write needs nothing of the origin: it goes to the worker, and the block counts as
// preserved from then on.
TEST_F(VirtRequestTest, FullBlockWriteIsQueuedWithoutReadingTheOrigin) {
  start();
  std::string data = patterns('w', 40, 8);
  ssize_t r = 0;
  std::thread writer([&] { r = snap_write(data, 5 * 4096); });
  wait_queued(1);
  struct bio *bio = pop_queued();
  ASSERT_NE(bio, nullptr);
  EXPECT_TRUE(op_is_write(bio_op(bio)));
  EXPECT_EQ(bio->bi_iter.bi_sector, 40u);
  serve(&store, bio);
  writer.join();
  ASSERT_EQ(r, 4096);
  EXPECT_TRUE(origin_seen().empty());
  EXPECT_EQ(bit(cs->cowed, 5), 1);
  EXPECT_EQ(bit(cs->copying, 5), 0);

  std::string got;
  std::thread reader([&] { r = snap_read(&got, 4096, 5 * 4096); });
  wait_queued(1);
  serve(&store, pop_queued());
  reader.join();
  EXPECT_EQ(got, data);
  std::string origin_now(4096, '\0');
  ASSERT_EQ(sim_disk_read(origin, kPartStart + 40, &origin_now[0], 4096), 0);
  EXPECT_EQ(origin_now, patterns('o', 40, 8));
}

// A 512-byte write to an untouched block first preserves the whole block from the origin; the
// worker receives the old block, then the write.
TEST_F(VirtRequestTest, PartialWritePreservesTheBlockFirst) {
  start();
  std::string data = pattern('w', 58);
  ssize_t r = 0;
  std::thread writer([&] { r = snap_write(data, 7 * 4096 + 1024); });
  wait_queued(2);
  struct bio *copy = pop_queued();
  struct bio *write = pop_queued();
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(write, nullptr);
  EXPECT_TRUE(op_is_write(bio_op(copy)));
  EXPECT_EQ(copy->bi_iter.bi_sector, 56u);
  EXPECT_EQ(copy->bi_iter.bi_size, 4096u);
  EXPECT_EQ(copy->bi_end_io, write_block_endIO);
  EXPECT_EQ(write->bi_iter.bi_sector, 58u);
  EXPECT_EQ(write->bi_iter.bi_size, 512u);
  serve(&store, copy);
  serve(&store, write);
  writer.join();
  ASSERT_EQ(r, 512);
  EXPECT_EQ(origin_seen(), (std::vector<std::pair<sector_t, unsigned int>>{{kPartStart + 56, 8}}));
  EXPECT_EQ(bit(cs->cowed, 7), 1);
  EXPECT_EQ(bit(cs->copying, 7), 0);
  EXPECT_EQ(get_users(cs), 0u);

  std::string got;
  std::thread reader([&] { r = snap_read(&got, 4096, 7 * 4096); });
  wait_queued(1);
  serve(&store, pop_queued());
  reader.join();
  EXPECT_EQ(got, patterns('o', 56, 2) + data + patterns('o', 59, 5));
}

// A session that is stopping or invalidated fails every request at once, without a message.
TEST_F(VirtRequestTest, StoppingOrInvalidatedSessionFailsEveryRequest) {
  for (bool invalidate : {true, false}) {
    SCOPED_TRACE(invalidate ? "invalidated" : "stopping");
    TearDown();
    cs = nullptr;
    SetUp();
    start();
    ASSERT_EQ(spbm_set_bit(cs->cowed, 2), 1);
    struct blockio *h = blockio_open(snap, FMODE_READ | FMODE_WRITE);
    ASSERT_FALSE(IS_ERR(h));
    if (invalidate)
      invalidate_session(cs, "TEST");
    else
      atomic_inc(&cs->sd);
    klog_clear();
    std::string buf(4096, 'x');
    EXPECT_EQ(blockio_pread(h, &buf[0], 4096, 0), -EIO);
    EXPECT_EQ(blockio_pread(h, &buf[0], 4096, 2 * 4096), -EIO);
    EXPECT_EQ(blockio_pread(h, &buf[0], 4096, 1024), -EIO);
    EXPECT_EQ(blockio_pwrite(h, buf.data(), 4096, 0), -EIO);
    EXPECT_EQ(blockio_pwrite(h, buf.data(), 512, 4096 + 512), -EIO);
    blockio_close(h);
    EXPECT_TRUE(origin_seen().empty());
    EXPECT_EQ(atomic_read(&iot()->bio_list_count), 0);
    EXPECT_EQ(bit(cs->copying, 0), 0);
    EXPECT_EQ(bit(cs->reading, 0), 0);
    for (const klog_entry &e : klog_read())
      EXPECT_EQ(e.text.find("snx:"), std::string::npos) << e.text;
  }
}

// A read forwarded to the origin whose session fails before it ends: origin writes no longer
// wait for it, so what it brings back may be newer than the snapshot and must not be served.
TEST_F(VirtRequestTest, ForwardedReadOfAFailedSessionFails) {
  start();
  {
    std::lock_guard<std::mutex> guard(hook.lock);
    hook.park = true;
  }
  std::string got;
  ssize_t r = 0;
  std::thread reader([&] { r = snap_read(&got, 4096, 9 * 4096); });
  struct bio *parked;
  {
    std::unique_lock<std::mutex> guard(hook.lock);
    hook.cv.wait(guard, [] { return !hook.parked.empty(); });
    parked = hook.parked.front();
    hook.parked.clear();
    hook.park = false;
  }
  invalidate_session(cs, "TEST");
  generic_make_request(parked);
  reader.join();
  EXPECT_EQ(r, -EIO);
  EXPECT_EQ(bit(cs->reading, 9), 0);
  EXPECT_EQ(get_users(cs), 0u);
}

// A request let in just before its session failed, queued after the worker has left: it is
// ended at once, not left for the stop while its reader waits.
TEST_F(VirtRequestTest, RequestQueuedAfterTheWorkerLeftAFailedSessionEnds) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    TearDown();
    cs = nullptr;
    SetUp();
    start();
    ASSERT_EQ(spbm_set_bit(cs->cowed, 2), 1);
    invalidate_session(cs, "TEST");
    std::atomic<int> status{-1};
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    struct page *page = alloc_page(GFP_KERNEL);
    ASSERT_EQ(bio_add_page(bio, page, 4096, 0), 4096);
    bio_set_op_attrs(bio, write ? REQ_OP_WRITE : REQ_OP_READ, 0);
    bio->bi_iter.bi_sector = 2 * 8;
    bio->bi_private = &status;
    bio->bi_end_io = [](struct bio *b) {
      ((std::atomic<int> *)b->bi_private)->store(b->bi_status);
      bio_put(b);
    };
    _virt_request_submit(cs, 2, bio);
    EXPECT_EQ(status.load(), BLK_STS_IOERR);
    EXPECT_EQ(atomic_read(&iot()->bio_list_count), 0);
    EXPECT_EQ(pop_queued(), nullptr);
    __free_page(page);
  }
}

struct failure_case {
  const char *what;
  struct alloc_fault rule;
  bool write;
  loff_t offset;
  size_t len;
  const char *message;
  const char *label;  // nullptr: the session stays valid
};

// Allocation failures on the request path fail the request with an I/O error and leave no
// block claimed by a request that is gone.
TEST_F(VirtRequestTest, FailuresOnTheRequestPath) {
  // Each transfer stages one page and one bio of its own before the request path runs.
  const failure_case cases[] = {
      {"reading bit",
       {ALLOC_PAGE, "", 1, 1},
       false,
       0,
       4096,
       "snx: ERROR: Read failed to set reading bit 0\n",
       "VIRT READ BIT"},
      {"forward info",
       {ALLOC_KMALLOC, "", 0, 1},
       false,
       0,
       4096,
       "snx: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n",
       nullptr},
      {"split", {ALLOC_BIO, "", 1, 1}, false, 1024, 4096, nullptr, "VIRT FILE SPLIT"},
      {"copying bit, whole block",
       {ALLOC_PAGE, "", 1, 1},
       true,
       0,
       4096,
       "snx: ERROR: Write failed to set copying bit 0\n",
       "VIRT FWC COPY BIT"},
      {"copying bit, partial block",
       {ALLOC_PAGE, "", 1, 1},
       true,
       512,
       512,
       "snx: ERROR: Write failed to set copying bit 0\n",
       "VIRT COPYING BIT"},
      {"copy bio",
       {ALLOC_BIO, "", 1, -1},
       true,
       512,
       512,
       "snx: ERROR: Write failed to copy block 0\n",
       "VIRT WRITE COW"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    cs = nullptr;
    SetUp();
    start();
    struct blockio *h = blockio_open(snap, FMODE_READ | FMODE_WRITE);
    ASSERT_FALSE(IS_ERR(h));
    std::string buf(c.len, 'x');
    alloc_fault_add(c.rule);
    ssize_t r = c.write ? blockio_pwrite(h, buf.data(), c.len, c.offset)
                        : blockio_pread(h, &buf[0], c.len, c.offset);
    alloc_fault_clear();
    blockio_close(h);
    EXPECT_EQ(r, -EIO);
    if (c.message) {
      EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, c.message));
    }
    if (c.label) {
      EXPECT_TRUE(is_error(cs));
      EXPECT_STREQ(cs->errorMsg, c.label);
    } else {
      EXPECT_FALSE(is_error(cs));
    }
    EXPECT_EQ(bit(cs->reading, 0), 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(atomic_read(&iot()->bio_list_count), 0);
  }
}

// A read forwarded to the origin holds the session until it ends: a stop that waits for the
// session's users cannot finish before it, even with the snapshot device already removed. Ending
// after the stop began, the read fails.
TEST_F(VirtRequestTest, ForwardedReadHoldsTheSessionUntilItEnds) {
  start();
  {
    std::lock_guard<std::mutex> guard(hook.lock);
    hook.park = true;
  }
  // Submitted straight to the device, as a holder that outlives the removal would.
  struct block_device *bdev = bdget(snap);
  ASSERT_NE(bdev, nullptr);
  struct page *page = alloc_page(GFP_KERNEL);
  int status = -1;
  std::thread reader([&] {
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    bio_set_dev(bio, bdev);
    bio->bi_opf = REQ_OP_READ;
    bio->bi_iter.bi_sector = 9 * 8;
    bio_add_page(bio, page, 4096, 0);
    status = submit_bio_wait(bio);
    bio_put(bio);
  });
  struct bio *parked;
  {
    std::unique_lock<std::mutex> guard(hook.lock);
    hook.cv.wait(guard, [] { return !hook.parked.empty(); });
    parked = hook.parked.front();
    hook.parked.clear();
    hook.park = false;
  }
  EXPECT_EQ(get_users(cs), 1u);
  EXPECT_EQ(bit(cs->reading, 9), 1);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    atomic_inc(&cs->sd);
    blkdev_unclone(id);
    while (get_users(cs))
      schedule();
    stopped = true;
  });
  // The removal itself does not wait for the read; only the wait for users does.
  while (get_blkdev_replica(id))
    schedule();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(get_users(cs), 1u);
  generic_make_request(parked);
  reader.join();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(status, -EIO) << "origin writes no longer waited for a read that ended after the "
                             "stop began";
  EXPECT_EQ(bit(cs->reading, 9), 0);
  __free_page(page);
  bdput(bdev);
}

// Readers and writers race on the same blocks of the snapshot device, with a worker serving the
// queue: every read sees, sector by sector, either the snapshot-time contents or a write, and in
// the end every block holds exactly what was written over the snapshot.
TEST_F(VirtRequestTest, ConcurrentReadersAndWritersOnTheSameBlocks) {
  start();
  constexpr int kBlocks = 8;
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 20;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (;;) {
      wait_event(iot()->io_wait, atomic_read(&iot()->bio_list_count) > 0 || done.load());
      struct bio *bio = pop_queued();
      if (bio)
        serve(&store, bio);
      else if (done)
        return;
    }
  });
  // Writer w owns sector w of every block (partial writes) and, in its last round, rewrites
  // block kBlocks + w whole.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; round++) {
        int b = round % kBlocks;
        sector_t s = (sector_t)b * 8 + w;
        if (snap_write(pattern((char)('a' + w), s), (loff_t)s * 512) != 512)
          failures++;
      }
      sector_t first = (sector_t)(kBlocks + w) * 8;
      if (snap_write(patterns((char)('A' + w), first, 8), (loff_t)first * 512) != 4096)
        failures++;
    });
  }
  for (int rd = 0; rd < kReaders; rd++) {
    threads.emplace_back([&, rd] {
      for (int round = 0; round < kRounds; round++) {
        int b = (round + rd) % (kBlocks + kWriters);
        std::string got;
        if (snap_read(&got, 4096, (loff_t)b * 4096) != 4096) {
          failures++;
          continue;
        }
        for (int i = 0; i < 8; i++) {
          sector_t s = (sector_t)b * 8 + i;
          std::string sector = got.substr(i * 512, 512);
          bool ok = sector == pattern('o', s);
          if (b < kBlocks && i < kWriters)
            ok = ok || sector == pattern((char)('a' + i), s);
          if (b >= kBlocks)
            ok = ok || sector == pattern((char)('A' + (b - kBlocks)), s);
          if (!ok)
            failures++;
        }
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failures, 0);

  for (int b = 0; b < kBlocks + kWriters; b++) {
    std::string got, want;
    ASSERT_EQ(snap_read(&got, 4096, (loff_t)b * 4096), 4096);
    for (int i = 0; i < 8; i++) {
      sector_t s = (sector_t)b * 8 + i;
      if (b < kBlocks && i < kWriters)
        want += pattern((char)('a' + i), s);
      else if (b >= kBlocks)
        want += pattern((char)('A' + (b - kBlocks)), s);
      else
        want += pattern('o', s);
    }
    EXPECT_EQ(got, want) << "block " << b;
  }
  done = true;
  wake_up(&iot()->io_wait);
  worker.join();
  EXPECT_EQ(store.missing, 0);
  EXPECT_EQ(get_users(cs), 0u);
  std::string origin_now(kPartSectors * 512, '\0');
  ASSERT_EQ(sim_disk_read(origin, kPartStart, &origin_now[0], origin_now.size()), 0);
  EXPECT_TRUE(origin_now == patterns('o', 0, kPartSectors)) << "the origin must stay untouched";
}

}  // namespace

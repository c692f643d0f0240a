#include "host/disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/wait.h"

namespace {

// Pages holding a pattern that depends on `seed` and the byte's position.
struct buffer {
  std::vector<struct page *> pages;
  explicit buffer(size_t bytes, int seed = 0) {
    for (size_t off = 0; off < bytes; off += PAGE_SIZE) {
      struct page *pg = alloc_page(GFP_KERNEL);
      unsigned char *p = (unsigned char *)page_address(pg);
      for (size_t i = 0; i < PAGE_SIZE; i++)
        p[i] = (unsigned char)((off + i) * 13 + seed * 101 + (off + i) / 509);
      pages.push_back(pg);
    }
  }
  ~buffer() {
    for (struct page *pg : pages)
      __free_page(pg);
  }
  std::string bytes(size_t from, size_t len) const {
    std::string out;
    for (size_t i = from; i < from + len; i++)
      out += ((const char *)page_address(pages[i / PAGE_SIZE]))[i % PAGE_SIZE];
    return out;
  }
};

// A bio over `len` bytes of `buf` from byte `from`, cut into segments of at most `seg` bytes
// that never cross a page.
struct bio *buffer_bio(struct block_device *bdev, sector_t sector, unsigned int opf,
                       const buffer &buf, size_t from, size_t len, size_t seg = PAGE_SIZE) {
  struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)(len / 512 + 1));
  bio_set_dev(bio, bdev);
  bio->bi_iter.bi_sector = sector;
  bio->bi_opf = opf;
  while (len) {
    size_t off = from % PAGE_SIZE, n = std::min({len, PAGE_SIZE - off, seg});
    struct page *pg = buf.pages[from / PAGE_SIZE];
    // Appended without bio_add_page's merging, so the segments stay as cut.
    bio->bi_io_vec[bio->bi_vcnt++] = {pg, (unsigned int)n, (unsigned int)off};
    bio->bi_iter.bi_size += (unsigned int)n;
    from += n;
    len -= n;
  }
  return bio;
}

// Synchronous I/O through the block layer: 0 or a negative errno.
int do_io(struct block_device *bdev, sector_t sector, unsigned int opf, const buffer &buf,
          size_t from, size_t len, size_t seg = PAGE_SIZE) {
  struct bio *bio = buffer_bio(bdev, sector, opf, buf, from, len, seg);
  int ret = submit_bio_wait(bio);
  bio_put(bio);
  return ret;
}

// A data-less request (flush, discard, write zeroes) of `sectors` sectors.
int do_empty_io(struct block_device *bdev, sector_t sector, unsigned int sectors,
                unsigned int opf) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio_set_dev(bio, bdev);
  bio->bi_iter.bi_sector = sector;
  bio->bi_iter.bi_size = sectors << 9;
  bio->bi_opf = opf;
  int ret = submit_bio_wait(bio);
  bio_put(bio);
  return ret;
}

std::string disk_bytes(struct sim_disk *d, sector_t sector, size_t len) {
  std::string out(len, '\0');
  EXPECT_EQ(0, sim_disk_read(d, sector, out.data(), len));
  return out;
}

// A back-end that serves requests on a thread of its own and ends them through the platform's
// completion threads, as a device with real asynchronous I/O does.
struct async_backend : sim_disk_backend {
  std::mutex data_lock;
  std::vector<unsigned char> data;  // guarded by data_lock
  std::mutex lock;
  std::condition_variable cv;
  std::deque<struct bio *> queue;  // guarded by lock
  int busy = 0;                    // guarded by lock
  bool stop = false;               // guarded by lock
  std::thread worker;

  explicit async_backend(sector_t sectors) : data(sectors << 9) {
    worker = std::thread([this] { run(); });
  }
  ~async_backend() override {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    cv.notify_all();
    worker.join();
  }
  void submit(struct sim_disk *disk, struct bio *bio) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      queue.push_back(bio);
    }
    cv.notify_all();
  }
  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      cv.wait(guard, [this] { return stop || !queue.empty(); });
      if (queue.empty())
        return;
      struct bio *bio = queue.front();
      queue.pop_front();
      busy++;
      guard.unlock();
      serve(bio);
      blk_complete_async(bio);
      guard.lock();
      busy--;
      cv.notify_all();
    }
  }
  void serve(struct bio *bio) {
    std::lock_guard<std::mutex> guard(data_lock);
    size_t pos = bio->bi_iter.bi_sector << 9;
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
      if (op_is_write(bio_op(bio)))
        memcpy(&data[pos], bvec_virt(&bv), bv.bv_len);
      else
        memcpy(bvec_virt(&bv), &data[pos], bv.bv_len);
      pos += bv.bv_len;
    }
  }
  int read_direct(sector_t sector, void *buf, size_t len) override {
    std::lock_guard<std::mutex> guard(data_lock);
    memcpy(buf, &data[sector << 9], len);
    return 0;
  }
  int write_direct(sector_t sector, const void *buf, size_t len) override {
    std::lock_guard<std::mutex> guard(data_lock);
    memcpy(&data[sector << 9], buf, len);
    return 0;
  }
  void drain() override {
    {
      std::unique_lock<std::mutex> guard(lock);
      cv.wait(guard, [this] { return queue.empty() && busy == 0; });
    }
    blk_complete_drain();
  }
};

struct DiskTest : testing::Test {
  struct sim_disk *disk = nullptr;
  struct block_device *bdev = nullptr;
  long bios_base = platform_bios_in_use();

  void create(const sim_disk_config &config, bool async = false) {
    if (async)
      disk = sim_disk_create(config, std::make_unique<async_backend>(config.sectors));
    else
      disk = sim_disk_create_memory(config);
    ASSERT_NE(nullptr, disk);
    bdev = bdget(sim_disk_devt(disk));
    ASSERT_NE(nullptr, bdev);
  }
  void TearDown() override {
    if (bdev)
      bdput(bdev);
    if (disk)
      sim_disk_destroy(disk);
    EXPECT_EQ(bios_base, platform_bios_in_use());
  }
};

TEST_F(DiskTest, MemoryDataRoundTrip) {
  create({.sectors = 4096});
  EXPECT_STREQ("sda", sim_disk_name(disk));
  buffer data(5 * PAGE_SIZE, 1);
  // Written from inside a page, so segments are cut unevenly; read back cut differently.
  ASSERT_EQ(0, do_io(bdev, 10, REQ_OP_WRITE, data, 1536, 3 * PAGE_SIZE));
  EXPECT_EQ(data.bytes(1536, 3 * PAGE_SIZE), disk_bytes(disk, 10, 3 * PAGE_SIZE));
  buffer back(4 * PAGE_SIZE, 2);
  ASSERT_EQ(0, do_io(bdev, 10, REQ_OP_READ, back, 0, 3 * PAGE_SIZE, 1024));
  EXPECT_EQ(data.bytes(1536, 3 * PAGE_SIZE), back.bytes(0, 3 * PAGE_SIZE));
  // Unwritten sectors read as zeros, also through the block layer.
  ASSERT_EQ(0, do_io(bdev, 2000, REQ_OP_READ, back, 512, 1024));
  EXPECT_EQ(std::string(1024, '\0'), back.bytes(512, 1024));
  // Direct writes are seen by block-layer reads.
  ASSERT_EQ(0, sim_disk_write(disk, 3000, "direct", 6));
  ASSERT_EQ(0, do_io(bdev, 3000, REQ_OP_READ, back, 0, 512));
  EXPECT_EQ("direct", back.bytes(0, 6));
  char two_sectors[1024];
  EXPECT_EQ(-EINVAL, sim_disk_read(disk, 4095, two_sectors, sizeof(two_sectors)));
  // A data-less flush reaches the back-end and succeeds.
  EXPECT_EQ(0, do_empty_io(bdev, 0, 0, REQ_OP_WRITE | REQ_PREFLUSH));
  sim_disk_stats s = sim_disk_get_stats(disk);
  EXPECT_EQ(1u, s.writes);
  EXPECT_EQ(3u, s.reads);
  EXPECT_EQ(1u, s.flushes);
  EXPECT_EQ(24u, s.sectors_written);
}

TEST_F(DiskTest, DiscardAndWriteZeroesClearData) {
  create({.sectors = 1024, .discard = true, .write_zeroes = true});
  buffer data(4 * PAGE_SIZE, 3);
  std::string zeros(4 * PAGE_SIZE, '\0');
  for (unsigned int op : {REQ_OP_DISCARD, REQ_OP_WRITE_ZEROES}) {
    ASSERT_EQ(0, do_io(bdev, 8, REQ_OP_WRITE, data, 0, 4 * PAGE_SIZE));
    // Three sectors into the first page up to the middle of the last one.
    EXPECT_EQ(0, do_empty_io(bdev, 11, 22, op));
    std::string expect = data.bytes(0, 3 * 512) + zeros.substr(0, 22 * 512) +
                         data.bytes(25 * 512, 4 * PAGE_SIZE - 25 * 512);
    EXPECT_EQ(expect, disk_bytes(disk, 8, 4 * PAGE_SIZE)) << op;
  }
  sim_disk_stats s = sim_disk_get_stats(disk);
  EXPECT_EQ(1u, s.discards);
  EXPECT_EQ(1u, s.write_zeroes);
}

TEST_F(DiskTest, DiscardIsRefusedWhenNotConfigured) {
  create({.sectors = 1024});
  EXPECT_EQ(-EOPNOTSUPP, do_empty_io(bdev, 0, 8, REQ_OP_DISCARD));
  EXPECT_EQ(-EOPNOTSUPP, do_empty_io(bdev, 0, 8, REQ_OP_WRITE_ZEROES));
}

TEST_F(DiskTest, PartitionsAreRemappedAndBounded) {
  create({.sectors = 2048, .partitions = {{64, 128}, {256, 512}}});
  int first = sim_disk_gendisk(disk)->first_minor;
  EXPECT_EQ(MKDEV(SIM_DISK_MAJOR, first + 2), sim_disk_devt(disk, 2));
  EXPECT_EQ(disk, sim_disk_find(sim_disk_devt(disk, 2)));
  EXPECT_EQ(nullptr, sim_disk_find(sim_disk_devt(disk, 3)));
  struct block_device *part = bdget(sim_disk_devt(disk, 2));
  ASSERT_NE(nullptr, part);
  char name[BDEVNAME_SIZE];
  EXPECT_STREQ("sda2", bdevname(part, name));
  EXPECT_EQ(256u, part->bd_part->start_sect);
  EXPECT_EQ(512u, part->bd_part->nr_sects);

  buffer data(PAGE_SIZE, 4);
  EXPECT_EQ(0, do_io(part, 0, REQ_OP_WRITE, data, 0, 1024));
  EXPECT_EQ(data.bytes(0, 1024), disk_bytes(disk, 256, 1024));
  EXPECT_EQ(0, do_io(part, 511, REQ_OP_WRITE, data, 0, 512));
  EXPECT_EQ(data.bytes(0, 512), disk_bytes(disk, 767, 512));
  EXPECT_EQ(-EIO, do_io(part, 511, REQ_OP_WRITE, data, 0, 1024));
  EXPECT_EQ(std::string(512, '\0'), disk_bytes(disk, 768, 512));
  bdput(part);

  // Added later: from then on it has its own device number.
  EXPECT_EQ(-EBUSY, sim_disk_add_partition(disk, 3, 100, 10));
  EXPECT_EQ(0, sim_disk_add_partition(disk, 3, 1024, 1024));
  part = bdget(sim_disk_devt(disk, 3));
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(0, do_io(part, 1023, REQ_OP_WRITE, data, 0, 512));
  EXPECT_EQ(data.bytes(0, 512), disk_bytes(disk, 2047, 512));
  bdput(part);
}

TEST_F(DiskTest, InjectedErrorsHitTheirRangeAndDirection) {
  create({.sectors = 1024});
  int read_rule = sim_disk_inject_error(disk, READ, 100, 10);
  sim_disk_inject_error(disk, WRITE, 200, 1, BLK_STS_MEDIUM);
  buffer data(PAGE_SIZE, 5);
  struct io_case {
    unsigned int op;
    sector_t sector;
    unsigned int sectors;
    int expect;
  };
  const io_case cases[] = {
      {REQ_OP_READ, 95, 5, 0},   {REQ_OP_READ, 99, 2, -EIO}, {REQ_OP_READ, 109, 1, -EIO},
      {REQ_OP_READ, 110, 8, 0},  {REQ_OP_WRITE, 100, 8, 0},  {REQ_OP_WRITE, 196, 8, -ENODATA},
      {REQ_OP_WRITE, 192, 8, 0}, {REQ_OP_READ, 200, 1, 0},
  };
  for (const io_case &c : cases)
    EXPECT_EQ(c.expect, do_io(bdev, c.sector, c.op, data, 0, c.sectors * 512))
        << c.op << " at " << c.sector;
  // The failed write did not reach the disk.
  EXPECT_EQ(std::string(512, '\0'), disk_bytes(disk, 200, 512));
  EXPECT_EQ(3u, sim_disk_get_stats(disk).injected);
  sim_disk_clear_error(disk, read_rule);
  EXPECT_EQ(0, do_io(bdev, 100, REQ_OP_READ, data, 0, 512));
  EXPECT_EQ(-ENODATA, do_io(bdev, 200, REQ_OP_WRITE, data, 0, 512));
  sim_disk_clear_errors(disk);
  EXPECT_EQ(0, do_io(bdev, 200, REQ_OP_WRITE, data, 0, 512));
}

TEST_F(DiskTest, QueueLimitsAreEnforced) {
  create({.sectors = 4096,
          .logical_block_size = 4096,
          .max_sectors = 16,
          .max_segments = 2,
          .max_segment_size = 4096});
  struct request_queue *q = sim_disk_queue(disk);
  EXPECT_EQ(16u, queue_max_hw_sectors(q));
  EXPECT_EQ(2, queue_max_segments(q));
  EXPECT_EQ(4096, bdev_logical_block_size(bdev));
  buffer data(4 * PAGE_SIZE, 6);
  struct page *big = alloc_pages(GFP_KERNEL, 1);
  struct limit_case {
    sector_t sector;
    size_t len, seg;
    int expect;
  };
  const limit_case cases[] = {
      {0, 4096, 4096, 0},    {8, 8192, 4096, 0}, {0, 12288, 4096, -EIO},  // 24 sectors
      {0, 8192, 2048, -EIO},                                              // 4 segments
      {1, 4096, 4096, -EIO},                                              // not on a logical block
  };
  for (const limit_case &c : cases)
    EXPECT_EQ(c.expect, do_io(bdev, c.sector, REQ_OP_WRITE, data, 0, c.len, c.seg)) << c.len;
  // One segment larger than the queue takes.
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio_set_dev(bio, bdev);
  bio->bi_opf = REQ_OP_WRITE;
  bio_add_page(bio, big, 8192, 0);
  klog_clear();
  EXPECT_EQ(-EIO, submit_bio_wait(bio));
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR,
                            "sda: request at sector 0 of 8192 bytes exceeds the queue limits\n"));
  bio_put(bio);
  __free_pages(big, 1);
  EXPECT_EQ(4u, sim_disk_get_stats(disk).rejected);
  EXPECT_EQ(2u, sim_disk_get_stats(disk).writes);
}

class ConcurrentDiskTest : public DiskTest, public testing::WithParamInterface<bool> {};

TEST_P(ConcurrentDiskTest, ManySubmittersKeepEveryWrite) {
  constexpr int nr_threads = 8, blocks = 64;
  create({.sectors = nr_threads * blocks * 8}, GetParam());
  std::atomic<int> ended{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nr_threads; t++)
    threads.emplace_back([&, t] {
      buffer data(blocks * PAGE_SIZE, t + 10);
      struct completion done;
      auto end_io = [](struct bio *bio) {
        auto *ctx = (std::pair<std::atomic<int> *, struct completion *> *)bio->bi_private;
        if (bio->bi_status)
          (*ctx->first)++;
        complete(ctx->second);
        bio_put(bio);
      };
      std::pair<std::atomic<int> *, struct completion *> ctx{&failed, &done};
      // Every thread writes its own region, block by block in a scattered order, several in
      // flight at once.
      for (int i = 0; i < blocks; i++) {
        int b = (i * 37) % blocks;
        struct bio *bio = buffer_bio(bdev, (sector_t)(t * blocks + b) * 8, REQ_OP_WRITE, data,
                                     (size_t)b * PAGE_SIZE, PAGE_SIZE, 1024);
        bio->bi_end_io = end_io;
        bio->bi_private = &ctx;
        submit_bio(bio);
      }
      for (int i = 0; i < blocks; i++) {
        wait_for_completion(&done);
        ended++;
      }
      for (int b = 0; b < blocks; b++)
        EXPECT_EQ(data.bytes((size_t)b * PAGE_SIZE, PAGE_SIZE),
                  disk_bytes(disk, (sector_t)(t * blocks + b) * 8, PAGE_SIZE));
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(nr_threads * blocks, ended.load());
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ((unsigned long long)nr_threads * blocks, sim_disk_get_stats(disk).writes);
}

// A run of sectors that one request covers.
struct span {
  sector_t sector;
  unsigned int sectors;
};

// Writes `stamp` over every 8-byte word of the span's pages (0 discards or zeroes it instead):
// the request's status.
int stamp_io(struct block_device *bdev, unsigned int op, const span &at, u64 stamp,
             const std::vector<struct page *> &pages) {
  if (!stamp)
    return do_empty_io(bdev, at.sector, at.sectors, op);
  for (struct page *page : pages)
    std::fill_n((u64 *)page_address(page), PAGE_SIZE / 8, stamp);
  struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)pages.size());
  bio_set_dev(bio, bdev);
  bio->bi_iter.bi_sector = at.sector;
  bio->bi_opf = op;
  for (unsigned int left = at.sectors << 9, i = 0; left; i++) {
    unsigned int n = std::min<unsigned int>(left, PAGE_SIZE);
    bio_add_page(bio, pages[i], n, 0);
    left -= n;
  }
  int err = submit_bio_wait(bio);
  bio_put(bio);
  return err;
}

// Writers, zeroing requests and readers of spans that share chunks, cross the boundaries of the
// disk's stripes and cover whole chunks (which zeroing drops and later writes take again): a
// read over several spans finds each span holding one request's stamp, never parts of two.
TEST_F(DiskTest, MemoryReadsSeeEachRacingRequestWhole) {
  constexpr int kRounds = 3000;
  constexpr sector_t kEdge = (1 << 20) / 512;  // where the stripes change
  // Adjacent, each over parts of the next one's chunks; the last two are whole chunks.
  const span spans[] = {{kEdge - 12, 16}, {kEdge + 4, 16},  {kEdge + 20, 8},
                        {kEdge + 28, 12}, {kEdge + 40, 16}, {kEdge + 56, 8}};
  constexpr int kSpans = (int)std::size(spans);
  const span all = {spans[0].sector, (unsigned int)(spans[kSpans - 1].sector +
                                                    spans[kSpans - 1].sectors - spans[0].sector)};
  create({.sectors = 4 * kEdge, .discard = true, .write_zeroes = true});
  std::atomic<int> failed{0}, torn{0};
  std::vector<std::thread> threads;
  // A writer per span, a zeroing thread over every other span, and readers of all the spans
  // in one request.
  for (int t = 0; t < 2 * kSpans; t++)
    threads.emplace_back([&, t] {
      const bool reader = t >= kSpans + kSpans / 2;
      const span &mine = reader ? all : spans[t < kSpans ? t : 2 * (t - kSpans) + 1];
      std::vector<struct page *> pages;
      for (unsigned int n = 0; n < mine.sectors * 512; n += PAGE_SIZE)
        pages.push_back(alloc_page(GFP_KERNEL));
      for (u64 i = 1; i <= kRounds; i++) {
        if (t < kSpans) {
          failed += stamp_io(bdev, REQ_OP_WRITE, mine, (u64)(t + 1) << 32 | i, pages) != 0;
          continue;
        }
        if (!reader) {
          failed +=
              stamp_io(bdev, i % 2 ? REQ_OP_DISCARD : REQ_OP_WRITE_ZEROES, mine, 0, pages) != 0;
          continue;
        }
        failed += stamp_io(bdev, REQ_OP_READ, mine, ~0ULL, pages) != 0;
        for (const span &s : spans) {
          size_t from = (s.sector - all.sector) << 9, to = from + (s.sectors << 9);
          auto word = [&](size_t at) {
            return *(const u64 *)((const char *)page_address(pages[at / PAGE_SIZE]) +
                                  at % PAGE_SIZE);
          };
          for (size_t at = from + 8; at < to; at += 8) {
            if (word(at) != word(from)) {
              torn++;
              break;
            }
          }
        }
      }
      for (struct page *page : pages)
        __free_page(page);
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// First writes from many threads at once into places no write has reached: each 1 MiB apart,
// on different stripes, so that their writers install the tables above the chunks together.
// Every write is kept.
TEST_F(DiskTest, MemoryFirstWritesRacingKeepEveryWrite) {
  constexpr int kThreads = 16, kRounds = 128;
  constexpr sector_t kMiB = (1 << 20) / 512, kGiB = 1024 * kMiB;
  create({.sectors = kRounds * kGiB});
  auto place = [&](int t, int round) { return (sector_t)round * kGiB + (sector_t)t * kMiB; };
  std::atomic<int> failed{0}, arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      std::vector<struct page *> pages = {alloc_page(GFP_KERNEL)};
      for (int round = 0; round < kRounds; round++) {
        // All the threads of a round start together.
        arrived++;
        while (arrived.load() < (round + 1) * kThreads)
          std::this_thread::yield();
        failed += stamp_io(bdev, REQ_OP_WRITE, {place(t, round), 8},
                           (u64)(t + 1) << 32 | (round + 1), pages) != 0;
      }
      __free_page(pages[0]);
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failed.load(), 0);
  for (int round = 0; round < kRounds; round++)
    for (int t = 0; t < kThreads; t++) {
      u64 expect = (u64)(t + 1) << 32 | (round + 1), word[PAGE_SIZE / 8];
      ASSERT_EQ(0, sim_disk_read(disk, place(t, round), word, PAGE_SIZE));
      EXPECT_EQ(PAGE_SIZE / 8, std::count(std::begin(word), std::end(word), expect))
          << "thread " << t << " round " << round;
    }
}

// The process's resident memory in bytes.
long resident_bytes() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// A memory disk of 16 TiB with a few pages written all over it holds memory for what was
// written, not for its size; what was not written reads as zeros.
TEST_F(DiskTest, MemoryHugeDiskStaysSparse) {
  constexpr sector_t kSectors = 1ULL << 35;
  constexpr int kWrites = 256;
  long before = resident_bytes();
  create({.sectors = kSectors});
  std::vector<struct page *> pages = {alloc_page(GFP_KERNEL)};
  auto place = [](int i) { return kSectors / kWrites * i + (sector_t)i * 257 * 8; };
  for (int i = 0; i < kWrites; i++)
    ASSERT_EQ(0, stamp_io(bdev, REQ_OP_WRITE, {place(i), 8}, i + 1, pages));
  for (int i = 0; i < kWrites; i++) {
    u64 word[PAGE_SIZE / 8];
    ASSERT_EQ(0, sim_disk_read(disk, place(i), word, PAGE_SIZE));
    EXPECT_EQ(PAGE_SIZE / 8, std::count(std::begin(word), std::end(word), (u64)i + 1)) << i;
    ASSERT_EQ(0, sim_disk_read(disk, place(i) + 8, word, PAGE_SIZE));
    EXPECT_EQ(PAGE_SIZE / 8, std::count(std::begin(word), std::end(word), 0ULL)) << i;
  }
  __free_page(pages[0]);
  EXPECT_LT(resident_bytes() - before, 32L << 20);
}

TEST_P(ConcurrentDiskTest, DestroyWhileSubmitting) {
  constexpr int nr_threads = 6;
  create({.sectors = 1024}, GetParam());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nr_threads; t++)
    threads.emplace_back([&, t] {
      buffer data(PAGE_SIZE, t);
      // Until the disk goes away under it: then I/O fails, and nothing is lost or hangs.
      while (do_io(bdev, (sector_t)t * 8, t % 2 ? REQ_OP_READ : REQ_OP_WRITE, data, 0, PAGE_SIZE) ==
             0)
        ok++;
    });
  while (ok.load() < 200)
    sched_yield();
  sim_disk_destroy(disk);
  disk = nullptr;
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(-ENXIO, blkdev_get(bdgrab(bdev), FMODE_READ, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Backends, ConcurrentDiskTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "Async" : "Memory";
                         });

TEST(SimDisk, NamesMajorAndInvalidConfigurations) {
  char buf[16];
  EXPECT_EQ(nullptr, blkdev_major_name(SIM_DISK_MAJOR, buf, sizeof(buf)));
  struct sim_disk *a = sim_disk_create_memory({.sectors = 100});
  struct sim_disk *b = sim_disk_create_memory({.sectors = 100});
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_STREQ("sdb", sim_disk_name(b));
  EXPECT_EQ(MKDEV(SIM_DISK_MAJOR, SIM_DISK_MINORS), sim_disk_devt(b));
  EXPECT_STREQ("sd", blkdev_major_name(SIM_DISK_MAJOR, buf, sizeof(buf)));
  sim_disk_destroy(a);
  EXPECT_EQ(nullptr, sim_disk_find(MKDEV(SIM_DISK_MAJOR, 0)));
  struct sim_disk *c = sim_disk_create_memory({.sectors = 100});
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("sda", sim_disk_name(c));
  EXPECT_EQ(c, sim_disk_find(MKDEV(SIM_DISK_MAJOR, 0)));
  sim_disk_destroy(b);
  EXPECT_STREQ("sd", blkdev_major_name(SIM_DISK_MAJOR, buf, sizeof(buf)));
  sim_disk_destroy(c);
  EXPECT_EQ(nullptr, blkdev_major_name(SIM_DISK_MAJOR, buf, sizeof(buf)));

  const sim_disk_config invalid[] = {
      {.sectors = 0},
      {.sectors = 100, .logical_block_size = 1000},
      {.sectors = 100, .partitions = {{50, 51}}},
      {.sectors = 100, .partitions = {{0, 0}}},
  };
  for (const sim_disk_config &config : invalid)
    EXPECT_EQ(nullptr, sim_disk_create_memory(config));
  EXPECT_EQ(nullptr, blkdev_major_name(SIM_DISK_MAJOR, buf, sizeof(buf)));
}

}  // namespace

/*
 * Exercises the file-backed disk from both ends: requests go in through the block layer or the
 * back-end's direct calls, and the image file is then read on its own with pread to see what
 * landed. The fixture gives a test a fresh temporary directory and image path, and destroys the
 * disk before it removes the file. Asynchronous bios carry a record that their end callback fills
 * in; a test looks at the record's counter before it trusts the rest or frees the page. Tests that
 * need requests in flight at a known moment pause the back-end, submit, and then resume it.
 */
#include "host/file_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/blockio.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/super.h"
#include "platform/test_support.h"

namespace {

// The kernel's id of the calling thread, so that the id stored by an end callback can be compared
// with the submitter's.
pid_t thread_id() {
  return (pid_t)syscall(SYS_gettid);
}

// The image file, read behind the block layer's back.
std::vector<u8> read_image(const std::string &path, off_t pos, size_t len) {
  // Zero-filled, so when the file ends early the EXPECT below fails but the caller still gets
  // `len` bytes, with zeros where nothing was read.
  std::vector<u8> out(len);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, out.data(), len, pos), (ssize_t)len);
  close(fd);
  return out;
}

// How one asynchronous bio ended.
struct bio_record {
  // A count, not a flag, so that a bio ended twice shows as 2. It is raised last, and whoever sees
  // it non-zero also sees the other fields.
  std::atomic<int> ended{0};
  std::atomic<blk_status_t> status{0};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> in_irq{false};
  // Plain memory: the store to `ended` after it and the waiter's load of `ended` before reading it
  // are what order the two threads.
  char thread_name[16] = {};
  // Belongs to the test, which frees it once the bio has ended; the callback drops just the bio.
  struct page *page = nullptr;
};

void record_end_io(struct bio *bio) {
  auto *r = (bio_record *)bio->bi_private;
  r->status = bio->bi_status;
  r->tid = thread_id();
  r->in_irq = in_interrupt();
  pthread_getname_np(pthread_self(), r->thread_name, sizeof(r->thread_name));
  // Must stay the last use of `r`: a waiter that sees the count may free the page and leave the
  // scope that holds the record.
  r->ended++;
  bio_put(bio);
}

// One page written at `sector` of `bdev`, ending into `r`.
void submit_page_write(struct block_device *bdev, sector_t sector, bio_record *r, u8 fill) {
  r->page = alloc_page(GFP_KERNEL);
  memset(page_address(r->page), fill, PAGE_SIZE);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio_set_dev(bio, bdev);
  // A sector is 512 bytes, so a page of 4096 covers 8; callers step by 8 to keep neighbouring
  // pages from overlapping.
  bio->bi_iter.bi_sector = sector;
  bio->bi_opf = REQ_OP_WRITE;
  bio_add_page(bio, r->page, PAGE_SIZE, 0);
  // The callback and its record go in before submission, as the bio may end on an I/O thread
  // before submit_bio returns.
  bio->bi_end_io = record_end_io;
  bio->bi_private = r;
  submit_bio(bio);
}

// Owns the directory, the image path and the disk of one test. The image does not exist until the
// test makes it.
class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/snx-file-backend-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/disk.img";
  }
  void TearDown() override {
    // Null when the test made no disk or destroyed it itself. The order matters: the disk lets go
    // of the image first, and rmdir succeeds only on an empty directory.
    if (disk)
      sim_disk_destroy(disk);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  void create(sim_disk_config config) {
    disk = sim_disk_create_file(path.c_str(), config);
    ASSERT_NE(disk, nullptr);
  }

  std::string dir, path;
  struct sim_disk *disk = nullptr;
};

TEST_F(FileBackendTest, ImageIsSparseAtTheGivenSize) {
  std::unique_ptr<sim_disk_backend> backend;
  // 1 << 20 sectors of 512 bytes make 512 MiB.
  ASSERT_EQ(file_backend_create(path.c_str(), 1 << 20, &backend), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t)512 << 20);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The limit is a
  // sixteenth of the size, 32 MiB, which leaves room for metadata.
  EXPECT_LT(st.st_blocks * 512, st.st_size / 16) << "the image is sparse";

  std::vector<u8> out = pattern(1536, 1);
  ASSERT_EQ(backend->write_direct(100, out.data(), out.size()), 0);
  std::vector<u8> in(out.size());
  ASSERT_EQ(backend->read_direct(100, in.data(), in.size()), 0);
  EXPECT_EQ(in, out);
  // Sector 100 is byte 51200 of the file: the image has no header, and disk offsets are file
  // offsets.
  EXPECT_EQ(read_image(path, 100 * 512, out.size()), out);
  backend.reset();

  sector_t sectors = 0;
  ASSERT_EQ(file_backend_open(path.c_str(), &backend, &sectors), 0);
  EXPECT_EQ(sectors, (sector_t)1 << 20);
  ASSERT_EQ(backend->read_direct(100, in.data(), in.size()), 0);
  EXPECT_EQ(in, out) << "an existing image keeps its contents";
  backend.reset();
  EXPECT_EQ(file_backend_open((dir + "/missing").c_str(), &backend, &sectors), -ENOENT);
  // It exists and opens, but is a character device, neither a regular file nor a block device.
  EXPECT_EQ(file_backend_open("/dev/null", &backend, &sectors), -EINVAL);
}

// Writes from many submitters at once land in the image, and read back.
TEST_F(FileBackendTest, ConcurrentSubmittersRoundTrip) {
  sim_disk_config config;
  config.sectors = 32768;
  // A request carries at most 64 sectors, so the longest transfer below, 200 sectors, needs at
  // least four.
  config.max_sectors = 64;
  create(config);
  constexpr int kThreads = 8;
  constexpr size_t kRegion = 1 << 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      struct blockio *h = blockio_open(sim_disk_devt(disk), FMODE_READ | FMODE_WRITE);
      ASSERT_FALSE(IS_ERR(h));
      std::mt19937 rng(t);
      for (int i = 0; i < 30; i++) {
        size_t len = 512 * (1 + rng() % 200);
        // Threads keep to their own 1 MiB, so nobody else changes what they read back. The modulus
        // keeps the end inside: for len 102400 the largest offset is 1847 * 512 = 945664, and the
        // write ends at 1048064, below 1048576.
        loff_t off = (loff_t)t * kRegion + 512 * (loff_t)(rng() % ((kRegion - len) / 512));
        std::vector<u8> out = pattern(len, (unsigned int)(t * 100 + i));
        ASSERT_EQ(blockio_pwrite(h, out.data(), len, off), (ssize_t)len);
        std::vector<u8> in(len);
        ASSERT_EQ(blockio_pread(h, in.data(), len, off), (ssize_t)len);
        ASSERT_EQ(in, out);
        // Checked before the flush: a write that has ended must already be visible through another
        // descriptor of the file.
        ASSERT_EQ(read_image(path, off, len), out);
      }
      ASSERT_EQ(blockio_flush(h), 0);
      blockio_close(h);
    });
  }
  for (std::thread &t : threads)
    t.join();
  // A lower bound, as the test asks for one flush per thread and extra ones do no harm.
  EXPECT_GE(sim_disk_get_stats(disk).flushes, (unsigned long long)kThreads);
}

// Many small requests from many submitters, single ones and plugged bursts: the I/O and
// completion threads are woken and find their work taken by a busier one, over and over;
// every request must still end.
TEST_F(FileBackendTest, SmallRequestsFromManySubmittersAllEnd) {
  sim_disk_config config;
  config.sectors = 4096;
  config.max_sectors = 8;
  create(config);
  constexpr int kThreads = 8, kRounds = 1000;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t, &failed] {
      struct blockio *h = blockio_open(sim_disk_devt(disk), FMODE_READ | FMODE_WRITE);
      struct page *page = alloc_page(GFP_KERNEL);
      // 64 KiB at 8 sectors a request is a burst of at least 16 requests.
      std::vector<u8> buf(64 << 10);
      for (int i = 0; i < kRounds; i++) {
        // 32 slots of 64 KiB cover the disk's 2 MiB exactly. Threads overlap, as 1000 % 32 is 8
        // and threads 0 and 4 start on the same slot; that is fine because results are checked
        // here, not contents.
        loff_t off = (loff_t)((t * kRounds + i) % 32) << 16;
        if (t % 2) {
          // The comparison adds 1 for a short or failed read, so `failed` counts bad requests over
          // all threads. Odd threads send these bursts, even ones the single sectors below.
          failed += blockio_pread(h, buf.data(), buf.size(), off) != (ssize_t)buf.size();
          continue;
        }
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        bio_set_dev(bio, h->bdev);
        bio->bi_iter.bi_sector = (sector_t)(off >> SECTOR_SHIFT);
        bio->bi_opf = i % 2 ? REQ_OP_WRITE : REQ_OP_READ;
        bio_add_page(bio, page, 512, 0);
        // Returns once the bio has ended, which is why one page can serve all of this thread's
        // rounds.
        failed += submit_bio_wait(bio) != 0;
        bio_put(bio);
      }
      __free_page(page);
      blockio_close(h);
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(FileBackendTest, CompletionsRunInInterruptContextOnTheIOThread) {
  sim_disk_config config;
  config.sectors = 4096;
  create(config);
  struct block_device *bdev = bdget(sim_disk_devt(disk));
  ASSERT_NE(bdev, nullptr);
  bio_record records[16];
  for (int i = 0; i < 16; i++)
    submit_page_write(bdev, (sector_t)i * 8, &records[i], (u8)i);
  for (bio_record &r : records) {
    while (!r.ended.load())
      io_schedule();
    EXPECT_EQ(r.ended.load(), 1);
    EXPECT_EQ(r.status.load(), BLK_STS_OK);
    EXPECT_NE(r.tid.load(), thread_id());
    EXPECT_TRUE(r.in_irq.load());
    // rfind with position 0 can match at index 0 alone, so this is a test for the prefix.
    EXPECT_EQ(std::string(r.thread_name).rfind("fileio/", 0), 0u)
        << r.thread_name << ": not ended by the I/O thread that carried it out";
    __free_page(r.page);
  }
  // The last page, at sector 120 (byte 61440), is filled with its index, 15.
  EXPECT_EQ(read_image(path, 15 * 8 * 512, PAGE_SIZE), std::vector<u8>(PAGE_SIZE, 15));
  bdput(bdev);
}

TEST_F(FileBackendTest, PartitionIOLandsAtItsOffsetInTheImage) {
  sim_disk_config config;
  config.sectors = 8192;
  // Start and length in sectors.
  config.partitions = {{2048, 4096}};
  create(config);
  struct blockio *h = blockio_open(sim_disk_devt(disk, 1), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  std::vector<u8> out = pattern(8192, 5);
  ASSERT_EQ(blockio_pwrite(h, out.data(), out.size(), 512), (ssize_t)out.size());
  // Byte 512 of the partition is its sector 1, which is sector 2049 of the disk.
  EXPECT_EQ(read_image(path, (2048 + 1) * 512, out.size()), out);
  // Where the data would have gone had the partition's start not been added.
  EXPECT_EQ(read_image(path, 512, out.size()), std::vector<u8>(out.size(), 0));
  blockio_close(h);
}

TEST_F(FileBackendTest, FileAndInjectedErrorsFailTheRequest) {
  sim_disk_config config;
  config.sectors = 4096;
  create(config);
  struct blockio *h = blockio_open(sim_disk_devt(disk), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  std::vector<u8> buf(4096, 0xab);

  // Sectors 16 to 23, exactly the 4096 bytes written next.
  int handle = sim_disk_inject_error(disk, WRITE, 16, 8);
  EXPECT_EQ(blockio_pwrite(h, buf.data(), buf.size(), 16 * 512), -EIO);
  EXPECT_EQ(read_image(path, 16 * 512, buf.size()), std::vector<u8>(buf.size(), 0))
      << "an injected error keeps the request from the file";
  sim_disk_clear_error(disk, handle);
  EXPECT_EQ(blockio_pwrite(h, buf.data(), buf.size(), 16 * 512), (ssize_t)buf.size());

  // The image shrinks behind the disk's back: reads past its end fail.
  ASSERT_EQ(truncate(path.c_str(), 1024 * 512), 0);
  // Sector 2048 is past the file's new end at 1024 but within the disk's 4096, so the request is
  // valid to the block layer and fails at the file. Sectors 16 to 23 are still there for the read
  // after it.
  EXPECT_EQ(blockio_pread(h, buf.data(), buf.size(), 2048 * 512), -EIO);
  EXPECT_EQ(blockio_pread(h, buf.data(), buf.size(), 16 * 512), (ssize_t)buf.size());
  blockio_close(h);
}

// Neighbouring requests queued together are carried out as one transfer; when it fails, each
// ends as it would have alone: those within the image with its data, the rest with an error.
TEST_F(FileBackendTest, QueuedNeighboursEndEachWithItsOwnResult) {
  sim_disk_config config;
  config.sectors = 4096;
  create(config);
  std::vector<u8> data = pattern(4 * PAGE_SIZE, 5);
  ASSERT_EQ(sim_disk_write(disk, 64, data.data(), data.size()), 0);
  struct block_device *bdev = bdget(sim_disk_devt(disk));
  ASSERT_NE(bdev, nullptr);
  struct sim_disk_backend *backend = sim_disk_backend_of(disk);
  // The whole image goes first, since the cut destroys data that pass needs.
  for (bool shrunk : {false, true}) {
    // The image then ends in the middle of the third page.
    if (shrunk) {
      // The end is at 32768 + 8192 + 512 = 41472: pages 0 and 1 are whole, page 2 keeps 512 bytes
      // and page 3 nothing.
      ASSERT_EQ(truncate(path.c_str(), 64 * 512 + 2 * PAGE_SIZE + 512), 0);
    }
    // Keeps the four reads in the queue until all have arrived, so that the resume finds them side
    // by side.
    file_backend_pause(backend);
    bio_record records[4];
    for (int i = 0; i < 4; i++) {
      records[i].page = alloc_page(GFP_KERNEL);
      struct bio *bio = bio_alloc(GFP_KERNEL, 1);
      bio_set_dev(bio, bdev);
      bio->bi_iter.bi_sector = 64 + (sector_t)i * 8;
      bio->bi_opf = REQ_OP_READ;
      bio_add_page(bio, records[i].page, PAGE_SIZE, 0);
      bio->bi_end_io = record_end_io;
      bio->bi_private = &records[i];
      submit_bio(bio);
    }
    file_backend_resume(backend);
    for (int i = 0; i < 4; i++) {
      while (records[i].ended.load() == 0)
        std::this_thread::yield();
      // Page 2 counts as failed although its first 512 bytes exist: a request that cannot be
      // filled ends with an error.
      bool fits = !shrunk || i < 2;
      EXPECT_EQ(records[i].status.load(), fits ? BLK_STS_OK : BLK_STS_IOERR) << i << shrunk;
      if (fits) {
        EXPECT_EQ(memcmp(page_address(records[i].page), &data[i * PAGE_SIZE], PAGE_SIZE), 0) << i;
      }
      __free_page(records[i].page);
    }
  }
  bdput(bdev);
}

// Waits at most 10 s for the bio of `r` to end.
bool ended_in_time(const bio_record &r) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.ended.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  // Loaded afresh, so a bio that ends just as the time runs out still counts.
  return r.ended.load() != 0;
}

// One submitter's requests to a polling disk, each after a pause drawn from a table that
// straddles the time an I/O thread watches for more work before it sleeps: each ends, on an I/O
// thread in interrupt context, whether it came while a thread watched, as the watch ran out, or
// once all slept. Then a pause of the back-end while a thread watches holds the next request
// back until the resume.
TEST_F(FileBackendTest, RequestsAtEveryGapAfterTheLastOneEnd) {
  constexpr int kWatch = FILE_BACKEND_WATCH_US;
  // With a watch of 1000 µs the gaps are 0, 2, 20, 500, 990, 999, 1000, 1010 and 2000. Those
  // around 1000 aim at the moment a thread stops watching and goes to sleep, when a wake-up is
  // easiest to lose.
  constexpr int kGapsUs[] = {0,          2,      20,          kWatch / 2, kWatch - 10,
                             kWatch - 1, kWatch, kWatch + 10, 2 * kWatch};
  sim_disk_config config;
  config.sectors = 4096;
  create(config);
  file_backend_set_polling(sim_disk_backend_of(disk), true);
  struct block_device *bdev = bdget(sim_disk_devt(disk));
  ASSERT_NE(bdev, nullptr);
  // Left to leak when a request does not end: the back-end may still end it, at its destruction.
  auto *records = new std::vector<bio_record>(450);
  for (int i = 0; i < (int)records->size(); i++) {
    // The nine gaps take turns, so 450 requests try each of them 50 times.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(kGapsUs[i % std::size(kGapsUs)]);
    // Spins because a sleep could overshoot by more than the few microseconds between neighbouring
    // gaps.
    while (std::chrono::steady_clock::now() < until)
      ;
    bio_record &r = (*records)[i];
    submit_page_write(bdev, (sector_t)(i % 64) * 8, &r, (u8)i);
    ASSERT_TRUE(ended_in_time(r)) << "request " << i << " after " << kGapsUs[i % std::size(kGapsUs)]
                                  << " us";
    EXPECT_EQ(r.status.load(), BLK_STS_OK);
    EXPECT_TRUE(r.in_irq.load());
    EXPECT_NE(r.tid.load(), thread_id());
    __free_page(r.page);
  }
  delete records;

  struct sim_disk_backend *backend = sim_disk_backend_of(disk);
  for (int i = 0; i < 20; i++) {
    bio_record first, held;
    submit_page_write(bdev, 0, &first, 1);
    ASSERT_TRUE(ended_in_time(first));
    // `first` has only just ended, so its I/O thread is likely still watching: the pause has to
    // hold back a watching thread too, not just a sleeping one.
    file_backend_pause(backend);
    submit_page_write(bdev, 8, &held, 2);
    // 50 µs is well inside the watch and 1000 µs about its length, so the resume meets threads
    // that still watch and threads that have gone to sleep.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 2 ? 50 : 1000));
    EXPECT_EQ(held.ended.load(), 0) << "the back-end is paused";
    file_backend_resume(backend);
    ASSERT_TRUE(ended_in_time(held));
    __free_page(first.page);
    __free_page(held.page);
  }
  bdput(bdev);
}

TEST_F(FileBackendTest, DiscardAndWriteZeroesClearTheRange) {
  sim_disk_config config;
  config.sectors = 4096;
  config.discard = true;
  config.write_zeroes = true;
  create(config);
  struct blockio *h = blockio_open(sim_disk_devt(disk), FMODE_READ | FMODE_WRITE);
  ASSERT_FALSE(IS_ERR(h));
  std::vector<u8> data = pattern(64 * 1024, 9);
  ASSERT_EQ(blockio_pwrite(h, data.data(), data.size(), 0), (ssize_t)data.size());
  for (unsigned int op : {(unsigned int)REQ_OP_DISCARD, (unsigned int)REQ_OP_WRITE_ZEROES}) {
    // The ranges, sectors 8 to 23 and 64 to 79, lie apart and inside the 128 sectors just written.
    sector_t start = op == REQ_OP_DISCARD ? 8 : 64;
    // No pages: neither operation carries data, and bi_size alone gives the length, 8192 bytes.
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    bio_set_dev(bio, h->bdev);
    bio->bi_opf = op;
    bio->bi_iter.bi_sector = start;
    bio->bi_iter.bi_size = 16 * 512;
    EXPECT_EQ(submit_bio_wait(bio), 0) << op;
    bio_put(bio);
    EXPECT_EQ(read_image(path, (off_t)start * 512, 16 * 512), std::vector<u8>(16 * 512, 0)) << op;
    // The 8 sectors right behind the range, 24 to 31 for the discard, must keep their pattern.
    std::vector<u8> after(data.begin() + (start + 16) * 512, data.begin() + (start + 24) * 512);
    EXPECT_EQ(read_image(path, (off_t)(start + 16) * 512, 8 * 512), after) << op;
  }
  blockio_close(h);
}

// Destroying the disk while the back-end holds requests: they still end, once each, with
// their data in the image; requests after the deletion end with an error.
TEST_F(FileBackendTest, DestroyWithBiosInFlight) {
  sim_disk_config config;
  config.sectors = 4096;
  create(config);
  struct block_device *bdev = bdget(sim_disk_devt(disk));
  ASSERT_NE(bdev, nullptr);
  // Keeps the gendisk alive so that its queue can be polled while the disk is being destroyed;
  // put_disk below gives it back.
  struct gendisk *gd = get_disk_and_module(sim_disk_gendisk(disk));
  long bios_before = platform_bios_in_use();
  struct sim_disk_backend *backend = sim_disk_backend_of(disk);
  file_backend_pause(backend);
  bio_record records[32];
  // The fills are 1 to 32 and not 0, because unwritten parts of the new image read as 0 and would
  // hide a lost write.
  for (int i = 0; i < 32; i++)
    submit_page_write(bdev, (sector_t)i * 8, &records[i], (u8)(i + 1));
  for (bio_record &r : records)
    EXPECT_EQ(r.ended.load(), 0) << "the back-end is paused";

  // Cleared before the destruction starts, so that TearDown does not destroy the disk a second
  // time.
  struct sim_disk *dying = disk;
  disk = nullptr;
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    sim_disk_destroy(dying);
    destroyed = true;
  });
  // A bio sent before the queue is marked dying could join the paused ones and would not end until
  // the resume.
  while (!blk_queue_dying(gd->queue))
    std::this_thread::yield();
  bio_record late;
  submit_page_write(bdev, 0, &late, 0xff);
  // Checked without waiting: a refused bio must have ended by the time submit_bio returns.
  EXPECT_EQ(late.ended.load(), 1);
  EXPECT_EQ(late.status.load(), BLK_STS_IOERR);
  EXPECT_FALSE(destroyed.load()) << "destroyed with requests in flight";

  // `backend` is still there because the destruction waits for the 32 held requests. Once they are
  // let go it may vanish at any moment, so this is its last use.
  file_backend_resume(backend);
  // Also the wait for the bios: the destruction returns after they have ended, so the records need
  // no polling.
  destroyer.join();
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(records[i].ended.load(), 1);
    EXPECT_EQ(records[i].status.load(), BLK_STS_OK);
    EXPECT_EQ(read_image(path, (off_t)i * 8 * 512, PAGE_SIZE),
              std::vector<u8>(PAGE_SIZE, (u8)(i + 1)));
    __free_page(records[i].page);
  }
  __free_page(late.page);
  // At most, not exactly: a bio in use at the first count may have been freed since.
  EXPECT_LE(platform_bios_in_use(), bios_before);
  put_disk(gd);
  bdput(bdev);
}

}  // namespace

#include "host/file_backend.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/sched.h"

namespace {

// The I/O threads stand for the device's hardware and its interrupts: they use host locks, not
// kernel ones, and enter the kernel only to end the requests they carried out.
struct file_backend final : sim_disk_backend {
  int fd = -1;  // constant while the threads run
  std::mutex lock;
  std::condition_variable work_cv;         // I/O threads: work queued, resumed, or stopping
  std::condition_variable idle_cv;         // drain: in_flight reached 0
  struct bio_list queue = BIO_EMPTY_LIST;  // guarded by lock: submitted, not yet taken
  unsigned long in_flight = 0;             // guarded by lock: submitted, not yet ended
  // Guarded by lock: I/O threads waiting for work, and wake-ups sent to them not yet taken.
  // A thread is woken only when none is on its way already; a woken thread that leaves work
  // behind wakes the next. A burst of small requests then costs a wake-up or two, not one each,
  // and the requests queued meanwhile can be merged.
  unsigned int idle = 0;
  unsigned int wakes = 0;
  // Guarded by lock: an I/O thread that has just ended its work watches the queue for a while,
  // running, before it sleeps; a submitter meanwhile queues without a wake-up and raises
  // `queued` (set under lock, read without it), which the watcher looks at.
  bool watching = false;
  std::atomic<bool> queued{false};
  bool polling = false;   // guarded by lock: whether threads watch the queue after their work
  bool paused = false;    // guarded by lock
  bool stopping = false;  // guarded by lock
  std::vector<std::thread> threads;

  void submit(struct sim_disk *disk, struct bio *bio) override;
  int read_direct(sector_t sector, void *buf, size_t len) override;
  int write_direct(sector_t sector, const void *buf, size_t len) override;
  void drain() override;
  ~file_backend() override;

  void start(unsigned int io_threads);
  void io_thread();
  void take_run(struct bio_list *run);
  void wake_one_locked();
};

// The requests a submitting task holds plugged for one back-end; counted in in_flight already.
struct file_plug {
  struct blk_plug_cb cb;
  struct bio_list bios;
};

void file_unplug(struct blk_plug_cb *cb, bool from_schedule);

blk_status_t errno_status(int err) {
  return err == ENOSPC || err == EDQUOT ? BLK_STS_NOSPC : BLK_STS_IOERR;
}

// Moves all of `iov` at `pos`, resuming after short transfers: 0 or an errno (EIO at the end of
// the file).
int transfer_all(int fd, bool write, std::vector<struct iovec> &iov, off_t pos) {
  size_t first = 0;
  while (first < iov.size()) {
    int cnt = (int)std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = write ? pwritev(fd, &iov[first], cnt, pos) : preadv(fd, &iov[first], cnt, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return EIO;
    pos += n;
    while (n > 0) {
      size_t step = std::min<size_t>((size_t)n, iov[first].iov_len);
      iov[first].iov_base = (char *)iov[first].iov_base + step;
      iov[first].iov_len -= step;
      n -= (ssize_t)step;
      if (iov[first].iov_len == 0)
        first++;
    }
    while (first < iov.size() && iov[first].iov_len == 0)
      first++;
  }
  return 0;
}

int transfer_flat(int fd, bool write, void *buf, size_t len, off_t pos) {
  std::vector<struct iovec> iov{{buf, len}};
  return len ? transfer_all(fd, write, iov, pos) : 0;
}

int write_zeros(int fd, off_t pos, size_t len) {
  static const char zeros[65536] = {};
  while (len) {
    size_t n = std::min(len, sizeof(zeros));
    int err = transfer_flat(fd, true, (void *)zeros, n, pos);
    if (err)
      return err;
    pos += (off_t)n;
    len -= n;
  }
  return 0;
}

int sync_data(int fd) {
  return fdatasync(fd) ? errno : 0;
}

// Discard and write-zeroes: the file's own way of dropping or zeroing a range first.
int clear_range(int fd, bool discard, off_t pos, size_t len) {
  if (!discard && fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, pos, (off_t)len) == 0)
    return 0;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos, (off_t)len) == 0)
    return 0;
  if (errno != EOPNOTSUPP && errno != ENODEV && errno != EINVAL)
    return errno;
  return write_zeros(fd, pos, len);
}

// How long an I/O thread that has ended its work watches for more before it sleeps: a client's
// turn between one request and the next, as a busy disk keeps running between them, so that
// the next request of a stream costs its submitter no wake-up. A file system on the machine's
// kernel takes 200-400 µs between the 512 KiB writes of a stream through the export, and its
// synced 4 KiB writes wait for the host's fdatasync in between: a shorter watch missed about
// half of them. None where spinlocks do not spin.
constexpr auto queue_watch = std::chrono::microseconds(SNX_SPIN_TRIES ? FILE_BACKEND_WATCH_US : 0);

// A plain read or write, which may be merged with its neighbours on the disk.
bool mergeable(const struct bio *bio) {
  return (bio_op(bio) == REQ_OP_READ || bio_op(bio) == REQ_OP_WRITE) && bio_has_data(bio) &&
         !(bio->bi_opf & (REQ_PREFLUSH | REQ_FUA));
}

// What one merged request may carry, as a disk's request limits would have it.
constexpr unsigned int max_run_bytes = 1 << 20;
constexpr unsigned int max_run_bios = 256;

blk_status_t carry_out(int fd, struct bio *bio) {
  off_t pos = (off_t)(bio->bi_iter.bi_sector << SECTOR_SHIFT);
  size_t size = bio->bi_iter.bi_size;
  int err = 0;
  switch (bio_op(bio)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE: {
      bool write = bio_op(bio) == REQ_OP_WRITE;
      if (write && (bio->bi_opf & REQ_PREFLUSH))
        err = sync_data(fd);
      if (!err && bio_has_data(bio)) {
        std::vector<struct iovec> iov;
        sim_bio_iovecs(bio, &iov);
        err = transfer_all(fd, write, iov, pos);
      }
      if (!err && write && (bio->bi_opf & REQ_FUA))
        err = sync_data(fd);
      break;
    }
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES:
      err = clear_range(fd, bio_op(bio) == REQ_OP_DISCARD, pos, size);
      break;
    default:
      return BLK_STS_NOTSUPP;
  }
  return err ? errno_status(err) : BLK_STS_OK;
}

// Carries out a run of requests taken together: mergeable neighbours as one transfer.
void carry_out_run(int fd, struct bio_list *run) {
  struct bio *first = run->head;

  if (!first->bi_next) {
    first->bi_status = carry_out(fd, first);
    return;
  }
  std::vector<struct iovec> iov;
  for (struct bio *bio = first; bio; bio = bio->bi_next)
    sim_bio_iovecs(bio, &iov);
  int err = transfer_all(fd, bio_op(first) == REQ_OP_WRITE, iov,
                         (off_t)(first->bi_iter.bi_sector << SECTOR_SHIFT));
  // A failed merge says nothing of which request met the fault: each is tried alone, so that
  // only those that fail by themselves end with an error.
  for (struct bio *bio = first; bio; bio = bio->bi_next)
    bio->bi_status = err ? carry_out(fd, bio) : BLK_STS_OK;
}

void file_backend::submit(struct sim_disk *disk, struct bio *bio) {
  // Held in the submitter's plug, the requests of a burst reach the I/O threads together, in
  // order, and merge.
  auto *plugged = (struct file_plug *)blk_check_plugged(file_unplug, this, sizeof(file_plug));
  std::lock_guard<std::mutex> guard(lock);
  in_flight++;
  if (plugged) {
    bio_list_add(&plugged->bios, bio);
    return;
  }
  bio_list_add(&queue, bio);
  if (!paused)
    wake_one_locked();
}

void file_unplug(struct blk_plug_cb *cb, bool from_schedule) {
  auto *plugged = (struct file_plug *)cb;
  auto *backend = (struct file_backend *)cb->data;
  {
    std::lock_guard<std::mutex> guard(backend->lock);
    bio_list_merge(&backend->queue, &plugged->bios);
    if (!backend->paused)
      backend->wake_one_locked();
  }
}

// Caller holds lock.
void file_backend::wake_one_locked() {
  if (watching) {
    queued.store(true, std::memory_order_release);
    return;
  }
  if (idle > wakes) {
    wakes++;
    work_cv.notify_one();
  }
}

// Takes the request at the head of the queue and, when it is a plain read or write, the queued
// requests that continue it on the disk in the same direction, as a disk merges them. Caller
// holds lock; the queue is not empty.
void file_backend::take_run(struct bio_list *run) {
  struct bio *bio = bio_list_pop(&queue);
  unsigned int bytes = bio->bi_iter.bi_size, count = 1;

  bio_list_add(run, bio);
  if (!mergeable(bio))
    return;
  for (;;) {
    struct bio *next = queue.head;
    if (!next || !mergeable(next) || bio_op(next) != bio_op(bio) ||
        next->bi_iter.bi_sector != bio_end_sector(run->tail) ||
        bytes + next->bi_iter.bi_size > max_run_bytes || count == max_run_bios)
      return;
    bio_list_add(run, bio_list_pop(&queue));
    bytes += next->bi_iter.bi_size;
    count++;
  }
}

void file_backend::io_thread() {
  std::unique_lock<std::mutex> guard(lock);
  // Whether the thread has ended work since it last watched the queue: it watches once after
  // each run it carries out, and sleeps when nothing came meanwhile.
  bool worked = false;
  for (;;) {
    if (paused || bio_list_empty(&queue)) {
      if (stopping && bio_list_empty(&queue))
        return;
      if (worked && polling && !paused && !watching && queue_watch.count()) {
        worked = false;
        watching = true;
        queued.store(false, std::memory_order_relaxed);
        guard.unlock();
        spin_until([this] { return queued.load(std::memory_order_acquire); }, queue_watch);
        // Raised under the lock, which the submitter holds for a few lines more.
        lock_spinning(lock);
        guard = std::unique_lock<std::mutex>(lock, std::adopt_lock);
        watching = false;
        continue;
      }
      // One wait per wake-up taken: a waiter that found its work gone must still give its
      // wake-up back, or the count would stop the next one being sent.
      idle++;
      work_cv.wait(guard);
      idle--;
      if (wakes)
        wakes--;
      continue;
    }
    struct bio_list run = BIO_EMPTY_LIST;
    take_run(&run);
    if (!bio_list_empty(&queue))
      wake_one_locked();
    guard.unlock();
    carry_out_run(fd, &run);
    // Ended here, as a device's interrupt would end them, with the waiters for them woken once
    // for the whole run.
    unsigned long ended = 0;
    struct bio *bio;
    platform_io_progress_defer();
    while ((bio = bio_list_pop(&run)) != nullptr) {
      bio_endio(bio);
      ended++;
    }
    platform_io_progress_flush();
    guard.lock();
    worked = true;
    in_flight -= ended;
    if (in_flight == 0)
      idle_cv.notify_all();
  }
}

void file_backend::start(unsigned int io_threads) {
  for (unsigned int i = 0; i < (io_threads ? io_threads : 1); i++) {
    threads.emplace_back([this, i] {
      char name[16];
      snprintf(name, sizeof(name), "fileio/%u", i);
      pthread_setname_np(pthread_self(), name);
      io_thread();
    });
  }
}

int file_backend::read_direct(sector_t sector, void *buf, size_t len) {
  int err = transfer_flat(fd, false, buf, len, (off_t)(sector << SECTOR_SHIFT));
  return -err;
}

int file_backend::write_direct(sector_t sector, const void *buf, size_t len) {
  int err = transfer_flat(fd, true, (void *)buf, len, (off_t)(sector << SECTOR_SHIFT));
  return -err;
}

void file_backend::drain() {
  std::unique_lock<std::mutex> guard(lock);
  idle_cv.wait(guard, [this] { return in_flight == 0; });
}

file_backend::~file_backend() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    paused = false;
    queued.store(true, std::memory_order_release);
  }
  work_cv.notify_all();
  for (std::thread &t : threads)
    t.join();
  drain();
  if (fd >= 0)
    close(fd);
}

int make_backend(int fd, unsigned int io_threads, std::unique_ptr<sim_disk_backend> *out) {
  auto *backend = new (std::nothrow) file_backend();
  if (!backend) {
    close(fd);
    return -ENOMEM;
  }
  backend->fd = fd;
  backend->start(io_threads);
  out->reset(backend);
  return 0;
}

}  // namespace

int file_backend_create(const char *path, sector_t sectors, std::unique_ptr<sim_disk_backend> *out,
                        unsigned int io_threads) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return -errno;
  if (ftruncate(fd, (off_t)(sectors << SECTOR_SHIFT))) {
    int err = errno;
    close(fd);
    return -err;
  }
  return make_backend(fd, io_threads, out);
}

int file_backend_open(const char *path, std::unique_ptr<sim_disk_backend> *out, sector_t *sectors,
                      unsigned int io_threads) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  struct stat st;
  u64 bytes = 0;
  int err = 0;
  if (fstat(fd, &st))
    err = errno;
  else if (S_ISREG(st.st_mode))
    bytes = (u64)st.st_size;
  else if (!S_ISBLK(st.st_mode))
    err = EINVAL;
  else if (ioctl(fd, BLKGETSIZE64, &bytes))
    err = errno;
  if (err) {
    close(fd);
    return -err;
  }
  *sectors = bytes >> SECTOR_SHIFT;
  return make_backend(fd, io_threads, out);
}

struct sim_disk *sim_disk_create_file(const char *path, const struct sim_disk_config &config) {
  std::unique_ptr<sim_disk_backend> backend;
  if (file_backend_create(path, config.sectors, &backend))
    return nullptr;
  return sim_disk_create(config, std::move(backend));
}

void file_backend_pause(struct sim_disk_backend *backend) {
  auto *b = static_cast<struct file_backend *>(backend);
  std::lock_guard<std::mutex> guard(b->lock);
  b->paused = true;
}

void file_backend_resume(struct sim_disk_backend *backend) {
  auto *b = static_cast<struct file_backend *>(backend);
  // Notified under the lock: the requests let go may end the back-end's life at once.
  std::lock_guard<std::mutex> guard(b->lock);
  b->paused = false;
  b->queued.store(true, std::memory_order_release);
  b->work_cv.notify_all();
}

void file_backend_set_polling(struct sim_disk_backend *backend, bool on) {
  auto *b = static_cast<file_backend *>(backend);
  std::lock_guard<std::mutex> guard(b->lock);
  b->polling = on;
}

unsigned int file_backend_queued(struct sim_disk_backend *backend) {
  auto *b = static_cast<struct file_backend *>(backend);
  std::lock_guard<std::mutex> guard(b->lock);
  return bio_list_size(&b->queue);
}

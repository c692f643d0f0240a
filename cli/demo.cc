// Everything here runs in the program's own threads, in process context, and may sleep; no lock
// of the driver is ever held across it.
#include "cli/demo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "control/snxdriver.h"
#include "host/blockio.h"
#include "host/ctl.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"
#include "platform/printk.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr unsigned long long kKiB = 1ULL << 10;
constexpr unsigned long long kMiB = 1ULL << 20;
constexpr unsigned long long kGiB = 1ULL << 30;
constexpr unsigned long long kMinSize = kMiB;
constexpr unsigned long long kMaxSize = 16 * kGiB;
constexpr int kMaxWriters = 64;
constexpr double kMaxDuration = 3600;
// Where partitioning tools put the first partition: 1 MiB in.
constexpr sector_t kPartitionStart = 2048;
// The staging buffer lent to the worker: its first block serves reads, the rest gathers writes.
constexpr size_t kStagingBytes = 1 << 20;
// One read of the origin or the snapshot device, and one write of the fill.
constexpr size_t kTransferBytes = 1 << 20;
// The driver keeps the backing file in slots of this size, one chunk of the origin each.
constexpr unsigned long long kSlotBytes = 131072;
constexpr int kMismatchReports = 5;

// Set by the signal watcher; every loop of the demo ends early once it is set.
std::atomic<int> interrupted{0};

struct demo_options {
  unsigned long long size = 64 * kMiB;
  bool size_given = false;
  unsigned int block_size = 4096;
  int writers = 4;
  double duration = 3;
  const char *image = nullptr;
  bool yes_overwrite = false;
  bool keep = false;
  bool verbose = false;
};

struct writer_stats {
  unsigned long long writes = 0, bytes = 0;
  int error = 0;  // the failed write's -errno, 0 while none
};

// Everything the demo makes, so that cleanup can take down what exists on any path. Owned by the
// main thread; the fields the writers and the worker share say so.
struct demo {
  struct demo_options opt;
  std::string dir;           // the temporary directory, empty until made
  std::string image_path;    // the temporary origin's image, empty unless created
  std::string backing_path;  // empty until the backing file exists
  int backing_fd = -1;
  struct sim_disk *disk = nullptr;
  char origin_name[32] = "";
  dev_t origin = 0;
  loff_t origin_bytes = 0;  // the device's size
  loff_t fs_bytes = 0;      // what the file system covers: whole blocks
  unsigned long long blocks = 0;
  struct simfs *fs = nullptr;
  int ctl = -1;
  int session_id = 0;  // nonzero while a session may run
  struct snap_shot_request started = {};
  void *staging = nullptr;
  struct zt_thread_info ti = {};
  std::thread worker;
  std::atomic<int> worker_result{0};  // RunIOThread's result; written by the worker thread
  std::atomic<int> worker_errno{0};
  std::atomic<bool> worker_ended{false};

  std::vector<uint64_t> sums;  // per block, at the freeze
  // Blocks the writers have written to since the start: the blocks the driver must preserve.
  std::unique_ptr<std::atomic<unsigned char>[]> touched;
  std::atomic<bool> abort{false};  // a writer or the reader failed: everybody stops
  std::atomic<int> writers_running{0};
  std::vector<writer_stats> writer_results;  // one per writer, written by that writer only

  // The snapshot read.
  int passes = 0;
  unsigned long long bytes_read = 0;
  double read_seconds = 0;
  std::vector<bool> mismatched;
  unsigned long long mismatches = 0;  // distinct blocks that differed in some pass
};

// The demonstration's random data: fast and good enough that no two blocks agree by chance.
struct xorshift {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  void fill(void *buf, size_t len) {
    unsigned char *p = (unsigned char *)buf;
    for (; len >= 8; p += 8, len -= 8) {
      uint64_t w = next();
      memcpy(p, &w, 8);
    }
    if (len) {
      uint64_t w = next();
      memcpy(p, &w, len);
    }
  }
};

// A block's checksum; `len` is a multiple of 8 (whole sectors). Every step is invertible, so a
// change in any one word always changes the sum.
uint64_t block_sum(const void *data, size_t len) {
  const unsigned char *p = (const unsigned char *)data;
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ len;
  for (size_t i = 0; i < len; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return h;
}

std::string human_bytes(unsigned long long bytes) {
  char buf[32];
  if (bytes < kKiB)
    snprintf(buf, sizeof(buf), "%llu bytes", bytes);
  else if (bytes < kMiB)
    snprintf(buf, sizeof(buf), "%.1f KiB", (double)bytes / kKiB);
  else if (bytes < kGiB)
    snprintf(buf, sizeof(buf), "%.1f MiB", (double)bytes / kMiB);
  else
    snprintf(buf, sizeof(buf), "%.2f GiB", (double)bytes / kGiB);
  return buf;
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// --- The command line ---

// A byte count with an optional K, M or G suffix (powers of 1024).
bool parse_size(const char *s, unsigned long long *out) {
  if (!isdigit((unsigned char)s[0]))
    return false;
  char *end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno)
    return false;
  unsigned int shift = 0;
  switch (toupper((unsigned char)*end)) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case '\0':
      break;
    default:
      return false;
  }
  if (shift)
    end++;
  if (*end || v > (ULLONG_MAX >> shift))
    return false;
  *out = v << shift;
  return true;
}

// EXIT_OK with the options in *opt, or the usage error's status after saying why; -1 when the
// help was asked for.
int parse_options(int argc, char **argv, struct demo_options *opt) {
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i], *value = nullptr;
    unsigned long long n;
    if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
      return -1;
    } else if (!strcmp(arg, "-v") || !strcmp(arg, "--verbose")) {
      opt->verbose = true;
    } else if (!strcmp(arg, "--keep")) {
      opt->keep = true;
    } else if (!strcmp(arg, "--yes-overwrite")) {
      opt->yes_overwrite = true;
    } else if (option_value(argc, argv, &i, "--size", &value)) {
      if (!value || !parse_size(value, &opt->size))
        return usage_error("demo: --size wants a size such as 64M, not '%s'", value ? value : "");
      opt->size_given = true;
    } else if (option_value(argc, argv, &i, "--block-size", &value)) {
      if (!parse_number(value, 512, 4096, &n) || (n & (n - 1)))
        return usage_error("demo: --block-size must be 512, 1024, 2048 or 4096, not '%s'",
                           value ? value : "");
      opt->block_size = (unsigned int)n;
    } else if (option_value(argc, argv, &i, "--writers", &value)) {
      if (!parse_number(value, 0, kMaxWriters, &n))
        return usage_error("demo: --writers must be a number from 0 to %d, not '%s'", kMaxWriters,
                           value ? value : "");
      opt->writers = (int)n;
    } else if (option_value(argc, argv, &i, "--duration", &value)) {
      if (!parse_seconds(value, kMaxDuration, &opt->duration))
        return usage_error("demo: --duration must be seconds from 0 to %.0f, not '%s'",
                           kMaxDuration, value ? value : "");
    } else if (option_value(argc, argv, &i, "--image", &value)) {
      if (!value || !*value)
        return usage_error("demo: --image wants the path of an image file");
      opt->image = value;
    } else if (arg[0] == '-') {
      return usage_error("demo: unknown option '%s'", arg);
    } else {
      return usage_error("demo: unexpected argument '%s'", arg);
    }
  }
  if (opt->image) {
    if (opt->size_given)
      return usage_error("demo: --size and --image cannot be used together");
    if (!opt->yes_overwrite)
      return usage_error(
          "demo: the writers overwrite the data of '%s'; add --yes-overwrite to go ahead",
          opt->image);
  } else {
    if (opt->size < kMinSize || opt->size > kMaxSize)
      return usage_error("demo: --size must be from 1M to 16G");
    if (opt->size % opt->block_size)
      return usage_error("demo: --size must be a multiple of the block size (%u)", opt->block_size);
  }
  return EXIT_OK;
}

// --- Signals ---

bool stopping(struct demo *d) {
  return d->abort || interrupted;
}

// Whether the demo may go on; says once why not when a signal came.
bool carry_on(void) {
  if (!interrupted)
    return true;
  fprintf(stderr, "snxctl: interrupted\n");
  return false;
}

// --- The origin ---

bool make_origin(struct demo *d) {
  struct sim_disk_config config;
  if (d->opt.image) {
    std::unique_ptr<sim_disk_backend> backend;
    sector_t sectors = 0;
    int ret = file_backend_open(d->opt.image, &backend, &sectors);
    if (ret) {
      fprintf(stderr, "snxctl: cannot open '%s': %s\n", d->opt.image, strerror(-ret));
      return false;
    }
    if (sectors * SECTOR_SIZE < d->opt.block_size) {
      fprintf(stderr, "snxctl: '%s' is smaller than one %u-byte block\n", d->opt.image,
              d->opt.block_size);
      return false;
    }
    config.sectors = sectors;
    d->disk = sim_disk_create(config, std::move(backend));
    if (d->disk) {
      d->origin = sim_disk_devt(d->disk, 0);
      snprintf(d->origin_name, sizeof(d->origin_name), "%s", sim_disk_name(d->disk));
    }
  } else {
    d->image_path = d->dir + "/origin.img";
    sector_t sectors = d->opt.size / SECTOR_SIZE;
    config.sectors = kPartitionStart + sectors;
    config.partitions = {{kPartitionStart, sectors}};
    d->disk = sim_disk_create_file(d->image_path.c_str(), config);
    if (d->disk) {
      d->origin = sim_disk_devt(d->disk, 1);
      snprintf(d->origin_name, sizeof(d->origin_name), "%s1", sim_disk_name(d->disk));
    }
  }
  if (!d->disk) {
    fprintf(stderr, "snxctl: cannot create the origin disk over '%s'\n",
            d->opt.image ? d->opt.image : d->image_path.c_str());
    return false;
  }
  int ret = simfs_mount(d->origin, d->opt.block_size, 0, &d->fs);
  if (ret) {
    d->fs = nullptr;
    fprintf(stderr, "snxctl: cannot mount a file system of %u-byte blocks on %s: %s\n",
            d->opt.block_size, d->origin_name, strerror(-ret));
    return false;
  }
  d->fs_bytes = simfs_size(d->fs);
  return true;
}

// Fills the temporary origin's file system with data, through the file system as a program
// writes files.
bool fill_origin(struct demo *d) {
  std::vector<char> buf(kTransferBytes);
  xorshift rng{0x5eed5eed5eedULL};
  for (loff_t off = 0; off < d->fs_bytes && !interrupted; off += (loff_t)buf.size()) {
    size_t len = (size_t)std::min<loff_t>((loff_t)buf.size(), d->fs_bytes - off);
    rng.fill(buf.data(), len);
    ssize_t ret = simfs_write(d->fs, off, buf.data(), len);
    if (ret != (ssize_t)len) {
      fprintf(stderr, "snxctl: cannot fill the origin: %s\n", strerror(ret < 0 ? (int)-ret : EIO));
      return false;
    }
  }
  return true;
}

// The checksum of every block of the origin, read through its block device. No writer runs yet,
// so this is what the snapshot must show.
bool checksum_origin(struct demo *d) {
  struct blockio *h = blockio_open(d->origin, FMODE_READ);
  if (IS_ERR(h)) {
    fprintf(stderr, "snxctl: cannot open %s: %s\n", d->origin_name, strerror((int)-PTR_ERR(h)));
    return false;
  }
  d->origin_bytes = blockio_size(h);
  unsigned int bs = d->opt.block_size;
  d->blocks = ((unsigned long long)d->origin_bytes + bs - 1) / bs;
  d->sums.resize(d->blocks);
  d->touched.reset(new std::atomic<unsigned char>[d->blocks]());
  d->mismatched.assign(d->blocks, false);
  std::vector<char> buf(kTransferBytes);
  bool ok = true;
  for (loff_t off = 0; off < d->origin_bytes && ok && !interrupted; off += (loff_t)buf.size()) {
    size_t len = (size_t)std::min<loff_t>((loff_t)buf.size(), d->origin_bytes - off);
    ssize_t ret = blockio_pread(h, buf.data(), len, off);
    if (ret != (ssize_t)len) {
      fprintf(stderr, "snxctl: cannot read %s: %s\n", d->origin_name,
              strerror(ret < 0 ? (int)-ret : EIO));
      ok = false;
      break;
    }
    for (size_t pos = 0; pos < len; pos += bs)
      d->sums[(off + pos) / bs] = block_sum(buf.data() + pos, std::min<size_t>(bs, len - pos));
  }
  blockio_close(h);
  return ok;
}

// --- The session, as an agent runs it ---

bool start_session(struct demo *d) {
  d->ctl = driver_open();
  if (d->ctl < 0)
    return false;
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int32_t)MAJOR(d->origin);
  ssr->minor = (int32_t)MINOR(d->origin);
  ssr->mode = USER_SPACE_FILE;
  snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", d->origin_name);
  snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/%s", d->origin_name);
  std::string base = d->dir + "/backing";
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", base.c_str());
  if (ctl_ioctl(d->ctl, IOCTL_START_SX2, ssr.get()) < 0) {
    fail("the session could not be started (StartSX2)");
    return false;
  }
  d->session_id = ssr->id;
  d->started = *ssr;

  // The driver knows the backing file by this name; the agent makes and opens it.
  char name[SNX_PATH_LEN];
  snprintf(name, sizeof(name), SNX_BACKING_FILE_FMT, base.c_str(), ssr->id);
  d->backing_fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (d->backing_fd < 0) {
    fprintf(stderr, "snxctl: cannot create the backing file %s: %s\n", name, strerror(errno));
    return false;
  }
  d->backing_path = name;
  return true;
}

// Lends a thread to the session as its I/O worker and waits until the driver has it.
bool start_worker(struct demo *d) {
  d->staging = aligned_alloc(4096, kStagingBytes);
  if (!d->staging) {
    fprintf(stderr, "snxctl: no memory for the staging buffer\n");
    return false;
  }
  memset(d->staging, 0, kStagingBytes);
  d->ti.id = 0;
  d->ti.session_id = d->session_id;
  d->ti.file_fd = d->backing_fd;
  d->ti.buffer_size = (int32_t)kStagingBytes;
  d->ti.user_addr = (uint64_t)(uintptr_t)d->staging;
  d->worker = std::thread([d] {
    int ret = ctl_ioctl(d->ctl, IOCTL_RUN_IO_THREAD, &d->ti);
    d->worker_errno = ret < 0 ? errno : 0;
    d->worker_result = ret;
    d->worker_ended = true;
  });

  auto wait = std::make_unique<struct snap_shot_request>();
  wait->id = d->session_id;
  if (ctl_ioctl(d->ctl, IOCTL_THREAD_WAIT_TIMEOUT, wait.get()) == 0)
    return true;
  fail("the I/O worker did not start (ThreadWaitTimeout)");
  // What an agent does with a session that got no worker: NoThreadShutdown stops it.
  auto give_up = std::make_unique<struct snap_shot_request>();
  give_up->id = d->session_id;
  ctl_ioctl(d->ctl, IOCTL_NO_THREAD_SHUTDOWN, give_up.get());
  return false;
}

// StopSX; the worker's RunIOThread returns once the session is gone. True when it stopped.
bool stop_session(struct demo *d) {
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = d->session_id;
  if (ctl_ioctl(d->ctl, IOCTL_STOP_SX, ssr.get()) < 0) {
    fail("the session could not be stopped (StopSX)");
    return false;
  }
  d->session_id = 0;
  if (d->worker.joinable())
    d->worker.join();
  return true;
}

// --- Writers and the snapshot read ---

void mark_touched(struct demo *d, loff_t off, size_t len) {
  unsigned int bs = d->opt.block_size;
  for (unsigned long long b = (unsigned long long)off / bs; b <= (off + len - 1) / bs; b++)
    d->touched[b].store(1, std::memory_order_relaxed);
}

// One writer until the deadline: even writers go through the file system (any byte range), odd
// ones straight to the block device (whole sectors, often whole blocks), each with fresh data.
// They stand for the applications of a live system.
void writer_run(struct demo *d, int index, steady::time_point deadline) {
  struct writer_stats *st = &d->writer_results[index];
  const unsigned int bs = d->opt.block_size;
  const bool via_fs = index % 2 == 0;
  struct blockio *h = nullptr;
  if (!via_fs) {
    h = blockio_open(d->origin, FMODE_READ | FMODE_WRITE);
    if (IS_ERR(h)) {
      st->error = (int)PTR_ERR(h);
      h = nullptr;
    }
  }
  xorshift rng{0x9e3779b97f4a7c15ULL * (uint64_t)(index + 1)};
  std::vector<char> buf(4 * bs);
  // Within the file system's whole blocks even on the device: an image's partial last block is
  // left alone, as applications leave it, since the driver cannot copy a block that runs past
  // the end of the device.
  const unsigned long long sectors = (unsigned long long)d->fs_bytes / SECTOR_SIZE;
  const unsigned long long fs_blocks = (unsigned long long)d->fs_bytes / bs;
  // Every writer writes at least once, so that a run always has blocks to preserve.
  for (bool first = true; !st->error && (first || steady::now() < deadline) && !stopping(d);
       first = false) {
    loff_t off;
    size_t len;
    ssize_t ret;
    if (via_fs) {
      len = 1 + rng.next() % std::min<unsigned long long>(3 * bs, (unsigned long long)d->fs_bytes);
      off = (loff_t)(rng.next() % ((unsigned long long)d->fs_bytes - len + 1));
      rng.fill(buf.data(), len);
      ret = simfs_write(d->fs, off, buf.data(), len);
    } else {
      if (rng.next() & 1) {
        unsigned long long count = 1 + rng.next() % std::min<unsigned long long>(4, fs_blocks);
        off = (loff_t)(rng.next() % (fs_blocks - count + 1) * bs);
        len = count * bs;
      } else {
        unsigned long long count =
            1 + rng.next() % std::min<unsigned long long>(2 * bs / SECTOR_SIZE, sectors);
        off = (loff_t)(rng.next() % (sectors - count + 1) * SECTOR_SIZE);
        len = count * SECTOR_SIZE;
      }
      rng.fill(buf.data(), len);
      ret = blockio_pwrite(h, buf.data(), len, off);
    }
    if (ret != (ssize_t)len) {
      st->error = ret < 0 ? (int)ret : -EIO;
      break;
    }
    mark_touched(d, off, len);
    st->writes++;
    st->bytes += len;
  }
  if (h)
    blockio_close(h);
  if (st->error)
    d->abort = true;
  d->writers_running--;
}

// The progress of the snapshot read on stderr: a bar on a terminal, otherwise a line now and
// then.
struct progress {
  bool tty;
  int id;
  steady::time_point last;
  bool drawn = false;

  void update(int pass, loff_t done, loff_t total, bool writers_running, bool pass_end) {
    steady::time_point now = steady::now();
    if (tty) {
      bool final = pass_end && !writers_running;
      if (!final && drawn && now - last < std::chrono::milliseconds(100))
        return;
      constexpr int kWidth = 30;
      int filled = (int)(kWidth * done / total);
      char bar[kWidth + 1];
      memset(bar, '#', (size_t)filled);
      memset(bar + filled, '-', (size_t)(kWidth - filled));
      bar[kWidth] = '\0';
      fprintf(stderr, "\rreading snx%d [%s] %3d%%  pass %d, %-18s", id, bar,
              (int)(100 * done / total), pass,
              writers_running ? "writers running" : "writers finished");
      fflush(stderr);
      drawn = true;
      last = now;
    } else if (pass_end && (!writers_running || !drawn || now - last >= std::chrono::seconds(1))) {
      fprintf(stderr, "snxctl: snx%d read, pass %d, %s\n", id, pass,
              writers_running ? "writers running" : "writers finished");
      drawn = true;
      last = now;
    }
  }
  void finish() {
    if (tty && drawn)
      fputc('\n', stderr);
  }
};

// Reads the whole snapshot device pass after pass while the writers run, and once more after
// they have finished, checking every block against its checksum at the freeze.
bool read_snapshot(struct demo *d, struct blockio *snap) {
  const unsigned int bs = d->opt.block_size;
  std::vector<char> buf(kTransferBytes);
  struct progress bar {
    isatty(STDERR_FILENO) == 1, d->session_id, steady::now()
  };
  bool ok = true;
  int reports = 0;
  for (;;) {
    bool last = d->writers_running == 0;
    int pass = d->passes + 1;
    for (loff_t off = 0; off < d->origin_bytes; off += (loff_t)buf.size()) {
      if (stopping(d)) {
        ok = false;
        break;
      }
      size_t len = (size_t)std::min<loff_t>((loff_t)buf.size(), d->origin_bytes - off);
      steady::time_point t0 = steady::now();
      ssize_t ret = blockio_pread(snap, buf.data(), len, off);
      d->read_seconds += seconds_since(t0);
      if (ret != (ssize_t)len) {
        bar.finish();
        fprintf(stderr, "snxctl: cannot read snx%d: %s\n", d->session_id,
                strerror(ret < 0 ? (int)-ret : EIO));
        d->abort = true;
        return false;
      }
      d->bytes_read += len;
      for (size_t pos = 0; pos < len; pos += bs) {
        unsigned long long b = (off + pos) / bs;
        if (block_sum(buf.data() + pos, std::min<size_t>(bs, len - pos)) == d->sums[b])
          continue;
        if (!d->mismatched[b]) {
          d->mismatched[b] = true;
          d->mismatches++;
        }
        if (reports++ < kMismatchReports) {
          bar.finish();
          bar.drawn = false;
          fprintf(stderr, "snxctl: block %llu of snx%d differs from the origin at the freeze\n", b,
                  d->session_id);
        }
      }
      bar.update(pass, off + (loff_t)len, d->origin_bytes, !last,
                 off + (loff_t)len == d->origin_bytes);
    }
    if (!ok)
      break;
    d->passes = pass;
    if (last)
      break;
  }
  bar.finish();
  return ok;
}

// The writers and the reader, side by side; the writers start after the freeze and run for the
// chosen time.
bool run_load(struct demo *d) {
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, d->session_id), FMODE_READ);
  if (IS_ERR(snap)) {
    fprintf(stderr, "snxctl: cannot open snx%d: %s\n", d->session_id,
            strerror((int)-PTR_ERR(snap)));
    return false;
  }
  if (blockio_size(snap) != d->origin_bytes) {
    fprintf(stderr, "snxctl: snx%d holds %lld bytes, its origin %lld\n", d->session_id,
            (long long)blockio_size(snap), (long long)d->origin_bytes);
    blockio_close(snap);
    return false;
  }
  d->writer_results.assign((size_t)d->opt.writers, writer_stats{});
  d->writers_running = d->opt.writers;
  steady::time_point deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                                    std::chrono::duration<double>(d->opt.duration));
  std::vector<std::thread> writers;
  for (int i = 0; i < d->opt.writers; i++)
    writers.emplace_back(writer_run, d, i, deadline);
  bool ok = read_snapshot(d, snap);
  for (std::thread &t : writers)
    t.join();
  blockio_close(snap);
  for (int i = 0; i < d->opt.writers; i++)
    if (d->writer_results[(size_t)i].error) {
      fprintf(stderr, "snxctl: writer %d failed: %s\n", i,
              strerror(-d->writer_results[(size_t)i].error));
      ok = false;
    }
  return carry_on() && ok;
}

void report(struct demo *d, const struct stat &backing) {
  const struct snap_shot_request &s = d->started;
  const unsigned int bs = d->opt.block_size;
  unsigned long long writes = 0, written = 0, preserved = 0, chunks = 0;
  for (const writer_stats &w : d->writer_results) {
    writes += w.writes;
    written += w.bytes;
  }
  const unsigned long long chunk_blocks = kSlotBytes / bs;
  for (unsigned long long b = 0; b < d->blocks; b += chunk_blocks) {
    bool chunk = false;
    for (unsigned long long i = b; i < std::min(d->blocks, b + chunk_blocks); i++)
      if (d->touched[i].load(std::memory_order_relaxed)) {
        preserved++;
        chunk = true;
      }
    chunks += chunk;
  }
  printf("origin:           %s, %s in %llu blocks of %u bytes%s\n", d->origin_name,
         human_bytes((unsigned long long)d->origin_bytes).c_str(), d->blocks, bs,
         d->opt.image ? "" : " (temporary)");
  printf("snapshot:         snx%d\n", s.id);
  printf("freeze:           obtained in %.3f ms, origin frozen for %.3f ms\n",
         (double)s.sec_get_freez * 1e3 + (double)s.nsec_get_freez / 1e6,
         (double)s.sec_froze * 1e3 + (double)s.nsec_froze / 1e6);
  printf("writers:          %d for %.1f s, %llu writes, %s written\n", d->opt.writers,
         d->opt.duration, writes, human_bytes(written).c_str());
  printf("blocks preserved: %llu of %llu, in %llu chunks\n", preserved, d->blocks, chunks);
  printf("backing file:     %s, %llu slots of 128 KiB\n",
         human_bytes((unsigned long long)backing.st_size).c_str(),
         (unsigned long long)backing.st_size / kSlotBytes);
  printf("snapshot read:    %d passes, %s in %.2f s, %.1f MiB/s\n", d->passes,
         human_bytes(d->bytes_read).c_str(), d->read_seconds,
         d->read_seconds > 0 ? (double)d->bytes_read / kMiB / d->read_seconds : 0.0);
  if (d->mismatches)
    printf("verification:     FAILED, %llu blocks differ from the origin at the freeze\n",
           d->mismatches);
  else
    printf("verification:     passed, every block of every pass equals the origin at the freeze\n");
  if (d->opt.keep)
    printf("kept:             %s\n", d->dir.c_str());
}

// --- Putting it together ---

// Takes down whatever exists, in the reverse order of its making: EXIT_OK, or EXIT_FAILED when
// something would not go.
int cleanup(struct demo *d) {
  int status = EXIT_OK;
  if (d->session_id && !stop_session(d))
    status = EXIT_FAILED;
  if (d->session_id && d->worker.joinable() && !d->worker_ended) {
    // The worker is still inside the driver, using the staging buffer, the backing file and the
    // origin: nothing can be taken down under it. Leave the process with what can go.
    if (!d->backing_path.empty() && !d->opt.keep)
      unlink(d->backing_path.c_str());
    fflush(stdout);
    _exit(EXIT_FAILED);
  }
  if (d->worker.joinable())
    d->worker.join();
  free(d->staging);
  if (d->backing_fd >= 0)
    close(d->backing_fd);
  if (d->ctl >= 0 && driver_close(d->ctl))
    status = EXIT_FAILED;
  if (d->fs) {
    int ret = simfs_unmount(d->fs);
    if (ret) {
      fprintf(stderr, "snxctl: cannot unmount %s: %s\n", d->origin_name, strerror(-ret));
      status = EXIT_FAILED;
    }
  }
  if (d->disk)
    sim_disk_destroy(d->disk);
  if (d->opt.keep) {
    if (!d->dir.empty())
      fprintf(stderr, "snxctl: kept %s\n", d->dir.c_str());
    return status;
  }
  for (const std::string &path : {d->backing_path, d->image_path})
    if (!path.empty() && unlink(path.c_str()) && errno != ENOENT) {
      fprintf(stderr, "snxctl: cannot remove %s: %s\n", path.c_str(), strerror(errno));
      status = EXIT_FAILED;
    }
  if (!d->dir.empty() && rmdir(d->dir.c_str())) {
    fprintf(stderr, "snxctl: cannot remove %s: %s\n", d->dir.c_str(), strerror(errno));
    status = EXIT_FAILED;
  }
  return status;
}

int run(struct demo *d) {
  if (!make_temp_dir("snxctl-demo", &d->dir) || !make_origin(d))
    return EXIT_FAILED;
  if (!d->opt.image && (!fill_origin(d) || !carry_on()))
    return EXIT_FAILED;
  if (!checksum_origin(d) || !carry_on() || !start_session(d) || !start_worker(d) || !carry_on() ||
      !run_load(d))
    return EXIT_FAILED;
  if (!stop_session(d))
    return EXIT_FAILED;
  if (d->worker_result) {
    errno = d->worker_errno;
    return fail("the I/O worker failed (RunIOThread)");
  }
  struct stat backing;
  if (fstat(d->backing_fd, &backing))
    return fail("cannot look at the backing file");
  report(d, backing);
  return d->mismatches ? EXIT_FAILED : EXIT_OK;
}

}  // namespace

void demo_usage(FILE *out) {
  fprintf(out,
          "The demonstration (snxctl, or snxctl demo [OPTION]...) takes a verified snapshot of\n"
          "a live device: it makes a temporary origin (a sparse image with one partition and a\n"
          "file system filled with data), starts a session with an I/O worker and a backing\n"
          "file, overwrites the origin from several writers while it reads the snapshot device\n"
          "back, checks every block against the origin as it was at the freeze, and reports.\n"
          "Exit status 0 when the snapshot was verified.\n"
          "\n"
          "Demonstration options:\n"
          "  --size SIZE         size of the temporary origin, 1M to 16G, a multiple of the\n"
          "                      block size (default 64M; suffixes K, M, G)\n"
          "  --block-size BYTES  file system block size: 512, 1024, 2048 or 4096 (default 4096)\n"
          "  --writers N         writer threads overwriting the origin, 0 to %d (default 4)\n"
          "  --duration SECONDS  how long the writers run while the snapshot is read (default 3)\n"
          "  --image PATH        snapshot the image file (or device) PATH, as one whole disk,\n"
          "                      instead of a temporary origin. The writers OVERWRITE ITS DATA:\n"
          "                      use a copy, and confirm with --yes-overwrite\n"
          "  --yes-overwrite     agree that the writers overwrite the data of --image PATH\n"
          "  --keep              keep the temporary directory (origin image, backing file)\n"
          "  -v, --verbose       also show the driver's information messages\n"
          "\n"
          "Temporary files go to $TMPDIR (default /tmp).\n",
          kMaxWriters);
}

int demo_main(int argc, char **argv) {
  struct demo d;
  int status = parse_options(argc, argv, &d.opt);
  if (status < 0) {
    usage(stdout);
    return EXIT_OK;
  }
  if (status)
    return status;
  if (d.opt.verbose)
    klog_set_echo(LOGLEVEL_INFO, stderr);
  // An interrupted demo still takes down what it made.
  struct interrupt_watch signals([](int sig) { interrupted = sig; });
  status = run(&d);
  int cleaned = cleanup(&d);
  return status ? status : cleaned;
}

// Everything here runs in the program's own threads, in process context, and may sleep; no lock
// of the driver is ever held across it. The soak's own locks: a gate is entered for each unit of
// work it guards and closed by whoever needs that work stopped; the per-block locks of an origin
// are taken in ascending order, always after the gates.
#include "cli/soak.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "control/snxdriver.h"
#include "host/blockio.h"
#include "host/ctl.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/super.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned long long kMiB = 1ULL << 20;
constexpr int kMaxOrigins = 8;
constexpr int kMaxWriters = 64;
constexpr long kMaxSizeMiB = 256;
constexpr double kMaxDuration = 86400;
// Where partitioning tools put the first partition: the origins are partitions, so that change
// records count from the start of the range rather than of the disk.
constexpr sector_t kPartitionStart = 2048;
constexpr size_t kStagingBytes = 1 << 20;
constexpr size_t kScanBytes = 256 << 10;
// The driver keeps the backing file in slots of this size, one chunk of the origin each.
constexpr uint64_t kSlotBytes = 131072;
// The checker's rounds: writers pause, the queue is drained and everything is compared.
constexpr milliseconds kRound{500};
// Every this many rounds the module is unloaded and loaded again.
constexpr int kReloadRounds = 4;
// Every this many rounds, ErrorCTS breaks change tracking until each origin's next snapshot.
constexpr int kErrorCtsRounds = 7;
constexpr int kMaxReports = 20;
// A fetch batch larger than any round's records, whose array the driver can still allocate.
constexpr int kNeverFull = 100000;
// A soak whose rounds stop completing for this long has hung somewhere in the driver.
constexpr std::chrono::seconds kHang{120};

// --- Self-describing sectors ---

constexpr uint64_t kMagic = 0x314b414f53584e53ULL;  // "SNXSOAK1"
enum sector_kind : uint32_t { KIND_ORIGIN = 0, KIND_SNAPSHOT = 1 };

struct sector_head {
  uint64_t magic;
  uint64_t sector;  // from the first sector of the origin range
  uint32_t origin;
  uint32_t kind;
  uint64_t seq;  // the write that put it there; 0 for the initial fill
};
constexpr size_t kSumOffset = SECTOR_SIZE - sizeof(uint64_t);

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Each step is invertible, so a change in any one word changes the sum.
uint64_t sector_sum(const unsigned char *p) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < kSumOffset; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return h;
}

void make_sector(unsigned char *p, uint32_t origin, uint64_t sector, uint32_t kind, uint64_t seq) {
  struct sector_head head = {kMagic, sector, origin, kind, seq};
  memcpy(p, &head, sizeof(head));
  uint64_t w = mix(seq * 0x100000001b3ULL ^ sector ^ ((uint64_t)origin << 56));
  for (size_t i = sizeof(head); i < kSumOffset; i += 8) {
    w = mix(w + i);
    memcpy(p + i, &w, 8);
  }
  uint64_t sum = sector_sum(p);
  memcpy(p + kSumOffset, &sum, 8);
}

struct found_sector {
  bool intact;  // magic and checksum agree
  struct sector_head head;
};

struct found_sector read_sector(const unsigned char *p) {
  struct found_sector f;
  memcpy(&f.head, p, sizeof(f.head));
  uint64_t sum;
  memcpy(&sum, p + kSumOffset, 8);
  f.intact = f.head.magic == kMagic && sum == sector_sum(p);
  return f;
}

struct xorshift {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

// --- Statistics ---

enum op_kind {
  OP_WRITE_FS,
  OP_WRITE_RAW,
  OP_ORIGIN_CHECK,
  OP_START,
  OP_WORKER,
  OP_SNAP_READ,
  OP_SNAP_WRITE,
  OP_STOP,
  OP_FETCH,
  OP_CHANGE_CHECK,
  OP_ERROR_CTS,
  OP_SIGNAL,
  OP_HANDLE,
  OP_REMOVE_BUSY,
  OP_RELOAD,
  OP_COUNT
};

const char *const op_names[OP_COUNT] = {
    "origin write (fs)", "origin write (raw)", "origin check",   "session start",
    "io worker",         "snapshot read",      "snapshot write", "session stop",
    "record fetch",      "change check",       "ErrorCTS",       "fetch signal",
    "handle reopen",     "removal while open", "unload+reload",
};

struct op_stat {
  std::atomic<unsigned long long> count{0}, bytes{0}, mismatches{0}, errors{0}, expected{0};
};

// --- Gates ---

// Work of one kind enters the gate for each unit of it; closing waits until none is inside and
// keeps new units out until it is opened again; stopping turns every later entry away.
struct gate {
  std::mutex lock;
  std::condition_variable cv;
  int active = 0;         // lock
  int closed = 0;         // lock
  bool stopping = false;  // lock

  bool enter() {
    std::unique_lock<std::mutex> l(lock);
    cv.wait(l, [this] { return !closed || stopping; });
    if (stopping)
      return false;
    active++;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> l(lock);
    if (--active == 0)
      cv.notify_all();
  }
  // `kick` wakes work that sleeps inside the gate; it runs without the gate's lock.
  template <class F>
  void close(F kick) {
    std::unique_lock<std::mutex> l(lock);
    closed++;
    while (active) {
      if (cv.wait_for(l, milliseconds(5), [this] { return active == 0; }))
        break;
      l.unlock();
      kick();
      l.lock();
    }
  }
  void close() {
    close([] {});
  }
  void open() {
    std::lock_guard<std::mutex> l(lock);
    closed--;
    cv.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> l(lock);
    stopping = true;
    cv.notify_all();
  }
};

// --- The soak's state ---

struct soak_options {
  double duration = 10;
  int origins = 3;
  int writers = 4;
  unsigned long long seed = 1;
  unsigned long long size_mib = 8;
  unsigned int block_size = 4096;
  bool quiet = false;
  bool unload_under_writes = false;
};

struct logged_write {
  uint64_t start, count, seq;
  // The record it must produce: a write through the file system reaches the device as whole
  // blocks.
  uint64_t record_start, record_count;
  bool excused;  // the driver had reported tracking as broken for this origin when it began
};

struct origin {
  int index;
  struct sim_disk *disk = nullptr;
  struct simfs *fs = nullptr;
  dev_t dev = 0;
  char name[16] = "";
  uint64_t sectors = 0;
  uint64_t blocks = 0;
  // The write that last landed on each sector: updated under the sector's block lock, read by
  // the checker while the writers_gate is closed.
  std::vector<uint64_t> table;
  std::unique_ptr<std::mutex[]> block_locks;
  // Raw writers pass it for each write; the agent closes it around a start, while the origin's
  // file system is frozen, so that nothing changes the origin while its map is taken.
  struct gate raw_gate;
  std::atomic<bool> tracked{false};  // a tracked session started since the module was loaded
  std::atomic<bool> excused{false};  // ErrorCTS broke tracking; a start mends it
  std::mutex log_lock;
  std::vector<logged_write> log;  // tracked writes since the last round; log_lock
  // Change records since then, by (start, count), with how many of each; log_lock.
  std::map<std::pair<uint64_t, uint64_t>, unsigned int> records;
};

struct soak {
  struct soak_options opt;
  std::string dir;
  std::vector<std::unique_ptr<struct origin>> origins;
  int ctl = -1;  // changed only with every gate but writers_gate closed
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seq{0};
  struct gate writers_gate;  // one write; closed for the checks
  struct gate fetch_gate;    // one fetch; closed for the checks and the reload
  struct gate agent_gate;    // one session, one handle reopen; closed for the reload
  std::atomic<struct task_struct *> fetch_task{nullptr};
  std::atomic<bool> fetcher_done{false};
  // Held across a start and across ErrorCTS, so that a start that mends tracking and an ErrorCTS
  // that breaks it are seen in the order they happened.
  std::mutex tracking_lock;
  // An ErrorCTS of ours broke tracking and no fetch has said so yet: the driver tells the first
  // fetch after it, even once starts have mended tracking.
  std::atomic<bool> break_unreported{false};
  // A fetch reported tracking 0 that no ErrorCTS of ours explains, since the last round.
  std::atomic<bool> unexplained_loss{false};
  std::atomic<unsigned long long> sessions_started{0};
  std::atomic<int> reports{0};
  std::atomic<int> rounds{0};         // checks completed
  std::atomic<bool> finished{false};  // the final table is being printed
  std::atomic<int> interrupted{0};    // the signal that ended the soak early
  struct op_stat stats[OP_COUNT];
  std::atomic<int> fault_read{0}, fault_record{0};  // faults still to plant
};

__attribute__((format(printf, 2, 3))) void say(struct soak *s, const char *fmt, ...) {
  if (s->reports++ >= kMaxReports)
    return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  fprintf(stderr, "%ssnxctl: soak: %s\n", s->opt.quiet || !isatty(STDERR_FILENO) ? "" : "\r", line);
}

void unexpected(struct soak *s, enum op_kind op, const char *what, int err) {
  s->stats[op].errors++;
  say(s, "%s: %s failed: %s", op_names[op], what, strerror(err));
}

const char *kind_name(uint32_t kind) {
  return kind == KIND_SNAPSHOT ? "snapshot write" : "origin write";
}

// Compares what was found in a sector with what must be there; counts and locates a mismatch.
// `snap` is the session id for a snapshot read, 0 for the origin itself.
bool check_sector(struct soak *s, enum op_kind op, const struct origin *o, int snap,
                  uint64_t sector, const unsigned char *p, uint64_t want_seq, uint32_t want_kind) {
  struct found_sector f = read_sector(p);
  const struct sector_head &h = f.head;
  if (f.intact && h.sector == sector && h.origin == (uint32_t)o->index && h.seq == want_seq &&
      h.kind == want_kind)
    return true;
  s->stats[op].mismatches++;
  char where[64];
  if (snap)
    snprintf(where, sizeof(where), "snx%d of origin %d (%s)", snap, o->index, o->name);
  else
    snprintf(where, sizeof(where), "origin %d (%s)", o->index, o->name);
  if (!f.intact)
    say(s, "%s, sector %llu: torn or corrupt (bad checksum); expected seq %llu (%s)", where,
        (unsigned long long)sector, (unsigned long long)want_seq, kind_name(want_kind));
  else if (h.sector != sector || h.origin != (uint32_t)o->index)
    say(s,
        "%s, sector %llu: misplaced, holds sector %llu of origin %u (seq %llu); expected seq "
        "%llu",
        where, (unsigned long long)sector, (unsigned long long)h.sector, h.origin,
        (unsigned long long)h.seq, (unsigned long long)want_seq);
  else
    say(s, "%s, sector %llu: expected seq %llu (%s), found seq %llu (%s): %s", where,
        (unsigned long long)sector, (unsigned long long)want_seq, kind_name(want_kind),
        (unsigned long long)h.seq, kind_name(h.kind),
        h.seq < want_seq ? "stale" : "newer than the freeze");
  return false;
}

// --- Origins ---

bool make_origins(struct soak *s) {
  const uint64_t sectors = s->opt.size_mib * kMiB / SECTOR_SIZE;
  std::vector<unsigned char> buf(kMiB);
  for (int i = 0; i < s->opt.origins; i++) {
    auto o = std::make_unique<struct origin>();
    o->index = i;
    struct sim_disk_config config;
    config.sectors = kPartitionStart + sectors;
    config.partitions = {{kPartitionStart, sectors}};
    o->disk = sim_disk_create_memory(config);
    if (!o->disk) {
      fprintf(stderr, "snxctl: cannot create origin disk %d\n", i);
      s->origins.push_back(std::move(o));
      return false;
    }
    o->dev = sim_disk_devt(o->disk, 1);
    snprintf(o->name, sizeof(o->name), "%s1", sim_disk_name(o->disk));
    o->sectors = sectors;
    o->blocks = sectors * SECTOR_SIZE / s->opt.block_size;
    o->table.assign(sectors, 0);
    o->block_locks.reset(new std::mutex[o->blocks]);
    for (uint64_t sec = 0; sec < sectors;) {
      uint64_t n = std::min<uint64_t>(buf.size() / SECTOR_SIZE, sectors - sec);
      for (uint64_t k = 0; k < n; k++)
        make_sector(&buf[k * SECTOR_SIZE], (uint32_t)i, sec + k, KIND_ORIGIN, 0);
      if (sim_disk_write(o->disk, kPartitionStart + sec, buf.data(), n * SECTOR_SIZE)) {
        fprintf(stderr, "snxctl: cannot fill %s\n", o->name);
        s->origins.push_back(std::move(o));
        return false;
      }
      sec += n;
    }
    int ret = simfs_mount(o->dev, s->opt.block_size, 0, &o->fs);
    if (ret) {
      o->fs = nullptr;
      fprintf(stderr, "snxctl: cannot mount a file system on %s: %s\n", o->name, strerror(-ret));
      s->origins.push_back(std::move(o));
      return false;
    }
    s->origins.push_back(std::move(o));
  }
  return true;
}

// --- Writers ---

// One writer until the soak ends: each write goes to a random origin, through its file system
// or straight to its device, aligned to blocks or not, one sector to several blocks.
void writer_run(struct soak *s, int index) {
  const unsigned int bs = s->opt.block_size;
  const uint64_t spb = bs / SECTOR_SIZE;
  xorshift rng{mix(s->opt.seed * 7919 + (uint64_t)index + 1) | 1};
  std::vector<struct blockio *> raw;
  for (auto &o : s->origins) {
    struct blockio *h = blockio_open(o->dev, FMODE_READ | FMODE_WRITE);
    if (IS_ERR(h)) {
      unexpected(s, OP_WRITE_RAW, "opening the origin", (int)-PTR_ERR(h));
      h = nullptr;
    }
    raw.push_back(h);
  }
  std::vector<unsigned char> buf(5 * bs);
  while (!s->stop) {
    struct origin *o = s->origins[rng.below(s->origins.size())].get();
    const bool via_fs = rng.next() & 1 || !raw[o->index];
    uint64_t start, count;
    switch (rng.below(4)) {
      case 0:  // one sector anywhere
        count = 1;
        start = rng.below(o->sectors);
        break;
      case 1:  // one whole block
        count = spb;
        start = rng.below(o->blocks) * spb;
        break;
      case 2:  // whole blocks
        count = spb * (2 + rng.below(3));
        start = rng.below(o->blocks - std::min<uint64_t>(o->blocks, count / spb) + 1) * spb;
        break;
      default:  // across block boundaries, starting anywhere
        count = 2 + rng.below(2 * spb + 1);
        start = rng.below(o->sectors - std::min(o->sectors, count) + 1);
        break;
    }
    count = std::min(count, o->sectors - start);
    if (!s->writers_gate.enter())
      break;
    if (!via_fs && !o->raw_gate.enter()) {
      s->writers_gate.leave();
      break;
    }
    const uint64_t first = start / spb, last = (start + count - 1) / spb;
    for (uint64_t b = first; b <= last; b++)
      o->block_locks[b].lock();
    const uint64_t seq = ++s->seq;
    const bool tracked = o->tracked, excused = o->excused;
    for (uint64_t k = 0; k < count; k++)
      make_sector(&buf[k * SECTOR_SIZE], (uint32_t)o->index, start + k, KIND_ORIGIN, seq);
    const size_t len = count * SECTOR_SIZE;
    const loff_t off = (loff_t)(start * SECTOR_SIZE);
    ssize_t ret = via_fs ? simfs_write(o->fs, off, buf.data(), len)
                         : blockio_pwrite(raw[o->index], buf.data(), len, off);
    if (ret == (ssize_t)len) {
      for (uint64_t k = 0; k < count; k++)
        o->table[start + k] = seq;
      if (tracked) {
        std::lock_guard<std::mutex> l(o->log_lock);
        uint64_t rs = via_fs ? first * spb : start, rc = via_fs ? (last - first + 1) * spb : count;
        o->log.push_back({start, count, seq, rs, rc, excused});
      }
    }
    for (uint64_t b = first; b <= last; b++)
      o->block_locks[b].unlock();
    if (!via_fs)
      o->raw_gate.leave();
    s->writers_gate.leave();
    enum op_kind op = via_fs ? OP_WRITE_FS : OP_WRITE_RAW;
    s->stats[op].count++;
    if (ret != (ssize_t)len)
      unexpected(s, op, o->name, ret < 0 ? (int)-ret : EIO);
  }
  for (struct blockio *h : raw)
    if (h)
      blockio_close(h);
}

// --- Agents: snapshot sessions ---

// One session of an agent, owned by the agent's thread; its worker thread writes only the
// worker's result.
struct session {
  struct origin *o;
  int ctl = -1;
  int id = 0;
  std::string backing;
  int backing_fd = -1;
  void *staging = nullptr;
  struct zt_thread_info ti = {};
  std::thread worker;
  std::atomic<int> worker_result{0}, worker_errno{0};
  // The snapshot's image: the origin as it was at the freeze, then the agent's own writes.
  std::vector<uint64_t> seq;
  std::vector<uint8_t> kind;
};

// Freezes the origin's file system and holds its raw writers, reads the map of the frozen
// origin, and starts the session inside the freeze, as an agent that freezes before it
// snapshots. True when the session runs.
bool start_session(struct soak *s, struct session *ss, unsigned int serial) {
  struct origin *o = ss->o;
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int32_t)MAJOR(o->dev);
  ssr->minor = (int32_t)MINOR(o->dev);
  ssr->mode = USER_SPACE_FILE | CHANGE_TRACKING;
  snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", o->name);
  snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/%s", o->name);
  std::string base = s->dir + "/o" + std::to_string(o->index) + "-" + std::to_string(serial);
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", base.c_str());

  o->raw_gate.close();
  struct block_device *bdev = simfs_bdev(o->fs);
  struct super_block *sb = freeze_bdev(bdev);
  if (IS_ERR(sb)) {
    o->raw_gate.open();
    unexpected(s, OP_START, "freezing the origin", (int)-PTR_ERR(sb));
    return false;
  }
  ss->seq.assign(o->sectors, 0);
  ss->kind.assign(o->sectors, KIND_ORIGIN);
  std::vector<unsigned char> buf(kMiB);
  bool intact = true;
  for (uint64_t sec = 0; sec < o->sectors && intact;) {
    uint64_t n = std::min<uint64_t>(buf.size() / SECTOR_SIZE, o->sectors - sec);
    if (sim_disk_read(o->disk, kPartitionStart + sec, buf.data(), n * SECTOR_SIZE)) {
      intact = false;
      break;
    }
    for (uint64_t k = 0; k < n; k++) {
      struct found_sector f = read_sector(&buf[k * SECTOR_SIZE]);
      if (!f.intact || f.head.sector != sec + k || f.head.origin != (uint32_t)o->index) {
        s->stats[OP_START].mismatches++;
        say(s, "origin %d (%s), sector %llu: not an intact sector of its own at the freeze",
            o->index, o->name, (unsigned long long)(sec + k));
        intact = false;
        break;
      }
      ss->seq[sec + k] = f.head.seq;
    }
    sec += n;
  }
  int ret = -1, err = 0;
  if (intact) {
    std::lock_guard<std::mutex> l(s->tracking_lock);
    ret = ctl_ioctl(ss->ctl, IOCTL_START_SX2, ssr.get());
    err = errno;
    if (ret == 0) {
      o->tracked = true;
      o->excused = false;
    }
  }
  thaw_bdev(bdev, sb);
  o->raw_gate.open();
  if (!intact)
    return false;
  s->stats[OP_START].count++;
  if (ret < 0) {
    unexpected(s, OP_START, "StartSX2", err);
    return false;
  }
  s->stats[OP_START].bytes += o->sectors * SECTOR_SIZE;
  ss->id = ssr->id;
  s->sessions_started++;

  char name[SNX_PATH_LEN];
  snprintf(name, sizeof(name), SNX_BACKING_FILE_FMT, base.c_str(), ssr->id);
  ss->backing = name;
  ss->backing_fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (ss->backing_fd < 0) {
    unexpected(s, OP_WORKER, "creating the backing file", errno);
    return true;
  }
  ss->staging = aligned_alloc(4096, kStagingBytes);
  if (!ss->staging) {
    unexpected(s, OP_WORKER, "the staging buffer", ENOMEM);
    return true;
  }
  memset(ss->staging, 0, kStagingBytes);
  ss->ti.session_id = ss->id;
  ss->ti.file_fd = ss->backing_fd;
  ss->ti.buffer_size = (int32_t)kStagingBytes;
  ss->ti.user_addr = (uint64_t)(uintptr_t)ss->staging;
  ss->worker = std::thread([ss] {
    int r = ctl_ioctl(ss->ctl, IOCTL_RUN_IO_THREAD, &ss->ti);
    ss->worker_errno = r < 0 ? errno : 0;
    ss->worker_result = r;
  });
  auto wait = std::make_unique<struct snap_shot_request>();
  wait->id = ss->id;
  s->stats[OP_WORKER].count++;
  if (ctl_ioctl(ss->ctl, IOCTL_THREAD_WAIT_TIMEOUT, wait.get()) < 0)
    unexpected(s, OP_WORKER, "ThreadWaitTimeout", errno);
  return true;
}

void snapshot_read(struct soak *s, struct session *ss, struct blockio *snap, xorshift *rng,
                   uint64_t start, uint64_t count, std::vector<unsigned char> *buf) {
  struct origin *o = ss->o;
  ssize_t len = (ssize_t)(count * SECTOR_SIZE);
  ssize_t ret = blockio_pread(snap, buf->data(), (size_t)len, (loff_t)(start * SECTOR_SIZE));
  s->stats[OP_SNAP_READ].count++;
  if (ret != len) {
    unexpected(s, OP_SNAP_READ, "reading the snapshot", ret < 0 ? (int)-ret : EIO);
    return;
  }
  if (s->fault_read > 0 && s->fault_read.exchange(0))
    (*buf)[rng->below(count) * SECTOR_SIZE + 100] ^= 0x40;
  for (uint64_t k = 0; k < count; k++)
    if (check_sector(s, OP_SNAP_READ, o, ss->id, start + k, &(*buf)[k * SECTOR_SIZE],
                     ss->seq[start + k], ss->kind[start + k]))
      s->stats[OP_SNAP_READ].bytes += SECTOR_SIZE;
}

void snapshot_write(struct soak *s, struct session *ss, struct blockio *snap, uint64_t start,
                    uint64_t count, std::vector<unsigned char> *buf) {
  struct origin *o = ss->o;
  const uint64_t seq = ++s->seq;
  for (uint64_t k = 0; k < count; k++)
    make_sector(&(*buf)[k * SECTOR_SIZE], (uint32_t)o->index, start + k, KIND_SNAPSHOT, seq);
  ssize_t len = (ssize_t)(count * SECTOR_SIZE);
  ssize_t ret = blockio_pwrite(snap, buf->data(), (size_t)len, (loff_t)(start * SECTOR_SIZE));
  s->stats[OP_SNAP_WRITE].count++;
  if (ret != len) {
    // What a failed write left behind is unknown: nothing of the range is checked again.
    unexpected(s, OP_SNAP_WRITE, "writing the snapshot", ret < 0 ? (int)-ret : EIO);
    return;
  }
  for (uint64_t k = 0; k < count; k++) {
    ss->seq[start + k] = seq;
    ss->kind[start + k] = KIND_SNAPSHOT;
  }
}

// A second reader of the snapshot device beside the agent: the odd chunks only, which the
// agent never writes, so that their image stays what the freeze left.
void odd_chunk_reader(struct soak *s, struct session *ss, struct blockio *snap,
                      const std::atomic<bool> *done, uint64_t seed) {
  const uint64_t chunk = kSlotBytes / SECTOR_SIZE, chunks = ss->o->sectors / chunk;
  xorshift rng{mix(seed) | 1};
  std::vector<unsigned char> buf(kScanBytes);
  while (!*done && chunks > 1) {
    uint64_t c = 1 + 2 * rng.below(chunks / 2);
    uint64_t start = c * chunk + rng.below(chunk);
    uint64_t count = 1 + rng.below(std::min(kScanBytes / SECTOR_SIZE, (c + 1) * chunk - start));
    snapshot_read(s, ss, snap, &rng, start, count, &buf);
  }
}

// Reads and writes the snapshot device for a while: random ranges, now and then the whole
// device, writes to the even chunks only, while a second thread reads the odd ones.
void use_snapshot(struct soak *s, struct session *ss, xorshift *rng) {
  struct origin *o = ss->o;
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, ss->id), FMODE_READ | FMODE_WRITE);
  if (IS_ERR(snap)) {
    unexpected(s, OP_SNAP_READ, "opening the snapshot device", (int)-PTR_ERR(snap));
    return;
  }
  if (blockio_size(snap) != (loff_t)(o->sectors * SECTOR_SIZE)) {
    s->stats[OP_SNAP_READ].mismatches++;
    say(s, "snx%d holds %lld bytes, its origin %s %llu", ss->id, (long long)blockio_size(snap),
        o->name, (unsigned long long)(o->sectors * SECTOR_SIZE));
    blockio_close(snap);
    return;
  }
  const uint64_t spb = s->opt.block_size / SECTOR_SIZE;
  std::vector<unsigned char> buf(kScanBytes);
  const uint64_t max_sectors = kScanBytes / SECTOR_SIZE;
  const uint64_t chunk = kSlotBytes / SECTOR_SIZE, chunks = o->sectors / chunk;
  std::atomic<bool> done{false};
  std::thread reader(odd_chunk_reader, s, ss, snap, &done, rng->next());
  steady::time_point until = steady::now() + milliseconds(100 + rng->below(700));
  while (!s->stop && steady::now() < until) {
    uint64_t r = rng->below(100);
    if (r < 3) {
      for (uint64_t sec = 0; sec < o->sectors && !s->stop; sec += max_sectors)
        snapshot_read(s, ss, snap, rng, sec, std::min(max_sectors, o->sectors - sec), &buf);
      continue;
    }
    uint64_t count = rng->next() & 1 ? spb * (1 + rng->below(8)) : 1 + rng->below(3 * spb);
    uint64_t start = rng->next() & 1 ? rng->below(o->blocks) * spb : rng->below(o->sectors);
    count = std::min({count, o->sectors - start, max_sectors});
    if (r < 75) {
      snapshot_read(s, ss, snap, rng, start, count, &buf);
    } else {
      uint64_t c = 2 * rng->below((chunks + 1) / 2);
      start = c * chunk + start % chunk;
      count = std::min(count, (c + 1) * chunk - start);
      snapshot_write(s, ss, snap, start, count, &buf);
    }
  }
  done = true;
  reader.join();
  blockio_close(snap);
}

void end_session(struct soak *s, struct session *ss) {
  if (ss->id) {
    auto ssr = std::make_unique<struct snap_shot_request>();
    ssr->id = ss->id;
    s->stats[OP_STOP].count++;
    if (ctl_ioctl(ss->ctl, IOCTL_STOP_SX, ssr.get()) < 0)
      unexpected(s, OP_STOP, "StopSX", errno);
    else if (ss->backing != ssr->backing_file) {
      s->stats[OP_STOP].mismatches++;
      say(s, "StopSX of snx%d named the backing file '%s', not '%s'", ss->id, ssr->backing_file,
          ss->backing.c_str());
    }
  }
  if (ss->worker.joinable()) {
    ss->worker.join();
    if (ss->worker_result)
      unexpected(s, OP_WORKER, "RunIOThread",
                 ss->worker_result < 0 ? ss->worker_errno.load() : EINVAL);
  }
  free(ss->staging);
  if (ss->backing_fd >= 0) {
    close(ss->backing_fd);
    unlink(ss->backing.c_str());
  }
  if (ss->ctl >= 0)
    ctl_close(ss->ctl);
}

// One agent per origin: session after session, each with its own handle of the control device.
void agent_run(struct soak *s, struct origin *o) {
  xorshift rng{mix(s->opt.seed * 104729 + (uint64_t)o->index + 77) | 1};
  for (unsigned int serial = 1; !s->stop; serial++) {
    if (!s->agent_gate.enter())
      break;
    struct session ss;
    ss.o = o;
    ss.ctl = ctl_open();
    if (ss.ctl < 0) {
      unexpected(s, OP_HANDLE, "opening the control device", errno);
    } else if (start_session(s, &ss, serial)) {
      if (ss.worker.joinable())
        use_snapshot(s, &ss, &rng);
    }
    end_session(s, &ss);
    s->agent_gate.leave();
  }
}

// --- Change tracking ---

void take_records(struct soak *s, const struct change_record_usr_v2 *rec, int n) {
  // The planted fault waits for a round, so that the writes it loses were logged as tracked.
  if (n > 0 && s->rounds > 0 && s->fault_record > 0 && s->fault_record.exchange(0))
    return;
  for (int i = 0; i < n; i++) {
    struct origin *o = nullptr;
    for (auto &each : s->origins)
      if (MAJOR(each->dev) == rec[i].major && MINOR(each->dev) == rec[i].minor)
        o = each.get();
    // A cache flush is a write without data: its record names no sector.
    if (!o || !rec[i].num_sectors)
      continue;
    if (rec[i].start_sector + rec[i].num_sectors > o->sectors) {
      s->stats[OP_FETCH].mismatches++;
      say(s, "change record %llu+%llu lies outside origin %d (%s) of %llu sectors",
          (unsigned long long)rec[i].start_sector, (unsigned long long)rec[i].num_sectors, o->index,
          o->name, (unsigned long long)o->sectors);
      continue;
    }
    std::lock_guard<std::mutex> l(o->log_lock);
    o->records[{rec[i].start_sector, rec[i].num_sectors}]++;
  }
}

bool any_excused(struct soak *s) {
  for (auto &o : s->origins)
    if (o->excused)
      return true;
  return false;
}

// One fetch of up to `size` records, in either record width: the number taken, or -1.
int fetch(struct soak *s, int handle, int size, bool wide) {
  std::vector<struct change_record_usr_v2> got((size_t)size);
  int ret, tracking;
  if (wide) {
    struct change_recrod_request_v2 req = {};
    req.size = size;
    req.cru = got.data();
    ret = ctl_ioctl(handle, IOCTL_GET_CHANGED_RECORDS_V2, &req);
    tracking = req.tracking;
  } else {
    std::vector<struct change_record_usr> narrow((size_t)size);
    struct change_recrod_request req = {};
    req.size = size;
    req.cru = narrow.data();
    ret = ctl_ioctl(handle, IOCTL_GET_CHANGED_RECORDS, &req);
    tracking = req.tracking;
    for (int i = 0; i < ret; i++)
      got[(size_t)i] = {narrow[(size_t)i].major, narrow[(size_t)i].minor,
                        narrow[(size_t)i].start_sector, narrow[(size_t)i].num_sectors};
  }
  s->stats[OP_FETCH].count++;
  if (ret < 0) {
    unexpected(s, OP_FETCH, wide ? "GetChangedRecordsV2" : "GetChangedRecords", errno);
    return -1;
  }
  if (!tracking && !s->break_unreported.exchange(false) && !any_excused(s))
    s->unexplained_loss = true;
  take_records(s, got.data(), ret);
  return ret;
}

// Drains the queue; the writers and the fetcher are held.
void drain_records(struct soak *s) {
  for (;;) {
    ctl_ioctl(s->ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
    int n = fetch(s, s->ctl, 4096, true);
    if (n < 4096)
      break;
  }
}

void noop_handler(int) {}

// The fetcher: batches of random size, each a sleep until enough records are queued; the
// signaller interrupts those sleeps.
void fetcher_run(struct soak *s) {
  xorshift rng{mix(s->opt.seed * 31337) | 1};
  s->fetch_task = get_current();
  while (s->fetch_gate.enter()) {
    // Now and then a batch that never fills: only a signal or the round's release ends it.
    const int size = rng.below(8) ? 1 + (int)rng.below(96) : kNeverFull;
    fetch(s, s->ctl, size, rng.next() & 1);
    if (size == kNeverFull && signal_pending(current))
      s->stats[OP_SIGNAL].expected++;
    // Returning to the program delivers what interrupted the sleep.
    flush_signals(current);
    s->fetch_gate.leave();
  }
  s->fetcher_done = true;
}

// Signals the fetcher now and then. The I/O workers set every signal of the process to be
// ignored, so the agent installs its handler again before each one, as sigaction would.
void signaller_run(struct soak *s) {
  xorshift rng{mix(s->opt.seed * 65537) | 1};
  while (!s->stop) {
    std::this_thread::sleep_for(milliseconds(5 + rng.below(40)));
    struct task_struct *t = s->fetch_task;
    if (!t)
      continue;
    spin_lock_irq(&t->sighand->siglock);
    t->sighand->action[SIGUSR1 - 1].sa.sa_handler = noop_handler;
    spin_unlock_irq(&t->sighand->siglock);
    send_sig(SIGUSR1, t, 0);
    s->stats[OP_SIGNAL].count++;
  }
}

// Opens a further handle, asks a few questions on it, tries to remove the module while it is
// open (refused), and closes it again.
void churn_run(struct soak *s) {
  xorshift rng{mix(s->opt.seed * 2654435761ULL) | 1};
  while (!s->stop) {
    std::this_thread::sleep_for(milliseconds(10 + rng.below(50)));
    if (!s->agent_gate.enter())
      break;
    s->stats[OP_HANDLE].count++;
    int h = ctl_open();
    if (h < 0) {
      unexpected(s, OP_HANDLE, "opening the control device", errno);
      s->agent_gate.leave();
      continue;
    }
    int count = -1;
    int ret = ctl_ioctl(h, IOCTL_GET_SX_LIST_COUNT, &count);
    std::vector<struct session_list> list(SNX_MAX_SESSIONS);
    struct session_list_request req = {SNX_MAX_SESSIONS, 0, list.data()};
    struct version_info vi = {};
    if (ret < 0 || count < 0 || count > SNX_MAX_SESSIONS)
      unexpected(s, OP_HANDLE, "GetSXListCount", ret < 0 ? errno : ERANGE);
    else if (ctl_ioctl(h, IOCTL_GET_SX_LIST2, &req) < 0)
      unexpected(s, OP_HANDLE, "GetSXList2", errno);
    else if (ctl_ioctl(h, IOCTL_GET_VERSION, &vi) < 0 || vi.major != SNX_VERSION_MAJOR)
      unexpected(s, OP_HANDLE, "GetVersion", errno ? errno : EINVAL);
    s->stats[OP_REMOVE_BUSY].count++;
    ret = snx_module_unload();
    if (ret == -EBUSY)
      s->stats[OP_REMOVE_BUSY].expected++;
    else
      unexpected(s, OP_REMOVE_BUSY, "removing the module while it is open", ret ? -ret : EINVAL);
    if (ctl_close(h))
      unexpected(s, OP_HANDLE, "closing the control device", errno);
    s->agent_gate.leave();
  }
}

// --- Rounds ---

// Every tracked write since the last round must have its own change record, unless the driver
// said tracking was broken; the origins must hold exactly what the writers last wrote. The
// writers and the fetcher are held.
void check_round(struct soak *s) {
  drain_records(s);
  const bool loss = s->unexplained_loss.exchange(false);
  std::vector<unsigned char> buf(kMiB);
  for (auto &o : s->origins) {
    {
      std::lock_guard<std::mutex> l(o->log_lock);
      // The writes that must have a record take theirs first: an excused write of the same
      // range may have lost its own.
      for (bool excused : {false, true})
        for (const logged_write &w : o->log) {
          if (w.excused != excused)
            continue;
          auto rec = o->records.find({w.record_start, w.record_count});
          bool covered = rec != o->records.end() && rec->second > 0;
          if (covered)
            rec->second--;
          s->stats[OP_CHANGE_CHECK].count++;
          if (covered) {
            s->stats[OP_CHANGE_CHECK].bytes += w.count * SECTOR_SIZE;
          } else if (excused || loss) {
            s->stats[OP_CHANGE_CHECK].expected++;
          } else {
            s->stats[OP_CHANGE_CHECK].mismatches++;
            say(s, "origin %d (%s): the write of sectors %llu+%llu (seq %llu) has no change record",
                o->index, o->name, (unsigned long long)w.start, (unsigned long long)w.count,
                (unsigned long long)w.seq);
          }
        }
      o->log.clear();
      o->records.clear();
    }
    s->stats[OP_ORIGIN_CHECK].count++;
    for (uint64_t sec = 0; sec < o->sectors;) {
      uint64_t n = std::min<uint64_t>(buf.size() / SECTOR_SIZE, o->sectors - sec);
      if (sim_disk_read(o->disk, kPartitionStart + sec, buf.data(), n * SECTOR_SIZE)) {
        unexpected(s, OP_ORIGIN_CHECK, o->name, EIO);
        break;
      }
      for (uint64_t k = 0; k < n; k++)
        if (check_sector(s, OP_ORIGIN_CHECK, o.get(), 0, sec + k, &buf[k * SECTOR_SIZE],
                         o->table[sec + k], KIND_ORIGIN))
          s->stats[OP_ORIGIN_CHECK].bytes += SECTOR_SIZE;
      sec += n;
    }
  }
  s->rounds++;
}

void unblock(struct soak *s) {
  ctl_ioctl(s->ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
}

void round_check(struct soak *s, int round) {
  s->writers_gate.close();
  s->fetch_gate.close([s] { unblock(s); });
  check_round(s);
  if (round % kErrorCtsRounds == kErrorCtsRounds - 1) {
    std::lock_guard<std::mutex> l(s->tracking_lock);
    for (auto &o : s->origins) {
      o->excused = true;
      // Only a tracked origin has a tracking session for ErrorCTS to break.
      if (o->tracked)
        s->break_unreported = true;
    }
    s->stats[OP_ERROR_CTS].count++;
    if (ctl_ioctl(s->ctl, IOCTL_ERROR_CTS, nullptr) < 0)
      unexpected(s, OP_ERROR_CTS, "ErrorCTS", errno);
  }
  s->fetch_gate.open();
  s->writers_gate.open();
}

// With every session stopped and the writers held (or, with --unload-under-writes, writing
// untracked): the Unload command, a start it must refuse, the last close, module removal and a
// fresh load.
void reload(struct soak *s) {
  s->agent_gate.close();
  s->writers_gate.close();
  s->fetch_gate.close([s] { unblock(s); });
  check_round(s);
  for (auto &o : s->origins) {
    o->tracked = false;
    o->excused = false;
  }
  // The unload frees the tracking sessions, and their breaks with them.
  s->break_unreported = false;
  if (s->opt.unload_under_writes)
    s->writers_gate.open();
  s->stats[OP_RELOAD].count++;
  if (ctl_ioctl(s->ctl, IOCTL_UNLOAD, nullptr) < 0)
    unexpected(s, OP_RELOAD, "the Unload command", errno);
  struct origin *o = s->origins[0].get();
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int32_t)MAJOR(o->dev);
  ssr->minor = (int32_t)MINOR(o->dev);
  ssr->mode = USER_SPACE_FILE | CHANGE_TRACKING;
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s/refused", s->dir.c_str());
  if (ctl_ioctl(s->ctl, IOCTL_START_SX2, ssr.get()) < 0) {
    s->stats[OP_RELOAD].expected++;
  } else {
    s->stats[OP_RELOAD].mismatches++;
    say(s, "a start after the Unload command was accepted (snx%d)", ssr->id);
    ssr->backing_file[0] = '\0';
    ctl_ioctl(s->ctl, IOCTL_STOP_SX, ssr.get());
  }
  ctl_close(s->ctl);
  s->ctl = -1;
  int ret = snx_module_unload();
  if (ret)
    unexpected(s, OP_RELOAD, "removing the module", -ret);
  ret = snx_module_load();
  if (ret && ret != -EEXIST)
    unexpected(s, OP_RELOAD, "loading the module", -ret);
  s->ctl = ctl_open();
  if (s->ctl < 0) {
    unexpected(s, OP_RELOAD, "opening the control device", errno);
    s->stop = true;
  }
  s->fetch_gate.open();
  if (!s->opt.unload_under_writes)
    s->writers_gate.open();
  s->agent_gate.open();
}

unsigned long long sum_of(struct soak *s, std::atomic<unsigned long long> op_stat::*field) {
  unsigned long long n = 0;
  for (struct op_stat &st : s->stats)
    n += (st.*field).load();
  return n;
}

void progress(struct soak *s, double elapsed, bool tty) {
  fprintf(stderr,
          "%ssoak: %4.0fs  writes %llu  snapshot reads %llu  sessions %llu  records checked "
          "%llu  mismatches %llu  errors %llu%s",
          tty ? "\r" : "", elapsed,
          s->stats[OP_WRITE_FS].count.load() + s->stats[OP_WRITE_RAW].count.load(),
          s->stats[OP_SNAP_READ].count.load(), s->sessions_started.load(),
          s->stats[OP_CHANGE_CHECK].count.load(), sum_of(s, &op_stat::mismatches),
          sum_of(s, &op_stat::errors), tty ? "   " : "\n");
  fflush(stderr);
}

void print_table(struct soak *s, double elapsed) {
  printf("soak: %d origins of %llu MiB, %u-byte blocks, %d writers, seed %llu, %.1f s\n",
         s->opt.origins, s->opt.size_mib, s->opt.block_size, s->opt.writers, s->opt.seed, elapsed);
  printf("%-20s %12s %16s %11s %8s %9s\n", "operation", "count", "bytes verified", "mismatches",
         "errors", "expected");
  for (int i = 0; i < OP_COUNT; i++) {
    const struct op_stat &st = s->stats[i];
    printf("%-20s %12llu %16llu %11llu %8llu %9llu\n", op_names[i], st.count.load(),
           st.bytes.load(), st.mismatches.load(), st.errors.load(), st.expected.load());
  }
  unsigned long long mismatches = sum_of(s, &op_stat::mismatches);
  unsigned long long errors = sum_of(s, &op_stat::errors);
  if (mismatches || errors)
    printf("result: FAILED, %llu mismatches, %llu unexpected errors\n", mismatches, errors);
  else
    printf("result: passed\n");
}

// Ends a hung soak with what it has seen: a hang is a failure, and the table says how far the
// soak got.
void watchdog_run(struct soak *s, steady::time_point begin) {
  int seen = s->rounds;
  steady::time_point since = steady::now();
  while (!s->finished) {
    std::this_thread::sleep_for(milliseconds(200));
    if (s->rounds != seen) {
      seen = s->rounds;
      since = steady::now();
    } else if (steady::now() - since >= kHang && !s->finished) {
      fprintf(stderr, "\nsnxctl: soak: no round completed for %lld s: the driver hangs\n",
              (long long)kHang.count());
      print_table(s, std::chrono::duration<double>(steady::now() - begin).count());
      fflush(stdout);
      _exit(EXIT_FAILED);
    }
  }
}

// --- The command line ---

// EXIT_OK with the options in *opt, the usage error's status after saying why, or -1 for --help.
int parse_options(int argc, char **argv, struct soak_options *opt) {
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i], *value = nullptr;
    unsigned long long n;
    if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
      return -1;
    } else if (!strcmp(arg, "-q") || !strcmp(arg, "--quiet")) {
      opt->quiet = true;
    } else if (!strcmp(arg, "--unload-under-writes")) {
      opt->unload_under_writes = true;
    } else if (option_value(argc, argv, &i, "--duration", &value)) {
      if (!parse_seconds(value, kMaxDuration, &opt->duration))
        return usage_error("soak: --duration must be seconds from 0 to %.0f, not '%s'",
                           kMaxDuration, value ? value : "");
    } else if (option_value(argc, argv, &i, "--origins", &value)) {
      if (!parse_number(value, 1, kMaxOrigins, &n))
        return usage_error("soak: --origins must be a number from 1 to %d, not '%s'", kMaxOrigins,
                           value ? value : "");
      opt->origins = (int)n;
    } else if (option_value(argc, argv, &i, "--writers", &value)) {
      if (!parse_number(value, 0, kMaxWriters, &n))
        return usage_error("soak: --writers must be a number from 0 to %d, not '%s'", kMaxWriters,
                           value ? value : "");
      opt->writers = (int)n;
    } else if (option_value(argc, argv, &i, "--seed", &value)) {
      if (!parse_number(value, 0, ULLONG_MAX, &n))
        return usage_error("soak: --seed wants a number, not '%s'", value ? value : "");
      opt->seed = n;
    } else if (option_value(argc, argv, &i, "--size", &value)) {
      if (!parse_number(value, 1, kMaxSizeMiB, &n))
        return usage_error("soak: --size must be MiB from 1 to %ld, not '%s'", kMaxSizeMiB,
                           value ? value : "");
      opt->size_mib = n;
    } else if (option_value(argc, argv, &i, "--block-size", &value)) {
      if (!parse_number(value, 512, 4096, &n) || (n & (n - 1)))
        return usage_error("soak: --block-size must be 512, 1024, 2048 or 4096, not '%s'",
                           value ? value : "");
      opt->block_size = (unsigned int)n;
    } else if (arg[0] == '-') {
      return usage_error("soak: unknown option '%s'", arg);
    } else {
      return usage_error("soak: unexpected argument '%s'", arg);
    }
  }
  return EXIT_OK;
}

int cleanup(struct soak *s) {
  int status = EXIT_OK;
  if (s->ctl >= 0 && driver_close(s->ctl))
    status = EXIT_FAILED;
  for (auto &o : s->origins) {
    if (o->fs) {
      int ret = simfs_unmount(o->fs);
      if (ret) {
        fprintf(stderr, "snxctl: cannot unmount %s: %s\n", o->name, strerror(-ret));
        status = EXIT_FAILED;
      }
    }
    if (o->disk)
      sim_disk_destroy(o->disk);
  }
  if (!s->dir.empty() && rmdir(s->dir.c_str())) {
    fprintf(stderr, "snxctl: cannot remove %s: %s\n", s->dir.c_str(), strerror(errno));
    status = EXIT_FAILED;
  }
  return status;
}

int run(struct soak *s) {
  if (!make_temp_dir("snxctl-soak", &s->dir) || !make_origins(s))
    return EXIT_FAILED;
  s->ctl = driver_open();
  if (s->ctl < 0)
    return EXIT_FAILED;
  const char *fault = getenv("SNXCTL_SOAK_FAULT");
  if (fault && !strcmp(fault, "snapshot-read"))
    s->fault_read = 1;
  if (fault && !strcmp(fault, "change-record"))
    s->fault_record = 1;

  const steady::time_point begin = steady::now();
  const steady::time_point deadline = begin + std::chrono::duration_cast<steady::duration>(
                                                  std::chrono::duration<double>(s->opt.duration));
  std::vector<std::thread> threads;
  for (int i = 0; i < s->opt.writers; i++)
    threads.emplace_back(writer_run, s, i);
  for (auto &o : s->origins)
    threads.emplace_back(agent_run, s, o.get());
  threads.emplace_back(churn_run, s);
  std::thread fetcher(fetcher_run, s);
  std::thread signaller(signaller_run, s);
  std::thread watchdog(watchdog_run, s, begin);

  const bool tty = isatty(STDERR_FILENO) == 1;
  steady::time_point next_round = begin + kRound, next_line = begin + std::chrono::seconds(1);
  for (int round = 0; !s->stop && steady::now() < deadline; round++) {
    std::this_thread::sleep_until(std::min(next_round, deadline));
    next_round += kRound;
    if ((round + 1) % kReloadRounds == 0)
      reload(s);
    else
      round_check(s, round);
    if (!s->opt.quiet && steady::now() >= next_line) {
      progress(s, std::chrono::duration<double>(steady::now() - begin).count(), tty);
      while (next_line <= steady::now())
        next_line += std::chrono::seconds(1);
    }
  }

  s->stop = true;
  s->agent_gate.stop();
  s->writers_gate.stop();
  for (std::thread &t : threads)
    t.join();
  signaller.join();
  s->fetch_gate.stop();
  while (!s->fetcher_done) {
    unblock(s);
    std::this_thread::sleep_for(milliseconds(1));
  }
  fetcher.join();
  flush_signals(current);
  check_round(s);
  s->finished = true;
  watchdog.join();
  double elapsed = std::chrono::duration<double>(steady::now() - begin).count();
  if (!s->opt.quiet && tty) {
    progress(s, elapsed, tty);
    fputc('\n', stderr);
  }
  print_table(s, elapsed);
  if (s->interrupted) {
    fprintf(stderr, "snxctl: soak: interrupted by %s\n", strsignal(s->interrupted));
    return EXIT_FAILED;
  }
  return sum_of(s, &op_stat::mismatches) || sum_of(s, &op_stat::errors) ? EXIT_FAILED : EXIT_OK;
}

}  // namespace

void soak_usage(FILE *out) {
  fprintf(out,
          "The soak (snxctl soak [OPTION]...) drives the driver hard for a while and checks\n"
          "everything it sees: writers fill several origins with self-describing sectors,\n"
          "agents start and stop snapshot sessions with I/O workers and read and write the\n"
          "snapshot devices, change records are fetched while the fetches are signalled, and\n"
          "the module is unloaded and reloaded between rounds. Every snapshot read must equal\n"
          "the origin at the freeze (or the agent's own writes), every tracked write must show\n"
          "in the change records unless the driver reported tracking as broken, and each\n"
          "origin must hold what was last written to it. A line per second on standard\n"
          "error, a table on standard output; exit status 0 when every check passed. The\n"
          "driver's own messages, which the soak provokes by the thousand, are not shown.\n"
          "The table's last column counts what the driver is meant to do: refusals (module\n"
          "removal while open, a start after Unload), writes whose loss it reported, and\n"
          "sleeping fetches that a signal ended.\n"
          "\n"
          "Soak options:\n"
          "  --duration SECONDS  how long to run (default 10)\n"
          "  --origins N         origin devices, 1 to %d (default 3)\n"
          "  --writers N         writer threads, 0 to %d (default 4)\n"
          "  --seed N            seed of the random choices (default 1)\n"
          "  --size MIB          size of each origin in MiB, 1 to %ld (default 8)\n"
          "  --block-size BYTES  file system block size: 512, 1024, 2048 or 4096 (default 4096)\n"
          "  --unload-under-writes\n"
          "                      keep the origins' writers going while the module is unloaded\n"
          "                      and loaded again (by default they wait)\n"
          "  -q, --quiet         no running count\n",
          kMaxOrigins, kMaxWriters, kMaxSizeMiB);
}

int soak_main(int argc, char **argv) {
  auto s = std::make_unique<struct soak>();
  int status = parse_options(argc, argv, &s->opt);
  if (status < 0) {
    usage(stdout);
    return EXIT_OK;
  }
  if (status)
    return status;
  // The soak provokes the driver's error messages by the thousand (every write to an origin
  // whose tracking ErrorCTS broke logs one): they stay in the kernel log only.
  klog_set_echo(-1, nullptr);
  // SIGINT, SIGTERM and SIGHUP end the soak early but cleanly, with its table.
  struct soak *sp = s.get();
  struct interrupt_watch watch([sp](int sig) {
    sp->interrupted = sig;
    sp->stop = true;
  });
  status = run(s.get());
  int cleaned = cleanup(s.get());
  return status ? status : cleaned;
}

// The control device's command interface under hostile agents. Once per process the module is
// loaded and an agent's fixture is built through the control device: a live snapshot of a
// partition with its I/O worker lent from a thread of this process, and change tracking on that
// partition and on a second disk. Each input then decodes into a few commands, each with a code
// (one of the driver's, a neighbour with other size or direction bits, or any 32-bit value) and
// a record placed in buffers this fuzzer owns: whole with canaries around it, cut short before a
// guard page, read-only, unmapped or at a wild address; every pointer field of a record is aimed
// the same ways, and size fields go negative and huge. After each command: the call returned, a
// negative result came with a logged error (except where the command fails silently by design),
// no byte outside what the command was given changed. After each input the sessions the input
// started are stopped, the fixture is rebuilt if the input tore it down, and no bio or page is
// left in use; every 256 inputs the live snapshot and the tracking are checked end to end.
//
// Everything runs in this process's threads, in process context, with no driver lock held.
#include <fcntl.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "control/module.h"
#include "control/snxdriver.h"
#include "fuzz/fuzz_input.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/bio.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "session/session.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kCanary = 64;
constexpr uint8_t kCanaryByte = 0xc5;
constexpr unsigned kBlock = 4096;
// The live origin: partition 1 of disk A, 1 MiB in, 8 MiB long; disk B is tracked whole.
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 16384;
constexpr sector_t kDiskBSectors = 8192;
constexpr size_t kOriginBytes = kPartSectors * 512;
constexpr size_t kStagingBytes = 1 << 20;
constexpr int kMaxCommands = 8;
constexpr unsigned kCheckEvery = 256;
constexpr size_t kFetchBatch = 1024;

constexpr char kProgram[] = "cmd_fuzzer";

// --- The agent's fixture ---

struct fixture {
  std::string dir;
  dev_t a1 = 0, a = 0, b = 0;
  std::string a1_name;
  struct agent agent;
  struct agent_origin origin_a, origin_b;

  // The live snapshot of a1 and its worker, lent by `worker` through RunIOThread.
  struct agent_session live;
  std::string live_base;  // the backing file's base name the session keeps
  agent_staging *staging = nullptr;
  struct zt_thread_info ti = {};
  std::thread worker;
  std::atomic<bool> worker_ended{false};  // set by the worker thread once RunIOThread returns
  bool live_stopped = false;              // the input sent a StopSX that reached the live session

  // What a1 holds now, and what it held when the live snapshot was taken.
  std::vector<uint8_t> origin, frozen;
  unsigned long long writes = 0;

  // For workers the fuzzer lends to sessions an input started: a file and a buffer they never
  // use, since nothing writes to those origins while they run.
  int scratch_fd = -1;
  agent_staging *scratch_staging = nullptr;
  std::vector<std::thread> helpers;

  unsigned char *unmapped = nullptr;  // one PROT_NONE page
  long bios_level = 0, pages_level = 0;
  unsigned long inputs = 0;
};

// Never destroyed: the worker threads are still inside the driver when the process exits.
fixture &fx = *new fixture;

int ioctl_or_die(unsigned int code, void *record, const char *what) {
  int r = agent_command(&fx.agent, what, code, record);
  if (r < 0)
    agent_die(kProgram, "%s failed: %d, errno %d", what, r, errno);
  return r;
}

void unblock_fetches() {
  ioctl_or_die(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr, "UnblockChangeRecords");
}

// The ids of the registered sessions, in start order.
std::vector<int> session_ids() {
  struct session_list sl[SNX_MAX_SESSIONS] = {};
  struct session_list_request req = {};
  req.size = SNX_MAX_SESSIONS;
  req.sl = sl;
  ioctl_or_die(IOCTL_GET_SX_LIST2, &req, "GetSXList2");
  std::vector<int> ids;
  for (const struct session_list &e : sl)
    if (e.id)
      ids.push_back(e.id);
  return ids;
}

std::unique_ptr<struct snap_shot_request> origin_request(dev_t dev, const char *name, int mode,
                                                         const std::string &base) {
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int32_t)MAJOR(dev);
  ssr->minor = (int32_t)MINOR(dev);
  ssr->mode = mode;
  snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", name);
  snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/%s", name);
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", base.c_str());
  return ssr;
}

// Starts the live snapshot of a1 with tracking, its backing file and its worker.
void start_live_session() {
  std::string path = "/dev/" + fx.a1_name;
  int r = agent_start(&fx.agent, fx.a1, USER_SPACE_FILE | CHANGE_TRACKING, fx.live_base, &fx.live,
                      path.c_str(), fx.a1_name.c_str());
  if (r < 0)
    agent_die(kProgram, "StartSX2 of the live session failed: %d, errno %d", r, errno);
  if (agent_open_backing(&fx.agent, &fx.live))
    agent_die(kProgram, "cannot create %s: %s", fx.live.backing_path.c_str(), strerror(errno));
  fx.ti = agent_worker_info(fx.live.id, 0, fx.live.backing_fd, fx.staging);
  fx.worker_ended = false;
  // Lent by hand rather than with agent_lend_worker: the leak checker must not look at it.
  fx.worker = std::thread([] {
    // What the worker holds lives as long as the session, across inputs, in locals of this
    // thread that the per-input leak check does not see as reachable.
    __lsan_disable();
    agent_command(&fx.agent, "RunIOThread", IOCTL_RUN_IO_THREAD, &fx.ti);
    __lsan_enable();
    fx.worker_ended = true;
  });
  r = agent_wait_started(&fx.agent, fx.live.id);
  if (r < 0)
    agent_die(kProgram, "ThreadWaitTimeout of the live worker failed: %d, errno %d", r, errno);
  fx.frozen = fx.origin;
}

// Once the live session is gone its worker returns: take down what the agent kept for it.
void end_live_session() {
  if (fx.worker.joinable())
    fx.worker.join();
  if (fx.live.backing_fd >= 0) {
    close(fx.live.backing_fd);
    unlink(fx.live.backing_path.c_str());
  }
  fx.live.backing_fd = -1;
  fx.live.id = 0;
}

// Change tracking of disk B, as a snapshot started and stopped with tracking leaves it.
void start_tracking_b() {
  auto ssr = origin_request(fx.b, sim_disk_name(fx.origin_b.disk),
                            USER_SPACE_FILE | CHANGE_TRACKING, fx.dir + "/track");
  ioctl_or_die(IOCTL_START_SX2, ssr.get(), "StartSX2 of the tracking session");
  ioctl_or_die(IOCTL_STOP_SX, ssr.get(), "StopSX of the tracking session");
}

void load_and_start() {
  if (agent_load(&fx.agent))
    agent_die(kProgram, "the module does not load");
  if (agent_open(&fx.agent) < 0)
    agent_die(kProgram, "cannot open the control device: %s", strerror(errno));
  start_tracking_b();
  start_live_session();
}

void take_levels() {
  fx.bios_level = platform_bios_in_use();
  fx.pages_level = platform_pages_in_use();
}

void build_fixture() {
  char tmpl[] = "/tmp/snx_cmd_fuzz_XXXXXX";
  if (!mkdtemp(tmpl))
    agent_die(kProgram, "mkdtemp: %s", strerror(errno));
  fx.dir = tmpl;
  fx.live_base = fx.dir + "/live";

  agent_init(&fx.agent);
  agent_origin_config ca;
  ca.sectors = kPartSectors;
  ca.partition_start = kPartStart;
  ca.disk_sectors = kPartStart + kPartSectors;
  ca.fs_blocksize = kBlock;
  agent_origin_config cb;
  cb.sectors = kDiskBSectors;
  cb.fs_blocksize = kBlock;
  if (agent_origin_create(&fx.agent, ca, &fx.origin_a) ||
      agent_origin_create(&fx.agent, cb, &fx.origin_b))
    agent_die(kProgram, "cannot create the disks and mount their file systems");
  fx.a = sim_disk_devt(fx.origin_a.disk, 0);
  fx.a1 = fx.origin_a.dev;
  fx.b = fx.origin_b.dev;
  fx.a1_name = std::string(sim_disk_name(fx.origin_a.disk)) + "1";

  fx.origin.resize(kOriginBytes);
  for (size_t i = 0; i < kOriginBytes; i++)
    fx.origin[i] = (uint8_t)(i * 131 + (i >> 12) * 7 + 1);
  if (simfs_write(fx.origin_a.fs, 0, fx.origin.data(), kOriginBytes) != (ssize_t)kOriginBytes)
    agent_die(kProgram, "cannot fill the origin");

  fx.staging = new agent_staging((int)kStagingBytes);
  fx.scratch_staging = new agent_staging((int)kStagingBytes);
  std::string scratch = fx.dir + "/scratch";
  fx.scratch_fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fx.staging->data() || !fx.scratch_staging->data() || fx.scratch_fd < 0)
    agent_die(kProgram, "cannot make the agent's buffers and files");
  void *none = mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (none == MAP_FAILED)
    agent_die(kProgram, "mmap: %s", strerror(errno));
  fx.unmapped = (unsigned char *)none;

  load_and_start();
  take_levels();
}

// The Unload command stopped everything and leaves the module refusing starts until it is
// reloaded, as the agent would find it: close, remove, load, start again.
void reload_fixture() {
  agent_close(&fx.agent);
  end_live_session();
  int r = agent_unload(&fx.agent);
  if (r)
    agent_die(kProgram, "the module does not unload after Unload: %d", r);
  load_and_start();
}

// --- Checks of the live sessions ---

std::vector<struct change_record_usr_v2> fetch_records(int *tracking) {
  std::vector<struct change_record_usr_v2> out;
  std::vector<struct change_record_usr_v2> batch(kFetchBatch);
  for (int round = 0; round < 64; round++) {
    struct change_recrod_request_v2 crr = {};
    crr.size = (int32_t)kFetchBatch;
    crr.cru = batch.data();
    unblock_fetches();
    int n = ioctl_or_die(IOCTL_GET_CHANGED_RECORDS_V2, &crr, "GetChangedRecordsV2");
    *tracking = crr.tracking;
    out.insert(out.end(), batch.begin(), batch.begin() + n);
    if (n < (int)kFetchBatch)
      break;
  }
  return out;
}

bool has_record(const std::vector<struct change_record_usr_v2> &records, dev_t dev) {
  for (const struct change_record_usr_v2 &r : records)
    if (r.major == MAJOR(dev) && r.minor == MINOR(dev))
      return true;
  return false;
}

// Writes a few blocks of each origin and reads the snapshot back against its frozen image; the
// writes must come back as change records while tracking says it is complete.
void check_live_sessions() {
  int tracking = 0;
  fetch_records(&tracking);

  std::vector<uint8_t> block(kBlock);
  size_t blocks = kOriginBytes / kBlock;
  size_t touched[2];
  for (size_t &blk : touched) {
    blk = (fx.writes * 7919 + 13) % blocks;
    for (size_t i = 0; i < kBlock; i++)
      block[i] = (uint8_t)(fx.writes * 31 + i * 17 + 3);
    fx.writes++;
    if (simfs_write(fx.origin_a.fs, (loff_t)(blk * kBlock), block.data(), kBlock) !=
        (ssize_t)kBlock)
      agent_die(kProgram, "cannot write the live origin");
    memcpy(fx.origin.data() + blk * kBlock, block.data(), kBlock);
  }
  if (simfs_write(fx.origin_b.fs, (loff_t)((fx.writes % 64) * kBlock), block.data(), kBlock) !=
      (ssize_t)kBlock)
    agent_die(kProgram, "cannot write the tracked disk");

  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, fx.live.id), FMODE_READ);
  if (IS_ERR(snap))
    agent_die(kProgram, "cannot open snx%d: %ld", fx.live.id, PTR_ERR(snap));
  size_t others[3] = {touched[0], touched[1], (fx.writes * 104729) % blocks};
  for (size_t blk : others) {
    if (blockio_pread(snap, block.data(), kBlock, (loff_t)(blk * kBlock)) != (ssize_t)kBlock)
      agent_die(kProgram, "cannot read block %zu of snx%d", blk, fx.live.id);
    if (memcmp(block.data(), fx.frozen.data() + blk * kBlock, kBlock))
      agent_die(kProgram, "block %zu of snx%d differs from the origin at the snapshot", blk,
                fx.live.id);
    if (simfs_read(fx.origin_a.fs, (loff_t)(blk * kBlock), block.data(), kBlock) !=
            (ssize_t)kBlock ||
        memcmp(block.data(), fx.origin.data() + blk * kBlock, kBlock))
      agent_die(kProgram, "block %zu of the origin differs from what was written", blk);
  }
  blockio_close(snap);

  std::vector<struct change_record_usr_v2> records = fetch_records(&tracking);
  if (tracking && (!has_record(records, fx.a1) || !has_record(records, fx.b)))
    agent_die(kProgram, "tracking is complete but a write made no change record (%zu records)",
              records.size());
}

// --- Buffers the commands are given ---

enum placement {
  PLACE_WHOLE,     // all of it, canaries before and after
  PLACE_SHORT,     // only its first bytes, the rest would be past the end of a mapping
  PLACE_READONLY,  // all of it, readable but not writable
  PLACE_UNMAPPED,  // inside a page that is not accessible at all
  PLACE_WILD,      // null, tiny, kernel-half or random addresses
  PLACE_KINDS,
};

// One user buffer in a mapping of its own between two inaccessible pages. `given` bytes at
// `addr` belong to the command; every other byte of the mapping must stay as it was.
struct ubuf {
  placement kind = PLACE_WILD;
  unsigned char *map = nullptr;  // the whole mapping, guard pages included
  size_t map_len = 0;
  unsigned char *data = nullptr;
  size_t given = 0;
  unsigned long addr = 0;
};

std::deque<ubuf> buffers;  // those of the current input; freed once its helpers are joined

unsigned long wild_address(fuzz_input &in) {
  switch (in.below(5)) {
    case 0:
      return 0;
    case 1:
      return 1 + in.below(kPage);
    case 2:
      return 0xffff880000000000UL + in.u32();
    case 3:  // the end of user space, and what wraps around it; the page below is the stack's
      return in.below(2) ? TASK_SIZE_MAX + in.below(64) : ~0UL - in.below(64);
    default:  // anywhere but the low canonical half, where this process's own memory lies
      return (unsigned long)in.u64() | (1UL << 63);
  }
}

// Places `len` bytes of `content` (the rest zero) as `kind` says. A short placement keeps
// `short_len` bytes (below len) flush against the trailing guard page.
const ubuf &place(placement kind, const void *content, size_t len, size_t short_len,
                  fuzz_input &in) {
  ubuf u;
  u.kind = kind;
  if (kind == PLACE_UNMAPPED) {
    u.addr = (unsigned long)fx.unmapped + in.below(kPage);
  } else if (kind == PLACE_WILD) {
    u.addr = wild_address(in);
  } else {
    size_t keep = kind == PLACE_SHORT ? short_len : len;
    size_t body = (kCanary + keep + kCanary + kPage - 1) / kPage * kPage;
    u.map_len = body + 2 * kPage;
    void *m = mmap(nullptr, u.map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      agent_die(kProgram, "mmap of %zu bytes: %s", u.map_len, strerror(errno));
    u.map = (unsigned char *)m;
    mprotect(u.map, kPage, PROT_NONE);
    mprotect(u.map + kPage + body, kPage, PROT_NONE);
    unsigned char *lo = u.map + kPage, *hi = lo + body;
    u.data = kind == PLACE_SHORT ? hi - keep : lo + kCanary;
    memset(lo, kCanaryByte, (size_t)(u.data - lo));
    if (content)
      memcpy(u.data, content, std::min(keep, len));
    if (keep > len)
      memset(u.data + len, 0, keep - len);
    memset(u.data + keep, kCanaryByte, (size_t)(hi - u.data - keep));
    u.given = keep;
    u.addr = (unsigned long)u.data;
    if (kind == PLACE_READONLY)
      mprotect(lo, body, PROT_READ);
  }
  buffers.push_back(u);
  return buffers.back();
}

void check_canaries(const ubuf &u, const char *what, unsigned int code) {
  if (!u.map)
    return;
  unsigned char *lo = u.map + kPage, *hi = u.map + u.map_len - kPage;
  for (unsigned char *p = lo; p < hi; p++) {
    if (p >= u.data && p < u.data + u.given)
      continue;
    if (*p != kCanaryByte)
      agent_die(kProgram, "command %#x wrote byte %td outside its %s (%zu bytes given)", code,
                p - u.data, what, u.given);
  }
}

void free_buffers() {
  for (const ubuf &u : buffers)
    if (u.map)
      munmap(u.map, u.map_len);
  buffers.clear();
}

// --- Decoding commands ---

enum record_type {
  REC_NONE,     // the argument is not read; an int's worth is placed anyway
  REC_SSR,      // snap_shot_request
  REC_SX_LIST,  // SNX_SX_LIST_ENTRIES session_list entries
  REC_STRING,   // get_string
  REC_CRR,      // change_recrod_request, with cru
  REC_CRR2,     // change_recrod_request_v2, with cru
  REC_VERSION,  // version_info, written whole
  REC_SL2,      // session_list_request, with sl
  REC_INT,      // an int written back
  REC_SET_COW,  // set_cow_file
  REC_ZT,       // zt_thread_info, with user_addr
};

struct command {
  unsigned int code;
  record_type type;
};

const command commands[] = {
    {IOCTL_START_SX, REC_SSR},
    {IOCTL_STOP_SX, REC_SSR},
    {IOCTL_GET_SX_LIST, REC_SX_LIST},
    {IOCTL_GET_SX_DEV, REC_SSR},
    {IOCTL_GET_DEV_PATH, REC_STRING},
    {IOCTL_GET_BACKING_FILE, REC_STRING},
    {IOCTL_GET_SESSION_ERROR, REC_STRING},
    {IOCTL_GET_CHANGED_RECORDS, REC_CRR},
    {IOCTL_UNBLOCK_CHANGE_RECORDS, REC_NONE},
    {IOCTL_LIST_LOCKS, REC_NONE},
    {IOCTL_GET_VERSION, REC_VERSION},
    {IOCTL_GET_SX_LIST2, REC_SL2},
    {IOCTL_GET_SX_LIST_COUNT, REC_INT},
    {IOCTL_UNLOAD, REC_NONE},
    {IOCTL_ERROR_CTS, REC_NONE},
    {IOCTL_SET_COW_FILE, REC_SET_COW},
    {IOCTL_START_SX2, REC_SSR},
    {IOCTL_RUN_IO_THREAD, REC_ZT},
    {IOCTL_THREAD_WAIT_TIMEOUT, REC_SSR},
    {IOCTL_NO_THREAD_SHUTDOWN, REC_SSR},
    {IOCTL_GET_CHANGED_RECORDS_V2, REC_CRR2},
};
constexpr size_t kCommands = sizeof(commands) / sizeof(commands[0]);

size_t record_size(record_type t) {
  switch (t) {
    case REC_SSR:
      return sizeof(struct snap_shot_request);
    case REC_SX_LIST:
      return SNX_SX_LIST_ENTRIES * sizeof(struct session_list);
    case REC_STRING:
      return sizeof(struct get_string);
    case REC_CRR:
    case REC_CRR2:
      return sizeof(struct change_recrod_request);
    case REC_VERSION:
      return sizeof(struct version_info);
    case REC_SL2:
      return sizeof(struct session_list_request);
    case REC_SET_COW:
      return sizeof(struct set_cow_file);
    case REC_ZT:
      return sizeof(struct zt_thread_info);
    default:
      return sizeof(int);
  }
}

// Zero input bytes choose the plausible value of each field, so that a seed of few bytes
// reaches each command's working path.
int32_t pick_id(fuzz_input &in, const std::vector<int> &ids) {
  switch (in.below(8)) {
    case 0:
      return fx.live.id;
    case 1:
      return ids.empty() ? fx.live.id : ids.back();
    case 2:
      return 0;
    case 3:
      return -1;
    case 4:
      return 1 + (int32_t)in.below(SNX_MAX_SESSIONS);
    case 5:
      return fx.live.id + 1;
    case 6:
      return INT_MIN;
    default:
      return (int32_t)in.u32();
  }
}

void pick_device(fuzz_input &in, struct snap_shot_request *ssr) {
  dev_t dev;
  switch (in.below(6)) {
    case 0:
      dev = fx.a1;
      break;
    case 1:
      dev = fx.b;
      break;
    case 2:
      dev = fx.a;  // the whole disk: nothing mounted on it
      break;
    case 3:
      dev = MKDEV(SNX_BLK_MAJOR, fx.live.id);
      break;
    case 4:
      dev = 0;
      break;
    default:
      ssr->major = (int32_t)in.u32();
      ssr->minor = (int32_t)in.u32();
      return;
  }
  ssr->major = (int32_t)MAJOR(dev);
  ssr->minor = (int32_t)MINOR(dev);
}

int32_t pick_size(fuzz_input &in, int32_t plausible, size_t entry) {
  switch (in.below(9)) {
    case 0:
      return plausible;
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return -1;
    case 4:
      return INT_MIN;
    case 5:
      return INT_MAX;
    case 6:  // about where the allocation stops being possible
      return (int32_t)(KMALLOC_MAX_SIZE / entry) + (int32_t)in.below(3) - 1;
    case 7:
      return (int32_t)in.below(4096);
    default:
      return (int32_t)in.u32();
  }
}

// A string field: a plausible text, empty, or filled to its end without a terminating NUL.
void pick_string(fuzz_input &in, char *field, size_t len, const std::string &plausible) {
  switch (in.below(4)) {
    case 0:
      snprintf(field, len, "%s", plausible.c_str());
      break;
    case 1:
      field[0] = 0;
      break;
    case 2:
      memset(field, 'A' + in.below(26), len);
      break;
    default:
      in.bytes(field, std::min<size_t>(len, in.below(64)));
      break;
  }
}

void fill_ssr(fuzz_input &in, struct snap_shot_request *ssr, const std::vector<int> &ids) {
  ssr->id = pick_id(in, ids);
  pick_device(in, ssr);
  static const int32_t modes[] = {USER_SPACE_FILE, USER_SPACE_FILE | CHANGE_TRACKING, 0,
                                  CHANGE_TRACKING, SESSION_STARTED | USER_SPACE_FILE};
  unsigned m = in.below(6);
  ssr->mode = m < 5 ? modes[m] : (int32_t)in.u32();
  pick_string(in, ssr->device_name, sizeof(ssr->device_name), fx.a1_name);
  pick_string(in, ssr->device_path, sizeof(ssr->device_path), "/dev/" + fx.a1_name);
  switch (in.below(3)) {
    case 0:
      pick_string(in, ssr->backing_file, sizeof(ssr->backing_file),
                  fx.dir + "/fz" + std::to_string(in.below(4)));
      break;
    case 1:  // the live session's: in use
      snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", fx.live_base.c_str());
      break;
    default:
      memset(ssr->backing_file, 'b', sizeof(ssr->backing_file));
      break;
  }
  pick_string(in, ssr->backing_dev, sizeof(ssr->backing_dev), "");
}

placement pick_placement(fuzz_input &in) {
  // Mostly whole, so that later fields and commands get reached.
  unsigned p = in.below(12);
  return p < 8 ? PLACE_WHOLE : (placement)(p - 7);
}

// Aims a pointer field at a buffer of `needed` bytes (what the record's size asks for, or -1
// when that is no possible allocation) placed as the input says.
const ubuf &place_array(fuzz_input &in, long long needed) {
  placement kind = pick_placement(in);
  size_t len;
  if (needed >= 0 && needed <= (long long)KMALLOC_MAX_SIZE)
    len = (size_t)needed;
  else
    len = in.below(4096);
  size_t short_len = len ? in.below((uint32_t)std::min<size_t>(len, 1u << 20)) : 0;
  if (kind == PLACE_SHORT && len == 0)
    kind = PLACE_WHOLE;
  return place(kind, nullptr, len, short_len, in);
}

struct prepared {
  unsigned int code;
  const command *known;  // the command this code is, or resembles
  bool exact;
  std::vector<uint8_t> rec;
  const ubuf *record = nullptr;
  const ubuf *array = nullptr;
  long long array_needed = -1;
};

unsigned int pick_code(fuzz_input &in, const command **known, bool *exact) {
  unsigned how = in.below(8);
  const command &c = commands[in.below(kCommands)];
  *known = &c;
  *exact = false;
  switch (how) {
    case 5:  // other size bits
      return (c.code & ~(0x3fffU << 16)) | ((in.u16() & 0x3fffU) << 16);
    case 6:  // other direction bits, or a neighbouring number
      if (in.u8() & 1)
        return (c.code & ~(3U << 30)) | ((in.below(3) + 2) % 4 << 30);
      return c.code + (in.u8() & 1 ? 1 : -1);
    case 7:
      *known = &commands[in.below(kCommands)];
      return in.u32();
    default:
      *exact = true;
      return c.code;
  }
}

prepared decode(fuzz_input &in, const std::vector<int> &ids) {
  prepared p;
  p.code = pick_code(in, &p.known, &p.exact);
  if (!p.exact) {
    for (const command &c : commands)
      if (c.code == p.code) {
        p.known = &c;
        p.exact = true;
      }
  }
  record_type t = p.known->type;
  p.rec.assign(record_size(t), 0);
  void *r = p.rec.data();
  switch (t) {
    case REC_SSR:
      fill_ssr(in, (struct snap_shot_request *)r, ids);
      break;
    case REC_SX_LIST:
      if (in.below(2))
        in.bytes(r, p.rec.size());
      break;
    case REC_STRING: {
      auto *gs = (struct get_string *)r;
      gs->id = pick_id(in, ids);
      if (in.below(2))
        memset(gs->string, 's', sizeof(gs->string));
      break;
    }
    case REC_CRR:
    case REC_CRR2: {
      auto *crr = (struct change_recrod_request *)r;
      crr->size = pick_size(
          in, 0,
          t == REC_CRR ? sizeof(struct change_record_usr) : sizeof(struct change_record_usr_v2));
      crr->tracking = (int32_t)in.u8();
      crr->inqueue = (int32_t)in.u8();
      break;
    }
    case REC_SL2:
      ((struct session_list_request *)r)->size =
          pick_size(in, SNX_MAX_SESSIONS, sizeof(struct session_list));
      break;
    case REC_SET_COW: {
      auto *sc = (struct set_cow_file *)r;
      sc->id = pick_id(in, ids);
      sc->fd = (int32_t)in.u32();
      pick_string(in, sc->backing_file, sizeof(sc->backing_file), fx.live_base);
      break;
    }
    case REC_ZT: {
      auto *zt = (struct zt_thread_info *)r;
      zt->id = (int32_t)in.u8();
      zt->session_id = pick_id(in, ids);
      zt->file_fd = in.below(4) ? fx.scratch_fd : (int32_t)in.u32();
      zt->buffer_size = pick_size(in, 2 * kBlock, 1);
      break;
    }
    default:
      break;
  }
  // A few stray bytes anywhere in the record; the pointer fields are aimed below, from the
  // sizes as they then stand.
  for (unsigned pokes = in.below(4); pokes > 0 && t != REC_NONE && (in.u8() & 1); pokes--)
    p.rec[in.below((uint32_t)p.rec.size())] = in.u8();
  switch (t) {
    case REC_CRR:
    case REC_CRR2: {
      auto *crr = (struct change_recrod_request *)r;
      long long entry =
          t == REC_CRR ? sizeof(struct change_record_usr) : sizeof(struct change_record_usr_v2);
      p.array_needed = crr->size >= 0 ? crr->size * entry : -1;
      p.array = &place_array(in, p.array_needed);
      crr->cru = (struct change_record_usr *)p.array->addr;
      break;
    }
    case REC_SL2: {
      auto *req = (struct session_list_request *)r;
      p.array_needed =
          req->size >= 0 ? (long long)req->size * (long long)sizeof(struct session_list) : -1;
      p.array = &place_array(in, p.array_needed);
      req->sl = (struct session_list *)p.array->addr;
      break;
    }
    case REC_ZT: {
      auto *zt = (struct zt_thread_info *)r;
      p.array_needed = zt->buffer_size >= 0 ? zt->buffer_size : -1;
      p.array = &place_array(in, p.array_needed);
      zt->user_addr = p.array->addr;
      break;
    }
    default:
      break;
  }
  placement kind = pick_placement(in);
  size_t short_len = in.below((uint32_t)p.rec.size());
  p.record = &place(kind, p.rec.data(), p.rec.size(), short_len, in);
  return p;
}

// --- Running one command ---

bool readable(const ubuf *u) {
  return u->kind == PLACE_WHOLE || u->kind == PLACE_READONLY;
}

bool error_logged() {
  for (const klog_entry &e : klog_read())
    if (e.level <= LOGLEVEL_ERR)
      return true;
  return false;
}

// Failures the driver reports with no message by design: a record it could not copy in or back
// where the command has no message for that, and a lookup that found no session.
bool may_fail_silently(const prepared &p, const std::vector<int> &ids) {
  if (!p.exact)
    return false;
  const void *r = p.rec.data();
  switch (p.known->code) {
    case IOCTL_STOP_SX:
      return p.record->kind == PLACE_READONLY;
    case IOCTL_GET_SX_LIST:
      return !readable(p.record);
    case IOCTL_GET_SX_LIST2:
    case IOCTL_GET_SX_DEV:
      return readable(p.record);
    case IOCTL_GET_SX_LIST_COUNT:
      return true;
    case IOCTL_GET_DEV_PATH:
    case IOCTL_GET_BACKING_FILE:
      return p.record->kind == PLACE_WHOLE;
    case IOCTL_THREAD_WAIT_TIMEOUT: {
      int id = ((const struct snap_shot_request *)r)->id;
      for (int s : ids)
        if (s == id)
          return false;
      return readable(p.record);
    }
    default:
      return false;
  }
}

// One entry per session in start order, the caller's bytes everywhere else.
void check_session_list(const prepared &p, const std::vector<int> &ids) {
  const auto *got = (const struct session_list *)p.record->data;
  const auto *sent = (const struct session_list *)p.rec.data();
  for (size_t i = 0; i < SNX_SX_LIST_ENTRIES; i++) {
    if (i < ids.size()) {
      if (got[i].id != ids[i] || got[i].changed_blocks != sent[i].changed_blocks ||
          got[i].block_size != kBlock)
        agent_die(kProgram, "GetSXList entry %zu: id %d block size %llu, expected %d and %u", i,
                  got[i].id, (unsigned long long)got[i].block_size, ids[i], kBlock);
    } else if (memcmp(&got[i], &sent[i], sizeof(got[i]))) {
      agent_die(kProgram, "GetSXList changed entry %zu past the last session", i);
    }
  }
}

// A text at the start of a field, its NUL, and the caller's bytes after it.
void check_text(const char *what, const char *got, const char *sent, size_t len,
                const std::string &want) {
  if (strcmp(got, want.c_str()) ||
      memcmp(got + want.size() + 1, sent + want.size() + 1, len - want.size() - 1))
    agent_die(kProgram,
              "%s of the live session is \"%.64s\", expected \"%s\" and the bytes after it kept",
              what, got, want.c_str());
}

// What the queries answer about the live session, which is healthy and the first on its origin.
void check_live_answers(const prepared &p, int r) {
  if (fx.live_stopped || fx.worker_ended)
    return;
  const void *got = p.record->data;
  const void *sent = p.rec.data();
  switch (p.code) {
    case IOCTL_GET_BACKING_FILE:
    case IOCTL_GET_DEV_PATH:
    case IOCTL_GET_SESSION_ERROR: {
      const auto *g = (const struct get_string *)got;
      const auto *s = (const struct get_string *)sent;
      if (s->id != fx.live.id)
        return;
      if (p.code == IOCTL_GET_BACKING_FILE) {
        check_text("GetBackingFile", g->string, s->string, sizeof(g->string), fx.live.backing_path);
      } else if (p.code == IOCTL_GET_DEV_PATH) {
        check_text("GetDevPath", g->string, s->string, sizeof(g->string), "/dev/" + fx.a1_name);
      } else {
        static const char zeros[SNX_ERROR_MSG_LEN] = {};
        if (memcmp(g->string, zeros, sizeof(zeros)) ||
            memcmp(g->string + SNX_ERROR_MSG_LEN, s->string + SNX_ERROR_MSG_LEN,
                   sizeof(g->string) - SNX_ERROR_MSG_LEN))
          agent_die(kProgram, "GetSessionError of the healthy live session is \"%.64s\"",
                    g->string);
      }
      break;
    }
    case IOCTL_GET_SX_DEV: {
      const auto *g = (const struct snap_shot_request *)got;
      const auto *s = (const struct snap_shot_request *)sent;
      if (s->major != (int32_t)MAJOR(fx.a1) || s->minor != (int32_t)MINOR(fx.a1))
        return;
      if (r != 0 || g->id != fx.live.id ||
          memcmp((const char *)g + sizeof(g->id), (const char *)s + sizeof(s->id),
                 sizeof(*g) - sizeof(g->id)))
        agent_die(kProgram,
                  "GetSXDev of the live origin gave %d with id %d, expected snx%d and nothing else "
                  "changed",
                  r, g->id, fx.live.id);
      break;
    }
    default:
      break;
  }
}

void check_result(const prepared &p, int r, int err, const std::vector<int> &ids) {
  unsigned int code = p.code;
  check_canaries(*p.record, "record", code);
  if (p.array)
    check_canaries(*p.array, "array", code);
  if (r < 0 && !error_logged() && !may_fail_silently(p, ids))
    agent_die(kProgram,
              "command %#x (like %#x, %s, record placed as %d) failed (errno %d) without a message",
              code, p.known->code, p.exact ? "exact" : "neighbour", p.record->kind, err);
  if (!p.exact) {
    if (r != -1 || err != EPERM)
      agent_die(kProgram, "unknown command %#x returned %d, errno %d", code, r, err);
    return;
  }
  bool whole = p.record->kind == PLACE_WHOLE;
  switch (code) {
    case IOCTL_START_SX:
      if (r != -1 || err != 255)
        agent_die(kProgram, "StartSX returned %d, errno %d", r, err);
      break;
    case IOCTL_SET_COW_FILE:
      if (r != 1)
        agent_die(kProgram, "SetCowFile returned %d", r);
      break;
    case IOCTL_UNBLOCK_CHANGE_RECORDS:
    case IOCTL_LIST_LOCKS:
    case IOCTL_ERROR_CTS:
      if (r != 0)
        agent_die(kProgram, "command %#x returned %d", code, r);
      break;
    case IOCTL_RUN_IO_THREAD:
      if (r != (readable(p.record) ? 0 : 1))
        agent_die(kProgram, "RunIOThread returned %d for a record placed as %d at %#lx", r,
                  p.record->kind, p.record->addr);
      break;
    case IOCTL_GET_SESSION_ERROR:
      if ((r == 0) != whole)
        agent_die(kProgram, "GetSessionError returned %d for a record placed as %d", r,
                  p.record->kind);
      break;
    case IOCTL_GET_VERSION: {
      if ((r == 0) != whole)
        agent_die(kProgram, "GetVersion returned %d for a record placed as %d", r, p.record->kind);
      const auto *vi = (const struct version_info *)p.record->data;
      if (whole && (vi->major != SNX_VERSION_MAJOR || vi->minor != SNX_VERSION_MINOR ||
                    vi->maint != SNX_VERSION_MAINT || vi->build != SNX_VERSION_BUILD))
        agent_die(kProgram, "GetVersion wrote another version");
      break;
    }
    case IOCTL_GET_SX_LIST_COUNT:
      if ((r == 0) != whole)
        agent_die(kProgram, "GetSXListCount returned %d for a record placed as %d", r,
                  p.record->kind);
      if (whole && *(const int *)p.record->data != (int)ids.size())
        agent_die(kProgram, "GetSXListCount says %d sessions, the list has %zu",
                  *(const int *)p.record->data, ids.size());
      break;
    case IOCTL_GET_SX_LIST:
      if ((r == 0) != whole)
        agent_die(kProgram, "GetSXList returned %d for a record placed as %d", r, p.record->kind);
      if (whole)
        check_session_list(p, ids);
      break;
    default:
      break;
  }
  if (whole && r >= 0)
    check_live_answers(p, r);
}

// --- What each command was seen to refuse (SNX_FUZZ_STATS=1 prints it at exit) ---

enum bad_case {
  BAD_RECORD_SHORT,
  BAD_RECORD_READONLY,
  BAD_RECORD_UNMAPPED,
  BAD_RECORD_WILD,
  BAD_ARRAY,  // a pointer field aimed short, read-only, unmapped or wild
  BAD_NEGATIVE_SIZE,
  BAD_HUGE_SIZE,  // more than one allocation can hold
  BAD_UNTERMINATED,
  BAD_CASES,
};
const char *const bad_case_names[BAD_CASES] = {
    "record short",      "record read-only", "record unmapped", "record wild",
    "pointer field bad", "negative size",    "huge size",       "unterminated string"};

struct outcome {
  unsigned long sent, failed, logged, failed_unlogged;  // failed: a negative result
};
// Index kCommands counts the codes that are none of the driver's.
outcome stats[kCommands + 1][BAD_CASES];

bool unterminated(const char *field, size_t len) {
  return !memchr(field, 0, len);
}

void count_outcome(const prepared &p, int r, bool logged) {
  bool bad[BAD_CASES] = {};
  const void *rec = p.rec.data();
  switch (p.record->kind) {
    case PLACE_SHORT:
      bad[BAD_RECORD_SHORT] = true;
      break;
    case PLACE_READONLY:
      bad[BAD_RECORD_READONLY] = true;
      break;
    case PLACE_UNMAPPED:
      bad[BAD_RECORD_UNMAPPED] = true;
      break;
    case PLACE_WILD:
      bad[BAD_RECORD_WILD] = true;
      break;
    default:
      break;
  }
  if (p.array && p.array->kind != PLACE_WHOLE)
    bad[BAD_ARRAY] = true;
  if (p.array) {
    int32_t size = p.known->type == REC_ZT ? ((const struct zt_thread_info *)rec)->buffer_size
                                           : *(const int32_t *)rec;
    bad[BAD_NEGATIVE_SIZE] = size < 0;
    bad[BAD_HUGE_SIZE] = p.array_needed > (long long)KMALLOC_MAX_SIZE;
  }
  if (p.known->type == REC_SSR) {
    const auto *ssr = (const struct snap_shot_request *)rec;
    bad[BAD_UNTERMINATED] = unterminated(ssr->device_name, sizeof(ssr->device_name)) ||
                            unterminated(ssr->device_path, sizeof(ssr->device_path)) ||
                            unterminated(ssr->backing_file, sizeof(ssr->backing_file)) ||
                            unterminated(ssr->backing_dev, sizeof(ssr->backing_dev));
  } else if (p.known->type == REC_STRING) {
    const auto *gs = (const struct get_string *)rec;
    bad[BAD_UNTERMINATED] = unterminated(gs->string, sizeof(gs->string));
  } else if (p.known->type == REC_SET_COW) {
    const auto *sc = (const struct set_cow_file *)rec;
    bad[BAD_UNTERMINATED] = unterminated(sc->backing_file, sizeof(sc->backing_file));
  }
  size_t row = p.exact ? (size_t)(p.known - commands) : kCommands;
  for (int c = 0; c < BAD_CASES; c++) {
    if (!bad[c])
      continue;
    outcome &o = stats[row][c];
    o.sent++;
    o.failed += r < 0;
    o.logged += logged;
    o.failed_unlogged += r < 0 && !logged;
  }
}

const char *const command_names[kCommands + 1] = {"StartSX",
                                                  "StopSX",
                                                  "GetSXList",
                                                  "GetSXDev",
                                                  "GetDevPath",
                                                  "GetBackingFile",
                                                  "GetSessionError",
                                                  "GetChangedRecords",
                                                  "UnblockChangeRecords",
                                                  "ListLocks",
                                                  "GetVersion",
                                                  "GetSXList2",
                                                  "GetSXListCount",
                                                  "Unload",
                                                  "ErrorCTS",
                                                  "SetCowFile",
                                                  "StartSX2",
                                                  "RunIOThread",
                                                  "ThreadWaitTimeout",
                                                  "NoThreadShutdown",
                                                  "GetChangedRecordsV2",
                                                  "(unknown code)"};

void print_stats() {
  fprintf(stderr,
          "cmd_fuzzer: command, bad input: sent, negative result, error logged, negative "
          "result without an error logged\n");
  for (size_t row = 0; row <= kCommands; row++)
    for (int c = 0; c < BAD_CASES; c++) {
      const outcome &o = stats[row][c];
      if (o.sent)
        fprintf(stderr, "  %-22s %-20s %8lu %8lu %8lu %8lu\n", command_names[row],
                bad_case_names[c], o.sent, o.failed, o.logged, o.failed_unlogged);
    }
}

// Lends a worker to session `id` from a thread of its own, with the scratch file and buffer:
// it returns at once for a session that has a worker, and otherwise serves the session until
// the end of the input stops it.
void lend_helper(int32_t id) {
  auto *ti = new zt_thread_info{};
  ti->session_id = id;
  ti->file_fd = fx.scratch_fd;
  ti->buffer_size = (int32_t)kStagingBytes;
  ti->user_addr = (uint64_t)(uintptr_t)fx.scratch_staging->data();
  fx.helpers.emplace_back([ti] {
    fx.agent.transport->ctl_ioctl(fx.agent.ctl, IOCTL_RUN_IO_THREAD, ti);
    delete ti;
  });
}

// Whether `id` is a session other than the live one; once the live one was stopped, a session
// the input started may have its id.
bool is_extra(int id, const std::vector<int> &ids) {
  if (id == fx.live.id && !fx.live_stopped && !fx.worker_ended)
    return false;
  for (int s : ids)
    if (s == id)
      return true;
  return false;
}

// Decodes a command and does what must come before it: false when it is not to run here (an
// Unload let pass, or a RunIOThread that went to a thread of its own).
bool prepare(fuzz_input &in, const std::vector<int> &ids, prepared *out) {
  prepared &p = *out;
  p = decode(in, ids);
  if (!p.exact)
    return true;
  switch (p.code) {
    case IOCTL_UNLOAD:
      // It takes everything down, and the fixture is rebuilt after it: now and then.
      return in.below(16) == 0;
    case IOCTL_STOP_SX:
      // Its worker leaves a moment after the stop returns: the end of the input must not take
      // the session for live meanwhile.
      if (readable(p.record) && ((const struct snap_shot_request *)p.rec.data())->id == fx.live.id)
        fx.live_stopped = true;
      return true;
    case IOCTL_GET_CHANGED_RECORDS:
    case IOCTL_GET_CHANGED_RECORDS_V2:
      // A fetch sleeps until its batch is queued; a pending release lets it return what there
      // is.
      unblock_fetches();
      return true;
    case IOCTL_THREAD_WAIT_TIMEOUT:
      // It waits 30 s for a worker to attach: one is lent first, so that it never has to.
      if (readable(p.record)) {
        int32_t id = ((const struct snap_shot_request *)p.rec.data())->id;
        if (is_extra(id, ids) || id == fx.live.id)
          lend_helper(id);
      }
      return true;
    case IOCTL_RUN_IO_THREAD:
      // A usable buffer makes this thread the worker of a session with none, until the session
      // stops: such a command runs on a thread of its own, unchecked.
      if (readable(p.record) &&
          is_extra(((const struct zt_thread_info *)p.rec.data())->session_id, ids)) {
        unsigned long addr = p.record->addr;
        fx.helpers.emplace_back([addr] {
          fx.agent.transport->ctl_ioctl(fx.agent.ctl, IOCTL_RUN_IO_THREAD, (void *)addr);
        });
        return false;
      }
      return true;
    default:
      return true;
  }
}

bool is_fetch(const prepared &p) {
  return p.exact && (p.code == IOCTL_GET_CHANGED_RECORDS || p.code == IOCTL_GET_CHANGED_RECORDS_V2);
}

// A command that can make the thread sending it a worker: a RunIOThread whose record the driver
// can read. A session without a worker, such as one the other command of a pair starts at that
// moment, keeps that thread in the driver until the session stops.
bool may_become_worker(const prepared &p) {
  return p.exact && p.code == IOCTL_RUN_IO_THREAD && readable(p.record);
}

// The buffers of a racing command that may still be in the driver when the pair is over; checked
// at the end of the input, once every helper is joined.
struct late_check {
  const ubuf *record, *array;
  unsigned int code;
};
std::vector<late_check> late_checks;

void check_buffers(const ubuf *record, const ubuf *array, unsigned int code) {
  check_canaries(*record, "record", code);
  if (array)
    check_canaries(*array, "array", code);
}

// Two commands at once from two threads. Only what holds whatever the interleaving is checked:
// no byte outside either record changes, and both return. A second fetch would find the release
// taken by the first, and a worker lent for a wait may find its session stopped by the other
// command: neither pairs. A command that may become a worker is not waited for here: its thread
// is a helper, which the end of the input joins once it has stopped the sessions the input
// started.
void run_pair(fuzz_input &in, const std::vector<int> &ids) {
  prepared a, b;
  bool run_a = prepare(in, ids, &a);
  bool run_b = prepare(in, ids, &b);
  bool pairs = run_a && run_b && !(is_fetch(a) && is_fetch(b)) &&
               !(a.exact && a.code == IOCTL_THREAD_WAIT_TIMEOUT) &&
               !(b.exact && b.code == IOCTL_THREAD_WAIT_TIMEOUT);
  if (!pairs)
    return;
  // Shared with threads that may outlive this call.
  auto ready = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> racing;
  for (const prepared *p : {&a, &b}) {
    unsigned int code = p->code;
    unsigned long addr = p->record->addr;
    std::thread t([ready, code, addr] {
      ready->fetch_add(1);
      while (ready->load() < 2)
        std::this_thread::yield();
      fx.agent.transport->ctl_ioctl(fx.agent.ctl, code, (void *)addr);
    });
    if (may_become_worker(*p)) {
      fx.helpers.push_back(std::move(t));
      late_checks.push_back({p->record, p->array, code});
    } else {
      racing.push_back(std::move(t));
    }
  }
  for (std::thread &t : racing)
    t.join();
  for (const prepared *p : {&a, &b})
    if (!may_become_worker(*p))
      check_buffers(p->record, p->array, p->code);
}

void run_command(fuzz_input &in) {
  std::vector<int> ids = session_ids();
  if (in.below(8) == 0) {
    run_pair(in, ids);
    return;
  }
  prepared p;
  if (!prepare(in, ids, &p))
    return;
  klog_clear();
  errno = 0;
  int r = fx.agent.transport->ctl_ioctl(fx.agent.ctl, p.code, (void *)p.record->addr);
  int err = r < 0 ? errno : 0;
  count_outcome(p, r, error_logged());
  check_result(p, r, err, ids);
}

// Waits for every helper of the input, each a worker whose session is gone by now or a command
// that returns by itself, then checks the buffers of those that raced.
void join_helpers() {
  for (std::thread &t : fx.helpers)
    t.join();
  fx.helpers.clear();
  for (const late_check &c : late_checks)
    check_buffers(c.record, c.array, c.code);
  late_checks.clear();
}

// Stops the sessions the input started, lets their workers go, and rebuilds what the input
// took down.
void end_input() {
  if (atomic_read(&shutdown_requested)) {
    join_helpers();
    reload_fixture();
    take_levels();
    check_live_sessions();
    take_levels();
    return;
  }
  // A live session that lost its worker was stopped by the input, and its id may have gone to
  // a session the input started since: that one goes as well.
  bool live = !fx.worker_ended && !fx.live_stopped;
  fx.live_stopped = false;
  for (int id : session_ids()) {
    if (id == fx.live.id && live)
      continue;
    auto ssr = std::make_unique<struct snap_shot_request>();
    ssr->id = id;
    ioctl_or_die(IOCTL_STOP_SX, ssr.get(), "StopSX of a session the input started");
  }
  join_helpers();
  if (!live) {
    end_live_session();
    start_live_session();
    check_live_sessions();
    take_levels();
  }
  if (platform_bios_in_use() != fx.bios_level || platform_pages_in_use() != fx.pages_level)
    agent_die(kProgram,
              "with no I/O in flight %ld bios and %ld pages are in use, %ld and %ld before",
              platform_bios_in_use(), platform_pages_in_use(), fx.bios_level, fx.pages_level);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  if (getenv("SNX_FUZZ_STATS"))
    atexit(print_stats);
  build_fixture();
  check_live_sessions();
  take_levels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  int n = 1 + (int)in.below(kMaxCommands);
  for (int i = 0; i < n && !in.empty(); i++)
    run_command(in);
  end_input();
  free_buffers();
  if (++fx.inputs % kCheckEvery == 0) {
    check_live_sessions();
    take_levels();
  }
  return 0;
}

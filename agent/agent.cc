/*
 * Drives the snapshot driver from user space through the function table in `a->transport`, while
 * origins, backing files and staging buffers are made here directly. Commands meet in
 * agent_command, which logs a failure and keeps errno for the caller. Loading comes first, then
 * opening the control device, whose handle agent_command uses; a start then yields the session id
 * and backing path that the later steps need. A lent thread sits inside RunIOThread and reports
 * back through the promises of its agent_worker. `ctl`, `loaded`, the session id and the backing
 * descriptor record what is still up, and agent_teardown reads them to decide what to undo.
 */
#include "agent/agent.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"
#include "platform/printk.h"
#include "platform/sched.h"

// Logs one failed step. Any thread; the sink serialises itself (stdio does).
static void agent_log(struct agent *a, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void agent_log(struct agent *a, const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // The size passed is one below the buffer's, which leaves room for the newline. A 600-character
  // message is cut to 510 characters, the newline lands at index 510 and the terminator at 511.
  int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  // vsnprintf returns the length before cutting, 600 in that case, so the stored text is measured
  // instead of using `n`.
  size_t len = std::min(strlen(line), sizeof(line) - 2);
  line[len] = '\n';
  line[len + 1] = '\0';
  if (a->log)
    a->log(a->log_arg, line);
  else
    fprintf(stderr, "snx agent: %s", line);
}

void agent_init(struct agent *a, const struct agent_transport *transport, agent_log_fn log,
                void *log_arg) {
  a->transport = transport;
  a->log = log;
  a->log_arg = log_arg;
  a->ctl = -1;
  a->loaded = false;
}

int agent_load(struct agent *a) {
  int r = a->transport->load();
  if (r)
    agent_log(a, "loading the driver failed: %s", strerror(-r));
  else
    a->loaded = true;
  return r;
}

int agent_unload(struct agent *a) {
  int r = a->transport->unload();
  if (r)
    agent_log(a, "unloading the driver failed: %s", strerror(-r));
  else
    a->loaded = false;
  // After a failed unload `loaded` stays true, so a later agent_teardown tries again.
  return r;
}

int agent_open(struct agent *a) {
  int h = a->transport->ctl_open();
  if (h < 0)
    agent_log(a, "opening the control device failed: %s", strerror(errno));
  else
    a->ctl = h;
  return h;
}

int agent_close(struct agent *a) {
  int r = a->transport->ctl_close(a->ctl);
  if (r < 0)
    agent_log(a, "closing the control device failed: %s", strerror(errno));
  // The handle is forgotten even when the close failed, so agent_teardown does not close the same
  // one twice.
  a->ctl = -1;
  return r;
}

int agent_command(struct agent *a, const char *what, unsigned int code, void *record) {
  int r = a->transport->ctl_ioctl(a->ctl, code, record);
  if (r < 0) {
    // Logging may run a caller's callback or stdio, and either can change errno. It is saved and
    // put back because agent_lend_worker and agent_teardown read it after this returns.
    int e = errno;
    agent_log(a, "%s failed: %s", what, strerror(e));
    errno = e;
  }
  return r;
}

int agent_origin_create(struct agent *a, const struct agent_origin_config &config,
                        struct agent_origin *o) {
  struct sim_disk_config disk_config;
  // An existing image is a whole disk, so a configured partition start is dropped here and the
  // later tests of `start` need no second check.
  const sector_t start = config.existing ? 0 : config.partition_start;
  sector_t sectors = config.sectors;
  std::unique_ptr<sim_disk_backend> backend;
  *o = {};
  if (config.existing) {
    // Replaces the configured `sectors` with the image's own size.
    int r = file_backend_open(config.existing, &backend, &sectors);
    if (r) {
      agent_log(a, "opening '%s' as the origin failed: %s", config.existing, strerror(-r));
      return r;
    }
    disk_config.sectors = sectors;
  } else {
    // Unless told otherwise, a partition has as much room on its disk after it as before it.
    disk_config.sectors = config.disk_sectors ? config.disk_sectors : sectors + 2 * start;
    if (start)
      disk_config.partitions = {{start, sectors}};
  }
  disk_config.physical_block_size = config.physical_block_size;
  if (backend)
    o->disk = sim_disk_create(disk_config, std::move(backend));
  else
    o->disk = config.image ? sim_disk_create_file(config.image, disk_config)
                           : sim_disk_create_memory(disk_config);
  if (!o->disk) {
    agent_log(a, "making the origin's disk failed");
    return -ENOMEM;
  }
  // Index 0 is the whole disk and 1 its first partition.
  o->dev = sim_disk_devt(o->disk, start ? 1 : 0);
  o->first_sector = start;
  o->sectors = sectors;
  int r = 0;
  // The fill goes straight to the disk, so it has to come before the mount; afterwards it would
  // overwrite blocks beneath a mounted file system. Each byte is the low byte of one generator
  // output, so the same seed and size give the same data.
  if (config.fill) {
    std::vector<char> data(sectors * SECTOR_SIZE);
    std::mt19937_64 rng(config.fill_seed);
    for (auto &b : data)
      b = (char)rng();
    r = sim_disk_write(o->disk, start, data.data(), data.size());
    if (r)
      agent_log(a, "filling the origin failed: %s", strerror(-r));
  }
  if (!r && config.fs_blocksize) {
    r = simfs_mount(o->dev, config.fs_blocksize, config.fs_flags, &o->fs);
    if (r)
      agent_log(a, "mounting the origin's file system failed: %s", strerror(-r));
  }
  // The mount is the last step that can fail, so only the disk needs undoing. Clearing `*o` lets a
  // later agent_origin_destroy find nothing to do.
  if (r) {
    sim_disk_destroy(o->disk);
    *o = {};
  }
  return r;
}

int agent_origin_destroy(struct agent *a, struct agent_origin *o) {
  int r = 0;
  // The file system sits on the disk and must go first. Both pointers are cleared, which makes a
  // second call harmless.
  if (o->fs) {
    r = simfs_unmount(o->fs);
    if (r)
      agent_log(a, "unmounting the origin's file system failed: %s", strerror(-r));
    o->fs = nullptr;
  }
  if (o->disk)
    sim_disk_destroy(o->disk);
  o->disk = nullptr;
  return r;
}

int agent_start(struct agent *a, dev_t origin, int mode, const std::string &backing_base,
                struct agent_session *s, const char *device_path, const char *device_name) {
  // make_unique zeroes the record, so a device path or name that was not given stays an empty
  // string. Longer strings are cut to their fields by snprintf.
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int)MAJOR(origin);
  ssr->minor = (int)MINOR(origin);
  ssr->mode = mode;
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing_base.c_str());
  if (device_path)
    snprintf(ssr->device_path, sizeof(ssr->device_path), "%s", device_path);
  if (device_name)
    snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", device_name);
  int r = agent_command(a, "StartSX2", IOCTL_START_SX2, ssr.get());
  // Id and backing path change only on a result of 0. The record moves into the session either
  // way, so a caller can inspect it after a refusal too.
  if (r == 0) {
    char name[SNX_PATH_LEN];
    s->id = ssr->id;
    // Builds the name from the id the driver assigned: base "/tmp/d/backing" and id 1 give
    // "/tmp/d/backing.cow_snx1".
    snprintf(name, sizeof(name), SNX_BACKING_FILE_FMT, backing_base.c_str(), s->id);
    s->backing_path = name;
  }
  s->record = std::move(ssr);
  return r;
}

int agent_open_backing(struct agent *a, struct agent_session *s, bool exclusive) {
  // With `exclusive`, an existing file makes the open fail with EEXIST; without it, old contents
  // are discarded.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  s->backing_fd = open(s->backing_path.c_str(), flags, 0600);
  if (s->backing_fd < 0) {
    int e = errno;
    agent_log(a, "opening the backing file %s failed: %s", s->backing_path.c_str(), strerror(e));
    errno = e;
    return -e;
  }
  return 0;
}

void agent_remove_backing(struct agent_session *s) {
  if (s->backing_fd >= 0)
    close(s->backing_fd);
  s->backing_fd = -1;
  // The path is cleared after the unlink, so a second call removes nothing. agent_teardown only
  // closes the descriptor; deleting the file is left to this function.
  if (!s->backing_path.empty())
    unlink(s->backing_path.c_str());
  s->backing_path.clear();
}

int agent_wait_started(struct agent *a, int id) {
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = id;
  return agent_command(a, "ThreadWaitTimeout", IOCTL_THREAD_WAIT_TIMEOUT, ssr.get());
}

int agent_stop(struct agent *a, int id, std::string *backing) {
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = id;
  int r = agent_command(a, "StopSX", IOCTL_STOP_SX, ssr.get());
  // Copied whatever the result was. The record starts zeroed, so the name is empty unless the
  // command filled it in.
  if (backing)
    *backing = ssr->backing_file;
  return r;
}

agent_staging::agent_staging(int bytes) : size(bytes) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  // Rounds the lent size up to whole pages and adds a guard on both sides. With 4096-byte pages,
  // 5000 bytes become 8192 and the mapping is 24576 long.
  length = 2 * kGuard + ((size_t)bytes + page - 1) / page * page;
  void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  memory = map == MAP_FAILED ? nullptr : (char *)map;
  if (!memory)
    return;
  // The fixed seed makes the pattern repeatable. Random bytes, unlike zeroes, also reveal a stray
  // write of zeroes.
  std::mt19937 rng(5);
  for (size_t i = 0; i < length; i++)
    memory[i] = (char)rng();
  original.assign(memory, memory + length);
}

agent_staging::~agent_staging() {
  if (memory)
    munmap(memory, length);
}

bool agent_staging::guards_intact() const {
  // `memory` is tested first because a failed mapping leaves `original` empty, and stepping back
  // kGuard from its end would then be invalid.
  return memory && std::equal(memory, memory + kGuard, original.begin()) &&
         std::equal(memory + length - kGuard, memory + length, original.end() - kGuard);
}

bool agent_staging::untouched() const {
  return memory && std::equal(memory, memory + length, original.begin());
}

struct zt_thread_info agent_worker_info(int id, int worker_id, int fd,
                                        struct agent_staging *staging) {
  struct zt_thread_info ti = {};
  ti.id = worker_id;
  ti.session_id = id;
  ti.file_fd = fd;
  ti.buffer_size = staging->size;
  // The record carries a bare address, so the staging buffer must outlive the worker that uses it.
  ti.user_addr = (unsigned long)staging->data();
  return ti;
}

agent_worker::~agent_worker() {
  // Destroying a joinable std::thread terminates the process. The join blocks until the command
  // returns, and it keeps the promises alive for as long as the thread may set them.
  if (thread.joinable())
    thread.join();
}

void agent_lend_worker(struct agent *a, struct agent_worker *w, struct zt_thread_info ti,
                       std::function<void()> before) {
  // `ti` and `before` are copied into the thread, but `a` and `w` are plain pointers and must stay
  // valid until it ends. A worker can be lent only once, since setting a promise a second time
  // throws.
  w->thread = std::thread([a, w, ti, before]() mutable {
    w->tid_promise.set_value(current->pid);
    if (before)
      before();
    int r = agent_command(a, "RunIOThread", IOCTL_RUN_IO_THREAD, &ti);
    // Stored before the result is published, so whoever has seen the result also reads the
    // matching errno.
    w->error = r < 0 ? errno : 0;
    w->result_promise.set_value(r);
  });
}

bool agent_worker_returned(struct agent *a, struct agent_worker *w,
                           std::chrono::milliseconds timeout) {
  if (w->result.wait_for(timeout) == std::future_status::ready)
    return true;
  // A zero timeout is a plain poll, and finding the worker still busy is then not logged.
  if (timeout.count())
    agent_log(a, "the worker has not returned after %lld ms", (long long)timeout.count());
  return false;
}

int agent_worker_join(struct agent_worker *w) {
  // get() uses up the future, so call this once per worker and do not call agent_worker_returned
  // after it.
  int r = w->result.get();
  w->thread.join();
  return r;
}

dev_t agent_snap_dev(int id) {
  return MKDEV(SNX_BLK_MAJOR, id);
}

int agent_dev_open(struct agent *a, dev_t dev, fmode_t mode, struct transport_dev **out) {
  int r = a->transport->dev_open(dev, mode, out);
  if (r)
    agent_log(a, "opening device %u:%u failed: %s", MAJOR(dev), MINOR(dev), strerror(-r));
  return r;
}

ssize_t agent_dev_pread(struct agent *a, struct transport_dev *d, void *buf, size_t count,
                        loff_t offset) {
  // Device calls carry their error in the negative result, not in errno. A short count is returned
  // without a log line.
  ssize_t r = a->transport->dev_pread(d, buf, count, offset);
  if (r < 0)
    agent_log(a, "reading %zu bytes at %lld failed: %s", count, (long long)offset,
              strerror((int)-r));
  return r;
}

ssize_t agent_dev_pwrite(struct agent *a, struct transport_dev *d, const void *buf, size_t count,
                         loff_t offset) {
  ssize_t r = a->transport->dev_pwrite(d, buf, count, offset);
  if (r < 0)
    agent_log(a, "writing %zu bytes at %lld failed: %s", count, (long long)offset,
              strerror((int)-r));
  return r;
}

int agent_dev_flush(struct agent *a, struct transport_dev *d) {
  int r = a->transport->dev_flush(d);
  if (r)
    agent_log(a, "flushing failed: %s", strerror(-r));
  return r;
}

void agent_dev_close(struct agent *a, struct transport_dev *d) {
  a->transport->dev_close(d);
}

int agent_release_records(struct agent *a) {
  return agent_command(a, "UnblockChangeRecords", IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
}

// One fetch of either record width: the request types differ only in their `cru` pointer.
template <typename Request, typename Record>
static int agent_fetch(struct agent *a, const char *what, unsigned int code, int capacity,
                       std::vector<Record> *out, int *tracking, int *inqueue) {
  // The vector needs its full size before its address goes into the request, because the command
  // fills the records in place. Afterwards it is trimmed: capacity 256 and a result of 3 leave 3
  // records, and a result of -1 leaves none.
  out->assign(capacity, {});
  Request crr = {};
  crr.size = capacity;
  crr.cru = out->data();
  int n = agent_command(a, what, code, &crr);
  out->resize(n > 0 ? n : 0);
  if (tracking)
    *tracking = crr.tracking;
  if (inqueue)
    *inqueue = crr.inqueue;
  return n;
}

int agent_fetch_v2(struct agent *a, int capacity, std::vector<struct change_record_usr_v2> *out,
                   int *tracking, int *inqueue) {
  return agent_fetch<struct change_recrod_request_v2>(
      a, "GetChangedRecordsV2", IOCTL_GET_CHANGED_RECORDS_V2, capacity, out, tracking, inqueue);
}

int agent_fetch_v1(struct agent *a, int capacity, std::vector<struct change_record_usr> *out,
                   int *tracking, int *inqueue) {
  return agent_fetch<struct change_recrod_request>(
      a, "GetChangedRecords", IOCTL_GET_CHANGED_RECORDS, capacity, out, tracking, inqueue);
}

int agent_teardown(struct agent *a, struct agent_session *s, struct agent_origin *o) {
  int first = 0;
  // Keeps the first nonzero result while the remaining steps still run.
  auto note = [&first](int r) {
    if (r && !first)
      first = r;
  };
  if (s && s->id > 0) {
    int id = s->id;
    // Cleared before the stop, so a repeated teardown does not stop the same session again even if
    // this attempt fails.
    s->id = -1;
    note(agent_stop(a, id) < 0 ? -errno : 0);
  }
  if (s && s->backing_fd >= 0) {
    close(s->backing_fd);
    s->backing_fd = -1;
  }
  if (a->ctl >= 0)
    note(agent_close(a) < 0 ? -errno : 0);
  if (a->loaded)
    note(agent_unload(a));
  if (o)
    note(agent_origin_destroy(a, o));
  return first;
}

void agent_die(const char *program, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", program);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  // Kernel log entries are printed without an added newline. abort() then ends the process without
  // running destructors or agent_teardown.
  for (const klog_entry &e : klog_read())
    fprintf(stderr, "  klog <%d> %s", e.level, e.text.c_str());
  abort();
}

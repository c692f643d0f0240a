// The backup agent's steps, the one way code of this project acts as an agent: load the driver,
// set up an origin, start a session and open its backing file, lend the driver a worker thread
// with a staging buffer and wait for it, read and write the snapshot device, fetch change
// records, stop, and take it all down in unload order.
//
// Every step returns what the driver returned, in the form of the call it stands for (a
// command: its result, or -1 with errno; a block device or the module: -errno), and logs a
// failure to the agent's log. The steps do nothing besides the commands they name: a caller that
// needs an unusual command, record or order issues it through the agent's transport itself.
//
// Any number of threads may take steps of one agent at once, except agent_init, agent_load,
// agent_unload, agent_open, agent_close and agent_teardown, which change the agent itself.
#ifndef SNX_AGENT_AGENT_H
#define SNX_AGENT_AGENT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/inprocess_transport.h"
#include "agent/transport.h"
#include "control/snxdriver.h"
#include "platform/types.h"

struct sim_disk;
struct simfs;

// Where an agent's failures go, one line (ending in "\n") at a time; may be called from the
// threads the agent lends.
typedef void (*agent_log_fn)(void *arg, const char *line);

struct agent {
  const struct agent_transport *transport;  // constant
  agent_log_fn log;                         // constant; NULL: stderr
  void *log_arg;                            // constant
  // Changed only by the steps that change the agent, which no other step of it may overlap.
  int ctl;      // the control handle, -1 while none is open
  bool loaded;  // whether this agent loaded the module and has not removed it
};

// An agent on `transport` that has loaded nothing and opened nothing. Never sleeps.
void agent_init(struct agent *a, const struct agent_transport *transport = &inprocess_transport,
                agent_log_fn log = nullptr, void *log_arg = nullptr);

// Loads the module / removes it: 0 or -errno. May sleep.
int agent_load(struct agent *a);
int agent_unload(struct agent *a);
// Opens the control device into a->ctl / closes it: as ctl_open and ctl_close. May sleep.
int agent_open(struct agent *a);
int agent_close(struct agent *a);
// A command on a->ctl: its result, or -1 with errno; a failure is logged under `what`. May sleep.
int agent_command(struct agent *a, const char *what, unsigned int code, void *record);

// An origin: a simulated disk in memory or over an image file, the origin itself on the whole
// disk or on its first partition, optionally filled with data and with a file system mounted.
struct agent_origin_config {
  sector_t sectors = 0;         // of the origin itself
  const char *image = nullptr;  // image file to make; NULL: memory
  // An existing image file or block device to open read-write instead, as a whole disk of its
  // own size (`sectors`, `image`, the partition and the disk size are then not used); its data
  // is kept unless `fill` overwrites it.
  const char *existing = nullptr;
  sector_t partition_start = 0;  // 0: the whole disk; else partition 1 starts here
  sector_t disk_sectors = 0;     // 0: as much room after a partition as before it
  unsigned int physical_block_size = 512;
  unsigned int fs_blocksize = 0;  // a file system of this block size mounted; 0: none
  unsigned int fs_flags = 0;      // SIMFS_* mount flags
  bool fill = false;              // the origin filled with std::mt19937_64 bytes of fill_seed
  unsigned long long fill_seed = 0;
};

struct agent_origin {
  struct sim_disk *disk = nullptr;
  struct simfs *fs = nullptr;  // NULL: none mounted
  dev_t dev = 0;               // the origin: the disk or its partition
  sector_t first_sector = 0;   // of the origin on its disk
  sector_t sectors = 0;
};

// Makes the origin: 0, or -ENOMEM when the disk could not be made, the error of opening an
// existing image, or the error of the fill or the mount (what was made is taken down again). May
// sleep.
int agent_origin_create(struct agent *a, const struct agent_origin_config &config,
                        struct agent_origin *o);
// Unmounts and destroys what agent_origin_create made: 0, or the unmount's error (the disk is
// destroyed all the same). May sleep.
int agent_origin_destroy(struct agent *a, struct agent_origin *o);

// A session as the agent knows it.
struct agent_session {
  int id = -1;               // -1: none running
  std::string backing_path;  // the name the session keeps for its backing file
  int backing_fd = -1;       // the agent's open backing file; -1: none
  std::unique_ptr<struct snap_shot_request> record;  // as the start handed it back
};

// StartSX2 of `origin` with `mode` (USER_SPACE_FILE, with or without CHANGE_TRACKING), the
// backing file's base name and, when given, the origin's device path and name: the command's
// result. On success s->id, s->record and s->backing_path ("<base>.cow_snx<id>") are set. May
// sleep.
int agent_start(struct agent *a, dev_t origin, int mode, const std::string &backing_base,
                struct agent_session *s, const char *device_path = nullptr,
                const char *device_name = nullptr);
// Opens the session's backing file under the name it keeps into s->backing_fd, created or
// truncated (or, when `exclusive`, created where none is): 0 or -errno. May sleep.
int agent_open_backing(struct agent *a, struct agent_session *s, bool exclusive = false);
// Closes the backing file when it is open and removes it under the name the session keeps, as
// an agent does once the session has stopped; s->backing_fd and s->backing_path are then empty.
// May sleep.
void agent_remove_backing(struct agent_session *s);
// ThreadWaitTimeout of the session: the command's result. May sleep.
int agent_wait_started(struct agent *a, int id);
// StopSX of session `id`: the command's result; the backing file's name it hands back goes to
// *backing when given. May sleep.
int agent_stop(struct agent *a, int id, std::string *backing = nullptr);

// The staging buffer the agent lends with its worker: `size` bytes of whole pages of their own
// in the agent's memory (so that a caller may change their protection), between guard pages;
// all of it random bytes, of which the driver must never touch the guards.
// Its fields are constant once made; the driver writes only between the guards.
struct agent_staging {
  static constexpr size_t kGuard = 8192;
  char *memory;                // the mapping, guards included; NULL when it could not be made
  size_t length;               // of the mapping
  std::vector<char> original;  // the mapping as it was made
  int size;                    // what the driver is lent
  explicit agent_staging(int bytes);
  ~agent_staging();
  agent_staging(const agent_staging &) = delete;
  agent_staging &operator=(const agent_staging &) = delete;
  char *data() { return memory ? memory + kGuard : nullptr; }
  bool guards_intact() const;
  // Whether nothing at all was written.
  bool untouched() const;
};

// RunIOThread's record for worker `worker_id` of session `id`, with backing file `fd` and the
// staging buffer.
struct zt_thread_info agent_worker_info(int id, int worker_id, int fd,
                                        struct agent_staging *staging);

// A thread of the agent lent to the driver through RunIOThread, and the command's result. The
// promises are the lent thread's; everything else is its lender's.
struct agent_worker {
  std::thread thread;
  std::promise<pid_t> tid_promise;
  std::future<pid_t> tid = tid_promise.get_future();  // the lent thread's task id
  std::promise<int> result_promise;
  std::future<int> result = result_promise.get_future();
  std::atomic<int> error{0};  // errno of a failed command, set before the result
  ~agent_worker();
};

// Lends a new thread: it runs `before` (when given), then RunIOThread with `ti`, which returns
// only when the worker ends. Never sleeps.
void agent_lend_worker(struct agent *a, struct agent_worker *w, struct zt_thread_info ti,
                       std::function<void()> before = nullptr);
// Whether the lent thread's command returned within `timeout`; a worker still running after it
// is logged. May sleep.
bool agent_worker_returned(struct agent *a, struct agent_worker *w,
                           std::chrono::milliseconds timeout);
// Waits for the command to return, joins the thread: the command's result. May sleep.
int agent_worker_join(struct agent_worker *w);

// A block device through the transport: the origin or (agent_snap_dev) a session's snapshot
// device. Results as the transport's; failures logged. May sleep.
dev_t agent_snap_dev(int id);
int agent_dev_open(struct agent *a, dev_t dev, fmode_t mode, struct transport_dev **out);
ssize_t agent_dev_pread(struct agent *a, struct transport_dev *d, void *buf, size_t count,
                        loff_t offset);
ssize_t agent_dev_pwrite(struct agent *a, struct transport_dev *d, const void *buf, size_t count,
                         loff_t offset);
int agent_dev_flush(struct agent *a, struct transport_dev *d);
void agent_dev_close(struct agent *a, struct transport_dev *d);

// UnblockChangeRecords: the command's result. May sleep.
int agent_release_records(struct agent *a);
// GetChangedRecordsV2 / GetChangedRecords with room for `capacity` records: the command's result
// (records fetched, or -1 with errno); *out holds the records fetched, *tracking (when given)
// the tracking flag, *inqueue (when given) the records left. May sleep.
int agent_fetch_v2(struct agent *a, int capacity, std::vector<struct change_record_usr_v2> *out,
                   int *tracking = nullptr, int *inqueue = nullptr);
int agent_fetch_v1(struct agent *a, int capacity, std::vector<struct change_record_usr> *out,
                   int *tracking = nullptr, int *inqueue = nullptr);

// Takes everything down in unload order: stops the session still running, closes its backing
// file and the control device, unloads the module the agent loaded, destroys the origin. 0, or
// the first step's failure (the later steps run all the same). May sleep.
int agent_teardown(struct agent *a, struct agent_session *s, struct agent_origin *o);

// For tools: reports a failure they cannot go on from, as "<program>: <message>" followed by the
// kernel log on stderr, and aborts. Any context.
[[noreturn]] void agent_die(const char *program, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // SNX_AGENT_AGENT_H

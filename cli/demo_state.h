// What the demonstration's parts share: its limits, the demo's state, and the steps that make it
// up. Everything here runs in the program's own threads, in process context, and may sleep; no
// lock of the driver is ever held across it.
#ifndef SNX_CLI_DEMO_STATE_H
#define SNX_CLI_DEMO_STATE_H

#include <sys/stat.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "cli/demo.h"
#include "control/snxdriver.h"
#include "platform/types.h"

struct blockio;
struct sim_disk;
struct simfs;

namespace demo_internal {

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
extern std::atomic<int> interrupted;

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
  int ctl = -1;        // the program's agent's control handle while open
  int session_id = 0;  // nonzero while a session may run
  struct snap_shot_request started = {};
  std::unique_ptr<agent_staging> staging;
  std::unique_ptr<agent_worker> worker;  // lent to the session; NULL until then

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

// A block's checksum at the freeze and in the snapshot.
inline uint64_t block_sum(const void *data, size_t len) {
  return XXH3_64bits(data, len);
}

// demo.cc
bool stopping(struct demo *d);
// Whether the demo may go on; says once why not when a signal came.
bool carry_on(void);

// demo_origin.cc: the origin, before the session.
bool make_origin(struct demo *d);
// Fills the temporary origin's file system with data, through the file system as a program
// writes files.
bool fill_origin(struct demo *d);
// The checksum of every block of the origin, read through its block device. No writer runs yet,
// so this is what the snapshot must show.
bool checksum_origin(struct demo *d);

// demo_agent.cc: the session, as an agent runs it.
bool start_session(struct demo *d);
// Lends a thread to the session as its I/O worker and waits until the driver has it.
bool start_worker(struct demo *d);
// StopSX; the worker's RunIOThread returns once the session is gone. True when it stopped.
bool stop_session(struct demo *d);

// demo_load.cc: the writers and the reader, side by side; the writers start after the freeze
// and run for the chosen time.
bool run_load(struct demo *d);

// demo_report.cc
std::string human_bytes(unsigned long long bytes);

// The progress of the snapshot read on stderr: a bar on a terminal, otherwise a line now and
// then.
struct progress {
  bool tty;
  int id;
  steady::time_point last;
  bool drawn = false;

  void update(int pass, loff_t done, loff_t total, bool writers_running, bool pass_end);
  void finish();
};

void report(struct demo *d, const struct stat &backing);

}  // namespace demo_internal

#endif  // SNX_CLI_DEMO_STATE_H

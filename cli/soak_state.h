// What the soak's parts share: its limits, its statistics, its gates and its state. Everything
// here runs in the program's own threads, in process context, and may sleep; no lock of the
// driver is ever held across it. The soak's own locks: a gate is entered for each unit of work it
// guards and closed by whoever needs that work stopped; the per-block locks of an origin are
// taken in ascending order, always after the gates.
#ifndef SNX_CLI_SOAK_STATE_H
#define SNX_CLI_SOAK_STATE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/soak.h"
#include "platform/types.h"

struct sim_disk;
struct simfs;
struct task_struct;

namespace soak_internal {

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

inline const char *const op_names[OP_COUNT] = {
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
// soak.cc: the origins, the run and its cleanup.
bool make_origins(struct soak *s);
int run(struct soak *s);
int cleanup(struct soak *s);

// soak_workers.cc: the threads that use the driver. Each runs until the soak stops.
void writer_run(struct soak *s, int index);
void agent_run(struct soak *s, struct origin *o);
void churn_run(struct soak *s);

// soak_rounds.cc: change tracking and the rounds.
void fetcher_run(struct soak *s);
void signaller_run(struct soak *s);
// Releases a fetch that sleeps for records.
void unblock(struct soak *s);
// Every tracked write since the last round must have its own change record, unless the driver
// said tracking was broken; the origins must hold exactly what the writers last wrote. The
// writers and the fetcher are held.
void check_round(struct soak *s);
// A round's check, with ErrorCTS every kErrorCtsRounds rounds.
void round_check(struct soak *s, int round);
// With every session stopped and the writers held (or, with --unload-under-writes, writing
// untracked): the Unload command, a start it must refuse, the last close, module removal and a
// fresh load.
void reload(struct soak *s);

// soak_report.cc: what the soak says.
__attribute__((format(printf, 2, 3))) void say(struct soak *s, const char *fmt, ...);
void unexpected(struct soak *s, enum op_kind op, const char *what, int err);
// Compares what was found in a sector with what must be there; counts and locates a mismatch.
// `snap` is the session id for a snapshot read, 0 for the origin itself.
bool check_sector(struct soak *s, enum op_kind op, const struct origin *o, int snap,
                  uint64_t sector, const unsigned char *p, uint64_t want_seq, uint32_t want_kind);
unsigned long long sum_of(struct soak *s, std::atomic<unsigned long long> op_stat::*field);
void progress(struct soak *s, double elapsed, bool tty);
void print_table(struct soak *s, double elapsed);
// Ends a hung soak with what it has seen: a hang is a failure, and the table says how far the
// soak got.
void watchdog_run(struct soak *s, std::chrono::steady_clock::time_point begin);

}  // namespace soak_internal

#endif  // SNX_CLI_SOAK_STATE_H

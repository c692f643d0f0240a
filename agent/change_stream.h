// The change stream of one tracked origin: a thread of the agent fetches change records without
// pause and merges those of the origin into extents at the snapshot's block size, so that the
// agent knows, at each snapshot start, what changed since the previous one and whether it can
// trust that.
//
// Records carry no time: which increment a record belongs to follows from when it was fetched.
// A record fetched before a start was issued belongs to the increment that start takes; one
// fetched after it may be of a write that raced the freeze, so it goes to both that increment
// and the next. Reading a sector too many from a snapshot is harmless; missing one corrupts the
// backup. So each start is surrounded by drains (UnblockChangeRecords and fetches until
// everything queued before the drain began is fetched): one before it, which also reads the
// tracking flag before the start clears it, and one after it returned.
//
// The stream says an increment is incomplete, and why, when any fetch during it reported
// `tracking` 0, a fetch failed, a record lay outside the origin, or the stream was not fetching
// for all of it (not yet started, or begun after the backup it would follow).
#ifndef SNX_AGENT_CHANGE_STREAM_H
#define SNX_AGENT_CHANGE_STREAM_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct agent;
struct task_struct;

// A run of the origin in bytes.
struct change_extent {
  uint64_t offset;
  uint64_t length;
};

// Sorted, disjoint, non-adjacent runs, each [start, end) in bytes.
struct change_set {
  std::map<uint64_t, uint64_t> runs;  // start -> end
  void add(uint64_t start, uint64_t end);
  void add(const struct change_set &other);
  uint64_t bytes() const;
  std::vector<struct change_extent> extents() const;
};

// What the changes since the previous start were, as the cut hands them over.
struct change_cut {
  std::vector<struct change_extent> extents;  // block-aligned, clipped to the origin's end
  uint64_t bytes = 0;                         // their sum
  // Bytes of `extents` fetched while this start ran, which the next increment gets too.
  uint64_t overlap_bytes = 0;
  bool complete = false;
  std::string reason;       // why not complete; empty when complete
  std::string range_error;  // a record outside the origin, when there was one
  // The backup this increment applies to (change_stream_follows), empty when none.
  std::string since;
};

struct change_stream {
  struct agent *a;        // constant once started
  dev_t origin;           // constant once started
  uint64_t origin_bytes;  // constant once started
  uint32_t block_size;    // constant once started
  int batch;              // constant once started: records per fetch
  std::thread fetcher;    // the stream's owner starts and joins it
  // The fetch thread's task, once it has entered the driver; for delivering it a signal.
  std::atomic<struct task_struct *> task{nullptr};

  std::mutex lock;  // guards every field below
  std::condition_variable changed;
  bool stopping = false;
  bool running = false;  // the fetch thread runs
  // Changes fetched for the increment of the next start, and why it is incomplete (empty: it is
  // complete so far).
  struct change_set current;
  std::string current_broken;
  // While a start runs (from change_stream_begin_cut to change_stream_cut): what is fetched
  // goes to `current` and to these too, which become the next increment's.
  bool cutting = false;
  struct change_set next;
  std::string next_broken;
  std::string range_error;  // the first record outside the origin since the last cut
  std::string since;        // the backup `current` follows, empty when none
  // Drains: one is wanted while wanted > done; the fetch thread counts fetched records against
  // what was queued when the drain's first fetch returned (-1: not known yet).
  unsigned long long drain_wanted = 0, drain_done = 0;
  long long drain_left = -1;
  unsigned long long fetches = 0;  // fetches returned, for tests
};

// Starts the fetch thread on the agent's control handle for the origin `origin` of
// `origin_bytes` bytes, merging at `block_size`. Its first increment follows no backup. The
// agent's handle must stay open until change_stream_stop. May sleep.
void change_stream_start(struct change_stream *cs, struct agent *a, dev_t origin,
                         uint64_t origin_bytes, uint32_t block_size, int batch = 4096);
// Stops and joins the fetch thread. May sleep.
void change_stream_stop(struct change_stream *cs);

// Just before StartSX2: drains what is queued into the increment being taken, and from then on
// gives what is fetched to the next one as well. May sleep.
void change_stream_begin_cut(struct change_stream *cs);
// After StartSX2 returned (or failed): drains again and hands over the increment; the next
// increment starts with what was fetched since change_stream_begin_cut and follows no backup
// until change_stream_follows names one. May sleep.
void change_stream_cut(struct change_stream *cs, struct change_cut *out);
// The backup taken at the last cut is stored as `id`: the increment now accumulating applies
// to it. Never sleeps.
void change_stream_follows(struct change_stream *cs, const std::string &id);

#endif  // SNX_AGENT_CHANGE_STREAM_H

// One backup of an origin into a repository, as the agent takes it: a snapshot started with
// change tracking, its device read (the whole origin for a full backup, the increment's extents
// for an incremental one) into the repository, the new backup verified, and the session
// stopped, whatever happened on the way.
//
// The backup is incremental only when its increment can be trusted: the repository's newest
// backup of the origin is the one the agent's change stream has followed since, and the stream
// says it missed nothing. Otherwise it is full and its manifest says why.
#ifndef SNX_AGENT_BACKUP_H
#define SNX_AGENT_BACKUP_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct agent;
struct change_stream;
struct repo;

// Why a backup is full, as its manifest and report say.
#define BACKUP_FIRST "first backup of this origin"
#define BACKUP_NOT_FOLLOWED "change tracking not running since the previous backup"
#define BACKUP_BLOCK_SIZE_CHANGED "the block size changed since the previous backup"

struct backup_config {
  std::string origin_name;  // as the operator named it
  std::string origin_key;   // repo_origin_key of the origin
  dev_t origin = 0;
  uint64_t origin_bytes = 0;
  uint32_t block_size = 4096;  // of the file system mounted on the origin
  std::string backing_base;    // the session's backing file is "<backing_base>.cow_snx<id>"
  struct change_stream *stream = nullptr;  // the origin's; NULL: every backup is full
  size_t read_bytes = 4 << 20;             // one read of the snapshot device
  int staging_bytes = (1 << 20) + 4096;    // the worker's staging buffer
  // When set and true, the backup stops at its next step and cleans up: -EINTR.
  const std::atomic<bool> *interrupted = nullptr;
  // When set: the running session's id while there is one, else -1 (for a caller that must stop
  // it from another thread in a hurry).
  std::atomic<int> *session = nullptr;
  // Progress of the long steps, "backup" (reading the snapshot) and "verify". May be empty.
  std::function<void(const char *step, uint64_t done, uint64_t total)> progress;
  // For tests: called with the session's id once the snapshot has been read, before the stop.
  std::function<void(int id)> before_stop;
};

struct backup_report {
  std::string id;      // the backup's name in the repository; empty when none was stored
  std::string parent;  // empty for a full backup
  bool full = true;
  std::string reason;  // why full
  uint64_t bytes_read = 0;
  uint64_t bytes_stored = 0;
  size_t extents = 0;
  double seconds = 0;     // from the start of the session to the end of the verification
  double throughput = 0;  // bytes read per second of reading
  uint64_t freeze_get_ns = 0, frozen_ns = 0;
  uint64_t overlap_bytes = 0;  // of the increment, fetched while its start ran
  std::string range_error;     // a change record outside the origin, when there was one
  std::string error;           // what failed, for the operator; empty on success
};

// Takes one backup of `c.origin` with agent `a` (loaded, its control handle open) into `r`:
// 0, or -errno with report->error set; -EINTR when interrupted. The session is stopped and its
// backing file removed in every case; a backup not complete is not in the repository. May
// sleep.
int backup_run(struct agent *a, struct repo *r, const struct backup_config &c,
               struct backup_report *report);

#endif  // SNX_AGENT_BACKUP_H

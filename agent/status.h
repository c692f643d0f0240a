// What the driver holds, as an agent reads it through its transport: the driver's version, every
// snapshot session with its snapshot device, names, freeze timings, mode, error and worker queue,
// and the change stream's state. Reading it changes no session and takes no change record.
//
// The values are a snapshot of moments close together, not of one moment: a session listed may
// be gone by the time its names are asked for (it is then left out), and one started meanwhile
// may be missing.
#ifndef SNX_AGENT_STATUS_H
#define SNX_AGENT_STATUS_H

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/snxdriver.h"

struct agent;

// One session, as the list and the per-session queries report it. Plain values: nothing guards
// them once read.
struct status_session {
  int id = 0;          // the session, and the minor of its snapshot device
  dev_t snap_dev = 0;  // the snapshot device
  uint64_t time = 0;   // snapshot time, seconds since the epoch
  uint64_t block_size = 0;
  uint64_t get_freeze_ns = 0;  // from the freeze request to the frozen state
  uint64_t froze_ns = 0;       // from the freeze request to the thaw
  int mode = 0;                // CHANGE_TRACKING, USER_SPACE_FILE as started
  int error = 0;               // non-zero once the session has failed
  std::string error_label;     // the first failure's label; empty while error is 0
  std::string device_path;     // as the agent named the origin at the start; may be empty
  std::string backing_file;    // the name the session keeps for its backing file
  int queued_bios = -1;        // bios waiting for the worker; -1 while no worker has started
};

// The whole driver.
struct driver_status {
  struct version_info version = {};
  std::vector<struct status_session> sessions;  // in start order
  // The change stream, driver-wide: whether every write to a tracked origin has been recorded
  // since its tracking began, and how many records wait to be fetched.
  bool tracking_complete = true;
  int records_queued = 0;
};

// Reads everything above through a->ctl: 0, or -1 with errno of the command that failed (logged
// under its name) or of the kernel log's read. ListLocks only logs the queue depths, so they are
// read back from the kernel log. The change stream's state comes from a fetch of no records, which
// takes none but uses up a pending release; the release is given again after it, so that a fetch
// another agent is sleeping in, or about to make, still returns (at worst one returns early, which
// fetches may always do). May sleep; the caller holds nothing.
int status_read(struct agent *a, struct driver_status *st);

// The name of a session's mode bits, "snapshot" or "snapshot+tracking".
const char *status_mode_name(int mode);

// The status as JSON: {"version", "sessions": [...], "tracking": {...}}. Never sleeps.
nlohmann::ordered_json status_json(const struct driver_status &st);
nlohmann::ordered_json status_session_json(const struct status_session &s);

#endif  // SNX_AGENT_STATUS_H

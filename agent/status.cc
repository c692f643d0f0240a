#include "agent/status.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>

#include "agent/agent.h"

// The line ListLocks logs for each queue of a session whose worker has started.
static const char kQueueLine[] = "snx: INFO: SESSION %d: tid: %d, bio_list_count: %d\n";

// A string query of session `id`: true with its text in *out, false when the session is gone.
// Not logged: a session stopping between the list and the query is no failure. May sleep.
static bool session_string(struct agent *a, unsigned int code, int id, std::string *out) {
  auto gs = std::make_unique<struct get_string>();
  gs->id = id;
  if (a->transport->ctl_ioctl(a->ctl, code, gs.get()) < 0)
    return false;
  *out = std::string(gs->string, strnlen(gs->string, sizeof(gs->string)));
  return true;
}

// A sequence number above every message in the kernel log now and at most that of the next one,
// so that a read from it gives only what is logged from now on. May sleep.
static int log_mark(struct agent *a, unsigned long long *mark) {
  std::vector<struct klog_entry> entries;
  int r = a->transport->log_read(0, &entries);
  if (r)
    return r;
  *mark = entries.empty() ? 0 : entries.back().seq + 1;
  return 0;
}

// ListLocks, and the depth of each session's queue as it logged it: session id -> bios queued.
// Another agent's ListLocks may log beside ours; the last line of a session is the newest. May
// sleep.
static int queue_depths(struct agent *a, std::map<int, int> *depths) {
  unsigned long long mark = 0;
  std::vector<struct klog_entry> entries;
  int r = log_mark(a, &mark);
  if (!r) {
    if (agent_command(a, "ListLocks", IOCTL_LIST_LOCKS, nullptr) < 0)
      return -1;
    r = a->transport->log_read(mark, &entries);
  }
  if (r) {
    errno = -r;
    return -1;
  }
  for (const struct klog_entry &e : entries) {
    int id, queue, count;
    if (e.level == LOGLEVEL_INFO && sscanf(e.text.c_str(), kQueueLine, &id, &queue, &count) == 3)
      (*depths)[id] = count;
  }
  return 0;
}

int status_read(struct agent *a, struct driver_status *st) {
  *st = {};
  if (agent_command(a, "GetVersion", IOCTL_GET_VERSION, &st->version) < 0)
    return -1;
  int count = 0;
  if (agent_command(a, "GetSXListCount", IOCTL_GET_SX_LIST_COUNT, &count) < 0)
    return -1;
  // Room for more than were counted: a session started since then is listed all the same.
  std::vector<struct session_list> list(std::max(count, SNX_MAX_SESSIONS));
  struct session_list_request req = {};
  req.size = (int)list.size();
  req.sl = list.data();
  if (agent_command(a, "GetSXList2", IOCTL_GET_SX_LIST2, &req) < 0)
    return -1;
  for (const struct session_list &e : list) {
    if (e.id <= 0)
      continue;  // past the last session
    struct status_session s;
    s.id = e.id;
    s.snap_dev = agent_snap_dev(e.id);
    s.time = e.time;
    s.block_size = e.block_size;
    s.get_freeze_ns = e.sec_get_freez * 1000000000ULL + e.nsec_get_freez;
    s.froze_ns = e.sec_froze * 1000000000ULL + e.nsec_froze;
    s.mode = e.mode;
    s.error = e.error;
    if (!session_string(a, IOCTL_GET_DEV_PATH, e.id, &s.device_path) ||
        !session_string(a, IOCTL_GET_BACKING_FILE, e.id, &s.backing_file) ||
        (s.error && !session_string(a, IOCTL_GET_SESSION_ERROR, e.id, &s.error_label)))
      continue;  // stopped since the list was read
    st->sessions.push_back(std::move(s));
  }
  std::map<int, int> depths;
  if (queue_depths(a, &depths) < 0)
    return -1;
  for (struct status_session &s : st->sessions) {
    auto it = depths.find(s.id);
    if (it != depths.end())
      s.queued_bios = it->second;
  }
  std::vector<struct change_record_usr_v2> none;
  int tracking = 1;
  if (agent_fetch_v2(a, 0, &none, &tracking, &st->records_queued) < 0)
    return -1;
  st->tracking_complete = tracking != 0;
  return agent_release_records(a) < 0 ? -1 : 0;
}

const char *status_mode_name(int mode) {
  return mode & CHANGE_TRACKING ? "snapshot+tracking" : "snapshot";
}

nlohmann::ordered_json status_session_json(const struct status_session &s) {
  nlohmann::ordered_json j = {
      {"id", s.id},
      {"snapshot_device", "snx" + std::to_string(s.id)},
      {"snapshot_major", MAJOR(s.snap_dev)},
      {"snapshot_minor", MINOR(s.snap_dev)},
      {"device_path", s.device_path},
      {"backing_file", s.backing_file},
      {"time", s.time},
      {"block_size", s.block_size},
      {"freeze", {{"obtain_ns", s.get_freeze_ns}, {"frozen_ns", s.froze_ns}}},
      {"mode", status_mode_name(s.mode)},
      {"change_tracking", (s.mode & CHANGE_TRACKING) != 0},
      {"error", s.error != 0},
      {"error_label", s.error_label},
      {"worker_started", s.queued_bios >= 0},
  };
  j["queued_bios"] =
      s.queued_bios >= 0 ? nlohmann::ordered_json(s.queued_bios) : nlohmann::ordered_json();
  return j;
}

nlohmann::ordered_json status_json(const struct driver_status &st) {
  char version[64];
  snprintf(version, sizeof(version), "%llu.%llu.%llu build %llu",
           (unsigned long long)st.version.major, (unsigned long long)st.version.minor,
           (unsigned long long)st.version.maint, (unsigned long long)st.version.build);
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const struct status_session &s : st.sessions)
    sessions.push_back(status_session_json(s));
  return {
      {"version", version},
      {"sessions", sessions},
      {"tracking", {{"complete", st.tracking_complete}, {"records_queued", st.records_queued}}},
  };
}

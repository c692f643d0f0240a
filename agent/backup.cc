/*
 * Takes one backup from start to finish: the change stream is cut around the start of a session,
 * the snapshot device is read into a repository writer, the session is stopped, and the result is
 * committed and verified. The cut and the repository's newest backup decide between reading the
 * whole origin and reading the stream's extents. The session's owner ends it on every way out, so
 * early returns need no session cleanup of their own. The stream follows the new backup only at
 * the very end, so a failure after the cut makes the next backup with that stream full.
 */
#include "agent/backup.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "agent/agent.h"
#include "agent/change_stream.h"
#include "agent/repository.h"

namespace {

using steady = std::chrono::steady_clock;

// Hands `ret` back unchanged, so that a caller can record the reason and return in one statement.
int failed(struct backup_report *rep, int ret, const std::string &why) {
  rep->error = why;
  return ret;
}

bool interrupted(const struct backup_config &c) {
  return c.interrupted && c.interrupted->load();
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// The session of one backup, stopped when it goes out of scope (after a failure or an
// interrupt: the backup itself stops it as soon as the snapshot is read), with its worker joined
// and its backing file removed. Declared after the worker and the staging buffer it lends, so
// that it ends first.
struct backup_session {
  struct agent *a;
  std::atomic<int> *published;  // as backup_config.session
  struct agent_session s;
  struct agent_worker *worker = nullptr;  // lent, not yet joined
  bool given_up = false;                  // NoThreadShutdown already ended the session

  // StopSX and the worker's end: 0, or what failed.
  int stop(std::string *why) {
    // Runs twice on the normal path, from backup_run and again from the destructor: the id of -1
    // and the null worker make the second pass skip StopSX and the join.
    int ret = 0;
    if (s.id > 0 && !given_up && agent_stop(a, s.id) < 0) {
      ret = -errno;
      *why = std::string("the session could not be stopped (StopSX): ") + strerror(errno);
    }
    s.id = -1;
    if (published)
      published->store(-1);
    if (worker) {
      int worked = agent_worker_join(worker);
      // The worker is joined in any case, but its failure is reported only when StopSX succeeded
      // and the session was not given up, so the first cause is kept.
      if (worked && !ret && !given_up) {
        // A worker that failed without setting an error counts as EIO; otherwise ret would be 0
        // and read as success.
        ret = -(worker->error ? worker->error.load() : EIO);
        *why = std::string("the I/O worker failed (RunIOThread): ") + strerror(-ret);
      }
      worker = nullptr;
    }
    agent_remove_backing(&s);
    return ret;
  }
  ~backup_session() {
    std::string ignored;
    stop(&ignored);
  }
};

// The newest backup in `r` of the origin as the operator named it must be of this origin.
int check_origin(struct repo *r, const struct backup_config &c, struct backup_report *rep) {
  std::vector<struct repo_manifest> all;
  std::string err;
  int ret = repo_list(r, &all, &err);
  if (ret)
    return failed(rep, ret, err);
  // Walks from the newest backup back and judges only the first one of this name; older ones with
  // another key do not matter.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->origin == c.origin_name) {
      if (it->origin_key != c.origin_key)
        return failed(rep, -EINVAL,
                      r->dir + "/" + it->id + ".json: the newest backup of " + c.origin_name +
                          " is of another origin (another file, device or size)");
      break;
    }
  return 0;
}

// Reads `extents` of the snapshot into the backup being written.
int read_snapshot(struct agent *a, const struct backup_config &c, int id,
                  const std::vector<struct change_extent> &extents, struct repo_writer *w,
                  struct backup_report *rep, double *read_seconds) {
  uint64_t total = 0;
  for (const struct change_extent &e : extents)
    total += e.length;
  struct transport_dev *snap;
  int ret = agent_dev_open(a, agent_snap_dev(id), FMODE_READ, &snap);
  if (ret)
    return failed(rep, ret,
                  "cannot open snx" + std::to_string(id) + ": " + std::string(strerror(-ret)));
  std::unique_ptr<char, decltype(&free)> buf((char *)aligned_alloc(4096, c.read_bytes), free);
  std::string err;
  steady::time_point t0 = steady::now();
  for (const struct change_extent &e : extents) {
    // Cuts the extent into reads of at most read_bytes: with 4 MiB reads, an extent of 10 MiB is
    // read as 4, 4 and 2 MiB.
    for (uint64_t off = e.offset; off < e.offset + e.length && !ret;) {
      if (interrupted(c)) {
        ret = failed(rep, -EINTR, "interrupted");
        break;
      }
      size_t len = (size_t)std::min<uint64_t>(c.read_bytes, e.offset + e.length - off);
      ssize_t n = agent_dev_pread(a, snap, buf.get(), len, (loff_t)off);
      // A short read is a failure too. It carries no error code of its own, so it becomes EIO.
      if (n != (ssize_t)len) {
        int e2 = n < 0 ? (int)-n : EIO;
        ret = failed(rep, -e2,
                     "cannot read snx" + std::to_string(id) + " at " + std::to_string(off) + ": " +
                         strerror(e2));
        break;
      }
      ret = repo_write(w, off, buf.get(), len, &err);
      if (ret) {
        failed(rep, ret, err);
        break;
      }
      off += len;
      rep->bytes_read += len;
      if (c.progress)
        c.progress("backup", rep->bytes_read, total);
    }
    // Leaves by break rather than return, so that the device is closed below after a failure as
    // well.
    if (ret)
      break;
  }
  *read_seconds = seconds_since(t0);
  agent_dev_close(a, snap);
  return ret;
}

}  // namespace

int backup_run(struct agent *a, struct repo *r, const struct backup_config &c,
               struct backup_report *rep) {
  *rep = {};
  steady::time_point t0 = steady::now();
  std::string err;
  int ret = check_origin(r, c, rep);
  if (ret)
    return ret;
  struct repo_manifest latest;
  ret = repo_latest(r, c.origin_key, &latest, &err);
  // -ENOENT only means that the repository has no backup with this key yet; the backup is then a
  // first one.
  if (ret && ret != -ENOENT)
    return failed(rep, ret, err);
  const bool have_latest = ret == 0;
  if (interrupted(c))
    return failed(rep, -EINTR, "interrupted");

  // The staging buffer and the worker outlive the session, which stops before they go.
  agent_staging staging(c.staging_bytes);
  agent_worker worker;
  backup_session bs{a, c.session};
  if (!staging.data())
    return failed(rep, -ENOMEM, "no memory for the staging buffer");
  struct change_cut cut;
  // From here until the cut, records go into both this increment and the next. A block written
  // while agent_start runs is therefore read now and again next time, rather than missed by
  // either.
  if (c.stream)
    change_stream_begin_cut(c.stream);
  int started = agent_start(a, c.origin, USER_SPACE_FILE | CHANGE_TRACKING, c.backing_base, &bs.s);
  // Saved at once, because the calls made for the cut can overwrite errno.
  int start_error = errno;
  // Done even when the start failed, to end the double recording. The cut takes the increment out
  // of the stream and clears the backup it follows.
  if (c.stream)
    change_stream_cut(c.stream, &cut);
  if (started == 0 && c.session)
    c.session->store(bs.s.id);
  if (started < 0)
    return failed(
        rep, -start_error,
        std::string("the session could not be started (StartSX2): ") + strerror(start_error));
  ret = agent_open_backing(a, &bs.s, true);
  if (ret)
    return failed(rep, ret,
                  "cannot create the backing file " + bs.s.backing_path + ": " + strerror(-ret));
  agent_lend_worker(a, &worker, agent_worker_info(bs.s.id, 0, bs.s.backing_fd, &staging));
  // From here on bs joins the worker, on failure as well.
  bs.worker = &worker;
  if (agent_wait_started(a, bs.s.id)) {
    int e = errno;
    // What an agent does with a session that got no worker: NoThreadShutdown ends it.
    auto give_up = std::make_unique<struct snap_shot_request>();
    give_up->id = bs.s.id;
    agent_command(a, "NoThreadShutdown", IOCTL_NO_THREAD_SHUTDOWN, give_up.get());
    // Makes stop() skip StopSX for a session that has already ended, while still joining the
    // worker and removing the backing file.
    bs.given_up = true;
    return failed(rep, -e,
                  std::string("the I/O worker did not start (ThreadWaitTimeout): ") + strerror(e));
  }

  // The first reason that applies wins, and the cut is looked at only when there is a stream.
  // cut.since is empty unless a backup was completed with this stream since its last cut, so it
  // then differs from latest.id. No reason at all means incremental.
  if (!have_latest)
    rep->reason = BACKUP_FIRST;
  else if (!c.stream)
    rep->reason = BACKUP_NOT_FOLLOWED;
  else if (!cut.complete)
    rep->reason = cut.reason;
  else if (cut.since != latest.id)
    rep->reason = BACKUP_NOT_FOLLOWED;
  else if (latest.block_size != c.block_size)
    rep->reason = BACKUP_BLOCK_SIZE_CHANGED;
  rep->full = !rep->reason.empty();
  rep->parent = rep->full ? "" : latest.id;
  rep->range_error = cut.range_error;
  rep->overlap_bytes = rep->full ? 0 : cut.overlap_bytes;
  const struct snap_shot_request &started_record = *bs.s.record;
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  rep->freeze_get_ns = started_record.sec_get_freez * 1000000000ULL + started_record.nsec_get_freez;
  rep->frozen_ns = started_record.sec_froze * 1000000000ULL + started_record.nsec_froze;

  struct repo_manifest m;
  m.parent = rep->parent;
  m.full = rep->full;
  m.reason = rep->reason;
  m.origin = c.origin_name;
  m.origin_key = c.origin_key;
  m.size = c.origin_bytes;
  m.block_size = c.block_size;
  m.snapshot_time = started_record.time;
  m.freeze_get_ns = rep->freeze_get_ns;
  m.frozen_ns = rep->frozen_ns;
  struct repo_writer *w;
  ret = repo_begin(r, m, &w, &err);
  if (ret)
    return failed(rep, ret, err);
  std::vector<struct change_extent> whole{{0, c.origin_bytes}};
  double read_seconds = 0;
  ret = read_snapshot(a, c, bs.s.id, rep->full ? whole : cut.extents, w, rep, &read_seconds);
  if (!ret && c.before_stop)
    c.before_stop(bs.s.id);
  // The snapshot has served its purpose: stop it before the slow steps that follow.
  std::string why;
  // The worker's error shows only when it is joined, so a read that went well can still fail here.
  // An earlier read error keeps precedence in the report.
  int stopped = bs.stop(&why);
  if (!ret && stopped)
    ret = failed(rep, stopped, why);
  // The last look at the flag: once the commit begins, the backup runs to its end.
  if (!ret && interrupted(c))
    ret = failed(rep, -EINTR, "interrupted");
  // Until the commit, every failure must drop the writer, so that no partial backup is stored.
  if (ret) {
    repo_abort(w);
    return ret;
  }
  struct repo_manifest stored;
  ret = repo_commit(w, &stored, &err);
  if (ret)
    return failed(rep, ret, err);
  rep->id = stored.id;
  rep->bytes_stored = stored.bytes_stored;
  rep->extents = stored.extents.size();
  // Counts only the time spent reading the snapshot; the test avoids dividing by zero.
  rep->throughput = read_seconds > 0 ? rep->bytes_read / read_seconds : 0;

  std::vector<std::string> faults;
  repo_progress_fn verify_progress;
  if (c.progress)
    verify_progress = [&c](uint64_t done, uint64_t total) { c.progress("verify", done, total); };
  ret = repo_verify_backup(r, stored.id, &faults, verify_progress, &err);
  rep->seconds = seconds_since(t0);
  // Relies on -EBADMSG coming with at least one entry in faults, since front() needs one.
  if (ret == -EBADMSG)
    return failed(rep, ret, "the stored backup does not verify: " + faults.front());
  if (ret)
    return failed(rep, ret, err);
  // Comes after the verification, so that no later increment builds on a backup that failed it.
  if (c.stream)
    change_stream_follows(c.stream, stored.id);
  return 0;
}

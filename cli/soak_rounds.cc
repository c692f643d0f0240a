// The soak's change tracking and rounds: the fetcher and the signal that interrupts its sleeps,
// the check of every round, ErrorCTS, and the module's unload and reload.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/agent.h"
#include "cli/cli.h"
#include "cli/random.h"
#include "cli/sector_format.h"
#include "cli/soak_state.h"
#include "control/snxdriver.h"
#include "host/disk.h"
#include "platform/sched.h"
#include "platform/spinlock.h"

namespace soak_internal {

namespace {

void take_records(struct soak *s, const struct change_record_usr_v2 *rec, int n) {
  // The planted fault waits for a round, so that the writes it loses were logged as tracked.
  if (n > 0 && s->rounds > 0 && s->fault_record > 0 && s->fault_record.exchange(0))
    return;
  for (int i = 0; i < n; i++) {
    struct origin *o = nullptr;
    for (auto &each : s->origins)
      if (MAJOR(each->dev) == rec[i].major && MINOR(each->dev) == rec[i].minor)
        o = each.get();
    // A cache flush is a write without data: its record names no sector.
    if (!o || !rec[i].num_sectors)
      continue;
    if (rec[i].start_sector + rec[i].num_sectors > o->sectors) {
      s->stats[OP_FETCH].mismatches++;
      say(s, "change record %llu+%llu lies outside origin %d (%s) of %llu sectors",
          (unsigned long long)rec[i].start_sector, (unsigned long long)rec[i].num_sectors, o->index,
          o->name, (unsigned long long)o->sectors);
      continue;
    }
    std::lock_guard<std::mutex> l(o->log_lock);
    o->records[{rec[i].start_sector, rec[i].num_sectors}]++;
  }
}

bool any_excused(struct soak *s) {
  for (auto &o : s->origins)
    if (o->excused)
      return true;
  return false;
}

// One fetch of up to `size` records, in either record width: the number taken, or -1.
int fetch(struct soak *s, int handle, int size, bool wide) {
  std::vector<struct change_record_usr_v2> got((size_t)size);
  int ret, tracking;
  if (wide) {
    struct change_recrod_request_v2 req = {};
    req.size = size;
    req.cru = got.data();
    ret = cli_agent()->transport->ctl_ioctl(handle, IOCTL_GET_CHANGED_RECORDS_V2, &req);
    tracking = req.tracking;
  } else {
    std::vector<struct change_record_usr> narrow((size_t)size);
    struct change_recrod_request req = {};
    req.size = size;
    req.cru = narrow.data();
    ret = cli_agent()->transport->ctl_ioctl(handle, IOCTL_GET_CHANGED_RECORDS, &req);
    tracking = req.tracking;
    for (int i = 0; i < ret; i++)
      got[(size_t)i] = {narrow[(size_t)i].major, narrow[(size_t)i].minor,
                        narrow[(size_t)i].start_sector, narrow[(size_t)i].num_sectors};
  }
  s->stats[OP_FETCH].count++;
  if (ret < 0) {
    unexpected(s, OP_FETCH, wide ? "GetChangedRecordsV2" : "GetChangedRecords", errno);
    return -1;
  }
  if (!tracking && !s->break_unreported.exchange(false) && !any_excused(s))
    s->unexplained_loss = true;
  take_records(s, got.data(), ret);
  return ret;
}

// Drains the queue; the writers and the fetcher are held.
void drain_records(struct soak *s) {
  for (;;) {
    cli_agent()->transport->ctl_ioctl(s->ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
    int n = fetch(s, s->ctl, 4096, true);
    if (n < 4096)
      break;
  }
}

void noop_handler(int) {}

// The fetcher: batches of random size, each a sleep until enough records are queued; the
// signaller interrupts those sleeps.
}  // namespace

void fetcher_run(struct soak *s) {
  random_stream rng{mix(s->opt.seed * 31337)};
  s->fetch_task = get_current();
  while (s->fetch_gate.enter()) {
    // Now and then a batch that never fills: only a signal or the round's release ends it.
    const int size = rng.below(8) ? 1 + (int)rng.below(96) : kNeverFull;
    fetch(s, s->ctl, size, rng.next() & 1);
    if (size == kNeverFull && signal_pending(current))
      s->stats[OP_SIGNAL].expected++;
    // Returning to the program delivers what interrupted the sleep.
    flush_signals(current);
    s->fetch_gate.leave();
  }
  s->fetcher_done = true;
}

// Signals the fetcher now and then. The I/O workers set every signal of the process to be
// ignored, so the agent installs its handler again before each one, as sigaction would.
void signaller_run(struct soak *s) {
  random_stream rng{mix(s->opt.seed * 65537)};
  while (!s->stop) {
    std::this_thread::sleep_for(milliseconds(5 + rng.below(40)));
    struct task_struct *t = s->fetch_task;
    if (!t)
      continue;
    spin_lock_irq(&t->sighand->siglock);
    t->sighand->action[SIGUSR1 - 1].sa.sa_handler = noop_handler;
    spin_unlock_irq(&t->sighand->siglock);
    send_sig(SIGUSR1, t, 0);
    s->stats[OP_SIGNAL].count++;
  }
}

void check_round(struct soak *s) {
  drain_records(s);
  const bool loss = s->unexplained_loss.exchange(false);
  std::vector<unsigned char> buf(kMiB);
  for (auto &o : s->origins) {
    {
      std::lock_guard<std::mutex> l(o->log_lock);
      // The writes that must have a record take theirs first: an excused write of the same
      // range may have lost its own.
      for (bool excused : {false, true})
        for (const logged_write &w : o->log) {
          if (w.excused != excused)
            continue;
          auto rec = o->records.find({w.record_start, w.record_count});
          bool covered = rec != o->records.end() && rec->second > 0;
          if (covered)
            rec->second--;
          s->stats[OP_CHANGE_CHECK].count++;
          if (covered) {
            s->stats[OP_CHANGE_CHECK].bytes += w.count * SECTOR_SIZE;
          } else if (excused || loss) {
            s->stats[OP_CHANGE_CHECK].expected++;
          } else {
            s->stats[OP_CHANGE_CHECK].mismatches++;
            say(s, "origin %d (%s): the write of sectors %llu+%llu (seq %llu) has no change record",
                o->index, o->name, (unsigned long long)w.start, (unsigned long long)w.count,
                (unsigned long long)w.seq);
          }
        }
      o->log.clear();
      o->records.clear();
    }
    s->stats[OP_ORIGIN_CHECK].count++;
    for (uint64_t sec = 0; sec < o->sectors;) {
      uint64_t n = std::min<uint64_t>(buf.size() / SECTOR_SIZE, o->sectors - sec);
      if (sim_disk_read(o->disk, kPartitionStart + sec, buf.data(), n * SECTOR_SIZE)) {
        unexpected(s, OP_ORIGIN_CHECK, o->name, EIO);
        break;
      }
      for (uint64_t k = 0; k < n; k++)
        if (check_sector(s, OP_ORIGIN_CHECK, o.get(), 0, sec + k, &buf[k * SECTOR_SIZE],
                         o->table[sec + k], KIND_ORIGIN))
          s->stats[OP_ORIGIN_CHECK].bytes += SECTOR_SIZE;
      sec += n;
    }
  }
  s->rounds++;
}

void unblock(struct soak *s) {
  cli_agent()->transport->ctl_ioctl(s->ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
}

void round_check(struct soak *s, int round) {
  s->writers_gate.close();
  s->fetch_gate.close([s] { unblock(s); });
  check_round(s);
  if (round % kErrorCtsRounds == kErrorCtsRounds - 1) {
    std::lock_guard<std::mutex> l(s->tracking_lock);
    for (auto &o : s->origins) {
      o->excused = true;
      // Only a tracked origin has a tracking session for ErrorCTS to break.
      if (o->tracked)
        s->break_unreported = true;
    }
    s->stats[OP_ERROR_CTS].count++;
    if (cli_agent()->transport->ctl_ioctl(s->ctl, IOCTL_ERROR_CTS, nullptr) < 0)
      unexpected(s, OP_ERROR_CTS, "ErrorCTS", errno);
  }
  s->fetch_gate.open();
  s->writers_gate.open();
}

void reload(struct soak *s) {
  s->agent_gate.close();
  s->writers_gate.close();
  s->fetch_gate.close([s] { unblock(s); });
  check_round(s);
  for (auto &o : s->origins) {
    o->tracked = false;
    o->excused = false;
  }
  // The unload frees the tracking sessions, and their breaks with them.
  s->break_unreported = false;
  if (s->opt.unload_under_writes)
    s->writers_gate.open();
  s->stats[OP_RELOAD].count++;
  if (cli_agent()->transport->ctl_ioctl(s->ctl, IOCTL_UNLOAD, nullptr) < 0)
    unexpected(s, OP_RELOAD, "the Unload command", errno);
  struct origin *o = s->origins[0].get();
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int32_t)MAJOR(o->dev);
  ssr->minor = (int32_t)MINOR(o->dev);
  ssr->mode = USER_SPACE_FILE | CHANGE_TRACKING;
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s/refused", s->dir.c_str());
  if (cli_agent()->transport->ctl_ioctl(s->ctl, IOCTL_START_SX2, ssr.get()) < 0) {
    s->stats[OP_RELOAD].expected++;
  } else {
    s->stats[OP_RELOAD].mismatches++;
    say(s, "a start after the Unload command was accepted (snx%d)", ssr->id);
    ssr->backing_file[0] = '\0';
    cli_agent()->transport->ctl_ioctl(s->ctl, IOCTL_STOP_SX, ssr.get());
  }
  agent_close(cli_agent());
  s->ctl = -1;
  int ret = agent_unload(cli_agent());
  if (ret)
    unexpected(s, OP_RELOAD, "removing the module", -ret);
  ret = agent_load(cli_agent());
  if (ret && ret != -EEXIST)
    unexpected(s, OP_RELOAD, "loading the module", -ret);
  s->ctl = agent_open(cli_agent());
  if (s->ctl < 0) {
    unexpected(s, OP_RELOAD, "opening the control device", errno);
    s->stop = true;
  }
  s->fetch_gate.open();
  if (!s->opt.unload_under_writes)
    s->writers_gate.open();
  s->agent_gate.open();
}

}  // namespace soak_internal

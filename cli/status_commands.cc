#include "cli/status_commands.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/status.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "platform/printk.h"

namespace {

// How often a follow of the log looks for new messages.
constexpr std::chrono::milliseconds kLogPoll{100};
// How often a fetch that is not to wait is released again while it still waits.
constexpr std::chrono::milliseconds kRelease{20};

// The kernel's level names, by number, as dmesg shows them.
const char *const kLevelNames[] = {"emerg", "alert",  "crit", "err",
                                   "warn",  "notice", "info", "debug"};

// A level by number (0-7) or by name; "warning" is taken for "warn".
CLI::Validator log_level(void) {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        if (s.size() == 1 && s[0] >= '0' && s[0] <= '7')
          return "";
        for (int i = 0; i < 8; i++)
          if (s == kLevelNames[i] || (i == LOGLEVEL_WARNING && s == "warning")) {
            s = std::to_string(i);
            return "";
          }
        return "wants a level from 0 to 7 or emerg, alert, crit, err, warning, notice, info or "
               "debug, not '" +
               s + "'";
      },
      "");
}

// Writes `rows` as columns two spaces apart, each as wide as its widest cell; the last column
// is not padded, so that no line ends in blanks.
void print_table(FILE *out, const std::vector<std::vector<std::string>> &rows) {
  std::vector<size_t> width;
  for (const auto &row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (size_t i = 0; i < row.size(); i++)
      width[i] = std::max(width[i], row[i].size());
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      if (i + 1 < row.size())
        line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    fprintf(out, "%s\n", line.c_str());
  }
}

std::string dev_name(unsigned long long major, unsigned long long minor) {
  return std::to_string(major) + ":" + std::to_string(minor);
}

std::string utc_time(uint64_t seconds) {
  time_t t = (time_t)seconds;
  struct tm tm;
  char buf[64];
  if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tm))
    return std::to_string(seconds);
  return buf;
}

bool read_status(struct agent *a, struct driver_status *st) {
  if (status_read(a, st) == 0)
    return true;
  fail("cannot read the driver's status");
  return false;
}

// Prints the records fetched: a line or a JSON object each. Flushed, so that a reader of a pipe
// sees them as they come.
void print_records(FILE *out, const std::vector<struct change_record_usr_v2> &records, bool json) {
  for (const struct change_record_usr_v2 &r : records) {
    if (json)
      fprintf(out, "%s\n",
              nlohmann::ordered_json({{"major", r.major},
                                      {"minor", r.minor},
                                      {"start_sector", r.start_sector},
                                      {"sectors", r.num_sectors}})
                  .dump()
                  .c_str());
    else
      fprintf(out, "%-9s %12llu %8llu\n", dev_name(r.major, r.minor).c_str(),
              (unsigned long long)r.start_sector, (unsigned long long)r.num_sectors);
  }
  fflush(out);
}

// One fetch of at most `capacity` records, released from a second thread every kRelease for as
// long as `release` says so: a release may be used up by another agent's fetch before ours comes
// to it, and ours would then wait for a full batch. The records fetched, or -1 with errno. May
// sleep.
int fetch_released(struct agent *a, int capacity, const std::function<bool()> &release,
                   std::vector<struct change_record_usr_v2> *records, int *tracking, int *inqueue) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;  // under lock
  std::thread releaser([&] {
    std::unique_lock<std::mutex> hold(lock);
    while (!done) {
      if (release()) {
        hold.unlock();
        agent_release_records(a);
        hold.lock();
      }
      changed.wait_for(hold, kRelease, [&] { return done; });
    }
  });
  int n = agent_fetch_v2(a, capacity, records, tracking, inqueue);
  int e = errno;
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  changed.notify_all();
  releaser.join();
  errno = e;
  return n;
}

// One fetch as above, printed: the records fetched or -1 after saying why. A broken stream is
// said once on stderr; the records are printed all the same.
int fetch_and_print(struct agent *a, int capacity, const std::function<bool()> &release,
                    const struct changes_options &opt, FILE *out, int *inqueue, bool *warned) {
  std::vector<struct change_record_usr_v2> records;
  int tracking = 1;
  int n = fetch_released(a, capacity, release, &records, &tracking, inqueue);
  if (n < 0) {
    fail("cannot fetch the change records (GetChangedRecordsV2)");
    return -1;
  }
  if (!tracking && !*warned) {
    fprintf(stderr, "snxctl: change tracking is broken: writes may be missing from the records\n");
    *warned = true;
  }
  print_records(out, records, opt.json);
  return n;
}

// Fetches the `remaining` records queued when the caller looked, in batches that do not wait;
// fewer when another agent takes some. True, or false after saying why.
bool drain(struct agent *a, int remaining, const struct changes_options &opt, FILE *out,
           bool *warned) {
  while (remaining > 0) {
    int inqueue = 0;
    int n = fetch_and_print(
        a, std::min(remaining, opt.batch), [] { return true; }, opt, out, &inqueue, warned);
    if (n < 0)
      return false;
    if (n == 0)
      break;
    remaining = std::min(remaining - n, inqueue);
  }
  return true;
}

}  // namespace

int status_list(struct agent *a, FILE *out) {
  struct driver_status st;
  if (!read_status(a, &st))
    return EXIT_FAILED;
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "MAJ:MIN", "MODE", "BLOCK", "ORIGIN", "BACK-FILE", "ERROR"}};
  for (const struct status_session &s : st.sessions)
    rows.push_back({"snx" + std::to_string(s.id), dev_name(MAJOR(s.snap_dev), MINOR(s.snap_dev)),
                    status_mode_name(s.mode), std::to_string(s.block_size),
                    s.device_path.empty() ? "-" : s.device_path, s.backing_file,
                    s.error ? s.error_label : "-"});
  print_table(out, rows);
  return EXIT_OK;
}

int status_show(struct agent *a, const struct status_options &opt, FILE *out) {
  struct driver_status st;
  if (!read_status(a, &st))
    return EXIT_FAILED;
  if (opt.json) {
    fprintf(out, "%s\n", status_json(st).dump(2).c_str());
    return EXIT_OK;
  }
  fprintf(out, "driver:           %llu.%llu.%llu build %llu\n",
          (unsigned long long)st.version.major, (unsigned long long)st.version.minor,
          (unsigned long long)st.version.maint, (unsigned long long)st.version.build);
  fprintf(out, "sessions:         %zu\n", st.sessions.size());
  fprintf(out, "change tracking:  %s, %d records queued\n",
          st.tracking_complete ? "complete" : "broken, writes may be missing from the records",
          st.records_queued);
  for (const struct status_session &s : st.sessions) {
    fprintf(out, "\nsnx%d (%s)\n", s.id, dev_name(MAJOR(s.snap_dev), MINOR(s.snap_dev)).c_str());
    fprintf(out, "  origin:         %s\n",
            s.device_path.empty() ? "(not named)" : s.device_path.c_str());
    fprintf(out, "  mode:           %s\n", status_mode_name(s.mode));
    fprintf(out, "  block size:     %llu\n", (unsigned long long)s.block_size);
    fprintf(out, "  backing file:   %s\n", s.backing_file.c_str());
    fprintf(out, "  snapshot time:  %s\n", utc_time(s.time).c_str());
    fprintf(out, "  freeze:         obtained in %.3f ms, origin frozen for %.3f ms\n",
            s.get_freeze_ns / 1e6, s.froze_ns / 1e6);
    if (s.queued_bios >= 0)
      fprintf(out, "  worker:         started, %d bios queued\n", s.queued_bios);
    else
      fprintf(out, "  worker:         not started\n");
    fprintf(out, "  error:          %s\n", s.error ? s.error_label.c_str() : "none");
  }
  return EXIT_OK;
}

int status_changes(struct agent *a, const struct changes_options &opt, FILE *out,
                   const std::atomic<bool> *stop) {
  bool warned = false;
  if (!opt.json) {
    fprintf(out, "%-9s %12s %8s\n", "DEVICE", "START", "SECTORS");
    fflush(out);
  }
  if (!opt.follow) {
    // What is queued now: a released fetch returns at once, and says how many are left.
    int inqueue = 0;
    if (fetch_and_print(
            a, opt.batch, [] { return true; }, opt, out, &inqueue, &warned) < 0)
      return EXIT_FAILED;
    return drain(a, inqueue, opt, out, &warned) ? EXIT_OK : EXIT_FAILED;
  }
  // A fetch of one sleeps until a record comes, or the stop releases it; what queued behind it
  // is taken in batches.
  while (!*stop) {
    int inqueue = 0;
    if (fetch_and_print(
            a, 1, [stop] { return stop->load(); }, opt, out, &inqueue, &warned) < 0 ||
        !drain(a, inqueue, opt, out, &warned))
      return EXIT_FAILED;
  }
  return EXIT_INTERRUPTED;
}

int status_log(struct agent *a, const struct log_options &opt, FILE *out,
               const std::atomic<bool> *stop) {
  unsigned long long from = 0;
  for (;;) {
    // Looked at before the read, so that what was logged before the stop is printed.
    bool last = !opt.follow || *stop;
    std::vector<struct klog_entry> entries;
    int r = a->transport->log_read(from, &entries);
    if (r) {
      errno = -r;
      return fail("cannot read the kernel log");
    }
    for (const struct klog_entry &e : entries) {
      from = e.seq + 1;
      if (e.level > opt.level)
        continue;
      fprintf(out, "kern  :%-6s: %s", kLevelNames[e.level], e.text.c_str());
      if (e.text.empty() || e.text.back() != '\n')
        fputc('\n', out);
    }
    fflush(out);
    if (last)
      return opt.follow ? EXIT_INTERRUPTED : EXIT_OK;
    std::this_thread::sleep_for(kLogPoll);
  }
}

std::vector<CLI::App *> status_commands_add(CLI::App *app, struct status_commands *c) {
  const std::string whose =
      "Shows what the driver of this snxctl process holds; with --service, what snxd's\n"
      "driver holds for every agent of the service.";
  c->list = app->add_subcommand("list", "list the driver's sessions, one line each");
  options_group(c->list, "List options");
  c->list->footer(
      "Columns: NAME the snapshot device, MAJ:MIN its number, MODE, BLOCK the block size,\n"
      "ORIGIN as named at the start, BACK-FILE the backing file, ERROR the failure's label.\n\n" +
      whose);

  c->status = app->add_subcommand("status",
                                  "show the driver's sessions, worker queues and change tracking");
  options_group(c->status, "Status options");
  c->status->add_flag("--json", c->status_opt.json, "print it as JSON");
  c->status->footer(whose);

  c->changes = app->add_subcommand("changes", "print the change records of tracked origins");
  options_group(c->changes, "Change-record options");
  c->changes->add_flag("--follow", c->changes_opt.follow,
                       "keep fetching as records arrive, until interrupted");
  c->changes->add_flag("--json", c->changes_opt.json, "print each record as a JSON line");
  c->changes
      ->add_option("--batch", c->changes_opt.batch, "records per fetch, 1 to 65536 (default 256)")
      ->type_name("N")
      ->check(decimal_number())
      ->check(in_range(1, 65536));
  c->changes->footer(
      "Without --follow, prints the records queued now and exits. Each record is taken\n"
      "from the driver's queue: another agent fetching at the same time gets the others.\n"
      "With --service, the records taken here are missing from those of a backup agent of\n"
      "the service (snxctl --service backup --every): its next incremental backup would\n"
      "lack them, so do not follow the records alongside one.\n"
      "Interrupted, --follow exits with status 130.\n\n" +
      whose);

  c->log = app->add_subcommand("log", "print the driver's kernel log, as dmesg does");
  options_group(c->log, "Log options");
  c->log
      ->add_option("--level", c->log_opt.level,
                   "messages of this level and more urgent: 0-7 or emerg, alert,\n"
                   "crit, err, warning, notice, info, debug (default debug)")
      ->type_name("L")
      ->transform(log_level());
  c->log->add_flag("--follow", c->log_opt.follow, "keep printing new messages, until interrupted");
  c->log->footer("Interrupted, --follow exits with status 130.\n\n" + whose);
  return {c->list, c->status, c->changes, c->log};
}

bool status_commands_parsed(const struct status_commands *c) {
  for (const CLI::App *cmd : {c->list, c->status, c->changes, c->log})
    if (cmd && cmd->parsed())
      return true;
  return false;
}

int status_commands_main(const struct status_commands *c) {
  int handle = driver_open();
  if (handle < 0)
    return EXIT_FAILED;
  struct agent *a = cli_agent();
  std::atomic<bool> stop{false};
  int status;
  {
    struct interrupt_watch signals([&stop](int) { stop = true; });
    if (c->list->parsed())
      status = status_list(a, stdout);
    else if (c->status->parsed())
      status = status_show(a, c->status_opt, stdout);
    else if (c->changes->parsed())
      status = status_changes(a, c->changes_opt, stdout, &stop);
    else
      status = status_log(a, c->log_opt, stdout, &stop);
  }
  int closed = driver_close(handle);
  return status ? status : closed;
}

#include "cli/backup_command.h"

#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/backup.h"
#include "agent/change_stream.h"
#include "agent/repository.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "host/simfs.h"

namespace {

using nlohmann::json;

// Set by the first signal; the second stops the session and leaves at once.
std::atomic<int> signals_seen{0};
std::atomic<bool> interrupted{false};

// --- The origin ---

// Where a block device is mounted, from /proc/self/mounts: the mount point, or empty.
std::string mount_point_of(dev_t dev) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    struct stat st;
    if (stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev)
      return target;
  }
  return "";
}

// The loop device an image file is attached to, or empty.
std::string loop_device_of(const std::string &path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real))
    return "";
  glob_t g;
  std::string found;
  if (glob("/sys/block/loop*/loop/backing_file", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc && found.empty(); i++) {
      std::ifstream in(g.gl_pathv[i]);
      std::string backing;
      std::getline(in, backing);
      if (backing == real) {
        std::string p = g.gl_pathv[i];
        p = p.substr(strlen("/sys/block/"));
        found = "/dev/" + p.substr(0, p.find('/'));
      }
    }
  }
  globfree(&g);
  return found;
}

// Holds the origin for the whole run against anyone else who wants it whole: an exclusive open
// of a block device, a lock on an image file (which a second snxctl takes too). The descriptor,
// or -1 after saying why not.
int claim_origin(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st)) {
    fprintf(stderr, "snxctl: %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    fprintf(stderr, "snxctl: %s: neither an image file nor a block device\n", path.c_str());
    return -1;
  }
  std::string where = S_ISBLK(st.st_mode) ? mount_point_of(st.st_rdev) : loop_device_of(path);
  if (!where.empty()) {
    fprintf(stderr, "snxctl: %s is in use: %s %s\n", path.c_str(),
            S_ISBLK(st.st_mode) ? "mounted on" : "attached to", where.c_str());
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (S_ISBLK(st.st_mode) ? O_EXCL : 0));
  if (fd < 0) {
    if (errno == EBUSY)
      fprintf(stderr, "snxctl: %s is in use\n", path.c_str());
    else
      fprintf(stderr, "snxctl: %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB)) {
    int e = errno;
    if (e == EWOULDBLOCK)
      fprintf(stderr, "snxctl: %s is in use: another process holds it\n", path.c_str());
    else
      fprintf(stderr, "snxctl: %s: %s\n", path.c_str(), strerror(e));
    close(fd);
    return -1;
  }
  return fd;
}

// --- The report ---

std::string rate(double bytes_per_second) {
  return progress_bytes((uint64_t)bytes_per_second) + "/s";
}

json report_json(const struct backup_report &r) {
  return json{{"id", r.id},
              {"parent", r.parent},
              {"full", r.full},
              {"reason", r.reason},
              {"bytes_read", r.bytes_read},
              {"bytes_stored", r.bytes_stored},
              {"extents", r.extents},
              {"overlap_bytes", r.overlap_bytes},
              {"seconds", r.seconds},
              {"throughput", r.throughput},
              {"freeze_get_ns", r.freeze_get_ns},
              {"frozen_ns", r.frozen_ns},
              {"range_error", r.range_error}};
}

void print_report(const struct backup_options *opt, const struct backup_report &r) {
  if (r.full)
    printf("backup:           %s of %s, full (%s)\n", r.id.c_str(), opt->origin.c_str(),
           r.reason.c_str());
  else
    printf("backup:           %s of %s, incremental on %s\n", r.id.c_str(), opt->origin.c_str(),
           r.parent.c_str());
  printf("read:             %s, %s\n", progress_bytes(r.bytes_read).c_str(),
         rate(r.throughput).c_str());
  printf("stored:           %s in %zu extent%s, verified\n", progress_bytes(r.bytes_stored).c_str(),
         r.extents, r.extents == 1 ? "" : "s");
  printf("freeze:           obtained in %.3f ms, held %.3f ms\n", r.freeze_get_ns / 1e6,
         r.frozen_ns / 1e6);
  printf("time:             %.2f s\n", r.seconds);
  if (!r.range_error.empty())
    printf("error:            %s\n", r.range_error.c_str());
}

// The progress of the backup's steps, each shown from its first report on.
struct step_display {
  bool quiet;
  std::string step;
  struct progress display;

  void report(const char *name, uint64_t done, uint64_t total) {
    if (step != name) {
      end();
      step = name;
      progress_begin(&display, step, total, quiet);
    }
    progress_update(&display, done);
  }
  void end() {
    if (!step.empty())
      progress_end(&display);
    step.clear();
  }
};

// Waits until `until`, or less when interrupted. Sleeps.
void pause_until(std::chrono::steady_clock::time_point until) {
  while (!interrupted && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The backups themselves, once the driver is loaded and the origin attached.
int run_backups(const struct backup_options *opt, struct agent_origin *o, struct repo *r,
                const std::string &backing_dir, std::atomic<int> *session) {
  struct agent *a = cli_agent();
  const uint64_t bytes = (uint64_t)o->sectors * SECTOR_SIZE;
  struct change_stream stream;
  change_stream_start(&stream, a, o->dev, bytes, opt->block_size);
  struct step_display steps {
    opt->quiet
  };
  struct backup_config c;
  c.origin_name = opt->origin;
  c.origin_key = repo_origin_key(opt->origin, bytes);
  c.origin = o->dev;
  c.origin_bytes = bytes;
  c.block_size = opt->block_size;
  c.backing_base = backing_dir + "/backing";
  c.stream = &stream;
  c.interrupted = &interrupted;
  c.session = session;
  c.progress = [&steps](const char *step, uint64_t done, uint64_t total) {
    steps.report(step, done, total);
  };
  json done = json::array();
  int status = EXIT_OK;
  auto next = std::chrono::steady_clock::now();
  for (unsigned int i = 0; i < opt->count && status == EXIT_OK; i++) {
    if (i) {
      pause_until(next);
      if (interrupted)
        break;
    }
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(opt->every));
    struct backup_report rep;
    int ret = backup_run(a, r, c, &rep);
    steps.end();
    if (ret) {
      if (ret != -EINTR || !interrupted)
        fprintf(stderr, "snxctl: backup of %s: %s\n", opt->origin.c_str(), rep.error.c_str());
      status = EXIT_FAILED;
      break;
    }
    if (!rep.range_error.empty())
      fprintf(stderr, "snxctl: %s: %s\n", opt->origin.c_str(), rep.range_error.c_str());
    if (opt->json)
      done.push_back(report_json(rep));
    else
      print_report(opt, rep);
    fflush(stdout);
  }
  change_stream_stop(&stream);
  if (opt->json)
    printf("%s\n", json{{"command", "backup"},
                        {"repository", opt->repo},
                        {"origin", opt->origin},
                        {"backups", done}}
                       .dump(2)
                       .c_str());
  return interrupted ? EXIT_INTERRUPTED : status;
}

}  // namespace

CLI::App *backup_command(CLI::App *parent, struct backup_options *opt) {
  CLI::App *cmd =
      parent->add_subcommand("backup", "back up a live origin into a repository (see below)");
  options_group(cmd, "Backup options");
  cmd->add_option("ORIGIN", opt->origin, "the image file or block device to back up")->required();
  cmd->add_option("--repo", opt->repo, "the backup repository, made when missing")
      ->type_name("DIR")
      ->required();
  cmd->add_option("--every", opt->every,
                  "seconds from the start of one backup to the start of the next\n"
                  "(default 0: one after another)")
      ->type_name("SECONDS")
      ->check(seconds_number())
      ->check(in_range(0.0, 86400.0 * 365));
  cmd->add_option("--count", opt->count, "backups to take, 1 to 1000000 (default 1)")
      ->type_name("N")
      ->transform(decimal_number())
      ->check(in_range(1u, 1000000u));
  cmd->add_option("--block-size", opt->block_size,
                  "the origin's file system block size: 512, 1024, 2048 or 4096\n"
                  "(default 4096)")
      ->type_name("BYTES")
      ->transform(decimal_number())
      ->check(one_of<unsigned int>({512, 1024, 2048, 4096}));
  cmd->add_flag("-q,--quiet", opt->quiet, "no progress display");
  cmd->add_flag("--json", opt->json, "the closing report as JSON");
  cmd->footer(
      "The backup (snxctl backup ORIGIN --repo DIR) attaches ORIGIN, an image file or a\n"
      "block device that nothing else uses, as the driver's origin, starts a snapshot with\n"
      "change tracking, reads the snapshot device into the repository, verifies what it\n"
      "stored and stops the snapshot. The first backup of an origin is full; the next ones\n"
      "taken by the same run (--every, --count) are incremental, from the change records,\n"
      "unless tracking broke, when the backup is full and its report says why. A new run\n"
      "starts with a full backup: change tracking does not outlive the process.\n"
      "\n"
      "Ctrl-C stops the backup and removes what it was writing (exit 130); a second\n"
      "Ctrl-C stops at once, still stopping the snapshot.");
  return cmd;
}

int backup_main(const struct backup_options *opt) {
  // Made before the signal watcher, which reads it.
  std::string backing_dir;
  if (!make_temp_dir("snxctl-backup", &backing_dir))
    return EXIT_FAILED;
  std::atomic<int> session{-1};
  struct interrupt_watch watch([&](int) {
    interrupted = true;
    if (++signals_seen < 2)
      return;
    // In a hurry: the snapshot still goes, and its backing file with it.
    int id = session.load();
    if (id > 0)
      agent_stop(cli_agent(), id);
    std::string backing = backing_dir + "/backing.cow_snx" + std::to_string(id);
    unlink(backing.c_str());
    rmdir(backing_dir.c_str());
    fprintf(stderr, "snxctl: interrupted\n");
    _exit(EXIT_INTERRUPTED);
  });
  int claim = claim_origin(opt->origin);
  if (claim < 0) {
    rmdir(backing_dir.c_str());
    return EXIT_FAILED;
  }
  struct repo r;
  std::string err;
  if (repo_open(opt->repo, true, &r, &err)) {
    fprintf(stderr, "snxctl: %s\n", err.c_str());
    close(claim);
    rmdir(backing_dir.c_str());
    return EXIT_FAILED;
  }
  r.interrupted = &interrupted;
  int status = EXIT_FAILED;
  struct agent_origin o;
  agent_origin_config config;
  config.existing = opt->origin.c_str();
  int ctl = -1;
  int ret = agent_origin_create(cli_agent(), config, &o);
  if (ret)
    fprintf(stderr, "snxctl: cannot attach %s: %s\n", opt->origin.c_str(), strerror(-ret));
  else if ((ret = simfs_mount(o.dev, opt->block_size, 0, &o.fs)))
    fprintf(stderr, "snxctl: cannot mount a file system of %u-byte blocks on %s: %s\n",
            opt->block_size, opt->origin.c_str(), strerror(-ret));
  else if ((ctl = driver_open()) >= 0)
    status = run_backups(opt, &o, &r, backing_dir, &session);
  if (ret)
    o.fs = nullptr;
  if (ctl >= 0 && driver_close(ctl) && status == EXIT_OK)
    status = EXIT_FAILED;
  if (agent_origin_destroy(cli_agent(), &o) && status == EXIT_OK)
    status = EXIT_FAILED;
  rmdir(backing_dir.c_str());
  repo_close(&r);
  close(claim);
  if (status == EXIT_INTERRUPTED) {
    fprintf(stderr, "snxctl: interrupted\n");
    // Cleaned up: a second Ctrl-C that comes now finds nothing left to hurry, and must not turn
    // the exit status into a death by signal once the watcher is gone.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
  }
  return status;
}

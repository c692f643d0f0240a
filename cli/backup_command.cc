#include "cli/backup_command.h"

#include <dirent.h>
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
#include "libsnx/snx.h"

namespace {

using nlohmann::json;

// Set by the first signal; the second stops the session and leaves at once.
std::atomic<int> signals_seen{0};
std::atomic<bool> interrupted{false};

// Removes the files in `dir`, a directory of this run's own.
void remove_dir_entries(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d)
    return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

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

// --- A disk of the service ---

// Whether `name` names a disk or partition as snxd does ("sda", "sdb1", or with "/dev/").
bool service_disk_name(const std::string &name) {
  uint32_t dev = snx_dev_number(name.c_str());
  return dev && dev >> 20 != SNX_BLK_MAJOR;
}

// The origin as snxctl names it in reports and manifests: a service disk without "/dev/", so
// that both spellings are one origin.
std::string origin_name(const std::string &origin) {
  return cli_via_service() && !origin.compare(0, 5, "/dev/") ? origin.substr(5) : origin;
}

// Says on stderr why ORIGIN does not suit the mode: EXIT_USAGE, or EXIT_OK when it does.
int check_origin_name(const std::string &origin) {
  if (cli_via_service() && !service_disk_name(origin)) {
    fprintf(stderr,
            "snxctl: backup: %s is not a disk of the service: with --service, ORIGIN is the name "
            "of one of its disks or partitions (sda, sda1)\nTry 'snxctl --help'.\n",
            origin.c_str());
    return EXIT_USAGE;
  }
  struct stat st;
  if (!cli_via_service() && service_disk_name(origin) && stat(origin.c_str(), &st)) {
    fprintf(stderr,
            "snxctl: backup: %s: no such image file or block device (a disk of snxd is backed "
            "up with --service)\nTry 'snxctl --help'.\n",
            origin.c_str());
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

// The size of device `dev` of the service, which says it only by where its reads end: a read
// of one sector at the end returns 0. 0 and *bytes, or -errno. May sleep.
int service_dev_bytes(struct agent *a, dev_t dev, uint64_t *bytes) {
  struct transport_dev *d;
  int ret = agent_dev_open(a, dev, FMODE_READ, &d);
  if (ret)
    return ret;
  std::unique_ptr<char, decltype(&free)> buf((char *)aligned_alloc(4096, 4096), free);
  // 1 when sector `s` is there, 0 when it is past the end, or -errno.
  auto there = [&](uint64_t s) {
    ssize_t n = agent_dev_pread(a, d, buf.get(), SECTOR_SIZE, (loff_t)(s * SECTOR_SIZE));
    return n < 0 ? (int)n : n > 0;
  };
  // Sector `lo` is there and sector `hi` is not (`hi` doubled, then halved), so that the device
  // has `hi` sectors once they are one apart; an empty one has none.
  uint64_t lo = 0, hi = 1;
  ret = there(0);
  if (ret == 0)
    hi = 0;
  while (ret == 1 && (ret = there(hi)) == 1) {
    lo = hi;
    hi *= 2;
  }
  while (ret == 0 && hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    ret = there(mid);
    if (ret == 1) {
      lo = mid;
      ret = 0;
    } else if (ret == 0) {
      hi = mid;
    }
  }
  agent_dev_close(a, d);
  if (ret < 0)
    return ret;
  *bytes = hi * SECTOR_SIZE;
  return 0;
}

// The sequence number the kernel log's next message will have: 0 or -errno. May sleep.
int log_end(struct agent *a, unsigned long long *seq) {
  std::vector<struct klog_entry> entries;
  int ret = a->transport->log_read(0, &entries);
  if (!ret)
    *seq = entries.empty() ? 0 : entries.back().seq + 1;
  return ret;
}

// Whether the driver said, from log message `from` on, that it found no file system on `dev`:
// the start of a session fails so. May sleep.
bool unmounted_since(struct agent *a, unsigned long long from, dev_t dev) {
  std::vector<struct klog_entry> entries;
  std::string said = "please check that the device (" + std::to_string(MAJOR(dev)) + "," +
                     std::to_string(MINOR(dev)) + ") is mounted!";
  if (a->transport->log_read(from, &entries))
    return false;
  for (const struct klog_entry &e : entries)
    if (e.text.find(said) != std::string::npos)
      return true;
  return false;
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

void print_report(const std::string &origin, const struct backup_report &r) {
  if (r.full)
    printf("backup:           %s of %s, full (%s)\n", r.id.c_str(), origin.c_str(),
           r.reason.c_str());
  else
    printf("backup:           %s of %s, incremental on %s\n", r.id.c_str(), origin.c_str(),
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

// The backups themselves, once the driver is loaded and the origin attached; `key` is the
// origin's repo_origin_key.
int run_backups(const struct backup_options *opt, struct agent_origin *o, const std::string &key,
                struct repo *r, const std::string &backing_dir, std::atomic<int> *session) {
  struct agent *a = cli_agent();
  const uint64_t bytes = (uint64_t)o->sectors * SECTOR_SIZE;
  struct change_stream stream;
  change_stream_start(&stream, a, o->dev, bytes, opt->block_size);
  struct step_display steps {
    opt->quiet
  };
  struct backup_config c;
  const std::string name = origin_name(opt->origin);
  c.origin_name = name;
  c.origin_key = key;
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
    unsigned long long log_from = 0;
    bool log_read = cli_via_service() && log_end(a, &log_from) == 0;
    int ret = backup_run(a, r, c, &rep);
    steps.end();
    if (ret) {
      if (ret != -EINTR || !interrupted)
        fprintf(stderr, "snxctl: backup of %s: %s\n", name.c_str(), rep.error.c_str());
      if (log_read && unmounted_since(a, log_from, o->dev))
        fprintf(stderr,
                "snxctl: %s has no file system mounted in the service to freeze for the "
                "snapshot: start snxd with --mount %s\n",
                name.c_str(), name.c_str());
      status = EXIT_FAILED;
      break;
    }
    if (!rep.range_error.empty())
      fprintf(stderr, "snxctl: %s: %s\n", name.c_str(), rep.range_error.c_str());
    if (opt->json)
      done.push_back(report_json(rep));
    else
      print_report(name, rep);
    fflush(stdout);
  }
  change_stream_stop(&stream);
  if (opt->json)
    printf(
        "%s\n",
        json{{"command", "backup"}, {"repository", opt->repo}, {"origin", name}, {"backups", done}}
            .dump(2)
            .c_str());
  return interrupted ? EXIT_INTERRUPTED : status;
}

// A backup of a disk of the service, which attached it and mounted its file system: no origin is
// made here. May sleep.
int backup_served(const struct backup_options *opt, struct repo *r, const std::string &backing_dir,
                  std::atomic<int> *session) {
  const std::string name = origin_name(opt->origin);
  int ctl = driver_open();
  if (ctl < 0)
    return EXIT_FAILED;
  struct agent_origin o;
  o.dev = snx_dev_number(name.c_str());
  uint64_t bytes = 0;
  int status = EXIT_FAILED;
  int ret = service_dev_bytes(cli_agent(), o.dev, &bytes);
  if (ret == -ENXIO)
    fprintf(stderr, "snxctl: %s: no such disk or partition in the service\n", name.c_str());
  else if (ret)
    fprintf(stderr, "snxctl: %s: %s\n", name.c_str(), strerror(-ret));
  else if (!bytes)
    fprintf(stderr, "snxctl: %s: the device is empty\n", name.c_str());
  o.sectors = (sector_t)(bytes / SECTOR_SIZE);
  // repo_origin_key's form for a service disk, whatever the working directory holds by its name.
  if (!ret && bytes)
    status = run_backups(opt, &o, "disk:" + name, r, backing_dir, session);
  if (driver_close(ctl) && status == EXIT_OK)
    status = EXIT_FAILED;
  return status;
}

// A backup of an image file or block device that this process attaches as the driver's origin,
// with a file system of its own mounted. May sleep.
int backup_embedded(const struct backup_options *opt, struct repo *r,
                    const std::string &backing_dir, std::atomic<int> *session) {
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
    status = run_backups(opt, &o, repo_origin_key(opt->origin, (uint64_t)o.sectors * SECTOR_SIZE),
                         r, backing_dir, session);
  if (ret)
    o.fs = nullptr;
  if (ctl >= 0 && driver_close(ctl) && status == EXIT_OK)
    status = EXIT_FAILED;
  if (agent_origin_destroy(cli_agent(), &o) && status == EXIT_OK)
    status = EXIT_FAILED;
  return status;
}

}  // namespace

CLI::App *backup_command(CLI::App *parent, struct backup_options *opt) {
  CLI::App *cmd =
      parent->add_subcommand("backup", "back up a live origin into a repository (see below)");
  options_group(cmd, "Backup options");
  cmd->add_option("ORIGIN", opt->origin,
                  "the image file or block device to back up; with --service, the\n"
                  "service's disk or partition (sda, sda1)")
      ->required();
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
      "With --service, ORIGIN is a disk or partition that snxd attached (sda, sda1), with\n"
      "the file system snxd --mount gave it, which the snapshot freezes; nothing is\n"
      "attached or mounted here.\n"
      "\n"
      "Ctrl-C stops the backup and removes what it was writing (exit 130); a second\n"
      "Ctrl-C stops at once, still stopping the snapshot.");
  return cmd;
}

int backup_main(const struct backup_options *opt) {
  int usage = check_origin_name(opt->origin);
  if (usage)
    return usage;
  // Made before the signal watcher, which reads it.
  std::string backing_dir;
  if (!make_temp_dir("snxctl-backup", &backing_dir))
    return EXIT_FAILED;
  std::atomic<int> session{-1};
  struct interrupt_watch watch([&](int) {
    interrupted = true;
    if (++signals_seen < 2)
      return;
    // In a hurry: the snapshot still goes, and its backing file with it. The directory is this
    // run's own: whatever is in it goes, also a backing file that a start has just made but not
    // yet named to us.
    int id = session.load();
    if (id > 0)
      agent_stop(cli_agent(), id);
    remove_dir_entries(backing_dir);
    rmdir(backing_dir.c_str());
    fprintf(stderr, "snxctl: interrupted\n");
    _exit(EXIT_INTERRUPTED);
  });
  int claim = cli_via_service() ? -1 : claim_origin(opt->origin);
  if (claim < 0 && !cli_via_service()) {
    rmdir(backing_dir.c_str());
    return EXIT_FAILED;
  }
  struct repo r;
  std::string err;
  if (repo_open(opt->repo, true, &r, &err)) {
    fprintf(stderr, "snxctl: %s\n", err.c_str());
    if (claim >= 0)
      close(claim);
    rmdir(backing_dir.c_str());
    return EXIT_FAILED;
  }
  r.interrupted = &interrupted;
  int status = EXIT_FAILED;
  if (cli_via_service())
    status = backup_served(opt, &r, backing_dir, &session);
  else
    status = backup_embedded(opt, &r, backing_dir, &session);
  rmdir(backing_dir.c_str());
  repo_close(&r);
  if (claim >= 0)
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

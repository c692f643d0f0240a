#include "cli/bridge_commands.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "bridge/loop.h"
#include "cli/cli.h"
#include "control/snxdriver.h"
#include "libsnx/snx.h"

namespace {

// The export's file of `name`, after checking that the export has one: true, or false after
// saying why.
bool export_file(const struct bridge_commands *c, const char *command, std::string *file) {
  if (c->target.find('/') != std::string::npos) {
    fprintf(stderr, "snxctl: %s: %s: not a device name\n", command, c->target.c_str());
    return false;
  }
  *file = c->export_dir + "/" + c->target;
  if (access(file->c_str(), F_OK)) {
    fprintf(stderr, "snxctl: %s: %s: %s\n", command, file->c_str(),
            errno == ENOENT ? "no such device in the export (is snxd running with --export?)"
                            : strerror(errno));
    return false;
  }
  return true;
}

int attach_main(const struct bridge_commands *c) {
  std::string file, device;
  if (!export_file(c, "attach", &file))
    return EXIT_FAILED;
  int r = loop_attach(file.c_str(), c->read_only, 0, &device);
  if (r) {
    fprintf(stderr, "snxctl: attach: %s: %s\n", file.c_str(), strerror(-r));
    return EXIT_FAILED;
  }
  printf("%s\n", device.c_str());
  return EXIT_OK;
}

int detach_main(const struct bridge_commands *c) {
  std::vector<std::string> devices;
  std::string file;  // the export's file, when the target names one
  if (c->target.compare(0, 5, "/dev/") == 0) {
    devices.push_back(c->target);
  } else {
    if (!export_file(c, "detach", &file))
      return EXIT_FAILED;
    devices = loop_devices_of(file.c_str());
    if (devices.empty()) {
      fprintf(stderr, "snxctl: detach: %s is on no loop device\n", c->target.c_str());
      return EXIT_FAILED;
    }
  }
  int status = EXIT_OK;
  for (const std::string &device : devices) {
    int r = file.empty() ? loop_detach(device) : loop_detach_file(device, file.c_str());
    if (r == -EBUSY) {
      fprintf(stderr, "snxctl: detach: %s is in use: it goes at its last close\n", device.c_str());
      status = EXIT_FAILED;
    } else if (r) {
      fprintf(stderr, "snxctl: detach: %s: %s\n", device.c_str(), strerror(-r));
      status = EXIT_FAILED;
    }
  }
  return status;
}

// --- snapshot and release ---

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// How long a step waits for the kernel or the service before it gives up.
constexpr milliseconds kStepWait{10000};

// The first signal that ends a mounted snapshot.
std::atomic<int> stop_signal{0};

// Where the process of the snapshot mounted on `dir` (a real path) is recorded.
std::string record_of(const std::string &dir) {
  std::string name;
  for (char ch : dir)
    name += ch == '/' ? std::string("%2F") : ch == '%' ? std::string("%25") : std::string(1, ch);
  return std::string(SNX_SNAPSHOT_RECORDS) + "/" + name;
}

// The pid a record names, or 0.
pid_t recorded_pid(const std::string &record) {
  std::ifstream in(record);
  long pid = 0;
  in >> pid;
  return (pid_t)(in ? pid : 0);
}

// The driver's lent worker makes its whole process ignore every signal; the signals that end
// the command are taken back for the watcher, which waits for them blocked.
void take_back_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
      sa.sa_handler = SIG_DFL;
      sigaction(sig, &sa, nullptr);
    }
  }
}

// The file system blkid finds on `device`, or "".
std::string fs_type(const std::string &device) {
  blkid_probe pr = blkid_new_probe_from_filename(device.c_str());
  if (!pr)
    return "";
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
  const char *type = nullptr;
  std::string found;
  if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &type, nullptr) == 0)
    found = type;
  blkid_free_probe(pr);
  return found;
}

// The options that mount a copy of a live file system as it was, without replaying its journal
// onto a read-only device.
const char *copy_options(const std::string &type) {
  if (type == "ext4" || type == "ext3")
    return "noload";
  if (type == "xfs")
    return "norecovery,nouuid";
  return "";
}

// What one mounted snapshot holds, taken down in the reverse order of its making. The staging
// buffer and the worker outlive the session.
struct mounted_snapshot {
  std::string dir, record, backing_dir, loop;
  uint64_t loop_seq = 0;  // the loop device's attach: a detach leaves a later attach alone
  bool recorded = false, mounted = false;
  std::unique_ptr<agent_staging> staging;
  agent_worker worker;
  bool lent = false, given_up = false;  // the worker lent; NoThreadShutdown ended the session
  struct agent_session s;
  int ctl = -1;

  // Everything it made, gone: EXIT_OK, or EXIT_FAILED after saying what stayed. May sleep.
  int take_down() {
    int status = EXIT_OK;
    if (mounted) {
      // A reader that has just let go of the file system may hold it a little longer.
      auto end = steady::now() + kStepWait;
      int r;
      while ((r = umount2(dir.c_str(), 0)) && errno == EBUSY && steady::now() < end)
        std::this_thread::sleep_for(milliseconds(50));
      if (r) {
        fprintf(stderr, "snxctl: %s is still in use: unmounted once it is let go\n", dir.c_str());
        umount2(dir.c_str(), MNT_DETACH);
        status = EXIT_FAILED;
      }
      mounted = false;
    }
    if (!loop.empty()) {
      int r = loop_detach(loop, 10000, loop_seq);
      if (r) {
        fprintf(stderr, "snxctl: detaching %s: %s\n", loop.c_str(), strerror(-r));
        status = EXIT_FAILED;
      }
      loop.clear();
    }
    struct agent *a = cli_agent();
    if (s.id > 0 && !given_up && agent_stop(a, s.id) < 0) {
      fprintf(stderr, "snxctl: the snapshot could not be stopped (StopSX): %s\n", strerror(errno));
      status = EXIT_FAILED;
    }
    s.id = -1;
    if (lent)
      agent_worker_join(&worker);
    lent = false;
    agent_remove_backing(&s);
    if (!backing_dir.empty())
      rmdir(backing_dir.c_str());
    backing_dir.clear();
    if (ctl >= 0 && driver_close(ctl))
      status = EXIT_FAILED;
    ctl = -1;
    if (recorded)
      unlink(record.c_str());
    recorded = false;
    return status;
  }
};

// Says why `what` failed, with `error` (an errno): EXIT_FAILED.
int failed(const char *what, int error) {
  fprintf(stderr, "snxctl: snapshot: %s: %s\n", what, strerror(error));
  return EXIT_FAILED;
}

// Records this process as the one holding the snapshot mounted on m->dir: EXIT_OK, or
// EXIT_FAILED after saying why (another one holds it).
int record(struct mounted_snapshot *m) {
  mkdir("/run/snx", 0755);
  mkdir(SNX_SNAPSHOT_RECORDS, 0755);
  m->record = record_of(m->dir);
  pid_t other = recorded_pid(m->record);
  if (other > 0 && other != getpid() && kill(other, 0) == 0) {
    fprintf(stderr, "snxctl: snapshot: %s has a snapshot mounted already (process %d)\n",
            m->dir.c_str(), (int)other);
    return EXIT_FAILED;
  }
  std::ofstream out(m->record, std::ios::trunc);
  out << getpid() << "\n";
  if (!out.flush())
    return failed(m->record.c_str(), errno);
  m->recorded = true;
  return EXIT_OK;
}

// Starts the snapshot with a worker of this process: EXIT_OK, or EXIT_FAILED after saying why.
int start(struct mounted_snapshot *m, dev_t origin) {
  struct agent *a = cli_agent();
  m->staging = std::make_unique<agent_staging>((1 << 20) + 4096);
  if (!m->staging->data())
    return failed("the staging buffer", ENOMEM);
  if (agent_start(a, origin, USER_SPACE_FILE, m->backing_dir + "/backing", &m->s) < 0)
    return failed("the snapshot could not be started (StartSX2)", errno);
  int r = agent_open_backing(a, &m->s, true);
  if (r)
    return failed(m->s.backing_path.c_str(), -r);
  agent_lend_worker(a, &m->worker,
                    agent_worker_info(m->s.id, 0, m->s.backing_fd, m->staging.get()));
  m->lent = true;
  if (agent_wait_started(a, m->s.id)) {
    int e = errno;
    auto give_up = std::make_unique<struct snap_shot_request>();
    give_up->id = m->s.id;
    agent_command(a, "NoThreadShutdown", IOCTL_NO_THREAD_SHUTDOWN, give_up.get());
    m->given_up = true;
    return failed("the I/O worker did not start (ThreadWaitTimeout)", e);
  }
  // What the driver did to the worker's task reaches this process from the worker's thread.
  struct sigaction sa;
  auto end = steady::now() + kStepWait;
  while (sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && steady::now() < end)
    std::this_thread::sleep_for(milliseconds(10));
  take_back_signals();
  return EXIT_OK;
}

// Puts the snapshot device's file on a loop device and mounts it read-only: EXIT_OK, or
// EXIT_FAILED after saying why.
int mount_snapshot(const struct bridge_commands *c, struct mounted_snapshot *m, std::string *type) {
  std::string file = c->export_dir + "/snx" + std::to_string(m->s.id);
  auto end = steady::now() + kStepWait;
  while (access(file.c_str(), F_OK) && steady::now() < end)
    std::this_thread::sleep_for(milliseconds(10));
  int r = loop_attach(file.c_str(), true, 0, &m->loop, &m->loop_seq);
  if (r)
    return failed(file.c_str(), -r);
  *type = fs_type(m->loop);
  if (type->empty()) {
    fprintf(stderr, "snxctl: snapshot: no file system found on the snapshot of %s\n",
            c->target.c_str());
    return EXIT_FAILED;
  }
  if (mount(m->loop.c_str(), m->dir.c_str(), type->c_str(), MS_RDONLY, copy_options(*type)))
    return failed(("mounting " + m->loop + " (" + *type + ")").c_str(), errno);
  m->mounted = true;
  return EXIT_OK;
}

int snapshot_main(const struct bridge_commands *c) {
  if (!c->service) {
    fprintf(stderr, "snxctl: snapshot: --mount needs the service's export: use --service\n");
    return EXIT_USAGE;
  }
  dev_t origin = snx_dev_number(c->target.c_str());
  if (!origin || c->target.find("snx") != std::string::npos) {
    fprintf(stderr, "snxctl: snapshot: %s: not an origin device (sda, sda1, ...)\n",
            c->target.c_str());
    return EXIT_FAILED;
  }
  char real[PATH_MAX];
  struct stat st;
  if (!realpath(c->mount_dir.c_str(), real) || stat(real, &st))
    return failed(c->mount_dir.c_str(), errno);
  if (!S_ISDIR(st.st_mode))
    return failed(c->mount_dir.c_str(), ENOTDIR);
  struct mounted_snapshot m;
  m.dir = real;
  if (record(&m))
    return EXIT_FAILED;
  if (!make_temp_dir("snxctl-snapshot", &m.backing_dir)) {
    m.take_down();
    return EXIT_FAILED;
  }
  int status;
  {
    struct interrupt_watch watch([](int sig) {
      int none = 0;
      stop_signal.compare_exchange_strong(none, sig);
    });
    std::string type;
    m.ctl = driver_open();
    status = m.ctl < 0 ? EXIT_FAILED : start(&m, origin);
    if (status == EXIT_OK)
      status = mount_snapshot(c, &m, &type);
    if (status == EXIT_OK) {
      printf("snapshot %d of %s mounted read-only on %s (%s, %s)\n", m.s.id, c->target.c_str(),
             m.dir.c_str(), m.loop.c_str(), type.c_str());
      fflush(stdout);
      // Until Ctrl-C or a release, or the session ends under it.
      while (!stop_signal &&
             m.worker.result.wait_for(milliseconds(100)) != std::future_status::ready)
        ;
      if (!stop_signal) {
        fprintf(stderr, "snxctl: snapshot: the snapshot's worker ended\n");
        status = EXIT_FAILED;
      }
    }
    if (m.take_down())
      status = EXIT_FAILED;
    take_back_signals();
  }
  if (stop_signal == SIGINT && status == EXIT_OK) {
    fprintf(stderr, "snxctl: interrupted\n");
    return EXIT_INTERRUPTED;
  }
  return status;
}

int release_main(const struct bridge_commands *c) {
  char real[PATH_MAX];
  if (!realpath(c->mount_dir.c_str(), real)) {
    fprintf(stderr, "snxctl: release: %s: %s\n", c->mount_dir.c_str(), strerror(errno));
    return EXIT_FAILED;
  }
  std::string record = record_of(real);
  pid_t pid = recorded_pid(record);
  if (pid <= 0 || kill(pid, SIGTERM)) {
    if (pid > 0)
      unlink(record.c_str());
    fprintf(stderr, "snxctl: release: no snapshot is mounted on %s\n", real);
    return EXIT_FAILED;
  }
  auto end = steady::now() + 6 * kStepWait;
  while (kill(pid, 0) == 0 && recorded_pid(record) == pid) {
    if (steady::now() >= end) {
      fprintf(stderr, "snxctl: release: the snapshot on %s did not end\n", real);
      return EXIT_FAILED;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return EXIT_OK;
}

}  // namespace

std::vector<CLI::App *> bridge_commands_add(CLI::App *app, struct bridge_commands *c) {
  c->attach = app->add_subcommand(
      "attach", "put a loop device on a device snxd exports, and print it (/dev/loopN)");
  c->attach->add_option("NAME", c->target, "the device: sda, sda1, snx1, ...")->required();
  c->attach->add_flag("-r,--read-only", c->read_only, "a read-only loop device");
  c->detach = app->add_subcommand("detach", "take a loop device off an exported device");
  c->detach->add_option("DEVICE", c->target, "the device's name, or its loop device")
      ->required()
      ->type_name("NAME|/dev/loopN");
  c->snapshot = app->add_subcommand(
      "snapshot", "snapshot a live origin of the service and mount the snapshot read-only");
  c->snapshot->add_option("ORIGIN", c->target, "the origin: sda, sda1, ...")->required();
  c->snapshot->add_option("--mount", c->mount_dir, "where to mount the snapshot")
      ->required()
      ->type_name("DIR");
  c->snapshot->footer(
      "The snapshot is mounted (ext4 without its journal replayed, XFS without recovery) until\n"
      "Ctrl-C (exit 130) or 'snxctl release DIR' (exit 0): then it is unmounted, its loop\n"
      "device detached, the snapshot stopped and its backing file removed. Needs --service\n"
      "and root.");
  c->release = app->add_subcommand("release", "end the snapshot mounted on a directory");
  c->release->add_option("DIR", c->mount_dir, "where the snapshot is mounted")->required();
  c->release->footer("Needs root.");
  for (CLI::App *cmd : {c->attach, c->detach, c->snapshot}) {
    cmd->add_option("--export", c->export_dir, "where snxd exports its devices")
        ->capture_default_str()
        ->type_name("DIR");
    if (cmd != c->snapshot)
      cmd->footer("Needs root.");
  }
  return {c->attach, c->detach, c->snapshot, c->release};
}

bool bridge_commands_parsed(const struct bridge_commands *c) {
  return c->attach->parsed() || c->detach->parsed() || c->snapshot->parsed() ||
         c->release->parsed();
}

int bridge_commands_main(const struct bridge_commands *c) {
  if (geteuid() != 0) {
    fprintf(stderr, "snxctl: loop devices and mounts need root\n");
    return EXIT_FAILED;
  }
  if (c->attach->parsed())
    return attach_main(c);
  if (c->detach->parsed())
    return detach_main(c);
  if (c->snapshot->parsed())
    return snapshot_main(c);
  return release_main(c);
}

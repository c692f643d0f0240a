// ext4 through the kernel bridge against ext4 on a plain loop file, in one run. The bridge side is
// a real snxd exporting an image origin, its file on a loop device with direct I/O and ext4 on
// that; the plain side is the same ext4 on a loop device with direct I/O over a plain image of
// the same size in the same directory. A third side shows what FUSE itself costs: the same ext4
// on a loop device over the one file of a minimal FUSE server (a child process of this one),
// which carries each request straight to an image file, with the export's mount options,
// request sizes and threads. Each case (sequential 1 MiB and random 4 KiB, reads and writes,
// with O_DIRECT) runs on the three sides in turn, and the medians' ratios are printed: the
// bridge against the plain side with its goal, the minimal server against the plain side (what
// FUSE costs), and the bridge against the minimal server (what the bridge adds). Then the same
// origin with a live snapshot (started through the service with a worker lent by snxctl, as `snxctl
// snapshot --mount` does): first writes and rewrites against writes with no snapshot. Root only:
// without root, FUSE or loop devices it says so and exits 0.
#define FUSE_USE_VERSION 312

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/loop.h"
#include "platform/test_host.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr char kProgram[] = "bridge_bench";
constexpr size_t kBig = 1 << 20;
constexpr size_t kSmall = 4096;
constexpr double kGoal = 0.5;

struct options {
  int runs = 3;
  unsigned int image_mib = 1024;
  unsigned int file_mib = 256;
  double seconds = 1.0;  // each random 4 KiB case
  std::string only;      // run only the cases whose name contains it
  std::string snxd = SNXD_PATH;
};

volatile sig_atomic_t interrupted = 0;

void on_signal(int) {
  interrupted = 1;
}

struct bench_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &what) {
  throw bench_error(what);
}

void check_interrupted() {
  if (interrupted)
    fail("interrupted");
}

// The minimal FUSE server: one regular file whose requests go straight to an image file, set
// up as the export sets up its session (bridge/fuse_export.cc), so that the two differ only in
// what a request does once it reaches the server.
namespace baseline {

constexpr fuse_ino_t kFileIno = 2;
constexpr char kFileName[] = "disk";
// The export's defaults: the largest request, and its worker threads at most and kept idle.
constexpr unsigned int kMaxIo = 1U << 20;
constexpr unsigned int kMaxThreads = 32;
constexpr unsigned int kIdleThreads = 4;

struct server {
  int fd;  // the image, read-write
  off_t size;
};

struct server *of(fuse_req_t req) {
  return (struct server *)fuse_req_userdata(req);
}

void attr(fuse_ino_t ino, off_t size, struct stat *st) {
  memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return;
  }
  st->st_mode = S_IFREG | 0660;
  st->st_nlink = 1;
  st->st_size = size;
  st->st_blksize = 4096;
  st->st_blocks = size / 512;
}

void reply_status(fuse_req_t req, int result) {
  fuse_reply_err(req, result < 0 ? errno : 0);
}

void init(void *userdata, struct fuse_conn_info *conn) {
  conn->max_write = kMaxIo;
  conn->max_read = kMaxIo;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  if (parent != FUSE_ROOT_ID || strcmp(name, kFileName) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct fuse_entry_param entry;
  memset(&entry, 0, sizeof(entry));
  entry.ino = kFileIno;
  attr(kFileIno, of(req)->size, &entry.attr);
  fuse_reply_entry(req, &entry);
}

void getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  if (ino != FUSE_ROOT_ID && ino != kFileIno) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  attr(ino, of(req)->size, &st);
  fuse_reply_attr(req, &st, 0);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat *st, int to_set,
             struct fuse_file_info *fi) {
  getattr(req, ino, fi);
}

void open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  if (ino != kFileIno) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi) {
  thread_local std::unique_ptr<char, decltype(&free)> buf((char *)aligned_alloc(4096, kMaxIo),
                                                          &free);
  ssize_t n = pread(of(req)->fd, buf.get(), std::min<size_t>(size, kMaxIo), off);
  if (n < 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_buf(req, buf.get(), (size_t)n);
}

void write(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t off,
           struct fuse_file_info *fi) {
  ssize_t n = pwrite(of(req)->fd, data, size, off);
  if (n < 0)
    fuse_reply_err(req, errno);
  else
    fuse_reply_write(req, (size_t)n);
}

// As the export's: a flush of a file open for writing is a cache flush.
void flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  reply_status(req, (fi->flags & O_ACCMODE) != O_RDONLY ? fdatasync(of(req)->fd) : 0);
}

void fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi) {
  reply_status(req, fdatasync(of(req)->fd));
}

void fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
               struct fuse_file_info *fi) {
  reply_status(req, ::fallocate(of(req)->fd, mode, offset, length));
}

void release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  fuse_reply_err(req, 0);
}

const struct fuse_lowlevel_ops ops = {
    .init = init,
    .lookup = lookup,
    .getattr = getattr,
    .setattr = setattr,
    .open = open,
    .read = read,
    .write = write,
    .flush = flush,
    .release = release,
    .fsync = fsync,
    .fallocate = fallocate,
};

// Serves `image` as dir/disk until SIGTERM, writing a byte to `ready` once mounted: the exit
// status of the child process that runs it.
int serve(const std::string &dir, const std::string &image, int ready) {
  struct server s;
  s.fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  if (s.fd < 0 || fstat(s.fd, &st)) {
    fprintf(stderr, "%s: %s: %s\n", kProgram, image.c_str(), strerror(errno));
    return 1;
  }
  s.size = st.st_size;
  std::string opts = "-omax_read=" + std::to_string(kMaxIo) +
                     ",allow_other,default_permissions,fsname=baseline,subtype=baseline";
  const char *argv[] = {kProgram, opts.c_str(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(2, (char **)argv);
  struct fuse_session *se = fuse_session_new(&args, &ops, sizeof(ops), &s);
  fuse_opt_free_args(&args);
  if (!se)
    return 1;
  // The session's own handlers end its loop; they take only signals left at their default.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  if (fuse_set_signal_handlers(se) || fuse_session_mount(se, dir.c_str())) {
    fuse_session_destroy(se);
    return 1;
  }
  char one = 1;
  if (::write(ready, &one, 1) != 1)
    return 1;
  close(ready);
  struct fuse_loop_config *config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, kMaxThreads);
  fuse_loop_cfg_set_idle_threads(config, kIdleThreads);
  int r = fuse_session_loop_mt(se, config);
  fuse_loop_cfg_destroy(config);
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  return r ? 1 : 0;
}

}  // namespace baseline

// Runs `command` through the shell, bounded: its exit status; output to `log`.
int run(const std::string &command, const std::string &log) {
  std::string bounded = "timeout -k 5 300 sh -c '" + command + "' >>" + log + " 2>&1";
  int status = std::system(bounded.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything the benchmark made, taken down in reverse order by take_down, whatever failed.
struct bench_host {
  std::string dir, log;
  pid_t snxd = -1;
  pid_t snapshot = -1;  // snxctl holding a mounted snapshot
  pid_t baseline = -1;  // the minimal FUSE server
  std::string export_dir, snap_dir, baseline_dir;
  std::vector<std::string> mounts, loops;

  std::string sock() const { return dir + "/snxd.sock"; }
  std::string env() const { return "SNX_SOCKET=" + sock() + " TMPDIR=" + dir + "/tmp "; }

  void start_snxd(const std::string &program, const std::string &image) {
    export_dir = dir + "/export";
    std::string snxd_log = dir + "/snxd.log";
    snxd = fork();
    if (snxd < 0)
      fail("fork");
    if (snxd == 0) {
      int fd = open(snxd_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(fd, 2);
      std::string disk = "sda=" + image, socket = sock();
      execl(program.c_str(), "snxd", "--foreground", "--disk", disk.c_str(), "--export",
            export_dir.c_str(), "--socket", socket.c_str(), (char *)nullptr);
      _exit(127);
    }
    auto end = clock_type::now() + 30s;
    while (read_file(snxd_log).find("snxd: serving on") == std::string::npos) {
      check_interrupted();
      if (clock_type::now() > end || waitpid(snxd, nullptr, WNOHANG) != 0)
        fail("snxd did not start: " + read_file(snxd_log));
      std::this_thread::sleep_for(10ms);
    }
  }

  // Stops a FUSE server the bench started (*pid > 0), killing it when it does not end in time,
  // and takes its mount away even when it died and left the mount with nobody behind it.
  static void stop_server(pid_t *pid, const char *what, const std::string &mount) {
    if (*pid <= 0)
      return;
    kill(*pid, SIGTERM);
    if (wait_bounded(*pid, 60s) < 0)
      fprintf(stderr, "%s: %s had to be killed\n", kProgram, what);
    umount2(mount.c_str(), MNT_DETACH);
    *pid = -1;
  }

  // The minimal FUSE server over `image`, in a child process, mounted on dir/baseline.
  void start_baseline(const std::string &image) {
    baseline_dir = dir + "/baseline";
    std::filesystem::create_directories(baseline_dir);
    std::string baseline_log = dir + "/baseline.log";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC))
      fail("pipe");
    fflush(stdout);
    fflush(stderr);
    baseline = fork();
    if (baseline < 0)
      fail("fork");
    if (baseline == 0) {
      close(ready[0]);
      int fd = open(baseline_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(fd, 2);
      _exit(baseline::serve(baseline_dir, image, ready[1]));
    }
    close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char one = 0;
    bool up = poll(&p, 1, 30000) == 1 && ::read(ready[0], &one, 1) == 1;
    close(ready[0]);
    if (!up)
      fail("the minimal FUSE server did not start: " + read_file(baseline_log));
  }

  std::string attach(const std::string &file) {
    std::string device;
    int r = loop_attach(file.c_str(), false, 0, &device);
    if (r)
      fail("loop_attach " + file + ": " + strerror(-r));
    loops.push_back(device);
    if (!loop_direct_io(device))
      fail(device + " does no direct I/O");
    return device;
  }

  // ext4 made on `device`, mounted on dir/<name>: the mount point.
  std::string ext4(const std::string &device, const std::string &name) {
    std::string point = dir + "/" + name;
    std::filesystem::create_directories(point);
    if (run("mkfs.ext4 -q -F " + device, log) ||
        run("mount -t ext4 -o rw " + device + " " + point, log))
      fail("ext4 on " + device + ": " + read_file(log));
    mounts.push_back(point);
    return point;
  }

  // A snapshot of sda started through the service, mounted read-only by snxctl.
  void start_snapshot() {
    snap_dir = dir + "/snap";
    std::filesystem::create_directories(snap_dir);
    std::filesystem::create_directories(dir + "/tmp");
    std::string out = dir + "/snapshot.out";
    truncate(out.c_str(), 0);
    snapshot = fork();
    if (snapshot < 0)
      fail("fork");
    if (snapshot == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(err, 2);
      setenv("SNX_SOCKET", sock().c_str(), 1);
      setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
      execl(SNXCTL_PATH, "snxctl", "--service", "snapshot", "sda", "--mount", snap_dir.c_str(),
            "--export", export_dir.c_str(), (char *)nullptr);
      _exit(127);
    }
    auto end = clock_type::now() + 60s;
    while (read_file(out).find("mounted read-only on") == std::string::npos) {
      check_interrupted();
      if (clock_type::now() > end || waitpid(snapshot, nullptr, WNOHANG) != 0) {
        snapshot = -1;
        fail("the snapshot did not start: " + read_file(log));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Ctrl-C for snxctl: it unmounts, detaches and stops the snapshot.
  void release_snapshot() {
    if (snapshot < 0)
      return;
    kill(snapshot, SIGINT);
    int status = wait_bounded(snapshot, 60s);
    snapshot = -1;
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 130)
      fail("the snapshot did not end cleanly: " + read_file(log));
  }

  void take_down() {
    if (snapshot > 0) {
      kill(snapshot, SIGINT);
      if (wait_bounded(snapshot, 60s) < 0)
        fprintf(stderr, "%s: snxctl snapshot had to be killed\n", kProgram);
      snapshot = -1;
    }
    for (size_t i = mounts.size(); i-- > 0;) {
      bool gone = false;
      for (int tries = 0; tries < 50 && !gone; tries++) {
        gone = umount2(mounts[i].c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
        if (!gone)
          std::this_thread::sleep_for(100ms);
      }
      if (!gone) {
        fprintf(stderr, "%s: %s still busy: detached\n", kProgram, mounts[i].c_str());
        umount2(mounts[i].c_str(), MNT_DETACH);
      }
    }
    mounts.clear();
    for (const std::string &loop : loops) {
      int r = loop_detach(loop);
      if (r)
        fprintf(stderr, "%s: loop_detach %s: %s\n", kProgram, loop.c_str(), strerror(-r));
    }
    loops.clear();
    stop_server(&baseline, "the minimal FUSE server", baseline_dir);
    // A service that died left its export mounted, with no server behind it.
    stop_server(&snxd, "snxd", export_dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// A file on one side that a case reads and writes with O_DIRECT.
struct side {
  const char *name;
  std::string fs;  // mount point
};

char *io_buffer() {
  static char *buf = [] {
    char *b = (char *)aligned_alloc(4096, kBig);
    for (size_t i = 0; i < kBig; i++)
      b[i] = (char)(i * 131 + 7);
    return b;
  }();
  return buf;
}

int open_direct(const std::string &path, int flags) {
  int fd = open(path.c_str(), flags | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0)
    fail(path + ": " + strerror(errno));
  return fd;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Sequential 1 MiB transfers over the first `bytes` of `path`, then fdatasync for writes: MB/s.
double sequential(const std::string &path, bool write, size_t bytes, bool create) {
  int fd = open_direct(path, write ? O_WRONLY | (create ? O_CREAT | O_TRUNC : 0) : O_RDONLY);
  char *buf = io_buffer();
  auto start = clock_type::now();
  for (size_t at = 0; at < bytes; at += kBig) {
    check_interrupted();
    ssize_t n = write ? pwrite(fd, buf, kBig, (off_t)at) : pread(fd, buf, kBig, (off_t)at);
    if (n != (ssize_t)kBig)
      fail(path + ": " + (n < 0 ? strerror(errno) : "short transfer"));
  }
  if (write && fdatasync(fd))
    fail(path + ": fdatasync: " + strerror(errno));
  double t = seconds_since(start);
  close(fd);
  return (double)bytes / t / 1e6;
}

// Random 4 KiB transfers within the first `bytes` of `path`, from a fixed sequence of offsets,
// for `seconds` or `max_ops` transfers, whichever ends first; each write followed by fdatasync
// when `synced`, else one at the end. MB/s; the transfers done in *ops.
double random_small(const std::string &path, bool write, bool synced, size_t bytes, double seconds,
                    long max_ops, long *ops) {
  int fd = open_direct(path, write ? O_WRONLY : O_RDONLY);
  char *buf = io_buffer();
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<size_t> block(0, bytes / kSmall - 1);
  auto start = clock_type::now();
  long done = 0;
  for (; done < max_ops && (done % 16 || seconds_since(start) < seconds); done++) {
    check_interrupted();
    off_t pos = (off_t)(block(rng) * kSmall);
    ssize_t n = write ? pwrite(fd, buf, kSmall, pos) : pread(fd, buf, kSmall, pos);
    if (n != (ssize_t)kSmall)
      fail(path + ": " + (n < 0 ? strerror(errno) : "short transfer"));
    if (write && synced && fdatasync(fd))
      fail(path + ": fdatasync: " + strerror(errno));
  }
  if (write && !synced && fdatasync(fd))
    fail(path + ": fdatasync: " + strerror(errno));
  double t = seconds_since(start);
  close(fd);
  if (ops)
    *ops = done;
  return (double)done * kSmall / t / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string rate(double mbs) {
  char text[32];
  if (mbs >= 1000)
    snprintf(text, sizeof(text), "%.2f GB/s", mbs / 1000);
  else
    snprintf(text, sizeof(text), "%.1f MB/s", mbs);
  return text;
}

// The rows of a table: a case, its measure and its baseline, each a median.
struct row {
  std::string name;
  std::vector<double> measured, baseline;
};

void print_table(const char *title, const char *measured, const char *baseline,
                 const std::vector<row> &rows) {
  printf("\n%s\n%-28s %12s %12s %8s\n", title, "case", measured, baseline, "ratio");
  for (const row &r : rows) {
    if (r.measured.empty())
      continue;
    double m = median(r.measured), b = median(r.baseline);
    printf("%-28s %12s %12s %8.3f\n", r.name.c_str(), rate(m).c_str(), rate(b).c_str(), m / b);
  }
  fflush(stdout);
}

// The sides of the main table, in its columns' order.
enum { BRIDGE, MINIMAL, PLAIN, SIDES };

// A case of the main table: each side's rates.
struct sides_row {
  std::string name;
  std::vector<double> rates[SIDES];
};

// The rate of each side, then the bridge against the plain side with its goal, the minimal
// server against the plain side, and the bridge against the minimal server.
void print_sides(const std::vector<sides_row> &rows) {
  printf(
      "\next4 through the bridge and through a minimal FUSE server, against ext4 on a plain "
      "loop file\n%-28s %12s %12s %12s %13s %13s %13s\n",
      "case", "bridge", "fuse", "plain", "bridge/plain", "fuse/plain", "bridge/fuse");
  for (const sides_row &r : rows) {
    if (r.rates[BRIDGE].empty())
      continue;
    double m[SIDES];
    for (int i = 0; i < SIDES; i++)
      m[i] = median(r.rates[i]);
    double goal_ratio = m[BRIDGE] / m[PLAIN];
    printf("%-28s %12s %12s %12s %13.3f %13.3f %13.3f  (goal %.2f)%s\n", r.name.c_str(),
           rate(m[BRIDGE]).c_str(), rate(m[MINIMAL]).c_str(), rate(m[PLAIN]).c_str(), goal_ratio,
           m[MINIMAL] / m[PLAIN], m[BRIDGE] / m[MINIMAL], kGoal, goal_ratio < kGoal ? " !" : "");
  }
  fflush(stdout);
}

bool wanted(const options &o, const std::string &name) {
  return o.only.empty() || name.find(o.only) != std::string::npos;
}

void bench(const options &o, bench_host &host) {
  std::string bridge_image = host.dir + "/origin.img", plain_image = host.dir + "/plain.img",
              minimal_image = host.dir + "/fuse.img";
  for (const std::string &image : {bridge_image, plain_image, minimal_image}) {
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)o.image_mib << 20))
      fail(image + ": " + strerror(errno));
    close(fd);
  }
  host.start_snxd(o.snxd, bridge_image);
  host.start_baseline(minimal_image);
  side sides[SIDES];
  sides[BRIDGE] = {"bridge", host.ext4(host.attach(host.export_dir + "/sda"), "bridge")};
  sides[MINIMAL] = {"fuse",
                    host.ext4(host.attach(host.baseline_dir + "/" + baseline::kFileName), "fuse")};
  sides[PLAIN] = {"plain", host.ext4(host.attach(plain_image), "plain")};
  size_t bytes = (size_t)o.file_mib << 20;
  long unbounded = 1L << 40;

  // Each case on every side, the side that goes first rotating from run to run.
  std::vector<sides_row> rows;
  std::map<std::string, size_t> row_of;
  auto measure = [&](int run, const std::string &name, const std::function<double(side &)> &one) {
    if (!wanted(o, name))
      return;
    if (!row_of.count(name)) {
      row_of[name] = rows.size();
      rows.push_back({name, {}});
    }
    for (int i = 0; i < SIDES; i++) {
      int at = (i + run) % SIDES;
      rows[row_of[name]].rates[at].push_back(one(sides[at]));
    }
  };
  for (int run = 0; run < o.runs; run++) {
    auto file = [](side &s) { return s.fs + "/data"; };
    measure(run, "1 MiB first write", [&](side &s) {
      unlink(file(s).c_str());
      sync();
      return sequential(file(s), true, bytes, true);
    });
    // The cases below need the file; made unmeasured when the first write was not wanted.
    for (side &s : sides)
      if (!std::filesystem::exists(file(s)))
        sequential(file(s), true, bytes, true);
    measure(run, "1 MiB rewrite", [&](side &s) { return sequential(file(s), true, bytes, false); });
    measure(run, "1 MiB read", [&](side &s) { return sequential(file(s), false, bytes, false); });
    measure(run, "4 KiB random write", [&](side &s) {
      return random_small(file(s), true, false, bytes, o.seconds, unbounded, nullptr);
    });
    measure(run, "4 KiB random synced write", [&](side &s) {
      return random_small(file(s), true, true, bytes, o.seconds, unbounded, nullptr);
    });
    measure(run, "4 KiB random read", [&](side &s) {
      return random_small(file(s), false, false, bytes, o.seconds, unbounded, nullptr);
    });
  }
  print_sides(rows);

  // A live snapshot: the writes that copy a block first and those that follow, each against the
  // same writes with no snapshot, taken in turn.
  std::vector<row> snap_rows = {{"1 MiB first write", {}, {}},
                                {"1 MiB rewrite", {}, {}},
                                {"4 KiB synced first write", {}, {}},
                                {"4 KiB synced rewrite", {}, {}}};
  if (!wanted(o, "snapshot"))
    return;
  std::string big = sides[BRIDGE].fs + "/data", small = sides[BRIDGE].fs + "/small";
  if (!std::filesystem::exists(big))
    sequential(big, true, bytes, true);
  sequential(small, true, bytes, true);
  sync();
  for (int run = 0; run < o.runs; run++) {
    long ops = 0;
    double plain_big = sequential(big, true, bytes, false);
    double plain_small = random_small(small, true, true, bytes, o.seconds, unbounded, &ops);
    host.start_snapshot();
    snap_rows[0].measured.push_back(sequential(big, true, bytes, false));
    snap_rows[1].measured.push_back(sequential(big, true, bytes, false));
    long first_ops = 0;
    snap_rows[2].measured.push_back(
        random_small(small, true, true, bytes, o.seconds, unbounded, &first_ops));
    // The same offsets again, as many.
    snap_rows[3].measured.push_back(
        random_small(small, true, true, bytes, 1e9, first_ops, nullptr));
    host.release_snapshot();
    snap_rows[0].baseline.push_back(plain_big);
    snap_rows[1].baseline.push_back(plain_big);
    snap_rows[2].baseline.push_back(plain_small);
    snap_rows[3].baseline.push_back(plain_small);
  }
  print_table("the bridge's origin with a live snapshot against no snapshot", "snapshot", "none",
              snap_rows);
}

int usage(FILE *to, int status) {
  fprintf(
      to,
      "Usage: %s [--runs N] [--image-mib N] [--file-mib N] [--seconds S] [--only TEXT]\n"
      "       [--snxd PATH]\n"
      "Measures ext4 through snxd's export and through a minimal FUSE server against ext4 on a\n"
      "plain loop file (root only).\n"
      "  --runs N        runs of each case, rotating the three sides (default 3)\n"
      "  --image-mib N   size of each image (default 1024)\n"
      "  --file-mib N    size of the file the cases use (default 256)\n"
      "  --seconds S     length of each random 4 KiB case (default 1)\n"
      "  --only TEXT     only the cases whose name holds TEXT (\"snapshot\": that table)\n"
      "  --snxd PATH     the service to measure (default the one built with this program)\n",
      kProgram);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h")
      return usage(stdout, 0);
    if (i + 1 >= argc)
      return usage(stderr, 2);
    std::string value = argv[++i];
    char *end = nullptr;
    if (arg == "--runs")
      o.runs = (int)strtol(value.c_str(), &end, 10);
    else if (arg == "--image-mib")
      o.image_mib = (unsigned int)strtoul(value.c_str(), &end, 10);
    else if (arg == "--file-mib")
      o.file_mib = (unsigned int)strtoul(value.c_str(), &end, 10);
    else if (arg == "--seconds")
      o.seconds = strtod(value.c_str(), &end);
    else if (arg == "--only")
      o.only = value;
    else if (arg == "--snxd")
      o.snxd = value;
    else
      return usage(stderr, 2);
    if (end && *end)
      return usage(stderr, 2);
  }
  if (o.runs < 3 || o.file_mib < 1 || o.image_mib < o.file_mib * 2 + 64 || o.seconds <= 0) {
    fprintf(stderr, "%s: needs --runs >= 3 and an image of twice the file and 64 MiB more\n",
            kProgram);
    return 2;
  }
  if (geteuid() != 0) {
    printf("%s: needs root for FUSE, loop devices and mounts: nothing measured\n", kProgram);
    return 0;
  }
  if (access("/dev/fuse", R_OK | W_OK) || access("/dev/loop-control", R_OK | W_OK)) {
    printf("%s: needs /dev/fuse and /dev/loop-control: nothing measured\n", kProgram);
    return 0;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge_bench-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) {
    fprintf(stderr, "%s: cannot make a temporary directory: %s\n", kProgram, strerror(errno));
    return 1;
  }
  bench_host host;
  host.dir = dir.data();
  host.log = host.dir + "/commands.log";
  printf("%s: %d runs, %u MiB images, %u MiB files, in %s\n", kProgram, o.runs, o.image_mib,
         o.file_mib, host.dir.c_str());
  int status = 0;
  try {
    bench(o, host);
  } catch (const bench_error &e) {
    fprintf(stderr, "%s: %s\n", kProgram, e.what());
    status = 1;
  }
  host.take_down();
  return status;
}

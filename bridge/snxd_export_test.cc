// snxd's export through the machine's own tools: the service started with --export on an image,
// its files put on loop devices by snxctl, real file systems on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_fixture.h"
#include "bridge/loop.h"
#include "platform/test_host.h"

namespace {

using namespace std::chrono_literals;

// The "major:minor" of what is mounted at `point`, or "" when nothing is.
std::string mounted(const std::string &point) {
  for (const struct machine_mount &m : machine_mounts())
    if (m.point == point)
      return m.numbers;
  return "";
}

// What is mounted under `prefix`, the deepest first.
std::vector<std::string> MountsUnder(const std::string &prefix) {
  std::vector<std::string> points;
  for (const struct machine_mount &m : machine_mounts())
    if (m.point.compare(0, prefix.size(), prefix) == 0)
      points.push_back(m.point);
  std::sort(points.begin(), points.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  return points;
}

// What a run that died left under the bridge tests' directory.
struct leftovers : BridgeFixture {
  using BridgeFixture::clear_leftovers;
  using BridgeFixture::kTop;
};

// A service of its own with its export, over an image in a directory of its own; the teardown
// takes down the mounts, loop devices, the service and its export whatever the test left.
class SnxdExportTest : public ::testing::Test {
 protected:
  static constexpr long kImageMiB = 64;

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for FUSE, loop devices and mounts";
    if (access("/dev/fuse", R_OK | W_OK) || access("/dev/loop-control", R_OK | W_OK))
      GTEST_SKIP() << "needs /dev/fuse and /dev/loop-control";
    leftovers::clear_leftovers();
    dir_ = std::string(leftovers::kTop) + "/" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(dir_ + "/tmp");
    image_ = dir_ + "/origin.img";
    export_ = dir_ + "/export";
    log_ = dir_ + "/snxd.log";
    int fd = open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, image_mib_ << 20), 0);
    close(fd);
    StartService();
  }

  void TearDown() override {
    if (dir_.empty())
      return;
    for (pid_t pid : children_) {
      kill(pid, SIGTERM);
      if (wait_bounded(pid, 30s) < 0)
        ADD_FAILURE() << "process " << pid << " had to be killed";
    }
    for (const std::string &point : MountsUnder(dir_ + "/"))
      if (point != export_ && umount2(point.c_str(), 0))
        umount2(point.c_str(), MNT_DETACH);
    for (const attached_loop &loop : loops_)
      loop_detach(loop.device, 10000, loop.seq);
    for (const std::string &loop : LoopsOnExport())
      loop_detach(loop);
    if (pid_ > 0) {
      EXPECT_EQ(StopService(), 0) << read_file(log_);
    }
    EXPECT_EQ(read_file(log_).find("Sanitizer"), std::string::npos) << read_file(log_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The loop devices on the export's files, by their path: a device number of the export
  // would, once it stopped, be the kernel's to give to another test's export.
  std::vector<std::string> LoopsOnExport() {
    std::vector<std::string> loops;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/block", ec)) {
      std::string backing;
      std::ifstream in(entry.path() / "loop" / "backing_file");
      if (std::getline(in, backing) && backing.compare(0, export_.size() + 1, export_ + "/") == 0)
        loops.push_back("/dev/" + entry.path().filename().string());
    }
    std::sort(loops.begin(), loops.end());
    return loops;
  }

  void StartService() {
    // A service started before on the same log has said it serves already.
    size_t said = read_file(log_).size();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 2);
      std::string disk = "sda=" + image_, sock = dir_ + "/snxd.sock";
      std::vector<const char *> argv = {"snxd",     "--foreground",  "--disk",   disk.c_str(),
                                        "--export", export_.c_str(), "--socket", sock.c_str()};
      for (const std::string &arg : service_args_)
        argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      execv(SNXD_PATH, (char *const *)argv.data());
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + 30s;
    while (read_file(log_).find("snxd: serving on", said) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << read_file(log_);
      ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << read_file(log_);
      std::this_thread::sleep_for(10ms);
    }
    // Also where a killed service's export was: the new one is mounted over it.
    struct stat st;
    ASSERT_EQ(stat(export_.c_str(), &st), 0) << strerror(errno) << read_file(log_);
  }

  // SIGTERM, as systemd stops it: its exit status (-1 when it had to be killed, its export then
  // cut off and taken away).
  int StopService() {
    kill(pid_, SIGTERM);
    int status = wait_bounded(pid_, 60s);
    pid_ = -1;
    std::string numbers = mounted(export_);
    if (!numbers.empty()) {
      std::ofstream("/sys/fs/fuse/connections/" + numbers.substr(numbers.find(':') + 1) + "/abort")
          << "1";
      umount2(export_.c_str(), MNT_DETACH);
    }
    return status;
  }

  // Runs `command` through the shell, bounded, with the service's socket: its exit status; its
  // standard output in *out when given, what it said on stderr in the commands' log.
  int Run(const std::string &command, std::string *out = nullptr) {
    std::string sock = dir_ + "/snxd.sock", output = dir_ + "/out";
    std::string bounded = "SNX_SOCKET=" + sock + " TMPDIR=" + dir_ +
                          "/tmp timeout -k 5 120 sh -c '" + command + "' >" + output + " 2>>" +
                          dir_ + "/commands.log";
    int status = std::system(bounded.c_str());
    if (out)
      *out = read_file(output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Starts `command` through the shell in the background, with the service's socket and its
  // standard output in `out`: its pid.
  pid_t Background(const std::string &command, const std::string &out) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((dir_ + "/commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(err, 2);
      setenv("SNX_SOCKET", (dir_ + "/snxd.sock").c_str(), 1);
      setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), (char *)nullptr);
      _exit(127);
    }
    children_.push_back(pid);
    return pid;
  }
  // Waits for `pid`, started by Background: its exit status, or -1.
  int Reap(pid_t pid, std::chrono::milliseconds timeout = 60s) {
    int status = wait_bounded(pid, timeout);
    children_.erase(std::find(children_.begin(), children_.end(), pid));
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A manifest of the files under `root`: "checksum  path" lines, sorted.
  std::string Manifest(const std::string &root) {
    std::string out;
    EXPECT_EQ(Run("cd " + root + " && find . -type f -print0 | sort -z | xargs -0 sha256sum", &out),
              0);
    return out;
  }
  std::string Snxctl(const std::string &args) {
    return std::string(SNXCTL_PATH) + " --service " + args + " --export " + export_;
  }
  // Attaches `name` with snxctl: the loop device it printed.
  std::string Attach(const std::string &name) {
    std::string out;
    EXPECT_EQ(Run(Snxctl("attach " + name), &out), 0) << read_file(dir_ + "/commands.log");
    if (!out.empty() && out.back() == '\n')
      out.pop_back();
    if (!out.empty())
      loops_.push_back({out, loop_seq(out)});
    return out;
  }
  std::string MountDir(const std::string &name) {
    std::string dir = dir_ + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  void Mount(const std::string &device, const std::string &dir, const std::string &options) {
    ASSERT_EQ(Run("mount -o " + options + " " + device + " " + dir), 0)
        << read_file(dir_ + "/commands.log");
    mounts_.push_back(dir);
  }
  // A file system made by `mkfs` on the origin's loop device, mounted read-write on the
  // directory "fs": the loop device, or "" after a failure.
  std::string FsOnOrigin(const std::string &mkfs) {
    std::string loop = Attach("sda");
    if (loop.empty())
      return "";
    EXPECT_EQ(Run(mkfs + " " + loop), 0) << read_file(dir_ + "/commands.log");
    if (!HasFailure())
      Mount(loop, MountDir("fs"), "rw");
    return HasFailure() ? "" : loop;
  }
  std::string Ext4OnOrigin(const std::string &mkfs_options = "") {
    return FsOnOrigin("mkfs.ext4 -q -F " + mkfs_options);
  }
  // Where snxctl records the process of the snapshot mounted on `dir`.
  static std::string RecordOf(const std::string &dir) {
    std::string name;
    for (char ch : std::filesystem::weakly_canonical(dir).string())
      name += ch == '/' ? std::string("%2F") : ch == '%' ? std::string("%25") : std::string(1, ch);
    return "/run/snx/snapshots/" + name;
  }

  long image_mib_ = kImageMiB;             // the origin's size, set before the set-up
  std::vector<std::string> service_args_;  // snxd's further arguments, set before the set-up
  std::string dir_, image_, export_, log_;
  pid_t pid_ = -1;
  std::vector<std::string> mounts_;
  std::vector<pid_t> children_;  // started in the background, ended by the teardown
  // Attached by the test, by the sequence number of the attach: perhaps detached since, and the
  // device then another test's.
  struct attached_loop {
    std::string device;
    uint64_t seq;
  };
  std::vector<attached_loop> loops_;
};

// The service's export holds its disk's file; what is written and flushed through it is on the
// image; a stop takes the export away.
TEST_F(SnxdExportTest, ExportsItsDisksUntilItStops) {
  ASSERT_FALSE(mounted(export_).empty());
  EXPECT_TRUE(std::filesystem::exists(export_ + "/sda"));
  EXPECT_EQ(std::filesystem::file_size(export_ + "/sda"), (uintmax_t)kImageMiB << 20);

  std::string block(4096, '\0');
  for (size_t i = 0; i < block.size(); i++)
    block[i] = (char)(i * 7 + 3);
  int fd = open((export_ + "/sda").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, block.data(), block.size(), 5 << 20), (ssize_t)block.size());
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  std::string on_image(4096, '\0');
  fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, on_image.data(), on_image.size(), 5 << 20), (ssize_t)on_image.size());
  close(fd);
  EXPECT_EQ(on_image, block);

  int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log_);
  EXPECT_EQ(mounted(export_), "");
}

// snxctl puts a loop device with direct I/O on the export's file; ext4 made and mounted there
// keeps what was written across a remount; detach takes the loop device off again, by the
// device's name or by the loop device; names the export lacks are refused.
TEST_F(SnxdExportTest, AttachedDeviceCarriesAnExt4) {
  std::string loop = Attach("sda");
  ASSERT_EQ(loop.compare(0, 9, "/dev/loop"), 0) << loop;
  EXPECT_TRUE(loop_direct_io(loop));
  ASSERT_EQ(Run("mkfs.ext4 -q -F " + loop), 0) << read_file(dir_ + "/commands.log");
  std::string fs = MountDir("fs");
  Mount(loop, fs, "rw");
  std::string sum;
  ASSERT_EQ(Run("dd if=/dev/urandom of=" + fs + "/data bs=64k count=64 status=none && sha256sum " +
                    fs + "/data | cut -d\" \" -f1",
                &sum),
            0);
  ASSERT_EQ(umount2(fs.c_str(), 0), 0) << strerror(errno);
  mounts_.clear();
  Mount(loop, fs, "ro");
  std::string again;
  EXPECT_EQ(Run("sha256sum " + fs + "/data | cut -d\" \" -f1", &again), 0);
  EXPECT_EQ(again, sum);
  ASSERT_EQ(umount2(fs.c_str(), 0), 0) << strerror(errno);
  mounts_.clear();

  EXPECT_EQ(Run(Snxctl("detach sda")), 0) << read_file(dir_ + "/commands.log");
  EXPECT_TRUE(loop_devices_of((export_ + "/sda").c_str()).empty());
  std::string second = Attach("sda");
  EXPECT_EQ(Run(Snxctl("detach " + second)), 0) << read_file(dir_ + "/commands.log");
  EXPECT_TRUE(loop_devices_of((export_ + "/sda").c_str()).empty());

  struct {
    const char *args;
    const char *said;
  } refused[] = {
      {"attach sdz", "sdz: no such device in the export"},
      {"detach sda", "snxctl: detach: sda is on no loop device"},
  };
  for (const auto &r : refused) {
    truncate((dir_ + "/commands.log").c_str(), 0);
    EXPECT_EQ(Run(Snxctl(r.args)), 1) << r.args;
    EXPECT_NE(read_file(dir_ + "/commands.log").find(r.said), std::string::npos)
        << r.args << ": " << read_file(dir_ + "/commands.log");
  }
}

// A service stopped while a loop device is on its file takes the loop device off before its
// export goes, so that nothing of it is left on the machine; another export, which the kernel
// may give the stopped one's device number, is not taken for it.
TEST_F(SnxdExportTest, StopDetachesTheLoopDevicesOnItsFiles) {
  std::string loop = Attach("sda");
  ASSERT_FALSE(loop.empty());
  ASSERT_EQ(loop_devices_of((export_ + "/sda").c_str()).size(), 1u);
  struct stat was;
  ASSERT_EQ(stat(export_.c_str(), &was), 0);
  int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log_);
  EXPECT_EQ(read_file(log_).find("still in use"), std::string::npos) << read_file(log_);
  EXPECT_EQ(mounted(export_), "");
  // The loop device may be taken by someone else by now, but not on this export.
  std::string backing;
  std::ifstream in("/sys/block/" + loop.substr(5) + "/loop/backing_file");
  if (std::getline(in, backing)) {
    EXPECT_NE(backing, export_ + "/sda") << loop;
  }

  std::string other = dir_ + "/other", image = dir_ + "/other.img";
  std::ofstream(image).close();
  ASSERT_EQ(truncate(image.c_str(), kImageMiB << 20), 0);
  pid_t service = Background(std::string(SNXD_PATH) + " --foreground --disk sda=" + image +
                                 " --export " + other + " --socket " + dir_ + "/other.sock",
                             "/dev/null");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(other + "/sda")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(dir_ + "/commands.log");
    std::this_thread::sleep_for(10ms);
  }
  std::string theirs;
  ASSERT_EQ(loop_attach((other + "/sda").c_str(), false, 0, &theirs), 0);
  struct stat now;
  EXPECT_EQ(stat(other.c_str(), &now), 0);
  EXPECT_EQ(LoopsOnExport(), std::vector<std::string>{})
      << theirs << " on " << other << (now.st_dev == was.st_dev ? ", of the same number" : "");
  kill(service, SIGTERM);
  EXPECT_EQ(Reap(service), 0) << "it detaches " << theirs << " as it stops";
}

// A file system for a snapshot mounted by snxctl: how it is made, how its frozen copy is
// checked (DEV the snapshot's loop device, TOP a directory for the check's work).
struct snapshot_fs {
  const char *type;
  long mib;  // XFS needs 300 MiB
  const char *mkfs;
  const char *check;
};

void PrintTo(const snapshot_fs &c, std::ostream *os) {
  *os << c.type;
}

class MountedSnapshot : public SnxdExportTest, public ::testing::WithParamInterface<snapshot_fs> {
 protected:
  void SetUp() override {
    const snapshot_fs &c = GetParam();
    if (!host_filesystem_known(c.type))
      GTEST_SKIP() << "the kernel has no " << c.type;
    std::string tool = std::string(c.mkfs).substr(0, std::string(c.mkfs).find(' '));
    if (std::system(("command -v " + tool + " >/dev/null").c_str()))
      GTEST_SKIP() << tool << " is not installed";
    image_mib_ = c.mib;
    SnxdExportTest::SetUp();
  }
  std::string Check(const std::string &device) {
    std::string command = GetParam().check;
    for (auto [word, value] : {std::pair<std::string, std::string>{"DEV", device}, {"TOP", dir_}})
      for (size_t at; (at = command.find(word)) != std::string::npos;)
        command.replace(at, word.size(), value);
    return command;
  }
};

// A snapshot of a live file system mounted read-only by snxctl shows the tree as it was when it
// was taken while the origin is rewritten and emptied, its frozen copy checks clean, and it
// ends by a release or by Ctrl-C with nothing of it left: no mount, snapshot device, loop
// device, session, backing file or record.
TEST_P(MountedSnapshot, KeepsItsTreeAndLeavesNothingBehind) {
  std::string loop = FsOnOrigin(GetParam().mkfs);
  ASSERT_FALSE(loop.empty());
  std::string fs = MountDir("fs"), snap = MountDir("snap");

  struct {
    const char *how;
    int signal;  // 0: snxctl release
    int status;
  } endings[] = {{"release", 0, 0}, {"Ctrl-C", SIGINT, 130}};
  int round = 0;
  for (const auto &end : endings) {
    SCOPED_TRACE(end.how);
    ASSERT_EQ(Run("mkdir -p " + fs + "/tree && for i in $(seq 1 24); do dd if=/dev/urandom of=" +
                  fs + "/tree/f$i bs=16k count=$((i % 7 + 1)) status=none; done && sync"),
              0);
    std::string before = Manifest(fs + "/tree");
    ASSERT_NE(before, "");
    std::string out = dir_ + "/snapshot" + std::to_string(++round) + ".out";
    pid_t snapshot = Background(Snxctl("snapshot sda --mount " + snap), out);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_file(out).find("mounted read-only on " + snap) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(dir_ + "/commands.log");
      ASSERT_EQ(waitpid(snapshot, nullptr, WNOHANG), 0) << read_file(dir_ + "/commands.log");
      std::this_thread::sleep_for(20ms);
    }
    // The origin is rewritten, grown and emptied while the snapshot is read.
    std::ofstream(dir_ + "/writer.sh")
        << "for r in 1 2 3; do for i in $(seq 1 24); do dd if=/dev/urandom of=" << fs
        << "/tree/f$i bs=16k count=3 conv=fsync status=none; done; done; rm -f " << fs
        << "/tree/f1* && sync\n";
    pid_t writer = Background("timeout -k 5 120 sh " + dir_ + "/writer.sh", "/dev/null");
    EXPECT_EQ(Manifest(snap + "/tree"), before) << read_file(out) << read_file(log_);
    EXPECT_EQ(Reap(writer), 0);
    EXPECT_EQ(Manifest(snap + "/tree"), before);
    EXPECT_NE(Manifest(fs + "/tree"), before);
    int id = 0;
    char snap_loop[64] = "";
    ASSERT_EQ(sscanf(read_file(out).c_str(), "snapshot %d of sda mounted read-only on %*s (%63[^,]",
                     &id, snap_loop),
              2)
        << read_file(out);
    EXPECT_EQ(Run(Check(snap_loop)), 0) << read_file(dir_ + "/commands.log");
    std::string snap_file = export_ + "/snx" + std::to_string(id);
    EXPECT_TRUE(std::filesystem::exists(snap_file)) << read_file(out);

    if (end.signal)
      kill(snapshot, end.signal);
    else
      EXPECT_EQ(Run(std::string(SNXCTL_PATH) + " release " + snap), 0)
          << read_file(dir_ + "/commands.log");
    EXPECT_EQ(Reap(snapshot), end.status) << read_file(dir_ + "/commands.log");
    EXPECT_EQ(mounted(snap), "");
    EXPECT_FALSE(std::filesystem::exists(snap_file));
    EXPECT_EQ(LoopsOnExport(), std::vector<std::string>{loop});
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
    std::string status;
    EXPECT_EQ(Run(std::string(SNXCTL_PATH) + " --service status", &status), 0);
    EXPECT_NE(status.find("sessions:         0\n"), std::string::npos) << status;
    EXPECT_FALSE(std::filesystem::exists(RecordOf(snap)));
    EXPECT_EQ(Run(std::string(SNXCTL_PATH) + " release " + snap), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, MountedSnapshot,
    ::testing::Values(
        // Mounted as it is, without its journal replayed.
        snapshot_fs{"ext4", 64, "mkfs.ext4 -q -F", "e2fsck -fn DEV"},
        // A frozen XFS keeps its log dirty: the check replays it on a copy first.
        snapshot_fs{"xfs", 320, "mkfs.xfs -q -f -K",
                    "cp --sparse=always DEV TOP/copy.img && mkdir -p TOP/copy && "
                    "l=$(losetup -f --show TOP/copy.img) && mount -o nouuid $l TOP/copy && "
                    "umount TOP/copy && xfs_repair -n $l; r=$?; losetup -d $l; exit $r"}),
    [](const ::testing::TestParamInfo<snapshot_fs> &info) { return std::string(info.param.type); });

// A service killed while a file system on its origin is busy leaves a dead disk behind (I/O
// errors, no hang); a new service on the same image shows every write that was acknowledged as
// durable before the kill, in a file system that e2fsck finds clean once its journal is replayed.
TEST_F(SnxdExportTest, KilledServiceLosesNoDurableWrite) {
  std::string loop = Ext4OnOrigin();
  ASSERT_FALSE(loop.empty());
  std::string fs = MountDir("fs"), src = MountDir("src");
  ASSERT_EQ(Run("for i in $(seq 1 400); do head -c $((4096 * (i % 16 + 1))) /dev/urandom > " + src +
                "/f$i; done"),
            0);
  // Each file is named in the list once its fsync has returned.
  std::string acked = dir_ + "/acked";
  std::ofstream(dir_ + "/writer.sh")
      << "for i in $(seq 1 400); do dd if=" << src << "/f$i of=" << fs
      << "/f$i bs=64k conv=fsync status=none || exit 1; echo f$i >> " << acked << "; done\n";
  pid_t writer = Background("timeout -k 5 120 sh " + dir_ + "/writer.sh", "/dev/null");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  auto acked_count = [&] {
    std::string text = read_file(acked);
    return std::count(text.begin(), text.end(), '\n');
  };
  while (acked_count() < 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << read_file(dir_ + "/commands.log");
    std::this_thread::sleep_for(5ms);
  }
  kill(pid_, SIGKILL);
  ASSERT_GE(wait_bounded(pid_, 30s), 0);
  pid_ = -1;
  std::string before_kill = read_file(acked);

  EXPECT_NE(Run("dd if=" + loop + " of=/dev/null bs=4k count=1 iflag=direct status=none"), 0);
  EXPECT_NE(Reap(writer), 0) << "the writer should have met a dead disk";
  ASSERT_NE(umount2(fs.c_str(), 0) == 0 || umount2(fs.c_str(), MNT_DETACH) == 0, false);
  mounts_.clear();
  EXPECT_EQ(loop_detach(loop, 10000, loops_.front().seq), 0);

  StartService();
  std::string again = Attach("sda");
  ASSERT_FALSE(again.empty());
  Mount(again, fs, "rw");  // replays the journal
  std::istringstream names(before_kill);
  int checked = 0;
  for (std::string name; std::getline(names, name); checked++)
    EXPECT_EQ(Run("cmp " + src + "/" + name + " " + fs + "/" + name), 0) << name;
  EXPECT_GE(checked, 20);
  ASSERT_EQ(umount2(fs.c_str(), 0), 0) << strerror(errno);
  mounts_.clear();
  EXPECT_EQ(Run("e2fsck -fn " + again), 0) << read_file(dir_ + "/commands.log");
}

// A mounted snapshot that fails before it is mounted: the service's arguments, what is done
// first, the mount point (under the test's directory), and what snxctl says (DIR the mount
// point).
struct snapshot_failure {
  const char *name;
  std::vector<std::string> service_args;
  const char *before;  // a shell command, EXPORT the export's directory, TOP the test's
  const char *dir;
  const char *said;
};

void PrintTo(const snapshot_failure &c, std::ostream *os) {
  *os << c.name;
}

class FailedSnapshot : public SnxdExportTest,
                       public ::testing::WithParamInterface<snapshot_failure> {
 protected:
  void SetUp() override {
    service_args_ = GetParam().service_args;
    SnxdExportTest::SetUp();
  }
};

// snxctl says why and exits 1, and what it had made by then is gone again: no mount, snapshot
// device, loop device, session, backing file or record.
TEST_P(FailedSnapshot, LeavesNothingBehind) {
  const snapshot_failure &c = GetParam();
  std::string command = c.before;
  for (auto [word, value] : {std::pair<std::string, std::string>{"EXPORT", export_}, {"TOP", dir_}})
    for (size_t at; (at = command.find(word)) != std::string::npos;)
      command.replace(at, word.size(), value);
  ASSERT_EQ(Run(command), 0) << read_file(dir_ + "/commands.log");
  std::string dir = dir_ + "/" + c.dir, said = c.said;
  for (size_t at; (at = said.find("DIR")) != std::string::npos;)
    said.replace(at, 3, dir);

  EXPECT_EQ(Run(Snxctl("snapshot sda --mount " + dir)), 1);
  EXPECT_NE(read_file(dir_ + "/commands.log").find(said), std::string::npos)
      << read_file(dir_ + "/commands.log");
  EXPECT_EQ(mounted(dir), "");
  std::vector<std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(export_))
    files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"sda"});
  EXPECT_EQ(LoopsOnExport(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
  std::string status;
  EXPECT_EQ(Run(std::string(SNXCTL_PATH) + " --service status", &status), 0);
  EXPECT_NE(status.find("sessions:         0\n"), std::string::npos) << status;
  EXPECT_FALSE(std::filesystem::exists(RecordOf(dir)));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedSnapshot,
    ::testing::Values(
        snapshot_failure{"mount_point_missing",
                         {},
                         "true",
                         "missing",
                         "snxctl: snapshot: DIR: No such file or directory\n"},
        snapshot_failure{"mount_point_a_file",
                         {},
                         "touch TOP/file",
                         "file",
                         "snxctl: snapshot: DIR: Not a directory\n"},
        // The driver starts no snapshot of an origin without a file system.
        snapshot_failure{"refused_by_the_driver",
                         {},
                         "mkdir TOP/snap",
                         "snap",
                         "snxctl: snapshot: the snapshot could not be started (StartSX2): "},
        // The service's own simulated file system lets the start through, but the snapshot
        // holds nothing the machine can mount: its loop device is attached and detached again.
        snapshot_failure{"no_file_system",
                         {"--mount", "sda"},
                         "mkdir TOP/snap",
                         "snap",
                         "snxctl: snapshot: no file system found on the snapshot of sda\n"},
        snapshot_failure{"not_mountable",
                         {"--mount", "sda"},
                         "mkdir TOP/snap && mkswap -q EXPORT/sda",
                         "snap",
                         " (swap): No such device\n"}),
    [](const ::testing::TestParamInfo<snapshot_failure> &info) {
      return std::string(info.param.name);
    });

// A backup through the service of an origin that carries the machine's own ext4: the start
// freezes that file system, and the restored image holds the tree as it was, clean.
TEST_F(SnxdExportTest, BackupOfALiveExt4RestoresItsTree) {
  std::string loop = Ext4OnOrigin("-b 4096 ");
  ASSERT_FALSE(loop.empty());
  std::string fs = MountDir("fs"), restored = MountDir("restored");
  ASSERT_EQ(Run("mkdir -p " + fs + "/tree && for i in $(seq 1 32); do dd if=/dev/urandom of=" + fs +
                "/tree/f$i bs=8k count=$((i % 5 + 1)) status=none; done && sync"),
            0);
  std::string before = Manifest(fs + "/tree");
  ASSERT_NE(before, "");
  std::string repo = dir_ + "/repo", image = dir_ + "/restored.img";
  ASSERT_EQ(Run(std::string(SNXCTL_PATH) + " --service backup sda --repo " + repo +
                " --block-size 4096 --quiet"),
            0)
      << read_file(dir_ + "/commands.log") << read_file(log_);
  ASSERT_EQ(Run(std::string(SNXCTL_PATH) + " restore " + repo + " --to " + image + " --quiet"), 0)
      << read_file(dir_ + "/commands.log");
  EXPECT_EQ(Run("e2fsck -fn " + image), 0) << read_file(dir_ + "/commands.log");
  Mount(image, restored, "ro,loop,noload");
  EXPECT_EQ(Manifest(restored + "/tree"), before);
}

}  // namespace

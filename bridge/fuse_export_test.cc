#include "bridge/fuse_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_fixture.h"
#include "host/disk.h"
#include "host/file_backend.h"

namespace {

// What reached the export: every request of one device, and those since a mark.
struct observed {
  std::mutex lock;
  dev_t dev = 0;
  struct range {
    enum export_op op;
    loff_t offset, length;
  };
  std::vector<range> all;  // under lock
  size_t mark = 0;         // under lock: where the requests after the mark begin
};

void observe(void *arg, dev_t dev, enum export_op op, loff_t offset, loff_t length) {
  auto *o = (observed *)arg;
  std::lock_guard<std::mutex> hold(o->lock);
  if (dev == o->dev)
    o->all.push_back({op, offset, length});
}

std::vector<char> random_bytes(size_t n, unsigned long long seed) {
  std::mt19937_64 rng(seed);
  std::vector<char> v(n);
  for (char &c : v)
    c = (char)rng();
  return v;
}

std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// O_DIRECT needs aligned memory.
struct aligned_buffer {
  explicit aligned_buffer(size_t n) : size(n), data((char *)aligned_alloc(4096, n)) {}
  ~aligned_buffer() { free(data); }
  size_t size;
  char *data;
};

class ExportTest : public BridgeFixture {
 protected:
  observed seen;  // outlives the export, which the teardown stops
};

// Each device has a file of its size while it exists; what is written through a file is on the
// device and the other way round, for any range read; a flush, a zeroed range and a hole reach
// the device as the device can take them.
TEST_F(ExportTest, FilesCarryTheirDevicesIo) {
  start_export(observe, &seen);
  image_origin(16);
  std::string parted_image = dir_ + "/parted.img";
  agent_origin_config parted = partition_origin(4096, false, parted_image.c_str());
  agent_origin second = add_origin(parted);
  ASSERT_FALSE(HasFailure());
  seen.dev = origin_.dev;
  EXPECT_EQ(listing(export_dir(export_)), (std::vector<std::string>{"sda", "sdb", "sdb1"}));
  struct stat st;
  ASSERT_EQ(stat(file_of(second.dev).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t)4096 * 512);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(stat((export_dir(export_) + "/sdc").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  int fd = open(file_of(origin_.dev).c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct transport_dev *dev;
  ASSERT_EQ(agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &dev), 0);
  aligned_buffer io(1 << 20), check(1 << 20);

  std::vector<char> data = random_bytes(io.size, 1);
  memcpy(io.data, data.data(), io.size);
  ASSERT_EQ(pwrite(fd, io.data, io.size, 3 << 20), (ssize_t)io.size) << strerror(errno);
  ASSERT_EQ(agent_dev_pread(&agent_, dev, check.data, check.size, 3 << 20), (ssize_t)check.size);
  EXPECT_EQ(memcmp(check.data, data.data(), check.size), 0) << "a write through the file";

  data = random_bytes(io.size, 2);
  memcpy(io.data, data.data(), io.size);
  ASSERT_EQ(agent_dev_pwrite(&agent_, dev, io.data, io.size, 5 << 20), (ssize_t)io.size);
  struct range_case {
    off_t offset;
    size_t length;
  };
  for (range_case c : {range_case{5 << 20, 1 << 20}, {(5 << 20) + 100, 1000}, {(6 << 20) - 7, 7}}) {
    memset(check.data, 0, check.size);
    ASSERT_EQ(pread(fd, check.data, c.length, c.offset), (ssize_t)c.length) << c.offset;
    EXPECT_EQ(memcmp(check.data, data.data() + (c.offset - (5 << 20)), c.length), 0) << c.offset;
  }
  EXPECT_EQ(pread(fd, check.data, 4096, (off_t)16 << 20), 0) << "the end of the device";
  EXPECT_EQ(pwrite(fd, io.data, 1000, 512), -1) << "writes are whole blocks";
  EXPECT_EQ(errno, EINVAL);

  unsigned long long flushes = sim_disk_get_stats(origin_.disk).flushes;
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_GT(sim_disk_get_stats(origin_.disk).flushes, flushes);

  // The loop driver's write-zeroes; the origin takes none, so zeros are written.
  EXPECT_EQ(fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 3 << 20, 65536), 0);
  ASSERT_EQ(agent_dev_pread(&agent_, dev, check.data, 65536, 3 << 20), 65536);
  EXPECT_EQ(std::count(check.data, check.data + 65536, 0), 65536);
  EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 65536), -1)
      << "the origin takes no discard";
  EXPECT_EQ(errno, EOPNOTSUPP);
  close(fd);
  agent_dev_close(&agent_, dev);

  std::lock_guard<std::mutex> hold(seen.lock);
  ASSERT_EQ(seen.all.size(), 2u);
  EXPECT_EQ(seen.all[0].op, EXPORT_WRITE);
  EXPECT_EQ(seen.all[0].offset, 3 << 20);
  EXPECT_EQ(seen.all[0].length, 1 << 20);
  EXPECT_EQ(seen.all[1].op, EXPORT_ZERO);
  EXPECT_EQ(seen.all[1].length, 65536);
}

// Requests wait for their own device only: while one device stalls with reads of it held in the
// export, reads of another device from several threads at once are all served.
TEST_F(ExportTest, AStalledDeviceHoldsUpNoOtherDevice) {
  start_export();
  agent_origin stalled = image_origin(16), other = image_origin(16);
  int sfd = open(file_of(stalled.dev).c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  int ofd = open(file_of(other.dev).c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(sfd, 0) << strerror(errno);
  ASSERT_GE(ofd, 0) << strerror(errno);
  constexpr size_t kSpan = 1 << 20;
  std::vector<char> data = random_bytes(kSpan, 7);
  aligned_buffer out(kSpan);
  memcpy(out.data, data.data(), kSpan);
  ASSERT_EQ(pwrite(sfd, out.data, kSpan, 0), (ssize_t)kSpan) << strerror(errno);
  ASSERT_EQ(pwrite(ofd, out.data, kSpan, 0), (ssize_t)kSpan) << strerror(errno);

  struct sim_disk_backend *backend = sim_disk_backend_of(stalled.disk);
  file_backend_pause(backend);
  constexpr int kHeld = 4, kReaders = 4, kReads = 64;
  std::atomic<int> held_read{0}, held_wrong{0}, served{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHeld; i++)
    threads.emplace_back([&, i] {
      aligned_buffer in(4096);
      off_t at = (off_t)i * 65536;
      if (pread(sfd, in.data, 4096, at) != 4096 || memcmp(in.data, data.data() + at, 4096))
        held_wrong++;
      held_read++;
    });
  auto until = [](auto done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  EXPECT_TRUE(until([&] { return file_backend_queued(backend) == kHeld; }))
      << "the stalled device's reads did not all reach it";
  for (int r = 0; r < kReaders; r++)
    threads.emplace_back([&, r] {
      aligned_buffer in(4096);
      for (int k = 0; k < kReads; k++) {
        off_t at = (off_t)((r * kReads + k) % (kSpan / 4096)) * 4096;
        if (pread(ofd, in.data, 4096, at) != 4096 || memcmp(in.data, data.data() + at, 4096))
          wrong++;
        served++;
      }
    });
  EXPECT_TRUE(until([&] { return served == kReaders * kReads; }))
      << "reads of one device waited for another device's stall";
  EXPECT_EQ(held_read, 0);
  file_backend_resume(backend);
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(held_read, kHeld);
  EXPECT_EQ(held_wrong, 0);
  close(sfd);
  close(ofd);
}

// The snapshot device's file opens as its opener: a process of the agent's reads it, one that
// is no descendant of the agent is refused by the driver, which names it in the log.
TEST_F(ExportTest, ASnapshotOpensOnlyForTheAgentAndItsDescendants) {
  start_export();
  std::string image = dir_ + "/origin.img";
  agent_origin_config config = partition_origin(4096, true, image.c_str());
  create_origin(config);
  start();
  lend_worker();
  ASSERT_FALSE(HasFatalFailure());
  std::string snap = export_dir(export_) + "/snx" + std::to_string(session_.id);
  std::string read = "dd if=" + snap + " of=/dev/null bs=4k count=1";
  EXPECT_EQ(run(read), 0) << "a child of the agent " << command_log();
  EXPECT_FALSE(klog_contains(LOGLEVEL_INFO, "snx: INFO: denying open on pid: "));

  // Orphaned at once, its reader is a child of whichever process adopts it.
  std::string refused = top_ + "/refused";
  EXPECT_EQ(run("setsid sh -c \"sleep 0.1; " + read + " || echo $? > " + refused + "\" &"), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(refused.c_str(), F_OK) && std::chrono::steady_clock::now() < deadline)
    usleep(10000);
  EXPECT_EQ(access(refused.c_str(), F_OK), 0) << "another process read the snapshot";
  size_t denied = 0;
  for (const klog_entry &e : klog_read())
    denied += e.level == LOGLEVEL_INFO &&
              e.text.rfind("snx: INFO: denying open on pid: ", 0) == 0 &&
              e.text.find(", comm: dd\n") != std::string::npos;
  EXPECT_EQ(denied, 1u);
}

// ---- A snapshot of a live file system of the machine ----

struct fs_case {
  const char *name;
  const char *type;
  unsigned int mib;        // origin size; XFS needs 300 MiB
  const char *mkfs;        // run on the device
  const char *ro_options;  // a mount of a copy that was never unmounted
  // The check of the snapshot's file system, DEV its device, TOP a directory for its work.
  const char *check;
  bool backing_on_export;  // the backing file on a file system of another exported origin
};

void PrintTo(const fs_case &c, std::ostream *os) {
  *os << c.name;
}

constexpr int kTreeFiles = 48;
constexpr int kWriters = 3;

class SnapshotOfLiveFs : public BridgeFixture, public ::testing::WithParamInterface<fs_case> {
 protected:
  observed seen;  // outlives the export, which the teardown stops

  void SetUp() override {
    BridgeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const fs_case &c = GetParam();
    if (!host_filesystem_known(c.type))
      GTEST_SKIP() << "the kernel has no " << c.type;
    std::string tool = std::string(c.mkfs).substr(0, std::string(c.mkfs).find(' '));
    if (run("command -v " + tool))
      GTEST_SKIP() << tool << " is not installed";
  }

  std::string check_command(std::string command, const std::string &device) {
    for (auto [word, value] : {std::pair<std::string, std::string>{"DEV", device}, {"TOP", top_}})
      for (size_t at; (at = command.find(word)) != std::string::npos;)
        command.replace(at, word.size(), value);
    return command;
  }

  // A file system of the case made on `device` and mounted at `dir`.
  void make_fs(const std::string &device, const std::string &dir) {
    const fs_case &c = GetParam();
    ASSERT_EQ(run(std::string(c.mkfs) + " " + device), 0) << command_log();
    mount_fs(device, dir, c.type, "rw");
  }

  // The tree: kTreeFiles files of random sizes in three directories, by path under `top`.
  std::map<std::string, std::vector<char>> write_tree(const std::string &top) {
    std::map<std::string, std::vector<char>> manifest;
    std::mt19937 rng(7);
    for (int i = 0; i < kTreeFiles; i++) {
      std::string rel = "t/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
      std::filesystem::create_directories(top + "/t/d" + std::to_string(i % 3));
      std::vector<char> data = random_bytes(4096 + rng() % (256 * 1024), i);
      std::ofstream(top + "/" + rel, std::ios::binary).write(data.data(), (long)data.size());
      manifest[rel] = std::move(data);
    }
    EXPECT_EQ(run("sync -f " + top), 0);
    return manifest;
  }

  // Every regular file under `top`/t, by path under `top`.
  static std::map<std::string, std::vector<char>> read_tree(const std::string &top) {
    std::map<std::string, std::vector<char>> tree;
    for (const auto &e : std::filesystem::recursive_directory_iterator(top + "/t")) {
      if (!e.is_regular_file())
        continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<char> data((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      tree[std::filesystem::relative(e.path(), top).string()] = std::move(data);
    }
    return tree;
  }

  // Writers of their own processes: they overwrite files of the tree in place, delete others
  // and add new ones, each write made durable.
  void start_writers(const std::string &top) {
    for (int k = 0; k < kWriters; k++) {
      std::string script =
          "i=0; while [ $i -lt 30 ]; do "
          "j=$(( (" +
          std::to_string(k * 7) + " + i) % " + std::to_string(kTreeFiles) +
          " )); "
          "dd if=/dev/urandom of=" +
          top +
          "/t/d$((j % 3))/f$j bs=4k count=8 "
          "conv=notrunc,fsync 2>/dev/null; "
          "dd if=/dev/urandom of=" +
          top + "/new" + std::to_string(k) +
          "_$i bs=64k count=2 "
          "conv=fsync 2>/dev/null; "
          "j=$(( (" +
          std::to_string(k * 11 + 5) + " + i) % " + std::to_string(kTreeFiles) +
          " )); "
          "rm -f " +
          top +
          "/t/d$((j % 3))/f$j; "
          "i=$((i + 1)); done";
      spawn(script);
    }
  }
};

// A real file system on an exported origin is frozen for the start and thawed (its timings are
// real), keeps being written from several processes, and the snapshot device's file, on a loop
// device of its own, mounts read-only with the tree exactly as it was at the start, and checks
// clean; every write the file system sent to the origin has its change record; the file goes
// with the stop.
TEST_P(SnapshotOfLiveFs, MountsAsFrozenWhileTheOriginIsWritten) {
  const fs_case &c = GetParam();
  start_export(observe, &seen);
  image_origin(c.mib);
  ASSERT_FALSE(HasFailure());
  seen.dev = origin_.dev;
  std::string origin_loop = attach(file_of(origin_.dev));
  ASSERT_FALSE(origin_loop.empty());
  std::string origin_dir = mount_dir("origin");
  make_fs(origin_loop, origin_dir);
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, std::vector<char>> manifest = write_tree(origin_dir);

  std::string backing_dir = dir_;
  if (c.backing_on_export) {
    agent_origin other = image_origin(c.mib);
    ASSERT_FALSE(HasFailure());
    std::string other_loop = attach(file_of(other.dev));
    ASSERT_FALSE(other_loop.empty());
    backing_dir = mount_dir("backing");
    make_fs(other_loop, backing_dir);
    ASSERT_FALSE(HasFatalFailure());
  }

  {
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.all.clear();
  }
  start(USER_SPACE_FILE | CHANGE_TRACKING, backing_dir);
  ASSERT_FALSE(HasFatalFailure());
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.mark = seen.all.size();
  }
  const snap_shot_request &r = *session_.record;
  EXPECT_GT(r.sec_get_freez * 1000000000ULL + r.nsec_get_freez, 0ULL) << "the freeze took time";
  EXPECT_GT(r.sec_froze * 1000000000ULL + r.nsec_froze,
            r.sec_get_freez * 1000000000ULL + r.nsec_get_freez)
      << "frozen until the thaw";
  lend_worker();
  ASSERT_FALSE(HasFatalFailure());

  start_writers(origin_dir);
  std::string snap_file = export_dir(export_) + "/snx" + std::to_string(session_.id);
  struct stat st;
  ASSERT_EQ(stat(snap_file.c_str(), &st), 0) << "the snapshot device's file";
  EXPECT_EQ(st.st_size, (off_t)c.mib << 20);
  std::string snap_loop = attach(snap_file, true);
  ASSERT_FALSE(snap_loop.empty());
  std::string snap_dir = mount_dir("snapshot");
  mount_fs(snap_loop, snap_dir, c.type, c.ro_options);
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, std::vector<char>> tree = read_tree(snap_dir);
  EXPECT_EQ(tree.size(), manifest.size());
  for (const auto &[path, data] : manifest) {
    auto it = tree.find(path);
    if (it == tree.end())
      ADD_FAILURE() << path << " is missing from the snapshot";
    else
      EXPECT_TRUE(it->second == data) << path << " differs in the snapshot";
  }
  EXPECT_EQ(unmount(snap_dir), 0);
  EXPECT_EQ(run(check_command(c.check, snap_loop)), 0) << command_log();
  EXPECT_EQ(detach(snap_loop), 0);

  for (pid_t pid : std::set<pid_t>(children_))
    EXPECT_EQ(reap(pid), 0) << command_log();
  EXPECT_NE(read_tree(origin_dir), manifest) << "the origin changed meanwhile";
  EXPECT_EQ(run("sync -f " + origin_dir), 0);

  // Every sector the file system wrote since the start has a record, and every record is of
  // a write that reached the export (from the start's own freeze on).
  std::vector<bool> recorded((size_t)c.mib << 11), sent_since((size_t)c.mib << 11),
      sent_all((size_t)c.mib << 11);
  int tracking = 0;
  for (int round = 0; round < 10000; round++) {
    EXPECT_EQ(agent_release_records(&agent_), 0);
    std::vector<change_record_usr_v2> got;
    int inqueue = 0;
    ASSERT_GE(agent_fetch_v2(&agent_, 256, &got, &tracking, &inqueue), 0);
    for (const change_record_usr_v2 &rec : got) {
      EXPECT_EQ(MKDEV(rec.major, rec.minor), origin_.dev);
      for (uint64_t s = rec.start_sector; s < rec.start_sector + rec.num_sectors; s++)
        recorded.at(s) = true;
    }
    if (got.empty() && inqueue == 0)
      break;
  }
  EXPECT_EQ(tracking, 1) << "no change was missed";
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    for (size_t i = 0; i < seen.all.size(); i++)
      for (loff_t s = seen.all[i].offset >> 9; s < (seen.all[i].offset + seen.all[i].length) >> 9;
           s++) {
        sent_all.at((size_t)s) = true;
        if (i >= seen.mark)
          sent_since.at((size_t)s) = true;
      }
  }
  size_t unrecorded = 0, unsent = 0;
  for (size_t s = 0; s < recorded.size(); s++) {
    unrecorded += sent_since[s] && !recorded[s];
    unsent += recorded[s] && !sent_all[s];
  }
  EXPECT_EQ(unrecorded, 0u) << "sectors written without a change record";
  EXPECT_EQ(unsent, 0u) << "sectors recorded that the file system never wrote";

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(worker_.get()), 0);
  EXPECT_EQ(stat(snap_file.c_str(), &st), -1) << "the snapshot device's file went with the stop";
  EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, SnapshotOfLiveFs,
    ::testing::Values(fs_case{"ext4", "ext4", 128,
                              "mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0",
                              "ro,noload", "e2fsck -fn DEV", false},
                      fs_case{"ext4_backing_on_export", "ext4", 128,
                              "mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0",
                              "ro,noload", "e2fsck -fn DEV", true},
                      // A frozen XFS keeps its log dirty: the check replays it on a copy first.
                      fs_case{
                          "xfs", "xfs", 320, "mkfs.xfs -q -f -K", "ro,norecovery,nouuid",
                          "cp --sparse=always DEV TOP/copy.img && mkdir -p TOP/copy && "
                          "l=$(losetup -f --show TOP/copy.img) && mount -o nouuid $l TOP/copy && "
                          "umount TOP/copy && xfs_repair -n $l; r=$?; losetup -d $l; exit $r",
                          false}),
    [](const ::testing::TestParamInfo<fs_case> &info) { return std::string(info.param.name); });

}  // namespace

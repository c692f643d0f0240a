// snxctl backup on image files: the chain it writes, its report, and what is left of the
// repository after it is interrupted or killed, or refuses its input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/repository.h"
#include "cli/snxctl_run.h"

namespace {

using namespace snxctl_run;
using nlohmann::json;

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

class SnxctlBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    image_ = tmp_.path() + "/origin.img";
    repo_dir_ = tmp_.path() + "/repo";
    make_image(8 << 20, 1);
  }

  // The origin: a new file (a new inode) of random bytes.
  void make_image(size_t size, unsigned seed) {
    contents_ = random_bytes(size, seed);
    std::string tmp = image_ + ".new";
    std::ofstream(tmp, std::ios::binary) << contents_;
    ASSERT_EQ(rename(tmp.c_str(), image_.c_str()), 0);
  }

  run_result backup(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"backup", image_, "--repo", repo_dir_};
    args.insert(args.end(), more.begin(), more.end());
    return run(args, nullptr, tmp_.path());
  }

  std::vector<repo_manifest> backups() {
    struct repo r;
    std::string err;
    std::vector<repo_manifest> all;
    if (repo_open(repo_dir_, false, &r, &err))
      return all;
    EXPECT_EQ(repo_list(&r, &all, &err), 0) << err;
    repo_close(&r);
    return all;
  }

  // Every backup in the repository verifies and restores to the image.
  void expect_every_backup_restores_the_image() {
    struct repo r;
    std::string err;
    ASSERT_EQ(repo_open(repo_dir_, false, &r, &err), 0) << err;
    std::vector<repo_manifest> all;
    ASSERT_EQ(repo_list(&r, &all, &err), 0) << err;
    for (const repo_manifest &m : all) {
      std::vector<std::string> faults;
      EXPECT_EQ(repo_verify(&r, m.id, &faults, nullptr, &err), 0) << m.id << ": " << err;
      EXPECT_TRUE(faults.empty()) << faults.front();
      std::string out = tmp_.path() + "/restored.img";
      ASSERT_EQ(repo_restore(&r, m.id, out, true, nullptr, &err), 0) << err;
      EXPECT_TRUE(read_file(out) == contents_) << m.id << " does not restore to the image";
      unlink(out.c_str());
    }
    repo_close(&r);
  }

  // The temporary directories of snxctl, left behind.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (const std::string &name : list_dir(tmp_.path()))
      if (name.starts_with("snxctl-"))
        out.push_back(name);
    return out;
  }

  scratch_dir tmp_;
  std::string image_, repo_dir_, contents_;
};

TEST_F(SnxctlBackup, AChainInOneRunIsIncrementalAndANewRunStartsFull) {
  run_result r = backup({"--count", "3", "--json", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "quiet";
  json report = json::parse(r.out);
  ASSERT_EQ(report["backups"].size(), 3u);
  const json &b = report["backups"];
  EXPECT_TRUE(b[0]["full"]);
  EXPECT_EQ(b[0]["reason"], "first backup of this origin");
  EXPECT_EQ(b[0]["bytes_read"], contents_.size());
  for (int i : {1, 2}) {
    EXPECT_FALSE(b[i]["full"]);
    EXPECT_EQ(b[i]["parent"], b[i - 1]["id"]);
    EXPECT_EQ(b[i]["bytes_stored"], 0u) << "nothing was written";
  }

  r = backup();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_line(r.out, "backup:"),
            backups().back().id + " of " + image_ +
                ", full (change tracking not running since the previous backup)");
  EXPECT_EQ(report_line(r.out, "stored:"),
            "8.0 MiB in " + std::to_string(backups().back().extents.size()) + " extents, verified");
  expect_every_backup_restores_the_image();
  EXPECT_TRUE(temporaries().empty());
}

// Stopped at random moments of a long chain, by Ctrl-C (once or twice) or kill -9: what is in
// the repository verifies and restores, and an interrupted run cleans up and exits 130.
struct stop_case {
  const char *name;
  int signal;
  int times;
};

void PrintTo(const stop_case &c, std::ostream *os) {
  *os << c.name;
}

class SnxctlBackupStopped : public SnxctlBackup, public ::testing::WithParamInterface<stop_case> {
 protected:
  // Whether process `pid` holds a file lock, as /proc/locks lists them ("1: FLOCK ADVISORY
  // WRITE <pid> ...").
  static bool holds_a_lock(pid_t pid) {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string n, kind, mode, access;
      pid_t holder = 0;
      if (fields >> n >> kind >> mode >> access >> holder && holder == pid)
        return true;
    }
    return false;
  }
};

TEST_P(SnxctlBackupStopped, LeavesOnlyCompleteBackups) {
  make_image(32 << 20, 2);
  std::mt19937 rng(GetParam().signal * 10 + GetParam().times);
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    char err_tmpl[] = "/tmp/snxctl_err.XXXXXX";
    int err_fd = mkstemp(err_tmpl);
    int out_fd = open("/dev/null", O_WRONLY);
    pid_t pid = spawn({"backup", image_, "--repo", repo_dir_, "--count", "1000"}, out_fd, err_fd,
                      tmp_.path());
    close(out_fd);
    close(err_fd);
    // Once it holds the image (its lock is in /proc/locks) it takes its signals; from then on,
    // a random moment.
    for (int i = 0; i < 10000 && !holds_a_lock(pid); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    for (int i = 0; i < GetParam().times; i++) {
      // Apart, or the two would be one pending signal.
      if (i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kill(pid, GetParam().signal);
    }
    int status = wait_status(pid);
    std::string err = read_file(err_tmpl);
    unlink(err_tmpl);
    if (GetParam().signal == SIGKILL) {
      EXPECT_EQ(status, -1);
    } else {
      EXPECT_EQ(status, 130) << err;
      EXPECT_NE(err.find("snxctl: interrupted\n"), std::string::npos) << err;
      EXPECT_TRUE(temporaries().empty());
      // In a hurry, what was being written is left for the next writer to remove.
      for (const std::string &name : list_dir(repo_dir_)) {
        if (GetParam().times == 1) {
          EXPECT_NE(name[0], '.') << name << " is left of the backup being written";
        }
      }
    }
  }
  expect_every_backup_restores_the_image();
}

INSTANTIATE_TEST_SUITE_P(Cases, SnxctlBackupStopped,
                         ::testing::Values(stop_case{"CtrlC", SIGINT, 1},
                                           stop_case{"CtrlCTwice", SIGINT, 2},
                                           stop_case{"Kill", SIGKILL, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// What snxctl refuses, saying why, without writing a backup.
TEST_F(SnxctlBackup, BadInputIsRefusedAndNothingIsWritten) {
  ASSERT_EQ(backup({"-q"}).status, 0);
  ASSERT_EQ(backups().size(), 1u);
  std::string first = backups()[0].id;

  // Held by another process.
  int held = open(image_.c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  run_result r = backup();
  close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "snxctl: " + image_ + " is in use: another process holds it\n");

  // Not an image.
  r = run({"backup", tmp_.path(), "--repo", repo_dir_}, nullptr, tmp_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "snxctl: " + tmp_.path() + ": neither an image file nor a block device\n");

  // Another file under the same name: another origin than the repository's newest backup of
  // that name.
  make_image(8 << 20, 3);
  r = backup({"-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "snxctl: backup of " + image_ + ": " + repo_dir_ + "/" + first +
                       ".json: the newest backup of " + image_ +
                       " is of another origin (another file, device or size)\n");

  EXPECT_EQ(backups().size(), 1u);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(backup({"--count", "0"}).status, 2);
  EXPECT_EQ(run({"backup", image_}).status, 2) << "no repository";
}

}  // namespace

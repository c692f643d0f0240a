// snxctl restore and verify on a repository built here: the images they write, their reports,
// their exit statuses and what they say about a damaged chain.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/repository.h"
#include "cli/snxctl_run.h"

namespace {

using namespace snxctl_run;
using nlohmann::json;

// The backups' block size and the unit of the tests' offsets: block 3 starts at byte 12288.
constexpr uint32_t kBlock = 4096;

// Stores a backup of `image` in `r`, all of it or (with a parent) the blocks `changed`.
struct repo_manifest store(struct repo *r, const std::string &image, const std::string &parent,
                           const std::vector<uint64_t> &changed) {
  // Sixteen blocks, 65536 bytes, to a write: the 64-block image of make_chain() takes four. The
  // min() below trims the last write when the size is not a multiple of this.
  constexpr uint64_t chunk = 16 * kBlock;
  struct repo_manifest m;
  // An empty parent is what makes a backup full, and it also turns on the loop that writes the
  // whole image.
  m.full = parent.empty();
  m.parent = parent;
  m.origin = "disk.img";
  m.origin_key = "disk:disk.img";
  m.size = image.size();
  m.block_size = kBlock;
  struct repo_writer *w;
  std::string err;
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A failure is
  // therefore only recorded, and the tests check HasFailure() after make_chain().
  EXPECT_EQ(repo_begin(r, m, &w, &err), 0) << err;
  for (uint64_t at = 0; m.full && at < image.size(); at += chunk) {
    uint64_t len = std::min<uint64_t>(chunk, image.size() - at);
    EXPECT_EQ(repo_write(w, at, image.data() + at, len, &err), 0) << err;
  }
  // An incremental skips the loop above and stores only these blocks; for block 9 that is 4096
  // bytes at offset 36864.
  for (uint64_t blk : changed)
    EXPECT_EQ(repo_write(w, blk * kBlock, image.data() + blk * kBlock, kBlock, &err), 0) << err;
  // The manifest is passed back in because callers need its id, which nothing here sets before the
  // commit.
  EXPECT_EQ(repo_commit(w, &m, &err), 0) << err;
  return m;
}

// Gives each test an empty repository in a scratch directory of its own. The repository stays open
// here while snxctl, a separate process, works on the same directory.
class SnxctlRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // scratch_dir leaves its path empty when it cannot make the directory; going on would put the
    // repository at /repo.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path() + "/repo";
    std::string err;
    ASSERT_EQ(repo_open(dir_, true, &repo_, &err), 0) << err;
  }
  // TearDown() runs before the members are destroyed, so the repository is closed before tmp_
  // deletes its files.
  void TearDown() override { repo_close(&repo_); }

  // A full backup and two incrementals of a random image: their ids, and the images.
  void make_chain() {
    // The seed is fixed, so each run stores the same image.
    std::mt19937_64 rng(5);
    std::string image(64 * kBlock, '\0');
    for (char &c : image)
      c = (char)rng();
    ids_.push_back(store(&repo_, image, "", {}).id);
    images_.push_back(image);
    // The changes add up: images_[1] has block 3 filled with byte 3, and images_[2] has that and
    // block 9 filled with byte 9. Entry i of images_ is what restoring ids_[i] must give.
    for (uint64_t blk : {3, 9}) {
      std::fill(image.begin() + blk * kBlock, image.begin() + (blk + 1) * kBlock, (char)blk);
      ids_.push_back(store(&repo_, image, ids_.back(), {blk}).id);
      images_.push_back(image);
    }
  }

  std::string file(const std::string &name) const { return dir_ + "/" + name; }

  scratch_dir tmp_;
  std::string dir_;
  struct repo repo_;
  std::vector<std::string> ids_, images_;
};

TEST_F(SnxctlRepo, RestoresAnyBackupAndVerifiesTheChain) {
  make_chain();
  ASSERT_FALSE(HasFailure());
  std::string out = tmp_.path() + "/out.img";
  // The middle backup is asked for, so the chain has two members and the change to block 9 must
  // not show up in the image.
  run_result r = run({"restore", dir_, "--at", ids_[1], "--to", out, "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(report_line(r.out, "restored:"),
            ids_[1] + " of disk.img, a chain of 2 backups from " + ids_[0])
      << r.out;
  // 64 blocks of 4096 bytes are 262144 bytes, or 256.0 KiB.
  EXPECT_EQ(report_line(r.out, "image:"), out + ", 256.0 KiB") << r.out;
  EXPECT_TRUE(read_file(out) == images_[1]);

  // The image of the first restore is still there, which is what makes this one refuse.
  r = run({"restore", dir_, "--to", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "snxctl: " + out + ": already exists (add --force to overwrite it)\n");
  EXPECT_TRUE(read_file(out) == images_[1]) << "left as it was";

  // Without --at the newest backup, ids_[2], is restored over the older image; without --quiet the
  // progress goes to stderr and leaves stdout as pure JSON.
  r = run({"restore", dir_, "--to", out, "--force", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("restore: ", 0), 0u) << "the closing progress line: " << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["backup"], ids_[2]);
  EXPECT_EQ(report["chain"], json(ids_));
  EXPECT_EQ(report["size"], 64 * kBlock);
  // 66 blocks, 270336 bytes: blocks 3 and 9 count twice, since the full backup's copies are read
  // although newer ones replace them.
  EXPECT_EQ(report["bytes_read"], (64 + 2) * kBlock) << "the full backup's and two blocks";
  EXPECT_TRUE(read_file(out) == images_[2]);

  r = run({"verify", dir_, "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(report_line(r.out, "verified:"), ids_[2] + " of disk.img") << r.out;
  EXPECT_EQ(report_line(r.out, "result:"), "passed, every extent matches its checksum") << r.out;
  // Checking from the full backup stops there, so 64 blocks are counted and neither incremental's.
  r = run({"verify", dir_, "--at", ids_[0], "--json", "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  report = json::parse(r.out);
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["bytes_checked"], 64 * kBlock);
  EXPECT_EQ(report["faults"], json::array());
}

// Each damaged or missing piece is named on stderr, exit 1, and restore writes nothing.
TEST_F(SnxctlRepo, DamagedOrMissingPiecesAreNamed) {
  make_chain();
  ASSERT_FALSE(HasFailure());
  // This backup was given a single block, number 3, so the cut hits the extent at 3 * 4096 =
  // 12288, the offset the messages below must name. It sits in the middle of the chain, so both
  // restoring and verifying the newest backup run into it.
  ASSERT_EQ(truncate(file(ids_[1] + ".extents").c_str(), 100), 0);
  std::string out_dir = tmp_.path() + "/out";
  // Serves twice: as the target directory that must stay empty, and as an existing directory that
  // is no repository.
  ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"restore", dir_, "--to", out_dir + "/x.img", "-q"},
       "snxctl: " + file(ids_[1] + ".extents") + ": truncated: the extent at offset 12288"},
      {{"verify", dir_, "-q"},
       "snxctl: " + file(ids_[1] + ".extents") + ": truncated: the extent at offset 12288"},
      {{"restore", dir_, "--at", "0009-20261225T000000Z", "--to", out_dir + "/x.img"},
       "snxctl: " + file("0009-20261225T000000Z.json") + ": no such backup\n"},
      {{"verify", tmp_.path() + "/none"},
       "snxctl: " + tmp_.path() + "/none: No such file or directory\n"},
      {{"verify", out_dir},
       "snxctl: " + out_dir + ": not a backup repository (no snx-repository)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.err);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, because verify may report further faults after the first.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_TRUE(list_dir(out_dir).empty()) << "nothing is written";
  }
  // Verify goes on after a fault: besides the bad extent it reports the length of the file, and
  // the result line gives the total.
  run_result r = run({"verify", dir_, "--quiet"});
  EXPECT_EQ(report_line(r.out, "result:"), "FAILED, 2 faults") << r.out;
  EXPECT_NE(r.err.find("snxctl: " + file(ids_[1] + ".extents") + ": holds 100 bytes"),
            std::string::npos)
      << r.err;
}

TEST_F(SnxctlRepo, EachCommandHasItsHelp) {
  const struct {
    const char *command;
    std::vector<std::string> words;
  } cases[] = {
      {"restore", {"Usage: snxctl restore", "DIR", "--at", "--to", "--force", "--quiet", "--json"}},
      {"verify", {"Usage: snxctl verify", "DIR", "--at", "--quiet", "--json"}},
  };
  for (const auto &c : cases) {
    run_result r = run({c.command, "--help"});
    EXPECT_EQ(r.status, 0);
    for (const std::string &word : c.words)
      EXPECT_NE(r.out.find(word), std::string::npos) << c.command << ": " << word;
    // The program's help is followed by the help of its commands, so the same usage line must turn
    // up there.
    EXPECT_NE(run({"--help"}).out.find(std::string("Usage: snxctl ") + c.command),
              std::string::npos)
        << "the program's help shows it too";
  }
}

TEST_F(SnxctlRepo, UsageErrorsExitWithTwo) {
  // In turn: restore without --to, restore without a repository, verify without a repository, and
  // verify with an option only restore has. Parsing fails in main before either command is
  // started.
  const std::vector<std::string> cases[] = {
      {"restore", dir_},
      {"restore", "--to", "x.img"},
      {"verify"},
      {"verify", dir_, "--to", "x.img"},
  };
  for (const auto &args : cases) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_NE(r.err.find("\nTry 'snxctl --help'.\n"), std::string::npos) << r.err;
  }
}

// Ctrl-C during a restore: the temporary image is removed, nothing is left, exit 130.
TEST_F(SnxctlRepo, InterruptedRestoreLeavesNothing) {
  // A large, all-zero origin: its backup is holes, but a restore reads and checks every byte.
  constexpr uint64_t kChunk = 64 << 20;
  // One 64 MiB buffer serves all 64 writes, which make a 4 GiB origin without holding it in
  // memory.
  std::string zeros(kChunk, '\0'), err;
  struct repo_manifest m;
  m.origin_key = "disk:large.img";
  m.size = 64 * kChunk;
  m.block_size = kBlock;
  struct repo_writer *w;
  ASSERT_EQ(repo_begin(&repo_, m, &w, &err), 0) << err;
  for (uint64_t at = 0; at < m.size; at += kChunk)
    ASSERT_EQ(repo_write(w, at, zeros.data(), kChunk, &err), 0) << err;
  // No manifest is asked for, since the restore below takes the newest backup and needs no id.
  ASSERT_EQ(repo_commit(w, nullptr, &err), 0) << err;
  std::string out_dir = tmp_.path() + "/out";
  ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
  int out_fd = open("/dev/null", O_WRONLY);
  // A file takes any amount of progress output, so the child cannot block on stderr while nobody
  // reads it, as it could on a pipe.
  char err_tmpl[] = "/tmp/snxctl_err.XXXXXX";
  int err_fd = mkstemp(err_tmpl);
  pid_t pid = spawn({"restore", dir_, "--to", out_dir + "/x.img"}, out_fd, err_fd, "");
  close(out_fd);
  close(err_fd);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The signal must land while the image is being written, so wait for the first directory entry.
  // If none comes within 30 seconds, the next check fails instead of the test hanging.
  while (list_dir(out_dir).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Seeing the temporary name alone also shows that the restore has not finished yet.
  EXPECT_EQ(list_dir(out_dir), std::vector<std::string>{".x.img.tmp"}) << "the restore started";
  kill(pid, SIGINT);
  // wait_status() gives -1 for a process killed by a signal, so 130 means that snxctl caught
  // SIGINT and exited by itself.
  EXPECT_EQ(wait_status(pid), 130);
  std::string said = read_file(err_tmpl);
  unlink(err_tmpl);
  // Progress comes first in the file, so the comparison starts at the message; nothing may follow
  // it.
  EXPECT_EQ(said.substr(said.find("snxctl: ")), "snxctl: interrupted\n")
      << "after the progress so far: " << said;
  EXPECT_TRUE(list_dir(out_dir).empty()) << "the temporary image is removed";
}

}  // namespace

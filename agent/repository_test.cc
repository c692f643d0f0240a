// The backup repository: chains of backups stored, restored byte for byte, checked, and kept
// whole through writers that die at any point.
#include "agent/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_host.h"

namespace {

using nlohmann::json;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kSize = 64 * kBlock + 1536;  // the last block partly there
constexpr uint64_t kChunkBlocks = 16;           // a backup stores at most this much per extent

using runs = std::vector<std::pair<uint64_t, uint64_t>>;  // origin offsets [first, second)

void spill(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  return names;
}

// Random bytes, but for blocks 10 to 19, which are zeros.
std::string random_image(uint64_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string image(size, '\0');
  for (uint64_t i = 0; i < size; i++)
    image[i] = (char)rng();
  std::fill(image.begin() + 10 * kBlock, image.begin() + 20 * kBlock, '\0');
  return image;
}

// Overwrites `changed` of `image` with bytes of `seed`.
void overwrite(std::string *image, const runs &changed, unsigned seed) {
  std::mt19937_64 rng(seed);
  for (const auto &r : changed)
    for (uint64_t i = r.first; i < r.second; i++)
      (*image)[i] = (char)rng();
}

uint64_t rchar(void) {
  std::istringstream in(read_file("/proc/self/io"));
  for (std::string key; in >> key;) {
    uint64_t v;
    in >> v;
    if (key == "rchar:")
      return v;
  }
  return 0;
}

// Stores a backup of `image` in `r`: its runs `changed` after `parent`, or (no parent) all of it.
int store(struct repo *r, const std::string &image, const std::string &parent, const runs &changed,
          struct repo_manifest *out, std::string *err) {
  struct repo_manifest m;
  m.full = parent.empty();
  m.parent = parent;
  m.reason = m.full ? "first backup of this origin" : "";
  m.origin = "disk.img";
  m.origin_key = "disk:disk.img";
  m.size = image.size();
  m.block_size = kBlock;
  m.snapshot_time = 1798167000;
  struct repo_writer *w;
  int ret = repo_begin(r, m, &w, err);
  if (ret)
    return ret;
  runs all = m.full ? runs{{0, image.size()}} : changed;
  for (const auto &run : all)
    for (uint64_t at = run.first; at < run.second; at += kChunkBlocks * kBlock) {
      uint64_t len = std::min<uint64_t>(kChunkBlocks * kBlock, run.second - at);
      ret = repo_write(w, at, image.data() + at, len, err);
      if (ret) {
        repo_abort(w);
        return ret;
      }
    }
  return repo_commit(w, out, err);
}

class Repository : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/snx-repo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    repo_dir_ = dir_ + "/repo";
    ASSERT_EQ(repo_open(repo_dir_, true, &repo_, &err_), 0) << err_;
  }
  void TearDown() override {
    repo_close(&repo_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The backup of `image`, storing `changed` after `parent` (or all of it): its manifest.
  struct repo_manifest backup(const std::string &image, const std::string &parent,
                              const runs &changed = {}) {
    struct repo_manifest m;
    EXPECT_EQ(store(&repo_, image, parent, changed, &m, &err_), 0) << err_;
    return m;
  }

  std::string file(const std::string &name) const { return repo_dir_ + "/" + name; }

  std::string dir_, repo_dir_, err_;
  struct repo repo_;
};

// Every backup of a chain restores as the image it was taken of: zeros stored over data, the
// partial last block, and a full backup's zero blocks left as holes in the image.
TEST_F(Repository, EveryBackupOfAChainRestoresItsImage) {
  std::string image = random_image(kSize, 1);
  std::vector<std::pair<std::string, std::string>> refs;  // id, image
  struct repo_manifest m = backup(image, "");
  refs.push_back({m.id, image});
  const runs changes[] = {
      {{1 * kBlock, 3 * kBlock}, {40 * kBlock, 41 * kBlock}},
      {{2 * kBlock, 5 * kBlock}},
      {{0, kBlock}, {30 * kBlock, 50 * kBlock}, {64 * kBlock, kSize}},
      {{63 * kBlock, kSize}},
  };
  for (size_t i = 0; i < std::size(changes); i++) {
    overwrite(&image, changes[i], 100 + i);
    if (i == 1)  // data overwritten with zeros
      std::fill(image.begin() + 3 * kBlock, image.begin() + 4 * kBlock, '\0');
    m = backup(image, m.id, changes[i]);
    refs.push_back({m.id, image});
  }
  ASSERT_FALSE(HasFailure());

  std::vector<struct repo_manifest> all;
  ASSERT_EQ(repo_list(&repo_, &all, &err_), 0) << err_;
  ASSERT_EQ(all.size(), refs.size());
  for (size_t i = 0; i < refs.size(); i++) {
    SCOPED_TRACE(refs[i].first);
    EXPECT_EQ(all[i].id, refs[i].first) << "oldest first";
    std::vector<struct repo_manifest> chain;
    ASSERT_EQ(repo_chain(&repo_, refs[i].first, &chain, &err_), 0) << err_;
    EXPECT_EQ(chain.size(), i + 1);
    EXPECT_TRUE(chain.front().full);
    std::string out = dir_ + "/restored-" + std::to_string(i);
    ASSERT_EQ(repo_restore(&repo_, refs[i].first, out, false, nullptr, &err_), 0) << err_;
    EXPECT_TRUE(read_file(out) == refs[i].second) << "the restored image differs";
  }
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/restored-0").c_str(), &st), 0);
  EXPECT_LT((uint64_t)st.st_blocks * 512, kSize - 5 * kBlock) << "zero blocks are holes";

  std::string newest = dir_ + "/newest";
  ASSERT_EQ(repo_restore(&repo_, "", newest, false, nullptr, &err_), 0) << err_;
  EXPECT_TRUE(read_file(newest) == refs.back().second);
  EXPECT_EQ(repo_restore(&repo_, "", newest, false, nullptr, &err_), -EEXIST);
  EXPECT_EQ(err_, newest + ": already exists");
  EXPECT_EQ(repo_restore(&repo_, refs[0].first, newest, true, nullptr, &err_), 0) << err_;
  EXPECT_TRUE(read_file(newest) == refs[0].second) << "overwritten when asked";
}

// The last backup of a 25-long chain, each of whose backups rewrote the same hot region, is
// restored reading no extent that does not show in the image, and none twice.
TEST_F(Repository, RestoreOfALongChainReadsOnlyWhatEndsInTheImage) {
  constexpr uint64_t kBlocks = 1024;
  std::string image = random_image(kBlocks * kBlock, 2);
  std::vector<struct repo_manifest> chain{backup(image, "")};
  for (int i = 1; i < 25; i++) {
    runs changed{{0, 64 * kBlock}, {(100 + 4 * i) * kBlock, (101 + 4 * i) * kBlock}};
    overwrite(&image, changed, i);
    chain.push_back(backup(image, chain.back().id, changed));
  }
  ASSERT_FALSE(HasFailure());
  // Which backup each block of the image comes from; an extent is needed when it owns one.
  std::vector<size_t> owner(kBlocks);
  for (size_t b = 0; b < chain.size(); b++)
    for (const struct repo_extent &e : chain[b].extents)
      for (uint64_t blk = e.offset / kBlock; blk < (e.offset + e.length) / kBlock; blk++)
        owner[blk] = b;
  uint64_t needed = 0, stored = 0, manifests = 0;
  for (size_t b = 0; b < chain.size(); b++) {
    manifests += read_file(file(chain[b].id + ".json")).size();
    for (const struct repo_extent &e : chain[b].extents) {
      stored += e.length;
      for (uint64_t blk = e.offset / kBlock; blk < (e.offset + e.length) / kBlock; blk++)
        if (owner[blk] == b) {
          needed += e.length;
          break;
        }
    }
  }
  ASSERT_LT(needed * 2, stored) << "most of the chain's data is rewritten later";

  std::string out = dir_ + "/restored";
  uint64_t last_done = 0, total = 0;
  uint64_t before = rchar();
  ASSERT_EQ(repo_restore(
                &repo_, "", out, false,
                [&](uint64_t done, uint64_t all) {
                  EXPECT_GE(done, last_done);
                  last_done = done;
                  total = all;
                },
                &err_),
            0)
      << err_;
  uint64_t read = rchar() - before;
  // Besides the data: the manifests, and a page of /proc/self/io itself.
  EXPECT_LE(read, needed + manifests + 4096) << "stored " << stored << ", needed " << needed;
  EXPECT_GE(read, needed);
  EXPECT_EQ(total, needed);
  EXPECT_EQ(last_done, needed);
  EXPECT_TRUE(read_file(out) == image);
}

// A damaged or missing piece of a chain: restore fails naming the file at fault and leaves
// nothing, and verify names it too.
TEST_F(Repository, DamagedChainsAreRefusedNamingTheFile) {
  std::string image = random_image(kSize, 3);
  struct repo_manifest full = backup(image, "");
  overwrite(&image, {{kBlock, 2 * kBlock}}, 4);
  struct repo_manifest inc1 = backup(image, full.id, {{kBlock, 2 * kBlock}});
  overwrite(&image, {{2 * kBlock, 3 * kBlock}}, 5);
  struct repo_manifest inc2 = backup(image, inc1.id, {{2 * kBlock, 3 * kBlock}});
  ASSERT_FALSE(HasFailure());
  std::string pristine = dir_ + "/pristine";
  std::filesystem::copy(repo_dir_, pristine);

  auto edit = [&](const std::string &id, const std::function<void(json *)> &change) {
    json j = json::parse(read_file(file(id + ".json")));
    change(&j);
    spill(file(id + ".json"), j.dump());
  };
  struct {
    const char *name;
    std::function<void()> damage;
    std::string at_fault;  // the file the error names
    std::string what;
  } cases[] = {
      {"another origin",
       [&] {
         edit(inc1.id, [](json *j) {
           (*j)["origin_key"] = "disk:other.img";
           (*j)["origin"] = "other.img";
         });
       },
       inc1.id + ".json", "a backup of another origin (other.img) than " + inc2.id + "'s"},
      {"wrong checksum",
       [&] { edit(inc1.id, [](json *j) { (*j)["extents"][0]["xxh3"] = "0123456789abcdef"; }); },
       inc1.id + ".extents",
       "the extent at offset 4096 (4096 bytes at data offset 0) does not match its checksum"},
      {"truncated extents",
       [&] { ASSERT_EQ(truncate(file(inc1.id + ".extents").c_str(), 100), 0); },
       inc1.id + ".extents", "truncated"},
      {"missing parent", [&] { unlink(file(inc1.id + ".json").c_str()); }, inc2.id + ".json",
       "its parent " + inc1.id + " is missing"},
      {"missing data", [&] { unlink(file(full.id + ".img").c_str()); }, full.id + ".img",
       "missing"},
      {"garbage JSON", [&] { spill(file(inc1.id + ".json"), "{\"format\": 1, oops"); },
       inc1.id + ".json", "parse error"},
      {"a field of the wrong type", [&] { edit(inc2.id, [](json *j) { (*j)["size"] = "12"; }); },
       inc2.id + ".json", "\"size\" is not a number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    repo_close(&repo_);
    std::filesystem::remove_all(repo_dir_);
    std::filesystem::copy(pristine, repo_dir_);
    ASSERT_EQ(repo_open(repo_dir_, false, &repo_, &err_), 0) << err_;
    c.damage();
    std::string out_dir = dir_ + "/out";
    std::filesystem::create_directory(out_dir);
    std::string expected = file(c.at_fault) + ": ";
    EXPECT_NE(repo_restore(&repo_, inc2.id, out_dir + "/image", false, nullptr, &err_), 0);
    EXPECT_EQ(err_.rfind(expected, 0), 0u) << err_;
    EXPECT_NE(err_.find(c.what), std::string::npos) << err_;
    EXPECT_TRUE(names_in(out_dir).empty()) << "nothing is written";
    std::filesystem::remove_all(out_dir);

    std::vector<std::string> faults;
    EXPECT_NE(repo_verify(&repo_, inc2.id, &faults, nullptr, &err_), 0);
    std::string said = err_;
    for (const std::string &f : faults)
      said += "\n" + f;
    EXPECT_NE(said.find(expected + c.what), std::string::npos) << said;
  }
}

// Verify reads every extent of the chain, also those a restore would skip, and reports every
// fault it finds, each with its file and offset; a backup's own verify reads its own alone.
TEST_F(Repository, VerifyReportsEveryFault) {
  std::string image = random_image(kSize, 6);
  struct repo_manifest full = backup(image, "");
  overwrite(&image, {{0, 32 * kBlock}}, 7);
  struct repo_manifest inc = backup(image, full.id, {{0, 32 * kBlock}});
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> faults;
  uint64_t done = 0, total = 0;
  auto progress = [&](uint64_t d, uint64_t t) {
    done = d;
    total = t;
  };
  ASSERT_EQ(repo_verify(&repo_, "", &faults, progress, &err_), 0) << err_;
  EXPECT_TRUE(faults.empty());
  EXPECT_EQ(done, kSize + 32 * kBlock);
  EXPECT_EQ(total, done);

  // A byte of the full backup under the incremental's data, and the incremental cut short.
  int fd = open(file(full.id + ".img").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "x", 1, 5), 1);
  close(fd);
  std::vector<std::string> own;
  EXPECT_EQ(repo_verify_backup(&repo_, inc.id, &own, nullptr, &err_), 0)
      << "the incremental's own data is whole: " << err_;
  ASSERT_EQ(truncate(file(inc.id + ".extents").c_str(), 20 * kBlock), 0);
  EXPECT_EQ(repo_verify_backup(&repo_, inc.id, &own, nullptr, &err_), -EBADMSG);
  EXPECT_EQ(own.size(), 2u) << "the cut extent and the file's size, not the full backup's byte";
  EXPECT_EQ(repo_verify(&repo_, "", &faults, nullptr, &err_), -EBADMSG);
  EXPECT_EQ(err_, file(inc.id + ".json") + ": the chain has 3 faults");
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0], file(full.id + ".img") +
                           ": the extent at offset 0 (65536 bytes at data offset 0) does not "
                           "match its checksum");
  EXPECT_EQ(faults[1], file(inc.id + ".extents") +
                           ": truncated: the extent at offset 65536 (65536 bytes at data offset "
                           "65536) ends beyond its 81920 bytes");
  EXPECT_EQ(faults[2], file(inc.id + ".extents") + ": holds 81920 bytes, its manifest 131072");
}

// A writer killed at any point of a backup leaves the repository with its complete backups
// only, each restoring its image, and the next writer carries on.
struct kill_point {
  const char *name;
  int after_writes;  // -1: not during the writes
  const char *step;  // a commit step to die after, "before commit", or nullptr
  bool completes;    // whether the backup counts
};

const char *g_kill_step;

// The image of the `n`th backup of the crash tests' sequence, and what it changed.
std::string sequence_image(uint64_t n, runs *changed) {
  std::string image = random_image(kSize, 11);
  for (uint64_t i = 2; i <= n; i++) {
    *changed = {{(i * 5 % 48) * kBlock, (i * 5 % 48 + 3) * kBlock}};
    if (i % 4 == 0)
      changed->push_back({64 * kBlock, kSize});
    overwrite(&image, *changed, (unsigned)i);
  }
  return image;
}

// In a child: backs up the next images of the sequence, dying as told; each backup's snapshot
// time (and so its id) is `when` or later.
[[noreturn]] void child_writer(const std::string &dir, const struct kill_point &kill, bool loop,
                               uint64_t when) {
  struct repo r;
  std::string err;
  if (repo_open(dir, true, &r, &err))
    _exit(3);
  g_kill_step = kill.step;
  repo_commit_step_hook = [](const char *step) {
    if (g_kill_step && !strcmp(step, g_kill_step))
      raise(SIGKILL);
  };
  do {
    std::vector<struct repo_manifest> all;
    if (repo_list(&r, &all, &err))
      _exit(4);
    runs changed;
    std::string image = sequence_image(all.size() + 1, &changed);
    struct repo_manifest m;
    m.full = all.empty();
    m.parent = all.empty() ? "" : all.back().id;
    m.origin = "disk.img";
    m.origin_key = "disk:disk.img";
    m.size = kSize;
    m.block_size = kBlock;
    m.snapshot_time = when++;
    struct repo_writer *w;
    if (repo_begin(&r, m, &w, &err))
      _exit(5);
    runs all_runs = m.full ? runs{{0, kSize}} : changed;
    int writes = 0;
    for (const auto &run : all_runs)
      for (uint64_t at = run.first; at < run.second; at += kBlock) {
        if (writes++ == kill.after_writes)
          raise(SIGKILL);
        if (repo_write(w, at, image.data() + at, std::min<uint64_t>(kBlock, run.second - at), &err))
          _exit(6);
      }
    if (kill.step && !strcmp(kill.step, "before commit"))
      raise(SIGKILL);
    if (repo_commit(w, nullptr, &err))
      _exit(7);
  } while (loop);
  _exit(0);
}

class RepositoryCrash : public Repository {
 protected:
  // Checks that the repository holds backups 1 to `count` of the sequence, whole.
  void expect_complete(size_t count) {
    std::vector<struct repo_manifest> all;
    ASSERT_EQ(repo_list(&repo_, &all, &err_), 0) << err_;
    ASSERT_EQ(all.size(), count);
    if (!count)
      return;
    std::vector<std::string> faults;
    EXPECT_EQ(repo_verify(&repo_, "", &faults, nullptr, &err_), 0) << err_;
    for (size_t i = 0; i < count; i++) {
      std::string out = dir_ + "/restored";
      ASSERT_EQ(repo_restore(&repo_, all[i].id, out, true, nullptr, &err_), 0) << err_;
      runs changed;
      EXPECT_TRUE(read_file(out) == sequence_image(i + 1, &changed)) << all[i].id << " differs";
    }
  }

  int children_ = 0;

  // What is left when every backup is complete and no writer is at work.
  void expect_no_leftovers() {
    for (const std::string &name : names_in(repo_dir_)) {
      if (name == "snx-repository" || name == "lock")
        continue;
      std::string id = name.substr(0, name.find('.'));
      EXPECT_FALSE(name[0] == '.') << name;
      EXPECT_TRUE(std::filesystem::exists(file(id + ".json"))) << name << " has no manifest";
    }
  }

  int run_child(const struct kill_point &point, bool loop, std::chrono::microseconds kill_after) {
    pid_t pid = fork();
    if (pid == 0)
      child_writer(repo_dir_, point, loop, 1798167000 + 1000 * children_);
    children_++;
    if (kill_after.count()) {
      std::this_thread::sleep_for(kill_after);
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(RepositoryCrash, AWriterKilledAtAnyStepLeavesOnlyCompleteBackups) {
  const struct kill_point points[] = {
      {"after the first write", 0, nullptr, false},
      {"after some writes", 2, nullptr, false},
      {"before the commit", -1, "before commit", false},
      {"data synced", -1, "data synced", false},
      {"data renamed", -1, "data renamed", false},
      {"manifest renamed", -1, "manifest renamed", true},
      {"directory synced", -1, "directory synced", true},
  };
  size_t count = 0;
  for (int round = 0; round < 2; round++)  // the first round's first backup is full
    for (const struct kill_point &p : points) {
      SCOPED_TRACE(p.name);
      int status = run_child(p, false, std::chrono::microseconds(0));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      count += p.completes;
      expect_complete(count);
    }
  int status = run_child({"none", -1, nullptr, false}, false, std::chrono::microseconds(0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_complete(count + 1);
  expect_no_leftovers();
}

TEST_F(RepositoryCrash, AWriterKilledAtRandomMomentsLeavesOnlyCompleteBackups) {
  // The kills fall anywhere in the next few backups: their pace is measured on a whole one.
  auto started = std::chrono::steady_clock::now();
  int status = run_child({"none", -1, nullptr, false}, false, std::chrono::microseconds(0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto one = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::mt19937 rng(12);
  size_t count = 1;
  for (int round = 0; round < 12; round++) {
    auto delay = std::chrono::microseconds(1 + rng() % (3 * one.count() + 1));
    SCOPED_TRACE(delay.count());
    run_child({"none", -1, nullptr, false}, true, delay);
    std::vector<struct repo_manifest> all;
    ASSERT_EQ(repo_list(&repo_, &all, &err_), 0) << err_;
    ASSERT_GE(all.size(), count) << "a complete backup was lost";
    count = all.size();
    expect_complete(count);
  }
}

// Readers at work while a writer adds backup after backup see only complete ones.
TEST_F(Repository, ReadersSeeOnlyCompleteBackupsWhileOneIsWritten) {
  constexpr int kBackups = 15;
  std::string image = random_image(kSize, 10);
  struct repo_manifest first = backup(image, "");
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::string parent = first.id, err;
    for (int i = 1; i <= kBackups; i++) {
      runs changed{{(uint64_t)i * kBlock, (uint64_t)(i + 2) * kBlock}};
      std::string next = image;
      overwrite(&next, changed, i);
      struct repo_manifest m;
      EXPECT_EQ(store(&repo_, next, parent, changed, &m, &err), 0) << err;
      parent = m.id;
    }
    writing = false;
  });
  struct repo reader;
  std::string err;
  ASSERT_EQ(repo_open(repo_dir_, false, &reader, &err), 0) << err;
  int checked = 0;
  while (writing || !checked) {
    std::vector<std::string> faults;
    EXPECT_EQ(repo_verify(&reader, "", &faults, nullptr, &err), 0) << err;
    for (const std::string &f : faults)
      ADD_FAILURE() << f;
    checked++;
  }
  writer.join();
  repo_close(&reader);
  std::vector<struct repo_manifest> all;
  ASSERT_EQ(repo_list(&repo_, &all, &err_), 0) << err_;
  EXPECT_EQ(all.size(), kBackups + 1u);
}

// A directory is a repository by its marker alone, and only a marker of this layout is read.
TEST_F(Repository, OpenRefusesWhatIsNotARepository) {
  std::string foreign = dir_ + "/foreign", newer = dir_ + "/newer";
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  spill(foreign + "/notes.txt", "mine");
  ASSERT_EQ(mkdir(newer.c_str(), 0755), 0);
  spill(newer + "/snx-repository", "{\"format\": 2}");
  const struct {
    std::string dir;
    bool create;
    int ret;
    std::string err;
  } cases[] = {
      {foreign, true, -EEXIST,
       foreign + ": holds files but is not a backup repository (no snx-repository)"},
      {dir_ + "/missing", false, -ENOENT, dir_ + "/missing: No such file or directory"},
      {newer, false, -EINVAL, newer + "/snx-repository: format 2 is not one this program reads"},
  };
  for (const auto &c : cases) {
    struct repo r;
    std::string err;
    EXPECT_EQ(repo_open(c.dir, c.create, &r, &err), c.ret) << c.dir;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(r.dir_fd, -1);
  }
  EXPECT_EQ(names_in(foreign), std::vector<std::string>{"notes.txt"}) << "left alone";
}

// An incremental backup applies to its origin's newest backup and to nothing else.
TEST_F(Repository, AnIncrementalNeedsTheNewestBackupAsItsParent) {
  std::string image = random_image(kSize, 9);
  struct repo_manifest m;
  EXPECT_EQ(store(&repo_, image, "0001-20261225T000000Z", {{0, kBlock}}, &m, &err_), -EINVAL);
  EXPECT_EQ(err_, repo_dir_ + ": holds no backup of disk.img to be the parent");
  struct repo_manifest first = backup(image, "");
  struct repo_manifest second = backup(image, first.id, {{0, kBlock}});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(store(&repo_, image, first.id, {{0, kBlock}}, &m, &err_), -EINVAL);
  EXPECT_EQ(err_, file(first.id + ".json") + ": not the newest backup of disk.img (" + second.id +
                      " is)");
  std::vector<struct repo_manifest> all;
  ASSERT_EQ(repo_list(&repo_, &all, &err_), 0) << err_;
  EXPECT_EQ(all.size(), 2u) << "nothing stored";
}

// An origin is known by what it is, not by its name: another file under the same name, or the
// same file grown, is another origin; a service's disk is known by its name.
TEST_F(Repository, OriginKeysTellOriginsApart) {
  std::string image = dir_ + "/disk.img", other = dir_ + "/other.img";
  spill(image, "a");
  spill(other, "b");
  std::string key = repo_origin_key(image, 4096);
  EXPECT_EQ(repo_origin_key(image, 4096), key);
  EXPECT_NE(repo_origin_key(image, 8192), key);
  ASSERT_EQ(rename(other.c_str(), image.c_str()), 0);
  EXPECT_NE(repo_origin_key(image, 4096), key) << "another file of the same name";
  EXPECT_EQ(repo_origin_key("sdb1", 4096), "disk:sdb1");
}

// Writers racing to start a backup: one wins, every other is refused until it is done.
TEST_F(Repository, OneWriterAtATime) {
  constexpr int kWriters = 4;
  std::string image = random_image(kSize, 8);
  struct repo handles[kWriters];
  for (struct repo &h : handles)
    ASSERT_EQ(repo_open(repo_dir_, false, &h, &err_), 0) << err_;
  struct repo_writer *writers[kWriters] = {};
  int results[kWriters];
  std::string errs[kWriters];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; i++)
    threads.emplace_back([&, i] {
      struct repo_manifest m;
      m.origin_key = "disk:disk.img";
      m.size = kSize;
      m.block_size = kBlock;
      ready++;
      while (ready < kWriters) {
      }
      results[i] = repo_begin(&handles[i], m, &writers[i], &errs[i]);
    });
  for (std::thread &t : threads)
    t.join();
  int winner = -1;
  for (int i = 0; i < kWriters; i++) {
    if (results[i] == 0) {
      EXPECT_EQ(winner, -1) << "two writers at once";
      winner = i;
      continue;
    }
    EXPECT_EQ(results[i], -EBUSY);
    EXPECT_EQ(errs[i], file("lock") + ": another backup is being written here");
  }
  ASSERT_NE(winner, -1);
  struct repo_writer *again;
  std::string err;
  struct repo_manifest m;
  m.size = kSize;
  m.block_size = kBlock;
  EXPECT_EQ(repo_begin(&handles[(winner + 1) % kWriters], m, &again, &err), -EBUSY);
  ASSERT_EQ(repo_write(writers[winner], 0, image.data(), kSize, &err_), 0) << err_;
  ASSERT_EQ(repo_commit(writers[winner], nullptr, &err_), 0) << err_;
  ASSERT_EQ(repo_begin(&handles[(winner + 1) % kWriters], m, &again, &err), 0) << err;
  repo_abort(again);
  for (struct repo &h : handles)
    repo_close(&h);
  std::vector<struct repo_manifest> all;
  ASSERT_EQ(repo_list(&repo_, &all, &err_), 0) << err_;
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::string> names = names_in(repo_dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{all[0].id + ".img", all[0].id + ".json", "lock",
                                             "snx-repository"}))
      << "the aborted backup left nothing";
}

}  // namespace

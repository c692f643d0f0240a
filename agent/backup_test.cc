// Backups of an origin into a repository: incremental while the change stream can be trusted,
// full (and saying why) when it cannot, every one restoring to its snapshot, and nothing left
// behind by one that did not complete.
#include "agent/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/backup_fixture.h"
#include "host/simfs.h"
#include "platform/sched.h"

namespace {

const char kMissed[] = "the driver reported that change tracking missed writes";

class BackupBreak;
struct break_case {
  const char *name;
  std::vector<std::string> reasons;  // any of these
  void (*breaks)(BackupBreak *t);
};

void PrintTo(const break_case &c, std::ostream *os) {
  *os << c.name;
}

class BackupBreak : public BackupFixture, public ::testing::WithParamInterface<break_case> {
 public:
  using AgentFixture::agent_;
  using AgentFixture::command;
  using BackupFixture::backup;
  using BackupFixture::config;
  using BackupFixture::kBlock;
  using BackupFixture::leftovers;
  using BackupFixture::repo_;
  using BackupFixture::write_fs;
  void restart_stream(void (*between)(struct agent *a)) {
    stop_stream();
    between(&agent_);
    start_stream();
  }
  size_t backups() {
    std::vector<repo_manifest> all;
    std::string err;
    EXPECT_EQ(repo_list(&repo_, &all, &err), 0) << err;
    return all.size();
  }
};

// A chain goes on incrementally until tracking breaks: the backup after the break is full,
// says why, and restores to its snapshot, and the chain goes on incrementally from it.
TEST_P(BackupBreak, TheNextBackupIsFullAndSaysWhy) {
  set_up(8192);
  backup_report rep;
  std::vector<char> snap;
  ASSERT_EQ(backup(&rep, &snap), 0) << rep.error;
  EXPECT_TRUE(rep.full);
  EXPECT_EQ(rep.reason, BACKUP_FIRST);
  EXPECT_EQ(rep.bytes_read, bytes());
  expect_restores_to(rep.id, snap);

  write_fs(3 * kBlock + 100, 10, 'a');
  write_fs(9 * kBlock, 2 * kBlock, 'b');
  std::string first = rep.id;
  ASSERT_EQ(backup(&rep, &snap), 0) << rep.error;
  EXPECT_FALSE(rep.full) << rep.reason;
  EXPECT_EQ(rep.parent, first);
  EXPECT_EQ(rep.bytes_stored, 3u * kBlock) << "only the blocks written";
  expect_restores_to(rep.id, snap);

  write_fs(20 * kBlock, kBlock, 'c');
  GetParam().breaks(this);
  write_fs(30 * kBlock, kBlock, 'd');
  ASSERT_EQ(backup(&rep, &snap), 0) << rep.error;
  EXPECT_TRUE(rep.full);
  EXPECT_NE(std::find(GetParam().reasons.begin(), GetParam().reasons.end(), rep.reason),
            GetParam().reasons.end())
      << rep.reason;
  EXPECT_EQ(rep.bytes_read, bytes());
  expect_restores_to(rep.id, snap);

  write_fs(40 * kBlock, kBlock, 'e');
  std::string full = rep.id;
  ASSERT_EQ(backup(&rep, &snap), 0) << rep.error;
  EXPECT_FALSE(rep.full) << rep.reason;
  EXPECT_EQ(rep.parent, full);
  EXPECT_EQ(rep.bytes_stored, (uint64_t)kBlock);
  expect_restores_to(rep.id, snap);
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupBreak,
    ::testing::Values(
        break_case{"ErrorCTS",
                   {kMissed},
                   [](BackupBreak *t) { EXPECT_EQ(t->command(IOCTL_ERROR_CTS, nullptr), 0); }},
        // Two allocation failures in a row lose a record.
        break_case{"LostRecord",
                   {kMissed},
                   [](BackupBreak *t) {
                     int rule = alloc_fault_add({ALLOC_CACHE, "cdp_record_cache", 0, 2});
                     t->write_fs(50 * BackupBreak::kBlock, BackupBreak::kBlock, 'x');
                     alloc_fault_remove(rule);
                   }},
        break_case{"FailedFetch",
                   {"fetching change records failed: Operation not permitted"},
                   [](BackupBreak *t) {
                     alloc_fault_add({ALLOC_KMALLOC, "", 0, 1, "control/ioctl_records.cc"});
                   }},
        // The stream lives with the agent's handle.
        break_case{"HandleClosed",
                   {kMissed, BACKUP_NOT_FOLLOWED},
                   [](BackupBreak *t) {
                     t->restart_stream([](struct agent *a) {
                       EXPECT_EQ(agent_close(a), 0);
                       EXPECT_GE(agent_open(a), 0);
                     });
                   }},
        break_case{"ModuleReloaded",
                   {kMissed, BACKUP_NOT_FOLLOWED},
                   [](BackupBreak *t) {
                     t->restart_stream([](struct agent *a) {
                       EXPECT_EQ(agent_close(a), 0);
                       EXPECT_EQ(agent_unload(a), 0);
                       EXPECT_EQ(agent_load(a), 0);
                       EXPECT_GE(agent_open(a), 0);
                     });
                   }},
        // Another agent's backup of the origin is now the newest: the stream does not follow it.
        break_case{"AnotherAgentsBackup",
                   {BACKUP_NOT_FOLLOWED},
                   [](BackupBreak *t) {
                     backup_report other;
                     struct backup_config c = t->config();
                     c.stream = nullptr;
                     EXPECT_EQ(t->backup(&other, nullptr, c), 0) << other.error;
                     EXPECT_EQ(other.reason, BACKUP_NOT_FOLLOWED);
                   }},
        // A backup interrupted part-way leaves the repository and the backing directory as they
        // were; its increment is gone with it.
        break_case{"InterruptedBackup",
                   {BACKUP_NOT_FOLLOWED},
                   [](BackupBreak *t) {
                     size_t before = t->backups();
                     std::atomic<bool> stop{false};
                     struct backup_config c = t->config();
                     c.interrupted = &stop;
                     c.read_bytes = 4096;
                     c.progress = [&stop](const char *, uint64_t done, uint64_t) { stop = true; };
                     backup_report cut_short;
                     EXPECT_EQ(t->backup(&cut_short, nullptr, c), -EINTR);
                     EXPECT_EQ(cut_short.error, "interrupted");
                     EXPECT_EQ(cut_short.id, "");
                     EXPECT_EQ(t->backups(), before);
                     EXPECT_TRUE(t->leftovers().empty());
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

class BackupTest : public BackupFixture {};

// A repository whose newest backup under the origin's name is of another origin is refused,
// naming that backup's manifest, and nothing is written.
TEST_F(BackupTest, AnotherOriginOfTheSameNameIsRefused) {
  set_up(4096);
  backup_report rep;
  struct backup_config other = config();
  other.origin_key = "disk:another";
  ASSERT_EQ(backup(&rep, nullptr, other), 0) << rep.error;
  std::string id = rep.id;
  EXPECT_EQ(backup(&rep), -EINVAL);
  EXPECT_EQ(rep.error, dir_ + "/repo/" + id + ".json: the newest backup of origin is of another " +
                           "origin (another file, device or size)");
  std::vector<repo_manifest> all;
  std::string err;
  ASSERT_EQ(repo_list(&repo_, &all, &err), 0) << err;
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(leftovers().empty());
}

// A backup that cannot be taken says why, stores nothing, leaves no session running and no
// backing file behind, and the next one is taken as if it had never been tried.
struct failure_case {
  const char *name;
  std::string error;  // what the report says, "<dir>" standing for the fixture's directory
  void (*breaks)(struct backup_config *c, const std::string &dir, dev_t unmounted);
};

void PrintTo(const failure_case &c, std::ostream *os) {
  *os << c.name;
}

class BackupFails : public BackupFixture, public ::testing::WithParamInterface<failure_case> {};

TEST_P(BackupFails, SaysWhyAndLeavesNothing) {
  set_up(4096);
  agent_origin_config bare;
  bare.sectors = 4096;
  agent_origin unmounted = add_origin(bare);
  backup_report rep;
  ASSERT_EQ(backup(&rep), 0) << rep.error;
  struct backup_config c = config();
  GetParam().breaks(&c, dir_, unmounted.dev);
  EXPECT_LT(backup(&rep, nullptr, c), 0);
  std::string error = GetParam().error;
  if (size_t at = error.find("<dir>"); at != std::string::npos)
    error.replace(at, 5, dir_);
  EXPECT_EQ(rep.error, error);
  EXPECT_EQ(rep.id, "");
  int sessions = -1;
  EXPECT_EQ(command(IOCTL_GET_SX_LIST_COUNT, &sessions), 0);
  EXPECT_EQ(sessions, 0);
  EXPECT_TRUE(leftovers().empty());
  std::vector<repo_manifest> all;
  std::string err;
  ASSERT_EQ(repo_list(&repo_, &all, &err), 0) << err;
  EXPECT_EQ(all.size(), 1u);

  write_fs(kBlock, kBlock, 'a');
  ASSERT_EQ(backup(&rep), 0) << rep.error;
  EXPECT_TRUE(rep.full) << "the failed backup's increment went with it";
  EXPECT_EQ(rep.reason, BACKUP_NOT_FOLLOWED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupFails,
    ::testing::Values(
        failure_case{"NoFileSystem",
                     "the session could not be started (StartSX2): Operation not permitted",
                     [](struct backup_config *c, const std::string &, dev_t unmounted) {
                       c->origin = unmounted;
                     }},
        failure_case{"NoRoomForTheBackingFile",
                     "cannot create the backing file <dir>/missing/backing.cow_snx1: No such "
                     "file or directory",
                     [](struct backup_config *c, const std::string &dir, dev_t) {
                       c->backing_base = dir + "/missing/backing";
                     }},
        failure_case{"NoWorker",
                     "the I/O worker did not start (ThreadWaitTimeout): Operation not permitted",
                     [](struct backup_config *c, const std::string &, dev_t) {
                       // A buffer too small for one block: the worker is refused, and the
                       // wait for one runs out (on a fast clock).
                       c->staging_bytes = 512;
                       platform_set_clock_speed(1000);
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

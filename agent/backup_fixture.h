// For tests: backups of a live origin as the agent takes them, into a repository of the
// fixture's directory, each with the snapshot it was taken of read whole through the snapshot
// device before the stop, and the restore of any of them compared with that snapshot.
#ifndef SNX_AGENT_BACKUP_FIXTURE_H
#define SNX_AGENT_BACKUP_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/backup.h"
#include "agent/change_stream.h"
#include "agent/repository.h"
#include "host/simfs.h"
#include "platform/slab.h"

class BackupFixture : public AgentFixture {
 protected:
  static constexpr unsigned int kBlock = 4096;

  // An origin of `sectors` in memory with a file system mounted, the driver loaded, the
  // repository made, and the change stream running.
  void set_up(sector_t sectors, unsigned long long seed = 1) {
    agent_origin_config config;
    config.sectors = sectors;
    config.fs_blocksize = kBlock;
    config.fill = true;
    config.fill_seed = seed;
    create_origin(config);
    load();
    std::string err;
    ASSERT_EQ(repo_open(dir_ + "/repo", true, &repo_, &err), 0) << err;
    start_stream();
  }

  void TearDown() override {
    change_stream_stop(&stream_);
    repo_close(&repo_);
    alloc_fault_clear();
    AgentFixture::TearDown();
  }

  void start_stream() { change_stream_start(&stream_, &agent_, origin_.dev, bytes(), kBlock); }
  void stop_stream() { change_stream_stop(&stream_); }

  uint64_t bytes() const { return (uint64_t)origin_.sectors * SECTOR_SIZE; }

  struct backup_config config() {
    struct backup_config c;
    c.origin_name = "origin";
    c.origin_key = "disk:origin";
    c.origin = origin_.dev;
    c.origin_bytes = bytes();
    c.block_size = kBlock;
    c.backing_base = dir_ + "/backing";
    c.stream = &stream_;
    return c;
  }

  // One backup; *snapshot (when given) receives the snapshot as its device read before the
  // stop. The backup's result.
  int backup(struct backup_report *rep, std::vector<char> *snapshot = nullptr,
             struct backup_config c = {}) {
    if (c.origin_bytes == 0)
      c = config();
    if (snapshot)
      c.before_stop = [this, snapshot](int id) { read_snapshot(id, snapshot); };
    return backup_run(&agent_, &repo_, c, rep);
  }

  void read_snapshot(int id, std::vector<char> *out) {
    struct transport_dev *snap;
    ASSERT_EQ(agent_dev_open(&agent_, agent_snap_dev(id), FMODE_READ, &snap), 0);
    out->resize(bytes());
    EXPECT_EQ(agent_dev_pread(&agent_, snap, out->data(), out->size(), 0), (ssize_t)out->size());
    agent_dev_close(&agent_, snap);
  }

  // The restore of backup `id` is byte for byte `snapshot`.
  void expect_restores_to(const std::string &id, const std::vector<char> &snapshot) {
    std::string target = dir_ + "/restored.img", err;
    ASSERT_EQ(repo_restore(&repo_, id, target, true, nullptr, &err), 0) << err;
    std::ifstream in(target, std::ios::binary);
    std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), snapshot.size());
    EXPECT_TRUE(got == snapshot) << id << " does not restore to its snapshot";
    unlink(target.c_str());
  }

  // The backing files the sessions were given, still there.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("backing"))
        out.push_back(e.path());
    return out;
  }

  // One write through the file system, as an application's.
  void write_fs(uint64_t offset, uint64_t length, char fill) {
    std::vector<char> buf(length, fill);
    ASSERT_EQ(simfs_write(origin_.fs, (loff_t)offset, buf.data(), length), (ssize_t)length);
  }

  struct repo repo_;
  struct change_stream stream_;
};

#endif  // SNX_AGENT_BACKUP_FIXTURE_H

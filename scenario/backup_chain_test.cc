// A long chain of backups of an origin that applications write all along: every backup restores
// to the snapshot it was taken of, and each incremental one stores no more than was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_fixture.h"
#include "host/simfs.h"

namespace {

using steady = std::chrono::steady_clock;

class BackupChain : public BackupFixture {
 protected:
  struct write_done {
    steady::time_point begin, end;
    uint64_t offset, length;
  };

  // Writes of 512 bytes to 1 MiB (sizes spread over their orders of magnitude), through the
  // file system at any byte or, raw, to the device in whole sectors, aligned to the block or
  // not, until told to stop.
  void writer(bool through_fs, unsigned seed, const std::atomic<bool> *stop) {
    std::mt19937_64 rng(seed);
    std::vector<char> buf(1 << 20);
    struct transport_dev *dev = nullptr;
    if (!through_fs) {
      ASSERT_EQ(agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &dev), 0);
    }
    const uint64_t size = bytes();
    while (!*stop) {
      uint64_t len = std::min<uint64_t>(1 << 20, 512 + rng() % (512ULL << (rng() % 12)));
      uint64_t off = rng() % (size - len + 1);
      if (!through_fs) {
        len = (len + 511) / 512 * 512;
        off = std::min((rng() & 1 ? off / kBlock * kBlock : off / 512 * 512), size - len);
      }
      for (uint64_t i = 0; i + 8 <= len; i += 8)
        *(uint64_t *)(buf.data() + i) = rng();
      write_done w{steady::now(), {}, off, len};
      ssize_t n = dev ? agent_dev_pwrite(&agent_, dev, buf.data(), len, (loff_t)off)
                      : simfs_write(origin_.fs, (loff_t)off, buf.data(), len);
      w.end = steady::now();
      EXPECT_EQ(n, (ssize_t)len);
      {
        std::lock_guard<std::mutex> hold(lock_);
        writes_.push_back(w);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 4000));
    }
    if (dev)
      agent_dev_close(&agent_, dev);
  }

  // Bytes of whole blocks written at some time within [from, to].
  uint64_t written_between(steady::time_point from, steady::time_point to) {
    change_set blocks;
    std::lock_guard<std::mutex> hold(lock_);
    for (const write_done &w : writes_)
      if (w.end >= from && w.begin <= to)
        blocks.add(w.offset / kBlock * kBlock,
                   (w.offset + w.length + kBlock - 1) / kBlock * kBlock);
    return blocks.bytes();
  }

  std::mutex lock_;
  std::vector<write_done> writes_;  // under lock_
};

TEST_F(BackupChain, TwentyFiveBackupsUnderWritersEachRestoreToTheirSnapshot) {
  constexpr int kBackups = 25;
  set_up(32768);  // 16 MiB
  std::vector<std::string> ids;
  std::vector<std::vector<char>> snapshots(kBackups);
  steady::time_point previous_begin;
  for (int i = 0; i < kBackups && !HasFatalFailure(); i++) {
    SCOPED_TRACE("backup " + std::to_string(i));
    // The writers of this stretch: through the file system or raw, by turns.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < 2; w++)
      writers.emplace_back([this, i, w, &stop] { writer(i % 2 == 0, 1000 * i + w, &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    steady::time_point begin = steady::now();
    backup_report rep;
    int ret = backup(&rep, &snapshots[i]);
    steady::time_point end = steady::now();
    stop = true;
    for (std::thread &t : writers)
      t.join();
    ASSERT_EQ(ret, 0) << rep.error;
    if (i == 0) {
      EXPECT_TRUE(rep.full);
      EXPECT_EQ(rep.reason, BACKUP_FIRST);
    } else {
      EXPECT_FALSE(rep.full) << rep.reason;
      EXPECT_EQ(rep.parent, ids.back());
      EXPECT_GT(rep.bytes_stored, 0u);
      EXPECT_LE(rep.bytes_stored, written_between(previous_begin, end));
      EXPECT_EQ(rep.bytes_read, rep.bytes_stored);
    }
    EXPECT_EQ(rep.range_error, "");
    ids.push_back(rep.id);
    previous_begin = begin;
  }
  for (int i = 0; i < (int)ids.size(); i++) {
    SCOPED_TRACE("backup " + std::to_string(i));
    expect_restores_to(ids[i], snapshots[i]);
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace

#include "cow/change_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "control/ioctl_records.h"
#include "control/module.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "session/cts.h"

namespace {

using records = std::vector<struct change_record_usr_v2>;

// Takes every queued record off the queue, without waiting.
records drain(int *tracking = nullptr) {
  records all;
  for (;;) {
    records cru(256);
    struct change_recrod_request_v2 crr = {};
    crr.size = (int)cru.size();
    handle_ioctlUnblockChangeRecords(0);
    int n = ioctl_get_changed_records_v2(&crr, cru.data());
    if (tracking)
      *tracking = crr.tracking;
    all.insert(all.end(), cru.begin(), cru.begin() + n);
    if (n == 0)
      return all;
  }
}

struct bio_case {
  const char *name;
  sector_t range_start;  // of the tracking session
  sector_t sector;       // the bio's whole-disk sector
  unsigned int bytes;
  int virt;
  change_record_usr_v2 expected;
};

// Records without a loaded module: there is no record cache, and records come from the general
// allocator.
class RecordChangeTest : public ::testing::TestWithParam<bio_case> {
 protected:
  void SetUp() override {
    klog_clear();
    ASSERT_EQ(record_cache, nullptr);
    cts = alloc_cts_session();
    ASSERT_NE(cts, nullptr);
    cts->dev = MKDEV(8, 17);
    cts->major = 8;
    cts->first_minor = 16;
    cts->nr_sects = 1 << 20;
    disk = alloc_disk(16);
    ASSERT_NE(disk, nullptr);
    disk->major = 8;
    disk->first_minor = 16;
  }

  void TearDown() override {
    alloc_fault_clear();
    shutdown_flush_changed_recores();
    atomic_set(&record_list_unblock, 0);
    put_disk(disk);
    kfree(cts);
  }

  void record(sector_t sector, unsigned int bytes, int virt = 0) {
    struct bio bio;
    bio_init(&bio, nullptr, 0);
    bio.bi_disk = disk;
    bio.bi_iter.bi_sector = sector;
    bio.bi_iter.bi_size = bytes;
    record_change(cts, &bio, virt);
    bio_uninit(&bio);
  }

  struct ct_session *cts = nullptr;
  struct gendisk *disk = nullptr;
};

TEST_P(RecordChangeTest, ARecordDescribesTheWrite) {
  const bio_case &c = GetParam();
  cts->start_sect = c.range_start;
  record(c.sector, c.bytes, c.virt);
  ASSERT_EQ(atomic_read(&record_list_lenght), 1);
  records got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].major, c.expected.major);
  EXPECT_EQ(got[0].minor, c.expected.minor);
  EXPECT_EQ(got[0].start_sector, c.expected.start_sector);
  EXPECT_EQ(got[0].num_sectors, c.expected.num_sectors);
}

INSTANTIATE_TEST_SUITE_P(
    Bios, RecordChangeTest,
    ::testing::Values(
        // Relative to the tracked partition, named by the partition's device number.
        bio_case{"partition", 200, 300, 9 * 512, 0, {8, 17, 100, 9}},
        bio_case{"partial_sector_rounds_up", 0, 40, 700, 0, {8, 17, 40, 2}},
        // The disk and its absolute sector.
        bio_case{"virt", 200, 300, 4096, 1, {8, 16, 300, 8}}),
    [](const ::testing::TestParamInfo<bio_case> &info) { return info.param.name; });

TEST_F(RecordChangeTest, ALostRecordBreaksTrackingAndABrokenSessionRecordsNothing) {
  record_change(nullptr, nullptr, 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);

  // A failed allocation is retried once.
  int rule = alloc_fault_add({ALLOC_KMALLOC, "", 0, 1});
  record(0, 512);
  alloc_fault_remove(rule);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);

  rule = alloc_fault_add({ALLOC_KMALLOC, "", 0, 2});
  record(8, 512);
  alloc_fault_remove(rule);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  EXPECT_EQ(klog_count(3, "snx: ERROR: record_change Error!\n"), 1u);
  EXPECT_TRUE(klog_contains(6, "snx: INFO: CTS has been disabled 8.16[0+1048576]\n"));

  record(16, 512);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_EQ(klog_count(3, "snx: ERROR: record_change Error!\n"), 2u);
}

TEST_F(RecordChangeTest, TheAgentsDepartureDiscardsTheQueueAndMarksItsSessions) {
  struct ct_session *other = alloc_cts_session();
  ASSERT_NE(other, nullptr);
  other->nr_sects = cts->nr_sects;
  record(0, 512);
  struct ct_session *mine = cts;
  cts = other;
  record(8, 512);
  cts = mine;
  safe_flush_changed_records();
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&record_list));
  EXPECT_EQ(atomic_read(&mine->missed_write), 1);
  EXPECT_EQ(atomic_read(&other->missed_write), 1);
  EXPECT_EQ(atomic_read(&record_list_unblock), 1);
  kfree(other);
}

struct origin_case {
  const char *name;
  bool partition;
};

// An agent tracking a mounted origin through the control device while writers hit it.
class TrackedOriginTest : public AgentFixture, public ::testing::WithParamInterface<origin_case> {
 protected:
  static constexpr sector_t kSectors = 4096;
  static constexpr sector_t kPartitionStart = 2048;

  void SetUp() override {
    AgentFixture::SetUp();
    agent_origin_config config;
    config.sectors = kSectors;
    config.partition_start = GetParam().partition ? kPartitionStart : 0;
    config.disk_sectors = kSectors + config.partition_start;
    config.fs_blocksize = 4096;
    create_origin(config);
    load();
    if (HasFatalFailure())
      return;
    disk = origin_.disk;
    dev = origin_.dev;
    origin = blockio_open(dev, FMODE_READ | FMODE_WRITE);
    ASSERT_FALSE(IS_ERR(origin));
  }

  void TearDown() override {
    blockio_close(origin);
    for (int id : ids)
      stop(id);
    // The unload's part for tracking: the queue goes before the sessions it points to.
    down(&workLock);
    shutdown_flush_changed_recores();
    stop_all_cts();
    up(&workLock);
    agent_close(&agent_);
    EXPECT_EQ(agent_unload(&agent_), 0);
    atomic_set(&record_list_unblock, 0);
    AgentFixture::TearDown();
  }

  int start() {
    struct agent_session s;
    EXPECT_EQ(agent_start(&agent_, dev, CHANGE_TRACKING | USER_SPACE_FILE, "/tmp/tracked", &s), 0);
    ids.push_back(s.record->id);
    return s.record->id;
  }

  void stop(int id) {
    EXPECT_EQ(agent_stop(&agent_, id), 0);
    std::erase(ids, id);
  }

  static struct ct_session *cts_of(int id) {
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(id);
    struct ct_session *cts = cs ? cs->cts : nullptr;
    up(&workLock);
    return cts;
  }

  // Writers (and a reader, whose I/O must leave no trace) hit the origin; returns the sectors
  // written, relative to the origin.
  std::vector<bool> hit(unsigned seed) {
    std::vector<std::vector<bool>> written(4, std::vector<bool>(kSectors));
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; w++)
      threads.emplace_back([&, w] {
        std::mt19937 rng(seed + w);
        std::vector<char> data(24 * SECTOR_SIZE, (char)w);
        for (int i = 0; i < 150; i++) {
          sector_t len = 1 + rng() % 24;
          sector_t sector = rng() % (kSectors - len);
          if (blockio_pwrite(origin, data.data(), len * SECTOR_SIZE, sector * SECTOR_SIZE) ==
              (ssize_t)(len * SECTOR_SIZE))
            for (sector_t s = sector; s < sector + len; s++)
              written[w][s] = true;
        }
      });
    threads.emplace_back([&] {
      std::vector<char> buf(64 * SECTOR_SIZE);
      for (sector_t s = 0; s + 64 <= kSectors; s += 64)
        blockio_pread(origin, buf.data(), buf.size(), s * SECTOR_SIZE);
    });
    for (auto &t : threads)
      t.join();
    std::vector<bool> all(kSectors);
    for (auto &w : written)
      for (sector_t s = 0; s < kSectors; s++)
        all[s] = all[s] || w[s];
    return all;
  }

  // The records fetched must cover exactly the sectors written.
  void expect_records_cover(const std::vector<bool> &written) {
    int tracking = -1;
    records got = drain(&tracking);
    EXPECT_EQ(tracking, 1);
    std::vector<bool> covered(kSectors);
    long invented = 0;
    for (const auto &r : got) {
      EXPECT_EQ(r.major, MAJOR(dev));
      EXPECT_EQ(r.minor, MINOR(dev));
      ASSERT_LE(r.start_sector + r.num_sectors, kSectors) << "sectors count from the origin";
      for (sector_t s = r.start_sector; s < r.start_sector + r.num_sectors; s++) {
        covered[s] = true;
        invented += !written[s];
      }
    }
    EXPECT_EQ(invented, 0);
    long missed = 0;
    for (sector_t s = 0; s < kSectors; s++)
      missed += written[s] && !covered[s];
    EXPECT_EQ(missed, 0);
  }

  struct sim_disk *disk = nullptr;  // the origin's, as origin_ holds them
  dev_t dev = 0;
  struct blockio *origin = nullptr;
  std::vector<int> ids;
};

// Tracking begins with the first snapshot and goes on between snapshots: the second snapshot
// finds the same tracking session.
TEST_P(TrackedOriginTest, EveryWriteIsRecordedDuringAndBetweenSnapshots) {
  int first = start();
  struct ct_session *cts = cts_of(first);
  ASSERT_NE(cts, nullptr);
  drain();  // what the start itself wrote
  expect_records_cover(hit(100));

  stop(first);
  expect_records_cover(hit(200));

  int second = start();
  EXPECT_EQ(cts_of(second), cts);
  drain();
  expect_records_cover(hit(300));
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
}

// The tracking session's hook was undone behind its back: the next snapshot finds it stale,
// marks it and moves it to the disk's current entry, and recording goes on through that.
TEST_P(TrackedOriginTest, AStaleTrackingHookIsReplacedAtTheNextSnapshot) {
  int first = start();
  struct ct_session *cts = cts_of(first);
  ASSERT_NE(cts, nullptr);
  stop(first);
  struct saved_mrf *old = cts->smrf;
  down(&workLock);
  unset_mrf(old);
  up(&workLock);
  drain();
  hit(400);
  EXPECT_TRUE(drain().empty()) << "nothing hooks the origin";

  int second = start();
  EXPECT_EQ(cts_of(second), cts);
  EXPECT_TRUE(klog_contains(6, "snx: INFO: Found old chage tracking with stale smrf!\n"));
  EXPECT_TRUE(klog_contains(6, "snx: INFO: Attempting to unmapp stale smrf!\n"));
  char disabled[128];
  snprintf(disabled, sizeof(disabled), "snx: INFO: CTS has been disabled %d.%d[%llu+%llu]\n",
           cts->major, cts->first_minor, (unsigned long long)cts->start_sect,
           (unsigned long long)kSectors);
  EXPECT_EQ(cts->first_minor, sim_disk_gendisk(disk)->first_minor);
  EXPECT_EQ(cts->start_sect, GetParam().partition ? kPartitionStart : 0);
  EXPECT_TRUE(klog_contains(6, disabled));
  EXPECT_NE(cts->smrf, old);
  // The write at 400 went unrecorded: the next fetch says so, once; recording goes on.
  int tracking = -1;
  drain(&tracking);
  EXPECT_EQ(tracking, 0);
  expect_records_cover(hit(500));
}

// Without the agent the records are discarded: closing the last handle of the control device
// empties the queue and marks tracking broken; closing another handle first changes nothing.
TEST_P(TrackedOriginTest, LastCloseOfTheControlDeviceBreaksTracking) {
  int id = start();
  struct ct_session *cts = cts_of(id);
  ASSERT_NE(cts, nullptr);
  hit(600);
  int queued = atomic_read(&record_list_lenght);
  ASSERT_GT(queued, 0);

  int second = agent_.transport->ctl_open();
  ASSERT_GE(second, 0);
  EXPECT_EQ(agent_.transport->ctl_close(second), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), queued);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);

  EXPECT_EQ(agent_close(&agent_), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  ASSERT_GE(agent_open(&agent_), 0);
  int tracking = -1;
  EXPECT_TRUE(drain(&tracking).empty());
  EXPECT_EQ(tracking, 0);
}

INSTANTIATE_TEST_SUITE_P(Origins, TrackedOriginTest,
                         ::testing::Values(origin_case{"partition", true},
                                           origin_case{"whole_disk", false}),
                         [](const ::testing::TestParamInfo<origin_case> &info) {
                           return info.param.name;
                         });

}  // namespace

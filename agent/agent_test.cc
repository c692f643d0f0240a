// The agent library on its own: a whole snapshot taken through it, and a refused step handing
// back the driver's result.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "host/disk.h"
#include "host/simfs.h"

namespace {

constexpr sector_t kSectors = 2048;
constexpr unsigned int kBlock = 4096;

struct origin_case {
  const char *name;
  bool image;
  sector_t partition_start;
};

class AgentSnapshot : public AgentFixture, public ::testing::WithParamInterface<origin_case> {};

// The agent freezes the origin, an application overwrites it, and the snapshot device still
// reads what was there; the write shows in the change records, and the stop hands back the
// backing file's name.
TEST_P(AgentSnapshot, SnapshotReadsTheOriginAsItWasAtTheStart) {
  std::string image = dir_ + "/origin.img";
  agent_origin_config config;
  config.sectors = kSectors;
  config.image = GetParam().image ? image.c_str() : nullptr;
  config.partition_start = GetParam().partition_start;
  config.fs_blocksize = kBlock;
  config.fill = true;
  config.fill_seed = 9;
  create_origin(config);
  load();
  if (HasFatalFailure())
    return;
  std::vector<char> frozen(kSectors * SECTOR_SIZE);
  ASSERT_EQ(sim_disk_read(origin_.disk, origin_.first_sector, frozen.data(), frozen.size()), 0);
  take_baseline();
  start(USER_SPACE_FILE | CHANGE_TRACKING);
  agent_worker worker;
  lend(&worker, info(session_.backing_fd, staging(kBlock + 64 * 1024)));
  ASSERT_EQ(wait_started(), 0);
  int tracking = -1;
  fetch_all(&tracking);

  struct transport_dev *origin;
  ASSERT_EQ(agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &origin), 0);
  std::vector<char> data(kBlock, 'a');
  EXPECT_EQ(agent_dev_pwrite(&agent_, origin, data.data(), data.size(), 3 * kBlock),
            (ssize_t)kBlock);
  EXPECT_EQ(agent_dev_flush(&agent_, origin), 0);
  agent_dev_close(&agent_, origin);

  struct transport_dev *snap;
  ASSERT_EQ(agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ, &snap), 0);
  std::vector<char> all(frozen.size());
  EXPECT_EQ(agent_dev_pread(&agent_, snap, all.data(), all.size(), 0), (ssize_t)all.size());
  EXPECT_TRUE(all == frozen) << "the snapshot differs from the frozen origin";
  agent_dev_close(&agent_, snap);

  std::vector<change_record_usr_v2> got = fetch_all(&tracking);
  EXPECT_EQ(tracking, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start_sector, 3 * kBlock / SECTOR_SIZE);
  EXPECT_EQ(got[0].num_sectors, kBlock / SECTOR_SIZE);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

INSTANTIATE_TEST_SUITE_P(Origins, AgentSnapshot,
                         ::testing::Values(origin_case{"memory_whole_disk", false, 0},
                                           origin_case{"file_partition", true, 1024}),
                         [](const ::testing::TestParamInfo<origin_case> &info) {
                           return info.param.name;
                         });

// A start the driver refuses (no disk holds the origin) comes back as the command's -1 and errno,
// with no session.
TEST_F(AgentFixture, RefusedStartReturnsTheDriversResult) {
  load();
  if (HasFatalFailure())
    return;
  const dev_t nothing = MKDEV(SIM_DISK_MAJOR, 0);
  struct agent_session s;
  errno = 0;
  EXPECT_EQ(agent_start(&agent_, nothing, USER_SPACE_FILE, dir_ + "/backing", &s), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(s.id, -1);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR,
                       format("snx: ERROR: could not create new session for device:(%d,%d).\n",
                              MAJOR(nothing), MINOR(nothing))),
            1u);
}

// An existing image is an origin of its own size with its data kept; one that cannot be opened
// hands back the error of the open.
TEST_F(AgentFixture, ExistingImageIsAWholeDiskOriginOfItsSize) {
  std::string image = dir_ + "/existing.img";
  std::vector<char> data = std::vector<char>(kSectors * SECTOR_SIZE, 'e');
  FILE *f = fopen(image.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  fclose(f);

  agent_origin_config config;
  config.existing = image.c_str();
  config.sectors = 8;  // not used: the image says
  create_origin(config);
  if (HasFatalFailure())
    return;
  EXPECT_EQ(origin_.sectors, kSectors);
  EXPECT_EQ(origin_.first_sector, 0u);
  EXPECT_EQ(origin_.dev, sim_disk_devt(origin_.disk, 0));
  std::vector<char> back(data.size());
  ASSERT_EQ(sim_disk_read(origin_.disk, 0, back.data(), back.size()), 0);
  EXPECT_TRUE(back == data);

  agent_origin missing;
  config.existing = "/nonexistent/origin.img";
  EXPECT_EQ(agent_origin_create(&agent_, config, &missing), -ENOENT);
  EXPECT_EQ(missing.disk, nullptr);
}

}  // namespace

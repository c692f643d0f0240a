// The driver's status as an agent reads it: sessions with their names, modes, errors and worker
// queues, and the change stream's state, read without disturbing a running agent.
#include "agent/status.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "platform/fs.h"

namespace {

constexpr unsigned int kBlock = 4096;
const char kWorkerQueue1[] = "snx: INFO: SESSION 1: tid: 0, bio_list_count: 0\n";

class Status : public AgentFixture {
 protected:
  void TearDown() override {
    fget_set_ops(nullptr);
    AgentFixture::TearDown();
  }

  driver_status read_status() {
    driver_status st;
    EXPECT_EQ(status_read(&agent_, &st), 0) << strerror(errno);
    return st;
  }

  // Writes `blocks` whole blocks of the origin from block `first` on.
  void write_origin(int first, int blocks) {
    struct transport_dev *d;
    ASSERT_EQ(agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &d), 0);
    std::vector<char> data(kBlock, 'w');
    for (int i = 0; i < blocks; i++)
      EXPECT_EQ(agent_dev_pwrite(&agent_, d, data.data(), kBlock, (loff_t)(first + i) * kBlock),
                (ssize_t)kBlock);
    EXPECT_EQ(agent_dev_flush(&agent_, d), 0);
    agent_dev_close(&agent_, d);
  }

  // Starts the fixture's session with its worker lent and running, with a staging buffer of
  // `staging_bytes`.
  void start_with_worker(int mode, agent_worker *worker, int staging_bytes = kBlock + 64 * 1024) {
    start(mode);
    lend(worker, info(session_.backing_fd, staging(staging_bytes)));
    ASSERT_EQ(wait_started(), 0);
  }
};

TEST_F(Status, FreshDriverHoldsNothing) {
  load();
  if (HasFatalFailure())
    return;
  driver_status st = read_status();
  EXPECT_EQ(status_json(st), nlohmann::ordered_json::parse(R"({
      "version": "4.18.414 build 152",
      "sessions": [],
      "tracking": {"complete": true, "records_queued": 0}})"));
  EXPECT_EQ(klog_count(LOGLEVEL_INFO, kWorkerQueue1), 0u) << "no worker, no queue line";
}

// Two sessions of two origins in start order: one with its worker running, one tracking changes
// whose worker was never lent; each with the names the agent gave it.
TEST_F(Status, ListsEachSessionWithItsNamesModeAndQueue) {
  create_origin(partition_origin());
  load();
  if (HasFatalFailure())
    return;
  agent_origin second = add_origin(partition_origin(1024));
  agent_worker worker;
  start_with_worker(USER_SPACE_FILE, &worker);
  agent_session tracked;
  ASSERT_EQ(agent_start(&agent_, second.dev, USER_SPACE_FILE | CHANGE_TRACKING, dir_ + "/other",
                        &tracked, "/dev/sdb1", "sdb1"),
            0);

  driver_status st = read_status();
  ASSERT_EQ(st.sessions.size(), 2u);
  const status_session &a = st.sessions[0], &b = st.sessions[1];
  EXPECT_EQ(a.id, session_.id);
  EXPECT_EQ(a.snap_dev, MKDEV(SNX_BLK_MAJOR, session_.id));
  EXPECT_EQ(a.backing_file, session_.backing_path);
  EXPECT_EQ(a.device_path, "");
  EXPECT_EQ(a.block_size, 4096u);
  EXPECT_EQ(a.mode, USER_SPACE_FILE);
  EXPECT_EQ(a.time, session_.record->time);
  EXPECT_EQ(a.froze_ns, session_.record->sec_froze * 1000000000ULL + session_.record->nsec_froze);
  EXPECT_EQ(a.get_freeze_ns,
            session_.record->sec_get_freez * 1000000000ULL + session_.record->nsec_get_freez);
  EXPECT_EQ(a.queued_bios, 0);
  EXPECT_EQ(b.id, tracked.id);
  EXPECT_EQ(klog_count(LOGLEVEL_INFO, kWorkerQueue1), 1u);

  nlohmann::ordered_json jb = status_session_json(b);
  EXPECT_GE(jb["time"].get<uint64_t>(), a.time);
  jb.erase("time");
  jb.erase("freeze");
  EXPECT_EQ(jb, nlohmann::ordered_json::parse(R"({
      "id": 2, "snapshot_device": "snx2", "snapshot_major": 121, "snapshot_minor": 2,
      "device_path": "/dev/sdb1", "backing_file": ")" +
                                              tracked.backing_path + R"(",
      "block_size": 1024, "mode": "snapshot+tracking", "change_tracking": true,
      "error": false, "error_label": "", "worker_started": false, "queued_bios": null})"));

  EXPECT_EQ(agent_stop(&agent_, tracked.id), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
  EXPECT_TRUE(read_status().sessions.empty());
}

// A worker lent a descriptor the agent does not have fails the session; the session stays
// listed in error with the failure's label.
TEST_F(Status, FailedSessionShowsItsLabel) {
  create_origin(partition_origin());
  load();
  if (HasFatalFailure())
    return;
  start();
  agent_worker worker;
  struct zt_thread_info ti = info(session_.backing_fd, staging(kBlock + 64 * 1024));
  ti.file_fd = 1000000;
  lend(&worker, ti);
  wait(&worker);
  driver_status st = read_status();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_NE(st.sessions[0].error, 0);
  EXPECT_EQ(st.sessions[0].error_label, "FILE ERROR");
  nlohmann::ordered_json j = status_session_json(st.sessions[0]);
  EXPECT_EQ(j["error"], true);
  EXPECT_EQ(j["error_label"], "FILE ERROR");
}

// The worker's queue fills while its backing-file writes are held, and drains once they go on.
std::mutex hold_lock;
std::condition_variable hold_changed;
bool holding = false;  // under hold_lock
ssize_t held_write(struct file *f, const char *buf, size_t len, loff_t *pos) {
  std::unique_lock<std::mutex> hold(hold_lock);
  hold_changed.wait(hold, [] { return !holding; });
  hold.unlock();
  return fs_ops_host.write(f, buf, len, pos);
}
const struct file_operations held_ops = {
    .read = fs_ops_host.read,
    .write = held_write,
    .read_iter = fs_ops_host.read_iter,
    .write_iter = fs_ops_host.write_iter,
    .fallocate = fs_ops_host.fallocate,
};

TEST_F(Status, QueueDepthIsWhatTheWorkerHasNotStored) {
  create_origin(partition_origin());
  load();
  if (HasFatalFailure())
    return;
  holding = true;
  fget_set_ops(&held_ops);
  agent_worker worker;
  // A small staging buffer, so that the worker writes its backing file at once.
  start_with_worker(USER_SPACE_FILE, &worker, 2 * kBlock);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++)
    writers.emplace_back([this, i] { write_origin(16 * i, 16); });
  int most = 0;
  for (int i = 0; i < 2000 && most < 2; i++) {
    driver_status st = read_status();
    ASSERT_EQ(st.sessions.size(), 1u);
    most = std::max(most, st.sessions[0].queued_bios);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(most, 2) << "copies wait in the queue while the worker is held";
  {
    std::lock_guard<std::mutex> hold(hold_lock);
    holding = false;
  }
  hold_changed.notify_all();
  for (std::thread &t : writers)
    t.join();
  int left = -1;
  for (int i = 0; i < 2000 && left != 0; i++) {
    left = read_status().sessions.at(0).queued_bios;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

// Reading the status takes no record and leaves a release pending for the agent that gave it; it
// sees tracking broken once ErrorCTS marks it.
TEST_F(Status, ReadingLeavesTheChangeStreamToItsAgent) {
  create_origin(partition_origin());
  load();
  if (HasFatalFailure())
    return;
  agent_worker worker;
  start_with_worker(USER_SPACE_FILE | CHANGE_TRACKING, &worker);
  int tracking = -1;
  fetch_all(&tracking);
  write_origin(4, 3);
  ASSERT_EQ(agent_release_records(&agent_), 0);

  driver_status st = read_status();
  EXPECT_TRUE(st.tracking_complete);
  EXPECT_EQ(st.records_queued, 3);
  auto fetch = std::async(std::launch::async, [this] {
    std::vector<change_record_usr_v2> got;
    agent_fetch_v2(&agent_, 100, &got);
    return got.size();
  });
  if (fetch.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the release given before the status was used up";
    agent_release_records(&agent_);
  }
  EXPECT_EQ(fetch.get(), 3u) << "every record is still there for the agent";

  ASSERT_EQ(command(IOCTL_ERROR_CTS, nullptr), 0);
  st = read_status();
  EXPECT_FALSE(st.tracking_complete);
  EXPECT_EQ(status_json(st)["tracking"]["complete"], false);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(wait(&worker), 0);
}

}  // namespace

// For tests: an agent's whole set-up as a GoogleTest fixture. A test calls the steps it needs
// (the module loaded and the control device open, an origin, a started session with its backing
// file, a lent worker); the teardown stops the session still running, checks that nothing leaked
// since the baseline (when one was taken), takes down what is left in unload order, and checks
// that every staging buffer's guards are intact.
#ifndef SNX_AGENT_AGENT_FIXTURE_H
#define SNX_AGENT_AGENT_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "platform/bio.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/test_support.h"
#include "store/io_queue.h"

class AgentFixture : public ::testing::Test {
 protected:
  // How long a lent worker is given to return before the test fails.
  static constexpr std::chrono::seconds kWorkerTimeout{60};

  void SetUp() override {
    klog_clear();
    agent_init(&agent_, &inprocess_transport, keep_line, this);
    char dir[] = "/tmp/snx-agent-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    take_down();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The teardown but for the directory, for a test that has more to take down before it.
  void take_down() {
    platform_set_clock_speed(1);
    if (session_.id > 0)
      stop();
    if (baseline_taken_)
      expect_nothing_leaked();
    EXPECT_EQ(agent_teardown(&agent_, &session_, &origin_), 0);
    for (agent_origin &o : origins_)
      EXPECT_EQ(agent_origin_destroy(&agent_, &o), 0);
    for (const agent_staging &s : staging_)
      EXPECT_TRUE(s.guards_intact()) << "memory beside a staging buffer was written";
    if (HasFailure()) {
      std::lock_guard<std::mutex> hold(log_lock_);
      for (const std::string &line : log_)
        fprintf(stderr, "agent: %s", line.c_str());
    }
  }

  // The agent's failures, kept for a test that fails: many are what a test provokes.
  static void keep_line(void *arg, const char *line) {
    auto *f = (AgentFixture *)arg;
    std::lock_guard<std::mutex> hold(f->log_lock_);
    f->log_.push_back(line);
  }

  // The module loaded and the control device open.
  void load() {
    ASSERT_EQ(agent_load(&agent_), 0);
    ASSERT_GE(agent_open(&agent_), 0);
  }

  // The command tests' origin: the first partition of a disk in memory (or over a new image at
  // `image`), 4096 sectors from sector 2048, with a file system of `blocksize` blocks mounted
  // when `mount`.
  static agent_origin_config partition_origin(unsigned int blocksize = 4096, bool mount = true,
                                              const char *image = nullptr) {
    agent_origin_config config;
    config.sectors = 4096;
    config.partition_start = 2048;
    config.disk_sectors = 2048 + 4096;
    config.image = image;
    config.fs_blocksize = mount ? blocksize : 0;
    return config;
  }

  void create_origin(const agent_origin_config &config) {
    ASSERT_EQ(agent_origin_create(&agent_, config, &origin_), 0);
  }

  // A further origin, for a test of several; the teardown destroys it after the unload.
  agent_origin add_origin(const agent_origin_config &config) {
    agent_origin &o = origins_.emplace_back();
    EXPECT_EQ(agent_origin_create(&agent_, config, &o), 0);
    return o;
  }

  // A command on the control handle as it is, for the commands a test aims at the driver: its
  // result, or -1 with errno; nothing is logged.
  int command(unsigned int code, void *record) {
    return agent_.transport->ctl_ioctl(agent_.ctl, code, record);
  }

  // A session of the origin with its backing file in `backing_dir` (the fixture's directory
  // when empty), opened by the agent under the name the session keeps.
  void start(int mode = USER_SPACE_FILE, std::string backing_dir = "") {
    if (backing_dir.empty())
      backing_dir = dir_;
    ASSERT_EQ(agent_start(&agent_, origin_.dev, mode, backing_dir + "/backing", &session_), 0);
    ASSERT_GT(session_.id, 0);
    ASSERT_EQ(agent_open_backing(&agent_, &session_), 0);
  }

  // A staging buffer of `bytes` whose guards the teardown checks.
  agent_staging *staging(int bytes) {
    agent_staging *s = &staging_.emplace_back(bytes);
    EXPECT_NE(s->data(), nullptr) << "no memory for a staging buffer";
    return s;
  }

  struct zt_thread_info info(int fd, agent_staging *buffer, int worker_id = 1) {
    return agent_worker_info(session_.id, worker_id, fd, buffer);
  }

  void lend(agent_worker *w, struct zt_thread_info ti, std::function<void()> before = nullptr) {
    agent_lend_worker(&agent_, w, ti, std::move(before));
  }

  // The worker's result once it has returned; a guard against one that never would: a worker
  // still running then is left to itself, and the result is -1.
  int wait(agent_worker *w) {
    if (!agent_worker_returned(&agent_, w, kWorkerTimeout)) {
      ADD_FAILURE() << "RunIOThread did not return";
      w->thread.detach();
      return -1;
    }
    return agent_worker_join(w);
  }

  int wait_started() { return agent_wait_started(&agent_, session_.id); }

  // Stops the session: the command's result; the name handed back must be the one it kept.
  int stop() {
    int id = session_.id;
    session_.id = -1;
    std::string backing;
    int r = agent_stop(&agent_, id, &backing);
    EXPECT_EQ(backing, session_.backing_path);
    return r;
  }

  // Every change record queued now, through a release and one fetch, and its tracking flag.
  std::vector<change_record_usr_v2> fetch_all(int *tracking) {
    EXPECT_EQ(agent_release_records(&agent_), 0);
    std::vector<change_record_usr_v2> got;
    EXPECT_GE(agent_fetch_v2(&agent_, 256, &got, tracking), 0);
    return got;
  }

  void take_baseline() {
    pages_ = platform_pages_in_use();
    bios_ = platform_bios_in_use();
    queued_ = cow_queued_pages();
    baseline_taken_ = true;
  }
  void expect_nothing_leaked() {
    EXPECT_EQ(cow_queued_pages(), queued_);
    EXPECT_EQ(platform_bios_in_use(), bios_);
    EXPECT_EQ(platform_pages_in_use(), pages_);
  }

  saved_signal_actions saved_actions_;
  struct agent agent_;
  struct agent_origin origin_;
  std::deque<agent_origin> origins_;  // further origins, in the order made
  struct agent_session session_;
  std::string dir_;
  std::deque<agent_staging> staging_;  // a deque: the buffers do not move
  long pages_ = 0, bios_ = 0, queued_ = 0;
  bool baseline_taken_ = false;
  std::mutex log_lock_;
  std::vector<std::string> log_;  // under log_lock_
};

#endif  // SNX_AGENT_AGENT_FIXTURE_H

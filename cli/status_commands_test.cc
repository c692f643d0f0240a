// The status commands on the sessions of the test's own agent: what list, status, changes and log
// print, and change records fetched by racing consumers while writers run.
#include "cli/status_commands.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/status.h"
#include "cli/cli.h"

namespace {

constexpr unsigned int kBlock = 4096;

// What `run` wrote to its stream, and its result in *status.
std::string capture(const std::function<int(FILE *)> &run, int *status) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  *status = out ? run(out) : -1;
  if (out)
    fclose(out);
  std::string text(buf ? buf : "", len);
  free(buf);
  return text;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

// A change record as the commands print it or as a writer made it: device, start, sectors.
typedef std::tuple<unsigned long long, unsigned long long, unsigned long long, unsigned long long>
    range;

// The records of `changes --json` output, one JSON object a line.
std::vector<range> json_records(const std::string &text) {
  std::vector<range> got;
  for (const std::string &line : lines_of(text)) {
    nlohmann::json j = nlohmann::json::parse(line);
    got.emplace_back(j["major"], j["minor"], j["start_sector"], j["sectors"]);
  }
  return got;
}

class StatusCommands : public AgentFixture {
 protected:
  // The fixture's origin tracked by a session whose worker runs; the records of the start are
  // taken, so that only the test's writes are queued.
  void start_tracked() {
    create_origin(partition_origin());
    load();
    if (HasFatalFailure())
      return;
    start(USER_SPACE_FILE | CHANGE_TRACKING);
    if (HasFatalFailure())
      return;
    lend(&worker_, info(session_.backing_fd, staging(kBlock + 64 * 1024)));
    ASSERT_EQ(wait_started(), 0);
    int tracking;
    fetch_all(&tracking);
  }

  void stop_tracked() {
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(wait(&worker_), 0);
  }

  // Writes `sectors` sectors at `sector` of the origin: the range its record must carry.
  range write_origin(struct transport_dev *d, unsigned long long sector,
                     unsigned long long sectors) {
    std::vector<char> data(sectors * SECTOR_SIZE, 'c');
    EXPECT_EQ(agent_dev_pwrite(&agent_, d, data.data(), data.size(), sector * SECTOR_SIZE),
              (ssize_t)data.size());
    return range(MAJOR(origin_.dev), MINOR(origin_.dev), sector, sectors);
  }

  std::string changes(const changes_options &opt, int *status) {
    return capture([&](FILE *out) { return status_changes(&agent_, opt, out, &never_); }, status);
  }

  agent_worker worker_;
  std::atomic<bool> never_{false};
};

// Two sessions: one tracking changes with its worker running, one failed because its worker was
// lent a descriptor the agent does not have. list prints a column each, status all of it.
TEST_F(StatusCommands, ListAndStatusShowEverySession) {
  create_origin(partition_origin());
  load();
  if (HasFatalFailure())
    return;
  agent_origin second = add_origin(partition_origin(1024));
  start(USER_SPACE_FILE | CHANGE_TRACKING);
  lend(&worker_, info(session_.backing_fd, staging(kBlock + 64 * 1024)));
  ASSERT_EQ(wait_started(), 0);
  agent_session failed;
  ASSERT_EQ(
      agent_start(&agent_, second.dev, USER_SPACE_FILE, dir_ + "/other", &failed, "/dev/sdb1"), 0);
  agent_worker bad;
  struct zt_thread_info ti = agent_worker_info(failed.id, 1, 1000000, staging(kBlock + 4096));
  agent_lend_worker(&agent_, &bad, ti);
  wait(&bad);

  int status = -1;
  std::vector<std::string> lines =
      lines_of(capture([&](FILE *out) { return status_list(&agent_, out); }, &status));
  EXPECT_EQ(status, EXIT_OK);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(words_of(lines[0]), (std::vector<std::string>{"NAME", "MAJ:MIN", "MODE", "BLOCK",
                                                          "ORIGIN", "BACK-FILE", "ERROR"}));
  EXPECT_EQ(words_of(lines[1]),
            (std::vector<std::string>{"snx1", "121:1", "snapshot+tracking", "4096", "-",
                                      session_.backing_path, "-"}));
  EXPECT_EQ(words_of(lines[2]),
            (std::vector<std::string>{"snx2", "121:2", "snapshot", "1024", "/dev/sdb1",
                                      failed.backing_path, "FILE", "ERROR"}));
  for (const char *column : {"MODE", "ORIGIN", "BACK-FILE", "ERROR"}) {
    size_t at = lines[0].find(column);
    for (int i : {1, 2})
      EXPECT_TRUE(lines[i].size() > at && lines[i][at - 1] == ' ' && lines[i][at] != ' ')
          << column << " starts a column:\n"
          << lines[0] << "\n"
          << lines[i];
  }

  std::string text =
      capture([&](FILE *out) { return status_show(&agent_, status_options{}, out); }, &status);
  EXPECT_EQ(status, EXIT_OK);
  for (const std::string &want :
       {std::string("driver:           4.18.414 build 152\n"), std::string("sessions:         2\n"),
        std::string("change tracking:  complete, 0 records queued\n"),
        "\nsnx1 (121:1)\n  origin:         (not named)\n  mode:           snapshot+tracking\n"
        "  block size:     4096\n  backing file:   " +
            session_.backing_path + "\n",
        std::string("  worker:         started, 0 bios queued\n  error:          none\n"),
        "\nsnx2 (121:2)\n  origin:         /dev/sdb1\n  mode:           snapshot\n"
        "  block size:     1024\n  backing file:   " +
            failed.backing_path + "\n",
        std::string("  error:          FILE ERROR\n")})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nnot in:\n" << text;

  nlohmann::json j = nlohmann::json::parse(
      capture([&](FILE *out) { return status_show(&agent_, status_options{true}, out); }, &status));
  EXPECT_EQ(status, EXIT_OK);
  ASSERT_EQ(j["sessions"].size(), 2u);
  EXPECT_EQ(j["sessions"][0]["mode"], "snapshot+tracking");
  EXPECT_EQ(j["sessions"][0]["queued_bios"], 0);
  EXPECT_EQ(j["sessions"][1]["device_path"], "/dev/sdb1");
  EXPECT_EQ(j["sessions"][1]["error_label"], "FILE ERROR");
  EXPECT_EQ(j["tracking"]["complete"], true);

  EXPECT_EQ(agent_stop(&agent_, failed.id), 0);
  stop_tracked();
}

// Without --follow, changes prints what is queued and leaves nothing behind: a second call finds
// nothing. Batches smaller than the queue take it in several fetches. A broken stream is said on
// stderr.
TEST_F(StatusCommands, ChangesPrintsWhatIsQueuedOnce) {
  start_tracked();
  if (HasFatalFailure())
    return;
  struct transport_dev *d;
  ASSERT_EQ(agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &d), 0);
  write_origin(d, 8, 8);
  write_origin(d, 100, 3);

  int status = -1;
  std::vector<std::string> lines = lines_of(changes(changes_options{}, &status));
  EXPECT_EQ(status, EXIT_OK);
  std::string dev = std::to_string(MAJOR(origin_.dev)) + ":" + std::to_string(MINOR(origin_.dev));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(words_of(lines[0]), (std::vector<std::string>{"DEVICE", "START", "SECTORS"}));
  EXPECT_EQ(words_of(lines[1]), (std::vector<std::string>{dev, "8", "8"}));
  EXPECT_EQ(words_of(lines[2]), (std::vector<std::string>{dev, "100", "3"}));
  EXPECT_EQ(lines_of(changes(changes_options{}, &status)).size(), 1u) << "the header alone";

  std::vector<range> written;
  for (int i = 0; i < 7; i++)
    written.push_back(write_origin(d, 200 + 10 * i, 1 + i));
  changes_options json;
  json.json = true;
  json.batch = 2;
  EXPECT_EQ(json_records(changes(json, &status)), written);
  EXPECT_EQ(status, EXIT_OK);
  EXPECT_EQ(changes(json, &status), "");
  EXPECT_EQ(status, EXIT_OK);

  ASSERT_EQ(command(IOCTL_ERROR_CTS, nullptr), 0);
  write_origin(d, 300, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(changes(json, &status), "") << "a broken stream records no more writes";
  EXPECT_EQ(status, EXIT_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "snxctl: change tracking is broken: writes may be missing from the records\n");
  agent_dev_close(&agent_, d);
  stop_tracked();
}

// Writers race a follow of changes and repeated fetches of what is queued (and status reads
// between them), each consumer taking records from the others: together they print every write
// once, as it was written, and the follow ends when it is stopped.
TEST_F(StatusCommands, RacingConsumersPrintEveryWriteOnce) {
  start_tracked();
  if (HasFatalFailure())
    return;
  constexpr int kWriters = 4, kWrites = 60;
  constexpr unsigned long long kStripe = 1024;  // sectors of the origin per writer
  std::vector<std::vector<range>> written(kWriters);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      struct transport_dev *d;
      if (agent_dev_open(&agent_, origin_.dev, FMODE_READ | FMODE_WRITE, &d) == 0) {
        std::mt19937 rng(w);
        for (int i = 0; i < kWrites; i++) {
          unsigned long long sectors = 1 + rng() % 64;
          unsigned long long start = w * kStripe + rng() % (kStripe - sectors);
          written[w].push_back(write_origin(d, start, sectors));
        }
        agent_dev_close(&agent_, d);
      }
      writing--;
    });

  std::atomic<bool> stop{false};
  int follow_status = -1;
  std::string followed;
  std::thread follower([&] {
    changes_options opt;
    opt.follow = true;
    opt.json = true;
    opt.batch = 3;
    followed = capture([&](FILE *out) { return status_changes(&agent_, opt, out, &stop); },
                       &follow_status);
  });
  changes_options now;
  now.json = true;
  now.batch = 5;
  std::vector<range> got;
  int status = EXIT_OK;
  while (writing > 0 && status == EXIT_OK) {
    std::vector<range> more = json_records(changes(now, &status));
    got.insert(got.end(), more.begin(), more.end());
    driver_status st;
    EXPECT_EQ(status_read(&agent_, &st), 0) << "the status read between fetches takes none";
  }
  for (std::thread &t : writers)
    t.join();
  stop = true;
  follower.join();
  EXPECT_EQ(follow_status, EXIT_INTERRUPTED);
  std::vector<range> more = json_records(changes(now, &status));
  EXPECT_EQ(status, EXIT_OK);
  got.insert(got.end(), more.begin(), more.end());
  std::vector<range> by_follow = json_records(followed);
  EXPECT_FALSE(by_follow.empty()) << "the follow took its share";
  got.insert(got.end(), by_follow.begin(), by_follow.end());

  std::vector<range> want;
  for (const std::vector<range> &w : written)
    want.insert(want.end(), w.begin(), w.end());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << "every write is printed once, none twice, none made up";
  stop_tracked();
}

// log prints the kernel log as dmesg does, messages of the level asked for and more urgent; a
// follow prints what comes after it started and ends when stopped.
TEST_F(StatusCommands, LogShowsTheLevelsAskedFor) {
  load();
  if (HasFatalFailure())
    return;
  struct session_list_request bad = {};
  bad.size = -1;
  ASSERT_EQ(command(IOCTL_GET_SX_LIST2, &bad), -1);
  const std::string loaded =
      "kern  :info  : snx: INFO: snx driver loaded: 4.18.414 152, "
      "NR_CPUS: 8192\n";
  const std::string refused = "kern  :err   : snx: ERROR: Could not allocate session list.\n";
  struct {
    int level;
    std::string text;
  } cases[] = {
      {LOGLEVEL_DEBUG, loaded + refused},
      {LOGLEVEL_INFO, loaded + refused},
      {LOGLEVEL_WARNING, refused},
      {LOGLEVEL_ERR, refused},
      {2, ""},
  };
  std::atomic<bool> stop{false};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level);
    log_options opt;
    opt.level = c.level;
    int status = -1;
    EXPECT_EQ(capture([&](FILE *out) { return status_log(&agent_, opt, out, &stop); }, &status),
              c.text);
    EXPECT_EQ(status, EXIT_OK);
  }

  log_options follow;
  follow.level = LOGLEVEL_ERR;
  follow.follow = true;
  int status = -1;
  std::string followed;
  std::thread follower([&] {
    followed = capture([&](FILE *out) { return status_log(&agent_, follow, out, &stop); }, &status);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(command(IOCTL_GET_SX_LIST2, &bad), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  follower.join();
  EXPECT_EQ(status, EXIT_INTERRUPTED);
  EXPECT_EQ(followed, refused + refused);
}

}  // namespace

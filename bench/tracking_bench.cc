// What change tracking costs and delivers, in one run: change records queued by writers on a
// tracked origin and fetched by an agent with GetChangedRecordsV2 in batches of 1, 64 and 4096,
// end to end, and origin write throughput with tracking on (records left queued, or drained by a
// fetcher meanwhile) against the same kind of session without it. Every write rewrites blocks the
// session has already preserved, so copy-on-write stays out of the figures. Sessions run as an
// agent runs them: started through the control device, with an I/O worker lent through RunIOThread
// and a backing file. Each case also runs with eight writers sharing its writes, against a
// baseline written the same way; the records' baseline is the same writers' writes with tracking
// off. A case and its baseline take turns within each repetition (a pass each for the records,
// 8 MiB each for the writes), so that a swing of the machine's speed meets both. The table comes
// last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "bench/bench_start.h"
#include "control/snxdriver.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"

namespace {

constexpr size_t kRegionBytes = 64 << 20;
constexpr size_t kWriteBytes = 4096;  // one bio, so one change record, per write
constexpr int kWriters = 2;
constexpr int kScaledWriters = 8;  // the writers of the cases at scale
constexpr int kRounds = 4;         // passes over the origin per records benchmark
constexpr int kWritePasses = 4;    // passes over the origin per write benchmark
// What the writers write to one origin before the other has its turn: long against the turn's
// two barriers, short against the machine's swings.
constexpr size_t kTurnBytes = 8 << 20;
constexpr int kRepetitions = 3;
constexpr int kBatches[] = {1, 64, 4096};
constexpr unsigned int kBlockSize = 4096;
constexpr size_t kStagingBytes = 1 << 20;

constexpr char kProgram[] = "tracking_bench";

std::string scratch;
struct agent bench_agent;
std::vector<char> write_data(kWriteBytes, 0x5a);

// A memory-disk origin with a mounted file system and one snapshot session on it, whose blocks
// are all preserved before any benchmark runs.
struct origin {
  struct agent_origin o;
  struct blockio *h = nullptr;
  struct agent_session s;
  agent_staging staging{(int)kStagingBytes};
  agent_worker worker;
};

origin tracked, plain;

void write_slice(struct blockio *h, size_t from, size_t to) {
  for (size_t off = from; off < to; off += kWriteBytes)
    if (blockio_pwrite(h, write_data.data(), kWriteBytes, (loff_t)off) != (ssize_t)kWriteBytes)
      agent_die(kProgram, "origin write failed");
}

int fetch(struct change_recrod_request_v2 *crr, std::vector<struct change_record_usr_v2> *cru) {
  crr->size = (int32_t)cru->size();
  crr->cru = cru->data();
  int n = agent_command(&bench_agent, "GetChangedRecordsV2", IOCTL_GET_CHANGED_RECORDS_V2, crr);
  if (n < 0)
    agent_die(kProgram, "GetChangedRecordsV2 failed");
  if (!crr->tracking)
    agent_die(kProgram, "change tracking reports a missed write");
  return n;
}

void unblock(void) {
  int unused = 0;
  if (agent_command(&bench_agent, "UnblockChangeRecords", IOCTL_UNBLOCK_CHANGE_RECORDS, &unused) <
      0)
    agent_die(kProgram, "UnblockChangeRecords failed");
}

// Empties the queue and uses up any pending release, so that a benchmark starts from nothing.
void drain_records(void) {
  struct change_recrod_request_v2 crr = {};
  std::vector<struct change_record_usr_v2> cru(4096);
  do {
    unblock();
  } while (fetch(&crr, &cru) > 0 || crr.inqueue > 0);
}

// An agent draining the queue in batches of one size on its own thread, until told how many
// records the writers produced.
class fetcher {
 public:
  explicit fetcher(int batch) : cru_(batch), thread_([this] { run(); }) {}

  // Called once every write has been issued: releases a fetch that waits for a batch the writers
  // will no longer fill, and waits until the fetcher has taken `expected` records.
  long long finish(long long expected) {
    expected_.store(expected, std::memory_order_release);
    unblock();
    thread_.join();
    return fetched_;
  }

 private:
  void run() {
    struct change_recrod_request_v2 crr = {};
    for (;;) {
      long long expected = expected_.load(std::memory_order_acquire);
      if (expected >= 0) {
        if (fetched_ >= expected)
          return;
        // Every remaining record is queued: a short batch would wait for ever.
        if (expected - fetched_ < (long long)cru_.size())
          unblock();
      }
      int n = fetch(&crr, &cru_);
      fetched_ += n;
      if (expected >= 0 && n == 0 && crr.inqueue == 0)
        agent_die(kProgram, "fewer change records than writes");
    }
  }

  std::vector<struct change_record_usr_v2> cru_;
  std::atomic<long long> expected_{-1};
  long long fetched_ = 0;  // the fetcher thread's until finish returns
  std::thread thread_;
};

void setup_origin(origin *o, int mode) {
  agent_origin_config config;
  config.sectors = kRegionBytes / SECTOR_SIZE;
  config.fs_blocksize = kBlockSize;
  if (agent_origin_create(&bench_agent, config, &o->o))
    agent_die(kProgram, "cannot create an origin disk");
  o->h = blockio_open(o->o.dev, FMODE_READ | FMODE_WRITE);
  if (IS_ERR(o->h))
    agent_die(kProgram, "cannot open an origin");

  std::string base = scratch + "/backing" + std::to_string(mode);
  if (agent_start(&bench_agent, o->o.dev, mode, base, &o->s) < 0)
    agent_die(kProgram, "StartSX2 failed");
  if (agent_open_backing(&bench_agent, &o->s) || !o->staging.data())
    agent_die(kProgram, "cannot make a backing file or a staging buffer");
  agent_lend_worker(&bench_agent, &o->worker,
                    agent_worker_info(o->s.id, 0, o->s.backing_fd, &o->staging));
  if (agent_wait_started(&bench_agent, o->s.id) < 0)
    agent_die(kProgram, "the I/O worker did not start");

  // Preserve every block, then read the snapshot once: reads of preserved blocks queue behind
  // their copies, so afterwards the worker has stored them all.
  write_slice(o->h, 0, kRegionBytes);
  struct blockio *snap = blockio_open(agent_snap_dev(o->s.id), FMODE_READ);
  if (IS_ERR(snap))
    agent_die(kProgram, "cannot open a snapshot device");
  std::vector<char> buf(1 << 20);
  for (size_t off = 0; off < kRegionBytes; off += buf.size())
    if (blockio_pread(snap, buf.data(), buf.size(), (loff_t)off) != (ssize_t)buf.size())
      agent_die(kProgram, "snapshot read failed");
  blockio_close(snap);
}

void teardown_origin(origin *o) {
  if (agent_stop(&bench_agent, o->s.id) < 0)
    agent_die(kProgram, "StopSX failed");
  agent_worker_join(&o->worker);
  close(o->s.backing_fd);
  unlink(o->s.backing_path.c_str());
}

// One pass of `writers_count` writers over an origin, each over its own slice: its seconds.
double write_pass(origin *o, int writers_count) {
  const size_t slice = kRegionBytes / (size_t)writers_count;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < writers_count; w++)
    writers.emplace_back(write_slice, o->h, w * slice, (w + 1) * slice);
  for (std::thread &t : writers)
    t.join();
  return seconds_since(t0);
}

// Each round: the writers rewrite the whole origin without tracking (the baseline: the rate at
// which they alone could produce change records), then the tracked one while a fetcher drains
// the records, so that the two passes meet the same moment of the machine.
void bm_records(benchmark::State &state, int batch, int writers_count) {
  drain_records();
  const long long per_pass = (long long)(kRegionBytes / kWriteBytes);
  double alone = 0, tracked_s = 0;
  for (auto _ : state) {
    alone += write_pass(&plain, writers_count);
    auto t0 = std::chrono::steady_clock::now();
    fetcher f(batch);
    write_pass(&tracked, writers_count);
    if (f.finish(per_pass) != per_pass)
      agent_die(kProgram, "more change records than writes");
    double spent = seconds_since(t0);
    tracked_s += spent;
    state.SetIterationTime(spent);
  }
  double records = (double)(per_pass * state.iterations());
  state.counters["records/s"] = records / tracked_s;
  state.counters["alone/s"] = records / alone;
  state.counters["records/alone"] = alone / tracked_s;
}

// The threads of the running write case meet here between turns; made by its first thread
// before the timed loop, which starts on a barrier of all its threads.
std::unique_ptr<std::barrier<>> turn_barrier;
double turn_seconds[2];  // without tracking, with; changed by the first thread between turns

// The benchmark's threads rewrite the origin without tracking and the tracked one in turns, each
// thread its own slice: `draining` has a fetcher take the records meanwhile, as an agent in
// service would; otherwise they pile up and are drained after the timing.
void write_turns(benchmark::State &state, bool draining) {
  const size_t threads = (size_t)state.threads(), me = (size_t)state.thread_index();
  const size_t slice = kRegionBytes / threads, base = me * slice;
  const size_t turn_writes = kTurnBytes / threads / kWriteBytes;
  const size_t total = kWritePasses * kRegionBytes / threads / kWriteBytes;
  std::unique_ptr<fetcher> f;
  if (me == 0) {
    drain_records();
    turn_barrier = std::make_unique<std::barrier<>>((std::ptrdiff_t)threads);
    turn_seconds[0] = turn_seconds[1] = 0;
    if (draining)
      f = std::make_unique<fetcher>(4096);
  }
  for (auto _ : state) {
    // Kind 0 writes the origin without tracking, kind 1 the tracked one.
    take_turns(
        *turn_barrier, me == 0, 2, total, turn_writes, turn_seconds, [&](size_t k, size_t i) {
          loff_t off = (loff_t)(base + i * kWriteBytes % slice);
          if (blockio_pwrite((k ? &tracked : &plain)->h, write_data.data(), kWriteBytes, off) !=
              (ssize_t)kWriteBytes)
            agent_die(kProgram, "origin write failed");
        });
    state.SetIterationTime(turn_seconds[0] + turn_seconds[1]);
  }
  if (me != 0)
    return;
  long long expected = (long long)(total * threads);
  if (f && f->finish(expected) != expected)
    agent_die(kProgram, "more change records than writes");
  if (!f)
    drain_records();
  double bytes = (double)(total * threads * kWriteBytes);
  state.counters["off/s"] = bytes / turn_seconds[0];
  state.counters["on/s"] = bytes / turn_seconds[1];
  state.counters["on/off"] = turn_seconds[0] / turn_seconds[1];
  turn_barrier.reset();
}

void bm_write_on_queued(benchmark::State &state) {
  write_turns(state, false);
}

void bm_write_on_draining(benchmark::State &state) {
  write_turns(state, true);
}

void print_table(const std::map<std::string, double> &values) {
  auto find = [&](const std::string &key, double *v) {
    auto it = values.find(key);
    if (it == values.end())
      return false;
    *v = it->second;
    return true;
  };
  for (const char *suffix : {"", "/8_writers"}) {
    std::string writers = *suffix ? " (8 writers)" : "";
    printf("\n%-44s %14s %14s %10s\n", ("Change records, end to end" + writers).c_str(),
           "records/s", "tracking off", "/ off");
    for (int batch : kBatches) {
      std::string name = "records_batch_" + std::to_string(batch) + suffix;
      std::string label = "batch of " + std::to_string(batch);
      double rate, alone, ratio;
      if (find(name + " records/s", &rate) && find(name + " alone/s", &alone) &&
          find(name + " records/alone", &ratio))
        printf("%-44s %14.0f %14.0f %9.3fx\n", label.c_str(), rate, alone, ratio);
      else
        printf("%-44s %14s %14s %10s\n", label.c_str(), "-", "-", "-");
    }
    printf("\n%-44s %14s %14s %10s\n", ("Origin rewrites of preserved blocks" + writers).c_str(),
           "on MiB/s", "off MiB/s", "/ off");
    for (const char *name : {"write_tracking_on_queued", "write_tracking_on_draining"}) {
      std::string key = std::string(name) + suffix;
      double on, off, ratio;
      if (find(key + " on/s", &on) && find(key + " off/s", &off) && find(key + " on/off", &ratio))
        printf("%-44s %14.1f %14.1f %9.3fx\n", name, on / (1 << 20), off / (1 << 20), ratio);
      else
        printf("%-44s %14s %14s %10s\n", name, "-", "-", "-");
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  scratch = bench_start(&argc, argv, kProgram, "snx-tbench");

  agent_init(&bench_agent);
  if (agent_load(&bench_agent))
    agent_die(kProgram, "cannot load the driver");
  if (agent_open(&bench_agent) < 0)
    agent_die(kProgram, "cannot open the control device");
  setup_origin(&tracked, CHANGE_TRACKING | USER_SPACE_FILE);
  setup_origin(&plain, USER_SPACE_FILE);

  // The machine may be busy with other work: the table takes the median of a few runs.
  for (int writers : {kWriters, kScaledWriters}) {
    std::string suffix = writers == kWriters ? "" : "/8_writers";
    for (int batch : kBatches)
      benchmark::RegisterBenchmark(("records_batch_" + std::to_string(batch) + suffix).c_str(),
                                   bm_records, batch, writers)
          ->Iterations(kRounds)
          ->Repetitions(kRepetitions)
          ->ReportAggregatesOnly(true)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    // The cases' writes are shared as the records' are not: one thread, or eight.
    int threads = writers == kWriters ? 1 : kScaledWriters;
    struct {
      const char *name;
      void (*fn)(benchmark::State &);
    } writes_cases[] = {{"write_tracking_on_queued", bm_write_on_queued},
                        {"write_tracking_on_draining", bm_write_on_draining}};
    for (const auto &c : writes_cases)
      benchmark::RegisterBenchmark((c.name + suffix).c_str(), c.fn)
          ->Iterations(1)
          ->Threads(threads)
          ->Repetitions(kRepetitions)
          ->ReportAggregatesOnly(true)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  }
  median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter.values);
  benchmark::Shutdown();

  teardown_origin(&tracked);
  teardown_origin(&plain);
  agent_close(&bench_agent);
  agent_unload(&bench_agent);
  for (origin *o : {&tracked, &plain}) {
    blockio_close(o->h);
    agent_origin_destroy(&bench_agent, &o->o);
  }
  rmdir(scratch.c_str());
  return 0;
}

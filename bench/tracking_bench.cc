// What change tracking costs and delivers, in one run: change records queued by writers on a
// tracked origin and fetched by an agent with GetChangedRecordsV2 in batches of 1, 64 and 4096,
// end to end, and origin write throughput with tracking on (records left queued, or drained by a
// fetcher meanwhile) against the same kind of session without it. Every write rewrites blocks the
// session has already preserved, so copy-on-write stays out of the figures. Sessions run as an
// agent runs them: started through the control device, with an I/O worker lent through RunIOThread
// and a backing file. Each case also runs with eight writers sharing its writes, against a
// baseline written the same way; the records' baseline is the same writers' writes with tracking
// off. The table comes last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

// Each iteration: the writers rewrite the whole origin while a fetcher drains the records.
void bm_records(benchmark::State &state, int batch, int writers_count) {
  drain_records();
  const size_t slice = kRegionBytes / (size_t)writers_count;
  long long total = 0;
  for (auto _ : state) {
    fetcher f(batch);
    std::vector<std::thread> writers;
    for (int w = 0; w < writers_count; w++)
      writers.emplace_back(write_slice, tracked.h, w * slice, (w + 1) * slice);
    for (std::thread &t : writers)
      t.join();
    long long expected = (long long)(kRegionBytes / kWriteBytes);
    if (f.finish(expected) != expected) {
      state.SkipWithError("more change records than writes");
      break;
    }
    total += expected;
  }
  state.SetItemsProcessed(total);
}

// The same writers and writes as bm_records, on the origin without tracking and with no
// fetcher: the rate at which the writers alone could produce change records.
void bm_records_baseline(benchmark::State &state, int writers_count) {
  const size_t slice = kRegionBytes / (size_t)writers_count;
  long long total = 0;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int w = 0; w < writers_count; w++)
      writers.emplace_back(write_slice, plain.h, w * slice, (w + 1) * slice);
    for (std::thread &t : writers)
      t.join();
    total += (long long)(kRegionBytes / kWriteBytes);
  }
  state.SetItemsProcessed(total);
}

// Each of the benchmark's threads writes its own slice of the origin.
void timed_writes(benchmark::State &state, origin *o) {
  size_t slice = kRegionBytes / (size_t)state.threads(),
         base = (size_t)state.thread_index() * slice;
  size_t i = 0;
  for (auto _ : state) {
    loff_t off = (loff_t)(base + i++ * kWriteBytes % slice);
    if (blockio_pwrite(o->h, write_data.data(), kWriteBytes, off) != (ssize_t)kWriteBytes) {
      state.SkipWithError("origin write failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kWriteBytes));
}

void bm_write_off(benchmark::State &state) {
  timed_writes(state, &plain);
}

// The cost of recording alone: the records pile up and are drained after the timed writes. The
// first thread drains; the timed loop starts and ends on a barrier of all threads.
void bm_write_on_queued(benchmark::State &state) {
  if (state.thread_index() == 0)
    drain_records();
  timed_writes(state, &tracked);
  if (state.thread_index() == 0)
    drain_records();
}

// An agent drains the queue meanwhile, as it would in service.
void bm_write_on_draining(benchmark::State &state) {
  std::unique_ptr<fetcher> f;
  if (state.thread_index() == 0) {
    drain_records();
    f = std::make_unique<fetcher>(4096);
  }
  timed_writes(state, &tracked);
  long long expected = (long long)state.iterations() * state.threads();
  if (f && f->finish(expected) != expected)
    state.SkipWithError("more change records than writes");
}

// The console output as usual, keeping each benchmark's median rate for the table.
class table_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &r : reports) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median" || r.error_occurred)
        continue;
      for (const char *counter : {"items_per_second", "bytes_per_second"}) {
        auto it = r.counters.find(counter);
        if (it != r.counters.end())
          rates[r.run_name.function_name] = it->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
};

void print_table(const std::map<std::string, double> &rates) {
  for (const char *suffix : {"", "/8_writers"}) {
    std::string writers = *suffix ? " (8 writers)" : "";
    auto alone = rates.find(std::string("records_baseline") + suffix);
    printf("\n%-40s %14s %10s\n", ("Change records, end to end" + writers).c_str(), "records/s",
           "/ writes");
    for (int batch : kBatches) {
      auto it = rates.find("records_batch_" + std::to_string(batch) + suffix);
      std::string label = "batch of " + std::to_string(batch);
      if (it == rates.end()) {
        printf("%-40s %14s %10s\n", label.c_str(), "-", "-");
        continue;
      }
      printf("%-40s %14.0f", label.c_str(), it->second);
      if (alone != rates.end() && alone->second > 0)
        printf(" %9.3fx\n", it->second / alone->second);
      else
        printf(" %10s\n", "-");
    }
    if (alone == rates.end())
      printf("%-40s %14s\n", "the same writes, tracking off", "-");
    else
      printf("%-40s %14.0f\n", "the same writes, tracking off", alone->second);
    auto off = rates.find(std::string("write_tracking_off") + suffix);
    printf("\n%-40s %14s %10s\n", ("Origin rewrites of preserved blocks" + writers).c_str(),
           "MiB/s", "/ off");
    for (const char *name :
         {"write_tracking_off", "write_tracking_on_queued", "write_tracking_on_draining"}) {
      auto it = rates.find(std::string(name) + suffix);
      if (it == rates.end()) {
        printf("%-40s %14s %10s\n", name, "-", "-");
        continue;
      }
      printf("%-40s %14.1f", name, it->second / (1 << 20));
      if (off != rates.end() && off->second > 0)
        printf(" %9.3fx\n", it->second / off->second);
      else
        printf(" %10s\n", "-");
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Each ratio's baseline and case run their repetitions in random turns rather than one after
  // the other, so that a change in the machine's load between them does not tilt the ratio.
  std::vector<char *> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (char *arg : args)
    chosen |= strncmp(arg, interleave, strlen("--benchmark_enable_random_interleaving")) == 0;
  if (!chosen)
    args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  int nargs = (int)args.size() - 1;
  scratch = bench_start(&nargs, args.data(), kProgram, "snx-tbench");

  agent_init(&bench_agent);
  if (agent_load(&bench_agent))
    agent_die(kProgram, "cannot load the driver");
  if (agent_open(&bench_agent) < 0)
    agent_die(kProgram, "cannot open the control device");
  setup_origin(&tracked, CHANGE_TRACKING | USER_SPACE_FILE);
  setup_origin(&plain, USER_SPACE_FILE);

  // The machine may be busy with other work: the table takes the median of a few runs.
  const int64_t writes = (int64_t)(kWritePasses * kRegionBytes / kWriteBytes);
  for (int writers : {kWriters, kScaledWriters}) {
    std::string suffix = writers == kWriters ? "" : "/8_writers";
    for (int batch : kBatches)
      benchmark::RegisterBenchmark(("records_batch_" + std::to_string(batch) + suffix).c_str(),
                                   bm_records, batch, writers)
          ->Iterations(kRounds)
          ->Repetitions(kRepetitions)
          ->ReportAggregatesOnly(true)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("records_baseline" + suffix).c_str(), bm_records_baseline,
                                 writers)
        ->Iterations(kRounds)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // The baseline's writes are shared as the cases' are: one thread, or eight.
    int threads = writers == kWriters ? 1 : kScaledWriters;
    struct {
      const char *name;
      void (*fn)(benchmark::State &);
    } writes_cases[] = {{"write_tracking_off", bm_write_off},
                        {"write_tracking_on_queued", bm_write_on_queued},
                        {"write_tracking_on_draining", bm_write_on_draining}};
    for (const auto &c : writes_cases)
      benchmark::RegisterBenchmark((c.name + suffix).c_str(), c.fn)
          ->Iterations(writes / threads)
          ->Threads(threads)
          ->Repetitions(kRepetitions)
          ->ReportAggregatesOnly(true)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
  }
  table_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter.rates);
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

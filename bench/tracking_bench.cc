// What change tracking costs and delivers, in one run: change records queued by writers on a
// tracked origin and fetched by an agent with GetChangedRecordsV2 in batches of 1, 64 and 4096,
// end to end, and origin write throughput with tracking on (records left queued, or drained by a
// fetcher meanwhile) against the same kind of session without it. Every write rewrites blocks the
// session has already preserved, so copy-on-write stays out of the figures. Sessions run as an
// agent runs them: started through the control device, with an I/O worker lent through RunIOThread
// and a backing file. The table comes last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/snxdriver.h"
#include "host/blockio.h"
#include "host/ctl.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"

namespace {

constexpr size_t kRegionBytes = 64 << 20;
constexpr size_t kWriteBytes = 4096;  // one bio, so one change record, per write
constexpr int kWriters = 2;
constexpr int kRounds = 4;       // passes over the origin per records benchmark
constexpr int kWritePasses = 4;  // passes over the origin per write benchmark
constexpr int kRepetitions = 3;
constexpr int kBatches[] = {1, 64, 4096};
constexpr unsigned int kBlockSize = 4096;
constexpr size_t kStagingBytes = 1 << 20;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "tracking_bench: %s\n", what);
  exit(1);
}

std::string scratch;
int ctl = -1;
std::vector<char> write_data(kWriteBytes, 0x5a);

// A memory-disk origin with a mounted file system and one snapshot session on it, whose blocks
// are all preserved before any benchmark runs.
struct origin {
  struct sim_disk *disk = nullptr;
  dev_t dev = 0;
  struct simfs *fs = nullptr;
  struct blockio *h = nullptr;
  int id = 0;
  int fd = -1;
  std::string backing;
  void *staging = nullptr;
  struct zt_thread_info ti = {};
  std::thread worker;
};

origin tracked, plain;

void write_slice(struct blockio *h, size_t from, size_t to) {
  for (size_t off = from; off < to; off += kWriteBytes)
    if (blockio_pwrite(h, write_data.data(), kWriteBytes, (loff_t)off) != (ssize_t)kWriteBytes)
      die("origin write failed");
}

int fetch(struct change_recrod_request_v2 *crr, std::vector<struct change_record_usr_v2> *cru) {
  crr->size = (int32_t)cru->size();
  crr->cru = cru->data();
  int n = ctl_ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, crr);
  if (n < 0)
    die("GetChangedRecordsV2 failed");
  if (!crr->tracking)
    die("change tracking reports a missed write");
  return n;
}

void unblock(void) {
  int unused = 0;
  if (ctl_ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, &unused) < 0)
    die("UnblockChangeRecords failed");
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
        die("fewer change records than writes");
    }
  }

  std::vector<struct change_record_usr_v2> cru_;
  std::atomic<long long> expected_{-1};
  long long fetched_ = 0;  // the fetcher thread's until finish returns
  std::thread thread_;
};

void setup_origin(origin *o, int mode) {
  struct sim_disk_config config;
  config.sectors = kRegionBytes / SECTOR_SIZE;
  o->disk = sim_disk_create_memory(config);
  if (!o->disk)
    die("cannot create an origin disk");
  o->dev = sim_disk_devt(o->disk, 0);
  if (simfs_mount(o->dev, kBlockSize, 0, &o->fs))
    die("cannot mount an origin");
  o->h = blockio_open(o->dev, FMODE_READ | FMODE_WRITE);
  if (IS_ERR(o->h))
    die("cannot open an origin");

  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int32_t)MAJOR(o->dev);
  ssr->minor = (int32_t)MINOR(o->dev);
  ssr->mode = mode;
  std::string base = scratch + "/backing" + std::to_string(mode);
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", base.c_str());
  if (ctl_ioctl(ctl, IOCTL_START_SX2, ssr.get()) < 0)
    die("StartSX2 failed");
  o->id = ssr->id;
  char name[SNX_PATH_LEN];
  snprintf(name, sizeof(name), SNX_BACKING_FILE_FMT, base.c_str(), o->id);
  o->backing = name;
  o->fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  o->staging = aligned_alloc(4096, kStagingBytes);
  if (o->fd < 0 || !o->staging)
    die("cannot make a backing file or a staging buffer");
  memset(o->staging, 0, kStagingBytes);
  o->ti.session_id = o->id;
  o->ti.file_fd = o->fd;
  o->ti.buffer_size = (int32_t)kStagingBytes;
  o->ti.user_addr = (uint64_t)(uintptr_t)o->staging;
  o->worker = std::thread([o] { ctl_ioctl(ctl, IOCTL_RUN_IO_THREAD, &o->ti); });
  ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = o->id;
  if (ctl_ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()) < 0)
    die("the I/O worker did not start");

  // Preserve every block, then read the snapshot once: reads of preserved blocks queue behind
  // their copies, so afterwards the worker has stored them all.
  write_slice(o->h, 0, kRegionBytes);
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, o->id), FMODE_READ);
  if (IS_ERR(snap))
    die("cannot open a snapshot device");
  std::vector<char> buf(1 << 20);
  for (size_t off = 0; off < kRegionBytes; off += buf.size())
    if (blockio_pread(snap, buf.data(), buf.size(), (loff_t)off) != (ssize_t)buf.size())
      die("snapshot read failed");
  blockio_close(snap);
}

void teardown_origin(origin *o) {
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = o->id;
  if (ctl_ioctl(ctl, IOCTL_STOP_SX, ssr.get()) < 0)
    die("StopSX failed");
  o->worker.join();
  close(o->fd);
  unlink(o->backing.c_str());
  free(o->staging);
}

// Each iteration: the writers rewrite the whole origin while a fetcher drains the records.
void bm_records(benchmark::State &state, int batch) {
  drain_records();
  const size_t slice = kRegionBytes / kWriters;
  long long total = 0;
  for (auto _ : state) {
    fetcher f(batch);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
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

void timed_writes(benchmark::State &state, origin *o) {
  size_t i = 0;
  for (auto _ : state) {
    loff_t off = (loff_t)(i++ * kWriteBytes % kRegionBytes);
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

// The cost of recording alone: the records pile up and are drained after the timed writes.
void bm_write_on_queued(benchmark::State &state) {
  drain_records();
  timed_writes(state, &tracked);
  drain_records();
}

// An agent drains the queue meanwhile, as it would in service.
void bm_write_on_draining(benchmark::State &state) {
  drain_records();
  fetcher f(4096);
  timed_writes(state, &tracked);
  if (f.finish((long long)state.iterations()) != (long long)state.iterations())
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
  printf("\n%-40s %14s\n", "Change records, end to end", "records/s");
  for (int batch : kBatches) {
    auto it = rates.find("records_batch_" + std::to_string(batch));
    std::string label = "batch of " + std::to_string(batch);
    if (it == rates.end())
      printf("%-40s %14s\n", label.c_str(), "-");
    else
      printf("%-40s %14.0f\n", label.c_str(), it->second);
  }
  auto off = rates.find("write_tracking_off");
  printf("\n%-40s %14s %10s\n", "Origin rewrites of preserved blocks", "MiB/s", "/ off");
  for (const char *name :
       {"write_tracking_off", "write_tracking_on_queued", "write_tracking_on_draining"}) {
    auto it = rates.find(name);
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

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  klog_set_echo(LOGLEVEL_ERR, stderr);
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/snx-tbench-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data()))
    die("cannot make a temporary directory");
  scratch = dir.data();

  if (snx_module_load())
    die("cannot load the driver");
  ctl = ctl_open();
  if (ctl < 0)
    die("cannot open the control device");
  setup_origin(&tracked, CHANGE_TRACKING | USER_SPACE_FILE);
  setup_origin(&plain, USER_SPACE_FILE);

  std::vector<benchmark::internal::Benchmark *> benches;
  for (int batch : kBatches)
    benches.push_back(benchmark::RegisterBenchmark(
                          ("records_batch_" + std::to_string(batch)).c_str(), bm_records, batch)
                          ->Iterations(kRounds)
                          ->Unit(benchmark::kMillisecond));
  const int64_t writes = (int64_t)(kWritePasses * kRegionBytes / kWriteBytes);
  benches.push_back(benchmark::RegisterBenchmark("write_tracking_off", bm_write_off));
  benches.push_back(benchmark::RegisterBenchmark("write_tracking_on_queued", bm_write_on_queued));
  benches.push_back(
      benchmark::RegisterBenchmark("write_tracking_on_draining", bm_write_on_draining));
  for (size_t i = std::size(kBatches); i < benches.size(); i++)
    benches[i]->Iterations(writes)->Unit(benchmark::kMicrosecond);
  // The machine may be busy with other work: the table takes the median of a few runs.
  for (benchmark::internal::Benchmark *b : benches)
    b->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
  table_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter.rates);
  benchmark::Shutdown();

  teardown_origin(&tracked);
  teardown_origin(&plain);
  ctl_close(ctl);
  snx_module_unload();
  for (origin *o : {&tracked, &plain}) {
    blockio_close(o->h);
    simfs_unmount(o->fs);
    sim_disk_destroy(o->disk);
  }
  rmdir(scratch.c_str());
  return 0;
}

// What a snapshot costs the origin and what the snapshot device delivers, on the memory and the
// image-file disk back-ends, in one run: origin writes with no session (the baseline), with a
// session on blocks not yet preserved (every write preserves fresh blocks) and on blocks already
// preserved, and reads of the snapshot device over untouched and preserved blocks against reads
// of the origin. Sessions run as an agent runs them: started through the control device, with an
// I/O worker lent through RunIOThread and a backing file. Each case also runs at scale: with four
// sessions on the one origin, and with eight threads sharing the writes (or reads) of the case
// and of its baseline. The ratios come last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "bench/bench_start.h"
#include "control/snxdriver.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"
#include "platform/printk.h"

namespace {

constexpr size_t kRegionBytes = 256 << 20;  // the origin, all of it used
constexpr size_t kWriteBytes = 64 << 10;    // an application's write
constexpr size_t kReadBytes = 1 << 20;      // a backup's read of the snapshot
constexpr int kReadPasses = 4;
// The machine may be busy with other work: the ratios take the median of a few runs.
constexpr int kRepetitions = 3;
constexpr unsigned int kBlockSize = 4096;
constexpr size_t kStagingBytes = 1 << 20;

constexpr char kProgram[] = "snapshot_bench";

// One origin: a disk over a back-end with a mounted file system, filled with data.
struct origin_env {
  const char *backend;
  struct agent_origin o;
  struct blockio *h = nullptr;  // read-write, for the benchmarks' own I/O
};

std::string scratch;  // temporary directory for images and backing files
struct agent bench_agent;
int sessions_started = 0;
origin_env envs[] = {{"memory"}, {"file"}};
std::vector<char> write_data(kWriteBytes);

// How many sessions share the origin and how many threads share a case's I/O.
struct scale {
  const char *suffix;  // of the benchmark's name; "" for one session and one thread
  int sessions;
  int threads;
};
const scale scales[] = {{"", 1, 1}, {"/4_sessions", 4, 1}, {"/8_writers", 1, 8}};

// What a registered benchmark runs against.
struct bench_target {
  origin_env *env;
  const scale *sc;
};

void setup_env(origin_env *env, bool file) {
  std::string image = scratch + "/origin.img";
  agent_origin_config config;
  config.sectors = kRegionBytes / SECTOR_SIZE;
  config.image = file ? image.c_str() : nullptr;
  if (agent_origin_create(&bench_agent, config, &env->o))
    agent_die(kProgram, "cannot create the origin disk");
  std::vector<char> fill(kReadBytes);
  std::mt19937_64 rng(11);
  for (size_t off = 0; off < kRegionBytes; off += fill.size()) {
    for (size_t i = 0; i < fill.size(); i += 8) {
      unsigned long long w = rng();
      memcpy(&fill[i], &w, 8);
    }
    if (sim_disk_write(env->o.disk, off / SECTOR_SIZE, fill.data(), fill.size()))
      agent_die(kProgram, "cannot fill the origin");
  }
  if (simfs_mount(env->o.dev, kBlockSize, 0, &env->o.fs))
    agent_die(kProgram, "cannot mount the origin");
  env->h = blockio_open(env->o.dev, FMODE_READ | FMODE_WRITE);
  if (IS_ERR(env->h) || blockio_flush(env->h))
    agent_die(kProgram, "cannot open the origin");
}

void teardown_env(origin_env *env) {
  blockio_close(env->h);
  agent_origin_destroy(&bench_agent, &env->o);
}

// A snapshot session of an origin with its worker and backing file, for one benchmark.
struct session {
  struct agent_session s;
  agent_staging staging{(int)kStagingBytes};
  agent_worker worker;

  explicit session(origin_env *env) {
    std::string base = scratch + "/backing" + std::to_string(++sessions_started);
    if (agent_start(&bench_agent, env->o.dev, USER_SPACE_FILE, base, &s) < 0)
      agent_die(kProgram, "StartSX2 failed");
    if (agent_open_backing(&bench_agent, &s) || !staging.data())
      agent_die(kProgram, "cannot make the backing file or the staging buffer");
    agent_lend_worker(&bench_agent, &worker, agent_worker_info(s.id, 0, s.backing_fd, &staging));
    if (agent_wait_started(&bench_agent, s.id) < 0)
      agent_die(kProgram, "the I/O worker did not start");
  }

  ~session() {
    if (agent_stop(&bench_agent, s.id) < 0)
      agent_die(kProgram, "StopSX failed");
    agent_worker_join(&worker);
    close(s.backing_fd);
    unlink(s.backing_path.c_str());
  }
};

// The sessions of one benchmark, all on its origin; made and ended by its first thread.
struct session_set {
  std::vector<std::unique_ptr<session>> all;

  session_set(origin_env *env, int count) {
    for (int i = 0; i < count; i++)
      all.push_back(std::make_unique<session>(env));
  }
  dev_t snap_dev() const { return agent_snap_dev(all.front()->s.id); }
};

// One untimed pass of writes over the whole origin: afterwards every block is preserved.
void write_region(struct blockio *h) {
  for (size_t off = 0; off < kRegionBytes; off += kWriteBytes)
    if (blockio_pwrite(h, write_data.data(), kWriteBytes, (loff_t)off) != (ssize_t)kWriteBytes)
      agent_die(kProgram, "origin write failed");
}

// One full read of a device, untimed: also waits until the worker has stored every block
// preserved before it, since reads of preserved blocks queue behind their copies.
void read_device(dev_t dev) {
  struct blockio *h = blockio_open(dev, FMODE_READ);
  if (IS_ERR(h))
    agent_die(kProgram, "cannot open a device for reading");
  std::vector<char> buf(kReadBytes);
  for (size_t off = 0; off < kRegionBytes; off += kReadBytes)
    if (blockio_pread(h, buf.data(), kReadBytes, (loff_t)off) != (ssize_t)kReadBytes)
      agent_die(kProgram, "read failed");
  blockio_close(h);
}

// Each thread writes (or reads) its own slice of the origin.
size_t slice_bytes(const benchmark::State &state) {
  return kRegionBytes / (size_t)state.threads();
}

void timed_writes(benchmark::State &state, origin_env *env) {
  size_t i = 0, slice = slice_bytes(state), base = (size_t)state.thread_index() * slice;
  for (auto _ : state) {
    loff_t off = (loff_t)(base + i++ * kWriteBytes % slice);
    if (blockio_pwrite(env->h, write_data.data(), kWriteBytes, off) != (ssize_t)kWriteBytes) {
      state.SkipWithError("origin write failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kWriteBytes));
  // After the timed loop: what this benchmark left dirty in the host's page cache is not
  // written back during the next one.
  blockio_flush(env->h);
}

// The snapshot device the threads of a case read, published by its first thread.
std::atomic<dev_t> case_snap_dev;

// `dev` 0 reads the case's snapshot device. Each thread opens the device at its first read: only
// then (after the loop's opening barrier) has the first thread made it. `bio_bytes` caps the
// reads' bios (0: the device's own limits).
void timed_reads(benchmark::State &state, dev_t dev, unsigned int bio_bytes = 0) {
  std::vector<char> buf(kReadBytes);
  struct blockio *h = nullptr;
  size_t i = 0, slice = slice_bytes(state), base = (size_t)state.thread_index() * slice;
  for (auto _ : state) {
    if (!h) {
      h = blockio_open(dev ? dev : case_snap_dev.load(), FMODE_READ);
      if (IS_ERR(h)) {
        h = nullptr;
        state.SkipWithError("cannot open the device");
        break;
      }
      h->bio_bytes = bio_bytes;
    }
    loff_t off = (loff_t)(base + i++ * kReadBytes % slice);
    if (blockio_pread(h, buf.data(), kReadBytes, off) != (ssize_t)kReadBytes) {
      state.SkipWithError("read failed");
      break;
    }
  }
  if (h)
    blockio_close(h);
  state.SetBytesProcessed((int64_t)(state.iterations() * kReadBytes));
}

// The sessions of a case, made by its first thread before any thread starts timing (the timed
// loop starts and ends on a barrier of all threads) and ended after they all finished.
std::unique_ptr<session_set> case_sessions(benchmark::State &state, const bench_target *t,
                                           bool preserve) {
  if (state.thread_index() != 0)
    return nullptr;
  auto set = std::make_unique<session_set>(t->env, t->sc->sessions);
  if (preserve) {
    write_region(t->env->h);
    for (const auto &one : set->all)
      read_device(agent_snap_dev(one->s.id));
  }
  return set;
}

void bm_write_baseline(benchmark::State &state, const bench_target *t) {
  timed_writes(state, t->env);
}

// Every write of the one pass over the origin meets blocks the sessions have not preserved yet.
void bm_write_first(benchmark::State &state, const bench_target *t) {
  auto set = case_sessions(state, t, false);
  timed_writes(state, t->env);
}

void bm_write_preserved(benchmark::State &state, const bench_target *t) {
  auto set = case_sessions(state, t, true);
  timed_writes(state, t->env);
}

void bm_read_origin(benchmark::State &state, const bench_target *t) {
  timed_reads(state, t->env->o.dev);
}

// The origin read in bios of the snapshot device's size: what a snapshot read would cost if the
// driver's own steps per request cost nothing.
void bm_read_origin_4k(benchmark::State &state, const bench_target *t) {
  timed_reads(state, t->env->o.dev, kBlockSize);
}

void snapshot_reads(benchmark::State &state, const bench_target *t, bool preserve) {
  auto set = case_sessions(state, t, preserve);
  if (set)
    case_snap_dev = set->snap_dev();
  timed_reads(state, 0);
}

void bm_read_untouched(benchmark::State &state, const bench_target *t) {
  snapshot_reads(state, t, false);
}

void bm_read_preserved(benchmark::State &state, const bench_target *t) {
  snapshot_reads(state, t, true);
}

struct bench_case {
  const char *name;
  void (*fn)(benchmark::State &, const bench_target *);
  bool write;
};

const bench_case cases[] = {
    {"origin_write", bm_write_baseline, true},
    {"origin_write_first", bm_write_first, true},
    {"origin_write_preserved", bm_write_preserved, true},
    {"origin_read", bm_read_origin, false},
    {"origin_read_4k", bm_read_origin_4k, false},
    {"snapshot_read_untouched", bm_read_untouched, false},
    {"snapshot_read_preserved", bm_read_preserved, false},
};

// The console output as usual, keeping each benchmark's median throughput for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &r : reports) {
      auto it = r.counters.find("bytes_per_second");
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred &&
          it != r.counters.end())
        rates[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

void print_ratios(const std::map<std::string, double> &rates) {
  // The goals differ by back-end: a memory disk's own I/O costs next to nothing, so the driver's
  // fixed steps weigh more against it.
  struct ratio {
    const char *label, *num, *den;
    double target[2];  // memory, file
  } ratios[] = {
      {"rewrites / baseline writes", "origin_write_preserved", "origin_write", {0.95, 0.95}},
      {"first writes / baseline writes", "origin_write_first", "origin_write", {0.2, 0.33}},
      {"snapshot untouched reads / origin reads",
       "snapshot_read_untouched",
       "origin_read",
       {0.5, 0.8}},
      {"snapshot preserved reads / origin reads",
       "snapshot_read_preserved",
       "origin_read",
       {0.3, 0.5}},
      // No targets: these split the untouched reads' gap into what 4 KiB requests cost by
      // themselves and what the driver's steps per request add.
      {"origin reads in 4 KiB bios / origin reads", "origin_read_4k", "origin_read", {0, 0}},
      {"snapshot untouched reads / origin reads in 4 KiB bios",
       "snapshot_read_untouched",
       "origin_read_4k",
       {0, 0}},
  };
  printf("\n%-60s", "Ratio (target)");
  for (const origin_env &env : envs)
    printf(" %16s", env.backend);
  printf("\n");
  for (const scale &sc : scales) {
    for (const ratio &r : ratios) {
      std::string label =
          std::string(r.label) + (*sc.suffix ? " " : "") + (*sc.suffix ? sc.suffix + 1 : "");
      printf("%-60s", label.c_str());
      for (size_t e = 0; e < std::size(envs); e++) {
        std::string prefix = std::string(envs[e].backend) + "/";
        auto num = rates.find(prefix + r.num + sc.suffix),
             den = rates.find(prefix + r.den + sc.suffix);
        if (num == rates.end() || den == rates.end() || den->second <= 0) {
          printf(" %16s", "-");
          continue;
        }
        double v = num->second / den->second;
        if (r.target[e] > 0)
          printf("   %6.3fx (%4.2f)%s", v, r.target[e], v >= r.target[e] ? " " : "!");
        else
          printf("   %6.3fx       ", v);
      }
      printf("\n");
    }
  }
  printf("(! marks a ratio below its target)\n");
}

}  // namespace

int main(int argc, char **argv) {
  scratch = bench_start(&argc, argv, kProgram, "snx-bench");
  std::mt19937_64 rng(5);
  for (char &c : write_data)
    c = (char)rng();

  agent_init(&bench_agent);
  setup_env(&envs[0], false);
  setup_env(&envs[1], true);
  if (agent_load(&bench_agent))
    agent_die(kProgram, "cannot load the driver");
  if (agent_open(&bench_agent) < 0)
    agent_die(kProgram, "cannot open the control device");

  std::vector<bench_target> targets;
  for (origin_env &env : envs)
    for (const scale &sc : scales)
      targets.push_back({&env, &sc});
  for (const bench_target &t : targets)
    for (const bench_case &c : cases) {
      std::string name = std::string(t.env->backend) + "/" + c.name + t.sc->suffix;
      auto *b = benchmark::RegisterBenchmark(name.c_str(), c.fn, &t);
      // Per thread: all the threads together make one pass of writes, or kReadPasses of reads.
      b->Iterations(c.write ? (int64_t)(kRegionBytes / kWriteBytes / t.sc->threads)
                            : (int64_t)(kReadPasses * kRegionBytes / kReadBytes / t.sc->threads));
      b->Threads(t.sc->threads)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
      b->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.rates);
  benchmark::Shutdown();

  agent_close(&bench_agent);
  agent_unload(&bench_agent);
  for (origin_env &env : envs)
    teardown_env(&env);
  unlink((scratch + "/origin.img").c_str());
  rmdir(scratch.c_str());
  return 0;
}

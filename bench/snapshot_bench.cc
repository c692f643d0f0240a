// What a snapshot costs the origin and what the snapshot device delivers, on the memory and the
// image-file disk back-ends, in one run: origin writes with no session (the baseline), with a
// session on blocks not yet preserved (every write preserves fresh blocks) and on blocks already
// preserved, and reads of the snapshot device over untouched and preserved blocks against reads
// of the origin. Sessions run as an agent runs them: started through the control device, with an
// I/O worker lent through RunIOThread and a backing file. The ratios come last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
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
std::vector<char> write_data(kWriteBytes), read_buf(kReadBytes);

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
  for (size_t off = 0; off < kRegionBytes; off += kReadBytes)
    if (blockio_pread(h, read_buf.data(), kReadBytes, (loff_t)off) != (ssize_t)kReadBytes)
      agent_die(kProgram, "read failed");
  blockio_close(h);
}

void timed_writes(benchmark::State &state, origin_env *env) {
  size_t i = 0;
  for (auto _ : state) {
    loff_t off = (loff_t)(i++ * kWriteBytes % kRegionBytes);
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

void timed_reads(benchmark::State &state, dev_t dev) {
  struct blockio *h = blockio_open(dev, FMODE_READ);
  if (IS_ERR(h)) {
    state.SkipWithError("cannot open the device");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    loff_t off = (loff_t)(i++ * kReadBytes % kRegionBytes);
    if (blockio_pread(h, read_buf.data(), kReadBytes, off) != (ssize_t)kReadBytes) {
      state.SkipWithError("read failed");
      break;
    }
  }
  blockio_close(h);
  state.SetBytesProcessed((int64_t)(state.iterations() * kReadBytes));
}

void bm_write_baseline(benchmark::State &state, origin_env *env) {
  timed_writes(state, env);
}

// Every write of the one pass over the origin meets blocks the session has not preserved yet.
void bm_write_first(benchmark::State &state, origin_env *env) {
  session s(env);
  timed_writes(state, env);
}

void bm_write_preserved(benchmark::State &state, origin_env *env) {
  session s(env);
  write_region(env->h);
  read_device(agent_snap_dev(s.s.id));
  timed_writes(state, env);
}

void bm_read_origin(benchmark::State &state, origin_env *env) {
  timed_reads(state, env->o.dev);
}

void bm_read_untouched(benchmark::State &state, origin_env *env) {
  session s(env);
  timed_reads(state, agent_snap_dev(s.s.id));
}

void bm_read_preserved(benchmark::State &state, origin_env *env) {
  session s(env);
  write_region(env->h);
  read_device(agent_snap_dev(s.s.id));
  timed_reads(state, agent_snap_dev(s.s.id));
}

struct bench_case {
  const char *name;
  void (*fn)(benchmark::State &, origin_env *);
  bool write;
};

const bench_case cases[] = {
    {"origin_write", bm_write_baseline, true},
    {"origin_write_first", bm_write_first, true},
    {"origin_write_preserved", bm_write_preserved, true},
    {"origin_read", bm_read_origin, false},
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
  struct ratio {
    const char *label, *num, *den;
    double target;
  } ratios[] = {
      {"rewrites / baseline writes", "origin_write_preserved", "origin_write", 0.95},
      {"first writes / baseline writes", "origin_write_first", "origin_write", 0.33},
      {"snapshot untouched reads / origin reads", "snapshot_read_untouched", "origin_read", 0.95},
      {"snapshot preserved reads / origin reads", "snapshot_read_preserved", "origin_read", 0.5},
  };
  printf("\n%-42s %8s", "Ratio", "target");
  for (const origin_env &env : envs)
    printf(" %10s", env.backend);
  printf("\n");
  for (const ratio &r : ratios) {
    printf("%-42s %7.2fx ", r.label, r.target);
    for (const origin_env &env : envs) {
      std::string prefix = std::string(env.backend) + "/";
      auto num = rates.find(prefix + r.num), den = rates.find(prefix + r.den);
      if (num == rates.end() || den == rates.end() || den->second <= 0) {
        printf(" %10s", "-");
        continue;
      }
      double v = num->second / den->second;
      printf(" %8.3fx%s", v, v >= r.target ? " " : "!");
    }
    printf("\n");
  }
  printf("(! marks a ratio below its target)\n");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  klog_set_echo(LOGLEVEL_ERR, stderr);
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/snx-bench-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data()))
    agent_die(kProgram, "cannot make a temporary directory");
  scratch = dir.data();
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

  for (origin_env &env : envs)
    for (const bench_case &c : cases) {
      std::string name = std::string(env.backend) + "/" + c.name;
      auto *b = benchmark::RegisterBenchmark(name.c_str(), c.fn, &env);
      b->Iterations(c.write ? (int64_t)(kRegionBytes / kWriteBytes)
                            : (int64_t)(kReadPasses * kRegionBytes / kReadBytes));
      b->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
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

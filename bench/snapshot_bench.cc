// What a snapshot costs the origin and what the snapshot device delivers, on the memory and the
// image-file disk back-ends, in one run: origin writes under a session on blocks not yet
// preserved (every write preserves fresh blocks) and on blocks already preserved, and reads of
// the snapshot device over untouched and preserved blocks. Each is measured against the same I/O
// on a twin of the origin that no session is ever on (the baseline). Sessions run as an agent
// runs them: started through the control device, with an I/O worker lent through RunIOThread and
// a backing file. Each case also runs at scale: with four sessions on the one origin, and with
// eight threads sharing the writes (or reads) of the case and of its baseline.
//
// This machine's memory bandwidth and I/O swing by as much as half from one second to the next,
// so a case does not run after its baseline: within each repetition the case's I/O and its
// baseline's take turns in phases of tens of milliseconds, and a ratio compares the time each
// kind spent on the same bytes. The ratios are the medians over the repetitions; they come last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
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
// What each kind of I/O moves, all threads together, before the next kind has its turn: long
// against the turn's two barriers, short against the machine's swings. First writes take their
// whole pass in one turn: the copies they queue pile up behind a writer that does not pause, and
// a baseline's turn in between would let the worker catch up.
constexpr size_t kWriteTurnBytes = 32 << 20;
constexpr size_t kReadTurnBytes = 64 << 20;
constexpr size_t kFirstWriteTurnBytes = kRegionBytes;
// The machine may be busy with other work: the ratios take the median of a few runs.
constexpr int kRepetitions = 3;
constexpr unsigned int kBlockSize = 4096;
constexpr size_t kStagingBytes = 1 << 20;

constexpr char kProgram[] = "snapshot_bench";

// One origin, a disk over a back-end with a mounted file system, filled with data, and its twin:
// the same kind of disk with the same data, which only the baselines use.
struct origin_env {
  const char *backend;
  struct agent_origin o, twin;
  struct blockio *h = nullptr, *twin_h = nullptr;  // read-write, for the benchmarks' writes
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

std::string image_of(const char *name) {
  return scratch + "/" + name + ".img";
}

void make_disk(const char *name, bool file, bool mount, struct agent_origin *o,
               struct blockio **h) {
  std::string image = image_of(name);
  agent_origin_config config;
  config.sectors = kRegionBytes / SECTOR_SIZE;
  config.image = file ? image.c_str() : nullptr;
  if (agent_origin_create(&bench_agent, config, o))
    agent_die(kProgram, "cannot create the %s disk", name);
  std::vector<char> fill(kReadBytes);
  std::mt19937_64 rng(11);
  for (size_t off = 0; off < kRegionBytes; off += fill.size()) {
    for (size_t i = 0; i < fill.size(); i += 8) {
      unsigned long long w = rng();
      memcpy(&fill[i], &w, 8);
    }
    if (sim_disk_write(o->disk, off / SECTOR_SIZE, fill.data(), fill.size()))
      agent_die(kProgram, "cannot fill the %s disk", name);
  }
  if (mount && simfs_mount(o->dev, kBlockSize, 0, &o->fs))
    agent_die(kProgram, "cannot mount the %s", name);
  *h = blockio_open(o->dev, FMODE_READ | FMODE_WRITE);
  if (IS_ERR(*h) || blockio_flush(*h))
    agent_die(kProgram, "cannot open the %s disk", name);
}

void setup_env(origin_env *env, bool file) {
  make_disk("origin", file, true, &env->o, &env->h);
  make_disk("twin", file, false, &env->twin, &env->twin_h);
}

void teardown_env(origin_env *env, bool file) {
  blockio_close(env->h);
  blockio_close(env->twin_h);
  agent_origin_destroy(&bench_agent, &env->o);
  agent_origin_destroy(&bench_agent, &env->twin);
  if (file) {
    unlink(image_of("origin").c_str());
    unlink(image_of("twin").c_str());
  }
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

// Untimed reads of [from, to) of a device. Reads of preserved blocks queue behind their copies,
// so after a read of a whole snapshot device the worker has stored every block preserved.
void read_range(dev_t dev, size_t from, size_t to) {
  struct blockio *h = blockio_open(dev, FMODE_READ);
  if (IS_ERR(h))
    agent_die(kProgram, "cannot open a device for reading");
  std::vector<char> buf(kReadBytes);
  for (size_t off = from; off < to; off += kReadBytes)
    if (blockio_pread(h, buf.data(), kReadBytes, (loff_t)off) != (ssize_t)kReadBytes)
      agent_die(kProgram, "read failed");
  blockio_close(h);
}

// The kinds of I/O a case alternates. Writes go through the disks' shared handles; every thread
// reads through handles of its own.
enum io_target {
  TWIN_WRITES,
  ORIGIN_WRITES,
  TWIN_READS,
  TWIN_READS_4K,
  ORIGIN_READS,
  SNAPSHOT_READS
};

struct io_kind {
  const char *name;  // its rate's counter, and the ratios' terms
  io_target target;
};

struct bench_case {
  const char *name;
  bool write;
  bool sessions;               // false: the origin against its twin, with no session on either
  bool preserve;               // every block preserved before the timing
  size_t turn_bytes;           // moved by all threads together in one kind's turn
  std::vector<io_kind> kinds;  // the baseline first
};

const bench_case cases[] = {
    // What the pairing itself is worth: the origin and its twin with no session, which ought to
    // come out even.
    {"origin_write",
     true,
     false,
     false,
     kWriteTurnBytes,
     {{"twin", TWIN_WRITES}, {"origin", ORIGIN_WRITES}}},
    {"origin_read",
     false,
     false,
     false,
     kReadTurnBytes,
     {{"twin", TWIN_READS}, {"origin", ORIGIN_READS}}},
    // Every write of the one pass over the origin meets blocks the sessions have not preserved
    // yet.
    {"origin_write_first",
     true,
     true,
     false,
     kFirstWriteTurnBytes,
     {{"baseline", TWIN_WRITES}, {"writes", ORIGIN_WRITES}}},
    {"origin_write_preserved",
     true,
     true,
     true,
     kWriteTurnBytes,
     {{"baseline", TWIN_WRITES}, {"writes", ORIGIN_WRITES}}},
    // The twin read in bios of the snapshot device's size too: what a snapshot read would cost if
    // the driver's own steps per request cost nothing.
    {"snapshot_read_untouched",
     false,
     true,
     false,
     kReadTurnBytes,
     {{"origin", TWIN_READS}, {"origin_4k", TWIN_READS_4K}, {"snapshot", SNAPSHOT_READS}}},
    {"snapshot_read_preserved",
     false,
     true,
     true,
     kReadTurnBytes,
     {{"origin", TWIN_READS}, {"snapshot", SNAPSHOT_READS}}},
};

// What a registered benchmark runs.
struct bench_target {
  origin_env *env;
  const scale *sc;
  const bench_case *c;
};

// The running case's sessions, snapshot devices, turn barrier and time per kind: made by its
// first thread before the timed loop (which starts on a barrier of all its threads), and read by
// the others inside it.
std::vector<std::unique_ptr<session>> case_sessions;
std::vector<dev_t> case_snap_devs;
std::unique_ptr<std::barrier<>> turn_barrier;
std::vector<double> case_seconds;  // per kind; changed by the first thread between turns

void bm_case(benchmark::State &state, const bench_target *t) {
  const bench_case &c = *t->c;
  const size_t threads = (size_t)state.threads(), me = (size_t)state.thread_index();
  if (me == 0) {
    case_snap_devs.clear();
    for (int i = 0; c.sessions && i < t->sc->sessions; i++) {
      case_sessions.push_back(std::make_unique<session>(t->env));
      case_snap_devs.push_back(agent_snap_dev(case_sessions.back()->s.id));
    }
    if (c.preserve) {
      write_region(t->env->h);
      for (dev_t dev : case_snap_devs)
        read_range(dev, 0, kRegionBytes);
    }
    turn_barrier = std::make_unique<std::barrier<>>((std::ptrdiff_t)threads);
    case_seconds.assign(c.kinds.size(), 0);
  }
  const size_t unit = c.write ? kWriteBytes : kReadBytes;
  const size_t slice = kRegionBytes / threads, base = me * slice;
  const size_t turn_ops = c.turn_bytes / threads / unit;
  const size_t total_ops = (c.write ? kRegionBytes : kReadPasses * kRegionBytes) / threads / unit;
  std::vector<char> buf(unit);

  for (auto _ : state) {
    std::vector<struct blockio *> hs;
    for (const io_kind &k : c.kinds) {
      struct blockio *h = nullptr;
      switch (k.target) {
        case TWIN_WRITES:
          h = t->env->twin_h;
          break;
        case ORIGIN_WRITES:
          h = t->env->h;
          break;
        case TWIN_READS:
        case TWIN_READS_4K:
        case ORIGIN_READS:
        case SNAPSHOT_READS:
          h = blockio_open(k.target == SNAPSHOT_READS ? case_snap_devs.front()
                           : k.target == ORIGIN_READS ? t->env->o.dev
                                                      : t->env->twin.dev,
                           FMODE_READ);
          if (IS_ERR(h))
            agent_die(kProgram, "cannot open the device for %s", k.name);
          h->bio_bytes = k.target == TWIN_READS_4K ? kBlockSize : 0;
          break;
      }
      hs.push_back(h);
    }
    take_turns(*turn_barrier, me == 0, c.kinds.size(), total_ops, turn_ops, case_seconds.data(),
               [&](size_t k, size_t i) {
                 loff_t off = (loff_t)(base + i * unit % slice);
                 ssize_t done = c.write ? blockio_pwrite(hs[k], write_data.data(), unit, off)
                                        : blockio_pread(hs[k], buf.data(), unit, off);
                 if (done != (ssize_t)unit)
                   agent_die(kProgram, "%s failed at %lld", c.kinds[k].name, (long long)off);
               });
    double total = 0;
    for (double s : case_seconds)
      total += s;
    state.SetIterationTime(total);
    for (size_t k = 0; k < c.kinds.size(); k++)
      if (!c.write)
        blockio_close(hs[k]);
  }

  if (me != 0)
    return;
  // What the case left dirty in the host's page cache is not written back during the next one.
  blockio_flush(t->env->h);
  blockio_flush(t->env->twin_h);
  const double bytes = (double)(total_ops * threads * unit);
  for (size_t k = 0; k < c.kinds.size(); k++) {
    state.counters[std::string(c.kinds[k].name) + "/s"] = bytes / case_seconds[k];
    for (size_t d = 0; d < k; d++)
      state.counters[std::string(c.kinds[k].name) + "/" + c.kinds[d].name] =
          case_seconds[d] / case_seconds[k];
  }
  case_sessions.clear();
  turn_barrier.reset();
}

void print_ratios(const std::map<std::string, double> &values) {
  // The goals differ by back-end: a memory disk's own I/O costs next to nothing, so the driver's
  // fixed steps weigh more against it.
  struct ratio {
    const char *label, *bench, *counter;
    double target[2];  // memory, file
  } ratios[] = {
      // No targets: the pairing's own error.
      {"origin writes / twin writes, no session", "origin_write", "origin/twin", {0, 0}},
      {"origin reads / twin reads, no session", "origin_read", "origin/twin", {0, 0}},
      {"rewrites / baseline writes", "origin_write_preserved", "writes/baseline", {0.95, 0.95}},
      {"first writes / baseline writes", "origin_write_first", "writes/baseline", {0.2, 0.33}},
      {"snapshot untouched reads / origin reads",
       "snapshot_read_untouched",
       "snapshot/origin",
       {0.5, 0.8}},
      {"snapshot preserved reads / origin reads",
       "snapshot_read_preserved",
       "snapshot/origin",
       {0.3, 0.5}},
      // No targets: these split the untouched reads' gap into what 4 KiB requests cost by
      // themselves and what the driver's steps per request add.
      {"origin reads in 4 KiB bios / origin reads",
       "snapshot_read_untouched",
       "origin_4k/origin",
       {0, 0}},
      {"snapshot untouched reads / origin reads in 4 KiB bios",
       "snapshot_read_untouched",
       "snapshot/origin_4k",
       {0, 0}},
  };
  printf("\n%-60s", "Ratio (target)");
  for (const origin_env &env : envs)
    printf(" %16s", env.backend);
  printf("\n");
  for (const scale &sc : scales) {
    for (const ratio &r : ratios) {
      auto value = [&](const origin_env &env) {
        return values.find(std::string(env.backend) + "/" + r.bench + sc.suffix + " " + r.counter);
      };
      if (value(envs[0]) == values.end() && value(envs[1]) == values.end())
        continue;
      std::string label =
          std::string(r.label) + (*sc.suffix ? " " : "") + (*sc.suffix ? sc.suffix + 1 : "");
      printf("%-60s", label.c_str());
      for (size_t e = 0; e < std::size(envs); e++) {
        auto it = value(envs[e]);
        if (it == values.end()) {
          printf(" %16s", "-");
          continue;
        }
        double v = it->second;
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
      for (const bench_case &c : cases)
        if (c.sessions || sc.sessions == 1)
          targets.push_back({&env, &sc, &c});
  for (const bench_target &t : targets) {
    std::string name = std::string(t.env->backend) + "/" + t.c->name + t.sc->suffix;
    auto *b = benchmark::RegisterBenchmark(name.c_str(), bm_case, &t);
    b->Iterations(1)->Threads(t.sc->threads)->Repetitions(kRepetitions);
    b->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.values);
  benchmark::Shutdown();

  agent_close(&bench_agent);
  agent_unload(&bench_agent);
  teardown_env(&envs[0], false);
  teardown_env(&envs[1], true);
  rmdir(scratch.c_str());
  return 0;
}

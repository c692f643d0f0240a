// What a backup costs, in one run: a full backup of an origin against a plain sequential read of
// the same origin (the ratio is the backup's overhead: the snapshot device, the repository's
// checksums and writes, the verification), and an incremental backup after 1% of the origin's
// blocks changed against the full one, in time and in bytes. The origin is a memory disk with a
// file system mounted; the repository is a directory of $TMPDIR. The table comes last.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/backup.h"
#include "agent/change_stream.h"
#include "agent/repository.h"
#include "bench/bench_start.h"
#include "host/simfs.h"
#include "platform/printk.h"

namespace {

constexpr uint64_t kOriginBytes = 256 << 20;
constexpr unsigned int kBlockSize = 4096;
// Must divide kOriginBytes, as the sequential read counts a short transfer as a failure: 256 MiB
// in 4 MiB reads is exactly 64 of them.
constexpr size_t kReadBytes = 4 << 20;
// Must stay at 2 or more: the library computes no median from a single repetition, and the table
// is built from medians alone.
constexpr int kRepetitions = 3;
constexpr char kProgram[] = "backup_bench";

std::string scratch;
struct agent bench_agent;
struct agent_origin origin;
struct change_stream stream;

// Without the stream a backup has no record of changes to work from, which is how the full-backup
// benchmark asks for a full one every time.
struct backup_config config(bool incremental) {
  struct backup_config c;
  c.origin_name = "origin";
  c.origin_key = "disk:origin";
  c.origin = origin.dev;
  c.origin_bytes = kOriginBytes;
  c.block_size = kBlockSize;
  c.backing_base = scratch + "/backing";
  c.stream = incremental ? &stream : nullptr;
  c.read_bytes = kReadBytes;
  return c;
}

// A new repository, empty.
void fresh_repo(struct repo *r) {
  // The directory may not exist yet, so the result of the removal is dropped. A repository opened
  // here earlier must be closed first, since its files are deleted.
  std::error_code ignored;
  std::filesystem::remove_all(scratch + "/repo", ignored);
  std::string err;
  if (repo_open(scratch + "/repo", true, r, &err))
    agent_die(kProgram, "%s", err.c_str());
}

// A backup with the change stream (`incremental`) or without; it must come out `full` or not.
void run_backup(struct repo *r, bool incremental, bool full, struct backup_report *rep) {
  if (backup_run(&bench_agent, r, config(incremental), rep))
    agent_die(kProgram, "the backup failed: %s", rep->error.c_str());
  // A backup of the wrong kind would put a plausible but meaningless time in the table, so it ends
  // the run.
  if (rep->full != full)
    agent_die(kProgram, "the backup is %s: %s", rep->full ? "full" : "incremental",
              rep->reason.c_str());
}

void bm_sequential_read(benchmark::State &state) {
  std::vector<char> buf(kReadBytes);
  struct transport_dev *d;
  if (agent_dev_open(&bench_agent, origin.dev, FMODE_READ, &d))
    agent_die(kProgram, "cannot open the origin");
  for (auto _ : state)
    for (uint64_t off = 0; off < kOriginBytes; off += kReadBytes)
      if (agent_dev_pread(&bench_agent, d, buf.data(), kReadBytes, (loff_t)off) !=
          (ssize_t)kReadBytes)
        agent_die(kProgram, "cannot read the origin");
  agent_dev_close(&bench_agent, d);
  state.SetBytesProcessed((int64_t)(state.iterations() * kOriginBytes));
}

// Only the backup itself is timed; making the empty repository and closing it fall in the pauses.
// Each iteration needs a new repository so that nothing stored before can shorten the work.
void bm_full_backup(benchmark::State &state) {
  struct repo r;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_repo(&r);
    state.ResumeTiming();
    struct backup_report rep;
    run_backup(&r, false, true, &rep);
    // Assigned, not added up: the counter keeps the last iteration's bytes.
    state.counters["stored"] = (double)rep.bytes_stored;
    state.PauseTiming();
    repo_close(&r);
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * kOriginBytes));
}

// Each iteration: 1% of the blocks rewritten through the file system, then an incremental
// backup on the full one.
void bm_incremental_1pct(benchmark::State &state) {
  struct repo r;
  fresh_repo(&r);
  struct backup_report rep;
  // Given the stream although it must come out full, so that the later backups can build on it. It
  // runs before the loop and is therefore not timed.
  run_backup(&r, true, true, &rep);  // the first of the origin
  // A fixed seed, so each repetition rewrites the same sequence of blocks with the same bytes.
  std::mt19937_64 rng(1);
  std::vector<char> block(kBlockSize);
  const uint64_t blocks = kOriginBytes / kBlockSize;
  uint64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // 65536 blocks / 100 gives 655 writes. Picks may repeat, so slightly fewer distinct blocks can
    // change.
    for (uint64_t i = 0; i < blocks / 100; i++) {
      for (char &c : block)
        c = (char)rng();
      // The remainder is taken first, then scaled to a block-aligned offset inside the origin:
      // block 3 becomes 12288.
      if (simfs_write(origin.fs, (loff_t)(rng() % blocks * kBlockSize), block.data(), kBlockSize) !=
          (ssize_t)kBlockSize)
        agent_die(kProgram, "cannot write the origin");
    }
    state.ResumeTiming();
    run_backup(&r, true, false, &rep);
    stored += rep.bytes_stored;
  }
  // The mean per iteration, since the bytes were summed over all of them.
  state.counters["stored"] = (double)stored / (double)state.iterations();
  repo_close(&r);
  // Counts the whole origin, not the changed 1%, so the rate is comparable with the full backup's.
  state.SetBytesProcessed((int64_t)(state.iterations() * kOriginBytes));
}

// Prints the usual console report and also keeps each benchmark's median for print_table, which
// runs after the last benchmark.
class table_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &r : reports) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median" || r.error_occurred)
        continue;
      // The adjusted time is per iteration in the benchmark's unit, milliseconds as main registers
      // it: 2500 becomes 2.5 s. The function name is the key because it lacks the suffixes the
      // library adds for iterations and repetitions.
      seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1e3;
      auto it = r.counters.find("stored");
      if (it != r.counters.end())
        stored[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> seconds, stored;  // per run, median
};

void print_table(const table_reporter &t) {
  const double mib = kOriginBytes / double(1 << 20);
  printf("\n%-36s %10s %10s %12s %10s\n", "Origin of 256 MiB", "seconds", "MiB/s", "stored MiB",
         "/ full");
  // Zero stands for a benchmark that left no median; the divisions below check for it.
  double full = t.seconds.count("full_backup") ? t.seconds.at("full_backup") : 0;
  double read = t.seconds.count("sequential_read") ? t.seconds.at("sequential_read") : 0;
  for (const char *name : {"sequential_read", "full_backup", "incremental_1pct"}) {
    if (!t.seconds.count(name)) {
      printf("%-36s %10s\n", name, "-");
      continue;
    }
    double s = t.seconds.at(name);
    printf("%-36s %10.3f %10.1f", name, s, mib / s);
    if (t.stored.count(name))
      printf(" %12.2f", t.stored.at(name) / (1 << 20));
    else
      printf(" %12s", "-");
    // Time relative to the full backup: 0.5 s against 2 s prints 0.250x. Without a full backup it
    // prints 0.000x.
    printf(" %9.3fx\n", full > 0 ? s / full : 0);
  }
  // Both handle the same bytes, so the ratio of throughputs is the inverse ratio of times: a 1 s
  // read and a 2 s backup give 0.500.
  if (full > 0 && read > 0)
    printf("full backup throughput / sequential read throughput: %.3f\n", read / full);
}

}  // namespace

int main(int argc, char **argv) {
  scratch = bench_start(&argc, argv, kProgram, "snx-bbench");

  agent_init(&bench_agent);
  agent_origin_config oc;
  oc.sectors = kOriginBytes / SECTOR_SIZE;
  oc.fs_blocksize = kBlockSize;
  oc.fill = true;
  if (agent_origin_create(&bench_agent, oc, &origin))
    agent_die(kProgram, "cannot make the origin");
  if (agent_load(&bench_agent) || agent_open(&bench_agent) < 0)
    agent_die(kProgram, "cannot load the driver");
  // Started before the benchmarks run, because the incremental one hands this stream to its
  // backups.
  change_stream_start(&stream, &bench_agent, origin.dev, kOriginBytes, kBlockSize);

  // These names are also the keys print_table looks up, so a rename has to be made in both places.
  for (auto *b : {benchmark::RegisterBenchmark("sequential_read", bm_sequential_read),
                  benchmark::RegisterBenchmark("full_backup", bm_full_backup),
                  benchmark::RegisterBenchmark("incremental_1pct", bm_incremental_1pct)})
    b->Iterations(3)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  table_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter);
  benchmark::Shutdown();

  // Undone in the reverse order of the setup: the stream uses the agent, and the origin was made
  // before the driver was loaded.
  change_stream_stop(&stream);
  agent_close(&bench_agent);
  agent_unload(&bench_agent);
  agent_origin_destroy(&bench_agent, &origin);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}

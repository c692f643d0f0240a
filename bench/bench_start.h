// What every benchmark program does first: Google Benchmark takes its own options, the kernel
// log echoes errors to stderr, and the program gets a private scratch directory; and what the
// programs that time a case against its baseline in turns, and print a table of medians, share.
#ifndef SNX_BENCH_BENCH_START_H
#define SNX_BENCH_BENCH_START_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "platform/printk.h"

// The scratch directory, "<name>-XXXXXX" under $TMPDIR (default /tmp), made for `program`; exits
// with status 1 on an option it does not know, and dies when the directory cannot be made.
inline std::string bench_start(int *argc, char **argv, const char *program, const char *name) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv))
    exit(1);
  klog_set_echo(LOGLEVEL_ERR, stderr);
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data()))
    agent_die(program, "cannot make a temporary directory");
  return dir.data();
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the kinds of I/O of a case in turns on all of its threads: for each span of `turn` of
// the calling thread's `total` I/Os, each kind in order does that span on every thread at once,
// between two waits on `barrier` (of all the threads), and the first thread adds the turn's
// time to seconds[kind]. `io(kind, i)` does the thread's i-th I/O of that kind. Returns once the
// first thread's last time is in. May sleep.
template <typename Io>
void take_turns(std::barrier<> &barrier, bool first, size_t kinds, size_t total, size_t turn,
                double *seconds, Io io) {
  for (size_t at = 0; at < total; at += turn) {
    size_t end = std::min(at + turn, total);
    for (size_t k = 0; k < kinds; k++) {
      barrier.arrive_and_wait();
      auto t0 = std::chrono::steady_clock::now();
      for (size_t i = at; i < end; i++)
        io(k, i);
      barrier.arrive_and_wait();
      if (first)
        seconds[k] += seconds_since(t0);
    }
  }
  barrier.arrive_and_wait();
}

// The console output as usual, keeping each benchmark's median counters, by "<benchmark name>
// <counter name>", for the table a program prints at the end.
class median_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &r : reports)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
        for (const auto &[name, counter] : r.counters)
          values[r.run_name.function_name + " " + name] = counter.value;
  }
  std::map<std::string, double> values;
};

#endif  // SNX_BENCH_BENCH_START_H

// What every benchmark program does first: Google Benchmark takes its own options, the kernel
// log echoes errors to stderr, and the program gets a private scratch directory; and what the
// programs that print a table of medians report through.
#ifndef SNX_BENCH_BENCH_START_H
#define SNX_BENCH_BENCH_START_H

#include <benchmark/benchmark.h>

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

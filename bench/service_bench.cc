// What going through snxd costs an agent, in one run: a command's round trip (GetVersion) and
// snapshot-device reads, by an agent in the driver's process (the baseline) and by one that
// reaches the same driver through the service's socket. The service runs in this process, so
// both agents meet the same driver, disk and session; the served one still goes through the
// socket, the peer checks, a task acting for its thread and the user copies across processes'
// memory (of this process, through process_vm_readv/writev). The ratios come last.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/socket_transport.h"
#include "bench/bench_start.h"
#include "control/snxdriver.h"
#include "libsnx/snx.h"
#include "platform/printk.h"
#include "service/server.h"

namespace {

constexpr size_t kOriginBytes = 64 << 20;
constexpr size_t kReadBytes = 1 << 20;
constexpr int kRepetitions = 3;
constexpr char kProgram[] = "service_bench";

struct agent local_agent, served_agent;
dev_t snapshot_dev;
std::vector<char> read_buf(kReadBytes);

struct agent *agent_of(const benchmark::State &state) {
  return state.range(0) ? &served_agent : &local_agent;
}

void bm_command(benchmark::State &state) {
  struct agent *a = agent_of(state);
  for (auto _ : state) {
    struct version_info vi = {};
    if (a->transport->ctl_ioctl(a->ctl, IOCTL_GET_VERSION, &vi) < 0) {
      state.SkipWithError("GetVersion failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void bm_snapshot_read(benchmark::State &state) {
  struct agent *a = agent_of(state);
  struct transport_dev *d;
  if (agent_dev_open(a, snapshot_dev, FMODE_READ, &d)) {
    state.SkipWithError("cannot open the snapshot device");
    return;
  }
  loff_t pos = 0;
  for (auto _ : state) {
    if (agent_dev_pread(a, d, read_buf.data(), kReadBytes, pos) != (ssize_t)kReadBytes) {
      state.SkipWithError("snapshot read failed");
      break;
    }
    pos = (pos + (loff_t)kReadBytes) % (loff_t)kOriginBytes;
  }
  agent_dev_close(a, d);
  state.SetBytesProcessed((int64_t)(state.iterations() * kReadBytes));
}

// The console output as usual, keeping each benchmark's median rate for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &r : reports) {
      for (const char *counter : {"items_per_second", "bytes_per_second"}) {
        auto it = r.counters.find(counter);
        if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred &&
            it != r.counters.end())
          rates[r.run_name.function_name + "/" + r.run_name.args] = it->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char **argv) {
  std::string scratch = bench_start(&argc, argv, kProgram, "snx-bench");

  agent_init(&local_agent);
  struct agent_origin origin;
  struct agent_origin_config config;
  config.sectors = kOriginBytes / SECTOR_SIZE;
  config.fs_blocksize = 4096;
  config.fill = true;
  if (agent_load(&local_agent) || agent_origin_create(&local_agent, config, &origin) ||
      agent_open(&local_agent) < 0)
    agent_die(kProgram, "cannot set up the driver and its origin");
  struct agent_session session;
  if (agent_start(&local_agent, origin.dev, USER_SPACE_FILE, scratch + "/backing", &session) ||
      agent_open_backing(&local_agent, &session))
    agent_die(kProgram, "cannot start the session");
  agent_staging staging(1 << 20);
  agent_worker worker;
  agent_lend_worker(&local_agent, &worker,
                    agent_worker_info(session.id, 0, session.backing_fd, &staging));
  if (agent_wait_started(&local_agent, session.id) < 0)
    agent_die(kProgram, "the worker did not start");
  snapshot_dev = agent_snap_dev(session.id);

  struct server_config sc;
  sc.socket_path = scratch + "/snxd.sock";
  struct server *srv = server_start(sc);
  if (!srv)
    agent_die(kProgram, "cannot start the service");
  snx_set_socket(sc.socket_path.c_str());
  agent_init(&served_agent, &socket_transport);
  if (agent_open(&served_agent) < 0)
    agent_die(kProgram, "cannot open the control device through the service");

  for (int served = 0; served < 2; served++) {
    benchmark::RegisterBenchmark("command_roundtrip", bm_command)
        ->Arg(served)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
    benchmark::RegisterBenchmark("snapshot_read", bm_snapshot_read)
        ->Arg(served)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n%-44s %10s\n", "Ratio (through the service / in-process)", "");
  for (const char *name : {"command_roundtrip", "snapshot_read"}) {
    auto served = reporter.rates.find(std::string(name) + "/1");
    auto local = reporter.rates.find(std::string(name) + "/0");
    if (served == reporter.rates.end() || local == reporter.rates.end() || local->second <= 0)
      printf("%-44s %10s\n", name, "-");
    else
      printf("%-44s %9.3fx\n", name, served->second / local->second);
  }
  benchmark::Shutdown();

  agent_close(&served_agent);
  server_stop(srv, 5000);
  agent_stop(&local_agent, session.id);
  agent_worker_join(&worker);
  close(session.backing_fd);
  unlink(session.backing_path.c_str());
  agent_close(&local_agent);
  agent_unload(&local_agent);
  agent_origin_destroy(&local_agent, &origin);
  rmdir(scratch.c_str());
  return 0;
}

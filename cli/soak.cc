// The soak's origins, its command line, and the run that starts every thread, drives the rounds
// and prints the table.
#include "cli/soak.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "cli/sector_format.h"
#include "cli/soak_state.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"
#include "platform/sched.h"

namespace soak_internal {

// Builds each origin in turn: a disk, sectors filled with seq 0, then a file system mounted on the
// partition. On a failure the half-made origin is still pushed to s->origins, so that cleanup()
// reaches it too.
bool make_origins(struct soak *s) {
  // With 512-byte sectors, the default 8 MiB gives 16384 sectors, and 4096-byte blocks make that
  // 2048 blocks.
  const uint64_t sectors = s->opt.size_mib * kMiB / SECTOR_SIZE;
  std::vector<unsigned char> buf(kMiB);
  for (int i = 0; i < s->opt.origins; i++) {
    auto o = std::make_unique<struct origin>();
    o->index = i;
    agent_origin_config config;
    config.sectors = sectors;
    config.partition_start = kPartitionStart;
    // The disk ends exactly where the partition does.
    config.disk_sectors = kPartitionStart + sectors;
    struct agent_origin made;
    if (agent_origin_create(cli_agent(), config, &made)) {
      fprintf(stderr, "snxctl: cannot create origin disk %d\n", i);
      s->origins.push_back(std::move(o));
      return false;
    }
    o->disk = made.disk;
    o->dev = made.dev;
    snprintf(o->name, sizeof(o->name), "%s1", sim_disk_name(o->disk));
    o->sectors = sectors;
    o->blocks = sectors * SECTOR_SIZE / s->opt.block_size;
    // Matches the seq 0 written by the fill below, so check_round() accepts sectors that no writer
    // has reached yet.
    o->table.assign(sectors, 0);
    o->block_locks.reset(new std::mutex[o->blocks]);
    for (uint64_t sec = 0; sec < sectors;) {
      uint64_t n = std::min<uint64_t>(buf.size() / SECTOR_SIZE, sectors - sec);
      for (uint64_t k = 0; k < n; k++)
        make_sector(&buf[k * SECTOR_SIZE], (uint32_t)i, sec + k, KIND_ORIGIN, 0);
      // The disk offset includes kPartitionStart, while the sector number stored in the data
      // counts from the partition's start, as check_sector() expects. The fill goes straight to
      // the disk, before any file system is mounted on it.
      if (sim_disk_write(o->disk, kPartitionStart + sec, buf.data(), n * SECTOR_SIZE)) {
        fprintf(stderr, "snxctl: cannot fill %s\n", o->name);
        s->origins.push_back(std::move(o));
        return false;
      }
      sec += n;
    }
    int ret = simfs_mount(o->dev, s->opt.block_size, 0, &o->fs);
    if (ret) {
      // cleanup() passes o->fs on, so it must not keep anything from a mount that failed.
      o->fs = nullptr;
      fprintf(stderr, "snxctl: cannot mount a file system on %s: %s\n", o->name, strerror(-ret));
      s->origins.push_back(std::move(o));
      return false;
    }
    s->origins.push_back(std::move(o));
  }
  return true;
}

// Needs every soak thread gone: run() either returns before it starts one or joins them all. A
// failing step does not stop the later ones; it only turns the result into EXIT_FAILED.
int cleanup(struct soak *s) {
  int status = EXIT_OK;
  // Negative when the device was never opened, or when reload() could not open it again.
  if (s->ctl >= 0 && driver_close(s->ctl))
    status = EXIT_FAILED;
  for (auto &o : s->origins) {
    struct agent_origin made = {o->disk, o->fs, o->dev};
    int ret = agent_origin_destroy(cli_agent(), &made);
    if (ret) {
      fprintf(stderr, "snxctl: cannot unmount %s: %s\n", o->name, strerror(-ret));
      status = EXIT_FAILED;
    }
  }
  // rmdir() removes only an empty directory, so a file left behind in it fails the soak.
  if (!s->dir.empty() && rmdir(s->dir.c_str())) {
    fprintf(stderr, "snxctl: cannot remove %s: %s\n", s->dir.c_str(), strerror(errno));
    status = EXIT_FAILED;
  }
  return status;
}

int run(struct soak *s) {
  if (!make_temp_dir("snxctl-soak", &s->dir) || !make_origins(s))
    return EXIT_FAILED;
  s->ctl = driver_open();
  if (s->ctl < 0)
    return EXIT_FAILED;
  // Each fault is a count of one that the thread planting it takes back to 0, so it strikes once.
  // Any other value plants nothing.
  const char *fault = getenv("SNXCTL_SOAK_FAULT");
  if (fault && !strcmp(fault, "snapshot-read"))
    s->fault_read = 1;
  if (fault && !strcmp(fault, "change-record"))
    s->fault_record = 1;

  const steady::time_point begin = steady::now();
  const steady::time_point deadline = begin + std::chrono::duration_cast<steady::duration>(
                                                  std::chrono::duration<double>(s->opt.duration));
  std::vector<std::thread> threads;
  for (int i = 0; i < s->opt.writers; i++)
    threads.emplace_back(writer_run, s, i);
  for (auto &o : s->origins)
    threads.emplace_back(agent_run, s, o.get());
  threads.emplace_back(churn_run, s);
  // These three stay out of `threads` because the shutdown below must end them one at a time, in a
  // fixed order.
  std::thread fetcher(fetcher_run, s);
  std::thread signaller(signaller_run, s);
  std::thread watchdog(watchdog_run, s, begin);

  const bool tty = isatty(STDERR_FILENO) == 1;
  steady::time_point next_round = begin + kRound, next_line = begin + std::chrono::seconds(1);
  // A duration of 0 skips the loop, leaving only the final check_round() after the threads have
  // ended.
  for (int round = 0; !s->stop && steady::now() < deadline; round++) {
    // Capped at the deadline so that the last wait does not overrun it. After a slow round
    // next_round may already be past; the sleep then returns at once and the rounds catch up.
    std::this_thread::sleep_until(std::min(next_round, deadline));
    next_round += kRound;
    // Rounds 3, 7, 11 and so on reload. ErrorCTS falls on rounds 6, 13 and 20 inside
    // round_check(), but round 27 is a reload, so it goes without one.
    if ((round + 1) % kReloadRounds == 0)
      reload(s);
    else
      round_check(s, round);
    if (!s->opt.quiet && steady::now() >= next_line) {
      progress(s, std::chrono::duration<double>(steady::now() - begin).count(), tty);
      // Skips the seconds a long round used up: with a line due at 3 s and the time now 5.4 s, the
      // next is due at 6 s, not three at once.
      while (next_line <= steady::now())
        next_line += std::chrono::seconds(1);
    }
  }

  // The flag goes up first; stopping the gates then wakes whoever waits in enter(), which returns
  // false. The fetch gate stays usable until the signaller has ended.
  s->stop = true;
  s->agent_gate.stop();
  s->writers_gate.stop();
  for (std::thread &t : threads)
    t.join();
  // The signaller sends to s->fetch_task, the fetcher's own task, so it must end while the fetcher
  // still runs.
  signaller.join();
  s->fetch_gate.stop();
  // The fetcher may be asleep in a batch that never fills. One unblock could come just before it
  // falls asleep and be lost on it, so the call repeats until the fetcher reports that it is done.
  while (!s->fetcher_done) {
    unblock(s);
    std::this_thread::sleep_for(milliseconds(1));
  }
  fetcher.join();
  flush_signals(current);
  // Covers the writes since the last round. No gate is closed for it, since the writers and the
  // fetcher have been joined.
  check_round(s);
  // Set only after the last check, so that the watchdog still guards that check, and before the
  // table, so that only one of the two threads prints it.
  s->finished = true;
  watchdog.join();
  double elapsed = std::chrono::duration<double>(steady::now() - begin).count();
  // Brings the line that was redrawn in place up to its final counts, then ends it so that the
  // table starts on a fresh line.
  if (!s->opt.quiet && tty) {
    progress(s, elapsed, tty);
    fputc('\n', stderr);
  }
  print_table(s, elapsed);
  if (s->interrupted) {
    fprintf(stderr, "snxctl: soak: interrupted by %s\n", strsignal(s->interrupted));
    return EXIT_FAILED;
  }
  // Expected refusals do not count here; a single mismatch or unexpected error is enough to fail.
  return sum_of(s, &op_stat::mismatches) || sum_of(s, &op_stat::errors) ? EXIT_FAILED : EXIT_OK;
}

}  // namespace soak_internal

// The options are bound to the fields of *opt, which must therefore outlive the parse. An option
// that is not given leaves the default from soak_options.
CLI::App *soak_command(CLI::App *parent, struct soak_options *opt) {
  using namespace soak_internal;
  CLI::App *cmd = parent->add_subcommand(
      "soak", "long mixed use of the driver, every result checked (see below)");
  options_group(cmd, "Soak options");
  cmd->add_option("--duration", opt->duration, "how long to run (default 10)")
      ->type_name("SECONDS")
      ->check(seconds_number())
      ->check(in_range(0.0, kMaxDuration));
  cmd->add_option("--origins", opt->origins,
                  "origin devices, 1 to " + std::to_string(kMaxOrigins) + " (default 3)")
      ->type_name("N")
      ->transform(decimal_number())
      ->check(in_range(1, kMaxOrigins));
  cmd->add_option("--writers", opt->writers,
                  "writer threads, 0 to " + std::to_string(kMaxWriters) + " (default 4)")
      ->type_name("N")
      ->transform(decimal_number())
      ->check(in_range(0, kMaxWriters));
  cmd->add_option("--seed", opt->seed, "seed of the random choices (default 1)")
      ->type_name("N")
      ->transform(decimal_number());
  cmd->add_option(
         "--size", opt->size_mib,
         "size of each origin in MiB, 1 to " + std::to_string(kMaxSizeMiB) + " (default 8)")
      ->type_name("MIB")
      ->transform(decimal_number())
      ->check(in_range(1ULL, (unsigned long long)kMaxSizeMiB));
  cmd->add_option("--block-size", opt->block_size,
                  "file system block size: 512, 1024, 2048 or 4096 (default 4096)")
      ->type_name("BYTES")
      ->transform(decimal_number())
      ->check(one_of<unsigned int>({512, 1024, 2048, 4096}));
  // Makes reload() open writers_gate before the Unload command instead of after the fresh load.
  cmd->add_flag("--unload-under-writes", opt->unload_under_writes,
                "keep the origins' writers going while the module is unloaded\n"
                "and loaded again (by default they wait)");
  cmd->add_flag("-q,--quiet", opt->quiet, "no running count");
  cmd->footer(
      "The soak (snxctl soak [OPTION]...) drives the driver hard for a while and checks\n"
      "everything it sees: writers fill several origins with self-describing sectors,\n"
      "agents start and stop snapshot sessions with I/O workers and read and write the\n"
      "snapshot devices, change records are fetched while the fetches are signalled, and\n"
      "the module is unloaded and reloaded between rounds. Every snapshot read must equal\n"
      "the origin at the freeze (or the agent's own writes), every tracked write must show\n"
      "in the change records unless the driver reported tracking as broken, and each\n"
      "origin must hold what was last written to it. A line per second on standard\n"
      "error, a table on standard output; exit status 0 when every check passed. The\n"
      "driver's own messages, which the soak provokes by the thousand, are not shown.\n"
      "The table's last column counts what the driver is meant to do: refusals (module\n"
      "removal while open, a start after Unload), writes whose loss it reported, and\n"
      "sleeping fetches that a signal ended.");
  return cmd;
}

int soak_main(const struct soak_options *opt) {
  auto s = std::make_unique<struct soak_internal::soak>();
  s->opt = *opt;
  // The soak provokes the driver's error messages by the thousand (every write to an origin
  // whose tracking ErrorCTS broke logs one): they stay in the kernel log only.
  klog_set_echo(-1, nullptr);
  // SIGINT, SIGTERM and SIGHUP end the soak early but cleanly, with its table.
  struct soak_internal::soak *sp = s.get();
  // Declared after `s`, so it is destroyed first and its callback cannot outlive the state it
  // writes to. It also stays in place during cleanup().
  struct interrupt_watch watch([sp](int sig) {
    // Stored before `stop`, so that a run ended by the signal finds its number when it chooses the
    // exit status.
    sp->interrupted = sig;
    sp->stop = true;
  });
  int status = soak_internal::run(s.get());
  int cleaned = soak_internal::cleanup(s.get());
  // A failure of the run takes precedence; cleanup's result counts only after a run that passed.
  return status ? status : cleaned;
}

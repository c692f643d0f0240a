// What the soak says: its findings as they come, the running count, the final table, and the
// watchdog that prints the table of a soak that hangs.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cli/cli.h"
#include "cli/sector_format.h"
#include "cli/soak_state.h"

namespace soak_internal {

// Every call raises `reports`, but only the first kMaxReports (20) print; the statistics are kept
// by the callers and go on counting. The text is built in full before one fprintf(), so that
// findings from several threads do not mix within a line. Longer text is cut at 511 characters.
void say(struct soak *s, const char *fmt, ...) {
  if (s->reports++ >= kMaxReports)
    return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  // On a terminal the carriage return writes over the running count, which has no newline of its
  // own.
  fprintf(stderr, "%ssnxctl: soak: %s\n", s->opt.quiet || !isatty(STDERR_FILENO) ? "" : "\r", line);
}

// Takes a positive errno value. The error is counted even when say() has gone silent, so it still
// fails the soak.
void unexpected(struct soak *s, enum op_kind op, const char *what, int err) {
  s->stats[op].errors++;
  say(s, "%s: %s failed: %s", op_names[op], what, strerror(err));
}

namespace {

const char *kind_name(uint32_t kind) {
  return kind == KIND_SNAPSHOT ? "snapshot write" : "origin write";
}

}  // namespace

bool check_sector(struct soak *s, enum op_kind op, const struct origin *o, int snap,
                  uint64_t sector, const unsigned char *p, uint64_t want_seq, uint32_t want_kind) {
  struct found_sector f = read_sector(p);
  const struct sector_head &h = f.head;
  // The checksum comes first, because the header fields of a damaged sector mean nothing.
  if (f.intact && h.sector == sector && h.origin == (uint32_t)o->index && h.seq == want_seq &&
      h.kind == want_kind)
    return true;
  s->stats[op].mismatches++;
  char where[64];
  if (snap)
    snprintf(where, sizeof(where), "snx%d of origin %d (%s)", snap, o->index, o->name);
  else
    snprintf(where, sizeof(where), "origin %d (%s)", o->index, o->name);
  // Reports the most basic fault only: damage, then a sector from the wrong place, then the wrong
  // write. With seq 7 expected, finding 5 is reported as stale and finding 9 as newer than the
  // freeze.
  if (!f.intact)
    say(s, "%s, sector %llu: torn or corrupt (bad checksum); expected seq %llu (%s)", where,
        (unsigned long long)sector, (unsigned long long)want_seq, kind_name(want_kind));
  else if (h.sector != sector || h.origin != (uint32_t)o->index)
    say(s,
        "%s, sector %llu: misplaced, holds sector %llu of origin %u (seq %llu); expected seq "
        "%llu",
        where, (unsigned long long)sector, (unsigned long long)h.sector, h.origin,
        (unsigned long long)h.seq, (unsigned long long)want_seq);
  else
    say(s, "%s, sector %llu: expected seq %llu (%s), found seq %llu (%s): %s", where,
        (unsigned long long)sector, (unsigned long long)want_seq, kind_name(want_kind),
        (unsigned long long)h.seq, kind_name(h.kind),
        h.seq < want_seq ? "stale" : "newer than the freeze");
  return false;
}

// The counters are read one after another, so while threads are running the sum need not match any
// single moment.
unsigned long long sum_of(struct soak *s, std::atomic<unsigned long long> op_stat::*field) {
  unsigned long long n = 0;
  for (struct op_stat &st : s->stats)
    n += (st.*field).load();
  return n;
}

// On a terminal the line is redrawn in place, with trailing spaces to cover remains of a longer
// one; elsewhere each call adds a line.
void progress(struct soak *s, double elapsed, bool tty) {
  fprintf(stderr,
          "%ssoak: %4.0fs  writes %llu  snapshot reads %llu  sessions %llu  records checked "
          "%llu  mismatches %llu  errors %llu%s",
          tty ? "\r" : "", elapsed,
          s->stats[OP_WRITE_FS].count.load() + s->stats[OP_WRITE_RAW].count.load(),
          s->stats[OP_SNAP_READ].count.load(), s->sessions_started.load(),
          s->stats[OP_CHANGE_CHECK].count.load(), sum_of(s, &op_stat::mismatches),
          sum_of(s, &op_stat::errors), tty ? "   " : "\n");
  fflush(stderr);
}

// Called by run() once the threads have ended, or by the watchdog while they may still be
// counting.
void print_table(struct soak *s, double elapsed) {
  printf("soak: %d origins of %llu MiB, %u-byte blocks, %d writers, seed %llu, %.1f s\n",
         s->opt.origins, s->opt.size_mib, s->opt.block_size, s->opt.writers, s->opt.seed, elapsed);
  printf("%-20s %12s %16s %11s %8s %9s\n", "operation", "count", "bytes verified", "mismatches",
         "errors", "expected");
  for (int i = 0; i < OP_COUNT; i++) {
    const struct op_stat &st = s->stats[i];
    printf("%-20s %12llu %16llu %11llu %8llu %9llu\n", op_names[i], st.count.load(),
           st.bytes.load(), st.mismatches.load(), st.errors.load(), st.expected.load());
  }
  unsigned long long mismatches = sum_of(s, &op_stat::mismatches);
  unsigned long long errors = sum_of(s, &op_stat::errors);
  // The same test that decides the exit status in run().
  if (mismatches || errors)
    printf("result: FAILED, %llu mismatches, %llu unexpected errors\n", mismatches, errors);
  else
    printf("result: passed\n");
}

void watchdog_run(struct soak *s, steady::time_point begin) {
  // `seen` and `since` hold the last round count and when it was noticed; each change restarts the
  // kHang wait.
  int seen = s->rounds;
  steady::time_point since = steady::now();
  while (!s->finished) {
    // Also bounds how long run() waits in join() once `finished` is set.
    std::this_thread::sleep_for(milliseconds(200));
    if (s->rounds != seen) {
      seen = s->rounds;
      since = steady::now();
    } else if (steady::now() - since >= kHang && !s->finished) {
      fprintf(stderr, "\nsnxctl: soak: no round completed for %lld s: the driver hangs\n",
              (long long)kHang.count());
      print_table(s, std::chrono::duration<double>(steady::now() - begin).count());
      // _exit() does not flush stdio, so without this a table still buffered would be lost.
      fflush(stdout);
      // Threads stuck in the driver could never be joined, so the process ends here without
      // returning to run() or reaching cleanup().
      _exit(EXIT_FAILED);
    }
  }
}

}  // namespace soak_internal

// What the demo shows: the progress of the snapshot read and the final report.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/demo_state.h"

namespace demo_internal {

// Picks the largest binary unit that does not exceed the value: 1536 gives "1.5 KiB".
std::string human_bytes(unsigned long long bytes) {
  char buf[32];
  if (bytes < kKiB)
    snprintf(buf, sizeof(buf), "%llu bytes", bytes);
  else if (bytes < kMiB)
    snprintf(buf, sizeof(buf), "%.1f KiB", (double)bytes / kKiB);
  else if (bytes < kGiB)
    snprintf(buf, sizeof(buf), "%.1f MiB", (double)bytes / kMiB);
  else
    snprintf(buf, sizeof(buf), "%.2f GiB", (double)bytes / kGiB);
  return buf;
}

void progress::update(int pass, loff_t done, loff_t total, bool writers_running, bool pass_end) {
  steady::time_point now = steady::now();
  if (tty) {
    // The last picture skips the throttle, so the bar that stays on screen is up to date.
    bool final = pass_end && !writers_running;
    if (!final && drawn && now - last < std::chrono::milliseconds(100))
      return;
    constexpr int kWidth = 30;
    // Multiplies before dividing to keep the fraction: 1 MiB of 4 MiB gives 30 / 4 = 7 cells.
    // total must not be 0 and done must not exceed it, or the second memset would get a negative
    // count.
    int filled = (int)(kWidth * done / total);
    char bar[kWidth + 1];
    memset(bar, '#', (size_t)filled);
    memset(bar + filled, '-', (size_t)(kWidth - filled));
    bar[kWidth] = '\0';
    // The carriage return redraws over the old line without erasing it, so the writers' state is
    // padded to cover a longer one.
    fprintf(stderr, "\rreading snx%d [%s] %3d%%  pass %d, %-18s", id, bar,
            (int)(100 * done / total), pass,
            writers_running ? "writers running" : "writers finished");
    fflush(stderr);
    drawn = true;
    last = now;
  } else if (pass_end && (!writers_running || !drawn || now - last >= std::chrono::seconds(1))) {
    // Reached only at the end of a pass: for the first one, for those after the writers have
    // finished, and otherwise at most once a second.
    fprintf(stderr, "snxctl: snx%d read, pass %d, %s\n", id, pass,
            writers_running ? "writers running" : "writers finished");
    drawn = true;
    last = now;
  }
}

void progress::finish() {
  if (tty && drawn)
    fputc('\n', stderr);
}

// Reads the writers' results without a lock, so the writers must have ended.
void report(struct demo *d, const struct stat &backing) {
  const struct snap_shot_request &s = d->started;
  const unsigned int bs = d->opt.block_size;
  unsigned long long writes = 0, written = 0, preserved = 0, chunks = 0;
  for (const writer_stats &w : d->writer_results) {
    writes += w.writes;
    written += w.bytes;
  }
  // With 4096-byte blocks a chunk is 131072 / 4096 = 32 blocks. The block size must not exceed
  // kSlotBytes, or the step would be 0 and the loop below would never advance.
  const unsigned long long chunk_blocks = kSlotBytes / bs;
  // Counts the touched blocks and the chunks holding at least one: with 32 blocks to a chunk,
  // touched blocks 0, 5 and 40 give 3 blocks in 2 chunks. The inner bound ends a short last chunk
  // at the last block.
  for (unsigned long long b = 0; b < d->blocks; b += chunk_blocks) {
    bool chunk = false;
    for (unsigned long long i = b; i < std::min(d->blocks, b + chunk_blocks); i++)
      if (d->touched[i].load(std::memory_order_relaxed)) {
        preserved++;
        chunk = true;
      }
    chunks += chunk;
  }
  printf("origin:           %s, %s in %llu blocks of %u bytes%s\n", d->origin_name,
         human_bytes((unsigned long long)d->origin_bytes).c_str(), d->blocks, bs,
         d->opt.image.empty() ? " (temporary)" : "");
  printf("snapshot:         snx%d\n", s.id);
  printf("freeze:           obtained in %.3f ms, origin frozen for %.3f ms\n",
         (double)s.sec_get_freez * 1e3 + (double)s.nsec_get_freez / 1e6,
         (double)s.sec_froze * 1e3 + (double)s.nsec_froze / 1e6);
  printf("writers:          %d for %.1f s, %llu writes, %s written\n", d->opt.writers,
         d->opt.duration, writes, human_bytes(written).c_str());
  printf("blocks preserved: %llu of %llu, in %llu chunks\n", preserved, d->blocks, chunks);
  printf("backing file:     %s, %llu slots of 128 KiB\n",
         human_bytes((unsigned long long)backing.st_size).c_str(),
         (unsigned long long)backing.st_size / kSlotBytes);
  printf("snapshot read:    %d passes, %s in %.2f s, %.1f MiB/s\n", d->passes,
         human_bytes(d->bytes_read).c_str(), d->read_seconds,
         d->read_seconds > 0 ? (double)d->bytes_read / kMiB / d->read_seconds : 0.0);
  if (d->mismatches)
    printf("verification:     FAILED, %llu blocks differ from the origin at the freeze\n",
           d->mismatches);
  else
    printf("verification:     passed, every block of every pass equals the origin at the freeze\n");
  if (d->opt.keep)
    printf("kept:             %s\n", d->dir.c_str());
}

}  // namespace demo_internal

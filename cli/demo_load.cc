// The demo's load: writers overwrite the origin while the snapshot device is read back, pass
// after pass, and every block is checked against its checksum at the freeze.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/demo_state.h"
#include "cli/random.h"
#include "host/blockio.h"
#include "host/simfs.h"

namespace demo_internal {

namespace {

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

void mark_touched(struct demo *d, loff_t off, size_t len) {
  unsigned int bs = d->opt.block_size;
  for (unsigned long long b = (unsigned long long)off / bs; b <= (off + len - 1) / bs; b++)
    d->touched[b].store(1, std::memory_order_relaxed);
}

// One writer until the deadline: even writers go through the file system (any byte range), odd
// ones straight to the block device (whole sectors, often whole blocks), each with fresh data.
// They stand for the applications of a live system.
void writer_run(struct demo *d, int index, steady::time_point deadline) {
  struct writer_stats *st = &d->writer_results[index];
  const unsigned int bs = d->opt.block_size;
  const bool via_fs = index % 2 == 0;
  struct blockio *h = nullptr;
  if (!via_fs) {
    h = blockio_open(d->origin, FMODE_READ | FMODE_WRITE);
    if (IS_ERR(h)) {
      st->error = (int)PTR_ERR(h);
      h = nullptr;
    }
  }
  random_stream rng{0x9e3779b97f4a7c15ULL * (uint64_t)(index + 1)};
  std::vector<char> buf(4 * bs);
  // Within the file system's whole blocks even on the device: an image's partial last block is
  // left alone, as applications leave it, since the driver cannot copy a block that runs past
  // the end of the device.
  const unsigned long long sectors = (unsigned long long)d->fs_bytes / SECTOR_SIZE;
  const unsigned long long fs_blocks = (unsigned long long)d->fs_bytes / bs;
  // Every writer writes at least once, so that a run always has blocks to preserve.
  for (bool first = true; !st->error && (first || steady::now() < deadline) && !stopping(d);
       first = false) {
    loff_t off;
    size_t len;
    ssize_t ret;
    if (via_fs) {
      len = 1 + rng.next() % std::min<unsigned long long>(3 * bs, (unsigned long long)d->fs_bytes);
      off = (loff_t)(rng.next() % ((unsigned long long)d->fs_bytes - len + 1));
      rng.fill(buf.data(), len);
      ret = simfs_write(d->fs, off, buf.data(), len);
    } else {
      if (rng.next() & 1) {
        unsigned long long count = 1 + rng.next() % std::min<unsigned long long>(4, fs_blocks);
        off = (loff_t)(rng.next() % (fs_blocks - count + 1) * bs);
        len = count * bs;
      } else {
        unsigned long long count =
            1 + rng.next() % std::min<unsigned long long>(2 * bs / SECTOR_SIZE, sectors);
        off = (loff_t)(rng.next() % (sectors - count + 1) * SECTOR_SIZE);
        len = count * SECTOR_SIZE;
      }
      rng.fill(buf.data(), len);
      ret = blockio_pwrite(h, buf.data(), len, off);
    }
    if (ret != (ssize_t)len) {
      st->error = ret < 0 ? (int)ret : -EIO;
      break;
    }
    mark_touched(d, off, len);
    st->writes++;
    st->bytes += len;
  }
  if (h)
    blockio_close(h);
  if (st->error)
    d->abort = true;
  d->writers_running--;
}

// Reads the whole snapshot device pass after pass while the writers run, and once more after
// they have finished, checking every block against its checksum at the freeze.
bool read_snapshot(struct demo *d, struct blockio *snap) {
  const unsigned int bs = d->opt.block_size;
  std::vector<char> buf(kTransferBytes);
  struct progress bar {
    isatty(STDERR_FILENO) == 1, d->session_id, steady::now()
  };
  bool ok = true;
  int reports = 0;
  for (;;) {
    bool last = d->writers_running == 0;
    int pass = d->passes + 1;
    for (loff_t off = 0; off < d->origin_bytes; off += (loff_t)buf.size()) {
      if (stopping(d)) {
        ok = false;
        break;
      }
      size_t len = (size_t)std::min<loff_t>((loff_t)buf.size(), d->origin_bytes - off);
      steady::time_point t0 = steady::now();
      ssize_t ret = blockio_pread(snap, buf.data(), len, off);
      d->read_seconds += seconds_since(t0);
      if (ret != (ssize_t)len) {
        bar.finish();
        fprintf(stderr, "snxctl: cannot read snx%d: %s\n", d->session_id,
                strerror(ret < 0 ? (int)-ret : EIO));
        d->abort = true;
        return false;
      }
      d->bytes_read += len;
      for (size_t pos = 0; pos < len; pos += bs) {
        unsigned long long b = (off + pos) / bs;
        if (block_sum(buf.data() + pos, std::min<size_t>(bs, len - pos)) == d->sums[b])
          continue;
        if (!d->mismatched[b]) {
          d->mismatched[b] = true;
          d->mismatches++;
        }
        if (reports++ < kMismatchReports) {
          bar.finish();
          bar.drawn = false;
          fprintf(stderr, "snxctl: block %llu of snx%d differs from the origin at the freeze\n", b,
                  d->session_id);
        }
      }
      bar.update(pass, off + (loff_t)len, d->origin_bytes, !last,
                 off + (loff_t)len == d->origin_bytes);
    }
    if (!ok)
      break;
    d->passes = pass;
    if (last)
      break;
  }
  bar.finish();
  return ok;
}

}  // namespace

bool run_load(struct demo *d) {
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, d->session_id), FMODE_READ);
  if (IS_ERR(snap)) {
    fprintf(stderr, "snxctl: cannot open snx%d: %s\n", d->session_id,
            strerror((int)-PTR_ERR(snap)));
    return false;
  }
  if (blockio_size(snap) != d->origin_bytes) {
    fprintf(stderr, "snxctl: snx%d holds %lld bytes, its origin %lld\n", d->session_id,
            (long long)blockio_size(snap), (long long)d->origin_bytes);
    blockio_close(snap);
    return false;
  }
  d->writer_results.assign((size_t)d->opt.writers, writer_stats{});
  d->writers_running = d->opt.writers;
  steady::time_point deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                                    std::chrono::duration<double>(d->opt.duration));
  std::vector<std::thread> writers;
  for (int i = 0; i < d->opt.writers; i++)
    writers.emplace_back(writer_run, d, i, deadline);
  bool ok = read_snapshot(d, snap);
  for (std::thread &t : writers)
    t.join();
  blockio_close(snap);
  for (int i = 0; i < d->opt.writers; i++)
    if (d->writer_results[(size_t)i].error) {
      fprintf(stderr, "snxctl: writer %d failed: %s\n", i,
              strerror(-d->writer_results[(size_t)i].error));
      ok = false;
    }
  return carry_on() && ok;
}
}  // namespace demo_internal

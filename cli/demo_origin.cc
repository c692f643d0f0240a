// The demo's origin: a partitioned sparse image with a file system filled with data, or an image
// the user names, and the checksum of every block before the session starts.
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/agent.h"
#include "cli/cli.h"
#include "cli/demo_state.h"
#include "cli/random.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"

namespace demo_internal {

// Chooses between two configurations: the user's image as it is, or a new sparse one whose
// partition starts at kPartitionStart. Whatever gets made is stored in d at once, so cleanup can
// find it after a false return too.
bool make_origin(struct demo *d) {
  agent_origin_config config;
  struct agent_origin made;
  if (!d->opt.image.empty()) {
    config.existing = d->opt.image.c_str();
  } else {
    d->image_path = d->dir + "/origin.img";
    config.sectors = d->opt.size / SECTOR_SIZE;
    config.image = d->image_path.c_str();
    config.partition_start = kPartitionStart;
    config.disk_sectors = kPartitionStart + config.sectors;
  }
  int made_ret = agent_origin_create(cli_agent(), config, &made);
  // -ENOMEM is the disk that could not be made, said below; anything else, the image.
  if (made_ret && made_ret != -ENOMEM && config.existing) {
    fprintf(stderr, "snxctl: cannot open '%s': %s\n", d->opt.image.c_str(), strerror(-made_ret));
    return false;
  }
  // On failure d->disk keeps its null, and that is how -ENOMEM, or any error over a new image,
  // reaches the common message below.
  if (!made_ret) {
    d->disk = made.disk;
    d->origin = made.dev;
    // The file system sits on the whole disk of a named image but on partition 1 of a new one,
    // hence the added 1.
    snprintf(d->origin_name, sizeof(d->origin_name), config.existing ? "%s" : "%s1",
             sim_disk_name(d->disk));
    if (config.existing && made.sectors * SECTOR_SIZE < d->opt.block_size) {
      fprintf(stderr, "snxctl: '%s' is smaller than one %u-byte block\n", d->opt.image.c_str(),
              d->opt.block_size);
      return false;
    }
  }
  if (!d->disk) {
    fprintf(stderr, "snxctl: cannot create the origin disk over '%s'\n",
            (d->opt.image.empty() ? d->image_path : d->opt.image).c_str());
    return false;
  }
  int ret = simfs_mount(d->origin, d->opt.block_size, 0, &d->fs);
  if (ret) {
    d->fs = nullptr;
    fprintf(stderr, "snxctl: cannot mount a file system of %u-byte blocks on %s: %s\n",
            d->opt.block_size, d->origin_name, strerror(-ret));
    return false;
  }
  d->fs_bytes = simfs_size(d->fs);
  return true;
}

// The fixed seed gives the same data on every run. A signal ends the loop early and still returns
// true, so true alone does not mean the file system is full of data.
bool fill_origin(struct demo *d) {
  std::vector<char> buf(kTransferBytes);
  random_stream rng{0x5eed5eed5eedULL};
  for (loff_t off = 0; off < d->fs_bytes && !interrupted; off += (loff_t)buf.size()) {
    size_t len = (size_t)std::min<loff_t>((loff_t)buf.size(), d->fs_bytes - off);
    rng.fill(buf.data(), len);
    ssize_t ret = simfs_write(d->fs, off, buf.data(), len);
    if (ret != (ssize_t)len) {
      // A short write carries no errno, so it is reported as EIO.
      fprintf(stderr, "snxctl: cannot fill the origin: %s\n", strerror(ret < 0 ? (int)-ret : EIO));
      return false;
    }
  }
  return true;
}

bool checksum_origin(struct demo *d) {
  struct blockio *h = blockio_open(d->origin, FMODE_READ);
  if (IS_ERR(h)) {
    fprintf(stderr, "snxctl: cannot open %s: %s\n", d->origin_name, strerror((int)-PTR_ERR(h)));
    return false;
  }
  d->origin_bytes = blockio_size(h);
  unsigned int bs = d->opt.block_size;
  // Rounds up, so a short tail counts as a block: 10000 bytes in 4096-byte blocks give 14095 /
  // 4096 = 3, the last holding 1808 bytes.
  d->blocks = ((unsigned long long)d->origin_bytes + bs - 1) / bs;
  d->sums.resize(d->blocks);
  // The trailing () zeroes the flags, so no block starts out as touched.
  d->touched.reset(new std::atomic<unsigned char>[d->blocks]());
  d->mismatched.assign(d->blocks, false);
  std::vector<char> buf(kTransferBytes);
  bool ok = true;
  for (loff_t off = 0; off < d->origin_bytes && ok && !interrupted; off += (loff_t)buf.size()) {
    size_t len = (size_t)std::min<loff_t>((loff_t)buf.size(), d->origin_bytes - off);
    ssize_t ret = blockio_pread(h, buf.data(), len, off);
    if (ret != (ssize_t)len) {
      fprintf(stderr, "snxctl: cannot read %s: %s\n", d->origin_name,
              strerror(ret < 0 ? (int)-ret : EIO));
      // Breaks out rather than returning, so that the handle is closed below.
      ok = false;
      break;
    }
    // The block size must divide kTransferBytes, or a block would straddle two reads and get a
    // wrong sum. A short last block is summed over its real bytes only.
    for (size_t pos = 0; pos < len; pos += bs)
      d->sums[(off + pos) / bs] = block_sum(buf.data() + pos, std::min<size_t>(bs, len - pos));
  }
  blockio_close(h);
  return ok;
}

}  // namespace demo_internal

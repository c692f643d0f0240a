// The soak's workers: the writers that fill the origins, the agents that run snapshot sessions
// on them and use their snapshot devices, and the churn of further control-device handles.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "cli/cli.h"
#include "cli/random.h"
#include "cli/sector_format.h"
#include "cli/soak_state.h"
#include "control/snxdriver.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/super.h"

namespace soak_internal {

// One writer until the soak ends: each write goes to a random origin, through its file system
// or straight to its device, aligned to blocks or not, one sector to several blocks.
void writer_run(struct soak *s, int index) {
  const unsigned int bs = s->opt.block_size;
  const uint64_t spb = bs / SECTOR_SIZE;
  random_stream rng{mix(s->opt.seed * 7919 + (uint64_t)index + 1)};
  std::vector<struct blockio *> raw;
  for (auto &o : s->origins) {
    struct blockio *h = blockio_open(o->dev, FMODE_READ | FMODE_WRITE);
    if (IS_ERR(h)) {
      unexpected(s, OP_WRITE_RAW, "opening the origin", (int)-PTR_ERR(h));
      h = nullptr;
    }
    raw.push_back(h);
  }
  std::vector<unsigned char> buf(5 * bs);
  while (!s->stop) {
    struct origin *o = s->origins[rng.below(s->origins.size())].get();
    const bool via_fs = rng.next() & 1 || !raw[o->index];
    uint64_t start, count;
    switch (rng.below(4)) {
      case 0:  // one sector anywhere
        count = 1;
        start = rng.below(o->sectors);
        break;
      case 1:  // one whole block
        count = spb;
        start = rng.below(o->blocks) * spb;
        break;
      case 2:  // whole blocks
        count = spb * (2 + rng.below(3));
        start = rng.below(o->blocks - std::min<uint64_t>(o->blocks, count / spb) + 1) * spb;
        break;
      default:  // across block boundaries, starting anywhere
        count = 2 + rng.below(2 * spb + 1);
        start = rng.below(o->sectors - std::min(o->sectors, count) + 1);
        break;
    }
    count = std::min(count, o->sectors - start);
    if (!s->writers_gate.enter())
      break;
    if (!via_fs && !o->raw_gate.enter()) {
      s->writers_gate.leave();
      break;
    }
    const uint64_t first = start / spb, last = (start + count - 1) / spb;
    for (uint64_t b = first; b <= last; b++)
      o->block_locks[b].lock();
    const uint64_t seq = ++s->seq;
    const bool tracked = o->tracked, excused = o->excused;
    for (uint64_t k = 0; k < count; k++)
      make_sector(&buf[k * SECTOR_SIZE], (uint32_t)o->index, start + k, KIND_ORIGIN, seq);
    const size_t len = count * SECTOR_SIZE;
    const loff_t off = (loff_t)(start * SECTOR_SIZE);
    ssize_t ret = via_fs ? simfs_write(o->fs, off, buf.data(), len)
                         : blockio_pwrite(raw[o->index], buf.data(), len, off);
    if (ret == (ssize_t)len) {
      for (uint64_t k = 0; k < count; k++)
        o->table[start + k] = seq;
      if (tracked) {
        std::lock_guard<std::mutex> l(o->log_lock);
        uint64_t rs = via_fs ? first * spb : start, rc = via_fs ? (last - first + 1) * spb : count;
        o->log.push_back({start, count, seq, rs, rc, excused});
      }
    }
    for (uint64_t b = first; b <= last; b++)
      o->block_locks[b].unlock();
    if (!via_fs)
      o->raw_gate.leave();
    s->writers_gate.leave();
    enum op_kind op = via_fs ? OP_WRITE_FS : OP_WRITE_RAW;
    s->stats[op].count++;
    if (ret != (ssize_t)len)
      unexpected(s, op, o->name, ret < 0 ? (int)-ret : EIO);
  }
  for (struct blockio *h : raw)
    if (h)
      blockio_close(h);
}

// --- Agents: snapshot sessions ---
namespace {

// One session of an agent, owned by the agent's thread, with an agent of its own on a handle of
// its own; its worker thread writes only the worker's result.
struct session {
  struct origin *o;
  struct agent agent;
  struct agent_session as;  // the backing file the agent keeps for it
  int id = 0;
  std::unique_ptr<agent_staging> staging;
  std::unique_ptr<agent_worker> worker;  // NULL until lent
  // The snapshot's image: the origin as it was at the freeze, then the agent's own writes.
  std::vector<uint64_t> seq;
  std::vector<uint8_t> kind;
};

// Freezes the origin's file system and holds its raw writers, reads the map of the frozen
// origin, and starts the session inside the freeze, as an agent that freezes before it
// snapshots. True when the session runs.
bool start_session(struct soak *s, struct session *ss, unsigned int serial) {
  struct origin *o = ss->o;
  std::string path = std::string("/dev/") + o->name;
  std::string base = s->dir + "/o" + std::to_string(o->index) + "-" + std::to_string(serial);

  o->raw_gate.close();
  struct block_device *bdev = simfs_bdev(o->fs);
  struct super_block *sb = freeze_bdev(bdev);
  if (IS_ERR(sb)) {
    o->raw_gate.open();
    unexpected(s, OP_START, "freezing the origin", (int)-PTR_ERR(sb));
    return false;
  }
  ss->seq.assign(o->sectors, 0);
  ss->kind.assign(o->sectors, KIND_ORIGIN);
  std::vector<unsigned char> buf(kMiB);
  bool intact = true;
  for (uint64_t sec = 0; sec < o->sectors && intact;) {
    uint64_t n = std::min<uint64_t>(buf.size() / SECTOR_SIZE, o->sectors - sec);
    if (sim_disk_read(o->disk, kPartitionStart + sec, buf.data(), n * SECTOR_SIZE)) {
      intact = false;
      break;
    }
    for (uint64_t k = 0; k < n; k++) {
      struct found_sector f = read_sector(&buf[k * SECTOR_SIZE]);
      if (!f.intact || f.head.sector != sec + k || f.head.origin != (uint32_t)o->index) {
        s->stats[OP_START].mismatches++;
        say(s, "origin %d (%s), sector %llu: not an intact sector of its own at the freeze",
            o->index, o->name, (unsigned long long)(sec + k));
        intact = false;
        break;
      }
      ss->seq[sec + k] = f.head.seq;
    }
    sec += n;
  }
  int ret = -1, err = 0;
  if (intact) {
    std::lock_guard<std::mutex> l(s->tracking_lock);
    ret = agent_start(&ss->agent, o->dev, USER_SPACE_FILE | CHANGE_TRACKING, base, &ss->as,
                      path.c_str(), o->name);
    err = errno;
    if (ret == 0) {
      o->tracked = true;
      o->excused = false;
    }
  }
  thaw_bdev(bdev, sb);
  o->raw_gate.open();
  if (!intact)
    return false;
  s->stats[OP_START].count++;
  if (ret < 0) {
    unexpected(s, OP_START, "StartSX2", err);
    return false;
  }
  s->stats[OP_START].bytes += o->sectors * SECTOR_SIZE;
  ss->id = ss->as.id;
  s->sessions_started++;

  int opened = agent_open_backing(&ss->agent, &ss->as, true);
  if (opened) {
    unexpected(s, OP_WORKER, "creating the backing file", -opened);
    return true;
  }
  ss->staging = std::make_unique<agent_staging>((int)kStagingBytes);
  if (!ss->staging->data()) {
    unexpected(s, OP_WORKER, "the staging buffer", ENOMEM);
    return true;
  }
  ss->worker = std::make_unique<agent_worker>();
  agent_lend_worker(&ss->agent, ss->worker.get(),
                    agent_worker_info(ss->id, 0, ss->as.backing_fd, ss->staging.get()));
  s->stats[OP_WORKER].count++;
  if (agent_wait_started(&ss->agent, ss->id) < 0)
    unexpected(s, OP_WORKER, "ThreadWaitTimeout", errno);
  return true;
}

void snapshot_read(struct soak *s, struct session *ss, struct blockio *snap, random_stream *rng,
                   uint64_t start, uint64_t count, std::vector<unsigned char> *buf) {
  struct origin *o = ss->o;
  ssize_t len = (ssize_t)(count * SECTOR_SIZE);
  ssize_t ret = blockio_pread(snap, buf->data(), (size_t)len, (loff_t)(start * SECTOR_SIZE));
  s->stats[OP_SNAP_READ].count++;
  if (ret != len) {
    unexpected(s, OP_SNAP_READ, "reading the snapshot", ret < 0 ? (int)-ret : EIO);
    return;
  }
  if (s->fault_read > 0 && s->fault_read.exchange(0))
    (*buf)[rng->below(count) * SECTOR_SIZE + 100] ^= 0x40;
  for (uint64_t k = 0; k < count; k++)
    if (check_sector(s, OP_SNAP_READ, o, ss->id, start + k, &(*buf)[k * SECTOR_SIZE],
                     ss->seq[start + k], ss->kind[start + k]))
      s->stats[OP_SNAP_READ].bytes += SECTOR_SIZE;
}

void snapshot_write(struct soak *s, struct session *ss, struct blockio *snap, uint64_t start,
                    uint64_t count, std::vector<unsigned char> *buf) {
  struct origin *o = ss->o;
  const uint64_t seq = ++s->seq;
  for (uint64_t k = 0; k < count; k++)
    make_sector(&(*buf)[k * SECTOR_SIZE], (uint32_t)o->index, start + k, KIND_SNAPSHOT, seq);
  ssize_t len = (ssize_t)(count * SECTOR_SIZE);
  ssize_t ret = blockio_pwrite(snap, buf->data(), (size_t)len, (loff_t)(start * SECTOR_SIZE));
  s->stats[OP_SNAP_WRITE].count++;
  if (ret != len) {
    // What a failed write left behind is unknown: nothing of the range is checked again.
    unexpected(s, OP_SNAP_WRITE, "writing the snapshot", ret < 0 ? (int)-ret : EIO);
    return;
  }
  for (uint64_t k = 0; k < count; k++) {
    ss->seq[start + k] = seq;
    ss->kind[start + k] = KIND_SNAPSHOT;
  }
}

// A second reader of the snapshot device beside the agent: the odd chunks only, which the
// agent never writes, so that their image stays what the freeze left.
void odd_chunk_reader(struct soak *s, struct session *ss, struct blockio *snap,
                      const std::atomic<bool> *done, uint64_t seed) {
  const uint64_t chunk = kSlotBytes / SECTOR_SIZE, chunks = ss->o->sectors / chunk;
  random_stream rng{mix(seed)};
  std::vector<unsigned char> buf(kScanBytes);
  while (!*done && chunks > 1) {
    uint64_t c = 1 + 2 * rng.below(chunks / 2);
    uint64_t start = c * chunk + rng.below(chunk);
    uint64_t count = 1 + rng.below(std::min(kScanBytes / SECTOR_SIZE, (c + 1) * chunk - start));
    snapshot_read(s, ss, snap, &rng, start, count, &buf);
  }
}

// Reads and writes the snapshot device for a while: random ranges, now and then the whole
// device, writes to the even chunks only, while a second thread reads the odd ones.
void use_snapshot(struct soak *s, struct session *ss, random_stream *rng) {
  struct origin *o = ss->o;
  struct blockio *snap = blockio_open(MKDEV(SNX_BLK_MAJOR, ss->id), FMODE_READ | FMODE_WRITE);
  if (IS_ERR(snap)) {
    unexpected(s, OP_SNAP_READ, "opening the snapshot device", (int)-PTR_ERR(snap));
    return;
  }
  if (blockio_size(snap) != (loff_t)(o->sectors * SECTOR_SIZE)) {
    s->stats[OP_SNAP_READ].mismatches++;
    say(s, "snx%d holds %lld bytes, its origin %s %llu", ss->id, (long long)blockio_size(snap),
        o->name, (unsigned long long)(o->sectors * SECTOR_SIZE));
    blockio_close(snap);
    return;
  }
  const uint64_t spb = s->opt.block_size / SECTOR_SIZE;
  std::vector<unsigned char> buf(kScanBytes);
  const uint64_t max_sectors = kScanBytes / SECTOR_SIZE;
  const uint64_t chunk = kSlotBytes / SECTOR_SIZE, chunks = o->sectors / chunk;
  std::atomic<bool> done{false};
  std::thread reader(odd_chunk_reader, s, ss, snap, &done, rng->next());
  steady::time_point until = steady::now() + milliseconds(100 + rng->below(700));
  while (!s->stop && steady::now() < until) {
    uint64_t r = rng->below(100);
    if (r < 3) {
      for (uint64_t sec = 0; sec < o->sectors && !s->stop; sec += max_sectors)
        snapshot_read(s, ss, snap, rng, sec, std::min(max_sectors, o->sectors - sec), &buf);
      continue;
    }
    uint64_t count = rng->next() & 1 ? spb * (1 + rng->below(8)) : 1 + rng->below(3 * spb);
    uint64_t start = rng->next() & 1 ? rng->below(o->blocks) * spb : rng->below(o->sectors);
    count = std::min({count, o->sectors - start, max_sectors});
    if (r < 75) {
      snapshot_read(s, ss, snap, rng, start, count, &buf);
    } else {
      uint64_t c = 2 * rng->below((chunks + 1) / 2);
      start = c * chunk + start % chunk;
      count = std::min(count, (c + 1) * chunk - start);
      snapshot_write(s, ss, snap, start, count, &buf);
    }
  }
  done = true;
  reader.join();
  blockio_close(snap);
}

void end_session(struct soak *s, struct session *ss) {
  if (ss->id) {
    std::string backing;
    s->stats[OP_STOP].count++;
    if (agent_stop(&ss->agent, ss->id, &backing) < 0)
      unexpected(s, OP_STOP, "StopSX", errno);
    else if (ss->as.backing_path != backing) {
      s->stats[OP_STOP].mismatches++;
      say(s, "StopSX of snx%d named the backing file '%s', not '%s'", ss->id, backing.c_str(),
          ss->as.backing_path.c_str());
    }
  }
  if (ss->worker) {
    int r = agent_worker_join(ss->worker.get());
    if (r)
      unexpected(s, OP_WORKER, "RunIOThread", r < 0 ? ss->worker->error.load() : EINVAL);
  }
  ss->staging.reset();
  if (ss->as.backing_fd >= 0) {
    close(ss->as.backing_fd);
    unlink(ss->as.backing_path.c_str());
  }
  if (ss->agent.ctl >= 0)
    ss->agent.transport->ctl_close(ss->agent.ctl);
}

}  // namespace

// One agent per origin: session after session, each with its own handle of the control device.
void agent_run(struct soak *s, struct origin *o) {
  random_stream rng{mix(s->opt.seed * 104729 + (uint64_t)o->index + 77)};
  for (unsigned int serial = 1; !s->stop; serial++) {
    if (!s->agent_gate.enter())
      break;
    struct session ss;
    ss.o = o;
    cli_agent_init(&ss.agent);
    if (agent_open(&ss.agent) < 0) {
      unexpected(s, OP_HANDLE, "opening the control device", errno);
    } else if (start_session(s, &ss, serial)) {
      if (ss.worker)
        use_snapshot(s, &ss, &rng);
    }
    end_session(s, &ss);
    s->agent_gate.leave();
  }
}

// Opens a further handle, asks a few questions on it, tries to remove the module while it is
// open (refused), and closes it again.
void churn_run(struct soak *s) {
  random_stream rng{mix(s->opt.seed * 2654435761ULL)};
  while (!s->stop) {
    std::this_thread::sleep_for(milliseconds(10 + rng.below(50)));
    if (!s->agent_gate.enter())
      break;
    s->stats[OP_HANDLE].count++;
    const struct agent_transport *t = cli_agent()->transport;
    int h = t->ctl_open();
    if (h < 0) {
      unexpected(s, OP_HANDLE, "opening the control device", errno);
      s->agent_gate.leave();
      continue;
    }
    int count = -1;
    int ret = t->ctl_ioctl(h, IOCTL_GET_SX_LIST_COUNT, &count);
    std::vector<struct session_list> list(SNX_MAX_SESSIONS);
    struct session_list_request req = {SNX_MAX_SESSIONS, 0, list.data()};
    struct version_info vi = {};
    if (ret < 0 || count < 0 || count > SNX_MAX_SESSIONS)
      unexpected(s, OP_HANDLE, "GetSXListCount", ret < 0 ? errno : ERANGE);
    else if (t->ctl_ioctl(h, IOCTL_GET_SX_LIST2, &req) < 0)
      unexpected(s, OP_HANDLE, "GetSXList2", errno);
    else if (t->ctl_ioctl(h, IOCTL_GET_VERSION, &vi) < 0 || vi.major != SNX_VERSION_MAJOR)
      unexpected(s, OP_HANDLE, "GetVersion", errno ? errno : EINVAL);
    s->stats[OP_REMOVE_BUSY].count++;
    ret = t->unload();
    if (ret == -EBUSY)
      s->stats[OP_REMOVE_BUSY].expected++;
    else
      unexpected(s, OP_REMOVE_BUSY, "removing the module while it is open", ret ? -ret : EINVAL);
    if (t->ctl_close(h))
      unexpected(s, OP_HANDLE, "closing the control device", errno);
    s->agent_gate.leave();
  }
}

}  // namespace soak_internal

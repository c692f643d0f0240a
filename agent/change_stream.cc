#include "agent/change_stream.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "agent/agent.h"
#include "platform/sched.h"

void change_set::add(uint64_t start, uint64_t end) {
  if (start >= end)
    return;
  // Swallow every run that overlaps or touches [start, end).
  auto it = runs.upper_bound(start);
  if (it != runs.begin() && std::prev(it)->second >= start)
    --it;
  while (it != runs.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = runs.erase(it);
  }
  runs.emplace(start, end);
}

void change_set::add(const struct change_set &other) {
  for (const auto &[start, end] : other.runs)
    add(start, end);
}

uint64_t change_set::bytes() const {
  uint64_t sum = 0;
  for (const auto &[start, end] : runs)
    sum += end - start;
  return sum;
}

std::vector<struct change_extent> change_set::extents() const {
  std::vector<struct change_extent> out;
  out.reserve(runs.size());
  for (const auto &[start, end] : runs)
    out.push_back({start, end - start});
  return out;
}

// Marks the increment accumulating (and, during a start, the next one too) as incomplete.
// Caller holds cs->lock.
static void stream_broken(struct change_stream *cs, const std::string &why) {
  if (cs->current_broken.empty())
    cs->current_broken = why;
  if (cs->cutting && cs->next_broken.empty())
    cs->next_broken = why;
}

// Takes in one fetch's result. Caller holds cs->lock.
static void stream_absorb(struct change_stream *cs,
                          const std::vector<struct change_record_usr_v2> &records, int n, int error,
                          int tracking) {
  if (n < 0) {
    stream_broken(cs, std::string("fetching change records failed: ") + strerror(error));
    return;
  }
  if (!tracking)
    stream_broken(cs, "the driver reported that change tracking missed writes");
  const uint64_t sectors = cs->origin_bytes / SECTOR_SIZE;
  const uint64_t bs = cs->block_size;
  for (const struct change_record_usr_v2 &r : records) {
    // Another origin's records are another agent's business.
    if (r.major != MAJOR(cs->origin) || r.minor != MINOR(cs->origin))
      continue;
    uint64_t first = r.start_sector, last = r.start_sector + r.num_sectors;
    if (last > sectors || last < first) {
      char why[160];
      snprintf(why, sizeof(why),
               "a change record of sectors %llu+%llu lies outside the origin's %llu sectors",
               (unsigned long long)r.start_sector, (unsigned long long)r.num_sectors,
               (unsigned long long)sectors);
      if (cs->range_error.empty())
        cs->range_error = why;
      stream_broken(cs, why);
      continue;
    }
    uint64_t start = first * SECTOR_SIZE / bs * bs;
    uint64_t end = std::min(cs->origin_bytes, (last * SECTOR_SIZE + bs - 1) / bs * bs);
    cs->current.add(start, end);
    if (cs->cutting)
      cs->next.add(start, end);
  }
}

// The fetch thread: one fetch after another until stopped. During a drain each fetch is
// released first, so that it returns at once with what is queued.
static void stream_fetch_thread(struct change_stream *cs) {
  cs->task = get_current();
  std::vector<struct change_record_usr_v2> records;
  std::unique_lock<std::mutex> hold(cs->lock);
  while (!cs->stopping) {
    const unsigned long long drain = cs->drain_wanted > cs->drain_done ? cs->drain_wanted : 0;
    hold.unlock();
    if (drain)
      agent_release_records(cs->a);
    int tracking = 0, inqueue = 0;
    int n = agent_fetch_v2(cs->a, cs->batch, &records, &tracking, &inqueue);
    int error = n < 0 ? errno : 0;
    hold.lock();
    cs->fetches++;
    stream_absorb(cs, records, n, error, tracking);
    if (drain) {
      // This fetch began after the drain was wanted: what it left queued was all queued then,
      // and the queue is first in, first out.
      if (cs->drain_left < 0)
        cs->drain_left = n < 0 ? 0 : inqueue;
      else
        cs->drain_left -= n < 0 ? cs->drain_left : n;
      if (cs->drain_left <= 0) {
        cs->drain_done = drain;
        cs->drain_left = -1;
      }
    }
    cs->changed.notify_all();
    // A handle that fails now fails again at once: wait a little unless someone waits for us.
    if (n < 0)
      cs->changed.wait_for(hold, std::chrono::milliseconds(100),
                           [cs] { return cs->stopping || cs->drain_wanted > cs->drain_done; });
  }
  cs->running = false;
  cs->changed.notify_all();
}

void change_stream_start(struct change_stream *cs, struct agent *a, dev_t origin,
                         uint64_t origin_bytes, uint32_t block_size, int batch) {
  cs->a = a;
  cs->origin = origin;
  cs->origin_bytes = origin_bytes;
  cs->block_size = block_size;
  cs->batch = batch;
  {
    std::lock_guard<std::mutex> hold(cs->lock);
    cs->stopping = false;
    cs->running = true;
    cs->current = {};
    cs->current_broken.clear();
    cs->cutting = false;
    cs->since.clear();
    cs->range_error.clear();
  }
  cs->fetcher = std::thread(stream_fetch_thread, cs);
}

// Waits, releasing the fetch in flight now and then, until `done` holds or the fetch thread has
// ended. Caller holds `hold` on cs->lock.
template <typename Done>
static void stream_wait(struct change_stream *cs, std::unique_lock<std::mutex> &hold, Done done) {
  while (cs->running && !done()) {
    hold.unlock();
    // A release another agent's fetch used up would leave ours asleep: release again.
    agent_release_records(cs->a);
    hold.lock();
    cs->changed.wait_for(hold, std::chrono::milliseconds(50),
                         [cs, &done] { return !cs->running || done(); });
  }
}

void change_stream_stop(struct change_stream *cs) {
  {
    std::unique_lock<std::mutex> hold(cs->lock);
    cs->stopping = true;
    cs->changed.notify_all();
    stream_wait(cs, hold, [] { return false; });
  }
  if (cs->fetcher.joinable())
    cs->fetcher.join();
}

// Fetches everything queued now. Caller holds `hold` on cs->lock.
static void stream_drain(struct change_stream *cs, std::unique_lock<std::mutex> &hold) {
  const unsigned long long drain = ++cs->drain_wanted;
  cs->changed.notify_all();
  stream_wait(cs, hold, [cs, drain] { return cs->drain_done >= drain; });
}

void change_stream_begin_cut(struct change_stream *cs) {
  std::unique_lock<std::mutex> hold(cs->lock);
  stream_drain(cs, hold);
  cs->cutting = true;
  cs->next = {};
  cs->next_broken.clear();
}

void change_stream_cut(struct change_stream *cs, struct change_cut *out) {
  std::unique_lock<std::mutex> hold(cs->lock);
  stream_drain(cs, hold);
  *out = {};
  out->extents = cs->current.extents();
  out->bytes = cs->current.bytes();
  out->overlap_bytes = cs->next.bytes();
  out->reason = cs->current_broken;
  if (out->reason.empty() && !cs->running)
    out->reason = "change tracking not running since the previous backup";
  out->complete = out->reason.empty();
  out->range_error = cs->range_error;
  out->since = cs->since;
  cs->current = std::move(cs->next);
  cs->current_broken = cs->running ? cs->next_broken : out->reason;
  cs->next = {};
  cs->next_broken.clear();
  cs->cutting = false;
  cs->range_error.clear();
  cs->since.clear();
}

void change_stream_follows(struct change_stream *cs, const std::string &id) {
  std::lock_guard<std::mutex> hold(cs->lock);
  cs->since = id;
}

/*
 * Formats each message, splits off its level and keeps it in one process-wide bounded ring,
 * echoing it to a stream if asked. One mutex guards the entries, the sequence counter and the echo
 * settings, so writers and readers take turns. Readers get copies made under that lock.
 */
#include "platform/printk.h"

#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

constexpr size_t kRingCapacity = 8192;

struct klog_ring {
  std::mutex lock;
  std::deque<klog_entry> entries;   // guarded by lock
  unsigned long long next_seq = 0;  // guarded by lock
  int echo_level = -1;              // guarded by lock
  FILE *echo_out = stderr;          // guarded by lock

  klog_ring() {
    if (const char *level = std::getenv("SNX_LOG_ECHO"))
      echo_level = std::atoi(level);
  }
};

klog_ring &ring() {
  static klog_ring *r = new klog_ring;  // never destroyed: messages may come from exiting threads
  return *r;
}

}  // namespace

int printk(const char *fmt, ...) {
  int level = MESSAGE_LOGLEVEL_DEFAULT;
  // An empty format fails the first test, so fmt[1] is read only after a KERN_SOH byte.
  if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
    level = fmt[1] - '0';
    fmt += 2;
  }
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 bytes is cut, yet n is the full length.
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0)
    return n;

  klog_ring &r = ring();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.entries.size() == kRingCapacity)
    r.entries.pop_front();
  r.entries.push_back(klog_entry{level, buf, r.next_seq++});
  if (level <= r.echo_level && r.echo_out) {
    // Written under the lock, so echoed lines keep seq order and klog_set_echo cannot swap the
    // stream mid-write.
    fputs(buf, r.echo_out);
    fflush(r.echo_out);
  }
  return n;
}

std::vector<klog_entry> klog_read() {
  klog_ring &r = ring();
  std::lock_guard<std::mutex> guard(r.lock);
  return {r.entries.begin(), r.entries.end()};
}

void klog_clear() {
  klog_ring &r = ring();
  std::lock_guard<std::mutex> guard(r.lock);
  // next_seq carries on, so numbers are not reused after a clear.
  r.entries.clear();
}

size_t klog_count(int level, std::string_view text) {
  klog_ring &r = ring();
  std::lock_guard<std::mutex> guard(r.lock);
  size_t count = 0;
  for (const klog_entry &e : r.entries)
    count += e.level == level && e.text == text;
  return count;
}

void klog_set_echo(int max_level, FILE *out) {
  klog_ring &r = ring();
  std::lock_guard<std::mutex> guard(r.lock);
  r.echo_level = max_level;
  r.echo_out = out;
}

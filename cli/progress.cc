/*
 * Keeps the state of one step and draws it either as a bar or as plain lines. progress_begin fills
 * the fields without the lock, so it must return before any thread reports. progress_update then
 * stores the count and draws once the interval since last_shown has passed, and progress_end
 * closes the display; both work under the lock.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cinttypes>

namespace {

using clock_type = std::chrono::steady_clock;

// How often a bar is redrawn, and a line printed where there is no terminal.
constexpr std::chrono::milliseconds kBarEvery{200};
constexpr std::chrono::seconds kLineEvery{5};
constexpr int kBarWidth = 24;

double seconds_since(clock_type::time_point start, clock_type::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

std::string rate_text(uint64_t bytes, double seconds) {
  return progress_bytes(seconds > 0 ? (uint64_t)((double)bytes / seconds) : 0) + "/s";
}

// "1:05" or "1:02:05".
std::string clock_text(double seconds) {
  // Rounds to the nearest second: 59.6 becomes 60 and prints as "1:00"; 3905 prints as "1:05:05".
  uint64_t s = (uint64_t)(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    snprintf(buf, sizeof(buf), "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60,
             s % 60);
  else
    snprintf(buf, sizeof(buf), "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
  return buf;
}

// "<done> of <total> (<percent>%), <rate>, <time> left", or "<done>, <rate>" without a total.
std::string status_text(const struct progress *p, double seconds) {
  std::string text = progress_bytes(p->done);
  if (p->total) {
    char pct[16];
    snprintf(pct, sizeof(pct), " (%d%%)", (int)(100.0 * (double)p->done / (double)p->total));
    text += " of " + progress_bytes(p->total) + pct;
  }
  text += ", " + rate_text(p->done, seconds);
  // Assumes the average rate so far: 2 of 4 MiB in 10 s leaves 10 s. The conditions prevent a
  // division by 0 and keep total - done from wrapping around.
  if (p->total && p->done && p->done < p->total)
    text += ", " + clock_text(seconds * (double)(p->total - p->done) / (double)p->done) + " left";
  return text;
}

// Shows where the step is; the caller holds p->lock.
void show(struct progress *p, clock_type::time_point now) {
  double seconds = seconds_since(p->started, now);
  if (!p->tty) {
    fprintf(p->out, "%s: %s\n", p->label.c_str(), status_text(p, seconds).c_str());
  } else {
    // 1 of 4 MiB fills 24 / 4 = 6 cells. The next line caps the length in case done passes total.
    int filled = p->total ? (int)((double)kBarWidth * (double)p->done / (double)p->total) : 0;
    std::string bar(filled > kBarWidth ? kBarWidth : filled, '#');
    bar.resize(kBarWidth, '.');
    fprintf(p->out, "\r\033[K%s [%s] %s", p->label.c_str(), bar.c_str(),
            status_text(p, seconds).c_str());
    p->shown = true;
  }
  fflush(p->out);
  p->last_shown = now;
}

}  // namespace

void progress_begin(struct progress *p, const std::string &label, uint64_t total, bool quiet,
                    FILE *out) {
  p->label = label;
  p->total = total;
  p->quiet = quiet;
  p->out = out;
  p->tty = isatty(fileno(out));
  // Starting last_shown at now holds the first display back for one interval, so a shorter step
  // never draws a bar.
  p->started = p->last_shown = clock_type::now();
  p->done = 0;
  p->shown = false;
}

void progress_update(struct progress *p, uint64_t done) {
  if (p->quiet)
    return;
  std::lock_guard<std::mutex> hold(p->lock);
  // Stored even when nothing is drawn, so that progress_end reports the latest count.
  p->done = done;
  clock_type::time_point now = clock_type::now();
  if (now - p->last_shown >= (p->tty ? clock_type::duration(kBarEvery) : kLineEvery))
    show(p, now);
}

void progress_end(struct progress *p) {
  if (p->quiet)
    return;
  std::lock_guard<std::mutex> hold(p->lock);
  if (p->tty) {
    // Without a drawn bar, the terminal's current line is not this display's to erase.
    if (p->shown)
      fputs("\r\033[K", p->out);
    p->shown = false;
  } else {
    double seconds = seconds_since(p->started, clock_type::now());
    fprintf(p->out, "%s: %s in %.1f s (%s)\n", p->label.c_str(), progress_bytes(p->done).c_str(),
            seconds, rate_text(p->done, seconds).c_str());
  }
  fflush(p->out);
}

std::string progress_bytes(uint64_t bytes) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  double v = (double)bytes;
  int unit = 0;
  // Stops at EiB, the table's last entry; 1536 is divided once and gives 1.5 KiB.
  while (v >= 1024 && unit < 6) {
    v /= 1024;
    unit++;
  }
  char buf[32];
  snprintf(buf, sizeof(buf), "%.1f %s", v, units[unit]);
  return buf;
}

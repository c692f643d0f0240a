// Progress of a long step on stderr: on a terminal, a bar redrawn in place with the bytes done,
// the throughput and the time left; otherwise a line every few seconds; nothing when quiet. The
// step's owner reports from any thread; the display keeps to its own pace.
#ifndef SNX_CLI_PROGRESS_H
#define SNX_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

struct progress {
  std::string label;   // constant: what the step is ("backup", "restore", "verify", ...)
  uint64_t total = 0;  // constant: bytes in all; 0 when not known
  bool quiet = false;  // constant
  bool tty = false;    // constant: whether `out` is a terminal
  FILE *out = stderr;  // constant
  std::chrono::steady_clock::time_point started;  // constant

  std::mutex lock;  // guards the fields below
  uint64_t done = 0;
  std::chrono::steady_clock::time_point last_shown;
  bool shown = false;  // a bar is on the terminal's last line
};

// Starts showing the step `label` of `total` bytes on `out` (a bar when it is a terminal).
void progress_begin(struct progress *p, const std::string &label, uint64_t total, bool quiet,
                    FILE *out = stderr);
// The step has now done `done` bytes; redraws when it is time to. Any thread; never sleeps.
void progress_update(struct progress *p, uint64_t done);
// The step ended: clears the bar, or prints the last line, as "<label>: <bytes> in <time>
// (<rate>)".
void progress_end(struct progress *p);

// "1.5 MiB", "312 B": bytes as a person reads them.
std::string progress_bytes(uint64_t bytes);

#endif  // SNX_CLI_PROGRESS_H

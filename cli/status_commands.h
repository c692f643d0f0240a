// The commands that show what the driver holds: `list` (a line per session), `status` (all of it,
// or JSON), `changes` (the change records, as they arrive with --follow) and `log` (the kernel
// log, as dmesg shows it).
//
// Each is a function over an agent with its control device open, writing to a stream, so that a
// caller running sessions of its own can show them; the command line runs it on the driver this
// process loads.
#ifndef SNX_CLI_STATUS_COMMANDS_H
#define SNX_CLI_STATUS_COMMANDS_H

#include <stdio.h>

#include <atomic>
#include <vector>

namespace CLI {
class App;
}
struct agent;

struct status_options {
  bool json = false;
};

struct changes_options {
  bool follow = false;  // fetch until stopped; else what is queued now
  bool json = false;    // a JSON object per record and line
  int batch = 256;      // records per fetch at most
};

struct log_options {
  int level = 7;        // messages of this level and more urgent
  bool follow = false;  // new messages as they come, until stopped
};

// The four commands' command lines, filled by parsing.
struct status_commands {
  CLI::App *list = nullptr, *status = nullptr, *changes = nullptr, *log = nullptr;
  struct status_options status_opt;
  struct changes_options changes_opt;
  struct log_options log_opt;
};

// Adds the commands to `app`: the commands, in the order they are listed. Never sleeps.
std::vector<CLI::App *> status_commands_add(CLI::App *app, struct status_commands *c);
// Whether one of them was parsed.
bool status_commands_parsed(const struct status_commands *c);
// Runs the one parsed on this process's driver, loaded for it and removed after it, until done
// or interrupted: the exit status. Sleeps.
int status_commands_main(const struct status_commands *c);

// The commands on a->ctl, writing to `out`; errors go to stderr. The result is the exit status:
// EXIT_OK, EXIT_FAILED after saying why, or for a follow, EXIT_INTERRUPTED soon after *stop is
// set (a follow of changes sleeping in its fetch is released for it). They may sleep; the caller
// holds nothing.
int status_list(struct agent *a, FILE *out);
int status_show(struct agent *a, const struct status_options &opt, FILE *out);
int status_changes(struct agent *a, const struct changes_options &opt, FILE *out,
                   const std::atomic<bool> *stop);
int status_log(struct agent *a, const struct log_options &opt, FILE *out,
               const std::atomic<bool> *stop);

#endif  // SNX_CLI_STATUS_COMMANDS_H

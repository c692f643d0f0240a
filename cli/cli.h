// What every snxctl command shares: exit statuses, error reporting, and loading the driver with
// its control device open, as an agent finds it.
#ifndef SNX_CLI_CLI_H
#define SNX_CLI_CLI_H

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

struct agent;

// EXIT_INTERRUPTED: stopped by Ctrl-C (SIGINT) after cleaning up, as a shell reports 128 + SIGINT.
enum exit_status { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_INTERRUPTED = 130 };

// Says on stderr that `what` failed with errno: EXIT_FAILED.
int fail(const char *what);

// SIGINT, SIGTERM and SIGHUP, while it lives: they are blocked in every thread started after it
// (the driver's included), so no system call is cut short by them, and taken by one watcher
// thread that hands each to `on_signal`.
struct interrupt_watch {
  explicit interrupt_watch(std::function<void(int)> on_signal);
  ~interrupt_watch();

  std::function<void(int)> on_signal;
  sigset_t set, old;
  std::atomic<bool> done{false};
  std::thread watcher;
};

// Makes a new private directory "<name>-XXXXXX" under $TMPDIR (default /tmp) and stores its
// path in *dir: true, or false after saying why.
bool make_temp_dir(const char *name, std::string *dir);

// The program's agent, through which every command reaches the driver. Its steps log nothing:
// the program says what failed. Never sleeps.
struct agent *cli_agent(void);
// A further agent of the program, logging as little, for a handle of its own. Never sleeps.
void cli_agent_init(struct agent *a);
// Makes the program's agents reach the driver served by snxd on `socket` (NULL: libsnx's
// default) instead of the driver in this process; the service's driver is loaded and stays
// loaded. Called before any agent is made. Never sleeps.
void cli_use_service(const char *socket);
// Whether the program's agents reach the service's driver. Never sleeps.
bool cli_via_service(void);

// Loads the driver and opens its control device as the program's agent: the handle, or -1
// after saying why (the driver is then not loaded). May sleep.
int driver_open(void);
// Closes the control device and removes the driver: EXIT_OK, or EXIT_FAILED after saying why
// it would not go. May sleep.
int driver_close(int handle);

#endif  // SNX_CLI_CLI_H

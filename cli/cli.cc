/*
 * Gives the commands one shared agent for reaching the driver, along with error reporting,
 * temporary directories and signal handling. cli_use_service must come before the first cli_agent
 * call, which fixes the transport for good. driver_open then loads the driver and opens its
 * control device, and driver_close undoes both; through the service, loading and unloading are
 * skipped.
 */
#include "cli/cli.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/socket_transport.h"
#include "libsnx/snx.h"

int fail(const char *what) {
  fprintf(stderr, "snxctl: %s: %s\n", what, strerror(errno));
  return EXIT_FAILED;
}

// snxctl says in its own words what failed: the agent's own lines would only repeat it.
static void quiet(void *arg, const char *line) {}

// Set before the first command, by the option that picks the service: constant after that.
static bool via_service;

void cli_use_service(const char *socket) {
  via_service = true;
  snx_set_socket(socket);
}

bool cli_via_service(void) {
  return via_service;
}

void cli_agent_init(struct agent *a) {
  agent_init(a, via_service ? &socket_transport : &inprocess_transport, quiet, nullptr);
}

struct agent *cli_agent(void) {
  static struct agent a = [] {
    struct agent a;
    cli_agent_init(&a);
    return a;
  }();
  return &a;
}

int driver_open(void) {
  struct agent *a = cli_agent();
  // The service loaded the driver and keeps it.
  int ret = via_service ? 0 : agent_load(a);
  if (ret) {
    fprintf(stderr, "snxctl: the snx driver could not be loaded (%d)\n", ret);
    return -1;
  }
  int handle = agent_open(a);
  if (handle < 0) {
    // Reported before the unload, which could change the errno that fail prints.
    fail("cannot open the control device");
    agent_unload(a);
  }
  return handle;
}

int driver_close(int handle) {
  struct agent *a = cli_agent();
  a->transport->ctl_close(handle);
  if (a->ctl == handle)
    a->ctl = -1;
  int ret = via_service ? 0 : agent_unload(a);
  if (ret) {
    fprintf(stderr, "snxctl: the snx driver could not be removed: %s\n", strerror(-ret));
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

bool make_temp_dir(const char *name, std::string *dir) {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable, NUL-terminated copy.
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  if (!mkdtemp(path.data())) {
    fail("cannot make a temporary directory");
    return false;
  }
  *dir = path.data();
  return true;
}

interrupt_watch::interrupt_watch(std::function<void(int)> handler) : on_signal(std::move(handler)) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked before the thread starts, so that it inherits the mask: with a signal unblocked, its
  // default action could end the process before sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  watcher = std::thread([this] {
    int sig;
    while (sigwait(&set, &sig) == 0 && !done)
      on_signal(sig);
  });
}

interrupt_watch::~interrupt_watch() {
  // Set before the signal is sent: SIGHUP wakes sigwait, and the loop then ends without handing it
  // to on_signal.
  done = true;
  pthread_kill(watcher.native_handle(), SIGHUP);
  watcher.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

#include "cli/cli.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "host/ctl.h"

int fail(const char *what) {
  fprintf(stderr, "snxctl: %s: %s\n", what, strerror(errno));
  return EXIT_FAILED;
}

int driver_open(void) {
  int ret = snx_module_load();
  if (ret) {
    fprintf(stderr, "snxctl: the snx driver could not be loaded (%d)\n", ret);
    return -1;
  }
  int handle = ctl_open();
  if (handle < 0) {
    fail("cannot open the control device");
    snx_module_unload();
  }
  return handle;
}

int driver_close(int handle) {
  ctl_close(handle);
  int ret = snx_module_unload();
  if (ret) {
    fprintf(stderr, "snxctl: the snx driver could not be removed: %s\n", strerror(-ret));
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

bool make_temp_dir(const char *name, std::string *dir) {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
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
  pthread_sigmask(SIG_BLOCK, &set, &old);
  watcher = std::thread([this] {
    int sig;
    while (sigwait(&set, &sig) == 0 && !done)
      on_signal(sig);
  });
}

interrupt_watch::~interrupt_watch() {
  done = true;
  pthread_kill(watcher.native_handle(), SIGHUP);
  watcher.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

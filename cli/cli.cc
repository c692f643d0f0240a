#include "cli/cli.h"

#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "host/ctl.h"

int usage_error(const char *fmt, ...) {
  fputs("snxctl: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputs("\nTry 'snxctl --help'.\n", stderr);
  return EXIT_USAGE;
}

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

bool option_value(int argc, char **argv, int *i, const char *name, const char **value) {
  const char *arg = argv[*i];
  size_t n = strlen(name);
  if (strncmp(arg, name, n))
    return false;
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return true;
  }
  if (arg[n])
    return false;
  *value = *i + 1 < argc ? argv[++*i] : nullptr;
  return true;
}

bool parse_number(const char *s, unsigned long long lo, unsigned long long hi,
                  unsigned long long *out) {
  if (!s || !isdigit((unsigned char)s[0]))
    return false;
  char *end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || *end || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

bool parse_seconds(const char *s, double max, double *out) {
  if (!s || (!isdigit((unsigned char)s[0]) && s[0] != '.'))
    return false;
  char *end;
  errno = 0;
  double v = strtod(s, &end);
  if (errno || *end || !std::isfinite(v) || v < 0 || v > max)
    return false;
  *out = v;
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

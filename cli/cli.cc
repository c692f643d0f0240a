#include "cli/cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

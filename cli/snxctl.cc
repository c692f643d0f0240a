// snxctl: drives the snx driver the way a backup agent does, through its control device. The
// driver runs inside this process: each command loads it, does its work and removes it again.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "control/snxdriver.h"
#include "host/ctl.h"
#include "platform/printk.h"

namespace {

enum exit_status { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct command {
  const char *name;
  const char *summary;
  int (*run)(int argc, char **argv);  // argv[0] is the command's name
};

int cmd_version(int argc, char **argv);

const struct command commands[] = {
    {"version", "load the driver and print its version", cmd_version},
};

// The command run when none is given.
const char demo_command[] = "version";

void usage(FILE *out) {
  fprintf(out,
          "Usage: snxctl [OPTION]... [COMMAND]\n"
          "Drive the snx snapshot driver through its control device.\n"
          "\n"
          "Commands:\n");
  for (const struct command &c : commands)
    fprintf(out, "  %-12s %s\n", c.name, c.summary);
  fprintf(out,
          "\n"
          "Without a command, snxctl runs its demonstration, which for now is '%s'.\n"
          "\n"
          "Options:\n"
          "  -v, --verbose  also show the driver's information messages\n"
          "  -h, --help     show this help and exit\n"
          "\n"
          "Driver errors are shown on standard error. Exit status: 0 success, 1 failure,\n"
          "2 usage error.\n",
          demo_command);
}

__attribute__((format(printf, 1, 2))) int usage_error(const char *fmt, ...) {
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

// Loads the driver and opens its control device; the handle, or -1 after saying why.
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

// Closes the control device and removes the driver; EXIT_FAILED when it would not go.
int driver_close(int handle) {
  ctl_close(handle);
  int ret = snx_module_unload();
  if (ret) {
    fprintf(stderr, "snxctl: the snx driver could not be removed: %s\n", strerror(-ret));
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

int cmd_version(int argc, char **argv) {
  if (argc > 1)
    return usage_error("version: unexpected argument '%s'", argv[1]);
  int handle = driver_open();
  if (handle < 0)
    return EXIT_FAILED;
  struct version_info vi = {};
  if (ctl_ioctl(handle, IOCTL_GET_VERSION, &vi) < 0) {
    fail("GetVersion");
    driver_close(handle);
    return EXIT_FAILED;
  }
  int status = driver_close(handle);
  printf("%llu.%llu.%llu build %llu\n", (unsigned long long)vi.major, (unsigned long long)vi.minor,
         (unsigned long long)vi.maint, (unsigned long long)vi.build);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  bool verbose = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    const char *opt = argv[i];
    if (!strcmp(opt, "--")) {
      i++;
      break;
    }
    if (!strcmp(opt, "-v") || !strcmp(opt, "--verbose")) {
      verbose = true;
    } else if (!strcmp(opt, "-h") || !strcmp(opt, "--help")) {
      usage(stdout);
      return fflush(stdout) ? EXIT_FAILED : EXIT_OK;
    } else {
      return usage_error("unknown option '%s'", opt);
    }
  }
  klog_set_echo(verbose ? LOGLEVEL_INFO : LOGLEVEL_ERR, stderr);

  char *demo_argv[] = {(char *)demo_command, nullptr};
  int cmd_argc = argc - i;
  char **cmd_argv = argv + i;
  if (cmd_argc == 0) {
    cmd_argc = 1;
    cmd_argv = demo_argv;
  }
  for (const struct command &c : commands) {
    if (strcmp(c.name, cmd_argv[0]))
      continue;
    int status = c.run(cmd_argc, cmd_argv);
    if (fflush(stdout) || ferror(stdout)) {
      fprintf(stderr, "snxctl: cannot write the output: %s\n", strerror(errno));
      return EXIT_FAILED;
    }
    return status;
  }
  return usage_error("unknown command '%s'", cmd_argv[0]);
}

// snxctl: drives the snx driver the way a backup agent does, through its control device. The
// driver runs inside this process: each command loads it, does its work and removes it again.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/demo.h"
#include "cli/soak.h"
#include "control/snxdriver.h"
#include "host/ctl.h"
#include "platform/printk.h"

namespace {

struct command {
  const char *name;
  const char *summary;
  int (*run)(int argc, char **argv);  // argv[0] is the command's name
};

int cmd_version(int argc, char **argv);

const struct command commands[] = {
    {"demo", "snapshot a live device and verify the snapshot (see below)", demo_main},
    {"soak", "long mixed use of the driver, every result checked (see below)", soak_main},
    {"version", "load the driver and print its version", cmd_version},
};

// The command run when none is given.
const char demo_command[] = "demo";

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

void usage(FILE *out) {
  fprintf(out,
          "Usage: snxctl [OPTION]... [COMMAND [COMMAND OPTION]...]\n"
          "Drive the snx snapshot driver through its control device.\n"
          "\n"
          "Commands:\n");
  for (const struct command &c : commands)
    fprintf(out, "  %-12s %s\n", c.name, c.summary);
  fprintf(out,
          "\n"
          "Without a command, snxctl runs its demonstration, '%s' with its defaults.\n"
          "\n"
          "Options:\n"
          "  -v, --verbose  also show the driver's information messages\n"
          "  -h, --help     show this help and exit\n"
          "\n",
          demo_command);
  demo_usage(out);
  fputc('\n', out);
  soak_usage(out);
  fprintf(out,
          "\n"
          "Driver errors are shown on standard error. Exit status: 0 success, 1 failure,\n"
          "2 usage error.\n");
}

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

// The demonstration's command line and the run that puts its parts together and takes down what
// it made.
#include "cli/demo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "cli/demo_state.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"

namespace demo_internal {

std::atomic<int> interrupted{0};

namespace {

// --- The command line ---

// A byte count with an optional K, M or G suffix (powers of 1024).
bool parse_size(const char *s, unsigned long long *out) {
  if (!isdigit((unsigned char)s[0]))
    return false;
  char *end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno)
    return false;
  unsigned int shift = 0;
  switch (toupper((unsigned char)*end)) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case '\0':
      break;
    default:
      return false;
  }
  if (shift)
    end++;
  if (*end || v > (ULLONG_MAX >> shift))
    return false;
  *out = v << shift;
  return true;
}

// EXIT_OK with the options in *opt, or the usage error's status after saying why; -1 when the
// help was asked for.
int parse_options(int argc, char **argv, struct demo_options *opt) {
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i], *value = nullptr;
    unsigned long long n;
    if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
      return -1;
    } else if (!strcmp(arg, "-v") || !strcmp(arg, "--verbose")) {
      opt->verbose = true;
    } else if (!strcmp(arg, "--keep")) {
      opt->keep = true;
    } else if (!strcmp(arg, "--yes-overwrite")) {
      opt->yes_overwrite = true;
    } else if (option_value(argc, argv, &i, "--size", &value)) {
      if (!value || !parse_size(value, &opt->size))
        return usage_error("demo: --size wants a size such as 64M, not '%s'", value ? value : "");
      opt->size_given = true;
    } else if (option_value(argc, argv, &i, "--block-size", &value)) {
      if (!parse_number(value, 512, 4096, &n) || (n & (n - 1)))
        return usage_error("demo: --block-size must be 512, 1024, 2048 or 4096, not '%s'",
                           value ? value : "");
      opt->block_size = (unsigned int)n;
    } else if (option_value(argc, argv, &i, "--writers", &value)) {
      if (!parse_number(value, 0, kMaxWriters, &n))
        return usage_error("demo: --writers must be a number from 0 to %d, not '%s'", kMaxWriters,
                           value ? value : "");
      opt->writers = (int)n;
    } else if (option_value(argc, argv, &i, "--duration", &value)) {
      if (!parse_seconds(value, kMaxDuration, &opt->duration))
        return usage_error("demo: --duration must be seconds from 0 to %.0f, not '%s'",
                           kMaxDuration, value ? value : "");
    } else if (option_value(argc, argv, &i, "--image", &value)) {
      if (!value || !*value)
        return usage_error("demo: --image wants the path of an image file");
      opt->image = value;
    } else if (arg[0] == '-') {
      return usage_error("demo: unknown option '%s'", arg);
    } else {
      return usage_error("demo: unexpected argument '%s'", arg);
    }
  }
  if (opt->image) {
    if (opt->size_given)
      return usage_error("demo: --size and --image cannot be used together");
    if (!opt->yes_overwrite)
      return usage_error(
          "demo: the writers overwrite the data of '%s'; add --yes-overwrite to go ahead",
          opt->image);
  } else {
    if (opt->size < kMinSize || opt->size > kMaxSize)
      return usage_error("demo: --size must be from 1M to 16G");
    if (opt->size % opt->block_size)
      return usage_error("demo: --size must be a multiple of the block size (%u)", opt->block_size);
  }
  return EXIT_OK;
}

}  // namespace

// --- Signals ---

bool stopping(struct demo *d) {
  return d->abort || interrupted;
}

// Whether the demo may go on; says once why not when a signal came.
bool carry_on(void) {
  if (!interrupted)
    return true;
  fprintf(stderr, "snxctl: interrupted\n");
  return false;
}

namespace {

// --- Putting it together ---

// Takes down whatever exists, in the reverse order of its making: EXIT_OK, or EXIT_FAILED when
// something would not go.
int cleanup(struct demo *d) {
  int status = EXIT_OK;
  if (d->session_id && !stop_session(d))
    status = EXIT_FAILED;
  if (d->session_id && d->worker.joinable() && !d->worker_ended) {
    // The worker is still inside the driver, using the staging buffer, the backing file and the
    // origin: nothing can be taken down under it. Leave the process with what can go.
    if (!d->backing_path.empty() && !d->opt.keep)
      unlink(d->backing_path.c_str());
    fflush(stdout);
    _exit(EXIT_FAILED);
  }
  if (d->worker.joinable())
    d->worker.join();
  free(d->staging);
  if (d->backing_fd >= 0)
    close(d->backing_fd);
  if (d->ctl >= 0 && driver_close(d->ctl))
    status = EXIT_FAILED;
  if (d->fs) {
    int ret = simfs_unmount(d->fs);
    if (ret) {
      fprintf(stderr, "snxctl: cannot unmount %s: %s\n", d->origin_name, strerror(-ret));
      status = EXIT_FAILED;
    }
  }
  if (d->disk)
    sim_disk_destroy(d->disk);
  if (d->opt.keep) {
    if (!d->dir.empty())
      fprintf(stderr, "snxctl: kept %s\n", d->dir.c_str());
    return status;
  }
  for (const std::string &path : {d->backing_path, d->image_path})
    if (!path.empty() && unlink(path.c_str()) && errno != ENOENT) {
      fprintf(stderr, "snxctl: cannot remove %s: %s\n", path.c_str(), strerror(errno));
      status = EXIT_FAILED;
    }
  if (!d->dir.empty() && rmdir(d->dir.c_str())) {
    fprintf(stderr, "snxctl: cannot remove %s: %s\n", d->dir.c_str(), strerror(errno));
    status = EXIT_FAILED;
  }
  return status;
}

int run(struct demo *d) {
  if (!make_temp_dir("snxctl-demo", &d->dir) || !make_origin(d))
    return EXIT_FAILED;
  if (!d->opt.image && (!fill_origin(d) || !carry_on()))
    return EXIT_FAILED;
  if (!checksum_origin(d) || !carry_on() || !start_session(d) || !start_worker(d) || !carry_on() ||
      !run_load(d))
    return EXIT_FAILED;
  if (!stop_session(d))
    return EXIT_FAILED;
  if (d->worker_result) {
    errno = d->worker_errno;
    return fail("the I/O worker failed (RunIOThread)");
  }
  struct stat backing;
  if (fstat(d->backing_fd, &backing))
    return fail("cannot look at the backing file");
  report(d, backing);
  return d->mismatches ? EXIT_FAILED : EXIT_OK;
}

}  // namespace

}  // namespace demo_internal

void demo_usage(FILE *out) {
  fprintf(out,
          "The demonstration (snxctl, or snxctl demo [OPTION]...) takes a verified snapshot of\n"
          "a live device: it makes a temporary origin (a sparse image with one partition and a\n"
          "file system filled with data), starts a session with an I/O worker and a backing\n"
          "file, overwrites the origin from several writers while it reads the snapshot device\n"
          "back, checks every block against the origin as it was at the freeze, and reports.\n"
          "Exit status 0 when the snapshot was verified.\n"
          "\n"
          "Demonstration options:\n"
          "  --size SIZE         size of the temporary origin, 1M to 16G, a multiple of the\n"
          "                      block size (default 64M; suffixes K, M, G)\n"
          "  --block-size BYTES  file system block size: 512, 1024, 2048 or 4096 (default 4096)\n"
          "  --writers N         writer threads overwriting the origin, 0 to %d (default 4)\n"
          "  --duration SECONDS  how long the writers run while the snapshot is read (default 3)\n"
          "  --image PATH        snapshot the image file (or device) PATH, as one whole disk,\n"
          "                      instead of a temporary origin. The writers OVERWRITE ITS DATA:\n"
          "                      use a copy, and confirm with --yes-overwrite\n"
          "  --yes-overwrite     agree that the writers overwrite the data of --image PATH\n"
          "  --keep              keep the temporary directory (origin image, backing file)\n"
          "  -v, --verbose       also show the driver's information messages\n"
          "\n"
          "Temporary files go to $TMPDIR (default /tmp).\n",
          demo_internal::kMaxWriters);
}

int demo_main(int argc, char **argv) {
  struct demo_internal::demo d;
  int status = demo_internal::parse_options(argc, argv, &d.opt);
  if (status < 0) {
    usage(stdout);
    return EXIT_OK;
  }
  if (status)
    return status;
  if (d.opt.verbose)
    klog_set_echo(LOGLEVEL_INFO, stderr);
  // An interrupted demo still takes down what it made.
  struct interrupt_watch signals([](int sig) { demo_internal::interrupted = sig; });
  status = demo_internal::run(&d);
  int cleaned = demo_internal::cleanup(&d);
  return status ? status : cleaned;
}

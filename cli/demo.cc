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
#include "cli/options.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"

namespace demo_internal {

// The last signal caught, 0 for none. Atomic because the watcher thread writes it while other
// threads poll it.
std::atomic<int> interrupted{0};

namespace {

// --- The command line ---

// A byte count with an optional K, M or G suffix (powers of 1024).
bool parse_size(const char *s, unsigned long long *out) {
  // strtoull would skip blanks and take a sign, turning -1 into a huge value, so the first
  // character must be a digit.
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
  // Refuses anything after the suffix, as in 64MB, and a value whose shift would lose high bits:
  // with G the largest is 17179869183. 64M passes as 64 << 20 = 67108864.
  if (*end || v > (ULLONG_MAX >> shift))
    return false;
  *out = v << shift;
  return true;
}

// The size given as a byte count.
CLI::Validator size_with_suffix(void) {
  // Rewrites the text in place to plain digits, 64M to 67108864, for the option's own number
  // conversion to read. An empty return means success to CLI11.
  return CLI::Validator(
      [](std::string &s) -> std::string {
        unsigned long long size;
        if (!parse_size(s.c_str(), &size))
          return "wants a size such as 64M, not '" + s + "'";
        s = std::to_string(size);
        return "";
      },
      "");
}

// What the options must agree on, once they are all read.
void check_options(const struct demo_options *opt, bool size_given) {
  char why[PATH_MAX + 128];
  if (!opt->image.empty()) {
    // size_given is needed because opt->size holds its default even when the option was not typed.
    if (size_given)
      throw CLI::ValidationError("--size and --image cannot be used together");
    if (!opt->yes_overwrite) {
      snprintf(why, sizeof(why),
               "the writers overwrite the data of '%s'; add --yes-overwrite to go ahead",
               opt->image.c_str());
      throw CLI::ValidationError(why);
    }
  } else {
    if (opt->size < kMinSize || opt->size > kMaxSize)
      throw CLI::ValidationError("--size must be from 1M to 16G");
    // For example, 1049088 passes with 512-byte blocks but not with 4096, which leaves 512 over.
    if (opt->size % opt->block_size) {
      snprintf(why, sizeof(why), "--size must be a multiple of the block size (%u)",
               opt->block_size);
      throw CLI::ValidationError(why);
    }
  }
}

}  // namespace

// --- Signals ---

bool stopping(struct demo *d) {
  // Polled by the writers and the snapshot reader between transfers; abort is set when one of them
  // fails, so that the others end too.
  return d->abort || interrupted;
}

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
  // Each step first tests whether its part exists, so this also works after run has stopped early.
  // A failed step marks the status and the later ones still run, unless the worker is stuck.
  int status = EXIT_OK;
  if (d->session_id && !stop_session(d))
    status = EXIT_FAILED;
  // stop_session clears session_id and joins the worker when it succeeds, so an id still set here
  // means the stop failed. The zero timeout asks whether the worker has returned without waiting
  // for it.
  if (d->session_id && d->worker && d->worker->thread.joinable() &&
      !agent_worker_returned(cli_agent(), d->worker.get(), std::chrono::milliseconds(0))) {
    // The worker is still inside the driver, using the staging buffer, the backing file and the
    // origin: nothing can be taken down under it. Leave the process with what can go.
    if (!d->backing_path.empty() && !d->opt.keep)
      unlink(d->backing_path.c_str());
    // _exit does not flush stdio, so it is done by hand. It also skips the destructors, where a
    // thread still joinable would terminate the program.
    fflush(stdout);
    _exit(EXIT_FAILED);
  }
  // Still joinable only when the stop failed but the worker has returned. The join must precede
  // the release of the staging buffer and the backing file, which the worker uses.
  if (d->worker && d->worker->thread.joinable())
    d->worker->thread.join();
  d->staging.reset();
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
  // Files go first, as rmdir removes only an empty directory. One already gone (ENOENT) counts as
  // removed.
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
  if (d->opt.image.empty() && (!fill_origin(d) || !carry_on()))
    return EXIT_FAILED;
  // The order matters: the checksums stand for the origin at the freeze because they are taken
  // before the session starts, and the writers start only in run_load.
  if (!checksum_origin(d) || !carry_on() || !start_session(d) || !start_worker(d) || !carry_on() ||
      !run_load(d))
    return EXIT_FAILED;
  if (!stop_session(d))
    return EXIT_FAILED;
  // stop_session has joined the worker, so its result is in by now. Its error goes into errno
  // because fail prints from there.
  if (d->worker->result.get()) {
    errno = d->worker->error;
    return fail("the I/O worker failed (RunIOThread)");
  }
  struct stat backing;
  if (fstat(d->backing_fd, &backing))
    return fail("cannot look at the backing file");
  // run_load succeeds even when blocks differ, counting them in mismatches, so the report still
  // comes out before the failure status.
  report(d, backing);
  return d->mismatches ? EXIT_FAILED : EXIT_OK;
}

}  // namespace

}  // namespace demo_internal

CLI::App *demo_command(CLI::App *parent, struct demo_options *opt) {
  using namespace demo_internal;
  CLI::App *cmd =
      parent->add_subcommand("demo", "snapshot a live device and verify the snapshot (see below)");
  options_group(cmd, "Demonstration options");
  CLI::Option *size = cmd->add_option("--size", opt->size,
                                      "size of the temporary origin, 1M to 16G, a multiple of the\n"
                                      "block size (default 64M; suffixes K, M, G)")
                          ->type_name("SIZE")
                          ->transform(size_with_suffix());
  cmd->add_option("--block-size", opt->block_size,
                  "file system block size: 512, 1024, 2048 or 4096 (default 4096)")
      ->type_name("BYTES")
      ->transform(decimal_number())
      ->check(one_of<unsigned int>({512, 1024, 2048, 4096}));
  cmd->add_option("--writers", opt->writers,
                  "writer threads overwriting the origin, 0 to " + std::to_string(kMaxWriters) +
                      " (default 4)")
      ->type_name("N")
      ->transform(decimal_number())
      ->check(in_range(0, kMaxWriters));
  cmd->add_option("--duration", opt->duration,
                  "how long the writers run while the snapshot is read (default 3)")
      ->type_name("SECONDS")
      ->check(seconds_number())
      ->check(in_range(0.0, kMaxDuration));
  // An empty path is refused because an empty opt->image stands for a temporary origin.
  cmd->add_option("--image", opt->image,
                  "snapshot the image file (or device) PATH, as one whole disk,\n"
                  "instead of a temporary origin. The writers OVERWRITE ITS DATA:\n"
                  "use a copy, and confirm with --yes-overwrite")
      ->type_name("PATH")
      ->check(CLI::Validator(
          [](std::string &s) -> std::string {
            return s.empty() ? "wants the path of an image file" : "";
          },
          ""));
  cmd->add_flag("--yes-overwrite", opt->yes_overwrite,
                "agree that the writers overwrite the data of --image PATH");
  cmd->add_flag("--keep", opt->keep, "keep the temporary directory (origin image, backing file)");
  cmd->add_flag("-v,--verbose", opt->verbose, "also show the driver's information messages");
  cmd->footer(
      "The demonstration (snxctl, or snxctl demo [OPTION]...) takes a verified snapshot of\n"
      "a live device: it makes a temporary origin (a sparse image with one partition and a\n"
      "file system filled with data), starts a session with an I/O worker and a backing\n"
      "file, overwrites the origin from several writers while it reads the snapshot device\n"
      "back, checks every block against the origin as it was at the freeze, and reports.\n"
      "Without a command, snxctl runs it with its defaults. Exit status 0 when the snapshot\n"
      "was verified.\n"
      "\n"
      "Temporary files go to $TMPDIR (default /tmp).");
  // Runs once the command's options are parsed, so the order they were typed in does not matter.
  // It keeps opt as a pointer, so *opt must live until then.
  cmd->callback([opt, size] { check_options(opt, size->count() > 0); });
  return cmd;
}

int demo_main(const struct demo_options *opt) {
  struct demo_internal::demo d;
  d.opt = *opt;
  if (d.opt.verbose)
    klog_set_echo(LOGLEVEL_INFO, stderr);
  // An interrupted demo still takes down what it made.
  struct interrupt_watch signals([](int sig) { demo_internal::interrupted = sig; });
  // The watcher exists before run starts any thread, so those threads inherit the blocked signals.
  // It lives until cleanup is over: another Ctrl-C then only sets the flag again and does not cut
  // the cleanup short.
  int status = demo_internal::run(&d);
  int cleaned = demo_internal::cleanup(&d);
  return status ? status : cleaned;
}

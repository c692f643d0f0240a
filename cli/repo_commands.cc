/*
 * Defines the restore and verify commands of a backup repository and runs them. The _command
 * functions bind the options to a repo_options, which must live until parsing is done, and the
 * _main functions act on it. Each main opens the repository, finds the backup, runs the step with
 * a progress callback, ends the display, closes the repository and then reports as text or JSON. A
 * signal only sets a flag that the repository was given; the step's -EINTR together with that flag
 * becomes EXIT_INTERRUPTED.
 */
#include "cli/repo_commands.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "cli/cli.h"
#include "cli/options.h"
#include "cli/progress.h"

namespace {

using nlohmann::json;

void add_common(CLI::App *cmd, struct repo_options *opt) {
  cmd->add_option("DIR", opt->dir, "the backup repository")->required();
  cmd->add_option("--at", opt->at, "the backup, by its id (default: the newest)")->type_name("ID");
  cmd->add_flag("-q,--quiet", opt->quiet, "no progress display");
  cmd->add_flag("--json", opt->json, "the closing report as JSON");
}

// The progress of a repository step, shown from its first report on, when its total is known.
struct step_progress {
  struct progress display;
  bool begun = false;
  // Kept apart from display.done, which progress_update leaves alone when quiet; the closing
  // reports need the count either way.
  uint64_t done = 0;
  // Runs from construction, so seconds() includes the time before the first report.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The callback keeps `this` and the label pointer, so both must outlive the step. begun and done
  // have no lock, so reports must come one at a time.
  repo_progress_fn fn(const char *label, bool quiet) {
    return [this, label, quiet](uint64_t d, uint64_t total) {
      // The total arrives only with the first report, so the display begins here.
      if (!begun) {
        progress_begin(&display, label, total, quiet);
        begun = true;
      }
      done = d;
      progress_update(&display, d);
    };
  }
  void end() {
    // A step that failed before its first report has no display to end.
    if (begun)
      progress_end(&display);
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

std::string rate(uint64_t bytes, double seconds) {
  return progress_bytes(seconds > 0 ? (uint64_t)((double)bytes / seconds) : 0) + "/s";
}

// Opens the repository with `interrupted` as its interruption flag: false after saying why not.
bool open_repo(const struct repo_options *opt, struct repo *r,
               const std::atomic<bool> *interrupted) {
  std::string err;
  if (repo_open(opt->dir, false, r, &err)) {
    fprintf(stderr, "snxctl: %s\n", err.c_str());
    return false;
  }
  // The repository keeps the pointer, so the flag must outlive it.
  r->interrupted = interrupted;
  return true;
}

}  // namespace

CLI::App *restore_command(CLI::App *parent, struct repo_options *opt) {
  CLI::App *cmd =
      parent->add_subcommand("restore", "write a backup of a repository as a full image");
  // Must come before the options: the group applies only to those added later.
  options_group(cmd, "Restore options");
  add_common(cmd, opt);
  cmd->add_option("--to", opt->to, "the image to write")->type_name("IMAGE")->required();
  cmd->add_flag("--force", opt->force, "overwrite IMAGE when it exists");
  cmd->footer(
      "The restore (snxctl restore DIR [--at ID] --to IMAGE) writes the origin as it was at\n"
      "the backup, from the backups of its chain, each stored byte read at most once and\n"
      "every extent read checked against its checksum. IMAGE is written sparse under a\n"
      "temporary name and appears only when it is complete.");
  return cmd;
}

CLI::App *verify_command(CLI::App *parent, struct repo_options *opt) {
  CLI::App *cmd =
      parent->add_subcommand("verify", "check a backup's chain in a repository, byte by byte");
  options_group(cmd, "Verify options");
  add_common(cmd, opt);
  cmd->footer(
      "The verification (snxctl verify DIR [--at ID]) reads every extent of every backup of\n"
      "the chain ending in the backup and checks it against its checksum, and checks the\n"
      "chain's links; each damaged or missing piece is named on standard error, exit 1.");
  return cmd;
}

int restore_main(const struct repo_options *opt) {
  // Declared first, so destroyed last: the signal watch and the repository both refer to it.
  std::atomic<bool> interrupted{false};
  struct interrupt_watch signals([&](int) { interrupted = true; });
  struct repo r;
  if (!open_repo(opt, &r, &interrupted))
    return EXIT_FAILED;
  std::string err;
  std::vector<struct repo_manifest> chain;
  int ret = repo_chain(&r, opt->at, &chain, &err);
  struct step_progress progress;
  // Restores by the id just found, not by opt->at, so the report names the very backup that was
  // written even when the newest was asked for.
  if (!ret)
    ret = repo_restore(&r, chain.back().id, opt->to, opt->force, progress.fn("restore", opt->quiet),
                       &err);
  // Runs after a failure too, so the bar is gone before a message is printed.
  progress.end();
  repo_close(&r);
  // An -EINTR without a signal is an ordinary error and is reported below with its text.
  if (ret == -EINTR && interrupted) {
    fprintf(stderr, "snxctl: interrupted\n");
    return EXIT_INTERRUPTED;
  }
  if (ret) {
    fprintf(stderr, "snxctl: %s%s\n", err.c_str(),
            ret == -EEXIST ? " (add --force to overwrite it)" : "");
    return EXIT_FAILED;
  }
  const struct repo_manifest &m = chain.back();
  double seconds = progress.seconds();
  if (opt->json) {
    json ids = json::array();
    for (const struct repo_manifest &c : chain)
      ids.push_back(c.id);
    // The string from dump() is a temporary that lives until printf returns, so c_str() stays
    // valid.
    printf("%s\n", json{{"command", "restore"},
                        {"repository", opt->dir},
                        {"backup", m.id},
                        {"origin", m.origin},
                        {"chain", ids},
                        {"image", opt->to},
                        {"size", m.size},
                        {"bytes_read", progress.done},
                        {"seconds", seconds}}
                       .dump(2)
                       .c_str());
    return EXIT_OK;
  }
  printf("restored:         %s of %s, a chain of %zu backup%s from %s\n", m.id.c_str(),
         m.origin.c_str(), chain.size(), chain.size() == 1 ? "" : "s", chain.front().id.c_str());
  printf("image:            %s, %s\n", opt->to.c_str(), progress_bytes(m.size).c_str());
  printf("read:             %s in %.2f s, %s\n", progress_bytes(progress.done).c_str(), seconds,
         rate(progress.done, seconds).c_str());
  return EXIT_OK;
}

// Unlike in a restore, damage is a result here: it is collected in faults and goes into the report
// instead of ending the command early.
int verify_main(const struct repo_options *opt) {
  std::atomic<bool> interrupted{false};
  struct interrupt_watch signals([&](int) { interrupted = true; });
  struct repo r;
  if (!open_repo(opt, &r, &interrupted))
    return EXIT_FAILED;
  std::string err;
  struct repo_manifest m;
  std::vector<std::string> faults;
  struct step_progress progress;
  int ret = repo_find(&r, opt->at, &m, &err);
  if (!ret)
    ret = repo_verify(&r, m.id, &faults, progress.fn("verify", opt->quiet), &err);
  progress.end();
  repo_close(&r);
  if (ret == -EINTR && interrupted) {
    fprintf(stderr, "snxctl: interrupted\n");
    return EXIT_INTERRUPTED;
  }
  // Printed before the error check, so that faults found before another failure still show.
  for (const std::string &f : faults)
    fprintf(stderr, "snxctl: %s\n", f.c_str());
  // -EBADMSG goes on to the report, where faults alone decide the verdict and the exit status; any
  // other error ends here without a report.
  if (ret && ret != -EBADMSG) {
    fprintf(stderr, "snxctl: %s\n", err.c_str());
    return EXIT_FAILED;
  }
  double seconds = progress.seconds();
  if (opt->json) {
    printf("%s\n", json{{"command", "verify"},
                        {"repository", opt->dir},
                        {"backup", m.id},
                        {"origin", m.origin},
                        {"bytes_checked", progress.done},
                        {"seconds", seconds},
                        {"faults", faults},
                        {"passed", faults.empty()}}
                       .dump(2)
                       .c_str());
  } else {
    printf("verified:         %s of %s\n", m.id.c_str(), m.origin.c_str());
    printf("checked:          %s in %.2f s, %s\n", progress_bytes(progress.done).c_str(), seconds,
           rate(progress.done, seconds).c_str());
    if (faults.empty())
      printf("result:           passed, every extent matches its checksum\n");
    else
      printf("result:           FAILED, %zu fault%s\n", faults.size(),
             faults.size() == 1 ? "" : "s");
  }
  return faults.empty() ? EXIT_OK : EXIT_FAILED;
}

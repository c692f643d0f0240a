// snxctl backup: backups of a live origin into a repository, the first of an origin full, the
// next ones incremental from the driver's change records for as long as the agent can trust
// them. The origin is an image file or a block device, which snxctl attaches as the driver's
// origin disk (it refuses one that is mounted or in use); `--every S --count N` keeps the agent
// and its change tracking running for a chain of backups in one process.
#ifndef SNX_CLI_BACKUP_COMMAND_H
#define SNX_CLI_BACKUP_COMMAND_H

#include <string>

namespace CLI {
class App;
}

struct backup_options {
  std::string origin;  // an image file or a block device
  std::string repo;    // the repository's directory, made when missing
  double every = 0;    // seconds from one backup's start to the next one's
  unsigned int count = 1;
  unsigned int block_size = 4096;  // of the file system on the origin
  bool quiet = false;
  bool json = false;
};

// Adds the command and its options to `parent`; parsing fills *opt. Does not sleep.
CLI::App *backup_command(CLI::App *parent, struct backup_options *opt);
// The backups: EXIT_OK when every one was stored and verified, EXIT_FAILED after saying what
// failed, 130 when interrupted (the session stopped and what was being written removed).
// Sleeps.
int backup_main(const struct backup_options *opt);

#endif  // SNX_CLI_BACKUP_COMMAND_H

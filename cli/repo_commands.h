// The backup repository's commands: `restore` materialises a backup of a chain as a full image,
// `verify` checks every stored extent of a chain against its checksum and the chain's links.
// Neither needs the driver.
#ifndef SNX_CLI_REPO_COMMANDS_H
#define SNX_CLI_REPO_COMMANDS_H

#include <string>

namespace CLI {
class App;
}

struct repo_options {
  std::string dir;  // the repository
  std::string at;   // the backup; empty: the newest
  std::string to;   // restore: the image to write
  bool force = false;
  bool quiet = false;
  bool json = false;
};

// Add the commands and their options to `parent`; parsing fills *opt. Do not sleep.
CLI::App *restore_command(CLI::App *parent, struct repo_options *opt);
CLI::App *verify_command(CLI::App *parent, struct repo_options *opt);
// The commands: EXIT_OK, EXIT_FAILED after naming what failed on stderr (restore then leaves
// nothing behind), or 130 when interrupted (after the same cleaning up). Sleep.
int restore_main(const struct repo_options *opt);
int verify_main(const struct repo_options *opt);

#endif  // SNX_CLI_REPO_COMMANDS_H

// The commands that put the service's exported devices on loop devices of this machine:
// `attach NAME` (a loop device with direct I/O on the export's file of NAME, printed as
// /dev/loopN) and `detach NAME|/dev/loopN`. They act on the export's files alone, so the loop
// devices outlive snxctl; snxd detaches those left on its files when it stops.
//
// `snapshot ORIGIN --mount DIR` takes a snapshot of a live origin of the service with a worker
// of its own, mounts the snapshot device read-only on DIR through a loop device, and stays until
// Ctrl-C or `release DIR`, when it unmounts, detaches, stops the snapshot and removes its
// backing file. Root only.
#ifndef SNX_CLI_BRIDGE_COMMANDS_H
#define SNX_CLI_BRIDGE_COMMANDS_H

#include <string>
#include <vector>

namespace CLI {
class App;
}

// Where snxd --export puts its files unless told otherwise.
#define SNX_DEFAULT_EXPORT "/run/snx/export"

// Where a mounted snapshot's process is recorded, for `release`.
#define SNX_SNAPSHOT_RECORDS "/run/snx/snapshots"

struct bridge_commands {
  CLI::App *attach = nullptr, *detach = nullptr, *snapshot = nullptr, *release = nullptr;
  bool service = false;  // snxctl acts through the service (--service)
  std::string export_dir = SNX_DEFAULT_EXPORT;
  std::string target;      // the device's name, or for detach a loop device
  bool read_only = false;  // attach read-only
  std::string mount_dir;   // where the snapshot is mounted, or released from
};

// Adds the commands to `app`: the commands, in the order they are listed. Never sleeps.
std::vector<CLI::App *> bridge_commands_add(CLI::App *app, struct bridge_commands *c);
// Whether one of them was parsed.
bool bridge_commands_parsed(const struct bridge_commands *c);
// Runs the one parsed: the exit status, after saying on stderr what failed. May sleep.
int bridge_commands_main(const struct bridge_commands *c);

#endif  // SNX_CLI_BRIDGE_COMMANDS_H

#include "cli/bridge_commands.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge/loop.h"
#include "cli/cli.h"

namespace {

// The export's file of `name`, after checking that the export has one: true, or false after
// saying why.
bool export_file(const struct bridge_commands *c, const char *command, std::string *file) {
  if (c->target.find('/') != std::string::npos) {
    fprintf(stderr, "snxctl: %s: %s: not a device name\n", command, c->target.c_str());
    return false;
  }
  *file = c->export_dir + "/" + c->target;
  if (access(file->c_str(), F_OK)) {
    fprintf(stderr, "snxctl: %s: %s: %s\n", command, file->c_str(),
            errno == ENOENT ? "no such device in the export (is snxd running with --export?)"
                            : strerror(errno));
    return false;
  }
  return true;
}

int attach_main(const struct bridge_commands *c) {
  std::string file, device;
  if (!export_file(c, "attach", &file))
    return EXIT_FAILED;
  int r = loop_attach(file.c_str(), c->read_only, 0, &device);
  if (r) {
    fprintf(stderr, "snxctl: attach: %s: %s\n", file.c_str(), strerror(-r));
    return EXIT_FAILED;
  }
  printf("%s\n", device.c_str());
  return EXIT_OK;
}

int detach_main(const struct bridge_commands *c) {
  std::vector<std::string> devices;
  if (c->target.compare(0, 5, "/dev/") == 0) {
    devices.push_back(c->target);
  } else {
    std::string file;
    if (!export_file(c, "detach", &file))
      return EXIT_FAILED;
    devices = loop_devices_of(file.c_str());
    if (devices.empty()) {
      fprintf(stderr, "snxctl: detach: %s is on no loop device\n", c->target.c_str());
      return EXIT_FAILED;
    }
  }
  int status = EXIT_OK;
  for (const std::string &device : devices) {
    int r = loop_detach(device);
    if (r == -EBUSY) {
      fprintf(stderr, "snxctl: detach: %s is in use: it goes at its last close\n", device.c_str());
      status = EXIT_FAILED;
    } else if (r) {
      fprintf(stderr, "snxctl: detach: %s: %s\n", device.c_str(), strerror(-r));
      status = EXIT_FAILED;
    }
  }
  return status;
}

}  // namespace

std::vector<CLI::App *> bridge_commands_add(CLI::App *app, struct bridge_commands *c) {
  c->attach = app->add_subcommand(
      "attach", "put a loop device on a device snxd exports, and print it (/dev/loopN)");
  c->attach->add_option("NAME", c->target, "the device: sda, sda1, snx1, ...")->required();
  c->attach->add_flag("-r,--read-only", c->read_only, "a read-only loop device");
  c->detach = app->add_subcommand("detach", "take a loop device off an exported device");
  c->detach->add_option("DEVICE", c->target, "the device's name, or its loop device")
      ->required()
      ->type_name("NAME|/dev/loopN");
  for (CLI::App *cmd : {c->attach, c->detach}) {
    cmd->add_option("--export", c->export_dir, "where snxd exports its devices")
        ->capture_default_str()
        ->type_name("DIR");
    cmd->footer("Needs root.");
  }
  return {c->attach, c->detach};
}

bool bridge_commands_parsed(const struct bridge_commands *c) {
  return c->attach->parsed() || c->detach->parsed();
}

int bridge_commands_main(const struct bridge_commands *c) {
  const char *command = c->attach->parsed() ? "attach" : "detach";
  if (geteuid() != 0) {
    fprintf(stderr, "snxctl: %s: loop devices need root\n", command);
    return EXIT_FAILED;
  }
  return c->attach->parsed() ? attach_main(c) : detach_main(c);
}

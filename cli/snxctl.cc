// snxctl: drives the snx driver the way a backup agent does, through its control device. The
// driver runs inside this process (each command loads it, does its work and removes it again),
// or, with --service, in snxd, which keeps it loaded.
//
// Exit status: 0 success, 1 failure, 2 usage error, 130 interrupted after cleaning up.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cli/backup_command.h"
#ifdef SNX_WITH_BRIDGE
#include "cli/bridge_commands.h"
#endif
#include "cli/cli.h"
#include "cli/demo.h"
#include "cli/options.h"
#include "cli/repo_commands.h"
#include "cli/soak.h"
#include "cli/status_commands.h"
#include "control/snxdriver.h"
#include "libsnx/snx_protocol.h"
#include "platform/printk.h"

namespace {

int cmd_version(void) {
  int handle = driver_open();
  if (handle < 0)
    return EXIT_FAILED;
  struct version_info vi = {};
  if (cli_agent()->transport->ctl_ioctl(handle, IOCTL_GET_VERSION, &vi) < 0) {
    fail("GetVersion");
    driver_close(handle);
    return EXIT_FAILED;
  }
  int status = driver_close(handle);
  printf("%llu.%llu.%llu build %llu\n", (unsigned long long)vi.major, (unsigned long long)vi.minor,
         (unsigned long long)vi.maint, (unsigned long long)vi.build);
  return status;
}

// Says what was wrong with the command line on stderr, with a pointer to the help: EXIT_USAGE.
// A command's own options and arguments are named with the command.
int usage_error(const CLI::App &app, const CLI::ParseError &e) {
  std::string where;
  std::vector<CLI::App *> parsed = app.get_subcommands();
  if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
    if (e.get_name() != app.get_name())
      where = e.get_name();  // the command that did not expect them
  } else if (!dynamic_cast<const CLI::ExcludesError *>(&e) && !parsed.empty()) {
    where = parsed[0]->get_name();
  }
  fprintf(stderr, "snxctl: %s%s%s\nTry 'snxctl --help'.\n", where.c_str(),
          where.empty() ? "" : ": ", e.what());
  return EXIT_USAGE;
}

// The help asked for: a command's own, or the program's followed by every command's options.
void help(const CLI::App &app, const std::vector<const CLI::App *> &commands) {
  fputs(app.help().c_str(), stdout);
  if (app.get_subcommands().empty())
    for (const CLI::App *cmd : commands)
      printf("\n%s", cmd->help(app.get_name()).c_str());
}

// `status`, once standard output has all it was given; EXIT_FAILED after saying why not.
int output_written(int status) {
  if (fflush(stdout) || ferror(stdout)) {
    fprintf(stderr, "snxctl: cannot write the output: %s\n", strerror(errno));
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("Drive the snx snapshot driver through its control device.", "snxctl");
  options_setup(&app);
  app.set_help_flag("-h,--help", "show this help and exit");
  bool verbose = false, version = false;
  app.add_flag("-v,--verbose", verbose, "also show the driver's information messages");
  CLI::Option *version_flag =
      app.add_flag("--version", version, "print the driver's version, as 'version' does");
  std::string service_socket;
  CLI::Option *service =
      app.add_option("--service", service_socket,
                     "act as an agent of the driver served by snxd (on SOCKET, else $SNX_SOCKET, "
                     "else " SNX_DEFAULT_SOCKET ") instead of the driver in this process")
          ->expected(0, 1)
          ->type_name("[SOCKET]");
  app.footer(
      "Without a command, snxctl runs its demonstration, 'demo' with its defaults.\n"
      "\n"
      "Driver errors are shown on standard error. Exit status: 0 success, 1 failure,\n"
      "2 usage error, 130 interrupted (Ctrl-C) after cleaning up.");
  struct demo_options demo_opt;
  struct soak_options soak_opt;
  CLI::App *demo = demo_command(&app, &demo_opt);
  CLI::App *soak = soak_command(&app, &soak_opt);
  struct backup_options backup_opt;
  CLI::App *backup = backup_command(&app, &backup_opt);
  struct repo_options restore_opt, verify_opt;
  CLI::App *restore = restore_command(&app, &restore_opt);
  CLI::App *verify = verify_command(&app, &verify_opt);
  CLI::App *version_cmd = app.add_subcommand("version", "load the driver and print its version");
  version_cmd->footer("");
  struct status_commands status_cmds;
  std::vector<CLI::App *> status_apps = status_commands_add(&app, &status_cmds);
  for (CLI::App *cmd : {demo, soak, backup, restore, verify, version_cmd})
    cmd->group("Commands")->excludes(version_flag);
  for (CLI::App *cmd : status_apps)
    cmd->group("Commands")->excludes(version_flag);
#ifdef SNX_WITH_BRIDGE
  struct bridge_commands bridge_cmds;
  std::vector<CLI::App *> bridge_apps = bridge_commands_add(&app, &bridge_cmds);
  for (CLI::App *cmd : bridge_apps)
    cmd->group("Commands")->excludes(version_flag);
  status_apps.insert(status_apps.end(), bridge_apps.begin(), bridge_apps.end());
#endif
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::vector<const CLI::App *> listed = {demo, soak, backup, restore, verify};
    listed.insert(listed.end(), status_apps.begin(), status_apps.end());
    help(app, listed);
    return output_written(EXIT_OK);
  } catch (const CLI::ParseError &e) {
    return usage_error(app, e);
  }
  if (service->count())
    cli_use_service(service_socket.empty() ? nullptr : service_socket.c_str());
#ifdef SNX_WITH_BRIDGE
  bridge_cmds.service = service->count() > 0;
#endif
  klog_set_echo(verbose ? LOGLEVEL_INFO : LOGLEVEL_ERR, stderr);
  int status;
  if (soak->parsed())
    status = soak_main(&soak_opt);
  else if (status_commands_parsed(&status_cmds))
    status = status_commands_main(&status_cmds);
  else if (backup->parsed())
    status = backup_main(&backup_opt);
#ifdef SNX_WITH_BRIDGE
  else if (bridge_commands_parsed(&bridge_cmds))
    status = bridge_commands_main(&bridge_cmds);
#endif
  else if (restore->parsed())
    status = restore_main(&restore_opt);
  else if (verify->parsed())
    status = verify_main(&verify_opt);
  else if (version || version_cmd->parsed())
    status = cmd_version();
  else
    status = demo_main(&demo_opt);
  return output_written(status);
}

/*
 * Holds the parts of snxctl's command lines that differ from CLI11's defaults. The validators see
 * an option's text before CLI11 converts it, so they can refuse it or rewrite it; a nonempty
 * return is the error message. options_setup must run before the commands are added, and
 * options_group before a command's options, since CLI11 hands its defaults down only at creation.
 */
#include "cli/options.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace {

// The option names' column, as wide as snxctl's help has always had it.
constexpr size_t kNameColumn = 22;

class usage_first : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App *app, std::string name) const override {
    std::string usage = "Usage: " + name + " [OPTION]...";
    // The empty filter lists every added command; a call without it would list only those parsed.
    if (!app->get_subcommands({}).empty())
      usage += " [COMMAND [COMMAND OPTION]...]";
    return usage + "\n";
  }

  std::string make_help(const CLI::App *app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::stringstream out;
    out << make_usage(app, name) << make_description(app) << make_subcommands(app, mode)
        << make_groups(app, mode) << '\n'
        << make_footer(app);
    return out.str();
  }
};

}  // namespace

CLI::Validator decimal_number(void) {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
          return "wants a decimal number, not '" + s + "'";
        // strtoull sets errno on overflow but never clears it, so an old error would count as one
        // here.
        errno = 0;
        unsigned long long v = strtoull(s.c_str(), nullptr, 10);
        if (errno)
          return "'" + s + "' is too large";
        // "010" becomes "10", which CLI11 cannot take for octal 8.
        s = std::to_string(v);
        return "";
      },
      "");
}

CLI::Validator seconds_number(void) {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        if (s.empty() || (!isdigit((unsigned char)s[0]) && s[0] != '.'))
          return "wants a number of seconds, not '" + s + "'";
        return "";
      },
      "");
}

void options_setup(CLI::App *app) {
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  auto format = std::make_shared<usage_first>();
  format->column_width(kNameColumn);
  app->formatter(format);
}

void options_group(CLI::App *cmd, const std::string &group) {
  cmd->option_defaults()->group(group);
  cmd->set_help_flag("-h,--help", "show this help and exit");
}

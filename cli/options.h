// What the commands' command lines share on top of CLI11: numbers read as snxctl has always read
// them, ranges CLI11 checks, and help that starts with its usage line.
#ifndef SNX_CLI_OPTIONS_H
#define SNX_CLI_OPTIONS_H

#include <CLI/CLI.hpp>
#include <string>

// Decimal digits only, rewritten as the plain number: CLI11 alone would take a leading 0 for
// octal, "0x" for hex and "-1" for the largest unsigned number.
CLI::Validator decimal_number(void);
// Seconds, fractions allowed: a digit or a point first, so that no sign, "nan" or "inf" reaches
// the range check.
CLI::Validator seconds_number(void);

// A range CLI11 checks; the option's help says it in its own words.
template <class T>
CLI::Validator in_range(T lo, T hi) {
  return CLI::Range(lo, hi).description("");
}
// One of `values`; the option's help says which.
template <class T>
CLI::Validator one_of(std::initializer_list<T> values) {
  return CLI::IsMember(values).description("");
}

// Makes `app`, and the commands added to it afterwards, read their options as snxctl does: the
// last of a repeated option counts, and help comes as "Usage:", the description, the commands,
// the options and the footer.
void options_setup(CLI::App *app);
// Gives the command `cmd` the heading `group` for all of its options, its help included; before
// its options are added.
void options_group(CLI::App *cmd, const std::string &group);

#endif  // SNX_CLI_OPTIONS_H

// The demonstration: a verified snapshot of a live device. It builds an origin (a partitioned
// sparse image with a file system filled with data, or an image the user names), starts a
// session through the control device as an agent does, lends it an I/O worker and a backing
// file, overwrites the origin from several writers while it reads the snapshot device back,
// checks every block against the origin as it was at the freeze, and reports.
#ifndef SNX_CLI_DEMO_H
#define SNX_CLI_DEMO_H

#include <cstdio>

struct demo_options {
  unsigned long long size = 64ULL << 20;
  bool size_given = false;
  unsigned int block_size = 4096;
  int writers = 4;
  double duration = 3;
  const char *image = nullptr;
  bool yes_overwrite = false;
  bool keep = false;
  bool verbose = false;
};

// The demo command; argv[0] is the command's name, the options follow. EXIT_OK when the
// snapshot was verified, EXIT_FAILED when it was not or something failed, EXIT_USAGE for a bad
// command line. Everything it made is removed again on every path. Sleeps.
int demo_main(int argc, char **argv);
// The demo's options, for the program's help.
void demo_usage(FILE *out);

#endif  // SNX_CLI_DEMO_H

// The demonstration: a verified snapshot of a live device. It builds an origin (a partitioned
// sparse image with a file system filled with data, or an image the user names), starts a
// session through the control device as an agent does, lends it an I/O worker and a backing
// file, overwrites the origin from several writers while it reads the snapshot device back,
// checks every block against the origin as it was at the freeze, and reports.
#ifndef SNX_CLI_DEMO_H
#define SNX_CLI_DEMO_H

#include <string>

namespace CLI {
class App;
}

struct demo_options {
  unsigned long long size = 64ULL << 20;
  unsigned int block_size = 4096;
  int writers = 4;
  double duration = 3;
  std::string image;  // empty for a temporary origin
  bool yes_overwrite = false;
  bool keep = false;
  bool verbose = false;
};

// Adds the demo command and its options to `parent`; parsing fills *opt, and fails for options
// that disagree. Does not sleep.
CLI::App *demo_command(CLI::App *parent, struct demo_options *opt);
// The demo, with the options *opt: EXIT_OK when the snapshot was verified, EXIT_FAILED when it
// was not or something failed. Everything it made is removed again on every path. Sleeps.
int demo_main(const struct demo_options *opt);

#endif  // SNX_CLI_DEMO_H

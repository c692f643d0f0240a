// The soak: long mixed use of the driver from many threads at once, checked as it goes. Writer
// threads fill the origins with self-describing sectors (each names its origin, its sector and
// the write that put it there, under a checksum); agents start and stop snapshot sessions with
// real I/O workers and read and write the snapshot devices; a fetcher drains change tracking
// while it is signalled; the module is unloaded and reloaded between rounds. Every snapshot read
// is checked against the origin as it was at the freeze, every tracked write against the change
// records, and the origins against the writers' own log. A final table counts each kind of
// operation, the bytes verified, mismatches, unexpected errors and expected refusals.
//
// For the tests only, SNXCTL_SOAK_FAULT plants one fault in what the soak sees, so that the
// checker can be shown to catch it: "snapshot-read" corrupts one sector of one snapshot read,
// "change-record" drops the records of one fetch.
#ifndef SNX_CLI_SOAK_H
#define SNX_CLI_SOAK_H

namespace CLI {
class App;
}

struct soak_options {
  double duration = 10;
  int origins = 3;
  int writers = 4;
  unsigned long long seed = 1;
  unsigned long long size_mib = 8;
  unsigned int block_size = 4096;
  bool quiet = false;
  bool unload_under_writes = false;
};

// Adds the soak command and its options to `parent`; parsing fills *opt. Does not sleep.
CLI::App *soak_command(CLI::App *parent, struct soak_options *opt);
// The soak, with the options *opt: EXIT_OK when every check passed and nothing failed
// unexpectedly, EXIT_FAILED otherwise. Sleeps.
int soak_main(const struct soak_options *opt);

#endif  // SNX_CLI_SOAK_H

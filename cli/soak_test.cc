/*
 * Runs the snxctl binary's soak command as a child process and judges it from outside, by its exit
 * status, standard output and standard error. Tests that simply wait for the run to end go through
 * soak(), which captures both streams in temporary files, and read numbers from the printed table
 * with table_row(). The interrupt test forks a child of its own, because it must read standard
 * error while the soak is still running. The checks depend on the exact wording of the table, the
 * messages and the running count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_host.h"

namespace {

// snxctl lives in the same build directory as this test program.
std::string program(void) {
  char buf[PATH_MAX];
  // readlink does not terminate the string, so the path below is built from the returned length.
  ssize_t len = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (len <= 0)
    return "snxctl";
  std::string path(buf, (size_t)len);
  // The slash is kept: "/b/soak_test" gives "/b/snxctl". With no slash, npos + 1 wraps to 0 and
  // the bare name is left.
  return path.substr(0, path.find_last_of('/') + 1) + "snxctl";
}

struct outcome {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out, err;
};

// Runs `snxctl soak ARGS` with SNXCTL_SOAK_FAULT set to `fault` (unset when empty).
outcome soak(const std::vector<std::string> &args, const std::string &fault = "") {
  // With files instead of pipes the child never blocks on a full pipe while the parent sits in
  // waitpid. mkstemp fills in the X's in place, so these must be writable arrays.
  char out_name[] = "/tmp/soak_test_out.XXXXXX", err_name[] = "/tmp/soak_test_err.XXXXXX";
  int out = mkstemp(out_name), err = mkstemp(err_name);
  outcome r;
  if (out < 0 || err < 0)
    return r;
  std::string exe = program();
  std::vector<std::string> words{exe, "soak"};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of `words`, which must be complete before the loop and
  // stay unchanged until execv.
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Set in the child only, so the test program's own environment is untouched and an inherited
    // fault cannot reach a plain run.
    if (fault.empty())
      unsetenv("SNXCTL_SOAK_FAULT");
    else
      setenv("SNXCTL_SOAK_FAULT", fault.c_str(), 1);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 matches no status the tests expect.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  close(err);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out_name);
  r.err = read_file(err_name);
  unlink(out_name);
  unlink(err_name);
  return r;
}

// The fields stand in the order of the table's columns; table_row() extracts them in that order.
struct row {
  unsigned long long count, bytes, mismatches, errors, expected;
};

// The final table's row for `operation`; count is ULLONG_MAX when there is none.
row table_row(const std::string &out, const std::string &operation) {
  row r{ULLONG_MAX, 0, 0, 0, 0};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The name must be followed by a blank, so "snapshot read" would not match a line starting
    // "snapshot reader". If several lines match, the last one wins.
    if (line.compare(0, operation.size(), operation) || line.size() <= operation.size() ||
        line[operation.size()] != ' ')
      continue;
    std::istringstream fields(line.substr(operation.size()));
    fields >> r.count >> r.bytes >> r.mismatches >> r.errors >> r.expected;
  }
  return r;
}

// Each name must equal the start of its table row exactly, since table_row() compares text.
const char *const operations[] = {
    "origin write (fs)", "origin write (raw)", "origin check",   "session start",
    "io worker",         "snapshot read",      "snapshot write", "session stop",
    "record fetch",      "change check",       "ErrorCTS",       "fetch signal",
    "handle reopen",     "removal while open", "unload+reload",
};

class ShortSoak : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ShortSoak, ExercisesEverythingAndPasses) {
  outcome r = soak(GetParam());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result: passed"), std::string::npos) << r.out;
  for (const char *op : operations) {
    row got = table_row(r.out, op);
    // Needed before the count checks below: a missing row reports ULLONG_MAX, which would pass as
    // greater than zero.
    ASSERT_NE(got.count, ULLONG_MAX) << op << " missing from\n" << r.out;
    EXPECT_EQ(got.mismatches, 0u) << op;
    EXPECT_EQ(got.errors, 0u) << op;
  }
  // Each check saw real work: snapshots were read and verified, tracked writes were found in
  // the change records, and the module went through an unload and a refused start.
  for (const char *op : {"session start", "snapshot read", "snapshot write", "change check",
                         "origin check", "fetch signal", "unload+reload"})
    EXPECT_GT(table_row(r.out, op).count, 0u) << op;
  EXPECT_GT(table_row(r.out, "snapshot read").bytes, 0u);
  EXPECT_GT(table_row(r.out, "change check").bytes, 0u);
  EXPECT_EQ(table_row(r.out, "unload+reload").expected, table_row(r.out, "unload+reload").count);
  // churn_run() raises `expected` only when the removal returns -EBUSY, so equal numbers mean that
  // no attempt got any other result.
  EXPECT_EQ(table_row(r.out, "removal while open").expected,
            table_row(r.out, "removal while open").count);
  // Not a terminal: the running count comes as plain lines.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)soak: +[0-9]+s  writes [0-9]+"))) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

// The second set also covers a fractional duration and 512-byte blocks, where a block is a single
// sector and writer_run() computes spb as 1.
INSTANTIATE_TEST_SUITE_P(
    Soak, ShortSoak,
    testing::Values(std::vector<std::string>{"--duration", "3", "--size", "4", "--origins", "2",
                                             "--writers", "3"},
                    std::vector<std::string>{"--duration", "2.5", "--size", "2", "--block-size",
                                             "512", "--unload-under-writes", "--seed", "5"}));

// A planted fault must fail the soak and be located: which device, which sector, what was
// expected, or which write went unrecorded.
TEST(SoakTest, ThePlantedFaultIsCaughtAndLocated) {
  struct planted {
    const char *fault;
    const char *message;
    const char *operation;  // the row that counts it
  };
  // For the first case, snapshot_read() flips one bit of a buffer it has just read, hence the bad
  // checksum in the expected message.
  const planted cases[] = {
      {"snapshot-read",
       R"(snxctl: soak: snx[0-9]+ of origin [0-9] \(sd[a-z]1\), sector [0-9]+: torn or corrupt )"
       R"(\(bad checksum\); expected seq [0-9]+ \((origin|snapshot) write\))",
       "snapshot read"},
      {"change-record",
       R"(snxctl: soak: origin [0-9] \(sd[a-z]1\): the write of sectors [0-9]+\+[0-9]+ )"
       R"(\(seq [0-9]+\) has no change record)",
       "change check"},
  };
  for (const planted &c : cases) {
    outcome r = soak({"--duration", "1.5", "--size", "2", "--origins", "2", "--quiet"}, c.fault);
    EXPECT_EQ(r.status, 1) << c.fault << "\n" << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.message))) << c.fault << "\n" << r.err;
    EXPECT_NE(r.out.find("result: FAILED"), std::string::npos) << c.fault << "\n" << r.out;
    EXPECT_GE(table_row(r.out, c.operation).mismatches, 1u) << c.fault << "\n" << r.out;
    // The four blanks are padding before the running count's seconds; the fault messages have one
    // blank after "soak:" and do not match.
    EXPECT_EQ(r.err.find("soak:    "), std::string::npos) << "--quiet still counted";
  }
}

// An interrupted soak still stops its sessions, prints its table and removes what it made, and
// says why it ended early.
TEST(SoakTest, AnInterruptEndsTheSoakCleanly) {
  // A private TMPDIR for the child, so that the closing rmdir, which fails on a directory that is
  // not empty, reveals leftovers.
  char dir[] = "/tmp/soak_test_dir.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char out_name[] = "/tmp/soak_test_out.XXXXXX";
  int out = mkstemp(out_name);
  int err[2];
  ASSERT_GE(out, 0);
  ASSERT_EQ(pipe(err), 0);
  std::string exe = program();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    setenv("TMPDIR", dir, 1);
    unsetenv("SNXCTL_SOAK_FAULT");
    execl(exe.c_str(), exe.c_str(), "soak", "--duration", "600", "--size", "2", (char *)nullptr);
    _exit(127);
  }
  // While the parent holds a write end, read would never report end of file and the draining loop
  // below would hang.
  close(err[1]);
  // The first running count says the soak is under way.
  std::string text;
  char buf[4096];
  // A read may split the words, so the search covers the text gathered so far. End of file here
  // means the soak ended too early.
  while (text.find("soak: ") == std::string::npos) {
    ssize_t n = read(err[0], buf, sizeof(buf));
    ASSERT_GT(n, 0) << text;
    text.append(buf, (size_t)n);
  }
  kill(pid, SIGINT);
  // Drains the pipe before waitpid; a child blocked on a full pipe could not exit.
  for (ssize_t n; (n = read(err[0], buf, sizeof(buf))) > 0;)
    text.append(buf, (size_t)n);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  std::string table = read_file(out_name);
  unlink(out_name);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  // An interrupted run exits with 1 even though its table says passed, so the status alone does
  // not tell it from a failed one.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find("snxctl: soak: interrupted by "), std::string::npos) << text;
  EXPECT_NE(table.find("result: passed"), std::string::npos) << table;
  EXPECT_EQ(rmdir(dir), 0) << "the soak left files in " << dir;
}

TEST(SoakTest, UsageErrorsExitTwoAndHelpExitsZero) {
  // Covers values out of range, a block size that is not a multiple of 512, a non-number, a
  // missing value, an unknown option and a stray word.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--origins", "0"},
                                               {"--writers", "65"},
                                               {"--block-size", "3000"},
                                               {"--size", "0"},
                                               {"--duration", "x"},
                                               {"--seed"},
                                               {"--frobnicate"},
                                               {"extra"}}) {
    outcome r = soak(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Try 'snxctl --help'."), std::string::npos) << args[0];
    // The message must name the offending argument, which is why each case puts it first.
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << args[0];
  }
  outcome help = soak({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Soak options:"), std::string::npos);
  EXPECT_NE(help.out.find("--block-size BYTES"), std::string::npos);
}

}  // namespace

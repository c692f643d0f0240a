/*
 * Runs snxctl as a child process and judges it by its exit status, its two output streams and the
 * files it leaves. The tests go through run(), which waits for the program to end, except the
 * interrupted demo, which uses spawn() and a pipe so that it can follow the progress and send a
 * signal in time. The demo tests hand over a scratch directory as TMPDIR, so listing it afterwards
 * shows what was left behind.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/snxctl_run.h"

namespace {

using namespace snxctl_run;

TEST(Snxctl, VersionPrintsTheDriversVersion) {
  // The command and the flag lead to the same function in main, so their output must be identical.
  for (const char *arg : {"version", "--version"}) {
    SCOPED_TRACE(arg);
    run_result r = run({arg});
    EXPECT_EQ(r.status, 0) << r.err;
    // An exact match, so this text has to change together with the driver's version.
    EXPECT_EQ(r.out, "4.18.414 build 152\n");
    EXPECT_EQ(r.err, "") << "information messages stay quiet";
  }
}

TEST(Snxctl, VerboseShowsTheDriversInformation) {
  // The flag belongs to the program and not to the command, so it stands before the command's
  // name.
  run_result r = run({"--verbose", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "4.18.414 build 152\n");
  EXPECT_NE(r.err.find("snx: INFO: snx driver loaded: 4.18.414 152, NR_CPUS: 8192\n"),
            std::string::npos)
      << r.err;
  // The driver runs inside snxctl here, so this line shows that it was removed again before the
  // program ended.
  EXPECT_NE(r.err.find("snx: INFO: driver unloaded.\n"), std::string::npos) << r.err;
}

// The program's help shows every command's options; a command's help its own.
TEST(Snxctl, HelpGoesToStandardOutputAndListsTheOptions) {
  // These lists are used twice, for the command's own help and, joined into `all`, for the
  // program's, so an option added here is checked in both.
  const std::vector<std::string> demo_words = {"--size",     "--block-size", "--writers",
                                               "--duration", "--image",      "--yes-overwrite",
                                               "--keep",     "--verbose",    "Without a command"};
  const std::vector<std::string> soak_words = {
      "--duration", "--origins", "--seed", "--size", "--block-size", "--unload-under-writes",
      "--quiet"};
  std::vector<std::string> all = {"version", "--version", "Usage: snxctl demo",
                                  "Usage: snxctl soak"};
  all.insert(all.end(), demo_words.begin(), demo_words.end());
  all.insert(all.end(), soak_words.begin(), soak_words.end());
  struct {
    std::vector<std::string> args;
    const char *usage;
    std::vector<std::string> words;
  } cases[] = {
      {{"--help"}, "Usage: snxctl [OPTION]... [COMMAND [COMMAND OPTION]...]\n", all},
      {{"-h"}, "Usage: snxctl [OPTION]... [COMMAND [COMMAND OPTION]...]\n", all},
      {{"demo", "--help"}, "Usage: snxctl demo [OPTION]...\n", demo_words},
      {{"soak", "-h"}, "Usage: snxctl soak [OPTION]...\n", soak_words},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    // Finding the text at position 0 means that the output begins with the usage line.
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    for (const std::string &word : c.words)
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(r.err, "");
  }
  // --origins belongs to soak, so it would show that another command's options had slipped in.
  EXPECT_EQ(run({"demo", "--help"}).out.find("--origins"), std::string::npos)
      << "a command's help holds its own options only";
}

// Each bad command line is refused before anything runs, saying what was wrong with what.
TEST(Snxctl, UsageErrorsExitWithTwo) {
  // Some rows sit on a border. After `--` the word -v is an argument and no longer a flag. 4097K
  // is in range but not a multiple of 4096, while 512K is a multiple but below 1M. 065 is read as
  // decimal 65, just above the limit, and not as octal 53.
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"bogus"}, "snxctl: The following argument was not expected: bogus\n"},
      {{"--bogus"}, "not expected: --bogus"},
      {{"-x", "version"}, "not expected: -x"},
      {{"version", "extra"}, "snxctl: version: The following argument was not expected: extra"},
      {{"--", "-v"}, "not expected: -v"},
      {{"--version", "demo"}, "demo excludes --version"},
      {{"demo", "--bogus"}, "snxctl: demo: The following argument was not expected: --bogus"},
      {{"demo", "--block-size", "3000"}, "demo: --block-size: 3000 not in {512,1024,2048,4096}"},
      {{"demo", "--block-size=256"}, "--block-size: 256 not in"},
      {{"demo", "--size", "12X"}, "--size: wants a size such as 64M, not '12X'"},
      {{"demo", "--size", "4097K"}, "demo: --size must be a multiple of the block size (4096)"},
      {{"demo", "--size", "512K"}, "demo: --size must be from 1M to 16G"},
      {{"demo", "--writers"}, "--writers: 1 required N missing"},
      {{"demo", "--writers", "065"}, "--writers: Value 65 not in range 0 to 64"},
      {{"demo", "--writers", "0x10"}, "--writers: wants a decimal number, not '0x10'"},
      {{"demo", "--duration", "-1"}, "--duration: wants a number of seconds, not '-1'"},
      {{"demo", "--duration", "3601"}, "--duration: Value 3601 not in range"},
      {{"demo", "--image", ""}, "--image: wants the path of an image file"},
      {{"demo", "--image", "/nonexistent.img"}, "add --yes-overwrite to go ahead"},
      {{"demo", "--image", "x.img", "--yes-overwrite", "--size", "8M"},
       "demo: --size and --image cannot be used together"},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const std::string &a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    // The complaint and the pointer to the help go to stderr, so a script reading stdout gets
    // nothing.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("snxctl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nTry 'snxctl --help'.\n"), std::string::npos) << r.err;
  }
}

TEST(Snxctl, OutputThatCannotBeWrittenFails) {
  // /dev/full can be opened but refuses each write. The short version line sits in stdio's buffer
  // until main flushes it, and only that flush turns the success into status 1.
  run_result r = run({"version"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// The main job, small: a snapshot of a temporary origin under writers, verified, reported, and
// nothing left behind.
TEST(SnxctlDemo, VerifiesTheSnapshotAndRemovesItsFiles) {
  scratch_dir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // One second and 8 MiB keep the run short.
  run_result r =
      run({"demo", "--size", "8M", "--duration", "1", "--writers", "2"}, nullptr, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // 8 MiB in blocks of 4096 bytes, the default size, make 2048 blocks.
  EXPECT_EQ(report_line(r.out, "origin:").rfind("sda1, 8.0 MiB in 2048 blocks of 4096 bytes", 0),
            0u)
      << r.out;
  EXPECT_EQ(report_line(r.out, "snapshot:"), "snx1") << r.out;
  EXPECT_EQ(report_line(r.out, "freeze:").rfind("obtained in ", 0), 0u) << r.out;
  unsigned long long preserved = 0, blocks = 0, slots = 0;
  // sscanf returns 2 only if both numbers were there, so the checks below do not run on the zeros
  // set above unnoticed.
  EXPECT_EQ(
      sscanf(report_line(r.out, "blocks preserved:").c_str(), "%llu of %llu", &preserved, &blocks),
      2)
      << r.out;
  EXPECT_GT(preserved, 0u) << "every writer writes at least once";
  EXPECT_EQ(blocks, 2048u);
  std::string backing = report_line(r.out, "backing file:");
  // The slot count comes after the first comma of the line, so parsing starts just past it.
  EXPECT_EQ(sscanf(backing.substr(backing.find(", ") + 2).c_str(), "%llu slots", &slots), 1)
      << r.out;
  EXPECT_GT(slots, 0u) << "preserved blocks live in the backing file's slots";
  EXPECT_NE(report_line(r.out, "snapshot read:").find(" MiB/s"), std::string::npos) << r.out;
  EXPECT_EQ(report_line(r.out, "verification:").rfind("passed", 0), 0u) << r.out;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  // This has to be looked at here, because tmp's destructor would remove leftovers itself.
  EXPECT_TRUE(list_dir(tmp.path()).empty()) << "the temporary directory is removed";
}

// An existing image is snapshotted in place, as one whole disk, its partial last block included;
// with --keep the backing file, named as the driver names it, stays behind.
TEST(SnxctlDemo, SnapshotsAnImageAndKeepsTheBackingFile) {
  // The image gets a directory of its own, so that tmp holds nothing but what the demo makes.
  scratch_dir tmp, images;
  ASSERT_FALSE(tmp.path().empty());
  std::string image = images.path() + "/disk.img";
  constexpr int kImageBytes = (4 << 20) + 1536;  // the last of 4098 blocks half there
  {
    // The inner block closes the stream, which writes out the buffered bytes before snxctl opens
    // the image.
    std::ofstream out(image, std::ios::binary);
    std::mt19937_64 rng(3);
    // The size, 4195840 bytes, is a multiple of 8, so 524480 words fill the image exactly.
    for (int i = 0; i < kImageBytes / 8; i++) {
      unsigned long long w = rng();
      out.write((const char *)&w, sizeof(w));
    }
  }
  run_result r = run({"demo", "--image", image, "--yes-overwrite", "--block-size", "1024",
                      "--duration", "0.5", "--writers", "3", "--keep"},
                     nullptr, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // 4195840 / 1024 is 4097.5, rounded up to 4098 blocks, while the size in MiB rounds to 4.0.
  EXPECT_EQ(report_line(r.out, "origin:"), "sda, 4.0 MiB in 4098 blocks of 1024 bytes") << r.out;
  EXPECT_EQ(report_line(r.out, "verification:").rfind("passed", 0), 0u) << r.out;
  std::vector<std::string> kept = list_dir(tmp.path());
  // ASSERT, because kept[0] is used next and an empty list has no such element.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(report_line(r.out, "kept:"), tmp.path() + "/" + kept[0]);
  EXPECT_EQ(list_dir(tmp.path() + "/" + kept[0]), std::vector<std::string>{"backing.cow_snx1"});
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kImageBytes) << "the image stays as large as it was";
}

// An interrupted demo still takes down what it made, and says it did not finish.
TEST(SnxctlDemo, InterruptedRunCleansUp) {
  scratch_dir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // A pipe lets the test read progress while the demo runs; run() would return only after it had
  // ended.
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  int out_fd = open("/dev/null", O_WRONLY);
  // Ten minutes is far longer than the test needs, so the signal is what ends the run.
  pid_t pid = spawn({"demo", "--size", "4M", "--duration", "600", "--writers", "1"}, out_fd,
                    err_pipe[1], tmp.path());
  close(out_fd);
  // The parent's copy of the write end must go, or read() would never report the end of the stream
  // after the child exits and the loops below would hang.
  close(err_pipe[1]);
  // The first progress line comes once the session runs and its snapshot has been read once.
  std::string err;
  char buf[256];
  ssize_t n;
  // A read may end in the middle of the phrase, so the search covers all text so far. If the demo
  // dies early, read() returns 0, the loop ends and the check after it fails with the output.
  while (err.find("read, pass") == std::string::npos &&
         (n = read(err_pipe[0], buf, sizeof(buf))) > 0)
    err.append(buf, (size_t)n);
  ASSERT_NE(err.find("read, pass"), std::string::npos) << err;
  kill(pid, SIGINT);
  // Emptying the pipe before waiting keeps the demo from blocking on a full one while it cleans
  // up.
  while ((n = read(err_pipe[0], buf, sizeof(buf))) > 0)
    err.append(buf, (size_t)n);
  close(err_pipe[0]);
  EXPECT_EQ(wait_status(pid), 1) << err;
  EXPECT_NE(err.find("snxctl: interrupted\n"), std::string::npos) << err;
  EXPECT_TRUE(list_dir(tmp.path()).empty()) << "the temporary directory is removed";
}

}  // namespace

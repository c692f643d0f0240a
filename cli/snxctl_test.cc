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

namespace {

// The snxctl program built beside this test program.
std::string snxctl_path() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0)
    return "snxctl";
  std::string dir(self, (size_t)n);
  return dir.substr(0, dir.rfind('/')) + "/snxctl";
}

struct run_result {
  int status;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts snxctl with `args`, standard output to `out_fd` and standard error to `err_fd`, with
// TMPDIR set to `tmpdir` when one is given.
pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd,
            const std::string &tmpdir) {
  std::string path = snxctl_path();
  std::vector<char *> argv{(char *)path.c_str()};
  for (const std::string &a : args)
    argv.push_back((char *)a.c_str());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    unsetenv("SNX_LOG_ECHO");
    if (!tmpdir.empty())
      setenv("TMPDIR", tmpdir.c_str(), 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs snxctl with `args`; its standard output goes to `out_path` (a temporary file unless given).
run_result run(const std::vector<std::string> &args, const char *out_path = nullptr,
               const std::string &tmpdir = "") {
  char out_tmpl[] = "/tmp/snxctl_out.XXXXXX", err_tmpl[] = "/tmp/snxctl_err.XXXXXX";
  int out_fd = out_path ? open(out_path, O_WRONLY) : mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  run_result r{-1, "", ""};
  if (out_fd < 0 || err_fd < 0)
    return r;
  pid_t pid = spawn(args, out_fd, err_fd, tmpdir);
  close(out_fd);
  close(err_fd);
  r.status = wait_status(pid);
  if (!out_path) {
    r.out = slurp(out_tmpl);
    unlink(out_tmpl);
  }
  r.err = slurp(err_tmpl);
  unlink(err_tmpl);
  return r;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st))
    return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string &name : list_dir(path))
      remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A directory of its own for a test's temporary files, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir() {
    char tmpl[] = "/tmp/snxctl_test.XXXXXX";
    if (mkdtemp(tmpl))
      path_ = tmpl;
  }
  ~scratch_dir() { remove_tree(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// What follows `label` on the report line that starts with it, without the padding.
std::string report_line(const std::string &out, const std::string &label) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(label, 0) == 0) {
      size_t value = line.find_first_not_of(' ', label.size());
      return value == std::string::npos ? "" : line.substr(value);
    }
  return "";
}

TEST(Snxctl, VersionPrintsTheDriversVersion) {
  for (const char *arg : {"version", "--version"}) {
    SCOPED_TRACE(arg);
    run_result r = run({arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4.18.414 build 152\n");
    EXPECT_EQ(r.err, "") << "information messages stay quiet";
  }
}

TEST(Snxctl, VerboseShowsTheDriversInformation) {
  run_result r = run({"--verbose", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "4.18.414 build 152\n");
  EXPECT_NE(r.err.find("snx: INFO: snx driver loaded: 4.18.414 152, NR_CPUS: 8192\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("snx: INFO: driver unloaded.\n"), std::string::npos) << r.err;
}

// The program's help shows every command's options; a command's help its own.
TEST(Snxctl, HelpGoesToStandardOutputAndListsTheOptions) {
  const std::vector<std::string> demo_words = {"--size",     "--block-size", "--writers",
                                               "--duration", "--image",      "--yes-overwrite",
                                               "--keep",     "--verbose",    "Without a command"};
  const std::vector<std::string> soak_words = {
      "--duration", "--origins", "--seed", "--size", "--block-size", "--unload-under-writes",
      "--quiet"};
  const std::vector<std::string> status_words = {"--json"};
  const std::vector<std::string> changes_words = {"--follow", "--json", "--batch N"};
  const std::vector<std::string> log_words = {"--level L", "--follow", "warning"};
  std::vector<std::string> all = {"version",
                                  "--version",
                                  "Usage: snxctl demo",
                                  "Usage: snxctl soak",
                                  "Usage: snxctl list",
                                  "Usage: snxctl status",
                                  "Usage: snxctl changes",
                                  "Usage: snxctl log"};
  for (const auto *words : {&demo_words, &soak_words, &status_words, &changes_words, &log_words})
    all.insert(all.end(), words->begin(), words->end());
  struct {
    std::vector<std::string> args;
    const char *usage;
    std::vector<std::string> words;
  } cases[] = {
      {{"--help"}, "Usage: snxctl [OPTION]... [COMMAND [COMMAND OPTION]...]\n", all},
      {{"-h"}, "Usage: snxctl [OPTION]... [COMMAND [COMMAND OPTION]...]\n", all},
      {{"demo", "--help"}, "Usage: snxctl demo [OPTION]...\n", demo_words},
      {{"soak", "-h"}, "Usage: snxctl soak [OPTION]...\n", soak_words},
      {{"list", "--help"}, "Usage: snxctl list [OPTION]...\n", {"BACK-FILE"}},
      {{"status", "--help"}, "Usage: snxctl status [OPTION]...\n", status_words},
      {{"changes", "-h"}, "Usage: snxctl changes [OPTION]...\n", changes_words},
      {{"log", "--help"}, "Usage: snxctl log [OPTION]...\n", log_words},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    for (const std::string &word : c.words)
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run({"demo", "--help"}).out.find("--origins"), std::string::npos)
      << "a command's help holds its own options only";
}

// Each bad command line is refused before anything runs, saying what was wrong with what.
TEST(Snxctl, UsageErrorsExitWithTwo) {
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
      {{"list", "extra"}, "snxctl: list: The following argument was not expected: extra"},
      {{"--version", "status"}, "status excludes --version"},
      {{"status", "--bogus"}, "snxctl: status: The following argument was not expected: --bogus"},
      {{"changes", "--batch", "0"}, "changes: --batch: Value 0 not in range 1 to 65536"},
      {{"changes", "--batch", "x"}, "--batch: wants a decimal number, not 'x'"},
      {{"log", "--level", "bogus"},
       "log: --level: wants a level from 0 to 7 or emerg, alert, crit, err, warning, notice, "
       "info or debug, not 'bogus'"},
      {{"log", "--level", "8"}, "log: --level: wants a level from 0 to 7"},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const std::string &a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("snxctl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nTry 'snxctl --help'.\n"), std::string::npos) << r.err;
  }
}

TEST(Snxctl, OutputThatCannotBeWrittenFails) {
  run_result r = run({"version"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

// The status commands on the driver this process loads: nothing but what loading it logged.
TEST(Snxctl, StatusCommandsShowAFreshDriver) {
  const std::string loaded =
      "kern  :info  : snx: INFO: snx driver loaded: 4.18.414 152, NR_CPUS: 8192\n";
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"list"}, "NAME  MAJ:MIN  MODE  BLOCK  ORIGIN  BACK-FILE  ERROR\n"},
      {{"status"},
       "driver:           4.18.414 build 152\nsessions:         0\n"
       "change tracking:  complete, 0 records queued\n"},
      {{"status", "--json"},
       "{\n  \"version\": \"4.18.414 build 152\",\n  \"sessions\": [],\n  \"tracking\": {\n"
       "    \"complete\": true,\n    \"records_queued\": 0\n  }\n}\n"},
      {{"changes"}, "DEVICE           START  SECTORS\n"},
      {{"changes", "--json"}, ""},
      {{"log"}, loaded},
      {{"log", "--level", "info"}, loaded},
      {{"log", "--level", "4"}, ""},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const std::string &a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A follow runs until interrupted, then takes the driver down and exits with 130.
TEST(Snxctl, InterruptedFollowExitsWith130) {
  struct {
    std::vector<std::string> args;
    const char *first;  // what it prints before it waits
  } cases[] = {
      {{"changes", "--follow"}, "DEVICE"},
      {{"log", "--follow"}, "snx driver loaded"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    int err_fd = open("/dev/null", O_WRONLY);
    pid_t pid = spawn(c.args, out_pipe[1], err_fd, "");
    close(err_fd);
    close(out_pipe[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (out.find(c.first) == std::string::npos && (n = read(out_pipe[0], buf, sizeof(buf))) > 0)
      out.append(buf, (size_t)n);
    EXPECT_NE(out.find(c.first), std::string::npos) << out;
    kill(pid, SIGINT);
    while ((n = read(out_pipe[0], buf, sizeof(buf))) > 0)
      out.append(buf, (size_t)n);
    close(out_pipe[0]);
    EXPECT_EQ(wait_status(pid), 130) << out;
  }
}

// The main job, small: a snapshot of a temporary origin under writers, verified, reported, and
// nothing left behind.
TEST(SnxctlDemo, VerifiesTheSnapshotAndRemovesItsFiles) {
  scratch_dir tmp;
  ASSERT_FALSE(tmp.path().empty());
  run_result r =
      run({"demo", "--size", "8M", "--duration", "1", "--writers", "2"}, nullptr, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(report_line(r.out, "origin:").rfind("sda1, 8.0 MiB in 2048 blocks of 4096 bytes", 0),
            0u)
      << r.out;
  EXPECT_EQ(report_line(r.out, "snapshot:"), "snx1") << r.out;
  EXPECT_EQ(report_line(r.out, "freeze:").rfind("obtained in ", 0), 0u) << r.out;
  unsigned long long preserved = 0, blocks = 0, slots = 0;
  EXPECT_EQ(
      sscanf(report_line(r.out, "blocks preserved:").c_str(), "%llu of %llu", &preserved, &blocks),
      2)
      << r.out;
  EXPECT_GT(preserved, 0u) << "every writer writes at least once";
  EXPECT_EQ(blocks, 2048u);
  std::string backing = report_line(r.out, "backing file:");
  EXPECT_EQ(sscanf(backing.substr(backing.find(", ") + 2).c_str(), "%llu slots", &slots), 1)
      << r.out;
  EXPECT_GT(slots, 0u) << "preserved blocks live in the backing file's slots";
  EXPECT_NE(report_line(r.out, "snapshot read:").find(" MiB/s"), std::string::npos) << r.out;
  EXPECT_EQ(report_line(r.out, "verification:").rfind("passed", 0), 0u) << r.out;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_TRUE(list_dir(tmp.path()).empty()) << "the temporary directory is removed";
}

// An existing image is snapshotted in place, as one whole disk, its partial last block included;
// with --keep the backing file, named as the driver names it, stays behind.
TEST(SnxctlDemo, SnapshotsAnImageAndKeepsTheBackingFile) {
  scratch_dir tmp, images;
  ASSERT_FALSE(tmp.path().empty());
  std::string image = images.path() + "/disk.img";
  constexpr int kImageBytes = (4 << 20) + 1536;  // the last of 4098 blocks half there
  {
    std::ofstream out(image, std::ios::binary);
    std::mt19937_64 rng(3);
    for (int i = 0; i < kImageBytes / 8; i++) {
      unsigned long long w = rng();
      out.write((const char *)&w, sizeof(w));
    }
  }
  run_result r = run({"demo", "--image", image, "--yes-overwrite", "--block-size", "1024",
                      "--duration", "0.5", "--writers", "3", "--keep"},
                     nullptr, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(report_line(r.out, "origin:"), "sda, 4.0 MiB in 4098 blocks of 1024 bytes") << r.out;
  EXPECT_EQ(report_line(r.out, "verification:").rfind("passed", 0), 0u) << r.out;
  std::vector<std::string> kept = list_dir(tmp.path());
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
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  int out_fd = open("/dev/null", O_WRONLY);
  pid_t pid = spawn({"demo", "--size", "4M", "--duration", "600", "--writers", "1"}, out_fd,
                    err_pipe[1], tmp.path());
  close(out_fd);
  close(err_pipe[1]);
  // The first progress line comes once the session runs and its snapshot has been read once.
  std::string err;
  char buf[256];
  ssize_t n;
  while (err.find("read, pass") == std::string::npos &&
         (n = read(err_pipe[0], buf, sizeof(buf))) > 0)
    err.append(buf, (size_t)n);
  ASSERT_NE(err.find("read, pass"), std::string::npos) << err;
  kill(pid, SIGINT);
  while ((n = read(err_pipe[0], buf, sizeof(buf))) > 0)
    err.append(buf, (size_t)n);
  close(err_pipe[0]);
  EXPECT_EQ(wait_status(pid), 1) << err;
  EXPECT_NE(err.find("snxctl: interrupted\n"), std::string::npos) << err;
  EXPECT_TRUE(list_dir(tmp.path()).empty()) << "the temporary directory is removed";
}

}  // namespace

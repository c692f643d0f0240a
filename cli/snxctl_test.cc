#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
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

// Runs snxctl with `args`; its standard output goes to `out_path` (a temporary file unless given).
run_result run(const std::vector<std::string> &args, const char *out_path = nullptr) {
  char out_tmpl[] = "/tmp/snxctl_out.XXXXXX", err_tmpl[] = "/tmp/snxctl_err.XXXXXX";
  int out_fd = out_path ? open(out_path, O_WRONLY) : mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  run_result r{-1, "", ""};
  if (out_fd < 0 || err_fd < 0)
    return r;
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
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(out_fd);
  close(err_fd);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!out_path) {
    r.out = slurp(out_tmpl);
    unlink(out_tmpl);
  }
  r.err = slurp(err_tmpl);
  unlink(err_tmpl);
  return r;
}

TEST(Snxctl, VersionPrintsTheDriversVersion) {
  for (const auto &args : {std::vector<std::string>{"version"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no command: the demonstration" : args[0]);
    run_result r = run(args);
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

TEST(Snxctl, HelpGoesToStandardOutput) {
  for (const char *opt : {"--help", "-h"}) {
    SCOPED_TRACE(opt);
    run_result r = run({opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: snxctl", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("version"), std::string::npos);
    EXPECT_NE(r.out.find("Without a command"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Snxctl, UsageErrorsExitWithTwo) {
  const std::vector<std::string> cases[] = {
      {"bogus"}, {"--bogus"}, {"-x", "version"}, {"version", "extra"}, {"--", "-v"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    run_result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("snxctl: "), std::string::npos) << r.err;
  }
}

TEST(Snxctl, OutputThatCannotBeWrittenFails) {
  run_result r = run({"version"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

}  // namespace

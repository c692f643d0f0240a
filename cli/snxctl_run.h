// For the command tests: snxctl run as a program, with its output collected, and scratch
// directories for its files.
#ifndef SNX_CLI_SNXCTL_RUN_H
#define SNX_CLI_SNXCTL_RUN_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_host.h"

namespace snxctl_run {

// The snxctl program built beside this test program.
inline std::string snxctl_path() {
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

// Starts snxctl with `args`, standard output to `out_fd` and standard error to `err_fd`, with
// TMPDIR set to `tmpdir` when one is given.
inline pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd,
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

inline int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs snxctl with `args`; its standard output goes to `out_path` (a temporary file unless given).
inline run_result run(const std::vector<std::string> &args, const char *out_path = nullptr,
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
    r.out = read_file(out_tmpl);
    unlink(out_tmpl);
  }
  r.err = read_file(err_tmpl);
  unlink(err_tmpl);
  return r;
}

inline std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

inline void remove_tree(const std::string &path) {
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
inline std::string report_line(const std::string &out, const std::string &label) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(label, 0) == 0) {
      size_t value = line.find_first_not_of(' ', label.size());
      return value == std::string::npos ? "" : line.substr(value);
    }
  return "";
}

}  // namespace snxctl_run

#endif  // SNX_CLI_SNXCTL_RUN_H

// snxd with agents that are processes of their own: the test program, its children and the C
// agent, each reaching the driver only through the socket.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/socket_transport.h"
#include "host/ctl.h"
#include "libsnx/snx.h"
#include "platform/test_host.h"

namespace {

using namespace std::chrono_literals;

constexpr long kBlocks = 1024;  // of the origin image, 4096 bytes each

// Runs `fn` in a child process: what it returned, or -1 when it did not tell within 10 s. Read
// through a pipe, as a process that lent a worker ignores SIGCHLD and so has no exit statuses.
int in_child(const std::function<int()> &fn) {
  int p[2];
  if (pipe(p))
    return -1;
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    int r = fn();
    (void)!write(p[1], &r, sizeof(r));
    _exit(0);
  }
  close(p[1]);
  struct pollfd pfd = {p[0], POLLIN, 0};
  int r = -1;
  if (poll(&pfd, 1, 10000) != 1 || read(p[0], &r, sizeof(r)) != (ssize_t)sizeof(r))
    r = -1;
  close(p[0]);
  wait_bounded(child, 10s);
  return r;
}

// A service of its own over an image in a directory of its own, stopped and removed at the end
// whatever the test did.
class SnxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "snxd serves root (and its group) only: run as root";
    char tmpl[] = "/tmp/snxd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = dir_ + "/origin.img";
    image2_ = dir_ + "/origin2.img";
    socket_ = dir_ + "/snxd.sock";
    log_ = dir_ + "/snxd.log";
    for (const std::string &image : {image_, image2_}) {
      int fd = open(image.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, kBlocks * 4096), 0);
      close(fd);
    }
    StartService();
    snx_set_socket(socket_.c_str());
    for (int sig = 1; sig < NSIG; sig++)
      sigaction(sig, nullptr, &actions_[sig]);
  }

  void TearDown() override {
    snx_set_socket(nullptr);
    // A worker lent by this process set every signal to ignored, as the driver does.
    for (int sig = 1; sig < NSIG; sig++)
      if (sig != SIGKILL && sig != SIGSTOP)
        sigaction(sig, &actions_[sig], nullptr);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_bounded(pid_, 10s);
    }
    // Under the sanitizers the service reports its own faults on its log.
    if (!log_.empty()) {
      EXPECT_EQ(read_file(log_).find("Sanitizer"), std::string::npos) << read_file(log_);
    }
    if (!dir_.empty())
      (void)system(("rm -rf " + dir_).c_str());
  }

  void StartService() {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 2);
      std::string disk = "sda=" + image_, disk2 = "sdb=" + image2_;
      execl(SNXD_PATH, "snxd", "--foreground", "--disk", disk.c_str(), "--disk", disk2.c_str(),
            "--mount", "sda", "--mount", "sdb", "--socket", socket_.c_str(), (char *)nullptr);
      _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + 10s;
    while (read_file(log_).find("snxd: serving on") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << read_file(log_);
      ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << read_file(log_);
      std::this_thread::sleep_for(10ms);
    }
  }

  // Stops the service as systemd does: its exit status.
  int StopService() {
    kill(pid_, SIGTERM);
    int status = wait_bounded(pid_, 20s);
    pid_ = -1;
    return status;
  }

  // Runs a program with SNX_SOCKET set to the service's: its wait status (-1: killed after
  // `timeout`).
  int Run(const std::vector<std::string> &args, std::chrono::milliseconds timeout = 60s,
          const std::string &err = std::string()) {
    return wait_bounded(Spawn(args, err), timeout);
  }
  // Its standard error goes to `err` and its standard output to descriptor `out`, when given.
  pid_t Spawn(const std::vector<std::string> &args, const std::string &err = std::string(),
              int out = -1) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!err.empty())
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      if (out >= 0)
        dup2(out, 1);
      setenv(SNX_SOCKET_ENV, socket_.c_str(), 1);
      std::vector<char *> argv;
      for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Starts the tests' agent program in `args`: its pid, with *ready the read end of its
  // standard output, on which it says when it is ready.
  pid_t SpawnAgent(const std::vector<std::string> &args, int *ready) {
    int p[2];
    if (pipe(p))
      return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      setenv(SNX_SOCKET_ENV, socket_.c_str(), 1);
      std::vector<char *> argv = {(char *)SNXD_TEST_AGENT_PATH};
      for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    *ready = p[0];
    return pid;
  }

  // Whether the agent said it is ready within 20 s.
  static bool Ready(int ready) {
    struct pollfd pfd = {ready, POLLIN, 0};
    char r = 0;
    return poll(&pfd, 1, 20000) == 1 && read(ready, &r, 1) == 1 && r == 'R';
  }

  std::string dir_, image_, image2_, socket_, log_;
  pid_t pid_ = -1;
  struct sigaction actions_[NSIG];
};

TEST_F(SnxdTest, CAgentSnapshotsAnImageOriginUnderWritersAndTheServiceStopsCleanly) {
  int status = Run({SNX_C_AGENT_PATH, "sda", std::to_string(kBlocks), dir_ + "/backing"});
  ASSERT_TRUE(WIFEXITED(status)) << read_file(log_);
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(log_);
  status = StopService();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(log_).find("snxd: stopped\n"), std::string::npos) << read_file(log_);
}

// A session of an origin started by this process through the service, its worker lent. A worker
// that does not return in time is ended by killing the service, so no test can hang on it.
struct served_session {
  struct agent a;
  struct agent_session s;
  agent_staging staging{1 << 20};
  agent_worker w;
  pid_t *service;
  explicit served_session(pid_t *service_pid) : service(service_pid) {
    agent_init(&a, &socket_transport);
  }
  ~served_session() {
    if (w.thread.joinable() && !agent_worker_returned(&a, &w, 10s) && *service > 0)
      kill(*service, SIGKILL);
    if (s.backing_fd >= 0)
      close(s.backing_fd);
  }
};

void start_session(served_session *ss, dev_t origin, const std::string &backing) {
  ASSERT_GE(agent_open(&ss->a), 0);
  ASSERT_EQ(agent_start(&ss->a, origin, USER_SPACE_FILE | CHANGE_TRACKING, backing, &ss->s), 0);
  ASSERT_EQ(agent_open_backing(&ss->a, &ss->s), 0);
  agent_lend_worker(&ss->a, &ss->w, agent_worker_info(ss->s.id, 0, ss->s.backing_fd, &ss->staging));
  ASSERT_GE(agent_wait_started(&ss->a, ss->s.id), 0);
}

// A command on a control handle of its own: the result, with errno in *error.
int command(unsigned int code, void *record, int *error) {
  int h = snx_ctl_open();
  if (h < 0) {
    *error = errno;
    return -2;
  }
  int r = snx_ctl_ioctl(h, code, record);
  *error = r < 0 ? errno : 0;
  snx_ctl_close(h);
  return r;
}

std::string klog_text(int level, const std::string &text) {
  struct found {
    int level;
    std::string text;
    bool hit = false;
  } f{level, text};
  snx_log_read(
      0,
      [](void *arg, unsigned long long, int lvl, const char *t, size_t n) {
        auto *f = (found *)arg;
        if (lvl == f->level && std::string(t, n) == f->text)
          f->hit = true;
      },
      &f);
  return f.hit ? text : std::string();
}

// The same agent written with plain open(2), ioctl(2) and pread(2) on the device nodes, under
// the shim.
TEST_F(SnxdTest, UnmodifiedAgentWorksThroughThePreloadShim) {
  setenv("LD_PRELOAD", SNX_PRELOAD_PATH, 1);
  // Under ASan the shim comes before the sanitizer's runtime, which is then loaded all the same.
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  int status = Run({SNX_C_AGENT_PLAIN_PATH, "sda", std::to_string(kBlocks), dir_ + "/backing"});
  unsetenv("LD_PRELOAD");
  unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(WIFEXITED(status)) << read_file(log_);
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(log_);
}

TEST_F(SnxdTest, SnxctlActsAsAnAgentOfTheService) {
  std::string out = dir_ + "/version.out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    execl(SNXCTL_PATH, "snxctl", "--service", socket_.c_str(), "version", (char *)nullptr);
    _exit(127);
  }
  int status = wait_bounded(pid, 30s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(out).find("4.18.414"), std::string::npos) << read_file(out);
  // The service keeps its driver loaded: a second agent still finds it.
  EXPECT_EQ(snx_load(), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(SnxdTest, TwoAgentsSnapshotDifferentOriginsAtOnce) {
  pid_t a = Spawn({SNX_C_AGENT_PATH, "sda", std::to_string(kBlocks), dir_ + "/a"});
  pid_t b = Spawn({SNX_C_AGENT_PATH, "sdb", std::to_string(kBlocks), dir_ + "/b", "untracked"});
  int sa = wait_bounded(a, 60s), sb = wait_bounded(b, 60s);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << read_file(log_);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << read_file(log_);
}

// Every record field that holds an address, and the record's own address, fail through the
// service exactly as they do for an agent in the driver's process.
TEST_F(SnxdTest, BadAddressesFailAsInProcess) {
  void *bad = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(bad, MAP_FAILED);
  static struct session_list_request slr;
  static struct change_recrod_request crr;
  static struct change_recrod_request_v2 crr2;
  static struct zt_thread_info ti;
  struct bad_case {
    const char *name;
    unsigned int code;
    void *record;
    bool fails;  // whatever else, the command fails
  } cases[] = {
      {"StartSX2 record", IOCTL_START_SX2, bad, true},
      {"StopSX record", IOCTL_STOP_SX, bad, true},
      {"GetSXDev record", IOCTL_GET_SX_DEV, bad, true},
      {"GetDevPath record", IOCTL_GET_DEV_PATH, bad, true},
      {"GetVersion record", IOCTL_GET_VERSION, bad, true},
      {"GetSXList2 record", IOCTL_GET_SX_LIST2, bad, true},
      {"GetSXList2 list", IOCTL_GET_SX_LIST2, &slr, false},
      {"GetChangedRecords array", IOCTL_GET_CHANGED_RECORDS, &crr, false},
      {"GetChangedRecordsV2 array", IOCTL_GET_CHANGED_RECORDS_V2, &crr2, false},
      {"RunIOThread record", IOCTL_RUN_IO_THREAD, bad, false},
      {"RunIOThread staging buffer", IOCTL_RUN_IO_THREAD, &ti, false},
  };
  struct agent local;
  agent_init(&local);
  ASSERT_EQ(agent_load(&local), 0);
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    int results[2], errors[2];
    for (int served = 0; served < 2; served++) {
      slr = {1, 0, (struct session_list *)bad};
      crr = {1, 0, 0, 0, (struct change_record_usr *)bad};
      crr2 = {1, 0, 0, 0, (struct change_record_usr_v2 *)bad};
      ti = {0, 1, 0, 4096, (uint64_t)(uintptr_t)bad};
      // A fetch returns at once with what is queued instead of waiting for its batch.
      int unused;
      if (served) {
        command(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr, &unused);
        results[1] = command(c.code, c.record, &errors[1]);
      } else {
        int h = ctl_open();
        ctl_ioctl(h, IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
        results[0] = ctl_ioctl(h, c.code, c.record);
        errors[0] = results[0] < 0 ? errno : 0;
        ctl_close(h);
      }
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(errors[1], errors[0]);
    if (c.fails) {
      EXPECT_EQ(results[1], -1);
    }
  }
  EXPECT_EQ(agent_unload(&local), 0);
  munmap(bad, 4096);
}

// Another user is kept off by the socket's mode; one that gets past it (here by keeping the
// right to override file modes) is refused on its credentials before a byte of it is read.
TEST_F(SnxdTest, AnotherUsersConnectionIsRefused) {
  struct refused {
    const char *name;
    bool override_modes;
    int error;
    bool logged;
  } cases[] = {{"by the socket's mode", false, EACCES, false},
               {"by its credentials", true, ECONNREFUSED, true}};
  for (const refused &c : cases) {
    SCOPED_TRACE(c.name);
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    EXPECT_EQ(in_child([&] {
                pid_t self = getpid();
                (void)!write(ids[1], &self, sizeof(self));
                prctl(PR_SET_KEEPCAPS, 1);
                if (setgid(65534) || setuid(65534))
                  return -1;
                if (c.override_modes) {
                  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
                  struct __user_cap_data_struct data[2] = {};
                  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
                  if (syscall(SYS_capset, &header, data))
                    return -1;
                }
                return snx_ctl_open() < 0 ? errno : 0;
              }),
              c.error);
    pid_t child;
    ASSERT_EQ(read(ids[0], &child, sizeof(child)), (ssize_t)sizeof(child));
    close(ids[0]);
    close(ids[1]);
    std::string line = "snxd: refused connection of pid " + std::to_string(child) +
                       ": uid 65534 may not use the driver\n";
    EXPECT_EQ(read_file(log_).find(line) != std::string::npos, c.logged) << read_file(log_);
  }
}

// A service opened to a group admits that group's members.
TEST_F(SnxdTest, GroupMembersAreAdmitted) {
  struct group *g = getgrgid(65534);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string socket = dir_ + "/group.sock", log = dir_ + "/group.log";
  pid_t pid = Spawn({SNXD_PATH, "--foreground", "--group", g->gr_name, "--socket", socket}, log);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (read_file(log).find("serving on") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  struct stat st;
  ASSERT_EQ(stat(socket.c_str(), &st), 0) << read_file(log);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(in_child([&] {
              snx_set_socket(socket.c_str());
              if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
                return -1;
              return snx_ctl_open() < 0 ? errno : 0;
            }),
            0)
      << read_file(log);
  kill(pid, SIGTERM);
  int status = wait_bounded(pid, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A raw connection that says something no client may: it alone is dropped, the service serves on.
TEST_F(SnxdTest, MalformedMessagesDropOnlyTheirConnection) {
  auto header = [](uint32_t magic, uint16_t version, uint16_t type, uint32_t length, pid_t tid) {
    struct snx_msg_header h = {magic, version, type, length, tid};
    return std::string((const char *)&h, sizeof(h));
  };
  pid_t me = getpid();
  struct malformed {
    const char *name;
    std::string bytes;
    std::string logged;
  } cases[] = {
      {"thread of another process", header(SNX_PROTO_MAGIC, SNX_PROTO_VERSION, SNX_MSG_HELLO, 0, 1),
       "snxd: refused thread 1: not a thread of pid " + std::to_string(me) + "\n"},
      {"bad magic", header(0x12345678, SNX_PROTO_VERSION, SNX_MSG_HELLO, 0, me),
       "snxd: dropped connection of pid " + std::to_string(me) + ": bad message\n"},
      {"other version", header(SNX_PROTO_MAGIC, 99, SNX_MSG_HELLO, 0, me),
       "snxd: dropped connection of pid " + std::to_string(me) + ": bad message\n"},
      {"service's own type", header(SNX_PROTO_MAGIC, SNX_PROTO_VERSION, SNX_MSG_RESULT, 16, me),
       "snxd: dropped connection of pid " + std::to_string(me) + ": bad message\n"},
      {"wrong length", header(SNX_PROTO_MAGIC, SNX_PROTO_VERSION, SNX_MSG_CTL_IOCTL, 8, me),
       "snxd: dropped connection of pid " + std::to_string(me) + ": bad message\n"},
      {"stopped mid-message",
       header(SNX_PROTO_MAGIC, SNX_PROTO_VERSION, SNX_MSG_CTL_IOCTL, 32, me).substr(0, 10),
       "snxd: dropped connection of pid " + std::to_string(me) + ": message not completed\n"},
  };
  for (const malformed &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
    ASSERT_EQ(connect(fd, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), (ssize_t)c.bytes.size());
    struct timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char reply[64];
    EXPECT_EQ(recv(fd, reply, sizeof(reply), 0), 0) << "the connection was not closed";
    close(fd);
    EXPECT_NE(read_file(log_).find(c.logged), std::string::npos) << read_file(log_);
    int error;
    struct version_info v = {};
    EXPECT_EQ(command(IOCTL_GET_VERSION, &v, &error), 0) << strerror(error);
  }
}

// A client that asks for a long reply and never takes it is dropped once the reply has waited
// too long; the others are served all the while.
TEST_F(SnxdTest, ClientThatNeverReadsIsDroppedWithoutHarmToOthers) {
  // A long kernel log: every refused start leaves a message in it.
  struct snap_shot_request *ssr = new snap_shot_request();
  int h = snx_ctl_open();
  ASSERT_GE(h, 0);
  for (int i = 0; i < 8192; i++) {
    ssr->major = SNX_BLK_MAJOR;
    snx_ctl_ioctl(h, IOCTL_START_SX2, ssr);
  }
  delete ssr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
  ASSERT_EQ(connect(fd, (struct sockaddr *)&addr, sizeof(addr)), 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  struct {
    struct snx_msg_header h;
    struct snx_request r;
  } msg = {{SNX_PROTO_MAGIC, SNX_PROTO_VERSION, SNX_MSG_LOG_READ, sizeof(struct snx_request),
            (pid_t)syscall(SYS_gettid)},
           {}};
  ASSERT_EQ(send(fd, &msg, sizeof(msg), MSG_NOSIGNAL), (ssize_t)sizeof(msg));
  auto start = std::chrono::steady_clock::now();
  std::string line = "snxd: dropped connection of pid " + std::to_string(getpid()) +
                     ": its replies are not taken\n";
  while (read_file(log_).find(line) == std::string::npos) {
    struct version_info v = {};
    EXPECT_EQ(snx_ctl_ioctl(h, IOCTL_GET_VERSION, &v), 0) << "another client was held up";
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << "the client was never dropped";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "dropped before its time";
  close(fd);
  snx_ctl_close(h);
}

// A connection handed on to another process when its own has exited is dropped at its next
// message: the pid it was made by may be another process's by then.
TEST_F(SnxdTest, ConnectionOutlivingItsProcessIsDropped) {
  int held[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
  pid_t maker = -1;
  EXPECT_EQ(
      in_child([&] {
        // The maker connects and exits; its child keeps the connection and speaks on it.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
        if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)))
          return -1;
        pid_t self = getpid();
        (void)!write(held[1], &self, sizeof(self));
        if (fork() == 0) {
          // Speak once the maker has exited: its pidfd reads as ready then (its children are
          // handed on a moment before, so the parent's change alone does not tell).
          int maker_fd = (int)syscall(SYS_pidfd_open, self, 0);
          struct pollfd gone = {maker_fd, POLLIN, 0};
          if (maker_fd >= 0)
            poll(&gone, 1, 10000);
          struct snx_msg_header h = {SNX_PROTO_MAGIC, SNX_PROTO_VERSION, SNX_MSG_HELLO, 0, self};
          (void)!send(fd, &h, sizeof(h), MSG_NOSIGNAL);
          char reply[32];
          ssize_t n = recv(fd, reply, sizeof(reply), 0);
          (void)!write(held[1], &n, sizeof(n));
          _exit(0);
        }
        return 0;
      }),
      0);
  ASSERT_EQ(read(held[0], &maker, sizeof(maker)), (ssize_t)sizeof(maker));
  struct pollfd pfd = {held[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  ssize_t got = -2;
  ASSERT_EQ(read(held[0], &got, sizeof(got)), (ssize_t)sizeof(got));
  EXPECT_EQ(got, 0) << "the connection was answered, not closed";
  std::string line =
      "snxd: dropped connection of pid " + std::to_string(maker) + ": the process has exited\n";
  EXPECT_NE(read_file(log_).find(line), std::string::npos) << read_file(log_);
  close(held[0]);
  close(held[1]);
}

// The snapshot device opens for the session's owner and its descendants only, as the owner is
// a process of its own to the driver.
TEST_F(SnxdTest, SnapshotDeviceOpensForTheOwnersChildNotForAnUnrelatedProcess) {
  served_session ss(&pid_);
  start_session(&ss, MKDEV(8, 0), dir_ + "/backing");
  uint32_t snap = (SNX_BLK_MAJOR << 20) | (uint32_t)ss.s.id;
  EXPECT_EQ(in_child([snap] { return snx_dev_open(snap, O_RDONLY) < 0 ? errno : 0; }), 0);

  // A grandchild left to init once its parent has gone is nobody's descendant.
  int e[2] = {0, 0};
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  EXPECT_EQ(in_child([&] {
              pid_t parent = getpid();
              if (fork() == 0) {
                for (int i = 0; i < 1000 && getppid() == parent; i++)
                  usleep(5000);
                int h = snx_dev_open(snap, O_RDONLY);
                int got[2] = {getpid(), h < 0 ? errno : 0};
                (void)!write(result[1], got, sizeof(got));
                _exit(0);
              }
              return 0;
            }),
            0);
  close(result[1]);
  struct pollfd pfd = {result[0], POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  ASSERT_EQ(read(result[0], e, sizeof(e)), (ssize_t)sizeof(e));
  close(result[0]);
  EXPECT_EQ(e[1], EPERM);
  std::string denied =
      "snx: INFO: denying open on pid: " + std::to_string(e[0]) + ", comm: service_tests\n";
  EXPECT_EQ(klog_text(6, denied), denied);

  EXPECT_EQ(agent_stop(&ss.a, ss.s.id), 0);
  EXPECT_TRUE(agent_worker_returned(&ss.a, &ss.w, 10s));
  EXPECT_EQ(agent_worker_join(&ss.w), 0);
}

// A signal to a thread blocked in a fetch ends the fetch's wait: it returns what is queued.
TEST_F(SnxdTest, SignalEndsABlockingFetch) {
  struct sigaction sa = {}, old;
  sa.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::promise<pthread_t> self;
  std::vector<struct change_record_usr_v2> cru(100);
  struct change_recrod_request_v2 crr = {100, 0, 0, 0, cru.data()};
  int error = 0;
  auto fetch = std::async(std::launch::async, [&] {
    self.set_value(pthread_self());
    return command(IOCTL_GET_CHANGED_RECORDS_V2, &crr, &error);
  });
  pthread_t thread = self.get_future().get();
  EXPECT_EQ(fetch.wait_for(300ms), std::future_status::timeout) << "the fetch did not wait";
  pthread_kill(thread, SIGUSR1);
  ASSERT_EQ(fetch.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fetch.get(), 0) << strerror(error);
  sigaction(SIGUSR1, &old, nullptr);
}

// kill -9 of an agent in the middle of a command: its handles close as at the last close of the
// device, the origin serves on, the session stays until another agent stops it, and nothing of
// the dead agent keeps the module.
TEST_F(SnxdTest, KilledAgentReleasesEverythingItHeld) {
  enum what { WORKER, FETCH, SNAPSHOT_READ };
  struct killed {
    const char *name;
    what doing;
  } cases[] = {{"during RunIOThread", WORKER},
               {"during a blocking fetch", FETCH},
               {"during a snapshot read", SNAPSHOT_READ}};
  for (const killed &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<served_session> mine;
    if (c.doing == SNAPSHOT_READ) {
      mine = std::make_unique<served_session>(&pid_);
      start_session(mine.get(), MKDEV(8, 0), dir_ + "/mine");
    }
    std::vector<std::string> args;
    if (c.doing == WORKER)
      args = {"worker", dir_ + "/child"};
    else if (c.doing == FETCH)
      args = {"fetch"};
    else
      args = {"read", std::to_string(mine->s.id)};
    int ready;
    pid_t child = SpawnAgent(args, &ready);
    ASSERT_GT(child, 0);
    bool was_ready = Ready(ready);
    close(ready);
    if (!was_ready)
      kill(child, SIGKILL);
    ASSERT_TRUE(was_ready) << read_file(log_);
    kill(child, SIGKILL);
    wait_bounded(child, 10s);

    // The origin serves on.
    int origin = snx_dev_open(MKDEV(8, 0), O_RDWR);
    ASSERT_GE(origin, 0);
    std::vector<char> block(4096, 'w');
    void *buf = aligned_alloc(4096, 4096);
    memcpy(buf, block.data(), 4096);
    EXPECT_EQ(snx_dev_pwrite(origin, buf, 4096, 4096), 4096);
    free(buf);
    snx_dev_close(origin);

    // The dead agent's session stays until stopped; stopping it ends its worker.
    int error, count = 0;
    EXPECT_EQ(command(IOCTL_GET_SX_LIST_COUNT, &count, &error), 0);
    EXPECT_EQ(count, c.doing == FETCH ? 0 : 1);
    if (c.doing == WORKER) {
      struct snap_shot_request ssr = {};
      ssr.id = 1;
      EXPECT_EQ(command(IOCTL_STOP_SX, &ssr, &error), 0) << read_file(log_);
    }
    if (mine) {
      // The dead reader's snapshot device was closed: the stop finds it unused.
      EXPECT_EQ(agent_stop(&mine->a, mine->s.id), 0) << read_file(log_);
      EXPECT_TRUE(agent_worker_returned(&mine->a, &mine->w, 10s));
      agent_worker_join(&mine->w);
      agent_close(&mine->a);
      mine.reset();
    }
    // Nothing holds the module: the dead agent's control handles were released.
    auto end = std::chrono::steady_clock::now() + 10s;
    int unloaded;
    while ((unloaded = snx_unload()) < 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(unloaded, 0) << strerror(errno);
    EXPECT_EQ(snx_load(), 0);
  }
}

// Many threads of one agent at once, each its own task, on handles of their own and on one
// they share, which one of them closes while the others use it.
TEST_F(SnxdTest, ThreadsOfOneAgentIssueCommandsAtOnce) {
  int shared = snx_ctl_open();
  ASSERT_GE(shared, 0);
  constexpr int kThreads = 8, kRounds = 100;
  std::atomic<int> failures{0}, shared_ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      int own = snx_ctl_open();
      for (int r = 0; r < kRounds; r++) {
        struct version_info v = {};
        if (snx_ctl_ioctl(own, IOCTL_GET_VERSION, &v) != 0 || v.build != SNX_VERSION_BUILD)
          failures++;
        // The shared handle works until it is closed, then fails with EBADF and nothing else.
        if (snx_ctl_ioctl(shared, IOCTL_GET_VERSION, &v) == 0)
          shared_ok++;
        else if (errno != EBADF)
          failures++;
        if (i == 0 && r == kRounds / 2 && snx_ctl_close(shared))
          failures++;
      }
      if (snx_ctl_close(own))
        failures++;
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(shared_ok.load(), kRounds / 2);
  EXPECT_LT(shared_ok.load(), kThreads * kRounds);
  // Every handle was closed: nothing holds the module.
  EXPECT_EQ(snx_unload(), 0) << strerror(errno);
}

// SIGTERM unloads as the driver's Unload command does: the session still running is stopped, so
// the agent's lent worker returns, and what the origin acknowledged is on the image.
TEST_F(SnxdTest, SigtermStopsTheSessionsAndKeepsAcknowledgedWrites) {
  int ready;
  pid_t agent = SpawnAgent({"until-stopped", dir_ + "/backing"}, &ready);
  ASSERT_GT(agent, 0);
  bool was_ready = Ready(ready);
  close(ready);
  EXPECT_TRUE(was_ready) << read_file(log_);
  int status = StopService();
  ASSERT_TRUE(WIFEXITED(status)) << read_file(log_);
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(log_);
  // The lent worker returned 0, its session stopped.
  status = wait_bounded(agent, 40s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string image = read_file(image_);
  ASSERT_EQ(image.size(), (size_t)kBlocks * 4096);
  EXPECT_EQ(image.substr(7 * 4096, 4096), std::string(4096, 0x5a));
}

// Start-up errors are clean: a missing image, one another service holds, a bad argument.
TEST_F(SnxdTest, StartupRefusesWhatItCannotServe) {
  std::string err = dir_ + "/err";
  std::string other = dir_ + "/other.sock";
  struct refused {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"missing image",
       {"--disk", "sda=" + dir_ + "/none.img"},
       1,
       "snxd: " + dir_ + "/none.img: No such file or directory\n"},
      {"image of a running service",
       {"--disk", "sda=" + image_},
       1,
       "snxd: " + image_ + ": locked by another service\n"},
      {"socket of a running service",
       {"--socket", socket_},
       1,
       "snxd: " + socket_ + ": Address already in use\n"},
      {"not NAME=PATH", {"--disk", image_}, 2, "snxd: --disk " + image_ + ": expected NAME=PATH\n"},
  };
  for (const refused &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {SNXD_PATH, "--foreground"};
    if (c.args[0] != "--socket")
      args.insert(args.end(), {"--socket", other});
    args.insert(args.end(), c.args.begin(), c.args.end());
    int status = Run(args, 20s, err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_NE(read_file(err).find(c.message), std::string::npos) << read_file(err);
  }
}

// An image of `sectors` with an MS-DOS partition table of Linux partitions {start, sectors}.
void make_parted_image(const std::string &image, off_t sectors,
                       const std::vector<std::pair<unsigned int, unsigned int>> &parts) {
  std::string mbr(512, '\0');
  for (size_t i = 0; i < parts.size(); i++) {
    char *e = &mbr[446 + 16 * i];
    e[4] = (char)0x83;  // Linux
    memcpy(e + 8, &parts[i].first, 4);
    memcpy(e + 12, &parts[i].second, 4);
  }
  mbr[510] = (char)0x55;
  mbr[511] = (char)0xaa;
  {
    std::ofstream out(image);
    out << mbr;
  }
  ASSERT_EQ(truncate(image.c_str(), sectors * 512), 0);
}

// The image's own partition table gives the disk its partitions.
TEST_F(SnxdTest, PartitionsComeFromTheImagesTable) {
  std::string image = dir_ + "/parted.img";
  make_parted_image(image, 8192, {{2048, 2048}, {4096, 4096}});
  std::string socket = dir_ + "/parted.sock", log = dir_ + "/parted.log";
  pid_t pid = Spawn({SNXD_PATH, "--foreground", "--disk", "sdc=" + image, "--socket", socket}, log);
  // Disks are named in the order they are attached: the first is sda.
  int status = wait_bounded(pid, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(read_file(log).find("attached as sda, not sdc"), std::string::npos) << read_file(log);
  pid = Spawn({SNXD_PATH, "--foreground", "--disk", "sda=" + image, "--socket", socket}, log);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (read_file(log).find("serving on") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(read_file(log).find("attached as sda (8192 sectors, 2 partitions)"), std::string::npos)
      << read_file(log);
  snx_set_socket(socket.c_str());
  int h = snx_dev_open(snx_dev_number("sda2"), O_RDONLY);
  EXPECT_GE(h, 0) << strerror(errno);
  void *buf = aligned_alloc(4096, 4096);
  EXPECT_EQ(snx_dev_pread(h, buf, 4096, 4096 * 512 - 4096), 4096);
  EXPECT_EQ(snx_dev_pread(h, buf, 4096, 4096 * 512), 0);
  free(buf);
  snx_dev_close(h);
  snx_set_socket(socket_.c_str());
  kill(pid, SIGTERM);
  status = wait_bounded(pid, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A process a test starts (a service besides the fixture's, an agent), killed when the test
// ends whatever it did; `stop` stops a service as systemd does and gives its wait status.
struct owned_child {
  pid_t pid;
  ~owned_child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_bounded(pid, 10s);
    }
  }
  int stop() {
    kill(pid, SIGTERM);
    int status = wait_bounded(pid, 20s);
    pid = -1;
    return status;
  }
};

// Lines of a child's standard output, each waited for at most `timeout`.
struct line_reader {
  int fd;
  std::string pending;
  // The next line without its newline, or false at the end or after the timeout.
  bool next(std::string *line, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      struct pollfd pfd = {fd, POLLIN, 0};
      char buf[4096];
      ssize_t n;
      if (left.count() <= 0 || poll(&pfd, 1, (int)left.count()) != 1 ||
          (n = read(fd, buf, sizeof(buf))) <= 0)
        return false;
      pending.append(buf, (size_t)n);
    }
    *line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return true;
  }
};

// The whole of service device `dev`, read through the service.
std::string read_device(dev_t dev, size_t bytes) {
  int h = snx_dev_open((uint32_t)dev, O_RDONLY);
  if (h < 0)
    return "";
  std::string data(bytes, '\0');
  std::unique_ptr<char, decltype(&free)> buf((char *)aligned_alloc(4096, 1 << 20), free);
  for (size_t off = 0; off < bytes; off += 1 << 20) {
    ssize_t n = snx_dev_pread(h, buf.get(), 1 << 20, (off_t)off);
    if (n != 1 << 20)
      data.clear();
    if (n != 1 << 20)
      break;
    memcpy(&data[off], buf.get(), 1 << 20);
  }
  snx_dev_close(h);
  return data;
}

// Writes of 512 bytes to 256 KiB at sector offsets anywhere on sda, through the service, as a
// process of its own: true when all were acknowledged.
bool write_randomly(unsigned int seed, int writes) {
  std::mt19937_64 rng(seed);
  int h = snx_dev_open(MKDEV(8, 0), O_RDWR);
  if (h < 0)
    return false;
  std::unique_ptr<char, decltype(&free)> buf((char *)aligned_alloc(4096, 256 << 10), free);
  bool ok = true;
  for (int i = 0; i < writes && ok; i++) {
    size_t len = 512 * (1 + rng() % 512);
    off_t off = (off_t)(512 * (rng() % (kBlocks * 8 - len / 512 + 1)));
    for (size_t b = 0; b < len; b++)
      buf.get()[b] = (char)rng();
    ok = snx_dev_pwrite(h, buf.get(), len, off) == (ssize_t)len;
  }
  snx_dev_close(h);
  return ok;
}

// One run of snxctl with --every takes a chain of a full and two incremental backups of the
// service's sda while this process writes to it between them; each restores to what the origin
// held at its snapshot. snxctl is stopped (SIGSTOP) while the writes go, so that they fall
// between two backups whatever the machine's speed.
TEST_F(SnxdTest, SnxctlBacksUpAServiceDiskAsAChainOfIncrementals) {
  const std::string repo = dir_ + "/repo";
  const size_t bytes = (size_t)kBlocks * 4096;
  ASSERT_TRUE(write_randomly(1, 32));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  owned_child ctl{Spawn({SNXCTL_PATH, "--service", socket_, "backup", "sda", "--repo", repo,
                         "--every", "4", "--count", "3", "--quiet"},
                        dir_ + "/backup.err", p[1])};
  close(p[1]);
  line_reader out{p[0]};
  std::vector<std::string> reports, expected;
  std::string line;
  while (reports.size() < 3 && out.next(&line, 60s)) {
    if (line.compare(0, 7, "backup:"))
      continue;
    reports.push_back(line);
    ASSERT_EQ(kill(ctl.pid, SIGSTOP), 0);
    // Between two backups: no session runs while the origin changes.
    int error, count = -1;
    EXPECT_EQ(command(IOCTL_GET_SX_LIST_COUNT, &count, &error), 0);
    EXPECT_EQ(count, 0) << "the next backup started before the writes";
    expected.push_back(read_device(MKDEV(8, 0), bytes));
    EXPECT_TRUE(write_randomly(10 + (unsigned int)reports.size(), 32));
    kill(ctl.pid, SIGCONT);
  }
  close(p[0]);
  int status = wait_bounded(ctl.pid, 60s);
  ctl.pid = -1;
  ASSERT_EQ(reports.size(), 3u) << read_file(dir_ + "/backup.err") << read_file(log_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir_ + "/backup.err");

  // "backup:           ID of sda, full (...)" / "... incremental on PARENT".
  std::vector<std::string> ids;
  for (const std::string &r : reports) {
    std::istringstream words(r);
    std::string tag, id, of, origin;
    words >> tag >> id >> of >> origin;
    EXPECT_EQ(origin, "sda,") << r;
    ids.push_back(id);
  }
  EXPECT_NE(reports[0].find("full (first backup of this origin)"), std::string::npos) << reports[0];
  for (size_t i = 1; i < 3; i++)
    EXPECT_NE(reports[i].find("incremental on " + ids[i - 1]), std::string::npos) << reports[i];
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(ids[i]);
    std::string image = dir_ + "/restored" + std::to_string(i) + ".img";
    status = Run({SNXCTL_PATH, "restore", repo, "--at", ids[i], "--to", image, "--quiet"}, 60s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(expected[i].size(), bytes);
    EXPECT_TRUE(read_file(image) == expected[i]) << "the restore differs from the snapshot";
  }
}

// The status commands through the service show what another agent process holds: its session,
// the change records of its tracked origin, the driver's log of its start.
TEST_F(SnxdTest, SnxctlShowsAnotherAgentsSession) {
  int ready;
  owned_child agent{SpawnAgent({"worker", dir_ + "/other"}, &ready)};
  ASSERT_GT(agent.pid, 0);
  bool was_ready = Ready(ready);
  close(ready);
  ASSERT_TRUE(was_ready) << read_file(log_);
  ASSERT_TRUE(write_randomly(2, 1));
  const std::string backing = dir_ + "/other.cow_snx1";
  struct shown {
    std::vector<std::string> args;
    std::function<void(const std::string &out)> check;
  } cases[] = {
      {{"list"},
       [&](const std::string &out) {
         EXPECT_NE(out.find("snx1"), std::string::npos);
         EXPECT_NE(out.find(backing), std::string::npos);
       }},
      {{"status", "--json"},
       [&](const std::string &out) {
         nlohmann::json st = nlohmann::json::parse(out, nullptr, false);
         ASSERT_FALSE(st.is_discarded());
         ASSERT_EQ(st["sessions"].size(), 1u);
         EXPECT_EQ(st["sessions"][0]["backing_file"], backing);
         EXPECT_EQ(st["sessions"][0]["change_tracking"], true);
         EXPECT_EQ(st["sessions"][0]["worker_started"], true);
       }},
      {{"changes"},
       [&](const std::string &out) { EXPECT_NE(out.find("\n8:0 "), std::string::npos); }},
      {{"log", "--level", "info"},
       [&](const std::string &out) { EXPECT_NE(out.find("kern  :"), std::string::npos); }},
  };
  for (const shown &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {SNXCTL_PATH, "--service", socket_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out = dir_ + "/shown.out";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int status = wait_bounded(Spawn(args, dir_ + "/shown.err", fd), 30s);
    close(fd);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir_ + "/shown.err");
    c.check(read_file(out));
  }
}

// What a backup through the service refuses, and how it says so.
TEST_F(SnxdTest, SnxctlBackupRefusesWhatTheModeDoesNotServe) {
  const std::string repo = dir_ + "/repo";
  // A service whose disk has no file system: nothing for the snapshot to freeze.
  const std::string bare = dir_ + "/bare.img", bare_socket = dir_ + "/bare.sock",
                    bare_log = dir_ + "/bare.log";
  { std::ofstream make(bare); }
  ASSERT_EQ(truncate(bare.c_str(), kBlocks * 4096), 0);
  owned_child bare_service{Spawn(
      {SNXD_PATH, "--foreground", "--disk", "sda=" + bare, "--socket", bare_socket}, bare_log)};
  auto end = std::chrono::steady_clock::now() + 10s;
  while (read_file(bare_log).find("serving on") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  struct refused {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"an image path with --service",
       {"--service", socket_, "backup", image_, "--repo", repo},
       2,
       "snxctl: backup: " + image_ +
           " is not a disk of the service: with --service, ORIGIN is the name of one of its disks "
           "or partitions (sda, sda1)\n"},
      {"a disk name without --service",
       {"backup", "sdb", "--repo", repo},
       2,
       "snxctl: backup: sdb: no such image file or block device (a disk of snxd is backed up "
       "with --service)\n"},
      {"a disk the service lacks",
       {"--service", socket_, "backup", "sdc", "--repo", repo},
       1,
       "snxctl: sdc: no such disk or partition in the service\n"},
      {"a disk with no file system",
       {"--service", bare_socket, "backup", "sda", "--repo", repo},
       1,
       "snxctl: sda has no file system mounted in the service to freeze for the snapshot: start "
       "snxd with --mount sda\n"},
  };
  for (const refused &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {SNXCTL_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int status = Run(args, 30s, dir_ + "/refused.err");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_NE(read_file(dir_ + "/refused.err").find(c.message), std::string::npos)
        << read_file(dir_ + "/refused.err");
    // Nothing was stored.
    DIR *d = opendir(repo.c_str());
    int files = 0;
    while (struct dirent *e = d ? readdir(d) : nullptr)
      files += strstr(e->d_name, ".json") != nullptr;
    if (d)
      closedir(d);
    EXPECT_EQ(files, 0);
  }
  int status = bare_service.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(bare_log);
}

// A partition of the service is backed up whole, its size found through the service however
// uneven, with the block size of the file system snxd mounted on it.
TEST_F(SnxdTest, SnxctlBacksUpAPartitionOfTheService) {
  const std::string image = dir_ + "/parted.img", socket = dir_ + "/parted.sock",
                    log = dir_ + "/parted.log", repo = dir_ + "/repo";
  constexpr unsigned int kStart = 2048, kSectors = 3000;
  make_parted_image(image, 8192, {{kStart, kSectors}});
  owned_child service{Spawn({SNXD_PATH, "--foreground", "--disk", "sda=" + image, "--mount",
                             "sda1:1024", "--socket", socket},
                            log)};
  auto end = std::chrono::steady_clock::now() + 10s;
  while (read_file(log).find("serving on") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  snx_set_socket(socket.c_str());
  EXPECT_TRUE(write_randomly(3, 16));
  std::string expected = read_device(snx_dev_number("sda"), 8192 * 512)
                             .substr((size_t)kStart * 512, (size_t)kSectors * 512);
  snx_set_socket(socket_.c_str());
  std::string err = dir_ + "/backup.err", restored = dir_ + "/restored.img";
  int status = Run({SNXCTL_PATH, "--service", socket, "backup", "/dev/sda1", "--repo", repo,
                    "--block-size", "1024", "--quiet"},
                   60s, err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(err) << read_file(log);
  status = Run({SNXCTL_PATH, "restore", repo, "--to", restored, "--quiet"}, 60s, err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(err);
  EXPECT_EQ(read_file(restored).size(), expected.size());
  EXPECT_TRUE(read_file(restored) == expected) << "the restore differs from the partition";
  // The origin is named without /dev/, and keyed as a disk of the service.
  DIR *d = opendir(repo.c_str());
  std::string manifest;
  while (struct dirent *e = d ? readdir(d) : nullptr)
    if (strstr(e->d_name, ".json"))
      manifest = read_file(repo + "/" + e->d_name);
  if (d)
    closedir(d);
  nlohmann::json m = nlohmann::json::parse(manifest, nullptr, false);
  ASSERT_TRUE(m.is_object()) << manifest;
  EXPECT_EQ(m["origin"], "sda1") << manifest;
  EXPECT_EQ(m["origin_key"], "disk:sda1") << manifest;
  status = service.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
}

}  // namespace

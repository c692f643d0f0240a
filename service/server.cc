#include "service/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/blockio.h"
#include "host/ctl.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "service/protocol.h"

// The peer's process as a descriptor, which names that process and no later one of its pid.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// How long a client may take to send the rest of a message it began, or to take a message of
// the service's, before it is dropped.
constexpr int kMessageTimeoutMs = 5000;
// The largest transfer of one block-device request.
constexpr uint64_t kMaxTransfer = 16u << 20;

// An open block device of an agent process.
struct dev_handle {
  struct blockio *io;
  int users;    // requests using it; guarded by its process's lock
  bool closed;  // closed by the agent or at its exit; guarded by its process's lock
};

// What a connected process holds, as its descriptor table holds its open devices: shared by its
// connections, released when the last of them closes.
struct agent_proc {
  pid_t pid;  // constant
  std::mutex lock;
  std::map<int, int> ctl;            // handle -> host control handle; guarded by lock
  std::map<int, dev_handle *> devs;  // guarded by lock
  int next_handle = 0;               // guarded by lock
  int connections = 0;               // guarded by the server's lock
};

struct connection {
  struct server *srv;  // constant
  int fd;              // constant; closed when the connection is freed
  pid_t pid;           // the peer's process; constant
  int pidfd;           // the peer's process; constant; closed when the connection is freed
  agent_proc *proc;    // constant

  std::mutex send_lock;      // one message at a time on the socket
  bool send_failed = false;  // guarded by send_lock

  std::mutex lock;
  std::condition_variable cv;
  bool has_request = false;            // guarded by lock
  struct proto_message request;        // guarded by lock while has_request
  bool closing = false;                // the peer is gone or broke the protocol; guarded by lock
  struct task_struct *task = nullptr;  // acting for the peer's thread now; guarded by lock
  bool interrupt = false;              // an interruption came before the task; guarded by lock
  int threads = 2;                     // reader and executor still running; guarded by lock

  // What the real thread was last told; only the executor touches them.
  char comm[TASK_COMM_LEN];
  int nice;
  unsigned long long ignored;
};

}  // namespace

struct server {
  int listen_fd;
  std::string path;
  gid_t group;
  std::thread acceptor;
  std::mutex lock;
  std::condition_variable cv;
  bool stopping = false;                // guarded by lock
  std::map<pid_t, agent_proc *> procs;  // guarded by lock
  std::vector<connection *> conns;      // guarded by lock
  int threads = 0;                      // connection threads running; guarded by lock
};

namespace {

void service_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void service_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

// Whether `tid` is a thread of process `pid`: only then is it acted for. May sleep (reads
// /proc).
bool thread_of(pid_t pid, pid_t tid) {
  if (tid <= 0)
    return false;
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  return access(path.c_str(), F_OK) == 0;
}

// Whether the process's user or one of its groups is `group`. May sleep (reads /proc).
bool in_group(pid_t pid, gid_t gid, gid_t group) {
  if (gid == group)
    return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Groups:", 0) != 0)
      continue;
    std::istringstream groups(line.substr(7));
    unsigned long g;
    while (groups >> g)
      if ((gid_t)g == group)
        return true;
  }
  return false;
}

// The whole buffer, or false; blocks at most the socket's send timeout per part.
bool send_all(int fd, const void *buf, size_t len) {
  const char *p = (const char *)buf;
  while (len) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// Sends one message; a client that does not take it within the timeout is dropped.
void send_message(connection *c, uint16_t type, const void *a, size_t alen, const void *b = nullptr,
                  size_t blen = 0) {
  struct snx_msg_header h = {SNX_PROTO_MAGIC, SNX_PROTO_VERSION, type, (uint32_t)(alen + blen), 0};
  // In one piece, so that the client wakes once for it.
  std::string msg((const char *)&h, sizeof(h));
  msg.append((const char *)a, alen);
  if (blen)
    msg.append((const char *)b, blen);
  std::lock_guard<std::mutex> guard(c->send_lock);
  if (c->send_failed)
    return;
  if (!send_all(c->fd, msg.data(), msg.size())) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      service_log("snxd: dropped connection of pid %d: its replies are not taken\n", c->pid);
    c->send_failed = true;
    shutdown(c->fd, SHUT_RDWR);
  }
}

// What a request's thread gets back; only the executor touches it.
struct reply {
  struct snx_result result;
  std::string payload;  // follows the result
};

void set_result(struct reply *out, long long value, int error, uint32_t flags = 0) {
  out->result = {value < 0 ? -1 : value, value < 0 ? error : 0, flags};
}

// The signals the task's process ignores, bit n - 1 for signal n. Takes the siglock; never
// sleeps.
unsigned long long ignored_mask(struct task_struct *t) {
  unsigned long long mask = 0;
  spin_lock(&t->sighand->siglock);
  for (int i = 0; i < _NSIG; i++)
    if (t->sighand->action[i].sa.sa_handler == SIG_IGN)
      mask |= 1ULL << i;
  spin_unlock(&t->sighand->siglock);
  return mask;
}

// Called in the acting task's context: what the driver changed of the task goes to the real
// thread, which applies it to itself. Runs on the executor; may block on the socket.
void sync_task(struct task_struct *t, void *arg) {
  connection *c = (connection *)arg;
  struct snx_effect e = {};
  get_task_comm(e.comm, t);
  if (strncmp(e.comm, c->comm, TASK_COMM_LEN)) {
    e.what |= SNX_EFFECT_COMM;
    memcpy(c->comm, e.comm, TASK_COMM_LEN);
  }
  e.nice = task_nice(t);
  if (e.nice != c->nice) {
    e.what |= SNX_EFFECT_NICE;
    c->nice = e.nice;
  }
  e.ignored = ignored_mask(t);
  if (e.ignored != c->ignored) {
    e.what |= SNX_EFFECT_SIGNALS;
    c->ignored = e.ignored;
  }
  if (e.what)
    send_message(c, SNX_MSG_EFFECT, &e, sizeof(e));
}

// The errno of a negative kernel-style result, else 0.
int errno_result(long ret) {
  return ret < 0 ? (int)-ret : 0;
}

// Takes a use of an open device of the process: the device, or NULL. Never sleeps; takes the
// process's lock.
dev_handle *dev_get(agent_proc *p, int handle) {
  std::lock_guard<std::mutex> guard(p->lock);
  auto it = p->devs.find(handle);
  if (it == p->devs.end())
    return nullptr;
  it->second->users++;
  return it->second;
}

// Gives the use back; the last use of a closed device closes it. Runs acting for the process;
// may sleep.
void dev_put(agent_proc *p, dev_handle *d) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    last = --d->users == 0 && d->closed;
  }
  if (last) {
    blockio_close(d->io);
    delete d;
  }
}

// Runs one request acting for its thread, on the connection's executor. May sleep; the caller
// holds no lock.
void run_request(connection *c, const struct proto_message &m, struct reply *out) {
  const struct snx_request &r = m.request;
  agent_proc *p = c->proc;
  switch (m.header.type) {
    case SNX_MSG_HELLO:
      set_result(out, 0, 0);
      return;
    case SNX_MSG_LOAD: {
      int ret = snx_module_load();
      set_result(out, ret, errno_result(ret));
      return;
    }
    case SNX_MSG_UNLOAD: {
      int ret = snx_module_unload();
      set_result(out, ret, errno_result(ret));
      return;
    }
    case SNX_MSG_CTL_OPEN: {
      int h = ctl_open();
      if (h < 0) {
        set_result(out, -1, errno);
        return;
      }
      int local;
      {
        std::lock_guard<std::mutex> guard(p->lock);
        local = p->next_handle++;
        p->ctl[local] = h;
      }
      set_result(out, local, 0);
      return;
    }
    case SNX_MSG_CTL_IOCTL:
    case SNX_MSG_CTL_CLOSE: {
      int h = -1;
      {
        std::lock_guard<std::mutex> guard(p->lock);
        auto it = p->ctl.find(r.handle);
        if (it != p->ctl.end()) {
          h = it->second;
          if (m.header.type == SNX_MSG_CTL_CLOSE)
            p->ctl.erase(it);
        }
      }
      if (h < 0) {
        set_result(out, -1, EBADF);
        return;
      }
      // A handle closed by another thread meanwhile stays usable until this command returns,
      // as the host's handles do.
      int ret =
          m.header.type == SNX_MSG_CTL_CLOSE ? ctl_close(h) : ctl_ioctl(h, r.code, (void *)r.addr);
      set_result(out, ret, ret < 0 ? errno : 0);
      return;
    }
    case SNX_MSG_DEV_OPEN: {
      unsigned int flags = (unsigned int)r.count;
      fmode_t mode = (flags & O_ACCMODE) == O_RDONLY   ? FMODE_READ
                     : (flags & O_ACCMODE) == O_WRONLY ? FMODE_WRITE
                                                       : FMODE_READ | FMODE_WRITE;
      if (flags & O_EXCL)
        mode |= FMODE_EXCL;
      struct blockio *io = blockio_open((dev_t)r.code, mode);
      if (IS_ERR(io)) {
        set_result(out, -1, (int)-PTR_ERR(io));
        return;
      }
      int local;
      {
        std::lock_guard<std::mutex> guard(p->lock);
        local = p->next_handle++;
        p->devs[local] = new dev_handle{io, 0, false};
      }
      set_result(out, local, 0);
      return;
    }
    case SNX_MSG_DEV_CLOSE: {
      dev_handle *d = nullptr;
      {
        std::lock_guard<std::mutex> guard(p->lock);
        auto it = p->devs.find(r.handle);
        if (it != p->devs.end()) {
          d = it->second;
          d->closed = true;
          d->users++;
          p->devs.erase(it);
        }
      }
      if (!d) {
        set_result(out, -1, EBADF);
        return;
      }
      dev_put(p, d);
      set_result(out, 0, 0);
      return;
    }
    case SNX_MSG_DEV_PREAD:
    case SNX_MSG_DEV_PWRITE:
    case SNX_MSG_DEV_FLUSH: {
      dev_handle *d = dev_get(p, r.handle);
      if (!d) {
        set_result(out, -1, EBADF);
        return;
      }
      long long ret;
      if (m.header.type == SNX_MSG_DEV_FLUSH) {
        ret = blockio_flush(d->io);
      } else if (r.count > kMaxTransfer) {
        ret = -EINVAL;
      } else {
        // Through a buffer of the service's: the device's bios hold kernel pages, and the user
        // copies fail on the agent's bad addresses as a read(2) into them would.
        std::vector<char> buf(r.count);
        if (m.header.type == SNX_MSG_DEV_PREAD) {
          ret = blockio_pread(d->io, buf.data(), r.count, r.offset);
          if (ret > 0 && copy_to_user((void __user *)r.addr, buf.data(), (unsigned long)ret))
            ret = -EFAULT;
        } else if (copy_from_user(buf.data(), (const void __user *)r.addr, r.count)) {
          ret = -EFAULT;
        } else {
          ret = blockio_pwrite(d->io, buf.data(), r.count, r.offset);
        }
      }
      dev_put(p, d);
      set_result(out, ret, errno_result((long)ret));
      return;
    }
    case SNX_MSG_LOG_READ: {
      std::string text;
      long long n = 0;
      uint32_t flags = 0;
      for (const struct klog_entry &e : klog_read()) {
        if (e.seq < (unsigned long long)r.offset)
          continue;
        if (text.size() + sizeof(struct snx_log_entry) + e.text.size() + sizeof(struct snx_result) >
            SNX_PROTO_MAX_PAYLOAD) {
          flags |= SNX_RESULT_MORE;
          break;
        }
        struct snx_log_entry le = {e.seq, e.level, (uint32_t)e.text.size()};
        text.append((const char *)&le, sizeof(le));
        text.append(e.text);
        n++;
      }
      out->payload = std::move(text);
      set_result(out, n, 0, flags);
      return;
    }
  }
}

// Closes what the process held, as its exit closes its descriptors, acting for it. May sleep.
void proc_release(agent_proc *p) {
  struct task_struct *t = task_act_for(p->pid, p->pid, nullptr, nullptr);
  std::vector<dev_handle *> idle;
  std::map<int, int> ctl;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    ctl.swap(p->ctl);
    for (auto &entry : p->devs) {
      entry.second->closed = true;
      if (entry.second->users == 0)
        idle.push_back(entry.second);
    }
    p->devs.clear();
  }
  for (auto &entry : ctl)
    ctl_close(entry.second);
  for (dev_handle *d : idle) {
    blockio_close(d->io);
    delete d;
  }
  task_act_end(t);
}

// The last of a connection's two threads frees it, and the process's last connection releases
// what the process held. May sleep; the caller holds no lock and acts for nobody.
void connection_thread_done(connection *c) {
  {
    std::lock_guard<std::mutex> guard(c->lock);
    if (--c->threads)
      return;
  }
  struct server *s = c->srv;
  agent_proc *p = c->proc;
  bool last;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    last = --p->connections == 0;
    if (last)
      s->procs.erase(p->pid);
    for (auto it = s->conns.begin(); it != s->conns.end(); ++it)
      if (*it == c) {
        s->conns.erase(it);
        break;
      }
  }
  close(c->fd);
  close(c->pidfd);
  delete c;
  if (last) {
    proc_release(p);
    delete p;
  }
}

// Counts a connection thread out for server_stop. Never sleeps.
void thread_exited(struct server *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  s->threads--;
  s->cv.notify_all();
}

// The thread that runs the requests of a connection, one at a time, each acting for its caller.
void executor(connection *c) {
  struct server *s = c->srv;
  for (;;) {
    struct proto_message m;
    {
      std::unique_lock<std::mutex> guard(c->lock);
      c->cv.wait(guard, [c] { return c->has_request || c->closing; });
      if (!c->has_request)
        break;
      m = c->request;
    }
    struct task_struct *t = task_act_for(m.header.tid, c->pid, sync_task, c);
    get_task_comm(c->comm, t);
    c->nice = task_nice(t);
    c->ignored = ignored_mask(t);
    {
      std::lock_guard<std::mutex> guard(c->lock);
      c->task = t;
      if (c->interrupt || c->closing)
        signal_wake_up(t, 0);
      c->interrupt = false;
    }
    struct reply r;
    run_request(c, m, &r);
    // Done before the reply goes: the client may send its next request as soon as it has it.
    {
      std::lock_guard<std::mutex> guard(c->lock);
      c->task = nullptr;
      c->has_request = false;
    }
    send_message(c, SNX_MSG_RESULT, &r.result, sizeof(r.result), r.payload.data(),
                 r.payload.size());
    task_act_end(t);
  }
  connection_thread_done(c);
  thread_exited(s);
}

// Marks the connection dropped and ends the wait of its request, as the exit of the process
// ends its thread's sleep. Never sleeps; takes the connection's lock.
void drop(connection *c) {
  std::lock_guard<std::mutex> guard(c->lock);
  c->closing = true;
  shutdown(c->fd, SHUT_RDWR);
  if (c->task)
    signal_wake_up(c->task, 0);
  c->cv.notify_all();
}

// Reads the connection's messages: a request goes to the executor, an interruption to the task
// acting for the request. EOF, garbage, a request while one runs, a thread of another process or
// a message left half-sent drops the connection. The connection's second thread.
void reader(connection *c) {
  struct server *s = c->srv;
  char buf[sizeof(struct snx_msg_header) + sizeof(struct snx_request)];
  size_t have = 0;
  for (;;) {
    struct proto_message m;
    long used = proto_decode(buf, have, &m);
    if (used < 0) {
      service_log("snxd: dropped connection of pid %d: bad message\n", c->pid);
      break;
    }
    if (used == 0) {
      // Between messages a client may idle as long as it likes; within one, not.
      struct pollfd pfd = {c->fd, POLLIN, 0};
      int ready = poll(&pfd, 1, have ? kMessageTimeoutMs : -1);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready == 0) {
        service_log("snxd: dropped connection of pid %d: message not completed\n", c->pid);
        break;
      }
      ssize_t n = ready < 0 ? -1 : recv(c->fd, buf + have, sizeof(buf) - have, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      have += (size_t)n;
      continue;
    }
    memmove(buf, buf + used, have - (size_t)used);
    have -= (size_t)used;
    // A connection may outlive its process (another process holds its descriptor): the pid may
    // then be another process's, whose memory and descriptors must never be touched.
    // The pidfd reads as ready once its process has exited, reaped or not.
    struct pollfd exited = {c->pidfd, POLLIN, 0};
    if (poll(&exited, 1, 0) != 0) {
      service_log("snxd: dropped connection of pid %d: the process has exited\n", c->pid);
      break;
    }
    if (!thread_of(c->pid, m.header.tid)) {
      service_log("snxd: refused thread %d: not a thread of pid %d\n", m.header.tid, c->pid);
      break;
    }
    std::lock_guard<std::mutex> guard(c->lock);
    if (m.header.type == SNX_MSG_INTERRUPT) {
      if (c->task)
        signal_wake_up(c->task, 0);
      else if (c->has_request)
        c->interrupt = true;
      continue;
    }
    if (c->has_request) {
      service_log("snxd: dropped connection of pid %d: request while one runs\n", c->pid);
      c->closing = true;
      break;
    }
    c->request = m;
    c->has_request = true;
    c->cv.notify_all();
  }
  drop(c);
  connection_thread_done(c);
  thread_exited(s);
}

// Admits a new connection, or refuses it before reading a byte of it. May sleep.
void admit(struct server *s, int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len)) {
    close(fd);
    return;
  }
  if (cred.uid != 0 && (s->group == (gid_t)-1 || !in_group(cred.pid, cred.gid, s->group))) {
    service_log("snxd: refused connection of pid %d: uid %u may not use the driver\n", cred.pid,
                cred.uid);
    close(fd);
    return;
  }
  int pidfd = -1;
  len = sizeof(pidfd);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len))
    pidfd = (int)syscall(SYS_pidfd_open, cred.pid, 0);
  if (pidfd < 0) {
    service_log("snxd: refused connection of pid %d: the process has exited\n", cred.pid);
    close(fd);
    return;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  struct timeval timeout = {kMessageTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  auto *c = new connection();
  c->srv = s;
  c->fd = fd;
  c->pid = cred.pid;
  c->pidfd = pidfd;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    agent_proc *&p = s->procs[cred.pid];
    if (!p) {
      p = new agent_proc();
      p->pid = cred.pid;
    }
    p->connections++;
    c->proc = p;
    s->conns.push_back(c);
    s->threads += 2;
  }
  std::thread(reader, c).detach();
  std::thread(executor, c).detach();
}

// The thread that accepts connections until the server stops.
void acceptor(struct server *s) {
  for (;;) {
    int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE)
          usleep(10000);
        continue;
      }
      break;
    }
    {
      std::lock_guard<std::mutex> guard(s->lock);
      if (s->stopping) {
        close(fd);
        break;
      }
    }
    admit(s, fd);
  }
}

}  // namespace

struct server *server_start(const struct server_config &config) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (config.socket_path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(addr.sun_path, config.socket_path.c_str(), config.socket_path.size());
  std::string dir = config.socket_path.substr(0, config.socket_path.rfind('/'));
  if (!dir.empty() && dir != config.socket_path)
    mkdir(dir.c_str(), 0755);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return nullptr;
  // A socket left by a service that is gone is taken over; one a live service answers on is not.
  if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
    close(fd);
    errno = EADDRINUSE;
    return nullptr;
  }
  unlink(addr.sun_path);
  // Made with its final mode: nobody else may connect in between.
  mode_t mode = config.group == (gid_t)-1 ? 0600 : 0660;
  mode_t old = umask(0777 & ~mode);
  int ret = bind(fd, (struct sockaddr *)&addr, sizeof(addr));
  umask(old);
  if (ret || (config.group != (gid_t)-1 && chown(addr.sun_path, 0, config.group)) ||
      listen(fd, 64)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  auto *s = new server();
  s->listen_fd = fd;
  s->path = config.socket_path;
  s->group = config.group;
  s->acceptor = std::thread(acceptor, s);
  return s;
}

void server_stop(struct server *s, unsigned int wait_ms) {
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->stopping = true;
  }
  shutdown(s->listen_fd, SHUT_RDWR);
  s->acceptor.join();
  close(s->listen_fd);
  unlink(s->path.c_str());
  {
    std::lock_guard<std::mutex> guard(s->lock);
    for (connection *c : s->conns)
      shutdown(c->fd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> guard(s->lock);
  bool drained =
      s->cv.wait_for(guard, std::chrono::milliseconds(wait_ms), [s] { return s->threads == 0; });
  guard.unlock();
  // Threads still in a command keep the server; the exit takes them.
  if (drained)
    delete s;
}

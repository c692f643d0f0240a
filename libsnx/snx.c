/* The client side of the service's protocol: a pool of connections, one per calling thread at
 * a time, and the request loop that relays a signal's interruption and applies what the
 * driver did to the calling task. */
#define _GNU_SOURCE
#include "libsnx/snx.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

/* A connection to the service. */
struct snx_conn {
  int fd;
  struct snx_conn *next; /* in the idle list or the busy list; guarded by pool_lock */
  struct snx_conn *prev; /* in the busy list */
};

static pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
static struct snx_conn *idle_conns;                                   /* guarded by pool_lock */
static struct snx_conn busy_conns = {-1, &busy_conns, &busy_conns};   /* guarded by pool_lock */
static char socket_path[sizeof(((struct sockaddr_un *)0)->sun_path)]; /* guarded by pool_lock */
static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

/* A child must not keep its parent's connections open: the service learns of the parent's exit
 * when the last of them closes. The child makes its own. */
static void pool_prepare(void) {
  pthread_mutex_lock(&pool_lock);
}
static void pool_parent(void) {
  pthread_mutex_unlock(&pool_lock);
}
static void pool_child(void) {
  while (idle_conns) {
    struct snx_conn *c = idle_conns;
    idle_conns = c->next;
    close(c->fd);
    free(c);
  }
  /* The busy ones belong to threads the child does not have. */
  while (busy_conns.next != &busy_conns) {
    struct snx_conn *c = busy_conns.next;
    busy_conns.next = c->next;
    close(c->fd);
    free(c);
  }
  busy_conns.prev = &busy_conns;
  pthread_mutex_unlock(&pool_lock);
}
static void pool_init(void) {
  pthread_atfork(pool_prepare, pool_parent, pool_child);
}

int snx_set_socket(const char *path) {
  if (path && strlen(path) >= sizeof(socket_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  pthread_mutex_lock(&pool_lock);
  snprintf(socket_path, sizeof(socket_path), "%s", path ? path : "");
  /* The idle connections are to the service of the old path. */
  struct snx_conn *stale = idle_conns;
  idle_conns = NULL;
  pthread_mutex_unlock(&pool_lock);
  while (stale) {
    struct snx_conn *c = stale;
    stale = c->next;
    close(c->fd);
    free(c);
  }
  return 0;
}

static pid_t thread_id(void) {
  return (pid_t)syscall(SYS_gettid);
}

static int send_all(int fd, const void *buf, size_t len) {
  const char *p = buf;
  while (len) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

/* One message in one send, so that the service wakes once for it. The payload is a request
 * at most. */
static int send_message(int fd, uint16_t type, const void *payload, uint32_t length) {
  char msg[sizeof(struct snx_msg_header) + sizeof(struct snx_request)];
  struct snx_msg_header h = {SNX_PROTO_MAGIC, SNX_PROTO_VERSION, type, length, thread_id()};
  memcpy(msg, &h, sizeof(h));
  if (length)
    memcpy(msg + sizeof(h), payload, length);
  return send_all(fd, msg, sizeof(h) + length);
}

/* Reads exactly `len` bytes. A signal that ends the wait (the caller's handler ran) is told to
 * the service, once per signal, and the wait goes on for the service's answer. */
static int recv_all(int fd, void *buf, size_t len) {
  char *p = buf;
  while (len) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (ppoll(&pfd, 1, NULL, NULL) < 0) {
      if (errno != EINTR || send_message(fd, SNX_MSG_INTERRUPT, NULL, 0))
        return -1;
      continue;
    }
    ssize_t n = recv(fd, p, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

static struct snx_conn *conn_connect(void) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  pthread_mutex_lock(&pool_lock);
  const char *path = socket_path[0] ? socket_path : getenv(SNX_SOCKET_ENV);
  if (!path || !path[0])
    path = SNX_DEFAULT_SOCKET;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
  pthread_mutex_unlock(&pool_lock);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return NULL;
  if (connect(fd, (struct sockaddr *)&addr, sizeof(addr))) {
    int saved = errno;
    close(fd);
    errno = saved;
    return NULL;
  }
  struct snx_msg_header h;
  struct snx_result r;
  if (send_message(fd, SNX_MSG_HELLO, NULL, 0) || recv_all(fd, &h, sizeof(h)) ||
      h.magic != SNX_PROTO_MAGIC || h.type != SNX_MSG_RESULT || h.length != sizeof(r) ||
      recv_all(fd, &r, sizeof(r)) || r.value < 0) {
    close(fd);
    errno = ECONNREFUSED;
    return NULL;
  }
  struct snx_conn *c = calloc(1, sizeof(*c));
  if (!c) {
    close(fd);
    errno = ENOMEM;
    return NULL;
  }
  c->fd = fd;
  return c;
}

/* Whether an idle connection is still open: between requests the service sends nothing, so
 * anything to read is its end (the service stopped or dropped it). */
static int conn_alive(struct snx_conn *c) {
  struct pollfd pfd = {c->fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 0;
}

/* An idle connection of this thread's own, moved to the busy list. */
static struct snx_conn *conn_get(void) {
  pthread_once(&atfork_once, pool_init);
  struct snx_conn *c;
  for (;;) {
    pthread_mutex_lock(&pool_lock);
    c = idle_conns;
    if (c)
      idle_conns = c->next;
    pthread_mutex_unlock(&pool_lock);
    if (!c || conn_alive(c))
      break;
    close(c->fd);
    free(c);
  }
  if (!c)
    c = conn_connect();
  if (!c)
    return NULL;
  pthread_mutex_lock(&pool_lock);
  c->next = busy_conns.next;
  c->prev = &busy_conns;
  busy_conns.next->prev = c;
  busy_conns.next = c;
  pthread_mutex_unlock(&pool_lock);
  return c;
}

/* Back to the idle list, or closed when it failed. */
static void conn_put(struct snx_conn *c, int failed) {
  pthread_mutex_lock(&pool_lock);
  c->prev->next = c->next;
  c->next->prev = c->prev;
  if (!failed) {
    c->next = idle_conns;
    idle_conns = c;
  }
  pthread_mutex_unlock(&pool_lock);
  if (failed) {
    close(c->fd);
    free(c);
  }
}

/* The calling thread takes on what the driver did to its task. */
static void apply_effect(const struct snx_effect *e) {
  if (e->what & SNX_EFFECT_COMM) {
    char comm[sizeof(e->comm)];
    memcpy(comm, e->comm, sizeof(comm));
    comm[sizeof(comm) - 1] = 0;
    prctl(PR_SET_NAME, comm);
  }
  if (e->what & SNX_EFFECT_NICE)
    setpriority(PRIO_PROCESS, (id_t)thread_id(), e->nice);
  if (e->what & SNX_EFFECT_SIGNALS) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    /* SIGKILL and SIGSTOP refuse it, as the kernel keeps them for itself in user space. */
    for (int sig = 1; sig <= 64; sig++)
      if (e->ignored & (1ULL << (sig - 1)))
        sigaction(sig, &sa, NULL);
  }
}

/* One request and its result: the result's value, or -1 with errno. A log read's entries go to
 * `fn`. */
static long long call(uint16_t type, const struct snx_request *req, snx_log_fn fn, void *arg,
                      uint32_t *flags) {
  struct snx_conn *c = conn_get();
  if (!c)
    return -1;
  int failed = send_message(c->fd, type, req, req ? sizeof(*req) : 0);
  struct snx_msg_header h;
  struct snx_result r;
  char *payload = NULL;
  while (!failed) {
    failed = recv_all(c->fd, &h, sizeof(h)) || h.magic != SNX_PROTO_MAGIC ||
             h.length > SNX_PROTO_MAX_PAYLOAD;
    if (failed)
      break;
    if (h.type == SNX_MSG_EFFECT && h.length == sizeof(struct snx_effect)) {
      struct snx_effect e;
      failed = recv_all(c->fd, &e, sizeof(e));
      if (!failed)
        apply_effect(&e);
      continue;
    }
    failed = h.type != SNX_MSG_RESULT || h.length < sizeof(r) || recv_all(c->fd, &r, sizeof(r));
    if (failed)
      break;
    size_t rest = h.length - sizeof(r);
    if (rest) {
      payload = malloc(rest);
      failed = !payload || recv_all(c->fd, payload, rest);
    }
    if (!failed && fn) {
      size_t at = 0;
      while (at + sizeof(struct snx_log_entry) <= rest) {
        struct snx_log_entry e;
        memcpy(&e, payload + at, sizeof(e));
        at += sizeof(e);
        if (e.text_length > rest - at)
          break;
        fn(arg, e.seq, e.level, payload + at, e.text_length);
        at += e.text_length;
      }
    }
    break;
  }
  free(payload);
  conn_put(c, failed);
  if (failed) {
    errno = EIO;
    return -1;
  }
  if (flags)
    *flags = r.flags;
  if (r.value < 0) {
    errno = r.error;
    return -1;
  }
  return r.value;
}

int snx_load(void) {
  return (int)call(SNX_MSG_LOAD, NULL, NULL, NULL, NULL);
}

int snx_unload(void) {
  return (int)call(SNX_MSG_UNLOAD, NULL, NULL, NULL, NULL);
}

int snx_ctl_open(void) {
  return (int)call(SNX_MSG_CTL_OPEN, NULL, NULL, NULL, NULL);
}

int snx_ctl_ioctl(int handle, unsigned int code, void *record) {
  struct snx_request req = {.handle = handle, .code = code, .addr = (uintptr_t)record};
  return (int)call(SNX_MSG_CTL_IOCTL, &req, NULL, NULL, NULL);
}

int snx_ctl_close(int handle) {
  struct snx_request req = {.handle = handle};
  return (int)call(SNX_MSG_CTL_CLOSE, &req, NULL, NULL, NULL);
}

uint32_t snx_dev_number(const char *name) {
  if (!strncmp(name, "/dev/", 5))
    name += 5;
  char *end;
  if (!strncmp(name, "snx", 3) && name[3] >= '0' && name[3] <= '9') {
    unsigned long minor = strtoul(name + 3, &end, 10);
    return !*end && minor > 0 && minor < 256 ? (SNX_BLK_MAJOR << 20) | (uint32_t)minor : 0;
  }
  /* The simulated SCSI disks: 16 minors a disk, the partitions after the whole disk. */
  if (!strncmp(name, "sd", 2) && name[2] >= 'a' && name[2] <= 'z') {
    unsigned long part = 0;
    if (name[3]) {
      part = strtoul(name + 3, &end, 10);
      if (*end || part == 0 || part > 15)
        return 0;
    }
    return (8u << 20) | (uint32_t)((name[2] - 'a') * 16 + part);
  }
  return 0;
}

int snx_dev_open(uint32_t dev, int flags) {
  struct snx_request req = {.code = dev, .count = (uint64_t)(unsigned int)flags};
  return (int)call(SNX_MSG_DEV_OPEN, &req, NULL, NULL, NULL);
}

ssize_t snx_dev_pread(int handle, void *buf, size_t count, off_t offset) {
  struct snx_request req = {handle, 0, (uintptr_t)buf, count, offset};
  return (ssize_t)call(SNX_MSG_DEV_PREAD, &req, NULL, NULL, NULL);
}

ssize_t snx_dev_pwrite(int handle, const void *buf, size_t count, off_t offset) {
  struct snx_request req = {handle, 0, (uintptr_t)buf, count, offset};
  return (ssize_t)call(SNX_MSG_DEV_PWRITE, &req, NULL, NULL, NULL);
}

int snx_dev_flush(int handle) {
  struct snx_request req = {.handle = handle};
  return (int)call(SNX_MSG_DEV_FLUSH, &req, NULL, NULL, NULL);
}

int snx_dev_close(int handle) {
  struct snx_request req = {.handle = handle};
  return (int)call(SNX_MSG_DEV_CLOSE, &req, NULL, NULL, NULL);
}

/* Remembers the last sequence number delivered, so that a long log comes in several replies. */
struct log_relay {
  snx_log_fn fn;
  void *arg;
  unsigned long long next;
};

static void relay_entry(void *arg, unsigned long long seq, int level, const char *text,
                        size_t length) {
  struct log_relay *relay = arg;
  relay->next = seq + 1;
  relay->fn(relay->arg, seq, level, text, length);
}

int snx_log_read(unsigned long long from, snx_log_fn fn, void *arg) {
  struct log_relay relay = {fn, arg, from};
  uint32_t flags;
  do {
    struct snx_request req = {.offset = (int64_t)relay.next};
    unsigned long long before = relay.next;
    if (call(SNX_MSG_LOG_READ, &req, relay_entry, &relay, &flags) < 0)
      return -1;
    if (relay.next == before)
      break;
  } while (flags & SNX_RESULT_MORE);
  return 0;
}

/*
 * Fills the agent's table of operations with libsnx calls and turns the module, device and log
 * results into what that table promises, a negative errno instead of -1 with errno set. An opened
 * device is a heap object around the library's handle, made by the open and freed by the close.
 * Log messages arrive one by one through a callback that appends them to the caller's vector.
 */
#include "agent/socket_transport.h"

#include <fcntl.h>

#include <cerrno>

#include "libsnx/snx.h"
#include "platform/block_dev.h"

// A handle of the transport: libsnx's device handle.
struct transport_dev {
  int handle;
};

// The call sits in the argument, so it has finished when errno is read here; nothing that could
// change errno may come between the two.
static int errno_of(long ret) {
  return ret < 0 ? -errno : (int)ret;
}

static int socket_load(void) {
  return errno_of(snx_load());
}

static int socket_unload(void) {
  return errno_of(snx_unload());
}

static int socket_dev_open(dev_t dev, fmode_t mode, struct transport_dev **out) {
  int flags = (mode & FMODE_READ) && (mode & FMODE_WRITE) ? O_RDWR
              : (mode & FMODE_WRITE)                      ? O_WRONLY
                                                          : O_RDONLY;
  if (mode & FMODE_EXCL)
    flags |= O_EXCL;
  auto *d = new (std::nothrow) transport_dev;
  if (!d)
    return -ENOMEM;
  d->handle = snx_dev_open((uint32_t)dev, flags);
  if (d->handle < 0) {
    // Saved before the delete, which may change errno.
    int ret = -errno;
    delete d;
    return ret;
  }
  *out = d;
  return 0;
}

static ssize_t socket_dev_pread(struct transport_dev *d, void *buf, size_t count, loff_t offset) {
  ssize_t ret = snx_dev_pread(d->handle, buf, count, offset);
  // Not through errno_of, which would narrow the byte count to int.
  return ret < 0 ? -errno : ret;
}

static ssize_t socket_dev_pwrite(struct transport_dev *d, const void *buf, size_t count,
                                 loff_t offset) {
  ssize_t ret = snx_dev_pwrite(d->handle, buf, count, offset);
  return ret < 0 ? -errno : ret;
}

static int socket_dev_flush(struct transport_dev *d) {
  return errno_of(snx_dev_flush(d->handle));
}

static void socket_dev_close(struct transport_dev *d) {
  snx_dev_close(d->handle);
  delete d;
}

static void collect_entry(void *arg, unsigned long long seq, int level, const char *text,
                          size_t length) {
  auto *out = (std::vector<struct klog_entry> *)arg;
  out->push_back({level, std::string(text, length), seq});
}

static int socket_log_read(unsigned long long from, std::vector<struct klog_entry> *out) {
  out->clear();
  return errno_of(snx_log_read(from, collect_entry, out));
}

// The ctl_ entries need no wrapper: the table wants -1 with errno from them.
const struct agent_transport socket_transport = {
    .load = socket_load,
    .unload = socket_unload,
    .ctl_open = snx_ctl_open,
    .ctl_ioctl = snx_ctl_ioctl,
    .ctl_close = snx_ctl_close,
    .dev_open = socket_dev_open,
    .dev_pread = socket_dev_pread,
    .dev_pwrite = socket_dev_pwrite,
    .dev_flush = socket_dev_flush,
    .dev_close = socket_dev_close,
    .log_read = socket_log_read,
};

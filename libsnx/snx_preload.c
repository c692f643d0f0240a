/* An LD_PRELOAD shim over libsnx: an unmodified agent that opens "/dev/snxdriver" and issues
 * ioctl(2) on it, or opens "/dev/snx<N>" and reads it, reaches the driver served by snxd.
 *
 * Each such open takes a real descriptor (of /dev/null) so that its number is the program's
 * own and no other open gets it; the shim maps the number to libsnx's handle and a file
 * position. Every other path and descriptor goes to the C library untouched. Descriptors made
 * from a shim descriptor with dup(2) or inherited over fork(2) are not followed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libsnx/snx.h"

#define SHIM_MAX_FDS 4096

enum shim_kind { SHIM_NONE, SHIM_CTL, SHIM_DEV };

struct shim_fd {
  enum shim_kind kind;
  int handle; /* libsnx's */
  off_t pos;  /* for read(2), write(2) and lseek(2) of a device */
};

static pthread_mutex_t shim_lock = PTHREAD_MUTEX_INITIALIZER;
static struct shim_fd shim_fds[SHIM_MAX_FDS]; /* guarded by shim_lock */

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* What a descriptor is to the shim; SHIM_NONE for the C library's own. */
static struct shim_fd shim_get(int fd) {
  struct shim_fd f = {SHIM_NONE, -1, 0};
  if (fd < 0 || fd >= SHIM_MAX_FDS)
    return f;
  pthread_mutex_lock(&shim_lock);
  f = shim_fds[fd];
  pthread_mutex_unlock(&shim_lock);
  return f;
}

static void shim_set_pos(int fd, off_t pos) {
  pthread_mutex_lock(&shim_lock);
  shim_fds[fd].pos = pos;
  pthread_mutex_unlock(&shim_lock);
}

/* The snapshot device's number of a "/dev/snx<N>" path, or 0. */
static uint32_t snapshot_device(const char *path) {
  if (strncmp(path, "/dev/snx", 8) || path[8] < '0' || path[8] > '9')
    return 0;
  return snx_dev_number(path);
}

/* Opens a path the shim serves: the descriptor, -1 with errno, or -2 for any other path. */
static int shim_open(const char *path, int flags) {
  enum shim_kind kind;
  uint32_t dev = 0;
  if (!strcmp(path, "/dev/snxdriver"))
    kind = SHIM_CTL;
  else if ((dev = snapshot_device(path)))
    kind = SHIM_DEV;
  else
    return -2;
  int handle = kind == SHIM_CTL ? snx_ctl_open() : snx_dev_open(dev, flags & (O_ACCMODE | O_EXCL));
  if (handle < 0)
    return -1;
  int fd = REAL(open)("/dev/null", O_RDONLY | (flags & O_CLOEXEC));
  if (fd < 0 || fd >= SHIM_MAX_FDS) {
    int saved = fd < 0 ? errno : EMFILE;
    if (fd >= 0)
      REAL(close)(fd);
    kind == SHIM_CTL ? snx_ctl_close(handle) : snx_dev_close(handle);
    errno = saved;
    return -1;
  }
  pthread_mutex_lock(&shim_lock);
  shim_fds[fd] = (struct shim_fd){kind, handle, 0};
  pthread_mutex_unlock(&shim_lock);
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
  int fd = shim_open(path, flags);
  if (fd != -2)
    return fd;
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  int fd = shim_open(path, flags);
  if (fd != -2)
    return fd;
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return REAL(open64)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  int fd = path[0] == '/' ? shim_open(path, flags) : -2;
  if (fd != -2)
    return fd;
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return REAL(openat)(dirfd, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  struct shim_fd f = shim_get(fd);
  if (f.kind == SHIM_CTL)
    return snx_ctl_ioctl(f.handle, (unsigned int)request, arg);
  if (f.kind == SHIM_DEV) {
    errno = ENOTTY;
    return -1;
  }
  return REAL(ioctl)(fd, request, arg);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  struct shim_fd f = shim_get(fd);
  if (f.kind == SHIM_DEV)
    return snx_dev_pread(f.handle, buf, count, offset);
  if (f.kind == SHIM_CTL) {
    errno = EINVAL;
    return -1;
  }
  return REAL(pread)(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
  struct shim_fd f = shim_get(fd);
  if (f.kind != SHIM_NONE)
    return pread(fd, buf, count, offset);
  return REAL(pread64)(fd, buf, count, offset);
}

ssize_t read(int fd, void *buf, size_t count) {
  struct shim_fd f = shim_get(fd);
  if (f.kind != SHIM_DEV)
    return f.kind == SHIM_CTL ? (errno = EINVAL, -1) : REAL(read)(fd, buf, count);
  ssize_t n = snx_dev_pread(f.handle, buf, count, f.pos);
  if (n > 0)
    shim_set_pos(fd, f.pos + n);
  return n;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  struct shim_fd f = shim_get(fd);
  if (f.kind == SHIM_DEV)
    return snx_dev_pwrite(f.handle, buf, count, offset);
  if (f.kind == SHIM_CTL) {
    errno = EINVAL;
    return -1;
  }
  return REAL(pwrite)(fd, buf, count, offset);
}

ssize_t write(int fd, const void *buf, size_t count) {
  struct shim_fd f = shim_get(fd);
  if (f.kind != SHIM_DEV)
    return f.kind == SHIM_CTL ? (errno = EINVAL, -1) : REAL(write)(fd, buf, count);
  ssize_t n = snx_dev_pwrite(f.handle, buf, count, f.pos);
  if (n > 0)
    shim_set_pos(fd, f.pos + n);
  return n;
}

off_t lseek(int fd, off_t offset, int whence) {
  struct shim_fd f = shim_get(fd);
  if (f.kind == SHIM_NONE)
    return REAL(lseek)(fd, offset, whence);
  off_t pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f.pos + offset : -1;
  if (f.kind != SHIM_DEV || pos < 0) {
    errno = EINVAL;
    return -1;
  }
  shim_set_pos(fd, pos);
  return pos;
}

int fsync(int fd) {
  struct shim_fd f = shim_get(fd);
  if (f.kind == SHIM_DEV)
    return snx_dev_flush(f.handle);
  return f.kind == SHIM_CTL ? 0 : REAL(fsync)(fd);
}

int close(int fd) {
  struct shim_fd f = shim_get(fd);
  if (f.kind != SHIM_NONE) {
    pthread_mutex_lock(&shim_lock);
    shim_fds[fd] = (struct shim_fd){SHIM_NONE, -1, 0};
    pthread_mutex_unlock(&shim_lock);
    int ret = f.kind == SHIM_CTL ? snx_ctl_close(f.handle) : snx_dev_close(f.handle);
    int saved = errno;
    REAL(close)(fd);
    errno = saved;
    return ret;
  }
  return REAL(close)(fd);
}

#include "platform/fs.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/context.h"
#include "platform/sched.h"
#include "platform/uaccess.h"

#define IOPRIO_WHO_PROCESS 1

namespace {

// This process's id, asked of the host once (getpid is a system call, and every file transfer
// asks it) and again in a forked child.
std::atomic<pid_t> cached_pid{0};

void forget_pid() {
  cached_pid.store(0, std::memory_order_relaxed);
}

pid_t own_pid() {
  static const int registered = pthread_atfork(nullptr, nullptr, forget_pid);
  (void)registered;
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (!pid) {
    pid = getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// A duplicate of descriptor `fd` of the table `files`, close-on-exec, or -1 with errno set.
int host_dup(const struct files_struct *files, unsigned int fd) {
  if (fd > INT_MAX) {
    errno = EBADF;
    return -1;
  }
  if (files->pid == own_pid())
    return fcntl((int)fd, F_DUPFD_CLOEXEC, 0);
  // Another process's descriptor is borrowed through its pidfd, which names that process alone;
  // that needs the right to trace it.
  if (files->pidfd < 0) {
    errno = ESRCH;
    return -1;
  }
  return (int)syscall(SYS_pidfd_getfd, files->pidfd, (int)fd, 0);
}

fmode_t mode_of_flags(unsigned int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return FMODE_READ;
    case O_WRONLY:
      return FMODE_WRITE;
    case O_RDWR:
      return FMODE_READ | FMODE_WRITE;
  }
  return 0;
}

// A write kiocb's flags as per-call flags, so that they hold also on a descriptor opened without.
int rwf_of_iocb(int ki_flags) {
  int rwf = 0;
  if (ki_flags & IOCB_DSYNC)
    rwf |= RWF_DSYNC;
  if (ki_flags & IOCB_SYNC)
    rwf |= RWF_SYNC;
  if (ki_flags & IOCB_APPEND)
    rwf |= RWF_APPEND;
  return rwf;
}

ssize_t host_rw(int rw, int fd, const struct iovec *iov, int nr, loff_t pos, int rwf) {
  ssize_t n;
  do {
    n = rw == WRITE ? pwritev2(fd, iov, nr, pos, rwf) : preadv2(fd, iov, nr, pos, rwf);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

size_t iov_total(const struct iovec *iov, unsigned long nr_segs) {
  size_t total = 0;
  for (unsigned long i = 0; i < nr_segs; i++)
    total += iov[i].iov_len;
  return total;
}

// Another process's memory is reached through a bounce buffer, as a copy_{from,to}_user would,
// and only while that process lives: bytes read after it has gone may be another's that took its
// id over, and are not used.
ssize_t remote_rw(int rw, int fd, const struct mm_struct *mm, const struct iovec *iov,
                  unsigned long nr_segs, loff_t pos, int rwf) {
  size_t total = iov_total(iov, nr_segs);
  std::vector<char> bounce(total);
  struct iovec local = {bounce.data(), total};
  if (rw == WRITE) {
    if (!host_process_alive(mm->pid, mm->pidfd))
      return -EFAULT;
    ssize_t got = process_vm_readv(mm->pid, &local, 1, iov, nr_segs, 0);
    if (got != (ssize_t)total || !host_process_alive(mm->pid, mm->pidfd))
      return -EFAULT;
    return host_rw(WRITE, fd, &local, 1, pos, rwf);
  }
  ssize_t n = host_rw(READ, fd, &local, 1, pos, rwf);
  if (n <= 0)
    return n;
  if (!host_process_alive(mm->pid, mm->pidfd))
    return -EFAULT;
  local.iov_len = (size_t)n;
  ssize_t put = process_vm_writev(mm->pid, &local, 1, iov, nr_segs, 0);
  return put > 0 ? put : -EFAULT;
}

constexpr size_t map_window = 1UL << 30;
constexpr size_t map_windows = 64;

}  // namespace

// A regular file's reads into this process's memory are copies out of a shared mapping of the
// file, in windows of map_window bytes mapped as reads reach them and kept until the file is
// freed. A window may reach past the file's end, where a touch of a page wholly beyond it faults
// (SIGBUS), and the page the end lies in reads as zeros past it. So a read must stop at the end
// as preadv would, also when another process has truncated or extended the file meanwhile:
// - a read that ends more than a page short of where the file last ended first touches the page
//   after its own: when that is still part of the file, so is every byte the read asks for;
// - any other read asks the file's size first, of a descriptor of its own (so that the caller's
//   shared offset stays where it is), and stops there.
// A truncate racing the copy faults it or zeroes what it removed, as it may do under a racing
// preadv. A fault, in the copy or the touch, or on the caller's buffer, sends the read to
// preadv, which gives the exact answer.
struct file_map {
  int size_fd;  // read-only open of the same file, with an offset of its own; constant
  // Where the file ended, rounded up to a page, when a read last asked: only a hint.
  std::atomic<loff_t> end_hint;
  std::atomic<char *> windows[map_windows];  // each mapped once, by the first read reaching it
};

namespace {

// What a file that is not read through a mapping points to.
struct file_map no_map = {-1, {0}, {}};

struct file_map *make_file_map(struct file *file) {
  struct stat st;
  if ((file->f_flags & O_DIRECT) || fstat(file->f_host_fd, &st) || !S_ISREG(st.st_mode))
    return &no_map;
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", file->f_host_fd);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return &no_map;
  struct file_map *map = new (std::nothrow) struct file_map();
  if (!map) {
    close(fd);
    return &no_map;
  }
  map->size_fd = fd;
  return map;
}

void free_file_map(struct file_map *map) {
  if (!map || map == &no_map)
    return;
  for (auto &w : map->windows) {
    char *p = w.load(std::memory_order_relaxed);
    if (p)
      munmap(p, map_window);
  }
  close(map->size_fd);
  delete map;
}

// The file's map, made at its first read; NULL when the file is not read through one.
struct file_map *file_map_of(struct file *file) {
  struct file_map *map = file->f_map.load(std::memory_order_acquire);
  if (!map) {
    struct file_map *made = make_file_map(file);
    if (file->f_map.compare_exchange_strong(map, made, std::memory_order_acq_rel))
      map = made;
    else
      free_file_map(made);
  }
  return map == &no_map ? nullptr : map;
}

// The mapping of file byte `pos`, mapping its window now if no read reached it before; NULL
// when it cannot be.
char *file_byte(struct file *file, struct file_map *map, loff_t pos) {
  size_t index = (size_t)pos / map_window;
  if (index >= map_windows)
    return nullptr;
  char *w = map->windows[index].load(std::memory_order_acquire);
  if (!w) {
    void *p = mmap(nullptr, map_window, PROT_READ, MAP_SHARED, file->f_host_fd,
                   (off_t)(index * map_window));
    if (p == MAP_FAILED)
      return nullptr;
    if (map->windows[index].compare_exchange_strong(w, (char *)p, std::memory_order_acq_rel))
      w = (char *)p;
    else
      munmap(p, map_window);
  }
  return w + (size_t)pos % map_window;
}

// Copies file bytes [pos, end) into the segments, which hold at least that much: false after a
// fault, or where the file cannot be mapped.
bool copy_out(struct file *file, struct file_map *map, const struct iovec *iov, loff_t pos,
              loff_t end) {
  for (const struct iovec *seg = iov; pos < end; seg++) {
    char *dst = (char *)seg->iov_base;
    size_t len = min_t(size_t, seg->iov_len, (size_t)(end - pos));
    while (len) {
      char *src = file_byte(file, map, pos);
      if (!src)
        return false;
      size_t n = min_t(size_t, len, map_window - (size_t)pos % map_window);
      if (!copy_guarded(dst, src, n))
        return false;
      dst += n;
      len -= n;
      pos += (loff_t)n;
    }
  }
  return true;
}

// Reads into this process's memory from the file's mapping: true with the count in *moved, or
// false when the read must go to preadv.
bool mapped_read(struct file *file, const struct iovec *iov, unsigned long nr_segs, loff_t pos,
                 ssize_t *moved) {
  if (pos < 0 || !copy_guarded_usable())
    return false;
  struct file_map *map = file_map_of(file);
  if (!map)
    return false;
  size_t want = iov_total(iov, nr_segs);
  if (want > (size_t)(LLONG_MAX - pos) - PAGE_SIZE)
    return false;
  loff_t end = pos + (loff_t)want;
  loff_t next_page = (end + (loff_t)PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
  if (next_page < map->end_hint.load(std::memory_order_relaxed)) {
    char probe;
    const char *after = file_byte(file, map, next_page);
    if (after && copy_guarded(&probe, after, 1) && copy_out(file, map, iov, pos, end)) {
      *moved = (ssize_t)want;
      return true;
    }
    // Cut short since: the next reads ask.
    map->end_hint.store(0, std::memory_order_relaxed);
    return false;
  }
  off_t size = lseek(map->size_fd, 0, SEEK_END);
  if (size < 0)
    return false;
  map->end_hint.store((size + (loff_t)PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1),
                      std::memory_order_relaxed);
  loff_t stop = end < size ? end : size;
  if (pos < stop && !copy_out(file, map, iov, pos, stop))
    return false;
  *moved = pos < stop ? (ssize_t)(stop - pos) : 0;
  return true;
}

// Moves bytes between the calling task's memory and the file at `pos`.
ssize_t file_rw(int rw, struct file *file, const struct iovec *iov, unsigned long nr_segs,
                loff_t pos, int rwf) {
  if (file->f_host_fd < 0)
    return -EBADF;
  if (!(file->f_mode & (rw == WRITE ? FMODE_WRITE : FMODE_READ)))
    return -EBADF;
  if (nr_segs > IOV_MAX)
    return -EINVAL;
  struct mm_struct *mm = current->mm;
  if (!mm)
    return -EFAULT;
  if (mm->pid == own_pid()) {
    ssize_t moved;
    if (rw == READ && mapped_read(file, iov, nr_segs, pos, &moved))
      return moved;
    return host_rw(rw, file->f_host_fd, iov, (int)nr_segs, pos, rwf);
  }
  return remote_rw(rw, file->f_host_fd, mm, iov, nr_segs, pos, rwf);
}

// Where an appending write leaves the position: the end of the file as it is now.
loff_t position_after(struct file *file, bool append, loff_t pos, ssize_t moved) {
  struct stat st;
  if (append && fstat(file->f_host_fd, &st) == 0)
    return st.st_size;
  return pos + moved;
}

ssize_t host_read(struct file *file, char *buf, size_t len, loff_t *pos) {
  might_sleep();
  struct iovec iov = {buf, len};
  ssize_t n = file_rw(READ, file, &iov, 1, *pos, 0);
  if (n > 0)
    *pos += n;
  return n;
}

ssize_t host_write(struct file *file, const char *buf, size_t len, loff_t *pos) {
  might_sleep();
  struct iovec iov = {const_cast<char *>(buf), len};
  ssize_t n = file_rw(WRITE, file, &iov, 1, *pos, 0);
  if (n > 0)
    *pos = position_after(file, file->f_flags & O_APPEND, *pos, n);
  return n;
}

// The iterator's remaining segments, its first one trimmed by what was already consumed.
std::vector<struct iovec> iter_segments(const struct iov_iter *iter) {
  std::vector<struct iovec> segs;
  size_t left = iter->count, skip = iter->iov_offset;
  for (unsigned long i = 0; i < iter->nr_segs && left; i++) {
    size_t len = iter->iov[i].iov_len - skip;
    if (len > left)
      len = left;
    if (len)
      segs.push_back({(char *)iter->iov[i].iov_base + skip, len});
    left -= len;
    skip = 0;
  }
  return segs;
}

ssize_t host_iter(int rw, struct kiocb *iocb, struct iov_iter *iter) {
  if (iov_iter_rw(iter) != rw)
    return -EINVAL;
  std::vector<struct iovec> segs = iter_segments(iter);
  if (segs.empty())
    return 0;
  int rwf = rw == WRITE ? rwf_of_iocb(iocb->ki_flags) : 0;
  ssize_t n = file_rw(rw, iocb->ki_filp, segs.data(), segs.size(), iocb->ki_pos, rwf);
  if (n <= 0)
    return n;
  bool append = rw == WRITE && (iocb->ki_flags & IOCB_APPEND);
  iocb->ki_pos = position_after(iocb->ki_filp, append, iocb->ki_pos, n);
  iov_iter_advance(iter, (size_t)n);
  return n;
}

ssize_t host_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  might_sleep();
  return host_iter(READ, iocb, iter);
}

ssize_t host_write_iter(struct kiocb *iocb, struct iov_iter *iter) {
  might_sleep();
  return host_iter(WRITE, iocb, iter);
}

long host_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  might_sleep();
  if (file->f_host_fd < 0)
    return -EBADF;
  int ret;
  do {
    ret = fallocate(file->f_host_fd, mode, offset, len);
  } while (ret < 0 && errno == EINTR);
  return ret < 0 ? -errno : 0;
}

ssize_t enospc_write(struct file *, const char *, size_t, loff_t *) {
  might_sleep();
  return -ENOSPC;
}
ssize_t enospc_write_iter(struct kiocb *, struct iov_iter *) {
  might_sleep();
  return -ENOSPC;
}
long enospc_fallocate(struct file *, int, loff_t, loff_t) {
  might_sleep();
  return -ENOSPC;
}

// Real I/O whose count claims a page more than moved, as a broken file system might.
ssize_t overstate(ssize_t moved) {
  return moved > 0 ? moved + (ssize_t)PAGE_SIZE : moved;
}
ssize_t overstate_read(struct file *file, char *buf, size_t len, loff_t *pos) {
  return overstate(host_read(file, buf, len, pos));
}
ssize_t overstate_write(struct file *file, const char *buf, size_t len, loff_t *pos) {
  return overstate(host_write(file, buf, len, pos));
}
ssize_t overstate_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  return overstate(host_read_iter(iocb, iter));
}
ssize_t overstate_write_iter(struct kiocb *iocb, struct iov_iter *iter) {
  return overstate(host_write_iter(iocb, iter));
}

ssize_t eio_read(struct file *, char *, size_t, loff_t *) {
  might_sleep();
  return -EIO;
}
ssize_t eio_write(struct file *, const char *, size_t, loff_t *) {
  might_sleep();
  return -EIO;
}
ssize_t eio_iter(struct kiocb *, struct iov_iter *) {
  might_sleep();
  return -EIO;
}
long eio_fallocate(struct file *, int, loff_t, loff_t) {
  might_sleep();
  return -EIO;
}

}  // namespace

const struct file_operations fs_ops_host = {
    .read = host_read,
    .write = host_write,
    .read_iter = host_read_iter,
    .write_iter = host_write_iter,
    .fallocate = host_fallocate,
};

const struct file_operations fs_ops_no_methods = {};

const struct file_operations fs_ops_write_only_iter = {
    .read_iter = host_read_iter,
    .write_iter = host_write_iter,
    .fallocate = host_fallocate,
};

const struct file_operations fs_ops_fail_enospc = {
    .read = host_read,
    .write = enospc_write,
    .read_iter = host_read_iter,
    .write_iter = enospc_write_iter,
    .fallocate = enospc_fallocate,
};

const struct file_operations fs_ops_fail_eio = {
    .read = eio_read,
    .write = eio_write,
    .read_iter = eio_iter,
    .write_iter = eio_iter,
    .fallocate = eio_fallocate,
};

const struct file_operations fs_ops_overstate = {
    .read = overstate_read,
    .write = overstate_write,
    .read_iter = overstate_read_iter,
    .write_iter = overstate_write_iter,
    .fallocate = host_fallocate,
};

const struct file_operations fs_ops_no_fallocate = {
    .read = host_read,
    .write = host_write,
    .read_iter = host_read_iter,
    .write_iter = host_write_iter,
};

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count) {
  i->type = ITER_IOVEC | (int)(direction & (READ | WRITE));
  i->iov_offset = 0;
  i->count = count;
  i->iov = iov;
  i->nr_segs = nr_segs;
}

void iov_iter_advance(struct iov_iter *i, size_t bytes) {
  if (bytes > i->count)
    bytes = i->count;
  i->count -= bytes;
  size_t offset = i->iov_offset + bytes;
  while (i->nr_segs && offset >= i->iov->iov_len) {
    offset -= i->iov->iov_len;
    i->iov++;
    i->nr_segs--;
  }
  i->iov_offset = offset;
}

void init_sync_kiocb(struct kiocb *kiocb, struct file *filp) {
  int flags = 0;
  if (filp->f_flags & O_APPEND)
    flags |= IOCB_APPEND;
  if (filp->f_flags & O_DIRECT)
    flags |= IOCB_DIRECT;
  if (filp->f_flags & O_DSYNC)
    flags |= IOCB_DSYNC;
  // O_SYNC carries O_DSYNC's bit and one of its own: full sync adds to data sync.
  if ((filp->f_flags & O_SYNC) == O_SYNC)
    flags |= IOCB_SYNC;
  enum rw_hint hint = filp->f_write_hint;
  if (hint == WRITE_LIFE_NOT_SET && filp->f_inode)
    hint = filp->f_inode->i_write_hint;
  long ioprio = 0;
  struct task_struct *t = current;
  if (t->is_thread)
    ioprio = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, t->pid);
  *kiocb = {};
  kiocb->ki_filp = filp;
  kiocb->ki_flags = flags;
  kiocb->ki_hint = (u16)hint;
  kiocb->ki_ioprio = ioprio > 0 ? (u16)ioprio : 0;
}

namespace {

std::atomic<const struct file_operations *> fget_ops{nullptr};

}  // namespace

void fget_set_ops(const struct file_operations *ops) {
  fget_ops.store(ops);
}

struct file *fget(unsigned int fd) {
  struct files_struct *files = current->files;
  if (!files)
    return nullptr;
  int host_fd = host_dup(files, fd);
  if (host_fd < 0)
    return nullptr;
  int flags = fcntl(host_fd, F_GETFL);
  struct file *file = flags < 0 ? nullptr : new (std::nothrow) struct file();
  if (!file) {
    close(host_fd);
    return nullptr;
  }
  const struct file_operations *ops = fget_ops.load();
  file->f_op = ops ? ops : &fs_ops_host;
  file->f_flags = (unsigned int)flags;
  file->f_mode = mode_of_flags((unsigned int)flags);
  // The duplicate shares the descriptor's open file description, and so its offset.
  off_t pos = lseek(host_fd, 0, SEEK_CUR);
  if (pos >= 0) {
    file->f_pos = pos;
    file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  }
  uint64_t hint = 0;
  if (fcntl(host_fd, F_GET_RW_HINT, &hint) == 0 && hint <= WRITE_LIFE_EXTREME)
    file->f_write_hint = (enum rw_hint)hint;
  atomic_long_set(&file->f_count, 1);
  file->f_host_fd = host_fd;
  return file;
}

struct file *alloc_file(struct inode *inode, unsigned int flags,
                        const struct file_operations *fops) {
  struct file *file = new (std::nothrow) struct file();
  if (!file)
    return nullptr;
  file->f_op = fops;
  file->f_inode = inode;
  file->f_flags = flags;
  file->f_mode = mode_of_flags(flags);
  if (inode)
    file->f_write_hint = inode->i_write_hint;
  atomic_long_set(&file->f_count, 1);
  file->f_host_fd = -1;
  return file;
}

void fput(struct file *file) {
  if (!file)
    return;
  if (atomic64_dec_return(&file->f_count) != 0)
    return;
  if (file->f_op && file->f_op->release)
    file->f_op->release(file->f_inode, file);
  free_file_map(file->f_map.load(std::memory_order_relaxed));
  if (file->f_host_fd >= 0)
    close(file->f_host_fd);
  delete file;
}

void file_set_ops(struct file *file, const struct file_operations *ops) {
  file->f_op = ops;
}

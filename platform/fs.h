// Files: open files reached from a task's descriptors, their operation tables, and the
// synchronous I/O control block and user-memory iterator that the iterator methods take.
//
// A file got with fget() carries a duplicate of the task's host descriptor and does real I/O on
// it; its user buffers are addresses in the task's address space (current->mm). Tests swap a
// file's operations for one of the ready-made tables below to reach a caller's fallbacks.
#ifndef SNX_PLATFORM_FS_H
#define SNX_PLATFORM_FS_H

#include <fcntl.h>
#include <sys/uio.h>

#include "platform/spinlock.h"
#include "platform/types.h"

#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_LSEEK 0x4u
#define FMODE_PREAD 0x8u
#define FMODE_PWRITE 0x10u

// Zero a range of a file and extend the file over it, without writing the data.
#ifndef FALLOC_FL_ZERO_RANGE
#define FALLOC_FL_ZERO_RANGE 0x10
#endif

// Expected lifetime of written data, a placement hint for the storage below.
enum rw_hint {
  WRITE_LIFE_NOT_SET = 0,
  WRITE_LIFE_NONE,
  WRITE_LIFE_SHORT,
  WRITE_LIFE_MEDIUM,
  WRITE_LIFE_LONG,
  WRITE_LIFE_EXTREME,
};

struct inode {
  dev_t i_rdev;               // the device a device node stands for; fixed
  enum rw_hint i_write_hint;  // fixed
};
static inline unsigned int iminor(const struct inode *inode) {
  return MINOR(inode->i_rdev);
}
static inline unsigned int imajor(const struct inode *inode) {
  return MAJOR(inode->i_rdev);
}

struct file;
struct module;

// Synchronous I/O control block flags.
#define IOCB_EVENTFD (1 << 0)
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_HIPRI (1 << 3)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)
#define IOCB_WRITE (1 << 6)
#define IOCB_NOWAIT (1 << 7)

// One synchronous read or write through an iterator method; owned by the caller's stack.
struct kiocb {
  struct file *ki_filp;
  loff_t ki_pos;  // where the transfer starts; the method moves it past the bytes it moved
  int ki_flags;   // IOCB_*
  u16 ki_hint;    // enum rw_hint
  u16 ki_ioprio;  // the submitting task's I/O priority
};

// Sets up a kiocb for a synchronous transfer on `file` at position 0: flags from the file's
// open flags, the file's (else its inode's) write hint, the current task's I/O priority.
// Never sleeps.
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);

#define ITER_IOVEC 0

// Segments of user memory, consumed from the front as bytes are moved; owned by the caller.
struct iov_iter {
  int type;           // ITER_IOVEC | direction (READ: data goes into the segments)
  size_t iov_offset;  // bytes of iov[0] already consumed
  size_t count;       // bytes left
  const struct iovec *iov;
  unsigned long nr_segs;
};

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
static inline int iov_iter_rw(const struct iov_iter *i) {
  return i->type & (READ | WRITE);
}
static inline size_t iov_iter_count(const struct iov_iter *i) {
  return i->count;
}

// A file may lack any method. Those that do I/O may sleep and are called in process context;
// they return the bytes moved or a negative errno. User buffers are addresses in the calling
// task's address space.
struct file_operations {
  struct module *owner;
  ssize_t (*read)(struct file *, char *user_buf, size_t, loff_t *);
  ssize_t (*write)(struct file *, const char *user_buf, size_t, loff_t *);
  ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
  ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
  unsigned int (*poll)(struct file *, void *);
  long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
  int (*mmap)(struct file *, void *);
  int (*open)(struct inode *, struct file *);
  int (*release)(struct inode *, struct file *);
  long (*fallocate)(struct file *, int mode, loff_t offset, loff_t len);
};

struct file {
  // Set when the file is made, or swapped with file_set_ops before the file is shared.
  const struct file_operations *f_op;
  struct inode *f_inode;      // fixed; null for a file reached through a descriptor
  unsigned int f_flags;       // O_* flags it was opened with; fixed
  fmode_t f_mode;             // FMODE_*; fixed
  enum rw_hint f_write_hint;  // fixed
  // The descriptor's offset when the reference was taken; kept by the file's owner, who
  // serialises its use. The I/O methods take explicit positions and never touch it.
  loff_t f_pos;
  void *private_data;     // the owner's (set by its open method); guarded by the owner
  atomic_long_t f_count;  // references; the last fput releases the file
  int f_host_fd;          // the host descriptor its I/O goes through, owned; -1 when none
  // Platform: the mapping reads of a regular file are served from (see fget), made by the first
  // such read and freed with the file.
  std::atomic<struct file_map *> f_map;
};

static inline struct inode *file_inode(const struct file *f) {
  return f->f_inode;
}

// A counted reference to open descriptor `fd` of the calling task's process (current->files),
// or NULL when the task has no such descriptor. Never sleeps.
// Not in Linux 4.18: the file holds a duplicate of the host descriptor and does the host's I/O.
// A read of a regular file (not opened O_DIRECT) into this process's memory is a copy out of a
// shared mapping of the file, ended at the file's size as it is when the read starts; a fault in
// that copy (the file truncated under it, a bad buffer) makes it a plain preadv instead.
struct file *fget(unsigned int fd);
// Takes one more reference to a file already held.
static inline struct file *get_file(struct file *f) {
  atomic_long_inc(&f->f_count);
  return f;
}
// Drops a reference. The last one runs the release method in the caller's context, so a file
// whose release sleeps must be put last from process context.
void fput(struct file *file);
static inline long file_count(struct file *f) {
  return atomic_long_read(&f->f_count);
}

// A new file with one reference for a device node or other object without a host descriptor,
// open mode from `flags` (O_RDONLY, O_WRONLY, O_RDWR). NULL when memory is short. Never sleeps.
struct file *alloc_file(struct inode *inode, unsigned int flags,
                        const struct file_operations *fops);

// Replaces a file's operations; only before the file is shared with another thread.
void file_set_ops(struct file *file, const struct file_operations *ops);

// Not in Linux 4.18: the ready-made tables below, which fail or misreport for tests.
// Real I/O on the host descriptor: what fget gives.
extern const struct file_operations fs_ops_host;
// No method at all.
extern const struct file_operations fs_ops_no_methods;
// Only the iterator forms (and fallocate): no read, no write.
extern const struct file_operations fs_ops_write_only_iter;
// Reads work; every write and fallocate fails with -ENOSPC, as on a full file system.
extern const struct file_operations fs_ops_fail_enospc;
// Every method fails with -EIO.
extern const struct file_operations fs_ops_fail_eio;
// Real I/O, but no fallocate method.
extern const struct file_operations fs_ops_no_fallocate;
// Real I/O, but every read and write that moves bytes reports a page (4096) more than it moved;
// the file position moves only by what was moved.
extern const struct file_operations fs_ops_overstate;

// Files that fget() hands out from now on carry `ops` instead of fs_ops_host (NULL: host I/O
// again), so that a test reaches a driver's file failures through a descriptor its agent passed.
// Files already handed out keep theirs. Never sleeps.
// Not in Linux 4.18: a hook for tests.
void fget_set_ops(const struct file_operations *ops);

#endif  // SNX_PLATFORM_FS_H

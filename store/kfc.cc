#include "store/kfc.h"

#include <cerrno>

#include "platform/context.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

static const char module_name[] = "snx";

namespace {

// The kernel's own synchronous read (`dir` READ) or write (WRITE) through a file's iterator
// methods, for files that have no plain read or write. The single iovec is user memory of the
// calling task's process. Sleeps; process context, no spinlock held.
ssize_t rw_iter(int dir, struct file *file, char *buf, size_t len, loff_t *ppos) {
  might_sleep();
  struct iovec iov = {buf, len};
  struct kiocb kiocb;
  struct iov_iter iter;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, dir, &iov, 1, len);
  ssize_t ret =
      dir == WRITE ? file->f_op->write_iter(&kiocb, &iter) : file->f_op->read_iter(&kiocb, &iter);
  if (ret > 0)
    *ppos = kiocb.ki_pos;
  return ret;
}

// New bytes for [p, p + len) are about to enter `ub`: the sibling must not keep an older copy of
// them. Its window is normally a clean read cache and is simply forgotten; pending bytes of its
// own go to the file first, so nothing written is lost. 0, or -1 when that write failed.
// Sleeps; the worker thread.
int drop_sibling_window(struct file *file, struct user_buffer *ub, loff_t p, loff_t len) {
  struct user_buffer *sib = ub->sibling;
  if (!sib || !window_overlaps(sib, p, len))
    return 0;
  if (sib->dirty)
    return flush_ub(file, sib, 1) < 0 ? -1 : 0;
  sib->pos = 0;
  sib->file_pos = 0;
  return 0;
}

// `ub` is about to cache file bytes [p, p + len): bytes of the sibling still waiting for the file
// there must reach it first, or the refill would read what they replace. The sibling keeps its
// window, now clean. 0, or -1 when that write failed. Sleeps; the worker thread.
int settle_sibling(struct file *file, struct user_buffer *ub, loff_t p, loff_t len) {
  struct user_buffer *sib = ub->sibling;
  if (!sib || !sib->dirty || !window_overlaps(sib, p, len))
    return 0;
  return flush_ub(file, sib, 0) < 0 ? -1 : 0;
}

// The user address of the buffer byte that mirrors file offset p.
unsigned long mirror_of(const struct user_buffer *ub, loff_t p) {
  return ub->addr + (unsigned long)(ub->pos - ub->file_pos + p);
}

}  // namespace

bool window_overlaps(const struct user_buffer *ub, loff_t p, loff_t len) {
  return ub->pos != 0 && p < ub->file_pos && p + len > ub->file_pos - ub->pos;
}

bool window_covers(const struct user_buffer *ub, loff_t p, loff_t len) {
  return ub->pos > 0 && ub->file_pos > p && ub->file_pos - ub->pos <= p && ub->file_pos >= p + len;
}

static void forget_clean_window(struct user_buffer *ub, loff_t p, loff_t len) {
  if (!ub || ub->dirty || !window_overlaps(ub, p, len))
    return;
  ub->pos = 0;
  ub->file_pos = 0;
}

void forget_clean_windows(struct user_buffer *ub, loff_t p, loff_t len) {
  forget_clean_window(ub, p, len);
  forget_clean_window(ub->sibling, p, len);
}

ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s,
                         ssize_t need) {
  might_sleep();
  if (!file) {
    printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exists.", module_name);
    return 0;
  }
  const struct file_operations *fop = file->f_op ? file->f_op : &fs_ops_no_methods;
  loff_t off = pos;
  ssize_t count;
  if (rw) {
    if (fop->write) {
      count = fop->write(file, m_buf, (size_t)s, &off);
    } else if (fop->write_iter) {
      count = rw_iter(WRITE, file, m_buf, (size_t)s, &off);
    } else {
      printk(KERN_ERR "%s: ERROR: I don't know how to write with this file!\n", module_name);
      count = -EIO;
    }
  } else {
    if (fop->read) {
      count = fop->read(file, m_buf, (size_t)s, &off);
    } else if (fop->read_iter) {
      count = rw_iter(READ, file, m_buf, (size_t)s, &off);
    } else {
      printk(KERN_ERR "%s: ERROR: I don't know how to read with this file!\n", module_name);
      count = -EIO;
    }
  }
  // More than was asked for is no transfer this buffer can hold: the window would claim bytes
  // past its end.
  if (count == s)
    return s;
  if (count >= need && count < s)
    return count;

  unsigned long long at = (unsigned long long)off;
  // clang-format off
  if (!rw) {
    if (count > s)
      printk(KERN_ERR "%s: ERROR: An IO error occurred while reading from file: offset %llu, length %ld\n, needed %ld, got %ld\n",
             module_name, at, (long)s, (long)need, (long)count);
    else
      printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld\n",
             module_name, at, (long)s, (long)count, (long)need);
  } else if (count > s) {
    printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n",
           module_name, at, (long)s);
  } else if (count == -ENOSPC) {
    printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", module_name, at,
           (long)s);
  } else {
    printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p\n",
           module_name, at, (long)s, (long)count, (void *)m_buf);
  }
  // clang-format on
  return 0;
}

ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset) {
  might_sleep();
  if (!ub->dirty || ub->pos == 0)
    return 0;
  ssize_t written =
      buf_to_file_f_op(1, file, (char *)ub->addr, ub->file_pos - ub->pos, ub->pos, ub->pos);
  // Whatever reached the file, these bytes are not offered to it again.
  ub->dirty = 0;
  ssize_t ret = written == ub->pos ? ub->pos : -1;
  if (reset) {
    ub->pos = 0;
    ub->used = 0;
    ub->file_pos = 0;
  }
  return ret;
}

ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size) {
  might_sleep();
  if (ub->dirty && flush_ub(file, ub, 1) < 0)
    return -1;
  if (settle_sibling(file, ub, pos, ub->size) < 0)
    return -1;
  ssize_t got = buf_to_file_f_op(0, file, (char *)ub->addr, pos, ub->size, size);
  if (got < size)
    return -1;
  ub->pos = (s32)got;
  ub->file_pos = pos + got;
  return got;
}

int bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                        loff_t pos) {
  might_sleep();
  unsigned int n = bvec->bv_len;
  unsigned long target = ub->addr;
  loff_t overlap = 0;

  if (ub->pos != 0) {
    bool fits = ub->file_pos >= pos && ub->file_pos - ub->pos <= pos &&
                pos + n <= ub->file_pos + (ub->size - ub->pos);
    if (fits) {
      target = mirror_of(ub, pos);
      overlap = ub->file_pos - pos;
    } else if (ub->dirty) {
      if (flush_ub(file, ub, 1) < 0)
        return -1;
    } else {
      ub->pos = 0;
      ub->file_pos = 0;
    }
  }
  if (n == 0)
    return 0;
  if (drop_sibling_window(file, ub, pos, n) < 0)
    return -1;

  const char *src = (const char *)page_address(bvec->bv_page) + bvec->bv_offset;
  if (copy_to_user((void __user *)target, src, n)) {
    // clang-format off
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n",
           module_name, (long)n, (void *)target, (long)PAGE_SIZE);
    // clang-format on
    return 0;
  }
  ub->used = 1;
  ub->dirty = 1;
  if (pos + n > ub->file_pos) {
    ub->pos += (s32)(n - overlap);
    ub->file_pos = pos + n;
  }
  // A full buffer cannot gather more: write it out now and keep it as a clean copy.
  if (ub->pos == ub->size && flush_ub(file, ub, 0) < 0)
    return -1;
  return (int)n;
}

int bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                       loff_t pos) {
  might_sleep();
  unsigned int n = bvec->bv_len;
  if (!window_covers(ub, pos, n)) {
    if (populate_ub(file, ub, pos, n) < 0)
      return -1;
    if (!window_covers(ub, pos, n)) {
      if (populate_ub(file, ub, pos, n) < 0)
        return -1;
      return 0;
    }
  }
  unsigned long from = mirror_of(ub, pos);
  char *dst = (char *)page_address(bvec->bv_page) + bvec->bv_offset;
  if (copy_from_user(dst, (const void __user *)from, n)) {
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n",
           module_name, (long)n, (void *)from);
    return 0;
  }
  return (int)n;
}

unsigned int bvec_to_file_f_op(unsigned long long rw, struct file *file, struct user_buffer *ub,
                               struct bio_vec *bvec, loff_t pos) {
  might_sleep();
  if (rw) {
    int ret = bvec_buffered_write(file, ub, bvec, pos);
    if (ret <= 0) {
      printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n",
             module_name);
      return 0;
    }
    return (unsigned int)ret;
  }
  int ret = bvec_buffered_read(file, ub, bvec, pos);
  if (ret < 1) {
    printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n",
           module_name);
    return 0;
  }
  return (unsigned int)ret;
}

void kernel_close_file(struct file *file) {
  if (file)
    fput(file);
}

void pair_ub(struct user_buffer *a, struct user_buffer *b) {
  a->sibling = b;
  b->sibling = a;
}

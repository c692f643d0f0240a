// Backing-file access through the agent's staging buffer: every transfer goes between a bio
// segment and the buffer (user copies), and between the buffer and the file (the file's own
// methods, called with the buffer's user address as a system call of the agent would). The
// buffer doubles as a cache: the write buffer gathers contiguous writes, the read buffer keeps
// the last window read.
#ifndef SNX_STORE_KFC_H
#define SNX_STORE_KFC_H

#include "platform/bio.h"
#include "platform/fs.h"
#include "platform/types.h"

// A window of the backing file held in agent memory: buffer bytes 0 to pos - 1 mirror file
// bytes file_pos - pos to file_pos - 1. Owned and used by one worker thread; no lock.
struct user_buffer {
  unsigned long addr;  // user address of the first byte, in the worker's process
  s32 size;            // capacity in bytes
  s32 pos;             // valid bytes: the window's length; 0 = empty
  s32 used;            // set by every write into the buffer, cleared by a flush with reset
  s32 dirty;           // 1 while the window holds bytes not yet written to the file
  loff_t file_pos;     // file offset just past the window's last byte
  // The worker's other buffer over the same file, or null; set once before use. A write here
  // that touches the sibling's window drops that window, and a refill here first writes out
  // pending bytes of the sibling that it would read: neither buffer serves bytes older than the
  // last write of them.
  struct user_buffer *sibling;
};

// The windows. None sleeps; the worker thread.
// Whether the window of `ub` holds any of file bytes [p, p + len).
bool window_overlaps(const struct user_buffer *ub, loff_t p, loff_t len);
// Whether the window of `ub` holds every one of file bytes [p, p + len): a transfer of them can be
// served from the buffer. An empty range just past the window is not held.
bool window_covers(const struct user_buffer *ub, loff_t p, loff_t len);
// File bytes [p, p + len) have changed behind the buffers' back (zeroed in place): a clean window
// of `ub` or of its sibling over them would go on serving what they held before, and is
// forgotten. A dirty window is left as it is: its bytes still go to the file.
void forget_clean_windows(struct user_buffer *ub, loff_t p, loff_t len);

// Each sleeps (file I/O, user-memory faults): process context, no spinlock held.
// Moves one segment: rw 1 writes it at file offset pos, rw 0 reads it from there. Bytes moved
// (the segment's length), 0 on failure.
unsigned int bvec_to_file_f_op(unsigned long long rw, struct file *file, struct user_buffer *ub,
                               struct bio_vec *bvec, loff_t pos);
// The segment's length; 0 when the copy into the buffer failed; -1 when writing it out failed.
int bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                        loff_t pos);
// The segment's length; 0 when the copy out failed or a refill did not cover the range; -1
// when a refill failed.
int bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
// 0 when nothing was to be written; pos (bytes written) on success; -1 on failure.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);
// Refills the window from file offset pos: bytes read (at least size), or -1.
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size);
// One file transfer of s bytes at user address m_buf: s when all moved, the count when short of
// s but at least need, 0 otherwise (logged).
ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s,
                         ssize_t need);
// Drops the worker's reference to the file, when there is one.
void kernel_close_file(struct file *file);
// Makes two buffers of one worker over one file each other's sibling. Never sleeps.
void pair_ub(struct user_buffer *a, struct user_buffer *b);

#endif  // SNX_STORE_KFC_H

/*
 * Drives the staging buffer with real I/O on a temporary file and compares four things: the
 * window's fields, the bytes in the buffer, the bytes in the file and the log text. The fixture's
 * put and get place one segment in a page and hand it to bvec_to_file_f_op. Fixed-case tests use a
 * single buffer first, then a read and write pair joined as siblings, where a worker's choice of
 * buffer matters. The last tests run random transfers against a plain copy of the file. File
 * contents are filled and checked through the host descriptor, past the counted methods, so the
 * recorded calls are those the buffer code made.
 */
#include "store/kfc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/printk.h"
#include "platform/slab.h"

namespace {

// What the file's methods were asked to do, found through the file's private_data.
struct file_calls {
  std::vector<std::pair<loff_t, size_t>> writes;  // (offset, length) of every write call
  int reads = 0;
  // An iterator write raises this count and also adds its entry to writes, so writes lists calls
  // of both kinds.
  int iter_writes = 0;
  int iter_reads = 0;
};

// Works for a file whose private_data holds the address of a file_calls, as the constructor of
// backing arranges. The counting methods must not be installed on another kind of file.
file_calls *calls_of(struct file *f) {
  return static_cast<file_calls *>(f->private_data);
}

ssize_t counting_read(struct file *f, char *buf, size_t len, loff_t *pos) {
  calls_of(f)->reads++;
  return fs_ops_host.read(f, buf, len, pos);
}
ssize_t counting_write(struct file *f, const char *buf, size_t len, loff_t *pos) {
  // The offset is recorded before the host write, which may advance *pos.
  calls_of(f)->writes.emplace_back(*pos, len);
  return fs_ops_host.write(f, buf, len, pos);
}
ssize_t counting_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  calls_of(iocb->ki_filp)->iter_reads++;
  return fs_ops_host.read_iter(iocb, iter);
}
ssize_t counting_write_iter(struct kiocb *iocb, struct iov_iter *iter) {
  file_calls *c = calls_of(iocb->ki_filp);
  c->iter_writes++;
  // Offset and length are taken before the call, since the host method may move ki_pos and consume
  // the iterator.
  c->writes.emplace_back(iocb->ki_pos, iov_iter_count(iter));
  return fs_ops_host.write_iter(iocb, iter);
}

// Real I/O on the host file, every call counted.
const struct file_operations counting_ops = {
    .read = counting_read,
    .write = counting_write,
    .read_iter = counting_read_iter,
    .write_iter = counting_write_iter,
    .fallocate = fs_ops_host.fallocate,
};
// As a file system offering only the iterator methods.
const struct file_operations counting_iter_ops = {
    .read_iter = counting_read_iter,
    .write_iter = counting_write_iter,
};

// The attribute stands on a separate declaration because GCC does not accept it in this place on a
// function definition. It lets the compiler check arguments against the format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  // vsnprintf ends the text with a null and cuts it at 511 characters; a longer expected message
  // would never match the log.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

// Takes one draw per byte from the caller's generator, so a second call continues the sequence and
// the contents depend on the order of calls.
std::vector<char> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<char> v(n);
  for (char &c : v)
    c = (char)(rng() & 0xff);
  return v;
}

// A backing file (a real, unlinked temporary file reached through fget like the worker's) and a
// staging area in this process's memory.
class backing {
 public:
  static constexpr size_t kMem = 64 * 1024;

  backing() {
    char path[] = "/tmp/kfc_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0) << strerror(errno);
    // The name goes while the descriptor is still open: the data lives on until the last reference
    // to it is dropped, and nothing stays behind in the directory if a test stops early.
    unlink(path);
    file = fget((unsigned int)fd);
    // From here the reference taken by fget keeps the file open; the destructor gives it back
    // through kernel_close_file.
    close(fd);
    EXPECT_NE(file, nullptr);
    // Must be set before the first counted call. It points into this object, so the object has to
    // stay at one address while the file is in use.
    file->private_data = &calls;
    file_set_ops(file, &counting_ops);
    mem = (char *)mmap(nullptr, kMem, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    pg = alloc_page(GFP_KERNEL);
    EXPECT_NE(pg, nullptr);
  }
  ~backing() {
    __free_page(pg);
    munmap(mem, kMem);
    kernel_close_file(file);
  }

  // Zeroed fields mean an empty, clean window with no sibling. The offset and size are not
  // checked: callers keep buffers apart and within kMem.
  struct user_buffer make_ub(size_t offset, s32 size) {
    struct user_buffer ub = {};
    ub.addr = (unsigned long)(mem + offset);
    ub.size = size;
    return ub;
  }

  // Writes `data` at file offset p through ub (one segment); the bytes moved.
  unsigned int put(struct user_buffer *ub, loff_t p, const std::vector<char> &data) {
    // The data must fit in one page, since the segment starts at offset 0 of the single page; the
    // largest write in these tests is 4096 bytes.
    memcpy(page_address(pg), data.data(), data.size());
    struct bio_vec bv = {pg, (unsigned int)data.size(), 0};
    return bvec_to_file_f_op(1, file, ub, &bv, p);
  }
  // Reads n bytes at file offset p through ub into `out`; the bytes moved.
  unsigned int get(struct user_buffer *ub, loff_t p, size_t n, std::vector<char> *out) {
    // The page is shared with put, so it is cleared first; otherwise a failed read could hand back
    // the bytes of an earlier write and look right.
    memset(page_address(pg), 0, PAGE_SIZE);
    struct bio_vec bv = {pg, (unsigned int)n, 0};
    unsigned int ret = bvec_to_file_f_op(0, file, ub, &bv, p);
    const char *at = (const char *)page_address(pg);
    // The output is filled even when the transfer failed, so callers check the returned count as
    // well as the bytes.
    out->assign(at, at + n);
    return ret;
  }

  void fill_file(const std::vector<char> &data) {
    // Goes straight to the host descriptor: no call is counted and no buffer learns of the change.
    // A failed ASSERT here leaves this function, not the calling test.
    ASSERT_EQ(pwrite(file->f_host_fd, data.data(), data.size(), 0), (ssize_t)data.size());
  }
  // Shows what has reached the file; bytes still pending in a dirty window are not seen.
  std::vector<char> file_bytes(loff_t p, size_t n) {
    std::vector<char> v(n);
    EXPECT_EQ(pread(file->f_host_fd, v.data(), n, p), (ssize_t)n);
    return v;
  }
  // The bytes the buffer holds for file offsets [p, p + n).
  std::vector<char> ub_bytes(const struct user_buffer *ub, loff_t p, size_t n) {
    // The window's first file byte, file_pos - pos, sits at addr. With pos 4096 and file_pos
    // 12288, file offset 9216 is buffer byte 4096 - 12288 + 9216 = 1024. The range must lie inside
    // the window; nothing checks it.
    const char *at = (const char *)(ub->addr + ub->pos - ub->file_pos + p);
    return std::vector<char>(at, at + n);
  }

  file_calls calls;
  struct file *file = nullptr;
  char *mem = nullptr;
  struct page *pg = nullptr;
};

// The worker's rule for which buffer serves a transfer.
struct user_buffer *pick(struct user_buffer *ubread, struct user_buffer *ubwrite, int rw, loff_t p,
                         size_t n) {
  // A read goes to the write buffer when that holds the whole range. A partial hit goes to the
  // read buffer, whose refill first writes out the overlapping pending bytes: with 8704 to 9216
  // pending, a read of 8192 to 12288 takes that path.
  if (rw || (ubwrite->pos != 0 && ubwrite->file_pos - ubwrite->pos <= p &&
             p + (loff_t)n <= ubwrite->file_pos))
    return ubwrite;
  return ubread;
}

// Index of the first log entry at error level with this text after index `from`, or -1.
long klog_index(const std::string &text, long from = -1) {
  // The search starts after `from`, so passing the index of one message looks for the next one
  // behind it and proves their order. A -1 from a failed lookup would restart at the first entry,
  // which is why tests also check that the earlier index is not negative.
  std::vector<klog_entry> log = klog_read();
  for (long i = from + 1; i < (long)log.size(); i++)
    if (log[i].level == LOGLEVEL_ERR && log[i].text == text)
      return i;
  return -1;
}

// The outer message of a failed transfer, logged by bvec_to_file_f_op after the inner functions
// have logged the cause.
const char kWriteBacking[] = "snx: ERROR: An error occurred while writing to backing buffer!\n";
const char kReadBacking[] = "snx: ERROR: An error occurred while reading from backing buffer!\n";

// GoogleTest builds a new fixture object for each test, so the file, the recorded calls and the
// buffer memory start afresh.
class KfcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log outlives a single test; without this a message left by an earlier one could satisfy
    // a lookup.
    klog_clear();
    // A fixed seed gives the same bytes on every run. Both arrays come from one sequence, so old
    // and new contents differ.
    std::mt19937 rng(7);
    old = random_bytes(rng, 64 * 1024);
    fresh = random_bytes(rng, 64 * 1024);
  }
  // Bytes [p, p + n) of the new contents.
  std::vector<char> fresh_at(loff_t p, size_t n) {
    // Contents are indexed by file offset, so bytes stored at the wrong offset show up as a
    // mismatch. The range must end within 64 KiB.
    return std::vector<char>(fresh.begin() + p, fresh.begin() + p + (long)n);
  }
  std::vector<char> old_at(loff_t p, size_t n) {
    return std::vector<char>(old.begin() + p, old.begin() + p + (long)n);
  }
  // file_pos is the end of the window, not its start: file bytes 8192 to 12288 are expected as pos
  // 4096, file_pos 12288.
  void expect_window(const struct user_buffer &ub, s32 pos, loff_t file_pos, s32 dirty) {
    EXPECT_EQ(ub.pos, pos);
    EXPECT_EQ(ub.file_pos, file_pos);
    EXPECT_EQ(ub.dirty, dirty);
  }

  backing b;
  std::vector<char> old, fresh;
};

TEST_F(KfcTest, WritesAtTheWindowsEndGatherWithoutFileIo) {
  struct user_buffer ub = b.make_ub(0, 16384);
  ASSERT_EQ(b.put(&ub, 8192, fresh_at(8192, 4096)), 4096u);
  expect_window(ub, 4096, 12288, 1);
  EXPECT_EQ(ub.used, 1);
  // Starts exactly at file_pos, so the overlap is 12288 - 12288 = 0 and the window grows by the
  // full 4096. It then holds 8192 of 16384 bytes, short of the full buffer that would trigger a
  // write.
  ASSERT_EQ(b.put(&ub, 12288, fresh_at(12288, 4096)), 4096u);
  expect_window(ub, 8192, 16384, 1);
  EXPECT_TRUE(b.calls.writes.empty());
  EXPECT_EQ(b.ub_bytes(&ub, 8192, 8192), fresh_at(8192, 8192));

  ASSERT_EQ(flush_ub(b.file, &ub, 1), 8192);
  EXPECT_EQ(b.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{8192, 8192}}));
  EXPECT_EQ(b.file_bytes(8192, 8192), fresh_at(8192, 8192));
  expect_window(ub, 0, 0, 0);
  EXPECT_EQ(ub.used, 0);
  EXPECT_EQ(flush_ub(b.file, &ub, 1), 0) << "nothing left to write";
}

TEST_F(KfcTest, WriteInsideACleanWindowDirtiesItInPlace) {
  b.fill_file(old_at(0, 12288));
  struct user_buffer ub = b.make_ub(0, 16384);
  std::vector<char> got;
  // The refill asks for the buffer's whole 16384 bytes, but the file ends at 12288. It gets 4096,
  // which is accepted because the read needs just 512.
  ASSERT_EQ(b.get(&ub, 8192, 512, &got), 512u);
  expect_window(ub, 4096, 12288, 0);

  // Bytes 9216 to 9728 lie inside the window, so they land at buffer byte 1024 and neither pos nor
  // file_pos moves.
  ASSERT_EQ(b.put(&ub, 9216, fresh_at(9216, 512)), 512u);
  expect_window(ub, 4096, 12288, 1);
  EXPECT_TRUE(b.calls.writes.empty());

  ASSERT_EQ(flush_ub(b.file, &ub, 0), 4096);
  // The whole window of 4096 bytes goes out, not just the 512 that changed: there is one dirty
  // flag and no record of which bytes are new.
  EXPECT_EQ(b.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{8192, 4096}}));
  std::vector<char> want = old_at(8192, 4096);
  std::copy_n(fresh.begin() + 9216, 512, want.begin() + 1024);
  EXPECT_EQ(b.file_bytes(8192, 4096), want);
  expect_window(ub, 4096, 12288, 0);
}

TEST_F(KfcTest, WriteOverlappingTheEndGrowsByTheNewBytesOnly) {
  struct user_buffer ub = b.make_ub(0, 16384);
  ASSERT_EQ(b.put(&ub, 8192, old_at(8192, 4096)), 4096u);
  // The overlap is 12288 - 10240 = 2048, so the window grows by 4096 - 2048 = 2048 to 6144 and
  // ends at 14336.
  ASSERT_EQ(b.put(&ub, 10240, fresh_at(10240, 4096)), 4096u);
  expect_window(ub, 6144, 14336, 1);
  EXPECT_TRUE(b.calls.writes.empty());
  std::vector<char> want = old_at(8192, 2048);
  std::vector<char> tail = fresh_at(10240, 4096);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(b.ub_bytes(&ub, 8192, 6144), want);
}

TEST_F(KfcTest, WriteThatDoesNotFitFlushesADirtyWindowAndDropsACleanOne) {
  // A window of 4096 bytes at 8192 in a 6144-byte buffer: 2048 bytes of room.
  const struct {
    loff_t p;
    size_t n;
  } misses[] = {{7680, 1024}, {12800, 512}, {12288, 4096}, {11264, 4096}};
  // The window may grow to 12288 + 2048 = 14336. The first write starts before 8192, the second
  // leaves a gap after 12288, the third ends at 16384, and the last overlaps the window but ends
  // at 15360.
  for (int dirty = 0; dirty <= 1; dirty++) {
    for (const auto &m : misses) {
      SCOPED_TRACE(fmt("dirty %d, write of %zu at %lld", dirty, m.n, (long long)m.p));
      backing fb;
      struct user_buffer ub = fb.make_ub(0, 6144);
      ASSERT_EQ(fb.put(&ub, 8192, old_at(8192, 4096)), 4096u);
      if (!dirty) {
        ASSERT_EQ(flush_ub(fb.file, &ub, 0), 4096);
      }
      // In the clean case the setup's own flush has been recorded, so the list is emptied before
      // the write under test.
      fb.calls.writes.clear();

      ASSERT_EQ(fb.put(&ub, m.p, fresh_at(m.p, m.n)), m.n);
      if (dirty) {
        EXPECT_EQ(fb.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{8192, 4096}}));
        EXPECT_EQ(fb.file_bytes(8192, 4096), old_at(8192, 4096));
      } else {
        EXPECT_TRUE(fb.calls.writes.empty());
      }
      // The new window holds the new segment alone, placed from the start of the buffer. At most
      // 4096 of 6144 bytes are in use, so it stays dirty.
      expect_window(ub, (s32)m.n, m.p + (loff_t)m.n, 1);
      EXPECT_EQ(fb.ub_bytes(&ub, m.p, m.n), fresh_at(m.p, m.n));
    }
  }
}

TEST_F(KfcTest, FullBufferIsWrittenAtOnceAndStaysAsACleanCopy) {
  struct user_buffer ub = b.make_ub(0, 8192);
  ASSERT_EQ(b.put(&ub, 0, fresh_at(0, 4096)), 4096u);
  EXPECT_TRUE(b.calls.writes.empty());
  // Brings pos to 8192, equal to size, which makes the write path flush without reset: dirty is
  // cleared and the window stays readable.
  ASSERT_EQ(b.put(&ub, 4096, fresh_at(4096, 4096)), 4096u);
  EXPECT_EQ(b.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{0, 8192}}));
  expect_window(ub, 8192, 8192, 0);
  EXPECT_EQ(b.file_bytes(0, 8192), fresh_at(0, 8192));

  // Rewriting inside the full window leaves it full: the whole buffer goes out again.
  std::vector<char> patch = old_at(1024, 512);
  ASSERT_EQ(b.put(&ub, 1024, patch), 512u);
  EXPECT_EQ(b.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{0, 8192}, {0, 8192}}));
  expect_window(ub, 8192, 8192, 0);
  EXPECT_EQ(b.file_bytes(1024, 512), patch);

  // No room at the end: a clean window is replaced without writing it again.
  ASSERT_EQ(b.put(&ub, 8192, fresh_at(8192, 512)), 512u);
  // The write would end at 8704, past the 8192 the buffer can hold. The window is already clean,
  // so it is forgotten without a third file write.
  EXPECT_EQ(b.calls.writes.size(), 2u);
  expect_window(ub, 512, 8704, 1);
}

TEST_F(KfcTest, ReadOfBytesOnlyInADirtyWindowIsServedFromTheBuffer) {
  b.fill_file(old_at(0, 16384));
  struct user_buffer ub = b.make_ub(0, 16384);
  ASSERT_EQ(b.put(&ub, 4096, fresh_at(4096, 1024)), 1024u);
  std::vector<char> got;
  // The read ends at 5120, exactly where the window ends, and that still counts as covered.
  ASSERT_EQ(b.get(&ub, 4608, 512, &got), 512u);
  EXPECT_EQ(got, fresh_at(4608, 512));
  EXPECT_EQ(b.calls.reads, 0);
  EXPECT_TRUE(b.calls.writes.empty());
  expect_window(ub, 1024, 5120, 1);
}

TEST_F(KfcTest, ReadJustPastTheWindowRefillsFromThereAfterWritingItOut) {
  b.fill_file(old_at(0, 16384));
  struct user_buffer ub = b.make_ub(0, 4096);
  ASSERT_EQ(b.put(&ub, 0, fresh_at(0, 512)), 512u);
  std::vector<char> got;
  // Offset 512 equals file_pos, so it lies outside the window. The refill first flushes the dirty
  // 512 bytes with a reset, then reads 4096 bytes from 512, leaving a window from 512 to 4608.
  ASSERT_EQ(b.get(&ub, 512, 512, &got), 512u);
  EXPECT_EQ(got, old_at(512, 512));
  EXPECT_EQ(b.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{0, 512}}));
  EXPECT_EQ(b.calls.reads, 1);
  expect_window(ub, 4096, 4608, 0);
  EXPECT_EQ(b.file_bytes(0, 512), fresh_at(0, 512));

  ASSERT_EQ(b.get(&ub, 4096, 512, &got), 512u);
  EXPECT_EQ(b.calls.reads, 1) << "inside the window";
  // The previous read ended at 4608, the window's end; this one starts there and needs a second
  // file read.
  ASSERT_EQ(b.get(&ub, 4608, 512, &got), 512u);
  EXPECT_EQ(got, old_at(4608, 512));
  EXPECT_EQ(b.calls.reads, 2);
  expect_window(ub, 4096, 8704, 0);
}

TEST_F(KfcTest, RefillAtEndOfFileMayBeShortButNotShorterThanTheRead) {
  b.fill_file(old_at(0, 10000));
  struct user_buffer ub = b.make_ub(0, 4096);
  std::vector<char> got;
  // Only 10000 - 8192 = 1808 bytes remain in the file. That is fewer than the 4096 asked for but
  // enough for the 512 needed, so the short refill succeeds.
  ASSERT_EQ(b.get(&ub, 8192, 512, &got), 512u);
  EXPECT_EQ(got, old_at(8192, 512));
  expect_window(ub, 1808, 10000, 0);

  EXPECT_EQ(b.get(&ub, 9000, 2048, &got), 0u);
  // The message gives the position after the call: the read began at 9000 and moved it by the 1000
  // bytes it got.
  long at = klog_index(
      "snx: ERROR: An error occurred while reading from file: offset 10000, length 4096, got "
      "1000, needed 2048\n");
  EXPECT_GE(at, 0);
  EXPECT_GT(klog_index(kReadBacking, at), at);
  expect_window(ub, 1808, 10000, 0);
}

TEST_F(KfcTest, OutOfSpaceHasItsOwnMessage) {
  file_set_ops(b.file, &fs_ops_fail_enospc);
  struct user_buffer ub = b.make_ub(0, 4096);
  // The segment fills the 4096-byte buffer, so the file write happens inside this put and its
  // failure comes back as 0.
  EXPECT_EQ(b.put(&ub, 8192, fresh_at(8192, 4096)), 0u);
  long at = klog_index("snx: ERROR: Out of space on file: offset 8192, length 4096\n");
  EXPECT_GE(at, 0);
  EXPECT_GT(klog_index(kWriteBacking, at), at);
  EXPECT_EQ(ub.dirty, 0) << "a failed flush does not offer the bytes again";
}

TEST_F(KfcTest, FileWithoutMethodsFailsWithMinusEio) {
  file_set_ops(b.file, &fs_ops_no_methods);
  struct user_buffer ub = b.make_ub(0, 4096);
  EXPECT_EQ(b.put(&ub, 0, fresh_at(0, 4096)), 0u);
  long how = klog_index("snx: ERROR: I don't know how to write with this file!\n");
  // The -5 is -EIO, which stands in for the method's count when the file has neither a plain nor
  // an iterator write method.
  long what = klog_index(
      fmt("snx: ERROR: An error occurred while writing to file: offset 0, length 4096, got -5 @ "
          "%p\n",
          (void *)ub.addr),
      how);
  EXPECT_GE(how, 0);
  EXPECT_GT(what, how);
  EXPECT_GT(klog_index(kWriteBacking, what), what);

  struct user_buffer rb = b.make_ub(8192, 4096);
  std::vector<char> got;
  // The logged length is 4096 although 512 bytes are read, because a refill asks for the whole
  // buffer and passes the segment's length as the minimum.
  EXPECT_EQ(b.get(&rb, 0, 512, &got), 0u);
  how = klog_index("snx: ERROR: I don't know how to read with this file!\n");
  what = klog_index(
      "snx: ERROR: An error occurred while reading from file: offset 0, length 4096, got -5, "
      "needed 512\n",
      how);
  EXPECT_GE(how, 0);
  EXPECT_GT(what, how);
  EXPECT_GT(klog_index(kReadBacking, what), what);
  expect_window(rb, 0, 0, 0);
}

// A count above what was asked is a failed transfer with its own message, through either kind
// of method, and neither buffer's window grows past its size.
TEST_F(KfcTest, CountAboveTheLengthAskedFailsTheTransfer) {
  // The plain read and write pointers are null here, which sends both transfers through rw_iter.
  static const struct file_operations iter_only = {
      .read_iter = fs_ops_overstate.read_iter,
      .write_iter = fs_ops_overstate.write_iter,
  };
  for (const struct file_operations *ops : {&fs_ops_overstate, &iter_only}) {
    SCOPED_TRACE(ops == &iter_only ? "iterator methods" : "read and write");
    // Both rounds expect the same texts, so the first round's entries must not satisfy the second.
    klog_clear();
    backing fb;
    file_set_ops(fb.file, ops);
    fb.fill_file(old_at(0, 16384));

    struct user_buffer wb = fb.make_ub(0, 4096);
    EXPECT_EQ(fb.put(&wb, 8192, fresh_at(8192, 4096)), 0u) << "the full buffer's write";
    // The offset is where the method left the position: 8192 + 4096 = 12288. On the iterator path
    // rw_iter copies ki_pos back for a positive result, so both rounds log the same number.
    long at = klog_index(
        "snx: ERROR: An IO error occurred while writing to file: offset 12288, length 4096\n");
    EXPECT_GE(at, 0);
    EXPECT_GT(klog_index(kWriteBacking, at), at);
    EXPECT_LE(wb.pos, wb.size);
    EXPECT_EQ(wb.dirty, 0);

    struct user_buffer rb = fb.make_ub(8192, 4096);
    std::vector<char> got;
    EXPECT_EQ(fb.get(&rb, 0, 512, &got), 0u);
    // The expected text has the position moved by 4096 while the count claims 8192, more than the
    // 4096 asked for, so the transfer is refused.
    at = klog_index(
        "snx: ERROR: An IO error occurred while reading from file: offset 4096, length 4096\n, "
        "needed 512, got 8192\n");
    EXPECT_GE(at, 0);
    EXPECT_GT(klog_index(kReadBacking, at), at);
    expect_window(rb, 0, 0, 0);
  }
}

TEST_F(KfcTest, IteratorMethodsServeAFileWithoutReadAndWrite) {
  file_set_ops(b.file, &counting_iter_ops);
  b.fill_file(old_at(0, 16384));
  struct user_buffer ub = b.make_ub(0, 4096);
  ASSERT_EQ(b.put(&ub, 4096, fresh_at(4096, 4096)), 4096u);
  EXPECT_EQ(b.calls.iter_writes, 1);
  EXPECT_EQ(b.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{4096, 4096}}));
  EXPECT_EQ(b.file_bytes(4096, 4096), fresh_at(4096, 4096));

  struct user_buffer rb = b.make_ub(8192, 4096);
  std::vector<char> got;
  // The refill starts at the read's own offset, with no rounding to a block, so the window runs
  // from 6000 to 10096.
  ASSERT_EQ(b.get(&rb, 6000, 512, &got), 512u);
  EXPECT_EQ(got, fresh_at(6000, 512));
  EXPECT_EQ(b.calls.iter_reads, 1);
  expect_window(rb, 4096, 10096, 0);
  // Ends at 9000 + 1096 = 10096, the last byte of the window, so no further file read is needed.
  ASSERT_EQ(b.get(&rb, 9000, 1096, &got), 1096u);
  EXPECT_EQ(got, old_at(9000, 1096));
  EXPECT_EQ(b.calls.iter_reads, 1);
}

TEST_F(KfcTest, MissingFileFailsEveryTransfer) {
  char buf[512];
  // The missing file is noticed before the buffer is touched, so its uninitialised bytes are never
  // read.
  EXPECT_EQ(buf_to_file_f_op(1, nullptr, buf, 0, 512, 512), 0);
  // This message has no newline at its end, and the lookup compares whole texts.
  EXPECT_GE(klog_index("snx: ERROR: An IO error occurred: file no longer exists."), 0);

  struct file *extra = get_file(b.file);
  // One reference belongs to the fixture, from fget, and one to this test.
  EXPECT_EQ(file_count(b.file), 2);
  kernel_close_file(extra);
  EXPECT_EQ(file_count(b.file), 1);
  kernel_close_file(nullptr);
}

TEST_F(KfcTest, UnreachableBufferMemoryFailsTheCopy) {
  b.fill_file(old_at(0, 16384));
  // A read-only mapping makes the copy into the buffer fail. The window's fields are set after a
  // successful copy, so they are still zero below.
  char *ro = (char *)mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ro, MAP_FAILED);
  struct user_buffer wb = {};
  wb.addr = (unsigned long)ro;
  wb.size = 8192;
  EXPECT_EQ(b.put(&wb, 0, fresh_at(0, 512)), 0u);
  // The expected text ties this test to 4096-byte pages.
  long at = klog_index(
      fmt("snx: ERROR: Error copying 512 bytes to user space at address %p! PAGE_SIZE(4096)\n",
          (void *)ro));
  EXPECT_GE(at, 0);
  EXPECT_GT(klog_index(kWriteBacking, at), at);
  expect_window(wb, 0, 0, 0);

  struct user_buffer rb = b.make_ub(0, 4096);
  std::vector<char> got;
  // Loads file bytes 0 to 4096, so the next read is served from the window and can fail only in
  // the copy out, at buffer byte 1024.
  ASSERT_EQ(b.get(&rb, 0, 512, &got), 512u);
  ASSERT_EQ(mprotect(b.mem, 4096, PROT_NONE), 0);
  EXPECT_EQ(b.get(&rb, 1024, 512, &got), 0u);
  ASSERT_EQ(mprotect(b.mem, 4096, PROT_READ | PROT_WRITE), 0);
  at = klog_index(fmt("snx: ERROR: Error copying 512 bytes from user space at address %p!\n",
                      (void *)(b.mem + 1024)));
  EXPECT_GE(at, 0);
  EXPECT_GT(klog_index(kReadBacking, at), at);
  munmap(ro, 8192);
}

// The worker's two buffers over one file: block-sized reads, the rest for writes.
class PairTest : public KfcTest {
 protected:
  void SetUp() override {
    // Has to run first: it creates the old contents that are then put into the file.
    KfcTest::SetUp();
    b.fill_file(old);
    ubread = b.make_ub(0, 4096);
    ubwrite = b.make_ub(4096, 16384);
    // Comes after both make_ub assignments, which would overwrite the sibling pointers with null.
    // The pointers refer to the fixture's own members.
    pair_ub(&ubread, &ubwrite);
  }
  std::vector<char> read(loff_t p, size_t n) {
    std::vector<char> got;
    EXPECT_EQ(b.get(pick(&ubread, &ubwrite, 0, p, n), p, n, &got), n);
    return got;
  }

  struct user_buffer ubread, ubwrite;
};

TEST_F(PairTest, ReadWindowNeverOutlivesAWriteOfItsBytes) {
  EXPECT_EQ(read(8192, 4096), old_at(8192, 4096));
  expect_window(ubread, 4096, 12288, 0);

  // Overlaps the read buffer's clean window, which is dropped at once, although the new bytes are
  // still only in the write buffer.
  ASSERT_EQ(b.put(&ubwrite, 8192, fresh_at(8192, 4096)), 4096u);
  // The write buffer moves on, taking the new bytes to the file.
  ASSERT_EQ(b.put(&ubwrite, 40000, fresh_at(40000, 512)), 512u);
  EXPECT_EQ(b.file_bytes(8192, 4096), fresh_at(8192, 4096));

  // The write window now covers 40000 to 40512, so the read buffer serves this and refills from
  // the file. Had its earlier window survived, the old bytes would come back.
  EXPECT_EQ(read(8192, 4096), fresh_at(8192, 4096));
  EXPECT_EQ(read(10240, 512), fresh_at(10240, 512));
}

TEST_F(PairTest, RefillTakesPendingWritesToTheFileFirst) {
  ASSERT_EQ(b.put(&ubwrite, 8704, fresh_at(8704, 512)), 512u);
  // The write window holds only part of the block, so the read buffer serves it.
  std::vector<char> want = old_at(8192, 4096);
  std::copy_n(fresh.begin() + 8704, 512, want.begin() + 512);
  EXPECT_EQ(read(8192, 4096), want);
  EXPECT_EQ(b.calls.writes, (std::vector<std::pair<loff_t, size_t>>{{8704, 512}}));
  // The refill flushes the sibling without a reset, so its window remains, now clean.
  expect_window(ubwrite, 512, 9216, 0);

  // Writes that end at the read window's start or begin at its end leave it alone; one that
  // touches it drops it.
  ASSERT_EQ(b.put(&ubwrite, 7680, fresh_at(7680, 512)), 512u);
  // Does not fit after the window 7680 to 8192, so that window is flushed first. The new range
  // starts where the read window ends, which is not an overlap.
  ASSERT_EQ(b.put(&ubwrite, 12288, fresh_at(12288, 512)), 512u);
  expect_window(ubread, 4096, 12288, 0);
  // Runs from 8000 to 8512 and so reaches past 8192, the start of the read window. It also pushes
  // the pending bytes at 12288 out to the file, as the last check relies on.
  ASSERT_EQ(b.put(&ubwrite, 8000, fresh_at(8000, 512)), 512u);
  expect_window(ubread, 0, 0, 0);
  std::vector<char> model = old;
  // The first range joins two writes, 7680 to 8192 and 8000 to 8512. Their shared bytes agree
  // because fresh is indexed by file offset.
  for (auto [from, to] : {std::pair<long, long>{7680, 8512}, {8704, 9216}, {12288, 12800}})
    std::copy(fresh.begin() + from, fresh.begin() + to, model.begin() + from);
  EXPECT_EQ(read(7680, 4096), std::vector<char>(model.begin() + 7680, model.begin() + 11776));
  EXPECT_EQ(b.file_bytes(12288, 512), fresh_at(12288, 512));
}

// Random reads and writes of 512 to 4096 bytes through a worker's buffer pair, checked against a
// plain copy of the file after every read.
void run_random_model(unsigned seed, int ops) {
  const size_t file_size = 64 * 1024;
  std::mt19937 rng(seed);
  backing b;
  std::vector<char> model = random_bytes(rng, file_size);
  b.fill_file(model);
  struct user_buffer ubread = b.make_ub(0, 4096);
  // Between 4096 and 16384 bytes. The smallest size still holds the longest segment, 4096 bytes.
  struct user_buffer ubwrite = b.make_ub(4096, 4096 * (1 + (s32)(rng() % 4)));
  pair_ub(&ubread, &ubwrite);

  loff_t last_end = 0;
  for (int i = 0; i < ops; i++) {
    bool is_write = rng() % 2;
    bool aligned = rng() % 2;
    // Both forms stay within 512 to 4096: 512 * 8 = 4096, and 512 + 3584 = 4096.
    size_t n = aligned ? 512 * (1 + rng() % 8) : 512 + rng() % 3585;
    loff_t p;
    // About a quarter of the writes continue where the last one ended, so that windows gather. The
    // other branches keep p + n within the file: for n = 4096 the aligned starts run from 0 to
    // 61440.
    if (is_write && rng() % 4 == 0 && last_end + (loff_t)n <= (loff_t)file_size)
      p = last_end;
    else if (aligned)
      p = 512 * (loff_t)(rng() % ((file_size - n) / 512 + 1));
    else
      p = (loff_t)(rng() % (file_size - n + 1));
    SCOPED_TRACE(fmt("seed %u op %d: %s %zu at %lld", seed, i, is_write ? "write" : "read", n,
                     (long long)p));
    if (is_write) {
      std::vector<char> data = random_bytes(rng, n);
      ASSERT_EQ(b.put(&ubwrite, p, data), n);
      std::copy(data.begin(), data.end(), model.begin() + p);
      last_end = p + (loff_t)n;
    } else {
      std::vector<char> got;
      ASSERT_EQ(b.get(pick(&ubread, &ubwrite, 0, p, n), p, n, &got), n);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + p));
    }
  }
  // Bytes may still be pending in the write buffer. The result is 0 when it is clean and the
  // window's length otherwise, so a negative value alone means failure. The read buffer is never
  // written to and needs no flush.
  ASSERT_GE(flush_ub(b.file, &ubwrite, 1), 0);
  EXPECT_TRUE(b.file_bytes(0, file_size) == model);
}

TEST(KfcRandomTest, ReadsReturnTheLastBytesWritten) {
  // A failed ASSERT ends that one run, and the loop goes on to the next seed.
  for (unsigned seed = 1; seed <= 4; seed++)
    run_random_model(seed, 3000);
}

// Each run has its own file, buffers, model and generator, so the threads share none of the state
// a run creates. Both are joined before the test returns.
TEST(KfcRandomTest, TwoWorkersAtOnce) {
  std::thread a([] { run_random_model(101, 3000); });
  std::thread c([] { run_random_model(202, 3000); });
  a.join();
  c.join();
}

}  // namespace

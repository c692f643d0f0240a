/*
 * Runs the file layer against real host files and checks each call's result through a second
 * route: plain system calls on the test's own descriptor. A test opens a file through the fixture,
 * turns the descriptor into a struct file with fget, calls methods through f_op and compares the
 * outcome with pread, lseek or fstat. The file layer works on a duplicate descriptor, so both
 * routes reach the same bytes while each side closes its own. Tests that swap shared state, such
 * as current->files or the table fget hands out, put it back afterwards, since later tests run in
 * the same process. The last tests add a second process, then threads that change the file under
 * its readers.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sched.h"
#include "platform/test_host.h"
#include "platform/uaccess.h"

namespace {

// Reads with pread, so the descriptor's own offset stays put. The string shrinks to what was read:
// asking for 100 bytes of a 21-byte file gives 21 characters, and an error gives an empty string.
// A comparison therefore checks the length of the file's data as well as its content.
std::string read_back(int fd, size_t len, off_t pos) {
  std::string s(len, '\0');
  ssize_t n = pread(fd, s.data(), len, pos);
  s.resize(n < 0 ? 0 : (size_t)n);
  return s;
}

// Gives each test its own directory and cleans up whatever was opened through open_in. A
// descriptor a test opens by other means is closed only if the test adds it to fds or closes it
// itself.
class FsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the template must be a writable array, and dir is taken
  // from it only after the call.
  void SetUp() override {
    char tmpl[] = "/tmp/snx_fs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The order matters: rmdir removes only an empty directory, so the files must be unlinked first.
  // Files made elsewhere by open_in are removed too, because paths holds full paths.
  void TearDown() override {
    for (int fd : fds)
      close(fd);
    for (const auto &p : paths)
      unlink(p.c_str());
    rmdir(dir.c_str());
  }
  // Creates the file if needed and records descriptor and path together, only on success, so
  // TearDown never sees a failed open. A failure is reported but does not stop the test; the
  // caller gets -1. After a successful call paths.back() is this file, which several tests use to
  // open it a second time.
  int open_in(const std::string &where, const char *name, int flags) {
    std::string path = where + "/" + name;
    int fd = open(path.c_str(), flags | O_CREAT, 0600);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    if (fd >= 0) {
      fds.push_back(fd);
      paths.push_back(path);
    }
    return fd;
  }
  int open_temp(const char *name, int flags = O_RDWR) { return open_in(dir, name, flags); }

  std::string dir;
  std::vector<int> fds;
  std::vector<std::string> paths;
};

// Wraps one buffer in a single-segment iterator and calls write_iter directly, so the file's table
// must have that method. The kiocb starts at position 0 and needs ki_pos set after
// init_sync_kiocb, not before. The caller's position changes only when bytes moved, which lets
// tests check that a failed write leaves it alone.
ssize_t do_write_iter(struct file *file, const void *buf, size_t len, loff_t *pos) {
  // An iovec has no const form; the cast is sound because a WRITE iterator is only read from.
  struct iovec iov = {const_cast<void *>(buf), len};
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *pos;
  struct iov_iter iter;
  iov_iter_init(&iter, WRITE, &iov, 1, len);
  ssize_t ret = file->f_op->write_iter(&kiocb, &iter);
  if (ret > 0)
    *pos = kiocb.ki_pos;
  return ret;
}

// The mirror of do_write_iter: READ marks the segment as the destination. At end of file the
// method returns 0 and the position stays as it was.
ssize_t do_read_iter(struct file *file, void *buf, size_t len, loff_t *pos) {
  struct iovec iov = {buf, len};
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *pos;
  struct iov_iter iter;
  iov_iter_init(&iter, READ, &iov, 1, len);
  ssize_t ret = file->f_op->read_iter(&kiocb, &iter);
  if (ret > 0)
    *pos = kiocb.ki_pos;
  return ret;
}

TEST_F(FsTest, EveryMethodMovesRealBytesAtItsPosition) {
  int fd = open_temp("data");
  // Parks the descriptor's offset at a value no transfer below starts from or ends at, so that
  // f_pos can be seen to copy it and the later lseek can show that nothing moved it.
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->f_op, &fs_ops_host);
  EXPECT_EQ(file->f_flags & O_ACCMODE, (unsigned)O_RDWR);
  EXPECT_EQ(file->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
  EXPECT_EQ(file->f_pos, 5);
  EXPECT_EQ(file_count(file), 1);
  // The file must own a duplicate: with the same number, the last fput would close the test's
  // descriptor.
  EXPECT_NE(file->f_host_fd, fd);

  loff_t pos = 0;
  EXPECT_EQ(file->f_op->write(file, "hello world", 11, &pos), 11);
  EXPECT_EQ(pos, 11);
  EXPECT_EQ(do_write_iter(file, "0123456789", 10, &pos), 10);
  EXPECT_EQ(pos, 21);
  EXPECT_EQ(read_back(fd, 100, 0), "hello world0123456789");

  char buf[64] = {};
  // Reading 8 bytes from position 6 crosses the seam between the two writes: bytes 6 to 10 are
  // "world" and 11 to 13 are "012". The position ends at 14, leaving 7 of the 21 bytes for the
  // next read.
  pos = 6;
  EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), 8);
  EXPECT_EQ(std::string(buf, 8), "world012");
  EXPECT_EQ(pos, 14);
  // Short at end of file, then nothing.
  EXPECT_EQ(do_read_iter(file, buf, sizeof(buf), &pos), 7);
  EXPECT_EQ(std::string(buf, 7), "3456789");
  EXPECT_EQ(pos, 21);
  EXPECT_EQ(file->f_op->read(file, buf, sizeof(buf), &pos), 0);
  EXPECT_EQ(pos, 21);

  // Positions are the caller's: the descriptor's own offset never moves.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);

  // A large transfer arrives whole, and the iterator is consumed by what moved.
  std::vector<char> big(1 << 20), back(1 << 20);
  // The first term alone repeats every 256 bytes, which would make all pages alike. Adding the
  // page number gives each of the 256 pages a different first byte, so a page that lands in the
  // wrong place shows up in the comparison.
  for (size_t i = 0; i < big.size(); i++)
    big[i] = (char)(i * 7 + i / 4096);
  // Two segments that are halves of one buffer: the write has to cross from one to the other
  // without losing or repeating bytes, and the result can still be compared with the buffer as a
  // whole.
  struct iovec halves[2] = {{big.data(), big.size() / 2},
                            {big.data() + big.size() / 2, big.size() / 2}};
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = 4096;
  struct iov_iter iter;
  iov_iter_init(&iter, WRITE, halves, 2, big.size());
  EXPECT_EQ(file->f_op->write_iter(&kiocb, &iter), (ssize_t)big.size());
  EXPECT_EQ(kiocb.ki_pos, 4096 + (loff_t)big.size());
  EXPECT_EQ(iov_iter_count(&iter), 0u);
  pos = 4096;
  EXPECT_EQ(file->f_op->read(file, back.data(), back.size(), &pos), (ssize_t)back.size());
  EXPECT_EQ(back, big);
  fput(file);
}

TEST_F(FsTest, IteratorResumesWhereItStopped) {
  char a[4] = {'a', 'b', 'c', 'd'}, b[3] = {'e', 'f', 'g'};
  struct iovec segs[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  struct iov_iter iter;
  iov_iter_init(&iter, WRITE, segs, 2, 6);  // one byte of b left out
  EXPECT_EQ(iov_iter_rw(&iter), WRITE);
  // Three of the four bytes of the first segment go, so the iterator stays on that segment at
  // offset 3. The next advance of 2 takes 'd' and then 'e', which moves it to the second segment
  // at offset 1 with 6 - 5 = 1 byte left.
  iov_iter_advance(&iter, 3);
  EXPECT_EQ(iter.iov, &segs[0]);
  EXPECT_EQ(iter.iov_offset, 3u);
  iov_iter_advance(&iter, 2);
  EXPECT_EQ(iter.iov, &segs[1]);
  EXPECT_EQ(iter.iov_offset, 1u);
  EXPECT_EQ(iov_iter_count(&iter), 1u);

  int fd = open_temp("resume");
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  // The write must start at iov_offset and stop at count: only 'f' goes out, although the segment
  // still holds 'g' behind it.
  EXPECT_EQ(file->f_op->write_iter(&kiocb, &iter), 1);
  EXPECT_EQ(read_back(fd, 10, 0), "f");
  fput(file);
}

TEST_F(FsTest, KiocbFlagsFollowTheOpenFlags) {
  // On Linux O_SYNC includes the O_DSYNC bit, so the "sync" case expects both kiocb flags, while
  // "dsync" expects just the one.
  const struct {
    const char *name;
    int flags;
    int ki_flags;
  } cases[] = {
      {"plain", O_RDWR, 0},
      {"append", O_RDWR | O_APPEND, IOCB_APPEND},
      {"dsync", O_RDWR | O_DSYNC, IOCB_DSYNC},
      {"sync", O_RDWR | O_SYNC, IOCB_DSYNC | IOCB_SYNC},
      {"direct", O_RDWR | O_DIRECT, IOCB_DIRECT},
  };
  for (const auto &c : cases) {
    int fd = open_temp(c.name, c.flags);
    struct file *file = fget(fd);
    ASSERT_NE(file, nullptr) << c.name;
    struct kiocb kiocb;
    // A leftover value, to show that init_sync_kiocb itself sets the position to 0.
    kiocb.ki_pos = 99;
    init_sync_kiocb(&kiocb, file);
    EXPECT_EQ(kiocb.ki_filp, file) << c.name;
    EXPECT_EQ(kiocb.ki_pos, 0) << c.name;
    EXPECT_EQ(kiocb.ki_flags, c.ki_flags) << c.name;
    fput(file);
  }

  // The write hint: the descriptor's, else the inode's.
  int fd = open_temp("hinted");
  uint64_t hint = RWH_WRITE_LIFE_SHORT;
  // The hint is set before fget because f_write_hint is fixed once the file is made. A file from
  // fget has no inode, so the hint in the kiocb can only come from the file.
  ASSERT_EQ(fcntl(fd, F_SET_RW_HINT, &hint), 0);
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  EXPECT_EQ(kiocb.ki_hint, WRITE_LIFE_SHORT);
  fput(file);
  struct inode inode = {MKDEV(120, 0), WRITE_LIFE_LONG};
  struct file *dev = alloc_file(&inode, O_RDONLY, &fs_ops_no_methods);
  ASSERT_NE(dev, nullptr);
  init_sync_kiocb(&kiocb, dev);
  EXPECT_EQ(kiocb.ki_hint, WRITE_LIFE_LONG);
  fput(dev);
}

TEST_F(FsTest, AppendingWritesLeaveThePositionAtTheEnd) {
  int fd = open_temp("log", O_RDWR | O_APPEND);
  ASSERT_EQ(write(fd, "12345", 5), 5);
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  // With O_APPEND the kernel ignores the offset it is given and writes at the end. Starting from
  // position 0 on a 5-byte file, "ab" lands at 5 and the position must become 7, not 2; "cd", sent
  // with position 1, lands at 7 and leaves 9.
  loff_t pos = 0;
  EXPECT_EQ(file->f_op->write(file, "ab", 2, &pos), 2);
  EXPECT_EQ(pos, 7);
  pos = 1;
  EXPECT_EQ(do_write_iter(file, "cd", 2, &pos), 2);
  EXPECT_EQ(pos, 9);
  EXPECT_EQ(read_back(fd, 20, 0), "12345abcd");
  fput(file);
}

TEST_F(FsTest, FilesGotAfterSetOpsCarryThemUntilReset) {
  int fd = open_temp("ops");
  struct file *before = fget(fd);
  fget_set_ops(&fs_ops_fail_eio);
  struct file *during = fget(fd);
  // The hook is reset before any assertion can end the test, since it would otherwise reach the
  // files of later tests. The file taken while it was set keeps the failing table.
  fget_set_ops(nullptr);
  struct file *after = fget(fd);
  ASSERT_TRUE(before && during && after);
  EXPECT_EQ(before->f_op, &fs_ops_host);
  EXPECT_EQ(during->f_op, &fs_ops_fail_eio);
  EXPECT_EQ(after->f_op, &fs_ops_host);
  loff_t pos = 0;
  EXPECT_EQ(during->f_op->write(during, "x", 1, &pos), -EIO);
  EXPECT_EQ(after->f_op->write(after, "x", 1, &pos), 1);
  fput(before);
  fput(during);
  fput(after);
}

TEST_F(FsTest, FailuresComeBackAsNegativeErrno) {
  int ro = open_temp("ro", O_RDWR);
  ASSERT_EQ(write(ro, "data", 4), 4);
  // Opens the same file again with a narrower mode. The path is already recorded for removal, so
  // only the new descriptors are added to fds.
  int ro_fd = open(paths.back().c_str(), O_RDONLY);
  ASSERT_GE(ro_fd, 0);
  fds.push_back(ro_fd);
  int wo_fd = open(paths.back().c_str(), O_WRONLY);
  ASSERT_GE(wo_fd, 0);
  fds.push_back(wo_fd);
  // Every write to /dev/full fails with ENOSPC, which is 28 on Linux, giving a real full-device
  // error without filling a disk.
  int full_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(full_fd, 0);
  fds.push_back(full_fd);

  struct file *rof = fget(ro_fd), *wof = fget(wo_fd), *full = fget(full_fd);
  ASSERT_TRUE(rof && wof && full);
  EXPECT_EQ(rof->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
  EXPECT_EQ(wof->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_WRITE);
  char buf[16];
  loff_t pos = 0;
  EXPECT_EQ(rof->f_op->write(rof, "x", 1, &pos), -EBADF);
  EXPECT_EQ(do_write_iter(rof, "x", 1, &pos), -EBADF);
  EXPECT_EQ(rof->f_op->fallocate(rof, FALLOC_FL_ZERO_RANGE, 0, 4096), -EBADF);
  EXPECT_EQ(wof->f_op->read(wof, buf, 4, &pos), -EBADF);
  EXPECT_EQ(do_read_iter(wof, buf, 4, &pos), -EBADF);
  EXPECT_EQ(full->f_op->write(full, "x", 1, &pos), -28);
  EXPECT_EQ(do_write_iter(full, "x", 1, &pos), -28);
  EXPECT_EQ(pos, 0);

  // A user buffer that is not mapped faults, without harm.
  void *gone = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  munmap(gone, 4096);
  // The position is still 0 and the file holds 4 bytes, so there is data to copy and the bad
  // buffer is what decides the result; at end of file the read would return 0 instead.
  EXPECT_EQ(rof->f_op->read(rof, (char *)gone, 4, &pos), -EFAULT);
  EXPECT_EQ(pos, 0);
  fput(rof);
  fput(wof);
  fput(full);
}

// Zero-range fallocate where the file system has it; elsewhere the file system's refusal comes
// back as -EOPNOTSUPP (-95).
TEST_F(FsTest, FallocateZeroRangeOrItsRefusal) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  int supported = 0;
  // Support depends on the file system, so three places that may lie on different ones are tried.
  // A refusal is acceptable in any of them, but the test needs at least one that supports the
  // call.
  for (const std::string &where : {dir, std::string(cwd), std::string("/dev/shm")}) {
    struct stat st;
    if (stat(where.c_str(), &st) != 0)
      continue;
    // The process id keeps runs apart, because two of the three directories are not private to
    // this test.
    std::string name = "snx_fs_falloc_" + std::to_string(getpid());
    int fd = open_in(where, name.c_str(), O_RDWR);
    int probe = open_in(where, (name + "_probe").c_str(), O_RDWR);
    ASSERT_TRUE(fd >= 0 && probe >= 0) << where;
    // Asks the host directly, on a separate file, so the file under test keeps its pattern
    // whatever the answer. Any refusal other than EOPNOTSUPP means the probe itself went wrong and
    // stops the test.
    bool host_has_it = fallocate(probe, FALLOC_FL_ZERO_RANGE, 0, 4096) == 0;
    ASSERT_TRUE(host_has_it || errno == EOPNOTSUPP) << where << ": " << strerror(errno);
    std::string pattern(65536, 'p');
    ASSERT_EQ(pwrite(fd, pattern.data(), pattern.size(), 0), (ssize_t)pattern.size());

    struct file *file = fget(fd);
    ASSERT_NE(file, nullptr);
    long ret = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, 4096, 8192);
    if (!host_has_it) {
      EXPECT_EQ(ret, -95) << where;
      EXPECT_EQ(read_back(fd, 65536, 0), pattern) << where;
      fput(file);
      continue;
    }
    supported++;
    EXPECT_EQ(ret, 0) << where;
    std::string want = pattern;
    // The call zeroes 8192 bytes from offset 4096, so the range ends at 12288; the pattern on both
    // sides must survive.
    std::fill(want.begin() + 4096, want.begin() + 12288, '\0');
    EXPECT_EQ(read_back(fd, 65536, 0), want) << where;
    // Zeroing past the end extends the file over the range.
    EXPECT_EQ(file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, 131072, 131072), 0) << where;
    // The range starts at 131072, beyond the 65536 bytes written, and is as long again, so the
    // size becomes 262144. Offset 200000 lies inside it and must read as zeros.
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 262144) << where;
    EXPECT_EQ(read_back(fd, 16, 200000), std::string(16, '\0')) << where;
    fput(file);
  }
  EXPECT_GT(supported, 0) << "no file system here has zero-range fallocate";
}

TEST_F(FsTest, BadDescriptorsGiveNull) {
  int fd = open_temp("closed");
  // A number that was valid a moment ago and is closed again. The other candidates lie far outside
  // any descriptor table; INT_MAX + 1 and (unsigned)-1 turn negative when converted to int.
  int closed = dup(fd);
  ASSERT_GE(closed, 0);
  close(closed);
  for (unsigned int bad :
       {(unsigned int)-1, (unsigned int)closed, (unsigned int)INT_MAX, (unsigned int)INT_MAX + 1u})
    EXPECT_EQ(fget(bad), nullptr) << bad;

  // A task without a descriptor table has no files at all.
  struct files_struct *files = current->files;
  // The table pointer goes back before the result is checked, so the rest of the process never
  // runs without one.
  current->files = nullptr;
  struct file *none = fget(fd);
  current->files = files;
  EXPECT_EQ(none, nullptr);
}

TEST_F(FsTest, ReadyMadeTablesReachEachFallback) {
  int fd = open_temp("tables");
  ASSERT_EQ(pwrite(fd, "contents", 8, 0), 8);
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  char buf[16] = {};
  loff_t pos = 0;

  // One file goes through all the tables in turn, which file_set_ops allows because no other
  // thread has it. Its content carries over: "contents" becomes "CONtents" and, after the failing
  // tables have changed nothing, "ZONtents".
  file_set_ops(file, &fs_ops_no_methods);
  const struct file_operations *none = file->f_op;
  EXPECT_TRUE(!none->read && !none->write && !none->read_iter && !none->write_iter &&
              !none->fallocate);

  file_set_ops(file, &fs_ops_write_only_iter);
  EXPECT_TRUE(!file->f_op->read && !file->f_op->write);
  EXPECT_EQ(do_write_iter(file, "CON", 3, &pos), 3);
  pos = 0;
  EXPECT_EQ(do_read_iter(file, buf, 8, &pos), 8);
  EXPECT_EQ(std::string(buf, 8), "CONtents");
  EXPECT_NE(file->f_op->fallocate, nullptr);

  file_set_ops(file, &fs_ops_fail_enospc);
  pos = 0;
  EXPECT_EQ(file->f_op->write(file, "x", 1, &pos), -28);
  EXPECT_EQ(do_write_iter(file, "x", 1, &pos), -28);
  EXPECT_EQ(file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, 0, 4096), -28);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), 8) << "reads still work on a full disk";
  pos = 0;
  EXPECT_EQ(do_read_iter(file, buf, 8, &pos), 8);

  file_set_ops(file, &fs_ops_fail_eio);
  pos = 0;
  EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), -5);
  EXPECT_EQ(file->f_op->write(file, "x", 1, &pos), -5);
  EXPECT_EQ(do_read_iter(file, buf, 8, &pos), -5);
  EXPECT_EQ(do_write_iter(file, "x", 1, &pos), -5);
  EXPECT_EQ(file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, 0, 4096), -5);
  EXPECT_EQ(pos, 0);

  file_set_ops(file, &fs_ops_no_fallocate);
  EXPECT_EQ(file->f_op->fallocate, nullptr);
  EXPECT_EQ(file->f_op->write(file, "Z", 1, &pos), 1);
  EXPECT_EQ(read_back(fd, 16, 0), "ZONtents");
  fput(file);
}

TEST_F(FsTest, MethodsMaySleepAndRefuseAtomicContext) {
  // In this style the child re-executes the test binary instead of continuing from a bare fork,
  // which is reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int fd = open_temp("atomic");
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  loff_t pos = 0;
  // The statement runs in the child, so the interrupt context it enters never touches this
  // process.
  EXPECT_DEATH(
      {
        irq_enter();
        fs_ops_host.write(file, "x", 1, &pos);
      },
      "sleeping function called from invalid context at .*fs.cc");
  // The table that always fails does no I/O, yet it must make the same context check; otherwise a
  // test using it would miss a caller that holds a spinlock.
  EXPECT_DEATH(
      {
        spinlock_t lock;
        spin_lock(&lock);
        fs_ops_fail_eio.fallocate(file, FALLOC_FL_ZERO_RANGE, 0, 1);
      },
      "sleeping function called from invalid context at .*fs.cc");
  fput(file);
}

// Plain variables, written by whichever thread drops the last reference. The test reads them only
// after joining the threads, which orders the accesses.
int release_calls;
struct inode *released_inode;
struct file *released_file;
int count_release(struct inode *inode, struct file *file) {
  release_calls++;
  released_inode = inode;
  released_file = file;
  return 0;
}

// Two threads share one file: each takes and drops references around its own writes, and the
// last one to let go, whichever it is, releases the file and closes its descriptor.
TEST_F(FsTest, SharedFileIsReleasedOnceByTheLastReference) {
  int fd = open_temp("shared");
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  // Static, because the file points at the table rather than owning a copy and uses it until its
  // release. Only the release method differs from the host table, and count_release closes
  // nothing, so the closed descriptor checked below must be the work of fput.
  static struct file_operations counting;
  counting = fs_ops_host;
  counting.release = count_release;
  file_set_ops(file, &counting);
  release_calls = 0;
  // Saved now, as the file may not be touched once its last reference is gone.
  int host_fd = file->f_host_fd;

  const int per_thread = 500;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    // The reference is taken here and not inside the thread: the test drops its own before the
    // threads start work, so a thread that took its reference later could find the file released.
    struct file *mine = get_file(file);
    threads.emplace_back([mine, t, &go] {
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < per_thread; i++) {
        struct file *ref = get_file(mine);
        char c = (char)('a' + t);
        // Thread 0 writes 'a' at even offsets and thread 1 writes 'b' at odd ones. They never
        // overlap, so the 1000 bytes read "abab..." however the threads interleave.
        loff_t pos = (loff_t)(i * 2 + t);
        EXPECT_EQ(ref->f_op->write(ref, &c, 1, &pos), 1);
        fput(ref);
        EXPECT_GE(file_count(mine), 1);
      }
      fput(mine);
    });
  }
  // One reference of the test's own plus one for each thread. The count is exact because both
  // threads are still waiting for go.
  EXPECT_EQ(file_count(file), 3);
  fput(file);
  go = true;
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(release_calls, 1);
  EXPECT_EQ(released_inode, nullptr);
  errno = 0;
  EXPECT_EQ(fcntl(host_fd, F_GETFD), -1) << "the duplicate descriptor must be closed";
  EXPECT_EQ(errno, EBADF);
  std::string want;
  for (int i = 0; i < per_thread; i++)
    want += "ab";
  // Asks for one byte more than expected, so a file that grew too long fails the comparison too.
  EXPECT_EQ(read_back(fd, want.size() + 1, 0), want);

  // A device file is released with its inode, once, by the last of several references.
  struct inode inode = {MKDEV(120, 3), WRITE_LIFE_NOT_SET};
  struct file *dev = alloc_file(&inode, O_RDWR, &counting);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
  EXPECT_EQ(file_inode(dev), &inode);
  EXPECT_EQ(iminor(file_inode(dev)), 3u);
  // With two references the first fput must leave the release count at 1, and only the second may
  // raise it to 2.
  get_file(dev);
  fput(dev);
  EXPECT_EQ(release_calls, 1);
  fput(dev);
  EXPECT_EQ(release_calls, 2);
  EXPECT_EQ(released_inode, &inode);
  EXPECT_EQ(released_file, dev);
}

// A task of another process reaches that process's descriptor and memory, not this one's.
char remote_buf[16] = "parent's bytes";

TEST_F(FsTest, AnotherProcessesDescriptorAndMemory) {
  int fd = open_temp("remote");
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child changes its own copy of remote_buf, which after the fork has the same address as the
  // parent's but different content. It opens the file itself, sends the descriptor number, then
  // waits for a byte before sending its buffer back, so the parent's transfers are finished by
  // then. It leaves with _exit so that none of the test's cleanup runs twice.
  if (child == 0) {
    memcpy(remote_buf, "child's bytes!!", 16);
    int cfd = open(paths.back().c_str(), O_RDWR);
    char c;
    if (write(to_parent[1], &cfd, sizeof(cfd)) != sizeof(cfd))
      _exit(1);
    if (read(to_child[0], &c, 1) != 1)
      _exit(1);
    if (write(to_parent[1], remote_buf, sizeof(remote_buf)) != sizeof(remote_buf))
      _exit(1);
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that exits early ends the read below
  // with 0 bytes instead of leaving it waiting.
  close(to_child[0]);
  close(to_parent[1]);
  int cfd = -1;
  ASSERT_EQ(read(to_parent[0], &cfd, sizeof(cfd)), (ssize_t)sizeof(cfd));
  ASSERT_GE(cfd, 0);

  // Borrowing another process's descriptor needs the right to trace it.
  int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
  int probe = pidfd < 0 ? -1 : (int)syscall(SYS_pidfd_getfd, pidfd, cfd, 0);
  // Saved at once, because the close, kill and waitpid that follow may overwrite errno before the
  // skip message uses it.
  int probe_errno = errno;
  if (probe >= 0)
    close(probe);
  if (probe < 0) {
    if (pidfd >= 0)
      close(pidfd);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "cannot borrow a child's descriptor here: " << strerror(probe_errno);
  }

  struct files_struct remote_files = {child, pidfd};
  struct mm_struct remote_mm = {child, pidfd};
  struct files_struct *own_files = current->files;
  struct mm_struct *own_mm = current->mm;
  // From this point the calling task counts as the child: fget looks cfd up in the child's
  // descriptors, and remote_buf, though named in this process, is an address in the child's
  // memory. A null file is carried along as -1 and asserted only after both pointers are restored.
  current->files = &remote_files;
  current->mm = &remote_mm;
  struct file *file = fget(cfd);
  loff_t pos = 0;
  ssize_t wrote = file ? file->f_op->write(file, remote_buf, 15, &pos) : -1;
  // Puts new bytes at offset 100 through the test's descriptor, so the read brings the child
  // something its buffer did not hold before. Fifteen bytes from 100 leave the position at 115.
  ASSERT_EQ(pwrite(fd, "fresh contents!", 15, 100), 15);
  pos = 100;
  ssize_t got = file ? file->f_op->read(file, remote_buf, 15, &pos) : -1;
  current->files = own_files;
  current->mm = own_mm;

  ASSERT_NE(file, nullptr);
  EXPECT_EQ(wrote, 15);
  EXPECT_EQ(read_back(fd, 15, 0), "child's bytes!!");
  EXPECT_EQ(got, 15);
  EXPECT_EQ(pos, 115);
  EXPECT_STREQ(remote_buf, "parent's bytes") << "this process's memory must be left alone";
  char c = 'x';
  // Releases the child, which answers with its buffer as it stands after the read.
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  char child_view[16] = {};
  ASSERT_EQ(read(to_parent[0], child_view, sizeof(child_view)), (ssize_t)sizeof(child_view));
  EXPECT_EQ(std::string(child_view, 15), "fresh contents!");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fput(file);
  close(pidfd);
  close(to_child[1]);
  close(to_parent[0]);
}

// Whether this process maps the file at `path`: reads of it are served from a mapping.
bool mapped_here(const std::string &path) {
  return read_file("/proc/self/maps").find(path) != std::string::npos;
}

TEST_F(FsTest, ReadsEndWhereTheFileEndsAsOtherDescriptorsChangeIt) {
  int fd = open_temp("resized");
  std::string data(8 * PAGE_SIZE, '\0');
  // The letters run from 'a' to 'w' and never reach 'x', the filler of the read buffer below, so
  // untouched bytes cannot pass for file data.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (char)('a' + i % 23);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  // Each step changes the file through the test's own descriptor, then reads through the file
  // what a pread of the descriptor gives, leaving the rest of the buffer alone.
  struct {
    const char *what;
    off_t size;  // -1: left as it is
    loff_t pos;
    size_t len;
  } steps[] = {
      {"within the file", -1, 100, 2 * PAGE_SIZE},
      {"within the file again", -1, 3 * PAGE_SIZE, PAGE_SIZE},
      {"cut inside the read's last page", 3 * PAGE_SIZE + 300, PAGE_SIZE, 2 * PAGE_SIZE + 1000},
      {"across the end", -1, 3 * PAGE_SIZE, PAGE_SIZE},
      {"at the end", -1, 3 * PAGE_SIZE + 300, 10},
      {"past the end", -1, 5 * PAGE_SIZE, PAGE_SIZE},
      {"cut at a page", 2 * PAGE_SIZE, 100, 2 * PAGE_SIZE},
      {"grown with a hole", 6 * PAGE_SIZE + 5, PAGE_SIZE, 5 * PAGE_SIZE},
      {"emptied", 0, 0, PAGE_SIZE},
      {"grown again", 3 * PAGE_SIZE, PAGE_SIZE / 2, 4 * PAGE_SIZE},
  };
  for (const auto &step : steps) {
    if (step.size >= 0) {
      ASSERT_EQ(ftruncate(fd, step.size), 0) << step.what;
    }
    std::string got(step.len, 'x');
    loff_t pos = step.pos;
    ssize_t n = file->f_op->read(file, got.data(), step.len, &pos);
    std::string want = read_back(fd, step.len, step.pos);
    ASSERT_EQ(n, (ssize_t)want.size()) << step.what;
    EXPECT_EQ(got.substr(0, (size_t)n), want) << step.what;
    // Everything beyond the returned count must still be filler, so a copy that ran past the end
    // of the file is caught even when the count is right.
    EXPECT_EQ(got.substr((size_t)n), std::string(step.len - (size_t)n, 'x')) << step.what;
    EXPECT_EQ(pos, step.pos + n) << step.what;
  }
  // Where a fault can be caught the reads came from a mapping, which goes with the file.
  EXPECT_EQ(mapped_here(paths.back()), copy_guarded_usable());
  fput(file);
  // The test's descriptor is still open, so the mapping must have gone with the last fput.
  EXPECT_FALSE(mapped_here(paths.back()));
}

TEST_F(FsTest, ReadIntoABadBufferFailsAsPreadDoes) {
  int fd = open_temp("bad buffer");
  std::string data(4 * PAGE_SIZE, 'd');
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
  // Two pages, the second taken away: a read into both fills the first.
  char *area = (char *)mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(munmap(area + PAGE_SIZE, PAGE_SIZE), 0);
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  struct {
    const char *what;
    char *buf;
    size_t len;
  } cases[] = {
      {"unmapped", area + PAGE_SIZE, PAGE_SIZE},
      {"running into an unmapped page", area, 2 * PAGE_SIZE},
  };
  for (const auto &c : cases) {
    loff_t pos = 0;
    // The expected result is taken from the host, as a count or a negative errno, because a read
    // that runs into the missing page may be partial.
    ssize_t want = pread(fd, c.buf, c.len, 0);
    if (want < 0)
      want = -errno;
    // Wipes what the pread just stored, so the bytes compared below can only come from the file's
    // own read.
    memset(area, 0, PAGE_SIZE);
    EXPECT_EQ(file->f_op->read(file, c.buf, c.len, &pos), want) << c.what;
    if (want > 0) {
      EXPECT_EQ(std::string(area, (size_t)want), data.substr(0, (size_t)want)) << c.what;
    }
  }
  fput(file);
  munmap(area, PAGE_SIZE);
}

// Readers race a thread that cuts the file short and grows it back, again and again: no read
// faults the process, and each gives a whole count of the file's bytes or the zeros of a cut.
TEST_F(FsTest, ReadsRacingTruncatesNeitherFaultNorTear) {
  constexpr size_t pages = 16;
  int fd = open_temp("shrinking");
  std::string data(pages * PAGE_SIZE, '\0');
  // Values run from 1 to 251 and never include 0, so a zero in a read can only come from a stretch
  // that was cut and not yet rewritten.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (char)(1 + i % 251);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
  struct file *file = fget(fd);
  ASSERT_NE(file, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, short_reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&, t] {
      std::string buf(3 * PAGE_SIZE, '\0');
      for (unsigned n = 0; !stop.load(); n++) {
        // Spreads the readers over pages 0 to 13 with a start that is usually unaligned: for n = 3
        // and t = 1, (21 + 5) % 14 = 12, so the read starts 3 bytes into page 12.
        loff_t start = (loff_t)((n * 7 + (unsigned)t * 5) % (pages - 2)) * PAGE_SIZE + n % 512;
        loff_t pos = start;
        ssize_t got = file->f_op->read(file, buf.data(), buf.size(), &pos);
        if (got < 0 || (size_t)got > buf.size())
          bad++;
        for (ssize_t i = 0; i < got; i++) {
          char c = buf[(size_t)i];
          // The index stays inside data because the file never grows beyond those 16 pages. One
          // wrong byte is enough to count the read as bad.
          if (c != 0 && c != data[(size_t)start + (size_t)i]) {
            bad++;
            break;
          }
        }
        reads++;
        if (got < (ssize_t)buf.size())
          short_reads++;
      }
    });
  for (int round = 0; round < 400; round++) {
    // The cut moves through the file and is often inside a page: round 5 leaves 5 pages + 1400
    // bytes, round 0 leaves nothing. The yield gives readers a chance to run before the whole
    // content is written back.
    ASSERT_EQ(ftruncate(fd, (off_t)((round % pages) * PAGE_SIZE + (round % 3) * 700)), 0);
    sched_yield();
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
  }
  // The readers rely on the test's single reference, so they must be stopped and joined before the
  // fput.
  stop = true;
  for (auto &r : readers)
    r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(short_reads.load(), 0) << "the reads never met a cut file";
  fput(file);
}

}  // namespace

/*
 * Sends the session control commands through an open control-device handle and checks both what
 * comes back in the record and what stays behind in the driver. A typical test makes origins,
 * takes a footprint, starts sessions, writes through the mounted file system, stops the sessions
 * and expects the footprint to be the same again. Sessions take the lowest free id, which is why a
 * test on a freshly loaded module can expect id 1 first. Commands, worker queues and the kernel
 * log are shared state, so tests clear the log before they look for a new line. The fixture's
 * final unload must succeed, so handles on snapshot devices have to be closed by then.
 */
#include "control/ioctl_session.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "clone/replica.h"
#include "control/module.h"
#include "cow/cow_block.h"
#include "cow/cow_request.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/super.h"
#include "store/io_queue.h"
#include "store/spbm.h"

namespace {

// Arguments that the format does not name are ignored, so a text with two numbers leaves c at 0.
// The result is cut at 511 bytes.
std::string fmt(const char *format, long a, long b = 0, long c = 0) {
  char buf[512];
  snprintf(buf, sizeof(buf), format, a, b, c);
  return buf;
}

using origin = agent_origin;

using request_ptr = std::unique_ptr<struct snap_shot_request>;

// What a start may leave behind.
struct footprint {
  // count reads the global counter while listed asks the session registry, so a session dropped
  // from one but not from the other shows up as a difference.
  int count, listed, clones;
  // These are totals for the whole platform, not for one origin: a page or bio leaked through
  // another disk also breaks the comparison.
  long pages, bios, queued;
  // The request function of the origin's queue: cow_request while a session hooks the origin, the
  // disk's own function otherwise.
  make_request_fn *fn;
  bool operator==(const footprint &) const = default;
};

// The agent's view: a control-device handle and origins made of memory disks whose first
// partition carries a mounted file system.
class SessionCommandTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    load();
  }

  // The order matters. Snapshot handles that a test left open are closed first, because a session
  // whose device is open cannot be stopped and the unload below would then fail. Sessions still
  // running are stopped by the unload, so a test need not stop its own.
  void TearDown() override {
    // Tests raise the clock speed without putting it back, so it is reset here for whatever runs
    // next.
    platform_set_clock_speed(1);
    for (struct blockio *h : opened)
      blockio_close(h);
    agent_close(&agent_);
    EXPECT_EQ(agent_unload(&agent_), 0);
    EXPECT_EQ(session_count, 0);
    AgentFixture::TearDown();
  }

  // An origin on the first partition of a disk in memory, or over an image at `image`.
  origin add_origin(unsigned int blocksize = 4096, bool mount = true, const char *image = nullptr) {
    return AgentFixture::add_origin(partition_origin(blocksize, mount, image));
  }

  static request_ptr request(const origin &o, const std::string &backing,
                             int mode = USER_SPACE_FILE) {
    // make_unique zeroes the record, so id and active_sessions start at 0 and a value found there
    // later was written by the test or by the driver.
    request_ptr ssr = std::make_unique<struct snap_shot_request>();
    ssr->major = (int)MAJOR(o.dev);
    ssr->minor = (int)MINOR(o.dev);
    ssr->mode = mode;
    snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/%s1", sim_disk_name(o.disk));
    snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing.c_str());
    return ssr;
  }

  int cmd(unsigned int code, struct snap_shot_request *ssr) { return command(code, ssr); }

  int start(struct snap_shot_request *ssr) { return cmd(IOCTL_START_SX2, ssr); }

  // Sends only the id; the rest of the record is zero. The driver answers with the stored backing
  // name in the same record, and it is copied out whether or not the stop succeeded.
  int stop(int id, std::string *backing = nullptr) {
    request_ptr ssr = std::make_unique<struct snap_shot_request>();
    ssr->id = id;
    int ret = cmd(IOCTL_STOP_SX, ssr.get());
    if (backing)
      *backing = ssr->backing_file;
    return ret;
  }

  // A started session's id.
  int started(const origin &o, const std::string &backing) {
    request_ptr ssr = request(o, backing);
    // ASSERT macros need a void function, so a failed start is only recorded here. Callers assert
    // on the returned id to end the test.
    EXPECT_EQ(start(ssr.get()), 0);
    return ssr->id;
  }

  // The minor of a snapshot device is its session id. The handle is remembered in opened so that
  // TearDown closes it even if the test ends early.
  struct blockio *open_snapshot(int id) {
    struct blockio *h = blockio_open(MKDEV(SNX_BLK_MAJOR, id), FMODE_READ);
    EXPECT_FALSE(IS_ERR(h));
    opened.push_back(h);
    return h;
  }

  void close_snapshot(struct blockio *h) {
    // Forget the handle before closing it, or TearDown would close it a second time.
    std::erase(opened, h);
    blockio_close(h);
  }

  static make_request_fn *queue_fn(const origin &o) {
    return sim_disk_queue(o.disk)->make_request_fn;
  }

  // The values are positional and must follow the field order of footprint.
  static footprint trace(const origin &o) {
    return {session_count,
            get_cow_session_count(),
            atomic_read(&clone_count),
            platform_pages_in_use(),
            platform_bios_in_use(),
            cow_queued_pages(),
            queue_fn(o)};
  }

  static bool snapshot_exists(int id) {
    struct block_device *bdev = bdget(MKDEV(SNX_BLK_MAJOR, id));
    if (!bdev)
      return false;
    // The name is compared as well, so a device found under that number counts only if it is
    // called snx followed by the id. The reference is dropped after the name has been read through
    // it.
    bool named = std::string(bdev->bd_disk->disk_name) == "snx" + std::to_string(id);
    bdput(bdev);
    return named;
  }

  // The registered session of `id`, read under workLock; valid while it stays registered.
  static struct cow_session *session(int id) {
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(id);
    up(&workLock);
    return cs;
  }

  // Writes one whole 4096-byte block, so with the default block size an offset of 3 * 4096 touches
  // just block 3, which is bit 3 of a session's cowed map.
  static void write_block(const origin &o, loff_t offset, char fill) {
    std::vector<char> data(4096, fill);
    EXPECT_EQ(simfs_write(o.fs, offset, data.data(), data.size()), 4096);
  }

  // Snapshot handles still open; close_snapshot() takes its handle out again.
  std::vector<struct blockio *> opened;
};

TEST_F(SessionCommandTest, StartHandsBackTheSessionAndStopRemovesIt) {
  origin o = add_origin();
  make_request_fn *own = queue_fn(o);
  // Taken before the first write and the start, so the comparison at the end covers everything the
  // session allocated.
  footprint before = trace(o);
  write_block(o, 0, 'o');
  request_ptr ssr = request(o, "/backup/a");
  // Lower bound for the time in the record: the start has to stamp a moment between t0 and the
  // clock reading made after it returns.
  long long t0 = ktime_get_real_seconds();

  ASSERT_EQ(start(ssr.get()), 0);
  EXPECT_EQ(ssr->id, 1);
  // The requested mode is kept and SESSION_STARTED is added to it.
  EXPECT_EQ(ssr->mode, USER_SPACE_FILE | SESSION_STARTED);
  EXPECT_EQ(ssr->active_sessions, 1);
  EXPECT_GE((long long)ssr->time, t0);
  EXPECT_LE((long long)ssr->time, ktime_get_real_seconds());
  EXPECT_LT(ssr->nsec_get_freez, 1000000000u);
  EXPECT_LT(ssr->nsec_froze, 1000000000u);
  // The two moments are compared as whole nanosecond counts because the nanosecond parts alone can
  // wrap. With 5 s 999999999 ns before and 6 s 1 ns after, the parts seem to go backwards, but
  // 6000000001 is above 5999999999.
  EXPECT_GE(ssr->sec_froze * 1000000000ull + ssr->nsec_froze,
            ssr->sec_get_freez * 1000000000ull + ssr->nsec_get_freez);
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_INFO,
      fmt("snx: INFO: starting new session on device:(%d,%d).\n", MAJOR(o.dev), MINOR(o.dev))));
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_INFO, fmt("snx: INFO: session started for device:(%d,%d) with session id: snx%d\n",
                         MAJOR(o.dev), MINOR(o.dev), 1)));
  EXPECT_TRUE(snapshot_exists(1));
  EXPECT_EQ(queue_fn(o), cow_request);
  EXPECT_EQ(session_count, 1);

  // An origin write goes on only once the old block waits, preserved, in the worker queue.
  struct cow_session *cs = session(1);
  ASSERT_NE(cs, nullptr);
  write_block(o, 4096, 'n');
  // No worker thread is run in this test, so the preserved block stays queued and can be counted.
  EXPECT_EQ(cow_queued_pages(), before.queued + 1);
  struct io_thread *iot = cs->thread_info->io_threads[0];
  EXPECT_EQ(atomic_read(&iot->bio_list_count), 1);
  // The write at offset 4096 hit block 1. The set bit is what keeps the next write to that block
  // from being preserved again.
  EXPECT_EQ(spbm_check_bit(cs->cowed, 1), 1);
  write_block(o, 4096, 'm');  // preserved once only
  EXPECT_EQ(cow_queued_pages(), before.queued + 1);

  std::string backing;
  klog_clear();
  ASSERT_EQ(stop(1, &backing), 0);
  // The stored name is the requested base followed by ".cow_snx" and the session id.
  EXPECT_EQ(backing, "/backup/a.cow_snx1");
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "snx: INFO: stopping snx session snx1.\n"));
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "snx: INFO: snx session snx1 stopped.\n"));
  EXPECT_FALSE(snapshot_exists(1));
  EXPECT_EQ(queue_fn(o), own);
  // The queued block was failed and freed with the session: no page or bio is left.
  EXPECT_EQ(trace(o), before);
}

// The cases fail for different reasons, yet the same result is expected of them: -1 with EPERM, an
// untouched id, an unchanged footprint, an unfrozen file system and no snapshot device.
TEST_F(SessionCommandTest, RefusedStartsLeaveNothingBehind) {
  origin o = add_origin();
  origin bare = add_origin(4096, false);
  // The super block of the mounted origin o, used for poking the block size and for reading the
  // freeze level.
  struct super_block *sb = simfs_super(o.fs);
  struct {
    const char *what;
    origin target;
    int major;  // 0: the target's
    int mode;
    unsigned long blocksize;  // poked into the mounted super block; 0: left alone
    std::vector<std::string> errors;
  } cases[] = {
      {"snapshot device",
       o,
       SNX_BLK_MAJOR,
       USER_SPACE_FILE,
       0,
       {"snx: ERROR: Can not take snapshot of Snexo Device!\n"}},
      {"nothing mounted",
       bare,
       0,
       USER_SPACE_FILE,
       0,
       {fmt("snx: ERROR: please check that the device (%d,%d) is mounted!\n", MAJOR(bare.dev),
            MINOR(bare.dev)),
        fmt("snx: ERROR: could not create new session for device:(%d,%d).\n", MAJOR(bare.dev),
            MINOR(bare.dev))}},
      {"block size above a page",
       o,
       0,
       USER_SPACE_FILE,
       8192,
       {fmt("snx: ERROR: unsupported block size 8192 on device (%d,%d).\n", MAJOR(o.dev),
            MINOR(o.dev))}},
      {"block size not in sectors",
       o,
       0,
       USER_SPACE_FILE,
       1000,
       {fmt("snx: ERROR: unsupported block size 1000 on device (%d,%d).\n", MAJOR(o.dev),
            MINOR(o.dev))}},
      {"no user-space file",
       o,
       0,
       0,
       0,
       {"snx: ERROR: Error: USER_SPACE_FILE was not set!\n",
        fmt("snx: ERROR: could not start new session for device:(%d,%d).\n", MAJOR(o.dev),
            MINOR(o.dev))}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    footprint before = trace(o);
    klog_clear();
    request_ptr ssr = request(c.target, "/backup/r", c.mode);
    if (c.major)
      ssr->major = c.major;
    // A marker value: it shows that a refused start writes no id into the record.
    ssr->id = 77;
    // The poked size may last only for the start, since later cases use the same mounted file
    // system. 8192 is larger than a 4096-byte page, and 1000 is not a whole number of 512-byte
    // sectors: one sector and 488 bytes over.
    unsigned long own = sb->s_blocksize;
    if (c.blocksize)
      sb->s_blocksize = c.blocksize;
    EXPECT_EQ(start(ssr.get()), -1);
    EXPECT_EQ(errno, EPERM);
    sb->s_blocksize = own;
    EXPECT_EQ(ssr->id, 77);
    EXPECT_EQ(ssr->active_sessions, 0);
    for (const std::string &e : c.errors)
      EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, e)) << e;
    EXPECT_EQ(trace(o), before);
    // A refusal must not leave the file system frozen, or later writes to it would block.
    EXPECT_EQ(sb_frozen_level(sb), SB_UNFROZEN);
    EXPECT_FALSE(snapshot_exists(1));
  }
  // The start without a user-space file got as far as hooking the origin; its stop unhooked it.
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "snx: INFO: Starting mapping.\n"));
  // The log is cleared at the top of each case, so these lines can only come from the last one:
  // the case without a user-space file has to stay at the end of the table. The minor expected
  // here is that of device 0 of the disk, not that of o.dev.
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, fmt("snx: INFO: Stopping mapping (%d,%d).\n",
                                               MAJOR(o.dev), MINOR(sim_disk_devt(o.disk, 0)))));
}

// A major or minor wider than its part of the device number would pack into another device: a
// snapshot device, or an origin under a name that is not its own. Each is no device at all, for
// the start and for the device lookup alike.
TEST_F(SessionCommandTest, DeviceNumbersThatDoNotFitNameNoDevice) {
  origin o = add_origin();
  // With this session running, a snapshot device 1 and a hooked origin exist, so a number that
  // wrongly packed into either would find something.
  ASSERT_EQ(started(o, "/backup/n"), 1);
  // A device number holds the major above a 20-bit minor. Major 0 with minor (ma << 20) | mi would
  // therefore pack into the origin's own number, and a major raised by 1 << 12 adds 1 << 32, which
  // falls out of a 32-bit number and leaves the same origin.
  const int ma = (int)MAJOR(o.dev), mi = (int)MINOR(o.dev);
  struct {
    const char *what;
    int major, minor;
  } cases[] = {
      {"snapshot device in the minor", 0, (SNX_BLK_MAJOR << 20) | 1},
      {"snapshot device past the major's bits", SNX_BLK_MAJOR + (1 << 12), 1},
      {"origin in the minor", 0, (ma << 20) | mi},
      {"origin past the major's bits", ma + (1 << 12), mi},
      {"negative major", -1, mi},
      {"negative minor", ma, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    footprint before = trace(o);
    klog_clear();
    request_ptr ssr = request(o, std::string("/backup/") + c.what);
    ssr->major = c.major;
    ssr->minor = c.minor;
    ssr->id = 77;
    EXPECT_EQ(start(ssr.get()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(ssr->id, 77);
    // A refused start still reports the count of running sessions, here the one started above.
    EXPECT_EQ(ssr->active_sessions, 1);
    // The messages show the numbers as they were sent, not as a packed device number would give
    // them back.
    for (const char *e : {"snx: ERROR: could not get block device info for (%d,%d).\n",
                          "snx: ERROR: please check that the device (%d,%d) is mounted!\n",
                          "snx: ERROR: could not create new session for device:(%d,%d).\n"})
      EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, fmt(e, c.major, c.minor))) << e;
    EXPECT_EQ(trace(o), before);
    EXPECT_FALSE(snapshot_exists(2));

    // The lookup gets the same bad numbers and must not find session 1 through them; the marker
    // stays in id.
    EXPECT_EQ(cmd(IOCTL_GET_SX_DEV, ssr.get()), -1);
    EXPECT_EQ(ssr->id, 77);
  }
  // The same lookup with the proper numbers finds the session, so the misses above are due to the
  // numbers alone.
  request_ptr own = request(o, "/backup/lookup");
  EXPECT_EQ(cmd(IOCTL_GET_SX_DEV, own.get()), 0);
  EXPECT_EQ(own->id, 1);
}

TEST_F(SessionCommandTest, SeventeenthSessionIsRefusedUntilOneStops) {
  // Each session gets an origin of its own, and both the id and the active count rise by one with
  // every start.
  std::vector<origin> running;
  for (int i = 0; i < SNX_MAX_SESSIONS; i++) {
    running.push_back(add_origin());
    request_ptr ssr = request(running.back(), "/backup/s" + std::to_string(i));
    ASSERT_EQ(start(ssr.get()), 0);
    EXPECT_EQ(ssr->id, i + 1);
    EXPECT_EQ(ssr->active_sessions, i + 1);
  }
  origin extra = add_origin();
  footprint before = trace(extra);
  request_ptr ssr = request(extra, "/backup/extra");
  // Neither a real id nor zero, so it shows whether the refusal writes to id.
  ssr->id = 99;
  EXPECT_EQ(start(ssr.get()), -1);
  EXPECT_EQ(ssr->id, 99);
  EXPECT_EQ(ssr->active_sessions, SNX_MAX_SESSIONS);
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_ERR,
      "snx: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n"));
  EXPECT_EQ(trace(extra), before);

  // Frees one place in the middle, so that reusing the lowest free id can be told from counting
  // on.
  ASSERT_EQ(stop(5), 0);
  // The very record that was refused is sent again. The 99 still in its id is not taken as a wish:
  // the driver overwrites it with 5.
  ASSERT_EQ(start(ssr.get()), 0);
  EXPECT_EQ(ssr->id, 5);  // the lowest free snapshot device
  EXPECT_EQ(ssr->active_sessions, SNX_MAX_SESSIONS);
}

TEST_F(SessionCommandTest, StartsAreRefusedAfterUnload) {
  origin o = add_origin();
  // With no session running the unload succeeds, and shutdown_requested then stays set until
  // snx_init() runs again. The null argument is fine because the unload handler does not use it.
  ASSERT_EQ(command(IOCTL_UNLOAD, nullptr), 0);
  footprint before = trace(o);
  request_ptr ssr = request(o, "/backup/u");
  EXPECT_EQ(start(ssr.get()), -1);
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_ERR, "snx: ERROR: Driver is currently not accepting new Snexo sessions request.\n"));
  EXPECT_EQ(trace(o), before);
}

TEST_F(SessionCommandTest, BackingFileOfARunningSessionIsRefusedWithIdMinusTwo) {
  origin a = add_origin();
  origin b = add_origin();
  ASSERT_EQ(started(a, "/backup/x"), 1);
  footprint before = trace(b);

  // Sends the full stored name of the running session, suffix included, as the base name for
  // another origin.
  request_ptr taken = request(b, "/backup/x.cow_snx1");
  EXPECT_EQ(start(taken.get()), -1);
  // In the other refusals tested here id keeps what was sent; -2 lets the caller tell a backing
  // file in use apart from them.
  EXPECT_EQ(taken->id, -2);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR,
                            "snx: ERROR: Backing file `/backup/x.cow_snx1' is already in use by "
                            "another active session.\n"));
  EXPECT_EQ(trace(b), before);

  // Only the stored, suffixed name counts: the same base name gets a name of its own.
  EXPECT_EQ(started(b, "/backup/x"), 2);
  std::string backing;
  EXPECT_EQ(stop(2, &backing), 0);
  EXPECT_EQ(backing, "/backup/x.cow_snx2");
}

// A base name that fills its field without a NUL is its first 4095 bytes. The stored name, that
// base followed by ".cow_snx1" in a field of the same size, keeps just those 4095 bytes: the same
// base sent again equals it.
TEST_F(SessionCommandTest, AnUnterminatedBackingFileIsItsFirst4095Bytes) {
  origin a = add_origin(), b = add_origin();
  request_ptr first = request(a, "");
  // Fills the field to its last byte, so no NUL ends the name.
  memset(first->backing_file, 'u', sizeof(first->backing_file));
  ASSERT_EQ(start(first.get()), 0);
  const std::string base(sizeof(first->backing_file) - 1, 'u');
  struct get_string gs = {};
  gs.id = first->id;
  ASSERT_EQ(command(IOCTL_GET_BACKING_FILE, &gs), 0);
  EXPECT_EQ(std::string(gs.string), base) << "the suffix finds no room";

  footprint before = trace(b);
  klog_clear();
  request_ptr second = request(b, "");
  memset(second->backing_file, 'u', sizeof(second->backing_file));
  EXPECT_EQ(start(second.get()), -1);
  EXPECT_EQ(second->id, -2);
  // The log keeps a line's first 1023 bytes.
  char logged[1024];
  // Cut to 1023 bytes just as the log line is. The text before the name takes 26 bytes, so 997
  // bytes of the name are compared and the closing words are not.
  snprintf(logged, sizeof(logged),
           "snx: ERROR: Backing file `%s' is already in use by another active session.\n",
           base.c_str());
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, logged));
  EXPECT_EQ(trace(b), before);
  // The length is given explicitly because the field holds no NUL at which a plain string
  // conversion could stop.
  EXPECT_EQ(std::string(second->backing_file, sizeof(second->backing_file)),
            std::string(sizeof(second->backing_file), 'u'))
      << "the record comes back as it was sent";
}

TEST_F(SessionCommandTest, StopOfAnIdWithoutSessionSucceedsSilently) {
  origin o = add_origin();
  ASSERT_EQ(started(o, "/backup/k"), 1);
  // 0 and -3 lie below the first id, 7 is not in use, and 300 is far beyond the one session
  // running. None of them may disturb session 1.
  for (int id : {0, 7, -3, 300}) {
    SCOPED_TRACE(id);
    klog_clear();
    request_ptr ssr = request(o, "/as/sent");
    ssr->id = id;
    EXPECT_EQ(cmd(IOCTL_STOP_SX, ssr.get()), 0);
    EXPECT_TRUE(klog_read().empty());
    // The active count is filled in even when there was nothing to stop, while the backing name is
    // left as it was sent.
    EXPECT_EQ(ssr->active_sessions, 1);
    EXPECT_STREQ(ssr->backing_file, "/as/sent");
  }
  EXPECT_EQ(session_count, 1);
}

TEST_F(SessionCommandTest, StopWhileTheSnapshotDeviceIsOpenKeepsTheSession) {
  origin o = add_origin();
  make_request_fn *own = queue_fn(o);
  ASSERT_EQ(started(o, "/backup/m"), 1);
  struct blockio *h = open_snapshot(1);
  // The refused stop sleeps between its attempts; the faster clock keeps the test short, and the
  // wait is measured in jiffies instead of real time.
  platform_set_clock_speed(1000);
  klog_clear();
  unsigned long j0 = jiffies;

  EXPECT_EQ(stop(1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_GE(jiffies - j0, 5000ul);  // five attempts, a second apart
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_ERR,
      "snx: ERROR: Can not stop mounted snx session snx1, please unmount and try again.\n"));
  EXPECT_EQ(session_count, 1);
  EXPECT_NE(session(1), nullptr);
  // The refused stop must leave a working snapshot, so a read through the handle that is still
  // open has to deliver a full block.
  std::vector<char> buf(4096);
  EXPECT_EQ(blockio_pread(h, buf.data(), buf.size(), 0), 4096);

  close_snapshot(h);
  EXPECT_EQ(stop(1), 0);
  EXPECT_EQ(queue_fn(o), own);
  EXPECT_FALSE(snapshot_exists(1));
}

TEST_F(SessionCommandTest, ThreadWaitTimeoutWaitsForAWorkerToAttach) {
  request_ptr ssr = std::make_unique<struct snap_shot_request>();
  // Names session 1 before it exists; the same record serves again once the session has been
  // started.
  ssr->id = 1;
  klog_clear();
  EXPECT_EQ(cmd(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), -1);  // no session: at once
  EXPECT_TRUE(klog_read().empty());

  origin o = add_origin();
  ASSERT_EQ(started(o, "/backup/t"), 1);
  struct cow_session *cs = session(1);
  complete(&cs->thread_info->io_thread_done);  // as an attaching worker does
  // A completion signalled beforehand lets one wait through without sleeping and is consumed by
  // it.
  EXPECT_EQ(cmd(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), 0);

  // That attachment was used up.
  platform_set_clock_speed(10000);
  // Nothing signals the completion this time, so the wait has to run its full length on the
  // sped-up clock.
  unsigned long j0 = jiffies;
  EXPECT_EQ(cmd(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), -1);
  EXPECT_GE(jiffies - j0, (unsigned long)SNX_THREAD_WAIT_JIFFIES);
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_ERR, "snx: ERROR: Backing thread for session 1 did not start after 30000 msecs!\n"));
  // The wait holds the session while it sleeps. The hold must be given back on timeout too,
  // because a stop waits until the holds are gone.
  EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(SessionCommandTest, StopWaitsForTheHoldOfAThreadWait) {
  origin o = add_origin();
  ASSERT_EQ(started(o, "/backup/h"), 1);
  struct cow_session *cs = session(1);

  // 1 stands for "not returned yet", since the commands themselves give 0 or -1.
  std::atomic<int> waited{1}, stopped{1};
  std::thread waiter([&] {
    request_ptr ssr = std::make_unique<struct snap_shot_request>();
    ssr->id = 1;
    waited = cmd(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get());
  });
  // The stop may begin only once the waiter has its hold; otherwise it could remove the session
  // before the wait finds it.
  while (get_users(cs) == 0)
    std::this_thread::yield();
  std::thread stopper([&] { stopped = stop(1); });
  // Reading cs from this thread is possible here because the waiter's hold keeps the session from
  // being freed.
  while (!is_shutdown(cs))
    std::this_thread::yield();
  // The stop is past the point of no return and waits for the hold; the session is still whole.
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_FALSE(snapshot_exists(1));
  // Wakes the waiter, which drops its hold as it returns, and that lets the stop finish. Without
  // this call the waiter would sleep until its timeout.
  complete(&cs->thread_info->io_thread_done);
  waiter.join();
  stopper.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(session_count, 0);
}

TEST_F(SessionCommandTest, NoThreadShutdownStopsOnlySessionsWithoutWorkers) {
  origin o = add_origin();
  ASSERT_EQ(started(o, "/backup/w"), 1);
  request_ptr ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = 1;

  struct cow_session *cs = session(1);
  // Setting the counter stands in for a running worker: the command has to return 0 and leave the
  // session without an error.
  atomic_set(&cs->thread_info->io_threads_started, 1);
  EXPECT_EQ(cmd(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), 0);
  EXPECT_EQ(session(1), cs);
  EXPECT_FALSE(is_error(cs));
  atomic_set(&cs->thread_info->io_threads_started, 0);

  // While its device is open the stop is refused: the failure and its text stay visible.
  struct blockio *h = open_snapshot(1);
  // The stop inside the command meets the open device and retries before it gives up, so the clock
  // is sped up.
  platform_set_clock_speed(1000);
  EXPECT_EQ(cmd(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), -1);
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_ERR, "snx: ERROR: snexo session snx1 had no threads running, shutting down!\n"));
  // An assertion, because the lines after it read through cs and must not run if the session is
  // gone.
  ASSERT_EQ(session(1), cs);
  EXPECT_TRUE(is_error(cs));
  EXPECT_STREQ(cs->errorMsg, "NO THREADS");
  close_snapshot(h);

  // The result is -1 although the stop now succeeds: it reports that the session had no threads,
  // not that stopping it failed.
  EXPECT_EQ(cmd(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), -1);
  EXPECT_EQ(session(1), nullptr);
  EXPECT_EQ(session_count, 0);
  EXPECT_FALSE(snapshot_exists(1));
  EXPECT_EQ(cmd(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), 0);  // no such session any more
}

TEST_F(SessionCommandTest, UnloadStopsSessionsUpToTheFirstBusyOne) {
  origin a = add_origin(), b = add_origin(), c = add_origin();
  make_request_fn *own = queue_fn(a);
  ASSERT_EQ(started(a, "/backup/1"), 1);
  ASSERT_EQ(started(b, "/backup/2"), 2);
  ASSERT_EQ(started(c, "/backup/3"), 3);
  // The middle session is made busy, so the result shows both a session stopped before it and one
  // not reached after it. The handle is closed in TearDown, which lets the final unload stop the
  // other two.
  open_snapshot(2);
  platform_set_clock_speed(1000);

  EXPECT_EQ(command(IOCTL_UNLOAD, nullptr), -1);
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "snx: INFO: snx session snx1 stopped.\n"));
  EXPECT_TRUE(klog_contains(
      LOGLEVEL_ERR,
      "snx: ERROR: Can not stop mounted snx session snx2, please unmount and try again.\n"));
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: could not stop all snx sessions!\n"));
  EXPECT_EQ(session(1), nullptr);
  EXPECT_NE(session(2), nullptr);
  // Session 3 is not busy itself. It survives because the unload goes through the sessions in
  // order and ends at the first one it cannot stop.
  EXPECT_NE(session(3), nullptr);
  EXPECT_EQ(session_count, 2);
  EXPECT_EQ(queue_fn(a), own);
  EXPECT_EQ(queue_fn(b), cow_request);
  EXPECT_EQ(queue_fn(c), cow_request);
}

TEST_F(SessionCommandTest, TwoSessionsOfOneOriginPreserveEachForItself) {
  origin o = add_origin();
  make_request_fn *own = queue_fn(o);
  footprint before = trace(o);
  ASSERT_EQ(started(o, "/backup/p"), 1);
  ASSERT_EQ(started(o, "/backup/q"), 2);
  struct cow_session *first = session(1), *second = session(2);
  // Each session tracks preserved blocks in a map of its own, while smrf is shared by the sessions
  // of the origin.
  EXPECT_NE(first->cowed, second->cowed);
  EXPECT_EQ(first->smrf, second->smrf);

  write_block(o, 3 * 4096, 'w');
  // A single write queues two pages, one old copy for each session.
  EXPECT_EQ(cow_queued_pages(), before.queued + 2);
  EXPECT_EQ(spbm_check_bit(first->cowed, 3), 1);
  EXPECT_EQ(spbm_check_bit(second->cowed, 3), 1);

  ASSERT_EQ(stop(1), 0);
  EXPECT_EQ(queue_fn(o), cow_request);  // the second session still needs the hook
  // Block 5 was not written before, so its bit can only come from this write, made after the first
  // session was freed.
  write_block(o, 5 * 4096, 'v');
  EXPECT_EQ(spbm_check_bit(second->cowed, 5), 1);
  ASSERT_EQ(stop(2), 0);
  EXPECT_EQ(queue_fn(o), own);
  EXPECT_EQ(trace(o), before);
}

TEST_F(SessionCommandTest, RecordThatCannotBeHandedBackStopsTheSessionAgain) {
  origin o = add_origin();
  footprint before = trace(o);
  // Rounds the size up to whole 4096-byte pages, because mprotect works on pages. A record of 5000
  // bytes would give 9095 & ~4095, which is 8192.
  size_t len = (sizeof(struct snap_shot_request) + 4095) & ~4095ul;
  void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  request_ptr ssr = request(o, "/backup/ro");
  memcpy(mem, ssr.get(), sizeof(*ssr));
  // The record stays readable, so the request itself gets through; only writing the answer back
  // into it can fail.
  ASSERT_EQ(mprotect(mem, len, PROT_READ), 0);

  // The start gets as far as a running session before the copy fails. The caller would not learn
  // its id, so the driver stops it again, as the log and the footprint show.
  EXPECT_EQ(start((struct snap_shot_request *)mem), -1);
  EXPECT_TRUE(
      klog_contains(LOGLEVEL_ERR, "snx: ERROR: Could not copy snapshot request to user space.\n"));
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "snx: INFO: snx session snx1 stopped.\n"));
  EXPECT_EQ(trace(o), before);
  EXPECT_FALSE(snapshot_exists(1));
  munmap(mem, len);
}

TEST_F(SessionCommandTest, StartsAndStopsRaceOnDifferentOrigins) {
  constexpr int threads = 4, rounds = 15;
  std::vector<origin> mine;
  for (int t = 0; t < threads; t++)
    mine.push_back(add_origin());
  // The counts cover the whole platform, so the trace of one origin checks them for the others
  // too. Only the request function is particular to mine[0], hence the loop at the end.
  footprint before = trace(mine[0]);
  std::atomic<int> failures{0};

  std::vector<std::thread> agents;
  for (int t = 0; t < threads; t++) {
    // t is captured by value because the loop variable changes while the threads run.
    agents.emplace_back([&, t] {
      for (int r = 0; r < rounds; r++) {
        std::string base = "/backup/race" + std::to_string(t);
        request_ptr ssr = request(mine[t], base);
        if (start(ssr.get()) != 0) {
          // Threads only count their failures; the total is checked once after the joins.
          failures++;
          continue;
        }
        std::vector<char> data(4096, (char)r);
        // r % 8 keeps the writes within the first eight blocks: rounds 0 to 7 use blocks 0 to 7,
        // and rounds 8 to 14 use blocks 0 to 6 again.
        if (simfs_write(mine[t].fs, (r % 8) * 4096, data.data(), data.size()) != 4096)
          failures++;
        std::string backing;
        // Ids depend on how the threads interleave, so the expected name is built from the id that
        // this start returned.
        if (stop(ssr->id, &backing) != 0 || backing != base + ".cow_snx" + std::to_string(ssr->id))
          failures++;
      }
    });
  }
  for (std::thread &a : agents)
    a.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(trace(mine[0]), before);
  for (origin &o : mine)
    EXPECT_NE(queue_fn(o), cow_request);
}

// Completions of a file-backed disk run in interrupt context on the platform's own threads:
// everything the sessions hand them must finish there without sleeping.
TEST_F(SessionCommandTest, FileBackedOriginCompletesInInterruptContext) {
  origin o = add_origin(4096, true, (dir_ + "/origin.img").c_str());
  ASSERT_NE(o.disk, nullptr);
  footprint before = trace(o);
  write_block(o, 0, 'a');

  ASSERT_EQ(started(o, "/backup/f"), 1);
  for (int b = 0; b < 8; b++)
    write_block(o, b * 4096, 'b');
  // Eight different blocks give eight preserved pages. No worker takes them, so the stop below has
  // to release them.
  EXPECT_EQ(cow_queued_pages(), before.queued + 8);

  // Blocks never written since the snapshot are read from the origin.
  struct blockio *h = open_snapshot(1);
  // Block 10 was written neither before nor after the start, so the snapshot must show it as
  // zeros.
  std::vector<char> buf(4096), zeros(4096, 0);
  EXPECT_EQ(blockio_pread(h, buf.data(), buf.size(), 10 * 4096), 4096);
  EXPECT_EQ(buf, zeros);
  close_snapshot(h);

  ASSERT_EQ(stop(1), 0);
  EXPECT_EQ(trace(o), before);
}

}  // namespace

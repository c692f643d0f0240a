/*
 * Drives loading, removal and command dispatch of the control device through the ctl_* calls,
 * which stand where an agent's open, ioctl and close would. One fixture gives each test an empty
 * log and no injected allocation faults; a second one adds a loaded module and an open handle.
 * Outcomes are read in three places: the call's result with errno, the kernel log, and module
 * globals such as `users`, `shutdown_requested` and the two caches. That state outlives a single
 * test, so teardown closes the handles first and then removes the module, which refuses to go
 * while a handle is open.
 */
#include "control/module.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cow/change_record.h"
#include "host/ctl.h"
#include "platform/printk.h"
#include "store/extent.h"

namespace {

// These are whole log lines, with prefix, level and newline, because log_position compares the
// complete text. A changed message or version number in the driver has to be changed here too.
const char kLoaded[] = "snx: INFO: snx driver loaded: 4.18.414 152, NR_CPUS: 8192\n";
const char kShutdown[] = "snx: INFO: snx driver has been shutdown.\n";
const char kUnloaded[] = "snx: INFO: driver unloaded.\n";
const char kNotFound[] = "snx: ERROR: ioctl command not found.\n";
const char kSomethingFailed[] = "snx: ERROR: snx_init: something failed!\n";
const char kOutOfDate[] =
    "snx: ERROR: The snexo or vorta-agent making this snapshot request is out of date. Please "
    "update to the latest version.\n";
const char kVersionCopy[] = "snx: ERROR: Could not copy version info to user space.\n";

// Counts messages at error level or worse: kernel levels grow less severe as their number rises,
// hence the `<=`. Tests expecting 0 or 1 here also catch errors they do not know by text.
size_t errors_logged() {
  size_t n = 0;
  for (const klog_entry &e : klog_read())
    n += e.level <= LOGLEVEL_ERR;
  return n;
}

// Index of the first message with this text, or -1.
long log_position(const char *text) {
  // One snapshot is searched, so an index is its place in the log at that moment. Two indexes may
  // be compared for order as long as the log is not cleared in between.
  std::vector<klog_entry> log = klog_read();
  for (size_t i = 0; i < log.size(); i++)
    if (log[i].text == text)
      return (long)i;
  return -1;
}

// A page of user memory that is readable only, and one that no longer exists after it.
struct user_pages {
  char *base;
  user_pages() {
    // Both pages are mapped together so that the address right after the first page is known to be
    // one this mapping owned. Unmapping the second page then leaves a hole there, and a record
    // that starts near the end of the first page runs into it.
    base = (char *)mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    munmap(base + PAGE_SIZE, PAGE_SIZE);
    mprotect(base, PAGE_SIZE, PROT_READ);
  }
  // Only the first page is released, since the second went in the constructor.
  ~user_pages() { munmap(base, PAGE_SIZE); }
  char *read_only() const { return base; }
  char *unmapped() const { return base + PAGE_SIZE; }
};

// Base fixture for tests that load the module themselves, or expect the load to fail. A test may
// end with the module loaded or not; teardown copes with both.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klog_clear();
    alloc_fault_clear();
  }
  // Handles go before the module, because removal returns -EBUSY while one is open. Faults are
  // cleared at the end so that none armed by this test reaches the next one.
  void TearDown() override {
    for (int h : handles)
      ctl_close(h);
    if (snx_module_loaded()) {
      EXPECT_EQ(snx_module_unload(), 0);
    }
    alloc_fault_clear();
  }
  int open_ctl() {
    int h = ctl_open();
    EXPECT_GE(h, 0) << strerror(errno);
    handles.push_back(h);
    return h;
  }
  // A test that closes a handle early must do it here: erasing the number keeps TearDown from
  // closing it a second time.
  void close_ctl(int h) {
    EXPECT_EQ(ctl_close(h), 0);
    std::erase(handles, h);
  }
  std::vector<int> handles;
};

// Fixture for tests that need a ready module. `ctl` is also in `handles`, so it is closed in
// teardown unless the test closes it through close_ctl.
class LoadedModule : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The fatal form leaves SetUp at once when the load fails, so no handle is opened on a missing
    // device.
    ASSERT_EQ(snx_module_load(), 0);
    ctl = open_ctl();
  }
  int ctl = -1;
};

TEST_F(ModuleTest, ModuleInformation) {
  EXPECT_STREQ(THIS_MODULE->name, "snxdriver");
  EXPECT_STREQ(THIS_MODULE->description, "Linux Snexo Driver");
  EXPECT_STREQ(THIS_MODULE->version, "4.18.414 build 152");
  EXPECT_EQ(cow_file_opts.owner, THIS_MODULE);
}

// Three rounds show that a removal leaves nothing that hinders the next load. Round 1 also sends
// Unload before the removal, so round 2 loads after a double run of the unload sequence.
TEST_F(ModuleTest, LoadUnloadLoad) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    klog_clear();
    ASSERT_EQ(snx_module_load(), 0);
    EXPECT_EQ(snx_module_load(), -EEXIST);
    EXPECT_EQ(klog_count(LOGLEVEL_INFO, kLoaded), 1u);
    ASSERT_NE(record_cache, nullptr);
    EXPECT_STREQ(kmem_cache_name(record_cache), "cdp_record_cache");
    EXPECT_NE(extent_node_cache(), nullptr);
    // From round 1 on this is a real check: the previous removal ran the unload sequence, which
    // set the flag to 1, so the load must have put it back to 0.
    EXPECT_EQ(atomic_read(&shutdown_requested), 0) << "a reload accepts sessions again";

    int h = open_ctl();
    struct version_info vi = {};
    EXPECT_EQ(ctl_ioctl(h, IOCTL_GET_VERSION, &vi), 0);
    EXPECT_EQ(vi.maint, 414u);
    if (round == 1) {
      EXPECT_EQ(ctl_ioctl(h, IOCTL_UNLOAD, nullptr), 0) << "removal after Unload";
    }
    close_ctl(h);

    ASSERT_EQ(snx_module_unload(), 0);
    EXPECT_EQ(snx_module_unload(), -ENOENT);
    EXPECT_EQ(klog_count(LOGLEVEL_INFO, kUnloaded), 1u);
    // The log is cleared at the start of each round, so the count is per round: one line from
    // removal, plus one from the Unload command in round 1.
    EXPECT_EQ(klog_count(LOGLEVEL_INFO, kShutdown), round == 1 ? 2u : 1u);
    EXPECT_EQ(record_cache, nullptr);
    EXPECT_EQ(extent_node_cache(), nullptr);
    EXPECT_EQ(errors_logged(), 0u);
    EXPECT_EQ(ctl_open(), -1);
    EXPECT_EQ(errno, ENXIO) << "the control device went with the module";
  }
}

TEST_F(ModuleTest, LoadFailsWithoutTheExtentCache) {
  alloc_fault_add({ALLOC_CACHE_CREATE, "zt_extent_node", 0, -1});
  EXPECT_EQ(snx_module_load(), -1);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Failed to initialize spbm slabs!\n"));
  // The general failure line is absent here but expected when registering the device fails. The
  // extent cache is the first thing the load creates, so there is nothing to undo.
  EXPECT_FALSE(klog_contains(LOGLEVEL_ERR, kSomethingFailed)) << "nothing else existed yet";
  EXPECT_FALSE(klog_contains(LOGLEVEL_INFO, kLoaded));
  EXPECT_EQ(record_cache, nullptr);
  EXPECT_FALSE(snx_module_loaded());
  EXPECT_EQ(ctl_open(), -1);
  EXPECT_EQ(errno, ENXIO);
}

// The record cache is optional for loading, unlike the extent cache: its failure is logged,
// `record_cache` stays null, and commands and removal must still work.
TEST_F(ModuleTest, LoadGoesOnWithoutTheRecordCache) {
  alloc_fault_add({ALLOC_CACHE_CREATE, "cdp_record_cache", 0, -1});
  ASSERT_EQ(snx_module_load(), 0);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Could not create cdp record cache.\n"));
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, kLoaded));
  EXPECT_EQ(record_cache, nullptr);
  int h = open_ctl();
  struct version_info vi = {};
  EXPECT_EQ(ctl_ioctl(h, IOCTL_GET_VERSION, &vi), 0);
  EXPECT_EQ(vi.build, 152u);
  close_ctl(h);
  EXPECT_EQ(snx_module_unload(), 0);
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, kUnloaded));
}

TEST_F(ModuleTest, LoadFailsWhenTheMajorIsTakenAndLeavesNothing) {
  static const struct file_operations squatter = {};
  // Occupies just minor 200 of the control major. That is enough to make the load fail, as the
  // module's SNX_CTL_MINORS (256) minors from 0 would include it, while minor 0 stays free for the
  // ctl_open check below.
  ASSERT_EQ(__register_chrdev(SNX_CTL_MAJOR, 200, 1, "squatter", &squatter), 0);
  EXPECT_EQ(snx_module_load(), -1);
  long refused = log_position("snx: ERROR: Could not register char device.\n");
  ASSERT_GE(refused, 0);
  // The order matters: the specific cause is logged first, then the general line, once.
  EXPECT_GT(log_position(kSomethingFailed), refused);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, kSomethingFailed), 1u);
  EXPECT_EQ(record_cache, nullptr);
  EXPECT_EQ(extent_node_cache(), nullptr);
  EXPECT_FALSE(snx_module_loaded());
  EXPECT_EQ(ctl_open(), -1) << "minor 0 is nobody's";
  EXPECT_EQ(errno, ENXIO);

  __unregister_chrdev(SNX_CTL_MAJOR, 200, 1, "squatter");
  // This second load is left in place; TearDown removes it.
  EXPECT_EQ(snx_module_load(), 0) << "the failed load left nothing in the way";
  EXPECT_NE(extent_node_cache(), nullptr);
}

TEST_F(LoadedModule, CodesOutsideTheTableAreRefused) {
  // Near misses of real codes, each differing in one or more fields. GetSXList is 0x40482a17:
  // write, size 0x48 (72), type 0x2a, number 0x17 (23). The first row has size 0x18 (24) instead
  // and must be refused, so a dispatcher that looked at the number alone would fail here.
  const struct {
    unsigned int code;
    const char *what;
  } unknown[] = {
      {0x40182a17, "GetSXList's number with other size bits"},
      {0x40202a20, "GetVersion's number with the size of version_info"},
      {0x40002a20, "GetVersion's number without size bits"},
      {0x80082a20, "GetVersion's code as a read"},
      {0xc0082a20, "GetVersion's code as read-write"},
      {0x40082b20, "GetVersion's code of another type"},
      {0x71492a15, "StartSX's number with one more size bit"},
      {0x40052a23, "Unload's number with other size bits"},
      {0x40042a18, "number 24"},
      {0x71482a18, "number 24 with a snap_shot_request's size"},
      {0x40082a18, "number 24 with a pointer's size"},
      {0, "zero"},
      {0xffffffff, "all ones"},
  };
  for (const auto &c : unknown) {
    SCOPED_TRACE(c.what);
    klog_clear();
    struct version_info vi;
    // The fill pattern shows whether a handler wrote to the record; zeroes could be mistaken for
    // an untouched one.
    memset(&vi, 0xee, sizeof(vi));
    errno = 0;
    EXPECT_EQ(ctl_ioctl(ctl, c.code, &vi), -1);
    // The dispatcher's -1 comes out of ctl_ioctl as -1 with errno 1, which is EPERM. It is
    // therefore the same errno a handler's own -1 gives, and the log line is what tells the two
    // apart.
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, kNotFound), 1u);
    EXPECT_EQ(klog_read().size(), 1u) << "no handler ran";
    EXPECT_EQ(vi.major, 0xeeeeeeeeeeeeeeeeULL);
  }
  EXPECT_EQ(atomic_read(&shutdown_requested), 0);
}

// Every command code reaches its handler, with no session running: each result as its command
// gives it then (a negative result is errno), and never "ioctl command not found". Unload comes
// last, as it ends the accepting of sessions.
TEST_F(LoadedModule, EveryCommandCodeReachesItsHandler) {
  // Order counts in this table. Each fetch of change records is preceded by an unblock, which is
  // why that command is listed twice, and Unload follows every other real command. SetCowFile's 1
  // is positive, so it is returned as it is and errno stays 0.
  const struct {
    unsigned int code;
    const char *name;
    int result;  // what ctl_ioctl returns
    int error;   // errno when it returns -1
  } commands[] = {
      {IOCTL_START_SX, "StartSX", -1, 255},
      {IOCTL_STOP_SX, "StopSX", 0, 0},
      {IOCTL_GET_SX_LIST, "GetSXList", 0, 0},
      {IOCTL_GET_SX_DEV, "GetSXDev", -1, EPERM},
      {IOCTL_GET_DEV_PATH, "GetDevPath", -1, EPERM},
      {IOCTL_GET_BACKING_FILE, "GetBackingFile", -1, EPERM},
      {IOCTL_GET_SESSION_ERROR, "GetSessionError", 0, 0},
      {IOCTL_UNBLOCK_CHANGE_RECORDS, "UnblockChangeRecords", 0, 0},
      {IOCTL_GET_CHANGED_RECORDS, "GetChangedRecords", 0, 0},
      {IOCTL_UNBLOCK_CHANGE_RECORDS, "UnblockChangeRecords", 0, 0},
      {IOCTL_GET_CHANGED_RECORDS_V2, "GetChangedRecordsV2", 0, 0},
      {IOCTL_LIST_LOCKS, "ListLocks", 0, 0},
      {IOCTL_GET_VERSION, "GetVersion", 0, 0},
      {IOCTL_GET_SX_LIST2, "GetSXList2", 0, 0},
      {IOCTL_GET_SX_LIST_COUNT, "GetSXListCount", 0, 0},
      {IOCTL_ERROR_CTS, "ErrorCTS", 0, 0},
      {IOCTL_SET_COW_FILE, "SetCowFile", 1, 0},
      {IOCTL_RUN_IO_THREAD, "RunIOThread", 0, 0},
      {IOCTL_THREAD_WAIT_TIMEOUT, "ThreadWaitTimeout", -1, EPERM},
      {IOCTL_NO_THREAD_SHUTDOWN, "NoThreadShutdown", 0, 0},
      {IOCTL_START_SX2, "StartSX2", -1, EPERM},
      {IOCTL_UNLOAD, "Unload", 0, 0},
      {0x40042a18, "number 24", -1, EPERM},
  };
  std::set<unsigned int> reached;
  for (const auto &c : commands) {
    SCOPED_TRACE(c.name);
    klog_clear();
    // Large enough for any record, zeroed: ids 0, no device, fetches of 0 records into `cru`.
    std::vector<char> record(16384);
    if (c.code == IOCTL_GET_SX_LIST2 || c.code == IOCTL_GET_CHANGED_RECORDS ||
        c.code == IOCTL_GET_CHANGED_RECORDS_V2) {
      void *array = record.data() + 8192;
      // Puts the array's address where the record keeps its pointer: offset 8 for `sl` in
      // session_list_request, 16 for `cru` in both change record requests. The array starts at
      // 8192, well beyond these small headers and inside the same buffer.
      memcpy(record.data() + (c.code == IOCTL_GET_SX_LIST2 ? 8 : 16), &array, sizeof(array));
    }
    errno = 0;
    EXPECT_EQ(ctl_ioctl(ctl, c.code, record.data()), c.result);
    EXPECT_EQ(errno, c.result == -1 ? c.error : 0);
    bool refused = klog_contains(LOGLEVEL_ERR, kNotFound);
    // Number 24 lies in the gap between GetSXList (23) and GetSXDev (25); its row proves that the
    // "not found" line would show up if a real command missed its handler.
    EXPECT_EQ(refused, SNX_IOC_NR(c.code) == 24);
    if (!refused)
      reached.insert(c.code);
  }
  // 23 rows, less the refused one and the repeated unblock, leave 21 distinct codes: numbers 21 to
  // 42 without 24.
  EXPECT_EQ(reached.size(), 21u) << "every command has its own code";
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
}

TEST_F(LoadedModule, ObsoleteStartIsRefusedWithoutReadingItsRecord) {
  user_pages pages;
  struct snap_shot_request ssr = {};
  // Three addresses that cannot be read and one valid record. The same single error line for all
  // four shows that the argument plays no part in the refusal.
  void *const args[] = {nullptr, (void *)16, pages.unmapped(), &ssr};
  for (void *arg : args) {
    SCOPED_TRACE(arg);
    klog_clear();
    errno = 0;
    EXPECT_EQ(ctl_ioctl(ctl, IOCTL_START_SX, arg), -1);
    EXPECT_EQ(errno, 255);
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, kOutOfDate), 1u);
    EXPECT_EQ(errors_logged(), 1u);
  }
  // Called directly, the dispatcher shows the raw -255 that ctl_ioctl turns into -1 with errno
  // 255. Null `inode` and `file` are fine because it does not read them.
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_START_SX, 16), -255);
}

TEST_F(LoadedModule, GetVersion) {
  struct version_info vi;
  memset(&vi, 0xee, sizeof(vi));
  EXPECT_EQ(ctl_ioctl(ctl, IOCTL_GET_VERSION, &vi), 0);
  EXPECT_EQ(vi.major, 4u);
  EXPECT_EQ(vi.minor, 18u);
  EXPECT_EQ(vi.maint, 414u);
  EXPECT_EQ(vi.build, 152u);
  EXPECT_EQ(errors_logged(), 0u);
}

TEST_F(LoadedModule, GetVersionToAnUnwritableAddressFails) {
  user_pages pages;
  // The last address has 16 bytes left in the read-only page, so the 32-byte version_info would
  // cross into the hole.
  void *const args[] = {nullptr, (void *)16, pages.read_only(), pages.unmapped(),
                        pages.unmapped() - 16};
  for (void *arg : args) {
    SCOPED_TRACE(arg);
    klog_clear();
    errno = 0;
    EXPECT_EQ(ctl_ioctl(ctl, IOCTL_GET_VERSION, arg), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, kVersionCopy), 1u);
  }
}

TEST_F(LoadedModule, UnloadCommandTwiceThenRemoval) {
  for (unsigned int round = 1; round <= 2; round++) {
    EXPECT_EQ(ctl_ioctl(ctl, IOCTL_UNLOAD, (void *)16), 0) << "its argument is not read";
    // The log is not cleared between rounds, so the count equals the round number; the removal
    // below brings it to 3.
    EXPECT_EQ(klog_count(LOGLEVEL_INFO, kShutdown), round);
    EXPECT_EQ(atomic_read(&shutdown_requested), 1);
    // The first Unload already released this cache, so the second one and the removal must cope
    // with its absence.
    EXPECT_EQ(extent_node_cache(), nullptr);
    EXPECT_NE(record_cache, nullptr) << "kept until removal";
  }
  struct version_info vi = {};
  EXPECT_EQ(ctl_ioctl(ctl, IOCTL_GET_VERSION, &vi), 0) << "queries still answer";
  EXPECT_EQ(vi.major, 4u);
  int again = open_ctl();
  EXPECT_GE(again, 0) << "the control device stays registered";
  close_ctl(again);
  close_ctl(ctl);
  EXPECT_EQ(snx_module_unload(), 0);
  EXPECT_EQ(klog_count(LOGLEVEL_INFO, kShutdown), 3u);
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, kUnloaded));
  EXPECT_EQ(errors_logged(), 0u) << "nothing was released twice";
}

TEST_F(LoadedModule, HandlesCountUsersAndHoldTheModule) {
  int second = open_ctl();
  EXPECT_EQ(atomic_read(&users), 2);
  EXPECT_EQ(module_refcount(THIS_MODULE), 2);
  EXPECT_EQ(snx_module_unload(), -EBUSY);
  close_ctl(ctl);
  EXPECT_EQ(atomic_read(&users), 1);
  EXPECT_EQ(snx_module_unload(), -EBUSY) << "one handle is still open";
  struct version_info vi = {};
  EXPECT_EQ(ctl_ioctl(second, IOCTL_GET_VERSION, &vi), 0);
  close_ctl(second);
  EXPECT_EQ(atomic_read(&users), 0);
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  EXPECT_EQ(snx_module_unload(), 0);
  // `second` is now a stale number, and a closed handle is answered with EBADF rather than
  // reaching a removed module.
  EXPECT_EQ(ctl_ioctl(second, IOCTL_GET_VERSION, &vi), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(LoadedModule, ReadWritePollMmapDoNothing) {
  char buf[32];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(ctl_read(ctl, buf, sizeof(buf)), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(ctl_write(ctl, buf, sizeof(buf)), 0);
  EXPECT_EQ(ctl_poll(ctl), 0) << "no events";
  EXPECT_EQ(ctl_mmap(ctl), 0);
  EXPECT_EQ(errors_logged(), 0u);
}

TEST_F(LoadedModule, CommandsFromManyThreadsAtOnce) {
  const int kThreads = 8, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        struct version_info vi = {};
        bool ok = true;
        // Adding `t` makes the threads start at different commands. 200 rounds are a multiple of
        // 5, so each thread runs each case exactly 40 times, and 8 threads give the 320 expected
        // below.
        switch ((i + t) % 5) {
          case 0:
            ok = ctl_ioctl(ctl, IOCTL_GET_VERSION, &vi) == 0 && vi.major == 4 && vi.build == 152;
            break;
          case 1:
            // errno belongs to the calling thread, so failures in other threads cannot disturb
            // this check.
            ok = ctl_ioctl(ctl, 0x40042a18, &vi) == -1 && errno == EPERM;
            break;
          case 2:
            ok = ctl_ioctl(ctl, IOCTL_START_SX, nullptr) == -1 && errno == 255;
            break;
          case 3: {
            // The shared `ctl` stays open throughout, so these closes never bring `users` to 0 and
            // the last-close cleanup is not part of this test.
            int h = ctl_open();
            ok = h >= 0 && ctl_ioctl(h, IOCTL_GET_VERSION, &vi) == 0 && ctl_close(h) == 0;
            break;
          }
          case 4:
            ok = ctl_ioctl(ctl, IOCTL_UNLOAD, nullptr) == 0;
            break;
        }
        if (!ok)
          failures++;
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
  const size_t each = kThreads * kRounds / 5;
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, kNotFound), each);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, kOutOfDate), each);
  EXPECT_EQ(klog_count(LOGLEVEL_INFO, kShutdown), each);
  EXPECT_EQ(atomic_read(&users), 1) << "only the shared handle is left";
}

// Many handles closed at the same moment: the count ends at zero and the module can go.
TEST_F(LoadedModule, LastClosesRace) {
  const int kThreads = 16;
  std::vector<int> mine;
  // Opened without open_ctl on purpose of the count in `handles`: the threads close these
  // themselves, and TearDown must not close them again.
  for (int t = 0; t < kThreads; t++)
    mine.push_back(ctl_open());
  // With the fixture's handle gone, one of the 16 racing closes is the one that brings `users` to
  // 0.
  close_ctl(ctl);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int h : mine)
    threads.emplace_back([&, h] {
      // Threads wait here until all have been created, so that the closes overlap instead of
      // running one after another as each thread starts.
      while (!go.load())
        std::this_thread::yield();
      EXPECT_EQ(ctl_close(h), 0);
    });
  go = true;
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(atomic_read(&users), 0);
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  EXPECT_EQ(snx_module_unload(), 0);
}

}  // namespace

/*
 * Tests the session query commands by calling their handlers directly with record addresses, on
 * sessions started and stopped through the control device. Most tests fill the caller's record
 * with a marker byte, run one handler, then check three things: the return value, the bytes it
 * should have written, and that the bytes around them still hold the marker. The kernel log is the
 * second output under test, so it is cleared before a step whose messages are counted. The later
 * tests feed in addresses that cannot be read or written and make allocations fail, and the last
 * runs the queries beside threads that stop the sessions. Teardown must close open snapshot
 * devices before it stops the sessions, because an open one makes the stop fail.
 */
#include "control/ioctl_query.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "control/ioctl_session.h"
#include "control/module.h"
#include "host/blockio.h"
#include "host/disk.h"
#include "host/simfs.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "session/cts.h"
#include "session/session.h"
#include "store/io_queue.h"

namespace {

// Nonzero, so a byte the handler cleared and a byte it never wrote can be told apart: the first
// passes zeroed(), the second untouched(), and no byte passes both.
constexpr unsigned char kFill = 0xa5;

using origin = agent_origin;

using request_ptr = std::unique_ptr<struct snap_shot_request>;
using string_ptr = std::unique_ptr<struct get_string>;

// Given the address of an array, T is the array type, so fill(&list) covers every entry and not
// just the first.
template <typename T>
void fill(T *record) {
  // Sets padding bytes too, which lets the tests compare whole records with memcmp.
  memset((void *)record, kFill, sizeof(*record));
}

// Whether [p, p + n) holds only the caller's fill.
bool untouched(const void *p, size_t n) {
  const unsigned char *c = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++)
    if (c[i] != kFill)
      return false;
  // An empty range passes, which the list cases rely on when no guard or zeroed entries are left
  // to check.
  return true;
}

// Whether [p, p + n) is all zero bytes, padding included; true for n = 0.
bool zeroed(const void *p, size_t n) {
  const unsigned char *c = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++)
    if (c[i])
      return false;
  return true;
}

// Counts error entries since the last klog_clear, so a test that never clears the log checks its
// whole run, from the end of SetUp on.
size_t errors_logged() {
  size_t n = 0;
  for (const klog_entry &e : klog_read())
    n += e.level == LOGLEVEL_ERR;
  return n;
}

// Sessions started through the control device on memory disks whose first partition carries a
// mounted file system; the query handlers are called directly with record addresses.
class QueryTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    load();
    // Drops what loading the module logged, so that tests expecting an empty log see only their
    // own messages.
    klog_clear();
  }

  void TearDown() override {
    // Comes first: a test that ended early may have left a fault rule in place, and the cleanup
    // below must not run into it.
    alloc_fault_clear();
    platform_set_clock_speed(1);
    // Has to precede the stops below, which are refused while a snapshot device is open.
    for (struct blockio *h : opened)
      blockio_close(h);
    for (auto &[mem, len] : mappings)
      munmap(mem, len);
    agent_close(&agent_);
    // Tracking sessions outlive their snapshots: take everything down as the unload does.
    down(&workLock);
    // Runs with workLock held, as does stop_all_cts after it; snapshot sessions go first, then the
    // tracking sessions that outlive them.
    EXPECT_EQ(stop_all_snx_sessions(), 0);
    stop_all_cts();
    up(&workLock);
    AgentFixture::TearDown();
  }

  // Hides the fixture's method of the same name, so that each origin in these tests is a partition
  // and path_of can name it.
  origin add_origin() { return AgentFixture::add_origin(partition_origin()); }

  // The device path of the origin's first partition: the disk's name with "1" appended. It is
  // passed to the start and is later the text GetDevPath must return.
  static std::string path_of(const origin &o) {
    return std::string("/dev/") + sim_disk_name(o.disk) + "1";
  }

  // Starts a session of `o`: the record as the start handed it back.
  request_ptr start(const origin &o, const std::string &backing, int mode = USER_SPACE_FILE) {
    // Only the record is moved out to the caller. The check is an EXPECT because a function that
    // returns a value cannot use ASSERT; a failed start is therefore noted and the test goes on.
    struct agent_session s;
    EXPECT_EQ(agent_start(&agent_, o.dev, mode, backing, &s, path_of(o).c_str()), 0);
    return std::move(s.record);
  }

  int stop(int id) { return agent_stop(&agent_, id); }

  // The lock covers only the lookup. The pointer stays valid after the return only while nothing
  // stops the session, so the tests use it where no other thread is running.
  static struct cow_session *session(int id) {
    down(&session_list_lock);
    struct cow_session *cs = get_cow_session_by_id(id);
    up(&session_list_lock);
    return cs;
  }

  // A read-only copy of `len` bytes of `src`: reading succeeds, writing back fails.
  void *read_only(const void *src, size_t len) {
    // Rounds up to whole 4096-byte pages, since mprotect works on pages: two list entries of 72
    // bytes, 144 in all, take one page of 4096.
    size_t map_len = (len + 4095) & ~4095ul;
    void *mem = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    memcpy(mem, src, len);
    // Must follow the memcpy, which needs the page writable.
    EXPECT_EQ(mprotect(mem, map_len, PROT_READ), 0);
    // Keeps the rounded length, because TearDown unmaps with it.
    mappings.emplace_back(mem, map_len);
    return mem;
  }

  // The id is set after the fill, so it is the only meaningful field and each string byte the
  // handler leaves alone still shows the marker.
  static string_ptr string_request(int id) {
    string_ptr gs = std::make_unique<struct get_string>();
    fill(gs.get());
    gs->id = id;
    return gs;
  }

  // Runs GetSXList2 with a request built here, so callers vary only the size and the array; `sl`
  // may be null to test an array that cannot be written.
  static int list2(int size, struct session_list *sl) {
    struct session_list_request slr = {};
    slr.size = size;
    slr.sl = sl;
    return handle_ioctlGetSXList2((unsigned long)&slr);
  }

  // Checks a listed entry against the record its start handed back. It suits healthy sessions
  // only, as it wants error 0, and leaves changed_blocks and the padding to the caller because the
  // two list commands treat them differently.
  static void expect_entry(const struct session_list &e, const struct snap_shot_request &ssr,
                           int mode) {
    EXPECT_EQ(e.id, ssr.id);
    EXPECT_EQ(e.time, ssr.time);
    EXPECT_EQ(e.block_size, 4096u);
    EXPECT_EQ(e.sec_get_freez, ssr.sec_get_freez);
    EXPECT_EQ(e.nsec_get_freez, ssr.nsec_get_freez);
    EXPECT_EQ(e.sec_froze, ssr.sec_froze);
    EXPECT_EQ(e.nsec_froze, ssr.nsec_froze);
    EXPECT_EQ(e.mode, mode);
    EXPECT_EQ(e.error, 0);
  }

  // Snapshot devices a test still holds open; TearDown closes them.
  std::vector<struct blockio *> opened;
  std::vector<std::pair<void *, size_t>> mappings;
};

TEST_F(QueryTest, WithoutSessionsNothingIsFoundAndTheCallersBytesStay) {
  struct session_list list[SNX_SX_LIST_ENTRIES];
  fill(&list);
  EXPECT_EQ(handle_ioctlGetSXList((unsigned long)list), 0);
  EXPECT_TRUE(untouched(list, sizeof(list)));

  struct session_list list2_buf[4];
  fill(&list2_buf);
  // Asks for three entries of a four-entry buffer: the three must come back zeroed, and the fourth
  // is a guard that shows a write past the requested size.
  EXPECT_EQ(list2(3, list2_buf), 0);
  EXPECT_TRUE(zeroed(list2_buf, 3 * sizeof(list2_buf[0])));
  EXPECT_TRUE(untouched(&list2_buf[3], sizeof(list2_buf[3])));

  // Starts at a value that is not the answer, so a handler that returned 0 without writing would
  // be caught.
  int count = 77;
  EXPECT_EQ(handle_ioctlGetSXListCount((unsigned long)&count), 0);
  EXPECT_EQ(count, 0);

  request_ptr ssr = std::make_unique<struct snap_shot_request>();
  fill(ssr.get());
  ssr->major = 8;
  ssr->minor = 1;
  struct snap_shot_request sent = *ssr;
  EXPECT_EQ(handle_ioctlGetSXDev((unsigned long)ssr.get()), -1);
  // Compares the full record, so a failed lookup may not change even the id.
  EXPECT_EQ(memcmp(ssr.get(), &sent, sizeof(sent)), 0);

  for (auto handler : {handle_ioctlGetDevPath, handle_ioctlGetBackingFile}) {
    string_ptr gs = string_request(1);
    EXPECT_EQ(handler((unsigned long)gs.get()), -1);
    EXPECT_EQ(gs->id, 1);
    EXPECT_TRUE(untouched(gs->string, sizeof(gs->string)));
  }

  string_ptr gs = string_request(1);
  EXPECT_EQ(handle_ioctlGetSessionError((unsigned long)gs.get()), 0);
  EXPECT_EQ(gs->id, 1);
  EXPECT_STREQ(gs->string, "NO ERROR");
  // "NO ERROR" has 8 characters, so everything from its NUL at index 8 to the end of the string
  // must be zero, unlike the other lookups, which leave the tail alone.
  EXPECT_TRUE(zeroed(gs->string + 8, sizeof(gs->string) - 8));

  EXPECT_EQ(handle_ioctlListLokcs(0), 0);
  struct set_cow_file scf = {};
  EXPECT_EQ(handle_SetCowFile((unsigned long)&scf), 1);
  // Covers each call above: a lookup that finds nothing is an answer and not an error, and logs
  // nothing.
  EXPECT_TRUE(klog_read().empty());
}

TEST_F(QueryTest, ListsReportEverySessionInStartOrder) {
  origin a = add_origin(), b = add_origin(), c = add_origin();
  request_ptr sa = start(a, "/backup/a");
  request_ptr sb = start(b, "/backup/b", USER_SPACE_FILE | CHANGE_TRACKING);
  request_ptr sc = start(c, "/backup/c");
  ASSERT_EQ(sc->id, 3);
  // Frees id 1 while sessions 2 and 3 stay, so id order and start order differ: the lists must
  // give 2, 3, 1.
  ASSERT_EQ(stop(1), 0);
  request_ptr sa2 = start(a, "/backup/a");  // takes id 1 again, but is listed last
  ASSERT_EQ(sa2->id, 1);

  struct session_list list[SNX_SX_LIST_ENTRIES];
  fill(&list);
  EXPECT_EQ(handle_ioctlGetSXList((unsigned long)list), 0);
  expect_entry(list[0], *sb, USER_SPACE_FILE | CHANGE_TRACKING);
  expect_entry(list[1], *sc, USER_SPACE_FILE);
  expect_entry(list[2], *sa2, USER_SPACE_FILE);
  for (int i = 0; i < 3; i++) {
    // This command copies the caller's entries in and back, so fields the registry walk does not
    // set return with the caller's bytes.
    EXPECT_TRUE(untouched(&list[i].changed_blocks, sizeof(list[i].changed_blocks)));
    EXPECT_TRUE(untouched(&list[i].__pad0, sizeof(list[i].__pad0)));
  }
  EXPECT_TRUE(untouched(&list[3], sizeof(list) - 3 * sizeof(list[0])));

  int count = -1;
  EXPECT_EQ(handle_ioctlGetSXListCount((unsigned long)&count), 0);
  EXPECT_EQ(count, 3);

  // GetSXList2 writes exactly `size` entries, zeroed past the last session.
  struct {
    // `size` is what is asked for and `sessions` how many of those entries should be filled. For
    // {5, 3}, entries 0 to 2 are sessions, 3 and 4 are zeroed and 5 is untouched.
    int size, sessions;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 3}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    // One entry more than the largest size tried, so each case has at least one guard entry.
    struct session_list buf[6];
    fill(&buf);
    EXPECT_EQ(list2(c.size, buf), 0);
    const struct snap_shot_request *order[] = {sb.get(), sc.get(), sa2.get()};
    for (int i = 0; i < c.sessions; i++) {
      // The record from the start may carry SESSION_STARTED in its mode, while the list is
      // expected to report the mode without it.
      expect_entry(buf[i], *order[i], order[i]->mode & ~SESSION_STARTED);
      // Zero here, where GetSXList kept the caller's bytes, because this command fills a zeroed
      // array of its own and never reads `sl`.
      EXPECT_EQ(buf[i].changed_blocks, 0u);
    }
    EXPECT_TRUE(zeroed(&buf[c.sessions], (c.size - c.sessions) * sizeof(buf[0])));
    EXPECT_TRUE(untouched(&buf[c.size], (6 - c.size) * sizeof(buf[0])));
  }
  // Nothing at all is written for size 0, wherever sl points.
  EXPECT_EQ(list2(0, nullptr), 0);
  EXPECT_EQ(errors_logged(), 0u);
}

TEST_F(QueryTest, SxDevFindsTheSessionOfAnOrigin) {
  origin a = add_origin(), b = add_origin(), idle = add_origin();
  start(a, "/backup/a");
  request_ptr sb = start(b, "/backup/b");
  ASSERT_EQ(sb->id, 2);

  request_ptr ssr = std::make_unique<struct snap_shot_request>();
  fill(ssr.get());
  ssr->major = (int)MAJOR(b.dev);
  ssr->minor = (int)MINOR(b.dev);
  struct snap_shot_request sent = *ssr;
  EXPECT_EQ(handle_ioctlGetSXDev((unsigned long)ssr.get()), 0);
  EXPECT_EQ(ssr->id, 2);
  // The id is the one field allowed to change, so the sent copy gets it and the two records must
  // then match byte for byte.
  sent.id = 2;
  EXPECT_EQ(memcmp(ssr.get(), &sent, sizeof(sent)), 0);

  // An origin without a session, the whole disk of a partition that has one, and a minor beyond
  // the device number's 20 bits are all unknown.
  dev_t whole = sim_disk_devt(b.disk, 0);
  // The last row differs from a known origin only in bit 20 of the minor. A lookup that dropped or
  // masked that bit would wrongly find session 2.
  struct {
    int major, minor;
  } unknown[] = {{(int)MAJOR(idle.dev), (int)MINOR(idle.dev)},
                 {(int)MAJOR(whole), (int)MINOR(whole)},
                 {(int)MAJOR(b.dev), (int)MINOR(b.dev) | (1 << 20)}};
  for (auto &u : unknown) {
    fill(ssr.get());
    ssr->major = u.major;
    ssr->minor = u.minor;
    sent = *ssr;
    EXPECT_EQ(handle_ioctlGetSXDev((unsigned long)ssr.get()), -1);
    EXPECT_EQ(memcmp(ssr.get(), &sent, sizeof(sent)), 0);
  }
  EXPECT_EQ(errors_logged(), 0u);
}

TEST_F(QueryTest, StringQueriesWriteOnlyTheirText) {
  origin a = add_origin(), b = add_origin();
  start(a, "/backup/a");
  request_ptr sb = start(b, "/backup/b");
  ASSERT_EQ(sb->id, 2);

  struct {
    int (*handler)(unsigned long);
    std::string text;
  } cases[] = {{handle_ioctlGetDevPath, path_of(b)},
               {handle_ioctlGetBackingFile, "/backup/b.cow_snx2"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    string_ptr gs = string_request(2);
    EXPECT_EQ(c.handler((unsigned long)gs.get()), 0);
    EXPECT_EQ(gs->id, 2);
    EXPECT_STREQ(gs->string, c.text.c_str());
    // The text plus its NUL: "/backup/b.cow_snx2" has 18 characters, so the marker must start
    // again at byte 19.
    size_t after = c.text.size() + 1;
    EXPECT_TRUE(untouched(gs->string + after, sizeof(gs->string) - after));
  }

  // A healthy session's error text is empty over exactly its 256 bytes.
  string_ptr gs = string_request(2);
  EXPECT_EQ(handle_ioctlGetSessionError((unsigned long)gs.get()), 0);
  EXPECT_TRUE(zeroed(gs->string, SNX_ERROR_MSG_LEN));
  EXPECT_TRUE(untouched(gs->string + SNX_ERROR_MSG_LEN, sizeof(gs->string) - SNX_ERROR_MSG_LEN));

  // A label as long as the buffer is cut to fit with its NUL.
  invalidate_session(session(1), std::string(400, 'x').c_str());
  gs = string_request(1);
  EXPECT_EQ(handle_ioctlGetSessionError((unsigned long)gs.get()), 0);
  // Of the 400 characters given, 255 remain, with the NUL in the last of the 256 bytes.
  EXPECT_EQ(std::string(gs->string), std::string(SNX_ERROR_MSG_LEN - 1, 'x'));
  EXPECT_TRUE(untouched(gs->string + SNX_ERROR_MSG_LEN, sizeof(gs->string) - SNX_ERROR_MSG_LEN));
  EXPECT_EQ(errors_logged(), 0u);
}

// NoThreadShutdown marks the session; while its snapshot device is open the stop is refused and
// the failure stays readable.
TEST_F(QueryTest, FailedSessionReportsItsErrorText) {
  origin a = add_origin();
  request_ptr sa = start(a, "/backup/a");
  struct blockio *h = blockio_open(MKDEV(SNX_BLK_MAJOR, sa->id), FMODE_READ);
  ASSERT_FALSE(IS_ERR(h));
  // Handed to TearDown at once, so the device is closed even if an assertion below ends the test.
  opened.push_back(h);
  // A refused stop goes through its retries first; the faster clock keeps that wait short.
  // TearDown sets the speed back.
  platform_set_clock_speed(1000);
  request_ptr ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = sa->id;
  ASSERT_EQ(command(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), -1);
  // The session must still be registered, since for a missing one the query below would answer "NO
  // ERROR" and not its failure.
  ASSERT_NE(session(sa->id), nullptr);

  string_ptr gs = string_request(sa->id);
  EXPECT_EQ(handle_ioctlGetSessionError((unsigned long)gs.get()), 0);
  EXPECT_STREQ(gs->string, "NO THREADS");
  // "NO THREADS" has 10 characters; the rest of the 256-byte error text is zero and the bytes
  // beyond it belong to the caller.
  EXPECT_TRUE(zeroed(gs->string + 10, SNX_ERROR_MSG_LEN - 10));
  EXPECT_TRUE(untouched(gs->string + SNX_ERROR_MSG_LEN, sizeof(gs->string) - SNX_ERROR_MSG_LEN));

  struct session_list list[SNX_SX_LIST_ENTRIES];
  fill(&list);
  EXPECT_EQ(handle_ioctlGetSXList((unsigned long)list), 0);
  EXPECT_EQ(list[0].id, sa->id);
  EXPECT_NE(list[0].error, 0);
}

TEST_F(QueryTest, ListLocksLogsEachStartedWorkerQueue) {
  origin a = add_origin(), b = add_origin();
  start(a, "/backup/a");
  start(b, "/backup/b");
  struct cow_session *cs = session(2);
  std::vector<char> data(4096, 'n');
  // Writing to the origin queues the old block for session 2. With no worker started nothing takes
  // it off, so the depth stays at 1 for the log to report.
  ASSERT_EQ(simfs_write(b.fs, 4096, data.data(), data.size()), 4096);  // one block to preserve
  ASSERT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 1);
  klog_clear();
  EXPECT_EQ(handle_ioctlListLokcs(0), 0);
  EXPECT_TRUE(klog_read().empty());  // no worker has started on either

  // Set by hand, with no worker behind it, to make session 2 count as started; session 1 stays
  // unstarted and must not be logged.
  atomic_set(&cs->thread_info->io_threads_started, 1);
  EXPECT_EQ(handle_ioctlListLokcs(0), 0);
  // Put back before any assertion can end the test, so that teardown does not stop a session whose
  // flag claims a worker it does not have.
  atomic_set(&cs->thread_info->io_threads_started, 0);
  std::vector<klog_entry> log = klog_read();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, LOGLEVEL_INFO);
  EXPECT_EQ(log[0].text, "snx: INFO: SESSION 2: tid: 0, bio_list_count: 1\n");
}

// Sizes whose entries cannot be allocated: negative ones, and any whose 72-byte entries pass the
// allocator's 4 MiB. Each fails with its message and writes nothing.
TEST_F(QueryTest, SxList2RefusesSizesItCannotAllocate) {
  origin a = add_origin();
  start(a, "/backup/a");
  // The division rounds down: 4194304 / 72 gives 58254 entries, or 4194288 bytes, and one entry
  // more would pass the limit.
  const int limit = (int)(KMALLOC_MAX_SIZE / sizeof(struct session_list));
  // INT_MAX / 72 + 1 is 29826162, whose 2147483664 bytes no longer fit an int: a size computed in
  // 32 bits would wrap. The negative sizes must fail in the allocation as well, not be taken for
  // an empty list.
  for (int size : {-1, -72, INT_MIN, limit + 1, INT_MAX / 72 + 1, INT_MAX}) {
    SCOPED_TRACE(size);
    klog_clear();
    struct session_list buf[2];
    fill(&buf);
    EXPECT_EQ(list2(size, buf), -1);
    EXPECT_TRUE(untouched(buf, sizeof(buf)));
    std::vector<klog_entry> log = klog_read();
    // An ASSERT, since log[0] is read next and must exist.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, LOGLEVEL_ERR);
    EXPECT_EQ(log[0].text, "snx: ERROR: Could not allocate session list.\n");
  }
  // The largest size that fits is served, the session first and the rest zeroed.
  std::vector<struct session_list> big(limit);
  memset(big.data(), kFill, big.size() * sizeof(big[0]));
  EXPECT_EQ(list2(limit, big.data()), 0);
  EXPECT_EQ(big[0].id, 1);
  EXPECT_TRUE(zeroed(&big[1], (limit - 1) * sizeof(big[0])));
}

// Records the module cannot read or write back, and allocations that fail: each command fails
// with its own message (or none, where it has none) and changes nothing.
TEST_F(QueryTest, UnreachableRecordsAndFailedAllocations) {
  origin a = add_origin();
  request_ptr sa = start(a, "/backup/a");
  ASSERT_EQ(sa->id, 1);

  struct session_list list[SNX_SX_LIST_ENTRIES];
  fill(&list);
  // The request itself is readable and asks for two entries; only the array it points to refuses
  // the write.
  struct session_list_request bad_sl = {2, 0, (struct session_list *)read_only(list, 2 * 72)};
  // A copy of a real session's record, so the lookup succeeds and the failure comes from writing
  // the answer back.
  struct snap_shot_request *found = (struct snap_shot_request *)read_only(sa.get(), sizeof(*sa));
  request_ptr unknown = std::make_unique<struct snap_shot_request>();
  // No origin here has this major. The read-only copy of this record then shows that a failed
  // lookup writes nothing back: an attempt would log the copy error.
  unknown->major = 250;
  string_ptr gs = string_request(1);
  int count = 0;
  void *ro_list = read_only(list, sizeof(list));
  void *ro_gs = read_only(gs.get(), sizeof(*gs));
  void *ro_count = read_only(&count, sizeof(count));
  void *ro_unknown = read_only(unknown.get(), sizeof(*unknown));
  const unsigned long none = 0, wild = 0x10;  // unmapped addresses

  // `expected` is -1 except for SetCowFile, which returns 1 even when its record cannot be read.
  struct {
    const char *what;
    std::function<int()> run;
    int expected;
    const char *message;  // NULL: nothing is logged
  } cases[] = {
      {"list from nowhere", [&] { return handle_ioctlGetSXList(none); }, -1, nullptr},
      {"list to read-only", [&] { return handle_ioctlGetSXList((unsigned long)ro_list); }, -1,
       "snx: ERROR: Could not copy session list to user space.\n"},
      {"list2 request from nowhere", [&] { return handle_ioctlGetSXList2(wild); }, -1,
       "snx: ERROR: Could not copy session list requset from user space.\n"},
      {"list2 to read-only sl", [&] { return handle_ioctlGetSXList2((unsigned long)&bad_sl); }, -1,
       nullptr},
      {"list2 to no sl", [&] { return list2(1, nullptr); }, -1, nullptr},
      {"count to nowhere", [&] { return handle_ioctlGetSXListCount(none); }, -1, nullptr},
      {"count to read-only", [&] { return handle_ioctlGetSXListCount((unsigned long)ro_count); },
       -1, nullptr},
      {"dev from nowhere", [&] { return handle_ioctlGetSXDev(none); }, -1,
       "snx: ERROR: Could not copy snapshot request from user space.\n"},
      {"dev found, to read-only", [&] { return handle_ioctlGetSXDev((unsigned long)found); }, -1,
       "snx: ERROR: Could not copy snapshot request to user space.\n"},
      {"dev unknown, read-only", [&] { return handle_ioctlGetSXDev((unsigned long)ro_unknown); },
       -1, nullptr},
      {"dev path from nowhere", [&] { return handle_ioctlGetDevPath(wild); }, -1,
       "snx: ERROR: Could not copy string request from user space.\n"},
      {"dev path to read-only", [&] { return handle_ioctlGetDevPath((unsigned long)ro_gs); }, -1,
       "snx: ERROR: Could not copy string erquest to user space.\n"},
      {"backing file to read-only",
       [&] { return handle_ioctlGetBackingFile((unsigned long)ro_gs); }, -1,
       "snx: ERROR: Could not copy string erquest to user space.\n"},
      {"error from nowhere", [&] { return handle_ioctlGetSessionError(none); }, -1,
       "snx: ERROR: Could not copy string request from user space.\n"},
      {"error to read-only", [&] { return handle_ioctlGetSessionError((unsigned long)ro_gs); }, -1,
       "snx: ERROR: Could not copy string erquest to user space.\n"},
      {"set cow file from nowhere", [&] { return handle_SetCowFile(none); }, 1,
       "snx: ERROR: Could not copy set file requset from user space.\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that exactly one message, or none, can be required of it.
    klog_clear();
    EXPECT_EQ(c.run(), c.expected);
    std::vector<klog_entry> log = klog_read();
    if (!c.message) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, LOGLEVEL_ERR);
    EXPECT_EQ(log[0].text, c.message);
  }
  EXPECT_EQ(found->id, 1);
  EXPECT_TRUE(untouched(ro_list, sizeof(list)));

  // The kernel-side copies cannot be allocated.
  string_ptr ok_gs = string_request(1);
  struct set_cow_file scf = {};
  struct {
    const char *what;
    std::function<int()> run;
    int expected;
    const char *message;
  } nomem[] = {
      {"list", [&] { return handle_ioctlGetSXList((unsigned long)list); }, -1,
       "snx: ERROR: Could not allocate session list.\n"},
      {"list2", [&] { return list2(1, list); }, -1,
       "snx: ERROR: Could not allocate session list.\n"},
      {"dev", [&] { return handle_ioctlGetSXDev((unsigned long)sa.get()); }, -1,
       "snx: ERROR: Could not allocate kernel snapshot request.\n"},
      {"dev path", [&] { return handle_ioctlGetDevPath((unsigned long)ok_gs.get()); }, -1,
       "snx: ERROR: Could not allocate string.\n"},
      {"backing file", [&] { return handle_ioctlGetBackingFile((unsigned long)ok_gs.get()); }, -1,
       "snx: ERROR: Could not allocate string.\n"},
      {"error", [&] { return handle_ioctlGetSessionError((unsigned long)ok_gs.get()); }, -1,
       "snx: ERROR: Could not allocate string.\n"},
      {"set cow file", [&] { return handle_SetCowFile((unsigned long)&scf); }, 1,
       "snx: ERROR: Could not allocate set file request.\n"},
  };
  fill(&list);
  for (auto &c : nomem) {
    SCOPED_TRACE(c.what);
    klog_clear();
    // The rule is in force only around the command itself, so that no other allocation of the test
    // uses it up or fails by it.
    int rule = alloc_fault_add({ALLOC_KMALLOC, "", 0, 1});
    EXPECT_EQ(c.run(), c.expected);
    alloc_fault_remove(rule);
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, c.message), 1u);
    // Together with the line above: the expected message appears once and no other error comes
    // with it, so the handler gave up at the failed allocation.
    EXPECT_EQ(errors_logged(), 1u);
  }
  EXPECT_TRUE(untouched(list, sizeof(list)));
  EXPECT_TRUE(untouched(ok_gs->string, sizeof(ok_gs->string)));
  EXPECT_EQ(count, 0);
}

// Queries run beside stops: each registry walk sees whole sessions, never a freed one, and the
// answers stay within what is running. The sessions start before each round's threads do, since a
// start finishes filling a session after listing it.
TEST_F(QueryTest, QueriesRaceWithStops) {
  constexpr int origins_used = 4, rounds = 3;
  std::vector<origin> mine;
  for (int t = 0; t < origins_used; t++)
    mine.push_back(add_origin());
  // The threads count their failures here, and the test checks the sum once they are done.
  std::atomic<int> failures{0};

  for (int r = 0; r < rounds; r++) {
    std::vector<int> ids;
    // Fills the registry to its limit, spread over the four origins, so an origin can have several
    // sessions and its lookup may answer with any that is still listed.
    for (int i = 0; i < SNX_MAX_SESSIONS; i++)
      ids.push_back(start(mine[i % origins_used], "/backup/q" + std::to_string(i))->id);
    // The number of stopping threads still at work; the two query threads loop until it reaches 0.
    std::atomic<int> stoppers{2};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([&, t] {
        // Thread 0 takes the even indexes and thread 1 the odd ones, so each session is stopped
        // exactly once and a failed stop is a real failure.
        for (size_t i = t; i < ids.size(); i += 2)
          if (stop(ids[i]) != 0)
            failures++;
        stoppers--;
      });
    }
    threads.emplace_back([&] {
      int last = SNX_MAX_SESSIONS;
      while (stoppers > 0) {
        // One entry more than there can be sessions: the last must stay zeroed however the walk
        // and the stops interleave.
        struct session_list buf[SNX_MAX_SESSIONS + 1];
        if (list2(SNX_MAX_SESSIONS + 1, buf) != 0)
          failures++;
        // Id 0 marks an entry past the last session. Any other must be complete, with the block
        // size and mode each session here was started with.
        for (auto &e : buf)
          if (e.id != 0 && (e.block_size != 4096 || e.mode != USER_SPACE_FILE))
            failures++;
        if (buf[SNX_MAX_SESSIONS].id != 0)
          failures++;
        // Sessions only go: the count never grows.
        int count = -1;
        if (handle_ioctlGetSXListCount((unsigned long)&count) != 0 || count < 0 || count > last)
          failures++;
        // The next count is held against this one and not the starting number, so even a rise by
        // one between two reads shows.
        last = count;
      }
    });
    threads.emplace_back([&] {
      while (stoppers > 0) {
        for (int i = 0; i < SNX_MAX_SESSIONS; i++) {
          string_ptr gs = string_request(ids[i]);
          // Healthy while listed, "NO ERROR" once stopped.
          if (handle_ioctlGetSessionError((unsigned long)gs.get()) != 0 ||
              (gs->string[0] && strcmp(gs->string, "NO ERROR")))
            failures++;
          // A fresh record, since the last call wrote to the string. The session may be gone by
          // now, so -1 is accepted and the text is checked only on success.
          gs = string_request(ids[i]);
          if (handle_ioctlGetBackingFile((unsigned long)gs.get()) == 0 &&
              !std::string(gs->string).starts_with("/backup/q"))
            failures++;
          // Which session answers depends on the stops so far, so only the range of the id is
          // checked, and not finding one is fine.
          request_ptr ssr = std::make_unique<struct snap_shot_request>();
          ssr->major = (int)MAJOR(mine[i % origins_used].dev);
          ssr->minor = (int)MINOR(mine[i % origins_used].dev);
          if (handle_ioctlGetSXDev((unsigned long)ssr.get()) == 0 &&
              (ssr->id < 1 || ssr->id > SNX_MAX_SESSIONS))
            failures++;
        }
        handle_ioctlListLokcs(0);
      }
    });
    for (std::thread &t : threads)
      t.join();
    // Read without a lock, which is sound only after the joins above. It must be 0 for the next
    // round to fill the registry again.
    EXPECT_EQ(session_count, 0);
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

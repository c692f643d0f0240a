/*
 * Pins the numeric interface of snxdriver.h, so that a change to a struct or macro that alters a
 * request code fails here. One table pairs each code from the header with a literal copy and with
 * the number and size it should carry. The first two tests walk that table; the others check
 * constants and the layout as seen from C.
 */
#include "control/snxdriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

extern "C" int snxdriver_c_layout_ok(void);

namespace {

struct command_code {
  const char *name;
  unsigned int code;
  unsigned int hex;  // as agents send it
  unsigned int nr;
  unsigned int size;
};

// The name is used twice: # keeps it as text for failure messages, while the plain use expands to
// the header's value.
#define CODE(name, hex, nr, size) \
  { #name, name, hex, nr, size }

const command_code codes[] = {
    CODE(IOCTL_START_SX, 0x71482a15, 21, 12616),
    CODE(IOCTL_STOP_SX, 0x71482a16, 22, 12616),
    CODE(IOCTL_GET_SX_LIST, 0x40482a17, 23, 72),
    CODE(IOCTL_GET_SX_DEV, 0x71482a19, 25, 12616),
    CODE(IOCTL_GET_DEV_PATH, 0x50042a1a, 26, 4100),
    CODE(IOCTL_GET_BACKING_FILE, 0x50042a1b, 27, 4100),
    CODE(IOCTL_GET_SESSION_ERROR, 0x50042a1c, 28, 4100),
    CODE(IOCTL_GET_CHANGED_RECORDS, 0x40182a1d, 29, 24),
    CODE(IOCTL_UNBLOCK_CHANGE_RECORDS, 0x40042a1e, 30, 4),
    CODE(IOCTL_LIST_LOCKS, 0x40042a1f, 31, 4),
    CODE(IOCTL_GET_VERSION, 0x40082a20, 32, 8),
    CODE(IOCTL_GET_SX_LIST2, 0x40102a21, 33, 16),
    CODE(IOCTL_GET_SX_LIST_COUNT, 0x40042a22, 34, 4),
    CODE(IOCTL_UNLOAD, 0x40042a23, 35, 4),
    CODE(IOCTL_ERROR_CTS, 0x40042a24, 36, 4),
    CODE(IOCTL_SET_COW_FILE, 0x50082a25, 37, 4104),
    CODE(IOCTL_START_SX2, 0x71482a26, 38, 12616),
    CODE(IOCTL_RUN_IO_THREAD, 0x40182a27, 39, 24),
    CODE(IOCTL_THREAD_WAIT_TIMEOUT, 0x71482a28, 40, 12616),
    CODE(IOCTL_NO_THREAD_SHUTDOWN, 0x71482a29, 41, 12616),
    CODE(IOCTL_GET_CHANGED_RECORDS_V2, 0x40182a2a, 42, 24),
};

TEST(SnxDriverHeader, EveryCodeDecodesToItsNumberAndSize) {
  for (const command_code &c : codes) {
    SCOPED_TRACE(c.name);
    // Worked for IOCTL_START_SX: 0x71482a15 has 1 in its top two bits, then size 0x3148 = 12616,
    // type 0x2a and number 0x15 = 21.
    EXPECT_EQ(c.code, c.hex);
    EXPECT_EQ(SNX_IOC_DIR(c.code), 1u);
    EXPECT_EQ(SNX_IOC_TYPE(c.code), 0x2au);
    EXPECT_EQ(SNX_IOC_NR(c.code), c.nr);
    EXPECT_EQ(SNX_IOC_SIZE(c.code), c.size);
  }
}

// Numbers 21 to 42 are all taken once each, except 24.
TEST(SnxDriverHeader, NumbersAreDistinctAndTwentyFourIsFree) {
  std::set<unsigned int> numbers;
  for (const command_code &c : codes)
    EXPECT_TRUE(numbers.insert(SNX_IOC_NR(c.code)).second) << c.name;
  // 21 to 42 is 22 numbers; without 24 that leaves 21, and the two end checks below rule out any
  // outside the range.
  EXPECT_EQ(numbers.size(), 21u);
  EXPECT_EQ(numbers.count(24), 0u);
  EXPECT_EQ(*numbers.begin(), 21u);
  EXPECT_EQ(*numbers.rbegin(), 42u);
}

TEST(SnxDriverHeader, ListArrayAndConstants) {
  EXPECT_EQ(SNX_SX_LIST_ENTRIES * sizeof(struct session_list), 1152u);
  EXPECT_EQ(SNX_CTL_MAJOR, 120);
  EXPECT_EQ(SNX_BLK_MAJOR, 121);
  char name[64];
  snprintf(name, sizeof(name), SNX_BACKING_FILE_FMT, "/var/bk", 3);
  EXPECT_STREQ(name, "/var/bk.cow_snx3");
}

TEST(SnxDriverHeader, LayoutAgreesWhenCompiledAsC) {
  EXPECT_EQ(snxdriver_c_layout_ok(), 1);
}

}  // namespace

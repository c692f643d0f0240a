// libsnx on its own, with no service to reach.
#include "libsnx/snx.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Zero is the answer for a name that is no device. An sd disk spans 16 minors, so sdb1 is 1 * 16 +
// 1 = 17, and sda16 must fail because minor 16 belongs to sdb.
TEST(Libsnx, DeviceNumbersOfNames) {
  struct named {
    const char *name;
    uint32_t dev;
  } cases[] = {
      {"snx1", (SNX_BLK_MAJOR << 20) | 1},
      {"/dev/snx255", (SNX_BLK_MAJOR << 20) | 255},
      {"sda", 8u << 20},
      {"/dev/sdb1", (8u << 20) | 17},
      {"sdz15", (8u << 20) | (25 * 16 + 15)},
      {"snx0", 0},
      {"snx256", 0},
      {"snx1x", 0},
      {"sda16", 0},
      {"sda0", 0},
      {"sdA", 0},
      {"/dev/snxdriver", 0},
      {"", 0},
  };
  for (const named &c : cases)
    EXPECT_EQ(snx_dev_number(c.name), c.dev) << c.name;
}

TEST(Libsnx, CallsWithoutAServiceFailAsTheSystemCallsWould) {
  // 200 characters exceed the 108-byte sun_path of a Linux socket address, so the path is refused
  // as soon as it is set.
  std::string too_long(200, 'x');
  EXPECT_EQ(snx_set_socket(too_long.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  ASSERT_EQ(snx_set_socket("/nonexistent/snxd.sock"), 0);
  EXPECT_EQ(snx_ctl_open(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(snx_dev_open(8u << 20, O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  snx_set_socket(nullptr);
}

}  // namespace

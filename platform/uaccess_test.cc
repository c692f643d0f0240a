#include "platform/uaccess.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/spinlock.h"

namespace {

// Two pages of which the second is unmapped: a user range can run off the end of the first.
struct UaccessHole : ::testing::Test {
  char *page = nullptr;
  void SetUp() override {
    void *p =
        mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    page = (char *)p;
    ASSERT_EQ(munmap(page + PAGE_SIZE, PAGE_SIZE), 0);
  }
  void TearDown() override { munmap(page, PAGE_SIZE); }
  char *hole() const { return page + PAGE_SIZE; }
};

TEST(Uaccess, CopiesWholeRangesBothWays) {
  std::vector<char> user(3 * PAGE_SIZE + 5), kernel(user.size());
  for (size_t i = 0; i < user.size(); i++)
    user[i] = (char)(i * 7);
  EXPECT_EQ(copy_from_user(kernel.data(), user.data(), user.size()), 0u);
  EXPECT_EQ(kernel, user);

  std::vector<char> back(user.size(), 0);
  EXPECT_EQ(copy_to_user(back.data(), kernel.data(), kernel.size()), 0u);
  EXPECT_EQ(back, user);
  EXPECT_EQ(clear_user(back.data() + 1, back.size() - 2), 0u);
  EXPECT_EQ(back.front(), user.front());
  EXPECT_EQ(back.back(), user.back());
  for (size_t i = 1; i + 1 < back.size(); i++)
    ASSERT_EQ(back[i], 0) << i;
}

TEST_F(UaccessHole, BadAddressesCopyNothingAndZeroTheBuffer) {
  const void *bad[] = {
      (void *)16,                    // the kernel's ZERO_SIZE_PTR, never mapped
      hole(),                        // mapped once, then unmapped
      (void *)0xffff888000000000UL,  // kernel half of the address space
      (void *)(TASK_SIZE_MAX - 8),   // runs past the end of user space
  };
  for (const void *addr : bad) {
    SCOPED_TRACE(addr);
    char to[64];
    memset(to, 0xaa, sizeof(to));
    EXPECT_EQ(copy_from_user(to, addr, sizeof(to)), sizeof(to));
    for (char c : to)
      ASSERT_EQ(c, 0);
    EXPECT_EQ(copy_to_user((void *)addr, to, sizeof(to)), sizeof(to));
    EXPECT_EQ(clear_user((void *)addr, sizeof(to)), sizeof(to));
  }
  EXPECT_FALSE(access_ok(VERIFY_READ, (void *)-4096L, 16));
  EXPECT_FALSE(access_ok(VERIFY_WRITE, (void *)(TASK_SIZE_MAX - 8), 16));
  EXPECT_TRUE(access_ok(VERIFY_READ, (void *)16, 16)) << "mapping is not checked";
}

TEST_F(UaccessHole, RangeRunningIntoTheHoleCopiesUpToIt) {
  const unsigned long head = 100, n = 300;
  char *from = hole() - head;
  memset(from, 'u', head);
  char to[n];
  memset(to, 0xaa, sizeof(to));
  EXPECT_EQ(copy_from_user(to, from, n), n - head);
  for (unsigned long i = 0; i < n; i++)
    ASSERT_EQ(to[i], i < head ? 'u' : 0) << i;

  memset(to, 'k', sizeof(to));
  EXPECT_EQ(copy_to_user(from, to, n), n - head);
  for (unsigned long i = 0; i < head; i++)
    ASSERT_EQ(from[i], 'k') << i;
  EXPECT_EQ(clear_user(from, n), n - head);
  for (unsigned long i = 0; i < head; i++)
    ASSERT_EQ(from[i], 0) << i;
}

TEST_F(UaccessHole, ReadOnlyPageCanBeReadNotWritten) {
  memset(page, 'r', PAGE_SIZE);
  ASSERT_EQ(mprotect(page, PAGE_SIZE, PROT_READ), 0);
  char buf[16];
  EXPECT_EQ(copy_from_user(buf, page, sizeof(buf)), 0u);
  EXPECT_EQ(buf[15], 'r');
  memset(buf, 'w', sizeof(buf));
  EXPECT_EQ(copy_to_user(page, buf, sizeof(buf)), sizeof(buf));
  EXPECT_EQ(page[0], 'r');
}

// A page that is taken away and given back while copies through it run on other threads: each
// copy either moves everything or reports everything as not copied, and nothing crashes.
TEST_F(UaccessHole, CopiesRaceWithThePageComingAndGoing) {
  std::atomic<bool> stop{false};
  std::atomic<long> full{0}, failed{0};
  std::vector<std::thread> copiers;
  for (int t = 0; t < 4; t++)
    copiers.emplace_back([&, t] {
      char *slot = page + t * 512;
      char buf[512];
      memset(buf, 'a' + t, sizeof(buf));
      for (int i = 0; i < 2000; i++) {
        unsigned long left =
            (i & 1) ? copy_to_user(slot, buf, sizeof(buf)) : copy_from_user(buf, slot, sizeof(buf));
        ASSERT_TRUE(left == 0 || left == sizeof(buf)) << left;
        (left ? failed : full)++;
      }
    });
  std::thread flipper([&] {
    for (int i = 0; !stop.load(); i++)
      ASSERT_EQ(mprotect(page, PAGE_SIZE, (i & 1) ? PROT_READ | PROT_WRITE : PROT_NONE), 0);
  });
  for (auto &t : copiers)
    t.join();
  stop = true;
  flipper.join();
  EXPECT_EQ(full + failed, 4 * 2000);
}

TEST(UaccessDeathTest, CopyInAtomicContextDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char user[8] = {}, kernel[8];
  spinlock_t lock;
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        copy_from_user(kernel, user, sizeof(kernel));
      },
      "sleeping function called from invalid context at .*uaccess_test.cc");
  EXPECT_DEATH(
      {
        irq_enter();
        copy_to_user(user, kernel, sizeof(kernel));
      },
      "sleeping function called from invalid context at .*uaccess_test.cc");
}

}  // namespace

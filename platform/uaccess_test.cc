#include "platform/uaccess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/spinlock.h"

namespace {

// Three pages of which the third is taken away: a user range can run off the end of the second.
struct UaccessHole : ::testing::Test {
  char *page = nullptr;
  void SetUp() override {
    void *p =
        mmap(nullptr, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    page = (char *)p;
    ASSERT_EQ(munmap(hole(), PAGE_SIZE), 0);
  }
  void TearDown() override { munmap(page, 3 * PAGE_SIZE); }
  char *hole() const { return page + 2 * PAGE_SIZE; }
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

// A fault part way through counts exactly the bytes of the pages before it, whether the page is
// gone or there without access, and copy_from_user zeroes the rest.
TEST_F(UaccessHole, RangeRunningIntoTheHoleCopiesUpToIt) {
  const unsigned long head = PAGE_SIZE + 100, n = head + 300;
  char *from = hole() - head;
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "PROT_NONE page" : "unmapped page");
    if (mapped) {
      ASSERT_EQ(mmap(hole(), PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
                hole());
    }
    memset(from, 'u', head);
    std::vector<char> to(n, (char)0xaa);
    EXPECT_EQ(copy_from_user(to.data(), from, n), n - head);
    for (unsigned long i = 0; i < n; i++) {
      ASSERT_EQ(to[i], i < head ? 'u' : 0) << i;
    }

    std::fill(to.begin(), to.end(), 'k');
    EXPECT_EQ(copy_to_user(from, to.data(), n), n - head);
    for (unsigned long i = 0; i < head; i++)
      ASSERT_EQ(from[i], 'k') << i;
    EXPECT_EQ(clear_user(from, n), n - head);
    for (unsigned long i = 0; i < head; i++)
      ASSERT_EQ(from[i], 0) << i;
  }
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

// Copies on many threads, each over a page boundary whose second page another thread takes away
// and gives back: each copy moves everything or stops exactly at the boundary, zero-filling the
// rest, and nothing else is disturbed.
TEST(Uaccess, CopiesRaceWithPagesComingAndGoing) {
  constexpr int copiers_count = 8, flips = 4000;
  constexpr unsigned long head = 128, n = 512;
  std::vector<char *> maps;
  for (int t = 0; t < copiers_count; t++) {
    void *p =
        mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    maps.push_back((char *)p);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> whole{0}, stopped_short{0};
  std::vector<std::thread> copiers;
  for (int t = 0; t < copiers_count; t++)
    copiers.emplace_back([&, t] {
      char *slot = maps[t] + PAGE_SIZE - head;
      memset(slot, 'a' + t, head);
      char buf[n];
      for (int i = 0; !stop.load(); i++) {
        unsigned long left;
        if (i & 1) {
          memset(buf, 'a' + t, sizeof(buf));
          left = copy_to_user(slot, buf, n);
        } else {
          memset(buf, 0x55, sizeof(buf));
          left = copy_from_user(buf, slot, n);
          for (unsigned long j = 0; left == n - head && j < n; j++) {
            ASSERT_EQ(buf[j], j < head ? 'a' + t : 0) << j;
          }
        }
        ASSERT_TRUE(left == 0 || left == n - head) << left;
        (left ? stopped_short : whole)++;
      }
    });
  // The copies run for as long as the pages come and go.
  for (int i = 0; i < flips; i++)
    ASSERT_EQ(mprotect(maps[i % copiers_count] + PAGE_SIZE, PAGE_SIZE,
                       (i / copiers_count) & 1 ? PROT_READ | PROT_WRITE : PROT_NONE),
              0);
  stop = true;
  for (auto &t : copiers)
    t.join();
  EXPECT_GT(stopped_short.load(), 0) << "no copy met a missing page";
  EXPECT_GT(whole.load(), 0) << "no copy met its pages both there";
  for (char *m : maps)
    munmap(m, 2 * PAGE_SIZE);
}

// A thread that blocks the fault signals cannot take a fault: its copies must still fail cleanly.
TEST_F(UaccessHole, ThreadBlockingFaultSignalsStillFailsCleanly) {
  std::thread blocked([this] {
    sigset_t all;
    sigfillset(&all);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
    char buf[64];
    memset(buf, 0xaa, sizeof(buf));
    EXPECT_EQ(copy_from_user(buf, hole(), sizeof(buf)), sizeof(buf));
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(copy_to_user(hole() - 16, buf, sizeof(buf)), sizeof(buf) - 16);
  });
  blocked.join();
}

void previous_handler(int sig, siginfo_t *info, void *uctx) {
  static const char msg[] = "previous handler\n";
  if (write(STDERR_FILENO, msg, sizeof(msg) - 1) < 0)
    _exit(4);
  _exit(3);
}

// A fault outside any copy reaches the handler that was there before the first copy, or kills as
// the default does.
TEST(UaccessDeathTest, OtherFaultsReachThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char user[64];
  auto copy_then_fault = [] {
    char buf[64];
    if (copy_from_user(buf, user, sizeof(buf)) || copy_from_user(buf, (void *)16, 8) != 8)
      _exit(5);
    static volatile uintptr_t unmapped = 16;
    *(volatile char *)unmapped = 1;
  };
  EXPECT_EXIT(
      {
        struct sigaction sa = {};
        sa.sa_sigaction = previous_handler;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        copy_then_fault();
      },
      ::testing::ExitedWithCode(3), "previous handler");
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);
        copy_then_fault();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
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

#include "store/spbm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"

namespace {

const char kAllocFailure[] = "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n";

std::string out_of_range(unsigned long long bit, unsigned long long bits) {
  return "snx: ERROR: SET BIT OUT OF RANGE " + std::to_string(bit) +
         " >=  " + std::to_string(bits) + "\n";
}

// Checks every page's count against its contents and that only ranges with a set bit have a
// page; returns the number of installed pages.
long installed_pages(const struct sp_bitmap *spbm) {
  long installed = 0;
  for (u32 i = 0; i < spbm->pages; i++) {
    const struct page *pg = spbm->pt[i];
    if (!pg)
      continue;
    installed++;
    const u64 *words = (const u64 *)page_address(pg);
    unsigned long set = 0;
    for (size_t w = 0; w < PAGE_SIZE / sizeof(u64); w++)
      set += std::popcount(words[w]);
    EXPECT_EQ(page_private(pg), set) << "page " << i;
    EXPECT_GT(set, 0u) << "page " << i << " installed with no bit set";
  }
  if (spbm->cache) {
    EXPECT_EQ(page_private(spbm->cache), 0u);
  }
  return installed;
}

// What a bitmap should cost: its installed pages and at most one spare.
long pages_held(const struct sp_bitmap *spbm) {
  return installed_pages(spbm) + (spbm->cache ? 1 : 0);
}

class SpbmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klog_clear();
    base_pages = platform_pages_in_use();
  }
  void TearDown() override {
    alloc_fault_clear();
    free_spbm(spbm);
    EXPECT_EQ(platform_pages_in_use(), base_pages) << "pages leaked";
  }
  void make(unsigned long long bits) { ASSERT_EQ(init_spbm(&spbm, bits), 0); }
  long pages() const { return platform_pages_in_use() - base_pages; }

  struct sp_bitmap *spbm = nullptr;
  long base_pages = 0;
};

TEST_F(SpbmTest, TableSizeIsBitsOverPagePlusOne) {
  const struct {
    unsigned long long bits;
    u32 pages;
  } cases[] = {{1, 1}, {32767, 1}, {32768, 2}, {32769, 2}, {65536, 3}, {268435457ULL, 8193}};
  for (const auto &c : cases) {
    struct sp_bitmap *bm = nullptr;
    ASSERT_EQ(init_spbm(&bm, c.bits), 0) << c.bits;
    EXPECT_EQ(bm->pages, c.pages) << c.bits;
    EXPECT_EQ(bm->div, 32768u);
    EXPECT_EQ(bm->bits, c.bits);
    EXPECT_EQ(bm->cache, nullptr);
    for (u32 i = 0; i < bm->pages; i++)
      ASSERT_EQ(bm->pt[i], nullptr);
    free_spbm(bm);
  }
  EXPECT_EQ(pages(), 0);
}

TEST_F(SpbmTest, InitFailureStoresNothingAndLogsNothing) {
  // First the descriptor, then the page table fails.
  for (long skip : {0L, 1L}) {
    int rule = alloc_fault_add({ALLOC_KMALLOC, "", skip, 1});
    struct sp_bitmap *untouched = (struct sp_bitmap *)0x1;
    EXPECT_EQ(init_spbm(&untouched, 100), 1) << skip;
    EXPECT_EQ(untouched, (struct sp_bitmap *)0x1);
    alloc_fault_remove(rule);
  }
  EXPECT_TRUE(klog_read().empty());
}

TEST_F(SpbmTest, LastBitIsValidAndBitsIsOutOfRangeForEveryOperation) {
  const unsigned long long bits = 40000;
  make(bits);
  EXPECT_EQ(spbm_set_bit(spbm, bits - 1), 1);
  EXPECT_EQ(spbm_check_bit(spbm, bits - 1), 1);
  EXPECT_EQ(spbm_unset_bit(spbm, bits - 1), 1);
  EXPECT_EQ(spbm_check_bit(spbm, bits - 1), 0);
  EXPECT_TRUE(klog_read().empty());

  const std::function<int(unsigned long long)> ops[] = {
      [&](unsigned long long b) { return spbm_set_bit(spbm, b); },
      [&](unsigned long long b) { return spbm_unset_bit(spbm, b); },
      [&](unsigned long long b) { return spbm_check_bit(spbm, b); },
  };
  for (unsigned long long bit : {bits, ~0ULL}) {
    for (const auto &op : ops) {
      klog_clear();
      EXPECT_EQ(op(bit), -1) << bit;
      EXPECT_EQ(klog_count(LOGLEVEL_ERR, out_of_range(bit, bits)), 1u) << bit;
      EXPECT_EQ(klog_read().size(), 1u);
    }
  }
  EXPECT_EQ(installed_pages(spbm), 0);
}

TEST_F(SpbmTest, PagesAreInstalledOnFirstSetAndDetachedOnLastClear) {
  make(4 * 32768);
  // Tests and clears of an empty range install nothing and allocate nothing.
  EXPECT_EQ(spbm_check_bit(spbm, 5), 0);
  EXPECT_EQ(spbm_unset_bit(spbm, 5), 1);
  EXPECT_EQ(pages(), 0);
  EXPECT_EQ(spbm->pt[0], nullptr);

  // The first set installs its freshly allocated spare: nothing is left cached.
  EXPECT_EQ(spbm_set_bit(spbm, 5), 1);
  ASSERT_NE(spbm->pt[0], nullptr);
  EXPECT_EQ(page_private(spbm->pt[0]), 1u);
  EXPECT_EQ(((u8 *)page_address(spbm->pt[0]))[0], 0x20);
  EXPECT_EQ(spbm->cache, nullptr);
  EXPECT_EQ(pages(), 1);

  // Every set obtains a spare, also when its page exists; the unused one stays cached.
  EXPECT_EQ(spbm_set_bit(spbm, 5), 1);
  EXPECT_EQ(page_private(spbm->pt[0]), 1u) << "setting a set bit must not count it again";
  EXPECT_NE(spbm->cache, nullptr);
  EXPECT_EQ(pages(), 2);
  EXPECT_EQ(spbm_set_bit(spbm, 6), 1);
  EXPECT_EQ(page_private(spbm->pt[0]), 2u);
  EXPECT_EQ(pages(), 2) << "a cached spare is reused, not reallocated";

  // An installed page is zeroed whatever the spare held.
  memset(page_address(spbm->cache), 0xff, PAGE_SIZE);
  EXPECT_EQ(spbm_set_bit(spbm, 32768 + 1), 1);
  EXPECT_EQ(spbm->cache, nullptr);
  EXPECT_EQ(spbm_check_bit(spbm, 32768 + 1), 1);
  for (unsigned long long b : {32768ULL, 32768ULL + 2, 2 * 32768ULL - 1})
    EXPECT_EQ(spbm_check_bit(spbm, b), 0) << b;
  EXPECT_EQ(page_private(spbm->pt[1]), 1u);
  EXPECT_EQ(pages(), 2);

  // Clearing a clear bit changes no count; clearing the last set bit detaches the page, and
  // with a spare already cached the page is freed.
  EXPECT_EQ(spbm_set_bit(spbm, 32768 + 2), 1);
  EXPECT_EQ(pages(), 3);
  EXPECT_EQ(spbm_unset_bit(spbm, 7), 1);
  EXPECT_EQ(page_private(spbm->pt[0]), 2u);
  EXPECT_EQ(spbm_unset_bit(spbm, 5), 1);
  EXPECT_EQ(spbm_unset_bit(spbm, 5), 1);
  EXPECT_EQ(page_private(spbm->pt[0]), 1u);
  struct page *cached = spbm->cache;
  EXPECT_EQ(spbm_unset_bit(spbm, 6), 1);
  EXPECT_EQ(spbm->pt[0], nullptr);
  EXPECT_EQ(spbm->cache, cached);
  EXPECT_EQ(pages(), 2);

  // With no spare cached the detached page becomes the spare.
  EXPECT_EQ(spbm_set_bit(spbm, 3 * 32768), 1);
  EXPECT_EQ(spbm->cache, nullptr);
  struct page *third = spbm->pt[3];
  EXPECT_EQ(spbm_unset_bit(spbm, 3 * 32768), 1);
  EXPECT_EQ(spbm->pt[3], nullptr);
  EXPECT_EQ(spbm->cache, third);
  EXPECT_EQ(page_private(third), 0u);
  EXPECT_EQ(pages(), 2);
  EXPECT_EQ(pages(), pages_held(spbm));
  EXPECT_TRUE(klog_read().empty());
}

TEST_F(SpbmTest, SetFailsCleanlyWhenNoSpareAndNoPage) {
  make(3 * 32768);
  alloc_fault_add({ALLOC_PAGE, "", 0, -1});
  EXPECT_EQ(spbm_set_bit(spbm, 10), 0);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, kAllocFailure), 1u);
  EXPECT_EQ(klog_read().size(), 1u) << "the failed allocation must not warn on its own";
  EXPECT_EQ(spbm_check_bit(spbm, 10), 0);
  EXPECT_EQ(spbm->pt[0], nullptr);
  EXPECT_EQ(pages(), 0);
  // Clearing never allocates, so it still works.
  EXPECT_EQ(spbm_unset_bit(spbm, 10), 1);
  alloc_fault_clear();

  // A cached spare carries one set through an allocation failure, and only one.
  ASSERT_EQ(spbm_set_bit(spbm, 10), 1);
  ASSERT_EQ(spbm_set_bit(spbm, 11), 1);
  ASSERT_NE(spbm->cache, nullptr);
  klog_clear();
  alloc_fault_add({ALLOC_PAGE, "", 0, -1});
  EXPECT_EQ(spbm_set_bit(spbm, 32768), 1);
  EXPECT_EQ(spbm_set_bit(spbm, 2 * 32768), 0);
  EXPECT_EQ(spbm_check_bit(spbm, 2 * 32768), 0);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, kAllocFailure), 1u);
  EXPECT_EQ(pages(), pages_held(spbm));
}

// A set from a completion handler, or under a spinlock, must allocate its spare without
// sleeping; the platform aborts a sleeping allocation there.
TEST_F(SpbmTest, SetFromAtomicContextAllocatesWithoutSleeping) {
  DEFINE_SPINLOCK(other_lock);
  const struct {
    const char *name;
    std::function<void(const std::function<void()> &)> run;
  } contexts[] = {
      {"completion",
       [](const std::function<void()> &f) {
         irq_enter();
         f();
         irq_exit();
       }},
      {"spinlock",
       [&](const std::function<void()> &f) {
         spin_lock(&other_lock);
         f();
         spin_unlock(&other_lock);
       }},
      {"irqs off",
       [](const std::function<void()> &f) {
         unsigned long flags;
         local_irq_save(flags);
         f();
         local_irq_restore(flags);
       }},
  };
  make(4 * 32768);
  unsigned long long bit = 0;
  for (const auto &c : contexts) {
    ASSERT_EQ(spbm->cache, nullptr) << c.name;
    int set = -2, check = -2, clear = -2;
    c.run([&] {
      set = spbm_set_bit(spbm, bit);
      check = spbm_check_bit(spbm, bit);
      clear = spbm_unset_bit(spbm, bit + 1);
    });
    EXPECT_EQ(set, 1) << c.name;
    EXPECT_EQ(check, 1) << c.name;
    EXPECT_EQ(clear, 1) << c.name;
    bit += 32768;
  }
  EXPECT_EQ(pages(), 3);
}

TEST_F(SpbmTest, RandomOperationsMatchASet) {
  const unsigned long long bits = 5 * 32768 + 123;
  make(bits);
  std::set<unsigned long long> model;
  std::mt19937_64 rng(20240611);
  // Bits cluster in a few spots so that pages fill up and empty again.
  auto pick = [&]() -> unsigned long long {
    switch (rng() % 8) {
      case 0:
        return bits + rng() % 3;
      case 1:
        return bits - 1 - rng() % 16;
      default:
        return (rng() % 6) * 32768 + rng() % 24;
    }
  };
  for (int i = 0; i < 30000; i++) {
    unsigned long long bit = pick();
    int op = (int)(rng() % 3);
    int want = bit >= bits ? -1 : 1;
    if (op == 0) {
      ASSERT_EQ(spbm_set_bit(spbm, bit), want) << i;
      if (bit < bits)
        model.insert(bit);
    } else if (op == 1) {
      ASSERT_EQ(spbm_unset_bit(spbm, bit), want) << i;
      model.erase(bit);
    } else {
      if (bit < bits)
        want = model.count(bit) ? 1 : 0;
      ASSERT_EQ(spbm_check_bit(spbm, bit), want) << i;
    }
  }
  std::set<u64> ranges;
  for (auto b : model)
    ranges.insert(b / 32768);
  EXPECT_EQ(installed_pages(spbm), (long)ranges.size());
  for (unsigned long long b = 0; b < bits; b++)
    ASSERT_EQ(spbm_check_bit(spbm, b), (int)model.count(b));
  EXPECT_EQ(pages(), pages_held(spbm));
}

// Threads race on one bitmap: each owns a few whole pages, all share one page bit by bit, and
// all fight over the same few bits of another. Half the threads act as completion handlers.
TEST_F(SpbmTest, ConcurrentSetClearTestKeepCountsAndPages) {
  const int threads = 6;
  const unsigned long long own_pages = 2;
  const unsigned long long shared_page = threads * own_pages;
  const unsigned long long contended_page = shared_page + 1;
  make((contended_page + 1) * 32768);

  std::vector<std::set<unsigned long long>> models(threads);
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      std::set<unsigned long long> &model = models[t];
      const bool atomic = t % 2;
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < 6000; i++) {
        unsigned long long bit;
        const bool contended = rng() % 5 == 0;
        if (contended)
          bit = contended_page * 32768 + rng() % 8;
        else if (rng() % 2)
          bit = (t * own_pages + rng() % own_pages) * 32768 + rng() % 16;
        else
          bit = shared_page * 32768 + (rng() % 16) * threads + t;
        if (atomic)
          irq_enter();
        int op = (int)(rng() % 3);
        if (op == 0) {
          EXPECT_EQ(spbm_set_bit(spbm, bit), 1);
          if (!contended)
            model.insert(bit);
        } else if (op == 1) {
          EXPECT_EQ(spbm_unset_bit(spbm, bit), 1);
          if (!contended)
            model.erase(bit);
        } else {
          int got = spbm_check_bit(spbm, bit);
          if (contended) {
            EXPECT_TRUE(got == 0 || got == 1);
          } else {
            EXPECT_EQ(got, (int)model.count(bit)) << bit;
          }
        }
        if (atomic)
          irq_exit();
      }
    });
  }
  go = true;
  for (auto &w : workers)
    w.join();

  std::set<u64> ranges;
  for (const auto &model : models) {
    for (auto b : model) {
      ASSERT_EQ(spbm_check_bit(spbm, b), 1) << b;
      ranges.insert(b / 32768);
    }
  }
  for (unsigned long long b = 0; b < 8; b++) {
    if (spbm_check_bit(spbm, contended_page * 32768 + b) == 1)
      ranges.insert(contended_page);
  }
  EXPECT_EQ(installed_pages(spbm), (long)ranges.size());
  EXPECT_EQ(pages(), pages_held(spbm));
  EXPECT_TRUE(klog_read().empty());
}

}  // namespace

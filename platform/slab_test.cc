#include "platform/slab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/spinlock.h"

namespace {

class SlabTest : public ::testing::Test {
 protected:
  void TearDown() override { alloc_fault_clear(); }
};

TEST_F(SlabTest, SizeLimitsAsTheKernelHas) {
  EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
  kfree(ZERO_SIZE_PTR);
  void *max = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
  EXPECT_NE(max, nullptr);
  kfree(max);
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
  // A negative int count times a record size is a huge size_t: refused, never attempted.
  int negative = -1;
  EXPECT_EQ(kmalloc((size_t)negative * 24, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(kcalloc((size_t)negative, 24, GFP_KERNEL), nullptr);
  EXPECT_EQ(kcalloc(size_t(1) << 40, size_t(1) << 30, GFP_KERNEL), nullptr);
  unsigned char *zeroed = (unsigned char *)kzalloc(100, GFP_KERNEL);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(zeroed[i], 0);
  kfree(zeroed);
}

TEST_F(SlabTest, FaultInjectionByKindNameAndCount) {
  struct kmem_cache *a = kmem_cache_create("test_cache_a", 40, 0, 0, nullptr);
  struct kmem_cache *b = kmem_cache_create("test_cache_b", 40, 0, 0, nullptr);
  ASSERT_TRUE(a && b);

  // The third allocation from cache a fails, once; cache b is untouched.
  alloc_fault_add({ALLOC_CACHE, "test_cache_a", 2, 1});
  std::vector<void *> objs;
  std::vector<bool> got;
  for (int i = 0; i < 4; i++) {
    void *obj = kmem_cache_alloc(a, GFP_KERNEL);
    got.push_back(obj != nullptr);
    if (obj)
      objs.push_back(obj);
    void *other = kmem_cache_alloc(b, GFP_KERNEL);
    ASSERT_NE(other, nullptr);
    kmem_cache_free(b, other);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(kmem_cache_live(a), 3);
  for (void *obj : objs)
    kmem_cache_free(a, obj);

  alloc_fault_add({ALLOC_PAGE, "", 0, -1});
  EXPECT_EQ(alloc_page(GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(alloc_page(GFP_KERNEL | __GFP_NOWARN), nullptr);
  void *mem = kmalloc(10, GFP_KERNEL);
  EXPECT_NE(mem, nullptr) << "a page rule must not fail kmalloc";
  kfree(mem);
  alloc_fault_clear();

  alloc_fault_add({ALLOC_CACHE_CREATE, "test_cache_c", 0, 1});
  EXPECT_EQ(kmem_cache_create("test_cache_c", 8, 0, 0, nullptr), nullptr);

  // By the allocating call's site: a source file by its trailing path components, or one line.
  struct site_case {
    std::string site;
    bool fails;
  };
  const int line = __LINE__ + 2;
  auto alloc_here = [](struct kmem_cache *c) {
    return kmem_cache_alloc(c, GFP_KERNEL | __GFP_NOWARN);
  };
  const site_case sites[] = {
      {"platform/slab_test.cc", true},
      {"slab_test.cc", true},
      {"lab_test.cc", false},
      {"platform/slab_test.cc:" + std::to_string(line), true},
      {"platform/slab_test.cc:" + std::to_string(line + 1), false},
      {"platform/slab.cc", false},
  };
  for (const site_case &c : sites) {
    alloc_fault_clear();
    alloc_fault_add({ALLOC_ANY, "", 0, -1, c.site});
    void *obj = alloc_here(a);
    EXPECT_EQ(obj == nullptr, c.fails) << c.site;
    if (obj)
      kmem_cache_free(a, obj);
  }
  alloc_fault_clear();
  kmem_cache_destroy(a);
  kmem_cache_destroy(b);
}

TEST_F(SlabTest, DestroyReportsLiveObjects) {
  klog_clear();
  struct kmem_cache *cache = kmem_cache_create("leaky_cache", 16, 0, SLAB_HWCACHE_ALIGN, nullptr);
  void *obj = kmem_cache_alloc(cache, GFP_KERNEL);
  EXPECT_EQ((uintptr_t)obj % 64, 0u);
  kmem_cache_destroy(cache);
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR,
                            "kmem_cache_destroy leaky_cache: Slab cache still has objects: 1\n"));
  free(obj);
}

TEST_F(SlabTest, PagesAreCountedAndAligned) {
  long before = platform_pages_in_use();
  struct page *page = alloc_page(GFP_KERNEL);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ((uintptr_t)page_address(page) % PAGE_SIZE, 0u);
  EXPECT_EQ(page_private(page), 0u);
  EXPECT_EQ(platform_pages_in_use(), before + 1);
  memset(page_address(page), 0xa5, PAGE_SIZE);
  set_page_private(page, 7);
  __free_page(page);
  EXPECT_EQ(platform_pages_in_use(), before);

  // A page handed out again (freed pages are reused) starts clean where it must.
  struct page *again = alloc_page(GFP_KERNEL | __GFP_ZERO);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(page_private(again), 0u);
  std::vector<u8> zeros(PAGE_SIZE, 0);
  EXPECT_EQ(memcmp(page_address(again), zeros.data(), PAGE_SIZE), 0);
  __free_page(again);
}

int ctor_runs;
void count_ctor(void *obj) {
  ctor_runs++;
  *(u8 *)obj = 0x3c;
}

// Objects handed out again keep their cache's alignment and look fresh: zeroed for zalloc, and
// the constructor has run.
TEST_F(SlabTest, ReusedCacheObjectsLookFresh) {
  struct kmem_cache *plain = kmem_cache_create("reuse_cache", 200, 256, 0, nullptr);
  struct kmem_cache *built = kmem_cache_create("ctor_cache", 24, 0, SLAB_HWCACHE_ALIGN, count_ctor);
  ASSERT_TRUE(plain && built);
  std::vector<u8> zeros(200, 0);
  for (int round = 0; round < 3; round++) {
    std::vector<void *> objs;
    for (int i = 0; i < 8; i++) {
      void *obj = kmem_cache_zalloc(plain, GFP_KERNEL);
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ((uintptr_t)obj % 256, 0u);
      EXPECT_EQ(memcmp(obj, zeros.data(), 200), 0) << "round " << round;
      memset(obj, 0xa5, 200);
      objs.push_back(obj);
    }
    for (void *obj : objs)
      kmem_cache_free(plain, obj);

    int runs = ctor_runs;
    u8 *obj = (u8 *)kmem_cache_alloc(built, GFP_KERNEL);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ((uintptr_t)obj % 64, 0u);
    EXPECT_EQ(ctor_runs, runs + 1);
    EXPECT_EQ(obj[0], 0x3c);
    memset(obj, 0xa5, 24);
    kmem_cache_free(built, obj);
  }
  EXPECT_EQ(kmem_cache_live(plain), 0);
  kmem_cache_destroy(plain);
  kmem_cache_destroy(built);
}

// Threads allocating and freeing from one cache never get an object another still holds.
TEST_F(SlabTest, RacingThreadsNeverShareACacheObject) {
  struct kmem_cache *cache = kmem_cache_create("shared_cache", 64, 0, 0, nullptr);
  std::atomic<int> clobbered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        long *held[4];
        for (long *&obj : held) {
          obj = (long *)kmem_cache_alloc(cache, GFP_KERNEL);
          for (int w = 0; w < 8; w++)
            obj[w] = t * 100000 + i;
        }
        for (long *obj : held) {
          for (int w = 0; w < 8; w++)
            if (obj[w] != t * 100000 + i)
              clobbered++;
          kmem_cache_free(cache, obj);
        }
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(clobbered.load(), 0);
  EXPECT_EQ(kmem_cache_live(cache), 0);
  kmem_cache_destroy(cache);
}

// The pool keeps what a backlog beyond its watermark gave back while pages are still in use,
// and returns all but the watermark's 4096 pages once they are no longer; under sanitizers it
// keeps none.
TEST_F(SlabTest, PagePoolGrowsWithDemandAndGivesBackWhenDrained) {
  constexpr long watermark = 4096;
  ASSERT_LE(platform_pages_in_use(), 16);
  std::vector<struct page *> pages;
  for (long i = 0; i < 3 * watermark; i++) {
    pages.push_back(alloc_page(GFP_KERNEL));
    ASSERT_NE(pages.back(), nullptr);
  }
  for (long i = 0; i < watermark + 1000; i++)
    __free_page(pages[i]);
  if (slab_reuses_freed)
    EXPECT_GE(platform_pages_pooled(), watermark + 1000);
  else
    EXPECT_EQ(platform_pages_pooled(), 0);
  for (long i = watermark + 1000; i < 3 * watermark; i++)
    __free_page(pages[i]);
  EXPECT_LE(platform_pages_pooled(), slab_reuses_freed ? watermark : 0);

  // Pages drawn from the pool again are whole, aligned pages.
  pages.clear();
  for (long i = 0; i < watermark; i++) {
    pages.push_back(alloc_page(GFP_KERNEL));
    ASSERT_EQ((uintptr_t)page_address(pages.back()) % PAGE_SIZE, 0u);
    memset(page_address(pages.back()), 0x5a, PAGE_SIZE);
  }
  for (struct page *page : pages)
    __free_page(page);
}

TEST_F(SlabTest, SleepingAllocationInAtomicContextAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  spinlock_t lock;
  spin_lock(&lock);
  void *atomic_ok = kmalloc(64, GFP_ATOMIC);
  struct page *page = alloc_page(GFP_ATOMIC);
  spin_unlock(&lock);
  EXPECT_NE(atomic_ok, nullptr);
  EXPECT_NE(page, nullptr);
  kfree(atomic_ok);
  __free_page(page);
  EXPECT_DEATH(
      {
        irq_enter();
        kmalloc(64, GFP_NOIO);
      },
      "sleeping function called from invalid context at .*slab_test.cc");
}

TEST_F(SlabTest, ConcurrentAllocationWithARacingRule) {
  struct kmem_cache *cache = kmem_cache_create("race_cache", 32, 0, 0, nullptr);
  alloc_fault_add({ALLOC_CACHE, "race_cache", 100, 50});
  long hits_before = alloc_fault_hits();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        void *obj = kmem_cache_alloc(cache, GFP_KERNEL);
        if (!obj) {
          failed++;
          continue;
        }
        kmem_cache_free(cache, obj);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 50);
  EXPECT_EQ(alloc_fault_hits() - hits_before, 50);
  EXPECT_EQ(kmem_cache_live(cache), 0);
  kmem_cache_destroy(cache);
}

}  // namespace

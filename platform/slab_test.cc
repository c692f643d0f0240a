#include "platform/slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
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
  // Leaked as in the kernel; handed back where the build checks for leaks, which allocates each
  // object plainly.
  if (!slab_reuses_freed)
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

// A byte to fill an object with that tells objects at nearby addresses apart.
u8 fill_of(const void *obj) {
  return (u8)(((uintptr_t)obj * 0x9e3779b97f4a7c15ull) >> 56);
}

bool filled(const void *obj, size_t size) {
  const u8 *b = static_cast<const u8 *>(obj);
  return std::all_of(b, b + size, [&](u8 v) { return v == fill_of(obj); });
}

// Objects of `size` bytes allocated on some threads and freed on others, as writers queue change
// records and a fetcher frees them in batches: an object still held is never handed out again
// nor overlaps another, and each keeps 16-byte alignment. `Obj` is what alloc returns and release
// takes, `addr` its memory; the freeing starts once `backlog` objects were made.
template <typename Obj, typename Alloc, typename Addr, typename Free>
void hand_off(size_t size, int each, Alloc alloc, Addr addr, Free release, long backlog = 0) {
  constexpr int kProducers = 4, kConsumers = 2;
  std::mutex lock;
  std::vector<Obj> queued;       // guarded by lock
  std::unordered_set<Obj> held;  // allocated and not yet freed; guarded by lock
  std::atomic<long> made{0};
  std::atomic<int> producing{kProducers}, twice{0}, torn{0}, misaligned{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++)
    threads.emplace_back([&] {
      for (int i = 0; i < each; i++) {
        Obj obj = alloc();
        if ((uintptr_t)addr(obj) % 16)
          misaligned++;
        memset(addr(obj), fill_of(addr(obj)), size);
        std::lock_guard<std::mutex> guard(lock);
        if (!held.insert(obj).second)
          twice++;
        queued.push_back(obj);
        made++;
      }
      producing--;
    });
  for (int c = 0; c < kConsumers; c++)
    threads.emplace_back([&] {
      while (made.load() < backlog)
        std::this_thread::yield();
      std::vector<Obj> batch;
      for (;;) {
        bool done = producing.load() == 0;
        {
          std::lock_guard<std::mutex> guard(lock);
          batch.swap(queued);
        }
        if (batch.empty() && done)
          return;
        for (Obj obj : batch) {
          if (!filled(addr(obj), size))
            torn++;
          {
            std::lock_guard<std::mutex> guard(lock);
            held.erase(obj);
          }
          release(obj);
        }
        batch.clear();
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(twice.load(), 0) << size << "-byte objects handed out while still held";
  EXPECT_EQ(torn.load(), 0) << size << "-byte objects overwritten while held";
  EXPECT_EQ(misaligned.load(), 0) << size;
}

TEST_F(SlabTest, ObjectsFreedOnAnotherThreadAreNeverHandedOutTwice) {
  struct kmem_cache *cache = kmem_cache_create("handed_cache", 56, 0, SLAB_HWCACHE_ALIGN, nullptr);
  hand_off<void *>(
      56, 20000, [&] { return kmem_cache_alloc(cache, GFP_KERNEL); }, [](void *obj) { return obj; },
      [&](void *obj) { kmem_cache_free(cache, obj); });
  EXPECT_EQ(kmem_cache_live(cache), 0);
  kmem_cache_destroy(cache);
}

// Every size class and its bounds, and sizes past the largest class.
const size_t kmalloc_sizes[] = {1,   16,  17,  24,   32,   33,   64,   100,
                                128, 255, 512, 1000, 1024, 2048, 2049, 12288};

TEST_F(SlabTest, KmallocObjectsFreedOnAnotherThreadAreNeverHandedOutTwice) {
  for (size_t size : kmalloc_sizes)
    hand_off<void *>(
        size, 4000, [&] { return kmalloc(size, GFP_NOIO); }, [](void *obj) { return obj; },
        [](void *obj) { kfree(obj); });
}

TEST_F(SlabTest, ReusedKmallocObjectsAreZeroedForKzalloc) {
  for (size_t size : kmalloc_sizes) {
    std::vector<void *> dirty;
    for (int i = 0; i < 4; i++) {
      dirty.push_back(kmalloc(size, GFP_KERNEL));
      memset(dirty.back(), 0xa5, size);
    }
    for (void *obj : dirty)
      kfree(obj);
    for (int i = 0; i < 4; i++) {
      u8 *obj = (u8 *)kzalloc(size, GFP_KERNEL);
      ASSERT_NE(obj, nullptr);
      EXPECT_TRUE(std::all_of(obj, obj + size, [](u8 v) { return v == 0; })) << size;
      kfree(obj);
    }
  }
}

TEST_F(SlabTest, KfreeOfAnObjectFreedAlreadyAborts) {
  if (!slab_reuses_freed)
    GTEST_SKIP() << "the sanitizer reports a double free itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void *obj = kmalloc(24, GFP_KERNEL);
        kfree(obj);
        kfree(obj);
      },
      "kernel BUG: kfree of 0x[0-9a-f]+, not an allocated kmalloc object");
}

// Many threads, more than the cache keeps counts of their own for, allocate from one cache and
// hand each object to a neighbour to free while freeing what they are handed; some objects stay
// behind. Once all have finished, the live count is exact.
TEST_F(SlabTest, LiveCountIsExactAfterARace) {
  constexpr int kThreads = 96, kRounds = 2000, kKept = 3;
  struct kmem_cache *cache = kmem_cache_create("live_cache", 48, 0, 0, nullptr);
  struct mailbox {
    std::mutex lock;
    std::vector<void *> objs;  // guarded by lock
  };
  std::vector<mailbox> boxes(kThreads);
  std::vector<std::vector<void *>> kept(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      mailbox &next = boxes[(t + 1) % kThreads], &mine = boxes[t];
      std::vector<void *> handed;
      // All count at once, not one after another as they start.
      kmem_cache_free(cache, kmem_cache_alloc(cache, GFP_KERNEL));
      ready++;
      while (ready.load() < kThreads)
        std::this_thread::yield();
      for (int i = 0; i < kRounds; i++) {
        void *obj = kmem_cache_alloc(cache, GFP_KERNEL);
        {
          std::lock_guard<std::mutex> guard(next.lock);
          next.objs.push_back(obj);
        }
        {
          std::lock_guard<std::mutex> guard(mine.lock);
          handed.swap(mine.objs);
        }
        for (void *o : handed)
          kmem_cache_free(cache, o);
        handed.clear();
      }
      for (int i = 0; i < kKept; i++)
        kept[t].push_back(kmem_cache_alloc(cache, GFP_KERNEL));
    });
  for (auto &t : threads)
    t.join();
  long left = 0;
  for (mailbox &box : boxes) {
    left += (long)box.objs.size();
    kept.push_back(box.objs);
  }
  EXPECT_EQ(kmem_cache_live(cache), kThreads * kKept + left);
  for (auto &objs : kept)
    for (void *obj : objs)
      kmem_cache_free(cache, obj);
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

// Pages allocated on some threads and freed on others, through a backlog well beyond the pool's
// watermark and its drain, as preserved blocks are copied on writers and written out by a
// worker: a page still held is never handed out again nor overwritten, every page is accounted
// for, and the drained pool keeps no more than the watermark.
TEST_F(SlabTest, PagesRacingBetweenThreadsAreHandedOutOnceAndGivenBack) {
  constexpr long watermark = 4096;
  struct page *last = alloc_page(GFP_KERNEL);
  long base = platform_pages_in_use();
  // The backlog first grows past the watermark, then drains while pages are still made.
  hand_off<struct page *>(
      PAGE_SIZE, 4000, [] { return alloc_page(GFP_NOIO); },
      [](struct page *page) { return page_address(page); },
      [](struct page *page) { __free_page(page); }, 3 * watermark);
  EXPECT_EQ(platform_pages_in_use(), base);
  __free_page(last);
  EXPECT_LE(platform_pages_pooled(), slab_reuses_freed ? watermark : 0);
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

/*
 * Checks the extent map at boundary keys, with duplicates, under injected allocation failures,
 * against a std::map model and with concurrent searches. Each test gets a new cache and map from
 * the fixture. Teardown frees the map and then counts live nodes, so a leaked node fails the test
 * that caused it. A test that frees the map itself must null em.
 */
#include "store/extent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"

namespace {

class ExtentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that expect an empty log rely on starting without earlier messages.
    klog_clear();
    ASSERT_EQ(extent_init_slabs(), 1);
    ASSERT_EQ(init_extent_map(&em), 1);
  }
  void TearDown() override {
    // An unused fault must not carry over into the next test's setup.
    alloc_fault_clear();
    free_extent_map(em);
    // The live count needs a cache to ask, and a test may end without one.
    if (extent_node_cache()) {
      EXPECT_EQ(live(), 0) << "nodes leaked";
    }
    extent_destory_slabs();
  }
  long live() const { return kmem_cache_live(extent_node_cache()); }

  struct extent_map *em = nullptr;
};

TEST_F(ExtentTest, BoundaryKeysAreOrdinaryAndMissingKeysAreNull) {
  EXPECT_EQ(extent_search(em, 0), nullptr);
  // The keys include both ends of the range and the top bit alone. The value ~k always differs
  // from k, so swapped fields would show: key 0 stores UINT64_MAX.
  const unsigned long long keys[] = {0, UINT64_MAX, 1, UINT64_MAX - 1, 1ULL << 63};
  for (unsigned long long k : keys) {
    struct extent_node *en = extent_add(em, k, ~k);
    ASSERT_NE(en, nullptr) << k;
    EXPECT_EQ(en->key, k);
    EXPECT_EQ(en->value, ~k);
  }
  for (unsigned long long k : keys) {
    struct extent_node *en = extent_search(em, k);
    ASSERT_NE(en, nullptr) << k;
    EXPECT_EQ(en->value, ~k);
  }
  // Each missing key is next to a stored one: 2 follows 1, for example, so a search that settled
  // for a neighbour would fail.
  for (unsigned long long k : {2ULL, (1ULL << 63) + 1, (unsigned long long)UINT64_MAX - 2})
    EXPECT_EQ(extent_search(em, k), nullptr) << k;
  EXPECT_EQ(live(), (long)std::size(keys));
  EXPECT_TRUE(klog_read().empty());
}

TEST_F(ExtentTest, DuplicateKeyKeepsValueAndReturnsNodeToCache) {
  struct extent_node *first = extent_add(em, 7, 70);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(extent_add(em, 7, 99), nullptr);
  // The second add did allocate a node; a count of 1 shows that it went back.
  EXPECT_EQ(live(), 1);
  EXPECT_EQ(extent_search(em, 7), first);
  EXPECT_EQ(first->value, 70u);
  EXPECT_TRUE(klog_read().empty());

  // The locked insert refuses the key too and leaves the node unlinked.
  struct extent_node loose = {};
  // Sets the unlinked state that RB_EMPTY_NODE tests for. The node lives on the stack, so it must
  // stay out of the map: teardown would hand it to the slab cache.
  RB_CLEAR_NODE(&loose.node);
  loose.key = 7;
  loose.value = 1;
  EXPECT_EQ(extent_insert(em, &loose), 0);
  EXPECT_TRUE(RB_EMPTY_NODE(&loose.node));
  EXPECT_EQ(extent_search(em, 7), first);
}

TEST_F(ExtentTest, NodeAllocationFailureIsLoggedWithNodeSize) {
  ASSERT_NE(extent_add(em, 1, 10), nullptr);
  // The fault hits just the next node allocation: adding key 2 fails once, then succeeds below.
  alloc_fault_add({ALLOC_CACHE, "zt_extent_node", 0, 1});
  EXPECT_EQ(extent_add(em, 2, 20), nullptr);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: Failed to allocate extent size: " +
                                         std::to_string(sizeof(struct extent_node)) + "\n"),
            1u);
  EXPECT_EQ(extent_search(em, 2), nullptr);
  EXPECT_NE(extent_add(em, 2, 20), nullptr);
  EXPECT_EQ(extent_search(em, 1)->value, 10u);
}

TEST_F(ExtentTest, CacheCreationFailureIsLoggedAndDestroyIsIdempotent) {
  EXPECT_STREQ(kmem_cache_name(extent_node_cache()), "zt_extent_node");
  // The map goes first, while its cache still exists; with em null, teardown's free does nothing.
  free_extent_map(em);
  em = nullptr;
  extent_destory_slabs();
  extent_destory_slabs();
  EXPECT_EQ(extent_node_cache(), nullptr);

  alloc_fault_add({ALLOC_CACHE_CREATE, "zt_extent_node", 0, 1});
  EXPECT_EQ(extent_init_slabs(), 0);
  EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: Failed to create extent_node slab!\n"), 1u);
  EXPECT_EQ(extent_node_cache(), nullptr);
  // Destroying after a failed creation must be harmless, and the init that follows shows that the
  // failure does not block a retry.
  extent_destory_slabs();
  EXPECT_EQ(extent_init_slabs(), 1);
  EXPECT_NE(extent_node_cache(), nullptr);
}

TEST_F(ExtentTest, MapCreationFailureStoresNothing) {
  alloc_fault_add({ALLOC_KMALLOC, "", 0, 1});
  // A marker that is never dereferenced; unlike null, it reveals a failed call that stores null.
  struct extent_map *untouched = (struct extent_map *)0x1;
  EXPECT_EQ(init_extent_map(&untouched), 0);
  EXPECT_EQ(untouched, (struct extent_map *)0x1);
  EXPECT_TRUE(klog_read().empty());
}

TEST_F(ExtentTest, RandomAddsAndSearchesMatchAMap) {
  std::map<unsigned long long, unsigned long long> model;
  std::mt19937_64 rng(77);
  // About a tenth of the picks are extremes and a tenth arbitrary 64-bit keys. The rest share 3000
  // keys, so roughly 8000 of some 10000 adds land there and duplicates are frequent.
  auto pick = [&]() -> unsigned long long {
    switch (rng() % 10) {
      case 0:
        return rng() % 2 ? 0 : UINT64_MAX;
      case 1:
        return rng();
      default:
        return rng() % 3000;
    }
  };
  for (int i = 0; i < 20000; i++) {
    unsigned long long key = pick();
    if (rng() % 2) {
      unsigned long long value = rng();
      struct extent_node *en = extent_add(em, key, value);
      // emplace keeps the first value for a present key, as extent_add does, so both must agree on
      // whether the key was new.
      bool fresh = model.emplace(key, value).second;
      ASSERT_EQ(en != nullptr, fresh) << key;
    } else {
      struct extent_node *en = extent_search(em, key);
      auto it = model.find(key);
      ASSERT_EQ(en != nullptr, it != model.end()) << key;
      if (en) {
        ASSERT_EQ(en->value, it->second);
      }
    }
  }
  // In-order walk equals the model's order.
  auto it = model.begin();
  for (struct rb_node *n = rb_first(&em->root); n; n = rb_next(n), ++it) {
    // Catches surplus nodes before the iterator is dereferenced; the comparison with end after the
    // loop catches missing ones.
    ASSERT_NE(it, model.end());
    struct extent_node *en = rb_entry(n, struct extent_node, node);
    ASSERT_EQ(en->key, it->first);
    ASSERT_EQ(en->value, it->second);
  }
  EXPECT_EQ(it, model.end());
  EXPECT_EQ(live(), (long)model.size());
}

// The I/O worker adds while other paths look chunks up.
TEST_F(ExtentTest, SearchesRaceWithAdds) {
  const unsigned long long n = 20000;
  std::vector<unsigned long long> keys(n);
  std::iota(keys.begin(), keys.end(), 0ULL);
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(5));
  // Deriving the value from the key lets readers check a node without shared state: key 5 must
  // hold 16.
  auto value_of = [](unsigned long long k) { return k * 3 + 1; };

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    // r is captured by value, since the loop changes it while the threads run.
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      while (!done.load()) {
        // Reaches 100 keys past the last one added, so some searches must miss even after all
        // adds.
        unsigned long long k = rng() % (n + 100);
        struct extent_node *en = extent_search(em, k);
        if (!en)
          continue;
        EXPECT_EQ(en->key, k);
        EXPECT_EQ(en->value, value_of(k));
        EXPECT_LT(k, n);
      }
    });
  }
  for (unsigned long long k : keys)
    ASSERT_NE(extent_add(em, k, value_of(k)), nullptr);
  // Set only after the last add, so that readers keep searching while the tree grows and
  // rebalances.
  done = true;
  for (auto &t : readers)
    t.join();
  for (unsigned long long k = 0; k < n; k++) {
    struct extent_node *en = extent_search(em, k);
    ASSERT_NE(en, nullptr) << k;
    ASSERT_EQ(en->value, value_of(k));
  }
  EXPECT_EQ(extent_search(em, n), nullptr);
  EXPECT_EQ(live(), (long)n);
}

}  // namespace

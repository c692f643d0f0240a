/*
 * Checks the red-black tree by comparing it with a std::set of the keys it should hold. The
 * fixture plays the caller's part: it searches, links and erases items with embedded nodes, and
 * check() then verifies structure, both walks and emptiness. Fixed cases cover one node, extreme
 * keys and chosen victims; seeded random runs mix inserts and erases, checking after each step.
 */
#include "platform/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The node follows the key, so rb_entry has to subtract a nonzero offset to get from node to item.
struct item {
  u64 key;
  struct rb_node node;
};

bool node_is_black(const struct rb_node *node) {
  return node->__rb_parent_color & 1UL;
}

// Null is not red, matching the tree's rule that an absent child is a black leaf.
bool is_red(const struct rb_node *node) {
  return node && !node_is_black(node);
}

int fault(std::string *why, const char *what, u64 key) {
  *why = std::string(what) + " at key " + std::to_string(key);
  return -1;
}

// Checks ordering, colours and parent links below node; returns the black height, or -1 with
// the fault described in *why. lo/hi bound the keys allowed in this subtree (exclusive).
int check_subtree(const struct rb_node *node, const struct rb_node *parent, const u64 *lo,
                  const u64 *hi, std::string *why) {
  // An absent child has black height 1, so a valid subtree never returns 0 and a lone black node
  // returns 2.
  if (!node)
    return 1;
  const struct item *it = rb_entry(node, const struct item, node);
  if (rb_parent(node) != parent)
    return fault(why, "wrong parent", it->key);
  // The bounds are pointers, with null for no bound, because 0 and UINT64_MAX are themselves valid
  // keys. Equal keys fail too, so a duplicate is reported as out of order.
  if ((lo && it->key <= *lo) || (hi && it->key >= *hi))
    return fault(why, "out of order", it->key);
  if (is_red(node) && (is_red(node->rb_left) || is_red(node->rb_right)))
    return fault(why, "red node with red child", it->key);
  int left = check_subtree(node->rb_left, node, lo, &it->key, why);
  int right = check_subtree(node->rb_right, node, &it->key, hi, why);
  // The side that failed has already filled in *why; if both did, the right side's text remains,
  // as it ran last.
  if (left < 0 || right < 0)
    return -1;
  if (left != right)
    return fault(why, "black heights differ", it->key);
  return left + (node_is_black(node) ? 1 : 0);
}

class RbTree : public ::testing::Test {
 protected:
  // Inserts key unless present; returns whether it was new.
  bool insert(u64 key) {
    // link is the address of the slot being followed, so when the loop ends it is the empty slot
    // rb_link_node needs, and parent is its owner. In an empty tree that is the root slot with a
    // null parent.
    struct rb_node **link = &root.rb_node, *parent = nullptr;
    while (*link) {
      parent = *link;
      u64 k = rb_entry(parent, struct item, node)->key;
      if (key == k)
        return false;
      link = key < k ? &parent->rb_left : &parent->rb_right;
    }
    items.push_back({key, {}});
    rb_link_node(&items.back().node, parent, link);
    rb_insert_color(&items.back().node, &root);
    return true;
  }

  struct item *find(u64 key) {
    struct rb_node *node = root.rb_node;
    while (node) {
      struct item *it = rb_entry(node, struct item, node);
      if (key == it->key)
        return it;
      node = key < it->key ? node->rb_left : node->rb_right;
    }
    return nullptr;
  }

  // The item stays in items after it leaves the tree, so pointers to its node remain valid;
  // inserting the key again makes a new item.
  void erase(u64 key) {
    struct item *it = find(key);
    ASSERT_NE(it, nullptr) << key;
    rb_erase(&it->node, &root);
    // rb_erase leaves the node's fields stale; without this, RB_EMPTY_NODE would not recognise it
    // as unlinked.
    RB_CLEAR_NODE(&it->node);
  }

  // The one invariant checker: red-black rules, then both walks against the expected keys.
  void check(const std::set<u64> &expect) {
    if (root.rb_node) {
      EXPECT_TRUE(node_is_black(root.rb_node)) << "red root";
      std::string why;
      EXPECT_GT(check_subtree(root.rb_node, nullptr, nullptr, nullptr, &why), 0) << why;
    }
    std::vector<u64> forward, backward;
    for (struct rb_node *n = rb_first(&root); n; n = rb_next(n))
      forward.push_back(rb_entry(n, struct item, node)->key);
    for (struct rb_node *n = rb_last(&root); n; n = rb_prev(n))
      backward.push_back(rb_entry(n, struct item, node)->key);
    // The backward walk yields descending keys, so it is reversed before being compared with the
    // ascending set.
    std::reverse(backward.begin(), backward.end());
    std::vector<u64> want(expect.begin(), expect.end());
    EXPECT_EQ(forward, want);
    EXPECT_EQ(backward, want);
    EXPECT_EQ(RB_EMPTY_ROOT(&root), expect.empty());
  }

  struct rb_root root = RB_ROOT;
  std::deque<item> items;  // stable addresses for the embedded nodes
};

TEST_F(RbTree, EmptyAndSingleNode) {
  check({});
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_last(&root), nullptr);

  ASSERT_TRUE(insert(7));
  struct rb_node *only = &find(7)->node;
  EXPECT_FALSE(RB_EMPTY_NODE(only));
  EXPECT_EQ(rb_first(&root), only);
  EXPECT_EQ(rb_last(&root), only);
  EXPECT_EQ(rb_next(only), nullptr);
  EXPECT_EQ(rb_prev(only), nullptr);
  check({7});

  erase(7);
  check({});
  // The erased item still lives in items, so only can be read here. Being cleared, it also makes
  // rb_next and rb_prev return null instead of following stale links.
  EXPECT_TRUE(RB_EMPTY_NODE(only));
  EXPECT_EQ(rb_next(only), nullptr);
  EXPECT_EQ(rb_prev(only), nullptr);
}

TEST_F(RbTree, ExtremeKeys) {
  std::set<u64> expect{0, UINT64_MAX, 1, UINT64_MAX - 1};
  for (u64 k : expect)
    ASSERT_TRUE(insert(k));
  EXPECT_FALSE(insert(0));
  EXPECT_FALSE(insert(UINT64_MAX));
  check(expect);
  EXPECT_EQ(rb_entry(rb_first(&root), struct item, node)->key, 0u);
  EXPECT_EQ(rb_entry(rb_last(&root), struct item, node)->key, UINT64_MAX);
  erase(UINT64_MAX);
  expect.erase(UINT64_MAX);
  erase(0);
  expect.erase(0);
  check(expect);
}

// Erase of the root, of a leaf and of an inner node with two children, each on a full tree of
// 15 keys so that every case has both subtrees populated.
TEST_F(RbTree, EraseRootLeafAndInnerNode) {
  enum class which { root, leaf, two_children };
  for (which w : {which::root, which::leaf, which::two_children}) {
    root = RB_ROOT;
    items.clear();
    std::set<u64> expect;
    for (u64 k = 1; k <= 15; k++) {
      insert(k * 10);
      expect.insert(k * 10);
    }
    struct rb_node *victim = root.rb_node;
    if (w == which::leaf) {
      // Goes right only where there is no left child, so it stops at a node with no children.
      while (victim->rb_left || victim->rb_right)
        victim = victim->rb_left ? victim->rb_left : victim->rb_right;
    } else if (w == which::two_children) {
      victim = victim->rb_left;
      ASSERT_TRUE(victim->rb_left && victim->rb_right);
    }
    u64 key = rb_entry(victim, struct item, node)->key;
    SCOPED_TRACE(key);
    erase(key);
    expect.erase(key);
    check(expect);
  }
}

struct random_case {
  unsigned seed;
  u64 key_space;  // small spaces force duplicates and long erase runs
  int ops;
};

class RbTreeRandom : public RbTree, public ::testing::WithParamInterface<random_case> {};

TEST_P(RbTreeRandom, MatchesStdSet) {
  const random_case &c = GetParam();
  std::mt19937_64 rng(c.seed);
  std::set<u64> expect;
  // Inserts lead early and erases late, so the tree grows and then drains to empty.
  for (int i = 0; i < c.ops || !expect.empty(); i++) {
    // A key_space of 0 means the full 64-bit range and also avoids a modulo by zero.
    u64 key = c.key_space ? rng() % c.key_space : rng();
    // The chance of an insert falls steadily with i: with 3000 ops it is near one at the start and
    // about half at step 1500. An empty set forces an insert, and from c.ops on there are only
    // erases.
    bool do_insert = i < c.ops && (expect.empty() || rng() % c.ops > static_cast<u64>(i));
    if (do_insert) {
      ASSERT_EQ(insert(key), expect.insert(key).second) << key;
    } else {
      // Picks the smallest present key not below the random one, wrapping to the first: from {3,
      // 9}, 5 picks 9 and 12 picks 3. The set cannot be empty here, as do_insert or the loop
      // condition rules that out.
      auto pos = expect.lower_bound(key);
      if (pos == expect.end())
        pos = expect.begin();
      // The fatal assertion in erase() returns only from erase(), so this wrapper is needed to end
      // the test as well.
      ASSERT_NO_FATAL_FAILURE(erase(*pos));
      expect.erase(pos);
    }
    check(expect);
    // check() records failures without stopping, so this ends the run at the first bad step and
    // names the seed to replay.
    ASSERT_FALSE(HasFailure()) << "seed " << c.seed << " step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RbTreeRandom,
                         ::testing::Values(random_case{1, 64, 3000}, random_case{2, 1000, 4000},
                                           random_case{3, 0, 4000}, random_case{42, 10, 2000},
                                           random_case{2024, 1 << 20, 5000}));

}  // namespace

// Intrusive red-black tree with the kernel's <linux/rbtree.h> interface.
//
// The tree stores no keys and calls no comparison: the caller embeds a rb_node in its own
// structure, walks down from the root to find the link where a new node belongs, hangs it there
// with rb_link_node() and lets rb_insert_color() rebalance. Nothing here allocates, sleeps or
// locks; every tree is protected by whatever lock its owner documents, held across each call.
#ifndef SNX_PLATFORM_RBTREE_H
#define SNX_PLATFORM_RBTREE_H

#include "platform/types.h"

// The parent pointer and the node's colour share one word: nodes are at least 4-byte aligned,
// so bit 0 is free to hold the colour (0 red, 1 black).
struct rb_node {
  unsigned long __rb_parent_color;
  struct rb_node *rb_right;
  struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
  struct rb_node *rb_node;
};

#define RB_ROOT (rb_root{nullptr})

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)

#define RB_EMPTY_ROOT(root) ((root)->rb_node == nullptr)

// A node that points to itself as its parent is in no tree; RB_CLEAR_NODE marks a node so,
// and RB_EMPTY_NODE tells it apart from a linked one.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

// Hangs a new red leaf at *rb_link, a child slot of parent (or the root slot with a null
// parent) that the caller's search ended on. The tree is unbalanced until rb_insert_color().
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                                struct rb_node **rb_link) {
  node->__rb_parent_color = (unsigned long)parent;
  node->rb_left = nullptr;
  node->rb_right = nullptr;
  *rb_link = node;
}

// Restores the red-black rules after rb_link_node(). Never sleeps; caller holds the tree's lock.
void rb_insert_color(struct rb_node *node, struct rb_root *root);

// Unlinks node and rebalances. The node's own fields are left stale; RB_CLEAR_NODE it if it is
// to be tested with RB_EMPTY_NODE later. Never sleeps; caller holds the tree's lock.
void rb_erase(struct rb_node *node, struct rb_root *root);

// In-order navigation, null past either end, and null from rb_next/rb_prev of a cleared node.
// Never sleep; caller holds the tree's lock (or owns the tree outright).
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

#endif  // SNX_PLATFORM_RBTREE_H

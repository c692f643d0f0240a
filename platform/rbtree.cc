// Red-black balancing: insertion and deletion fix-ups over parent-linked nodes. An absent child
// counts as a black leaf throughout.
#include "platform/rbtree.h"

#define RB_RED 0UL
#define RB_BLACK 1UL

static inline unsigned long rb_color(const struct rb_node *node) {
  return node->__rb_parent_color & 1UL;
}

static inline bool rb_is_red(const struct rb_node *node) {
  return node && rb_color(node) == RB_RED;
}

static inline void rb_set_parent(struct rb_node *node, struct rb_node *parent) {
  node->__rb_parent_color = (unsigned long)parent | rb_color(node);
}

static inline void rb_set_color(struct rb_node *node, unsigned long color) {
  node->__rb_parent_color = (node->__rb_parent_color & ~1UL) | color;
}

// Points whatever held old (parent's child slot, or the root) at new_node instead.
static void rb_replace_child(struct rb_node *old, struct rb_node *new_node, struct rb_node *parent,
                             struct rb_root *root) {
  if (!parent)
    root->rb_node = new_node;
  else if (parent->rb_left == old)
    parent->rb_left = new_node;
  else
    parent->rb_right = new_node;
}

// Lifts node's right child into node's place; node becomes its left child.
static void rb_rotate_left(struct rb_node *node, struct rb_root *root) {
  struct rb_node *pivot = node->rb_right;
  struct rb_node *parent = rb_parent(node);

  node->rb_right = pivot->rb_left;
  if (pivot->rb_left)
    rb_set_parent(pivot->rb_left, node);
  pivot->rb_left = node;
  rb_replace_child(node, pivot, parent, root);
  rb_set_parent(pivot, parent);
  rb_set_parent(node, pivot);
}

// Mirror of rb_rotate_left.
static void rb_rotate_right(struct rb_node *node, struct rb_root *root) {
  struct rb_node *pivot = node->rb_left;
  struct rb_node *parent = rb_parent(node);

  node->rb_left = pivot->rb_right;
  if (pivot->rb_right)
    rb_set_parent(pivot->rb_right, node);
  pivot->rb_right = node;
  rb_replace_child(node, pivot, parent, root);
  rb_set_parent(pivot, parent);
  rb_set_parent(node, pivot);
}

void rb_insert_color(struct rb_node *node, struct rb_root *root) {
  struct rb_node *parent;

  // Only a red node under a red parent breaks a rule; a red parent is never the root, so the
  // grandparent exists.
  while ((parent = rb_parent(node)) && rb_is_red(parent)) {
    struct rb_node *gparent = rb_parent(parent);
    bool parent_is_left = parent == gparent->rb_left;
    struct rb_node *uncle = parent_is_left ? gparent->rb_right : gparent->rb_left;

    if (rb_is_red(uncle)) {
      // Push the grandparent's blackness down one level and retry two levels up.
      rb_set_color(parent, RB_BLACK);
      rb_set_color(uncle, RB_BLACK);
      rb_set_color(gparent, RB_RED);
      node = gparent;
      continue;
    }
    if (parent_is_left) {
      if (node == parent->rb_right) {
        rb_rotate_left(parent, root);
        parent = node;
      }
      rb_set_color(parent, RB_BLACK);
      rb_set_color(gparent, RB_RED);
      rb_rotate_right(gparent, root);
    } else {
      if (node == parent->rb_left) {
        rb_rotate_right(parent, root);
        parent = node;
      }
      rb_set_color(parent, RB_BLACK);
      rb_set_color(gparent, RB_RED);
      rb_rotate_left(gparent, root);
    }
    break;
  }
  rb_set_color(root->rb_node, RB_BLACK);
}

// A black node was removed above child (possibly absent) under parent: every path through
// child is one black short. Either paint a red node black to pay it back, or rotate and
// recolour around the sibling, moving the shortage up when the sibling has no red to lend.
static void rb_erase_fixup(struct rb_node *child, struct rb_node *parent, struct rb_root *root) {
  while (child != root->rb_node && !rb_is_red(child)) {
    // The sibling exists: its side is at least one black deeper than child's.
    if (child == parent->rb_left) {
      struct rb_node *sibling = parent->rb_right;
      if (rb_is_red(sibling)) {
        rb_set_color(sibling, RB_BLACK);
        rb_set_color(parent, RB_RED);
        rb_rotate_left(parent, root);
        sibling = parent->rb_right;
      }
      if (!rb_is_red(sibling->rb_left) && !rb_is_red(sibling->rb_right)) {
        rb_set_color(sibling, RB_RED);
        child = parent;
        parent = rb_parent(child);
        continue;
      }
      if (!rb_is_red(sibling->rb_right)) {
        rb_set_color(sibling->rb_left, RB_BLACK);
        rb_set_color(sibling, RB_RED);
        rb_rotate_right(sibling, root);
        sibling = parent->rb_right;
      }
      rb_set_color(sibling, rb_color(parent));
      rb_set_color(parent, RB_BLACK);
      rb_set_color(sibling->rb_right, RB_BLACK);
      rb_rotate_left(parent, root);
    } else {
      struct rb_node *sibling = parent->rb_left;
      if (rb_is_red(sibling)) {
        rb_set_color(sibling, RB_BLACK);
        rb_set_color(parent, RB_RED);
        rb_rotate_right(parent, root);
        sibling = parent->rb_left;
      }
      if (!rb_is_red(sibling->rb_left) && !rb_is_red(sibling->rb_right)) {
        rb_set_color(sibling, RB_RED);
        child = parent;
        parent = rb_parent(child);
        continue;
      }
      if (!rb_is_red(sibling->rb_left)) {
        rb_set_color(sibling->rb_right, RB_BLACK);
        rb_set_color(sibling, RB_RED);
        rb_rotate_left(sibling, root);
        sibling = parent->rb_left;
      }
      rb_set_color(sibling, rb_color(parent));
      rb_set_color(parent, RB_BLACK);
      rb_set_color(sibling->rb_left, RB_BLACK);
      rb_rotate_right(parent, root);
    }
    child = root->rb_node;
    break;
  }
  if (child)
    rb_set_color(child, RB_BLACK);
}

void rb_erase(struct rb_node *node, struct rb_root *root) {
  struct rb_node *child, *parent;
  unsigned long removed_color;

  if (!node->rb_left || !node->rb_right) {
    // At most one child: it takes node's place.
    child = node->rb_left ? node->rb_left : node->rb_right;
    parent = rb_parent(node);
    removed_color = rb_color(node);
    rb_replace_child(node, child, parent, root);
    if (child)
      rb_set_parent(child, parent);
  } else {
    // Two children: the in-order successor, which has no left child, leaves its own place to
    // its right child and takes node's place and colour, so the colour lost is the successor's.
    struct rb_node *successor = node->rb_right;
    while (successor->rb_left)
      successor = successor->rb_left;
    removed_color = rb_color(successor);
    child = successor->rb_right;
    if (rb_parent(successor) == node) {
      parent = successor;
    } else {
      parent = rb_parent(successor);
      parent->rb_left = child;
      if (child)
        rb_set_parent(child, parent);
      successor->rb_right = node->rb_right;
      rb_set_parent(successor->rb_right, successor);
    }
    rb_replace_child(node, successor, rb_parent(node), root);
    successor->__rb_parent_color = node->__rb_parent_color;
    successor->rb_left = node->rb_left;
    rb_set_parent(successor->rb_left, successor);
  }
  if (removed_color == RB_BLACK)
    rb_erase_fixup(child, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root) {
  struct rb_node *node = root->rb_node;

  if (!node)
    return nullptr;
  while (node->rb_left)
    node = node->rb_left;
  return node;
}

struct rb_node *rb_last(const struct rb_root *root) {
  struct rb_node *node = root->rb_node;

  if (!node)
    return nullptr;
  while (node->rb_right)
    node = node->rb_right;
  return node;
}

struct rb_node *rb_next(const struct rb_node *node) {
  struct rb_node *parent;

  if (RB_EMPTY_NODE(node))
    return nullptr;
  if (node->rb_right) {
    struct rb_node *next = node->rb_right;
    while (next->rb_left)
      next = next->rb_left;
    return next;
  }
  // Climb while coming up from a right child; the first ancestor reached from its left is next.
  while ((parent = rb_parent(node)) && node == parent->rb_right)
    node = parent;
  return parent;
}

struct rb_node *rb_prev(const struct rb_node *node) {
  struct rb_node *parent;

  if (RB_EMPTY_NODE(node))
    return nullptr;
  if (node->rb_left) {
    struct rb_node *prev = node->rb_left;
    while (prev->rb_right)
      prev = prev->rb_right;
    return prev;
  }
  while ((parent = rb_parent(node)) && node == parent->rb_left)
    node = parent;
  return parent;
}

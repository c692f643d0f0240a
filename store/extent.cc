/*
 * Stores 64-bit key/value pairs in one red-black tree per map, with nodes drawn from a shared slab
 * cache. extent_add allocates and fills a node before extent_insert takes the map's lock, so the
 * sleeping allocation stays outside the spinlock and searches meet only finished nodes. The cache
 * must exist before the first add and outlive the last map, because freeing a map returns its
 * nodes there.
 */
#include "store/extent.h"

#include "platform/printk.h"

static const char module_name[] = "snx";

// Every node of every map comes from here; created at module start, destroyed at unload.
static struct kmem_cache *extent_node_slab;

int extent_init_slabs(void) {
  // A repeated call keeps the existing cache; replacing the pointer would lose the cache that live
  // nodes came from.
  if (extent_node_slab)
    return 1;
  extent_node_slab = kmem_cache_create("zt_extent_node", sizeof(struct extent_node), 0,
                                       SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!extent_node_slab) {
    printk(KERN_ERR "%s: ERROR: Failed to create extent_node slab!\n", module_name);
    return 0;
  }
  return 1;
}

void extent_destory_slabs(void) {
  if (!extent_node_slab)
    return;
  kmem_cache_destroy(extent_node_slab);
  // Cleared so that a later init creates a new cache and extent_add fails cleanly in between.
  extent_node_slab = nullptr;
}

struct kmem_cache *extent_node_cache(void) {
  return extent_node_slab;
}

int init_extent_map(struct extent_map **_em) {
  struct extent_map *em = (struct extent_map *)kzalloc(sizeof(*em), GFP_KERNEL);
  if (!em)
    return 0;
  spin_lock_init(&em->lock);
  em->root = RB_ROOT;
  *_em = em;
  return 1;
}

void free_extent_map(struct extent_map *em) {
  if (!em)
    return;
  struct rb_node *first;
  // Starts again from the leftmost node on each pass, because erasing may rebalance the tree and
  // the freed node's links cannot be followed.
  while ((first = rb_first(&em->root))) {
    rb_erase(first, &em->root);
    kmem_cache_free(extent_node_slab, rb_entry(first, struct extent_node, node));
  }
  kfree(em);
}

int _extent_insert(struct rb_root *root, struct extent_node *en) {
  struct rb_node **link = &root->rb_node;
  struct rb_node *parent = nullptr;
  while (*link) {
    struct extent_node *cur = rb_entry(*link, struct extent_node, node);
    // Trails one step behind link, so it ends as the owner of the empty slot, or null for an empty
    // tree. With root 4 and right child 8, key 5 stops at the left slot of 8.
    parent = *link;
    if (en->key < cur->key)
      link = &(*link)->rb_left;
    else if (en->key > cur->key)
      link = &(*link)->rb_right;
    else
      return 0;
  }
  rb_link_node(&en->node, parent, link);
  rb_insert_color(&en->node, root);
  return 1;
}

struct extent_node *_extent_search(struct rb_root *root, unsigned long long key) {
  struct rb_node *n = root->rb_node;
  while (n) {
    struct extent_node *cur = rb_entry(n, struct extent_node, node);
    if (key < cur->key)
      n = n->rb_left;
    else if (key > cur->key)
      n = n->rb_right;
    else
      return cur;
  }
  return nullptr;
}

int extent_insert(struct extent_map *em, struct extent_node *en) {
  unsigned long flags;
  spin_lock_irqsave(&em->lock, flags);
  int ret = _extent_insert(&em->root, en);
  spin_unlock_irqrestore(&em->lock, flags);
  return ret;
}

struct extent_node *extent_search(struct extent_map *em, unsigned long long key) {
  unsigned long flags;
  spin_lock_irqsave(&em->lock, flags);
  // The lock covers only the descent. The node may be read after unlocking because nodes leave the
  // tree only in free_extent_map.
  struct extent_node *en = _extent_search(&em->root, key);
  spin_unlock_irqrestore(&em->lock, flags);
  return en;
}

struct extent_node *extent_add(struct extent_map *em, unsigned long long key,
                               unsigned long long value) {
  might_sleep();
  // Without the cache there is nothing to allocate from: the same failure as an empty cache.
  struct extent_node *en =
      extent_node_slab ? (struct extent_node *)kmem_cache_alloc(extent_node_slab, GFP_KERNEL)
                       : nullptr;
  if (!en) {
    printk(KERN_ERR "%s: ERROR: Failed to allocate extent size: %ld\n", module_name,
           (long)sizeof(struct extent_node));
    return nullptr;
  }
  en->key = key;
  en->value = value;
  if (!extent_insert(em, en)) {
    // A refused node was never linked, so this call still owns it and must return it.
    kmem_cache_free(extent_node_slab, en);
    return nullptr;
  }
  return en;
}

// Extent map: an ordered map from a 64-bit key to a 64-bit value that only grows. The I/O worker
// records in one, for every chunk of the origin that has a slot in the backing file, the slot's
// index. Nodes come from one module-wide slab cache and are released together with their map.
#ifndef SNX_STORE_EXTENT_H
#define SNX_STORE_EXTENT_H

#include "platform/rbtree.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct extent_map {
  // Guards root during insert and search; taken with local interrupts saved and disabled.
  spinlock_t lock;
  struct rb_root root;  // extent_node entries ordered by key; guarded by lock
};

struct extent_node {
  struct rb_node node;       // linkage in extent_map.root; guarded by the map's lock
  unsigned long long key;    // unique within a map; fixed once linked
  unsigned long long value;  // fixed once linked
};

// 1 when the node cache was created (or already exists), 0 after logging the failure. Called
// once at module start; may sleep.
int extent_init_slabs(void);
// Destroys the node cache if it exists; a second call does nothing. Called at module unload,
// after every map has been freed; may sleep.
void extent_destory_slabs(void);
// The node cache, for accounting of live nodes; null while it does not exist.
struct kmem_cache *extent_node_cache(void);

// 1 with a new empty map stored through _em; 0 when memory is short (nothing stored, nothing
// logged). May sleep; process context.
int init_extent_map(struct extent_map **_em);
// Returns every node to the cache and frees the map. Takes no lock: nobody else may use the
// map. Never sleeps.
void free_extent_map(struct extent_map *em);

// The new node, or null when its allocation failed (logged) or the key is already present (not
// logged; the stored value is kept). The allocation may sleep: process context, no lock held.
struct extent_node *extent_add(struct extent_map *em, unsigned long long key,
                               unsigned long long value);
// The node with that key, or null. It stays valid until the map is freed. Never sleeps.
struct extent_node *extent_search(struct extent_map *em, unsigned long long key);
// 1 when en was linked, 0 when its key is already present (en is left unlinked). Never sleeps.
int extent_insert(struct extent_map *em, struct extent_node *en);

// The same as extent_insert and extent_search, for a caller that holds the map's lock.
int _extent_insert(struct rb_root *root, struct extent_node *en);
struct extent_node *_extent_search(struct rb_root *root, unsigned long long key);

#endif  // SNX_STORE_EXTENT_H

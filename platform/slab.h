// Memory: the general allocator, named slab caches and pages, with fault injection so that
// every "could not allocate" path of the driver can be reached in a test.
#ifndef SNX_PLATFORM_SLAB_H
#define SNX_PLATFORM_SLAB_H

#include <string>

#include "platform/context.h"
#include "platform/types.h"

// GFP flags. An allocation with __GFP_DIRECT_RECLAIM may sleep, and aborts in atomic context.
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_ATOMIC 0x200u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define gfpflags_allow_blocking(gfp) (((gfp)&__GFP_DIRECT_RECLAIM) != 0)

#define KMALLOC_MAX_SIZE (4UL << 20)
// What kmalloc(0) returns: not NULL, never to be dereferenced, accepted by kfree.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Each may sleep when `flags` allow blocking (checked at the caller's line). Objects of up to
// 2 KiB come from size classes of 16 bytes doubling to 2 KiB, kept as cache objects are (below);
// larger ones, and every one under sanitizers, from the host. Each is 16-byte aligned.
// Not in Linux 4.18: allocators take their caller's file and line, for fault rules by site.
// Not in Linux 4.18: kfree stops the program, logging the pointer, when the header before it
// does not mark an allocated kmalloc object: one freed already, or not from kmalloc (not under
// sanitizers, which report these themselves).
void *kmalloc(size_t size, gfp_t flags, SNX_CALL_SITE);
void *kzalloc(size_t size, gfp_t flags, SNX_CALL_SITE);
// n * size, refused (NULL) on overflow, as a negative count turned size_t overflows.
void *kcalloc(size_t n, size_t size, gfp_t flags, SNX_CALL_SITE);
void *kmalloc_array(size_t n, size_t size, gfp_t flags, SNX_CALL_SITE);
void kfree(const void *ptr);
void *vmalloc(unsigned long size, SNX_CALL_SITE);
void *vzalloc(unsigned long size, SNX_CALL_SITE);
void vfree(const void *ptr);

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL

struct kmem_cache;
// NULL when the cache cannot be created (also by fault injection on its name).
// Not in Linux 4.18: ctor runs at every allocation, not once per object when its slab is made.
// A freed object waits for the next allocation (not under sanitizers) in the freeing thread's
// small magazine for the cache, then on the cache's bounded free list; a reused one is zeroed for
// kmem_cache_zalloc, as a fresh one is. A thread's magazines go back to the host when it exits.
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *));
// Logs an error naming the cache when objects are still allocated from it.
void kmem_cache_destroy(struct kmem_cache *cache);
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags, SNX_CALL_SITE);
void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags, SNX_CALL_SITE);
void kmem_cache_free(struct kmem_cache *cache, void *obj);
const char *kmem_cache_name(const struct kmem_cache *cache);
// Not in Linux 4.18: objects allocated from the cache and not yet freed, for leak checks; exact
// once no allocation or free from the cache is in flight.
long kmem_cache_live(const struct kmem_cache *cache);

// A page of PAGE_SIZE bytes, with the kernel's per-page private word.
struct page {
  void *virt;              // the page's memory, PAGE_SIZE aligned
  unsigned long private_;  // the kernel's page->private
};
#define page_private(p) ((p)->private_)
#define set_page_private(p, v) ((p)->private_ = (unsigned long)(v))

// Not in Linux 4.18: freed single pages wait for reuse (not under sanitizers) in the freeing
// thread's small magazine, then in one shared pool, which grows with demand and gives back what
// it holds beyond a watermark once demand drains. A thread's magazine goes back to the host when
// it exits.
struct page *alloc_pages(gfp_t flags, unsigned int order, SNX_CALL_SITE);
struct page *alloc_page(gfp_t flags, SNX_CALL_SITE);
void __free_page(struct page *page);
void __free_pages(struct page *page, unsigned int order);
static inline void *page_address(const struct page *page) {
  return page->virt;
}
// Not in Linux 4.18: whether freed cache objects and pages are kept for reuse. Sanitizer builds
// return everything to the host at once, so that a freed object's or page's late users are
// caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool slab_reuses_freed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool slab_reuses_freed = false;
#else
constexpr bool slab_reuses_freed = true;
#endif
#else
constexpr bool slab_reuses_freed = true;
#endif

// Not in Linux 4.18: pages allocated and not yet freed, over the platform: a leak shows here.
// Exact once no page allocation or free is in flight.
long platform_pages_in_use();
// Not in Linux 4.18: freed pages the pool and the threads' magazines hold for reuse.
long platform_pages_pooled();

// Fault injection. A rule makes matching allocations fail: the `skip` first matches succeed,
// then `count` of them fail (-1: every one from then on). A test arms rules and clears them.
// Not in Linux 4.18: fault injection by rules that pick allocations by kind, name and call site.
enum alloc_kind {
  ALLOC_ANY,
  ALLOC_KMALLOC,       // kmalloc, kzalloc, kcalloc, kmalloc_array, vmalloc
  ALLOC_CACHE,         // kmem_cache_alloc from a cache (optionally by name)
  ALLOC_CACHE_CREATE,  // kmem_cache_create (optionally by name)
  ALLOC_PAGE,          // alloc_page(s)
  ALLOC_BIO,           // bio allocation and bio_split
};
struct alloc_fault {
  enum alloc_kind kind;
  std::string name;  // cache name for the cache kinds; empty matches any
  long skip;
  long count;
  // The allocating call's site: "dir/file.cc" matches every allocation made from that source
  // file, "dir/file.cc:123" only the one on that line; empty matches any.
  std::string site;
};
// Returns a handle for alloc_fault_remove.
int alloc_fault_add(const struct alloc_fault &rule);
void alloc_fault_remove(int handle);
void alloc_fault_clear();
// How many allocations the rules made fail so far.
long alloc_fault_hits();
// Consulted by every allocator, also the block layer's: true when this one must fail. `file`
// and `line` are the allocating call's site where the allocator knows it.
bool alloc_should_fail(enum alloc_kind kind, const char *name, const char *file = nullptr,
                       int line = 0);

#endif  // SNX_PLATFORM_SLAB_H

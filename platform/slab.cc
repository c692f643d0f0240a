#include "platform/slab.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/printk.h"
#include "platform/spinlock.h"

namespace {

// Freed memory is kept for reuse (slab_reuses_freed), as the kernel keeps its slabs and per-CPU
// page lists: the copy path allocates per preserved block on one thread and frees on another,
// and the host allocator's lock and fresh-memory faults would otherwise dominate it.

// A freed cache object waiting for reuse; the link lives in the object's own first bytes, which
// every object has (at least max_align_t of them).
struct free_obj {
  struct free_obj *next;
};

// Freed objects a cache keeps at most: enough for a batch of change records or a copy backlog's
// worth of small requests, small enough that an idle cache holds little.
constexpr long cache_free_max = 4096;

}  // namespace

struct kmem_cache {
  std::string name;      // set at creation
  size_t size;           // set at creation
  size_t align;          // set at creation
  unsigned long flags;   // set at creation
  void (*ctor)(void *);  // set at creation
  atomic64_t live;
  std::mutex free_lock;
  struct free_obj *free_list;  // guarded by free_lock
  long free_count;             // guarded by free_lock
};

namespace {

atomic64_t pages_in_use;

struct fault_rules {
  std::mutex lock;
  std::map<int, alloc_fault> rules;  // guarded by lock
  int next_handle = 1;               // guarded by lock
  std::atomic<bool> armed{false};    // any rule present: the fast path skips the lock
  atomic64_t hits;
};

fault_rules &faults() {
  static fault_rules *f = new fault_rules;
  return *f;
}

bool kind_matches(alloc_kind rule, alloc_kind kind) {
  return rule == ALLOC_ANY || rule == kind;
}

void *alloc_bytes(size_t size, size_t align, gfp_t flags) {
  if (align < alignof(std::max_align_t))
    align = alignof(std::max_align_t);
  size_t rounded = (size + align - 1) / align * align;
  void *p = aligned_alloc(align, rounded ? rounded : align);
  if (p && (flags & __GFP_ZERO))
    memset(p, 0, size);
  return p;
}

void check_context(gfp_t flags, const char *file, int line) {
  if (gfpflags_allow_blocking(flags))
    __might_sleep(file, line);
}

void warn_failure(gfp_t flags, const char *what, size_t size) {
  if (!(flags & __GFP_NOWARN))
    printk(KERN_WARNING "%s: page allocation failure: size:%zu, mode:%#x\n", what, size, flags);
}

// Whether the call at `file`:`line` is the site a rule names: the file by its trailing path
// components, the line when the rule gives one.
bool site_matches(const std::string &site, const char *file, int line) {
  if (site.empty())
    return true;
  if (!file)
    return false;
  std::string want = site;
  size_t colon = want.rfind(':');
  if (colon != std::string::npos) {
    if (std::to_string(line) != want.substr(colon + 1))
      return false;
    want.resize(colon);
  }
  std::string have = file;
  return have.size() >= want.size() &&
         have.compare(have.size() - want.size(), want.size(), want) == 0 &&
         (have.size() == want.size() || have[have.size() - want.size() - 1] == '/');
}

}  // namespace

bool alloc_should_fail(enum alloc_kind kind, const char *name, const char *file, int line) {
  fault_rules &f = faults();
  if (!f.armed.load())
    return false;
  std::lock_guard<std::mutex> guard(f.lock);
  for (auto &entry : f.rules) {
    alloc_fault &rule = entry.second;
    if (!kind_matches(rule.kind, kind))
      continue;
    if (!rule.name.empty() && (!name || rule.name != name))
      continue;
    if (!site_matches(rule.site, file, line))
      continue;
    if (rule.skip > 0) {
      rule.skip--;
      continue;
    }
    if (rule.count == 0)
      continue;
    if (rule.count > 0)
      rule.count--;
    atomic64_inc(&f.hits);
    return true;
  }
  return false;
}

int alloc_fault_add(const struct alloc_fault &rule) {
  fault_rules &f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  int handle = f.next_handle++;
  f.rules[handle] = rule;
  f.armed = true;
  return handle;
}

void alloc_fault_remove(int handle) {
  fault_rules &f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  f.rules.erase(handle);
  f.armed = !f.rules.empty();
}

void alloc_fault_clear() {
  fault_rules &f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  f.rules.clear();
  f.armed = false;
}

long alloc_fault_hits() {
  return atomic64_read(&faults().hits);
}

void *kmalloc(size_t size, gfp_t flags, SNX_CALL_SITE_DEF) {
  check_context(flags, call_file, call_line);
  if (size == 0)
    return ZERO_SIZE_PTR;
  if (size > KMALLOC_MAX_SIZE) {
    warn_failure(flags, "kmalloc", size);
    return nullptr;
  }
  if (alloc_should_fail(ALLOC_KMALLOC, nullptr, call_file, call_line))
    return nullptr;
  return alloc_bytes(size, 8, flags);
}

void *kzalloc(size_t size, gfp_t flags, SNX_CALL_SITE_DEF) {
  return kmalloc(size, flags | __GFP_ZERO, call_file, call_line);
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags, SNX_CALL_SITE_DEF) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    check_context(flags, call_file, call_line);
    return nullptr;
  }
  return kmalloc(bytes, flags, call_file, call_line);
}

void *kcalloc(size_t n, size_t size, gfp_t flags, SNX_CALL_SITE_DEF) {
  return kmalloc_array(n, size, flags | __GFP_ZERO, call_file, call_line);
}

void kfree(const void *ptr) {
  if (ZERO_OR_NULL_PTR(ptr))
    return;
  free(const_cast<void *>(ptr));
}

void *vmalloc(unsigned long size, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (size == 0 || alloc_should_fail(ALLOC_KMALLOC, nullptr, call_file, call_line))
    return nullptr;
  return alloc_bytes(size, PAGE_SIZE, 0);
}

void *vzalloc(unsigned long size, SNX_CALL_SITE_DEF) {
  void *p = vmalloc(size, call_file, call_line);
  if (p)
    memset(p, 0, size);
  return p;
}

void vfree(const void *ptr) {
  free(const_cast<void *>(ptr));
}

namespace {

// May not sleep; the caller holds no lock of the cache's.
void *cache_take(struct kmem_cache *cache) {
  if (!slab_reuses_freed)
    return nullptr;
  std::lock_guard<std::mutex> guard(cache->free_lock);
  struct free_obj *obj = cache->free_list;
  if (obj) {
    cache->free_list = obj->next;
    cache->free_count--;
  }
  return obj;
}

// May not sleep; the caller holds no lock of the cache's. False when the object is the host's.
bool cache_keep(struct kmem_cache *cache, void *mem) {
  if (!slab_reuses_freed)
    return false;
  std::lock_guard<std::mutex> guard(cache->free_lock);
  if (cache->free_count >= cache_free_max)
    return false;
  auto *obj = static_cast<struct free_obj *>(mem);
  obj->next = cache->free_list;
  cache->free_list = obj;
  cache->free_count++;
  return true;
}

}  // namespace

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *)) {
  might_sleep();
  if (!name || size == 0 || alloc_should_fail(ALLOC_CACHE_CREATE, name))
    return nullptr;
  auto *cache = new kmem_cache{name, size, align, flags, ctor, {}, {}, nullptr, 0};
  if (flags & SLAB_HWCACHE_ALIGN && cache->align < 64)
    cache->align = 64;
  return cache;
}

void kmem_cache_destroy(struct kmem_cache *cache) {
  if (!cache)
    return;
  might_sleep();
  long live = atomic64_read(&cache->live);
  if (live)
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects: %ld\n",
           cache->name.c_str(), live);
  while (cache->free_list) {
    struct free_obj *obj = cache->free_list;
    cache->free_list = obj->next;
    free(obj);
  }
  delete cache;
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags, SNX_CALL_SITE_DEF) {
  check_context(flags, call_file, call_line);
  if (alloc_should_fail(ALLOC_CACHE, cache->name.c_str(), call_file, call_line))
    return nullptr;
  void *obj = cache_take(cache);
  if (obj) {
    if (flags & __GFP_ZERO)
      memset(obj, 0, cache->size);
  } else {
    obj = alloc_bytes(cache->size, cache->align, flags);
    if (!obj)
      return nullptr;
  }
  if (cache->ctor)
    cache->ctor(obj);
  atomic64_inc(&cache->live);
  return obj;
}

void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags, SNX_CALL_SITE_DEF) {
  return kmem_cache_alloc(cache, flags | __GFP_ZERO, call_file, call_line);
}

void kmem_cache_free(struct kmem_cache *cache, void *obj) {
  if (!obj)
    return;
  atomic64_dec(&cache->live);
  if (!cache_keep(cache, obj))
    free(obj);
}

const char *kmem_cache_name(const struct kmem_cache *cache) {
  return cache->name.c_str();
}

long kmem_cache_live(const struct kmem_cache *cache) {
  return atomic64_read(&cache->live);
}

namespace {

// Freed single pages wait in one shared pool, which grows with the copy backlog up to a bound
// on pages in use and pooled together. When the pages in use fall back to the low watermark
// (the backlog drained), the pool gives back what it holds beyond that watermark.
constexpr long page_pool_low = 4096;
constexpr long page_pool_max = 65536;

struct page_pool {
  std::mutex lock;
  std::vector<struct page *> free;  // guarded by lock
};

page_pool &pool() {
  static page_pool *p = new page_pool;
  return *p;
}

// May not sleep; the caller holds no pool lock.
struct page *pool_take() {
  if (!slab_reuses_freed)
    return nullptr;
  page_pool &p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.free.empty())
    return nullptr;
  struct page *pg = p.free.back();
  p.free.pop_back();
  return pg;
}

void free_host_page(struct page *pg) {
  free(pg->virt);
  delete pg;
}

// May not sleep; the caller holds no pool lock. `in_use` counts the pages in use once `pg` is
// freed. False when the page goes back to the host.
bool pool_keep(struct page *pg, long in_use) {
  if (!slab_reuses_freed)
    return false;
  page_pool &p = pool();
  std::vector<struct page *> surplus;
  bool kept = false;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    long pooled = (long)p.free.size();
    if (in_use <= page_pool_low && pooled >= page_pool_low) {
      surplus.assign(p.free.begin() + page_pool_low, p.free.end());
      p.free.resize(page_pool_low);
    } else if (in_use + pooled < page_pool_max) {
      p.free.push_back(pg);
      kept = true;
    }
  }
  for (struct page *extra : surplus)
    free_host_page(extra);
  return kept;
}

}  // namespace

struct page *alloc_pages(gfp_t flags, unsigned int order, SNX_CALL_SITE_DEF) {
  check_context(flags, call_file, call_line);
  if (alloc_should_fail(ALLOC_PAGE, nullptr, call_file, call_line)) {
    warn_failure(flags, "alloc_pages", PAGE_SIZE << order);
    return nullptr;
  }
  if (order == 0) {
    struct page *pg = pool_take();
    if (pg) {
      if (flags & __GFP_ZERO)
        memset(pg->virt, 0, PAGE_SIZE);
      pg->private_ = 0;
      atomic64_add(1, &pages_in_use);
      return pg;
    }
  }
  void *mem = alloc_bytes(PAGE_SIZE << order, PAGE_SIZE, flags);
  if (!mem)
    return nullptr;
  struct page *pg = new (std::nothrow) struct page;
  if (!pg) {
    free(mem);
    return nullptr;
  }
  pg->virt = mem;
  pg->private_ = 0;
  atomic64_add(1LL << order, &pages_in_use);
  return pg;
}

struct page *alloc_page(gfp_t flags, SNX_CALL_SITE_DEF) {
  return alloc_pages(flags, 0, call_file, call_line);
}

void __free_pages(struct page *page, unsigned int order) {
  if (!page)
    return;
  long in_use = atomic64_sub_return(1LL << order, &pages_in_use);
  if (order == 0 && pool_keep(page, in_use))
    return;
  free_host_page(page);
}

void __free_page(struct page *page) {
  __free_pages(page, 0);
}

long platform_pages_in_use() {
  return atomic64_read(&pages_in_use);
}

long platform_pages_pooled() {
  page_pool &p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return (long)p.free.size();
}

#include "platform/slab.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/kmalloc_pool.h"
#include "platform/printk.h"
#include "platform/shard_count.h"
#include "platform/spinlock.h"

namespace {

// Freed memory is kept for reuse (slab_reuses_freed), as the kernel keeps its slabs and per-CPU
// page lists: the copy path allocates per preserved block on one thread and frees on another,
// and the host allocator's lock and fresh-memory faults would otherwise dominate it.

// Freed objects a cache keeps at most: 4096, or as many as fill 4 MiB when more. Enough for a
// backlog of change records that an agent fetches late (a record queue of 64 Ki writes) or a
// copy backlog's worth of small requests, small enough that an idle cache holds little.
constexpr long cache_free_min = 4096;
constexpr size_t cache_free_bytes = 4 << 20;

}  // namespace

struct kmem_cache {
  std::string name;      // set at creation
  size_t size;           // set at creation
  size_t align;          // set at creation
  unsigned long flags;   // set at creation
  void (*ctor)(void *);  // set at creation
  unsigned long id;      // set at creation, unique for the process's life
  int kmalloc_class;     // set at creation: the kmalloc size class it serves, or -1
  std::mutex free_lock;
  long free_max;  // set at creation: what free_objs may hold
  // Freed objects for reuse, by address only: moving them never touches the objects, which are
  // in another thread's cache. Guarded by free_lock.
  std::vector<void *> free_objs;
  std::atomic<long> free_nr{0};  // free_objs' size, set under free_lock, read without it
  // Objects allocated less those freed, in shards: a writer allocating change records and a
  // fetcher freeing them write different lines. Not kept for kmalloc's classes.
  struct shard_count live;
};

namespace {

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

// Whether the cache's objects sit inside a plain host allocation that holds its start in the
// word before each. Where freed objects are reused, one with more than the host's own alignment
// does: an aligned host allocation costs several times as much, and a record queue that outgrows
// the free list makes one per write. Sanitizer builds allocate each object to its exact size, so
// that a write past its end is caught.
bool objects_offset(const struct kmem_cache *cache) {
  return slab_reuses_freed && cache->align > alignof(std::max_align_t);
}

// A new object from the host. Never sleeps.
void *cache_host_alloc(struct kmem_cache *cache, gfp_t flags) {
  if (!objects_offset(cache))
    return alloc_bytes(cache->size, cache->align, flags);
  auto *base = static_cast<char *>(malloc(cache->size + cache->align));
  if (!base)
    return nullptr;
  uintptr_t at =
      ((uintptr_t)base + sizeof(void *) + cache->align - 1) / cache->align * cache->align;
  void *obj = reinterpret_cast<void *>(at);
  static_cast<void **>(obj)[-1] = base;
  if (flags & __GFP_ZERO)
    memset(obj, 0, cache->size);
  return obj;
}

// Gives an object of cache_host_alloc back to the host; `offset` is objects_offset() of its
// cache, which may be gone. Never sleeps.
void host_free_obj(void *obj, bool offset) {
  free(offset ? static_cast<void **>(obj)[-1] : obj);
}

// Each thread keeps a few freed objects per cache in front of the cache's shared list, as the
// kernel keeps per-CPU slabs: writers allocating change records and a fetcher freeing them then
// meet at the shared list's lock once per half magazine, not once per record.
constexpr int magazine_max = 64;   // objects a thread keeps for one cache
constexpr int magazine_slots = 8;  // caches a thread keeps objects for at once

struct magazine {
  unsigned long cache_id;  // the cache's id; 0 for a free slot
  bool offset;             // objects_offset() of that cache
  int count;
  void *objs[magazine_max];
};

// kmalloc's size classes: powers of two from 16 bytes to kmalloc_class_max, each a cache of
// its own. The driver's per-request allocations (a forwarded read's info, a preserved block's
// info, a write's session node) are 24 and 32 bytes; a change-record fetch's buffers reach 2 KiB
// for batches of 64. Larger ones are rare and come from the host.
constexpr int kmalloc_class_nr = 8;
constexpr size_t kmalloc_class_max = 16 << (kmalloc_class_nr - 1);

// Only the owning thread touches these. A slot names its cache by id, never reused, so that a
// slot of a destroyed cache is never taken for a new one at the same address. kmalloc's classes
// have slots of their own: they live as long as the process and never take another's slot.
thread_local magazine tls_magazines[magazine_slots];
thread_local magazine tls_kmalloc_magazines[kmalloc_class_nr];
thread_local bool tls_magazines_closed;  // the thread is exiting: its slots are gone

std::atomic<unsigned long> next_cache_id{1};

void magazine_to_host(magazine *m) {
  for (int i = 0; i < m->count; i++)
    host_free_obj(m->objs[i], m->offset);
  m->count = 0;
  m->cache_id = 0;
}

// Gives the thread's objects back to the host when it exits.
struct magazines_closer {
  ~magazines_closer() {
    for (magazine &m : tls_magazines)
      magazine_to_host(&m);
    for (magazine &m : tls_kmalloc_magazines)
      magazine_to_host(&m);
    tls_magazines_closed = true;
  }
};
thread_local magazines_closer tls_magazines_closer;

// The calling thread's magazine for `cache`, taking over a slot if it has none (the slot's
// objects go back to the host); NULL while the thread exits. Never sleeps.
magazine *magazine_of(struct kmem_cache *cache) {
  if (tls_magazines_closed)
    return nullptr;
  magazine *m;
  if (cache->kmalloc_class >= 0) {
    m = &tls_kmalloc_magazines[cache->kmalloc_class];
    if (m->cache_id)
      return m;
  } else {
    for (magazine &slot : tls_magazines)
      if (slot.cache_id == cache->id)
        return &slot;
    m = &tls_magazines[cache->id % magazine_slots];
    magazine_to_host(m);
  }
  (void)&tls_magazines_closer;  // registers the exit's clean-up
  m->cache_id = cache->id;
  m->offset = objects_offset(cache);
  return m;
}

// May not sleep; the caller holds no lock of the cache's.
void *cache_take(struct kmem_cache *cache) {
  if (!slab_reuses_freed)
    return nullptr;
  magazine *m = magazine_of(cache);
  if (m && m->count)
    return m->objs[--m->count];
  // A list seen empty is not worth its lock: the object then comes from the host.
  if (cache->free_nr.load(std::memory_order_relaxed) == 0)
    return nullptr;
  std::lock_guard<std::mutex> guard(cache->free_lock);
  std::vector<void *> &list = cache->free_objs;
  if (list.empty())
    return nullptr;
  // Half a magazine at once, so that the next allocations need no lock.
  size_t n = m ? std::min(list.size(), (size_t)magazine_max / 2) : 1;
  if (m) {
    memcpy(m->objs, list.data() + list.size() - n, n * sizeof(void *));
    m->count = (int)n;
  }
  void *obj = list[list.size() - 1];
  list.resize(list.size() - n);
  cache->free_nr.store((long)list.size(), std::memory_order_relaxed);
  if (m)
    m->count--;
  return obj;
}

// May not sleep; the caller holds no lock of the cache's. False when the object is the host's.
bool cache_keep(struct kmem_cache *cache, void *mem) {
  if (!slab_reuses_freed)
    return false;
  magazine *m = magazine_of(cache);
  if (m && m->count == magazine_max) {
    // A full magazine hands half of itself to the shared list; what the list has no room for
    // goes back to the host.
    int give = magazine_max / 2, kept;
    {
      std::lock_guard<std::mutex> guard(cache->free_lock);
      std::vector<void *> &list = cache->free_objs;
      kept = std::min(give, (int)std::max<long>(0, cache->free_max - (long)list.size()));
      list.insert(list.end(), m->objs + m->count - kept, m->objs + m->count);
      cache->free_nr.store((long)list.size(), std::memory_order_relaxed);
    }
    for (int i = m->count - give; i < m->count - kept; i++)
      host_free_obj(m->objs[i], m->offset);
    m->count -= give;
  }
  if (m) {
    m->objs[m->count++] = mem;
    return true;
  }
  std::lock_guard<std::mutex> guard(cache->free_lock);
  if ((long)cache->free_objs.size() >= cache->free_max)
    return false;
  cache->free_objs.push_back(mem);
  cache->free_nr.store((long)cache->free_objs.size(), std::memory_order_relaxed);
  return true;
}

// Never sleeps.
struct kmem_cache *cache_new(const char *name, size_t size, size_t align, unsigned long flags,
                             void (*ctor)(void *), int kmalloc_class) {
  auto *cache = new kmem_cache;
  cache->name = name;
  cache->size = size;
  cache->align = align;
  if (flags & SLAB_HWCACHE_ALIGN && cache->align < 64)
    cache->align = 64;
  cache->flags = flags;
  cache->ctor = ctor;
  cache->id = next_cache_id++;
  cache->kmalloc_class = kmalloc_class;
  cache->free_max = std::max<long>(cache_free_min, (long)(cache_free_bytes / size));
  return cache;
}

// An object of the cache with neither fault injection nor accounting. Never sleeps.
void *cache_obj_alloc(struct kmem_cache *cache, gfp_t flags) {
  void *obj = cache_take(cache);
  if (obj) {
    if (flags & __GFP_ZERO)
      memset(obj, 0, cache->size);
  } else {
    obj = cache_host_alloc(cache, flags);
    if (!obj)
      return nullptr;
  }
  if (cache->ctor)
    cache->ctor(obj);
  return obj;
}

// Never sleeps.
void cache_obj_free(struct kmem_cache *cache, void *obj) {
  if (!cache_keep(cache, obj))
    host_free_obj(obj, objects_offset(cache));
}

}  // namespace

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *)) {
  might_sleep();
  if (!name || size == 0 || alloc_should_fail(ALLOC_CACHE_CREATE, name))
    return nullptr;
  return cache_new(name, size, align, flags, ctor, -1);
}

void kmem_cache_destroy(struct kmem_cache *cache) {
  if (!cache)
    return;
  might_sleep();
  long live = kmem_cache_live(cache);
  if (live)
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects: %ld\n",
           cache->name.c_str(), live);
  // Another thread's magazine gives its objects of this cache back to the host when that
  // thread exits or needs the slot.
  if (slab_reuses_freed && !tls_magazines_closed) {
    for (magazine &m : tls_magazines)
      if (m.cache_id == cache->id)
        magazine_to_host(&m);
  }
  for (void *obj : cache->free_objs)
    host_free_obj(obj, objects_offset(cache));
  delete cache;
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags, SNX_CALL_SITE_DEF) {
  check_context(flags, call_file, call_line);
  if (alloc_should_fail(ALLOC_CACHE, cache->name.c_str(), call_file, call_line))
    return nullptr;
  void *obj = cache_obj_alloc(cache, flags);
  if (obj)
    shard_count_add(&cache->live, 1);
  return obj;
}

void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags, SNX_CALL_SITE_DEF) {
  return kmem_cache_alloc(cache, flags | __GFP_ZERO, call_file, call_line);
}

void kmem_cache_free(struct kmem_cache *cache, void *obj) {
  if (!obj)
    return;
  shard_count_add(&cache->live, -1);
  cache_obj_free(cache, obj);
}

const char *kmem_cache_name(const struct kmem_cache *cache) {
  return cache->name.c_str();
}

long kmem_cache_live(const struct kmem_cache *cache) {
  return shard_count_sum(&cache->live);
}

namespace {

// Where freed objects are reused, a kmalloc object follows a header naming its size class, so
// that kfree finds its cache; the header keeps the object 16-byte aligned, as the host's are.
struct kmalloc_header {
  u32 magic;  // kmalloc_magic while the object is allocated
  u32 cls;    // its class, or kmalloc_class_nr for the host's
  u64 unused;
};
static_assert(sizeof(kmalloc_header) == alignof(std::max_align_t));
constexpr u32 kmalloc_magic = 0x6b6d6c63;

struct kmem_cache *const *kmalloc_caches() {
  static struct kmem_cache *const *caches = [] {
    auto **c = new struct kmem_cache *[kmalloc_class_nr];
    for (int i = 0; i < kmalloc_class_nr; i++) {
      size_t size = (size_t)16 << i;
      c[i] = cache_new(("kmalloc-" + std::to_string(size)).c_str(), sizeof(kmalloc_header) + size,
                       alignof(std::max_align_t), 0, nullptr, i);
    }
    return c;
  }();
  return caches;
}

u32 kmalloc_class_of(size_t size) {
  if (size <= 16)
    return 0;
  return (u32)(64 - __builtin_clzl(size - 1) - 4);
}

// Never sleeps.
void *kmalloc_headed(size_t size, gfp_t flags) {
  u32 cls = kmalloc_class_nr;
  kmalloc_header *h;
  if (size <= kmalloc_class_max) {
    cls = kmalloc_class_of(size);
    h = static_cast<kmalloc_header *>(cache_obj_alloc(kmalloc_caches()[cls], 0));
  } else {
    h = static_cast<kmalloc_header *>(malloc(sizeof(*h) + size));
  }
  if (!h)
    return nullptr;
  h->magic = kmalloc_magic;
  h->cls = cls;
  if (flags & __GFP_ZERO)
    memset(h + 1, 0, size);
  return h + 1;
}

}  // namespace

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
  if (!slab_reuses_freed)
    return alloc_bytes(size, 8, flags);
  return kmalloc_headed(size, flags);
}

void *platform_kmalloc(size_t size) {
  if (!slab_reuses_freed)
    return alloc_bytes(size, 8, 0);
  return kmalloc_headed(size, 0);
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
  if (!slab_reuses_freed) {
    free(const_cast<void *>(ptr));
    return;
  }
  auto *h = const_cast<kmalloc_header *>(static_cast<const kmalloc_header *>(ptr) - 1);
  // A pointer kmalloc did not hand out, or one freed already, would corrupt a class's free list.
  if (h->magic != kmalloc_magic) {
    printk(KERN_CRIT "kernel BUG: kfree of %p, not an allocated kmalloc object\n", ptr);
    fprintf(stderr, "kernel BUG: kfree of %p, not an allocated kmalloc object\n", ptr);
    abort();
  }
  h->magic = 0;
  if (h->cls < kmalloc_class_nr)
    cache_obj_free(kmalloc_caches()[h->cls], h);
  else
    free(h);
}

namespace {

// Freed single pages wait in the freeing thread's magazine, then in one shared pool, which grows
// with the copy backlog up to a bound on pages in use and pooled together. When the pages in use
// fall back to the low watermark (the backlog drained), the pool gives back what it holds beyond
// that watermark, less a magazine's worth, so that it need not give back again at every free.
// The copy path allocates its pages on the writer and frees them in the write's completion on
// another thread: the magazines make both meet at the pool's lock once per half magazine, not
// once per page, and the count of pages in use is kept per thread, folded into a shared count
// once per in_use_fold pages.
constexpr long page_pool_low = 4096;
constexpr long page_pool_max = 65536;
constexpr int page_magazine_max = 32;
constexpr long in_use_fold = 16;

// A thread's freed pages and its share of the pages in use. Only the owning thread changes it;
// the pool's readers read it under the pool's lock.
struct page_magazine {
  std::atomic<int> count;
  std::atomic<long> in_use;  // pages allocated less pages freed, not yet folded
  struct page *pages[page_magazine_max];
};

struct page_pool {
  std::mutex lock;
  std::vector<struct page *> free;         // guarded by lock
  std::atomic<long> free_nr{0};            // free's size, set under lock, read without it
  std::vector<page_magazine *> magazines;  // of the threads that have one; guarded by lock
};

page_pool &pool() {
  static page_pool *p = new page_pool;
  return *p;
}

// Pages in use, less what the magazines hold unfolded: within in_use_fold per thread of the
// exact count, which platform_pages_in_use() takes.
std::atomic<long> pages_in_use_folded;

void free_host_page(struct page *pg) {
  free(pg->virt);
  delete pg;
}

thread_local page_magazine tls_pages;
thread_local bool tls_pages_open;    // tls_pages is in the pool's list
thread_local bool tls_pages_closed;  // the thread is exiting: its magazine is gone

// Gives the thread's pages back to the host when it exits.
struct pages_closer {
  ~pages_closer() {
    // The thread's other clean-ups may have registered this one too.
    tls_pages_closed = true;
    if (!tls_pages_open)
      return;
    page_pool &p = pool();
    {
      std::lock_guard<std::mutex> guard(p.lock);
      p.magazines.erase(std::find(p.magazines.begin(), p.magazines.end(), &tls_pages));
      pages_in_use_folded.fetch_add(tls_pages.in_use.load(std::memory_order_relaxed));
      tls_pages.in_use.store(0, std::memory_order_relaxed);
    }
    for (int i = 0; i < tls_pages.count.load(std::memory_order_relaxed); i++)
      free_host_page(tls_pages.pages[i]);
    tls_pages.count.store(0, std::memory_order_relaxed);
  }
};
thread_local pages_closer tls_pages_closer;

// The calling thread's magazine; NULL under sanitizers and while the thread exits. Never
// sleeps.
page_magazine *page_magazine_get() {
  if (!slab_reuses_freed || tls_pages_closed)
    return nullptr;
  if (!tls_pages_open) {
    (void)&tls_pages_closer;  // registers the exit's clean-up
    page_pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.magazines.push_back(&tls_pages);
    tls_pages_open = true;
  }
  return &tls_pages;
}

// Adds `pages` to the pages in use. Never sleeps.
void count_in_use(page_magazine *m, long pages) {
  if (!m) {
    pages_in_use_folded.fetch_add(pages);
    return;
  }
  long unfolded = m->in_use.load(std::memory_order_relaxed) + pages;
  if (unfolded >= in_use_fold || unfolded <= -in_use_fold) {
    pages_in_use_folded.fetch_add(unfolded);
    unfolded = 0;
  }
  m->in_use.store(unfolded, std::memory_order_relaxed);
}

// A freed page, or NULL. May not sleep; the caller holds no pool lock.
struct page *pool_take(page_magazine *m) {
  if (!m)
    return nullptr;
  int n = m->count.load(std::memory_order_relaxed);
  if (n) {
    m->count.store(n - 1, std::memory_order_relaxed);
    return m->pages[n - 1];
  }
  // A pool seen empty is not worth its lock: the page then comes from the host.
  page_pool &p = pool();
  if (p.free_nr.load(std::memory_order_relaxed) == 0)
    return nullptr;
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.free.empty())
    return nullptr;
  // Half a magazine at once, so that the next allocations need no lock.
  size_t take = std::min(p.free.size(), (size_t)page_magazine_max / 2);
  struct page *pg = p.free.back();
  std::copy(p.free.end() - (long)take, p.free.end() - 1, m->pages);
  m->count.store((int)take - 1, std::memory_order_relaxed);
  p.free.resize(p.free.size() - take);
  p.free_nr.store((long)p.free.size(), std::memory_order_relaxed);
  return pg;
}

// Moves the upper half of the full magazine `m` to the pool, as far as the bound allows; the
// rest goes back to the host. May not sleep; the caller holds no pool lock.
void pool_give(page_magazine *m) {
  page_pool &p = pool();
  int give = page_magazine_max / 2, left = page_magazine_max - give;
  long kept;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    long room = page_pool_max - pages_in_use_folded.load(std::memory_order_relaxed) -
                (long)p.free.size() - left;
    kept = std::clamp<long>(room, 0, give);
    p.free.insert(p.free.end(), m->pages + left, m->pages + left + kept);
    p.free_nr.store((long)p.free.size(), std::memory_order_relaxed);
  }
  for (int i = left + (int)kept; i < page_magazine_max; i++)
    free_host_page(m->pages[i]);
  m->count.store(left, std::memory_order_relaxed);
}

// Gives the pool's pages beyond `keep` back to the host. May not sleep; the caller holds no
// pool lock.
void pool_trim(long keep) {
  page_pool &p = pool();
  std::vector<struct page *> surplus;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    if ((long)p.free.size() <= keep)
      return;
    surplus.assign(p.free.begin() + keep, p.free.end());
    p.free.resize(keep);
    p.free_nr.store(keep, std::memory_order_relaxed);
  }
  for (struct page *extra : surplus)
    free_host_page(extra);
}

// Keeps the freed page `pg` for reuse. May not sleep; the caller holds no pool lock.
void pool_keep(page_magazine *m, struct page *pg) {
  if (m->count.load(std::memory_order_relaxed) == page_magazine_max)
    pool_give(m);
  int n = m->count.load(std::memory_order_relaxed);
  // Drained: the pool and this thread's magazine keep no more than the watermark together.
  if (pool().free_nr.load(std::memory_order_relaxed) + n + 1 > page_pool_low &&
      pages_in_use_folded.load(std::memory_order_relaxed) <= page_pool_low)
    pool_trim(page_pool_low - page_magazine_max);
  m->pages[n] = pg;
  m->count.store(n + 1, std::memory_order_relaxed);
}

}  // namespace

struct page *alloc_pages(gfp_t flags, unsigned int order, SNX_CALL_SITE_DEF) {
  check_context(flags, call_file, call_line);
  if (alloc_should_fail(ALLOC_PAGE, nullptr, call_file, call_line)) {
    warn_failure(flags, "alloc_pages", PAGE_SIZE << order);
    return nullptr;
  }
  page_magazine *m = page_magazine_get();
  if (order == 0) {
    struct page *pg = pool_take(m);
    if (pg) {
      if (flags & __GFP_ZERO)
        memset(pg->virt, 0, PAGE_SIZE);
      pg->private_ = 0;
      count_in_use(m, 1);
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
  count_in_use(m, 1L << order);
  return pg;
}

struct page *alloc_page(gfp_t flags, SNX_CALL_SITE_DEF) {
  return alloc_pages(flags, 0, call_file, call_line);
}

void __free_pages(struct page *page, unsigned int order) {
  if (!page)
    return;
  page_magazine *m = page_magazine_get();
  count_in_use(m, -(1L << order));
  if (order == 0 && m)
    pool_keep(m, page);
  else
    free_host_page(page);
}

void __free_page(struct page *page) {
  __free_pages(page, 0);
}

long platform_pages_in_use() {
  page_pool &p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  long in_use = pages_in_use_folded.load();
  for (const page_magazine *m : p.magazines)
    in_use += m->in_use.load(std::memory_order_relaxed);
  return in_use;
}

long platform_pages_pooled() {
  page_pool &p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  long pooled = (long)p.free.size();
  for (const page_magazine *m : p.magazines)
    pooled += m->count.load(std::memory_order_relaxed);
  return pooled;
}

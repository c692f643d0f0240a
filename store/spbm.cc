#include "store/spbm.h"

#include <cstring>

#include "platform/printk.h"

static const char module_name[] = "snx";

int init_spbm(struct sp_bitmap **_spbm, unsigned long long bits) {
  // An exact multiple of a page's bits gets one entry more than it needs; harmless, and every
  // caller sizes its bitmaps this way.
  u32 pages = (u32)((bits >> 15) + 1);
  struct sp_bitmap *spbm = (struct sp_bitmap *)kzalloc(sizeof(*spbm), GFP_KERNEL);
  if (!spbm)
    return 1;
  struct page **pt = (struct page **)kcalloc(pages, sizeof(*pt), GFP_KERNEL);
  if (!pt) {
    kfree(spbm);
    return 1;
  }
  spin_lock_init(&spbm->lock);
  spbm->pt = pt;
  spbm->bits = bits;
  spbm->pages = pages;
  spbm->div = SPBM_BITS_PER_PAGE;
  spbm->cache = nullptr;
  *_spbm = spbm;
  return 0;
}

void free_spbm(struct sp_bitmap *spbm) {
  if (!spbm)
    return;
  for (u32 i = 0; i < spbm->pages; i++) {
    if (spbm->pt[i])
      __free_page(spbm->pt[i]);
  }
  if (spbm->cache)
    __free_page(spbm->cache);
  kfree(spbm->pt);
  kfree(spbm);
}

int __spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit, struct page **_page) {
  if (bit >= spbm->bits) {
    printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", module_name, bit,
           (unsigned long long)spbm->bits);
    return -1;
  }
  u64 index = bit / spbm->div;
  u32 offset = (u32)(bit % spbm->div);
  u32 byte = offset / 8;
  u8 mask = (u8)(1u << (offset % 8));

  struct page *pg = spbm->pt[index];
  if (!pg && !set)
    return 1;
  // A set into an empty range installs the spare; only a caller that bypassed _spbm_set_bit
  // can arrive without one.
  struct page *target = pg ? pg : *_page;
  if (!target)
    return 0;
  u8 *bytes = (u8 *)page_address(target);
  if (!bytes) {
    printk(KERN_ERR "%s: ERROR: page_address has failed us!\n", module_name);
    printk(KERN_ERR "%s: ERROR: SET BIT HAD ERROR!\n", module_name);
    return 0;
  }
  if (!pg) {
    pg = target;
    *_page = nullptr;
    set_page_private(pg, 0);
    memset(bytes, 0, PAGE_SIZE);
    spbm->pt[index] = pg;
  }

  bool was_set = bytes[byte] & mask;
  if (set) {
    bytes[byte] |= mask;
    if (!was_set)
      set_page_private(pg, page_private(pg) + 1);
    return 1;
  }
  bytes[byte] &= (u8)~mask;
  if (was_set)
    set_page_private(pg, page_private(pg) - 1);
  if (page_private(pg) == 0) {
    spbm->pt[index] = nullptr;
    if (!spbm->cache)
      spbm->cache = pg;
    else
      *_page = pg;
  }
  return 1;
}

// The cowed bit is set from the copy read's completion, in interrupt context, and the request
// paths set bits while holding spinlocks of their own: there the spare must come from an
// allocation that never sleeps. In process context the allocation may wait for reclaim but must
// not start I/O, because the caller is itself on the way to a block device and writeback could
// come back through the same queue. The platform counts every atomic section (spinlocks,
// disabled interrupts, completions), so in_atomic() tells the two apart exactly.
static gfp_t spare_page_gfp() {
  return (in_atomic() ? GFP_ATOMIC : GFP_NOIO) | __GFP_NOWARN;
}

int _spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit) {
  struct page *spare = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&spbm->lock, flags);
  if (set) {
    if (spbm->cache) {
      spare = spbm->cache;
      spbm->cache = nullptr;
    } else {
      spin_unlock_irqrestore(&spbm->lock, flags);
      spare = alloc_page(spare_page_gfp());
      if (!spare) {
        printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", module_name);
        return 0;
      }
      spin_lock_irqsave(&spbm->lock, flags);
    }
  }
  int ret = __spbm_set_bit(spbm, set, bit, &spare);
  if (!spbm->cache && spare) {
    spbm->cache = spare;
    spare = nullptr;
  }
  spin_unlock_irqrestore(&spbm->lock, flags);
  if (spare)
    __free_page(spare);
  return ret;
}

int spbm_set_bit(struct sp_bitmap *spbm, unsigned long long bit) {
  return _spbm_set_bit(spbm, 1, bit);
}

int spbm_unset_bit(struct sp_bitmap *spbm, unsigned long long bit) {
  return _spbm_set_bit(spbm, 0, bit);
}

int spbm_check_bit(struct sp_bitmap *spbm, unsigned long long bit) {
  if (bit >= spbm->bits) {
    printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", module_name, bit,
           (unsigned long long)spbm->bits);
    return -1;
  }
  u32 offset = (u32)(bit % spbm->div);
  u8 mask = (u8)(1u << (offset % 8));
  int ret = 0;
  unsigned long flags;
  spin_lock_irqsave(&spbm->lock, flags);
  struct page *pg = spbm->pt[bit / spbm->div];
  if (pg) {
    const u8 *bytes = (const u8 *)page_address(pg);
    if (bytes)
      ret = (bytes[offset / 8] & mask) ? 1 : 0;
    else
      printk(KERN_ERR "%s: ERROR: FAILED TO GET PAGE PTR!\n", module_name);
  }
  spin_unlock_irqrestore(&spbm->lock, flags);
  return ret;
}

// Sparse bitmap: one flag per block of an origin device, held in 4096-byte pages that exist only
// where at least one bit is set. Bits change from request submission and from bio completion
// handlers, so every access is serialised by a spinlock taken with interrupts disabled, and no
// page is allocated or freed while it is held.
#ifndef SNX_STORE_SPBM_H
#define SNX_STORE_SPBM_H

#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Bits held by one bitmap page.
#define SPBM_BITS_PER_PAGE (PAGE_SIZE * 8)

struct sp_bitmap {
  // Guards pt, cache, the contents of every bitmap page and every page's set-bit count (its
  // private word). Always taken with local interrupts saved and disabled.
  spinlock_t lock;
  // Entry i holds bits i * div to (i + 1) * div - 1, or is null while none of them is set.
  // Guarded by lock; the array itself is fixed from init_spbm to free_spbm.
  struct page **pt;
  // At most one spare page for the next install, count 0, contents meaningless. Guarded by lock.
  struct page *cache;
  u32 pages;  // entries in pt; fixed after init_spbm
  u32 div;    // bits per page, SPBM_BITS_PER_PAGE; fixed after init_spbm
  u64 bits;   // valid bit numbers are 0 to bits - 1; fixed after init_spbm
};

// 0 with the new, empty bitmap stored through _spbm; 1 when memory is short (nothing stored,
// nothing logged). May sleep; process context, no lock held.
int init_spbm(struct sp_bitmap **_spbm, unsigned long long bits);
// Frees every page and the bitmap. Takes no lock: the caller guarantees nobody else uses it.
// Never sleeps.
void free_spbm(struct sp_bitmap *spbm);

// 1 when the bit is now set (whether or not it was before: not a test-and-set), 0 when no page
// could be had, -1 when bit >= bits. Any context, including bio completions; never sleeps in
// atomic context. Caller holds no lock of this bitmap.
int spbm_set_bit(struct sp_bitmap *spbm, unsigned long long bit);
// 1 when the bit is now clear (also when it already was), -1 when bit >= bits. Never
// allocates and never sleeps; any context.
int spbm_unset_bit(struct sp_bitmap *spbm, unsigned long long bit);
// 1 when set, 0 when clear, -1 when bit >= bits. Never sleeps; any context.
int spbm_check_bit(struct sp_bitmap *spbm, unsigned long long bit);

// Sets (set != 0) or clears one bit, handling the lock and the spare page. Results as above.
int _spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit);
// Changes the bit with spbm->lock held. A set that must install a page takes it from *_page
// and leaves *_page null; a clear that empties a page detaches it into the cache, or hands it
// back through *_page for the caller to free once the lock is dropped.
int __spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit, struct page **_page);

#endif  // SNX_STORE_SPBM_H

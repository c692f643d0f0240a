// Multiplicative hashing, as the kernel's <linux/hash.h>: the top bits of the product with the
// 64-bit golden-ratio constant spread neighbouring keys over different buckets.
#ifndef SNX_PLATFORM_HASH_H
#define SNX_PLATFORM_HASH_H

#include "platform/types.h"

#define GOLDEN_RATIO_64 0x61C8864680B583EBull

// The top `bits` bits (1-64) of val * GOLDEN_RATIO_64, in 64-bit unsigned arithmetic. Any context.
static inline u32 hash_64(u64 val, unsigned int bits) {
  return (u32)((val * GOLDEN_RATIO_64) >> (64 - bits));
}

#endif  // SNX_PLATFORM_HASH_H

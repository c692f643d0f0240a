// Platform-internal: memory for the platform's own per-request objects (bios) from kmalloc's size
// classes, so that they share its per-thread magazines.
#ifndef SNX_PLATFORM_KMALLOC_POOL_H
#define SNX_PLATFORM_KMALLOC_POOL_H

#include <cstddef>

// `size` bytes, 16-byte aligned and not zeroed, with neither fault injection nor a check of the
// caller's context: NULL only when the host has no memory. Freed with kfree. Never sleeps.
// Not in Linux 4.18: the block layer's bios come from the general allocator's classes, not
// slabs of their own.
void *platform_kmalloc(size_t size);

#endif  // SNX_PLATFORM_KMALLOC_POOL_H

// Basic kernel types, device numbers, error pointers and the intrusive list.
#ifndef SNX_PLATFORM_TYPES_H
#define SNX_PLATFORM_TYPES_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u64 sector_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef u8 blk_status_t;
typedef unsigned int blk_qc_t;

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
// dev_t holds the kernel's encoding: major in bits 31-20, minor in bits 19-0.
#define MKDEV(ma, mi) ((dev_t)(((unsigned int)(ma) << MINORBITS) | (unsigned int)(mi)))

#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512
#define PAGE_SHIFT 12
#define PAGE_SIZE 4096UL
#define NR_CPUS 8192

// Kernel-internal error: a system call that returns it is restarted.
#define ERESTARTSYS 512

// Directions of an I/O: a bio's data direction, an iov_iter's.
#define READ 0
#define WRITE 1

// A cache line, and the attribute that starts an object on a line of its own.
#define L1_CACHE_BYTES 64
#define SMP_CACHE_BYTES L1_CACHE_BYTES
#define ____cacheline_aligned __attribute__((__aligned__(SMP_CACHE_BYTES)))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) ((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error) {
  return (void *)error;
}
static inline long PTR_ERR(const void *ptr) {
  return (long)ptr;
}
static inline bool IS_ERR(const void *ptr) {
  return IS_ERR_VALUE((unsigned long)ptr);
}
static inline bool IS_ERR_OR_NULL(const void *ptr) {
  return !ptr || IS_ERR(ptr);
}

#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))

// Doubly linked circular list, as the kernel's <linux/list.h>.
struct list_head {
  struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) \
  { &(name), &(name) }
// Not in Linux 4.18: the head starts a cache line of its own (see spinlock.h).
#define LIST_HEAD(name) struct list_head name ____cacheline_aligned = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list) {
  list->next = list;
  list->prev = list;
}

static inline void __list_add(struct list_head *entry, struct list_head *prev,
                              struct list_head *next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  prev->next = entry;
}

static inline void list_add(struct list_head *entry, struct list_head *head) {
  __list_add(entry, head, head->next);
}

static inline void list_add_tail(struct list_head *entry, struct list_head *head) {
  __list_add(entry, head->prev, head);
}

static inline void __list_del(struct list_head *prev, struct list_head *next) {
  next->prev = prev;
  prev->next = next;
}

// Poisoned like the kernel's, so that a use after removal faults at once.
#define LIST_POISON1 ((struct list_head *)0x100)
#define LIST_POISON2 ((struct list_head *)0x122)

static inline void list_del(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  entry->next = LIST_POISON1;
  entry->prev = LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  INIT_LIST_HEAD(entry);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head) {
  __list_del(entry->prev, entry->next);
  list_add_tail(entry, head);
}

static inline bool list_empty(const struct list_head *head) {
  return head->next == head;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

#define list_for_each_entry(pos, head, member)                                         \
  for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_next_entry(pos, member))

#define list_for_each_entry_safe(pos, n, head, member)                                           \
  for (pos = list_first_entry(head, __typeof__(*pos), member), n = list_next_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_next_entry(n, member))

#endif  // SNX_PLATFORM_TYPES_H

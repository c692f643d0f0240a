// Bios: the unit of block I/O. A bio names a disk (and partition), a starting sector, an
// operation and a table of memory segments; it is submitted to the disk's request queue
// (platform/blk_core.h) and ends through bio_endio, which runs its completion in interrupt context.
#ifndef SNX_PLATFORM_BIO_H
#define SNX_PLATFORM_BIO_H

#include "platform/context.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct bio;
struct bio_set;
struct gendisk;
struct block_device;

// ---- Completion status ----

#define BLK_STS_OK ((blk_status_t)0)
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_TIMEOUT ((blk_status_t)2)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_TRANSPORT ((blk_status_t)4)
#define BLK_STS_TARGET ((blk_status_t)5)
#define BLK_STS_NEXUS ((blk_status_t)6)
#define BLK_STS_MEDIUM ((blk_status_t)7)
#define BLK_STS_PROTECTION ((blk_status_t)8)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
#define BLK_STS_DM_REQUEUE ((blk_status_t)11)
#define BLK_STS_AGAIN ((blk_status_t)12)

#define BLK_QC_T_NONE (-1U)

// Negative errno of a status (-EIO for one it does not know), and the status of an errno.
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);

// ---- Operations and flags in bi_opf: the low REQ_OP_BITS bits are the operation ----

#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1U << REQ_OP_BITS) - 1)

enum req_opf {
  REQ_OP_READ = 0,
  REQ_OP_WRITE = 1,
  REQ_OP_FLUSH = 2,
  REQ_OP_DISCARD = 3,
  REQ_OP_ZONE_REPORT = 4,
  REQ_OP_SECURE_ERASE = 5,
  REQ_OP_ZONE_RESET = 6,
  REQ_OP_WRITE_SAME = 7,
  REQ_OP_WRITE_ZEROES = 9,
};

enum req_flag_bits {
  __REQ_FAILFAST_DEV = REQ_OP_BITS,
  __REQ_FAILFAST_TRANSPORT,
  __REQ_FAILFAST_DRIVER,
  __REQ_SYNC,
  __REQ_META,
  __REQ_PRIO,
  __REQ_NOMERGE,
  __REQ_IDLE,
  __REQ_INTEGRITY,
  __REQ_FUA,
  __REQ_PREFLUSH,
  __REQ_RAHEAD,
  __REQ_BACKGROUND,
  __REQ_NOWAIT,
  __REQ_NOUNMAP,
};

#define REQ_FAILFAST_DEV (1U << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1U << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1U << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1U << __REQ_SYNC)
#define REQ_META (1U << __REQ_META)
#define REQ_PRIO (1U << __REQ_PRIO)
#define REQ_NOMERGE (1U << __REQ_NOMERGE)
#define REQ_IDLE (1U << __REQ_IDLE)
#define REQ_INTEGRITY (1U << __REQ_INTEGRITY)
#define REQ_FUA (1U << __REQ_FUA)
#define REQ_PREFLUSH (1U << __REQ_PREFLUSH)
#define REQ_RAHEAD (1U << __REQ_RAHEAD)
#define REQ_BACKGROUND (1U << __REQ_BACKGROUND)
#define REQ_NOWAIT (1U << __REQ_NOWAIT)
#define REQ_NOUNMAP (1U << __REQ_NOUNMAP)

static inline bool op_is_write(unsigned int op) {
  return (op & 1) != 0;
}
// A flush or forced-unit-access request: what a queue without a write cache can drop.
static inline bool op_is_flush(unsigned int op) {
  return (op & (REQ_FUA | REQ_PREFLUSH)) != 0;
}
static inline bool op_is_sync(unsigned int op) {
  return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH)) != 0;
}

// ---- Segments and iterators ----

struct bio_vec {
  struct page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

struct bvec_iter {
  sector_t bi_sector;         // device address in 512-byte sectors
  unsigned int bi_size;       // residual I/O count in bytes
  unsigned int bi_idx;        // current index into the segment table
  unsigned int bi_done;       // bytes completed
  unsigned int bi_bvec_done;  // bytes of the current segment already consumed
};

// The current segment as the iterator sees it: the unconsumed part of bv[bi_idx], cut to what
// is left of the iterator.
static inline const struct bio_vec *__bvec_iter_bvec(const struct bio_vec *bv,
                                                     struct bvec_iter iter) {
  return &bv[iter.bi_idx];
}
static inline struct page *bvec_iter_page(const struct bio_vec *bv, struct bvec_iter iter) {
  return __bvec_iter_bvec(bv, iter)->bv_page;
}
static inline unsigned int bvec_iter_len(const struct bio_vec *bv, struct bvec_iter iter) {
  return min_t(unsigned int, iter.bi_size, __bvec_iter_bvec(bv, iter)->bv_len - iter.bi_bvec_done);
}
static inline unsigned int bvec_iter_offset(const struct bio_vec *bv, struct bvec_iter iter) {
  return __bvec_iter_bvec(bv, iter)->bv_offset + iter.bi_bvec_done;
}
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bv, struct bvec_iter iter) {
  struct bio_vec v;
  v.bv_page = bvec_iter_page(bv, iter);
  v.bv_len = bvec_iter_len(bv, iter);
  v.bv_offset = bvec_iter_offset(bv, iter);
  return v;
}

// Moves `iter` on by `bytes` within the segment table `bv` (the sector is the caller's). Advancing
// past the end logs a warning, empties the iterator and returns false.
bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes);

// ---- The bio ----

typedef void(bio_end_io_t)(struct bio *);

// Bit numbers in bi_flags.
enum {
  BIO_SEG_VALID = 1,
  BIO_CLONED = 2,  // shares another bio's segment table: never add pages to it
  BIO_BOUNCED = 3,
  BIO_USER_MAPPED = 4,
  BIO_NULL_MAPPED = 5,
  BIO_QUIET = 6,
  BIO_CHAIN = 7,  // __bi_remaining counts completions still to come
  BIO_REFFED = 8,
  BIO_THROTTLED = 9,
  BIO_TRACE_COMPLETION = 10,
  BIO_QUEUE_ENTERED = 11,
};

#define BIO_MAX_PAGES 256
#ifndef UIO_MAXIOV
#define UIO_MAXIOV 1024
#endif
#define BIO_INLINE_VECS 4

// One I/O. The submitter owns every field until it submits the bio; from then on the driver
// that has it does, until it ends the bio; bi_end_io then owns it again. The counters are atomic
// because pieces of a split bio end on any thread.
struct bio {
  struct bio *bi_next;      // link on a request queue or a driver's list
  struct gendisk *bi_disk;  // target disk
  unsigned int bi_opf;      // operation (low bits) and REQ_* flags
  unsigned short bi_flags;  // BIO_* bits
  unsigned short bi_ioprio;
  unsigned short bi_write_hint;
  blk_status_t bi_status;  // completion status; chained pieces keep the first error
  u8 bi_partno;            // partition of bi_disk; 0 = whole disk
  unsigned int bi_phys_segments;
  struct bvec_iter bi_iter;
  atomic_t __bi_remaining;  // completions still expected when BIO_CHAIN is set
  bio_end_io_t *bi_end_io;
  void *bi_private;
  unsigned short bi_vcnt;      // segments in use (0 in a clone: it shares its parent's table)
  unsigned short bi_max_vecs;  // segments the table can hold
  atomic_t __bi_cnt;           // references; bio_put frees at zero
  struct bio_vec *bi_io_vec;   // the segment table
  struct bio_set *bi_pool;     // where it was allocated from, or NULL

  // Not in Linux 4.18: a submitted bio holds its disk, until it is freed or reset.
  // So a bio outliving its disk's removal never reaches freed memory.
  struct gendisk *__bi_disk_pin;
  bool __bi_disk_pin_live;  // the hold is on the disk's bio_pins, not an ordinary reference
  // Platform: the start of the allocation that holds this bio, NULL for one its owner embeds.
  void *__bi_alloc;
  // Not in Linux 4.18: chained pieces set their first error here, not in the parent's bi_status.
  // The completion that ends the bio merges it into bi_status, so that a piece ending on another
  // thread never writes bi_status while the bio's owner may.
  blk_status_t __bi_chain_status;
  // Not in Linux 4.18: the task that last submitted the bio (0: none), whose io_schedule() its
  // end wakes. Atomic: a hint, read where the bio ends while a new submission may set it.
  pid_t __bi_submitter;

  struct bio_vec bi_inline_vecs[];  // the table of an allocated bio, when it needs one
};

#define bio_op(bio) ((unsigned int)((bio)->bi_opf & REQ_OP_MASK))
#define bio_set_op_attrs(bio, op, op_flags) ((bio)->bi_opf = (unsigned int)(op) | (op_flags))
#define bio_data_dir(bio) (op_is_write(bio_op(bio)) ? WRITE : READ)
#define bio_sectors(bio) ((bio)->bi_iter.bi_size >> 9)
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors((bio)))
#define bio_multiple_segments(bio) ((bio)->bi_iter.bi_size != bio_iovec(bio).bv_len)

// Not in Linux 4.18: atomic, not plain updates: a chain parent's flag is set again by each split
// while earlier pieces complete on other threads and test it.
static inline bool bio_flagged(const struct bio *bio, unsigned int bit) {
  return (__atomic_load_n(&bio->bi_flags, __ATOMIC_ACQUIRE) & (1U << bit)) != 0;
}
static inline void bio_set_flag(struct bio *bio, unsigned int bit) {
  __atomic_fetch_or(&bio->bi_flags, (unsigned short)(1U << bit), __ATOMIC_ACQ_REL);
}
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) {
  __atomic_fetch_and(&bio->bi_flags, (unsigned short)~(1U << bit), __ATOMIC_ACQ_REL);
}

// Operations whose payload is not consumed as the bio advances.
static inline bool bio_no_advance_iter(const struct bio *bio) {
  unsigned int op = bio_op(bio);
  return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME ||
         op == REQ_OP_WRITE_ZEROES;
}
static inline bool bio_has_data(const struct bio *bio) {
  if (!bio || !bio->bi_iter.bi_size)
    return false;
  unsigned int op = bio_op(bio);
  return op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE && op != REQ_OP_WRITE_ZEROES;
}

#define bio_iter_iovec(bio, iter) bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define bio_iter_page(bio, iter) bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter) bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter) bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_page(bio) bio_iter_page((bio), (bio)->bi_iter)
#define bio_offset(bio) bio_iter_offset((bio), (bio)->bi_iter)
#define bio_iovec(bio) bio_iter_iovec((bio), (bio)->bi_iter)

static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter,
                                    unsigned int bytes) {
  iter->bi_sector += bytes >> 9;
  if (bio_no_advance_iter(bio)) {
    iter->bi_size -= bytes;
    iter->bi_done += bytes;
  } else {
    bvec_iter_advance(bio->bi_io_vec, iter, bytes);
  }
}

// Walks the bio's remaining bytes segment by segment: `bvl` (a struct bio_vec) is each piece,
// `iter` (a struct bvec_iter) a copy of bi_iter, so the bio itself does not move.
#define __bio_for_each_segment(bvl, bio, iter, start)                                \
  for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
       bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

// The memory of a segment.
static inline void *bvec_virt(const struct bio_vec *bv) {
  return (char *)page_address(bv->bv_page) + bv->bv_offset;
}

// ---- Bio sets ----

#define BIOSET_NEED_BVECS (1 << 0)
#define BIOSET_NEED_RESCUER (1 << 1)

// Where bios come from. `front_pad` bytes precede every bio allocated from the set, for the
// owner's per-bio data.
struct bio_set {
  unsigned int front_pad;
  unsigned int pool_size;
  int flags;
  bool initialised;
};

extern struct bio_set fs_bio_set;

// 0, or -ENOMEM (fault injection with ALLOC_BIO). May sleep.
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags,
                SNX_CALL_SITE);
void bioset_exit(struct bio_set *bs);

// ---- Allocation and references ----

// A bio with room for `nr_iovecs` segments from `bs` (NULL: a stand-alone allocation), zeroed as
// bio_init leaves it; NULL when the allocation fails (also by fault injection, ALLOC_BIO) or
// nr_iovecs exceeds BIO_MAX_PAGES (UIO_MAXIOV without a set). Sleeps when `gfp` allows blocking.
// Not in Linux 4.18: fault injection fails it even when gfp may block, where a bio set never fails.
struct bio *bio_alloc_bioset(gfp_t gfp, unsigned int nr_iovecs, struct bio_set *bs, SNX_CALL_SITE);
static inline struct bio *bio_alloc(gfp_t gfp, unsigned int nr_iovecs, SNX_CALL_SITE) {
  return bio_alloc_bioset(gfp, nr_iovecs, &fs_bio_set, call_file, call_line);
}
static inline struct bio *bio_kmalloc(gfp_t gfp, unsigned int nr_iovecs, SNX_CALL_SITE) {
  return bio_alloc_bioset(gfp, nr_iovecs, nullptr, call_file, call_line);
}

// Sets up a bio its owner embeds: everything zero, one reference, one pending completion, the
// segment table `table`. bio_put must never drop its last reference. Its hold on the disk it
// was submitted to ends when it ends, before bi_end_io runs (its owner holds the disk).
void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs);
// Releases what a bio_init'd bio holds besides its memory (the disk it keeps alive).
void bio_uninit(struct bio *bio);
// Clears a bio for reuse, keeping its segment table, its references and its pool.
void bio_reset(struct bio *bio);

void bio_get(struct bio *bio);
// Drops a reference; the last one frees the bio and its own segment table, never the pages.
// Any context.
void bio_put(struct bio *bio);

// Not in Linux 4.18: the live bios from bio_alloc_bioset and its callers, over the platform;
// exact once no bio allocation or free is in flight.
long platform_bios_in_use();

#define bio_set_dev(bio, bdev)            \
  do {                                    \
    (bio)->bi_disk = (bdev)->bd_disk;     \
    (bio)->bi_partno = (bdev)->bd_partno; \
  } while (0)
#define bio_copy_dev(dst, src)           \
  do {                                   \
    (dst)->bi_disk = (src)->bi_disk;     \
    (dst)->bi_partno = (src)->bi_partno; \
  } while (0)

// ---- Building and cutting ----

// Appends `len` bytes of `page` at `offset` (merged into the last segment when contiguous with
// it). Returns `len`, or 0 when the table is full or the bio is a clone. Never sleeps.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);

// Consumes `bytes` from the front of the bio: the iterator moves on, the segment table does not.
void bio_advance(struct bio *bio, unsigned int bytes);

// A bio sharing `bio`'s segment table, disk, partition, operation and iterator, with its own
// completion fields; NULL when the allocation fails (ALLOC_BIO). Sleeps when `gfp` allows it.
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs, SNX_CALL_SITE);

// Splits the first `sectors` (0 < sectors < bio_sectors(bio)) off into a fast clone and moves
// `bio` past them; NULL (and `bio` unchanged) when the allocation fails.
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs, SNX_CALL_SITE);

// Makes `parent` end only after `bio` has ended: bio's completion becomes bio_chain_endio with
// `parent` as its private data (both must be unset before), and the parent expects one more
// completion.
void bio_chain(struct bio *bio, struct bio *parent);
// The completion of a chained piece: hands its status to the parent (which keeps an earlier
// error) and ends the parent once. bio_endio recognises it and does this without recursion.
void bio_chain_endio(struct bio *bio);
// Sets BIO_CHAIN and expects one more completion before the bio really ends.
void bio_inc_remaining(struct bio *bio);

// ---- Ending ----

// Ends a bio: with BIO_CHAIN, only the last expected completion goes on; a chained piece passes
// its status to its parent and is freed, and the parent ends in turn; otherwise bi_end_io runs,
// in interrupt context (nothing in it may sleep). Then wakes the io_schedule() sleeper of the
// task that submitted it, and of the bio it ended last when that is another's. Any context.
// Not in Linux 4.18: bi_end_io always runs as interrupt context, whoever ends the bio.
void bio_endio(struct bio *bio);
static inline void bio_io_error(struct bio *bio) {
  bio->bi_status = BLK_STS_IOERR;
  bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio) {
  bio->bi_status = BLK_STS_AGAIN;
  bio_endio(bio);
}

// Hands a bio whose bi_status is set to the platform's completion threads (started on first
// use), which end it with bio_endio: the completion of an asynchronous device. Any context.
// Not in Linux 4.18: the platform's completion threads stand in for a device's interrupts.
void blk_complete_async(struct bio *bio);
// Waits until every bio handed to blk_complete_async before the call has ended: what an
// asynchronous device's drain ends with. May sleep.
void blk_complete_drain(SNX_CALL_SITE);

// ---- Lists of bios, linked through bi_next ----

struct bio_list {
  struct bio *head;
  struct bio *tail;
};

static inline bool bio_list_empty(const struct bio_list *bl) {
  return bl->head == nullptr;
}
static inline void bio_list_init(struct bio_list *bl) {
  bl->head = bl->tail = nullptr;
}
#define BIO_EMPTY_LIST \
  { nullptr, nullptr }
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline unsigned int bio_list_size(const struct bio_list *bl) {
  unsigned int n = 0;
  for (struct bio *bio = bl->head; bio; bio = bio->bi_next)
    n++;
  return n;
}
static inline void bio_list_add(struct bio_list *bl, struct bio *bio) {
  bio->bi_next = nullptr;
  if (bl->tail)
    bl->tail->bi_next = bio;
  else
    bl->head = bio;
  bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio) {
  bio->bi_next = bl->head;
  bl->head = bio;
  if (!bl->tail)
    bl->tail = bio;
}
// Appends all of `bl2` to `bl` (bl2 itself is left as it was).
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2) {
  if (!bl2->head)
    return;
  if (bl->tail)
    bl->tail->bi_next = bl2->head;
  else
    bl->head = bl2->head;
  bl->tail = bl2->tail;
}
static inline struct bio *bio_list_peek(struct bio_list *bl) {
  return bl->head;
}
static inline struct bio *bio_list_pop(struct bio_list *bl) {
  struct bio *bio = bl->head;
  if (bio) {
    bl->head = bl->head->bi_next;
    if (!bl->head)
      bl->tail = nullptr;
    bio->bi_next = nullptr;
  }
  return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl) {
  struct bio *bio = bl->head;
  bl->head = bl->tail = nullptr;
  return bio;
}

#endif  // SNX_PLATFORM_BIO_H

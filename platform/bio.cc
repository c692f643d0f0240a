#include "platform/bio.h"

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/blk.h"
#include "platform/blkdev.h"
#include "platform/kmalloc_pool.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/shard_count.h"
#include "platform/slab.h"

struct bio_set fs_bio_set ____cacheline_aligned = {0, 2, BIOSET_NEED_BVECS, true};

namespace {

// Bios allocated less bios freed: the submitter allocates and the completion thread frees, each
// in a shard of its own.
struct shard_count bios_in_use;

// A broken bio invariant: the kernel would BUG here, so the platform stops at once.
[[noreturn]] void bio_bug(const char *what, const struct bio *bio) {
  printk(KERN_CRIT "kernel BUG: %s (bio %p)\n", what, (const void *)bio);
  fprintf(stderr, "kernel BUG: %s (bio %p)\n", what, (const void *)bio);
  abort();
}

void bio_free(struct bio *bio) {
  void *mem = bio->__bi_alloc;
  if (!mem)
    bio_bug("bio_put dropped the last reference of a bio its owner embeds", bio);
  bio_uninit(bio);
  shard_count_add(&bios_in_use, -1);
  bio->~bio();
  kfree(mem);
}

// The completion side of a chained piece: the parent keeps the first error it is given, and the
// piece is done with.
struct bio *__bio_chain_endio(struct bio *bio) {
  struct bio *parent = (struct bio *)bio->bi_private;
  blk_status_t status = bio->bi_status;
  if (status) {
    blk_status_t ok = BLK_STS_OK;
    __atomic_compare_exchange_n(&parent->__bi_chain_status, &ok, status, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
  bio_put(bio);
  return parent;
}

// True when this completion is the one that really ends the bio.
bool bio_remaining_done(struct bio *bio) {
  if (!bio_flagged(bio, BIO_CHAIN))
    return true;
  int left = atomic_dec_return(&bio->__bi_remaining);
  if (left < 0)
    bio_bug("bio ended more often than it was chained", bio);
  if (left == 0) {
    bio_clear_flag(bio, BIO_CHAIN);
    return true;
  }
  return false;
}

// The platform's completion threads: bios handed over by asynchronous devices end here.
struct completion_threads {
  std::mutex lock;
  std::condition_variable cv;        // a bio was queued
  std::condition_variable done_cv;   // a bio was ended
  std::deque<struct bio *> pending;  // guarded by lock
  unsigned long long queued = 0;     // guarded by lock: bios handed over so far
  unsigned long long ended = 0;      // guarded by lock: of those, bios ended
  // Guarded by lock: threads waiting for bios, wake-ups sent to them not yet taken, and
  // blk_complete_drain callers waiting. A thread is woken only when none is on its way; a
  // woken one that leaves bios behind wakes the next, so a stream of completions costs few
  // wake-ups however many bios it carries.
  unsigned int idle = 0;
  unsigned int wakes = 0;
  unsigned int drainers = 0;
};

constexpr int nr_completion_threads = 4;
// Bios one thread takes at a time: enough to save the lock, few enough to share a burst.
constexpr int completion_batch = 16;

// Caller holds ct->lock.
void wake_completion_thread(completion_threads *ct) {
  if (ct->idle > ct->wakes) {
    ct->wakes++;
    ct->cv.notify_one();
  }
}

void completion_thread(completion_threads *ct, int n) {
  char name[TASK_COMM_LEN];
  snprintf(name, sizeof(name), "kblockd/%d", n);
  set_task_comm(get_current(), name);
  std::unique_lock<std::mutex> guard(ct->lock);
  for (;;) {
    if (ct->pending.empty()) {
      // One wait per wake-up taken: a waiter that found the bios gone must still give its
      // wake-up back, or the count would stop the next one being sent.
      ct->idle++;
      ct->cv.wait(guard);
      ct->idle--;
      if (ct->wakes)
        ct->wakes--;
      continue;
    }
    struct bio *batch[completion_batch];
    int nr = 0;
    while (nr < completion_batch && !ct->pending.empty()) {
      batch[nr++] = ct->pending.front();
      ct->pending.pop_front();
    }
    if (!ct->pending.empty())
      wake_completion_thread(ct);
    guard.unlock();
    for (int i = 0; i < nr; i++)
      bio_endio(batch[i]);
    guard.lock();
    ct->ended += (unsigned long long)nr;
    if (ct->drainers)
      ct->done_cv.notify_all();
  }
}

completion_threads *get_completion_threads() {
  // Never destroyed: the threads run until the process ends.
  static completion_threads *ct = [] {
    auto *c = new completion_threads;
    for (int i = 0; i < nr_completion_threads; i++)
      std::thread(completion_thread, c, i).detach();
    return c;
  }();
  return ct;
}

}  // namespace

int blk_status_to_errno(blk_status_t status) {
  switch (status) {
    case BLK_STS_OK:
      return 0;
    case BLK_STS_NOTSUPP:
      return -EOPNOTSUPP;
    case BLK_STS_TIMEOUT:
      return -ETIMEDOUT;
    case BLK_STS_NOSPC:
      return -ENOSPC;
    case BLK_STS_TRANSPORT:
      return -ENOLINK;
    case BLK_STS_TARGET:
      return -EREMOTEIO;
    case BLK_STS_NEXUS:
      return -EBADE;
    case BLK_STS_MEDIUM:
      return -ENODATA;
    case BLK_STS_PROTECTION:
      return -EILSEQ;
    case BLK_STS_RESOURCE:
      return -ENOMEM;
    case BLK_STS_DM_REQUEUE:
      return -EREMCHG;
    case BLK_STS_AGAIN:
      return -EAGAIN;
    default:
      return -EIO;
  }
}

blk_status_t errno_to_blk_status(int errno_value) {
  switch (errno_value) {
    case 0:
      return BLK_STS_OK;
    case -EOPNOTSUPP:
      return BLK_STS_NOTSUPP;
    case -ETIMEDOUT:
      return BLK_STS_TIMEOUT;
    case -ENOSPC:
      return BLK_STS_NOSPC;
    case -ENOLINK:
      return BLK_STS_TRANSPORT;
    case -EREMOTEIO:
      return BLK_STS_TARGET;
    case -EBADE:
      return BLK_STS_NEXUS;
    case -ENODATA:
      return BLK_STS_MEDIUM;
    case -EILSEQ:
      return BLK_STS_PROTECTION;
    case -ENOMEM:
      return BLK_STS_RESOURCE;
    case -EREMCHG:
      return BLK_STS_DM_REQUEUE;
    case -EAGAIN:
      return BLK_STS_AGAIN;
    default:
      return BLK_STS_IOERR;
  }
}

bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes) {
  if (bytes > iter->bi_size) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      printk(KERN_WARNING "Attempted to advance past end of bvec iter\n");
    iter->bi_size = 0;
    return false;
  }
  while (bytes) {
    unsigned int len = min_t(unsigned int, bytes, bvec_iter_len(bv, *iter));
    bytes -= len;
    iter->bi_size -= len;
    iter->bi_bvec_done += len;
    iter->bi_done += len;
    if (iter->bi_bvec_done == __bvec_iter_bvec(bv, *iter)->bv_len) {
      iter->bi_bvec_done = 0;
      iter->bi_idx++;
    }
  }
  return true;
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags,
                SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (alloc_should_fail(ALLOC_BIO, nullptr, call_file, call_line))
    return -ENOMEM;
  bs->front_pad = front_pad;
  bs->pool_size = pool_size;
  bs->flags = flags;
  bs->initialised = true;
  return 0;
}

void bioset_exit(struct bio_set *bs) {
  bs->initialised = false;
}

void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs) {
  new (bio) struct bio();
  // Plain stores: no other thread sees the bio before its owner hands it over, which orders
  // them. An ordered store would wait here for the bio's fresh memory to reach this core.
  bio->__bi_remaining.counter.store(1, std::memory_order_relaxed);
  bio->__bi_cnt.counter.store(1, std::memory_order_relaxed);
  bio->bi_io_vec = table;
  bio->bi_max_vecs = max_vecs;
}

void bio_uninit(struct bio *bio) {
  struct gendisk *pin = bio->__bi_disk_pin;
  bio->__bi_disk_pin = nullptr;
  if (pin)
    disk_unpin(pin, bio->__bi_disk_pin_live);
}

void bio_reset(struct bio *bio) {
  bio_uninit(bio);
  unsigned short max_vecs = bio->bi_max_vecs;
  int cnt = atomic_read(&bio->__bi_cnt);
  struct bio_vec *table = bio->bi_io_vec;
  struct bio_set *pool = bio->bi_pool;
  void *mem = bio->__bi_alloc;
  bio_init(bio, table, max_vecs);
  atomic_set(&bio->__bi_cnt, cnt);
  bio->bi_pool = pool;
  bio->__bi_alloc = mem;
}

struct bio *bio_alloc_bioset(gfp_t gfp, unsigned int nr_iovecs, struct bio_set *bs,
                             SNX_CALL_SITE_DEF) {
  if (gfpflags_allow_blocking(gfp))
    __might_sleep(call_file, call_line);
  if (nr_iovecs > (bs ? (unsigned int)BIO_MAX_PAGES : (unsigned int)UIO_MAXIOV))
    return nullptr;
  if (alloc_should_fail(ALLOC_BIO, nullptr, call_file, call_line))
    return nullptr;
  size_t front_pad = bs ? bs->front_pad : 0;
  size_t size = front_pad + sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec);
  // From kmalloc's classes, whose magazines let the writer allocating a bio per preserved block
  // and the worker freeing it meet at a lock once per half magazine, not once per bio.
  void *mem = platform_kmalloc(size);
  if (!mem)
    return nullptr;
  memset(mem, 0, size);
  struct bio *bio = (struct bio *)((char *)mem + front_pad);
  bio_init(bio, nr_iovecs ? bio->bi_inline_vecs : nullptr, (unsigned short)nr_iovecs);
  bio->bi_pool = bs;
  bio->__bi_alloc = mem;
  shard_count_add(&bios_in_use, 1);
  return bio;
}

void bio_get(struct bio *bio) {
  atomic_inc(&bio->__bi_cnt);
}

void bio_put(struct bio *bio) {
  int left = atomic_dec_return(&bio->__bi_cnt);
  if (left < 0)
    bio_bug("bio_put of a freed bio", bio);
  if (left == 0)
    bio_free(bio);
}

long platform_bios_in_use() {
  return shard_count_sum(&bios_in_use);
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset) {
  if (bio_flagged(bio, BIO_CLONED))
    return 0;
  if (bio->bi_vcnt > 0) {
    struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];
    if (page == bv->bv_page && offset == bv->bv_offset + bv->bv_len) {
      bv->bv_len += len;
      bio->bi_iter.bi_size += len;
      return (int)len;
    }
  }
  if (bio->bi_vcnt >= bio->bi_max_vecs)
    return 0;
  struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
  bv->bv_page = page;
  bv->bv_len = len;
  bv->bv_offset = offset;
  bio->bi_vcnt++;
  bio->bi_iter.bi_size += len;
  return (int)len;
}

void bio_advance(struct bio *bio, unsigned int bytes) {
  bio_advance_iter(bio, &bio->bi_iter, bytes);
}

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs, SNX_CALL_SITE_DEF) {
  struct bio *clone = bio_alloc_bioset(gfp, 0, bs, call_file, call_line);
  if (!clone)
    return nullptr;
  clone->bi_disk = bio->bi_disk;
  clone->bi_partno = bio->bi_partno;
  bio_set_flag(clone, BIO_CLONED);
  if (bio_flagged(bio, BIO_THROTTLED))
    bio_set_flag(clone, BIO_THROTTLED);
  clone->bi_opf = bio->bi_opf;
  clone->bi_ioprio = bio->bi_ioprio;
  clone->bi_write_hint = bio->bi_write_hint;
  clone->bi_iter = bio->bi_iter;
  clone->bi_io_vec = bio->bi_io_vec;
  return clone;
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs,
                      SNX_CALL_SITE_DEF) {
  if (sectors <= 0)
    bio_bug("bio_split of no sectors", bio);
  if ((unsigned int)sectors >= bio_sectors(bio))
    bio_bug("bio_split of all of a bio's sectors or more", bio);
  struct bio *split = bio_clone_fast(bio, gfp, bs, call_file, call_line);
  if (!split)
    return nullptr;
  split->bi_iter.bi_size = (unsigned int)sectors << 9;
  bio_advance(bio, split->bi_iter.bi_size);
  if (bio_flagged(bio, BIO_TRACE_COMPLETION))
    bio_set_flag(split, BIO_TRACE_COMPLETION);
  return split;
}

void bio_inc_remaining(struct bio *bio) {
  bio_set_flag(bio, BIO_CHAIN);
  atomic_inc(&bio->__bi_remaining);
}

void bio_chain(struct bio *bio, struct bio *parent) {
  if (bio->bi_private || bio->bi_end_io)
    bio_bug("bio_chain of a bio that already has a completion", bio);
  bio->bi_private = parent;
  bio->bi_end_io = bio_chain_endio;
  bio_inc_remaining(parent);
}

void bio_chain_endio(struct bio *bio) {
  bio_endio(__bio_chain_endio(bio));
}

void bio_endio(struct bio *bio) {
  pid_t first = __atomic_load_n(&bio->__bi_submitter, __ATOMIC_RELAXED), last = first;
  irq_enter();
  for (;;) {
    last = __atomic_load_n(&bio->__bi_submitter, __ATOMIC_RELAXED);
    if (!bio_remaining_done(bio))
      break;
    // Every piece has ended (their decrements came before ours): their first error, unless the
    // bio has one of its own.
    blk_status_t pieces = __atomic_load_n(&bio->__bi_chain_status, __ATOMIC_ACQUIRE);
    if (pieces && !bio->bi_status)
      bio->bi_status = pieces;
    if (bio->bi_end_io == bio_chain_endio) {
      bio = __bio_chain_endio(bio);
      continue;
    }
    // An embedded bio's memory may go with its completion, and its owner holds the disk: let
    // the disk go first.
    if (!bio->__bi_alloc)
      bio_uninit(bio);
    if (bio->bi_end_io)
      bio->bi_end_io(bio);
    break;
  }
  irq_exit();
  platform_io_progress_of(first);
  if (last != first)
    platform_io_progress_of(last);
}

void blk_complete_async(struct bio *bio) {
  completion_threads *ct = get_completion_threads();
  std::lock_guard<std::mutex> guard(ct->lock);
  ct->pending.push_back(bio);
  ct->queued++;
  wake_completion_thread(ct);
}

void blk_complete_drain(SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  completion_threads *ct = get_completion_threads();
  std::unique_lock<std::mutex> guard(ct->lock);
  unsigned long long target = ct->queued;
  ct->drainers++;
  ct->done_cv.wait(guard, [ct, target] { return ct->ended >= target; });
  ct->drainers--;
}

#include "platform/blk_core.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "platform/blk.h"
#include "platform/genhd.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/wait.h"

namespace {

// A bio may only enter a request function while the queue is neither dying nor frozen;
// blk_cleanup_queue and blk_mq_freeze_queue wait for those inside to leave. A bio enters and
// leaves on its submitter's thread, so each thread's shard of the count holds that thread's
// bios inside. Each side changes its part (the count's shard, the flags) and then looks at the
// other's, all sequentially consistent, so one side always sees the other: an entering bio sees
// the freeze or the freezer sees the bio. The caller holds a reference on the queue, which
// outlives its exit's look at the flags.
static void blk_queue_exit(struct request_queue *q) {
  shard_count_add_ordered(&q->q_usage_counter, -1);
  if (blk_queue_dying(q) || atomic_read(&q->mq_freeze_depth))
    wake_up_all(&q->mq_freeze_wq);
}

// Whether no bio is inside the request function; a freezer or the clean-up asks after it set
// its flag.
static bool blk_queue_unused(struct request_queue *q) {
  return shard_count_sum_ordered(&q->q_usage_counter) == 0;
}

static int blk_queue_enter(struct request_queue *q) {
  for (;;) {
    shard_count_add_ordered(&q->q_usage_counter, 1);
    if (blk_queue_dying(q)) {
      blk_queue_exit(q);
      return -ENODEV;
    }
    if (!atomic_read(&q->mq_freeze_depth) || in_atomic())
      return 0;
    blk_queue_exit(q);
    wait_event(q->mq_freeze_wq, !atomic_read(&q->mq_freeze_depth) || blk_queue_dying(q));
  }
}

// Logs an access beyond the end of a disk or partition; true when the bio runs past
// `maxsector` (a size of 0 means unknown and is not checked).
bool bio_check_eod(struct bio *bio, sector_t maxsector) {
  unsigned int nr_sectors = bio_sectors(bio);
  if (!nr_sectors || !maxsector)
    return false;
  sector_t sector = bio->bi_iter.bi_sector;
  if (maxsector >= nr_sectors && maxsector - nr_sectors >= sector)
    return false;
  char name[BDEVNAME_SIZE];
  disk_name(bio->bi_disk, bio->bi_partno, name);
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%u, want=%llu, limit=%llu\n", name, bio->bi_opf,
         (unsigned long long)bio_end_sector(bio), (unsigned long long)maxsector);
  return true;
}

// Everything a bio must pass before it is queued or handled; a failing bio is ended here.
bool generic_make_request_checks(struct bio *bio) {
  struct gendisk *disk = bio->bi_disk;
  blk_status_t status = BLK_STS_IOERR;
  if (!disk || !disk->queue) {
    printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
           disk ? disk->disk_name : "(null)", (unsigned long long)bio->bi_iter.bi_sector);
    goto end_io;
  }
  {
    struct request_queue *q = disk->queue;
    if (!disk_up(disk) || blk_queue_dying(q))
      goto end_io;
    if (bio->bi_opf & REQ_NOWAIT) {
      status = BLK_STS_NOTSUPP;
      goto end_io;
    }
    if (bio->bi_partno) {
      struct hd_struct *part = disk_get_part(disk, bio->bi_partno);
      if (!part)
        goto end_io;
      if (bio_check_eod(bio, part->nr_sects))
        goto end_io;
      bio->bi_iter.bi_sector += part->start_sect;
      bio->bi_partno = 0;
    }
    if (bio_check_eod(bio, get_capacity(disk)))
      goto end_io;
    // Without a volatile cache there is nothing to flush: a data-less flush is done at once.
    if (op_is_flush(bio->bi_opf) && !blk_queue_flag_test(QUEUE_FLAG_WC, q)) {
      bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
      if (!bio_sectors(bio)) {
        status = BLK_STS_OK;
        goto end_io;
      }
    }
    status = BLK_STS_NOTSUPP;
    switch (bio_op(bio)) {
      case REQ_OP_DISCARD:
        if (!blk_queue_discard(q))
          goto end_io;
        break;
      case REQ_OP_SECURE_ERASE:
        if (!blk_queue_secure_erase(q))
          goto end_io;
        break;
      case REQ_OP_WRITE_SAME:
        if (!q->limits.max_write_same_sectors)
          goto end_io;
        break;
      case REQ_OP_WRITE_ZEROES:
        if (!q->limits.max_write_zeroes_sectors)
          goto end_io;
        break;
      case REQ_OP_ZONE_REPORT:
      case REQ_OP_ZONE_RESET:
        goto end_io;
      default:
        break;
    }
  }
  return true;

end_io:
  bio->bi_status = status;
  bio_endio(bio);
  return false;
}

// A submitted bio keeps the disk it goes to alive until the bio is freed.
void bio_pin_disk(struct bio *bio) {
  struct gendisk *old = bio->__bi_disk_pin;
  if (old == bio->bi_disk)
    return;
  bool old_live = bio->__bi_disk_pin_live;
  bio->__bi_disk_pin_live = disk_pin(bio->bi_disk);
  bio->__bi_disk_pin = bio->bi_disk;
  if (old)
    disk_unpin(old, old_live);
}

// A reference on a queue: through its submit_holds while the queue is alive (live), else an
// ordinary one.
struct queue_hold {
  struct request_queue *q;  // NULL: none
  bool live;
};

void queue_hold_put(struct queue_hold *h) {
  if (!h->q)
    return;
  if (h->live)
    percpu_ref_put(&h->q->submit_holds);
  else
    blk_put_queue(h->q);
}

// Makes sure one of the two references `held` is to `q`, giving up the older one for it.
void hold_queue(struct queue_hold held[2], struct request_queue *q) {
  if (held[0].q == q)
    return;
  if (held[1].q != q) {
    queue_hold_put(&held[1]);
    held[1].q = q;
    held[1].live = percpu_ref_tryget_live(&q->submit_holds);
    if (!held[1].live)
      atomic_inc(&q->refcount);
  }
  std::swap(held[0], held[1]);
}

// The last hold taken through the killed submit_holds is gone.
void queue_holds_release(struct percpu_ref *ref) {
  blk_put_queue(container_of(ref, struct request_queue, submit_holds));
}

void submit_bio_wait_endio(struct bio *bio) {
  complete((struct completion *)bio->bi_private);
}

}  // namespace

// ---- Queue lifetime ----

struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node_id, spinlock_t *lock,
                                           SNX_CALL_SITE_DEF) {
  if (gfpflags_allow_blocking(gfp))
    __might_sleep(call_file, call_line);
  if (alloc_should_fail(ALLOC_CACHE, "request_queue"))
    return nullptr;
  struct request_queue *q = new (std::nothrow) request_queue();
  if (!q)
    return nullptr;
  if (percpu_ref_init(&q->submit_holds, queue_holds_release, 0, gfp)) {
    delete q;
    return nullptr;
  }
  q->queue_lock = lock ? lock : &q->__queue_lock;
  q->node = node_id;
  q->dma_alignment = 511;
  blk_set_default_limits(&q->limits);
  // The caller's, and submit_holds' until it is killed.
  atomic_set(&q->refcount, 2);
  return q;
}

struct request_queue *blk_alloc_queue(gfp_t gfp, SNX_CALL_SITE_DEF) {
  return blk_alloc_queue_node(gfp, NUMA_NO_NODE, nullptr, call_file, call_line);
}

bool blk_get_queue(struct request_queue *q) {
  if (blk_queue_dying(q))
    return false;
  atomic_inc(&q->refcount);
  return true;
}

void blk_put_queue(struct request_queue *q) {
  if (q && atomic_dec_and_test(&q->refcount)) {
    percpu_ref_exit(&q->submit_holds);
    delete q;
  }
}

void blk_cleanup_queue(struct request_queue *q, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  blk_queue_flag_set(QUEUE_FLAG_DYING, q);
  percpu_ref_kill(&q->submit_holds);
  wait_event(q->mq_freeze_wq, blk_queue_unused(q));
  blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
  blk_put_queue(q);
}

void blk_mq_freeze_queue(struct request_queue *q, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  atomic_inc(&q->mq_freeze_depth);
  wait_event(q->mq_freeze_wq, blk_queue_unused(q));
}

void blk_mq_unfreeze_queue(struct request_queue *q) {
  if (atomic_dec_and_test(&q->mq_freeze_depth))
    wake_up_all(&q->mq_freeze_wq);
}

// ---- Submission ----

blk_qc_t generic_make_request(struct bio *bio, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (!generic_make_request_checks(bio))
    return BLK_QC_T_NONE;
  bio_pin_disk(bio);

  struct task_struct *task = get_current();
  __atomic_store_n(&bio->__bi_submitter, task->pid, __ATOMIC_RELAXED);
  if (task->bio_list) {
    bio_list_add(&task->bio_list[0], bio);
    return BLK_QC_T_NONE;
  }

  // lists[0]: what the request function now running submits; lists[1]: what was pending
  // before it ran.
  struct bio_list lists[2];
  bio_list_init(&lists[0]);
  bio_list_init(&lists[1]);
  task->bio_list = lists;
  // References to the queues the loop last went into, kept until it ends: a bio forwarded from
  // one queue to another goes back and forth between two.
  struct queue_hold held[2] = {};
  blk_qc_t ret = BLK_QC_T_NONE;
  bool first = true;
  do {
    struct request_queue *q = bio->bi_disk->queue;
    // The bio may be gone when the request function returns, and with it the last hold on its
    // disk and queue.
    hold_queue(held, q);
    if (blk_queue_enter(q) == 0) {
      lists[1] = lists[0];
      bio_list_init(&lists[0]);
      // Replaced only with the queue frozen (see blk_settings.h): entered, the bio sees the
      // function of the last replacement.
      make_request_fn *mfn = __atomic_load_n(&q->make_request_fn, __ATOMIC_RELAXED);
      blk_qc_t r = BLK_QC_T_NONE;
      if (mfn)
        r = mfn(q, bio);
      else
        bio_io_error(bio);
      if (first)
        ret = r;
      blk_queue_exit(q);

      struct bio_list lower, same;
      bio_list_init(&lower);
      bio_list_init(&same);
      struct bio *next;
      while ((next = bio_list_pop(&lists[0])) != nullptr) {
        if (next->bi_disk->queue == q)
          bio_list_add(&same, next);
        else
          bio_list_add(&lower, next);
      }
      bio_list_merge(&lists[0], &lower);
      bio_list_merge(&lists[0], &same);
      bio_list_merge(&lists[0], &lists[1]);
    } else {
      bio_io_error(bio);
    }
    first = false;
    bio = bio_list_pop(&lists[0]);
  } while (bio);
  task->bio_list = nullptr;
  queue_hold_put(&held[0]);
  queue_hold_put(&held[1]);
  return ret;
}

void blk_start_plug(struct blk_plug *plug) {
  struct task_struct *task = get_current();
  if (task->plug)
    return;
  INIT_LIST_HEAD(&plug->cb_list);
  task->plug = plug;
}

void blk_flush_plug(struct task_struct *task, bool from_schedule) {
  struct blk_plug *plug = task->plug;
  if (!plug)
    return;
  // A callback may submit bios that plug again: each round takes what is there.
  while (!list_empty(&plug->cb_list)) {
    LIST_HEAD(callbacks);
    while (!list_empty(&plug->cb_list))
      list_move_tail(plug->cb_list.next, &callbacks);
    while (!list_empty(&callbacks)) {
      struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
      list_del(&cb->list);
      cb->callback(cb, from_schedule);
      free(cb);
    }
  }
}

void blk_finish_plug(struct blk_plug *plug) {
  struct task_struct *task = get_current();
  if (task->plug != plug)
    return;
  blk_flush_plug(task, false);
  task->plug = nullptr;
}

struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size) {
  struct blk_plug *plug = get_current()->plug;
  struct blk_plug_cb *cb;

  if (!plug)
    return nullptr;
  list_for_each_entry(cb, &plug->cb_list, list) {
    if (cb->callback == unplug && cb->data == data)
      return cb;
  }
  if ((size_t)size < sizeof(*cb))
    size = (int)sizeof(*cb);
  // The platform's own memory, outside the kernel's accounting and fault injection: a plug is
  // bookkeeping of the submitter, not an allocation the driver makes.
  cb = (struct blk_plug_cb *)calloc(1, (size_t)size);
  if (!cb)
    return nullptr;
  cb->callback = unplug;
  cb->data = data;
  list_add(&cb->list, &plug->cb_list);
  return cb;
}

blk_qc_t submit_bio(struct bio *bio, SNX_CALL_SITE_DEF) {
  return generic_make_request(bio, call_file, call_line);
}

int submit_bio_wait(struct bio *bio, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct completion done;
  bio->bi_private = &done;
  bio->bi_end_io = submit_bio_wait_endio;
  bio->bi_opf |= REQ_SYNC;
  submit_bio(bio, call_file, call_line);
  wait_for_completion(&done, call_file, call_line);
  return blk_status_to_errno(bio->bi_status);
}

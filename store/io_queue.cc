#include "store/io_queue.h"

#include "platform/printk.h"
#include "platform/slab.h"
#include "session/session.h"

// Below this depth producers waiting for room in the queue may go on.
#define SNX_IO_QUEUE_ROOM 256

DEFINE_SEMAPHORE(session_work_lock);

// Pages held by bios waiting in any worker queue, over every session.
static atomic64_t queued_pages;

void init_io_queues(void) {
  sema_init(&session_work_lock, 1);
}

int new_io_threads(struct io_thread **io_threads) {
  auto *iot = (struct io_thread *)kzalloc(sizeof(struct io_thread), GFP_KERNEL);
  if (!iot) {
    printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", "snx", 0);
    return 0;
  }
  new (&iot->io_wait) wait_queue_head_t;
  new (&iot->queue_wait) wait_queue_head_t;
  new (&iot->bio_list_lock) spinlock_t;
  bio_list_init(&iot->bio_list);
  io_threads[0] = iot;
  return 1;
}

void free_io_threads(struct io_thread **io_threads) {
  struct io_thread *iot = io_threads[0];
  if (!iot)
    return;
  iot->io_wait.~wait_queue_head_t();
  iot->queue_wait.~wait_queue_head_t();
  iot->bio_list_lock.~spinlock_t();
  kfree(iot);
  io_threads[0] = nullptr;
}

void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio) {
  unsigned long flags;

  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  atomic_inc(&iot->bio_list_count);
  bio_list_add(&iot->bio_list, bio);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
  wake_up(&iot->io_wait);
}

struct bio *take_queued_bio(struct io_thread_info *info, struct io_thread *iot) {
  struct bio *bio;
  unsigned long flags;
  bool room = false;

  spin_lock_irqsave(&info->io_threads_lock, flags);
  bio = bio_list_pop(&iot->bio_list);
  if (bio) {
    atomic_dec(&iot->bio_list_count);
    room = atomic_read(&iot->bio_list_count) < SNX_IO_QUEUE_ROOM;
  }
  spin_unlock_irqrestore(&info->io_threads_lock, flags);
  if (room)
    wake_up_all(&iot->queue_wait);
  return bio;
}

void fail_queued_bios(struct cow_session *cs) {
  struct io_thread_info *ti = cs->thread_info;
  struct io_thread *iot = ti->io_threads[0];
  struct bio *bio, *next;
  unsigned long flags;

  if (!iot)
    return;
  spin_lock_irqsave(&ti->io_threads_lock, flags);
  bio = bio_list_get(&iot->bio_list);
  atomic_set(&iot->bio_list_count, 0);
  spin_unlock_irqrestore(&ti->io_threads_lock, flags);

  // Ended outside the lock: a snapshot read's completion may submit or queue again.
  for (; bio; bio = next) {
    next = bio->bi_next;
    bio->bi_next = NULL;
    dec_bio_page_state(bio);
    bio_io_error(bio);
  }
}

bool queue_drained(struct io_thread *iot) {
  int count;

  down(&session_work_lock);
  count = atomic_read(&iot->bio_list_count);
  up(&session_work_lock);
  return count == 0;
}

// The pages a bio's remaining data lies in, one per segment. Counted through the iterator, so a
// clone sharing its parent's table counts its own part. Never sleeps.
static long bio_page_count(struct bio *bio) {
  struct bio_vec bv;
  struct bvec_iter iter;
  long pages = 0;

  bio_for_each_segment(bv, bio, iter) pages++;
  return pages;
}

void inc_bio_page_state(struct bio *bio) {
  atomic64_add(bio_page_count(bio), &queued_pages);
}

void dec_bio_page_state(struct bio *bio) {
  atomic64_sub(bio_page_count(bio), &queued_pages);
}

long cow_queued_pages(void) {
  return atomic64_read(&queued_pages);
}

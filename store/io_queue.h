// The worker queue of a session: preserved blocks and snapshot requests wait here, oldest first,
// for the session's I/O worker. Filled by the copy-on-write completions and the snapshot device,
// taken by the worker, failed by the worker and the teardown when nobody will serve it.
//
// Locking: the queue of an io_thread (bio_list, and every change of bio_list_count) is guarded by
// its io_thread_info's io_threads_lock, a spinlock taken with interrupts disabled, since
// completions queue from interrupt context; bio_list_count may be read without it.
#ifndef SNX_STORE_IO_QUEUE_H
#define SNX_STORE_IO_QUEUE_H

#include "platform/bio.h"
#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

struct cow_session;

// One worker queue.
struct io_thread {
  wait_queue_head_t io_wait;     // the worker sleeps here for work
  wait_queue_head_t queue_wait;  // submitters sleep here for room
  atomic_t started;              // nonzero while a worker serves this queue
  sector_t thread_pos;           // not used
  spinlock_t bio_list_lock;      // not used
  atomic_t bio_list_count;       // bios queued
  struct bio_list bio_list;      // FIFO of requests
};

struct io_thread_info {
  struct io_thread *io_threads[1];
  atomic_t io_threads_started;       // workers that have started
  atomic_t io_threads_stop;          // nonzero tells workers to leave
  spinlock_t io_threads_lock;        // the queues' lock
  struct completion io_thread_done;  // completed once by each worker that attaches
};

// Serialises the draining workers' test of their queue depth (queue_drained).
extern struct semaphore session_work_lock;

// Makes session_work_lock a free semaphore of count 1. Called by the module's load before any
// worker runs; never sleeps.
void init_io_queues(void);

// Puts one empty queue into slot 0: 1, or 0 after its message when it cannot be allocated. May
// sleep.
int new_io_threads(struct io_thread **io_threads);
// Frees the queue of slot 0, if any, and empties the slot. Nothing may be queued. Never sleeps.
void free_io_threads(struct io_thread **io_threads);

// Appends `bio` to the worker queue `iot` of `cs` and wakes one waiting worker; the caller has
// counted its pages (inc_bio_page_state). Any context.
void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio);
// Takes the bio at the head of the queue, or NULL, and wakes the submitters waiting for room
// once there is some. Its pages stay counted. Never sleeps; any context.
struct bio *take_queued_bio(struct io_thread_info *info, struct io_thread *iot);
// Ends every bio still waiting in the session's worker queue with BLK_STS_IOERR (their
// completions free what they own), so that nothing stays queued once no worker will serve it.
// Any context.
void fail_queued_bios(struct cow_session *cs);
// Whether a draining worker has nothing left. Sleeps: takes session_work_lock.
bool queue_drained(struct io_thread *iot);

// Pages of bios waiting in worker queues: each page of a bio is counted when the bio enters a
// queue and uncounted when the worker (or the teardown) has finished it. Any context. The pages
// are counted through the bio's iterator: the decrement must see the iterator the increment saw.
void inc_bio_page_state(struct bio *bio);
void dec_bio_page_state(struct bio *bio);
// The pages counted now, over every session.
long cow_queued_pages(void);

#endif  // SNX_STORE_IO_QUEUE_H

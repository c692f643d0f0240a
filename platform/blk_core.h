// The life of a request queue, and the submission path that carries a bio from its submitter to
// the request function of its disk's queue, with the submitter's plug on the way.
#ifndef SNX_PLATFORM_BLK_CORE_H
#define SNX_PLATFORM_BLK_CORE_H

#include "platform/bio.h"
#include "platform/blk_settings.h"
#include "platform/types.h"

struct task_struct;

// ---- Queue lifetime ----

// A queue with default limits and no request function, one reference held; NULL on failure
// (also by fault injection on the cache "request_queue"). Sleeps when `gfp` allows blocking.
struct request_queue *blk_alloc_queue(gfp_t gfp, SNX_CALL_SITE);
struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node_id, spinlock_t *lock, SNX_CALL_SITE);
// Marks the queue dying (new bios end with BLK_STS_IOERR), waits until no bio is inside its
// request function, and drops the reference blk_alloc_queue gave. May sleep.
void blk_cleanup_queue(struct request_queue *q, SNX_CALL_SITE);
// Holds new bios before the queue's request function and waits until none is inside it, so that
// the function can be replaced with nobody still running the old one; freezes nest. May sleep.
// Not in Linux 4.18: a bio submitted in atomic context passes a freeze instead of waiting.
void blk_mq_freeze_queue(struct request_queue *q, SNX_CALL_SITE);
// Ends one freeze; the last lets the held bios in. Never sleeps.
void blk_mq_unfreeze_queue(struct request_queue *q);
// Takes a reference: false (none taken) when the queue is dying.
bool blk_get_queue(struct request_queue *q);
// Drops a reference; the last frees the queue. Any context.
void blk_put_queue(struct request_queue *q);

// ---- Submission ----

// Submits `bio` to its disk's queue. Checks first (queue present and alive, disk added and not
// deleted, partition remapped to the whole disk after an end-of-device check, whole-disk
// end-of-device check, operation supported); a failing check ends the bio with an error. Inside
// a request function the bio is only queued on current->bio_list and handled after that
// function returns; otherwise it and everything its handling submits is handled here: bios for
// lower queues first, then bios for the same queue, then those pending from before. Returns the
// first request function's result, or BLK_QC_T_NONE. May sleep.
// Not in Linux 4.18: a bio for a disk that is not added (or deleted) fails here, not in its driver.
blk_qc_t generic_make_request(struct bio *bio, SNX_CALL_SITE);
blk_qc_t submit_bio(struct bio *bio, SNX_CALL_SITE);
// Submits and sleeps until the bio ends (its bi_end_io and bi_private are taken over); returns
// its status as a negative errno, 0 on success.
int submit_bio_wait(struct bio *bio, SNX_CALL_SITE);

// ---- Plugging ----

// While a task holds a plug, a driver may hold back the bios it is given and start them
// together when the plug is flushed: at blk_finish_plug, and whenever the task sleeps or waits
// for I/O (schedule with the task not running, io_schedule). A request function that hands a
// bio back to wait for other I/O must therefore yield with io_schedule first, or what it waits
// for may stay held. Only the task itself touches its plug.
struct blk_plug {
  struct list_head cb_list;  // of blk_plug_cb
};
struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *cb, bool from_schedule);
struct blk_plug_cb {
  struct list_head list;
  blk_plug_cb_fn callback;
  void *data;
};
// Starts plugging unless the task already has a plug (plugs do not nest). Never sleeps.
void blk_start_plug(struct blk_plug *plug);
// Flushes and ends the plug if it is the task's own. Never sleeps.
void blk_finish_plug(struct blk_plug *plug);
// The driver's record in the current task's plug for (`unplug`, `data`), made of `size` bytes
// (at least a blk_plug_cb, zeroed) the first time; NULL when the task holds no plug or the
// record cannot be allocated (the driver then starts the bio at once). At the flush `unplug`
// runs once per record, must start what it holds and must not sleep; the record is freed after
// it returns. Never sleeps.
// Not in Linux 4.18: the record is never failed by fault injection.
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
// Runs the callbacks of the task's plug, if it holds one. Never sleeps.
void blk_flush_plug(struct task_struct *task, bool from_schedule);

#endif  // SNX_PLATFORM_BLK_CORE_H

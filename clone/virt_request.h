// The request function of every snapshot device: cut requests into single-block pieces and
// route each to the origin (untouched blocks) or to the session's I/O worker.
#ifndef SNX_CLONE_VIRT_REQUEST_H
#define SNX_CLONE_VIRT_REQUEST_H

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "session/session.h"

// One read forwarded to the origin.
struct forward_info {
  struct cow_session *cs;
  u64 blk;
  bio_end_io_t *end_io;  // the bio's own completion
  void *private_;        // the bio's own private data
};

// Runs in the submitting task. May sleep (session_list_lock). Returns BLK_QC_T_NONE.
blk_qc_t virt_request(struct request_queue *q, struct bio *bio);
void _virt_request(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio);
void _virt_request_read(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio);
void _virt_request_write(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio);
void _virt_request_forward(struct cow_session *cs, struct gendisk *target_disk, u64 blk,
                           struct bio *bio);
void forward_endIO(struct bio *bio);
void _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio);

#endif  // SNX_CLONE_VIRT_REQUEST_H

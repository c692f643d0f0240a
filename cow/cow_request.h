// The request function installed on every hooked origin disk: writes wait until each block they
// touch is preserved for every live snapshot session of the device.
#ifndef SNX_COW_COW_REQUEST_H
#define SNX_COW_COW_REQUEST_H

#include "platform/bio.h"
#include "platform/blkdev.h"

// Runs in the submitting task, inside generic_make_request. May sleep (session_list_lock).
blk_qc_t cow_request(struct request_queue *q, struct bio *bio);
// The disk's own request function saved when the hook was installed, or NULL (logged).
make_request_fn *get_mrf_fn(struct gendisk *disk);
blk_qc_t doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio);
// Write bios waiting in the calling task's first pending list.
int current_outstanding_writes(void);

#endif  // SNX_COW_COW_REQUEST_H

// The commands that hand the change-record queue to the agent: batched, blocking fetches in two
// record widths, the release of a waiting fetch, and the command that marks tracking as broken.
#ifndef SNX_CONTROL_IOCTL_RECORDS_H
#define SNX_CONTROL_IOCTL_RECORDS_H

#include "control/snxdriver.h"

// Command handlers: each takes the user address of its record, is called without any lock held
// and may sleep.
//
// Fetches up to `size` records into the caller's `cru` and writes the request back with
// `tracking` and `inqueue`: the number of records delivered, or -1. Records taken off the queue
// but not delivered mark the sessions they came from as having missed writes.
int handle_ioctlGetChangedRecords(unsigned long arg);
// The same with change_record_usr_v2 entries, device numbers whole.
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
// Releases every waiting fetch, or the next one when none waits; always 0, `arg` not read.
int handle_ioctlUnblockChangeRecords(unsigned long arg);
// Marks every started tracking session as having missed writes; always 0, `arg` not read.
int handle_ioctlErrorCTS(unsigned long arg);

// The fetch on kernel-side copies: sleeps until the queue holds crr->size records, a release is
// pending or a signal arrives, then moves up to crr->size records into `cru`, oldest first, and
// fills crr->tracking and crr->inqueue. Returns the number moved. Takes cts_free_lock for
// reading, which keeps the records' sessions from being freed while they are read, and never
// workLock. May sleep; caller holds no lock.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
                                 struct change_record_usr_v2 *cru);

#endif  // SNX_CONTROL_IOCTL_RECORDS_H

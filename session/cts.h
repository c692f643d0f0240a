// Change-tracking sessions: they outlive snapshot sessions and keep the origin hooked between
// snapshots; missed_write tells the agent whether the change stream is complete.
#ifndef SNX_SESSION_CTS_H
#define SNX_SESSION_CTS_H

#include "platform/wait.h"
#include "session/session.h"

// Keeps tracking sessions alive under a change-record fetch without making it wait for workLock,
// which a stop holds through seconds of retries. The unload holds it for writing from before
// stop_all_cts frees the sessions until shutdown_flush_changed_recores has discarded the records
// that point to them; a fetch holds it for reading while it reads sessions from ct_list_head and
// from queued records. Lock order: workLock, cts_free_lock, session_list_lock, record_list_lock.
// Nobody sleeps on the record queue or copies to user space while holding it.
extern struct rw_semaphore cts_free_lock;

// Lists the session on ct_list_head (unless reset) the first time. session_list_lock held.
void start_cts(struct ct_session *cts);
// Marks the session as having missed writes, and the break as one the next fetch must report
// however a start clears missed_write before it. Silent; any context.
void cts_mark_missed(struct ct_session *cts);
// The same with the session's "disabled" message; nothing for NULL. Any context.
void cts_set_error(struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);

// 1 when some started tracking session has missed a write, else 0. The caller holds
// session_list_lock or workLock, which keep ct_list_head still. Never sleeps.
int any_cts_has_error(void);
// Marks every started tracking session as having missed writes, each with its message. The
// caller holds session_list_lock (or workLock), which keeps the list still and its sessions
// alive. Never sleeps.
void error_all_cts(void);
// Marks the tracking session of every registered snapshot session as having missed writes,
// silently: the change stream of those origins can no longer be complete. Takes
// session_list_lock; may sleep.
void clear_all_cts(void);
// Unhooks, unlists and frees every tracking session; on an empty list it does nothing, so it is
// safe to run again. Caller holds workLock and cts_free_lock for writing, and no other lock; may
// sleep.
void stop_all_cts(void);

// 1 when some tracking session has a break that no fetch has handed to the agent yet, else 0.
// Leaves the marks: *seen is what the fetch passes to cts_breaks_reported once its results have
// reached the agent. The caller holds session_list_lock or workLock. Never sleeps.
int cts_unreported_breaks(int *seen);
// A fetch's results, saying tracking 0 if `seen` names any break, have reached the agent: every
// break up to `seen` is reported. Reads no tracking session; any context.
void cts_breaks_reported(int seen);

#endif  // SNX_SESSION_CTS_H

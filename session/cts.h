// Change-tracking sessions: they outlive snapshot sessions and keep the origin hooked between
// snapshots; missed_write tells the agent whether the change stream is complete.
#ifndef SNX_SESSION_CTS_H
#define SNX_SESSION_CTS_H

#include "session/session.h"

// Lists the session on ct_list_head (unless reset) the first time. session_list_lock held.
void start_cts(struct ct_session *cts);
void cts_set_error(struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);

#endif  // SNX_SESSION_CTS_H

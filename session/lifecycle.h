// Creating a snapshot session from a start request, making it live, and taking it down.
#ifndef SNX_SESSION_LIFECYCLE_H
#define SNX_SESSION_LIFECYCLE_H

#include "control/snxdriver.h"
#include "session/session.h"

// A fully allocated, not yet running session, or NULL after its own message. workLock held.
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
// 0 when running, registered and counted; 1 on failure (the caller stops and frees it).
int start_cow_session(struct cow_session *cs);
// 0, or 1 when the origin's request function could not be restored. workLock held.
int stop_cow_session(struct cow_session *cs);
void put_cow_session(struct cow_session *cs);

#endif  // SNX_SESSION_LIFECYCLE_H

// The commands that let the agent look at the running sessions: list and count them, find the
// session of an origin, read a session's device path, backing-file name and error text, and log
// the depth of each worker queue. SetCowFile is accepted and changes nothing. None of them changes
// a session, and none takes workLock: each registry walk holds session_list_lock, which keeps the
// sessions it reads from being freed, and what the caller gets back is a snapshot.
#ifndef SNX_CONTROL_IOCTL_QUERY_H
#define SNX_CONTROL_IOCTL_QUERY_H

#include "control/snxdriver.h"

// What the string lookups return when session `id` does not exist.
#define SNX_NO_SESSION 255

// Command handlers. Each takes the user address of its command's record, copies it into a zeroed
// kernel copy and back as its command says, and is called without any lock held. Each may sleep.
//
// Hands back the caller's SNX_SX_LIST_ENTRIES session_list entries with one filled per session,
// in start order; entries past the last session come back as the caller sent them. 0, or -1.
int handle_ioctlGetSXList(unsigned long arg);
// Writes `size` entries to the caller's array `sl` of a session_list_request: one per session,
// the rest zeroed. 0, or -1 when the request cannot be read, `size` entries cannot be allocated
// (a negative size included) or the array cannot be written.
int handle_ioctlGetSXList2(unsigned long arg);
// Writes the number of registered sessions, an int, to `arg`. 0, or -1.
int handle_ioctlGetSXListCount(unsigned long arg);
// Sets `id` of the caller's snap_shot_request to the session of origin (major, minor) and hands
// the record back: 0, or -1 (nothing written) when no session has that origin.
int handle_ioctlGetSXDev(unsigned long arg);
// Write the device path, the backing-file name and the error text of session `id` into the
// caller's get_string; the record goes back whether or not the session exists. -1 when it does
// not (except GetSessionError, which then reports "NO ERROR") or when the record cannot be
// moved, else 0.
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
// Reads and discards a set_cow_file; always 1.
int handle_SetCowFile(unsigned long arg);
// Runs ioctl_list_locks; `arg` is not read. Always 0.
int handle_ioctlListLokcs(unsigned long arg);

// The routines behind them. Each takes and releases session_list_lock and may sleep.
//
// Fills at most `size` entries of the kernel array `ls` from the registry, in start order, leaving
// changed_blocks and the padding as they are; a size below 1 fills nothing. Always 0.
int ioctl_get_session_list(struct session_list *ls, int size);
// 0 with ssr->id set to the first session whose origin is (ssr->major, ssr->minor), else
// SNX_NO_SESSION with ssr untouched.
int ioctl_get_snx_device(struct snap_shot_request *ssr);
// Write the session's text and its NUL at the start of gs->string, leaving the bytes after it:
// 0, or SNX_NO_SESSION with gs untouched.
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
// The session's error text over the first SNX_ERROR_MSG_LEN bytes of gs->string (empty while
// healthy), or "NO ERROR" over all of it when there is no session `id`. Always 0.
int ioctl_get_session_error(struct get_string *gs);
// Logs the depth of every worker queue of each session whose worker has started. Always 0.
int ioctl_list_locks(void);

#endif  // SNX_CONTROL_IOCTL_QUERY_H

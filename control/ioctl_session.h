// The commands that create and end snapshot sessions and supervise the I/O workers the agent
// lends them, and the stop-everything routine of the unload sequence.
#ifndef SNX_CONTROL_IOCTL_SESSION_H
#define SNX_CONTROL_IOCTL_SESSION_H

#include "control/snxdriver.h"
#include "session/session.h"

// The wait of ThreadWaitTimeout for a worker to attach, in jiffies.
#define SNX_THREAD_WAIT_JIFFIES 30000
// Attempts of bdev_stop_wait_flush to shut a snapshot device down, one second apart.
#define SNX_STOP_ATTEMPTS 5

// Command handlers. Each takes the user address of a snap_shot_request, copies it into a zeroed
// kernel copy and back as its command says, and is called without any lock held. Each may
// sleep.
//
// Starts a session; the record goes back whatever happened. 0 when a session was started and
// handed back, else -1.
int handle_ioctlStartSX2(unsigned long arg);
// Stops session `id`; the record goes back with active_sessions and, for a stopped session, its
// backing-file name. 0, or -1 when the stop failed or the record could not be written.
int handle_ioctlStopSX(unsigned long arg);
// Waits up to SNX_THREAD_WAIT_JIFFIES for a worker of session `id` to attach: 0, or -1 when
// there is no such session or none attached in time.
int handle_ioctlThreadWaitTimeout(unsigned long arg);
// Fails and stops session `id` when no worker has started on it: -1 then, else 0.
int handle_ioctlNoThreadShutdown(unsigned long arg);

// The start behind StartSX2: the running session, or NULL after a refusal or failure (logged,
// except an interrupted wait for workLock), which leaves nothing behind. Fills id, time, the
// freeze timings and mode of `ssr`, or id -2 when the backing file is in use. Takes workLock.
struct cow_session *ioctl_start_snx_session(struct snap_shot_request *ssr);
// Stops and frees session ssr->id: 0 when stopped or when there is no such session, 1 when its
// snapshot device stayed open (the session keeps running) or the wait for workLock was
// interrupted. Copies the session's backing-file name into ssr. Takes workLock, then
// session_list_lock.
int ioctl_stop_snx_session(struct snap_shot_request *ssr);
// Flushes block device (major, minor) and asks the snapshot device `minor` to shut down, up to
// SNX_STOP_ATTEMPTS times a second apart: 0 once it is down (or there is none), 1 while it stays
// open.
int bdev_stop_wait_flush(int major, int minor);
// Stops, unlists and frees every registered session in start order: 0, or 1 at the first whose
// snapshot device stays open (it and the later ones keep running). Caller holds workLock.
int stop_all_snx_sessions(void);

#endif  // SNX_CONTROL_IOCTL_SESSION_H

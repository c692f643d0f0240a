// The I/O worker: an agent thread lent to a session through RunIOThread, serving its queue
// until the session ends.
#ifndef SNX_STORE_IO_WORKER_H
#define SNX_STORE_IO_WORKER_H

#include "control/snxdriver.h"

// The RunIOThread command: 1 when the record cannot be read, else 0 once the worker has ended.
int handel_RunIOThread(unsigned long arg);
// The worker; returns when it ends. Process context of the agent; sleeps.
void runIOThread(struct zt_thread_info ti);
void adjust_thread_properites(int id, int thread_id);

#endif  // SNX_STORE_IO_WORKER_H

// The module's frame: loading and removal, the state the subsystems share, the control device
// "snxdriver" with its file operations, and the dispatcher that routes each command code to its
// handler.
#ifndef SNX_CONTROL_MODULE_H
#define SNX_CONTROL_MODULE_H

#include "control/snxdriver.h"
#include "cow/cow_thread.h"
#include "platform/chrdev.h"
#include "platform/fs.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

#define SNX_CTL_NAME "snxdriver"
#define SNX_CTL_MINORS 256

#define SNX_MODULE_DESCRIPTION "Linux Snexo Driver"
#define SNX_MODULE_VERSION "4.18.414 build 152"

// Serialises the commands that change which sessions exist (start, stop, unload) and the session
// lookups of worker supervision and of starting workers. Taken before session_list_lock.
extern struct semaphore workLock;
// Guards session_list_head and the request paths' bitmap decisions.
extern struct semaphore session_list_lock;
// Guards the workers' view of their queue depth while they drain.
extern struct semaphore session_work_lock;

// Set by the unload sequence and never cleared while the module stays loaded: starts refuse.
extern atomic_t shutdown_requested;
// Open handles of the control device.
extern atomic_t users;

// The change-record queue: record_list and its entries are guarded by record_list_lock (taken
// with interrupts disabled); its length and the release flag of waiting fetches are atomic;
// fetches sleep on record_list_wait_queue.
extern struct list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
// Change records come from here; null when it could not be created at load, and then from the
// general allocator. Set by snx_init, cleared by snx_exit, read-only in between.
extern struct kmem_cache *record_cache;

// Registered snapshot sessions, in start order; guarded by session_list_lock, and joined or left
// only while workLock is held as well.
extern struct list_head session_list_head;
// Started change-tracking sessions; changed under session_list_lock or workLock, and freed only
// under cts_free_lock (session/cts.h).
extern struct list_head ct_list_head;
// Running snapshot sessions. Changed under workLock; readers without it use READ_ONCE.
extern int session_count;

// The control device's operations: the module owns them, so that it stays loaded while a handle
// is open.
extern const struct file_operations cow_file_opts;

// Each file operation runs in the calling task, in process context, without any lock held.
int cow_open(struct inode *inode, struct file *file);
// The release that brings `users` to 0 runs the last-close cleanup.
int cow_release(struct inode *inode, struct file *file);
// Nothing is ever read or written, there are no events and nothing is mapped: each returns 0.
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
unsigned int cow_poll(struct file *file, void *wait);
int cow_mmap(struct file *file, void *vma);
// cow_ioctl's result widened to the system call's long.
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);

// The dispatcher: the handler of the command whose code equals `cmd` in all 32 bits, called with
// the user address `arg`, and its result unchanged; -1 for any other code. Takes no lock, so
// commands run at once and may block for as long as their handlers do. `inode` and `file` are
// not read. May sleep.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

// Load: 0 when the module is ready, -1 when it cannot be loaded (nothing is left behind). May
// sleep.
int snx_init(void);
// Removal, once no handle of the control device and no snapshot device is open. May sleep.
void snx_exit(void);
// The unload sequence, run by the Unload command and by removal; safe to run again after it
// succeeded. 0 when everything was released, 1 when a session could not be stopped. Takes
// workLock; may sleep.
int snx_unload(void);

// Command handlers. Each takes the user address of its command's record and copies the record
// itself; each may sleep and is called without any lock held.
//
// The obsolete start code: refused with -255, its argument never read.
int handle_ioctlStartSX(unsigned long arg);
// Writes the driver's version_info to `arg`; 0, or -1 when it cannot be written.
int handle_ioctlGetVersion(unsigned long arg);
// Fills a kernel-side version_info; always 0. Never sleeps.
int ioctl_get_version(struct version_info *vi);
// Runs the unload sequence without removing the module; -1 when it could not stop every
// session, else 0. `arg` is not read.
int handle_ioctlUnload(unsigned long arg);

#endif  // SNX_CONTROL_MODULE_H

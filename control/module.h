// The module's frame: loading and removal, the control device "snxdriver" with its file
// operations and open handles, and the dispatcher that routes each command code to its handler.
#ifndef SNX_CONTROL_MODULE_H
#define SNX_CONTROL_MODULE_H

#include "control/snxdriver.h"
#include "platform/chrdev.h"
#include "platform/fs.h"
#include "platform/types.h"

#define SNX_CTL_NAME "snxdriver"
#define SNX_CTL_MINORS 256

#define SNX_MODULE_DESCRIPTION "Linux Snexo Driver"
#define SNX_MODULE_VERSION "4.18.414 build 152"

// Set by the unload sequence and never cleared while the module stays loaded: starts refuse.
extern atomic_t shutdown_requested;
// Open handles of the control device.
extern atomic_t users;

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

// How an agent reaches the driver: the module, its control device and its block devices, as a
// process reaches them through insmod and rmmod, open(2), ioctl(2), pread(2), pwrite(2),
// fsync(2) and close(2). The agent uses nothing else of the driver, so that the same agent runs
// in the driver's process or, over another transport, in a process of its own.
//
// A table of operations, as the kernel's own: each transport fills one and keeps it for as long
// as agents use it. Every operation may be called from any thread at once.
#ifndef SNX_AGENT_TRANSPORT_H
#define SNX_AGENT_TRANSPORT_H

#include <sys/types.h>

#include <vector>

#include "platform/fs.h"
#include "platform/printk.h"

// An open block device of the transport; what it holds is the transport's own.
struct transport_dev;

struct agent_transport {
  // Loads / removes the module: 0, or -errno as snx_module_load and snx_module_unload. May
  // sleep.
  int (*load)(void);
  int (*unload)(void);

  // The control device: a handle (>= 0) or -1 with errno; a command's result or -1 with errno;
  // close's 0 or -1 with errno. A command may take as long as the driver keeps it (RunIOThread
  // returns only when its worker ends). May sleep.
  int (*ctl_open)(void);
  int (*ctl_ioctl)(int handle, unsigned int code, void *record);
  int (*ctl_close)(int handle);

  // A block device by number, opened with FMODE_READ and/or FMODE_WRITE (and FMODE_EXCL): 0 and
  // *out, or -errno. Transfers move whole logical blocks (O_DIRECT rules): the bytes moved, or
  // -errno; a read at the end returns 0. A flush: 0 or -errno. Close always succeeds. May sleep.
  int (*dev_open)(dev_t dev, fmode_t mode, struct transport_dev **out);
  ssize_t (*dev_pread)(struct transport_dev *d, void *buf, size_t count, loff_t offset);
  ssize_t (*dev_pwrite)(struct transport_dev *d, const void *buf, size_t count, loff_t offset);
  int (*dev_flush)(struct transport_dev *d);
  void (*dev_close)(struct transport_dev *d);

  // The kernel log, as a reader of /dev/kmsg sees it: the messages still in the ring whose
  // sequence number is `from` or later, oldest first, into *out. 0 or -errno. May sleep.
  int (*log_read)(unsigned long long from, std::vector<struct klog_entry> *out);
};

#endif  // SNX_AGENT_TRANSPORT_H

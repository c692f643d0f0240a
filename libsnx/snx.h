/* libsnx: a backup agent's way to the snx driver served by snxd, for programs in C or C++.
 *
 * The control device and the block devices (origins and snapshot devices) behave as the
 * system calls on the module's nodes do: every call returns what the call it stands for
 * returns, or -1 with errno set. The memory a command's record points into is read and written
 * by the service in place, so records and buffers need no copying by the caller.
 *
 * Every call may be made from any thread at once; each thread's call is a task of its own to
 * the driver (its thread id, its process). A signal that interrupts a calling thread's wait
 * (its handler ran) interrupts the call in the driver as it would in the kernel. The library
 * installs no signal handler of its own.
 *
 * The service is found at the path given to snx_set_socket, else at $SNX_SOCKET, else at
 * SNX_DEFAULT_SOCKET. */
#ifndef SNX_LIBSNX_SNX_H
#define SNX_LIBSNX_SNX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "control/snxdriver.h"
#include "libsnx/snx_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The service's socket for the calls from now on (NULL: the environment's, or the default).
 * Connections already open keep theirs. 0, or -1 with ENAMETOOLONG. */
int snx_set_socket(const char *path);

/* insmod and rmmod of the module: 0, or -1 with errno (EEXIST: loaded already; ENOENT: not
 * loaded; EBUSY: in use). */
int snx_load(void);
int snx_unload(void);

/* open("/dev/snxdriver", O_RDWR), ioctl(2) and close(2) of the control device. A handle
 * belongs to the process that opened it; the process's handles are closed when it exits. */
int snx_ctl_open(void);
int snx_ctl_ioctl(int handle, unsigned int code, void *record);
int snx_ctl_close(int handle);

/* The device number of a block device's name ("snx3", "sda", "sdb1", with or without
 * "/dev/"), or 0 when the name is none of them. */
uint32_t snx_dev_number(const char *name);
/* open(2) of a block device by number, with O_RDONLY, O_WRONLY or O_RDWR and possibly O_EXCL:
 * a handle, or -1 with errno. Transfers follow O_DIRECT rules: whole logical blocks. */
int snx_dev_open(uint32_t dev, int flags);
ssize_t snx_dev_pread(int handle, void *buf, size_t count, off_t offset);
ssize_t snx_dev_pwrite(int handle, const void *buf, size_t count, off_t offset);
int snx_dev_flush(int handle);
int snx_dev_close(int handle);

/* The kernel log from sequence number `from` on, oldest first, each message to `fn` (its text
 * ends in a newline). 0, or -1 with errno. */
typedef void (*snx_log_fn)(void *arg, unsigned long long seq, int level, const char *text,
                           size_t length);
int snx_log_read(unsigned long long from, snx_log_fn fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* SNX_LIBSNX_SNX_H */

// The program's view of the snx driver: loading and removing the module as insmod and rmmod
// would, and the control device as a program reaches it through open(2), ioctl(2) and close(2).
// Results and errors follow those system calls: -1 with errno set.
#ifndef SNX_HOST_CTL_H
#define SNX_HOST_CTL_H

// Loads the module: runs its init routine. 0 when loaded; -EEXIST when it is loaded already;
// otherwise the init routine's negative result (the module then stays out). May sleep.
int snx_module_load(void);
// Removes the module: runs its exit routine. 0 when removed; -ENOENT when it is not loaded;
// -EBUSY while a handle of it (or anything else holding the module) is open. May sleep.
int snx_module_unload(void);
// Whether the module is loaded.
bool snx_module_loaded(void);

// Opens the control device (major 120, minor 0) for reading and writing: a handle (>= 0), or -1
// with errno (ENXIO when the driver is not loaded, EMFILE when the handle table is full, or the
// driver's open error).
int ctl_open(void);
// Sends command `code` with the record at `record`: the command's non-negative result, or -1
// with errno set to the magnitude of its negative result (EBADF for a handle that is not open).
// A call the driver wants restarted (-ERESTARTSYS) is restarted, as the kernel does once the
// signal that interrupted it has been delivered. Any number of threads may issue commands on one
// handle at once; a handle closed meanwhile stays usable until the commands on it return.
int ctl_ioctl(int handle, unsigned int code, void *record);
// read(2) and write(2) at the handle's position: the bytes moved, or -1 with errno.
long ctl_read(int handle, void *buf, unsigned long count);
long ctl_write(int handle, const void *buf, unsigned long count);
// poll(2) of one handle: its event mask, or -1 with errno.
int ctl_poll(int handle);
// mmap(2) of the device: 0 when the driver accepted it (the platform maps nothing), or -1 with
// errno.
int ctl_mmap(int handle);
// Closes a handle: 0, or -1 with errno EBADF. The driver's release runs once the last command on
// the handle has returned.
int ctl_close(int handle);

#endif  // SNX_HOST_CTL_H

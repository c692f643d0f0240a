// Character devices: registration of a driver's (major, minor range) with its file operations,
// and what the system calls of a program do with such a device once a node of it is opened.
// Also the module reference that keeps a driver's code loaded while any of its files is open.
#ifndef SNX_PLATFORM_CHRDEV_H
#define SNX_PLATFORM_CHRDEV_H

#include <atomic>

#include "platform/context.h"
#include "platform/fs.h"
#include "platform/types.h"
#include "platform/uaccess.h"

// A loadable module. The kernel refuses to remove it while references are held: every open file
// and block device whose operations name it as their owner holds one.
struct module {
  const char *name;         // fixed
  const char *description;  // fixed
  const char *version;      // fixed
  // 0 while the module is not loaded or is going away (no reference can be taken); otherwise
  // MODULE_REF_BASE plus the references held.
  std::atomic<int> refcnt;
};
#define MODULE_REF_BASE 1

// The module being built; defined once, by the module's own frame.
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

// A reference that keeps the module loaded; false when it is not loaded or is going away. A null
// module (operations of the platform itself) always succeeds. Never sleeps; any context.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
// References held, for the loader and for tests.
int module_refcount(struct module *mod);

// The loader's side. module_make_live: references can be taken from now on (set before the init
// routine runs, so that what it registers can be opened at once). try_stop_module: 0 when no
// reference is held, and then none can be taken any more; -EBUSY otherwise. module_make_gone:
// after a failed init or a finished exit. Never sleep.
void module_make_live(struct module *mod);
int try_stop_module(struct module *mod);
void module_make_gone(struct module *mod);

#define CHRDEV_MAJOR_MAX 512

// Registers minors [baseminor, baseminor + count) of `major` for `fops`; major 0 asks for a free
// major. 0 (or the allocated major) on success; -EBUSY when the range overlaps a registered one
// or no major is free, -EINVAL for a major or range out of bounds, -ENOMEM. May sleep.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops, SNX_CALL_SITE);
// Removes the registration of exactly that range; nothing when there is none. Files already
// open keep working. May sleep.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name, SNX_CALL_SITE);
static inline int register_chrdev(unsigned int major, const char *name,
                                  const struct file_operations *fops, SNX_CALL_SITE) {
  return __register_chrdev(major, 0, 256, name, fops, call_file, call_line);
}
static inline void unregister_chrdev(unsigned int major, const char *name, SNX_CALL_SITE) {
  __unregister_chrdev(major, 0, 256, name, call_file, call_line);
}

// Not in Linux 4.18: these stand for the system calls: there is no device node or VFS in between.
// The kernel side of a program's system calls on a character device. Each runs in the calling
// task, which may sleep; the device's methods run without any lock of the platform held.
//
// open(2) of a node for `dev`: a new file with one reference and the registered operations, or a
// negative errno: -ENXIO when no driver has the number or its module is going away, -ENOMEM, or
// what the driver's open returned (the file is then gone again).
int chrdev_open(dev_t dev, unsigned int flags, struct file **filep, SNX_CALL_SITE);
// Drops one reference (close(2) of the program's, or one taken with get_file). The last runs
// the driver's release and gives back the module reference.
void chrdev_close(struct file *file, SNX_CALL_SITE);
// ioctl(2): the driver's result; -ENOTTY when it has no ioctl method.
long chrdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg, SNX_CALL_SITE);
// read(2) and write(2) at *pos, which the driver may move: bytes moved or a negative errno
// (-EBADF when the file was not opened for it, -EINVAL when the driver has no such method).
ssize_t chrdev_read(struct file *file, char __user *buf, size_t count, loff_t *pos, SNX_CALL_SITE);
ssize_t chrdev_write(struct file *file, const char __user *buf, size_t count, loff_t *pos,
                     SNX_CALL_SITE);

// What a file without a poll method reports, always ready: EPOLLIN | EPOLLOUT | EPOLLRDNORM |
// EPOLLWRNORM.
#define DEFAULT_POLLMASK 0x0145u

// poll(2) of one file: the driver's event mask, DEFAULT_POLLMASK when it has no poll method.
unsigned int chrdev_poll(struct file *file, SNX_CALL_SITE);
// mmap(2): the driver's result; -ENODEV when it has no mmap method. Nothing is mapped by the
// platform itself.
// Not in Linux 4.18: a driver's poll gets no poll table and its mmap no vma.
int chrdev_mmap(struct file *file, SNX_CALL_SITE);

#endif  // SNX_PLATFORM_CHRDEV_H

#include "host/ctl.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>

#include "control/module.h"
#include "platform/chrdev.h"
#include "platform/sched.h"

namespace {

// Whether the module is loaded; guarded by loader_lock, which also serialises load and removal.
std::mutex loader_lock;
bool module_loaded;

// The program's descriptor table for control-device handles: a handle is an index.
constexpr int CTL_MAX_HANDLES = 256;

struct ctl_slot {
  struct file *file;  // null when free, RESERVED while an open is under way
  loff_t pos;         // where read and write go on
};
struct file *const RESERVED = (struct file *)-1L;

std::mutex handles_lock;
ctl_slot handles[CTL_MAX_HANDLES];  // guarded by handles_lock

// A reference to the open file behind a handle, which keeps it (and the module) alive while a
// call runs even if another thread closes the handle meanwhile; null when the handle is not open.
struct file *ctl_get(int handle, loff_t *pos = nullptr) {
  if (handle < 0 || handle >= CTL_MAX_HANDLES)
    return nullptr;
  std::lock_guard<std::mutex> guard(handles_lock);
  struct file *file = handles[handle].file;
  if (!file || file == RESERVED)
    return nullptr;
  if (pos)
    *pos = handles[handle].pos;
  return get_file(file);
}

void ctl_set_pos(int handle, struct file *file, loff_t pos) {
  std::lock_guard<std::mutex> guard(handles_lock);
  if (handles[handle].file == file)
    handles[handle].pos = pos;
}

// The system call's return convention.
long syscall_result(long ret) {
  if (ret >= 0)
    return ret;
  errno = (int)-ret;
  return -1;
}

}  // namespace

int snx_module_load(void) {
  std::lock_guard<std::mutex> guard(loader_lock);
  if (module_loaded)
    return -EEXIST;
  // What the init routine registers may be opened before it returns.
  module_make_live(THIS_MODULE);
  int ret = snx_init();
  if (ret) {
    module_make_gone(THIS_MODULE);
    return ret;
  }
  module_loaded = true;
  return 0;
}

int snx_module_unload(void) {
  std::lock_guard<std::mutex> guard(loader_lock);
  if (!module_loaded)
    return -ENOENT;
  if (try_stop_module(THIS_MODULE))
    return -EBUSY;
  snx_exit();
  module_loaded = false;
  return 0;
}

bool snx_module_loaded(void) {
  std::lock_guard<std::mutex> guard(loader_lock);
  return module_loaded;
}

int ctl_open(void) {
  int handle = -1;
  {
    std::lock_guard<std::mutex> guard(handles_lock);
    for (int i = 0; i < CTL_MAX_HANDLES && handle < 0; i++)
      if (!handles[i].file)
        handle = i;
    if (handle >= 0)
      handles[handle] = {RESERVED, 0};
  }
  if (handle < 0) {
    errno = EMFILE;
    return -1;
  }
  struct file *file = nullptr;
  int ret = chrdev_open(MKDEV(SNX_CTL_MAJOR, 0), O_RDWR, &file);
  std::lock_guard<std::mutex> guard(handles_lock);
  handles[handle].file = ret ? nullptr : file;
  return (int)syscall_result(ret ? ret : handle);
}

int ctl_ioctl(int handle, unsigned int code, void *record) {
  struct file *file = ctl_get(handle);
  if (!file) {
    errno = EBADF;
    return -1;
  }
  long ret;
  // Returning to the program delivers the pending signals; only then is the call restarted, so
  // that an interruptible wait inside it can sleep again. A call that ends with its result
  // returns to the program all the same: what was pending is delivered then, and the thread's
  // next wait sleeps.
  while ((ret = chrdev_ioctl(file, code, (unsigned long)record)) == -ERESTARTSYS)
    flush_signals(current);
  flush_signals(current);
  chrdev_close(file);
  return (int)syscall_result(ret);
}

long ctl_read(int handle, void *buf, unsigned long count) {
  loff_t pos;
  struct file *file = ctl_get(handle, &pos);
  if (!file) {
    errno = EBADF;
    return -1;
  }
  long ret = chrdev_read(file, (char __user *)buf, count, &pos);
  ctl_set_pos(handle, file, pos);
  chrdev_close(file);
  return syscall_result(ret);
}

long ctl_write(int handle, const void *buf, unsigned long count) {
  loff_t pos;
  struct file *file = ctl_get(handle, &pos);
  if (!file) {
    errno = EBADF;
    return -1;
  }
  long ret = chrdev_write(file, (const char __user *)buf, count, &pos);
  ctl_set_pos(handle, file, pos);
  chrdev_close(file);
  return syscall_result(ret);
}

int ctl_poll(int handle) {
  struct file *file = ctl_get(handle);
  if (!file) {
    errno = EBADF;
    return -1;
  }
  unsigned int mask = chrdev_poll(file);
  chrdev_close(file);
  return (int)mask;
}

int ctl_mmap(int handle) {
  struct file *file = ctl_get(handle);
  if (!file) {
    errno = EBADF;
    return -1;
  }
  int ret = chrdev_mmap(file);
  chrdev_close(file);
  return (int)syscall_result(ret);
}

int ctl_close(int handle) {
  struct file *file = nullptr;
  if (handle >= 0 && handle < CTL_MAX_HANDLES) {
    std::lock_guard<std::mutex> guard(handles_lock);
    if (handles[handle].file != RESERVED) {
      file = handles[handle].file;
      handles[handle] = {nullptr, 0};
    }
  }
  if (!file) {
    errno = EBADF;
    return -1;
  }
  chrdev_close(file);
  return 0;
}

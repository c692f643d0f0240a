#include "platform/chrdev.h"

#include <new>

#include "platform/slab.h"
#include "platform/wait.h"

// One registered range of minors of a major.
struct char_device_struct {
  unsigned int major;                  // fixed
  unsigned int baseminor;              // fixed
  unsigned int minorct;                // fixed
  const char *name;                    // the driver's string; fixed
  const struct file_operations *fops;  // fixed
  struct list_head list;               // in chrdevs, guarded by chrdevs_lock
};

// The ranges a dynamically allocated major comes from, each searched downwards.
#define CHRDEV_MAJOR_DYN_START 254
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

// Held across registration changes and across the lookup of an open, so that a module
// reference is taken only while the device is still registered.
static DEFINE_MUTEX(chrdevs_lock);
static LIST_HEAD(chrdevs);  // guarded by chrdevs_lock

bool try_module_get(struct module *mod) {
  if (!mod)
    return true;
  int ref = mod->refcnt.load();
  while (ref != 0)
    if (mod->refcnt.compare_exchange_weak(ref, ref + 1))
      return true;
  return false;
}

void module_put(struct module *mod) {
  if (mod)
    mod->refcnt.fetch_sub(1);
}

int module_refcount(struct module *mod) {
  int ref = mod->refcnt.load();
  return ref ? ref - MODULE_REF_BASE : 0;
}

void module_make_live(struct module *mod) {
  mod->refcnt.store(MODULE_REF_BASE);
}

int try_stop_module(struct module *mod) {
  int idle = MODULE_REF_BASE;
  return mod->refcnt.compare_exchange_strong(idle, 0) ? 0 : -EBUSY;
}

void module_make_gone(struct module *mod) {
  mod->refcnt.store(0);
}

// Caller holds chrdevs_lock.
static bool major_in_use(unsigned int major) {
  struct char_device_struct *cd;
  list_for_each_entry(cd, &chrdevs, list) {
    if (cd->major == major)
      return true;
  }
  return false;
}

// Caller holds chrdevs_lock. 0 when every major of the dynamic ranges is taken.
static unsigned int find_dynamic_major() {
  for (unsigned int i = CHRDEV_MAJOR_DYN_START; i >= CHRDEV_MAJOR_DYN_END; i--)
    if (!major_in_use(i))
      return i;
  for (unsigned int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--)
    if (!major_in_use(i))
      return i;
  return 0;
}

// Caller holds chrdevs_lock.
static struct char_device_struct *find_minor(unsigned int major, unsigned int minor) {
  struct char_device_struct *cd;
  list_for_each_entry(cd, &chrdevs, list) {
    if (cd->major == major && minor >= cd->baseminor && minor - cd->baseminor < cd->minorct)
      return cd;
  }
  return nullptr;
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (major >= CHRDEV_MAJOR_MAX || count == 0 || baseminor > MINORMASK ||
      count - 1 > MINORMASK - baseminor)
    return -EINVAL;
  struct char_device_struct *cd =
      (struct char_device_struct *)kzalloc(sizeof(*cd), GFP_KERNEL, call_file, call_line);
  if (!cd)
    return -ENOMEM;
  int ret = 0;
  mutex_lock(&chrdevs_lock, call_file, call_line);
  if (major == 0) {
    major = find_dynamic_major();
    ret = major ? (int)major : -EBUSY;
  } else {
    struct char_device_struct *other;
    list_for_each_entry(other, &chrdevs, list) {
      if (other->major == major && baseminor < other->baseminor + other->minorct &&
          other->baseminor < baseminor + count) {
        ret = -EBUSY;
        break;
      }
    }
  }
  if (ret >= 0) {
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = count;
    cd->name = name;
    cd->fops = fops;
    list_add_tail(&cd->list, &chrdevs);
  }
  mutex_unlock(&chrdevs_lock);
  if (ret < 0)
    kfree(cd);
  return ret;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct char_device_struct *cd, *n, *found = nullptr;
  mutex_lock(&chrdevs_lock, call_file, call_line);
  list_for_each_entry_safe(cd, n, &chrdevs, list) {
    if (cd->major == major && cd->baseminor == baseminor && cd->minorct == count) {
      list_del(&cd->list);
      found = cd;
      break;
    }
  }
  mutex_unlock(&chrdevs_lock);
  kfree(found);
}

// The module reference and the inode go with the file's last reference, after the release.
static void chrdev_free(struct file *file, struct module *owner, struct inode *inode) {
  fput(file);
  module_put(owner);
  delete inode;
}

int chrdev_open(dev_t dev, unsigned int flags, struct file **filep, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  const struct file_operations *fops = nullptr;
  mutex_lock(&chrdevs_lock, call_file, call_line);
  struct char_device_struct *cd = find_minor(MAJOR(dev), MINOR(dev));
  if (cd && try_module_get(cd->fops->owner))
    fops = cd->fops;
  mutex_unlock(&chrdevs_lock);
  if (!fops)
    return -ENXIO;

  struct inode *inode = new (std::nothrow) struct inode();
  struct file *file = inode ? alloc_file(inode, flags, fops) : nullptr;
  if (!file) {
    delete inode;
    module_put(fops->owner);
    return -ENOMEM;
  }
  inode->i_rdev = dev;
  if (fops->open) {
    int ret = fops->open(inode, file);
    if (ret) {
      // A file whose open failed was never opened: it gets no release.
      file_set_ops(file, nullptr);
      chrdev_free(file, fops->owner, inode);
      return ret;
    }
  }
  *filep = file;
  return 0;
}

void chrdev_close(struct file *file, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  struct module *owner = file->f_op ? file->f_op->owner : nullptr;
  struct inode *inode = file->f_inode;
  if (atomic64_dec_return(&file->f_count) != 0)
    return;
  // Only this caller saw the count reach zero; it hands fput the last reference back so that
  // the release runs there, and then gives back what the open took.
  atomic64_set(&file->f_count, 1);
  chrdev_free(file, owner, inode);
}

long chrdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (!file->f_op->unlocked_ioctl)
    return -ENOTTY;
  return file->f_op->unlocked_ioctl(file, cmd, arg);
}

ssize_t chrdev_read(struct file *file, char __user *buf, size_t count, loff_t *pos,
                    SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (!(file->f_mode & FMODE_READ))
    return -EBADF;
  if (!file->f_op->read)
    return -EINVAL;
  return file->f_op->read(file, buf, count, pos);
}

ssize_t chrdev_write(struct file *file, const char __user *buf, size_t count, loff_t *pos,
                     SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (!(file->f_mode & FMODE_WRITE))
    return -EBADF;
  if (!file->f_op->write)
    return -EINVAL;
  return file->f_op->write(file, buf, count, pos);
}

unsigned int chrdev_poll(struct file *file, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (!file->f_op->poll)
    return DEFAULT_POLLMASK;
  return file->f_op->poll(file, nullptr);
}

int chrdev_mmap(struct file *file, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (!file->f_op->mmap)
    return -ENODEV;
  return file->f_op->mmap(file, nullptr);
}

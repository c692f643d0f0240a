/*
 * Runs the driver's control device: it counts open handles, passes each ioctl code to its handler
 * through a table, and builds and takes down the state that the sessions share. snx_init()
 * prepares that state before it registers the device, so commands find it ready. snx_unload() can
 * be reached from an ioctl as well as from snx_exit(), and it keeps the shared state if a session
 * is too busy to stop. Only snx_exit() removes the device itself and the record cache.
 */
#include "control/module.h"

#include "control/ioctl_query.h"
#include "control/ioctl_records.h"
#include "control/ioctl_session.h"
#include "cow/change_record.h"
#include "cow/cow_thread.h"
#include "mrf/mrf.h"
#include "platform/printk.h"
#include "platform/uaccess.h"
#include "session/cts.h"
#include "session/session.h"
#include "store/extent.h"
#include "store/io_queue.h"
#include "store/io_worker.h"

static const char module_name[] = "snx";

struct module __this_module = {SNX_CTL_NAME, SNX_MODULE_DESCRIPTION, SNX_MODULE_VERSION};

// Set by snx_unload() and cleared by snx_init(), so a failed unload also leaves it set.
atomic_t shutdown_requested = ATOMIC_INIT(0);
// Number of open control handles. It goes up in cow_open() and down in cow_release(), where
// reaching zero triggers the cleanup.
atomic_t users = ATOMIC_INIT(0);

const struct file_operations cow_file_opts = {
    .owner = THIS_MODULE,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};

int cow_open(struct inode *inode, struct file *file) {
  atomic_inc(&users);
  return 0;
}

int cow_release(struct inode *inode, struct file *file) {
  // Only the release that takes the count to zero sees it there, so the last-close cleanup runs
  // once however the final closes race, and never while another handle is still open. With the
  // agent gone its records are discarded: tracking can no longer be complete.
  if (atomic_dec_and_test(&users)) {
    clear_all_cts();
    safe_flush_changed_records();
  }
  return 0;
}

// Returning 0 tells the reader that it is at the end of the file; data leaves the driver through
// ioctl records instead.
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  return 0;
}

ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
  return 0;
}

unsigned int cow_poll(struct file *file, void *wait) {
  return 0;
}

int cow_mmap(struct file *file, void *vma) {
  return 0;
}

// This entry point is given no inode, so a null one is passed on; cow_ioctl() does not use it.
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg) {
  return cow_ioctl(nullptr, file, cmd, arg);
}

// The older start code stays in the table so that a caller using it is told to update instead of
// getting "command not found". arg is not touched, and -255 sets this result apart from the usual
// -1.
int handle_ioctlStartSX(unsigned long arg) {
  printk(KERN_ERR
         "%s: ERROR: The snexo or vorta-agent making this snapshot request is out of date. Please "
         "update to the latest version.\n",
         module_name);
  return -255;
}

int ioctl_get_version(struct version_info *vi) {
  vi->major = SNX_VERSION_MAJOR;
  vi->minor = SNX_VERSION_MINOR;
  vi->maint = SNX_VERSION_MAINT;
  vi->build = SNX_VERSION_BUILD;
  return 0;
}

int handle_ioctlGetVersion(unsigned long arg) {
  // Zeroed first, so a member that ioctl_get_version() does not set reaches the caller as 0.
  struct version_info vi = {};
  ioctl_get_version(&vi);
  // copy_to_user() returns the number of bytes it could not copy, so anything but 0 is a failure.
  if (copy_to_user((void __user *)arg, &vi, sizeof(vi))) {
    printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", module_name);
    return -1;
  }
  return 0;
}

int handle_ioctlUnload(unsigned long arg) {
  return snx_unload() ? -1 : 0;
}

// A handler gets arg just as the caller passed it. Where it is a user-space address, the handler
// has to copy the record in and out itself.
struct ioctl_command {
  unsigned int cmd;
  int (*handler)(unsigned long arg);
};

// Codes match in all 32 bits: the same number with other size bits is another, unknown code.
static const struct ioctl_command ioctl_commands[] = {
    {IOCTL_START_SX, handle_ioctlStartSX},
    {IOCTL_STOP_SX, handle_ioctlStopSX},
    {IOCTL_GET_VERSION, handle_ioctlGetVersion},
    {IOCTL_UNLOAD, handle_ioctlUnload},
    {IOCTL_START_SX2, handle_ioctlStartSX2},
    {IOCTL_THREAD_WAIT_TIMEOUT, handle_ioctlThreadWaitTimeout},
    {IOCTL_NO_THREAD_SHUTDOWN, handle_ioctlNoThreadShutdown},
    {IOCTL_RUN_IO_THREAD, handel_RunIOThread},
    {IOCTL_GET_SX_LIST, handle_ioctlGetSXList},
    {IOCTL_GET_SX_DEV, handle_ioctlGetSXDev},
    {IOCTL_GET_DEV_PATH, handle_ioctlGetDevPath},
    {IOCTL_GET_BACKING_FILE, handle_ioctlGetBackingFile},
    {IOCTL_GET_SESSION_ERROR, handle_ioctlGetSessionError},
    {IOCTL_GET_CHANGED_RECORDS, handle_ioctlGetChangedRecords},
    {IOCTL_UNBLOCK_CHANGE_RECORDS, handle_ioctlUnblockChangeRecords},
    {IOCTL_LIST_LOCKS, handle_ioctlListLokcs},
    {IOCTL_GET_SX_LIST2, handle_ioctlGetSXList2},
    {IOCTL_GET_SX_LIST_COUNT, handle_ioctlGetSXListCount},
    {IOCTL_ERROR_CTS, handle_ioctlErrorCTS},
    {IOCTL_SET_COW_FILE, handle_SetCowFile},
    {IOCTL_GET_CHANGED_RECORDS_V2, handle_ioctlGetChangedRecordsV2},
};

int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg) {
  for (const struct ioctl_command &c : ioctl_commands)
    if (c.cmd == cmd)
      return c.handler(arg);
  printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", module_name);
  return -1;
}

int snx_init(void) {
  // A failure here returns directly, since nothing has been set up yet; later failures go through
  // the failed label.
  if (!extent_init_slabs()) {
    printk(KERN_ERR "%s: ERROR: Failed to initialize spbm slabs!\n", module_name);
    return -1;
  }

  init_session_registry();
  init_io_queues();
  // Lifts the ban on new sessions that an earlier unload left behind.
  atomic_set(&shutdown_requested, 0);
  atomic_set(&users, 0);
  init_change_record_queue();
  init_cow_thread_registry();

  if (!init_mrf_hash()) {
    printk(KERN_ERR "%s: ERROR: Could not initialize mrf hash!\n", module_name);
    goto failed;
  }

  // Not fatal: without the cache the failure is logged and loading goes on.
  if (create_record_cache())
    printk(KERN_ERR "%s: ERROR: Could not create cdp record cache.\n", module_name);

  // Comes last because commands can arrive as soon as the device is registered, and they need the
  // registries, queues and hash from above.
  if (__register_chrdev(SNX_CTL_MAJOR, 0, SNX_CTL_MINORS, SNX_CTL_NAME, &cow_file_opts) < 0) {
    printk(KERN_ERR "%s: ERROR: Could not register char device.\n", module_name);
    goto failed;
  }

  printk(KERN_INFO "%s: INFO: snx driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", module_name,
         SNX_VERSION_MAJOR, SNX_VERSION_MINOR, SNX_VERSION_MAINT, SNX_VERSION_BUILD, NR_CPUS);
  return 0;

// Also reached when the mrf hash fails, before create_record_cache() has run, so the calls below
// must cope with a cache or hash that was never made.
failed:
  destroy_record_cache();
  free_mrf_hash();
  extent_destory_slabs();
  printk(KERN_ERR "%s: ERROR: %s: something failed!\n", module_name, __func__);
  return -1;
}

// Returns 0 when everything was taken down and 1 when a session could not be stopped. After
// IOCTL_UNLOAD, snx_exit() calls it again, so its teardown steps have to bear being repeated.
int snx_unload(void) {
  int ret = 0;

  // Held until the end, so that code taking workLock sees the sessions and their tables either
  // before the teardown or after it.
  down(&workLock);
  // Stays set whatever follows: from here on no new session may start until a reload.
  atomic_set(&shutdown_requested, 1);
  if (stop_all_snx_sessions()) {
    // The busy session still uses the table and the caches: keep them for the next attempt.
    printk(KERN_ERR "%s: ERROR: could not stop all snx sessions!\n", module_name);
    ret = 1;
  } else {
    // Until the records that point to the freed sessions are gone too, no fetch may read them.
    down_write(&cts_free_lock);
    // Runs once the sessions are stopped and before the slabs go, under the write side of the lock
    // that fetches have to respect.
    stop_all_cts();
    shutdown_flush_changed_recores();
    up_write(&cts_free_lock);
    free_mrf_hash();
    extent_destory_slabs();
    printk(KERN_INFO "%s: INFO: snx driver has been shutdown.\n", module_name);
  }
  up(&workLock);
  return ret;
}

void snx_exit(void) {
  snx_unload();
  __unregister_chrdev(SNX_CTL_MAJOR, 0, SNX_CTL_MINORS, SNX_CTL_NAME);
  // The cache is not freed in snx_unload(), so it outlasts an unload by ioctl and goes only after
  // the device has been unregistered.
  destroy_record_cache();
  printk(KERN_INFO "%s: INFO: driver unloaded.\n", module_name);
}

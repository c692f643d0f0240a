/*
 * Answers user-space queries about the running sessions: their list and number, a device's session
 * id, and the paths and error text of one session. A handler copies the request into kernel
 * memory, has a lookup function fill it from session_list_head, and copies the result back. The
 * lookups hold session_list_lock from the first look at the list until the last field has been
 * read. Copying to user space waits until that lock is released, so a slow or faulting user page
 * does not hold up other users of the list.
 */
#include "control/ioctl_query.h"

#include <cstring>

#include "control/module.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "session/session.h"
#include "store/io_queue.h"

static const char module_name[] = "snx";

// Size of the fixed list reply. The whole array is copied in and out however many sessions exist,
// so the caller's buffer must have room for all SNX_SX_LIST_ENTRIES entries.
#define SX_LIST_BYTES (SNX_SX_LIST_ENTRIES * sizeof(struct session_list))

// Fills ls in list order and leaves entries past the last session untouched. The result is 0 even
// when nothing was filled or sessions were left out, so the number of filled entries is not
// reported.
int ioctl_get_session_list(struct session_list *ls, int size) {
  struct cow_session *cs;
  int n = 0;

  if (size < 1)
    return 0;
  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    struct session_list *e = &ls[n];

    e->id = cs->clone_id;
    e->time = cs->snap_info->snap_time;
    e->block_size = cs->blk_size;
    e->sec_froze = cs->snap_info->sec_froze;
    e->nsec_froze = cs->snap_info->nsec_froze;
    e->sec_get_freez = cs->snap_info->sec_get_freez;
    e->nsec_get_freez = cs->snap_info->nsec_get_freez;
    e->error = atomic_read(&cs->error);
    e->mode = cs->mode;
    // Stops before ls[size] could be touched. With size 2 and three sessions, entries 0 and 1 are
    // filled and the third session is dropped.
    if (++n == size)
      break;
  }
  up(&session_list_lock);
  return 0;
}

int handle_ioctlGetSXList(unsigned long arg) {
  struct session_list *ls;

  ls = (struct session_list *)kzalloc(SX_LIST_BYTES, GFP_KERNEL);
  if (!ls) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", module_name);
    return -1;
  }
  // Unfilled entries and fields go back as the caller sent them.
  if (copy_from_user(ls, (const void __user *)arg, SX_LIST_BYTES)) {
    kfree(ls);
    return -1;
  }
  ioctl_get_session_list(ls, SNX_SX_LIST_ENTRIES);
  if (copy_to_user((void __user *)arg, ls, SX_LIST_BYTES)) {
    printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", module_name);
    kfree(ls);
    return -1;
  }
  kfree(ls);
  return 0;
}

// Variant in which the caller picks the number of entries and passes a separate pointer for them.
// Only the entries go back, not the request record. The array starts zeroed rather than copied
// from the caller, so entries beyond the last session come back as zeros.
int handle_ioctlGetSXList2(unsigned long arg) {
  struct session_list_request slr = {};
  struct session_list *ls;
  int ret = 0;

  if (copy_from_user(&slr, (const void __user *)arg, sizeof(slr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n",
           module_name);
    return -1;
  }
  // The size is the caller's: a negative one or one past the allocator's limit fails here, quietly
  // as far as the allocator goes, since the message below reports it.
  ls = slr.size < 0 ? NULL
                    : (struct session_list *)kcalloc((size_t)slr.size, sizeof(*ls),
                                                     GFP_KERNEL | __GFP_NOWARN);
  if (!ls) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", module_name);
    return -1;
  }
  ioctl_get_session_list(ls, slr.size);
  if (copy_to_user((void __user *)slr.sl, ls, (size_t)slr.size * sizeof(*ls)))
    ret = -1;
  kfree(ls);
  return ret;
}

// The count holds only while the lock is held. A session may come or go before the caller asks for
// the list, which then is cut short or has unfilled entries at its end.
int handle_ioctlGetSXListCount(unsigned long arg) {
  struct cow_session *cs;
  int count = 0;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) count++;
  up(&session_list_lock);
  if (copy_to_user((void __user *)arg, &count, sizeof(count)))
    return -1;
  return 0;
}

// Finds the session by the device number of its origin and changes nothing but ssr->id. Without a
// match ssr stays as it was.
int ioctl_get_snx_device(struct snap_shot_request *ssr) {
  struct cow_session *cs;
  int ret = SNX_NO_SESSION;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if ((int)MAJOR(cs->dev) == ssr->major && (int)MINOR(cs->dev) == ssr->minor) {
      ssr->id = cs->clone_id;
      ret = 0;
      break;
    }
  }
  up(&session_list_lock);
  return ret;
}

int handle_ioctlGetSXDev(unsigned long arg) {
  struct snap_shot_request *ssr;
  int ret = 0;

  ssr = (struct snap_shot_request *)kzalloc(sizeof(*ssr), GFP_KERNEL);
  if (!ssr) {
    printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", module_name);
    return -1;
  }
  if (copy_from_user(ssr, (const void __user *)arg, sizeof(*ssr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", module_name);
    kfree(ssr);
    return -1;
  }
  // An unknown device ends here without a message or a copy back, so the caller's record is
  // unchanged.
  if (ioctl_get_snx_device(ssr)) {
    kfree(ssr);
    return -1;
  }
  if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", module_name);
    ret = -1;
  }
  kfree(ssr);
  return ret;
}

// Writes `text` and its NUL at the start of `dst`; a text that fills its `size`-byte field
// without one counts as its first size - 1 bytes. The rest of `dst` stays. Never sleeps.
static void put_text(char *dst, const char *text, size_t size) {
  // Needs size to be at least 1, since size - 1 would wrap at 0. With size 4, the text "abcd"
  // gives len 3 and is stored as "abc" plus the NUL.
  size_t len = strnlen(text, size - 1);

  memcpy(dst, text, len);
  dst[len] = '\0';
}

int ioctl_get_real_device_path(struct get_string *gs) {
  struct cow_session *cs;
  int ret = SNX_NO_SESSION;

  down(&session_list_lock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    // The limit is the size of the source field, so gs->string must be at least that large.
    put_text(gs->string, cs->other_info->device_path, sizeof(cs->other_info->device_path));
    ret = 0;
  }
  up(&session_list_lock);
  return ret;
}

int ioctl_get_backing_file(struct get_string *gs) {
  struct cow_session *cs;
  int ret = SNX_NO_SESSION;

  down(&session_list_lock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    put_text(gs->string, cs->other_info->backing_file, sizeof(cs->other_info->backing_file));
    ret = 0;
  }
  up(&session_list_lock);
  return ret;
}

// An unknown id is not an error here: the text becomes "NO ERROR" and the result is 0, unlike the
// two path lookups.
int ioctl_get_session_error(struct get_string *gs) {
  struct cow_session *cs;

  down(&session_list_lock);
  cs = get_cow_session_by_id(gs->id);
  if (cs) {
    char text[SNX_ERROR_MSG_LEN];
    get_session_error_text(cs, text, sizeof(text));
    // put_text leaves the bytes after its NUL alone, so the message area is cleared first to keep
    // the caller's old text from showing behind a shorter message.
    memset(gs->string, 0, SNX_ERROR_MSG_LEN);
    put_text(gs->string, text, SNX_ERROR_MSG_LEN);
  } else {
    memset(gs->string, 0, sizeof(gs->string));
    strcpy(gs->string, "NO ERROR");
  }
  up(&session_list_lock);
  return 0;
}

// The shape the three string queries share: the record goes back found or not.
static int get_string_command(unsigned long arg, int (*lookup)(struct get_string *gs)) {
  struct get_string *gs;
  int ret;

  gs = (struct get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
  if (!gs) {
    printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", module_name);
    return -1;
  }
  if (copy_from_user(gs, (const void __user *)arg, sizeof(*gs))) {
    printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", module_name);
    kfree(gs);
    return -1;
  }
  // Any nonzero lookup result becomes -1, so the caller cannot tell an unknown id from a failed
  // copy by the return value.
  ret = lookup(gs) ? -1 : 0;
  if (copy_to_user((void __user *)arg, gs, sizeof(*gs))) {
    printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", module_name);
    ret = -1;
  }
  kfree(gs);
  return ret;
}

int handle_ioctlGetDevPath(unsigned long arg) {
  return get_string_command(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg) {
  return get_string_command(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg) {
  return get_string_command(arg, ioctl_get_session_error);
}

int handle_SetCowFile(unsigned long arg) {
  struct set_cow_file *scf;

  scf = (struct set_cow_file *)kzalloc(sizeof(*scf), GFP_KERNEL);
  if (!scf) {
    printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", module_name);
    return 1;
  }
  if (copy_from_user(scf, (const void __user *)arg, sizeof(*scf)))
    printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", module_name);
  kfree(scf);
  return 1;
}

// Logs the queue length of each I/O thread instead of returning data. Sessions whose I/O threads
// have not started are skipped, as are empty thread slots.
int ioctl_list_locks(void) {
  struct cow_session *cs;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (atomic_read(&cs->thread_info->io_threads_started) < 1)
      continue;
    // The printed tid is the slot index in io_threads, not a system thread id. The count is a
    // single atomic read and may have changed by the time it is logged.
    for (int i = 0; i < (int)ARRAY_SIZE(cs->thread_info->io_threads); i++) {
      struct io_thread *iot = cs->thread_info->io_threads[i];

      if (iot)
        printk(KERN_INFO "%s: INFO: SESSION %d: tid: %d, bio_list_count: %d\n", module_name,
               cs->clone_id, i, atomic_read(&iot->bio_list_count));
    }
  }
  up(&session_list_lock);
  return 0;
}

int handle_ioctlListLokcs(unsigned long arg) {
  return ioctl_list_locks();
}

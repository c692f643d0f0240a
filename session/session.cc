/*
 * Finds snapshot and change-tracking sessions by walking two global lists, and keeps each snapshot
 * session's user count, error state and flags. A bio is matched by its disk's numbers, then by
 * overlap with a session's sector range. get_cow_sessions collects the live matches as nodes that
 * each count one user, and put_cow_sessions gives those counts back. The walks rely on a lock held
 * by the caller, while the user count and error label are guarded inside by the session's
 * users_lock.
 */
#include "session/session.h"

#include <cstring>

#include "platform/printk.h"
#include "platform/slab.h"

DEFINE_SEMAPHORE(workLock);
DEFINE_SEMAPHORE(session_list_lock);
LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);
int session_count;

namespace {

bool bio_on_disk(struct bio *bio, int major, int first_minor) {
  struct gendisk *disk = bio->bi_disk;
  return disk && disk->major == major && disk->first_minor == first_minor;
}

bool session_covers(struct cow_session *cs, struct bio *bio) {
  sector_t first, end;
  return bio_on_disk(bio, (int)MAJOR(cs->dev), cs->first_minor) &&
         bio_overlap(bio, cs->part.start_sect, cs->part.nr_sects, &first, &end);
}

}  // namespace

// sema_init sets the count to 1 whatever it was, so a call while someone holds or waits for either
// semaphore would break the exclusion.
void init_session_registry(void) {
  sema_init(&session_list_lock, 1);
  sema_init(&workLock, 1);
}

bool bio_overlap(struct bio *bio, sector_t start, sector_t len, sector_t *first, sector_t *end) {
  // A bio at 2040 with 8 sectors and 100 bytes has 4196 bytes, which round up to 9 sectors, so it
  // ends at 2049; against a range starting at 2048 that gives [2048, 2049).
  sector_t sector = bio->bi_iter.bi_sector;
  // A partial last sector still counts as written.
  sector_t past = sector + ((sector_t)bio->bi_iter.bi_size + SECTOR_SIZE - 1) / SECTOR_SIZE;
  *first = max_t(sector_t, sector, start);
  *end = min_t(sector_t, past, start + len);
  // Ranges that only touch give equal bounds, separate ones put first above end. Both outputs are
  // written even then, so they mean something only after true.
  return *first < *end;
}

struct cow_session *get_cow_session_by_id(int id) {
  struct cow_session *cs;
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->clone_id == id)
      return cs;
  }
  return nullptr;
}

struct cow_session *get_cow_session(struct bio *bio) {
  struct cow_session *cs;
  list_for_each_entry(cs, &session_list_head, list) {
    // Only failed sessions are passed over: one being stopped is still returned, unlike in
    // get_cow_sessions, which asks is_valid_session.
    if (session_covers(cs, bio) && !atomic_read(&cs->error))
      return cs;
  }
  return nullptr;
}

// Appends a node holding a reference on `cs`; false (logged) when none could be allocated.
static bool append_session_node(struct cow_session *cs, struct list_head *lh) {
  struct session_node *node = get_session_node(cs);
  if (!node) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", "snx");
    return false;
  }
  list_add_tail(&node->list, lh);
  return true;
}

int get_cow_sessions(struct bio *bio, struct list_head *lh, int preserving) {
  int count = 0;
  struct cow_session *cs;
  list_for_each_entry(cs, &session_list_head, list) {
    if (!session_covers(cs, bio) || !is_valid_session(cs))
      continue;
    if (append_session_node(cs, lh))
      count++;
    else if (preserving)
      // The write goes on without the session and is not preserved for it: its snapshot
      // would silently show the new data. A read or a worker's write needs nothing of it.
      invalidate_session(cs, "COW_REQ SESSION NODE");
  }
  return count;
}

int get_all_sessions(struct list_head *lh) {
  int count = 0;
  struct cow_session *cs;
  // Adds 1 or 0 per session, failed and stopping ones included; a node that cannot be allocated
  // only lowers the count.
  list_for_each_entry(cs, &session_list_head, list) count += append_session_node(cs, lh);
  return count;
}

void put_cow_sessions(struct list_head *lh) {
  struct session_node *node, *next;
  list_for_each_entry_safe(node, next, lh, list) {
    list_del(&node->list);
    put_session_node(node);
  }
}

struct session_node *get_session_node(struct cow_session *cs) {
  struct session_node *node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
  if (!node)
    node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
  if (!node)
    return nullptr;
  node->cs = cs;
  INIT_LIST_HEAD(&node->list);
  // Counted only once the node exists, so a failed allocation leaves no reference behind.
  inc_users(cs);
  return node;
}

void put_session_node(struct session_node *node) {
  dec_users(node->cs);
  kfree(node);
}

bool cts_overlap(struct ct_session *cts, struct bio *bio, sector_t *first, sector_t *end) {
  return bio_on_disk(bio, cts->major, cts->first_minor) &&
         bio_overlap(bio, cts->start_sect, cts->nr_sects, first, end);
}

struct ct_session *get_cts_session_cs(struct cow_session *cs) {
  struct ct_session *cts;
  list_for_each_entry(cts, &ct_list_head, list) {
    // Disk, start and length must all be equal; an overlapping range is not enough.
    if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
        cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
      return cts;
  }
  return nullptr;
}

int get_cow_session_count(void) {
  int count = 0;
  struct list_head *pos;
  list_for_each(pos, &session_list_head) count++;
  return count;
}

void inc_users(struct cow_session *cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  cs->cs_users++;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  // cs_users is unsigned, so a decrement at 0 would wrap to a huge count; an unmatched call is
  // ignored instead.
  if (cs->cs_users > 0)
    cs->cs_users--;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  u64 users = cs->cs_users;
  spin_unlock_irqrestore(&cs->users_lock, flags);
  return users;
}

int is_error(struct cow_session *cs) {
  return atomic_read(&cs->error) != 0;
}
int is_shutdown(struct cow_session *cs) {
  return atomic_read(&cs->sd) != 0;
}
int is_valid_session(struct cow_session *cs) {
  return !is_error(cs) && !is_shutdown(cs);
}
void set_close_files(struct cow_session *cs) {
  atomic_inc(&cs->close_files);
}
int close_files(struct cow_session *cs) {
  return atomic_read(&cs->close_files) != 0;
}

void invalidate_session(struct cow_session *cs, const char *label) {
  if (!cs)
    return;
  // Only the caller that moves error from 0 writes the label, so concurrent failures (a
  // completion and a request path) keep the first one intact.
  if (atomic_cmpxchg(&cs->error, 0, 1) != 0)
    return;
  // error is already 1 here, so another thread can briefly see a failed session whose label is not
  // written yet. Without a buffer the session still fails, only unlabelled.
  if (cs->errorMsg) {
    // Under users_lock, as get_session_error_text reads it: the session-error query may run
    // at the same moment.
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    strncpy(cs->errorMsg, label, SNX_ERROR_MSG_LEN - 1);
    // strncpy adds no terminator when the label fills the space: 300 characters are cut to 255,
    // and this line ends them.
    cs->errorMsg[SNX_ERROR_MSG_LEN - 1] = '\0';
    spin_unlock_irqrestore(&cs->users_lock, flags);
  }
}

void get_session_error_text(struct cow_session *cs, char *buf, size_t len) {
  unsigned long flags;
  spin_lock_irqsave(&cs->users_lock, flags);
  // len must be at least 1, since len - 1 would wrap at 0.
  strncpy(buf, cs->errorMsg ? cs->errorMsg : "", len - 1);
  buf[len - 1] = '\0';
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

struct cow_session *alloc_cow_session(void) {
  // Zeroing leaves the user count and the error and stop flags at 0, and errorMsg null until the
  // caller supplies a buffer.
  auto *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
  if (!cs)
    return nullptr;
  // The locks are real objects underneath: construct them in the zeroed record.
  new (&cs->users_lock) spinlock_t;
  new (&cs->em_lock) semaphore(1);
  INIT_LIST_HEAD(&cs->list);
  return cs;
}

struct ct_session *alloc_cts_session(void) {
  auto *cts = (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
  if (cts)
    INIT_LIST_HEAD(&cts->list);
  return cts;
}

void lock_bdev(struct block_device *bdev) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
}
void unlock_bdev(struct block_device *bdev) {
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

int is_cdp_process(void) {
  return strncmp(current->comm, "cdp", 3) == 0;
}

void calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end,
                  struct timespec64 *diff) {
  diff->tv_sec = end->tv_sec - start->tv_sec;
  diff->tv_nsec = end->tv_nsec - start->tv_nsec;
  // From 1.7 s to 3.2 s the fields first give 2 s and -500000000 ns, and the borrow makes that 1 s
  // and 500000000 ns. One borrow is enough while both inputs keep tv_nsec within 0 to 999999999.
  if (diff->tv_nsec < 0) {
    diff->tv_sec -= 1;
    diff->tv_nsec += 1000000000L;
  }
}

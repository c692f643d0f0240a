/*
 * Puts records of tracked writes on a global first-in first-out list and wakes the fetches that
 * wait for them. Queueing and flushing change the list and its length together under
 * record_list_lock, while waiters sleep on the wait queue. Two flushes empty the list by moving it
 * to a private one under the lock and freeing the records after it is dropped; only the flush for
 * a departed agent marks the sessions as having missed writes.
 */
#include "cow/change_record.h"

#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/wait.h"
#include "session/cts.h"

static const char module_name[] = "snx";

LIST_HEAD(record_list);
DEFINE_SPINLOCK(record_list_lock);
atomic_t record_list_lenght = ATOMIC_INIT(0);
atomic_t record_list_unblock = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(record_list_wait_queue);
struct kmem_cache *record_cache;

atomic_t record_list_releases = ATOMIC_INIT(0);

// Leaves record_list itself alone: the zero length is right only while the list is still empty.
void init_change_record_queue(void) {
  atomic_set(&record_list_lenght, 0);
  atomic_set(&record_list_unblock, 0);
  spin_lock_init(&record_list_lock);
  init_waitqueue_head(&record_list_wait_queue);
}

int create_record_cache(void) {
  record_cache =
      kmem_cache_create("cdp_record_cache", CHANGE_RECORD_SIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
  return record_cache ? 0 : 1;
}

void destroy_record_cache(void) {
  if (!record_cache)
    return;
  kmem_cache_destroy(record_cache);
  // Cleared so that a second call returns early and later allocations fall back to kmalloc.
  record_cache = nullptr;
}

// The request path may run with the writer's locks held: no sleeping, no I/O.
static struct change_record *try_alloc_change_record(void) {
  if (record_cache)
    return (struct change_record *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
  return (struct change_record *)kmalloc(sizeof(struct change_record), GFP_ATOMIC);
}

struct change_record *alloc_change_record(void) {
  struct change_record *rc = try_alloc_change_record();

  if (!rc)
    rc = try_alloc_change_record();
  if (rc)
    INIT_LIST_HEAD(&rc->list);
  return rc;
}

void put_change_record(struct change_record *rc) {
  if (!rc)
    return;
  // Picks the allocator by the same test as try_alloc_change_record, so record_cache must not
  // change while a record is alive.
  if (record_cache)
    kmem_cache_free(record_cache, rc);
  else
    kfree(rc);
}

void record_change(struct ct_session *cts, struct bio *bio, int virt) {
  struct change_record *rc;
  unsigned long flags;
  sector_t first = 0, end = 0;

  if (!cts)
    return;
  // Of an origin write only the sectors inside the tracked range are its changes; a write that
  // merely touches the range's neighbours is none of them.
  if (!virt && !bio_overlap(bio, cts->start_sect, cts->nr_sects, &first, &end))
    return;
  // Once a write went unrecorded the stream is incomplete anyway: the agent rescans the range.
  if (atomic_read(&cts->missed_write)) {
    printk(KERN_ERR "%s: ERROR: %s Error!\n", module_name, __func__);
    return;
  }
  rc = alloc_change_record();
  if (!rc) {
    printk(KERN_ERR "%s: ERROR: %s Error!\n", module_name, __func__);
    // This write will have no record, so the session must stop claiming complete tracking.
    cts_set_error(cts);
    return;
  }
  if (virt) {
    rc->major = (u64)bio->bi_disk->major;
    rc->minor = (u64)bio->bi_disk->first_minor;
    rc->start_sector = bio->bi_iter.bi_sector;
    // Rounded up: 700 bytes give (700 + 511) / 512 = 2 sectors. The cast widens bi_size before the
    // addition, so the sum can't wrap.
    rc->num_sectors = ((sector_t)bio->bi_iter.bi_size + SECTOR_SIZE - 1) / SECTOR_SIZE;
  } else {
    rc->major = MAJOR(cts->dev);
    rc->minor = MINOR(cts->dev);
    // With a range starting at 200, a nine-sector write at 300 gives first 300 and end 309,
    // recorded as start 100, length 9.
    rc->start_sector = first - cts->start_sect;
    rc->num_sectors = end - first;
  }
  rc->cts = cts;

  spin_lock_irqsave(&record_list_lock, flags);
  list_add_tail(&rc->list, &record_list);
  // Counted before the wake-up below, since the fetches test this length.
  atomic_inc(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  // Fetches wait non-exclusively: each re-tests its own batch size.
  wake_up(&record_list_wait_queue);
}

void release_change_record_fetches(void) {
  // Both counters are raised before the wake-up, so a woken fetch finds the release when it tests
  // again.
  atomic_inc(&record_list_unblock);
  atomic_inc(&record_list_releases);
  wake_up(&record_list_wait_queue);
}

void safe_flush_changed_records(void) {
  struct change_record *rc, *next;
  unsigned long flags;
  LIST_HEAD(discarded);

  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry_safe(rc, next, &record_list, list) {
    if (rc->cts)
      cts_mark_missed(rc->cts);
    list_move_tail(&rc->list, &discarded);
    atomic_dec(&record_list_lenght);
  }
  spin_unlock_irqrestore(&record_list_lock, flags);
  release_change_record_fetches();

  list_for_each_entry_safe(rc, next, &discarded, list) {
    list_del(&rc->list);
    put_change_record(rc);
  }
}

void shutdown_flush_changed_recores(void) {
  struct change_record *rc, *next;
  unsigned long flags;
  LIST_HEAD(discarded);

  release_change_record_fetches();

  // A writer that entered the hook before it was removed may still be queueing.
  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry_safe(rc, next, &record_list, list) {
    list_move_tail(&rc->list, &discarded);
    atomic_dec(&record_list_lenght);
  }
  spin_unlock_irqrestore(&record_list_lock, flags);

  list_for_each_entry_safe(rc, next, &discarded, list) {
    list_del(&rc->list);
    put_change_record(rc);
  }
}

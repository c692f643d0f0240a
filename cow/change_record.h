// The change-record queue: every write that passes a tracked origin becomes one record, queued
// oldest first on record_list until a fetch takes it.
#ifndef SNX_COW_CHANGE_RECORD_H
#define SNX_COW_CHANGE_RECORD_H

#include "platform/bio.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"
#include "session/session.h"

// One write of a tracked device. Owned by the queue from record_change until a fetch or a flush
// unlinks it; every field is written before it is queued and read-only after.
struct change_record {
  u64 major;
  u64 minor;
  sector_t start_sector;
  sector_t num_sectors;    // the write's bytes / 512, rounded up
  struct ct_session *cts;  // the session that produced it; fetches read it under
                           // cts_free_lock, which the unload holds while it frees sessions
  struct list_head list;   // on record_list, guarded by record_list_lock
};

// The object of record_cache, whose size is given to the cache as a number.
#define CHANGE_RECORD_SIZE 56
static_assert(sizeof(struct change_record) == CHANGE_RECORD_SIZE,
              "change_record is record_cache's 56 bytes");

// The queue: record_list and its entries are guarded by record_list_lock (taken with interrupts
// disabled); its length and the release flag of waiting fetches are atomic; fetches sleep on
// record_list_wait_queue.
extern struct list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
// Change records come from here; null when it could not be created at load, and then from the
// general allocator. Set by create_record_cache, cleared by destroy_record_cache, read-only in
// between.
extern struct kmem_cache *record_cache;

// Empties the queue's counters and makes its lock and wait queue new. Called by the module's
// load before any record can be queued; never sleeps.
void init_change_record_queue(void);
// Creates record_cache: 0, or 1 when it could not be created (records then come from the general
// allocator). Called by the module's load; may sleep.
int create_record_cache(void);
// Destroys record_cache when there is one; safe to run again. Called once no record can be
// allocated or freed any more; may sleep.
void destroy_record_cache(void);

// A record from record_cache (the general allocator when there is none), or NULL. Never sleeps;
// any context.
struct change_record *alloc_change_record(void);
// Frees a record that is on no list. Any context.
void put_change_record(struct change_record *rc);

// Queues one record for `bio` and wakes every fetch. With `virt` 0 the record names the tracking
// session's device and the bio's sectors inside its range, relative to it (nothing is recorded
// when none lies inside); otherwise the bio's disk and its absolute sector. A lost record marks
// `cts` broken. Never sleeps; the caller holds no spinlock.
void record_change(struct ct_session *cts, struct bio *bio, int virt);

// Releases by this time: a fetch that slept across a release returns even when another fetch
// used the release up before it woke. Only grows.
extern atomic_t record_list_releases;

// Makes a release pending and wakes every sleeping fetch. Any context.
void release_change_record_fetches(void);

// Discards the queue once the agent has gone: the sessions the records came from are marked as
// having missed writes, and a waiting fetch is released. Caller holds no spinlock; never sleeps.
void safe_flush_changed_records(void);
// Discards the queue at unload and releases a waiting fetch. Caller holds workLock and
// cts_free_lock for writing, which keeps fetches from reading the records' sessions while they
// are freed. Never sleeps.
void shutdown_flush_changed_recores(void);

#endif  // SNX_COW_CHANGE_RECORD_H

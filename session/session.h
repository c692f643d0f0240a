// Snapshot sessions, change-tracking sessions, and the registry that finds them from a bio, an id
// or a disk.
#ifndef SNX_SESSION_SESSION_H
#define SNX_SESSION_SESSION_H

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

struct saved_mrf;
struct sp_bitmap;
struct extent_map;
struct io_thread;
struct io_thread_info;

#define SNX_ERROR_MSG_LEN 256
#define SNX_CHUNK_BYTES 131072

struct snap_info {
  u64 sec_get_freez, nsec_get_freez;  // from the freeze request to the frozen state
  u64 sec_froze, nsec_froze;          // from the freeze request to the thaw
  u64 snap_time;                      // seconds since the epoch, taken when frozen
};

struct other_info {
  char device_name[256];
  char device_path[4096];
  char backing_file[4096];  // the full name: base name, ".cow_snx", session id
  char backing_device[4096];
};

// A change-tracking session of one origin range. Lives on ct_list_head from its first start
// until unload; its flags are plain atomics read without a lock.
struct ct_session {
  dev_t dev;
  int major;                      // of the whole disk
  int first_minor;                // of the whole disk
  sector_t start_sect, nr_sects;  // the tracked range
  atomic_t missed_write;          // nonzero once a change may have gone unrecorded
  atomic_t started;               // nonzero once on ct_list_head
  atomic_t reset;                 // nonzero at start: not listed
  atomic_t mapped;                // nonzero once counted as a mapping of smrf
  // The number of its latest break, set with missed_write and left by a start that clears that:
  // unreported until a fetch that saw it has handed tracking 0 to the agent (session/cts.h).
  atomic_t missed_unreported;
  struct saved_mrf *smrf;  // one reference held
  struct list_head list;   // on ct_list_head; changed under session_list_lock or workLock
};

// A snapshot session. Fixed fields are written by creation before the session is listed and
// read-only after; the rest say what guards them.
struct cow_session {
  dev_t dev;              // origin device as requested
  int major;              // of the origin's whole disk
  int first_minor;        // of the origin's whole disk
  struct hd_struct part;  // origin geometry: start_sect and nr_sects
  u32 hw_sector_size;
  int clone_id;  // session id = snapshot device minor; set by the start under workLock
  int mode;
  struct io_thread_info *thread_info;  // the worker queue (store/io_queue.h)
  struct snap_info *snap_info;
  struct other_info *other_info;
  int set_mrf;                // 0 after creation; not otherwise used
  struct block_device *bdev;  // the origin, referenced for the session's life
  struct ct_session *cts;     // the origin's tracking session, or NULL
  struct saved_mrf *smrf;     // one reference held
  u64 bfree;
  atomic_t sd;           // nonzero once the session is being stopped
  atomic_t close_files;  // set by set_close_files
  atomic_t error;        // nonzero once invalidated
  spinlock_t users_lock;
  u64 cs_users;    // in-flight operations holding the session; guarded by users_lock
  char *errorMsg;  // SNX_ERROR_MSG_LEN bytes: the first failure's label; written once, when
                   // error goes from 0 to 1
  u32 chunk_len;   // SNX_CHUNK_BYTES / blk_size
  u32 blk_size;    // the origin file system's block size: a multiple of 512, at most 4096
  struct sp_bitmap *copying, *cowed, *reading;  // decisions taken under session_list_lock
  struct semaphore em_lock;                     // guards em
  struct extent_map *em;
  struct list_head list;  // on session_list_head, guarded by session_list_lock
};

// A list node naming a session; holds one user reference on it.
struct session_node {
  struct cow_session *cs;
  struct list_head list;
};

// Serialises the commands that change which sessions exist (start, stop, unload) and the session
// lookups of worker supervision and of starting workers. Taken before session_list_lock.
extern struct semaphore workLock;
// Guards session_list_head and the request paths' bitmap decisions.
extern struct semaphore session_list_lock;
// Registered snapshot sessions, in start order; guarded by session_list_lock, and joined or left
// only while workLock is held as well.
extern struct list_head session_list_head;
// Started change-tracking sessions; changed under session_list_lock or workLock, and freed only
// under cts_free_lock (session/cts.h).
extern struct list_head ct_list_head;
// Running snapshot sessions. Changed under workLock; readers without it use READ_ONCE.
extern int session_count;

// Makes workLock and session_list_lock free semaphores of count 1. Called by the module's load
// before anything can take them; never sleeps.
void init_session_registry(void);

// The sectors [*first, *end) of the bio that lie in [start, start + len): false when there are
// none (a bio without data overlaps nothing). Never sleeps.
bool bio_overlap(struct bio *bio, sector_t start, sector_t len, sector_t *first, sector_t *end);

// Lookups: the caller holds session_list_lock or workLock; none takes a lock or a reference.
// A session covers a bio of its disk whose sectors overlap its range.
struct cow_session *get_cow_session_by_id(int id);
struct cow_session *get_cow_session(struct bio *bio);
// Appends a node (with a user reference) for every live session covering the bio; returns how
// many. A session whose node cannot be allocated is skipped and, when `preserving` (the caller
// preserves the bio's blocks for each session it lists: an origin write), failed. Sleeps for
// reclaim, never starts I/O.
int get_cow_sessions(struct bio *bio, struct list_head *lh, int preserving);
int get_all_sessions(struct list_head *lh);
// Frees every node of `lh`, dropping its reference. Does not sleep.
void put_cow_sessions(struct list_head *lh);
struct session_node *get_session_node(struct cow_session *cs);
void put_session_node(struct session_node *node);
// Whether the bio's sectors overlap the tracked range, and which: as bio_overlap, on the
// tracking session's disk only. Never sleeps.
bool cts_overlap(struct ct_session *cts, struct bio *bio, sector_t *first, sector_t *end);
struct ct_session *get_cts_session_cs(struct cow_session *cs);
int get_cow_session_count(void);

// User references; any context.
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);

int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
void set_close_files(struct cow_session *cs);
int close_files(struct cow_session *cs);
// Marks the session failed, keeping the first label. Any context.
void invalidate_session(struct cow_session *cs, const char *label);
// The session's error label, NUL-terminated within `len` bytes ("" while healthy). Any context.
void get_session_error_text(struct cow_session *cs, char *buf, size_t len);

struct cow_session *alloc_cow_session(void);
struct ct_session *alloc_cts_session(void);
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);
int is_cdp_process(void);
void calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end,
                  struct timespec64 *diff);

#endif  // SNX_SESSION_SESSION_H

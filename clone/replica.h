// Snapshot block devices: "snx<id>" under block major 121 ("clone"), minor = session id.
#ifndef SNX_CLONE_REPLICA_H
#define SNX_CLONE_REPLICA_H

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/wait.h"
#include "session/session.h"

#define SNX_REPLICAS 256

struct blkdev_replica {
  pid_t owner;  // process id of the agent that created it; fixed
  // Written under rw_mutex (for writing) and open_mutex once published; read under either.
  struct gendisk *disk;
  struct request_queue *q;
  struct hd_struct p;          // not used
  struct cow_session *cs;      // fixed
  dev_t dev;                   // origin device number; fixed
  struct mutex open_mutex;     // serialises opens and shutdown
  atomic_t sd;                 // shutdown requests seen
  atomic_t users;              // opens by ordinary processes
  atomic_t users_cdp;          // opens by "cdp" processes
  struct block_device *bdev;   // the origin, referenced
  sector_t nr_sects;           // capacity; fixed
  struct queue_limits limits;  // not used
  // The disk blkdev_shutdown removed, so that closes of holders that outlived it still find
  // their replica; only compared, never dereferenced. Guarded by rw_mutex.
  struct gendisk *shut_disk;
};

struct device_users {
  dev_t dev;
  pid_t pid;
  char comm[256];
  u64 count;                  // guarded by device_users_lock
  struct device_users *next;  // guarded by device_users_lock
};

// Guarded by rw_mutex for creation and removal; the request path reads without it.
extern struct blkdev_replica *replicas[SNX_REPLICAS];
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;
extern const struct block_device_operations clone_bd_op;

// The open-count records, newest first: one per (device, process) with its open count.
// device_users_count counts opens minus closes. The list and every record's count and next are
// guarded by device_users_lock, taken with interrupts disabled.
extern struct device_users *device_users_head;
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;

// The lowest free minor, 256 when all are taken. Never sleeps.
int next_replica(void);
// The caller holds rw_mutex for writing. May sleep.
int clone_init(void);
// Takes rw_mutex. May sleep.
void clone_exit(void);
// The caller holds rw_mutex for writing. May sleep.
int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs);
void destroy_replica(int id);
// Creates and publishes the snapshot device of `cs`: its minor, or a negative value. May sleep.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);
// 0 when there is no such device or it was just shut down; -16 while an ordinary process has it
// open. May sleep.
int blkdev_shutdown(int clone_id);
// Takes rw_mutex for writing. May sleep.
int blkdev_unclone(int clone_id);
// Without rw_mutex, for the request path. Never sleeps.
struct blkdev_replica *get_blkdev_replica(int clone_id);
// Take rw_mutex for reading. May sleep.
struct request_queue *get_clone_queue(int clone_id);
sector_t get_sects(int clone_id);

// The block-device operations; each runs under the block device's bd_mutex and may sleep.
int clone_open_blkdev(struct block_device *bdev, fmode_t mode);
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode);
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

// For the calling process; inc and kprint may sleep (allocation), dec never sleeps.
void inc_device_users(dev_t dev);
void dec_device_users(dev_t dev);
void kprint_device_users(dev_t dev);

#endif  // SNX_CLONE_REPLICA_H

// Request queues, disks, partitions and block devices, and the submission path that carries a
// bio from its submitter to the request function of its disk's queue.
//
// Lifetimes: a request queue, a gendisk and a block_device are reference counted. A disk holds
// its queue once added; a block_device holds its disk; a submitted bio holds its disk until it is
// freed. So a block_device or a bio that outlives del_gendisk/put_disk still points at memory
// that is alive, and I/O through it ends with BLK_STS_IOERR.
#ifndef SNX_PLATFORM_BLKDEV_H
#define SNX_PLATFORM_BLKDEV_H

#include "platform/bio.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

struct device;
struct module;
struct super_block;
struct request_queue;

// ---- Open modes (spelled as platform/fs.h spells them, so both may be included) ----

#ifndef FMODE_READ
#define FMODE_READ 0x1u
#endif
#ifndef FMODE_WRITE
#define FMODE_WRITE 0x2u
#endif
#ifndef FMODE_LSEEK
#define FMODE_LSEEK 0x4u
#endif
#ifndef FMODE_PREAD
#define FMODE_PREAD 0x8u
#endif
#ifndef FMODE_PWRITE
#define FMODE_PWRITE 0x10u
#endif
#ifndef FMODE_EXEC
#define FMODE_EXEC 0x20u
#endif
#ifndef FMODE_NDELAY
#define FMODE_NDELAY 0x40u
#endif
#ifndef FMODE_EXCL
#define FMODE_EXCL 0x80u
#endif

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

// ---- Queue limits ----

#define BLK_MAX_SEGMENTS 128
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL

#define BLK_BOUNCE_HIGH ((u64)0xfffffULL << PAGE_SHIFT)
#define BLK_BOUNCE_ANY (~(u64)0)
#define BLK_BOUNCE_ISA ((u64)0xffffffULL)

// What a queue accepts in one bio. Upper layers build bios within these; the queue's own driver
// may refuse a bio that exceeds them. Written while the queue is set up, read-only after.
struct queue_limits {
  unsigned long bounce_pfn;
  unsigned long seg_boundary_mask;   // a segment never crosses an address with these bits clear
  unsigned long virt_boundary_mask;  // segments meet only at addresses with these bits clear

  unsigned int max_hw_sectors;
  unsigned int max_dev_sectors;
  unsigned int chunk_sectors;
  unsigned int max_sectors;
  unsigned int max_segment_size;
  unsigned int physical_block_size;
  unsigned int alignment_offset;
  unsigned int io_min;
  unsigned int io_opt;
  unsigned int max_discard_sectors;
  unsigned int max_hw_discard_sectors;
  unsigned int max_write_same_sectors;
  unsigned int max_write_zeroes_sectors;
  unsigned int discard_granularity;
  unsigned int discard_alignment;

  unsigned short logical_block_size;
  unsigned short max_segments;
  unsigned short max_integrity_segments;
  unsigned short max_discard_segments;

  unsigned char misaligned;
  unsigned char discard_misaligned;
  unsigned char cluster;
};

// ---- Request queues ----

typedef blk_qc_t(make_request_fn)(struct request_queue *q, struct bio *bio);

// Bits in queue_flags.
#define QUEUE_FLAG_STOPPED 1
#define QUEUE_FLAG_DYING 2  // being cleaned up: new bios end with BLK_STS_IOERR
#define QUEUE_FLAG_NONROT 8
#define QUEUE_FLAG_DISCARD 10
#define QUEUE_FLAG_SECERASE 13
#define QUEUE_FLAG_DEAD 15  // cleaned up: no bio is inside make_request_fn any more
#define QUEUE_FLAG_WC 19    // volatile write cache: flushes reach the driver
#define QUEUE_FLAG_FUA 20

struct request_queue {
  // Guards make_request_fn (read and replaced under it, interrupts off). The kernel's queue
  // lock is a pointer to the queue's own lock unless the driver supplies one.
  spinlock_t __queue_lock;
  spinlock_t *queue_lock;
  ::make_request_fn *make_request_fn;  // guarded by *queue_lock
  void *queuedata;                     // the driver's; set before the queue is used
  unsigned long queue_flags;           // QUEUE_FLAG_* bits, changed atomically
  struct queue_limits limits;          // set up before the queue is used
  unsigned int dma_alignment;          // set up before the queue is used
  int node;

  // Platform: references (blk_get_queue/blk_put_queue); the queue is freed at zero.
  atomic_t refcount;
  // Platform: bios now inside make_request_fn; blk_cleanup_queue and a freeze wait for zero.
  atomic_t q_usage_counter;
  // Freezes in force (blk_mq_freeze_queue); while non-zero new bios wait before the request
  // function.
  atomic_t mq_freeze_depth;
  wait_queue_head_t mq_freeze_wq;
};

// A queue with default limits and no request function, one reference held; NULL on failure
// (also by fault injection on the cache "request_queue"). Sleeps when `gfp` allows blocking.
struct request_queue *blk_alloc_queue(gfp_t gfp, SNX_CALL_SITE);
struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node_id, spinlock_t *lock, SNX_CALL_SITE);
// Marks the queue dying (new bios end with BLK_STS_IOERR), waits until no bio is inside its
// request function, and drops the reference blk_alloc_queue gave. May sleep.
void blk_cleanup_queue(struct request_queue *q, SNX_CALL_SITE);
// Holds new bios before the queue's request function and waits until none is inside it, so that
// the function can be replaced with nobody still running the old one; freezes nest. Bios
// submitted in atomic context are not held (they cannot wait). May sleep.
void blk_mq_freeze_queue(struct request_queue *q, SNX_CALL_SITE);
// Ends one freeze; the last lets the held bios in. Never sleeps.
void blk_mq_unfreeze_queue(struct request_queue *q);
// Takes a reference: false (none taken) when the queue is dying.
bool blk_get_queue(struct request_queue *q);
// Drops a reference; the last frees the queue. Any context.
void blk_put_queue(struct request_queue *q);

// Flag bits, atomically.
void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q);
static inline bool blk_queue_flag_test(unsigned int flag, const struct request_queue *q) {
  return (__atomic_load_n(&q->queue_flags, __ATOMIC_ACQUIRE) & (1UL << flag)) != 0;
}
#define blk_queue_dying(q) blk_queue_flag_test(QUEUE_FLAG_DYING, (q))
#define blk_queue_dead(q) blk_queue_flag_test(QUEUE_FLAG_DEAD, (q))
#define blk_queue_discard(q) blk_queue_flag_test(QUEUE_FLAG_DISCARD, (q))
#define blk_queue_secure_erase(q) blk_queue_flag_test(QUEUE_FLAG_SECERASE, (q))
#define blk_queue_nonrot(q) blk_queue_flag_test(QUEUE_FLAG_NONROT, (q))

// Setting a queue up. Each is called before the queue takes I/O, in process context.
// Sets the request function, a DMA alignment of 511 and default limits.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
void blk_set_default_limits(struct queue_limits *lim);
// Raised to a page's worth of sectors when smaller (logged); max_sectors follows, capped at
// BLK_DEF_MAX_SECTORS.
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
// Raised to 1 when 0 (logged).
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
// Raised to PAGE_SIZE when smaller (logged).
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
// Raised to PAGE_SIZE - 1 when smaller (logged).
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
// Raises the physical block size and minimum I/O to it when smaller.
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors);
// A volatile write cache (flushes reach the driver) and forced unit access support.
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);

static inline unsigned int queue_max_sectors(const struct request_queue *q) {
  return q->limits.max_sectors;
}
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) {
  return q->limits.max_hw_sectors;
}
static inline unsigned short queue_max_segments(const struct request_queue *q) {
  return q->limits.max_segments;
}
static inline unsigned int queue_max_segment_size(const struct request_queue *q) {
  return q->limits.max_segment_size;
}
static inline unsigned short queue_logical_block_size(const struct request_queue *q) {
  return q ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(const struct request_queue *q) {
  return q->limits.physical_block_size;
}
static inline unsigned int queue_dma_alignment(const struct request_queue *q) {
  return q ? q->dma_alignment : 511;
}

// ---- Submission ----

// Submits `bio` to its disk's queue. Checks first (queue present and alive, disk added and not
// deleted, partition remapped to the whole disk after an end-of-device check, whole-disk
// end-of-device check, operation supported); a failing check ends the bio with an error. Inside
// a request function the bio is only queued on current->bio_list and handled after that
// function returns; otherwise it and everything its handling submits is handled here: bios for
// lower queues first, then bios for the same queue, then those pending from before. Returns the
// first request function's result, or BLK_QC_T_NONE. May sleep.
blk_qc_t generic_make_request(struct bio *bio, SNX_CALL_SITE);
blk_qc_t submit_bio(struct bio *bio, SNX_CALL_SITE);
// Submits and sleeps until the bio ends (its bi_end_io and bi_private are taken over); returns
// its status as a negative errno, 0 on success.
int submit_bio_wait(struct bio *bio, SNX_CALL_SITE);

// ---- Plugging ----

// While a task holds a plug, a driver may hold back the bios it is given and start them
// together when the plug is flushed: at blk_finish_plug, and whenever the task sleeps or waits
// for I/O (schedule with the task not running, io_schedule). A request function that hands a
// bio back to wait for other I/O must therefore yield with io_schedule first, or what it waits
// for may stay held. Only the task itself touches its plug.
struct blk_plug {
  struct list_head cb_list;  // of blk_plug_cb
};
struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *cb, bool from_schedule);
struct blk_plug_cb {
  struct list_head list;
  blk_plug_cb_fn callback;
  void *data;
};
// Starts plugging unless the task already has a plug (plugs do not nest). Never sleeps.
void blk_start_plug(struct blk_plug *plug);
// Flushes and ends the plug if it is the task's own. Never sleeps.
void blk_finish_plug(struct blk_plug *plug);
// The driver's record in the current task's plug for (`unplug`, `data`), made of `size` bytes
// (at least a blk_plug_cb, zeroed) the first time; NULL when the task holds no plug or the
// record cannot be allocated (the driver then starts the bio at once). At the flush `unplug`
// runs once per record, must start what it holds and must not sleep; the record is freed after
// it returns. Never sleeps.
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
// Runs the callbacks of the task's plug, if it holds one. Never sleeps.
void blk_flush_plug(struct task_struct *task, bool from_schedule);

// ---- Partitions and disks ----

#define DISK_NAME_LEN 32
#define BDEVNAME_SIZE 32

// A partition record: a range of the disk. Copyable: it holds no locks. Written before the
// partition is visible, read-only after (except nr_sects of part0 through set_capacity).
struct hd_struct {
  sector_t start_sect;  // first sector on the whole disk (0 for part0)
  sector_t nr_sects;    // length in sectors
  int partno;           // 0 for the whole disk
  int policy;           // read-only when nonzero
  dev_t devt;           // its device number, 0 until the disk is added
};

// Bits in gendisk flags.
#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_MEDIA_CHANGE_NOTIFY 4
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16  // added and not deleted: visible, openable, takes I/O
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32
#define GENHD_FL_EXT_DEVT 64
#define GENHD_FL_NATIVE_CAPACITY 128
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 256
#define GENHD_FL_NO_PART_SCAN 512
#define GENHD_FL_HIDDEN 1024

struct block_device_operations {
  // Runs at every open of the whole disk and at the first open of a partition (with the
  // whole-disk device). A negative result is the open's error. May sleep.
  int (*open)(struct block_device *bdev, fmode_t mode);
  // Runs at every close matching a successful open. May sleep.
  void (*release)(struct gendisk *disk, fmode_t mode);
  int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
  int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
  struct module *owner;
};

struct gendisk {
  // Set by the driver before device_add_disk, read-only after.
  int major;
  int first_minor;
  int minors;  // 1: no partitions
  char disk_name[DISK_NAME_LEN];
  const struct block_device_operations *fops;
  struct request_queue *queue;
  void *private_data;
  int flags;  // GENHD_FL_*; the driver sets its bits before device_add_disk, the platform
              // changes GENHD_FL_UP atomically
  int node_id;

  struct hd_struct part0;  // the whole disk; part0.nr_sects is the capacity
  // Partition n at part_tbl[n] (n < minors; [0] is &part0); entries are published atomically
  // and live as long as the disk.
  struct hd_struct **part_tbl;

  // Platform: references (get_disk_and_module/put_disk); freed at zero.
  atomic_t refcount;
  bool queue_held;  // device_add_disk took a queue reference; written before the disk is up
};

// A disk with room for `minors` device numbers (partitions 1..minors-1), one reference held;
// NULL on failure (also by fault injection with ALLOC_KMALLOC). May sleep.
struct gendisk *__alloc_disk_node(int minors, int node_id, SNX_CALL_SITE);
static inline struct gendisk *alloc_disk_node(int minors, int node_id, SNX_CALL_SITE) {
  return __alloc_disk_node(minors, node_id, call_file, call_line);
}
static inline struct gendisk *alloc_disk(int minors, SNX_CALL_SITE) {
  return __alloc_disk_node(minors, NUMA_NO_NODE, call_file, call_line);
}

// Declares partition `partno` (1..minors-1) as `len` sectors from `start`, within the disk's
// capacity and overlapping no other partition. Before or after device_add_disk. The partition
// record, or ERR_PTR(-EINVAL) (out of range), ERR_PTR(-EBUSY) (taken or overlapping),
// ERR_PTR(-ENOMEM). May sleep.
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
                                SNX_CALL_SITE);

static inline void set_capacity(struct gendisk *disk, sector_t size) {
  disk->part0.nr_sects = size;
}
static inline sector_t get_capacity(const struct gendisk *disk) {
  return disk->part0.nr_sects;
}
static inline sector_t part_nr_sects_read(const struct hd_struct *part) {
  return part->nr_sects;
}
static inline dev_t disk_devt(const struct gendisk *disk) {
  return disk->part0.devt;
}
static inline dev_t part_devt(const struct hd_struct *part) {
  return part->devt;
}
static inline bool disk_up(const struct gendisk *disk) {
  return (__atomic_load_n(&disk->flags, __ATOMIC_ACQUIRE) & GENHD_FL_UP) != 0;
}

// The partition record `partno` of the disk, or NULL. Lives as long as the disk.
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
static inline void disk_put_part(struct hd_struct *part) {
  (void)part;
}

// Makes the disk and its partitions visible by device number (MKDEV(major, first_minor + n))
// and lets it take I/O; takes a reference on its queue. May sleep.
void device_add_disk(struct device *parent, struct gendisk *disk, SNX_CALL_SITE);
static inline void add_disk(struct gendisk *disk, SNX_CALL_SITE) {
  device_add_disk(nullptr, disk, call_file, call_line);
}
// Removes the disk: from now on it cannot be found or opened and I/O to it ends with
// BLK_STS_IOERR. Block devices and bios still holding it stay safe. May sleep.
void del_gendisk(struct gendisk *disk, SNX_CALL_SITE);
// References; the last put frees the disk, its partitions, and its hold on the queue. Any
// context.
struct gendisk *get_disk_and_module(struct gendisk *disk);
void put_disk(struct gendisk *disk);
static inline void put_disk_and_module(struct gendisk *disk) {
  put_disk(disk);
}

// The added disk holding `dev`, referenced, with the partition number in *partno; or NULL.
struct gendisk *get_gendisk(dev_t dev, int *partno);

// "sda", "sda1", "nvme0n1p1": the kernel's name of partition `partno` of the disk.
char *disk_name(struct gendisk *disk, int partno, char *buf);

// ---- Block devices ----

// One per device number in use, shared by every holder of that number. Opened by blkdev_get.
struct block_device {
  dev_t bd_dev;
  struct block_device *bd_contains;  // the whole-disk device (itself for a whole disk),
                                     // referenced by a partition; fixed at bdget
  struct gendisk *bd_disk;           // referenced; fixed at bdget
  struct hd_struct *bd_part;         // fixed at bdget, lives as long as bd_disk
  u8 bd_partno;
  struct request_queue *bd_queue;  // bd_disk's queue
  unsigned int bd_block_size;      // guarded by bd_mutex

  struct mutex bd_mutex;  // serialises open and close
  int bd_openers;         // guarded by bd_mutex
  int bd_part_count;      // open partitions of a whole disk; guarded by bd_mutex
  void *bd_holder;        // exclusive (FMODE_EXCL) holder; guarded by bd_mutex
  int bd_holders;         // guarded by bd_mutex

  struct super_block *bd_super;    // the file system mounted on it; the file system layer's
  struct mutex bd_fsfreeze_mutex;  // serialises freeze and thaw
  int bd_fsfreeze_count;           // guarded by bd_fsfreeze_mutex

  // Platform: references (bdget/bdput and opens); freed at zero.
  atomic_t bd_refs;
  bool bd_hashed;  // findable by bdget; guarded by the platform's block-device lock
};

// The referenced block device of `dev` when an added disk holds that number, else NULL. The
// same object for the same number while anyone holds it. May sleep.
struct block_device *bdget(dev_t dev, SNX_CALL_SITE);
// Drops a reference; the last frees it (and its references on the disk and the whole disk's
// device). May sleep.
void bdput(struct block_device *bdev);
struct block_device *bdgrab(struct block_device *bdev);
// bdget of partition `partno` of an added disk.
struct block_device *bdget_disk(struct gendisk *disk, int partno, SNX_CALL_SITE);

// Opens: runs fops->open as the kernel does and returns its negative result; -ENXIO when the
// disk is gone; -EBUSY when another holder has it exclusively (FMODE_EXCL). On failure the
// caller's reference is dropped; on success it belongs to the open, and blkdev_put drops it.
// May sleep.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder, SNX_CALL_SITE);
void blkdev_put(struct block_device *bdev, fmode_t mode, SNX_CALL_SITE);
// bdget + blkdev_get: the opened device or an ERR_PTR (-ENXIO when no disk holds `dev`).
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder, SNX_CALL_SITE);
// The disk's ioctl, or -ENOTTY when it has none. May sleep.
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) {
  return bdev->bd_queue;
}
static inline unsigned short bdev_logical_block_size(struct block_device *bdev) {
  return queue_logical_block_size(bdev_get_queue(bdev));
}
static inline unsigned int bdev_physical_block_size(struct block_device *bdev) {
  return queue_physical_block_size(bdev_get_queue(bdev));
}
// 0, or -EINVAL when `size` is not a power of two from the logical block size to PAGE_SIZE.
int set_blocksize(struct block_device *bdev, int size, SNX_CALL_SITE);
const char *bdevname(struct block_device *bdev, char *buf);

// ---- Majors ----

#define BLKDEV_MAJOR_MAX 512

// Registers `name` for block major `major`: 0; or, with major 0, a free major chosen from 254
// downwards, returned; -EBUSY when taken (or none free), -EINVAL beyond BLKDEV_MAJOR_MAX.
// May sleep.
int register_blkdev(unsigned int major, const char *name, SNX_CALL_SITE);
// Removes it when the name matches (a mismatch is logged and ignored). May sleep.
void unregister_blkdev(unsigned int major, const char *name, SNX_CALL_SITE);
// The name registered for `major`, or NULL (for tests and diagnostics).
const char *blkdev_major_name(unsigned int major, char *buf, size_t len);

#endif  // SNX_PLATFORM_BLKDEV_H

// Disks and their partitions, found by device number once added, and the registry of block
// majors.
#ifndef SNX_PLATFORM_GENHD_H
#define SNX_PLATFORM_GENHD_H

#include "platform/blk_core.h"
#include "platform/percpu_refcount.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct block_device;
struct device;
struct module;
struct request_queue;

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
  // Platform: the submitted bios' holds on the disk (disk_pin), in shards so that submitters and
  // completions on several threads do not take one line from each other at every bio. Live from
  // device_add_disk, killed in del_gendisk (both under blk_registry().lock); while live it holds
  // one reference on the disk for all the bios pinned through it, dropped by its release.
  struct percpu_ref bio_pins;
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
// Not in Linux 4.18: a disk whose device number is taken is not added; the log says so.
void device_add_disk(struct device *parent, struct gendisk *disk, SNX_CALL_SITE);
static inline void add_disk(struct gendisk *disk, SNX_CALL_SITE) {
  device_add_disk(nullptr, disk, call_file, call_line);
}
// Removes the disk: from now on it cannot be found or opened and I/O to it ends with
// BLK_STS_IOERR. Block devices and bios still holding it stay safe: the disk is freed after the
// last of them lets it go. May sleep.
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

// Not in Linux 4.18: the lowest device number above `after` that an added disk or partition
// holds, or 0 when there is none, so that the host can list the devices as /sys/class/block
// does. Never sleeps.
dev_t blk_next_devt(dev_t after);

// ---- Majors ----

#define BLKDEV_MAJOR_MAX 512

// Registers `name` for block major `major`: 0; or, with major 0, a free major chosen from 254
// downwards, returned; -EBUSY when taken (or none free), -EINVAL beyond BLKDEV_MAJOR_MAX.
// May sleep.
int register_blkdev(unsigned int major, const char *name, SNX_CALL_SITE);
// Removes it when the name matches (a mismatch is logged and ignored). May sleep.
void unregister_blkdev(unsigned int major, const char *name, SNX_CALL_SITE);
// Not in Linux 4.18: the name registered for `major`, or NULL, for tests and diagnostics.
const char *blkdev_major_name(unsigned int major, char *buf, size_t len);

#endif  // SNX_PLATFORM_GENHD_H

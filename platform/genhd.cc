/*
 * Keeps an index from device number to disk and partition, and decides when a disk's memory goes.
 * Adding, deleting, declaring a partition and looking up by number all run under the spinlock of
 * blk_registry(), so the index and GENHD_FL_UP change together. Lifetime rests on refcount
 * instead: the allocator's caller holds one reference, the registration another, and live bio_pins
 * a third for the bios pinned through them. Block majors are a separate table with its own mutex,
 * which the disk functions do not consult.
 */
#include "platform/genhd.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "platform/blk.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/wait.h"

struct block_registry &blk_registry() {
  // Never deleted, so no destructor runs at exit under a thread that still uses it.
  static block_registry *r = new block_registry;
  return *r;
}

namespace {

struct major_registry {
  struct mutex lock;
  std::map<unsigned int, std::string> names;  // guarded by lock
};

major_registry &majors() {
  static major_registry *m = new major_registry;
  return *m;
}

void free_disk(struct gendisk *disk) {
  percpu_ref_exit(&disk->bio_pins);
  // Starts at 1 because slot 0 points at part0, which is inside the disk and not a separate
  // allocation.
  for (int i = 1; i < disk->minors; i++)
    delete disk->part_tbl[i];
  delete[] disk->part_tbl;
  if (disk->queue_held)
    blk_put_queue(disk->queue);
  delete disk;
}

// The last bio pinned through the killed bio_pins is gone.
void disk_pins_release(struct percpu_ref *ref) {
  // Gives back the reference device_add_disk took before reviving the pins. This can free the
  // disk, and ref with it.
  put_disk(container_of(ref, struct gendisk, bio_pins));
}

struct hd_struct *part_lookup(struct gendisk *disk, int partno) {
  // Mirrors the allocation: a disk with 0 minors still has slot 0 for the whole disk.
  int slots = disk->minors > 0 ? disk->minors : 1;
  if (partno < 0 || partno >= slots)
    return nullptr;
  return __atomic_load_n(&disk->part_tbl[partno], __ATOMIC_ACQUIRE);
}

}  // namespace

// ---- Disks ----

struct gendisk *__alloc_disk_node(int minors, int node_id, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  if (minors < 0 || minors > (int)MINORMASK + 1)
    return nullptr;
  if (alloc_should_fail(ALLOC_KMALLOC, nullptr))
    return nullptr;
  struct gendisk *disk = new (std::nothrow) gendisk();
  if (!disk)
    return nullptr;
  int slots = minors > 0 ? minors : 1;
  disk->part_tbl = new (std::nothrow) struct hd_struct *[slots]();
  if (!disk->part_tbl) {
    delete disk;
    return nullptr;
  }
  // Starts dead, hence at zero, so that the first device_add_disk finds no pins left and brings
  // them to life.
  if (percpu_ref_init(&disk->bio_pins, disk_pins_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL)) {
    delete[] disk->part_tbl;
    delete disk;
    return nullptr;
  }
  disk->minors = minors;
  disk->node_id = node_id;
  disk->part_tbl[0] = &disk->part0;
  atomic_set(&disk->refcount, 1);
  return disk;
}

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
                                SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  // The sum start + len may wrap, which the third test catches before the capacity check relies on
  // it. Ending exactly at the capacity is allowed: with 1000 sectors, 500 + 500 passes and 500 +
  // 501 does not.
  if (partno < 1 || partno >= disk->minors || len == 0 || start + len < start ||
      start + len > get_capacity(disk))
    return (struct hd_struct *)ERR_PTR(-EINVAL);
  if (alloc_should_fail(ALLOC_KMALLOC, nullptr))
    return (struct hd_struct *)ERR_PTR(-ENOMEM);
  // Allocated before taking the spinlock, since an allocation may sleep.
  struct hd_struct *part = new (std::nothrow) hd_struct();
  if (!part)
    return (struct hd_struct *)ERR_PTR(-ENOMEM);
  part->start_sect = start;
  part->nr_sects = len;
  part->partno = partno;

  block_registry &r = blk_registry();
  spin_lock(&r.lock);
  for (int i = 1; i < disk->minors; i++) {
    struct hd_struct *other = disk->part_tbl[i];
    // Ranges exclude their end. Beside a partition covering 0 to 500, a start of 400 with length
    // 200 collides (400 < 500 and 0 < 600), while a start of 500 does not.
    if (other && (i == partno || (start < other->start_sect + other->nr_sects &&
                                  other->start_sect < start + len))) {
      spin_unlock(&r.lock);
      delete part;
      return (struct hd_struct *)ERR_PTR(-EBUSY);
    }
  }
  // On a disk not yet up the number stays 0, and device_add_disk fills it in from the table.
  if (disk_up(disk)) {
    part->devt = MKDEV(disk->major, disk->first_minor + partno);
    r.devs[part->devt] = {disk, partno};
  }
  // Stored last, with release order: part_lookup reads the slot without the lock and must find a
  // complete record.
  __atomic_store_n(&disk->part_tbl[partno], part, __ATOMIC_RELEASE);
  spin_unlock(&r.lock);
  return part;
}

struct hd_struct *disk_get_part(struct gendisk *disk, int partno) {
  return part_lookup(disk, partno);
}

void device_add_disk(struct device *parent, struct gendisk *disk, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  (void)parent;
  block_registry &r = blk_registry();
  dev_t devt = MKDEV(disk->major, disk->first_minor);
  spin_lock(&r.lock);
  // Checked before any reference is taken, so a refused add leaves the disk's counts as they were.
  if (disk_up(disk) || r.devs.count(devt)) {
    spin_unlock(&r.lock);
    printk(KERN_ERR "device_add_disk: %s: device number %u:%u already in use\n", disk->disk_name,
           MAJOR(devt), MINOR(devt));
    return;
  }
  // queue_held outlasts del_gendisk, so adding the disk again takes no second queue reference;
  // free_disk drops the single one.
  if (disk->queue && !disk->queue_held) {
    atomic_inc(&disk->queue->refcount);
    disk->queue_held = true;
  }
  // The registration holds the disk until del_gendisk.
  atomic_inc(&disk->refcount);
  // Bios pinned before an earlier del_gendisk may still hold the killed pins: until they are
  // gone, the new bios take ordinary references.
  if (percpu_ref_is_zero(&disk->bio_pins)) {
    // Taken before the pins go live, so that they never exist without a reference behind them.
    atomic_inc(&disk->refcount);
    percpu_ref_reinit(&disk->bio_pins);
  }
  disk->part0.devt = devt;
  r.devs[devt] = {disk, 0};
  for (int i = 1; i < disk->minors; i++) {
    struct hd_struct *part = disk->part_tbl[i];
    if (!part)
      continue;
    part->devt = MKDEV(disk->major, disk->first_minor + i);
    r.devs[part->devt] = {disk, i};
  }
  // Set last, so whoever sees the disk up through disk_up also sees its device numbers and pins in
  // place.
  __atomic_fetch_or(&disk->flags, GENHD_FL_UP, __ATOMIC_SEQ_CST);
  spin_unlock(&r.lock);
}

void del_gendisk(struct gendisk *disk, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  block_registry &r = blk_registry();
  spin_lock(&r.lock);
  // A repeated delete stops here; otherwise the registration's reference would be dropped twice.
  if (!disk_up(disk)) {
    spin_unlock(&r.lock);
    return;
  }
  __atomic_fetch_and(&disk->flags, ~GENHD_FL_UP, __ATOMIC_SEQ_CST);
  // The pins are already killed if the disk was added again while earlier bios still held them,
  // and they must not be killed twice. The registration's reference keeps the disk alive through
  // the rest of this function.
  if (!percpu_ref_is_dying(&disk->bio_pins))
    percpu_ref_kill(&disk->bio_pins);
  for (auto it = r.devs.begin(); it != r.devs.end();) {
    if (it->second.disk == disk)
      it = r.devs.erase(it);
    else
      ++it;
  }
  bdev_unhash_disk(disk);
  spin_unlock(&r.lock);
  // May free the disk, so it comes after the last use of it.
  put_disk(disk);
}

struct gendisk *get_disk_and_module(struct gendisk *disk) {
  if (disk)
    atomic_inc(&disk->refcount);
  return disk;
}

void put_disk(struct gendisk *disk) {
  if (disk && atomic_dec_and_test(&disk->refcount))
    free_disk(disk);
}

struct gendisk *get_gendisk(dev_t dev, int *partno) {
  block_registry &r = blk_registry();
  struct gendisk *disk = nullptr;
  spin_lock(&r.lock);
  auto it = r.devs.find(dev);
  if (it != r.devs.end()) {
    // Referenced under the lock, so del_gendisk cannot remove the entry and drop the last
    // reference in between. When nothing is found, *partno is left untouched.
    disk = get_disk_and_module(it->second.disk);
    *partno = it->second.partno;
  }
  spin_unlock(&r.lock);
  return disk;
}

dev_t blk_next_devt(dev_t after) {
  block_registry &r = blk_registry();
  dev_t next = 0;
  spin_lock(&r.lock);
  // Strictly above `after`, so passing each result back in walks the devices without repeating
  // one.
  auto it = r.devs.upper_bound(after);
  if (it != r.devs.end())
    next = it->first;
  spin_unlock(&r.lock);
  return next;
}

char *disk_name(struct gendisk *disk, int partno, char *buf) {
  size_t len = strnlen(disk->disk_name, DISK_NAME_LEN - 1);
  std::string name(disk->disk_name, len);
  if (partno) {
    // The 'p' keeps the partition number apart from a name ending in a digit: "nvme0n1" gives
    // "nvme0n1p1", "sda" gives "sda1".
    if (len && isdigit((unsigned char)name[len - 1]))
      name += 'p';
    name += std::to_string(partno);
  }
  // buf needs room for BDEVNAME_SIZE bytes; a longer result is cut to fit.
  snprintf(buf, BDEVNAME_SIZE, "%s", name.c_str());
  return buf;
}

// ---- Majors ----

int register_blkdev(unsigned int major, const char *name, SNX_CALL_SITE_DEF) {
  major_registry &m = majors();
  mutex_lock(&m.lock, call_file, call_line);
  int ret = 0;
  if (major == 0) {
    unsigned int index;
    // Reaches 0 only when 1 to 254 are all taken; with just 254 taken, the result is 253.
    for (index = 254; index > 0; index--) {
      if (!m.names.count(index))
        break;
    }
    if (index == 0) {
      printk(KERN_WARNING "register_blkdev: failed to get major for %s\n", name);
      ret = -EBUSY;
    } else {
      m.names[index] = name;
      ret = (int)index;
    }
  } else if (major >= BLKDEV_MAJOR_MAX) {
    printk(KERN_ERR
           "register_blkdev: major requested (%u) is greater than the maximum (%u) for %s\n",
           major, BLKDEV_MAJOR_MAX - 1, name);
    ret = -EINVAL;
  } else if (m.names.count(major)) {
    printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
    ret = -EBUSY;
  } else {
    m.names[major] = name;
  }
  mutex_unlock(&m.lock);
  return ret;
}

void unregister_blkdev(unsigned int major, const char *name, SNX_CALL_SITE_DEF) {
  major_registry &m = majors();
  mutex_lock(&m.lock, call_file, call_line);
  auto it = m.names.find(major);
  if (it == m.names.end() || it->second != name)
    printk(KERN_WARNING "unregister_blkdev: major %u is not registered as %s\n", major, name);
  else
    m.names.erase(it);
  mutex_unlock(&m.lock);
}

const char *blkdev_major_name(unsigned int major, char *buf, size_t len) {
  major_registry &m = majors();
  mutex_lock(&m.lock);
  auto it = m.names.find(major);
  const char *ret = nullptr;
  if (it != m.names.end()) {
    // Copied out under the lock, because unregister_blkdev may destroy the stored string once it
    // is released.
    snprintf(buf, len, "%s", it->second.c_str());
    ret = buf;
  }
  mutex_unlock(&m.lock);
  return ret;
}

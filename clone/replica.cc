#include "clone/replica.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"

#define CLONE_MAJOR 121
#define CLONE_NAME "clone"

struct blkdev_replica *replicas[SNX_REPLICAS];
atomic_t clone_count;
struct rw_semaphore rw_mutex;

struct device_users *device_users_head;
atomic_t device_users_count;
DEFINE_SPINLOCK(device_users_lock);

// Whether block major 121 is ours now. A creation that fails before its replica is counted must
// give the major back, or the next first creation could not register it again. Guarded by
// rw_mutex (written with it held for writing).
static bool clone_major_registered;

const struct block_device_operations clone_bd_op = {
    .open = clone_open_blkdev,
    .release = clone_close_blkdev_void,
    .ioctl = clone_ioctl,
    .compat_ioctl = nullptr,
    .owner = nullptr,
};

// The request path reads the table without rw_mutex; slots are published and cleared whole.
static struct blkdev_replica *replica_slot(int id) {
  return __atomic_load_n(&replicas[id], __ATOMIC_ACQUIRE);
}

static void set_replica_slot(int id, struct blkdev_replica *clone) {
  __atomic_store_n(&replicas[id], clone, __ATOMIC_RELEASE);
}

// Caller holds rw_mutex for writing. May sleep.
static void clone_unregister_locked(void) {
  if (atomic_read(&clone_count) == 0 && clone_major_registered) {
    unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
    clone_major_registered = false;
  }
}

// Never sleeps. Without rw_mutex the answer holds only while creations are kept out otherwise
// (the start command's workLock).
int next_replica(void) {
  int i;

  for (i = 1; i < SNX_REPLICAS; i++) {
    if (!replica_slot(i))
      return i;
  }
  return SNX_REPLICAS;
}

// Caller holds rw_mutex for writing, with no replica left. May sleep.
int clone_init(void) {
  int ret;

  for (int i = 0; i < SNX_REPLICAS; i++)
    set_replica_slot(i, nullptr);
  if (clone_major_registered)
    return 0;
  ret = register_blkdev(CLONE_MAJOR, CLONE_NAME);
  if (ret)
    return ret;
  clone_major_registered = true;
  return 0;
}

// May sleep; takes rw_mutex.
void clone_exit(void) {
  down_write(&rw_mutex);
  clone_unregister_locked();
  up_write(&rw_mutex);
}

// Caller holds rw_mutex for writing. May sleep.
int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs) {
  struct blkdev_replica *clone;
  int i;

  might_sleep();
  (void)q;
  i = next_replica();
  if (i >= SNX_REPLICAS)
    return -ENOMEM;
  clone = (struct blkdev_replica *)kzalloc(sizeof(*clone), GFP_KERNEL);
  if (!clone)
    return -ENOMEM;
  new (&clone->open_mutex) struct mutex;
  clone->bdev = bdget(dev);
  if (!clone->bdev) {
    printk(KERN_ERR "%s: ERROR: %s: bdget(dev) == NULL!\n", "snx", "new_replica");
    goto fail;
  }
  clone->disk = alloc_disk(1);
  if (!clone->disk) {
    printk(KERN_ERR "%s: ERROR: %s: clone->disk == NULL!\n", "snx", "new_replica");
    goto fail;
  }
  clone->q = blk_alloc_queue(GFP_KERNEL);
  if (!clone->q) {
    printk(KERN_ERR "%s: ERROR: %s: clone->q == NULL!\n", "snx", "new_replica");
    goto fail;
  }
  clone->q->queuedata = clone;
  clone->disk->private_data = clone;
  clone->dev = dev;
  clone->cs = cs;
  clone->owner = current->tgid;
  clone->nr_sects = cs->part.nr_sects;
  mutex_init(&clone->open_mutex);
  atomic_set(&clone->users, 0);
  atomic_set(&clone->users_cdp, 0);
  atomic_set(&clone->sd, 0);
  atomic_inc(&clone_count);
  set_replica_slot(i, clone);
  return i;

fail:
  if (clone->disk)
    put_disk(clone->disk);
  if (clone->bdev)
    bdput(clone->bdev);
  clone->open_mutex.~mutex();
  kfree(clone);
  return -ENOMEM;
}

// Caller holds rw_mutex for writing. May sleep.
void destroy_replica(int id) {
  struct blkdev_replica *clone;

  might_sleep();
  if (id < 0 || id >= SNX_REPLICAS)
    return;
  clone = replica_slot(id);
  if (!clone)
    return;
  if (clone->disk) {
    // Bios already inside virt_request finish before the queue dies; those that come later,
    // and any I/O of a holder that still has the device open, end with an I/O error.
    del_gendisk(clone->disk);
    blk_cleanup_queue(clone->q);
    put_disk(clone->disk);
  } else if (clone->q) {
    blk_cleanup_queue(clone->q);
  }
  if (clone->bdev)
    bdput(clone->bdev);
  set_replica_slot(id, nullptr);
  clone->open_mutex.~mutex();
  kfree(clone);
  atomic_dec(&clone_count);
  clone_unregister_locked();
}

// May sleep; takes rw_mutex for writing.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf) {
  struct block_device *bdev;
  struct gendisk *origin;
  struct blkdev_replica *clone;
  struct request_queue *q;
  int id;

  might_sleep();
  down_write(&rw_mutex);
  if (atomic_read(&clone_count) == 0 && clone_init()) {
    printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n", "snx");
    up_write(&rw_mutex);
    return -1;
  }
  bdev = bdget(dev);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n", "snx", MAJOR(dev),
           MINOR(dev));
    id = -1;
    goto out;
  }
  origin = bdev->bd_disk;
  if (!origin) {
    printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", "snx", MAJOR(dev),
           MINOR(dev));
    id = -1;
    goto out_put;
  }
  if (!origin->queue) {
    printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", "snx", MAJOR(dev), MINOR(dev));
    id = -1;
    goto out_put;
  }
  id = new_replica(dev, origin->queue, cs);
  if (id < 1) {
    printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n", "snx",
           MAJOR(dev), MINOR(dev));
    goto out_put;
  }
  clone = replica_slot(id);
  if (!clone) {
    printk(KERN_ERR "%s: ERROR: %s: !replicas[clone_id]\n", "snx", "init_replica");
    destroy_replica(id);
    printk(KERN_ERR "%s: ERROR: could initialize replica for device!\n", "snx");
    id = -1;
    goto out_put;
  }

  // One block per request, one page-sized segment that never straddles a page: virt_request
  // cuts what is left at block boundaries.
  q = clone->q;
  blk_queue_make_request(q, mrf);
  blk_set_default_limits(&q->limits);
  q->limits.max_hw_sectors = 8;
  q->limits.max_sectors = 8;
  q->limits.max_segments = 1;
  q->limits.max_segment_size = 4096;
  q->limits.max_integrity_segments = 0;
  q->limits.max_discard_segments = 0;
  blk_queue_virt_boundary(q, 4095);
  blk_queue_segment_boundary(q, 4095);
  blk_queue_dma_alignment(q, 4095);
  blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);

  clone->disk->major = CLONE_MAJOR;
  clone->disk->first_minor = id;
  clone->disk->minors = 1;
  clone->disk->fops = &clone_bd_op;
  clone->disk->queue = q;
  clone->disk->flags |= GENHD_FL_NO_PART_SCAN;
  set_capacity(clone->disk, clone->nr_sects);
  snprintf(clone->disk->disk_name, DISK_NAME_LEN, "snx%d", id);
  add_disk(clone->disk);

out_put:
  bdput(bdev);
out:
  if (id < 1)
    clone_unregister_locked();
  up_write(&rw_mutex);
  return id;
}

// May sleep; takes rw_mutex for writing, so that no open or lookup sees a half-removed device.
int blkdev_shutdown(int clone_id) {
  struct blkdev_replica *clone;
  int sd, users, users_cdp;
  dev_t dev;

  might_sleep();
  if (clone_id < 0 || clone_id >= SNX_REPLICAS)
    return 0;
  down_write(&rw_mutex);
  clone = replica_slot(clone_id);
  if (!clone) {
    up_write(&rw_mutex);
    return 0;
  }
  mutex_lock(&clone->open_mutex);
  sd = atomic_inc_return(&clone->sd);
  users = atomic_read(&clone->users);
  if (users > 0) {
    users_cdp = atomic_read(&clone->users_cdp);
    dev = clone->dev;
    printk(KERN_INFO "%s: INFO: Shutdown request %d on snx%d with %d users and %d cdp users.\n",
           "snx", sd, clone_id, users, users_cdp);
    mutex_unlock(&clone->open_mutex);
    up_write(&rw_mutex);
    kprint_device_users(dev);
    return -EBUSY;
  }
  if (clone->disk) {
    del_gendisk(clone->disk);
    // Closes of holders still to come (cdp processes) are matched against it.
    clone->shut_disk = clone->disk;
  }
  if (clone->q) {
    blk_cleanup_queue(clone->q);
    clone->q = nullptr;
  }
  if (clone->disk) {
    put_disk(clone->disk);
    clone->disk = nullptr;
  }
  mutex_unlock(&clone->open_mutex);
  up_write(&rw_mutex);
  return 0;
}

// May sleep; takes rw_mutex for writing.
int blkdev_unclone(int clone_id) {
  might_sleep();
  down_write(&rw_mutex);
  destroy_replica(clone_id);
  up_write(&rw_mutex);
  return 0;
}

// Without rw_mutex: the caller relies on the replica outliving its use. Never sleeps.
struct blkdev_replica *get_blkdev_replica(int clone_id) {
  if (clone_id < 0 || clone_id >= SNX_REPLICAS)
    return nullptr;
  return replica_slot(clone_id);
}

// May sleep; takes rw_mutex for reading.
struct request_queue *get_clone_queue(int clone_id) {
  struct blkdev_replica *clone;
  struct request_queue *q = nullptr;

  if (clone_id < 0 || clone_id >= SNX_REPLICAS)
    return nullptr;
  down_read(&rw_mutex);
  clone = replica_slot(clone_id);
  if (clone)
    q = clone->q;
  up_read(&rw_mutex);
  return q;
}

// May sleep; takes rw_mutex for reading.
sector_t get_sects(int clone_id) {
  struct blkdev_replica *clone;
  sector_t sects = 0;

  if (clone_id < 0 || clone_id >= SNX_REPLICAS)
    return 0;
  down_read(&rw_mutex);
  clone = replica_slot(clone_id);
  if (clone)
    sects = clone->nr_sects;
  up_read(&rw_mutex);
  return sects;
}

// Whether the calling task is the owner process or one of its descendants. Never sleeps.
static bool owner_or_descendant(pid_t owner) {
  struct task_struct *t = current;

  // The idle task (pid 0) is its own parent and ends every chain.
  while (t && t->pid != 0) {
    if (t->tgid == owner)
      return true;
    t = t->parent;
  }
  return false;
}

// Runs under the block device's bd_mutex. May sleep; takes rw_mutex for reading.
int clone_open_blkdev(struct block_device *bdev, fmode_t mode) {
  struct blkdev_replica *clone = nullptr;
  dev_t devt = bdev->bd_dev;
  int ret;

  might_sleep();
  down_read(&rw_mutex);
  if (MAJOR(devt) == CLONE_MAJOR && MINOR(devt) != 0 && MINOR(devt) < SNX_REPLICAS)
    clone = replica_slot((int)MINOR(devt));
  if (!clone) {
    up_read(&rw_mutex);
    printk(KERN_INFO "%s: INFO: Open without clone!\n", "snx");
    return -ENODEV;
  }
  if (bdev->bd_disk != clone->disk) {
    // Shut down (or replaced) since this block device was looked up: the caller retries the
    // open, which then fails to find the device.
    up_read(&rw_mutex);
    printk(KERN_INFO "%s: INFO: Open where disk do not match!\n", "snx");
    return -ERESTARTSYS;
  }
  if (bdev->bd_disk->private_data != clone) {
    up_read(&rw_mutex);
    printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", "snx");
    return -1;
  }
  if (!owner_or_descendant(clone->owner)) {
    up_read(&rw_mutex);
    printk(KERN_INFO "%s: INFO: denying open on pid: %d, comm: %s\n", "snx", current->tgid,
           current->comm);
    return -1;
  }
  ret = mutex_lock_interruptible(&clone->open_mutex);
  if (ret) {
    up_read(&rw_mutex);
    return ret;
  }
  inc_device_users(clone->dev);
  if (is_cdp_process())
    atomic_inc(&clone->users_cdp);
  else
    atomic_inc(&clone->users);
  mutex_unlock(&clone->open_mutex);
  up_read(&rw_mutex);
  return 0;
}

// Runs under the block device's bd_mutex, possibly long after the device was shut down or
// freed: the disk stays alive while its holder has it, but the replica may be gone, or its slot
// may hold a newer device of the same minor. May sleep; takes rw_mutex for reading.
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode) {
  struct blkdev_replica *clone = nullptr;

  might_sleep();
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: close without disk!\n", "snx");
    return;
  }
  down_read(&rw_mutex);
  if (disk->first_minor >= 0 && disk->first_minor < SNX_REPLICAS)
    clone = replica_slot(disk->first_minor);
  if (!clone || (clone->disk != disk && clone->shut_disk != disk)) {
    up_read(&rw_mutex);
    printk(KERN_ERR "%s: ERROR: Close without clone!\n", "snx");
    return;
  }
  dec_device_users(clone->dev);
  if (is_cdp_process())
    atomic_dec(&clone->users_cdp);
  else
    atomic_dec(&clone->users);
  up_read(&rw_mutex);
}

int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) {
  return 0;
}

// May sleep (allocation).
void inc_device_users(dev_t dev) {
  struct device_users *du, *pos;
  unsigned long flags;
  pid_t pid = current->tgid;

  might_sleep();
  du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
  if (!du) {
    printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n", "snx",
           MINOR(dev), pid, current->comm);
    return;
  }
  atomic_inc(&device_users_count);
  spin_lock_irqsave(&device_users_lock, flags);
  for (pos = device_users_head; pos; pos = pos->next) {
    if (pos->dev == dev && pos->pid == pid) {
      pos->count++;
      break;
    }
  }
  if (!pos) {
    du->dev = dev;
    du->pid = pid;
    get_task_comm(du->comm, current);
    du->count = 1;
    du->next = device_users_head;
    device_users_head = du;
    du = nullptr;
  }
  spin_unlock_irqrestore(&device_users_lock, flags);
  kfree(du);
}

// Never sleeps.
void dec_device_users(dev_t dev) {
  struct device_users **link, *gone = nullptr;
  unsigned long flags;
  pid_t pid = current->tgid;

  spin_lock_irqsave(&device_users_lock, flags);
  for (link = &device_users_head; *link; link = &(*link)->next) {
    struct device_users *du = *link;

    if (du->dev != dev || du->pid != pid)
      continue;
    // Only an open that was recorded was counted: the count sizes the listing buffer.
    atomic_dec(&device_users_count);
    if (--du->count == 0) {
      *link = du->next;
      gone = du;
    }
    break;
  }
  spin_unlock_irqrestore(&device_users_lock, flags);
  kfree(gone);
}

// Lists every record, whatever its device: who holds a device that refuses to shut down is the
// question. May sleep (allocation).
void kprint_device_users(dev_t dev) {
  struct device_users *buf, *pos;
  unsigned long flags;
  int room, n = 0;

  might_sleep();
  (void)dev;
  room = atomic_read(&device_users_count);
  if (room <= 0)
    return;
  buf = (struct device_users *)kmalloc_array((size_t)room, sizeof(*buf), GFP_KERNEL);
  if (!buf) {
    printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n", "snx");
    return;
  }
  spin_lock_irqsave(&device_users_lock, flags);
  for (pos = device_users_head; pos && n < room; pos = pos->next)
    buf[n++] = *pos;
  spin_unlock_irqrestore(&device_users_lock, flags);
  for (int i = 0; i < n; i++)
    printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", "snx", MINOR(buf[i].dev),
           buf[i].pid, buf[i].comm, (unsigned long long)buf[i].count);
  kfree(buf);
}

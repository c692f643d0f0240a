#include "mrf/mrf.h"

#include "platform/hash.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/super.h"

static const char module_name[] = "snx";

DEFINE_SPINLOCK(mrf_mapping_lock);
struct list_head *mrf_hash;

static struct list_head *mrf_bucket(int major, int minor) {
  u32 dev = (u32)MKDEV(major, minor);

  return &mrf_hash[hash_64((u64)dev, MRF_HASH_BITS)];
}

int init_mrf_hash() {
  struct list_head *table;

  might_sleep();
  table = (struct list_head *)kzalloc(MRF_HASH_SIZE * sizeof(*table), GFP_KERNEL);
  if (!table)
    return 0;
  for (int i = 0; i < MRF_HASH_SIZE; i++)
    INIT_LIST_HEAD(&table[i]);
  mrf_hash = table;
  return 1;
}

void free_mrf_hash() {
  struct saved_mrf *smrf, *n;
  unsigned long flags;

  might_sleep();
  if (!mrf_hash)
    return;
  // An entry still mapped here belongs to a session that failed to unhook; detached, its later
  // removal does not write into the freed heads.
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  for (int i = 0; i < MRF_HASH_SIZE; i++) {
    list_for_each_entry_safe(smrf, n, &mrf_hash[i], list) {
      list_del_init(&smrf->list);
    }
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  kfree(mrf_hash);
  mrf_hash = NULL;
}

// Caller holds mrf_mapping_lock.
static struct saved_mrf *find_smrf_locked(int major, int minor) {
  struct saved_mrf *smrf;

  if (!mrf_hash)
    return NULL;
  list_for_each_entry(smrf, mrf_bucket(major, minor), list) {
    if (smrf->major == major && smrf->minor == minor)
      return smrf;
  }
  return NULL;
}

struct saved_mrf *find_smrf(struct gendisk *disk) {
  struct saved_mrf *smrf;
  unsigned long flags;

  if (!disk) {
    printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", module_name);
    return NULL;
  }
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  smrf = find_smrf_locked(disk->major, disk->first_minor);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return smrf;
}

struct saved_mrf *get_smrf(struct gendisk *disk) {
  struct saved_mrf *smrf;

  might_sleep();
  smrf = find_smrf(disk);
  if (!smrf) {
    if (!disk)
      return NULL;
    smrf = (struct saved_mrf *)kzalloc(sizeof(*smrf), GFP_KERNEL);
    if (!smrf) {
      printk(KERN_ERR "%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n", module_name,
             (unsigned long)sizeof(*smrf));
      return NULL;
    }
    smrf->major = disk->major;
    smrf->minor = disk->first_minor;
    INIT_LIST_HEAD(&smrf->list);
  }
  atomic_inc(&smrf->count);
  return smrf;
}

void grab_smrf(struct saved_mrf *smrf) {
  atomic_inc(&smrf->count);
}

// Takes the entry out of its bucket; an unlisted entry is left as it is. Caller holds no
// spinlock.
static void unlist_smrf(struct saved_mrf *smrf) {
  spin_lock(&mrf_mapping_lock);
  list_del_init(&smrf->list);
  spin_unlock(&mrf_mapping_lock);
}

void put_smrf(struct saved_mrf *smrf) {
  if (!smrf || !atomic_dec_and_test(&smrf->count))
    return;
  if (atomic_read(&smrf->users) > 0) {
    printk(KERN_ERR "%s: ERROR: Freeing of smrf while users, will not allow!\n", module_name);
    return;
  }
  if (atomic_read(&smrf->mapped) > 0) {
    printk(KERN_ERR "%s: ERROR: Freeing of smrf while mapped, will not allow!\n", module_name);
    return;
  }
  // Unmapped entries have left the table already; this keeps a freed one out of reach whatever
  // path led here.
  unlist_smrf(smrf);
  kfree(smrf);
}

void inc_mapped(struct saved_mrf *smrf) {
  if (smrf)
    atomic_inc(&smrf->mapped);
}

// Puts the entry at the head of its bucket unless it is listed already. Caller holds no
// spinlock.
static void list_smrf(struct saved_mrf *smrf) {
  struct saved_mrf *pos;
  unsigned long flags;
  struct list_head *bucket;
  bool listed = false;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  if (mrf_hash) {
    bucket = mrf_bucket(smrf->major, smrf->minor);
    list_for_each_entry(pos, bucket, list) {
      if (pos == smrf) {
        listed = true;
        break;
      }
    }
    if (!listed)
      list_add(&smrf->list, bucket);
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF) {
  struct request_queue *q;
  struct gendisk *disk;
  unsigned long flags;

  might_sleep();
  if (!smrf) {
    printk(KERN_ERR "%s: ERROR: Starting mapping with no smrf!\n", module_name);
    return 1;
  }
  if (!newMRF) {
    printk(KERN_ERR "%s: ERROR: Starting mappig to NULL!.\n", module_name);
    return 1;
  }
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No block device!\n", module_name);
    return 1;
  }
  // The hook sits on the whole disk's queue: partitions have no queue of their own.
  if (bdev->bd_contains && bdev->bd_contains != bdev) {
    printk(KERN_INFO "%s: INFO: Using parent block device for mapping.\n", module_name);
    bdev = bdev->bd_contains;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", module_name);
    return 1;
  }
  q = disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No queue!\n", module_name);
    return 1;
  }
  if (disk->major != smrf->major || disk->first_minor != smrf->minor) {
    // clang-format off
    printk(KERN_WARNING "%s: INFO: Starting mapping MRF with mismatched device numbers (%llu,%llu) -> (%d,%d).\n",
           module_name, (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
           smrf->major, smrf->minor);
    // clang-format on
  }

  // Listed before the hook goes live: the hook looks the entry up for every bio it sees, and a
  // bio finding none would fail.
  list_smrf(smrf);

  // A bio that read the old function just before the swap would run it after: with the queue
  // frozen around the swap, every bio from here on meets the hook.
  blk_mq_freeze_queue(q);
  spin_lock_irqsave(q->queue_lock, flags);
  if (q->make_request_fn == newMRF) {
    printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", module_name);
  } else {
    if (atomic_read(&smrf->mapped)) {
      if (smrf->omrf != newMRF)
        printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n", module_name);
      printk(KERN_INFO "%s: INFO: Restarting mapping.\n", module_name);
    } else {
      printk(KERN_INFO "%s: INFO: Starting mapping.\n", module_name);
    }
    WRITE_ONCE(smrf->mrf, q->make_request_fn);
    q->make_request_fn = newMRF;
    smrf->omrf = newMRF;
  }
  spin_unlock_irqrestore(q->queue_lock, flags);
  blk_mq_unfreeze_queue(q);

  atomic_inc(&smrf->mapped);
  return 0;
}

void bdev_flush_all(struct gendisk *disk) {
  struct block_device *bdev;

  might_sleep();
  printk(KERN_INFO "%s: INFO: Flushing devices (%llu,%llu)->(%llu)\n", module_name,
         (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
         (unsigned long long)(disk->first_minor + disk->minors - 1));
  for (int i = 0; i < disk->minors; i++) {
    bdev = bdget(MKDEV(disk->major, disk->first_minor + i));
    if (!bdev)
      continue;
    fsync_bdev(bdev);
    bdput(bdev);
  }
  printk(KERN_INFO "%s: INFO: Done flushing devices.\n", module_name);
}

// Drops one mapping unless none is counted: the count of installed hooks never goes negative,
// so an unset after a start that never hooked leaves later mappings counted right. Returns the
// mappings left.
static int drop_mapping(struct saved_mrf *smrf) {
  int mapped = atomic_read(&smrf->mapped);

  while (mapped > 0) {
    int seen = atomic_cmpxchg(&smrf->mapped, mapped, mapped - 1);
    if (seen == mapped)
      return mapped - 1;
    mapped = seen;
  }
  return 0;
}

int unset_mrf(struct saved_mrf *smrf) {
  struct block_device *bdev;
  struct request_queue *q;
  struct gendisk *disk;
  unsigned long flags;

  might_sleep();
  if (!smrf)
    return 0;
  if (drop_mapping(smrf) > 0)
    return 0;

  printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", module_name, smrf->major, smrf->minor);
  // Whatever happens to the disk, an entry without mappings leaves the table before anyone can
  // drop the last reference and free it.
  bdev = bdget(MKDEV(smrf->major, smrf->minor));
  if (!bdev) {
    printk(KERN_WARNING "%s: INFO: Could not find (%d,%d) for unmapping!\n", module_name,
           smrf->major, smrf->minor);
    unlist_smrf(smrf);
    return 0;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", module_name, smrf->major,
           smrf->minor);
    unlist_smrf(smrf);
    bdput(bdev);
    return 1;
  }
  q = disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Could not get device queue for (%d,%d)!\n", module_name,
           smrf->major, smrf->minor);
    unlist_smrf(smrf);
    bdput(bdev);
    return 1;
  }

  // No bio may still be inside the hook once the entry leaves the table and its sessions go:
  // the hook would find no saved function and fail the write, or record it into a freed
  // tracking session.
  blk_mq_freeze_queue(q);
  spin_lock_irqsave(q->queue_lock, flags);
  if (q->make_request_fn != smrf->omrf)
    printk(KERN_INFO
           "%s: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n",
           module_name, smrf->major, smrf->minor);
  else
    q->make_request_fn = smrf->mrf;
  spin_unlock_irqrestore(q->queue_lock, flags);
  blk_mq_unfreeze_queue(q);

  bdev_flush_all(disk);

  unlist_smrf(smrf);
  bdput(bdev);
  return 0;
}

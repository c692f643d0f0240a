#include "host/disk.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/shard_count.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/wait.h"

struct sim_error_rule {
  int handle;
  int direction;
  sector_t start, sectors;
  blk_status_t status;
};

struct sim_disk {
  int index;
  struct gendisk *disk;
  struct request_queue *queue;
  std::unique_ptr<sim_disk_backend> backend;
  struct sim_disk_config config;

  std::mutex errors_lock;
  std::vector<sim_error_rule> errors;  // guarded by errors_lock
  int next_handle = 1;                 // guarded by errors_lock
  std::atomic<bool> has_errors{false};

  // Counted by every submitter: in shards, so that threads submitting to one disk at once do
  // not take a shared line from each other at every request, as the kernel's per-CPU disk
  // statistics do not.
  struct shard_count reads, writes, flushes, discards, write_zeroes;
  struct shard_count sectors_read, sectors_written, rejected, injected;
};

namespace {

// The driver's disks by index. A slot stays taken while its disk is being torn down, so that
// its device numbers are not handed out again before they are free.
struct sim_disk_table {
  struct mutex lock;
  struct sim_disk *disks[SIM_DISK_MAX] = {};  // guarded by lock
  bool dying[SIM_DISK_MAX] = {};              // guarded by lock
  int count = 0;                              // guarded by lock: slots taken
};

sim_disk_table &table() {
  static sim_disk_table *t = new sim_disk_table;
  return *t;
}

const struct block_device_operations sim_disk_fops = {};

// Whether the bio fits what the queue declares it accepts.
bool sim_bio_fits(struct request_queue *q, struct bio *bio) {
  const struct queue_limits *lim = &q->limits;
  unsigned int lbs = lim->logical_block_size;
  if ((bio->bi_iter.bi_sector << 9) % lbs || bio->bi_iter.bi_size % lbs)
    return false;
  unsigned int op = bio_op(bio);
  if (op == REQ_OP_DISCARD)
    return bio_sectors(bio) <= lim->max_discard_sectors;
  if (op == REQ_OP_WRITE_ZEROES)
    return bio_sectors(bio) <= lim->max_write_zeroes_sectors;
  if (bio_sectors(bio) > lim->max_hw_sectors)
    return false;
  unsigned int segments = 0;
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) {
    if (bv.bv_len > lim->max_segment_size)
      return false;
    segments++;
  }
  return segments <= lim->max_segments;
}

// The status of the first injected error the bio runs into, or BLK_STS_OK.
blk_status_t sim_injected_status(struct sim_disk *d, struct bio *bio) {
  if (!d->has_errors.load() || !bio_sectors(bio))
    return BLK_STS_OK;
  int direction = bio_data_dir(bio);
  sector_t start = bio->bi_iter.bi_sector, end = bio_end_sector(bio);
  std::lock_guard<std::mutex> guard(d->errors_lock);
  for (const sim_error_rule &rule : d->errors) {
    if (rule.direction == direction && start < rule.start + rule.sectors && rule.start < end)
      return rule.status;
  }
  return BLK_STS_OK;
}

// The request function of every simulated disk. Runs in the submitter's context.
blk_qc_t sim_make_request(struct request_queue *q, struct bio *bio) {
  struct sim_disk *d = (struct sim_disk *)q->queuedata;
  if (!sim_bio_fits(q, bio)) {
    shard_count_add(&d->rejected, 1);
    printk(KERN_ERR "%s: request at sector %llu of %u bytes exceeds the queue limits\n",
           d->disk->disk_name, (unsigned long long)bio->bi_iter.bi_sector, bio->bi_iter.bi_size);
    bio_io_error(bio);
    return BLK_QC_T_NONE;
  }
  blk_status_t injected = sim_injected_status(d, bio);
  if (injected) {
    shard_count_add(&d->injected, 1);
    bio->bi_status = injected;
    bio_endio(bio);
    return BLK_QC_T_NONE;
  }
  switch (bio_op(bio)) {
    case REQ_OP_READ:
      shard_count_add(&d->reads, 1);
      shard_count_add(&d->sectors_read, bio_sectors(bio));
      break;
    case REQ_OP_WRITE:
      if (bio->bi_opf & REQ_PREFLUSH)
        shard_count_add(&d->flushes, 1);
      if (bio_sectors(bio)) {
        shard_count_add(&d->writes, 1);
        shard_count_add(&d->sectors_written, bio_sectors(bio));
      }
      break;
    case REQ_OP_DISCARD:
      shard_count_add(&d->discards, 1);
      break;
    case REQ_OP_WRITE_ZEROES:
      shard_count_add(&d->write_zeroes, 1);
      break;
    default:
      bio->bi_status = BLK_STS_NOTSUPP;
      bio_endio(bio);
      return BLK_QC_T_NONE;
  }
  d->backend->submit(d, bio);
  return BLK_QC_T_NONE;
}

bool sim_config_valid(const struct sim_disk_config &c) {
  unsigned int lbs = c.logical_block_size;
  if (!c.sectors || lbs < 512 || lbs > PAGE_SIZE || (lbs & (lbs - 1)) || !c.max_segments ||
      c.partitions.size() >= SIM_DISK_MINORS)
    return false;
  for (const sim_partition &p : c.partitions) {
    if (!p.sectors || p.start + p.sectors < p.start || p.start + p.sectors > c.sectors)
      return false;
  }
  return true;
}

// Sparse memory in page-sized chunks; absent chunks read as zeros.
//
// The chunks are found through a table of three levels (an entry of the top level per GiB of
// the disk, tables of 512 entries below it, allocated on the first write under them and kept
// until the disk goes), so that a lookup is a few dependent loads and the memory held follows
// what was written, not the disk's size.
//
// The disk's chunks are also kept by stretches of stretch_chunks, the stretches spread over a
// fixed set of stripes, each with its own lock: writers and the driver's copy reads on different
// parts of the disk do not queue behind one another. A writer holds the stripes of the stretches
// it touches, in stripe order, for all of its transfer, and marks each stripe's sequence count
// odd while it changes them. A reader copies without taking a lock and starts again if a
// sequence count it read has moved (or takes the stripes shared after a few tries), so that a
// read sees every write whole and the snapshot device's many small reads from several readers
// at once write no shared cache line. Sanitizer builds read under the stripes' locks, shared,
// so that the tools see the ordering they rely on and no copy reads a chunk a writer frees.
struct sim_memory_backend : sim_disk_backend {
  static constexpr size_t chunk = PAGE_SIZE;
  static constexpr u64 stretch_chunks = 256;
  // Few enough that a request over the whole disk, holding every stripe, stays within the locks
  // a thread may hold at once under ThreadSanitizer.
  static constexpr unsigned int nr_stripes = 32;
  static_assert(nr_stripes <= 64, "a stripe mask has 64 bits");
  static constexpr unsigned int level_shift = 9;
  static constexpr u64 level_entries = 1ULL << level_shift;
  // Chunks carved at once from the host's allocator by a stripe that has none free.
  static constexpr size_t slab_chunks = 16;
  // Optimistic copies a reader tries before it takes its stripes shared, and how long it waits
  // for a writer to finish before each.
  static constexpr int read_tries = 3;
  static constexpr int read_spins = 256;

  struct leaf {
    std::atomic<unsigned char *> chunks[level_entries];  // each set under its stripe's lock
  };
  struct middle {
    std::atomic<struct leaf *> leaves[level_entries];  // set once, by compare-exchange
  };

  struct stripe {
    std::shared_mutex lock;
    // Odd while a writer holding lock changes the stripe's chunks.
    std::atomic<unsigned int> seq{0};
    // Chunks a write of zeros dropped, linked through their first bytes (guarded by lock, held
    // exclusively); never in sanitizer builds, which give chunks back to the host at once.
    unsigned char *free_chunks = nullptr;
    // What is left of the newest slab, and every slab, for when the disk goes (guarded by lock,
    // held exclusively).
    unsigned char *slab_next = nullptr, *slab_end = nullptr;
    std::vector<unsigned char *> slabs;
  };

  sector_t sectors;  // fixed at creation, as is nr_middles
  u64 nr_middles;
  std::unique_ptr<std::atomic<struct middle *>[]> top;  // each set once, by compare-exchange
  stripe stripes[nr_stripes];

  explicit sim_memory_backend(sector_t n)
      : sectors(n),
        nr_middles((((u64)n << 9) / chunk >> (2 * level_shift)) + 1),
        top(new std::atomic<struct middle *>[nr_middles]()) {}

  ~sim_memory_backend() override {
    for (u64 m = 0; m < nr_middles; m++) {
      struct middle *mid = top[m].load(std::memory_order_relaxed);
      if (!mid)
        continue;
      for (auto &slot : mid->leaves) {
        struct leaf *l = slot.load(std::memory_order_relaxed);
        if (!l)
          continue;
        if (!slab_reuses_freed) {
          for (auto &c : l->chunks)
            delete[] c.load(std::memory_order_relaxed);
        }
        delete l;
      }
      delete mid;
    }
    for (stripe &s : stripes) {
      for (unsigned char *slab : s.slabs)
        delete[] slab;
    }
  }

  static unsigned int stripe_of(u64 index) {
    return (unsigned int)(index / stretch_chunks % nr_stripes);
  }

  // The stripes that `len` bytes from byte `pos` touch, as a mask of stripe numbers.
  static u64 stripes_of(u64 pos, u64 len) {
    if (!len)
      return 0;
    u64 first = pos / chunk / stretch_chunks, last = (pos + len - 1) / chunk / stretch_chunks;
    if (last - first + 1 >= nr_stripes)
      return ~0ULL >> (64 - nr_stripes);
    u64 mask = 0;
    for (u64 s = first; s <= last; s++)
      mask |= 1ULL << (s % nr_stripes);
    return mask;
  }

  // The table in `slot`, made when `create` and there is none yet, else NULL. Tables are
  // installed by compare-exchange: a table serves the stretches of several stripes, whose
  // writers may install it at once. Never sleeps (may allocate).
  template <typename Table>
  static Table *table_in(std::atomic<Table *> &slot, bool create) {
    Table *t = slot.load(std::memory_order_acquire);
    if (t || !create)
      return t;
    Table *fresh = new Table();
    if (slot.compare_exchange_strong(t, fresh, std::memory_order_acq_rel))
      return fresh;
    delete fresh;
    return t;
  }

  // The slot of chunk `index`, or NULL when no table holds it yet and `create` is false. Never
  // sleeps (may allocate).
  std::atomic<unsigned char *> *slot_of(u64 index, bool create) {
    struct middle *mid = table_in(top[index >> (2 * level_shift)], create);
    if (!mid)
      return nullptr;
    struct leaf *l = table_in(mid->leaves[(index >> level_shift) & (level_entries - 1)], create);
    if (!l)
      return nullptr;
    return &l->chunks[index & (level_entries - 1)];
  }

  // Chunk `index`, or NULL when it reads as zeros. Never sleeps.
  unsigned char *chunk_at(u64 index) {
    std::atomic<unsigned char *> *slot = slot_of(index, false);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
  }

  // A chunk for stripe `s`, whose contents are undefined. Caller holds s's lock exclusively.
  static unsigned char *chunk_alloc(stripe *s) {
    if (!slab_reuses_freed)
      return new unsigned char[chunk];
    unsigned char *c = s->free_chunks;
    if (c) {
      memcpy(&s->free_chunks, c, sizeof(c));
      return c;
    }
    if (s->slab_next == s->slab_end) {
      s->slabs.reserve(s->slabs.size() + 1);
      s->slab_next = new unsigned char[slab_chunks * chunk];
      s->slab_end = s->slab_next + slab_chunks * chunk;
      s->slabs.push_back(s->slab_next);
    }
    c = s->slab_next;
    s->slab_next += chunk;
    return c;
  }

  // Caller holds s's lock exclusively; the chunk is no longer in the table. A reader may still
  // be copying from it: it sees the stripe's count moved and copies again.
  static void chunk_free(stripe *s, unsigned char *c) {
    if (!slab_reuses_freed) {
      delete[] c;
      return;
    }
    memcpy(c, &s->free_chunks, sizeof(c));
    s->free_chunks = c;
  }

  // Moves `len` bytes from the disk at byte `pos` to `buf`. Caller holds the range's stripes
  // or reads them under their sequence counts.
  void read_range(u64 pos, unsigned char *buf, size_t len) {
    while (len) {
      u64 index = pos / chunk;
      size_t off = pos % chunk, n = std::min(len, chunk - off);
      unsigned char *c = chunk_at(index);
      if (c)
        memcpy(buf, c + off, n);
      else
        memset(buf, 0, n);
      buf += n;
      pos += n;
      len -= n;
    }
  }

  // Moves `len` bytes from `buf` to the disk at byte `pos`; a null `buf` zeroes, dropping the
  // chunks it zeroes whole. Caller holds the range's stripes exclusively.
  void write_range(u64 pos, const unsigned char *buf, size_t len) {
    while (len) {
      u64 index = pos / chunk;
      size_t off = pos % chunk, n = std::min(len, chunk - off);
      stripe *s = &stripes[stripe_of(index)];
      std::atomic<unsigned char *> *slot = slot_of(index, buf != nullptr);
      unsigned char *c = slot ? slot->load(std::memory_order_relaxed) : nullptr;
      if (buf) {
        if (!c) {
          c = chunk_alloc(s);
          if (n != chunk)
            memset(c, 0, chunk);
          slot->store(c, std::memory_order_release);
        }
        memcpy(c + off, buf, n);
        buf += n;
      } else if (c && n == chunk) {
        slot->store(nullptr, std::memory_order_relaxed);
        chunk_free(s, c);
      } else if (c) {
        memset(c + off, 0, n);
      }
      pos += n;
      len -= n;
    }
  }

  // Holds the stripes of a range for one write, exclusively, taken in stripe order, with their
  // sequence counts odd. May sleep.
  struct write_lock {
    sim_memory_backend *b;
    u64 mask;
    write_lock(sim_memory_backend *backend, u64 pos, u64 len)
        : b(backend), mask(stripes_of(pos, len)) {
      for (u64 m = mask; m; m &= m - 1) {
        stripe &s = b->stripes[__builtin_ctzll(m)];
        s.lock.lock();
        s.seq.store(s.seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      }
      std::atomic_thread_fence(std::memory_order_release);
    }
    ~write_lock() {
      for (u64 m = mask; m; m &= m - 1) {
        stripe &s = b->stripes[__builtin_ctzll(m)];
        s.seq.store(s.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        s.lock.unlock();
      }
    }
  };

  // Runs `copy` (which only reads the disk) so that it sees the range's stripes between
  // writes. May sleep.
  template <typename Copy>
  void read_locked(u64 pos, u64 len, Copy &&copy) {
    u64 mask = stripes_of(pos, len);
    if (slab_reuses_freed) {
      unsigned int seqs[nr_stripes];
      for (int t = 0; t < read_tries; t++) {
        bool busy = false;
        for (u64 m = mask; m && !busy; m &= m - 1) {
          unsigned int i = __builtin_ctzll(m);
          busy = !spin_until(
              [&] { return !((seqs[i] = stripes[i].seq.load(std::memory_order_acquire)) & 1); },
              read_spins);
        }
        if (busy)
          continue;
        copy();
        std::atomic_thread_fence(std::memory_order_acquire);
        bool moved = false;
        for (u64 m = mask; m; m &= m - 1) {
          unsigned int i = __builtin_ctzll(m);
          moved |= stripes[i].seq.load(std::memory_order_relaxed) != seqs[i];
        }
        if (!moved)
          return;
      }
    }
    for (u64 m = mask; m; m &= m - 1)
      stripes[__builtin_ctzll(m)].lock.lock_shared();
    copy();
    for (u64 m = mask; m; m &= m - 1)
      stripes[__builtin_ctzll(m)].lock.unlock_shared();
  }

  void submit(struct sim_disk *disk, struct bio *bio) override {
    unsigned int op = bio_op(bio);
    u64 pos = (u64)bio->bi_iter.bi_sector << 9;
    unsigned int size = bio->bi_iter.bi_size;
    struct bio_vec bv;
    struct bvec_iter iter;
    if (op == REQ_OP_READ) {
      read_locked(pos, size, [&] {
        u64 at = pos;
        bio_for_each_segment(bv, bio, iter) {
          read_range(at, (unsigned char *)bvec_virt(&bv), bv.bv_len);
          at += bv.bv_len;
        }
      });
    } else {
      write_lock guard(this, pos, size);
      if (op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES) {
        write_range(pos, nullptr, size);
      } else {
        bio_for_each_segment(bv, bio, iter) {
          write_range(pos, (const unsigned char *)bvec_virt(&bv), bv.bv_len);
          pos += bv.bv_len;
        }
      }
    }
    bio_endio(bio);
  }

  bool in_range(sector_t sector, size_t len) const {
    return sector <= sectors && len <= (sectors - sector) << 9;
  }

  int read_direct(sector_t sector, void *buf, size_t len) override {
    if (!in_range(sector, len))
      return -EINVAL;
    u64 pos = (u64)sector << 9;
    read_locked(pos, len, [&] { read_range(pos, (unsigned char *)buf, len); });
    return 0;
  }

  int write_direct(sector_t sector, const void *buf, size_t len) override {
    if (!in_range(sector, len))
      return -EINVAL;
    write_lock guard(this, (u64)sector << 9, len);
    write_range((u64)sector << 9, (const unsigned char *)buf, len);
    return 0;
  }
};

void sim_disk_free(struct sim_disk *d) {
  if (d->disk) {
    d->disk->private_data = nullptr;
    put_disk(d->disk);
  }
  if (d->queue)
    blk_cleanup_queue(d->queue);
  delete d;
}

}  // namespace

std::unique_ptr<sim_disk_backend> sim_memory_backend_create(sector_t sectors) {
  return std::make_unique<sim_memory_backend>(sectors);
}

struct sim_disk *sim_disk_create(const struct sim_disk_config &config,
                                 std::unique_ptr<sim_disk_backend> backend) {
  might_sleep();
  if (!backend || !sim_config_valid(config))
    return nullptr;
  sim_disk_table &t = table();
  mutex_lock(&t.lock);
  int index = 0;
  while (index < SIM_DISK_MAX && (t.disks[index] || t.dying[index]))
    index++;
  if (index == SIM_DISK_MAX || (t.count == 0 && register_blkdev(SIM_DISK_MAJOR, SIM_DISK_NAME))) {
    mutex_unlock(&t.lock);
    return nullptr;
  }
  t.count++;

  struct sim_disk *d = new sim_disk;
  d->index = index;
  d->config = config;
  d->backend = std::move(backend);
  d->queue = blk_alloc_queue(GFP_KERNEL);
  if (d->queue) {
    struct request_queue *q = d->queue;
    blk_queue_make_request(q, sim_make_request);
    q->queuedata = d;
    blk_queue_logical_block_size(q, config.logical_block_size);
    blk_queue_physical_block_size(q, config.physical_block_size);
    blk_queue_max_hw_sectors(q, config.max_sectors);
    blk_queue_max_segments(q, config.max_segments);
    blk_queue_max_segment_size(q, config.max_segment_size);
    blk_queue_write_cache(q, config.write_cache, config.write_cache);
    if (config.discard) {
      blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
      blk_queue_max_discard_sectors(q, UINT32_MAX >> 9);
    }
    if (config.write_zeroes)
      blk_queue_max_write_zeroes_sectors(q, UINT32_MAX >> 9);
    blk_queue_flag_set(QUEUE_FLAG_NONROT, q);
    d->disk = alloc_disk(SIM_DISK_MINORS);
  }
  bool ok = d->disk != nullptr;
  if (ok) {
    struct gendisk *disk = d->disk;
    disk->major = SIM_DISK_MAJOR;
    disk->first_minor = index * SIM_DISK_MINORS;
    disk->fops = &sim_disk_fops;
    disk->queue = d->queue;
    disk->private_data = d;
    snprintf(disk->disk_name, DISK_NAME_LEN, SIM_DISK_NAME "%c", 'a' + index);
    set_capacity(disk, config.sectors);
    for (size_t i = 0; ok && i < config.partitions.size(); i++)
      ok = !IS_ERR(add_partition(disk, (int)i + 1, config.partitions[i].start,
                                 config.partitions[i].sectors));
  }
  if (!ok) {
    sim_disk_free(d);
    if (--t.count == 0)
      unregister_blkdev(SIM_DISK_MAJOR, SIM_DISK_NAME);
    mutex_unlock(&t.lock);
    return nullptr;
  }
  device_add_disk(nullptr, d->disk);
  t.disks[index] = d;
  mutex_unlock(&t.lock);
  return d;
}

struct sim_disk *sim_disk_create_memory(const struct sim_disk_config &config) {
  return sim_disk_create(config, sim_memory_backend_create(config.sectors));
}

void sim_disk_destroy(struct sim_disk *d) {
  might_sleep();
  sim_disk_table &t = table();
  mutex_lock(&t.lock);
  t.disks[d->index] = nullptr;
  t.dying[d->index] = true;
  mutex_unlock(&t.lock);

  // Unlocked: cleaning up waits for request functions, which may look disks up.
  del_gendisk(d->disk);
  blk_cleanup_queue(d->queue);
  d->queue = nullptr;
  d->backend->drain();
  int index = d->index;
  sim_disk_free(d);

  mutex_lock(&t.lock);
  t.dying[index] = false;
  if (--t.count == 0)
    unregister_blkdev(SIM_DISK_MAJOR, SIM_DISK_NAME);
  mutex_unlock(&t.lock);
}

struct gendisk *sim_disk_gendisk(const struct sim_disk *disk) {
  return disk->disk;
}
struct request_queue *sim_disk_queue(const struct sim_disk *disk) {
  return disk->queue;
}
const char *sim_disk_name(const struct sim_disk *disk) {
  return disk->disk->disk_name;
}
sector_t sim_disk_capacity(const struct sim_disk *disk) {
  return get_capacity(disk->disk);
}
struct sim_disk_backend *sim_disk_backend_of(const struct sim_disk *disk) {
  return disk->backend.get();
}

dev_t sim_disk_devt(const struct sim_disk *disk, int partno) {
  return MKDEV(SIM_DISK_MAJOR, disk->disk->first_minor + partno);
}

struct sim_disk *sim_disk_find(dev_t dev) {
  if (MAJOR(dev) != SIM_DISK_MAJOR)
    return nullptr;
  unsigned int index = MINOR(dev) / SIM_DISK_MINORS;
  if (index >= SIM_DISK_MAX)
    return nullptr;
  sim_disk_table &t = table();
  mutex_lock(&t.lock);
  struct sim_disk *d = t.disks[index];
  if (d && !disk_get_part(d->disk, (int)(MINOR(dev) % SIM_DISK_MINORS)))
    d = nullptr;
  mutex_unlock(&t.lock);
  return d;
}

struct sim_disk_stats sim_disk_get_stats(const struct sim_disk *d) {
  struct sim_disk_stats s;
  s.reads = (unsigned long long)shard_count_sum(&d->reads);
  s.writes = (unsigned long long)shard_count_sum(&d->writes);
  s.flushes = (unsigned long long)shard_count_sum(&d->flushes);
  s.discards = (unsigned long long)shard_count_sum(&d->discards);
  s.write_zeroes = (unsigned long long)shard_count_sum(&d->write_zeroes);
  s.sectors_read = (unsigned long long)shard_count_sum(&d->sectors_read);
  s.sectors_written = (unsigned long long)shard_count_sum(&d->sectors_written);
  s.rejected = (unsigned long long)shard_count_sum(&d->rejected);
  s.injected = (unsigned long long)shard_count_sum(&d->injected);
  return s;
}

int sim_disk_add_partition(struct sim_disk *disk, int partno, sector_t start, sector_t sectors) {
  struct hd_struct *part = add_partition(disk->disk, partno, start, sectors);
  return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
}

int sim_disk_read(struct sim_disk *disk, sector_t sector, void *buf, size_t len) {
  return disk->backend->read_direct(sector, buf, len);
}

int sim_disk_write(struct sim_disk *disk, sector_t sector, const void *buf, size_t len) {
  return disk->backend->write_direct(sector, buf, len);
}

int sim_disk_inject_error(struct sim_disk *disk, int direction, sector_t start, sector_t sectors,
                          blk_status_t status) {
  std::lock_guard<std::mutex> guard(disk->errors_lock);
  int handle = disk->next_handle++;
  disk->errors.push_back({handle, direction, start, sectors, status});
  disk->has_errors = true;
  return handle;
}

void sim_disk_clear_error(struct sim_disk *disk, int handle) {
  std::lock_guard<std::mutex> guard(disk->errors_lock);
  std::erase_if(disk->errors, [handle](const sim_error_rule &r) { return r.handle == handle; });
  disk->has_errors = !disk->errors.empty();
}

void sim_disk_clear_errors(struct sim_disk *disk) {
  std::lock_guard<std::mutex> guard(disk->errors_lock);
  disk->errors.clear();
  disk->has_errors = false;
}

void sim_bio_iovecs(struct bio *bio, std::vector<struct iovec> *out) {
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) out->push_back({bvec_virt(&bv), bv.bv_len});
}

void sim_bio_copy_to(struct bio *bio, void *buf) {
  char *p = (char *)buf;
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) {
    memcpy(p, bvec_virt(&bv), bv.bv_len);
    p += bv.bv_len;
  }
}

void sim_bio_copy_from(struct bio *bio, const void *buf) {
  const char *p = (const char *)buf;
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) {
    memcpy(bvec_virt(&bv), p, bv.bv_len);
    p += bv.bv_len;
  }
}

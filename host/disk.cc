#include "host/disk.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/printk.h"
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

  std::atomic<unsigned long long> reads{0}, writes{0}, flushes{0}, discards{0}, write_zeroes{0};
  std::atomic<unsigned long long> sectors_read{0}, sectors_written{0}, rejected{0}, injected{0};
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
    d->rejected++;
    printk(KERN_ERR "%s: request at sector %llu of %u bytes exceeds the queue limits\n",
           d->disk->disk_name, (unsigned long long)bio->bi_iter.bi_sector, bio->bi_iter.bi_size);
    bio_io_error(bio);
    return BLK_QC_T_NONE;
  }
  blk_status_t injected = sim_injected_status(d, bio);
  if (injected) {
    d->injected++;
    bio->bi_status = injected;
    bio_endio(bio);
    return BLK_QC_T_NONE;
  }
  switch (bio_op(bio)) {
    case REQ_OP_READ:
      d->reads++;
      d->sectors_read += bio_sectors(bio);
      break;
    case REQ_OP_WRITE:
      if (bio->bi_opf & REQ_PREFLUSH)
        d->flushes++;
      if (bio_sectors(bio)) {
        d->writes++;
        d->sectors_written += bio_sectors(bio);
      }
      break;
    case REQ_OP_DISCARD:
      d->discards++;
      break;
    case REQ_OP_WRITE_ZEROES:
      d->write_zeroes++;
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
struct sim_memory_backend : sim_disk_backend {
  static constexpr size_t chunk = PAGE_SIZE;
  // The disk's chunks are kept by stretches of stretch_chunks, the stretches spread over a fixed
  // set of stripes, each with its own lock and table: writers and the driver's copy reads on
  // different parts of the disk do not queue behind one another, and a request locks only the
  // stripes of the stretches it touches, in stripe order, for all of its transfer, so that a
  // read sees every write whole. Reads share a stripe: the snapshot device's many small reads
  // from several readers at once do not queue either.
  static constexpr u64 stretch_chunks = 256;
  // Few enough that a request over the whole disk, holding every stripe, stays within the locks
  // a thread may hold at once under ThreadSanitizer.
  static constexpr unsigned int nr_stripes = 32;
  static_assert(nr_stripes <= 64, "a stripe mask has 64 bits");

  struct stripe {
    std::shared_mutex lock;
    std::unordered_map<u64, std::unique_ptr<unsigned char[]>> chunks;  // guarded by lock
  };

  sector_t sectors;
  stripe stripes[nr_stripes];

  explicit sim_memory_backend(sector_t n) : sectors(n) {}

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

  // Holds the stripes of a range for one request, shared to read or exclusively to write,
  // taken in stripe order. May sleep.
  struct range_lock {
    sim_memory_backend *b;
    u64 mask;
    bool write;
    range_lock(sim_memory_backend *backend, u64 pos, u64 len, bool exclusive)
        : b(backend), mask(stripes_of(pos, len)), write(exclusive) {
      for (unsigned int s = 0; s < nr_stripes; s++) {
        if (!(mask & (1ULL << s)))
          continue;
        if (write)
          b->stripes[s].lock.lock();
        else
          b->stripes[s].lock.lock_shared();
      }
    }
    ~range_lock() {
      for (unsigned int s = 0; s < nr_stripes; s++) {
        if (!(mask & (1ULL << s)))
          continue;
        if (write)
          b->stripes[s].lock.unlock();
        else
          b->stripes[s].lock.unlock_shared();
      }
    }
  };

  // Moves `len` bytes between `buf` and the disk at byte `pos`; a null `buf` zeroes on write.
  // Caller holds the range's stripes, exclusively to write.
  void transfer(u64 pos, unsigned char *buf, size_t len, bool write) {
    while (len) {
      u64 index = pos / chunk;
      size_t off = pos % chunk, n = std::min(len, chunk - off);
      auto &chunks = stripes[stripe_of(index)].chunks;
      auto it = chunks.find(index);
      if (write) {
        if (it == chunks.end()) {
          if (!buf) {
            pos += n;
            len -= n;
            continue;
          }
          it = chunks.emplace(index, std::make_unique<unsigned char[]>(chunk)).first;
        }
        if (buf)
          memcpy(it->second.get() + off, buf, n);
        else if (n == chunk)
          chunks.erase(it);
        else
          memset(it->second.get() + off, 0, n);
      } else if (it == chunks.end()) {
        memset(buf, 0, n);
      } else {
        memcpy(buf, it->second.get() + off, n);
      }
      if (buf)
        buf += n;
      pos += n;
      len -= n;
    }
  }

  void submit(struct sim_disk *disk, struct bio *bio) override {
    unsigned int op = bio_op(bio);
    u64 pos = (u64)bio->bi_iter.bi_sector << 9;
    {
      range_lock guard(this, pos, bio->bi_iter.bi_size, op != REQ_OP_READ);
      if (op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES)
        transfer(pos, nullptr, bio->bi_iter.bi_size, true);
      else
        transfer_bio(bio, pos, op != REQ_OP_READ);
    }
    bio_endio(bio);
  }

  // Caller holds the bio's stripes, exclusively to write.
  void transfer_bio(struct bio *bio, u64 pos, bool write) {
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
      transfer(pos, (unsigned char *)bvec_virt(&bv), bv.bv_len, write);
      pos += bv.bv_len;
    }
  }

  bool in_range(sector_t sector, size_t len) const {
    return sector <= sectors && len <= (sectors - sector) << 9;
  }

  int read_direct(sector_t sector, void *buf, size_t len) override {
    if (!in_range(sector, len))
      return -EINVAL;
    range_lock guard(this, (u64)sector << 9, len, false);
    transfer((u64)sector << 9, (unsigned char *)buf, len, false);
    return 0;
  }

  int write_direct(sector_t sector, const void *buf, size_t len) override {
    if (!in_range(sector, len))
      return -EINVAL;
    range_lock guard(this, (u64)sector << 9, len, true);
    transfer((u64)sector << 9, (unsigned char *)const_cast<void *>(buf), len, true);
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
  s.reads = d->reads;
  s.writes = d->writes;
  s.flushes = d->flushes;
  s.discards = d->discards;
  s.write_zeroes = d->write_zeroes;
  s.sectors_read = d->sectors_read;
  s.sectors_written = d->sectors_written;
  s.rejected = d->rejected;
  s.injected = d->injected;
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

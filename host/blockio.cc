#include "host/blockio.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/super.h"
#include "platform/wait.h"

namespace {

// Data staged per round of bios; a larger transfer takes several rounds.
constexpr size_t kRoundPages = 256;
// The most one call moves, as the kernel caps a read or write.
constexpr size_t kMaxTransfer = (size_t)INT_MAX & ~(PAGE_SIZE - 1);

// The bios of one round, all submitted before any is waited for.
struct blockio_round {
  atomic_t pending;  // bios not yet ended, plus one held by the submitter until all are out
  atomic_t status;   // the first error status, 0 while none
  struct completion done;
};

// In interrupt context.
void blockio_end_io(struct bio *bio) {
  auto *round = (struct blockio_round *)bio->bi_private;
  if (bio->bi_status)
    atomic_cmpxchg(&round->status, 0, bio->bi_status);
  bio_put(bio);
  if (atomic_dec_and_test(&round->pending))
    complete(&round->done);
}

// The queue limits as the bio builder applies them; every length is a multiple of `unit`.
struct bio_shape {
  unsigned int unit;  // logical block size
  unsigned int max_bytes;
  unsigned int max_segments;
  unsigned int segment_bytes;
  unsigned long seg_boundary_mask;
  unsigned long virt_boundary_mask;
  unsigned int chunk_bytes;  // bios never cross a multiple of it on the whole disk; 0: none
};

unsigned int round_to_unit(unsigned long long bytes, unsigned int unit) {
  unsigned long long r = bytes / unit * unit;
  if (r < unit)
    r = unit;
  return r > UINT_MAX ? UINT_MAX / unit * unit : (unsigned int)r;
}

// `bio_bytes` 0 takes the queue's limits alone.
struct bio_shape shape_of(struct block_device *bdev, unsigned int bio_bytes) {
  const struct queue_limits &lim = bdev_get_queue(bdev)->limits;
  struct bio_shape s;
  s.unit = bdev_logical_block_size(bdev);
  if (s.unit < SECTOR_SIZE)
    s.unit = SECTOR_SIZE;
  unsigned int sectors = lim.max_sectors;
  if (lim.max_hw_sectors && (!sectors || lim.max_hw_sectors < sectors))
    sectors = lim.max_hw_sectors;
  if (!sectors)
    sectors = BLK_SAFE_MAX_SECTORS;
  s.max_bytes = round_to_unit((unsigned long long)sectors << SECTOR_SHIFT, s.unit);
  if (bio_bytes && bio_bytes < s.max_bytes)
    s.max_bytes = round_to_unit(bio_bytes, s.unit);
  s.max_segments = lim.max_segments ? lim.max_segments : 1;
  if (s.max_segments > BIO_MAX_PAGES)
    s.max_segments = BIO_MAX_PAGES;
  s.segment_bytes = round_to_unit(lim.max_segment_size ? lim.max_segment_size : PAGE_SIZE, s.unit);
  s.seg_boundary_mask = lim.seg_boundary_mask ? lim.seg_boundary_mask : BLK_SEG_BOUNDARY_MASK;
  s.virt_boundary_mask = lim.virt_boundary_mask;
  s.chunk_bytes = lim.chunk_sectors
                      ? round_to_unit((unsigned long long)lim.chunk_sectors << SECTOR_SHIFT, s.unit)
                      : 0;
  return s;
}

// The most a bio starting at whole-disk byte `disk_pos` may carry.
unsigned int bio_limit(const struct bio_shape &s, unsigned long long disk_pos) {
  unsigned int limit = s.max_bytes;
  if (s.chunk_bytes) {
    unsigned long long room = s.chunk_bytes - disk_pos % s.chunk_bytes;
    if (room < limit)
      limit = round_to_unit(room, s.unit);
  }
  return limit;
}

// How long a polled transfer watches for its end: a disk's hand-off to its I/O thread and a
// short transfer there and back, and for each page more what the host's page cache takes to
// move it (about 1 µs; 512 KiB through the export took 100-130 µs): a watch of the hand-off's
// length alone ran out before every large transfer ended and left it a wake-up. None where
// spinlocks do not spin.
constexpr auto poll_base = std::chrono::microseconds(SNX_SPIN_TRIES ? 50 : 0);
constexpr auto poll_per_page = std::chrono::nanoseconds(SNX_SPIN_TRIES ? 1500 : 0);

// Watches, running and holding nothing, until the round's last bio has ended or the watch for
// `len` bytes has passed.
void poll_round(struct blockio_round *round, size_t len) {
  spin_until([round] { return atomic_read(&round->pending) == 0; },
             poll_base + poll_per_page * ((len + PAGE_SIZE - 1) / PAGE_SIZE));
}

// Submits bios carrying `len` bytes staged in `pages` to `bdev` at byte `pos`, then waits for
// all of them, also after an allocation failure stopped the submitting: 0 or -errno. May sleep.
int blockio_round_trip(struct block_device *bdev, const struct bio_shape &s, unsigned int opf,
                       struct page **pages, size_t len, loff_t pos, bool poll) {
  struct blockio_round round;
  atomic_set(&round.pending, 1);
  atomic_set(&round.status, 0);
  init_completion(&round.done);

  unsigned long long part_start = (unsigned long long)bdev->bd_part->start_sect << SECTOR_SHIFT;
  int error = 0;
  struct bio *bio = nullptr;
  unsigned int limit = 0;
  unsigned long prev_end = 0;
  size_t done = 0;
  // As the kernel's direct I/O does: the round's bios reach the disk together.
  struct blk_plug plug;
  blk_start_plug(&plug);
  while (done < len) {
    if (!bio) {
      bio = bio_alloc(GFP_KERNEL, s.max_segments);
      if (!bio) {
        error = -ENOMEM;
        break;
      }
      bio_set_dev(bio, bdev);
      bio->bi_opf = opf;
      bio->bi_iter.bi_sector = (sector_t)(pos + (loff_t)done) >> SECTOR_SHIFT;
      bio->bi_end_io = blockio_end_io;
      bio->bi_private = &round;
      limit = bio_limit(s, part_start + (unsigned long long)pos + done);
    }
    struct page *page = pages[done / PAGE_SIZE];
    unsigned int offset = (unsigned int)(done % PAGE_SIZE);
    unsigned long addr = (unsigned long)page_address(page) + offset;
    unsigned long long seg = PAGE_SIZE - offset;
    if (seg > len - done)
      seg = len - done;
    if (seg > s.segment_bytes)
      seg = s.segment_bytes;
    unsigned long long boundary_room = (addr | s.seg_boundary_mask) - addr + 1;
    if (seg > boundary_room)
      seg = round_to_unit(boundary_room, s.unit);
    bool gap = s.virt_boundary_mask && ((prev_end | addr) & s.virt_boundary_mask);
    if (bio->bi_vcnt && (gap || bio->bi_vcnt == s.max_segments || bio->bi_iter.bi_size == limit)) {
      atomic_inc(&round.pending);
      submit_bio(bio);
      bio = nullptr;
      continue;
    }
    if (seg > limit - bio->bi_iter.bi_size)
      seg = limit - bio->bi_iter.bi_size;
    // Filled in place: bio_add_page would merge neighbouring pieces of one page into a
    // segment larger than the queue takes.
    struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
    bv->bv_page = page;
    bv->bv_len = (unsigned int)seg;
    bv->bv_offset = offset;
    bio->bi_iter.bi_size += (unsigned int)seg;
    done += seg;
    prev_end = addr + seg;
  }
  if (bio) {
    atomic_inc(&round.pending);
    submit_bio(bio);
  }
  blk_finish_plug(&plug);
  if (atomic_dec_and_test(&round.pending))
    complete(&round.done);
  if (poll)
    poll_round(&round, len);
  wait_for_completion(&round.done);
  if (!error && atomic_read(&round.status))
    error = blk_status_to_errno((blk_status_t)atomic_read(&round.status));
  return error;
}

loff_t bdev_size(struct block_device *bdev) {
  return (loff_t)part_nr_sects_read(bdev->bd_part) << SECTOR_SHIFT;
}

ssize_t bdev_rw(struct block_device *bdev, unsigned int op, unsigned int op_flags, void *buf,
                size_t count, loff_t offset, unsigned int bio_bytes, bool poll) {
  might_sleep();
  unsigned int unit = bdev_logical_block_size(bdev);
  if (offset < 0 || offset % unit || count % unit)
    return -EINVAL;
  loff_t size = bdev_size(bdev);
  if (offset >= size)
    return op_is_write(op) ? -ENOSPC : 0;
  if (count > kMaxTransfer)
    count = kMaxTransfer;
  if ((loff_t)count > size - offset)
    count = (size_t)(size - offset);
  if (!count)
    return 0;

  struct bio_shape shape = shape_of(bdev, bio_bytes);
  size_t round_bytes = kRoundPages * PAGE_SIZE;
  if (round_bytes > count)
    round_bytes = count;
  std::vector<struct page *> pages;
  for (size_t i = 0; i < (round_bytes + PAGE_SIZE - 1) / PAGE_SIZE; i++) {
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
      break;
    pages.push_back(page);
  }
  ssize_t result = (ssize_t)count;
  if (pages.size() * PAGE_SIZE < round_bytes)
    result = -ENOMEM;
  for (size_t done = 0; result > 0 && done < count;) {
    size_t len = count - done < round_bytes ? count - done : round_bytes;
    char *data = (char *)buf + done;
    if (op_is_write(op)) {
      for (size_t at = 0; at < len; at += PAGE_SIZE)
        memcpy(page_address(pages[at / PAGE_SIZE]), data + at,
               len - at < PAGE_SIZE ? len - at : PAGE_SIZE);
    }
    int error = blockio_round_trip(bdev, shape, op | op_flags, pages.data(), len,
                                   offset + (loff_t)done, poll);
    if (error) {
      result = error;
      break;
    }
    if (!op_is_write(op)) {
      for (size_t at = 0; at < len; at += PAGE_SIZE)
        memcpy(data + at, page_address(pages[at / PAGE_SIZE]),
               len - at < PAGE_SIZE ? len - at : PAGE_SIZE);
    }
    done += len;
  }
  for (struct page *page : pages)
    __free_page(page);
  return result;
}

}  // namespace

ssize_t blockio_bdev_rw(struct block_device *bdev, unsigned int op, unsigned int op_flags,
                        void *buf, size_t count, loff_t offset) {
  return bdev_rw(bdev, op, op_flags, buf, count, offset, 0, false);
}

struct blockio *blockio_open(dev_t dev, fmode_t mode) {
  might_sleep();
  auto *h = (struct blockio *)kzalloc(sizeof(struct blockio), GFP_KERNEL);
  if (!h)
    return (struct blockio *)ERR_PTR(-ENOMEM);
  h->dev = dev;
  h->mode = mode;
  int error;
  for (;;) {
    struct block_device *bdev = bdget(dev);
    if (!bdev) {
      error = -ENXIO;
      break;
    }
    // On failure blkdev_get has dropped the reference; on success the open owns it.
    error = blkdev_get(bdev, mode, h);
    if (!error)
      h->bdev = bdev;
    if (error != -ERESTARTSYS)
      break;
    flush_signals(current);
  }
  if (error) {
    kfree(h);
    return (struct blockio *)ERR_PTR(error);
  }
  return h;
}

void blockio_close(struct blockio *h) {
  might_sleep();
  blkdev_put(h->bdev, h->mode);
  kfree(h);
}

loff_t blockio_size(const struct blockio *h) {
  return bdev_size(h->bdev);
}

ssize_t blockio_pread(struct blockio *h, void *buf, size_t count, loff_t offset) {
  if (!(h->mode & FMODE_READ))
    return -EBADF;
  return bdev_rw(h->bdev, REQ_OP_READ, 0, buf, count, offset, h->bio_bytes, h->poll);
}

ssize_t blockio_pwrite(struct blockio *h, const void *buf, size_t count, loff_t offset) {
  if (!(h->mode & FMODE_WRITE))
    return -EBADF;
  return bdev_rw(h->bdev, REQ_OP_WRITE, REQ_SYNC, (void *)buf, count, offset, h->bio_bytes,
                 h->poll);
}

int blockio_flush(struct blockio *h) {
  int error = sync_blockdev(h->bdev);
  // A device that cannot flush has nothing volatile to write back.
  return error == -EOPNOTSUPP ? 0 : error;
}

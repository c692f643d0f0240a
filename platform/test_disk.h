// For tests of the block layer: a disk on a queue of its own with a chosen request function,
// and bios that end into a result the test reads.
#ifndef SNX_PLATFORM_TEST_DISK_H
#define SNX_PLATFORM_TEST_DISK_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/blkdev.h"
#include "platform/slab.h"

inline constexpr unsigned int test_major = 240;

struct test_disk {
  struct gendisk *disk;
  struct request_queue *q;
};

inline test_disk make_disk(make_request_fn *fn, int first_minor, int minors, sector_t capacity,
                           const char *name,
                           std::vector<std::pair<sector_t, sector_t>> parts = {}) {
  test_disk t;
  t.q = blk_alloc_queue(GFP_KERNEL);
  blk_queue_make_request(t.q, fn);
  t.disk = alloc_disk(minors);
  t.disk->major = test_major;
  t.disk->first_minor = first_minor;
  t.disk->queue = t.q;
  t.disk->flags |= GENHD_FL_NO_PART_SCAN;
  snprintf(t.disk->disk_name, DISK_NAME_LEN, "%s", name);
  set_capacity(t.disk, capacity);
  for (size_t i = 0; i < parts.size(); i++)
    EXPECT_FALSE(IS_ERR(add_partition(t.disk, (int)i + 1, parts[i].first, parts[i].second)));
  add_disk(t.disk);
  return t;
}

inline void destroy_disk(test_disk &t) {
  del_gendisk(t.disk);
  blk_cleanup_queue(t.q);
  put_disk(t.disk);
}

struct bio_result {
  std::atomic<int> ended{0};
  std::atomic<blk_status_t> status{0};
};

inline void result_end_io(struct bio *bio) {
  bio_result *r = (bio_result *)bio->bi_private;
  r->status = bio->bi_status;
  r->ended++;
  bio_put(bio);
}

// A bio of `sectors` sectors over `pg` (none for 0), ending into `r`.
inline struct bio *make_bio(struct gendisk *disk, u8 partno, sector_t sector, unsigned int sectors,
                            unsigned int opf, struct page *pg, bio_result *r) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio->bi_disk = disk;
  bio->bi_partno = partno;
  bio->bi_iter.bi_sector = sector;
  bio->bi_opf = opf;
  if (sectors && pg)
    bio_add_page(bio, pg, sectors << 9, 0);
  else
    bio->bi_iter.bi_size = sectors << 9;
  bio->bi_end_io = result_end_io;
  bio->bi_private = r;
  return bio;
}

inline blk_qc_t end_ok_fn(struct request_queue *q, struct bio *bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

#endif  // SNX_PLATFORM_TEST_DISK_H

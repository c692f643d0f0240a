// Simulated disks: a block driver (major 8, "sd", 16 minors per disk, disks "sda", "sdb", ...)
// whose disks keep their contents in a back-end. Every request of a disk goes through its
// back-end's submit, the one place a disk's I/O is carried out; the memory back-end here serves
// unit tests, others (image files, real devices, exports) implement the same interface.
//
// The driver checks each bio against the disk's queue limits (callers must build bios within
// them) and against the injected errors before the back-end sees it.
#ifndef SNX_HOST_DISK_H
#define SNX_HOST_DISK_H

#include <sys/uio.h>

#include <memory>
#include <vector>

#include "platform/bio.h"
#include "platform/blkdev.h"

#define SIM_DISK_MAJOR 8
#define SIM_DISK_NAME "sd"
#define SIM_DISK_MINORS 16
#define SIM_DISK_MAX 26

struct sim_disk;

// Where a disk's contents live. Implementations may be used from many submitting threads at
// once and must serialise themselves.
struct sim_disk_backend {
  virtual ~sim_disk_backend() = default;

  // Carries out one request and ends it exactly once with the bio's status set: inline with
  // bio_endio, or later from another thread (blk_complete_async). The bio lies within the disk,
  // in whole-disk sectors, within the queue limits; its operation is REQ_OP_READ, REQ_OP_WRITE
  // (possibly with no data and REQ_PREFLUSH: a cache flush; REQ_PREFLUSH with data means flush
  // first, REQ_FUA means the data is stable before it ends), or, when the disk was created to
  // accept them, REQ_OP_DISCARD or REQ_OP_WRITE_ZEROES (no data; bi_iter gives the range).
  // Called in the submitter's context inside the request function: it may sleep but must not
  // wait for other bios submitted by the same task (they run only after it returns).
  virtual void submit(struct sim_disk *disk, struct bio *bio) = 0;

  // Direct access for set-up and verification, bypassing the block layer (no limits, no
  // injected errors): 0 or a negative errno. May sleep.
  virtual int read_direct(sector_t sector, void *buf, size_t len) = 0;
  virtual int write_direct(sector_t sector, const void *buf, size_t len) = 0;

  // Waits until every request passed to submit has ended; called before the back-end is
  // destroyed. May sleep.
  virtual void drain() {}
};

// A sparse memory back-end of `sectors` sectors: unwritten sectors read as zeros. Requests end
// inline, in the submitter's context (the completion still runs in interrupt context).
std::unique_ptr<sim_disk_backend> sim_memory_backend_create(sector_t sectors);

struct sim_partition {
  sector_t start;
  sector_t sectors;
};

struct sim_disk_config {
  sector_t sectors = 0;  // capacity
  unsigned short logical_block_size = 512;
  unsigned int physical_block_size = 512;
  unsigned int max_sectors = BLK_DEF_MAX_SECTORS;  // per bio (hardware maximum)
  unsigned short max_segments = BLK_MAX_SEGMENTS;
  unsigned int max_segment_size = BLK_MAX_SEGMENT_SIZE;
  bool write_cache = true;    // flushes reach the back-end
  bool discard = false;       // REQ_OP_DISCARD accepted
  bool write_zeroes = false;  // REQ_OP_WRITE_ZEROES accepted
  // Partition n + 1 is partitions[n]; each must lie within the disk.
  std::vector<sim_partition> partitions;
};

// What the driver did with the requests that reached it.
struct sim_disk_stats {
  unsigned long long reads, writes, flushes, discards, write_zeroes;
  unsigned long long sectors_read, sectors_written;
  unsigned long long rejected;  // exceeded the queue limits
  unsigned long long injected;  // ended by an injected error
};

// Creates and adds a disk ("sd" + letter, the lowest free index) over `backend`, registering
// the major with the first disk. NULL when the configuration is invalid, SIM_DISK_MAX disks
// exist, or an allocation fails. May sleep.
struct sim_disk *sim_disk_create(const struct sim_disk_config &config,
                                 std::unique_ptr<sim_disk_backend> backend);
// A disk over a new memory back-end of config.sectors sectors.
struct sim_disk *sim_disk_create_memory(const struct sim_disk_config &config);
// Deletes the disk (del_gendisk: it disappears, opens fail, new I/O ends with BLK_STS_IOERR),
// cleans up its queue, drains and destroys its back-end, drops the disk, and unregisters the
// major with the last disk. Block devices and bios still holding the disk stay safe. May sleep.
void sim_disk_destroy(struct sim_disk *disk);

struct gendisk *sim_disk_gendisk(const struct sim_disk *disk);
struct request_queue *sim_disk_queue(const struct sim_disk *disk);
const char *sim_disk_name(const struct sim_disk *disk);
// Device number of partition `partno` (0: the whole disk).
dev_t sim_disk_devt(const struct sim_disk *disk, int partno = 0);
sector_t sim_disk_capacity(const struct sim_disk *disk);
struct sim_disk_backend *sim_disk_backend_of(const struct sim_disk *disk);
// The live disk holding `dev` (whole disk or partition), or NULL. May sleep.
struct sim_disk *sim_disk_find(dev_t dev);
// Exact for the requests that reached the disk before the call; one submitted meanwhile may be
// counted in part. Any context.
struct sim_disk_stats sim_disk_get_stats(const struct sim_disk *disk);

// Declares a further partition after creation (see add_partition): 0 or a negative errno.
int sim_disk_add_partition(struct sim_disk *disk, int partno, sector_t start, sector_t sectors);

// Direct access to whole-disk sectors through the back-end, bypassing the block layer.
int sim_disk_read(struct sim_disk *disk, sector_t sector, void *buf, size_t len);
int sim_disk_write(struct sim_disk *disk, sector_t sector, const void *buf, size_t len);

// Injected errors: every later request of the given direction (READ or WRITE) that touches
// whole-disk sectors [start, start + sectors) ends with `status` without reaching the back-end.
// Returns a handle for sim_disk_clear_error.
int sim_disk_inject_error(struct sim_disk *disk, int direction, sector_t start, sector_t sectors,
                          blk_status_t status = BLK_STS_IOERR);
void sim_disk_clear_error(struct sim_disk *disk, int handle);
void sim_disk_clear_errors(struct sim_disk *disk);

// Helpers for back-ends.
// The data segments of a bio as iovecs, in order.
void sim_bio_iovecs(struct bio *bio, std::vector<struct iovec> *out);
// Copies between a bio's data and a flat buffer of bi_iter.bi_size bytes.
void sim_bio_copy_to(struct bio *bio, void *buf);
void sim_bio_copy_from(struct bio *bio, const void *buf);

#endif  // SNX_HOST_DISK_H

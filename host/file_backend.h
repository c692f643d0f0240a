// A disk back-end over a file: a sparse image made at a given size, or an existing image file
// or block device. Requests are carried out with real I/O by a small pool of I/O threads, and
// each ends (in interrupt context) on the I/O thread that carried it out, never on the
// submitter's thread; the requests of one merged transfer wake the tasks waiting for them once.
// With polling on, as a busy disk keeps running between requests, an I/O thread that has ended
// its work watches for more for a short while before it sleeps (not under ThreadSanitizer, as
// for spinlocks): a stream of requests then costs its submitters no wake-ups, and the watch costs
// a core while the stream runs.
//
// Errors of the file become BLK_STS_NOSPC (ENOSPC) or BLK_STS_IOERR (anything else). A cache
// flush (REQ_PREFLUSH) and forced unit access (REQ_FUA) are fdatasync; discard punches a hole
// and write-zeroes zeroes the range, both falling back to writing zeros where the file cannot.
#ifndef SNX_HOST_FILE_BACKEND_H
#define SNX_HOST_FILE_BACKEND_H

#include <memory>

#include "host/disk.h"

#define FILE_BACKEND_THREADS 4
// How long, in µs, a polling disk's I/O thread watches for more work after its last.
#define FILE_BACKEND_WATCH_US 1000

// A back-end over a new sparse image of `sectors` sectors at `path` (created, or truncated and
// resized with ftruncate), served by `io_threads` threads: 0 and *out, or -errno from the file.
// Process context: blocks in file system calls.
int file_backend_create(const char *path, sector_t sectors, std::unique_ptr<sim_disk_backend> *out,
                        unsigned int io_threads = FILE_BACKEND_THREADS);
// A back-end over an existing image file or block device opened read-write; its size in whole
// sectors goes to *sectors. 0, or -errno from the file (-EINVAL when it is neither). Process
// context.
int file_backend_open(const char *path, std::unique_ptr<sim_disk_backend> *out, sector_t *sectors,
                      unsigned int io_threads = FILE_BACKEND_THREADS);
// A disk over a new image at `path` of config.sectors sectors, with the config's limits and
// partitions: the disk, or NULL (the image could not be made, or sim_disk_create refused).
// May sleep.
struct sim_disk *sim_disk_create_file(const char *path, const struct sim_disk_config &config);

// Holds back requests at the I/O threads until resumed, as a stalled device would: what is
// submitted meanwhile stays in flight. `backend` must come from this file. Any context.
void file_backend_pause(struct sim_disk_backend *backend);
void file_backend_resume(struct sim_disk_backend *backend);
// Turns polling on or off (off at creation): worth it for a client whose every request waits
// for the one before, in another process, as a file system on the machine's kernel does through
// the export; a cost to work that shares the machine's cores with the disk, as an agent in this
// process does. `backend` must come from this file. Any context.
void file_backend_set_polling(struct sim_disk_backend *backend, bool on);
// Requests that reached the I/O threads' queue and wait there (while paused, everything that
// was started); requests still held in a submitter's plug are not counted. Any context.
unsigned int file_backend_queued(struct sim_disk_backend *backend);

#endif  // SNX_HOST_FILE_BACKEND_H

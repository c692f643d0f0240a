// The platform's block devices as files of the machine's own kernel: a FUSE file system with one
// regular file per device, named as the platform names it ("sda", "sda1", "snx1"), present
// while the device exists (a snapshot device's file comes with the start that creates it and
// goes with the stop). A loop device on such a file is a real block device of the machine: a
// file system the machine mounts there reaches the platform's device through this export.
//
// A read or write of a file becomes bios on its device through host/blockio.h (so an origin
// write passes the driver's hook and a snapshot read the snapshot path), flush and fsync a cache
// flush, fallocate with FALLOC_FL_PUNCH_HOLE a discard and with FALLOC_FL_ZERO_RANGE a
// write-zeroes (written as zeros where the device takes no write-zeroes). Transfers follow the
// device's rules: offsets and lengths of writes are whole logical blocks (else EINVAL); reads
// may be of any range. Each open of a file is an open of its device (FMODE_READ and/or
// FMODE_WRITE from the open flags) made as the process that opened the file, so that a
// snapshot device admits only its owner and the owner's descendants; it is held until the
// file's release.
//
// The requests are served by a multi-threaded FUSE session on threads of the export's own, which
// enter the platform as tasks of this process. While an export runs, file systems mounted on
// loop devices over its files are reachable by the driver's get_super, fsync_bdev, freeze_bdev
// and thaw_bdev (bridge/host_fs.h).
#ifndef SNX_BRIDGE_FUSE_EXPORT_H
#define SNX_BRIDGE_FUSE_EXPORT_H

#include <sys/types.h>

#include <string>

// Which request reached the export, for an observer.
enum export_op {
  EXPORT_WRITE,
  EXPORT_DISCARD,
  EXPORT_ZERO,
};

// Called from the export's threads once a request has been carried out on its device: the
// device, the operation and its byte range. Must not sleep long: the request's reply waits.
typedef void (*export_observer_fn)(void *arg, dev_t dev, enum export_op op, loff_t offset,
                                   loff_t length);

struct export_options {
  unsigned int max_threads = 32;  // FUSE worker threads at most
  // Largest read and write request, in the mount options and at init alike.
  unsigned int max_io = 1U << 20;
  export_observer_fn observer = nullptr;
  void *observer_arg = nullptr;
};

struct bridge_export;

// Mounts the export on `dir` (made when missing; an earlier export's stale mount there is taken
// away first) and starts serving it: 0 and *out, or -errno (nothing left mounted). May sleep.
int export_start(const char *dir, const struct export_options &options, struct bridge_export **out);
// Unmounts the export and frees it: 0, or -EBUSY when something still held one of its files (a
// loop device not detached, an open file): the export is then cut off all the same (its files
// fail with ENOTCONN) and freed, and the devices it still had open are closed. Bounded: it never
// waits for a client. The export's threads must not call it. May sleep.
int export_stop(struct bridge_export *e);

// The export's directory (absolute, as the kernel names it).
const std::string &export_dir(const struct bridge_export *e);
// The control file that cuts the export's connection off when "1" is written to it, or "" when
// the machine has none. For a crash handler: a process whose thread waits for I/O that only its
// own export can serve (an unmount of a file system on one of its loop devices) cannot end
// until its connection is cut off.
const std::string &export_abort_file(const struct bridge_export *e);
// The platform's name of `dev` ("sda1", "snx1"), or "" when no disk holds it. May sleep.
std::string export_device_name(dev_t dev);

#endif  // SNX_BRIDGE_FUSE_EXPORT_H

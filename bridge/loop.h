// Loop devices of the machine's own kernel on files, as `losetup --direct-io=on` makes them,
// through the loop control device and the loop ioctls.
#ifndef SNX_BRIDGE_LOOP_H
#define SNX_BRIDGE_LOOP_H

#include <cstdint>
#include <string>
#include <vector>

// Attaches `file` to a free loop device with direct I/O, read-only when `read_only`, with
// logical blocks of `block_size` bytes (0: 512): 0 and the device ("/dev/loop3") in *device,
// and in *seq when given the attach's sequence number (see loop_detach), or -errno (-EOPNOTSUPP
// when the file cannot take direct I/O; nothing is left attached). May sleep.
int loop_attach(const char *file, bool read_only, unsigned int block_size, std::string *device,
                uint64_t *seq = nullptr);
// Detaches the loop device and waits, at most `timeout_ms`, until the kernel has let its file
// go: 0, -EBUSY when it is still held (mounted or open: it then detaches itself at the last
// close), or -errno. With `seq` (not 0), only the attach of that sequence number is detached:
// once a device has let its file go (at its last close, or by another program's detach), the
// kernel gives its number to the next attach, which a detach by the number alone would take
// away; 0 then, as when nothing is attached. May sleep.
int loop_detach(const std::string &device, int timeout_ms = 10000, uint64_t seq = 0);
// As loop_detach, for a device found by its file: only while `file` (stat'ed now) is still
// the device's backing file is it detached, else 0 as when nothing is attached. The device a
// lookup by file named may have let that file go and been taken by another attach since.
int loop_detach_file(const std::string &device, const char *file, int timeout_ms = 10000);
// The sequence number of the device's present attach (the kernel's disk sequence number,
// which every attach and detach changes), or 0 when it cannot be read.
uint64_t loop_seq(const std::string &device);
// The loop devices whose backing file is `file` (an absolute path as the kernel names it), by
// /sys/block. May sleep.
std::vector<std::string> loop_devices_of(const char *file);
// Whether the loop device does direct I/O on its file.
bool loop_direct_io(const std::string &device);

#endif  // SNX_BRIDGE_LOOP_H

// Loop devices of the machine's own kernel on files, as `losetup --direct-io=on` makes them,
// through the loop control device and the loop ioctls.
#ifndef SNX_BRIDGE_LOOP_H
#define SNX_BRIDGE_LOOP_H

#include <string>
#include <vector>

// Attaches `file` to a free loop device with direct I/O, read-only when `read_only`, with
// logical blocks of `block_size` bytes (0: 512): 0 and the device ("/dev/loop3") in *device, or
// -errno (-EOPNOTSUPP when the file cannot take direct I/O; nothing is left attached). May
// sleep.
int loop_attach(const char *file, bool read_only, unsigned int block_size, std::string *device);
// Detaches the loop device and waits, at most `timeout_ms`, until the kernel has let its file
// go: 0, -EBUSY when it is still held (mounted or open: it then detaches itself at the last
// close), or -errno. May sleep.
int loop_detach(const std::string &device, int timeout_ms = 10000);
// The loop devices whose backing file is `file` (an absolute path as the kernel names it), by
// /sys/block. May sleep.
std::vector<std::string> loop_devices_of(const char *file);
// Whether the loop device does direct I/O on its file.
bool loop_direct_io(const std::string &device);

#endif  // SNX_BRIDGE_LOOP_H

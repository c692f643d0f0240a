#include "bridge/loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

constexpr int kAttachTries = 16;

// "/dev/loop3" -> "loop3".
std::string base_name(const std::string &device) {
  size_t slash = device.rfind('/');
  return slash == std::string::npos ? device : device.substr(slash + 1);
}

// A loop device's attribute in /sys/block/<loop>/loop/, without its newline; false when the
// device has no file attached.
bool loop_attr(const std::string &name, const char *attr, std::string *value) {
  std::ifstream in("/sys/block/" + name + "/loop/" + attr);
  if (!in)
    return false;
  std::getline(in, *value);
  return true;
}

// The node of loop device `n`, made when the machine has no devtmpfs to make it.
int loop_node(int n, std::string *path) {
  *path = "/dev/loop" + std::to_string(n);
  if (mknod(path->c_str(), S_IFBLK | 0660, makedev(7, n)) && errno != EEXIST)
    return -errno;
  return 0;
}

// LOOP_SET_FD, LOOP_SET_STATUS64 and LOOP_SET_DIRECT_IO, for kernels without LOOP_CONFIGURE.
int configure_by_steps(int lfd, const struct loop_config &config) {
  if (ioctl(lfd, LOOP_SET_FD, config.fd))
    return -errno;
  int error = 0;
  struct loop_info64 info = config.info;
  info.lo_flags &= ~LO_FLAGS_DIRECT_IO;
  if (ioctl(lfd, LOOP_SET_STATUS64, &info) ||
      (config.block_size && ioctl(lfd, LOOP_SET_BLOCK_SIZE, (unsigned long)config.block_size)) ||
      ioctl(lfd, LOOP_SET_DIRECT_IO, 1UL))
    error = -errno;
  if (error)
    ioctl(lfd, LOOP_CLR_FD, 0);
  return error;
}

}  // namespace

int loop_attach(const char *file, bool read_only, unsigned int block_size, std::string *device,
                uint64_t *seq) {
  int ffd = open(file, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (ffd < 0)
    return -errno;
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    int error = -errno;
    close(ffd);
    return error;
  }
  struct loop_config config;
  memset(&config, 0, sizeof(config));
  config.fd = (unsigned int)ffd;
  config.block_size = block_size;
  config.info.lo_flags = LO_FLAGS_DIRECT_IO | (read_only ? LO_FLAGS_READ_ONLY : 0);
  strncpy((char *)config.info.lo_file_name, file, LO_NAME_SIZE - 1);

  int error = -EBUSY;
  std::string path;
  uint64_t attached = 0;
  for (int tries = 0; tries < kAttachTries && error == -EBUSY; tries++) {
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) {
      error = -errno;
      break;
    }
    error = loop_node(n, &path);
    if (error)
      break;
    int lfd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (lfd < 0) {
      error = -errno;
      break;
    }
    // Another program may take the same free device first: then another one is tried.
    error = ioctl(lfd, LOOP_CONFIGURE, &config) ? -errno : 0;
    if (error == -ENOTTY)
      error = configure_by_steps(lfd, config);
    // Read while this descriptor holds the device: it cannot let its file go meanwhile.
    if (!error && ioctl(lfd, BLKGETDISKSEQ, &attached))
      attached = 0;
    close(lfd);
  }
  close(ctl);
  close(ffd);
  if (error)
    return error;
  if (!loop_direct_io(path)) {
    loop_detach(path, 10000, attached);
    return -EOPNOTSUPP;
  }
  *device = path;
  if (seq)
    *seq = attached;
  return 0;
}

namespace {

// Detaches the device when `ours` says its present attach is the one meant; `ours` gets the
// open descriptor and the attach's sequence number (0 on kernels without them) and returns 0
// or -ENXIO for another attach. While that descriptor is open the device keeps its present
// attach, so the check and the detach are of one attach. May sleep.
template <typename Check>
int detach_checked(const std::string &device, int timeout_ms, Check ours) {
  int lfd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (lfd < 0)
    return -errno;
  uint64_t present = 0;
  int error = ioctl(lfd, BLKGETDISKSEQ, &present) ? -errno : 0;
  if (error == -ENOTTY)
    error = 0;  // a kernel without sequence numbers (before 5.15)
  if (!error)
    error = ours(lfd, present);
  if (!error)
    error = ioctl(lfd, LOOP_CLR_FD, 0) ? -errno : 0;
  close(lfd);
  if (error == -ENXIO)
    return 0;  // nothing of it attached
  if (error)
    return error;
  // Held elsewhere, the device detaches at its last close; the file stays attached until then.
  // The detach changes the sequence number; a new attach of another program changes it again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string name = base_name(device), file;
  while (present ? loop_seq(device) == present : loop_attr(name, "backing_file", &file)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return -EBUSY;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace

int loop_detach(const std::string &device, int timeout_ms, uint64_t seq) {
  return detach_checked(device, timeout_ms, [seq](int, uint64_t present) {
    // Without sequence numbers the number alone decides.
    return seq && present && present != seq ? -ENXIO : 0;
  });
}

int loop_detach_file(const std::string &device, const char *file, int timeout_ms) {
  struct stat st;
  if (stat(file, &st))
    return -errno;
  return detach_checked(device, timeout_ms, [&st](int lfd, uint64_t) {
    struct loop_info64 info;
    if (ioctl(lfd, LOOP_GET_STATUS64, &info))
      return -errno;  // -ENXIO: nothing attached
    return info.lo_device == st.st_dev && info.lo_inode == st.st_ino ? 0 : -ENXIO;
  });
}

uint64_t loop_seq(const std::string &device) {
  std::string value;
  std::ifstream in("/sys/block/" + base_name(device) + "/diskseq");
  return std::getline(in, value) ? strtoull(value.c_str(), nullptr, 10) : 0;
}

std::vector<std::string> loop_devices_of(const char *file) {
  std::vector<std::string> found;
  DIR *dir = opendir("/sys/block");
  if (!dir)
    return found;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name, backing;
    if (name.compare(0, 4, "loop") == 0 && loop_attr(name, "backing_file", &backing) &&
        backing == file)
      found.push_back("/dev/" + name);
  }
  closedir(dir);
  return found;
}

bool loop_direct_io(const std::string &device) {
  std::string dio;
  return loop_attr(base_name(device), "dio", &dio) && dio == "1";
}

#include "bridge/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/fuse_export.h"
#include "bridge/loop.h"
#include "platform/block_dev.h"
#include "platform/printk.h"
#include "platform/super.h"

extern char **environ;

struct host_freeze {
  int fd;        // the mount point, open
  pid_t guard;   // thaws unless told "thawed" on its standard input
  int guard_in;  // the write end of the guard's standard input
  std::string mount_point;
};

namespace {

struct finder_state {
  std::mutex lock;
  std::vector<std::string> dirs;  // guarded by lock: the exports' directories
  bool registered = false;        // guarded by lock: the finder is the platform's
};

finder_state &finder() {
  static finder_state *s = new finder_state;
  return *s;
}

// A host file system found for a device: its mount point, open.
struct host_mount {
  int fd;
  std::string mount_point;
  struct host_freeze *frozen;  // only the platform's freezer (under s_umount) touches it
};

// "\040" and the like in a mountinfo field.
std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && isdigit((unsigned char)field[i + 1])) {
      out += (char)std::stoi(field.substr(i + 1, 3), nullptr, 8);
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Where the block device `rdev` of the machine is mounted, or "".
std::string mount_point_of(dev_t rdev) {
  std::string want = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  for (const struct machine_mount &m : machine_mounts())
    if (m.numbers == want)
      return m.point;
  return "";
}

int find_host(struct block_device *bdev, unsigned long *blocksize, void **fs) {
  std::string name = export_device_name(bdev->bd_dev);
  if (name.empty())
    return 0;
  std::vector<std::string> dirs;
  {
    std::lock_guard<std::mutex> hold(finder().lock);
    dirs = finder().dirs;
  }
  for (const std::string &dir : dirs) {
    for (const std::string &loop : loop_devices_of((dir + "/" + name).c_str())) {
      struct stat st;
      if (stat(loop.c_str(), &st) || !S_ISBLK(st.st_mode))
        continue;
      std::string point = mount_point_of(st.st_rdev);
      if (point.empty())
        continue;
      int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0)
        continue;
      struct statfs sfs;
      if (fstatfs(fd, &sfs)) {
        close(fd);
        continue;
      }
      *blocksize = (unsigned long)sfs.f_bsize;
      *fs = new host_mount{fd, point, nullptr};
      return 1;
    }
  }
  return 0;
}

int sync_host(void *fs) {
  return syncfs(((host_mount *)fs)->fd) ? -errno : 0;
}

int freeze_host(void *fs) {
  auto *m = (host_mount *)fs;
  return host_freeze_mount(m->mount_point.c_str(), &m->frozen);
}

int thaw_host(void *fs) {
  auto *m = (host_mount *)fs;
  int error = host_thaw_mount(m->frozen);
  m->frozen = nullptr;
  return error;
}

void release_host(void *fs) {
  auto *m = (host_mount *)fs;
  close(m->fd);
  delete m;
}

const struct host_fs_operations bridge_host_fs = {find_host, sync_host, freeze_host, thaw_host,
                                                  release_host};

// The guard's program: thaw unless told that the freezer thawed.
const char kGuardScript[] =
    "read -r said; [ \"$said\" = thawed ] || exec fsfreeze --unfreeze \"$1\"";

// Ends the guard, which thaws unless `thawed`, and frees the record.
void release_guard(struct host_freeze *f, bool thawed) {
  if (thawed) {
    static const char said[] = "thawed\n";
    ssize_t n = write(f->guard_in, said, sizeof(said) - 1);
    (void)n;
  }
  close(f->guard_in);
  int status;
  while (waitpid(f->guard, &status, 0) < 0 && errno == EINTR)
    ;
  close(f->fd);
  delete f;
}

}  // namespace

std::vector<struct machine_mount> machine_mounts() {
  std::vector<struct machine_mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, field;
    if (!(fields >> id >> parent >> numbers >> root >> point))
      continue;
    // Optional fields run up to the "-" before the type.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    mounts.push_back({numbers, unescape(point), type});
  }
  return mounts;
}

void host_fs_add_export(const std::string &dir) {
  finder_state &s = finder();
  std::lock_guard<std::mutex> hold(s.lock);
  s.dirs.push_back(dir);
  if (!s.registered) {
    // Kept for the life of the process: super blocks it made may outlive any one export.
    set_host_fs_operations(&bridge_host_fs);
    s.registered = true;
  }
}

void host_fs_remove_export(const std::string &dir) {
  finder_state &s = finder();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = std::find(s.dirs.begin(), s.dirs.end(), dir);
  if (it != s.dirs.end())
    s.dirs.erase(it);
}

int host_freeze_mount(const char *mount_point, struct host_freeze **out) {
  int fd = open(mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int error = -errno;
    printk(KERN_ERR "bridge: cannot open %s to freeze it: %d\n", mount_point, error);
    return error;
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC)) {
    int error = -errno;
    close(fd);
    return error;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[0], STDIN_FILENO);
  const char *argv[] = {"sh", "-c", kGuardScript, "snx-thaw-guard", mount_point, nullptr};
  pid_t guard;
  int spawned = posix_spawnp(&guard, "sh", &actions, nullptr, (char *const *)argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[0]);
  if (spawned) {
    printk(KERN_ERR "bridge: cannot start the thaw guard of %s: %d\n", mount_point, -spawned);
    close(pipefd[1]);
    close(fd);
    return -spawned;
  }
  auto *f = new host_freeze{fd, guard, pipefd[1], mount_point};
  int error = ioctl(fd, FIFREEZE, 0) ? -errno : 0;
  if (error) {
    printk(KERN_ERR "bridge: cannot freeze %s: %d\n", mount_point, error);
    // Nothing of this freeze to undo: a freeze by someone else (EBUSY) stays.
    release_guard(f, true);
    return error;
  }
  *out = f;
  return 0;
}

int host_thaw_mount(struct host_freeze *f) {
  int error = ioctl(f->fd, FITHAW, 0) ? -errno : 0;
  // EINVAL: not frozen (any more), which is what the thaw is for.
  if (error == -EINVAL)
    error = 0;
  if (error)
    printk(KERN_ERR "bridge: cannot thaw %s: %d\n", f->mount_point.c_str(), error);
  // A guard told nothing tries the thaw itself.
  release_guard(f, !error);
  return error;
}

// snxd: the snx driver as a system service. Loads the driver, attaches the origin disks, serves
// the control device and the block devices to agents on a Unix socket, and on SIGTERM or SIGINT
// unloads as the module's Unload command does and exits 0; a second signal exits at once.
#include <blkid/blkid.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/snxdriver.h"
#include "host/ctl.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"
#include "libsnx/snx_protocol.h"
#include "platform/printk.h"
#include "service/server.h"
#ifdef SNX_WITH_BRIDGE
#include "bridge/fuse_export.h"
#include "bridge/loop.h"
#endif

namespace {

struct disk_spec {
  std::string name;  // "sda", ...
  std::string path;
  int lock_fd = -1;  // holds the exclusive lock on the image
  struct sim_disk *disk = nullptr;
};

// The partitions of the image's own table, in sectors, as libblkid reads them; none for an
// image without a table. 0 or -errno.
int read_partitions(const std::string &path, std::vector<sim_partition> *out) {
  blkid_probe pr = blkid_new_probe_from_filename(path.c_str());
  if (!pr)
    return -errno ? -errno : -EIO;
  blkid_probe_enable_partitions(pr, 1);
  blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
  int ret = 0;
  if (blkid_do_fullprobe(pr) == 0) {
    blkid_partlist list = blkid_probe_get_partitions(pr);
    int n = list ? blkid_partlist_numof_partitions(list) : 0;
    for (int i = 0; i < n && i < SIM_DISK_MINORS - 1; i++) {
      blkid_partition part = blkid_partlist_get_partition(list, i);
      out->push_back(
          {(sector_t)blkid_partition_get_start(part), (sector_t)blkid_partition_get_size(part)});
    }
  }
  blkid_free_probe(pr);
  return ret;
}

// Opens, locks and attaches one disk, its I/O threads polling when `polling`: 0, or 1 with the
// reason on stderr.
int attach(disk_spec *d, bool polling) {
  const char *path = d->path.c_str();
  struct stat st;
  if (stat(path, &st)) {
    fprintf(stderr, "snxd: %s: %s\n", path, strerror(errno));
    return 1;
  }
  // A block device in use elsewhere (mounted, or held by another holder) is refused by O_EXCL.
  int fd = open(path, O_RDWR | O_CLOEXEC | (S_ISBLK(st.st_mode) ? O_EXCL : 0));
  if (fd < 0) {
    fprintf(stderr, "snxd: %s: %s\n", path, strerror(errno));
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB)) {
    fprintf(stderr, "snxd: %s: %s\n", path,
            errno == EWOULDBLOCK ? "locked by another service" : strerror(errno));
    close(fd);
    return 1;
  }
  d->lock_fd = fd;
  std::unique_ptr<sim_disk_backend> backend;
  sector_t sectors = 0;
  int ret = file_backend_open(path, &backend, &sectors);
  if (ret) {
    fprintf(stderr, "snxd: %s: %s\n", path, strerror(-ret));
    return 1;
  }
  file_backend_set_polling(backend.get(), polling);
  struct sim_disk_config config;
  config.sectors = sectors;
  ret = read_partitions(d->path, &config.partitions);
  if (ret) {
    fprintf(stderr, "snxd: %s: partition table: %s\n", path, strerror(-ret));
    return 1;
  }
  d->disk = sim_disk_create(config, std::move(backend));
  if (!d->disk) {
    fprintf(stderr, "snxd: %s: the disk could not be attached\n", path);
    return 1;
  }
  if (d->name != sim_disk_name(d->disk)) {
    fprintf(stderr, "snxd: %s: attached as %s, not %s: name the disks sda, sdb, ... in order\n",
            path, sim_disk_name(d->disk), d->name.c_str());
    return 1;
  }
  fprintf(stderr, "snxd: %s attached as %s (%llu sectors, %zu partitions)\n", path, d->name.c_str(),
          (unsigned long long)sectors, config.partitions.size());
  return 0;
}

// A file system mounted on an origin, as the origin's own would be: the snapshot freezes it.
struct mount_spec {
  std::string device;  // "sda", "sdb1", ...
  unsigned int blocksize = 4096;
  struct simfs *fs = nullptr;
};

// The device number of "sd<letter>[<partition>]" among the attached disks, or 0.
dev_t device_of(const std::vector<disk_spec> &disks, const std::string &name) {
  for (const disk_spec &d : disks) {
    if (!d.disk || name.compare(0, d.name.size(), d.name))
      continue;
    std::string rest = name.substr(d.name.size());
    if (rest.empty())
      return sim_disk_devt(d.disk, 0);
    char *end;
    long part = strtol(rest.c_str(), &end, 10);
    if (!*end && part > 0 && part < SIM_DISK_MINORS)
      return sim_disk_devt(d.disk, (int)part);
  }
  return 0;
}

void unmount_all(std::vector<mount_spec> &mounts) {
  for (mount_spec &m : mounts)
    if (m.fs && simfs_unmount(m.fs))
      fprintf(stderr, "snxd: unmounting %s failed\n", m.device.c_str());
}

void detach_all(std::vector<disk_spec> &disks) {
  for (disk_spec &d : disks) {
    if (d.disk)
      sim_disk_destroy(d.disk);
    if (d.lock_fd >= 0)
      close(d.lock_fd);
  }
}

// The module's Unload command: every session stopped, the change-record queue discarded.
void unload_sessions() {
  int h = ctl_open();
  if (h < 0)
    return;
  int arg = 0;
  if (ctl_ioctl(h, IOCTL_UNLOAD, &arg) < 0)
    fprintf(stderr, "snxd: unload: %s\n", strerror(errno));
  ctl_close(h);
}

#ifdef SNX_WITH_BRIDGE
// The export's directory when --export names none.
constexpr const char *kDefaultExport = "/run/snx/export";

// Takes the export down: the loop devices on its files first (whoever attached them), since an
// export is not unmounted while a loop device holds one of its files. May sleep.
void stop_export(struct bridge_export *e) {
  if (!e)
    return;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(export_dir(e), ec)) {
    for (const std::string &loop : loop_devices_of(entry.path().c_str())) {
      int r = loop_detach_file(loop, entry.path().c_str());
      if (r)
        fprintf(stderr, "snxd: detaching %s: %s\n", loop.c_str(), strerror(-r));
    }
  }
  std::string dir = export_dir(e);
  if (export_stop(e))
    fprintf(stderr, "snxd: %s was still in use: cut off\n", dir.c_str());
}
#else
struct bridge_export;
void stop_export(struct bridge_export *) {}
#endif

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("Serve the snx driver's control device and block devices to backup agents.", "snxd");
  std::vector<std::string> disk_args;
  std::string socket_path = SNX_DEFAULT_SOCKET, group_name, log_path;
  std::vector<std::string> mount_args;
  bool foreground = false;
  std::string export_path;
  app.add_option("--disk", disk_args,
                 "attach an origin disk NAME=PATH (image file or block device)")
      ->type_name("NAME=PATH");
  app.add_option("--mount", mount_args,
                 "mount a file system on an attached device, as the origin's own")
      ->type_name("DEVICE[:BLOCKSIZE]");
  app.add_option("--socket", socket_path, "the socket agents connect to")->capture_default_str();
  app.add_option("--group", group_name, "let the members of this group connect too");
#ifdef SNX_WITH_BRIDGE
  CLI::Option *export_opt =
      app.add_option("--export", export_path,
                     "export the devices to this machine's kernel as files in DIR (default " +
                         std::string(kDefaultExport) + "), for loop devices")
          ->expected(0, 1)
          ->type_name("[DIR]");
#endif
  app.add_flag("--foreground", foreground, "stay in the foreground, the kernel log on stderr");
  app.add_option("--log", log_path, "write the service's and the kernel's log to this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    fprintf(stderr, "snxd: %s\nTry 'snxd --help' for more information.\n", e.what());
    return 2;
  }
  std::vector<disk_spec> disks;
  for (const std::string &arg : disk_args) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
      fprintf(stderr, "snxd: --disk %s: expected NAME=PATH\n", arg.c_str());
      return 2;
    }
    disks.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }
  std::vector<mount_spec> mounts;
  for (const std::string &arg : mount_args) {
    mount_spec m;
    size_t colon = arg.find(':');
    m.device = arg.substr(0, colon);
    if (colon != std::string::npos) {
      char *end;
      m.blocksize = (unsigned int)strtoul(arg.c_str() + colon + 1, &end, 10);
      if (*end) {
        fprintf(stderr, "snxd: --mount %s: expected DEVICE[:BLOCKSIZE]\n", arg.c_str());
        return 2;
      }
    }
    mounts.push_back(m);
  }
  struct server_config config;
  config.socket_path = socket_path;
  if (!group_name.empty()) {
    struct group *g = getgrnam(group_name.c_str());
    if (!g) {
      fprintf(stderr, "snxd: --group %s: no such group\n", group_name.c_str());
      return 2;
    }
    config.group = g->gr_gid;
  }
  if (!log_path.empty() && !freopen(log_path.c_str(), "a", stderr)) {
    fprintf(stdout, "snxd: %s: %s\n", log_path.c_str(), strerror(errno));
    return 1;
  }
  if (!foreground && log_path.empty() && !freopen("/dev/null", "a", stderr))
    return 1;
  setvbuf(stderr, nullptr, _IOLBF, 0);
  klog_set_echo(7, stderr);

  // The signals are taken by the main thread alone.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A file system on the machine's kernel waits for each request through the export before it
  // sends the next: there the disks' latency counts, and the service has cores to spare.
  bool polling = false;
#ifdef SNX_WITH_BRIDGE
  polling = export_opt->count() > 0;
#endif
  for (disk_spec &d : disks) {
    if (attach(&d, polling)) {
      detach_all(disks);
      return 1;
    }
  }
  for (mount_spec &m : mounts) {
    dev_t dev = device_of(disks, m.device);
    int r = dev ? simfs_mount(dev, m.blocksize, 0, &m.fs) : -ENODEV;
    if (r) {
      fprintf(stderr, "snxd: mounting %s: %s\n", m.device.c_str(), strerror(-r));
      unmount_all(mounts);
      detach_all(disks);
      return 1;
    }
  }
  int ret = snx_module_load();
  if (ret) {
    fprintf(stderr, "snxd: loading the driver failed: %s\n", strerror(-ret));
    unmount_all(mounts);
    detach_all(disks);
    return 1;
  }
  struct bridge_export *exported = nullptr;
#ifdef SNX_WITH_BRIDGE
  if (export_opt->count()) {
    if (export_path.empty())
      export_path = kDefaultExport;
    struct export_options export_config;
    ret = export_start(export_path.c_str(), export_config, &exported);
    if (ret) {
      fprintf(stderr, "snxd: exporting on %s: %s\n", export_path.c_str(), strerror(-ret));
      snx_module_unload();
      unmount_all(mounts);
      detach_all(disks);
      return 1;
    }
    fprintf(stderr, "snxd: devices exported on %s\n", export_dir(exported).c_str());
  }
#endif
  struct server *srv = server_start(config);
  if (!srv) {
    fprintf(stderr, "snxd: %s: %s\n", socket_path.c_str(), strerror(errno));
    snx_module_unload();
    stop_export(exported);
    unmount_all(mounts);
    detach_all(disks);
    return 1;
  }
  fprintf(stderr, "snxd: serving on %s\n", socket_path.c_str());

  int sig;
  sigwait(&stop_signals, &sig);
  fprintf(stderr, "snxd: signal %d: unloading\n", sig);
  std::thread([stop_signals]() mutable {
    int again;
    sigwait(&stop_signals, &again);
    fprintf(stderr, "snxd: signal %d: exiting at once\n", again);
    _exit(1);
  }).detach();
  unload_sessions();
  server_stop(srv, 5000);
  ret = snx_module_unload();
  if (ret)
    fprintf(stderr, "snxd: removing the driver: %s\n", strerror(-ret));
  stop_export(exported);
  // The disks' back-ends drain and flush what was acknowledged onto the images.
  unmount_all(mounts);
  detach_all(disks);
  fprintf(stderr, "snxd: stopped\n");
  fflush(stderr);
  _exit(0);
}

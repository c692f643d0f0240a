#define FUSE_USE_VERSION 312

#include "bridge/fuse_export.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/host_fs.h"
#include "host/blockio.h"
#include "platform/bio.h"
#include "platform/block_dev.h"
#include "platform/genhd.h"
#include "platform/sched.h"
#include "platform/slab.h"

namespace {

// Inode numbers: the root, and a device's number above kInoBase.
constexpr fuse_ino_t kInoBase = 1ULL << 32;
// How long a stop waits for the session to end after an unmount, and after cutting it off.
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr const char *kConnections = "/sys/fs/fuse/connections";
constexpr long kFuseCtlMagic = 0x65735543;
// How long a worker that found no request watches the device for the next one before it sleeps.
// A file system on the machine's kernel sends its next request within tens of microseconds of
// a reply (a synced write's flush after its write), and a kernel wake-up of a sleeping reader
// costs more than that here. None under ThreadSanitizer (no spin tries).
constexpr auto kWatch = std::chrono::microseconds(SNX_SPIN_TRIES ? 1000 : 0);

}  // namespace

// An open file: its device, open with the file's access mode by the process that opened it.
struct export_file {
  struct blockio *io;  // constant
  dev_t dev;           // constant
  pid_t pid, tgid;     // the opener's thread and process; constant
};

struct bridge_export {
  std::string dir;                // constant, absolute
  struct export_options options;  // constant
  struct fuse_session *se = nullptr;
  std::string connection;  // /sys/fs/fuse/connections/<n>; constant once mounted
  std::string abort_file;  // its abort file; constant once mounted
  std::thread loop;        // runs the session's workers and waits for them
  int stop_fd = -1;        // an eventfd, readable once a stop wants the workers out; constant
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by lock: the session's workers returned
  // One worker at a time watches the device while the others sleep, so that a request in a
  // stream is taken without a wake-up.
  std::atomic<bool> watching{false};
  std::set<struct export_file *> open;  // guarded by lock: files not yet released
};

namespace {

dev_t dev_of(fuse_ino_t ino) {
  return (dev_t)(ino - kInoBase);
}

// The size of `dev` in bytes, and whether a disk holds it.
bool device_size(dev_t dev, off_t *size) {
  int partno;
  struct gendisk *disk = get_gendisk(dev, &partno);
  if (!disk)
    return false;
  struct hd_struct *part = disk_get_part(disk, partno);
  *size = part ? (off_t)part_nr_sects_read(part) << SECTOR_SHIFT : 0;
  put_disk(disk);
  return part != nullptr;
}

void device_attr(dev_t dev, off_t size, struct stat *st) {
  memset(st, 0, sizeof(*st));
  st->st_ino = kInoBase + dev;
  st->st_mode = S_IFREG | 0660;
  st->st_nlink = 1;
  st->st_size = size;
  st->st_blksize = 4096;
  st->st_blocks = size / 512;
}

void root_attr(struct stat *st) {
  memset(st, 0, sizeof(*st));
  st->st_ino = FUSE_ROOT_ID;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
}

struct bridge_export *export_of(fuse_req_t req) {
  return (struct bridge_export *)fuse_req_userdata(req);
}

void observe(struct bridge_export *e, dev_t dev, enum export_op op, loff_t offset, loff_t length) {
  if (e->options.observer)
    e->options.observer(e->options.observer_arg, dev, op, offset, length);
}

void export_init(void *userdata, struct fuse_conn_info *conn) {
  auto *e = (struct bridge_export *)userdata;
  conn->max_write = e->options.max_io;
  conn->max_read = e->options.max_io;
  // A loop device's direct I/O is asynchronous: background requests of one connection, which
  // every device of the export shares.
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  // A device's data changes only through its file here, and its times never change: the
  // kernel's check of the attributes before every read (a GETATTR each, since they are never
  // cached) would never find a change to invalidate.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void export_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  if (parent != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  for (dev_t dev = blk_next_devt(0); dev; dev = blk_next_devt(dev)) {
    off_t size;
    if (export_device_name(dev) != name || !device_size(dev, &size))
      continue;
    struct fuse_entry_param entry;
    memset(&entry, 0, sizeof(entry));
    entry.ino = kInoBase + dev;
    device_attr(dev, size, &entry.attr);
    // No caching of names or sizes: a snapshot device comes and goes with its session.
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    fuse_reply_entry(req, &entry);
    return;
  }
  fuse_reply_err(req, ENOENT);
}

void export_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  struct stat st;
  off_t size;
  if (ino == FUSE_ROOT_ID)
    root_attr(&st);
  else if (ino > kInoBase && device_size(dev_of(ino), &size))
    device_attr(dev_of(ino), size, &st);
  else {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

// A device's size is its own: truncation (O_TRUNC included) and ownership changes are ignored,
// as a device node's are.
void export_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                    struct fuse_file_info *fi) {
  export_getattr(req, ino, fi);
}

void export_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info *fi) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", FUSE_ROOT_ID},
                                                           {"..", FUSE_ROOT_ID}};
  for (dev_t dev = blk_next_devt(0); dev; dev = blk_next_devt(dev)) {
    std::string name = export_device_name(dev);
    if (!name.empty())
      names.emplace_back(name, kInoBase + dev);
  }
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t i = (size_t)off; i < names.size(); i++) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_ino = names[i].second;
    st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(),
                                    &st, (off_t)i + 1);
    if (need > size - used)
      break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

// The process of thread `tid`, from /proc, or 0 when the thread has gone.
pid_t tgid_of(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 5, "Tgid:") == 0)
      return (pid_t)atoi(line.c_str() + 5);
  return 0;
}

// Closes the device as its opener, whose open counts it kept, and frees the file. May sleep.
void close_file(struct export_file *f) {
  struct task_struct *t = task_act_for(f->pid, f->tgid, nullptr, nullptr);
  blockio_close(f->io);
  task_act_end(t);
  delete f;
}

void export_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  if (ino <= kInoBase) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fmode_t mode = 0;
  switch (fi->flags & O_ACCMODE) {
    case O_RDONLY:
      mode = FMODE_READ;
      break;
    case O_WRONLY:
      mode = FMODE_WRITE;
      break;
    default:
      mode = FMODE_READ | FMODE_WRITE;
  }
  if (fi->flags & O_EXCL)
    mode |= FMODE_EXCL;
  // The device's open is the opener's own: a snapshot device lets in only its owner and the
  // owner's descendants.
  pid_t pid = fuse_req_ctx(req)->pid;
  pid_t tgid = pid > 0 ? tgid_of(pid) : 0;
  if (!tgid) {
    fuse_reply_err(req, ESRCH);
    return;
  }
  struct task_struct *t = task_act_for(pid, tgid, nullptr, nullptr);
  struct blockio *io = blockio_open(dev_of(ino), mode);
  task_act_end(t);
  if (IS_ERR(io)) {
    fuse_reply_err(req, (int)-PTR_ERR(io));
    return;
  }
  // The loop device in front waits for each request before it sends the next.
  io->poll = true;
  auto *f = new export_file{io, dev_of(ino), pid, tgid};
  struct bridge_export *e = export_of(req);
  {
    std::lock_guard<std::mutex> hold(e->lock);
    e->open.insert(f);
  }
  fi->fh = (uint64_t)(uintptr_t)f;
  fi->keep_cache = 0;
  if (fuse_reply_open(req, fi) == -ENOENT) {
    // The opener was interrupted: no release will come.
    {
      std::lock_guard<std::mutex> hold(e->lock);
      e->open.erase(f);
    }
    close_file(f);
  }
}

void export_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  auto *f = (struct export_file *)(uintptr_t)fi->fh;
  struct bridge_export *e = export_of(req);
  {
    std::lock_guard<std::mutex> hold(e->lock);
    e->open.erase(f);
  }
  close_file(f);
  fuse_reply_err(req, 0);
}

struct free_deleter {
  void operator()(void *p) const { free(p); }
};

// A worker's buffer for reads, kept from one request to the next: one allocated for each read
// (up to max_io) is mapped afresh and every page of it faulted in, and its unmapping stops every
// processor that runs a thread of the service to flush its TLB.
struct read_buffer {
  std::unique_ptr<char, free_deleter> data;
  size_t size = 0;
};
thread_local read_buffer worker_read_buffer;

// The worker's read buffer of at least `bytes`, or NULL when it cannot grow.
char *read_space(size_t bytes) {
  read_buffer &b = worker_read_buffer;
  if (b.size < bytes) {
    b.data.reset((char *)aligned_alloc(4096, bytes));
    b.size = b.data ? bytes : 0;
  }
  return b.data.get();
}

void export_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                 struct fuse_file_info *fi) {
  auto *f = (struct export_file *)(uintptr_t)fi->fh;
  loff_t unit = bdev_logical_block_size(f->io->bdev);
  // Any range may be read: the blocks that hold it are.
  loff_t start = off / unit * unit;
  loff_t end = ((loff_t)off + (loff_t)size + unit - 1) / unit * unit;
  size_t bytes = (size_t)(end - start + 4095) / 4096 * 4096;
  char *buf = read_space(bytes);
  if (!buf) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  ssize_t n = blockio_pread(f->io, buf, (size_t)(end - start), start);
  if (n < 0) {
    fuse_reply_err(req, (int)-n);
    return;
  }
  size_t skip = (size_t)(off - start);
  size_t got = (size_t)n > skip ? std::min((size_t)n - skip, size) : 0;
  fuse_reply_buf(req, buf + skip, got);
}

void export_write(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t off,
                  struct fuse_file_info *fi) {
  auto *f = (struct export_file *)(uintptr_t)fi->fh;
  ssize_t n = blockio_pwrite(f->io, data, size, off);
  if (n < 0) {
    fuse_reply_err(req, (int)-n);
    return;
  }
  observe(export_of(req), f->dev, EXPORT_WRITE, off, n);
  fuse_reply_write(req, (size_t)n);
}

void export_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  auto *f = (struct export_file *)(uintptr_t)fi->fh;
  int error = (f->io->mode & FMODE_WRITE) ? blockio_flush(f->io) : 0;
  fuse_reply_err(req, -error);
}

void export_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi) {
  auto *f = (struct export_file *)(uintptr_t)fi->fh;
  fuse_reply_err(req, -blockio_flush(f->io));
}

// Discard or write-zeroes of whole sectors [sector, sector + count) of the device, in bios of
// at most `max` sectors: 0 or -errno. May sleep.
int submit_nodata(struct block_device *bdev, unsigned int op, sector_t sector, sector_t count,
                  unsigned int max) {
  while (count) {
    sector_t n = count < max ? count : max;
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    if (!bio)
      return -ENOMEM;
    bio_set_dev(bio, bdev);
    bio->bi_opf = op;
    bio->bi_iter.bi_sector = sector;
    bio->bi_iter.bi_size = (unsigned int)(n << SECTOR_SHIFT);
    int error = submit_bio_wait(bio);
    bio_put(bio);
    if (error)
      return error;
    sector += n;
    count -= n;
  }
  return 0;
}

// Zeros written where the device takes no write-zeroes.
int write_zeros(struct export_file *f, loff_t offset, loff_t length) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char, free_deleter> zeros((char *)aligned_alloc(4096, kChunk));
  if (!zeros)
    return -ENOMEM;
  memset(zeros.get(), 0, kChunk);
  while (length > 0) {
    size_t n = length < (loff_t)kChunk ? (size_t)length : kChunk;
    ssize_t done = blockio_pwrite(f->io, zeros.get(), n, offset);
    if (done < 0)
      return (int)done;
    if (done == 0)
      return -ENOSPC;
    offset += done;
    length -= done;
  }
  return 0;
}

void export_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                      struct fuse_file_info *fi) {
  auto *f = (struct export_file *)(uintptr_t)fi->fh;
  struct block_device *bdev = f->io->bdev;
  struct request_queue *q = bdev_get_queue(bdev);
  loff_t unit = bdev_logical_block_size(bdev);
  loff_t size = blockio_size(f->io);
  if (!(f->io->mode & FMODE_WRITE)) {
    fuse_reply_err(req, EBADF);
    return;
  }
  if (offset < 0 || length <= 0 || offset % unit || length % unit) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  int error = 0;
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
    error = -EOPNOTSUPP;
  } else if (offset + length > size) {
    // A device cannot grow.
    error = (mode & FALLOC_FL_KEEP_SIZE) ? 0 : -ENOSPC;
    if (!error)
      length = offset < size ? size - offset : 0;
  }
  if (!error && length && (mode & FALLOC_FL_PUNCH_HOLE)) {
    if (!(mode & FALLOC_FL_KEEP_SIZE) || !blk_queue_discard(q)) {
      error = -EOPNOTSUPP;
    } else {
      error = submit_nodata(bdev, REQ_OP_DISCARD, offset >> SECTOR_SHIFT, length >> SECTOR_SHIFT,
                            q->limits.max_discard_sectors);
      if (!error)
        observe(export_of(req), f->dev, EXPORT_DISCARD, offset, length);
    }
  } else if (!error && length && (mode & FALLOC_FL_ZERO_RANGE)) {
    if (q->limits.max_write_zeroes_sectors)
      error = submit_nodata(bdev, REQ_OP_WRITE_ZEROES, offset >> SECTOR_SHIFT,
                            length >> SECTOR_SHIFT, q->limits.max_write_zeroes_sectors);
    else
      error = write_zeros(f, offset, length);
    if (!error)
      observe(export_of(req), f->dev, EXPORT_ZERO, offset, length);
  }
  fuse_reply_err(req, -error);
}

const struct fuse_lowlevel_ops export_ops = {
    .init = export_init,
    .lookup = export_lookup,
    .getattr = export_getattr,
    .setattr = export_setattr,
    .open = export_open,
    .read = export_read,
    .write = export_write,
    .flush = export_flush,
    .release = export_release,
    .fsync = export_fsync,
    .readdir = export_readdir,
    .fallocate = export_fallocate,
};

// The fusectl directory of the FUSE connection mounted at `dir`, or "". Read from the mount
// table: a look at the mount itself would wait for its server.
std::string connection_of(const std::string &dir) {
  for (const struct machine_mount &m : machine_mounts()) {
    if (m.point != dir || m.type.compare(0, 4, "fuse") != 0)
      continue;
    unsigned int ma = 0, mi = 0;
    if (sscanf(m.numbers.c_str(), "%u:%u", &ma, &mi) != 2)
      continue;
    // The kernel's own encoding of the super block's device number.
    return std::string(kConnections) + "/" + std::to_string(((unsigned long long)ma << 20) | mi);
  }
  return "";
}

// Ends a connection whatever holds it: its requests fail and the session's threads return.
void abort_connection(const std::string &connection) {
  if (connection.empty())
    return;
  std::ofstream abort(connection + "/abort");
  abort << "1";
}

bool wait_ended(struct bridge_export *e) {
  std::unique_lock<std::mutex> hold(e->lock);
  return e->ended_cv.wait_for(hold, kStopWait, [e] { return e->ended; });
}

// Takes away a mount left at `dir` by an export of a process that died: its connection has no
// server any more.
void clear_stale_mount(const std::string &dir) {
  std::string connection = connection_of(dir);
  if (!connection.empty()) {
    abort_connection(connection);
    umount2(dir.c_str(), MNT_DETACH);
  }
}

// Ends the session and wakes every worker that sleeps, for good: the eventfd stays readable.
// Its write fails only when the count would overflow, which a few writes never reach.
void send_workers_out(struct bridge_export *e) {
  fuse_session_exit(e->se);
  uint64_t one = 1;
  ssize_t sent = write(e->stop_fd, &one, sizeof(one));
  (void)sent;
}

// A worker of the session. It reads the device when poll shows a request. Finding none, it
// watches the device for kWatch when no other worker does, else it sleeps in epoll, where a
// request wakes one sleeper only (EPOLLEXCLUSIVE), and none that is busy, as blocked readers of
// the device are woken. The first to find the session over (unmounted, cut off or stopped)
// sends the others out through stop_fd.
void serve(struct bridge_export *e) {
  struct pollfd device = {fuse_session_fd(e->se), POLLIN, 0};
  auto shows_request = [&device] { return poll(&device, 1, 0) != 0; };
  struct epoll_event request = {}, stop = {};
  request.events = EPOLLIN | EPOLLEXCLUSIVE;
  stop.events = EPOLLIN;
  stop.data.u32 = 1;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  bool over = ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, device.fd, &request) ||
              epoll_ctl(ep, EPOLL_CTL_ADD, e->stop_fd, &stop);
  struct fuse_buf buf = {};
  while (!over) {
    if (shows_request()) {
      int res = fuse_session_receive_buf(e->se, &buf);
      if (res > 0)
        fuse_session_process_buf(e->se, &buf);
      else if ((res != -EAGAIN && res != -EINTR) || fuse_session_exited(e->se))
        break;
      continue;
    }
    bool idle = false;
    if (e->watching.compare_exchange_strong(idle, true)) {
      bool seen = spin_until(shows_request, kWatch);
      e->watching = false;
      if (seen)
        continue;
    }
    struct epoll_event ev;
    int n = epoll_wait(ep, &ev, 1, -1);
    over = (n < 0 && errno != EINTR) || (n == 1 && ev.data.u32 == 1);
  }
  send_workers_out(e);
  free(buf.mem);
  if (ep >= 0)
    close(ep);
}

}  // namespace

std::string export_device_name(dev_t dev) {
  int partno;
  struct gendisk *disk = get_gendisk(dev, &partno);
  if (!disk)
    return "";
  char name[BDEVNAME_SIZE];
  disk_name(disk, partno, name);
  put_disk(disk);
  return name;
}

int export_start(const char *dir, const struct export_options &options,
                 struct bridge_export **out) {
  // Named without looking at `dir` itself: a stale mount there answers nothing.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(dir, ec);
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string absolute =
      (std::filesystem::canonical(path.parent_path(), ec) / path.filename()).string();
  if (ec)
    return -ec.value();
  // Stopping an export that something still holds needs the connections' control files.
  struct statfs ctl;
  if (statfs(kConnections, &ctl) == 0 && ctl.f_type != kFuseCtlMagic)
    mount("fusectl", kConnections, "fusectl", 0, nullptr);
  clear_stale_mount(absolute);
  std::filesystem::create_directories(absolute, ec);
  if (ec)
    return -ec.value();

  auto *e = new bridge_export;
  e->dir = absolute;
  e->options = options;
  std::string io = std::to_string(options.max_io);
  std::string opts = "-omax_read=" + io + ",allow_other,default_permissions,fsname=snx,subtype=snx";
  const char *argv[] = {"snx", opts.c_str(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(2, (char **)argv);
  e->se = fuse_session_new(&args, &export_ops, sizeof(export_ops), e);
  fuse_opt_free_args(&args);
  if (!e->se) {
    delete e;
    return -EINVAL;
  }
  if (fuse_session_mount(e->se, absolute.c_str())) {
    fuse_session_destroy(e->se);
    delete e;
    return -EIO;
  }
  e->connection = connection_of(absolute);
  if (!e->connection.empty())
    e->abort_file = e->connection + "/abort";
  // Read without blocking: the workers watch the device with poll and sleep in epoll, where a
  // stop wakes them through stop_fd.
  e->stop_fd = eventfd(0, EFD_CLOEXEC);
  int flags = fcntl(fuse_session_fd(e->se), F_GETFL);
  if (e->stop_fd < 0 || flags < 0 || fcntl(fuse_session_fd(e->se), F_SETFL, flags | O_NONBLOCK)) {
    int error = -errno;
    if (e->stop_fd >= 0)
      close(e->stop_fd);
    fuse_session_unmount(e->se);
    fuse_session_destroy(e->se);
    delete e;
    return error;
  }
  e->loop = std::thread([e] {
    std::vector<std::thread> workers;
    for (unsigned int i = 0; i < std::max(e->options.max_threads, 1U); i++)
      workers.emplace_back(serve, e);
    for (std::thread &w : workers)
      w.join();
    std::lock_guard<std::mutex> hold(e->lock);
    e->ended = true;
    e->ended_cv.notify_all();
  });
  host_fs_add_export(absolute);
  *out = e;
  return 0;
}

int export_stop(struct bridge_export *e) {
  host_fs_remove_export(e->dir);
  int error = 0;
  // A clean unmount ends the connection; one that something still holds is cut off.
  if (umount2(e->dir.c_str(), 0)) {
    error = -EBUSY;
    umount2(e->dir.c_str(), MNT_DETACH);
    abort_connection(e->connection);
  }
  send_workers_out(e);
  if (!wait_ended(e)) {
    error = -EBUSY;
    abort_connection(e->connection);
  }
  if (wait_ended(e)) {
    e->loop.join();
  } else {
    // Never seen: a session that outlives its aborted connection is left to itself.
    e->loop.detach();
    return -EBUSY;
  }
  fuse_session_unmount(e->se);
  fuse_session_destroy(e->se);
  for (struct export_file *f : e->open)
    close_file(f);
  close(e->stop_fd);
  delete e;
  return error;
}

const std::string &export_dir(const struct bridge_export *e) {
  return e->dir;
}

const std::string &export_abort_file(const struct bridge_export *e) {
  return e->abort_file;
}

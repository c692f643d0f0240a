/*
 * Wires the agent's transport table to the host in the same process: control and module entries
 * point straight at host functions, device entries at thin wrappers over blockio. A device handle
 * is the host's blockio pointer under another type, so open casts it one way and blockio_of casts
 * it back for the other device calls.
 */
#include "agent/inprocess_transport.h"

#include "host/blockio.h"
#include "host/ctl.h"

// A handle of the transport is the host's own.
static struct blockio *blockio_of(struct transport_dev *d) {
  return (struct blockio *)d;
}

static int inprocess_dev_open(dev_t dev, fmode_t mode, struct transport_dev **out) {
  struct blockio *h = blockio_open(dev, mode);
  // The host reports failure as an error pointer; it becomes a negative errno here and *out stays
  // unwritten.
  if (IS_ERR(h))
    return (int)PTR_ERR(h);
  *out = (struct transport_dev *)h;
  return 0;
}

static ssize_t inprocess_dev_pread(struct transport_dev *d, void *buf, size_t count,
                                   loff_t offset) {
  return blockio_pread(blockio_of(d), buf, count, offset);
}

static ssize_t inprocess_dev_pwrite(struct transport_dev *d, const void *buf, size_t count,
                                    loff_t offset) {
  return blockio_pwrite(blockio_of(d), buf, count, offset);
}

static int inprocess_dev_flush(struct transport_dev *d) {
  return blockio_flush(blockio_of(d));
}

static void inprocess_dev_close(struct transport_dev *d) {
  blockio_close(blockio_of(d));
}

static int inprocess_log_read(unsigned long long from, std::vector<struct klog_entry> *out) {
  out->clear();
  // `from` is inclusive: the entry numbered `from` is returned too.
  for (struct klog_entry &e : klog_read())
    if (e.seq >= from)
      out->push_back(std::move(e));
  return 0;
}

const struct agent_transport inprocess_transport = {
    .load = snx_module_load,
    .unload = snx_module_unload,
    .ctl_open = ctl_open,
    .ctl_ioctl = ctl_ioctl,
    .ctl_close = ctl_close,
    .dev_open = inprocess_dev_open,
    .dev_pread = inprocess_dev_pread,
    .dev_pwrite = inprocess_dev_pwrite,
    .dev_flush = inprocess_dev_flush,
    .dev_close = inprocess_dev_close,
    .log_read = inprocess_log_read,
};

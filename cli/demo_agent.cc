// The demo's session, as an agent runs it: StartSX2 and the backing file, the I/O worker lent
// with its staging buffer, and StopSX.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "cli/demo_state.h"
#include "host/ctl.h"

namespace demo_internal {

bool start_session(struct demo *d) {
  d->ctl = driver_open();
  if (d->ctl < 0)
    return false;
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->major = (int32_t)MAJOR(d->origin);
  ssr->minor = (int32_t)MINOR(d->origin);
  ssr->mode = USER_SPACE_FILE;
  snprintf(ssr->device_name, sizeof(ssr->device_name), "%s", d->origin_name);
  snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/%s", d->origin_name);
  std::string base = d->dir + "/backing";
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", base.c_str());
  if (ctl_ioctl(d->ctl, IOCTL_START_SX2, ssr.get()) < 0) {
    fail("the session could not be started (StartSX2)");
    return false;
  }
  d->session_id = ssr->id;
  d->started = *ssr;

  // The driver knows the backing file by this name; the agent makes and opens it.
  char name[SNX_PATH_LEN];
  snprintf(name, sizeof(name), SNX_BACKING_FILE_FMT, base.c_str(), ssr->id);
  d->backing_fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (d->backing_fd < 0) {
    fprintf(stderr, "snxctl: cannot create the backing file %s: %s\n", name, strerror(errno));
    return false;
  }
  d->backing_path = name;
  return true;
}

bool start_worker(struct demo *d) {
  d->staging = aligned_alloc(4096, kStagingBytes);
  if (!d->staging) {
    fprintf(stderr, "snxctl: no memory for the staging buffer\n");
    return false;
  }
  memset(d->staging, 0, kStagingBytes);
  d->ti.id = 0;
  d->ti.session_id = d->session_id;
  d->ti.file_fd = d->backing_fd;
  d->ti.buffer_size = (int32_t)kStagingBytes;
  d->ti.user_addr = (uint64_t)(uintptr_t)d->staging;
  d->worker = std::thread([d] {
    int ret = ctl_ioctl(d->ctl, IOCTL_RUN_IO_THREAD, &d->ti);
    d->worker_errno = ret < 0 ? errno : 0;
    d->worker_result = ret;
    d->worker_ended = true;
  });

  auto wait = std::make_unique<struct snap_shot_request>();
  wait->id = d->session_id;
  if (ctl_ioctl(d->ctl, IOCTL_THREAD_WAIT_TIMEOUT, wait.get()) == 0)
    return true;
  fail("the I/O worker did not start (ThreadWaitTimeout)");
  // What an agent does with a session that got no worker: NoThreadShutdown stops it.
  auto give_up = std::make_unique<struct snap_shot_request>();
  give_up->id = d->session_id;
  ctl_ioctl(d->ctl, IOCTL_NO_THREAD_SHUTDOWN, give_up.get());
  return false;
}

bool stop_session(struct demo *d) {
  auto ssr = std::make_unique<struct snap_shot_request>();
  ssr->id = d->session_id;
  if (ctl_ioctl(d->ctl, IOCTL_STOP_SX, ssr.get()) < 0) {
    fail("the session could not be stopped (StopSX)");
    return false;
  }
  d->session_id = 0;
  if (d->worker.joinable())
    d->worker.join();
  return true;
}

}  // namespace demo_internal

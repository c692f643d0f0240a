// The demo's session, as an agent runs it: StartSX2 and the backing file, the I/O worker lent
// with its staging buffer, and StopSX.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "cli/demo_state.h"

namespace demo_internal {

bool start_session(struct demo *d) {
  d->ctl = driver_open();
  if (d->ctl < 0)
    return false;
  struct agent_session s;
  std::string path = std::string("/dev/") + d->origin_name;
  if (agent_start(cli_agent(), d->origin, USER_SPACE_FILE, d->dir + "/backing", &s, path.c_str(),
                  d->origin_name) < 0) {
    fail("the session could not be started (StartSX2)");
    return false;
  }
  d->session_id = s.id;
  d->started = *s.record;

  // The driver knows the backing file by this name; the agent makes and opens it.
  int ret = agent_open_backing(cli_agent(), &s, true);
  if (ret) {
    fprintf(stderr, "snxctl: cannot create the backing file %s: %s\n", s.backing_path.c_str(),
            strerror(-ret));
    return false;
  }
  d->backing_fd = s.backing_fd;
  d->backing_path = s.backing_path;
  return true;
}

bool start_worker(struct demo *d) {
  d->staging = std::make_unique<agent_staging>((int)kStagingBytes);
  if (!d->staging->data()) {
    fprintf(stderr, "snxctl: no memory for the staging buffer\n");
    return false;
  }
  d->worker = std::make_unique<agent_worker>();
  agent_lend_worker(cli_agent(), d->worker.get(),
                    agent_worker_info(d->session_id, 0, d->backing_fd, d->staging.get()));
  if (agent_wait_started(cli_agent(), d->session_id) == 0)
    return true;
  fail("the I/O worker did not start (ThreadWaitTimeout)");
  // What an agent does with a session that got no worker: NoThreadShutdown stops it.
  auto give_up = std::make_unique<struct snap_shot_request>();
  give_up->id = d->session_id;
  agent_command(cli_agent(), "NoThreadShutdown", IOCTL_NO_THREAD_SHUTDOWN, give_up.get());
  return false;
}

bool stop_session(struct demo *d) {
  if (agent_stop(cli_agent(), d->session_id) < 0) {
    fail("the session could not be stopped (StopSX)");
    return false;
  }
  d->session_id = 0;
  if (d->worker && d->worker->thread.joinable())
    d->worker->thread.join();
  return true;
}

}  // namespace demo_internal

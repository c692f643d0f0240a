// An agent for the service's tests to kill or outlast, a program of its own: it reaches the
// driver through the agent library's socket transport, says "R" on standard output once it is
// in the state asked for, and then stays in it.
//
//   snxd_test_agent worker BACKING        a session of sda, its worker lent; waits for ever
//   snxd_test_agent fetch                 blocked in a change-record fetch
//   snxd_test_agent read ID               reading snapshot device ID over and over
//   snxd_test_agent until-stopped BACKING a session of sda with its worker lent, block 7 of sda
//                                         written with 0x5a; exits 0 once the worker returned 0
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/socket_transport.h"
#include "libsnx/snx.h"

namespace {

constexpr char kProgram[] = "snxd_test_agent";

void ready() {
  if (write(1, "R", 1) != 1)
    _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  struct agent a;
  agent_init(&a, &socket_transport);
  if (agent_open(&a) < 0)
    agent_die(kProgram, "cannot open the control device");
  if ((mode == "worker" || mode == "until-stopped") && argc == 3) {
    struct agent_session s;
    agent_staging staging(1 << 20);
    agent_worker w;
    if (agent_start(&a, MKDEV(8, 0), USER_SPACE_FILE | CHANGE_TRACKING, argv[2], &s) ||
        agent_open_backing(&a, &s))
      agent_die(kProgram, "cannot start the session");
    agent_lend_worker(&a, &w, agent_worker_info(s.id, 0, s.backing_fd, &staging));
    if (agent_wait_started(&a, s.id) < 0)
      agent_die(kProgram, "the worker did not start");
    if (mode == "until-stopped") {
      struct transport_dev *d;
      void *buf = aligned_alloc(4096, 4096);
      memset(buf, 0x5a, 4096);
      if (agent_dev_open(&a, MKDEV(8, 0), FMODE_READ | FMODE_WRITE, &d) ||
          agent_dev_pwrite(&a, d, buf, 4096, 7 * 4096) != 4096)
        agent_die(kProgram, "cannot write the origin");
      agent_dev_close(&a, d);
      free(buf);
    }
    ready();
    if (mode == "worker")
      pause();
    if (!agent_worker_returned(&a, &w, std::chrono::seconds(30)))
      _exit(1);
    _exit(agent_worker_join(&w) == 0 ? 0 : 1);
  }
  if (mode == "fetch" && argc == 2) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ready();
    }).detach();
    std::vector<struct change_record_usr_v2> records;
    agent_fetch_v2(&a, 1000, &records);
    _exit(1);
  }
  if (mode == "read" && argc == 3) {
    struct transport_dev *d;
    if (agent_dev_open(&a, MKDEV(SNX_BLK_MAJOR, atoi(argv[2])), FMODE_READ, &d))
      agent_die(kProgram, "cannot open the snapshot device");
    std::vector<char> buf(1 << 20);
    for (int n = 0;; n++) {
      if (agent_dev_pread(&a, d, buf.data(), buf.size(), 0) < 0)
        _exit(1);
      if (n == 0)
        ready();
    }
  }
  fprintf(stderr, "usage: %s worker BACKING | fetch | read ID | until-stopped BACKING\n", kProgram);
  return 2;
}

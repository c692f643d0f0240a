// snxd's server: the control device and the block devices served on a Unix socket to agents
// that are processes of their own. Each connection is checked with SO_PEERCRED before a byte of
// it is read; each request runs with `current` a task acting for the calling thread of the
// connected process, so that the driver's user copies reach that process's memory and its fget
// that process's descriptors, and nothing of any other process.
#ifndef SNX_SERVICE_SERVER_H
#define SNX_SERVICE_SERVER_H

#include <sys/types.h>

#include <string>

struct server;

struct server_config {
  std::string socket_path;
  // Besides root, the members of this group may connect (the socket is then mode 0660 and of
  // this group); (gid_t)-1: root alone (mode 0600).
  gid_t group = (gid_t)-1;
};

// Creates the socket (and its directory, mode 0755, when missing) and starts accepting: the
// server, or NULL with errno (EADDRINUSE when a live service holds the socket). May sleep.
struct server *server_start(const struct server_config &config);
// Stops accepting, drops every connection (their processes' handles are closed as at their
// exit), waits for their threads, at most `wait_ms` for commands that are still running, and
// removes the socket. Commands still running after that are left to the exit. May sleep.
void server_stop(struct server *s, unsigned int wait_ms);

#endif  // SNX_SERVICE_SERVER_H

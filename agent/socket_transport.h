// The agent library's transport to a driver served by snxd: every operation is a libsnx call,
// so the agent is a process of its own to the driver. The socket is libsnx's (snx_set_socket,
// else $SNX_SOCKET, else the default).
#ifndef SNX_AGENT_SOCKET_TRANSPORT_H
#define SNX_AGENT_SOCKET_TRANSPORT_H

#include "agent/transport.h"

extern const struct agent_transport socket_transport;

#endif  // SNX_AGENT_SOCKET_TRANSPORT_H

// The transport for an agent in the driver's own process: the host's control device
// (host/ctl.h) and block-device handles (host/blockio.h), called directly.
#ifndef SNX_AGENT_INPROCESS_TRANSPORT_H
#define SNX_AGENT_INPROCESS_TRANSPORT_H

#include "agent/transport.h"

extern const struct agent_transport inprocess_transport;

#endif  // SNX_AGENT_INPROCESS_TRANSPORT_H

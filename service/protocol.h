// The service's reading of the client protocol: one message at a time out of the bytes a
// connection sent, every length and type checked before anything acts on it.
#ifndef SNX_SERVICE_PROTOCOL_H
#define SNX_SERVICE_PROTOCOL_H

#include <stddef.h>

#include "libsnx/snx_protocol.h"

struct proto_message {
  struct snx_msg_header header;
  struct snx_request request;  // zeroed for a message without payload
};

// Decodes the message at the start of `data`: the bytes it takes (> 0) with *out filled, 0 when
// more bytes are needed for it, or -EPROTO for bytes that are no client message (a wrong magic
// or version, a type a client does not send, a payload of the wrong size). Never sleeps.
long proto_decode(const void *data, size_t len, struct proto_message *out);

#endif  // SNX_SERVICE_PROTOCOL_H

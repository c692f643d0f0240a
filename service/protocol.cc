/*
 * Cuts one client message from the front of a byte buffer: the header's type fixes the payload
 * length, and nothing is stored until the whole message is there.
 */
#include "service/protocol.h"

#include <cerrno>
#include <cstring>

// The payload a client message of type `type` carries, or -1 for a type no client sends.
static long payload_of(unsigned int type) {
  switch (type) {
    case SNX_MSG_HELLO:
    case SNX_MSG_LOAD:
    case SNX_MSG_UNLOAD:
    case SNX_MSG_CTL_OPEN:
    case SNX_MSG_INTERRUPT:
      return 0;
    case SNX_MSG_CTL_IOCTL:
    case SNX_MSG_CTL_CLOSE:
    case SNX_MSG_DEV_OPEN:
    case SNX_MSG_DEV_PREAD:
    case SNX_MSG_DEV_PWRITE:
    case SNX_MSG_DEV_FLUSH:
    case SNX_MSG_DEV_CLOSE:
    case SNX_MSG_LOG_READ:
      return sizeof(struct snx_request);
    default:
      return -1;
  }
}

// Returns the decoded message's length, 0 if more bytes are needed, or -EPROTO; bytes after the
// message are ignored.
long proto_decode(const void *data, size_t len, struct proto_message *out) {
  struct snx_msg_header h;
  if (len < sizeof(h))
    return 0;
  memcpy(&h, data, sizeof(h));
  if (h.magic != SNX_PROTO_MAGIC || h.version != SNX_PROTO_VERSION)
    return -EPROTO;
  long payload = payload_of(h.type);
  // Checked before the wait for payload, so a bad length fails at once.
  if (payload < 0 || h.length != (unsigned long)payload)
    return -EPROTO;
  if (len < sizeof(h) + (size_t)payload)
    return 0;
  // A message without payload leaves the request all zero.
  memset(out, 0, sizeof(*out));
  out->header = h;
  memcpy(&out->request, (const char *)data + sizeof(h), (size_t)payload);
  return (long)(sizeof(h) + (size_t)payload);
}

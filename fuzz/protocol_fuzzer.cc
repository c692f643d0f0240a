// The service's decoding of the client protocol over arbitrary bytes, read as a connection's
// stream is: one message after another until the bytes run out or stop being messages. Every
// message taken must be exactly its header and the payload its type carries, a type a client
// sends, and read back byte for byte; nothing may be read past the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/protocol.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "protocol_fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t at = 0;
  while (at < size) {
    struct proto_message m;
    long used = proto_decode(data + at, size - at, &m);
    if (used <= 0)
      break;
    check((size_t)used <= size - at, "a message runs past the input");
    check(m.header.magic == SNX_PROTO_MAGIC && m.header.version == SNX_PROTO_VERSION,
          "a message of another magic or version was taken");
    check(m.header.type < SNX_MSG_RESULT, "a service message was taken from a client");
    check((size_t)used == sizeof(m.header) + m.header.length, "the length does not add up");
    check(m.header.length == 0 || m.header.length == sizeof(m.request), "an odd payload size");
    check(!memcmp(&m.header, data + at, sizeof(m.header)), "the header was not read as sent");
    check(!memcmp(&m.request, data + at + sizeof(m.header), m.header.length),
          "the request was not read as sent");
    at += (size_t)used;
  }
  return 0;
}

/* The wire format between libsnx and snxd, shared by both sides. Plain C11.
 *
 * Every message is a fixed header followed by `length` bytes of payload. A client sends a
 * request and then waits for its RESULT; while it waits it may send INTERRUPT (a signal ended
 * its wait) and the service may send EFFECT (something the driver did to the calling task that
 * only the real thread can do to itself). One request at a time on a connection: a client that
 * calls from several threads at once uses a connection per calling thread.
 *
 * Addresses in requests are the client's own: the service moves the bytes with
 * process_vm_readv/writev, as the driver's user copies do, never through the socket. */
#ifndef SNX_LIBSNX_SNX_PROTOCOL_H
#define SNX_LIBSNX_SNX_PROTOCOL_H

#include <stdint.h>

#define SNX_PROTO_MAGIC 0x31584e53u /* "SNX1" */
#define SNX_PROTO_VERSION 1
/* The largest payload either side accepts; a longer message is garbage. */
#define SNX_PROTO_MAX_PAYLOAD (1u << 20)
#define SNX_DEFAULT_SOCKET "/run/snx/snxd.sock"
#define SNX_SOCKET_ENV "SNX_SOCKET"

enum snx_msg_type {
  SNX_MSG_HELLO = 1, /* no payload: the version check of a new connection */
  SNX_MSG_LOAD,      /* no payload */
  SNX_MSG_UNLOAD,    /* no payload */
  SNX_MSG_CTL_OPEN,  /* no payload */
  SNX_MSG_CTL_IOCTL, /* snx_request: handle, code, addr (the record) */
  SNX_MSG_CTL_CLOSE, /* snx_request: handle */
  SNX_MSG_DEV_OPEN,  /* snx_request: code (dev_t), count (FMODE_* bits) */
  SNX_MSG_DEV_PREAD, /* snx_request: handle, addr, count, offset */
  SNX_MSG_DEV_PWRITE,
  SNX_MSG_DEV_FLUSH, /* snx_request: handle */
  SNX_MSG_DEV_CLOSE, /* snx_request: handle */
  SNX_MSG_LOG_READ,  /* snx_request: offset (the first sequence number) */
  SNX_MSG_INTERRUPT, /* no payload; only while a request is in flight */
  SNX_MSG_RESULT = 64,
  SNX_MSG_EFFECT
};

struct snx_msg_header {
  uint32_t magic;
  uint16_t version;
  uint16_t type;   /* enum snx_msg_type */
  uint32_t length; /* of the payload */
  int32_t tid;     /* client to service: the calling thread; service to client: 0 */
};

/* The payload of every request that has one. */
struct snx_request {
  int32_t handle;
  uint32_t code;
  uint64_t addr;
  uint64_t count;
  int64_t offset;
};

/* The payload of RESULT: the call's value, or -1 with `error` (an errno). LOG_READ's result is
 * followed by `value` log entries, each an snx_log_entry and its text. */
#define SNX_RESULT_MORE 0x1 /* LOG_READ: more entries follow the last one sent */
struct snx_result {
  int64_t value;
  int32_t error;
  uint32_t flags; /* SNX_RESULT_* */
};

struct snx_log_entry {
  uint64_t seq;
  int32_t level;
  uint32_t text_length;
};

/* What EFFECT asks the calling thread to take on. */
#define SNX_EFFECT_COMM 0x1
#define SNX_EFFECT_NICE 0x2
#define SNX_EFFECT_SIGNALS 0x4 /* the process's actions of the signals in `ignored` to SIG_IGN */
struct snx_effect {
  uint32_t what; /* SNX_EFFECT_* */
  int32_t nice;
  uint64_t ignored; /* bit n - 1: signal n */
  char comm[16];    /* NUL-terminated */
};

#ifdef __cplusplus
#define SNX_PROTO_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SNX_PROTO_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
SNX_PROTO_ASSERT(sizeof(struct snx_msg_header) == 16, "header layout");
SNX_PROTO_ASSERT(sizeof(struct snx_request) == 32, "request layout");
SNX_PROTO_ASSERT(sizeof(struct snx_result) == 16, "result layout");
SNX_PROTO_ASSERT(sizeof(struct snx_log_entry) == 16, "log entry layout");
SNX_PROTO_ASSERT(sizeof(struct snx_effect) == 32, "effect layout");

#endif /* SNX_LIBSNX_SNX_PROTOCOL_H */

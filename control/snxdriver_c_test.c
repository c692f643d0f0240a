// The command header seen from C: the same layouts and codes as from C++.
#include <stddef.h>

#include "control/snxdriver.h"

// One pair to compare. size_t holds sizes and offsets as well as the 32-bit command codes without
// loss.
struct expect {
  size_t got;
  size_t want;
};

// Expands to a braced initializer, so it fits only as an element of an array of `struct expect`;
// `type` is given without the word `struct`.
#define FIELD(type, field, offset) \
  { offsetof(struct type, field), offset }
#define SIZE(type, size) \
  { sizeof(struct type), size }

// Returns 1 when every pair agrees and 0 at the first that does not, without telling which. The
// expected numbers are written out rather than derived from the header's macros, so a change to
// the encoding shows up. For StartSX, direction 1 gives 0x40000000, size 12616 (0x3148) gives
// 0x31480000, type 0x2a and number 21 (0x15) give 0x2a15: together 0x71482a15.
int snxdriver_c_layout_ok(void) {
  static const struct expect checks[] = {
      SIZE(snap_shot_request, 12616),
      FIELD(snap_shot_request, active_sessions, 16),
      FIELD(snap_shot_request, device_name, 20),
      FIELD(snap_shot_request, device_path, 276),
      FIELD(snap_shot_request, backing_file, 4372),
      FIELD(snap_shot_request, backing_dev, 8468),
      FIELD(snap_shot_request, time, 12568),
      FIELD(snap_shot_request, bfree, 12576),
      FIELD(snap_shot_request, nsec_froze, 12608),
      SIZE(session_list, 72),
      FIELD(session_list, time, 8),
      FIELD(session_list, block_size, 24),
      FIELD(session_list, mode, 64),
      FIELD(session_list, error, 68),
      SIZE(session_list_request, 16),
      FIELD(session_list_request, sl, 8),
      SIZE(get_string, 4100),
      FIELD(get_string, string, 4),
      SIZE(set_cow_file, 4104),
      FIELD(set_cow_file, backing_file, 8),
      SIZE(change_record_usr, 24),
      FIELD(change_record_usr, minor, 2),
      FIELD(change_record_usr, start_sector, 8),
      SIZE(change_record_usr_v2, 32),
      FIELD(change_record_usr_v2, num_sectors, 24),
      SIZE(change_recrod_request, 24),
      FIELD(change_recrod_request, inqueue, 8),
      FIELD(change_recrod_request, cru, 16),
      SIZE(change_recrod_request_v2, 24),
      FIELD(change_recrod_request_v2, cru, 16),
      SIZE(version_info, 32),
      FIELD(version_info, build, 24),
      SIZE(zt_thread_info, 24),
      FIELD(zt_thread_info, user_addr, 16),
      {IOCTL_START_SX, 0x71482a15},
      {IOCTL_GET_SX_LIST, 0x40482a17},
      {IOCTL_GET_DEV_PATH, 0x50042a1a},
      {IOCTL_GET_CHANGED_RECORDS, 0x40182a1d},
      {IOCTL_GET_VERSION, 0x40082a20},
      {IOCTL_GET_SX_LIST2, 0x40102a21},
      {IOCTL_SET_COW_FILE, 0x50082a25},
      {IOCTL_RUN_IO_THREAD, 0x40182a27},
      {IOCTL_GET_CHANGED_RECORDS_V2, 0x40182a2a},
  };
  size_t i;

  // The count comes from the array itself, so a new row is checked without further edits.
  for (i = 0; i < sizeof(checks) / sizeof(checks[0]); i++)
    if (checks[i].got != checks[i].want)
      return 0;
  return 1;
}

// Command codes and records of the snxdriver control device, shared byte for byte by the module
// and the user-space backup agent. Plain C11 so that the agent can include it from C or C++;
// the layouts are those of x86-64 LP64 and are pinned below by compile-time checks.
//
// A record lives in the caller's memory for the duration of one command; the module copies it
// into a zeroed buffer of its own and copies results back whole, so no lock guards any field.
#ifndef SNX_CONTROL_SNXDRIVER_H
#define SNX_CONTROL_SNXDRIVER_H

#include <stddef.h>
#include <stdint.h>

#define SNX_CTL_MAJOR 120  // control character device "snxdriver"
#define SNX_BLK_MAJOR 121  // snapshot block devices snx<id>

#define SNX_MAX_SESSIONS 16
#define SNX_SX_LIST_ENTRIES 16  // session_list entries GetSXList moves

#define SNX_NAME_LEN 256
#define SNX_PATH_LEN 4096

#define SNX_VERSION_MAJOR 4
#define SNX_VERSION_MINOR 18
#define SNX_VERSION_MAINT 414
#define SNX_VERSION_BUILD 152

// The name a session keeps for its backing file: the agent's base name and the session id.
#define SNX_BACKING_FILE_FMT "%s.cow_snx%d"

// Mode bits of snap_shot_request.mode and session_list.mode.
#define CHANGE_TRACKING 0x1
#define SESSION_STARTED 0x2
#define USER_SPACE_FILE 0x4

// Start, stop, device lookup and worker supervision.
struct snap_shot_request {
  int32_t id;  // session id; -2 back from a start whose backing file is in use
  int32_t major;
  int32_t minor;
  int32_t mode;
  int32_t active_sessions;  // running snapshot sessions after StartSX2 / StopSX
  char device_name[SNX_NAME_LEN];
  char device_path[SNX_PATH_LEN];
  char backing_file[SNX_PATH_LEN];  // base name in; suffixed name back from stop
  char backing_dev[SNX_PATH_LEN];
  int32_t __pad0;
  uint64_t time;  // snapshot time, seconds since the epoch
  uint64_t bfree;
  uint64_t sec_get_freez;  // how long obtaining the freeze took
  uint64_t nsec_get_freez;
  uint64_t sec_froze;  // from the freeze request to the thaw
  uint64_t nsec_froze;
};

// One session's summary, as the list commands fill it.
struct session_list {
  int32_t id;
  int32_t __pad0;
  uint64_t time;
  uint64_t changed_blocks;  // never filled by the module
  uint64_t block_size;      // origin file system block size, the copy-on-write unit
  uint64_t sec_get_freez;
  uint64_t nsec_get_freez;
  uint64_t sec_froze;
  uint64_t nsec_froze;
  int32_t mode;
  int32_t error;  // non-zero once the session has failed
};

struct session_list_request {
  int32_t size;  // entries in sl
  int32_t __pad0;
  struct session_list *sl;
};

// GetDevPath, GetBackingFile and GetSessionError.
struct get_string {
  int32_t id;
  char string[SNX_PATH_LEN];
};

// Read and discarded by SetCowFile.
struct set_cow_file {
  int32_t id;
  int32_t fd;
  char backing_file[SNX_PATH_LEN];
};

// A change record of GetChangedRecords: device numbers cut to their low 16 bits.
struct change_record_usr {
  uint16_t major;
  uint16_t minor;
  uint32_t __pad0;
  uint64_t start_sector;  // 512-byte sectors
  uint64_t num_sectors;
};

// A change record of GetChangedRecordsV2, device numbers whole.
struct change_record_usr_v2 {
  uint64_t major;
  uint64_t minor;
  uint64_t start_sector;
  uint64_t num_sectors;
};

struct change_recrod_request {
  int32_t size;      // capacity of cru, and the batch the fetch waits for
  int32_t tracking;  // 0 once a write may have been missed
  int32_t inqueue;   // records left queued after this fetch
  int32_t __pad0;
  struct change_record_usr *cru;
};

struct change_recrod_request_v2 {
  int32_t size;
  int32_t tracking;
  int32_t inqueue;
  int32_t __pad0;
  struct change_record_usr_v2 *cru;
};

struct version_info {
  uint64_t major;
  uint64_t minor;
  uint64_t maint;
  uint64_t build;
};

// RunIOThread: the worker's number, its session, and the agent's backing file and staging buffer.
struct zt_thread_info {
  int32_t id;
  int32_t session_id;
  int32_t file_fd;
  int32_t buffer_size;
  uint64_t user_addr;
};

// The Linux ioctl encoding: direction in bits 31-30, size in 29-16, type in 15-8, number in 7-0.
// Every command is encoded as a write, including those that hand data back.
#define SNX_IOCTL_TYPE 0x2a
#define SNX_IOC_WRITE 1U

#define SNX_IOC(dir, type, nr, size)                                                          \
  (((unsigned int)(dir) << 30) | ((unsigned int)(size) << 16) | ((unsigned int)(type) << 8) | \
   (unsigned int)(nr))
#define SNX_IOW(nr, type) SNX_IOC(SNX_IOC_WRITE, SNX_IOCTL_TYPE, (nr), sizeof(type))

#define SNX_IOC_DIR(code) (((unsigned int)(code) >> 30) & 0x3U)
#define SNX_IOC_SIZE(code) (((unsigned int)(code) >> 16) & 0x3fffU)
#define SNX_IOC_TYPE(code) (((unsigned int)(code) >> 8) & 0xffU)
#define SNX_IOC_NR(code) (((unsigned int)(code)) & 0xffU)

// The size bits are those of the type each code was first declared with, which is not always
// the record the command moves; agents in the field send exactly these values.
#define IOCTL_START_SX SNX_IOW(21, struct snap_shot_request)  // obsolete, always refused
#define IOCTL_STOP_SX SNX_IOW(22, struct snap_shot_request)
#define IOCTL_GET_SX_LIST SNX_IOW(23, struct session_list)  // moves SNX_SX_LIST_ENTRIES of them
#define IOCTL_GET_SX_DEV SNX_IOW(25, struct snap_shot_request)
#define IOCTL_GET_DEV_PATH SNX_IOW(26, struct get_string)
#define IOCTL_GET_BACKING_FILE SNX_IOW(27, struct get_string)
#define IOCTL_GET_SESSION_ERROR SNX_IOW(28, struct get_string)
#define IOCTL_GET_CHANGED_RECORDS SNX_IOW(29, struct change_recrod_request)
#define IOCTL_UNBLOCK_CHANGE_RECORDS SNX_IOW(30, int)
#define IOCTL_LIST_LOCKS SNX_IOW(31, int)
#define IOCTL_GET_VERSION SNX_IOW(32, struct version_info *)
#define IOCTL_GET_SX_LIST2 SNX_IOW(33, struct session_list_request)
#define IOCTL_GET_SX_LIST_COUNT SNX_IOW(34, int)
#define IOCTL_UNLOAD SNX_IOW(35, int)
#define IOCTL_ERROR_CTS SNX_IOW(36, int)
#define IOCTL_SET_COW_FILE SNX_IOW(37, struct set_cow_file)
#define IOCTL_START_SX2 SNX_IOW(38, struct snap_shot_request)
#define IOCTL_RUN_IO_THREAD SNX_IOW(39, struct zt_thread_info)
#define IOCTL_THREAD_WAIT_TIMEOUT SNX_IOW(40, struct snap_shot_request)
#define IOCTL_NO_THREAD_SHUTDOWN SNX_IOW(41, struct snap_shot_request)
#define IOCTL_GET_CHANGED_RECORDS_V2 SNX_IOW(42, struct change_recrod_request_v2)

#ifdef __cplusplus
#define SNX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SNX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define SNX_CHECK_SIZE(type, size) \
  SNX_STATIC_ASSERT(sizeof(struct type) == (size), "size of " #type)
#define SNX_CHECK_FIELD(type, field, offset) \
  SNX_STATIC_ASSERT(offsetof(struct type, field) == (offset), "offset of " #type "." #field)
#define SNX_CHECK_CODE(code, nr, size)                                                \
  SNX_STATIC_ASSERT(SNX_IOC_DIR(code) == 1 && SNX_IOC_TYPE(code) == SNX_IOCTL_TYPE && \
                        SNX_IOC_NR(code) == (nr) && SNX_IOC_SIZE(code) == (size),     \
                    "encoding of " #code)

SNX_CHECK_SIZE(snap_shot_request, 12616);
SNX_CHECK_FIELD(snap_shot_request, id, 0);
SNX_CHECK_FIELD(snap_shot_request, major, 4);
SNX_CHECK_FIELD(snap_shot_request, minor, 8);
SNX_CHECK_FIELD(snap_shot_request, mode, 12);
SNX_CHECK_FIELD(snap_shot_request, active_sessions, 16);
SNX_CHECK_FIELD(snap_shot_request, device_name, 20);
SNX_CHECK_FIELD(snap_shot_request, device_path, 276);
SNX_CHECK_FIELD(snap_shot_request, backing_file, 4372);
SNX_CHECK_FIELD(snap_shot_request, backing_dev, 8468);
SNX_CHECK_FIELD(snap_shot_request, time, 12568);
SNX_CHECK_FIELD(snap_shot_request, bfree, 12576);
SNX_CHECK_FIELD(snap_shot_request, sec_get_freez, 12584);
SNX_CHECK_FIELD(snap_shot_request, nsec_get_freez, 12592);
SNX_CHECK_FIELD(snap_shot_request, sec_froze, 12600);
SNX_CHECK_FIELD(snap_shot_request, nsec_froze, 12608);

SNX_CHECK_SIZE(session_list, 72);
SNX_CHECK_FIELD(session_list, id, 0);
SNX_CHECK_FIELD(session_list, time, 8);
SNX_CHECK_FIELD(session_list, changed_blocks, 16);
SNX_CHECK_FIELD(session_list, block_size, 24);
SNX_CHECK_FIELD(session_list, sec_get_freez, 32);
SNX_CHECK_FIELD(session_list, nsec_get_freez, 40);
SNX_CHECK_FIELD(session_list, sec_froze, 48);
SNX_CHECK_FIELD(session_list, nsec_froze, 56);
SNX_CHECK_FIELD(session_list, mode, 64);
SNX_CHECK_FIELD(session_list, error, 68);

SNX_CHECK_SIZE(session_list_request, 16);
SNX_CHECK_FIELD(session_list_request, size, 0);
SNX_CHECK_FIELD(session_list_request, sl, 8);

SNX_CHECK_SIZE(get_string, 4100);
SNX_CHECK_FIELD(get_string, id, 0);
SNX_CHECK_FIELD(get_string, string, 4);

SNX_CHECK_SIZE(set_cow_file, 4104);
SNX_CHECK_FIELD(set_cow_file, id, 0);
SNX_CHECK_FIELD(set_cow_file, fd, 4);
SNX_CHECK_FIELD(set_cow_file, backing_file, 8);

SNX_CHECK_SIZE(change_record_usr, 24);
SNX_CHECK_FIELD(change_record_usr, major, 0);
SNX_CHECK_FIELD(change_record_usr, minor, 2);
SNX_CHECK_FIELD(change_record_usr, start_sector, 8);
SNX_CHECK_FIELD(change_record_usr, num_sectors, 16);

SNX_CHECK_SIZE(change_record_usr_v2, 32);
SNX_CHECK_FIELD(change_record_usr_v2, major, 0);
SNX_CHECK_FIELD(change_record_usr_v2, minor, 8);
SNX_CHECK_FIELD(change_record_usr_v2, start_sector, 16);
SNX_CHECK_FIELD(change_record_usr_v2, num_sectors, 24);

SNX_CHECK_SIZE(change_recrod_request, 24);
SNX_CHECK_FIELD(change_recrod_request, size, 0);
SNX_CHECK_FIELD(change_recrod_request, tracking, 4);
SNX_CHECK_FIELD(change_recrod_request, inqueue, 8);
SNX_CHECK_FIELD(change_recrod_request, cru, 16);

SNX_CHECK_SIZE(change_recrod_request_v2, 24);
SNX_CHECK_FIELD(change_recrod_request_v2, size, 0);
SNX_CHECK_FIELD(change_recrod_request_v2, tracking, 4);
SNX_CHECK_FIELD(change_recrod_request_v2, inqueue, 8);
SNX_CHECK_FIELD(change_recrod_request_v2, cru, 16);

SNX_CHECK_SIZE(version_info, 32);
SNX_CHECK_FIELD(version_info, major, 0);
SNX_CHECK_FIELD(version_info, minor, 8);
SNX_CHECK_FIELD(version_info, maint, 16);
SNX_CHECK_FIELD(version_info, build, 24);

SNX_CHECK_SIZE(zt_thread_info, 24);
SNX_CHECK_FIELD(zt_thread_info, id, 0);
SNX_CHECK_FIELD(zt_thread_info, session_id, 4);
SNX_CHECK_FIELD(zt_thread_info, file_fd, 8);
SNX_CHECK_FIELD(zt_thread_info, buffer_size, 12);
SNX_CHECK_FIELD(zt_thread_info, user_addr, 16);

SNX_CHECK_CODE(IOCTL_START_SX, 21, 12616);
SNX_CHECK_CODE(IOCTL_STOP_SX, 22, 12616);
SNX_CHECK_CODE(IOCTL_GET_SX_LIST, 23, 72);
SNX_CHECK_CODE(IOCTL_GET_SX_DEV, 25, 12616);
SNX_CHECK_CODE(IOCTL_GET_DEV_PATH, 26, 4100);
SNX_CHECK_CODE(IOCTL_GET_BACKING_FILE, 27, 4100);
SNX_CHECK_CODE(IOCTL_GET_SESSION_ERROR, 28, 4100);
SNX_CHECK_CODE(IOCTL_GET_CHANGED_RECORDS, 29, 24);
SNX_CHECK_CODE(IOCTL_UNBLOCK_CHANGE_RECORDS, 30, 4);
SNX_CHECK_CODE(IOCTL_LIST_LOCKS, 31, 4);
SNX_CHECK_CODE(IOCTL_GET_VERSION, 32, 8);
SNX_CHECK_CODE(IOCTL_GET_SX_LIST2, 33, 16);
SNX_CHECK_CODE(IOCTL_GET_SX_LIST_COUNT, 34, 4);
SNX_CHECK_CODE(IOCTL_UNLOAD, 35, 4);
SNX_CHECK_CODE(IOCTL_ERROR_CTS, 36, 4);
SNX_CHECK_CODE(IOCTL_SET_COW_FILE, 37, 4104);
SNX_CHECK_CODE(IOCTL_START_SX2, 38, 12616);
SNX_CHECK_CODE(IOCTL_RUN_IO_THREAD, 39, 24);
SNX_CHECK_CODE(IOCTL_THREAD_WAIT_TIMEOUT, 40, 12616);
SNX_CHECK_CODE(IOCTL_NO_THREAD_SHUTDOWN, 41, 12616);
SNX_CHECK_CODE(IOCTL_GET_CHANGED_RECORDS_V2, 42, 24);

#endif  // SNX_CONTROL_SNXDRIVER_H

// One failure at a time inside a whole snapshot, as an agent runs one: the module loaded, an
// origin with a mounted file system and data on it, a session started with change tracking, a
// worker lent through RunIOThread with a backing file in a temporary directory, applications
// writing the origin, the agent reading the snapshot device and fetching change records, then
// the stop, the last close and the unload. Each row of the matrix makes one allocation or one
// I/O fail in one step and checks what the driver logs, what the agent can read back about the
// session, that the origin keeps its data and keeps working, that every call returns, and that
// nothing is left allocated afterwards.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_fixture.h"
#include "control/ioctl_session.h"
#include "control/snxdriver.h"
#include "host/blockio.h"
#include "host/ctl.h"
#include "host/disk.h"
#include "host/file_backend.h"
#include "host/simfs.h"
#include "platform/bio.h"
#include "platform/fs.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/test_support.h"

namespace {

constexpr sector_t kOriginSectors = 4096;  // 2 MiB: 16 chunks of 32 blocks
constexpr unsigned int kBlock = 4096;
constexpr size_t kChunk = 131072;
constexpr int kStaging = kBlock + 64 * 1024;  // whole pages

// The step of the scenario in which the row's fault is armed.
enum step {
  AT_LOAD,
  AT_START,
  AT_WORKER,
  AT_WAIT,             // the supervisor's ThreadWaitTimeout, then NoThreadShutdown
  AT_SNAP_WRITE_COLD,  // the agent's write of all of block 6 on the snapshot device before
                       // any other write: every bitmap still without pages
  AT_SNAP_PART_COLD,   // the same with one sector of block 6
  AT_FIRST_WRITE,      // block 0: every bitmap still without pages
  AT_WRITE,            // block 32: the first write of chunk 1, bitmaps warm
  AT_READ_COPIED,      // snapshot read of block 0, preserved in the backing file
  AT_READ_ORIGIN,      // snapshot read of block 2, never written: forwarded to the origin
  AT_READ_SPLIT,       // snapshot read across blocks 3 and 4 in one request
  AT_SNAP_WRITE,       // the agent's write of part of block 5 on the snapshot device
  AT_RACE,             // writers on chunks 4-15 at once, the agent reading the snapshot there
  AT_QUERY,            // the query commands, one after the other
  AT_FETCH,
  AT_STOP_BUSY,  // a stop refused while the agent holds the snapshot open (only the rows aimed
                 // at it)
  AT_STOP,
};

// What the row's failure does to the run.
enum outcome {
  HEALTHY,         // the snapshot stays complete
  LOAD_FAILS,      // the module does not load
  START_FAILS,     // StartSX2 fails, no session
  NO_WORKER,       // RunIOThread returns at once; the supervisor shuts the session down
  SESSION_FAILS,   // the session is invalidated with `label`; the origin goes on
  TRACKING_BROKEN  // the snapshot stays complete, the change stream says it is not
};

// The backing file as the worker sees it: real I/O on the agent's descriptor, until a row
// makes one kind of call fail. Writes and preallocation fail only from the second slot on, so
// that the fault does not depend on how far the worker has come with the first chunk when it is
// armed.
// FILE_BAD_FD: the agent lends its worker a descriptor it does not have.
enum file_fault {
  FILE_OK,
  FILE_READ_EIO,
  FILE_WRITE_EIO,
  FILE_WRITE_ENOSPC,
  FILE_FALLOC_EIO,
  FILE_BAD_FD,
  FILE_STAGING_GONE  // the write half of the staging buffer is no longer accessible: what it
                     // holds cannot be written out
};
std::atomic<int> file_fault_mode{FILE_OK};

bool past_first_slot(loff_t offset, size_t len) {
  return offset + (loff_t)len > (loff_t)kChunk;
}
ssize_t faulty_read(struct file *f, char *buf, size_t len, loff_t *pos) {
  if (file_fault_mode == FILE_READ_EIO)
    return -EIO;
  return fs_ops_host.read(f, buf, len, pos);
}
ssize_t faulty_write(struct file *f, const char *buf, size_t len, loff_t *pos) {
  if (file_fault_mode == FILE_WRITE_EIO && past_first_slot(*pos, len))
    return -EIO;
  if (file_fault_mode == FILE_WRITE_ENOSPC && past_first_slot(*pos, len))
    return -ENOSPC;
  return fs_ops_host.write(f, buf, len, pos);
}
long faulty_fallocate(struct file *f, int mode, loff_t offset, loff_t len) {
  int fault = file_fault_mode;
  if (past_first_slot(offset, (size_t)len)) {
    if (fault == FILE_FALLOC_EIO || fault == FILE_WRITE_EIO)
      return -EIO;
    if (fault == FILE_WRITE_ENOSPC)
      return -ENOSPC;
  }
  return fs_ops_host.fallocate(f, mode, offset, len);
}
const struct file_operations faulty_file_ops = {
    .read = faulty_read,
    .write = faulty_write,
    .read_iter = fs_ops_host.read_iter,
    .write_iter = fs_ops_host.write_iter,
    .fallocate = faulty_fallocate,
};

enum origin_fault { ORIGIN_OK, ORIGIN_READ_EIO, ORIGIN_WRITE_EIO };

// A message that must be logged: exact text, or up to a '*' that ends it. "{dev}" stands for
// the origin's "major,minor" and "{id}" for the session id.
struct message {
  int level;
  const char *text;
};

struct fault_row {
  const char *name;
  bool file_disk;  // origin on an image file instead of memory
  enum step at;
  struct alloc_fault alloc;  // kind ALLOC_ANY with count 0: no allocation fails
  long hits;                 // allocations the rule must have failed
  enum file_fault file;
  const struct file_operations *file_ops;  // the worker's file; NULL: faulty_file_ops
  enum origin_fault origin;
  enum outcome result;
  const char *label;  // the session's error text; NULL: none checked (HEALTHY: "")
  bool step_fails;    // the armed step's own call fails (read, write, fetch, stop; in the
                      // race, the agent's snapshot reads)
  std::vector<message> messages;
};

void PrintTo(const fault_row &row, std::ostream *os) {
  *os << row.name;
}

constexpr alloc_fault kNoAlloc = {ALLOC_ANY, "", 0, 0};
constexpr int ERR = LOGLEVEL_ERR;
constexpr int INFO = LOGLEVEL_INFO;

// A failure of StartSX2's general allocation after `skip` others, and what it logs.
struct start_site {
  long skip;
  const char *text;
  bool started;  // the session was listed before the failure: "could not start"
};

// The rows, by step, with the driver site each one reaches. Skips count the allocations made
// before the site in the same step, the caller's own (block-device handle, bio, bounce page)
// included.
//   load:    kmem_cache_create "zt_extent_node" (extent_init_slabs), kzalloc of the mrf table
//            (init_mrf_hash), kmem_cache_create "cdp_record_cache" (snx_init)
//   start:   kzalloc of the command's copy (get_user_ssr), of the cow_session (alloc_cow_session),
//            kmalloc errorMsg, kzalloc io_thread_info, snap_info, other_info (new_cow_session),
//            kzalloc saved_mrf (get_smrf), kzalloc extent_map (init_extent_map), kzalloc and
//            kcalloc of each bitmap (init_spbm), kzalloc io_thread (new_io_threads), kzalloc
//            ct_session (attach_cts), kzalloc blkdev_replica, alloc_disk and the request queue
//            (new_replica): one row each
//   worker:  kzalloc of the worker's extent map, kmalloc of its cow_pid_tracker (add_cow_thread),
//            a descriptor the agent does not have (fget)
//   write:   pages of the copying and cowed bitmaps (spbm_set_bit), kmalloc session_node
//            (get_session_node), bio_alloc, kmalloc cow_block_info and alloc_page (cow_block),
//            kmem_cache_alloc "cdp_record_cache" (alloc_change_record), kmem_cache_alloc
//            "zt_extent_node" (extent_add), alloc_page for zeros (zeroBlocks), the backing
//            file's fallocate and writes, a file without methods, a staging buffer whose pages
//            are gone, the origin's reads (the copy) and writes
//   read:    kzalloc device_users (inc_device_users, at the snapshot's open), page of the reading
//            bitmap, kmalloc forward_info (_virt_request_forward), bio_split (virt_split_front),
//            the backing file's reads, the origin's reads (forwarded)
//   snapshot write: bio and page of the copy (cow_block from _virt_request_write), the copy's
//            origin read
//   queries: the kernel copies of GetSXList, GetSXList2, GetSXDev, GetDevPath, GetBackingFile,
//            GetSessionError, SetCowFile
//   fetch:   kcalloc of the records array and of the taken-sessions array (get_changed_records)
//   stop:    kzalloc of the command's copy
//   race:    change records, extent nodes, backing writes and copy reads failing while three
//            writers race on the copy path; aimed by source file: the copy's page, bio and
//            cow_block_info (cow/cow_block.cc), the session nodes (session/session.cc), the
//            agent's bio_split pieces and forward_info (clone/virt_request.cc)
//   supervisor: the request copies of ThreadWaitTimeout and NoThreadShutdown (get_user_ssr in
//            control/ioctl_session.cc)
//   cold snapshot write: the copying bitmap's page (whole block: "VIRT FWC COPY BIT", part:
//            "VIRT COPYING BIT") and the cowed bitmap's page ("VIRT SUBMIT COPY BIT") in
//            store/spbm.cc. Before any other write, since an emptied page stays as the bitmap's
//            spare: after that a cold range of the copying bitmap takes the spare, not a page
//   busy stop: the buffer that lists the device users (kprint_device_users, clone/replica.cc)
std::vector<fault_row> rows() {
  const char *create_failed = "snx: ERROR: could not create new session for device:({dev}).\n";
  const char *start_failed = "snx: ERROR: could not start new session for device:({dev}).\n";
  const char *file_io = "snx: ERROR: Failed to do file io!\n";
  std::vector<fault_row> table = {
      // clang-format off
      // ---- load ----
      {"load_extent_node_cache", false, AT_LOAD, {ALLOC_CACHE_CREATE, "zt_extent_node", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, LOAD_FAILS, nullptr, true,
       {{ERR, "snx: ERROR: Failed to create extent_node slab!\n"},
        {ERR, "snx: ERROR: Failed to initialize spbm slabs!\n"}}},
      {"load_mrf_table", false, AT_LOAD, {ALLOC_KMALLOC, "", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, LOAD_FAILS, nullptr, true,
       {{ERR, "snx: ERROR: Could not initialize mrf hash!\n"},
        {ERR, "snx: ERROR: snx_init: something failed!\n"}}},
      {"load_record_cache", false, AT_LOAD, {ALLOC_CACHE_CREATE, "cdp_record_cache", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", false,
       {{ERR, "snx: ERROR: Could not create cdp record cache.\n"}}},
      // ---- start: the clone's request queue; the general allocations follow below ----
      {"start_clone_queue", false, AT_START, {ALLOC_CACHE, "request_queue", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, START_FAILS, nullptr, true,
       {{ERR, "snx: ERROR: new_replica: clone->q == NULL!\n"},
        {ERR, "snx: ERROR: could not create new replica for device ({dev}).\n"},
        {ERR, "snx: ERROR: could not set up clone device for device ({dev})\n"},
        {ERR, start_failed}}},
      // ---- worker: allocations before it takes its place ----
      {"worker_extent_map", false, AT_WORKER, {ALLOC_KMALLOC, "", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, NO_WORKER, nullptr, true,
       {{ERR, "snx: ERROR: could not allocate extent map!\n"}}},
      {"worker_bad_descriptor", false, AT_WORKER, kNoAlloc, 0,
       FILE_BAD_FD, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE ERROR", false,
       {{ERR, "snx: ERROR: COW Thread (1) could not get file handle.\n"},
        {ERR, "snx: ERROR: Disabling SNX session ({id}) due to file error.\n"}}},
      {"worker_pid_tracker", false, AT_WORKER, {ALLOC_KMALLOC, "", 1, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, NO_WORKER, nullptr, true,
       {{ERR, "snx: ERROR: could not add thread!\n"}}},
      // ---- the copy path of one write (the writer's own handle, bio and page come first) ----
      {"write_copying_bitmap_page", false, AT_FIRST_WRITE, {ALLOC_PAGE, "", 1, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COPYING SET BIT", false,
       {{ERR, "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"},
        {ERR, "snx: ERROR: Failed to set cow bit!\n"}}},
      {"write_copy_page", false, AT_FIRST_WRITE, {ALLOC_PAGE, "", 2, 2}, 2,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate page!\n"}}},
      {"write_cowed_bitmap_page", false, AT_FIRST_WRITE, {ALLOC_PAGE, "", 3, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COPY BLOCK ENDIO COWED SET BIT", false,
       {{ERR, "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"},
        {ERR, "snx: ERROR: Failed to set cowed bit on endIO!\n"}}},
      {"write_cowed_bitmap_page_file_disk", true, AT_FIRST_WRITE, {ALLOC_PAGE, "", 3, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COPY BLOCK ENDIO COWED SET BIT", false,
       {{ERR, "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"},
        {ERR, "snx: ERROR: Failed to set cowed bit on endIO!\n"}}},
      {"write_copy_bio", false, AT_FIRST_WRITE, {ALLOC_BIO, "", 1, 2}, 2,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate bio\n"}}},
      {"write_session_node", false, AT_FIRST_WRITE, {ALLOC_KMALLOC, "", 1, 2}, 2,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ SESSION NODE", false,
       {{ERR, "snx: ERROR: Could not allocate session node!\n"}}},
      {"write_copy_info", false, AT_FIRST_WRITE, {ALLOC_KMALLOC, "", 2, 2}, 2,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate cbi.\n"}}},
      {"write_change_record", false, AT_FIRST_WRITE, {ALLOC_CACHE, "cdp_record_cache", 0, 2}, 2,
       FILE_OK, nullptr, ORIGIN_OK, TRACKING_BROKEN, "", false,
       {{ERR, "snx: ERROR: record_change Error!\n"},
        {INFO, "snx: INFO: CTS has been disabled 8.0[0+4096]\n"}}},
      {"write_origin_copy_read_eio", false, AT_FIRST_WRITE, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_READ_EIO, SESSION_FAILS, "COPY BLOCK ENDIO READ ERROR", false,
       {{ERR, "snx: ERROR: Copy read of block 0 failed!\n"}}},
      {"write_origin_copy_read_eio_file_disk", true, AT_FIRST_WRITE, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_READ_EIO, SESSION_FAILS, "COPY BLOCK ENDIO READ ERROR", false,
       {{ERR, "snx: ERROR: Copy read of block 0 failed!\n"}}},
      {"write_origin_write_eio", false, AT_FIRST_WRITE, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_WRITE_EIO, HEALTHY, "", true,
       {}},
      {"write_origin_write_eio_file_disk", true, AT_FIRST_WRITE, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_WRITE_EIO, HEALTHY, "", true,
       {}},
      // ---- the worker storing a block of a new chunk ----
      {"store_extent_node", false, AT_WRITE, {ALLOC_CACHE, "zt_extent_node", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR, "snx: ERROR: Failed to allocate extent size: *"},
        {ERR, "snx: ERROR: processBlocks: Failed to add extent 1 -> 1 \n"},
        {ERR, file_io}}},
      {"store_fallocate_fails", false, AT_WRITE, kNoAlloc, 0,
       FILE_FALLOC_EIO, nullptr, ORIGIN_OK, HEALTHY, "", false,
       {{ERR, "snx: ERROR: FALLOCATE FAILED!\n"}}},
      {"store_no_fallocate", false, AT_WRITE, kNoAlloc, 0,
       FILE_OK, &fs_ops_no_fallocate, ORIGIN_OK, HEALTHY, "", false,
       {}},
      {"store_zero_page", false, AT_WRITE, {ALLOC_PAGE, "", 2, 2}, 2,
       FILE_FALLOC_EIO, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR, "snx: ERROR: FALLOCATE FAILED!\n"},
        {ERR, "snx: ERROR: zeroBlock: Failed to allocate page!\n"},
        {ERR, "snx: ERROR: processBlocks: Failed to zero out extent 1 -> 1\n"},
        {ERR, file_io}}},
      {"store_write_eio", false, AT_WRITE, kNoAlloc, 0,
       FILE_WRITE_EIO, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR,
         "snx: ERROR: An error occurred while writing to file: offset 131072, length 65536, *"},
        {ERR, "snx: ERROR: processBlocks: Failed to zero out extent 1 -> 1\n"},
        {ERR, file_io}}},
      {"store_write_enospc", false, AT_WRITE, kNoAlloc, 0,
       FILE_WRITE_ENOSPC, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR, "snx: ERROR: Out of space on file: offset 131072, length 65536\n"},
        {ERR, "snx: ERROR: processBlocks: Failed to zero out extent 1 -> 1\n"},
        {ERR, file_io}}},
      {"store_staging_buffer_gone", false, AT_WRITE, kNoAlloc, 0,
       FILE_STAGING_GONE, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR,
         "snx: ERROR: An error occurred while writing to file: offset 0, length 8192, got -14 @ *"},
        {ERR, "snx: ERROR: An error occurred while writing to backing buffer!\n"},
        {ERR, "snx: ERROR: Failed to do IO on block, return value 0 expected 4096\n"},
        {ERR, file_io}}},
      {"store_file_without_methods", false, AT_FIRST_WRITE, kNoAlloc, 0,
       FILE_OK, &fs_ops_no_methods, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR, "snx: ERROR: I don't know how to write with this file!\n"},
        {ERR, file_io}}},
      // ---- the agent reading the snapshot ----
      {"read_backing_file_eio", false, AT_READ_COPIED, kNoAlloc, 0,
       FILE_READ_EIO, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", true,
       {{ERR, "snx: ERROR: An error occurred while reading from file: offset 0, *"},
        {ERR, file_io}}},
      {"read_reading_bitmap_page", false, AT_READ_ORIGIN, {ALLOC_PAGE, "", 1, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT READ BIT", true,
       {{ERR, "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"},
        {ERR, "snx: ERROR: Read failed to set reading bit 2\n"}}},
      {"read_open_device_user", false, AT_READ_ORIGIN, {ALLOC_KMALLOC, "", 1, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", false,
       {{ERR, "snx: ERROR: Could not create device_user for user: 0,*"}}},
      {"read_forward_info", false, AT_READ_ORIGIN, {ALLOC_KMALLOC, "", 2, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n"}}},
      {"read_origin_eio", false, AT_READ_ORIGIN, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_READ_EIO, HEALTHY, "", true,
       {}},
      {"read_origin_eio_file_disk", true, AT_READ_ORIGIN, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_READ_EIO, HEALTHY, "", true,
       {}},
      {"read_split", false, AT_READ_SPLIT, {ALLOC_BIO, "", 1, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT FILE SPLIT", true,
       {}},
      // ---- the agent writing the snapshot (its handle and bio come first) ----
      {"snapshot_write_copy_page", false, AT_SNAP_WRITE, {ALLOC_PAGE, "", 1, 2}, 2,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT WRITE COW", true,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate page!\n"},
        {ERR, "snx: ERROR: Write failed to copy block 5\n"}}},
      {"snapshot_write_copy_bio", false, AT_SNAP_WRITE, {ALLOC_BIO, "", 1, 2}, 2,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT WRITE COW", true,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate bio\n"},
        {ERR, "snx: ERROR: Write failed to copy block 5\n"}}},
      {"snapshot_write_origin_read_eio", false, AT_SNAP_WRITE, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_READ_EIO, SESSION_FAILS, "COPY BLOCK ENDIO READ ERROR", true,
       {{ERR, "snx: ERROR: Copy read of block 5 failed!\n"}}},
      // ---- the agent's commands ----
      {"fetch_records_array", false, AT_FETCH, {ALLOC_KMALLOC, "", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate cru.\n"}}},
      {"fetch_taken_array", false, AT_FETCH, {ALLOC_KMALLOC, "", 1, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate cru.\n"}}},
      {"query_session_list", false, AT_QUERY, {ALLOC_KMALLOC, "", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate session list.\n"}}},
      {"query_session_list2", false, AT_QUERY, {ALLOC_KMALLOC, "", 1, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate session list.\n"}}},
      {"query_device_lookup", false, AT_QUERY, {ALLOC_KMALLOC, "", 2, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate kernel snapshot request.\n"}}},
      {"query_device_path", false, AT_QUERY, {ALLOC_KMALLOC, "", 3, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate string.\n"}}},
      {"query_backing_file", false, AT_QUERY, {ALLOC_KMALLOC, "", 4, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate string.\n"}}},
      {"query_session_error", false, AT_QUERY, {ALLOC_KMALLOC, "", 5, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate string.\n"}}},
      {"query_set_cow_file", false, AT_QUERY, {ALLOC_KMALLOC, "", 6, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate set file request.\n"}}},
      {"stop_request_copy", false, AT_STOP, {ALLOC_KMALLOC, "", 0, 1}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate kernel snapshot request.\n"}}},
      {"stop_busy_device_users", false, AT_STOP_BUSY,
       {ALLOC_KMALLOC, "", 0, -1, "clone/replica.cc"}, SNX_STOP_ATTEMPTS,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate buffer to print device users!\n"},
        {INFO, "snx: INFO: Shutdown request 5 on snx{id} with 1 users and 0 cdp users.\n"},
        {ERR, "snx: ERROR: Can not stop mounted snx session snx{id}, please unmount and try "
              "again.\n"}}},
      // ---- the supervisor's commands ----
      {"wait_request_copy", false, AT_WAIT, {ALLOC_KMALLOC, "", 0, 1, "control/ioctl_session.cc"},
       1, FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate kernel snapshot request.\n"}}},
      {"no_thread_shutdown_request_copy", false, AT_WAIT,
       {ALLOC_KMALLOC, "", 1, 1, "control/ioctl_session.cc"}, 1,
       FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: Could not allocate kernel snapshot request.\n"}}},
      // ---- the agent's first write on the snapshot, every bitmap cold ----
      {"snapshot_write_whole_copying_bitmap", false, AT_SNAP_WRITE_COLD,
       {ALLOC_PAGE, "", 0, 1, "store/spbm.cc"}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT FWC COPY BIT", true,
       {{ERR, "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"},
        {ERR, "snx: ERROR: Write failed to set copying bit 6\n"}}},
      {"snapshot_write_part_copying_bitmap", false, AT_SNAP_PART_COLD,
       {ALLOC_PAGE, "", 0, 1, "store/spbm.cc"}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT COPYING BIT", true,
       {{ERR, "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"},
        {ERR, "snx: ERROR: Write failed to set copying bit 6\n"}}},
      {"snapshot_write_cowed_bitmap", false, AT_SNAP_WRITE_COLD,
       {ALLOC_PAGE, "", 1, 1, "store/spbm.cc"}, 1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT SUBMIT COPY BIT", false,
       {{ERR, "snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"},
        {ERR, "snx: ERROR: Failed to set cowed bit on endIO!\n"}}},
      // ---- writers racing the copy path ----
      {"race_change_records", false, AT_RACE, {ALLOC_CACHE, "cdp_record_cache", 0, -1}, -1,
       FILE_OK, nullptr, ORIGIN_OK, TRACKING_BROKEN, "", false,
       {{ERR, "snx: ERROR: record_change Error!\n"}}},
      {"race_extent_nodes", false, AT_RACE, {ALLOC_CACHE, "zt_extent_node", 0, -1}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR, "snx: ERROR: Failed to allocate extent size: *"},
        {ERR, file_io}}},
      {"race_extent_nodes_file_disk", true, AT_RACE, {ALLOC_CACHE, "zt_extent_node", 0, -1}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR, "snx: ERROR: Failed to allocate extent size: *"},
        {ERR, file_io}}},
      {"race_backing_writes_eio", false, AT_RACE, kNoAlloc, 0,
       FILE_WRITE_EIO, nullptr, ORIGIN_OK, SESSION_FAILS, "FILE IO ERROR", false,
       {{ERR, file_io}}},
      {"race_origin_copy_reads_eio", false, AT_RACE, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_READ_EIO, SESSION_FAILS, "COPY BLOCK ENDIO READ ERROR", false,
       {{ERR, "snx: ERROR: Copy read of block *"}}},
      {"race_origin_copy_reads_eio_file_disk", true, AT_RACE, kNoAlloc, 0,
       FILE_OK, nullptr, ORIGIN_READ_EIO, SESSION_FAILS, "COPY BLOCK ENDIO READ ERROR", false,
       {{ERR, "snx: ERROR: Copy read of block *"}}},
      // the copy path's own allocations, aimed at the file that makes them: every one from the
      // first or from the 21st on, with the other copies in flight
      {"race_copy_pages", false, AT_RACE, {ALLOC_PAGE, "", 0, -1, "cow/cow_block.cc"}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate page!\n"}}},
      {"race_copy_pages_midway", false, AT_RACE, {ALLOC_PAGE, "", 20, -1, "cow/cow_block.cc"}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate page!\n"}}},
      {"race_copy_pages_midway_file_disk", true, AT_RACE,
       {ALLOC_PAGE, "", 20, -1, "cow/cow_block.cc"}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate page!\n"}}},
      {"race_copy_bios_midway", false, AT_RACE, {ALLOC_BIO, "", 20, -1, "cow/cow_block.cc"}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate bio\n"}}},
      {"race_copy_infos_midway", false, AT_RACE, {ALLOC_KMALLOC, "", 20, -1, "cow/cow_block.cc"},
       -1, FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ COWED SET BIT", false,
       {{ERR, "snx: ERROR: COPY_BIO: Failed to allocate cbi.\n"}}},
      {"race_session_nodes_midway", false, AT_RACE,
       {ALLOC_KMALLOC, "", 20, -1, "session/session.cc"}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "COW_REQ SESSION NODE", false,
       {{ERR, "snx: ERROR: Could not allocate session node!\n"}}},
      // the agent's forwarded reads: each one fails, the writers waiting on them go on
      {"race_read_splits", false, AT_RACE, {ALLOC_BIO, "", 0, -1, "clone/virt_request.cc"}, -1,
       FILE_OK, nullptr, ORIGIN_OK, SESSION_FAILS, "VIRT FILE SPLIT", true,
       {}},
      {"race_forward_infos", false, AT_RACE, {ALLOC_KMALLOC, "", 0, -1, "clone/virt_request.cc"},
       -1, FILE_OK, nullptr, ORIGIN_OK, HEALTHY, "", true,
       {{ERR, "snx: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n"}}},
      // clang-format on
  };
  // StartSX2's general allocations in the order it makes them.
  const start_site start_sites[] = {
      {0, "snx: ERROR: Could not allocate kernel snapshot request.\n", false},
      {1, "snx: ERROR: could not allocate new cow session for ({dev}).\n", false},
      {2, "snx: ERROR: could not allocate error message storage!\n", false},
      {3, "snx: ERROR: cound not allocate thread info storage for ({dev}).\n", false},
      {4, "snx: ERROR: could not allocate snap info storage for ({dev}).\n", false},
      {5, "snx: ERROR: could not allocate other info storage for ({dev}).\n", false},
      {6, "snx: ERROR: Failed to allocate saved_mrf, size: 56.\n", false},
      {7, "snx: ERROR: could not create em for ({dev}).\n", false},
      {8, "snx: ERROR: could not create copying spbm for ({dev}).\n", false},
      {9, "snx: ERROR: could not create copying spbm for ({dev}).\n", false},
      {10, "snx: ERROR: could not create cowed spbm for ({dev}).\n", false},
      {11, "snx: ERROR: could not create cowed spbm for ({dev}).\n", false},
      {12, "snx: ERROR: could not create reading spbm for ({dev}).\n", false},
      {13, "snx: ERROR: could not create reading spbm for ({dev}).\n", false},
      {14, "snx: ERROR: Failed to alloc 0th iothread\n", false},
      {15, "snx: ERROR: could not create new change tracking session for device:({dev}).\n", false},
      {16, "snx: ERROR: could not create new replica for device ({dev}).\n", true},
      {17, "snx: ERROR: new_replica: clone->disk == NULL!\n", true},
  };
  static std::vector<std::string> names;
  names.reserve(std::size(start_sites));
  for (const start_site &site : start_sites) {
    names.push_back("start_kmalloc_" + std::to_string(site.skip));
    std::vector<message> logged = {{ERR, site.text}};
    if (site.skip > 0)
      logged.push_back({ERR, site.started ? start_failed : create_failed});
    table.push_back({names.back().c_str(),
                     false,
                     AT_START,
                     {ALLOC_KMALLOC, "", site.skip, 1},
                     1,
                     FILE_OK,
                     nullptr,
                     ORIGIN_OK,
                     START_FAILS,
                     nullptr,
                     true,
                     logged});
  }
  return table;
}

class FaultMatrix : public AgentFixture, public ::testing::WithParamInterface<fault_row> {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    alloc_fault_clear();
    file_fault_mode = FILE_OK;
    pages_ = platform_pages_in_use();
    bios_ = platform_bios_in_use();
  }

  void TearDown() override {
    alloc_fault_clear();
    file_fault_mode = FILE_OK;
    fget_set_ops(nullptr);
    platform_set_clock_speed(1);
    if (origin_.disk)
      sim_disk_clear_errors(origin_.disk);
    // A row cut short still ends its session, so that the lent thread comes back.
    if (agent_.ctl >= 0 && session_.id > 0)
      session_command(IOCTL_STOP_SX);
    session_.id = -1;
    if (worker_ && !worker_waited_)
      wait_worker();
    worker_.reset();
    AgentFixture::TearDown();
  }

  // The origin, its file system, and data on it.
  void set_up_origin(bool file_disk) {
    std::string image = dir_ + "/origin.img";
    agent_origin_config config;
    config.sectors = kOriginSectors;
    config.image = file_disk ? image.c_str() : nullptr;
    config.fs_blocksize = kBlock;
    config.fill = true;
    config.fill_seed = 42;
    create_origin(config);
    model_.resize(kOriginSectors * SECTOR_SIZE);
    std::mt19937_64 rng(42);
    for (auto &b : model_)
      b = (char)rng();
    frozen_ = model_;
  }

  std::string expand(std::string text) {
    std::map<std::string, std::string> vars = {
        {"{dev}", format("%d,%d", (int)MAJOR(origin_.dev), (int)MINOR(origin_.dev))},
        {"{id}", format("%d", session_.id)}};
    for (auto &v : vars)
      for (size_t at; (at = text.find(v.first)) != std::string::npos;)
        text.replace(at, v.first.size(), v.second);
    return text;
  }

  size_t logged(const message &m) {
    std::string text = expand(m.text);
    if (text.empty() || text.back() != '*')
      return klog_count(m.level, text);
    text.pop_back();
    size_t n = 0;
    for (const klog_entry &e : klog_read())
      n += e.level == m.level && e.text.compare(0, text.size(), text) == 0;
    return n;
  }

  void arm(const fault_row &row, enum step at) {
    if (row.at != at)
      return;
    hits_ = alloc_fault_hits();
    if (row.alloc.count != 0)
      alloc_fault_add(row.alloc);
    file_fault_mode = row.file;
    if (row.file == FILE_STAGING_GONE) {
      ASSERT_EQ(mprotect(staging_gone_ + kBlock, kStaging - kBlock, PROT_NONE), 0);
    }
    if (row.origin == ORIGIN_READ_EIO)
      sim_disk_inject_error(origin_.disk, READ, 0, kOriginSectors);
    if (row.origin == ORIGIN_WRITE_EIO)
      sim_disk_inject_error(origin_.disk, WRITE, 0, kOriginSectors);
  }

  // Allocation faults end with their step; a file fault stays for the rest of the session,
  // since the worker may still be on the step's bios.
  void disarm(const fault_row &row, enum step at) {
    if (row.at != at)
      return;
    alloc_fault_clear();
    sim_disk_clear_errors(origin_.disk);
    if (row.hits < 0) {
      EXPECT_GT(alloc_fault_hits() - hits_, 0) << "the fault missed its site";
    } else {
      EXPECT_EQ(alloc_fault_hits() - hits_, row.hits) << "the fault missed its site";
    }
  }

  int start_session(int mode) {
    std::string device = format("/dev/%s", sim_disk_name(origin_.disk));
    return agent_start(&agent_, origin_.dev, mode, dir_ + "/backing", &session_, device.c_str());
  }

  // The backing file the agent opens under the name the session keeps, and a thread of the
  // agent lent to the session as its worker.
  void start_worker() {
    ASSERT_GT(session_.id, 0);
    if (session_.backing_fd >= 0)
      close(session_.backing_fd);
    ASSERT_EQ(agent_open_backing(&agent_, &session_), 0);
    agent_staging *buffer = staging(kStaging);
    staging_gone_ = buffer->data();
    struct zt_thread_info ti = info(session_.backing_fd, buffer);
    if (file_fault_mode == FILE_BAD_FD)
      ti.file_fd = 1000000;
    worker_ = std::make_unique<agent_worker>();
    worker_waited_ = false;
    lend(worker_.get(), ti);
  }

  int wait_worker() {
    worker_waited_ = true;
    return wait(worker_.get());
  }

  int session_command(unsigned int code) {
    auto ssr = std::make_unique<struct snap_shot_request>();
    ssr->id = session_.id;
    return command(code, ssr.get());
  }

  std::string session_error() {
    auto gs = std::make_unique<struct get_string>();
    gs->id = session_.id;
    EXPECT_EQ(command(IOCTL_GET_SESSION_ERROR, gs.get()), 0);
    return std::string(gs->string, strnlen(gs->string, sizeof(gs->string)));
  }

  int session_count() {
    int n = -1;
    EXPECT_EQ(command(IOCTL_GET_SX_LIST_COUNT, &n), 0);
    return n;
  }

  // One write of the origin through the block layer, kept in the model when it went through.
  ssize_t origin_write(loff_t offset, size_t len, unsigned int seed) {
    std::vector<char> data(len);
    std::mt19937 rng(seed);
    for (auto &b : data)
      b = (char)rng();
    struct blockio *h = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
    if (IS_ERR(h))
      return PTR_ERR(h);
    ssize_t r = blockio_pwrite(h, data.data(), len, offset);
    blockio_close(h);
    if (r == (ssize_t)len)
      memcpy(model_.data() + offset, data.data(), len);
    written_.push_back({(sector_t)(offset / SECTOR_SIZE), (sector_t)(len / SECTOR_SIZE)});
    return r;
  }

  // Applications racing on chunks 4-15, each thread on stripes of its own so that the model
  // stays exact: whole blocks and pieces of blocks, one block or several.
  // Meanwhile the agent reads the snapshot where they write: every read it gets back must be
  // the origin as frozen, whatever fails; failed reads are counted in *failed_reads.
  void race_writers(std::atomic<long> *errors, std::atomic<long> *mismatches,
                    std::atomic<long> *failed_reads) {
    const int kThreads = 3;
    std::atomic<bool> writing{true};
    std::thread agent([&] {
      struct transport_dev *h;
      if (agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ, &h)) {
        (*failed_reads)++;
        return;
      }
      std::mt19937 rng(7);
      std::vector<char> buf(3 * kBlock);
      for (int i = 0; i < 20 || writing; i++) {
        size_t len = SECTOR_SIZE * (1 + rng() % 24);
        loff_t offset =
            (loff_t)(4 * kChunk + (rng() % (12 * kChunk - len) / SECTOR_SIZE) * SECTOR_SIZE);
        ssize_t r = agent_dev_pread(&agent_, h, buf.data(), len, offset);
        if (r != (ssize_t)len)
          (*failed_reads)++;
        else if (memcmp(buf.data(), frozen_.data() + offset, len) != 0)
          (*mismatches)++;
      }
      agent_dev_close(&agent_, h);
    });
    std::vector<std::vector<char>> models(kThreads, model_);
    std::vector<std::vector<std::pair<sector_t, sector_t>>> ranges(kThreads);
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; w++)
      writers.emplace_back([&, w] {
        struct blockio *h = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
        if (IS_ERR(h)) {
          (*errors)++;
          return;
        }
        std::mt19937 rng(100 + w);
        std::vector<char> data(3 * kBlock);
        for (int i = 0; i < 40; i++) {
          // Stripes of 4 blocks: stripe s belongs to writer s % kThreads.
          size_t stripe = (4 * kChunk / (4 * kBlock)) + (rng() % 24) * kThreads + w;
          size_t len = rng() % 2 ? kBlock * (1 + rng() % 3) : SECTOR_SIZE * (1 + rng() % 8);
          loff_t offset = (loff_t)(stripe * 4 * kBlock + (rng() % 2) * SECTOR_SIZE);
          for (size_t k = 0; k < len; k++)
            data[k] = (char)rng();
          ssize_t r = blockio_pwrite(h, data.data(), len, offset);
          if (r == (ssize_t)len)
            memcpy(models[w].data() + offset, data.data(), len);
          else
            (*errors)++;
          ranges[w].push_back({(sector_t)(offset / SECTOR_SIZE), (sector_t)(len / SECTOR_SIZE)});
        }
        blockio_close(h);
      });
    for (auto &t : writers)
      t.join();
    writing = false;
    agent.join();
    for (int w = 0; w < kThreads; w++) {
      for (size_t s = 4 * kChunk / (4 * kBlock) + w; s * 4 * kBlock < model_.size(); s += kThreads)
        memcpy(model_.data() + s * 4 * kBlock, models[w].data() + s * 4 * kBlock, 4 * kBlock);
      written_.insert(written_.end(), ranges[w].begin(), ranges[w].end());
    }
  }

  ssize_t snapshot_write(loff_t offset, const std::vector<char> &data) {
    struct transport_dev *h;
    int opened = agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ | FMODE_WRITE, &h);
    if (opened)
      return opened;
    ssize_t r = agent_dev_pwrite(&agent_, h, data.data(), data.size(), offset);
    agent_dev_close(&agent_, h);
    return r;
  }

  // The agent's queries, each with one allocation of its own: with the row's rule armed, the
  // one at the rule's skip fails and the others are served.
  void run_queries(const fault_row &row) {
    std::vector<struct session_list> list(SNX_SX_LIST_ENTRIES), list2(4);
    struct session_list_request slr = {};
    slr.size = (int)list2.size();
    slr.sl = list2.data();
    auto dev = std::make_unique<struct snap_shot_request>();
    dev->major = (int)MAJOR(origin_.dev);
    dev->minor = (int)MINOR(origin_.dev);
    auto path = std::make_unique<struct get_string>();
    auto file = std::make_unique<struct get_string>();
    auto error = std::make_unique<struct get_string>();
    path->id = file->id = error->id = session_.id;
    auto cow_file = std::make_unique<struct set_cow_file>();
    struct {
      unsigned int code;
      void *record;
      int served, refused;
    } queries[] = {
        {IOCTL_GET_SX_LIST, list.data(), 0, -1},     {IOCTL_GET_SX_LIST2, &slr, 0, -1},
        {IOCTL_GET_SX_DEV, dev.get(), 0, -1},        {IOCTL_GET_DEV_PATH, path.get(), 0, -1},
        {IOCTL_GET_BACKING_FILE, file.get(), 0, -1}, {IOCTL_GET_SESSION_ERROR, error.get(), 0, -1},
        {IOCTL_SET_COW_FILE, cow_file.get(), 1, 1}};
    arm(row, AT_QUERY);
    for (long i = 0; i < (long)std::size(queries); i++) {
      bool refused = row.at == AT_QUERY && i == row.alloc.skip;
      EXPECT_EQ(command(queries[i].code, queries[i].record),
                refused ? queries[i].refused : queries[i].served)
          << "query " << i;
    }
    disarm(row, AT_QUERY);
    if (row.at != AT_QUERY || row.alloc.skip != 2) {
      EXPECT_EQ(dev->id, session_.id);
    }
  }

  ssize_t snapshot_read(loff_t offset, size_t len, std::vector<char> *out) {
    out->assign(len, 0);
    struct transport_dev *h;
    int opened = agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ, &h);
    if (opened)
      return opened;
    ssize_t r = agent_dev_pread(&agent_, h, out->data(), len, offset);
    agent_dev_close(&agent_, h);
    return r;
  }

  // Every record queued, drained as an agent does once writes have stopped: a release, then a
  // fetch that takes what is there. The tracking flag of the last fetch goes to *tracking.
  int fetch_records(std::vector<change_record_usr> *records, int *tracking) {
    std::vector<change_record_usr> cru;
    for (;;) {
      EXPECT_EQ(agent_release_records(&agent_), 0);
      int flag, inqueue;
      int n = agent_fetch_v1(&agent_, 512, &cru, &flag, &inqueue);
      if (n < 0)
        return n;
      records->insert(records->end(), cru.begin(), cru.end());
      *tracking = flag;
      if (inqueue == 0)
        return (int)records->size();
    }
  }

  // The origin read back through the block layer holds what the writers wrote, and takes a
  // further write.
  void expect_origin_intact() {
    struct blockio *h = blockio_open(origin_.dev, FMODE_READ | FMODE_WRITE);
    ASSERT_FALSE(IS_ERR(h));
    std::vector<char> all(model_.size());
    EXPECT_EQ(blockio_pread(h, all.data(), all.size(), 0), (ssize_t)all.size());
    EXPECT_TRUE(all == model_) << "the origin lost data its writers wrote";
    std::vector<char> data(kBlock, 'z'), back(kBlock);
    EXPECT_EQ(blockio_pwrite(h, data.data(), kBlock, 7 * kBlock), (ssize_t)kBlock);
    EXPECT_EQ(blockio_pread(h, back.data(), kBlock, 7 * kBlock), (ssize_t)kBlock);
    EXPECT_TRUE(back == data);
    blockio_close(h);
  }

  void run(const fault_row &row);

  std::unique_ptr<agent_worker> worker_;
  bool worker_waited_ = false;
  char *staging_gone_ = nullptr;  // the last worker's staging buffer, kStaging bytes
  long hits_ = 0;
  std::vector<char> model_, frozen_;
  std::vector<std::pair<sector_t, sector_t>> written_;
};

void FaultMatrix::run(const fault_row &row) {
  // After a failed load, start or worker the agent tries again, and the rest runs as usual.
  bool session_ok = row.result != SESSION_FAILS;
  set_up_origin(row.file_disk);
  if (HasFatalFailure())
    return;

  arm(row, AT_LOAD);
  int loaded = agent_load(&agent_);
  disarm(row, AT_LOAD);
  if (row.result == LOAD_FAILS) {
    EXPECT_LT(loaded, 0);
    EXPECT_FALSE(snx_module_loaded());
    loaded = agent_load(&agent_);
  }
  ASSERT_EQ(loaded, 0);
  ASSERT_GE(agent_open(&agent_), 0);

  arm(row, AT_START);
  int started = start_session(USER_SPACE_FILE | CHANGE_TRACKING);
  disarm(row, AT_START);
  if (row.result == START_FAILS) {
    EXPECT_EQ(started, -1);
    EXPECT_EQ(session_count(), 0);
    started = start_session(USER_SPACE_FILE | CHANGE_TRACKING);
  }
  ASSERT_EQ(started, 0);
  fget_set_ops(row.file_ops ? row.file_ops : &faulty_file_ops);

  arm(row, AT_WORKER);
  start_worker();
  if (HasFatalFailure())
    return;
  if (row.result == NO_WORKER) {
    EXPECT_EQ(wait_worker(), 0);
    disarm(row, AT_WORKER);
    // The supervisor's view: no start within the wait, so it shuts the session down.
    platform_set_clock_speed(1000);
    EXPECT_EQ(session_command(IOCTL_THREAD_WAIT_TIMEOUT), -1);
    platform_set_clock_speed(1);
    const std::string no_start =
        expand("snx: ERROR: Backing thread for session {id} did not start after 30000 msecs!\n");
    EXPECT_EQ(klog_count(ERR, no_start), 1u);
    EXPECT_EQ(session_command(IOCTL_NO_THREAD_SHUTDOWN), -1);
    const std::string no_threads =
        expand("snx: ERROR: snexo session snx{id} had no threads running, shutting down!\n");
    EXPECT_EQ(klog_count(ERR, no_threads), 1u);
    EXPECT_EQ(session_count(), 0);
    ASSERT_EQ(start_session(USER_SPACE_FILE | CHANGE_TRACKING), 0);
    start_worker();
    if (HasFatalFailure())
      return;
  }
  // The supervisor waits for the start, then asks for the shutdown of a session without
  // workers; a command whose request copy fails is asked again.
  // The rule fails one copy only: the command asked again is served.
  arm(row, AT_WAIT);
  int waited = session_command(IOCTL_THREAD_WAIT_TIMEOUT);
  if (row.at == AT_WAIT && row.alloc.skip == 0) {
    EXPECT_EQ(waited, -1);
    waited = session_command(IOCTL_THREAD_WAIT_TIMEOUT);
  }
  ASSERT_EQ(waited, 0);
  int kept = session_command(IOCTL_NO_THREAD_SHUTDOWN);
  if (row.at == AT_WAIT && row.alloc.skip == 1) {
    EXPECT_EQ(kept, -1);
    EXPECT_EQ(session_count(), 1);
    kept = session_command(IOCTL_NO_THREAD_SHUTDOWN);
  }
  disarm(row, AT_WAIT);
  EXPECT_EQ(kept, 0);
  if (row.result != NO_WORKER)
    disarm(row, AT_WORKER);

  // Only for the rows aimed at it: any other row counts on the bitmaps being cold at the first
  // write.
  if (row.at == AT_SNAP_WRITE_COLD || row.at == AT_SNAP_PART_COLD) {
    std::vector<char> data(row.at == AT_SNAP_WRITE_COLD ? kBlock : SECTOR_SIZE, 'c');
    arm(row, row.at);
    ssize_t r = snapshot_write(6 * kBlock, data);
    disarm(row, row.at);
    // A whole block whose cowed bit fails is already queued for the worker when the session
    // fails: the worker writes it or ends it, whichever comes first.
    if (row.step_fails)
      EXPECT_EQ(r, -EIO);
    else
      EXPECT_TRUE(r == -EIO || r == (ssize_t)data.size()) << r;
  }

  // Applications write while the snapshot is live.
  ssize_t want = row.step_fails ? -EIO : (ssize_t)kBlock;
  arm(row, AT_FIRST_WRITE);
  EXPECT_EQ(origin_write(0, kBlock, 1), row.at == AT_FIRST_WRITE ? want : kBlock);
  disarm(row, AT_FIRST_WRITE);
  EXPECT_EQ(origin_write(kBlock, kBlock, 2), (ssize_t)kBlock);
  // A snapshot read of a preserved block waits in the worker's queue behind the copies
  // before it: once it is back, the first chunk is stored.
  std::vector<char> got;
  ssize_t synced = snapshot_read(kBlock, kBlock, &got);
  if (session_ok || row.at > AT_FIRST_WRITE) {
    EXPECT_EQ(synced, (ssize_t)kBlock);
    EXPECT_EQ(memcmp(got.data(), frozen_.data() + kBlock, kBlock), 0);
  }
  arm(row, AT_WRITE);
  EXPECT_EQ(origin_write(kChunk, kBlock, 3), row.at == AT_WRITE ? want : kBlock);
  // A failure in the worker ends it: wait for that before the fault goes.
  if (row.at == AT_WRITE && row.result == SESSION_FAILS && row.label &&
      strncmp(row.label, "FILE", 4) == 0) {
    EXPECT_EQ(wait_worker(), 0);
  }
  disarm(row, AT_WRITE);
  // The agent reads the snapshot: the origin as it was at the start.
  struct {
    enum step at;
    loff_t offset;
    size_t len;
  } reads[] = {{AT_READ_COPIED, 0, kBlock},
               {AT_READ_ORIGIN, 2 * kBlock, kBlock},
               {AT_READ_SPLIT, 3 * kBlock + SECTOR_SIZE, kBlock}};
  for (auto &r : reads) {
    arm(row, r.at);
    ssize_t n = snapshot_read(r.offset, r.len, &got);
    if (row.at == r.at && row.step_fails) {
      EXPECT_EQ(n, -EIO);
      if (row.result == SESSION_FAILS && row.label && strncmp(row.label, "FILE", 4) == 0) {
        EXPECT_EQ(wait_worker(), 0);
      }
    } else if (session_ok || row.at > r.at) {
      EXPECT_EQ(n, (ssize_t)r.len);
      EXPECT_EQ(memcmp(got.data(), frozen_.data() + r.offset, r.len), 0);
    }
    disarm(row, r.at);
  }
  // Origin writes wait while a snapshot read of their block is forwarded: a failed read must
  // not leave them waiting for good.
  std::future<ssize_t> rewrite =
      std::async(std::launch::async, [this] { return origin_write(2 * kBlock, 3 * kBlock, 4); });
  ASSERT_EQ(rewrite.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "an origin write waits for a snapshot read that is over";
  EXPECT_EQ(rewrite.get(), (ssize_t)(3 * kBlock));
  // Part of a block the snapshot still shares with the origin: preserved first.
  std::vector<char> mine(SECTOR_SIZE, 'a');
  arm(row, AT_SNAP_WRITE);
  ssize_t wrote = snapshot_write(5 * kBlock + SECTOR_SIZE, mine);
  disarm(row, AT_SNAP_WRITE);
  if (row.at == AT_SNAP_WRITE && row.step_fails) {
    EXPECT_EQ(wrote, -EIO);
  } else if (session_ok) {
    EXPECT_EQ(wrote, (ssize_t)SECTOR_SIZE);
    memcpy(frozen_.data() + 5 * kBlock + SECTOR_SIZE, mine.data(), SECTOR_SIZE);
  }
  // Applications write the rest of the origin while the agent reads the snapshot.
  std::atomic<long> write_errors{0}, mismatches{0}, failed_reads{0};
  arm(row, AT_RACE);
  race_writers(&write_errors, &mismatches, &failed_reads);
  disarm(row, AT_RACE);
  EXPECT_EQ(write_errors.load(), 0);
  EXPECT_EQ(mismatches.load(), 0) << "the snapshot showed data written after it was taken";
  if (row.at == AT_RACE && row.step_fails) {
    EXPECT_GT(failed_reads.load(), 0);
  } else if (session_ok) {
    EXPECT_EQ(failed_reads.load(), 0);
  }

  ssize_t n = snapshot_read(0, frozen_.size(), &got);
  if (session_ok) {
    EXPECT_EQ(n, (ssize_t)frozen_.size());
    EXPECT_TRUE(got == frozen_) << "the snapshot is not the origin as it was frozen";
  } else {
    EXPECT_EQ(n, -EIO);
  }
  if (row.label) {
    EXPECT_EQ(session_error(), session_ok ? "" : row.label);
  }

  run_queries(row);

  // The change records cover every write that reached the origin while tracked.
  std::vector<change_record_usr> records;
  int tracking = -1;
  arm(row, AT_FETCH);
  if (row.at == AT_FETCH && row.step_fails) {
    struct change_recrod_request crr = {};
    std::vector<change_record_usr> cru(16);
    crr.size = 16;
    crr.cru = cru.data();
    EXPECT_EQ(command(IOCTL_GET_CHANGED_RECORDS, &crr), -1);
  }
  disarm(row, AT_FETCH);
  EXPECT_GE(fetch_records(&records, &tracking), 0);
  EXPECT_EQ(tracking, row.result == TRACKING_BROKEN ? 0 : 1);
  if (tracking == 1) {
    std::vector<bool> recorded(kOriginSectors);
    for (auto &r : records)
      for (unsigned long long s = r.start_sector;
           s < r.start_sector + r.num_sectors && s < kOriginSectors; s++)
        recorded[s] = true;
    for (auto &w : written_)
      for (sector_t s = w.first; s < w.first + w.second; s++)
        ASSERT_TRUE(recorded[s]) << "no change record for sector " << s;
  }

  // The agent still holds the snapshot: the stop is refused after its attempts, each naming
  // the device's users, and the session goes on. Only for the rows aimed at it, as each
  // attempt waits a second.
  if (row.at == AT_STOP_BUSY) {
    struct transport_dev *h;
    ASSERT_EQ(agent_dev_open(&agent_, agent_snap_dev(session_.id), FMODE_READ, &h), 0);
    platform_set_clock_speed(1000);
    arm(row, AT_STOP_BUSY);
    EXPECT_EQ(session_command(IOCTL_STOP_SX), -1);
    disarm(row, AT_STOP_BUSY);
    platform_set_clock_speed(1);
    agent_dev_close(&agent_, h);
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(session_error(), session_ok ? "" : row.label);
  }

  arm(row, AT_STOP);
  if (row.at == AT_STOP && row.step_fails) {
    EXPECT_EQ(session_command(IOCTL_STOP_SX), -1);
  }
  disarm(row, AT_STOP);
  EXPECT_EQ(session_command(IOCTL_STOP_SX), 0);
  if (!worker_waited_) {
    EXPECT_EQ(wait_worker(), 0);
  }
  EXPECT_EQ(session_count(), 0);
  EXPECT_EQ(session_error(), "NO ERROR");
  // The last close ends change tracking; the unload releases the rest.
  EXPECT_EQ(agent_close(&agent_), 0);
  EXPECT_EQ(agent_unload(&agent_), 0);

  for (const message &m : row.messages)
    EXPECT_GE(logged(m), 1u) << "not logged: " << expand(m.text);
  EXPECT_EQ(logged({ERR, "kmem_cache_destroy *"}), 0u) << "a cache still had objects at unload";
  EXPECT_EQ(platform_bios_in_use(), bios_);
  EXPECT_EQ(platform_pages_in_use(), pages_);
  expect_origin_intact();
}

TEST_P(FaultMatrix, OneFailureInAWholeSnapshot) {
  run(GetParam());
  if (HasFailure())
    for (const klog_entry &e : klog_read())
      if (e.level <= LOGLEVEL_WARNING)
        fprintf(stderr, "klog %d: %s", e.level, e.text.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<fault_row> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

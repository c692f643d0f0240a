// A backup repository: a directory of plain files holding chains of backups of origins. Each
// backup is a manifest (JSON) and its data; a full backup's data is a sparse image of the whole
// origin, an incremental one's the changed extents, one after another. A backup exists once its
// manifest does: the data is written under a temporary name, synced and renamed first, the
// manifest last, then the directory is synced, so that a crash at any moment leaves every earlier
// backup intact and the new one either complete or absent (a temporary file left behind is
// ignored, and removed by the next writer).
//
// Every call returns 0 or -errno and, on failure, a message for the operator in *err that names
// the file at fault ("<dir>/<file>: <what is wrong>"). A repository may be read by any number of
// processes at once; one writer at a time is enforced with a lock on the directory. Every call
// but repo_origin_key may sleep (it does file I/O); callers hold no lock.
#ifndef SNX_AGENT_REPOSITORY_H
#define SNX_AGENT_REPOSITORY_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A run of the origin a backup stores: `length` bytes at `offset` of the origin, at `data_offset`
// of the backup's data file, with the XXH3-64 checksum of its bytes.
struct repo_extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t data_offset = 0;
  uint64_t xxh3 = 0;
};

// What a manifest records of one backup.
struct repo_manifest {
  std::string id;      // the backup's name in the repository, chosen by repo_begin
  std::string parent;  // the backup this one applies to; empty for a full backup
  bool full = true;
  std::string reason;                // why a backup is full ("first backup of this origin", ...)
  std::string origin;                // the origin as the operator named it
  std::string origin_key;            // what identifies the origin across backups (repo_origin_key)
  uint64_t size = 0;                 // of the origin, bytes
  uint32_t block_size = 0;           // the snapshot's block size, which every extent is aligned to
  uint64_t snapshot_time = 0;        // seconds since the epoch, from the start record
  uint64_t freeze_get_ns = 0;        // how long obtaining the freeze took
  uint64_t frozen_ns = 0;            // from the freeze request to the thaw
  std::vector<repo_extent> extents;  // sorted by offset, not overlapping
  uint64_t bytes_stored = 0;         // the sum of the extents' lengths
  std::string data_file;             // the data's file name, in the repository directory
};

// One thread uses a repository handle at a time.
struct repo {
  std::string dir;
  int dir_fd = -1;
  int lock_fd = -1;  // held while this process writes
  // When set and true, a restore or verify in progress stops with -EINTR (set from any thread).
  const std::atomic<bool> *interrupted = nullptr;
};

// Opens the repository at `dir`: when `create`, makes the directory if it is missing. A
// directory that holds files but no repository marker is refused. May sleep.
int repo_open(const std::string &dir, bool create, struct repo *r, std::string *err);
void repo_close(struct repo *r);

// The backups, oldest first, each manifest read and checked for form (not its data).
int repo_list(struct repo *r, std::vector<struct repo_manifest> *out, std::string *err);
// The backup `id`, or (id empty) the newest of the repository.
int repo_find(struct repo *r, const std::string &id, struct repo_manifest *out, std::string *err);
// The newest backup whose origin_key is `key`: 0 and *out, -ENOENT when there is none.
int repo_latest(struct repo *r, const std::string &key, struct repo_manifest *out,
                std::string *err);
// The chain that ends in `id`: its full backup first, `id` last; a missing or mismatched link
// (another origin, another size or block size) is an error naming the manifest.
int repo_chain(struct repo *r, const std::string &id, std::vector<struct repo_manifest> *out,
               std::string *err);

// A backup being written. Extents must come in increasing offset order, aligned to the block
// size except at the origin's end.
struct repo_writer;
// Starts a backup described by `m` (id, extents, bytes_stored and data_file are filled in as it
// is written; parent must be the origin's latest backup, or empty for a full one). Takes the
// repository's writer lock: while another handle (of any process) holds it, fails at once with
// -EBUSY. Removes what an interrupted writer left behind.
int repo_begin(struct repo *r, const struct repo_manifest &m, struct repo_writer **out,
               std::string *err);
// Stores `length` bytes of the origin at `offset` as one extent with a checksum of its own, so
// that the writes' sizes are what verify names and what a restore reads at least of an extent.
// A full backup leaves the all-zero blocks of its image as holes.
int repo_write(struct repo_writer *w, uint64_t offset, const void *buf, uint64_t length,
               std::string *err);
// Makes the backup durable and visible: syncs and renames the data, writes the manifest the
// same way, syncs the directory. *out (when given) is the manifest as stored. A full backup must
// have stored the whole origin. Ends the writer either way: on failure the repository is as
// before repo_begin, as after repo_abort.
int repo_commit(struct repo_writer *w, struct repo_manifest *out, std::string *err);
// Removes what was written; the repository is as before repo_begin. Never fails.
void repo_abort(struct repo_writer *w);

// For tests that crash a writer part-way through a commit: when set, called after each of its
// steps ("data synced", "data renamed", "manifest renamed", "directory synced").
extern void (*repo_commit_step_hook)(const char *step);

// Progress of a long step: bytes done of bytes in all.
using repo_progress_fn = std::function<void(uint64_t done, uint64_t total)>;

// Checks every extent of every backup of the chain ending in `id` (empty: the newest) against
// its checksum, and the chain's links. Each fault found is appended to *faults, naming the file
// (and the extent's offset); the result is -EBADMSG when there is any.
int repo_verify(struct repo *r, const std::string &id, std::vector<std::string> *faults,
                const repo_progress_fn &progress, std::string *err);
// The same for what backup `id` itself stored: the chain's links, and the extents of `id` alone,
// so that checking a new backup does not cost more as its chain grows.
int repo_verify_backup(struct repo *r, const std::string &id, std::vector<std::string> *faults,
                       const repo_progress_fn &progress, std::string *err);
// Writes the origin as it was at backup `id` (empty: the newest) to `target`, a new file or (when
// `overwrite`) an existing regular file, created sparse under a temporary name and renamed when
// complete; on failure nothing is left. Reads each byte of the chain's data at most once, and
// only the extents of which some bytes end up in the image: such an extent is read whole, so
// that its checksum is checked before the restore succeeds.
int repo_restore(struct repo *r, const std::string &id, const std::string &target, bool overwrite,
                 const repo_progress_fn &progress, std::string *err);

// What identifies an origin across backups: for an image file or block device its device and
// inode numbers together with its size (so that another file of the same name is another
// origin); for a service disk its name.
std::string repo_origin_key(const std::string &origin, uint64_t size);

#endif  // SNX_AGENT_REPOSITORY_H

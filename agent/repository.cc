// The backup repository on disk: one directory, every file in it plain.
//
//   snx-repository                  {"repository": "snx backups", "format": 1}: what makes the
//                                   directory a repository, and which layout it has
//   lock                            flock()ed by the one writer
//   NNNN-YYYYMMDDTHHMMSSZ.json      a backup's manifest; NNNN counts the repository's backups,
//                                   the rest is the snapshot's time (UTC)
//   NNNN-YYYYMMDDTHHMMSSZ.img       a full backup's data: the origin's image, sparse, its
//                                   extents at their own offsets
//   NNNN-YYYYMMDDTHHMMSSZ.extents   an incremental backup's data: its extents back to back
//   .<file>.tmp                     a file being written, never part of a backup
//
// A backup exists once its manifest does, and its manifest is renamed into place only after its
// data is synced and renamed. A data file without a manifest, or a temporary file, is what a
// writer that died left; the next writer removes them under the lock.
#include "agent/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

using nlohmann::json;

// Null unless something sets it. During a commit it is called with "data synced", "data renamed",
// "manifest renamed" and "directory synced", in that order, each after the step has succeeded.
void (*repo_commit_step_hook)(const char *step);

namespace {

constexpr const char *kMarker = "snx-repository";
constexpr const char *kLock = "lock";
// Written into the marker and into each manifest, and compared for equality in repo_open and
// parse_manifest, so raising it makes existing repositories unreadable to this code unless both
// checks change too.
constexpr int kFormat = 1;
// Also how much read_extent reads between two looks at the interrupt flag.
constexpr size_t kChunk = 1 << 20;  // bytes read or hashed at once

// Stores the message, when the caller wants one, and hands `ret` back so that a failing path is a
// single return statement.
int fail(std::string *err, int ret, const std::string &what) {
  if (err)
    *err = what;
  return ret;
}

// For messages: the files themselves are opened, renamed and removed relative to dir_fd.
std::string path_of(const struct repo *r, const std::string &name) {
  return r->dir + "/" + name;
}

std::string errno_text(int e) {
  return strerror(e);
}

// --- Files ---

int write_all(int fd, const void *buf, size_t len, uint64_t off) {
  // pwrite may store fewer bytes than asked, so pointer, length and offset move on by what it took
  // until nothing is left. Returns 0 or -errno; after an error a first part of the data may
  // already be in the file.
  const char *p = (const char *)buf;
  while (len) {
    ssize_t n = pwrite(fd, p, len, (off_t)off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -errno;
    p += n;
    len -= (size_t)n;
    off += (uint64_t)n;
  }
  return 0;
}

// Reads up to `len` bytes, fewer only at the end of the file: the count, or -errno.
ssize_t read_full(int fd, void *buf, size_t len, uint64_t off) {
  char *p = (char *)buf;
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, p + got, len - got, (off_t)(off + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -errno;
    if (n == 0)
      break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

bool all_zero(const char *p, size_t len) {
  // memcmp needs something to compare with, so the data is checked in steps of at most 4096 bytes
  // against this block. A length of 0 counts as all zero.
  static const char zeros[4096] = {};
  while (len) {
    size_t n = std::min(len, sizeof(zeros));
    if (memcmp(p, zeros, n))
      return false;
    p += n;
    len -= n;
  }
  return true;
}

// Writes `len` bytes at `off` of a file that reads as zeros there, leaving its all-zero blocks
// (of `block` bytes, counted from `off`) as holes.
int write_sparse(int fd, const char *buf, size_t len, uint64_t off, size_t block) {
  // Neighbouring data blocks are gathered and written with one call when a zero block or the end
  // is reached. With 4096-byte blocks holding data, data, zero, data, it writes 8192 bytes at
  // `off` and 4096 at `off` + 12288. Trailing zeros are not written and do not extend the file, so
  // callers set its size with ftruncate first.
  size_t run = 0, run_len = 0;  // the pending run of blocks that hold data
  for (size_t at = 0; at < len; at += block) {
    size_t n = std::min(block, len - at);
    if (all_zero(buf + at, n)) {
      if (run_len) {
        int ret = write_all(fd, buf + run, run_len, off + run);
        if (ret)
          return ret;
      }
      run_len = 0;
      continue;
    }
    if (!run_len)
      run = at;
    run_len += n;
  }
  return run_len ? write_all(fd, buf + run, run_len, off + run) : 0;
}

int read_text(int dir_fd, const std::string &name, std::string *out) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // The result is taken before close, which may change errno. End of file is n == 0 and gives
      // 0; after an error *out holds what was read until then.
      int ret = n < 0 ? -errno : 0;
      close(fd);
      return ret;
    }
    out->append(buf, (size_t)n);
  }
}

void step_done(const char *step) {
  if (repo_commit_step_hook)
    repo_commit_step_hook(step);
}

// Writes `name` whole or not at all: a temporary file, synced, renamed, the directory synced.
// `renamed` names the step for repo_commit_step_hook once the rename is done, when given.
int write_file_durably(struct repo *r, const std::string &name, const std::string &text,
                       const char *renamed, std::string *err) {
  // The leading dot and ".tmp" are the pattern remove_leftovers recognises, so a manifest's
  // temporary file left by a writer that died is found again.
  std::string tmp = "." + name + ".tmp";
  int fd = openat(r->dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(err, -errno, path_of(r, tmp) + ": " + errno_text(errno));
  int ret = write_all(fd, text.data(), text.size(), 0);
  // The contents must reach the disk before the rename does; otherwise a crash could leave the
  // final name on an empty or partial file.
  if (!ret && fsync(fd))
    ret = -errno;
  close(fd);
  if (!ret && renameat(r->dir_fd, tmp.c_str(), r->dir_fd, name.c_str()))
    ret = -errno;
  if (ret) {
    unlinkat(r->dir_fd, tmp.c_str(), 0);
    return fail(err, ret, path_of(r, name) + ": " + errno_text(-ret));
  }
  if (renamed)
    step_done(renamed);
  // The rename itself lasts through a crash only once the directory is synced. When a backup is
  // committed, this sync also covers the earlier rename of its data file, which lies in the same
  // directory.
  if (fsync(r->dir_fd))
    return fail(err, -errno, r->dir + ": " + errno_text(errno));
  return 0;
}

// The names in the repository's directory.
int list_names(struct repo *r, std::vector<std::string> *out, std::string *err) {
  // closedir closes the descriptor it was given, so it gets a duplicate and r->dir_fd stays open.
  int fd = dup(r->dir_fd);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (fd >= 0)
      close(fd);
    return fail(err, -errno, r->dir + ": " + errno_text(errno));
  }
  // A duplicated descriptor shares its position with the original. Without the rewind, a second
  // listing would start where the previous one ended and find nothing.
  rewinddir(d);
  out->clear();
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
      out->push_back(e->d_name);
  closedir(d);
  return 0;
}

// --- Backup names ---

// "NNNN-YYYYMMDDTHHMMSSZ", NNNN at least four digits.
bool valid_id(const std::string &id) {
  // The time part is 16 characters, so with the dash an id is `dash` + 17 long:
  // "0007-20240102T030405Z" has its dash at 4 and 21 characters. At most 18 digits are accepted in
  // front, which keeps the number within 64 bits for id_number.
  size_t dash = id.find('-');
  if (dash == std::string::npos || dash < 4 || dash > 18 || id.size() != dash + 17)
    return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    // Wraps around for characters before the dash, but is looked at only after them: 1 to 8 are
    // the date, 9 is the T, 10 to 15 the time and 16 the Z.
    size_t t = i - dash;  // position in the time part
    bool ok = i < dash    ? isdigit((unsigned char)c)
              : i == dash ? true
              : t == 9    ? c == 'T'
              : t == 16   ? c == 'Z'
                          : (bool)isdigit((unsigned char)c);
    if (!ok)
      return false;
  }
  return true;
}

uint64_t id_number(const std::string &id) {
  // strtoull stops at the dash, so the time part does not matter: "0042-..." gives 42.
  return strtoull(id.c_str(), nullptr, 10);
}

bool id_before(const std::string &a, const std::string &b) {
  // Numbers are compared as numbers because ids grow past four digits: as text, "10000-..." would
  // sort before "9999-...". The text decides only between equal numbers.
  uint64_t na = id_number(a), nb = id_number(b);
  return na != nb ? na < nb : a < b;
}

// The ids of the repository's manifests, oldest first.
int list_ids(struct repo *r, std::vector<std::string> *ids, std::string *err) {
  std::vector<std::string> names;
  int ret = list_names(r, &names, err);
  if (ret)
    return ret;
  ids->clear();
  // A backup is listed by its manifest alone. Data files, temporary files, the marker and the lock
  // do not pass this test, so an unfinished backup does not show up.
  for (const std::string &name : names)
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 &&
        valid_id(name.substr(0, name.size() - 5)))
      ids->push_back(name.substr(0, name.size() - 5));
  std::sort(ids->begin(), ids->end(), id_before);
  return 0;
}

std::string make_id(uint64_t number, uint64_t when) {
  time_t t = (time_t)when;
  struct tm tm;
  gmtime_r(&t, &tm);
  char stamp[32];
  // UTC, in exactly the layout valid_id checks; the two must change together, or new backups would
  // not be listed.
  strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &tm);
  char id[64];
  // Four digits are a minimum: 42 becomes "0042", 10000 stays "10000".
  snprintf(id, sizeof(id), "%04" PRIu64 "-%s", number, stamp);
  return id;
}

// --- Manifests ---

std::string hex64(uint64_t v) {
  // Sixteen digits and the terminating null. The zero padding matters, since parse_manifest
  // refuses a checksum of any other length.
  char buf[17];
  snprintf(buf, sizeof(buf), "%016" PRIx64, v);
  return buf;
}

// Each key here is one that parse_manifest requires, so a field added or renamed on one side must
// be changed on the other. The JSON library keeps object keys sorted, so the order in the file is
// not the order below.
json manifest_json(const struct repo_manifest &m) {
  json extents = json::array();
  for (const struct repo_extent &e : m.extents)
    extents.push_back({{"offset", e.offset},
                       {"length", e.length},
                       {"data_offset", e.data_offset},
                       {"xxh3", hex64(e.xxh3)}});
  return json{{"format", kFormat},
              {"id", m.id},
              {"parent", m.parent},
              {"full", m.full},
              {"reason", m.reason},
              {"origin", m.origin},
              {"origin_key", m.origin_key},
              {"size", m.size},
              {"block_size", m.block_size},
              {"snapshot_time", m.snapshot_time},
              {"freeze_get_ns", m.freeze_get_ns},
              {"frozen_ns", m.frozen_ns},
              {"data_file", m.data_file},
              {"bytes_stored", m.bytes_stored},
              {"extents", extents}};
}

// The field `key` of `j` as an unsigned number / a string / a boolean; false after saying why not.
bool get_u64(const json &j, const char *key, uint64_t *out, std::string *what) {
  auto it = j.find(key);
  // The parser stores only integers without a sign as unsigned, so -1 and 1.0 are refused here as
  // well as strings.
  if (it == j.end() || !it->is_number_unsigned()) {
    *what = std::string("\"") + key + "\" " + (it == j.end() ? "is missing" : "is not a number");
    return false;
  }
  *out = it->get<uint64_t>();
  return true;
}

bool get_string(const json &j, const char *key, std::string *out, std::string *what) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    *what = std::string("\"") + key + "\" " + (it == j.end() ? "is missing" : "is not a string");
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool get_bool(const json &j, const char *key, bool *out, std::string *what) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) {
    *what = std::string("\"") + key + "\" " + (it == j.end() ? "is missing" : "is not a boolean");
    return false;
  }
  *out = it->get<bool>();
  return true;
}

// Takes 64 bits so that a number from a manifest is checked before it is narrowed to 32. A power
// of two has a single bit set: 4096 & 4095 is 0, while 6144 & 6143 is 4096 and is refused.
bool valid_block_size(uint64_t bs) {
  return bs >= 512 && bs <= (1 << 20) && !(bs & (bs - 1));
}

// What is wrong with the extents of a manifest whose other fields are sound; empty when nothing.
std::string check_extents(const struct repo_manifest &m) {
  // `end` is where the previous extent ended in the origin, `stored` how many data bytes came
  // before this one. For an incremental backup with extents 8192+4096 and 40960+8192, the data
  // offsets must be 0 and 4096 and bytes_stored 12288. One without extents passes with
  // bytes_stored 0.
  uint64_t end = 0, stored = 0;
  for (size_t i = 0; i < m.extents.size(); i++) {
    const struct repo_extent &e = m.extents[i];
    std::string which =
        "extent " + std::to_string(i) + " (offset " + std::to_string(e.offset) + ")";
    // Comparing the offset with size - length, after the length is known to be no larger than the
    // size, avoids a sum that could overflow.
    if (!e.length || e.length > m.size || e.offset > m.size - e.length)
      return which + " does not lie within the origin";
    if (e.offset < end)
      return which + " overlaps or precedes the one before it";
    // The length may be uneven only for the extent that reaches the end of the origin, whose last
    // block can be short.
    if (e.offset % m.block_size || (e.length % m.block_size && e.offset + e.length != m.size))
      return which + " is not aligned to the block size";
    if (m.full && e.offset != end)
      return which + " leaves a gap: a full backup stores the whole origin";
    if (e.data_offset != (m.full ? e.offset : stored))
      return which + " has the wrong data offset";
    end = e.offset + e.length;
    stored += e.length;
  }
  // The gap check above sees only space in front of an extent; this one catches a missing tail and
  // a full backup with no extents.
  if (m.full && end != m.size)
    return "a full backup stores the whole origin, this one " + std::to_string(end) + " of " +
           std::to_string(m.size) + " bytes";
  if (stored != m.bytes_stored)
    return "\"bytes_stored\" is not the sum of the extents' lengths";
  return "";
}

// Reads a manifest from its JSON text; false after saying what is wrong with it in *what.
bool parse_manifest(const std::string &id, const std::string &text, struct repo_manifest *m,
                    std::string *what) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error &e) {
    *what = e.what();
    // The library puts a tag such as "[json.exception.parse_error.101] " in front of its message;
    // only the text after it is kept.
    size_t tag = what->find("] ");
    if (what->rfind("[json.exception", 0) == 0 && tag != std::string::npos)
      *what = what->substr(tag + 2);
    return false;
  }
  if (!j.is_object()) {
    *what = "not a JSON object";
    return false;
  }
  uint64_t format = 0, block_size = 0;
  if (!get_u64(j, "format", &format, what))
    return false;
  // Checked before the other fields, so that a manifest of another format is reported as that and
  // not as one with a missing field.
  if (format != kFormat) {
    *what = "format " + std::to_string(format) + " is not one this program reads";
    return false;
  }
  *m = repo_manifest();
  // The iterator may be the end iterator here; it is tested only after the plain fields have been
  // read.
  auto extents = j.find("extents");
  if (!get_string(j, "id", &m->id, what) || !get_string(j, "parent", &m->parent, what) ||
      !get_bool(j, "full", &m->full, what) || !get_string(j, "reason", &m->reason, what) ||
      !get_string(j, "origin", &m->origin, what) ||
      !get_string(j, "origin_key", &m->origin_key, what) || !get_u64(j, "size", &m->size, what) ||
      !get_u64(j, "block_size", &block_size, what) ||
      !get_u64(j, "snapshot_time", &m->snapshot_time, what) ||
      !get_u64(j, "freeze_get_ns", &m->freeze_get_ns, what) ||
      !get_u64(j, "frozen_ns", &m->frozen_ns, what) ||
      !get_string(j, "data_file", &m->data_file, what) ||
      !get_u64(j, "bytes_stored", &m->bytes_stored, what))
    return false;
  if (extents == j.end() || !extents->is_array()) {
    *what = extents == j.end() ? "\"extents\" is missing" : "\"extents\" is not an array";
    return false;
  }
  for (const json &e : *extents) {
    struct repo_extent x;
    std::string sum;
    if (!e.is_object()) {
      *what = "an extent is not a JSON object";
      return false;
    }
    if (!get_u64(e, "offset", &x.offset, what) || !get_u64(e, "length", &x.length, what) ||
        !get_u64(e, "data_offset", &x.data_offset, what) || !get_string(e, "xxh3", &sum, what))
      return false;
    char *end = nullptr;
    x.xxh3 = strtoull(sum.c_str(), &end, 16);
    // strtoull alone would accept a sign, leading spaces, "0x" or a short number. The length and
    // the character set pin the text to what hex64 writes.
    if (sum.size() != 16 || *end ||
        sum.find_first_not_of("0123456789abcdef") != std::string::npos) {
      *what = "an extent's \"xxh3\" is not 16 hexadecimal digits";
      return false;
    }
    m->extents.push_back(x);
  }
  // The id inside must match the file's name, so a manifest copied or renamed to another backup's
  // name is refused.
  if (m->id != id) {
    *what = "names the backup \"" + m->id + "\"";
    return false;
  }
  if (!m->size) {
    *what = "\"size\" is 0";
    return false;
  }
  if (!valid_block_size(block_size)) {
    *what = "\"block_size\" " + std::to_string(block_size) + " is not a power of two from 512";
    return false;
  }
  m->block_size = (uint32_t)block_size;
  // A full backup has no parent and an incremental one has one. walk_chain relies on it: it stops
  // at `full` and otherwise reads m.parent.
  if (m->full != m->parent.empty()) {
    *what = m->full ? "a full backup with a parent" : "an incremental backup without a parent";
    return false;
  }
  // The name follows from the id and the kind, so a manifest cannot point at another backup's
  // data.
  if (m->data_file != id + (m->full ? ".img" : ".extents")) {
    *what = "\"data_file\" is not " + id + (m->full ? ".img" : ".extents");
    return false;
  }
  *what = check_extents(*m);
  return what->empty();
}

int read_manifest(struct repo *r, const std::string &id, struct repo_manifest *m,
                  std::string *err) {
  std::string name = id + ".json", text, what;
  // An id that does not have the form of one is answered like a missing backup, without opening a
  // file. Callers can thus tell -ENOENT, no such backup, from -EINVAL, a manifest that is there
  // but wrong.
  int ret = valid_id(id) ? read_text(r->dir_fd, name, &text) : -ENOENT;
  if (ret == -ENOENT)
    return fail(err, ret, path_of(r, name) + ": no such backup");
  if (ret)
    return fail(err, ret, path_of(r, name) + ": " + errno_text(-ret));
  if (!parse_manifest(id, text, m, &what))
    return fail(err, -EINVAL, path_of(r, name) + ": " + what);
  return 0;
}

// Whether `parent` may be the parent of `child`: empty when it may, else what is wrong.
std::string check_link(struct repo *r, const struct repo_manifest &child,
                       const struct repo_manifest &parent) {
  std::string where = path_of(r, parent.id + ".json") + ": ";
  // The parent only has to be older, not the direct predecessor by number, since backups of
  // different origins share one count. Because each step goes to a strictly older id, walk_chain
  // cannot run in a circle.
  if (!id_before(parent.id, child.id))
    return where + "parent of the older backup " + child.id;
  if (parent.origin_key != child.origin_key)
    return where + "a backup of another origin (" + parent.origin + ") than " + child.id + "'s (" +
           child.origin + ")";
  if (parent.size != child.size)
    return where + "an origin of " + std::to_string(parent.size) + " bytes, " + child.id +
           "'s has " + std::to_string(child.size);
  if (parent.block_size != child.block_size)
    return where + "a block size of " + std::to_string(parent.block_size) + ", " + child.id +
           "'s is " + std::to_string(child.block_size);
  return "";
}

// Follows the chain ending in `m` to its full backup. Link faults go to *faults and end the walk
// when `faults` is given; otherwise the first fails the call. *chain is oldest first.
int walk_chain(struct repo *r, struct repo_manifest m, std::vector<struct repo_manifest> *chain,
               std::vector<std::string> *faults, std::string *err) {
  chain->clear();
  chain->push_back(m);
  while (!m.full) {
    struct repo_manifest parent;
    std::string why;
    int ret = read_manifest(r, m.parent, &parent, &why);
    // read_manifest would only say that the parent does not exist; this names the backup that
    // needs it.
    if (ret == -ENOENT)
      why = path_of(r, m.id + ".json") + ": its parent " + m.parent + " is missing";
    if (!ret)
      why = check_link(r, m, parent);
    if (!why.empty()) {
      if (!faults)
        return fail(err, ret ? ret : -EINVAL, why);
      // With `faults` the call still returns 0, and *chain holds the backups from the break up to
      // the one asked for, so that verify can check their data all the same.
      faults->push_back(why);
      break;
    }
    chain->push_back(parent);
    m = parent;
  }
  // The walk went from newest to oldest. repo_restore depends on the reversed order to let later
  // backups replace earlier ones.
  std::reverse(chain->begin(), chain->end());
  return 0;
}

// --- Reading data ---

struct data_file {
  struct repo *r;
  // Borrowed: the manifest must outlive this struct. Whoever calls open_data closes `fd` too.
  const struct repo_manifest *m;
  int fd = -1;
  uint64_t size = 0;
  std::string path;
};

int open_data(struct repo *r, const struct repo_manifest &m, struct data_file *f,
              std::string *err) {
  f->r = r;
  f->m = &m;
  f->path = path_of(r, m.data_file);
  f->fd = openat(r->dir_fd, m.data_file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (f->fd < 0 || fstat(f->fd, &st)) {
    int e = errno;
    if (f->fd >= 0)
      close(f->fd);
    // Set back to -1 so that a caller testing fd >= 0, as repo_restore does, does not close the
    // descriptor a second time.
    f->fd = -1;
    return fail(err, -e, f->path + ": " + (e == ENOENT ? "missing" : errno_text(e)));
  }
  f->size = (uint64_t)st.st_size;
  return 0;
}

std::string extent_name(const struct repo_extent &e) {
  return "extent at offset " + std::to_string(e.offset) + " (" + std::to_string(e.length) +
         " bytes at data offset " + std::to_string(e.data_offset) + ")";
}

// Reads extent `e` of `f` whole, a chunk at a time, handing each chunk and its origin offset to
// `use`, and checks its checksum at the end. May sleep.
int read_extent(struct data_file *f, const struct repo_extent &e, std::vector<char> *buf,
                const std::function<int(const char *, size_t, uint64_t)> &use, std::string *err) {
  // Written as a subtraction so that offset plus length cannot overflow. A file cut short is found
  // here before any of the extent is passed on.
  if (e.data_offset > f->size || e.length > f->size - e.data_offset)
    return fail(err, -EIO,
                f->path + ": truncated: the " + extent_name(e) + " ends beyond its " +
                    std::to_string(f->size) + " bytes");
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                 XXH3_freeState);
  if (!state)
    return fail(err, -ENOMEM, f->path + ": " + errno_text(ENOMEM));
  XXH3_64bits_reset(state.get());
  buf->resize(kChunk);
  for (uint64_t done = 0; done < e.length;) {
    // Looked at before each chunk, so a long extent can be given up after at most one more chunk
    // of reading.
    if (f->r->interrupted && f->r->interrupted->load())
      return fail(err, -EINTR, "interrupted");
    size_t n = (size_t)std::min<uint64_t>(kChunk, e.length - done);
    ssize_t got = read_full(f->fd, buf->data(), n, e.data_offset + done);
    if (got < 0)
      return fail(err, (int)got, f->path + ": " + errno_text((int)-got));
    if ((size_t)got < n)
      return fail(err, -EIO, f->path + ": truncated while the " + extent_name(e) + " was read");
    // Fed chunk by chunk, the digest equals the one repo_write computed over the whole buffer at
    // once. Holes read back as zeros and count as such.
    XXH3_64bits_update(state.get(), buf->data(), n);
    int ret = use(buf->data(), n, e.offset + done);
    if (ret)
      return ret;
    done += n;
  }
  // Known only after `use` has seen all the data, so a caller must be able to throw away what it
  // did with it. repo_restore writes to a temporary file for that reason.
  if (XXH3_64bits_digest(state.get()) != e.xxh3)
    return fail(err, -EBADMSG,
                f->path + ": the " + extent_name(e) + " does not match its checksum");
  return 0;
}

// --- Restore's map of the image ---

// Which backup of the chain owns a run of the image, and where in its data the run starts.
struct owner {
  uint64_t end;
  size_t backup;
  uint64_t data_offset;
};
using owner_map = std::map<uint64_t, struct owner>;  // by the run's origin offset

// Splits the run that holds `at` inside it, so that a run starts at `at`.
void split_at(owner_map *map, uint64_t at) {
  auto it = map->upper_bound(at);
  if (it == map->begin())
    return;
  --it;
  if (it->first < at && it->second.end > at) {
    // Copied before the first half is shortened, as it still needs the old end. A run [0, 16384)
    // with data offset 0, split at 4096, becomes [0, 4096) with data offset 0 and [4096, 16384)
    // with data offset 4096. Nothing happens when a run already starts at `at` or none holds it.
    struct owner tail = it->second;
    tail.data_offset += at - it->first;
    it->second.end = at;
    (*map)[at] = tail;
  }
}

// Gives [lo, hi) to `backup`, whatever owned it before, and keeps the runs disjoint. Assigning
// [4096, 8192) to backup 1 over a run [0, 16384) of backup 0 leaves three runs: [0, 4096) and
// [8192, 16384) of backup 0, with that of backup 1 between them.
void assign(owner_map *map, uint64_t lo, uint64_t hi, size_t backup, uint64_t data_offset) {
  split_at(map, lo);
  split_at(map, hi);
  // After both splits no run crosses `lo` or `hi`, so the runs that start within the range are
  // exactly those to replace.
  map->erase(map->lower_bound(lo), map->lower_bound(hi));
  (*map)[lo] = {hi, backup, data_offset};
}

}  // namespace

// --- Opening ---

int repo_open(const std::string &dir, bool create, struct repo *r, std::string *err) {
  r->dir = dir;
  // Set before anything can fail, so that repo_close has no stale descriptor to close.
  r->dir_fd = r->lock_fd = -1;
  if (create && mkdir(dir.c_str(), 0755) && errno != EEXIST)
    return fail(err, -errno, dir + ": cannot make the directory: " + errno_text(errno));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(err, -errno, dir + ": " + errno_text(errno));
  r->dir_fd = fd;
  std::string text;
  int ret = read_text(fd, kMarker, &text);
  // Without a marker, only an empty directory becomes a repository, and only with `create`. One
  // that holds other files is refused with -EEXIST, so that backups are not mixed in among them.
  // With a marker, `create` makes no difference.
  if (ret == -ENOENT) {
    std::vector<std::string> names;
    ret = list_names(r, &names, err);
    if (!ret && !create)
      ret = fail(err, -ENOENT, dir + ": not a backup repository (no " + kMarker + ")");
    if (!ret && !names.empty())
      ret = fail(err, -EEXIST,
                 dir + ": holds files but is not a backup repository (no " + kMarker + ")");
    if (!ret)
      ret = write_file_durably(
          r, kMarker, json{{"repository", "snx backups"}, {"format", kFormat}}.dump(2) + "\n",
          nullptr, err);
  } else if (ret) {
    ret = fail(err, ret, path_of(r, kMarker) + ": " + errno_text(-ret));
  } else {
    // Parses without exceptions: broken text gives a discarded value, which is tested next.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("format") ||
        !j["format"].is_number_unsigned())
      ret = fail(err, -EINVAL, path_of(r, kMarker) + ": not a repository marker");
    else if (j["format"].get<uint64_t>() != kFormat)
      ret = fail(err, -EINVAL,
                 path_of(r, kMarker) + ": format " + std::to_string(j["format"].get<uint64_t>()) +
                     " is not one this program reads");
  }
  if (ret)
    repo_close(r);
  return ret;
}

// Closing the lock's descriptor also gives up the writer lock. Both are set to -1, so a second
// call does nothing.
void repo_close(struct repo *r) {
  if (r->lock_fd >= 0)
    close(r->lock_fd);
  if (r->dir_fd >= 0)
    close(r->dir_fd);
  r->lock_fd = r->dir_fd = -1;
}

// --- Reading backups ---

int repo_list(struct repo *r, std::vector<struct repo_manifest> *out, std::string *err) {
  std::vector<std::string> ids;
  int ret = list_ids(r, &ids, err);
  if (ret)
    return ret;
  out->clear();
  for (const std::string &id : ids) {
    struct repo_manifest m;
    ret = read_manifest(r, id, &m, err);
    // One manifest that cannot be read fails the whole listing, and with it repo_latest and the
    // start of an incremental backup.
    if (ret)
      return ret;
    out->push_back(m);
  }
  return 0;
}

int repo_find(struct repo *r, const std::string &id, struct repo_manifest *out, std::string *err) {
  // An empty id asks for the newest backup of the repository, whichever origin it is of;
  // repo_latest is the one that looks at the origin.
  if (!id.empty())
    return read_manifest(r, id, out, err);
  std::vector<std::string> ids;
  int ret = list_ids(r, &ids, err);
  if (ret)
    return ret;
  if (ids.empty())
    return fail(err, -ENOENT, r->dir + ": holds no backups");
  return read_manifest(r, ids.back(), out, err);
}

int repo_latest(struct repo *r, const std::string &key, struct repo_manifest *out,
                std::string *err) {
  std::vector<struct repo_manifest> all;
  int ret = repo_list(r, &all, err);
  if (ret)
    return ret;
  // The list is oldest first, so the first match from its end is the newest backup of this origin.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->origin_key == key) {
      *out = *it;
      return 0;
    }
  return fail(err, -ENOENT, r->dir + ": holds no backup of this origin");
}

int repo_chain(struct repo *r, const std::string &id, std::vector<struct repo_manifest> *out,
               std::string *err) {
  struct repo_manifest m;
  int ret = repo_find(r, id, &m, err);
  return ret ? ret : walk_chain(r, m, out, nullptr, err);
}

// --- Writing a backup ---

// Used only by the thread that began it.
struct repo_writer {
  struct repo *r;
  struct repo_manifest m;  // as it will be stored
  std::string tmp;         // the data's temporary name
  int fd = -1;             // of the data
  uint64_t end = 0;        // where the last extent ended
};

namespace {

void unlock(struct repo *r) {
  if (r->lock_fd >= 0)
    close(r->lock_fd);  // releases the flock
  r->lock_fd = -1;
}

// Removes what writers that died left: temporary files of backups, and data files whose manifest
// was never renamed into place. The caller holds the writer lock.
int remove_leftovers(struct repo *r, std::string *err) {
  std::vector<std::string> names;
  int ret = list_names(r, &names, err);
  if (ret)
    return ret;
  bool removed = false;
  for (const std::string &name : names) {
    std::string file = name, id;
    // The length check leaves at least one character between the leading dot and ".tmp".
    bool tmp = name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
    if (tmp)
      file = name.substr(1, name.size() - 5);
    // ".0007-20240102T030405Z.img.tmp" has become "0007-20240102T030405Z.img" by now, and what
    // stands before its first dot must be a backup id. The marker, the lock and files that are not
    // named like a backup's are passed over.
    size_t dot = file.find('.');
    if (dot == std::string::npos || !valid_id(file.substr(0, dot)))
      continue;
    std::string ext = file.substr(dot);
    if (ext != ".json" && ext != ".img" && ext != ".extents")
      continue;
    // Under its final name, a manifest is kept always and a data file as long as its manifest
    // exists. Temporary files of a backup go in any case: under the lock, no other writer can
    // still be using them.
    if (!tmp && (ext == ".json" ||
                 faccessat(r->dir_fd, (file.substr(0, dot) + ".json").c_str(), F_OK, 0) == 0))
      continue;
    if (unlinkat(r->dir_fd, name.c_str(), 0) && errno != ENOENT)
      return fail(err, -errno, path_of(r, name) + ": cannot remove: " + errno_text(errno));
    removed = true;
  }
  if (removed && fsync(r->dir_fd))
    return fail(err, -errno, r->dir + ": " + errno_text(errno));
  return 0;
}

// Checks what repo_begin is given against the repository, under the writer lock.
int check_new_backup(struct repo *r, const struct repo_manifest &m, std::string *err) {
  if (!m.size || !valid_block_size(m.block_size))
    return fail(err, -EINVAL,
                r->dir + ": a backup of " + std::to_string(m.size) + " bytes in blocks of " +
                    std::to_string(m.block_size) + " cannot be stored");
  if (m.full != m.parent.empty())
    return fail(err, -EINVAL,
                r->dir + (m.full ? ": a full backup has no parent"
                                 : ": an incremental backup needs a parent"));
  // A full backup stands on its own and may start a new chain at any time; what follows concerns
  // parents.
  if (m.full)
    return 0;
  struct repo_manifest latest;
  int ret = repo_latest(r, m.origin_key, &latest, err);
  if (ret == -ENOENT)
    return fail(err, -EINVAL, r->dir + ": holds no backup of " + m.origin + " to be the parent");
  if (ret)
    return ret;
  // Only the origin's newest backup may be the parent, so its chain stays a single line: with
  // backups 3 and 5 of one origin, a new one that names 3 is refused.
  if (latest.id != m.parent)
    return fail(err, -EINVAL,
                path_of(r, m.parent + ".json") + ": not the newest backup of " + m.origin + " (" +
                    latest.id + " is)");
  if (latest.size != m.size || latest.block_size != m.block_size)
    return fail(
        err, -EINVAL,
        path_of(r, m.parent + ".json") + ": another size or block size than the new backup");
  return 0;
}

}  // namespace

int repo_begin(struct repo *r, const struct repo_manifest &m, struct repo_writer **out,
               std::string *err) {
  // An open lock descriptor on this handle means a writer from an earlier repo_begin has been
  // neither committed nor aborted.
  if (r->lock_fd >= 0)
    return fail(err, -EBUSY, r->dir + ": this handle is already writing a backup");
  int fd = openat(r->dir_fd, kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(err, -errno, path_of(r, kLock) + ": " + errno_text(errno));
  // Does not wait: a second writer gets -EBUSY at once. The lock file stays in place afterwards;
  // only the flock on it counts.
  if (flock(fd, LOCK_EX | LOCK_NB)) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK)
      return fail(err, -EBUSY, path_of(r, kLock) + ": another backup is being written here");
    return fail(err, -e, path_of(r, kLock) + ": " + errno_text(e));
  }
  r->lock_fd = fd;
  std::vector<std::string> ids;
  // From here on everything runs under the lock: leftovers go first, then the parent is checked
  // and the number chosen, so no other writer can add a backup in between.
  int ret = remove_leftovers(r, err);
  if (!ret)
    ret = check_new_backup(r, m, err);
  if (!ret)
    ret = list_ids(r, &ids, err);
  if (ret) {
    unlock(r);
    return ret;
  }
  auto w = std::make_unique<repo_writer>();
  w->r = r;
  w->m = m;
  // One more than the newest manifest's number: after 0041 comes 0042, and an empty repository
  // starts at 1. A backup that was aborted has no manifest, so its number is used again. Without a
  // snapshot time, the current time goes into the id.
  w->m.id = make_id(ids.empty() ? 1 : id_number(ids.back()) + 1,
                    m.snapshot_time ? m.snapshot_time : (uint64_t)time(nullptr));
  w->m.data_file = w->m.id + (m.full ? ".img" : ".extents");
  // The caller's manifest describes the backup; extents and the byte count are built up by
  // repo_write alone.
  w->m.extents.clear();
  w->m.bytes_stored = 0;
  w->tmp = "." + w->m.data_file + ".tmp";
  w->fd = openat(r->dir_fd, w->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A full image gets its final size at once, which makes it read as zeros and lets write_sparse
  // leave holes, even at the end.
  if (w->fd < 0 || (m.full && ftruncate(w->fd, (off_t)m.size))) {
    ret = fail(err, -errno, path_of(r, w->tmp) + ": " + errno_text(errno));
    // Copes with a descriptor of -1, removes the temporary file if it was made, and gives the lock
    // back.
    repo_abort(w.release());
    return ret;
  }
  *out = w.release();
  return 0;
}

int repo_write(struct repo_writer *w, uint64_t offset, const void *buf, uint64_t length,
               std::string *err) {
  const struct repo_manifest &m = w->m;
  std::string what = "backup " + m.id + ": " + std::to_string(length) + " bytes at " +
                     std::to_string(offset) + " ";
  if (!length || length > m.size || offset > m.size - length)
    return fail(err, -EINVAL, what + "do not lie within the origin");
  // Extents must come in ascending order without overlap. Gaps are allowed at this point; for a
  // full backup, check_extents refuses them at the commit.
  if (offset < w->end)
    return fail(err, -EINVAL, what + "come before what was stored last");
  if (offset % m.block_size || (length % m.block_size && offset + length != m.size))
    return fail(err, -EINVAL, what + "are not aligned to the block size");
  // Data of a full backup lies at its origin offset, that of an incremental one right after what
  // is stored already. bytes_stored is read here before this extent is added to it. The checksum
  // covers the whole buffer, including zero blocks that are left as holes.
  struct repo_extent e {
    offset, length, m.full ? offset : m.bytes_stored, XXH3_64bits(buf, (size_t)length)
  };
  int ret = m.full ? write_sparse(w->fd, (const char *)buf, (size_t)length, offset, m.block_size)
                   : write_all(w->fd, buf, (size_t)length, e.data_offset);
  if (ret)
    return fail(err, ret, path_of(w->r, w->tmp) + ": " + errno_text(-ret));
  // Recorded only once the data is written, so after a failed write the extent list, the count and
  // `end` are as they were.
  w->m.extents.push_back(e);
  w->m.bytes_stored += length;
  w->end = offset + length;
  return 0;
}

// The writer is gone after this call, whether it succeeds or fails, and the lock with it. `out`
// may be null.
int repo_commit(struct repo_writer *w, struct repo_manifest *out, std::string *err) {
  struct repo *r = w->r;
  // The same check that reading the manifest will make, so that a full backup with a gap or a
  // missing tail is refused before it gets its final name.
  std::string what = check_extents(w->m);
  int ret = what.empty() ? 0 : fail(err, -EINVAL, "backup " + w->m.id + ": " + what);
  // The data is synced before its rename, and both come before the manifest is written: a manifest
  // on disk is the promise that its data is complete.
  if (!ret && fsync(w->fd))
    ret = fail(err, -errno, path_of(r, w->tmp) + ": " + errno_text(errno));
  if (!ret)
    step_done("data synced");
  if (!ret && renameat(r->dir_fd, w->tmp.c_str(), r->dir_fd, w->m.data_file.c_str()))
    ret = fail(err, -errno, path_of(r, w->m.data_file) + ": " + errno_text(errno));
  if (!ret) {
    w->tmp = w->m.data_file;  // what repo_abort removes from now on
    step_done("data renamed");
    ret = write_file_durably(r, w->m.id + ".json", manifest_json(w->m).dump(1) + "\n",
                             "manifest renamed", err);
  }
  if (ret) {
    repo_abort(w);
    return ret;
  }
  step_done("directory synced");
  if (out)
    *out = w->m;
  close(w->fd);
  unlock(r);
  delete w;
  return 0;
}

void repo_abort(struct repo_writer *w) {
  if (w->fd >= 0)
    close(w->fd);
  // A failure here is not reported. What is left behind has no manifest, so it is not listed, and
  // the next repo_begin removes it.
  unlinkat(w->r->dir_fd, w->tmp.c_str(), 0);
  fsync(w->r->dir_fd);
  unlock(w->r);
  delete w;
}

// --- Checking and restoring ---

namespace {

// Checks the links of the chain ending in `id`, and the extents of its every backup (or, unless
// `whole_chain`, of `id` alone) against their checksums.
int verify(struct repo *r, const std::string &id, bool whole_chain,
           std::vector<std::string> *faults, const repo_progress_fn &progress, std::string *err) {
  faults->clear();
  struct repo_manifest last;
  std::vector<struct repo_manifest> chain;
  int ret = repo_find(r, id, &last, err);
  if (ret)
    return ret;
  // The result needs no look: with `faults` given, broken links are added to the list and the call
  // returns 0. The chain then holds what could be reached.
  walk_chain(r, last, &chain, faults, err);
  // The links have been checked by now, so even the check of a single backup reports a broken
  // chain; only the data of the others is not read.
  if (!whole_chain)
    chain = {last};
  uint64_t total = 0, done = 0;
  for (const struct repo_manifest &m : chain)
    total += m.bytes_stored;
  std::vector<char> buf;
  for (const struct repo_manifest &m : chain) {
    struct data_file f;
    std::string why;
    if (open_data(r, m, &f, &why)) {
      faults->push_back(why);
      // One damaged file does not end the check: faults are gathered over all the backups, and
      // only an interrupt stops it early.
      continue;
    }
    // A full image is as long as the origin, holes included; an incremental file holds just its
    // extents. The comparison below also notices surplus bytes after the last extent.
    uint64_t expected = m.full ? m.size : m.bytes_stored;
    for (const struct repo_extent &e : m.extents) {
      ret = read_extent(
          &f, e, &buf, [](const char *, size_t, uint64_t) { return 0; }, &why);
      if (ret == -EINTR) {
        close(f.fd);
        return fail(err, ret, why);
      }
      if (ret)
        faults->push_back(why);
      // Counted for a damaged extent as well, so progress keeps moving. A data file that could not
      // be opened adds nothing.
      done += e.length;
      if (progress)
        progress(done, total);
    }
    if (f.size != expected)
      faults->push_back(f.path + ": holds " + std::to_string(f.size) + " bytes, its manifest " +
                        std::to_string(expected));
    close(f.fd);
  }
  if (faults->empty())
    return 0;
  return fail(err, -EBADMSG,
              path_of(r, last.id + ".json") + ": the chain has " + std::to_string(faults->size()) +
                  (faults->size() == 1 ? " fault" : " faults"));
}

}  // namespace

int repo_verify(struct repo *r, const std::string &id, std::vector<std::string> *faults,
                const repo_progress_fn &progress, std::string *err) {
  return verify(r, id, true, faults, progress, err);
}

int repo_verify_backup(struct repo *r, const std::string &id, std::vector<std::string> *faults,
                       const repo_progress_fn &progress, std::string *err) {
  return verify(r, id, false, faults, progress, err);
}

int repo_restore(struct repo *r, const std::string &id, const std::string &target, bool overwrite,
                 const repo_progress_fn &progress, std::string *err) {
  std::vector<struct repo_manifest> chain;
  int ret = repo_chain(r, id, &chain, err);
  if (ret)
    return ret;
  const struct repo_manifest &last = chain.back();
  struct stat st;
  // lstat looks at the name itself: a symbolic link, even a dangling one, counts as existing and
  // is refused as not being a regular file. The rename at the end would replace the link and not
  // the file it points to.
  if (lstat(target.c_str(), &st) == 0) {
    if (!overwrite)
      return fail(err, -EEXIST, target + ": already exists");
    if (!S_ISREG(st.st_mode))
      return fail(err, -EINVAL, target + ": not a regular file");
  }

  // Newest wins: every run of the image goes to the last backup of the chain that stored it.
  owner_map map;
  // Oldest first, so each later backup takes over the runs it stored again. The chain starts with
  // a full backup, which covers the whole origin, so the map has no gaps.
  for (size_t b = 0; b < chain.size(); b++)
    for (const struct repo_extent &e : chain[b].extents)
      assign(&map, e.offset, e.offset + e.length, b, e.data_offset);
  // The extents to read, with the runs of each that end in the image.
  struct wanted {
    // Points into `chain`, which must stay unchanged until the copying is done.
    const struct repo_extent *extent;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // origin offsets [first, second)
  };
  std::vector<std::vector<struct wanted>> wanted(chain.size());
  uint64_t total = 0, done = 0;
  for (size_t b = 0; b < chain.size(); b++)
    for (const struct repo_extent &e : chain[b].extents) {
      struct wanted x {
        &e, {}
      };
      // Runs that this backup owns within the extent start at its offset or later, because assign
      // split the map there. Extents of one backup do not overlap, so a run with this backup's
      // index belongs to this very extent.
      for (auto it = map.lower_bound(e.offset); it != map.end() && it->first < e.offset + e.length;
           ++it)
        if (it->second.backup == b)
          x.runs.push_back({it->first, it->second.end});
      if (!x.runs.empty()) {
        // Counts the extent whole even when only a part ends up in the image: its checksum covers
        // all of it, so all of it is read. An extent that later backups replaced entirely is
        // skipped.
        total += e.length;
        wanted[b].push_back(std::move(x));
      }
    }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  // In the target's own directory, since a rename cannot cross file systems: "a/b" gives
  // "a/.b.tmp" and "img" gives ".img.tmp".
  std::string tmp = (slash == std::string::npos ? "" : dir) + "." +
                    target.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(err, -errno, target + ": " + errno_text(errno));
  // Makes the image its full size, reading as zeros, which is what write_sparse expects. The file
  // was emptied on opening, so nothing of an earlier attempt remains.
  if (ftruncate(fd, (off_t)last.size))
    ret = fail(err, -errno, tmp + ": " + errno_text(errno));
  std::vector<char> buf;
  for (size_t b = 0; !ret && b < chain.size(); b++) {
    if (wanted[b].empty())
      continue;
    struct data_file f;
    ret = open_data(r, chain[b], &f, err);
    for (size_t i = 0; !ret && i < wanted[b].size(); i++) {
      const struct wanted &x = wanted[b][i];
      ret = read_extent(
          &f, *x.extent, &buf,
          [&](const char *data, size_t len, uint64_t at) {
            for (const auto &run : x.runs) {
              // The part of the run that lies in this chunk. For a chunk of 1 MiB at 1048576 and a
              // run [1044480, 1056768), it is the first 8192 bytes of the chunk; the 4096 before
              // them came with the previous chunk.
              uint64_t lo = std::max(run.first, at), hi = std::min(run.second, at + len);
              if (lo >= hi)
                continue;
              int wret = write_sparse(fd, data + (lo - at), (size_t)(hi - lo), lo, last.block_size);
              if (wret)
                return fail(err, wret, tmp + ": " + errno_text(-wret));
            }
            done += len;
            if (progress)
              progress(done, total);
            return 0;
          },
          err);
    }
    if (f.fd >= 0)
      close(f.fd);
  }
  // Synced before the rename, so that the target's name does not come to stand for an image that
  // is not yet on disk.
  if (!ret && fsync(fd))
    ret = fail(err, -errno, tmp + ": " + errno_text(errno));
  close(fd);
  if (!ret && rename(tmp.c_str(), target.c_str()))
    ret = fail(err, -errno, target + ": " + errno_text(errno));
  if (ret) {
    // An existing target is untouched until the rename, so a failed or interrupted restore, or one
    // that met a bad checksum, leaves it as it was.
    unlink(tmp.c_str());
    return ret;
  }
  // Makes the rename last through a crash, as in write_file_durably.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return 0;
}

std::string repo_origin_key(const std::string &origin, uint64_t size) {
  struct stat st;
  // stat follows links, so different paths to one device or file give the same key. The size is
  // part of these keys: after a resize the origin has a new key, repo_latest finds no backup for
  // it, and its next backup has to be full.
  if (stat(origin.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
    return "block:" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
           ":" + std::to_string(size);
  if (stat(origin.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return "file:" + std::to_string((uint64_t)st.st_dev) + ":" +
           std::to_string((uint64_t)st.st_ino) + ":" + std::to_string(size);
  // Neither a block device nor a regular file that can be reached here, so the name itself is the
  // key, without the size; check_new_backup still compares the sizes.
  return "disk:" + origin;
}

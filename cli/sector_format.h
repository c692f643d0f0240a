// The soak's self-describing sector: a head that names the origin, the sector and the write that
// put it there, filler derived from the head, and a checksum of both in the last 8 bytes. A
// sector that is torn, misplaced or stale says so when it is read back.
#ifndef SNX_CLI_SECTOR_FORMAT_H
#define SNX_CLI_SECTOR_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

constexpr uint64_t kMagic = 0x314b414f53584e53ULL;  // "SNXSOAK1"
enum sector_kind : uint32_t { KIND_ORIGIN = 0, KIND_SNAPSHOT = 1 };

struct sector_head {
  uint64_t magic;
  uint64_t sector;  // from the first sector of the origin range
  uint32_t origin;
  uint32_t kind;
  uint64_t seq;  // the write that put it there; 0 for the initial fill
};
constexpr size_t kSumOffset = SECTOR_SIZE - sizeof(uint64_t);

struct found_sector {
  bool intact;  // magic and checksum agree
  struct sector_head head;
};

// A 64-bit finalizer: every bit of `x` reaches every bit of the result.
uint64_t mix(uint64_t x);
// Writes the SECTOR_SIZE bytes at `p` for write `seq` of `sector` of `origin`.
void make_sector(unsigned char *p, uint32_t origin, uint64_t sector, uint32_t kind, uint64_t seq);
// What the SECTOR_SIZE bytes at `p` say of themselves.
struct found_sector read_sector(const unsigned char *p);

#endif  // SNX_CLI_SECTOR_FORMAT_H

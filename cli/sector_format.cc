/*
 * Fills a sector with a head, filler chained through mix() and a checksum, and checks one on
 * reading by recomputing that checksum alone.
 */
#include "cli/sector_format.h"

#include <xxhash.h>

#include <cstring>

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

namespace {

// Everything before the checksum: head and filler.
uint64_t sector_sum(const unsigned char *p) {
  return XXH3_64bits(p, kSumOffset);
}

}  // namespace

void make_sector(unsigned char *p, uint32_t origin, uint64_t sector, uint32_t kind, uint64_t seq) {
  struct sector_head head = {kMagic, sector, origin, kind, seq};
  memcpy(p, &head, sizeof(head));
  uint64_t w = mix(seq * 0x100000001b3ULL ^ sector ^ ((uint64_t)origin << 56));
  for (size_t i = sizeof(head); i < kSumOffset; i += 8) {
    // With origin, sector and seq all 0 the seed is mix(0) = 0; adding i keeps the filler from
    // staying zero.
    w = mix(w + i);
    memcpy(p + i, &w, 8);
  }
  uint64_t sum = sector_sum(p);
  memcpy(p + kSumOffset, &sum, 8);
}

struct found_sector read_sector(const unsigned char *p) {
  struct found_sector f;
  memcpy(&f.head, p, sizeof(f.head));
  uint64_t sum;
  memcpy(&sum, p + kSumOffset, 8);
  f.intact = f.head.magic == kMagic && sum == sector_sum(p);
  return f;
}

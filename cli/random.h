// The commands' random choices and data, from a seeded std::mt19937_64: the same seed repeats a
// run's choices.
#ifndef SNX_CLI_RANDOM_H
#define SNX_CLI_RANDOM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

struct random_stream {
  explicit random_stream(uint64_t seed) : engine(seed) {}

  uint64_t next() { return engine(); }
  // From 0 to n - 1; 0 when n is 0.
  uint64_t below(uint64_t n) {
    return n ? std::uniform_int_distribution<uint64_t>(0, n - 1)(engine) : 0;
  }
  void fill(void *buf, size_t len) {
    unsigned char *p = (unsigned char *)buf;
    for (; len >= 8; p += 8, len -= 8) {
      uint64_t w = next();
      memcpy(p, &w, 8);
    }
    if (len) {
      uint64_t w = next();
      memcpy(p, &w, len);
    }
  }

  std::mt19937_64 engine;
};

#endif  // SNX_CLI_RANDOM_H

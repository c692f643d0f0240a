// Reads a fuzzer's input as a stream of choices. Past the end every read gives zeros, so that a
// short input still decodes into a whole, if dull, sequence.
#ifndef SNX_FUZZ_FUZZ_INPUT_H
#define SNX_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct fuzz_input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;

  fuzz_input(const uint8_t *d, size_t n) : data(d), size(n) {}

  bool empty() const { return at >= size; }
  size_t left() const { return at < size ? size - at : 0; }

  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return (uint16_t)(u8() | (uint16_t)u8() << 8); }
  uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
  uint64_t u64() { return (uint64_t)u32() | (uint64_t)u32() << 32; }

  // A value in [0, n); 0 when n is 0.
  uint32_t below(uint32_t n) {
    if (n <= 1)
      return 0;
    if (n <= 256)
      return u8() % n;
    if (n <= 65536)
      return u16() % n;
    return u32() % n;
  }

  // Up to `n` bytes of the input into `out`, zero-padded: how many came from the input.
  size_t bytes(void *out, size_t n) {
    size_t take = n < left() ? n : left();
    if (take)
      memcpy(out, data + at, take);
    memset((uint8_t *)out + take, 0, n - take);
    at += take;
    return take;
  }
};

#endif  // SNX_FUZZ_FUZZ_INPUT_H

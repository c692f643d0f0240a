// The sparse bitmap against a std::set of its set bits, and the extent map against a std::map,
// under random operation sequences with page and node allocations failing now and then. Every
// result is checked against the unit's documented conventions, and every query against the
// model. Runs in one thread, in process context.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "fuzz/fuzz_input.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "store/extent.h"
#include "store/spbm.h"

namespace {

[[noreturn]] void fail(const char *what, unsigned long long a, long long b) {
  fprintf(stderr, "maps_fuzzer: %s (%llu, %lld)\n", what, a, b);
  abort();
}

void check(bool ok, const char *what, unsigned long long a = 0, long long b = 0) {
  if (!ok)
    fail(what, a, b);
}

// Whether the newest messages since the last klog_clear include `text` at KERN_ERR.
bool logged_error(const char *text) {
  return klog_count(LOGLEVEL_ERR, text) > 0;
}

const char kOutOfRange[] = "snx: ERROR: SET BIT OUT OF RANGE";

bool out_of_range_logged() {
  for (const klog_entry &e : klog_read())
    if (e.level == LOGLEVEL_ERR && e.text.rfind(kOutOfRange, 0) == 0)
      return true;
  return false;
}

// A bit number: mostly near the edges of bitmap pages and of the bitmap, sometimes anywhere.
unsigned long long pick_bit(fuzz_input &in, unsigned long long bits) {
  unsigned long long pages = bits / SPBM_BITS_PER_PAGE + 1;
  switch (in.below(5)) {
    case 0:
      return in.below(64);
    case 1:
      return (unsigned long long)in.below((uint32_t)std::min<unsigned long long>(pages, 1u << 20)) *
                 SPBM_BITS_PER_PAGE +
             in.below(8) - 4;
    case 2:
      return bits + in.below(8) - 4;
    case 3:
      return in.u64();
    default:
      return in.u32() % (bits + 16);
  }
}

void fuzz_spbm(fuzz_input &in) {
  static const unsigned long long sizes[] = {1,
                                             8,
                                             SPBM_BITS_PER_PAGE - 1,
                                             SPBM_BITS_PER_PAGE,
                                             SPBM_BITS_PER_PAGE + 1,
                                             5 * SPBM_BITS_PER_PAGE + 3,
                                             1ULL << 24};
  unsigned long long bits = sizes[in.below(std::size(sizes))];
  if (in.below(4) == 0)
    bits = 1 + in.below(1u << 26);
  long pages_before = platform_pages_in_use();
  struct sp_bitmap *spbm = nullptr;
  if (init_spbm(&spbm, bits)) {
    check(spbm == nullptr, "init_spbm failed but stored a bitmap");
    return;
  }
  check(spbm && spbm->bits == bits, "init_spbm stored a bitmap of another size", bits);
  std::set<unsigned long long> model;

  for (int ops = 0; ops < 4096 && !in.empty(); ops++) {
    unsigned op = in.below(8);
    unsigned long long bit = pick_bit(in, bits);
    bool in_range = bit < bits;
    bool fault = op == 7;
    int handle = -1;
    long hits = alloc_fault_hits();
    klog_clear();
    if (fault)
      handle = alloc_fault_add({ALLOC_PAGE, "", 0, 1});
    int r;
    if (op <= 2 || op == 7) {
      r = spbm_set_bit(spbm, bit);
      if (!in_range && !(r == 0 && fault)) {
        check(r == -1 && out_of_range_logged(), "set out of range", bit, r);
      } else if (r == 1) {
        model.insert(bit);
      } else {
        // Only a missing page refuses a set in range, and then the refusal is logged. The spare
        // page is had before the bit is looked at, so one out of range fails the same way.
        check(r == 0 && fault && alloc_fault_hits() > hits, "set in range refused", bit, r);
        check(logged_error("snx: ERROR: SET BIT ALLOC PAGE FAILURE\n"), "page failure unlogged",
              bit);
      }
    } else if (op <= 4) {
      r = spbm_unset_bit(spbm, bit);
      if (!in_range) {
        check(r == -1 && out_of_range_logged(), "unset out of range", bit, r);
      } else {
        check(r == 1, "unset in range", bit, r);
        model.erase(bit);
      }
    } else {
      r = spbm_check_bit(spbm, bit);
      if (!in_range)
        check(r == -1 && out_of_range_logged(), "check out of range", bit, r);
      else
        check(r == (int)model.count(bit), "check differs from the model", bit, r);
    }
    if (handle >= 0)
      alloc_fault_remove(handle);
    if (in_range && op != 5 && op != 6)
      check(spbm_check_bit(spbm, bit) == (int)model.count(bit), "bit differs after change", bit);
  }

  for (unsigned long long bit : model)
    check(spbm_check_bit(spbm, bit) == 1, "set bit lost", bit);
  // Every page with a set bit is there, and nothing else but the one spare.
  long pages = 0;
  for (u32 i = 0; i < spbm->pages; i++) {
    if (!spbm->pt[i])
      continue;
    pages++;
    auto lo = model.lower_bound((unsigned long long)i * spbm->div);
    check(lo != model.end() && *lo < (unsigned long long)(i + 1) * spbm->div,
          "page kept without a set bit", i);
    check(page_private(spbm->pt[i]) ==
              (unsigned long)std::distance(
                  lo, model.lower_bound((unsigned long long)(i + 1) * spbm->div)),
          "page's set-bit count differs", i);
  }
  free_spbm(spbm);
  check(platform_pages_in_use() == pages_before, "bitmap pages leaked", pages);
}

void fuzz_extent(fuzz_input &in) {
  struct kmem_cache *cache = extent_node_cache();
  long live_before = kmem_cache_live(cache);
  struct extent_map *em = nullptr;
  check(init_extent_map(&em) == 1 && em, "init_extent_map failed");
  std::map<unsigned long long, unsigned long long> model;
  unsigned long long base = in.u64();

  for (int ops = 0; ops < 4096 && !in.empty(); ops++) {
    unsigned op = in.below(8);
    // Keys crowd around a base so that duplicates and neighbours are common.
    unsigned long long key = in.below(4) == 0 ? in.u64() : base + in.below(256) - 128;
    klog_clear();
    if (op <= 3 || op == 7) {
      unsigned long long value = in.u64();
      int handle = op == 7 ? alloc_fault_add({ALLOC_CACHE, "", 0, 1}) : -1;
      struct extent_node *en = extent_add(em, key, value);
      if (handle >= 0)
        alloc_fault_remove(handle);
      if (op == 7) {
        char message[80];
        snprintf(message, sizeof(message), "snx: ERROR: Failed to allocate extent size: %zu\n",
                 sizeof(struct extent_node));
        check(!en && logged_error(message), "failed node allocation not refused and logged", key);
      } else if (model.count(key)) {
        check(!en && klog_read().empty(), "duplicate key added or logged", key);
      } else {
        check(en && en->key == key && en->value == value, "add refused or wrong", key);
        model[key] = value;
      }
    } else {
      struct extent_node *en = extent_search(em, key);
      auto it = model.find(key);
      if (it == model.end())
        check(!en, "search found a key never added", key);
      else
        check(en && en->key == key && en->value == it->second, "search differs", key);
    }
  }
  for (const auto &[key, value] : model) {
    struct extent_node *en = extent_search(em, key);
    check(en && en->value == value, "added key lost", key);
  }
  check(kmem_cache_live(cache) == live_before + (long)model.size(), "node count differs",
        model.size(), kmem_cache_live(cache));
  free_extent_map(em);
  check(kmem_cache_live(cache) == live_before, "nodes leaked", model.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // The node cache lives for the whole run, as it does for a loaded module.
  if (!extent_init_slabs())
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_input in(data, size);
  if (in.u8() & 1)
    fuzz_extent(in);
  else
    fuzz_spbm(in);
  alloc_fault_clear();
  return 0;
}

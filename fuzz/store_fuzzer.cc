// The worker's backing-file path (store/block_map over store/kfc) against a plain model of what
// each sector of the snapshot holds: random block and sector writes and reads at random offsets,
// in bios of one or more segments, through processBIO as the worker calls it, over a real file
// in a temporary directory with the staging buffer in this process's memory. Every read must
// equal the model; now and then the write buffer is flushed and every slot of the file compared
// with the model; a read of a chunk never written must fail with its message and end the
// session's service. Each input is one worker's life: a fresh session geometry, staging buffer
// and file. Runs in one thread, in process context.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cow/cow_block.h"
#include "fuzz/fuzz_input.h"
#include "platform/bio.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "session/session.h"
#include "store/block_map.h"
#include "store/extent.h"
#include "store/kfc.h"

namespace {

constexpr unsigned long long kSlot = SNX_CHUNK_BYTES;
constexpr int kMaxOps = 256;

std::string dir;

constexpr char kProgram[] = "store_fuzzer";

struct worker {
  struct cow_session *cs = nullptr;
  std::string path;
  int fd = -1;
  struct file *file = nullptr;
  std::vector<unsigned char> staging;
  struct user_buffer ubread = {}, ubwrite = {};
  struct extent_map *em = nullptr;
  unsigned long long pos = 0;
  unsigned S = 0, L = 0;  // sectors per block, blocks per chunk
};

void open_worker(worker &w, unsigned blk_size, size_t write_size) {
  w.cs = alloc_cow_session();
  if (!w.cs)
    agent_die(kProgram, "no session");
  w.cs->clone_id = 1;
  w.cs->blk_size = blk_size;
  w.cs->chunk_len = SNX_CHUNK_BYTES / blk_size;
  w.cs->errorMsg = (char *)kzalloc(SNX_ERROR_MSG_LEN, GFP_KERNEL);
  w.S = blk_size / 512;
  w.L = w.cs->chunk_len;
  w.path = dir + "/cow";
  w.fd = open(w.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (w.fd < 0 || !(w.file = fget((unsigned)w.fd)))
    agent_die(kProgram, "cannot open the backing file: %s", strerror(errno));
  w.staging.assign(blk_size + write_size, 0x5a);
  w.ubread.addr = (unsigned long)w.staging.data();
  w.ubread.size = (s32)blk_size;
  w.ubwrite.addr = w.ubread.addr + blk_size;
  w.ubwrite.size = (s32)write_size;
  pair_ub(&w.ubread, &w.ubwrite);
  if (init_extent_map(&w.em) != 1)
    agent_die(kProgram, "no extent map");
}

void close_worker(worker &w) {
  free_extent_map(w.em);
  fput(w.file);
  close(w.fd);
  unlink(w.path.c_str());
  kfree(w.cs->errorMsg);
  kfree(w.cs);
}

struct ended {
  int calls = 0;
  blk_status_t status = BLK_STS_OK;
};

void record_end(struct bio *bio) {
  auto *e = (ended *)bio->bi_private;
  e->status = bio->bi_status;
  e->calls++;
  bio_put(bio);
}

// One snapshot-device request: each segment at the end of a page of its own, so that segment
// offsets are not 0. Returns the status; `data` holds the bytes written, or gets those read.
blk_status_t serve(worker &w, unsigned op, sector_t sector, const std::vector<unsigned> &lens,
                   std::vector<unsigned char> *data) {
  struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)lens.size());
  if (!bio)
    agent_die(kProgram, "no bio");
  std::vector<struct page *> pages;
  size_t at = 0;
  for (unsigned len : lens) {
    struct page *page = alloc_page(GFP_KERNEL);
    unsigned offset = (unsigned)PAGE_SIZE - len;
    unsigned char *mem = (unsigned char *)page_address(page) + offset;
    if (op == REQ_OP_WRITE)
      memcpy(mem, data->data() + at, len);
    else
      memset(mem, 0xee, len);
    at += len;
    if (bio_add_page(bio, page, len, offset) != (int)len)
      agent_die(kProgram, "bio_add_page refused a segment");
    pages.push_back(page);
  }
  ended e;
  bio->bi_opf = op;
  bio->bi_iter.bi_sector = sector;
  bio->bi_end_io = record_end;
  bio->bi_private = &e;
  processBIO(w.cs, &w.pos, &w.ubread, &w.ubwrite, w.em, w.file, bio);
  if (e.calls != 1)
    agent_die(kProgram, "a bio was ended %d times", e.calls);
  if (op == REQ_OP_READ) {
    data->clear();
    for (size_t i = 0; i < pages.size(); i++) {
      const unsigned char *mem =
          (const unsigned char *)page_address(pages[i]) + PAGE_SIZE - lens[i];
      data->insert(data->end(), mem, mem + lens[i]);
    }
  }
  for (struct page *page : pages)
    __free_page(page);
  return e.status;
}

// A whole preserved block as the copy path hands it over: its completion frees page and bio.
void preserve(worker &w, unsigned long long blk, const std::vector<unsigned char> &data) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  struct page *page = alloc_page(GFP_KERNEL);
  memcpy(page_address(page), data.data(), w.cs->blk_size);
  if (bio_add_page(bio, page, w.cs->blk_size, 0) != (int)w.cs->blk_size)
    agent_die(kProgram, "bio_add_page refused a block");
  bio->bi_opf = REQ_OP_WRITE;
  bio->bi_iter.bi_sector = blk * w.S;
  bio->bi_end_io = write_block_endIO;
  processBIO(w.cs, &w.pos, &w.ubread, &w.ubwrite, w.em, w.file, bio);
}

struct model {
  std::map<unsigned long long, std::vector<unsigned char>> sectors;  // sector -> its 512 bytes
  std::set<unsigned long long> chunks;                               // chunks with a slot

  std::vector<unsigned char> expect(unsigned long long sector, size_t len) const {
    std::vector<unsigned char> out(len, 0);
    for (size_t i = 0; i < len / 512; i++) {
      auto it = sectors.find(sector + i);
      if (it != sectors.end())
        memcpy(out.data() + i * 512, it->second.data(), 512);
    }
    return out;
  }
  void store(unsigned long long sector, const std::vector<unsigned char> &data, unsigned S,
             unsigned L) {
    for (size_t i = 0; i < data.size() / 512; i++) {
      sectors[sector + i].assign(data.begin() + i * 512, data.begin() + (i + 1) * 512);
      chunks.insert((sector + i) / ((unsigned long long)S * L));
    }
  }
};

std::vector<unsigned char> fresh(fuzz_input &in, size_t len) {
  std::vector<unsigned char> v(len);
  uint32_t seed = in.u32() * 2654435761u + 1;
  for (size_t i = 0; i < len; i++) {
    seed = seed * 1103515245u + 12345u;
    v[i] = (unsigned char)(seed >> 16);
  }
  return v;
}

// Segment lengths, whole sectors of at most a page each, that add up to len.
std::vector<unsigned> split(fuzz_input &in, unsigned len) {
  std::vector<unsigned> lens;
  while (len > 0) {
    unsigned most = std::min<unsigned>(len, (unsigned)PAGE_SIZE) / 512;
    unsigned piece = in.below(2) ? most * 512 : 512 * (1 + in.below(most));
    lens.push_back(piece);
    len -= piece;
  }
  return lens;
}

void compare_file(worker &w, const model &m) {
  if (flush_ub(w.file, &w.ubwrite, 1) < 0)
    agent_die(kProgram, "flush failed");
  if (w.pos != m.chunks.size())
    agent_die(kProgram, "%llu slots handed out for %zu chunks", w.pos, m.chunks.size());
  off_t size = lseek(w.fd, 0, SEEK_END);
  if ((unsigned long long)size < w.pos * kSlot)
    agent_die(kProgram, "file of %lld bytes is shorter than its %llu slots", (long long)size,
              w.pos);
  std::vector<unsigned char> slot(kSlot);
  unsigned long long per_chunk = (unsigned long long)w.S * w.L;
  for (unsigned long long c : m.chunks) {
    struct extent_node *en = extent_search(w.em, c);
    if (!en || en->value >= w.pos)
      agent_die(kProgram, "chunk %llu has no slot", c);
    if (pread(w.fd, slot.data(), kSlot, (off_t)(en->value * kSlot)) != (ssize_t)kSlot)
      agent_die(kProgram, "cannot read slot %llu", en->value);
    if (slot != m.expect(c * per_chunk, kSlot))
      agent_die(kProgram, "slot %llu of chunk %llu differs from the model", en->value, c);
  }
}

void run(fuzz_input &in) {
  static const unsigned sizes[] = {4096, 512, 1024, 2048};
  unsigned bs = sizes[in.below(4)];
  // The write buffer: whole blocks, or with a sector tail that no block fits in.
  size_t write_size = bs * (1 + in.below(8)) + 512 * in.below(bs / 512);
  worker w;
  open_worker(w, bs, write_size);
  // A file system without fallocate gets new slots zero-filled through the write buffer.
  if (in.below(4) == 0)
    file_set_ops(w.file, &fs_ops_no_fallocate);
  model m;
  const unsigned S = w.S, L = w.L;
  const unsigned long long per_chunk = (unsigned long long)S * L;
  unsigned long long chunk_choices[4] = {0, 1, 9, 4095};
  chunk_choices[3] = in.below(4) ? 4095 : in.u32();
  bool failed = false;
  // Once the file starts failing, what is served must still be right, and a failure must end the
  // session's service; the file is not compared any more.
  bool broken = false;

  for (int op = 0; op < kMaxOps && !in.empty(); op++) {
    unsigned long long c = chunk_choices[in.below(4)];
    // The first blocks of a chunk and its last, so that ranges cross into the next chunk.
    unsigned place = in.below(3);
    unsigned long long blk_in_chunk = place == 2 ? L - 1 : place;
    sector_t sector = (c * L + blk_in_chunk) * S + in.below(S);
    unsigned len = 512 * (1 + in.below(2 * S));
    if (in.below(2)) {
      sector -= sector % S;
      len = bs * (1 + in.below(2));
    }
    unsigned kind = in.below(16);
    if (kind == 15 && !broken && in.below(8) == 0) {
      file_set_ops(w.file, in.below(2) ? &fs_ops_fail_eio : &fs_ops_fail_enospc);
      broken = true;
      continue;
    }
    klog_clear();
    if (kind < 4) {
      std::vector<unsigned char> data = fresh(in, bs);
      preserve(w, sector / S, data);
      if (failed)
        continue;
      // The copy path's completion reports nothing: a failure shows as the session's error.
      if (!is_valid_session(w.cs)) {
        if (!broken)
          agent_die(kProgram, "preserving block %llu failed", (unsigned long long)sector / S);
        failed = true;
        continue;
      }
      m.store(sector / S * S, data, S, L);
    } else if (kind < 9) {
      std::vector<unsigned char> data = fresh(in, len);
      blk_status_t st = serve(w, REQ_OP_WRITE, sector, split(in, len), &data);
      if (failed) {
        if (st == BLK_STS_OK)
          agent_die(kProgram, "a write was served by a failed session");
        continue;
      }
      if (st != BLK_STS_OK && broken) {
        failed = true;
        continue;
      }
      if (st != BLK_STS_OK)
        agent_die(kProgram, "write of %u bytes at sector %llu failed", len,
                  (unsigned long long)sector);
      m.store(sector, data, S, L);
    } else if (kind < 15) {
      bool written = m.chunks.count(sector / per_chunk) &&
                     m.chunks.count((sector + len / 512 - 1) / per_chunk);
      if (!written && !failed && in.below(8))
        continue;
      std::vector<unsigned char> data;
      blk_status_t st = serve(w, REQ_OP_READ, sector, split(in, len), &data);
      if (failed) {
        if (st == BLK_STS_OK)
          agent_die(kProgram, "a read was served by a failed session");
      } else if (!written) {
        // Nothing was ever stored there: the read fails, says so, and the session is over.
        if (st == BLK_STS_OK || !klog_contains(LOGLEVEL_ERR, "snx: ERROR: Failed to do file io!\n"))
          agent_die(kProgram, "a read of a chunk never written did not fail with its message");
        failed = true;
      } else if (st != BLK_STS_OK && broken) {
        failed = true;
      } else if (st != BLK_STS_OK) {
        agent_die(kProgram, "read of %u bytes at sector %llu failed", len,
                  (unsigned long long)sector);
      } else if (data != m.expect(sector, len)) {
        agent_die(kProgram, "read of %u bytes at sector %llu differs from the model", len,
                  (unsigned long long)sector);
      }
    } else if (!failed && !broken) {
      compare_file(w, m);
    }
  }
  if (!failed && !broken)
    compare_file(w, m);
  close_worker(w);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  if (!extent_init_slabs())
    abort();
  char tmpl[] = "/tmp/snx_store_fuzz_XXXXXX";
  if (!mkdtemp(tmpl))
    abort();
  dir = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  long pages = platform_pages_in_use(), bios = platform_bios_in_use();
  fuzz_input in(data, size);
  run(in);
  if (platform_pages_in_use() != pages || platform_bios_in_use() != bios)
    agent_die(kProgram, "%ld pages and %ld bios in use after the worker ended, %ld and %ld before",
              platform_pages_in_use(), platform_bios_in_use(), pages, bios);
  return 0;
}

/*
 * Drives processBIO with bios built by hand and checks where the bytes land in a real backing file
 * under /tmp. A worker bundles what one mapping needs, while request and preserve supply two kinds
 * of bio: one whose completion is recorded and one that cleans up after itself. Tests compare slot
 * numbers, file images, bio statuses and log lines with expected values worked out separately.
 * File contents may be compared only after a flush, because written bytes can still sit in the
 * write buffer. The fixture closes the workers and then checks that no extent node, page or bio
 * has leaked.
 */
#include "store/block_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cow/cow_block.h"
#include "platform/printk.h"
#include "platform/slab.h"

namespace {

// Size of one slot in the backing file, 131072 bytes. Being 64 bits wide, it keeps products with
// slot numbers from being computed in 32 bits.
constexpr unsigned long long kSlot = SNX_CHUNK_BYTES;

// Real I/O whose fallocate is refused, as on a file system that does not zero ranges.
long refuse_fallocate(struct file *, int, loff_t, loff_t) {
  // A nonzero result makes zeroBlocks log the failure and go on to write the zeros from a page.
  return -EOPNOTSUPP;
}
const struct file_operations *ops_fallocate_fails() {
  // Static, so the returned pointer stays good for as long as a file uses the table. Everything
  // but fallocate is copied from the host operations, so reads and writes still reach the file.
  static const struct file_operations ops = [] {
    struct file_operations o = fs_ops_host;
    o.fallocate = refuse_fallocate;
    return o;
  }();
  return &ops;
}

// Repeatable test bytes. The i * 7 term alone repeats every 256 bytes, which would make all
// sectors of a block equal; i >> 9 adds one per sector, so a misplaced sector shows. With seed 1,
// byte 0 is 132 and byte 512 is 133.
std::string pattern(size_t len, unsigned seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; i++)
    s[i] = (char)(seed * 131 + i * 7 + (i >> 9) + 1);
  return s;
}

// Where two file images first differ, or "" when they are equal.
std::string first_difference(const std::string &got, const std::string &want) {
  // Sizes are compared first because std::mismatch walks `want` for the full length of `got` and
  // must not run past its end.
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + ", expected " + std::to_string(want.size());
  auto at = std::mismatch(got.begin(), got.end(), want.begin());
  return at.first == got.end() ? "" : "offset " + std::to_string(at.first - got.begin());
}

// Texts of the logged lines at error level or more severe, oldest numbering rule of the kernel
// applying: a lower level is a graver one.
std::vector<std::string> error_lines() {
  std::vector<std::string> out;
  for (const auto &e : klog_read()) {
    if (e.level <= LOGLEVEL_ERR)
      out.push_back(e.text);
  }
  return out;
}

// What a worker owns, set up as the worker sets it up: a session with its block geometry, the
// backing file, one staging buffer in this process split into the read buffer (first blk_size
// bytes) and the write buffer (the rest), paired, the slot counter and the extent map.
struct worker {
  struct cow_session *cs = nullptr;
  std::string path;
  int fd = -1;
  struct file *file = nullptr;
  std::vector<char> staging;
  struct user_buffer ubread = {}, ubwrite = {};
  struct extent_map *em = nullptr;
  unsigned long long pos = 0;

  // ubread and ubwrite hold raw addresses into `staging`, and pair_ub is given the addresses of
  // both, so neither the vector nor the worker may move afterwards. blk_size has to divide the
  // chunk size: 4096 gives a chunk_len of 32, 512 gives 256.
  void open(const std::string &file_path, u32 blk_size, size_t buffer_size,
            const struct file_operations *ops = nullptr) {
    cs = alloc_cow_session();
    ASSERT_NE(cs, nullptr);
    cs->clone_id = 1;
    cs->blk_size = blk_size;
    cs->chunk_len = SNX_CHUNK_BYTES / blk_size;
    cs->errorMsg = (char *)kzalloc(SNX_ERROR_MSG_LEN, GFP_KERNEL);
    path = file_path;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    file = fget(fd);
    ASSERT_NE(file, nullptr);
    // Without `ops` the file keeps the operations fget gave it.
    if (ops)
      file_set_ops(file, ops);
    // The nonzero fill makes staging bytes that were never loaded show up as wrong data instead of
    // passing for zeros.
    staging.assign(buffer_size, '\x5a');
    ubread.addr = (unsigned long)staging.data();
    ubread.size = (s32)blk_size;
    ubwrite.addr = ubread.addr + blk_size;
    ubwrite.size = (s32)(buffer_size - blk_size);
    pair_ub(&ubread, &ubwrite);
    ASSERT_EQ(init_extent_map(&em), 1);
  }

  // Each member is tested because an ASSERT in open returns early and can leave the later ones
  // unset. Nothing is flushed: bytes still in the write buffer are dropped along with the file.
  // The map's nodes have to go back here, before TearDown destroys their slab cache.
  void close() {
    if (em)
      free_extent_map(em);
    if (file)
      fput(file);
    if (fd >= 0) {
      ::close(fd);
      unlink(path.c_str());
    }
    if (cs) {
      kfree(cs->errorMsg);
      kfree(cs);
    }
  }

  // Call this before contents() or file_size() when the result should include all writes so far;
  // both look at the file alone.
  void flush() { ASSERT_GE(flush_ub(file, &ubwrite, 1), 0); }

  std::string contents() {
    std::string s(file_size(), '\0');
    EXPECT_EQ(pread(fd, s.data(), s.size(), 0), (ssize_t)s.size());
    return s;
  }
  size_t file_size() { return (size_t)lseek(fd, 0, SEEK_END); }
};

struct completion_record {
  int calls = 0;
  blk_status_t status = BLK_STS_OK;
};

// Drops the bio's reference, so the bio must not be touched after completion. The record lives in
// the request and stays readable.
void record_endio(struct bio *bio) {
  auto *rec = (completion_record *)bio->bi_private;
  rec->status = bio->bi_status;
  rec->calls++;
  bio_put(bio);
}

// A snapshot-device bio: each segment in a page of its own, placed at the end of the page so
// that segment offsets differ from 0. Owns its pages.
class request {
 public:
  // `data` is spread over the segments in order and must cover the sum of `lens`. When it is empty
  // the pages are filled with 0xee, so a read that delivers nothing cannot be taken for zeros. A
  // 512-byte segment sits at offset 3584 of a 4096-byte page.
  request(unsigned op, sector_t sector, const std::vector<unsigned> &lens,
          const std::string &data = {}) {
    bio_ = bio_alloc(GFP_KERNEL, (unsigned)lens.size());
    size_t at = 0;
    for (unsigned len : lens) {
      struct page *page = alloc_page(GFP_KERNEL);
      unsigned offset = (unsigned)PAGE_SIZE - len;
      char *mem = (char *)page_address(page) + offset;
      if (data.empty())
        memset(mem, 0xee, len);
      else
        memcpy(mem, data.data() + at, len);
      at += len;
      EXPECT_EQ(bio_add_page(bio_, page, len, offset), (int)len);
      pages_.push_back(page);
      lens_.push_back(len);
    }
    bio_->bi_opf = op;
    bio_->bi_iter.bi_sector = sector;
    bio_->bi_end_io = record_endio;
    // The bio points into this object, so a request has to stay where it was built until the bio
    // has completed.
    bio_->bi_private = &rec_;
  }
  // A completed bio was already put by record_endio; only one that was never served is put here.
  // The pages belong to the request in both cases.
  ~request() {
    if (rec_.calls == 0)
      bio_put(bio_);
    for (struct page *page : pages_)
      __free_page(page);
  }

  struct bio *bio() {
    return bio_;
  }

  // processBIO completes the bio before it returns, so the status can be read at once. Exactly one
  // completion is expected, on failure too. A request can be served only once, since its bio is
  // given up by then.
  blk_status_t serve(worker &w) {
    processBIO(w.cs, &w.pos, &w.ubread, &w.ubwrite, w.em, w.file, bio_);
    EXPECT_EQ(rec_.calls, 1);
    return rec_.status;
  }

  // Reads the pages and not the bio, and therefore still works after serve().
  std::string data() const {
    std::string s;
    for (size_t i = 0; i < pages_.size(); i++)
      s.append((const char *)page_address(pages_[i]) + PAGE_SIZE - lens_[i], lens_[i]);
    return s;
  }

 private:
  struct bio *bio_;
  std::vector<struct page *> pages_;
  std::vector<unsigned> lens_;
  completion_record rec_;
};

// A preserved block as the copy path queues it: one whole block in a page of its own, ended by
// the copy path's completion, which frees the page and the bio.
void preserve(worker &w, unsigned long long blk, const std::string &data) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  struct page *page = alloc_page(GFP_KERNEL);
  memcpy(page_address(page), data.data(), w.cs->blk_size);
  ASSERT_EQ(bio_add_page(bio, page, w.cs->blk_size, 0), (int)w.cs->blk_size);
  bio->bi_opf = REQ_OP_WRITE;
  bio->bi_iter.bi_sector = blk * w.cs->blk_size / 512;
  bio->bi_end_io = write_block_endIO;
  processBIO(w.cs, &w.pos, &w.ubread, &w.ubwrite, w.em, w.file, bio);
}

std::string read_range(worker &w, sector_t sector, const std::vector<unsigned> &lens,
                       blk_status_t *status = nullptr) {
  // Without `status` the read is expected to succeed; with it the caller judges the result, and
  // the returned bytes mean something only for BLK_STS_OK.
  request r(REQ_OP_READ, sector, lens);
  blk_status_t st = r.serve(w);
  if (status)
    *status = st;
  else
    EXPECT_EQ(st, BLK_STS_OK);
  return r.data();
}

class BlockMapTest : public ::testing::Test {
 protected:
  // The page and bio counts are taken before a test allocates anything, as the baseline for the
  // leak checks in TearDown.
  void SetUp() override {
    klog_clear();
    ASSERT_EQ(extent_init_slabs(), 1);
    char tmpl[] = "/tmp/snx_bmap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    pages_at_start = platform_pages_in_use();
    bios_at_start = platform_bios_in_use();
  }
  // Order matters: faults are lifted in case a test stopped while one was armed, the workers then
  // free their maps, and only after that can the node count be zero and the slab cache go. rmdir
  // needs the directory empty, which close() sees to by unlinking each file.
  void TearDown() override {
    alloc_fault_clear();
    for (worker &w : workers)
      w.close();
    EXPECT_EQ(kmem_cache_live(extent_node_cache()), 0);
    extent_destory_slabs();
    rmdir(dir.c_str());
    EXPECT_EQ(platform_pages_in_use(), pages_at_start);
    EXPECT_EQ(platform_bios_in_use(), bios_at_start);
  }

  worker &new_worker(u32 blk_size, size_t buffer_size,
                     const struct file_operations *ops = nullptr) {
    workers.emplace_back();
    worker &w = workers.back();
    // The list has already grown by one, so the files are named cow1, cow2 and so on, and several
    // workers in one test never share a file.
    w.open(dir + "/cow" + std::to_string(workers.size()), blk_size, buffer_size, ops);
    return w;
  }

  std::string dir;
  std::list<worker> workers;  // stable references
  long pages_at_start = 0, bios_at_start = 0;
};

TEST_F(BlockMapTest, SlotsFollowFirstWritesByteForByte) {
  worker &w = new_worker(4096, 4096 + 65536);
  std::string b1000 = pattern(4096, 1), b5 = pattern(4096, 2), b1001 = pattern(4096, 3);
  std::string sector = pattern(512, 4);

  // With 32 blocks to a chunk, block 1000 is chunk 31, place 8, and takes slot 0. Block 5 is chunk
  // 0, place 5, and takes slot 1. Block 1001 is chunk 31 again, place 9, so no third slot is used.
  preserve(w, 1000, b1000);
  preserve(w, 5, b5);
  preserve(w, 1001, b1001);
  // Sector 8003 is sector 3 of block 1000. It overwrites 512 bytes inside the block preserved
  // above, so the later write has to win.
  EXPECT_EQ(request(REQ_OP_WRITE, 8003, {512}, sector).serve(w), BLK_STS_OK);
  EXPECT_EQ(w.pos, 2u);
  ASSERT_NE(extent_search(w.em, 31), nullptr);
  EXPECT_EQ(extent_search(w.em, 31)->value, 0u);
  ASSERT_NE(extent_search(w.em, 0), nullptr);
  EXPECT_EQ(extent_search(w.em, 0)->value, 1u);

  w.flush();
  std::string image(2 * kSlot, '\0');
  // Offsets by hand: 8 * 4096 = 32768; 3 * 512 further on is 34304; 131072 + 5 * 4096 = 151552; 9
  // * 4096 = 36864. The sector is laid over b1000, so it must follow it.
  image.replace(32768, 4096, b1000);
  image.replace(34304, 512, sector);
  image.replace(151552, 4096, b5);
  image.replace(36864, 4096, b1001);
  EXPECT_EQ(w.file_size(), 2 * kSlot);
  EXPECT_EQ(first_difference(w.contents(), image), "");
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

TEST_F(BlockMapTest, FirstWriteToAChunkHandsOutAZeroedSlot) {
  // Three ways through zeroBlocks: the range is zeroed by fallocate, there is no fallocate to
  // call, or it is called and fails. The resulting file must be the same in all three; only the
  // log differs.
  struct {
    const char *name;
    const struct file_operations *ops;
    bool fallocate_fails;
  } cases[] = {
      {"fallocate", nullptr, false},
      {"no fallocate", &fs_ops_no_fallocate, false},
      {"failing fallocate", ops_fallocate_fails(), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    klog_clear();
    worker &w = new_worker(4096, 4096 + 65536, c.ops);
    // An old file: the slots must read as zeros however the space was used before.
    std::string garbage(3 * kSlot, '\xab');
    ASSERT_EQ(pwrite(w.fd, garbage.data(), garbage.size(), 0), (ssize_t)garbage.size());
    std::string d40 = pattern(4096, 40), d35 = pattern(4096, 35);

    preserve(w, 40, d40);  // chunk 1, place 8
    EXPECT_EQ(w.pos, 1u);
    // The second write to chunk 1 must find the existing node: neither the slot counter nor the
    // number of live nodes may change.
    long nodes = kmem_cache_live(extent_node_cache());
    preserve(w, 35, d35);  // chunk 1, place 3
    EXPECT_EQ(w.pos, 1u);
    EXPECT_EQ(kmem_cache_live(extent_node_cache()), nodes);

    // This block was never written, but its chunk has a slot, so the read succeeds and must give
    // zeros, not the 0xab bytes the file held before.
    EXPECT_EQ(read_range(w, 52 * 8, {4096}), std::string(4096, '\0'));  // place 20
    EXPECT_EQ(read_range(w, 40 * 8, {4096}), d40);
    // Two sectors starting at sector 3 of block 35, hence bytes 1536 to 2559 of its data.
    EXPECT_EQ(read_range(w, 35 * 8 + 3, {1024}), d35.substr(1536, 1024));

    // A read of the slot's last sector caches old bytes beyond it, where the next slot goes.
    EXPECT_EQ(read_range(w, 63 * 8 + 7, {512}), std::string(512, '\0'));
    std::string d69 = pattern(4096, 69);
    preserve(w, 69, d69);  // chunk 2, place 5
    EXPECT_EQ(w.pos, 2u);
    EXPECT_EQ(read_range(w, 64 * 8, {512}), std::string(512, '\0'));

    w.flush();
    std::string image = garbage;
    // Only the two slots handed out become zeros. The third slot's worth of 0xab stays in the
    // expected image, which catches zeroing that runs past its slot.
    image.replace(0, 2 * kSlot, 2 * kSlot, '\0');
    image.replace(8 * 4096, 4096, d40);
    image.replace(3 * 4096, 4096, d35);
    image.replace(kSlot + 5 * 4096, 4096, d69);
    EXPECT_EQ(first_difference(w.contents(), image), "");
    std::vector<std::string> expected;
    // One line for each of the two slots handed out.
    if (c.fallocate_fails)
      expected.assign(2, "snx: ERROR: FALLOCATE FAILED!\n");
    EXPECT_EQ(error_lines(), expected);
  }
}

// Writes go where a plain model of the layout puts them: chunk c in the slot its first write
// handed out, block k of the chunk at k * B, sector j of the block at j * 512.
TEST_F(BlockMapTest, LayoutHoldsForEveryBlockSize) {
  for (u32 bs : {512u, 1024u, 4096u}) {
    SCOPED_TRACE(bs);
    klog_clear();
    worker &w = new_worker(bs, bs + 8 * bs);
    const unsigned long long L = SNX_CHUNK_BYTES / bs, S = bs / 512;
    std::map<unsigned long long, unsigned long long> slots;
    std::string image;
    // The model: a chunk not met before takes the next number and adds a slot of zeros to the
    // image, then each sector is placed by itself. slots.size() is evaluated before the insertion,
    // so the first chunk gets slot 0.
    auto put = [&](sector_t sector, const std::string &data) {
      for (size_t i = 0; i < data.size(); i += 512) {
        sector_t s = sector + i / 512;
        unsigned long long b = s / S, c = b / L;
        if (!slots.count(c)) {
          slots.emplace(c, slots.size());
          image.resize(slots.size() * kSlot, '\0');
        }
        image.replace(slots[c] * kSlot + (b % L) * bs + (s % S) * 512, 512, data, i, 512);
      }
    };

    std::string a = pattern(bs, 1);
    preserve(w, 3 * L + 2, a);
    put((3 * L + 2) * S, a);

    // Starts in the last sector of the chunk's last block: for B > 512 the rest of it falls in
    // the next chunk, which gets its slot in the middle of the segment.
    std::string straddle = pattern(bs, 2);
    // This is sector 1023 at each block size, as a chunk has 256 sectors. With 4096-byte blocks,
    // 512 bytes end chunk 3 and the other 3584 begin chunk 4. With 512-byte blocks the segment is
    // a single aligned block inside chunk 3, so no second slot is needed.
    sector_t at = (4 * L - 1) * S + S - 1;
    EXPECT_EQ(request(REQ_OP_WRITE, at, {bs}, straddle).serve(w), BLK_STS_OK);
    put(at, straddle);
    EXPECT_EQ(w.pos, bs > 512 ? 2u : 1u);

    // Each segment goes where it begins: a whole block, a sector, two sectors.
    std::string multi = pattern(bs + 1536, 3);
    // For 4096-byte blocks the segments begin at sectors 8, 16 and 17: the first goes through
    // processBlocks, the other two through processSectors.
    EXPECT_EQ(request(REQ_OP_WRITE, S, {bs, 512, 1024}, multi).serve(w), BLK_STS_OK);
    put(S, multi);

    // Served from the bio's current position: the first sector was already consumed.
    std::string advanced = pattern(2 * bs, 4);
    request r(REQ_OP_WRITE, 5 * L * S, {bs, bs}, advanced);
    // For 4096-byte blocks the bio now begins at sector 1281 with 3584 bytes left in its first
    // segment, which goes sector by sector; the second segment is still a whole block at sector
    // 1288.
    bio_advance(r.bio(), 512);
    EXPECT_EQ(r.serve(w), BLK_STS_OK);
    put(5 * L * S + 1, advanced.substr(512));

    EXPECT_EQ(w.pos, slots.size());
    for (const auto &[c, slot] : slots) {
      ASSERT_NE(extent_search(w.em, c), nullptr);
      EXPECT_EQ(extent_search(w.em, c)->value, slot);
    }
    w.flush();
    EXPECT_EQ(first_difference(w.contents(), image), "");
    EXPECT_EQ(error_lines(), std::vector<std::string>{});
  }
}

TEST_F(BlockMapTest, FailuresEndTheBioAndTheSessionsFileIo) {
  const std::string no_map =
      "snx: ERROR: Failed to allocate extent size: " + std::to_string(sizeof(struct extent_node)) +
      "\n";
  // Sector 512 is the start of block 64 in chunk 2 and takes the block path; 513 is unaligned and
  // takes the sector path. pos_after is 0 when the map node cannot be allocated, since the counter
  // moves only after extent_add, and 1 when zeroing fails, since the slot has been handed out by
  // then.
  struct {
    const char *name;
    bool prepare;  // block 66 (chunk 2) written beforehand: chunk 2 has slot 0
    const struct file_operations *ops;
    enum alloc_kind fault;
    const char *fault_name;
    unsigned op;
    sector_t sector;
    unsigned len;
    unsigned long long pos_after;
    std::vector<std::string> messages;  // in this order, among others
  } cases[] = {
      {"block write, no map node",
       false,
       nullptr,
       ALLOC_CACHE,
       "zt_extent_node",
       REQ_OP_WRITE,
       512,
       4096,
       0,
       {no_map, "snx: ERROR: processBlocks: Failed to add extent 2 -> 0 \n",
        "snx: ERROR: Failed to do IO on block, return value -1 expected 4096\n"}},
      {"sector write, no map node",
       false,
       nullptr,
       ALLOC_CACHE,
       "zt_extent_node",
       REQ_OP_WRITE,
       513,
       512,
       0,
       {no_map, "snx: ERROR: processSectors: Failed to add extent 2 -> 0\n"}},
      {"block write, no page for zeros",
       false,
       &fs_ops_no_fallocate,
       ALLOC_PAGE,
       "",
       REQ_OP_WRITE,
       512,
       4096,
       1,
       {"snx: ERROR: zeroBlock: Failed to allocate page!\n",
        "snx: ERROR: processBlocks: Failed to zero out extent 2 -> 0\n",
        "snx: ERROR: Failed to do IO on block, return value -1 expected 4096\n"}},
      {"sector write, no page for zeros",
       false,
       &fs_ops_no_fallocate,
       ALLOC_PAGE,
       "",
       REQ_OP_WRITE,
       513,
       1024,
       1,
       {"snx: ERROR: zeroBlock: Failed to allocate page!\n",
        "snx: ERROR: processSectors: Failed to zero out extent 2 -> 0\n"}},
      {"block read before write",
       true,
       nullptr,
       ALLOC_ANY,
       nullptr,
       REQ_OP_READ,
       160 * 8,
       4096,
       1,
       {"snx: ERROR: READ BEFORE WRITE: blk: 160, RW: 0, POS: 1\n",
        "snx: ERROR: Failed to do IO on block, return value -1 expected 4096\n"}},
      {"sector read before write",
       false,
       nullptr,
       ALLOC_ANY,
       nullptr,
       REQ_OP_READ,
       513,
       512,
       0,
       {"snx: ERROR: READ BEFORE WRITE: blk: 64, RW: 0, POS: 0\n"}},
      {"block read, file fails",
       true,
       &fs_ops_fail_eio,
       ALLOC_ANY,
       nullptr,
       REQ_OP_READ,
       70 * 8,
       4096,
       1,
       {"snx: ERROR: Failed to do IO on block, return value 0 expected 4096\n"}},
      {"sector read, file fails",
       true,
       &fs_ops_fail_eio,
       ALLOC_ANY,
       nullptr,
       REQ_OP_READ,
       70 * 8 + 1,
       1024,
       1,
       {"snx: ERROR: Failed to do IO on sector, return value 0\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    worker &w = new_worker(4096, 4096 + 65536, c.prepare ? nullptr : c.ops);
    // The preparing write runs on the normal file operations; the failing ones are put in
    // afterwards. Block 70 shares chunk 2 with block 66 and so has a slot, but its bytes were not
    // written, so reading it has to go to the file.
    if (c.prepare) {
      preserve(w, 66, pattern(4096, 66));
      if (c.ops)
        file_set_ops(w.file, c.ops);
    }
    klog_clear();
    request r(c.op, c.sector, {c.len}, c.op == REQ_OP_WRITE ? pattern(c.len, 9) : "");
    // Armed only after the request is built, because building it allocates a page and a bio that
    // the fault could hit instead.
    if (c.fault_name)
      alloc_fault_add({c.fault, c.fault_name, 0, -1});
    EXPECT_EQ(r.serve(w), BLK_STS_IOERR);
    alloc_fault_clear();
    EXPECT_EQ(w.pos, c.pos_after);
    EXPECT_STREQ(w.cs->errorMsg, "FILE IO ERROR");

    std::vector<std::string> expected = c.messages;
    expected.push_back("snx: ERROR: Failed to do file io!\n");
    std::vector<std::string> lines = error_lines();
    // Matches the expected lines as an ordered subsequence, so other error lines may stand between
    // them.
    size_t next = 0;
    for (const std::string &line : lines) {
      if (next < expected.size() && line == expected[next])
        next++;
    }
    EXPECT_EQ(next, expected.size())
        << "missing: " << expected[std::min(next, expected.size() - 1)];
    // processBIO stops at the first segment that fails, so this line appears once per bio.
    EXPECT_EQ(klog_count(LOGLEVEL_ERR, "snx: ERROR: Failed to do file io!\n"), 1u);
  }
}

TEST_F(BlockMapTest, InvalidSessionEndsBiosWithoutFileIo) {
  struct {
    const char *name;
    void (*spoil)(struct cow_session *);
    const char *label;
  } cases[] = {
      {"in error", [](struct cow_session *cs) { invalidate_session(cs, "FILE IO ERROR"); },
       "FILE IO ERROR"},
      {"shutting down", [](struct cow_session *cs) { atomic_set(&cs->sd, 1); }, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    worker &w = new_worker(4096, 4096 + 65536);
    preserve(w, 66, pattern(4096, 66));
    // With the write buffer flushed, any later change in file size or in either buffer's pos has
    // to come from the two bios below.
    w.flush();
    size_t size = w.file_size();
    // Cleared before the session is spoiled, so the empty log expected at the end covers the
    // spoiling as well as both bios.
    klog_clear();
    c.spoil(w.cs);

    // Sector 1024 is block 128 in chunk 4, which has no slot. The counter staying at 1 shows that
    // the session is checked before a slot is handed out.
    EXPECT_EQ(request(REQ_OP_WRITE, 1024, {4096}, pattern(4096, 1)).serve(w), BLK_STS_IOERR);
    blk_status_t st;
    // This chunk has a slot and the block was written, so the read would succeed on a valid
    // session.
    read_range(w, 66 * 8, {4096}, &st);
    EXPECT_EQ(st, BLK_STS_IOERR);
    EXPECT_EQ(w.pos, 1u);
    EXPECT_EQ(w.ubwrite.pos, 0);
    EXPECT_EQ(w.ubread.pos, 0);
    EXPECT_EQ(w.file_size(), size);
    EXPECT_STREQ(w.cs->errorMsg, c.label);
    EXPECT_TRUE(klog_read().empty());
  }
}

// Random reads and writes through processBIO against a map of what each sector should hold,
// with a write buffer a few blocks long so that windows are flushed, replaced and overlapped by
// reads all the time. Two workers, each with its own session, file and map, run at once.
std::string run_against_model(worker &w, unsigned seed) {
  // Returns "" or a description of the first difference. The seed fixes the whole sequence, so a
  // failing operation number can be reproduced.
  const u32 bs = w.cs->blk_size;
  const unsigned long long S = bs / 512, L = SNX_CHUNK_BYTES / bs, per_chunk = L * S;
  // Chunks 0 and 1 are neighbours, so a range crossing out of 0 enters another chunk of the list;
  // crossing out of 1, 9 or 4095 brings in 2, 10 or 4096.
  const unsigned long long chunks[] = {0, 1, 9, 4095};
  std::mt19937_64 rng(seed);
  std::map<unsigned long long, std::string> model;  // sector -> its 512 bytes
  std::set<unsigned long long> slotted;
  auto pick = [&](unsigned long long n) { return (unsigned long long)(rng() % n); };
  // Cuts `len` into random segments that add up to exactly `len`, which must be a multiple of 512.
  // Half the time the rest goes in one piece. For 4096, a draw of 2 from pick(8) gives a piece of
  // 1536 and leaves 2560.
  auto split = [&](unsigned len) {
    std::vector<unsigned> lens;
    while (len > 0) {
      unsigned piece = 512 * (unsigned)(1 + pick(len / 512));
      if (pick(2))
        piece = len;
      lens.push_back(piece);
      len -= piece;
    }
    return lens;
  };
  // Sectors missing from the model count as zeros, which holds only for chunks that have a slot.
  auto expect = [&](sector_t sector, unsigned len) {
    std::string s;
    for (unsigned i = 0; i < len / 512; i++) {
      auto it = model.find(sector + i);
      s += it == model.end() ? std::string(512, '\0') : it->second;
    }
    return s;
  };

  for (int op = 0; op < 3000; op++) {
    unsigned long long c = chunks[pick(std::size(chunks))];
    // The first two blocks and the last block of a chunk: the same bytes come back often, and
    // ranges cross into the next chunk.
    unsigned long long place = pick(3);
    if (place == 2)
      place = L - 1;
    sector_t sector = (c * L + place) * S + pick(S);
    unsigned len = 512 * (unsigned)(1 + pick(S));
    // Half of the ranges are turned into one aligned block, so that the whole-block path is taken
    // often and not just by chance.
    if (pick(2)) {
      sector -= sector % S;
      len = bs;
    }
    unsigned kind = (unsigned)pick(10);
    if (kind < 3) {
      std::string data = pattern(bs, (unsigned)rng());
      preserve(w, sector / S, data);
      // preserve writes the whole block containing `sector`, so the model is updated from the
      // block's first sector on.
      for (unsigned long long i = 0; i < S; i++)
        model[sector / S * S + i] = data.substr(i * 512, 512);
      slotted.insert(c);
    } else if (kind < 6) {
      std::string data = pattern(len, (unsigned)rng());
      if (request(REQ_OP_WRITE, sector, split(len), data).serve(w) != BLK_STS_OK)
        return "write failed at op " + std::to_string(op);
      for (unsigned i = 0; i < len / 512; i++) {
        model[sector + i] = data.substr(i * 512, 512);
        slotted.insert((sector + i) / per_chunk);
      }
    } else {
      // Reading a chunk without a slot would fail and invalidate the session for the rest of the
      // run, so such reads are skipped. A range is at most one block long and touches no more than
      // two chunks, so checking its two ends is enough.
      if (!slotted.count(sector / per_chunk) ||
          !slotted.count((sector + len / 512 - 1) / per_chunk))
        continue;
      blk_status_t st;
      std::string got = read_range(w, sector, split(len), &st);
      if (st != BLK_STS_OK)
        return "read failed at op " + std::to_string(op);
      if (got != expect(sector, len))
        return "read of sector " + std::to_string(sector) + " differs at op " + std::to_string(op);
    }
  }

  // Each chunk ever written must have cost exactly one slot.
  if (w.pos != slotted.size())
    return "slots handed out: " + std::to_string(w.pos);
  if (flush_ub(w.file, &w.ubwrite, 1) < 0)
    return "final flush failed";
  std::string file = w.contents();
  if (file.size() < w.pos * kSlot)
    return "file shorter than its slots";
  for (unsigned long long c : slotted) {
    struct extent_node *en = extent_search(w.em, c);
    if (!en || en->value >= w.pos)
      return "chunk " + std::to_string(c) + " has no slot";
    // Compares the complete slot, including sectors that were never written and must be zeros.
    if (file.compare(en->value * kSlot, kSlot, expect(c * per_chunk, (unsigned)kSlot)) != 0)
      return "slot of chunk " + std::to_string(c) + " differs";
  }
  return "";
}

TEST_F(BlockMapTest, RandomTrafficMatchesAModelOnTwoWorkersAtOnce) {
  // The write buffers hold three and a half kilobytes over or so of whole blocks: 12800 bytes here
  // and 5632 for the other worker, neither a multiple of its block size, so blocks do not fill
  // them evenly. Both workers are created before the threads start, as new_worker changes the
  // shared list.
  worker &a = new_worker(4096, 4096 + 3 * 4096 + 512);
  worker &b = new_worker(1024, 1024 + 5 * 1024 + 512, &fs_ops_no_fallocate);
  std::string result_a, result_b;
  std::thread ta([&] { result_a = run_against_model(a, 1); });
  std::thread tb([&] { result_b = run_against_model(b, 2); });
  // The results may be read, and the workers closed by TearDown, only after both threads have
  // ended.
  ta.join();
  tb.join();
  EXPECT_EQ(result_a, "");
  EXPECT_EQ(result_b, "");
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

}  // namespace

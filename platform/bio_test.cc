/*
 * Tests bios on their own, with no disk or queue: splitting, filling, chained completion, the
 * context callbacks run in, allocation failure and status conversion. The split tests build a bio
 * with known bytes in segmented_bio and read pieces back through segments_of to compare them with
 * the original. The chain tests end pieces made by chained_pieces, and parent_end_io records the
 * parent's result in a parent_state. Several tests take platform_bios_in_use at the start and
 * expect the same value at the end, so a leaked bio fails them.
 */
#include "platform/bio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/wait.h"

namespace {

// Three segments over three pages, 9 sectors in all, with a recognisable byte at every offset.
struct segmented_bio {
  struct page *pages[3];
  struct bio *bio;
  std::string bytes;  // the bio's data in order

  segmented_bio() {
    static const unsigned int offsets[3] = {512, 0, 1024};
    static const unsigned int lens[3] = {1024, 2048, 1536};
    bio = bio_alloc(GFP_KERNEL, 3);
    for (int i = 0; i < 3; i++) {
      pages[i] = alloc_page(GFP_KERNEL);
      unsigned char *p = (unsigned char *)page_address(pages[i]);
      // j * 7 alone repeats every 256 bytes; adding j / 256 shifts each such block by one, so
      // reading the wrong sector of a page shows up as wrong data.
      for (unsigned int j = 0; j < PAGE_SIZE; j++)
        p[j] = (unsigned char)(i * 61 + j * 7 + j / 256);
      EXPECT_EQ((int)lens[i], bio_add_page(bio, pages[i], lens[i], offsets[i]));
      bytes.append((const char *)p + offsets[i], lens[i]);
    }
    // A start other than 0 makes the sector arithmetic visible: after cutting 3 sectors the front
    // piece starts at 100 and the rest at 103.
    bio->bi_iter.bi_sector = 100;
  }
  // Frees the pages only. Each test must put the bio itself, while the fixture is still alive.
  ~segmented_bio() {
    for (struct page *p : pages)
      __free_page(p);
  }
};

struct seg {
  struct page *page;
  unsigned int offset, len;
  bool operator==(const seg &o) const {
    return page == o.page && offset == o.offset && len == o.len;
  }
};

// Walks with its own iterator, so the bio's bi_iter should stay where it was. Bytes are appended
// to `data`, which is not cleared first.
std::vector<seg> segments_of(struct bio *bio, std::string *data) {
  std::vector<seg> out;
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) {
    out.push_back({bv.bv_page, bv.bv_offset, bv.bv_len});
    data->append((const char *)bvec_virt(&bv), bv.bv_len);
  }
  return out;
}

TEST(Bio, SplitPiecesSeeOnlyTheirBytes) {
  struct split_case {
    std::vector<int> cuts;  // sectors split off the front, in turn
  };
  // The segments end after 2, 6 and 9 sectors. {2, 2} therefore cuts first on a boundary and then
  // inside the second segment, while {5, 3} yields a second piece that spans a boundary: 512 bytes
  // of one segment and 1024 of the next.
  const split_case cases[] = {{{3}}, {{2, 2}}, {{1, 1, 1, 1, 1, 1, 1, 1}}, {{5, 3}}};
  long base = platform_bios_in_use();
  for (const split_case &c : cases) {
    segmented_bio sb;
    std::vector<struct bio *> pieces;
    for (int cut : c.cuts) {
      sector_t before = sb.bio->bi_iter.bi_sector;
      struct bio *piece = bio_split(sb.bio, cut, GFP_NOIO, &fs_bio_set);
      ASSERT_NE(nullptr, piece);
      EXPECT_EQ(before, piece->bi_iter.bi_sector);
      EXPECT_EQ(before + cut, sb.bio->bi_iter.bi_sector);
      EXPECT_EQ(sb.bio->bi_io_vec, piece->bi_io_vec);
      EXPECT_TRUE(bio_flagged(piece, BIO_CLONED));
      pieces.push_back(piece);
    }
    // Cuts come off the front, so what is left of the original bio is the last piece. Adding it
    // here also means the loop below puts it.
    pieces.push_back(sb.bio);
    size_t pos = 0;
    for (struct bio *piece : pieces) {
      std::string data;
      struct bvec_iter saved = piece->bi_iter;
      segments_of(piece, &data);
      EXPECT_EQ(saved.bi_idx, piece->bi_iter.bi_idx) << "iteration moved the bio";
      EXPECT_EQ(sb.bytes.substr(pos, piece->bi_iter.bi_size), data);
      pos += piece->bi_iter.bi_size;
    }
    EXPECT_EQ(sb.bytes.size(), pos);
    for (struct bio *piece : pieces)
      bio_put(piece);
  }
  EXPECT_EQ(base, platform_bios_in_use());
}

TEST(Bio, SplitInsideASegment) {
  segmented_bio sb;
  struct page **p = sb.pages;
  // 3 sectors end 512 bytes into the second segment.
  struct bio *front = bio_split(sb.bio, 3, GFP_NOIO, &fs_bio_set);
  ASSERT_NE(nullptr, front);
  std::string data;
  EXPECT_EQ((std::vector<seg>{{p[0], 512, 1024}, {p[1], 0, 512}}), segments_of(front, &data));
  EXPECT_EQ((std::vector<seg>{{p[1], 512, 1536}, {p[2], 1024, 1536}}), segments_of(sb.bio, &data));
  // The 1536 bytes split off use up segment 0 (1024) and 512 bytes of segment 1, hence index 1
  // with 512 done inside it.
  EXPECT_EQ(1u, sb.bio->bi_iter.bi_idx);
  EXPECT_EQ(512u, sb.bio->bi_iter.bi_bvec_done);
  EXPECT_EQ(1536u, sb.bio->bi_iter.bi_done);
  EXPECT_EQ(0u, front->bi_vcnt);
  // A clone shares its parent's table: it takes no pages of its own.
  EXPECT_EQ(0, bio_add_page(front, p[0], 512, 0));
  bio_put(front);
  bio_put(sb.bio);
}

TEST(Bio, AddPageMergesAndFills) {
  struct page *pg = alloc_page(GFP_KERNEL);
  struct bio *bio = bio_alloc(GFP_KERNEL, 2);
  EXPECT_EQ(1024, bio_add_page(bio, pg, 1024, 0));
  EXPECT_EQ(1024, bio_add_page(bio, pg, 1024, 1024));  // contiguous: same segment
  EXPECT_EQ(1, bio->bi_vcnt);
  // The merged segment ends at 2048, so offset 3072 leaves a gap and takes the second and last
  // table entry. The next add does not continue it at 3584 and finds no entry left.
  EXPECT_EQ(512, bio_add_page(bio, pg, 512, 3072));
  EXPECT_EQ(0, bio_add_page(bio, pg, 512, 0));  // full
  EXPECT_EQ(2560u, bio->bi_iter.bi_size);
  bio_put(bio);
  __free_page(pg);
}

struct parent_state {
  std::atomic<int> ended{0};
  std::atomic<blk_status_t> status{0};
};

// Puts the parent, so a test must not touch it once its last completion has run. The results
// outlive it in the parent_state.
void parent_end_io(struct bio *bio) {
  parent_state *s = (parent_state *)bio->bi_private;
  s->status = bio->bi_status;
  s->ended++;
  bio_put(bio);
}

// Splits `parent` into `n` chained one-sector pieces (the parent keeps the last sector).
std::vector<struct bio *> chained_pieces(struct bio *parent, int n) {
  std::vector<struct bio *> pieces;
  for (int i = 0; i < n; i++) {
    struct bio *piece = bio_split(parent, 1, GFP_NOIO, &fs_bio_set);
    EXPECT_NE(nullptr, piece);
    // Each chained piece holds back the parent's end until the piece has ended. The tests never
    // put the pieces; ending them has to free them.
    bio_chain(piece, parent);
    pieces.push_back(piece);
  }
  return pieces;
}

TEST(Bio, ChainedParentEndsOnceAfterAllWithFirstError) {
  struct chain_case {
    std::vector<int> order;            // completion order of pieces 0..3 and the parent (4)
    std::vector<blk_status_t> status;  // status of pieces 0..3 and the parent
    blk_status_t expect;
  };
  // Rows three and four have the same statuses but a different order: piece 2 ends before piece 1
  // in the third, so IOERR wins, and after it in the fourth, so MEDIUM wins. In the last row the
  // parent's own error must survive pieces that end well after it.
  const chain_case cases[] = {
      {{0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}, BLK_STS_OK},
      {{4, 3, 2, 1, 0}, {0, 0, 0, 0, 0}, BLK_STS_OK},
      {{2, 0, 4, 1, 3}, {0, BLK_STS_MEDIUM, BLK_STS_IOERR, 0, 0}, BLK_STS_IOERR},
      {{0, 1, 2, 3, 4}, {0, BLK_STS_MEDIUM, BLK_STS_IOERR, 0, 0}, BLK_STS_MEDIUM},
      {{3, 4, 0, 1, 2}, {0, 0, 0, 0, BLK_STS_NOSPC}, BLK_STS_NOSPC},
  };
  long base = platform_bios_in_use();
  struct page *pg = alloc_page(GFP_KERNEL);
  for (const chain_case &c : cases) {
    parent_state st;
    struct bio *parent = bio_alloc(GFP_KERNEL, 1);
    bio_add_page(parent, pg, 5 * 512, 0);
    parent->bi_end_io = parent_end_io;
    parent->bi_private = &st;
    std::vector<struct bio *> all = chained_pieces(parent, 4);
    all.push_back(parent);
    for (size_t i = 0; i < c.order.size(); i++) {
      // Checked before every completion, so only the fifth may end the parent, even where the
      // parent itself was ended earlier.
      EXPECT_EQ(0, st.ended.load());
      struct bio *b = all[c.order[i]];
      // A driver sets a status only on failure: the parent's may already hold a piece's error.
      if (c.status[c.order[i]])
        b->bi_status = c.status[c.order[i]];
      bio_endio(b);
    }
    EXPECT_EQ(1, st.ended.load());
    EXPECT_EQ(c.expect, st.status.load());
  }
  __free_page(pg);
  EXPECT_EQ(base, platform_bios_in_use());
}

TEST(Bio, ChainedPiecesEndingOnManyThreads) {
  constexpr int nr_pieces = 256, nr_threads = 8;
  long base = platform_bios_in_use();
  // 257 sectors are 131584 bytes, 512 more than 32 pages of 4 KiB, so order 5 would be just too
  // small.
  struct page *pg = alloc_pages(GFP_KERNEL, 6);
  for (int round = 0; round < 20; round++) {
    parent_state st;
    struct bio *parent = bio_alloc(GFP_KERNEL, 1);
    bio_add_page(parent, pg, (nr_pieces + 1) * 512, 0);
    parent->bi_end_io = parent_end_io;
    parent->bi_private = &st;
    std::vector<struct bio *> all = chained_pieces(parent, nr_pieces);
    all.push_back(parent);
    // Set before the threads start. With a single failing piece the expected status does not
    // depend on which thread finishes first; the index moves by 7 each round.
    all[round * 7 % nr_pieces]->bi_status = BLK_STS_TARGET;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nr_threads; t++)
      threads.emplace_back([&] {
        size_t i;
        // fetch_add gives each index to one thread, so no bio is ended twice. Each thread stops on
        // its first index past the end.
        while ((i = next.fetch_add(1)) < all.size())
          bio_endio(all[i]);
      });
    for (auto &t : threads)
      t.join();
    EXPECT_EQ(1, st.ended.load());
    EXPECT_EQ(BLK_STS_TARGET, st.status.load());
  }
  __free_pages(pg, 6);
  EXPECT_EQ(base, platform_bios_in_use());
}

int plain_ends;
// Does not put the bio, because the test keeps it on its stack.
void count_end_io(struct bio *bio) {
  plain_ends++;
}

TEST(Bio, RemainingCountsOnlyWithChainFlag) {
  struct bio bio;
  bio_init(&bio, nullptr, 0);
  bio.bi_end_io = count_end_io;
  plain_ends = 0;
  // Re-arming without BIO_CHAIN: the next end still goes through.
  atomic_inc(&bio.__bi_remaining);
  bio_endio(&bio);
  EXPECT_EQ(1, plain_ends);
  // Still 2: without the flag, ending the bio neither checks nor lowers the count.
  EXPECT_EQ(2, atomic_read(&bio.__bi_remaining));
  // With it, one completion is held back.
  bio_init(&bio, nullptr, 0);
  bio.bi_end_io = count_end_io;
  bio_inc_remaining(&bio);
  bio_endio(&bio);
  EXPECT_EQ(1, plain_ends);
  bio_endio(&bio);
  // plain_ends was not reset after the first half, so 2 means one end from each half.
  EXPECT_EQ(2, plain_ends);
  EXPECT_FALSE(bio_flagged(&bio, BIO_CHAIN));
}

struct context_seen {
  struct completion done;
  bool in_irq = false;
  pid_t pid = 0;
};

void context_end_io(struct bio *bio) {
  context_seen *s = (context_seen *)bio->bi_private;
  s->in_irq = in_interrupt();
  s->pid = get_current()->pid;
  // Must come after the fields are stored and be the last use of `s`: the waiter may then read
  // them and leave the scope that holds the context_seen.
  complete(&s->done);
  bio_put(bio);
}

TEST(Bio, CompletionsRunInInterruptContext) {
  context_seen inline_end;
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio->bi_end_io = context_end_io;
  bio->bi_private = &inline_end;
  bio_endio(bio);
  EXPECT_TRUE(inline_end.in_irq);
  EXPECT_EQ(get_current()->pid, inline_end.pid);
  // The interrupt context lasts only for the callback; the caller must get its own context back.
  EXPECT_FALSE(in_interrupt());

  context_seen async_end;
  bio = bio_alloc(GFP_KERNEL, 0);
  bio->bi_end_io = context_end_io;
  bio->bi_private = &async_end;
  blk_complete_async(bio);
  // The callback runs on another thread, so the fields may be read only after this wait.
  wait_for_completion(&async_end.done);
  EXPECT_TRUE(async_end.in_irq);
  EXPECT_NE(get_current()->pid, async_end.pid);
}

void sleeping_end_io(struct bio *bio) {
  might_sleep();
}

TEST(BioDeathTest, SleepingInACompletionOrAllocatingInAtomicContextDies) {
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // matters in a process that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_end_io = sleeping_end_io;
        bio_endio(bio);
      },
      "sleeping function called from invalid context");
  // GFP_NOIO still allows blocking, so allocating under a spinlock must die even if the allocation
  // would not have had to wait.
  EXPECT_DEATH(
      {
        DEFINE_SPINLOCK(lock);
        spin_lock(&lock);
        bio_alloc(GFP_NOIO, 1);
      },
      "sleeping function called from invalid context");
}

TEST(Bio, AllocationFaultsFailAllocAndSplit) {
  segmented_bio sb;
  struct bvec_iter before = sb.bio->bi_iter;
  int rule = alloc_fault_add({ALLOC_BIO, "", 0, 2});
  EXPECT_EQ(nullptr, bio_alloc(GFP_NOIO, 1));
  EXPECT_EQ(nullptr, bio_split(sb.bio, 2, GFP_NOIO, nullptr));
  // A failed split must leave the parent's position and size alone, so that the caller can retry
  // or end the whole bio.
  EXPECT_EQ(before.bi_sector, sb.bio->bi_iter.bi_sector);
  EXPECT_EQ(before.bi_size, sb.bio->bi_iter.bi_size);
  alloc_fault_remove(rule);
  // GFP_ATOMIC is fine in atomic context.
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  struct bio *atomic_bio = bio_alloc(GFP_ATOMIC, 1);
  // Unlocked before the ASSERT, which returns from the test on failure and would leave the lock
  // held.
  spin_unlock(&lock);
  ASSERT_NE(nullptr, atomic_bio);
  bio_put(atomic_bio);
  // The fault rule is already removed, so this failure comes from the size limit alone.
  EXPECT_EQ(nullptr, bio_alloc(GFP_NOIO, BIO_MAX_PAGES + 1));
  bio_put(sb.bio);
}

TEST(Bio, StatusErrnoMapping) {
  for (int s = BLK_STS_OK; s <= BLK_STS_AGAIN; s++) {
    int err = blk_status_to_errno((blk_status_t)s);
    // The round trip works only while each status in the range has an errno of its own; two
    // sharing one would not both convert back.
    EXPECT_EQ(s, errno_to_blk_status(err)) << s;
  }
  EXPECT_EQ(-EIO, blk_status_to_errno(BLK_STS_IOERR));
  EXPECT_EQ(-EOPNOTSUPP, blk_status_to_errno(BLK_STS_NOTSUPP));
  EXPECT_EQ(-ENOSPC, blk_status_to_errno(BLK_STS_NOSPC));
  // Values with no entry of their own fall back to the general I/O error, in both directions.
  EXPECT_EQ(-EIO, blk_status_to_errno(200));
  EXPECT_EQ(BLK_STS_IOERR, errno_to_blk_status(-EPERM));
}

}  // namespace

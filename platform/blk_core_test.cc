#include "platform/blk_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/test_disk.h"
#include "platform/test_thread.h"
#include "platform/wait.h"

namespace {

// ---- Ordering of bios submitted from inside request functions ----

std::vector<std::string> order_log;
test_disk order_a, order_b, order_c;

void tag_end_io(struct bio *bio) {
  bio_put(bio);
}

void submit_tagged(struct gendisk *disk, const char *tag) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio->bi_disk = disk;
  bio->bi_private = (void *)tag;
  bio->bi_end_io = tag_end_io;
  size_t seen = order_log.size();
  generic_make_request(bio);
  EXPECT_EQ(seen, order_log.size()) << tag << " was handled inside the submitting call";
}

blk_qc_t order_fn(struct request_queue *q, struct bio *bio) {
  const char *tag = (const char *)bio->bi_private;
  EXPECT_NE(nullptr, get_current()->bio_list);
  order_log.push_back(std::string((const char *)q->queuedata) + ":" + tag);
  if (!strcmp(tag, "w0")) {
    submit_tagged(order_a.disk, "a1");  // same queue, added first
    submit_tagged(order_b.disk, "b1");
    submit_tagged(order_b.disk, "b2");
  } else if (!strcmp(tag, "b1")) {
    submit_tagged(order_c.disk, "c1");
    submit_tagged(order_b.disk, "b3");
  }
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

TEST(GenericMakeRequest, LowerQueuesFirstThenSameThenOlderPending) {
  order_a = make_disk(order_fn, 0, 1, 100, "orda");
  order_b = make_disk(order_fn, 1, 1, 100, "ordb");
  order_c = make_disk(order_fn, 2, 1, 100, "ordc");
  order_a.q->queuedata = (void *)"A";
  order_b.q->queuedata = (void *)"B";
  order_c.q->queuedata = (void *)"C";
  order_log.clear();
  long base = platform_bios_in_use();

  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio->bi_disk = order_a.disk;
  bio->bi_private = (void *)"w0";
  bio->bi_end_io = tag_end_io;
  generic_make_request(bio);

  EXPECT_EQ((std::vector<std::string>{"A:w0", "B:b1", "C:c1", "B:b3", "B:b2", "A:a1"}), order_log);
  EXPECT_EQ(nullptr, get_current()->bio_list);
  EXPECT_EQ(base, platform_bios_in_use());
  destroy_disk(order_a);
  destroy_disk(order_b);
  destroy_disk(order_c);
}

// ---- Checks: partitions, end of device, operations ----

sector_t seen_sector;
unsigned int seen_opf;
int seen_count;

blk_qc_t record_fn(struct request_queue *q, struct bio *bio) {
  EXPECT_EQ(0, bio->bi_partno);
  seen_sector = bio->bi_iter.bi_sector;
  seen_opf = bio->bi_opf;
  seen_count++;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

TEST(GenericMakeRequest, PartitionRemapAndEndOfDevice) {
  test_disk t = make_disk(record_fn, 16, 4, 1000, "tpa", {{100, 200}, {300, 100}});
  struct page *pg = alloc_pages(GFP_KERNEL, 1);
  struct remap_case {
    u8 partno;
    sector_t sector;
    unsigned int sectors;
    long long expect_seen;  // -1: never reaches the request function
    blk_status_t status;
  };
  const remap_case cases[] = {
      {1, 0, 8, 100, BLK_STS_OK},     {1, 192, 8, 292, BLK_STS_OK},
      {1, 193, 8, -1, BLK_STS_IOERR}, {2, 99, 1, 399, BLK_STS_OK},
      {2, 100, 1, -1, BLK_STS_IOERR}, {0, 992, 8, 992, BLK_STS_OK},
      {0, 993, 8, -1, BLK_STS_IOERR}, {0, ~(sector_t)0 - 2, 8, -1, BLK_STS_IOERR},
      {3, 0, 1, -1, BLK_STS_IOERR},   {1, 5000, 0, 5100, BLK_STS_OK},  // a data-less flush
  };
  for (const remap_case &c : cases) {
    bio_result r;
    seen_count = 0;
    klog_clear();
    unsigned int opf = c.sectors ? (unsigned int)REQ_OP_WRITE : REQ_OP_WRITE | REQ_PREFLUSH;
    blk_queue_write_cache(t.q, true, false);
    generic_make_request(make_bio(t.disk, c.partno, c.sector, c.sectors, opf, pg, &r));
    SCOPED_TRACE(testing::Message() << "part " << (int)c.partno << " sector " << c.sector);
    EXPECT_EQ(1, r.ended.load());
    EXPECT_EQ(c.status, r.status.load());
    EXPECT_EQ(c.expect_seen >= 0 ? 1 : 0, seen_count);
    if (c.expect_seen >= 0) {
      EXPECT_EQ((sector_t)c.expect_seen, seen_sector);
    } else if (c.partno != 3) {
      EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "attempt to access beyond end of device\n"));
    }
  }
  __free_pages(pg, 1);
  destroy_disk(t);
}

TEST(GenericMakeRequest, OperationChecks) {
  test_disk t = make_disk(record_fn, 32, 1, 1000, "tpb");
  blk_queue_flag_set(QUEUE_FLAG_SECERASE, t.q);
  struct page *pg = alloc_page(GFP_KERNEL);
  struct op_case {
    unsigned int opf;
    unsigned int sectors;
    bool write_cache, discard;
    bool reached;
    unsigned int opf_seen;
    blk_status_t status;
  };
  const op_case cases[] = {
      {REQ_OP_WRITE | REQ_PREFLUSH, 0, true, false, true, REQ_OP_WRITE | REQ_PREFLUSH, 0},
      {REQ_OP_WRITE | REQ_PREFLUSH, 0, false, false, false, 0, BLK_STS_OK},
      {REQ_OP_WRITE | REQ_FUA, 8, false, false, true, REQ_OP_WRITE, BLK_STS_OK},
      {REQ_OP_DISCARD, 8, false, false, false, 0, BLK_STS_NOTSUPP},
      {REQ_OP_DISCARD, 8, false, true, true, REQ_OP_DISCARD, BLK_STS_OK},
      {REQ_OP_WRITE_ZEROES, 8, false, false, false, 0, BLK_STS_NOTSUPP},
      {REQ_OP_SECURE_ERASE, 8, false, false, true, REQ_OP_SECURE_ERASE, BLK_STS_OK},
      {REQ_OP_READ | REQ_NOWAIT, 8, false, false, false, 0, BLK_STS_NOTSUPP},
  };
  for (const op_case &c : cases) {
    blk_queue_write_cache(t.q, c.write_cache, false);
    if (c.discard)
      blk_queue_flag_set(QUEUE_FLAG_DISCARD, t.q);
    else
      blk_queue_flag_clear(QUEUE_FLAG_DISCARD, t.q);
    bool has_data = c.sectors && (c.opf & REQ_OP_MASK) <= REQ_OP_WRITE;
    bio_result r;
    seen_count = 0;
    submit_bio(make_bio(t.disk, 0, 8, c.sectors, c.opf, has_data ? pg : nullptr, &r));
    SCOPED_TRACE(testing::Message() << "opf " << std::hex << c.opf);
    EXPECT_EQ(1, r.ended.load());
    EXPECT_EQ(c.status, r.status.load());
    EXPECT_EQ(c.reached ? 1 : 0, seen_count);
    if (c.reached) {
      EXPECT_EQ(c.opf_seen, seen_opf);
    }
  }
  __free_page(pg);
  destroy_disk(t);
}

// ---- Queue cleanup and freeze ----

struct completion inside_entered, inside_release;
std::atomic<bool> inside_left;

blk_qc_t blocking_fn(struct request_queue *q, struct bio *bio) {
  complete(&inside_entered);
  wait_for_completion(&inside_release);
  inside_left = true;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

TEST(Disk, CleanupWaitsForBiosInsideTheRequestFunction) {
  test_disk t = make_disk(blocking_fn, 64, 1, 100, "tcln");
  inside_left = false;
  bio_result first;
  std::thread submitter(
      [&] { submit_bio(make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &first)); });
  wait_for_completion(&inside_entered);
  bool left_when_cleaned = false;
  std::thread cleaner([&] {
    blk_cleanup_queue(t.q);
    left_when_cleaned = inside_left;
  });
  while (!blk_queue_dying(t.q))
    sched_yield();
  bio_result late;
  submit_bio(make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &late));
  EXPECT_EQ(BLK_STS_IOERR, late.status.load());
  complete(&inside_release);
  submitter.join();
  cleaner.join();
  EXPECT_TRUE(left_when_cleaned);
  EXPECT_EQ(1, first.ended.load());
  EXPECT_EQ(BLK_STS_OK, first.status.load());
  EXPECT_TRUE(blk_queue_dead(t.q));
  del_gendisk(t.disk);
  put_disk(t.disk);
}

test_disk forward_to;
blk_qc_t forward_fn(struct request_queue *q, struct bio *bio) {
  bio_result *r = (bio_result *)bio->bi_private;
  submit_bio(make_bio(forward_to.disk, 0, 0, 0, REQ_OP_READ, nullptr, r));
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// The submission loop holds each queue it entered until it ends: a queue whose disk and last
// bio are gone, cleaned up while the loop is in another queue's request function, is not freed
// under it.
TEST(Disk, QueueHeldByTheSubmissionLoopUntilItEnds) {
  init_completion(&inside_entered);
  init_completion(&inside_release);
  test_disk from = make_disk(forward_fn, 68, 1, 100, "tfwa");
  forward_to = make_disk(blocking_fn, 69, 1, 100, "tfwb");
  bio_result r;
  std::thread submitter(
      [&] { submit_bio(make_bio(from.disk, 0, 0, 0, REQ_OP_READ, nullptr, &r)); });
  wait_for_completion(&inside_entered);
  EXPECT_EQ(1, r.ended.load());
  destroy_disk(from);
  EXPECT_TRUE(blk_queue_dead(from.q));
  complete(&inside_release);
  submitter.join();
  EXPECT_EQ(2, r.ended.load());
  destroy_disk(forward_to);
}

std::atomic<long> via_replacement;
blk_qc_t replacement_fn(struct request_queue *q, struct bio *bio) {
  via_replacement++;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// The freeze that lets a request function be replaced: it waits for the bio inside the old
// function, and a bio submitted meanwhile waits outside and then meets the new one.
TEST(Disk, FreezeWaitsForBiosInsideAndHoldsNewOnesUntilUnfrozen) {
  test_disk t = make_disk(blocking_fn, 66, 1, 100, "tfrz");
  init_completion(&inside_entered);
  init_completion(&inside_release);
  inside_left = false;
  via_replacement = 0;
  bio_result first, held;
  std::thread submitter(
      [&] { submit_bio(make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &first)); });
  wait_for_completion(&inside_entered);
  std::atomic<bool> frozen{false};
  bool left_when_frozen = false;
  kernel_thread freezer([&] {
    blk_mq_freeze_queue(t.q);
    left_when_frozen = inside_left;
    frozen = true;
  });
  freezer.wait_until_sleeping();
  kernel_thread late([&] { submit_bio(make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &held)); });
  late.wait_until_sleeping();
  EXPECT_FALSE(frozen.load());
  complete(&inside_release);
  submitter.join();
  freezer.join();
  EXPECT_TRUE(left_when_frozen);
  EXPECT_EQ(0, held.ended.load());
  unsigned long flags;
  spin_lock_irqsave(t.q->queue_lock, flags);
  t.q->make_request_fn = replacement_fn;
  spin_unlock_irqrestore(t.q->queue_lock, flags);
  blk_mq_unfreeze_queue(t.q);
  late.join();
  EXPECT_EQ(1, held.ended.load());
  EXPECT_EQ(1, via_replacement.load());
  EXPECT_EQ(1, first.ended.load());
  destroy_disk(t);
}

// ---- Plugging ----

// A driver that holds the bios it is given while its submitter is plugged, and ends them at the
// flush, in order.
struct held_bios {
  struct blk_plug_cb cb;
  struct bio_list bios;
};
std::vector<struct bio *> plug_ended;
int plug_flushes;

void held_unplug(struct blk_plug_cb *cb, bool from_schedule) {
  struct bio *bio;
  plug_flushes++;
  while ((bio = bio_list_pop(&((struct held_bios *)cb)->bios)) != nullptr) {
    plug_ended.push_back(bio);
    bio_endio(bio);
  }
}

blk_qc_t plugging_fn(struct request_queue *q, struct bio *bio) {
  auto *held = (struct held_bios *)blk_check_plugged(held_unplug, q, sizeof(struct held_bios));
  if (held) {
    bio_list_add(&held->bios, bio);
    return BLK_QC_T_NONE;
  }
  plug_ended.push_back(bio);
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// A driver that hands a bio back to the block layer until `awaited` has ended, as a driver
// waiting for other I/O does: it yields for I/O first, which is what starts what the submitter
// holds plugged.
bio_result *awaited;
int deferrals;
blk_qc_t deferring_fn(struct request_queue *q, struct bio *bio) {
  if (!awaited->ended.load()) {
    deferrals++;
    io_schedule();
    generic_make_request(bio);
    return BLK_QC_T_NONE;
  }
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// The plug holds a burst until it is finished or until the task sleeps or yields for I/O;
// handing a bio back to the block layer alone does not release it. Without a plug nothing is
// held.
TEST(Plug, HeldUntilFinishOrSleep) {
  test_disk held = make_disk(plugging_fn, 68, 1, 100, "tplg");
  test_disk deferring = make_disk(deferring_fn, 70, 1, 100, "tdfr");
  plug_ended.clear();
  plug_flushes = 0;

  bio_result r[3];
  struct blk_plug plug;
  blk_start_plug(&plug);
  std::vector<struct bio *> sent;
  for (bio_result &one : r) {
    sent.push_back(make_bio(held.disk, 0, 0, 0, REQ_OP_READ, nullptr, &one));
    submit_bio(sent.back());
  }
  EXPECT_TRUE(plug_ended.empty());
  blk_finish_plug(&plug);
  EXPECT_EQ(plug_ended, sent);
  EXPECT_EQ(plug_flushes, 1);

  // Sleeping on a held bio starts it: the wait ends.
  blk_start_plug(&plug);
  bio_result waited;
  struct bio *bio = make_bio(held.disk, 0, 0, 0, REQ_OP_READ, nullptr, &waited);
  EXPECT_EQ(submit_bio_wait(bio), 0);
  bio_put(bio);
  EXPECT_EQ(plug_flushes, 2);

  // A yield of the running task for I/O starts what it holds; a plain one does not.
  bio_result yielded;
  submit_bio(make_bio(held.disk, 0, 0, 0, REQ_OP_READ, nullptr, &yielded));
  schedule();
  EXPECT_EQ(yielded.ended.load(), 0);
  io_schedule();
  EXPECT_EQ(yielded.ended.load(), 1);
  EXPECT_EQ(plug_flushes, 3);

  // A bio handed back to its own queue after such a yield waits for the held one: the hold
  // ends at the first yield.
  bio_result dependency, deferred;
  awaited = &dependency;
  deferrals = 0;
  submit_bio(make_bio(held.disk, 0, 0, 0, REQ_OP_READ, nullptr, &dependency));
  submit_bio(make_bio(deferring.disk, 0, 0, 0, REQ_OP_READ, nullptr, &deferred));
  EXPECT_EQ(dependency.ended.load(), 1);
  EXPECT_EQ(deferred.ended.load(), 1);
  EXPECT_EQ(deferrals, 1);
  EXPECT_EQ(plug_flushes, 4);
  blk_finish_plug(&plug);
  EXPECT_EQ(plug_flushes, 4) << "nothing was left to flush";

  bio_result unplugged;
  submit_bio(make_bio(held.disk, 0, 0, 0, REQ_OP_READ, nullptr, &unplugged));
  EXPECT_EQ(unplugged.ended.load(), 1);
  destroy_disk(held);
  destroy_disk(deferring);
}

// ---- Request function swapped while bios flow ----

std::atomic<long> via_first, via_second;
// Bios inside either function now: a freeze must find none.
std::atomic<int> inside_fn;
blk_qc_t counted_fn(std::atomic<long> *via, struct bio *bio) {
  inside_fn++;
  (*via)++;
  for (int i = 0; i < 64; i++)
    cpu_relax();
  inside_fn--;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}
blk_qc_t first_fn(struct request_queue *q, struct bio *bio) {
  return counted_fn(&via_first, bio);
}
blk_qc_t second_fn(struct request_queue *q, struct bio *bio) {
  return counted_fn(&via_second, bio);
}

TEST(Disk, RequestFunctionSwappedUnderQueueLockWhileSubmitting) {
  constexpr int nr_threads = 6, per_thread = 3000;
  long base = platform_bios_in_use();
  test_disk t = make_disk(first_fn, 80, 1, 100, "tswp");
  via_first = via_second = 0;
  std::atomic<int> running{nr_threads};
  std::vector<std::thread> threads;
  for (int i = 0; i < nr_threads; i++)
    threads.emplace_back([&] {
      for (int n = 0; n < per_thread; n++) {
        struct bio *bio = bio_alloc(GFP_NOIO, 0);
        bio->bi_disk = t.disk;
        bio->bi_end_io = tag_end_io;
        submit_bio(bio);
      }
      running--;
    });
  int swaps = 0, busy_when_frozen = 0;
  while (running.load() > 0) {
    unsigned long flags;
    // Frozen, as every replacement must be: submitters read the function without the lock.
    blk_mq_freeze_queue(t.q);
    busy_when_frozen += inside_fn.load() != 0;
    spin_lock_irqsave(t.q->queue_lock, flags);
    t.q->make_request_fn = t.q->make_request_fn == first_fn ? second_fn : first_fn;
    spin_unlock_irqrestore(t.q->queue_lock, flags);
    blk_mq_unfreeze_queue(t.q);
    swaps++;
    sched_yield();
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(busy_when_frozen, 0) << "of " << swaps << " freezes";
  EXPECT_EQ((long)nr_threads * per_thread, via_first + via_second);
  // The last swap is what the next bio meets.
  long before = via_second;
  struct bio *bio = bio_alloc(GFP_NOIO, 0);
  bio->bi_disk = t.disk;
  bio->bi_end_io = tag_end_io;
  submit_bio(bio);
  EXPECT_EQ(swaps % 2 ? before + 1 : before, via_second.load());
  destroy_disk(t);
  EXPECT_EQ(base, platform_bios_in_use());
}

// ---- Waiting for I/O progress ----

std::atomic<struct bio *> stashed_bio;
blk_qc_t stash_fn(struct request_queue *q, struct bio *bio) {
  stashed_bio = bio;
  return BLK_QC_T_NONE;
}

// A task yielding for I/O is woken by the end of a bio it submitted, not by other tasks' bios
// ending meanwhile.
TEST(IoSchedule, WokenByTheEndOfItsOwnBiosOnly) {
  using clock = std::chrono::steady_clock;
  unsigned int speed = platform_clock_speed();
  platform_set_clock_speed(1);
  test_disk own = make_disk(stash_fn, 90, 1, 100, "tiow");
  test_disk busy = make_disk(end_ok_fn, 91, 1, 100, "tiob");

  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      bio_result r;
      submit_bio(make_bio(busy.disk, 0, 0, 0, REQ_OP_READ, nullptr, &r));
    }
  });
  for (int i = 0; i < 5; i++) {
    auto start = clock::now();
    io_schedule();
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(1)) << "woken by another's bio";
  }
  stop = true;
  other.join();

  // Its own bio, ended a little later on another thread, cuts the wait short; a busy machine
  // may delay the wake-up past the millisecond now and then, but not every time.
  int woken_early = 0;
  for (int i = 0; i < 20; i++) {
    bio_result r;
    stashed_bio = nullptr;
    submit_bio(make_bio(own.disk, 0, 0, 0, REQ_OP_READ, nullptr, &r));
    ASSERT_NE(stashed_bio.load(), nullptr);
    std::thread ender([] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      bio_endio(stashed_bio.load());
    });
    auto start = clock::now();
    while (!r.ended.load())
      io_schedule();
    woken_early += clock::now() - start < std::chrono::microseconds(900);
    ender.join();
  }
  EXPECT_GT(woken_early, 0);
  destroy_disk(own);
  destroy_disk(busy);
  platform_set_clock_speed(speed);
}

}  // namespace

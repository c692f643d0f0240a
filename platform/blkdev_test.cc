/*
 * Tests the submission path, disk removal, plugging, block devices, majors and queue limits
 * through the public functions. make_disk and destroy_disk set up and tear down a queue with its
 * disk, and small request functions record, hold, block or defer the bios they receive, mostly
 * through globals that each test resets. Threaded tests use completions, flags and sleep checks to
 * reach a known state before the next step. Each test gives its disks its own minor numbers.
 */
#include "platform/blkdev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/test_thread.h"
#include "platform/wait.h"

namespace {

// The disks use this major without register_blkdev, so the Majors test can register and release it
// independently.
constexpr unsigned int test_major = 240;

// Holds the creator's references on both objects; destroy_disk gives them back.
struct test_disk {
  struct gendisk *disk;
  struct request_queue *q;
};

// `parts` lists pairs of start and length, numbered from partition 1.
test_disk make_disk(make_request_fn *fn, int first_minor, int minors, sector_t capacity,
                    const char *name, std::vector<std::pair<sector_t, sector_t>> parts = {}) {
  test_disk t;
  t.q = blk_alloc_queue(GFP_KERNEL);
  blk_queue_make_request(t.q, fn);
  t.disk = alloc_disk(minors);
  t.disk->major = test_major;
  t.disk->first_minor = first_minor;
  t.disk->queue = t.q;
  t.disk->flags |= GENHD_FL_NO_PART_SCAN;
  snprintf(t.disk->disk_name, DISK_NAME_LEN, "%s", name);
  set_capacity(t.disk, capacity);
  // The capacity is set before this because add_partition checks ranges against it. The disk is
  // not up yet, so the partitions get their device numbers in add_disk.
  for (size_t i = 0; i < parts.size(); i++)
    EXPECT_FALSE(IS_ERR(add_partition(t.disk, (int)i + 1, parts[i].first, parts[i].second)));
  add_disk(t.disk);
  return t;
}

// Removes the disk from lookups first, then drains the queue, then drops the creator's reference.
// The disk may be freed by the last step, so `t` must not be used afterwards unless it is filled
// again.
void destroy_disk(test_disk &t) {
  del_gendisk(t.disk);
  blk_cleanup_queue(t.q);
  put_disk(t.disk);
}

// Atomic because a bio may end on another thread. `ended` is a count, not a flag, so a bio that
// ends twice is noticed.
struct bio_result {
  std::atomic<int> ended{0};
  std::atomic<blk_status_t> status{0};
};

// The status is stored before the count is raised, so a thread that sees the bio ended also sees
// its status.
void result_end_io(struct bio *bio) {
  bio_result *r = (bio_result *)bio->bi_private;
  r->status = bio->bi_status;
  r->ended++;
  bio_put(bio);
}

// A bio of `sectors` sectors over `pg` (none for 0), ending into `r`.
struct bio *make_bio(struct gendisk *disk, u8 partno, sector_t sector, unsigned int sectors,
                     unsigned int opf, struct page *pg, bio_result *r) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio->bi_disk = disk;
  bio->bi_partno = partno;
  bio->bi_iter.bi_sector = sector;
  bio->bi_opf = opf;
  // Without a page only the length is set. The checks then see a bio of that size, which is enough
  // for request functions that do not touch data.
  if (sectors && pg)
    bio_add_page(bio, pg, sectors << 9, 0);
  else
    bio->bi_iter.bi_size = sectors << 9;
  bio->bi_end_io = result_end_io;
  bio->bi_private = r;
  return bio;
}

blk_qc_t end_ok_fn(struct request_queue *q, struct bio *bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// ---- Ordering of bios submitted from inside request functions ----

std::vector<std::string> order_log;
// Global because order_fn submits to them from inside the request function.
test_disk order_a, order_b, order_c;

void tag_end_io(struct bio *bio) {
  bio_put(bio);
}

// The unchanged log size shows that a submission from inside a request function is queued and not
// run on the spot.
void submit_tagged(struct gendisk *disk, const char *tag) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio->bi_disk = disk;
  bio->bi_private = (void *)tag;
  bio->bi_end_io = tag_end_io;
  size_t seen = order_log.size();
  generic_make_request(bio);
  EXPECT_EQ(seen, order_log.size()) << tag << " was handled inside the submitting call";
}

// Logs each bio as queue name and tag, and submits further bios for the tags w0 and b1. bio_list
// must be set here, as it is what turns nested submissions into queued ones.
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
  // Compared again at the end to show that every bio was freed.
  long base = platform_bios_in_use();

  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio->bi_disk = order_a.disk;
  bio->bi_private = (void *)"w0";
  bio->bi_end_io = tag_end_io;
  generic_make_request(bio);

  // w0 submits a1, b1 and b2, which are sorted to b1, b2, a1 because B is another queue. b1 then
  // submits c1 and b3, which go ahead of the older ones: c1, b3, b2, a1.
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

// By the time a request function runs, the sector must be relative to the whole disk and the
// partition number cleared.
blk_qc_t record_fn(struct request_queue *q, struct bio *bio) {
  EXPECT_EQ(0, bio->bi_partno);
  seen_sector = bio->bi_iter.bi_sector;
  seen_opf = bio->bi_opf;
  seen_count++;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// Partition 1 covers sectors 100 to 299 and partition 2 covers 300 to 399 of a disk with 1000
// sectors.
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
  // Pairs on both sides of a limit: in partition 1, 192 + 8 = 200 just fits and becomes 292, while
  // 193 is one too far. The start near the top of sector_t would wrap to 5 if the length were
  // added. Partition 3 has a number but was not created, and the empty flush is not checked for
  // its end.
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
    // With a write cache the flush must reach the request function; without one it would be ended
    // before.
    blk_queue_write_cache(t.q, true, false);
    generic_make_request(make_bio(t.disk, c.partno, c.sector, c.sectors, opf, pg, &r));
    SCOPED_TRACE(testing::Message() << "part " << (int)c.partno << " sector " << c.sector);
    EXPECT_EQ(1, r.ended.load());
    EXPECT_EQ(c.status, r.status.load());
    EXPECT_EQ(c.expect_seen >= 0 ? 1 : 0, seen_count);
    // A missing partition also fails with an I/O error but is not logged as an access beyond the
    // end, hence the exception for partition 3.
    if (c.expect_seen >= 0) {
      EXPECT_EQ((sector_t)c.expect_seen, seen_sector);
    } else if (c.partno != 3) {
      EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "attempt to access beyond end of device\n"));
    }
  }
  __free_pages(pg, 1);
  destroy_disk(t);
}

// Shows which operations reach the driver, and with which flags, depending on what the queue
// offers.
TEST(GenericMakeRequest, OperationChecks) {
  test_disk t = make_disk(record_fn, 32, 1, 1000, "tpb");
  blk_queue_flag_set(QUEUE_FLAG_SECERASE, t.q);
  struct page *pg = alloc_page(GFP_KERNEL);
  // opf_seen is compared only when the bio reaches the request function, since seen_opf otherwise
  // still holds an earlier value.
  struct op_case {
    unsigned int opf;
    unsigned int sectors;
    bool write_cache, discard;
    bool reached;
    unsigned int opf_seen;
    blk_status_t status;
  };
  // The first three rows cover the cache: with it an empty flush is passed on, without it the
  // flush ends at once with success, and a FUA write arrives as a plain write.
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
    // Operations numbered above REQ_OP_WRITE get a length but no page.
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

// ---- Removal ----

struct bio *stashed;
// Acts as a driver with I/O outstanding: it returns without ending the bio, which the test does
// later.
blk_qc_t stash_fn(struct request_queue *q, struct bio *bio) {
  stashed = bio;
  return BLK_QC_T_NONE;
}

std::string end_disk_name;
// Reads the disk through the bio at completion, which works after removal only because the bio
// pins its disk.
void name_end_io(struct bio *bio) {
  end_disk_name = bio->bi_disk->disk_name;
  result_end_io(bio);
}

// Covers I/O that outlives the disk three ways: a bio the driver still holds, the same bio sent
// again, and a bio sent through a partition's block device.
TEST(Disk, DeletedDiskFailsIoWithoutTouchingFreedMemory) {
  long base = platform_bios_in_use();
  // A bio the driver still has when its disk goes away.
  test_disk t = make_disk(stash_fn, 48, 1, 100, "tdel");
  bio_result held;
  struct bio *bio = make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &held);
  bio->bi_end_io = name_end_io;
  bio_get(bio);  // kept for a resubmission after the disk is gone
  submit_bio(bio);
  ASSERT_EQ(bio, stashed);
  // Read now because the disk may not be used through `t` after it is destroyed.
  dev_t dev = disk_devt(t.disk);
  // Does not wait for the stashed bio: cleanup waits for bios inside the request function, and
  // this one has already come out.
  destroy_disk(t);
  EXPECT_EQ(nullptr, bdget(dev));
  // result_end_io drops one reference here; the one from bio_get keeps the bio for the second
  // submission.
  bio_endio(stashed);
  EXPECT_EQ("tdel", end_disk_name);
  bio_result again;
  bio->bi_private = &again;
  bio->bi_end_io = result_end_io;
  // The pin from the first submission still keeps the disk's memory, and since the disk is not up
  // the checks end the bio with an error.
  submit_bio(bio);
  EXPECT_EQ(BLK_STS_IOERR, again.status.load());

  // A block device held across the removal.
  t = make_disk(end_ok_fn, 48, 4, 100, "tdel", {{10, 20}});
  struct block_device *part = bdget(MKDEV(test_major, 49));
  ASSERT_NE(nullptr, part);
  destroy_disk(t);
  int partno;
  EXPECT_EQ(nullptr, get_gendisk(MKDEV(test_major, 49), &partno));
  EXPECT_EQ(nullptr, bdget(MKDEV(test_major, 49)));
  // blkdev_get drops the reference it is given when it fails, so it gets an extra one and `part`
  // stays valid.
  EXPECT_EQ(-ENXIO, blkdev_get(bdgrab(part), FMODE_READ, nullptr));
  bio_result late;
  // Starts without a disk; bio_set_dev fills in the disk and partition from the block device.
  bio = make_bio(nullptr, 0, 0, 1, REQ_OP_WRITE, nullptr, &late);
  bio_set_dev(bio, part);
  submit_bio(bio);
  EXPECT_EQ(1, late.ended.load());
  EXPECT_EQ(BLK_STS_IOERR, late.status.load());
  bdput(part);
  EXPECT_EQ(base, platform_bios_in_use());
}

// blocking_fn signals the first when a bio is inside and waits for the second before it leaves, so
// a test can hold a bio there for as long as it needs.
struct completion inside_entered, inside_release;
std::atomic<bool> inside_left;

// inside_left is set before the function returns, so a cleanup or freeze that finishes too early
// would see it still false.
blk_qc_t blocking_fn(struct request_queue *q, struct bio *bio) {
  complete(&inside_entered);
  wait_for_completion(&inside_release);
  inside_left = true;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// One thread sits inside the request function while another cleans up the queue; the cleanup may
// finish only after the first has left.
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
  // Waits for the dying flag so that the next bio is certain to meet a dying queue.
  while (!blk_queue_dying(t.q))
    sched_yield();
  bio_result late;
  submit_bio(make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &late));
  // Refused at once rather than blocked, although the first bio is still inside.
  EXPECT_EQ(BLK_STS_IOERR, late.status.load());
  complete(&inside_release);
  submitter.join();
  cleaner.join();
  EXPECT_TRUE(left_when_cleaned);
  EXPECT_EQ(1, first.ended.load());
  EXPECT_EQ(BLK_STS_OK, first.status.load());
  // The queue can still be read here because the added disk holds a reference on it.
  EXPECT_TRUE(blk_queue_dead(t.q));
  // destroy_disk is not used because the queue has already been cleaned up, and its creator's
  // reference may be dropped only once.
  del_gendisk(t.disk);
  put_disk(t.disk);
}

std::atomic<long> via_replacement;
// Counts the bios that reach the function installed during the freeze.
blk_qc_t replacement_fn(struct request_queue *q, struct bio *bio) {
  via_replacement++;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// The freeze that lets a request function be replaced: it waits for the bio inside the old
// function, and a bio submitted meanwhile waits outside and then meets the new one.
TEST(Disk, FreezeWaitsForBiosInsideAndHoldsNewOnesUntilUnfrozen) {
  test_disk t = make_disk(blocking_fn, 66, 1, 100, "tfrz");
  // Both completions are shared with the cleanup test, so they start afresh here.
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
  // Once the freezer sleeps, the freeze is in force and waiting for the first bio, so the next
  // submission is sure to find the queue frozen.
  freezer.wait_until_sleeping();
  kernel_thread late([&] { submit_bio(make_bio(t.disk, 0, 0, 0, REQ_OP_READ, nullptr, &held)); });
  // This thread sleeps in blk_queue_enter, before any request function has been chosen for its
  // bio.
  late.wait_until_sleeping();
  EXPECT_FALSE(frozen.load());
  complete(&inside_release);
  submitter.join();
  freezer.join();
  EXPECT_TRUE(left_when_frozen);
  // The freeze is complete, but the second bio must still be waiting outside.
  EXPECT_EQ(0, held.ended.load());
  unsigned long flags;
  spin_lock_irqsave(t.q->queue_lock, flags);
  // Assigned directly under the queue lock, since blk_queue_make_request would also reset the
  // limits.
  t.q->make_request_fn = replacement_fn;
  spin_unlock_irqrestore(t.q->queue_lock, flags);
  // Brings the freeze depth to 0 and wakes the waiting submitter, whose bio then picks up the new
  // function.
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
  // Must stay the first member, because pointers to it are cast to the whole struct. The rest is
  // zeroed by blk_check_plugged, which leaves an empty bio list.
  struct blk_plug_cb cb;
  struct bio_list bios;
};
std::vector<struct bio *> plug_ended;
int plug_flushes;

// Ends the held bios in the order they arrived. The struct itself is freed by blk_flush_plug after
// this returns.
void held_unplug(struct blk_plug_cb *cb, bool from_schedule) {
  struct bio *bio;
  plug_flushes++;
  while ((bio = bio_list_pop(&((struct held_bios *)cb)->bios)) != nullptr) {
    plug_ended.push_back(bio);
    bio_endio(bio);
  }
}

// The queue serves as the key, so all bios for one queue under one plug share an entry. Without a
// plug there is no entry and the bio ends at once.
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
// The bio handed back is only queued, and the submission loop calls this function with it again
// after the return.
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
  // The whole burst is still held, since nothing has slept or finished the plug.
  EXPECT_TRUE(plug_ended.empty());
  blk_finish_plug(&plug);
  // All three are ended by a single flush, in submission order.
  EXPECT_EQ(plug_ended, sent);
  EXPECT_EQ(plug_flushes, 1);

  // Sleeping on a held bio starts it: the wait ends.
  blk_start_plug(&plug);
  bio_result waited;
  struct bio *bio = make_bio(held.disk, 0, 0, 0, REQ_OP_READ, nullptr, &waited);
  // submit_bio_wait replaces the end handler, so result_end_io does not run and the test puts the
  // bio itself.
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
  // deferring_fn gives its bio back until this one has ended.
  awaited = &dependency;
  deferrals = 0;
  submit_bio(make_bio(held.disk, 0, 0, 0, REQ_OP_READ, nullptr, &dependency));
  submit_bio(make_bio(deferring.disk, 0, 0, 0, REQ_OP_READ, nullptr, &deferred));
  EXPECT_EQ(dependency.ended.load(), 1);
  EXPECT_EQ(deferred.ended.load(), 1);
  // The first call finds the dependency still held and yields, which flushes the plug and ends it.
  // The second call finds it ended, so there is one deferral.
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
// With second_fn, counts which function handled a bio; the two counts together must equal the
// number of bios sent.
blk_qc_t first_fn(struct request_queue *q, struct bio *bio) {
  via_first++;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}
blk_qc_t second_fn(struct request_queue *q, struct bio *bio) {
  via_second++;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// Threads submit while the main thread keeps swapping the function. Each bio must be handled once,
// by whichever function was installed when it was read.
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
        // Only frees the bio, as the request functions do the counting.
        bio->bi_end_io = tag_end_io;
        submit_bio(bio);
      }
      running--;
    });
  int swaps = 0;
  while (running.load() > 0) {
    unsigned long flags;
    spin_lock_irqsave(t.q->queue_lock, flags);
    // Changed under the same lock that generic_make_request holds while reading the pointer.
    t.q->make_request_fn = t.q->make_request_fn == first_fn ? second_fn : first_fn;
    spin_unlock_irqrestore(t.q->queue_lock, flags);
    swaps++;
    sched_yield();
  }
  for (auto &th : threads)
    th.join();
  // 6 threads with 3000 bios each make 18000.
  EXPECT_EQ((long)nr_threads * per_thread, via_first + via_second);
  // The last swap is what the next bio meets.
  long before = via_second;
  struct bio *bio = bio_alloc(GFP_NOIO, 0);
  bio->bi_disk = t.disk;
  bio->bi_end_io = tag_end_io;
  submit_bio(bio);
  // The swaps start from first_fn, so an odd number leaves second_fn installed and its count goes
  // up by one; an even number leaves the count as it was.
  EXPECT_EQ(swaps % 2 ? before + 1 : before, via_second.load());
  destroy_disk(t);
  EXPECT_EQ(base, platform_bios_in_use());
}

// ---- Block devices ----

int opens, releases, open_error;
struct block_device *last_open;
// A failing open returns before it is counted, so `opens` covers successful ones only.
int count_open(struct block_device *bdev, fmode_t mode) {
  if (open_error)
    return open_error;
  opens++;
  last_open = bdev;
  return 0;
}
void count_release(struct gendisk *disk, fmode_t mode) {
  releases++;
}
const struct block_device_operations count_fops = {count_open, count_release, nullptr, nullptr,
                                                   nullptr};

// Follows one disk and its partition through lookup, naming, open and close counts, a failed open,
// exclusive holders and block sizes.
TEST(BlockDevice, LookupOpenAndClose) {
  test_disk t = make_disk(end_ok_fn, 96, 4, 1000, "tbd", {{100, 200}});
  t.disk->fops = &count_fops;
  opens = releases = open_error = 0;
  dev_t whole_dev = MKDEV(test_major, 96), part_dev = MKDEV(test_major, 97);

  struct block_device *whole = bdget(whole_dev);
  ASSERT_NE(nullptr, whole);
  // The second lookup returns the same object with one more reference, which the bdput below gives
  // back.
  EXPECT_EQ(whole, bdget(whole_dev));
  bdput(whole);
  EXPECT_EQ(nullptr, bdget(MKDEV(test_major, 98)));  // no partition 2
  struct block_device *part = bdget(part_dev);
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(whole, whole->bd_contains);
  EXPECT_EQ(whole, part->bd_contains);
  EXPECT_EQ(t.disk, part->bd_disk);
  EXPECT_EQ(1, part->bd_partno);
  EXPECT_EQ(100u, part->bd_part->start_sect);
  EXPECT_EQ(200u, part->bd_part->nr_sects);
  // bdget_disk also returns a counted reference, so it is dropped again at once.
  EXPECT_EQ(part, bdget_disk(t.disk, 1));
  bdput(part);
  char name[BDEVNAME_SIZE];
  EXPECT_STREQ("tbd1", bdevname(part, name));
  int partno = -1;
  struct gendisk *found = get_gendisk(part_dev, &partno);
  EXPECT_EQ(t.disk, found);
  EXPECT_EQ(1, partno);
  put_disk(found);

  // A partition's first open opens the whole disk; the whole disk's open runs every time.
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ, nullptr));
  EXPECT_EQ(1, opens);
  EXPECT_EQ(whole, last_open);
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ, nullptr));
  // Unchanged, because a partition that is already open does not open the whole disk again.
  EXPECT_EQ(1, opens);
  EXPECT_EQ(0, blkdev_get(bdgrab(whole), FMODE_READ, nullptr));
  EXPECT_EQ(2, opens);
  blkdev_put(part, FMODE_READ);
  // The partition is still open once, so the whole disk has not been closed yet.
  EXPECT_EQ(0, releases);
  blkdev_put(part, FMODE_READ);
  // The last close of the partition closes the whole disk, and the driver's release runs although
  // the disk is also open in its own right.
  EXPECT_EQ(1, releases);
  blkdev_put(whole, FMODE_READ);
  EXPECT_EQ(2, releases);

  // A failed open returns the driver's error and drops the caller's reference.
  int refs = atomic_read(&whole->bd_refs);
  open_error = -EPERM;
  EXPECT_EQ(-EPERM, blkdev_get(bdgrab(whole), FMODE_READ, nullptr));
  EXPECT_EQ(refs, atomic_read(&whole->bd_refs));
  struct block_device *err = blkdev_get_by_dev(whole_dev, FMODE_READ, nullptr);
  EXPECT_EQ(-EPERM, PTR_ERR(err));
  open_error = 0;

  // Exclusive holders.
  int holder_a, holder_b;
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_a));
  EXPECT_EQ(-EBUSY, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_b));
  // Nobody holds the whole disk itself, but the claim on its partition has marked it, and that
  // refuses an exclusive open.
  EXPECT_EQ(-EBUSY, blkdev_get(bdgrab(whole), FMODE_READ | FMODE_EXCL, &holder_b));
  // The same holder may claim twice and then has to close twice before holder_b can get in.
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_a));
  blkdev_put(part, FMODE_READ | FMODE_EXCL);
  blkdev_put(part, FMODE_READ | FMODE_EXCL);
  EXPECT_EQ(0, blkdev_get(bdgrab(part), FMODE_READ | FMODE_EXCL, &holder_b));
  blkdev_put(part, FMODE_READ | FMODE_EXCL);

  // 1536 lies within the range but is not a power of two.
  EXPECT_EQ(-EINVAL, set_blocksize(part, 1024 + 512));
  EXPECT_EQ(0, set_blocksize(part, 4096));
  EXPECT_EQ(4096u, part->bd_block_size);

  bdput(part);
  bdput(whole);
  destroy_disk(t);
  // The number is no longer registered, so the lookup itself fails.
  EXPECT_EQ(-ENXIO, PTR_ERR(blkdev_get_by_dev(whole_dev, FMODE_READ, nullptr)));
}

// Threads look up and drop block devices while the disk is removed. A lookup must give either a
// usable device or null.
TEST(BlockDevice, LookupsRacingWithRemoval) {
  constexpr int nr_threads = 8;
  for (int round = 0; round < 10; round++) {
    test_disk t = make_disk(end_ok_fn, 112, 4, 1000, "trace", {{0, 500}, {500, 500}});
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < nr_threads; i++)
      threads.emplace_back([&, i] {
        // The threads share out minors 112 to 114: the whole disk and its two partitions.
        dev_t dev = MKDEV(test_major, 112 + i % 3);
        started++;
        // Ends when the number has disappeared, so the thread can be joined only after del_gendisk
        // has taken effect.
        for (;;) {
          struct block_device *bdev = bdget(dev);
          if (!bdev)
            break;
          EXPECT_EQ(0, strcmp("trace", bdev->bd_disk->disk_name));
          EXPECT_EQ(i % 3, bdev->bd_partno);
          bdput(bdev);
        }
      });
    // Removal begins only when all threads are running, so that the two really overlap.
    while (started.load() < nr_threads)
      sched_yield();
    destroy_disk(t);
    for (auto &th : threads)
      th.join();
    EXPECT_EQ(nullptr, bdget(MKDEV(test_major, 112)));
  }
}

// The disk is never added and has no queue, which add_partition does not need.
TEST(BlockDevice, PartitionsMustFitAndNotOverlap) {
  struct gendisk *disk = alloc_disk(4);
  set_capacity(disk, 1000);
  struct part_case {
    int partno;
    sector_t start, len;
    long err;
  };
  // The rows run in order and build on each other. Sectors 0 to 499 are taken by the first, so 400
  // with 200 sectors collides; 500 with 501 ends at 1001, beyond 1000, while 500 with 500 just
  // fits. With 4 minors the valid numbers are 1 to 3.
  const part_case cases[] = {
      {1, 0, 500, 0},   {1, 600, 100, -EBUSY}, {2, 400, 200, -EBUSY}, {2, 500, 501, -EINVAL},
      {2, 500, 500, 0}, {0, 0, 10, -EINVAL},   {4, 0, 10, -EINVAL},   {3, 10, 0, -EINVAL},
  };
  for (const part_case &c : cases) {
    struct hd_struct *part = add_partition(disk, c.partno, c.start, c.len);
    EXPECT_EQ(c.err, IS_ERR(part) ? PTR_ERR(part) : 0) << c.partno << " " << c.start;
  }
  EXPECT_EQ(500u, disk_get_part(disk, 2)->start_sect);
  // Drops the only reference, which frees the disk together with its partitions.
  put_disk(disk);
}

// ---- Majors ----

TEST(Majors, RegisterAndUnregister) {
  char buf[32];
  EXPECT_EQ(0, register_blkdev(test_major, "alpha"));
  EXPECT_EQ(-EBUSY, register_blkdev(test_major, "beta"));
  // 0 asks for any free major, and the result is the number itself, unlike the 0 returned for a
  // fixed one.
  int dynamic = register_blkdev(0, "dyn");
  EXPECT_GE(dynamic, 1);
  EXPECT_LE(dynamic, 254);
  EXPECT_NE((int)test_major, dynamic);
  EXPECT_STREQ("dyn", blkdev_major_name((unsigned int)dynamic, buf, sizeof(buf)));
  EXPECT_EQ(-EINVAL, register_blkdev(BLKDEV_MAJOR_MAX, "big"));
  klog_clear();
  unregister_blkdev(test_major, "beta");  // not its name: ignored
  EXPECT_EQ(
      1u, klog_count(LOGLEVEL_WARNING, "unregister_blkdev: major 240 is not registered as beta\n"));
  // The mismatched unregister must have left the entry in place.
  EXPECT_STREQ("alpha", blkdev_major_name(test_major, buf, sizeof(buf)));
  unregister_blkdev(test_major, "alpha");
  EXPECT_EQ(nullptr, blkdev_major_name(test_major, buf, sizeof(buf)));
  // The major is free again after its owner released it, so the name refused earlier now succeeds.
  EXPECT_EQ(0, register_blkdev(test_major, "beta"));
  unregister_blkdev(test_major, "beta");
  unregister_blkdev((unsigned int)dynamic, "dyn");
}

// ---- Limits ----

TEST(Queue, LimitSettersKeepMinimums) {
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  blk_queue_make_request(q, end_ok_fn);
  EXPECT_EQ((unsigned int)BLK_SAFE_MAX_SECTORS, queue_max_sectors(q));
  EXPECT_EQ(BLK_MAX_SEGMENTS, queue_max_segments(q));
  EXPECT_EQ(511u, queue_dma_alignment(q));
  klog_clear();
  // 8 sectors are 4096 bytes, exactly one page and so the smallest value taken as it is; the 4
  // below is raised to 8.
  blk_queue_max_hw_sectors(q, 8);
  EXPECT_EQ(8u, queue_max_hw_sectors(q));
  EXPECT_EQ(8u, queue_max_sectors(q));
  blk_queue_max_hw_sectors(q, 4);
  EXPECT_EQ(8u, queue_max_hw_sectors(q));
  EXPECT_TRUE(klog_contains(LOGLEVEL_INFO, "blk_queue_max_hw_sectors: set to minimum 8\n"));
  // Above the default cap, so the limit for requests stays at BLK_DEF_MAX_SECTORS.
  blk_queue_max_hw_sectors(q, 100000);
  EXPECT_EQ((unsigned int)BLK_DEF_MAX_SECTORS, queue_max_sectors(q));
  blk_queue_max_segments(q, 0);
  EXPECT_EQ(1, queue_max_segments(q));
  blk_queue_max_segment_size(q, 512);
  EXPECT_EQ(PAGE_SIZE, queue_max_segment_size(q));
  // Too small a mask, so it is raised to that of one page.
  blk_queue_segment_boundary(q, 1);
  EXPECT_EQ(PAGE_SIZE - 1, q->limits.seg_boundary_mask);
  blk_queue_virt_boundary(q, 4095);
  blk_queue_dma_alignment(q, 4095);
  EXPECT_EQ(4095u, q->limits.virt_boundary_mask);
  EXPECT_EQ(4095u, queue_dma_alignment(q));
  // The physical size was still 512 and has to follow the logical size upwards.
  blk_queue_logical_block_size(q, 4096);
  EXPECT_EQ(4096u, queue_physical_block_size(q));
  blk_cleanup_queue(q);
}

}  // namespace

/*
 * Sends messages through printk and checks what reaches the ring and the echo stream. Both are
 * shared by the whole process, so the tests that count all entries clear the ring first, and the
 * echo test turns the echo off before it closes its stream.
 */
#include "platform/printk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Printk, LevelsAndTextReachTheRing) {
  klog_clear();
  printk(KERN_ERR "%s: ERROR: Could not register char device.\n", "snx");
  printk(KERN_INFO "%s: INFO: snx driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", "snx", 4, 18, 414,
         152, 8192);
  printk("no level\n");
  EXPECT_TRUE(klog_contains(LOGLEVEL_ERR, "snx: ERROR: Could not register char device.\n"));
  EXPECT_FALSE(klog_contains(LOGLEVEL_INFO, "snx: ERROR: Could not register char device.\n"));
  EXPECT_TRUE(
      klog_contains(LOGLEVEL_INFO, "snx: INFO: snx driver loaded: 4.18.414 152, NR_CPUS: 8192\n"));
  EXPECT_TRUE(klog_contains(MESSAGE_LOGLEVEL_DEFAULT, "no level\n"));
  auto all = klog_read();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_LT(all[0].seq, all[1].seq);
}

TEST(Printk, EchoFromAChosenLevel) {
  char buf[256] = {};
  FILE *out = fmemopen(buf, sizeof(buf), "w");
  klog_set_echo(LOGLEVEL_ERR, out);
  // Level 6 is above the chosen 3, so this stays out of the stream; the next, at level 3, passes.
  printk(KERN_INFO "snx: INFO: quiet\n");
  printk(KERN_ERR "snx: ERROR: loud\n");
  klog_set_echo(-1, stderr);
  fclose(out);
  EXPECT_STREQ(buf, "snx: ERROR: loud\n");
}

TEST(Printk, ConcurrentWritersLoseNothing) {
  klog_clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++)
        printk(KERN_INFO "snx: INFO: %d %d\n", t, i);
    });
  for (auto &t : threads)
    t.join();
  // 8 threads times 200 messages make 1600, below the ring's 8192, so none is evicted.
  EXPECT_EQ(klog_read().size(), 1600u);
  EXPECT_EQ(klog_count(LOGLEVEL_INFO, "snx: INFO: 7 199\n"), 1u);
}

}  // namespace

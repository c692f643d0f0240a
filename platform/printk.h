// The kernel log: printk with KERN_ levels into a ring buffer that tests read and assert on,
// echoed to a stream from a chosen level up.
#ifndef SNX_PLATFORM_PRINTK_H
#define SNX_PLATFORM_PRINTK_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7
// The level of a message that names none.
#define MESSAGE_LOGLEVEL_DEFAULT 4

// May be called in any context, atomic ones included.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct klog_entry {
  int level;
  std::string text;  // without the level prefix, with its trailing newline
  unsigned long long seq;
};

// The newest messages (up to the ring's capacity), oldest first.
// Not in Linux 4.18: tests read, count and clear the log through these calls.
std::vector<klog_entry> klog_read();
void klog_clear();
// How many messages in the ring have exactly this level and text.
size_t klog_count(int level, std::string_view text);
static inline bool klog_contains(int level, std::string_view text) {
  return klog_count(level, text) > 0;
}
// Messages of this level or more urgent (a lower number) are also written to `out`;
// a negative level turns the echo off. SNX_LOG_ECHO=<level> in the environment sets it at start.
void klog_set_echo(int max_level, FILE *out);

#endif  // SNX_PLATFORM_PRINTK_H

// The progress display: on a terminal a bar redrawn in place; elsewhere a line every few
// seconds and a closing line; nothing at all when quiet.
#include "cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

// What was written to `f` so far.
std::string written(FILE *f) {
  // Returns all output since the start: after the flush ftell is the length, and reading it all
  // back leaves the position at the end for the next output.
  fflush(f);
  std::string text(ftell(f), '\0');
  rewind(f);
  text.resize(fread(text.data(), 1, text.size(), f));
  return text;
}

TEST(Progress, ALineEveryFewSecondsAndOneAtTheEnd) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  struct progress p;
  progress_begin(&p, "restore", 4 << 20, false, f);
  EXPECT_FALSE(p.tty);
  progress_update(&p, 1 << 20);
  EXPECT_EQ(written(f), "") << "too soon for a line";
  // Ten seconds into the step, the last line five seconds ago.
  p.started -= std::chrono::seconds(10);
  // Moving the times back replaces waiting. The first update below is due and resets last_shown,
  // so the second must print nothing.
  p.last_shown -= std::chrono::seconds(5);
  progress_update(&p, 2 << 20);
  progress_update(&p, 3 << 20);
  std::string text = written(f);
  // 2 MiB in 10 s is 204.8 KiB/s and leaves 10 s; 0:11 allows for a slow run.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex("restore: 2\\.0 MiB of 4\\.0 MiB \\(50%\\), 204\\.[0-9] KiB/s, 0:1[01] left\n")))
      << text;
  progress_end(&p);
  std::string last = written(f).substr(text.size());
  // 3 MiB in 10 s is 307.2 KiB/s; the update that printed nothing still counts.
  EXPECT_TRUE(std::regex_match(
      last, std::regex("restore: 3\\.0 MiB in 10\\.[0-9] s \\(30[0-9]\\.[0-9] KiB/s\\)\n")))
      << last;
  fclose(f);
}

TEST(Progress, ABarOnATerminalClearedAtTheEnd) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FILE *term = fdopen(slave, "w");
  ASSERT_NE(term, nullptr);
  // Reading must return at once when the terminal has no more output, or shown() would hang.
  fcntl(master, F_SETFL, O_NONBLOCK);
  // Takes what it reads, so each call returns only the output since the one before.
  auto shown = [&] {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;)
      text.append(buf, (size_t)n);
    return text;
  };
  struct progress p;
  progress_begin(&p, "backup", 4 << 20, false, term);
  EXPECT_TRUE(p.tty);
  p.started -= std::chrono::seconds(4);
  p.last_shown -= std::chrono::seconds(1);
  progress_update(&p, 1 << 20);
  std::string bar = shown();
  // 1 of 4 MiB in 4 s makes 6 of 24 cells and 256 KiB/s, which leaves 12 s for the other 3 MiB.
  EXPECT_TRUE(std::regex_match(
      bar, std::regex(R"(\r\x1b\[Kbackup \[#{6}\.{18}\] 1\.0 MiB of 4\.0 MiB \(25%\), )"
                      R"(25[0-9]\.[0-9] KiB/s, 0:1[12] left)")))
      << bar;
  progress_end(&p);
  EXPECT_EQ(shown(), "\r\x1b[K") << "the bar is cleared";
  fclose(term);
  close(master);
}

TEST(Progress, QuietShowsNothing) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  struct progress p;
  progress_begin(&p, "verify", 100, true, f);
  // A line is long overdue, so only quiet can hold it back.
  p.last_shown -= std::chrono::seconds(60);
  progress_update(&p, 50);
  progress_end(&p);
  EXPECT_EQ(written(f), "");
  fclose(f);
}

TEST(Progress, BytesAsAPersonReadsThem) {
  const struct {
    uint64_t bytes;
    const char *text;
  } cases[] = {{0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 KiB"},
               {1536, "1.5 KiB"}, {5ULL << 30, "5.0 GiB"}, {3ULL << 40, "3.0 TiB"}};
  for (const auto &c : cases)
    EXPECT_EQ(progress_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace

// What the machine's kernel asks of the export for a program's I/O on its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bridge/bridge_fixture.h"

namespace {

// The read system calls made by this process's threads ("self") or by the calling thread alone
// ("thread-self").
unsigned long long reads_made(const char *who) {
  std::ifstream in(std::string("/proc/") + who + "/io");
  std::string name;
  unsigned long long value;
  while (in >> name >> value)
    if (name == "syscr:")
      return value;
  return 0;
}

class ExportRequestsTest : public BridgeFixture {};

// A direct read of a file costs the export one request, served with one read of the image:
// the kernel does not ask for the file's attributes before each read as well.
TEST_F(ExportRequestsTest, ADirectReadIsOneRequest) {
  start_export();
  image_origin(16);
  constexpr int kReads = 256;
  int fd = open(file_of(origin_.dev).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  void *buf = aligned_alloc(4096, 4096);
  unsigned long long all = reads_made("self"), own = reads_made("thread-self");
  for (int i = 0; i < kReads; i++)
    ASSERT_EQ(pread(fd, buf, 4096, (off_t)i * 8192), 4096) << strerror(errno);
  // The export's threads' reads, not this thread's own.
  unsigned long long made = reads_made("self") - all - (reads_made("thread-self") - own);
  close(fd);
  free(buf);
  // One read of the connection for each request, one of the image for each read.
  EXPECT_GE(made, 2ULL * kReads);
  EXPECT_LT(made, 2ULL * kReads + kReads / 2) << "more than one request for each read";
}

}  // namespace

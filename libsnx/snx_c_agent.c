/* A backup agent in C, written against control/snxdriver.h and libsnx/snx.h alone: snapshots an
 * origin under writers, lends its worker, reads the snapshot device and checks it against the
 * data of the snapshot's moment, fetches the change records and checks they cover every write,
 * and stops.
 *
 *   snx_c_agent ORIGIN BLOCKS BACKING_BASE [untracked]
 *
 * Built with SNX_AGENT_PLAIN, it reaches the control device and the snapshot device as an
 * unmodified agent does, through open(2), ioctl(2), pread(2) and close(2) on /dev/snxdriver and
 * /dev/snx<N>, and runs under the libsnx shim (LD_PRELOAD); the origin it writes through libsnx
 * either way.
 *
 * ORIGIN is the origin's name ("sda"), BLOCKS its size in 4096-byte blocks. With "untracked"
 * the session tracks no changes and no records are fetched: the change-record queue is the
 * driver's one for all sessions, which a single agent fetches. The service is found
 * as libsnx finds it. Exit status 0 when every check held, 1 with the failure on stderr. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "control/snxdriver.h"
#include "libsnx/snx.h"

#ifdef SNX_AGENT_PLAIN
#include <sys/ioctl.h>
static int ctl_open(void) {
  return open("/dev/snxdriver", O_RDWR | O_CLOEXEC);
}
#define ctl_ioctl(h, code, record) ioctl((h), (code), (record))
#define ctl_close(h) close(h)
static int snap_open(int id) {
  char path[32];
  snprintf(path, sizeof(path), "/dev/snx%d", id);
  return open(path, O_RDONLY | O_CLOEXEC);
}
#define snap_pread(h, buf, count, offset) pread((h), (buf), (count), (offset))
#define snap_close(h) close(h)
#else
#define ctl_open snx_ctl_open
#define ctl_ioctl snx_ctl_ioctl
#define ctl_close snx_ctl_close
static int snap_open(int id) {
  char name[32];
  snprintf(name, sizeof(name), "snx%d", id);
  return snx_dev_open(snx_dev_number(name), O_RDONLY);
}
#define snap_pread snx_dev_pread
#define snap_close snx_dev_close
#endif

#define BLOCK 4096
#define WRITERS 2
#define WRITES_EACH 64
#define STAGING (1 << 20)

static int ctl;
static uint32_t origin;
static long blocks;
static _Atomic unsigned char *written; /* per block: 1 once a writer overwrote it */

static void fail(const char *what) {
  fprintf(stderr, "snx_c_agent: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void failx(const char *what) {
  fprintf(stderr, "snx_c_agent: %s\n", what);
  exit(1);
}

/* The origin's data of block b before the snapshot (generation 0) and after (1). */
static void pattern(unsigned char *buf, long b, int generation) {
  uint64_t x = (uint64_t)b * 0x9e3779b97f4a7c15ull + (uint64_t)generation * 0xbf58476d1ce4e5b9ull;
  for (int i = 0; i < BLOCK; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(buf + i, &x, 8);
  }
}

static void *aligned_block(size_t len) {
  void *p;
  if (posix_memalign(&p, BLOCK, len))
    failx("out of memory");
  return p;
}

struct worker {
  pthread_t thread;
  struct zt_thread_info ti;
  _Atomic pid_t tid;
  int result, error;
};

static void *run_worker(void *arg) {
  struct worker *w = arg;
  w->tid = (pid_t)syscall(SYS_gettid);
  w->result = ctl_ioctl(ctl, IOCTL_RUN_IO_THREAD, &w->ti);
  w->error = errno;
  return NULL;
}

static void *writer(void *arg) {
  unsigned int seed = (unsigned int)(uintptr_t)arg;
  unsigned char *buf = aligned_block(BLOCK);
  int dev = snx_dev_open(origin, O_RDWR);
  if (dev < 0)
    fail("opening the origin for a writer");
  for (int i = 0; i < WRITES_EACH; i++) {
    long b = rand_r(&seed) % blocks;
    pattern(buf, b, 1);
    written[b] = 1;
    if (snx_dev_pwrite(dev, buf, BLOCK, (off_t)b * BLOCK) != BLOCK)
      fail("writing the origin");
  }
  snx_dev_close(dev);
  free(buf);
  return NULL;
}

static void wait_for_comm(pid_t tid, const char *want) {
  char path[64], comm[32] = "";
  snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
  for (int i = 0; i < 500; i++) {
    FILE *f = fopen(path, "r");
    if (f) {
      if (!fgets(comm, sizeof(comm), f))
        comm[0] = 0;
      fclose(f);
    }
    comm[strcspn(comm, "\n")] = 0;
    if (!strcmp(comm, want))
      return;
    usleep(10000);
  }
  fprintf(stderr, "snx_c_agent: the worker's name is \"%s\", not \"%s\"\n", comm, want);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 4 && !(argc == 5 && !strcmp(argv[4], "untracked"))) {
    fprintf(stderr, "usage: snx_c_agent ORIGIN BLOCKS BACKING_BASE [untracked]\n");
    return 2;
  }
  int tracked = argc == 4;
  origin = snx_dev_number(argv[1]);
  blocks = atol(argv[2]);
  if (!origin || blocks <= 0)
    failx("bad origin or size");
  written = calloc((size_t)blocks, 1);
  unsigned char *buf = aligned_block(BLOCK), *want = aligned_block(BLOCK);

  int dev = snx_dev_open(origin, O_RDWR);
  if (dev < 0)
    fail("opening the origin");
  for (long b = 0; b < blocks; b++) {
    pattern(buf, b, 0);
    if (snx_dev_pwrite(dev, buf, BLOCK, (off_t)b * BLOCK) != BLOCK)
      fail("filling the origin");
  }
  if (snx_dev_flush(dev))
    fail("flushing the origin");
  snx_dev_close(dev);

  ctl = ctl_open();
  if (ctl < 0)
    fail("opening the control device");
  struct snap_shot_request *ssr = calloc(1, sizeof(*ssr));
  ssr->major = (int32_t)(origin >> 20);
  ssr->minor = (int32_t)(origin & 0xfffff);
  ssr->mode = USER_SPACE_FILE | (tracked ? CHANGE_TRACKING : 0);
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", argv[3]);
  if (ctl_ioctl(ctl, IOCTL_START_SX2, ssr))
    fail("StartSX2");
  int id = ssr->id;
  char backing[SNX_PATH_LEN + 16];
  snprintf(backing, sizeof(backing), SNX_BACKING_FILE_FMT, argv[3], id);
  int backing_fd = open(backing, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (backing_fd < 0)
    fail("opening the backing file");

  struct worker w = {0};
  void *staging = mmap(NULL, STAGING, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (staging == MAP_FAILED)
    fail("mapping the staging buffer");
  w.ti.id = 0;
  w.ti.session_id = id;
  w.ti.file_fd = backing_fd;
  w.ti.buffer_size = STAGING;
  w.ti.user_addr = (uintptr_t)staging;
  if (pthread_create(&w.thread, NULL, run_worker, &w))
    failx("starting the worker");
  struct snap_shot_request *wait = calloc(1, sizeof(*wait));
  wait->id = id;
  if (ctl_ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, wait) < 0)
    fail("ThreadWaitTimeout");

  /* What the worker did to its task shows on the real thread. */
  while (!w.tid)
    usleep(1000);
  char name[16];
  snprintf(name, sizeof(name), "snx_io/%d/0", id);
  wait_for_comm(w.tid, name);
  /* The name comes first, the nice value and the signal actions right after it. */
  int nice = 0;
  struct sigaction sa = {0};
  for (int i = 0; i < 500; i++) {
    nice = getpriority(PRIO_PROCESS, (id_t)w.tid);
    sigaction(SIGUSR1, NULL, &sa);
    if (nice == -19 && sa.sa_handler == SIG_IGN)
      break;
    usleep(10000);
  }
  if (nice != -19)
    failx("the worker's nice value is not -19");
  if (sa.sa_handler != SIG_IGN)
    failx("the process's signals are not ignored");

  pthread_t writers[WRITERS];
  for (int i = 0; i < WRITERS; i++)
    pthread_create(&writers[i], NULL, writer, (void *)(uintptr_t)(i + 1));

  int snap = snap_open(id);
  if (snap < 0)
    fail("opening the snapshot device");
  for (long b = 0; b < blocks; b++) {
    if (snap_pread(snap, buf, BLOCK, (off_t)b * BLOCK) != BLOCK)
      fail("reading the snapshot device");
    pattern(want, b, 0);
    if (memcmp(buf, want, BLOCK)) {
      fprintf(stderr, "snx_c_agent: snapshot block %ld differs from the snapshot's moment\n", b);
      return 1;
    }
  }
  snap_close(snap);
  for (int i = 0; i < WRITERS; i++)
    pthread_join(writers[i], NULL);

  /* Every block written since the snapshot is in a change record. */
  unsigned char *covered = calloc((size_t)blocks, 1);
  struct change_record_usr_v2 *cru = calloc(256, sizeof(*cru));
  struct change_recrod_request_v2 crr = {.tracking = 1};
  while (tracked) {
    if (ctl_ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, NULL) < 0)
      fail("UnblockChangeRecords");
    memset(&crr, 0, sizeof(crr));
    crr.size = 256;
    crr.cru = cru;
    int n = ctl_ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, &crr);
    if (n < 0)
      fail("GetChangedRecordsV2");
    for (int i = 0; i < n; i++) {
      if (cru[i].major != (origin >> 20) || cru[i].minor != (origin & 0xfffff))
        continue;
      for (uint64_t s = cru[i].start_sector; s < cru[i].start_sector + cru[i].num_sectors; s += 8)
        if (s / 8 < (uint64_t)blocks)
          covered[s / 8] = 1;
    }
    if (crr.inqueue <= 0)
      break;
  }
  for (long b = 0; b < blocks && tracked; b++)
    if (written[b] && !covered[b]) {
      fprintf(stderr, "snx_c_agent: block %ld was written but is in no change record\n", b);
      return 1;
    }
  if (!crr.tracking)
    failx("tracking reported broken");

  memset(ssr, 0, sizeof(*ssr));
  ssr->id = id;
  if (ctl_ioctl(ctl, IOCTL_STOP_SX, ssr))
    fail("StopSX");
  pthread_join(w.thread, NULL);
  if (w.result != 0) {
    errno = w.error;
    fail("RunIOThread");
  }
  if (ctl_close(ctl))
    fail("closing the control device");
  close(backing_fd);
  unlink(backing);
  munmap(staging, STAGING);
  free(cru);
  free(covered);
  free(wait);
  free(ssr);
  free(want);
  free(buf);
  free((void *)written);
  printf("snx_c_agent: snapshot snx%d verified, %ld blocks\n", id, blocks);
  return 0;
}

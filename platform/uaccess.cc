#include "platform/uaccess.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sched.h"

// The sanitizers watch every fault and every access themselves: their builds keep the kernel's
// cross-address-space copy, so that each copy is still seen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UACCESS_DIRECT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UACCESS_DIRECT 0
#endif
#endif
#ifndef UACCESS_DIRECT
#define UACCESS_DIRECT 1
#endif

namespace {

enum copy_dir { FROM_USER, TO_USER, CLEAR_USER };

// Moves up to n bytes between `local` and the user range at `user` of the process of `mm`;
// returns how many moved before the first unreachable page. A process that has exited is
// unreachable, and bytes read as it exits are not counted: they may be another process's that
// took its id over.
unsigned long vm_transfer(const struct mm_struct *mm, copy_dir dir, void *local, unsigned long user,
                          unsigned long n) {
  unsigned long done = 0;
  while (done < n && host_process_alive(mm->pid, mm->pidfd)) {
    struct iovec liov = {(char *)local + done, n - done};
    struct iovec riov = {(void *)(user + done), n - done};
    ssize_t moved = dir == FROM_USER ? process_vm_readv(mm->pid, &liov, 1, &riov, 1, 0)
                                     : process_vm_writev(mm->pid, &liov, 1, &riov, 1, 0);
    if (moved < 0 && errno == EINTR)
      continue;
    if (moved <= 0 || (dir == FROM_USER && !host_process_alive(mm->pid, mm->pidfd)))
      break;
    done += (unsigned long)moved;
  }
  return done;
}

#if UACCESS_DIRECT

// What the fault handler needs to turn a fault in a copy into its end: the page being copied,
// and where to go back to. Only its own thread (and that thread's signal handler) touches it.
struct copy_marker {
  sigjmp_buf resume;
  unsigned long page;  // the user page of the piece being copied
  // Or, for a guarded copy, the two ranges [lo, hi) it reads and writes (empty otherwise).
  unsigned long lo[2], hi[2];
  volatile bool active;  // a piece is being copied
  bool mask_checked;     // the thread's signal mask was looked at
  bool faults_blocked;   // ... and blocks SIGSEGV or SIGBUS
};

thread_local copy_marker tls_marker;

// The handlers found when ours went in; faults outside a copy go on to them.
struct sigaction prev_segv, prev_bus;

// This process, as the task registry knows it: set once, as the registry's own record is.
pid_t own_pid;

constexpr unsigned long page_mask = ~(PAGE_SIZE - 1);

void pass_on(int sig, siginfo_t *info, void *uctx) {
  const struct sigaction *prev = sig == SIGBUS ? &prev_bus : &prev_segv;
  if (prev->sa_flags & SA_SIGINFO) {
    prev->sa_sigaction(sig, info, uctx);
    return;
  }
  if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
    prev->sa_handler(sig);
    return;
  }
  // Only a sent signal can be ignored; a fault ignored kills as the default does.
  if (prev->sa_handler == SIG_IGN && info->si_code == SI_USER)
    return;
  signal(sig, SIG_DFL);
  raise(sig);
}

bool in_copy(const copy_marker *m, unsigned long addr) {
  if ((addr & page_mask) == m->page)
    return true;
  for (int i = 0; i < 2; i++) {
    if (addr >= m->lo[i] && addr < m->hi[i])
      return true;
  }
  return false;
}

void copy_fault(int sig, siginfo_t *info, void *uctx) {
  copy_marker *m = &tls_marker;
  if (m->active && info->si_code > 0 && in_copy(m, (unsigned long)info->si_addr)) {
    m->active = false;
    siglongjmp(m->resume, 1);
  }
  pass_on(sig, info, uctx);
}

// SA_NODEFER: the jump out of the handler skips the return that would unblock the signal again.
// SA_ONSTACK: a handler passed on to may need the thread's alternate stack (a stack overflow).
void install_handler() {
  static const bool installed = [] {
    own_pid = getpid();
    struct sigaction sa = {};
    sa.sa_sigaction = copy_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &prev_segv);
    sigaction(SIGBUS, &sa, &prev_bus);
    return true;
  }();
  (void)installed;
}

// Whether the calling thread can take a fault in a copy: one that blocks SIGSEGV or SIGBUS
// would be killed by it. Looked at once per thread.
bool faults_deliverable() {
  copy_marker *m = &tls_marker;
  if (!m->mask_checked) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    m->faults_blocked = sigismember(&mask, SIGSEGV) || sigismember(&mask, SIGBUS);
    m->mask_checked = true;
  }
  return !m->faults_blocked;
}

// The copy through this process's own mapping, a page at a time so that a fault ends it with
// exactly the bytes of the pages before. Returns how many bytes moved.
unsigned long direct_transfer(copy_dir dir, void *local, unsigned long user, unsigned long n) {
  copy_marker *m = &tls_marker;
  volatile unsigned long done = 0;
  if (sigsetjmp(m->resume, 0))
    return done;
  while (done < n) {
    unsigned long at = user + done;
    unsigned long piece = min_t(unsigned long, n - done, PAGE_SIZE - (at & (PAGE_SIZE - 1)));
    m->page = at & page_mask;
    m->active = true;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (dir == FROM_USER)
      memcpy((char *)local + done, (const void *)at, piece);
    else if (dir == TO_USER)
      memcpy((void *)at, (const char *)local + done, piece);
    else
      memset((void *)at, 0, piece);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    m->active = false;
    done = done + piece;
  }
  return done;
}

bool direct_reach(const struct mm_struct *mm) {
  install_handler();
  return mm->pid == own_pid && faults_deliverable();
}

// The whole copy under one mark: its caller redoes the work another way after a fault, so the
// bytes moved before it do not matter.
bool guarded_transfer(void *dst, const void *src, size_t n) {
  copy_marker *m = &tls_marker;
  if (sigsetjmp(m->resume, 0)) {
    m->lo[0] = m->hi[0] = m->lo[1] = m->hi[1] = 0;
    return false;
  }
  // Unaligned: never the page of a fault.
  m->page = 1;
  m->lo[0] = (unsigned long)src;
  m->hi[0] = (unsigned long)src + n;
  m->lo[1] = (unsigned long)dst;
  m->hi[1] = (unsigned long)dst + n;
  m->active = true;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  memcpy(dst, src, n);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  m->active = false;
  m->lo[0] = m->hi[0] = m->lo[1] = m->hi[1] = 0;
  return true;
}

#endif  // UACCESS_DIRECT

// Moves up to n bytes between `local` and the user range at `user` of the current task's
// process; returns how many moved before the first unreachable page.
unsigned long user_transfer(copy_dir dir, void *local, unsigned long user, unsigned long n) {
  struct mm_struct *mm = current->mm;
  if (!mm || !__access_ok((const void __user *)user, n))
    return 0;
#if UACCESS_DIRECT
  if (direct_reach(mm))
    return direct_transfer(dir, local, user, n);
#endif
  if (dir != CLEAR_USER)
    return vm_transfer(mm, dir, local, user, n);
  static const char zeroes[PAGE_SIZE] = {};
  unsigned long done = 0;
  while (done < n) {
    unsigned long chunk = min_t(unsigned long, n - done, sizeof(zeroes));
    unsigned long moved = vm_transfer(mm, TO_USER, (void *)zeroes, user + done, chunk);
    done += moved;
    if (moved < chunk)
      break;
  }
  return done;
}

}  // namespace

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n,
                             SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  unsigned long done = user_transfer(FROM_USER, to, (unsigned long)from, n);
  if (done < n)
    memset((char *)to + done, 0, n - done);
  return n - done;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  return n - user_transfer(TO_USER, (void *)from, (unsigned long)to, n);
}

unsigned long clear_user(void __user *to, unsigned long n, SNX_CALL_SITE_DEF) {
  __might_sleep(call_file, call_line);
  return n - user_transfer(CLEAR_USER, nullptr, (unsigned long)to, n);
}

bool copy_guarded_usable() {
#if UACCESS_DIRECT
  install_handler();
  return faults_deliverable();
#else
  return false;
#endif
}

bool copy_guarded(void *dst, const void *src, size_t n) {
#if UACCESS_DIRECT
  return copy_guarded_usable() && guarded_transfer(dst, src, n);
#else
  (void)dst;
  (void)src;
  (void)n;
  return false;
#endif
}

#include "platform/uaccess.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "platform/sched.h"

namespace {

enum copy_dir { FROM_USER, TO_USER };

// Moves up to n bytes between `local` and the user range at `user` of the current task's
// process; returns how many moved before the first unreachable page.
unsigned long user_transfer(copy_dir dir, void *local, unsigned long user, unsigned long n) {
  struct mm_struct *mm = current->mm;
  if (!mm || !__access_ok((const void __user *)user, n))
    return 0;
  unsigned long done = 0;
  while (done < n) {
    struct iovec liov = {(char *)local + done, n - done};
    struct iovec riov = {(void *)(user + done), n - done};
    ssize_t moved = dir == FROM_USER ? process_vm_readv(mm->pid, &liov, 1, &riov, 1, 0)
                                     : process_vm_writev(mm->pid, &liov, 1, &riov, 1, 0);
    if (moved < 0 && errno == EINTR)
      continue;
    if (moved <= 0)
      break;
    done += (unsigned long)moved;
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
  static const char zeroes[PAGE_SIZE] = {};
  unsigned long done = 0;
  while (done < n) {
    unsigned long chunk = min_t(unsigned long, n - done, sizeof(zeroes));
    unsigned long moved = user_transfer(TO_USER, (void *)zeroes, (unsigned long)to + done, chunk);
    done += moved;
    if (moved < chunk)
      break;
  }
  return n - done;
}

// Copies between kernel memory and the memory of the process a task works for. A user address is
// only a number: it may be unmapped, read-only or plain garbage, and a copy through it must fail
// cleanly instead of faulting. When the task works for this process, the copy is a plain memcpy a
// page at a time, and a fault in it ends the copy as the kernel's exception fixups do (a SIGSEGV
// and SIGBUS handler, installed at the first copy, turns the fault into the copy's end; a fault
// anywhere else goes on to the handler that was there before, or kills as the default does). A
// task working for another process reaches it through the kernel's cross-address-space copy
// (process_vm_readv / process_vm_writev), which checks every page and stops at the first bad one.
#ifndef SNX_PLATFORM_UACCESS_H
#define SNX_PLATFORM_UACCESS_H

#include "platform/context.h"
#include "platform/types.h"

// Marks a pointer that holds an address in the calling process, never to be dereferenced.
#ifndef __user
#define __user
#endif

// The end of the user part of the x86-64 address space.
#define TASK_SIZE_MAX ((1UL << 47) - PAGE_SIZE)

#define VERIFY_READ 0
#define VERIFY_WRITE 1

// Whether [addr, addr + size) lies in user space without wrapping. Like the kernel's check it
// says nothing about whether the range is mapped: only a copy finds that out. Never sleeps.
static inline bool __access_ok(const void __user *addr, unsigned long size) {
  unsigned long a = (unsigned long)addr;
  return size <= TASK_SIZE_MAX && a <= TASK_SIZE_MAX - size;
}
#define access_ok(type, addr, size) ((void)(type), __access_ok((addr), (size)))

// Each returns the number of bytes NOT copied (0 on success); the copy stops at the first page
// that cannot be reached. The user side is the address space of `current`'s process
// (current->mm). copy_from_user zero-fills the part of `to` it could not fill. All may sleep
// (checked at the caller's line), as a real copy may take a page fault.
// Not in Linux 4.18: user memory is a host process's. This process's own is copied directly,
// except in sanitizer builds (whose tools must see every access and every fault) and on a thread
// that blocks SIGSEGV or SIGBUS at its first copy (a fault would kill it); the rest, and
// another process's, goes through process_vm_readv/writev. A thread must not block SIGSEGV or
// SIGBUS after its first copy, nor other code replace the handler while copies may fault.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n, SNX_CALL_SITE);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n, SNX_CALL_SITE);
// Writes n zero bytes at `to`; the number of bytes NOT cleared.
unsigned long clear_user(void __user *to, unsigned long n, SNX_CALL_SITE);

// Not in Linux 4.18: the platform's own copies out of memory that may vanish under them (a
// mapping of a file another process may shrink). Copies n bytes from `src` to `dst`, both in this
// process, where a fault on either range ends the copy instead of the process: true when all n
// bytes were copied, false after a fault (part may have been copied). Never sleeps. Only where
// copy_guarded_usable() says so: not in sanitizer builds (whose tools watch every fault) nor on a
// thread that blocks SIGSEGV or SIGBUS; there it always returns false.
bool copy_guarded_usable();
bool copy_guarded(void *dst, const void *src, size_t n);

#endif  // SNX_PLATFORM_UACCESS_H

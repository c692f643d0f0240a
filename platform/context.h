// Execution contexts. Spinlocks, disabled preemption and interrupt (completion) handlers are
// atomic context: a call that may sleep there is a bug, and the platform aborts on it at once
// with the call site, as the kernel's sleep-in-atomic debugging would report it.
#ifndef SNX_PLATFORM_CONTEXT_H
#define SNX_PLATFORM_CONTEXT_H

#include "platform/types.h"

// Per-thread nesting counts; only the owning thread touches them.
struct cpu_context {
  int preempt_count;  // spinlocks held and explicit preempt_disable()
  int irq_count;      // nesting of interrupt / completion handlers
  int irqs_off;       // local_irq_save nesting
};

// The calling thread's counts. A plain thread-local variable, reached inline: every spinlock,
// interrupt-flag save and sleep check looks at it. The empty asm hands the address over as an
// opaque value: GCC's null-pointer check (-fsanitize=null) otherwise tests the address of a
// thread-local variable with flags left by an earlier comparison, and reports a null pointer.
extern __thread cpu_context platform_cpu_context;
static inline cpu_context *this_context() {
  cpu_context *c = &platform_cpu_context;
  asm("" : "+r"(c));
  return c;
}

static inline void preempt_disable() {
  this_context()->preempt_count++;
}
static inline void preempt_enable() {
  this_context()->preempt_count--;
}
static inline bool in_interrupt() {
  return this_context()->irq_count > 0;
}
static inline bool in_irq() {
  return in_interrupt();
}
static inline bool in_atomic() {
  cpu_context *c = this_context();
  return c->preempt_count > 0 || c->irq_count > 0 || c->irqs_off > 0;
}
static inline bool irqs_disabled() {
  return this_context()->irqs_off > 0;
}

// Entered around every interrupt-context call: bio completions, timers.
static inline void irq_enter() {
  this_context()->irq_count++;
}
static inline void irq_exit() {
  this_context()->irq_count--;
}

// Not in Linux 4.18: interrupts are never really off; local_irq_save only counts, for in_atomic().
#define local_irq_save(flags)             \
  do {                                    \
    (flags) = this_context()->irqs_off++; \
  } while (0)
#define local_irq_restore(flags)             \
  do {                                       \
    this_context()->irqs_off = (int)(flags); \
  } while (0)

// Not in Linux 4.18: a sleep in atomic context aborts the process; the kernel logs it and goes on.
[[noreturn]] void __might_sleep_bug(const char *file, int line);

// Every call that may sleep starts with this. The platform's sleeping primitives take the
// caller's location as defaulted arguments (__builtin_FILE/__builtin_LINE), so the report names
// the driver line that slept, not the primitive.
static inline void __might_sleep(const char *file, int line) {
  if (__builtin_expect(in_atomic(), 0))
    __might_sleep_bug(file, line);
}
#define might_sleep() __might_sleep(__FILE__, __LINE__)

// Not in Linux 4.18: trailing parameters of a sleeping primitive: its caller's file and line.
#define SNX_CALL_SITE const char *call_file = __builtin_FILE(), int call_line = __builtin_LINE()
#define SNX_CALL_SITE_DEF const char *call_file, int call_line

#endif  // SNX_PLATFORM_CONTEXT_H

#include "session/cts.h"

#include "platform/printk.h"

static const char module_name[] = "snx";

// Caller holds session_list_lock (and workLock, which keeps ct_list_head's other writer, the
// unload, away). Never sleeps.
void start_cts(struct ct_session *cts) {
  if (atomic_read(&cts->started))
    return;
  if (!atomic_read(&cts->reset))
    list_add_tail(&cts->list, &ct_list_head);
  atomic_set(&cts->started, 1);
}

// Any context.
void cts_set_error(struct ct_session *cts) {
  if (!cts)
    return;
  printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", module_name, cts->major,
         cts->first_minor, (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
  atomic_set(&cts->missed_write, 1);
}

// Any context.
void cts_clear_error(struct ct_session *cts) {
  if (cts)
    atomic_set(&cts->missed_write, 0);
}

// The tracking session is not yet listed: nobody else reads it. Never sleeps.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts) {
  if (!cs || !cts)
    return;
  cts->dev = cs->dev;
  cts->major = cs->major;
  cts->first_minor = cs->first_minor;
  cts->start_sect = cs->part.start_sect;
  cts->nr_sects = cs->part.nr_sects;
  atomic_set(&cts->missed_write, 0);
  atomic_set(&cts->started, 0);
  atomic_set(&cts->reset, 0);
}

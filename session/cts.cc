#include "session/cts.h"

#include "mrf/mrf.h"
#include "platform/context.h"
#include "platform/printk.h"
#include "platform/slab.h"

static const char module_name[] = "snx";

DECLARE_RWSEM(cts_free_lock);

// Breaks are numbered in the order they are marked: last_break is the newest number, and every
// break up to last_reported has reached the agent as tracking 0. The numbers wrap only after 2^31
// breaks.
static atomic_t last_break = ATOMIC_INIT(0);
static atomic_t last_reported = ATOMIC_INIT(0);

// Whether break `a` was numbered after break `b`. Never sleeps.
static bool break_after(int a, int b) {
  return (int)((unsigned int)a - (unsigned int)b) > 0;
}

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
void cts_mark_missed(struct ct_session *cts) {
  atomic_set(&cts->missed_write, 1);
  // A start clears missed_write to record again from its snapshot on; the changes before it are
  // incomplete all the same, and a fetch must say so to the agent.
  atomic_set(&cts->missed_unreported, atomic_inc_return(&last_break));
}

// Any context.
void cts_set_error(struct ct_session *cts) {
  if (!cts)
    return;
  printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", module_name, cts->major,
         cts->first_minor, (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
  cts_mark_missed(cts);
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

int any_cts_has_error(void) {
  struct ct_session *cts;

  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started) && atomic_read(&cts->missed_write))
      return 1;
  }
  return 0;
}

void error_all_cts(void) {
  struct ct_session *cts;

  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started))
      cts_set_error(cts);
  }
}

void clear_all_cts(void) {
  struct cow_session *cs;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->cts)
      cts_mark_missed(cs->cts);
  }
  up(&session_list_lock);
}

void stop_all_cts(void) {
  struct ct_session *cts, *next;

  might_sleep();
  list_for_each_entry_safe(cts, next, &ct_list_head, list) {
    // A start that failed before counting its mapping left none to undo.
    if (atomic_read(&cts->mapped)) {
      unset_mrf(cts->smrf);
      atomic_set(&cts->mapped, 0);
    }
    put_smrf(cts->smrf);
    // Request paths walk the list under session_list_lock: none may be looking at it when it
    // goes.
    down(&session_list_lock);
    list_del(&cts->list);
    up(&session_list_lock);
    kfree(cts);
  }
}

int cts_unreported_breaks(int *seen) {
  struct ct_session *cts;
  int reported = atomic_read(&last_reported), mark;

  *seen = reported;
  list_for_each_entry(cts, &ct_list_head, list) {
    mark = atomic_read(&cts->missed_unreported);
    if (break_after(mark, *seen))
      *seen = mark;
  }
  return *seen != reported;
}

void cts_breaks_reported(int seen) {
  int reported = atomic_read(&last_reported), was;

  // Only forward: a fetch that saw less may finish after one that saw more.
  while (break_after(seen, reported)) {
    was = atomic_cmpxchg(&last_reported, reported, seen);
    if (was == reported)
      return;
    reported = was;
  }
}

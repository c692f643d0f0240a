#include "store/io_worker.h"

#include <cstdio>
#include <cstring>

#include "cow/cow_block.h"
#include "cow/cow_thread.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "session/session.h"
#include "store/block_map.h"
#include "store/extent.h"
#include "store/io_queue.h"
#include "store/kfc.h"

static const char module_name[] = "snx";

// An idle worker looks at its queue this often even when nobody wakes it.
#define SNX_IO_IDLE_JIFFIES 5000

int handel_RunIOThread(unsigned long arg) {
  struct zt_thread_info ti;

  memset(&ti, 0, sizeof(ti));
  if (copy_from_user(&ti, (const void __user *)arg, sizeof(ti))) {
    printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", module_name);
    return 1;
  }
  runIOThread(ti);
  return 0;
}

// Whether the staging buffer can serve the session. The read buffer is the first block, and the
// write buffer, the rest, must hold a whole block, the largest single copy into it: a smaller
// one would be written past its end, into memory the agent did not lend. Every page of the
// range is read and written back once, so that a bad address fails here and not in the middle
// of a transfer, and the agent's bytes stay as they were. Sleeps (user copies); process
// context of the agent, no lock held.
static bool staging_buffer_usable(struct cow_session *cs, const struct zt_thread_info *ti) {
  unsigned long addr = ti->user_addr;
  unsigned long end;
  char probe;

  if (ti->buffer_size < 0 || (u64)ti->buffer_size < 2ULL * cs->blk_size)
    return false;
  if (!access_ok(VERIFY_WRITE, (void __user *)addr, (unsigned long)ti->buffer_size))
    return false;
  end = addr + (unsigned long)ti->buffer_size;
  for (unsigned long p = addr; p < end; p = (p & ~(PAGE_SIZE - 1)) + PAGE_SIZE) {
    if (copy_from_user(&probe, (const void __user *)p, 1) ||
        copy_to_user((void __user *)p, &probe, 1))
      return false;
  }
  return true;
}

static bool worker_should_leave(struct cow_session *cs) {
  return atomic_read(&cs->thread_info->io_threads_stop) || is_error(cs);
}

void runIOThread(struct zt_thread_info ti) {
  struct cow_session *cs = NULL;
  struct io_thread_info *info;
  struct io_thread *iot;
  struct extent_map *em = NULL;
  struct user_buffer ubread, ubwrite;
  struct file *file;
  unsigned long long pos = 0;
  unsigned long flags;
  struct bio *bio;
  int thread_id;

  might_sleep();
  if (!init_extent_map(&em)) {
    em = NULL;
    printk(KERN_ERR "%s: ERROR: could not allocate extent map!\n", module_name);
    goto out;
  }
  if (add_cow_thread()) {
    printk(KERN_ERR "%s: ERROR: could not add thread!\n", module_name);
    goto out;
  }

  // The reference is taken before workLock goes, so that no stop can free the session between.
  down(&workLock);
  cs = get_cow_session_by_id(ti.session_id);
  if (!cs) {
    up(&workLock);
    printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n",
           module_name);
    goto out;
  }
  inc_users(cs);
  up(&workLock);
  info = cs->thread_info;

  // Refused before the worker place is taken: the agent may come back with a usable buffer, and
  // a supervisor waiting for the start is not told of one.
  if (!staging_buffer_usable(cs, &ti)) {
    printk(KERN_ERR
           "%s: ERROR: RunIOThread: buffer of %d bytes at %p is not usable for session %d.\n",
           module_name, ti.buffer_size, (void *)(unsigned long)ti.user_addr, cs->clone_id);
    dec_users(cs);
    goto out;
  }

  spin_lock_irqsave(&info->io_threads_lock, flags);
  thread_id = atomic_read(&info->io_threads_started);
  atomic_inc(&info->io_threads_started);
  if (thread_id >= 1) {
    spin_unlock_irqrestore(&info->io_threads_lock, flags);
    complete(&info->io_thread_done);
    dec_users(cs);
    goto out;
  }
  iot = info->io_threads[thread_id];
  atomic_inc(&iot->started);
  spin_unlock_irqrestore(&info->io_threads_lock, flags);

  memset(&ubread, 0, sizeof(ubread));
  memset(&ubwrite, 0, sizeof(ubwrite));
  ubread.addr = (unsigned long)ti.user_addr;
  ubread.size = (s32)cs->blk_size;
  ubwrite.addr = (unsigned long)ti.user_addr + cs->blk_size;
  ubwrite.size = ti.buffer_size - (s32)cs->blk_size;
  pair_ub(&ubread, &ubwrite);

  file = fget((unsigned int)ti.file_fd);
  if (!file) {
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handle.\n", module_name, ti.id);
    printk(KERN_ERR "%s: ERROR: Disabling SNX session (%d) due to file error.\n", module_name,
           cs->clone_id);
    invalidate_session(cs, "FILE ERROR");
  }

  adjust_thread_properites(cs->clone_id, thread_id);
  complete(&info->io_thread_done);
  printk(KERN_INFO "%s: INFO: snx_io: Thread(%d) with user space address %p + %d\n", module_name,
         thread_id, (void *)(unsigned long)ti.user_addr, ti.buffer_size);

  for (;;) {
    cond_resched();
    // A timeout or a signal goes on like a wake: the queue is looked at either way.
    wait_event_interruptible_timeout(iot->io_wait,
                                     atomic_read(&iot->bio_list_count) > 0 ||
                                         atomic_read(&info->io_threads_stop) > 0 || is_error(cs) ||
                                         close_files(cs),
                                     SNX_IO_IDLE_JIFFIES);
    bio = take_queued_bio(info, iot);
    if (bio) {
      dec_bio_page_state(bio);
      if (worker_should_leave(cs))
        bio_endIO(bio, BLK_STS_IOERR);
      else
        processBIO(cs, &pos, &ubread, &ubwrite, em, file, bio);
      cond_resched();
    }
    if (worker_should_leave(cs) && queue_drained(iot))
      break;
  }

  // What the write buffer still holds is dropped: the session is over or failed, and nobody
  // will read the file again.
  //
  // The place is left before the queue is swept once more. A bio queued after the sweep (a copy
  // whose read completes late) finds no worker: the stop's wait ends it while references remain,
  // the teardown otherwise. One queued between the exit test and the sweep is ended here, so that
  // a failed session does not hold it until it is stopped.
  atomic_dec(&iot->started);
  fail_queued_bios(cs);
  kernel_close_file(file);
  // The map goes back before the session reference: a stop waits only for the references, and
  // the unload that follows it destroys the cache the nodes came from.
  free_extent_map(em);
  em = NULL;
  dec_users(cs);

out:
  if (em)
    free_extent_map(em);
  remove_cow_thread();
}

void adjust_thread_properites(int id, int thread_id) {
  struct task_struct *task = current;
  struct sighand_struct *sighand = task->sighand;
  char name[TASK_COMM_LEN];

  // The unlock orders the flags before anything the task does next.
  task_lock(task);
  task->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
  task_unlock(task);
  snprintf(name, sizeof(name), "snx_io/%d/%d", id, thread_id);
  set_task_comm(task, name);

  set_user_nice(task, -19);

  // The table is the whole process's: other threads of the agent may change actions at the
  // same time, under the same lock.
  spin_lock_irq(&sighand->siglock);
  for (int i = 0; i < _NSIG; i++)
    sighand->action[i].sa.sa_handler = SIG_IGN;
  spin_unlock_irq(&sighand->siglock);
  clear_tsk_thread_flag(task, TIF_SIGPENDING);
}

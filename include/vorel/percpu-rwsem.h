// The per-CPU read-write semaphore: readers count themselves in a per-CPU counter and take no
// lock while no writer is around; a writer first sends new readers to the slow path through
// rcu_sync (one grace period), then blocks them and waits for the count to drain.  Readers
// return to the fast path a grace period after the last writer leaves.
#pragma once

#include <vorel/atomic.h>
#include <vorel/preempt.h>
#include <vorel/irqflags.h>
#include <vorel/rcu_sync.h>
#include <vorel/wait.h>

namespace vorel {

struct task_struct;

// One task waiting for a condition that wakers test without a lock.
struct rcuwait {
    task_struct *task;
};
inline void rcuwait_init(rcuwait *w) { w->task = nullptr; }
// Wakes the waiting task, if any; true when there was one.
bool rcuwait_wake_up(rcuwait *w);
// Clears the waiting task and sets the current one running.
void finish_rcuwait(rcuwait *w);

struct percpu_rw_semaphore {
    rcu_sync rss;
    unsigned int *read_count; // per-CPU
    rcuwait writer;
    wait_queue_head waiters;
    atomic_t block;
};

// 0, or -ENOMEM when the counter cannot be allocated.
int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name = nullptr, void *key = nullptr);
#define percpu_init_rwsem(sem) ::vorel::__percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(percpu_rw_semaphore *sem);

bool __percpu_down_read(percpu_rw_semaphore *sem, bool try_, bool freeze);
void percpu_rwsem_wait(percpu_rw_semaphore *sem, bool reader, bool freeze);
void percpu_down_write(percpu_rw_semaphore *sem);
void percpu_up_write(percpu_rw_semaphore *sem);
bool percpu_is_read_locked(percpu_rw_semaphore *sem);

// Adds delta to this CPU's reader count with interrupts briefly off.
inline void percpu_read_count_add(percpu_rw_semaphore *sem, int delta)
{
    unsigned long flags = arch_local_irq_save();
    *sem->read_count += unsigned(delta);
    arch_local_irq_restore_unchanged(flags);
}

// The fast path while no writer is around, else the slow one; false only for a failed try.
// On this uniprocessor a section with interrupts off is also one without preemption (and a
// grace period cannot end inside it), so the fast path's test and count share one such section
// and need no preemption count of their own; the slow path runs with preemption disabled.
// Nothing in the fast path's section writes the MSR, so the saved state goes back as it is.
__always_inline bool percpu_down_read_common(percpu_rw_semaphore *sem, bool try_, bool freeze)
{
    unsigned long flags = arch_local_irq_save();
    if (likely(rcu_sync_is_idle(&sem->rss))) {
        ++*sem->read_count;
        arch_local_irq_restore_unchanged(flags);
        return true;
    }
    arch_local_irq_restore_unchanged(flags);
    preempt_disable();
    bool ret = __percpu_down_read(sem, try_, freeze);
    preempt_enable();
    return ret;
}
__always_inline void percpu_down_read(percpu_rw_semaphore *sem) { (void)percpu_down_read_common(sem, false, false); }
__always_inline void percpu_down_read_freezable(percpu_rw_semaphore *sem, bool freeze)
{
    (void)percpu_down_read_common(sem, false, freeze);
}
__always_inline bool percpu_down_read_trylock(percpu_rw_semaphore *sem)
{
    return percpu_down_read_common(sem, true, false);
}

__always_inline void percpu_up_read(percpu_rw_semaphore *sem)
{
    unsigned long flags = arch_local_irq_save();
    if (likely(rcu_sync_is_idle(&sem->rss))) {
        --*sem->read_count;
        arch_local_irq_restore_unchanged(flags);
        return;
    }
    arch_local_irq_restore_unchanged(flags);
    preempt_disable();
    smp_mb(); // the section before the count, for the writer
    percpu_read_count_add(sem, -1);
    rcuwait_wake_up(&sem->writer);
    preempt_enable();
}

} // namespace vorel

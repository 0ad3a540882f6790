// The per-CPU read-write semaphore: readers count themselves in a per-CPU counter and take no
// lock while no writer holds block; a writer first leaves rcu_sync's idle state (one grace
// period), from which on leaving readers wake it, then blocks new readers and waits for the
// count to drain.  rcu_sync goes idle again a grace period after the last writer leaves.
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

// Adds delta to this CPU's reader count in one load-reserve/store-conditional step, which an
// interrupt cannot split (its exit drops the reservation, and the step is retried).
__always_inline void percpu_read_count_add_atomic(percpu_rw_semaphore *sem, int delta)
{
    arch_fetch_add_u32(reinterpret_cast<volatile u32 *>(sem->read_count), u32(delta));
}

// The read hold after the count found block set: the count given back (a writer may be
// waiting for it), then the slow path's try and wait; false only for a failed try.
bool percpu_down_read_blocked(percpu_rw_semaphore *sem, bool try_, bool freeze);

// A reader counts itself, then tests block: a writer sets block before it reads the count, so
// either the writer sees the reader's count and waits for it, or the reader sees block and
// backs out to the slow path (on this uniprocessor both orders hold without a barrier, and
// with the count taken first no section with interrupts or preemption off is needed around
// the test).  That is the slow path's own try, which readers take while rcu_sync is not idle;
// while it is idle block is clear, and the try succeeds as the idle path's count did.
__always_inline bool percpu_down_read_common(percpu_rw_semaphore *sem, bool try_, bool freeze)
{
    percpu_read_count_add_atomic(sem, 1);
    if (likely(!atomic_read(&sem->block)))
        return true;
    return percpu_down_read_blocked(sem, try_, freeze);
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

// Out of line: the writer's wake-up after a reader's count went down while rcu_sync was not idle.
void percpu_up_read_wake(percpu_rw_semaphore *sem);

// The count goes down first; a writer may wait for it only once rcu_sync has left the idle
// state (the writer's first step), so a reader that then finds it idle has nobody to wake, and
// one that finds it busy wakes the writer's wait, as the slow path did.
__always_inline void percpu_up_read(percpu_rw_semaphore *sem)
{
    percpu_read_count_add_atomic(sem, -1);
    if (unlikely(!rcu_sync_is_idle(&sem->rss)))
        percpu_up_read_wake(sem);
}

} // namespace vorel

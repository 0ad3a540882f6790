// The per-CPU read-write semaphore's slow paths: readers and writers that find block set queue
// in order on waiters and are granted there one by one (readers continue the walk, a writer
// ends it); a writer waits on its rcuwait for the per-CPU reader count to drain.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/percpu-rwsem.h>
#include <vorel/percpu.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>

namespace vorel {

bool rcuwait_wake_up(rcuwait *w)
{
    smp_mb(); // the waker's condition store before the task load
    rcu_read_guard g;
    task_struct *task = rcu_dereference(w->task);
    if (task)
        wake_up_process(task);
    return task != nullptr;
}

void finish_rcuwait(rcuwait *w)
{
    rcu_assign_pointer(w->task, nullptr);
    __set_current_state(TASK_RUNNING);
}

int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *, void *)
{
    sem->read_count = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), alignof(unsigned int)));
    if (unlikely(!sem->read_count))
        return -ENOMEM;
    rcu_sync_init(&sem->rss);
    rcuwait_init(&sem->writer);
    init_waitqueue_head(&sem->waiters);
    atomic_set(&sem->block, 0);
    return 0;
}

void percpu_free_rwsem(percpu_rw_semaphore *sem)
{
    if (!sem->read_count)
        return;
    rcu_sync_dtor(&sem->rss);
    free_percpu(sem->read_count);
    sem->read_count = nullptr;
}

static bool __percpu_down_read_trylock(percpu_rw_semaphore *sem)
{
    percpu_read_count_add(sem, 1);
    smp_mb(); // the count before the block test; pairs with the writer's
    if (likely(!atomic_read(&sem->block)))
        return true;
    percpu_read_count_add(sem, -1);
    rcuwait_wake_up(&sem->writer);
    return false;
}

static bool __percpu_down_write_trylock(percpu_rw_semaphore *sem)
{
    if (atomic_read(&sem->block))
        return false;
    return atomic_xchg(&sem->block, 1) == 0;
}

static bool __percpu_rwsem_trylock(percpu_rw_semaphore *sem, bool reader)
{
    return reader ? __percpu_down_read_trylock(sem) : __percpu_down_write_trylock(sem);
}

static int percpu_rwsem_wake_function(wait_queue_entry *wq_entry, unsigned, int, void *key)
{
    bool reader = wq_entry->flags & WQ_FLAG_CUSTOM;
    auto *sem = static_cast<percpu_rw_semaphore *>(key);
    if (!__percpu_rwsem_trylock(sem, reader))
        return 1; // the lock is not ours to give: stop waking
    task_struct *p = get_task_struct(static_cast<task_struct *>(wq_entry->private_));
    list_del_init(&wq_entry->entry);
    smp_wmb();
    WRITE_ONCE(wq_entry->private_, nullptr); // the grant; the waiter may return at once
    wake_up_process(p);
    put_task_struct(p);
    return !reader; // a writer uses up the exclusive wake
}

void percpu_rwsem_wait(percpu_rw_semaphore *sem, bool reader, bool freeze)
{
    wait_queue_entry wq_entry;
    init_waitqueue_func_entry(&wq_entry, percpu_rwsem_wake_function);
    wq_entry.private_ = current;
    INIT_LIST_HEAD(&wq_entry.entry);
    unsigned long flags;
    spin_lock_irqsave(&sem->waiters.lock, flags);
    bool wait = !__percpu_rwsem_trylock(sem, reader);
    if (wait) {
        wq_entry.flags |= WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_CUSTOM : 0);
        __add_wait_queue_entry_tail(&sem->waiters, &wq_entry);
    }
    spin_unlock_irqrestore(&sem->waiters.lock, flags);
    while (wait) {
        set_current_state(TASK_UNINTERRUPTIBLE | (freeze ? TASK_FREEZABLE : 0));
        if (!READ_ONCE(wq_entry.private_))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

bool __percpu_down_read(percpu_rw_semaphore *sem, bool try_, bool freeze)
{
    if (__percpu_down_read_trylock(sem))
        return true;
    if (try_)
        return false;
    preempt_enable();
    percpu_rwsem_wait(sem, true, freeze);
    preempt_disable();
    return true;
}

bool percpu_down_read_blocked(percpu_rw_semaphore *sem, bool try_, bool freeze)
{
    percpu_read_count_add(sem, -1);
    preempt_disable();
    rcuwait_wake_up(&sem->writer);
    bool ret = __percpu_down_read(sem, try_, freeze);
    preempt_enable();
    return ret;
}

void percpu_up_read_wake(percpu_rw_semaphore *sem)
{
    preempt_disable();
    rcuwait_wake_up(&sem->writer);
    preempt_enable();
}

static bool readers_active_check(percpu_rw_semaphore *sem)
{
    if (READ_ONCE(*sem->read_count) != 0)
        return false;
    smp_mb(); // pairs with the readers' barrier: what they did is seen
    return true;
}

void percpu_down_write(percpu_rw_semaphore *sem)
{
    // From here every new reader takes the slow path.
    rcu_sync_enter(&sem->rss);
    if (!__percpu_down_write_trylock(sem))
        percpu_rwsem_wait(sem, false, false);
    // block is set: wait for the readers already inside.
    rcu_assign_pointer(sem->writer.task, current);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (readers_active_check(sem))
            break;
        schedule();
    }
    finish_rcuwait(&sem->writer);
}

void percpu_up_write(percpu_rw_semaphore *sem)
{
    smp_mb(); // the critical section before the release
    atomic_set(&sem->block, 0);
    __wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
    // Readers return to the fast path a grace period later.
    rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(percpu_rw_semaphore *sem)
{
    return READ_ONCE(*sem->read_count) != 0 && !atomic_read(&sem->block);
}

} // namespace vorel

// Read-write semaphores: many readers or one writer.  The count word holds the writer bit, the
// queue's two flags and the readers in units of 256; a reader enters with one atomic add, a
// writer with one compare-and-swap from 0.  Waiters queue in arrival order; a first waiter that
// has waited more than 4 ticks (a real-time writer at once) claims a hand-off, after which no
// newcomer takes the lock past it.  There is no spinning on the owner.
#pragma once

#include <asm/current.h>
#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;

// The count word.
constexpr int RWSEM_WRITER_LOCKED = 0x1;
constexpr int RWSEM_FLAG_WAITERS = 0x2;
constexpr int RWSEM_FLAG_HANDOFF = 0x4;
constexpr int RWSEM_READER_SHIFT = 8;
constexpr int RWSEM_READER_BIAS = 1 << RWSEM_READER_SHIFT;
constexpr int RWSEM_READER_MASK = int(0xffffff00u); // readers, with the overflow bit 31
constexpr int RWSEM_READ_FAILED_MASK = int(0x80000007u);
constexpr int RWSEM_LOCK_MASK = int(0xffffff01u);

// The owner word's flags below the task address.
constexpr long RWSEM_READER_OWNED = 0x1;
constexpr long RWSEM_NONSPINNABLE = 0x2;
constexpr long RWSEM_OWNER_FLAGS = 0x3;

enum rwsem_waiter_type : u32 { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

// A sleeper's place in the queue (on its stack).  A reader is granted the lock when its task
// field is cleared.
struct rwsem_waiter {
    list_head list;
    task_struct *task;
    rwsem_waiter_type type;
    unsigned long timeout; // jiffies when queued, plus 4
    u8 handoff_set;
};

struct rwsem {
    atomic_t count;
    atomic_long_t owner;        // the last task to take it: a writer, or a reader with the flags
    raw_spinlock_t wait_lock;   // guards the queue, interrupts off
    rwsem_waiter *first_waiter; // circular list through the waiters, or null
};
static_assert(sizeof(rwsem) == 12, "three stored words");

#define __RWSEM_INITIALIZER(name)                                                                  \
    {.count = ATOMIC_INIT(0), .owner = ATOMIC_LONG_INIT(0), .wait_lock = {}, .first_waiter = nullptr}
#define DECLARE_RWSEM(name) ::vorel::rwsem name = __RWSEM_INITIALIZER(name)

struct lock_class_key;
void __init_rwsem(rwsem *sem, const char *name, lock_class_key *key);
inline void init_rwsem(rwsem *sem) { __init_rwsem(sem, nullptr, nullptr); }

void down_read(rwsem *sem);
// 0, or -EINTR when a signal ends the wait (killable: only SIGKILL).
int down_read_interruptible(rwsem *sem);
int down_read_killable(rwsem *sem);
// 1 taken, 0 not.
int down_read_trylock(rwsem *sem);
void up_read(rwsem *sem);

// down_read_trylock and up_read in line, for the address space's lock around every fault (the
// functions are these steps): the count's change with preemption disabled, the reader's mark in
// the owner word, and the wake-up of a queue the last reader leaves, which alone is out of line.
void rwsem_wake_after_read(rwsem *sem);
// The owner word of a lock readers hold: the reader's task, the kept no-spin flag, the mark.
__always_inline void rwsem_owner_set_reader(rwsem *sem, task_struct *owner)
{
    long keep = atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE;
    atomic_long_set(&sem->owner, long(reinterpret_cast<uintptr_t>(owner)) | keep | RWSEM_READER_OWNED);
}
// Each outcome leaves the preemption-off section on its own path, so that no result is kept
// across the possible reschedule.
__always_inline int down_read_trylock_inline(rwsem *sem)
{
    preempt_disable();
    int count = atomic_read(&sem->count);
    while (!(count & RWSEM_READ_FAILED_MASK)) {
        if (atomic_try_cmpxchg(&sem->count, &count, int(u32(count) + RWSEM_READER_BIAS))) {
            rwsem_owner_set_reader(sem, get_current());
            preempt_enable();
            return 1;
        }
    }
    preempt_enable();
    return 0;
}
__always_inline void up_read_inline(rwsem *sem)
{
    preempt_disable();
    int count = atomic_add_return(-RWSEM_READER_BIAS, &sem->count);
    if (unlikely((count & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS))
        rwsem_wake_after_read(sem);
    preempt_enable();
}

void down_write(rwsem *sem);
int down_write_killable(rwsem *sem);
int down_write_trylock(rwsem *sem);
void up_write(rwsem *sem);

// down_write and up_write in line, for an inode's lock around every write (the functions are
// these steps): the compare-and-swap from 0 and the owner with preemption disabled, a lock
// someone holds going to down_write, which tries again and queues; on release the wake-up of
// a queue (mode "any", as up_write's) alone is out of line.
//
// The two steps themselves, for a caller that holds preemption disabled: the write lock taken
// by owner if nobody holds it (true), and the release.
__always_inline bool write_trylock_preempt_off(rwsem *sem, task_struct *owner)
{
    int unlocked = 0;
    if (!atomic_try_cmpxchg(&sem->count, &unlocked, RWSEM_WRITER_LOCKED))
        return false;
    atomic_long_set(&sem->owner, long(reinterpret_cast<uintptr_t>(owner)));
    return true;
}
__always_inline void up_write_preempt_off(rwsem *sem)
{
    atomic_long_set(&sem->owner, 0);
    if (unlikely(atomic_fetch_sub(RWSEM_WRITER_LOCKED, &sem->count) & RWSEM_FLAG_WAITERS))
        rwsem_wake_after_read(sem);
}
__always_inline void down_write_inline(rwsem *sem)
{
    preempt_disable();
    if (likely(write_trylock_preempt_off(sem, get_current()))) {
        preempt_enable();
        return;
    }
    preempt_enable();
    down_write(sem);
}
__always_inline void up_write_inline(rwsem *sem)
{
    preempt_disable();
    up_write_preempt_off(sem);
    preempt_enable();
}
// Whether a reader or a writer holds it.
inline bool rwsem_is_locked(const rwsem *sem) { return (atomic_read(&sem->count) & RWSEM_LOCK_MASK) != 0; }
// The caller's write lock becomes a read lock; queued readers may join it.
void downgrade_write(rwsem *sem);

} // namespace vorel

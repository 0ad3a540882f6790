// Mutexes: the general sleeping lock, one owner at a time, taken and released by the same task
// from task context.  The owner word holds the owning task's address with three flag bits
// below it (task records are 8-byte aligned); 0 is unlocked.  The uncontended lock and unlock
// are one compare-and-swap each.  A task that finds the lock owned queues a waiter on its
// stack, in arrival order, and sleeps; the unlock wakes the first waiter, or hands the lock
// straight to it when it asked for that.  There is no spinning on the owner.
#pragma once

#include <asm/current.h>
#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/spinlock_types.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct ww_acquire_ctx;

constexpr unsigned long MUTEX_FLAG_WAITERS = 0x1; // waiters queued: unlock takes the slow path
constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x2; // the first waiter wants the lock handed over
constexpr unsigned long MUTEX_FLAG_PICKUP = 0x4;  // handed over to the task in the word
constexpr unsigned long MUTEX_FLAGS = 0x7;

// A sleeping task's place in the queue: a circular list through the waiters, the first
// waiter's prev link leading to the last.
struct mutex_waiter {
    list_head list;
    task_struct *task;
    ww_acquire_ctx *ww_ctx; // null for a plain mutex
};

struct mutex {
    atomic_long_t owner;
    raw_spinlock_t wait_lock;   // guards the waiters, interrupts off
    mutex_waiter *first_waiter; // or null
};
static_assert(sizeof(mutex) == 8, "two stored words");

#define __MUTEX_INITIALIZER(name) {.owner = ATOMIC_LONG_INIT(0), .wait_lock = {}, .first_waiter = nullptr}
#define DEFINE_MUTEX(name) ::vorel::mutex name = __MUTEX_INITIALIZER(name)

void mutex_init_generic(mutex *lock);
inline void mutex_init(mutex *lock) { mutex_init_generic(lock); }

void mutex_lock(mutex *lock);
// 0, or -EINTR when a signal ends the wait (killable: only SIGKILL).
int mutex_lock_interruptible(mutex *lock);
int mutex_lock_killable(mutex *lock);
// mutex_lock with the sleep counted as waiting for I/O.
void mutex_lock_io(mutex *lock);
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);

// The waits and hand-overs behind an owned lock's mutex_lock and mutex_unlock.
void __mutex_lock_slowpath(mutex *lock);
void __mutex_unlock_slowpath(mutex *lock);
// mutex_lock and mutex_unlock with their uncontended compare-and-swap in the caller's frame,
// for the busiest callers.
__always_inline void mutex_lock_inline(mutex *lock)
{
    long unlocked = 0;
    if (!atomic_long_try_cmpxchg(&lock->owner, &unlocked, long(reinterpret_cast<uintptr_t>(get_current()))))
        __mutex_lock_slowpath(lock);
}
__always_inline void mutex_unlock_inline(mutex *lock)
{
    long curr = long(reinterpret_cast<uintptr_t>(get_current()));
    if (!atomic_long_try_cmpxchg(&lock->owner, &curr, 0))
        __mutex_unlock_slowpath(lock);
}

inline bool mutex_is_locked(const mutex *lock) { return u32(atomic_long_read(&lock->owner)) > MUTEX_FLAGS; }
inline task_struct *mutex_get_owner(const mutex *lock)
{
    return reinterpret_cast<task_struct *>(atomic_long_read(&lock->owner) & ~long(MUTEX_FLAGS));
}

// When cnt is not 1, decrements it and returns 0 without the lock; when it is 1, takes the lock
// and decrements it: 1 with the lock held if it reached 0, else 0 with the lock released.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock);

// The mutex a task sleeps on (task_struct::blocked_on, under the task's blocked_lock).  The
// all-ones value marks a task being woken; it reads back as no mutex.
inline mutex *blocked_on_waking() { return reinterpret_cast<mutex *>(~uintptr_t(0)); }
void __set_task_blocked_on(task_struct *p, mutex *m);
void __clear_task_blocked_on(task_struct *p, mutex *m);
void clear_task_blocked_on(task_struct *p, mutex *m);
void set_task_blocked_on_waking(task_struct *p, mutex *m);
mutex *get_task_blocked_on(task_struct *p);

class mutex_guard {
public:
    explicit mutex_guard(mutex &m) : lock_(&m) { mutex_lock(lock_); }
    ~mutex_guard() { mutex_unlock(lock_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    mutex *lock_;
};

} // namespace vorel

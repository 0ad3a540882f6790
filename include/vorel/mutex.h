// Mutexes: the general sleeping lock, one owner at a time, taken and released by the same task
// from task context.  The owner word holds the owning task's address with three flag bits
// below it (task records are 8-byte aligned); 0 is unlocked.  The uncontended lock and unlock
// are one compare-and-swap each.
//
// Tasks cannot sleep on a mutex yet: a task that finds it owned could only spin, and on one
// processor the owner would never run again to release it.  That hang is reported as a fatal
// bug instead.
#pragma once

#include <vorel/atomic.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct mutex_waiter;

constexpr unsigned long MUTEX_FLAG_WAITERS = 0x1; // waiters queued: unlock takes the slow path
constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x2; // the first waiter wants the lock handed over
constexpr unsigned long MUTEX_FLAG_PICKUP = 0x4;  // handed over to the task in the word
constexpr unsigned long MUTEX_FLAGS = 0x7;

struct mutex {
    atomic_long_t owner;
    raw_spinlock_t wait_lock;   // guards the waiters
    mutex_waiter *first_waiter; // circular list through the waiters, or null
};
static_assert(sizeof(mutex) == 8, "two stored words");

#define __MUTEX_INITIALIZER(name) {.owner = ATOMIC_LONG_INIT(0), .wait_lock = {}, .first_waiter = nullptr}
#define DEFINE_MUTEX(name) ::vorel::mutex name = __MUTEX_INITIALIZER(name)

void mutex_init_generic(mutex *lock);
inline void mutex_init(mutex *lock) { mutex_init_generic(lock); }

void mutex_lock(mutex *lock);
// 0, or -EINTR when a signal ends the wait (killable: only a fatal one).
int mutex_lock_interruptible(mutex *lock);
int mutex_lock_killable(mutex *lock);
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);

inline bool mutex_is_locked(const mutex *lock) { return u32(atomic_long_read(&lock->owner)) > MUTEX_FLAGS; }
inline task_struct *mutex_get_owner(const mutex *lock)
{
    return reinterpret_cast<task_struct *>(atomic_long_read(&lock->owner) & ~long(MUTEX_FLAGS));
}

// Decrements cnt; only the decrement that reaches 0 takes the lock: 1 with it held, else 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock);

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

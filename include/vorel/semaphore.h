// Counting semaphores: a count of free units and a FIFO of sleepers.  up hands its unit straight
// to the first sleeper instead of counting it, so a newcomer cannot take it first.  up may be
// called from interrupt context.
#pragma once

#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;

struct semaphore_waiter {
    list_head list;
    task_struct *task;
    u8 up; // set by up: the unit is this waiter's
};

struct semaphore {
    raw_spinlock_t lock;
    // Never negative; signed so that down_trylock's test of count - 1 fails at 0 instead of
    // wrapping round.
    int count;
    semaphore_waiter *first_waiter; // circular list through the waiters, or null
};
static_assert(sizeof(semaphore) == 8, "two stored words");

#define __SEMAPHORE_INITIALIZER(name, n) {.lock = {}, .count = (n), .first_waiter = nullptr}
#define DEFINE_SEMAPHORE(name, n) ::vorel::semaphore name = __SEMAPHORE_INITIALIZER(name, n)

void sema_init(semaphore *sem, int val);

void down(semaphore *sem);
// 0, or -EINTR when a signal ends the wait (killable: only SIGKILL).
int down_interruptible(semaphore *sem);
int down_killable(semaphore *sem);
// 0, or -ETIME when the ticks run out first.
int down_timeout(semaphore *sem, long timeout);
// 0 when taken, 1 when not (the opposite sense of mutex_trylock).
int down_trylock(semaphore *sem);
void up(semaphore *sem);

// The task that last took the semaphore: not recorded in this build, so always none.
task_struct *sem_last_holder(semaphore *sem);

} // namespace vorel

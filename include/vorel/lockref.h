// A count updated under a lock.  On this one-processor build the spin lock takes no storage,
// so the record is the count alone and taking the lock only disables preemption.  A count of
// -128 marks the object dead.
#pragma once

#include <vorel/spinlock.h>

namespace vorel {

struct lockref {
    spinlock_t lock;
    int count;
};
static_assert(sizeof(lockref) == 4);

constexpr int LOCKREF_DEAD = -128;

void lockref_get(lockref *l);
bool lockref_get_not_zero(lockref *l);
bool lockref_get_not_dead(lockref *l);
// True after decrementing a count above 1; false with the lock still held otherwise.
bool lockref_put_or_lock(lockref *l);
// The lock-free decrement; there is none in this build, so always -1.
int lockref_put_return(lockref *l);
// The caller holds the lock.
void lockref_mark_dead(lockref *l);
inline bool __lockref_is_dead(const lockref *l) { return l->count < 0; }

} // namespace vorel

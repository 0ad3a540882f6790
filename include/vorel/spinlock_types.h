// The spin-lock types alone, for records that embed a lock in a header that the lock
// operations' own headers depend on (the task record).  A lock takes no storage here.
#pragma once

namespace vorel {

struct spinlock {
    char no_storage[0];
};
using spinlock_t = spinlock;
using raw_spinlock_t = spinlock;
static_assert(sizeof(spinlock_t) == 0, "a spin lock takes no storage");

struct rwlock {
    char no_storage[0];
};
using rwlock_t = rwlock;

} // namespace vorel

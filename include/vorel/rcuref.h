// Reference counts for objects found under RCU.  The word holds references - 1, so 0 is one
// reference and 0xffffffff none.  Zones (unsigned): up to 0x7fffffff valid; 0x80000000 to
// 0xbfffffff saturated (pinned at 0xa0000000); 0xc0000000 to 0xdfffffff released (dead at
// 0xe0000000).  The put that takes the count to the dead value owns the release.
#pragma once

#include <vorel/atomic.h>
#include <vorel/preempt.h>

namespace vorel {

struct rcuref_t {
    atomic_t refcnt;
};

constexpr u32 RCUREF_ONEREF = 0x00000000;
constexpr u32 RCUREF_MAXREF = 0x7fffffff;
constexpr u32 RCUREF_SATURATED = 0xa0000000;
constexpr u32 RCUREF_RELEASED = 0xc0000000;
constexpr u32 RCUREF_DEAD = 0xe0000000;
constexpr u32 RCUREF_NOREF = 0xffffffff;

inline void rcuref_init(rcuref_t *ref, unsigned cnt) { atomic_set(&ref->refcnt, int(cnt - 1)); }
inline unsigned rcuref_read(rcuref_t *ref)
{
    u32 c = u32(atomic_read(&ref->refcnt));
    return c >= RCUREF_RELEASED ? 0 : c + 1;
}

bool rcuref_get_slowpath(rcuref_t *ref);
bool rcuref_put_slowpath(rcuref_t *ref, unsigned cnt);

// False when the object is already being released.
__always_inline bool rcuref_get(rcuref_t *ref)
{
    if (likely(!atomic_add_negative(1, &ref->refcnt)))
        return true;
    return rcuref_get_slowpath(ref);
}

__always_inline bool __rcuref_put(rcuref_t *ref)
{
    int cnt = atomic_sub_return(1, &ref->refcnt);
    if (likely(cnt >= 0))
        return false;
    return rcuref_put_slowpath(ref, unsigned(cnt));
}

// True when this put dropped the last reference: the caller frees the object after a grace
// period.
__always_inline bool rcuref_put(rcuref_t *ref)
{
    preempt_disable();
    bool released = __rcuref_put(ref);
    preempt_enable();
    return released;
}

} // namespace vorel

// The slow paths of rcuref: gets that land outside the valid zone and puts that leave it.
#include <vorel/bug.h>
#include <vorel/rcuref.h>

namespace vorel {

bool rcuref_get_slowpath(rcuref_t *ref)
{
    u32 cnt = u32(atomic_read(&ref->refcnt));
    // Released or dead: keep it dead, the get fails.
    if (cnt >= RCUREF_RELEASED) {
        atomic_set(&ref->refcnt, int(RCUREF_DEAD));
        return false;
    }
    // A racing put has restored a valid count; otherwise the count overflowed.
    if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
        atomic_set(&ref->refcnt, int(RCUREF_SATURATED));
    return true;
}

bool rcuref_put_slowpath(rcuref_t *ref, unsigned cnt)
{
    // The last reference: whoever moves the count to dead owns the release.
    if (likely(cnt == RCUREF_NOREF)) {
        int old = int(cnt);
        return atomic_try_cmpxchg(&ref->refcnt, &old, int(RCUREF_DEAD));
    }
    if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
        atomic_set(&ref->refcnt, int(RCUREF_DEAD));
        return false;
    }
    if (cnt > RCUREF_MAXREF)
        atomic_set(&ref->refcnt, int(RCUREF_SATURATED));
    return false;
}

} // namespace vorel

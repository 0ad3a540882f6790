// Locked reference counts.  Every update takes the record's lock (a preemption guard here).
#include <vorel/lockref.h>

namespace vorel {

void lockref_get(lockref *l)
{
    spin_lock(&l->lock);
    l->count++;
    spin_unlock(&l->lock);
}

bool lockref_get_not_zero(lockref *l)
{
    bool ret = false;
    spin_lock(&l->lock);
    if (l->count > 0) {
        l->count++;
        ret = true;
    }
    spin_unlock(&l->lock);
    return ret;
}

bool lockref_get_not_dead(lockref *l)
{
    bool ret = false;
    spin_lock(&l->lock);
    // Unlike in lockref_get_not_zero, a count of 0 is still taken; only negative counts are
    // refused.
    if (l->count >= 0) {
        l->count++;
        ret = true;
    }
    spin_unlock(&l->lock);
    return ret;
}

bool lockref_put_or_lock(lockref *l)
{
    spin_lock(&l->lock);
    // On false the lock stays held and the count is unchanged, so the caller must finish the put
    // and unlock.
    if (l->count <= 1)
        return false;
    l->count--;
    spin_unlock(&l->lock);
    return true;
}

// Leaves the count untouched, so the caller still holds its reference afterwards.
int lockref_put_return(lockref *) { return -1; }

void lockref_mark_dead(lockref *l) { l->count = LOCKREF_DEAD; }

} // namespace vorel

// Destination entries: references and the destruction deferred past an RCU grace period after
// the last release.
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>

namespace vorel {

bool dst_hold_safe(dst_entry *dst)
{
    int old = atomic_read(&dst->__rcuref);
    do {
        if (old <= 0)
            return false;
    } while (!atomic_try_cmpxchg(&dst->__rcuref, &old, old + 1));
    return true;
}

void dst_destroy(dst_entry *dst)
{
    if (dst->ops->destroy)
        dst->ops->destroy(dst);
    kmem_cache_free(dst->ops->kmem_cachep, dst);
}

static void dst_destroy_rcu(rcu_head *head) { dst_destroy(container_of(head, dst_entry, rcu)); }

void dst_release(dst_entry *dst)
{
    if (!dst)
        return;
    int left = atomic_dec_return(&dst->__rcuref);
    WARN_ONCE(left < 0, "dst_release underflow");
    if (left == 0)
        call_rcu(&dst->rcu, dst_destroy_rcu);
}

} // namespace vorel

// Shrinker allocation and registration.  A registered shrinker sits on shrinker_list (changed
// under shrinker_mutex, read under RCU) with its reference count at 1, from which moment reclaim
// may call it.  Reclaim's walk of the list and the release of shrinkers are not built yet: no
// reclaim runs in this kernel, so nothing calls a shrinker but its owner.
#include <vorel/printk.h>
#include <vorel/shrinker.h>
#include <vorel/slab.h>

namespace vorel {

constinit list_head shrinker_list = LIST_HEAD_INIT(shrinker_list);
constinit DEFINE_MUTEX(shrinker_mutex);

shrinker *shrinker_alloc(unsigned int flags, const char *, ...)
{
    auto *s = static_cast<shrinker *>(kzalloc(sizeof(shrinker), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->flags = (flags | SHRINKER_ALLOCATED) & ~SHRINKER_MEMCG_AWARE;
    s->seeks = DEFAULT_SEEKS;
    // One counter of deferred work: this build has one node.
    s->nr_deferred = static_cast<atomic_long_t *>(kzalloc(sizeof(atomic_long_t), GFP_KERNEL));
    if (!s->nr_deferred) {
        kfree(s);
        return nullptr;
    }
    INIT_LIST_HEAD(&s->list);
    return s;
}

void shrinker_register(shrinker *s)
{
    if (!(s->flags & SHRINKER_ALLOCATED)) {
        pr_warn("Must use shrinker_alloc() to dynamically allocate the shrinker");
        return;
    }
    mutex_lock(&shrinker_mutex);
    list_add_tail_rcu(&s->list, &shrinker_list);
    s->flags |= SHRINKER_REGISTERED;
    mutex_unlock(&shrinker_mutex);
    atomic_set(&s->refcount, 1);
}

} // namespace vorel

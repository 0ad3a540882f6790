// Shrinker allocation, registration and release.  A registered shrinker sits on shrinker_list
// (changed under shrinker_mutex, read under RCU) with its reference count at 1, from which moment
// reclaim may call it; a scan holds a further reference while it runs, so shrinker_free drops
// the first one, waits for the count to reach 0 and frees the record after a grace period.
#include <vorel/kernel.h>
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
    init_completion(&s->done);
    atomic_set(&s->refcount, 1);
}

static void shrinker_free_rcu_cb(rcu_head *head)
{
    shrinker *s = container_of(head, shrinker, rcu);
    kfree(s->nr_deferred);
    kfree(s);
}

void shrinker_free(shrinker *s)
{
    if (!s)
        return;
    if (s->flags & SHRINKER_REGISTERED) {
        if (atomic_dec_and_test(&s->refcount))
            complete(&s->done);
        wait_for_completion(&s->done);
    }
    mutex_lock(&shrinker_mutex);
    if (s->flags & SHRINKER_REGISTERED) {
        list_del_rcu(&s->list);
        s->flags &= ~SHRINKER_REGISTERED;
    }
    mutex_unlock(&shrinker_mutex);
    call_rcu(&s->rcu, shrinker_free_rcu_cb);
}

} // namespace vorel

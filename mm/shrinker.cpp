// Shrinker allocation, registration and release.  A registered shrinker sits on shrinker_list
// (changed under shrinker_mutex, read under RCU) with its reference count at 1, from which moment
// reclaim may call it; a scan holds a further reference while it runs, so shrinker_free drops
// the first one, waits for the count to reach 0 and frees the record after a grace period.
//
// shrink_slab asks each shrinker for work in proportion to its size, the reclaim priority and
// the cost of re-creating its objects, scans in batches and carries what it did not scan over
// to the next call (up to twice the cache), per node for node-aware shrinkers.
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/shrinker.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/vmstat.h>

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

// The objects a scan call is asked for when the shrinker names no batch.
constexpr long SHRINK_BATCH = 128;

static unsigned long do_shrink_slab(shrink_control *sc, shrinker *s, int priority)
{
    unsigned long freeable = s->count_objects(s, sc);
    if (freeable == 0 || freeable == SHRINK_EMPTY)
        return 0;

    // One node in this build: every node-aware request names node 0.
    int nid = (s->flags & SHRINKER_NUMA_AWARE) ? sc->nid : 0;
    if (WARN_ON_ONCE(nid != 0))
        nid = 0;
    long batch = s->batch ? s->batch : SHRINK_BATCH;
    long nr = atomic_long_xchg(&s->nr_deferred[nid], 0);

    u64 delta;
    if (s->seeks) {
        delta = u64(freeable >> priority) * 4;
        delta /= unsigned(s->seeks);
    } else {
        delta = freeable / 2;
    }
    u64 cap = 2 * u64(freeable);
    u64 total = u64(nr >> priority) + delta;
    if (total > cap)
        total = cap;

    unsigned long freed = 0;
    u64 scanned = 0;
    while (total >= u64(batch) || total >= freeable) {
        unsigned long n = total < u64(batch) ? static_cast<unsigned long>(total) : static_cast<unsigned long>(batch);
        sc->nr_to_scan = n;
        sc->nr_scanned = n;
        unsigned long ret = s->scan_objects(s, sc);
        if (ret == SHRINK_STOP)
            break;
        freed += ret;
        unsigned long done = sc->nr_scanned;
        count_vm_events(SLABS_SCANNED, done);
        // A scan that got through nothing ends this run; the rest is carried over.
        if (done == 0)
            break;
        if (done > total)
            done = static_cast<unsigned long>(total);
        total -= done;
        scanned += done;
        cond_resched();
    }

    u64 asked = u64(nr) + delta;
    u64 next = asked > scanned ? asked - scanned : 0;
    if (next > cap)
        next = cap;
    if (next)
        atomic_long_add(long(next), &s->nr_deferred[nid]);
    return freed == SHRINK_EMPTY ? 0 : freed;
}

unsigned long shrink_slab(gfp_t gfp, int nid, void *memcg, int priority)
{
    unsigned long freed = 0;
    rcu_read_lock();
    for (list_head *p = rcu_dereference(shrinker_list.next); p != &shrinker_list; p = rcu_dereference(p->next)) {
        shrinker *s = container_of(p, shrinker, list);
        // One being freed has dropped its last reference: leave it alone.
        if (!atomic_inc_not_zero(&s->refcount))
            continue;
        rcu_read_unlock();
        shrink_control sc = {.gfp_mask = gfp, .nid = nid, .nr_to_scan = 0, .nr_scanned = 0, .memcg = memcg};
        freed += do_shrink_slab(&sc, s, priority);
        // Back under RCU before the reference goes, so the record and its link stay valid.
        rcu_read_lock();
        if (atomic_dec_and_test(&s->refcount))
            complete(&s->done);
    }
    rcu_read_unlock();
    return freed;
}

} // namespace vorel

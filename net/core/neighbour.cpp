// Neighbour tables: the published tables, hashing with growth, entry creation under the gc
// thresholds with forced gc, the periodic gc, removal and flushing of a device's entries,
// parameter sets, proxy entries and the delayed proxy queue, table setup and teardown, and the
// device events the tables follow.
//
// The table lock (taken with bottom halves off) guards the hash, the gc and managed lists and
// the parameter list; lookups walk the hash under RCU and take references only from a count
// above zero.  An entry is dead from creation until it is hashed and again once it is
// unlinked; it is freed after its last reference and an RCU grace period.
#define pr_fmt(fmt) "neighbour: " fmt

#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netevent.h>
#include <vorel/panic.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

constinit neigh_table *neigh_tables[NEIGH_NR_TABLES] = {};

namespace {

// a in [b, c] and in [b, c) on the wrapping clock.
inline bool time_in_range(unsigned long a, unsigned long b, unsigned long c)
{
    return !time_before(a, b) && !time_after(a, c);
}
inline bool time_in_range_open(unsigned long a, unsigned long b, unsigned long c)
{
    return !time_before(a, b) && time_before(a, c);
}
inline bool time_is_before_eq_jiffies(unsigned long a) { return !time_before(jiffies, a); }
inline skbuff *queue_next(skbuff *skb, const skbuff_queue *list)
{
    skbuff *next = skb->next;
    return next == reinterpret_cast<const skbuff *>(list) ? nullptr : next;
}

inline neigh_hash_table *nht_of(neigh_table *tbl) { return rcu_dereference(tbl->nht); }
inline u32 neigh_bucket(u32 hash, unsigned int shift) { return shift ? hash >> (32 - shift) : 0; }

inline hlist_head *neigh_dev_list(net_device *dev, neigh_table *tbl)
{
    int i = tbl->family == 10 ? NEIGH_ND_TABLE : NEIGH_ARP_TABLE;
    return &dev->neighbours[i];
}

} // namespace

// ---- reachable time and statistics -----------------------------------------------------------

unsigned long neigh_rand_reach_time(unsigned long base)
{
    return base ? get_random_u32_below(u32(base)) + (base >> 1) : 0;
}

void neigh_set_reach_time(neigh_parms *p)
{
    p->reachable_time = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
}

// ---- the hash ---------------------------------------------------------------------------------

static neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
    auto *ret = static_cast<neigh_hash_table *>(kzalloc(sizeof(neigh_hash_table), GFP_ATOMIC));
    if (!ret)
        return nullptr;
    ret->hash_buckets = static_cast<neighbour **>(kzalloc(sizeof(neighbour *) << shift, GFP_ATOMIC));
    if (!ret->hash_buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_shift = shift;
    for (u32 &r : ret->hash_rnd)
        r = get_random_u32() | 1;
    return ret;
}

static void neigh_hash_free_rcu(rcu_head *head)
{
    auto *nht = container_of(head, neigh_hash_table, rcu);
    kfree(nht->hash_buckets);
    kfree(nht);
}

// Table lock held.
static neigh_hash_table *neigh_hash_grow(neigh_table *tbl, unsigned int new_shift)
{
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    neigh_hash_table *old = tbl->nht;
    neigh_hash_table *nht = neigh_hash_alloc(new_shift);
    if (!nht)
        return old;
    for (u32 i = 0; i < (1u << old->hash_shift); i++) {
        neighbour *n = old->hash_buckets[i];
        while (n) {
            neighbour *next = n->next;
            u32 b = neigh_bucket(tbl->hash(n->primary_key, n->dev, nht->hash_rnd), new_shift);
            n->next = nht->hash_buckets[b];
            rcu_assign_pointer(nht->hash_buckets[b], n);
            n = next;
        }
    }
    rcu_assign_pointer(tbl->nht, nht);
    call_rcu(&old->rcu, neigh_hash_free_rcu);
    return nht;
}

// Unlinks n from its bucket (table lock held): true when it was found.
static bool neigh_hash_unlink(neigh_table *tbl, neighbour *n)
{
    neigh_hash_table *nht = tbl->nht;
    u32 b = neigh_bucket(tbl->hash(n->primary_key, n->dev, nht->hash_rnd), nht->hash_shift);
    for (neighbour **np = &nht->hash_buckets[b]; *np; np = &(*np)->next) {
        if (*np == n) {
            rcu_assign_pointer(*np, n->next);
            return true;
        }
    }
    return false;
}

// ---- lookup ----------------------------------------------------------------------------------------

neighbour *___neigh_lookup_noref(neigh_table *tbl, bool (*key_eq)(const neighbour *n, const void *pkey),
                                 u32 (*hash)(const void *pkey, const net_device *dev, u32 *hash_rnd),
                                 const void *pkey, net_device *dev)
{
    neigh_hash_table *nht = nht_of(tbl);
    u32 b = neigh_bucket(hash(pkey, dev, nht->hash_rnd), nht->hash_shift);
    for (neighbour *n = rcu_dereference(nht->hash_buckets[b]); n; n = rcu_dereference(n->next)) {
        if (n->dev == dev && key_eq(n, pkey))
            return n;
    }
    return nullptr;
}

neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev)
{
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock();
    neighbour *n = __neigh_lookup_noref(tbl, pkey, dev);
    if (n) {
        if (!refcount_inc_not_zero(&n->refcnt))
            n = nullptr;
        else
            NEIGH_CACHE_STAT_INC(tbl, hits);
    }
    rcu_read_unlock();
    return n;
}

neigh_table *neigh_find_table(int family)
{
    switch (family) {
    case 2:
        return rcu_dereference(neigh_tables[NEIGH_ARP_TABLE]);
    case 10:
        return rcu_dereference(neigh_tables[NEIGH_ND_TABLE]);
    default:
        return nullptr;
    }
}

// ---- removal ------------------------------------------------------------------------------------------

int neigh_blackhole(neighbour *, skbuff *skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

void neigh_mark_dead(neighbour *n)
{
    n->dead = 1;
    if (!list_empty(&n->gc_list)) {
        list_del_init(&n->gc_list);
        atomic_dec(&n->tbl->gc_entries);
    }
    if (!list_empty(&n->managed_list))
        list_del_init(&n->managed_list);
}

void neigh_cleanup_and_release(neighbour *n)
{
    __neigh_notify(n, RTM_DELNEIGH, 0, 0);
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    neigh_release(n);
}

// Unlinks from the hash and the device list (table lock held).
static void neigh_unlink(neigh_table *tbl, neighbour *n)
{
    neigh_hash_unlink(tbl, n);
    hlist_del_rcu(&n->dev_list);
    INIT_HLIST_NODE(&n->dev_list);
}

bool neigh_remove_one(neighbour *n)
{
    bool retval = false;
    spin_lock(&n->lock);
    if (refcount_read(&n->refcnt) == 1) {
        neigh_unlink(n->tbl, n);
        neigh_mark_dead(n);
        retval = true;
    }
    spin_unlock(&n->lock);
    if (retval)
        neigh_cleanup_and_release(n);
    return retval;
}

static void neigh_free_rcu(rcu_head *head) { kfree(container_of(head, neighbour, rcu)); }

void neigh_destroy(neighbour *n)
{
    NEIGH_CACHE_STAT_INC(n->tbl, destroys);
    if (!n->dead) {
        pr_warn("Destroying alive neighbour %p\n", static_cast<void *>(n));
        dump_stack();
        return;
    }
    if (neigh_del_timer(n))
        pr_warn("Impossible event\n");
    spin_lock_bh(&n->lock);
    skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
    spin_unlock_bh(&n->lock);
    net_device *dev = n->dev;
    if (const auto destroy = netdev_ops_of(dev).ndo_neigh_destroy)
        destroy(dev, n);
    netdev_put(dev);
    neigh_parms_put(n->parms);
    atomic_dec(&n->tbl->entries);
    call_rcu(&n->rcu, neigh_free_rcu);
}

// ---- forced gc ----------------------------------------------------------------------------------------

int neigh_forced_gc(neigh_table *tbl)
{
    int max_clean = atomic_read(&tbl->gc_entries) - READ_ONCE(tbl->gc_thresh2);
    u64 tmax = ktime_get_ns() + NSEC_PER_MSEC;
    unsigned long now = jiffies;
    int shrunk = 0, loop = 0;
    bool deadline_stop = false;

    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    spin_lock_bh(&tbl->lock);
    for (neighbour *n : list_entries_safe(&tbl->gc_list, &neighbour::gc_list)) {
        if (shrunk >= max_clean)
            break;
        if (refcount_read(&n->refcnt) != 1)
            continue;
        bool remove = false;
        spin_lock(&n->lock);
        if ((n->nud_state == NUD_FAILED) || (n->nud_state == NUD_NOARP) ||
            (tbl->is_multicast && tbl->is_multicast(n->primary_key)) || !time_in_range(n->updated, now - 5 * HZ, now))
            remove = true;
        spin_unlock(&n->lock);
        if (remove && neigh_remove_one(n))
            shrunk++;
        if (shrunk >= max_clean)
            break;
        if (++loop == 16) {
            if (ktime_get_ns() > tmax) {
                deadline_stop = true;
                break;
            }
            loop = 0;
        }
    }
    if (!deadline_stop)
        WRITE_ONCE(tbl->last_flush, jiffies);
    spin_unlock_bh(&tbl->lock);
    return shrunk;
}

// ---- creation -----------------------------------------------------------------------------------------

static neighbour *neigh_alloc(neigh_table *tbl, net_device *dev, u32 flags, bool exempt_from_gc)
{
    if (!exempt_from_gc) {
        int entries = atomic_inc_return(&tbl->gc_entries) - 1;
        int gc_thresh3 = READ_ONCE(tbl->gc_thresh3);
        if (entries >= gc_thresh3 ||
            (entries >= READ_ONCE(tbl->gc_thresh2) && time_after(jiffies, READ_ONCE(tbl->last_flush) + 5 * HZ))) {
            if (!neigh_forced_gc(tbl) && entries >= gc_thresh3) {
                if (net_ratelimit())
                    pr_info("%s: neighbor table overflow!\n", tbl->id);
                NEIGH_CACHE_STAT_INC(tbl, table_fulls);
                atomic_dec(&tbl->gc_entries);
                return nullptr;
            }
        }
    }
    auto *n = static_cast<neighbour *>(kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC));
    if (!n) {
        if (!exempt_from_gc)
            atomic_dec(&tbl->gc_entries);
        return nullptr;
    }
    __skb_queue_head_init(&n->arp_queue);
    spin_lock_init(&n->lock);
    seqlock_init(&n->ha_lock);
    seqlock_init(&n->hh.hh_lock);
    n->updated = n->used = jiffies;
    n->nud_state = NUD_NONE;
    n->output = neigh_blackhole;
    n->flags = flags;
    n->parms = &tbl->parms;
    refcount_inc(&tbl->parms.refcnt);
    timer_setup(&n->timer, neigh_timer_handler, 0);
    NEIGH_CACHE_STAT_INC(tbl, allocs);
    n->tbl = tbl;
    refcount_set(&n->refcnt, 1);
    n->dead = 1;
    INIT_LIST_HEAD(&n->gc_list);
    INIT_LIST_HEAD(&n->managed_list);
    INIT_HLIST_NODE(&n->dev_list);
    atomic_inc(&tbl->entries);
    return n;
}

neighbour *___neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, u32 flags, bool exempt_from_gc,
                           bool want_ref)
{
    neighbour *n = neigh_alloc(tbl, dev, flags, exempt_from_gc);
    if (!n)
        return static_cast<neighbour *>(ERR_PTR(-ENOBUFS));
    int error;
    memcpy(n->primary_key, pkey, tbl->key_len);
    n->dev = dev;
    dev_hold(dev);

    if (tbl->constructor && (error = tbl->constructor(n)) < 0)
        goto out_neigh_release;
    if (const auto construct = netdev_ops_of(dev).ndo_neigh_construct) {
        if ((error = construct(dev, n)) < 0)
            goto out_neigh_release;
    }
    if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0)
        goto out_neigh_release;
    n->confirmed = jiffies - (unsigned long)(neigh_var(n->parms, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);

    {
        spin_lock_bh(&tbl->lock);
        neigh_hash_table *nht = tbl->nht;
        if (u32(atomic_read(&tbl->entries)) > (1u << nht->hash_shift))
            nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
        u32 b = neigh_bucket(tbl->hash(n->primary_key, dev, nht->hash_rnd), nht->hash_shift);
        if (n->parms->dead) {
            error = -EINVAL;
            spin_unlock_bh(&tbl->lock);
            goto out_neigh_release;
        }
        for (neighbour *n1 = nht->hash_buckets[b]; n1; n1 = n1->next) {
            if (n1->dev == dev && tbl->key_eq(n1, n->primary_key)) {
                if (want_ref)
                    neigh_hold(n1);
                spin_unlock_bh(&tbl->lock);
                if (!exempt_from_gc)
                    atomic_dec(&tbl->gc_entries);
                neigh_release(n);
                return n1;
            }
        }
        n->dead = 0;
        if (!exempt_from_gc)
            list_add_tail(&n->gc_list, &tbl->gc_list);
        if (flags & NTF_MANAGED)
            list_add_tail(&n->managed_list, &tbl->managed_list);
        if (want_ref)
            neigh_hold(n);
        n->next = nht->hash_buckets[b];
        rcu_assign_pointer(nht->hash_buckets[b], n);
        hlist_add_head_rcu(&n->dev_list, neigh_dev_list(dev, tbl));
        spin_unlock_bh(&tbl->lock);
    }
    return n;

out_neigh_release:
    if (!exempt_from_gc)
        atomic_dec(&tbl->gc_entries);
    neigh_release(n);
    return static_cast<neighbour *>(ERR_PTR(error));
}

neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref)
{
    return ___neigh_create(tbl, pkey, dev, 0, dev->flags & IFF_LOOPBACK, want_ref);
}

// ---- walks --------------------------------------------------------------------------------------------

void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *n, void *cookie), void *cookie)
{
    rcu_read_lock();
    spin_lock_bh(&tbl->lock);
    neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        for (neighbour *n = nht->hash_buckets[i]; n; n = n->next)
            cb(n, cookie);
    }
    spin_unlock_bh(&tbl->lock);
    rcu_read_unlock();
}

void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *n))
{
    neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        neighbour **np = &nht->hash_buckets[i];
        while (neighbour *n = *np) {
            spin_lock(&n->lock);
            int release = cb(n);
            if (release) {
                rcu_assign_pointer(*np, n->next);
                hlist_del_rcu(&n->dev_list);
                INIT_HLIST_NODE(&n->dev_list);
                neigh_mark_dead(n);
            } else {
                np = &n->next;
            }
            spin_unlock(&n->lock);
            if (release)
                neigh_cleanup_and_release(n);
        }
    }
}

// ---- flushing -----------------------------------------------------------------------------------------

// Table lock held.
static void neigh_flush_one(neighbour *n)
{
    neigh_unlink(n->tbl, n);
    spin_lock(&n->lock);
    neigh_del_timer(n);
    neigh_mark_dead(n);
    if (refcount_read(&n->refcnt) != 1) {
        // Someone still holds it: it stays, dropping whatever is sent through it.
        skb_queue_purge(&n->arp_queue);
        n->arp_queue_len_bytes = 0;
        WRITE_ONCE(n->output, neigh_blackhole);
        if (n->nud_state & NUD_VALID)
            n->nud_state = NUD_NOARP;
        else
            n->nud_state = NUD_NONE;
    }
    spin_unlock(&n->lock);
    neigh_cleanup_and_release(n);
}

static void neigh_flush_dev(neigh_table *tbl, net_device *dev, bool skip_perm)
{
    if (dev) {
        hlist_head *head = neigh_dev_list(dev, tbl);
        hlist_node *pos = head->first;
        while (pos) {
            hlist_node *next = pos->next;
            neighbour *n = container_of(pos, neighbour, dev_list);
            if (!(skip_perm && (n->nud_state & NUD_PERMANENT || n->flags & NTF_EXT_VALIDATED)))
                neigh_flush_one(n);
            pos = next;
        }
        return;
    }
    neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        neighbour **np = &nht->hash_buckets[i];
        while (neighbour *n = *np) {
            if (skip_perm && (n->nud_state & NUD_PERMANENT || n->flags & NTF_EXT_VALIDATED)) {
                np = &n->next;
                continue;
            }
            neigh_flush_one(n); // unlinks n: *np is its successor now
        }
    }
}

void neigh_changeaddr(neigh_table *tbl, net_device *dev)
{
    spin_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev, false);
    spin_unlock_bh(&tbl->lock);
}

static void pneigh_free_rcu(rcu_head *head) { kfree(container_of(head, pneigh_entry, rcu)); }

// Removes the proxy entries of dev (all for none), keeping permanent ones with skip_perm.
static void pneigh_ifdown(neigh_table *tbl, net_device *dev, bool skip_perm)
{
    mutex_lock(&tbl->phash_lock);
    for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
        pneigh_entry **np = &tbl->phash_buckets[h];
        while (pneigh_entry *n = *np) {
            if ((!dev || n->dev == dev) && !(skip_perm && n->permanent)) {
                rcu_assign_pointer(*np, n->next);
                if (tbl->pdestructor)
                    tbl->pdestructor(n);
                if (n->dev)
                    netdev_put(n->dev);
                call_rcu(&n->rcu, pneigh_free_rcu);
                continue;
            }
            np = &n->next;
        }
    }
    mutex_unlock(&tbl->phash_lock);
}

static void __neigh_ifdown(neigh_table *tbl, net_device *dev, bool skip_perm)
{
    spin_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev, skip_perm);
    spin_unlock_bh(&tbl->lock);
    pneigh_ifdown(tbl, dev, skip_perm);
    pneigh_queue_purge(&tbl->proxy_queue, dev ? dev_net(dev) : nullptr, tbl->family);
    if (!READ_ONCE(tbl->proxy_queue.qlen))
        timer_delete_sync(&tbl->proxy_timer);
}

int neigh_carrier_down(neigh_table *tbl, net_device *dev)
{
    __neigh_ifdown(tbl, dev, true);
    return 0;
}

int neigh_ifdown(neigh_table *tbl, net_device *dev)
{
    __neigh_ifdown(tbl, dev, false);
    return 0;
}

// ---- parameter sets --------------------------------------------------------------------------------

static void neigh_parms_destroy(neigh_parms *parms) { kfree(parms); }

void neigh_parms_put(neigh_parms *parms)
{
    if (refcount_dec_and_test(&parms->refcnt))
        neigh_parms_destroy(parms);
}

neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl)
{
    auto *p = static_cast<neigh_parms *>(kmemdup(&tbl->parms, sizeof(neigh_parms), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->tbl = tbl;
    refcount_set(&p->refcnt, 1);
    p->reachable_time = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    p->qlen = 0;
    dev_hold(dev);
    p->dev = dev;
    p->net = dev_net(dev);
    p->sysctl_table = nullptr;
    p->dead = 0;
    if (const auto setup = netdev_ops_of(dev).ndo_neigh_setup) {
        if (setup(dev, p)) {
            netdev_put(dev);
            kfree(p);
            return nullptr;
        }
    }
    spin_lock_bh(&tbl->lock);
    list_add(&p->list, &tbl->parms.list);
    spin_unlock_bh(&tbl->lock);
    neigh_parms_data_state_cleanall(p);
    return p;
}

static void neigh_rcu_free_parms(rcu_head *head) { neigh_parms_put(container_of(head, neigh_parms, rcu_head)); }

void neigh_parms_release(neigh_table *tbl, neigh_parms *parms)
{
    if (!parms || parms == &tbl->parms)
        return;
    spin_lock_bh(&tbl->lock);
    list_del(&parms->list);
    parms->dead = 1;
    spin_unlock_bh(&tbl->lock);
    netdev_put(parms->dev);
    call_rcu(&parms->rcu_head, neigh_rcu_free_parms);
}

neigh_parms *neigh_get_dev_parms_rcu(net_device *dev, int family)
{
    neigh_table *tbl = neigh_find_table(family);
    if (!tbl)
        return nullptr;
    for (neigh_parms *p : list_entries(&tbl->parms_list, &neigh_parms::list)) {
        if (p->dev == dev)
            return p;
    }
    return nullptr;
}

// ---- periodic and managed work ---------------------------------------------------------------------

void neigh_periodic_work(work_item *work)
{
    neigh_table *tbl = container_of(to_delayed_work(work), neigh_table, gc_work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    spin_lock_bh(&tbl->lock);
    neigh_hash_table *nht = tbl->nht;

    if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
        tbl->last_rand = jiffies;
        for (neigh_parms *p : list_entries(&tbl->parms_list, &neigh_parms::list))
            neigh_set_reach_time(p);
    }
    if (atomic_read(&tbl->entries) >= READ_ONCE(tbl->gc_thresh1)) {
        for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
            neighbour **np = &nht->hash_buckets[i];
            while (neighbour *n = *np) {
                spin_lock(&n->lock);
                u8 state = n->nud_state;
                if ((state & (NUD_PERMANENT | NUD_IN_TIMER)) || (n->flags & (NTF_EXT_LEARNED | NTF_EXT_VALIDATED))) {
                    spin_unlock(&n->lock);
                    np = &n->next;
                    continue;
                }
                if (time_before(n->used, n->confirmed) && time_is_before_eq_jiffies(n->confirmed))
                    n->used = n->confirmed;
                if (refcount_read(&n->refcnt) == 1 &&
                    (state == NUD_FAILED || !time_in_range_open(jiffies, n->used,
                                                                 n->used + neigh_var(n->parms, NEIGH_VAR_GC_STALETIME)))) {
                    rcu_assign_pointer(*np, n->next);
                    hlist_del_rcu(&n->dev_list);
                    INIT_HLIST_NODE(&n->dev_list);
                    neigh_mark_dead(n);
                    spin_unlock(&n->lock);
                    neigh_cleanup_and_release(n);
                    continue;
                }
                spin_unlock(&n->lock);
                np = &n->next;
            }
            // Let others at the table between buckets; it may have grown meanwhile.
            spin_unlock_bh(&tbl->lock);
            cond_resched();
            spin_lock_bh(&tbl->lock);
            nht = tbl->nht;
        }
    }
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME) >> 1);
    spin_unlock_bh(&tbl->lock);
}

void neigh_managed_work(work_item *work)
{
    neigh_table *tbl = container_of(to_delayed_work(work), neigh_table, managed_work);
    spin_lock_bh(&tbl->lock);
    for (neighbour *n : list_entries(&tbl->managed_list, &neighbour::managed_list)) {
        WRITE_ONCE(n->used, jiffies);
        if (!(READ_ONCE(n->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
            __neigh_event_send(n, nullptr, false);
    }
    queue_delayed_work(system_power_efficient_wq, &tbl->managed_work,
                       neigh_var(&tbl->parms, NEIGH_VAR_INTERVAL_PROBE_TIME_MS));
    spin_unlock_bh(&tbl->lock);
}

// ---- proxy entries -----------------------------------------------------------------------------------

u32 pneigh_hash(const void *pkey, unsigned int key_len)
{
    u32 hash_val = get_unaligned_be32(static_cast<const u8 *>(pkey) + key_len - 4);
    hash_val ^= (hash_val >> 16);
    hash_val ^= hash_val >> 8;
    hash_val ^= hash_val >> 4;
    hash_val &= PNEIGH_HASHMASK;
    return hash_val;
}

static pneigh_entry *__pneigh_lookup_1(pneigh_entry *n, net *net, const void *pkey, unsigned int key_len,
                                       net_device *dev)
{
    for (; n; n = rcu_dereference(n->next)) {
        if (!memcmp(n->key, pkey, key_len) && net_eq(n->net, net) && (n->dev == dev || !n->dev))
            return n;
    }
    return nullptr;
}

pneigh_entry *pneigh_lookup(neigh_table *tbl, net *net, const void *pkey, net_device *dev)
{
    unsigned int key_len = tbl->key_len;
    u32 h = pneigh_hash(pkey, key_len);
    return __pneigh_lookup_1(rcu_dereference(tbl->phash_buckets[h]), net, pkey, key_len, dev);
}

int pneigh_create(neigh_table *tbl, net *net, const void *pkey, net_device *dev, u32 flags, u8 protocol,
                  bool permanent)
{
    unsigned int key_len = tbl->key_len;
    u32 h = pneigh_hash(pkey, key_len);
    int err = 0;
    mutex_lock(&tbl->phash_lock);
    pneigh_entry *n = __pneigh_lookup_1(tbl->phash_buckets[h], net, pkey, key_len, dev);
    if (n)
        goto update;
    n = static_cast<pneigh_entry *>(kzalloc(sizeof(*n) + key_len, GFP_KERNEL));
    if (!n) {
        err = -ENOBUFS;
        goto out;
    }
    n->net = net;
    memcpy(n->key, pkey, key_len);
    n->dev = dev;
    if (dev)
        dev_hold(dev);
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        if (dev)
            netdev_put(dev);
        kfree(n);
        err = -ENOBUFS;
        goto out;
    }
    n->next = tbl->phash_buckets[h];
    rcu_assign_pointer(tbl->phash_buckets[h], n);
update:
    WRITE_ONCE(n->flags, flags);
    WRITE_ONCE(n->permanent, permanent);
    if (protocol)
        WRITE_ONCE(n->protocol, protocol);
out:
    mutex_unlock(&tbl->phash_lock);
    return err;
}

int pneigh_delete(neigh_table *tbl, net *net, const void *pkey, net_device *dev)
{
    unsigned int key_len = tbl->key_len;
    u32 h = pneigh_hash(pkey, key_len);
    mutex_lock(&tbl->phash_lock);
    for (pneigh_entry **np = &tbl->phash_buckets[h]; *np; np = &(*np)->next) {
        pneigh_entry *n = *np;
        if (!memcmp(n->key, pkey, key_len) && n->dev == dev && net_eq(n->net, net)) {
            rcu_assign_pointer(*np, n->next);
            mutex_unlock(&tbl->phash_lock);
            if (tbl->pdestructor)
                tbl->pdestructor(n);
            if (n->dev)
                netdev_put(n->dev);
            call_rcu(&n->rcu, pneigh_free_rcu);
            return 0;
        }
    }
    mutex_unlock(&tbl->phash_lock);
    return -ENOENT;
}

// ---- the proxy queue -------------------------------------------------------------------------------------

static neigh_parms *neigh_parms_of_dev(neigh_table *tbl, net_device *dev)
{
    for (neigh_parms *p : list_entries(&tbl->parms_list, &neigh_parms::list)) {
        if (p->dev == dev)
            return p;
    }
    return nullptr;
}

void pneigh_queue_purge(skbuff_queue *list, net *net, int family)
{
    skbuff_queue tmp;
    __skb_queue_head_init(&tmp);
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    skbuff *skb = skb_peek(list);
    while (skb) {
        skbuff *next = queue_next(skb, list);
        if (!net || net_eq(dev_net(skb->dev), net)) {
            neigh_table *tbl = neigh_find_table(family);
            if (neigh_parms *p = tbl ? neigh_parms_of_dev(tbl, skb->dev) : nullptr)
                p->qlen--;
            __skb_unlink(skb, list);
            __skb_queue_tail(&tmp, skb);
        }
        skb = next;
    }
    spin_unlock_irqrestore(&list->lock, flags);
    while ((skb = __skb_dequeue(&tmp))) {
        netdev_put(skb->dev);
        kfree_skb(skb);
    }
}

void neigh_proxy_process(timer_list *t)
{
    neigh_table *tbl = container_of(t, neigh_table, proxy_timer);
    unsigned long now = jiffies;
    long sched_next = 0;
    spin_lock(&tbl->proxy_queue.lock);
    skbuff *skb = skb_peek(&tbl->proxy_queue);
    while (skb) {
        skbuff *next = queue_next(skb, &tbl->proxy_queue);
        long tdif = long(NEIGH_CB(skb)->sched_next - now);
        if (tdif <= 0) {
            net_device *dev = skb->dev;
            if (neigh_parms *p = neigh_parms_of_dev(tbl, dev))
                p->qlen--;
            else
                tbl->parms.qlen--;
            __skb_unlink(skb, &tbl->proxy_queue);
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            netdev_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
        skb = next;
    }
    timer_delete(&tbl->proxy_timer);
    if (sched_next)
        mod_timer(&tbl->proxy_timer, jiffies + sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb)
{
    unsigned long sched_next = jiffies;
    int delay = neigh_var(p, NEIGH_VAR_PROXY_DELAY);
    if (delay > 0)
        sched_next += get_random_u32_below(u32(delay));
    if (p->qlen > u32(neigh_var(p, NEIGH_VAR_PROXY_QLEN))) {
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
    spin_lock(&tbl->proxy_queue.lock);
    if (timer_delete(&tbl->proxy_timer)) {
        if (time_before(tbl->proxy_timer.expires, sched_next))
            sched_next = tbl->proxy_timer.expires;
    }
    skb_dst_drop(skb);
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    p->qlen++;
    mod_timer(&tbl->proxy_timer, sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

// ---- table setup and teardown -------------------------------------------------------------------------

void neigh_table_init(int index, neigh_table *tbl)
{
    INIT_LIST_HEAD(&tbl->parms_list);
    INIT_LIST_HEAD(&tbl->gc_list);
    INIT_LIST_HEAD(&tbl->managed_list);
    list_add(&tbl->parms.list, &tbl->parms_list);
    tbl->parms.net = &init_net;
    tbl->parms.dev = nullptr;
    tbl->parms.tbl = tbl;
    refcount_set(&tbl->parms.refcnt, 1);
    tbl->parms.reachable_time = int(neigh_rand_reach_time(neigh_var(&tbl->parms, NEIGH_VAR_BASE_REACHABLE_TIME)));
    tbl->parms.qlen = 0;

    tbl->stats = static_cast<neigh_statistics *>(__alloc_percpu(sizeof(neigh_statistics), alignof(neigh_statistics)));
    if (!tbl->stats)
        panic("cannot create neighbour cache statistics");
    memset(tbl->stats, 0, sizeof(*tbl->stats));
    tbl->pde = init_net.proc_net_stat
                   ? proc_create_seq_private(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_ops, 0, tbl)
                   : nullptr;
    if (!tbl->pde)
        panic("cannot create neighbour proc dir entry");

    tbl->nht = neigh_hash_alloc(3);
    tbl->phash_buckets = static_cast<pneigh_entry **>(kzalloc(sizeof(pneigh_entry *) * (PNEIGH_HASHMASK + 1), GFP_KERNEL));
    if (!tbl->nht || !tbl->phash_buckets)
        panic("cannot allocate neighbour cache hashes");

    if (!tbl->entry_size)
        tbl->entry_size = ALIGN(unsigned(offsetof(neighbour, primary_key)) + tbl->key_len, 8u);
    else
        WARN_ON(tbl->entry_size % 8);

    spin_lock_init(&tbl->lock);
    mutex_init(&tbl->phash_lock);
    INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, tbl->parms.reachable_time);
    INIT_DEFERRABLE_WORK(&tbl->managed_work, neigh_managed_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->managed_work, 0);
    timer_setup(&tbl->proxy_timer, neigh_proxy_process, 0);
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = jiffies;
    tbl->last_rand = jiffies + tbl->parms.reachable_time * 20;
    rcu_assign_pointer(neigh_tables[index], tbl);
}

int neigh_table_clear(int index, neigh_table *tbl)
{
    rcu_assign_pointer(neigh_tables[index], static_cast<neigh_table *>(nullptr));
    synchronize_rcu();
    cancel_delayed_work_sync(&tbl->managed_work);
    cancel_delayed_work_sync(&tbl->gc_work);
    timer_delete_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue, nullptr, tbl->family);
    __neigh_ifdown(tbl, nullptr, false);
    // Entries still held keep their counters: the statistics stay while any is left.
    bool leaked = atomic_read(&tbl->entries);
    if (leaked)
        pr_crit("neighbour leakage\n");
    // Entries still held are freed after a grace period; the hash goes after theirs.
    rcu_barrier();
    neigh_hash_free_rcu(&tbl->nht->rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    if (tbl->pde)
        proc_remove(tbl->pde);
    tbl->pde = nullptr;
    if (!leaked) {
        free_percpu(tbl->stats);
        tbl->stats = nullptr;
    }
    return 0;
}

// ---- device events ---------------------------------------------------------------------------------------

static int neigh_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    for (int i = 0; i < NEIGH_NR_TABLES; i++) {
        neigh_table *tbl = rcu_dereference(neigh_tables[i]);
        if (!tbl)
            continue;
        switch (event) {
        case NETDEV_DOWN:
        case NETDEV_UNREGISTER:
            neigh_ifdown(tbl, dev);
            break;
        case NETDEV_CHANGE:
            if (!netif_carrier_ok(dev))
                neigh_carrier_down(tbl, dev);
            break;
        case NETDEV_CHANGEADDR:
            neigh_changeaddr(tbl, dev);
            break;
        default:
            break;
        }
    }
    return notifier_done;
}

static constinit notifier_block neigh_netdev_notifier = {.callback = neigh_netdev_event, .next = nullptr, .priority = 0};

int neigh_init()
{
    neigh_rtnl_init();
    return register_netdevice_notifier(&neigh_netdev_notifier);
}

} // namespace vorel

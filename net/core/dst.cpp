// Destination entries: allocation with the per-family entry count and its gc trigger, release
// with the destruction deferred past an RCU grace period, copy-on-write metrics, detaching from
// a dying device onto the blackhole device, the routes kept outside any cache, the metadata
// routes that carry tunnel information, and the network event chain.
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/dst_cache.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/netdevice.h>
#include <vorel/netevent.h>
#include <vorel/percpu.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Manages the life of a route entry from allocation to destruction. An entry starts with one
// reference, handlers that drop packets and this shared all-zero metrics array, which is swapped
// for a private one when metrics are first written. Dropping the last reference lowers the
// family's count at once, while the memory normally goes after a grace period. When a device
// unregisters, entries on the uncached list are moved to the blackhole device so they stop pinning
// it. Metadata entries embed a route entry in a larger allocation and share the same release path,
// told apart by a flag.
const u32 dst_default_metrics[RTAX_MAX] = {};

// ---- the family's entry count ----------------------------------------------------------------

static void dst_entries_add(dst_ops *ops, s64 val)
{
    // The counter is a plain integer; with interrupts off, an interrupt handler cannot slip in
    // between the read and the write and lose an update.
    irq_save_guard g;
    ops->pcpuc_entries += val;
}

s64 dst_entries_get(const dst_ops *ops)
{
    irq_save_guard g;
    return ops->pcpuc_entries;
}

// ---- allocation and release ----------------------------------------------------------------------

int dst_discard(skbuff *skb)
{
    // The packet is consumed here, so the caller must not touch it after the call, even though the
    // result is 0.
    kfree_skb(skb);
    return 0;
}

int dst_discard_out(net *, sock *, skbuff *skb) { return dst_discard(skb); }

// Prepares memory the caller has already obtained; the single reference set here belongs to that
// caller.
void dst_init(dst_entry *dst, dst_ops *ops, net_device *dev, int initial_obsolete, unsigned short flags)
{
    dst->dev = dev;
    // This hold is given back by dst_destroy, or earlier by dst_dev_put when it swaps the device.
    if (dev)
        dev_hold(dev);
    dst->ops = ops;
    // Marked read-only so that a metric write has to go through copy-on-write instead of changing
    // the array all entries start from.
    dst_init_metrics(dst, dst_default_metrics, true);
    dst->expires = 0;
    dst->input = dst_discard;
    dst->output = dst_discard_out;
    dst->error = 0;
    dst->obsolete = short(initial_obsolete);
    dst->header_len = 0;
    dst->trailer_len = 0;
    dst->lwtstate = nullptr;
    rcuref_init(&dst->__rcuref, 1);
    INIT_LIST_HEAD(&dst->rt_uncached);
    // Null means the entry was never put on an uncached list; rt_del_uncached_list relies on it.
    dst->rt_uncached_list = nullptr;
    dst->__use = 0;
    dst->lastuse = jiffies;
    dst->flags = flags;
    // dst_count_dec tests the same flag on release, so DST_NOCOUNT must not change during the
    // entry's life or the count drifts.
    if (!(flags & DST_NOCOUNT))
        dst_entries_add(ops, 1);
}

dst_entry *dst_alloc(dst_ops *ops, net_device *dev, int initial_obsolete, unsigned short flags)
{
    // Collection starts only above the threshold: with 1024, a count of 1024 passes and 1025
    // triggers it. Allocation goes ahead whatever the collector achieved.
    if (ops->gc && !(flags & DST_NOCOUNT) && u64(dst_entries_get(ops)) > ops->gc_thresh)
        ops->gc(ops);
    // Atomic allocation, since callers may be unable to sleep. On failure no device hold or count
    // has been taken yet, so there is nothing to undo.
    auto *dst = static_cast<dst_entry *>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
    if (!dst)
        return nullptr;
    dst_init(dst, ops, dev, initial_obsolete, flags);
    return dst;
}

// The family's destroy hook runs first, while the device and memory are still valid. The entry
// count is not touched here; both release paths lower it beforehand.
void dst_destroy(dst_entry *dst)
{
    if (dst->ops->destroy)
        dst->ops->destroy(dst);
    if (dst->dev)
        netdev_put(dst->dev);
    // A metadata entry is embedded in a larger kmalloc block and its ops have no slab cache, so
    // the enclosing object must be freed instead.
    if (dst->flags & DST_METADATA)
        metadata_dst_free(container_of(dst, metadata_dst, dst));
    else
        kmem_cache_free(dst->ops->kmem_cachep, dst);
}

void dst_destroy_rcu(rcu_head *head) { dst_destroy(container_of(head, dst_entry, rcu_head)); }

void dst_count_dec(dst_entry *dst)
{
    if (!(dst->flags & DST_NOCOUNT))
        dst_entries_add(const_cast<dst_ops *>(dst->ops), -1);
}

// Accepts null. Only the put that drops the last reference goes on; earlier ones return at once.
void dst_release(dst_entry *dst)
{
    if (!dst || !rcuref_put(&dst->__rcuref))
        return;
    if (dst->flags & DST_METADATA) {
        auto *md = container_of(dst, metadata_dst, dst);
        if (md->type == METADATA_IP_TUNNEL)
            dst_cache_reset_now(&md->u.tun_info.dst_cache);
    }
    dst_count_dec(dst);
    // Lookups under RCU may still be reading the entry, so destruction waits for a grace period
    // although the count has already dropped.
    call_rcu(&dst->rcu_head, dst_destroy_rcu);
}

// Destroys without a grace period, so it fits only entries that no RCU reader can still reach.
void dst_release_immediate(dst_entry *dst)
{
    if (!dst || !rcuref_put(&dst->__rcuref))
        return;
    dst_count_dec(dst);
    dst_destroy(dst);
}

// Detaches a live entry from its device without freeing it, so holders can keep using their
// pointer. It is marked dead first, and the ifdown hook still gets the old device. The blackhole
// hold is taken before the pointer is stored, and the old hold is dropped last.
void dst_dev_put(dst_entry *dst)
{
    net_device *dev = dst->dev;
    WRITE_ONCE(dst->obsolete, DST_OBSOLETE_DEAD);
    if (dst->ops->ifdown)
        dst->ops->ifdown(dst, dev);
    WRITE_ONCE(dst->input, dst_discard);
    WRITE_ONCE(dst->output, dst_discard_out);
    dev_hold(blackhole_netdev);
    WRITE_ONCE(dst->dev, blackhole_netdev);
    if (dev)
        netdev_put(dev);
}

// ---- copy-on-write metrics ------------------------------------------------------------------------

u32 *dst_cow_metrics_generic(dst_entry *dst, unsigned long old)
{
    auto *p = static_cast<dst_metrics *>(kmalloc(sizeof(dst_metrics), GFP_ATOMIC));
    if (!p)
        return nullptr;
    memcpy(p->metrics, __dst_metrics_ptr(old), sizeof(p->metrics));
    refcount_set(&p->refcnt, 1);
    unsigned long n = reinterpret_cast<unsigned long>(p);
    // Installs the copy only if the metrics word is still what the caller saw. The new pointer
    // carries no flag bits, so the array counts as writable and not shared.
    unsigned long prev = cmpxchg(&dst->_metrics, old, n);
    if (prev != old) {
        // Another writer installed its array first: use that one.
        kfree(p);
        return (prev & DST_METRICS_READ_ONLY) ? nullptr : __dst_metrics_ptr(prev);
    }
    // The replaced array was shared and counted, so this entry gives up its reference and frees it
    // if it was the last.
    if (prev & DST_METRICS_REFCOUNTED) {
        auto *om = reinterpret_cast<dst_metrics *>(__dst_metrics_ptr(prev));
        if (refcount_dec_and_test(&om->refcnt))
            kfree(om);
    }
    return p->metrics;
}

void __dst_destroy_metrics_generic(dst_entry *dst, unsigned long old)
{
    unsigned long n = reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY;
    // Of several callers passing the same old value, one wins the exchange and frees the array;
    // the entry is left on the shared defaults.
    unsigned long prev = cmpxchg(&dst->_metrics, old, n);
    if (prev == old)
        kfree(__dst_metrics_ptr(old));
}

// ---- routes outside any cache ----------------------------------------------------------------------

constinit uncached_list dst_uncached_list = {{}, LIST_HEAD_INIT(dst_uncached_list.head)};

void dst_uncached_list_init(uncached_list *ul)
{
    spin_lock_init(&ul->lock);
    INIT_LIST_HEAD(&ul->head);
}

void rt_add_uncached_list(uncached_list *ul, dst_entry *dst)
{
    // Records the list so rt_del_uncached_list can later find the right lock from the entry alone.
    dst->rt_uncached_list = ul;
    spin_lock_bh(&ul->lock);
    list_add_tail(&dst->rt_uncached, &ul->head);
    spin_unlock_bh(&ul->lock);
}

void rt_del_uncached_list(dst_entry *dst)
{
    uncached_list *ul = dst->rt_uncached_list;
    // Removal re-links the entry to itself, so a repeated call, or one after a device flush, finds
    // it empty and returns.
    if (!ul || list_empty(&dst->rt_uncached))
        return;
    spin_lock_bh(&ul->lock);
    list_del_init(&dst->rt_uncached);
    spin_unlock_bh(&ul->lock);
}

void rt_flush_dev_uncached(uncached_list *ul, net_device *dev)
{
    spin_lock_bh(&ul->lock);
    // The walk must tolerate removal, as each match is unlinked inside the loop. Matches are only
    // detached; their references stay with their holders.
    for (dst_entry *dst : list_entries_safe(&ul->head, &dst_entry::rt_uncached)) {
        if (dst->dev != dev)
            continue;
        dst_dev_put(dst);
        list_del_init(&dst->rt_uncached);
    }
    spin_unlock_bh(&ul->lock);
}

static int dst_dev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    // The blackhole device is skipped because it is the replacement itself.
    if (event == NETDEV_UNREGISTER && dev != blackhole_netdev)
        rt_flush_dev_uncached(&dst_uncached_list, dev);
    return notifier_done;
}

static constinit notifier_block dst_dev_notifier = {.callback = dst_dev_event, .next = nullptr, .priority = 0};

int dst_subsys_init()
{
    static bool done;
    if (done)
        return 0;
    // Guards against registering the same notifier block twice, which would corrupt the chain.
    done = true;
    return register_netdevice_notifier(&dst_dev_notifier);
}
fs_initcall(dst_subsys_init);

// ---- blackhole and metadata operations ---------------------------------------------------------------

dst_entry *dst_blackhole_check(dst_entry *, u32) { return nullptr; }
u32 *dst_blackhole_cow_metrics(dst_entry *, unsigned long) { return nullptr; }
neighbour *dst_blackhole_neigh_lookup(const dst_entry *, skbuff *, const void *) { return nullptr; }
void dst_blackhole_update_pmtu(dst_entry *, sock *, skbuff *, u32, bool) {}
void dst_blackhole_redirect(dst_entry *, sock *, skbuff *) {}

unsigned int dst_blackhole_mtu(const dst_entry *dst)
{
    // A zero metric means unset: metric 1400 on a 1500 device gives 1400, metric 0 gives 1500.
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : READ_ONCE(dst->dev->mtu);
}

dst_ops dst_md_ops = {
    .family = 0,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = dst_blackhole_check,
    .default_advmss = nullptr,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = dst_blackhole_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = 0,
};

// ---- metadata routes -----------------------------------------------------------------------------------

constexpr size_t METADATA_DST_SIZE = 192;
// Allocations use the constant, not sizeof, so a struct that outgrew it would overrun its block.
static_assert(sizeof(metadata_dst) <= METADATA_DST_SIZE);

void __metadata_dst_init(metadata_dst *md_dst, metadata_type type, u8 optslen)
{
    dst_init(&md_dst->dst, &dst_md_ops, nullptr, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT);
    // Clears everything behind the route entry, option bytes included; with optslen 8 the block
    // ends at 200. The type must be set after this or it would be wiped.
    memset(reinterpret_cast<u8 *>(md_dst) + sizeof(dst_entry), 0, METADATA_DST_SIZE + optslen - sizeof(dst_entry));
    md_dst->type = type;
}

metadata_dst *metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags)
{
    auto *md = static_cast<metadata_dst *>(kmalloc(METADATA_DST_SIZE + optslen, flags));
    if (!md)
        return nullptr;
    __metadata_dst_init(md, type, optslen);
    return md;
}

void metadata_dst_free(metadata_dst *md)
{
    if (md->type == METADATA_IP_TUNNEL)
        dst_cache_destroy(&md->u.tun_info.dst_cache);
    // A transform entry owns a reference on the original route.
    if (md->type == METADATA_XFRM)
        dst_release(md->u.xfrm_info.dst_orig);
    kfree(md);
}

// This memory must go back through metadata_dst_free_percpu, because the ordinary release path
// ends in kfree.
metadata_dst *metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags)
{
    // One processor: the handle is its copy.
    auto *md = static_cast<metadata_dst *>(__alloc_percpu_gfp(METADATA_DST_SIZE + optslen, 16, flags));
    if (!md)
        return nullptr;
    __metadata_dst_init(md, type, optslen);
    return md;
}

void metadata_dst_free_percpu(metadata_dst *md)
{
    if (md->type == METADATA_IP_TUNNEL)
        dst_cache_destroy(&md->u.tun_info.dst_cache);
    if (md->type == METADATA_XFRM)
        dst_release(md->u.xfrm_info.dst_orig);
    free_percpu(md);
}

// Returns a borrowed pointer: no reference is taken, so it is good only while the packet keeps its
// route.
metadata_dst *skb_metadata_dst(const skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    if (dst && (dst->flags & DST_METADATA))
        return container_of(dst, metadata_dst, dst);
    return nullptr;
}

int dev_fill_metadata_dst(net_device *dev, skbuff *skb)
{
    const net_device_ops &ops = netdev_ops_of(dev);
    if (!ops.ndo_fill_metadata_dst)
        return -EINVAL;
    metadata_dst *md = skb_metadata_dst(skb);
    if (!md || md->type != METADATA_IP_TUNNEL)
        return -ENOMEM;
    // A private copy the driver may fill in.
    u8 optslen = md->u.tun_info.options_len;
    metadata_dst *copy = metadata_dst_alloc(optslen, METADATA_IP_TUNNEL, GFP_ATOMIC);
    if (!copy)
        return -ENOMEM;
    ip_tunnel_info *info = &copy->u.tun_info;
    memcpy(info, &md->u.tun_info, sizeof(*info) + optslen);
    // The copied cache pointer still belongs to the source; left in place, both entries would free
    // it.
    info->dst_cache = {};
    if (md->u.tun_info.dst_cache.cache) {
        if (dst_cache_init(&info->dst_cache, GFP_ATOMIC)) {
            metadata_dst_free(copy);
            return -ENOMEM;
        }
    }
    // The source is not read past this point, as this may drop its last reference. The packet then
    // takes over the copy's initial reference.
    skb_dst_drop(skb);
    skb_dst_set(skb, &copy->dst);
    skb->slow_gro = 1;
    if (!(info->mode & IP_TUNNEL_INFO_TX))
        return -EINVAL;
    return ops.ndo_fill_metadata_dst(dev, skb);
}

// ---- the network event chain -------------------------------------------------------------------------

static constinit atomic_notifier_head netevent_notif_chain = {};

int register_netevent_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&netevent_notif_chain, nb); }

int unregister_netevent_notifier(notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long event, void *ptr)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, event, ptr);
}

} // namespace vorel

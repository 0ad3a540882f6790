// Device statistics: the one set of 64-bit counters every device reports, taken from the
// driver, from its per-processor software counters or from the record's own counters, plus the
// device layer's drop counters; and the optional offloaded layer-3 counters that hardware
// forwarding reports through the device notifier chain.  Per-processor counters are written by
// their processor only, inside a sequence counter, so 64-bit values read whole on this 32-bit
// system.
#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/netdevice.h>
#include <vorel/percpu.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Warns and carries on: the function using it still runs without the lock. The message holds a
// fixed name instead of the source path, with the line of the use.
#define STATS_ASSERT_RTNL()                                                                        \
    WARN_ONCE(!::vorel::rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/core/dev", __LINE__)

// ---- reading the counters ------------------------------------------------------------------

constexpr size_t NETDEV_LEGACY_STATS = 23;
// The two size checks pin the field counts that the positional copy below relies on, so a counter
// added to one record alone stops the build. They do not check order: the first 23 fields of both
// records must be kept in the same sequence by hand.
static_assert(sizeof(net_device_stats) == NETDEV_LEGACY_STATS * sizeof(unsigned long));
static_assert(sizeof(link_stats64) == (NETDEV_LEGACY_STATS + 2) * sizeof(u64));

// Widens by position, field i to field i, and leaves the last two 64-bit counters zero. The whole
// of stats64 is overwritten, so this must run before anything is added to it. With 4-byte longs,
// 92 bytes come in and 200 go out.
void netdev_stats_to_stats64(link_stats64 *stats64, const net_device_stats *netdev_stats)
{
    unsigned long src[NETDEV_LEGACY_STATS];
    u64 dst[NETDEV_LEGACY_STATS + 2] = {};
    memcpy(src, netdev_stats, sizeof(src));
    // Element by element, because a straight copy would merge two neighbouring 32-bit counters
    // into one 64-bit value.
    for (size_t i = 0; i < NETDEV_LEGACY_STATS; i++)
        dst[i] = src[i];
    memcpy(stats64, dst, sizeof(dst));
}

// With one processor a per-processor handle is that processor's copy.
void dev_fetch_sw_netstats(link_stats64 *s, const pcpu_sw_netstats *netstats)
{
    if (!netstats)
        return;
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
    unsigned int start;
    // The values go to locals first, so a pass that overlapped a writer is thrown away without
    // having touched s. Without the retry, a counter stepping from 0xFFFFFFFF to 0x100000000 could
    // be read with one old and one new half.
    do {
        start = read_seqcount_begin(&netstats->syncp);
        rx_packets = READ_ONCE(netstats->rx_packets);
        rx_bytes = READ_ONCE(netstats->rx_bytes);
        tx_packets = READ_ONCE(netstats->tx_packets);
        tx_bytes = READ_ONCE(netstats->tx_bytes);
    } while (read_seqcount_retry(&netstats->syncp, start));
    // Added, not assigned: s may already hold the record's own counters.
    s->rx_packets += rx_packets;
    s->rx_bytes += rx_bytes;
    s->tx_packets += tx_packets;
    s->tx_bytes += tx_bytes;
}

// Follows the same retry protocol as dev_fetch_sw_netstats, with the drop counts inside the same
// snapshot as the traffic. A null handle leaves s as it was.
static void dev_fetch_dstats(link_stats64 *s, const pcpu_dstats *dstats)
{
    if (!dstats)
        return;
    u64 rx_packets, rx_bytes, rx_drops, tx_packets, tx_bytes, tx_drops;
    unsigned int start;
    do {
        start = read_seqcount_begin(&dstats->syncp);
        rx_packets = READ_ONCE(dstats->rx_packets);
        rx_bytes = READ_ONCE(dstats->rx_bytes);
        rx_drops = READ_ONCE(dstats->rx_drops);
        tx_packets = READ_ONCE(dstats->tx_packets);
        tx_bytes = READ_ONCE(dstats->tx_bytes);
        tx_drops = READ_ONCE(dstats->tx_drops);
    } while (read_seqcount_retry(&dstats->syncp, start));
    s->rx_packets += rx_packets;
    s->rx_bytes += rx_bytes;
    s->rx_dropped += rx_drops;
    s->tx_packets += tx_packets;
    s->tx_bytes += tx_bytes;
    s->tx_dropped += tx_drops;
}

void dev_get_tstats64(net_device *dev, link_stats64 *s)
{
    // This order matters: the conversion overwrites s, then the software counters are added on
    // top.
    netdev_stats_to_stats64(s, &dev->stats);
    dev_fetch_sw_netstats(s, dev->tstats);
}

// Takes the first source that applies: the 64-bit callback, the older callback, the per-processor
// type, then the record alone. A device of type LSTATS ends in the last branch. For DSTATS the
// parts add up: 2 receive drops in dev->stats, 3 in dstats and 4 in core_stats give 9.
link_stats64 *dev_get_stats(net_device *dev, link_stats64 *storage)
{
    const net_device_ops *ops = dev->ops;
    if (ops && ops->ndo_get_stats64) {
        // The callback gets a zeroed record, so fields it leaves alone read as 0 and the drop
        // counts below are added to defined values.
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops && ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_TSTATS) {
        dev_get_tstats64(dev, storage);
    } else if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_DSTATS) {
        netdev_stats_to_stats64(storage, &dev->stats);
        dev_fetch_dstats(storage, dev->dstats);
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    // Stays null until the first drop is counted, and may be installed at any moment by
    // netdev_core_stats_alloc, hence one read into a local that is then both tested and used.
    const net_device_core_stats *core = READ_ONCE(dev->core_stats);
    if (core) {
        storage->rx_dropped += READ_ONCE(core->rx_dropped);
        storage->tx_dropped += READ_ONCE(core->tx_dropped);
        storage->rx_nohandler += READ_ONCE(core->rx_nohandler);
        storage->rx_otherhost_dropped += READ_ONCE(core->rx_otherhost_dropped);
    }
    return storage;
}

// ---- the per-processor counters a driver asks for --------------------------------------------

int netdev_do_alloc_pcpu_stats(net_device *dev)
{
    void *v;
    switch (dev->pcpu_stat_type) {
    case NETDEV_PCPU_STAT_NONE:
        return 0;
    case NETDEV_PCPU_STAT_LSTATS:
        // All three types share the tail of this function: the result is stored through
        // dev->lstats, while the readers above use tstats and dstats. The code depends on those
        // pointers occupying the same storage.
        v = __alloc_percpu_gfp(sizeof(pcpu_lstats), 16, GFP_KERNEL);
        break;
    case NETDEV_PCPU_STAT_TSTATS:
        v = __alloc_percpu_gfp(sizeof(pcpu_sw_netstats), 32, GFP_KERNEL);
        break;
    case NETDEV_PCPU_STAT_DSTATS:
        v = __alloc_percpu_gfp(sizeof(pcpu_dstats), 64, GFP_KERNEL);
        break;
    default:
        return -EINVAL;
    }
    if (!v)
        return -ENOMEM;
    // The allocator hands back zeroed copies; the sequence counters start even.
    dev->lstats = static_cast<pcpu_lstats *>(v);
    return 0;
}

// pcpu_stat_type must still be what it was at allocation, since it decides whether there is
// anything to free. Clearing the pointer makes the fetch helpers see no counters afterwards.
void netdev_do_free_pcpu_stats(net_device *dev)
{
    switch (dev->pcpu_stat_type) {
    case NETDEV_PCPU_STAT_LSTATS:
    case NETDEV_PCPU_STAT_TSTATS:
    case NETDEV_PCPU_STAT_DSTATS:
        free_percpu(dev->lstats);
        dev->lstats = nullptr;
        break;
    default:
        break;
    }
}

// ---- the device layer's drop counters --------------------------------------------------------

static net_device_core_stats *netdev_core_stats_alloc(net_device *dev)
{
    // Atomic allocation, as a drop may be counted where sleeping is not allowed. Failure costs one
    // increment, so no allocation warning is wanted.
    auto *p = static_cast<net_device_core_stats *>(kzalloc(sizeof(net_device_core_stats), GFP_ATOMIC | __GFP_NOWARN));
    if (!p)
        return nullptr;
    // Publishes p if the pointer is still null. The old value comes back: null means p is now in
    // place, anything else is the winner's record, which the caller then uses so that both count
    // in the same one.
    net_device_core_stats *old = cmpxchg(&dev->core_stats, static_cast<net_device_core_stats *>(nullptr), p);
    if (old) {
        // Another allocator won the race.
        kfree(p);
        return old;
    }
    return p;
}

void netdev_core_stats_inc(net_device *dev, u32 offset)
{
    // The offset is that of a u32 field in bytes, and the last one accepted still leaves room for
    // a whole u32. In a 16-byte record 12 would pass and 13 would be ignored.
    if (offset > sizeof(net_device_core_stats) - sizeof(u32))
        return;
    net_device_core_stats *p = READ_ONCE(dev->core_stats);
    if (!p) {
        p = netdev_core_stats_alloc(dev);
        if (!p)
            return; // the increment is lost
    }
    unsigned long flags;
    // Keeps an interrupt on this processor from splitting the read and the write. Otherwise both
    // could read 5 and both store 6, losing one drop.
    local_irq_save(flags);
    ++*reinterpret_cast<u32 *>(reinterpret_cast<char *>(p) + offset);
    local_irq_restore(flags);
}

// ---- offloaded layer-3 statistics ------------------------------------------------------------

void netdev_hw_stats64_add(rtnl_hw_stats64 *dest, const rtnl_hw_stats64 *src)
{
    // Field by field, so a counter added to the record must be added here too, or reports and
    // pushes would leave it out.
    dest->rx_packets += src->rx_packets;
    dest->tx_packets += src->tx_packets;
    dest->rx_bytes += src->rx_bytes;
    dest->tx_bytes += src->tx_bytes;
    dest->rx_errors += src->rx_errors;
    dest->tx_errors += src->tx_errors;
    dest->rx_dropped += src->rx_dropped;
    dest->tx_dropped += src->tx_dropped;
    dest->multicast += src->multicast;
}

// The record of the type, or null for a type that does not exist (with a warning).
static rtnl_hw_stats64 **offload_xstats_slot(net_device *dev, netdev_offload_xstats_type type)
{
    switch (type) {
    case NETDEV_OFFLOAD_XSTATS_TYPE_L3:
        return &dev->offload_xstats_l3;
    }
    WARN_ON(1);
    return nullptr;
}

// There is no separate flag: a type counts as enabled exactly while its record is allocated.
bool netdev_offload_xstats_enabled(const net_device *dev, netdev_offload_xstats_type type)
{
    STATS_ASSERT_RTNL();
    rtnl_hw_stats64 **slot = offload_xstats_slot(const_cast<net_device *>(dev), type);
    return slot && *slot;
}

int netdev_offload_xstats_enable(net_device *dev, netdev_offload_xstats_type type, netlink_extack *extack)
{
    STATS_ASSERT_RTNL();
    rtnl_hw_stats64 **slot = offload_xstats_slot(dev, type);
    if (!slot)
        return -EINVAL;
    if (*slot)
        return -EALREADY;
    auto *stats = static_cast<rtnl_hw_stats64 *>(kzalloc(sizeof(rtnl_hw_stats64), GFP_KERNEL));
    if (!stats)
        return -ENOMEM;
    *slot = stats;
    // The record is in place before the listeners hear of it, so one that pushes a delta from its
    // ENABLE handler finds somewhere to put it. After a refusal it is freed and the type is
    // disabled again.
    netdev_notifier_offload_xstats_info info = {};
    info.info = {.dev = dev, .extack = extack};
    info.type = type;
    // A refusal takes the listeners already told back through DISABLE.
    int err = notifier_to_errno(call_netdevice_notifiers_info_robust(
        NETDEV_OFFLOAD_XSTATS_ENABLE, NETDEV_OFFLOAD_XSTATS_DISABLE, &info.info));
    if (err) {
        kfree(*slot);
        *slot = nullptr;
        return err;
    }
    return 0;
}

int netdev_offload_xstats_disable(net_device *dev, netdev_offload_xstats_type type)
{
    STATS_ASSERT_RTNL();
    rtnl_hw_stats64 **slot = offload_xstats_slot(dev, type);
    if (!slot)
        return -EINVAL;
    if (!*slot)
        return -EALREADY;
    netdev_notifier_offload_xstats_info info = {};
    info.info = {.dev = dev, .extack = nullptr};
    info.type = type;
    // Announced before the free, so listeners can still push their last counts into the record.
    // The result is dropped: disabling cannot be refused.
    call_netdevice_notifiers_info(NETDEV_OFFLOAD_XSTATS_DISABLE, &info.info);
    kfree(*slot);
    *slot = nullptr;
    return 0;
}

int netdev_offload_xstats_get(net_device *dev, netdev_offload_xstats_type type, rtnl_hw_stats64 *p_stats,
                              bool *p_used, netlink_extack *extack)
{
    STATS_ASSERT_RTNL();
    netdev_notifier_offload_xstats_info info = {};
    info.info = {.dev = dev, .extack = extack};
    info.type = type;
    // Without p_stats the call merely asks whether hardware counts are in use, and the type need
    // not be enabled.
    if (!p_stats) {
        netdev_notifier_offload_xstats_ru report_used = {};
        info.report_used = &report_used;
        int rc = call_netdevice_notifiers_info(NETDEV_OFFLOAD_XSTATS_REPORT_USED, &info.info);
        *p_used = report_used.used;
        return notifier_to_errno(rc);
    }
    rtnl_hw_stats64 **slot = offload_xstats_slot(dev, type);
    if (!slot || WARN_ON(!*slot))
        return -EINVAL;
    // Starts from zero on each call; listeners add to it and the sum goes into the running record.
    // With 100 packets recorded and reports of 7 and 5, the record and *p_stats both become 112.
    // The outputs are written even when an error is returned.
    netdev_notifier_offload_xstats_rd report_delta = {};
    info.report_delta = &report_delta;
    int rc = call_netdevice_notifiers_info(NETDEV_OFFLOAD_XSTATS_REPORT_DELTA, &info.info);
    // What the listeners before a failing one reported is kept, or it would be lost.
    netdev_hw_stats64_add(*slot, &report_delta.stats);
    *p_stats = **slot;
    *p_used = report_delta.used;
    return notifier_to_errno(rc);
}

// Called by a listener during REPORT_DELTA. It marks the counters as used even if the delta is all
// zeros, and adds, so several listeners can contribute.
void netdev_offload_xstats_report_delta(netdev_notifier_offload_xstats_rd *report, const rtnl_hw_stats64 *stats)
{
    report->used = true;
    netdev_hw_stats64_add(&report->stats, stats);
}

void netdev_offload_xstats_report_used(netdev_notifier_offload_xstats_ru *report) { report->used = true; }

// For counts delivered outside a REPORT_DELTA round: they go straight into the record and show up
// in the next get. If the type is not enabled the delta is discarded with a warning.
void netdev_offload_xstats_push_delta(net_device *dev, netdev_offload_xstats_type type, const rtnl_hw_stats64 *stats)
{
    STATS_ASSERT_RTNL();
    rtnl_hw_stats64 **slot = offload_xstats_slot(dev, type);
    if (!slot || WARN_ON(!*slot))
        return;
    netdev_hw_stats64_add(*slot, stats);
}

} // namespace vorel

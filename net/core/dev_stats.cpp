// The device layer's own drop counters of each device: allocated at the first drop, installed
// once by compare-and-swap and bumped with interrupts masked.
#include <vorel/atomic.h>
#include <vorel/irqflags.h>
#include <vorel/netdevice.h>
#include <vorel/slab.h>

namespace vorel {

static net_device_core_stats *netdev_core_stats_alloc(net_device *dev)
{
    auto *p = static_cast<net_device_core_stats *>(kzalloc(sizeof(net_device_core_stats), GFP_ATOMIC | __GFP_NOWARN));
    if (!p)
        return nullptr;
    net_device_core_stats *old = cmpxchg(&dev->core_stats, static_cast<net_device_core_stats *>(nullptr), p);
    if (old) {
        kfree(p);
        return old;
    }
    return p;
}

void netdev_core_stats_inc(net_device *dev, u32 offset)
{
    net_device_core_stats *p = READ_ONCE(dev->core_stats);
    if (!p) {
        p = netdev_core_stats_alloc(dev);
        if (!p)
            return; // the increment is lost
    }
    unsigned long flags;
    local_irq_save(flags);
    ++*reinterpret_cast<u32 *>(reinterpret_cast<char *>(p) + offset);
    local_irq_restore(flags);
}

} // namespace vorel

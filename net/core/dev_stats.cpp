// The device layer's own drop counters: one record per device (one processor), allocated on
// the first count and installed with compare-and-swap.  A count that finds no memory is lost.
#include <vorel/atomic.h>
#include <vorel/irqflags.h>
#include <vorel/netdevice.h>
#include <vorel/slab.h>

namespace vorel {

void netdev_core_stats_inc(net_device *dev, u32 offset)
{
    net_device_core_stats *p = READ_ONCE(dev->core_stats);
    if (unlikely(!p)) {
        auto *fresh = static_cast<net_device_core_stats *>(kzalloc(sizeof(*p), GFP_ATOMIC | __GFP_NOWARN));
        if (!fresh)
            return;
        net_device_core_stats *old = cmpxchg(&dev->core_stats, static_cast<net_device_core_stats *>(nullptr), fresh);
        if (old) {
            kfree(fresh);
            p = old;
        } else {
            p = fresh;
        }
    }
    unsigned long flags;
    local_irq_save(flags);
    ++*reinterpret_cast<u32 *>(reinterpret_cast<char *>(p) + offset);
    local_irq_restore(flags);
}

} // namespace vorel

// Kernel headers before the host's: theirs define the error numbers as macros.
#include <vorel/irqflags.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>
#undef current

#include "net_bench_dev.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();

using namespace vorel;

net_device *bench_netdev_up(const char *bench, const char *name, void (*setup)(net_device *), bool activate)
{
    const char *why = nullptr;
    bench_memory_boot();
    if (!skbuff_cache)
        skb_init();
    net_device *dev = nullptr;
    if (net_dev_init()) {
        why = "net_dev_init failed";
    } else {
        local_irq_enable();
        dev = alloc_netdev_mqs(0, name, 0, setup, 1, 1);
        if (!dev)
            why = "no device";
    }
    if (dev) {
        dev->net = &init_net;
        rtnl_lock();
        int err = register_netdevice(dev);
        if (!err) {
            dev->state |= 1ul << __LINK_STATE_START;
            dev->flags |= IFF_UP;
            if (activate)
                dev_activate(dev);
        }
        rtnl_unlock();
        if (err)
            why = "registration failed";
    }
    if (why) {
        std::fprintf(stderr, "bench: %s: %s\n", bench, why);
        std::exit(1);
    }
    return dev;
}

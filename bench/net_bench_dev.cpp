// Kernel headers before the host's: theirs define the error numbers as macros.
#include <uapi/vorel/if_addr.h>
#include <vorel/fcntl.h>
#include <vorel/inetdevice.h>
#include <vorel/irqflags.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/netns_ipv4.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#undef current

#include "net_bench_dev.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();

using namespace vorel;

namespace {

[[noreturn]] void inet_fail(const char *bench, const char *why)
{
    std::fprintf(stderr, "bench: %s: %s\n", bench, why);
    std::exit(1);
}

// The memory and the buffer cache, as every network bench needs them.
void bench_skb_boot()
{
    bench_memory_boot();
    if (!skbuff_cache)
        skb_init();
}

// The device layer's start-up, with interrupts on after it.
void bench_dev_core_up(const char *bench)
{
    if (net_dev_init())
        inet_fail(bench, "net_dev_init failed");
    local_irq_enable();
}

// Allocates a one-queue device in the initial namespace and registers it; returns with the RTNL
// lock held and the registration's result in *err, for the caller's next steps under the lock.
net_device *bench_register_locked(const char *bench, const char *name, void (*setup)(net_device *), int *err)
{
    net_device *dev = alloc_netdev_mqs(0, name, 0, setup, 1, 1);
    if (!dev)
        inet_fail(bench, "no device");
    dev->net = &init_net;
    rtnl_lock();
    *err = register_netdevice(dev);
    return dev;
}

} // namespace

net_device *bench_netdev_up(const char *bench, const char *name, void (*setup)(net_device *), bool activate)
{
    bench_skb_boot();
    bench_dev_core_up(bench);
    int err;
    net_device *dev = bench_register_locked(bench, name, setup, &err);
    if (!err) {
        dev->state |= 1ul << __LINK_STATE_START;
        dev->flags |= IFF_UP;
        if (activate)
            dev_activate(dev);
    }
    rtnl_unlock();
    if (err)
        inet_fail(bench, "registration failed");
    return dev;
}

// The driver core's roots, which network devices need for their sysfs nodes (as at start-up).
namespace vorel {
struct kset;
extern kset *devices_kset;
int devices_init();
int buses_init();
int classes_init();
} // namespace vorel

void bench_inet_up(const char *bench)
{
    static bool done;
    if (done)
        return;
    done = true;
    bench_skb_boot();
    if (!devices_kset && (devices_init() || buses_init() || classes_init()))
        inet_fail(bench, "the driver core's start-up failed");
    if (net_sysctl_init() || sysctl_core_init())
        inet_fail(bench, "the net sysctls' start-up failed");
    if (sock_fs_init() || init_pipe_fs() || fasync_init() || proto_init() || netlink_proto_init())
        inet_fail(bench, "the socket layer's start-up failed");
    bench_dev_core_up(bench);
    if (blackhole_netdev_init())
        inet_fail(bench, "blackhole_netdev_init failed");
    if ((!init_net.ipv4.ipv4_hdr && sysctl_ipv4_init()) || inet_init())
        inet_fail(bench, "the inet family's start-up failed");
}

net_device *bench_inet_dev_up(const char *bench, const char *name, void (*setup)(net_device *), u32 local,
                              unsigned int plen)
{
    bench_inet_up(bench);
    int err;
    net_device *dev = bench_register_locked(bench, name, setup, &err);
    if (!err)
        err = dev_open(dev, nullptr);
    const char *why = err ? "the device did not come up" : nullptr;
    if (!err) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        in_ifaddr *ifa = in_dev ? inet_alloc_ifa(in_dev) : nullptr;
        if (!ifa) {
            why = "no IPv4 state on the device";
        } else {
            ifa->ifa_local = ifa->ifa_address = local;
            ifa->ifa_prefixlen = u8(plen);
            ifa->ifa_mask = inet_make_mask(int(plen));
            ifa->ifa_broadcast = local | ~ifa->ifa_mask;
            ifa->ifa_flags = IFA_F_PERMANENT;
            ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
            std::snprintf(ifa->ifa_label, sizeof(ifa->ifa_label), "%s", dev->name);
            if (inet_insert_ifa(ifa))
                why = "the address was refused";
        }
    }
    rtnl_unlock();
    if (why)
        inet_fail(bench, why);
    return dev;
}

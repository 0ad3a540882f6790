// IPv6 address classification, the address notifier chains and the final release of a
// device's IPv6 state.
#include <vorel/dump_stack.h>
#include <vorel/ipv6.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>

namespace vorel {

static int type_scope(int type, int scope) { return type | (scope << 16); }

int __ipv6_addr_type(const in6_addr *addr)
{
    u32 w0 = ipv6_word(addr, 0);
    u8 first = addr->s6_addr[0];

    if (first == 0xff) {
        // Multicast, by the scope nibble.
        int s = first == 0xff ? addr->s6_addr[1] & 0x0f : 0;
        switch (s) {
        case IPV6_ADDR_SCOPE_NODELOCAL:
            return type_scope(IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST, s);
        case IPV6_ADDR_SCOPE_LINKLOCAL:
            return type_scope(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST, s);
        case IPV6_ADDR_SCOPE_SITELOCAL:
            return type_scope(IPV6_ADDR_SITELOCAL | IPV6_ADDR_MULTICAST, s);
        default:
            return type_scope(IPV6_ADDR_MULTICAST, s);
        }
    }
    if (first >= 0xe0) {
        if ((w0 & 0xffc00000) == 0xfe800000)
            return type_scope(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_LINKLOCAL);
        if ((w0 & 0xffc00000) == 0xfec00000)
            return type_scope(IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_SITELOCAL);
        // Unique-local addresses among them: global unicast.
        return type_scope(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    }
    if (first >= 0x20)
        return type_scope(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);

    // ::/3
    u32 w1 = ipv6_word(addr, 1), w2 = ipv6_word(addr, 2), w3 = ipv6_word(addr, 3);
    if (w0 || w1)
        return type_scope(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    if (w2) {
        if (w2 == 0x0000ffff)
            return type_scope(IPV6_ADDR_MAPPED, IPV6_ADDR_SCOPE_GLOBAL);
        return type_scope(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    }
    if (w3 == 0)
        return IPV6_ADDR_ANY;
    if (w3 == 1)
        return type_scope(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_LINKLOCAL);
    return type_scope(IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
}

// ---- the address chains ------------------------------------------------------------------------

static ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
static BLOCKING_NOTIFIER_HEAD(inet6addr_validator_chain);

int register_inet6addr_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }
int unregister_inet6addr_notifier(notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
int inet6addr_notifier_call_chain(unsigned long event, void *ifa)
{
    return atomic_notifier_call_chain(&inet6addr_chain, event, ifa);
}
int register_inet6addr_validator_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&inet6addr_validator_chain, nb);
}
int unregister_inet6addr_validator_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}
int inet6addr_validator_notifier_call_chain(unsigned long event, void *info)
{
    return blocking_notifier_call_chain(&inet6addr_validator_chain, event, info);
}

// ---- the device state's release ---------------------------------------------------------------

static void in6_dev_finish_destroy_rcu(rcu_head *head)
{
    inet6_dev *idev = container_of(head, inet6_dev, rcu);
    kfree(idev->stats.icmpv6msgdev);
    kfree(idev->stats.icmpv6dev);
    kfree(idev->stats.ipv6);
    kfree(idev);
}

void in6_dev_finish_destroy(inet6_dev *idev)
{
    net_device *dev = idev->dev;
    // State still attached to a record about to go: each reported with a trace, none stops.
    if (!list_empty(&idev->addresses)) {
        pr_warn("IPv6: device state released with addresses\n");
        dump_stack();
    }
    if (idev->mc_groups) {
        pr_warn("IPv6: device state released with multicast memberships\n");
        dump_stack();
    }
    if (timer_pending(&idev->solicit_timer)) {
        pr_warn("IPv6: device state released with a router solicitation pending\n");
        dump_stack();
    }
    if (dev)
        netdev_put(dev);
    if (!idev->dead) {
        pr_warn("Freeing alive inet6 device %p\n", static_cast<void *>(idev));
        return;
    }
    call_rcu(&idev->rcu, in6_dev_finish_destroy_rcu);
}

void ipv6_mib_add(ipstats_mib *mib, int field, u64 val)
{
    unsigned long flags;
    local_irq_save(flags);
    write_seqcount_begin(&mib->syncp);
    mib->mibs[field] += val;
    write_seqcount_end(&mib->syncp);
    local_irq_restore(flags);
}

} // namespace vorel

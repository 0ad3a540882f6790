// IPv6 multicast group memberships of devices: each device's list of joined groups with their
// user counts.  The list is what listener discovery reports from; no report is sent here.
#include <vorel/addrconf.h>
#include <vorel/mcast6.h>
#include <vorel/errno.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>

namespace vorel {

static void ifmcaddr6_free_rcu(rcu_head *h) { kfree(container_of(h, ifmcaddr6, rcu)); }

int ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr)
{
    ASSERT_RTNL();
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev || idev->dead)
        return -ENODEV;
    for (ifmcaddr6 *mc = idev->mc_groups; mc; mc = mc->next) {
        if (ipv6_addr_equal(&mc->group, addr)) {
            mc->users++;
            return 0;
        }
    }
    auto *mc = static_cast<ifmcaddr6 *>(kzalloc(sizeof(ifmcaddr6), GFP_KERNEL));
    if (!mc)
        return -ENOMEM;
    mc->group = *addr;
    mc->idev = idev;
    mc->users = 1;
    mc->created_at = mc->updated_at = jiffies;
    mc->next = idev->mc_groups;
    rcu_assign_pointer(idev->mc_groups, mc);
    return 0;
}

int ipv6_dev_mc_dec(net_device *dev, const in6_addr *addr)
{
    ASSERT_RTNL();
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    for (ifmcaddr6 **p = &idev->mc_groups; ifmcaddr6 *mc = *p; p = &mc->next) {
        if (!ipv6_addr_equal(&mc->group, addr))
            continue;
        if (--mc->users == 0) {
            rcu_assign_pointer(*p, mc->next);
            call_rcu(&mc->rcu, ifmcaddr6_free_rcu);
        }
        return 0;
    }
    return -ENOENT;
}

bool ipv6_dev_mc_joined(inet6_dev *idev, const in6_addr *addr)
{
    for (ifmcaddr6 *mc = rcu_dereference(idev->mc_groups); mc; mc = rcu_dereference(mc->next))
        if (ipv6_addr_equal(&mc->group, addr))
            return true;
    return false;
}

void ipv6_mc_destroy_dev(inet6_dev *idev)
{
    ASSERT_RTNL();
    while (ifmcaddr6 *mc = idev->mc_groups) {
        rcu_assign_pointer(idev->mc_groups, mc->next);
        call_rcu(&mc->rcu, ifmcaddr6_free_rcu);
    }
}

} // namespace vorel

// ---- the packet path's question -------------------------------------------------------------

namespace vorel {

// Whether dev has joined group; groups are joined for any source (no source lists are kept),
// so the source does not change the answer.
bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *)
{
    inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (!idev)
        return false;
    rcu_read_lock();
    bool joined = ipv6_dev_mc_joined(idev, group);
    rcu_read_unlock();
    return joined;
}

} // namespace vorel

// IPv6 anycast addresses of devices: each device's list of joined anycast addresses with their
// user counts and the anycast route each one brings.
#include <vorel/addrconf.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/ip6_fib.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>

namespace vorel {

static void ifacaddr6_free_rcu(rcu_head *h)
{
    ifacaddr6 *aca = container_of(h, ifacaddr6, rcu);
    fib6_info_release(aca->aca_rt);
    kfree(aca);
}

int __ipv6_dev_ac_inc(inet6_dev *idev, const in6_addr *addr)
{
    ASSERT_RTNL();
    if (idev->dead)
        return -ENODEV;
    for (ifacaddr6 *aca = idev->anycasts; aca; aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr)) {
            aca->aca_users++;
            return 0;
        }
    }
    net *n = dev_net(idev->dev);
    fib6_info *f6i = addrconf_f6i_alloc(n, idev, addr, true, GFP_ATOMIC, nullptr);
    if (IS_ERR(f6i))
        return int(PTR_ERR(f6i));
    auto *aca = static_cast<ifacaddr6 *>(kzalloc(sizeof(ifacaddr6), GFP_ATOMIC));
    if (!aca) {
        fib6_info_release(f6i);
        return -ENOMEM;
    }
    aca->aca_addr = *addr;
    aca->aca_rt = f6i;
    aca->aca_users = 1;
    aca->aca_cstamp = aca->aca_tstamp = jiffies;
    // The building reference becomes the list's; the tree takes its own.
    aca->aca_next = idev->anycasts;
    rcu_assign_pointer(idev->anycasts, aca);
    ip6_ins_rt(n, f6i);
    return 0;
}

int __ipv6_dev_ac_dec(inet6_dev *idev, const in6_addr *addr)
{
    ASSERT_RTNL();
    for (ifacaddr6 **p = &idev->anycasts; ifacaddr6 *aca = *p; p = &aca->aca_next) {
        if (!ipv6_addr_equal(&aca->aca_addr, addr))
            continue;
        if (--aca->aca_users == 0) {
            rcu_assign_pointer(*p, aca->aca_next);
            fib6_info_hold(aca->aca_rt);
            ip6_del_rt(dev_net(idev->dev), aca->aca_rt, false);
            call_rcu(&aca->rcu, ifacaddr6_free_rcu);
        }
        return 0;
    }
    return -ENOENT;
}

bool ipv6_dev_ac_joined(inet6_dev *idev, const in6_addr *addr)
{
    for (ifacaddr6 *aca = rcu_dereference(idev->anycasts); aca; aca = rcu_dereference(aca->aca_next))
        if (ipv6_addr_equal(&aca->aca_addr, addr))
            return true;
    return false;
}

void ipv6_ac_destroy_dev(inet6_dev *idev)
{
    ASSERT_RTNL();
    net *n = dev_net(idev->dev);
    while (ifacaddr6 *aca = idev->anycasts) {
        rcu_assign_pointer(idev->anycasts, aca->aca_next);
        fib6_info_hold(aca->aca_rt);
        ip6_del_rt(n, aca->aca_rt, false);
        call_rcu(&aca->rcu, ifacaddr6_free_rcu);
    }
}

} // namespace vorel

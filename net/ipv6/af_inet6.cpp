// The start-up of the IPv6 layer and the per-namespace IPv6 defaults and statistics blocks.
// The steps run in order; a failure undoes the earlier ones in reverse.
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/ip6_fib.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

int ipv6_misc_proc_init();
void ipv6_misc_proc_exit();
int ipv6_sysctl_register();
void ipv6_sysctl_unregister();

static void ipv6_mibs_free(net *n)
{
    kfree(n->ipv6.mib.udp_stats_in6);
    kfree(n->ipv6.mib.icmpv6msg);
    kfree(n->ipv6.mib.icmpv6);
    kfree(n->ipv6.mib.ipv6);
    n->ipv6.mib = {};
}

static int ipv6_init_mibs(net *n)
{
    n->ipv6.mib.udp_stats_in6 = static_cast<udp_mib *>(kzalloc(sizeof(udp_mib), GFP_KERNEL));
    n->ipv6.mib.ipv6 = static_cast<ipstats_mib *>(kzalloc(sizeof(ipstats_mib), GFP_KERNEL));
    n->ipv6.mib.icmpv6 = static_cast<icmpv6_mib *>(kzalloc(sizeof(icmpv6_mib), GFP_KERNEL));
    n->ipv6.mib.icmpv6msg = static_cast<icmpv6msg_mib *>(kzalloc(sizeof(icmpv6msg_mib), GFP_KERNEL));
    if (!n->ipv6.mib.udp_stats_in6 || !n->ipv6.mib.ipv6 || !n->ipv6.mib.icmpv6 || !n->ipv6.mib.icmpv6msg) {
        ipv6_mibs_free(n);
        return -ENOMEM;
    }
    seqcount_init(&n->ipv6.mib.ipv6->syncp);
    return 0;
}

static int inet6_net_init(net *n)
{
    netns_sysctl_ipv6 &s = n->ipv6.sysctl;
    s.bindv6only = 0;
    s.icmpv6_time = int(HZ / 10);
    s.icmpv6_echo_ignore_all = 0;
    s.icmpv6_echo_ignore_multicast = 0;
    s.icmpv6_echo_ignore_anycast = 0;
    s.icmpv6_error_anycast_as_unicast = 0;
    s.icmpv6_errors_extension_mask = 0;
    // Rate-limited ICMPv6 types: the errors 0-127 except "packet too big".
    for (auto &w : s.icmpv6_ratemask)
        w = 0;
    for (unsigned int t = 0; t < 128; t++)
        if (t != 2)
            s.icmpv6_ratemask[t / (8 * sizeof(unsigned long))] |= 1ul << (t % (8 * sizeof(unsigned long)));
    s.icmpv6_ratemask_ptr = s.icmpv6_ratemask;
    s.flowlabel_consistency = 1;
    s.auto_flowlabels = 1;
    s.idgen_retries = 3;
    s.idgen_delay = int(HZ);
    s.flowlabel_state_ranges = 0;
    s.max_dst_opts_cnt = 8;
    s.max_hbh_opts_cnt = 8;
    s.max_dst_opts_len = 0x7fffffff;
    s.max_hbh_opts_len = 0x7fffffff;
    s.fib_notify_on_flag_change = 0;
    s.ioam6_id = 0x00ffffff;
    s.ioam6_id_wide = (u64(1) << 56) - 1;
    atomic_set(&n->ipv6.fib6_sernum, 1);
    // The "all" and "default" settings are address configuration's (addrconf_init_net).
    return ipv6_init_mibs(n);
}

static void inet6_net_exit(net *n) { ipv6_mibs_free(n); }

static constinit pernet_operations inet6_net_ops = {
    .list = {},
    .init = inet6_net_init,
    .pre_exit = nullptr,
    .exit = inet6_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int inet6_init()
{
    int err = register_pernet_subsys(&inet6_net_ops);
    if (err)
        return err;
    err = ipv6_misc_proc_init();
    if (err)
        goto out_proc;
    err = ip6_route_init();
    if (err)
        goto out_route;
    err = ipv6_sysctl_register();
    if (err)
        goto out_sysctl;
    return 0;

out_sysctl:
    ip6_route_cleanup();
out_route:
    ipv6_misc_proc_exit();
out_proc:
    unregister_pernet_subsys(&inet6_net_ops);
    pr_err("IPv6: start-up failed: %d\n", err);
    return err;
}
device_initcall(inet6_init);

} // namespace vorel

// IPv4 routing of packets: the namespace's route generation, which every cached route is
// checked against, and the network layer's start-up.
#include <vorel/route.h>

#include <vorel/errno.h>
#include <vorel/inetpeer.h>
#include <vorel/ip_fib.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>

namespace vorel {

void rt_cache_flush(net *n) { atomic_inc(&n->ipv4.rt_genid); }

// ---- start-up ----

static constinit pernet_operations ipv4_inetpeer_ops = {
    .list = {},
    .init = ipv4_inetpeer_init,
    .pre_exit = nullptr,
    .exit = ipv4_inetpeer_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int ip_rt_init()
{
    // The IPv4 FIB: the route tables, route and nexthop messages and the FIB-lookup socket.
    if (ip_fib_init())
        pr_crit("IPv4: %s: Cannot init the FIB\n", __func__);
    register_pernet_subsys(&ipv4_inetpeer_ops);
    return 0;
}

void ip_init()
{
    ip_rt_init();
    inet_initpeers();
}

} // namespace vorel

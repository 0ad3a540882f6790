// The IPv6 operations of the FIB notifier chain: listeners see the IPv6 routing tree's changes
// and can have the whole tree replayed.
#include <vorel/err.h>
#include <vorel/fib_notifier.h>
#include <vorel/ip6_fib.h>
#include <vorel/net_namespace.h>

namespace vorel {

constexpr int AF_INET6_FAMILY = 10;

int call_fib6_notifier(notifier_block *nb, unsigned long event, fib_notifier_info *info)
{
    // Listeners that follow several families tell them apart by this field, so it is overwritten
    // here whatever the caller left in it.
    info->family = AF_INET6_FAMILY;
    return call_fib_notifier(nb, event, info);
}

int call_fib6_notifiers(net *net, unsigned long event, fib_notifier_info *info)
{
    info->family = AF_INET6_FAMILY;
    return call_fib_notifiers(net, event, info);
}

static unsigned int fib6_seq_read(const net *net) { return fib6_tables_seq_read(net); }

static int fib6_dump(net *net, notifier_block *nb, netlink_extack *extack) { return fib6_tables_dump(net, nb, extack); }

static const fib_notifier_ops fib6_notifier_ops_template = {
    .family = AF_INET6_FAMILY,
    .list = {},
    .fib_seq_read = fib6_seq_read,
    .fib_dump = fib6_dump,
    .owner = nullptr,
    .rcu = {},
};

int fib6_notifier_init(net *net)
{
    fib_notifier_ops *ops = fib_notifier_ops_register(&fib6_notifier_ops_template, net);
    // Registration reports failure as an error pointer and not as null, so a null test here would
    // let a bad pointer be stored.
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    // Set only on success; fib6_notifier_exit hands this same pointer back to unregister, so the
    // two calls must pair up for one namespace.
    net->ipv6.notifier_ops = ops;
    return 0;
}

void fib6_notifier_exit(net *net)
{
    fib_notifier_ops_unregister(net->ipv6.notifier_ops);
    net->ipv6.notifier_ops = nullptr;
}

} // namespace vorel

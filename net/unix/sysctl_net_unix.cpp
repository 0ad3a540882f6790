// The "net/unix" sysctl directory of each network namespace: the datagram queue limit.
#include <vorel/af_unix.h>
#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>

namespace vorel {

namespace {

// Exposes max_dgram_qlen in each namespace: init_net registers this static table itself, while any
// other namespace registers a heap copy whose data pointer leads to its own limit and which is
// freed again at unregistration.
ctl_table unix_table[] = {
    {
        .procname = "max_dgram_qlen",
        .data = &init_net.unx.sysctl_max_dgram_qlen,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
};

} // namespace

int unix_sysctl_register(net *n)
{
    ctl_table *table = unix_table;
    if (n != &init_net) {
        table = static_cast<ctl_table *>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        table[0].data = &n->unx.sysctl_max_dgram_qlen;
    }
    n->unx.ctl = register_net_sysctl_sz(n, "net/unix", table, ARRAY_SIZE(unix_table));
    if (!n->unx.ctl) {
        // The static table was never allocated, so only a copy is freed.
        if (n != &init_net)
            kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(net *n)
{
    if (!n->unx.ctl)
        return;
    // Fetched before unregistering, since the header must not be read afterwards.
    const ctl_table *table = n->unx.ctl->table_arg;
    unregister_net_sysctl_table(n->unx.ctl);
    n->unx.ctl = nullptr;
    if (n != &init_net)
        kfree(table);
}

} // namespace vorel

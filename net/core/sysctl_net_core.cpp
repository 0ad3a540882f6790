// The "net/core" sysctl directory: the global table of core tunables, shown in the initial
// namespace, and the per-namespace table every namespace gets (its own copy outside the
// initial namespace, where the global buffer sizes at its end are shown read-only).
#include <vorel/bug.h>
#include <vorel/busy_poll.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/jump_label.h>
#include <vorel/mutex.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

namespace vorel {

// A 2048-byte buffer with its aligned header record, once and twice: the least buffer sizes.
static constinit int min_sndbuf = 4480;
// One such unit, where min_sndbuf is two: 2 * 2240 = 4480. Both serve as lower bounds for the
// maximum and the default size in the per-namespace table.
static constinit int min_rcvbuf = 2240;
// Upper bound of "max_skb_frags". The tunable starts at this value, so it can only be lowered
// through the table.
static constinit int max_skb_frags_limit = 17;
// Lower bound of "mem_pcpu_rsv", which starts at this value and has no upper bound.
static constinit int min_mem_pcpu_rsv = 256;
// Lower bound of "netdev_budget_usecs". The default equals it, so a write can only raise the
// tunable or put it back.
static constinit int netdev_budget_usecs_min = 2000;
// Upper bound of "netdev_unregister_timeout_secs", whose lower bound is 1.
static constinit int unregister_timeout_max = 3600;

// The values of the global table.
constinit int sysctl_mem_pcpu_rsv = 256;
// The three factors are what the sysctl entries expose. They are bounded below by 1, so a weight
// computed from values in the normal range is not 0.
constinit int dev_weight_base = 64;
constinit int dev_weight_rx_bias = 1;
constinit int dev_weight_tx_bias = 1;
// Derived values: a successful write to any of the three factors recomputes both weights. They
// start as 64 * 1, in step with the defaults above.
constinit int dev_rx_weight = 64;
constinit int dev_tx_weight = 64;
constinit int netdev_max_backlog = 1000;
constinit int sysctl_qdisc_max_burst = 1000;
constinit int netdev_tstamp_prequeue = 1;
constinit unsigned int sysctl_net_busy_read = 0;
constinit int netdev_budget = 300;
constinit int net_msg_warn = 0;
constinit int sysctl_max_skb_frags = 17;
constinit int netdev_budget_usecs = 2000;
// Takes 0 to 2 through the table. The "fb_tunnels=" boot option can set it to 1 or 2 before that.
constinit int sysctl_fb_tunnels_only_for_init_net = 0;
constinit int sysctl_devconf_inherit_init_net = 0;
// A static key rather than an int, so its table entry needs proc_do_static_key, and its size there
// is that of the whole key.
constinit DEFINE_STATIC_KEY_FALSE(net_high_order_alloc_disable_key);
constinit int gro_normal_batch = 8;
constinit int netdev_unregister_timeout_secs = 10;
constinit int sysctl_skb_defer_max = 128;
// Must be true exactly when sysctl_skb_defer_max is 0. The two defaults agree, and
// proc_do_skb_defer_max keeps them in step.
constinit bool skb_defer_disable = false;
// The four buffer sizes are shared by all namespaces and are writable only through the initial
// namespace's table.
constinit int sysctl_wmem_max = 4194304;
constinit int sysctl_rmem_max = 4194304;
constinit int sysctl_wmem_default = 180224;
constinit int sysctl_rmem_default = 180224;

// "dev_weight" and its two biases make the receive and transmit weights.
int proc_do_dev_weight(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // One mutex serves all three entries, so the stored factor and both products of one write are
    // finished before another write starts.
    static DEFINE_MUTEX(dev_weight_mutex);
    mutex_lock(&dev_weight_mutex);
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // A read or a rejected value leaves the weights alone. With a base of 64 and a receive bias of
    // 2, the receive weight becomes 128 while a transmit bias of 1 keeps 64.
    if (!ret && write) {
        WRITE_ONCE(dev_rx_weight, READ_ONCE(dev_weight_base) * READ_ONCE(dev_weight_rx_bias));
        WRITE_ONCE(dev_tx_weight, READ_ONCE(dev_weight_base) * READ_ONCE(dev_weight_tx_bias));
    }
    mutex_unlock(&dev_weight_mutex);
    return ret;
}

// A limit of 0 turns deferred freeing of socket buffers off; any other value turns it on.
int proc_do_skb_defer_max(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Held from reading the old value to setting the flag. Without it two writers could each
    // compare against a stale value and leave the flag out of step with the limit.
    static DEFINE_MUTEX(skb_defer_mutex);
    mutex_lock(&skb_defer_mutex);
    int *valp = static_cast<int *>(table->data);
    int oval = *valp;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // The flag is written only when the limit crosses zero: 128 to 0 sets it, 0 to 64 clears it,
    // and 128 to 64 leaves it untouched.
    if (!ret && write && (oval == 0) != (*valp == 0))
        WRITE_ONCE(skb_defer_disable, *valp == 0);
    mutex_unlock(&skb_defer_mutex);
    return ret;
}

// The key as two lowercase hexadecimal digits a byte, separated by colons.
int proc_do_rss_key(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    constexpr size_t KEY_TEXT = sizeof(netdev_rss_key) * 3; // 767 characters and the NUL
    static const char hex[] = "0123456789abcdef";
    char buf[KEY_TEXT];
    // Each byte takes three places, two digits and a separator, so a byte 0x0a becomes "0a:". The
    // last separator is the NUL that ends the string.
    for (size_t i = 0; i < sizeof(netdev_rss_key); i++) {
        buf[3 * i] = hex[netdev_rss_key[i] >> 4];
        buf[3 * i + 1] = hex[netdev_rss_key[i] & 15];
        buf[3 * i + 2] = i + 1 < sizeof(netdev_rss_key) ? ':' : '\0';
    }
    // The string handler works on the table entry's buffer, and the real entry points at the raw
    // key bytes. A local copy is pointed at the text instead, which leaves the shared const entry
    // unchanged and need only live for this call.
    ctl_table fake = *table;
    fake.data = buf;
    fake.maxlen = sizeof(buf);
    return proc_dostring(&fake, write, buffer, lenp, ppos);
}

// After the handler and an unused slot, each entry has a pointer to its lower and its upper bound,
// where nullptr leaves that side open. Entries with plain proc_dointvec have no bounds at all. The
// table is registered once, for the initial namespace, and points straight at the globals.
static ctl_table net_core_table[] = {
    {"mem_pcpu_rsv", &sysctl_mem_pcpu_rsv, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &min_mem_pcpu_rsv,
     nullptr},
    {"dev_weight", &dev_weight_base, sizeof(int), 0644, proc_do_dev_weight, nullptr, SYSCTL_ONE, nullptr},
    {"dev_weight_rx_bias", &dev_weight_rx_bias, sizeof(int), 0644, proc_do_dev_weight, nullptr, SYSCTL_ONE, nullptr},
    {"dev_weight_tx_bias", &dev_weight_tx_bias, sizeof(int), 0644, proc_do_dev_weight, nullptr, SYSCTL_ONE, nullptr},
    {"netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"qdisc_max_burst", &sysctl_qdisc_max_burst, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"netdev_rss_key", netdev_rss_key, sizeof(netdev_rss_key) * 3, 0444, proc_do_rss_key, nullptr, nullptr, nullptr},
    {"netdev_tstamp_prequeue", &netdev_tstamp_prequeue, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"message_cost", &net_ratelimit_state.interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"message_burst", &net_ratelimit_state.burst, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"busy_poll", &sysctl_net_busy_poll, sizeof(unsigned int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
     nullptr},
    {"busy_read", &sysctl_net_busy_read, sizeof(unsigned int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
     nullptr},
    {"netdev_budget", &netdev_budget, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"warnings", &net_msg_warn, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_skb_frags", &sysctl_max_skb_frags, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ONE,
     &max_skb_frags_limit},
    {"netdev_budget_usecs", &netdev_budget_usecs, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &netdev_budget_usecs_min, nullptr},
    {"fb_tunnels_only_for_init_net", &sysctl_fb_tunnels_only_for_init_net, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, SYSCTL_ZERO, SYSCTL_TWO},
    {"devconf_inherit_init_net", &sysctl_devconf_inherit_init_net, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     SYSCTL_ZERO, SYSCTL_THREE},
    {"high_order_alloc_disable", &net_high_order_alloc_disable_key.key, sizeof(static_key), 0644,
     proc_do_static_key, nullptr, nullptr, nullptr},
    {"gro_normal_batch", &gro_normal_batch, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ONE, nullptr},
    {"netdev_unregister_timeout_secs", &netdev_unregister_timeout_secs, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, SYSCTL_ONE, &unregister_timeout_max},
    {"skb_defer_max", &sysctl_skb_defer_max, sizeof(int), 0644, proc_do_skb_defer_max, nullptr, SYSCTL_ZERO,
     nullptr},
};

// The per-namespace table: its entries before "wmem_max" point into the initial namespace's
// record (a copy for another namespace points into that one's), the rest at the global values.
static ctl_table netns_core_table[] = {
    {"somaxconn", &init_net.somaxconn, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr},
    {"optmem_max", &init_net.optmem_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr},
    {"txrehash", &init_net.txrehash, sizeof(u8), 0644, proc_dou8vec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
    {"txq_reselection_ms", &init_net.txq_reselection, sizeof(int), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr,
     nullptr},
    {"tstamp_allow_data", &init_net.tstamp_allow_data, sizeof(u8), 0644, proc_dou8vec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_ONE},
    {"bypass_prot_mem", &init_net.bypass_prot_mem, sizeof(u8), 0644, proc_dou8vec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_ONE},
    {"wmem_max", &sysctl_wmem_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &min_sndbuf, nullptr},
    {"rmem_max", &sysctl_rmem_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &min_rcvbuf, nullptr},
    {"wmem_default", &sysctl_wmem_default, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &min_sndbuf, nullptr},
    {"rmem_default", &sysctl_rmem_default, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &min_rcvbuf, nullptr},
};
// Must be kept in step with the table. If it is too large, a global's address is rebased as if it
// were a field of init_net and points to unrelated memory. If it is too small, a per-namespace
// entry shows the initial namespace's value read-only.
constexpr size_t NETNS_CORE_GLOBAL_FROM = 6; // the index of "wmem_max"

// "fb_tunnels=initns" and "fb_tunnels=none".
static int fb_tunnels_only_for_init_net_sysctl_setup(char *str)
{
    // Only the prefix is compared, so longer text that begins with either word is accepted too.
    if (!strncmp(str, "initns", 6))
        sysctl_fb_tunnels_only_for_init_net = 1;
    else if (!strncmp(str, "none", 4))
        sysctl_fb_tunnels_only_for_init_net = 2;
    // Returning 1 marks the option as handled. Text that matches neither word is accepted in the
    // same way and leaves the value as it was.
    return 1;
}
__setup("fb_tunnels=", fb_tunnels_only_for_init_net_sysctl_setup);

// Registers the static table itself for the initial namespace and an adjusted heap copy for any
// other. The copy lives until sysctl_core_net_exit, which finds it again through n->core_hdr.
static int sysctl_core_net_init(net *n)
{
    size_t count = ARRAY_SIZE(netns_core_table);
    ctl_table *tbl = netns_core_table;
    if (!net_eq(n, &init_net)) {
        tbl = static_cast<ctl_table *>(kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
        // A field's offset within init_net is added to n, so a field 64 bytes into the record ends
        // up at n plus 64. The global entries keep their addresses and lose the write bits, 0644
        // becoming 0444. The pointers to the bounds are copied as they are and stay shared.
        for (size_t i = 0; i < count; i++) {
            // The same field of this namespace's record.
            if (i < NETNS_CORE_GLOBAL_FROM)
                tbl[i].data = reinterpret_cast<char *>(n) +
                              (reinterpret_cast<uintptr_t>(tbl[i].data) - reinterpret_cast<uintptr_t>(&init_net));
            else
                tbl[i].mode &= ~0222;
        }
    }
    n->core_hdr = register_net_sysctl_sz(n, "net/core", tbl, count);
    if (!n->core_hdr) {
        // On failure the copy still belongs to this function, while the static table must not be
        // freed.
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

// The table pointer is read first, because the header that holds it is given up by the
// unregistering. The copy is freed last, because the registered entries refer to it until then.
static void sysctl_core_net_exit(net *n)
{
    const ctl_table *tbl = n->core_hdr->table_arg;
    unregister_net_sysctl_table(n->core_hdr);
    n->core_hdr = nullptr;
    if (tbl != netns_core_table)
        kfree(tbl);
}

// The zero size and null id mean that no private storage is asked for: the only per-namespace
// state is core_hdr in the net record.
static constinit pernet_operations sysctl_core_ops = {
    .list = {},
    .init = sysctl_core_net_init,
    .pre_exit = nullptr,
    .exit = sysctl_core_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// The global table is registered for init_net only, so other namespaces do not show it.
// Registering the pernet operations runs sysctl_core_net_init for the namespaces that exist, and
// later for each new one.
int sysctl_core_init()
{
    register_net_sysctl_sz(&init_net, "net/core", net_core_table, ARRAY_SIZE(net_core_table));
    return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

} // namespace vorel

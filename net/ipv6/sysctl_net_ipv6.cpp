// The "net/ipv6" settings: the per-namespace table (copied for every namespace and pointed at
// that namespace's values) with its "route" and "icmp" directories, and the global entries of
// the initial namespace.
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/icmpv6.h>
#include <vorel/ip6_fib.h>
#include <vorel/kstrtox.h>
#include <vorel/net_namespace.h>
#include <vorel/netevent.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

namespace vorel {

// These two are plain globals shared by all namespaces. They are published through ipv6_rotable
// rather than the copied table.
int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

// The limits are objects and not literals because a table entry stores pointers to its bounds.
static const unsigned int flowlabel_reflect_max = 7;
static const unsigned int rt6_multipath_hash_fields_all_mask = 0x0fff;
static const unsigned int ioam6_id_max = 0x00ffffff;
// 56 one bits, the largest value of a 56-bit id.
static const u64 ioam6_id_wide_max = (u64(1) << 56) - 1;

// The namespace whose value an entry of the per-namespace table points at.
static net *table_net(const ctl_table *table, size_t offset)
{
    // ipv6_sysctl_net_init sets data to the namespace's address plus the field's offset, so
    // subtracting that offset gives the namespace back. The offset has to name the same field as
    // the table entry.
    return reinterpret_cast<net *>(static_cast<char *>(table->data) - offset);
}

// Listeners are told after the new value is stored, and only for a write that succeeded. A read or
// a refused value sends nothing.
static int proc_rt6_multipath_hash_policy(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos)
{
    int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);
    if (write && ret == 0)
        call_netevent_notifiers(NETEVENT_IPV6_MPATH_HASH_UPDATE,
                                table_net(table, offsetof(net, ipv6.sysctl.multipath_hash_policy)));
    return ret;
}

static int proc_rt6_multipath_hash_fields(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos)
{
    // The entry's bounds run from 1 to 0x0fff, so an empty field set is refused before the
    // notification.
    int ret = proc_douintvec_minmax(table, write, buffer, lenp, ppos);
    if (write && ret == 0)
        call_netevent_notifiers(NETEVENT_IPV6_MPATH_HASH_UPDATE,
                                table_net(table, offsetof(net, ipv6.sysctl.multipath_hash_fields)));
    return ret;
}

// One unsigned 64-bit number, at most *extra2 when given.
static int proc_dou64_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    u64 *val = static_cast<u64 *>(table->data);
    // A read formats the number and hands out the part from *ppos on. The next read then finds
    // *ppos at the end and reports 0 bytes, which ends the file.
    if (!write) {
        // The largest value has 20 digits, so with newline and terminator 22 bytes are needed.
        char text[24];
        int len = snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(READ_ONCE(*val)));
        if (*ppos >= len || *lenp == 0) {
            *lenp = 0;
            return 0;
        }
        // A short buffer gets a piece, and *ppos advances by that much so the next call continues
        // there.
        size_t n = min(size_t(len - *ppos), *lenp);
        memcpy(buffer, text + *ppos, n);
        *lenp = n;
        *ppos += loff_t(n);
        return 0;
    }
    // In strict mode a write that does not start at offset 0 is swallowed: it counts as consumed
    // but leaves the value alone. Otherwise the tail of a split write would be parsed as a number
    // of its own.
    if (*ppos != 0 && sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
        *ppos += loff_t(*lenp);
        return 0;
    }
    char text[24];
    size_t n = *lenp;
    const char *in = static_cast<const char *>(buffer);
    // A trailing newline, as echo adds it, or a terminator is not part of the number.
    while (n && (in[n - 1] == '\n' || in[n - 1] == ' ' || in[n - 1] == '\t' || in[n - 1] == '\0'))
        n--;
    size_t start = 0;
    while (start < n && (in[start] == ' ' || in[start] == '\t'))
        start++;
    // At most 23 characters, which leaves one byte of text for the terminator. Blank input is an
    // error, not zero.
    if (n - start == 0 || n - start >= sizeof text)
        return -EINVAL;
    memcpy(text, in + start, n - start);
    text[n - start] = '\0';
    u64 v;
    if (kstrtou64(text, 10, &v))
        return -EINVAL;
    // Both bounds are optional and inclusive. They are tested before the store, so a refused write
    // keeps the old value.
    if (table->extra2 && v > *static_cast<const u64 *>(table->extra2))
        return -EINVAL;
    if (table->extra1 && v < *static_cast<const u64 *>(table->extra1))
        return -EINVAL;
    // Pairs with the READ_ONCE above and with readers that take no lock.
    WRITE_ONCE(*val, v);
    *ppos += loff_t(*lenp);
    return 0;
}

// Expands to two initialisers, the address of the field in init_net and its size. They fill the
// data and length slots of an entry.
#define V(field) &init_net.ipv6.sysctl.field, sizeof(init_net.ipv6.sysctl.field)
#define CB(p) const_cast<unsigned int *>(p)

// Serves as a pattern and is not registered itself. The addresses are those of init_net and get
// shifted to the right namespace in each copy, so an entry's data has to lie inside struct net. A
// global variable belongs in ipv6_rotable instead.
static const ctl_table ipv6_table_template[] = {
    {"bindv6only", V(bindv6only), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"anycast_src_echo_reply", V(anycast_src_echo_reply), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"flowlabel_consistency", V(flowlabel_consistency), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"auto_flowlabels", V(auto_flowlabels), 0644, proc_dou8vec_minmax, nullptr, nullptr, SYSCTL_THREE},
    {"fwmark_reflect", V(fwmark_reflect), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"idgen_retries", V(idgen_retries), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"idgen_delay", V(idgen_delay), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"flowlabel_state_ranges", V(flowlabel_state_ranges), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"ip_nonlocal_bind", V(ip_nonlocal_bind), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"flowlabel_reflect", V(flowlabel_reflect), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
     CB(&flowlabel_reflect_max)},
    {"max_dst_opts_number", V(max_dst_opts_cnt), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_hbh_opts_number", V(max_hbh_opts_cnt), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_dst_opts_length", V(max_dst_opts_len), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_hbh_length", V(max_hbh_opts_len), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"fib_multipath_hash_policy", V(multipath_hash_policy), 0644, proc_rt6_multipath_hash_policy, nullptr,
     SYSCTL_ZERO, SYSCTL_THREE},
    {"fib_multipath_hash_fields", V(multipath_hash_fields), 0644, proc_rt6_multipath_hash_fields, nullptr,
     SYSCTL_ONE, CB(&rt6_multipath_hash_fields_all_mask)},
    {"seg6_flowlabel", V(seg6_flowlabel), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"fib_notify_on_flag_change", V(fib_notify_on_flag_change), 0644, proc_dou8vec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_TWO},
    {"ioam6_id", V(ioam6_id), 0644, proc_douintvec_minmax, nullptr, nullptr, CB(&ioam6_id_max)},
    {"ioam6_id_wide", V(ioam6_id_wide), 0644, proc_dou64_minmax, nullptr, nullptr,
     const_cast<u64 *>(&ioam6_id_wide_max)},
};
// Adding or removing an entry must be matched here.
static_assert(ARRAY_SIZE(ipv6_table_template) == 20);

// Registered once, for init_net, and not copied, so its data pointers may be plain globals.
static ctl_table ipv6_rotable[] = {
    {"mld_max_msf", &sysctl_mld_max_msf, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mld_qrv", &sysctl_mld_qrv, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ONE, nullptr},
};

#undef V
#undef CB

// Builds three tables and then registers them. The labels at the end undo the steps in reverse,
// each one falling through to those for earlier steps. For init_net the shift of the data pointers
// is zero.
static int ipv6_sysctl_net_init(net *n)
{
    ctl_table *ipv6_table = static_cast<ctl_table *>(kmemdup(ipv6_table_template, sizeof ipv6_table_template,
                                                              GFP_KERNEL));
    ctl_table *route_table = nullptr, *icmp_table = nullptr;
    if (!ipv6_table)
        return -ENOMEM;
    // Each entry's storage at the same place in this namespace's record.
    for (size_t i = 0; i < ARRAY_SIZE(ipv6_table_template); i++)
        ipv6_table[i].data =
            reinterpret_cast<char *>(n) + (static_cast<char *>(ipv6_table[i].data) - reinterpret_cast<char *>(&init_net));

    // The tables of the two directories are allocated by their own modules, but are owned and
    // freed here.
    route_table = ipv6_route_sysctl_init(n);
    if (!route_table)
        goto out_ipv6_table;
    icmp_table = ipv6_icmp_sysctl_init(n);
    if (!icmp_table)
        goto out_route_table;

    // The parent directory is registered before its "route" and "icmp" children.
    n->ipv6.sysctl.hdr = register_net_sysctl_sz(n, "net/ipv6", ipv6_table, ARRAY_SIZE(ipv6_table_template));
    if (!n->ipv6.sysctl.hdr)
        goto out_icmp_table;
    n->ipv6.sysctl.route_hdr =
        register_net_sysctl_sz(n, "net/ipv6/route", route_table, ipv6_route_sysctl_table_size(n));
    if (!n->ipv6.sysctl.route_hdr)
        goto out_unregister_ipv6;
    n->ipv6.sysctl.icmp_hdr =
        register_net_sysctl_sz(n, "net/ipv6/icmp", icmp_table, ipv6_icmp_sysctl_table_size());
    if (!n->ipv6.sysctl.icmp_hdr)
        goto out_unregister_route;
    return 0;

out_unregister_route:
    unregister_net_sysctl_table(n->ipv6.sysctl.route_hdr);
    // Cleared after unregistering so that no stale header stays in the namespace's record.
    n->ipv6.sysctl.route_hdr = nullptr;
out_unregister_ipv6:
    unregister_net_sysctl_table(n->ipv6.sysctl.hdr);
    n->ipv6.sysctl.hdr = nullptr;
out_icmp_table:
    // A table is freed after its header is unregistered, as the registration refers to it.
    kfree(icmp_table);
out_route_table:
    kfree(route_table);
out_ipv6_table:
    kfree(ipv6_table);
    return -ENOMEM;
}

// For tables allocated per namespace. Clearing the pointer makes a second call do nothing.
static void unregister_and_free(ctl_table_header **hdr)
{
    if (!*hdr)
        return;
    // Taken from the header first, because the header is gone once it is unregistered.
    const ctl_table *table = (*hdr)->table_arg;
    unregister_net_sysctl_table(*hdr);
    *hdr = nullptr;
    kfree(table);
}

// Children before the parent directory, the reverse of registration.
static void ipv6_sysctl_net_exit(net *n)
{
    unregister_and_free(&n->ipv6.sysctl.icmp_hdr);
    unregister_and_free(&n->ipv6.sysctl.route_hdr);
    unregister_and_free(&n->ipv6.sysctl.hdr);
}

static constinit pernet_operations ipv6_sysctl_net_ops = {
    .list = {},
    .init = ipv6_sysctl_net_init,
    .pre_exit = nullptr,
    .exit = ipv6_sysctl_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Header of the global entries, set between ipv6_sysctl_register and ipv6_sysctl_unregister.
static ctl_table_header *ip6_header;

int ipv6_sysctl_register()
{
    ip6_header = register_net_sysctl_sz(&init_net, "net/ipv6", ipv6_rotable, ARRAY_SIZE(ipv6_rotable));
    if (!ip6_header)
        return -ENOMEM;
    // Runs ipv6_sysctl_net_init for the namespaces that exist already and for each later one.
    int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
    if (err) {
        // Without the per-namespace part the global entries are withdrawn too, so a failure leaves
        // nothing behind.
        unregister_net_sysctl_table(ip6_header);
        ip6_header = nullptr;
    }
    return err;
}

void ipv6_sysctl_unregister()
{
    unregister_net_sysctl_table(ip6_header);
    ip6_header = nullptr;
    unregister_pernet_subsys(&ipv6_sysctl_net_ops);
}

} // namespace vorel

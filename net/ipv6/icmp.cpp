// ICMPv6: the per-namespace "net/ipv6/icmp" settings.
#include <vorel/errno.h>
#include <vorel/ip6_fib.h>
#include <vorel/net_namespace.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>

namespace vorel {

#define V(field) &init_net.ipv6.sysctl.field, sizeof(init_net.ipv6.sysctl.field)

static const ctl_table ipv6_icmp_table_template[] = {
    {"ratelimit", V(icmpv6_time), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr},
    {"echo_ignore_all", V(icmpv6_echo_ignore_all), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"echo_ignore_multicast", V(icmpv6_echo_ignore_multicast), 0644, proc_dou8vec_minmax, nullptr, nullptr,
     nullptr},
    {"echo_ignore_anycast", V(icmpv6_echo_ignore_anycast), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
    {"ratemask", &init_net.ipv6.sysctl.icmpv6_ratemask_ptr, 256, 0644, proc_do_large_bitmap, nullptr, nullptr,
     nullptr},
    {"error_anycast_as_unicast", V(icmpv6_error_anycast_as_unicast), 0644, proc_dou8vec_minmax, nullptr,
     SYSCTL_ZERO, SYSCTL_ONE},
    {"errors_extension_mask", V(icmpv6_errors_extension_mask), 0644, proc_dou8vec_minmax, nullptr, SYSCTL_ZERO,
     SYSCTL_ONE},
};

#undef V

ctl_table *ipv6_icmp_sysctl_init(net *n)
{
    auto *table = static_cast<ctl_table *>(kmemdup(ipv6_icmp_table_template, sizeof ipv6_icmp_table_template,
                                                   GFP_KERNEL));
    if (!table)
        return nullptr;
    for (size_t i = 0; i < ARRAY_SIZE(ipv6_icmp_table_template); i++)
        table[i].data =
            reinterpret_cast<char *>(n) + (static_cast<char *>(table[i].data) - reinterpret_cast<char *>(&init_net));
    return table;
}

size_t ipv6_icmp_sysctl_table_size() { return ARRAY_SIZE(ipv6_icmp_table_template); }

} // namespace vorel

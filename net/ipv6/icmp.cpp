// ICMPv6: the per-namespace "net/ipv6/icmp" settings, and the error and redirect messages the
// IPv6 packet path sends.
#include <vorel/addrconf.h>
#include <vorel/err.h>
#include <vorel/icmpv6.h>
#include <vorel/ipv6_sock.h>
#include <vorel/netdevice.h>
#include <vorel/string.h>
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



// ---- sending ------------------------------------------------------------------------------------------
// Messages are built directly and leave through the IPv6 output path; there is no rate limit.

static void icmp6_count_out(net *net, inet6_dev *idev, u8 type)
{
    if (idev && idev->stats.icmpv6msgdev)
        atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[256 + type]);
    if (net->ipv6.mib.icmpv6msg)
        atomic_long_inc(&net->ipv6.mib.icmpv6msg->mibs[256 + type]);
    if (idev && idev->stats.icmpv6dev)
        idev->stats.icmpv6dev->mibs[ICMP6_MIB_OUTMSGS]++;
    if (net->ipv6.mib.icmpv6)
        net->ipv6.mib.icmpv6->mibs[ICMP6_MIB_OUTMSGS]++;
}

void icmp6_send_msg(skbuff *skb, u8 type, u8 code, u32 info, const void *data, unsigned int len)
{
    net_device *dev = skb_dst(skb) ? skb_dst(skb)->dev : skb->dev;
    if (!dev)
        return;
    net *net = dev_net(dev);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    if (skb_network_header(skb) < skb->head || skb_network_header(skb) + sizeof(ipv6hdr) > skb_tail_pointer(skb))
        return;
    int saddr_type = ipv6_addr_type(&hdr->saddr);
    // Never to an unspecified or multicast source.
    if (saddr_type == IPV6_ADDR_ANY || (saddr_type & IPV6_ADDR_MULTICAST))
        return;

    flowi6 fl6 = {};
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.daddr = hdr->saddr;
    fl6.uli.icmpt.type = type;
    fl6.uli.icmpt.code = code;
    if (__ipv6_addr_needs_scope_id(saddr_type))
        fl6.flowi6_oif = IP6CB(skb)->in_ifindex;
    // Reply from the address the packet was sent to when it is this host's.
    if (!ipv6_addr_is_multicast(&hdr->daddr) && ipv6_chk_addr(net, &hdr->daddr, nullptr, 0))
        fl6.saddr = hdr->daddr;
    dst_entry *dst = ip6_dst_lookup_flow(net, nullptr, &fl6, nullptr);
    if (IS_ERR(dst))
        return;

    unsigned int hh = ll_reserved_space(dst->dev);
    unsigned int plen = 8 + len;
    skbuff *nskb = alloc_skb(hh + sizeof(ipv6hdr) + plen + dst->dev->needed_tailroom, GFP_ATOMIC);
    if (!nskb) {
        dst_release(dst);
        return;
    }
    skb_reserve(nskb, int(hh));
    skb_put(nskb, sizeof(ipv6hdr) + plen);
    skb_reset_network_header(nskb);
    nskb->transport_header = u16(nskb->network_header + sizeof(ipv6hdr));
    u8 *icmph = skb_transport_header(nskb);
    icmph[0] = type;
    icmph[1] = code;
    icmph[2] = icmph[3] = 0;
    icmph[4] = u8(info >> 24);
    icmph[5] = u8(info >> 16);
    icmph[6] = u8(info >> 8);
    icmph[7] = u8(info);
    memcpy(icmph + 8, data, len);
    sum16 csum = csum_ipv6_magic(&fl6.saddr, &fl6.daddr, plen, IPPROTO_ICMPV6, csum_partial(icmph, int(plen), 0));
    icmph[2] = u8(csum >> 8);
    icmph[3] = u8(csum);

    ipv6hdr *nh = ipv6_hdr(nskb);
    ip6_flow_hdr(nh, 0, 0);
    nh->payload_len = cpu_to_be16(u16(plen));
    nh->nexthdr = IPPROTO_ICMPV6;
    nh->hop_limit = u8(ip6_dst_hoplimit(dst));
    nh->saddr = fl6.saddr;
    nh->daddr = fl6.daddr;
    nskb->protocol = cpu_to_be16(0x86DD);
    skb_dst_set(nskb, dst);
    icmp6_count_out(net, ip6_dst_idev(dst), type);
    ip6_stats_inc(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTREQUESTS);
    ip6_local_out(net, nullptr, nskb);
}

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *, const inet6_skb_cb *)
{
    if (skb_network_header(skb) < skb->head || skb_network_header(skb) + sizeof(ipv6hdr) > skb_tail_pointer(skb))
        return;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    // Errors about multicast packets only for "too big" and unknown options.
    if (ipv6_addr_is_multicast(&hdr->daddr) && type != ICMPV6_PKT_TOOBIG && !(type == ICMPV6_PARAMPROB && code == 2))
        return;
    // Never an error about an ICMPv6 error.
    if (hdr->nexthdr == IPPROTO_ICMPV6) {
        u8 t;
        const u8 *p = static_cast<const u8 *>(
            skb_header_pointer(skb, int(skb_network_offset(skb) + sizeof(ipv6hdr)), 1, &t));
        if (p && *p < 128)
            return;
    }
    unsigned int avail = unsigned(skb_tail_pointer(skb) - skb_network_header(skb));
    unsigned int room = IPV6_MIN_MTU - sizeof(ipv6hdr) - 8;
    unsigned int len = avail < room ? avail : room;
    icmp6_send_msg(skb, type, code, info, skb_network_header(skb), len);
}

} // namespace vorel

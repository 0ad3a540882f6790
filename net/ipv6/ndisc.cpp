// The IPv6 neighbour table as the output path uses it: entries are made by the neighbour core
// with the constructor below.  Entries on loopback, no-ARP and header-less devices and multicast
// entries are complete at once; a unicast entry on a device with link-layer addresses waits for
// resolution, which this system does not perform (no solicitations are sent), so its packets are
// dropped when the core gives up.  Redirects are sent as bare ICMPv6 messages.
#include <vorel/errno.h>
#include <vorel/ipv6_sock.h>
#include <vorel/ndisc.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

constinit neigh_table nd_tbl = {};

u32 ndisc_hash(const void *pkey, const net_device *dev, u32 *hash_rnd)
{
    const u32 *k = static_cast<const u32 *>(pkey);
    u32 h = u32(reinterpret_cast<uintptr_t>(dev));
    for (int i = 0; i < 4; i++)
        h = (h ^ k[i]) * hash_rnd[i & 3] + 0x9e3779b9u;
    return h;
}

bool ndisc_key_eq(const neighbour *n, const void *pkey) { return memcmp(n->primary_key, pkey, 16) == 0; }

int ndisc_is_multicast(const void *pkey) { return static_cast<const u8 *>(pkey)[0] == 0xff; }

// The link-layer group of an IPv6 multicast address on an Ethernet-like device.
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int)
{
    switch (dev->type) {
    case 1:   // Ethernet
    case 6:   // IEEE 802
    case 774: // FDDI
        buf[0] = 0x33;
        buf[1] = 0x33;
        memcpy(buf + 2, addr->s6_addr + 12, 4);
        return 0;
    default:
        memcpy(buf, dev->broadcast, dev->addr_len);
        return 0;
    }
}

static void ndisc_error_report(neighbour *, skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

static constexpr neigh_ops ndisc_generic_ops = {
    .family = AF_INET6,
    .solicit = nullptr,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
static constexpr neigh_ops ndisc_hh_ops = {
    .family = AF_INET6,
    .solicit = nullptr,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};
static constexpr neigh_ops ndisc_direct_ops = {
    .family = AF_INET6,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

static int ndisc_constructor(neighbour *neigh)
{
    net_device *dev = neigh->dev;
    auto *addr = reinterpret_cast<const in6_addr *>(neigh->primary_key);
    bool is_multicast = ipv6_addr_is_multicast(addr);
    if (!__in6_dev_get(dev))
        return -EINVAL;
    neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &ndisc_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (is_multicast) {
        neigh->nud_state = NUD_NOARP;
        ndisc_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
        if (dev->flags & IFF_LOOPBACK)
            neigh->type = RTN_LOCAL;
    } else if (dev->flags & IFF_POINTOPOINT) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

int ndisc_init()
{
    // Defaults, milliseconds: 3 multicast, 3 unicast and 0 user-space probes, 0 multicast
    // reprobes, retransmission 1000, base reachable time 30000, first probe delay 5000, probe
    // interval 5000, stale collection 60000, 180224 queued bytes, a proxy queue of 64, anycast
    // delay 1000, proxy delay 800, lock time 0.
    static constexpr int parms[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 1000, 30000, 5000, 5000, 60000, 180224, 64, 1000, 800, 0};
    nd_tbl.family = AF_INET6;
    nd_tbl.key_len = 16;
    nd_tbl.protocol = cpu_to_be16(ETH_P_IPV6);
    nd_tbl.hash = ndisc_hash;
    nd_tbl.key_eq = ndisc_key_eq;
    nd_tbl.constructor = ndisc_constructor;
    nd_tbl.is_multicast = ndisc_is_multicast;
    nd_tbl.id = "ndisc_cache";
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
        nd_tbl.parms.data[i] = parms[i];
    nd_tbl.parms.reachable_time = 30000;
    nd_tbl.gc_interval = 30000;
    nd_tbl.gc_thresh1 = 128;
    nd_tbl.gc_thresh2 = 512;
    nd_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    return 0;
}

void ndisc_cleanup() { neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl); }

void ndisc_send_redirect(skbuff *skb, const in6_addr *target)
{
    // The redirect body: reserved word, the better first hop, then the destination.
    u8 body[32];
    memcpy(body, target, 16);
    memcpy(body + 16, &ipv6_hdr(skb)->daddr, 16);
    icmp6_send_msg(skb, 137, 0, 0, body, sizeof(body));
}

} // namespace vorel

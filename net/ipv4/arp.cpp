// IPv4 ARP as the device's IPv4 state uses it: the device's ARP parameters, the flush of the
// device's entries, and building and sending one ARP frame; and the ARP neighbour table the
// output path resolves next hops in.  No device holds parameters of its own yet.
#include <vorel/arp.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/netdevice.h>
#include <uapi/vorel/route.h>
#include <vorel/printk.h>
#include <vorel/neighbour.h>
#include <vorel/ip_fib.h>
#include <vorel/ip.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

int arp_dev_parms_attach(in_device *in_dev)
{
    // Without an ARP table there are no parameters to allocate: the device has none.
    in_dev->arp_parms = nullptr;
    return 0;
}

void arp_dev_parms_release(in_device *in_dev) { in_dev->arp_parms = nullptr; }

void arp_ifdown(net_device *)
{
    // Without an ARP table the device has no entries to remove.
}

// Builds one ARP frame: the buffer ready to transmit, or null.
static skbuff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
                          const unsigned char *src_hw, const unsigned char *target_hw)
{
    unsigned int hlen = ll_reserved_space(dev);
    unsigned int tlen = dev->needed_tailroom;
    unsigned int alen = dev->addr_len;
    unsigned int body = (alen + 8) * 2;
    skbuff *skb = alloc_skb(body + hlen + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, int(hlen));
    skb_reset_network_header(skb);
    u8 *p = skb_put(skb, body);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev_hard_header(skb, dev, u16(ptype), dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    // Hardware type, protocol, the two lengths and the operation, in network order; then
    // sender hardware and IP, target hardware and IP.
    p[0] = u8(dev->type >> 8);
    p[1] = u8(dev->type);
    p[2] = u8(ETH_P_IP >> 8);
    p[3] = u8(ETH_P_IP & 0xff);
    p[4] = u8(alen);
    p[5] = 4;
    p[6] = u8(type >> 8);
    p[7] = u8(type);
    u8 *q = p + 8;
    memcpy(q, src_hw, alen);
    q += alen;
    memcpy(q, &src_ip, 4);
    q += 4;
    if (target_hw)
        memcpy(q, target_hw, alen);
    else
        memset(q, 0, alen);
    q += alen;
    memcpy(q, &dest_ip, 4);
    return skb;
}

void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw)
{
    // A device that does not speak ARP gets nothing.
    if (dev->flags & IFF_NOARP)
        return;
    skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    rcu_read_lock();
    __dev_queue_xmit(skb, nullptr);
    rcu_read_unlock();
}

// ---- the ARP neighbour table ---------------------------------------------------------------------
// Entries are made and resolved by the neighbour core with the callbacks below: loopback,
// no-ARP, broadcast and multicast entries are complete at once; others are resolved by ARP
// requests.  Received ARP packets are not processed yet, so such an entry never completes and
// its packets are dropped when the core gives up.

static u32 arp_hash(const void *pkey, const net_device *dev, u32 *hash_rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    return (key ^ u32(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0];
}

static bool arp_key_eq(const neighbour *n, const void *pkey) { return memcmp(n->primary_key, pkey, 4) == 0; }

static int arp_is_multicast(const void *pkey)
{
    const u8 *k = static_cast<const u8 *>(pkey);
    return (k[0] & 0xf0) == 0xe0;
}

int arp_mc_map(u32 addr, u8 *haddr, net_device *dev, int dir)
{
    const u8 *g = reinterpret_cast<const u8 *>(&addr);
    switch (dev->type) {
    case 1:   // Ethernet
    case 6:   // IEEE 802
    case 774: // FDDI
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = g[1] & 0x7f;
        haddr[4] = g[2];
        haddr[5] = g[3];
        return 0;
    case 32: // InfiniBand
        haddr[0] = 0x00;
        haddr[1] = haddr[2] = haddr[3] = 0xff;
        haddr[4] = 0xff;
        haddr[5] = u8((dev->broadcast[5] & 0x0f) | 0x10);
        haddr[6] = 0x40;
        haddr[7] = 0x1b;
        haddr[8] = dev->broadcast[8];
        haddr[9] = dev->broadcast[9];
        memset(haddr + 10, 0, 6);
        haddr[16] = g[0] & 0x0f;
        haddr[17] = g[1];
        haddr[18] = g[2];
        haddr[19] = g[3];
        return 0;
    case 778: { // GRE over IPv4
        u32 b;
        memcpy(&b, dev->broadcast, 4);
        memcpy(haddr, b ? &b : &addr, 4);
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

static void arp_solicit(neighbour *neigh, skbuff *skb)
{
    net_device *dev = neigh->dev;
    u32 target;
    memcpy(&target, neigh->primary_key, 4);
    u32 saddr = 0;

    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    switch (IN_DEV_MAXCONF(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
    default:
    case 0:
        if (skb && inet_addr_type_dev_table(dev_net(dev), dev, ip_hdr(skb)->saddr) == RTN_LOCAL)
            saddr = ip_hdr(skb)->saddr;
        break;
    case 1:
        if (!skb)
            break;
        saddr = ip_hdr(skb)->saddr;
        if (inet_addr_type_dev_table(dev_net(dev), dev, saddr) == RTN_LOCAL) {
            // The packet's source only when the target is on one of its subnets.
            if (inet_addr_onlink(in_dev, target, saddr))
                break;
        }
        saddr = 0;
        break;
    case 2:
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, 253);

    int probes = atomic_read(&neigh->probes) - neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES);
    u8 dst_ha[MAX_ADDR_LEN];
    const u8 *dst_hw = nullptr;
    if (probes < 0) {
        if (!(READ_ONCE(neigh->nud_state) & NUD_VALID))
            pr_debug("ARP: trying to ucast probe in NUD_INVALID\n");
        unsigned seq;
        do {
            seq = read_seqbegin(&neigh->ha_lock);
            memcpy(dst_ha, neigh->ha, dev->addr_len);
        } while (read_seqretry(&neigh->ha_lock, seq));
        dst_hw = dst_ha;
    } else {
        probes -= neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES);
        if (probes < 0) {
            // User-space resolution is not available: nothing is sent.
            return;
        }
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr);
}

static void arp_error_report(neighbour *, skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

static constexpr neigh_ops arp_generic_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
static constexpr neigh_ops arp_hh_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};
static constexpr neigh_ops arp_direct_ops = {
    .family = 2,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

static int arp_constructor(neighbour *neigh)
{
    net_device *dev = neigh->dev;
    // Loopback and point-to-point devices keep one entry for every address.
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        memset(neigh->primary_key, 0, 4);
    u32 addr;
    memcpy(&addr, neigh->primary_key, 4);

    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    neigh->type = u8(inet_addr_type_dev_table(dev_net(dev), dev, addr));
    if (neigh_parms *parms = in_dev->arp_parms) {
        neigh_parms_put(neigh->parms);
        refcount_inc(&parms->refcnt);
        neigh->parms = parms;
    }
    rcu_read_unlock();

    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

constinit neigh_table arp_tbl = {};

void arp_init()
{
    // Defaults, milliseconds for times (HZ is 1000): 3 multicast, 3 unicast and 0 user-space
    // probes, 0 multicast reprobes, retransmission 1000, base reachable time 30000, first
    // probe delay 5000, probe interval 5000, stale collection 60000, 180224 queued bytes, a
    // proxy queue of 64, anycast delay 1000, proxy delay 800, lock time 1000.
    static constexpr int parms[NEIGH_VAR_DATA_MAX] = {3,    3,    0,      0,  1000, 30000, 5000,
                                                      5000, 60000, 180224, 64, 1000, 800,   1000};
    arp_tbl.family = 2;
    arp_tbl.key_len = 4;
    arp_tbl.protocol = cpu_to_be16(ETH_P_IP);
    arp_tbl.hash = arp_hash;
    arp_tbl.key_eq = arp_key_eq;
    arp_tbl.constructor = arp_constructor;
    arp_tbl.is_multicast = arp_is_multicast;
    arp_tbl.id = "arp_cache";
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
        arp_tbl.parms.data[i] = parms[i];
    arp_tbl.parms.reachable_time = 30000;
    arp_tbl.gc_interval = 30000;
    arp_tbl.gc_thresh1 = 128;
    arp_tbl.gc_thresh2 = 512;
    arp_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
}

} // namespace vorel

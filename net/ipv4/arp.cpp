// IPv4 ARP: the ARP instance of the neighbour core.  The core keeps the entries, their states
// and timers, the packets waiting for resolution and the proxy queue; this file supplies what
// is particular to IPv4: the table and its defaults, the constructor that picks each entry's
// output by device type, the request sender with its source rules, the packet format, the
// receive handler with its acceptance, reply and proxy rules, the multicast mapping, the
// table ioctls and /proc/net/arp.  Malformed or unacceptable packets are dropped silently.
#include <vorel/arp.h>
#include <vorel/inet.h>
#include <vorel/ip_tunnels.h>
#include <vorel/capability.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/ip.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

namespace {

// Hardware types the header checks and the multicast mapping name.
constexpr unsigned short ARP_HW_NETROM = 0, ARP_HW_ETHER = 1, ARP_HW_AX25 = 3, ARP_HW_IEEE802 = 6,
                         ARP_HW_IEEE1394 = 24, ARP_HW_INFINIBAND = 32, ARP_HW_FDDI = 774, ARP_HW_IPGRE = 778;
// The protocol word carried by AX.25 and NET/ROM ARP.
constexpr u16 ARP_PRO_AX25 = 0x00cc;


inline arp_header *arp_hdr(const skbuff *skb) { return reinterpret_cast<arp_header *>(skb_network_header(skb)); }

} // namespace

// ---- building and sending -------------------------------------------------------------------------

skbuff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
                   const unsigned char *src_hw, const unsigned char *target_hw)
{
    unsigned int hlen = ll_reserved_space(dev);
    unsigned int tlen = dev->needed_tailroom;
    unsigned int alen = dev->addr_len;
    unsigned int body = arp_hdr_len(alen);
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
    auto *arp = reinterpret_cast<arp_header *>(p);
    arp->ar_hrd = cpu_to_be16(dev->type);
    arp->ar_pro = cpu_to_be16(ETH_P_IP);
    arp->ar_hln = u8(alen);
    arp->ar_pln = 4;
    arp->ar_op = cpu_to_be16(u16(type));
    u8 *q = p + sizeof(arp_header);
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

void arp_xmit(skbuff *skb)
{
    rcu_read_lock();
    __dev_queue_xmit(skb, nullptr);
    rcu_read_unlock();
}

void arp_send_dst(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
                  const unsigned char *src_hw, const unsigned char *target_hw, dst_entry *dst)
{
    // A device that does not speak ARP gets nothing.
    if (dev->flags & IFF_NOARP)
        return;
    skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    if (dst && dst_hold_safe(dst))
        skb_dst_set(skb, dst);
    arp_xmit(skb);
}

void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw)
{
    arp_send_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

// ---- the table's callbacks ------------------------------------------------------------------------

namespace {

u32 arp_hash(const void *pkey, const net_device *dev, u32 *hash_rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    return (key ^ u32(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0];
}

bool arp_key_eq(const neighbour *n, const void *pkey) { return memcmp(n->primary_key, pkey, 4) == 0; }

int arp_is_multicast(const void *pkey)
{
    u32 k;
    memcpy(&k, pkey, 4);
    return ipv4_is_multicast(k);
}

void arp_solicit(neighbour *neigh, skbuff *skb)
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
    switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
    default:
    case 0:
        // Any local source of the waiting packet.
        if (skb && inet_addr_type_dev_table(dev_net(dev), dev, ip_hdr(skb)->saddr) == RTN_LOCAL)
            saddr = ip_hdr(skb)->saddr;
        break;
    case 1:
        // The packet's source only when the target is on one of its subnets.
        if (!skb)
            break;
        saddr = ip_hdr(skb)->saddr;
        if (inet_addr_type_dev_table(dev_net(dev), dev, saddr) == RTN_LOCAL && inet_addr_onlink(in_dev, target, saddr))
            break;
        saddr = 0;
        break;
    case 2:
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

    int probes = atomic_read(&neigh->probes) - neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES);
    u8 dst_ha[MAX_ADDR_LEN];
    const u8 *dst_hw = nullptr;
    if (probes < 0) {
        // A unicast probe of the address already known.
        unsigned seq;
        do {
            seq = read_seqbegin(&neigh->ha_lock);
            memcpy(dst_ha, neigh->ha, dev->addr_len);
        } while (read_seqretry(&neigh->ha_lock, seq));
        dst_hw = dst_ha;
    } else {
        probes -= neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES);
        if (probes < 0) {
            neigh_app_ns(neigh);
            return;
        }
    }
    dst_entry *dst = nullptr;
    if (skb && !(dev->private_flags & IFF_XMIT_DST_RELEASE))
        dst = skb_dst(skb);
    arp_send_dst(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

void arp_error_report(neighbour *, skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

constexpr neigh_ops arp_generic_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
constexpr neigh_ops arp_hh_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};
constexpr neigh_ops arp_direct_ops = {
    .family = 2,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

int arp_constructor(neighbour *neigh)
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

void parp_redo(skbuff *skb) { arp_process(dev_net(skb->dev), skb); }

} // namespace

constinit neigh_table arp_tbl = {};

int arp_mc_map(u32 addr, u8 *haddr, net_device *dev, int dir)
{
    const u8 *g = reinterpret_cast<const u8 *>(&addr);
    switch (dev->type) {
    case ARP_HW_ETHER:
    case ARP_HW_IEEE802:
    case ARP_HW_FDDI:
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = g[1] & 0x7f;
        haddr[4] = g[2];
        haddr[5] = g[3];
        return 0;
    case ARP_HW_INFINIBAND:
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
    case ARP_HW_IPGRE: {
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

// ---- the device's parameters and entries -------------------------------------------------------------

int arp_dev_parms_attach(in_device *in_dev)
{
    in_dev->arp_parms = neigh_parms_alloc(in_dev->dev, &arp_tbl);
    return in_dev->arp_parms ? 0 : -ENOMEM;
}

void arp_dev_parms_release(in_device *in_dev)
{
    neigh_parms *p = in_dev->arp_parms;
    in_dev->arp_parms = nullptr;
    if (p)
        neigh_parms_release(&arp_tbl, p);
}

void arp_ifdown(net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

int arp_invalidate(net_device *dev, u32 ip, bool force)
{
    neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    // A resolved or resolving entry fails; a no-ARP one stays as it is (-ENXIO), and is removed
    // all the same when forced.
    int err = -ENXIO;
    if (READ_ONCE(neigh->nud_state) & ~NUD_NOARP)
        err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    if (READ_ONCE(neigh->nud_state) == NUD_FAILED || force) {
        spin_lock_bh(&arp_tbl.lock);
        neigh_release(neigh);
        neigh_remove_one(neigh);
        spin_unlock_bh(&arp_tbl.lock);
    } else {
        neigh_release(neigh);
    }
    return err;
}

// ---- receiving --------------------------------------------------------------------------------------

namespace {

// 1 when a request for tip from sip must not be answered, by the "arp_ignore" level.
int arp_ignore(in_device *in_dev, u32 sip, u32 tip)
{
    net *net = dev_net(in_dev->dev);
    int scope;
    switch (IN_DEV_ARP_IGNORE(in_dev)) {
    case 0: // any local address on any device
        return 0;
    case 1: // the target configured on the receiving device
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2: // ...with the sender on one of its subnets
        scope = RT_SCOPE_HOST;
        break;
    case 3: // not for host-scope addresses
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 4:
    case 5:
    case 6:
    case 7:
        return 0;
    case 8: // never
        return 1;
    default:
        return 0;
    }
    return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

// Whether unsolicited information from sip may create an entry, by the "arp_accept" level.
bool arp_accept(in_device *in_dev, u32 sip)
{
    net *net = dev_net(in_dev->dev);
    switch (IN_DEV_ARP_ACCEPT(in_dev)) {
    case 1:
        return true;
    case 2:
        return inet_confirm_addr(net, in_dev, sip, 0, RT_SCOPE_LINK) != 0;
    default:
        return false;
    }
}

// "arp_filter": a reply only when the route back to the sender leaves through this device.
int arp_filter(u32 sip, u32 tip, net_device *dev)
{
    net *net = dev_net(dev);
    rtable *rt = ip_route_output(net, sip, tip, 0, 0, RT_SCOPE_UNIVERSE);
    if (IS_ERR(rt))
        return 1;
    int flag = 0;
    if (rt->dst.dev != dev) {
        NET_INC_STATS(net, EXT_MIB_ARPFILTER);
        flag = 1;
    }
    ip_rt_put(rt);
    return flag;
}

// Proxy ARP through another device: on a device of medium 0 always, else only between media
// that differ (-1 on either side: never).
bool arp_fwd_proxy(in_device *in_dev, net_device *dev, rtable *rt)
{
    if (rt->dst.dev == dev)
        return false;
    if (!IN_DEV_PROXY_ARP(in_dev))
        return false;
    int imi = IN_DEV_MEDIUM_ID(in_dev);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
    int omi = out_dev ? IN_DEV_MEDIUM_ID(out_dev) : -1;
    return omi != imi && omi != -1;
}

// Proxy ARP back onto the receiving device (a private VLAN's hosts cannot reach each other).
bool arp_fwd_pvlan(in_device *in_dev, net_device *dev, rtable *rt, u32 sip, u32 tip)
{
    if (rt->dst.dev != dev)
        return false;
    if (sip == tip)
        return false;
    return IN_DEV_PROXY_ARP_PVLAN(in_dev);
}

bool arp_fwd_pneigh(net_device *dev, rtable *rt, u32 tip)
{
    return rt->dst.dev != dev && pneigh_lookup(&arp_tbl, dev_net(dev), &tip, dev) != nullptr;
}

} // namespace

int arp_process(net *net, skbuff *skb)
{
    net_device *dev = skb->dev;
    in_device *in_dev = __in_dev_get_rcu(dev);
    arp_header *arp = arp_hdr(skb);
    dst_entry *reply_dst = nullptr;
    bool is_garp = false;
    int addr_type = -1;
    u32 sip, tip;
    u8 *sha, *tha = nullptr;
    u16 op, hrd, pro;

    if (!in_dev)
        goto out_free_skb;

    // The header must fit the receiving device's kind.
    hrd = be16_to_cpu(arp->ar_hrd);
    pro = be16_to_cpu(arp->ar_pro);
    switch (dev->type) {
    case ARP_HW_AX25:
        if (pro != ARP_PRO_AX25 || hrd != ARP_HW_AX25)
            goto out_free_skb;
        break;
    case ARP_HW_NETROM:
        if (pro != ARP_PRO_AX25 || hrd != ARP_HW_NETROM)
            goto out_free_skb;
        break;
    case ARP_HW_ETHER:
    case ARP_HW_IEEE802:
    case ARP_HW_FDDI:
        if ((hrd != ARP_HW_ETHER && hrd != ARP_HW_IEEE802) || pro != ETH_P_IP)
            goto out_free_skb;
        break;
    default:
        if (pro != ETH_P_IP || hrd != dev->type)
            goto out_free_skb;
        break;
    }
    op = be16_to_cpu(arp->ar_op);
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
        goto out_free_skb;

    {
        u8 *p = reinterpret_cast<u8 *>(arp + 1);
        sha = p;
        p += dev->addr_len;
        memcpy(&sip, p, 4);
        p += 4;
        if (dev->type != ARP_HW_IEEE1394) {
            tha = p;
            p += dev->addr_len;
        }
        memcpy(&tip, p, 4);
    }

    // Never for a multicast target, nor (without route_localnet) a loopback one; a sender that
    // can never be a neighbour is ignored the same way.
    if (ipv4_is_multicast(tip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(tip)))
        goto out_free_skb;
    if (ipv4_is_multicast(sip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(sip)))
        goto out_free_skb;
    if (sip == tip && IN_DEV_DROP_GRATUITOUS_ARP(in_dev))
        goto out_free_skb;
    if (dev->type == ARP_HW_IEEE1394)
        sha = dev->broadcast;

    // A request that came through a tunnel is answered along the tunnel's reply route.
    if (op == ARPOP_REQUEST) {
        if (metadata_dst *md = skb_metadata_dst(skb)) {
            if (metadata_dst *r = iptunnel_metadata_reply(md, GFP_ATOMIC))
                reply_dst = &r->dst;
        }
    }

    // A duplicate-address probe (sender 0.0.0.0) is answered at once for our own address.
    if (ipv4_is_zeronet(sip)) {
        if (op == ARPOP_REQUEST && inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL &&
            !arp_ignore(in_dev, sip, tip))
            arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
        goto out_consume_skb;
    }

    if (op == ARPOP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
        rtable *rt = skb_rtable(skb);
        addr_type = rt->rt_type;
        if (addr_type == RTN_LOCAL) {
            int dont_send = arp_ignore(in_dev, sip, tip);
            if (!dont_send && IN_DEV_ARPFILTER(in_dev))
                dont_send = arp_filter(sip, tip, dev);
            if (!dont_send) {
                if (neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev)) {
                    arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
                    neigh_release(n);
                }
            }
            goto out_consume_skb;
        } else if (IN_DEV_FORWARD(in_dev)) {
            if (addr_type == RTN_UNICAST &&
                (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
                 arp_fwd_pneigh(dev, rt, tip))) {
                if (neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev))
                    neigh_release(n);
                if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkttype == PACKET_HOST ||
                    neigh_var(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY) == 0) {
                    arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
                } else {
                    // Answered later from the proxy queue, through parp_redo.
                    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                    goto out_free_dst;
                }
                goto out_consume_skb;
            }
        }
    }

    {
        // What the packet teaches about its sender.
        neighbour *n = neigh_lookup(&arp_tbl, &sip, dev);
        bool accept = arp_accept(in_dev, sip);
        if (n || accept) {
            is_garp = tip == sip && (op == ARPOP_REQUEST || (tha && memcmp(tha, sha, dev->addr_len) == 0));
            if (is_garp) {
                addr_type = int(inet_addr_type_dev_table(net, dev, sip));
                if (addr_type != RTN_UNICAST)
                    is_garp = false;
            }
        }
        if (!n && accept) {
            if (!is_garp && op == ARPOP_REPLY && addr_type < 0)
                addr_type = int(inet_addr_type_dev_table(net, dev, sip));
            if (is_garp || (op == ARPOP_REPLY && addr_type == RTN_UNICAST)) {
                n = __neigh_create(&arp_tbl, &sip, dev, true);
                if (IS_ERR(n)) {
                    n = nullptr;
                    goto out_free_skb;
                }
            }
        }
        if (n) {
            u8 state = NUD_REACHABLE;
            bool override = time_after(jiffies, n->updated + unsigned(neigh_var(n->parms, NEIGH_VAR_LOCKTIME))) ||
                            is_garp;
            // A broadcast reply, or a request, says only that the sender exists.
            if (op != ARPOP_REPLY || skb->pkttype != PACKET_HOST)
                state = NUD_STALE;
            neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
            neigh_release(n);
        }
    }

out_consume_skb:
    consume_skb(skb);
out_free_dst:
    if (reply_dst)
        dst_release(reply_dst);
    return NET_RX_SUCCESS;

out_free_skb:
    if (reply_dst)
        dst_release(reply_dst);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

int arp_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *)
{
    // Not for us: a device without ARP, a frame for another host or one we sent ourselves.
    if ((dev->flags & IFF_NOARP) || skb->pkttype == PACKET_OTHERHOST || skb->pkttype == PACKET_LOOPBACK) {
        consume_skb(skb);
        return NET_RX_SUCCESS;
    }
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return NET_RX_DROP;
        skb = nskb;
    }
    unsigned int need = arp_hdr_len(dev->addr_len);
    if (!pskb_may_pull(skb, need)) {
        kfree_skb_reason(skb, skb->len < need ? SKB_DROP_REASON_PKT_TOO_SMALL : SKB_DROP_REASON_NOMEM);
        return NET_RX_DROP;
    }
    skb_reset_network_header(skb);
    const arp_header *arp = arp_hdr(skb);
    if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
    return arp_process(dev_net(dev), skb);
}

// ---- ioctls -----------------------------------------------------------------------------------------

namespace {

inline u32 arpreq_ip(const arpreq_addr &sa)
{
    u32 a;
    memcpy(&a, sa.sa_data + 2, 4);
    return a;
}
inline void arpreq_set_ip(arpreq_addr &sa, u32 a) { memcpy(sa.sa_data + 2, &a, 4); }

// Turns proxy ARP on or off for dev (in "all" without one).
int arp_req_set_proxy(net *net, net_device *dev, int on)
{
    if (!dev) {
        ipv4_devconf_set_raw(net->ipv4.devconf_all, IPV4_DEVCONF_PROXY_ARP, on);
        return 0;
    }
    if (in_device *in_dev = __in_dev_get_rtnl(dev)) {
        IN_DEV_CONF_SET(in_dev, IPV4_DEVCONF_PROXY_ARP, on);
        return 0;
    }
    return -ENXIO;
}

int arp_req_set_public(net *net, arpreq *r, net_device *dev)
{
    u32 ip = arpreq_ip(r->arp_pa);
    u32 mask = arpreq_ip(r->arp_netmask);
    if (!dev && (r->arp_flags & ATF_COM)) {
        dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, reinterpret_cast<const u8 *>(r->arp_ha.sa_data));
        if (!dev)
            return -ENODEV;
    }
    if (mask)
        return pneigh_create(&arp_tbl, net, &ip, dev, 0, 0, false);
    return arp_req_set_proxy(net, dev, 1);
}

int arp_req_set(net *net, arpreq *r, net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(net, r, dev);
    u32 ip = arpreq_ip(r->arp_pa);
    if (r->arp_ha.sa_family != dev->type)
        return -EINVAL;
    neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        neigh = __neigh_create(&arp_tbl, &ip, dev, true);
    if (IS_ERR(neigh))
        return PTR_ERR(neigh);
    u8 state = NUD_STALE;
    if (r->arp_flags & ATF_PERM) {
        r->arp_flags |= ATF_COM;
        state = NUD_PERMANENT;
    }
    int err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? reinterpret_cast<const u8 *>(r->arp_ha.sa_data) : nullptr,
                           state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    neigh_release(neigh);
    return err;
}

int arp_state_to_flags(const neighbour *n)
{
    if (n->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (n->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

int arp_req_get(net *net, arpreq *r)
{
    if (!r->arp_dev[0])
        return -ENODEV;
    net_device *dev = dev_get_by_name_rcu(net, r->arp_dev);
    if (!dev)
        return -ENODEV;
    if (!r->arp_ha.sa_family)
        r->arp_ha.sa_family = dev->type;
    if ((r->arp_flags & ATF_COM) && r->arp_ha.sa_family != dev->type)
        return -EINVAL;
    u32 ip = arpreq_ip(r->arp_pa);
    neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    int err = -ENXIO;
    if (!(READ_ONCE(neigh->nud_state) & NUD_NOARP)) {
        spin_lock_bh(&neigh->lock);
        unsigned int n = dev->addr_len < sizeof(r->arp_ha.sa_data) ? dev->addr_len : sizeof(r->arp_ha.sa_data);
        memcpy(r->arp_ha.sa_data, neigh->ha, n);
        r->arp_flags = arp_state_to_flags(neigh);
        spin_unlock_bh(&neigh->lock);
        r->arp_ha.sa_family = dev->type;
        strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
        err = 0;
    }
    neigh_release(neigh);
    return err;
}

int arp_req_delete_public(net *net, arpreq *r, net_device *dev)
{
    u32 ip = arpreq_ip(r->arp_pa);
    u32 mask = arpreq_ip(r->arp_netmask);
    if (mask)
        return pneigh_delete(&arp_tbl, net, &ip, dev);
    return arp_req_set_proxy(net, dev, 0);
}

int arp_req_delete(net *net, arpreq *r, net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_delete_public(net, r, dev);
    return arp_invalidate(dev, arpreq_ip(r->arp_pa), true);
}

// The device of a set or delete: by name, none for a published request, else the device of the
// link-scope route to the address.
int arp_req_dev(net *net, arpreq *r, net_device **devp)
{
    *devp = nullptr;
    if (r->arp_dev[0]) {
        *devp = __dev_get_by_name(net, r->arp_dev);
        return *devp ? 0 : -ENODEV;
    }
    if (r->arp_flags & ATF_PUBL)
        return 0;
    rtable *rt = ip_route_output(net, arpreq_ip(r->arp_pa), 0, 0, 0, RT_SCOPE_LINK);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    *devp = rt->dst.dev;
    ip_rt_put(rt);
    return *devp ? 0 : -EINVAL;
}

} // namespace

int arp_ioctl(net *net, unsigned int cmd, void *arg)
{
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        fallthrough;
    case SIOCGARP:
        break;
    default:
        return -EINVAL;
    }
    arpreq r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK)) {
        r.arp_netmask.sa_family = AF_INET;
        arpreq_set_ip(r.arp_netmask, 0xffffffffu);
    } else {
        u32 mask = arpreq_ip(r.arp_netmask);
        if (mask && mask != 0xffffffffu)
            return -EINVAL;
    }
    r.arp_dev[sizeof(r.arp_dev) - 1] = 0;

    int err;
    if (cmd == SIOCGARP) {
        rcu_read_lock();
        err = arp_req_get(net, &r);
        rcu_read_unlock();
        if (!err && copy_to_user(arg, &r, sizeof(r)))
            err = -EFAULT;
        return err;
    }
    rtnl_lock();
    net_device *dev;
    err = arp_req_dev(net, &r, &dev);
    if (!err) {
        rcu_read_lock();
        err = cmd == SIOCDARP ? arp_req_delete(net, &r, dev) : arp_req_set(net, &r, dev);
        rcu_read_unlock();
    }
    rtnl_unlock();
    return err;
}

// ---- device events ------------------------------------------------------------------------------------

namespace {

int arp_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_CHANGE: {
        auto *info = static_cast<const netdev_notifier_change_info *>(ptr);
        if (info->flags_changed & IFF_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        if (!netif_carrier_ok(dev)) {
            in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev || (IPV4_DEVCONF_ALL(dev_net(dev), ARP_EVICT_NOCARRIER) &&
                            IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_ARP_EVICT_NOCARRIER)))
                neigh_carrier_down(&arp_tbl, dev);
        }
        break;
    }
    default:
        break;
    }
    return notifier_done;
}

constinit notifier_block arp_netdev_notifier = {.callback = arp_netdev_event, .next = nullptr, .priority = 0};

// ---- /proc/net/arp ------------------------------------------------------------------------------------

void arp_format_hw(char *out, const u8 *ha, unsigned int len)
{
    static constexpr char hex[] = "0123456789abcdef";
    if (len > 9)
        len = 9;
    unsigned int k = 0;
    for (unsigned int j = 0; j < len; j++) {
        if (j)
            out[k++] = ':';
        out[k++] = hex[ha[j] >> 4];
        out[k++] = hex[ha[j] & 15];
    }
    out[k] = 0;
}

void arp_format_neigh_entry(seq_file *seq, neighbour *n)
{
    char hbuffer[3 * 9 + 1];
    net_device *dev = n->dev;
    spin_lock_bh(&n->lock);
    arp_format_hw(hbuffer, n->ha, dev->addr_len);
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, unsigned(dev->type), unsigned(arp_state_to_flags(n)),
               hbuffer, dev->name);
    spin_unlock_bh(&n->lock);
}

void arp_format_pneigh_entry(seq_file *seq, pneigh_entry *n)
{
    net_device *dev = n->dev;
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev ? unsigned(dev->type) : 0u, 0xcu,
               "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    auto *state = static_cast<neigh_seq_state *>(seq->private_);
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
        arp_format_pneigh_entry(seq, static_cast<pneigh_entry *>(v));
    else
        arp_format_neigh_entry(seq, static_cast<neighbour *>(v));
    return 0;
}

void *arp_seq_start(seq_file *seq, loff_t *pos)
{
    auto *state = static_cast<neigh_seq_state *>(seq->private_);
    state->net = static_cast<net *>(pde_data(seq->file->f_inode));
    return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

constexpr seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_net_init(net *net)
{
    if (!proc_create_seq_private("arp", 0444, net->proc_net, &arp_seq_ops, sizeof(neigh_seq_state), net))
        return -ENOMEM;
    return 0;
}

void arp_net_exit(net *net) { remove_proc_entry("arp", net->proc_net); }

constinit pernet_operations arp_net_ops = {};

constinit packet_type arp_packet_type = {};

} // namespace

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
    arp_tbl.proxy_redo = parp_redo;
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

    arp_packet_type.type = cpu_to_be16(ETH_P_ARP);
    arp_packet_type.rcv = arp_rcv;
    dev_add_pack(&arp_packet_type);

    arp_net_ops.init = arp_net_init;
    arp_net_ops.exit = arp_net_exit;
    if (register_pernet_subsys(&arp_net_ops))
        pr_err("ARP: cannot create /proc/net/arp\n");
    neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr);
    register_netdevice_notifier(&arp_netdev_notifier);
}

} // namespace vorel

// Fragmentation for traffic-control actions.  A packet too large for the maximum receive unit
// recorded for it leaves as fragments: its link-layer header, route, control buffer, inner
// protocol and VLAN tag are put aside, the network packet is cut by the IPv4 or IPv6 fragmenter
// over a route made on the stack for the packet's device, and every fragment gets the saved
// state back before it reaches the caller's transmit function.  The save area is one for the
// processor: it is used only inside one transmit call with softirqs off.
#include <vorel/bottom_half.h>
#include <vorel/dst.h>
#include <vorel/export.h>
#include <vorel/if_vlan.h>
#include <vorel/ip.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6_sock.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/route.h>
#include <vorel/sch_frag.h>
#include <vorel/string.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

namespace {

struct sch_frag_data {
    unsigned long dst_ref;        // the packet's route field as it was
    char cb[SCH_FRAG_CB_LEN];     // its queueing control buffer
    u16 inner_protocol;
    be16 vlan_proto;
    u16 vlan_tci;
    bool vlan_present;
    u8 l2_len;
    u8 l2_data[SCH_FRAG_L2_MAX];
    sch_frag_xmit_fn xmit;
};

constinit sch_frag_data sch_frag_data_storage = {};

unsigned int sch_frag_dst_get_mtu(const dst_entry *dst) { return READ_ONCE(dst->dev->mtu); }

constinit dst_ops sch_frag_dst_ops = {
    .family = 0,
    .mtu = sch_frag_dst_get_mtu,
};

// A route for the fragmenters only: it lives on the stack of one call, so it is never counted,
// cached or released to a cache; references taken on it by fragments are given back by the
// fragments before the call returns.
union sch_frag_route {
    rtable v4;
    rt6_info v6;
};

void sch_frag_prepare_route(sch_frag_route *rt, net_device *dev)
{
    memset(rt, 0, sizeof(*rt));
    dst_entry *dst = &rt->v4.dst;
    dst->dev = dev;
    dst->ops = &sch_frag_dst_ops;
    dst->flags = DST_NOCOUNT;
    dst_init_metrics(dst, dst_default_metrics, true);
    rcuref_init(&dst->__rcuref, 1);
}

// Each fragment: the saved link-layer header back in front, with the packet's state.
int sch_frag_xmit(net *, sock *, skbuff *skb)
{
    sch_frag_data *data = &sch_frag_data_storage;
    unsigned int hlen = data->l2_len;

    if (skb_cow_head(skb, hlen)) {
        kfree_skb(skb);
        return -ENOMEM;
    }

    skb_dst_drop(skb);
    if (dst_entry *dst = reinterpret_cast<dst_entry *>(data->dst_ref & ~1ul)) {
        dst_hold(dst);
        skb_dst_set(skb, dst);
    }
    memcpy(skb->cb, data->cb, SCH_FRAG_CB_LEN);
    skb->inner_protocol = data->inner_protocol;
    if (data->vlan_present)
        __vlan_hwaccel_put_tag(skb, data->vlan_proto, data->vlan_tci);
    else
        __vlan_hwaccel_clear_tag(skb);

    // The header goes back byte for byte; a checksum over the whole frame covers it again.
    u8 *l2 = skb_push(skb, hlen);
    memcpy(l2, data->l2_data, hlen);
    skb_reset_mac_header(skb);
    skb->mac_len = u16(hlen);
    skb_postpush_rcsum(skb, l2, hlen);

    return data->xmit(skb);
}

// The network protocol, looked through the in-band VLAN tags.
be16 sch_frag_protocol(const skbuff *skb)
{
    be16 proto = skb->protocol;
    if (eth_type_vlan(proto))
        proto = __vlan_get_protocol_offset(skb, proto, 0, nullptr);
    return proto;
}

int sch_fragment(net *net, skbuff *skb, u16 mru, sch_frag_xmit_fn xmit)
{
    int ret = -1;
    unsigned int hlen = unsigned(skb_network_offset(skb));

    if (hlen > SCH_FRAG_L2_MAX) {
        pr_warn_ratelimited("L2 header too long to fragment\n");
        goto err;
    }
    if (!pskb_may_pull(skb, hlen))
        goto err;

    {
        be16 proto = sch_frag_protocol(skb);
        bool v4 = proto == cpu_to_be16(ETH_P_IP), v6 = proto == cpu_to_be16(ETH_P_IPV6);
        if (!v4 && !v6) {
            pr_warn_ratelimited("Fail frag %s: eth=%x, MRU=%d, MTU=%d\n", netdev_name(skb->dev),
                                unsigned(be16_to_cpu(proto)), int(mru), int(skb->dev->mtu));
            goto err;
        }

        local_bh_disable();
        sch_frag_data *data = &sch_frag_data_storage;
        data->dst_ref = skb->dst_ref;
        memcpy(data->cb, skb->cb, SCH_FRAG_CB_LEN);
        data->inner_protocol = skb->inner_protocol;
        data->vlan_present = skb_vlan_tag_present(skb);
        data->vlan_proto = skb->vlan_proto;
        data->vlan_tci = skb->vlan_tci;
        data->l2_len = u8(hlen);
        memcpy(data->l2_data, skb->data, hlen);
        data->xmit = xmit;

        memset(skb->cb, 0, sizeof(skb->cb));
        skb_pull(skb, hlen);

        sch_frag_route rt;
        sch_frag_prepare_route(&rt, skb->dev);
        skb->dst_ref = 0;
        skb_dst_set_noref(skb, &rt.v4.dst);
        if (v4) {
            IPCB(skb)->frag_max_size = mru;
            ret = ip_do_fragment(net, skb->sk, skb, sch_frag_xmit);
        } else {
            IP6CB(skb)->max_frag_size = mru;
            ret = ip6_fragment(net, skb->sk, skb, sch_frag_xmit);
        }
        // The packet is gone (cut or freed); the reference its route field held goes with it.
        if (data->dst_ref && !(data->dst_ref & 1))
            dst_release(reinterpret_cast<dst_entry *>(data->dst_ref));
        data->dst_ref = 0;
        local_bh_enable();
        return ret;
    }

err:
    kfree_skb(skb);
    return ret;
}

} // namespace

int sch_frag_xmit_hook(skbuff *skb, sch_frag_xmit_fn xmit)
{
    u16 mru = tc_skb_cb_of(skb)->mru;
    if (mru && skb->len > mru + skb->dev->hard_header_len)
        return sch_fragment(dev_net(skb->dev), skb, mru, xmit);
    return xmit(skb);
}
EXPORT_SYMBOL(sch_frag_xmit_hook);

} // namespace vorel

// UDP's segmentation and receive-offload callbacks: datagram segmentation (UDP_SEGMENT sends
// cut into datagrams of the requested size, each with its own length and checksum), the older
// fragmentation offload, segmentation through UDP tunnels, and merging datagrams of one flow
// (or handing them to a tunnel sock's own callbacks), with the IPv4 entry points.  The
// version-independent parts serve IPv6 too.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet_offload.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock.h>
#include <vorel/udp.h>
#include <uapi/vorel/in.h>

namespace vorel {

namespace {

// A merged train holds at most this many datagrams.
constexpr u16 UDP_GRO_CNT_MAX = 64;
// The encapsulation kind of inner_protocol that carries a link-layer frame.
constexpr u8 ENCAP_TYPE_ETHER = 0;

inline u16 csum16_add(u16 csum, u16 addend)
{
    u16 res = u16(csum + addend);
    return u16(res + (res < addend));
}
inline u16 csum16_sub(u16 csum, u16 addend) { return csum16_add(csum, u16(~addend)); }
inline u32 rd32(const void *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}


using gso_segment_fn = skbuff *(*)(skbuff *skb, netdev_features_t features);

skbuff *__skb_udp_tunnel_segment(skbuff *skb, netdev_features_t features, gso_segment_fn gso_inner_segment,
                                 be16 new_protocol, bool is_ipv6)
{
    int tnl_hlen = int(skb->inner_mac_header) - int(skb->transport_header);
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    u16 mac_offset = skb->mac_header;
    be16 protocol = skb->protocol;
    u16 mac_len = skb->mac_len;
    if (tnl_hlen < int(sizeof(udphdr)) || !pskb_may_pull(skb, unsigned(tnl_hlen)))
        return segs;
    udphdr *uh = udp_hdr(skb);
    // The outer checksum seed without the old length (the length may not fit 16 bits).
    wsum partial = csum_sub(be16_to_cpu(uh->check), skb->len);

    skb->encapsulation = 0;
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_pull(skb, unsigned(tnl_hlen));
    skb_reset_mac_header(skb);
    skb->network_header = skb->inner_network_header;
    skb->transport_header = skb->inner_transport_header;
    skb->mac_len = u16(skb->inner_network_header - skb->mac_header);
    skb->protocol = new_protocol;

    bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
    skb->encap_hdr_csum = need_csum;
    bool remcsum = skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM;
    skb->remcsum_offload = remcsum;
    netdev_features_t devf = skb->dev ? skb->dev->features : 0;
    bool offload_csum = need_csum && (devf & (is_ipv6 ? (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)
                                                      : (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)));
    features &= skb->dev ? skb->dev->hw_enc_features : 0;
    if (need_csum)
        features &= ~NETIF_F_SCTP_CRC;
    if (remcsum) {
        features &= ~NETIF_F_CSUM_MASK;
        if (!need_csum || offload_csum)
            features |= NETIF_F_HW_CSUM;
    }

    segs = gso_inner_segment(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        skb_gso_error_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
        return segs;
    }

    bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
    int outer_hlen = int(skb->inner_mac_header) - int(mac_offset);
    int udp_offset = outer_hlen - tnl_hlen;
    for (skbuff *seg = segs; seg; seg = seg->next) {
        if (remcsum)
            seg->ip_summed = CHECKSUM_NONE;
        if (seg->ip_summed == CHECKSUM_PARTIAL) {
            skb_reset_inner_headers(seg);
            seg->encapsulation = 1;
        }
        seg->mac_len = mac_len;
        seg->protocol = protocol;
        skb_push(seg, unsigned(outer_hlen));
        skb_reset_mac_header(seg);
        skb_set_network_header(seg, mac_len);
        skb_set_transport_header(seg, udp_offset);
        unsigned int len = seg->len - unsigned(udp_offset);
        uh = udp_hdr(seg);
        if (gso_partial && skb_is_gso(seg))
            uh->len = cpu_to_be16(u16(skb_shinfo(seg)->gso_size + SKB_GSO_CB(seg)->mac_offset +
                                      (seg->head - reinterpret_cast<u8 *>(uh))));
        else
            uh->len = cpu_to_be16(u16(len));
        if (!need_csum)
            continue;
        u16 check = u16(~csum_fold(csum_add(partial, len)));
        uh->check = cpu_to_be16(check);
        if (seg->encapsulation || !offload_csum) {
            u16 c = gso_make_checksum(seg, u16(~check));
            uh->check = cpu_to_be16(c ? c : 0xffff);
        } else {
            seg->ip_summed = CHECKSUM_PARTIAL;
            seg->csum_start = seg->transport_header;
            seg->csum_offset = offsetof(udphdr, check);
        }
    }
    return segs;
}

skbuff *__udp_gso_segment_list(skbuff *skb, netdev_features_t features, bool is_ipv6)
{
    unsigned int mss = skb_shinfo(skb)->gso_size;
    skbuff *segs = skb_segment_list(skb, features, skb->mac_len);
    if (IS_ERR(segs))
        return segs;
    udp_hdr(segs)->len = cpu_to_be16(u16(sizeof(udphdr) + mss));
    inet_gso_segment_list_fixup(segs, is_ipv6, true);
    return segs;
}

} // namespace

// Puts a packet whose inner segmentation failed back as it was.
void skb_gso_error_unwind(skbuff *skb, be16 protocol, int pulled_hlen, u16 mac_offset, u16 mac_len)
{
    skb->protocol = protocol;
    skb->encapsulation = 1;
    skb_push(skb, unsigned(pulled_hlen));
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->network_header = u16(skb->mac_header + mac_len);
    skb->mac_len = mac_len;
}

// ---- segmentation ----

skbuff *skb_udp_tunnel_segment(skbuff *skb, netdev_features_t features, bool is_ipv6)
{
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    be16 protocol = skb->protocol;
    gso_segment_fn inner;
    rcu_read_lock();
    if (skb->inner_protocol_type == ENCAP_TYPE_ETHER) {
        protocol = be16{skb->inner_protocol};
        inner = skb_mac_gso_segment;
    } else {
        const net_offload *const *offloads = is_ipv6 ? inet6_offload_table : inet_offloads;
        const net_offload *ops = READ_ONCE(offloads[skb->inner_protocol & 0xff]);
        if (!ops || !ops->gso_segment) {
            rcu_read_unlock();
            return segs;
        }
        inner = ops->gso_segment;
    }
    segs = __skb_udp_tunnel_segment(skb, features, inner, protocol, is_ipv6);
    rcu_read_unlock();
    return segs;
}

skbuff *__udp_gso_segment(skbuff *gso_skb, netdev_features_t features, bool is_ipv6)
{
    sock *sk = gso_skb->sk;
    unsigned int mss = skb_shinfo(gso_skb)->gso_size;
    if (gso_skb->len <= sizeof(udphdr) + mss)
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    if (gso_skb->csum_start != gso_skb->transport_header && !(skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    // Without a partial checksum the segments are cut and summed in software.
    if (gso_skb->ip_summed != CHECKSUM_PARTIAL)
        features &= ~(NETIF_F_GSO_UDP_L4 | NETIF_F_CSUM_MASK);
    if (inet_gso_ok(gso_skb, features | NETIF_F_GSO_ROBUST)) {
        skb_shinfo(gso_skb)->gso_segs = u16((gso_skb->len - sizeof(udphdr) + mss - 1) / mss);
        return nullptr;
    }
    udphdr *uh;
    if (skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST) {
        if (skb_pagelen(gso_skb) - sizeof(udphdr) == skb_shinfo(gso_skb)->gso_size &&
            !(skb_shinfo(gso_skb)->gso_type & SKB_GSO_DODGY))
            return __udp_gso_segment_list(gso_skb, features, is_ipv6);
        int ret = __skb_linearize(gso_skb);
        if (ret)
            return static_cast<skbuff *>(ERR_PTR(ret));
        gso_skb->csum_start = gso_skb->transport_header;
        gso_skb->csum_offset = offsetof(udphdr, check);
        gso_skb->ip_summed = CHECKSUM_PARTIAL;
        uh = udp_hdr(gso_skb);
        if (is_ipv6)
            uh->check = cpu_to_be16(u16(~csum_ipv6_magic(&ipv6_hdr(gso_skb)->saddr, &ipv6_hdr(gso_skb)->daddr,
                                                         gso_skb->len, IPPROTO_UDP, 0)));
        else
            uh->check = cpu_to_be16(u16(~csum_tcpudp_magic(ip_hdr(gso_skb)->saddr, ip_hdr(gso_skb)->daddr,
                                                           gso_skb->len, IPPROTO_UDP, 0)));
    }

    skb_pull(gso_skb, sizeof(udphdr));
    // The owner comes off for the cut (so the generic segmenter does not give it to the tail)
    // and goes on every segment afterwards.
    bool copy_dtor = gso_skb->destructor == sock_wfree;
    if (copy_dtor) {
        gso_skb->destructor = nullptr;
        gso_skb->sk = nullptr;
    }
    skbuff *segs = skb_segment(gso_skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        if (copy_dtor) {
            gso_skb->destructor = sock_wfree;
            gso_skb->sk = sk;
        }
        return segs;
    }
    if (skb_is_gso(segs))
        mss *= skb_shinfo(segs)->gso_segs;

    skbuff *seg = segs;
    uh = udp_hdr(seg);
    skb_shinfo(seg)->tskey = skb_shinfo(gso_skb)->tskey;
    skb_shinfo(seg)->txflags |= skb_shinfo(gso_skb)->txflags & SKBTX_ANY_TSTAMP;

    u16 newlen = u16(sizeof(udphdr) + mss);
    u16 check = csum16_add(csum16_sub(be16_to_cpu(uh->check), be16_to_cpu(uh->len)), newlen);
    unsigned int sum_truesize = 0;
    for (;;) {
        if (copy_dtor) {
            seg->destructor = sock_wfree;
            seg->sk = sk;
            sum_truesize += seg->truesize;
        }
        if (!seg->next)
            break;
        uh->len = cpu_to_be16(newlen);
        uh->check = cpu_to_be16(check);
        if (seg->ip_summed == CHECKSUM_PARTIAL) {
            gso_reset_checksum(seg, u16(~check));
        } else {
            u16 c = gso_make_checksum(seg, u16(~check));
            uh->check = cpu_to_be16(c ? c : 0xffff);
        }
        seg = seg->next;
        uh = udp_hdr(seg);
    }
    // The last datagram may be shorter.
    u16 lastlen = u16(seg->tail - skb_transport_header(seg) + seg->data_len);
    check = csum16_add(csum16_sub(be16_to_cpu(uh->check), be16_to_cpu(uh->len)), lastlen);
    uh->len = cpu_to_be16(lastlen);
    uh->check = cpu_to_be16(check);
    if (seg->ip_summed == CHECKSUM_PARTIAL) {
        gso_reset_checksum(seg, u16(~check));
    } else {
        u16 c = gso_make_checksum(seg, u16(~check));
        uh->check = cpu_to_be16(c ? c : 0xffff);
    }
    // Summed in software: vouched for on the unsegmented packet, as the segment check expects.
    if (gso_skb->ip_summed == CHECKSUM_NONE)
        gso_skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (copy_dtor) {
        int delta = int(sum_truesize) - int(gso_skb->truesize);
        if (delta >= 0)
            refcount_add(delta, &sk->sk_wmem_alloc);
        else
            WARN_ON_ONCE(refcount_sub_and_test(-delta, &sk->sk_wmem_alloc));
    }
    return segs;
}

skbuff *udp4_ufo_fragment(skbuff *skb, netdev_features_t features)
{
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    u32 type = skb_shinfo(skb)->gso_type;
    if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, false);
    if (!(type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)))
        return segs;
    if (!pskb_may_pull(skb, sizeof(udphdr)))
        return segs;
    if (type & SKB_GSO_UDP_L4)
        return __udp_gso_segment(skb, features, false);
    unsigned int mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= mss)
        return segs;
    // Fragments cannot be checksummed by the device: the whole datagram is summed here.
    udphdr *uh = udp_hdr(skb);
    const iphdr *iph = ip_hdr(skb);
    uh->check = be16{0};
    wsum csum = skb_checksum(skb, 0, int(skb->len), 0);
    u16 c = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum);
    uh->check = cpu_to_be16(c ? c : 0xffff);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (!skb->encap_hdr_csum)
        features |= NETIF_F_HW_CSUM;
    return skb_segment(skb, features);
}

// ---- receive merging ----

// Merges datagrams of one flow into a train of equal-sized datagrams (or a fragment list).
static list_head *udp_gro_receive_segment(list_head *head, skbuff *skb)
{
    auto *uh = static_cast<udphdr *>(skb_gro_header_fast(skb, skb_gro_offset(skb)));
    if (!NAPI_GRO_CB(skb)->frag0 || !skb_gro_may_pull(skb, skb_gro_offset(skb) + sizeof(udphdr)))
        uh = reinterpret_cast<udphdr *>(skb->data + skb_gro_offset(skb));
    // Merging needs a checksum (segmentation writes one into every datagram).
    if (!uh->check) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    unsigned int ulen = be16_to_cpu(uh->len);
    if (ulen <= sizeof(udphdr) || ulen != skb_gro_len(skb)) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    skb_gro_pull(skb, sizeof(udphdr));
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const udphdr *uh2 = udp_hdr(p);
        if (rd32(&uh->source) != rd32(&uh2->source)) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        if (NAPI_GRO_CB(skb)->is_flist != NAPI_GRO_CB(p)->is_flist) {
            NAPI_GRO_CB(skb)->flush = 1;
            return &p->list;
        }
        int flush = gro_network_flush(uh, uh2, p, skb);
        int ret = 0;
        list_head *pp = nullptr;
        // A longer datagram, or another network header, ends the train.
        if (ulen > be16_to_cpu(uh2->len) || flush) {
            pp = &p->list;
        } else if (NAPI_GRO_CB(skb)->is_flist) {
            if (!pskb_may_pull(skb, skb_gro_offset(skb)) || skb->ip_summed != p->ip_summed ||
                skb->csum_level != p->csum_level) {
                NAPI_GRO_CB(skb)->flush = 1;
                return nullptr;
            }
            skb_set_network_header(skb, int(skb_gro_receive_network_offset(skb)));
            ret = skb_gro_receive_list(p, skb);
        } else {
            skb_gro_postpull_rcsum(skb, uh, sizeof(udphdr));
            ret = skb_gro_receive(p, skb);
        }
        // A failed merge, a shorter datagram (the last of a train) or a full train completes it.
        if (ret || ulen != be16_to_cpu(uh2->len) || NAPI_GRO_CB(p)->count >= UDP_GRO_CNT_MAX)
            pp = &p->list;
        return pp;
    }
    // The first datagram of a new flow.
    return nullptr;
}

list_head *udp_gro_receive(list_head *head, skbuff *skb, udphdr *uh, sock *sk)
{
    list_head *pp = nullptr;
    unsigned int off = skb_gro_offset(skb);
    int flush = 1;
    NAPI_GRO_CB(skb)->is_flist = 0;
    if (!sk || !udp_sk(sk)->gro_receive) {
        // A packet encapsulated here in a tunnel not seen above is not merged.
        if (skb->encapsulation)
            goto out;
        netdev_features_t devf = skb->dev ? skb->dev->features : 0;
        if (devf & NETIF_F_GRO_FRAGLIST)
            NAPI_GRO_CB(skb)->is_flist = sk ? !udp_test_bit(udp_sk(sk), UDP_FLAGS_GRO_ENABLED) : 1;
        if ((!sk && (devf & NETIF_F_GRO_UDP_FWD)) || (sk && udp_test_bit(udp_sk(sk), UDP_FLAGS_GRO_ENABLED)) ||
            NAPI_GRO_CB(skb)->is_flist)
            return call_gro_receive(udp_gro_receive_segment, head, skb);
        goto out;
    }
    if (NAPI_GRO_CB(skb)->encap_mark ||
        (uh->check && skb->ip_summed != CHECKSUM_PARTIAL && NAPI_GRO_CB(skb)->csum_cnt == 0 &&
         !NAPI_GRO_CB(skb)->csum_valid))
        goto out;
    NAPI_GRO_CB(skb)->encap_mark = 1;
    flush = 0;
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        auto *uh2 = reinterpret_cast<const udphdr *>(p->data + off);
        if (rd32(&uh->source) != rd32(&uh2->source) || (!uh->check != !uh2->check))
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    skb_gro_pull(skb, sizeof(udphdr));
    skb_gro_postpull_rcsum(skb, uh, sizeof(udphdr));
    if (++NAPI_GRO_CB(skb)->recursion_counter == GRO_RECURSION_LIMIT) {
        NAPI_GRO_CB(skb)->flush |= 1;
        pp = nullptr;
    } else {
        pp = udp_sk(sk)->gro_receive(sk, head, skb);
    }
out:
    skb_gro_flush_final(skb, pp, flush);
    return pp;
}

static udphdr *udp_gro_udphdr(skbuff *skb)
{
    unsigned int off = skb_gro_offset(skb);
    return static_cast<udphdr *>(skb_gro_header(skb, off + sizeof(udphdr), off));
}

static const iphdr *udp4_gro_iph(skbuff *skb)
{
    unsigned int off = skb_gro_receive_network_offset(skb);
    if (NAPI_GRO_CB(skb)->frag0 && skb_gro_may_pull(skb, off + sizeof(iphdr)))
        return static_cast<const iphdr *>(skb_gro_header_fast(skb, off));
    return reinterpret_cast<const iphdr *>(skb->data + off);
}

list_head *udp4_gro_receive(list_head *head, skbuff *skb)
{
    udphdr *uh = udp_gro_udphdr(skb);
    sock *sk = nullptr;
    if (!uh) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    if (!NAPI_GRO_CB(skb)->flush) {
        const iphdr *iph = udp4_gro_iph(skb);
        wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);
        if (skb_gro_checksum_validate(skb, true, be16_to_cpu(uh->check), psum)) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
        // A verified checksum becomes a complete one for the layers above.
        if (uh->check && NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid) {
            NAPI_GRO_CB(skb)->csum = ~psum;
            NAPI_GRO_CB(skb)->csum_valid = 1;
        }
    }
    NAPI_GRO_CB(skb)->is_ipv6 = 0;
    if (udp_encap_needed() && skb->dev) {
        const iphdr *iph = udp4_gro_iph(skb);
        net *n = dev_net(skb->dev);
        sk = __udp4_lib_lookup(n, iph->saddr, uh->source, iph->daddr, uh->dest, skb->dev->ifindex, 0,
                               n->ipv4.udp_table, nullptr);
    }
    return udp_gro_receive(head, skb, uh, sk);
}

// The plain datagram train: segments the device (or the next output) will cut again.
static int udp_gro_complete_segment(skbuff *skb)
{
    udphdr *uh = udp_hdr(skb);
    skb->csum_start = u16(reinterpret_cast<u8 *>(uh) - skb->head);
    skb->csum_offset = offsetof(udphdr, check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
    if (skb->encapsulation)
        skb->inner_transport_header = skb->transport_header;
    return 0;
}

int udp_gro_complete(skbuff *skb, int nhoff, udp_lookup_t lookup)
{
    auto *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
    uh->len = cpu_to_be16(u16(skb->len - unsigned(nhoff)));
    skb_set_transport_header(skb, nhoff);
    int err;
    sock *sk = lookup ? lookup(skb, uh->source, uh->dest) : nullptr;
    if (sk && udp_sk(sk)->gro_complete) {
        skb_shinfo(skb)->gso_type = uh->check ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
        // The inner layers complete as an encapsulated packet.
        NAPI_GRO_CB(skb)->encap_mark = 0;
        skb->encapsulation = 1;
        err = udp_sk(sk)->gro_complete(sk, skb, nhoff + int(sizeof(udphdr)));
    } else {
        err = udp_gro_complete_segment(skb);
    }
    if (skb->remcsum_offload)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
    return err;
}

int udp4_gro_complete(skbuff *skb, int nhoff)
{
    unsigned int noff = skb->encapsulation ? NAPI_GRO_CB(skb)->inner_network_offset : NAPI_GRO_CB(skb)->network_offset;
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data + noff);
    auto *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
    if (NAPI_GRO_CB(skb)->is_flist && !NAPI_GRO_CB(skb)->encap_mark) {
        uh->len = cpu_to_be16(u16(skb->len - unsigned(nhoff)));
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        skb_incr_checksum_unnecessary(skb);
        return 0;
    }
    if (uh->check)
        uh->check = cpu_to_be16(u16(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - unsigned(nhoff), IPPROTO_UDP, 0)));
    return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

} // namespace vorel

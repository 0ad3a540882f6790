// TCP over IPv6's segmentation and receive-offload callbacks: the IPv6 pseudo header for the
// checksum, the fragment-list choice by connection lookup, and the shared TCP rules.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet6_hashtables.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_offload.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/tcp_skb.h>
#include <uapi/vorel/in.h>

namespace vorel {

namespace {

// Returns the IPv6 header of a packet still in GRO. When frag0 is set and the header can be had
// from it, the fast view is read; otherwise the bytes come from skb->data at the same offset.
const ipv6hdr *tcp6_gro_iph(skbuff *skb)
{
    unsigned int off = skb_gro_receive_network_offset(skb);
    if (NAPI_GRO_CB(skb)->frag0 && skb_gro_may_pull(skb, off + sizeof(ipv6hdr)))
        return static_cast<const ipv6hdr *>(skb_gro_header_fast(skb, off));
    return reinterpret_cast<const ipv6hdr *>(skb->data + off);
}

void tcp6_check_fraglist_gro(list_head *head, skbuff *skb, tcphdr *th)
{
    if (!skb->dev || !(skb->dev->features & NETIF_F_GRO_FRAGLIST))
        return;
    // A held packet of the same flow has already settled the choice, so this packet copies it and
    // skips the sock lookup. One flow is then not merged in two different forms.
    if (skbuff *p = tcp_gro_lookup(head, th)) {
        NAPI_GRO_CB(skb)->is_flist = NAPI_GRO_CB(p)->is_flist;
        return;
    }
    const ipv6hdr *iph = tcp6_gro_iph(skb);
    sock *sk = __inet6_lookup_established(dev_net(skb->dev), &iph->saddr, th->source.raw, &iph->daddr,
                                          be16_to_cpu(th->dest), skb->dev->ifindex, 0);
    // Fragment-list merging is chosen when no established sock on this host owns the flow. The
    // reference from the lookup is dropped straight after, since only the sock's existence
    // matters.
    NAPI_GRO_CB(skb)->is_flist = !sk;
    if (sk)
        sock_gen_put(sk);
}

} // namespace

list_head *tcp6_gro_receive(list_head *head, skbuff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        // A checksum the device verified needs no pseudo-header sum.
        if (!skb_gro_checksum_validate_needed(skb, false, 1)) {
            skb_gro_incr_csum_unnecessary(skb);
        } else {
            const ipv6hdr *iph = tcp6_gro_iph(skb);
            // csum_ipv6_magic returns a complemented sum, so the ~ restores the plain
            // pseudo-header sum that the validation adds to the packet bytes.
            wsum psum = u16(~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0));
            if (__skb_gro_checksum_validate_complete(skb, psum)) {
                NAPI_GRO_CB(skb)->flush = 1;
                return nullptr;
            }
        }
    }
    tcphdr *th = tcp_gro_pull_header(skb);
    if (!th) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    tcp6_check_fraglist_gro(head, skb, th);
    return tcp_gro_receive(head, skb, th);
}

int tcp6_gro_complete(skbuff *skb, int thoff)
{
    unsigned int noff = skb->encapsulation ? NAPI_GRO_CB(skb)->inner_network_offset : NAPI_GRO_CB(skb)->network_offset;
    const ipv6hdr *iph = reinterpret_cast<const ipv6hdr *>(skb->data + noff);
    skb_set_transport_header(skb, thoff);
    tcphdr *th = tcp_hdr(skb);
    // A fragment-list packet leaves before th->check is rewritten, so the first packet's TCP
    // checksum stays as it was received.
    if (NAPI_GRO_CB(skb)->is_flist) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV6;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        skb_incr_checksum_unnecessary(skb);
        return 0;
    }
    // The field gets the pseudo-header sum only, taken over the TCP length: skb->len 2940 with
    // thoff 40 gives 2900.
    th->check = cpu_to_be16(u16(~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len - unsigned(thoff), IPPROTO_TCP, 0)));
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    tcp_gro_complete(skb);
    return 0;
}

skbuff *tcp6_gso_segment(skbuff *skb, netdev_features_t features)
{
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
        tcphdr *th = tcp_hdr(skb);
        // The list is split back along its packets only while the first one still carries exactly
        // one gso_size of payload: 1220 bytes less a header of 5 * 4 = 20 gives 1200. Otherwise
        // the normal segmentation below takes over.
        if (skb_pagelen(skb) - tcp_hdr_doff(th) * 4 == skb_shinfo(skb)->gso_size &&
            !(skb_shinfo(skb)->gso_type & SKB_GSO_DODGY)) {
            skbuff *segs = skb_segment_list(skb, features, skb->mac_len);
            if (!IS_ERR(segs))
                inet_gso_segment_list_fixup(segs, true, false);
            return segs;
        }
        // CHECKSUM_NONE forces the block below to run, which replaces the first packet's finished
        // checksum with the pseudo-header sum over the merged length.
        skb->ip_summed = CHECKSUM_NONE;
    }
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        const ipv6hdr *ipv6h = ipv6_hdr(skb);
        tcphdr *th = tcp_hdr(skb);
        th->check = be16{0};
        th->check = cpu_to_be16(u16(~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_TCP, 0)));
        skb->csum_start = skb->transport_header;
        skb->csum_offset = offsetof(tcphdr, check);
        skb->ip_summed = CHECKSUM_PARTIAL;
    }
    return tcp_gso_segment(skb, features);
}

static constexpr net_offload tcpv6_offload = {
    .gso_segment = tcp6_gso_segment,
    .gro_receive = tcp6_gro_receive,
    .gro_complete = tcp6_gro_complete,
    .flags = 0,
};

int tcpv6_offload_init() { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }

} // namespace vorel

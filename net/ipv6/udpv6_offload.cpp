// UDP over IPv6's segmentation and receive-offload callbacks: the IPv6 pseudo header for the
// checksum, fragmentation offload with one fragment header per piece, the tunnel-sock lookup
// while IPv6 encapsulation is switched on, and the shared UDP rules.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet_offload.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/string.h>
#include <vorel/udp.h>
#include <vorel/udp6.h>
#include <uapi/vorel/in.h>

namespace vorel {

namespace {

// Splits oversized UDP datagrams into IPv6 fragments on transmit and lets received ones be merged,
// through three callbacks registered for UDP. On transmit, tunnelled and UDP_L4 packets go to
// shared helpers, and only plain UFO packets are checksummed and given a fragment header here. On
// receive, the first callback checks the sum with the pseudo header and may look up a socket
// before the shared UDP code takes over; the completion callback later fixes the header of the
// merged packet.
const ipv6hdr *udp6_gro_iph(skbuff *skb)
{
    unsigned int off = skb_gro_receive_network_offset(skb);
    if (NAPI_GRO_CB(skb)->frag0 && skb_gro_may_pull(skb, off + sizeof(ipv6hdr)))
        return static_cast<const ipv6hdr *>(skb_gro_header_fast(skb, off));
    return reinterpret_cast<const ipv6hdr *>(skb->data + off);
}

} // namespace

skbuff *udp6_ufo_fragment(skbuff *skb, netdev_features_t features)
{
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    u32 type = skb_shinfo(skb)->gso_type;
    if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, true);
    if (!(type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)))
        return segs;
    if (!pskb_may_pull(skb, sizeof(udphdr)))
        return segs;
    if (type & SKB_GSO_UDP_L4)
        return __udp_gso_segment(skb, features, true);

    unsigned int mss = skb_shinfo(skb)->gso_size;
    // A datagram that fits in one piece is refused with -EINVAL: with an mss of 1448, a length of
    // 1448 stops here and 1449 goes on.
    if (skb->len <= mss)
        return segs;
    // The whole datagram is summed here: fragments cannot be checksummed by the device.
    udphdr *uh = udp_hdr(skb);
    const ipv6hdr *ipv6h = ipv6_hdr(skb);
    // The field lies inside the summed range, so it has to be zero before the sum is taken.
    uh->check = be16{0};
    wsum csum = skb_checksum(skb, 0, int(skb->len), 0);
    u16 c = csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_UDP, csum);
    // A computed 0 is sent as 0xffff, which is equal in one's complement, because a zero field
    // means no checksum in UDP.
    uh->check = cpu_to_be16(c ? c : 0xffff);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    // The sum is already final, so hardware checksumming is claimed to keep segmentation from
    // summing again, unless an encapsulating header still needs its own.
    if (!skb->encap_hdr_csum)
        features |= NETIF_F_HW_CSUM;

    // Room for a fragment header in front of the headers.
    int tnl_hlen = int(skb->mac_header) - SKB_GSO_CB(skb)->mac_offset;
    // With no tunnel headers and mac_header at 4, the 8 bytes for the fragment header do not fit
    // and the head is expanded.
    if (int(skb->mac_header) < tnl_hlen + int(sizeof(frag_hdr))) {
        int headroom = int(skb_headroom(skb));
        if (pskb_expand_head(skb, tnl_hlen + int(sizeof(frag_hdr)), 0, GFP_ATOMIC))
            return segs;
        // mac_offset counts from skb->head, so it grows by the headroom gained. The earlier uh and
        // ipv6h pointers may be stale from here on.
        SKB_GSO_CB(skb)->mac_offset += int(skb_headroom(skb)) - headroom;
    }
    // The unfragmentable part moves 8 bytes to the front; the fragment header goes behind it.
    u8 *prevhdr;
    int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (unfrag_ip6hlen < 0)
        return static_cast<skbuff *>(ERR_PTR(unfrag_ip6hlen));
    // Saved before the overwrite, because the fragment header has to name the protocol that
    // followed here.
    u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    unsigned int unfrag_len = unsigned(skb_network_header(skb) - skb_mac_header(skb)) + unsigned(unfrag_ip6hlen) +
                              unsigned(tnl_hlen);
    u8 *packet_start = skb->head + SKB_GSO_CB(skb)->mac_offset;
    // For plain Ethernet without extension headers, 14 + 40 + 0 = 54 bytes move left by 8, which
    // opens the gap in front of the UDP header.
    memmove(packet_start - sizeof(frag_hdr), packet_start, unfrag_len);
    SKB_GSO_CB(skb)->mac_offset -= int(sizeof(frag_hdr));
    skb->mac_header = u16(skb->mac_header - sizeof(frag_hdr));
    skb->network_header = u16(skb->network_header - sizeof(frag_hdr));
    auto *fptr = reinterpret_cast<frag_hdr *>(skb_network_header(skb) + unfrag_ip6hlen);
    fptr->nexthdr = nexthdr;
    fptr->reserved = 0;
    fptr->frag_off = be16{0};
    net *n = skb->dev ? dev_net(skb->dev) : &init_net;
    // The identification is set once before segmentation, so the pieces cut from this header share
    // it and can be reassembled.
    fptr->identification = ipv6_proxy_select_ident(n, skb);
    return skb_segment(skb, features);
}

list_head *udp6_gro_receive(list_head *head, skbuff *skb)
{
    unsigned int off = skb_gro_offset(skb);
    auto *uh = static_cast<udphdr *>(skb_gro_header(skb, off + sizeof(udphdr), off));
    sock *sk = nullptr;
    if (!uh) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    // A packet already marked for flushing will not be merged, so its checksum is not worth
    // verifying here.
    if (!NAPI_GRO_CB(skb)->flush) {
        const ipv6hdr *iph = udp6_gro_iph(skb);
        wsum psum = u16(~csum_ipv6_magic(&iph->saddr, &iph->daddr, skb_gro_len(skb), IPPROTO_UDP, 0));
        // A zero checksum is not validated here (the transport refuses it later).
        if (skb_gro_checksum_validate(skb, true, be16_to_cpu(uh->check), psum)) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
        // Once the checksum has proved right, the datagram's sum follows from the pseudo header
        // alone and is kept, so later layers need not read the payload again.
        if (uh->check && NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid) {
            NAPI_GRO_CB(skb)->csum = ~psum;
            NAPI_GRO_CB(skb)->csum_valid = 1;
        }
    }
    NAPI_GRO_CB(skb)->is_ipv6 = 1;
    // The socket lookup is paid for only while encapsulation is in use; otherwise sk stays null.
    if (udpv6_encap_needed() && skb->dev) {
        const ipv6hdr *iph = udp6_gro_iph(skb);
        net *n = dev_net(skb->dev);
        sk = __udp6_lib_lookup(n, &iph->saddr, uh->source, &iph->daddr, uh->dest, skb->dev->ifindex, 0,
                               n->ipv4.udp_table, nullptr);
    }
    return udp_gro_receive(head, skb, uh, sk);
}

int udp6_gro_complete(skbuff *skb, int nhoff)
{
    // For an encapsulated packet the addresses must come from the inner IPv6 header, not the outer
    // one.
    unsigned int noff = skb->encapsulation ? NAPI_GRO_CB(skb)->inner_network_offset : NAPI_GRO_CB(skb)->network_offset;
    const ipv6hdr *ipv6h = reinterpret_cast<const ipv6hdr *>(skb->data + noff);
    auto *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
    if (NAPI_GRO_CB(skb)->is_flist && !NAPI_GRO_CB(skb)->encap_mark) {
        uh->len = cpu_to_be16(u16(skb->len - unsigned(nhoff)));
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        skb_incr_checksum_unnecessary(skb);
        return 0;
    }
    // Only the pseudo header's sum over the merged length is stored, leaving the payload to be
    // added later. A zero field stays zero.
    if (uh->check)
        uh->check = cpu_to_be16(
            u16(~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len - unsigned(nhoff), IPPROTO_UDP, 0)));
    return udp_gro_complete(skb, nhoff, udp6_lib_lookup_skb);
}

static constexpr net_offload udpv6_offload = {
    .gso_segment = udp6_ufo_fragment,
    .gro_receive = udp6_gro_receive,
    .gro_complete = udp6_gro_complete,
    .flags = 0,
};

int udpv6_offload_init() { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }

int udpv6_offload_exit() { return inet6_del_offload(&udpv6_offload, IPPROTO_UDP); }

} // namespace vorel

// Segmentation (GSO) and receive-offload (GRO) callbacks of the Internet families: the IPv4
// and IPv6 packet-level callbacks, those of TCP and UDP over either family, the IP-in-IP
// tunnel kinds and GRE, with the network-layer flush rule the transports apply and the
// checksum helpers software segmentation shares.
#pragma once

#include <vorel/checksum.h>
#include <vorel/gro.h>
#include <vorel/gso.h>
#include <vorel/ip.h>
#include <vorel/list.h>
#include <vorel/netdev_features.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

struct sock;
struct tcphdr;
struct udphdr;
struct ipv6hdr;

// The tunnel protocol numbers whose offload records live here.
constexpr u8 IPPROTO_NUM_IPIP = 4, IPPROTO_NUM_GRE = 47;

// Marks an extension-header record of the IPv6 offload table: stepped over, not called.
constexpr u32 INET6_PROTO_GSO_EXTHDR = 0x1;

// ---- header offsets of encapsulated packets ----

inline u8 *skb_inner_mac_header(const skbuff *skb) { return skb->head + skb->inner_mac_header; }
inline u8 *skb_inner_network_header(const skbuff *skb) { return skb->head + skb->inner_network_header; }
inline u8 *skb_inner_transport_header(const skbuff *skb) { return skb->head + skb->inner_transport_header; }
inline void skb_reset_inner_headers(skbuff *skb)
{
    skb->inner_mac_header = skb->mac_header;
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
}
// The bytes of the packet's head and page fragments (the fragment list not counted).
inline unsigned int skb_pagelen(const skbuff *skb)
{
    unsigned int len = skb_headlen(skb);
    for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    return len;
}

// Whether a device with features segments packets of gso_type itself (the fixed-identification
// types need the mangle-id feature).
inline bool net_gso_ok(netdev_features_t features, u32 gso_type)
{
    netdev_features_t need = netdev_features_t(gso_type & ((1u << 20) - 1)) << NETIF_F_GSO_SHIFT;
    if (gso_type & (SKB_GSO_TCP_FIXEDID_OUTER | SKB_GSO_TCP_FIXEDID_INNER))
        need |= NETIF_F_TSO_MANGLEID;
    return (features & need) == need;
}
inline bool inet_gso_ok(const skbuff *skb, netdev_features_t features)
{
    return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
           (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

// ---- checksums of software segmentation ----

// Seeds the segment's running sum from the checksum field at the checksum start (GSO control block).
inline void gso_reset_checksum(skbuff *skb, wsum res)
{
    SKB_GSO_CB(skb)->csum = res;
    SKB_GSO_CB(skb)->csum_start = u16(skb_checksum_start_offset(skb) + skb_headroom(skb));
}
// The folded checksum from the checksum start to the end of the segment, given the running sum
// of the field's own contents res; the running state moves to the checksum start.
sum16 gso_make_checksum(skbuff *skb, wsum res);

// One more checksum level verified (a merged fragment-list train).
inline void skb_incr_checksum_unnecessary(skbuff *skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        if (skb->csum_level < 3)
            skb->csum_level++;
    } else if (skb->ip_summed == CHECKSUM_NONE) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        skb->csum_level = 0;
    }
}

// After a fragment-list split: when the first two segments differ in ports or addresses (the
// merged packets were rewritten as one), the later segments get the first one's, with the
// checksums patched.
void inet_gso_segment_list_fixup(skbuff *segs, bool is_ipv6, bool is_udp);

// ---- the network-layer flush rule ----

// Nonzero when the IPv4 header at iph2 (held packet p) does not continue the header at iph
// (the new packet): TTL, TOS, DF, and the identification rule (outer: the outer fixed-id bit).
int inet_gro_flush(const iphdr *iph, const iphdr *iph2, skbuff *p, bool outer);
// The rule for the outer header and, when p is encapsulated, the inner header: new packet skb.
int gro_network_flush(const void *th, const void *th2, skbuff *p, skbuff *skb);

// ---- IPv4 (net/ipv4/af_inet.cpp) ----

skbuff *inet_gso_segment(skbuff *skb, netdev_features_t features);
list_head *inet_gro_receive(list_head *head, skbuff *skb);
int inet_gro_complete(skbuff *skb, int nhoff);
skbuff *ipip_gso_segment(skbuff *skb, netdev_features_t features);
list_head *ipip_gro_receive(list_head *head, skbuff *skb);
int ipip_gro_complete(skbuff *skb, int nhoff);
// Registers the IPv4 records and the 0x0800 packet-level entry (start-up); 0.
int ipv4_offload_init();

// ---- TCP (net/ipv4/tcp_offload.cpp) ----

skbuff *tcp4_gso_segment(skbuff *skb, netdev_features_t features);
skbuff *tcp_gso_segment(skbuff *skb, netdev_features_t features);
list_head *tcp4_gro_receive(list_head *head, skbuff *skb);
// The held packet of the same flow and ports as th, clearing the same-flow bit of the others.
skbuff *tcp_gro_lookup(list_head *head, tcphdr *th);
// th: the new packet's TCP header, already pulled.
list_head *tcp_gro_receive(list_head *head, skbuff *skb, tcphdr *th);
int tcp4_gro_complete(skbuff *skb, int thoff);
void tcp_gro_complete(skbuff *skb);
// The TCP header a receive callback pulls (checked length, flush on failure), or null.
tcphdr *tcp_gro_pull_header(skbuff *skb);

// ---- UDP (net/ipv4/udp_offload.cpp) ----

using udp_lookup_t = sock *(*)(const skbuff *skb, be16 sport, be16 dport);

skbuff *udp4_ufo_fragment(skbuff *skb, netdev_features_t features);
skbuff *__udp_gso_segment(skbuff *gso_skb, netdev_features_t features, bool is_ipv6);
skbuff *skb_udp_tunnel_segment(skbuff *skb, netdev_features_t features, bool is_ipv6);
// Puts a tunnel packet whose inner segmentation failed back as it was (its outer headers
// pushed again, the link-layer and network offsets restored).
void skb_gso_error_unwind(skbuff *skb, be16 protocol, int pulled_hlen, u16 mac_offset, u16 mac_len);
list_head *udp4_gro_receive(list_head *head, skbuff *skb);
list_head *udp_gro_receive(list_head *head, skbuff *skb, udphdr *uh, sock *sk);
int udp4_gro_complete(skbuff *skb, int nhoff);
int udp_gro_complete(skbuff *skb, int nhoff, udp_lookup_t lookup);

// ---- IPv6 (net/ipv6/ip6_offload.cpp, tcpv6_offload.cpp, udpv6_offload.cpp) ----

skbuff *ipv6_gso_segment(skbuff *skb, netdev_features_t features);
list_head *ipv6_gro_receive(list_head *head, skbuff *skb);
int ipv6_gro_complete(skbuff *skb, int nhoff);
skbuff *sit_gso_segment(skbuff *skb, netdev_features_t features);
skbuff *ip6ip6_gso_segment(skbuff *skb, netdev_features_t features);
skbuff *ip4ip6_gso_segment(skbuff *skb, netdev_features_t features);
list_head *sit_ip6ip6_gro_receive(list_head *head, skbuff *skb);
list_head *ip4ip6_gro_receive(list_head *head, skbuff *skb);
int sit_gro_complete(skbuff *skb, int nhoff);
int ip6ip6_gro_complete(skbuff *skb, int nhoff);
int ip4ip6_gro_complete(skbuff *skb, int nhoff);
// Start-up: the TCP, extension-header, packet-level and tunnel records; always 0.
int ipv6_offload_init();
int ipv6_exthdrs_offload_init();

skbuff *tcp6_gso_segment(skbuff *skb, netdev_features_t features);
list_head *tcp6_gro_receive(list_head *head, skbuff *skb);
int tcp6_gro_complete(skbuff *skb, int thoff);
int tcpv6_offload_init();

skbuff *udp6_ufo_fragment(skbuff *skb, netdev_features_t features);
list_head *udp6_gro_receive(list_head *head, skbuff *skb);
int udp6_gro_complete(skbuff *skb, int nhoff);
int udpv6_offload_init();
int udpv6_offload_exit();

// ---- GRE (net/ipv4/gre_offload.cpp) ----

skbuff *gre_gso_segment(skbuff *skb, netdev_features_t features);
list_head *gre_gro_receive(list_head *head, skbuff *skb);
int gre_gro_complete(skbuff *skb, int nhoff);
// Start-up: the protocol-47 record in both offload tables (the IPv4 one removed again when the
// IPv6 one fails).
int gre_offload_init();

} // namespace vorel

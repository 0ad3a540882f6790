// The IPv4 tunnel core every tunnel device shares: the tunnel and encapsulation parameters,
// sending a packet inside a new outer IPv4 header (with the transmit recursion limit),
// taking an outer header off on receive, preparing a packet for segmentation inside a tunnel,
// answering packet too big for packets that no longer fit after encapsulation, the link
// attribute readers and the reply direction of tunnel metadata.
#pragma once

#include <vorel/dst.h>
#include <vorel/gfp.h>
#include <vorel/ip.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

struct nlattr;
struct rtable;
struct sock;

// Tunnel parameters, filled by a tunnel's link-creation code.
struct ip_tunnel_parm_kern {
    char name[IFNAMSIZ];
    u32 i_flags; // tunnel flags word (input side)
    u32 o_flags; // tunnel flags word (output side)
    u32 link;    // link interface index
    be32 i_key;
    be32 o_key;
    iphdr iph;   // the outer header template: TOS, fragment word, TTL, protocol, addresses
};

// Encapsulation parameters.
struct ip_tunnel_encap {
    u16 type;
    u16 flags;
    be16 sport;
    be16 dport;
};

// The tunnel link attributes the readers take.
enum : u16 {
    IFLA_IPTUN_UNSPEC = 0, IFLA_IPTUN_LINK = 1, IFLA_IPTUN_LOCAL = 2, IFLA_IPTUN_REMOTE = 3, IFLA_IPTUN_TTL = 4,
    IFLA_IPTUN_TOS = 5, IFLA_IPTUN_ENCAP_LIMIT = 6, IFLA_IPTUN_FLOWINFO = 7, IFLA_IPTUN_FLAGS = 8,
    IFLA_IPTUN_PROTO = 9, IFLA_IPTUN_PMTUDISC = 10, IFLA_IPTUN_ENCAP_TYPE = 15, IFLA_IPTUN_ENCAP_FLAGS = 16,
    IFLA_IPTUN_ENCAP_SPORT = 17, IFLA_IPTUN_ENCAP_DPORT = 18, IFLA_IPTUN_MAX = 18,
};

// The transmit recursion depth above which a tunnel transmit is a dead loop.
constexpr int IP_TUNNEL_RECURSION_LIMIT = 5;
// The per-processor transmit recursion depth of tunnel sends.
extern int iptunnel_xmit_recursion;

// The drop reason of a tunnel transmit refused as a dead loop.
constexpr drop_reason SKB_DROP_REASON_RECURSION_LIMIT = 125;

// Sends skb inside a new outer IPv4 header over rt (consumed either way).
void iptunnel_xmit(sock *sk, rtable *rt, skbuff *skb, u32 src, u32 dst, u8 proto, u8 tos, u8 ttl, be16 df,
                   bool xnet, u16 ipcb_flags);
// Takes hdr_len bytes of outer header off: 0 or -ENOMEM.
int __iptunnel_pull_header(skbuff *skb, int hdr_len, be16 inner_proto, bool raw_proto, bool xnet);
inline int iptunnel_pull_header(skbuff *skb, int hdr_len, be16 inner_proto, bool xnet)
{
    return __iptunnel_pull_header(skb, hdr_len, inner_proto, false, xnet);
}
// Marks skb as encapsulated and adds gso_type_mask to a segmentation packet: 0 or an error.
int iptunnel_handle_offloads(skbuff *skb, int gso_type_mask);
// 0 when skb fits the encapsulating route's MTU less headroom (or no reply is due), a negative
// error, or the length of the packet-too-big reply built in skb (reply set).
int skb_tunnel_check_pmtu(skbuff *skb, dst_entry *encap_dst, int headroom, bool reply);
// The reply-direction metadata of a received tunnel packet's metadata, or null.
metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags);

// Link attribute readers (data: the attribute table indexed by IFLA_IPTUN_*, null entries absent).
void ip_tunnel_netlink_parms(nlattr *data[], ip_tunnel_parm_kern *parms);
bool ip_tunnel_netlink_encap_parms(nlattr *data[], ip_tunnel_encap *encap);
// The header-parse-protocol operation of IP tunnel devices: 0x0800, 0x86DD or 0 (network order).
be16 ip_tunnel_parse_protocol(const skbuff *skb);

// The switch that enables tunnel metadata handling on receive (counted).
void ip_tunnel_need_metadata();
void ip_tunnel_unneed_metadata();
bool ip_tunnel_collect_metadata();

// Start-up of the tunnel core (nothing to set up in this system).
void ip_tunnel_core_init();

} // namespace vorel

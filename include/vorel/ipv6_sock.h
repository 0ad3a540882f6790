// Inet6 sockets and the IPv6 packet path as the rest of the kernel sees them: the IPv6 header,
// the fragment header and the extension-header blocks, the IPv6 control block a packet carries,
// the IPv6 part of an inet6 sock (ipv6_sock_info) with its cork, the transmit options and send
// parameters, the upper-protocol and offload tables, the inet6 family with its protocol switch,
// the receive and output entry points (net/ipv6/ip6_input.cpp, ip6_output.cpp), the datagram
// helpers (net/ipv6/datagram.cpp) and raw IPv6 sockets (net/ipv6/raw.cpp).  Addresses are in
// network byte order; flow labels are network-order words.
#pragma once


#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/icmpv6.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6.h>
#include <vorel/raw.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/types.h>

namespace vorel {

struct msghdr;
struct neigh_table;
struct net;
struct net_device;
struct packet_type;
struct seq_file;
struct socket;
struct sockaddr_in6;

constexpr u16 ETH_P_IPV6_TYPE = 0x86DD;

// Next-header values the IPv6 layer names itself.
constexpr u8 NEXTHDR_HOP = 0, NEXTHDR_TCP = 6, NEXTHDR_UDP = 17, NEXTHDR_IPV6 = 41, NEXTHDR_ROUTING = 43,
             NEXTHDR_FRAGMENT = 44, NEXTHDR_GRE = 47, NEXTHDR_ESP = 50, NEXTHDR_AUTH = 51, NEXTHDR_ICMP = 58,
             NEXTHDR_NONE = 59, NEXTHDR_DEST = 60, NEXTHDR_MOBILITY = 135;
constexpr u8 IPPROTO_ICMPV6 = 58, IPPROTO_MH = 135;

// The smallest link MTU IPv6 allows, and the largest payload length.

constexpr unsigned int IPV6_MAXPLEN = 65535;
// The longest chain of extension headers a packet may carry before its payload.
constexpr int IP6_MAX_EXT_HDRS_CNT = 12;

// The snmp6 counter without a name in the shared enumeration.
constexpr int IPSTATS_MIB_INTOOBIGERRORS = 13;

// Drop reasons of the IPv6 layer.
constexpr drop_reason SKB_DROP_REASON_IPV6DISABLED = 56, SKB_DROP_REASON_SKB_CSUM = 72,
                      SKB_DROP_REASON_IPV6_TOO_MANY_EXTHDRS = 97;

// ---- the headers ------------------------------------------------------------------------------

// The fixed IPv6 header as it lies on the wire (40 bytes).
struct ipv6hdr {
    u8 vtc;        // version (high nibble) and the top four bits of the traffic class
    u8 tc_flow;    // the low four bits of the traffic class and the top four of the flow label
    u8 flow_lbl[2];
    be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    in6_addr saddr;
    in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);

inline ipv6hdr *ipv6_hdr(const skbuff *skb) { return reinterpret_cast<ipv6hdr *>(skb_network_header(skb)); }
inline unsigned int ipv6_hdr_version(const ipv6hdr *h) { return h->vtc >> 4; }
// The first 32-bit word: version, traffic class, flow label (network order).
inline u32 ip6_flowinfo_word(const ipv6hdr *h)
{
    u32 w;
    __builtin_memcpy(&w, h, 4);
    return w;
}
inline void ip6_set_flowinfo_word(ipv6hdr *h, u32 w) { __builtin_memcpy(h, &w, 4); }
// The flow information of a traffic class and a network-order flow label.
inline u32 ip6_make_flowinfo(unsigned int tclass, u32 flowlabel)
{
    return cpu_to_be32((tclass & 0xff) << 20).raw | flowlabel;
}
// Writes version 6, the traffic class and the label (network order).
inline void ip6_flow_hdr(ipv6hdr *h, unsigned int tclass, u32 flowlabel)
{
    ip6_set_flowinfo_word(h, cpu_to_be32(0x60000000u).raw | ip6_make_flowinfo(tclass, flowlabel & cpu_to_be32(0x000fffffu).raw));
}
inline u8 ipv6_get_dsfield(const ipv6hdr *h) { return u8((h->vtc << 4) | (h->tc_flow >> 4)); }
// Masks of the first word (network order): the flow label, the flow information.
inline u32 IPV6_FLOWLABEL_MASK_NET() { return cpu_to_be32(0x000fffffu).raw; }
inline u32 IPV6_FLOWINFO_MASK_NET() { return cpu_to_be32(0x0fffffffu).raw; }
inline u32 IPV6_TCLASS_MASK_NET() { return cpu_to_be32(0x0ff00000u).raw; }
inline u32 ip6_flowlabel(const ipv6hdr *h) { return ip6_flowinfo_word(h) & IPV6_FLOWLABEL_MASK_NET(); }
inline u32 ip6_flowinfo(const ipv6hdr *h) { return ip6_flowinfo_word(h) & IPV6_FLOWINFO_MASK_NET(); }

// The fragment header (8 bytes).
struct frag_hdr {
    u8 nexthdr;
    u8 reserved;
    be16 frag_off; // offset in bytes (a multiple of 8); bit 0: more fragments
    u32 identification; // network order
};
static_assert(sizeof(frag_hdr) == 8);
constexpr u16 IP6_MF = 0x0001, IP6_OFFSET = 0xFFF8;

// The start of every extension header: next header and length in 8-byte units not counting
// the first eight.
struct ipv6_opt_hdr {
    u8 nexthdr;
    u8 hdrlen;
};
struct ipv6_rt_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
};
inline unsigned int ipv6_optlen(const ipv6_opt_hdr *h) { return (unsigned(h->hdrlen) + 1) << 3; }
inline unsigned int ipv6_authlen(const ipv6_opt_hdr *h) { return (unsigned(h->hdrlen) + 2) << 2; }

// ---- address helpers --------------------------------------------------------------------------

inline bool ipv6_addr_v4mapped(const in6_addr *a)
{
    return !ipv6_word(a, 0) && !ipv6_word(a, 1) && ipv6_word(a, 2) == 0x0000ffffu;
}
// ::ffff:a.b.c.d of a network-order IPv4 address.
inline void ipv6_addr_set_v4mapped(u32 addr, in6_addr *v4mapped)
{
    __builtin_memset(v4mapped->s6_addr, 0, 10);
    v4mapped->s6_addr[10] = 0xff;
    v4mapped->s6_addr[11] = 0xff;
    __builtin_memcpy(v4mapped->s6_addr + 12, &addr, 4);
}
inline u32 ipv6_addr_v4(const in6_addr *a)
{
    u32 v;
    __builtin_memcpy(&v, a->s6_addr + 12, 4);
    return v;
}
// Whether a sock may bind an address no device of its namespace has ("ip_nonlocal_bind",
// free-bind or transparent).
bool ipv6_can_nonlocal_bind(net *net, const inet_sock *inet);
inline bool ipv6_addr_any_or_v4any(const in6_addr *a)
{
    return ipv6_addr_any(a) || (ipv6_addr_v4mapped(a) && !ipv6_addr_v4(a));
}
// Whether an address names a link and so needs a scope (interface) id.
inline bool __ipv6_addr_needs_scope_id(int type)
{
    return (type & IPV6_ADDR_LINKLOCAL) || ((type & IPV6_ADDR_MULTICAST) && (type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)));
}
inline u32 ipv6_iface_scope_id(const in6_addr *addr, int iface)
{
    return __ipv6_addr_needs_scope_id(__ipv6_addr_type(addr)) ? u32(iface) : 0;
}
inline int ipv6_multicast_scope(const in6_addr *a) { return a->s6_addr[1] & 0x0f; }
inline bool ipv6_addr_is_ll_all_nodes(const in6_addr *a)
{
    return ipv6_word(a, 0) == 0xff020000u && !ipv6_word(a, 1) && !ipv6_word(a, 2) && ipv6_word(a, 3) == 1;
}
extern const in6_addr in6addr_any;
extern const in6_addr in6addr_loopback;

// ---- the control block ------------------------------------------------------------------------

// Flags of inet6_skb_cb::cb_flags.
constexpr u16 IP6SKB_XFRM_TRANSFORMED = 0x0001, IP6SKB_FORWARDED = 0x0002, IP6SKB_REROUTED = 0x0004,
              IP6SKB_ROUTERALERT = 0x0008, IP6SKB_FRAGMENTED = 0x0010, IP6SKB_HOPBYHOP = 0x0020,
              IP6SKB_L3SLAVE = 0x0040, IP6SKB_JUMBOGRAM = 0x0080, IP6SKB_SEG6 = 0x0100,
              IP6SKB_FAKEJUMBO = 0x0200, IP6SKB_MULTIPATH = 0x0400;

struct inet6_skb_cb {
    int in_ifindex;
    be16 ra_value;
    u16 dstopt0_off;
    u16 rthdr_off;
    u16 dstopt1_off;
    u16 lastopt_off;
    u16 nexthdr_off;
    u16 cb_flags;
    u16 max_frag_size;
    u16 srh_off;
};
static_assert(sizeof(inet6_skb_cb) <= sizeof(skbuff::cb));
// The first twenty bytes are what an error-queue notice keeps of it (the interface first).
static_assert(offsetof(inet6_skb_cb, max_frag_size) + 2 == 20);

inline inet6_skb_cb *IP6CB(skbuff *skb) { return reinterpret_cast<inet6_skb_cb *>(skb->cb); }
inline const inet6_skb_cb *IP6CB(const skbuff *skb) { return reinterpret_cast<const inet6_skb_cb *>(skb->cb); }

// ---- transmit options and send parameters ---------------------------------------------------

// A sender's extension headers: the record, then its blocks.  Shared (reference counted) when
// sticky on a sock; a cork holds a private copy.
struct ipv6_tx_options {
    refcount_t refcnt;
    int tot_len;          // the whole record with its blocks
    u16 opt_flen;         // after the fragment header
    u16 opt_nflen;        // before it
    ipv6_opt_hdr *dst0opt; // destination options before the routing header
    ipv6_rt_hdr *srcrt;    // routing header
    ipv6_opt_hdr *hopopt;  // hop-by-hop options
    ipv6_opt_hdr *dst1opt; // destination options after the routing header
    rcu_head rcu;
};
inline void txopt_put(ipv6_tx_options *opt);

// One send's parameters.
struct ipv6_send_params {
    sockcm_cookie sockc;
    s16 hlimit;    // -1: choose
    s16 tclass;    // -1: the sock's
    u16 gso_size;
    s8 dontfrag;   // -1: the sock's
    ipv6_tx_options *opt;
};
inline void ipcm6_init(ipv6_send_params *ipc6)
{
    *ipc6 = {};
    ipc6->hlimit = -1;
    ipc6->tclass = -1;
    ipc6->dontfrag = -1;
}
// Parameters from the sock's settings (mark, priority, timestamping; tclass, dontfrag).
void ipcm6_init_sk(ipv6_send_params *ipc6, sock *sk);

// The IPv6 part of a cork (the base ip_cork lives in the inet sock or the caller's record).
struct ipv6_cork_state {
    ipv6_tx_options *opt; // private copy, or null
    s16 hop_limit;
    s16 tclass;
    u8 dontfrag;
    flowi6 fl;            // the corked datagram's flow
};

// ---- the IPv6 part of a sock ----------------------------------------------------------------

// Receive-option flags (ipv6_sock_info::rxopt).
constexpr u16 RXOPT_SRCRT = 0x8000, RXOPT_OSRCRT = 0x4000, RXOPT_RXINFO = 0x2000, RXOPT_RXOINFO = 0x1000,
              RXOPT_RXHLIM = 0x0800, RXOPT_RXOHLIM = 0x0400, RXOPT_HOPOPTS = 0x0200, RXOPT_OHOPOPTS = 0x0100,
              RXOPT_DSTOPTS = 0x0080, RXOPT_ODSTOPTS = 0x0040, RXOPT_RXFLOW = 0x0020, RXOPT_RXTCLASS = 0x0010,
              RXOPT_RXPMTU = 0x0008, RXOPT_RXORIGDSTADDR = 0x0004, RXOPT_RECVFRAGSIZE = 0x0002;

// IPv6 flag bits of inet_sock::inet_flags.
constexpr inet_flags_bits INET_FLAGS_MC6_LOOP = inet_flags_bits(20), INET_FLAGS_RECVERR6_RFC4884 = inet_flags_bits(21),
                          INET_FLAGS_MC6_ALL = inet_flags_bits(22), INET_FLAGS_AUTOFLOWLABEL_SET = inet_flags_bits(23),
                          INET_FLAGS_AUTOFLOWLABEL = inet_flags_bits(24), INET_FLAGS_DONTFRAG = inet_flags_bits(25),
                          INET_FLAGS_RECVERR6 = inet_flags_bits(26), INET_FLAGS_REPFLOW = inet_flags_bits(27),
                          INET_FLAGS_RTALERT_ISOLATE = inet_flags_bits(28), INET_FLAGS_SNDFLOW = inet_flags_bits(29);
// Bit 30, router alert, is INET_FLAGS_RTALERT of the shared list.

struct ipv6_sock_info {
    in6_addr saddr;        // source for output
    in6_addr final;        // the real destination when a routing header redirects the first hop
    u32 flow_label;        // network order
    u32 dst_cookie;
    ipv6_tx_options *opt;  // RCU, sticky
    s16 hop_limit;         // -1: the route's or device's
    u8 pmtudisc;           // IPV6_PMTUDISC_*
    u8 tclass;
    u8 mcast_hops;
    u32 frag_size;         // 0: the path MTU
    int ucast_oif;
    int mcast_oif;
    u16 rxopt;             // RXOPT_*
    u8 srcprefs;
    u8 min_hopcount;
    u32 rcv_flowinfo;
    struct {
        in6_addr ipi6_addr;
        int ipi6_ifindex;
    } sticky_pktinfo;
    skbuff *pktoptions;
    skbuff *rxpmtu;
    ipv6_cork_state cork;
    void *ipv6_mc_list;    // multicast memberships
    void *ipv6_ac_list;    // anycast addresses
    void *ipv6_fl_list;    // leased flow labels
    u8 recverr_set;        // the sock asked for error reports
    u8 autoflowlabel_set;
    u8 addr_form_v4;       // the sock was turned into an IPv4 one
};

// The IPv6 part of a full sock (null for time-wait and request entries, and for socks whose
// transport has none).
inline ipv6_sock_info *inet6_sk(const sock *sk)
{
    if (!sk_fullsock(sk) || !sk->sk_prot || !sk->sk_prot->ipv6_pinfo_offset)
        return nullptr;
    return reinterpret_cast<ipv6_sock_info *>(reinterpret_cast<char *>(const_cast<sock *>(sk)) +
                                              sk->sk_prot->ipv6_pinfo_offset);
}
inline in6_addr &sk_v6_daddr(sock *sk) { return sk->__sk_common.skc_v6_daddr; }
inline in6_addr &sk_v6_rcv_saddr(sock *sk) { return sk->__sk_common.skc_v6_rcv_saddr; }
inline bool ipv6_only_sock(const sock *sk) { return sk->__sk_common.skc_ipv6only; }
inline bool __ipv6_only_sock(const sock *sk) { return sk->__sk_common.skc_ipv6only; }

// Path-MTU discovery modes of IPv6 (the same numbers as IPv4's).
constexpr u8 IPV6_PMTUDISC_DONT = 0, IPV6_PMTUDISC_WANT = 1, IPV6_PMTUDISC_DO = 2, IPV6_PMTUDISC_PROBE = 3,
             IPV6_PMTUDISC_INTERFACE = 4, IPV6_PMTUDISC_OMIT = 5;

// ---- level-41 options and ancillary data ------------------------------------------------------

constexpr int SOL_IPV6 = 41, SOL_ICMPV6 = 58;
constexpr int IPV6_ADDRFORM = 1, IPV6_2292PKTINFO = 2, IPV6_2292HOPOPTS = 3, IPV6_2292DSTOPTS = 4,
              IPV6_2292RTHDR = 5, IPV6_2292PKTOPTIONS = 6, IPV6_CHECKSUM = 7, IPV6_2292HOPLIMIT = 8,
              IPV6_FLOWINFO = 11, IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17, IPV6_MULTICAST_HOPS = 18,
              IPV6_MULTICAST_LOOP = 19, IPV6_MTU_DISCOVER = 23, IPV6_MTU = 24, IPV6_RECVERR = 25,
              IPV6_V6ONLY = 26, IPV6_HDRINCL = 36, IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50,
              IPV6_HOPLIMIT = 52, IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RTHDR = 57,
              IPV6_DSTOPTS = 59, IPV6_PATHMTU = 61, IPV6_DONTFRAG = 62, IPV6_TCLASS = 67,
              IPV6_ORIGDSTADDR = 74, IPV6_RECVFRAGSIZE = 77;
constexpr int ICMPV6_FILTER = 1;

struct in6_pktinfo {
    in6_addr ipi6_addr;
    int ipi6_ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20);

struct ip6_mtuinfo {
    sockaddr_in6 ip6m_addr;
    u32 ip6m_mtu;
};

// Level-41 options: the IPv6 settings of a sock (only what raw sockets need is built; the
// rest answers -ENOPROTOOPT).  Level 0 on an IPv6 sock goes to the IPv4 handler.
int ipv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int ipv6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
// The level-41 reader on any kind of buffer (kernel callers such as packet programs' helpers).
int do_ipv6_getsockopt(sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);

// ---- upper protocols and offloads ---------------------------------------------------------------

// Handler result: negative consumed with an error, 0 consumed, positive resubmit (the new next
// header for a final protocol).
struct inet6_protocol {
    int (*handler)(skbuff *skb);
    int (*err_handler)(skbuff *skb, void *opt, u8 type, u8 code, int offset, u32 info);
    unsigned int flags; // INET6_PROTO_*
};
constexpr unsigned int INET6_PROTO_NOPOLICY = 0x1, INET6_PROTO_FINAL = 0x2;

// Read under RCU; changed only by compare-and-exchange.
extern const inet6_protocol *inet6_protocol_table[MAX_INET_PROTOS];
extern const net_offload *inet6_offload_table[MAX_INET_PROTOS];

int inet6_add_protocol(const inet6_protocol *prot, unsigned char num);
int inet6_del_protocol(const inet6_protocol *prot, unsigned char num);
int inet6_add_offload(const net_offload *prot, unsigned char num);
int inet6_del_offload(const net_offload *prot, unsigned char num);

// ---- the inet6 family ---------------------------------------------------------------------------

extern list_head inetsw6[SOCK_INET_TYPES];
int inet6_register_protosw(inet_protosw *p);
void inet6_unregister_protosw(inet_protosw *p);

extern const net_proto_family inet6_family_ops;
int inet6_create(net *net, socket *sock, int protocol, int kern);
int inet6_bind(socket *sock, sockaddr *uaddr, int addr_len);
int inet6_bind_sk(sock *sk, sockaddr *uaddr, int addr_len);
int __inet6_bind(sock *sk, sockaddr *uaddr, int addr_len, u32 flags);
int inet6_release(socket *sock);
int inet6_getname(socket *sock, sockaddr *uaddr, int peer);
int inet6_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int inet6_sendmsg(socket *sock, msghdr *msg, size_t size);
int inet6_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
int inet6_sk_rebuild_header(sock *sk);
bool ipv6_opt_accepted(const sock *sk, const skbuff *skb, const inet6_skb_cb *opt);
void inet6_cleanup_sock(sock *sk);
void inet6_sock_destruct(sock *sk);
extern const proto_ops inet6_dgram_ops;
extern const proto_ops inet6_sockraw_ops;

// The "ipv6." boot parameters: "disable" stops IPv6 at start-up; "disable_ipv6" and
// "autoconf" are the initial per-device values address configuration reads.
extern int ipv6_disable_param;
extern int ipv6_disable_ipv6_param;
extern int ipv6_autoconf_param;
inline bool ipv6_mod_enabled() { return !ipv6_disable_param; }

// ---- receive (net/ipv6/ip6_input.cpp) -----------------------------------------------------------

extern packet_type ipv6_packet_type;
int ipv6_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
void ipv6_list_rcv(list_head *head, packet_type *pt, net_device *orig_dev);
skbuff *ip6_rcv_core(skbuff *skb, net_device *dev, net *net);
int ip6_rcv_finish(net *net, sock *sk, skbuff *skb);
void ip6_rcv_finish_core(net *net, skbuff *skb);
int ip6_input(skbuff *skb);
int ip6_mc_input(skbuff *skb);
void ip6_protocol_deliver_rcu(net *net, skbuff *skb, int nexthdr, bool have_final);
// The record of next header 59 (no next header): the packet is freed as delivered.
extern const inet6_protocol nonxt_protocol;

// Counting into a device's and the namespace's IPv6 blocks (the device's state may be null).
void ip6_stats_add(net *net, inet6_dev *idev, int field, u64 val);
inline void ip6_stats_inc(net *net, inet6_dev *idev, int field) { ip6_stats_add(net, idev, field, 1); }
// The IPv6 state of a packet's route's device (null without a route or state).
inet6_dev *ip6_dst_idev(const dst_entry *dst);

// ---- output (net/ipv6/ip6_output.cpp) -------------------------------------------------------------

using ip6_output_fn = int (*)(net *net, sock *sk, skbuff *skb);
using ip6_getfrag_t = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);

int ip6_xmit(const sock *sk, skbuff *skb, flowi6 *fl6, u32 mark, ipv6_tx_options *opt, int tclass, u32 priority);
int ip6_output(net *net, sock *sk, skbuff *skb);
int ip6_finish_output2(net *net, sock *sk, skbuff *skb);
int __ip6_local_out(net *net, sock *sk, skbuff *skb);
int ip6_local_out(net *net, sock *sk, skbuff *skb);
int ip6_forward(skbuff *skb);
int ip6_dst_lookup(net *net, sock *sk, dst_entry **dst, flowi6 *fl6);
dst_entry *ip6_dst_lookup_flow(net *net, const sock *sk, flowi6 *fl6, const in6_addr *final_dst);
dst_entry *ip6_sk_dst_lookup_flow(sock *sk, flowi6 *fl6, const in6_addr *final_dst, bool connected);
void ip6_sk_dst_store_flow(sock *sk, dst_entry *dst, const flowi6 *fl6);
int ip6_dst_hoplimit(dst_entry *dst);
int ip6_sk_dst_hoplimit(const ipv6_sock_info *np, const flowi6 *fl6, dst_entry *dst);
u32 ip6_make_flowlabel(net *net, skbuff *skb, u32 flowlabel, bool autolabel, flowi6 *fl6);
bool ip6_autoflowlabel(net *net, const sock *sk);
u32 ipv6_select_ident(net *net, const in6_addr *daddr, const in6_addr *saddr);
u32 ipv6_proxy_select_ident(net *net, skbuff *skb);
unsigned int ip6_skb_dst_mtu(const skbuff *skb);
void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len);
// Whether the sock wants its multicast looped back.
bool sk_mc_loop6(const sock *sk);

// Corked datagrams and fragmentation.
int ip6_append_data(sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
                    ipv6_send_params *ipc6, flowi6 *fl6, rt6_info *rt, unsigned int flags);
skbuff *__ip6_make_skb(sock *sk, skbuff_queue *queue, ip_cork *cork, ipv6_cork_state *v6_cork);
int ip6_send_skb(skbuff *skb);
int ip6_push_pending_frames(sock *sk);
void ip6_flush_pending_frames(sock *sk);
skbuff *ip6_make_skb(sock *sk, ip6_getfrag_t getfrag, void *from, size_t length, int transhdrlen,
                     ipv6_send_params *ipc6, flowi6 *fl6, rt6_info *rt, unsigned int flags, ip_cork *cork,
                     ipv6_cork_state *v6_cork);
int ip6_fragment(net *net, sock *sk, skbuff *skb, ip6_output_fn output);
int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr);

struct ip6_fraglist_iter {
    ipv6hdr *tmp_hdr;  // saved unfragmentable headers
    skbuff *frag;
    int offset;
    unsigned int hlen;
    u32 frag_id;
    u8 nexthdr;
};
int ip6_fraglist_init(skbuff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, u32 frag_id, ip6_fraglist_iter *iter);
void ip6_fraglist_prepare(skbuff *skb, ip6_fraglist_iter *iter);

struct ip6_frag_state {
    u8 *prevhdr;
    unsigned int hlen;
    unsigned int mtu;
    unsigned int left;
    int offset;
    int ptr;
    int hroom;
    int troom;
    u32 frag_id;
    u8 nexthdr;
};
void ip6_frag_init(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom, int hdr_room,
                   u8 *prevhdr, u8 nexthdr, u32 frag_id, ip6_frag_state *state);
skbuff *ip6_frag_next(skbuff *skb, ip6_frag_state *state);

// Extension headers of output: pushing a sender's blocks in front of the data.
void ipv6_push_nfrag_opts(skbuff *skb, ipv6_tx_options *opt, u8 *proto, in6_addr **daddr, in6_addr *saddr);
void ipv6_push_frag_opts(skbuff *skb, ipv6_tx_options *opt, u8 *proto);
// The options a send uses: the record without the flow label's own (no flow-label leases).
ipv6_tx_options *ipv6_fixup_options(ipv6_tx_options *opt_space, ipv6_tx_options *opt);
// Frees a transmit-options record and its blocks (after readers are gone).
void ipv6_tx_options_free(ipv6_tx_options *opt);
inline void txopt_put(ipv6_tx_options *opt)
{
    if (opt && refcount_dec_and_test(&opt->refcnt))
        ipv6_tx_options_free(opt);
}

// Services of neighbour discovery and multicast listening the packet path calls.
extern neigh_table nd_tbl;
int ndisc_init();
void ndisc_cleanup();
// Whether dev has joined group (for src, or any source when src is null).
bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *src_addr);
// A redirect for the sender of skb naming target as the better next hop.
void ndisc_send_redirect(skbuff *skb, const in6_addr *target);
// ICMPv6 sending and its message numbers: include/vorel/icmpv6.h.

// ---- datagram sockets (net/ipv6/datagram.cpp) -------------------------------------------------------

int ip6_datagram_connect(sock *sk, sockaddr *addr, int addr_len);
int __ip6_datagram_connect(sock *sk, sockaddr *addr, int addr_len);
int ip6_datagram_connect_v6_only(sock *sk, sockaddr *addr, int addr_len);
int ip6_datagram_dst_update(sock *sk, bool fix_sk_saddr);
void ip6_datagram_release_cb(sock *sk);
int ip6_datagram_send_ctl(net *net, sock *sk, msghdr *msg, flowi6 *fl6, ipv6_send_params *ipc6);
void ip6_datagram_recv_ctl(sock *sk, msghdr *msg, skbuff *skb);
void ip6_datagram_recv_common_ctl(sock *sk, msghdr *msg, skbuff *skb);
void ip6_datagram_recv_specific_ctl(sock *sk, msghdr *msg, skbuff *skb);
void ipv6_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
void ipv6_local_error(sock *sk, int err, flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(sock *sk, flowi6 *fl6, u32 mtu);
int ipv6_recv_error(sock *sk, msghdr *msg, int len, int *addr_len);
int ipv6_recv_rxpmtu(sock *sk, msghdr *msg, int len, int *addr_len);
void __ip6_dgram_sock_seq_show(seq_file *seq, sock *sp, u16 srcp, u16 destp, int rqueue, int bucket);

// ---- raw IPv6 sockets (net/ipv6/raw.cpp) ------------------------------------------------------------

// The ICMPv6 type filter: bit t set drops type t.
struct icmp6_filter {
    u32 data[8];
};

struct raw6_sock {
    inet_sock inet; // first
    u32 checksum;   // the kernel computes and checks the transport checksum
    u32 offset;     // of the checksum field within the transport data
    icmp6_filter filter;
    u32 ip6mr_table;
    atomic_t drops;
    ipv6_sock_info inet6;
};
inline raw6_sock *raw6_sk(const sock *sk) { return reinterpret_cast<raw6_sock *>(const_cast<sock *>(sk)); }

extern raw_hashinfo raw_v6_hashinfo;
extern proto rawv6_prot;
bool raw_v6_match(net *net, const sock *sk, unsigned short num, const in6_addr *loc_addr, const in6_addr *rmt_addr,
                  int dif, int sdif);
bool raw6_local_deliver(skbuff *skb, int nexthdr);
// A received ICMPv6 error (skb's data is the quoted IPv6 header, the quoted payload at
// inner_offset) given to the raw socks of nexthdr that sent the quoted packet.
void raw6_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info);
int rawv6_rcv(sock *sk, skbuff *skb);
int rawv6_init();
void rawv6_exit();
int raw6_proc_init();
void raw6_proc_exit();

// The router-alert chain of IPv6 (joined by a sock option): entries by selector value.
struct ip6_ra_chain {
    ip6_ra_chain *next;
    sock *sk;
    int sel;
    void (*destructor)(sock *);
};
extern ip6_ra_chain *ip6_ra_chain_head;
int ip6_ra_control(sock *sk, int sel);

// ---- sticky options (net/ipv6/ipv6_sockglue.cpp) ----------------------------------------------

// Installs a sock's new transmit options and returns the old ones (the caller releases them).
ipv6_tx_options *ipv6_update_options(sock *sk, ipv6_tx_options *opt);
// The largest source filter a socket may set ("mld_max_msf").
extern int sysctl_mld_max_msf;

} // namespace vorel

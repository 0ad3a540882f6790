// The IPv4 packet layer as the rest of the kernel sees it: the header, the control block a
// packet carries while inside IPv4, the options record, the cork of datagrams being built,
// the send parameters, the upper-protocol and offload tables, and the receive, options and
// output entry points (net/ipv4/ip_input.cpp, ip_options.cpp, ip_output.cpp).
// Addresses are u32 values in network byte order, as in flowi4.
#pragma once

#include <vorel/byteorder.h>
#include <vorel/ip_fib.h>
#include <vorel/net.h>
#include <vorel/netdev_features.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>
#include <vorel/types.h>
#include <uapi/vorel/in.h>

namespace vorel {

struct dst_entry;
struct inet_sock;
struct list_head;
struct msghdr;
struct neighbour;
struct net;
struct net_device;
struct packet_type;
struct rtable;
struct sock;

// ---- the header ---------------------------------------------------------------------------------

// The IPv4 header as it lies on the wire.
struct iphdr {
    u8 version_ihl; // version in the high nibble, header length in 32-bit words in the low one
    u8 tos;
    be16 tot_len;
    be16 id;
    be16 frag_off;
    u8 ttl;
    u8 protocol;
    be16 check;
    u32 saddr;
    u32 daddr;
};
static_assert(sizeof(iphdr) == 20);

inline unsigned int iph_ihl(const iphdr *iph) { return iph->version_ihl & 0xf; }
inline unsigned int iph_version(const iphdr *iph) { return iph->version_ihl >> 4; }
inline void iph_set_version_ihl(iphdr *iph, unsigned int version, unsigned int ihl)
{
    iph->version_ihl = u8(version << 4 | (ihl & 0xf));
}

// Fragment-word bits (host order) and the offset mask (in 8-byte units).
constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff;
constexpr unsigned int IPV4_MIN_MTU = 68;
constexpr unsigned int IP_MAX_MTU = 0xffff;
// The largest option block (60-byte header minus the fixed 20).
constexpr unsigned int IP_OPTIONS_MAX = 40;
// Upper protocols named by the IPv4 layer itself.
constexpr u8 IPPROTO_IGMP = 2;

inline iphdr *ip_hdr(const skbuff *skb) { return reinterpret_cast<iphdr *>(skb_network_header(skb)); }
inline unsigned int ip_hdrlen(const skbuff *skb) { return iph_ihl(ip_hdr(skb)) * 4; }
inline bool ip_is_fragment(const iphdr *iph) { return (iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET)) != be16{0}; }

// The folded one's-complement checksum over ihl 32-bit words (host order; 0 when a received
// header's sum is right, since the check field is included).  The common 20-byte header is
// summed in line, five big-endian words with end-around carry.
__always_inline u16 ip_fast_csum(const void *iph, unsigned int ihl)
{
    if (ihl == 5) {
        const u8 *b = static_cast<const u8 *>(iph);
        u64 sum = 0;
        for (unsigned int i = 0; i < 20; i += 4)
            sum += get_unaligned_be32(b + i);
        sum = (sum & 0xffffffffu) + (sum >> 32);
        sum = (sum & 0xffffffffu) + (sum >> 32);
        return csum_fold(wsum(sum));
    }
    return csum_fold(csum_partial(iph, int(ihl * 4), 0));
}
// Recomputes the header checksum.
inline void ip_send_check(iphdr *iph)
{
    iph->check = be16{0};
    iph->check = cpu_to_be16(ip_fast_csum(iph, iph_ihl(iph)));
}
// Lowers the TTL by one keeping the checksum right (RFC 1624).
inline void ip_decrease_ttl(iphdr *iph)
{
    u32 check = be16_to_cpu(iph->check);
    check += 0x0100;
    iph->check = cpu_to_be16(u16(check + (check >= 0xffff)));
    iph->ttl--;
}

// ---- options --------------------------------------------------------------------------------------

// Option types (first byte; bit 0x80 = copied into every fragment).
constexpr u8 IPOPT_COPY = 0x80;
constexpr u8 IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_RR = 7, IPOPT_TIMESTAMP = 68, IPOPT_SEC = 130, IPOPT_LSRR = 131,
             IPOPT_CIPSO = 134, IPOPT_SID = 136, IPOPT_SSRR = 137, IPOPT_RA = 148;
// Byte positions inside an option and the least pointer values.
constexpr u8 IPOPT_OPTVAL = 0, IPOPT_OLEN = 1, IPOPT_OFFSET = 2, IPOPT_MINOFF = 4, IPOPT_TS_MINOFF = 5;
// Timestamp flag nibbles.
constexpr u8 IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3;

// Flag bits of ip_opts_record::flags.
constexpr u8 IPOPT_F_STRICT = 0x80, IPOPT_F_SRR_HIT = 0x40, IPOPT_F_CHANGED = 0x20, IPOPT_F_RR_NEEDADDR = 0x10,
             IPOPT_F_TS_NEEDTIME = 0x08, IPOPT_F_TS_NEEDADDR = 0x04;

// Parsed options: of a received packet (in its control block; offsets from the start of its IP
// header) or of a socket (followed by its own option bytes, ip_opts_data).
struct ip_opts_record {
    u32 faddr;   // a socket's source route: the first hop, taken out of the route
    u32 nexthop; // reception: the next hop found by source-route processing
    u8 optlen;
    u8 srr;
    u8 rr;
    u8 ts;
    u8 flags; // IPOPT_F_*
    u8 router_alert;
    u8 cipso;
    u8 __pad2;
};
static_assert(sizeof(ip_opts_record) == 16);
// The option bytes a socket's (or a cork's) record owns, right behind it.
inline u8 *ip_opts_data(ip_opts_record *opt) { return reinterpret_cast<u8 *>(opt + 1); }
inline const u8 *ip_opts_data(const ip_opts_record *opt) { return reinterpret_cast<const u8 *>(opt + 1); }

// A socket's options record, freed after a grace period.
struct ip_opts_rcu {
    rcu_head rcu;
    ip_opts_record opt; // followed by the option bytes
};

// The most a record with its own option bytes takes.
constexpr size_t IP_OPTS_RECORD_MAX = sizeof(ip_opts_record) + IP_OPTIONS_MAX;

// ---- the control block ------------------------------------------------------------------------------

// Flags of ip_skb_cb::flags.
constexpr u16 IPSKB_FORWARDED = 0x0001, IPSKB_FRAG_COMPLETE = 0x0008, IPSKB_DOREDIRECT = 0x0020,
              IPSKB_FRAG_PMTU = 0x0040;

struct ip_skb_cb {
    int iif;
    ip_opts_record opt;
    u16 flags;
    u16 frag_max_size;
};
static_assert(sizeof(ip_skb_cb) == 24 && sizeof(ip_skb_cb) <= sizeof(skbuff::cb));

inline ip_skb_cb *IPCB(skbuff *skb) { return reinterpret_cast<ip_skb_cb *>(skb->cb); }
inline const ip_skb_cb *IPCB(const skbuff *skb) { return reinterpret_cast<const ip_skb_cb *>(skb->cb); }

// ---- upper protocols and offloads -------------------------------------------------------------------

// Handler result: >= 0 consumed; -p: hand the packet to protocol p's handler.
struct net_protocol {
    int (*handler)(skbuff *skb);
    int (*err_handler)(skbuff *skb, u32 info);
    u32 flags; // NET_PROTO_*
};
constexpr u32 NET_PROTO_NO_POLICY = 0x1, NET_PROTO_ICMP_STRICT_TAG_VALIDATION = 0x2;

struct net_offload {
    skbuff *(*gso_segment)(skbuff *skb, netdev_features_t features);
    list_head *(*gro_receive)(list_head *head, skbuff *skb);
    int (*gro_complete)(skbuff *skb, int nhoff);
    u32 flags;
};

constexpr unsigned int MAX_INET_PROTOS = 256;
// Read under RCU; changed only by compare-and-exchange.
extern const net_protocol *inet_protos[MAX_INET_PROTOS];
extern const net_offload *inet_offloads[MAX_INET_PROTOS];

// 0, or -1 when the slot is occupied (add) or holds another record (del; waits for readers).
int inet_add_protocol(const net_protocol *prot, unsigned char protocol);
int inet_del_protocol(const net_protocol *prot, unsigned char protocol);
int inet_add_offload(const net_offload *prot, unsigned char protocol);
int inet_del_offload(const net_offload *prot, unsigned char protocol);

// ---- receive (net/ipv4/ip_input.cpp) -------------------------------------------------------------------

// Drop reasons of the IPv4 layer.
constexpr drop_reason SKB_DROP_REASON_PKT_TOO_SMALL = 9, SKB_DROP_REASON_OTHERHOST = 13,
                      SKB_DROP_REASON_IP_CSUM = 14, SKB_DROP_REASON_IP_INHDR = 15,
                      SKB_DROP_REASON_IP_RPFILTER = 16, SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST = 17,
                      SKB_DROP_REASON_IP_NOPROTO = 19, SKB_DROP_REASON_IP_OUTNOROUTES = 54,
                      SKB_DROP_REASON_NEIGH_CREATEFAIL = 57;
// Shared with the IPv6 layer: a protocol fault, bad or unroutable destinations.
constexpr drop_reason SKB_DROP_REASON_INVALID_PROTO = 84, SKB_DROP_REASON_IP_INADDRERRORS = 85,
                      SKB_DROP_REASON_IP_INNOROUTES = 86;

// The IPv4 packet type (registered at start-up).
extern packet_type ip_packet_type;

int ip_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
void ip_list_rcv(list_head *head, packet_type *pt, net_device *orig_dev);
skbuff *ip_rcv_core(skbuff *skb, net *net);
int ip_rcv_finish_core(net *net, skbuff *skb, net_device *dev, const skbuff *hint);
int ip_local_deliver(skbuff *skb);
void ip_protocol_deliver_rcu(net *net, skbuff *skb, int protocol);
bool ip_call_ra_chain(skbuff *skb);

// The router-alert chain of a namespace (kept by the socket option that joins it).
struct ip_ra_chain {
    ip_ra_chain *next;
    sock *sk; // null once removed: readers skip the entry
    union {
        void (*destructor)(sock *sk); // while listed
        sock *saved_sk;               // after removal, until the grace period ends
    };
    rcu_head rcu;
};

// ---- forwarding (net/ipv4/ip_forward.cpp) -------------------------------------------------------------

// The input function of forwarding routes: 0 when the packet was passed on or consumed, 1 when
// it was dropped (and freed).
int ip_forward(skbuff *skb);
// Whether the route's MTU is locked (by the route or by its locked-metrics word).
bool ip_mtu_locked(const dst_entry *dst);

// ---- options (net/ipv4/ip_options.cpp) -------------------------------------------------------------------

// 0 or -EINVAL with the parameter-problem pointer in *info (in its top byte).  With skb the
// option bytes are read in place after its IP header; without, from opt's own bytes.
int __ip_options_compile(net *net, ip_opts_record *opt, skbuff *skb, u32 *info);
// The same, answering a bad received option with a parameter problem.
int ip_options_compile(net *net, ip_opts_record *opt, skbuff *skb);
int ip_options_rcv_srr(skbuff *skb, net_device *dev);
void ip_options_build(skbuff *skb, const ip_opts_record *opt, u32 daddr, rtable *rt);
int __ip_options_echo(net *net, ip_opts_record *dopt, skbuff *skb, const ip_opts_record *sopt);
inline int ip_options_echo(net *net, ip_opts_record *dopt, skbuff *skb)
{
    return __ip_options_echo(net, dopt, skb, &IPCB(skb)->opt);
}
void ip_options_fragment(skbuff *skb);
void ip_options_undo(ip_opts_record *opt);
void ip_forward_options(skbuff *skb);
// Builds a socket's record from data (user memory unless kernel) and replaces *optp with it.
int ip_options_get(net *net, ip_opts_rcu **optp, sockptr_t data, int optlen);

// ---- send parameters and the cork ------------------------------------------------------------------

// One send's parameters (control messages and socket settings).
struct ipv4_send_params {
    sockcm_cookie sockc;
    u32 addr; // source address, or 0
    int oif;
    ip_opts_rcu *opt;
    u8 protocol;
    u8 ttl; // 0: choose
    s16 tos; // -1: the socket's
    u16 gso_size;
};
inline void ipcm_init(ipv4_send_params *ipcm)
{
    *ipcm = {};
    ipcm->tos = -1;
}
// Parameters from the socket's settings (bound device, source, mark, priority, timestamping).
void ipcm_init_sk(ipv4_send_params *ipcm, const inet_sock *inet);
// Room for one send's copy of a socket's options record.
struct ip_opts_copy {
    alignas(ip_opts_rcu) u8 bytes[sizeof(ip_opts_rcu) + IP_OPTIONS_MAX];
};
// A send whose control messages brought no options uses the socket's: a copy in *copy (taken
// under RCU, so the record may be replaced meanwhile) becomes ipcm->opt, when it has any.
void ipcm_take_sock_opts(ipv4_send_params *ipcm, const inet_sock *inet, ip_opts_copy *copy);

// Cork flags.
constexpr unsigned int IPCORK_OPT = 0x1, IPCORK_TS_OPT_ID = 0x2;

struct ip_cork {
    unsigned int flags;
    u32 addr; // destination for option building
    ip_opts_record *opt; // with room for IP_OPTIONS_MAX bytes once allocated
    unsigned int fragsize;
    int length;
    dst_entry *dst;
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    u32 priority;
    u16 gso_size;
    u32 ts_opt_id;
    u64 transmit_time;
    u32 mark;
};

// A sock's cork for corked sends (the route in base.dst; the flow kept beside it).
struct inet_cork_full {
    ip_cork base;
    flowi4 fl;
};

// Copies len bytes of from (a msghdr, or kernel data for replies) to to; odd is the offset
// in the datagram for the running checksum.
using ip_getfrag_t = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);
int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, skbuff *skb);

// ---- output (net/ipv4/ip_output.cpp) ---------------------------------------------------------------

int __ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl, u8 tos);
int ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl);
int ip_build_and_send_pkt(skbuff *skb, const sock *sk, u32 saddr, u32 daddr, const ip_opts_rcu *opt, u8 tos);
int __ip_local_out(net *net, sock *sk, skbuff *skb);
int ip_local_out(net *net, sock *sk, skbuff *skb);
int ip_output(net *net, sock *sk, skbuff *skb);
int ip_mc_output(net *net, sock *sk, skbuff *skb);
int ip_finish_output2(net *net, sock *sk, skbuff *skb);
neighbour *ip_neigh_gw4(net_device *dev, u32 addr);

int ip_select_ttl(const inet_sock *inet, const dst_entry *dst);
bool ip_dont_fragment(const sock *sk, const dst_entry *dst);
unsigned int ip_skb_dst_mtu(sock *sk, const skbuff *skb);
void ip_select_ident_segs(net *net, skbuff *skb, sock *sk, int segs);
inline void ip_select_ident(net *net, skbuff *skb, sock *sk) { ip_select_ident_segs(net, skb, sk, 1); }
void __ip_select_ident(net *net, iphdr *iph, int segs);
// Makes the shared identifier table (start-up).
void ip_idents_init();

// Fragmentation.
using ip_output_fn = int (*)(net *net, sock *sk, skbuff *skb);
int ip_fragment(net *net, sock *sk, skbuff *skb, unsigned int mtu, ip_output_fn output);
int ip_do_fragment(net *net, sock *sk, skbuff *skb, ip_output_fn output);
void ip_copy_metadata(skbuff *to, const skbuff *from);

struct ip_split_list_cursor {
    skbuff *frag;
    iphdr *iph;
    int offset;
    unsigned int hlen;
};
void ip_fraglist_init(skbuff *skb, iphdr *iph, unsigned int hlen, ip_split_list_cursor *iter);
void ip_fraglist_prepare(skbuff *skb, ip_split_list_cursor *iter);

struct ip_split_state {
    bool DF;
    unsigned int hlen;
    unsigned int ll_rs;
    unsigned int mtu;
    unsigned int left;
    int offset;
    int ptr;
    be16 not_last_frag;
};
void ip_frag_init(skbuff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
                  ip_split_state *state);
skbuff *ip_frag_next(skbuff *skb, ip_split_state *state);

// Corked datagrams.
int ip_append_data(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                   ipv4_send_params *ipc, rtable **rtp, unsigned int flags);
skbuff *__ip_make_skb(sock *sk, flowi4 *fl4, skbuff_queue *queue, ip_cork *cork);
int ip_send_skb(net *net, skbuff *skb);
int ip_push_pending_frames(sock *sk, flowi4 *fl4);
void ip_flush_pending_frames(sock *sk);
skbuff *ip_make_skb(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                    ipv4_send_params *ipc, rtable **rtp, ip_cork *cork, unsigned int flags);

// What a transport reply (reset, acknowledgement) sends.
struct ip_reply_arg {
    kvec iov[1];
    int flags; // IP_REPLY_ARG_NOSRCCHECK
    wsum csum;
    int csumoffset; // in 16-bit words; < 0: none
    int bound_dev_if;
    u8 tos;
    kuid_t uid;
};
constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;
void ip_send_unicast_reply(sock *sk, const sock *orig_sk, skbuff *skb, const ip_opts_record *sopt, u32 daddr,
                           u32 saddr, const ip_reply_arg *arg, unsigned int len, u64 transmit_time, u32 txhash);

} // namespace vorel

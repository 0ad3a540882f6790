// ICMPv6 (net/ipv6/icmp.cpp): the message format and its type and code numbers, error sending
// for every IPv6 component under the global and per-destination limits, the receive handler of
// next header 58 with its dispatch, echo replies, the error-number table, the delivery of
// received errors to the protocol that sent the quoted packet, and the kernel's sending socket.
// Also the IPv6 side of ping sockets (net/ipv6/ping.cpp).
#pragma once

#include <vorel/icmp.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

struct ctl_table;
struct inet6_dev;
struct inet6_skb_cb;
struct msghdr;
struct net;
struct proto;
struct sock;

// ---- the message --------------------------------------------------------------------------------

// The 8-byte ICMPv6 header; multi-byte fields in network order.
struct icmp6hdr {
    u8 icmp6_type;
    u8 icmp6_code;
    u16 icmp6_cksum;
    union {
        u32 un_data32[1];
        u16 un_data16[2];
        u8 un_data8[4];
    } icmp6_dataun;
};
static_assert(sizeof(icmp6hdr) == 8);

inline icmp6hdr *icmp6_hdr(const skbuff *skb) { return reinterpret_cast<icmp6hdr *>(skb_transport_header(skb)); }

// The 32-bit field in host order (MTU of "too big", pointer of a parameter problem).
inline u32 icmp6_info(const icmp6hdr *h) { return be32_to_cpu(be32{h->icmp6_dataun.un_data32[0]}); }
inline void icmp6_set_info(icmp6hdr *h, u32 v) { h->icmp6_dataun.un_data32[0] = cpu_to_be32(v).raw; }
// Echo identifier and sequence number (network order).
inline u16 &icmp6_identifier(icmp6hdr *h) { return h->icmp6_dataun.un_data16[0]; }
inline u16 &icmp6_sequence(icmp6hdr *h) { return h->icmp6_dataun.un_data16[1]; }

// Errors (below 128).
constexpr u8 ICMPV6_DEST_UNREACH = 1, ICMPV6_PKT_TOOBIG = 2, ICMPV6_TIME_EXCEED = 3, ICMPV6_PARAMPROB = 4;
constexpr u8 ICMPV6_ERRMSG_MAX = 127;
// Informational (128 and above).
constexpr u8 ICMPV6_INFOMSG_MASK = 0x80;
constexpr u8 ICMPV6_ECHO_REQUEST = 128, ICMPV6_ECHO_REPLY = 129;
// MLD (130-132, 143): mcast6.h; neighbour discovery (133-137): ndisc.h.
constexpr u8 ICMPV6_EXT_ECHO_REQUEST = 160; // the reply, ICMPV6_EXT_ECHO_REPLY, is in icmp.h

// Destination unreachable codes.
constexpr u8 ICMPV6_NOROUTE = 0, ICMPV6_ADM_PROHIBITED = 1, ICMPV6_NOT_NEIGHBOUR = 2, ICMPV6_ADDR_UNREACH = 3,
             ICMPV6_PORT_UNREACH = 4, ICMPV6_POLICY_FAIL = 5, ICMPV6_REJECT_ROUTE = 6;
// Time exceeded codes.
constexpr u8 ICMPV6_EXC_HOPLIMIT = 0, ICMPV6_EXC_FRAGTIME = 1;
// Parameter problem codes.
constexpr u8 ICMPV6_HDR_FIELD = 0, ICMPV6_UNK_NEXTHDR = 1, ICMPV6_UNK_OPTION = 2, ICMPV6_HDR_INCOMP = 3;

// Drop reasons of ICMPv6 input.
constexpr drop_reason SKB_DROP_REASON_IPV6_BAD_EXTHDR = 96;

// The longest error message: it fits the minimum link MTU with its IPv6 header.
constexpr unsigned int ICMPV6_ERR_MAX_QUOTE = 1280 - 40 - 8;
// The quoted length of an error carrying extensions (RFC 4884), and the send buffer of the
// kernel's socket.
constexpr unsigned int ICMPV6_EXT_QUOTE_LEN = 128;
constexpr int ICMPV6_CTL_SNDBUF = 131968;

// ---- sending --------------------------------------------------------------------------------

// An error or other message about skb (info in host order).  The source is force_saddr when
// given; parm is the packet's control block (null: IP6CB(skb)).  Never fails visibly.
void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr = nullptr,
                const inet6_skb_cb *parm = nullptr);
inline void icmpv6_send(skbuff *skb, u8 type, u8 code, u32 info) { icmp6_send(skb, type, code, info); }
// A parameter problem pointing at pos, then skb freed with reason.
void icmpv6_param_prob_reason(skbuff *skb, u8 code, int pos, drop_reason reason);
inline void icmpv6_param_prob(skbuff *skb, u8 code, int pos)
{
    icmpv6_param_prob_reason(skb, code, pos, SKB_DROP_REASON_NOT_SPECIFIED);
}
// An ICMPv4 error about an IPv6-in-IPv4 packet turned into an ICMPv6 error for the inner packet:
// 0 sent, 1 not possible.
int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned int data_len);

// The flow of an ICMPv6 sender: zeroed, addresses, protocol 58, type, output interface.
void icmpv6_flow_init(const sock *sk, flowi6 *fl6, u8 type, const in6_addr *saddr, const in6_addr *daddr, int oif);
// Finishes the corked message on sk: writes the header with its checksum over len bytes, sends.
int icmpv6_push_pending_frames(sock *sk, flowi6 *fl6, icmp6hdr *thdr, int len);
// The append callback copying from a quoted packet with its checksum (from: an icmpv6_msg).
struct icmpv6_msg {
    skbuff *skb;
    int offset;
    u8 type;
};
int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// The global limiter: types outside "ratemask" pass without limiting (*apply stays false).
bool icmpv6_global_allow(net *net, int type, bool *apply);
// The per-destination limiter of a flow.
bool icmpv6_xrlim_allow(sock *sk, u8 type, flowi6 *fl6, bool apply);

// The kernel's sending socket, taken for one send in the sender's namespace (null: busy).
sock *icmpv6_xmit_lock(net *net);
void icmpv6_xmit_unlock(sock *sk);
sock *icmpv6_sk();

// ---- receiving ------------------------------------------------------------------------------

// The next-header 58 handler: always 0.
int icmpv6_rcv(skbuff *skb);
// Answers an echo request (skb's data is the payload after the header): SKB_CONSUMED when a
// reply was queued, else a drop reason.
drop_reason icmpv6_echo_reply(skbuff *skb);
// A received error passed to the protocol of the quoted packet (skb's data is its IPv6 header).
drop_reason icmpv6_notify(skbuff *skb, u8 type, u8 code, u32 info);
// The error handler of the ICMPv6 record (errors about ICMPv6 messages this host sent).
int icmpv6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, u32 info);
// The socket error number of a received error: whether it is fatal.
int icmpv6_err_convert(u8 type, u8 code, int *err);

// ---- counters -------------------------------------------------------------------------------

// One of the ICMP6_MIB_* counters on the device (when it has IPv6 state) and the namespace.
void icmp6_count(net *net, inet6_dev *idev, int field);
// The per-type counters of an output or input message.
void icmp6_count_msg_out(net *net, inet6_dev *idev, u8 type);
void icmp6_count_msg_in(net *net, inet6_dev *idev, u8 type);

// ---- start-up and settings ------------------------------------------------------------------

int icmpv6_init();
void icmpv6_cleanup();
// The seven-entry "net/ipv6/icmp" table of a namespace (null without memory).
ctl_table *ipv6_icmp_sysctl_init(net *net);
size_t ipv6_icmp_sysctl_table_size();

// ---- ping over IPv6 (net/ipv6/ping.cpp) -----------------------------------------------------

extern proto pingv6_prot;
int ping_v6_sendmsg(sock *sk, msghdr *msg, size_t len);
int ping_v6_pre_connect(sock *sk, sockaddr *uaddr, int addr_len);
// The /proc/net/icmp6 files of every namespace and the protocol switch record.
int pingv6_init();
void pingv6_exit();

} // namespace vorel

// TCP over IPv6 (net/ipv6/tcp_ipv6.cpp): the IPv6 TCP sock, the receive entry for next header
// 6, the per-sock receive with packet-option latching, ICMPv6 errors, active open with its
// switch to the IPv4 operations for IPv4-mapped peers, the IPv6 side of passive open, the
// replies of the per-namespace control socket, the "TCPv6" transport record and /proc/net/tcp6.
#pragma once

#include <vorel/inet_connection_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/request_sock.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/types.h>

namespace vorel {

struct flowi4;
struct net;
struct skbuff;
struct sock;
struct tcp_fastopen_cookie;

// An IPv6 TCP sock: the TCP sock, then its IPv6 part.
struct tcp6_sock {
    tcp_sock tcp;
    ipv6_sock_info inet6;
    u32 rx_dst_cookie; // the route cookie of the cached input route (tcp_sock::rx_dst)
};
inline tcp6_sock *tcp6_sk(const sock *sk) { return reinterpret_cast<tcp6_sock *>(const_cast<sock *>(sk)); }

// The stream socket operations of the family (net/ipv6/af_inet6.cpp), filled at start-up from
// the IPv4 ones with the IPv6 entries.
extern proto_ops inet6_stream_ops;
void inet6_stream_ops_init();

// The IPv4 marker address of the IPv4 fields of an IPv6-only TCP sock (127.0.0.6, network order).
inline u32 LOOPBACK4_IPV6() { return cpu_to_be32(0x7f000006u).raw; }
// The request MSS clamp: the IPv6 minimum MTU 1280 less the IPv6 and TCP headers.
constexpr u16 TCP_V6_MSS_CLAMP = 1220;

// The records.
extern proto tcp_ipv6_prot;
inline constexpr proto &tcpv6_prot = tcp_ipv6_prot;
extern const inet_csk_af_ops tcp_ipv6_af_ops;
extern const inet_csk_af_ops tcp_ipv6_mapped_af_ops;
extern const tcp_request_sock_ops tcp_ipv6_request_ops;
extern reqsk_ops tcp6_rsk_ops;
extern const inet6_protocol tcpv6_protocol;

// Receive.
int tcp_v6_rcv(skbuff *skb);
int tcp_v6_do_rcv(sock *sk, skbuff *skb);
int tcp_v6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, u32 info);
int tcp_v6_early_demux(skbuff *skb);

// Active open.
int tcp_v6_pre_connect(sock *sk, ::sockaddr *uaddr, int addr_len);
int tcp_v6_connect(sock *sk, ::sockaddr *uaddr, int addr_len);
int tcp_v6_init_sock(sock *sk);
void tcp_v6_destroy_sock(sock *sk);
void tcp_v6_mtu_reduced(sock *sk);

// Passive open (the flowi4 arguments of the shared request operations are unused here: the
// IPv6 flow is rebuilt from the request).
int tcp_v6_conn_request(sock *sk, skbuff *skb);
sock *tcp_v6_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                           request_sock *req_unhash, bool *own_req);
dst_entry *tcp_v6_route_req(const sock *sk, skbuff *skb, flowi4 *fl_unused, request_sock *req);
u32 tcp_v6_init_seq_and_ts_off(const net *net, const skbuff *skb, u32 *tsoff);
int tcp_v6_send_synack(const sock *sk, dst_entry *dst, flowi4 *fl_unused, request_sock *req,
                       tcp_fastopen_cookie *foc, tcp_synack_type synack_type, skbuff *syn_skb);
void tcp_v6_mapped_child_init(sock *child, const sock *listener);
u32 tcp_v6_get_syncookie(sock *sk, ipv6hdr *iph, tcphdr *th, u32 *cookie);

// Replies without a sock (sk may be null, a time-wait or a request sock).
void tcp_v6_send_reset(const sock *sk, skbuff *skb, int reason);
void tcp_v6_reqsk_send_ack(const sock *sk, skbuff *skb, request_sock *req);
void tcp_v6_send_check(sock *sk, skbuff *skb);
void __tcp_v6_send_check(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr);

// Whether a received segment's whole sum is right over the IPv6 pseudo-header (the backlog
// checks IPv6 segments with it).
bool tcp_v6_checksum_ok(skbuff *skb);

// Input-route caching and charged clones.
void inet6_sk_rx_dst_set(sock *sk, const skbuff *skb);
skbuff *skb_clone_and_charge_r(skbuff *skb, sock *sk);

// Start-up and /proc/net/tcp6.
// tcpv6_prot_init fills the record and the stream operations before the family registers them.
void tcpv6_prot_init();
int tcpv6_init();
void tcpv6_exit();
int tcp6_proc_init(net *net);
void tcp6_proc_exit(net *net);

} // namespace vorel

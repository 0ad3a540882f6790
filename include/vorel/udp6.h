// UDP over IPv6 (net/ipv6/udp.cpp): the IPv6 UDP sock on the shared UDP table, its hashes and
// lookup scoring, receive with multicast delivery and the IPv6 zero-checksum rule, reading with
// IPv6 or IPv4-mapped addresses, the IPv6 send path with corking and the hand-off of IPv4-mapped
// destinations to the IPv4 path, ICMPv6 errors, connect, early demultiplexing, the "UDPv6"
// transport record and /proc/net/udp6.  Addresses and ports are in network order.
#pragma once

#include <vorel/ipv6_sock.h>
#include <vorel/udp.h>
#include <vorel/types.h>

namespace vorel {

struct flowi6;
struct msghdr;
struct net;
struct skbuff;
struct sock;
struct socket;
struct udp_table;

// An IPv6 UDP sock: the UDP sock, then its IPv6 part.
struct udp6_sock {
    udp_sock udp;
    ipv6_sock_info inet6;
    u32 rx_dst_cookie; // the route cookie of the cached input route (udp_sock::rx_dst)
};
inline udp6_sock *udp6_sk(const sock *sk) { return reinterpret_cast<udp6_sock *>(const_cast<sock *>(sk)); }

extern proto udpv6_prot;
extern const inet6_protocol udpv6_protocol;

// Hashes.
u32 udp6_ehashfn(const net *net, const in6_addr *laddr, u16 lport_host, const in6_addr *faddr, be16 fport);

// Ports, hashing and connect.
int udp_v6_get_port(sock *sk, unsigned short snum);
void udp_v6_rehash(sock *sk);
int udpv6_pre_connect(sock *sk, ::sockaddr *uaddr, int addr_len);
int udpv6_connect(sock *sk, ::sockaddr *uaddr, int addr_len);
int udpv6_init_sock(sock *sk);
void udpv6_destroy_sock(sock *sk);

// Lookups (source and destination as in the packet).
sock *__udp6_lib_lookup(const net *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport,
                        int dif, int sdif, udp_table *tbl, skbuff *skb);
sock *udp6_lib_lookup2(const net *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, unsigned int hnum,
                       int dif, int sdif, udp_addr_port_slot *hslot2, skbuff *skb);
sock *udp6_lib_lookup_skb(const skbuff *skb, be16 sport, be16 dport);
sock *udp6_lib_lookup(const net *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport, int dif);

// Receive.
int udpv6_rcv(skbuff *skb);
int udpv6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, u32 info);
int udpv6_queue_rcv_skb(sock *sk, skbuff *skb);
int udp6_unicast_rcv_skb(sock *sk, skbuff *skb, udphdr *uh);
int udpv6_queue_rcv_one_skb(sock *sk, skbuff *skb);
void udp_v6_early_demux(skbuff *skb);

// Reading and sending.
int udpv6_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len);
int udpv6_sendmsg(sock *sk, msghdr *msg, size_t len);
int udp_v6_send_skb(skbuff *skb, flowi6 *fl6, ip_cork *cork);
int udp_v6_push_pending_frames(sock *sk);
void udp_v6_flush_pending_frames(sock *sk);
void udpv6_splice_eof(socket *sock);

// Options and the IPv6 encapsulation switch.
int udpv6_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int udpv6_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
void udpv6_encap_enable();
bool udpv6_encap_needed();

// Start-up and /proc/net/udp6.
int udpv6_init();
void udpv6_exit();
int udp6_proc_init(net *net);
void udp6_proc_exit(net *net);

} // namespace vorel

// IPv6 connection socks in the shared connection tables (net/ipv6/inet6_hashtables.cpp): the
// IPv6 established hash, the established and listener lookups with their scores, reuseport
// selection and the socket-lookup hook, connect-time hashing with its uniqueness check, and the
// routing of IPv6 connection socks (a SYN-ACK's route, a connected sock's route and its
// transmit operation).  Addresses and ports are in network byte order unless a comment says
// host order.
#pragma once

#include <vorel/inet_hashtables.h>
#include <vorel/inet_sock.h>
#include <vorel/ip6_fib.h>
#include <vorel/ipv6.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;
struct flowi4;
struct net;
struct request_sock;
struct skbuff;
struct sock;
struct timewait_row;
struct tw_sock;

// The two IPv6 secrets (drawn once, the first time an IPv6 sock listens or connects); the
// second seeds the established hash.
extern u32 inet6_ehash_secret;
extern u32 ipv6_hash_secret;
void inet6_init_ehash_secret();

// The IPv6 established hash (local port in host order, foreign port in network order).
u32 inet6_ehashfn(const net *net, const in6_addr *laddr, u16 lport_host, const in6_addr *faddr, u16 fport);

// The established match: namespace, family 10, port pair (inet_ports(foreign, local)), the
// entry's destination equal to saddr and its receive address to daddr, bound device 0 or dif
// or sdif.
bool inet6_match(const net *net, const sock *sk, const in6_addr *saddr, const in6_addr *daddr, u32 ports, int dif,
                 int sdif);

// Lookups (local port host order in the first two, network order in inet6_lookup).
sock *__inet6_lookup_established(const net *net, const in6_addr *saddr, u16 sport, const in6_addr *daddr,
                                 u16 hnum, int dif, int sdif);
sock *inet6_lookup_listener(const net *net, skbuff *skb, int doff, const in6_addr *saddr, u16 sport,
                            const in6_addr *daddr, u16 hnum, int dif, int sdif);
sock *inet6_lookup(const net *net, skbuff *skb, int doff, const in6_addr *saddr, u16 sport, const in6_addr *daddr,
                   u16 dport, int dif);
// The receive path's lookup: established, then listener; *refcounted says whether a
// reference was taken.
sock *__inet6_lookup(const net *net, skbuff *skb, int doff, const in6_addr *saddr, u16 sport,
                     const in6_addr *daddr, u16 hnum, int dif, int sdif, bool *refcounted);
sock *inet6_lookup_run_sk_lookup(const net *net, int protocol, skbuff *skb, int doff, const in6_addr *saddr,
                                 u16 sport, const in6_addr *daddr, u16 hnum, int dif);
using inet6_ehashfn_t = u32 (*)(const net *net, const in6_addr *laddr, u16 lport_host, const in6_addr *faddr,
                                u16 fport);
sock *inet6_lookup_reuseport(const net *net, sock *sk, skbuff *skb, int doff, const in6_addr *saddr, u16 sport,
                             const in6_addr *daddr, u16 hnum, inet6_ehashfn_t ehashfn);

// Connect-time hashing.
int __inet6_check_established(timewait_row *death_row, sock *sk, u16 lport, tw_sock **twp, bool rcu_lookup,
                              u32 hash);
int inet6_hash_connect(timewait_row *death_row, sock *sk);

// Routing of connection socks.
dst_entry *inet6_csk_route_req(const sock *sk, dst_entry *dst, flowi6 *fl6, const request_sock *req, u8 proto);
dst_entry *inet6_csk_route_socket(sock *sk, flowi6 *fl6);
// The IPv6 queue_xmit of the connection operations (the IPv4 flow argument is ignored).
int inet6_csk_xmit(sock *sk, skbuff *skb, flowi4 *fl_unused);
// Caches an output route on a connection sock with its cookie and capabilities.
void ip6_dst_store(sock *sk, dst_entry *dst, const in6_addr *daddr, const in6_addr *saddr);

} // namespace vorel

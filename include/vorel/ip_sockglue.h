// The level-0 option workers and the kernel-side setters of IPv4 socks (net/ipv4/ip_sockglue.cpp).
// The entry points the transports put into their operation tables (ip_setsockopt,
// ip_getsockopt), the control-message parsers and the error queue are declared in inet_sock.h.
#pragma once

#include <vorel/net.h>
#include <vorel/types.h>
#include <uapi/vorel/in_sockopt.h>

namespace vorel {

struct sock;

// The workers behind ip_setsockopt/ip_getsockopt, also called with kernel buffers.
int do_ip_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_ip_getsockopt(sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);

void ip_sock_set_tos(sock *sk, int val);
void __ip_sock_set_tos(sock *sk, int val);
void ip_sock_set_freebind(sock *sk);
void ip_sock_set_recverr(sock *sk);
void ip_sock_set_pktinfo(sock *sk);
int ip_sock_set_mtu_discover(sock *sk, int val);

// The priority a TOS maps to (indexed by bits 1 to 4 of the TOS).
inline constexpr u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
inline u32 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos >> 1) & 15]; }

// Whether the system-wide minimum-TTL test was switched on by a sock.
bool ip4_min_ttl_enabled();

} // namespace vorel

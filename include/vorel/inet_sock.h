// Inet sockets: the IPv4 part every inet sock carries, the protocol switch that maps a socket
// type and protocol to a transport, and the family-level socket operations the transports
// share (net/ipv4/af_inet.cpp, net/ipv4/datagram.cpp), with the level-0 option entry points
// (net/ipv4/ip_sockglue.cpp).  Addresses and ports are in network byte order unless a comment
// says otherwise.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/flow.h>
#include <vorel/ip.h>
#include <vorel/list.h>
#include <vorel/net.h>
#include <vorel/sock.h>
#include <vorel/types.h>
#include <uapi/vorel/in_sockopt.h>

namespace vorel {

struct in_mc_membership;
struct msghdr;
struct net;
struct socket;

// ---- the inet sock ----------------------------------------------------------------------------

// Bits of inet_sock::inet_flags.
enum inet_flags_bits : unsigned int {
    INET_FLAGS_PKTINFO = 0,
    INET_FLAGS_TTL = 1,
    INET_FLAGS_TOS = 2,
    INET_FLAGS_RECVOPTS = 3,
    INET_FLAGS_RETOPTS = 4,
    INET_FLAGS_PASSSEC = 5,
    INET_FLAGS_ORIGDSTADDR = 6,
    INET_FLAGS_CHECKSUM = 7,
    INET_FLAGS_RECVFRAGSIZE = 8,
    INET_FLAGS_RECVERR = 9,
    INET_FLAGS_RECVERR_RFC4884 = 10,
    INET_FLAGS_FREEBIND = 11,
    INET_FLAGS_HDRINCL = 12,
    INET_FLAGS_MC_LOOP = 13,
    INET_FLAGS_MC_ALL = 14,
    INET_FLAGS_TRANSPARENT = 15,
    INET_FLAGS_IS_ICSK = 16,
    INET_FLAGS_NODEFRAG = 17,
    INET_FLAGS_BIND_ADDRESS_NO_PORT = 18,
    INET_FLAGS_DEFER_CONNECT = 19,
    INET_FLAGS_RTALERT = 30, // receives packets carrying the router-alert option
};

// Path-MTU discovery modes: IP_PMTUDISC_* (uapi/vorel/in_sockopt.h).

struct inet_sock {
    sock sk; // first: a sock pointer is an inet_sock pointer
    u32 inet_saddr; // transmit source; 0: the route chooses
    s16 uc_ttl;     // -1: the namespace default
    u16 inet_sport; // the local port in network order once bound
    ip_opts_rcu *inet_opt; // RCU
    atomic_t inet_id;      // the next IP identification
    u8 tos;
    u8 min_ttl;
    u8 mc_ttl;
    u8 pmtudisc; // IP_PMTUDISC_*
    u8 rcv_tos;
    u8 convert_csum;
    int uc_index;  // output interface of unconnected unicast
    int mc_index;  // output interface of multicast
    u32 mc_addr;   // multicast source
    u32 local_port_range; // 0: unset; else high port << 16 | low port (host order)
    in_mc_membership *mc_list; // RCU, newest first
    unsigned long inet_flags; // INET_FLAGS_* bits; 20-30 belong to IPv6
    inet_cork_full cork;
};

inline inet_sock *inet_sk(const sock *sk) { return reinterpret_cast<inet_sock *>(const_cast<sock *>(sk)); }

inline bool inet_test_bit(const inet_sock *inet, inet_flags_bits nr) { return test_bit(nr, &inet->inet_flags); }
inline void inet_set_bit(inet_sock *inet, inet_flags_bits nr) { set_bit(nr, &inet->inet_flags); }
inline void inet_clear_bit(inet_sock *inet, inet_flags_bits nr) { clear_bit(nr, &inet->inet_flags); }
inline void inet_assign_bit(inet_sock *inet, inet_flags_bits nr, bool val)
{
    if (val)
        inet_set_bit(inet, nr);
    else
        inet_clear_bit(inet, nr);
}

// The common-part names of the inet sock.
inline u32 &inet_daddr(sock *sk) { return sk->__sk_common.skc_daddr; }
inline u32 &inet_rcv_saddr(sock *sk) { return sk->__sk_common.skc_rcv_saddr; }
inline u16 &inet_dport(sock *sk) { return sk->__sk_common.skc_dport; }
inline u16 &inet_num(sock *sk) { return sk->__sk_common.skc_num; } // host order

// A source that need not be a local address: free-bind, transparent or the namespace setting.
bool inet_can_nonlocal_bind(net *net, const inet_sock *inet);
// The route scope of a sock's lookups: link when SO_DONTROUTE (local route) is set.
inline u8 ip_sock_rt_scope(const sock *sk) { return sock_flag(sk, SOCK_LOCALROUTE) ? 253 : 0; }
// The flow flags of a sock's lookups: any source for transparent and header-included socks.
inline u8 inet_sk_flowi_flags(const sock *sk)
{
    const inet_sock *inet = inet_sk(sk);
    return inet_test_bit(inet, INET_FLAGS_TRANSPARENT) || inet_test_bit(inet, INET_FLAGS_HDRINCL) ? FLOWI_FLAG_ANYSRC
                                                                                                    : 0;
}
// The DS byte of lookups (the upper six bits of the TOS).
inline u8 ip_sock_rt_tos(const sock *sk) { return inet_sk(sk)->tos & 0xfc; }

// ---- the protocol switch -------------------------------------------------------------------------

// Flags of inet_protosw::flags.
constexpr u8 INET_PROTOSW_REUSE = 0x01, INET_PROTOSW_PERMANENT = 0x02, INET_PROTOSW_ICSK = 0x04;

struct inet_protosw {
    list_head list;
    u16 type;     // socket type
    u16 protocol; // IP protocol; 0 matches any
    proto *prot;
    const proto_ops *ops;
    u8 flags;
};

// Socket types 0..10.
constexpr unsigned int SOCK_INET_TYPES = 11;
extern list_head inetsw[SOCK_INET_TYPES];

void inet_register_protosw(inet_protosw *p);
void inet_unregister_protosw(inet_protosw *p);

// The IPv4 family record (family 2, inet_create).
extern const net_proto_family inet_family_ops;
int inet_create(net *net, socket *sock, int protocol, int kern);

// The operation tables of the IPv4 switch records.
extern const proto_ops inet_dgram_ops;
extern const proto_ops inet_sockraw_ops;

// ---- shared operations -----------------------------------------------------------------------------

// Flags of __inet_bind.
constexpr u32 BIND_FORCE_ADDRESS_NO_PORT = 1, BIND_WITH_LOCK = 2, BIND_FROM_BPF = 4, BIND_NO_CAP_NET_BIND_SERVICE = 8;

int inet_release(socket *sock);
int inet_bind(socket *sock, sockaddr *uaddr, int addr_len);
int inet_bind_sk(sock *sk, sockaddr *uaddr, int addr_len);
int __inet_bind(sock *sk, sockaddr *uaddr, int addr_len, u32 flags);
int inet_autobind(sock *sk);
int inet_send_prepare(sock *sk);
int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags, int is_sendmsg);
int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_accept(socket *sock, socket *newsock, proto_accept_arg *arg);
void __inet_accept(socket *sock, socket *newsock, struct sock *newsk);
int inet_shutdown(socket *sock, int how);
int inet_getname(socket *sock, sockaddr *uaddr, int peer);
int inet_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(socket *sock, msghdr *msg, size_t size);
int inet_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
void inet_splice_eof(socket *sock);
int inet_recv_error(sock *sk, msghdr *msg, int len, int *addr_len);
void inet_sock_destruct(sock *sk);
int inet_ctl_sock_create(sock **sk, unsigned short family, unsigned short type, unsigned char protocol, net *net);
void inet_sk_set_state(sock *sk, int state);
void inet_sk_state_store(sock *sk, int newstate);

// Datagram connect of UDP, ping and raw (net/ipv4/datagram.cpp).
int __ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
int ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(sock *sk);

// ---- level-0 options and socket services of IPv4 (net/ipv4/ip_sockglue.cpp) -------------------------

constexpr int SOL_IP = 0;
// Option numbers: uapi/vorel/in_sockopt.h.

int ip_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
// IP-level ancillary data of a send: 0 or an error.
int ip_cmsg_send(sock *sk, msghdr *msg, ipv4_send_params *ipc, bool allow_ipv6);
// IP-level ancillary data of a read (the options the sock asked for).
void ip_cmsg_recv_offset(msghdr *msg, sock *sk, skbuff *skb, int tlen, int offset);
// Records packet-info data before queueing (and drops the route when asked).
void ipv4_pktinfo_prepare(const sock *sk, skbuff *skb, bool drop_dst);
// The error queue: reading, an ICMP error, a local error.
int ip_recv_error(sock *sk, msghdr *msg, int len, int *addr_len);
void ip_icmp_error(sock *sk, skbuff *skb, int err, u16 port, u32 info, u8 *payload);
void ip_local_error(sock *sk, int err, u32 daddr, u16 dport, u32 info);
// Joins (on) or leaves the router-alert chain.
int ip_ra_control(sock *sk, unsigned char on, void (*destructor)(sock *));
// Leaves every IPv4 multicast group the sock joined.
void ip_mc_drop_socket(sock *sk);
// Whether the sock's multicast source filter accepts a packet.
bool ip_mc_sf_allow(const sock *sk, u32 loc_addr, u32 rmt_addr, int dif, int sdif);

} // namespace vorel

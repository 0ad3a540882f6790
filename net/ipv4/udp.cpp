// UDP over IPv4: the transport record and the global table.  No UDP sock exists yet, so the
// record is not registered (it counts no sock in use), the table has no buckets and no memory
// is charged.
#include <vorel/netns_ipv4.h>
#include <vorel/inet_sock.h>
#include <vorel/udp.h>

namespace vorel {

constinit struct udp_table udp_global_table = {};
constinit atomic_long_t udp_memory_allocated = {};

constinit proto udp_prot = {
    .inuse_idx = PROTO_INUSE_NR,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .name = "UDP",
};

} // namespace vorel

namespace vorel {

int __udp_disconnect(sock *sk, int)
{
    sk->sk_state = TCP_CLOSE;
    sk->__sk_common.skc_daddr = 0;
    sk->__sk_common.skc_dport = 0;
    sk->sk_bound_dev_if = 0;
    inet_sock *inet = inet_sk(sk);
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        sk->__sk_common.skc_rcv_saddr = 0;
        if (sk->sk_family == AF_INET6) {
            sk->__sk_common.skc_v6_rcv_saddr = {};
        }
        if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        // A raw sock's port is its protocol: its chain link is kept.
        if (sk->sk_prot->unhash && sk->sk_type != SOCK_RAW)
            sk->sk_prot->unhash(sk);
        if (sk->sk_type != SOCK_RAW)
            inet->inet_sport = 0;
    }
    sk_dst_reset(sk);
    return 0;
}

} // namespace vorel

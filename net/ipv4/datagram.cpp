// Connecting IPv4 datagram socks (UDP, ping, raw): the route to the peer is looked up and
// cached, and the sock's addresses and ports fixed; a cached route found stale is looked up
// again when the sock's owner lock is released.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/inet_sock.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/snmp.h>
#include <vorel/sock_reuseport.h>

namespace vorel {

namespace {


// The flow of a connected sock's lookups.
void ip4_datagram_flow(sock *sk, flowi4 *fl4, int oif, u32 daddr, u32 saddr, u16 dport)
{
    inet_sock *inet = inet_sk(sk);
    flowi4_init_output(fl4, oif, READ_ONCE(sk->sk_mark), ip_sock_rt_tos(sk), ip_sock_rt_scope(sk), u8(sk->sk_protocol),
                       inet_sk_flowi_flags(sk), daddr, saddr, dport, inet->inet_sport, sk->sk_uid);
}

} // namespace

int __ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
    inet_sock *inet = inet_sk(sk);
    auto *usin = reinterpret_cast<sockaddr_in *>(uaddr);
    net *net = sock_net(sk);

    if (addr_len < int(sizeof(*usin)))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    sk->sk_tx_queue_mapping = NO_QUEUE_MAPPING;
    WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
    sk_dst_reset(sk);

    int oif = sk->sk_bound_dev_if;
    u32 saddr = inet->inet_saddr;
    if (ipv4_is_multicast(usin->sin_addr)) {
        if (!oif || oif == inet->mc_index)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!oif) {
        oif = inet->uc_index;
    }

    flowi4 *fl4 = &inet->cork.fl;
    ip4_datagram_flow(sk, fl4, oif, usin->sin_addr, saddr, usin->sin_port);
    rtable *rt;
    // An unset destination or source is filled in by a first lookup.
    if (!fl4->daddr || !fl4->saddr) {
        rt = ip_route_output_key_hash(net, fl4, nullptr);
        if (IS_ERR(rt)) {
            int err = int(PTR_ERR(rt));
            if (err == -ENETUNREACH)
                IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
            return err;
        }
        ip_rt_put(rt);
        u32 d = fl4->daddr, s = fl4->saddr;
        ip4_datagram_flow(sk, fl4, oif, d, s, usin->sin_port);
    }
    rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt)) {
        int err = int(PTR_ERR(rt));
        if (err == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4->saddr;
    if (!inet_rcv_saddr(sk)) {
        inet_rcv_saddr(sk) = fl4->saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    inet_daddr(sk) = fl4->daddr;
    inet_dport(sk) = usin->sin_port;
    reuseport_has_conns_set(sk);
    sk->sk_state = TCP_ESTABLISHED;
    u32 h;
    do
        h = get_random_u32();
    while (!h);
    WRITE_ONCE(sk->sk_txhash, h);
    atomic_set(&inet->inet_id, int(get_random_u16()));
    sk_dst_set(sk, &rt->dst);
    return 0;
}

int ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
    lock_sock(sk);
    int res = __ip4_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return res;
}

void ip4_datagram_release_cb(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    rcu_read_lock();
    dst_entry *dst = sk->sk_dst_cache;
    if (!dst || !dst->obsolete || (dst->ops->check && dst->ops->check(dst, 0))) {
        rcu_read_unlock();
        return;
    }
    // Look the route up again, to the first hop of a source route when there is one.
    ip_opts_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    u32 daddr = inet_daddr(sk);
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    flowi4 fl4;
    ip4_datagram_flow(sk, &fl4, sk->sk_bound_dev_if, daddr, inet->inet_saddr, inet_dport(sk));
    rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    dst = !IS_ERR(rt) ? &rt->dst : nullptr;
    sk_dst_set(sk, dst);
    rcu_read_unlock();
}

} // namespace vorel

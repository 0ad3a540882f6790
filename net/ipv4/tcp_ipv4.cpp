// TCP over IPv4: the transport record and the global tables.
#include <vorel/netns_ipv4.h>
#include <vorel/tcp.h>

namespace vorel {

constinit proto tcp_prot = {
    .inuse_idx = PROTO_INUSE_NR,
    .memory_allocated = &tcp_charged_pages,
    .sockets_allocated = &tcp_socket_count,
    .sysctl_mem = sysctl_tcp_mem,
    .name = "TCP",
};

} // namespace vorel

// ---- active open ---------------------------------------------------------------------------------
// (tcp_v4_connect: route, source, port and hash, initial sequence, SYN; undone on failure.)
#include <vorel/err.h>
#include <vorel/gso.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_sock.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/secure_seq.h>
#include <vorel/snmp.h>
#include <vorel/tcp_skb.h>

namespace vorel {

namespace {

// The flow of a connecting sock's lookups.
void tcp_v4_connect_flow(sock *sk, flowi4 *fl4, u32 daddr, u32 saddr, u16 sport, u16 dport)
{
    flowi4_init_output(fl4, sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), ip_sock_rt_tos(sk), ip_sock_rt_scope(sk),
                       IPPROTO_TCP, inet_sk_flowi_flags(sk), daddr, saddr, dport, sport, sk->sk_uid);
}

// The route of a connect: a first lookup fills in an unset source or destination.
rtable *tcp_v4_route_connect(sock *sk, flowi4 *fl4, u32 daddr, u32 saddr, u16 sport, u16 dport)
{
    net *net = sock_net(sk);
    tcp_v4_connect_flow(sk, fl4, daddr, saddr, sport, dport);
    if (!daddr || !saddr) {
        rtable *rt = ip_route_output_key_hash(net, fl4, nullptr);
        if (IS_ERR(rt))
            return rt;
        ip_rt_put(rt);
        u32 d = fl4->daddr, s = fl4->saddr;
        tcp_v4_connect_flow(sk, fl4, d, s, sport, dport);
    }
    return ip_route_output_flow(net, fl4, sk);
}

} // namespace

int tcp_v4_connect(sock *sk, ::sockaddr *uaddr, int addr_len)
{
    auto *usin = reinterpret_cast<sockaddr_in *>(uaddr);
    inet_sock *inet = inet_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);

    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    u32 daddr = usin->sin_addr;
    u32 nexthop = daddr;
    const ip_opts_rcu *inet_opt = inet->inet_opt;
    if (inet_opt && inet_opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        nexthop = inet_opt->opt.faddr;
    }

    u16 orig_sport = inet->inet_sport;
    u16 orig_dport = usin->sin_port;
    flowi4 *fl4 = &inet->cork.fl;
    rtable *rt = tcp_v4_route_connect(sk, fl4, nexthop, inet->inet_saddr, orig_sport, orig_dport);
    if (IS_ERR(rt)) {
        int err = int(PTR_ERR(rt));
        if (err == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    if (!inet_opt || !inet_opt->opt.srr)
        daddr = fl4->daddr;

    int err;
    if (!inet->inet_saddr) {
        u32 saddr = fl4->saddr;
        err = inet_bhash2_update_saddr(sk, &saddr, AF_INET);
        if (err) {
            ip_rt_put(rt);
            return err;
        }
    } else {
        inet_rcv_saddr(sk) = inet->inet_saddr;
    }

    if (tp->rx_opts.ts_recent_stamp && inet_daddr(sk) != daddr) {
        // A peer timestamp of an earlier connection to another address is not ours to echo.
        tp->rx_opts.ts_recent = 0;
        tp->rx_opts.ts_recent_stamp = 0;
        if (likely(!tp->repair_mode))
            tp->write_end_seq = 0;
    }

    inet_dport(sk) = usin->sin_port;
    inet_daddr(sk) = daddr;
    inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    tp->rx_opts.mss_limit = TCP_MSS_DEFAULT;

    // Enter SYN-SENT and take a source port; everything below is undone on failure.
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet_hash_connect(net->ipv4.tcp_death_row, sk);
    if (err)
        goto failure;
    {
        u32 h;
        do {
            h = get_random_u32();
        } while (!h);
        sk->sk_txhash = h;
    }
    if (inet->inet_sport != orig_sport || inet_dport(sk) != orig_dport) {
        ip_rt_put(rt);
        fl4_sport(*fl4) = inet->inet_sport;
        fl4_dport(*fl4) = inet_dport(sk);
        fl4->saddr = inet->inet_saddr;
        fl4->daddr = daddr;
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            rt = nullptr;
            goto failure;
        }
    }
    tp->usec_timestamps = tcp_dst_feature(&rt->dst, RTAX_FEATURE_TCP_USEC_TS) ? 1 : 0;
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->dst);
    rt = nullptr;

    if (likely(!tp->repair_mode)) {
        tcp_seq_and_ts_off st = secure_tcp_seq_and_ts_off(net, inet->inet_saddr, inet_daddr(sk), inet->inet_sport,
                                                          usin->sin_port);
        if (!tp->write_end_seq)
            tp->write_end_seq = st.seq;
        tp->ts_offset = READ_ONCE(net->ipv4.sysctl_tcp_timestamps) == 1 ? st.ts_off : 0;
    }
    atomic_set(&inet->inet_id, int(get_random_u16()));

    err = tcp_connect(sk);
    if (err)
        goto failure;
    return 0;

failure:
    tcp_set_state(sk, TCP_CLOSE);
    inet_bhash2_reset_saddr(sk);
    ip_rt_put(rt);
    sk->sk_route_caps = 0;
    inet_dport(sk) = 0;
    return err;
}

} // namespace vorel

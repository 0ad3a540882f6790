// Ping over IPv6: ICMPv6 echo sockets on the shared ping machinery (identifier table, bind,
// lookup, replies and errors, receiving) with the IPv6 send path, the IPv6 operations the shared
// code calls, and /proc/net/icmp6.
#include <vorel/addrconf.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/icmpv6.h>
#include <vorel/inet.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/ping.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/udp.h>
#include <uapi/vorel/socket.h>

namespace vorel {

// An IPv6 ping sock: the inet part, then the IPv6 part.
struct ping6_sock {
    // The shared ping code handles this object as a plain sock, while the IPv6 part is found
    // through the ipv6_pinfo_offset given in pingv6_prot.
    inet_sock inet;
    ipv6_sock_info inet6;
};

// The scope id may be missing: its offset is 24, so a 24-byte address passes here, while
// ping_v6_sendmsg wants the full 28 bytes of sockaddr_in6.
int ping_v6_pre_connect(sock *, sockaddr *, int addr_len)
{
    // At least the family, port, flow information and address.
    if (addr_len < int(offsetof(sockaddr_in6, sin6_scope_id)))
        return -EINVAL;
    return 0;
}

// Sends one echo message in four stages: ping_common_sendmsg checks it and fills user_icmph, the
// destination and device are chosen, a route is looked up, and the datagram is built and pushed
// under the socket lock. Returns the full length, ICMPv6 header included, or a negative error.
int ping_v6_sendmsg(sock *sk, msghdr *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    icmp6hdr user_icmph;
    const in6_addr *daddr;
    ipv6_send_params ipc6;
    ping_send_state pfh;
    dst_entry *dst;
    flowi6 fl6;
    int oif = 0;
    int addr_type;
    int err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    // Clears the flow first, since only some fields are set below and the route lookup reads the
    // whole key.
    fl6 = {};
    if (msg->msg_name) {
        auto *u = static_cast<sockaddr_in6 *>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(*u)))
            return -EINVAL;
        if (u->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        daddr = &u->sin6_addr;
        if (inet_test_bit(inet, INET_FLAGS_SNDFLOW))
            fl6.flowlabel = u->sin6_flowinfo & IPV6_FLOWINFO_MASK_NET();
        // The caller's scope id counts only for addresses that need one, such as link-local; for a
        // global address it is ignored.
        if (__ipv6_addr_needs_scope_id(ipv6_addr_type(daddr)))
            oif = int(u->sin6_scope_id);
    } else {
        // Without an address in the message the socket must be connected, as its stored peer
        // address is used instead.
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = &sk_v6_daddr(sk);
        fl6.flowlabel = np->flow_label;
    }

    // The device is taken from the first source that gives one: scope id, bound device, sticky
    // packet info, then the multicast or unicast default. Zero means not chosen yet.
    if (!oif)
        oif = sk->sk_bound_dev_if;
    if (!oif)
        oif = np->sticky_pktinfo.ipi6_ifindex;
    if (!oif && ipv6_addr_is_multicast(daddr))
        oif = READ_ONCE(np->mcast_oif);
    else if (!oif)
        oif = READ_ONCE(np->ucast_oif);

    addr_type = ipv6_addr_type(daddr);
    // Refuses a scoped address with no device, an IPv4-mapped address, and a device that
    // contradicts the binding. With scope id 3 on a socket bound to device 2, oif stays 3 and the
    // send fails with -EINVAL.
    if ((__ipv6_addr_needs_scope_id(addr_type) && !oif) || (addr_type & IPV6_ADDR_MAPPED) ||
        (oif && sk->sk_bound_dev_if && oif != sk->sk_bound_dev_if))
        return -EINVAL;

    ipcm6_init_sk(&ipc6, sk);
    ipc6.sockc.mark = READ_ONCE(sk->sk_mark);
    // Set before the control messages are parsed, because ip6_datagram_send_ctl works on this same
    // flow.
    fl6.flowi6_oif = oif;
    if (msg->msg_controllen) {
        // Options given here (a routing header, say) are not used by ping.
        ipv6_tx_options opt_space = {};
        opt_space.tot_len = int(sizeof(opt_space));
        ipc6.opt = &opt_space;
        err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &ipc6);
        // opt_space lives only in this block, so the pointer must be cleared before ipc6 goes on
        // to ip6_append_data.
        ipc6.opt = nullptr;
        if (err < 0)
            return err;
        // A flow label given there is not used either.
        fl6.flowlabel = 0;
    }

    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.saddr = np->saddr;
    fl6.daddr = *daddr;
    fl6.flowi6_mark = ipc6.sockc.mark;
    fl6.flowi6_uid = sk->sk_uid;
    fl6.uli.icmpt.type = user_icmph.icmp6_type;
    fl6.uli.icmpt.code = user_icmph.icmp6_code;
    // The traffic class shares one word with the 20-bit flow label, so the two are merged before
    // the route lookup. A negative class means none was given.
    if (ipc6.tclass >= 0)
        fl6.flowlabel = ip6_make_flowinfo(unsigned(ipc6.tclass), fl6.flowlabel);

    // On success this holds a reference to the route, so every path from here on must reach the
    // dst_release below. An error pointer holds nothing to release.
    dst = ip6_sk_dst_lookup_flow(sk, &fl6, daddr, false);
    if (IS_ERR(dst))
        return int(PTR_ERR(dst));

    // A negative hop limit means neither the socket nor the message set one; the default depends
    // on the route, so it can be read only after the lookup.
    if (ipc6.hlimit < 0)
        ipc6.hlimit = s16(ip6_sk_dst_hoplimit(np, &fl6, dst));

    pfh.icmph.type = user_icmph.icmp6_type;
    pfh.icmph.code = user_icmph.icmp6_code;
    pfh.icmph.checksum = 0;
    {
        // The identifier is the socket's, whatever the caller wrote; the sequence is the caller's.
        u16 id = inet->inet_sport;
        u16 seq = icmp6_sequence(&user_icmph);
        u32 un;
        // Copying bytes keeps both halves in the order they are stored: identifier bytes 12 34 and
        // sequence bytes 00 07 give 12 34 00 07 on any machine.
        memcpy(&un, &id, 2);
        memcpy(reinterpret_cast<u8 *>(&un) + 2, &seq, 2);
        pfh.icmph.un = un;
    }
    pfh.msg = msg;
    pfh.wcheck = 0;
    pfh.family = AF_INET6;

    // Held from the append to the push or flush, so that another sender on this socket can't mix
    // its data into the pending datagram.
    lock_sock(sk);
    // Ping sends never wait for buffer space.
    err = ip6_append_data(sk, ping_getfrag, &pfh, len, sizeof(icmp6hdr), &ipc6, &fl6,
                          container_of(dst, rt6_info, dst), MSG_DONTWAIT);
    if (err) {
        // The counter needs the route's device, so the route is released only after this. The
        // flush drops whatever was queued before the append failed, or it would stay on the socket
        // for the next send.
        icmp6_count(sock_net(sk), ip6_dst_idev(dst), ICMP6_MIB_OUTERRORS);
        ip6_flush_pending_frames(sk);
    } else {
        // The output counters are kept as the datagram is built.
        icmp6hdr h;
        // The shared send state keeps the header in its own type, so it is copied as raw bytes;
        // this relies on both types having the same layout.
        memcpy(&h, &pfh.icmph, sizeof(h));
        err = icmpv6_push_pending_frames(sk, &fl6, &h, int(len));
    }
    release_sock(sk);
    dst_release(dst);
    if (err)
        return err;
    return int(len);
}

// A ping socket's port is its echo identifier, so get_port picks an identifier, and giving it back
// is the same work as unhashing.
constinit proto pingv6_prot = {
    .close = ping_close,
    .pre_connect = ping_v6_pre_connect,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .sendmsg = ping_v6_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .put_port = ping_unhash,
    .inuse_idx = PROTO_INUSE_NR,
    .obj_size = sizeof(ping6_sock),
    .ipv6_pinfo_offset = offsetof(ping6_sock, inet6),
    .name = "PINGv6",
};

// Makes a datagram socket with protocol IPPROTO_ICMPV6 use pingv6_prot.
static constinit inet_protosw pingv6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_ICMPV6,
    .prot = &pingv6_prot,
    .ops = &inet6_sockraw_ops,
    .flags = INET_PROTOSW_REUSE,
};

// ---- the IPv6 operations of the shared code --------------------------------------------------

static int pingv6_chk_addr(net *net, const void *addr, const void *dev, int strict)
{
    return ipv6_chk_addr(net, static_cast<const in6_addr *>(addr), static_cast<const net_device *>(dev), strict);
}

static void pingv6_icmp_error(sock *sk, skbuff *skb, int err, u16 port, u32 info, u8 *payload)
{
    // The port is already in network order; the braces only give it the type, with no byte swap.
    ipv6_icmp_error(sk, skb, err, be16{port}, info, payload);
}

// The shared code reaches these functions through pingv6_ops, which points here between
// pingv6_init and pingv6_exit.
static const ping_ipv6_hooks pingv6_hooks = {
    .ipv6_recv_error = ipv6_recv_error,
    .ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl,
    .ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl,
    .icmpv6_err_convert = icmpv6_err_convert,
    .ipv6_icmp_error = pingv6_icmp_error,
    .ipv6_chk_addr = pingv6_chk_addr,
};

// ---- /proc/net/icmp6 ----------------------------------------------------------------------------

static void *ping_v6_seq_start(seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET6); }

static int ping_v6_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    auto *sk = static_cast<sock *>(v);
    // The iterator state is the private area whose size is given to proc_create_seq_private; its
    // current bucket is printed as the line's slot number.
    int bucket = static_cast<ping_iter_state *>(seq->private_)->bucket;
    u16 srcp = be16_to_cpu(be16{inet_sk(sk)->inet_sport});
    u16 destp = be16_to_cpu(be16{inet_dport(sk)});
    __ip6_dgram_sock_seq_show(seq, sk, srcp, destp, int(sk_rmem_alloc_get(sk)), bucket);
    return 0;
}

static constexpr seq_operations ping_v6_seq_ops = {
    .start = ping_v6_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v6_seq_show,
};

static int ping_v6_proc_init_net(net *n)
{
    if (!proc_create_seq_private("icmp6", 0444, n->proc_net, &ping_v6_seq_ops, sizeof(ping_iter_state), n))
        return -ENOMEM;
    return 0;
}

static void ping_v6_proc_exit_net(net *n) { remove_proc_entry("icmp6", n->proc_net); }

static constinit pernet_operations ping_v6_net_ops = {
    .list = {},
    .init = ping_v6_proc_init_net,
    .pre_exit = nullptr,
    .exit = ping_v6_proc_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// The hooks are set before the protocol is registered, because sockets can be created from that
// moment and the shared code will call through pingv6_ops.
int pingv6_init()
{
    int ret = register_pernet_subsys(&ping_v6_net_ops);
    if (ret)
        return ret;
    pingv6_ops = &pingv6_hooks;
    ret = inet6_register_protosw(&pingv6_protosw);
    if (ret) {
        // Back to the dummy hooks rather than null, so that the shared code still has functions to
        // call.
        pingv6_ops = &ping_ipv6_dummy_hooks;
        unregister_pernet_subsys(&ping_v6_net_ops);
    }
    return ret;
}

void pingv6_exit()
{
    pingv6_ops = &ping_ipv6_dummy_hooks;
    unregister_pernet_subsys(&ping_v6_net_ops);
    inet6_unregister_protosw(&pingv6_protosw);
}

} // namespace vorel

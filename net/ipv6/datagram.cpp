// The IPv6 datagram-socket services UDP, raw and ping share: connecting (an IPv4-mapped peer falls
// back to the IPv4 connect), refreshing the cached route, the control messages of a send, the
// ancillary data of a received datagram, the error queue (ICMPv6 errors, local errors, path-MTU
// notices) and the common line of the IPv6 datagram /proc tables.
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/icmp.h>
#include <vorel/addrconf.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/random.h>
#include <vorel/scm.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock_reuseport.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/uidgid.h>
#include <uapi/vorel/errqueue.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/socket.h>

namespace vorel {

constexpr int IPV6_RECVERR_CMSG = 25; // the extended error record of an error-queue read

// Seeds one send with the socket's defaults, which control messages may then override. READ_ONCE
// loads each field once, as it may be changed by another thread meanwhile.
void ipcm6_init_sk(ipv6_send_params *ipc6, sock *sk)
{
    ipcm6_init(ipc6);
    ipc6->sockc.mark = READ_ONCE(sk->sk_mark);
    ipc6->sockc.priority = READ_ONCE(sk->sk_priority);
    ipc6->sockc.tsflags = READ_ONCE(sk->sk_tsflags);
}

// ---- connect -------------------------------------------------------------------------------------

// Whether the sock's flow label may be sent: with exclusive labels only one the sock leased.
static bool ip6_flowlabel_allowed(sock *sk)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    // Without a label there is nothing to lease, so no lookup is made.
    if (!(np->flow_label & IPV6_FLOWLABEL_MASK_NET()))
        return true;
    ipv6_flow_label *fl = fl6_sock_lookup(sk, np->flow_label);
    if (IS_ERR(fl))
        return false;
    // The answer is all that matters here, so the lookup's result is released at once.
    fl6_sock_release(fl);
    return true;
}

// Looks up the route to the peer stored in the socket and caches it there. With fix_sk_saddr, as
// on connect, unset local addresses are filled from the source the lookup chose; a mere refresh
// passes false and leaves them alone. On failure the addresses and the cached route stay as they
// were.
int ip6_datagram_dst_update(sock *sk, bool fix_sk_saddr)
{
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    in6_addr *final_p, final;
    flowi6 fl6 = {};
    dst_entry *dst;
    int oif;

    if (inet_test_bit(inet, INET_FLAGS_SNDFLOW) && !ip6_flowlabel_allowed(sk))
        return -EINVAL;

    fl6.flowi6_proto = u8(sk->sk_protocol);
    fl6.daddr = sk_v6_daddr(sk);
    fl6.saddr = np->saddr;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = inet_dport(sk);
    fl6.uli.ports.sport = inet->inet_sport;
    fl6.flowlabel = ip6_make_flowinfo(np->tclass, np->flow_label);
    fl6.flowi6_uid = sk->sk_uid;
    // The bound device wins, then the sticky packet-info index, then the multicast or unicast
    // default. An unbound socket with sticky index 3 and ucast_oif 5 sends through 3.
    oif = sk->sk_bound_dev_if;
    if (!oif)
        oif = np->sticky_pktinfo.ipi6_ifindex;
    if (!oif)
        oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_oif : np->ucast_oif;
    fl6.flowi6_oif = oif;

    rcu_read_lock();
    ipv6_tx_options *opt = rcu_dereference(np->opt);
    // A routing header makes its first segment the first hop.
    final_p = fl6_update_dst(&fl6, opt, &final);
    // The options may be freed after this, but final_p can still be used below, as the final
    // address is kept in a local variable.
    rcu_read_unlock();

    dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
    if (IS_ERR(dst))
        return int(PTR_ERR(dst));

    // The two addresses are tested separately: a bound socket keeps its receive address, and a
    // source already set is not replaced.
    if (fix_sk_saddr) {
        if (ipv6_addr_any(&np->saddr))
            np->saddr = fl6.saddr;
        if (ipv6_addr_any(&sk_v6_rcv_saddr(sk))) {
            sk_v6_rcv_saddr(sk) = fl6.saddr;
            inet_rcv_saddr(sk) = cpu_to_be32(0x7f000006u).raw;
            // The receive address has just changed, so a protocol that hashes sockets by it must
            // move this one to its new place.
            if (sk->sk_prot->rehash)
                sk->sk_prot->rehash(sk);
        }
    }
    ip6_sk_dst_store_flow(sk, dst, &fl6);
    return 0;
}

// Refreshes the cached route if it has gone stale. An IPv4-mapped peer is left out, as its route
// is not an IPv6 one.
void ip6_datagram_release_cb(sock *sk)
{
    if (ipv6_addr_v4mapped(&sk_v6_daddr(sk)))
        return;
    rcu_read_lock();
    dst_entry *dst = sk->sk_dst_cache;
    ipv6_sock_info *np = inet6_sk(sk);
    // Nothing is done without a cached route, with one not marked obsolete, or with one whose
    // check accepts the stored cookie.
    if (!dst || !dst->obsolete || (dst->ops->check && dst->ops->check(dst, np->dst_cookie))) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    // The result is dropped: if the lookup fails the old entry stays cached.
    ip6_datagram_dst_update(sk, false);
}

// After an IPv4 connect: the IPv6 view of the sock's addresses.
static void ip6_datagram_v4mapped_done(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    ipv6_addr_set_v4mapped(inet_daddr(sk), &sk_v6_daddr(sk));
    // Both the IPv6 and the mapped IPv4 wildcard count as unset; an address that was bound
    // explicitly is kept.
    if (ipv6_addr_any_or_v4any(&np->saddr))
        ipv6_addr_set_v4mapped(inet_sk(sk)->inet_saddr, &np->saddr);
    if (ipv6_addr_any_or_v4any(&sk_v6_rcv_saddr(sk))) {
        ipv6_addr_set_v4mapped(inet_rcv_saddr(sk), &sk_v6_rcv_saddr(sk));
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
}

// The caller must hold the socket lock; ip6_datagram_connect takes it. A plain IPv4 peer and an
// IPv4-mapped one both go through the IPv4 connect and meet again at ipv4_connected, while a
// native IPv6 peer gets its scope checked and its route looked up here.
int __ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
    auto *usin = reinterpret_cast<sockaddr_in6 *>(uaddr);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    in6_addr old_daddr;
    u32 old_fl6_flowlabel;
    u16 old_dport;
    int addr_type;
    int err;

    if (usin->sin6_family == AF_INET) {
        if (ipv6_only_sock(sk))
            return -EAFNOSUPPORT;
        err = __ip4_datagram_connect(sk, uaddr, addr_len);
        goto ipv4_connected;
    }
    // An address that ends before the scope id, 24 bytes long, is still accepted; the scope id is
    // read further down only if the length covers it.
    if (addr_len < int(offsetof(sockaddr_in6, sin6_scope_id)))
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    if (inet_test_bit(inet, INET_FLAGS_SNDFLOW))
        np->flow_label = usin->sin6_flowinfo & IPV6_FLOWINFO_MASK_NET();

    if (ipv6_addr_any(&usin->sin6_addr)) {
        // :: means this host.
        if (ipv6_addr_v4mapped(&sk_v6_rcv_saddr(sk)))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001u).raw, &usin->sin6_addr);
        else
            usin->sin6_addr = in6addr_loopback;
    }
    addr_type = ipv6_addr_type(&usin->sin6_addr);

    if (addr_type & IPV6_ADDR_MAPPED) {
        if (ipv6_only_sock(sk))
            return -ENETUNREACH;
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr = ipv6_addr_v4(&usin->sin6_addr);
        sin.sin_port = usin->sin6_port;
        err = __ip4_datagram_connect(sk, reinterpret_cast<sockaddr *>(&sin), int(sizeof(sin)));
        goto ipv4_connected;
    }

    if (__ipv6_addr_needs_scope_id(addr_type)) {
        if (addr_len >= int(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
            // A socket already bound to a device cannot reach a link address on another one.
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != int(usin->sin6_scope_id))
                return -EINVAL;
            sk->sk_bound_dev_if = int(usin->sin6_scope_id);
        }
        // A multicast peer may fall back on the socket's multicast device; a unicast link address
        // has no such fallback.
        if (!sk->sk_bound_dev_if && (addr_type & IPV6_ADDR_MULTICAST))
            sk->sk_bound_dev_if = np->mcast_oif;
        // A link address names no link without a device.
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    old_daddr = sk_v6_daddr(sk);
    old_fl6_flowlabel = np->flow_label;
    old_dport = inet_dport(sk);

    sk_v6_daddr(sk) = usin->sin6_addr;
    np->flow_label = usin->sin6_flowinfo & IPV6_FLOWINFO_MASK_NET();
    if (!inet_test_bit(inet, INET_FLAGS_SNDFLOW))
        np->flow_label = 0;
    inet_dport(sk) = usin->sin6_port;

    // The lookup reads the peer from the socket, which is why the address and port are stored
    // before it and not after it succeeds.
    err = ip6_datagram_dst_update(sk, true);
    if (err) {
        // A failed lookup leaves the old peer in place.
        sk_v6_daddr(sk) = old_daddr;
        np->flow_label = old_fl6_flowlabel;
        inet_dport(sk) = old_dport;
        return err;
    }
    // Marks the reuseport group as holding a connected socket, so that choosing a socket in it can
    // take this into account.
    reuseport_has_conns_set(sk);
    sk->sk_state = TCP_ESTABLISHED;
    {
        u32 h;
        // Zero is drawn again, so the stored hash is always nonzero.
        do
            h = get_random_u32();
        while (!h);
        WRITE_ONCE(sk->sk_txhash, h);
    }
    return 0;

ipv4_connected:
    // Both IPv4 paths arrive here with the result of the IPv4 connect; the mapped addresses are
    // written only if it succeeded.
    if (err)
        return err;
    ip6_datagram_v4mapped_done(sk);
    return 0;
}

int ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
    lock_sock(sk);
    int res = __ip6_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return res;
}

// For sockets that must not fall back to IPv4 by family: AF_INET is refused before the shared path
// can accept it. The length is tested first, as the family field must be there before it is read.
int ip6_datagram_connect_v6_only(sock *sk, sockaddr *uaddr, int addr_len)
{
    if (addr_len < int(sizeof(uaddr->sa_family)))
        return -EINVAL;
    if (uaddr->sa_family != AF_INET6)
        return -EAFNOSUPPORT;
    return ip6_datagram_connect(sk, uaddr, addr_len);
}

// ---- control messages of a send ------------------------------------------------------------------------

// The extension-header block of a control message: its length, or 0 when it does not fit.
static unsigned int cmsg_exthdr_len(const cmsghdr *cmsg)
{
    // Callers have already checked that the message holds at least an option header, so the
    // subtraction cannot wrap.
    unsigned int datalen = cmsg->cmsg_len - unsigned(CMSG_LEN(0));
    if (datalen < sizeof(ipv6_opt_hdr))
        return 0;
    auto *hdr = reinterpret_cast<const ipv6_opt_hdr *>(CMSG_DATA(cmsg));
    // The header states its own length in units of 8 bytes beyond the first 8. A length byte of 1
    // means 16 bytes, so a message with 12 bytes of data yields 0 here.
    unsigned int len = ipv6_optlen(hdr);
    return len > datalen ? 0 : len;
}

// Walks the control buffer and applies each message to fl6, to ipc6 or to the options behind it.
// Messages of levels other than SOL_SOCKET and SOL_IPV6 are skipped, but an unknown SOL_IPV6 type
// is an error. An error stops the walk with earlier messages already applied, so the caller must
// give up the send.
int ip6_datagram_send_ctl(net *net, sock *sk, msghdr *msg, flowi6 *fl6, ipv6_send_params *ipc6)
{
    ipv6_tx_options *opt = ipc6->opt;
    auto *base = static_cast<u8 *>(msg->msg_control);
    size_t total = msg->msg_controllen;
    size_t at = 0;
    int err = 0;

    // at never exceeds total here, so the unsigned subtraction gives the bytes that are left.
    while (total - at >= sizeof(cmsghdr)) {
        auto *cmsg = reinterpret_cast<cmsghdr *>(base + at);
        // A length shorter than the header would stall or misread the walk, and a longer one than
        // the rest would run past the buffer.
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - at)
            return -EINVAL;
        if (cmsg->cmsg_level == SOL_SOCKET) {
            err = __sock_cmsg_send(sk, cmsg, &ipc6->sockc);
            if (err)
                return err;
            goto next;
        }
        if (cmsg->cmsg_level != SOL_IPV6)
            goto next;

        switch (cmsg->cmsg_type) {
        case IPV6_PKTINFO:
        case IPV6_2292PKTINFO: {
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo)))
                return -EINVAL;
            in6_pktinfo src_info;
            // Copied out because the data in the control buffer need not be aligned for the
            // structure.
            memcpy(&src_info, CMSG_DATA(cmsg), sizeof(src_info));
            if (src_info.ipi6_ifindex) {
                // An interface chosen earlier, by the socket or by a message, may be repeated but
                // not changed.
                if (fl6->flowi6_oif && src_info.ipi6_ifindex != fl6->flowi6_oif)
                    return -EINVAL;
                fl6->flowi6_oif = src_info.ipi6_ifindex;
            }
            int addr_type = __ipv6_addr_type(&src_info.ipi6_addr);
            rcu_read_lock();
            net_device *dev = nullptr;
            if (fl6->flowi6_oif) {
                dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
                if (!dev) {
                    rcu_read_unlock();
                    return -ENODEV;
                }
            } else if (addr_type & IPV6_ADDR_LINKLOCAL) {
                rcu_read_unlock();
                return -EINVAL;
            }
            // The unspecified address means that just the interface was given, so the source is
            // left as it is.
            if (addr_type != IPV6_ADDR_ANY) {
                // The scope sits in bits 16 to 23 of the type. An address of link-local scope or
                // narrower must belong to the chosen device; a wider one may be on any device of
                // the namespace.
                int strict = ((addr_type >> 16) & 0xff) <= IPV6_ADDR_SCOPE_LINKLOCAL;
                if (!ipv6_can_nonlocal_bind(net, inet_sk(sk)) &&
                    !ipv6_chk_addr_and_flags(net, &src_info.ipi6_addr, strict ? dev : nullptr, !strict, 0,
                                             IFA_F_TENTATIVE)) {
                    // Stored and returned after the unlock, so the RCU read section is closed on
                    // this path too.
                    err = -EINVAL;
                } else {
                    fl6->saddr = src_info.ipi6_addr;
                }
            }
            rcu_read_unlock();
            if (err)
                return err;
            break;
        }
        case IPV6_FLOWINFO: {
            if (cmsg->cmsg_len < CMSG_LEN(4))
                return -EINVAL;
            u32 info;
            memcpy(&info, CMSG_DATA(cmsg), 4);
            if (fl6->flowlabel & IPV6_FLOWINFO_MASK_NET()) {
                if ((fl6->flowlabel ^ info) & ~IPV6_FLOWINFO_MASK_NET())
                    return -EINVAL;
            }
            fl6->flowlabel = IPV6_FLOWINFO_MASK_NET() & info;
            break;
        }
        case IPV6_2292HOPOPTS:
        case IPV6_HOPOPTS: {
            // A second hop-by-hop block is refused, also when the options passed in already have
            // one.
            if (opt->hopopt || cmsg->cmsg_len < CMSG_LEN(sizeof(ipv6_opt_hdr)))
                return -EINVAL;
            unsigned int len = cmsg_exthdr_len(cmsg);
            if (!len)
                return -EINVAL;
            // Extension headers from a sender need CAP_NET_RAW over the network namespace.
            if (!ns_capable(net->owner_user_ns, CAP_NET_RAW))
                return -EPERM;
            opt->opt_nflen = u16(opt->opt_nflen + len);
            // The pointer leads into the control buffer and no copy is made, so the buffer must
            // stay in place until the packet is built.
            opt->hopopt = reinterpret_cast<ipv6_opt_hdr *>(CMSG_DATA(cmsg));
            break;
        }
        case IPV6_2292DSTOPTS: {
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(ipv6_opt_hdr)))
                return -EINVAL;
            unsigned int len = cmsg_exthdr_len(cmsg);
            if (!len)
                return -EINVAL;
            if (!ns_capable(net->owner_user_ns, CAP_NET_RAW))
                return -EPERM;
            if (opt->dst1opt)
                return -EINVAL;
            // opt_flen sums the headers of the fragmentable part, while opt_nflen covers those
            // repeated in front of every fragment.
            opt->opt_flen = u16(opt->opt_flen + len);
            opt->dst1opt = reinterpret_cast<ipv6_opt_hdr *>(CMSG_DATA(cmsg));
            break;
        }
        case IPV6_DSTOPTS:
        case IPV6_RTHDRDSTOPTS: {
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(ipv6_opt_hdr)))
                return -EINVAL;
            unsigned int len = cmsg_exthdr_len(cmsg);
            if (!len)
                return -EINVAL;
            if (!ns_capable(net->owner_user_ns, CAP_NET_RAW))
                return -EPERM;
            auto *hdr = reinterpret_cast<ipv6_opt_hdr *>(CMSG_DATA(cmsg));
            if (cmsg->cmsg_type == IPV6_DSTOPTS) {
                // A later block replaces the earlier one, whose length must come out first: 16
                // bytes followed by 24 leaves 24 counted, not 40. The old form above refuses a
                // second block instead.
                if (opt->dst1opt)
                    opt->opt_flen = u16(opt->opt_flen - ipv6_optlen(opt->dst1opt));
                opt->opt_flen = u16(opt->opt_flen + len);
                opt->dst1opt = hdr;
            } else {
                // The same replacement, but these options precede a routing header and so count as
                // unfragmentable.
                if (opt->dst0opt)
                    opt->opt_nflen = u16(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
                opt->opt_nflen = u16(opt->opt_nflen + len);
                opt->dst0opt = hdr;
            }
            break;
        }
        case IPV6_2292RTHDR:
        case IPV6_RTHDR:
            // No routing-header type is accepted from senders.
            return -EINVAL;
        case IPV6_2292HOPLIMIT:
        case IPV6_HOPLIMIT: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                return -EINVAL;
            int v;
            memcpy(&v, CMSG_DATA(cmsg), sizeof(int));
            // Besides the 0 to 255 that fit the header field, -1 is accepted, which is why the
            // value is kept in a signed 16-bit field.
            if (v < -1 || v > 0xff)
                return -EINVAL;
            ipc6->hlimit = s16(v);
            break;
        }
        case IPV6_TCLASS: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                return -EINVAL;
            int tc;
            memcpy(&tc, CMSG_DATA(cmsg), sizeof(int));
            if (tc < -1 || tc > 0xff)
                return -EINVAL;
            ipc6->tclass = s16(tc);
            break;
        }
        case IPV6_DONTFRAG: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                return -EINVAL;
            int df;
            memcpy(&df, CMSG_DATA(cmsg), sizeof(int));
            if (df < 0 || df > 1)
                return -EINVAL;
            ipc6->dontfrag = s8(df);
            break;
        }
        default:
            return -EINVAL;
        }
    next:
        // The next message starts at an aligned offset. The last one may lack its padding, which
        // carries at past total; the test below stops before total - at could wrap.
        at += CMSG_ALIGN(cmsg->cmsg_len);
        if (at > total)
            break;
    }
    return 0;
}

// ---- ancillary data of a read -----------------------------------------------------------------------------

void ip6_datagram_recv_common_ctl(sock *sk, msghdr *msg, skbuff *skb)
{
    // This part also works for IPv4 packets received on an IPv6 socket: their destination is
    // reported in mapped form and the interface comes from the IPv4 control block.
    ipv6_sock_info *np = inet6_sk(sk);
    bool is_ipv6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
    if (np->rxopt & RXOPT_RXINFO) {
        in6_pktinfo src_info;
        if (is_ipv6) {
            src_info.ipi6_ifindex = IP6CB(skb)->in_ifindex;
            src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
        } else {
            src_info.ipi6_ifindex = IPCB(skb)->iif;
            ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
        }
        // A negative interface index suppresses the message.
        if (src_info.ipi6_ifindex >= 0)
            put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, int(sizeof(src_info)), &src_info);
    }
}

// An extension header at off of the packet data, when it lies wholly inside it.
static const u8 *ip6_exthdr_at(const skbuff *skb, unsigned int off, unsigned int *len, bool auth)
{
    const u8 *nh = skb_network_header(skb);
    // Counts the linear data alone, up to the tail pointer; headers beyond it are treated as
    // absent.
    unsigned int avail = unsigned(skb_tail_pointer(skb) - nh);
    // Two bytes are needed before the length byte can be read.
    if (off + 2 > avail)
        return nullptr;
    // An authentication header counts its length in 4-byte units less two, the others in 8-byte
    // units less one. A length byte of 4 thus means 24 bytes for the former and 40 for the latter.
    const auto *h = reinterpret_cast<const ipv6_opt_hdr *>(nh + off);
    *len = auth ? ipv6_authlen(h) : ipv6_optlen(h);
    if (off + *len > avail)
        return nullptr;
    return nh + off;
}

// Reads the packet's IPv6 header, so it must not be used for an IPv4 packet. Each item is
// delivered only if the socket asked for it; the newer forms come first, then the old ones under
// their own type numbers.
void ip6_datagram_recv_specific_ctl(sock *sk, msghdr *msg, skbuff *skb)
{
    ipv6_sock_info *np = inet6_sk(sk);
    inet6_skb_cb *opt = IP6CB(skb);
    u8 *nh = skb_network_header(skb);
    unsigned int avail = unsigned(skb_tail_pointer(skb) - nh);
    unsigned int len;

    if (np->rxopt & RXOPT_RXHLIM) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
    }
    if (np->rxopt & RXOPT_RXTCLASS) {
        int tclass = ipv6_get_dsfield(ipv6_hdr(skb));
        put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
    }
    // A flow information of zero is not reported, so a reader must take its absence as zero.
    if ((np->rxopt & RXOPT_RXFLOW) && ip6_flowinfo(ipv6_hdr(skb))) {
        u32 flowinfo = ip6_flowinfo(ipv6_hdr(skb));
        put_cmsg(msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
    }
    if ((np->rxopt & RXOPT_HOPOPTS) && (opt->cb_flags & IP6SKB_HOPBYHOP)) {
        // A hop-by-hop header can only follow the fixed header directly, so no walk is needed to
        // find it.
        if (const u8 *h = ip6_exthdr_at(skb, sizeof(ipv6hdr), &len, false))
            put_cmsg(msg, SOL_IPV6, IPV6_HOPOPTS, int(len), h);
    }
    if (opt->lastopt_off && (np->rxopt & (RXOPT_DSTOPTS | RXOPT_SRCRT))) {
        // Walk the headers from the fixed header up to the last option header.
        unsigned int off = sizeof(ipv6hdr);
        u8 nexthdr = ipv6_hdr(skb)->nexthdr;
        // lastopt_off is where the last header of interest starts, so the bound is inclusive. With
        // destination options of 8 bytes at 40 and a routing header at 48, the walk visits 40 and
        // 48 and then stops.
        while (off <= opt->lastopt_off) {
            if (off + 2 > avail)
                return;
            const u8 *h = ip6_exthdr_at(skb, off, &len, nexthdr == NEXTHDR_AUTH);
            // A header that does not fit ends the function, so the old forms and the items after
            // them are not delivered either.
            if (!h)
                return;
            if (nexthdr == NEXTHDR_DEST && (np->rxopt & RXOPT_DSTOPTS))
                put_cmsg(msg, SOL_IPV6, IPV6_DSTOPTS, int(len), h);
            else if (nexthdr == NEXTHDR_ROUTING && (np->rxopt & RXOPT_SRCRT))
                put_cmsg(msg, SOL_IPV6, IPV6_RTHDR, int(len), h);
            else if (nexthdr != NEXTHDR_DEST && nexthdr != NEXTHDR_ROUTING && nexthdr != NEXTHDR_AUTH &&
                     nexthdr != NEXTHDR_HOP)
                break;
            // The first byte of a header names the type of the one after it, so it is read before
            // moving on.
            nexthdr = h[0];
            off += len;
        }
    }

    // The old forms.
    if (np->rxopt & RXOPT_RXOINFO) {
        in6_pktinfo src_info;
        src_info.ipi6_ifindex = opt->in_ifindex;
        src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
        put_cmsg(msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
    }
    if (np->rxopt & RXOPT_RXOHLIM) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
    }
    if ((np->rxopt & RXOPT_OHOPOPTS) && (opt->cb_flags & IP6SKB_HOPBYHOP)) {
        if (const u8 *h = ip6_exthdr_at(skb, sizeof(ipv6hdr), &len, false))
            put_cmsg(msg, SOL_IPV6, IPV6_2292HOPOPTS, int(len), h);
    }
    // The old forms take their offsets from the control block and need no walk. An offset of 0
    // means the header is absent, as the fixed header is there.
    if (opt->dstopt0_off && (np->rxopt & RXOPT_ODSTOPTS)) {
        if (const u8 *h = ip6_exthdr_at(skb, opt->dstopt0_off, &len, false))
            put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, int(len), h);
    }
    if (opt->rthdr_off && (np->rxopt & RXOPT_OSRCRT)) {
        if (const u8 *h = ip6_exthdr_at(skb, opt->rthdr_off, &len, false))
            put_cmsg(msg, SOL_IPV6, IPV6_2292RTHDR, int(len), h);
    }
    // Destination options may occur both before and after a routing header, so one packet can
    // yield two messages of this type.
    if (opt->dstopt1_off && (np->rxopt & RXOPT_ODSTOPTS)) {
        if (const u8 *h = ip6_exthdr_at(skb, opt->dstopt1_off, &len, false))
            put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, int(len), h);
    }
    if (np->rxopt & RXOPT_RXORIGDSTADDR) {
        sockaddr_in6 sin6 = {};
        u16 ports[2];
        // The first four transport bytes are the source and destination ports, so p[1] is the
        // original destination port. They are copied into ports if not contiguous, and a packet
        // too short for them gives no message.
        const u16 *p = static_cast<const u16 *>(skb_header_pointer(skb, int(skb_transport_offset(skb)), 4, ports));
        if (p) {
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = ipv6_hdr(skb)->daddr;
            sin6.sin6_port = p[1];
            sin6.sin6_flowinfo = 0;
            sin6.sin6_scope_id = ipv6_iface_scope_id(&ipv6_hdr(skb)->daddr, opt->in_ifindex);
            put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin6), &sin6);
        }
    }
    if ((np->rxopt & RXOPT_RECVFRAGSIZE) && opt->max_frag_size) {
        int val = opt->max_frag_size;
        put_cmsg(msg, SOL_IPV6, IPV6_RECVFRAGSIZE, sizeof(val), &val);
    }
}

// For IPv6 packets; a caller that may also hold an IPv4 packet uses the common half alone.
void ip6_datagram_recv_ctl(sock *sk, msghdr *msg, skbuff *skb)
{
    ip6_datagram_recv_common_ctl(sk, msg, skb);
    ip6_datagram_recv_specific_ctl(sk, msg, skb);
}

// ---- the error queue ------------------------------------------------------------------------------------------

void ipv6_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload)
{
    // Taken from the original buffer but valid after the clone as well, because a clone shares the
    // packet data.
    const u8 *icmph = skb_transport_header(skb);
    if (!inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6))
        return;
    // The clone has its own control block, so the error record can be written there without
    // touching the caller's buffer, which stays the caller's.
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = u32(err);
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
    serr->ee.ee_type = icmph[0];
    serr->ee.ee_code = icmph[1];
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    // The quoted header's destination address.
    serr->addr_offset = u16(icmph + 8 + offsetof(ipv6hdr, daddr) - skb_network_header(skb));
    serr->port = port;
    serr->opt_stats = 0;
    // What remains as data is the payload the socket had sent; the headers before it stay
    // reachable through their offsets.
    skb_pull(skb, unsigned(payload - skb->data));
    if (inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6_RFC4884) && (icmph[0] == ICMPV6_DEST_UNREACH ||
                                                                    icmph[0] == ICMPV6_TIME_EXCEED))
        ip_icmp_error_rfc4884(skb, reinterpret_cast<sock_ee_data_rfc4884 *>(&serr->ee.ee_data), 8, icmph[4] * 8);
    // A nonzero result means the queue did not take the buffer, so it is freed here.
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ipv6_local_error(sock *sk, int err, flowi6 *fl6, u32 info)
{
    if (!inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6))
        return;
    // There is no received packet to quote, so an IPv6 header is made up to carry the destination
    // for ipv6_recv_error.
    skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb_put(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *iph = ipv6_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    // Version 6 in the upper four bits, with a traffic class of zero.
    iph->vtc = 0x60;
    iph->daddr = fl6->daddr;

    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = u32(err);
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_type = 0;
    serr->ee.ee_code = 0;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    serr->addr_offset = u16(offsetof(ipv6hdr, daddr));
    serr->port = be16{fl6->uli.ports.dport};
    serr->opt_stats = 0;
    // Leaves the data empty, so a reader gets no payload, while the address is still found through
    // the network header.
    skb_pull(skb, skb_tail_pointer(skb) - skb->data);
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ipv6_local_rxpmtu(sock *sk, flowi6 *fl6, u32 mtu)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!(np->rxopt & RXOPT_RXPMTU))
        return;
    skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *iph = ipv6_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->vtc = 0x60;
    iph->daddr = fl6->daddr;

    // The notice travels in the buffer's control block, which the assertion below proves large
    // enough.
    auto *mtu_info = reinterpret_cast<ip6_mtuinfo *>(skb->cb);
    static_assert(sizeof(ip6_mtuinfo) <= sizeof(skbuff::cb));
    memset(mtu_info, 0, sizeof(*mtu_info));
    mtu_info->ip6m_addr.sin6_family = AF_INET6;
    mtu_info->ip6m_addr.sin6_addr = iph->daddr;
    mtu_info->ip6m_addr.sin6_scope_id = u32(fl6->flowi6_oif);
    mtu_info->ip6m_mtu = mtu;

    // The notice's data is the header naming the path's destination.
    skb_reset_transport_header(skb);
    // The socket has room for one notice: a newer one replaces an unread older one, which is then
    // freed. The atomic exchange gives each buffer exactly one owner, even against
    // ipv6_recv_rxpmtu running at the same time.
    skb = xchg(&np->rxpmtu, skb);
    kfree_skb(skb);
}

int ipv6_recv_error(sock *sk, msghdr *msg, int len, int *addr_len)
{
    // Takes the entry off the queue for good: if the copy below fails the error is lost rather
    // than offered again.
    skbuff *skb = sock_dequeue_err_skb(sk);
    if (!skb)
        return -EAGAIN;
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    int copied = int(skb->len);
    // Data that does not fit is cut off and flagged. With 100 bytes queued and room for 60, the
    // call returns 60 and sets MSG_TRUNC.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    __sock_recv_timestamp(msg, sk, skb);

    auto *sin = static_cast<sockaddr_in6 *>(msg->msg_name);
    // Timestamp and zerocopy records come from no failing peer, so no name is given and addr_len
    // is left untouched.
    if (sin && serr->ee.ee_origin != SO_EE_ORIGIN_TIMESTAMPING && serr->ee.ee_origin != SO_EE_ORIGIN_ZEROCOPY) {
        const u8 *nh = skb_network_header(skb);
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6;
        sin->sin6_port = serr->port.raw;
        // addr_offset points at an address of 16 bytes or, for an IPv4 packet, of 4, so the
        // protocol decides how much is read.
        if (skb->protocol == cpu_to_be16(ETH_P_IPV6)) {
            memcpy(&sin->sin6_addr, nh + serr->addr_offset, 16);
            sin->sin6_scope_id = ipv6_iface_scope_id(&sin->sin6_addr, serr->header.iif);
        } else {
            u32 a;
            memcpy(&a, nh + serr->addr_offset, 4);
            ipv6_addr_set_v4mapped(a, &sin->sin6_addr);
        }
        *addr_len = int(sizeof(*sin));
    }

    struct {
        sock_extended_err ee;
        sockaddr_in6 offender;
    } errhdr = {};
    errhdr.ee = serr->ee;
    // The offender is the sender of the ICMPv6 message, often a router on the path, unlike the
    // name above, which is the peer that was addressed. For other origins it stays zero.
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP6 && skb->protocol == cpu_to_be16(ETH_P_IPV6)) {
        errhdr.offender.sin6_family = AF_INET6;
        errhdr.offender.sin6_addr = ipv6_hdr(skb)->saddr;
        errhdr.offender.sin6_scope_id = ipv6_iface_scope_id(&errhdr.offender.sin6_addr, serr->header.iif);
    }
    put_cmsg(msg, SOL_IPV6, IPV6_RECVERR_CMSG, int(sizeof(errhdr)), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return copied;
}

int ipv6_recv_rxpmtu(sock *sk, msghdr *msg, int len, int *addr_len)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // Takes the notice and leaves the slot empty, so a second read gives -EAGAIN until another
    // notice arrives.
    skbuff *skb = xchg(&np->rxpmtu, static_cast<skbuff *>(nullptr));
    if (!skb)
        return -EAGAIN;
    int copied = int(skb->len);
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    // If the copy fails no address or control message is delivered, and the notice is freed all
    // the same.
    if (!err) {
        __sock_recv_timestamp(msg, sk, skb);
        ip6_mtuinfo mtu_info;
        memcpy(&mtu_info, skb->cb, sizeof(mtu_info));
        if (auto *sin = static_cast<sockaddr_in6 *>(msg->msg_name)) {
            sin->sin6_family = AF_INET6;
            sin->sin6_flowinfo = 0;
            sin->sin6_port = 0;
            sin->sin6_scope_id = mtu_info.ip6m_addr.sin6_scope_id;
            sin->sin6_addr = mtu_info.ip6m_addr.sin6_addr;
            *addr_len = int(sizeof(*sin));
        }
        put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, int(sizeof(mtu_info)), &mtu_info);
        err = copied;
    }
    kfree_skb(skb);
    return err;
}

// ---- /proc lines --------------------------------------------------------------------------------------------

// The sock's drops: its own counter, with a raw sock's second one.
static unsigned int ip6_dgram_sock_drops(const sock *sp)
{
    // The sum is unsigned, so a counter that has run past the signed range wraps instead of
    // overflowing.
    unsigned int drops = unsigned(atomic_read(&sp->sk_drops));
    if (sp->sk_prot == &rawv6_prot)
        drops += unsigned(atomic_read(&raw6_sk(sp)->drops));
    return drops;
}

void __ip6_dgram_sock_seq_show(seq_file *seq, sock *sp, u16 srcp, u16 destp, int rqueue, int bucket)
{
    const in6_addr *dest = &sp->__sk_common.skc_v6_daddr;
    const in6_addr *src = &sp->__sk_common.skc_v6_rcv_saddr;
    u32 d[4], s[4];
    // The addresses are printed as four words in host byte order, so on a little-endian machine
    // ::1 appears as 00000000000000000000000001000000.
    memcpy(d, dest, 16);
    memcpy(s, src, 16);
    // The constant zeros fill columns that a datagram socket has no value for, so the line keeps
    // its fixed number of fields for programs that parse it.
    seq_printf(seq, "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %u\n",
               bucket, s[0], s[1], s[2], s[3], unsigned(srcp), d[0], d[1], d[2], d[3], unsigned(destp),
               unsigned(sp->sk_state), unsigned(sk_wmem_alloc_get(sp)), unsigned(rqueue), 0u, 0ul, 0u,
               from_kuid_munged(seq->file->f_cred->user_ns, sp->sk_uid), 0, static_cast<unsigned long long>(sp->sk_ino),
               int(refcount_read(&sp->sk_refcnt)), static_cast<void *>(sp), ip6_dgram_sock_drops(sp));
}

} // namespace vorel

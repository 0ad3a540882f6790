// Raw IPv4 sockets: whole datagrams of one IP protocol.  A raw sock's local port is its
// protocol; the table chains socks by (namespace, protocol).  Local input offers every
// datagram to the raw socks of its protocol before the protocol's handler, ICMP input offers
// errors about their datagrams, and a sock sends either with an IP header built here or with
// the caller's own header (header inclusion).
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/icmp.h>
#include <vorel/inet.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/raw.h>
#include <vorel/route.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/cred.h>
#include <vorel/fs.h>
#include <vorel/uidgid.h>
#include <vorel/sock_ts.h>
#include <vorel/uaccess.h>
#include <vorel/udp.h>
#include <vorel/uio.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/un.h>

namespace vorel {

namespace {


} // namespace

raw_hashinfo raw_v4_hashinfo;

unsigned int raw_hashfunc(const net *net, unsigned int proto)
{
    return (u32(net->hash_salt ^ proto) * 0x61C88647u) >> (32 - RAW_HTABLE_LOG);
}

void raw_hashinfo_init(raw_hashinfo *hashinfo)
{
    spin_lock_init(&hashinfo->lock);
    for (hlist_head &h : hashinfo->ht)
        INIT_HLIST_HEAD(&h);
}

static raw_hashinfo *raw_table_of(const sock *sk) { return static_cast<raw_hashinfo *>(sk->sk_prot->h); }

int raw_hash_sk(sock *sk)
{
    raw_hashinfo *h = raw_table_of(sk);
    hlist_head *hlist = &h->ht[raw_hashfunc(sock_net(sk), sk->__sk_common.skc_num)];
    spin_lock(&h->lock);
    sock_hold(sk);
    hlist_add_head_rcu(&sk->sk_node, hlist);
    sock_set_flag(sk, SOCK_RCU_FREE);
    spin_unlock(&h->lock);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return 0;
}

void raw_unhash_sk(sock *sk)
{
    raw_hashinfo *h = raw_table_of(sk);
    bool was_hashed = false;
    spin_lock(&h->lock);
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init_rcu(&sk->sk_node);
        was_hashed = true;
    }
    spin_unlock(&h->lock);
    if (was_hashed) {
        __sock_put(sk);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
}

bool raw_v4_match(net *net, const sock *sk, unsigned short num, u32 raddr, u32 laddr, int dif, int sdif)
{
    const sock_common *c = &sk->__sk_common;
    int bound = READ_ONCE(c->skc_bound_dev_if);
    return sock_net(sk) == net && c->skc_num == num && !(c->skc_daddr && c->skc_daddr != raddr) &&
           !(c->skc_rcv_saddr && c->skc_rcv_saddr != laddr) && (!bound || bound == dif || bound == sdif);
}

// ---- delivery -------------------------------------------------------------------------------------

// Whether the sock's ICMP filter blocks the message (an unreadable one is blocked).
static bool raw_icmp_filter_blocks(const sock *sk, const skbuff *skb)
{
    icmphdr buf;
    const auto *hdr = static_cast<const icmphdr *>(skb_header_pointer(skb, int(skb_transport_offset(skb)), sizeof(buf), &buf));
    if (!hdr)
        return true;
    unsigned int type = hdr->type;
    if (type < 32) {
        u32 data = raw_sk(sk)->filter.data;
        return ((1u << type) & data) != 0;
    }
    // Types 32 and above are never filtered.
    return false;
}

static int raw_rcv_skb(sock *sk, skbuff *skb)
{
    ipv4_pktinfo_prepare(sk, skb, true);
    drop_reason reason = sock_queue_rcv_skb_reason(sk, skb);
    if (reason) {
        sk_skb_reason_drop(sk, skb, reason);
        return 1;
    }
    return 0;
}

int raw_rcv(sock *sk, skbuff *skb)
{
    // The reader sees the whole datagram, IP header first.
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    return raw_rcv_skb(sk, skb);
}

int raw_local_deliver(skbuff *skb, int protocol)
{
    net *net = dev_net(skb->dev);
    const iphdr *iph = ip_hdr(skb);
    int dif = skb->iif;
    int sdif = 0;
    int delivered = 0;
    hlist_head *hlist = &raw_v4_hashinfo.ht[raw_hashfunc(net, unsigned(protocol))];

    rcu_read_lock();
    for (hlist_node *n = READ_ONCE(hlist->first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        if (!raw_v4_match(net, sk, u16(protocol), iph->saddr, iph->daddr, dif, sdif))
            continue;
        // A full sock does not count as a receiver.
        if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
            atomic_inc(&raw_sk(sk)->drops);
            continue;
        }
        delivered = 1;
        if ((iph->protocol != IPPROTO_ICMP || !raw_icmp_filter_blocks(sk, skb)) &&
            ip_mc_sf_allow(sk, iph->daddr, iph->saddr, dif, sdif)) {
            skbuff *clone = skb_clone(skb, GFP_ATOMIC);
            if (clone)
                raw_rcv(sk, clone);
        }
    }
    rcu_read_unlock();
    return delivered;
}

// ---- ICMP errors ---------------------------------------------------------------------------------------


static void raw_err(sock *sk, skbuff *skb, u32 info)
{
    inet_sock *inet = inet_sk(sk);
    const icmphdr *icmph = reinterpret_cast<const icmphdr *>(skb_transport_header(skb));
    int type = icmph->type;
    int code = icmph->code;
    bool recverr = inet_test_bit(inet, INET_FLAGS_RECVERR);
    int err = 0;
    bool harderr = false;

    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_sk_update_pmtu(skb, sk, info);
    else if (type == ICMP_REDIRECT) {
        ipv4_sk_redirect(skb, sk);
        return;
    }
    // Only a connected sock, or one that asked, hears of errors.
    if (!recverr && sk->sk_state != TCP_ESTABLISHED)
        return;

    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case 4: // source quench
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        if (code > 15)
            break;
        if (code == ICMP_FRAG_NEEDED) {
            harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
            err = EMSGSIZE;
        } else {
            err = icmp_err_convert[code].errno_val;
            harderr = icmp_err_convert[code].fatal;
        }
        break;
    }

    if (recverr) {
        const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
        u8 *payload = skb->data + iph_ihl(iph) * 4;
        if (inet_test_bit(inet, INET_FLAGS_HDRINCL))
            payload = skb->data;
        ip_icmp_error(sk, skb, err, 0, info, payload);
    }
    if (recverr || harderr) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
    }
}

void raw_icmp_error(skbuff *skb, int protocol, u32 info)
{
    net *net = dev_net(skb->dev);
    int dif = skb->dev->ifindex;
    int sdif = 0;
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    hlist_head *hlist = &raw_v4_hashinfo.ht[raw_hashfunc(net, unsigned(protocol))];
    rcu_read_lock();
    for (hlist_node *n = READ_ONCE(hlist->first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        iph = reinterpret_cast<const iphdr *>(skb->data);
        if (!raw_v4_match(net, sk, u16(iph->protocol), iph->daddr, iph->saddr, dif, sdif))
            continue;
        raw_err(sk, skb, info);
    }
    rcu_read_unlock();
}

// ---- sending --------------------------------------------------------------------------------------------

// What raw_getfrag copies from: the message, with the ICMP type and code already read out of it.
struct raw_frag_vec {
    msghdr *msg;
    union {
        icmphdr icmph;
        char c[1];
    } hdr;
    int hlen;
};

static int raw_probe_proto_opt(raw_frag_vec *rfv, flowi4 *fl4)
{
    if (fl4->flowi4_proto != IPPROTO_ICMP)
        return 0;
    // The ICMP type and code go into the flow.
    rfv->hlen = 2;
    if (copy_from_iter(rfv->hdr.c, size_t(rfv->hlen), &rfv->msg->msg_iter) != size_t(rfv->hlen))
        return -EFAULT;
    fl4->uli.icmpt.type = rfv->hdr.icmph.type;
    fl4->uli.icmpt.code = rfv->hdr.icmph.code;
    return 0;
}

static int raw_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    auto *rfv = static_cast<raw_frag_vec *>(from);
    if (offset < rfv->hlen) {
        int copy = rfv->hlen - offset;
        if (copy > len)
            copy = len;
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            memcpy(to, rfv->hdr.c + offset, size_t(copy));
        else
            skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(rfv->hdr.c + offset, to, copy), odd);
        odd = 0;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len)
            return 0;
    }
    offset -= rfv->hlen;
    return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

static int raw_send_hdrinc(sock *sk, flowi4 *fl4, msghdr *msg, size_t length, rtable **rtp, unsigned int flags,
                           const sockcm_cookie *sockc)
{
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    rtable *rt = *rtp;
    net_device *dev = rt->dst.dev;
    int hlen = int(ll_reserved_space(dev));
    int tlen = dev->needed_tailroom;
    int err;
    skbuff *skb;
    iphdr *iph;
    unsigned int iphlen;

    if (length > dev->mtu) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet_dport(sk), dev->mtu);
        return -EMSGSIZE;
    }
    if (length < sizeof(iphdr))
        return -EINVAL;
    if (flags & MSG_PROBE)
        return 0;

    skb = sock_alloc_send_pskb(sk, length + unsigned(hlen + tlen) + 15, 0, flags & MSG_DONTWAIT, &err, 0);
    if (!skb)
        goto error;
    skb_reserve(skb, hlen);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->priority = sockc->priority;
    skb->mark = sockc->mark;
    skb->timestamp = s64(sockc->transmit_time);
    if (sockc->transmit_time) {
        // The delivery clock follows the sock's clock id: realtime, monotonic or TAI.
        switch (sk->sk_clockid) {
        case 0:
            skb->tstamp_type = 0;
            break;
        case 1:
            skb->tstamp_type = 1;
            break;
        case 11:
            skb->tstamp_type = 2;
            break;
        default:
            WARN_ON_ONCE(1);
            skb->tstamp_type = 0;
            break;
        }
    } else {
        skb->tstamp_type = 0;
    }
    skb_dst_set(skb, &rt->dst);
    *rtp = nullptr;

    skb_reset_network_header(skb);
    iph = ip_hdr(skb);
    skb_put(skb, unsigned(length));
    skb->ip_summed = CHECKSUM_NONE;
    __sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->txflags);
    if (flags & MSG_CONFIRM)
        skb->dst_pending_confirm = 1;
    skb->transport_header = skb->network_header;

    err = -EFAULT;
    if (copy_from_iter(iph, length, &msg->msg_iter) != length)
        goto error_free;

    iphlen = iph_ihl(iph) * 4;
    err = -EINVAL;
    if (iphlen > length || iphlen < sizeof(iphdr))
        goto error_free;
    if (!iph->saddr)
        iph->saddr = fl4->saddr;
    iph->tot_len = cpu_to_be16(u16(length));
    // Identification 0 is kept on a datagram that may not be fragmented.
    if (!iph->id && !((iph->frag_off & cpu_to_be16(IP_DF)) && !skb->ignore_df))
        __ip_select_ident(net, iph, 1);
    ip_send_check(iph);
    skb->transport_header = u16(skb->transport_header + iphlen);
    if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(icmphdr))
        icmp_out_count(net, reinterpret_cast<icmphdr *>(skb_transport_header(skb))->type);

    err = skb_dst(skb)->output(net, sk, skb);
    if (err > 0)
        err = err == 2 ? 0 : -ENOBUFS;
    if (err)
        goto error;
    return 0;

error_free:
    kfree_skb(skb);
error:
    IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    if (err == -ENOBUFS && !inet_test_bit(inet, INET_FLAGS_RECVERR))
        err = 0;
    return err;
}

static int raw_sendmsg(sock *sk, msghdr *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);
    ipv4_send_params ipc;
    rtable *rt = nullptr;
    flowi4 fl4;
    u8 tos, scope;
    int free = 0;
    u32 daddr;
    u32 saddr;
    int err;
    ip_opts_record *opt = nullptr;
    ip_opts_copy opt_copy;
    raw_frag_vec rfv;
    bool hdrincl = inet_test_bit(inet, INET_FLAGS_HDRINCL);

    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    if (msg->msg_namelen) {
        auto *usin = static_cast<sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(*usin)))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            pr_info_once("%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->comm);
            if (usin->sin_family)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet_daddr(sk);
    }

    ipcm_init_sk(&ipc, inet);
    // The protocol recorded for control data.
    ipc.protocol = hdrincl ? IPPROTO_RAW : u8(sk->sk_protocol);

    if (msg->msg_controllen) {
        err = ip_cmsg_send(sk, msg, &ipc, false);
        if (err) {
            kfree(ipc.opt);
            return err;
        }
        if (ipc.opt)
            free = 1;
    }

    saddr = ipc.addr;
    ipc.addr = daddr;

    if (!ipc.opt)
        ipcm_take_sock_opts(&ipc, inet, &opt_copy);
    if (ipc.opt)
        opt = &ipc.opt->opt;

    if (ipc.opt) {
        err = -EINVAL;
        // Options with a caller-built header make no sense.
        if (hdrincl)
            goto done;
        if (opt->srr) {
            if (!daddr)
                goto done;
            daddr = opt->faddr;
        }
    }
    tos = u8(ipc.tos >= 0 ? ipc.tos : inet->tos);
    scope = ip_sock_rt_scope(sk);
    if ((msg->msg_flags & MSG_DONTROUTE) || (opt && (opt->flags & IPOPT_F_STRICT)))
        scope = 253;

    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }

    flowi4_init_output(&fl4, ipc.oif, ipc.sockc.mark, u8(tos & 0xfc), scope, hdrincl ? u8(IPPROTO_RAW) : u8(sk->sk_protocol),
                       u8(inet_sk_flowi_flags(sk) | (hdrincl ? FLOWI_FLAG_KNOWN_NH : 0)), daddr, saddr, 0, 0,
                       sk->sk_uid);

    rfv.msg = msg;
    rfv.hlen = 0;
    if (!hdrincl) {
        err = raw_probe_proto_opt(&rfv, &fl4);
        if (err)
            goto done;
    }

    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
        err = int(PTR_ERR(rt));
        rt = nullptr;
        goto done;
    }

    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto done;

    if (msg->msg_flags & MSG_CONFIRM)
        goto do_confirm;
back_from_confirm:
    if (hdrincl) {
        err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags, &ipc.sockc);
    } else {
        if (!ipc.addr)
            ipc.addr = fl4.daddr;
        lock_sock(sk);
        err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, int(len), 0, &ipc, &rt, msg->msg_flags);
        if (err)
            ip_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE)) {
            err = ip_push_pending_frames(sk, &fl4);
            if (err == -ENOBUFS && !inet_test_bit(inet, INET_FLAGS_RECVERR))
                err = 0;
        }
        release_sock(sk);
    }
done:
    if (free)
        kfree(ipc.opt);
    ip_rt_put(rt);
    if (err < 0)
        return err;
    return int(len);

do_confirm:
    if ((msg->msg_flags & MSG_PROBE) && rt->dst.ops->confirm_neigh)
        rt->dst.ops->confirm_neigh(&rt->dst, &fl4.daddr);
    if (!(msg->msg_flags & MSG_PROBE) || len)
        goto back_from_confirm;
    err = 0;
    goto done;
}

// ---- receiving, binding, ioctls, options ----------------------------------------------------------------

static int raw_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len)
{
    inet_sock *inet = inet_sk(sk);
    auto *sin = static_cast<sockaddr_in *>(msg->msg_name);
    int err = -EOPNOTSUPP;
    size_t copied = 0;
    skbuff *skb;

    if (flags & MSG_OOB)
        return err;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, int(len), addr_len);

    skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;

    copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (err)
        goto done;

    sock_recv_cmsgs(msg, sk, skb);
    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_addr = ip_hdr(skb)->saddr;
        sin->sin_port = 0;
        memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
        *addr_len = int(sizeof(*sin));
    }
    if (inet->inet_flags & ((1ul << (INET_FLAGS_ORIGDSTADDR + 1)) - 1))
        ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    if (flags & MSG_TRUNC)
        copied = skb->len;
done:
    skb_free_datagram(sk, skb);
    if (err)
        return err;
    return int(copied);
}

static int raw_bind(sock *sk, sockaddr *uaddr, int addr_len)
{
    inet_sock *inet = inet_sk(sk);
    auto *addr = reinterpret_cast<sockaddr_in *>(uaddr);
    net *net = sock_net(sk);
    int ret = -EINVAL;

    lock_sock(sk);
    if (sk->sk_state != TCP_CLOSE || addr_len < int(sizeof(sockaddr_in)))
        goto out;
    {
        unsigned int chk_addr_ret = inet_addr_type_table(net, addr->sin_addr, RT_TABLE_LOCAL);
        ret = -EADDRNOTAVAIL;
        if (!inet_can_nonlocal_bind(net, inet) && addr->sin_addr && chk_addr_ret != RTN_LOCAL &&
            chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
            goto out;
        inet_rcv_saddr(sk) = inet->inet_saddr = addr->sin_addr;
        // Broadcast and multicast binds send from the device's address.
        if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
            inet->inet_saddr = 0;
        sk->sk_tx_queue_mapping = NO_QUEUE_MAPPING;
        WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
        sk_dst_reset(sk);
        ret = 0;
    }
out:
    release_sock(sk);
    return ret;
}

static int raw_ioctl(sock *sk, int cmd, int *karg)
{
    switch (cmd) {
    case SIOCOUTQ:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    case SIOCINQ: {
        spin_lock_bh(&sk->sk_receive_queue.lock);
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        *karg = skb ? int(skb->len) : 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

static int raw_seticmpfilter(sock *sk, sockptr_t optval, unsigned int optlen)
{
    if (optlen > sizeof(icmp_filter))
        optlen = sizeof(icmp_filter);
    // A shorter value leaves the rest of the mask as it was.
    if (copy_from_sockptr(&raw_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

static int raw_geticmpfilter(sock *sk, char *optval, int *optlen)
{
    int len;
    if (copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > int(sizeof(icmp_filter)))
        len = int(sizeof(icmp_filter));
    if (copy_to_user(optlen, &len, sizeof(len)))
        return -EFAULT;
    if (copy_to_user(optval, &raw_sk(sk)->filter, size_t(len)))
        return -EFAULT;
    return 0;
}

static int raw_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_num(sk) != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_seticmpfilter(sk, optval, optlen);
}

static int raw_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_num(sk) != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_geticmpfilter(sk, optval, optlen);
}

static void raw_close(sock *sk, long)
{
    // Leave the router-alert chain before the sock goes.
    ip_ra_control(sk, 0, nullptr);
    sk_common_release(sk);
}

static void raw_destroy(sock *sk)
{
    lock_sock(sk);
    ip_flush_pending_frames(sk);
    release_sock(sk);
}

int raw_abort(sock *sk, int err)
{
    lock_sock(sk);
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
    __udp_disconnect(sk, 0);
    release_sock(sk);
    return 0;
}

static int raw_sk_init(sock *sk)
{
    raw_sock *rp = raw_sk(sk);
    if (inet_num(sk) == IPPROTO_ICMP)
        rp->filter.data = 0;
    atomic_set(&rp->drops, 0);
    return 0;
}

constinit proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_sk_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .inuse_idx = PROTO_INUSE_NR,
    .obj_size = sizeof(raw_sock),
    .useroffset = offsetof(raw_sock, filter),
    .usersize = sizeof(icmp_filter),
    .h = &raw_v4_hashinfo,
    .name = "RAW",
};

// ---- /proc/net/raw ------------------------------------------------------------------------------------------

namespace {

inline net *raw_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }

raw_iter_state *raw_seq_state(seq_file *seq) { return static_cast<raw_iter_state *>(seq->private_); }

// The table a /proc walk reads.
raw_hashinfo *raw_seq_table(seq_file *seq);

sock *raw_get_first(seq_file *seq, int bucket)
{
    raw_hashinfo *h = raw_seq_table(seq);
    raw_iter_state *state = raw_seq_state(seq);
    net *n = raw_seq_net(seq);
    for (state->bucket = bucket; state->bucket < int(RAW_HTABLE_SIZE); ++state->bucket)
        for (hlist_node *node = h->ht[state->bucket].first; node; node = node->next) {
            sock *sk = sk_of_node(node);
            if (sock_net(sk) == n)
                return sk;
        }
    return nullptr;
}

sock *raw_get_next(seq_file *seq, sock *sk)
{
    net *n = raw_seq_net(seq);
    for (hlist_node *node = sk->sk_node.next; node; node = node->next) {
        sock *next = sk_of_node(node);
        if (sock_net(next) == n)
            return next;
    }
    return raw_get_first(seq, raw_seq_state(seq)->bucket + 1);
}

sock *raw_get_idx(seq_file *seq, loff_t pos)
{
    sock *sk = raw_get_first(seq, 0);
    if (sk)
        while (pos && (sk = raw_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

raw_hashinfo *raw_seq_table(seq_file *seq)
{
    raw_hashinfo *h = raw_seq_state(seq)->h;
    return h ? h : &raw_v4_hashinfo;
}

int raw_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                        "inode ref pointer drops\n");
        return 0;
    }
    auto *sp = static_cast<sock *>(v);
    int i = raw_seq_state(seq)->bucket;
    u32 dest = inet_daddr(sp);
    u32 src = inet_rcv_saddr(sp);
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %u\n", i,
               src, unsigned(sp->__sk_common.skc_num), dest, 0u, unsigned(sp->sk_state), unsigned(sk_wmem_alloc_get(sp)),
               unsigned(sk_rmem_alloc_get(sp)), 0u, 0ul, 0u,
               from_kuid_munged(seq->file->f_cred->user_ns, sp->sk_uid), 0, static_cast<unsigned long long>(sp->sk_ino),
               int(refcount_read(&sp->sk_refcnt)), static_cast<void *>(sp), unsigned(atomic_read(&raw_sk(sp)->drops)));
    return 0;
}

} // namespace

void *raw_seq_start(seq_file *seq, loff_t *pos)
{
    spin_lock(&raw_seq_table(seq)->lock);
    return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *raw_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    sock *sk = v == SEQ_START_TOKEN ? raw_get_first(seq, 0) : raw_get_next(seq, static_cast<sock *>(v));
    ++*pos;
    return sk;
}

void raw_seq_stop(seq_file *seq, void *) { spin_unlock(&raw_seq_table(seq)->lock); }

static constexpr seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

static int raw_init_net(net *n)
{
    if (!proc_create_seq_private("raw", 0444, n->proc_net, &raw_seq_ops, sizeof(raw_iter_state), n))
        return -ENOMEM;
    return 0;
}

static void raw_exit_net(net *n) { remove_proc_entry("raw", n->proc_net); }

static constinit pernet_operations raw_net_ops = {
    .list = {},
    .init = raw_init_net,
    .pre_exit = nullptr,
    .exit = raw_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int raw_proc_init() { return register_pernet_subsys(&raw_net_ops); }

void raw_proc_exit() { unregister_pernet_subsys(&raw_net_ops); }

// The per-namespace raw settings: none yet, so each namespace starts with nothing to set.
static int raw_sysctl_init(net *) { return 0; }

static constinit pernet_operations raw_sysctl_ops = {
    .list = {},
    .init = raw_sysctl_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

void raw_init()
{
    if (register_pernet_subsys(&raw_sysctl_ops))
        panic("RAW: failed to init sysctl parameters.\n");
}

} // namespace vorel

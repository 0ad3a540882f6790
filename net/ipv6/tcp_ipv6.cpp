// TCP over IPv6: the receive entry for next header 6, the per-sock receive with the latching of
// received packet options, ICMPv6 errors, active open (switching to the IPv4 operations for an
// IPv4-mapped peer), the IPv6 side of passive open (also the IPv6 children of IPv4 SYNs on
// dual-stack listeners), replies without a sock through a per-namespace control socket, the
// "TCPv6" record and /proc/net/tcp6.  Everything that does not depend on the family is the
// IPv4 side's (net/ipv4/tcp_ipv4.cpp, tcp_input.cpp, tcp_output.cpp, tcp_minisocks.cpp).
#define pr_fmt(fmt) "TCPv6: " fmt

// Multicast filters first: their names are macros of the user option header.
#include <vorel/mcast6.h>
#include <vorel/addrconf.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/checksum.h>
#include <vorel/cred.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/gso.h>
#include <uapi/vorel/if_ether.h>
#include <vorel/icmpv6.h>
#include <vorel/ndisc.h>
#include <vorel/inet.h>
#include <vorel/inet6_hashtables.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ip.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip6_flowlabel.h>
#include <vorel/ip6_route.h>
#include <vorel/ipv6_exthdrs.h>
#include <vorel/ipv6_sock.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/netns_ipv6.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/secure_seq.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/sock.h>
#include <vorel/sock_reuseport.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_ipv6.h>
#include <vorel/tcp_skb.h>
#include <vorel/timekeeping.h>
#include <vorel/uidgid.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>
#include <uapi/vorel/socket.h>

namespace vorel {

namespace {


// Dual-stack socks get packets of both families through the same functions, and this test picks
// the path. Both sides stay in network order.
inline bool skb_is_ipv4(const skbuff *skb) { return skb->protocol.raw == cpu_to_be16(ETH_P_IP).raw; }

// Whether the packet's route delivers to this host.
bool ipv6_unicast_destination(const skbuff *skb)
{
    // A packet without a route counts as not local. The container_of requires that the route is an
    // IPv6 one.
    dst_entry *dst = skb_dst(skb);
    return dst && (container_of(dst, rt6_info, dst)->rt6i_flags & RTF_LOCAL);
}

// ---- checksums ------------------------------------------------------------------------------------

} // namespace

// Returns at once when the sum is known to be good, and records a success in the packet. It can
// therefore be called at several points of the receive path, and the full sum is computed at most
// once for a good segment.
bool tcp_v6_checksum_ok(skbuff *skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid)
        return true;
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    // csum_ipv6_magic returns a folded and complemented sum. Complementing it again gives a plain
    // sum the segment can be added to, and the total folds to 0 when the checksum is right.
    wsum pseudo = ~wsum(csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, IPPROTO_TCP, 0));
    // A mismatch with the device's sum is not final: the data is summed in software below before
    // the segment is called bad.
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(skb->csum, pseudo))) {
        skb->csum_valid = 1;
        return true;
    }
    bool ok = !csum_fold(csum_add(skb_checksum(skb, 0, int(skb->len), 0), pseudo));
    if (ok) {
        skb->csum_valid = 1;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    return ok;
}

namespace {

// A bad checksum counts both under its own heading and as a receive error.
void tcp_v6_csum_error(net *n)
{
    TCP_INC_STATS(n, TCP_MIB_CSUMERRORS);
    TCP_INC_STATS(n, TCP_MIB_INERRS);
}

// ---- the control block ----------------------------------------------------------------------------

// The IPv6 control block is kept behind the TCP fields the segment needs, in the receive-side
// header area, so that its interface and option offsets stay readable while TCP owns the block.
void tcp_v6_fill_cb(skbuff *skb, const ipv6hdr *hdr, const tcphdr *th)
{
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    // The move comes before the TCP fields are written, since both layouts share the same control
    // block and those writes could overwrite the IPv6 data. memmove allows the two places to
    // overlap.
    memmove(&cb->header.h6, IP6CB(skb), sizeof(inet6_skb_cb));
    u16 flags = tcp_hdr_flags(th);
    u32 seq = be32_to_cpu(th->seq);
    cb->seq = seq;
    // SYN and FIN each take one sequence number. With seq 1000, 120 bytes, a 20-byte header and
    // FIN set, end_seq is 1000 + 1 + 100 = 1101.
    cb->end_seq = seq + ((flags & TCPHDR_SYN) ? 1 : 0) + ((flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                  tcp_hdr_doff(th) * 4;
    cb->ack_seq = be32_to_cpu(th->ack_seq);
    cb->tcp_flags = flags;
    cb->dsfield = ipv6_get_dsfield(hdr);
    cb->sacked = 0;
    // Cleared on each fill, so tcp_v6_rcv has to store a time-wait number after calling this.
    tcp_skb_tw_isn(skb) = 0;
    cb->has_rxtstamp = skb->timestamp || skb_shinfo(skb)->hwtstamp;
}

// Puts the IPv6 control data back at the head of the block, before the segment is looked up
// again or its options are read.
void tcp_v6_restore_cb(skbuff *skb)
{
    memmove(IP6CB(skb), &TCP_SKB_CB(skb)->header.h6, sizeof(inet6_skb_cb));
}

// Reads the moved copy, so it is valid after tcp_v6_fill_cb and before tcp_v6_restore_cb. Before
// the fill, the index is found in IP6CB.
int tcp_v6_iif(skbuff *skb) { return TCP_SKB_CB(skb)->header.h6.in_ifindex; }

} // namespace

// Prepares the checksum for completion further down. Only the pseudo-header sum is stored now, and
// csum_start and csum_offset say where summing begins and where the result goes. skb->len must
// already be the final TCP length, and the transport header must be set.
void __tcp_v6_send_check(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr)
{
    tcphdr *th = tcp_hdr(skb);
    // The complement undoes the one in csum_ipv6_magic, because the field has to hold a running
    // sum and not a finished checksum.
    th->check = cpu_to_be16(u16(~csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0)));
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
}

void tcp_v6_send_check(sock *sk, skbuff *skb)
{
    __tcp_v6_send_check(skb, &inet6_sk(sk)->saddr, &sk->__sk_common.skc_v6_daddr);
}

// ---- replies without a sock -----------------------------------------------------------------------

// A reply to skb from the control socket of the namespace (or with the full sock's routing).
static void tcp_v6_send_response(const sock *sk, skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
                                 int oif, bool rst, u8 tclass, u32 label, u32 priority, u32 txhash)
{
    const tcphdr *th = tcp_hdr(skb);
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    net *n = sk ? sock_net(sk) : dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
    sock *ctl = n->ipv6.tcp_sk;
    // Without a control socket the reply is dropped silently. tcpv6_net_exit clears this pointer.
    if (!ctl)
        return;
    // The option is two NOPs and the 10-byte timestamp, 12 bytes in all. It is left out when both
    // values are 0.
    unsigned int tot_len = sizeof(tcphdr) + (tsecr || tsval ? 12 : 0);
    skbuff *buff = alloc_skb(MAX_TCP_HEADER + tot_len, GFP_ATOMIC);
    if (!buff)
        return;
    skb_reserve(buff, int(MAX_TCP_HEADER));
    // The packet consists of the header and its option, with room kept in front for the lower
    // headers.
    auto *t1 = reinterpret_cast<tcphdr *>(skb_push(buff, tot_len));
    skb_reset_transport_header(buff);
    memset(t1, 0, tot_len);
    t1->source = th->dest;
    t1->dest = th->source;
    t1->seq = cpu_to_be32(seq);
    t1->ack_seq = cpu_to_be32(ack);
    u16 flags = 0;
    // A reset carries an acknowledgment only if the segment it answers had none, since otherwise
    // its sequence number already comes from that segment's ack field. Other replies have ACK set.
    if (!rst || !(tcp_hdr_flags(th) & TCPHDR_ACK))
        flags |= TCPHDR_ACK;
    if (rst)
        flags |= TCPHDR_RST;
    // The length in 32-bit words goes into the top four bits: 20 bytes give 5, and 32 bytes with
    // timestamps give 8.
    t1->doff_flags = cpu_to_be16(u16((tot_len / 4) << 12 | flags));
    t1->window = cpu_to_be16(u16(win));
    if (tsecr || tsval) {
        u8 *o = reinterpret_cast<u8 *>(t1 + 1);
        o[0] = TCPOPT_NOP;
        o[1] = TCPOPT_NOP;
        o[2] = TCPOPT_TIMESTAMP;
        o[3] = TCPOLEN_TIMESTAMP;
        be32 v = cpu_to_be32(tsval), e = cpu_to_be32(tsecr);
        memcpy(o + 4, &v, 4);
        memcpy(o + 8, &e, 4);
    }

    flowi6 fl6 = {};
    // The reply goes back the way the segment came, so the addresses are swapped like the ports
    // above.
    fl6.daddr = ip6->saddr;
    fl6.saddr = ip6->daddr;
    fl6.flowlabel = label;
    buff->ip_summed = CHECKSUM_PARTIAL;
    __tcp_v6_send_check(buff, &fl6.saddr, &fl6.daddr);
    fl6.flowi6_proto = IPPROTO_TCP;
    // Such an address means nothing without a link. If the caller gave no device, the reply leaves
    // through the one the segment arrived on. tcp_v6_iif needs the filled control block, and
    // skb->iif serves when that index is 0.
    if (ipv6_addr_is_multicast(&fl6.daddr) || ipv6_addr_type(&fl6.daddr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK))
        if (!oif)
            oif = tcp_v6_iif(skb) ? tcp_v6_iif(skb) : skb->iif;
    fl6.flowi6_oif = oif;
    u32 mark = 0;
    if (sk) {
        // Time-wait entries and requests are smaller records than a full sock and keep the mark in
        // fields of their own, so sk_mark may be read only in the last branch.
        if (sk->sk_state == TCP_TIME_WAIT)
            mark = inet_twsk(const_cast<sock *>(sk))->tw_mark;
        else if (sk->sk_state == TCP_NEW_SYN_RECV)
            mark = inet_reqsk(sk)->ir_mark;
        else
            mark = READ_ONCE(sk->sk_mark);
        if (sk_fullsock(sk)) {
            // Owned by the sock so that a looped-back reply finds it early.
            sock_hold(const_cast<sock *>(sk));
            buff->sk = const_cast<sock *>(sk);
            buff->destructor = sock_edemux;
        }
    }
    // Reusing the connection's hash keeps the reply on the same transmit path as its other
    // packets. 0 means there is none.
    if (txhash) {
        buff->hash = txhash;
        buff->l4_hash = 1;
        buff->sw_hash = 0;
    }
    if (READ_ONCE(n->ipv4.sysctl_tcp_fwmark_accept) && skb->mark)
        mark = skb->mark;
    fl6.flowi6_mark = mark;
    fl6.uli.ports.dport = t1->dest.raw;
    fl6.uli.ports.sport = t1->source.raw;
    // sk_uid exists in full socks only, so other replies are routed as root.
    fl6.flowi6_uid = sk && sk_fullsock(sk) ? sk->sk_uid : GLOBAL_ROOT_UID;

    // Full socks route with their own settings; time-wait and no sock with the control socket.
    dst_entry *dst = ip6_dst_lookup_flow(n, sk && sk_fullsock(sk) ? sk : ctl, &fl6, nullptr);
    // No route means no reply. The buffer is freed here, which also drops the sock reference taken
    // above through its destructor.
    if (IS_ERR(dst)) {
        kfree_skb(buff);
        return;
    }
    // The buffer owns the route from here on.
    skb_dst_set(buff, dst);
    local_bh_disable();
    // Sent through the control socket even when a full sock chose the route, without packet
    // options of its own.
    ip6_xmit(ctl, buff, &fl6, mark, nullptr, tclass, priority);
    TCP_INC_STATS(n, TCP_MIB_OUTSEGS);
    if (rst)
        TCP_INC_STATS(n, TCP_MIB_OUTRSTS);
    local_bh_enable();
}

// Answers skb with a reset and leaves skb itself to the caller. sk may be a full sock, a time-wait
// entry or null. The reason is not used in the reply.
void tcp_v6_send_reset(const sock *sk, skbuff *skb, int reason)
{
    const tcphdr *th = tcp_hdr(skb);
    u16 flags = tcp_hdr_flags(th);
    // Answering a reset with a reset could go on forever between two hosts.
    if (flags & TCPHDR_RST)
        return;
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    // Without a sock, only for a segment routed to this host.
    if (!sk && !ipv6_unicast_destination(skb))
        return;
    net *n = sk ? sock_net(sk) : dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
    u32 seq = 0, ack_seq = 0;
    // A segment with ACK is answered at the number it acknowledges. One without is answered with
    // seq 0, acknowledging all it occupied: a bare SYN with seq 500 gets ack 501.
    if (flags & TCPHDR_ACK)
        seq = be32_to_cpu(th->ack_seq);
    else
        ack_seq = be32_to_cpu(th->seq) + ((flags & TCPHDR_SYN) ? 1 : 0) + ((flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                  tcp_hdr_doff(th) * 4;
    int oif = 0;
    u32 label = 0, priority = 0, txhash = 0;
    if (sk) {
        oif = sk->sk_bound_dev_if;
        // The sock's kind decides where label, priority and hash come from. A full sock reflects
        // the segment's label only when flow reflection is switched on for it.
        if (sk_fullsock(sk)) {
            priority = READ_ONCE(sk->sk_priority);
            txhash = sk->sk_txhash;
            if (inet_test_bit(inet_sk(sk), INET_FLAGS_REPFLOW))
                label = ip6_flowlabel(ip6);
        } else if (sk->sk_state == TCP_TIME_WAIT) {
            tw_sock *tw = inet_twsk(const_cast<sock *>(sk));
            label = cpu_to_be32(tw->tw_flowlabel).raw;
            priority = tw->tw_priority;
            txhash = tw->tw_txhash;
        }
    } else if (READ_ONCE(n->ipv6.sysctl.flowlabel_reflect) & 0x2) {
        // Without a sock, the namespace's setting decides: bit 0x2 asks for the label of the
        // incoming segment in resets.
        label = ip6_flowlabel(ip6);
    }
    // The window is 0 and both timestamps are 0, so the reset is a bare 20-byte header. The ECN
    // bits of the segment's traffic class are not echoed.
    tcp_v6_send_response(sk, skb, seq, ack_seq, 0, 0, 0, oif, true, u8(ipv6_get_dsfield(ip6) & ~INET_ECN_MASK), label,
                         priority, txhash);
}

// Repeats the last acknowledgment of a closed connection from what its time-wait entry kept. It
// drops the caller's reference to the entry, so sk must not be used after the call.
static void tcp_v6_timewait_ack(sock *sk, skbuff *skb, bool clear_ecn)
{
    tw_sock *tw = inet_twsk(sk);
    u64 now_ns = ktime_get_ns();
    // The peer must see one unit throughout, so the clock runs in microseconds or milliseconds as
    // the connection did.
    u32 ts_now = tw->tw_usec_timestamps ? u32(now_ns / 1000) : u32(now_ns / 1000000);
    // With no timestamp remembered from the peer the value is 0.
    u32 tsval = tw->tw_ts_recent_time ? ts_now + tw->tw_ts_offset : 0;
    u8 tclass = clear_ecn ? u8(tw->tw_tclass & ~INET_ECN_MASK) : tw->tw_tclass;
    // The header's window field is in scaled units, hence the shift.
    tcp_v6_send_response(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale, tsval,
                         tw->tw_ts_recent, sk->sk_bound_dev_if, false, tclass, cpu_to_be32(tw->tw_flowlabel).raw,
                         tw->tw_priority, tw->tw_txhash);
    inet_twsk_put(tw);
}

void tcp_v6_reqsk_send_ack(const sock *sk, skbuff *skb, request_sock *req)
{
    tcp_request_sock *treq = tcp_rsk(req);
    // Against a listener the handshake is still open, so the next number is the one after our SYN.
    // Otherwise sk is the child and has its own snd_nxt.
    u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    // Capped before scaling, as a SYN-ACK can offer no more than 65535 unscaled. A window of
    // 100000 with scale 7 is sent as 65535 >> 7 = 511.
    u32 win = req->req_rcv_wnd < 65535 ? req->req_rcv_wnd : 65535;
    u32 now = treq->req_usec_timestamps ? u32(ktime_get_ns() / 1000) : u32(tcp_clock_ms());
    tcp_v6_send_response(sk, skb, seq, treq->req_rcv_nxt, win >> req->req_rcv_wscale, now + treq->req_ts_offset,
                         req->ts_recent, sk->sk_bound_dev_if, false,
                         u8(ipv6_get_dsfield(ipv6_hdr(skb)) & ~INET_ECN_MASK), 0, READ_ONCE(sk->sk_priority),
                         treq->req_txhash);
}

static void tcp_v6_reqsk_destructor(request_sock *req)
{
    // The request's kept SYN (for its packet options).
    kfree_skb(req->pktopts);
    // Cleared so the freed packet cannot be reached through the request again.
    req->pktopts = nullptr;
}

// ---- receive --------------------------------------------------------------------------------------

static sock *tcp_v6_steal_sock(skbuff *skb, bool *refcounted)
{
    // Takes over the sock that tcp_v6_early_demux attached. A sock attached with another
    // destructor is left alone, and the caller looks one up instead.
    sock *sk = skb->sk;
    if (!sk || skb->destructor != sock_edemux)
        return nullptr;
    // The packet gives up its reference to the caller. A second pass through the lookup therefore
    // finds nothing here and searches the tables.
    skb->sk = nullptr;
    skb->destructor = nullptr;
    *refcounted = true;
    return sk;
}

// An optional shortcut before routing: it finds the connection early and borrows its cached route.
// It returns 0 whether or not it found one, and tcp_v6_rcv repeats the checks skipped or failed
// here.
int tcp_v6_early_demux(skbuff *skb)
{
    net *n = dev_net(skb->dev);
    if (skb->pkttype != PACKET_HOST)
        return 0;
    // The data still begins at the IPv6 header, so the offset of the TCP header is added. The
    // header pointers are taken after the pull, which may move the data.
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(tcphdr)))
        return 0;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    if (tcp_hdr_doff(th) < 5)
        return 0;
    sock *sk = __inet6_lookup_established(n, &hdr->saddr, th->source.raw, &hdr->daddr, be16_to_cpu(th->dest),
                                          skb->iif, 0);
    if (sk) {
        // The reference from the lookup now belongs to the packet. Its destructor drops the
        // reference if the packet is freed before tcp_v6_steal_sock takes it.
        skb->sk = sk;
        skb->destructor = sock_edemux;
        // A time-wait entry or a request has no tcp_sock part, so no cached route.
        if (sk_fullsock(sk)) {
            tcp_sock *tp = tcp_sk(sk);
            dst_entry *dst = READ_ONCE(tp->rx_dst);
            if (dst) {
                // An obsolete route is asked whether the saved cookie still matches, and a null
                // answer means it must not be used.
                if (dst->obsolete && dst->ops && dst->ops->check)
                    dst = dst->ops->check(dst, tcp6_sk(sk)->rx_dst_cookie);
                // The route is used only for packets from the same device. It is attached without
                // a reference, since the sock's own keeps it in place.
                if (dst && tp->rx_dst_ifindex == skb->iif && !skb_dst(skb))
                    skb_dst_set_noref(skb, dst);
            }
        }
    }
    return 0;
}

// Remembers the route of a received packet for tcp_v6_early_demux. Route, device index and cookie
// belong together: a later packet is matched against the index, and the route is revalidated with
// the cookie.
void inet6_sk_rx_dst_set(sock *sk, const skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    // A route already on its way to being freed cannot be held, and the old one then stays cached.
    if (dst && dst_hold_safe(dst)) {
        tcp_sock *tp = tcp_sk(sk);
        // The exchange hands back the previous route, whose reference is dropped next.
        dst_entry *old = xchg(&tp->rx_dst, dst);
        dst_release(old);
        tp->rx_dst_ifindex = skb->iif;
        tcp6_sk(sk)->rx_dst_cookie =
            dst->ops && dst->ops->family == AF_INET6 ? rt6_get_cookie(container_of(dst, rt6_info, dst)) : 0;
    }
}

// The copy counts against the sock's receive memory. Null means no memory or no allowance, and
// callers then go on without the packet options.
skbuff *skb_clone_and_charge_r(skbuff *skb, sock *sk)
{
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return nullptr;
    int size = int(clone->truesize);
    // A packet from the emergency reserves is let through even when the sock is over its
    // allowance.
    if (!sk_rmem_schedule(sk, size) && !clone->pfmemalloc) {
        kfree_skb(clone);
        return nullptr;
    }
    skb_set_owner_r(clone, sk);
    return clone;
}

// Processes one segment for a sock and takes over skb on every path. It also runs as backlog_rcv
// for segments that waited while a user held the sock, so the control block must have been filled
// before queueing.
int tcp_v6_do_rcv(sock *sk, skbuff *skb)
{
    // An IPv4 segment on a mapped sock's backlog.
    if (skb_is_ipv4(skb))
        return tcp_v4_do_rcv(sk, skb);

    ipv6_sock_info *np = inet6_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    skbuff *opt_skb = nullptr;
    // A copy for the packet options the user asked to see.
    if (np->rxopt && sk->sk_state != TCP_LISTEN)
        opt_skb = skb_clone_and_charge_r(skb, sk);

    // The common case skips the checksum test here and leaves it to tcp_rcv_established.
    if (sk->sk_state == TCP_ESTABLISHED) {
        dst_entry *dst = tp->rx_dst;
        if (dst) {
            // The cached route is dropped when packets now arrive on another device, or when it is
            // obsolete and cannot be confirmed.
            bool stale = tp->rx_dst_ifindex != skb->iif ||
                         (dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, tcp6_sk(sk)->rx_dst_cookie)));
            if (stale) {
                tp->rx_dst = nullptr;
                dst_release(dst);
            }
        }
        tcp_rcv_established(sk, skb);
        // The segment itself is gone by now, so the options are read from the copy.
        if (opt_skb)
            goto ipv6_pktoptions;
        return 0;
    }
    // The states below act on the segment's flags, so the sum must be right first.
    if (!tcp_v6_checksum_ok(skb)) {
        tcp_v6_csum_error(sock_net(sk));
        kfree_skb(opt_skb);
        sk_skb_reason_drop(sk, skb, SKB_DROP_REASON_TCP_CSUM);
        return 0;
    }
    {
        // Reports why a segment was refused, with 0 for success. A refused one is answered with a
        // reset, and both it and the copy are freed.
        int reason = tcp_rcv_state_process(sk, skb);
        if (reason) {
            tcp_v6_send_reset(sk, skb, reason);
            sk_skb_reason_drop(sk, skb, drop_reason(reason));
            kfree_skb(opt_skb);
            return 0;
        }
    }
    if (!opt_skb)
        return 0;

ipv6_pktoptions:
    // Latch the options of the segment queued in order.
    if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt && !((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
        const ipv6hdr *h = ipv6_hdr(opt_skb);
        // The interface is read while the control data still lies in its TCP position.
        // tcp_v6_restore_cb below moves it.
        if (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO))
            WRITE_ONCE(np->mcast_oif, tcp_v6_iif(opt_skb));
        if (np->rxopt & (RXOPT_RXHLIM | RXOPT_RXOHLIM))
            WRITE_ONCE(np->mcast_hops, h->hop_limit);
        if (np->rxopt & (RXOPT_RXFLOW | RXOPT_RXTCLASS))
            np->rcv_flowinfo = ip6_flowinfo(h);
        if (inet_test_bit(inet_sk(sk), INET_FLAGS_REPFLOW))
            np->flow_label = ip6_flowlabel(h);
        tcp_v6_restore_cb(opt_skb);
        // If the packet carries something the user asked for, the copy replaces the one kept in
        // pktoptions, and otherwise that one is removed. In both cases opt_skb ends up as the
        // previous packet, which the last kfree_skb releases.
        if (ipv6_opt_accepted(sk, opt_skb, IP6CB(opt_skb))) {
            opt_skb = xchg(&np->pktoptions, opt_skb);
        } else {
            kfree_skb(opt_skb);
            opt_skb = xchg(&np->pktoptions, static_cast<skbuff *>(nullptr));
        }
    }
    kfree_skb(opt_skb);
    return 0;
}

// Takes over skb on every path. It finds the sock, request or time-wait entry for the segment,
// then processes it at once, queues it on the backlog, answers it or drops it. refcounted tells
// the exits whether a reference to sk must be given back. th and hdr are read anew after each step
// that may move the packet's data.
int tcp_v6_rcv(skbuff *skb)
{
    net *n = dev_net(skb->dev);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    int sdif = 0;
    // The index in the control block is preferred, and the device index serves when that is 0.
    int dif = IP6CB(skb)->in_ifindex ? IP6CB(skb)->in_ifindex : skb->iif;
    const ipv6hdr *hdr;
    const tcphdr *th;
    sock *sk = nullptr;
    bool refcounted = false;
    u32 tw_isn = 0;
    int ret;

    // A frame meant for another host is dropped before it is counted as a segment.
    if (skb->pkttype != PACKET_HOST)
        goto discard_it;
    TCP_INC_STATS(n, TCP_MIB_INSEGS);
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        goto discard_it;
    th = tcp_hdr(skb);
    // A header length below 5 words would place the data inside the fixed header.
    if (tcp_hdr_doff(th) < sizeof(tcphdr) / 4) {
        reason = SKB_DROP_REASON_PKT_TOO_SMALL;
        goto bad_packet;
    }
    // The options must be linear too, as later code reads them through th.
    if (!pskb_may_pull(skb, tcp_hdr_doff(th) * 4))
        goto discard_it;
    // A sum supplied by the device, or a segment of up to 76 bytes, is checked right away. Longer
    // segments without a known sum are left for the later calls of tcp_v6_checksum_ok.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL && !skb->csum_valid &&
        (skb->ip_summed == CHECKSUM_COMPLETE || skb->len <= 76) && !tcp_v6_checksum_ok(skb))
        goto csum_error;

    // Both pulls above may have moved the header.
    th = tcp_hdr(skb);
    hdr = ipv6_hdr(skb);
    // A sum still to be verified starts from the pseudo-header, for the later full checks.
    if (skb->ip_summed == CHECKSUM_NONE && !skb->csum_valid)
        skb->csum = ~wsum(csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_TCP, 0));
lookup:
    // The sock found by early demux saves the search. On a return to lookup the packet no longer
    // carries one.
    sk = tcp_v6_steal_sock(skb, &refcounted);
    if (!sk)
        sk = __inet6_lookup(n, skb, int(tcp_hdr_doff(th) * 4), &hdr->saddr, th->source.raw, &hdr->daddr,
                            be16_to_cpu(th->dest), dif, sdif, &refcounted);
    if (!sk)
        goto no_tcp_socket;

    // Time-wait entries and requests come out of the same lookup but are smaller records, so they
    // are sorted out before sk is used as a full sock.
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        request_sock *req = inet_reqsk(sk);
        bool req_stolen = false;
        sock *nsk;
        // From here sk is the listener and req carries the reference that came from the lookup.
        sk = req->rsk_listener;
        // Checked before the request is touched, so a damaged segment cannot complete or end a
        // handshake.
        if (!tcp_v6_checksum_ok(skb)) {
            reqsk_put(req);
            goto csum_error;
        }
        // The listener was closed while the handshake ran. Another one of its reuseport group may
        // take the request over. If there is none, the request is dropped and the segment is
        // looked up afresh.
        if (sk->sk_state != TCP_LISTEN) {
            nsk = reuseport_migrate_sock(sk, req_to_sk(req), skb);
            if (!nsk) {
                inet_csk_reqsk_queue_drop_and_put(sk, req);
                goto lookup;
            }
            sk = nsk;
        } else {
            // The lookup held the request and not its listener. The exits drop a reference to sk
            // once refcounted is set, so one is taken here.
            sock_hold(sk);
        }
        refcounted = true;
        if (sk_filter_trim_cap(sk, skb, tcp_hdr_doff(th) * 4)) {
            reqsk_put(req);
            goto discard_and_relse;
        }
        // The filter may have trimmed or moved the packet.
        th = tcp_hdr(skb);
        hdr = ipv6_hdr(skb);
        tcp_v6_fill_cb(skb, hdr, th);
        // Gives back the new child, the listener itself when the segment is to be handled by it,
        // or null when nothing is left to do.
        nsk = tcp_check_req(sk, skb, req, false, &req_stolen, &reason);
        if (!nsk) {
            reqsk_put(req);
            if (req_stolen) {
                sock_put(sk);
                goto lookup;
            }
            goto discard_and_relse;
        }
        // The listener goes on with the segment below, where the control block is filled a second
        // time. The IPv6 data must be back in its first place for that.
        if (nsk == sk) {
            reqsk_put(req);
            tcp_v6_restore_cb(skb);
        } else {
            // The child consumes the segment unless a reason comes back. Then the child's reset is
            // sent and the segment dropped here.
            reason = drop_reason(tcp_child_process(sk, nsk, skb));
            if (reason) {
                tcp_v6_send_reset(nsk, skb, int(reason));
                goto discard_and_relse;
            }
            sock_put(sk);
            return 0;
        }
    }

process:
    if (sk_fullsock(sk)) {
        // The minimum hop limit of the sock (0: none).
        ipv6_sock_info *np = inet6_sk(sk);
        // Hop limits fall along the way, so a segment arriving with less than the minimum came
        // from farther off than the sock allows.
        if (np && ipv6_hdr(skb)->hop_limit < READ_ONCE(np->min_hopcount)) {
            NET_INC_STATS(n, EXT_MIB_TCPMINTTLDROP);
            reason = SKB_DROP_REASON_TCP_MINTTL;
            goto discard_and_relse;
        }
    }
    // Trims no further than the TCP header, so the header stays readable whatever the filter
    // decides.
    if (sk_filter_trim_cap(sk, skb, tcp_hdr_doff(th) * 4))
        goto discard_and_relse;
    th = tcp_hdr(skb);
    hdr = ipv6_hdr(skb);
    tcp_v6_fill_cb(skb, hdr, th);
    // Set after the fill, which clears it. It is nonzero only for a SYN that reopens a connection
    // from time-wait.
    tcp_skb_tw_isn(skb) = tw_isn;
    // A queued segment can outlive its device, so the pointer is not kept.
    skb->dev = nullptr;

    // Listeners are served without the sock lock.
    if (sk->sk_state == TCP_LISTEN) {
        ret = tcp_v6_do_rcv(sk, skb);
        goto put_and_return;
    }
    WRITE_ONCE(sk->sk_incoming_cpu, 0);
    {
        bh_lock_sock(sk);
        tcp_sock *tp = tcp_sk(sk);
        // A packet merged from several segments counts as that many, and gso_segs of 0 means one.
        u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
        tp->segs_received += segs;
        if (skb->len > tcp_hdr_doff(th) * 4)
            tp->data_segs_received += segs;
        ret = 0;
        // While a user holds the sock the segment waits on the backlog, which runs tcp_v6_do_rcv
        // at release.
        if (!sock_owned_by_user(sk)) {
            ret = tcp_v6_do_rcv(sk, skb);
        } else {
            reason = tcp_add_backlog(sk, skb);
            if (reason) {
                // The common exit does not unlock, so the lock is dropped before the jump.
                bh_unlock_sock(sk);
                goto discard_and_relse;
            }
        }
        bh_unlock_sock(sk);
    }
put_and_return:
    if (refcounted)
        sock_put(sk);
    return ret;

no_tcp_socket:
    reason = SKB_DROP_REASON_NO_SOCKET;
    // tcp_v6_send_reset reads the arrival interface from the filled block.
    tcp_v6_fill_cb(skb, hdr, th);
    // A damaged segment gets no reset, because its ports and addresses cannot be relied on. The
    // labels inside this block are entered by jumps from above and skip the reset too.
    if (!tcp_v6_checksum_ok(skb)) {
    csum_error:
        reason = SKB_DROP_REASON_TCP_CSUM;
        tcp_v6_csum_error(n);
        goto discard_it;
    bad_packet:
        TCP_INC_STATS(n, TCP_MIB_INERRS);
        goto discard_it;
    }
    tcp_v6_send_reset(nullptr, skb, int(reason));

discard_it:
    kfree_skb_reason(skb, reason ? reason : SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;

discard_and_relse:
    {
        // The drop is charged to the sock per segment, as in the receive counters.
        u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
        atomic_add(int(segs), &sk->sk_drops);
    }
    // sk is not set to null, but discard_it does not use it.
    if (refcounted)
        sock_gen_put(sk);
    goto discard_it;

do_time_wait:
    // The time-wait code needs the sequence numbers, and a reply needs the interface.
    tcp_v6_fill_cb(skb, hdr, th);
    if (!tcp_v6_checksum_ok(skb)) {
        // csum_error does not release a sock, so the entry is put first.
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    {
        u32 isn = 0;
        int twr = tcp_timewait_state_process(inet_twsk(sk), skb, th, &isn, &reason);
        switch (twr) {
        // A new SYN may reuse the connection's addresses and ports. If a listener exists, the old
        // entry is removed and the SYN starts again at process with isn as its initial number.
        case TCP_TW_SYN: {
            sock *sk2 = inet6_lookup_listener(n, skb, int(tcp_hdr_doff(th) * 4), &hdr->saddr, th->source.raw,
                                              &hdr->daddr, be16_to_cpu(th->dest), tcp_v6_iif(skb), sdif);
            if (sk2) {
                inet_twsk_deschedule_put(inet_twsk(sk));
                sk = sk2;
                // The listener came without a reference, so the exits must not drop one.
                refcounted = false;
                tw_isn = isn;
                tcp_v6_restore_cb(skb);
                goto process;
            }
            // Nobody is listening, so the SYN is answered with the old connection's
            // acknowledgment.
            tcp_v6_timewait_ack(sk, skb, false);
            break;
        }
        case TCP_TW_ACK:
        case TCP_TW_ACK_OOW:
            // An acknowledgment for an out-of-window segment goes out with its ECN bits cleared.
            tcp_v6_timewait_ack(sk, skb, twr == TCP_TW_ACK_OOW);
            break;
        case TCP_TW_RST:
            tcp_v6_send_reset(sk, skb, int(SKB_DROP_REASON_TCP_RESET));
            // The reset is built from the entry's fields, so the entry is released after it is
            // sent.
            inet_twsk_deschedule_put(inet_twsk(sk));
            goto discard_it;
        case TCP_TW_SUCCESS:
            break;
        }
    }
    goto discard_it;
}

// ---- ICMPv6 errors --------------------------------------------------------------------------------

void tcp_v6_mtu_reduced(sock *sk)
{
    // The work may have been deferred while a user held the sock, and the connection can be gone
    // by the time it runs.
    if ((1 << sk->sk_state) & (TCPF(TCP_LISTEN) | TCPF(TCP_CLOSE)))
        return;
    u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
    // Nothing to do when the segments fit already.
    if (tcp_mtu_to_mss(sk, int(mtu)) >= int(tcp_sk(sk)->cur_mss))
        return;
    flowi6 fl6;
    dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst))
        return;
    // The route is told the new MTU and then looked up again, because recording it may have
    // produced a different route.
    if (dst->ops->update_pmtu)
        dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
    dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst))
        return;
    // Segments are made smaller and resent only if the route's MTU is really below the one the
    // sock works with.
    if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
        tcp_sync_mss(sk, dst_mtu(dst));
        tcp_simple_retransmit(sk);
    }
}

// skb holds the packet we sent, as quoted in the error: its data starts at the quoted IPv6 header
// and offset leads to the TCP header. skb stays with the caller. A negative result means too
// little was quoted or no sock matched.
int tcp_v6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, u32 info)
{
    const ipv6hdr *hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
    // Eight bytes cover the ports and the sequence number, which is all that is read from the
    // quoted header.
    if (!pskb_may_pull(skb, unsigned(offset) + 8))
        return -EINVAL;
    hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
    const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data + offset);
    net *n = dev_net(skb->dev);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    // The quoted packet was outgoing, so its destination is the peer and its source is this host.
    sock *sk = __inet6_lookup_established(n, &hdr->daddr, th->dest.raw, &hdr->saddr, be16_to_cpu(th->source), dif,
                                          0);
    if (!sk) {
        icmp6_count(n, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
        return -ENOENT;
    }
    // A finished connection ignores errors, but the reference must be given back.
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return 0;
    }
    u32 seq = be32_to_cpu(th->seq);
    int err;
    // Translates the ICMPv6 type and code into an errno and says whether the error is final.
    bool fatal = icmpv6_err_convert(type, code, &err) != 0;
    // A request is handled apart, since the code below needs a full sock.
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        tcp_req_err(sk, seq, fatal);
        return 0;
    }
    bh_lock_sock(sk);
    tcp_sock *tp = tcp_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    request_sock *fastopen = tp->fastopen_request_sock;
    // The error is not queued, so part of its effect is lost while a user holds the sock.
    // Packet-too-big is left out of the count because it is deferred below.
    if (sock_owned_by_user(sk) && type != ICMPV6_PKT_TOOBIG)
        NET_INC_STATS(n, EXT_MIB_LOCKDROPPEDICMPS);
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (hdr->hop_limit < READ_ONCE(np->min_hopcount)) {
        NET_INC_STATS(n, EXT_MIB_TCPMINTTLDROP);
        goto out;
    }
    if (sk->sk_state != TCP_LISTEN) {
        // With fast open the data may precede the end of the handshake, so the range begins at our
        // SYN.
        u32 snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
        // The quoted number must belong to data still in flight. This turns away old errors and
        // ones made up without knowledge of the connection.
        if (!between(seq, snd_una, tp->snd_nxt)) {
            NET_INC_STATS(n, EXT_MIB_OUTOFWINDOWICMPS);
            goto out;
        }
    }
    if (type == NDISC_REDIRECT) {
        if (!sock_owned_by_user(sk)) {
            // Only the route is updated by a redirect, and only when no user holds the sock. The
            // connection goes on unchanged.
            dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
            if (dst && dst->ops && dst->ops->redirect)
                dst->ops->redirect(dst, sk, skb);
        }
        goto out;
    }
    if (type == ICMPV6_PKT_TOOBIG) {
        // Reports below the IPv6 minimum link MTU are forged or broken: ignored.
        if (sk->sk_state == TCP_LISTEN || np->pmtudisc == IPV6_PMTUDISC_INTERFACE ||
            np->pmtudisc == IPV6_PMTUDISC_OMIT || info < IPV6_MIN_MTU)
            goto out;
        // Stored before the branch, so the deferred run of tcp_v6_mtu_reduced finds it. If further
        // reports arrive meanwhile, the latest value counts. The flag is set once and holds one
        // sock reference for the deferred work.
        WRITE_ONCE(tp->mtu_info, info);
        if (!sock_owned_by_user(sk))
            tcp_v6_mtu_reduced(sk);
        else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
            sock_hold(sk);
        goto out;
    }
    // During the handshake an error ends the attempt. Later it is at most reported, since the path
    // may recover.
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
        // With the fast open child still unaccepted, the error concerns the SYN-ACK, and the
        // request's own timer deals with that.
        if (fastopen && !fastopen->sk)
            goto out;
        ipv6_icmp_error(sk, skb, err, th->dest, be32_to_cpu(cpu_to_be32(info)),
                        reinterpret_cast<u8 *>(const_cast<tcphdr *>(th)));
        // A sock held by a user cannot be closed from here, so the error is left as a soft one.
        if (!sock_owned_by_user(sk))
            tcp_done_with_error(sk, err);
        else
            WRITE_ONCE(sk->sk_err_soft, err);
        goto out;
    }
    // An unreachable route explains missing acknowledgments better than congestion does, so the
    // backed-off retransmit timer may be set back.
    if (sk->sk_state != TCP_LISTEN && !fastopen && type == ICMPV6_DEST_UNREACH && code == 0)
        tcp_ld_RTO_revert(sk, seq);
    // With the option set, the user hears of the error at once. Otherwise it is kept as a soft
    // error, to be reported should the connection fail.
    if (!sock_owned_by_user(sk) && inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR6)) {
        WRITE_ONCE(sk->sk_err, err);
        sk_error_report(sk);
    } else {
        WRITE_ONCE(sk->sk_err_soft, err);
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
    return 0;
}

// ---- active open ----------------------------------------------------------------------------------

int tcp_v6_pre_connect(sock *sk, ::sockaddr *uaddr, int addr_len)
{
    // The scope id may be missing: older callers pass the shorter address without it.
    if (addr_len < int(offsetof(sockaddr_in6, sin6_scope_id)))
        return -EINVAL;
    return 0;
}

// Runs in steps that build on each other: settle the peer address, route, fix the source address,
// hash the connection, choose numbers and send the SYN. The caller's address may be changed on the
// way.
int tcp_v6_connect(sock *sk, ::sockaddr *uaddr, int addr_len)
{
    auto *usin = reinterpret_cast<sockaddr_in6 *>(uaddr);
    inet_conn_sock *icsk = inet_csk(sk);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    in6_addr *saddr = nullptr, *final_p, final;
    flowi6 fl6;
    dst_entry *dst;
    int addr_type;
    int err;

    if (addr_len < int(offsetof(sockaddr_in6, sin6_scope_id)))
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    fl6 = {};
    if (inet_test_bit(inet, INET_FLAGS_SNDFLOW)) {
        // Label and traffic class are taken from the address except for the two ECN bits. These
        // are the low bits of the class, which sits at bit 20: 3 << 20 is 0x00300000.
        fl6.flowlabel = usin->sin6_flowinfo & IPV6_FLOWINFO_MASK_NET() & ~cpu_to_be32(0x00300000u).raw;
        if (fl6.flowlabel & IPV6_FLOWLABEL_MASK_NET()) {
            // The lookup proves that the sock has leased this label. Nothing else of it is needed,
            // so the reference goes back right away.
            ipv6_flow_label *flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
            if (IS_ERR(flowlabel))
                return -EINVAL;
            fl6_sock_release(flowlabel);
        }
    }

    // :: means this host.
    if (ipv6_addr_any(&usin->sin6_addr)) {
        if (ipv6_addr_v4mapped(&sk->__sk_common.skc_v6_rcv_saddr))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001u).raw, &usin->sin6_addr);
        else
            usin->sin6_addr = in6addr_loopback;
    }

    // Taken after :: was replaced, so the type is that of the real peer.
    addr_type = ipv6_addr_type(&usin->sin6_addr);
    if (addr_type & IPV6_ADDR_MULTICAST)
        return -ENETUNREACH;
    if (addr_type & IPV6_ADDR_LINKLOCAL) {
        if (addr_len >= int(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
            // A link address names the link of the bound device, or becomes the binding.
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != int(usin->sin6_scope_id))
                return -EINVAL;
            sk->sk_bound_dev_if = int(usin->sin6_scope_id);
        }
        // With neither a scope id nor a bound device, the link is unknown.
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    // Timestamps and sequence numbers left from an earlier connection of this sock mean nothing to
    // another peer. The zero in write_end_seq makes the code below choose a new start.
    if (tp->rx_opts.ts_recent_stamp && !ipv6_addr_equal(&sk->__sk_common.skc_v6_daddr, &usin->sin6_addr)) {
        tp->rx_opts.ts_recent = 0;
        tp->rx_opts.ts_recent_stamp = 0;
        if (likely(!tp->repair_mode))
            tp->write_end_seq = 0;
    }

    sk->__sk_common.skc_v6_daddr = usin->sin6_addr;
    np->flow_label = fl6.flowlabel;

    // An IPv4-mapped peer: IPv4 TCP with the mapped operations for the life of the sock.
    if (addr_type & IPV6_ADDR_MAPPED) {
        // Saved because the IPv4 attempt may change it, and a failure has to put it back.
        u32 exthdrlen = icsk->icsk_ext_hdr_len;
        if (ipv6_only_sock(sk))
            return -ENETUNREACH;
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = usin->sin6_port;
        sin.sin_addr = ipv6_addr_v4(&usin->sin6_addr);
        // Switched before the call, so that from the first SYN on the IPv4 functions send and
        // receive for this sock.
        icsk->icsk_af_ops = &tcp_ipv6_mapped_af_ops;
        sk->sk_backlog_rcv = tcp_v4_do_rcv;
        err = tcp_v4_connect(sk, reinterpret_cast<::sockaddr *>(&sin), int(sizeof(sin)));
        // The sock returns to IPv6 operations, so the next connect may name a real IPv6 peer.
        if (err) {
            icsk->icsk_ext_hdr_len = u16(exthdrlen);
            icsk->icsk_af_ops = &tcp_ipv6_af_ops;
            sk->sk_backlog_rcv = tcp_v6_do_rcv;
            return err;
        }
        // The IPv4 code chose the source address. The IPv6 fields get the same address in mapped
        // form, for users that ask for it.
        ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
        ipv6_addr_set_v4mapped(inet_rcv_saddr(sk), &sk->__sk_common.skc_v6_rcv_saddr);
        return 0;
    }

    if (!ipv6_addr_any(&sk->__sk_common.skc_v6_rcv_saddr))
        saddr = &sk->__sk_common.skc_v6_rcv_saddr;

    fl6.flowi6_proto = IPPROTO_TCP;
    fl6.daddr = sk->__sk_common.skc_v6_daddr;
    // A bound address is used as it is. Otherwise the route lookup fills in fl6.saddr, which is
    // read back further down.
    fl6.saddr = saddr ? *saddr : np->saddr;
    fl6.flowlabel = ip6_make_flowinfo(np->tclass, np->flow_label);
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = usin->sin6_port;
    fl6.uli.ports.sport = inet->inet_sport;
    fl6.flowi6_uid = sk->sk_uid;
    {
        rcu_read_lock();
        // With a routing header the first hop takes the place of the destination in fl6, and the
        // real one is kept in final. The options are read under RCU because setsockopt may replace
        // them.
        final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
        rcu_read_unlock();
    }
    dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = int(PTR_ERR(dst));
        goto failure;
    }

    tp->usec_timestamps = tcp_dst_feature(dst, RTAX_FEATURE_TCP_USEC_TS) ? 1 : 0;
    // The sock was not bound to an address. The one chosen by routing is entered through the bind
    // table, which indexes socks by address as well as port.
    if (!saddr) {
        saddr = &fl6.saddr;
        err = inet_bhash2_update_saddr(sk, saddr, AF_INET6);
        if (err) {
            // The sock does not own the route yet, so it is released here. Once ip6_dst_store has
            // run, later failures leave it to the sock.
            dst_release(dst);
            goto failure;
        }
    }
    np->saddr = *saddr;
    // The IPv4 fields get a fixed placeholder, so that code looking at them cannot mistake this
    // sock for one bound to or connected over IPv4.
    inet->inet_saddr = LOOPBACK4_IPV6();
    inet_rcv_saddr(sk) = LOOPBACK4_IPV6();
    inet_daddr(sk) = LOOPBACK4_IPV6();
    sk->sk_gso_type = SKB_GSO_TCPV6;
    ip6_dst_store(sk, dst, nullptr, nullptr);

    // The options take room from each segment, so their length must be known before the MSS is
    // worked out.
    icsk->icsk_ext_hdr_len = 0;
    {
        rcu_read_lock();
        ipv6_tx_options *opt = rcu_dereference(np->opt);
        if (opt)
            icsk->icsk_ext_hdr_len = u16(opt->opt_flen + opt->opt_nflen);
        rcu_read_unlock();
    }
    tp->rx_opts.mss_limit = TCP_V6_MSS_CLAMP;
    inet_dport(sk) = usin->sin6_port;

    // The state precedes hashing, so that an answer finding the sock in the table meets it in
    // SYN_SENT.
    tcp_set_state(sk, TCP_SYN_SENT);
    // Picks a local port if none is bound. inet_sport is therefore final only after this, and the
    // sequence numbers below depend on it.
    err = inet6_hash_connect(net->ipv4.tcp_death_row, sk);
    if (err)
        goto late_failure;
    {
        u32 h;
        // 0 means "no hash", so it is drawn again.
        do {
            h = get_random_u32();
        } while (!h);
        sk->sk_txhash = h;
    }
    // A sock under repair has its numbers set by the user.
    if (likely(!tp->repair_mode)) {
        tcp_seq_and_ts_off st = secure_tcpv6_seq_and_ts_off(
            net, reinterpret_cast<const u32 *>(np->saddr.s6_addr),
            reinterpret_cast<const u32 *>(sk->__sk_common.skc_v6_daddr.s6_addr), inet->inet_sport, inet_dport(sk));
        // A nonzero value was kept from an earlier connection to the same peer and is left as it
        // is.
        if (!tp->write_end_seq)
            tp->write_end_seq = st.seq;
        // Timestamps are shifted by the secret offset only when the setting is 1. Other values
        // send the plain clock.
        tp->ts_offset = READ_ONCE(net->ipv4.sysctl_tcp_timestamps) == 1 ? st.ts_off : 0;
    }
    err = tcp_connect(sk);
    if (err)
        goto late_failure;
    return 0;

// Reached once the state was changed: the sock goes back to CLOSE and the address entered in the
// bind table is withdrawn.
late_failure:
    tcp_set_state(sk, TCP_CLOSE);
    inet_bhash2_reset_saddr(sk);
// Clearing the port and capabilities leaves the sock ready for another connect.
failure:
    inet_dport(sk) = 0;
    sk->sk_route_caps = 0;
    return err;
}

// ---- passive open ---------------------------------------------------------------------------------

dst_entry *tcp_v6_route_req(const sock *sk, skbuff *skb, flowi4 *, request_sock *req)
{
    // Fills the request's IPv6 addresses from the SYN and returns the route for the answer. The
    // flowi4 argument belongs to the shared signature and is not used here. The control block must
    // be in its TCP form.
    const ipv6hdr *hdr = ipv6_hdr(skb);
    ipv6_sock_info *np = inet6_sk(sk);
    req->__req_common.skc_v6_daddr = hdr->saddr;
    req->__req_common.skc_v6_rcv_saddr = hdr->daddr;
    ir_rmt_addr(req) = LOOPBACK4_IPV6();
    ir_loc_addr(req) = LOOPBACK4_IPV6();
    // A link-local peer of a listener on no device is answered on the SYN's link.
    if (!sk->sk_bound_dev_if && ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL)
        ir_iif(req) = tcp_v6_iif(skb);
    // The SYN is kept when its options are to be shown or reflected (not when it came through
    // a time-wait entry).
    if (!tcp_skb_tw_isn(skb) &&
        (ipv6_opt_accepted(sk, skb, &TCP_SKB_CB(skb)->header.h6) ||
         (np && (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO | RXOPT_RXHLIM | RXOPT_RXOHLIM))) ||
         inet_test_bit(inet_sk(sk), INET_FLAGS_REPFLOW))) {
        // The packet now has two owners. The request's share is dropped by tcp_v6_reqsk_destructor
        // or when the child takes the options.
        refcount_inc(&skb->users);
        req->pktopts = skb;
    }
    flowi6 fl6;
    return inet6_csk_route_req(sk, nullptr, &fl6, req, IPPROTO_TCP);
}

u32 tcp_v6_init_seq_and_ts_off(const net *net, const skbuff *skb, u32 *tsoff)
{
    const ipv6hdr *hdr = ipv6_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    // Our side comes first, as in tcp_v6_connect: the SYN's destination is the local address and
    // port.
    tcp_seq_and_ts_off st = secure_tcpv6_seq_and_ts_off(net, reinterpret_cast<const u32 *>(hdr->daddr.s6_addr),
                                                        reinterpret_cast<const u32 *>(hdr->saddr.s6_addr),
                                                        th->dest.raw, th->source.raw);
    *tsoff = st.ts_off;
    return st.seq;
}

// Called for the first SYN-ACK, with the route already known, and for repeats without one. A
// positive result of the transmit is turned into 0, and negative ones are passed on.
int tcp_v6_send_synack(const sock *sk, dst_entry *dst, flowi4 *, request_sock *req, tcp_fastopen_cookie *foc,
                       tcp_synack_type synack_type, skbuff *syn_skb)
{
    ipv6_sock_info *np = inet6_sk(sk);
    flowi6 fl6;
    if (!dst) {
        dst = inet6_csk_route_req(sk, nullptr, &fl6, req, IPPROTO_TCP);
        if (!dst)
            return -ENOMEM;
    } else {
        // The route is given, but fl6 still has to be filled for the transmit below.
        inet6_csk_route_req(sk, dst, &fl6, req, IPPROTO_TCP);
    }
    skbuff *skb = tcp_make_synack(sk, dst, req, foc, synack_type);
    if (!skb)
        return -ENOMEM;
    // The checksum covers the same two addresses that go into fl6 below. They have to agree or the
    // peer drops the segment.
    __tcp_v6_send_check(skb, &req->__req_common.skc_v6_rcv_saddr, &req->__req_common.skc_v6_daddr);
    fl6.daddr = req->__req_common.skc_v6_daddr;
    fl6.saddr = req->__req_common.skc_v6_rcv_saddr;
    // Reflection takes the label from the SYN kept by tcp_v6_route_req, so it needs that packet.
    if (inet_test_bit(inet_sk(sk), INET_FLAGS_REPFLOW) && req->pktopts)
        fl6.flowlabel = ip6_flowlabel(ipv6_hdr(req->pktopts));
    u8 tclass = np->tclass;
    // With reflection on, the upper six bits come from the SYN and the ECN bits from the sock. A
    // SYN class of 0xb9 and a sock class of 0 give 0xb8.
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
        tclass = u8((tcp_rsk(req)->req.ir_tos & ~INET_ECN_MASK) | (np->tclass & INET_ECN_MASK));
    // A mark taken for this request outranks the listener's.
    u32 mark = req->ir_mark ? req->ir_mark : READ_ONCE(sk->sk_mark);
    skb->mark = mark;
    rcu_read_lock();
    ipv6_tx_options *opt = rcu_dereference(np->opt);
    int err = ip6_xmit(sk, skb, &fl6, mark, opt, tclass, READ_ONCE(sk->sk_priority));
    rcu_read_unlock();
    // Congestion notified by the device queue counts as sent.
    if (err > 0)
        err = 0;
    return err;
}

// Sorts out SYNs that deserve no answer and gives the rest to the shared code with the IPv6
// tables. Returning 0 makes the drop silent, as no reset is sent.
int tcp_v6_conn_request(sock *sk, skbuff *skb)
{
    if (skb_is_ipv4(skb))
        return tcp_v4_conn_request(sk, skb);
    // A SYN to a multicast or otherwise non-local address must not open a connection.
    if (!ipv6_unicast_destination(skb)) {
        tcp_listendrop(sk);
        return 0;
    }
    // An IPv4-mapped source on an IPv6 packet is a forgery: counted, never answered.
    if (ipv6_addr_v4mapped(&ipv6_hdr(skb)->saddr)) {
        ip6_stats_inc(sock_net(sk), nullptr, IPSTATS_MIB_INHDRERRORS);
        return 0;
    }
    return tcp_conn_request(&tcp6_rsk_ops, &tcp_ipv6_request_ops, sk, skb);
}

// Finishes an IPv4 child of an IPv6 listener. The IPv4 side must have set the child's own
// addresses first, since saddr is derived from them.
void tcp_v6_mapped_child_init(sock *child, const sock *listener)
{
    ipv6_sock_info *newnp = inet6_sk(child);
    inet_sock *newinet = inet_sk(child);
    // The copy the clone made of the listener's IPv6 part owns nothing of its own yet.
    newnp->ipv6_mc_list = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->pktoptions = nullptr;
    newnp->rxpmtu = nullptr;
    newnp->opt = nullptr;
    newnp->cork.opt = nullptr;
    ipv6_addr_set_v4mapped(newinet->inet_saddr, &newnp->saddr);
    // An IPv4 packet has no IPv6 control data, so the interface and hop count come from the IPv4
    // fields.
    newnp->mcast_oif = newinet->mc_index;
    newnp->mcast_hops = newinet->mc_ttl;
    newnp->rcv_flowinfo = 0;
    if (inet_test_bit(inet_sk(listener), INET_FLAGS_REPFLOW))
        newnp->flow_label = 0;
    // From now on the child sends and receives as IPv4, while its socket options remain those of
    // IPv6.
    inet_csk(child)->icsk_af_ops = &tcp_ipv6_mapped_af_ops;
    child->sk_backlog_rcv = tcp_v4_do_rcv;
}

sock *tcp_v6_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                           request_sock *req_unhash, bool *own_req)
{
    // An IPv4 SYN on a dual-stack listener: an IPv4 child turned into a mapped IPv6 sock (the
    // IPv4 side calls tcp_v6_mapped_child_init for an IPv6 listener).
    if (skb_is_ipv4(skb))
        return tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);

    net *net = sock_net(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    bool found_dup_sk = false;
    flowi6 fl6;
    sock *newsk;

    // Counted both as an overflow and as a listener drop. The route passed in is owned by this
    // function and released on failure.
    if (sk_acceptq_is_full(sk)) {
        NET_INC_STATS(net, EXT_MIB_LISTENOVERFLOWS);
        dst_release(dst);
        tcp_listendrop(sk);
        return nullptr;
    }
    if (!dst) {
        dst = inet6_csk_route_req(sk, nullptr, &fl6, req, IPPROTO_TCP);
        if (!dst) {
            tcp_listendrop(sk);
            return nullptr;
        }
    }
    // The child comes back locked, which is why the failure paths below unlock it or force it
    // closed.
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk) {
        dst_release(dst);
        tcp_listendrop(sk);
        return nullptr;
    }
    newsk->sk_gso_type = SKB_GSO_TCPV6;
    // The route the ACK arrived on serves the child's next packets as well.
    inet6_sk_rx_dst_set(newsk, skb);

    {
        inet_sock *newinet = inet_sk(newsk);
        ipv6_sock_info *newnp = inet6_sk(newsk);
        tcp_sock *newtp = tcp_sk(newsk);
        newsk->__sk_common.skc_v6_daddr = req->__req_common.skc_v6_daddr;
        newsk->__sk_common.skc_v6_rcv_saddr = req->__req_common.skc_v6_rcv_saddr;
        newnp->saddr = req->__req_common.skc_v6_rcv_saddr;
        // A listener on no device may have had a link-local peer, in which case the request
        // remembers the link.
        newsk->sk_bound_dev_if = ir_iif(req);
        // Nothing the listener owns is shared with the child.
        newinet->inet_opt = nullptr;
        newnp->ipv6_mc_list = nullptr;
        newnp->ipv6_ac_list = nullptr;
        newnp->ipv6_fl_list = nullptr;
        newnp->pktoptions = nullptr;
        newnp->rxpmtu = nullptr;
        newnp->opt = nullptr;
        newnp->cork.opt = nullptr;
        // The first values a user can query come from the ACK that completed the handshake.
        newnp->mcast_oif = tcp_v6_iif(skb);
        newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
        newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
        if (inet_test_bit(inet_sk(sk), INET_FLAGS_REPFLOW))
            newnp->flow_label = ip6_flowlabel(ipv6_hdr(skb));
        if (READ_ONCE(net->ipv4.sysctl_tcp_reflect_tos))
            newnp->tclass = u8(tcp_rsk(req)->req.ir_tos & ~INET_ECN_MASK);
        newinet->inet_saddr = LOOPBACK4_IPV6();
        inet_rcv_saddr(newsk) = LOOPBACK4_IPV6();
        inet_daddr(newsk) = LOOPBACK4_IPV6();

        // Transmit options: a copy of the listener's.
        rcu_read_lock();
        ipv6_tx_options *opt = rcu_dereference(np->opt);
        if (opt) {
            // The copy is charged to the child. If it fails, opt is null and the child goes
            // without options, with a header length of 0.
            opt = ipv6_dup_options(newsk, opt);
            newnp->opt = opt;
        }
        rcu_read_unlock();
        // Set before tcp_sync_mss, which has to leave room for these headers.
        inet_csk(newsk)->icsk_ext_hdr_len = opt ? u16(opt->opt_nflen + opt->opt_flen) : 0;

        // The child owns the route from here on, so the failure path after this block no longer
        // releases it.
        ip6_dst_store(newsk, dst, nullptr, nullptr);
        tcp_ca_openreq_child(newsk, dst);
        tcp_sync_mss(newsk, dst_mtu(dst));
        u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);
        // Without a metric the MTU less 40 bytes of IPv6 and 20 of TCP header is used: 1500 gives
        // 1440.
        if (!advmss)
            advmss = dst_mtu(dst) - 60;
        u16 user_mss = tcp_sk(sk)->rx_opts.user_mss;
        // The user's limit can lower the value but not raise it.
        if (user_mss && user_mss < advmss)
            advmss = user_mss;
        newtp->adv_mss = u16(advmss);
        tcp_initialize_rcv_mss(newsk);
    }

    // The child shares the listener's port through the bind table. If that fails it is already too
    // far built to be simply freed, so it is closed as a connection.
    if (__inet_inherit_port(sk, newsk) < 0) {
        inet_csk_prepare_forced_close(newsk);
        tcp_done(newsk);
        tcp_listendrop(sk);
        return nullptr;
    }
    *own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash), &found_dup_sk);
    // True when this call put the child in the table in place of the request. Just one caller can
    // win, so the saved SYN and the packet options are moved once.
    if (*own_req) {
        tcp_sk(newsk)->stored_syn = req->saved_syn;
        req->saved_syn = nullptr;
        // The request's kept SYN becomes the child's saved packet options.
        if (req->pktopts) {
            ipv6_sock_info *newnp = inet6_sk(newsk);
            // The copy is charged to the child and may fail, and then the options are lost while
            // the connection stands. The original is released in either case.
            newnp->pktoptions = skb_clone_and_charge_r(req->pktopts, newsk);
            consume_skb(req->pktopts);
            req->pktopts = nullptr;
            // The kept SYN still has the TCP form of the control block, and readers of the options
            // expect the IPv6 form.
            if (newnp->pktoptions)
                tcp_v6_restore_cb(newnp->pktoptions);
        }
    } else if (!req_unhash && found_dup_sk) {
        // Another sock for the same connection was already in the table and no request was to be
        // replaced. The new child is redundant and is thrown away.
        bh_unlock_sock(newsk);
        sock_put(newsk);
        newsk = nullptr;
    }
    return newsk;
}

u32 tcp_v6_get_syncookie(sock *sk, ipv6hdr *iph, tcphdr *th, u32 *cookie)
{
    // No SYN cookies in this build.
    return 0;
}

// ---- the records ----------------------------------------------------------------------------------

int tcp_v6_init_sock(sock *sk)
{
    tcp_init_sock(sk);
    // Set after the shared initialisation, so the IPv6 operations are the ones that remain.
    inet_csk(sk)->icsk_af_ops = &tcp_ipv6_af_ops;
    return 0;
}

void tcp_v6_destroy_sock(sock *sk)
{
    // The IPv6 part's own references go with the sock's destructor (inet6_sock_destruct).
    tcp_v4_destroy_sock(sk);
}

// The family's operations for a sock that speaks real IPv6. tcp_v6_connect swaps this record for
// the mapped one and back.
constinit const inet_csk_af_ops tcp_ipv6_af_ops = {
    .queue_xmit = inet6_csk_xmit,
    .net_header_len = sizeof(ipv6hdr),
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = inet6_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .mtu_reduced = tcp_v6_mtu_reduced,
};

// Mixed on purpose: transmit, routing and MTU handling are IPv4, while options and the passive
// side stay with the IPv6 entry points, which pass IPv4 packets on.
constinit const inet_csk_af_ops tcp_ipv6_mapped_af_ops = {
    .queue_xmit = ip_queue_xmit,
    .net_header_len = sizeof(iphdr),
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

const tcp_request_sock_ops tcp_ipv6_request_ops = {
    .mss_clamp = TCP_V6_MSS_CLAMP,
    .route_req = tcp_v6_route_req,
    .init_seq_and_ts_off = tcp_v6_init_seq_and_ts_off,
    .send_synack = tcp_v6_send_synack,
};

static void tcp_v6_reqsk_send_reset(const sock *sk, skbuff *skb, int reason) { tcp_v6_send_reset(sk, skb, reason); }

// Called for a pending request: the acknowledgment, the reset and the clean-up when it is freed.
// The object is a plain tcp_request_sock, as the IPv6 addresses lie in its common part.
constinit reqsk_ops tcp6_rsk_ops = {
    {AF_INET6, sizeof(tcp_request_sock), nullptr, nullptr},
    tcp_v6_reqsk_send_ack,
    tcp_v6_reqsk_send_reset,
    tcp_v6_reqsk_destructor,
};

// The slab and its name are left empty here.
constinit timewait_sock_ops tcp6_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(tw_sock),
};

// Filled from the IPv4 record at start-up (tcpv6_init): every slot but the family's own.
constinit proto tcp_ipv6_prot = {};

static void tcp_v6_prot_fill()
{
    // The copy takes whatever the IPv4 record holds at that moment, so tcp_prot must be complete
    // before this runs.
    tcp_ipv6_prot = tcp_prot;
    tcp_ipv6_prot.pre_connect = tcp_v6_pre_connect;
    tcp_ipv6_prot.connect = tcp_v6_connect;
    tcp_ipv6_prot.init = tcp_v6_init_sock;
    tcp_ipv6_prot.destroy = tcp_v6_destroy_sock;
    tcp_ipv6_prot.backlog_rcv = tcp_v6_do_rcv;
    tcp_ipv6_prot.obj_size = sizeof(tcp6_sock);
    // Tells generic code where the IPv6 part lies within the larger object, and must agree with
    // obj_size.
    tcp_ipv6_prot.ipv6_pinfo_offset = offsetof(tcp6_sock, inet6);
    tcp_ipv6_prot.rsk_prot = &tcp6_rsk_ops;
    tcp_ipv6_prot.twsk_prot = &tcp6_timewait_sock_ops;
    // The cache and list node copied from the IPv4 record belong to that record. Registration
    // gives this one its own.
    tcp_ipv6_prot.slab = nullptr;
    tcp_ipv6_prot.node = {};
    strscpy(tcp_ipv6_prot.name, "TCPv6", sizeof(tcp_ipv6_prot.name));
}

// Connects next header 6 with the receive and error entries above.
constinit const inet6_protocol tcpv6_protocol = {
    .handler = tcp_v6_rcv,
    .err_handler = tcp_v6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// Makes socket(AF_INET6, SOCK_STREAM) create a sock with the tcp_ipv6_prot operations.
static constinit inet_protosw tcpv6_protosw = {
    .list = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcp_ipv6_prot,
    .ops = &inet6_stream_ops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

// ---- namespaces -----------------------------------------------------------------------------------

static int tcpv6_net_init(net *n)
{
    sock *sk;
    // A raw socket, as it only sends finished TCP segments from tcp_v6_send_response and takes no
    // part in connections.
    int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_TCP, n);
    if (err)
        return err;
    sk->sk_clockid = CLOCK_MONOTONIC;
    n->ipv6.tcp_sk = sk;
    return 0;
}

static void tcpv6_net_exit(net *n)
{
    if (n->ipv6.tcp_sk)
        sock_release(n->ipv6.tcp_sk->sk_socket);
    // Cleared so that a late reply finds no socket and is dropped.
    n->ipv6.tcp_sk = nullptr;
}

static constinit pernet_operations tcpv6_net_ops = {
    .list = {},
    .init = tcpv6_net_init,
    .pre_exit = nullptr,
    .exit = tcpv6_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- /proc/net/tcp6 -------------------------------------------------------------------------------

namespace {

void tcp6_print_addr(seq_file *seq, const in6_addr *a, unsigned int port)
{
    // Copied into words because the address need not be aligned for 32-bit access. On a
    // little-endian machine ::1 is printed with 01000000 as its last word.
    u32 w[4];
    memcpy(w, a->s6_addr, sizeof(w));
    // Each word as it lies in memory on this machine.
    seq_printf(seq, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
}

void get_tcp6_sock(seq_file *seq, sock *sk, int i)
{
    seq_printf(seq, "%4d: ", i);
    tcp6_print_addr(seq, &sk->__sk_common.skc_v6_rcv_saddr, inet_num(sk));
    seq_puts(seq, " ");
    // The peer port is stored in network order, unlike the local number before it.
    tcp6_print_addr(seq, &sk->__sk_common.skc_v6_daddr, be16_to_cpu(be16{inet_dport(sk)}));
    tcp_seq_sock_columns(seq, sk);
    seq_puts(seq, "\n");
}

void get_timewait6_sock(seq_file *seq, tw_sock *tw, int i)
{
    // Signed, so a timer that has already run out gives a negative value and is shown as 0.
    long delta = long(tw->tw_timer.expires - jiffies);
    seq_printf(seq, "%4d: ", i);
    tcp6_print_addr(seq, &tw->__tw_common.skc_v6_rcv_saddr, tw->__tw_common.skc_num);
    seq_puts(seq, " ");
    tcp6_print_addr(seq, &tw->__tw_common.skc_v6_daddr, be16_to_cpu(be16{tw->__tw_common.skc_dport}));
    // A time-wait entry has no queues, owner or inode, so those columns are zeros that keep the
    // layout of a full sock's line.
    seq_printf(seq, " %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n", unsigned(tw->tw_substate), 0u, 0u, 3u,
               static_cast<unsigned long>(delta > 0 ? jiffies_to_clock_t(static_cast<unsigned long>(delta)) : 0), 0u,
               0, 0, 0, int(refcount_read(&tw->__tw_common.skc_refcnt)), static_cast<void *>(tw));
}

void get_openreq6(seq_file *seq, request_sock *req, int i)
{
    long ttd = long(req->rsk_timer.expires - jiffies);
    // An expired request timer that has not run yet is shown as 0, not as a huge number.
    if (ttd < 0)
        ttd = 0;
    seq_printf(seq, "%4d: ", i);
    tcp6_print_addr(seq, &req->__req_common.skc_v6_rcv_saddr, ir_num(req));
    seq_puts(seq, " ");
    tcp6_print_addr(seq, &req->__req_common.skc_v6_daddr, be16_to_cpu(be16{ir_rmt_port(req)}));
    seq_printf(seq, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n", 3u, 0u, 0u, 1u,
               static_cast<unsigned long>(jiffies_to_clock_t(static_cast<unsigned long>(ttd))),
               unsigned(req->num_timeout),
               from_kuid_munged(seq->file->f_cred->user_ns, req->rsk_listener ? req->rsk_listener->sk_uid : 0), 0, 0,
               0, static_cast<void *>(req));
}

// Prints the heading for the start token and one line for each entry. The state decides which
// record v really is, and this must be settled before fields of a full sock are read.
int tcp6_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
        return 0;
    }
    sock *sk = static_cast<sock *>(v);
    int num = static_cast<tcp_iter_state *>(seq->private_)->num;
    if (sk->sk_state == TCP_TIME_WAIT)
        get_timewait6_sock(seq, inet_twsk(sk), num);
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        get_openreq6(seq, inet_reqsk(sk), num);
    else
        get_tcp6_sock(seq, sk, num);
    return 0;
}

void *tcp6_seq_start(seq_file *seq, loff_t *pos)
{
    // The walk is shared with IPv4, and the family in the iterator state selects the IPv6 socks.
    // It is set on each start, before the walk begins.
    static_cast<tcp_iter_state *>(seq->private_)->family = AF_INET6;
    return tcp_seq_start(seq, pos);
}

constexpr seq_operations tcp6_seq_ops = {
    .start = tcp6_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp6_seq_show,
};

} // namespace

int tcp6_proc_init(net *n)
{
    // The private state is allocated per open file, so readers do not disturb each other.
    if (!proc_create_seq_private("tcp6", 0444, n->proc_net, &tcp6_seq_ops, sizeof(tcp_iter_state), n))
        return -ENOMEM;
    return 0;
}

void tcp6_proc_exit(net *n) { remove_proc_entry("tcp6", n->proc_net); }

static constinit pernet_operations tcp6_proc_net_ops = {
    .list = {},
    .init = tcp6_proc_init,
    .pre_exit = nullptr,
    .exit = tcp6_proc_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- start-up -------------------------------------------------------------------------------------

int tcpv6_init()
{
    // Each step that fails undoes the earlier ones in reverse through the labels below.
    int err = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
    if (err)
        return err;
    err = inet6_register_protosw(&tcpv6_protosw);
    if (err)
        goto out_protocol;
    // Creates the control socket for the namespaces. Until then tcp_v6_send_response finds none
    // and sends nothing.
    err = register_pernet_subsys(&tcpv6_net_ops);
    if (err)
        goto out_protosw;
    err = register_pernet_subsys(&tcp6_proc_net_ops);
    if (err)
        goto out_net;
    return 0;

out_net:
    unregister_pernet_subsys(&tcpv6_net_ops);
out_protosw:
    // A permanent record is unlinked only here, before any sock used it.
    list_del_rcu(&tcpv6_protosw.list);
out_protocol:
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
    return err;
}

// The reverse of tcpv6_init, with the proc files first and the protocol handler last.
void tcpv6_exit()
{
    unregister_pernet_subsys(&tcp6_proc_net_ops);
    unregister_pernet_subsys(&tcpv6_net_ops);
    list_del_rcu(&tcpv6_protosw.list);
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

// Fills the record before the family registers it (start-up of the family).
void tcpv6_prot_init()
{
    // Must come before tcpv6_init, as until then tcp_ipv6_prot is all zeros.
    tcp_v6_prot_fill();
    inet6_stream_ops_init();
}

} // namespace vorel

// TCP over IPv4: the receive entry for protocol 6 with its checks and lookups, the socket
// backlog, ICMP errors, the replies sent without a sock through the control socket, time-wait
// reuse by connect, the transport record, the namespace settings and /proc/net/tcp.
#define pr_fmt(fmt) "TCP: " fmt

#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/netdevice.h>
#include <vorel/string.h>
#include <vorel/checksum.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/hrtimer.h>
#include <vorel/nsproxy.h>
#include <vorel/icmp.h>
#include <vorel/inet.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ip.h>
#include <vorel/jiffies.h>
#include <vorel/math.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/panic.h>
#include <vorel/proc_fs.h>
#include <vorel/route.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/sock_reuseport.h>
#include <vorel/tcp.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_ipv6.h>
#include <vorel/tcp_skb.h>
#include <vorel/timekeeping.h>
#include <vorel/ip_sockglue.h>
#include <vorel/uidgid.h>

namespace vorel {


// The code takes IPv4 TCP segments from the protocol handler to a sock and builds the replies that
// no full sock sends. tcp_v4_rcv checks a segment, finds its sock and hands it to tcp_v4_do_rcv,
// or to the backlog while a user owns the sock; resets and bare acknowledgements leave through one
// shared control socket. Before any such reply, tcp_v4_fill_cb must have filled the control block,
// because the reply echoes the IP options kept there. Active opens run through tcp_v4_connect, and
// passive ones go from a request sock to a child in tcp_v4_syn_recv_sock. The tables near the
// middle plug these functions into the protocol layers, and a per-namespace record holds the hash
// tables and time-wait limits that they use.
constinit bool tcp_tx_delay_enabled = false;

// ---- checksums ------------------------------------------------------------------------------------

// The IPv4 pseudo-header sum of a TCP segment of len bytes.
static wsum tcp_v4_pseudo(u32 saddr, u32 daddr, u32 len) { return csum_tcpudp_nofold(saddr, daddr, len, IPPROTO_TCP, 0); }

// Whether the whole segment's sum is right: a device-verified sum is taken, a device's
// complete sum is checked against the pseudo-header, anything else is summed now.
static bool tcp_v4_checksum_ok(skbuff *skb)
{
    // A segment of this host looped back still waits for its checksum: nothing to verify.
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid)
        return true;
    // A correct segment and its pseudo-header sum to all ones, which csum_fold turns into 0; hence
    // the negated tests below.
    const iphdr *iph = ip_hdr(skb);
    wsum pseudo = tcp_v4_pseudo(iph->saddr, iph->daddr, skb->len);
    // A device sum that does not match is not final: the code falls through and sums the segment
    // in software before calling it bad.
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(skb->csum, pseudo))) {
        skb->csum_valid = 1;
        return true;
    }
    bool ok = !csum_fold(csum_add(skb_checksum(skb, 0, int(skb->len), 0), pseudo));
    // Recording the result lets a later call for the same segment return at the first test instead
    // of summing the data again.
    if (ok) {
        skb->csum_valid = 1;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    return ok;
}

// A bad checksum raises two counters, the specific one and the general count of input errors.
static void tcp_v4_csum_error(net *n)
{
    TCP_INC_STATS(n, TCP_MIB_CSUMERRORS);
    TCP_INC_STATS(n, TCP_MIB_INERRS);
}

// Prepares a segment for checksum completion further down. The check field holds just the
// pseudo-header sum, and csum_start and csum_offset say where summing begins and where the result
// goes. csum_start counts from skb->head, not skb->data, so it stays right when headers are pushed
// in front.
void __tcp_v4_send_check(skbuff *skb, u32 saddr, u32 daddr)
{
    tcphdr *th = tcp_hdr(skb);
    // The folded pseudo-header sum, completed by the device over the segment.
    th->check = cpu_to_be16(u16(~csum_fold(tcp_v4_pseudo(saddr, daddr, skb->len))));
    skb->csum_start = u16(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(tcphdr, check);
}

// The variant for a connected sock, which takes both addresses from the sock; tcp_v4_send_synack
// has no such sock yet and calls the inner function with the request's addresses.
void tcp_v4_send_check(sock *sk, skbuff *skb)
{
    __tcp_v4_send_check(skb, inet_sk(sk)->inet_saddr, inet_daddr(sk));
}

// ---- the control socket and the replies ---------------------------------------------------------

static constinit sock *tcp_ctl_sk = nullptr;

// Gives the earliest departure time of a reply in monotonic nanoseconds, or 0 for no delay. A sock
// delay of 2000 microseconds yields now plus 2000000 ns. A request sock is neither time-wait nor
// full and so gets 0; reading tcp_sock fields from it would run past its smaller object.
u64 tcp_transmit_time(const sock *sk)
{
    if (!READ_ONCE(tcp_tx_delay_enabled) || !sk)
        return 0;
    u32 delay = sk->sk_state == TCP_TIME_WAIT ? inet_twsk(sk)->tw_tx_delay_us
                                              : sk_fullsock(sk) ? tcp_sk(sk)->tx_delay_us : 0;
    return delay ? u64(ktime_get_ns()) + u64(delay) * 1000 : 0;
}

// Counts a connection attempt lost at a listener, both on the sock and in the namespace. The const
// is cast away because callers such as tcp_v4_syn_recv_sock hold the listener as const while its
// drop counter must still change.
void tcp_listendrop(const sock *sk)
{
    sk_drops_inc(const_cast<sock *>(sk));
    NET_INC_STATS(sock_net(sk), EXT_MIB_LISTENDROPS);
}

// Sends a reply through the control socket lent to the namespace n.
static void tcp_v4_reply(net *n, const sock *sk, skbuff *skb, ip_reply_arg *arg, unsigned int len, u32 mark,
                         u32 priority, u32 txhash, u64 transmit_time)
{
    // The pointer is null until tcp_v4_init has run, and a reply wanted before that is silently
    // left out.
    sock *ctl = tcp_ctl_sk;
    if (!ctl)
        return;
    const iphdr *iph = ip_hdr(skb);
    // The segment's IP options, kept in the TCP control block's header area, are echoed.
    const ip_opts_record *opt = &TCP_SKB_CB(skb)->header.h4.opt;
    // The control socket is shared by all namespaces, so its net, mark and priority are borrowed
    // for one send. Bottom halves stay off from the first store to the last restore; otherwise a
    // reply sent from softirq on this processor could overwrite these fields halfway through.
    local_bh_disable();
    ctl->sk_net = n;
    ctl->sk_mark = mark;
    ctl->sk_priority = priority;
    // The addresses are passed as they stand in the received header, source first, so the reply
    // goes back to the sender. A time-wait or request sock is replaced by null here because it is
    // not a full sock.
    ip_send_unicast_reply(ctl, sk && sk_fullsock(sk) ? sk : nullptr, skb, opt, iph->saddr, iph->daddr, arg, len,
                          transmit_time, txhash);
    // The borrowed values are reset so that the next reply does not inherit the mark or namespace
    // of this one.
    ctl->sk_mark = 0;
    ctl->sk_priority = 0;
    ctl->sk_net = &init_net;
    TCP_INC_STATS(n, TCP_MIB_OUTSEGS);
    local_bh_enable();
}

// Answers a segment with a reset built on the stack from that segment alone; sk may be null, a
// time-wait entry, a request sock or a full sock. The skb is read and not freed, so the caller
// still has to drop it.
void tcp_v4_send_reset(const sock *sk, skbuff *skb, int reason)
{
    const tcphdr *th = tcp_hdr(skb);
    u16 flags = tcp_hdr_flags(th);
    // A reset is not answered with a reset, or two hosts could keep sending them to each other.
    if (flags & TCPHDR_RST)
        return;
    // Without a sock, only for a segment routed to this host.
    rtable *rt = skb_rtable(skb);
    // This test also guarantees a route on the skb whenever sk is null, which the namespace lookup
    // through skb_dst further down depends on.
    if (!sk && (!rt || rt->rt_type != RTN_LOCAL))
        return;

    tcphdr rep = {};
    rep.source = th->dest;
    rep.dest = th->source;
    unsigned int payload = skb->len - tcp_hdr_doff(th) * 4;
    u16 out_flags = TCPHDR_RST;
    // If the segment carried an ACK, the reset takes its sequence number from that field and needs
    // no ACK of its own. Otherwise the sequence stays 0 and the reset acknowledges what arrived: a
    // bare SYN with sequence 500 gives 501, and a FIN with 100 bytes at 500 gives 601.
    if (flags & TCPHDR_ACK) {
        rep.seq = th->ack_seq;
    } else {
        out_flags |= TCPHDR_ACK;
        u32 ack = be32_to_cpu(th->seq) + ((flags & TCPHDR_SYN) ? 1 : 0) + ((flags & TCPHDR_FIN) ? 1 : 0) + payload;
        rep.ack_seq = cpu_to_be32(ack);
    }
    // The header length sits in the top four bits as a count of 32-bit words: 5 words are the 20
    // bytes of a header without options.
    rep.doff_flags = cpu_to_be16(u16(5u << 12 | out_flags));

    net *n = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
    const iphdr *iph = ip_hdr(skb);
    ip_reply_arg arg = {};
    arg.iov[0].iov_base = &rep;
    arg.iov[0].iov_len = sizeof(rep);
    // The pseudo-header is that of the reply, so the received addresses are swapped.
    arg.csum = tcp_v4_pseudo(iph->daddr, iph->saddr, sizeof(rep));
    // The offset is counted in 16-bit words, so the check field at byte 16 becomes 8.
    arg.csumoffset = offsetof(tcphdr, check) / 2;
    arg.flags = 0;
    if (sk) {
        // Each kind of sock keeps the transparent setting in a different place, so the state has
        // to be tested before a field is read. The flag allows a reply from an address that is not
        // local to this host.
        bool transparent = sk->sk_state == TCP_TIME_WAIT ? inet_twsk(sk)->tw_transparent
                           : sk_fullsock(sk)            ? inet_test_bit(inet_sk(sk), INET_FLAGS_TRANSPARENT)
                                                        : inet_reqsk(sk)->no_srccheck;
        if (transparent)
            arg.flags = IP_REPLY_ARG_NOSRCCHECK;
        arg.bound_dev_if = sk->sk_bound_dev_if;
    }
    // The two ECN bits are cleared and the remaining six bits of the received TOS byte are
    // reflected.
    arg.tos = iph->tos & u8(~3);
    arg.uid = sk && sk_fullsock(sk) ? sk->sk_uid : GLOBAL_ROOT_UID;
    // Mark, priority and flow hash follow the connection where they are known. For a request sock
    // or no sock they stay 0.
    u32 mark = 0, priority = 0, txhash = 0;
    if (sk) {
        if (sk->sk_state == TCP_TIME_WAIT) {
            mark = inet_twsk(sk)->tw_mark;
            priority = inet_twsk(sk)->tw_priority;
            txhash = inet_twsk(sk)->tw_txhash;
        } else if (sk_fullsock(sk)) {
            mark = READ_ONCE(sk->sk_mark);
            priority = READ_ONCE(sk->sk_priority);
            txhash = sk->sk_txhash;
        }
    }
    tcp_v4_reply(n, sk, skb, &arg, sizeof(rep), mark, priority, txhash, tcp_transmit_time(sk));
    TCP_INC_STATS(n, TCP_MIB_OUTRSTS);
}

// An acknowledgement without a full sock (time-wait and request socks); tsecr given with
// tsval non-zero adds the timestamp option.
static void tcp_v4_send_ack(const sock *sk, skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                            bool nosrccheck, u8 tos, u32 mark, u32 priority, u32 txhash)
{
    // The options follow the header directly in one buffer, so a single iov covers both; only the
    // first len bytes are sent, which leaves the option space out when no timestamp is used.
    struct {
        tcphdr th;
        u32 opt[3];
    } rep = {};
    const tcphdr *th = tcp_hdr(skb);
    unsigned int len = sizeof(tcphdr);
    rep.th.source = th->dest;
    rep.th.dest = th->source;
    rep.th.seq = cpu_to_be32(seq);
    rep.th.ack_seq = cpu_to_be32(ack);
    rep.th.window = cpu_to_be16(u16(win));
    // Two NOPs pad the 10-byte timestamp option to 12, which keeps both values on 32-bit
    // boundaries. The segment then has 32 bytes and a header length of 8 words instead of 20 bytes
    // and 5 words.
    if (tsecr || tsval) {
        u8 *o = reinterpret_cast<u8 *>(rep.opt);
        o[0] = TCPOPT_NOP;
        o[1] = TCPOPT_NOP;
        o[2] = TCPOPT_TIMESTAMP;
        o[3] = TCPOLEN_TIMESTAMP;
        be32 v = cpu_to_be32(tsval), e = cpu_to_be32(tsecr);
        memcpy(o + 4, &v, 4);
        memcpy(o + 8, &e, 4);
        len += 12;
    }
    rep.th.doff_flags = cpu_to_be16(u16((len / 4) << 12 | TCPHDR_ACK));
    net *n = sock_net(sk);
    const iphdr *iph = ip_hdr(skb);
    ip_reply_arg arg = {};
    arg.iov[0].iov_base = &rep;
    arg.iov[0].iov_len = len;
    arg.csum = tcp_v4_pseudo(iph->daddr, iph->saddr, len);
    arg.csumoffset = offsetof(tcphdr, check) / 2;
    arg.flags = nosrccheck ? IP_REPLY_ARG_NOSRCCHECK : 0;
    arg.bound_dev_if = oif;
    arg.tos = tos;
    arg.uid = GLOBAL_ROOT_UID;
    tcp_v4_reply(n, sk, skb, &arg, len, mark, priority, txhash, tcp_transmit_time(sk));
}

// Acknowledges on behalf of a connection of which only the time-wait entry is left, using the
// numbers saved in it. It consumes the caller's reference to the entry, so the entry must not be
// touched after the call.
static void tcp_v4_timewait_ack(sock *sk, skbuff *skb, bool clear_ecn)
{
    tw_sock *tw = inet_twsk(sk);
    // The connection's timestamp clock: monotonic milliseconds (or microseconds).
    u64 now_ns = ktime_get_ns();
    u32 ts_now = tw->tw_usec_timestamps ? u32(now_ns / 1000) : u32(now_ns / 1000000);
    // Without a recorded peer timestamp the value stays 0; if the echoed value is 0 as well,
    // tcp_v4_send_ack leaves the whole option out.
    u32 tsval = tw->tw_ts_recent_time ? ts_now + tw->tw_ts_offset : 0;
    u8 tos = clear_ecn ? u8(tw->tw_tos & ~3) : tw->tw_tos;
    // The window field carries the scaled value: a window of 65536 with a shift of 7 is sent as
    // 512.
    tcp_v4_send_ack(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale, tsval,
                    tw->tw_ts_recent, 0, tw->tw_transparent, tos, tw->tw_mark, tw->tw_priority, tw->tw_txhash);
    inet_twsk_put(tw);
}

// Acknowledges for a connection still in the handshake. With a listener as sk the next sequence
// number is the one after the SYN-ACK's own; otherwise sk is already a connection, and its snd_nxt
// is used because it may have sent data.
void tcp_v4_reqsk_send_ack(const sock *sk, skbuff *skb, request_sock *req)
{
    tcp_request_sock *treq = tcp_rsk(req);
    u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    // The window is capped at 65535 before the shift, so a request window of 100000 with a shift
    // of 7 is announced as 65535 >> 7 = 511.
    u32 win = req->req_rcv_wnd < 65535 ? req->req_rcv_wnd : 65535;
    // The connection's timestamp clock: monotonic microseconds or milliseconds.
    u32 now = treq->req_usec_timestamps ? u32(ktime_get_ns() / 1000) : u32(tcp_clock_ms());
    tcp_v4_send_ack(sk, skb, seq, treq->req_rcv_nxt, win >> req->req_rcv_wscale, now + treq->req_ts_offset,
                    req->ts_recent, 0, req->no_srccheck, u8(ip_hdr(skb)->tos & ~3), req->ir_mark, 0,
                    treq->req_txhash);
}

static void tcp_v4_reqsk_send_reset(const sock *sk, skbuff *skb, int reason) { tcp_v4_send_reset(sk, skb, reason); }

// Frees the echoed IP options that tcp_v4_route_req attached. When a child has taken them over,
// the pointer is null and the kfree does nothing.
void tcp_v4_reqsk_destructor(request_sock *req) { kfree(req->ireq_opt); }

// ---- the receive entry ------------------------------------------------------------------------------

// Moves the IP control data out of the way and fills the TCP part from the header.
static void tcp_v4_fill_cb(skbuff *skb, const iphdr *iph, const tcphdr *th)
{
    // The IP area of the control block is kept behind the TCP fields the segment needs, in
    // the receive-side header area, so that the segment's IP options stay readable.
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    // Source and destination lie in the same control block and may overlap, so this has to be
    // memmove. It must also come before the stores below, which write over the place where the IP
    // data was.
    memmove(&cb->header.h4, IPCB(skb), sizeof(ip_skb_cb));
    u16 flags = tcp_hdr_flags(th);
    u32 seq = be32_to_cpu(th->seq);
    cb->seq = seq;
    // SYN and FIN each take one sequence number besides the payload. With sequence 1000, a 20-byte
    // header, a total length of 120 and a FIN, end_seq is 1000 + 1 + 120 - 20 = 1101.
    cb->end_seq = seq + ((flags & TCPHDR_SYN) ? 1 : 0) + ((flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                  tcp_hdr_doff(th) * 4;
    cb->ack_seq = be32_to_cpu(th->ack_seq);
    cb->tcp_flags = flags;
    cb->dsfield = iph->tos;
    cb->sacked = 0;
    tcp_skb_tw_isn(skb) = 0;
    cb->has_rxtstamp = skb->timestamp || skb_shinfo(skb)->hwtstamp;
}

// Puts the IP control data back at the head of the block, before the segment is looked up or
// filled again.
static void tcp_v4_restore_cb(skbuff *skb)
{
    // Undoes the move of tcp_v4_fill_cb. A second fill without this step would copy TCP fields
    // into the area of the IP options and destroy them.
    memmove(IPCB(skb), &TCP_SKB_CB(skb)->header.h4, sizeof(ip_skb_cb));
}

// Queues a segment for a sock whose user currently owns it; the sock's spin lock is held by the
// caller. It returns 0 when the segment was queued or merged, and otherwise a drop reason, in
// which case the caller still owns the skb and must free it.
drop_reason tcp_add_backlog(sock *sk, skbuff *skb)
{
    // The backlog may exceed the receive buffer, because its segments cannot be processed or
    // trimmed until the owner releases the sock. With a receive buffer of 131072 and a send buffer
    // of 16384 the limit is 262144 + 8192 + 65536 = 335872 bytes.
    u32 limit64 = u32(READ_ONCE(sk->sk_rcvbuf)) * 2 + u32(READ_ONCE(sk->sk_sndbuf)) / 2 + 65536;
    // The route goes before queuing, since it may be attached without a reference, as early
    // demultiplexing does, and would then not be guaranteed to outlive this receive pass.
    skb_dst_drop(skb);
    // An IPv6 sock's backlog holds IPv6 segments (and IPv4 ones of a mapped connection).
    bool sum_ok = skb->protocol.raw == cpu_to_be16(0x86DD).raw ? tcp_v6_checksum_ok(skb) : tcp_v4_checksum_ok(skb);
    // The sum is checked before merging; afterwards the segment's bytes are part of the tail and a
    // bad one could no longer be told apart.
    if (!sum_ok) {
        tcp_v4_csum_error(sock_net(sk));
        return SKB_DROP_REASON_TCP_CSUM;
    }
    // Coalesce with the backlog's tail when the segments continue each other.
    skbuff *tail = sk->sk_backlog.tail;
    if (tail) {
        const tcphdr *th = tcp_hdr(skb);
        tcphdr *thtail = tcp_hdr(tail);
        tcp_skb_cb *cb = TCP_SKB_CB(skb), *tcb = TCP_SKB_CB(tail);
        unsigned int hdrlen = tcp_hdr_doff(th) * 4;
        u16 f = cb->tcp_flags, tf = tcb->tcp_flags;
        constexpr u16 no = TCPHDR_SYN | TCPHDR_RST | TCPHDR_URG, same = TCPHDR_ECE | TCPHDR_CWR | TCPHDR_AE;
        // Merging needs adjoining sequence numbers, equal TOS and ECN-related flags, ACK on both,
        // none of SYN, RST or URG, and identical header length and options. With these conditions
        // the tail's header can stand for both segments. For example, a tail ending at 5000 takes
        // a segment starting at 5000 but not one starting at 5100.
        if (tcb->end_seq == cb->seq && tcb->dsfield == cb->dsfield && !((f | tf) & no) && (f & tf & TCPHDR_ACK) &&
            (f & same) == (tf & same) && tcp_hdr_doff(th) == tcp_hdr_doff(thtail) &&
            !memcmp(th + 1, thtail + 1, hdrlen - sizeof(tcphdr))) {
            // Only payload may be appended to the tail, so the TCP header is pulled off first. If
            // merging fails it is pushed back below, because the segment is then queued as a
            // whole.
            skb_pull(skb, hdrlen);
            bool fragstolen = false;
            int delta = 0;
            if (skb_try_coalesce(tail, skb, &fragstolen, &delta)) {
                tcb->end_seq = cb->end_seq;
                // An older acknowledgement must not move the tail's back. The window belongs to
                // the acknowledgement it came with, so the two are updated together.
                if (!before(cb->ack_seq, tcb->ack_seq)) {
                    tcb->ack_seq = cb->ack_seq;
                    thtail->window = th->window;
                }
                // A FIN in the merged segment has to appear in the tail's header too; end_seq
                // already counts it.
                thtail->doff_flags = cpu_to_be16(be16_to_cpu(thtail->doff_flags) | (f & TCPHDR_FIN));
                tcb->tcp_flags = tf | f;
                if (cb->has_rxtstamp) {
                    tcb->has_rxtstamp = 1;
                    tail->timestamp = skb->timestamp;
                    skb_shinfo(tail)->hwtstamp = skb_shinfo(skb)->hwtstamp;
                }
                u32 gso = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
                u32 tgso = skb_shinfo(tail)->gso_size ? skb_shinfo(tail)->gso_size : tail->len - (tail->len ? 0 : 0);
                skb_shinfo(tail)->gso_size = u16(gso > tgso ? gso : tgso);
                // A count of 0 means one plain segment, so two plain segments add up to 2. The sum
                // is capped at 65535 because the field has 16 bits.
                u32 segs = u32(skb_shinfo(tail)->gso_segs ? skb_shinfo(tail)->gso_segs : 1) +
                           u32(skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1);
                skb_shinfo(tail)->gso_segs = u16(segs > 65535 ? 65535 : segs);
                // The backlog is charged for the memory that the tail gained, which can differ
                // from the number of payload bytes.
                sk->sk_backlog.len += delta;
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPBACKLOGCOALESCE);
                kfree_skb_partial(skb, fragstolen);
                return 0;
            }
            skb_push(skb, hdrlen);
        }
    }
    // Receive memory and backlog are counted together. A merged segment has returned before this
    // test, so merging works even when the queue is over the limit.
    if (u64(atomic_read(&sk->sk_rmem_alloc)) + u64(sk->sk_backlog.len) > limit64) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPBACKLOGDROP);
        return SKB_DROP_REASON_SOCKET_BACKLOG;
    }
    // The limit was already applied above, so the highest value is passed here to keep the helper
    // from applying another one.
    int err = sk_add_backlog(sk, skb, 0xffffffffu);
    if (err == -ENOMEM) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_PFMEMALLOCDROP);
        return SKB_DROP_REASON_PFMEMALLOC;
    }
    if (err) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPBACKLOGDROP);
        return SKB_DROP_REASON_SOCKET_BACKLOG;
    }
    return 0;
}

static bool dst_check_cached(dst_entry *dst);

// Runs before routing and may save it: a packet of a known connection takes that connection's
// cached input route. Each path returns 0, since finding nothing is no error and the packet then
// goes the normal way.
int tcp_v4_early_demux(skbuff *skb)
{
    net *n = dev_net(skb->dev);
    if (skb->pkttype != PACKET_HOST)
        return 0;
    // The transport offset is added because the data still begins at the IP header at this stage.
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(tcphdr)))
        return 0;
    const iphdr *iph = ip_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    if (tcp_hdr_doff(th) < 5)
        return 0;
    // An established connection takes the packet now; its lookup is not repeated later.
    sock *sk = __inet_lookup_established(n, iph->saddr, th->source.raw, iph->daddr, be16_to_cpu(th->dest), skb->iif, 0);
    if (sk) {
        // The reference from the lookup now belongs to the skb. sock_edemux as destructor releases
        // it if the packet is dropped early, and also marks the sock as one that tcp_steal_sock
        // may take.
        skb->sk = sk;
        skb->destructor = sock_edemux;
        if (sk_fullsock(sk)) {
            tcp_sock *tp = tcp_sk(sk);
            dst_entry *dst = READ_ONCE(tp->rx_dst);
            // The cached route is used only for packets from the interface it was learned on, and
            // only if still valid. It is attached without a reference of its own, which spares an
            // atomic operation per packet.
            if (dst && tp->rx_dst_ifindex == skb->iif && !skb_dst(skb) && dst_check_cached(dst))
                skb_dst_set_noref(skb, dst);
        }
    }
    return 0;
}

// A cached input route still valid.
static bool dst_check_cached(dst_entry *dst)
{
    // An obsolete value of 0 means valid without asking. For other values the route's own check
    // decides, and a route without a check function counts as invalid.
    if (!dst->obsolete)
        return true;
    return dst->ops && dst->ops->check && dst->ops->check(dst, 0);
}

// The sock early demultiplexing attached, with whether it holds a reference.
static sock *tcp_steal_sock(skbuff *skb, bool *refcounted)
{
    sock *sk = skb->sk;
    // The destructor tells a sock attached by early demultiplexing from one that merely owns the
    // buffer, such as a sender; the latter is left in place.
    if (!sk || skb->destructor != sock_edemux)
        return nullptr;
    // Clearing both fields moves the reference from the skb to the caller, so that freeing the skb
    // does not release it a second time.
    skb->sk = nullptr;
    skb->destructor = nullptr;
    *refcounted = true;
    return sk;
}

// Consumes the skb on every path: it is delivered, queued or freed. The labels share state:
// refcounted says whether sk must be released, and reason says why the segment is dropped. After a
// jump back to the lookup, the control block must again be in the IP layout.
int tcp_v4_rcv(skbuff *skb)
{
    net *n = dev_net(skb->dev);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    int sdif = 0;
    int dif = skb->iif;
    const iphdr *iph;
    const tcphdr *th;
    sock *sk = nullptr;
    bool refcounted = false;
    u32 tw_isn = 0;
    int ret;

    if (skb->pkttype != PACKET_HOST)
        goto discard_it;
    TCP_INC_STATS(n, TCP_MIB_INSEGS);
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        goto discard_it;
    th = tcp_hdr(skb);
    // The header length is counted in 32-bit words, so anything below 5 is shorter than the fixed
    // header and would make the option length negative.
    if (tcp_hdr_doff(th) < sizeof(tcphdr) / 4) {
        reason = SKB_DROP_REASON_PKT_TOO_SMALL;
        goto bad_packet;
    }
    if (!pskb_may_pull(skb, tcp_hdr_doff(th) * 4))
        goto discard_it;
    // Short segments are verified now, longer ones when a sock needs them.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL && !skb->csum_valid) {
        if (skb->ip_summed == CHECKSUM_COMPLETE || skb->len <= 76) {
            if (!tcp_v4_checksum_ok(skb))
                goto csum_error;
        } else {
            // The later check completes the sum from here: the pseudo-header's part waits in csum.
            const iphdr *ih = ip_hdr(skb);
            skb->csum = tcp_v4_pseudo(ih->saddr, ih->daddr, skb->len);
        }
    }

    // The pulls above may have moved the header to a new buffer, so both pointers are taken again.
    th = tcp_hdr(skb);
    iph = ip_hdr(skb);
lookup:
    sk = tcp_steal_sock(skb, &refcounted);
    if (!sk)
        sk = __inet_lookup(n, skb, int(tcp_hdr_doff(th) * 4), iph->saddr, th->source.raw, iph->daddr, th->dest.raw, dif,
                           sdif, &refcounted);
    if (!sk)
        goto no_tcp_socket;

    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    // A request sock stands for a handshake in progress, and the lookup's reference is on the
    // request. The listener behind it has to be held separately before use, and each way out of
    // this block releases both as needed.
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        request_sock *req = inet_reqsk(sk);
        bool req_stolen = false;
        sock *nsk;
        sk = req->rsk_listener;
        // The sum is checked before the request is acted on, as a damaged segment must not
        // complete a handshake. The listener is not yet held at this point, so only the request is
        // put.
        if (!tcp_v4_checksum_ok(skb)) {
            reqsk_put(req);
            goto csum_error;
        }
        // The listener was closed during the handshake. Another sock of its reuseport group may
        // take the request over; if none does, the request is dropped and the lookup starts again
        // without it.
        if (sk->sk_state != TCP_LISTEN) {
            nsk = reuseport_migrate_sock(sk, req_to_sk(req), skb);
            if (!nsk) {
                inet_csk_reqsk_queue_drop_and_put(sk, req);
                goto lookup;
            }
            sk = nsk;
        } else {
            sock_hold(sk);
        }
        refcounted = true;
        // The filter may trim the segment but not below the TCP header, given as the lower bound.
        // The header pointers are taken again after it because the buffer may have changed.
        if (sk_filter_trim_cap(sk, skb, tcp_hdr_doff(th) * 4)) {
            reqsk_put(req);
            goto discard_and_relse;
        }
        th = tcp_hdr(skb);
        iph = ip_hdr(skb);
        tcp_v4_fill_cb(skb, iph, th);
        nsk = tcp_check_req(sk, skb, req, false, &req_stolen, &reason);
        if (!nsk) {
            reqsk_put(req);
            if (req_stolen) {
                // Another context completed the request: look again.
                sock_put(sk);
                tcp_v4_restore_cb(skb);
                goto lookup;
            }
            goto discard_and_relse;
        }
        // The listener itself came back, so the segment continues below as one for the listener.
        // The control block goes back to the IP layout since the common path fills it again.
        if (nsk == sk) {
            reqsk_put(req);
            tcp_v4_restore_cb(skb);
        } else {
            // A new child exists and the segment is processed in it. From here on sk still means
            // the listener, and its reference is dropped on both ways out.
            reason = drop_reason(tcp_child_process(sk, nsk, skb));
            if (reason) {
                tcp_v4_send_reset(nsk, skb, int(reason));
                goto discard_and_relse;
            }
            sock_put(sk);
            return 0;
        }
    }

process:
    // The minimum TTL is tested before the socket filter and any state change, so a packet from
    // too many hops away costs little. Only full socks have the field.
    if (ip4_min_ttl_enabled() && sk_fullsock(sk)) {
        u8 min_ttl = READ_ONCE(inet_sk(sk)->min_ttl);
        if (ip_hdr(skb)->ttl < min_ttl) {
            NET_INC_STATS(n, EXT_MIB_TCPMINTTLDROP);
            reason = SKB_DROP_REASON_TCP_MINTTL;
            goto discard_and_relse;
        }
    }
    if (sk_filter_trim_cap(sk, skb, tcp_hdr_doff(th) * 4))
        goto discard_and_relse;
    th = tcp_hdr(skb);
    iph = ip_hdr(skb);
    tcp_v4_fill_cb(skb, iph, th);
    // The initial sequence number the time-wait entry chose for a new connection, or 0.
    tcp_skb_tw_isn(skb) = tw_isn;
    // A queued segment may outlive its device, so the pointer is cleared; later code uses skb->iif
    // instead.
    skb->dev = nullptr;

    // A listener is handled without taking its lock here, which lets several SYNs for it be
    // processed independently. The established path below must lock, as it changes the
    // connection's state.
    if (sk->sk_state == TCP_LISTEN) {
        ret = tcp_v4_do_rcv(sk, skb);
        goto put_and_return;
    }
    WRITE_ONCE(sk->sk_incoming_cpu, 0);
    {
        // The spin part only: softirq context never sleeps for an owning user.
        bh_lock_sock(sk);
        tcp_sock *tp = tcp_sk(sk);
        // A merged packet counts as the number of segments it was built from. Pure
        // acknowledgements raise just the first of the two counters.
        u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
        tp->segs_received += segs;
        if (skb->len > tcp_hdr_doff(th) * 4)
            tp->data_segs_received += segs;
        ret = 0;
        // While a user context owns the sock its state may be half changed, so the segment waits
        // in the backlog. Both the test and the queuing happen under the spin lock, so the owner
        // cannot release the sock in between.
        if (!sock_owned_by_user(sk)) {
            ret = tcp_v4_do_rcv(sk, skb);
        } else {
            reason = tcp_add_backlog(sk, skb);
            if (reason) {
                bh_unlock_sock(sk);
                goto discard_and_relse;
            }
        }
        bh_unlock_sock(sk);
    }
put_and_return:
    // A listener can be found without a reference being taken, and a put would then be one too
    // many.
    if (refcounted)
        sock_put(sk);
    return ret;

no_tcp_socket:
    reason = SKB_DROP_REASON_NO_SOCKET;
    // The reset sent below echoes the IP options from the TCP layout of the control block, so the
    // block is filled even though no sock exists.
    tcp_v4_fill_cb(skb, iph, th);
    // A damaged segment gets no reset, because its ports or sequence numbers may be wrong and the
    // reset could hit another connection.
    if (!tcp_v4_checksum_ok(skb)) {
    csum_error:
        reason = SKB_DROP_REASON_TCP_CSUM;
        tcp_v4_csum_error(n);
        goto discard_it;
    bad_packet:
        TCP_INC_STATS(n, TCP_MIB_INERRS);
        goto discard_it;
    }
    tcp_v4_send_reset(nullptr, skb, int(reason));

discard_it:
    kfree_skb_reason(skb, reason ? reason : SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;

discard_and_relse:
    {
        u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
        // The drop is charged to the sock per original segment, before the reference is released;
        // afterwards sk may be gone.
        atomic_add(int(segs), &sk->sk_drops);
    }
    // The sock may be of a reduced kind as well as a full one, so the generic put is used, which
    // looks at the state first.
    if (refcounted)
        sock_gen_put(sk);
    goto discard_it;

do_time_wait:
    tcp_v4_fill_cb(skb, iph, th);
    if (!tcp_v4_checksum_ok(skb)) {
        // The jump to csum_error passes no other release, so the entry's reference has to be
        // dropped here.
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    {
        u32 isn = 0;
        int twr = tcp_timewait_state_process(inet_twsk(sk), skb, th, &isn, &reason);
        switch (twr) {
        // The time-wait entry accepts a SYN as the start of a new connection. If a listener
        // exists, the old entry is removed and the segment is processed as if the listener had
        // been found at once, with the chosen initial sequence number carried in tw_isn. Without a
        // listener the SYN is just acknowledged.
        case TCP_TW_SYN: {
            sock *sk2 = __inet_lookup_listener(n, skb, int(tcp_hdr_doff(th) * 4), iph->saddr, th->source.raw,
                                               iph->daddr, be16_to_cpu(th->dest), skb->iif, sdif);
            if (sk2) {
                inet_twsk_deschedule_put(inet_twsk(sk));
                sk = sk2;
                // The listener lookup is treated as taking no reference. The flag may still be
                // true from the time-wait entry, so it has to be reset or the listener would be
                // put once too often.
                refcounted = false;
                tw_isn = isn;
                tcp_v4_restore_cb(skb);
                goto process;
            }
            tcp_v4_timewait_ack(sk, skb, false);
            break;
        }
        case TCP_TW_ACK:
        case TCP_TW_ACK_OOW:
            // For an out-of-window segment the acknowledgement is sent with the ECN bits cleared.
            tcp_v4_timewait_ack(sk, skb, twr == TCP_TW_ACK_OOW);
            break;
        case TCP_TW_RST:
            // The reset is sent first because it still reads mark, priority and hash from the
            // entry, which the next line may free.
            tcp_v4_send_reset(sk, skb, int(SKB_DROP_REASON_TCP_RESET));
            inet_twsk_deschedule_put(inet_twsk(sk));
            goto discard_it;
        case TCP_TW_SUCCESS:
            break;
        }
    }
    goto discard_it;
}

// ---- ICMP errors ----------------------------------------------------------------------------------------

void tcp_req_err(sock *sk, u32 seq, bool abort)
{
    request_sock *req = inet_reqsk(sk);
    net *n = sock_net(sk);
    if (seq != tcp_rsk(req)->snt_isn) {
        NET_INC_STATS(n, EXT_MIB_OUTOFWINDOWICMPS);
    } else if (abort) {
        inet_csk_reqsk_queue_drop(req->rsk_listener, req);
        tcp_listendrop(req->rsk_listener);
    }
    reqsk_put(req);
}

// Reacts to a report that a host or network is unreachable when it concerns the oldest
// unacknowledged segment and that segment was already retransmitted. The loss then has a known
// cause other than congestion, so the timeout is worked out anew from the measured round trip.
void tcp_ld_RTO_revert(sock *sk, u32 seq)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if (sock_owned_by_user(sk) || seq != tp->snd_una || !icsk->icsk_retransmits)
        return;
    skbuff *skb = tcp_rtx_queue_head(sk);
    if (WARN_ON_ONCE(!skb))
        return;
    icsk->icsk_backoff--;
    // srtt_us holds eight times the smoothed round trip: 1600000 stands for 200000 microseconds,
    // and a deviation of 50000 gives 250 ms. Without a measurement the initial timeout is used.
    u64 rto = tp->srtt_us ? usecs_to_jiffies(u32((tp->srtt_us >> 3) + tp->rtt_dev_us)) : TCP_TIMEOUT_INIT;
    rto <<= icsk->icsk_backoff;
    if (rto > icsk->icsk_rto_max)
        rto = icsk->icsk_rto_max;
    icsk->icsk_rto = u32(rto);
    tcp_mstamp_refresh(tp);
    // Time already spent waiting since the segment was sent counts against the new timeout. If it
    // has used it up, the segment is retransmitted at once instead of arming a timer in the past.
    s64 elapsed = s64(tp->clock_us - tcp_skb_timestamp_us(skb)) / 1000;
    s64 remaining = s64(icsk->icsk_rto) - elapsed;
    if (remaining > 0)
        tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
                             static_cast<unsigned long>(remaining < s64(icsk->icsk_rto_max) ? remaining : icsk->icsk_rto_max),
                             false);
    else
        tcp_retransmit_timer(sk);
}

// Applies the path MTU that tcp_v4_err stored in mtu_info, directly from there if no user owns the
// sock. The value travels through the sock because a deferred run no longer has the ICMP packet.
void tcp_v4_mtu_reduced(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    if ((1 << sk->sk_state) & (TCPF(TCP_LISTEN) | TCPF(TCP_CLOSE)))
        return;
    u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
    dst_entry *dst = inet_csk_update_pmtu(sk, mtu);
    if (!dst)
        return;
    u32 dmtu = dst_mtu(dst);
    if (mtu < dmtu && (inet->pmtudisc == IP_PMTUDISC_DO || (inet->pmtudisc == IP_PMTUDISC_WANT && !(dst_metric_raw(dst, 1) & (1u << RTAX_MTU)) /* metric 1: the locked metrics */)))
        WRITE_ONCE(sk->sk_err_soft, EMSGSIZE);
    u8 mode = inet->pmtudisc;
    // The segment size is lowered only if the path really shrank and the socket takes part in path
    // MTU discovery. With a cookie of 1500 and a route MTU of 1400 the size is recomputed and the
    // segments that no longer fit are sent again; a repeated report of 1400 changes nothing.
    if (mode != IP_PMTUDISC_DONT && mode != IP_PMTUDISC_INTERFACE && mode != IP_PMTUDISC_OMIT &&
        inet_csk(sk)->icsk_pmtu_cookie > dmtu) {
        tcp_sync_mss(sk, dmtu);
        tcp_simple_retransmit(sk);
    }
}

// The packet data begins at the quoted IP header of a segment that this host sent, not at a
// received TCP header. Only the first bytes of the quoted TCP header are used: the ports and the
// sequence number.
int tcp_v4_err(skbuff *skb, u32 info)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data + iph_ihl(iph) * 4);
    const int type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
    net *n = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
    // The quoted segment was outgoing, so its destination is the remote end here, and addresses
    // and ports are passed in swapped order.
    sock *sk = __inet_lookup_established(n, iph->daddr, th->dest.raw, iph->saddr, be16_to_cpu(th->source),
                                         skb->iif, 0);
    if (!sk) {
        ICMP_INC_STATS(n, ICMP_MIB_INERRORS);
        return -ENOENT;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return 0;
    }
    u32 seq = be32_to_cpu(th->seq);
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        bool abort = type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
                     (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH));
        // The request's reference is released inside the call, so nothing may be put here.
        tcp_req_err(sk, seq, abort);
        return 0;
    }
    bh_lock_sock(sk);
    tcp_sock *tp = tcp_sk(sk);
    request_sock *fastopen = tp->fastopen_request_sock;
    int err = 0;
    // Most errors are counted as dropped or weakened when a user owns the sock. A reduced MTU is
    // not, since it can be deferred without loss.
    if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
        NET_INC_STATS(n, EXT_MIB_LOCKDROPPEDICMPS);
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (ip4_min_ttl_enabled() && iph->ttl < READ_ONCE(inet_sk(sk)->min_ttl)) {
        NET_INC_STATS(n, EXT_MIB_TCPMINTTLDROP);
        goto out;
    }
    if (sk->sk_state != TCP_LISTEN) {
        // A believable error quotes data still in flight, between snd_una and snd_nxt. For a fast
        // open in progress the range begins at the SYN-ACK's sequence number.
        u32 snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
        if (!between(seq, snd_una, tp->snd_nxt)) {
            NET_INC_STATS(n, EXT_MIB_OUTOFWINDOWICMPS);
            goto out;
        }
    }
    switch (type) {
    case ICMP_REDIRECT:
        if (!sock_owned_by_user(sk)) {
            dst_entry *dst = __sk_dst_check(sk, 0);
            if (dst && dst->ops && dst->ops->redirect)
                dst->ops->redirect(dst, sk, skb);
        }
        goto out;
    case ICMP_DEST_UNREACH:
        // The code comes from the network and indexes icmp_err_convert below, so it is bounded
        // first.
        if (code > int(NR_ICMP_UNREACH))
            goto out;
        if (code == ICMP_FRAG_NEEDED) {
            if (sk->sk_state == TCP_LISTEN)
                goto out;
            WRITE_ONCE(tp->mtu_info, info);
            if (!sock_owned_by_user(sk)) {
                tcp_v4_mtu_reduced(sk);
            } else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tcp_sk(sk)->tsq_flags)) {
                sock_hold(sk);
            }
            goto out;
        }
        err = icmp_err_convert[code].errno_val;
        if (!fastopen && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH))
            tcp_ld_RTO_revert(sk, seq);
        break;
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        break;
    default:
        goto out;
    }
    // During the handshake an error ends the connection attempt, unless a user owns the sock; then
    // it is only noted as a soft error. On an established connection such errors are often
    // temporary, so they stay soft unless the application asked for them with the RECVERR option.
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
        if (fastopen && !fastopen->sk)
            goto out;
        ip_icmp_error(sk, skb, err, th->dest.raw, info, reinterpret_cast<u8 *>(const_cast<tcphdr *>(th)));
        if (!sock_owned_by_user(sk))
            tcp_done_with_error(sk, err);
        else
            WRITE_ONCE(sk->sk_err_soft, err);
    } else if (!sock_owned_by_user(sk) && inet_test_bit(inet_sk(sk), INET_FLAGS_RECVERR)) {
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

// ---- time-wait reuse by connect ----------------------------------------------------------------------

static bool tw_is_loopback(const tw_sock *tw)
{
    // Reuse setting 2 is limited to local connections. An entry qualifies if it is bound to
    // interface index 1 or if either address begins with 127.
    if (tw->__tw_common.skc_bound_dev_if == 1)
        return true;
    u32 d = be32_to_cpu(be32{tw->__tw_common.skc_daddr}), s = be32_to_cpu(be32{tw->__tw_common.skc_rcv_saddr});
    return (d >> 24) == 127 || (s >> 24) == 127;
}

// Decides whether connect may take over the address and port pair of a time-wait entry. A return
// of 1 leaves an extra reference on the entry for the caller and has already prepared the new
// sock's sequence and timestamp state.
int tcp_twsk_unique(sock *sk, sock *sktw, bool keep)
{
    tw_sock *tw = inet_twsk(sktw);
    int reuse = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tw_reuse);
    if (tw->tw_substate == TCP_FIN_WAIT2)
        reuse = 0;
    if (reuse == 2 && !tw_is_loopback(tw))
        reuse = 0;
    // Without a recorded timestamp, old duplicates could not be told from segments of the new
    // connection, so the pair is not reused.
    if (!tw->tw_ts_recent_time)
        return 0;
    if (keep) {
        u32 now = u32(tcp_clock_ms());
        u32 delay = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tw_reuse_delay);
        // The entry must be older than the configured delay: entered at 5000 ms with a delay of
        // 1000, it can be reused from 6001 on. The wrap-aware comparison keeps this right when the
        // 32-bit clock overflows.
        if (!reuse || !after(now, tw->tw_entry_time_ms + delay))
            return 0;
    }
    // The entry may be on its way to being freed by another context. A count that already reached
    // zero must not be raised again.
    if (!refcount_inc_not_zero(&tw->__tw_common.skc_refcnt))
        return 0;
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->repair_mode) {
        // The new sequence starts 65537 past the old connection's last one, beyond an unscaled
        // window. Zero is replaced by 1 because tcp_v4_connect reads 0 as not chosen yet:
        // 0xFFFEFFFF + 65537 wraps to 0 and becomes 1.
        u32 seq = tw->tw_snd_nxt + 65535 + 2;
        tp->write_end_seq = seq ? seq : 1;
        tp->rx_opts.ts_recent = tw->tw_ts_recent;
        tp->rx_opts.ts_recent_stamp = int(tw->tw_ts_recent_time);
    }
    return 1;
}

// ---- the transport record ----------------------------------------------------------------------------

int tcp_v4_pre_connect(sock *sk, ::sockaddr *uaddr, int addr_len)
{
    // Only the length is checked here, before anything reads the address; tcp_v4_connect checks
    // the family.
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return 0;
}

// Sets the IPv4 operations after the common setup, so that later calls through icsk_af_ops reach
// the table in this file.
int tcp_v4_init_sock(sock *sk)
{
    tcp_init_sock(sk);
    inet_csk(sk)->icsk_af_ops = &tcp_ipv4_af_ops;
    return 0;
}

// Releases what a TCP sock owns: timers first so that none fires on freed state, then queues,
// port, fast open data and the cached route.
void tcp_v4_destroy_sock(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    xa_destroy(&tp->frag_ids);
    // A result of 1 means the timer was queued and will not run, so the reference held for it is
    // dropped here. In the other cases there is nothing to give back at this point.
    if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
        __sock_put(sk);
    if (hrtimer_try_to_cancel(&tp->sack_compress_timer) == 1)
        __sock_put(sk);
    tcp_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    tcp_cleanup_ulp(sk);
    tcp_write_queue_purge(sk);
    tcp_fastopen_active_disable_ofo_check(sk);
    skb_rbtree_purge(&tp->ooo_queue);
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    WARN_ON(tp->fastopen_request_sock);
    kfree(tp->client_fastopen);
    tp->client_fastopen = nullptr;
    tcp_fastopen_destroy_cipher(sk);
    kfree(tp->stored_syn);
    tp->stored_syn = nullptr;
    // The exchange takes the pointer out in one step, so the route's reference is released once
    // even if another context looks at the field.
    dst_release(xchg(&tp->rx_dst, static_cast<dst_entry *>(nullptr)));
    atomic_dec(&tcp_socket_count);
}

void inet_sk_rx_dst_set(sock *sk, const skbuff *skb)
{
    dst_entry *dst = skb_dst(skb);
    // The route on the skb may be held without a reference and may be about to be freed, so the
    // hold can fail; the old cache entry is then kept.
    if (dst && dst_hold_safe(dst)) {
        tcp_sock *tp = tcp_sk(sk);
        // The route cached before, if any, is given back.
        dst_release(xchg(&tp->rx_dst, dst));
        // tcp_v4_early_demux compares this index with the incoming interface before using the
        // route.
        tp->rx_dst_ifindex = skb->iif;
    }
}

// Registers the receive entry and the ICMP error entry for protocol 6.
constinit const net_protocol tcp_protocol = {
    .handler = tcp_v4_rcv,
    .err_handler = tcp_v4_err,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_ICMP_STRICT_TAG_VALIDATION,
};

// The operations that differ between IPv4 and IPv6 for a connection. Common TCP code calls through
// this table, so a sock's address family can be served by exchanging the pointer.
constinit const inet_csk_af_ops tcp_ipv4_af_ops = {
    .queue_xmit = ip_queue_xmit,
    .net_header_len = sizeof(iphdr),
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

// Operations on request socks for which no full sock exists yet. The destructor matters for
// ownership: it frees the IP options unless a child took them.
constinit reqsk_ops tcp_ipv4_rsk_ops = {
    {AF_INET, sizeof(tcp_request_sock), nullptr, nullptr},
    tcp_v4_reqsk_send_ack,
    tcp_v4_reqsk_send_reset,
    tcp_v4_reqsk_destructor,
};

constinit timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(tw_sock),
};

// The forward allocation cached for TCP on this (only) processor.
static constinit int tcp_memory_per_cpu_fw_alloc = 0;

// The table connecting the socket layer with TCP. Its slab frees memory with
// SLABF_TYPESAFE_BY_RCU, so a lockless lookup may meet an object that was freed and reused as
// another sock; lookups have to take a reference and then compare the key again. The buffer limits
// are given as offsets because they differ per namespace.
constinit proto tcp_prot = {
    .close = tcp_close,
    .pre_connect = tcp_v4_pre_connect,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .splice_eof = tcp_splice_eof,
    .bind = nullptr,
    .bind_add = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .rehash = nullptr,
    .get_port = inet_csk_get_port,
    .put_port = inet_put_port,
    .inuse_idx = PROTO_INUSE_NR,
    .stream_memory_free = tcp_stream_memory_free,
    .sock_is_readable = nullptr,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_charged_pages,
    .per_cpu_fw_alloc = &tcp_memory_per_cpu_fw_alloc,
    .sockets_allocated = &tcp_socket_count,
    .memory_pressure = &tcp_pressure_start,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = offsetof(net, ipv4.sysctl_tcp_wmem),
    .sysctl_rmem_offset = offsetof(net, ipv4.sysctl_tcp_rmem),
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(tcp_sock),
    .freeptr_offset = 0,
    .ipv6_pinfo_offset = 0,
    .slab_flags = SLABF_TYPESAFE_BY_RCU,
    .useroffset = 0,
    .usersize = 0,
    .rsk_prot = &tcp_ipv4_rsk_ops,
    .twsk_prot = &tcp_timewait_sock_ops,
    .h = nullptr,
    .owner = nullptr,
    .name = "TCP",
    .node = {},
    .diag_destroy = tcp_abort,
};

// ---- namespaces ------------------------------------------------------------------------------------------

int tcp_sk_init(net *n)
{
    netns_ipv4 *v = &n->ipv4;
    // Tables: the global ones, or a private established table sized by the creator's setting.
    v->tcp_tables = &tcp_global_tables;
    // A new namespace reads the setting from the namespace of the creating task. A wish for 1000
    // entries becomes 1024, since the table is indexed with a mask. If the allocation fails, the
    // global table is used with a warning and the namespace still comes up.
    if (!net_eq(n, &init_net)) {
        unsigned int entries = READ_ONCE(current->nsproxy && current->nsproxy->net_ns
                                             ? current->nsproxy->net_ns->ipv4.sysctl_tcp_child_ehash_entries
                                             : 0u);
        if (entries) {
            entries = unsigned(roundup_pow_of_two(entries));
            inet_hash_tables *h = inet_pernet_hashinfo_alloc(&tcp_global_tables, entries);
            if (h)
                v->tcp_tables = h;
            else
                pr_warn("Failed to allocate TCP ehash (entries: %u) for a netns, fallback to the global one\n",
                        entries);
        }
    }
    auto *row = static_cast<timewait_row *>(kzalloc(sizeof(timewait_row), GFP_KERNEL));
    if (!row) {
        inet_pernet_hashinfo_free(v->tcp_tables);
        return -ENOMEM;
    }
    // The limits follow the table size. With 65536 slots up to 32768 time-wait entries and a SYN
    // backlog of 512 are allowed; with 8192 slots the backlog would be 64 and is raised to 128.
    unsigned int slots = v->tcp_tables->ehash_mask + 1;
    // This first reference belongs to the namespace and is the one dropped in tcp_sk_exit_batch.
    refcount_set(&row->tw_refcount, 1);
    row->hashinfo = v->tcp_tables;
    row->sysctl_max_tw_buckets = int(slots / 2);
    v->tcp_death_row = row;
    v->sysctl_tcp_max_tw_buckets = int(slots / 2);
    v->sysctl_max_syn_backlog = int(slots / 128 > 128 ? slots / 128 : 128);
    // The default algorithm: the initial namespace's current one when it can be held.
    const tcp_congestion_ops *ca = &tcp_reno;
    if (!net_eq(n, &init_net)) {
        const tcp_congestion_ops *init_ca = READ_ONCE(init_net.ipv4.tcp_congestion_control);
        // The module reference keeps the algorithm loaded as long as the namespace names it;
        // tcp_sk_exit gives it back. If the module is just being unloaded, tcp_reno stays the
        // default.
        if (init_ca && try_module_get(init_ca->owner))
            ca = init_ca;
    }
    WRITE_ONCE(v->tcp_congestion_control, ca);
    return 0;
}

static void tcp_sk_exit(net *n)
{
    tcp_fastopen_ctx_destroy(n);
    if (const tcp_congestion_ops *ca = n->ipv4.tcp_congestion_control)
        module_put(ca->owner);
}

static void tcp_sk_exit_batch(list_head *net_exit_list)
{
    for (net *n : list_entries(net_exit_list, &net::exit_link)) {
        // Time-wait entries sit in the table and are counted in the death row, so they are purged
        // before either is freed. The warning reports a row that is still referenced after that.
        inet_twsk_purge(n->ipv4.tcp_tables);
        inet_pernet_hashinfo_free(n->ipv4.tcp_tables);
        if (timewait_row *row = n->ipv4.tcp_death_row) {
            WARN_ON_ONCE(!refcount_dec_and_test(&row->tw_refcount));
            kfree(row);
            n->ipv4.tcp_death_row = nullptr;
        }
    }
}

static constinit pernet_operations tcp_pernet_ops = {
    .list = {},
    .init = tcp_sk_init,
    .pre_exit = nullptr,
    .exit = tcp_sk_exit,
    .exit_batch = tcp_sk_exit_batch,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Creates the control socket before registering the namespace operations. Both failures stop the
// boot, as TCP could not answer segments without a sock or set up a namespace.
void tcp_v4_init()
{
    sock *sk;
    if (inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_TCP, &init_net) < 0)
        panic("Failed to create the TCP control socket.\n");
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DO;
    // Transmit times from tcp_transmit_time are taken from the monotonic clock, and the socket has
    // to interpret them on the same one.
    sk->sk_clockid = CLOCK_MONOTONIC;
    tcp_ctl_sk = sk;
    if (register_pernet_subsys(&tcp_pernet_ops))
        panic("Failed to create the TCP control socket.\n");
}

// ---- /proc/net/tcp --------------------------------------------------------------------------------------

namespace {

constexpr unsigned int TCP_SEQ_LINE = 150; // 149 characters and the newline

net *tcp_seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }
tcp_iter_state *tcp_seq_state(seq_file *seq) { return static_cast<tcp_iter_state *>(seq->private_); }

// The hash tables may be shared by namespaces and address families, so each entry is compared with
// the reader's namespace and the family set at start.
bool tcp_seq_wanted(seq_file *seq, const sock *sk)
{
    return net_eq(sock_net(sk), tcp_seq_net(seq)) && sk->sk_family == tcp_seq_state(seq)->family;
}

// The entry at index idx among the wanted ones of bucket b, or none.
sock *tcp_seq_in_bucket(seq_file *seq, int b, int idx)
{
    inet_hash_tables *h = tcp_seq_net(seq)->ipv4.tcp_tables;
    int nl = int(h->lhash2_mask + 1);
    // The walk numbers both tables as one row of buckets: the listener buckets come first and the
    // established ones after them. With 32 listener buckets, bucket 40 is established chain 8.
    hlist_node *first = b < nl ? h->lhash2[b].head.first : h->ehash[b - nl].chain.first;
    for (hlist_node *n = first; n; n = n->next) {
        sock *sk = sk_of_node(n);
        if (!tcp_seq_wanted(seq, sk))
            continue;
        if (idx-- == 0)
            return sk;
    }
    return nullptr;
}

// The next entry from the walk's position, moving to later buckets.
sock *tcp_seq_advance(seq_file *seq)
{
    tcp_iter_state *st = tcp_seq_state(seq);
    inet_hash_tables *h = tcp_seq_net(seq)->ipv4.tcp_tables;
    if (!h || !h->ehash || !h->lhash2)
        return nullptr;
    int total = int(h->lhash2_mask + 1 + h->ehash_mask + 1);
    while (st->bucket < total) {
        if (sock *sk = tcp_seq_in_bucket(seq, st->bucket, st->offset)) {
            st->offset++;
            return sk;
        }
        st->bucket++;
        st->offset = 0;
    }
    return nullptr;
}

// Remaining time of a timer in clock ticks of 1/100 s (0 when past).
long tcp_timer_ticks(unsigned long expires)
{
    // The signed difference stays right when jiffies wraps around between now and the expiry.
    long delta = long(expires - jiffies);
    return delta > 0 ? long(jiffies_to_clock_t(static_cast<unsigned long>(delta))) : 0;
}

} // namespace

// Prints the columns from the state on, after the caller wrote the addresses. The sock is not
// locked, so the values may come from slightly different moments.
void tcp_seq_sock_columns(seq_file *seq, sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    const inet_conn_sock *icsk = inet_csk(sk);
    int timer_active = 0;
    unsigned long timer_expires = 0;
    u8 pending = icsk->icsk_pending;
    // The timer column shows one timer: 1 for retransmission and its relatives, 4 for the zero
    // window probe, 2 for keepalive and 0 for none. A pending retransmission or probe hides the
    // keepalive timer.
    if (pending == ICSK_TIME_RETRANS || pending == ICSK_TIME_REO_TIMEOUT || pending == ICSK_TIME_LOSS_PROBE) {
        timer_active = 1;
        timer_expires = icsk->icsk_timeout;
    } else if (pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->icsk_timeout;
    } else if (timer_pending(&icsk->icsk_keepalive_timer)) {
        timer_active = 2;
        timer_expires = icsk->icsk_keepalive_timer.expires;
    }
    int state = READ_ONCE(sk->sk_state);
    int rx_queue;
    // For a listener the receive column holds the number of connections waiting to be accepted,
    // not bytes.
    if (state == TCP_LISTEN) {
        rx_queue = int(READ_ONCE(sk->sk_ack_backlog));
    } else {
        // Both counters move while they are read, so the difference can briefly be negative; it is
        // shown as 0 and not as a huge unsigned number.
        s32 r = s32(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->read_seq));
        rx_queue = r > 0 ? r : 0;
    }
    // The last column is the slow start threshold, with -1 while it is still unlimited; a listener
    // shows its fast open queue limit instead.
    int last = state == TCP_LISTEN ? icsk->icsk_accept_queue.fastopenq_max_qlen
               : tp->ssthresh >= TCP_INFINITE_SSTHRESH ? -1
                                                       : int(tp->ssthresh);
    unsigned int pingpong_thresh = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
    // One column packs two values: the quick acknowledgement count is shifted left by one and the
    // lowest bit says interactive mode. A count of 5 in that mode prints 11.
    seq_printf(seq, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %lu %lu %u %u %d", unsigned(state),
               unsigned(READ_ONCE(tp->write_end_seq) - tp->snd_una), unsigned(rx_queue), unsigned(timer_active),
               static_cast<unsigned long>(timer_active ? tcp_timer_ticks(timer_expires) : 0),
               unsigned(icsk->icsk_retransmits), from_kuid_munged(seq->file->f_cred->user_ns, sk->sk_uid),
               int(icsk->icsk_probes_out), static_cast<unsigned long long>(sk->sk_ino),
               int(refcount_read(&sk->sk_refcnt)), static_cast<void *>(sk), jiffies_to_clock_t(icsk->icsk_rto),
               jiffies_to_clock_t(icsk->icsk_ack.ato),
               unsigned(icsk->icsk_ack.quick) << 1 | (icsk->icsk_ack.pingpong >= pingpong_thresh ? 1u : 0u),
               unsigned(tp->cwnd), last);
}

namespace {

void get_tcp4_sock(seq_file *seq, sock *sk, int i)
{
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X", i, inet_rcv_saddr(sk), unsigned(inet_num(sk)), inet_daddr(sk),
               unsigned(be16_to_cpu(be16{inet_dport(sk)})));
    tcp_seq_sock_columns(seq, sk);
}

// A time-wait entry has no queues, owner or inode, so these columns are fixed zeros, and timer
// code 3 marks the line. The state shown is the substate, which tells FIN-WAIT-2 from real
// TIME-WAIT.
void get_timewait4_sock(seq_file *seq, tw_sock *tw, int i)
{
    long delta = long(tw->tw_timer.expires - jiffies);
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
               tw->__tw_common.skc_rcv_saddr, unsigned(tw->__tw_common.skc_num), tw->__tw_common.skc_daddr,
               unsigned(be16_to_cpu(be16{tw->__tw_common.skc_dport})), unsigned(tw->tw_substate), 0u, 0u, 3u,
               static_cast<unsigned long>(delta > 0 ? jiffies_to_clock_t(static_cast<unsigned long>(delta)) : 0), 0u, 0, 0, 0,
               int(refcount_read(&tw->__tw_common.skc_refcnt)), static_cast<void *>(tw));
}

// A request is printed as state 3, SYN-RECV, with timer code 1 for its SYN-ACK timer. The owner
// shown is that of the listener, since the request has none.
void get_openreq4(seq_file *seq, request_sock *req, int i)
{
    long ttd = long(req->rsk_timer.expires - jiffies);
    if (ttd < 0)
        ttd = 0;
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i, ir_loc_addr(req),
               unsigned(ir_num(req)), ir_rmt_addr(req), unsigned(be16_to_cpu(be16{ir_rmt_port(req)})), 3u, 0u, 0u, 1u,
               static_cast<unsigned long>(jiffies_to_clock_t(static_cast<unsigned long>(ttd))), unsigned(req->num_timeout),
               from_kuid_munged(seq->file->f_cred->user_ns, req->rsk_listener ? req->rsk_listener->sk_uid : 0), 0,
               0u, 0, static_cast<void *>(req));
}

int tcp4_seq_show(seq_file *seq, void *v)
{
    // Lines are padded to a fixed 149 characters plus newline; the target is set before printing
    // because it is relative to the current fill of the buffer.
    seq->pad_until = u32(seq->count + TCP_SEQ_LINE - 1);
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode");
    } else {
        sock *sk = static_cast<sock *>(v);
        int num = tcp_seq_state(seq)->num;
        // The state must be tested before anything else is read: time-wait and request socks are
        // smaller objects without the fields of a tcp_sock.
        if (sk->sk_state == TCP_TIME_WAIT)
            get_timewait4_sock(seq, inet_twsk(sk), num);
        else if (sk->sk_state == TCP_NEW_SYN_RECV)
            get_openreq4(seq, inet_reqsk(sk), num);
        else
            get_tcp4_sock(seq, sk, num);
    }
    seq_pad(seq, '\n');
    return 0;
}

} // namespace

void *tcp_seq_start(seq_file *seq, loff_t *pos)
{
    tcp_iter_state *st = tcp_seq_state(seq);
    local_bh_disable();
    // Position 0 is the heading line, so entry number k of the list has position k, counted from
    // 1.
    if (!*pos)
        return SEQ_START_TOKEN;
    // Continue where the last read stopped when the position follows it; else walk again.
    if (*pos != st->last_pos) {
        st->bucket = 0;
        st->offset = 0;
        st->num = 0;
        for (loff_t k = 1; k < *pos; k++)
            if (!tcp_seq_advance(seq))
                return nullptr;
        st->num = int(*pos - 1);
    } else if (st->offset > 0) {
        st->offset--; // show the entry the last read stopped on again
    }
    sock *sk = tcp_seq_advance(seq);
    st->last_pos = *pos;
    return sk;
}

// Moves to the following entry; coming from the heading, the walk starts at the first bucket.
// last_pos is kept equal to the position so that a later start can resume without a replay.
void *tcp_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    tcp_iter_state *st = tcp_seq_state(seq);
    if (v == SEQ_START_TOKEN) {
        st->bucket = 0;
        st->offset = 0;
        st->num = 0;
    } else {
        st->num++;
    }
    ++*pos;
    st->last_pos = *pos;
    return tcp_seq_advance(seq);
}

// Pairs with the local_bh_disable in tcp_seq_start. seq_file calls stop even when start returned
// null, so the early returns there do not need to enable bottom halves.
void tcp_seq_stop(seq_file *seq, void *) { local_bh_enable(); }

namespace {

void *tcp4_seq_start(seq_file *seq, loff_t *pos)
{
    // The family is set before the common start function runs, since that one already filters
    // entries by it.
    tcp_seq_state(seq)->family = AF_INET;
    return tcp_seq_start(seq, pos);
}

constexpr seq_operations tcp4_seq_ops = {
    .start = tcp4_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp4_seq_show,
};

int tcp4_proc_init_net(net *n)
{
    // The namespace is stored as the entry's private data, from where tcp_seq_net reads it; each
    // open file also gets its own zeroed tcp_iter_state.
    if (!proc_create_seq_private("tcp", 0444, n->proc_net, &tcp4_seq_ops, sizeof(tcp_iter_state), n))
        return -ENOMEM;
    return 0;
}

void tcp4_proc_exit_net(net *n) { remove_proc_entry("tcp", n->proc_net); }

} // namespace

static constinit pernet_operations tcp4_proc_pernet_ops = {
    .list = {},
    .init = tcp4_proc_init_net,
    .pre_exit = nullptr,
    .exit = tcp4_proc_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int tcp4_proc_init() { return register_pernet_subsys(&tcp4_proc_pernet_ops); }
void tcp4_proc_exit() { unregister_pernet_subsys(&tcp4_proc_pernet_ops); }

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
    // The first lookup serves to learn the missing addresses, and its route is dropped at once.
    // The flow is then built again with the addresses found, so that the final lookup sees the
    // complete key.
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

// Opens a connection. Errors before the state changes release the route and return directly; from
// SYN-SENT on, they go through the failure label. The caller must own the sock.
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
    // With a source route the packet first goes to the option's first hop, so the route is looked
    // up for that address while the connection's peer remains the final destination.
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
    // The lookup may have replaced an unset destination, so the address it used becomes the peer.
    // With a source route the flow holds the first hop, which must not replace the peer.
    if (!inet_opt || !inet_opt->opt.srr)
        daddr = fl4->daddr;

    int err;
    // An unbound sock takes the source address that routing chose. It goes through the bind hash
    // helper because a sock that already has a port is filed there by address.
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

    // Clearing write_end_seq makes a fresh initial sequence number be chosen below; a sock in
    // repair mode keeps the one set for it.
    if (tp->rx_opts.ts_recent_stamp && inet_daddr(sk) != daddr) {
        // A peer timestamp of an earlier connection to another address is not ours to echo.
        tp->rx_opts.ts_recent = 0;
        tp->rx_opts.ts_recent_stamp = 0;
        if (likely(!tp->repair_mode))
            tp->write_end_seq = 0;
    }

    inet_dport(sk) = usin->sin_port;
    inet_daddr(sk) = daddr;
    // The IP option length reduces the room for data in each segment, so it is recorded before the
    // segment size is computed.
    inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    tp->rx_opts.mss_limit = TCP_MSS_DEFAULT;

    // Enter SYN-SENT and take a source port; everything below is undone on failure.
    tcp_set_state(sk, TCP_SYN_SENT);
    // Picks a source port if none is bound and enters the sock in the established table. It may
    // reuse a time-wait pair, in which case tcp_twsk_unique has already set write_end_seq and the
    // timestamp to echo.
    err = inet_hash_connect(net->ipv4.tcp_death_row, sk);
    if (err)
        goto failure;
    {
        u32 h;
        // Zero stands for no hash, as tcp_v4_do_rcv tests, so the draw is repeated until the value
        // is different.
        do {
            h = get_random_u32();
        } while (!h);
        sk->sk_txhash = h;
    }
    // The ports are part of the flow key, and a port chosen just now can lead to another route,
    // for example with several paths. The old route is dropped and the lookup repeated with the
    // final key.
    if (inet->inet_sport != orig_sport || inet_dport(sk) != orig_dport) {
        ip_rt_put(rt);
        fl4_sport(*fl4) = inet->inet_sport;
        fl4_dport(*fl4) = inet_dport(sk);
        fl4->saddr = inet->inet_saddr;
        fl4->daddr = daddr;
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            // The variable holds an error code and not a route; it is cleared so that the failure
            // path does not put it.
            rt = nullptr;
            goto failure;
        }
    }
    tp->usec_timestamps = tcp_dst_feature(&rt->dst, RTAX_FEATURE_TCP_USEC_TS) ? 1 : 0;
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->dst);
    // The route now belongs to the sock, and a later failure must not release it a second time.
    rt = nullptr;

    if (likely(!tp->repair_mode)) {
        tcp_seq_and_ts_off st = secure_tcp_seq_and_ts_off(net, inet->inet_saddr, inet_daddr(sk), inet->inet_sport,
                                                          usin->sin_port);
        // A nonzero value was set by tcp_twsk_unique or an earlier use and is kept; only 0 asks
        // for a new number.
        if (!tp->write_end_seq)
            tp->write_end_seq = st.seq;
        // Setting 1 gives each connection its own timestamp offset; with any other value the
        // offset is 0.
        tp->ts_offset = READ_ONCE(net->ipv4.sysctl_tcp_timestamps) == 1 ? st.ts_off : 0;
    }
    atomic_set(&inet->inet_id, int(get_random_u16()));

    // TCP_FASTOPEN_CONNECT with a cookie: the SYN waits for the first write's data.
    if (tcp_fastopen_defer_connect(sk, &err))
        return err;
    if (err)
        goto failure;
    err = tcp_connect(sk);
    if (err)
        goto failure;
    return 0;

failure:
    // Going to CLOSE comes first, while ports and addresses still identify the sock in the tables.
    // After that the address and destination port are cleared so that connect can be tried again.
    tcp_set_state(sk, TCP_CLOSE);
    inet_bhash2_reset_saddr(sk);
    ip_rt_put(rt);
    sk->sk_route_caps = 0;
    inet_dport(sk) = 0;
    return err;
}

} // namespace vorel

// ---- passive open and the per-sock receive ---------------------------------------------------------------
#include <vorel/busy_poll.h>
#include <vorel/dst.h>
#include <vorel/flow.h>
#include <vorel/random.h>
#include <vorel/secure_seq.h>
#include <vorel/skbuff.h>
#include <vorel/tcp_input.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

// Processes one segment with the sock ready for it, called from tcp_v4_rcv and, as backlog_rcv,
// for segments that waited. It consumes the skb and returns 0 on each path. The established state
// goes to its own function without a checksum test here.
int tcp_v4_do_rcv(sock *sk, skbuff *skb)
{
    if (sk->sk_state == TCP_ESTABLISHED) {
        if (skb->hash && sk->sk_txhash != skb->hash && !sk->sk_txhash)
            sk->sk_txhash = skb->hash;
        tcp_rcv_established(sk, skb);
        return 0;
    }
    if (tcp_checksum_complete(skb)) {
        TCP_INC_STATS(sock_net(sk), TCP_MIB_CSUMERRORS);
        TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
        sk_skb_reason_drop(sk, skb, SKB_DROP_REASON_TCP_CSUM);
        return 0;
    }
    // A nonzero reason asks for a reset and leaves the skb with this function. The reset is built
    // from the skb, so it is sent before the skb is dropped.
    int reason = tcp_rcv_state_process(sk, skb);
    if (reason) {
        tcp_v4_send_reset(sk, skb, reason);
        sk_skb_reason_drop(sk, skb, drop_reason(reason));
    }
    return 0;
}

// ::ffff:a.b.c.d of an IPv4 address (network order).
static void tcp_v4_mapped(u32 addr, in6_addr *out)
{
    memset(out->s6_addr, 0, 10);
    out->s6_addr[10] = out->s6_addr[11] = 0xff;
    memcpy(&out->s6_addr[12], &addr, 4);
}

// The reply form of the SYN's IP options (source route reversed, record route and timestamps
// with room for this host's entry) in a record of its own, or null: no options, no memory, or
// options that cannot be echoed.
static ip_opts_rcu *tcp_v4_save_options(net *net, skbuff *skb)
{
    // The options are read from the TCP layout of the control block, so tcp_v4_fill_cb must have
    // run on this segment.
    const ip_opts_record *opt = &TCP_SKB_CB(skb)->header.h4.opt;
    if (!opt->optlen)
        return nullptr;
    // The allocation happens in softirq context and must not sleep. The option bytes follow the
    // fixed part in the same block, so one kfree releases both.
    auto *dopt = static_cast<ip_opts_rcu *>(kmalloc(sizeof(ip_opts_rcu) + opt->optlen, GFP_ATOMIC));
    if (dopt && (__ip_options_echo(net, &dopt->opt, skb, opt) || !dopt->opt.optlen)) {
        kfree(dopt);
        dopt = nullptr;
    }
    return dopt;
}

dst_entry *tcp_v4_route_req(const sock *sk, skbuff *skb, flowi4 *fl, request_sock *req)
{
    const iphdr *iph = ip_hdr(skb);
    // The addresses, also in IPv4-mapped IPv6 form for the common lookups.
    ir_rmt_addr(req) = iph->saddr;
    ir_loc_addr(req) = iph->daddr;
    tcp_v4_mapped(iph->saddr, &req->__req_common.skc_v6_daddr);
    tcp_v4_mapped(iph->daddr, &req->__req_common.skc_v6_rcv_saddr);
    // The request owns this copy until a child takes it over; otherwise tcp_v4_reqsk_destructor
    // frees it.
    req->ireq_opt = tcp_v4_save_options(sock_net(sk), skb);
    return inet_csk_route_req(sk, fl, req);
}

u32 tcp_v4_init_seq_and_ts_off(const net *net, const skbuff *skb, u32 *tsoff)
{
    const iphdr *iph = ip_hdr(skb);
    const tcphdr *th = tcp_hdr(skb);
    // Local address and port come first, as in tcp_v4_connect. The SYN is an incoming segment, so
    // its destination is the local side.
    tcp_seq_and_ts_off st = secure_tcp_seq_and_ts_off(net, iph->daddr, iph->saddr, th->dest.raw, th->source.raw);
    *tsoff = st.ts_off;
    return st.seq;
}

// Builds and sends a SYN-ACK for a request. A caller without a route passes null, and the route is
// then looked up with a flow of its own; the result is 0 or a negative error.
int tcp_v4_send_synack(const sock *sk, dst_entry *dst, flowi4 *fl, request_sock *req, tcp_fastopen_cookie *foc,
                       tcp_synack_type synack_type, skbuff *syn_skb)
{
    flowi4 fl4 = {};
    if (!dst) {
        dst = inet_csk_route_req(sk, &fl4, req);
        if (!dst)
            return -1;
    }
    skbuff *skb = tcp_make_synack(sk, dst, req, foc, synack_type);
    if (!skb)
        return -ENOMEM;
    __tcp_v4_send_check(skb, ir_loc_addr(req), ir_rmt_addr(req));
    u8 tos = inet_sk(sk)->tos;
    // With reflection on, the upper six bits come from the SYN and the two ECN bits from the
    // listener. A SYN with 0xb9 and a listener with 0x02 give 0xb8 | 0x02 = 0xba.
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reflect_tos))
        tos = u8((tcp_rsk(req)->req.ir_tos & ~INET_ECN_MASK) | (inet_sk(sk)->tos & INET_ECN_MASK));
    int err = ip_build_and_send_pkt(skb, sk, ir_loc_addr(req), ir_rmt_addr(req), req->ireq_opt, tos);
    // Congestion notified by the device queue counts as sent.
    if (err > 0)
        err = 0;
    return err;
}

int tcp_v4_conn_request(sock *sk, skbuff *skb)
{
    // Never answer SYNs sent to broadcast or multicast.
    const rtable *rt = skb_rtable(skb);
    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
        tcp_listendrop(sk);
        return 0;
    }
    return tcp_conn_request(&tcp_ipv4_rsk_ops, &tcp_ipv4_request_ops, sk, skb);
}

// Turns a completed handshake into a child sock and takes over the caller's reference to dst. The
// own_req result says whether this child won the place in the table; if another context was
// faster, it is false.
sock *tcp_v4_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                           request_sock *req_unhash, bool *own_req)
{
    net *net = sock_net(sk);
    bool found_dup_sk = false;
    sock *newsk;

    // The accept queue is tested before the child is made, so an overflow costs little. The route
    // is released here as no child exists to take it.
    if (sk_acceptq_is_full(sk)) {
        NET_INC_STATS(net, EXT_MIB_LISTENOVERFLOWS);
        dst_release(dst);
        tcp_listendrop(sk);
        return nullptr;
    }
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk) {
        dst_release(dst);
        tcp_listendrop(sk);
        return nullptr;
    }
    // The child of a dual-stack IPv6 listener is an IPv6 sock speaking IPv4.
    if (sk->sk_family == AF_INET6)
        tcp_v6_mapped_child_init(newsk, sk);
    newsk->sk_gso_type = SKB_GSO_TCPV4;
    inet_sk_rx_dst_set(newsk, skb);

    inet_sock *newinet = inet_sk(newsk);
    // The options move from the request to the child, and the request's pointer is cleared so that
    // the two do not both free them.
    newinet->inet_opt = req->ireq_opt;
    req->ireq_opt = nullptr;
    newinet->mc_index = skb->iif;
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    // Has to be set before tcp_sync_mss below, which subtracts the option length from the room for
    // data.
    inet_csk(newsk)->icsk_ext_hdr_len = newinet->inet_opt ? newinet->inet_opt->opt.optlen : 0;
    atomic_set(&newinet->inet_id, int(get_random_u16()));
    if (READ_ONCE(net->ipv4.sysctl_tcp_reflect_tos))
        newinet->tos = u8(ip_hdr(skb)->tos & ~INET_ECN_MASK);

    // No route was passed in, so one is looked up for the child; from sk_setup_caps on, the child
    // owns the route.
    if (!dst) {
        dst = inet_csk_route_child_sock(sk, newsk, req);
        if (!dst)
            goto put_and_exit;
    }
    sk_setup_caps(newsk, dst);
    tcp_ca_openreq_child(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    {
        u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);
        // Without an explicit metric the announced segment size is the MTU minus 40, the IPv4 and
        // TCP headers without options. An MTU of 1500 gives 1460, and a user limit of 1400 lowers
        // that to 1400; a higher limit has no effect.
        if (!advmss)
            advmss = dst_mtu(dst) - 40;
        u16 user_mss = tcp_sk(sk)->rx_opts.user_mss;
        if (user_mss && user_mss < advmss)
            advmss = user_mss;
        tcp_sk(newsk)->adv_mss = u16(advmss);
    }
    tcp_initialize_rcv_mss(newsk);

    // The child shares the listener's local port, and it must be filed under the port before it
    // becomes visible in the established table.
    if (__inet_inherit_port(sk, newsk) < 0)
        goto put_and_exit;
    *own_req = inet_ehash_nolisten(newsk, req_to_sk(req_unhash), &found_dup_sk);
    if (*own_req) {
        // The saved SYN moves to the child.
        tcp_sk(newsk)->stored_syn = req->saved_syn;
        // tcp_v4_destroy_sock of the child frees the saved SYN, so the request must let go of it.
        req->saved_syn = nullptr;
    } else {
        // Another sock with the same addresses and ports was already in the table. The options go
        // back to the request, which is still in use.
        req->ireq_opt = newinet->inet_opt;
        newinet->inet_opt = nullptr;
        if (!req_unhash && found_dup_sk) {
            // This code path should only be executed in the syncookie case.
            bh_unlock_sock(newsk);
            // The new child arrives locked, so it is unlocked and then released; null tells the
            // caller that this attempt gives no sock.
            sock_put(newsk);
            newsk = nullptr;
        }
    }
    return newsk;

put_and_exit:
    newinet->inet_opt = nullptr;
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    tcp_listendrop(sk);
    return nullptr;
}

// The IPv4 steps that the common tcp_conn_request calls while it answers a SYN: route and
// addresses, initial sequence with timestamp offset, and sending the SYN-ACK.
const tcp_request_sock_ops tcp_ipv4_request_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .route_req = tcp_v4_route_req,
    .init_seq_and_ts_off = tcp_v4_init_seq_and_ts_off,
    .send_synack = tcp_v4_send_synack,
};

} // namespace vorel

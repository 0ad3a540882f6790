// The small socks of TCP: segments for pending requests and the creation of the child when the
// handshake completes, and the TCP content of time-wait socks with the answers they give to
// late segments.
#include <vorel/busy_poll.h>
#include <vorel/dst.h>
#include <vorel/module.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/snmp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_metrics.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

// Handles TCP segments whose connection has no full socket, either because the handshake is still
// pending or because the connection is closing. tcp_time_wait copies what is needed from a closing
// socket into a small tw_sock, and tcp_timewait_state_process later judges late segments against
// that copy, returning a code that tells the caller what to send. On the opening side,
// tcp_check_req tests a segment against a request_sock and, once the handshake is complete,
// obtains a child through the address family's hook. tcp_create_openreq_child turns a clone of the
// listener into such a child, and tcp_child_process feeds it the segment, then unlocks and
// releases it.
static inline bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
    // A segment starting exactly at the left edge passes whatever its length, so an empty ACK is
    // accepted even when the window is zero.
    if (seq == s_win)
        return true;
    // Any overlap is enough. With a window from 1000 to 1500, a segment from 900 to 1100 passes,
    // while an empty one at 999 fails because its end is not after 1000.
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    // An empty segment sitting exactly on the right edge still counts as inside: 1500 to 1500
    // passes in a window ending at 1500, but 1500 to 1501 does not.
    return seq == e_win && seq == end_seq;
}


// ---- time-wait ------------------------------------------------------------------------------------

tcp_tw_status tcp_timewait_state_process(tw_sock *tw, skbuff *skb, const tcphdr *th, u32 *tw_isn,
                                         drop_reason *drop_reason_out)
{
    tcp_options_received tmp_opt = {};
    net *net = tw->__tw_common.skc_net;
    bool paws_reject = false;
    u16 f = tcp_hdr_flags(th);
    // Both fields can be rewritten by another segment handled at the same time, so each is read
    // once and every later test uses the same snapshot.
    u32 rcv_nxt = READ_ONCE(tw->tw_rcv_nxt);
    u32 ts_recent_time = READ_ONCE(tw->tw_ts_recent_time);

    // The options are parsed only if the header is longer than the fixed part and the old
    // connection left a timestamp behind. Otherwise saw_timestamp stays zero, PAWS cannot reject
    // the segment, and no timestamp is written back below.
    if (tcp_hdr_doff(th) > sizeof(tcphdr) / 4 && ts_recent_time) {
        tmp_opt.timestamps_ok = 1;
        tcp_parse_options(net, skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_timestamp) {
            // Removes this connection's offset from the echoed value. Zero means nothing was
            // echoed, and subtracting from it would produce a bogus echo.
            if (tmp_opt.rcv_tsecr)
                tmp_opt.rcv_tsecr -= tw->tw_ts_offset;
            tmp_opt.ts_recent = READ_ONCE(tw->tw_ts_recent);
            tmp_opt.ts_recent_stamp = int(ts_recent_time);
            paws_reject = tcp_paws_reject(&tmp_opt, f & TCPHDR_RST);
        }
    }

    // In this substate the peer's FIN has not arrived yet, so tw stands in for a half-closed
    // connection and moves on to TCP_TIME_WAIT only through the FIN accepted below.
    if (tw->tw_substate == TCP_FIN_WAIT2) {
        // Just repeat all the checks of established state.
        if (paws_reject ||
            !tcp_in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, rcv_nxt, rcv_nxt + tw->tw_rcv_wnd))
            return tcp_oow_rate_limited(net, skb, EXT_MIB_TCPACKSKIPPEDFINWAIT2, &tw->tw_last_oow_ack_time)
                       ? TCP_TW_SUCCESS
                       : TCP_TW_ACK_OOW;
        if (f & TCPHDR_RST)
            goto kill;
        // A SYN at or beyond rcv_nxt cannot be a repeat of the one that opened the connection, so
        // it gets a reset.
        if ((f & TCPHDR_SYN) && !before(TCP_SKB_CB(skb)->seq, rcv_nxt))
            return TCP_TW_RST;
        if (!(f & TCPHDR_ACK) || !after(TCP_SKB_CB(skb)->end_seq, rcv_nxt) ||
            TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq) {
            // Nothing new arrived, so only the reference is dropped. With rcv_nxt at 5000, a
            // retransmission ending at 5000 lands here, as does an empty ACK.
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        // New data or a FIN: only exactly a FIN at rcv_nxt is taken.
        if (!(f & TCPHDR_FIN) || TCP_SKB_CB(skb)->end_seq != rcv_nxt + 1)
            return TCP_TW_RST;
        // The FIN takes one sequence number: with rcv_nxt at 5000 the segment must end at 5001,
        // which becomes the new rcv_nxt. A segment carrying 100 new bytes and a FIN ends at 5101
        // and was reset above, as no socket is left to read the data.
        WRITE_ONCE(tw->tw_substate, u8(TCP_TIME_WAIT));
        WRITE_ONCE(tw->tw_rcv_nxt, TCP_SKB_CB(skb)->end_seq);
        if (tmp_opt.saw_timestamp) {
            WRITE_ONCE(tw->tw_entry_time_ms, u32(tcp_clock_ms()));
            WRITE_ONCE(tw->tw_ts_recent_time, tcp_seconds());
            WRITE_ONCE(tw->tw_ts_recent, tmp_opt.rcv_tsval);
        }
        // The running timer was armed with the FIN-WAIT-2 timeout, so the full time-wait period
        // has to start afresh from the FIN.
        inet_twsk_reschedule(tw, int(TCP_TIMEWAIT_LEN));
        return TCP_TW_ACK;
    }

    // TIME-WAIT: the segment in the window.
    if (!paws_reject && TCP_SKB_CB(skb)->seq == rcv_nxt &&
        (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq || (f & TCPHDR_RST))) {
        // With the protection on, an RST falls through: it may refresh the timestamp, but it
        // neither ends time-wait nor restarts the timer.
        if (f & TCPHDR_RST) {
            // An RST ends time-wait early unless RFC 1337's hazard protection is on.
            if (!READ_ONCE(net->ipv4.sysctl_tcp_rfc1337)) {
            kill:
                // Cancels the timer as well as dropping the reference. A valid RST in FIN-WAIT-2
                // jumps here too, and the sysctl is not consulted for it.
                inet_twsk_deschedule_put(tw);
                return TCP_TW_SUCCESS;
            }
        } else {
            // An empty segment at rcv_nxt shows the peer is still active, so the wait starts
            // again.
            inet_twsk_reschedule(tw, int(TCP_TIMEWAIT_LEN));
        }
        if (tmp_opt.saw_timestamp) {
            WRITE_ONCE(tw->tw_ts_recent, tmp_opt.rcv_tsval);
            WRITE_ONCE(tw->tw_ts_recent_time, tcp_seconds());
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }

    // A new SYN for the 4-tuple may open a new connection (RFC 1122 4.2.2.13).
    if ((f & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST)) == TCPHDR_SYN && !paws_reject &&
        (after(TCP_SKB_CB(skb)->seq, rcv_nxt) ||
         (tmp_opt.saw_timestamp && s32(READ_ONCE(tw->tw_ts_recent) - tmp_opt.rcv_tsval) < 0))) {
        // The new sequence space starts 65537 above the old snd_nxt, to keep it clear of old
        // segments still in flight. Zero is skipped: a snd_nxt of 0xFFFEFFFF wraps to 0 and
        // becomes 1. The SYN got here by having a newer sequence number or a newer timestamp; the
        // signed difference copes with wrap, so 0xFFFFFFF0 against 0x10 gives -32 and counts as
        // newer.
        u32 isn = tw->tw_snd_nxt + 65535 + 2;
        if (isn == 0)
            isn++;
        *tw_isn = isn;
        return TCP_TW_SYN;
    }

    if (paws_reject) {
        *drop_reason_out = SKB_DROP_REASON_TCP_RFC7323_TW_PAWS;
        NET_INC_STATS(net, EXT_MIB_PAWSTIMEWAIT);
    }
    // An RST must not be answered, and one that failed the checks above must not prolong the wait
    // either.
    if (!(f & TCPHDR_RST)) {
        // Out of window: answer with a duplicate ACK and keep waiting.
        if (paws_reject || (f & TCPHDR_ACK))
            inet_twsk_reschedule(tw, int(TCP_TIMEWAIT_LEN));
        return tcp_oow_rate_limited(net, skb, EXT_MIB_TCPACKSKIPPEDTIMEWAIT, &tw->tw_last_oow_ack_time)
                   ? TCP_TW_SUCCESS
                   : TCP_TW_ACK_OOW;
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

void tcp_time_wait(sock *sk, int state, int timeo)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    // state becomes the substate that tcp_timewait_state_process branches on. The allocation can
    // fail, and sk is still finished below in that case.
    tw_sock *tw = inet_twsk_alloc(sk, net->ipv4.tcp_death_row, state);

    if (tw) {
        // Three and a half times the RTO: 200 gives 800 - 100 = 700. It is the lower bound for the
        // timeout, leaving the peer room for a few retransmissions.
        const int rto = int((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));
        tw->tw_transparent = inet_test_bit(inet_sk(sk), INET_FLAGS_TRANSPARENT);
        tw->tw_mark = sk->sk_mark;
        tw->tw_priority = READ_ONCE(sk->sk_priority);
        tw->tw_rcv_wscale = tp->rx_opts.rcv_wscale;
        tw->tw_entry_time_ms = u32(tcp_clock_ms());
        tw->tw_rcv_nxt = tp->rcv_nxt;
        tw->tw_snd_nxt = tp->snd_nxt;
        // Saved as the window still open at this moment, since FIN-WAIT-2 processing adds it to
        // rcv_nxt to find the right edge.
        tw->tw_rcv_wnd = tcp_receive_window(tp);
        tw->tw_ts_recent = tp->rx_opts.ts_recent;
        tw->tw_ts_recent_time = u32(tp->rx_opts.ts_recent_stamp);
        tw->tw_ts_offset = tp->ts_offset;
        tw->tw_usec_timestamps = tp->usec_timestamps;
        tw->tw_last_oow_ack_time = 0;
        tw->tw_tx_delay_us = tp->tx_delay_us;
        tw->tw_txhash = sk->sk_txhash;
        tw->tw_queue_mapping = sk->sk_tx_queue_mapping;
        if (timeo < rto)
            timeo = rto;
        // The caller's timeo matters only for FIN-WAIT-2; real time-wait has a fixed length.
        if (state == TCP_TIME_WAIT)
            timeo = int(TCP_TIMEWAIT_LEN);
        // Puts tw in the hash tables in place of sk and starts its timer. Incoming segments can
        // find tw from here on, so every field has to be filled in before this call.
        inet_twsk_hashdance_schedule(tw, sk, net->ipv4.tcp_death_row->hashinfo, timeo);
    } else {
        // Out of time-wait entries: the connection simply ends.
        NET_INC_STATS(net, EXT_MIB_TCPTIMEWAITOVERFLOW);
    }
    // The metrics are read from sk, so they are saved before tcp_done ends it.
    tcp_update_metrics(sk);
    tcp_done(sk);
}

void tcp_twsk_destructor(sock *sk) {}

void tcp_twsk_purge(net **nets, unsigned int count)
{
    bool purged_shared = false;
    for (unsigned int i = 0; i < count; i++) {
        net *n = nets[i];
        inet_hash_tables *tables = n->ipv4.tcp_death_row ? n->ipv4.tcp_death_row->hashinfo : nullptr;
        if (!tables)
            continue;
        // Several namespaces may use the global table, and one purge covers them all. Tables of
        // their own are purged for each namespace.
        if (tables == &tcp_global_tables) {
            if (purged_shared)
                continue;
            purged_shared = true;
        }
        inet_twsk_purge(tables);
    }
}

// ---- pending requests ------------------------------------------------------------------------------

// The request's timeout in jiffies: its initial timeout doubled per expiry, at most the RTO maximum.
static unsigned long tcp_reqsk_timeout(const request_sock *req, const sock *listener)
{
    // Widened to 64 bits before the shift so that repeated doubling does not wrap before the cap
    // applies. An initial timeout of one second after three expiries gives eight.
    u64 timeout = u64(req->timeout ? req->timeout : TCP_TIMEOUT_INIT) << req->num_timeout;
    // A listener without its own maximum, stored as zero, uses TCP_RTO_MAX.
    u32 max = inet_csk(listener)->icsk_rto_max ? inet_csk(listener)->icsk_rto_max : TCP_RTO_MAX;
    return (unsigned long)(timeout < max ? timeout : max);
}

static inline bool tcp_ecn_mode_accecn_req(const request_sock *req) { return tcp_rsk(req)->accecn_ok; }

// A null result means the segment needs no further processing by a socket. Returning sk itself
// means the caller goes on with sk, either because the ACK number is wrong or because Fast Open
// needs no new child. Otherwise the result comes from inet_csk_complete_hashdance, and req_stolen
// reports whether another path had already taken the request.
sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen, bool *req_stolen,
                    drop_reason *drop_reason_out)
{
    tcp_options_received tmp_opt = {};
    const tcphdr *th = tcp_hdr(skb);
    u16 f = tcp_hdr_flags(th);
    net *net = sock_net(sk);
    bool tsecr_reject = false, paws_reject = false, own_req;
    sock *child;

    if (tcp_hdr_doff(th) > sizeof(tcphdr) / 4) {
        tcp_parse_options(net, skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_timestamp) {
            tmp_opt.ts_recent = req->ts_recent;
            if (tmp_opt.rcv_tsecr) {
                // The echo must match a SYN-ACK that was really sent, so it has to lie between the
                // first and last timestamps used: with 1000 and 3000, 2000 passes and 3001 fails.
                // The comparison comes before the offset is subtracted, because the stored bounds
                // still include it.
                if (!fastopen && req->req_tstamp_ok)
                    tsecr_reject = !between(tmp_opt.rcv_tsecr, tcp_rsk(req)->snt_tsval_first,
                                            READ_ONCE(tcp_rsk(req)->snt_tsval_last));
                tmp_opt.rcv_tsecr -= tcp_rsk(req)->req_ts_offset;
            }
            // The request does not record when ts_recent was taken, so its age is estimated as the
            // current timeout.
            tmp_opt.ts_recent_stamp = int(tcp_seconds() - tcp_reqsk_timeout(req, sk) / HZ);
            paws_reject = tcp_paws_reject(&tmp_opt, f & TCPHDR_RST);
        }
    }

    // A retransmitted SYN: answer with the SYN-ACK again (RFC 9293 3.10.7.4).
    if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn && (f & (TCPHDR_SYN | TCPHDR_RST | TCPHDR_ACK)) == TCPHDR_SYN &&
        !paws_reject) {
        // When the limit is hit, the repeated SYN is still swallowed, but no SYN-ACK goes out and
        // the timer stays as it was. This stops a stream of duplicates from causing an equal
        // stream of answers.
        if (!tcp_oow_rate_limited(net, skb, EXT_MIB_TCPACKSKIPPEDSYNRECV, &tcp_rsk(req)->req_last_oow_ack_time)) {
            if (tcp_ecn_mode_accecn_req(req)) {
                u8 ect_rcv = TCP_SKB_CB(skb)->dsfield & 3;
                tcp_rsk(req)->req_syn_ect_rcv = ect_rcv;
                // The first SYN negotiated AccECN, so a repeat with an empty ACE field suggests
                // the bits are being lost on the way here.
                if (tcp_accecn_ace(th) == 0)
                    tcp_rsk(req)->req_accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_RECV;
            }
            if (!tcp_rtx_synack(sk, req)) {
                if (tcp_ecn_mode_accecn_req(req) && req->num_retrans > 1)
                    tcp_rsk(req)->req_accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_SEND;
                unsigned long expires = jiffies + tcp_reqsk_timeout(req, sk);
                // mod_timer_pending leaves an inactive timer alone, so a request whose timer was
                // already stopped is not brought back to life. Under Fast Open only the expiry
                // value is stored.
                if (!fastopen)
                    mod_timer_pending(&req->rsk_timer, expires);
                else
                    req->rsk_timer.expires = expires;
            }
        }
        return nullptr;
    }

    // An ACK of something other than our SYN-ACK: the listener answers with a reset.
    if ((f & TCPHDR_ACK) && !fastopen && TCP_SKB_CB(skb)->ack_seq != tcp_rsk(req)->snt_isn + 1)
        return sk;

    {
        // The window in a SYN-ACK is never scaled, so the peer has been offered at most 65535
        // bytes, however large the buffer is.
        u32 wnd = req->req_rcv_wnd > 65535 ? 65535 : req->req_rcv_wnd;
        u32 rcv_nxt = tcp_rsk(req)->req_rcv_nxt;
        if (paws_reject || tsecr_reject ||
            !tcp_in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, rcv_nxt, rcv_nxt + wnd)) {
            // Out of window: send an ACK and drop the segment (RFC 9293 3.10.7.4).
            if (!(f & TCPHDR_RST) &&
                !tcp_oow_rate_limited(net, skb, EXT_MIB_TCPACKSKIPPEDSYNRECV,
                                      &tcp_rsk(req)->req_last_oow_ack_time))
                req->rsk_ops->send_ack(sk, skb, req);
            if (paws_reject) {
                *drop_reason_out = SKB_DROP_REASON_TCP_RFC7323_PAWS;
                NET_INC_STATS(net, EXT_MIB_PAWSESTAB);
            } else if (tsecr_reject) {
                *drop_reason_out = SKB_DROP_REASON_TCP_RFC7323_TSECR;
                NET_INC_STATS(net, EXT_MIB_TSECRREJECTED);
            } else {
                *drop_reason_out = SKB_DROP_REASON_TCP_OVERWINDOW;
            }
            return nullptr;
        }
    }

    // Only a segment starting at or before the next expected byte may update the timestamp; one
    // that arrives ahead of a gap must not.
    if (tmp_opt.saw_timestamp && !after(TCP_SKB_CB(skb)->seq, tcp_rsk(req)->req_rcv_nxt))
        req->ts_recent = tmp_opt.rcv_tsval;

    if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn) {
        // Truncate the SYN: it was already accepted.
        f &= u16(~TCPHDR_SYN);
        // Cleared in the control block too, because later processing reads the flags from there
        // and would see a second SYN.
        TCP_SKB_CB(skb)->tcp_flags &= u16(~TCPHDR_SYN);
    }

    // The already accepted SYN was removed above, so a SYN seen here is a different one inside the
    // window and ends the attempt just as an RST does.
    if (f & (TCPHDR_RST | TCPHDR_SYN)) {
        TCP_INC_STATS(net, TCP_MIB_ATTEMPTFAILS);
        goto embryonic_reset;
    }
    if (!(f & TCPHDR_ACK))
        return nullptr;

    if (tcp_ecn_mode_accecn_req(req)) {
        u8 off = tcp_rx_accecn_offset(&tmp_opt);
        if (off && tcp_rsk(req)->req_saw_accecn_option < TCP_ACCECN_OPT_COUNTER_SEEN) {
            u8 saw = tcp_accecn_option_init(skb, off);
            // The result is masked to two bits for storage, while the failure test below uses the
            // full value.
            tcp_rsk(req)->req_saw_accecn_option = saw & 3;
            if (saw == TCP_ACCECN_OPT_FAIL_SEEN)
                tcp_rsk(req)->req_accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
        }
    }

    if (fastopen)
        return sk;

    // With defer-accept a bare ACK does not complete the handshake yet.
    if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
        TCP_SKB_CB(skb)->end_seq == tcp_rsk(req)->rcv_isn + 1) {
        // The segment ends right after the SYN, so it carries no data. With a defer count of 2 it
        // is dropped after zero or one expiry and accepted from the second, while a segment with
        // 10 bytes ends at rcv_isn + 11 and passes at once. The mark remembers that the peer did
        // answer.
        req->req_acked = 1;
        NET_INC_STATS(net, EXT_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }

    // own_req is set by the hook and has meaning only if a child is returned. When it is false,
    // the request already belongs to another path, so the child gets neither the timestamp nor the
    // RTT sample below.
    child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
    if (!child)
        goto listen_overflow;

    if (own_req && tmp_opt.saw_timestamp && !after(TCP_SKB_CB(skb)->seq, tcp_rsk(req)->req_rcv_nxt)) {
        tcp_sk(child)->rx_opts.ts_recent = tmp_opt.rcv_tsval;
        tcp_sk(child)->rx_opts.ts_recent_stamp = int(tcp_seconds());
    }
    if (own_req)
        tcp_synack_rtt_meas(child, req);
    *req_stolen = !own_req;
    return inet_csk_complete_hashdance(sk, child, req, own_req);

listen_overflow:
    *drop_reason_out = SKB_DROP_REASON_TCP_LISTEN_OVERFLOW;
    if (sk != req->rsk_listener)
        NET_INC_STATS(net, EXT_MIB_TCPMIGRATEREQFAILURE);
    // By default the request is kept and marked as acknowledged, so a later segment can try again
    // once there is room. With the sysctl set, control falls through to the reset.
    if (!READ_ONCE(net->ipv4.sysctl_tcp_abort_on_overflow)) {
        req->req_acked = 1;
        return nullptr;
    }

embryonic_reset:
    if (!(f & TCPHDR_RST)) {
        // A reset of the request (RFC 9293 3.10.7.4): a SYN or an answer to the listener's reset.
        req->rsk_ops->send_reset(sk, skb, int(SKB_DROP_REASON_TCP_RESET));
    } else if (fastopen) {
        inet_csk_reqsk_queue_drop(sk, req);
        return nullptr;
    }
    if (!fastopen) {
        bool unlinked = inet_csk_reqsk_queue_drop(sk, req);
        if (unlinked)
            NET_INC_STATS(net, EXT_MIB_EMBRYONICRSTS);
    }
    return nullptr;
}

// ---- the child ----------------------------------------------------------------------------------------

void tcp_ca_openreq_child(sock *sk, const dst_entry *dst)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // The route's algorithm comes first, then one the listener chose explicitly, then the default.
    // A missing route or a zero key means the route has no preference.
    u32 ca_key = dst ? dst_metric_raw(dst, RTAX_CC_ALGO) : 0;
    bool ca_got_dst = false;
    if (ca_key != 0) {
        const tcp_congestion_ops *ca = tcp_ca_find_key(ca_key);
        // The module reference has to be held before the ops pointer is stored, or the module
        // could be unloaded while the socket uses it. If either step fails, the choice falls to
        // the cases below.
        if (ca && try_module_get(ca->owner)) {
            icsk->icsk_ca_dst_locked = tcp_dst_metric_locked(dst, RTAX_CC_ALGO);
            icsk->icsk_ca_ops = ca;
            ca_got_dst = true;
        }
    }
    // The listener's algorithm set by socket option is kept when it can be referenced.
    if (!ca_got_dst && (!icsk->icsk_ca_setsockopt || !icsk->icsk_ca_ops || !try_module_get(icsk->icsk_ca_ops->owner)))
        tcp_assign_congestion_control(sk);
    tcp_set_ca_state(sk, TCP_CA_Open);
}

// The third-ACK check of AccECN.
static void tcp_accecn_third_ack(sock *sk, const skbuff *skb, u8 sent_ect)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 ace = tcp_accecn_ace(tcp_hdr(skb));
    bool has_sack = TCP_SKB_CB(skb)->sacked;
    switch (ace) {
    // Zero is not a valid answer to an AccECN SYN-ACK, so the field is taken to have been cleared
    // on the path, and neither ACE nor the option is relied on for receiving.
    case 0x0:
        if (!has_sack)
            tp->accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_RECV | TCP_ACCECN_OPT_FAIL_RECV;
        break;
    // These values do not report how the SYN-ACK arrived, but they are legal and therefore not
    // treated as a failure.
    case 0x1:
    case 0x5:
    case 0x7:
        break;
    default:
        // Only an empty segment gives feedback on the SYN-ACK itself, which is then compared with
        // the ECN codepoint that was sent.
        if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq && !has_sack &&
            tcp_accecn_validate_syn_feedback(sk, ace, sent_ect)) {
            // This value says the SYN-ACK arrived marked CE, so it counts as one marked segment
            // unless one is already counted.
            if (ace == 0x6 && !tp->delivered_ce_segs)
                tp->delivered_ce_segs = 1;
        }
        break;
    }
}

sock *tcp_create_openreq_child(const sock *sk, request_sock *req, skbuff *skb)
{
    // The clone comes back locked and copies the listener's fields, so anything tied to one
    // connection must be set again below. tcp_child_process releases the lock at the end.
    sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
    if (!newsk)
        return nullptr;
    const tcp_request_sock *treq = tcp_rsk(req);
    inet_conn_sock *newicsk = inet_csk(newsk);
    tcp_sock *newtp = tcp_sk(newsk);
    const tcp_sock *oldtp = tcp_sk(sk);
    u32 seq;

    newtp->predict_word = 0;
    // The SYN used up one sequence number: a peer ISN of 100 makes 101 the first byte expected.
    // The same holds for our SYN-ACK on the sending side.
    seq = treq->rcv_isn + 1;
    newtp->rcv_wnd_base = seq;
    WRITE_ONCE(newtp->read_seq, seq);
    WRITE_ONCE(newtp->rcv_nxt, seq);
    // Accounts for the SYN, which no full socket saw; tcp_child_process adds the current segment.
    newtp->segs_received = 1;
    seq = treq->snt_isn + 1;
    newtp->snd_una = newtp->snd_nxt = newtp->snd_up = seq;
    newtp->last_small_end = seq;
    // The copied list heads and tree roots would otherwise still refer to the listener's own
    // queues.
    INIT_LIST_HEAD(&newtp->small_queue_link);
    INIT_LIST_HEAD(&newtp->sent_time_list);
    newtp->snd_wl1 = treq->rcv_isn;
    // Starts at the largest value so that the first real sample becomes the minimum.
    minmax_reset(&newtp->min_rtt_filter, u32(jiffies), ~0u);
    newicsk->icsk_ack.lrcvtime = u32(jiffies);
    newtp->last_send_time = u32(jiffies);
    newtp->ooo_queue = RB_ROOT;
    newtp->rtx_queue = RB_ROOT;
    newtp->ooo_last = nullptr;
    newsk->sk_txhash = READ_ONCE(treq->req_txhash);
    newtp->total_retrans_segs = req->num_retrans;
    tcp_init_xmit_timers(newsk);
    WRITE_ONCE(newtp->write_end_seq, treq->snt_isn + 1);
    newtp->push_seq = treq->snt_isn + 1;
    // Must follow tcp_init_xmit_timers, which sets up the timer being armed here.
    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newsk));

    newtp->rx_opts.timestamps_ok = req->req_tstamp_ok;
    newtp->rx_opts.sack_ok = req->req_sack_ok;
    newtp->rx_opts.num_sacks = 0;
    newtp->rx_opts.dsack = 0;
    newtp->window_clamp = req->req_window_clamp;
    newtp->rcv_window_target = req->req_rcv_wnd;
    newtp->rcv_wnd = req->req_rcv_wnd;
    newtp->rcv_wnd_max_edge = newtp->rcv_nxt + newtp->rcv_wnd;
    newtp->rx_opts.wscale_ok = req->req_wscale_ok;
    if (newtp->rx_opts.wscale_ok) {
        newtp->rx_opts.snd_wscale = req->req_snd_wscale;
        newtp->rx_opts.rcv_wscale = req->req_rcv_wscale;
    } else {
        newtp->rx_opts.snd_wscale = newtp->rx_opts.rcv_wscale = 0;
        // Without scaling, the 16-bit header field cannot advertise more than this.
        if (newtp->window_clamp > 65535)
            newtp->window_clamp = 65535;
    }
    // This segment is not a SYN, so its window is already scaled and the shift must be known
    // first: 512 with a shift of 7 gives 65536.
    newtp->snd_wnd = u32(be16_to_cpu(tcp_hdr(skb)->window)) << newtp->rx_opts.snd_wscale;
    newtp->peer_max_window = newtp->snd_wnd;

    if (newtp->rx_opts.timestamps_ok) {
        newtp->usec_timestamps = treq->req_usec_timestamps;
        newtp->rx_opts.ts_recent = req->ts_recent;
        newtp->rx_opts.ts_recent_stamp = int(tcp_seconds());
        newtp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        newtp->usec_timestamps = 0;
        newtp->rx_opts.ts_recent_stamp = 0;
        newtp->tcp_header_len = sizeof(tcphdr);
    }
    // The SYN-ACK timed out at least once, so the child inherits that recovery from the request,
    // including the point from which it can be undone if it proves spurious.
    if (req->num_timeout) {
        newtp->rto_count = req->num_timeout;
        newtp->undo_start = treq->snt_isn;
        // Kept in the connection's timestamp unit: a send time of 5250000 microseconds is stored
        // as is, or as 5250 when the unit is milliseconds.
        newtp->first_retrans_time = newtp->usec_timestamps ? u32(treq->snt_synack_us)
                                                           : u32(treq->snt_synack_us / 1000);
        newtp->rto_time_ms = u32(tcp_clock_ms() - treq->snt_synack_us / 1000);
        newtp->rto_recoveries = 1;
    }
    newtp->ts_offset = treq->req_ts_offset;
    // Only a reasonably full segment is used as an estimate of the peer's segment size; a bare ACK
    // would make it far too small. The header length was settled just above.
    if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
        newicsk->icsk_ack.last_seg_size = u16(skb->len - newtp->tcp_header_len);
    newtp->rx_opts.mss_limit = req->mss;

    // ECN.
    newtp->ecn_state = 0;
    if (treq->accecn_ok) {
        newtp->ecn_state = TCP_ACCECN_OK;
        newtp->syn_ect_sent = treq->req_syn_ect_sent;
        newtp->saw_accecn_option = treq->req_saw_accecn_option;
        newtp->accecn_fail_mode = treq->req_accecn_fail_mode;
        // Runs after the request's failure bits are copied, because it adds its own to them and a
        // later copy would erase those.
        tcp_accecn_third_ack(newsk, skb, treq->req_syn_ect_sent);
        newtp->prev_ecnfield = treq->req_syn_ect_rcv;
        newtp->accecn_opt_demand = 1;
        tcp_ecn_received_counters(newsk, skb, skb->len - tcp_hdr_doff(tcp_hdr(skb)) * 4);
    } else if (req->req_ecn_ok) {
        // Classic ECN is the fallback when AccECN was not negotiated, except for algorithms that
        // refuse RFC 3168 behaviour.
        const tcp_congestion_ops *ca = inet_csk(newsk)->icsk_ca_ops;
        if (!(ca && (ca->flags & TCP_CONG_NO_FALLBACK_RFC3168)))
            newtp->ecn_state = TCP_ECN_OK;
    }
    // Fast Open state belongs to one socket, so the cloned pointers are cleared rather than shared
    // with the listener.
    newtp->fastopen_request_sock = nullptr;
    newtp->client_fastopen = nullptr;
    (void)oldtp;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_PASSIVEOPENS);
    return newsk;
}

drop_reason tcp_child_process(sock *parent, sock *child, skbuff *skb)
{
    drop_reason reason = 0;
    // Remembered before processing, so that leaving TCP_SYN_RECV can be noticed afterwards and
    // accept is woken for that change alone.
    int state = child->sk_state;
    sk_mark_napi_id(child, skb);
    tcp_sk(child)->segs_received += tcp_skb_pcount(skb) ? tcp_skb_pcount(skb) : 1;
    if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq)
        tcp_sk(child)->data_segs_received++;
    if (!sock_owned_by_user(child)) {
        reason = drop_reason(tcp_rcv_state_process(child, skb));
        // Wake up the listener's accept.
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent);
    } else {
        // The child is owned by a user already: its owner processes the segment on release.
        if (sk_add_backlog(child, skb, unsigned(READ_ONCE(child->sk_rcvbuf)) + unsigned(READ_ONCE(child->sk_sndbuf))))
            reason = SKB_DROP_REASON_SOCKET_BACKLOG;
    }
    // Both the processed and the queued path end here. The lock goes first, because dropping the
    // reference may free the child.
    bh_unlock_sock(child);
    sock_put(child);
    return reason;
}

} // namespace vorel

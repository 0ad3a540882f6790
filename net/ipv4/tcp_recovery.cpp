// Loss recovery: the sender's record of what the peer holds (the SACK scoreboard on the
// retransmit queue, D-SACKs, reordering), the decision which packets are lost (RACK with SACK,
// the duplicate-ACK rule emulated without it), the congestion state machine (Open, Disorder,
// CWR, Recovery, Loss) with proportional rate reduction, the undo of reductions shown spurious
// (D-SACK, timestamps, F-RTO), tail-loss-probe acknowledgments, and what the ACK path must
// transmit afterwards.
#include <vorel/inet_connection_sock.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/snmp.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_input.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

// "tcp_recovery" bits beyond RACK loss detection itself (0x1).
constexpr int TCP_RACK_STATIC_REO_WND = 0x2, TCP_RACK_NO_DUPTHRESH = 0x4;

// True when TCP_ECN_OK is set and TCP_ACCECN_OK is clear. Masking both bits and comparing with one
// of them makes a connection that has both count as not classic, so tcp_init_cwnd_reduction and
// tcp_enter_loss queue no CWR for it.
static inline bool tcp_ecn_mode_classic_of(const tcp_sock *tp)
{
    return (tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK)) == TCP_ECN_OK;
}

// A buffer of one segment may be shorter than the MSS, so its real length is returned; a buffer of
// several segments reports the size they share. tcp_shift_skb_data compares buffers by this value
// before joining them.
static inline unsigned int tcp_skb_seglen(const skbuff *skb)
{
    return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb);
}

static inline u8 ca_state(const sock *sk) { return inet_csk(sk)->icsk_ca_state; }

// retrans_segs drops back when retransmissions are delivered or found lost, so zero does not prove
// that nothing was resent. The head buffer's retransmission bits cover that case, and callers
// clear first_retrans_time when both tests fail.
static inline bool tcp_any_retrans_done(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    if (tp->retrans_segs)
        return true;
    skbuff *skb = tcp_rtx_queue_head(sk);
    return skb && (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS);
}

// highest_sack points at the buffer after the highest SACKed one, so its start is where the SACKed
// data ends. A null pointer while segments are SACKed means the last buffer is SACKed, hence
// snd_nxt; with nothing SACKed the answer is snd_una.
u32 tcp_highest_sack_seq(const tcp_sock *tp)
{
    if (!tp->sacked_segs)
        return tp->snd_una;
    if (!tp->highest_sack)
        return tp->snd_nxt;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}

// Resets the counters of an episode but leaves the sacked bits of queued buffers alone.
// undo_retrans becomes -1 and not 0, because tcp_may_undo and tcp_try_undo_dsack read zero,
// together with a set undo_start, as proof that the retransmissions were needless.
void tcp_clear_retrans(tcp_sock *tp)
{
    tp->retrans_segs = 0;
    tp->lost_segs = 0;
    tp->undo_start = 0;
    tp->undo_retrans = -1;
    tp->sacked_segs = 0;
    tp->rto_episode_start_ms = 0;
    tp->rto_count = 0;
    tp->rto_recoveries = 0;
    tp->rto_time_ms = 0;
}

// Invariant of the scoreboard: a segment counts as SACKed or as lost, not as both, so the two
// counters together cannot exceed the segments outstanding. The check warns once and repairs
// nothing.
static void tcp_verify_left_out(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    WARN_ONCE(tp->sacked_segs + tp->lost_segs > tp->unacked_segs, "sacked %u + lost %u above outstanding %u\n",
              tp->sacked_segs, tp->lost_segs, tp->unacked_segs);
}

// ---- reordering ---------------------------------------------------------------------------------------------

void tcp_check_sack_reordering(sock *sk, u32 low_seq, unsigned int ts)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 fack = tcp_highest_sack_seq(tp);
    // low_seq is the lowest sequence that arrived late. If it is not below the highest SACKed
    // sequence, nothing overtook it and there is no reordering to record.
    if (!before(low_seq, fack))
        return;
    u32 mss = tp->cur_mss ? tp->cur_mss : 1;
    u32 metric = fack - low_seq;
    // The distance is rounded up to segments and capped by the sysctl. With an MSS of 1000, a
    // degree of 3 and a distance of 4500 bytes, 4500 exceeds 3000 and the degree becomes (4500 +
    // 999) / 1000 = 5. The degree does not shrink here.
    if (metric > tp->reorder_degree * mss) {
        u32 degree = (metric + mss - 1) / mss;
        u32 maxr = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
        tp->reorder_degree = degree < maxr ? degree : maxr;
    }
    // Recorded even when the degree stays the same: either field being nonzero stops
    // tcp_rack_reo_wnd from using its zero-window shortcuts.
    tp->reord_mark = low_seq;
    tp->reorder_events++;
    NET_INC_STATS(sock_net(sk), ts ? EXT_MIB_TCPTSREORDER : EXT_MIB_TCPSACKREORDER);
}

// Keeps the emulated SACK count plausible without SACK. At least one outstanding segment must be
// the hole that causes the duplicate ACKs, so sacked_segs plus the holes may not exceed
// unacked_segs. Going beyond means the ACKs came from reordering, and the degree is raised.
static void tcp_check_reno_reordering(sock *sk, u32 addend)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 lost = tp->lost_segs < tp->unacked_segs ? tp->lost_segs : tp->unacked_segs;
    u32 holes = lost > 1 ? lost : 1;
    if (tp->sacked_segs + holes <= tp->unacked_segs)
        return;
    // With 10 segments outstanding, none marked lost and 10 counted as SACKed, there is one hole:
    // 10 + 1 exceeds 10, so the count is cut to 9 and the degree becomes 10 plus addend, up to the
    // sysctl limit.
    tp->sacked_segs = tp->unacked_segs > holes ? tp->unacked_segs - holes : 0;
    u32 maxr = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_max_reordering));
    u32 r = tp->unacked_segs + addend;
    tp->reorder_degree = r < maxr ? r : maxr;
    tp->reorder_events++;
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPRENOREORDER);
}

// Without SACK each duplicate ACK stands for one segment that left the network.
static void tcp_add_reno_sack(sock *sk, int num_dupack, bool ece_ack)
{
    tcp_sock *tp = tcp_sk(sk);
    if (num_dupack <= 0)
        return;
    // The clamp in tcp_check_reno_reordering may take back what was just added, so only the net
    // growth is reported as delivered. With 10 outstanding and 9 counted, another duplicate ACK
    // ends at 9 again and delivers nothing.
    u32 prior = tp->sacked_segs;
    tp->sacked_segs += u32(num_dupack);
    tcp_check_reno_reordering(sk, 0);
    if (tp->sacked_segs > prior)
        tcp_count_delivered(tp, tp->sacked_segs - prior, ece_ack);
    tcp_verify_left_out(sk);
}

// Accounts for a cumulative ACK on a connection without SACK. One of the acked segments filled the
// hole; the others had mostly been counted already through duplicate ACKs, so they are taken off
// sacked_segs.
void tcp_remove_reno_sacks(sock *sk, int acked, bool ece_ack)
{
    tcp_sock *tp = tcp_sk(sk);
    if (acked > 0) {
        u32 a = u32(acked);
        // Segments already credited by duplicate ACKs are not delivered twice. With acked 4 and
        // sacked_segs 2, 2 are new and sacked_segs drops to 0; with acked 2 and sacked_segs 5, the
        // minimum of 1 is credited and sacked_segs becomes 4.
        tcp_count_delivered(tp, a > tp->sacked_segs ? a - tp->sacked_segs : 1, ece_ack);
        if (a - 1 >= tp->sacked_segs)
            tp->sacked_segs = 0;
        else
            tp->sacked_segs -= a - 1;
    }
    // Runs for acked of zero or less as well. By this point unacked_segs may have shrunk, so the
    // clamp must see the new relation before the invariant is verified.
    tcp_check_reno_reordering(sk, u32(acked > 0 ? acked : 0));
    tcp_verify_left_out(sk);
}

static inline void tcp_reset_reno_sack(tcp_sock *tp) { tp->sacked_segs = 0; }

// ---- RACK ---------------------------------------------------------------------------------------------------

void tcp_rack_advance(tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time)
{
    // Takes the delivery of one packet as evidence for RACK: the newest send time known to be
    // delivered, and the round trip measured from it. A clock reading earlier than the send time
    // gives a round trip of 0 instead of a huge unsigned value.
    s64 d = s64(tp->mstamp_us - xmit_time);
    u32 rtt_us = d > 0 ? u32(d) : 0;
    // The ACK of a retransmitted packet faster than the path can deliver is for its original.
    if (rtt_us < minmax_get(&tp->min_rtt_filter) && (sacked & TCPCB_RETRANS))
        return;
    // Arms the next tcp_rack_mark_lost, which does nothing while this flag is clear.
    tp->rack_advanced = 1;
    tp->rack_rtt_us = rtt_us;
    // The reference moves forward only, by send time and then by end sequence, since several
    // packets can carry the same microsecond. The round trip above is taken from the latest
    // delivery even when the reference stays.
    if (xmit_time > tp->rack_mstamp_us || (xmit_time == tp->rack_mstamp_us && after(end_seq, tp->rack_end_seq))) {
        tp->rack_mstamp_us = xmit_time;
        tp->rack_end_seq = end_seq;
    }
}

// Microseconds a packet may trail the newest delivered one before it counts as lost. Zero means no
// tolerance: a packet older than the reference is lost as soon as one round trip has passed since
// it was sent.
u32 tcp_rack_reo_wnd(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    if (!tp->reord_mark && !tp->reorder_events) {
        // No reordering seen: losses are believed at once in recovery, or beyond the
        // duplicate threshold.
        if (ca_state(sk) >= TCP_CA_Recovery)
            return 0;
        if (tp->sacked_segs >= tp->reorder_degree &&
            !(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_NO_DUPTHRESH))
            return 0;
    }
    // A quarter of the minimum round trip per step, capped by the smoothed round trip, which is
    // stored times eight. With a minimum of 40000 us and srtt_us of 400000, one step gives 10000
    // us, while six steps would give 60000 and are cut to 50000.
    u32 a = tp->rack_reo_steps * (minmax_get(&tp->min_rtt_filter) >> 2);
    u32 b = tp->srtt_us >> 3;
    return a < b ? a : b;
}

s32 tcp_rack_skb_timeout(tcp_sock *tp, skbuff *skb, u32 reo_wnd)
{
    // Time left until the packet counts as lost; zero or less means now. With a RACK round trip of
    // 50000 us, a window of 10000 and a packet sent 57000 us ago, 3000 us remain. The signed
    // result is what lets callers test for expiry.
    return s32(tp->rack_rtt_us + reo_wnd - u32(tp->mstamp_us - tcp_skb_timestamp_us(skb)));
}

// Orders two transmissions by time, and by sequence when the times are equal, as happens for
// packets sent within one microsecond.
static bool tcp_rack_sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2)
{
    return t1 > t2 || (t1 == t2 && after(seq1, seq2));
}

void tcp_rack_detect_loss(sock *sk, u32 *reo_timeout)
{
    tcp_sock *tp = tcp_sk(sk);
    *reo_timeout = 0;
    u32 reo_wnd = tcp_rack_reo_wnd(sk);
    list_head *head = &tp->sent_time_list;
    // The successor is fetched before the body runs, because list_del_init makes a removed node
    // point at itself and the walk could not continue from it.
    for (list_head *pos = head->next, *n = pos->next; pos != head; pos = n, n = pos->next) {
        // The list node is stored in the place of the buffer's dst_ref field, so the buffer's
        // address is found by subtracting that field's offset.
        skbuff *skb = reinterpret_cast<skbuff *>(reinterpret_cast<char *>(pos) - __builtin_offsetof(skbuff, dst_ref));
        tcp_skb_cb *scb = TCP_SKB_CB(skb);
        // Lost and not yet retransmitted: nothing to decide.
        if ((scb->sacked & TCPCB_LOST) && !(scb->sacked & TCPCB_SACKED_RETRANS))
            continue;
        // The list is in order of sending: once a buffer was not sent before the newest delivered
        // one, those behind it were not either, and nothing can be said about them yet.
        if (!tcp_rack_sent_after(tp->rack_mstamp_us, tcp_skb_timestamp_us(skb), tp->rack_end_seq, scb->end_seq))
            break;
        s32 remaining = tcp_rack_skb_timeout(tp, skb, reo_wnd);
        if (remaining <= 0) {
            tcp_mark_skb_lost(sk, skb);
            // Off the list, a lost buffer is not examined again until something puts it back. The
            // other branch keeps the largest remaining time, so that one timer expiry covers each
            // buffer still waiting.
            list_del_init(pos);
        } else if (u32(remaining) > *reo_timeout) {
            *reo_timeout = u32(remaining);
        }
    }
}

// Called per ACK through tcp_identify_packet_loss. Returns true when some packets are overdue but
// still within the reordering window; the reordering timer is then armed, and the caller must not
// overwrite it with another one.
bool tcp_rack_mark_lost(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->rack_advanced)
        return false;
    tp->rack_advanced = 0;
    u32 timeout;
    tcp_rack_detect_loss(sk, &timeout);
    if (timeout) {
        unsigned long when = usecs_to_jiffies(timeout + 2000);
        // The reordering timer may not run longer than the retransmission timeout whose place it
        // takes.
        if (when > inet_csk(sk)->icsk_rto)
            when = inet_csk(sk)->icsk_rto;
        tcp_reset_xmit_timer(sk, ICSK_TIME_REO_TIMEOUT, when, false);
    }
    return timeout != 0;
}

// Handler for packets whose reordering window ran out without another ACK to trigger detection. It
// does by itself what the ACK path would do: detect, enter Recovery, reduce the window,
// retransmit.
void tcp_rack_reo_timeout(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 lost = tp->lost_count;
    u32 prior_inflight = tcp_packets_in_flight(tp);
    u32 timeout;
    // The remaining times are computed from mstamp_us, so the clock has to be refreshed before the
    // scan; with the old value the packets would seem not yet due.
    tcp_mstamp_refresh(tp);
    tcp_rack_detect_loss(sk, &timeout);
    // Marking packets lost lowers the number in flight, so a difference from the earlier reading
    // shows that the scan found something.
    if (prior_inflight != tcp_packets_in_flight(tp)) {
        if (ca_state(sk) != TCP_CA_Recovery) {
            tcp_enter_recovery(sk, false);
            const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
            // No ACK came with this event, so one delivered segment is assumed, which keeps
            // tcp_cwnd_reduction from returning early. Algorithms with their own cong_control
            // manage the window themselves and are left alone.
            if (!(ca && ca->cong_control))
                tcp_cwnd_reduction(sk, 1, int(tp->lost_count - lost), 0);
        }
        tcp_xmit_retransmit_queue(sk);
    }
    // The reordering timer occupied the single transmit timer; unless the retransmission above
    // armed the timeout, it is armed again here so that outstanding data stays covered.
    if (inet_csk(sk)->icsk_pending != ICSK_TIME_RETRANS)
        tcp_rearm_rto(sk);
}

// Adapts the window's multiplier: one more step for each round with a D-SACK, back to one step
// after rack_reo_wnd_persist has run down. tcp_try_undo_recovery does the counting down, one per
// recovery that ends without undo.
void tcp_rack_update_reo_wnd(sock *sk, const rate_sample *rs)
{
    tcp_sock *tp = tcp_sk(sk);
    if ((READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_recovery) & TCP_RACK_STATIC_REO_WND) || !rs->prior_delivered)
        return;
    // The sample's packet left before the last widening took effect, so a D-SACK seen now speaks
    // of the old window. Dropping it limits the growth to one step per round trip.
    if (before(rs->prior_delivered, tp->rack_last_delivered))
        tp->rack_dsack_seen = 0;
    if (tp->rack_dsack_seen) {
        tp->rack_reo_steps = u8(tp->rack_reo_steps < 255 ? tp->rack_reo_steps + 1 : 255);
        tp->rack_dsack_seen = 0;
        tp->rack_last_delivered = tp->delivered_segs;
        tp->rack_reo_wnd_persist = 16;
    } else if (!tp->rack_reo_wnd_persist) {
        tp->rack_reo_steps = 1;
    }
}

// ---- marking lost ---------------------------------------------------------------------------------------------

void tcp_mark_skb_lost(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 sacked = TCP_SKB_CB(skb)->sacked;
    if (sacked & TCPCB_SACKED_ACKED)
        return;
    // retransmit_hint must not lie beyond a buffer that still needs resending, so it moves back to
    // a lost buffer with a lower sequence. When the hint is null it is set only if every lost
    // segment has been retransmitted already; otherwise a search from the head is still due.
    if (!tp->retransmit_hint ? tp->retrans_segs >= tp->lost_segs
                             : before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_hint)->seq))
        tp->retransmit_hint = skb;
    if (sacked & TCPCB_LOST) {
        if (sacked & TCPCB_SACKED_RETRANS) {
            // The retransmission was lost too.
            TCP_SKB_CB(skb)->sacked &= u8(~TCPCB_SACKED_RETRANS);
            // The buffer stays LOST while its retransmission leaves the in-flight count, so it is
            // due to be sent once more. tcp_identify_packet_loss notices this drop of retrans_segs
            // and sets ack_lost_retrans.
            tp->retrans_segs -= tcp_skb_pcount(skb);
            NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPLOSTRETRANSMIT, tcp_skb_pcount(skb));
        }
    } else {
        tp->lost_segs += tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
    }
    tp->lost_count += tcp_skb_pcount(skb);
}

// Loss detection without SACK. Outside recovery, reorder_degree duplicate ACKs condemn the head;
// within Recovery, each ACK that advances snd_una without ending the episode shows the next hole,
// which is the new head.
void tcp_newreno_mark_lost(sock *sk, bool snd_una_advanced)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 state = ca_state(sk);
    if ((state < TCP_CA_Recovery && tp->sacked_segs >= tp->reorder_degree) ||
        (state == TCP_CA_Recovery && snd_una_advanced)) {
        skbuff *skb = tcp_rtx_queue_head(sk);
        if (!skb || (TCP_SKB_CB(skb)->sacked & TCPCB_LOST))
            return;
        // Duplicate ACKs tell of one missing segment, so a larger head buffer is split and just
        // its first segment is marked lost.
        u32 mss = tcp_skb_mss(skb);
        if (tcp_skb_pcount(skb) > 1 && skb->len > mss)
            tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, mss, mss, GFP_ATOMIC);
        tcp_mark_skb_lost(sk, skb);
    }
}

// Chooses the detector by whether the peer sends SACKs and passes two results back through
// ack_flag: that the reordering timer is armed, and that a retransmission was found lost.
static void tcp_identify_packet_loss(sock *sk, int *ack_flag)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_rtx_queue_head(sk))
        return;
    if (!tcp_is_sack(tp)) {
        tcp_newreno_mark_lost(sk, *ack_flag & ack_snd_una_advanced);
    } else {
        u32 prior_retrans = tp->retrans_segs;
        // tcp_rack_mark_lost has armed the reordering timer; clearing the flag keeps the ACK path
        // from replacing it with the ordinary one.
        if (tcp_rack_mark_lost(sk))
            *ack_flag &= ~ack_set_xmit_timer;
        if (prior_retrans > tp->retrans_segs)
            *ack_flag |= ack_lost_retrans;
    }
}

// ---- SACK tagging -------------------------------------------------------------------------------------------

// D-SACK (RFC 2883): the first block below the ACK, or inside the second block.
static bool tcp_check_dsack(sock *sk, const skbuff *ack_skb, const tcp_sack_block *sp, int num_sacks,
                            u32 prior_snd_una, sacktag_state *state)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 start0 = sp[0].start_seq, end0 = sp[0].end_seq;
    // A first block starting below this segment's cumulative ACK reports data the peer already
    // had. Otherwise it counts as a D-SACK if it lies wholly inside the second block, which means
    // the data was out of order and arrived twice.
    if (before(start0, TCP_SKB_CB(ack_skb)->ack_seq)) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPDSACKRECV);
    } else if (num_sacks > 1) {
        u32 end1 = sp[1].end_seq, start1 = sp[1].start_seq;
        if (after(end0, end1) || before(start0, start1))
            return false;
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPDSACKOFORECV);
    } else {
        return false;
    }
    u32 dup_segs = 0;
    if (before(start0, end0) && end0 - start0 <= tp->peer_max_window) {
        u32 mss = tp->cur_mss ? tp->cur_mss : 1;
        u32 len = end0 - start0;
        // Length in segments, rounded up: 2500 bytes with an MSS of 1000 make 3. A duplicate of at
        // most one segment that ends exactly at the probe's end is attributed to the tail-loss
        // probe.
        dup_segs = len <= mss ? 1 : (len + mss - 1) / mss;
        if (len <= mss && end0 == tp->tlp_end_seq && tp->tlp_end_seq)
            state->flags |= ack_dsack_tlp;
        tp->dsack_count += dup_segs;
        // The peer cannot have received more needless copies than were retransmitted. Beyond that
        // total the report is disregarded, although dsack_count keeps the sum.
        if (tp->dsack_count > tp->total_retrans_segs)
            dup_segs = 0;
    }
    if (!dup_segs) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPDSACKIGNOREDDUBIOUS);
        return false;
    }
    tp->rx_opts.sack_ok |= 4;
    // A D-SACK after reordering was seen widens the reordering window, unless it is for a probe.
    if (tp->reorder_events && !(state->flags & ack_dsack_tlp))
        tp->rack_dsack_seen = 1;
    state->flags |= ack_dsacking;
    state->sack_delivered += dup_segs;
    NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPDSACKRECVSEGS, dup_segs);
    // Data below the previous snd_una has left the queue, so tcp_sacktag_one will not meet its
    // buffers, and the needless copies are counted off undo_retrans here. tcp_sacktag_write_queue
    // drops such blocks from the walk, which prevents a second count.
    if (tp->undo_start && tp->undo_retrans > 0 && !after(end0, prior_snd_una) && after(end0, tp->undo_start)) {
        int d = int(dup_segs);
        tp->undo_retrans = tp->undo_retrans > d ? tp->undo_retrans - d : 0;
    }
    return true;
}

// Decides whether a block can describe data of this connection. Ordinary blocks must lie strictly
// above snd_una and end by snd_nxt; a start equal to snd_una is refused, since the peer would have
// acknowledged that data. A D-SACK may also lie wholly below snd_una while undo is being tracked.
static bool tcp_is_sackblock_valid(const tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
    if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
        return false;
    if (!before(start_seq, tp->snd_nxt))
        return false;
    if (after(start_seq, tp->snd_una))
        return true;
    if (!is_dsack || !tp->undo_start)
        return false;
    if (after(end_seq, tp->snd_una))
        return false;
    // Below snd_una a D-SACK matters as far as it touches the present episode: one starting at or
    // after undo_start is accepted, one ending by undo_start is too old, and one that straddles it
    // must not be longer than the largest window.
    if (!before(start_seq, tp->undo_start))
        return true;
    if (!after(end_seq, tp->undo_start))
        return false;
    return !before(start_seq, end_seq - tp->peer_max_window);
}

// Applies one SACK report to a range and returns its new tag bits, keeping sacked_segs, lost_segs
// and retrans_segs in step. The caller stores the result, or discards it when the range was moved
// onto a buffer that is SACKed already, as tcp_shifted_skb does.
static u8 tcp_sacktag_one(sock *sk, sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq, bool dup_sack,
                          int pcount, u32 plen, u64 xmit_time)
{
    tcp_sock *tp = tcp_sk(sk);
    // A D-SACK on a retransmitted range shows that one copy was needless. Once undo_retrans has
    // reached zero this way, tcp_may_undo lets the window reduction be taken back. Being SACKed
    // before as well, the original came late, which is reordering.
    if (dup_sack && (sacked & TCPCB_RETRANS)) {
        if (tp->undo_start && tp->undo_retrans > 0 && after(end_seq, tp->undo_start))
            tp->undo_retrans = tp->undo_retrans > pcount ? tp->undo_retrans - pcount : 0;
        if ((sacked & TCPCB_SACKED_ACKED) && before(start_seq, state->reord))
            state->reord = start_seq;
    }
    // The cumulative ACK covers the range, so its buffer is about to leave the queue and must not
    // enter the SACK counters.
    if (!after(end_seq, tp->snd_una))
        return sacked;
    if (!(sacked & TCPCB_SACKED_ACKED)) {
        tcp_rack_advance(tp, sacked, end_seq, xmit_time);
        if (sacked & TCPCB_SACKED_RETRANS) {
            // With both LOST and a retransmission out, delivery settles both. Without LOST the
            // retransmission keeps its tag, as the original may be what arrived while the copy is
            // still on its way.
            if (sacked & TCPCB_LOST) {
                sacked &= u8(~(TCPCB_LOST | TCPCB_SACKED_RETRANS));
                tp->lost_segs -= u32(pcount);
                tp->retrans_segs -= u32(pcount);
            }
        } else {
            if (!(sacked & TCPCB_RETRANS)) {
                // Never retransmitted, yet below the highest SACKed data: the original itself
                // arrived late, so its start is a candidate for the reordering distance.
                if (before(start_seq, tcp_highest_sack_seq(tp)) && before(start_seq, state->reord))
                    state->reord = start_seq;
                // Original data from before the recovery point got through. tcp_process_loss uses
                // this as the F-RTO evidence that the timeout was spurious.
                if (!after(end_seq, tp->high_seq))
                    state->flags |= ack_orig_sack_acked;
                if (!state->first_sack_time_us)
                    state->first_sack_time_us = xmit_time;
                state->last_sack_time_us = xmit_time;
            }
            if (sacked & TCPCB_LOST) {
                sacked &= u8(~TCPCB_LOST);
                tp->lost_segs -= u32(pcount);
            }
        }
        sacked |= TCPCB_SACKED_ACKED;
        state->flags |= ack_data_sacked;
        tp->sacked_segs += u32(pcount);
        state->sack_delivered += u32(pcount);
        state->delivered_bytes += plen;
        tcp_count_delivered(tp, u32(pcount), state->flags & ack_ece);
    }
    // The peer holds two copies, so the retransmission is no longer in flight. Ranges that were
    // both LOST and retransmitted had the bit cleared above and are not counted twice.
    if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
        sacked &= u8(~TCPCB_SACKED_RETRANS);
        tp->retrans_segs -= u32(pcount);
    }
    return sacked;
}

// Whether the buffer lies in [start, end), splitting a multi-segment buffer at a segment
// boundary when the block covers it only in part: 1 in, 0 out, negative on a split failure.
static int tcp_match_skb_to_sack(sock *sk, skbuff *skb, u32 start_seq, u32 end_seq)
{
    u32 seq = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
    bool in_sack = !after(start_seq, seq) && !before(end_seq, end);
    // Only a buffer of several segments can be split. Those with one segment count as covered or
    // not covered as a whole.
    if (tcp_skb_pcount(skb) > 1 && !in_sack && after(end, start_seq)) {
        unsigned int mss = tcp_skb_mss(skb);
        in_sack = !after(start_seq, seq);
        u32 pkt_len;
        if (!in_sack) {
            // The block starts inside the buffer, so the part to cut off is the uncovered head.
            // With an MSS of 1000, a buffer at 0 to 5000 and a block from 2500, 2500 is rounded up
            // to 3000; the head is reported as outside and the rest becomes the next buffer.
            pkt_len = start_seq - seq;
            if (pkt_len < mss)
                pkt_len = mss;
        } else {
            // The block covers the head, so the cut is rounded down: ending at 2500 it covers 2
            // full segments, and the split is at 2000. With less than one segment covered, the
            // error makes the walk stop at this buffer.
            pkt_len = end_seq - seq;
            if (pkt_len < mss)
                return -EINVAL;
        }
        if (pkt_len > mss) {
            unsigned int new_len = (pkt_len / mss) * mss;
            if (!in_sack && new_len < pkt_len)
                new_len += mss;
            pkt_len = new_len;
        }
        // After rounding up, no whole covered segment remains in the buffer, so it counts as
        // outside and is not split.
        if (pkt_len >= skb->len && !in_sack)
            return 0;
        if (pkt_len < skb->len) {
            int err = tcp_fragment(sk, TCP_FRAG_IN_RTX_QUEUE, skb, pkt_len, mss, GFP_ATOMIC);
            if (err < 0)
                return err;
        }
    }
    return in_sack;
}

// The first retransmit-queue buffer ending after seq (a tree search by sequence).
static skbuff *tcp_sacktag_bsearch(sock *sk, u32 seq)
{
    rbtree_node *parent = tcp_sk(sk)->rtx_queue.node;
    skbuff *found = nullptr;
    while (parent) {
        skbuff *skb = skb_rb_entry(parent);
        // Kept as the best candidate so far: the lowest buffer starting above seq, which is the
        // answer when seq falls into data no longer in the queue.
        if (before(seq, TCP_SKB_CB(skb)->seq)) {
            found = skb;
            parent = parent->left;
        } else if (!before(seq, TCP_SKB_CB(skb)->end_seq)) {
            parent = parent->right;
        } else {
            return skb;
        }
    }
    return found;
}

// The buffer holding seq: skb itself when it does, else found by the tree search.
static skbuff *tcp_sacktag_skip(skbuff *skb, sock *sk, u32 seq)
{
    if (skb && !after(TCP_SKB_CB(skb)->seq, seq) && after(TCP_SKB_CB(skb)->end_seq, seq))
        return skb;
    return tcp_sacktag_bsearch(sk, seq);
}

// Moves the first `bytes` (`segs` segments) of from's paged data to the end of to; false when the
// merged buffer would be too long to describe or the fragments cannot be moved.
static bool tcp_skb_shift(skbuff *to, skbuff *from, int segs, unsigned int bytes)
{
    // The limits are 65535 * 8 = 524280 bytes and 65535 segments, tested before any data moves, so
    // a refusal here leaves both buffers as they were.
    if (to->len + bytes >= 65535u * 8)
        return false;
    if (tcp_skb_pcount(to) + unsigned(segs) > 65535u)
        return false;
    return skb_shift(to, from, int(bytes)) > 0;
}

// Pending transmit-timestamp requests of a buffer merged away go to the one that absorbed it.
static void tcp_skb_collapse_tstamp(skbuff *skb, const skbuff *next_skb)
{
    // The flags are combined, but there is one key, and that of the later buffer wins.
    if (unlikely(skb_shinfo(next_skb)->txflags)) {
        skb_shinfo(skb)->txflags |= skb_shinfo(next_skb)->txflags;
        skb_shinfo(skb)->tskey = skb_shinfo(next_skb)->tskey;
        TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
    }
}

// Books `shifted` bytes (`pcount` segments) just moved from the head of skb onto the SACKed prev:
// the moved range is tagged with the bits it had, sequence and segment counts follow the bytes,
// and an emptied skb is merged into prev and freed.  True when skb was freed.
static bool tcp_shifted_skb(sock *sk, skbuff *prev, skbuff *skb, sacktag_state *state, int pcount,
                            unsigned int shifted, unsigned int mss, bool dup_sack)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *pcb = TCP_SKB_CB(prev), *scb = TCP_SKB_CB(skb);
    // The bounds are taken now, since scb->seq moves forward below and tcp_sacktag_one needs the
    // range as it was before the move.
    u32 start_seq = scb->seq, end_seq = start_seq + shifted;

    // prev is SACKed already, so only the moved range changes the counters.
    tcp_sacktag_one(sk, state, scb->sacked, start_seq, end_seq, dup_sack, pcount, shifted, tcp_skb_timestamp_us(skb));
    tcp_rate_skb_delivered(sk, skb, state->rate);

    // prev grows by what skb loses: with prev at 1000 to 3000, skb at 3000 to 6000 and 2000 bytes
    // moved, the boundary becomes 5000. If highest_sack is skb, tcp_highest_sack_seq then reads
    // 5000 without the pointer changing.
    pcb->end_seq += shifted;
    scb->seq += shifted;
    tcp_skb_pcount_add(prev, pcount);
    tcp_skb_pcount_add(skb, -pcount);
    // A buffer standing for several segments keeps their size.
    if (!pcb->pcount_mss)
        pcb->pcount_mss = u16(mss);
    if (tcp_skb_pcount(skb) <= 1)
        scb->pcount_mss = 0;
    // The moved data may have been retransmitted, and prev has to remember that for the checks
    // that ask whether a buffer was ever resent.
    pcb->sacked |= scb->sacked & TCPCB_EVER_RETRANS;
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPSACKSHIFTED);

    if (skb->len)
        return false;

    // Nothing is left of skb: prev takes its place in the queue.
    if (skb == tp->retransmit_hint)
        tp->retransmit_hint = prev;
    pcb->tcp_flags |= scb->tcp_flags;
    pcb->eor = scb->eor;
    // A FIN takes up a sequence number but no byte, so it is not contained in shifted and is added
    // separately.
    if (scb->tcp_flags & TCPHDR_FIN)
        pcb->end_seq++;
    // Has to happen before skb is freed, or highest_sack would point at released memory. The same
    // holds for retransmit_hint above.
    if (skb == tp->highest_sack)
        tp->highest_sack = skb_rb_next(skb);
    tcp_skb_collapse_tstamp(prev, skb);
    // prev is SACKed: its delivery record must not be taken again.
    pcb->tx_delivered_time_us = 0;
    tcp_rtx_queue_unlink_and_free(skb, sk);
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPSACKMERGED);
    return true;
}

// Whether skb may be appended to prev: prev exactly SACKed, both paged with the same segment size.
static bool tcp_skb_joins_sacked(const skbuff *prev, const skbuff *skb)
{
    return (TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED && tcp_skb_can_collapse(prev, skb);
}

// Moves the block's part of skb onto the previous buffer when that one is SACKed already, so
// that the queue does not keep one buffer per segment when every other segment is lost.
// 1 when bytes moved (*prev_out is the buffer that took them), 0 when skb lies outside the
// block, -1 when shifting is not possible (counted; the caller matches skb instead).
static int tcp_shift_skb_data(sock *sk, skbuff *skb, sacktag_state *state, u32 start_seq, u32 end_seq,
                              bool dup_sack, skbuff **prev_out)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *scb = TCP_SKB_CB(skb);
    skbuff *prev;
    unsigned int mss, len;
    int pcount;
    bool in_sack;

    // Shifting moves page fragments, so a buffer with data in its linear area, or with no data at
    // all, is left to the tagging path.
    if (skb_headlen(skb) || !skb->len)
        goto fallback;
    if (!after(scb->end_seq, tp->snd_una))
        goto fallback;
    // A retransmission still in flight stays where the retransmit logic counts it.
    if (!dup_sack && (scb->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
        goto fallback;
    prev = skb == tcp_rtx_queue_head(sk) ? nullptr : skb_rb_prev(skb);
    if (!prev || !tcp_skb_joins_sacked(prev, skb))
        goto fallback;

    in_sack = !after(start_seq, scb->seq) && !before(end_seq, scb->end_seq);
    if (in_sack) {
        len = skb->len;
        pcount = int(tcp_skb_pcount(skb));
        mss = tcp_skb_seglen(skb);
        // prev describes its segments by one size, so buffers with different segment sizes must
        // not be joined.
        if (mss != tcp_skb_seglen(prev))
            goto fallback;
    } else {
        // Entirely outside the block: zero tells the walk not to tag this buffer and to go on.
        if (!after(scb->end_seq, start_seq) || !before(scb->seq, end_seq))
            return 0;
        // Only a head of skb can join prev.
        if (after(start_seq, scb->seq) || tcp_skb_pcount(skb) <= 1)
            goto fallback;
        mss = tcp_skb_mss(skb);
        if (mss != tcp_skb_seglen(prev))
            goto fallback;
        // Whole segments only. With an MSS of 1000, skb at 5000 to 9000 and a block ending at
        // 7500, 2500 bytes are covered, so 2 segments with 2000 bytes move and skb then starts at
        // 7000.
        len = end_seq - scb->seq;
        if (len < mss)
            goto fallback;
        pcount = int(len / mss);
        len = unsigned(pcount) * mss;
        if (len >= skb->len)
            goto fallback;
    }
    // tcp_sacktag_one ignores a range that ends by snd_una. Shifting one would add segments to the
    // SACKed prev that sacked_segs does not count.
    if (!after(scb->seq + len, tp->snd_una))
        goto fallback;
    if (!tcp_skb_shift(prev, skb, pcount, len))
        goto fallback;
    *prev_out = prev;
    if (!tcp_shifted_skb(sk, prev, skb, state, pcount, len, mss, dup_sack))
        return 1;

    // skb went whole into prev: a SACKed buffer of the same segment size after it joins too.
    skb = skb_rb_next(prev);
    // Closing a hole can bring two SACKed buffers together. The second is SACKed already, so
    // booking it changes none of the counters, and the queue becomes one buffer shorter.
    if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED && tcp_skb_can_collapse(prev, skb) &&
        tcp_skb_seglen(skb) == mss && !skb_headlen(skb) && skb->len) {
        pcount = int(tcp_skb_pcount(skb));
        len = skb->len;
        if (tcp_skb_shift(prev, skb, pcount, len))
            tcp_shifted_skb(sk, prev, skb, state, pcount, len, mss, false);
    }
    return 1;

fallback:
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPSACKSHIFTFALLBACK);
    return -1;
}

// Tags the buffers of [start_seq, end_seq) from skb on.  With a D-SACK range following, a buffer
// inside it is tagged as D-SACKed, whole, even past end_seq; *dup_end is raised to the end of
// each such buffer, so that the D-SACK's own walk does not tag it again.
static skbuff *tcp_sacktag_walk(skbuff *skb, sock *sk, const tcp_sack_block *next_dup, sacktag_state *state,
                                u32 start_seq, u32 end_seq, bool dup_sack_in, u32 *dup_end = nullptr)
{
    tcp_sock *tp = tcp_sk(sk);
    skbuff *next;
    for (; skb; skb = next) {
        // The queue is in sequence order, so nothing from here on can belong to the block. The
        // buffer reached is returned, and the next block's walk can start from it.
        if (!before(TCP_SKB_CB(skb)->seq, end_seq))
            break;
        int in_sack = 0;
        bool dup_sack = dup_sack_in;
        // The pending D-SACK is tried first, so a buffer in both ranges gets the duplicate
        // treatment. When it does not match, the buffer is handled for the ordinary block below.
        if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
            in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0) {
                dup_sack = true;
                if (dup_end && after(TCP_SKB_CB(skb)->end_seq, *dup_end))
                    *dup_end = TCP_SKB_CB(skb)->end_seq;
            }
        }
        if (in_sack <= 0) {
            skbuff *prev = nullptr;
            int shifted = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack, &prev);
            if (shifted > 0) {
                // What is left of skb (if anything) follows prev.
                next = skb_rb_next(prev);
                continue;
            }
            // A negative result means that shifting was impossible, not that the buffer is
            // outside, so it is matched and if need be split in place. A zero result has already
            // settled that it lies outside.
            in_sack = shifted < 0 ? tcp_match_skb_to_sack(sk, skb, start_seq, end_seq) : 0;
        }
        if (unlikely(in_sack < 0))
            break;
        if (in_sack) {
            tcp_skb_cb *scb = TCP_SKB_CB(skb);
            scb->sacked = tcp_sacktag_one(sk, state, scb->sacked, scb->seq, scb->end_seq, dup_sack,
                                          int(tcp_skb_pcount(skb)), skb->len, tcp_skb_timestamp_us(skb));
            tcp_rate_skb_delivered(sk, skb, state->rate);
            // A SACKed buffer has arrived, so it leaves the send-time list, and
            // tcp_rack_detect_loss will not judge it again.
            if (scb->sacked & TCPCB_SACKED_ACKED)
                list_del_init(tcp_skb_tsorted_anchor(skb));
            if (!before(scb->seq, tcp_highest_sack_seq(tp)) || !tp->highest_sack ||
                !before(scb->seq, TCP_SKB_CB(tp->highest_sack)->seq))
                tp->highest_sack = skb_rb_next(skb);
        }
        next = skb_rb_next(skb);
    }
    return skb;
}

// Applies the SACK option of one ACK: the D-SACK check, validation of the blocks, sorting by
// start, then a walk over the parts the previous ACK had not covered. Returns the flags gathered
// on the way.
int tcp_sacktag_write_queue(sock *sk, const skbuff *ack_skb, u32 prior_snd_una, sacktag_state *state)
{
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    // For a received segment the sacked field holds the offset of the SACK option in the header.
    // The second byte is the option's length: 34 gives (34 - 2) / 8 = 4 blocks.
    const u8 *ptr = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
    int num_sacks = (ptr[1] - int(TCPOLEN_SACK_BASE)) / int(TCPOLEN_SACK_PERBLOCK);
    if (num_sacks > int(TCP_NUM_SACKS))
        num_sacks = TCP_NUM_SACKS;
    if (num_sacks <= 0)
        return 0;
    tcp_sack_block sp_wire[TCP_NUM_SACKS], sp[TCP_NUM_SACKS];
    for (int i = 0; i < num_sacks; i++) {
        sp_wire[i].start_seq = get_unaligned_be32(ptr + 2 + 8 * i);
        sp_wire[i].end_seq = get_unaligned_be32(ptr + 2 + 8 * i + 4);
    }
    // snd_nxt stands for no reordering: tcp_check_sack_reordering returns at once unless
    // tcp_sacktag_one has lowered the value below the highest SACKed sequence.
    state->reord = tp->snd_nxt;
    state->flags = 0;
    // With nothing SACKed before, the previous ACK's blocks say nothing about the queue.
    bool use_cache = tp->sacked_segs != 0;
    if (!tp->sacked_segs)
        tp->highest_sack = tcp_rtx_queue_head(sk);

    // Done on the blocks as received, before validation, because a D-SACK for data long
    // acknowledged is dropped below yet still has to be counted.
    bool found_dup_sack = tcp_check_dsack(sk, ack_skb, sp_wire, num_sacks, prior_snd_una, state);

    // An ACK far below the window is not believed.
    if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->peer_max_window))
        return 0;
    if (!tp->unacked_segs)
        goto out;

    {
        int used = 0;
        bool first_sack_index_dsack = found_dup_sack;
        int first_sack_index = 0;
        for (int i = 0; i < num_sacks; i++) {
            bool dup_sack = !i && found_dup_sack;
            sp[used] = sp_wire[i];
            if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used].start_seq, sp[used].end_seq)) {
                int mib_idx;
                if (dup_sack) {
                    // The counters tell apart a D-SACK that is too old for the episode being
                    // tracked from one that came while no undo was possible.
                    mib_idx = tp->undo_start ? EXT_MIB_TCPDSACKIGNOREDOLD : EXT_MIB_TCPDSACKIGNOREDNOUNDO;
                } else {
                    // A block from an ACK that came late is not a fault of the peer.
                    if (TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una && !after(sp[used].end_seq, tp->snd_una))
                        mib_idx = -1;
                    else
                        mib_idx = EXT_MIB_TCPSACKDISCARD;
                }
                if (mib_idx >= 0)
                    NET_INC_STATS(n, mib_idx);
                if (i == 0)
                    first_sack_index = -1;
                continue;
            }
            // The block ends by the previous snd_una, so no queued buffer belongs to it, and a
            // D-SACK of this kind was counted in tcp_check_dsack already.
            if (!after(sp[used].end_seq, prior_snd_una)) {
                if (i == 0)
                    first_sack_index = -1;
                continue;
            }
            used++;
        }
        // Block 0 was dropped, so whichever block took its slot is an ordinary one and must not be
        // walked as a D-SACK.
        if (first_sack_index < 0)
            first_sack_index_dsack = false;
        // Order by start; the D-SACK (if kept) is block 0 before sorting.
        int dsack_pos = first_sack_index_dsack ? 0 : -1;
        // A bubble sort is enough for so few blocks. Each swap also adjusts dsack_pos, so it keeps
        // naming the same block.
        for (int i = used - 1; i > 0; i--) {
            for (int j = 0; j < i; j++) {
                if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
                    tcp_sack_block t = sp[j];
                    sp[j] = sp[j + 1];
                    sp[j + 1] = t;
                    if (dsack_pos == j)
                        dsack_pos = j + 1;
                    else if (dsack_pos == j + 1)
                        dsack_pos = j;
                }
            }
        }
        state->mss_now = tcp_current_mss(sk);
        // Ranges the previous ACK tagged are not walked again; the cache's empty entries come first.
        int cache = int(TCP_NUM_SACKS);
        // The unused cache entries are zeroed and placed in front; the first one with content is
        // where the comparison starts. Without use_cache the index stays at the end, and the cache
        // loop below does not run.
        if (use_cache)
            for (cache = 0; cache < int(TCP_NUM_SACKS); cache++)
                if (tp->sack_cache[cache].start_seq || tp->sack_cache[cache].end_seq)
                    break;
        skbuff *skb = nullptr;
        // Where the D-SACK range walked as the pending range of the block before it ends: that
        // part is tagged already and is not walked again, so that its retransmissions are
        // counted off the undo count once.  It ends at the block's end, or at the end of a
        // buffer across it that was tagged as D-SACKed whole (dup_tagged_end, the furthest end
        // of a buffer tagged so).  The block before the D-SACK one always takes it as its pending
        // range (nothing skips that step), so a D-SACK block after another (i > 0) was walked so.
        u32 dup_walked_end = 0, dup_tagged_end = 0;
        for (int i = 0; i < used; i++) {
            u32 start_seq = sp[i].start_seq, end_seq = sp[i].end_seq;
            bool dup_sack = i == dsack_pos;
            if (dup_sack && i > 0) {
                u32 walked = after(dup_tagged_end, dup_walked_end) ? dup_tagged_end : dup_walked_end;
                // The walk of the block before has tagged the D-SACK up to walked. If that reaches
                // the end there is nothing left; otherwise the walk resumes from there.
                if (!before(walked, end_seq))
                    continue;
                if (after(walked, start_seq))
                    start_seq = walked;
            }
            const tcp_sack_block *next_dup = nullptr;
            // The next block is the D-SACK, so it is tagged along with this one. dup_tagged_end
            // begins at start_seq and rises only when the walk tags a buffer as D-SACKed.
            if (i + 1 < used && i + 1 == dsack_pos) {
                next_dup = &sp[i + 1];
                dup_walked_end = end_seq;
                dup_tagged_end = start_seq;
            }
            if (next_dup && before(next_dup->start_seq, start_seq)) {
                skbuff *d = tcp_sacktag_bsearch(sk, next_dup->start_seq);
                if (d)
                    tcp_sacktag_walk(d, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
                dup_walked_end = next_dup->end_seq;
                next_dup = nullptr;
                skb = nullptr;
            }
            u32 pos = start_seq;
            // Skips what the previous ACK tagged. If the cache holds 3000 to 6000 and the block is
            // now 3000 to 8000, pos jumps to 6000 and just the last 2000 bytes are walked. A
            // D-SACK block bypasses the cache, since it concerns data tagged before.
            while (!dup_sack && cache < int(TCP_NUM_SACKS) && before(tp->sack_cache[cache].start_seq, end_seq)) {
                const tcp_sack_block c = tp->sack_cache[cache];
                // This cached range ends before the position reached, so it cannot help here, nor
                // later, because the blocks are sorted by start.
                if (!after(c.end_seq, pos)) {
                    cache++;
                    continue;
                }
                // The part before the cached block is new.
                if (before(pos, c.start_seq)) {
                    skb = tcp_sacktag_skip(skb, sk, pos);
                    skb = tcp_sacktag_walk(skb, sk, next_dup, state, pos, c.start_seq, false, &dup_tagged_end);
                    pos = c.start_seq;
                }
                // Inside it only a pending D-SACK range has anything to tag.
                u32 skip_end = before(end_seq, c.end_seq) ? end_seq : c.end_seq;
                if (next_dup && after(next_dup->end_seq, pos) && before(next_dup->start_seq, skip_end)) {
                    u32 ds = after(next_dup->start_seq, pos) ? next_dup->start_seq : pos;
                    u32 de = before(next_dup->end_seq, skip_end) ? next_dup->end_seq : skip_end;
                    // Not what the walk before the cached block tagged already.
                    if (after(dup_tagged_end, ds))
                        ds = dup_tagged_end;
                    skbuff *d = before(ds, de) ? tcp_sacktag_bsearch(sk, ds) : nullptr;
                    if (d)
                        tcp_sacktag_walk(d, sk, nullptr, state, ds, de, true);
                    skb = nullptr;
                }
                pos = skip_end;
                if (!before(pos, end_seq))
                    break;
                cache++;
            }
            if (!before(pos, end_seq))
                continue;
            // Beyond the highest SACKed buffer the walk starts at the buffer after it.
            if (!before(pos, tcp_highest_sack_seq(tp))) {
                skb = tp->highest_sack;
                if (!skb)
                    continue;
            }
            skb = tcp_sacktag_skip(skb, sk, pos);
            skb = tcp_sacktag_walk(skb, sk, next_dup, state, pos, end_seq, dup_sack, &dup_tagged_end);
        }
        // The blocks used this time, empty entries first.
        for (int i = 0; i < int(TCP_NUM_SACKS) - used; i++)
            tp->sack_cache[i].start_seq = tp->sack_cache[i].end_seq = 0;
        for (int j = 0; j < used; j++)
            tp->sack_cache[int(TCP_NUM_SACKS) - used + j] = sp[j];
        // In Loss without undo information the late arrivals are not taken as a measure of
        // reordering; in the other cases the lowest late sequence is.
        if (ca_state(sk) != TCP_CA_Loss || tp->undo_start)
            tcp_check_sack_reordering(sk, state->reord, 0);
    }
out:
    WARN_ONCE(s32(tp->sacked_segs) < 0 || s32(tp->lost_segs) < 0 || s32(tp->retrans_segs) < 0,
              "scoreboard counters negative: sacked %u lost %u retrans %u\n", tp->sacked_segs, tp->lost_segs,
              tp->retrans_segs);
    tcp_verify_left_out(sk);
    if (state->rate)
        state->rate->acked_sacked += state->sack_delivered;
    return state->flags;
}

// ---- window reduction -----------------------------------------------------------------------------------------

static u32 tcp_ca_ssthresh(sock *sk)
{
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    return ca && ca->ssthresh ? ca->ssthresh(sk) : tcp_reno_ssthresh(sk);
}

// Starts one window reduction: high_seq marks where it ends, saved_cwnd is the base for the
// proportional part, and the PRR counters begin at zero. Clearing tlp_end_seq also closes a
// pending probe, so that the same loss does not reduce the window again.
void tcp_init_cwnd_reduction(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->high_seq = tp->snd_nxt;
    tp->tlp_end_seq = 0;
    tp->cwnd_count = 0;
    tp->saved_cwnd = tp->cwnd;
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    tp->ssthresh = tcp_ca_ssthresh(sk);
    if (tcp_ecn_mode_classic_of(tp))
        tp->ecn_state |= TCP_ECN_QUEUE_CWR;
}

// Sets the window from what was delivered and not in one cut. Above ssthresh sending is held to
// the ratio of ssthresh to the old window; at or below it the window may grow back, though not
// past ssthresh.
void tcp_cwnd_reduction(sock *sk, int newly_acked_sacked, int newly_lost, int flag)
{
    tcp_sock *tp = tcp_sk(sk);
    // saved_cwnd is the divisor below, so the function needs a preceding tcp_init_cwnd_reduction
    // and refuses to run when the value is zero.
    if (newly_acked_sacked <= 0 || WARN_ONCE(!tp->saved_cwnd, "window reduction without a saved window\n"))
        return;
    tp->prr_delivered += u32(newly_acked_sacked);
    int delta = int(tp->ssthresh) - int(tcp_packets_in_flight(tp));
    int sndcnt;
    if (delta < 0) {
        // Proportional part: ⌈ssthresh × delivered / RecoverFS⌉ − sent.
        u64 dividend = u64(tp->ssthresh) * tp->prr_delivered + tp->saved_cwnd - 1;
        // With ssthresh 7, a saved window of 10, 3 delivered and 1 sent, (21 + 9) / 10 = 3, less 1
        // leaves 2 segments to send now.
        sndcnt = int(dividend / tp->saved_cwnd) - int(tp->prr_out);
    } else {
        sndcnt = int(tp->prr_delivered) - int(tp->prr_out);
        // The larger of the unused credit and this ACK's deliveries, plus one when snd_una
        // advanced without new loss, limited to the room left below ssthresh.
        if (sndcnt < newly_acked_sacked)
            sndcnt = newly_acked_sacked;
        if ((flag & ack_snd_una_advanced) && !newly_lost)
            sndcnt++;
        if (sndcnt > delta)
            sndcnt = delta;
    }
    // The fast retransmission always goes out.
    if (sndcnt < (tp->prr_out ? 0 : 1))
        sndcnt = tp->prr_out ? 0 : 1;
    tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + u32(sndcnt));
}

void tcp_end_cwnd_reduction(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    if (ca && ca->cong_control)
        return;
    // Ends at ssthresh for CWR, or for a recovery that was not undone. An undo has cleared
    // undo_start and restored the window, which must then not be cut to ssthresh here.
    if (tp->ssthresh < TCP_INFINITE_SSTHRESH && (ca_state(sk) == TCP_CA_CWR || tp->undo_start)) {
        tcp_snd_cwnd_set(tp, tp->ssthresh);
        tp->cwnd_stamp = u32(jiffies);
    }
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_enter_cwr(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // A reduction requested by the network or the host is not spurious. With no saved threshold,
    // tcp_undo_cwnd_reduction leaves the window and ssthresh as they are, even if a recovery was
    // already running.
    tp->saved_ssthresh = 0;
    if (ca_state(sk) < TCP_CA_CWR) {
        tp->undo_start = 0;
        tcp_init_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

// ---- undo -----------------------------------------------------------------------------------------------------

static void tcp_init_undo(tcp_sock *tp)
{
    // Records where the episode began and how many retransmissions a D-SACK would have to account
    // for, a retransmitted probe included. It must run before tlp_end_seq is cleared, or that
    // probe would be missed.
    tp->undo_start = tp->snd_una;
    tp->undo_retrans = int(tp->retrans_segs);
    if (tp->tlp_end_seq && tp->tlp_was_retrans)
        tp->undo_retrans++;
    // Zero would read as all retransmissions proven needless and permit an undo at once; -1 says
    // that there are none to account for.
    if (!tp->undo_retrans)
        tp->undo_retrans = -1;
}

// Tells whether the ACK was caused by an original transmission. With timestamps, an echo older
// than the first retransmission proves it; with no retransmission time recorded nothing was
// resent, apart from the two cases excluded below where the time may have been cleared.
static bool tcp_packet_delayed(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    if (tp->first_retrans_time)
        return tp->rx_opts.saw_timestamp && tp->rx_opts.rcv_tsecr &&
               before(tp->rx_opts.rcv_tsecr, tp->first_retrans_time);
    if (!tcp_is_sack(tp) && !before(tp->snd_una, tp->high_seq))
        return false;
    return sk->sk_state != TCP_SYN_SENT;
}

static bool tcp_may_undo(const sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    return tp->undo_start && (!tp->undo_retrans || tcp_packet_delayed(sk));
}

// Takes a reduction back. saved_ssthresh is zero where congestion was signalled explicitly, and
// then the window stays; otherwise the algorithm restores it, and ssthresh is raised but not
// lowered. unmark_loss additionally strips LOST from the queue and zeroes the counter with it.
static void tcp_undo_cwnd_reduction(sock *sk, bool unmark_loss)
{
    tcp_sock *tp = tcp_sk(sk);
    if (unmark_loss) {
        for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
            TCP_SKB_CB(skb)->sacked &= u8(~TCPCB_LOST);
        tp->lost_segs = 0;
        // The hint marks where the next retransmission starts; with no buffer marked lost it has
        // nothing to refer to.
        tp->retransmit_hint = nullptr;
    }
    if (tp->saved_ssthresh) {
        const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
        tcp_snd_cwnd_set(tp, ca && ca->undo_cwnd ? ca->undo_cwnd(sk) : tcp_reno_undo_cwnd(sk));
        if (tp->saved_ssthresh > tp->ssthresh) {
            tp->ssthresh = tp->saved_ssthresh;
            tp->ecn_state &= u8(~TCP_ECN_QUEUE_CWR);
        }
    }
    tp->cwnd_stamp = u32(jiffies);
    tp->undo_start = 0;
    // Makes the next tcp_rack_mark_lost scan even if the ACK brought no newer delivery, since the
    // buffers need judging again after the undo.
    tp->rack_advanced = 1;
}

// Without SACK the state is held while snd_una sits at the recovery point (RFC 6582).
static bool tcp_noreno_hold(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_is_sack(tp) && tp->snd_una == tp->high_seq) {
        if (!tcp_any_retrans_done(sk))
            tp->first_retrans_time = 0;
        return true;
    }
    return false;
}

// Called once snd_una has reached the recovery point. Returns true if the state must be held for a
// connection without SACK; otherwise the connection is Open afterwards, whether or not the
// reduction was undone.
static bool tcp_try_undo_recovery(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_may_undo(sk)) {
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS(sock_net(sk), ca_state(sk) == TCP_CA_Loss ? EXT_MIB_TCPLOSSUNDO : EXT_MIB_TCPFULLUNDO);
    } else if (tp->rack_reo_wnd_persist) {
        // A recovery that ended without undo brings the wider reordering window one step closer to
        // its reset in tcp_rack_update_reo_wnd.
        tp->rack_reo_wnd_persist--;
    }
    if (tcp_noreno_hold(sk))
        return true;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tp->sack_reneged = 0;
    return false;
}

void tcp_try_undo_loss_fastopen(sock *sk) { tcp_try_undo_recovery(sk); }

static bool tcp_try_undo_dsack(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // Each retransmission of the episode was reported as a duplicate, so nothing had been lost.
    // The reordering window in use proved too small, hence its longer life, up to 16 recoveries.
    if (tp->undo_start && !tp->undo_retrans) {
        tp->rack_reo_wnd_persist = tp->rack_reo_wnd_persist < 16 ? tp->rack_reo_wnd_persist + 1 : 16;
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPDSACKUNDO);
        return true;
    }
    return false;
}

// Undo for the Loss state, on F-RTO evidence given by the caller or on what tcp_may_undo finds.
// The LOST marks made at the timeout go too, so the buffers are not resent needlessly.
static bool tcp_try_undo_loss(sock *sk, bool frto_undo)
{
    tcp_sock *tp = tcp_sk(sk);
    if (frto_undo || tcp_may_undo(sk)) {
        tcp_undo_cwnd_reduction(sk, true);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPLOSSUNDO);
        if (frto_undo)
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPSPURIOUSRTOS);
        inet_csk(sk)->icsk_retransmits = 0;
        if (tcp_noreno_hold(sk))
            return true;
        // Without SACK and without F-RTO evidence the window is restored but the state remains
        // Loss.
        if (frto_undo || tcp_is_sack(tp)) {
            tcp_set_ca_state(sk, TCP_CA_Open);
            tp->sack_reneged = 0;
        }
        return true;
    }
    return false;
}

// Open requires a clean scoreboard; anything SACKed, lost or retransmitted means Disorder.
// high_seq is renewed only on a change of state, so it marks where the new state was entered.
static void tcp_try_keep_open(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 state = TCP_CA_Open;
    if (tp->sacked_segs || tp->lost_segs || tcp_any_retrans_done(sk))
        state = TCP_CA_Disorder;
    if (ca_state(sk) != state) {
        tcp_set_ca_state(sk, state);
        tp->high_seq = tp->snd_nxt;
    }
}

static void tcp_try_to_open(sock *sk, int flag)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_verify_left_out(sk);
    // With no trace of a retransmission left, the recorded time would belong to an old episode and
    // mislead tcp_packet_delayed.
    if (!tcp_any_retrans_done(sk))
        tp->first_retrans_time = 0;
    if (flag & ack_ece)
        tcp_enter_cwr(sk);
    if (ca_state(sk) != TCP_CA_CWR)
        tcp_try_keep_open(sk);
}

static bool tcp_try_undo_partial(sock *sk, u32 prior_snd_una)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tp->undo_start && tcp_packet_delayed(sk)) {
        // The ACK of original data shows the packet was only delayed: reordering.
        tcp_check_sack_reordering(sk, prior_snd_una, 1);
        // Retransmissions are still out. Returning true makes the caller stop here, so that
        // nothing more is resent or marked until their fate is known.
        if (tp->retrans_segs)
            return true;
        if (!tcp_any_retrans_done(sk))
            tp->first_retrans_time = 0;
        tcp_undo_cwnd_reduction(sk, true);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPPARTIALUNDO);
        tcp_try_keep_open(sk);
    }
    return false;
}

void tcp_try_undo_spurious_syn(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // The peer echoes our first retransmission's time: that SYN was not needed.
    if (tp->undo_start && tp->first_retrans_time && tp->rx_opts.saw_timestamp &&
        tp->rx_opts.rcv_tsecr == tp->first_retrans_time)
        tp->undo_start = 0;
}

bool tcp_may_undo_syn(const tcp_sock *tp) { return tp->undo_start != 0; }

// ---- entering states ------------------------------------------------------------------------------------------

void tcp_enter_recovery(sock *sk, bool ece_ack)
{
    tcp_sock *tp = tcp_sk(sk);
    // A time left from an earlier episode would make tcp_packet_delayed compare the echo with the
    // wrong retransmission.
    if (!tcp_any_retrans_done(sk))
        tp->first_retrans_time = 0;
    NET_INC_STATS(sock_net(sk), tcp_is_sack(tp) ? EXT_MIB_TCPSACKRECOVERY : EXT_MIB_TCPRENORECOVERY);
    tp->saved_ssthresh = 0;
    // Must precede tcp_init_cwnd_reduction, which clears tlp_end_seq, while tcp_init_undo still
    // needs it to count a retransmitted probe.
    tcp_init_undo(tp);
    // In CWR or Recovery a reduction is already running and must not be applied twice. With an ECN
    // echo saved_ssthresh stays zero, so a later undo does not restore the window.
    if (ca_state(sk) != TCP_CA_CWR && ca_state(sk) != TCP_CA_Recovery) {
        if (!ece_ack)
            tp->saved_ssthresh = tcp_current_ssthresh(sk);
        tcp_init_cwnd_reduction(sk);
    }
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

void tcp_enter_loss(sock *sk)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    net *n = sock_net(sk);
    // Read before the state is set to Loss below; the F-RTO decision at the end needs the state
    // from before the timeout.
    bool new_recovery = icsk->icsk_ca_state < TCP_CA_Recovery;

    // (a) Marking.
    skbuff *head = tcp_rtx_queue_head(sk);
    // The head being SACKed yet not covered by the cumulative ACK means the peer no longer holds
    // it. The whole SACK record is then disbelieved, and every buffer is marked lost.
    bool is_reneg = head && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
    if (is_reneg) {
        // The peer dropped data it had SACKed.
        NET_INC_STATS(n, EXT_MIB_TCPSACKRENEGING);
        tp->sacked_segs = 0;
        tp->sack_reneged = 1;
    } else if (!tcp_is_sack(tp)) {
        tcp_reset_reno_sack(tp);
    }
    for (skbuff *skb = head; skb; skb = skb_rb_next(skb)) {
        // The head is what timed out. Others are marked only if they were sent more than a RACK
        // round trip ago, so recently sent packets stay in flight instead of being resent.
        bool mark_lost = is_reneg || skb == head || tcp_rack_skb_timeout(tp, skb, 0) <= 0;
        // The SACKed bit must go first, because tcp_mark_skb_lost returns without marking for a
        // SACKed buffer.
        if (is_reneg)
            TCP_SKB_CB(skb)->sacked &= u8(~TCPCB_SACKED_ACKED);
        if (mark_lost)
            tcp_mark_skb_lost(sk, skb);
    }
    // Marking moved the hint about; null makes retransmission start again from the head.
    tp->retransmit_hint = nullptr;
    tcp_verify_left_out(sk);

    // (b) A new episode saves what undo would restore.
    if (icsk->icsk_ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
        (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
        tp->saved_ssthresh = tcp_current_ssthresh(sk);
        tp->saved_cwnd = tp->cwnd;
        tp->ssthresh = tcp_ca_ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
        tcp_init_undo(tp);
    }
    // (c)
    tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + 1);
    tp->cwnd_count = 0;
    tp->cwnd_stamp = u32(jiffies);
    // (d) Reordering that large after a timeout is unlikely.
    u32 reordering = u32(READ_ONCE(n->ipv4.sysctl_tcp_reordering)) & 0xff;
    // That many segments were SACKed and the timeout still came, so a larger degree had only
    // delayed recovery; it falls back to the sysctl value.
    if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_segs >= reordering)
        tp->reorder_degree = tp->reorder_degree < reordering ? tp->reorder_degree : reordering;
    // (e)
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    tp->tlp_end_seq = 0;
    if (tcp_ecn_mode_classic_of(tp))
        tp->ecn_state |= TCP_ECN_QUEUE_CWR;
    // (f) F-RTO, unless a path-MTU probe is out.
    tp->frto_active = READ_ONCE(n->ipv4.sysctl_tcp_frto) && (new_recovery || icsk->icsk_retransmits) &&
                      !icsk->icsk_mtup.probe_size;
}

// ---- the state machine ----------------------------------------------------------------------------------------

// Loss state (after a timeout), with F-RTO.
static void tcp_process_loss(sock *sk, int flag, int num_dupack, int *rexmit)
{
    tcp_sock *tp = tcp_sk(sk);
    bool recovered = !before(tp->snd_una, tp->high_seq);
    // First try to show that the retransmission was needless, by D-SACK or timestamps. This can
    // end the episode before F-RTO has to decide anything.
    if ((flag & ack_snd_una_advanced || tp->fastopen_request_sock) && tcp_try_undo_loss(sk, false))
        return;
    if (tp->frto_active) {
        // Step 3.b: never-retransmitted data (S)ACKed: the timeout was spurious.
        if ((flag & ack_orig_sack_acked) && tcp_try_undo_loss(sk, true))
            return;
        // New data has been sent beyond the recovery point, so this ACK answers the F-RTO
        // question: a SACK or a duplicate ACK means packets are really missing.
        if (after(tp->snd_nxt, tp->high_seq)) {
            if ((flag & ack_data_sacked) || !(flag & ack_not_dup))
                tp->frto_active = 0; // Step 3.a: the loss was real
        } else if ((flag & ack_snd_una_advanced) && !recovered) {
            tp->high_seq = tp->snd_nxt;
            // Step 2.b: send new data, then see whether it or the retransmission is acknowledged.
            skbuff *head = tcp_send_head(sk);
            // With data to send and room in the peer's window, rexmit 2 makes tcp_xmit_recovery
            // send it instead of retransmitting. Without either there is no way to test, so
            // ordinary recovery follows.
            if (head && after(tp->snd_una + tp->snd_wnd, tp->snd_nxt)) {
                *rexmit = 2;
                return;
            }
            tp->frto_active = 0;
        }
    }
    if (recovered) {
        tcp_try_undo_recovery(sk);
        return;
    }
    if (!tcp_is_sack(tp)) {
        // Duplicate ACKs are counted only when data beyond the recovery point is out, since
        // earlier ones may answer segments from before the timeout. An advancing ACK makes the old
        // count void.
        if (after(tp->snd_nxt, tp->high_seq) && num_dupack)
            tcp_add_reno_sack(sk, num_dupack, flag & ack_ece);
        else if (flag & ack_snd_una_advanced)
            tcp_reset_reno_sack(tp);
    }
    *rexmit = 1;
}

static void tcp_mtup_probe_failed(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // The probe's size did not get through, so the search continues strictly below it.
    icsk->icsk_mtup.search_high = int(icsk->icsk_mtup.probe_size) - 1;
    icsk->icsk_mtup.probe_size = 0;
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMTUPFAIL);
}

// The state machine for one ACK that is not plain progress. It first checks whether the current
// episode is over, then updates the scoreboard and marks losses for the state it is in. It
// transmits nothing itself; rexmit tells tcp_xmit_recovery what to send.
void tcp_fastretrans_alert(sock *sk, u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    int flag = *ack_flag;
    bool ece_ack = flag & ack_ece;

    // 1.
    if (!tp->unacked_segs && tp->sacked_segs)
        tp->sacked_segs = 0;
    // The peer reports congestion, so the reduction is justified whatever the loss evidence later
    // shows, and undo must not restore the old window.
    if (ece_ack)
        tp->saved_ssthresh = 0;
    // 2. The peer dropped SACKed data: wait a little for its ACKs before retransmitting.
    if ((flag & ack_sack_reneging) && (flag & ack_snd_una_advanced)) {
        // srtt_us holds eight times the round trip, so a shift by 4 gives half of it. The delay is
        // at least 10 jiffies and at most the largest timeout.
        unsigned long delay = usecs_to_jiffies(tp->srtt_us >> 4);
        if (delay < 10)
            delay = 10;
        if (delay > tcp_rto_max(sk))
            delay = tcp_rto_max(sk);
        tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay, false);
        *ack_flag &= ~ack_set_xmit_timer;
        return;
    }
    // 3.
    tcp_verify_left_out(sk);
    // 4. Exit checks.
    if (icsk->icsk_ca_state == TCP_CA_Open) {
        WARN_ONCE(tp->retrans_segs && !tp->fastopen_request_sock && !tp->syn_data,
                  "retransmissions in flight in the Open state\n");
        tp->first_retrans_time = 0;
    } else if (!before(tp->snd_una, tp->high_seq)) {
        switch (icsk->icsk_ca_state) {
        case TCP_CA_CWR:
            // CWR lasts until something beyond high_seq is acknowledged. An ACK exactly at it does
            // not show that the peer has received data sent after the reduction.
            if (tp->snd_una != tp->high_seq) {
                tcp_end_cwnd_reduction(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Recovery:
            if (!tcp_is_sack(tp))
                tcp_reset_reno_sack(tp);
            // Undo comes before ending the reduction: it clears undo_start when it succeeds, and
            // tcp_end_cwnd_reduction then leaves the restored window alone.
            if (tcp_try_undo_recovery(sk))
                return;
            tcp_end_cwnd_reduction(sk);
            break;
        default:
            break;
        }
    }

    // 5., 6., 7.
    switch (icsk->icsk_ca_state) {
    case TCP_CA_Recovery:
        if (!(flag & ack_snd_una_advanced)) {
            if (!tcp_is_sack(tp))
                tcp_add_reno_sack(sk, num_dupack, ece_ack);
        } else if (tcp_try_undo_partial(sk, prior_snd_una)) {
            return;
        }
        // If the D-SACKs account for each retransmission, the reduction is undone and the state
        // reconsidered; losses are still looked for below.
        if (tcp_try_undo_dsack(sk))
            tcp_try_to_open(sk, flag);
        tcp_identify_packet_loss(sk, ack_flag);
        if (icsk->icsk_ca_state != TCP_CA_Recovery) {
            if (!tp->lost_segs)
                return;
            // A loss after the undo opened the state: a new episode.
            tcp_enter_recovery(sk, ece_ack);
        }
        *rexmit = 1;
        return;
    case TCP_CA_Loss:
        tcp_process_loss(sk, flag, num_dupack, rexmit);
        // The episode of timeouts ends when the state leaves Loss; its duration is added once and
        // the start cleared.
        if (icsk->icsk_ca_state != TCP_CA_Loss && tp->rto_episode_start_ms) {
            tp->rto_time_ms += u32(tcp_clock_ms()) - tp->rto_episode_start_ms;
            tp->rto_episode_start_ms = 0;
        }
        tcp_identify_packet_loss(sk, ack_flag);
        // Continues below only if the undo opened the state, or if a retransmission was lost
        // again, in which case Loss may change to Recovery with a fresh reduction.
        if (!(icsk->icsk_ca_state == TCP_CA_Open || (*ack_flag & ack_lost_retrans)))
            return;
        fallthrough;
    default:
        if (!tcp_is_sack(tp)) {
            if (flag & ack_snd_una_advanced)
                tcp_reset_reno_sack(tp);
            tcp_add_reno_sack(sk, num_dupack, ece_ack);
        }
        if (icsk->icsk_ca_state <= TCP_CA_Disorder)
            tcp_try_undo_dsack(sk);
        tcp_identify_packet_loss(sk, ack_flag);
        // Nothing is considered lost, so the scoreboard alone chooses between Open, Disorder and
        // CWR.
        if (!tp->lost_segs) {
            tcp_try_to_open(sk, flag);
            return;
        }
        // A lost MTU probe is not congestion.
        if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size && tp->snd_una == tp->mtu_probe_start) {
            tcp_mtup_probe_failed(sk);
            tcp_snd_cwnd_set(tp, tp->cwnd + 1);
            tcp_simple_retransmit(sk);
            return;
        }
        tcp_enter_recovery(sk, ece_ack);
        *rexmit = 1;
        break;
    }
}

// ---- tail-loss probes -----------------------------------------------------------------------------------------

void tcp_process_tlp_ack(sock *sk, u32 ack, int flag)
{
    // Settles a tail-loss probe once the ACK reaches its end. If the probe was new data, was
    // reported as a duplicate, or drew a pure duplicate ACK, nothing had been lost.
    tcp_sock *tp = tcp_sk(sk);
    if (before(ack, tp->tlp_end_seq))
        return;
    if (!tp->tlp_was_retrans || (flag & ack_dsack_tlp) ||
        !(flag & (ack_snd_una_advanced | ack_not_dup | ack_data_sacked))) {
        // The probe repaired nothing: no loss happened.
        tp->tlp_end_seq = 0;
    } else if (after(ack, tp->tlp_end_seq)) {
        // The retransmitted probe repaired a loss: reduce the window once.
        tcp_init_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_CWR);
        tcp_end_cwnd_reduction(sk);
        tcp_try_keep_open(sk);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPLOSSPROBERECOVERY);
    }
}

// ---- transmitting -----------------------------------------------------------------------------------------------

void tcp_xmit_recovery(sock *sk, int rexmit)
{
    tcp_sock *tp = tcp_sk(sk);
    if (rexmit == 0 || sk->sk_state == TCP_SYN_SENT)
        return;
    if (rexmit == 2) {
        // F-RTO step: push new data now that the window is updated. If snd_nxt did not pass
        // high_seq, nothing was sent that could serve as a test, so F-RTO ends and the lost data
        // is resent.
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
        if (after(tp->snd_nxt, tp->high_seq))
            return;
        tp->frto_active = 0;
    }
    tcp_xmit_retransmit_queue(sk);
}

void tcp_non_congestion_loss_retransmit(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // Uses the Loss state for its retransmission behaviour, without a reduction. With
    // saved_ssthresh and undo_start cleared, no later undo acts on it.
    if (ca_state(sk) != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->ssthresh = tcp_current_ssthresh(sk);
        tp->saved_ssthresh = 0;
        tp->undo_start = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_xmit_retransmit_queue(sk);
}

void tcp_simple_retransmit(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // A Fast Open SYN with data still unanswered: everything goes again.
    s64 mss = (sk->sk_state == TCP_SYN_SENT && tp->syn_data) ? -1 : s64(tcp_current_mss(sk));
    for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
        // Segments larger than the present MSS cannot pass the path any more. The value -1 chosen
        // for the SYN case is below every length, so all buffers are marked.
        if (s64(tcp_skb_seglen(skb)) > mss)
            tcp_mark_skb_lost(sk, skb);
    }
    if (!tp->lost_segs)
        return;
    if (!tcp_is_sack(tp))
        tcp_check_reno_reordering(sk, 0);
    tcp_verify_left_out(sk);
    // A smaller path MTU is not congestion: the window stays.
    tcp_non_congestion_loss_retransmit(sk);
}

// ---- protective load balancing ----------------------------------------------------------------------------------

void tcp_plb_update_state(const sock *sk, tcp_plb_state *plb, int cong_ratio)
{
    // Called with the congestion ratio of a round: one round below the threshold resets the count,
    // others raise it up to the rehash limit. A negative ratio leaves the count unchanged.
    const net *n = sock_net(sk);
    if (!READ_ONCE(n->ipv4.sysctl_tcp_plb_enabled))
        return;
    if (cong_ratio >= 0) {
        if (cong_ratio < READ_ONCE(n->ipv4.sysctl_tcp_plb_cong_thresh))
            plb->consec_cong_rounds = 0;
        else if (plb->consec_cong_rounds < READ_ONCE(n->ipv4.sysctl_tcp_plb_rehash_rounds))
            plb->consec_cong_rounds++;
    }
}

void tcp_plb_check_rehash(sock *sk, tcp_plb_state *plb)
{
    const net *n = sock_net(sk);
    if (!READ_ONCE(n->ipv4.sysctl_tcp_plb_enabled))
        return;
    u32 idle = READ_ONCE(n->ipv4.sysctl_tcp_plb_idle_rehash_rounds);
    // An idle connection may change path after fewer congested rounds, as no packets are in flight
    // that could be reordered. With data outstanding the full count of rounds is required.
    bool can_idle_rehash = idle && !tcp_sk(sk)->unacked_segs && plb->consec_cong_rounds >= idle;
    bool can_forced_rehash = plb->consec_cong_rounds >= READ_ONCE(n->ipv4.sysctl_tcp_plb_rehash_rounds);
    if (!plb->consec_cong_rounds || (!can_idle_rehash && !can_forced_rehash))
        return;
    // pause_until lies less than twice the suspend time ahead. A larger distance must come from a
    // wrapped jiffies counter, so it is treated as expired instead of blocking the rehash for a
    // long time.
    u32 max_suspend = 2 * READ_ONCE(n->ipv4.sysctl_tcp_plb_suspend_rto_sec) * HZ;
    if (plb->pause_until && !before(tcp_now() + max_suspend, plb->pause_until) &&
        before(tcp_now(), plb->pause_until))
        return;
    plb->pause_until = 0;
    if (sk->sk_txhash && sk->sk_txrehash) {
        u32 h;
        // Zero is drawn again because a zero sk_txhash reads as no hash set, and the test above
        // would then skip later rehashes.
        do {
            h = get_random_u32();
        } while (!h);
        sk->sk_txhash = h;
    }
    plb->consec_cong_rounds = 0;
    tcp_sk(sk)->plb_rehash_count++;
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPPLBREHASH);
}

void tcp_plb_update_state_upon_rto(sock *sk, tcp_plb_state *plb)
{
    const net *n = sock_net(sk);
    if (!READ_ONCE(n->ipv4.sysctl_tcp_plb_enabled))
        return;
    u32 pause = READ_ONCE(n->ipv4.sysctl_tcp_plb_suspend_rto_sec) * HZ;
    // The pause after a timeout is random between one and two times the setting, which spreads out
    // the connections that failed together. The bound of 1 avoids asking for a random number below
    // zero when the setting is 0.
    plb->pause_until = tcp_now() + pause + get_random_u32_below(pause ? pause : 1);
    plb->consec_cong_rounds = 0;
}

} // namespace vorel

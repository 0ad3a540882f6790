// Loss recovery as the ACK path and the timers see it: the SACK blocks of an ACK are checked and
// D-SACKs recognised, duplicate ACKs are counted as emulated SACKs, the timeout marks the whole
// outstanding window lost, and window reductions (CWR, recovery) follow proportional rate
// reduction.  Nothing is marked lost before the retransmission timer fires: no scoreboard is
// kept for SACKed data, no fast retransmit, no RACK reordering detection, no undo.
#include <vorel/inet_connection_sock.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/snmp.h>
#include <vorel/tcp_input.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

static inline bool tcp_ecn_mode_classic_of(const tcp_sock *tp)
{
    return (tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK)) == TCP_ECN_OK;
}

static inline unsigned int tcp_skb_seglen(const skbuff *skb)
{
    return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb);
}

// A SACK block is believable when it lies within [snd_una - the largest window, snd_nxt].
static bool tcp_is_sackblock_valid(const tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
    if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
        return false;
    if (!before(start_seq, tp->snd_una))
        return true;
    if (!is_dsack)
        return false;
    if (after(end_seq, tp->snd_una))
        return false;
    u32 undo_window = tp->peer_max_window;
    return !before(start_seq, tp->snd_una - undo_window);
}

int tcp_sacktag_write_queue(sock *sk, const skbuff *ack_skb, u32 prior_snd_una, rate_sample *state)
{
    tcp_sock *tp = tcp_sk(sk);
    const u8 *ptr = skb_transport_header(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
    unsigned int num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK;
    if (num_sacks > TCP_NUM_SACKS)
        num_sacks = TCP_NUM_SACKS;
    const u8 *blk = ptr + 2;
    int flag = 0;
    bool found_dup = false;

    // A first block below the ACK, or inside the second block, reports a duplicate (RFC 2883).
    u32 start0 = get_unaligned_be32(blk), end0 = get_unaligned_be32(blk + 4);
    if (before(start0, TCP_SKB_CB(ack_skb)->ack_seq)) {
        found_dup = true;
    } else if (num_sacks > 1) {
        u32 start1 = get_unaligned_be32(blk + 8), end1 = get_unaligned_be32(blk + 12);
        if (!after(end0, end1) && !before(start0, start1))
            found_dup = true;
    }
    if (found_dup) {
        tp->dsack_count++;
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPDSACKRECV);
        NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPDSACKRECVSEGS, 1);
        flag |= ack_dsacking;
    }
    for (unsigned int i = 0; i < num_sacks; i++) {
        u32 start_seq = get_unaligned_be32(blk + 8 * i), end_seq = get_unaligned_be32(blk + 8 * i + 4);
        bool dup = found_dup && i == 0;
        if (!tcp_is_sackblock_valid(tp, dup, start_seq, end_seq)) {
            // The block cannot be right: ignore and count it.
            NET_INC_STATS(sock_net(sk), dup ? EXT_MIB_TCPDSACKIGNOREDOLD : EXT_MIB_TCPSACKDISCARD);
            continue;
        }
    }
    (void)prior_snd_una;
    (void)state;
    return flag;
}

// Without SACK each duplicate ACK stands for one segment that left the network.
static void tcp_add_reno_sack(sock *sk, int num_dupack)
{
    tcp_sock *tp = tcp_sk(sk);
    if (num_dupack <= 0)
        return;
    u32 prior = tp->sacked_segs;
    tp->sacked_segs += u32(num_dupack);
    // Never more emulated SACKs than segments outstanding beyond the first.
    u32 max = tp->unacked_segs ? tp->unacked_segs - tp->lost_segs : 0;
    if (tp->sacked_segs > max)
        tp->sacked_segs = max;
    if (tp->sacked_segs > prior)
        tcp_count_delivered(tp, tp->sacked_segs - prior, false);
}

void tcp_remove_reno_sacks(sock *sk, int acked, bool ece_ack)
{
    tcp_sock *tp = tcp_sk(sk);
    if (acked > 0) {
        u32 a = u32(acked);
        tcp_count_delivered(tp, a > tp->sacked_segs ? a - tp->sacked_segs : 1, ece_ack);
        u32 dec = a - 1 < tp->sacked_segs ? a - 1 : tp->sacked_segs;
        tp->sacked_segs -= dec;
    }
}

void tcp_check_sack_reordering(sock *sk, u32 low_seq, unsigned int ts)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->reord_mark = low_seq;
    tp->reorder_events++;
}

void tcp_clear_retrans(tcp_sock *tp)
{
    tp->retrans_segs = 0;
    tp->lost_segs = 0;
    tp->undo_start = 0;
    tp->undo_retrans = -1;
    tp->sacked_segs = 0;
    tp->rto_count = 0;
}

void tcp_mark_skb_lost(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 sacked = TCP_SKB_CB(skb)->sacked;
    if (sacked & TCPCB_SACKED_ACKED)
        return;
    if (sacked & TCPCB_SACKED_RETRANS) {
        TCP_SKB_CB(skb)->sacked &= u8(~TCPCB_SACKED_RETRANS);
        tp->retrans_segs -= tcp_skb_pcount(skb);
    }
    if (!(TCP_SKB_CB(skb)->sacked & TCPCB_LOST)) {
        TCP_SKB_CB(skb)->sacked |= TCPCB_LOST;
        tp->lost_segs += tcp_skb_pcount(skb);
        tp->lost_count += tcp_skb_pcount(skb);
    }
}

void tcp_init_cwnd_reduction(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->high_seq = tp->snd_nxt;
    tp->prr_out = 0;
    tp->saved_cwnd = tp->cwnd;
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    tp->ssthresh = ca && ca->ssthresh ? ca->ssthresh(sk) : (tp->cwnd >> 1 > 2 ? tp->cwnd >> 1 : 2);
    tp->cwnd_count = 0;
    tp->prr_delivered = 0;
}

void tcp_cwnd_reduction(sock *sk, int newly_acked_sacked, int newly_lost, int flag)
{
    tcp_sock *tp = tcp_sk(sk);
    int delta = int(tp->ssthresh) - int(tcp_packets_in_flight(tp));
    if (newly_acked_sacked <= 0 || !tp->saved_cwnd)
        return;
    tp->prr_delivered += u32(newly_acked_sacked);
    int sndcnt;
    if (delta < 0) {
        u64 dividend = u64(tp->ssthresh) * tp->prr_delivered + tp->saved_cwnd - 1;
        sndcnt = int(dividend / tp->saved_cwnd) - int(tp->prr_out);
    } else {
        int room = int(tp->prr_delivered) - int(tp->prr_out);
        if ((flag & ack_forward_progress) && !newly_lost)
            room = room > newly_acked_sacked ? room : newly_acked_sacked;
        room++;
        sndcnt = delta < room ? delta : room;
    }
    if (sndcnt < ((flag & ack_forward_progress) ? 1 : 0))
        sndcnt = (flag & ack_forward_progress) ? 1 : 0;
    tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + u32(sndcnt));
}

void tcp_end_cwnd_reduction(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    const inet_conn_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_state == TCP_CA_CWR || icsk->icsk_ca_state == TCP_CA_Recovery) {
        tcp_snd_cwnd_set(tp, tp->ssthresh);
        tp->cwnd_stamp = u32(jiffies);
    }
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_enter_cwr(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->saved_ssthresh = 0;
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        tp->undo_start = 0;
        tcp_init_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

void tcp_enter_recovery(sock *sk, bool ece_ack)
{
    tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS(sock_net(sk), tcp_is_sack(tp) ? EXT_MIB_TCPSACKRECOVERY : EXT_MIB_TCPRENORECOVERY);
    tp->saved_ssthresh = 0;
    tp->undo_start = tp->snd_una;
    tp->undo_retrans = int(tp->retrans_segs);
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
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
    net *net = sock_net(sk);
    bool new_recovery = icsk->icsk_ca_state < TCP_CA_Recovery;

    if (icsk->icsk_ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
        (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
        tp->saved_ssthresh = tcp_current_ssthresh(sk);
        tp->saved_cwnd = tp->cwnd;
        const tcp_congestion_ops *ca = icsk->icsk_ca_ops;
        tp->ssthresh = ca && ca->ssthresh ? ca->ssthresh(sk) : (tp->cwnd >> 1 > 2 ? tp->cwnd >> 1 : 2);
        tcp_ca_event(sk, CA_EVENT_LOSS);
        tp->undo_start = tp->snd_una;
        tp->undo_retrans = int(tp->retrans_segs);
    }
    tcp_snd_cwnd_set(tp, tcp_packets_in_flight(tp) + 1);
    tp->cwnd_count = 0;
    tp->cwnd_stamp = u32(jiffies);

    // The whole outstanding window is now lost; emulated SACKs are forgotten.
    if (!tcp_is_sack(tp))
        tp->sacked_segs = 0;
    for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb))
        tcp_mark_skb_lost(sk, skb);
    tp->retransmit_hint = nullptr;

    // A reordering after a timeout is unlikely to be reordering.
    int reordering = READ_ONCE(net->ipv4.sysctl_tcp_reordering);
    if (icsk->icsk_ca_state <= TCP_CA_Disorder && tp->sacked_segs >= u32(reordering) && tp->reorder_degree > 3)
        tp->reorder_degree = u32(reordering) < tp->reorder_degree ? u32(reordering) : tp->reorder_degree;
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    if (tcp_ecn_mode_classic_of(tp))
        tp->ecn_state |= TCP_ECN_QUEUE_CWR;
    (void)new_recovery;
}

void tcp_fastretrans_alert(sock *sk, u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    int flag = *ack_flag;

    if (!tp->unacked_segs && tp->sacked_segs)
        tp->sacked_segs = 0;
    if ((flag & ack_ece) && tcp_ecn_mode_classic_of(tp))
        tcp_enter_cwr(sk);

    // The episode ends once the recovery point is acknowledged.
    if (icsk->icsk_ca_state != TCP_CA_Open && !before(tp->snd_una, tp->high_seq)) {
        switch (icsk->icsk_ca_state) {
        case TCP_CA_CWR:
        case TCP_CA_Recovery:
            if (tp->snd_una != tp->high_seq || icsk->icsk_ca_state == TCP_CA_CWR) {
                tcp_end_cwnd_reduction(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            } else {
                tcp_end_cwnd_reduction(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Loss:
            tcp_set_ca_state(sk, TCP_CA_Open);
            break;
        default:
            tcp_set_ca_state(sk, TCP_CA_Open);
            break;
        }
    }

    if (!tcp_is_sack(tp) && !(flag & ack_snd_una_advanced))
        tcp_add_reno_sack(sk, num_dupack);
    else if (!tcp_is_sack(tp) && (flag & ack_snd_una_advanced) && icsk->icsk_ca_state == TCP_CA_Open)
        tp->sacked_segs = 0;

    // Duplicate ACKs show disorder; losses are left to the retransmission timer.
    if (icsk->icsk_ca_state == TCP_CA_Open && tp->sacked_segs)
        tcp_set_ca_state(sk, TCP_CA_Disorder);
    else if (icsk->icsk_ca_state == TCP_CA_Disorder && !tp->sacked_segs)
        tcp_set_ca_state(sk, TCP_CA_Open);
    if (icsk->icsk_ca_state == TCP_CA_Loss)
        *rexmit = 1; // retransmit what the timeout marked lost, as the window allows
    (void)prior_snd_una;
}

void tcp_xmit_recovery(sock *sk, int rexmit)
{
    tcp_sock *tp = tcp_sk(sk);
    if (rexmit == 0)
        return;
    if (tp->lost_segs > tp->retrans_segs)
        tcp_xmit_retransmit_queue(sk);
}

void tcp_simple_retransmit(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    int mss = int(tcp_current_mss(sk));
    for (skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
        if (tcp_skb_seglen(skb) > unsigned(mss))
            tcp_mark_skb_lost(sk, skb);
    }
    if (!tp->lost_segs)
        return;
    // A smaller path MTU is not congestion: the window stays.
    if (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->ssthresh = tcp_current_ssthresh(sk);
        tp->saved_ssthresh = 0;
        tp->undo_start = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_xmit_retransmit_queue(sk);
}

void tcp_process_tlp_ack(sock *sk, u32 ack, int flag)
{
    tcp_sock *tp = tcp_sk(sk);
    if (before(ack, tp->tlp_end_seq))
        return;
    // The probe's episode is over with this ACK.
    tp->tlp_end_seq = 0;
}

void tcp_rack_advance(tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time)
{
    // The newest delivered send time, by send time then by sequence.
    if (xmit_time > tp->rack_mstamp_us || (xmit_time == tp->rack_mstamp_us && after(end_seq, tp->rack_end_seq))) {
        tp->rack_mstamp_us = xmit_time;
        tp->rack_end_seq = end_seq;
    }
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

} // namespace vorel

// TCP receiving: options, validation, ECN feedback, acknowledgments with RTT estimation and the
// delivery rate, the data queues with the out-of-order tree, receive memory, window growth and
// ACK timing, and the state machine outside ESTABLISHED.
#include <vorel/bottom_half.h>
#include <vorel/dst.h>
#include <vorel/busy_poll.h>
#include <vorel/flow.h>
#include <vorel/secure_seq.h>
#include <vorel/hrtimer.h>
#include <vorel/netdevice.h>
#include <vorel/skbuff_zc.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/net.h>
#include <vorel/uio.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/ip.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/route.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/string.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_metrics.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/errqueue.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

// ---- small helpers ------------------------------------------------------------------------------

static inline bool tcp_ecn_mode_classic(const tcp_sock *tp)
{
    // Both mode bits are masked and exactly TCP_ECN_OK must remain, so a socket whose negotiation
    // is still open, with both bits set, does not count as classic ECN.
    return (tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK)) == TCP_ECN_OK;
}
static inline bool tcp_ecn_mode_accecn(const tcp_sock *tp)
{
    // The mirror case: TCP_ACCECN_OK alone. While both bits are set this is false too, so neither
    // set of ECN rules runs before the handshake has picked one.
    return (tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK)) == TCP_ACCECN_OK;
}
static inline bool tcp_ecn_mode_any(const tcp_sock *tp) { return tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK); }
// Both bits set together mean that either mode is still possible. tcp_ecn_rcv_synack or
// tcp_ecn_rcv_syn settles it by calling tcp_ecn_mode_set with one bit or with 0.
static inline bool tcp_ecn_mode_pending(const tcp_sock *tp)
{
    return (tp->ecn_state & (TCP_ECN_OK | TCP_ACCECN_OK)) == (TCP_ECN_OK | TCP_ACCECN_OK);
}
static inline void tcp_ecn_mode_set(tcp_sock *tp, u8 mode)
{
    // Only the two mode bits are replaced; the other state in the same byte, such as TCP_ECN_SEEN
    // and TCP_ECN_DEMAND_CWR, survives. A mode of 0 turns ECN off.
    tp->ecn_state = u8((tp->ecn_state & ~(TCP_ECN_OK | TCP_ACCECN_OK)) | mode);
}

static inline u8 tcp_skb_ecn(const skbuff *skb) { return TCP_SKB_CB(skb)->dsfield & INET_ECN_MASK; }

static inline bool inet_csk_in_pingpong_mode(const sock *sk)
{
    // A counter compared with a threshold, not a flag: tcp_fin writes the threshold itself to
    // enter this mode, and tcp_enter_quickack_mode writes 0 to leave it.
    return inet_csk(sk)->icsk_ack.pingpong >= READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
}

static inline bool inet_csk_ack_scheduled(const sock *sk) { return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED; }
static inline void inet_csk_schedule_ack(sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }

static inline bool tcp_in_quickack_mode(sock *sk)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    // dst_quick_ack wins without further conditions. Otherwise a quick-ACK budget must be left and
    // the socket must not be in pingpong mode, where ACKs are held back to travel with data.
    return tcp_sk(sk)->dst_quick_ack || (icsk->icsk_ack.quick && !inet_csk_in_pingpong_mode(sk));
}

// This sets the NOW bit alone. tcp_ack_snd_check returns early while ICSK_ACK_SCHED is clear, so
// on that path the call hastens an ACK that is already due and does not create one.
static inline void tcp_need_quickack(sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOW; }

static inline dst_entry *__sk_dst_get(sock *sk) { return sk->sk_dst_cache; }

// Stops the retransmit-class timer.
static void inet_csk_clear_xmit_timer(sock *sk, u8 what)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // The delayed-ACK timer has its own state and timer. Every other value of what shares
    // icsk_pending and sk_timer, so stopping a probe timer and stopping the retransmit timer are
    // the same operation.
    if (what == ICSK_TIME_DACK) {
        // Zero drops every pending bit at once, SCHED and NOW included, so an ACK that was due is
        // forgotten along with its timer.
        icsk->icsk_ack.pending = 0;
        sk_stop_timer(sk, &icsk->icsk_delack_timer);
        return;
    }
    icsk->icsk_pending = 0;
    sk_stop_timer(sk, &sk->sk_timer);
}

// ---- option parsing ------------------------------------------------------------------------------

static void tcp_parse_fastopen_option(int len, const u8 *cookie, bool syn, tcp_fastopen_cookie *foc, bool exp)
{
    // A cookie counts only on a SYN and only when the caller passed somewhere to put it. On an odd
    // length foc stays as the caller preset it, which here means a length of -1.
    if (!foc || !syn || len < 0 || (len & 1))
        return;
    if (len >= int(TCP_FASTOPEN_COOKIE_MIN) && len <= int(TCP_FASTOPEN_COOKIE_MAX))
        memcpy(foc->val, cookie, size_t(len));
    else if (len != 0)
        len = -1;
    // Three outcomes are stored: a length within the limits together with the copied cookie, 0 for
    // an empty option, and -1 for an even length outside the limits, the same value callers preset
    // for "no option".
    foc->len = s8(len);
    foc->exp = exp;
}


// With estab 0 this negotiates: MSS, window scale and SACK permission are taken, and only from a
// SYN. With estab 1 those cases are skipped, and timestamps, SACK blocks and the AccECN option are
// picked up under the terms agreed earlier. A malformed option ends the walk but keeps what was
// read before it.
void tcp_parse_options(const net *net, const skbuff *skb, tcp_options_received *opt_rx, int estab,
                       tcp_fastopen_cookie *foc)
{
    const tcphdr *th = tcp_hdr(skb);
    // The data offset counts 32-bit words. An offset of 8 gives 32 bytes, less the 20-byte fixed
    // header, so 12 bytes of options remain.
    int length = int(tcp_hdr_doff(th) * 4) - int(sizeof(tcphdr));
    const u8 *ptr = reinterpret_cast<const u8 *>(th + 1);
    bool syn = tcp_hdr_flags(th) & TCPHDR_SYN;
    const u8 *base = reinterpret_cast<const u8 *>(th);

    // Only the per-segment marks are cleared. Negotiated fields such as sack_ok, wscale_ok and
    // mss_limit keep their old values when their option is absent, so a handshake caller must
    // preset them, as tcp_conn_request does with a zeroed structure.
    opt_rx->saw_timestamp = 0;
    tcp_rx_set_accecn_offset(opt_rx, 0);
    opt_rx->saw_unknown = 0;

    while (length > 0) {
        int opcode = *ptr++;
        switch (opcode) {
        case TCPOPT_EOL:
            return;
        case TCPOPT_NOP:
            length--;
            continue;
        default:
            break;
        }
        // End-of-list and no-op are single bytes and were handled above. Every other option has a
        // size byte, so at least two bytes must be left before the next read.
        if (length < 2)
            return;
        int opsize = *ptr++;
        // The lower bound also guarantees progress: a size of 0 would step ptr back and leave
        // length as it was, and the loop would not end.
        if (opsize < 2 || opsize > length)
            return; // a malformed or partial option ends parsing
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == TCPOLEN_MSS && syn && !estab) {
                u16 in_mss = get_unaligned_be16(ptr);
                if (in_mss) {
                    // The smaller of the announced and the configured MSS wins, and a configured 0
                    // means no limit. With 1460 announced and user_mss 1200 the result is 1200; an
                    // announced 0 is ignored.
                    if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                        in_mss = opt_rx->user_mss;
                    opt_rx->mss_limit = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            // wscale_ok records that the peer offered scaling at all. A scale of 0 is a valid
            // offer and differs from no offer, which makes tcp_rcv_synsent_state_process switch
            // scaling off in both directions.
            if (opsize == TCPOLEN_WINDOW && syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
                u8 snd_wscale = *ptr;
                opt_rx->wscale_ok = 1;
                if (snd_wscale > TCP_MAX_WSCALE) {
                    if (net_ratelimit())
                        pr_info("TCP: %s: Illegal window scaling value %d > %u received\n", "tcp_parse_options",
                                snd_wscale, TCP_MAX_WSCALE);
                    // An excessive scale is lowered to the maximum and the option still counts as
                    // accepted, so the connection goes on with scaling.
                    snd_wscale = TCP_MAX_WSCALE;
                }
                opt_rx->snd_wscale = snd_wscale & 0xf;
            }
            break;
        case TCPOPT_TIMESTAMP:
            // Once the connection is established the negotiated timestamps_ok decides; during the
            // handshake the sysctl does. Changing the sysctl later therefore does not affect
            // running connections.
            if (opsize == TCPOLEN_TIMESTAMP &&
                ((estab && opt_rx->timestamps_ok) || (!estab && READ_ONCE(net->ipv4.sysctl_tcp_timestamps)))) {
                opt_rx->saw_timestamp = 1;
                opt_rx->rcv_tsval = get_unaligned_be32(ptr);
                opt_rx->rcv_tsecr = get_unaligned_be32(ptr + 4);
            }
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == TCPOLEN_SACK_PERM && syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
                opt_rx->sack_ok = 1;
                opt_rx->dsack = 0;
                opt_rx->num_sacks = 0;
            }
            break;
        case TCPOPT_SACK:
            // The size must be the base plus one or more whole blocks, and SACK must have been
            // agreed. What is stored is the option's offset from the TCP header; it is at least
            // 20, so a non-zero value in sacked also tells tcp_ack that SACK blocks are present.
            if (opsize >= int(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK) &&
                !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
                TCP_SKB_CB(skb)->sacked = u8((ptr - 2) - base);
            break;
        case TCPOPT_FASTOPEN:
            tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, syn, foc, false);
            break;
        case TCPOPT_EXP:
            // The experimental kind is shared, so the 16-bit magic after the size byte must
            // identify Fast Open. The cookie starts behind it, hence ptr + 2 and the longer base
            // length.
            if (opsize >= int(TCPOLEN_EXP_FASTOPEN_BASE) && get_unaligned_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
                tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, syn, foc, true);
            else
                opt_rx->saw_unknown = 1;
            break;
        case TCPOPT_ACCECN0:
        case TCPOPT_ACCECN1:
            // Only the offset is kept here. tcp_accecn_option_init and tcp_accecn_process_option
            // read the counters later, while the header is still in place.
            tcp_rx_set_accecn_offset(opt_rx, unsigned((ptr - 2) - base));
            break;
        default:
            opt_rx->saw_unknown = 1;
            break;
        }
        // ptr has already passed the kind and size bytes, while length still counts them. That is
        // why the two steps differ by 2.
        ptr += opsize - 2;
        length -= opsize;
    }
}

// The same walk as tcp_parse_options, but it looks for the MSS option alone and changes no state.
// It returns 0 when there is none, stops at a malformed option with whatever was found so far, and
// lets a later MSS option replace an earlier one.
u16 tcp_parse_mss_option(const tcphdr *th, u16 user_mss)
{
    int length = int(tcp_hdr_doff(th) * 4) - int(sizeof(tcphdr));
    const u8 *ptr = reinterpret_cast<const u8 *>(th + 1);
    u16 mss = 0;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return mss;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return mss;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length)
            return mss;
        if (opcode == TCPOPT_MSS && opsize == TCPOLEN_MSS) {
            u16 in_mss = get_unaligned_be16(ptr);
            if (in_mss) {
                if (user_mss && user_mss < in_mss)
                    in_mss = user_mss;
                mss = in_mss;
            }
        }
        ptr += opsize - 2;
        length -= opsize;
    }
    return mss;
}

// The timestamp fast parse: the aligned timestamp option alone, or a full parse.
static bool tcp_parse_aligned_timestamp(tcp_sock *tp, const tcphdr *th)
{
    const u8 *ptr = reinterpret_cast<const u8 *>(th + 1);
    // The usual layout is two no-ops, then kind and size, which puts the value at offset 4 and the
    // echo at offset 8. Callers must first make sure the header has the 12 option bytes, as the
    // length tests around both calls do.
    if (ptr[0] == TCPOPT_NOP && ptr[1] == TCPOPT_NOP && ptr[2] == TCPOPT_TIMESTAMP && ptr[3] == TCPOLEN_TIMESTAMP) {
        tp->rx_opts.saw_timestamp = 1;
        tp->rx_opts.rcv_tsval = get_unaligned_be32(ptr + 4);
        u32 ecr = get_unaligned_be32(ptr + 8);
        // The timestamps this socket sends carry ts_offset, so it is taken off the echo to get
        // back to the local clock. An echo of 0 means nothing was echoed and is kept as 0.
        tp->rx_opts.rcv_tsecr = ecr ? ecr - tp->ts_offset : 0;
        return true;
    }
    return false;
}

// Returns whether options were examined, not whether a timestamp was found; the caller also tests
// saw_timestamp. A bare header, a header with just the aligned timestamp, and anything else are
// tried in order of rising cost.
static bool tcp_fast_parse_options(const net *net, const skbuff *skb, const tcphdr *th, tcp_sock *tp)
{
    unsigned int doff = tcp_hdr_doff(th) * 4;
    if (doff == sizeof(tcphdr)) {
        // These marks describe one segment. Left over from the previous one, they would make PAWS
        // and the AccECN code work with stale values.
        tp->rx_opts.saw_timestamp = 0;
        tcp_rx_set_accecn_offset(&tp->rx_opts, 0);
        return false;
    }
    if (tp->rx_opts.timestamps_ok && doff == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
        if (tcp_parse_aligned_timestamp(tp, th)) {
            tcp_rx_set_accecn_offset(&tp->rx_opts, 0);
            return true;
        }
    }
    tcp_parse_options(net, skb, &tp->rx_opts, 1, nullptr);
    // The full parser stores the echo as received, so the offset is removed here. The aligned
    // parser has already done this for its own result.
    if (tp->rx_opts.saw_timestamp && tp->rx_opts.rcv_tsecr)
        tp->rx_opts.rcv_tsecr -= tp->ts_offset;
    return true;
}

// ---- PAWS ------------------------------------------------------------------------------------------

bool tcp_paws_check(const tcp_options_received *rx_opt, int paws_win)
{
    // The signed difference keeps the comparison valid when the clock wraps. With ts_recent 1000
    // and rcv_tsval 999 the difference is 1: it fails with paws_win 0 and passes with paws_win 1.
    if (s32(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
        return true;
    // After so long without an update the peer's clock may have wrapped, and the comparison says
    // nothing any more. The segment is accepted.
    if (u32(tcp_seconds() - u32(rx_opt->ts_recent_stamp)) >= u32(TCP_PAWS_WRAP))
        return true;
    // A ts_recent of 0 was never set (or the peer sends 0): nothing to compare with.
    if (!rx_opt->ts_recent)
        return true;
    return false;
}

bool tcp_paws_reject(const tcp_options_received *rx_opt, int rst)
{
    if (tcp_paws_check(rx_opt, 0))
        return false;
    // An RST with an old timestamp is taken once the peer may have rebooted.
    if (rst && u32(tcp_seconds() - u32(rx_opt->ts_recent_stamp)) >= u32(TCP_PAWS_MSL))
        return false;
    return true;
}

void tcp_store_ts_recent(tcp_sock *tp)
{
    tp->rx_opts.ts_recent = tp->rx_opts.rcv_tsval;
    // The stamp is in seconds of local time. tcp_paws_check and tcp_paws_reject use it to judge
    // how old ts_recent itself is.
    tp->rx_opts.ts_recent_stamp = int(tcp_seconds());
}

// ---- drops, checksums, the fast-path word -------------------------------------------------------

void tcp_drop_reason(sock *sk, skbuff *skb, drop_reason reason)
{
    unsigned int segs = tcp_skb_pcount(skb);
    // Drops are counted in segments, so a merged buffer of several counts as that many, and a
    // buffer without a segment count still adds 1. Callers must not touch the buffer after this
    // call.
    atomic_add(int(segs ? segs : 1), &sk->sk_drops);
    sk_skb_reason_drop(sk, skb, reason);
}

bool tcp_checksum_complete(skbuff *skb)
{
    // A looped-back segment of this host carries no checksum yet: nothing to verify.
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid)
        return false;
    return __skb_checksum_complete(skb) != 0;
}

// snd_wnd here is the window as it appears in the header, already shifted down. A 32-byte header
// gives 8 << 28, the ACK flag adds 0x10 << 16, and a window of 500 completes the word to
// 0x801001f4. Any segment whose word differs takes the slow path.
void __tcp_fast_path_on(tcp_sock *tp, u32 snd_wnd)
{
    u32 ace = 0;
    // Under AccECN the peer echoes a running count of CE-marked packets modulo 8. The value
    // expected for no new marks goes into the word, so a reported new mark misses the prediction
    // and is handled by the full ACK path.
    if (tcp_ecn_mode_accecn(tp))
        ace = (tp->delivered_ce_segs + TCP_ACCECN_CEP_INIT_OFFSET) & 7;
    // The header word of data offset, flags (AE, CWR, ECE bits carry the expected ACE) and window.
    tp->predict_word = (u32(tp->tcp_header_len >> 2) << 28) | (u32(TCPHDR_ACK) << 16) | (ace << 22) | snd_wnd;
}

void tcp_fast_path_on(tcp_sock *tp) { __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opts.snd_wscale); }

void tcp_fast_path_check(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // Prediction is allowed only with no out-of-order data, an open window, room in the receive
    // buffer and no urgent byte still awaited. When a condition fails the word is left as it is;
    // code that needs the fast path off must write 0 itself.
    if (RB_EMPTY_ROOT(&tp->ooo_queue) && tp->rcv_wnd && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf &&
        !(tp->urg_state & TCP_URG_NOTYET))
        tcp_fast_path_on(tp);
}

// The received header word compared with the prediction: reserved bits and PSH cleared.
static inline u32 tcp_flag_word(const tcphdr *th)
{
    const u8 *p = reinterpret_cast<const u8 *>(th) + 12;
    // Byte 12 is where the data offset, the flags and the window start. Read as one big-endian
    // word they line up with the shifts in __tcp_fast_path_on.
    return get_unaligned_be32(p);
}
// The AE bit beside the reserved bits is deliberately kept: it is the top bit of the expected ACE
// value in the prediction.
constexpr u32 TCP_HP_BITS = ~(0x0e000000u | (u32(TCPHDR_PSH) << 16));

// ---- out-of-window ACKs and challenge ACKs --------------------------------------------------------

bool __tcp_oow_rate_limited(net *net, int mib_idx, u32 *last_oow_ack_time)
{
    u32 last = READ_ONCE(*last_oow_ack_time);
    // A stamp of 0 means that no such ACK was sent yet, so the first one passes at once.
    if (last) {
        s32 elapsed = s32(u32(jiffies) - last);
        // A negative age, from a stamp that seems to lie in the future after a wrap, does not
        // limit anything. Only an age from 0 up to the configured interval does.
        if (elapsed >= 0 && elapsed < READ_ONCE(net->ipv4.sysctl_tcp_invalid_ratelimit)) {
            NET_INC_STATS(net, mib_idx);
            return true;
        }
    }
    // The stamp moves only when an ACK is allowed. If suppressed attempts moved it too, a steady
    // stream of bad segments could hold back the answer for good.
    WRITE_ONCE(*last_oow_ack_time, u32(jiffies));
    return false;
}

bool tcp_oow_rate_limited(net *net, const skbuff *skb, int mib_idx, u32 *last_oow_ack_time)
{
    // Data segments are answered at once: they are not the result of an ACK loop.
    if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
        return false;
    return __tcp_oow_rate_limited(net, mib_idx, last_oow_ack_time);
}

// The ACE value that reflects the code point of the peer's SYN.
static constexpr u8 syn_ect_to_ace[4] = {2, 3, 4, 6}; // Not-ECT, ECT(1), ECT(0), CE

u16 tcp_accecn_reflector_flags(u8 ect)
{
    u32 ace = syn_ect_to_ace[ect & INET_ECN_MASK];
    // The three ACE bits sit at flag bits 6 to 8. ECT(0) maps to 4 and gives 0x100, AE alone; CE
    // maps to 6 and gives 0x180, AE and CWR.
    return u16(ace << 6); // ECE 0x40, CWR 0x80, AE 0x100
}

void tcp_send_ack_reflect_ect(sock *sk, bool accecn_reflector)
{
    tcp_sock *tp = tcp_sk(sk);
    u16 flags = 0;
    if (accecn_reflector)
        flags = tcp_accecn_reflector_flags(tp->syn_ect_received);
    __tcp_send_ack(sk, tp->rcv_nxt, flags);
}

// Two limits apply: the interval of this socket and a per-second budget shared by the whole
// network namespace. Either one drops the ACK without a trace apart from the first one's counter.
void tcp_send_challenge_ack(sock *sk, bool accecn_reflector)
{
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    // The socket's own limit comes first, so a socket that may not send takes nothing from the
    // shared budget.
    if (__tcp_oow_rate_limited(net, EXT_MIB_TCPACKSKIPPEDCHALLENGE, &tp->last_oow_ack_time))
        return;
    int ack_limit = READ_ONCE(net->ipv4.sysctl_tcp_challenge_ack_limit);
    // This largest int value switches the namespace budget off and leaves only the per-socket
    // interval.
    if (ack_limit != 0x7fffffff) {
        u32 now = u32(jiffies / HZ);
        if (now != READ_ONCE(net->ipv4.tcp_challenge_second)) {
            WRITE_ONCE(net->ipv4.tcp_challenge_second, now);
            // Each second gets a random budget around the configured limit, so the exact number
            // cannot be derived from the answers seen. A limit of 1000 gives 500 plus 0 to 999,
            // that is 500 to 1499; a limit of 0 gives 0 and nothing is sent.
            u32 budget = u32(ack_limit + 1) / 2 + (ack_limit > 0 ? get_random_u32_below(u32(ack_limit)) : 0);
            WRITE_ONCE(net->ipv4.tcp_challenge_budget, budget);
        }
        u32 count = READ_ONCE(net->ipv4.tcp_challenge_budget);
        if (!count)
            return;
        WRITE_ONCE(net->ipv4.tcp_challenge_budget, count - 1);
    }
    NET_INC_STATS(net, EXT_MIB_TCPCHALLENGEACK);
    tcp_send_ack_reflect_ect(sk, accecn_reflector);
}

static void tcp_send_dupack_oow(sock *sk, const skbuff *skb, int mib)
{
    // The stamp is the one tcp_send_challenge_ack uses, so duplicate ACKs and challenge ACKs of a
    // socket share one interval.
    if (!tcp_oow_rate_limited(sock_net(sk), skb, mib, &tcp_sk(sk)->last_oow_ack_time))
        tcp_send_dupack(sk, skb);
}

// ---- resets ------------------------------------------------------------------------------------

void tcp_done_with_error(sock *sk, int err)
{
    // The error is stored before tcp_done, so whoever is woken by the state change already finds
    // the reason. An orphaned socket has nobody to report to and skips the last step.
    WRITE_ONCE(sk->sk_err, err);
    tcp_write_queue_purge(sk);
    tcp_done(sk);
    if (!sock_flag(sk, SOCK_DEAD))
        sk_error_report(sk);
}

// The state chooses the error: refused while connecting, a broken pipe once the peer had already
// closed its side, otherwise a connection reset. A closed socket is left alone. The buffer is not
// freed here; that stays with the caller.
void tcp_reset(sock *sk, skbuff *skb)
{
    int err;
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
        err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        err = ECONNRESET;
        break;
    }
    tcp_done_with_error(sk, err);
}

// ---- validation -----------------------------------------------------------------------------------

// Whether a PAWS-failing segment is a reordered pure ACK that may still be processed.
static bool tcp_disordered_ack_check(const sock *sk, const skbuff *skb)
{
    const tcp_sock *tp = tcp_sk(sk);
    const tcphdr *th = tcp_hdr(skb);
    u32 seq = TCP_SKB_CB(skb)->seq, ack = TCP_SKB_CB(skb)->ack_seq;
    // Only a pure ACK sitting exactly at rcv_nxt and repeating snd_una qualifies. It moves neither
    // side's sequence state, so its old timestamp can do no harm.
    if (!(tcp_hdr_flags(th) & TCPHDR_ACK) || seq != TCP_SKB_CB(skb)->end_seq || seq != tp->rcv_nxt ||
        ack != tp->snd_una)
        return false;
    // It would not update the window.
    u32 nwin = u32(be16_to_cpu(th->window)) << tp->rx_opts.snd_wscale;
    // These two tests mirror tcp_may_update_window: a segment that would change the send window
    // has an effect and must not pass with an old timestamp.
    if (after(seq, tp->snd_wl1))
        return false;
    if (seq == tp->snd_wl1 && (nwin > tp->snd_wnd || nwin == 0))
        return false;
    u32 rto = inet_csk(sk)->icsk_rto;
    // The timestamp may lag by about one RTO, expressed in the peer's clock units. Microsecond
    // clocks scale by 1000; otherwise a fifth is added, so an RTO of 200 tolerates 240 ticks.
    u32 tolerance = tp->usec_timestamps ? rto * 1000 : rto * 1200 / 1000;
    return u32(tp->rx_opts.ts_recent - tp->rx_opts.rcv_tsval) <= tolerance;
}

static bool tcp_sequence_ok(const tcp_sock *tp, const sock *sk, u32 seq, u32 end_seq, bool fin, drop_reason *reason)
{
    // The highest right edge ever announced counts, not only the current one, because the peer may
    // still be sending into a window that was offered before it shrank.
    u32 edge = after(tp->rcv_wnd_max_edge, tp->rcv_nxt) ? tp->rcv_wnd_max_edge : tp->rcv_nxt;
    if (before(end_seq, tp->rcv_wnd_base)) {
        *reason = SKB_DROP_REASON_TCP_OLD_SEQUENCE;
        return false;
    }
    if (after(end_seq, edge)) {
        // Beyond that edge the segment may still fit the window as computed now. A FIN takes one
        // sequence number but no buffer space, so it may end one past the window.
        if (!after(end_seq, tp->rcv_nxt + tcp_receive_window(tp) + (fin ? 1 : 0))) {
            return true;
        }
        if (after(seq, edge)) {
            *reason = SKB_DROP_REASON_TCP_INVALID_SEQUENCE;
            return false;
        }
        // A segment that starts inside the edge but ends beyond it is tolerated only while the
        // receive queue is empty, when there is the most room to take it.
        if (!skb_queue_empty(&sk->sk_receive_queue)) {
            *reason = SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE;
            return false;
        }
    }
    return true;
}

static inline bool tcp_state_closing_rst_ok(int state)
{
    // In these states the peer's FIN has been received and used up one sequence number. A reset
    // sent from just before that FIN therefore carries rcv_nxt - 1 and is accepted by the callers.
    return state == TCP_CLOSE_WAIT || state == TCP_LAST_ACK || state == TCP_CLOSING;
}

// Returns true when processing may go on. On false the buffer has been dropped here, with any
// answer already sent, so the caller just returns. The order matters: timestamps are checked
// before sequence numbers, and RST before SYN.
bool tcp_validate_incoming(sock *sk, skbuff *skb, const tcphdr *th, int syn_inerr)
{
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    u16 flags = tcp_hdr_flags(th);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    bool accecn_reflector = false;
    tcp_skb_cb *cb = TCP_SKB_CB(skb);

    // 1. PAWS.
    if (tcp_fast_parse_options(net, skb, th, tp) && tp->rx_opts.saw_timestamp &&
        !tcp_paws_check(&tp->rx_opts, TCP_PAWS_WINDOW)) {
        if (!tcp_disordered_ack_check(sk, skb)) {
            bool pure_old_ack = (flags & TCPHDR_ACK) && cb->seq == cb->end_seq && before(cb->seq, tp->rcv_nxt);
            // A SYN is answered with a challenge whatever its timestamp says, because a peer that
            // restarted learns from the ACK that the old connection still exists here.
            if (flags & TCPHDR_SYN)
                goto syn_challenge;
            if (!(flags & TCPHDR_RST)) {
                // An old duplicate of a pure ACK needs no answer: it is just late. Other failing
                // segments get a rate-limited duplicate ACK that shows the peer the current state.
                if (pure_old_ack) {
                    NET_INC_STATS(net, EXT_MIB_PAWSOLDACK);
                    tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_RFC7323_PAWS_ACK);
                    return false;
                }
                NET_INC_STATS(net, EXT_MIB_PAWSESTAB);
                tcp_send_dupack_oow(sk, skb, EXT_MIB_TCPACKSKIPPEDPAWS);
                tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_RFC7323_PAWS);
                return false;
            }
            // A failing RST is still examined by its sequence.
        }
    }

    // 2. The sequence window.
    if (!tcp_sequence_ok(tp, sk, cb->seq, cb->end_seq, flags & TCPHDR_FIN, &reason)) {
        // An RST outside the window is dropped without an answer, so two hosts cannot keep
        // replying to each other's resets.
        if (!(flags & TCPHDR_RST)) {
            if (flags & TCPHDR_SYN)
                goto syn_challenge;
            if (reason == SKB_DROP_REASON_TCP_INVALID_SEQUENCE || reason == SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE)
                NET_INC_STATS(net, EXT_MIB_BEYONDWINDOW);
            tcp_send_dupack_oow(sk, skb, EXT_MIB_TCPACKSKIPPEDSEQ);
        } else if (tcp_state_closing_rst_ok(sk->sk_state) && cb->seq == tp->rcv_nxt - 1) {
            // The peer's reset was built before it counted its own FIN, so its number lies one
            // below rcv_nxt and outside the window. The connection still ends.
            tcp_reset(sk, skb);
            kfree_skb_reason(skb, SKB_DROP_REASON_TCP_RESET);
            return false;
        }
        tcp_drop_reason(sk, skb, reason);
        return false;
    }

    // 3. RST inside the window.
    if (flags & TCPHDR_RST) {
        // A peer that has sent data beyond a gap may number its reset from the highest data it
        // sent, which is the end of the highest SACK block held here. 0 stands for no such block.
        u32 rst_seq_match = 0;
        if (tcp_is_sack(tp) && tp->rx_opts.num_sacks > 0) {
            u32 max_sack = tp->sack_blocks[0].end_seq;
            for (unsigned int i = 1; i < tp->rx_opts.num_sacks; i++)
                if (after(tp->sack_blocks[i].end_seq, max_sack))
                    max_sack = tp->sack_blocks[i].end_seq;
            rst_seq_match = max_sack;
        }
        if (cb->seq == tp->rcv_nxt || (tcp_state_closing_rst_ok(sk->sk_state) && cb->seq == tp->rcv_nxt - 1) ||
            (rst_seq_match && cb->seq == rst_seq_match)) {
            tcp_reset(sk, skb);
            kfree_skb_reason(skb, SKB_DROP_REASON_TCP_RESET);
            return false;
        }
        // Not exactly at rcv_nxt: ask the peer to prove it sees our window (RFC 5961 3.2).
        tcp_send_challenge_ack(sk, false);
        tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_RESET);
        return false;
    }

    // 4. Without SYN the segment passes.
    if (!(flags & TCPHDR_SYN))
        return true;

syn_challenge:
    // The SYN's code point is stored first, because the challenge ACK reflects it back in its ACE
    // bits. An option that turns out to be mangled disables reading AccECN options from then on.
    if (tcp_ecn_mode_accecn(tp)) {
        accecn_reflector = true;
        tp->syn_ect_received = tcp_skb_ecn(skb) & 3;
        u8 off = tcp_rx_accecn_offset(&tp->rx_opts);
        if (off && !(tp->accecn_fail_mode & TCP_ACCECN_OPT_FAIL_RECV)) {
            u8 saw = tcp_accecn_option_init(skb, off);
            tp->saw_accecn_option = saw & 3;
            if (saw == TCP_ACCECN_OPT_FAIL_SEEN)
                tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
        }
    }
    // A retransmitted SYN-ACK's answer to our simultaneous-open SYN-ACK.
    if (sk->sk_state == TCP_SYN_RECV && sk->sk_socket && (flags & TCPHDR_ACK) && cb->seq + 1 == cb->end_seq &&
        cb->seq + 1 == tp->rcv_nxt && cb->ack_seq == tp->snd_nxt)
        return true;
    // The caller decides whether this counts as an input error: tcp_rcv_established passes 1,
    // tcp_rcv_state_process passes 0.
    if (syn_inerr)
        TCP_INC_STATS(net, TCP_MIB_INERRS);
    NET_INC_STATS(net, EXT_MIB_TCPSYNCHALLENGE);
    tcp_send_challenge_ack(sk, accecn_reflector);
    tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_INVALID_SYN);
    return false;
}

// ---- ECN ----------------------------------------------------------------------------------------------

u8 tcp_accecn_ace(const tcphdr *th) { return u8((tcp_hdr_flags(th) >> 6) & 7); }

static inline void tcp_enter_quickack_mode_ecn(sock *sk) { tcp_enter_quickack_mode(sk, 2); }

void tcp_data_ecn_check(sock *sk, const skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_ecn_mode_any(tp))
        return;
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    // Events go only to a congestion module that both asks for ECN and has a handler; the test is
    // done once for the two cases below.
    bool ca_wants = ca && (ca->flags & TCP_CONG_NEEDS_ECN) && ca->cwnd_event;
    switch (tcp_skb_ecn(skb)) {
    case INET_ECN_NOT_ECT:
        // A sender with a small window is not slowed by delayed ACKs once marks stop.
        if (tp->ecn_state & TCP_ECN_SEEN)
            tcp_enter_quickack_mode_ecn(sk);
        break;
    case INET_ECN_CE:
        if (ca_wants)
            ca->cwnd_event(sk, CA_EVENT_ECN_IS_CE);
        if (tcp_ecn_mode_classic(tp)) {
            // The quick-ACK burst starts once per congestion episode. DEMAND_CWR stays set until
            // tcp_ecn_accept_cwr sees the sender's CWR, and further marks in between do not
            // restart it.
            if (!(tp->ecn_state & TCP_ECN_DEMAND_CWR)) {
                tcp_enter_quickack_mode_ecn(sk);
                tp->ecn_state |= TCP_ECN_DEMAND_CWR;
            }
            tp->ecn_state |= TCP_ECN_SEEN;
        }
        break;
    default:
        if (ca_wants)
            ca->cwnd_event(sk, CA_EVENT_ECN_NO_CE);
        if (tcp_ecn_mode_classic(tp))
            tp->ecn_state |= TCP_ECN_SEEN;
        break;
    }
}

// The byte counter of a code point, received or reported delivered.
static u32 *tcp_ecn_counter(tcp_sock *tp, u8 ecn, bool delivered)
{
    switch (ecn) {
    case INET_ECN_ECT_1:
        return delivered ? &tp->delivered_ect1_bytes : &tp->received_ect1_bytes;
    case INET_ECN_ECT_0:
        return delivered ? &tp->delivered_ect0_bytes : &tp->received_ect0_bytes;
    default:
        // Anything that is not ECT(1) or ECT(0) lands on the CE counter, Not-ECT included, so
        // callers must filter Not-ECT out first.
        return delivered ? &tp->delivered_ce_bytes : &tp->received_ce_bytes;
    }
}

// The option field number of a code point.
static constexpr u8 ecn_field_of[4] = {0, 1, 3, 2}; // Not-ECT, ECT(1), ECT(0), CE

void tcp_ecn_received_counters(sock *sk, const skbuff *skb, u32 payload_len)
{
    tcp_sock *tp = tcp_sk(sk);
    u8 ecnfield = tcp_skb_ecn(skb);
    bool is_ce = ecnfield == INET_ECN_CE;
    if (ecnfield != INET_ECN_NOT_ECT) {
        // Only CE adds to the packet count, once per merged segment and at least once. The ECT
        // code points are tracked in bytes alone.
        u32 pcount = is_ce ? (tcp_skb_pcount(skb) ? tcp_skb_pcount(skb) : 1) : 0;
        if (!tcp_ecn_mode_classic(tp))
            tp->ecn_state |= TCP_ECN_SEEN;
        tp->received_ce_segs += pcount;
        u32 pend = tp->ce_pending + pcount;
        // The pending count saturates at 15 instead of wrapping, so a long run of marks cannot
        // look like none. __tcp_accecn_process asks for a quick ACK once it reaches 6.
        tp->ce_pending = pend > 15 ? 15 : pend;
        if (payload_len > 0) {
            u32 *cnt = tcp_ecn_counter(tp, ecnfield, false);
            u32 old = *cnt;
            *cnt += payload_len;
            // The option has a fixed field order, so reporting a code point needs all fields up to
            // its own: ECT(1) needs 1, CE needs 2 and ECT(0) needs 3. The minimum only rises.
            if (tp->accecn_minlen < ecn_field_of[ecnfield])
                tp->accecn_minlen = ecn_field_of[ecnfield] & 3;
            // True when the counter crosses a multiple of 4 MiB: going from 4194000 to 4195000
            // passes 4194304. Option fields hold 24 bits, so the peer has to see the counter well
            // before it wraps.
            if ((old ^ *cnt) & ~((1u << 22) - 1)) {
                if (tp->accecn_opt_demand < 1)
                    tp->accecn_opt_demand = 1;
            }
        }
    }
    if (ecnfield != tp->prev_ecnfield || is_ce) {
        bool changed = ecnfield != tp->prev_ecnfield;
        tp->prev_ecnfield = ecnfield & 3;
        if (tcp_ecn_mode_accecn(tp)) {
            // A change of code point or any CE mark asks for the option with higher priority than
            // the counter crossing above. Only a change also hurries the ACK; repeated marks do
            // not.
            tp->accecn_opt_demand = 2;
            if (changed)
                tcp_need_quickack(sk);
        }
    }
}

// Classifies an option as unusable, empty, or carrying counters, without storing any counter. The
// offset must come from the parser, which has checked that the whole option lies inside the
// header.
u8 tcp_accecn_option_init(const skbuff *skb, u8 opt_offset)
{
    const u8 *ptr = skb_transport_header(skb) + opt_offset;
    unsigned int optlen = ptr[1];
    if (ptr[0] != TCPOPT_ACCECN0 && ptr[0] != TCPOPT_ACCECN1)
        return TCP_ACCECN_OPT_FAIL_SEEN;
    unsigned int fields_len = optlen >= 2 ? optlen - 2 : 0;
    ptr += 2;
    if (fields_len < TCPOLEN_ACCECN_PERFIELD)
        return TCP_ACCECN_OPT_EMPTY_SEEN;
    // The ECT counters start from 1 on the wire, so an all-zero first field early in a connection
    // means that something rewrote the option.
    if (!(ptr[0] | ptr[1] | ptr[2]))
        return TCP_ACCECN_OPT_FAIL_SEEN;
    // With one or two fields there is no second ECT counter to check. Three fields of three bytes
    // are needed, an option size of 11.
    if (fields_len < TCPOLEN_ACCECN_PERFIELD * 3)
        return TCP_ACCECN_OPT_COUNTER_SEEN;
    // The middle field is skipped: it holds the CE counter, which is not tested for zero here.
    ptr += TCPOLEN_ACCECN_PERFIELD * 2;
    if (!(ptr[0] | ptr[1] | ptr[2]))
        return TCP_ACCECN_OPT_FAIL_SEEN;
    return TCP_ACCECN_OPT_COUNTER_SEEN;
}

// The code point an ACE value of a SYN-ACK stands for.
static constexpr u8 ace_to_ecn[8] = {INET_ECN_ECT_0, INET_ECN_ECT_1, INET_ECN_NOT_ECT, INET_ECN_ECT_1,
                                     INET_ECN_ECT_0, INET_ECN_ECT_1, INET_ECN_CE,      INET_ECN_ECT_1};

bool tcp_accecn_validate_syn_feedback(sock *sk, u8 ace, u8 sent_ect)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_ecn_fallback))
        return true;
    u8 ect = ace_to_ecn[ace & 7];
    // A mismatch is tolerated when an ECT mark was sent and the report is still some ECN mark, for
    // example ECT(0) arriving as CE. It is a failure when ECT comes back as Not-ECT, or when
    // anything but the sent value comes back for Not-ECT or CE.
    if (ect != sent_ect && (sent_ect == INET_ECN_NOT_ECT || sent_ect == INET_ECN_CE || ect == INET_ECN_NOT_ECT)) {
        tp->accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_RECV;
        return false;
    }
    return true;
}

void tcp_ecn_rcv_synack_accecn(sock *sk, const skbuff *skb, u8 dsf)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_ecn_mode_set(tp, TCP_ACCECN_OK);
    tp->syn_ect_received = dsf & INET_ECN_MASK;
    u8 off = tcp_rx_accecn_offset(&tp->rx_opts);
    if (off && !(tp->accecn_fail_mode & TCP_ACCECN_OPT_FAIL_RECV)) {
        u8 saw = tcp_accecn_option_init(skb, off);
        tp->saw_accecn_option = saw & 3;
        if (saw == TCP_ACCECN_OPT_FAIL_SEEN)
            tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
        // The peer has shown that options get through, so the next ACKs should carry one as well.
        tp->accecn_opt_demand = 2;
    }
}

static inline u32 get_be24(const u8 *p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }

// Applies the counters of an AccECN option; returns whether the deltas are valid.
static bool tcp_accecn_process_option(tcp_sock *tp, const skbuff *skb, u32 delivered_bytes, int flag)
{
    u8 off = tcp_rx_accecn_offset(&tp->rx_opts);
    if (tp->accecn_fail_mode & TCP_ACCECN_OPT_FAIL_RECV)
        return false;
    // No option in this segment, or the fast path, which does not look at options beyond the
    // timestamp.
    if (!off || !(flag & ack_slowpath)) {
        // If none was seen after 2^23 - 1 sent bytes, the option is taken to be lost on the path
        // and is not waited for any more.
        if (tp->saw_accecn_option == TCP_ACCECN_OPT_NOT_SEEN && tp->sent_bytes >= (1u << 23) - 1) {
            tp->saw_accecn_option = TCP_ACCECN_OPT_FAIL_SEEN;
            tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
        }
        // Without an option the bytes are credited to the code point that grew last. That guess
        // holds only while one code point is in use, which is what a non-zero est_ecnfield stands
        // for.
        if (tp->saw_accecn_option && tp->est_ecnfield) {
            u32 *cnt = tcp_ecn_counter(tp, tp->est_ecnfield, true);
            *cnt += delivered_bytes;
            return true;
        }
        return false;
    }
    // The classification is repeated only until an option with counters has been seen; after that
    // the fields are used as they come.
    if (tp->saw_accecn_option < TCP_ACCECN_OPT_COUNTER_SEEN) {
        u8 saw = tcp_accecn_option_init(skb, off);
        tp->saw_accecn_option = saw & 3;
        if (saw == TCP_ACCECN_OPT_FAIL_SEEN)
            tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
    }
    const u8 *ptr = skb_transport_header(skb) + off;
    bool order1 = ptr[0] == TCPOPT_ACCECN1;
    unsigned int optlen = ptr[1];
    unsigned int nfields = optlen > 2 ? (optlen - 2) / TCPOLEN_ACCECN_PERFIELD : 0;
    if (nfields > 3)
        nfields = 3;
    ptr += 2;
    bool res = tp->est_ecnfield != 0;
    bool ambiguous = false;
    u8 est_entry = tp->est_ecnfield;
    bool first_change = true;
    for (unsigned int i = 0; i < nfields; i++, ptr += TCPOLEN_ACCECN_PERFIELD) {
        // Kind 172: ECT(0), CE, ECT(1); kind 174: ECT(1), CE, ECT(0).
        u8 ecn = i == 1 ? INET_ECN_CE : ((i == 0) != order1 ? INET_ECN_ECT_0 : INET_ECN_ECT_1);
        // Wire counters carry an initial value that the local counters leave out, so it is
        // subtracted before comparing.
        u32 init = ecn == INET_ECN_CE ? TCP_ACCECN_CEB_INIT : 1;
        u32 *cnt = tcp_ecn_counter(tp, ecn, true);
        // The difference is taken modulo 2^24 and then sign-extended. With a local ECT(0) count of
        // 100 and 1561 on the wire, 1561 - 100 - 1 gives 1460 new bytes. A result of 0x800000 or
        // more becomes negative.
        u32 d = (get_be24(ptr) - *cnt - init) & 0xffffff;
        s32 delta = (d & 0x800000) ? s32(d | 0xff000000u) : s32(d);
        // A counter that went backwards comes from an older, reordered ACK. It is not applied, and
        // the byte deltas of this ACK are not trusted.
        if (delta < 0) {
            res = false;
            ambiguous = true;
            continue;
        }
        *cnt += u32(delta);
        if (delta > 0 && ecn != est_entry) {
            // One code point other than the remembered one may grow and becomes the new estimate.
            // A second one in the same ACK means mixed marking, so there is no single code point
            // to credit later.
            if (first_change && !ambiguous) {
                tp->est_ecnfield = ecn & 3;
                first_change = false;
            } else {
                res = false;
                ambiguous = true;
            }
        }
    }
    if (ambiguous)
        tp->est_ecnfield = 0;
    return res;
}

// Returns how many newly delivered packets were CE-marked. The ACE field gives that number only
// modulo 8, so for larger ACKs the byte counters or the usual ACK size help to choose among the
// candidates. Adding the result to delivered_ce_segs is left to tcp_ack.
u32 __tcp_accecn_process(sock *sk, const skbuff *skb, u32 delivered_pkts, u32 delivered_bytes, int flag)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 old_ceb = tp->delivered_ce_bytes;
    if (!(flag & ack_forward_progress) && !(flag & ack_ts_progress))
        return 0;
    bool opt_deltas_valid = tcp_accecn_process_option(tp, skb, delivered_bytes, flag);
    // A moving average of packets per ACK, scaled by 64 with a weight of 1/64. From 128, two
    // packets, an ACK of six gives (63 * 128 + 384) / 64 = 132.
    if (delivered_pkts) {
        u32 ewma;
        if (!tp->pkts_acked_ewma)
            ewma = delivered_pkts << 6;
        else
            ewma = (63 * u32(tp->pkts_acked_ewma) + (delivered_pkts << 6)) >> 6;
        tp->pkts_acked_ewma = u16(ewma > 65535 ? 65535 : ewma);
    }
    // On the fast path the ACE bits matched the expected value, so nothing changed, unless so many
    // packets were acknowledged that the 3-bit counter could have gone round.
    if (!(flag & ack_slowpath) && delivered_pkts <= 7)
        return 0;
    if (flag & ack_syn_acked)
        return 0;
    if (tp->ce_pending >= 6)
        tcp_need_quickack(sk);
    // The distance from the count already known, modulo 8. With at most 7 packets delivered it
    // cannot have wrapped and is the answer.
    u32 delta = (tcp_accecn_ace(tcp_hdr(skb)) - TCP_ACCECN_CEP_INIT_OFFSET - tp->delivered_ce_segs) & 7;
    if (delivered_pkts <= 7)
        return delta;
    // The largest count that fits both the ACE field and the number of packets. For 20 delivered
    // and a delta of 3 it is 20 - (17 & 7) = 19, which is 3 modulo 8.
    u32 safe_delta = delivered_pkts - ((delivered_pkts - delta) & 7);
    if (opt_deltas_valid) {
        // tcp_accecn_process_option has already advanced the counter, so the difference is the CE
        // bytes of this ACK. None means the ACE field did not wrap.
        u32 d_ceb = tp->delivered_ce_bytes - old_ceb;
        if (!d_ceb)
            return delta;
        if (delivered_pkts >= 16 && (tcp_is_sack(tp) || inet_csk(sk)->icsk_ca_state == TCP_CA_Open ||
                                     inet_csk(sk)->icsk_ca_state == TCP_CA_CWR)) {
            if (delivered_bytes <= d_ceb)
                return safe_delta;
            // The share of CE bytes, rounded up, estimates the marked packets; its whole multiples
            // of 8 are added to delta. An estimate of 10 with a delta of 3 gives 11, limited by
            // safe_delta.
            u64 est = (u64(d_ceb) * delivered_pkts + delivered_bytes - 1) / delivered_bytes;
            u32 cand = delta + (u32(est) & ~7u);
            return cand < safe_delta ? cand : safe_delta;
        }
        // For smaller ACKs the bytes choose between the two extremes: more CE bytes than delta
        // full segments can hold means a wrap, fewer than half of what safe_delta would need means
        // none.
        if (d_ceb > delta * tp->cur_mss)
            return safe_delta;
        if (d_ceb < (safe_delta * tp->cur_mss) / 2)
            return delta;
        return safe_delta;
    }
    // Without usable byte counters the habit decides. An average above 256, four packets per ACK,
    // makes a big ACK normal and delta credible; otherwise ACKs were probably lost and the high
    // value is assumed.
    return tp->pkts_acked_ewma > 256 ? delta : safe_delta;
}

// ---- RTT and RTO ------------------------------------------------------------------------------------

u32 tcp_rto_min_us(const sock *sk)
{
    const dst_entry *dst = __sk_dst_get(const_cast<sock *>(sk));
    // Only a locked route metric overrides the socket's own minimum. The metric is in
    // milliseconds, hence the factor of 1000.
    if (dst && tcp_dst_metric_locked(dst, RTAX_RTO_MIN))
        return dst_metric_raw(dst, RTAX_RTO_MIN) * 1000;
    return jiffies_to_usecs(inet_csk(sk)->icsk_rto_min);
}

void tcp_set_rto(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    // srtt_us holds eight times the smoothed RTT. A stored 640000 is 80 ms, and with a variance
    // term of 200000 the timeout is 280 ms. The minimum RTO needs no test here because the
    // estimator builds it into rtt_var_us.
    u32 rto_us = (tp->srtt_us >> 3) + tp->rtt_var_us;
    u32 rto = u32(usecs_to_jiffies(rto_us));
    icsk->icsk_rto = rto > tcp_rto_max(sk) ? tcp_rto_max(sk) : rto;
    // A fresh measurement ends the exponential backoff.
    icsk->icsk_backoff = 0;
}

// The RFC 6298 estimator: srtt kept x8, the deviation x4.
static void tcp_rtt_estimator(sock *sk, long mrtt_us)
{
    tcp_sock *tp = tcp_sk(sk);
    long m = mrtt_us;
    u32 srtt = tp->srtt_us;
    if (srtt != 0) {
        // m becomes the error against the average. Adding it to the scaled value moves the average
        // by an eighth of it: 100 ms stored as 800000 plus an error of 8000 gives 808000, that is
        // 101 ms.
        m -= long(srtt >> 3);
        srtt += u32(m);
        if (m < 0) {
            m = -m;
            m -= long(tp->rtt_dev_us >> 2);
            if (m > 0)
                m >>= 3; // a falling RTT moves the deviation more slowly
        } else {
            m -= long(tp->rtt_dev_us >> 2);
        }
        tp->rtt_dev_us += u32(m);
        if (tp->rtt_dev_us > tp->rtt_dev_max_us) {
            tp->rtt_dev_max_us = tp->rtt_dev_us;
            // A larger deviation raises the variance term at once, while a smaller one takes
            // effect only in the once-per-round step below.
            if (tp->rtt_dev_max_us > tp->rtt_var_us)
                tp->rtt_var_us = tp->rtt_dev_max_us;
        }
        // Once per round trip, when snd_una passes the mark, the variance term falls by a quarter
        // of its distance to the largest deviation of that round. The maximum then restarts from
        // the minimum RTO, which is what keeps the timeout from dropping below it.
        if (after(tp->snd_una, tp->rtt_seq)) {
            if (tp->rtt_dev_max_us < tp->rtt_var_us)
                tp->rtt_var_us -= (tp->rtt_var_us - tp->rtt_dev_max_us) >> 2;
            tp->rtt_seq = tp->snd_nxt;
            tp->rtt_dev_max_us = tcp_rto_min_us(sk);
        }
    } else {
        // The first sample sets the average to itself and the variance term to twice the sample or
        // the minimum RTO, whichever is larger. A first RTT of 300 ms gives 300 + 600 = 900 ms if
        // the minimum is smaller.
        srtt = u32(m << 3);
        tp->rtt_dev_us = u32(m << 1);
        u32 rmin = tcp_rto_min_us(sk);
        tp->rtt_var_us = tp->rtt_dev_us > rmin ? tp->rtt_dev_us : rmin;
        tp->rtt_dev_max_us = tp->rtt_var_us;
        tp->rtt_seq = tp->snd_nxt;
    }
    // 0 means "no sample yet" to the rest of the code, so a measured value is kept at 1 or more.
    tp->srtt_us = srtt ? srtt : 1;
}

static void tcp_update_rtt_min(sock *sk, u32 rtt_us, int flag)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 wlen = u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_min_rtt_wlen)) * HZ;
    // The peer may have held this ACK back, so the sample can be too long. It may still lower the
    // minimum but must not replace it by ageing it out.
    if ((flag & ack_maybe_delayed) && rtt_us > minmax_get(&tp->min_rtt_filter))
        return;
    minmax_running_min(&tp->min_rtt_filter, wlen, u32(jiffies), rtt_us ? rtt_us : 1000);
}

s32 tcp_rtt_tsopt_us(const tcp_sock *tp, u32 min)
{
    // The echo had ts_offset removed while parsing, so both values are on the same local clock.
    u32 delta = tcp_time_stamp_ts(tp) - tp->rx_opts.rcv_tsecr;
    if (tp->usec_timestamps)
        return s32(delta);
    // Beyond this a delta in milliseconds times 1000 would no longer fit a signed 32-bit result;
    // such an echo is implausible anyway and gives -1, "no sample".
    if (delta >= 2147483u)
        return -1;
    // A zero delta means less than one tick. The sender side passes 1 to get a usable sample; the
    // receiver side passes 0 and later skips the result.
    if (!delta)
        delta = min;
    return s32(delta * 1000);
}

// The sources are tried from best to worst: sequence timing of packets sent only once, then SACK
// timing, then the timestamp echo if this ACK acknowledged something. Returns false, leaving RTT
// and RTO unchanged, when none gives a sample.
bool tcp_ack_update_rtt(sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us, rate_sample *rs)
{
    tcp_sock *tp = tcp_sk(sk);
    if (seq_rtt_us < 0)
        seq_rtt_us = sack_rtt_us;
    if (seq_rtt_us < 0 && tp->rx_opts.saw_timestamp && tp->rx_opts.rcv_tsecr && (flag & ack_acked))
        seq_rtt_us = ca_rtt_us = tcp_rtt_tsopt_us(tp, 1);
    if (rs)
        rs->rtt_us = s32(ca_rtt_us);
    if (seq_rtt_us < 0)
        return false;
    tcp_update_rtt_min(sk, u32(ca_rtt_us), flag);
    tcp_rtt_estimator(sk, seq_rtt_us);
    tcp_set_rto(sk);
    return true;
}

void tcp_synack_rtt_meas(sock *sk, request_sock *req)
{
    rate_sample rs = {};
    long rtt_us = -1;
    tcp_mstamp_refresh(tcp_sk(sk));
    // If the SYN-ACK was sent more than once, the ACK could answer any of the copies, so no time
    // is taken from it.
    if (req && !req->num_retrans && tcp_rsk(req)->snt_synack_us)
        rtt_us = long(tcp_sk(sk)->mstamp_us - tcp_rsk(req)->snt_synack_us);
    tcp_ack_update_rtt(sk, ack_syn_acked, rtt_us, -1, rtt_us, &rs);
}

void tcp_rearm_rto(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    // A passive Fast Open child's timer still serves its SYN-ACK.
    if (tp->fastopen_request_sock)
        return;
    // Nothing is in flight, so there is nothing whose loss the timer could detect.
    if (!tp->unacked_segs) {
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        return;
    }
    u32 rto = icsk->icsk_rto;
    // The timer now armed was a reordering or probe timer, which has used up part of the wait. The
    // RTO must count from when the head was sent: with an RTO of 200 ms and a head sent 50 ms ago,
    // 150 ms remain, and never less than 1 us.
    if (icsk->icsk_pending == ICSK_TIME_REO_TIMEOUT || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        const skbuff *head = tcp_rtx_queue_head(sk);
        if (!head) {
            WARN_ONCE(1, "rtx queue empty: %scwn:%u out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u "
                         "sk_state:%u ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
                      "", tp->cwnd, tp->unacked_segs, tp->sacked_segs, tp->lost_segs, tp->retrans_segs,
                      tp->tlp_end_seq, sk->sk_state, icsk->icsk_ca_state, tp->adv_mss, tp->cur_mss,
                      icsk->icsk_pmtu_cookie);
        } else {
            s64 delta_us = s64(tcp_skb_timestamp_us(head) + jiffies_to_usecs(rto)) - s64(tp->mstamp_us);
            if (delta_us < 1)
                delta_us = 1;
            rto = u32(usecs_to_jiffies(u32(delta_us)));
        }
    }
    tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, true);
}

u64 tcp_skb_timestamp_us(const skbuff *skb) { return u64(skb->timestamp) / 1000; }

// ---- delivery rate ------------------------------------------------------------------------------------

void tcp_count_delivered(tcp_sock *tp, u32 delivered, bool ece_ack)
{
    tp->delivered_segs += delivered;
    // A classic ECE gives no number, so the whole delivery counts as marked. In AccECN mode
    // tcp_ack adds the exact count instead.
    if (ece_ack && tcp_ecn_mode_classic(tp))
        tp->delivered_ce_segs += delivered;
}

void tcp_rate_skb_delivered(sock *sk, skbuff *skb, rate_sample *rs)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *scb = TCP_SKB_CB(skb);
    // A zero stamp means the buffer carries no send snapshot or was already counted when it was
    // SACKed.
    if (!scb->tx_delivered_time_us)
        return;
    u64 tx_tstamp = tcp_skb_timestamp_us(skb);
    if (!rs->prior_delivered || tx_tstamp > tp->first_tx_time_us ||
        (tx_tstamp == tp->first_tx_time_us && after(scb->end_seq, rs->last_end_seq))) {
        // Of all buffers an ACK delivers, the most recently sent one supplies the snapshot, with
        // end_seq deciding between equal send times. Its copy of the delivered count, taken at
        // sending, is the starting point of the rate sample.
        rs->prior_delivered_ce = scb->tx_delivered_ce;
        rs->prior_delivered = scb->tx_delivered;
        rs->prior_mstamp_us = scb->tx_delivered_time_us;
        rs->is_app_limited = scb->tx_app_limited;
        rs->is_retrans = scb->sacked & TCPCB_RETRANS;
        rs->last_end_seq = scb->end_seq;
        tp->first_tx_time_us = tx_tstamp;
        s64 iv = s64(tx_tstamp) - s64(scb->tx_first_time_us);
        rs->snd_interval_us = iv < 0 ? 0 : u32(iv);
    }
    // A SACKed buffer is counted once.
    if (scb->sacked & TCPCB_SACKED_ACKED)
        scb->tx_delivered_time_us = 0;
}

static void tcp_rate_gen(sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, rate_sample *rs)
{
    tcp_sock *tp = tcp_sk(sk);
    // The mark is a delivered count. Once delivery has passed it, everything sent while the
    // application was short of data is out of the network and later samples are not affected.
    if (tp->app_limited_mark && after(tp->delivered_segs, tp->app_limited_mark))
        tp->app_limited_mark = 0;
    if (delivered)
        tp->delivered_time_us = tp->mstamp_us;
    rs->acked_sacked = delivered;
    rs->losses = lost;
    // Without a snapshot, or after the peer took back SACKed data, the counters do not describe
    // one stretch of time. A negative delivered count and interval mark the sample as invalid.
    if (!rs->prior_mstamp_us || is_sack_reneg) {
        rs->delivered = -1;
        rs->interval_us = -1;
        return;
    }
    rs->delivered = s32(tp->delivered_segs - rs->prior_delivered);
    rs->delivered_ce = s32((tp->delivered_ce_segs - rs->prior_delivered_ce) & 0xfffff);
    s64 rcv = s64(tp->mstamp_us) - s64(rs->prior_mstamp_us);
    rs->rcv_interval_us = rcv < 0 ? 0 : u32(rcv);
    // The longer of the sending and the acknowledging interval is used, so neither a burst of
    // sending nor a bunch of ACKs arriving together can make the rate look higher than the path
    // delivered.
    u32 iv = rs->snd_interval_us > rs->rcv_interval_us ? rs->snd_interval_us : rs->rcv_interval_us;
    rs->interval_us = s32(iv);
    // No real delivery takes less than the minimum RTT, so a shorter interval is a measuring
    // artefact and is discarded.
    if (iv < minmax_get(&tp->min_rtt_filter)) {
        rs->interval_us = -1;
        return;
    }
    if (!rs->is_app_limited ||
        u64(rs->delivered) * tp->rate_sample_interval_us >= u64(tp->rate_sample_delivered) * iv) {
        // This sample becomes the socket's reported rate. An application-limited sample, which
        // tends to read too low, is taken only if it is at least as fast as the stored one; the
        // rates are compared by cross-multiplying, without a division.
        tp->rate_sample_delivered = u32(rs->delivered);
        tp->rate_sample_interval_us = iv;
        tp->delivery_app_limited = rs->is_app_limited;
    }
}

void tcp_newly_delivered(sock *sk, u32 prior_delivered, u32 ecn_count, int flag)
{
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    u32 delivered = tp->delivered_segs - prior_delivered;
    NET_ADD_STATS(net, EXT_MIB_TCPDELIVERED, delivered);
    if (flag & ack_ece)
        NET_ADD_STATS(net, EXT_MIB_TCPDELIVEREDCE, tcp_ecn_mode_classic(tp) ? delivered : ecn_count);
}

void tcp_in_ack_event(sock *sk, int flag)
{
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    if (!ca || !ca->in_ack_event)
        return;
    u32 ack_ev = 0;
    if (flag & ack_win_update)
        ack_ev |= CA_ACK_WIN_UPDATE;
    if (flag & ack_slowpath) {
        ack_ev |= CA_ACK_SLOWPATH;
        // ECE is passed on only together with the slow-path bit, since the flag is meaningful only
        // where the header was fully examined.
        if (flag & ack_ece)
            ack_ev |= CA_ACK_ECE;
    }
    ca->in_ack_event(sk, ack_ev);
}

void tcp_update_pacing_rate(sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    // The factors hold 10^6 microseconds, a percentage divided by 100 and the eightfold scale of
    // srtt_us. With an MSS of 1460, cwnd 10, a 100 ms RTT stored as 800000 and a ratio of 120, the
    // rate is 175200 bytes per second, 1.2 times 146000.
    u64 rate = u64(tp->cur_mss) * ((USEC_PER_SEC / 100) << 3);
    if (tp->cwnd < tp->ssthresh / 2)
        rate *= u64(READ_ONCE(net->ipv4.sysctl_tcp_pacing_ss_ratio));
    else
        rate *= u64(READ_ONCE(net->ipv4.sysctl_tcp_pacing_ca_ratio));
    // More can be in flight than cwnd allows just after a reduction; pacing then follows the
    // larger number.
    u32 w = tp->cwnd > tp->unacked_segs ? tp->cwnd : tp->unacked_segs;
    rate *= w;
    // Without an RTT sample the product is not divided. It is then very large, and the socket's
    // maximum rate below is what bounds it.
    if (tp->srtt_us)
        rate /= tp->srtt_us;
    unsigned long maxr = READ_ONCE(sk->sk_max_pacing_rate);
    WRITE_ONCE(sk->sk_pacing_rate, rate < maxr ? (unsigned long)rate : maxr);
}

// ---- send space -----------------------------------------------------------------------------------

void tcp_sndbuf_expand(sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    const tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
    // The memory cost of one segment: payload, headers and shared info, rounded up to a power of
    // two, plus the buffer structure itself.
    int per_mss = int(tp->rx_opts.mss_limit > tp->cur_mss ? tp->rx_opts.mss_limit : tp->cur_mss) +
                  int(MAX_TCP_HEADER) + int(sizeof(skbuff_shared_info));
    per_mss = int(roundup_pow_of_two(u32(per_mss))) + int(sizeof(skbuff));
    // Room is planned for the largest of cwnd, the initial cwnd and the reordering degree plus
    // one, so that reordering does not stall the sender for lack of buffer. The module's factor or
    // 2 then multiplies it, leaving room for a further window while one is in flight.
    u32 nr_segs = tp->cwnd > TCP_INIT_CWND ? tp->cwnd : TCP_INIT_CWND;
    if (tp->reorder_degree + 1 > nr_segs)
        nr_segs = tp->reorder_degree + 1;
    int sndmem = (ca_ops && ca_ops->sndbuf_expand) ? int(ca_ops->sndbuf_expand(sk)) : 2;
    sndmem *= int(nr_segs) * per_mss;
    if (sk->sk_sndbuf < sndmem) {
        int lim = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_wmem[2]);
        WRITE_ONCE(sk->sk_sndbuf, sndmem < lim ? sndmem : lim);
    }
}

void __tcp_check_space(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    // A size set by the user is not changed, but the writer is still woken below.
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
        // Under memory pressure the buffer may only cover what the socket has reserved and not yet
        // used. Otherwise it grows only while memory is plentiful and cwnd, not the buffer, leaves
        // room to send.
        if (tcp_under_memory_pressure(sk)) {
            int unused = sk->sk_reserved_mem - sk->sk_wmem_queued;
            if (unused > int(SOCK_MIN_SNDBUF))
                WRITE_ONCE(sk->sk_sndbuf, unused);
        } else if (atomic_long_read(&tcp_charged_pages) < READ_ONCE(sysctl_tcp_mem[0]) &&
                   tcp_packets_in_flight(tp) < tp->cwnd) {
            tcp_sndbuf_expand(sk);
            tp->cwnd_stamp = u32(jiffies);
        }
    }
    sk->sk_write_space(sk);
    // If no writer is waiting for space after the wakeup, the time spent limited by the send
    // buffer ends here.
    if (!sk->sk_socket || !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

void tcp_data_snd_check(sock *sk)
{
    // The ACK may have opened the window or cwnd, so pending data goes out first. Only then are
    // writers that hit a full buffer considered.
    if (tcp_send_head(sk))
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nagle_mode);
    if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        __tcp_check_space(sk);
}

void tcp_ack_tstamp(sock *sk, skbuff *skb, const skbuff *ack_skb, u32 prior_snd_una)
{
    if (!TCP_SKB_CB(skb)->txstamp_ack)
        return;
    u32 key = skb_shinfo(skb)->tskey;
    // The stamped byte must lie in the range this ACK newly covers, from the old snd_una up to but
    // not including the new one, so each request is reported by one ACK.
    if (!before(key, prior_snd_una) && before(key, tcp_sk(sk)->snd_una))
        __skb_tstamp_tx(skb, ack_skb, nullptr, sk, SCM_TSTAMP_ACK);
}

// ---- acknowledgment processing -------------------------------------------------------------------------

static inline bool tcp_may_update_window(const tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin)
{
    // The window is taken from a newer ACK, from newer data, or from the same position if it grew
    // or closed to zero. A late segment with an older window therefore cannot undo a newer one.
    return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) ||
           (ack_seq == tp->snd_wl1 && (nwin > tp->snd_wnd || !nwin));
}

static inline void tcp_snd_una_update(tcp_sock *tp, u32 ack)
{
    u32 delta = ack - tp->snd_una;
    // The running total also bounds how old an ACK may be: tcp_ack compares it with the peer's
    // largest window.
    tp->acked_bytes += delta;
    tp->snd_una = ack;
}

static int tcp_ack_update_window(sock *sk, const skbuff *skb, u32 ack, u32 ack_seq)
{
    tcp_sock *tp = tcp_sk(sk);
    int flag = 0;
    const tcphdr *th = tcp_hdr(skb);
    u32 nwin = be16_to_cpu(th->window);
    // The window in a SYN or SYN-ACK is not scaled, even if scaling is being agreed by that same
    // segment.
    if (!(tcp_hdr_flags(th) & TCPHDR_SYN))
        nwin <<= tp->rx_opts.snd_wscale;
    if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
        flag |= ack_win_update;
        tp->snd_wl1 = ack_seq;
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            // The window is part of the predicted word, so it must be rebuilt. It is cleared first
            // because tcp_fast_path_check leaves it alone if its conditions do not hold.
            tp->predict_word = 0;
            tcp_fast_path_check(sk);
            const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
            if (tcp_send_head(sk) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle) &&
                !tp->unacked_segs && !(ca && ca->cong_control)) {
                // Data is waiting, nothing is in flight and the window has just changed. If the
                // last send is longer ago than one RTO, the old cwnd says little about the path
                // and is restarted.
                s32 delta = s32(u32(jiffies) - tp->last_send_time);
                if (delta > s32(inet_csk(sk)->icsk_rto))
                    tcp_cwnd_restart(sk, delta);
            }
            if (nwin > tp->peer_max_window) {
                tp->peer_max_window = nwin;
                // tcp_sync_mss runs again because the largest window the peer ever offered has
                // changed.
                tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
            }
        }
    }
    // This must follow the window test, which compares the ACK with the old snd_una.
    tcp_snd_una_update(tp, ack);
    return flag;
}

// Cleans acknowledged buffers off the retransmit tree; returns the ACK flags it set.
static int tcp_clean_rtx_queue(sock *sk, const skbuff *ack_skb, u32 prior_fack, u32 prior_snd_una,
                               const sacktag_state *sack, int *flag_io)
{
    rate_sample *rs = sack->rate;
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    u64 first_ackt = 0, last_ackt = 0;
    // The counters below are changed as buffers go, so values from before this ACK are saved for
    // the later tests.
    u32 prior_sacked = tp->sacked_segs;
    u32 reord = tp->snd_nxt;
    bool fully_acked = true;
    long seq_rtt_us = -1, ca_rtt_us = -1, sack_rtt_us = -1;
    u32 pkts_acked = 0;
    int flag = 0;
    skbuff *skb, *next;
    bool rtt_update;

    for (skb = skb_rb_first(&tp->rtx_queue); skb; skb = next) {
        tcp_skb_cb *scb = TCP_SKB_CB(skb);
        u8 sacked = scb->sacked;
        u32 acked_pcount;

        if (after(scb->end_seq, tp->snd_una)) {
            // The ACK ends inside this buffer. A single-segment buffer, or one it does not reach
            // into, stays whole and ends the walk; a multi-segment one has its acknowledged front
            // trimmed off.
            if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
                break;
            u32 before_pc = tcp_skb_pcount(skb);
            if (tcp_trim_head(sk, skb, tp->snd_una - scb->seq))
                break;
            acked_pcount = before_pc - tcp_skb_pcount(skb);
            // The ACK covered bytes of the first segment but not all of it. Counts are kept in
            // whole segments, so nothing is recorded as acknowledged.
            if (!acked_pcount)
                break;
            fully_acked = false;
        } else {
            acked_pcount = tcp_skb_pcount(skb);
        }

        if (sacked & TCPCB_RETRANS) {
            // The first test asks whether the buffer was ever retransmitted, this one whether a
            // retransmission is still counted as outstanding. Only then is the counter lowered.
            if (sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_segs -= acked_pcount;
            flag |= ack_retrans_data_acked;
        } else if (!(sacked & TCPCB_SACKED_ACKED)) {
            // Only buffers sent once and not SACKed earlier give send times. For a retransmitted
            // one it is unknown which copy is being acknowledged.
            last_ackt = tcp_skb_timestamp_us(skb);
            if (!first_ackt)
                first_ackt = last_ackt;
            if (before(scb->seq, reord))
                reord = scb->seq;
            if (!after(scb->end_seq, tp->high_seq))
                flag |= ack_orig_sack_acked;
        }

        if (sacked & TCPCB_SACKED_ACKED) {
            // A SACKed buffer was counted as delivered when its SACK came in and now only leaves
            // the SACKed count. Others are counted as delivered here when SACK is in use; without
            // SACK that is left to tcp_remove_reno_sacks further down.
            tp->sacked_segs -= acked_pcount;
        } else if (tcp_is_sack(tp)) {
            tcp_count_delivered(tp, acked_pcount, *flag_io & ack_ece);
            tcp_rack_advance(tp, sacked, scb->end_seq, tcp_skb_timestamp_us(skb));
        }
        if (sacked & TCPCB_LOST)
            tp->lost_segs -= acked_pcount;

        tp->unacked_segs -= acked_pcount;
        pkts_acked += acked_pcount;
        tcp_rate_skb_delivered(sk, skb, rs);

        // The SYN occupies a sequence number but is no data, so it gets a flag of its own. With it
        // acknowledged, the time of the first handshake retransmission has no further use.
        if (scb->tcp_flags & TCPHDR_SYN) {
            flag |= ack_syn_acked;
            tp->first_retrans_time = 0;
        } else {
            flag |= ack_data_acked;
        }

        if (!fully_acked)
            break;

        tcp_ack_tstamp(sk, skb, ack_skb, prior_snd_una);
        // The successor is read before the buffer is freed. The two cached pointers below must
        // also be moved off it, or they would point at freed memory.
        next = skb_rb_next(skb);
        if (skb == tp->retransmit_hint)
            tp->retransmit_hint = nullptr;
        if (skb == tp->highest_sack)
            tp->highest_sack = next;
        tcp_rtx_queue_unlink_and_free(skb, sk);
    }

    // The walk ran off the end: everything sent is acknowledged and the sender is no longer busy.
    if (!skb)
        tcp_chrono_stop(sk, TCP_CHRONO_BUSY);

    // An urgent pointer at the old snd_una (no urgent data, as after the handshake) moves too.
    if (between(tp->snd_up, prior_snd_una, tp->snd_una))
        tp->snd_up = tp->snd_una;

    if (skb) {
        tcp_ack_tstamp(sk, skb, ack_skb, prior_snd_una);
        // The head is marked SACKed, yet the cumulative ACK stops right before it. The peer must
        // have dropped data it had reported, and the SACK marks can no longer be relied on.
        if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
            flag |= ack_sack_reneging;
    }

    if (first_ackt && !(flag & ack_retrans_data_acked)) {
        // The earliest send time gives the cautious sample for the RTO; the latest gives the
        // tightest one for congestion control.
        seq_rtt_us = long(tp->mstamp_us - first_ackt);
        ca_rtt_us = long(tp->mstamp_us - last_ackt);
        // One small segment, alone and with nothing unusual, is just what a receiver may delay its
        // ACK for. The flag keeps such a sample from raising the minimum RTT.
        if (pkts_acked == 1 && fully_acked && !prior_sacked && tp->snd_una - prior_snd_una < tp->cur_mss &&
            rs->prior_delivered + 1 == tp->delivered_segs && !(flag & (ack_ca_alert | ack_syn_acked)))
            flag |= ack_maybe_delayed;
    }
    // Packets newly SACKed by this ACK give an RTT sample of their own.
    if (sack->first_sack_time_us) {
        // The same pairing for SACKed packets: the first send time feeds the RTO estimate and the
        // last one congestion control.
        sack_rtt_us = long(tp->mstamp_us - sack->first_sack_time_us);
        ca_rtt_us = long(tp->mstamp_us - sack->last_sack_time_us);
    }
    rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, rs);

    if (flag & ack_acked) {
        flag |= ack_set_xmit_timer;
        if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe_end, tp->snd_una)) {
            // The MTU probe got through.
            tp->saved_ssthresh = tcp_current_ssthresh(sk);
            // cwnd counts segments, and these are about to become larger. Scaling by the old MTU
            // over the probe size keeps the bytes in flight about equal: cwnd 10 at an MTU of 1500
            // becomes 5 with a probe of 3000, and at least 1.
            u32 mtu = u32(tcp_mss_to_mtu(sk, int(tp->cur_mss)));
            u32 cw = tp->cwnd * mtu / icsk->icsk_mtup.probe_size;
            tcp_snd_cwnd_set(tp, cw ? cw : 1);
            tp->cwnd_count = 0;
            tp->cwnd_stamp = u32(jiffies);
            tp->ssthresh = tcp_current_ssthresh(sk);
            // The probed size is now known to work and becomes the lower bound of the search; a
            // probe size of 0 marks that no probe is outstanding.
            icsk->icsk_mtup.search_low = int(icsk->icsk_mtup.probe_size);
            icsk->icsk_mtup.probe_size = 0;
            tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPMTUPSUCCESS);
        }
        if (!tcp_is_sack(tp)) {
            tcp_remove_reno_sacks(sk, int(pkts_acked), *flag_io & ack_ece);
            // Without SACK an ACK of retransmitted data cannot show that the original arrived, so
            // the hint for undoing a reduction is withdrawn.
            if (flag & ack_retrans_data_acked)
                flag &= ~ack_orig_sack_acked;
        } else if (before(reord, prior_fack)) {
            // A packet sent once was delivered although something sent after it had been SACKed
            // earlier. It was late, not lost, so the reordering estimate is checked.
            tcp_check_sack_reordering(sk, reord, 0);
        }
    } else if (skb && rtt_update && sack_rtt_us >= 0 &&
               sack_rtt_us > long(tp->mstamp_us - tcp_skb_timestamp_us(skb))) {
        // Nothing was acknowledged cumulatively, but the SACKed packet is older than the head's
        // last transmission. The head was thus sent again more recently, and the timer should run
        // from there.
        flag |= ack_set_xmit_timer;
    }

    const tcp_congestion_ops *ca = icsk->icsk_ca_ops;
    if (ca && ca->pkts_acked) {
        ack_sample sample = {pkts_acked, rs->rtt_us, 0};
        // What was in flight when the newest delivered packet was sent, estimated as the segments
        // delivered since then times the MSS.
        sample.in_flight = (tp->delivered_segs - rs->prior_delivered) * tp->cur_mss;
        ca->pkts_acked(sk, &sample);
    }

    if (tcp_is_sack(tp) && !tp->unacked_segs) {
        // With nothing outstanding the three subsets must be empty as well; clearing them stops
        // any miscount from carrying over.
        tp->lost_segs = 0;
        tp->sacked_segs = 0;
        tp->retrans_segs = 0;
    }
    return flag;
}

static void tcp_ack_probe(sock *sk)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    skbuff *head = tcp_send_head(sk);
    if (!head)
        return;
    // The first unsent buffer fits into the window, so sending can go on and probing ends with its
    // backoff reset.
    if (!after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd)) {
        icsk->icsk_backoff = 0;
        icsk->icsk_probes_tstamp = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
        return;
    }
    u32 base = icsk->icsk_rto > TCP_RTO_MIN ? icsk->icsk_rto : TCP_RTO_MIN;
    u32 shift = icsk->icsk_backoff < 10 ? icsk->icsk_backoff : 10;
    // The probe interval doubles with each backoff step, to at most ten doublings and the maximum
    // RTO. A base of 200 and a backoff of 3 give 1600. 64 bits hold the shift without overflow.
    u64 when = u64(base) << shift;
    if (when > tcp_rto_max(sk))
        when = tcp_rto_max(sk);
    when = tcp_clamp_probe0_to_user_timeout(sk, (unsigned long)when);
    tcp_reset_xmit_timer(sk, ICSK_TIME_PROBE0, (unsigned long)when, true);
}

static inline bool tcp_ack_is_dubious(const sock *sk, int flag)
{
    // An ACK needs the recovery code if it brought nothing new, if it carries a warning sign, or
    // if the socket is not in the normal state to begin with.
    return !(flag & ack_not_dup) || (flag & ack_ca_alert) || inet_csk(sk)->icsk_ca_state != TCP_CA_Open;
}

static inline bool tcp_may_raise_cwnd(const sock *sk, int flag)
{
    // On a path that reorders a lot, SACKed progress also lets cwnd grow; waiting for the
    // cumulative ACK would starve it. Otherwise data must be acknowledged in order.
    if (tcp_sk(sk)->reorder_degree > u32(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_reordering)))
        return flag & ack_forward_progress;
    return flag & ack_data_acked;
}

static void tcp_cong_control(sock *sk, u32 ack, u32 acked_sacked, int flag, const rate_sample *rs)
{
    const inet_conn_sock *icsk = inet_csk(sk);
    const tcp_congestion_ops *ca = icsk->icsk_ca_ops;
    // A module with this hook controls both the window and the pacing rate, so everything below,
    // the pacing update included, is skipped.
    if (ca && ca->cong_control) {
        ca->cong_control(sk, ack, flag, rs);
        return;
    }
    // During a reduction cwnd follows the delivered packets down. Growth is considered in the
    // other states only.
    if (icsk->icsk_ca_state == TCP_CA_CWR || icsk->icsk_ca_state == TCP_CA_Recovery) {
        tcp_cwnd_reduction(sk, int(acked_sacked), int(rs->losses), flag);
    } else if (tcp_may_raise_cwnd(sk, flag)) {
        if (ca && ca->cong_avoid)
            ca->cong_avoid(sk, ack, acked_sacked);
        tcp_sk(sk)->cwnd_stamp = u32(jiffies);
    }
    tcp_update_pacing_rate(sk);
}

static void tcp_ecn_accept_cwr(sock *sk, const skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_ecn_mode_classic(tp) && (tcp_hdr_flags(tcp_hdr(skb)) & TCPHDR_CWR)) {
        // The sender has confirmed its reduction, so ECE need not be repeated. With data in the
        // segment an ACK goes out promptly, since the sender's window has just become smaller.
        tp->ecn_state &= u8(~TCP_ECN_DEMAND_CWR);
        if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq)
            tcp_need_quickack(sk);
    }
}

// Returns 1 when the ACK was processed, 0 when it was old, and a negative drop reason when it was
// unacceptable. The buffer stays with the caller in all cases. Counters are saved on entry, and
// the differences at the end give what this ACK delivered and lost.
int tcp_ack(sock *sk, const skbuff *skb, int flag)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    u32 prior_snd_una = tp->snd_una;
    bool is_sack_reneg = tp->sack_reneged;
    u32 ack_seq = TCP_SKB_CB(skb)->seq;
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    int num_dupack = 0;
    int prior_packets = int(tp->unacked_segs);
    u32 delivered = tp->delivered_segs;
    u32 lost = tp->lost_count;
    int rexmit = 0;
    u32 prior_fack;
    u32 ecn_count = 0;
    rate_sample rs = {};
    sacktag_state sack_state = {};
    sack_state.rate = &rs;
    rs.prior_in_flight = tcp_packets_in_flight(tp);
    rs.rtt_us = -1;
    rs.delivered = -1;
    rs.interval_us = -1;

    // 1. An ACK below snd_una.
    if (before(ack, prior_snd_una)) {
        // How far back an ACK may lie: one maximum window of the peer, or everything acknowledged
        // so far if that is less. Anything older cannot come from a merely delayed segment and is
        // challenged (RFC 5961).
        u32 max_window = tp->peer_max_window < tp->acked_bytes ? tp->peer_max_window : u32(tp->acked_bytes);
        if (before(ack, prior_snd_una - max_window)) {
            if (!(flag & ack_no_challenge))
                tcp_send_challenge_ack(sk, false);
            return -int(SKB_DROP_REASON_TCP_TOO_OLD_ACK);
        }
        // Within that range the ACK is just late. Its SACK blocks may still be news.
        goto old_ack;
    }
    // 2. An ACK of something never sent.
    if (after(ack, tp->snd_nxt)) {
        if (!(flag & ack_no_challenge))
            tcp_send_challenge_ack(sk, false);
        // The drop reason is negated so that it cannot be confused with the results 0 and 1.
        return -int(SKB_DROP_REASON_TCP_ACK_UNSENT_DATA);
    }
    // 3.
    if (after(ack, prior_snd_una)) {
        flag |= ack_snd_una_advanced;
        // Any progress proves that the path works, so the count of timeouts in a row starts over.
        icsk->icsk_retransmits = 0;
    }
    // 4.
    prior_fack = tp->highest_sack ? TCP_SKB_CB(tp->highest_sack)->seq : tp->snd_una;
    if (!tcp_is_sack(tp) || !tp->highest_sack)
        prior_fack = tp->snd_una;
    // 5.
    if ((flag & ack_update_ts_recent) && tp->rx_opts.saw_timestamp && !after(ack_seq, tp->rcv_wnd_base) &&
        tcp_paws_check(&tp->rx_opts, 0)) {
        // Only a segment that starts at or before the last acknowledged point may update
        // ts_recent. A later one could raise it past the timestamps of segments still missing in
        // the gap.
        if (after(tp->rx_opts.rcv_tsval, tp->rx_opts.ts_recent))
            flag |= ack_ts_progress;
        tcp_store_ts_recent(tp);
    }
    // 6.
    if ((flag & (ack_snd_una_advanced | ack_slowpath)) == ack_snd_una_advanced) {
        // Header prediction matched, so the window in this segment equals the known one and only
        // the positions move.
        tp->snd_wl1 = ack_seq;
        tcp_snd_una_update(tp, ack);
        flag |= ack_win_update;
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPHPACKS);
    } else {
        if (ack_seq != TCP_SKB_CB(skb)->end_seq)
            flag |= ack_data;
        else
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPPUREACKS);
        flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
        // The offset of the SACK option; 0 means the segment has none.
        if (TCP_SKB_CB(skb)->sacked)
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
        // ECE with SYN is part of the ECN handshake and reports no congestion.
        if (tcp_ecn_mode_classic(tp) && (tcp_hdr_flags(tcp_hdr(skb)) & (TCPHDR_ECE | TCPHDR_SYN)) == TCPHDR_ECE)
            flag |= ack_ece;
    }
    // 7.
    tcp_ecn_accept_cwr(sk, skb);
    // 8.
    WRITE_ONCE(sk->sk_err_soft, 0);
    icsk->icsk_probes_out = 0;
    tp->last_ack_time = u32(jiffies);

    // 9. Nothing was outstanding.
    if (!prior_packets)
        goto no_queue;

    // 10.
    flag |= tcp_clean_rtx_queue(sk, skb, prior_fack, prior_snd_una, &sack_state, &flag);
    tcp_rack_update_reo_wnd(sk, &rs);
    // 11.
    if (tcp_ecn_mode_accecn(tp)) {
        skbuff *head = tcp_rtx_queue_head(sk);
        // Bytes that left the retransmit queue: up to the first buffer still held, or up to
        // snd_una when the queue is empty. It must be computed after the cleaning above.
        u32 delivered_bytes = (head ? TCP_SKB_CB(head)->seq : tp->snd_una) - prior_snd_una;
        ecn_count = __tcp_accecn_process(sk, skb, tp->delivered_segs - delivered, delivered_bytes, flag);
        if (ecn_count) {
            tp->delivered_ce_segs += ecn_count;
            flag |= ack_ece;
            // The peer's next ACKs will carry the advanced ACE value. Without a new prediction
            // each of them would miss the fast path.
            if (tp->predict_word)
                tcp_fast_path_on(tp);
        }
    }
    // 12.
    tcp_in_ack_event(sk, flag);
    // 13.
    if (tp->tlp_end_seq)
        tcp_process_tlp_ack(sk, ack, flag);
    // 14.
    if (tcp_ack_is_dubious(sk, flag)) {
        // A duplicate ACK brings no data, no window change, no progress and no D-SACK. A merged
        // buffer counts for as many duplicates as it has segments.
        if (!(flag & (ack_snd_una_advanced | ack_not_dup | ack_dsacking))) {
            unsigned int segs = tcp_skb_pcount(skb);
            num_dupack = int(segs ? segs : 1);
        }
        tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
    }
    // 15.
    if (flag & ack_set_xmit_timer) {
        if (tp->unacked_segs) {
            // A loss probe is preferred because it fires earlier than the RTO; if none can be
            // scheduled, the RTO is armed.
            if (!tcp_schedule_loss_probe(sk, true))
                tcp_rearm_rto(sk);
        } else {
            tcp_rearm_rto(sk);
        }
    }
    // 16.
    if ((flag & ack_forward_progress) || !(flag & ack_not_dup))
        WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
    // 17, 18, 19.
    tcp_newly_delivered(sk, delivered, ecn_count, flag);
    // The saved total turns into the number of packets marked lost while this ACK was handled.
    lost = tp->lost_count - lost;
    rs.is_ack_delayed = flag & ack_maybe_delayed;
    // The rate sample has to be complete before congestion control reads it, and cwnd has to be
    // settled before tcp_xmit_recovery uses it to send.
    tcp_rate_gen(sk, tp->delivered_segs - delivered, lost, is_sack_reneg, &rs);
    tcp_cong_control(sk, ack, tp->delivered_segs - delivered, flag, &rs);
    // 20.
    tcp_xmit_recovery(sk, rexmit);
    return 1;

no_queue:
    // Nothing was in flight, so this is a window update, a probe answer or plain data. AccECN
    // counters are still read, with zero delivered bytes.
    if (tcp_ecn_mode_accecn(tp))
        ecn_count = __tcp_accecn_process(sk, skb, tp->delivered_segs - delivered, 0, flag);
    tcp_in_ack_event(sk, flag);
    if (flag & ack_dsacking) {
        tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
        tcp_newly_delivered(sk, delivered, ecn_count, flag);
    }
    // The ACK may have opened a closed window; this either stops the window probes or schedules
    // the next one.
    tcp_ack_probe(sk);
    if (tp->tlp_end_seq)
        tcp_process_tlp_ack(sk, ack, flag);
    return 1;

old_ack:
    if (TCP_SKB_CB(skb)->sacked) {
        // Only SACK information is taken from an old ACK. The window, timestamps and snd_una stay
        // as newer segments left them.
        flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
        tcp_fastretrans_alert(sk, prior_snd_una, num_dupack, &flag, &rexmit);
        tcp_newly_delivered(sk, delivered, ecn_count, flag);
        tcp_xmit_recovery(sk, rexmit);
    }
    return 0;
}

// ---- receive memory ------------------------------------------------------------------------------

static inline bool tcp_rmem_pressure(const sock *sk)
{
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    // Pressure starts at seven eighths of the buffer: 70000 bytes for an 80000-byte buffer.
    int threshold = rcvbuf - (rcvbuf >> 3);
    return atomic_read(&sk->sk_rmem_alloc) > threshold;
}

static inline bool tcp_epollin_ready(const sock *sk, int target)
{
    const tcp_sock *tp = tcp_sk(sk);
    int avail = int(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->read_seq));
    if (avail <= 0)
        return false;
    // The reader is also woken below its target when no more data may come: memory is tight, or
    // the window left is no larger than one segment. Waiting for the target could otherwise last
    // forever.
    return avail >= target || tcp_rmem_pressure(sk) ||
           (tcp_receive_window(tp) <= inet_csk(sk)->icsk_ack.rcv_mss);
}

void tcp_data_ready(sock *sk)
{
    int lowat = READ_ONCE(sk->sk_rcvlowat);
    if (lowat < 1)
        lowat = 1;
    // A finished stream and memory pressure wake the reader as well, since waiting gains nothing
    // there or keeps memory tied up.
    if (tcp_epollin_ready(sk, lowat) || tcp_under_memory_pressure(sk) || sock_flag(sk, SOCK_DONE))
        sk->sk_data_ready(sk);
}

static void tcp_clamp_window(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    int rmem2 = READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]);
    // The quick-ACK budget is taken away while the socket is over its memory.
    inet_csk(sk)->icsk_ack.quick = 0;
    if (sk->sk_rcvbuf < rmem2 && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_under_memory_pressure(sk) &&
        atomic_long_read(&tcp_charged_pages) < READ_ONCE(sysctl_tcp_mem[0])) {
        int used = atomic_read(&sk->sk_rmem_alloc);
        // The buffer is allowed to grow to what is already in use, up to the configured maximum,
        // if the user has not fixed it and global memory is plentiful.
        WRITE_ONCE(sk->sk_rcvbuf, used < rmem2 ? used : rmem2);
    }
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
        // If that was not enough, the sender is held to two segments until the reader catches up.
        u32 lim = 2u * tp->adv_mss;
        tp->rcv_window_target = tp->window_clamp < lim ? tp->window_clamp : lim;
    }
}

void tcp_adjust_rcv_ssthresh(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 lim = 4u * tp->adv_mss;
    if (tp->rcv_window_target > lim)
        tp->rcv_window_target = lim;
    // Memory reserved for this socket and not yet used can be offered to the peer even under
    // pressure, so it may lift the target above four segments.
    int unused_mem = sk->sk_reserved_mem - atomic_read(&sk->sk_rmem_alloc);
    if (unused_mem > 0) {
        u32 w = u32(tcp_win_from_space(sk, unused_mem));
        if (w > tp->rcv_window_target)
            tp->rcv_window_target = w;
    }
}

static void tcp_sack_reset(tcp_options_received *rx_opt)
{
    rx_opt->dsack = 0;
    rx_opt->num_sacks = 0;
}

bool tcp_prune_ofo_queue(sock *sk, const skbuff *in_skb)
{
    tcp_sock *tp = tcp_sk(sk);
    if (RB_EMPTY_ROOT(&tp->ooo_queue))
        return false;
    // Pruning starts from the highest sequence, the data farthest from being readable, so ooo_last
    // has to be accurate at all times.
    rbtree_node *node = &tp->ooo_last->rbnode;
    int goal = sk->sk_rcvbuf >> 3;
    bool pruned = false;
    do {
        skbuff *skb = skb_rb_entry(node);
        // Buffers below the incoming one are worth more than it is and are kept. Without an
        // incoming buffer there is no such stop.
        if (in_skb && after(TCP_SKB_CB(in_skb)->seq, TCP_SKB_CB(skb)->seq))
            break;
        pruned = true;
        rbtree_node *prev = rb_prev(node);
        rb_erase(node, &tp->ooo_queue);
        goal -= int(skb->truesize);
        tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE);
        tp->ooo_last = skb_rb_entry(prev);
        // Memory is checked after each eighth of the receive buffer has been freed, or when the
        // tree is empty. Freeing in such steps gives later segments some room, so not each of them
        // starts a prune.
        if (!prev || goal <= 0) {
            if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !tcp_under_memory_pressure(sk))
                break;
            goal = sk->sk_rcvbuf >> 3;
        }
        node = prev;
    } while (node);
    if (pruned) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_OFOPRUNED);
        // The blocks may name data that is no longer held, so none is announced any more.
        if (tcp_is_sack(tp))
            tcp_sack_reset(&tp->rx_opts);
    }
    return pruned;
}

static skbuff *tcp_skb_next(skbuff *skb, skbuff_queue *list)
{
    // The list is a ring whose end is the list head itself, so that address is turned into a null
    // pointer. Without a list the buffers are in a tree.
    if (list)
        return skb->next == reinterpret_cast<skbuff *>(list) ? nullptr : skb->next;
    return skb_rb_next(skb);
}

skbuff *tcp_collapse_one(sock *sk, skbuff *skb, skbuff_queue *list, rbtree_root *root)
{
    // The successor has to be read before the buffer is unlinked and freed.
    skbuff *next = tcp_skb_next(skb, list);
    if (list)
        __skb_unlink(skb, list);
    else
        rb_erase(&skb->rbnode, root);
    __kfree_skb(skb);
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPRCVCOLLAPSED);
    return next;
}

static inline bool tcp_skb_readable(const skbuff *skb) { return !skb->unreadable; }

// Copies the bytes from start to end out of loosely filled or overlapping buffers into tightly
// filled ones. Exactly one of list and root is given; tail is the first buffer not to be touched.
// If memory for a copy runs out, what was moved so far stays valid and the rest stays where it
// was.
void tcp_collapse(sock *sk, skbuff_queue *list, rbtree_root *root, skbuff *head, skbuff *tail, u32 start, u32 end)
{
    skbuff *skb = head, *n;
    skbuff_queue tmp;
    bool end_of_skbs = true;

    // Find the first buffer worth collapsing.
    for (; skb && skb != tail;) {
        n = tcp_skb_next(skb, list);
        // Payload the CPU cannot read cannot be copied, so the search starts again behind it.
        if (!tcp_skb_readable(skb)) {
            start = TCP_SKB_CB(skb)->end_seq;
            skb = n;
            continue;
        }
        // Nothing beyond start: already covered.
        if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
            skb = tcp_collapse_one(sk, skb, list, root);
            if (!skb)
                break;
            continue;
        }
        // A buffer is worth copying if its memory would earn more window than it has payload, or
        // if it repeats bytes before start. SYN and FIN buffers are excluded because their flags
        // take up sequence numbers that have no bytes.
        if (!(TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)) &&
            (tcp_win_from_space(sk, int(skb->truesize)) > int(skb->len) || before(TCP_SKB_CB(skb)->seq, start))) {
            end_of_skbs = false;
            break;
        }
        // The ends do not meet, so this buffer and the next overlap; copying removes the repeated
        // part.
        if (n && n != tail && tcp_skb_readable(n) && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(n)->seq) {
            end_of_skbs = false;
            break;
        }
        start = TCP_SKB_CB(skb)->end_seq;
        skb = n;
    }
    if (end_of_skbs || !skb || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
        return;

    // New buffers meant for the tree wait on this list. Their sequence ranges match buffers still
    // in the tree, so they are inserted only after the old ones are out.
    __skb_queue_head_init(&tmp);
    while (before(start, end)) {
        u32 copy = end - start;
        if (copy > TCP_COLLAPSE_BUF)
            copy = TCP_COLLAPSE_BUF;
        skbuff *nskb = alloc_skb(copy, GFP_ATOMIC);
        if (!nskb)
            break;
        memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
        // The control block is copied from the source, but the range starts out empty and grows
        // with each piece copied.
        TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
        if (list)
            __skb_insert(nskb, skb->prev, skb, list);
        else
            __skb_queue_tail(&tmp, nskb);
        skb_set_owner_r(nskb, sk);

        // Copy data, releasing the buffers fully copied.
        while (copy > 0) {
            int offset = int(start - TCP_SKB_CB(skb)->seq);
            int size = int(TCP_SKB_CB(skb)->end_seq - start);
            if (size > 0) {
                if (u32(size) > copy)
                    size = int(copy);
                if (skb_copy_bits(skb, offset, skb_put(nskb, unsigned(size)), size))
                    break;
                TCP_SKB_CB(nskb)->end_seq += u32(size);
                copy -= u32(size);
                start += u32(size);
            }
            // Everything in this buffer has been copied, so it is freed at once and its memory
            // helps the next allocation. The work ends at tail and at buffers that must not be
            // copied.
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                skb = tcp_collapse_one(sk, skb, list, root);
                if (!skb || skb == tail || !tcp_skb_readable(skb) ||
                    (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
                    goto end;
            }
        }
    }
end:
    while ((n = __skb_dequeue(&tmp)))
        tcp_rbtree_insert(root, n);
}

// Collapses the out-of-order tree range by range.
static void tcp_collapse_ofo_queue(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 range_truesize = 0, sum_tiny = 0;
    skbuff *skb = skb_rb_first(&tp->ooo_queue);
    if (!skb) {
        tp->ooo_last = nullptr;
        return;
    }
    u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
    range_truesize = skb->truesize;
    skbuff *head = skb;
    for (;;) {
        skb = skb_rb_next(skb);
        // A range ends at a gap or at the end of the tree.
        if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
            // More than one buffer, or a single one covering a large range, is worth collapsing. A
            // small lone buffer is only added up, and when such buffers exceed an eighth of the
            // receive buffer the pass gives up, as copying them would gain little.
            if (range_truesize != head->truesize || end - start >= TCP_COLLAPSE_BUF) {
                tcp_collapse(sk, nullptr, &tp->ooo_queue, head, skb, start, end);
            } else {
                sum_tiny += range_truesize;
                if (sum_tiny > u32(sk->sk_rcvbuf >> 3))
                    break;
            }
            if (!skb)
                break;
            head = skb;
            start = TCP_SKB_CB(skb)->seq;
            end = TCP_SKB_CB(skb)->end_seq;
            range_truesize = skb->truesize;
        } else {
            range_truesize += skb->truesize;
            if (before(TCP_SKB_CB(skb)->seq, start))
                start = TCP_SKB_CB(skb)->seq;
            if (after(TCP_SKB_CB(skb)->end_seq, end))
                end = TCP_SKB_CB(skb)->end_seq;
        }
    }
    // Collapsing replaced buffers, so the cached pointer to the highest one has to be found again.
    tp->ooo_last = skb_rb_last(&tp->ooo_queue);
}

// Makes room for an incoming buffer; 0 when memory is within the buffer.
static int tcp_prune_queue(sock *sk, const skbuff *in_skb)
{
    tcp_sock *tp = tcp_sk(sk);
    NET_INC_STATS(sock_net(sk), EXT_MIB_PRUNECALLED);
    // The measures go from cheap to costly: adjust the limits, pack the queues tighter, and only
    // then drop out-of-order data. Memory is checked again after each step, and 0 is returned as
    // soon as it fits.
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        tcp_clamp_window(sk);
    else if (tcp_under_memory_pressure(sk))
        tcp_adjust_rcv_ssthresh(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    tcp_collapse_ofo_queue(sk);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        tcp_collapse(sk, &sk->sk_receive_queue, nullptr, skb_peek(&sk->sk_receive_queue), nullptr, tp->read_seq,
                     tp->rcv_nxt);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    tcp_prune_ofo_queue(sk, in_skb);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    NET_INC_STATS(sock_net(sk), EXT_MIB_RCVPRUNED);
    // Nothing helped. Turning header prediction off sends the next segments through the slow path,
    // which checks the window and memory in full.
    tp->predict_word = 0;
    return -1;
}

int tcp_try_rmem_schedule(sock *sk, const skbuff *skb, unsigned int size)
{
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && sk_rmem_schedule(sk, int(size)))
        return 0;
    // Nothing is charged to this socket, so there is nothing to prune, and the shortage lies
    // elsewhere.
    if (!atomic_read(&sk->sk_rmem_alloc))
        return -1;
    if (tcp_prune_queue(sk, skb) < 0)
        return -1;
    // Each round either drops at least one out-of-order buffer or gives up, so the loop ends.
    while (!sk_rmem_schedule(sk, int(size))) {
        if (!tcp_prune_ofo_queue(sk, skb))
            return -1;
    }
    return 0;
}

// ---- window growth and autotuning -------------------------------------------------------------------

static int __tcp_grow_window(const sock *sk, const skbuff *skb, unsigned int skbtruesize)
{
    const tcp_sock *tp = tcp_sk(sk);
    int truesize = tcp_win_from_space(sk, int(skbtruesize)) >> 1;
    int window = tcp_win_from_space(sk, READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2])) >> 1;
    // Both numbers are halved until the window falls below the current target, so a small target
    // accepts more overhead than a large one. With a window of 1000000 and a target of 100000
    // there are four rounds, each with half the cost to compare with skb->len. If no round passes,
    // 0 forbids growth.
    while (u32(window) >= tp->rcv_window_target) {
        if (truesize <= int(skb->len))
            return 2 * inet_csk(sk)->icsk_ack.rcv_mss;
        truesize >>= 1;
        window >>= 1;
    }
    return 0;
}

void tcp_grow_window(sock *sk, const skbuff *skb, bool adjust)
{
    tcp_sock *tp = tcp_sk(sk);
    int free_space = tcp_space(sk);
    int clamp = int(tp->window_clamp) < free_space ? int(tp->window_clamp) : free_space;
    // Growth is limited by both the clamp and the free space. Without room, later arithmetic would
    // work with a negative amount.
    int room = clamp - int(tp->rcv_window_target);
    if (room <= 0)
        return;
    if (tcp_under_memory_pressure(sk)) {
        tcp_adjust_rcv_ssthresh(sk);
        return;
    }
    unsigned int truesize = skb->truesize;
    // The payload lies in fragments, and the linear head held little more than headers. Leaving it
    // out judges the payload's own efficiency.
    if (adjust && !skb_headlen(skb)) {
        unsigned int head = unsigned(skb->end - skb->head);
        if (truesize - head >= skb->len)
            truesize -= head;
    }
    int incr;
    // The payload fills its memory well enough to back the window it earns, so growth is by two
    // segments without a closer look.
    if (tcp_win_from_space(sk, int(truesize)) <= int(skb->len))
        incr = 2 * tp->adv_mss;
    else
        incr = __tcp_grow_window(sk, skb, truesize);
    if (incr) {
        // At least twice the received bytes are added, so the window can keep up with a sender
        // that doubles its rate each round trip.
        if (incr < 2 * int(skb->len))
            incr = 2 * int(skb->len);
        tp->rcv_window_target += u32(incr < room ? incr : room);
        // This makes sure at least one quick ACK is due, so the larger window is announced soon.
        inet_csk(sk)->icsk_ack.quick |= 1;
    }
}

void tcp_rcvbuf_grow(sock *sk, u32 newval)
{
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    u32 oldval = tp->rcv_space;
    tp->rcv_space = newval;
    if (!READ_ONCE(net->ipv4.sysctl_tcp_moderate_rcvbuf) || (sk->sk_userlocks & SOCK_RCVBUF_LOCK))
        return;
    // Twice the bytes used in the last round trip: one part for the data being read and one for
    // the data arriving meanwhile.
    u64 rcvwin = u64(newval) << 1;
    u32 rtt_us = tp->rcv_rtt_us >> 3;
    u32 low = u32(READ_ONCE(net->ipv4.sysctl_tcp_rcvbuf_low_rtt));
    u64 grow;
    // At very short round trips the headroom shrinks with the RTT: 250 us against a limit of 1000
    // adds a quarter. At longer ones it follows the growth since last time: from 100 to 150 the
    // base is 300, the addition 300 * 50 / 100 * 2 = 300, and the total 600.
    if (rtt_us < low)
        grow = low ? rcvwin * rtt_us / low : 0;
    else
        grow = oldval ? (rcvwin * (newval - oldval) / oldval) << 1 : 0;
    rcvwin += grow;
    // Out-of-order data uses buffer although the reader cannot take it yet, so its whole span is
    // added.
    if (!RB_EMPTY_ROOT(&tp->ooo_queue) && tp->ooo_last)
        rcvwin += TCP_SKB_CB(tp->ooo_last)->end_seq - tp->rcv_nxt;
    int rmem2 = READ_ONCE(net->ipv4.sysctl_tcp_rmem[2]);
    u64 cap = rcvwin > 0x7fffffff ? 0x7fffffff : rcvwin;
    int rcvbuf = tcp_space_from_win(sk, int(cap));
    if (rcvbuf > rmem2)
        rcvbuf = rmem2;
    // The buffer only ever grows here, and the window clamp follows it so that the new space can
    // be offered.
    if (rcvbuf > sk->sk_rcvbuf) {
        WRITE_ONCE(sk->sk_rcvbuf, rcvbuf);
        WRITE_ONCE(tp->window_clamp, u32(tcp_win_from_space(sk, rcvbuf)));
    }
}

void tcp_rcv_space_adjust(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_mstamp_refresh(tp);
    if (!tp->rcv_rtt_us)
        return;
    u64 time = tp->mstamp_us - tp->rcv_space_time;
    // At most one adjustment per round trip. rcv_rtt_us holds eight times the value, hence the
    // shift.
    if (time < u64(tp->rcv_rtt_us >> 3))
        return;
    // Bytes the application read in the interval, less what still waits unread. A slow reader lets
    // the queue build up and so gets no larger buffer.
    s32 copied = s32(tp->read_seq - tp->rcv_space_seq);
    copied -= s32(tp->rcv_nxt - tp->read_seq);
    if (copied > 0 && u32(copied) > tp->rcv_space)
        tcp_rcvbuf_grow(sk, u32(copied));
    tp->rcv_space_seq = tp->read_seq;
    tp->rcv_space_time = tp->mstamp_us;
}

void tcp_measure_rcv_mss(sock *sk, const skbuff *skb)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    // The previous small size is remembered, because rcv_mss is lowered only if the same size
    // comes twice in a row.
    const unsigned int lss = icsk->icsk_ack.last_seg_size;
    icsk->icsk_ack.last_seg_size = 0;
    unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
    if (len >= icsk->icsk_ack.rcv_mss) {
        if (len != icsk->icsk_ack.rcv_mss) {
            // How much of a buffer's memory is payload, in 1/256: 1448 bytes in 2304 give 160. The
            // ratio converts between memory and window, so a change of it requires a new clamp.
            u64 val = (u64(skb->len) << 8) / (skb->truesize ? skb->truesize : 1);
            u8 old_ratio = tp->rcv_scaling_ratio;
            tp->rcv_scaling_ratio = u8(val > 255 ? 255 : val ? val : 1);
            if (old_ratio != tp->rcv_scaling_ratio) {
                u32 clamp = u32(tcp_win_from_space(sk, sk->sk_rcvbuf));
                WRITE_ONCE(tp->window_clamp, clamp);
                if (tp->rcv_space > clamp)
                    tp->rcv_space = clamp;
            }
        }
        // The estimate rises at once but not above the MSS this side announced, because a merged
        // buffer can be longer than any real segment.
        icsk->icsk_ack.rcv_mss = u16(len < tp->adv_mss ? len : tp->adv_mss);
        static bool warned;
        if (!warned && len > icsk->icsk_ack.rcv_mss + unsigned(MAX_TCP_OPTION_SPACE)) {
            const net_device *dev = skb->dev;
            if (!dev || len >= dev->mtu) {
                warned = true;
                pr_warn("TCP: %s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
                        dev ? dev->name : "Unknown driver");
            }
        }
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH)
            icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
    } else {
        len += skb->data - skb_transport_header(skb);
        // A shorter segment is a candidate for the real MSS only if it is reasonably large, and
        // below the default MSS only if no flag suggests that it was simply the end of a write.
        if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
            (len >= 88 + sizeof(tcphdr) &&
             !(tcp_hdr_flags(tcp_hdr(skb)) & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_URG | TCPHDR_PSH)))) {
            len -= tp->tcp_header_len;
            icsk->icsk_ack.last_seg_size = u16(len);
            if (len == lss) {
                icsk->icsk_ack.rcv_mss = u16(len);
                return;
            }
        }
        // PUSHED2 records that a small segment came after an earlier push mark, so both bits
        // together mean that it happened at least twice.
        if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
            icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
        icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
    }
}

void tcp_initialize_rcv_mss(sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    // A low first guess is the safe side: tcp_measure_rcv_mss raises it with the first larger
    // segment, while too high a value would delay ACKs. The floor of 88 is applied last and wins
    // over half of a tiny window.
    unsigned int hint = tp->adv_mss < tp->cur_mss ? tp->adv_mss : tp->cur_mss;
    if (hint > tp->rcv_wnd / 2)
        hint = tp->rcv_wnd / 2;
    if (hint > TCP_MSS_DEFAULT)
        hint = TCP_MSS_DEFAULT;
    if (hint < 88)
        hint = 88;
    inet_csk(sk)->icsk_ack.rcv_mss = u16(hint);
}

static void tcp_rcv_rtt_update(tcp_sock *tp, u32 sample, int win_dep)
{
    u32 new_sample, old = tp->rcv_rtt_us;
    u32 m = sample << 3;
    if (old != 0 && m >= old) {
        // A sample above the average is ignored if it came from the time to fill a window, which
        // also contains the sender's pauses, or if unread data remains. A lower one replaces the
        // average at once.
        if (win_dep)
            return;
        if (tp->rcv_nxt != tp->read_seq)
            return;
        // The usual 7/8 smoothing on the eightfold scale: 80000, that is 10 ms, with a sample of
        // 20 ms gives 80000 - 10000 + 20000 = 90000, or 11.25 ms.
        new_sample = old - (old >> 3) + sample;
    } else {
        new_sample = m;
    }
    tp->rcv_rtt_us = new_sample;
}

static void tcp_rcv_rtt_measure(tcp_sock *tp)
{
    if (tp->rcv_rtt_time == 0)
        goto new_measure;
    // Without timestamps the RTT is taken as the time in which one full window arrives. The mark
    // was set one window ahead, and until it is reached there is nothing to measure.
    if (before(tp->rcv_nxt, tp->rcv_rtt_seq))
        return;
    {
        u64 d = tp->mstamp_us - tp->rcv_rtt_time;
        tcp_rcv_rtt_update(tp, u32(d ? d : 1), 1);
    }
new_measure:
    tp->rcv_rtt_seq = tp->rcv_nxt + tp->rcv_wnd;
    tp->rcv_rtt_time = tp->mstamp_us;
}

void tcp_rcv_rtt_measure_ts(sock *sk, const skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    // Several segments may echo the same value; only the first gives a sample, since the later
    // ones would just measure the spacing of the segments.
    if (tp->rx_opts.rcv_tsecr == tp->rcv_rtt_last_ecr)
        return;
    tp->rcv_rtt_last_ecr = tp->rx_opts.rcv_tsecr;
    // A short segment may have waited at the sender for more data, so only full-sized ones are
    // timed.
    if (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss) {
        s32 delta = tcp_rtt_tsopt_us(tp, 0);
        if (delta > 0)
            tcp_rcv_rtt_update(tp, u32(delta), 0);
    }
}

void tcp_incr_quickack(sock *sk, unsigned int max_quickacks)
{
    inet_conn_sock *icsk = inet_csk(sk);
    // Enough quick ACKs for half the window: 65535 bytes at an MSS of 1460 give 22, then limited
    // by max_quickacks. A zero result becomes 2, and an existing larger budget is kept.
    unsigned int quickacks = tcp_sk(sk)->rcv_wnd / (2 * (icsk->icsk_ack.rcv_mss ? icsk->icsk_ack.rcv_mss : 1));
    if (quickacks == 0)
        quickacks = 2;
    if (quickacks > max_quickacks)
        quickacks = max_quickacks;
    if (quickacks > icsk->icsk_ack.quick)
        icsk->icsk_ack.quick = u8(quickacks);
}

void tcp_enter_quickack_mode(sock *sk, unsigned int max_quickacks)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_incr_quickack(sk, max_quickacks);
    // Leaving pingpong mode is needed because tcp_in_quickack_mode ignores the budget while that
    // mode is on.
    icsk->icsk_ack.pingpong = 0;
    icsk->icsk_ack.ato = TCP_ATO_MIN;
}

void tcp_event_data_recv(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    inet_csk_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    tcp_rcv_rtt_measure(tp);
    u32 now = u32(jiffies);
    if (!icsk->icsk_ack.ato) {
        // The first data: start the delayed-ACK engine in quick mode.
        tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
        icsk->icsk_ack.ato = TCP_ATO_MIN;
    } else {
        // The delayed-ACK timeout follows the gap between data segments: short gaps pull it
        // towards its minimum, longer ones up to the timeout are averaged in, and a gap beyond the
        // RTO means the sender probably restarts from a small window and needs quick ACKs.
        int m = int(now - icsk->icsk_ack.lrcvtime);
        if (m <= int(TCP_ATO_MIN / 2)) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
        } else if (m < int(icsk->icsk_ack.ato)) {
            u32 ato = (icsk->icsk_ack.ato >> 1) + u32(m);
            icsk->icsk_ack.ato = ato > icsk->icsk_rto ? icsk->icsk_rto : ato;
        } else if (m > int(icsk->icsk_rto)) {
            tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
        }
    }
    // The time is stored only after the gap to the previous segment has been evaluated.
    icsk->icsk_ack.lrcvtime = now;
    tcp_data_ecn_check(sk, skb);
    // Small segments carry too much overhead to justify a larger window.
    if (skb->len >= 128)
        tcp_grow_window(sk, skb, true);
}

// ---- ACK timing -----------------------------------------------------------------------------------------

void tcp_sack_compress_send_ack(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->compressed_acks)
        return;
    // A result of 1 means the timer was still queued. The socket reference taken when it was
    // started then has to be dropped here.
    if (hrtimer_try_to_cancel(&tp->sack_compress_timer) == 1)
        __sock_put(sk);
    // One of the held-back ACKs is sent now, so only the others were saved.
    NET_ADD_STATS(sock_net(sk), EXT_MIB_TCPACKCOMPRESSED, tp->compressed_acks - 1u);
    tp->compressed_acks = 0;
    tcp_send_ack(sk);
}

// Chooses between an ACK now, a deferred one, a delayed one and a compressed one. ofo_possible is
// 0 on the fast path, where the out-of-order tree is known to be empty.
void __tcp_ack_snd_check(sock *sk, int ofo_possible)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    net *net = sock_net(sk);
    unsigned long rtt, delay;

    // More than one full segment has come in since the window was last announced, and the window
    // can be kept or the reader waits for more. Such an ACK, a quick-ACK budget or an explicit
    // request goes out without delay.
    if ((tp->rcv_nxt - tp->rcv_wnd_base > icsk->icsk_ack.rcv_mss &&
         (tp->rcv_nxt - tp->read_seq < u32(READ_ONCE(sk->sk_rcvlowat)) ||
          __tcp_select_window(sk) >= tp->rcv_wnd)) ||
        tcp_in_quickack_mode(sk) || (icsk->icsk_ack.pending & ICSK_ACK_NOW)) {
        // The socket's owner is working through its backlog and more segments may follow. One ACK
        // after that can stand for all of them.
        if (sock_owned_by_user(sk) && READ_ONCE(net->ipv4.sysctl_tcp_backlog_ack_defer)) {
            set_bit(TCP_ACK_DEFERRED, &tp->tsq_flags);
            return;
        }
        tcp_send_ack(sk);
        return;
    }
    if (!ofo_possible || RB_EMPTY_ROOT(&tp->ooo_queue)) {
        tcp_send_delayed_ack(sk);
        return;
    }
    if (!tcp_is_sack(tp) || tp->compressed_acks >= READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_nr)) {
        tcp_send_ack(sk);
        return;
    }
    if (tp->compressed_rcv_nxt != tp->rcv_nxt) {
        tp->compressed_rcv_nxt = tp->rcv_nxt;
        tp->dup_ack_count = 0;
    }
    // The sender's loss detection may count duplicate ACKs, so the first three after each advance
    // of rcv_nxt are sent one by one; only later ones are compressed.
    if (tp->dup_ack_count < 3) {
        tp->dup_ack_count++;
        tcp_send_ack(sk);
        return;
    }
    tp->compressed_acks++;
    if (hrtimer_is_queued(&tp->sack_compress_timer))
        return;
    // The smaller of the two round-trip estimates is used, and a missing one is ignored. Both are
    // eightfold, which the division below removes.
    rtt = tp->srtt_us;
    if (tp->rcv_rtt_us && (!rtt || tp->rcv_rtt_us < rtt))
        rtt = tp->rcv_rtt_us;
    // A percentage of the RTT in nanoseconds: a stored 800000 is 100 ms, and 5 percent of that
    // gives 5 ms, before the configured upper limit applies.
    delay = (unsigned long)((u64(rtt) * 1000 / 8) * u32(READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_rtt_percent)) / 100);
    if (delay > READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_delay_ns))
        delay = READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_delay_ns);
    // The running timer holds a socket reference; tcp_sack_compress_send_ack returns it when it
    // cancels the timer.
    sock_hold(sk);
    hrtimer_start_range_ns(&tp->sack_compress_timer, ns_to_ktime(delay),
                           READ_ONCE(net->ipv4.sysctl_tcp_comp_sack_slack_ns), HRTIMER_MODE_REL_SOFT);
}

static inline void tcp_ack_snd_check(sock *sk)
{
    if (!inet_csk_ack_scheduled(sk))
        return;
    __tcp_ack_snd_check(sk, 1);
}


// ---- own SACK blocks and D-SACK ------------------------------------------------------------------------

bool tcp_sack_extend(tcp_sack_block *sp, u32 seq, u32 end_seq)
{
    // Blocks that merely touch are joined as well: 100 to 200 and 200 to 300 become 100 to 300.
    // Returns false, with the block unchanged, when there is a gap between them.
    if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
        if (before(seq, sp->start_seq))
            sp->start_seq = seq;
        if (after(end_seq, sp->end_seq))
            sp->end_seq = end_seq;
        return true;
    }
    return false;
}

void tcp_dsack_set(sock *sk, u32 seq, u32 end_seq)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_is_sack(tp) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_dsack)) {
        // The counter tells whether the duplicate lay below rcv_nxt or among the out-of-order
        // data. Only one D-SACK block is kept, and a second call replaces it.
        NET_INC_STATS(sock_net(sk), before(seq, tp->rcv_nxt) ? EXT_MIB_TCPDSACKOLDSENT : EXT_MIB_TCPDSACKOFOSENT);
        tp->rx_opts.dsack = 1;
        tp->dsack_block.start_seq = seq;
        tp->dsack_block.end_seq = end_seq;
    }
}

void tcp_dsack_extend(sock *sk, u32 seq, u32 end_seq)
{
    tcp_sock *tp = tcp_sk(sk);
    // Later duplicates widen the block if they touch it. A range apart from it is left out, as
    // there is just one block to report.
    if (!tp->rx_opts.dsack)
        tcp_dsack_set(sk, seq, end_seq);
    else
        tcp_sack_extend(&tp->dsack_block, seq, end_seq);
}

void tcp_rcv_spurious_retrans(sock *sk, const skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    // In AccECN mode an option sent together with a D-SACK that was lost stops the option.
    if (tcp_ecn_mode_accecn(tp) && tp->accecn_opt_with_dsack && TCP_SKB_CB(skb)->seq == tp->dsack_block.start_seq)
        tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_SEND;
}

void tcp_send_dupack(sock *sk, const skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    // The peer repeated data that was already received, so an earlier ACK was probably lost. Quick
    // ACKs follow, and a D-SACK names the duplicate part, cut off at rcv_nxt where new data
    // begins.
    if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
        if (tcp_is_sack(tp) && READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_dsack)) {
            u32 end_seq = TCP_SKB_CB(skb)->end_seq;
            tcp_rcv_spurious_retrans(sk, skb);
            if (after(end_seq, tp->rcv_nxt))
                end_seq = tp->rcv_nxt;
            tcp_dsack_set(sk, TCP_SKB_CB(skb)->seq, end_seq);
        }
    }
    // The ACK goes out in every case; what comes before only decides what it will contain.
    tcp_send_ack(sk);
}

// Merges the first block with the following ones it now overlaps.
static void tcp_sack_maybe_coalesce(tcp_sock *tp)
{
    tcp_sack_block *sp = &tp->sack_blocks[0];
    tcp_sack_block *swalk = sp + 1;
    for (unsigned int this_sack = 1; this_sack < tp->rx_opts.num_sacks;) {
        if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
            tp->rx_opts.num_sacks--;
            for (unsigned int i = this_sack; i < tp->rx_opts.num_sacks; i++)
                sp[i] = sp[i + 1];
            // Neither index nor pointer moves after a merge, because the next block has just slid
            // into this place.
            continue;
        }
        this_sack++;
        swalk++;
    }
}

static void tcp_sack_new_ofo_skb(sock *sk, u32 seq, u32 end_seq)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_sack_block *sp = &tp->sack_blocks[0];
    unsigned int cur_sacks = tp->rx_opts.num_sacks;
    unsigned int this_sack;
    if (!cur_sacks)
        goto new_sack;
    for (this_sack = 0; this_sack < cur_sacks; this_sack++, sp++) {
        if (tcp_sack_extend(sp, seq, end_seq)) {
            // The matching block is about to move to the front. A held-back ACK is sent first, so
            // the state it stands for is reported before the order changes.
            if (this_sack >= 1)
                tcp_sack_compress_send_ack(sk);
            // The most recent block goes first.
            for (; this_sack > 0; this_sack--, sp--) {
                tcp_sack_block tmp = sp[0];
                sp[0] = sp[-1];
                sp[-1] = tmp;
            }
            // The grown block may now reach its neighbours, which are merged into it.
            if (cur_sacks > 1)
                tcp_sack_maybe_coalesce(tp);
            return;
        }
    }
    if (this_sack >= 1)
        tcp_sack_compress_send_ack(sk);
    // Without room the oldest block is forgotten.
    if (this_sack >= TCP_NUM_SACKS) {
        this_sack--;
        tp->rx_opts.num_sacks--;
        sp--;
    }
    // All blocks move down one place, which frees the first slot for the newest range.
    for (; this_sack > 0; this_sack--, sp--)
        *sp = *(sp - 1);
new_sack:
    sp->start_seq = seq;
    sp->end_seq = end_seq;
    tp->rx_opts.num_sacks++;
}

// Drops the own SACK blocks the in-order data now covers.
static void tcp_sack_remove(tcp_sock *tp)
{
    tcp_sack_block *sp = &tp->sack_blocks[0];
    unsigned int num_sacks = tp->rx_opts.num_sacks;
    // With no out-of-order data left there is nothing a block could describe.
    if (RB_EMPTY_ROOT(&tp->ooo_queue)) {
        tp->rx_opts.num_sacks = 0;
        return;
    }
    for (unsigned int this_sack = 0; this_sack < num_sacks;) {
        // rcv_nxt has reached the start of the block, so the cumulative ACK covers it and the rest
        // moves up.
        if (!before(tp->rcv_nxt, sp->start_seq)) {
            for (unsigned int i = this_sack + 1; i < num_sacks; i++)
                tp->sack_blocks[i - 1] = tp->sack_blocks[i];
            num_sacks--;
            continue;
        }
        this_sack++;
        sp++;
    }
    tp->rx_opts.num_sacks = u8(num_sacks);
}

// ---- receive queues ---------------------------------------------------------------------------------

bool tcp_try_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen)
{
    int delta;
    *fragstolen = false;
    // Only data that continues exactly where the other buffer ends can be joined.
    if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
        return false;
    if (!skb_try_coalesce(to, from, fragstolen, &delta))
        return false;
    // The joined payload enlarges the receiving buffer, so the charge and the socket's forward
    // allocation are corrected by that amount.
    atomic_add(delta, &sk->sk_rmem_alloc);
    sk->sk_forward_alloc -= delta;
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPRCVCOALESCE);
    TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
    TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
    // The flags are combined, so a FIN or PSH on the joined segment is not lost. The newer ACK
    // number and receive time are taken over too.
    TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
    if (TCP_SKB_CB(from)->has_rxtstamp) {
        TCP_SKB_CB(to)->has_rxtstamp = true;
        to->timestamp = from->timestamp;
    }
    return true;
}

bool tcp_ooo_try_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen)
{
    // Both counts are read before joining, with a missing one taken as 1, and the sum is capped at
    // 0xffff.
    unsigned int gso_segs = tcp_skb_pcount(to) ? tcp_skb_pcount(to) : 1;
    unsigned int add = tcp_skb_pcount(from) ? tcp_skb_pcount(from) : 1;
    bool res = tcp_try_coalesce(sk, to, from, fragstolen);
    if (res) {
        u32 segs = gso_segs + add;
        tcp_skb_pcount_set(to, int(segs > 0xffff ? 0xffff : segs));
    }
    return res;
}

static void tcp_rcv_nxt_update(tcp_sock *tp, u32 seq)
{
    u32 delta = seq - tp->rcv_nxt;
    tp->received_bytes += delta;
    WRITE_ONCE(tp->rcv_nxt, seq);
}

// Returns whether the data went into the last queued buffer. The caller then still owns skb and
// must free it with kfree_skb_partial and the fragstolen value; otherwise the queue owns it.
// rcv_nxt advances in both cases.
int tcp_queue_rcv(sock *sk, skbuff *skb, bool *fragstolen)
{
    skbuff *tail = skb_peek_tail(&sk->sk_receive_queue);
    bool eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen);
    tcp_rcv_nxt_update(tcp_sk(sk), TCP_SKB_CB(skb)->end_seq);
    if (!eaten) {
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    return eaten;
}

static void tcp_drop_ooo_skb(sock *sk, skbuff *skb, drop_reason reason) { tcp_drop_reason(sk, skb, reason); }

// Moves what now fits from the out-of-order tree to the receive queue.
static void tcp_ofo_queue(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 dsack_high = tp->rcv_nxt;
    bool fin, fragstolen, eaten;
    rbtree_node *p = rb_first(&tp->ooo_queue);
    while (p) {
        skbuff *skb = skb_rb_entry(p);
        if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        // This part had already arrived in order before the tree was looked at, so it was received
        // twice and is reported as a D-SACK, at most up to the old rcv_nxt.
        if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
            u32 dsack = dsack_high;
            if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
                dsack = TCP_SKB_CB(skb)->end_seq;
            tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
        }
        // The next node is taken before this one is erased from the tree.
        p = rb_next(p);
        rb_erase(&skb->rbnode, &tp->ooo_queue);
        // Nothing in it lies beyond rcv_nxt, so the whole buffer is a duplicate.
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
            tcp_drop_ooo_skb(sk, skb, SKB_DROP_REASON_TCP_OFO_DROP);
            continue;
        }
        skbuff *tail = skb_peek_tail(&sk->sk_receive_queue);
        eaten = tail && tcp_try_coalesce(sk, tail, skb, &fragstolen);
        tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->end_seq);
        fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
        if (!eaten) {
            __skb_queue_tail(&sk->sk_receive_queue, skb);
            // The buffer was already charged while in the tree.
        } else {
            kfree_skb_partial(skb, fragstolen);
        }
        if (fin) {
            tcp_fin(sk);
            // tcp_fin empties the whole tree, so the saved next node is no longer valid. Nothing
            // can follow a FIN anyway.
            break;
        }
    }
    if (RB_EMPTY_ROOT(&tp->ooo_queue))
        tp->ooo_last = nullptr;
}

static void tcp_data_queue_ofo(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    rbtree_node **p, *parent;
    skbuff *skb1;
    u32 seq, end_seq;
    bool fragstolen;

    tcp_data_ecn_check(sk, skb);
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPOFODROP);
        // The reader is woken because only reading can free memory; the segment itself is dropped
        // and has to be sent again.
        sk->sk_data_ready(sk);
        tcp_drop_reason(sk, skb, SKB_DROP_REASON_PROTO_MEM);
        return;
    }
    tcp_measure_rcv_mss(sk, skb);
    // Header prediction assumes an empty out-of-order tree. tcp_fast_path_check turns it on again
    // once the gap is closed.
    tp->predict_word = 0;
    inet_csk_schedule_ack(sk);
    tp->ooo_packets += tcp_skb_pcount(skb) ? tcp_skb_pcount(skb) : 1;
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPOFOQUEUE);
    seq = TCP_SKB_CB(skb)->seq;
    end_seq = TCP_SKB_CB(skb)->end_seq;

    p = &tp->ooo_queue.node;
    if (RB_EMPTY_ROOT(&tp->ooo_queue)) {
        if (tcp_is_sack(tp)) {
            // The first buffer in the tree is also the first SACK block, so no search or merging
            // is needed.
            tp->rx_opts.num_sacks = 1;
            tp->sack_blocks[0].start_seq = seq;
            tp->sack_blocks[0].end_seq = end_seq;
        }
        rb_link_node(&skb->rbnode, nullptr, p);
        rb_insert_color(&skb->rbnode, &tp->ooo_queue);
        tp->ooo_last = skb;
        goto end;
    }

    // The common case: appending after the highest buffer.
    if (tcp_ooo_try_coalesce(sk, tp->ooo_last, skb, &fragstolen)) {
    coalesce_done:
        // The window grows before the buffer is released, while its size can still be read. The
        // null pointer afterwards tells the code at the end that there is nothing left to charge.
        if (tcp_is_sack(tp))
            tcp_grow_window(sk, skb, true);
        kfree_skb_partial(skb, fragstolen);
        skb = nullptr;
        goto add_sack;
    }
    // It starts at or beyond the end of the highest buffer, so it is linked to the right of that
    // one without a search.
    if (!before(seq, TCP_SKB_CB(tp->ooo_last)->end_seq)) {
        parent = &tp->ooo_last->rbnode;
        p = &parent->right;
        goto insert;
    }

    parent = nullptr;
    while (*p) {
        parent = *p;
        skb1 = skb_rb_entry(parent);
        // Entries are ordered by start sequence. Whatever starts earlier goes left; the rest is
        // compared by its end.
        if (before(seq, TCP_SKB_CB(skb1)->seq)) {
            p = &parent->left;
            continue;
        }
        if (before(seq, TCP_SKB_CB(skb1)->end_seq)) {
            if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
                // All its bits are already queued.
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPOFOMERGE);
                tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_OFOMERGE);
                skb = nullptr;
                tcp_dsack_set(sk, seq, end_seq);
                goto add_sack;
            }
            if (after(seq, TCP_SKB_CB(skb1)->seq)) {
                // Partial overlap.
                tcp_dsack_set(sk, seq, TCP_SKB_CB(skb1)->end_seq);
            } else {
                // The new buffer covers skb1 from the same start: replace it.
                rb_replace_node(&skb1->rbnode, &skb->rbnode, &tp->ooo_queue);
                tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPOFOMERGE);
                tcp_drop_reason(sk, skb1, SKB_DROP_REASON_TCP_OFOMERGE);
                goto merge_right;
            }
        } else if (tcp_ooo_try_coalesce(sk, skb1, skb, &fragstolen)) {
            goto coalesce_done;
        }
        // Either there is no overlap, or only the tail of skb1 is repeated, which was noted as a
        // D-SACK. The search goes on to the right.
        p = &parent->right;
    }
insert:
    rb_link_node(&skb->rbnode, parent, p);
    rb_insert_color(&skb->rbnode, &tp->ooo_queue);

merge_right:
    // Remove the following buffers the new one covers.
    while ((skb1 = skb_rb_next(skb)) != nullptr) {
        if (!after(end_seq, TCP_SKB_CB(skb1)->seq))
            break;
        // The last overlapped buffer reaches beyond the new one, so it stays and only the shared
        // part is reported as a duplicate.
        if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
            tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, end_seq);
            break;
        }
        rb_erase(&skb1->rbnode, &tp->ooo_queue);
        tcp_dsack_extend(sk, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPOFOMERGE);
        tcp_drop_reason(sk, skb1, SKB_DROP_REASON_TCP_OFOMERGE);
    }
    // No buffer follows, so the new one is the highest and becomes the shortcut for the next
    // append and for pruning.
    if (!skb1)
        tp->ooo_last = skb;

add_sack:
    if (tcp_is_sack(tp))
        tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
    if (skb) {
        if (tcp_is_sack(tp))
            tcp_grow_window(sk, skb, false);
        // The buffer stays in the tree for now, so spare memory is trimmed before it is charged to
        // the socket.
        skb_condense(skb);
        skb_set_owner_r(skb, sk);
    }
    // The tree's span counts in the buffer size, so it is worked out again with an unchanged
    // per-round amount, which adds no growth of its own beyond the span.
    if (sock_owned_by_user(sk))
        tcp_rcvbuf_grow(sk, tp->rcv_space);
}

static void tcp_data_queue_oow(sock *sk, skbuff *skb, drop_reason reason)
{
    // The segment is dropped, but its sender is out of step, so an ACK showing the current
    // position is made due at once.
    tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
    inet_csk_schedule_ack(sk);
    tcp_drop_reason(sk, skb, reason);
}

// Queues in-order data at rcv_nxt; false when the buffer was dropped.
static bool tcp_data_queue_inorder(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    bool fragstolen = false;
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        // Out of memory: announce the shrunken window at once.
        inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOMEM | ICSK_ACK_NOW | ICSK_ACK_SCHED;
        sk->sk_data_ready(sk);
        // If unread data is queued, the sender can simply try again later. With an empty queue the
        // segment is taken in by force, because otherwise the reader would have nothing to read
        // and no memory would ever be freed.
        if (!skb_queue_empty(&sk->sk_receive_queue) && skb->len) {
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPRCVQDROP);
            tcp_drop_reason(sk, skb, SKB_DROP_REASON_PROTO_MEM);
            return false;
        }
        sk_forced_mem_schedule(sk, int(skb->truesize));
    }
    int eaten = tcp_queue_rcv(sk, skb, &fragstolen);
    if (skb->len)
        tcp_event_data_recv(sk, skb);
    // The FIN is handled after rcv_nxt has moved past it, so an ACK sent by tcp_fin already covers
    // it.
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        tcp_fin(sk);
    if (!RB_EMPTY_ROOT(&tp->ooo_queue)) {
        tcp_ofo_queue(sk);
        // The gap is filled: tell the sender at once.
        if (RB_EMPTY_ROOT(&tp->ooo_queue))
            inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_NOW;
    }
    // rcv_nxt has moved and may have reached the start of some blocks.
    if (tp->rx_opts.num_sacks)
        tcp_sack_remove(tp);
    tcp_fast_path_check(sk);
    // Not before this point: the length and flags of the buffer were still needed above.
    if (eaten > 0)
        kfree_skb_partial(skb, fragstolen);
    if (!sock_flag(sk, SOCK_DEAD))
        tcp_data_ready(sk);
    return true;
}

// Sorts a validated segment by its position: in order, fully old, beyond the window, partly old,
// or ahead of a gap. The buffer is consumed on every path. tcp_urg has to run before, because the
// TCP header is pulled off here.
void tcp_data_queue(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    tcp_skb_cb *cb = TCP_SKB_CB(skb);

    if (cb->seq == cb->end_seq) {
        __kfree_skb(skb);
        return;
    }
    skb_dst_drop(skb);
    skb_pull(skb, tcp_hdr_doff(tcp_hdr(skb)) * 4);
    // A D-SACK describes the current segment alone, so the last one is cleared before this one is
    // judged.
    tp->rx_opts.dsack = 0;

    if (cb->seq == tp->rcv_nxt) {
        if (tcp_receive_window(tp) == 0) {
            // A bare FIN still fits a closed window.
            if (skb->len == 0 && (cb->tcp_flags & TCPHDR_FIN)) {
                tcp_data_queue_inorder(sk, skb);
                return;
            }
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPZEROWINDOWDROP);
            tcp_data_queue_oow(sk, skb, SKB_DROP_REASON_TCP_ZEROWINDOW);
            return;
        }
        tcp_data_queue_inorder(sk, skb);
        return;
    }

    if (!after(cb->end_seq, tp->rcv_nxt)) {
        // A complete duplicate.
        tcp_rcv_spurious_retrans(sk, skb);
        NET_INC_STATS(sock_net(sk), EXT_MIB_DELAYEDACKLOST);
        tcp_dsack_set(sk, cb->seq, cb->end_seq);
        // The peer did not see the ACK for this data, so another one is sent quickly.
        tcp_data_queue_oow(sk, skb, SKB_DROP_REASON_TCP_OLD_DATA);
        return;
    }

    if (!before(cb->seq, tp->rcv_nxt + tcp_receive_window(tp))) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_BEYONDWINDOW);
        tcp_data_queue_oow(sk, skb, SKB_DROP_REASON_TCP_OVERWINDOW);
        return;
    }

    if (before(cb->seq, tp->rcv_nxt)) {
        // A partial duplicate.
        tcp_dsack_set(sk, cb->seq, tp->rcv_nxt);
        if (!tcp_receive_window(tp)) {
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPZEROWINDOWDROP);
            tcp_data_queue_oow(sk, skb, SKB_DROP_REASON_TCP_ZEROWINDOW);
            return;
        }
        // The buffer keeps its old start sequence. Its already received front lies below read_seq
        // or within queued data, and rcv_nxt moves to its end.
        tcp_data_queue_inorder(sk, skb);
        return;
    }

    tcp_data_queue_ofo(sk, skb);
}

// ---- FIN and urgent data -------------------------------------------------------------------------------

void tcp_fin(sock *sk)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_csk_schedule_ack(sk);
    // No more data will be accepted, which readers recognize by the shutdown bit; SOCK_DONE also
    // lets tcp_data_ready wake them without new data.
    WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | RCV_SHUTDOWN);
    sock_set_flag(sk, SOCK_DONE);

    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        // Setting the counter to the threshold turns on pingpong mode: the application will
        // probably answer or close soon, and the ACK can travel with that.
        inet_csk(sk)->icsk_ack.pingpong = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_pingpong_thresh);
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // A retransmitted FIN.
        break;
    case TCP_FIN_WAIT1:
        // Simultaneous close.
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        // Both directions are finished: our FIN was acknowledged before and the peer's has now
        // come.
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
        break;
    }

    // Nothing valid can lie beyond the FIN, so leftover out-of-order data and the SACK blocks for
    // it are dropped.
    skb_rbtree_purge(&tp->ooo_queue);
    tp->ooo_last = nullptr;
    if (tcp_is_sack(tp))
        tcp_sack_reset(&tp->rx_opts);

    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        // With both directions closed the watcher is told of a hang-up, otherwise that there is
        // something to read, namely the end of the stream.
        if (sk->sk_shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN) || sk->sk_state == TCP_CLOSE)
            sk_wake_async_rcu(sk, SOCK_WAKE_WAITD, POLL_HUP);
        else
            sk_wake_async_rcu(sk, SOCK_WAKE_WAITD, POLL_IN);
    }
}

static void tcp_check_urg(sock *sk, const tcphdr *th)
{
    tcp_sock *tp = tcp_sk(sk);
    u32 ptr = be16_to_cpu(th->urg_ptr);
    // By default the pointer is read as naming the byte after the urgent one; with the sysctl set
    // it names the byte itself. A pointer of 1 in a segment at 1000 means byte 1000 or 1001.
    if (ptr && !READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_stdurg))
        ptr--;
    ptr += be32_to_cpu(th->seq);
    // Behind what was read: nothing new.
    if (after(tp->read_seq, ptr))
        return;
    if (before(ptr, tp->rcv_nxt))
        return;
    // The same or an older urgent byte is already known, as every segment repeats the pointer
    // until it is passed.
    if ((tp->urg_state & (TCP_URG_VALID | TCP_URG_NOTYET)) && !after(ptr, tp->urg_seq))
        return;
    sk_send_sigurg(sk);
    if (tp->urg_seq == tp->read_seq && (tp->urg_state & (TCP_URG_VALID | TCP_URG_NOTYET)) &&
        !sock_flag(sk, SOCK_URGINLINE) && tp->read_seq != tp->rcv_nxt) {
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        // The old urgent byte sits at the read position and was not fetched. The new one replaces
        // it, so the reader is moved past it, or it would show up as ordinary data.
        WRITE_ONCE(tp->read_seq, tp->read_seq + 1);
        if (skb && !before(tp->read_seq, TCP_SKB_CB(skb)->end_seq)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
    }
    WRITE_ONCE(tp->urg_state, TCP_URG_NOTYET);
    WRITE_ONCE(tp->urg_seq, ptr);
    // The urgent byte must be picked out of the stream by the slow path, so prediction stays off
    // while it is awaited.
    tp->predict_word = 0;
}

void tcp_urg(sock *sk, skbuff *skb, const tcphdr *th)
{
    tcp_sock *tp = tcp_sk(sk);
    if (tcp_hdr_flags(th) & TCPHDR_URG)
        tcp_check_urg(sk, th);
    if (tp->urg_state == TCP_URG_NOTYET) {
        // The byte's offset from the start of the TCP header, which is still in front of the data.
        // A byte that belongs to a later segment gives an offset beyond skb->len and is waited
        // for.
        u32 ptr = tp->urg_seq - be32_to_cpu(th->seq) + tcp_hdr_doff(th) * 4;
        if (ptr < skb->len) {
            u8 tmp;
            if (skb_copy_bits(skb, int(ptr), &tmp, 1))
                return;
            // The byte itself is kept in the low bits beside the valid mark, so no buffer has to
            // be held for it.
            WRITE_ONCE(tp->urg_state, u16(TCP_URG_VALID | tmp));
            if (!sock_flag(sk, SOCK_DEAD))
                sk->sk_data_ready(sk);
        }
    }
}

// Puts bytes from user space into the receive queue as if the peer had sent them, and moves
// rcv_nxt with them. Returns the number taken, which may be less than asked for, or a negative
// error with nothing queued.
int tcp_send_rcvq(sock *sk, msghdr *msg, size_t size)
{
    if (size == 0)
        return 0;
    tcp_sock *tp = tcp_sk(sk);
    // The bytes go into one linear buffer (at most 17 pages and the remainder).
    size_t data_len = 0;
    if (size > PAGE_SIZE) {
        size_t npages = size / PAGE_SIZE;
        if (npages > 17)
            npages = 17;
        data_len = npages * PAGE_SIZE;
        // The remainder is added to the capped pages. With 4096-byte pages a request of 100000
        // becomes 17 * 4096 + 1696 = 71328, and the caller has to send the rest in another call.
        size = data_len + (size & (PAGE_SIZE - 1));
    }
    skbuff *skb = alloc_skb(unsigned(size), sk->sk_allocation);
    if (!skb)
        return -ENOMEM;
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPRCVQDROP);
        kfree_skb(skb);
        return -ENOMEM;
    }
    if (copy_from_iter(skb_put(skb, unsigned(size)), size, &msg->msg_iter) != size) {
        kfree_skb(skb);
        return -EFAULT;
    }
    // The range continues at rcv_nxt without a gap, as tcp_queue_rcv does no check of its own.
    TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + u32(size);
    TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
    bool fragstolen;
    if (tcp_queue_rcv(sk, skb, &fragstolen))
        kfree_skb_partial(skb, fragstolen);
    return int(size);
}

// ---- the established path ---------------------------------------------------------------------------

static void tcp_csum_error(sock *sk, skbuff *skb)
{
    TCP_INC_STATS(sock_net(sk), TCP_MIB_CSUMERRORS);
    TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
    tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_CSUM);
}

// The main receive path. A segment that matches the predicted header word, arrives in order and
// acknowledges nothing unsent takes a short route for pure ACKs or plain data; anything else goes
// through validation, the full ACK processing, urgent data and the queues. The buffer is consumed
// on every path.
void tcp_rcv_established(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    const tcphdr *th = tcp_hdr(skb);
    unsigned int tcp_header_len = tp->tcp_header_len;
    unsigned int len = skb->len;
    tcp_skb_cb *cb = TCP_SKB_CB(skb);
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;

    tcp_mstamp_refresh(tp);
    tp->rx_opts.saw_timestamp = 0;
    tcp_rx_set_accecn_offset(&tp->rx_opts, 0);

    // Header prediction.
    if ((tcp_flag_word(th) & TCP_HP_BITS) == tp->predict_word && cb->seq == tp->rcv_nxt &&
        !after(cb->ack_seq, tp->snd_nxt)) {
        int flag = 0;
        // The matching word also proves that the data offset is as expected, so the 12 option
        // bytes can be read without another length check.
        if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
            if (!tcp_parse_aligned_timestamp(tp, th))
                goto slow_path;
            // Older than ts_recent: PAWS decides on the slow path.
            if (s32(tp->rx_opts.rcv_tsval - tp->rx_opts.ts_recent) < 0)
                goto slow_path;
        }
        if (len <= tcp_header_len) {
            if (len == tcp_header_len) {
                // ts_recent may be updated only while the last announced window starts at rcv_nxt,
                // so that a segment beyond a delayed ACK does not raise it. The order of values
                // was already checked above.
                if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wnd_base) {
                    if (after(tp->rx_opts.rcv_tsval, tp->rx_opts.ts_recent))
                        flag |= ack_ts_progress;
                    tcp_store_ts_recent(tp);
                }
                tcp_ecn_received_counters(sk, skb, 0);
                tcp_ack(sk, skb, flag);
                __kfree_skb(skb);
                tcp_data_snd_check(sk);
                // This echo is remembered as used, so that the receiver's RTT estimate does not
                // time a later segment with it.
                tp->rcv_rtt_last_ecr = tp->rx_opts.rcv_tsecr;
                return;
            }
            reason = SKB_DROP_REASON_PKT_TOO_SMALL;
            TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
            tcp_drop_reason(sk, skb, reason);
            return;
        } else {
            bool fragstolen = false;
            // The checksum is verified before any state changes; a damaged segment must not move
            // timestamps or sequence numbers.
            if (tcp_checksum_complete(skb)) {
                tcp_csum_error(sk, skb);
                return;
            }
            if (after(cb->end_seq, tp->rcv_nxt + tcp_receive_window(tp)))
                goto validate;
            // The memory already granted to the socket does not cover this buffer. The general
            // path can get more or prune; the header needs no second validation, so that is
            // skipped.
            if (int(skb->truesize) > sk->sk_forward_alloc)
                goto step5;
            if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wnd_base) {
                if (after(tp->rx_opts.rcv_tsval, tp->rx_opts.ts_recent))
                    flag |= ack_ts_progress;
                tcp_store_ts_recent(tp);
            }
            tcp_rcv_rtt_measure_ts(sk, skb);
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPHPHITS);
            // The headers go first, so that only payload is queued or joined to the last buffer.
            skb_pull(skb, tcp_header_len);
            tcp_ecn_received_counters(sk, skb, len - tcp_header_len);
            int eaten = tcp_queue_rcv(sk, skb, &fragstolen);
            tcp_event_data_recv(sk, skb);
            if (cb->ack_seq != tp->snd_una) {
                tcp_ack(sk, skb, flag | ack_data);
                tcp_data_snd_check(sk);
                // tcp_data_snd_check may have sent data that carried the ACK, and then a separate
                // one is not needed.
                if (!inet_csk_ack_scheduled(sk))
                    goto no_ack;
            } else {
                // The segment acknowledges nothing new, but its position must still be recorded as
                // the source of the last window, so that an older segment cannot change it.
                tp->snd_wl1 = cb->seq;
            }
            __tcp_ack_snd_check(sk, 0);
        no_ack:
            // A joined buffer is released only here, because its control block was still read for
            // the ACK number above.
            if (eaten)
                kfree_skb_partial(skb, fragstolen);
            tcp_data_ready(sk);
            return;
        }
    }

slow_path:
    if (len < tcp_hdr_doff(th) * 4 || tcp_checksum_complete(skb)) {
        tcp_csum_error(sk, skb);
        return;
    }
    // Every segment after the handshake carries an ACK unless it is a reset or a SYN. One without
    // any of the three is dropped before it can touch any state.
    if (!(tcp_hdr_flags(th) & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
        tcp_drop_reason(sk, skb, SKB_DROP_REASON_TCP_FLAGS);
        return;
    }
validate:
    if (!tcp_validate_incoming(sk, skb, th, 1))
        return;
step5:
    // Counted only after validation, so that a segment which is not accepted adds nothing to the
    // ECN feedback.
    tcp_ecn_received_counters(sk, skb, len - tcp_hdr_doff(th) * 4);
    {
        // Only an unacceptable ACK, with a negative result, stops here. After an old ACK the data
        // in the segment is still looked at.
        int r = tcp_ack(sk, skb, ack_slowpath | ack_update_ts_recent);
        if (r < 0) {
            tcp_drop_reason(sk, skb, drop_reason(-r));
            return;
        }
    }
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urg(sk, skb, th);
    tcp_data_queue(sk, skb);
    tcp_data_snd_check(sk);
    // Last of all, because data sent just before may already have carried the ACK.
    tcp_ack_snd_check(sk);
}


// ---- connection start ---------------------------------------------------------------------------------

u32 tcp_init_cwnd(const tcp_sock *tp, const dst_entry *dst)
{
    // The route's initial cwnd takes precedence over the default, and the socket's clamp, if set,
    // limits either.
    u32 cwnd = dst ? dst_metric_raw(dst, RTAX_INITCWND) : 0;
    if (!cwnd)
        cwnd = TCP_INIT_CWND;
    return tp->cwnd_clamp && cwnd > tp->cwnd_clamp ? tp->cwnd_clamp : cwnd;
}

void tcp_init_transfer(sock *sk, int bpf_op, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    net *net = sock_net(sk);

    // The order matters: the route is rebuilt before the metrics are read from it, and cwnd is set
    // before congestion control starts and before the send buffer is sized from it.
    tcp_mtup_init(sk);
    if (icsk->icsk_af_ops->rebuild_header)
        icsk->icsk_af_ops->rebuild_header(sk);
    tcp_init_metrics(sk);
    // More than one handshake retransmission that may not be undone: start from one segment.
    if (tp->total_retrans_segs > 1 && tcp_may_undo_syn(tp))
        tcp_snd_cwnd_set(tp, 1);
    else
        tcp_snd_cwnd_set(tp, tcp_init_cwnd(tp, __sk_dst_get(sk)));
    tp->cwnd_stamp = u32(jiffies);
    if (!icsk->icsk_ca_initialized)
        tcp_init_congestion_control(sk);

    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
        tcp_sndbuf_expand(sk);
    tp->rcv_space_seq = tp->read_seq;
    tcp_mstamp_refresh(tp);
    tp->rcv_space_time = tp->mstamp_us;

    int maxwin = tcp_full_space(sk);
    int app_win = READ_ONCE(net->ipv4.sysctl_tcp_app_win);
    if (int(tp->window_clamp) >= maxwin) {
        tp->window_clamp = u32(maxwin);
        if (app_win && maxwin > 4 * tp->adv_mss) {
            int shift = app_win > 31 ? 31 : app_win;
            // The sysctl holds back a share of the window for the application: a shift of 5 on
            // 65536 leaves 63488, but not less than four segments.
            int w = maxwin - (maxwin >> shift);
            tp->window_clamp = u32(w > 4 * tp->adv_mss ? w : 4 * tp->adv_mss);
        }
    }
    // If the clamp still comes within one segment of the whole space, one segment is kept back,
    // though the clamp does not fall below two.
    if (app_win && tp->window_clamp > 2u * tp->adv_mss && int(tp->window_clamp + tp->adv_mss) > maxwin) {
        int w = maxwin - tp->adv_mss;
        tp->window_clamp = u32(w > 2 * tp->adv_mss ? w : 2 * tp->adv_mss);
    }
    if (tp->rcv_window_target > tp->window_clamp)
        tp->rcv_window_target = tp->window_clamp;
    tp->cwnd_stamp = u32(jiffies);
    // Autotuning starts from what the peer may send first: the smaller of target and window, and
    // at most ten segments. tcp_rcv_space_adjust grows the buffer when more than this is read per
    // round trip.
    u32 space = tp->rcv_window_target < tp->rcv_wnd ? tp->rcv_window_target : tp->rcv_wnd;
    u32 ten = 10u * tp->adv_mss;
    tp->rcv_space = space < ten ? space : ten;
}

void tcp_finish_connect(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    icsk->icsk_ack.lrcvtime = u32(jiffies);
    if (skb) {
        if (icsk->icsk_af_ops->sk_rx_dst_set)
            icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
        sk_mark_napi_id(sk, skb);
    }
    tcp_init_transfer(sk, BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB, skb);
    // Nothing has been sent yet, but the idle time is counted from here, so that the first data
    // does not look like sending after a long pause.
    tp->last_send_time = u32(jiffies);
    if (sock_flag(sk, SOCK_KEEPOPEN)) {
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(sk));
    }
    // Without scaling the window from the SYN-ACK equals the one in later headers, so prediction
    // can start now. With scaling those headers hold another number, and the word is built once a
    // window arrives.
    if (!tp->rx_opts.snd_wscale)
        __tcp_fast_path_on(tp, tp->snd_wnd);
    else
        tp->predict_word = 0;
}

static void tcp_sack_opts_clear(tcp_options_received *o)
{
    o->sack_ok = 0;
    o->num_sacks = 0;
    o->dsack = 0;
}

static void tcp_clear_options(tcp_options_received *rx_opt)
{
    rx_opt->timestamps_ok = 0;
    rx_opt->wscale_ok = 0;
    rx_opt->snd_wscale = 0;
    tcp_sack_opts_clear(rx_opt);
}

// ECN of the SYN-ACK answering our SYN.
static void tcp_ecn_rcv_synack(sock *sk, const skbuff *skb, const tcphdr *th, u8 ip_dsfield)
{
    tcp_sock *tp = tcp_sk(sk);
    if (!tcp_ecn_mode_any(tp))
        return;
    u8 ace = tcp_accecn_ace(th);
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    switch (ace) {
    case 0x0:
    case 0x7:
        // None of the three bits is set, or all of them are. Neither is a usable answer, so the
        // connection runs without ECN.
        tcp_ecn_mode_set(tp, 0);
        break;
    case 0x1:
        // ECE alone is the classic answer. A congestion module that refuses to fall back to
        // classic ECN gets none at all.
        if (ca && (ca->flags & TCP_CONG_NO_FALLBACK_RFC3168))
            tcp_ecn_mode_set(tp, 0);
        else
            tcp_ecn_mode_set(tp, TCP_ECN_OK);
        break;
    case 0x5:
        // This value is accepted as AccECN only while the negotiation is still open.
        if (tcp_ecn_mode_pending(tp)) {
            tcp_ecn_rcv_synack_accecn(sk, skb, ip_dsfield);
            if ((ip_dsfield & INET_ECN_MASK) == INET_ECN_CE)
                tp->received_ce_segs++;
        }
        break;
    default:
        tcp_ecn_rcv_synack_accecn(sk, skb, ip_dsfield);
        // If the SYN-ACK itself came with CE it counts as a received mark, unless the echoed code
        // point shows that marks are being altered on the way.
        if ((ip_dsfield & INET_ECN_MASK) == INET_ECN_CE && tcp_accecn_validate_syn_feedback(sk, ace, tp->syn_ect_sent))
            tp->received_ce_segs++;
        break;
    }
}

static void tcp_ecn_rcv_syn(tcp_sock *tp, const tcphdr *th, const skbuff *skb, const sock *sk)
{
    if (tcp_ecn_mode_pending(tp)) {
        u8 ace = tcp_accecn_ace(th);
        // In a SYN, 0 asks for no ECN, and 3, CWR with ECE, asks for classic ECN. Any other value
        // offers AccECN, and the SYN's code point is kept for the reply.
        if (ace && ace != 0x3) {
            tcp_ecn_mode_set(tp, TCP_ACCECN_OK);
            tp->syn_ect_received = tcp_skb_ecn(skb);
            tp->prev_ecnfield = tcp_skb_ecn(skb);
            return;
        }
        tcp_ecn_mode_set(tp, TCP_ECN_OK);
    }
    const tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
    u16 f = tcp_hdr_flags(th);
    // Classic ECN needs both bits in the SYN and a module that accepts it; otherwise ECN is
    // switched off.
    if (tcp_ecn_mode_classic(tp) &&
        (!(f & TCPHDR_ECE) || !(f & TCPHDR_CWR) || (ca && (ca->flags & TCP_CONG_NO_FALLBACK_RFC3168))))
        tcp_ecn_mode_set(tp, 0);
}

// Handles any segment that arrives while our SYN is unanswered. Returns 0 when the buffer was
// consumed and a drop reason when the caller still has it; in that case the options learned from
// it have been undone.
static int tcp_rcv_synsent_state_process(sock *sk, skbuff *skb, const tcphdr *th)
{
    inet_conn_sock *icsk = inet_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    tcp_fastopen_cookie foc = {};
    foc.len = -1;
    // Options are parsed before the segment is known to be valid, so the MSS is saved to be put
    // back if it is rejected.
    int saved_clamp = tp->rx_opts.mss_limit;
    u16 f = tcp_hdr_flags(th);
    drop_reason reason;

    tp->rx_opts.saw_timestamp = 0;
    tcp_mstamp_refresh(tp);
    tcp_parse_options(sock_net(sk), skb, &tp->rx_opts, 0, &foc);
    if (tp->rx_opts.saw_timestamp && tp->rx_opts.rcv_tsecr)
        tp->rx_opts.rcv_tsecr -= tp->ts_offset;

    if (f & TCPHDR_ACK) {
        // An ACK that acknowledges anything but our SYN: reset (RFC 9293 3.10.7.3).
        if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) || after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
            // The other end seems to hold an old connection. If the SYN has not been repeated yet,
            // the timer is shortened so that it is sent again soon after that state is cleared.
            if (icsk->icsk_retransmits == 0) {
                unsigned long when = TCP_TIMEOUT_MIN > tcp_rto_max(sk) ? tcp_rto_max(sk) : TCP_TIMEOUT_MIN;
                tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, when, false);
            }
            reason = SKB_DROP_REASON_TCP_INVALID_ACK_SEQUENCE;
            goto reset_and_undo;
        }
        if (tp->rx_opts.saw_timestamp && tp->rx_opts.rcv_tsecr &&
            !between(tp->rx_opts.rcv_tsecr, tp->first_retrans_time, tcp_time_stamp_ts(tp))) {
            NET_INC_STATS(sock_net(sk), EXT_MIB_PAWSACTIVE);
            reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
            goto reset_and_undo;
        }
        if (f & TCPHDR_RST) {
            // The ACK number was checked above, so this reset really answers our SYN and the
            // connection attempt fails.
            tcp_reset(sk, skb);
            kfree_skb_reason(skb, SKB_DROP_REASON_TCP_RESET);
            return 0;
        }
        if (!(f & TCPHDR_SYN)) {
            reason = SKB_DROP_REASON_TCP_FLAGS;
            goto discard_and_undo;
        }
        // The SYN-ACK.
        tcp_ecn_rcv_synack(sk, skb, th, TCP_SKB_CB(skb)->dsfield);
        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        tcp_try_undo_spurious_syn(sk);
        tcp_ack(sk, skb, ack_slowpath);
        // The peer's SYN takes one sequence number, so the data starts one after it. The window
        // base and edge are set from the same point.
        WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
        tp->rcv_wnd_base = tp->rcv_nxt;
        tp->rcv_wnd_max_edge = tp->rcv_nxt + tp->rcv_wnd;
        tp->snd_wnd = be16_to_cpu(th->window);
        if (!tp->rx_opts.wscale_ok) {
            // Scaling works only if both sides offered it. Without the peer's offer the receive
            // scale is dropped as well, and no window above 65535 can be expressed.
            tp->rx_opts.snd_wscale = tp->rx_opts.rcv_wscale = 0;
            if (tp->window_clamp > 65535)
                tp->window_clamp = 65535;
        }
        if (tp->rx_opts.saw_timestamp) {
            tp->rx_opts.timestamps_ok = 1;
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            // Each segment from now on carries the aligned timestamp option, whose 12 bytes come
            // out of the payload.
            tp->adv_mss -= TCPOLEN_TSTAMP_ALIGNED;
            tcp_store_ts_recent(tp);
        } else {
            tp->tcp_header_len = sizeof(tcphdr);
        }
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
        // By now the sequence numbers, header length and MSS must be final, because the transfer
        // state and the predicted header are derived from them.
        tcp_finish_connect(sk, skb);

        // A Fast Open SYN: cache what the SYN-ACK taught; unacknowledged SYN data goes again.
        bool fastopen_fail = (tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc);
        if (!sock_flag(sk, SOCK_DEAD)) {
            sk->sk_state_change(sk);
            sk_wake_async_rcu(sk, SOCK_WAKE_IO, POLL_OUT);
        }
        if (fastopen_fail) {
            // The data sent with the SYN was not accepted, so it goes out again right away and
            // carries the ACK; a separate one is left out.
            __kfree_skb(skb);
            tcp_data_snd_check(sk);
            return 0;
        }
        if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept || inet_csk_in_pingpong_mode(sk)) {
            // Delay the ACK in the hope of sending it with data.
            inet_csk_schedule_ack(sk);
            tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
            unsigned long when = TCP_DELACK_MAX < tcp_rto_max(sk) ? TCP_DELACK_MAX : tcp_rto_max(sk);
            // The timer guarantees the ACK in case no data follows. Quick-ACK mode is already on
            // for what comes next.
            icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
            icsk->icsk_ack.timeout = jiffies + when;
            sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
            __kfree_skb(skb);
            return 0;
        }
        // In AccECN mode this ACK tells the peer which code point its SYN-ACK arrived with.
        tcp_send_ack_reflect_ect(sk, tcp_ecn_mode_accecn(tp));
        tcp_urg(sk, skb, th);
        __kfree_skb(skb);
        tcp_data_snd_check(sk);
        return 0;
    }

    if (f & TCPHDR_RST) {
        // A reset without an ACK cannot be matched to our SYN, so it is dropped and the attempt
        // goes on.
        reason = SKB_DROP_REASON_TCP_RESET;
        goto discard_and_undo;
    }
    if (tp->rx_opts.ts_recent_stamp && tp->rx_opts.saw_timestamp && tcp_paws_reject(&tp->rx_opts, 0)) {
        reason = SKB_DROP_REASON_TCP_RFC7323_PAWS;
        goto discard_and_undo;
    }
    if (f & TCPHDR_SYN) {
        // Simultaneous open.
        tcp_set_state(sk, TCP_SYN_RECV);
        if (tp->rx_opts.saw_timestamp) {
            tp->rx_opts.timestamps_ok = 1;
            tcp_store_ts_recent(tp);
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            tp->tcp_header_len = sizeof(tcphdr);
        }
        WRITE_ONCE(tp->rcv_nxt, TCP_SKB_CB(skb)->seq + 1);
        WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
        tp->rcv_wnd_base = tp->rcv_nxt;
        tp->rcv_wnd_max_edge = tp->rcv_nxt + tp->rcv_wnd;
        tp->snd_wnd = be16_to_cpu(th->window);
        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        tp->peer_max_window = tp->snd_wnd;
        tcp_ecn_rcv_syn(tp, th, skb, sk);
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tcp_send_synack(sk);
        __kfree_skb(skb);
        return 0;
    }
    reason = SKB_DROP_REASON_TCP_FLAGS;

discard_and_undo:
    // Whatever the rejected segment offered must not influence the answer to a later one, so the
    // options go back to none and the MSS to its saved value.
    tcp_clear_options(&tp->rx_opts);
    tp->rx_opts.mss_limit = u16(saved_clamp);
    tcp_drop_reason(sk, skb, reason);
    return 0;

reset_and_undo:
    tcp_clear_options(&tp->rx_opts);
    tp->rx_opts.mss_limit = u16(saved_clamp);
    return int(reason);
}

// ---- the state machine outside ESTABLISHED -------------------------------------------------------------

int tcp_rcv_state_process(sock *sk, skbuff *skb)
{
    tcp_sock *tp = tcp_sk(sk);
    inet_conn_sock *icsk = inet_csk(sk);
    const tcphdr *th = tcp_hdr(skb);
    u16 f = tcp_hdr_flags(th);
    drop_reason reason;
    request_sock *req;
    bool queued = false;

    switch (sk->sk_state) {
    case TCP_CLOSE:
        reason = SKB_DROP_REASON_TCP_CLOSE;
        goto discard;
    case TCP_LISTEN:
        // A listener has sent nothing that could be acknowledged; the reason is handed back and
        // the buffer stays with the caller.
        if (f & TCPHDR_ACK)
            return int(SKB_DROP_REASON_TCP_FLAGS);
        if (f & TCPHDR_RST) {
            reason = SKB_DROP_REASON_TCP_RESET;
            goto discard;
        }
        if (f & TCPHDR_SYN) {
            if (f & TCPHDR_FIN) {
                reason = SKB_DROP_REASON_TCP_FLAGS;
                goto discard;
            }
            local_bh_disable();
            // The request handler expects bottom halves to be off, and this code may also run in
            // process context.
            icsk->icsk_af_ops->conn_request(sk, skb);
            local_bh_enable();
            consume_skb(skb);
            return 0;
        }
        reason = SKB_DROP_REASON_TCP_FLAGS;
        goto discard;
    case TCP_SYN_SENT:
        return tcp_rcv_synsent_state_process(sk, skb, th);
    default:
        break;
    }

    tcp_mstamp_refresh(tp);
    tp->rx_opts.saw_timestamp = 0;
    req = tp->fastopen_request_sock;
    if (req) {
        bool req_stolen;
        drop_reason r = SKB_DROP_REASON_TCP_FASTOPEN;
        // While a Fast Open child still has its request, the segment has to pass the request's
        // checks first.
        if (!tcp_check_req(sk, skb, req, true, &req_stolen, &r)) {
            reason = r;
            goto discard;
        }
    }
    if (!(f & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
        reason = SKB_DROP_REASON_TCP_FLAGS;
        goto discard;
    }
    if (!tcp_validate_incoming(sk, skb, th, 0))
        return 0;

    {
        // Challenge ACKs are suppressed here because the reaction depends on the state: in
        // SYN_RECV the reason is returned, in the others the challenge is sent below.
        int acceptable = tcp_ack(sk, skb, ack_slowpath | ack_update_ts_recent | ack_no_challenge);
        if (acceptable <= 0) {
            // The handshake is completed only by an acceptable ACK, so an old one also ends here.
            // In the later states a result of 0 goes on, as the segment may still bring data.
            if (sk->sk_state == TCP_SYN_RECV)
                return acceptable ? -acceptable : int(SKB_DROP_REASON_TCP_OLD_ACK);
            if (acceptable < 0) {
                tcp_send_challenge_ack(sk, false);
                reason = drop_reason(-acceptable);
                goto discard;
            }
        }
    }

    switch (sk->sk_state) {
    case TCP_SYN_RECV:
        // No buffer of the retransmit queue stands for the SYN-ACK of a passive open, so its
        // delivery is counted by hand.
        tp->delivered_segs++; // the SYN-ACK
        if (!tp->srtt_us)
            tcp_synack_rtt_meas(sk, req);
        if (tp->rx_opts.timestamps_ok)
            tp->adv_mss -= TCPOLEN_TSTAMP_ALIGNED;
        if (req) {
            // A passive Fast Open child completes here: its request is no longer needed.
            tcp_rcv_synrecv_state_fastopen(sk);
        } else {
            tcp_try_undo_spurious_syn(sk);
            tp->first_retrans_time = 0;
            tcp_init_transfer(sk, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB, skb);
            WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
        }
        // The transfer state has been set up before this, so that whoever sees ESTABLISHED finds a
        // socket ready to use; the wakeups come after it.
        tcp_set_state(sk, TCP_ESTABLISHED);
        sk->sk_state_change(sk);
        if (sk->sk_socket)
            sk_wake_async_rcu(sk, SOCK_WAKE_IO, POLL_OUT);
        // The window is now scaled, unlike the one in the SYN. These values must be in place
        // before tcp_fast_path_on builds the prediction from them.
        tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
        tp->snd_wnd = u32(be16_to_cpu(th->window)) << tp->rx_opts.snd_wscale;
        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        if (!(icsk->icsk_ca_ops && icsk->icsk_ca_ops->cong_control))
            tcp_update_pacing_rate(sk);
        tp->last_send_time = u32(jiffies);
        tcp_initialize_rcv_mss(sk);
        tcp_fast_path_on(tp);
        // The application shut down sending before the handshake was complete, and the FIN can go
        // out only now.
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            tcp_shutdown(sk, SEND_SHUTDOWN);
        break;

    case TCP_FIN_WAIT1: {
        if (req)
            tcp_rcv_synrecv_state_fastopen(sk);
        // Our FIN is the last thing in the write queue. Until snd_una reaches its end the FIN is
        // not acknowledged and the state stays.
        if (tp->snd_una != tp->write_end_seq)
            break;
        tcp_set_state(sk, TCP_FIN_WAIT2);
        WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | SEND_SHUTDOWN);
        WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
        if (!sock_flag(sk, SOCK_DEAD)) {
            sk->sk_state_change(sk);
            // A process still holds the socket and is told of the change; the cases below concern
            // orphans only.
            break;
        }
        // A negative time asks for no waiting in FIN_WAIT2 at all, so the socket ends here.
        if (READ_ONCE(tp->fin_wait2_time) < 0) {
            tcp_done(sk);
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONDATA);
            return int(SKB_DROP_REASON_TCP_ABORT_ON_DATA);
        }
        // New data came for a socket nobody can read any more. The FIN's own sequence number is
        // subtracted, as it is not data.
        if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
            after(TCP_SKB_CB(skb)->end_seq - ((f & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
            tcp_done(sk);
            NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONDATA);
            return int(SKB_DROP_REASON_TCP_ABORT_ON_DATA);
        }
        int tmo = tcp_fin_time(sk);
        // A long wait is split: this socket stays for the part above TCP_TIMEWAIT_LEN. A shorter
        // one is handed to the small time-wait structure right away, unless a FIN in this segment
        // or a user still needs the full socket.
        if (tmo > int(TCP_TIMEWAIT_LEN)) {
            inet_csk_reset_keepalive_timer(sk, unsigned(tmo) - TCP_TIMEWAIT_LEN);
        } else if ((f & TCPHDR_FIN) || sock_owned_by_user(sk)) {
            // A FIN still has to be processed by this sock.
            inet_csk_reset_keepalive_timer(sk, unsigned(tmo));
        } else {
            tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
            consume_skb(skb);
            return 0;
        }
        break;
    }

    case TCP_CLOSING:
        // Both FINs have now been acknowledged, so only the time-wait phase is left.
        if (tp->snd_una == tp->write_end_seq) {
            tcp_time_wait(sk, TCP_TIME_WAIT, 0);
            consume_skb(skb);
            return 0;
        }
        break;

    case TCP_LAST_ACK:
        if (tp->snd_una == tp->write_end_seq) {
            // The connection's measurements are saved before the socket goes away, so later
            // connections can start from them.
            tcp_update_metrics(sk);
            tcp_done(sk);
            consume_skb(skb);
            return 0;
        }
        break;
    }

    // Urgent data and the data itself.
    tcp_urg(sk, skb, th);
    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // The peer has already sent its FIN, so there can be no new data. Only a segment starting
        // below rcv_nxt goes on, to be recognized as a duplicate and acknowledged.
        if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
            break;
        fallthrough;
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // The user closed the receive side: data beyond rcv_nxt is answered with a reset.
        if (sk->sk_shutdown & RCV_SHUTDOWN) {
            // Data that nobody will read must not be acknowledged as if it had been delivered, so
            // the connection is reset and the reason returned with the buffer.
            if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
                after(TCP_SKB_CB(skb)->end_seq - ((f & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
                NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTONDATA);
                tcp_reset(sk, skb);
                return int(SKB_DROP_REASON_TCP_ABORT_ON_DATA);
            }
        }
        fallthrough;
    case TCP_ESTABLISHED:
        tcp_data_queue(sk, skb);
        queued = true;
        break;
    }

    // The segment may have ended the connection, and a closed socket sends nothing.
    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    // tcp_data_queue took the buffer if it was called; otherwise it is released here as normally
    // used, not as a drop.
    if (!queued)
        consume_skb(skb);
    return 0;

discard:
    tcp_drop_reason(sk, skb, reason);
    return 0;
}

// ---- passive open ----------------------------------------------------------------------------------------

bool tcp_syn_flood_action(const sock *sk, const char *proto)
{
    NET_INC_STATS(sock_net(sk), EXT_MIB_TCPREQQFULLDROP);
    request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    // The warning is given once per listener (the Fast Open queue length's sign bit marks it).
    if (!(queue->fastopenq_max_qlen & 0x40000000)) {
        queue->fastopenq_max_qlen |= 0x40000000;
        if (net_ratelimit())
            pr_info("TCP: %s: Possible SYN flooding on port %pI4:%u. %s.\n", proto, &sk->__sk_common.skc_rcv_saddr,
                    unsigned(sk->__sk_common.skc_num), "Dropping request");
    }
    // False tells the caller to drop the request; no other way of answering is offered here.
    return false;
}

u16 tcp_get_syncookie_mss(const reqsk_ops *rsk_ops, const tcp_request_sock_ops *af_ops, sock *sk, const tcphdr *th)
{
    // The result is 0 in every case, so no MSS for a cookie is handed out. The call only leaves a
    // record when the queue is over its limit.
    if (inet_csk_reqsk_queue_len(sk) > int(READ_ONCE(sk->sk_max_ack_backlog)))
        tcp_syn_flood_action(sk, rsk_ops->slab_name);
    return 0;
}

static void tcp_openreq_init(request_sock *req, const tcp_options_received *rx_opt, skbuff *skb, const sock *sk)
{
    tcp_request_sock *treq = tcp_rsk(req);
    req->req_rcv_wnd = 0;
    req->ir_tos = TCP_SKB_CB(skb)->dsfield;
    treq->rcv_isn = TCP_SKB_CB(skb)->seq;
    // The SYN takes one sequence number, so the first byte expected from the peer lies one after
    // its initial number.
    treq->req_rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    treq->snt_synack_us = 0;
    treq->snt_tsval_first = 0;
    treq->req_last_oow_ack_time = 0;
    treq->accecn_ok = 0;
    treq->req_syn_ect_rcv = 0;
    treq->req_syn_ect_sent = 0;
    treq->req_saw_accecn_option = 0;
    treq->req_accecn_fail_mode = 0;
    req->mss = rx_opt->mss_limit;
    // The SYN's timestamp is kept to be echoed and for later PAWS checks; 0 stands for none.
    req->ts_recent = rx_opt->saw_timestamp ? rx_opt->rcv_tsval : 0;
    req->req_tstamp_ok = rx_opt->timestamps_ok;
    req->req_sack_ok = rx_opt->sack_ok ? 1 : 0;
    req->req_wscale_ok = rx_opt->wscale_ok;
    req->req_snd_wscale = rx_opt->snd_wscale;
    req->req_acked = 0;
    req->req_ecn_ok = 0;
    ir_rmt_port(req) = tcp_hdr(skb)->source.raw;
    ir_num(req) = be16_to_cpu(tcp_hdr(skb)->dest);
    req->ir_mark = sk->sk_mark;
    req->no_srccheck = inet_test_bit(inet_sk(sk), INET_FLAGS_TRANSPARENT);
    ir_iif(req) = skb->iif;
}

static void tcp_ecn_create_request(request_sock *req, const skbuff *skb, const sock *listen_sk, const dst_entry *dst)
{
    const tcphdr *th = tcp_hdr(skb);
    const net *net = sock_net(listen_sk);
    u16 f = tcp_hdr_flags(th);
    u8 ace = tcp_accecn_ace(th);
    const tcp_congestion_ops *ca = inet_csk(listen_sk)->icsk_ca_ops;
    u8 sysctl = READ_ONCE(net->ipv4.sysctl_tcp_ecn);
    // As in tcp_ecn_rcv_syn, any value other than 0 and 3 offers AccECN. It is taken if the sysctl
    // is high enough or the congestion module requires it, and the SYN's code point is stored to
    // be reflected.
    if (ace && ace != 0x3 && (sysctl >= 3 || (ca && (ca->flags & TCP_CONG_NEEDS_ACCECN)))) {
        req->req_ecn_ok = 1;
        tcp_rsk(req)->accecn_ok = 1;
        tcp_rsk(req)->req_syn_ect_rcv = TCP_SKB_CB(skb)->dsfield & INET_ECN_MASK;
        return;
    }
    // The classic request sets both ECE and CWR; with one of them missing ECN is not used.
    if ((f & (TCPHDR_ECE | TCPHDR_CWR)) != (TCPHDR_ECE | TCPHDR_CWR))
        return;
    bool ect = (TCP_SKB_CB(skb)->dsfield & INET_ECN_MASK) != INET_ECN_NOT_ECT;
    bool reserved = (be16_to_cpu(th->doff_flags) & 0x0e00) || (f & TCPHDR_AE);
    bool ecn_ok = sysctl || tcp_dst_feature(dst, RTAX_FEATURE_ECN);
    // A classic SYN should not itself be ECT-marked. One that is gets ECN only if reserved bits
    // point to a newer extension, or if the module needs ECN in any case.
    if (((!ect || reserved) && ecn_ok) || (ca && (ca->flags & TCP_CONG_NEEDS_ECN)))
        req->req_ecn_ok = 1;
}

void tcp_openreq_init_rwin(request_sock *req, const sock *sk_listener, const dst_entry *dst)
{
    const tcp_sock *tp = tcp_sk(sk_listener);
    int full_space = tcp_full_space(sk_listener);
    u32 mss = dst ? dst_metric_raw(dst, RTAX_ADVMSS) : 0;
    if (!mss)
        mss = TCP_MSS_DEFAULT;
    if (tp->rx_opts.user_mss && mss > tp->rx_opts.user_mss)
        mss = tp->rx_opts.user_mss;
    u32 window_clamp = READ_ONCE(tp->window_clamp);
    // The listener's clamp comes first, then the route's window metric. If the user fixed the
    // buffer size, the clamp may not exceed what that buffer can hold, and an unset clamp takes
    // that value.
    req->req_window_clamp = window_clamp ? window_clamp : tcp_dst_metric(dst, RTAX_WINDOW);
    if ((sk_listener->sk_userlocks & SOCK_RCVBUF_LOCK) &&
        (req->req_window_clamp > u32(full_space) || req->req_window_clamp == 0))
        req->req_window_clamp = u32(full_space);
    u32 rcv_wnd = 0, clamp = req->req_window_clamp;
    u8 rcv_wscale = 0;
    // The window is chosen in units of the real payload size, so the timestamp bytes are
    // subtracted when the option was agreed.
    tcp_select_initial_window(sk_listener, full_space, mss - (req->req_tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
                              &rcv_wnd, &clamp, req->req_wscale_ok, &rcv_wscale, tcp_dst_metric(dst, RTAX_INITRWND));
    req->req_rcv_wnd = rcv_wnd;
    req->req_window_clamp = clamp;
    req->req_rcv_wscale = rcv_wscale & 0xf;
}

// Keeps the SYN's headers on the request when the listener asked for them (TCP_SAVE_SYN): the
// network and TCP headers, and in mode 2 the link-layer header too.  The child inherits them
// and TCP_SAVED_SYN reads them once.
static void tcp_reqsk_record_syn(const sock *sk, request_sock *req, const skbuff *skb)
{
    u8 mode = tcp_sk(sk)->syn_save_mode;
    // Nothing was asked for, or the headers are already stored, and a second copy would leak the
    // first.
    if (!mode || req->saved_syn)
        return;
    u32 mac_hdrlen = 0;
    if (mode == 2 && skb_mac_header_was_set(skb))
        mac_hdrlen = u32(skb_network_header(skb) - skb_mac_header(skb));
    u32 network_hdrlen = u32(skb_transport_header(skb) - skb_network_header(skb));
    u32 tcp_hdrlen = tcp_hdr_doff(tcp_hdr(skb)) * 4;
    u32 len = mac_hdrlen + network_hdrlen + tcp_hdrlen;
    // The three lengths and the bytes share one allocation. If it fails the connection goes on
    // without the copy, as this is only information for the application.
    auto *syn = static_cast<saved_syn *>(kmalloc(sizeof(saved_syn) + len, GFP_ATOMIC));
    if (!syn)
        return;
    syn->mac_hdrlen = mac_hdrlen;
    syn->network_hdrlen = network_hdrlen;
    syn->tcp_hdrlen = tcp_hdrlen;
    // The headers lie one after another in the buffer, so a single copy starting at the link-layer
    // header, or at the network header if that length is 0, takes all of them.
    memcpy(syn->data, skb_network_header(skb) - mac_hdrlen, len);
    req->saved_syn = syn;
}

// Turns a SYN to a listener into a request, and with a valid Fast Open cookie directly into a
// child socket. The steps build on each other: options, route, timestamps and initial sequence
// number, ECN, window, then the answer. Returns 0 on every path; the caller frees the SYN.
int tcp_conn_request(const reqsk_ops *rsk_ops, const tcp_request_sock_ops *af_ops, sock *sk, skbuff *skb)
{
    tcp_fastopen_cookie foc = {};
    foc.len = -1;
    tcp_options_received tmp_opt = {};
    tcp_sock *tp = tcp_sk(sk);
    net *net = sock_net(sk);
    dst_entry *dst = nullptr;
    flowi4 fl = {};
    u32 isn = tcp_skb_tw_isn(skb);
    u32 tsoff = 0;

    // An ISN handed over by a time-wait sock skips the request-queue limit.
    if (!isn && inet_csk_reqsk_queue_len(sk) > int(READ_ONCE(sk->sk_max_ack_backlog))) {
        if (!tcp_syn_flood_action(sk, rsk_ops->slab_name))
            goto drop;
    }
    // With no room in the accept queue a finished handshake could not be handed over, so it is not
    // started.
    if (sk_acceptq_is_full(sk)) {
        NET_INC_STATS(net, EXT_MIB_LISTENOVERFLOWS);
        goto drop;
    }

    {
        request_sock *req = inet_reqsk_alloc(rsk_ops, sk, true);
        if (!req)
            goto drop;
        tcp_rsk(req)->af_ops = af_ops;
        tcp_rsk(req)->req_ts_offset = 0;
        tcp_rsk(req)->req_usec_timestamps = 0;

        // The protocol's default MSS is preset, so it stays in force when the SYN has no MSS
        // option.
        tmp_opt.mss_limit = af_ops->mss_clamp;
        tmp_opt.user_mss = tp->rx_opts.user_mss;
        tcp_parse_options(net, skb, &tmp_opt, 0, &foc);
        // On a SYN, seeing the option means agreeing to it, as the parser has already looked at
        // the sysctl.
        tmp_opt.timestamps_ok = tmp_opt.saw_timestamp;
        tcp_openreq_init(req, &tmp_opt, skb, sk);
        inet_assign_bit(reinterpret_cast<inet_sock *>(req), INET_FLAGS_TRANSPARENT,
                        inet_test_bit(inet_sk(sk), INET_FLAGS_TRANSPARENT));

        dst = af_ops->route_req(sk, skb, &fl, req);
        if (!dst)
            goto drop_and_free_req;

        if (tmp_opt.timestamps_ok) {
            tcp_rsk(req)->req_usec_timestamps = tcp_dst_feature(dst, RTAX_FEATURE_TCP_USEC_TS);
            // A sequence number from a time-wait socket is kept, because it was chosen to follow
            // the old connection. The function is then called just for the timestamp offset.
            if (!isn)
                isn = af_ops->init_seq_and_ts_off(net, skb, &tsoff);
            else
                af_ops->init_seq_and_ts_off(net, skb, &tsoff);
            tcp_rsk(req)->req_ts_offset = tsoff;
        }
        if (!isn) {
            u32 dummy;
            isn = af_ops->init_seq_and_ts_off(net, skb, &dummy);
        }
        tcp_ecn_create_request(req, skb, sk, dst);

        tcp_rsk(req)->snt_isn = isn;
        {
            u32 h;
            do {
                // 0 is drawn again, so the stored hash is non-zero.
                h = get_random_u32();
            } while (!h);
            tcp_rsk(req)->req_txhash = h;
        }
        tcp_openreq_init_rwin(req, sk, dst);
        req->__req_common.skc_tx_queue_mapping = NO_QUEUE_MAPPING;
        // The headers are saved before a child can be created, so that it can inherit them.
        tcp_reqsk_record_syn(sk, req, skb);

        // A SYN with data and a valid cookie makes the child at once.
        if (sock *fastopen_sk = tcp_try_fastopen(sk, skb, req, &foc, dst)) {
            // The SYN-ACK goes out before the child is queued for accept. The child comes back
            // locked and with a reference, which is why each way out below unlocks it and drops
            // that reference.
            af_ops->send_synack(fastopen_sk, dst, &fl, req, &foc, TCP_SYNACK_FASTOPEN, skb);
            if (!inet_csk_reqsk_queue_add(sk, req, fastopen_sk)) {
                // The accept queue refused the child, so its tie to the request is undone before
                // both are released.
                reqsk_fastopen_remove(fastopen_sk, req, false);
                bh_unlock_sock(fastopen_sk);
                sock_put(fastopen_sk);
                goto drop_and_free_req;
            }
            sk->sk_data_ready(sk);
            bh_unlock_sock(fastopen_sk);
            sock_put(fastopen_sk);
            reqsk_put(req);
            return 0;
        }
        // No Fast Open child: the request waits in the established table.
        tcp_rsk(req)->tfo_listener = 0;
        req->timeout = TCP_TIMEOUT_INIT;
        // The request could not be added to the table, so no SYN-ACK is sent for it and its route
        // is released. This is not counted as a listen drop.
        if (!inet_csk_reqsk_queue_hash_add(sk, req)) {
            reqsk_put(req);
            dst_release(dst);
            return 0;
        }
        af_ops->send_synack(sk, dst, &fl, req, &foc, TCP_SYNACK_NORMAL, skb);
        // The table keeps its own reference to the request; this drops the one from the
        // allocation.
        reqsk_put(req);
        return 0;

    drop_and_free_req:
        // The request was not made visible to anyone yet, or has been withdrawn again, so it can
        // be freed directly without counting references.
        __reqsk_free(req);
    }
drop:
    tcp_listendrop(sk);
    return 0;
}

} // namespace vorel

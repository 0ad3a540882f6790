// TCP segments as they arrive: option parsing, validation (PAWS, the window, challenge ACKs),
// ECN feedback, acknowledgment processing with RTT estimation and the delivery rate, the
// handshake with request socks and children, the state machine of closing connections and
// time-wait, the established receive path with the out-of-order queue, receive memory, window
// growth and ACK scheduling (net/ipv4/tcp_input.cpp, net/ipv4/tcp_minisocks.cpp); the end of
// connections: close, shutdown, disconnect and abort (net/ipv4/tcp.cpp); the IPv4 side of the
// passive open (net/ipv4/tcp_ipv4.cpp); and the loss-recovery interface the ACK path calls
// (net/ipv4/tcp_recovery.cpp).
#pragma once

#include <vorel/ip_fib.h>
#include <vorel/request_sock.h>
#include <vorel/skbuff.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;
struct flowi4;
struct net;
struct msghdr;
struct tw_sock;

// ---- drop reasons of TCP --------------------------------------------------------------------

constexpr drop_reason SKB_DROP_REASON_TCP_CSUM = 10,
                      SKB_DROP_REASON_TCP_FLAGS = 30, SKB_DROP_REASON_TCP_ABORT_ON_DATA = 31,
                      SKB_DROP_REASON_TCP_ZEROWINDOW = 32, SKB_DROP_REASON_TCP_OLD_DATA = 33,
                      SKB_DROP_REASON_TCP_OVERWINDOW = 34, SKB_DROP_REASON_TCP_OFOMERGE = 35,
                      SKB_DROP_REASON_TCP_RFC7323_PAWS = 36, SKB_DROP_REASON_TCP_RFC7323_PAWS_ACK = 37,
                      SKB_DROP_REASON_TCP_RFC7323_TW_PAWS = 38, SKB_DROP_REASON_TCP_RFC7323_TSECR = 39,
                      SKB_DROP_REASON_TCP_LISTEN_OVERFLOW = 40, SKB_DROP_REASON_TCP_OLD_SEQUENCE = 41,
                      SKB_DROP_REASON_TCP_INVALID_SEQUENCE = 42, SKB_DROP_REASON_TCP_INVALID_END_SEQUENCE = 43,
                      SKB_DROP_REASON_TCP_INVALID_ACK_SEQUENCE = 44, SKB_DROP_REASON_TCP_RESET = 45,
                      SKB_DROP_REASON_TCP_INVALID_SYN = 46, SKB_DROP_REASON_TCP_CLOSE = 47,
                      SKB_DROP_REASON_TCP_FASTOPEN = 48, SKB_DROP_REASON_TCP_OLD_ACK = 49,
                      SKB_DROP_REASON_TCP_TOO_OLD_ACK = 50, SKB_DROP_REASON_TCP_ACK_UNSENT_DATA = 51,
                      SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE = 52, SKB_DROP_REASON_TCP_OFO_DROP = 53,
                      SKB_DROP_REASON_TCP_MINTTL = 95;

// ---- the ACK flags (tcp_ack) -------------------------------------------------------------------

constexpr int ack_data = 0x00001, ack_win_update = 0x00002, ack_data_acked = 0x00004,
              ack_retrans_data_acked = 0x00008, ack_syn_acked = 0x00010, ack_data_sacked = 0x00020,
              ack_ece = 0x00040, ack_lost_retrans = 0x00080, ack_slowpath = 0x00100,
              ack_orig_sack_acked = 0x00200, ack_snd_una_advanced = 0x00400, ack_dsacking = 0x00800,
              ack_set_xmit_timer = 0x01000, ack_sack_reneging = 0x02000, ack_update_ts_recent = 0x04000,
              ack_no_challenge = 0x08000, ack_maybe_delayed = 0x10000, ack_dsack_tlp = 0x20000,
              ack_ts_progress = 0x40000;
// Groups of ACK flags.
constexpr int ack_acked = ack_data_acked | ack_syn_acked;
constexpr int ack_not_dup = ack_data | ack_win_update | ack_acked;
constexpr int ack_ca_alert = ack_data_sacked | ack_ece | ack_dsacking;
constexpr int ack_forward_progress = ack_acked | ack_data_sacked;

// One delivery-rate sample, built for each ACK.
struct rate_sample {
    u64 prior_mstamp_us; // delivery time of the newest delivered packet's send record, 0 none
    u32 prior_delivered;
    u32 prior_delivered_ce;
    s32 delivered;     // -1 invalid
    s32 delivered_ce;
    s32 interval_us;   // -1 invalid
    u32 snd_interval_us;
    u32 rcv_interval_us;
    s32 rtt_us;        // RTT of the last (S)ACKed packet, -1 none
    u32 losses;
    u32 acked_sacked;
    u32 prior_in_flight;
    u32 last_end_seq;
    bool is_app_limited;
    bool is_retrans;
    bool is_ack_delayed;
};

// A SACK block (start, end) in host order.
using tcp_sack_block = tcp_sock::sack_block;

// The AccECN option's offset from the TCP header, kept in the spare bits of the options record
// (0: none).
inline u8 tcp_rx_accecn_offset(const tcp_options_received *o) { return o->unused; }
inline void tcp_rx_set_accecn_offset(tcp_options_received *o, unsigned int off) { o->unused = u8(off & 0x7f); }

// On receive, tcp_skb_cb::sacked holds the offset of the SACK option from the TCP header
// (0: none), and tcp_skb_cb::tw_isn the initial sequence number a time-wait sock handed over
// to a listener with a new SYN (0: none).
inline u32 &tcp_skb_tw_isn(const skbuff *skb) { return TCP_SKB_CB(skb)->tw_isn; }

// ECN code points of the IP header's low two bits.
constexpr u8 INET_ECN_NOT_ECT = 0, INET_ECN_ECT_1 = 1, INET_ECN_ECT_0 = 2, INET_ECN_CE = 3;
// INET_ECN_MASK is in ip_fib.h.
// AccECN failure bits (tcp_sock::accecn_fail_mode).
constexpr u8 TCP_ACCECN_ACE_FAIL_SEND = 0x1, TCP_ACCECN_ACE_FAIL_RECV = 0x2, TCP_ACCECN_OPT_FAIL_SEND = 0x4,
             TCP_ACCECN_OPT_FAIL_RECV = 0x8;
// saw_accecn_option values.
constexpr u8 TCP_ACCECN_OPT_NOT_SEEN = 0, TCP_ACCECN_OPT_EMPTY_SEEN = 1, TCP_ACCECN_OPT_COUNTER_SEEN = 2,
             TCP_ACCECN_OPT_FAIL_SEEN = 3;

// The family part of passive open, after the request-sock operations.
struct tcp_request_sock_ops {
    u16 mss_clamp;
    dst_entry *(*route_req)(const sock *sk, skbuff *skb, flowi4 *fl, request_sock *req);
    u32 (*init_seq_and_ts_off)(const net *net, const skbuff *skb, u32 *tsoff);
    int (*send_synack)(const sock *sk, dst_entry *dst, flowi4 *fl, request_sock *req, tcp_fastopen_cookie *foc,
                       tcp_synack_type synack_type, skbuff *syn_skb);
};

// Results of time-wait processing.
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3, TCP_TW_ACK_OOW = 4 };

// Kinds of tcp_init_transfer.
constexpr int BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB = 4, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB = 5;

// The 16-bit window field's largest value and the timestamp option's extra header bytes.
constexpr unsigned int TCPOLEN_TSTAMP_EXTRA = 12;
// "PAWS" tolerances: a ts_recent older than this many seconds no longer rejects.
constexpr int TCP_PAWS_WRAP = 2147, TCP_PAWS_MSL = 60, TCP_PAWS_WINDOW = 1;
// Quick-ACK counts.
constexpr unsigned int TCP_MAX_QUICKACKS = 16;
// The largest buffer the collapse builds.
constexpr unsigned int TCP_COLLAPSE_BUF = 3840;

// ---- options, validation and ECN (tcp_input.cpp) ------------------------------------------------

void tcp_parse_options(const net *net, const skbuff *skb, tcp_options_received *opts, int estab,
                       tcp_fastopen_cookie *foc);
u16 tcp_parse_mss_option(const tcphdr *th, u16 user_mss);
bool tcp_paws_check(const tcp_options_received *opts, int paws_win);
void tcp_store_ts_recent(tcp_sock *tp);
bool tcp_validate_incoming(sock *sk, skbuff *skb, const tcphdr *th, int syn_inerr);
bool __tcp_oow_rate_limited(net *net, int mib_idx, u32 *last_oow_ack_time);
bool tcp_oow_rate_limited(net *net, const skbuff *skb, int mib_idx, u32 *last_oow_ack_time);
void tcp_send_challenge_ack(sock *sk, bool accecn_reflector);
void tcp_reset(sock *sk, skbuff *skb);
void tcp_done_with_error(sock *sk, int err);
void tcp_drop_reason(sock *sk, skbuff *skb, drop_reason reason);
void tcp_fast_path_check(sock *sk);
void tcp_fast_path_on(tcp_sock *tp);
void __tcp_fast_path_on(tcp_sock *tp, u32 snd_wnd);
bool tcp_checksum_complete(skbuff *skb);
// ECN.
void tcp_ecn_received_counters(sock *sk, const skbuff *skb, u32 payload_len);
void tcp_data_ecn_check(sock *sk, const skbuff *skb);
u8 tcp_accecn_ace(const tcphdr *th);
bool tcp_accecn_validate_syn_feedback(sock *sk, u8 ace, u8 sent_ect);
u8 tcp_accecn_option_init(const skbuff *skb, u8 opt_offset);
void tcp_ecn_rcv_synack_accecn(sock *sk, const skbuff *skb, u8 dsf);
u32 __tcp_accecn_process(sock *sk, const skbuff *skb, u32 delivered_pkts, u32 delivered_bytes, int flag);
void tcp_send_ack_reflect_ect(sock *sk, bool accecn_reflector);
// The header flags of an ACK reflecting the code point of the peer's SYN.
u16 tcp_accecn_reflector_flags(u8 ect);

// ---- acknowledgments (tcp_input.cpp) -------------------------------------------------------------

int tcp_ack(sock *sk, const skbuff *skb, int flag);
bool tcp_ack_update_rtt(sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us, rate_sample *rs);
void tcp_set_rto(sock *sk);
u32 tcp_rto_min_us(const sock *sk);
void tcp_rearm_rto(sock *sk);
void tcp_synack_rtt_meas(sock *sk, request_sock *req);
void tcp_rate_skb_delivered(sock *sk, skbuff *skb, rate_sample *rs);
u64 tcp_skb_timestamp_us(const skbuff *skb);
void tcp_count_delivered(tcp_sock *tp, u32 delivered, bool ece_ack);
void tcp_newly_delivered(sock *sk, u32 prior_delivered, u32 ecn_count, int flag);
void tcp_in_ack_event(sock *sk, int flag);
void tcp_update_pacing_rate(sock *sk);
void tcp_sndbuf_expand(sock *sk);
void tcp_data_snd_check(sock *sk);
void __tcp_check_space(sock *sk);
void tcp_ack_tstamp(sock *sk, skbuff *skb, const skbuff *ack_skb, u32 prior_snd_una);

// ---- the established path and data queues (tcp_input.cpp) ---------------------------------------

void tcp_rcv_established(sock *sk, skbuff *skb);
void tcp_data_queue(sock *sk, skbuff *skb);
void tcp_fin(sock *sk);
void tcp_urg(sock *sk, skbuff *skb, const tcphdr *th);
int tcp_queue_rcv(sock *sk, skbuff *skb, bool *fragstolen);
bool tcp_try_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen);
bool tcp_ooo_try_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen);
void tcp_data_ready(sock *sk);
int tcp_send_rcvq(sock *sk, msghdr *msg, size_t size);
bool tcp_sack_extend(tcp_sack_block *sp, u32 seq, u32 end_seq);
void tcp_dsack_set(sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_extend(sock *sk, u32 seq, u32 end_seq);
void tcp_send_dupack(sock *sk, const skbuff *skb);
void tcp_rcv_spurious_retrans(sock *sk, const skbuff *skb);

// ---- receive memory, window growth and ACK timing (tcp_input.cpp) ---------------------------------

inline u32 tcp_receive_window(const tcp_sock *tp)
{
    s32 win = s32(tp->rcv_wnd_base + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : u32(win);
}
int tcp_try_rmem_schedule(sock *sk, const skbuff *skb, unsigned int size);
bool tcp_prune_ofo_queue(sock *sk, const skbuff *in_skb);
void tcp_collapse(sock *sk, skbuff_queue *list, rbtree_root *root, skbuff *head, skbuff *tail, u32 start, u32 end);
skbuff *tcp_collapse_one(sock *sk, skbuff *skb, skbuff_queue *list, rbtree_root *root);
void tcp_grow_window(sock *sk, const skbuff *skb, bool adjust);
void tcp_adjust_rcv_ssthresh(sock *sk);
void tcp_rcv_space_adjust(sock *sk);
void tcp_rcvbuf_grow(sock *sk, u32 newval);
void tcp_measure_rcv_mss(sock *sk, const skbuff *skb);
void tcp_initialize_rcv_mss(sock *sk);
void tcp_event_data_recv(sock *sk, skbuff *skb);
void tcp_rcv_rtt_measure_ts(sock *sk, const skbuff *skb);
s32 tcp_rtt_tsopt_us(const tcp_sock *tp, u32 min);
void tcp_incr_quickack(sock *sk, unsigned int max_quickacks);
void tcp_enter_quickack_mode(sock *sk, unsigned int max_quickacks);
void __tcp_ack_snd_check(sock *sk, int ofo_possible);
void tcp_sack_compress_send_ack(sock *sk);
// The space-to-window conversions with the measured scaling ratio.
inline int tcp_win_from_space(const sock *sk, int space)
{
    return int((s64(space) * tcp_sk(sk)->rcv_scaling_ratio) >> 8);
}
inline int tcp_space_from_win(const sock *sk, int win)
{
    u64 val = (u64(unsigned(win)) << 8) / (tcp_sk(sk)->rcv_scaling_ratio ? tcp_sk(sk)->rcv_scaling_ratio : 1);
    return val > 0x7fffffff ? 0x7fffffff : int(val);
}
// The window the free receive memory stands for, and the one the whole receive buffer stands for.
inline int tcp_space(const sock *sk)
{
    return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf) - READ_ONCE(sk->sk_backlog.len) -
                                      atomic_read(&sk->sk_rmem_alloc));
}
inline int tcp_full_space(const sock *sk) { return tcp_win_from_space(sk, READ_ONCE(sk->sk_rcvbuf)); }

// ---- handshake, state processing and time-wait (tcp_input.cpp, tcp_minisocks.cpp) -----------------

int tcp_rcv_state_process(sock *sk, skbuff *skb);
void tcp_finish_connect(sock *sk, skbuff *skb);
void tcp_init_transfer(sock *sk, int bpf_op, skbuff *skb);
u32 tcp_init_cwnd(const tcp_sock *tp, const dst_entry *dst);
int tcp_conn_request(const reqsk_ops *rsk_ops, const tcp_request_sock_ops *af_ops, sock *sk, skbuff *skb);
bool tcp_syn_flood_action(const sock *sk, const char *proto);
u16 tcp_get_syncookie_mss(const reqsk_ops *rsk_ops, const tcp_request_sock_ops *af_ops, sock *sk, const tcphdr *th);
sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen, bool *req_stolen,
                    drop_reason *drop_reason_out);
drop_reason tcp_child_process(sock *parent, sock *child, skbuff *skb);
sock *tcp_create_openreq_child(const sock *sk, request_sock *req, skbuff *skb);
void tcp_openreq_init_rwin(request_sock *req, const sock *sk_listener, const dst_entry *dst);
void tcp_ca_openreq_child(sock *sk, const dst_entry *dst);
void tcp_time_wait(sock *sk, int state, int timeo);
tcp_tw_status tcp_timewait_state_process(tw_sock *tw, skbuff *skb, const tcphdr *th, u32 *tw_isn,
                                         drop_reason *drop_reason_out);
void tcp_twsk_destructor(sock *sk);
void tcp_twsk_purge(net **nets, unsigned int count);
bool tcp_paws_reject(const tcp_options_received *rx_opt, int rst);

// ---- ending connections (tcp.cpp) ------------------------------------------------------------------

void tcp_close(sock *sk, long timeout);
void __tcp_close(sock *sk, long timeout);
void tcp_shutdown(sock *sk, int how);
int tcp_disconnect(sock *sk, int flags);
int tcp_abort(sock *sk, int err);
void tcp_done(sock *sk);
void tcp_write_queue_purge(sock *sk);
// Moves the sock to the close-state table's next state; true when a FIN must be sent.
int tcp_close_state(sock *sk);

// ---- passive open over IPv4 (tcp_ipv4.cpp) ---------------------------------------------------------

extern const tcp_request_sock_ops tcp_ipv4_request_ops;
int tcp_v4_conn_request(sock *sk, skbuff *skb);
sock *tcp_v4_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                           request_sock *req_unhash, bool *own_req);
dst_entry *tcp_v4_route_req(const sock *sk, skbuff *skb, flowi4 *fl, request_sock *req);
u32 tcp_v4_init_seq_and_ts_off(const net *net, const skbuff *skb, u32 *tsoff);
int tcp_v4_send_synack(const sock *sk, dst_entry *dst, flowi4 *fl, request_sock *req, tcp_fastopen_cookie *foc,
                       tcp_synack_type synack_type, skbuff *syn_skb);
void tcp_v4_reqsk_send_ack(const sock *sk, skbuff *skb, request_sock *req);
void tcp_v4_reqsk_destructor(request_sock *req);

// ---- loss recovery (tcp_recovery.cpp) ---------------------------------------------------------------

// What tagging one ACK's SACK blocks found; the caller zeroes it and sets rate, and the send
// times reach the RTT sample taken when the queue is cleaned.
struct sacktag_state {
    u32 reord;                 // lowest sequence found reordered
    u64 first_sack_time_us;    // send time of the first newly SACKed never-retransmitted packet, 0 none
    u64 last_sack_time_us;     // and of the last one
    int flags;                 // ACK flags set by tagging
    unsigned int mss_now;
    u32 sack_delivered;        // packets newly SACKed (D-SACKed ones included)
    u32 delivered_bytes;       // bytes newly SACKed
    rate_sample *rate;
};

// Collects the SACK blocks of an ACK into the scoreboard; returns the ACK flags it set.
int tcp_sacktag_write_queue(sock *sk, const skbuff *ack_skb, u32 prior_snd_una, sacktag_state *state);
void tcp_fastretrans_alert(sock *sk, u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit);
void tcp_enter_loss(sock *sk);
void tcp_enter_recovery(sock *sk, bool ece_ack);
void tcp_enter_cwr(sock *sk);
void tcp_cwnd_reduction(sock *sk, int newly_acked_sacked, int newly_lost, int flag);
void tcp_end_cwnd_reduction(sock *sk);
void tcp_init_cwnd_reduction(sock *sk);
void tcp_simple_retransmit(sock *sk);
void tcp_xmit_recovery(sock *sk, int rexmit);
void tcp_mark_skb_lost(sock *sk, skbuff *skb);
void tcp_clear_retrans(tcp_sock *tp);
void tcp_process_tlp_ack(sock *sk, u32 ack, int flag);
void tcp_rack_advance(tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time);
// The undo of a SYN retransmission shown spurious by the handshake's timestamps.
void tcp_try_undo_spurious_syn(sock *sk);
// Whether the handshake's retransmissions may still be undone.
bool tcp_may_undo_syn(const tcp_sock *tp);
// Without SACK: emulated SACKs counted per duplicate ACK.
void tcp_remove_reno_sacks(sock *sk, int acked, bool ece_ack);
void tcp_check_sack_reordering(sock *sk, u32 low_seq, unsigned int ts);

// ---- loss recovery: RACK, undo, path-MTU loss and load balancing (tcp_recovery.cpp) ----------------
// The start of the first buffer after the highest SACKed one (snd_una when nothing is SACKed).
u32 tcp_highest_sack_seq(const tcp_sock *tp);
// RACK: the reordering window (µs), the time left before a packet counts as lost, the loss
// detection (*reo_timeout the longest time left, 0 none), its per-ACK form arming the
// reordering timer (true when armed), the timer's work, and the window's adaptation per ACK.
u32 tcp_rack_reo_wnd(const sock *sk);
s32 tcp_rack_skb_timeout(tcp_sock *tp, skbuff *skb, u32 reo_wnd);
void tcp_rack_detect_loss(sock *sk, u32 *reo_timeout);
bool tcp_rack_mark_lost(sock *sk);
void tcp_rack_reo_timeout(sock *sk);
void tcp_rack_update_reo_wnd(sock *sk, const rate_sample *rs);
// Without SACK: the first queued segment is lost after enough duplicate ACKs, or in recovery
// after a partial ACK (RFC 6582).
void tcp_newreno_mark_lost(sock *sk, bool snd_una_advanced);
// Retransmits what is marked lost without reducing the window (a smaller path MTU, unacknowledged
// SYN data).
void tcp_non_congestion_loss_retransmit(sock *sk);
// A Fast Open child's handshake completed in Loss with nothing outstanding: try the undo.
void tcp_try_undo_loss_fastopen(sock *sk);
// Protective load balancing state of a congestion control that uses it.
struct tcp_plb_state {
    u8 consec_cong_rounds : 5;
    u32 pause_until; // jiffies, 0 none
};
void tcp_plb_update_state(const sock *sk, tcp_plb_state *plb, int cong_ratio);
void tcp_plb_check_rehash(sock *sk, tcp_plb_state *plb);
void tcp_plb_update_state_upon_rto(sock *sk, tcp_plb_state *plb);

} // namespace vorel

// TCP: the TCP sock every TCP file works on, the protocol-wide memory accounting and orphan
// counts, readiness and ioctls, start-up (net/ipv4/tcp.cpp); the congestion-control registry
// with Reno (net/ipv4/tcp_cong.cpp); the upper-layer protocol registry (net/ipv4/tcp_ulp.cpp);
// and TCP over IPv4: the receive entry, the replies sent without a sock, the transport record,
// the namespace settings and /proc/net/tcp (net/ipv4/tcp_ipv4.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/dst.h>
#include <vorel/hrtimer_types.h>
#include <vorel/xarray.h>
#include <uapi/vorel/route.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/jiffies.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/list.h>
#include <vorel/rbtree.h>
#include <vorel/refcount.h>
#include <vorel/timekeeping.h>
#include <vorel/request_sock.h>
#include <vorel/sock.h>
#include <vorel/types.h>
#include <vorel/win_minmax.h>

namespace vorel {

struct file;
struct net_protocol;
struct poll_table_struct;
struct rate_sample;
struct tcp_fastopen_request;

// State sets are bit masks of 1 << state.
constexpr int TCPF(int state) { return 1 << state; }

// The header, its flags and sequence comparison are in tcp_skb.h.

// Urgent-state flags of tcp_sock::urg_state.
constexpr u16 TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400;
// ECN flags of tcp_sock::ecn_state.
constexpr u8 TCP_ECN_OK = 0x1, TCP_ECN_QUEUE_CWR = 0x2, TCP_ECN_DEMAND_CWR = 0x4, TCP_ECN_SEEN = 0x8,
             TCP_ACCECN_OK = 0x10;
// Nagle-mode bits, the default MSS and the initial timeouts are in tcp_skb.h.
// Congestion states.
enum tcp_ca_state : u8 { TCP_CA_Open = 0, TCP_CA_Disorder = 1, TCP_CA_CWR = 2, TCP_CA_Recovery = 3, TCP_CA_Loss = 4 };

constexpr u32 TCP_INIT_CWND = 10;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;

// The options the peer sent.
struct tcp_options_received {
    int ts_recent_stamp; // seconds of the last ts_recent update
    u32 ts_recent;       // the peer's timestamp to echo
    u32 rcv_tsval;
    u32 rcv_tsecr;
    u16 saw_timestamp : 1;
    u16 timestamps_ok : 1;
    u16 dsack : 1;
    u16 wscale_ok : 1;
    u16 sack_ok : 3;
    u16 smc_ok : 1;
    u16 snd_wscale : 4;
    u16 rcv_wscale : 4;
    u8 saw_unknown : 1;
    u8 unused : 7;
    u8 num_sacks;
    u16 user_mss;  // the user's MSS limit (TCP_MAXSEG)
    u16 mss_limit; // the MSS clamp negotiated with the peer
};

// The TCP sock.
struct tcp_sock {
    inet_conn_sock inet_conn; // first: a connection sock pointer is a TCP sock pointer
    u32 peer_max_window;
    u32 rcv_window_target;
    u32 reorder_degree;
    u32 unsent_lowat;
    u16 goal_segs;
    u32 ts_offset;
    u32 snd_wnd;
    u32 cur_mss;
    u32 cwnd;
    u32 lost_segs;
    u32 sacked_segs;
    u16 tcp_header_len;
    u8 rcv_scaling_ratio;
    u8 cwnd_limited : 1;
    u8 sack_reneged : 1;
    u8 usec_timestamps : 1;
    u8 repair_mode : 1;
    u8 report_inq : 1;
    u32 read_seq;
    u32 snd_wl1;
    u32 tlp_end_seq;
    u32 retrans_segs;
    u16 adv_mss;
    u16 urg_state;
    u32 ssthresh;
    minmax min_rtt_filter;
    rbtree_root ooo_queue;
    rbtree_root rtx_queue; // sent segments not yet acknowledged, keyed by sequence
    u32 segs_sent;
    u32 data_segs_sent;
    u64 sent_bytes;
    u32 limit_clock_start;
    u32 limit_time[3];
    u32 write_end_seq;
    u32 push_seq;
    u32 last_send_time;
    u32 rtt_dev_us;
    list_head sent_time_list;
    u8 ecn_state;
    u8 delivery_app_limited : 1;
    u8 nagle_mode : 4;
    u32 rcv_nxt;
    u32 snd_nxt;
    u32 snd_una;
    u32 window_clamp;
    u32 srtt_us;
    u32 unacked_segs;
    u32 snd_up;
    u32 delivered_segs;
    u32 delivered_ce_segs;
    u32 received_ce_segs;
    u32 received_ect1_bytes;
    u32 received_ect0_bytes;
    u32 received_ce_bytes;
    u32 app_limited_mark;
    u32 rcv_wnd;
    u32 rcv_wnd_max_edge;
    u32 last_ack_time;
    tcp_options_received rx_opts;
    u64 received_bytes;
    u32 segs_received;
    u32 data_segs_received;
    u32 rcv_wnd_base;
    u32 max_unacked_segs;
    u32 rcv_rtt_last_ecr;
    u32 delivered_ect1_bytes;
    u32 delivered_ect0_bytes;
    u32 delivered_ce_bytes;
    u64 acked_bytes;
    u32 rcv_rtt_us;
    u32 rcv_space;
    u32 dsack_count;
    list_head small_queue_link;
    u8 rack_reo_steps;
    u8 compressed_acks;
    u8 thin_linear_timeouts : 1;
    u8 fastopen_client_fail : 2;
    u8 fastopen_no_cookie : 1;
    u8 fastopen_connect : 1;
    u8 repair_target_queue;
    u8 fastopen_child : 1;
    u8 syn_data_acked : 1;
    u8 syn_save_mode : 2;
    u8 keepalive_probes;
    u32 tx_delay_us;
    u32 reorder_events;
    u32 cwnd_count;
    u32 cwnd_clamp;
    u32 last_oow_ack_time;
    hrtimer pacing_timer;
    hrtimer sack_compress_timer;
    u64 retrans_bytes;
    u32 total_retrans_segs;
    u32 rto_episode_start_ms;
    u16 rto_count;
    u16 rto_recoveries;
    u32 rto_time_ms;
    u32 urg_seq;
    u32 keepalive_time;
    u32 keepalive_intvl;
    s32 fin_wait2_time;
    u16 timeout_rehash_count;
    u32 ooo_packets;
    u32 plb_rehash_count;
    tcp_fastopen_request *client_fastopen;
    request_sock *fastopen_request_sock;
    saved_syn *stored_syn;
    // The table of user-held receive fragments (ids from 1).
    xarray frag_ids;

    // The window when the last reduction began, and the threshold before it (undo).
    u32 saved_cwnd;
    u32 saved_ssthresh;
    // The clock of the connection in microseconds and milliseconds.
    u64 clock_us;
    u64 clock_ms;
    // The path MTU an ICMP fragmentation-needed reported (applied by tcp_v4_mtu_reduced).
    u32 mtu_info;
    // The input route of the connection's segments and its input interface.
    dst_entry *rx_dst;
    int rx_dst_ifindex;

    // ---- receiving: validation, acknowledgments, data queues, ACK timing (tcp_input.cpp) ----
    // The header-prediction word (data offset, flags and window of the expected header), 0 off.
    u32 predict_word;
    // Our own SACK blocks, most recent first (rx_opts.num_sacks valid), the D-SACK block
    // (valid with rx_opts.dsack) and the out-of-order buffer with the highest sequence.
    struct sack_block {
        u32 start_seq;
        u32 end_seq;
    };
    sack_block sack_blocks[4];
    sack_block dsack_block;
    skbuff *ooo_last;
    // The RTO's deviation term, its largest value since rtt_seq, and snd_nxt when the period began.
    u32 rtt_var_us;
    u32 rtt_dev_max_us;
    u32 rtt_seq;
    // Packets ever marked lost; the last recorded delivery-rate sample.
    u32 lost_count;
    u32 rate_sample_delivered;
    u32 rate_sample_interval_us;
    // The receiver's RTT measurement and the receive-buffer autotuning measurement.
    u32 rcv_rtt_seq;
    u64 rcv_rtt_time;
    u32 rcv_space_seq;
    u64 rcv_space_time;
    // SACK compression: rcv_nxt of the withheld ACKs and the duplicate ACKs sent for it.
    u32 compressed_rcv_nxt;
    u8 dup_ack_count : 2;
    u8 dst_quick_ack : 1;
    // AccECN receive state.
    u8 ce_pending : 4;
    u8 prev_ecnfield : 2;
    u8 accecn_minlen : 2;
    u8 accecn_opt_demand : 2;
    u8 est_ecnfield : 2;
    u8 saw_accecn_option : 2;
    u8 syn_ect_received : 2;
    u8 accecn_fail_mode : 4;
    u16 pkts_acked_ewma;
    // Loss recovery: the recovery point, the undo marker and the retransmissions it may undo,
    // the reordering mark, and the send time and end of the most recently delivered buffer.
    u32 high_seq;
    u32 undo_start;
    int undo_retrans;
    u32 prr_delivered;
    u32 reord_mark;
    u64 rack_mstamp_us;
    u32 rack_end_seq;

    // ---- transmission, scheduling and timers (tcp_output.cpp, tcp_timer.cpp) ----
    // Earliest departure of the next segment, and the clock sampled once per send burst.
    u64 departure_ns;
    u64 clock_cache_ns;
    u64 mstamp_us;
    // Start of the delivery-rate interval and time of the last delivery update.
    u64 first_tx_time_us;
    u64 delivered_time_us;
    // When an AccECN option was last sent; it went with a D-SACK; our SYN-ACK's code point.
    u64 accecn_opt_time_us;
    u8 accecn_opt_with_dsack : 1;
    u8 syn_ect_sent : 2;
    // The outstanding tail-loss probe was a retransmission.
    u8 tlp_was_retrans : 1;
    // Our SYN carried a Fast Open option, in the experimental form.
    u8 syn_fastopen : 1;
    u8 syn_fastopen_exp : 1;
    // The current chronograph kind.
    u8 limit_kind;
    // The highest selectively acknowledged buffer and where the next retransmission scan starts.
    skbuff *highest_sack;
    skbuff *retransmit_hint;
    // Small-queue flags and deferred-work bits (TSQF_*, TCPF_*_DEFERRED), atomic.
    unsigned long tsq_flags;
    // end_seq of the last segment smaller than a full MSS (Minshall).
    u32 last_small_end;
    // Congestion-window validation after idle and application-limited periods.
    u32 cwnd_used;
    u32 cwnd_stamp;
    u32 cwnd_usage_seq;
    // Sequence range of the MTU probe in flight.
    u32 mtu_probe_start;
    u32 mtu_probe_end;
    // First retransmission of the current episode in the timestamp unit, 0 when none.
    u32 first_retrans_time;
    // Segments sent during a window reduction (proportional rate reduction).
    u32 prr_out;

    // ---- loss recovery and Fast Open (tcp_input.cpp's recovery, tcp_fastopen.cpp) ----
    // The SACK blocks of the previous ACK (empty ones first), for the scoreboard walk.
    sack_block sack_cache[4];
    // RACK: the RTT of the reference packet, the delivered count of the last reordering-window
    // step, and its flags.
    u32 rack_rtt_us;
    u32 rack_last_delivered;
    u8 rack_advanced : 1;
    u8 rack_dsack_seen : 1;
    u8 rack_reo_wnd_persist : 5;
    // F-RTO in progress.
    u8 frto_active : 1;
    // Our SYN carried data; the Fast Open black-hole check is pending.
    u8 syn_data : 1;
    u8 syn_fastopen_check : 1;
    // A listener's own Fast Open keys (null: the namespace's), under RCU.
    struct tcp_fastopen_context *fastopen_ctx;

    // Socket-operations callbacks asked for by a program, and a congestion-control change
    // made by one in progress.
    u8 bpf_sock_ops_cb_flags;
    u8 bpf_chg_cc_inprogress : 1;
};

inline tcp_sock *tcp_sk(const sock *sk) { return reinterpret_cast<tcp_sock *>(const_cast<sock *>(sk)); }

// Segments sent and not yet acknowledged, less those SACKed or marked lost, plus those
// retransmitted.
inline u32 tcp_packets_in_flight(const tcp_sock *tp)
{
    return tp->unacked_segs + tp->retrans_segs - (tp->sacked_segs + tp->lost_segs);
}
// The connection's current timestamp: microseconds with microsecond timestamps, else
// milliseconds.
inline u32 tcp_time_stamp_ts(const tcp_sock *tp)
{
    return tp->usec_timestamps ? u32(tp->mstamp_us) : u32(tp->mstamp_us / 1000);
}
// The seconds clock of the timestamp records (ts_recent_stamp, a time-wait entry's
// tw_ts_recent_time), where 0 means "no timestamps": the first second after boot counts as 1,
// so a record made then still says that timestamps are in use.
inline u32 tcp_seconds()
{
    u32 s = u32(ktime_get_seconds());
    return s ? s : 1;
}
// The timers' clock (jiffies) and the clock of the time-wait entry times (monotonic ms).
inline u32 tcp_now() { return u32(jiffies); }
inline u64 tcp_clock_ms() { return ktime_get_ns() / 1000000; }
inline u32 tcp_rto_max(const sock *sk) { return inet_csk(sk)->icsk_rto_max; }
// A metric of the socket's route (0 without a route), and whether the route locks it.
inline u32 tcp_dst_metric(const dst_entry *dst, int metric) { return dst ? dst_metric_raw(dst, metric) : 0; }
inline bool tcp_dst_metric_locked(const dst_entry *dst, int metric)
{
    return dst && (dst_metric_raw(dst, RTAX_LOCK) & (1u << metric));
}
// Whether the peer takes SACK blocks.
inline bool tcp_is_sack(const tcp_sock *tp) { return tp->rx_opts.sack_ok != 0; }
inline u32 tcp_snd_cwnd(const tcp_sock *tp) { return tp->cwnd; }
void tcp_snd_cwnd_set(tcp_sock *tp, u32 val);
inline bool tcp_in_slow_start(const tcp_sock *tp) { return tp->cwnd < tp->ssthresh; }

// ---- protocol-wide state (net/ipv4/tcp.cpp) ---------------------------------------------------

extern inet_hash_tables tcp_global_tables;
extern atomic_long_t tcp_charged_pages;
extern atomic_t tcp_socket_count;
extern unsigned long tcp_pressure_start;
// "tcp_mem" (pages) is sysctl_tcp_mem of netns_ipv4.h.
extern long tcp_orphan_counter;
extern long tcp_orphan_sample;
extern unsigned long thash_entries;
// "tcp_max_orphans" is sysctl_tcp_max_orphans of netns_ipv4.h.

extern proto tcp_prot;

// ---- the TCP core (net/ipv4/tcp.cpp) ---------------------------------------------------------

void tcp_init_sock(sock *sk);
void tcp_set_state(sock *sk, int state);
void tcp_enter_memory_pressure(sock *sk);
void tcp_leave_memory_pressure(sock *sk);
bool tcp_under_memory_pressure(const sock *sk);
bool tcp_stream_memory_free(const sock *sk, int wake);
int tcp_wmem_schedule(sock *sk, int copy);
void sk_forced_mem_schedule(sock *sk, int size);
bool tcp_check_oom(const sock *sk, int shift);
int tcp_orphan_count_sum();
void tcp_orphan_count_inc();
void tcp_orphan_count_dec();
void tcp_orphan_update(timer_list *t);
bool tcp_too_many_orphans(int shift);
bool tcp_out_of_memory(const sock *sk);
unsigned int tcp_poll(file *file, socket *sock, poll_table_struct *wait);
int tcp_ioctl(sock *sk, int cmd, int *karg);
int tcp_inq(sock *sk);
int tcp_peek_len(socket *sock);
// The TCP level (6) socket options and, for other levels, the family's options.
constexpr int SOL_TCP = 6, TCP_CONGESTION = 13, TCP_ULP = 31;
int tcp_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int tcp_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
void tcp_init();
int set_thash_entries(char *str);
// "tcp_mem" and the initial namespace's "tcp_wmem" and "tcp_rmem" from the free buffer pages.
void tcp_size_memory_limits(unsigned long pages);
// The "tcp_notsent_lowat" limit of a sock.
u32 tcp_notsent_lowat(const tcp_sock *tp);

// The ioctl commands.
constexpr int SIOCINQ = 0x4004667f, SIOCATMARK = 0x8905, SIOCOUTQ = 0x40047473, SIOCOUTQNSD = 0x894b;

// ---- congestion control (net/ipv4/tcp_cong.cpp) -----------------------------------------------

constexpr unsigned int TCP_CA_NAME_MAX = 16;
constexpr u32 TCP_CONG_NON_RESTRICTED = 0x1, TCP_CONG_NEEDS_ECN = 0x2, TCP_CONG_NEEDS_ACCECN = 0x4,
              TCP_CONG_ECT_1_NEGOTIATION = 0x8, TCP_CONG_NO_FALLBACK_RFC3168 = 0x10;
// Events of cwnd_event.
enum tcp_ca_ev : u8 {
    CA_EVENT_TX_START = 0,
    CA_EVENT_CWND_RESTART = 1,
    CA_EVENT_COMPLETE_CWR = 2,
    CA_EVENT_LOSS = 3,
    CA_EVENT_ECN_NO_CE = 4,
    CA_EVENT_ECN_IS_CE = 5,
};
// In-ACK event bits.
constexpr u32 CA_ACK_SLOWPATH = 1, CA_ACK_WIN_UPDATE = 2, CA_ACK_ECE = 4;

struct ack_sample {
    u32 pkts_acked;
    s32 rtt_us;
    u32 in_flight;
};

union tcp_cc_info;

struct tcp_congestion_ops {
    void (*cong_avoid)(sock *sk, u32 ack, u32 acked);
    void (*cong_control)(sock *sk, u32 ack, int flag, const rate_sample *rs);
    u32 (*ssthresh)(sock *sk);
    void (*set_state)(sock *sk, u8 new_state);
    void (*cwnd_event)(sock *sk, tcp_ca_ev ev);
    void (*cwnd_event_tx_start)(sock *sk);
    void (*in_ack_event)(sock *sk, u32 flags);
    void (*pkts_acked)(sock *sk, const ack_sample *sample);
    u32 (*min_tso_segs)(sock *sk);
    u32 (*undo_cwnd)(sock *sk);
    u32 (*sndbuf_expand)(sock *sk);
    size_t (*get_info)(sock *sk, u32 ext, int *attr, tcp_cc_info *info);
    char name[TCP_CA_NAME_MAX];
    module *owner;
    list_head list;
    u32 key;
    u32 flags;
    void (*init)(sock *sk);
    void (*release)(sock *sk);
};

extern tcp_congestion_ops tcp_reno;

int tcp_validate_congestion_control(tcp_congestion_ops *ca);
int tcp_register_congestion_control(tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(tcp_congestion_ops *ca);
int tcp_update_congestion_control(tcp_congestion_ops *new_ca, tcp_congestion_ops *old_ca);
tcp_congestion_ops *tcp_ca_find(const char *name);
tcp_congestion_ops *tcp_ca_find_autoload(const char *name);
tcp_congestion_ops *tcp_ca_find_key(u32 key);
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
int tcp_set_default_congestion_control(net *net, const char *name);
void tcp_get_default_congestion_control(net *net, char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);
void tcp_assign_congestion_control(sock *sk);
void tcp_init_congestion_control(sock *sk);
void tcp_cleanup_congestion_control(sock *sk);
int tcp_set_congestion_control(sock *sk, const char *name, bool load, bool cap_net_admin);
void tcp_set_ca_state(sock *sk, u8 ca_state);
void tcp_ca_event(sock *sk, tcp_ca_ev event);
// The key of a congestion-control name.
u32 tcp_ca_key_of(const char *name);

u32 tcp_slow_start(tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(sock *sk);
u32 tcp_reno_undo_cwnd(sock *sk);
// Whether the sock's window limits sending now.
bool tcp_is_cwnd_limited(const sock *sk);

// The namespace's default algorithm (per namespace, a referenced record).
tcp_congestion_ops *tcp_ns_default_ca(const net *net);

// ---- upper-layer protocols (net/ipv4/tcp_ulp.cpp) --------------------------------------------

constexpr unsigned int TCP_ULP_NAME_MAX = 16;
struct tcp_ulp_ops {
    list_head list;
    int (*init)(sock *sk);
    void (*update)(sock *sk, proto *p, void (*write_space)(sock *sk));
    void (*release)(sock *sk);
    int (*get_info)(sock *sk, skbuff *skb, bool net_admin);
    size_t (*get_info_size)(const sock *sk, bool net_admin);
    void (*clone)(const request_sock *req, sock *newsk, gfp_t priority);
    char name[TCP_ULP_NAME_MAX];
    module *owner;
};

int tcp_register_ulp(tcp_ulp_ops *type);
void tcp_unregister_ulp(tcp_ulp_ops *type);
int tcp_set_ulp(sock *sk, const char *name);
void tcp_update_ulp(sock *sk, proto *p, void (*write_space)(sock *sk));
void tcp_cleanup_ulp(sock *sk);
void tcp_get_available_ulp(char *buf, size_t maxlen);

// ---- TCP over IPv4 (net/ipv4/tcp_ipv4.cpp) ------------------------------------------------------

extern const net_protocol tcp_protocol;
extern const inet_csk_af_ops tcp_ipv4_af_ops;
extern reqsk_ops tcp_ipv4_rsk_ops;
extern timewait_sock_ops tcp_timewait_sock_ops;

int tcp_v4_rcv(skbuff *skb);
int tcp_v4_early_demux(skbuff *skb);
int tcp_v4_do_rcv(sock *sk, skbuff *skb);
drop_reason tcp_add_backlog(sock *sk, skbuff *skb);
int tcp_v4_err(skbuff *skb, u32 info);
void tcp_v4_mtu_reduced(sock *sk);
void tcp_req_err(sock *sk, u32 seq, bool abort);
void tcp_ld_RTO_revert(sock *sk, u32 seq);
int tcp_v4_pre_connect(sock *sk, ::sockaddr *uaddr, int addr_len);
void tcp_v4_send_reset(const sock *sk, skbuff *skb, int reason);
void tcp_v4_send_check(sock *sk, skbuff *skb);
void __tcp_v4_send_check(skbuff *skb, u32 saddr, u32 daddr);
int tcp_twsk_unique(sock *sk, sock *sktw, bool keep);
int tcp_v4_init_sock(sock *sk);
void tcp_v4_destroy_sock(sock *sk);
void inet_sk_rx_dst_set(sock *sk, const skbuff *skb);
u64 tcp_transmit_time(const sock *sk);
void tcp_v4_init();
int tcp4_proc_init();
void tcp4_proc_exit();
int tcp_sk_init(net *net);
// The listener's drop count and "ListenDrops".
void tcp_listendrop(const sock *sk);
// The transmit-delay switch (on once any sock set a transmit delay).
extern bool tcp_tx_delay_enabled;

// ---- user data and socket options (net/ipv4/tcp.cpp) -------------------------------------------
// Records and option numbers of the user interface are in tcp_uapi.h.

struct tcp_info;
struct vm_area_struct;
struct pipe_info;
struct read_descriptor_t;
struct zc_completion;

// The receive times a read collected: software, unused, hardware (nanoseconds, 0: none).
struct scm_timestamping_internal {
    s64 ts[3];
};

// Sending.
int tcp_sendmsg(sock *sk, msghdr *msg, size_t size);
int tcp_sendmsg_locked(sock *sk, msghdr *msg, size_t size);
int tcp_sendmsg_fastopen(sock *sk, msghdr *msg, int *copied, size_t size, zc_completion *uarg);
skbuff *tcp_stream_alloc_skb(sock *sk, gfp_t gfp, bool force_schedule);
void tcp_skb_entail(sock *sk, skbuff *skb);
int tcp_send_mss(sock *sk, int *size_goal, int flags);
void tcp_push(sock *sk, int flags, int mss_now, int nonagle, int size_goal);
void tcp_mark_push(tcp_sock *tp, skbuff *skb);
void tcp_remove_empty_skb(sock *sk);
void tcp_push_pending_frames(sock *sk);
void tcp_splice_eof(socket *sock);
void __tcp_sock_set_cork(sock *sk, bool on);
void tcp_sock_set_cork(sock *sk, bool on);
void __tcp_sock_set_nodelay(sock *sk, bool on);
void tcp_sock_set_nodelay(sock *sk);
void tcp_free_fastopen_req(tcp_sock *tp);
int tcp_downgrade_zcopy_pure(sock *sk, skbuff *skb);
void tcp_rate_check_app_limited(sock *sk);
// Marks the last queued segment with the send's timestamping request (flags, ACK stamp, key).
void tcp_tx_timestamp(sock *sk, const sockcm_cookie *sockc);

// Receiving.
int tcp_recvmsg(sock *sk, msghdr *msg, size_t len, int flags, int *addr_len);
int tcp_recvmsg_locked(sock *sk, msghdr *msg, size_t len, int flags, scm_timestamping_internal *tss,
                       int *cmsg_flags);
int tcp_inq_hint(sock *sk);
void tcp_recv_timestamp(msghdr *msg, const sock *sk, scm_timestamping_internal *tss);
void __tcp_cleanup_rbuf(sock *sk, int copied);
void tcp_cleanup_rbuf(sock *sk, int copied);
skbuff *tcp_recv_skb(sock *sk, u32 seq, u32 *off);
void tcp_eat_recv_skb(sock *sk, skbuff *skb);
int tcp_read_sock(sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
int tcp_read_sock_noack(sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor, bool noack, u32 *copied_seq);
int tcp_read_skb(sock *sk, skb_read_actor_t recv_actor);
void tcp_read_done(sock *sk, size_t len);
ssize_t tcp_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
int tcp_set_rcvlowat(sock *sk, int val);
void __tcp_sock_set_quickack(sock *sk, int val);
void tcp_sock_set_quickack(sock *sk, int val);
int tcp_mmap(file *file, socket *sock, vm_area_struct *vma);

// Socket options and connection information.
int do_tcp_setsockopt(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_tcp_getsockopt(sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
void tcp_get_info(sock *sk, tcp_info *info);
skbuff *tcp_get_timestamping_opt_stats(const sock *sk, const skbuff *sent_skb, const skbuff *ack_skb);
bool tcp_bpf_bypass_getsockopt(int level, int optname);
int tcp_sock_set_syncnt(sock *sk, int val);
int tcp_sock_set_user_timeout(sock *sk, int val);
int tcp_sock_set_keepintvl(sock *sk, int val);
int tcp_sock_set_keepcnt(sock *sk, int val);
int tcp_sock_set_keepidle(sock *sk, int val);
int tcp_sock_set_keepidle_locked(sock *sk, int val);
int tcp_sock_set_maxseg(sock *sk, int val);
int tcp_set_window_clamp(sock *sk, int val);
int tcp_set_rcvbuf(sock *sk, int val);
bool tcp_can_repair_sock(const sock *sk);

// ---- the /proc/net/tcp and tcp6 iterator (net/ipv4/tcp_ipv4.cpp) ------------------------------------

struct seq_file;

// The private state of the files' walk; start sets the family first.
struct tcp_iter_state {
    int bucket;     // listener buckets first, then established ones
    int offset;     // entries already shown from that bucket
    int num;        // the running entry number
    loff_t last_pos;
    int family;     // AF_INET or AF_INET6
};
void *tcp_seq_start(seq_file *seq, loff_t *pos);
void *tcp_seq_next(seq_file *seq, void *v, loff_t *pos);
void tcp_seq_stop(seq_file *seq, void *v);
// The columns of a full sock's /proc/net/tcp or tcp6 line after its two addresses: state, queues,
// the pending timer and its remaining time, retransmissions, owner, probes, inode, references,
// address, RTO, ACK timeout, quick-ACK and ping-pong bits, cwnd and ssthresh (or the Fast Open
// queue limit of a listener).
void tcp_seq_sock_columns(seq_file *seq, sock *sk);

} // namespace vorel

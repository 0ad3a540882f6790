// TCP segments as they leave the host: the TCP part of a packet's control area, the header
// and option format written for the whole system, the option plan of one segment, and the
// transmit, scheduling, control-segment, retransmission and timer services of TCP
// (net/ipv4/tcp_output.cpp, net/ipv4/tcp_timer.cpp).
//
// Sequence numbers compare modulo 2^32.  Times named _ns or _us are of the monotonic clock;
// "jiffies" times count the 1 ms tick.
#pragma once

#include <vorel/compiler.h>
#include <vorel/hrtimer_types.h>
#include <vorel/ip.h>
#include <vorel/ipv6_sock.h>
#include <vorel/rbtree.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>

namespace vorel {

struct sock;
struct tcp_sock;
struct request_sock;
struct dst_entry;
struct hrtimer;
struct timer_list;
struct work_item;

// ---- header format -----------------------------------------------------------------------------

// Header flags: the low 9 bits of the 16-bit word at offset 12, and tcp_skb_cb::tcp_flags.
constexpr u16 TCPHDR_FIN = 0x001, TCPHDR_SYN = 0x002, TCPHDR_RST = 0x004, TCPHDR_PSH = 0x008, TCPHDR_ACK = 0x010,
              TCPHDR_URG = 0x020, TCPHDR_ECE = 0x040, TCPHDR_CWR = 0x080, TCPHDR_AE = 0x100;
constexpr u16 TCPHDR_SYN_ECN = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
constexpr u16 TCPHDR_ACE = TCPHDR_AE | TCPHDR_CWR | TCPHDR_ECE;
constexpr u16 TCP_FLAGS_MASK = 0x1ff;

// The header as written (network byte order).
struct tcphdr {
    be16 source;
    be16 dest;
    be32 seq;
    be32 ack_seq;
    be16 doff_flags; // data offset << 12 | 3 reserved bits | 9 flag bits
    be16 window;
    be16 check; // the pseudo-header seed, or the complemented sum once completed
    be16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);

inline tcphdr *tcp_hdr(const skbuff *skb) { return reinterpret_cast<tcphdr *>(skb_transport_header(skb)); }
inline unsigned int tcp_hdr_doff(const tcphdr *th) { return be16_to_cpu(th->doff_flags) >> 12; }
inline u16 tcp_hdr_flags(const tcphdr *th) { return be16_to_cpu(th->doff_flags) & TCP_FLAGS_MASK; }

// Option kinds and lengths written here.
constexpr u8 TCPOPT_EOL = 0, TCPOPT_NOP = 1, TCPOPT_MSS = 2, TCPOPT_WINDOW = 3, TCPOPT_SACK_PERM = 4,
             TCPOPT_SACK = 5, TCPOPT_TIMESTAMP = 8, TCPOPT_ACCECN0 = 172, TCPOPT_ACCECN1 = 174,
             TCPOPT_FASTOPEN = 34, TCPOPT_EXP = 254;
constexpr u8 TCPOLEN_MSS = 4, TCPOLEN_WINDOW = 3, TCPOLEN_SACK_PERM = 2, TCPOLEN_TIMESTAMP = 10,
             TCPOLEN_SACK_BASE = 2, TCPOLEN_SACK_PERBLOCK = 8, TCPOLEN_EXP_FASTOPEN_BASE = 4,
             TCPOLEN_FASTOPEN_BASE = 2, TCPOLEN_ACCECN_BASE = 2, TCPOLEN_ACCECN_PERFIELD = 3;
// Aligned sizes of the option groups.
constexpr unsigned int TCPOLEN_MSS_ALIGNED = 4, TCPOLEN_TSTAMP_ALIGNED = 12, TCPOLEN_WSCALE_ALIGNED = 4,
                       TCPOLEN_SACKPERM_ALIGNED = 4, TCPOLEN_SACK_BASE_ALIGNED = 4;
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr unsigned int MAX_TCP_OPTION_SPACE = 40;
// Room reserved below the TCP header of a fresh segment: the largest TCP header plus the
// largest network and link headers.
constexpr unsigned int MAX_TCP_HEADER = 288;
constexpr unsigned int TCP_NUM_SACKS = 4;
// The largest AccECN option: three 24-bit counters.
constexpr unsigned int TCP_ACCECN_NUMFIELDS = 3;
// Initial values of the AccECN byte counters (e1b, ceb, e0b) on SYN and SYN-ACK segments.
constexpr u32 TCP_ACCECN_E1B_INIT = 1, TCP_ACCECN_CEB_INIT = 0, TCP_ACCECN_E0B_INIT = 1;
// The ACE counter starts at 5.
constexpr u32 TCP_ACCECN_CEP_INIT_OFFSET = 5;

// ---- the control area ---------------------------------------------------------------------------

// Scoreboard bits of tcp_skb_cb::sacked.  TCPCB_RETRANS is what counts as retransmitted: a resend
// in flight, any earlier resend, and data restored in repair mode, which may have been sent
// before the connection was saved.
constexpr u8 TCPCB_SACKED_ACKED = 0x01, TCPCB_SACKED_RETRANS = 0x02, TCPCB_LOST = 0x04, TCPCB_TAGBITS = 0x07,
             TCPCB_REPAIRED = 0x10, TCPCB_EVER_RETRANS = 0x80,
             TCPCB_RETRANS = TCPCB_SACKED_RETRANS | TCPCB_REPAIRED | TCPCB_EVER_RETRANS;
static_assert(TCPCB_RETRANS == 0x92);

// The TCP part of a packet's 48-byte control area.  On transmit the first 24 bytes belong to the
// IP layer once the segment is handed down (they are zeroed then).
struct tcp_skb_cb {
    u32 seq;     // first sequence number
    u32 end_seq; // seq + payload + SYN + FIN
    union {
        struct {
            u16 pcount;     // segments of at most pcount_mss bytes the buffer stands for
            u16 pcount_mss; // 0 when pcount is 1
        };
        // Receive side: the initial sequence number a time-wait entry chose for a new
        // connection (0: none), for the listener the segment goes to.
        u32 tw_isn;
    };
    u16 tcp_flags;  // TCPHDR_* to send (or received)
    u8 sacked;      // TCPCB_* scoreboard bits
    u8 dsfield;     // DS field of a received packet
    u8 txstamp_ack : 2, eor : 1, has_rxtstamp : 1, unused : 4;
    u8 pad[3];
    u32 ack_seq; // acknowledgment number of a received segment
    union {
        // Transmit side: the delivery state when the buffer was sent.
        struct {
            u32 tx_app_limited : 1, tx_delivered_ce : 20, tx_unused : 11;
            u32 tx_delivered;
            u64 tx_first_time_us;
            u64 tx_delivered_time_us;
        };
        // Receive side: the network layer's control data, moved here from the head of the
        // area when the TCP fields are filled in (the segment's IP options among it).
        union {
            ip_skb_cb h4;
            inet6_skb_cb h6;
        } header;
    };
};
static_assert(sizeof(tcp_skb_cb) == 48);
static_assert(__builtin_offsetof(tcp_skb_cb, ack_seq) == 20);
static_assert(__builtin_offsetof(tcp_skb_cb, header) == 24 && sizeof(tcp_skb_cb::header) == 24);
// The IP layer's transmit area at the head of the control area.
constexpr size_t TCP_SKB_CB_IP_AREA = 24;

// The clone of a fast-clone pair is still held below us (not yet freed by the driver).
inline bool tcp_skb_fclone_busy(const sock *sk, const skbuff *skb)
{
    if (skb->fclone != SKB_FCLONE_ORIG)
        return false;
    const auto *pair = reinterpret_cast<const skbuff_fclone_pair *>(skb);
    return refcount_read(&pair->fclone_ref) > 1 && READ_ONCE(pair->skb2.sk) == sk;
}

inline tcp_skb_cb *TCP_SKB_CB(const skbuff *skb)
{
    return reinterpret_cast<tcp_skb_cb *>(const_cast<char *>(skb->cb));
}
inline unsigned int tcp_skb_pcount(const skbuff *skb) { return TCP_SKB_CB(skb)->pcount; }
inline void tcp_skb_pcount_set(skbuff *skb, int segs) { TCP_SKB_CB(skb)->pcount = u16(segs); }
inline void tcp_skb_pcount_add(skbuff *skb, int segs) { TCP_SKB_CB(skb)->pcount = u16(TCP_SKB_CB(skb)->pcount + segs); }
inline unsigned int tcp_skb_mss(const skbuff *skb) { return TCP_SKB_CB(skb)->pcount_mss; }
inline bool tcp_skb_can_collapse_to(const skbuff *skb) { return !TCP_SKB_CB(skb)->eor; }

// Sequence comparison modulo 2^32.
inline bool before(u32 seq1, u32 seq2) { return s32(seq1 - seq2) < 0; }
inline bool after(u32 seq2, u32 seq1) { return before(seq1, seq2); }
inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

// A sent buffer's send-order link lives in its route and destructor words.
inline list_head *tcp_skb_tsorted_anchor(skbuff *skb) { return reinterpret_cast<list_head *>(&skb->dst_ref); }
// Clears the link (the buffer's route and destructor words) before it is handed down.
inline void tcp_skb_tsorted_anchor_cleanup(skbuff *skb)
{
    skb->dst_ref = 0;
    skb->destructor = nullptr;
}
static_assert(__builtin_offsetof(skbuff, destructor) == __builtin_offsetof(skbuff, dst_ref) + sizeof(unsigned long));
static_assert(sizeof(list_head) == sizeof(unsigned long) + sizeof(void (*)(skbuff *)));

// A buffer of the retransmit tree from its node.
inline skbuff *skb_rb_entry(rbtree_node *n) { return n ? reinterpret_cast<skbuff *>(n) : nullptr; }
inline skbuff *skb_rb_first(const rbtree_root *root) { return skb_rb_entry(rb_first(root)); }
inline skbuff *skb_rb_last(const rbtree_root *root) { return skb_rb_entry(rb_last(root)); }
inline skbuff *skb_rb_next(const skbuff *skb) { return skb_rb_entry(rb_next(&skb->rbnode)); }
inline skbuff *skb_rb_prev(const skbuff *skb) { return skb_rb_entry(rb_prev(&skb->rbnode)); }

// Route feature bits TCP reads from the features metric: the route asks for ECN, the route
// uses microsecond timestamps.
constexpr u32 RTAX_FEATURE_ECN = 0x1, RTAX_FEATURE_TCP_USEC_TS = 0x10;
bool tcp_dst_feature(const dst_entry *dst, u32 feature);

// The true-size marker of pure ACKs (not charged to the small-queue accounting).
constexpr u32 TCP_PURE_ACK_TRUESIZE = 2;

// ---- options of one segment ---------------------------------------------------------------------

// A Fast Open cookie: its length (negative: none, 0: a request), the experimental form.
constexpr unsigned int TCP_FASTOPEN_COOKIE_MAX = 16, TCP_FASTOPEN_COOKIE_MIN = 4;
struct tcp_fastopen_cookie {
    s8 len;
    bool exp;
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
};

// A client's Fast Open request in progress: the cookie to send and the data of the first write.
struct msghdr;
struct ubuf_info;
struct tcp_fastopen_request {
    tcp_fastopen_cookie cookie;
    msghdr *data;
    size_t size;
    int copied;
    ubuf_info *uarg;
};

// Bits of tcp_option_plan::options.
constexpr u16 OPTION_SACK_ADVERTISE = 0x1, OPTION_TS = 0x2, OPTION_WSCALE = 0x8, OPTION_FAST_OPEN_COOKIE = 0x100,
              OPTION_ACCECN = 0x1000;

// The options chosen for one segment (zeroed first).
struct tcp_option_plan {
    u16 mss; // 0: no MSS option
    u16 options;
    u8 ws;
    u8 accecn_fields : 7, use_synack_ecn_bytes : 1;
    u8 sack_count;
    u32 tsval, tsecr;
    tcp_fastopen_cookie *fastopen_cookie;
};

// Option sizing: bytes of options (a multiple of 4, at most 40), the plan filled in.
unsigned int tcp_established_options(sock *sk, skbuff *skb, tcp_option_plan *plan);
unsigned int tcp_syn_options(sock *sk, skbuff *skb, tcp_option_plan *plan);
unsigned int tcp_options_fit_accecn(tcp_option_plan *plan, int required, int remaining);
// Writes the option area after the header (tp absent for request-socket SYN-ACKs).
void tcp_options_write(tcphdr *th, tcp_sock *tp, const tcp_option_plan *plan);

// Compare-and-exchange of the sock's small-queue flags word; returns the previous value.
unsigned long tcp_tsq_cmpxchg(tcp_sock *tp, unsigned long old, unsigned long val);

// ---- transmission (tcp_output.cpp) -------------------------------------------------------------

int __tcp_transmit_skb(sock *sk, skbuff *skb, int clone_it, gfp_t gfp, u32 rcv_nxt);
int tcp_transmit_skb(sock *sk, skbuff *skb, int clone_it, gfp_t gfp);
void tcp_event_new_data_sent(sock *sk, skbuff *skb);
void tcp_update_skb_after_send(sock *sk, skbuff *skb, u64 prior_departure_ns);
void tcp_wfree(skbuff *skb);
void tcp_wmem_free_skb(sock *sk, skbuff *skb);
void tcp_rtx_queue_unlink_and_free(skbuff *skb, sock *sk);
void tcp_rbtree_insert(rbtree_root *root, skbuff *skb);
void tcp_mstamp_refresh(tcp_sock *tp);
u32 tcp_skb_timestamp_ts(bool usec, const skbuff *skb);
void INET_ECN_xmit(sock *sk, bool ect1);
void INET_ECN_dontxmit(sock *sk);

// The retransmit tree and the send queue.
skbuff *tcp_rtx_queue_head(const sock *sk);
skbuff *tcp_rtx_queue_tail(const sock *sk);
bool tcp_rtx_queue_empty(const sock *sk);
void tcp_rtx_queue_unlink(skbuff *skb, sock *sk);
void tcp_rtx_queue_purge(sock *sk);
skbuff *tcp_send_head(const sock *sk);
void tcp_add_write_queue_tail(sock *sk, skbuff *skb);

// ---- scheduling and sizing --------------------------------------------------------------------

// Nagle modes (tcp_sock::nagle_mode).
constexpr u8 TCP_NAGLE_OFF = 0x1, TCP_NAGLE_CORK = 0x2, TCP_NAGLE_PUSH = 0x4;
// Small-queue flags and deferred-work bits of the sock.
constexpr unsigned long TSQF_THROTTLED = 0x01, TSQF_QUEUED = 0x02, TCPF_TSQ_DEFERRED = 0x04,
                        TCPF_WRITE_TIMER_DEFERRED = 0x08, TCPF_DELACK_TIMER_DEFERRED = 0x10,
                        TCPF_MTU_REDUCED_DEFERRED = 0x20, TCPF_ACK_DEFERRED = 0x40;
constexpr unsigned int TCP_TSQ_DEFERRED = 2, TCP_WRITE_TIMER_DEFERRED = 3, TCP_DELACK_TIMER_DEFERRED = 4,
                       TCP_MTU_REDUCED_DEFERRED = 5, TCP_ACK_DEFERRED = 6;
// Chronograph kinds.
constexpr u8 TCP_CHRONO_UNSPEC = 0, TCP_CHRONO_BUSY = 1, TCP_CHRONO_RWND_LIMITED = 2, TCP_CHRONO_SNDBUF_LIMITED = 3;
constexpr unsigned int TCP_MSS_DEFAULT = 536, TCP_MAX_WSCALE = 14, TCP_MAX_WINDOW = 65535,
                       TCP_MAX_SAFE_WINDOW = 32767;
// Write memory a 1-byte buffer costs.
constexpr unsigned int TCP_SKB_MIN_TRUESIZE = 449;

bool tcp_write_xmit(sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void __tcp_push_pending_frames(sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(sock *sk, unsigned int mss_now);
int tcp_mss_to_mtu(sock *sk, int mss);
int tcp_mtu_to_mss(sock *sk, int pmtu);
void tcp_mtup_init(sock *sk);
unsigned int tcp_sync_mss(sock *sk, u32 pmtu);
unsigned int tcp_current_mss(sock *sk);
u32 __tcp_select_window(sock *sk);
void tcp_select_initial_window(const sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale, u32 init_rcv_wnd);
void tcp_cwnd_restart(sock *sk, s32 delta);
u32 tcp_current_ssthresh(const sock *sk);
void tcp_chrono_start(sock *sk, u8 kind);
void tcp_chrono_stop(sock *sk, u8 kind);
bool tcp_small_queue_check(sock *sk, const skbuff *skb, unsigned int factor);
bool tcp_pacing_check(sock *sk);
void tcp_tsq_work_init();
void tcp_tsq_workfn(work_item *work);
void tcp_tsq_handler(sock *sk);
void tcp_tsq_write(sock *sk);
hrtimer_restart tcp_pace_kick(hrtimer *timer);
u32 tcp_tso_segs(sock *sk, unsigned int mss_now);
void tcp_set_skb_tso_segs(skbuff *skb, unsigned int mss_now);
int tcp_init_tso_segs(skbuff *skb, unsigned int mss_now);
// The window-field value of a non-SYN segment (updates the offered window).
u16 tcp_select_window(sock *sk);

// ---- control segments ---------------------------------------------------------------------------

// SYN-ACK kinds of tcp_make_synack.
enum tcp_synack_type { TCP_SYNACK_NORMAL = 0, TCP_SYNACK_FASTOPEN = 1, TCP_SYNACK_COOKIE = 2, TCP_SYNACK_RETRANS = 3 };

int tcp_connect(sock *sk);
skbuff *tcp_make_synack(const sock *sk, dst_entry *dst, request_sock *req, tcp_fastopen_cookie *foc,
                        tcp_synack_type synack_type);
int tcp_send_synack(sock *sk);
int tcp_rtx_synack(const sock *sk, request_sock *req);
void __tcp_send_ack(sock *sk, u32 rcv_nxt, u16 flags);
void tcp_send_ack(sock *sk);
void tcp_send_delayed_ack(sock *sk);
u32 tcp_delack_max(const sock *sk);
u32 tcp_rto_min(const sock *sk);
void tcp_send_fin(sock *sk);
void tcp_send_active_reset(sock *sk, gfp_t priority, int reason);
int tcp_xmit_probe_skb(sock *sk, int urgent, int counter);
int tcp_write_wakeup(sock *sk, int counter);
void tcp_send_probe0(sock *sk);
void tcp_send_window_probe(sock *sk);
unsigned long tcp_clamp_probe0_to_user_timeout(const sock *sk, unsigned long when);

// ---- retransmission ---------------------------------------------------------------------------------

// Queues of tcp_fragment.
enum tcp_queue { TCP_FRAG_IN_WRITE_QUEUE = 0, TCP_FRAG_IN_RTX_QUEUE = 1 };

int tcp_fragment(sock *sk, tcp_queue queue, skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
int tcp_trim_head(sock *sk, skbuff *skb, u32 len);
int __tcp_retransmit_skb(sock *sk, skbuff *skb, int segs);
int tcp_retransmit_skb(sock *sk, skbuff *skb, int segs);
void tcp_xmit_retransmit_queue(sock *sk);
bool tcp_skb_can_collapse(const skbuff *to, const skbuff *from);
void tcp_adjust_pcount(sock *sk, const skbuff *skb, int decr);

// ---- timers (tcp_timer.cpp) ---------------------------------------------------------------------------

// The pending kinds (ICSK_TIME_*) and delayed-ACK bits (ICSK_ACK_*) are the connection sock's.
// Times in jiffies (the tick is 1 ms).
constexpr u32 TCP_TIMEOUT_INIT = 1000, TCP_RTO_MAX = 120000, TCP_RTO_MIN = 200, TCP_DELACK_MIN = 40,
              TCP_DELACK_MAX = 200, TCP_ATO_MIN = 40, TCP_RESOURCE_PROBE_INTERVAL = 500,
              TCP_TIMEOUT_MIN = 2, TCP_TIMEWAIT_LEN = 60000, TCP_KEEPALIVE_OWNED_RETRY = 50;
constexpr u32 TCP_THIN_LINEAR_RETRIES = 6, TCP_THIN_MAX_INFLIGHT = 3, TCP_ORPHAN_RETRIES_DEFAULT = 8;

void tcp_init_xmit_timers(sock *sk);
void tcp_reset_xmit_timer(sock *sk, u8 what, unsigned long when, bool pace_delay);
void tcp_clear_xmit_timers(sock *sk);
void tcp_write_timer(timer_list *t);
void tcp_delack_timer(timer_list *t);
void tcp_keepalive_timer(timer_list *t);
void tcp_write_timer_handler(sock *sk);
void tcp_delack_timer_handler(sock *sk);
void tcp_retransmit_timer(sock *sk);
bool retransmits_timed_out(sock *sk, unsigned int boundary, unsigned int timeout);
bool tcp_schedule_loss_probe(sock *sk, bool advancing_rto);
void tcp_send_loss_probe(sock *sk);
void tcp_set_keepalive(sock *sk, int val);
// Keepalive idle time and probe interval (jiffies) and probe count: the socket's own setting when
// it has one, else the namespace's.
u32 keepalive_time_when(const sock *sk);
u32 keepalive_intvl_when(const sock *sk);
int keepalive_probes(const sock *sk);
// How long an orphan stays in FIN-WAIT-2: the socket's linger time, else the namespace's FIN
// timeout, and never less than 3.5 RTOs.
int tcp_fin_time(const sock *sk);
void tcp_reset_keepalive_timer(sock *sk, unsigned long len);
void tcp_syn_ack_timeout(const request_sock *req);
void tcp_release_cb(sock *sk);
hrtimer_restart tcp_compressed_ack_kick(hrtimer *timer);
void tcp_write_err(sock *sk);
int tcp_orphan_retries(sock *sk, bool alive);

// ---- active open over IPv4 (tcp_ipv4.cpp) ------------------------------------------------------------

int tcp_v4_pre_connect(sock *sk, ::sockaddr *uaddr, int addr_len);
int tcp_v4_connect(sock *sk, ::sockaddr *uaddr, int addr_len);

} // namespace vorel

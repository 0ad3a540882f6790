// Connection socks (net/ipv4/inet_connection_sock.cpp): the inet sock that listens and
// accepts, or connects and retransmits.  Port choice at bind and listen time with the sharing
// rules, the listening state with its accept queue, pending requests with their SYN-ACK timer,
// the hand-over of a finished child, accept, the creation of a child from a listener, the
// routing of requests and children, destruction, the transmit timers and path-MTU updates.
#pragma once

#include <vorel/inet_sock.h>
#include <vorel/request_sock.h>
#include <vorel/sock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;
struct flowi4;
struct rtable;
struct tcp_bind_bucket;
struct tcp_bind2_bucket;
struct tcp_congestion_ops;
struct tcp_ulp_ops;

// The per-family operations of a connection sock.
struct inet_csk_af_ops {
    int (*queue_xmit)(sock *sk, skbuff *skb, flowi4 *fl);
    u16 net_header_len;
    int (*rebuild_header)(sock *sk);
    void (*sk_rx_dst_set)(sock *sk, const skbuff *skb);
    int (*conn_request)(sock *sk, skbuff *skb);
    sock *(*syn_recv_sock)(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst, request_sock *req_unhash,
                           bool *own_req);
    int (*setsockopt)(sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(sock *sk, int level, int optname, char *optval, int *optlen);
    void (*mtu_reduced)(sock *sk);
};

// A listener's pending and finished connections.
struct request_sock_queue {
    u8 rskq_defer_accept;      // SYN-ACK timeouts to wait for data after the handshake ACK
    atomic_t qlen;             // requests in the established table
    atomic_t young;            // requests that never timed out
    request_sock *rskq_accept_head;
    request_sock *rskq_accept_tail;
    request_sock *fastopenq_rskq_rst_head;
    request_sock *fastopenq_rskq_rst_tail;
    int fastopenq_qlen;
    int fastopenq_max_qlen;
};

// Pending delayed-ACK flags (the first byte of the ACK state).
constexpr u8 ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8, ICSK_ACK_NOW = 16,
             ICSK_ACK_NOMEM = 32;
// Pending retransmit-class timer events.
constexpr u8 ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3, ICSK_TIME_LOSS_PROBE = 5,
             ICSK_TIME_REO_TIMEOUT = 6;

// The delayed-ACK state.
struct icsk_ack_state {
    u8 pending;       // ICSK_ACK_* flags
    u8 quick;         // ACKs to send at once
    u8 pingpong;      // interactive-session counter
    u8 retry;
    u32 ato;          // jiffies: the delayed-ACK timeout
    u32 lrcvtime;     // jiffies of the last received data
    u16 last_seg_size;
    u16 rcv_mss;      // the peer's MSS estimate
    unsigned long timeout; // jiffies: when the delayed-ACK timer fires
};

// Path-MTU probing state.
struct icsk_mtup_state {
    int search_high;
    int search_low;
    u32 probe_size : 31;
    u32 enabled : 1;
    u32 probe_timestamp;
};

struct inet_conn_sock {
    inet_sock icsk_inet;       // first: an inet sock pointer is a connection sock pointer
    request_sock_queue icsk_accept_queue;
    tcp_bind_bucket *icsk_bind_hash;
    tcp_bind2_bucket *icsk_bind2_hash;
    unsigned long icsk_timeout; // jiffies: when the retransmit-class timer fires
    // The retransmit timer is the sock's own generic timer (sk_timer).
    timer_list icsk_delack_timer;
    timer_list icsk_keepalive_timer; // keepalive, SYN-ACK and orphan timer
    u32 icsk_rto;              // jiffies
    u32 icsk_rto_min;          // jiffies
    u32 icsk_rto_max;          // jiffies: upper bound of timeouts, caps request timeouts
    u32 icsk_delack_max;       // jiffies
    u32 icsk_pmtu_cookie;
    const tcp_congestion_ops *icsk_ca_ops;
    const inet_csk_af_ops *icsk_af_ops;
    const tcp_ulp_ops *icsk_ulp_ops;
    void *icsk_ulp_data;
    unsigned int (*icsk_sync_mss)(sock *sk, u32 pmtu);
    u8 icsk_ca_state : 5;      // Open 0, Disorder 1, CWR 2, Recovery 3, Loss 4
    u8 icsk_ca_initialized : 1;
    u8 icsk_ca_setsockopt : 1;
    u8 icsk_ca_dst_locked : 1;
    u8 icsk_retransmits;
    u8 icsk_pending;           // ICSK_TIME_*; 0 none
    u8 icsk_backoff;
    u8 icsk_syn_retries;       // 0: the namespace setting
    u8 icsk_probes_out;
    u16 icsk_ext_hdr_len;
    icsk_ack_state icsk_ack;
    icsk_mtup_state icsk_mtup;
    u32 icsk_probes_tstamp;
    u32 icsk_user_timeout;
    // The congestion-control algorithm's private area.
    u64 icsk_ca_priv[13];
};

constexpr unsigned int ICSK_CA_PRIV_SIZE = sizeof(u64) * 13;

inline inet_conn_sock *inet_csk(const sock *sk) { return reinterpret_cast<inet_conn_sock *>(const_cast<sock *>(sk)); }
inline void *inet_csk_ca(const sock *sk) { return inet_csk(sk)->icsk_ca_priv; }
inline int inet_csk_reqsk_queue_len(const sock *sk) { return atomic_read(&inet_csk(sk)->icsk_accept_queue.qlen); }
inline int inet_csk_reqsk_queue_young(const sock *sk) { return atomic_read(&inet_csk(sk)->icsk_accept_queue.young); }
inline bool reqsk_queue_empty(const request_sock_queue *q) { return READ_ONCE(q->rskq_accept_head) == nullptr; }
// The accept backlog: finished children waiting for accept.
inline u32 sk_ack_backlog(const sock *sk);
inline bool sk_acceptq_is_full(const sock *sk);

// Reuse levels of a sock.
constexpr u8 SK_FORCE_REUSE = 2;

// Ports and sharing.
int inet_csk_get_port(sock *sk, unsigned short snum);
bool inet_rcv_saddr_equal(const sock *sk, const sock *sk2, bool match_wildcard);
bool inet_rcv_saddr_any(const sock *sk);
void inet_csk_update_fastreuse(sock *sk, tcp_bind_bucket *tb, tcp_bind2_bucket *tb2);
bool inet_sk_get_local_port_range(const sock *sk, int *low, int *high);
// Whether a sock's receive address decides its bind2 bucket alone (a specific address).
bool inet_use_hash2_on_bind(const sock *sk);

// Listening and accepting.
int inet_csk_listen_start(sock *sk);
void inet_csk_listen_stop(sock *sk);
sock *inet_csk_accept(sock *sk, proto_accept_arg *arg);

// Requests.
request_sock *inet_reqsk_alloc(const reqsk_ops *ops, sock *sk_listener, bool attach_listener);
request_sock *inet_reqsk_clone(request_sock *req, sock *sk);
bool inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req);
bool inet_csk_reqsk_queue_drop(sock *sk, request_sock *req);
void inet_csk_reqsk_queue_drop_and_put(sock *sk, request_sock *req);
sock *inet_csk_reqsk_queue_add(sock *sk, request_sock *req, sock *child);
sock *inet_csk_complete_hashdance(sock *sk, sock *child, request_sock *req, bool own_req);
void reqsk_timer_handler(timer_list *t);
void inet_child_forget(sock *sk, request_sock *req, sock *child);

// Children.
sock *inet_csk_clone_lock(const sock *sk, const request_sock *req, gfp_t priority);
dst_entry *inet_csk_route_req(const sock *sk, flowi4 *fl4, const request_sock *req);
dst_entry *inet_csk_route_child_sock(const sock *sk, sock *newsk, const request_sock *req);

// Destruction.
void inet_csk_destroy_sock(sock *sk);
void inet_csk_prepare_for_destroy_sock(sock *sk);
void inet_csk_prepare_forced_close(sock *sk);

// Timers.
void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(timer_list *),
                               void (*delack_handler)(timer_list *), void (*keepalive_handler)(timer_list *));
void inet_csk_clear_xmit_timers(sock *sk);
void inet_csk_clear_xmit_timers_sync(sock *sk);
inline void inet_csk_delete_keepalive_timer(sock *sk) { sk_stop_timer(sk, &inet_csk(sk)->icsk_keepalive_timer); }
inline void inet_csk_reset_keepalive_timer(sock *sk, unsigned long timeout);

// Path MTU.
dst_entry *inet_csk_update_pmtu(sock *sk, u32 mtu);
dst_entry *inet_csk_rebuild_route(sock *sk, flowi4 *fl);

// ---- inline bodies --------------------------------------------------------------------------

inline u32 sk_ack_backlog(const sock *sk) { return READ_ONCE(sk->sk_ack_backlog); }
inline bool sk_acceptq_is_full(const sock *sk) { return READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog); }
inline void inet_csk_reset_keepalive_timer(sock *sk, unsigned long timeout)
{
    sk_reset_timer(sk, &inet_csk(sk)->icsk_keepalive_timer, jiffies + timeout);
}

} // namespace vorel

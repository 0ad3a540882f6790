// Pending connections of a listener: the request sock that stands in the established table
// during the handshake (state NEW-SYN-RECEIVED), its per-family operations and its TCP part.
#pragma once

#include <vorel/refcount.h>
#include <vorel/sock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct ip_opts_rcu;
struct ipv6_txoptions;
struct request_sock;
struct tcp_request_sock_ops;

// The family operations of request socks: the generic record of the protocol (cache, name,
// size) followed by the replies and the destructor.
struct reqsk_ops : request_sock_ops {
    void (*send_ack)(const sock *sk, skbuff *skb, request_sock *req);
    void (*send_reset)(const sock *sk, skbuff *skb, int reason);
    void (*destructor)(request_sock *req);
};

// The SYN headers a listener saved (link-layer, network and TCP header lengths, then bytes).
struct saved_syn {
    u32 mac_hdrlen;
    u32 network_hdrlen;
    u32 tcp_hdrlen;
    u8 data[];
};

struct request_sock {
    sock_common __req_common;   // state TCP_NEW_SYN_RECV; skc_prot the listener's proto
    sock *rsk_listener;         // holds a reference
    request_sock *dl_next;      // accept-queue link
    u16 mss;
    u8 num_retrans;             // SYN-ACKs retransmitted
    u8 syncookie : 1;
    u8 num_timeout : 7;         // timer expiries
    u32 ts_recent;
    timer_list rsk_timer;
    const reqsk_ops *rsk_ops;
    sock *sk;                   // the child once created
    vorel::saved_syn *saved_syn;
    u32 timeout;                // jiffies: the initial SYN-ACK timeout
    // The inet part.
    ip_opts_rcu *ireq_opt;
    skbuff *pktopts;            // IPv6 packet options of the SYN
    u32 ir_mark;
    u16 ir_iif_unused;
    u32 req_rcv_wnd;
    u32 req_window_clamp;
    u8 req_rcv_wscale : 4;
    u8 req_snd_wscale : 4;
    u8 req_tstamp_ok : 1;
    u8 req_sack_ok : 1;
    u8 req_wscale_ok : 1;
    u8 req_ecn_ok : 1;
    u8 req_acked : 1;           // the handshake ACK came but defer-accept holds the child
    u8 no_srccheck : 1;
    u8 smc_ok : 1;
    u8 ir_tos;                  // the SYN's DS field
    u16 ir_rmt_port_unused;
};

// The TCP part, after the inet part.
struct tcp_request_sock {
    request_sock req;
    const tcp_request_sock_ops *af_ops;
    u32 rcv_isn;
    u32 snt_isn;
    u32 req_rcv_nxt;
    u64 snt_synack_us;
    u32 snt_tsval_first;
    u32 snt_tsval_last;
    u32 req_last_oow_ack_time;
    u32 req_ts_offset;
    u32 req_txhash;
    u8 req_usec_timestamps : 1;
    u8 tfo_listener : 1;
    u8 accecn_ok : 1;
    u8 req_syn_ect_rcv : 2;
    u8 req_syn_ect_sent : 2;
    u8 req_saw_accecn_option : 2;
    u8 req_accecn_fail_mode : 4;
};

inline request_sock *inet_reqsk(const sock *sk) { return reinterpret_cast<request_sock *>(const_cast<sock *>(sk)); }
inline sock *req_to_sk(request_sock *req) { return reinterpret_cast<sock *>(req); }
inline tcp_request_sock *tcp_rsk(const request_sock *req)
{
    return reinterpret_cast<tcp_request_sock *>(const_cast<request_sock *>(req));
}
// The request's addresses and ports in its common part.
inline u32 &ir_rmt_addr(request_sock *r) { return r->__req_common.skc_daddr; }
inline u32 &ir_loc_addr(request_sock *r) { return r->__req_common.skc_rcv_saddr; }
inline u16 &ir_rmt_port(request_sock *r) { return r->__req_common.skc_dport; }
inline u16 &ir_num(request_sock *r) { return r->__req_common.skc_num; } // host order
inline int &ir_iif(request_sock *r) { return r->__req_common.skc_bound_dev_if; }

void __reqsk_free(request_sock *req);
void reqsk_put(request_sock *req);

} // namespace vorel

// Time-wait socks (net/ipv4/inet_timewait_sock.cpp): the small record that replaces a closed
// connection's sock in the established table and in the bind tables, keeps its 4-tuple and the
// little TCP state that answers late segments, and goes away when its timer fires.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/refcount.h>
#include <vorel/sock.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct inet_hash_tables;
struct tcp_bind_bucket;
struct tcp_bind2_bucket;

// A namespace's time-wait bookkeeping: the count of time-wait socks plus one, the tables they
// live in and "tcp_max_tw_buckets".
struct timewait_row {
    refcount_t tw_refcount;
    inet_hash_tables *hashinfo;
    int sysctl_max_tw_buckets;
};

// The time-wait timeout at or below which a new entry counts as killed early.
constexpr int TW_KILLED_TIMEOUT = 4000; // jiffies

struct tw_sock {
    // The common part: the same layout as the sock's.
    sock_common __tw_common;
    timewait_row *tw_dr;
    u8 tw_substate;        // FIN-WAIT-2 or TIME-WAIT
    u16 tw_sport;          // network order
    u8 tw_tos;
    u8 tw_connect_bind : 1; // the port was chosen by connect
    u8 tw_transparent : 1;
    u8 tw_ipv6only : 1;
    timer_list tw_timer;
    tcp_bind_bucket *tw_tb;
    tcp_bind2_bucket *tw_tb2;
    // The TCP part.
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_recent;
    u32 tw_ts_recent_time; // seconds; 0: no timestamps
    u32 tw_ts_offset;
    u32 tw_last_oow_ack_time;
    u32 tw_tx_delay_us;
    u32 tw_entry_time_ms;
    u8 tw_rcv_wscale : 4;
    u8 tw_usec_timestamps : 1;
    u32 tw_txhash;
    u16 tw_queue_mapping;
    u32 tw_mark;
    u32 tw_priority;
    // IPv6.
    u8 tw_tclass;
    u32 tw_flowlabel : 20;
};

inline tw_sock *inet_twsk(const sock *sk) { return reinterpret_cast<tw_sock *>(const_cast<sock *>(sk)); }
inline sock *twsk_sk(tw_sock *tw) { return reinterpret_cast<sock *>(tw); }

tw_sock *inet_twsk_alloc(const sock *sk, timewait_row *dr, int state);
void inet_twsk_hashdance_schedule(tw_sock *tw, sock *sk, inet_hash_tables *hashinfo, int timeo);
void __inet_twsk_schedule(tw_sock *tw, int timeo, bool rearm);
inline void inet_twsk_schedule(tw_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
inline void inet_twsk_reschedule(tw_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }
void inet_twsk_deschedule_put(tw_sock *tw);
void inet_twsk_put(tw_sock *tw);
void inet_twsk_free(tw_sock *tw);
void inet_twsk_bind_unhash(tw_sock *tw, inet_hash_tables *hashinfo);
void inet_twsk_purge(inet_hash_tables *hashinfo);
void tw_timer_handler(timer_list *t);

} // namespace vorel

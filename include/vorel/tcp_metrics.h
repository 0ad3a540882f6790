// TCP's path memory (net/ipv4/tcp_metrics.cpp): per namespace and pair of local and remote
// address, the RTT and its variance, ssthresh, cwnd and reordering a finished connection saw,
// seeding the next connection; the Fast Open client cache (peer MSS, cookie, option form, SYN
// losses); and the "tcp_metrics" generic netlink family that reads and deletes the records.
#pragma once

#include <vorel/inetpeer.h>
#include <vorel/rcupdate.h>
#include <uapi/vorel/socket.h>
#include <vorel/tcp_skb.h>
#include <vorel/types.h>

namespace vorel {

struct dst_entry;
struct net;
struct request_sock;
struct sock;

// The values of a record.
enum tcp_metric_index {
    TCP_METRIC_RTT = 0,    // µs × 8, as srtt_us
    TCP_METRIC_RTTVAR = 1, // µs × 4, as rtt_dev_us
    TCP_METRIC_SSTHRESH = 2,
    TCP_METRIC_CWND = 3,
    TCP_METRIC_REORDERING = 4,
    TCP_METRIC_MAX_KERNEL = 4,
};
constexpr unsigned int TCP_METRIC_COUNT = TCP_METRIC_MAX_KERNEL + 1;

// An address key is the inet-peer record: the family (2 or 10) and 16 bytes (IPv4: the address
// then zeros).

// The Fast Open part of a record.
struct tcp_fastopen_metrics {
    u16 mss;
    u16 syn_loss : 10; // consecutive lost Fast Open SYNs, modulo 1024
    u16 try_exp : 2;   // 0 nothing learnt, 1 the experimental option form, 2 the standard form
    unsigned long last_syn_loss;
    tcp_fastopen_cookie cookie;
};

struct tcp_metrics_block {
    tcp_metrics_block *tcpm_next;
    net *tcpm_net;
    inetpeer_addr tcpm_saddr;
    inetpeer_addr tcpm_daddr;
    unsigned long tcpm_stamp;
    u32 tcpm_lock;
    u32 tcpm_vals[TCP_METRIC_COUNT];
    tcp_fastopen_metrics tcpm_fastopen;
    rcu_head rcu_head_;
};

struct tcpm_hash_bucket {
    tcp_metrics_block *chain;
};

// The system-wide table and its size (2^tcp_metrics_hash_log buckets).
extern tcpm_hash_bucket *tcp_metrics_hash;
extern unsigned int tcp_metrics_hash_log;
// "tcpmhash_entries=" (0: chosen from the memory size).
extern unsigned int tcpmhash_entries;

// A record older than this (jiffies) is refilled from the route on its next lookup.
constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * 1000;
// A lookup that walked more records than this without a match reuses the oldest.
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;

// ---- the interface TCP uses ----------------------------------------------------------------------

tcp_metrics_block *tcp_get_metrics(sock *sk, const dst_entry *dst, bool create);
void tcp_update_metrics(sock *sk);
void tcp_init_metrics(sock *sk);
bool tcp_peer_is_proven(request_sock *req, const dst_entry *dst);
void tcp_fastopen_cache_get(sock *sk, u16 *mss, tcp_fastopen_cookie *cookie);
void tcp_fastopen_cache_set(sock *sk, u16 mss, const tcp_fastopen_cookie *cookie, bool syn_lost, u16 try_exp);
// Unlinks and frees every record of net (null: of every namespace being dismantled).
void tcp_metrics_flush_all(net *net);
void tcp_net_metrics_exit_batch(net *net);
// Start-up: the table and the netlink family.
void tcp_metrics_init();
// Sizing the table from "tcpmhash_entries" and the memory size; 0 or -ENOMEM.
int tcp_metrics_hash_alloc(unsigned long ram_pages);

// ---- the "tcp_metrics" generic netlink family ------------------------------------------------------

constexpr char TCP_METRICS_GENL_NAME[] = "tcp_metrics";
constexpr u8 TCP_METRICS_GENL_VERSION = 1;
enum {
    TCP_METRICS_CMD_UNSPEC = 0,
    TCP_METRICS_CMD_GET = 1,
    TCP_METRICS_CMD_DEL = 2,
};
enum {
    TCP_METRICS_ATTR_UNSPEC = 0,
    TCP_METRICS_ATTR_ADDR_IPV4 = 1,
    TCP_METRICS_ATTR_ADDR_IPV6 = 2,
    TCP_METRICS_ATTR_AGE = 3,
    TCP_METRICS_ATTR_TW_TSVAL = 4,
    TCP_METRICS_ATTR_TW_TS_STAMP = 5,
    TCP_METRICS_ATTR_VALS = 6,
    TCP_METRICS_ATTR_FOPEN_MSS = 7,
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS = 8,
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS = 9,
    TCP_METRICS_ATTR_FOPEN_COOKIE = 10,
    TCP_METRICS_ATTR_SADDR_IPV4 = 11,
    TCP_METRICS_ATTR_SADDR_IPV6 = 12,
    TCP_METRICS_ATTR_PAD = 13,
    TCP_METRICS_ATTR_MAX = 13,
};
// Attributes inside TCP_METRICS_ATTR_VALS.
enum {
    TCP_METRIC_RTT_MS = 1,
    TCP_METRIC_RTTVAR_MS = 2,
    TCP_METRIC_NL_SSTHRESH = 3,
    TCP_METRIC_NL_CWND = 4,
    TCP_METRIC_NL_REORDERING = 5,
    TCP_METRIC_NL_RTT_US = 6,
    TCP_METRIC_NL_RTTVAR_US = 7,
};

struct genl_family;
struct genl_request;
struct netlink_callback;
struct skbuff;
extern genl_family tcp_metrics_nl_family;
int tcp_metrics_nl_cmd_get(skbuff *skb, genl_request *info);
int tcp_metrics_nl_dump(skbuff *skb, netlink_callback *cb);
int tcp_metrics_nl_cmd_del(skbuff *skb, genl_request *info);
int tcp_metrics_fill_info(skbuff *msg, tcp_metrics_block *tm);

} // namespace vorel

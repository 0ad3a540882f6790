// The IPv4 part of a network namespace: the settings of the per-namespace "net/ipv4" sysctl
// table (each field is the storage of the entry it is named after), the statistics blocks and
// the registration of the table.  The protocol code reads the settings with single loads; the
// local port range is one word (low port in the low half), the ping group range is read under
// its sequence lock.  Also the global IPv4 settings of the "net/ipv4" table of the initial
// namespace.
#pragma once

#include <vorel/atomic.h>
#include <vorel/seqlock.h>
#include <vorel/siphash.h>
#include <vorel/snmp.h>
#include <vorel/types.h>
#include <vorel/uidgid.h>
#include <vorel/workqueue.h>

namespace vorel {

struct ctl_table_header;
struct timewait_row;
struct inet_hash_tables;
struct udp_table;
struct fqdir;

// The groups whose members may open ICMP echo sockets: range[0] to range[1] inclusive; 1 0
// (the default) admits nobody.
struct inet_ping_group_range {
    seqlock_t lock;
    kgid_t range[2];
};

struct netns_ipv4 {
    // The statistics blocks and the registered table with its reserved-ports bitmap.
    netns_mib mib;
    ctl_table_header *ipv4_hdr;
    unsigned long *sysctl_local_reserved_ports; // 65536 bits
    // The TCP time-wait bookkeeping and hash tables and the UDP table (null until the
    // transports give the namespace theirs).
    timewait_row *tcp_death_row;
    struct inet_hash_tables *tcp_tables;
    struct udp_table *udp_table;
    // The IPv4 reassembly queues (null: none).
    struct fqdir *fqdir;
    // Its settings' table under "net/ipv4".
    struct ctl_table_header *frags_hdr;

    // Settings, in the table's order.
    int sysctl_tcp_max_tw_buckets;
    u8 sysctl_icmp_echo_ignore_all;
    u8 sysctl_icmp_echo_enable_probe;
    u8 sysctl_icmp_echo_ignore_broadcasts;
    u8 sysctl_icmp_ignore_bogus_error_responses;
    u8 sysctl_icmp_errors_use_inbound_ifaddr;
    u8 sysctl_icmp_errors_extension_mask;
    int sysctl_icmp_ratelimit; // ticks
    int sysctl_icmp_ratemask;
    int sysctl_icmp_msgs_per_sec;
    int sysctl_icmp_msgs_burst;
    inet_ping_group_range ping_group_range;
    u8 sysctl_tcp_ecn;
    u8 sysctl_tcp_ecn_option;
    u8 sysctl_tcp_ecn_option_beacon;
    u8 sysctl_tcp_ecn_fallback;
    u8 sysctl_ip_dynaddr;
    u8 sysctl_ip_early_demux;
    u8 sysctl_udp_early_demux;
    u8 sysctl_tcp_early_demux;
    u8 sysctl_nexthop_compat_mode;
    u8 sysctl_ip_default_ttl;
    u32 ip_local_ports_range; // low + (high << 16)
    bool ip_local_ports_warned; // the parity message was logged
    unsigned int sysctl_ip_local_port_step_width;
    u8 sysctl_ip_no_pmtu_disc;
    u8 sysctl_ip_fwd_use_pmtu;
    u8 sysctl_ip_fwd_update_priority;
    u8 sysctl_ip_nonlocal_bind;
    u8 sysctl_ip_autobind_reuse;
    u8 sysctl_fwmark_reflect;
    u8 sysctl_tcp_fwmark_accept;
    u8 sysctl_tcp_mtu_probing;
    int sysctl_tcp_base_mss;
    int sysctl_tcp_min_snd_mss;
    int sysctl_tcp_mtu_probe_floor;
    int sysctl_tcp_probe_threshold;
    unsigned int sysctl_tcp_probe_interval;
    u8 sysctl_igmp_llm_reports;
    int sysctl_igmp_max_memberships;
    int sysctl_igmp_max_msf;
    int sysctl_igmp_qrv;
    int sysctl_tcp_keepalive_time; // ticks
    u8 sysctl_tcp_keepalive_probes;
    int sysctl_tcp_keepalive_intvl; // ticks
    u8 sysctl_tcp_syn_retries;
    u8 sysctl_tcp_synack_retries;
    u8 sysctl_tcp_migrate_req;
    int sysctl_tcp_reordering;
    u8 sysctl_tcp_retries1;
    u8 sysctl_tcp_retries2;
    u8 sysctl_tcp_orphan_retries;
    int sysctl_tcp_fin_timeout; // ticks
    unsigned int sysctl_tcp_notsent_lowat;
    u8 sysctl_tcp_tw_reuse;
    unsigned int sysctl_tcp_tw_reuse_delay;
    int sysctl_max_syn_backlog;
    int sysctl_tcp_fastopen;
    int sysctl_tcp_fastopen_blackhole_timeout; // seconds
    atomic_t tfo_active_disable_times; // fast-open disables counted by black-hole detection
    int sysctl_ip_prot_sock; // ip_unprivileged_port_start
    u8 sysctl_tcp_sack;
    u8 sysctl_tcp_window_scaling;
    u8 sysctl_tcp_timestamps;
    u8 sysctl_tcp_early_retrans;
    u8 sysctl_tcp_recovery;
    u8 sysctl_tcp_thin_linear_timeouts;
    u8 sysctl_tcp_slow_start_after_idle;
    u8 sysctl_tcp_retrans_collapse;
    u8 sysctl_tcp_stdurg;
    u8 sysctl_tcp_rfc1337;
    u8 sysctl_tcp_abort_on_overflow;
    u8 sysctl_tcp_fack;
    int sysctl_tcp_max_reordering;
    u8 sysctl_tcp_dsack;
    u8 sysctl_tcp_app_win;
    int sysctl_tcp_adv_win_scale;
    u8 sysctl_tcp_frto;
    u8 sysctl_tcp_nometrics_save;
    u8 sysctl_tcp_no_ssthresh_metrics_save;
    u8 sysctl_tcp_moderate_rcvbuf;
    int sysctl_tcp_rcvbuf_low_rtt;
    u8 sysctl_tcp_tso_win_divisor;
    u8 sysctl_tcp_workaround_signed_windows;
    int sysctl_tcp_limit_output_bytes;
    int sysctl_tcp_challenge_ack_limit;
    u8 sysctl_tcp_min_tso_segs;
    u8 sysctl_tcp_tso_rtt_log;
    int sysctl_tcp_min_rtt_wlen;
    u8 sysctl_tcp_autocorking;
    int sysctl_tcp_invalid_ratelimit; // ticks
    int sysctl_tcp_pacing_ss_ratio;
    int sysctl_tcp_pacing_ca_ratio;
    int sysctl_tcp_wmem[3];
    int sysctl_tcp_rmem[3];
    unsigned long sysctl_tcp_comp_sack_delay_ns;
    int sysctl_tcp_comp_sack_rtt_percent;
    unsigned long sysctl_tcp_comp_sack_slack_ns;
    u8 sysctl_tcp_comp_sack_nr;
    u8 sysctl_tcp_backlog_ack_defer;
    u8 sysctl_tcp_reflect_tos;
    unsigned int sysctl_tcp_child_ehash_entries;
    unsigned int sysctl_udp_child_hash_entries;
    int sysctl_udp_rmem_min;
    int sysctl_udp_wmem_min;
    u8 sysctl_fib_notify_on_flag_change;
    // IPv4 routes: the route generation; every cached route of an older one is stale.
    atomic_t rt_genid;
    // IPv4 routes: the exception generation, the inet-peer tree, the per-namespace route
    // settings (min_pmtu, mtu_expires in ticks, min_adv_mss) and their table.
    atomic_t fnhe_genid;
    struct inet_peer_base *peers;
    int ip_rt_min_pmtu;
    int ip_rt_mtu_expires;
    int ip_rt_min_advmss;
    ctl_table_header *route_hdr;
    u8 sysctl_tcp_plb_enabled;
    u8 sysctl_tcp_plb_idle_rehash_rounds;
    u8 sysctl_tcp_plb_rehash_rounds;
    u8 sysctl_tcp_plb_suspend_rto_sec;
    int sysctl_tcp_plb_cong_thresh;
    u8 sysctl_tcp_syn_linear_timeouts;
    u8 sysctl_tcp_shrink_window;
    u8 sysctl_tcp_pingpong_thresh;
    int sysctl_tcp_rto_min_us;
    int sysctl_tcp_rto_max_ms;
    // IPv4 addresses and device configuration: the "all" and "default" records, the
    // "ip_forward" table, the 256-bucket address hash (by local address), the lifetime-check
    // work and the address generation.
    struct in_devconf *devconf_all;
    struct in_devconf *devconf_dflt;
    ctl_table_header *forw_hdr;
    hlist_head *inet_addr_lst;
    delayed_work addr_chk_work;
    atomic_t dev_addr_genid;
    // The packet path: the router-alert sockets (RCU list) and the key hashing flows to
    // identifier buckets (all zero until first used).
    struct ip_ra_chain *ra_chain;
    siphash_key_t ip_id_key;
    // ICMP and ping: the namespace's output credit with the tick of its last refill, and the
    // last automatically chosen echo identifier.
    atomic_t icmp_global_credit;
    atomic_t icmp_global_stamp;
    u16 ping_port_rover;
    // IGMP: the kernel datagram sock through which addresses with auto-join join their group.
    struct sock *mc_autojoin_sk;
    // TCP: the default congestion control (a record whose owner is referenced).
    const struct tcp_congestion_ops *tcp_congestion_control;
    // TCP receiving: the second of the challenge-ACK budget and what is left of it.
    u32 tcp_challenge_second;
    u32 tcp_challenge_budget;
    // TCP Fast Open: the namespace's keys (RCU) and the jiffies of the last black-hole disabling.
    struct tcp_fastopen_context *tcp_fastopen_ctx;
    unsigned long tfo_active_disable_stamp;
};

// The low and high ends of the namespace's local port range.
inline void inet_get_local_port_range(const netns_ipv4 *ipv4, int *low, int *high)
{
    u32 range = READ_ONCE(ipv4->ip_local_ports_range);
    *low = int(range & 0xffff);
    *high = int(range >> 16);
}

// ---- the global "net/ipv4" settings (net/ipv4/sysctl_net_ipv4.cpp) ------------------------------

extern int sysctl_tcp_max_orphans;
extern int inet_peer_threshold;
extern int inet_peer_minttl; // ticks
extern int inet_peer_maxttl; // ticks
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_low_latency;
extern long sysctl_udp_mem[3];
extern unsigned int sysctl_fib_sync_mem;

// ---- start-up -----------------------------------------------------------------------------------

struct net;
// The inet family's start-up (an initcall): statistics, namespace defaults and proc files.
int inet_init();
// The defaults of a new namespace's IPv4 settings.
int inet_init_net(net *n);
// The "net/ipv4" tables (an initcall), and the per-namespace registration.
int sysctl_ipv4_init();
int ipv4_sysctl_init_net(net *n);
void ipv4_sysctl_exit_net(net *n);
// The "snmp", "netstat" and "sockstat" files of every namespace.
int ip_misc_proc_init();

} // namespace vorel

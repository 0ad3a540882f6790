// The IPv6 part of a network namespace: the settings of its "net/ipv6" and "net/ipv6/route"
// tables (each field is the storage of the entry it is named after), the statistics blocks, the
// routing tree's state (the main table, the null route and null entry, the walkers, the serial
// number, the collection timer) and the IPv6 route operations.
#pragma once

#include <vorel/atomic.h>
#include <vorel/dst.h>
#include <vorel/ipv6.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct ctl_table_header;
struct fqdir;
struct fib6_info;
struct fib6_table;
struct rt6_info;
struct rt6_statistics;
struct inet_peer_base;
struct fib_notifier_ops;
struct proc_dir_entry;

struct netns_sysctl_ipv6 {
    ctl_table_header *hdr;       // "net/ipv6"
    ctl_table_header *route_hdr; // "net/ipv6/route"
    ctl_table_header *icmp_hdr;  // "net/ipv6/icmp"
    // "net/ipv6/route"
    int ip6_rt_max_size;
    int flush_delay;
    int ip6_rt_gc_min_interval; // ticks
    int ip6_rt_gc_timeout;      // ticks
    int ip6_rt_gc_interval;     // ticks
    int ip6_rt_gc_elasticity;
    int ip6_rt_mtu_expires;     // ticks
    int ip6_rt_min_advmss;
    u8 skip_notify_on_dev_down;
    // "net/ipv6/icmp"
    int icmpv6_time;            // ticks
    u8 icmpv6_echo_ignore_all;
    u8 icmpv6_echo_ignore_multicast;
    u8 icmpv6_echo_ignore_anycast;
    unsigned long icmpv6_ratemask[256 / (8 * sizeof(unsigned long))];
    unsigned long *icmpv6_ratemask_ptr;
    u8 icmpv6_error_anycast_as_unicast;
    u8 icmpv6_errors_extension_mask;
    // "net/ipv6"
    u8 bindv6only;
    u8 anycast_src_echo_reply;
    u8 flowlabel_consistency;
    u8 auto_flowlabels;
    u8 fwmark_reflect;
    int idgen_retries;
    int idgen_delay;            // ticks
    u8 flowlabel_state_ranges;
    u8 ip_nonlocal_bind;
    int flowlabel_reflect;
    int max_dst_opts_cnt;
    int max_hbh_opts_cnt;
    int max_dst_opts_len;
    int max_hbh_opts_len;
    u8 multipath_hash_policy;
    u32 multipath_hash_fields;
    int seg6_flowlabel;
    u8 fib_notify_on_flag_change;
    u32 ioam6_id;
    u64 ioam6_id_wide;
};

struct netns_ipv6 {
    netns_sysctl_ipv6 sysctl;
    ipv6_devconf *devconf_all;     // the all-devices configuration
    netns_ipv6_mib mib;
    proc_dir_entry *proc_net_devsnmp6;
    // Routing.
    fib6_info *fib6_null_entry;
    rt6_info *ip6_null_entry;
    rt6_statistics *rt6_stats;
    timer_list ip6_fib_timer;
    hlist_head *fib_table_hash;
    fib6_table *fib6_main_tbl;
    list_head fib6_walkers;
    rwlock_t fib6_walker_lock;
    spinlock_t fib6_gc_lock;
    atomic_t ip6_rt_gc_expire;
    unsigned long ip6_rt_last_gc;
    atomic_t fib6_sernum;
    dst_ops ip6_dst_ops;
    inet_peer_base *peers;
    fib_notifier_ops *notifier_ops;
    // Address configuration: the "default" record, the address hash with its lock, the
    // lifetime verification, the address generation counter of the dumps, the address-label
    // table and its sequence number.
    ipv6_devconf *devconf_dflt;
    hlist_head *inet6_addr_lst;
    spinlock_t addrconf_hash_lock;
    delayed_work addr_chk_work;
    atomic_t dev_addr_genid;
    struct {
        hlist_head head;
        spinlock_t lock;
        u32 seq;
    } ip6addrlbl_table;
    // Extension headers: segment routing's and IOAM's state, and the leased flow labels
    // (their count, and whether any is leased exclusively or carries options).
    struct seg6_pernet_data *seg6_data;
    struct ioam6_pernet_data *ioam6_data;
    atomic_t fl_size;
    u8 flowlabel_has_excl;
    // Reassembly: the directory of fragment queues and its "net/ipv6" settings table.
    struct fqdir *fqdir;
    ctl_table_header *frags_hdr;
    // TCP over IPv6: the control socket that sends replies without a sock.
    struct sock *tcp_sk;
    // Neighbour discovery's control sock, and listener discovery's with the sock on which
    // addresses carrying the auto-join flag join their groups.
    struct sock *ndisc_sk;
    struct sock *igmp_sk;
    struct sock *mc_autojoin_sk;
};

} // namespace vorel

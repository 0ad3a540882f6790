// The start of IPv4: the start-up sequence of the inet family, the IPv4 defaults every
// namespace starts with and the namespace's statistics blocks, with the readers that sum a
// counter over the processors (one processor here: its own copy).
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/init.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/panic.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/route.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/udp.h>

namespace vorel {

netns_mib *net_mib(net *n) { return &n->ipv4.mib; }

// ---- statistics -------------------------------------------------------------------------------

unsigned long snmp_fold_field(void *mib, int offt) { return READ_ONCE(static_cast<unsigned long *>(mib)[offt]); }

u64 snmp_get_cpu_field64(void *mib, int, int offt, size_t syncp_offset)
{
    auto *bhptr = static_cast<u8 *>(mib);
    auto *syncp = reinterpret_cast<seqcount_t *>(bhptr + syncp_offset);
    u64 v;
    unsigned start;
    do {
        start = read_seqcount_begin(syncp);
        v = reinterpret_cast<u64 *>(bhptr)[offt];
    } while (read_seqcount_retry(syncp, start));
    return v;
}

u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset) { return snmp_get_cpu_field64(mib, 0, offt, syncp_offset); }

static void *mib_alloc(size_t size, size_t align) { return __alloc_percpu(size, align); }

static int ipv4_mib_init_net(net *n)
{
    netns_mib *m = &n->ipv4.mib;
    m->tcp_statistics = static_cast<tcp_mib *>(mib_alloc(sizeof(tcp_mib), alignof(tcp_mib)));
    if (!m->tcp_statistics)
        goto err_tcp_mib;
    m->ip_statistics = static_cast<ipstats_mib *>(mib_alloc(sizeof(ipstats_mib), alignof(ipstats_mib)));
    if (!m->ip_statistics)
        goto err_ip_mib;
    seqcount_init(&m->ip_statistics->syncp);
    m->net_statistics = static_cast<ext_mib *>(mib_alloc(sizeof(ext_mib), alignof(ext_mib)));
    if (!m->net_statistics)
        goto err_net_mib;
    m->udp_statistics = static_cast<udp_mib *>(mib_alloc(sizeof(udp_mib), alignof(udp_mib)));
    if (!m->udp_statistics)
        goto err_udp_mib;
    m->icmp_statistics = static_cast<icmp_mib *>(mib_alloc(sizeof(icmp_mib), alignof(icmp_mib)));
    if (!m->icmp_statistics)
        goto err_icmp_mib;
    m->icmpmsg_statistics = static_cast<icmpmsg_mib *>(kzalloc(sizeof(icmpmsg_mib), GFP_KERNEL));
    if (!m->icmpmsg_statistics)
        goto err_icmpmsg_mib;

    // The constant part of the TCP record: the retransmission algorithm (other), its bounds
    // in milliseconds and no connection limit.
    m->tcp_statistics->mibs[TCP_MIB_RTOALGORITHM] = 1;
    m->tcp_statistics->mibs[TCP_MIB_RTOMIN] = 200;
    m->tcp_statistics->mibs[TCP_MIB_RTOMAX] = 120000;
    m->tcp_statistics->mibs[TCP_MIB_MAXCONN] = static_cast<unsigned long>(-1L);
    return 0;

err_icmpmsg_mib:
    free_percpu(m->icmp_statistics);
err_icmp_mib:
    free_percpu(m->udp_statistics);
err_udp_mib:
    free_percpu(m->net_statistics);
err_net_mib:
    free_percpu(m->ip_statistics);
err_ip_mib:
    free_percpu(m->tcp_statistics);
err_tcp_mib:
    *m = {};
    return -ENOMEM;
}

static void ipv4_mib_exit_net(net *n)
{
    netns_mib *m = &n->ipv4.mib;
    kfree(m->icmpmsg_statistics);
    free_percpu(m->icmp_statistics);
    free_percpu(m->udp_statistics);
    free_percpu(m->net_statistics);
    free_percpu(m->ip_statistics);
    free_percpu(m->tcp_statistics);
    *m = {};
}

static constinit pernet_operations ipv4_mib_ops = {
    .list = {},
    .init = ipv4_mib_init_net,
    .pre_exit = nullptr,
    .exit = ipv4_mib_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

static int init_ipv4_mibs() { return register_pernet_subsys(&ipv4_mib_ops); }

// ---- per-namespace defaults --------------------------------------------------------------------

// The settings of the transports and of ICMP a namespace starts with.
static void inet_init_net_transports(net *n)
{
    netns_ipv4 *v = &n->ipv4;
    v->sysctl_icmp_echo_ignore_all = 0;
    v->sysctl_icmp_echo_enable_probe = 0;
    v->sysctl_icmp_echo_ignore_broadcasts = 1;
    v->sysctl_icmp_ignore_bogus_error_responses = 1;
    v->sysctl_icmp_errors_use_inbound_ifaddr = 0;
    v->sysctl_icmp_errors_extension_mask = 0;
    v->sysctl_icmp_ratelimit = int(msecs_to_jiffies(1000));
    v->sysctl_icmp_ratemask = 6168;
    v->sysctl_icmp_msgs_per_sec = 10000;
    v->sysctl_icmp_msgs_burst = 10000;

    v->sysctl_tcp_ecn = 2;
    v->sysctl_tcp_ecn_option = 2;
    v->sysctl_tcp_ecn_option_beacon = 3;
    v->sysctl_tcp_ecn_fallback = 1;
    v->sysctl_ip_no_pmtu_disc = 0;
    v->sysctl_ip_fwd_use_pmtu = 0;
    v->sysctl_ip_nonlocal_bind = 0;
    v->sysctl_ip_autobind_reuse = 0;
    v->sysctl_fwmark_reflect = 0;
    v->sysctl_tcp_fwmark_accept = 0;
    v->sysctl_tcp_mtu_probing = 0;
    v->sysctl_tcp_base_mss = 1024;
    v->sysctl_tcp_min_snd_mss = 48;
    v->sysctl_tcp_mtu_probe_floor = 48;
    v->sysctl_tcp_probe_threshold = 8;
    v->sysctl_tcp_probe_interval = 600;
    v->sysctl_tcp_keepalive_time = int(7200 * HZ);
    v->sysctl_tcp_keepalive_probes = 9;
    v->sysctl_tcp_keepalive_intvl = int(75 * HZ);
    v->sysctl_tcp_syn_retries = 6;
    v->sysctl_tcp_synack_retries = 5;
    v->sysctl_tcp_migrate_req = 0;
    v->sysctl_tcp_reordering = 3;
    v->sysctl_tcp_retries1 = 3;
    v->sysctl_tcp_retries2 = 15;
    v->sysctl_tcp_orphan_retries = 0;
    v->sysctl_tcp_fin_timeout = int(60 * HZ);
    v->sysctl_tcp_notsent_lowat = 4294967295u;
    v->sysctl_tcp_tw_reuse = 2;
    v->sysctl_tcp_tw_reuse_delay = 1000;
    v->sysctl_tcp_fastopen = 1;
    v->sysctl_tcp_fastopen_blackhole_timeout = 0;
    atomic_set(&v->tfo_active_disable_times, 0);
    v->sysctl_tcp_sack = 1;
    v->sysctl_tcp_window_scaling = 1;
    v->sysctl_tcp_timestamps = 1;
    v->sysctl_tcp_early_retrans = 3;
    v->sysctl_tcp_recovery = 1;
    v->sysctl_tcp_thin_linear_timeouts = 0;
    v->sysctl_tcp_slow_start_after_idle = 1;
    v->sysctl_tcp_retrans_collapse = 1;
    v->sysctl_tcp_stdurg = 0;
    v->sysctl_tcp_rfc1337 = 0;
    v->sysctl_tcp_abort_on_overflow = 0;
    v->sysctl_tcp_fack = 0;
    v->sysctl_tcp_max_reordering = 300;
    v->sysctl_tcp_dsack = 1;
    v->sysctl_tcp_app_win = 31;
    v->sysctl_tcp_adv_win_scale = 1;
    v->sysctl_tcp_frto = 2;
    v->sysctl_tcp_nometrics_save = 0;
    v->sysctl_tcp_no_ssthresh_metrics_save = 1;
    v->sysctl_tcp_moderate_rcvbuf = 1;
    v->sysctl_tcp_rcvbuf_low_rtt = 1000;
    v->sysctl_tcp_tso_win_divisor = 3;
    v->sysctl_tcp_workaround_signed_windows = 0;
    v->sysctl_tcp_limit_output_bytes = 4194304;
    v->sysctl_tcp_challenge_ack_limit = 2147483647;
    v->sysctl_tcp_min_tso_segs = 2;
    v->sysctl_tcp_tso_rtt_log = 9;
    v->sysctl_tcp_min_rtt_wlen = 300;
    v->sysctl_tcp_autocorking = 1;
    v->sysctl_tcp_invalid_ratelimit = int(msecs_to_jiffies(500));
    v->sysctl_tcp_pacing_ss_ratio = 200;
    v->sysctl_tcp_pacing_ca_ratio = 120;
    v->sysctl_tcp_comp_sack_delay_ns = 1000000;
    v->sysctl_tcp_comp_sack_rtt_percent = 33;
    v->sysctl_tcp_comp_sack_slack_ns = 10000;
    v->sysctl_tcp_comp_sack_nr = 44;
    v->sysctl_tcp_backlog_ack_defer = 1;
    v->sysctl_tcp_reflect_tos = 0;
    v->sysctl_tcp_child_ehash_entries = 0;
    v->sysctl_udp_child_hash_entries = 0;
    v->sysctl_udp_rmem_min = 4096;
    v->sysctl_udp_wmem_min = 4096;
    v->sysctl_fib_notify_on_flag_change = 0;
    v->sysctl_tcp_plb_enabled = 0;
    v->sysctl_tcp_plb_idle_rehash_rounds = 3;
    v->sysctl_tcp_plb_rehash_rounds = 12;
    v->sysctl_tcp_plb_suspend_rto_sec = 60;
    v->sysctl_tcp_plb_cong_thresh = 128;
    v->sysctl_tcp_syn_linear_timeouts = 4;
    v->sysctl_tcp_shrink_window = 0;
    v->sysctl_tcp_pingpong_thresh = 1;
    v->sysctl_tcp_rto_min_us = 200000;
    v->sysctl_tcp_rto_max_ms = 120000;
    // Another namespace starts with the buffer sizes the initial one has now.
    if (n != &init_net)
        for (int i = 0; i < 3; i++) {
            v->sysctl_tcp_wmem[i] = READ_ONCE(init_net.ipv4.sysctl_tcp_wmem[i]);
            v->sysctl_tcp_rmem[i] = READ_ONCE(init_net.ipv4.sysctl_tcp_rmem[i]);
        }
}

int inet_init_net(net *n)
{
    netns_ipv4 *v = &n->ipv4;
    v->ip_local_ports_range = 60999u << 16 | 32768u;
    v->ip_local_ports_warned = false;
    seqlock_init(&v->ping_group_range.lock);
    // Group 1 to group 0: an empty range, nobody may open ICMP echo sockets.
    v->ping_group_range.range[0] = kgid_t(1);
    v->ping_group_range.range[1] = kgid_t(0);
    v->sysctl_ip_default_ttl = 64;
    v->sysctl_ip_fwd_update_priority = 1;
    v->sysctl_ip_dynaddr = 0;
    v->sysctl_ip_early_demux = 1;
    v->sysctl_udp_early_demux = 1;
    v->sysctl_tcp_early_demux = 1;
    v->sysctl_nexthop_compat_mode = 1;
    v->sysctl_ip_prot_sock = 1024;
    v->sysctl_igmp_max_memberships = 20;
    v->sysctl_igmp_max_msf = 10;
    v->sysctl_igmp_llm_reports = 1;
    v->sysctl_igmp_qrv = 2;
    v->sysctl_fib_notify_on_flag_change = 0;
    // Every namespace shares the global TCP and UDP tables.
    v->tcp_tables = &tcp_global_tables;
    v->udp_table = &udp_global_table;
    inet_init_net_transports(n);
    return 0;
}

static constinit pernet_operations af_inet_ops = {
    .list = {},
    .init = inet_init_net,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

static int init_inet_pernet_ops() { return register_pernet_subsys(&af_inet_ops); }

// ---- start-up ----------------------------------------------------------------------------------

// The global limits sized from memory: the peer-record count from which idle peers are
// collected at once (1 % of memory in 128-byte records), and the UDP memory limits in pages.
static void inet_size_globals()
{
    u64 ram = u64(totalram_pages()) * PAGE_SIZE;
    u64 threshold = ram / 12800;
    inet_peer_threshold = int(threshold < 4096 ? 4096 : threshold > 65664 ? 65664 : threshold);

    long limit = long(nr_free_buffer_pages() / 8);
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = limit / 4 * 3;
    sysctl_udp_mem[1] = limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;

    // TCP: the memory limits (a limit of a sixteenth of the buffer pages) and the initial
    // namespace's buffer sizes, whose largest is 32 bytes a buffer page within bounds.
    limit = long(nr_free_buffer_pages() / 16);
    if (limit < 128)
        limit = 128;
    sysctl_tcp_mem[0] = limit / 4 * 3;
    sysctl_tcp_mem[1] = limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    u64 s = u64(nr_free_buffer_pages()) * 32;
    netns_ipv4 *v = &init_net.ipv4;
    v->sysctl_tcp_wmem[0] = 4096;
    v->sysctl_tcp_wmem[1] = 16384;
    v->sysctl_tcp_wmem[2] = int(s > 4194304 ? 4194304 : s < 65536 ? 65536 : s);
    v->sysctl_tcp_rmem[0] = 4096;
    v->sysctl_tcp_rmem[1] = 131072;
    v->sysctl_tcp_rmem[2] = int(s > 33554432 ? 33554432 : s < 131072 ? 131072 : s);
}

int inet_init()
{
    inet_size_globals();
    // The statistics blocks of every namespace.
    if (init_ipv4_mibs())
        panic("%s: Cannot init ipv4 mibs\n", __func__);
    // The namespace defaults.
    if (init_inet_pernet_ops())
        pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
    // The global route settings ("net/ipv4/route").
    ip_static_sysctl_init();
    // The network layer: routes (with device configuration and the FIB) and inet peers.
    ip_init();
    // The proc files: the IP miscellany ("snmp", "netstat", "sockstat").
    ip_misc_proc_init();
    return 0;
}
fs_initcall(inet_init);

} // namespace vorel

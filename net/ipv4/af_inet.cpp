// The start of IPv4: the start-up sequence of the inet family, the IPv4 defaults every
// namespace starts with and the namespace's statistics blocks, with the readers that sum a
// counter over the processors (one processor here: its own copy); and the segmentation and
// receive-offload callbacks of IPv4 and IPv4-in-IPv4 with the network-layer flush rule.
#include <vorel/capability.h>
#include <vorel/datagram.h>
#include <vorel/dst.h>
#include <vorel/fcntl.h>
#include <vorel/arp.h>
#include <vorel/errno.h>
#include <vorel/inet.h>
#include <vorel/inet_frag.h>
#include <vorel/inetdevice.h>
#include <vorel/inet_offload.h>
#include <vorel/ip_tunnels.h>
#include <vorel/module.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/sock_ts.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <vorel/init.h>
#include <vorel/igmp.h>
#include <vorel/inet_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/ip.h>
#include <vorel/ip_fib.h>
#include <vorel/raw.h>
#include <vorel/icmp.h>
#include <vorel/ping.h>
#include <vorel/jiffies.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/panic.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/route.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp.h>
#include <vorel/udp.h>

namespace vorel {

// Brings IPv4 up and implements the socket calls its transports share. inet_init registers the
// transports, fills the protocol switch and starts the subsystems; inet_create then picks a switch
// record by type and protocol and gives the new socket that record's operation table. The
// functions in those tables keep the socket's state in step with the sock's and pass the
// transport's part of the work on through sk_prot. The offload half splits large packets and
// merges received ones, calling the transports through inet_offloads, and runs twice for IPv4
// inside IPv4.
netns_mib *net_mib(net *n) { return &n->ipv4.mib; }

// ---- statistics -------------------------------------------------------------------------------

unsigned long snmp_fold_field(void *mib, int offt) { return READ_ONCE(static_cast<unsigned long *>(mib)[offt]); }

// The offset counts 64-bit slots, while syncp_offset counts bytes from the start of the block. The
// loop repeats when a writer was active, since a 32-bit machine reads the value in two halves and
// could otherwise combine an old half with a new one.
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

// Allocates one block after another; a failure jumps to the label that frees exactly the blocks
// made before it, in reverse order. The record is cleared at the end, so no freed pointer stays
// behind in the namespace.
static int ipv4_mib_init_net(net *n)
{
    netns_mib *m = &n->ipv4.mib;
    m->tcp_statistics = static_cast<tcp_mib *>(mib_alloc(sizeof(tcp_mib), alignof(tcp_mib)));
    if (!m->tcp_statistics)
        goto err_tcp_mib;
    m->ip_statistics = static_cast<ipstats_mib *>(mib_alloc(sizeof(ipstats_mib), alignof(ipstats_mib)));
    if (!m->ip_statistics)
        goto err_ip_mib;
    // Must be ready before snmp_get_cpu_field64 reads this block, as its loop depends on the
    // sequence count.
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
    // The slots are unsigned, so -1 is stored with all bits set.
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

// The message counters come from kzalloc and go back through kfree; the other blocks are
// per-processor memory with their own free function.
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

// No id and no size: the blocks hang off the namespace's own IPv4 part, so the namespace core has
// nothing to allocate.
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
    // Converted to jiffies, so the stored number depends on HZ.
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
    // The times multiplied by HZ are kept in jiffies. With these defaults a silent peer is given
    // up after 7200 s of idleness and 9 probes 75 s apart, 7875 s in all.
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
    // In microseconds, while the next value is in milliseconds. They are the same 200 ms and 120 s
    // that ipv4_mib_init_net writes into the TCP statistics, so a change here belongs there as
    // well.
    v->sysctl_tcp_rto_min_us = 200000;
    v->sysctl_tcp_rto_max_ms = 120000;
    // Another namespace starts with the buffer sizes the initial one has now.
    if (n != &init_net)
        for (int i = 0; i < 3; i++) {
            // Read once per value, as the initial namespace's settings may be changed meanwhile.
            // The initial namespace itself is skipped and keeps what it has.
            v->sysctl_tcp_wmem[i] = READ_ONCE(init_net.ipv4.sysctl_tcp_wmem[i]);
            v->sysctl_tcp_rmem[i] = READ_ONCE(init_net.ipv4.sysctl_tcp_rmem[i]);
        }
}

int inet_init_net(net *n)
{
    netns_ipv4 *v = &n->ipv4;
    // Both ends share one word, the upper port in the high half and the lower in the low half:
    // 60999 is 0xEE47 and 32768 is 0x8000, giving 0xEE478000. A reader gets a matching pair with a
    // single load.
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
    // The first port that needs no privilege; __inet_bind compares against it.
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

// No exit callback, since inet_init_net allocates nothing and only fills fields of the namespace.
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

namespace {

// Converts a plain 16-bit value to network order for header and address fields; on a little-endian
// machine port 80, 0x0050, becomes 0x5000. host16 is the way back.
inline u16 net16(u16 v) { return cpu_to_be16(v).raw; }
inline u16 host16(u16 v) { return be16_to_cpu(be16{v}); }

} // namespace


// ---- the protocol switch --------------------------------------------------------------------------

list_head inetsw[SOCK_INET_TYPES];
// Serialises the writers of the switch lists. Lookups take no lock and walk the lists under RCU.
static DEFINE_SPINLOCK(inetsw_lock);

static void inetsw_init()
{
    for (list_head &l : inetsw)
        INIT_LIST_HEAD(&l);
}

// Adds a record to the list of its socket type, or logs an error and leaves the list alone. For
// SOCK_DGRAM the start-up order gives UDP, then ping. A further overridable record would land
// between them, behind the permanent UDP record and ahead of ping.
void inet_register_protosw(inet_protosw *p)
{
    spin_lock_bh(&inetsw_lock);
    // Checked before the type is used as an index.
    if (p->type >= SOCK_INET_TYPES) {
        spin_unlock_bh(&inetsw_lock);
        pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        return;
    }
    // A new record goes after the permanent ones, ahead of older records that may be
    // overridden, so it is the one a wildcard request finds first.
    list_head *last_perm = &inetsw[p->type];
    for (inet_protosw *answer : list_entries(&inetsw[p->type], &inet_protosw::list)) {
        // The permanent records form the front of the list, so the first other one ends the
        // search. Overridable records are not compared by protocol, which is what lets a newer one
        // shadow them.
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        if (answer->protocol == p->protocol) {
            spin_unlock_bh(&inetsw_lock);
            pr_err("IPv4: Attempt to override permanent protocol %d\n", p->protocol);
            return;
        }
        last_perm = &answer->list;
    }
    // The RCU form publishes the record only once its links are set, as a lookup may be walking
    // the list at this moment.
    list_add_rcu(&p->list, last_perm);
    spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(inet_protosw *p)
{
    if (p->flags & INET_PROTOSW_PERMANENT) {
        pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_del_rcu(&p->list);
    spin_unlock_bh(&inetsw_lock);
    // Waits for lookups that may still see the record. After the return the caller may free it.
    synchronize_net();
}

// The switch record for a type and protocol (0: the first of the type, whose protocol is
// then taken); *err is -ESOCKTNOSUPPORT for a type without records, -EPROTONOSUPPORT when
// none matches.  RCU held.
static inet_protosw *inetsw_lookup(int type, int *protocol, int *err)
{
    *err = -ESOCKTNOSUPPORT;
    if (type < 0 || type >= int(SOCK_INET_TYPES))
        return nullptr;
    for (inet_protosw *answer : list_entries_rcu(&inetsw[type], &inet_protosw::list)) {
        // A request for protocol 0 takes the first record and its protocol; a record of
        // protocol 0 takes any request.
        if (*protocol == IPPROTO_IP) {
            *protocol = answer->protocol;
            return answer;
        }
        // A raw request for protocol 89 matches the record of protocol 0 and keeps 89 as its
        // protocol. A stream request for 17 passes the TCP record without a match and ends with
        // -EPROTONOSUPPORT.
        if (*protocol == answer->protocol || answer->protocol == IPPROTO_IP)
            return answer;
        *err = -EPROTONOSUPPORT;
    }
    return nullptr;
}

// Creates the sock behind a new IPv4 socket. The lookup loop is left with the RCU read lock still
// held, because the record it found is used a little further on; each path from there has to
// release it.
int inet_create(net *net, socket *sock, int protocol, int kern)
{
    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;
    sock->state = SS_UNCONNECTED;

    inet_protosw *answer;
    int err;
    for (int tries = 0;; tries++) {
        rcu_read_lock();
        answer = inetsw_lookup(sock->type, &protocol, &err);
        if (answer)
            break;
        // Loading a module can sleep, which is not allowed under the RCU read lock. The lookup
        // then starts afresh, three times at most.
        rcu_read_unlock();
        // Two requests for a transport module, then the error stands.
        if (tries == 0)
            request_module("net-pf-%d-proto-%d-type-%d", PF_INET, protocol, int(sock->type));
        else if (tries == 1)
            request_module("net-pf-%d-proto-%d", PF_INET, protocol);
        else
            return err;
    }

    // The capability is checked against the user namespace that owns the network namespace. Socks
    // made for the kernel itself are exempt.
    if (sock->type == SOCK_RAW && !kern && !ns_capable(net->owner_user_ns, CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }
    sock->ops = answer->ops;
    // What is needed later is copied out while the read lock is held. After the unlock the record
    // may be unregistered, and the allocation that follows may sleep.
    proto *answer_prot = answer->prot;
    u8 answer_flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!answer_prot->slab);
    struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer_prot, kern);
    if (!sk)
        return -ENOMEM;

    inet_sock *inet = inet_sk(sk);
    if (answer_flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = SK_CAN_REUSE;
    inet_assign_bit(inet, INET_FLAGS_IS_ICSK, answer_flags & INET_PROTOSW_ICSK);
    inet_clear_bit(inet, INET_FLAGS_NODEFRAG);
    if (sock->type == SOCK_RAW) {
        // A raw sock is found by its protocol, kept as its local port.
        inet_num(sk) = u16(protocol);
        // With this protocol the sender supplies the IP header itself.
        if (protocol == IPPROTO_RAW)
            inet_set_bit(inet, INET_FLAGS_HDRINCL);
    }
    inet->pmtudisc = READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc) ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    atomic_set(&inet->inet_id, 0);

    sock_init_data(sock, sk);
    // These assignments come after sock_init_data, so that the inet values stand over the general
    // defaults it fills in.
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = u16(protocol);
    sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
    sk->sk_txrehash = READ_ONCE(net->txrehash);

    inet->uc_ttl = -1;
    inet_set_bit(inet, INET_FLAGS_MC_LOOP);
    inet_set_bit(inet, INET_FLAGS_MC_ALL);
    inet->mc_ttl = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;

    err = 0;
    // At this point only a raw sock has a number, namely its protocol. It needs no bind and goes
    // into the lookup table straight away; other socks follow when they get a port.
    if (inet_num(sk)) {
        inet->inet_sport = net16(inet_num(sk));
        if (sk->sk_prot->hash)
            err = sk->sk_prot->hash(sk);
    }
    if (!err && sk->sk_prot->init)
        err = sk->sk_prot->init(sk);
    if (err) {
        // The sock is released here and the pointer cleared, so that a later inet_release finds
        // nothing to close.
        sk_common_release(sk);
        sock->sk = nullptr;
    }
    return err;
}

const net_proto_family inet_family_ops = {
    .family = PF_INET,
    .create = inet_create,
    .owner = nullptr,
};

// ---- release, bind, connect --------------------------------------------------------------------------

int inet_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (sk) {
        // Group memberships are given up while the sock is still whole, before the transport's
        // close can let go of it.
        ip_mc_drop_socket(sk);
        // Lingering applies only while the task is not exiting.
        long timeout = 0;
        // With a timeout of 0 the close does not wait for unsent data, so an exiting task is not
        // held up by a long linger time.
        if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
            timeout = sk->sk_lingertime;
        sk->sk_prot->close(sk, timeout);
        // Makes a second release harmless, as the function begins by testing this pointer.
        sock->sk = nullptr;
    }
    return 0;
}

// Forgets the cached route with its queue choice and pending confirmation.
static void inet_reset_dst(sock *sk)
{
    sk->sk_tx_queue_mapping = NO_QUEUE_MAPPING;
    WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
    sk_dst_reset(sk);
}

// Any one of three settings lifts the rule that a bound address must belong to this host: the
// namespace's, or either of two flags of the sock.
bool inet_can_nonlocal_bind(net *net, const inet_sock *inet)
{
    return READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) || inet_test_bit(inet, INET_FLAGS_FREEBIND) ||
           inet_test_bit(inet, INET_FLAGS_TRANSPARENT);
}

int inet_bind_sk(sock *sk, sockaddr *uaddr, int addr_len)
{
    // A transport with its own bind (raw) checks the address itself.
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    // Checked before __inet_bind reads the address fields, as that function does not look at the
    // length itself.
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return __inet_bind(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

int inet_bind(socket *sock, sockaddr *uaddr, int addr_len) { return inet_bind_sk(sock->sk, uaddr, addr_len); }

// Without BIND_WITH_LOCK in the flags the caller must already hold the sock lock. The address and
// privilege checks run before the lock is taken; whatever depends on the sock's state runs under
// it.
int __inet_bind(sock *sk, sockaddr *uaddr, int addr_len, u32 flags)
{
    auto *addr = reinterpret_cast<sockaddr_in *>(uaddr);
    inet_sock *inet = inet_sk(sk);
    net *net = sock_net(sk);

    if (addr->sin_family != AF_INET) {
        // Family 0 is accepted only with the any address.
        if (addr->sin_family != AF_UNSPEC || addr->sin_addr != 0u)
            return -EAFNOSUPPORT;
    }
    unsigned int chk_addr_ret = inet_addr_type_table(net, addr->sin_addr, RT_TABLE_LOCAL);
    // Passes the any address and addresses that are local, multicast or broadcast here. Other
    // addresses need one of the settings in inet_can_nonlocal_bind.
    if (!inet_can_nonlocal_bind(net, inet) && addr->sin_addr != 0u && chk_addr_ret != RTN_LOCAL &&
        chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;

    unsigned short snum = host16(addr->sin_port);
    // Port 0 asks for a free port and needs no privilege. With the default limit of 1024, port 80
    // needs the capability and port 8080 does not.
    if (snum && snum < unsigned(READ_ONCE(net->ipv4.sysctl_ip_prot_sock)) &&
        !(flags & BIND_NO_CAP_NET_BIND_SERVICE) && !ns_capable(net->owner_user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (flags & BIND_WITH_LOCK)
        lock_sock(sk);
    int err = -EINVAL;
    // A sock can be bound once and only while closed. A port already assigned, by an earlier bind
    // or by inet_autobind, makes this fail with -EINVAL.
    if (sk->sk_state != TCP_CLOSE || inet_num(sk))
        goto out;

    // Stored before the port is requested, because whether a port is free depends on the address
    // it is wanted for.
    inet_rcv_saddr(sk) = inet->inet_saddr = addr->sin_addr;
    // A broadcast or multicast bind sends from the device's own address.
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;

    // When no port was named and the sock asked to put the choice off, none is reserved now. The
    // number stays 0, and a later autobind or connect can still choose one.
    if (snum || !(inet_test_bit(inet, INET_FLAGS_BIND_ADDRESS_NO_PORT) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
        err = sk->sk_prot->get_port ? sk->sk_prot->get_port(sk, snum) : -EOPNOTSUPP;
        if (err) {
            // Takes the addresses back, so that a failed bind leaves the sock unbound and a retry
            // is possible.
            inet->inet_saddr = inet_rcv_saddr(sk) = 0;
            goto out;
        }
    }
    // These bits record what the user fixed, as opposed to what the kernel chose. A bind to the
    // any address with port 0 sets neither.
    if (inet_rcv_saddr(sk))
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = net16(inet_num(sk));
    inet_daddr(sk) = 0;
    inet_dport(sk) = 0;
    // A cached route may have been chosen for a different source address.
    inet_reset_dst(sk);
    err = 0;
out:
    if (flags & BIND_WITH_LOCK)
        release_sock(sk);
    return err;
}

// Gives the sock a free port unless it has one. The test is made under the lock because callers
// look at the number without it, and another thread may have bound the sock since.
int inet_autobind(sock *sk)
{
    lock_sock(sk);
    if (!inet_num(sk)) {
        if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet_sk(sk)->inet_sport = net16(inet_num(sk));
    }
    release_sock(sk);
    return 0;
}

int inet_send_prepare(sock *sk)
{
    // A quick look without the lock, which spares bound socks the lock on each send. inet_autobind
    // repeats the test under it.
    if (!READ_ONCE(sk->__sk_common.skc_num) && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    return 0;
}

int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    const proto *prot = READ_ONCE(sk->sk_prot);
    if (addr_len < int(sizeof(uaddr->sa_family)))
        return -EINVAL;
    // An address of family AF_UNSPEC dissolves an existing association instead of making one.
    if (uaddr->sa_family == AF_UNSPEC)
        return prot->disconnect(sk, flags);
    // A local port is needed before connecting, so that the peer has somewhere to send its
    // answers.
    if (!READ_ONCE(sk->__sk_common.skc_num) && inet_autobind(sk))
        return -EAGAIN;
    return prot->connect(sk, uaddr, addr_len);
}

// Sleeps (lock released) while a stream connect is in progress: the time left.
static long inet_wait_for_connect(sock *sk, long timeo, int writebias)
{
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&sk_sleep_wq(sk)->wait, &wait);
    sk->sk_write_pending += writebias;
    // The lock is released for the sleep, since the packets that finish the handshake need the
    // sock to make progress. The state is read again after relocking. The loop also ends on a
    // signal or when no time is left, so the caller has to check the state once more.
    while (TCPF(sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
        release_sock(sk);
        timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
        lock_sock(sk);
        if (signal_pending(current) || !timeo)
            break;
    }
    remove_wait_queue(&sk_sleep_wq(sk)->wait, &wait);
    sk->sk_write_pending -= writebias;
    return timeo;
}

// Drives a stream connect; the caller holds the sock lock. On a non-blocking socket the first call
// returns -EINPROGRESS and a second one during the handshake -EALREADY. Once the connection
// stands, the next call returns 0 and moves the socket to SS_CONNECTED, after which -EISCONN
// follows.
int __inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags, int is_sendmsg)
{
    struct sock *sk = sock->sk;
    int err;
    if (uaddr) {
        if (addr_len < int(sizeof(uaddr->sa_family)))
            return -EINVAL;
        if (uaddr->sa_family == AF_UNSPEC) {
            // Counted so that another thread asleep in a connect on this sock can tell that its
            // attempt was broken off.
            sk->sk_disconnects++;
            err = sk->sk_prot->disconnect(sk, flags);
            sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
            return err;
        }
    }

    switch (sock->state) {
    default:
        return -EINVAL;
    case SS_CONNECTED:
        return -EISCONN;
    case SS_CONNECTING:
        // A deferred connect has sent nothing yet and waits for the first data, so a repeated call
        // gets a different answer from that of a handshake under way.
        if (inet_test_bit(inet_sk(sk), INET_FLAGS_DEFER_CONNECT))
            err = is_sendmsg ? -EINPROGRESS : -EISCONN;
        else
            err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        if (sk->sk_state != TCP_CLOSE)
            return -EISCONN;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0)
            return err;
        sock->state = SS_CONNECTING;
        // Success without a handshake so far: the user may go on to send data, while the socket
        // stays in SS_CONNECTING.
        if (!err && inet_test_bit(inet_sk(sk), INET_FLAGS_DEFER_CONNECT))
            return 0;
        err = -EINPROGRESS;
        break;
    }

    long timeo = (flags & O_NONBLOCK) ? 0 : sk->sk_sndtimeo;
    if (TCPF(sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
        int writebias = 0;
        int dis = sk->sk_disconnects;
        // A caller that must not wait gets the code chosen above, -EINPROGRESS for a new attempt
        // or -EALREADY for an older one.
        if (!timeo)
            return err;
        long left = inet_wait_for_connect(sk, timeo, writebias);
        // Still in the handshake, so the sleep ended early: a signal gives the interrupt error, a
        // used-up timeout the code from above.
        if (TCPF(sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
            if (signal_pending(current))
                return sock_intr_errno(timeo);
            if (!left)
                return err;
        }
        // The lock was free during the sleep. If the count moved, another thread disconnected the
        // sock and the present state belongs to some other attempt.
        if (dis != sk->sk_disconnects)
            return -EPIPE;
    }

    if (sk->sk_state == TCP_CLOSE) {
        // The connection failed: its pending error, and the sock back to unconnected.
        err = sock_error(sk);
        // Without a recorded error the attempt was ended by something other than a network
        // failure, and the caller still has to get an error.
        if (!err)
            err = -ECONNABORTED;
        sock->state = SS_UNCONNECTED;
        sk->sk_disconnects++;
        if (sk->sk_prot->disconnect(sk, flags))
            sock->state = SS_DISCONNECTING;
        return err;
    }
    sock->state = SS_CONNECTED;
    return 0;
}

int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
    lock_sock(sock->sk);
    int err = __inet_stream_connect(sock, uaddr, addr_len, flags, 0);
    release_sock(sock->sk);
    return err;
}

// ---- accept, shutdown, names ---------------------------------------------------------------------------

void __inet_accept(socket *sock, socket *newsock, struct sock *newsk)
{
    WARN_ON(!(TCPF(newsk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_SYN_RECV) | TCPF(TCP_FIN_WAIT1) | TCPF(TCP_FIN_WAIT2) |
                                        TCPF(TCP_CLOSING) | TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_CLOSE))));
    // Support for zero-copy sending is carried over from the listening socket to the accepted one.
    if (test_bit(SOCK_SUPPORT_ZC, &sock->flags))
        set_bit(SOCK_SUPPORT_ZC, &newsock->flags);
    // Graft the sock on the new socket: its wait queue, back pointers, owner and inode.
    local_bh_disable();
    WRITE_ONCE(newsk->sk_wq, &newsock->wq);
    newsock->sk = newsk;
    newsk->sk_socket = newsock;
    newsk->sk_uid = SOCK_INODE(newsock)->i_uid;
    newsk->sk_ino = SOCK_INODE(newsock)->i_ino;
    local_bh_enable();
    newsock->state = SS_CONNECTED;
}

int inet_accept(socket *sock, socket *newsock, proto_accept_arg *arg)
{
    struct sock *sk1 = sock->sk;
    // Preset for a transport without an accept operation; otherwise accept_fn reports its own
    // error through the same field.
    arg->err = -EINVAL;
    // Read once: the operation may change under us.
    auto accept_fn = READ_ONCE(sk1->sk_prot)->accept;
    struct sock *sk2 = accept_fn ? accept_fn(sk1, arg) : nullptr;
    if (!sk2)
        return arg->err;
    // The new sock can already receive packets, so grafting it on the socket needs its lock.
    lock_sock(sk2);
    __inet_accept(sock, newsock, sk2);
    release_sock(sk2);
    return 0;
}

int inet_shutdown(socket *sock, int how)
{
    struct sock *sk = sock->sk;
    // 0 read, 1 write, 2 both, as the receive (1) and send (2) bits.
    how++;
    // After the increment 0, 1 and 2 have become 1, 2 and 3. An argument of 3 becomes 4 and has a
    // bit outside the mask, while -1 becomes 0; both are refused.
    if ((how & ~3) || !how)
        return -EINVAL;

    lock_sock(sk);
    // The handshake may have ended since the connect call returned, so the socket's state is first
    // brought in line with the sock's.
    if (sock->state == SS_CONNECTING) {
        if (TCPF(sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV) | TCPF(TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }

    int err = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        // The shutdown bits are set even though the call reports -ENOTCONN, so that readers and
        // writers of a closed sock notice them.
        WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | how));
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        // A listening sock has nothing to send, so shutting down only the write side changes
        // nothing. With the read side included it stops listening through the disconnect below.
        if (!(how & RCV_SHUTDOWN))
            break;
        fallthrough;
    // A connection attempt is broken off, since there is no established stream of which one half
    // could be closed.
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    default:
        WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | how));
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    }
    // Called for every outcome of the switch, so that sleepers wake and see the new state or bits.
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

int inet_getname(socket *sock, sockaddr *uaddr, int peer)
{
    struct sock *sk = sock->sk;
    inet_sock *inet = inet_sk(sk);
    auto *sin = reinterpret_cast<sockaddr_in *>(uaddr);
    lock_sock(sk);
    sin->sin_family = AF_INET;
    if (peer) {
        // Without a remote port there is no peer. A request with peer equal to 1 also fails while
        // the sock is closed or still connecting; other nonzero values skip that state test.
        if (!inet_dport(sk) || ((TCPF(sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_SYN_SENT))) && peer == 1)) {
            release_sock(sk);
            return -ENOTCONN;
        }
        sin->sin_port = inet_dport(sk);
        sin->sin_addr = inet_daddr(sk);
    } else {
        // A sock bound to no particular address reports the source address in use, which is 0 if
        // none has been chosen yet.
        u32 addr = inet_rcv_saddr(sk);
        if (!addr)
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr = addr;
    }
    release_sock(sk);
    // The padding is part of what is returned to the user, so it must not carry leftover kernel
    // memory.
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    return int(sizeof(*sin));
}

// ---- listening ------------------------------------------------------------------------------------------

// The route of a connected sock again when its cached one went stale.
int inet_sk_rebuild_header(struct sock *sk)
{
    // The usual case: the cached route is still valid and nothing has to be done.
    if (__sk_dst_check(sk, 0))
        return 0;
    inet_sock *inet = inet_sk(sk);
    const ip_opts_rcu *opt = inet->inet_opt;
    u32 daddr = inet_daddr(sk);
    // With source routing the packet goes first to the hop named in the options, so the route is
    // looked up for that hop and not for the final destination.
    if (opt && opt->opt.srr)
        daddr = opt->opt.faddr;
    flowi4 *fl4 = &inet->cork.fl;
    rtable *rt = ip_route_output_ports(sock_net(sk), fl4, sk, daddr, inet->inet_saddr, inet_dport(sk),
                                       inet->inet_sport, u8(sk->sk_protocol), ip_sock_rt_tos(sk), sk->sk_bound_dev_if);
    if (!IS_ERR(rt)) {
        sk_setup_caps(sk, &rt->dst);
        return 0;
    }
    int err = int(PTR_ERR(rt));
    // Without a route nothing is known about the device's abilities. The error is kept as a soft
    // one, in positive form, and also returned as the negative code.
    sk->sk_route_caps = 0;
    WRITE_ONCE(sk->sk_err_soft, -err);
    return err;
}


int __inet_listen_sk(struct sock *sk, int backlog)
{
    if (!(TCPF(sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))))
        return -EINVAL;
    int old_state = sk->sk_state;
    // Stored before the state test, so a second listen call on a listening sock changes the
    // backlog and returns 0 without starting anything again.
    WRITE_ONCE(sk->sk_max_ack_backlog, u32(backlog));
    if (old_state == TCP_LISTEN)
        return 0;
    // A fast-open server without the per-socket option gets a queue limit once.
    int tcp_fastopen = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen);
    request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
    // Both bits of the setting are needed: fast open for servers, and its use without the
    // per-socket option. A limit that is already set is left alone.
    if ((tcp_fastopen & TFO_SERVER_ENABLE) && (tcp_fastopen & TFO_SERVER_WO_SOCKOPT1) && !q->fastopenq_max_qlen) {
        fastopen_queue_tune(sk, backlog);
        tcp_fastopen_init_key_once(sock_net(sk));
    }
    return inet_csk_listen_start(sk);
}

int inet_listen(socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    lock_sock(sk);
    int err = -EINVAL;
    // Other socket types and sockets that are connecting or connected keep the -EINVAL set above.
    if (sock->state == SS_UNCONNECTED && sock->type == SOCK_STREAM)
        err = __inet_listen_sk(sk, backlog);
    release_sock(sk);
    return err;
}

// ---- ioctls ------------------------------------------------------------------------------------------

// The interface-address requests of the inet family.
constexpr unsigned int IOC_SIFFLAGS = 0x8914, IOC_GIFADDR = 0x8915, IOC_SIFADDR = 0x8916, IOC_GIFDSTADDR = 0x8917,
                       IOC_SIFDSTADDR = 0x8918, IOC_GIFBRDADDR = 0x8919, IOC_SIFBRDADDR = 0x891A,
                       IOC_GIFNETMASK = 0x891B, IOC_SIFNETMASK = 0x891C, IOC_SIFPFLAGS = 0x8934,
                       IOC_GIFPFLAGS = 0x8935, IOC_RTMSG = 0x890D;

// Routes, ARP entries and interface addresses are handled here for every transport, and whatever
// is left goes to the transport's own handler. The user's structures are copied in first, so the
// functions called work on kernel memory.
int inet_ioctl(socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    net *net = sock_net(sk);
    void *p = reinterpret_cast<void *>(arg);
    int err;
    switch (cmd) {
    case SIOCADDRT:
    case SIOCDELRT: {
        rtentry rt;
        if (copy_from_user(&rt, p, sizeof(rt)))
            return -EFAULT;
        return ip_rt_ioctl(net, cmd, &rt);
    }
    case IOC_RTMSG:
        return -EINVAL;
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(net, cmd, p);
    case IOC_GIFADDR:
    case IOC_GIFDSTADDR:
    case IOC_GIFBRDADDR:
    case IOC_GIFNETMASK:
    case IOC_GIFPFLAGS: {
        ifreq ifr;
        if (copy_from_user(&ifr, p, sizeof(ifr)))
            return -EFAULT;
        err = devinet_ioctl(net, cmd, &ifr);
        // Only the requests that read a setting copy the structure back, and only on success. The
        // ones that set a value, below, return just the result.
        if (!err && copy_to_user(p, &ifr, sizeof(ifr)))
            err = -EFAULT;
        return err;
    }
    case IOC_SIFFLAGS:
    case IOC_SIFADDR:
    case IOC_SIFDSTADDR:
    case IOC_SIFBRDADDR:
    case IOC_SIFNETMASK:
    case IOC_SIFPFLAGS: {
        ifreq ifr;
        if (copy_from_user(&ifr, p, sizeof(ifr)))
            return -EFAULT;
        return devinet_ioctl(net, cmd, &ifr);
    }
    default:
        // The special code says that nobody here knew the request, which is different from a known
        // request that failed.
        if (sk->sk_prot->ioctl)
            return sk_ioctl(sk, cmd, p);
        return -ENOIOCTLCMD;
    }
}

// ---- send and receive ----------------------------------------------------------------------------------

int inet_sendmsg(socket *sock, msghdr *msg, size_t size)
{
    struct sock *sk = sock->sk;
    // A sock without a port gets one before its first send; any failure of that is reported as
    // -EAGAIN.
    if (inet_send_prepare(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(sk, msg, size);
}

void inet_splice_eof(socket *sock)
{
    struct sock *sk = sock->sk;
    if (inet_send_prepare(sk))
        return;
    auto fn = READ_ONCE(sk->sk_prot)->splice_eof;
    if (fn)
        fn(sock);
}

int inet_recvmsg(socket *sock, msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
    // The address length is passed on only on success, so an error leaves the caller's field as it
    // was.
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int inet_recv_error(sock *sk, msghdr *msg, int len, int *addr_len)
{
    // IPv6 socks may come here as well, so the family of the sock decides how the error is
    // presented.
    if (sk->sk_family == AF_INET)
        return ip_recv_error(sk, msg, len, addr_len);
    if (sk->sk_family == AF_INET6)
        return ipv6_recv_error(sk, msg, len, addr_len);
    return -EINVAL;
}

// ---- the sock's end, state and control socks --------------------------------------------------------------

void inet_sock_destruct(sock *sk)
{
    // The last step in the life of an inet sock. The queues are emptied first, because freeing
    // their packets gives back the memory that the warnings below expect to be gone.
    inet_sock *inet = inet_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    sk_mem_reclaim(sk);

    // A stream sock that is not closed may still be in use by the transport. It is reported, and
    // its options and route are left unfreed, as a leak does less harm than freeing memory in use.
    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, static_cast<void *>(sk));
        return;
    }
    // The same choice for a sock that was never marked dead, which means that an owner may still
    // hold it.
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("IPv4: Attempt to release alive inet socket %p\n", static_cast<void *>(sk));
        return;
    }
    WARN_ON_ONCE(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON_ONCE(refcount_read(&sk->sk_wmem_alloc) > 1);
    WARN_ON_ONCE(sk->sk_wmem_queued);
    WARN_ON_ONCE(sk->sk_forward_alloc);

    ip_opts_rcu *opt = inet->inet_opt;
    inet->inet_opt = nullptr;
    kfree(opt);
    dst_release(sk->sk_dst_cache);
    sk->sk_dst_cache = nullptr;
}

// Makes a sock for the kernel's own packets. On failure the caller's pointer is not written, so
// the result must be checked first. Allocations on the sock are atomic, because it may be used
// where sleeping is not allowed.
int inet_ctl_sock_create(sock **sk, unsigned short family, unsigned short type, unsigned char protocol, net *net)
{
    socket *sock;
    int rc = sock_create_kern(net, family, type, protocol, &sock);
    if (rc == 0) {
        *sk = sock->sk;
        (*sk)->sk_allocation = GFP_ATOMIC;
        // Input must never find the control sock.
        if ((*sk)->sk_prot->unhash)
            (*sk)->sk_prot->unhash(*sk);
    }
    return rc;
}

// The barrier makes all earlier writes to the sock visible before the new state, for readers that
// look at the state without the lock.
void inet_sk_state_store(sock *sk, int newstate) { smp_mb();
    WRITE_ONCE(sk->sk_state, u8(newstate)); }

void inet_sk_set_state(sock *sk, int state) { inet_sk_state_store(sk, state); }


// ---- the operation tables and the switch records -------------------------------------------------------

// Stream socks (TCP): connection setup, listening, accept and TCP's readiness.
const proto_ops inet_stream_ops = {
    .family = PF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = tcp_mmap,
    .splice_read = tcp_splice_read,
    .splice_eof = inet_splice_eof,
    .set_peek_off = sk_set_peek_off,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_read_sock,
    .read_skb = tcp_read_skb,
    .sendmsg_locked = tcp_sendmsg_locked,
    .set_rcvlowat = tcp_set_rcvlowat,
    .set_rcvbuf = tcp_set_rcvbuf,
};

// Connectionless socks: accept, listen and socketpair are stubs that refuse, and connect only
// fixes the peer, so there is no state to wait for.
const proto_ops inet_dgram_ops = {
    .family = PF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = inet_splice_eof,
    .set_peek_off = udp_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = udp_read_skb,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// Raw and ICMP datagram socks: datagram readiness and no peek offset.
const proto_ops inet_sockraw_ops = {
    .family = PF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .getsockopt_iter = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = nullptr,
    .splice_eof = inet_splice_eof,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// The IPv4 transports reached through the switch, in registration order.
static constinit inet_protosw inetsw_array[] = {
    {
        .list = {},
        .type = SOCK_STREAM,
        .protocol = IPPROTO_TCP,
        .prot = &tcp_prot,
        .ops = &inet_stream_ops,
        .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
    },
    {
        .list = {},
        .type = SOCK_DGRAM,
        .protocol = IPPROTO_UDP,
        .prot = &udp_prot,
        .ops = &inet_dgram_ops,
        .flags = INET_PROTOSW_PERMANENT,
    },
    {
        .list = {},
        .type = SOCK_RAW,
        .protocol = IPPROTO_IP, // any protocol
        .prot = &raw_prot,
        .ops = &inet_sockraw_ops,
        .flags = INET_PROTOSW_REUSE,
    },
    // Ping sockets: unprivileged ICMP echo.
    {
        .list = {},
        .type = SOCK_DGRAM,
        .protocol = IPPROTO_ICMP,
        .prot = &ping_prot,
        .ops = &inet_sockraw_ops,
        .flags = INET_PROTOSW_REUSE,
    },
};

// ---- segmentation and receive offload of IPv4 -------------------------------------------------------

int inet_gro_flush(const iphdr *iph, const iphdr *iph2, skbuff *p, bool outer)
{
    // Compares a new packet with the held packet p; any nonzero result forbids the merge. The
    // identification has to continue the row: with a held packet of 3 segments that starts at id
    // 100, id 103 gives 3 ^ 3 = 0 and may merge, while 104 gives 4 ^ 3 = 7. The 16-bit cast makes
    // this work across the wrap: id 1 after 65535 is an offset of 2.
    u16 id = be16_to_cpu(iph->id), id2 = be16_to_cpu(iph2->id);
    u16 ipid_offset = u16(id - id2);
    u16 count = NAPI_GRO_CB(p)->count;
    // The two network layers of a tunnelled packet each have a bit of their own, as one may use a
    // fixed id while the other counts.
    u8 bit = outer ? 1 : 2;
    // A merged packet keeps one header for all its segments, so time to live, type of service and
    // the don't-fragment bit have to agree.
    int flush = (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                ((iph->frag_off ^ iph2->frag_off) & cpu_to_be16(IP_DF)).raw;
    if (flush)
        return flush;
    // The second packet decides: the same identification makes the flow a fixed-id one.
    if (count == 1 && !ipid_offset)
        NAPI_GRO_CB(p)->ip_fixedid |= bit;
    // In a fixed-id flow each further packet must repeat the id, so an offset of 0 is the match
    // here and not the segment count.
    if (NAPI_GRO_CB(p)->ip_fixedid & bit)
        return ipid_offset;
    return ipid_offset ^ count;
}

// The IPv6 half of the rule: traffic class and hop limit.
static int ipv6_gro_flush(const ipv6hdr *iph, const ipv6hdr *iph2)
{
    // The mask keeps the eight bits of the traffic class; version and flow label, in the same
    // word, do not count in this test.
    u32 w = be32_to_cpu(be32{ip6_flowinfo_word(iph)}) ^ be32_to_cpu(be32{ip6_flowinfo_word(iph2)});
    return ((w & 0x0ff00000u) | u32(iph->hop_limit ^ iph2->hop_limit)) != 0;
}

static int gro_network_flush_at(const u8 *th, const u8 *th2, skbuff *p, unsigned int diff, bool outer)
{
    // Both packets have the same layout up to the transport header, so one distance leads back to
    // the network header in each. The version nibble then tells the two header types apart.
    const u8 *nh = th - diff, *nh2 = th2 - diff;
    if ((nh[0] >> 4) == 6)
        return ipv6_gro_flush(reinterpret_cast<const ipv6hdr *>(nh), reinterpret_cast<const ipv6hdr *>(nh2));
    return inet_gro_flush(reinterpret_cast<const iphdr *>(nh), reinterpret_cast<const iphdr *>(nh2), p, outer);
}

int gro_network_flush(const void *th, const void *th2, skbuff *p, skbuff *)
{
    // Turns the offsets stored with the held packet into distances back from the transport header.
    // For a tunnelled packet the inner layer is checked as well, and a mismatch in either one is
    // enough to flush.
    unsigned int off = unsigned(skb_transport_offset(p));
    const u8 *a = static_cast<const u8 *>(th), *b = static_cast<const u8 *>(th2);
    int flush = gro_network_flush_at(a, b, p, off - NAPI_GRO_CB(p)->network_offset, true);
    if (NAPI_GRO_CB(p)->encap_mark)
        flush |= gro_network_flush_at(a, b, p, off - NAPI_GRO_CB(p)->inner_network_offset, false);
    return flush;
}

// Splits a large packet by handing it to the transport and then repairing the IPv4 header of each
// resulting segment. It returns the list of segments, null when there is nothing to split here, or
// an error pointer. For a tunnel it runs once per layer, the inner run nested in the call to the
// outer protocol's handler.
skbuff *inet_gso_segment(skbuff *skb, netdev_features_t features)
{
    skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EINVAL));
    skb_reset_network_header(skb);
    // The distance from the link header to this header, remembered because the same place has to
    // be found again in each segment.
    int nhoff = int(skb_network_header(skb) - skb_mac_header(skb));
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return segs;
    iphdr *iph = ip_hdr(skb);
    unsigned int ihl = iph_ihl(iph) * 4;
    if (ihl < sizeof(iphdr))
        return segs;
    // Read before the next pull, which may move the header and leave the pointer stale.
    u16 id = be16_to_cpu(iph->id);
    u8 proto = iph->protocol;
    if (!pskb_may_pull(skb, ihl))
        return segs;
    skb_pull(skb, ihl);
    // The level counts the header bytes of the IP layers already passed, so it is 0 in the
    // outermost run and 20 or more in an inner one.
    bool encap = SKB_GSO_CB(skb)->encap_level > 0;
    // Inside a tunnel only those features count that the device can apply to encapsulated packets.
    if (encap && skb->dev)
        features &= skb->dev->hw_enc_features;
    SKB_GSO_CB(skb)->encap_level += int(ihl);
    skb_reset_transport_header(skb);

    u32 type = skb_shinfo(skb)->gso_type;
    bool fixedid = type & (encap ? SKB_GSO_TCP_FIXEDID_INNER : SKB_GSO_TCP_FIXEDID_OUTER);
    // Here the segments become true IP fragments of one datagram, which share an id and differ in
    // their offset, instead of separate packets.
    bool udpfrag = (!skb->encapsulation || encap) && (type & SKB_GSO_UDP);

    segs = static_cast<skbuff *>(ERR_PTR(-EPROTONOSUPPORT));
    rcu_read_lock();
    const net_offload *ops = READ_ONCE(inet_offloads[proto]);
    if (ops && ops->gso_segment) {
        segs = ops->gso_segment(skb, features);
        // Nothing was split, so the packet goes on whole, and its network header must again point
        // at this layer.
        if (!segs)
            skb->network_header = u16(skb->mac_header + nhoff);
    }
    rcu_read_unlock();
    if (IS_ERR_OR_NULL(segs))
        return segs;

    bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
    unsigned int offset = 0;
    for (skbuff *seg = segs; seg; seg = seg->next) {
        iph = reinterpret_cast<iphdr *>(skb_mac_header(seg) + nhoff);
        unsigned int tot_len;
        if (udpfrag) {
            // The offset field counts units of eight bytes. With 1480 bytes of payload in each
            // segment the offsets 0, 1480 and 2960 are written as 0, 185 and 370, and all but the
            // last fragment carry the more-fragments flag.
            u16 frag = u16(offset >> 3);
            if (seg->next)
                frag |= IP_MF;
            iph->frag_off = cpu_to_be16(frag);
            offset += seg->len - unsigned(nhoff) - ihl;
            tot_len = seg->len - unsigned(nhoff);
        } else if (skb_is_gso(seg)) {
            // A segment that still stands for several packets uses up one id for each: at id 500
            // with 4 packets the next segment starts at 504.
            if (!fixedid) {
                iph->id = cpu_to_be16(id);
                id = u16(id + skb_shinfo(seg)->gso_segs);
            }
            // The device will repeat this header on every packet it cuts from the segment. The
            // length must therefore describe a single packet, its headers plus gso_size, and not
            // the whole segment.
            if (gso_partial)
                tot_len = unsigned(skb_shinfo(seg)->gso_size + SKB_GSO_CB(seg)->mac_offset +
                                   (seg->head - reinterpret_cast<u8 *>(iph)));
            else
                tot_len = seg->len - unsigned(nhoff);
        } else {
            if (!fixedid)
                iph->id = cpu_to_be16(id++);
            tot_len = seg->len - unsigned(nhoff);
        }
        iph->tot_len = cpu_to_be16(u16(tot_len));
        // Comes after the id, offset and length are final, as the checksum covers all of them.
        ip_send_check(iph);
        if (encap)
            skb_reset_inner_headers(seg);
        seg->network_header = u16(reinterpret_cast<u8 *>(iph) - seg->head);
        skb_reset_mac_len(seg);
    }
    return segs;
}

// Looks for held packets that the new one may join and lets the transport decide. This layer only
// clears same_flow and never sets it; the comparison of ttl, tos and id is left to
// gro_network_flush.
list_head *inet_gro_receive(list_head *head, skbuff *skb)
{
    list_head *pp = nullptr;
    // Starts at 1, so that each early exit below marks the packet as not to be merged or held.
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + sizeof(iphdr);
    const net_offload *ops;
    auto *iph = static_cast<iphdr *>(skb_gro_header(skb, hlen, off));
    if (!iph)
        goto out;
    ops = READ_ONCE(inet_offloads[iph->protocol]);
    if (!ops || !ops->gro_receive)
        goto out;
    // Version 4 with a header of five words. Packets with options are passed by, and for that
    // reason both this function and inet_gro_complete can take the header as 20 bytes.
    if (iph->version_ihl != 0x45)
        goto out;
    if (ip_is_fragment(iph))
        goto out;
    // Over a header that includes its own checksum the sum is 0 when the header is intact.
    if (ip_fast_csum(iph, 5))
        goto out;

    NAPI_GRO_CB(skb)->proto = iph->protocol;
    // The length in the header must be exactly what was received; a short frame padded by the link
    // layer fails here and is not merged.
    flush = (be16_to_cpu(iph->tot_len) != skb_gro_len(skb)) || (be16_to_cpu(iph->frag_off) & ~IP_DF);
    for (skbuff *p : list_entries(head, &skbuff::list)) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        auto *iph2 = reinterpret_cast<const iphdr *>(p->data + off);
        // The differences are combined, so a single differing bit in protocol, source or
        // destination takes the held packet out of consideration.
        if ((iph->protocol ^ iph2->protocol) | (iph->saddr ^ iph2->saddr) | (iph->daddr ^ iph2->daddr))
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    NAPI_GRO_CB(skb)->flush |= u16(flush);
    // The offset of this header is recorded before the pull moves the current position on to the
    // transport header.
    skb_gro_set_network_offset(skb, off);
    skb_gro_pull(skb, sizeof(iphdr));
    skb_set_transport_header(skb, int(skb_gro_offset(skb)));
    pp = call_gro_receive(ops->gro_receive, head, skb);
out:
    skb_gro_flush_final(skb, pp, flush);
    return pp;
}

int inet_gro_complete(skbuff *skb, int nhoff)
{
    auto *iph = reinterpret_cast<iphdr *>(skb->data + nhoff);
    // Set by the tunnel layer on its way in, so this run handles the inner header and records
    // where it starts.
    if (skb->encapsulation) {
        skb->inner_protocol = cpu_to_be16(ETH_P_IP).raw;
        skb->inner_network_header = u16(skb->data - skb->head + nhoff);
    }
    unsigned int len = skb->len - unsigned(nhoff);
    // A merged packet can be longer than the 16-bit field can say; the length is then written as
    // 0.
    be16 newlen = cpu_to_be16(u16(len > 65535 ? 0 : len));
    // The header checksum follows the length change (RFC 1624).
    u32 sum = u32(u16(~be16_to_cpu(iph->check))) + u32(u16(~be16_to_cpu(iph->tot_len))) + be16_to_cpu(newlen);
    // Folds the carries back in, twice because the first fold can produce another: 0x1FFFF becomes
    // 0x10000 and then 1. For example, checksum 0xB1E6 with the length going from 60 to 1500 sums
    // to 0x153B8, folds to 0x53B9 and gives the new checksum 0xAC46.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    iph->check = cpu_to_be16(u16(~sum));
    // Stored only now, since the sum above needed the old length.
    iph->tot_len = newlen;

    rcu_read_lock();
    const net_offload *ops = READ_ONCE(inet_offloads[iph->protocol]);
    int err = -ENOSYS;
    if (!WARN_ON(!ops || !ops->gro_complete))
        err = ops->gro_complete(skb, nhoff + int(sizeof(iphdr)));
    rcu_read_unlock();
    return err;
}

skbuff *ipip_gso_segment(skbuff *skb, netdev_features_t features)
{
    // Only packets marked as IPv4 in IPv4 are accepted. The shared function then runs for the
    // inner header, with encap_level already raised by the outer run.
    if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
        return static_cast<skbuff *>(ERR_PTR(-EINVAL));
    return inet_gso_segment(skb, features);
}

list_head *ipip_gro_receive(list_head *head, skbuff *skb)
{
    // One tunnel level per merge.
    if (NAPI_GRO_CB(skb)->encap_mark) {
        // Returning null with flush set sends a second tunnel level up the stack unmerged, since
        // there is just one slot for an inner network offset.
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    NAPI_GRO_CB(skb)->encap_mark = 1;
    return inet_gro_receive(head, skb);
}

int ipip_gro_complete(skbuff *skb, int nhoff)
{
    // Marked before the call, so that inet_gro_complete treats the header at nhoff as the inner
    // one. The type bit is what ipip_gso_segment looks for if the packet has to be split again.
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
    return inet_gro_complete(skb, nhoff);
}

static constexpr net_offload udpv4_offload = {
    .gso_segment = udp4_ufo_fragment,
    .gro_receive = udp4_gro_receive,
    .gro_complete = udp4_gro_complete,
    .flags = 0,
};
static constexpr net_offload tcpv4_offload = {
    .gso_segment = tcp4_gso_segment,
    .gro_receive = tcp4_gro_receive,
    .gro_complete = tcp4_gro_complete,
    .flags = 0,
};
static constexpr net_offload ipip_offload = {
    .gso_segment = ipip_gso_segment,
    .gro_receive = ipip_gro_receive,
    .gro_complete = ipip_gro_complete,
    .flags = 0,
};

// The type is kept in network order, in the form in which it stands in a frame.
static constinit offload_type_entry ip_packet_offload = {
    .type = cpu_to_be16(ETH_P_IP),
    .priority = 0,
    .gso_segment = inet_gso_segment,
    .gro_receive = inet_gro_receive,
    .gro_complete = inet_gro_complete,
    .list = {},
};

// The transports are entered before the packet type, so their handlers are in place once IPv4
// packets reach inet_gro_receive. A failure is only logged, as the transport still works without
// its offload.
int ipv4_offload_init()
{
    if (inet_add_offload(&udpv4_offload, IPPROTO_UDP) < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
    if (inet_add_offload(&tcpv4_offload, IPPROTO_TCP) < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
    if (inet_add_offload(&ipip_offload, IPPROTO_NUM_IPIP) < 0)
        pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", __func__);
    dev_add_offload(&ip_packet_offload);
    return 0;
}

// ---- start-up ----------------------------------------------------------------------------------

// The global limits sized from memory: the peer-record count from which idle peers are
// collected at once (1 % of memory in 128-byte records).
static void inet_size_globals()
{
    u64 ram = u64(totalram_pages()) * PAGE_SIZE;
    // One percent divided by 128 bytes is a division by 100 * 128 = 12800. 256 MiB gives 20971
    // records; 1 GiB would give 83886 and is cut to 65664, and 32 MiB would give 2621 and is
    // raised to 4096.
    u64 threshold = ram / 12800;
    inet_peer_threshold = int(threshold < 4096 ? 4096 : threshold > 65664 ? 65664 : threshold);
}

// Runs once at start-up, and the order of the steps matters. Up to the last proto_register a
// failure undoes the earlier registrations and returns; after that the steps log an error, panic
// or carry on, because by then the family is in use.
int inet_init()
{
    inet_size_globals();
    // The raw socket table, empty.
    raw_hashinfo_init(&raw_v4_hashinfo);
    // The transport records with their sock caches.
    int rc = proto_register(&tcp_prot, 1);
    // Returning here leaves the inet family unregistered, so no IPv4 socket can be created.
    if (rc)
        return rc;
    rc = proto_register(&udp_prot, 1);
    if (rc) {
        proto_unregister(&tcp_prot);
        return rc;
    }
    rc = proto_register(&raw_prot, 1);
    if (rc) {
        proto_unregister(&udp_prot);
        proto_unregister(&tcp_prot);
        return rc;
    }
    rc = proto_register(&ping_prot, 1);
    if (rc) {
        proto_unregister(&raw_prot);
        proto_unregister(&udp_prot);
        proto_unregister(&tcp_prot);
        return rc;
    }
    // The family.
    (void)sock_register(&inet_family_ops);
    // The ICMP handler of protocol 1.
    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        pr_crit("IPv4: %s: Cannot add ICMP protocol\n", __func__);
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol\n", __func__);
    // TCP's handler of protocol 6.
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol\n", __func__);
    // The IGMP handler of protocol 2.
    if (igmp_add_protocol() < 0)
        pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);
    // The protocol switch.
    inetsw_init();
    // The lists have to be initialised before this loop. The array order decides which record a
    // request for protocol 0 finds first: for datagrams that is UDP and not ping.
    for (inet_protosw &q : inetsw_array)
        inet_register_protosw(&q);
    // The statistics blocks of every namespace.
    if (init_ipv4_mibs())
        panic("%s: Cannot init ipv4 mibs\n", __func__);
    // The namespace defaults.
    if (init_inet_pernet_ops())
        pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
    // The global route settings ("net/ipv4/route").
    ip_static_sysctl_init();
    // The ARP neighbour table.
    arp_init();
    // The network layer: routes (with device configuration and the FIB) and inet peers.
    ip_init();
    // TCP: its tables, limits, control socket and congestion control.
    tcp_init();
    // The UDP table, memory limits and per-namespace tables.
    udp_init();
    // The raw transport's per-namespace settings.
    raw_init();
    // The ping identifier table and the ICMP control socket.
    ping_init();
    // The ICMP control socket is required, so the system stops without it, whereas a missing proc
    // file below is tolerated.
    if (icmp_init() < 0)
        panic("Failed to create the ICMP control socket.\n");
    // The proc files: "raw", "tcp", "udp", "icmp" (ping sockets), then the IP miscellany
    // ("snmp", "netstat", "sockstat"); a failure removes the ones made before it.
    if (!raw_proc_init()) {
        // Each branch removes what the earlier ones made, newest first. The start-up goes on
        // either way, only without these files.
        if (tcp4_proc_init()) {
            raw_proc_exit();
        } else if (udp4_proc_init()) {
            tcp4_proc_exit();
            raw_proc_exit();
        } else if (ping_proc_init()) {
            udp4_proc_exit();
            tcp4_proc_exit();
            raw_proc_exit();
        } else if (ip_misc_proc_init()) {
            ping_proc_exit();
            udp4_proc_exit();
            tcp4_proc_exit();
            raw_proc_exit();
        }
    }
    // The packet path: the identifier buckets, then IPv4 frames from the devices.
    ip_idents_init();
    // Reassembly: its workqueue, queue cache, settings and namespace directories.
    ipfrag_init();
    // From here on devices deliver IPv4 frames, which is why routing, the transports and
    // reassembly are set up before it.
    dev_add_pack(&ip_packet_type);
    // The offload callbacks of IPv4 and its transports, and the tunnel core.
    ipv4_offload_init();
    ip_tunnel_core_init();
    return 0;
}
fs_initcall(inet_init);

} // namespace vorel

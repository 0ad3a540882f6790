// IPv4 settings and statistics from user space, as /init: every "net/ipv4" setting is listed
// under /proc/sys with its mode and default, the handlers refuse bad ports, group ranges and
// bounds without changing the value, and /proc/net/snmp, netstat and sockstat show the IPv4
// counters and the sockets in use.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/socket.h>

#include "proc_text.h"
#include "slurp.h"

namespace {

constexpr const char *DIR = "/proc/sys/net/ipv4";

// Every name of the global and the per-namespace tables.
constexpr const char *names[] = {
    "tcp_max_orphans", "inet_peer_threshold", "inet_peer_minttl", "inet_peer_maxttl",
    "tcp_mem", "tcp_low_latency", "tcp_available_ulp", "udp_mem", "fib_sync_mem",
    "tcp_max_tw_buckets", "icmp_echo_ignore_all", "icmp_echo_enable_probe", "icmp_echo_ignore_broadcasts",
    "icmp_ignore_bogus_error_responses", "icmp_errors_use_inbound_ifaddr", "icmp_errors_extension_mask", "icmp_ratelimit",
    "icmp_ratemask", "icmp_msgs_per_sec", "icmp_msgs_burst", "ping_group_range",
    "tcp_ecn", "tcp_ecn_option", "tcp_ecn_option_beacon", "tcp_ecn_fallback",
    "ip_dynaddr", "ip_early_demux", "udp_early_demux", "tcp_early_demux",
    "nexthop_compat_mode", "ip_default_ttl", "ip_local_port_range", "ip_local_port_step_width",
    "ip_local_reserved_ports", "ip_no_pmtu_disc", "ip_forward_use_pmtu", "ip_forward_update_priority",
    "ip_nonlocal_bind", "ip_autobind_reuse", "fwmark_reflect", "tcp_fwmark_accept",
    "tcp_mtu_probing", "tcp_base_mss", "tcp_min_snd_mss", "tcp_mtu_probe_floor",
    "tcp_probe_threshold", "tcp_probe_interval", "igmp_link_local_mcast_reports", "igmp_max_memberships",
    "igmp_max_msf", "igmp_qrv", "tcp_congestion_control", "tcp_available_congestion_control",
    "tcp_allowed_congestion_control", "tcp_keepalive_time", "tcp_keepalive_probes",
    "tcp_keepalive_intvl", "tcp_syn_retries", "tcp_synack_retries", "tcp_migrate_req",
    "tcp_reordering", "tcp_retries1", "tcp_retries2", "tcp_orphan_retries",
    "tcp_fin_timeout", "tcp_notsent_lowat", "tcp_tw_reuse", "tcp_tw_reuse_delay",
    "tcp_max_syn_backlog", "tcp_fastopen", "tcp_fastopen_blackhole_timeout_sec", "tcp_fastopen_key", "ip_unprivileged_port_start",
    "tcp_sack", "tcp_window_scaling", "tcp_timestamps", "tcp_early_retrans",
    "tcp_recovery", "tcp_thin_linear_timeouts", "tcp_slow_start_after_idle", "tcp_retrans_collapse",
    "tcp_stdurg", "tcp_rfc1337", "tcp_abort_on_overflow", "tcp_fack",
    "tcp_max_reordering", "tcp_dsack", "tcp_app_win", "tcp_adv_win_scale",
    "tcp_frto", "tcp_no_metrics_save", "tcp_no_ssthresh_metrics_save", "tcp_moderate_rcvbuf",
    "tcp_rcvbuf_low_rtt", "tcp_tso_win_divisor", "tcp_workaround_signed_windows", "tcp_limit_output_bytes",
    "tcp_challenge_ack_limit", "tcp_min_tso_segs", "tcp_tso_rtt_log", "tcp_min_rtt_wlen",
    "tcp_autocorking", "tcp_invalid_ratelimit", "tcp_pacing_ss_ratio", "tcp_pacing_ca_ratio",
    "tcp_wmem", "tcp_rmem", "tcp_comp_sack_delay_ns", "tcp_comp_sack_rtt_percent",
    "tcp_comp_sack_slack_ns", "tcp_comp_sack_nr", "tcp_backlog_ack_defer", "tcp_reflect_tos",
    "tcp_ehash_entries", "tcp_child_ehash_entries", "udp_hash_entries", "udp_child_hash_entries",
    // The forwarding switch of the device configuration.
    "ip_forward",
    // Reassembly: the queue memory bounds, lifetime, source distance and the unused secret interval.
    "ipfrag_high_thresh", "ipfrag_low_thresh", "ipfrag_time", "ipfrag_max_dist", "ipfrag_secret_interval",
    "udp_rmem_min", "udp_wmem_min", "fib_notify_on_flag_change", "tcp_plb_enabled",
    "tcp_plb_idle_rehash_rounds", "tcp_plb_rehash_rounds", "tcp_plb_suspend_rto_sec", "tcp_plb_cong_thresh",
    "tcp_syn_linear_timeouts", "tcp_shrink_window", "tcp_pingpong_thresh", "tcp_rto_min_us",
    "tcp_rto_max_ms",
};

const char *path_of(const char *name)
{
    static char path[128];
    snprintf(path, sizeof path, "%s/%s", DIR, name);
    return path;
}

const char *value(const char *name)
{
    static char buf[4096];
    if (slurp(path_of(name), buf, sizeof buf) < 0)
        buf[0] = 0;
    return buf;
}

// The write's result: the byte count or the error.
long put(const char *name, const char *text) { return write_text(path_of(name), text); }

long atol(const char *p)
{
    long sign = 1, v = 0;
    if (*p == '-') {
        sign = -1;
        p++;
    }
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return sign * v;
}

bool listed(const char *name)
{
    for (const char *n : names)
        if (!strcmp(n, name))
            return true;
    return false;
}

void check_listing()
{
    long fd = open(DIR, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    int count = 0, extra = 0;
    bool seen[sizeof(names) / sizeof(names[0])] = {};
    alignas(8) char buf[4096];
    for (;;) {
        long got = getdents64(int(fd), buf, sizeof buf);
        CHECK(got >= 0);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            if (!listed(d->d_name)) {
                // Directories of other parts of IPv4 may sit beside the settings.
                if (d->d_type == DT_DIR)
                    continue;
                printf("ipv4_sysctl: unexpected entry %s\n", d->d_name);
                extra++;
                continue;
            }
            for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
                if (!strcmp(names[i], d->d_name))
                    seen[i] = true;
            count++;
        }
    }
    close(int(fd));
    for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
        if (!seen[i])
            printf("ipv4_sysctl: missing entry %s\n", names[i]);
    printf("ipv4_sysctl: %d of %u entries listed, %d unexpected\n", count, unsigned(sizeof(names) / sizeof(names[0])),
           extra);
    CHECK_EQ(count, int(sizeof(names) / sizeof(names[0])));
    CHECK_EQ(extra, 0);

    int wrong = 0;
    for (const char *n : names) {
        struct statx stx = {};
        CHECK_EQ(statx(AT_FDCWD, path_of(n), 0, STATX_MODE, &stx), 0l);
        unsigned want = !strcmp(n, "tcp_ehash_entries") || !strcmp(n, "udp_hash_entries") ||
                                !strcmp(n, "tcp_available_ulp") || !strcmp(n, "tcp_available_congestion_control")
                            ? 0444
                        : !strcmp(n, "tcp_fastopen_key") ? 0600
                                                         : 0644;
        if ((stx.stx_mode & 07777) != want) {
            printf("ipv4_sysctl: %s has mode %o\n", n, unsigned(stx.stx_mode & 07777));
            wrong++;
        }
    }
    printf("ipv4_sysctl: modes: %d differ\n", wrong);
    CHECK_EQ(wrong, 0);
}

void check_defaults()
{
    CHECK_STR(value("ip_local_port_range"), "32768\t60999\n");
    CHECK_STR(value("ping_group_range"), "1\t0\n");
    CHECK_STR(value("ip_default_ttl"), "64\n");
    CHECK_STR(value("ip_unprivileged_port_start"), "1024\n");
    CHECK_STR(value("igmp_max_memberships"), "20\n");
    CHECK_STR(value("igmp_max_msf"), "10\n");
    CHECK_STR(value("igmp_qrv"), "2\n");
    CHECK_STR(value("nexthop_compat_mode"), "1\n");
    CHECK_STR(value("fib_sync_mem"), "524288\n");
    CHECK_STR(value("inet_peer_maxttl"), "600\n");
    CHECK_STR(value("tcp_timestamps"), "1\n");
    // 1 % of memory in 128-byte records, within 4096..65664.
    long mem_kb = text_field(read_text("/proc/meminfo"), "MemTotal");
    CHECK(mem_kb > 0);
    long want = mem_kb * 1024 / 12800;
    want = want < 4096 ? 4096 : want > 65664 ? 65664 : want;
    long threshold = atol(value("inet_peer_threshold"));
    printf("ipv4_sysctl: inet_peer_threshold %ld for MemTotal %ld kB (expected about %ld)\n", threshold, mem_kb, want);
    CHECK(threshold * 100 >= want * 99 && threshold * 100 <= want * 101);
}

// A random number below n; the generator need not be seeded yet (the insecure flag, 4).
unsigned random_below(unsigned n)
{
    unsigned r = 0;
    CHECK_EQ(syscall(__NR_getrandom, long(&r), sizeof r, 4), long(sizeof r));
    return r % n;
}

void check_writes(unsigned *ttl_out)
{
    char text[64], want[64];
    // Two pairs with ends of the same parity: both taken, the message logged once.
    unsigned l = 1024 + random_below(65535 - 1024 + 1);
    snprintf(text, sizeof text, "%u %u\n", l, l);
    CHECK_EQ(put("ip_local_port_range", text), long(strlen(text)));
    snprintf(want, sizeof want, "%u\t%u\n", l, l);
    CHECK_STR(value("ip_local_port_range"), want);
    unsigned l2 = 2000 + 2 * random_below(1000);
    snprintf(text, sizeof text, "%u %u\n", l2, l2 + 2);
    CHECK_EQ(put("ip_local_port_range", text), long(strlen(text)));
    printf("ipv4_sysctl: two equal-parity port ranges written\n");

    // Back to the default, then the refusals, each leaving it.
    CHECK_EQ(put("ip_local_port_range", "32768 60999\n"), 12l);
    const char *bad_ranges[] = {"1000 2000\n", "0 10\n", "10 5\n", "1 2 3\n", "text\n", "40000 70000\n"};
    for (const char *b : bad_ranges) {
        long r = put("ip_local_port_range", b);
        check_case("ip_local_port_range %s", b);
        CHECK_EQ(r, long(-EINVAL));
        CHECK_STR(value("ip_local_port_range"), "32768\t60999\n");
    }
    // The first unprivileged port never passes the low end of the range.
    CHECK_EQ(put("ip_unprivileged_port_start", "32769\n"), long(-EINVAL));
    CHECK_EQ(put("ip_unprivileged_port_start", "32768\n"), 6l);
    CHECK_EQ(put("ip_local_port_range", "32767 60999\n"), long(-EINVAL));
    CHECK_EQ(put("ip_unprivileged_port_start", "1024\n"), 5l);
    printf("ipv4_sysctl: port refusals: %s", value("ip_local_port_range"));

    // A reversed group range admits nobody; ids past the last group are refused.
    CHECK_EQ(put("ping_group_range", "100 10\n"), 7l);
    CHECK_STR(value("ping_group_range"), "1\t0\n");
    CHECK_EQ(put("ping_group_range", "0 4294967295\n"), long(-EINVAL));
    CHECK_EQ(put("ping_group_range", "0 100\n"), 6l);
    CHECK_STR(value("ping_group_range"), "0\t100\n");
    CHECK_EQ(put("ping_group_range", "1 0\n"), 4l);
    printf("ipv4_sysctl: ping_group_range after 100 10: 1 0\n");

    // The reserved ports: a list of ports and ranges; bad ones leave the list.
    CHECK_EQ(put("ip_local_reserved_ports", "8080,9000-9002\n"), 15l);
    CHECK_STR(value("ip_local_reserved_ports"), "8080,9000-9002\n");
    CHECK_EQ(put("ip_local_reserved_ports", "70000\n"), long(-EINVAL));
    CHECK_EQ(put("ip_local_reserved_ports", "5-3\n"), long(-EINVAL));
    CHECK_STR(value("ip_local_reserved_ports"), "8080,9000-9002\n");
    CHECK_EQ(put("ip_local_reserved_ports", "\n"), 1l);
    CHECK_STR(value("ip_local_reserved_ports"), "\n");

    // Bounds.
    CHECK_EQ(put("icmp_echo_ignore_all", "2\n"), long(-EINVAL));
    CHECK_STR(value("icmp_echo_ignore_all"), "0\n");
    CHECK_EQ(put("fib_sync_mem", "65535\n"), long(-EINVAL));
    CHECK_STR(value("fib_sync_mem"), "524288\n");
    CHECK_EQ(put("ip_default_ttl", "0\n"), long(-EINVAL));
    CHECK_EQ(put("tcp_ehash_entries", "1\n"), long(-EACCES));

    unsigned ttl = 1 + random_below(255);
    snprintf(text, sizeof text, "%u\n", ttl);
    CHECK_EQ(put("ip_default_ttl", text), long(strlen(text)));
    CHECK_STR(value("ip_default_ttl"), text);
    printf("ipv4_sysctl: bounds kept\n");
    *ttl_out = ttl;
}

constexpr const char *snmp_header[] = {
    ("Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards "
    "InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails "
    "FragCreates OutTransmits"),
    ("Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos "
    "InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors OutRateLimitGlobal "
    "OutRateLimitHost OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps "
    "OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps"),
    ("Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets CurrEstab InSegs "
    "OutSegs RetransSegs InErrs OutRsts InCsumErrors"),
    ("Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors"),
};

// Line i of the text (without its newline) into out.
bool line_of(const char *all, int i, char *out, unsigned long size)
{
    const char *p = all;
    for (; i > 0 && p; i--) {
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    if (!p || !*p)
        return false;
    const char *end = strchr(p, '\n');
    unsigned long len = end ? static_cast<unsigned long>(end - p) : strlen(p);
    if (len >= size)
        len = size - 1;
    memcpy(out, p, len);
    out[len] = 0;
    return true;
}

int words(const char *line)
{
    int n = 0;
    for (const char *p = line; *p; p++)
        if (*p == ' ')
            n++;
    return n;
}

void check_snmp(unsigned ttl)
{
    const char *snmp = read_text("/proc/net/snmp");
    char line[1024], want[64];
    for (int g = 0; g < 4; g++) {
        CHECK(line_of(snmp, 2 * g, line, sizeof line));
        CHECK_STR(line, snmp_header[g]);
        CHECK(line_of(snmp, 2 * g + 1, line, sizeof line));
        CHECK_EQ(words(line), words(snmp_header[g]));
    }
    CHECK(line_of(snmp, 1, line, sizeof line));
    snprintf(want, sizeof want, "Ip: 2 %u ", ttl);
    CHECK(!strncmp(line, want, strlen(want)));
    line[strlen(want) - 1] = 0;
    printf("ipv4_sysctl: snmp values start %s\n", line);
    CHECK(line_of(snmp, 5, line, sizeof line));
    CHECK(!strncmp(line, "Tcp: 1 200 120000 -1 ", 21));
    CHECK(!strstr(snmp, "IcmpMsg:"));
    CHECK(!line_of(snmp, 8, line, sizeof line));
    printf("ipv4_sysctl: snmp has %d lines\n", 8);

    const char *netstat = read_text("/proc/net/netstat");
    static const char tcpext[] =
    "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned"
    " OfoPruned OutOfWindowIcmps LockDroppedIcmps ArpFilter TW TWRecycled TWKilled PAWSActive"
    " PAWSEstab BeyondWindow TSEcrRejected PAWSOldAck PAWSTimewait DelayedACKs DelayedACKLocked"
    " DelayedACKLost ListenOverflows ListenDrops TCPHPHits TCPPureAcks TCPHPAcks"
    " TCPRenoRecovery TCPSackRecovery TCPSACKReneging TCPSACKReorder TCPRenoReorder"
    " TCPTSReorder TCPFullUndo TCPPartialUndo TCPDSACKUndo TCPLossUndo TCPLostRetransmit"
    " TCPRenoFailures TCPSackFailures TCPLossFailures TCPFastRetrans TCPSlowStartRetrans"
    " TCPTimeouts TCPLossProbes TCPLossProbeRecovery TCPRenoRecoveryFail TCPSackRecoveryFail"
    " TCPRcvCollapsed TCPBacklogCoalesce TCPDSACKOldSent TCPDSACKOfoSent TCPDSACKRecv"
    " TCPDSACKOfoRecv TCPAbortOnData TCPAbortOnClose TCPAbortOnMemory TCPAbortOnTimeout"
    " TCPAbortOnLinger TCPAbortFailed TCPMemoryPressures TCPMemoryPressuresChrono"
    " TCPSACKDiscard TCPDSACKIgnoredOld TCPDSACKIgnoredNoUndo TCPSpuriousRTOs TCPMD5NotFound"
    " TCPMD5Unexpected TCPMD5Failure TCPSackShifted TCPSackMerged TCPSackShiftFallback"
    " TCPBacklogDrop PFMemallocDrop TCPMinTTLDrop TCPDeferAcceptDrop IPReversePathFilter"
    " TCPTimeWaitOverflow TCPReqQFullDoCookies TCPReqQFullDrop TCPRetransFail TCPRcvCoalesce"
    " TCPOFOQueue TCPOFODrop TCPOFOMerge TCPChallengeACK TCPSYNChallenge TCPFastOpenActive"
    " TCPFastOpenActiveFail TCPFastOpenPassive TCPFastOpenPassiveFail TCPFastOpenListenOverflow"
    " TCPFastOpenCookieReqd TCPFastOpenBlackhole TCPSpuriousRtxHostQueues BusyPollRxPackets"
    " TCPAutoCorking TCPFromZeroWindowAdv TCPToZeroWindowAdv TCPWantZeroWindowAdv TCPSynRetrans"
    " TCPOrigDataSent TCPHystartTrainDetect TCPHystartTrainCwnd TCPHystartDelayDetect"
    " TCPHystartDelayCwnd TCPACKSkippedSynRecv TCPACKSkippedPAWS TCPACKSkippedSeq"
    " TCPACKSkippedFinWait2 TCPACKSkippedTimeWait TCPACKSkippedChallenge TCPWinProbe"
    " TCPKeepAlive TCPMTUPFail TCPMTUPSuccess TCPDelivered TCPDeliveredCE TCPAckCompressed"
    " TCPZeroWindowDrop TCPRcvQDrop TCPWqueueTooBig TCPFastOpenPassiveAltKey TcpTimeoutRehash"
    " TcpDuplicateDataRehash TCPDSACKRecvSegs TCPDSACKIgnoredDubious TCPMigrateReqSuccess"
    " TCPMigrateReqFailure TCPPLBRehash TCPAORequired TCPAOBad TCPAOKeyNotFound TCPAOGood"
    " TCPAODroppedIcmps";
    static const char ipext[] =
    "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts"
    " InOctets OutOctets InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets InCsumErrors"
    " InNoECTPkts InECT1Pkts InECT0Pkts InCEPkts ReasmOverlaps";
    static char big[4096];
    CHECK(line_of(netstat, 0, big, sizeof big));
    CHECK_STR(big, tcpext);
    CHECK_EQ(words(big), 135);
    CHECK(line_of(netstat, 1, big, sizeof big));
    CHECK_EQ(words(big), 135);
    CHECK(line_of(netstat, 2, big, sizeof big));
    CHECK_STR(big, ipext);
    CHECK_EQ(words(big), 18);
    CHECK(line_of(netstat, 3, big, sizeof big));
    CHECK_EQ(words(big), 18);
    printf("ipv4_sysctl: netstat has %d TcpExt and %d IpExt names\n", 135, 18);
}

void check_sockstat()
{
    const char *ss = read_text("/proc/net/sockstat");
    print_lines("ipv4_sysctl", "sockstat", ss);
    char line[128];
    CHECK(line_of(ss, 0, line, sizeof line));
    long used = atol(line + strlen("sockets: used "));
    CHECK(!strncmp(line, "sockets: used ", 14));
    CHECK(line_of(ss, 1, line, sizeof line));
    CHECK_STR(line, "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0");
    CHECK(line_of(ss, 2, line, sizeof line));
    CHECK_STR(line, "UDP: inuse 0 mem 0");
    CHECK(line_of(ss, 3, line, sizeof line));
    CHECK_STR(line, "RAW: inuse 0");
    CHECK(line_of(ss, 4, line, sizeof line));
    CHECK_STR(line, "FRAG: inuse 0 memory 0");
    CHECK(!line_of(ss, 5, line, sizeof line));

    long nl = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    long ux = syscall(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
    CHECK(nl >= 0 && ux >= 0);
    ss = read_text("/proc/net/sockstat");
    CHECK(line_of(ss, 0, line, sizeof line));
    long now = atol(line + strlen("sockets: used "));
    printf("ipv4_sysctl: sockets used %ld, then %ld with a netlink and a unix socket\n", used, now);
    CHECK_EQ(now, used + 2);
    close(int(nl));
    close(int(ux));
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    check_listing();
    check_defaults();
    unsigned ttl = 64;
    check_writes(&ttl);
    check_snmp(ttl);
    check_sockstat();
    check_summary("ipv4_sysctl");
    rt_power_off();
    return 1;
}

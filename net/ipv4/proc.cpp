// The IPv4 statistics files of every namespace's /proc/net: "snmp" (the IP, ICMP, TCP and UDP
// counters in the SNMP groups' order), "netstat" (the extended TCP and IP counters) and
// "sockstat" (sockets in use and the memory they hold).  Each is one record: a header line of
// names and a line of values per group, every name and value after one space.
#include <vorel/errno.h>
#include <vorel/inet_frag.h>
#include <vorel/inetdevice.h>
#include <vorel/init.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/proc_fs.h>
#include <vorel/raw.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/snmp.h>
#include <vorel/sock.h>
#include <vorel/tcp.h>
#include <vorel/udp.h>

namespace vorel {

struct snmp_mib {
    const char *name;
    int entry;
};

static constexpr snmp_mib snmp4_ipstats_list[] = {
    {"InReceives", IPSTATS_MIB_INPKTS},
    {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS},
    {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
    {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS},
    {"OutRequests", IPSTATS_MIB_OUTREQUESTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS},
    {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
    {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS},
    {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS},
    {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
    {"OutTransmits", IPSTATS_MIB_OUTPKTS},
};

static constexpr snmp_mib snmp4_ipextstats_list[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES},
    {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
    {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},
    {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS},
    {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
    {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
    {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"InCsumErrors", IPSTATS_MIB_CSUMERRORS},
    {"InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
    {"InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"InCEPkts", IPSTATS_MIB_CEPKTS},
    {"ReasmOverlaps", IPSTATS_MIB_REASM_OVERLAPS},
};

// The ICMP types of the "Icmp:" line, each shown received and sent.
static constexpr struct {
    const char *name;
    int index;
} icmpmibmap[] = {
    {"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12},  {"SrcQuenchs", 4},     {"Redirects", 5},     {"Echos", 8},
    {"EchoReps", 0},     {"Timestamps", 13}, {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

static constexpr snmp_mib snmp4_tcp_list[] = {
    {"RtoAlgorithm", TCP_MIB_RTOALGORITHM},
    {"RtoMin", TCP_MIB_RTOMIN},
    {"RtoMax", TCP_MIB_RTOMAX},
    {"MaxConn", TCP_MIB_MAXCONN},
    {"ActiveOpens", TCP_MIB_ACTIVEOPENS},
    {"PassiveOpens", TCP_MIB_PASSIVEOPENS},
    {"AttemptFails", TCP_MIB_ATTEMPTFAILS},
    {"EstabResets", TCP_MIB_ESTABRESETS},
    {"CurrEstab", TCP_MIB_CURRESTAB},
    {"InSegs", TCP_MIB_INSEGS},
    {"OutSegs", TCP_MIB_OUTSEGS},
    {"RetransSegs", TCP_MIB_RETRANSSEGS},
    {"InErrs", TCP_MIB_INERRS},
    {"OutRsts", TCP_MIB_OUTRSTS},
    {"InCsumErrors", TCP_MIB_CSUMERRORS},
};

static constexpr snmp_mib snmp4_udp_list[] = {
    {"InDatagrams", UDP_MIB_INDATAGRAMS},
    {"NoPorts", UDP_MIB_NOPORTS},
    {"InErrors", UDP_MIB_INERRORS},
    {"OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"RcvbufErrors", UDP_MIB_RCVBUFERRORS},
    {"SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"InCsumErrors", UDP_MIB_CSUMERRORS},
    {"IgnoredMulti", UDP_MIB_IGNOREDMULTI},
    {"MemErrors", UDP_MIB_MEMERRORS},
};

static constexpr snmp_mib snmp4_net_list[] = {
    {"SyncookiesSent", LINUX_MIB_SYNCOOKIESSENT},
    {"SyncookiesRecv", LINUX_MIB_SYNCOOKIESRECV},
    {"SyncookiesFailed", LINUX_MIB_SYNCOOKIESFAILED},
    {"EmbryonicRsts", LINUX_MIB_EMBRYONICRSTS},
    {"PruneCalled", LINUX_MIB_PRUNECALLED},
    {"RcvPruned", LINUX_MIB_RCVPRUNED},
    {"OfoPruned", LINUX_MIB_OFOPRUNED},
    {"OutOfWindowIcmps", LINUX_MIB_OUTOFWINDOWICMPS},
    {"LockDroppedIcmps", LINUX_MIB_LOCKDROPPEDICMPS},
    {"ArpFilter", LINUX_MIB_ARPFILTER},
    {"TW", LINUX_MIB_TW},
    {"TWRecycled", LINUX_MIB_TWRECYCLED},
    {"TWKilled", LINUX_MIB_TWKILLED},
    {"PAWSActive", LINUX_MIB_PAWSACTIVE},
    {"PAWSEstab", LINUX_MIB_PAWSESTAB},
    {"BeyondWindow", LINUX_MIB_BEYONDWINDOW},
    {"TSEcrRejected", LINUX_MIB_TSECRREJECTED},
    {"PAWSOldAck", LINUX_MIB_PAWSOLDACK},
    {"PAWSTimewait", LINUX_MIB_PAWSTIMEWAIT},
    {"DelayedACKs", LINUX_MIB_DELAYEDACKS},
    {"DelayedACKLocked", LINUX_MIB_DELAYEDACKLOCKED},
    {"DelayedACKLost", LINUX_MIB_DELAYEDACKLOST},
    {"ListenOverflows", LINUX_MIB_LISTENOVERFLOWS},
    {"ListenDrops", LINUX_MIB_LISTENDROPS},
    {"TCPHPHits", LINUX_MIB_TCPHPHITS},
    {"TCPPureAcks", LINUX_MIB_TCPPUREACKS},
    {"TCPHPAcks", LINUX_MIB_TCPHPACKS},
    {"TCPRenoRecovery", LINUX_MIB_TCPRENORECOVERY},
    {"TCPSackRecovery", LINUX_MIB_TCPSACKRECOVERY},
    {"TCPSACKReneging", LINUX_MIB_TCPSACKRENEGING},
    {"TCPSACKReorder", LINUX_MIB_TCPSACKREORDER},
    {"TCPRenoReorder", LINUX_MIB_TCPRENOREORDER},
    {"TCPTSReorder", LINUX_MIB_TCPTSREORDER},
    {"TCPFullUndo", LINUX_MIB_TCPFULLUNDO},
    {"TCPPartialUndo", LINUX_MIB_TCPPARTIALUNDO},
    {"TCPDSACKUndo", LINUX_MIB_TCPDSACKUNDO},
    {"TCPLossUndo", LINUX_MIB_TCPLOSSUNDO},
    {"TCPLostRetransmit", LINUX_MIB_TCPLOSTRETRANSMIT},
    {"TCPRenoFailures", LINUX_MIB_TCPRENOFAILURES},
    {"TCPSackFailures", LINUX_MIB_TCPSACKFAILURES},
    {"TCPLossFailures", LINUX_MIB_TCPLOSSFAILURES},
    {"TCPFastRetrans", LINUX_MIB_TCPFASTRETRANS},
    {"TCPSlowStartRetrans", LINUX_MIB_TCPSLOWSTARTRETRANS},
    {"TCPTimeouts", LINUX_MIB_TCPTIMEOUTS},
    {"TCPLossProbes", LINUX_MIB_TCPLOSSPROBES},
    {"TCPLossProbeRecovery", LINUX_MIB_TCPLOSSPROBERECOVERY},
    {"TCPRenoRecoveryFail", LINUX_MIB_TCPRENORECOVERYFAIL},
    {"TCPSackRecoveryFail", LINUX_MIB_TCPSACKRECOVERYFAIL},
    {"TCPRcvCollapsed", LINUX_MIB_TCPRCVCOLLAPSED},
    {"TCPBacklogCoalesce", LINUX_MIB_TCPBACKLOGCOALESCE},
    {"TCPDSACKOldSent", LINUX_MIB_TCPDSACKOLDSENT},
    {"TCPDSACKOfoSent", LINUX_MIB_TCPDSACKOFOSENT},
    {"TCPDSACKRecv", LINUX_MIB_TCPDSACKRECV},
    {"TCPDSACKOfoRecv", LINUX_MIB_TCPDSACKOFORECV},
    {"TCPAbortOnData", LINUX_MIB_TCPABORTONDATA},
    {"TCPAbortOnClose", LINUX_MIB_TCPABORTONCLOSE},
    {"TCPAbortOnMemory", LINUX_MIB_TCPABORTONMEMORY},
    {"TCPAbortOnTimeout", LINUX_MIB_TCPABORTONTIMEOUT},
    {"TCPAbortOnLinger", LINUX_MIB_TCPABORTONLINGER},
    {"TCPAbortFailed", LINUX_MIB_TCPABORTFAILED},
    {"TCPMemoryPressures", LINUX_MIB_TCPMEMORYPRESSURES},
    {"TCPMemoryPressuresChrono", LINUX_MIB_TCPMEMORYPRESSURESCHRONO},
    {"TCPSACKDiscard", LINUX_MIB_TCPSACKDISCARD},
    {"TCPDSACKIgnoredOld", LINUX_MIB_TCPDSACKIGNOREDOLD},
    {"TCPDSACKIgnoredNoUndo", LINUX_MIB_TCPDSACKIGNOREDNOUNDO},
    {"TCPSpuriousRTOs", LINUX_MIB_TCPSPURIOUSRTOS},
    {"TCPMD5NotFound", LINUX_MIB_TCPMD5NOTFOUND},
    {"TCPMD5Unexpected", LINUX_MIB_TCPMD5UNEXPECTED},
    {"TCPMD5Failure", LINUX_MIB_TCPMD5FAILURE},
    {"TCPSackShifted", LINUX_MIB_TCPSACKSHIFTED},
    {"TCPSackMerged", LINUX_MIB_TCPSACKMERGED},
    {"TCPSackShiftFallback", LINUX_MIB_TCPSACKSHIFTFALLBACK},
    {"TCPBacklogDrop", LINUX_MIB_TCPBACKLOGDROP},
    {"PFMemallocDrop", LINUX_MIB_PFMEMALLOCDROP},
    {"TCPMinTTLDrop", LINUX_MIB_TCPMINTTLDROP},
    {"TCPDeferAcceptDrop", LINUX_MIB_TCPDEFERACCEPTDROP},
    {"IPReversePathFilter", LINUX_MIB_IPREVERSEPATHFILTER},
    {"TCPTimeWaitOverflow", LINUX_MIB_TCPTIMEWAITOVERFLOW},
    {"TCPReqQFullDoCookies", LINUX_MIB_TCPREQQFULLDOCOOKIES},
    {"TCPReqQFullDrop", LINUX_MIB_TCPREQQFULLDROP},
    {"TCPRetransFail", LINUX_MIB_TCPRETRANSFAIL},
    {"TCPRcvCoalesce", LINUX_MIB_TCPRCVCOALESCE},
    {"TCPOFOQueue", LINUX_MIB_TCPOFOQUEUE},
    {"TCPOFODrop", LINUX_MIB_TCPOFODROP},
    {"TCPOFOMerge", LINUX_MIB_TCPOFOMERGE},
    {"TCPChallengeACK", LINUX_MIB_TCPCHALLENGEACK},
    {"TCPSYNChallenge", LINUX_MIB_TCPSYNCHALLENGE},
    {"TCPFastOpenActive", LINUX_MIB_TCPFASTOPENACTIVE},
    {"TCPFastOpenActiveFail", LINUX_MIB_TCPFASTOPENACTIVEFAIL},
    {"TCPFastOpenPassive", LINUX_MIB_TCPFASTOPENPASSIVE},
    {"TCPFastOpenPassiveFail", LINUX_MIB_TCPFASTOPENPASSIVEFAIL},
    {"TCPFastOpenListenOverflow", LINUX_MIB_TCPFASTOPENLISTENOVERFLOW},
    {"TCPFastOpenCookieReqd", LINUX_MIB_TCPFASTOPENCOOKIEREQD},
    {"TCPFastOpenBlackhole", LINUX_MIB_TCPFASTOPENBLACKHOLE},
    {"TCPSpuriousRtxHostQueues", LINUX_MIB_TCPSPURIOUSRTXHOSTQUEUES},
    {"BusyPollRxPackets", LINUX_MIB_BUSYPOLLRXPACKETS},
    {"TCPAutoCorking", LINUX_MIB_TCPAUTOCORKING},
    {"TCPFromZeroWindowAdv", LINUX_MIB_TCPFROMZEROWINDOWADV},
    {"TCPToZeroWindowAdv", LINUX_MIB_TCPTOZEROWINDOWADV},
    {"TCPWantZeroWindowAdv", LINUX_MIB_TCPWANTZEROWINDOWADV},
    {"TCPSynRetrans", LINUX_MIB_TCPSYNRETRANS},
    {"TCPOrigDataSent", LINUX_MIB_TCPORIGDATASENT},
    {"TCPHystartTrainDetect", LINUX_MIB_TCPHYSTARTTRAINDETECT},
    {"TCPHystartTrainCwnd", LINUX_MIB_TCPHYSTARTTRAINCWND},
    {"TCPHystartDelayDetect", LINUX_MIB_TCPHYSTARTDELAYDETECT},
    {"TCPHystartDelayCwnd", LINUX_MIB_TCPHYSTARTDELAYCWND},
    {"TCPACKSkippedSynRecv", LINUX_MIB_TCPACKSKIPPEDSYNRECV},
    {"TCPACKSkippedPAWS", LINUX_MIB_TCPACKSKIPPEDPAWS},
    {"TCPACKSkippedSeq", LINUX_MIB_TCPACKSKIPPEDSEQ},
    {"TCPACKSkippedFinWait2", LINUX_MIB_TCPACKSKIPPEDFINWAIT2},
    {"TCPACKSkippedTimeWait", LINUX_MIB_TCPACKSKIPPEDTIMEWAIT},
    {"TCPACKSkippedChallenge", LINUX_MIB_TCPACKSKIPPEDCHALLENGE},
    {"TCPWinProbe", LINUX_MIB_TCPWINPROBE},
    {"TCPKeepAlive", LINUX_MIB_TCPKEEPALIVE},
    {"TCPMTUPFail", LINUX_MIB_TCPMTUPFAIL},
    {"TCPMTUPSuccess", LINUX_MIB_TCPMTUPSUCCESS},
    {"TCPDelivered", LINUX_MIB_TCPDELIVERED},
    {"TCPDeliveredCE", LINUX_MIB_TCPDELIVEREDCE},
    {"TCPAckCompressed", LINUX_MIB_TCPACKCOMPRESSED},
    {"TCPZeroWindowDrop", LINUX_MIB_TCPZEROWINDOWDROP},
    {"TCPRcvQDrop", LINUX_MIB_TCPRCVQDROP},
    {"TCPWqueueTooBig", LINUX_MIB_TCPWQUEUETOOBIG},
    {"TCPFastOpenPassiveAltKey", LINUX_MIB_TCPFASTOPENPASSIVEALTKEY},
    {"TcpTimeoutRehash", LINUX_MIB_TCPTIMEOUTREHASH},
    {"TcpDuplicateDataRehash", LINUX_MIB_TCPDUPLICATEDATAREHASH},
    {"TCPDSACKRecvSegs", LINUX_MIB_TCPDSACKRECVSEGS},
    {"TCPDSACKIgnoredDubious", LINUX_MIB_TCPDSACKIGNOREDDUBIOUS},
    {"TCPMigrateReqSuccess", LINUX_MIB_TCPMIGRATEREQSUCCESS},
    {"TCPMigrateReqFailure", LINUX_MIB_TCPMIGRATEREQFAILURE},
    {"TCPPLBRehash", LINUX_MIB_TCPPLBREHASH},
    {"TCPAORequired", LINUX_MIB_TCPAOREQUIRED},
    {"TCPAOBad", LINUX_MIB_TCPAOBAD},
    {"TCPAOKeyNotFound", LINUX_MIB_TCPAOKEYNOTFOUND},
    {"TCPAOGood", LINUX_MIB_TCPAOGOOD},
    {"TCPAODroppedIcmps", LINUX_MIB_TCPAODROPPEDICMPS},
};

constexpr size_t TCPUDP_MIB_MAX = ARRAY_SIZE(snmp4_tcp_list) > ARRAY_SIZE(snmp4_udp_list) ? ARRAY_SIZE(snmp4_tcp_list)
                                                                                          : ARRAY_SIZE(snmp4_udp_list);
constexpr size_t PERCPU_COUNT = 16; // ICMP message counters a line pair shows

static constexpr size_t ipstats_syncp_offset() { return offsetof(ipstats_mib, syncp); }

// ---- snmp --------------------------------------------------------------------------------------

static void icmpmsg_put_line(seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
    if (count) {
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; ++j)
            seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", unsigned(type[j] & 0xff));
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; ++j)
            seq_printf(seq, " %lu", vals[j]);
    }
}

static void icmpmsg_put(seq_file *seq, net *n)
{
    unsigned long vals[PERCPU_COUNT];
    unsigned short type[PERCPU_COUNT];
    int count = 0;
    icmpmsg_mib *msgs = n->ipv4.mib.icmpmsg_statistics;
    for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
        long val = atomic_long_read(&msgs->mibs[i]);
        if (val) {
            type[count] = static_cast<unsigned short>(i);
            vals[count++] = static_cast<unsigned long>(val);
        }
        if (count == int(PERCPU_COUNT)) {
            icmpmsg_put_line(seq, vals, type, count);
            count = 0;
        }
    }
    icmpmsg_put_line(seq, vals, type, count);
}

static void icmp_put(seq_file *seq, net *n)
{
    icmpmsg_mib *msgs = n->ipv4.mib.icmpmsg_statistics;
    icmp_mib *icmp = n->ipv4.mib.icmp_statistics;
    seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " In%s", m.name);
    seq_puts(seq, " OutMsgs OutErrors OutRateLimitGlobal OutRateLimitHost");
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " Out%s", m.name);
    seq_printf(seq, "\nIcmp: %lu %lu %lu", snmp_fold_field(icmp->mibs, ICMP_MIB_INMSGS),
               snmp_fold_field(icmp->mibs, ICMP_MIB_INERRORS), snmp_fold_field(icmp->mibs, ICMP_MIB_CSUMERRORS));
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " %lu", static_cast<unsigned long>(atomic_long_read(&msgs->mibs[m.index])));
    seq_printf(seq, " %lu %lu %lu %lu", snmp_fold_field(icmp->mibs, ICMP_MIB_OUTMSGS),
               snmp_fold_field(icmp->mibs, ICMP_MIB_OUTERRORS), snmp_fold_field(icmp->mibs, ICMP_MIB_RATELIMITGLOBAL),
               snmp_fold_field(icmp->mibs, ICMP_MIB_RATELIMITHOST));
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " %lu", static_cast<unsigned long>(atomic_long_read(&msgs->mibs[m.index | 0x100])));
}

static int snmp_seq_show(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    netns_mib *mib = &n->ipv4.mib;

    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    for (const auto &e : snmp4_ipstats_list)
        seq_printf(seq, " %s", e.name);
    seq_printf(seq, "\nIp: %d %d", ipv4_devconf_all_forwarding(n) ? 1 : 2, int(READ_ONCE(n->ipv4.sysctl_ip_default_ttl)));
    for (const auto &e : snmp4_ipstats_list)
        seq_printf(seq, " %llu",
                   static_cast<unsigned long long>(snmp_fold_field64(mib->ip_statistics, e.entry, ipstats_syncp_offset())));

    icmp_put(seq, n);
    icmpmsg_put(seq, n);

    unsigned long buff[TCPUDP_MIB_MAX];
    seq_puts(seq, "\nTcp:");
    for (const auto &e : snmp4_tcp_list)
        seq_printf(seq, " %s", e.name);
    seq_puts(seq, "\nTcp:");
    for (size_t i = 0; i < ARRAY_SIZE(snmp4_tcp_list); i++)
        buff[i] = snmp_fold_field(mib->tcp_statistics->mibs, snmp4_tcp_list[i].entry);
    for (size_t i = 0; i < ARRAY_SIZE(snmp4_tcp_list); i++) {
        // The connection limit is signed: -1 means none.
        if (snmp4_tcp_list[i].entry == TCP_MIB_MAXCONN)
            seq_printf(seq, " %ld", static_cast<long>(buff[i]));
        else
            seq_printf(seq, " %lu", buff[i]);
    }

    seq_puts(seq, "\nUdp:");
    for (const auto &e : snmp4_udp_list)
        seq_printf(seq, " %s", e.name);
    seq_puts(seq, "\nUdp:");
    for (size_t i = 0; i < ARRAY_SIZE(snmp4_udp_list); i++)
        buff[i] = snmp_fold_field(mib->udp_statistics->mibs, snmp4_udp_list[i].entry);
    for (size_t i = 0; i < ARRAY_SIZE(snmp4_udp_list); i++)
        seq_printf(seq, " %lu", buff[i]);
    seq_putc(seq, '\n');
    return 0;
}

// ---- netstat ------------------------------------------------------------------------------------

static int netstat_seq_show(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    netns_mib *mib = &n->ipv4.mib;
    constexpr size_t tcp_cnt = ARRAY_SIZE(snmp4_net_list);
    constexpr size_t ip_cnt = ARRAY_SIZE(snmp4_ipextstats_list);

    seq_puts(seq, "TcpExt:");
    for (const auto &e : snmp4_net_list)
        seq_printf(seq, " %s", e.name);
    seq_puts(seq, "\nTcpExt:");
    // The sums in one pass over the processors, or counter by counter without the array.
    auto *buff = static_cast<unsigned long *>(kcalloc(tcp_cnt > ip_cnt ? tcp_cnt : ip_cnt, sizeof(u64), GFP_KERNEL));
    if (buff) {
        for (size_t i = 0; i < tcp_cnt; i++)
            buff[i] = snmp_fold_field(mib->net_statistics->mibs, snmp4_net_list[i].entry);
        for (size_t i = 0; i < tcp_cnt; i++)
            seq_printf(seq, " %lu", buff[i]);
    } else {
        for (const auto &e : snmp4_net_list)
            seq_printf(seq, " %lu", snmp_fold_field(mib->net_statistics->mibs, e.entry));
    }

    seq_puts(seq, "\nIpExt:");
    for (const auto &e : snmp4_ipextstats_list)
        seq_printf(seq, " %s", e.name);
    seq_puts(seq, "\nIpExt:");
    if (buff) {
        auto *buff64 = reinterpret_cast<u64 *>(buff);
        for (size_t i = 0; i < ip_cnt; i++)
            buff64[i] = snmp_fold_field64(mib->ip_statistics, snmp4_ipextstats_list[i].entry, ipstats_syncp_offset());
        for (size_t i = 0; i < ip_cnt; i++)
            seq_printf(seq, " %llu", static_cast<unsigned long long>(buff64[i]));
    } else {
        for (const auto &e : snmp4_ipextstats_list)
            seq_printf(seq, " %llu",
                       static_cast<unsigned long long>(snmp_fold_field64(mib->ip_statistics, e.entry, ipstats_syncp_offset())));
    }
    kfree(buff);
    seq_putc(seq, '\n');
    return 0;
}

// ---- sockstat -----------------------------------------------------------------------------------

static long pages_at_least_zero(const atomic_long_t *pages)
{
    long v = pages ? atomic_long_read(pages) : 0;
    return v > 0 ? v : 0;
}

static int sockstat_seq_show(seq_file *seq, void *)
{
    net *n = static_cast<net *>(seq->private_);
    seq_printf(seq, "sockets: used %d\n", sock_inuse_get(n));
    int tw = 0;
    if (const timewait_row *row = n->ipv4.tcp_death_row)
        tw = int(refcount_read(&row->tw_refcount)) - 1;
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(n, &tcp_prot),
               tcp_orphan_count_sum(), tw, tcp_prot.sockets_allocated ? atomic_read(tcp_prot.sockets_allocated) : 0,
               pages_at_least_zero(tcp_prot.memory_allocated));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(n, &udp_prot),
               pages_at_least_zero(udp_prot.memory_allocated));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(n, &raw_prot));
    seq_printf(seq, "FRAG: inuse %u memory %lu\n", fqdir_nqueues(n->ipv4.fqdir),
               static_cast<unsigned long>(frag_mem_limit(n->ipv4.fqdir)));
    return 0;
}

// ---- the files ---------------------------------------------------------------------------------

static int ip_proc_init_net(net *n)
{
    if (!proc_create_single_data("sockstat", 0444, n->proc_net, sockstat_seq_show, n))
        goto out_sockstat;
    if (!proc_create_single_data("netstat", 0444, n->proc_net, netstat_seq_show, n))
        goto out_netstat;
    if (!proc_create_single_data("snmp", 0444, n->proc_net, snmp_seq_show, n))
        goto out_snmp;
    return 0;

out_snmp:
    remove_proc_entry("netstat", n->proc_net);
out_netstat:
    remove_proc_entry("sockstat", n->proc_net);
out_sockstat:
    return -ENOMEM;
}

static void ip_proc_exit_net(net *n)
{
    remove_proc_entry("snmp", n->proc_net);
    remove_proc_entry("netstat", n->proc_net);
    remove_proc_entry("sockstat", n->proc_net);
}

static constinit pernet_operations ip_proc_ops = {
    .list = {},
    .init = ip_proc_init_net,
    .pre_exit = nullptr,
    .exit = ip_proc_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int ip_misc_proc_init() { return register_pernet_subsys(&ip_proc_ops); }

} // namespace vorel

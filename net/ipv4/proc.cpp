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

// Ties a printed column name to the counter it shows. Heading and values are produced by separate
// loops over the same list, so each name and its number stay in the same column as long as both
// loops use one list.
struct snmp_mib {
    const char *name;
    // Index of the counter within its group's statistics array, independent of the entry's
    // position in the list.
    int entry;
};

// Columns of the "Ip:" line, in printed order. The line begins with two more, Forwarding and
// DefaultTTL, which are settings and not counters and are printed by snmp_seq_show itself.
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

// Columns of the "IpExt:" line in "netstat". They are read from the same IP statistics as the list
// above; only the file that shows them differs.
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
    // The ICMP type number. Received messages are counted at this index and sent ones at this
    // index with 0x100 set, so Echos (8) uses counters 8 and 264.
    int index;
} icmpmibmap[] = {
    {"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12},  {"SrcQuenchs", 4},     {"Redirects", 5},     {"Echos", 8},
    {"EchoReps", 0},     {"Timestamps", 13}, {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

// Columns of the "Tcp:" line. MaxConn is the one entry printed as a signed number. The length of
// this list also sets the size of the scratch array in snmp_seq_show.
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

// Columns of the "Udp:" line, summed into the same scratch array as the TCP ones once those have
// been printed.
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

// Columns of the "TcpExt:" line in "netstat". Despite that heading, some entries are not about
// TCP, for example ArpFilter and IPReversePathFilter. Programs find a counter by its name in the
// heading, so the spelling is part of the interface, mixed capitals such as TcpTimeoutRehash
// included.
static constexpr snmp_mib snmp4_net_list[] = {
    {"SyncookiesSent", EXT_MIB_SYNCOOKIESSENT},
    {"SyncookiesRecv", EXT_MIB_SYNCOOKIESRECV},
    {"SyncookiesFailed", EXT_MIB_SYNCOOKIESFAILED},
    {"EmbryonicRsts", EXT_MIB_EMBRYONICRSTS},
    {"PruneCalled", EXT_MIB_PRUNECALLED},
    {"RcvPruned", EXT_MIB_RCVPRUNED},
    {"OfoPruned", EXT_MIB_OFOPRUNED},
    {"OutOfWindowIcmps", EXT_MIB_OUTOFWINDOWICMPS},
    {"LockDroppedIcmps", EXT_MIB_LOCKDROPPEDICMPS},
    {"ArpFilter", EXT_MIB_ARPFILTER},
    {"TW", EXT_MIB_TW},
    {"TWRecycled", EXT_MIB_TWRECYCLED},
    {"TWKilled", EXT_MIB_TWKILLED},
    {"PAWSActive", EXT_MIB_PAWSACTIVE},
    {"PAWSEstab", EXT_MIB_PAWSESTAB},
    {"BeyondWindow", EXT_MIB_BEYONDWINDOW},
    {"TSEcrRejected", EXT_MIB_TSECRREJECTED},
    {"PAWSOldAck", EXT_MIB_PAWSOLDACK},
    {"PAWSTimewait", EXT_MIB_PAWSTIMEWAIT},
    {"DelayedACKs", EXT_MIB_DELAYEDACKS},
    {"DelayedACKLocked", EXT_MIB_DELAYEDACKLOCKED},
    {"DelayedACKLost", EXT_MIB_DELAYEDACKLOST},
    {"ListenOverflows", EXT_MIB_LISTENOVERFLOWS},
    {"ListenDrops", EXT_MIB_LISTENDROPS},
    {"TCPHPHits", EXT_MIB_TCPHPHITS},
    {"TCPPureAcks", EXT_MIB_TCPPUREACKS},
    {"TCPHPAcks", EXT_MIB_TCPHPACKS},
    {"TCPRenoRecovery", EXT_MIB_TCPRENORECOVERY},
    {"TCPSackRecovery", EXT_MIB_TCPSACKRECOVERY},
    {"TCPSACKReneging", EXT_MIB_TCPSACKRENEGING},
    {"TCPSACKReorder", EXT_MIB_TCPSACKREORDER},
    {"TCPRenoReorder", EXT_MIB_TCPRENOREORDER},
    {"TCPTSReorder", EXT_MIB_TCPTSREORDER},
    {"TCPFullUndo", EXT_MIB_TCPFULLUNDO},
    {"TCPPartialUndo", EXT_MIB_TCPPARTIALUNDO},
    {"TCPDSACKUndo", EXT_MIB_TCPDSACKUNDO},
    {"TCPLossUndo", EXT_MIB_TCPLOSSUNDO},
    {"TCPLostRetransmit", EXT_MIB_TCPLOSTRETRANSMIT},
    {"TCPRenoFailures", EXT_MIB_TCPRENOFAILURES},
    {"TCPSackFailures", EXT_MIB_TCPSACKFAILURES},
    {"TCPLossFailures", EXT_MIB_TCPLOSSFAILURES},
    {"TCPFastRetrans", EXT_MIB_TCPFASTRETRANS},
    {"TCPSlowStartRetrans", EXT_MIB_TCPSLOWSTARTRETRANS},
    {"TCPTimeouts", EXT_MIB_TCPTIMEOUTS},
    {"TCPLossProbes", EXT_MIB_TCPLOSSPROBES},
    {"TCPLossProbeRecovery", EXT_MIB_TCPLOSSPROBERECOVERY},
    {"TCPRenoRecoveryFail", EXT_MIB_TCPRENORECOVERYFAIL},
    {"TCPSackRecoveryFail", EXT_MIB_TCPSACKRECOVERYFAIL},
    {"TCPRcvCollapsed", EXT_MIB_TCPRCVCOLLAPSED},
    {"TCPBacklogCoalesce", EXT_MIB_TCPBACKLOGCOALESCE},
    {"TCPDSACKOldSent", EXT_MIB_TCPDSACKOLDSENT},
    {"TCPDSACKOfoSent", EXT_MIB_TCPDSACKOFOSENT},
    {"TCPDSACKRecv", EXT_MIB_TCPDSACKRECV},
    {"TCPDSACKOfoRecv", EXT_MIB_TCPDSACKOFORECV},
    {"TCPAbortOnData", EXT_MIB_TCPABORTONDATA},
    {"TCPAbortOnClose", EXT_MIB_TCPABORTONCLOSE},
    {"TCPAbortOnMemory", EXT_MIB_TCPABORTONMEMORY},
    {"TCPAbortOnTimeout", EXT_MIB_TCPABORTONTIMEOUT},
    {"TCPAbortOnLinger", EXT_MIB_TCPABORTONLINGER},
    {"TCPAbortFailed", EXT_MIB_TCPABORTFAILED},
    {"TCPMemoryPressures", EXT_MIB_TCPMEMORYPRESSURES},
    {"TCPMemoryPressuresChrono", EXT_MIB_TCPMEMORYPRESSURESCHRONO},
    {"TCPSACKDiscard", EXT_MIB_TCPSACKDISCARD},
    {"TCPDSACKIgnoredOld", EXT_MIB_TCPDSACKIGNOREDOLD},
    {"TCPDSACKIgnoredNoUndo", EXT_MIB_TCPDSACKIGNOREDNOUNDO},
    {"TCPSpuriousRTOs", EXT_MIB_TCPSPURIOUSRTOS},
    {"TCPMD5NotFound", EXT_MIB_TCPMD5NOTFOUND},
    {"TCPMD5Unexpected", EXT_MIB_TCPMD5UNEXPECTED},
    {"TCPMD5Failure", EXT_MIB_TCPMD5FAILURE},
    {"TCPSackShifted", EXT_MIB_TCPSACKSHIFTED},
    {"TCPSackMerged", EXT_MIB_TCPSACKMERGED},
    {"TCPSackShiftFallback", EXT_MIB_TCPSACKSHIFTFALLBACK},
    {"TCPBacklogDrop", EXT_MIB_TCPBACKLOGDROP},
    {"PFMemallocDrop", EXT_MIB_PFMEMALLOCDROP},
    {"TCPMinTTLDrop", EXT_MIB_TCPMINTTLDROP},
    {"TCPDeferAcceptDrop", EXT_MIB_TCPDEFERACCEPTDROP},
    {"IPReversePathFilter", EXT_MIB_IPREVERSEPATHFILTER},
    {"TCPTimeWaitOverflow", EXT_MIB_TCPTIMEWAITOVERFLOW},
    {"TCPReqQFullDoCookies", EXT_MIB_TCPREQQFULLDOCOOKIES},
    {"TCPReqQFullDrop", EXT_MIB_TCPREQQFULLDROP},
    {"TCPRetransFail", EXT_MIB_TCPRETRANSFAIL},
    {"TCPRcvCoalesce", EXT_MIB_TCPRCVCOALESCE},
    {"TCPOFOQueue", EXT_MIB_TCPOFOQUEUE},
    {"TCPOFODrop", EXT_MIB_TCPOFODROP},
    {"TCPOFOMerge", EXT_MIB_TCPOFOMERGE},
    {"TCPChallengeACK", EXT_MIB_TCPCHALLENGEACK},
    {"TCPSYNChallenge", EXT_MIB_TCPSYNCHALLENGE},
    {"TCPFastOpenActive", EXT_MIB_TCPFASTOPENACTIVE},
    {"TCPFastOpenActiveFail", EXT_MIB_TCPFASTOPENACTIVEFAIL},
    {"TCPFastOpenPassive", EXT_MIB_TCPFASTOPENPASSIVE},
    {"TCPFastOpenPassiveFail", EXT_MIB_TCPFASTOPENPASSIVEFAIL},
    {"TCPFastOpenListenOverflow", EXT_MIB_TCPFASTOPENLISTENOVERFLOW},
    {"TCPFastOpenCookieReqd", EXT_MIB_TCPFASTOPENCOOKIEREQD},
    {"TCPFastOpenBlackhole", EXT_MIB_TCPFASTOPENBLACKHOLE},
    {"TCPSpuriousRtxHostQueues", EXT_MIB_TCPSPURIOUSRTXHOSTQUEUES},
    {"BusyPollRxPackets", EXT_MIB_BUSYPOLLRXPACKETS},
    {"TCPAutoCorking", EXT_MIB_TCPAUTOCORKING},
    {"TCPFromZeroWindowAdv", EXT_MIB_TCPFROMZEROWINDOWADV},
    {"TCPToZeroWindowAdv", EXT_MIB_TCPTOZEROWINDOWADV},
    {"TCPWantZeroWindowAdv", EXT_MIB_TCPWANTZEROWINDOWADV},
    {"TCPSynRetrans", EXT_MIB_TCPSYNRETRANS},
    {"TCPOrigDataSent", EXT_MIB_TCPORIGDATASENT},
    {"TCPHystartTrainDetect", EXT_MIB_TCPHYSTARTTRAINDETECT},
    {"TCPHystartTrainCwnd", EXT_MIB_TCPHYSTARTTRAINCWND},
    {"TCPHystartDelayDetect", EXT_MIB_TCPHYSTARTDELAYDETECT},
    {"TCPHystartDelayCwnd", EXT_MIB_TCPHYSTARTDELAYCWND},
    {"TCPACKSkippedSynRecv", EXT_MIB_TCPACKSKIPPEDSYNRECV},
    {"TCPACKSkippedPAWS", EXT_MIB_TCPACKSKIPPEDPAWS},
    {"TCPACKSkippedSeq", EXT_MIB_TCPACKSKIPPEDSEQ},
    {"TCPACKSkippedFinWait2", EXT_MIB_TCPACKSKIPPEDFINWAIT2},
    {"TCPACKSkippedTimeWait", EXT_MIB_TCPACKSKIPPEDTIMEWAIT},
    {"TCPACKSkippedChallenge", EXT_MIB_TCPACKSKIPPEDCHALLENGE},
    {"TCPWinProbe", EXT_MIB_TCPWINPROBE},
    {"TCPKeepAlive", EXT_MIB_TCPKEEPALIVE},
    {"TCPMTUPFail", EXT_MIB_TCPMTUPFAIL},
    {"TCPMTUPSuccess", EXT_MIB_TCPMTUPSUCCESS},
    {"TCPDelivered", EXT_MIB_TCPDELIVERED},
    {"TCPDeliveredCE", EXT_MIB_TCPDELIVEREDCE},
    {"TCPAckCompressed", EXT_MIB_TCPACKCOMPRESSED},
    {"TCPZeroWindowDrop", EXT_MIB_TCPZEROWINDOWDROP},
    {"TCPRcvQDrop", EXT_MIB_TCPRCVQDROP},
    {"TCPWqueueTooBig", EXT_MIB_TCPWQUEUETOOBIG},
    {"TCPFastOpenPassiveAltKey", EXT_MIB_TCPFASTOPENPASSIVEALTKEY},
    {"TcpTimeoutRehash", EXT_MIB_TCPTIMEOUTREHASH},
    {"TcpDuplicateDataRehash", EXT_MIB_TCPDUPLICATEDATAREHASH},
    {"TCPDSACKRecvSegs", EXT_MIB_TCPDSACKRECVSEGS},
    {"TCPDSACKIgnoredDubious", EXT_MIB_TCPDSACKIGNOREDDUBIOUS},
    {"TCPMigrateReqSuccess", EXT_MIB_TCPMIGRATEREQSUCCESS},
    {"TCPMigrateReqFailure", EXT_MIB_TCPMIGRATEREQFAILURE},
    {"TCPPLBRehash", EXT_MIB_TCPPLBREHASH},
    {"TCPAORequired", EXT_MIB_TCPAOREQUIRED},
    {"TCPAOBad", EXT_MIB_TCPAOBAD},
    {"TCPAOKeyNotFound", EXT_MIB_TCPAOKEYNOTFOUND},
    {"TCPAOGood", EXT_MIB_TCPAOGOOD},
    {"TCPAODroppedIcmps", EXT_MIB_TCPAODROPPEDICMPS},
};

// The longer of the two lists, so one stack array can serve both. At present that is 15 for TCP
// against 9 for UDP, and the expression follows if either list grows.
constexpr size_t TCPUDP_MIB_MAX = ARRAY_SIZE(snmp4_tcp_list) > ARRAY_SIZE(snmp4_udp_list) ? ARRAY_SIZE(snmp4_tcp_list)
                                                                                          : ARRAY_SIZE(snmp4_udp_list);
constexpr size_t PERCPU_COUNT = 16; // ICMP message counters a line pair shows

// The 64-bit IP counters need this when they are summed: on a 32-bit machine a counter is read in
// two halves, and the synchronisation field at this offset reveals a write in between.
static constexpr size_t ipstats_syncp_offset() { return offsetof(ipstats_mib, syncp); }

// ---- snmp --------------------------------------------------------------------------------------

static void icmpmsg_put_line(seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
    // Prints one heading line and one value line for up to PERCPU_COUNT message types, and nothing
    // at all when count is zero. Bit 0x100 of the index separates sent from received, and the low
    // byte is the ICMP type: index 3 becomes InType3 and index 0x108 becomes OutType8.
    if (count) {
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; ++j)
            seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", unsigned(type[j] & 0xff));
        // The values get the same prefix as the names, because a reader pairs the two lines by it.
        seq_puts(seq, "\nIcmpMsg:");
        for (int j = 0; j < count; ++j)
            seq_printf(seq, " %lu", vals[j]);
    }
}

// Shows each ICMP type that has been counted at all, including types without a name in icmpmibmap.
// Since most of the possible types never occur, zero counters are skipped, and so the columns of
// these lines vary from one system to the next and must be read by name.
static void icmpmsg_put(seq_file *seq, net *n)
{
    unsigned long vals[PERCPU_COUNT];
    unsigned short type[PERCPU_COUNT];
    int count = 0;
    icmpmsg_mib *msgs = n->ipv4.mib.icmpmsg_statistics;
    for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
        // Read once, so the value tested for zero is the value printed even if the counter moves
        // in the meantime.
        long val = atomic_long_read(&msgs->mibs[i]);
        if (val) {
            type[count] = static_cast<unsigned short>(i);
            vals[count++] = static_cast<unsigned long>(val);
        }
        // A full batch is printed at once, which keeps count below the array size at the next
        // store. Twenty nonzero counters give one pair of lines with 16 columns and another with
        // 4.
        if (count == int(PERCPU_COUNT)) {
            icmpmsg_put_line(seq, vals, type, count);
            count = 0;
        }
    }
    // Prints what is left over. After exactly 16 nonzero counters count is back to 0, and the call
    // prints nothing.
    icmpmsg_put_line(seq, vals, type, count);
}

// Prints the fixed "Icmp:" group. Two sources are interleaved: the totals and error counts are
// per-processor and have to be summed, while the counts per type are single atomic counters.
static void icmp_put(seq_file *seq, net *n)
{
    icmpmsg_mib *msgs = n->ipv4.mib.icmpmsg_statistics;
    icmp_mib *icmp = n->ipv4.mib.icmp_statistics;
    // The heading runs in the order totals in, types in, totals out, types out. The value line
    // below is built by separate calls in that same order, so a column added to one has to be
    // added to the other at the same place.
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
    // Setting bit 0x100 selects the sent half of the array for the same type.
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " %lu", static_cast<unsigned long>(atomic_long_read(&msgs->mibs[m.index | 0x100])));
}

static int snmp_seq_show(seq_file *seq, void *)
{
    // Prints the whole "snmp" file in one call. Each group opens with a newline instead of ending
    // with one, so the groups can follow one another freely and a single newline at the very end
    // closes the last line.
    net *n = static_cast<net *>(seq->private_);
    netns_mib *mib = &n->ipv4.mib;

    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    for (const auto &e : snmp4_ipstats_list)
        seq_printf(seq, " %s", e.name);
    // Forwarding follows the SNMP convention, 1 for a router and 2 for a host, and not 1 and 0.
    seq_printf(seq, "\nIp: %d %d", ipv4_devconf_all_forwarding(n) ? 1 : 2, int(READ_ONCE(n->ipv4.sysctl_ip_default_ttl)));
    // The IP counters are 64 bits wide even on 32-bit machines, hence the separate summing
    // function and the %llu format.
    for (const auto &e : snmp4_ipstats_list)
        seq_printf(seq, " %llu",
                   static_cast<unsigned long long>(snmp_fold_field64(mib->ip_statistics, e.entry, ipstats_syncp_offset())));

    // These two calls depend on their place in the sequence: they start with a newline that ends
    // the "Ip:" values, and they leave their own last line open for the "Tcp:" heading.
    icmp_put(seq, n);
    icmpmsg_put(seq, n);

    unsigned long buff[TCPUDP_MIB_MAX];
    seq_puts(seq, "\nTcp:");
    for (const auto &e : snmp4_tcp_list)
        seq_printf(seq, " %s", e.name);
    seq_puts(seq, "\nTcp:");
    // All sums are taken before the first one is printed, which keeps the values of one line close
    // together in time.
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
    // The TCP values in buff are no longer needed at this point and get overwritten from the
    // start. Only the first nine entries are used for UDP.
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
    // Prints "netstat": the extended TCP counters and then the extended IP ones, each as a heading
    // line and a value line.
    net *n = static_cast<net *>(seq->private_);
    netns_mib *mib = &n->ipv4.mib;
    // Both counts are compile-time constants, so the buffer size follows the lists automatically.
    constexpr size_t tcp_cnt = ARRAY_SIZE(snmp4_net_list);
    constexpr size_t ip_cnt = ARRAY_SIZE(snmp4_ipextstats_list);

    seq_puts(seq, "TcpExt:");
    for (const auto &e : snmp4_net_list)
        seq_printf(seq, " %s", e.name);
    seq_puts(seq, "\nTcpExt:");
    // The sums in one pass over the processors, or counter by counter without the array.
    auto *buff = static_cast<unsigned long *>(kcalloc(tcp_cnt > ip_cnt ? tcp_cnt : ip_cnt, sizeof(u64), GFP_KERNEL));
    // The buffer only serves to gather the sums before printing. If it could not be allocated, the
    // file still shows every counter, because each is then summed right when it is printed;
    // reading statistics does not fail for lack of memory.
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
        // The same memory is used again for 64-bit sums. This fits because the allocation was made
        // for the longer list with elements of sizeof(u64), which is twice the size of unsigned
        // long on a 32-bit machine. The TCP sums have been printed already and may be overwritten.
        auto *buff64 = reinterpret_cast<u64 *>(buff);
        for (size_t i = 0; i < ip_cnt; i++)
            buff64[i] = snmp_fold_field64(mib->ip_statistics, snmp4_ipextstats_list[i].entry, ipstats_syncp_offset());
        for (size_t i = 0; i < ip_cnt; i++)
            seq_printf(seq, " %llu", static_cast<unsigned long long>(buff64[i]));
    } else {
        // Without the buffer, the values still come out in list order and so still line up with
        // the heading.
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
    // Reads a protocol's memory counter for display. A protocol without such a counter shows 0,
    // and so does a negative reading: -3 is printed as 0, while 12 stays 12.
    long v = pages ? atomic_long_read(pages) : 0;
    return v > 0 ? v : 0;
}

static int sockstat_seq_show(seq_file *seq, void *)
{
    // Prints "sockstat", whose lines mix names and values instead of using a heading. The in-use
    // counts belong to this namespace, but the orphan, alloc and mem figures come from counters
    // that take no namespace, so these cover the whole system and can exceed what the namespace
    // itself uses.
    net *n = static_cast<net *>(seq->private_);
    seq_printf(seq, "sockets: used %d\n", sock_inuse_get(n));
    int tw = 0;
    // One reference of the count belongs to the table itself and is taken off, so a count of 1
    // means no socket in time-wait and 4 means three. A namespace without the table shows 0.
    if (const timewait_row *row = n->ipv4.tcp_death_row)
        tw = int(refcount_read(&row->tw_refcount)) - 1;
    // Here too a missing allocation counter is shown as 0 and not followed.
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(n, &tcp_prot),
               tcp_orphan_count_sum(), tw, tcp_prot.sockets_allocated ? atomic_read(tcp_prot.sockets_allocated) : 0,
               pages_at_least_zero(tcp_prot.memory_allocated));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(n, &udp_prot),
               pages_at_least_zero(udp_prot.memory_allocated));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(n, &raw_prot));
    // Fragment reassembly has its own limits per namespace, so both the number of queues and their
    // memory are local to this one.
    seq_printf(seq, "FRAG: inuse %u memory %lu\n", fqdir_nqueues(n->ipv4.fqdir),
               static_cast<unsigned long>(frag_mem_limit(n->ipv4.fqdir)));
    return 0;
}

// ---- the files ---------------------------------------------------------------------------------

static int ip_proc_init_net(net *n)
{
    // Creates the three files, or none of them. Each failure jumps to the label named after the
    // file that could not be made, and from there only the files created before it are removed.
    if (!proc_create_single_data("sockstat", 0444, n->proc_net, sockstat_seq_show, n))
        goto out_sockstat;
    if (!proc_create_single_data("netstat", 0444, n->proc_net, netstat_seq_show, n))
        goto out_netstat;
    if (!proc_create_single_data("snmp", 0444, n->proc_net, snmp_seq_show, n))
        goto out_snmp;
    return 0;

// The labels run into one another in reverse order of creation. If "snmp" fails, both "netstat"
// and "sockstat" are removed; if "netstat" fails, only "sockstat"; if "sockstat" fails, there is
// nothing to undo. A new file needs its label at the matching place in this chain.
out_snmp:
    remove_proc_entry("netstat", n->proc_net);
out_netstat:
    remove_proc_entry("sockstat", n->proc_net);
out_sockstat:
    return -ENOMEM;
}

static void ip_proc_exit_net(net *n)
{
    // Takes the files down in the opposite order to their creation, so every file added in
    // ip_proc_init_net needs its removal here as well.
    remove_proc_entry("snmp", n->proc_net);
    remove_proc_entry("netstat", n->proc_net);
    remove_proc_entry("sockstat", n->proc_net);
}

// Ties the files to the life of a namespace: the init function runs when one is set up and the
// exit function when it goes away. No per-namespace storage is requested, since the counters
// already live in the namespace itself.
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

// Returns the registration's result, so the caller learns if the files could not be created.
int ip_misc_proc_init() { return register_pernet_subsys(&ip_proc_ops); }

} // namespace vorel

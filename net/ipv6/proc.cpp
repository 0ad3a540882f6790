// The IPv6 statistics files of a namespace: "sockstat6", "snmp6" and one file per device with
// IPv6 state in the "dev_snmp6" directory.
#include <vorel/errno.h>
#include <vorel/ip6_fib.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/snmp.h>
#include <vorel/sprintf.h>

namespace vorel {

// Prints IPv6, ICMPv6 and UDPv6 counters as lines of name and value, for a whole namespace or for
// one device. Tables of this type pair a printed name with a counter index, and the show functions
// walk them in order, so table order is output order. ipv6_proc_init_net creates the namespace
// files and the device directory, whose pointer is kept in the namespace. snmp6_register_dev needs
// that directory and keeps its new entry in the device state, where snmp6_unregister_dev finds it
// again.
struct snmp6_item {
    const char *name;
    int entry;
};

static const snmp6_item snmp6_ipstats_list[] = {
    {"Ip6InReceives", IPSTATS_MIB_INPKTS},
    {"Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"Ip6InTooBigErrors", 13},
    {"Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES},
    {"Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS},
    {"Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
    {"Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"Ip6InDiscards", IPSTATS_MIB_INDISCARDS},
    {"Ip6InDelivers", IPSTATS_MIB_INDELIVERS},
    {"Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"Ip6OutRequests", IPSTATS_MIB_OUTREQUESTS},
    {"Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS},
    {"Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
    {"Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"Ip6ReasmOKs", IPSTATS_MIB_REASMOKS},
    {"Ip6ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"Ip6FragOKs", IPSTATS_MIB_FRAGOKS},
    {"Ip6FragFails", IPSTATS_MIB_FRAGFAILS},
    {"Ip6FragCreates", IPSTATS_MIB_FRAGCREATES},
    {"Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
    {"Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"Ip6InOctets", IPSTATS_MIB_INOCTETS},
    {"Ip6OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
    {"Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
    {"Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
    {"Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"Ip6InCEPkts", IPSTATS_MIB_CEPKTS},
    {"Ip6OutTransmits", IPSTATS_MIB_OUTPKTS},
};
// Adding or removing a line above breaks the build until this number is changed too.
static_assert(ARRAY_SIZE(snmp6_ipstats_list) == 33);

// Order matters here: snmp6_dev_seq_show prints only the first five entries, so the rate limit
// counter appears in the namespace file alone. A new entry placed among the first five would
// change the device files.
static const snmp6_item snmp6_icmp6_list[] = {
    {"Icmp6InMsgs", ICMP6_MIB_INMSGS},
    {"Icmp6InErrors", ICMP6_MIB_INERRORS},
    {"Icmp6OutMsgs", ICMP6_MIB_OUTMSGS},
    {"Icmp6OutErrors", ICMP6_MIB_OUTERRORS},
    {"Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS},
    {"Icmp6OutRateLimitHost", ICMP6_MIB_RATELIMITHOST},
};

// The names of the per-type lines printed even at zero (null for the others).
static const char *icmp6type2name(int type)
{
    switch (type) {
    case 1: return "DestUnreachs";
    case 2: return "PktTooBigs";
    case 3: return "TimeExcds";
    case 4: return "ParmProblems";
    case 128: return "Echos";
    case 129: return "EchoReplies";
    case 130: return "GroupMembQueries";
    case 131: return "GroupMembResponses";
    case 132: return "GroupMembReductions";
    case 133: return "RouterSolicits";
    case 134: return "RouterAdvertisements";
    case 135: return "NeighborSolicits";
    case 136: return "NeighborAdvertisements";
    case 137: return "Redirects";
    case 143: return "MLDv2Reports";
    // Null makes the named pass skip the type; such a type is still printed by number once its
    // count is not zero.
    default: return nullptr;
    }
}

static const snmp6_item snmp6_udp6_list[] = {
    {"Udp6InDatagrams", UDP_MIB_INDATAGRAMS}, {"Udp6NoPorts", UDP_MIB_NOPORTS},
    {"Udp6InErrors", UDP_MIB_INERRORS},       {"Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"Udp6InCsumErrors", UDP_MIB_CSUMERRORS}, {"Udp6IgnoredMulti", UDP_MIB_IGNOREDMULTI},
    {"Udp6MemErrors", UDP_MIB_MEMERRORS},
};

// Tells snmp_fold_field64 where the sync field lies, which is needed to read 64-bit counters whole
// on 32-bit machines.
static size_t ipstats_syncp() { return offsetof(ipstats_mib, syncp); }

// The 512 slots hold 256 received types followed by 256 sent ones: the low eight bits are the type
// and bit 0x100 means sent. Slot 384 is 0x180, so it is sent type 128, printed as Icmp6OutEchos
// and, when not zero, again as Icmp6OutType128. With a null msg the named lines are printed as
// zero and the numbered ones are left out.
static void snmp6_seq_show_icmpv6msg(seq_file *seq, icmpv6msg_mib *msg)
{
    // The longest name, Icmp6OutNeighborAdvertisements, takes 30 characters and a terminator, so a
    // longer type name may be cut short by snprintf.
    char name[32];
    // Named types first, zero or not.
    for (int i = 0; i < 512; i++) {
        int type = i & 0xff;
        if (!icmp6type2name(type))
            continue;
        snprintf(name, sizeof name, "Icmp6%s%s", i & 0x100 ? "Out" : "In", icmp6type2name(type));
        seq_printf(seq, "%-32s\t%lu\n", name, msg ? static_cast<unsigned long>(atomic_long_read(&msg->mibs[i])) : 0ul);
    }
    // Then every counted type by number.
    if (!msg)
        return;
    for (int i = 0; i < 512; i++) {
        unsigned long val = static_cast<unsigned long>(atomic_long_read(&msg->mibs[i]));
        if (!val)
            continue;
        snprintf(name, sizeof name, "Icmp6%sType%u", i & 0x100 ? "Out" : "In", unsigned(i & 0xff));
        seq_printf(seq, "%-32s\t%lu\n", name, val);
    }
}

// Used for both namespace and device files. A null mib prints every line as zero, so the set of
// lines stays the same.
static void snmp6_seq_show_ip(seq_file *seq, ipstats_mib *mib)
{
    for (const auto &e : snmp6_ipstats_list)
        seq_printf(seq, "%-32s\t%llu\n", e.name,
                   static_cast<unsigned long long>(mib ? snmp_fold_field64(mib, e.entry, ipstats_syncp()) : 0));
}

static int snmp6_seq_show(seq_file *seq, void *)
{
    // The namespace given to proc_create_single_data in ipv6_proc_init_net.
    net *n = static_cast<net *>(seq->private_);
    snmp6_seq_show_ip(seq, n->ipv6.mib.ipv6);
    // The ICMPv6 and UDP counters are read with no null check, unlike the IP ones, so they must be
    // allocated for as long as this file can be read.
    for (const auto &e : snmp6_icmp6_list)
        seq_printf(seq, "%-32s\t%lu\n", e.name, snmp_fold_field(n->ipv6.mib.icmpv6->mibs, e.entry));
    snmp6_seq_show_icmpv6msg(seq, n->ipv6.mib.icmpv6msg);
    for (const auto &e : snmp6_udp6_list)
        seq_printf(seq, "%-32s\t%lu\n", e.name, snmp_fold_field(n->ipv6.mib.udp_stats_in6->mibs, e.entry));
    return 0;
}

static int sockstat6_seq_show(seq_file *seq, void *)
{
    // No IPv6 transport keeps sockets yet, and no reassembly queue exists.
    seq_printf(seq, "TCP6: inuse %d\n", 0);
    seq_printf(seq, "UDP6: inuse %d\n", 0);
    seq_printf(seq, "RAW6: inuse %d\n", 0);
    seq_printf(seq, "FRAG6: inuse %u memory %lu\n", 0u, 0ul);
    return 0;
}

static int snmp6_dev_seq_show(seq_file *seq, void *)
{
    // The device state given at registration, so the file must be removed before that state is
    // freed.
    auto *idev = static_cast<inet6_dev *>(seq->private_);
    seq_printf(seq, "%-32s\t%u\n", "ifIndex", unsigned(idev->dev->ifindex));
    snmp6_seq_show_ip(seq, idev->stats.ipv6);
    // Device ICMPv6 counters are one plain array, read directly, while the namespace ones are
    // summed by snmp_fold_field. The bound of five leaves out the last table entry.
    for (int i = 0; i < 5; i++)
        seq_printf(seq, "%-32s\t%lu\n", snmp6_icmp6_list[i].name,
                   idev->stats.icmpv6dev ? idev->stats.icmpv6dev->mibs[snmp6_icmp6_list[i].entry] : 0ul);
    snmp6_seq_show_icmpv6msg(seq, idev->stats.icmpv6msgdev);
    return 0;
}

// Creates the device's file under its current name. Fails with -EINVAL without a device, -ENOENT
// when the namespace has no directory, and -ENOMEM when the entry can't be created; in each case
// proc_entry is left as it was.
int snmp6_register_dev(inet6_dev *idev)
{
    if (!idev || !idev->dev)
        return -EINVAL;
    net *n = dev_net(idev->dev);
    if (!n->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    proc_dir_entry *p =
        proc_create_single_data(idev->dev->name, 0444, n->ipv6.proc_net_devsnmp6, snmp6_dev_seq_show, idev);
    if (!p)
        return -ENOMEM;
    // Kept because snmp6_unregister_dev removes the file through this pointer.
    idev->stats.proc_entry = p;
    return 0;
}

int snmp6_unregister_dev(inet6_dev *idev)
{
    if (!idev || !idev->dev)
        return -EINVAL;
    net *n = dev_net(idev->dev);
    if (!n->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    // Null means the file was not created or is already removed.
    if (!idev->stats.proc_entry)
        return -EINVAL;
    // By the entry itself, not by the device's name: on a rename the name is already the new one.
    proc_remove(idev->stats.proc_entry);
    // Cleared so that a second call gets -EINVAL instead of removing the same entry twice.
    idev->stats.proc_entry = nullptr;
    return 0;
}

// Builds all three entries or none. The labels undo in reverse and fall through: when the
// directory fails, snmp6 and then sockstat6 are removed; when snmp6 fails, only sockstat6 is.
static int ipv6_proc_init_net(net *n)
{
    if (!proc_create_single_data("sockstat6", 0444, n->proc_net, sockstat6_seq_show, n))
        return -ENOMEM;
    if (!proc_create_single_data("snmp6", 0444, n->proc_net, snmp6_seq_show, n))
        goto proc_snmp6_fail;
    // Device files can be registered only once this pointer is set.
    n->ipv6.proc_net_devsnmp6 = proc_net_mkdir(n, "dev_snmp6", n->proc_net);
    if (!n->ipv6.proc_net_devsnmp6)
        goto proc_dev_snmp6_fail;
    return 0;

proc_dev_snmp6_fail:
    remove_proc_entry("snmp6", n->proc_net);
proc_snmp6_fail:
    remove_proc_entry("sockstat6", n->proc_net);
    return -ENOMEM;
}

static void ipv6_proc_exit_net(net *n)
{
    remove_proc_entry("sockstat6", n->proc_net);
    remove_proc_entry("dev_snmp6", n->proc_net);
    // From here on, registering or unregistering a device in this namespace returns -ENOENT
    // instead of using a removed directory.
    n->ipv6.proc_net_devsnmp6 = nullptr;
    remove_proc_entry("snmp6", n->proc_net);
}

// A null id and zero size mean that no private memory is asked for per namespace; the state is
// kept in the namespace itself.
static constinit pernet_operations ipv6_proc_ops = {
    .list = {},
    .init = ipv6_proc_init_net,
    .pre_exit = nullptr,
    .exit = ipv6_proc_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Registering runs ipv6_proc_init_net for the namespaces that exist and later for each new one, so
// an error from it can be returned here.
int ipv6_misc_proc_init() { return register_pernet_subsys(&ipv6_proc_ops); }
void ipv6_misc_proc_exit() { unregister_pernet_subsys(&ipv6_proc_ops); }

} // namespace vorel

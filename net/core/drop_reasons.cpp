// Drop reasons: a code per way a packet's life can end, grouped by subsystem.  Subsystem 0 is
// the core list; subsystems 1 to 3 are slots other subsystems fill with lists of their own.
#include <vorel/bug.h>
#include <vorel/compiler.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff.h>

namespace vorel {

// The core names, by code: 0 has none, and the last entry, SKB_DROP_REASON_MAX, is the count
// of reasons rather than a reason.
static constexpr const char *const drop_reasons[] = {
    nullptr,
    "CONSUMED",
    "NOT_SPECIFIED",
    "NO_SOCKET",
    "SOCKET_CLOSE",
    "SOCKET_FILTER",
    "SOCKET_RCVBUFF",
    "UNIX_DISCONNECT",
    "UNIX_SKIP_OOB",
    "PKT_TOO_SMALL",
    "TCP_CSUM",
    "UDP_CSUM",
    "NETFILTER_DROP",
    "OTHERHOST",
    "IP_CSUM",
    "IP_INHDR",
    "IP_RPFILTER",
    "UNICAST_IN_L2_MULTICAST",
    "XFRM_POLICY",
    "IP_NOPROTO",
    "PROTO_MEM",
    "TCP_AUTH_HDR",
    "TCP_MD5NOTFOUND",
    "TCP_MD5UNEXPECTED",
    "TCP_MD5FAILURE",
    "TCP_AONOTFOUND",
    "TCP_AOUNEXPECTED",
    "TCP_AOKEYNOTFOUND",
    "TCP_AOFAILURE",
    "SOCKET_BACKLOG",
    "TCP_FLAGS",
    "TCP_ABORT_ON_DATA",
    "TCP_ZEROWINDOW",
    "TCP_OLD_DATA",
    "TCP_OVERWINDOW",
    "TCP_OFOMERGE",
    "TCP_RFC7323_PAWS",
    "TCP_RFC7323_PAWS_ACK",
    "TCP_RFC7323_TW_PAWS",
    "TCP_RFC7323_TSECR",
    "TCP_LISTEN_OVERFLOW",
    "TCP_OLD_SEQUENCE",
    "TCP_INVALID_SEQUENCE",
    "TCP_INVALID_END_SEQUENCE",
    "TCP_INVALID_ACK_SEQUENCE",
    "TCP_RESET",
    "TCP_INVALID_SYN",
    "TCP_CLOSE",
    "TCP_FASTOPEN",
    "TCP_OLD_ACK",
    "TCP_TOO_OLD_ACK",
    "TCP_ACK_UNSENT_DATA",
    "TCP_OFO_QUEUE_PRUNE",
    "TCP_OFO_DROP",
    "IP_OUTNOROUTES",
    "BPF_CGROUP_EGRESS",
    "IPV6DISABLED",
    "NEIGH_CREATEFAIL",
    "NEIGH_FAILED",
    "NEIGH_QUEUEFULL",
    "NEIGH_DEAD",
    "NEIGH_HH_FILLFAIL",
    "TC_EGRESS",
    "SECURITY_HOOK",
    "QDISC_DROP",
    "QDISC_BURST_DROP",
    "CPU_BACKLOG",
    "MACVLAN_BROADCAST_BACKLOG",
    "IPVLAN_MULTICAST_BACKLOG",
    "XDP",
    "TC_INGRESS",
    "UNHANDLED_PROTO",
    "SKB_CSUM",
    "SKB_GSO_SEG",
    "SKB_BAD_GSO",
    "SKB_UCOPY_FAULT",
    "DEV_HDR",
    "DEV_READY",
    "FULL_RING",
    "NOMEM",
    "HDR_TRUNC",
    "TAP_FILTER",
    "TAP_TXFILTER",
    "ICMP_CSUM",
    "INVALID_PROTO",
    "IP_INADDRERRORS",
    "IP_INNOROUTES",
    "IP_LOCAL_SOURCE",
    "IP_INVALID_SOURCE",
    "IP_LOCALNET",
    "IP_INVALID_DEST",
    "PKT_TOO_BIG",
    "DUP_FRAG",
    "FRAG_REASM_TIMEOUT",
    "FRAG_TOO_FAR",
    "TCP_MINTTL",
    "IPV6_BAD_EXTHDR",
    "IPV6_TOO_MANY_EXTHDRS",
    "IPV6_NDISC_FRAG",
    "IPV6_NDISC_HOP_LIMIT",
    "IPV6_NDISC_BAD_CODE",
    "IPV6_NDISC_BAD_OPTIONS",
    "IPV6_NDISC_NS_OTHERHOST",
    "QUEUE_PURGE",
    "TC_COOKIE_ERROR",
    "PACKET_SOCK_ERROR",
    "TC_CHAIN_NOTFOUND",
    "TC_RECLASSIFY_LOOP",
    "VXLAN_INVALID_HDR",
    "VXLAN_VNI_NOT_FOUND",
    "MAC_INVALID_SOURCE",
    "VXLAN_ENTRY_EXISTS",
    "NO_TX_TARGET",
    "IP_TUNNEL_ECN",
    "TUNNEL_TXINFO",
    "LOCAL_MAC",
    "ARP_PVLAN_DISABLE",
    "MAC_IEEE_MAC_CONTROL",
    "BRIDGE_INGRESS_STP_STATE",
    "CAN_RX_INVALID_FRAME",
    "CANFD_RX_INVALID_FRAME",
    "CANXL_RX_INVALID_FRAME",
    "PFMEMALLOC",
    "PSP_INPUT",
    "PSP_OUTPUT",
    "RECURSION_LIMIT",
    "MAX",
};
// Names are matched to codes by position alone. The length covers the null at 0 and the closing
// "MAX", hence MAX + 1. A code added to the enum without its string here fails the build, but two
// strings in swapped places would not.
static_assert(sizeof(drop_reasons) / sizeof(drop_reasons[0]) == SKB_DROP_REASON_MAX + 1);
// Two fixed points in the numbering: counting from the null at 0, "NOMEM" is entry 79 and
// "QUEUE_PURGE" entry 103. A code inserted ahead of either one shifts it and stops the build.
static_assert(SKB_DROP_REASON_NOMEM == 79 && SKB_DROP_REASON_QUEUE_PURGE == 103);

// The count is the whole array, so code SKB_DROP_REASON_MAX still resolves, to "MAX"; the first
// code past it does not.
static constinit const drop_reason_list drop_reasons_core = {drop_reasons, sizeof(drop_reasons) / sizeof(drop_reasons[0])};

// Slots without an initializer start out null, which readers take as "no list". Readers load a
// slot under RCU, so a change must go through the register and unregister calls below.
constinit const drop_reason_list *drop_reasons_by_subsys[SKB_DROP_REASON_SUBSYS_NUM] = {&drop_reasons_core};

// Gives null, not a placeholder string, when the subsystem, its list or the code has no name, so
// callers must be ready for it.
const char *drop_reason_name(drop_reason reason)
{
    // The subsystem sits in the bits above the shift and the code in those below, so a core reason
    // is just its code: 79 splits into subsystem 0, code 79.
    unsigned int subsys = reason >> SKB_DROP_REASON_SUBSYS_SHIFT;
    if (subsys >= SKB_DROP_REASON_SUBSYS_NUM)
        return nullptr;
    rcu_read_lock();
    const drop_reason_list *list = rcu_dereference(drop_reasons_by_subsys[subsys]);
    unsigned int code = reason & ((1u << SKB_DROP_REASON_SUBSYS_SHIFT) - 1);
    // An empty slot or a code past the end of the list ends in null. Code 79 in subsystem 0 gives
    // "NOMEM"; code 0 passes both tests and takes the null stored in the table.
    const char *name = list && code < list->n_reasons ? list->reasons[code] : nullptr;
    rcu_read_unlock();
    return name;
}

void drop_reasons_register_subsys(unsigned int subsys, const drop_reason_list *list)
{
    // Slot 0 is refused because the core list lives there for good.
    if (WARN(subsys == 0 || subsys >= SKB_DROP_REASON_SUBSYS_NUM, "invalid subsystem %d\n", int(subsys)))
        return;
    // A slot is filled once; it must be cleared before another list takes it.
    WARN_ON(drop_reasons_by_subsys[subsys]);
    // Publishes with release ordering, so a reader that sees the pointer also sees the list
    // contents written before it. The list is referenced, not copied, and must stay in place while
    // registered.
    rcu_assign_pointer(drop_reasons_by_subsys[subsys], list);
}

void drop_reasons_unregister_subsys(unsigned int subsys)
{
    if (WARN(subsys == 0 || subsys >= SKB_DROP_REASON_SUBSYS_NUM, "invalid subsystem %d\n", int(subsys)))
        return;
    WRITE_ONCE(drop_reasons_by_subsys[subsys], nullptr);
    // Waits out readers that loaded the old pointer before it was cleared; only after this return
    // may the caller free the list. The wait sleeps, so this cannot run in atomic context.
    synchronize_rcu();
}

} // namespace vorel

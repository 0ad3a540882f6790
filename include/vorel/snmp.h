// The IPv4 statistics records of a namespace and the helpers that count into them.  Each record
// is one per-processor block (one processor: one copy) indexed by the counter numbers of
// <uapi/vorel/snmp.h>; the IP record's counters are 64 bits wide and written inside its
// sequence count, so that a reader never keeps a half-written value.  Every helper keeps
// interrupts off while it writes, so an interrupt handler that counts cannot tear a
// count of the code it interrupted, nor find the IP sequence odd.
#pragma once

#include <vorel/atomic.h>
#include <vorel/irqflags.h>
#include <vorel/seqlock.h>
#include <vorel/types.h>
#include <uapi/vorel/snmp.h>

namespace vorel {

struct net;

struct ipstats_mib {
    u64 mibs[__IPSTATS_MIB_MAX];
    seqcount_t syncp;
};
struct icmp_mib {
    unsigned long mibs[__ICMP_MIB_MAX];
};
struct icmpmsg_mib {
    atomic_long_t mibs[ICMPMSG_MIB_MAX];
};
static_assert(sizeof(icmpmsg_mib) == 2048);
struct tcp_mib {
    unsigned long mibs[__TCP_MIB_MAX];
};
struct udp_mib {
    unsigned long mibs[__UDP_MIB_MAX];
};
struct ext_mib {
    unsigned long mibs[__EXT_MIB_MAX];
};

// The namespace's six statistics blocks (allocated by the namespace's statistics set-up).
struct netns_mib {
    ipstats_mib *ip_statistics;
    icmp_mib *icmp_statistics;
    icmpmsg_mib *icmpmsg_statistics;
    tcp_mib *tcp_statistics;
    udp_mib *udp_statistics;
    ext_mib *net_statistics;
};

// Sums of a counter over the processors: one processor's slot offt of the block mib; a 64-bit
// counter of a block whose sequence count sits syncp_offset bytes into it, read consistently.
unsigned long snmp_fold_field(void *mib, int offt);
u64 snmp_get_cpu_field64(void *mib, int cpu, int offt, size_t syncp_offset);
u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset);

// The namespace's blocks (defined beside the namespace record).
netns_mib *net_mib(net *n);

inline void snmp_add(unsigned long *slot, unsigned long val)
{
    unsigned long flags;
    local_irq_save(flags);
    *slot += val;
    local_irq_restore(flags);
}

inline void IP_ADD_STATS(net *n, int field, u64 val)
{
    ipstats_mib *m = net_mib(n)->ip_statistics;
    unsigned long flags;
    local_irq_save(flags);
    write_seqcount_begin(&m->syncp);
    m->mibs[field] += val;
    write_seqcount_end(&m->syncp);
    local_irq_restore(flags);
}
inline void IP_INC_STATS(net *n, int field) { IP_ADD_STATS(n, field, 1); }
// Packets and their octets at once (InReceives with InOctets, OutRequests with OutOctets...).
inline void IP_UPD_PO_STATS(net *n, int field, u64 octets)
{
    ipstats_mib *m = net_mib(n)->ip_statistics;
    unsigned long flags;
    local_irq_save(flags);
    write_seqcount_begin(&m->syncp);
    m->mibs[field] += 1;
    m->mibs[field + 1] += octets;
    write_seqcount_end(&m->syncp);
    local_irq_restore(flags);
}

inline void ICMP_INC_STATS(net *n, int field) { snmp_add(&net_mib(n)->icmp_statistics->mibs[field], 1); }
inline void ICMPMSGIN_INC_STATS(net *n, u8 type) { atomic_long_inc(&net_mib(n)->icmpmsg_statistics->mibs[type]); }
inline void ICMPMSGOUT_INC_STATS(net *n, u8 type)
{
    atomic_long_inc(&net_mib(n)->icmpmsg_statistics->mibs[256 + type]);
}

inline void TCP_INC_STATS(net *n, int field) { snmp_add(&net_mib(n)->tcp_statistics->mibs[field], 1); }
inline void TCP_DEC_STATS(net *n, int field) { snmp_add(&net_mib(n)->tcp_statistics->mibs[field], ~0ul); }
inline void TCP_ADD_STATS(net *n, int field, unsigned long val)
{
    snmp_add(&net_mib(n)->tcp_statistics->mibs[field], val);
}

inline void UDP_INC_STATS(net *n, int field) { snmp_add(&net_mib(n)->udp_statistics->mibs[field], 1); }

inline void NET_INC_STATS(net *n, int field) { snmp_add(&net_mib(n)->net_statistics->mibs[field], 1); }
inline void NET_ADD_STATS(net *n, int field, unsigned long val)
{
    snmp_add(&net_mib(n)->net_statistics->mibs[field], val);
}

} // namespace vorel

// IPv6 addresses and a device's IPv6 state: the address classifier, prefix and equality
// helpers over the four 32-bit words of an address, the two address notifier chains, the
// IPv6 statistics blocks of a namespace and of a device, and the per-device IPv6 record the
// route code reads (its configuration, statistics and lifetime).
#pragma once

#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/snmp.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct net;
struct net_device;
struct proc_dir_entry;
struct ctl_table_header;

// ---- classification ----------------------------------------------------------------------------

// Type bits of __ipv6_addr_type; the scope sits above them (scope << 16).
constexpr int IPV6_ADDR_ANY = 0x0000;
constexpr int IPV6_ADDR_UNICAST = 0x0001;
constexpr int IPV6_ADDR_MULTICAST = 0x0002;
constexpr int IPV6_ADDR_LOOPBACK = 0x0010;
constexpr int IPV6_ADDR_LINKLOCAL = 0x0020;
constexpr int IPV6_ADDR_SITELOCAL = 0x0040;
constexpr int IPV6_ADDR_COMPATv4 = 0x0080;
constexpr int IPV6_ADDR_MAPPED = 0x1000;
// Scopes.
constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x1;
constexpr int IPV6_ADDR_SCOPE_LINKLOCAL = 0x2;
constexpr int IPV6_ADDR_SCOPE_SITELOCAL = 0x5;
constexpr int IPV6_ADDR_SCOPE_GLOBAL = 0xe;

// Word i (0..3) of an address in host order.
inline u32 ipv6_word(const in6_addr *a, int i)
{
    const u8 *p = a->s6_addr + 4 * i;
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

// The type bits and scope of an address (0 for the unspecified address).
int __ipv6_addr_type(const in6_addr *addr);
inline int ipv6_addr_type(const in6_addr *addr) { return __ipv6_addr_type(addr) & 0xffff; }
inline int ipv6_addr_scope(const in6_addr *addr) { return (__ipv6_addr_type(addr) >> 16) & 0xff; }

inline bool ipv6_addr_equal(const in6_addr *a, const in6_addr *b)
{
    for (int i = 0; i < 16; i++)
        if (a->s6_addr[i] != b->s6_addr[i])
            return false;
    return true;
}
inline bool ipv6_addr_any(const in6_addr *a)
{
    for (int i = 0; i < 16; i++)
        if (a->s6_addr[i])
            return false;
    return true;
}
inline bool ipv6_addr_is_multicast(const in6_addr *a) { return a->s6_addr[0] == 0xff; }
inline bool ipv6_addr_loopback(const in6_addr *a)
{
    return !ipv6_word(a, 0) && !ipv6_word(a, 1) && !ipv6_word(a, 2) && ipv6_word(a, 3) == 1;
}
// Whether a and b agree on their first plen bits.
inline bool ipv6_prefix_equal(const in6_addr *a, const in6_addr *b, unsigned int plen)
{
    if (plen > 128)
        plen = 128;
    unsigned int words = plen / 32, bits = plen % 32;
    for (unsigned int i = 0; i < words; i++)
        if (ipv6_word(a, int(i)) != ipv6_word(b, int(i)))
            return false;
    if (bits && ((ipv6_word(a, int(words)) ^ ipv6_word(b, int(words))) & (~0u << (32 - bits))))
        return false;
    return true;
}
// The first bit (from the most significant bit of byte 0) at which a and b differ; 128 when
// they are equal.
inline int ipv6_addr_diff(const in6_addr *a, const in6_addr *b)
{
    for (int i = 0; i < 4; i++) {
        u32 x = ipv6_word(a, i) ^ ipv6_word(b, i);
        if (x)
            return 32 * i + __builtin_clz(x);
    }
    return 128;
}
// Bit n of an address.
inline bool ipv6_addr_bit(const in6_addr *a, int n) { return (a->s6_addr[n >> 3] >> (7 - (n & 7))) & 1; }
// The first plen bits of addr, the rest zero.
inline void ipv6_addr_prefix(in6_addr *pfx, const in6_addr *addr, int plen)
{
    for (int i = 0; i < 16; i++) {
        int keep = plen - 8 * i;
        pfx->s6_addr[i] = keep >= 8 ? addr->s6_addr[i] : keep <= 0 ? 0 : u8(addr->s6_addr[i] & (0xff << (8 - keep)));
    }
}

// ---- address notifier chains ---------------------------------------------------------------------

// Address events (an atomic chain: listeners must not sleep).
int register_inet6addr_notifier(notifier_block *nb);
int unregister_inet6addr_notifier(notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long event, void *ifa);
// The validators asked before an address is added (a blocking chain); the chain's result.
int register_inet6addr_validator_notifier(notifier_block *nb);
int unregister_inet6addr_validator_notifier(notifier_block *nb);
int inet6addr_validator_notifier_call_chain(unsigned long event, void *info);

// ---- statistics ----------------------------------------------------------------------------------

// The ICMPv6 counters (unsigned long each) and the per-type counters: input types 0-255, then
// output types 0-255.
enum : int {
    ICMP6_MIB_NUM = 0,
    ICMP6_MIB_INMSGS = 1,
    ICMP6_MIB_INERRORS = 2,
    ICMP6_MIB_OUTMSGS = 3,
    ICMP6_MIB_OUTERRORS = 4,
    ICMP6_MIB_CSUMERRORS = 5,
    ICMP6_MIB_RATELIMITHOST = 6,
    __ICMP6_MIB_MAX = 7,
};
constexpr int ICMP6MSG_MIB_MAX = 512;
struct icmpv6_mib {
    unsigned long mibs[__ICMP6_MIB_MAX];
};
struct icmpv6msg_mib {
    atomic_long_t mibs[ICMP6MSG_MIB_MAX];
};

// A namespace's IPv6 blocks: the IP counters (ipv6_mib_counters: 38 64-bit counters and their
// sequence count, indexed as the IPv4 ones), ICMPv6, its per-type counters and UDP.
struct netns_ipv6_mib {
    ipstats_mib *ipv6;
    icmpv6_mib *icmpv6;
    icmpv6msg_mib *icmpv6msg;
    udp_mib *udp_stats_in6;
};

// Counts into an IP block (interrupts off around the 64-bit update, inside its sequence count).
void ipv6_mib_add(ipstats_mib *mib, int field, u64 val);

// ---- a device's IPv6 state -----------------------------------------------------------------------

// A device's (or the namespace's "all" and "default") IPv6 settings; every field but the last
// is the storage of the sysctl of the same name under "net/ipv6/conf/<name>".
struct inet6_conf {
    int disable_ipv6;
    int hop_limit;
    int mtu;
    int forwarding;
    int force_forwarding;
    int disable_policy;
    int proxy_ndp;
    int accept_ra;
    int accept_redirects;
    int autoconf;
    int dad_transmits;
    int router_solicitations;
    int router_solicitation_interval;     // jiffies
    int router_solicitation_max_interval; // jiffies
    int router_solicitation_delay;        // jiffies
    int force_mld_version;
    int mldv1_unsolicited_report_interval; // jiffies
    int mldv2_unsolicited_report_interval; // jiffies
    int use_tempaddr;
    int temp_valid_lft;
    int temp_prefered_lft;
    int regen_min_advance;
    int regen_max_retry;
    int max_desync_factor;
    int max_addresses;
    int accept_ra_defrtr;
    u32 ra_defrtr_metric;
    int accept_ra_min_hop_limit;
    int accept_ra_min_lft;
    int accept_ra_pinfo;
    int ignore_routes_with_linkdown;
    int accept_source_route;
    int accept_ra_from_local;
    int drop_unicast_in_l2_multicast;
    int accept_dad;
    int force_tllao;
    int ndisc_notify;
    int suppress_frag_ndisc;
    int accept_ra_mtu;
    int drop_unsolicited_na;
    int accept_untracked_na;
    struct {
        bool initialized;
        in6_addr secret;
    } stable_secret;
    int use_oif_addrs_only;
    int keep_addr_on_down;
    int seg6_enabled;
    int enhanced_dad;
    int addr_gen_mode;
    int ndisc_tclass;
    int rpl_seg_enabled;
    u32 ioam6_id;
    u32 ioam6_id_wide;
    u8 ioam6_enabled;
    u8 ndisc_evict_nocarrier;
    u8 ra_honor_pio_life;
    u8 ra_honor_pio_pflag;
    struct ctl_table_header *sysctl_header; // the registered "net/ipv6/conf/<name>" table
};
using ipv6_devconf = inet6_conf;

// Address generation modes (addr_gen_mode).
constexpr int IN6_ADDR_GEN_MODE_EUI64 = 0;
constexpr int IN6_ADDR_GEN_MODE_NONE = 1;
constexpr int IN6_ADDR_GEN_MODE_STABLE_PRIVACY = 2;
constexpr int IN6_ADDR_GEN_MODE_RANDOM = 3;

// inet6_dev.state_flags.
constexpr u32 IF_RA_OTHERCONF = 0x80;
constexpr u32 IF_RA_MANAGED = 0x40;
constexpr u32 IF_RA_RCVD = 0x20;
constexpr u32 IF_RS_SENT = 0x10;
constexpr u32 IF_READY = 0x80000000;

struct inet6_ifaddr;
struct ifmcaddr6;
struct ifacaddr6;
struct mld_rx_queues;
struct neigh_parms;

struct inet6_dev {
    net_device *dev;             // held
    list_head addresses;         // inet6_ifaddr.dev_link, larger scope first
    ifmcaddr6 *mc_groups;        // joined groups (RCU)
    ifmcaddr6 *mc_deleted;       // left groups still owed reports
    u8 mld_robustness;
    u8 mld_general_pending;
    u8 mld_change_reports_left;
    u8 mld_initial_reports_left;
    unsigned long mld_v1_until;
    unsigned long mld_query_interval;
    unsigned long mld_query_response_interval;
    unsigned long mld_max_delay;
    ifacaddr6 *anycasts;         // joined anycast addresses
    rwlock_t lock;               // addresses, temporaries, the solicitation state
    refcount_t refcount;
    u32 state_flags;             // IF_READY, IF_RS_SENT, IF_RA_RCVD, ...
    int dead;                    // set when the device unregisters
    u32 temp_desync;             // 0xFFFFFFFF: not drawn yet
    list_head temporaries;       // inet6_ifaddr.temp_link
    in6_addr token;              // interface identifier token (zeros: none)
    neigh_parms *nd_params;
    inet6_conf conf;
    struct {
        ipstats_mib *ipv6;
        icmpv6_mib *icmpv6dev;
        icmpv6msg_mib *icmpv6msgdev;
        proc_dir_entry *proc_entry; // its "dev_snmp6" file
    } stats;
    timer_list solicit_timer;    // router solicitation
    unsigned long solicit_interval;
    u8 solicits_sent;
    unsigned long changed_at;    // jiffies
    u32 router_mtu;              // 0: none advertised
    rcu_head rcu;

    // Multicast listener discovery: the work items of the "mld" queue (each pending one holds
    // a reference), the received queries and reports waiting for them, and the lock over the
    // group and source lists and the counters above.
    delayed_work mld_gq_work;      // answer to a general query
    delayed_work mld_ifc_work;     // change reports
    delayed_work mld_dad_work;     // initial reports after the first link-local address
    delayed_work mld_qwork;        // received queries
    delayed_work mld_report_work;  // received reports
    mld_rx_queues *mld_rx;         // the query and report queues
    mutex mld_lock;
    bool mld_inited;               // the items and queues above are initialised
};

inline inet6_dev *in6_dev_hold_ret(inet6_dev *idev)
{
    refcount_inc(&idev->refcount);
    return idev;
}
inline void in6_dev_hold(inet6_dev *idev) { refcount_inc(&idev->refcount); }
// The last-reference release: warnings for state still attached, then (when the state was
// marked dead) the blocks and the record after a grace period.
void in6_dev_finish_destroy(inet6_dev *idev);
inline void in6_dev_put(inet6_dev *idev)
{
    if (refcount_dec_and_test(&idev->refcount))
        in6_dev_finish_destroy(idev);
}

// The per-device statistics file in the namespace's "dev_snmp6" directory: 0, -EINVAL (no state
// or no device), -ENOENT (no directory, or no file to remove), -ENOMEM.
int snmp6_register_dev(inet6_dev *idev);
int snmp6_unregister_dev(inet6_dev *idev);

} // namespace vorel

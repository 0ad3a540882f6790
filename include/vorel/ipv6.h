// IPv6 addresses and a device's IPv6 state: the address classifier, prefix and equality
// helpers over the four 32-bit words of an address, the two address notifier chains, the
// IPv6 statistics blocks of a namespace and of a device, and the per-device IPv6 record the
// route code reads (its configuration, statistics and lifetime).
#pragma once

#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/checksum.h>
#include <vorel/list.h>
#include <vorel/notifier.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/snmp.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct net;
struct net_device;
struct proc_dir_entry;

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

// The per-device settings the route code reads.
struct ipv6_devconf {
    int forwarding;
    int mtu6;
    int ignore_routes_with_linkdown;
    int disable_ipv6;
};

struct inet6_dev {
    net_device *dev;             // held
    list_head addr_list;         // its addresses
    void *mc_list;               // its multicast memberships (null: none)
    timer_list rs_timer;         // the router-solicitation timer
    refcount_t refcnt;
    bool dead;                   // set when the device leaves IPv6
    struct {
        ipstats_mib *ipv6;
        icmpv6_mib *icmpv6dev;
        icmpv6msg_mib *icmpv6msgdev;
        proc_dir_entry *proc_entry; // its "dev_snmp6" file
    } stats;
    ipv6_devconf cnf;
    rcu_head rcu;
};

inline inet6_dev *in6_dev_hold_ret(inet6_dev *idev)
{
    refcount_inc(&idev->refcnt);
    return idev;
}
inline void in6_dev_hold(inet6_dev *idev) { refcount_inc(&idev->refcnt); }
// The last-reference release: warnings for state still attached, then (when the state was
// marked dead) the blocks and the record after a grace period.
void in6_dev_finish_destroy(inet6_dev *idev);
inline void in6_dev_put(inet6_dev *idev)
{
    if (refcount_dec_and_test(&idev->refcnt))
        in6_dev_finish_destroy(idev);
}

// The per-device statistics file in the namespace's "dev_snmp6" directory: 0, -EINVAL (no state
// or no device), -ENOENT (no directory, or no file to remove), -ENOMEM.
int snmp6_register_dev(inet6_dev *idev);
int snmp6_unregister_dev(inet6_dev *idev);

} // namespace vorel

// IPv4 multicast: the groups a device belongs to with the combined source filter of their
// members, the IGMP reports and queries that tell routers about them (versions 1 to 3), and the
// memberships sockets hold with their own source lists (net/ipv4/igmp.cpp).
//
// Group lists and hashes change under RTNL and are read under RCU; a group's sources, counts,
// flags and timer are guarded by the group's lock; the deleted groups of a device (its tomb) by
// the device's tomb lock.  Addresses are u32 values in network byte order.
#pragma once

#include <vorel/atomic.h>
#include <vorel/byteorder.h>
#include <vorel/gfp.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/spinlock_types.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct in_device;
struct net;
struct net_device;
struct netlink_callback;
struct skbuff;
struct sock;
struct sockptr_t;

// Filter modes.
constexpr int MCAST_MODE_EXCLUDE = 0, MCAST_MODE_INCLUDE = 1;

// Message types and the group-record types of version 3 reports.
constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11, IGMP_HOST_MEMBERSHIP_REPORT = 0x12,
             IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16, IGMP_HOST_LEAVE_MESSAGE = 0x17,
             IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;
constexpr int IGMPV3_MODE_IS_INCLUDE = 1, IGMPV3_MODE_IS_EXCLUDE = 2, IGMPV3_CHANGE_TO_INCLUDE = 3,
              IGMPV3_CHANGE_TO_EXCLUDE = 4, IGMPV3_ALLOW_NEW_SOURCES = 5, IGMPV3_BLOCK_OLD_SOURCES = 6;

// Timing defaults (ticks) and the hash of a device with many groups.
constexpr unsigned long IGMP_QUERY_INTERVAL = 125000, IGMP_QUERY_RESPONSE_INTERVAL = 10000,
                        IGMP_V1_MAX_DELAY = 10000;
constexpr int MC_HASH_SZ_LOG = 9;
constexpr unsigned int MC_HASH_SZ = 1u << MC_HASH_SZ_LOG;
constexpr int IP_MC_HASH_THRESHOLD = 4;

// The wire messages.
struct igmphdr {
    u8 type;
    u8 code;
    be16 csum;
    u32 group;
};
static_assert(sizeof(igmphdr) == 8);

struct igmpv3_grec {
    u8 grec_type;
    u8 grec_auxwords;
    be16 grec_nsrcs;
    u32 grec_mca;
    u32 grec_src[];
};
static_assert(sizeof(igmpv3_grec) == 8);

struct igmpv3_report {
    u8 type;
    u8 resv1;
    be16 csum;
    be16 resv2;
    be16 ngrec;
    igmpv3_grec grec[];
};
static_assert(sizeof(igmpv3_report) == 8);

struct igmpv3_query {
    u8 type;
    u8 code;
    be16 csum;
    u32 group;
    u8 qrv_s;  // robustness in the low 3 bits, the suppress flag above them
    u8 qqic;
    be16 nsrcs;
    u32 srcs[];
};
static_assert(sizeof(igmpv3_query) == 12);

// A maximum response or interval code of a version 3 query as a number.
inline unsigned long igmpv3_exp_decode(u8 c)
{
    return c < 128 ? c : ((unsigned long)(c & 0x0f) | 0x10) << (((c >> 4) & 7) + 3);
}

// One source of one group.
struct in_mc_source {
    in_mc_source *sf_next;
    unsigned long sf_count[2]; // members excluding it, members including it
    u32 sf_inaddr;
    u8 sf_gsresp;  // named by the pending group-and-source query
    u8 sf_oldin;   // active before the current change
    u8 sf_crcount; // change records still to send
};

// One group of one device, or a deleted group in the device's tomb.
struct in_mc_group {
    in_device *interface; // holds a reference
    u32 multiaddr;
    unsigned int sfmode; // MCAST_MODE_*
    in_mc_source *sources;
    in_mc_source *tomb;
    unsigned long sfcount[2]; // members in exclude mode, in include mode
    in_mc_group *next_rcu;
    in_mc_group *next_hash;
    timer_list timer;
    int users;
    refcount_t refcnt;
    spinlock_t lock;
    u8 tm_running;
    u8 reporter;
    u8 unsolicit_count;
    u8 loaded;
    u8 gsquery;
    u8 crcount;
    unsigned long mca_cstamp;
    unsigned long mca_tstamp;
    rcu_head rcu;
};

// A membership request as the kernel keeps it.
struct ip_mreqn_k {
    u32 imr_multiaddr;
    u32 imr_address;
    int imr_ifindex;
};

// A source request.
struct ip_mreq_source_k {
    u32 imr_multiaddr;
    u32 imr_interface;
    u32 imr_sourceaddr;
};

// An IPv4 source filter with its addresses (16-byte header, then imsf_numsrc addresses).
struct ip_msfilter_k {
    u32 imsf_multiaddr;
    u32 imsf_interface;
    u32 imsf_fmode;
    u32 imsf_numsrc;
    u32 imsf_slist_flex[];
};
static_assert(sizeof(ip_msfilter_k) == 16);

// The sources of one membership.
struct in_mc_sflist {
    unsigned int sl_max;
    unsigned int sl_count;
    rcu_head rcu;
    u32 sl_addr[];
};
inline int IP_SFLSIZE(unsigned int count) { return int(sizeof(in_mc_sflist) + count * sizeof(u32)); }
// Charged to the sock: 16 + 4 per address.
inline int IP_SFLCHARGE(unsigned int count) { return int(16 + count * 4); }
constexpr unsigned int IP_SFBLOCK = 10;

// One group joined by one socket.
struct in_mc_membership {
    in_mc_membership *next_rcu;
    ip_mreqn_k multi;
    unsigned int sfmode;
    in_mc_sflist *sflist;
    rcu_head rcu;
};
// Charged to the sock while the membership exists.
constexpr int IP_MC_MEMBERSHIP_CHARGE = 32;

// ---- device level ------------------------------------------------------------------------

void ip_mc_inc_group(in_device *in_dev, u32 addr);
void __ip_mc_inc_group(in_device *in_dev, u32 addr, gfp_t gfp);
void ____ip_mc_inc_group(in_device *in_dev, u32 addr, unsigned int mode, gfp_t gfp);
void __ip_mc_dec_group(in_device *in_dev, u32 addr, gfp_t gfp);
inline void ip_mc_dec_group(in_device *in_dev, u32 addr) { __ip_mc_dec_group(in_dev, addr, GFP_KERNEL); }
// 0, -ENODEV, -ESRCH or -ENOBUFS.
int ip_mc_add_src(in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc, int delta);
int ip_mc_del_src(in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc, int delta);

// Device hooks (RTNL held).
void ip_mc_init_dev(in_device *in_dev);
void ip_mc_up(in_device *in_dev);
void ip_mc_down(in_device *in_dev);
void ip_mc_unmap(in_device *in_dev);
void ip_mc_remap(in_device *in_dev);
void ip_mc_destroy_dev(in_device *in_dev);

// The protocol-2 receive handler.
int igmp_rcv(skbuff *skb);
// Whether a received multicast packet to group from source with protocol is wanted (RCU).
int ip_check_mc_rcu(in_device *in_dev, u32 mc_addr, u32 src_addr, u8 proto);
// 0, -EINVAL or -ENOMSG; sets the transport header.
int ip_mc_check_igmp(skbuff *skb);
// The device's groups in a multicast-address dump from *s_idx on (RCU); 0 or -EMSGSIZE.
int in_dev_dump_ifmcaddr(in_device *in_dev, skbuff *skb, netlink_callback *cb, long *s_idx, u32 portid, u32 seq,
                         int event, u16 flags);
// Joins (or leaves) the group an address with the auto-join flag names, through the
// namespace's auto-join sock (RTNL held).
struct in_ifaddr;
int ip_mc_autojoin_config(net *net, bool join, const in_ifaddr *ifa);
// Registers the protocol-2 receive handler (start-up).
int igmp_add_protocol();
// Start-up: per-namespace files and the device notifier.
int igmp_mc_init();

// ---- socket level -------------------------------------------------------------------------

int ip_mc_join_group(sock *sk, ip_mreqn_k *imr);
int ip_mc_join_group_ssm(sock *sk, ip_mreqn_k *imr, unsigned int mode);
int ip_mc_leave_group(sock *sk, ip_mreqn_k *imr);
int ip_mc_source(int add, int omode, sock *sk, ip_mreq_source_k *mreqs, int ifindex);
int ip_mc_msfilter(sock *sk, ip_msfilter_k *msf, int ifindex);
// Fills the caller's filter record (header then addresses) at optval and its length at optlen.
int ip_mc_msfget(sock *sk, ip_msfilter_k *msf, sockptr_t optval, sockptr_t optlen);
// gsf: the 140-byte group-filter header; sources go to optval + ss_offset + 128 * i.
int ip_mc_gsfget(sock *sk, void *gsf, sockptr_t optval, size_t ss_offset);
// Whether the sock's filter lets a datagram from rmt_addr to loc_addr in (RCU).
bool ip_mc_sf_allow(const sock *sk, u32 loc_addr, u32 rmt_addr, int dif, int sdif);
// Leaves every group the sock joined (takes RTNL).
void ip_mc_drop_socket(sock *sk);
in_device *ip_mc_find_dev(net *net, ip_mreqn_k *imr);

} // namespace vorel

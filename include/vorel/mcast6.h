// IPv6 multicast: the device group records with their merged source filters, listener
// discovery (versions 1 and 2: message formats, reports, queries, the "mld" work queue), the
// socket memberships with their source filters, and the anycast memberships of sockets.
#pragma once

#include <vorel/checksum.h>
#include <vorel/icmpv6.h>
#include <vorel/ipv6.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/skbuff.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/in_sockopt.h>

namespace vorel {

struct net;
struct net_device;
struct sock;
struct skbuff;
struct fib6_info;
struct group_filter;
struct sockaddr_storage;
struct workqueue;

// ---- message formats -------------------------------------------------------------------------------

constexpr u8 ICMPV6_MGM_QUERY = 130, ICMPV6_MGM_REPORT = 131, ICMPV6_MGM_REDUCTION = 132,
             ICMPV6_MLD2_REPORT = 143;

// Version 1 message (24 bytes); also the start of a version 2 query.
struct mld_msg {
    u8 mld_type;
    u8 mld_code;
    be16 mld_cksum;
    be16 mld_maxdelay;           // ms; the maximum response code of a version 2 query
    be16 mld_reserved;
    in6_addr mld_mca;
};
static_assert(sizeof(mld_msg) == 24);

// Version 2 query (28 bytes and the sources).
struct mld2_query {
    u8 mld2q_type;
    u8 mld2q_code;
    be16 mld2q_cksum;
    be16 mld2q_mrc;              // maximum response code
    be16 mld2q_resv1;
    in6_addr mld2q_mca;
    u8 mld2q_qrv_s;              // robustness (low 3 bits), suppress flag (bit 3)
    u8 mld2q_qqic;               // query interval code
    be16 mld2q_nsrcs;
    in6_addr mld2q_srcs[];
};
static_assert(sizeof(mld2_query) == 28);
inline u8 mld2q_qrv(const mld2_query *q) { return q->mld2q_qrv_s & 7; }
inline u8 mld2q_suppress(const mld2_query *q) { return (q->mld2q_qrv_s >> 3) & 1; }

// Version 2 report: the 8-byte header, then group records.
struct mld2_grec {
    u8 grec_type;                // MLD2_*
    u8 grec_auxwords;
    be16 grec_nsrcs;
    in6_addr grec_mca;
    in6_addr grec_src[];
};
static_assert(sizeof(mld2_grec) == 20);
struct mld2_report {
    u8 mld2r_type;
    u8 mld2r_resv1;
    be16 mld2r_cksum;
    be16 mld2r_resv2;
    be16 mld2r_ngrec;
    mld2_grec mld2r_grec[];
};
static_assert(sizeof(mld2_report) == 8);

// Group record types.
constexpr int MLD2_MODE_IS_INCLUDE = 1, MLD2_MODE_IS_EXCLUDE = 2, MLD2_CHANGE_TO_INCLUDE = 3,
              MLD2_CHANGE_TO_EXCLUDE = 4, MLD2_ALLOW_NEW_SOURCES = 5, MLD2_BLOCK_OLD_SOURCES = 6;

// Filter modes.
// MCAST_EXCLUDE (0) and MCAST_INCLUDE (1) come with the socket option numbers.

// The maximum response delay (ms) of a version 2 maximum response code, and the query
// interval (s) of a query interval code.
inline unsigned long mldv2_mrc(const mld2_query *q)
{
    unsigned long mc = be16_to_cpu(q->mld2q_mrc);
    if (mc < 32768)
        return mc;
    unsigned long mant = mc & 0xfff, exp = (mc >> 12) & 7;
    return (mant | 0x1000) << (exp + 3);
}
inline unsigned long mldv2_qqi(const mld2_query *q)
{
    unsigned long qc = q->mld2q_qqic;
    if (qc < 128)
        return qc;
    unsigned long mant = qc & 0xf, exp = (qc >> 4) & 7;
    return (mant | 0x10) << (exp + 3);
}

// ---- device records --------------------------------------------------------------------------------

// One source of a group's merged filter.
struct mld_source {
    mld_source *next;
    in6_addr source;
    unsigned long mode_users[2]; // exclude, include
    u8 answer_query;             // named in the last group-and-source query
    u8 was_included;             // forwarded before the current change
    u8 change_reports_left;
    rcu_head rcu;
};

// Group flags.
constexpr u32 MAF_TIMER_RUNNING = 0x01, MAF_LAST_REPORTER = 0x02, MAF_LOADED = 0x04, MAF_NOREPORT = 0x08,
              MAF_GSQUERY = 0x10;

// A group a device listens to (also a left group on mc_deleted still owed reports).
struct ifmcaddr6 {
    in6_addr group;
    inet6_dev *idev;             // held
    ifmcaddr6 *next;             // RCU
    mld_source *sources;
    mld_source *deleted_sources;
    int filter_mode;             // MCAST_*
    u8 change_reports_left;
    unsigned long mode_users[2]; // exclude, include
    delayed_work report_timer;
    u32 flags;                   // MAF_*
    int users;
    refcount_t refcount;
    unsigned long created_at, updated_at; // jiffies
    rcu_head rcu;
};
using mld_group = ifmcaddr6;

// The received queries and reports of a device waiting for its work items (32 each at most).
struct mld_rx_queues {
    skbuff_queue query_queue;
    skbuff_queue report_queue;
    spinlock_t query_lock;
    spinlock_t report_lock;
};
constexpr unsigned int MLD_MAX_QUEUE = 32, MLD_MAX_SKBS = 8;

// ---- device joins and filters (net/ipv6/mcast.cpp) ---------------------------------------------

// Join or leave a group on a device (RTNL held or not): 0, -EINVAL (no IPv6 state), -ENODEV
// (device going), -ENOMEM; leaving a group not joined gives -ENOENT.
int ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr);
int __ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr, unsigned int mode);
int ipv6_dev_mc_dec(net_device *dev, const in6_addr *addr);
int __ipv6_dev_mc_dec(inet6_dev *idev, const in6_addr *addr);
// Merges (or removes) one socket's filter into the device's record; delta 1: only the listed
// sources change, 0: a whole filter in sfmode.  The caller holds idev->mld_lock.
int ip6_mc_add_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta);
int ip6_mc_del_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta);
// Whether the device listens to group, and (src nonzero) whether src passes its filter.
bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *src_addr);
bool ipv6_dev_mc_joined(inet6_dev *idev, const in6_addr *addr);

void ipv6_mc_init_dev(inet6_dev *idev);
void ipv6_mc_destroy_dev(inet6_dev *idev);
void ipv6_mc_up(inet6_dev *idev);
void ipv6_mc_down(inet6_dev *idev);
void ipv6_mc_unmap(inet6_dev *idev);
void ipv6_mc_remap(inet6_dev *idev);
void ipv6_mc_dad_complete(inet6_dev *idev);

// Received queries and reports (the transport header at the MLD message); both take the packet.
int igmp6_event_query(skbuff *skb);
int igmp6_event_report(skbuff *skb);
// Validates an MLD packet: 0, -EINVAL, -ENOMSG (not MLD), -ENODATA (not a listener message).
int ipv6_mc_check_mld(skbuff *skb);

void inet6_ifmcaddr_notify(net_device *dev, const ifmcaddr6 *ifmca, int event);

int igmp6_init();
int igmp6_net_init(net *n);
void igmp6_net_exit(net *n);
int igmp6_late_init();
void igmp6_cleanup();
void igmp6_late_cleanup();
// The ordered "mld" work queue.
extern workqueue *mld_wq;
// The "net/ipv6" settings: sources a socket may add one by one to a group, the robustness.
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;

// ---- socket memberships ----------------------------------------------------------------------

// A socket's source filter: count of capacity places used.
struct ip6_sf_socklist {
    unsigned int sl_max;
    unsigned int sl_count;
    rcu_head rcu;
    in6_addr sl_addr[];
};
using mc_sflist = ip6_sf_socklist;
inline size_t IP6_SFLSIZE(unsigned int count) { return sizeof(ip6_sf_socklist) + count * sizeof(in6_addr); }
constexpr unsigned int IP6_SFBLOCK = 10; // filters grow by this many places

// One membership of a socket.
struct ipv6_mc_socklist {
    in6_addr addr;
    int ifindex;
    unsigned int sfmode;         // MCAST_*
    ipv6_mc_socklist *next;      // RCU
    ip6_sf_socklist *sflist;     // RCU
    rcu_head rcu;
};
using mc_socklist = ipv6_mc_socklist;

// A one-source request (the kernel form of the group-source options).
struct ip6_mc_source_req {
    int ifindex;
    in6_addr group;
    in6_addr source;
};

// The kernel form of a whole filter request: its interface, group, mode and source count.
struct ip6_mc_filter_req {
    int ifindex;
    in6_addr group;
    unsigned int fmode;
    unsigned int numsrc;
};

int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_mc_join_ssm(sock *sk, int ifindex, const in6_addr *addr, unsigned int mode);
int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr);
void ipv6_sock_mc_close(sock *sk);
void __ipv6_sock_mc_close(sock *sk);
// Adds (add 1) or removes one source of a membership (omode the filter mode).
int ip6_mc_source(int add, int omode, sock *sk, const ip6_mc_source_req *pgsr);
// Replaces a membership's filter; list: numsrc 128-byte address records (IPv6 address at byte 8).
int ip6_mc_msfilter(sock *sk, const ip6_mc_filter_req *gsf, const sockaddr_storage *list);
// Reads a membership's filter back: gsf->fmode and gsf->numsrc (the stored count) are set,
// min(stored, requested) records are written to the user buffer at optval + offset.
int ip6_mc_msfget(sock *sk, ip6_mc_filter_req *gsf, void *optval, size_t offset);
bool inet6_mc_check(const sock *sk, const in6_addr *mc_addr, const in6_addr *src_addr);
// The device by index, or without one the device of the route to group (held), or null.
net_device *ip6_mc_find_dev(net *net, const in6_addr *group, int ifindex);

// ---- anycast (net/ipv6/anycast.cpp) -------------------------------------------------------------

// An anycast address a device answers for, with its local anycast route.
struct ifacaddr6 {
    in6_addr aca_addr;
    fib6_info *aca_rt;           // held
    ifacaddr6 *aca_next;         // the device's anycasts
    hlist_node aca_addr_lst;     // the global hash
    int aca_users;
    refcount_t aca_refcnt;
    unsigned long aca_cstamp, aca_tstamp; // jiffies
    rcu_head rcu;
};
using anycast_addr = ifacaddr6;

// One anycast join of a socket.
struct ipv6_ac_socklist {
    in6_addr acl_addr;
    int acl_ifindex;
    ipv6_ac_socklist *acl_next;
};
using anycast_socklist = ipv6_ac_socklist;

int ipv6_sock_ac_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_ac_drop(sock *sk, int ifindex, const in6_addr *addr);
void ipv6_sock_ac_close(sock *sk);
void __ipv6_sock_ac_close(sock *sk);
int __ipv6_dev_ac_inc(inet6_dev *idev, const in6_addr *addr);
int __ipv6_dev_ac_dec(inet6_dev *idev, const in6_addr *addr);
int ipv6_dev_ac_dec(net_device *dev, const in6_addr *addr);
bool ipv6_dev_ac_joined(inet6_dev *idev, const in6_addr *addr);
void ipv6_ac_destroy_dev(inet6_dev *idev);
bool ipv6_chk_acast_addr(net *net, net_device *dev, const in6_addr *addr);
bool ipv6_chk_acast_addr_src(net *net, net_device *dev, const in6_addr *addr);
void inet6_ifacaddr_notify(net_device *dev, const ifacaddr6 *ifaca, int event);
int ipv6_anycast_init();
void ipv6_anycast_cleanup();
int ac6_proc_init(net *net);
void ac6_proc_exit(net *net);

} // namespace vorel

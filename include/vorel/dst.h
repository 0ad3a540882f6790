// Destination (route) entries: a cached routing decision with its output device, the input and
// output functions its packets take, metrics and a reference-counted lifetime.  The families'
// route records embed the entry as their first member and give one operations table each.
// An entry lives while references exist; the last release destroys it after an RCU grace
// period, so readers that found it under RCU never see freed memory.  Metrics are a shared
// read-only array until a family writes one: then the entry gets its own copy (copy on write).
#pragma once

#include <vorel/atomic.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/dst_cache.h>
#include <vorel/refcount.h>
#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/rcuref.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <uapi/vorel/route.h>

namespace vorel {

struct dst_entry;
struct kmem_cache;
struct neighbour;
struct net;
struct net_device;
struct skbuff;
struct sock;

// Route metrics: one u32 value for each metric from RTAX_LOCK to the last; metric m is at index
// m - 1 (the MTU, metric 2, at index 1).
constexpr unsigned int RTAX_MAX = RTAX_FASTOPEN_NO_COOKIE;
using ::RTAX_MTU;
struct dst_metrics {
    u32 metrics[RTAX_MAX];
    refcount_t refcnt;
};
static_assert(sizeof(dst_metrics) == 72);

// The tag bits of dst_entry::_metrics: read-only (shared), reference counted (a private copy).
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1, DST_METRICS_REFCOUNTED = 0x2, DST_METRICS_FLAGS = 0x3;
// The shared array of zero metrics every entry starts with.
extern const u32 dst_default_metrics[RTAX_MAX];

// A route family's operations.
struct dst_ops {
    unsigned short family;
    unsigned int gc_thresh;
    void (*gc)(dst_ops *ops);
    // The entry still valid for the cookie (itself), or null once it is stale.
    dst_entry *(*check)(dst_entry *dst, u32 cookie);
    unsigned int (*default_advmss)(const dst_entry *dst);
    unsigned int (*mtu)(const dst_entry *dst);
    u32 *(*cow_metrics)(dst_entry *dst, unsigned long old);
    void (*destroy)(dst_entry *dst);
    void (*ifdown)(dst_entry *dst, net_device *dev);
    // Told that the sock's peer gave the route a bad mark (the sock's cached entry).
    void (*negative_advice)(sock *sk, dst_entry *dst);
    void (*link_failure)(skbuff *skb);
    void (*update_pmtu)(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
    void (*redirect)(dst_entry *dst, sock *sk, skbuff *skb);
    int (*local_out)(net *net, sock *sk, skbuff *skb);
    neighbour *(*neigh_lookup)(const dst_entry *dst, skbuff *skb, const void *daddr);
    void (*confirm_neigh)(const dst_entry *dst, const void *daddr);
    kmem_cache *kmem_cachep;
    s64 pcpuc_entries;                   // counted entries (changed with interrupts disabled)
};

// Entry flags.
constexpr u16 DST_NOCOUNT = 0x8;     // not in the family's entry count
constexpr u16 DST_METADATA = 0x80;   // a metadata route
// obsolete values.
constexpr short DST_OBSOLETE_NONE = 0, DST_OBSOLETE_DEAD = 2, DST_OBSOLETE_FORCE_CHK = -1,
                DST_OBSOLETE_KILL = -2;

// The generic route record.  Its fields differ from the least record it grew from: the
// reference count is an RCU reference count (rcuref: 0 stored means one reference), the device
// comes first and the operations pointer second.
struct dst_entry {
    net_device *dev;                     // the output device (counted)
    const dst_ops *ops;
    unsigned long _metrics;              // the metrics array with its tag bits
    unsigned long expires;               // ticks, 0 none
    int (*input)(skbuff *skb);
    int (*output)(net *net, sock *sk, skbuff *skb);
    unsigned short flags;
    short obsolete;                      // non-zero: ask check whether the entry is still valid
    unsigned short header_len;           // bytes of extra headers (a transformed route)
    unsigned short trailer_len;
    u32 __use;
    unsigned long lastuse;
    struct rcu_head rcu_head;            // the deferred destruction
    short error;
    void *lwtstate;                      // lightweight tunnel state (none here)
    rcuref_t __rcuref;
    list_head rt_uncached;               // on a list of routes kept outside any cache
    struct uncached_list *rt_uncached_list;
};

inline void dst_hold(dst_entry *dst) { WARN_ON(!rcuref_get(&dst->__rcuref)); }
// Takes a reference unless the entry is already being released; false then.
inline bool dst_hold_safe(dst_entry *dst) { return rcuref_get(&dst->__rcuref); }
inline unsigned dst_refcount(dst_entry *dst) { return rcuref_read(&dst->__rcuref); }
inline void dst_use_noref(dst_entry *dst, unsigned long time)
{
    dst->__use++;
    if (dst->lastuse != time)
        dst->lastuse = time;
}

dst_entry *dst_alloc(dst_ops *ops, net_device *dev, int initial_obsolete, unsigned short flags);
void dst_init(dst_entry *dst, dst_ops *ops, net_device *dev, int initial_obsolete, unsigned short flags);
// Drops a reference (null allowed); the last one queues the destruction.
void dst_release(dst_entry *dst);
// Drops the last reference and destroys at once.
void dst_release_immediate(dst_entry *dst);
// Destroys at once: the family's destroy slot, the device, then the entry back to its cache.
void dst_destroy(dst_entry *dst);
void dst_destroy_rcu(rcu_head *head);
void dst_count_dec(dst_entry *dst);
s64 dst_entries_get(const dst_ops *ops);
int dst_discard(skbuff *skb);
int dst_discard_out(net *net, sock *sk, skbuff *skb);
// Detaches from the device: dead, discarding, moved to the blackhole device.
void dst_dev_put(dst_entry *dst);

// ---- metrics ----
u32 *dst_cow_metrics_generic(dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(dst_entry *dst, unsigned long old);
inline void dst_init_metrics(dst_entry *dst, const u32 *src, bool read_only)
{
    dst->_metrics = reinterpret_cast<unsigned long>(src) | (read_only ? DST_METRICS_READ_ONLY : 0);
}
inline u32 *__dst_metrics_ptr(unsigned long p) { return reinterpret_cast<u32 *>(p & ~DST_METRICS_FLAGS); }
inline u32 *dst_metrics_ptr(const dst_entry *dst) { return __dst_metrics_ptr(dst->_metrics); }
inline bool dst_metrics_read_only(const dst_entry *dst) { return dst->_metrics & DST_METRICS_READ_ONLY; }
// The array to write: the entry's own, or a copy made now (null when none can be had).
inline u32 *dst_metrics_write_ptr(dst_entry *dst)
{
    unsigned long p = dst->_metrics;
    if (p & DST_METRICS_READ_ONLY)
        return dst->ops->cow_metrics ? dst->ops->cow_metrics(dst, p) : nullptr;
    return __dst_metrics_ptr(p);
}
inline u32 dst_metric_raw(const dst_entry *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }
inline void dst_metric_set(dst_entry *dst, int metric, u32 val)
{
    if (u32 *p = dst_metrics_write_ptr(dst))
        p[metric - 1] = val;
}
inline unsigned int dst_mtu(const dst_entry *dst) { return dst->ops->mtu(dst); }

// ---- routes outside any cache ----
// A list of routes each family keeps for the ones it does not cache: they are moved to the
// blackhole device when their device unregisters.
struct uncached_list {
    spinlock_t lock;
    list_head head;
};
void dst_uncached_list_init(uncached_list *ul);
void rt_add_uncached_list(uncached_list *ul, dst_entry *dst);
void rt_del_uncached_list(dst_entry *dst);
// Moves the list's routes of dev (under unregistration) to the blackhole device.
void rt_flush_dev_uncached(uncached_list *ul, net_device *dev);
// The list flushed at every device unregistration, and the device event that does it
// (start-up).
extern uncached_list dst_uncached_list;
int dst_subsys_init();

// ---- blackhole and metadata operations ----
dst_entry *dst_blackhole_check(dst_entry *dst, u32 cookie);
u32 *dst_blackhole_cow_metrics(dst_entry *dst, unsigned long old);
neighbour *dst_blackhole_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr);
void dst_blackhole_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh);
void dst_blackhole_redirect(dst_entry *dst, sock *sk, skbuff *skb);
unsigned int dst_blackhole_mtu(const dst_entry *dst);

// ---- metadata routes ----
enum metadata_type : u32 { METADATA_IP_TUNNEL = 0, METADATA_HW_PORT_MUX = 1, METADATA_MACSEC = 2, METADATA_XFRM = 3 };

// The tunnel key of transmitted and received tunnel packets.
struct ip_tunnel_key {
    be64 tun_id;
    union {
        struct {
            be32 src;
            be32 dst;
        } ipv4;
        struct {
            u8 src[16];
            u8 dst[16];
        } ipv6;
    } u;
    u32 tun_flags[2];
    u32 label;
    u32 nhid;
    u8 tos;
    u8 ttl;
    be16 tp_src;
    be16 tp_dst;
    u8 flow_flags;
};

constexpr u8 IP_TUNNEL_INFO_TX = 0x01, IP_TUNNEL_INFO_IPV6 = 0x02, IP_TUNNEL_INFO_BRIDGE = 0x04;
struct ip_tunnel_info {
    ip_tunnel_key key;
    struct dst_cache dst_cache;
    u8 options_len;
    u8 mode;
};

struct xfrm_md_info {
    u32 if_id;
    int link;
    dst_entry *dst_orig;
};

struct metadata_dst {
    dst_entry dst;
    metadata_type type;
    union {
        ip_tunnel_info tun_info;
        xfrm_md_info xfrm_info;
    } u;
    // the options follow
};

inline u8 *ip_tunnel_info_opts(ip_tunnel_info *info) { return reinterpret_cast<u8 *>(info + 1); }

metadata_dst *metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags);
metadata_dst *metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags);
void __metadata_dst_init(metadata_dst *md_dst, metadata_type type, u8 optslen);
void metadata_dst_free(metadata_dst *md);
void metadata_dst_free_percpu(metadata_dst *md);
// The packet's tunnel metadata route, or none.
metadata_dst *skb_metadata_dst(const skbuff *skb);
int dev_fill_metadata_dst(net_device *dev, skbuff *skb);
// The metadata routes' operations.
extern dst_ops dst_md_ops;

} // namespace vorel

// Nexthop objects: named, reference-counted nexthops (a gateway and device, a device alone, a
// blackhole or a forwarding-database entry) and groups of them (hash-threshold or resilient),
// that routes point to by id (net/ipv4/nexthop.cpp).
#pragma once

#include <vorel/ip_fib.h>
#include <vorel/list.h>
#include <vorel/notifier.h>
#include <vorel/rbtree.h>
#include <vorel/refcount.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct nexthop;

// A single nexthop.
struct nh_info {
    hlist_node dev_hash;
    nexthop *nh_parent;
    u8 family;
    bool reject_nh;
    bool fdb_nh;
    union {
        fib_nh_common fib_nhc;
        fib_nh fib_nh4;
    };
};

struct nh_grp_entry {
    nexthop *nh;
    u64 packets;
    u16 weight;
    atomic_t hthr_upper_bound;
    list_head uw_nh_entry; // resilient: in the table's underweight list
    u16 count_buckets;
    u16 wants_buckets;
    list_head nh_list; // in the member's group_entries
    nexthop *nh_parent;
    u64 packets_hw;
};

struct nh_res_bucket {
    nh_grp_entry *nh_entry;
    unsigned long used_time;
    unsigned long migrated_time;
    bool occupied;
    u8 nh_flags;
};

struct nh_res_table {
    net *owner;
    u32 nhg_id;
    delayed_work upkeep_dw;
    list_head uw_nh_entries;
    unsigned long unbalanced_since;
    u32 idle_timer;
    u32 unbalanced_timer;
    u16 num_nh_buckets;
    nh_res_bucket nh_buckets[1];
};

struct nh_group {
    nh_group *spare;
    u16 num_nh;
    bool is_multipath;
    bool hash_threshold;
    bool resilient;
    bool fdb_nh;
    bool has_v4;
    bool hw_stats;
    nh_res_table *res_table;
    nh_grp_entry nh_entries[1];
};

struct nexthop {
    rbtree_node rb_node;
    list_head fi_list;   // IPv4 route records using it
    list_head f6i_list;  // IPv6 routes using it
    list_head fdb_list;
    list_head grp_list;  // group entries containing it
    net *owner;
    u32 id;
    u8 protocol;
    u8 nh_flags;
    bool is_group;
    bool dead;
    refcount_t refcnt;
    rcu_head rcu;
    union {
        nh_info *info;
        nh_group *nh_grp;
    };
};

nexthop *nexthop_find_by_id(net *net, u32 id);
bool nexthop_get(nexthop *nh);
void nexthop_put(nexthop *nh);
// A blackhole object (or a one-member group of one).
bool nexthop_is_blackhole(const nexthop *nh);
// The first usable nexthop of the object (and its index), or null.
fib_nh_common *nexthop_lookup_nhc(nexthop *nh, const flowi4 *flp, int fib_flags, int *sel);
// The index-th path's nexthop.
fib_nh_common *nexthop_fib_nhc(nexthop *nh, int sel);
unsigned int nexthop_num_path(const nexthop *nh);
bool nexthop_uses_dev(const nexthop *nh, const net_device *dev);
nexthop *nexthop_select_path(nexthop *nh, int hash);
int fib_check_nexthop(nexthop *nh, u8 scope, netlink_extack *extack);
// Whether an IPv6 route (with a source prefix when has_src) may use the object: 0 or -EINVAL.
int fib6_check_nexthop(nexthop *nh, bool has_src, netlink_extack *extack);
// Calls fn on the IPv6 nexthop of a single object or of each IPv6 member of a group; the first
// non-zero result ends the walk and is returned.
int nexthop_for_each_fib6_nh(nexthop *nh, int (*fn)(fib_nh_common *nhc, void *arg), void *arg);
int register_nexthop_notifier(net *net, notifier_block *nb, netlink_extack *extack);
int unregister_nexthop_notifier(net *net, notifier_block *nb);
void nexthop_set_hw_flags(net *net, u32 id, bool offload, bool trap);
void nexthop_bucket_set_hw_flags(net *net, u32 id, u16 bucket_index, bool offload, bool trap);
void nexthop_res_grp_activity_update(net *net, u32 id, u16 num_buckets, const unsigned long *activity);
// Hash-threshold upper bounds of a group (rebalance).
void nh_hthr_group_rebalance(nh_group *nhg);
int nexthop_init();

} // namespace vorel

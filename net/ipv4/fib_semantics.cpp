// IPv4 route meanings: the fib_info records that route entries share (protocol, scope, type,
// priority, preferred source, metrics and the nexthop), their per-namespace hashes, the checks
// a route's nexthop must pass, the reactions to device and address changes and the route
// messages built from entries.
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/inetdevice.h>
#include <vorel/kernel.h>
#include <vorel/neighbour.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nexthop.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/tcp.h>
#include <vorel/vmalloc.h>
#include <uapi/vorel/if.h>

#include "fib_lookup.h"

namespace vorel {

// The metrics every record without its own uses (never freed).
static dst_metrics fib_default_metrics = {{}, REFCOUNT_INIT(1)};

// Types count from 1 while the array counts from 0, so type 1 reads metrics[0]. A type out of
// range, or a record without a metrics set, reads as 0, the same value an unset metric holds;
// callers can't tell the two apart.
u32 fib_info_metric(const fib_info *fi, int type)
{
    if (type < 1 || type > int(RTAX_MAX) || !fi->fib_metrics)
        return 0;
    return fi->fib_metrics->metrics[type - 1];
}

// ---- hashes -----------------------------------------------------------------------------------

static inline unsigned fib_hashfn(const fib_net *fn, u32 val)
{
    // Multiplying spreads the key over the high bits, and the shift keeps the top
    // fib_info_hash_bits of them: with 4 bits the shift is 28 and the result runs from 0 to 15.
    // The bit count must stay at least 1, because shifting a 32-bit value by 32 is undefined.
    return ((val ^ fn->hash_mix) * 0x61C88647u) >> (32 - fn->fib_info_hash_bits);
}

static inline hlist_head *fib_info_hash_bucket(fib_net *fn, u32 val) { return &fn->fib_info_hash[fib_hashfn(fn, val)]; }
static inline hlist_head *fib_info_laddrhash_bucket(fib_net *fn, u32 val)
{
    // One allocation holds two tables of equal size: the first half is keyed by fib_info_hashval,
    // the second by preferred source. With 4 bits, buckets 0 to 15 belong to the first and 16 to
    // 31 to the second.
    return &fn->fib_info_hash[(1u << fn->fib_info_hash_bits) + fib_hashfn(fn, val)];
}

// Folds in only fields that stay fixed while the record is hashed; fib_flags is left out because
// device and address events change it. fib_find_info_nh computes the same value from a request, so
// a change here has to be made there too, or its lookups search the wrong bucket.
static u32 fib_info_hashval(const fib_info *fi)
{
    u32 val = u32(fi->fib_nhs) ^ (u32(fi->fib_protocol) << 8 | fi->fib_scope);
    val ^= fi->fib_prefsrc;
    val ^= fi->fib_priority;
    val ^= fi->nh ? fi->nh->id : u32(fi->nhs[0].nh_common.nhc_oif);
    return val;
}

// Room for both halves, zeroed so that each head starts as an empty list. With 8-byte heads, 4
// bits take 2 * 16 * 8 = 256 bytes, 8 bits take exactly 4096 and still come from kzalloc, and 9
// bits go to vzalloc. Because either allocator may have been used, the array is released with
// kvfree.
static hlist_head *fib_info_hash_alloc(unsigned bits)
{
    size_t size = sizeof(hlist_head) * 2 * (size_t(1) << bits);
    return static_cast<hlist_head *>(size <= 4096 ? kzalloc(size, GFP_KERNEL) : vzalloc(size));
}

// Doubles both halves and moves the records over. When the allocation fails the old table simply
// stays in use: chains get longer but lookups remain correct, so there is no error to report.
static void fib_info_hash_grow(fib_net *fn)
{
    unsigned new_bits = fn->fib_info_hash_bits + 1;
    hlist_head *nh = fib_info_hash_alloc(new_bits);
    if (!nh)
        return;
    hlist_head *old = fn->fib_info_hash;
    unsigned old_size = 1u << fn->fib_info_hash_bits;
    // The new array and bit count go in before the moves, since the bucket helpers read both from
    // fn. The old pointer and size are kept aside to walk the old chains.
    fn->fib_info_hash = nh;
    fn->fib_info_hash_bits = new_bits;
    for (unsigned i = 0; i < old_size; i++) {
        hlist_node *h = old[i].first;
        while (h) {
            // Adding the node to its new chain overwrites its next pointer, so the successor is
            // read first.
            hlist_node *next = h->next;
            fib_info *fi = container_of(h, fib_info, fib_hash);
            hlist_add_head(&fi->fib_hash, fib_info_hash_bucket(fn, fib_info_hashval(fi)));
            h = next;
        }
        // The second half links records through fib_lhash instead of fib_hash, so container_of
        // must name that member here.
        h = old[old_size + i].first;
        while (h) {
            hlist_node *next = h->next;
            fib_info *fi = container_of(h, fib_info, fib_lhash);
            hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(fn, fi->fib_prefsrc));
            h = next;
        }
    }
    kvfree(old);
}

// Folds the higher bytes of the index into the low ones before masking, which works as a modulo
// only if FIB_NH_DEVHASH_SIZE is a power of two. Index 258 (0x102) becomes 0x102 ^ 0x1 = 0x103
// before the mask. Different devices can share a bucket, so the walkers below also compare
// nhc_dev.
static inline hlist_head *fib_nh_devhash(fib_net *fn, int ifindex)
{
    unsigned v = unsigned(ifindex);
    return &fn->nh_devhash[(v ^ (v >> 8) ^ (v >> 16)) & (FIB_NH_DEVHASH_SIZE - 1)];
}

int fib4_semantics_init(net *n)
{
    fib_net *fn = fib_pernet(n);
    fn->fib_info_hash_bits = 4;
    fn->fib_info_hash = fib_info_hash_alloc(4);
    if (!fn->fib_info_hash)
        return -ENOMEM;
    fn->fib_info_cnt = 0;
    // Derived from the namespace's address, so equal routes in two namespaces tend to land in
    // different buckets. It must not change once records are hashed, or they could no longer be
    // found.
    fn->hash_mix = u32(reinterpret_cast<uintptr_t>(n)) * 0x9E3779B9u;
    for (auto &h : fn->nh_devhash)
        INIT_HLIST_HEAD(&h);
    return 0;
}

// Frees the bucket array, not the records in it. Those have to be released earlier, because
// fib_release_info unlinks them and that can write to a list head inside this array.
void fib4_semantics_exit(net *n)
{
    fib_net *fn = fib_pernet(n);
    kvfree(fn->fib_info_hash);
    fn->fib_info_hash = nullptr;
}

// ---- metrics ----------------------------------------------------------------------------------

void ip_fib_metrics_put(dst_metrics *m)
{
    // The default set is static and handed out without taking a reference, so it is skipped here;
    // counting it down would end in a kfree of static memory.
    if (m && m != &fib_default_metrics && refcount_dec_and_test(&m->refcnt))
        kfree(m);
}

// The features bit a route gets when its congestion control needs ECN (never set by the user).
constexpr u32 DST_FEATURE_ECN_CA = 0x80000000u;

// The key of the congestion-control algorithm a metrics attribute names (at most 15
// characters and a terminator), 0 when none of that name is registered.
static u32 fib_metric_ca_key(const nlattr *nla, bool *ecn_ca)
{
    char name[TCP_CA_NAME_MAX];
    // A name too long for the buffer gives a negative result and is treated as unknown, rather
    // than being looked up in its cut form.
    if (nla_strscpy(name, nla, sizeof(name)) < 0)
        return 0;
    return tcp_ca_get_key_by_name(name, ecn_ca);
}

// Turns the nested metrics attributes into a set the caller owns with a reference count of 1, or
// returns the shared default set when none were given. Errors come back as ERR_PTR, so test the
// result with IS_ERR, not against null. If a type appears twice, the later value wins.
dst_metrics *ip_fib_metrics_init(nlattr *fc_mx, int fc_mx_len, netlink_extack *extack)
{
    if (!fc_mx)
        return &fib_default_metrics;
    auto *m = static_cast<dst_metrics *>(kzalloc(sizeof(dst_metrics), GFP_KERNEL));
    if (!m)
        return ERR_PTR<dst_metrics>(-ENOMEM);
    int remaining;
    nlattr *nla;
    bool ecn_ca = false;
    nla_for_each_attr(nla, fc_mx, fc_mx_len, remaining)
    {
        int type = nla_type(nla);
        if (!type)
            continue;
        if (type > int(RTAX_MAX)) {
            nl_set_err_msg(extack, "Invalid metric type");
            // The reference count isn't set until the loop has finished, so the error paths free
            // the set with kfree instead of ip_fib_metrics_put.
            kfree(m);
            return ERR_PTR<dst_metrics>(-EINVAL);
        }
        if (type == RTAX_CC_ALGO) {
            // The algorithm is named; the route keeps its key.
            u32 key = fib_metric_ca_key(nla, &ecn_ca);
            if (!key) {
                nl_set_err_msg(extack, "Unknown tcp congestion algorithm");
                kfree(m);
                return ERR_PTR<dst_metrics>(-EINVAL);
            }
            // ecn_ca is only remembered at this point. The feature bit is added after the loop,
            // because a RTAX_FEATURES attribute later in the list would overwrite the whole word
            // and lose it.
            m->metrics[type - 1] = key;
            continue;
        }
        if (nla_len(nla) != int(sizeof(u32))) {
            nl_set_err_msg_attr(extack, nla, "Invalid attribute in metrics");
            kfree(m);
            return ERR_PTR<dst_metrics>(-EINVAL);
        }
        u32 val = nla_get_u32(nla);
        // Too large a value is lowered rather than refused. 65535 - 40 leaves room for a 20-byte
        // IPv4 and a 20-byte TCP header in the largest IPv4 packet, so a request for 65535 is
        // stored as 65495.
        if (type == RTAX_ADVMSS && val > 65535 - 40)
            val = 65535 - 40;
        if (type == RTAX_MTU && val > 65535 - 15)
            val = 65535 - 15;
        if (type == RTAX_HOPLIMIT && val > 255)
            val = 255;
        // Unlike the limits above, unknown feature bits are an error. DST_FEATURE_ECN_CA is bit 31
        // and lies outside the mask, so a request carrying it fails here.
        if (type == RTAX_FEATURES && (val & ~0x1fu)) {
            nl_set_err_msg(extack, "Unknown flag set in feature mask in metrics attribute");
            kfree(m);
            return ERR_PTR<dst_metrics>(-EINVAL);
        }
        m->metrics[type - 1] = val;
    }
    // An algorithm that needs ECN asks for it on the route's behalf.
    if (ecn_ca)
        m->metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
    refcount_set(&m->refcnt, 1);
    return m;
}

// Tells whether a record has the metrics a request names. Metrics the request leaves out are not
// compared, and a request without any matches whatever the record holds.
bool fib_metrics_match(fib_config *cfg, fib_info *fi)
{
    if (!cfg->fc_mx)
        return true;
    int remaining;
    nlattr *nla;
    nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining)
    {
        int type = nla_type(nla);
        if (!type)
            continue;
        if (type > int(RTAX_MAX))
            return false;
        u32 val;
        if (type == RTAX_CC_ALGO) {
            bool ecn_ca;
            val = fib_metric_ca_key(nla, &ecn_ca);
        } else if (nla_len(nla) != int(sizeof(u32))) {
            return false;
        } else {
            val = nla_get_u32(nla);
        }
        // ip_fib_metrics_init may have added the ECN bit for the congestion control. It is masked
        // off so that the features compare as the user gave them.
        u32 fi_val = fib_info_metric(fi, type);
        if (type == RTAX_FEATURES)
            fi_val &= ~DST_FEATURE_ECN_CA;
        if (fi_val != val)
            return false;
    }
    return true;
}

// ---- nexthops ---------------------------------------------------------------------------------

fib_nh_common *fib_info_nhc(fib_info *fi, int nhsel)
{
    // A record has either a nexthop object or one embedded nexthop, never both. nhsel picks a path
    // within an object; for the embedded kind it is ignored, as nhs[0] is the sole choice. The
    // result can be null, and some callers test for that.
    if (fi->nh)
        return nexthop_fib_nhc(fi->nh, nhsel);
    return fi->fib_nhs ? &fi->nhs[0].nh_common : nullptr;
}

// The embedded count is 1 even for route types such as blackhole that have no device, so a path
// count of 1 doesn't imply that nhc_dev is set.
unsigned int fib_info_num_path(const fib_info *fi)
{
    if (fi->nh)
        return nexthop_num_path(fi->nh);
    return unsigned(fi->fib_nhs);
}

bool fib_info_nh_uses_dev(fib_info *fi, const net_device *dev)
{
    if (fi->nh)
        return nexthop_uses_dev(fi->nh, dev);
    return fi->fib_nhs && fi->nhs[0].nh_common.nhc_dev == dev;
}

// A dead nexthop is refused outright. One that merely lost its link is refused only if its device
// is set to ignore such routes and the caller didn't pass FIB_LOOKUP_IGNORE_LINKSTATE. A flow
// bound to an output interface accepts just that interface.
bool fib_nh_usable(const fib_nh_common *nhc, const flowi4 *flp, int fib_flags)
{
    if (nhc->nhc_flags & RTNH_F_DEAD)
        return false;
    if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && ip_ignore_linkdown(nhc->nhc_dev) &&
        !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE))
        return false;
    if (flp->flowi4_oif && flp->flowi4_oif != nhc->nhc_oif)
        return false;
    return true;
}

// Works on a partly set up nexthop too: the device reference is dropped only if one was taken, and
// the pointer is cleared so that a second call can't drop it again.
static void fib_nh_release(fib_nh *nh)
{
    fib_nhc_free_route_caches(&nh->nh_common);
    if (nh->nh_common.nhc_dev) {
        netdev_put(nh->nh_common.nhc_dev);
        nh->nh_common.nhc_dev = nullptr;
    }
}

// Copies the gateway, interface and flags from the request without checking them. Device, scope
// and device reference are filled in later by fib_check_nh or by the host-scope branch of
// fib_create_info.
static int fib_nh_init(fib_nh *nh, fib_config *cfg, netlink_extack *extack)
{
    fib_nh_common *nhc = &nh->nh_common;
    // Address family 2 is IPv4 (10 is IPv6). fib_info_update_nhc_saddr and fib_result_prefsrc rely
    // on this value before they treat the nhc as part of a fib_nh.
    nhc->nhc_family = 2;
    if (cfg->fc_encap) {
        nl_set_err_msg(extack, "LWT encapsulation is not supported");
        return -EOPNOTSUPP;
    }
    nhc->nhc_oif = cfg->fc_oif;
    nhc->nhc_gw_family = cfg->fc_gw_family;
    if (cfg->fc_gw_family == 2)
        nhc->nhc_gw.ipv4 = cfg->fc_gw4;
    else if (cfg->fc_gw_family == 10)
        memcpy(nhc->nhc_gw.ipv6, cfg->fc_gw6, 16);
    nhc->nhc_flags = u8(cfg->fc_flags);
    nhc->nhc_weight = 1;
    return 0;
}

static bool dev_is_up(const net_device *dev) { return dev->flags & IFF_UP; }

// Resolves the nexthop to a device and fills in nhc_dev, with a reference held, and nhc_scope.
// There are three cases: an onlink gateway, which trusts the given interface; an ordinary gateway,
// which must be reachable through an existing route; and no gateway, where the destination is
// directly on the device. Missing carrier is recorded as RTNH_F_LINKDOWN and isn't an error.
int fib_check_nh(net *n, fib_nh *nh, u32 table, u8 scope, netlink_extack *extack)
{
    fib_nh_common *nhc = &nh->nh_common;
    if (nhc->nhc_gw_family == 10) {
        nl_set_err_msg(extack, "IPv6 gateway is not supported");
        return -EAFNOSUPPORT;
    }
    if (nhc->nhc_gw_family == 2) {
        if (nhc->nhc_flags & RTNH_F_ONLINK) {
            // Scope numbers grow as the reach narrows. A gateway on the link has link scope, so
            // the route through it must have a wider, smaller-numbered one.
            if (scope >= RT_SCOPE_LINK) {
                nl_set_err_msg(extack, "Nexthop has invalid scope");
                return -EINVAL;
            }
            net_device *dev = __dev_get_by_index(n, nhc->nhc_oif);
            if (!dev) {
                nl_set_err_msg(extack, "Nexthop device required for onlink");
                return -ENODEV;
            }
            if (!dev_is_up(dev)) {
                nl_set_err_msg(extack, "Nexthop device is not up");
                return -ENETDOWN;
            }
            if (inet_addr_type_dev_table(n, dev, nhc->nhc_gw.ipv4) != RTN_UNICAST) {
                nl_set_err_msg(extack, "Nexthop has invalid gateway");
                return -EINVAL;
            }
            nhc->nhc_scope = RT_SCOPE_LINK;
            nhc->nhc_dev = dev;
            dev_hold(dev);
            if (!netif_carrier_ok(dev))
                nhc->nhc_flags |= RTNH_F_LINKDOWN;
            return 0;
        }
        flowi4 fl4 = {};
        fl4.daddr = nhc->nhc_gw.ipv4;
        // The gateway must be reached by a route narrower than the one being added, and of link
        // scope or narrower. That keeps a gateway from being resolved through another gateway
        // route of universe scope. For scope 0 the sum is 1 and is raised to RT_SCOPE_LINK (253);
        // for 253 it is 254 and stays.
        fl4.flowi4_scope = u8(scope + 1) >= RT_SCOPE_LINK ? u8(scope + 1) : u8(RT_SCOPE_LINK);
        fl4.flowi4_oif = nhc->nhc_oif;
        fl4.flowi4_iif = 1;
        fib_result res = {};
        int err = -ENETUNREACH;
        rcu_read_lock();
        fib_table *tbl = nullptr;
        // A route in a table of its own looks for its gateway there first. If there is no such
        // table or it has no answer, the full lookup decides.
        if (table && table != RT_TABLE_MAIN)
            tbl = fib_get_table(n, table);
        if (tbl)
            err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF);
        if (!tbl || err) {
            err = fib_lookup(n, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
        }
        if (err) {
            rcu_read_unlock();
            nl_set_err_msg(extack, "Nexthop has invalid gateway");
            return err;
        }
        if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
            rcu_read_unlock();
            nl_set_err_msg(extack, "Nexthop has invalid gateway");
            return -EINVAL;
        }
        nhc->nhc_scope = res.scope;
        net_device *dev = res.nhc ? res.nhc->nhc_dev : nullptr;
        rcu_read_unlock();
        if (!dev) {
            nl_set_err_msg(extack, "No egress device for nexthop gateway");
            return -EINVAL;
        }
        // The request may have named only the gateway. Storing the resolved index matters because
        // fib_info_hashval and fib_nh_equal both use nhc_oif, so this has to happen before the
        // record is compared or hashed.
        nhc->nhc_oif = dev->ifindex;
        nhc->nhc_dev = dev;
        dev_hold(dev);
        if (!netif_carrier_ok(dev))
            nhc->nhc_flags |= RTNH_F_LINKDOWN;
        // Even on -ENETDOWN the device reference is already held. fib_create_info's failure path
        // gives it back through fib_nh_release.
        return dev_is_up(dev) ? 0 : -ENETDOWN;
    }
    if (nhc->nhc_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
        nl_set_err_msg(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
        return -EINVAL;
    }
    net_device *dev = __dev_get_by_index(n, nhc->nhc_oif);
    if (!dev || !__in_dev_get_rtnl(dev))
        return -ENODEV;
    if (!dev_is_up(dev)) {
        nl_set_err_msg(extack, "Device for nexthop is not up");
        return -ENETDOWN;
    }
    nhc->nhc_dev = dev;
    dev_hold(dev);
    // With no gateway the nexthop is the destination itself, which gives it host scope.
    // fib_select_default later skips such nexthops, as it wants link scope and a gateway.
    nhc->nhc_scope = RT_SCOPE_HOST;
    if (!netif_carrier_ok(dev))
        nhc->nhc_flags |= RTNH_F_LINKDOWN;
    return 0;
}

// Returns 0 for a match and 1 for a mismatch, like a comparison function. Fields the request
// leaves at zero act as wildcards, so a request with just a priority matches on that alone.
int fib_nh_match(net *, fib_config *cfg, fib_info *fi, netlink_extack *)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    if (cfg->fc_nh_id)
        return fi->nh && cfg->fc_nh_id == fi->nh->id ? 0 : 1;
    // A request that describes a nexthop by device, gateway or multipath doesn't match a record
    // built on a nexthop object; one that says nothing about the nexthop does.
    if (fi->nh)
        return cfg->fc_oif || cfg->fc_gw_family || cfg->fc_mp ? 1 : 0;
    if (cfg->fc_oif || cfg->fc_gw_family) {
        fib_nh_common *nhc = &fi->nhs[0].nh_common;
        if (cfg->fc_oif && cfg->fc_oif != nhc->nhc_oif)
            return 1;
        if (cfg->fc_gw_family) {
            if (cfg->fc_gw_family != nhc->nhc_gw_family)
                return 1;
            if (cfg->fc_gw_family == 2 && cfg->fc_gw4 != nhc->nhc_gw.ipv4)
                return 1;
            if (cfg->fc_gw_family == 10 && memcmp(cfg->fc_gw6, nhc->nhc_gw.ipv6, 16))
                return 1;
        }
    }
    return 0;
}

// ---- creation and release ---------------------------------------------------------------------

static void free_fib_info_rcu(rcu_head *head)
{
    // Runs after a grace period, so readers that found the record under RCU can finish with it.
    // The nexthop reference or embedded device goes first, then the metrics, then the memory that
    // points to them.
    fib_info *fi = container_of(head, fib_info, rcu);
    if (fi->nh)
        nexthop_put(fi->nh);
    else if (fi->fib_nhs)
        fib_nh_release(&fi->nhs[0]);
    ip_fib_metrics_put(fi->fib_metrics);
    kfree(fi);
}

// Refuses a record whose fib_dead is still 0, since that one may still be in the hashes. Set the
// flag before calling, as fib_create_info and fib_release_info do.
void free_fib_info(fib_info *fi)
{
    if (!fi->fib_dead) {
        pr_warn("Freeing alive fib_info %p\n", fi);
        return;
    }
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

// Drops one route entry's hold on the record. The last one takes it out of the hashes and lists
// that fib_create_info put it in, under the same conditions. Needs the RTNL lock, which keeps
// lookups for a shareable record from running in between.
void fib_release_info(fib_info *fi)
{
    ASSERT_RTNL();
    if (!refcount_dec_and_test(&fi->fib_treeref))
        return;
    fib_net *fn = fib_pernet(fi->fib_net);
    hlist_del(&fi->fib_hash);
    fn->fib_info_cnt--;
    if (fi->fib_prefsrc)
        hlist_del(&fi->fib_lhash);
    if (fi->nh) {
        // Records on a nexthop object hang on the object's list, the others in the device hash.
        // Error routes have no device and were never hashed, which the unhashed test catches.
        list_del(&fi->nh_list);
    } else if (fi->fib_nhs && !hlist_unhashed(&fi->nhs[0].nh_hash)) {
        hlist_del(&fi->nhs[0].nh_hash);
    }
    // The flag comes before the put, because free_fib_info leaves a record alone that isn't marked
    // dead. The put gives back the fib_clntref set at creation.
    WRITE_ONCE(fi->fib_dead, 1);
    fib_info_put(fi);
}

// Objects are equal if they are the same object; embedded nexthops are compared field by field.
// Reading nhs[0] of both relies on the caller having compared fib_nhs first.
static bool fib_nh_equal(const fib_info *a, const fib_info *b)
{
    if (a->nh || b->nh)
        return a->nh == b->nh;
    if (!a->fib_nhs)
        return true;
    const fib_nh_common *x = &a->nhs[0].nh_common, *y = &b->nhs[0].nh_common;
    // These flags follow device and offload state and can change after creation. Comparing them
    // would make a new request miss an identical record whose link happens to be down.
    constexpr u8 cmp_mask = u8(~(RTNH_F_DEAD | RTNH_F_OFFLOAD | RTNH_F_LINKDOWN | RTNH_F_TRAP));
    if (x->nhc_oif != y->nhc_oif || x->nhc_scope != y->nhc_scope || x->nhc_gw_family != y->nhc_gw_family ||
        (x->nhc_flags & cmp_mask) != (y->nhc_flags & cmp_mask))
        return false;
    if (x->nhc_gw_family == 2)
        return x->nhc_gw.ipv4 == y->nhc_gw.ipv4;
    if (x->nhc_gw_family == 10)
        return !memcmp(x->nhc_gw.ipv6, y->nhc_gw.ipv6, 16);
    return true;
}

constexpr u32 FI_FLAGS_CMP_MASK = ~u32(RTNH_F_DEAD | RTNH_F_OFFLOAD | RTNH_F_LINKDOWN | RTNH_F_TRAP);

// Looks for an existing record with the same meaning as a fully built one, so that entries can
// share it. Metrics are compared by content, not by pointer, so two separately allocated sets with
// equal values match.
static fib_info *fib_find_info(fib_info *nfi)
{
    fib_net *fn = fib_pernet(nfi->fib_net);
    for (fib_info *fi : hlist_entries(fib_info_hash_bucket(fn, fib_info_hashval(nfi)), &fib_info::fib_hash)) {
        if (fi->fib_nhs != nfi->fib_nhs || fi->fib_protocol != nfi->fib_protocol || fi->fib_scope != nfi->fib_scope ||
            fi->fib_prefsrc != nfi->fib_prefsrc || fi->fib_priority != nfi->fib_priority ||
            fi->fib_type != nfi->fib_type || fi->fib_tb_id != nfi->fib_tb_id)
            continue;
        if (memcmp(fi->fib_metrics->metrics, nfi->fib_metrics->metrics, sizeof(u32) * RTAX_MAX))
            continue;
        if ((fi->fib_flags & FI_FLAGS_CMP_MASK) != (nfi->fib_flags & FI_FLAGS_CMP_MASK))
            continue;
        if (fib_nh_equal(fi, nfi))
            return fi;
    }
    return nullptr;
}

// A record sharing an object, found before anything is built (no metrics given).
static fib_info *fib_find_info_nh(net *n, const fib_config *cfg)
{
    fib_net *fn = fib_pernet(n);
    // The same value as fib_info_hashval, worked out from the request. The fib_nhs term is missing
    // because it is 0 for records on an object.
    u32 val = (u32(cfg->fc_protocol) << 8 | cfg->fc_scope) ^ cfg->fc_prefsrc ^ cfg->fc_priority ^ cfg->fc_nh_id;
    for (fib_info *fi : hlist_entries(fib_info_hash_bucket(fn, val), &fib_info::fib_hash)) {
        if (fi->fib_net != n || !fi->nh || fi->nh->id != cfg->fc_nh_id)
            continue;
        if (cfg->fc_protocol == fi->fib_protocol && cfg->fc_scope == fi->fib_scope &&
            cfg->fc_prefsrc == fi->fib_prefsrc && cfg->fc_priority == fi->fib_priority &&
            cfg->fc_type == fi->fib_type && cfg->fc_table == fi->fib_tb_id &&
            (cfg->fc_flags & FI_FLAGS_CMP_MASK) == (fi->fib_flags & FI_FLAGS_CMP_MASK))
            return fi;
    }
    return nullptr;
}

// A preferred source must be an address of this host.
static bool fib_valid_prefsrc(fib_config *cfg, u32 fib_prefsrc)
{
    net *n = cfg->fc_nlinfo.nl_net;
    // When the local route for an address is itself being added with that address as source, the
    // tables can't yet show it as local, so it is accepted without a lookup.
    if (cfg->fc_type == RTN_LOCAL && cfg->fc_dst == fib_prefsrc && cfg->fc_dst)
        return true;
    u32 tb_id = cfg->fc_table;
    // Local addresses are listed in the local table, so a route in main is checked there. Other
    // tables are tried first and fall back to local below.
    if (tb_id == RT_TABLE_MAIN)
        tb_id = RT_TABLE_LOCAL;
    unsigned rc = inet_addr_type_table(n, fib_prefsrc, tb_id);
    if (rc != RTN_LOCAL && tb_id != RT_TABLE_LOCAL)
        rc = inet_addr_type_table(n, fib_prefsrc, RT_TABLE_LOCAL);
    return rc == RTN_LOCAL;
}

// Gives the caller a record for the request with one fib_treeref held for the new route entry, to
// be dropped with fib_release_info. It checks the request, builds a new record, validates its
// nexthop, and only then looks for an equal one to share. An equal one wins and the new record is
// thrown away. Needs the RTNL lock, so that no equal record can be added between the search and
// the insertion.
fib_info *fib_create_info(fib_config *cfg, netlink_extack *extack)
{
    net *n = cfg->fc_nlinfo.nl_net;
    fib_net *fn = fib_pernet(n);
    nexthop *nh = nullptr;
    fib_info *fi, *ofi;
    int err = -EINVAL;

    ASSERT_RTNL();
    if (cfg->fc_type > RTN_MAX)
        return ERR_PTR<fib_info>(-EINVAL);
    // A larger number is a narrower scope, so this refuses a route whose scope is wider than its
    // type allows.
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
        nl_set_err_msg(extack, "Invalid scope");
        return ERR_PTR<fib_info>(-EINVAL);
    }
    // These two flags are state this code sets from device and address events; a request may not
    // preset them.
    if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
        nl_set_err_msg(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
        return ERR_PTR<fib_info>(-EINVAL);
    }
    if (cfg->fc_nh_id) {
        if (!cfg->fc_mx) {
            fi = fib_find_info_nh(n, cfg);
            if (fi) {
                refcount_inc(&fi->fib_treeref);
                return fi;
            }
        }
        nh = nexthop_find_by_id(n, cfg->fc_nh_id);
        if (!nh) {
            nl_set_err_msg(extack, "Nexthop id does not exist");
            return ERR_PTR<fib_info>(-EINVAL);
        }
    }

    // Grows once there are as many records as buckets: starting with 16 buckets, the seventeenth
    // record triggers the first doubling. It happens before the insertion below picks its bucket.
    if (fn->fib_info_cnt >= (1u << fn->fib_info_hash_bits))
        fib_info_hash_grow(fn);

    fi = static_cast<fib_info *>(kzalloc(sizeof(fib_info), GFP_KERNEL));
    if (!fi)
        return ERR_PTR<fib_info>(-ENOBUFS);
    fi->fib_metrics = ip_fib_metrics_init(cfg->fc_mx, cfg->fc_mx_len, extack);
    if (IS_ERR(fi->fib_metrics)) {
        // Nothing refers to the record yet and it owns nothing, so a plain kfree will do.
        err = int(PTR_ERR(fi->fib_metrics));
        kfree(fi);
        return ERR_PTR<fib_info>(err);
    }
    fi->fib_net = n;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_tb_id = cfg->fc_table;
    fi->fib_nhs = nh ? 0 : 1;
    INIT_LIST_HEAD(&fi->nh_list);
    // Two counts: fib_treeref is the number of route entries using the record, fib_clntref keeps
    // its memory. The initial client reference belongs to the tree side and goes when the last
    // entry does.
    refcount_set(&fi->fib_treeref, 1);
    refcount_set(&fi->fib_clntref, 1);

    if (nh) {
        // fi->nh is still null if this fails, so the cleanup doesn't put a reference that was
        // never taken.
        if (!nexthop_get(nh)) {
            nl_set_err_msg(extack, "Nexthop has been deleted");
            err = -EINVAL;
            fi->fib_nhs = 0;
            goto failure;
        }
        fi->nh = nh;
    } else {
        fi->nhs[0].nh_parent = fi;
        if (cfg->fc_mp) {
            nl_set_err_msg(extack, "Multipath support not enabled in kernel");
            goto failure;
        }
        err = fib_nh_init(&fi->nhs[0], cfg, extack);
        if (err)
            goto failure;
        // fib_nh_init left err at 0. The type and scope checks below jump to failure without
        // setting it.
        err = -EINVAL;
    }

    // Route types that just yield an error need no nexthop, so device and source checks are
    // skipped. nhc_dev stays null, which later keeps the record out of the device hash.
    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw_family || cfg->fc_oif || cfg->fc_mp) {
            nl_set_err_msg(extack, "Gateway, device and multipath can not be specified for this route type");
            goto failure;
        }
        goto link_it;
    }
    if (cfg->fc_type < RTN_UNICAST || cfg->fc_type > RTN_MULTICAST) {
        nl_set_err_msg(extack, "Invalid route type");
        goto failure;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST) {
        nl_set_err_msg(extack, "Invalid scope");
        goto failure;
    }

    if (fi->nh) {
        err = fib_check_nexthop(fi->nh, cfg->fc_scope, extack);
        if (err)
            goto failure;
    } else if (cfg->fc_scope == RT_SCOPE_HOST) {
        fib_nh *nh4 = &fi->nhs[0];
        if (nh4->nh_common.nhc_gw_family) {
            nl_set_err_msg(extack, "Route with host scope can not have a gateway");
            goto failure;
        }
        // Marks the nexthop as the end of the path. fib_sync_down_dev spares this scope unless
        // forced, so these routes survive their device going down.
        nh4->nh_common.nhc_scope = RT_SCOPE_NOWHERE;
        net_device *dev = __dev_get_by_index(n, nh4->nh_common.nhc_oif);
        err = -ENODEV;
        if (!dev)
            goto failure;
        nh4->nh_common.nhc_dev = dev;
        dev_hold(dev);
        err = -EINVAL;
    } else {
        err = fib_check_nh(n, &fi->nhs[0], cfg->fc_table, cfg->fc_scope, extack);
        if (err)
            goto failure;
        if (fi->nhs[0].nh_common.nhc_flags & RTNH_F_LINKDOWN)
            fi->fib_flags |= RTNH_F_LINKDOWN;
        err = -EINVAL;
    }

    if (fi->fib_prefsrc && !fib_valid_prefsrc(cfg, fi->fib_prefsrc)) {
        nl_set_err_msg(extack, "Invalid prefsrc address");
        goto failure;
    }
    if (!fi->nh) {
        // Caches the source address now, so that lookups needn't choose one until addresses
        // change.
        fib_info_update_nhc_saddr(n, &fi->nhs[0].nh_common, fi->fib_scope);
        fi->fib_nh_is_v6 = fi->nhs[0].nh_common.nhc_gw_family == 10;
    }

link_it:
    // The search has to follow the checks, because the comparison uses the interface and scope
    // they filled in.
    ofi = fib_find_info(fi);
    if (ofi) {
        // The duplicate was never hashed, but free_fib_info still insists on the flag.
        fi->fib_dead = 1;
        free_fib_info(fi);
        refcount_inc(&ofi->fib_treeref);
        return ofi;
    }
    fn->fib_info_cnt++;
    hlist_add_head(&fi->fib_hash, fib_info_hash_bucket(fn, fib_info_hashval(fi)));
    // Records without a preferred source stay out of the second half; fib_release_info tests the
    // same field before unlinking.
    if (fi->fib_prefsrc)
        hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(fn, fi->fib_prefsrc));
    if (fi->nh) {
        list_add(&fi->nh_list, &nh->fi_list);
    } else if (fi->nhs[0].nh_common.nhc_dev) {
        hlist_add_head(&fi->nhs[0].nh_hash, fib_nh_devhash(fn, fi->nhs[0].nh_common.nhc_dev->ifindex));
    }
    return fi;

failure:
    // Handles a record at whatever stage it stopped: the release code drops only the device,
    // nexthop and metrics references that are actually set.
    fi->fib_dead = 1;
    free_fib_info(fi);
    return ERR_PTR<fib_info>(err);
}

// ---- source address ---------------------------------------------------------------------------

u32 fib_info_update_nhc_saddr(net *n, fib_nh_common *nhc, unsigned char scope)
{
    u32 gw = nhc->nhc_gw_family == 2 ? nhc->nhc_gw.ipv4 : 0;
    u32 saddr = nhc->nhc_dev ? inet_select_addr(nhc->nhc_dev, gw, scope) : 0;
    // The container_of below is valid only for an nhc that sits inside a fib_nh. For others the
    // address is still chosen and returned, just not cached.
    if (nhc->nhc_family == 2) {
        fib_nh *nh = container_of(nhc, fib_nh, nh_common);
        WRITE_ONCE(nh->nh_saddr, saddr);
        WRITE_ONCE(nh->nh_saddr_genid, fib_net_genid(n));
    }
    return saddr;
}

// The source address for a lookup result: the route's own preferred source if it has one, else the
// address cached in the nexthop, else a fresh choice.
u32 fib_result_prefsrc(net *n, fib_result *res)
{
    if (res->fi->fib_prefsrc)
        return res->fi->fib_prefsrc;
    fib_nh_common *nhc = res->nhc;
    if (nhc && nhc->nhc_family == 2) {
        fib_nh *nh = container_of(nhc, fib_nh, nh_common);
        // The cache holds as long as the namespace's address generation is the one it was stored
        // under. A changed generation outdates the cached addresses at once, without walking the
        // nexthops.
        if (READ_ONCE(nh->nh_saddr_genid) == fib_net_genid(n))
            return READ_ONCE(nh->nh_saddr);
    }
    return nhc ? fib_info_update_nhc_saddr(n, nhc, res->fi->fib_scope) : 0;
}

// ---- the default-route choice -------------------------------------------------------------------

// Whether the first gateway of fi looks dead by its neighbour entry (1) or not (0).  A gateway
// whose entry is not reachable but still valid is taken when it is not the one chosen last time
// (order differs from dflt); one that counts as dead may still become the last resort.
static int fib_detect_death(fib_info *fi, int order, fib_info **last_resort, int *last_idx, int dflt)
{
    fib_nh_common *nhc = fib_info_nhc(fi, 0);
    neigh_table *tbl = nullptr;
    const void *key = nullptr;
    if (nhc->nhc_gw_family == 2) {
        tbl = rcu_dereference(neigh_tables[NEIGH_ARP_TABLE]);
        key = &nhc->nhc_gw.ipv4;
    } else if (nhc->nhc_gw_family == 10) {
        tbl = rcu_dereference(neigh_tables[NEIGH_ND_TABLE]);
        key = nhc->nhc_gw.ipv6;
    }
    neighbour *neigh = tbl && nhc->nhc_dev ? __neigh_lookup_noref(tbl, key, nhc->nhc_dev) : nullptr;
    // No neighbour entry means nothing is known against the gateway, so it counts as alive and
    // gets a chance to be resolved.
    if (!neigh)
        return 0;
    u8 state = READ_ONCE(neigh->nud_state);
    if (state == NUD_REACHABLE)
        return 0;
    if ((state & NUD_VALID) && order != dflt)
        return 0;
    // A valid but unconfirmed gateway replaces an earlier last resort. One without a valid entry
    // is noted only while there is none, if it comes after the previous choice and isn't being
    // resolved right now.
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt && state != NUD_INCOMPLETE)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return 1;
}

static void fib_result_take(fib_result *res, fib_info *fi)
{
    res->fi = fi;
    res->nhc = fib_info_nhc(fi, 0);
}

// Picks among equally good default routes by the state of their gateways, changing only res->fi
// and res->nhc. The loop tests a candidate once the next is found, so the last is tested after it.
// With gateways A (0) and B (1) and A chosen last time, a stale A becomes last resort and a
// reachable B is taken, storing 1 in A's fa_default. Had B failed, A would be taken and 0 stored.
void fib_select_default(const flowi4 *flp, fib_result *res)
{
    fib_info *fi = nullptr, *last_resort = nullptr;
    fib_table *tb = res->table;
    // fa_slen counts the host bits, so a default route with prefix length 0 has 32. Entries of
    // other lengths in the same leaf are passed over.
    u8 slen = u8(32 - res->prefixlen);
    int order = -1, last_idx = -1;
    fib_alias *anchor = nullptr;
    u32 last_prio = res->fi->fib_priority;
    u8 last_dscp = 0;

    for (fib_alias *fa : fib_alias_entries(res->fa_head)) {
        fib_info *next_fi = fa->fa_info;
        if (fa->fa_slen != slen)
            continue;
        if (fa->fa_dscp && fa->fa_dscp != (flp->flowi4_tos & IPTOS_RT_MASK))
            continue;
        if (fa->tb_id != tb->tb_id)
            continue;
        // Entries of the same dscp come by priority: past the first ones only worse follow.
        if (next_fi->fib_priority > last_prio && fa->fa_dscp == last_dscp) {
            // Entries with a dscp may be followed by ones without, which still deserve a look;
            // after an entry without one, nothing better follows.
            if (last_dscp)
                continue;
            break;
        }
        if (next_fi->fib_flags & RTNH_F_DEAD)
            continue;
        // Updated after the dead test, so a dead route doesn't set the priority that later ones
        // are measured against.
        last_dscp = fa->fa_dscp;
        last_prio = next_fi->fib_priority;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        fib_nh_common *nhc = fib_info_nhc(next_fi, 0);
        if (!nhc || !nhc->nhc_gw_family || nhc->nhc_scope != RT_SCOPE_LINK)
            continue;
        if (!(fa->fa_state & FA_S_ACCESSED))
            WRITE_ONCE(fa->fa_state, u8(fa->fa_state | FA_S_ACCESSED));
        if (!fi) {
            // The first candidate must be the route the lookup returned. If it isn't, the walk
            // ends and the result is left as it was.
            if (next_fi != res->fi)
                break;
            // The first entry stores the index of the last choice on behalf of the whole group.
            anchor = fa;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, anchor->fa_default)) {
            fib_result_take(res, fi);
            anchor->fa_default = s16(order);
            return;
        }
        fi = next_fi;
        order++;
    }

    // With order -1 or 0 there were no candidates or just one, so there is nothing to choose and
    // the remembered index is reset.
    if (order <= 0 || !fi) {
        if (anchor)
            anchor->fa_default = -1;
        return;
    }
    if (!fib_detect_death(fi, order, &last_resort, &last_idx, anchor->fa_default)) {
        fib_result_take(res, fi);
        anchor->fa_default = s16(order);
        return;
    }
    // No gateway looked alive. The last resort is better than nothing; without one, the lookup's
    // own result stands and -1 is stored.
    if (last_idx >= 0)
        fib_result_take(res, last_resort);
    anchor->fa_default = s16(last_idx);
}

void fib_select_path(net *n, fib_result *res, flowi4 *fl4)
{
    if (!res->fi)
        return;
    // Choosing among defaults makes sense only for a unicast default route when the table has more
    // than one and the flow isn't tied to an interface. The choice comes before the source
    // address, which depends on the nexthop taken.
    if (!fl4->flowi4_oif && res->prefixlen == 0 && res->table && res->table->tb_num_default > 1 &&
        res->type == RTN_UNICAST)
        fib_select_default(fl4, res);
    if (fl4->saddr)
        return;
    net_device *l3mdev = fl4->flowi4_l3mdev ? dev_get_by_index_rcu(n, fl4->flowi4_l3mdev) : nullptr;
    if (l3mdev)
        fl4->saddr = inet_select_addr(l3mdev, 0, RT_SCOPE_LINK);
    else
        fl4->saddr = fib_result_prefsrc(n, res);
}

// ---- device and address events ----------------------------------------------------------------

int fib_sync_down_dev(net_device *dev, unsigned long event, bool force)
{
    fib_net *fn = fib_pernet(dev->net);
    // Scopes are never negative, so with force nothing is exempt; otherwise nexthops of host-scope
    // routes, marked RT_SCOPE_NOWHERE, are left alone.
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    int ret = 0;
    for (fib_nh *nh : hlist_entries(fib_nh_devhash(fn, dev->ifindex), &fib_nh::nh_hash)) {
        fib_info *fi = nh->nh_parent;
        fib_nh_common *nhc = &nh->nh_common;
        if (nhc->nhc_dev != dev || fi->fib_dead)
            continue;
        bool dead = false;
        // A nexthop already dead still counts, so the result can include routes that an earlier
        // event took down.
        if (nhc->nhc_flags & RTNH_F_DEAD) {
            dead = true;
        } else if (nhc->nhc_dev == dev && nhc->nhc_scope != scope) {
            if (event == NETDEV_DOWN || event == NETDEV_UNREGISTER)
                nhc->nhc_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
            else if (event == NETDEV_CHANGE)
                nhc->nhc_flags |= RTNH_F_LINKDOWN;
            // Listeners hear of a removal only if the nexthop became unusable. A lost link alone
            // qualifies just where the device ignores routes with link down.
            if ((nhc->nhc_flags & RTNH_F_DEAD) || ((nhc->nhc_flags & RTNH_F_LINKDOWN) && ip_ignore_linkdown(dev))) {
                fib_nh_notifier_info info = {};
                info.nh = nh;
                call_fib4_notifiers(dev->net, FIB_EVENT_NH_DEL, &info.info);
            }
            dead = true;
        }
        if (dead) {
            if (event == NETDEV_DOWN || event == NETDEV_UNREGISTER)
                fi->fib_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
            else if (event == NETDEV_CHANGE)
                fi->fib_flags |= RTNH_F_LINKDOWN;
            ret++;
        }
    }
    return ret;
}

// Clears the given flags from the nexthops on a device that is up and from their records, and
// returns how many records are alive in that respect.
int fib_sync_up(net_device *dev, unsigned char nh_flags)
{
    if (!(dev->flags & IFF_UP))
        return 0;
    if (nh_flags & RTNH_F_DEAD) {
        if (netif_running(dev) || (dev->flags & IFF_LOWER_UP))
            nh_flags |= RTNH_F_LINKDOWN;
    }
    fib_net *fn = fib_pernet(dev->net);
    int ret = 0;
    for (fib_nh *nh : hlist_entries(fib_nh_devhash(fn, dev->ifindex), &fib_nh::nh_hash)) {
        fib_info *fi = nh->nh_parent;
        fib_nh_common *nhc = &nh->nh_common;
        if (nhc->nhc_dev != dev || fi->fib_dead)
            continue;
        bool alive = false;
        // A nexthop with none of these flags needs no change but counts as alive, so its record's
        // flags are cleared as well.
        if (!(nhc->nhc_flags & nh_flags)) {
            alive = true;
        } else if (nhc->nhc_dev && (nhc->nhc_dev->flags & IFF_UP)) {
            nhc->nhc_flags &= u8(~nh_flags);
            // Listeners are told only if the nexthop is usable after clearing: a dead flag that
            // remains, or an ignored lost link, keeps it silent.
            if (!(nhc->nhc_flags & RTNH_F_DEAD) && !((nhc->nhc_flags & RTNH_F_LINKDOWN) && ip_ignore_linkdown(dev))) {
                fib_nh_notifier_info info = {};
                info.nh = nh;
                call_fib4_notifiers(dev->net, FIB_EVENT_NH_ADD, &info.info);
            }
            alive = true;
        }
        if (alive) {
            fi->fib_flags &= ~unsigned(nh_flags);
            ret++;
        }
    }
    return ret;
}

// Marks the main table's routes that prefer a removed local address as dead and returns their
// number. The records stay hashed. Zero is turned away early, as routes without a preferred source
// aren't in this hash.
int fib_sync_down_addr(net_device *dev, u32 local)
{
    if (!local)
        return 0;
    net *n = dev->net;
    fib_net *fn = fib_pernet(n);
    int ret = 0;
    for (fib_info *fi : hlist_entries(fib_info_laddrhash_bucket(fn, local), &fib_info::fib_lhash)) {
        // Different addresses can share a bucket, so the address itself is compared too.
        if (fi->fib_net != n || fi->fib_tb_id != RT_TABLE_MAIN || fi->fib_prefsrc != local)
            continue;
        fi->fib_flags |= RTNH_F_DEAD;
        fi->pfsrc_removed = true;
        ret++;
    }
    return ret;
}

void fib_sync_mtu(net_device *dev, u32 orig_mtu)
{
    fib_net *fn = fib_pernet(dev->net);
    for (fib_nh *nh : hlist_entries(fib_nh_devhash(fn, dev->ifindex), &fib_nh::nh_hash))
        if (nh->nh_common.nhc_dev == dev)
            fib_nhc_update_mtu(&nh->nh_common, READ_ONCE(dev->mtu), orig_mtu);
}

// Returns 0 if some live nexthop on the device uses gw as its IPv4 gateway, and -1 if none does.
int ip_fib_check_default(u32 gw, net_device *dev)
{
    fib_net *fn = fib_pernet(dev->net);
    for (fib_nh *nh : hlist_entries(fib_nh_devhash(fn, dev->ifindex), &fib_nh::nh_hash)) {
        const fib_nh_common *nhc = &nh->nh_common;
        if (nhc->nhc_dev == dev && nhc->nhc_gw_family == 2 && nhc->nhc_gw.ipv4 == gw &&
            !(nhc->nhc_flags & RTNH_F_DEAD))
            return 0;
    }
    return -1;
}

// ---- route messages ---------------------------------------------------------------------------

size_t fib_nlmsg_size(fib_info *fi)
{
    size_t payload = NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(4) /* RTA_TABLE */ + nla_total_size(4) /* DST */ +
                     nla_total_size(4) /* PRIORITY */ + nla_total_size(4) /* PREFSRC */ +
                     nla_total_size(int(RTAX_MAX) * nla_total_size(4)) /* METRICS */;
    if (fi->nh)
        payload += nla_total_size(4);
    unsigned nhs = fib_info_num_path(fi);
    if (nhs) {
        size_t nh_size = nla_total_size(0) + NLMSG_ALIGN(sizeof(rtnexthop)) + nla_total_size(4) + nla_total_size(4);
        payload += nla_total_size(int(nhs * nh_size));
    }
    return payload;
}

static int fib_put_metrics(skbuff *skb, const fib_info *fi)
{
    // The shared default set writes nothing.
    if (!fi->fib_metrics || fi->fib_metrics == &fib_default_metrics)
        return 0;
    return rtnetlink_put_metrics(skb, fi->fib_metrics->metrics) < 0 ? -EMSGSIZE : 0;
}

// Writes one nexthop's gateway and interface and adds its state to *flags, which the caller must
// have initialised because bits are only OR-ed in.
static int fib_nexthop_info(skbuff *skb, const fib_nh_common *nhc, u8 rt_family, unsigned char *flags, bool skip_oif)
{
    if (nhc->nhc_flags & RTNH_F_DEAD)
        *flags |= RTNH_F_DEAD;
    if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
        *flags |= RTNH_F_LINKDOWN;
        // The nexthop isn't marked dead itself, but lookups refuse it under this setting, so it is
        // reported as dead.
        if (ip_ignore_linkdown(nhc->nhc_dev))
            *flags |= RTNH_F_DEAD;
    }
    if (nhc->nhc_gw_family == 2) {
        if (nla_put(skb, RTA_GATEWAY, 4, &nhc->nhc_gw.ipv4))
            return -EMSGSIZE;
    } else if (nhc->nhc_gw_family == 10) {
        if (rt_family == 10) {
            if (nla_put(skb, RTA_GATEWAY, 16, nhc->nhc_gw.ipv6))
                return -EMSGSIZE;
        } else {
            // RTA_GATEWAY in an IPv4 route holds a 4-byte address, so an IPv6 gateway goes into
            // RTA_VIA: 2 bytes of family and 16 of address, 18 in all.
            nlattr *via = nla_reserve(skb, RTA_VIA, 18);
            if (!via)
                return -EMSGSIZE;
            u16 fam = 10;
            memcpy(nla_data(via), &fam, 2);
            memcpy(static_cast<u8 *>(nla_data(via)) + 2, nhc->nhc_gw.ipv6, 16);
        }
    }
    *flags |= nhc->nhc_flags & (RTNH_F_ONLINK | RTNH_F_OFFLOAD | RTNH_F_TRAP);
    if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, u32(nhc->nhc_dev->ifindex)))
        return -EMSGSIZE;
    return 0;
}

// Appends one route message to skb, or returns -EMSGSIZE and leaves the buffer without a partial
// message. That lets a caller filling a buffer with several routes stop at the last complete one.
int fib_dump_info(skbuff *skb, u32 portid, u32 seq, int event, const fib_rt_info *fri, unsigned int flags)
{
    fib_info *fi = fri->fi;
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    rtm->rtm_family = 2;
    rtm->rtm_dst_len = u8(fri->dst_len);
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = fri->dscp;
    // The header field has 8 bits. Table 1000 is reported there as RT_TABLE_COMPAT, and the full
    // number goes into RTA_TABLE, which is written for small ids too.
    rtm->rtm_table = fri->tb_id < 256 ? u8(fri->tb_id) : RT_TABLE_COMPAT;
    rtm->rtm_type = fri->type;
    rtm->rtm_flags = fi->fib_flags;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_protocol = fi->fib_protocol;
    if (nla_put_u32(skb, RTA_TABLE, fri->tb_id))
        goto nla_put_failure;
    if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 4, &fri->dst))
        goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
        goto nla_put_failure;
    if (fib_put_metrics(skb, fi) < 0)
        goto nla_put_failure;
    if (fi->fib_prefsrc && nla_put(skb, RTA_PREFSRC, 4, &fi->fib_prefsrc))
        goto nla_put_failure;
    if (fi->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, fi->nh->id))
            goto nla_put_failure;
        if (nexthop_is_blackhole(fi->nh))
            rtm->rtm_type = RTN_BLACKHOLE;
        // Without the compatibility mode the object's id is all a reader gets; the gateway and
        // device are written only when it is on.
        if (!READ_ONCE(fi->fib_net->ipv4.sysctl_nexthop_compat_mode))
            goto offload;
    }
    if (fib_info_num_path(fi) == 1) {
        fib_nh_common *nhc = fib_info_nhc(fi, 0);
        unsigned char nhflags = 0;
        if (nhc) {
            if (fib_nexthop_info(skb, nhc, 2, &nhflags, false) < 0)
                goto nla_put_failure;
            // Replaces the record's flags with the nexthop's current ones. The offload flags have
            // to be added after this, or they would be lost.
            rtm->rtm_flags = nhflags;
        }
    }
offload:
    if (fri->offload)
        rtm->rtm_flags |= RTM_F_OFFLOAD;
    if (fri->trap)
        rtm->rtm_flags |= RTM_F_TRAP;
    if (fri->offload_failed)
        rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Tells the listeners of the IPv4 route group about an added or removed entry. Without info there
// is no requester: the namespace comes from the record, and port and sequence number are 0.
void rtmsg_fib(int event, u32 key, fib_alias *fa, int dst_len, u32 tb_id, const nl_info *info, unsigned int nlm_flags)
{
    net *n = info ? info->nl_net : fa->fa_info->fib_net;
    u32 seq = info && info->nlh ? info->nlh->nlmsg_seq : 0;
    u32 portid = info ? info->portid : 0;
    skbuff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        fib_rt_info fri = {};
        fri.fi = fa->fa_info;
        fri.tb_id = tb_id;
        fri.dst = key;
        fri.dst_len = dst_len;
        fri.dscp = fa->fa_dscp;
        fri.type = fa->fa_type;
        // Offload state is kept per entry, not in the shared record, and is copied with READ_ONCE
        // as it may change meanwhile.
        fri.offload = READ_ONCE(fa->offload);
        fri.trap = READ_ONCE(fa->trap);
        fri.offload_failed = READ_ONCE(fa->offload_failed);
        err = fib_dump_info(skb, portid, seq, event, &fri, nlm_flags);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            // rtnl_notify takes over the buffer, so it must not be freed after this.
            rtnl_notify(skb, n, portid, RTNLGRP_IPV4_ROUTE, info ? info->nlh : nullptr, GFP_KERNEL);
            return;
        }
    }
    // Listeners can't be sent the message, so their sockets get the error instead; it tells them
    // they missed a change and should read the routes again.
    rtnl_set_sk_err(n, RTNLGRP_IPV4_ROUTE, err);
}

} // namespace vorel

// The IPv6 routing tree: a binary radix tree of destination prefixes whose route-bearing nodes
// hold their routes in a list ordered by metric.  Insertion with the replace, append and
// exclusive semantics of route messages, deletion with repair of the tree, serial numbers that
// cached routes are checked against, resumable walkers kept consistent across changes, the
// cleaners, the listing of /proc/net/ipv6_route, the FIB notifier replay and the garbage
// collection of expiring routes.
#include <vorel/bottom_half.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fib_notifier.h>
#include <vorel/init.h>
#include <vorel/ip6_fib.h>
#include <vorel/ip6_route.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/nexthop.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rtnetlink.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/timer.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>

namespace vorel {

// Shared by the routes that set no metric of their own and recognised by its address:
// fib6_metric_set replaces it with a private copy before writing, and fib6_info_destroy_rcu does
// not free it.
dst_metrics fib6_default_metrics = {{}, REFCOUNT_INIT(1)};
static kmem_cache *fib6_node_kmem;

// Bit n of an address; a node at bit 128 has no children, so its bit reads as 0.
static bool addr_bit_set(const in6_addr *addr, int fn_bit) { return fn_bit < 128 && ipv6_addr_bit(addr, fn_bit); }

// ---- serial numbers ------------------------------------------------------------------------------

int fib6_new_sernum(net *net)
{
    int old, n;
    // If another caller moved the counter in between, the exchange fails and the value is computed
    // again. After 0x7fffffff comes 1, so 0 is not handed out, which lets a cleaner use 0 for
    // leaving the serial numbers alone.
    do {
        old = atomic_read(&net->ipv6.fib6_sernum);
        n = old < 0x7fffffff ? old + 1 : 1;
    } while (atomic_cmpxchg(&net->ipv6.fib6_sernum, old, n) != old);
    return n;
}

// Marks the route's own node as changed and not its ancestors. A route outside the tree has no
// node, and nothing happens.
void fib6_update_sernum(net *net, fib6_info *f6i)
{
    fib6_node *fn = f6i->fib6_node;
    if (fn)
        WRITE_ONCE(fn->fn_sernum, fib6_new_sernum(net));
}

// A new route can take over addresses that were served by a shorter prefix, so what was cached
// from the ancestors has to go stale too. The stamp on the root also tells paused dumps, which
// compare that number, that the tree has changed.
static void __fib6_update_sernum_upto_root(fib6_info *rt, int sernum)
{
    for (fib6_node *fn = rt->fib6_node; fn; fn = fn->parent)
        WRITE_ONCE(fn->fn_sernum, sernum);
}

void fib6_update_sernum_upto_root(net *net, fib6_info *rt) { __fib6_update_sernum_upto_root(rt, fib6_new_sernum(net)); }

// ---- routes --------------------------------------------------------------------------------------

fib6_info *fib6_info_alloc(gfp_t gfp, bool with_fib6_nh)
{
    // An embedded nexthop lies behind the route in the same allocation and is freed with it.
    size_t sz = sizeof(fib6_info) + (with_fib6_nh ? sizeof(fib6_nh) : 0);
    auto *f6i = static_cast<fib6_info *>(kzalloc(sz, gfp));
    if (!f6i)
        return nullptr;
    f6i->fib6_metrics = &fib6_default_metrics;
    INIT_LIST_HEAD(&f6i->fib6_siblings);
    INIT_LIST_HEAD(&f6i->purge_link);
    INIT_HLIST_NODE(&f6i->gc_link);
    // This first reference belongs to the caller; the tree takes its own in fib6_add_rt2node.
    refcount_set(&f6i->fib6_ref, 1);
    return f6i;
}

// Runs after a grace period, when lookups can no longer be reading the route. A route still tied
// to a node here would leave the tree with a dangling pointer, hence the warning. Private metrics
// are counted separately and go with their last reference.
static void fib6_info_destroy_rcu(rcu_head *head)
{
    fib6_info *f6i = container_of(head, fib6_info, rcu);
    WARN_ON(f6i->fib6_node);
    if (f6i->nh)
        nexthop_put(f6i->nh);
    else
        fib6_nh_release(f6i->fib6_nh);
    dst_metrics *m = f6i->fib6_metrics;
    if (m != &fib6_default_metrics && refcount_dec_and_test(&m->refcnt))
        kfree(m);
    kfree(f6i);
}

// The last reference hands the route to RCU instead of freeing it, because a lookup may be reading
// it without holding one. Null is accepted, which suits callers releasing a leaf that may be
// empty.
void fib6_info_release(fib6_info *f6i)
{
    if (f6i && refcount_dec_and_test(&f6i->fib6_ref))
        call_rcu(&f6i->rcu, fib6_info_destroy_rcu);
}

// Copies the shared defaults on the first write. If two writers race, the loser frees its copy and
// writes into the winner's. Metric numbers start at 1, so metric 2 is in slot 1. If the allocation
// fails, the value is dropped and the caller is not told.
void fib6_metric_set(fib6_info *f6i, int metric, u32 val)
{
    if (!f6i)
        return;
    if (f6i->fib6_metrics == &fib6_default_metrics) {
        auto *p = static_cast<dst_metrics *>(kzalloc(sizeof(dst_metrics), GFP_ATOMIC));
        if (!p)
            return;
        refcount_set(&p->refcnt, 1);
        if (cmpxchg(&f6i->fib6_metrics, &fib6_default_metrics, p) != &fib6_default_metrics)
            kfree(p);
    }
    f6i->fib6_metrics->metrics[metric - 1] = val;
}

// Without RTF_EXPIRES the expires field has no effect. time_after looks at the signed difference,
// so the test holds when jiffies wraps.
bool fib6_check_expired(const fib6_info *f6i)
{
    return (f6i->fib6_flags & RTF_EXPIRES) && time_after(jiffies, f6i->expires);
}

// ---- notifier calls ----------------------------------------------------------------------------

static int call_fib6_entry_notifier(notifier_block *nb, unsigned long event, fib6_info *rt, netlink_extack *extack)
{
    // This helper and the multipath one below address a single listener, for the replay, and leave
    // fib_seq alone. The non-static ones go to the whole chain and raise fib_seq first.
    fib6_entry_notifier_info info = {};
    info.info.extack = extack;
    info.rt = rt;
    return call_fib6_notifier(nb, event, &info.info);
}

static int call_fib6_multipath_entry_notifier(notifier_block *nb, unsigned long event, fib6_info *rt,
                                              unsigned int nsiblings, netlink_extack *extack)
{
    fib6_entry_notifier_info info = {};
    info.info.extack = extack;
    info.rt = rt;
    info.nsiblings = nsiblings;
    return call_fib6_notifier(nb, event, &info.info);
}

int call_fib6_entry_notifiers(net *net, unsigned long event, fib6_info *rt, netlink_extack *extack)
{
    fib6_entry_notifier_info info = {};
    info.info.extack = extack;
    info.rt = rt;
    // Raised before the listeners are called. Whoever compares fib6_tables_seq_read before and
    // after a replay can thus tell that a change was announced meanwhile.
    rt->fib6_table->fib_seq++;
    return call_fib6_notifiers(net, event, &info.info);
}

int call_fib6_multipath_entry_notifiers(net *net, unsigned long event, fib6_info *rt, unsigned int nsiblings,
                                        netlink_extack *extack)
{
    fib6_entry_notifier_info info = {};
    info.info.extack = extack;
    info.rt = rt;
    info.nsiblings = nsiblings;
    rt->fib6_table->fib_seq++;
    return call_fib6_notifiers(net, event, &info.info);
}

// Tells listeners that rt now heads its node, after the route in front of it was deleted.
int call_fib6_entry_notifiers_replace(net *net, fib6_info *rt)
{
    fib6_entry_notifier_info info = {};
    info.rt = rt;
    info.nsiblings = rt->fib6_nsiblings;
    rt->fib6_table->fib_seq++;
    return call_fib6_notifiers(net, FIB_EVENT_ENTRY_REPLACE, &info.info);
}

// ---- tables ----------------------------------------------------------------------------------------

// This build keeps one table per namespace: every id names the main table.
fib6_table *fib6_get_table(net *net, u32) { return net->ipv6.fib6_main_tbl; }
fib6_table *fib6_new_table(net *net, u32 id) { return fib6_get_table(net, id); }

int fib6_lookup(net *net, int oif, flowi6 *fl6, fib6_result *res, int flags)
{
    return fib6_table_lookup(net, net->ipv6.fib6_main_tbl, oif, fl6, res, flags);
}

// With one table there is no other to try after -EAGAIN, so the result becomes the null entry. The
// references follow the flags: the old route is released if NOREF is unset or it is on an uncached
// list, and the null entry is held unless NOREF is set.
dst_entry *fib6_rule_lookup(net *net, flowi6 *fl6, const skbuff *skb, int flags, pol_lookup_t *lookup)
{
    rt6_info *rt = lookup(net, net->ipv6.fib6_main_tbl, fl6, skb, flags);
    if (rt->dst.error == -EAGAIN) {
        if (!(flags & RT6_LOOKUP_DST_NOREF) || !list_empty(&rt->dst.rt_uncached))
            dst_release(&rt->dst);
        rt = net->ipv6.ip6_null_entry;
        if (!(flags & RT6_LOOKUP_DST_NOREF))
            dst_hold(&rt->dst);
    }
    return &rt->dst;
}

unsigned int fib6_tables_seq_read(const net *net)
{
    rcu_read_lock();
    unsigned int seq = net->ipv6.fib6_main_tbl ? READ_ONCE(net->ipv6.fib6_main_tbl->fib_seq) : 0;
    rcu_read_unlock();
    return seq;
}

// ---- nodes ---------------------------------------------------------------------------------------

static fib6_node *node_alloc(net *net)
{
    auto *fn = static_cast<fib6_node *>(kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC));
    if (fn)
        net->ipv6.rt6_stats->fib_nodes++;
    return fn;
}

// For nodes not yet linked into the tree, as when fib6_add_1 runs out of memory. A node that
// lookups may have reached goes through node_free.
static void node_free_immediate(net *net, fib6_node *fn)
{
    kmem_cache_free(fib6_node_kmem, fn);
    net->ipv6.rt6_stats->fib_nodes--;
}

static void node_free_rcu(rcu_head *head) { kmem_cache_free(fib6_node_kmem, container_of(head, fib6_node, rcu)); }

// The counter drops at once, but the memory waits for a grace period, as lookups step through
// nodes without the table lock.
static void node_free(net *net, fib6_node *fn)
{
    call_rcu(&fn->rcu, node_free_rcu);
    net->ipv6.rt6_stats->fib_nodes--;
}

// ---- walker list -----------------------------------------------------------------------------------

static void fib6_walker_link(net *net, fib6_walker *w)
{
    // Bottom halves are off because the garbage collection timer runs in softirq context and takes
    // this lock for reading on its way through fib6_del_route; on the same processor it would wait
    // for ever for the writer it interrupted.
    local_bh_disable();
    write_lock(&net->ipv6.fib6_walker_lock);
    list_add(&w->lh, &net->ipv6.fib6_walkers);
    write_unlock(&net->ipv6.fib6_walker_lock);
    local_bh_enable();
}

static void fib6_walker_unlink(net *net, fib6_walker *w)
{
    local_bh_disable();
    write_lock(&net->ipv6.fib6_walker_lock);
    list_del(&w->lh);
    write_unlock(&net->ipv6.fib6_walker_lock);
    local_bh_enable();
}

// ---- lookups ---------------------------------------------------------------------------------------

fib6_node *fib6_node_lookup(fib6_node *root, const in6_addr *daddr, const in6_addr *)
{
    // Finds the longest match in two phases. The way down follows the address bits without
    // comparing prefixes, so it may end at a node that does not cover the address. The way up
    // tests the route-bearing nodes against their own prefixes and returns the first that fits,
    // which is the longest. If none does, the result is the root.
    fib6_node *fn = root;
    for (;;) {
        fib6_node *next = addr_bit_set(daddr, fn->fn_bit) ? READ_ONCE(fn->right) : READ_ONCE(fn->left);
        if (!next)
            break;
        fn = next;
    }
    while (fn) {
        if (fn->fn_flags & FN_ROUTES) {
            fib6_info *leaf = READ_ONCE(fn->leaf);
            if (leaf && ipv6_prefix_equal(daddr, &leaf->fib6_dst.addr, unsigned(leaf->fib6_dst.plen)))
                return fn;
        }
        if (fn->fn_flags & FN_ROOT)
            break;
        fn = fn->parent;
    }
    return root;
}

// Gives the next shorter candidate when the routes of fn were of no use. No address is compared,
// since an ancestor's prefix covers whatever the node below it covers. Null means that the root
// has been tried.
fib6_node *fib6_backtrack(fib6_node *fn, const in6_addr *)
{
    for (;;) {
        if (fn->fn_flags & FN_TOP_ROOT)
            return nullptr;
        fn = fn->parent;
        if (!fn)
            return nullptr;
        if (fn->fn_flags & FN_ROUTES)
            return fn;
    }
}

fib6_node *fib6_locate(fib6_node *root, const in6_addr *addr, int plen, const in6_addr *, int, bool exact_match)
{
    // The deepest route-bearing node passed on the way, which is the answer when exact_match is
    // off: with covering routes at 32 and 48 bits and no node for the 64 bits asked for, it is the
    // 48-bit one.
    fib6_node *prev = nullptr;
    for (fib6_node *fn = root; fn;) {
        fib6_info *leaf = fn->leaf;
        if (!leaf) {
            // A node being changed: it holds no key to compare.
            if (plen <= fn->fn_bit)
                break;
        } else {
            if (plen < fn->fn_bit || !ipv6_prefix_equal(&leaf->fib6_dst.addr, addr, fn->fn_bit))
                break;
            // A node of the very length asked for settles the search even without exact_match: if
            // it has no routes, the result is null and not the shorter prefix in prev.
            if (plen == fn->fn_bit)
                return (fn->fn_flags & FN_ROUTES) ? fn : nullptr;
            if (fn->fn_flags & FN_ROUTES)
                prev = fn;
        }
        fn = addr_bit_set(addr, fn->fn_bit) ? fn->right : fn->left;
    }
    if (exact_match)
        return nullptr;
    return prev && (prev->fn_flags & FN_ROUTES) ? prev : nullptr;
}

// ---- insertion -----------------------------------------------------------------------------------

// The node for the prefix, made when it does not exist (with an intermediate node where the new
// prefix branches off an existing one), or an error pointer.
static fib6_node *fib6_add_1(net *net, fib6_table *, fib6_node *root, const in6_addr *addr, int plen,
                             bool allow_create, bool replace_required, netlink_extack *extack)
{
    fib6_node *fn = root, *pn = nullptr, *in, *ln;
    bool dir = false;
    fib6_info *leaf = nullptr;

    // Goes down as long as the node's prefix is a shorter part of the new one. Running out of
    // nodes puts the new one below pn on side dir; a longer or different node puts it above fn.
    // The root, at bit 0, matches every address, so pn and dir are set before either case arises.
    do {
        leaf = fn->leaf;
        if (plen < fn->fn_bit || (leaf && !ipv6_prefix_equal(&leaf->fib6_dst.addr, addr, fn->fn_bit)))
            goto insert_above;
        if (plen == fn->fn_bit) {
            if (!(fn->fn_flags & FN_ROUTES)) {
                // An intermediate node gets routes: its key reference goes.
                fn->leaf = nullptr;
                fib6_info_release(leaf);
            } else if ((fn->fn_flags & FN_TOP_ROOT) && leaf == net->ipv6.fib6_null_entry) {
                // The root has its null route without a reference, so there is nothing to release.
                fn->leaf = nullptr;
            }
            return fn;
        }
        dir = addr_bit_set(addr, fn->fn_bit);
        pn = fn;
        fn = dir ? fn->right : fn->left;
    } while (fn);

    // A replace request without NLM_F_CREATE fails here, since there is nothing to replace. With
    // neither flag the node is still created, after a warning.
    if (!allow_create) {
        if (replace_required) {
            nl_set_err_msg(extack, "Can not replace route - no match found");
            pr_warn("IPv6: Can't replace route, no match found\n");
            return ERR_PTR<fib6_node>(-ENOENT);
        }
        pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    }
    ln = node_alloc(net);
    if (!ln)
        return ERR_PTR<fib6_node>(-ENOMEM);
    // The fields are set before the node is linked, as a lookup may step into it at once. It has
    // no leaf and no FN_ROUTES until fib6_add_rt2node fills it.
    ln->fn_bit = u16(plen);
    ln->parent = pn;
    if (dir)
        WRITE_ONCE(pn->right, ln);
    else
        WRITE_ONCE(pn->left, ln);
    return ln;

insert_above:
    if (!allow_create) {
        if (replace_required) {
            nl_set_err_msg(extack, "Can not replace route - no match found");
            pr_warn("IPv6: Can't replace route, no match found\n");
            return ERR_PTR<fib6_node>(-ENOENT);
        }
        pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    }
    pn = fn->parent;
    {
        // The first differing bit decides the shape. Two 48-bit prefixes that part at bit 46 need
        // a node at 46 with both below it. A new 32-bit prefix that differs from the old key at
        // bit 47 covers the old node and becomes its parent.
        int bit = ipv6_addr_diff(addr, &leaf->fib6_dst.addr);
        if (plen > bit) {
            in = node_alloc(net);
            ln = node_alloc(net);
            // Both nodes are obtained before anything is linked, so a failure leaves the tree as
            // it was.
            if (!in || !ln) {
                if (in)
                    node_free_immediate(net, in);
                if (ln)
                    node_free_immediate(net, ln);
                return ERR_PTR<fib6_node>(-ENOMEM);
            }
            // The intermediate node at the first differing bit, holding a key reference.
            in->fn_bit = u16(bit);
            in->parent = pn;
            in->leaf = fn->leaf;
            fib6_info_hold(in->leaf);
            ln->fn_bit = u16(plen);
            ln->parent = in;
            // A lookup climbing from fn now passes through the intermediate node, whose own parent
            // is already set. The pointer in pn is switched last, so a lookup coming down meets
            // the old branch or the complete new one.
            fn->parent = in;
            if (addr_bit_set(addr, bit)) {
                in->right = ln;
                in->left = fn;
            } else {
                in->left = ln;
                in->right = fn;
            }
            if (dir)
                WRITE_ONCE(pn->right, in);
            else
                WRITE_ONCE(pn->left, in);
        } else {
            // The new prefix covers the node: the node goes below it.
            ln = node_alloc(net);
            if (!ln)
                return ERR_PTR<fib6_node>(-ENOMEM);
            ln->fn_bit = u16(plen);
            ln->parent = pn;
            if (addr_bit_set(&leaf->fib6_dst.addr, plen))
                ln->right = fn;
            else
                ln->left = fn;
            fn->parent = ln;
            if (dir)
                WRITE_ONCE(pn->right, ln);
            else
                WRITE_ONCE(pn->left, ln);
        }
    }
    return ln;
}

// If just one of the two routes uses a nexthop object, the other's pointer is null and they
// differ. Embedded nexthops are equal when device and gateway are.
static bool rt6_duplicate_nexthop(const fib6_info *a, const fib6_info *b)
{
    if (a->nh || b->nh)
        return a->nh == b->nh;
    const fib6_nh *na = a->fib6_nh, *nb = b->fib6_nh;
    return na->nh_common.nhc_dev == nb->nh_common.nhc_dev && fib6_nh_has_gw(na) == fib6_nh_has_gw(nb) &&
           ipv6_addr_equal(fib6_nh_gw(na), fib6_nh_gw(nb));
}

// A pending timer is left alone, so a stream of new routes does not keep pushing the collection
// back.
static void fib6_start_gc(net *net, const fib6_info *rt)
{
    if (!timer_pending(&net->ipv6.ip6_fib_timer) && (rt->fib6_flags & RTF_EXPIRES))
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + unsigned(net->ipv6.sysctl.ip6_rt_gc_interval));
}

void fib6_force_start_gc(net *net)
{
    if (!timer_pending(&net->ipv6.ip6_fib_timer))
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + unsigned(net->ipv6.sysctl.ip6_rt_gc_interval));
}

// The list is the table's, so a route outside the tree stays off it. The unhashed test keeps a
// route from being linked twice, which would corrupt the list.
void fib6_add_gc_list(fib6_info *f6i)
{
    if (f6i->fib6_node && f6i->fib6_table && hlist_unhashed(&f6i->gc_link))
        hlist_add_head(&f6i->gc_link, &f6i->fib6_table->tb6_gc_hlist);
}

void fib6_remove_gc_list(fib6_info *f6i)
{
    if (!hlist_unhashed(&f6i->gc_link))
        hlist_del_init(&f6i->gc_link);
}


// A route is on the list for its own expiry or for exceptions that still have to age. The
// exceptions are aged first, and the route leaves if it has no expiry and nothing was counted in
// more.
void fib6_may_remove_gc_list(net *net, fib6_info *f6i)
{
    if (hlist_unhashed(&f6i->gc_link))
        return;
    fib6_gc_args gc_args = {net->ipv6.sysctl.ip6_rt_gc_interval, 0};
    rt6_age_exceptions(f6i, &gc_args, jiffies);
    if (!(f6i->fib6_flags & RTF_EXPIRES) && !gc_args.more)
        fib6_remove_gc_list(f6i);
}

// Puts rt into the node's list, sorted by metric: it finds the place, a duplicate or the route to
// replace, joins the multipath group of that metric, then announces and links. ins is the address
// of the link to change, so the head needs no case of its own. Replaced routes are unlinked here
// and left on purge_list for fib6_add to finish. The table lock must be held.
static int fib6_add_rt2node(fib6_node *fn, fib6_info *rt, nl_info *info, netlink_extack *extack,
                            list_head *purge_list)
{
    net *net = info->nl_net;
    fib6_info *leaf = fn->leaf, *iter = nullptr;
    fib6_info **ins = &fn->leaf, **fallback_ins = nullptr;
    bool rt_can_ecmp = fib6_qualify_for_ecmp(rt);
    bool found = false, notify_sibling_rr = false;
    u16 nlh_flags = info->nlh ? info->nlh->nlmsg_flags : 0;
    bool replace = info->nlh && (nlh_flags & NLM_F_REPLACE);
    // Callers without a netlink message may create a route, and neither replacement nor the
    // exclusive test applies to them.
    bool add = !info->nlh || (nlh_flags & NLM_F_CREATE);
    // These flags go into the message to user space. NLM_F_EXCL is kept if the metric had no route
    // before, and NLM_F_CREATE is added when a route is added rather than replaced.
    u16 nlflags = NLM_F_EXCL;
    int err;

    if (info->nlh && (nlh_flags & NLM_F_APPEND))
        nlflags |= NLM_F_APPEND;

    for (iter = leaf; iter; iter = iter->fib6_next) {
        if (iter->fib6_metric == rt->fib6_metric) {
            if (info->nlh && (nlh_flags & NLM_F_EXCL))
                return -EEXIST;
            nlflags &= u16(~NLM_F_EXCL);
            if (replace) {
                // A multipath-capable route first looks for one of its kind to replace, and
                // likewise the other way round. If the metric has just the other kind, the first
                // of those is remembered and used after the loop.
                if (rt_can_ecmp == fib6_qualify_for_ecmp(iter)) {
                    found = true;
                    break;
                }
                if (!fallback_ins)
                    fallback_ins = ins;
                ins = &iter->fib6_next;
                continue;
            }
            // A duplicate is not inserted. If the old route has a lifetime, it takes over the new
            // one's or becomes permanent. The result is -EEXIST in each case, so the error can
            // also mean that the existing route was refreshed.
            if (rt6_duplicate_nexthop(iter, rt)) {
                rt->fib6_nsiblings = 0;
                if (!(iter->fib6_flags & RTF_EXPIRES))
                    return -EEXIST;
                if (!(rt->fib6_flags & RTF_EXPIRES)) {
                    fib6_clean_expires(iter);
                    fib6_may_remove_gc_list(net, iter);
                } else {
                    fib6_set_expires(iter, rt->expires);
                    fib6_add_gc_list(iter);
                }
                if (!(rt->fib6_flags & (RTF_ADDRCONF | RTF_PREFIX_RT)) && (iter->nh || !fib6_nh_has_gw(iter->fib6_nh)))
                    iter->fib6_flags &= ~(RTF_ADDRCONF | RTF_PREFIX_RT);
                if (u32 mtu = fib6_metric_get(rt, RTAX_MTU))
                    fib6_metric_set(iter, RTAX_MTU, mtu);
                return -EEXIST;
            }
            // Counts the members already there: in a group of two, the third gets 2, and the two
            // others are raised to 2 below. In replace mode this line is not reached and the count
            // stays as it came.
            if (rt_can_ecmp && fib6_qualify_for_ecmp(iter))
                rt->fib6_nsiblings++;
        }
        if (iter->fib6_metric > rt->fib6_metric)
            break;
        ins = &iter->fib6_next;
    }

    if (fallback_ins && !found) {
        // A route of that metric but of the other multipath kind is the one replaced.
        ins = fallback_ins;
        iter = *ins;
        found = true;
    }

    if (ins == &fn->leaf)
        fn->rr_ptr = nullptr;

    fib6_info *last_sibling = nullptr;
    if (rt->fib6_nsiblings) {
        fib6_info *sibling = leaf;
        while (sibling) {
            if (sibling->fib6_metric == rt->fib6_metric && fib6_qualify_for_ecmp(sibling)) {
                // rt joins at the end of the ring, seen from the first member in the list. Ring
                // order thus equals list order, and fib6_clean_node and fib6_dump_node rely on
                // that when they jump to the last sibling to pass a group.
                list_add_tail(&rt->fib6_siblings, &sibling->fib6_siblings);
                break;
            }
            sibling = sibling->fib6_next;
        }
        notify_sibling_rr = sibling && sibling == leaf;
        unsigned int count = 0;
        for (fib6_info *s : list_entries_safe(&rt->fib6_siblings, &fib6_info::fib6_siblings)) {
            // The loop visits the other members and not rt, whose count is already right;
            // afterwards they must all agree.
            s->fib6_nsiblings++;
            WARN_ON(s->fib6_nsiblings != rt->fib6_nsiblings);
            count++;
            last_sibling = s;
        }
        WARN_ON(count != rt->fib6_nsiblings);
        rt6_multipath_rebalance(last_sibling);
    }

    if (!replace || !found) {
        // The node is there but has no route of this metric; without NLM_F_CREATE that is an
        // error.
        if (replace && !add) {
            pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
            return -ENOENT;
        }
        if (!add)
            pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
        nlflags |= NLM_F_CREATE;
        // Listeners follow just the first route or group of a node, so they hear of rt if it
        // becomes the head or joins the group there. They are asked before rt is linked, so a
        // refusal can still stop the insertion.
        if (!info->skip_notify_kernel && (notify_sibling_rr || ins == &fn->leaf)) {
            unsigned long ev = notify_sibling_rr ? FIB_EVENT_ENTRY_APPEND : FIB_EVENT_ENTRY_REPLACE;
            err = call_fib6_entry_notifiers(net, ev, rt, extack);
            if (err) {
                if (!rt->fib6_nsiblings)
                    return err;
                // Undoes the joining: the others get their old counts back, rt leaves the ring and
                // the group is rebalanced. rt is not in the node's list yet, so that needs no
                // undoing.
                fib6_info *next_sibling = nullptr;
                for (fib6_info *s : list_entries_safe(&rt->fib6_siblings, &fib6_info::fib6_siblings)) {
                    s->fib6_nsiblings--;
                    next_sibling = s;
                }
                rt->fib6_nsiblings = 0;
                list_del_init(&rt->fib6_siblings);
                rt6_multipath_rebalance(next_sibling);
                return err;
            }
        }
        // The next pointer and the node are set before the one store that shows rt to lookups. The
        // reference taken here is the tree's; fib6_del_route releases it, or fib6_add if the route
        // is replaced later.
        rt->fib6_next = *ins;
        fib6_info_hold(rt);
        rt->fib6_node = fn;
        WRITE_ONCE(*ins, rt);
        if (!info->skip_notify)
            inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
        net->ipv6.rt6_stats->fib_rt_entries++;
        if (!(fn->fn_flags & FN_ROUTES)) {
            net->ipv6.rt6_stats->fib_route_nodes++;
            fn->fn_flags |= FN_ROUTES;
        }
        return 0;
    }

    // Replace the route found.
    if (!info->skip_notify_kernel && ins == &fn->leaf) {
        err = call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, rt, extack);
        if (err)
            return err;
    }
    fib6_info_hold(rt);
    rt->fib6_node = fn;
    // rt points past iter and takes its place. iter keeps its next pointer, so a lookup standing
    // on it still reaches the routes behind it. The number of entries does not change, one having
    // gone for one that came.
    rt->fib6_next = iter->fib6_next;
    WRITE_ONCE(*ins, rt);
    if (!info->skip_notify)
        inet6_rt_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
    if (!(fn->fn_flags & FN_ROUTES)) {
        net->ipv6.rt6_stats->fib_route_nodes++;
        fn->fn_flags |= FN_ROUTES;
    }
    unsigned int nsiblings = iter->fib6_nsiblings;
    iter->fib6_node = nullptr;
    list_add(&iter->purge_link, purge_list);
    if (fn->rr_ptr == iter)
        fn->rr_ptr = nullptr;
    // Replacing one member replaces the group: with three paths nsiblings is 2, rt stands in for
    // the first and the loop unlinks the two others. Routes of this metric that are not
    // multipath-capable are stepped over and stay.
    if (nsiblings) {
        // The rest of the replaced group goes too.
        ins = &rt->fib6_next;
        iter = *ins;
        unsigned int removed = 0;
        while (iter) {
            if (iter->fib6_metric > rt->fib6_metric)
                break;
            if (fib6_qualify_for_ecmp(iter)) {
                *ins = iter->fib6_next;
                iter->fib6_node = nullptr;
                list_add(&iter->purge_link, purge_list);
                if (fn->rr_ptr == iter)
                    fn->rr_ptr = nullptr;
                removed++;
                net->ipv6.rt6_stats->fib_rt_entries--;
            } else {
                ins = &iter->fib6_next;
            }
            iter = *ins;
        }
        WARN_ON(removed != nsiblings);
    }
    return 0;
}

static fib6_node *fib6_repair_tree(net *net, fib6_table *table, fib6_node *fn);

// The key route of a node without routes of its own: one of a child's.
static fib6_info *fib6_find_prefix(net *net, fib6_table *, fib6_node *fn)
{
    if (fn->fn_flags & FN_ROOT)
        return net->ipv6.fib6_null_entry;
    // Routes further down share this node's leading bits, so either child's leaf can serve. No
    // reference is taken here; callers that store the result take one.
    if (fn->left && fn->left->leaf)
        return fn->left->leaf;
    if (fn->right && fn->right->leaf)
        return fn->right->leaf;
    return nullptr;
}

static void fib6_drop_pcpu_from(fib6_info *f6i)
{
    // Only an embedded nexthop keeps a per-processor copy in this build.
    if (f6i->nh)
        return;
    rt6_info *pcpu_rt = f6i->fib6_nh->rt6i_pcpu;
    // The exchange yields the pointer to one party alone, so the reference behind it is released
    // once even if another clears it at the same time.
    if (pcpu_rt && READ_ONCE(pcpu_rt->from) == f6i) {
        fib6_info *from = xchg(&pcpu_rt->from, static_cast<fib6_info *>(nullptr));
        fib6_info_release(from);
    }
}

// Detaches a route that has left its node's list from what else points at it: clones, the list of
// its nexthop object, keys of intermediate nodes and the garbage collection list. The climb for
// keys begins at fn and ends above the root.
static void fib6_purge_rt(fib6_info *rt, fib6_node *fn, net *net)
{
    fib6_table *table = rt->fib6_table;
    rt->fib6_destroying = 1;
    // The route's clones leave with it.
    rt6_flush_exceptions(rt);
    fib6_drop_pcpu_from(rt);
    if (rt->nh)
        list_del_init(&rt->fib6_siblings);
    // A count of 1 is the tree's own reference, which the caller releases afterwards; no node can
    // then be using the route as its key, and the climb is skipped.
    if (refcount_read(&rt->fib6_ref) != 1) {
        // Still referenced: it may be a key of ancestors without routes; give them another.
        while (fn) {
            if (!(fn->fn_flags & FN_ROUTES) && fn->leaf == rt) {
                fib6_info *new_leaf = fib6_find_prefix(net, table, fn);
                if (!new_leaf) {
                    WARN_ON(1);
                    new_leaf = net->ipv6.fib6_null_entry;
                }
                fib6_info_hold(new_leaf);
                fn->leaf = new_leaf;
                fib6_info_release(rt);
            }
            fn = fn->parent;
        }
    }
    fib6_clean_expires(rt);
    fib6_remove_gc_list(rt);
}

// Works in a fixed order: node, route, clean-up of what was replaced, serial numbers, garbage
// collection. The table lock must be held. The caller keeps its own reference to rt whether the
// call succeeds or not.
int fib6_add(fib6_node *root, fib6_info *rt, nl_info *info, netlink_extack *extack)
{
    net *net = info->nl_net;
    fib6_table *table = rt->fib6_table;
    bool allow_create = true, replace_required = false;
    LIST_HEAD(purge_list);
    fib6_node *fn;
    int err = -ENOMEM;

    if (info->nlh) {
        u16 f = info->nlh->nlmsg_flags;
        if (!(f & (NLM_F_CREATE | NLM_F_REPLACE)))
            pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
        allow_create = f & NLM_F_CREATE;
        replace_required = f & NLM_F_REPLACE;
    }

    fn = fib6_add_1(net, table, root, &rt->fib6_dst.addr, rt->fib6_dst.plen, allow_create, replace_required, extack);
    if (IS_ERR(fn)) {
        err = int(PTR_ERR(fn));
        fn = nullptr;
        goto out;
    }

    // The object may have died since the request looked it up; a route linked to it now would hang
    // on a dead object's list.
    if (rt->nh && READ_ONCE(rt->nh->dead)) {
        nl_set_err_msg(extack, "Nexthop has been deleted");
        err = -EINVAL;
    } else {
        err = fib6_add_rt2node(fn, rt, info, extack, &purge_list);
        if (!err && rt->nh)
            list_add(&rt->fib6_siblings, &rt->nh->f6i_list);
    }

    if (!err) {
        for (fib6_info *iter : list_entries_safe(&purge_list, &fib6_info::purge_link)) {
            // The new route is in place, so the old ones can be cleaned up. The release gives back
            // the tree's reference, which fib6_add_rt2node left standing.
            list_del_init(&iter->purge_link);
            fib6_purge_rt(iter, fn, net);
            fib6_info_release(iter);
        }
        __fib6_update_sernum_upto_root(rt, fib6_new_sernum(net));
        if (rt->fib6_flags & RTF_EXPIRES)
            fib6_add_gc_list(rt);
        fib6_start_gc(net, rt);
    }

out:
    // fn is null if fib6_add_1 failed. Otherwise a node without FN_ROUTES is either new or an
    // intermediate one that lost its key, and the repair removes it or gives it another key.
    if (err && fn) {
        // A node left without routes goes again; the top root gets the null route back.
        if (!(fn->fn_flags & (FN_ROUTES | FN_ROOT)))
            fib6_repair_tree(net, table, fn);
        else if ((fn->fn_flags & FN_TOP_ROOT) && !fn->leaf)
            fn->leaf = net->ipv6.fib6_null_entry;
    }
    return err;
}

// ---- deletion ------------------------------------------------------------------------------------

static fib6_node *fib6_repair_tree(net *net, fib6_table *table, fib6_node *fn)
{
    if (fn->fn_flags & FN_TOP_ROOT) {
        fn->leaf = net->ipv6.fib6_null_entry;
        return fn;
    }
    // Works upwards from an emptied node. With two children it is still needed and gets a new key;
    // with one, the child takes its place; with none it just goes. The parent may then be
    // superfluous as well, so the loop goes on there until a node has routes. The root has
    // FN_ROUTES from the start and ends it.
    for (;;) {
        fib6_node *fn_r = fn->right, *fn_l = fn->left, *pn = fn->parent;
        fib6_info *pn_leaf = pn->leaf;
        WARN_ON(fn->fn_flags & FN_ROUTES);
        WARN_ON(fn->fn_flags & FN_TOP_ROOT);
        WARN_ON(fn->leaf);

        int children = 0;
        fib6_node *child = nullptr;
        if (fn_r) {
            child = fn_r;
            children |= 1;
        }
        if (fn_l) {
            child = fn_l;
            children |= 2;
        }
        if (children == 3) {
            fib6_info *new_leaf = fib6_find_prefix(net, table, fn);
            if (!new_leaf) {
                WARN_ON(1);
                new_leaf = net->ipv6.fib6_null_entry;
            }
            fib6_info_hold(new_leaf);
            fn->leaf = new_leaf;
            return pn;
        }

        if (pn->right == fn)
            WRITE_ONCE(pn->right, child);
        else if (pn->left == fn)
            WRITE_ONCE(pn->left, child);
        else
            WARN_ON(1);
        if (child)
            child->parent = pn;

        read_lock(&net->ipv6.fib6_walker_lock);
        // Paused walkers hold no reference to their node and have to be moved off it before it is
        // freed.
        for (fib6_walker *w : list_entries(&net->ipv6.fib6_walkers, &fib6_walker::lh)) {
            if (w->node != fn)
                continue;
            if (!child) {
                // FWS_R fits both sides. If the node was a left child, the right one is next; if
                // it was the right child, that pointer is now null and the walk falls through to
                // the parent's own routes.
                w->node = pn;
                w->state = FWS_R;
            } else {
                w->node = child;
                // Whether the child was already visited depends on its side, and the test relies
                // on the states being ordered L, R, C, U. A left child is done once the state has
                // reached FWS_R, a right one once it has reached FWS_C. A finished child is
                // entered at FWS_U to go straight up, the other at FWS_L.
                if (children & 2)
                    w->state = w->state >= FWS_R ? FWS_U : FWS_L;
                else
                    w->state = w->state >= FWS_C ? FWS_U : FWS_L;
            }
        }
        read_unlock(&net->ipv6.fib6_walker_lock);

        node_free(net, fn);
        if (pn->fn_flags & FN_ROUTES)
            return pn;
        // The parent is an intermediate node. It gives up its key for the next round, which picks
        // a new one if two children remain.
        pn->leaf = nullptr;
        fib6_info_release(pn_leaf);
        fn = pn;
    }
}

// Unlinks *rtp and corrects what depended on it: the group, walkers, tree shape, keys and
// listeners. The next pointer of rt is kept for lookups still standing on it. The last step drops
// the tree's reference, so rt may be gone afterwards unless the caller has its own. The table lock
// must be held.
static void fib6_del_route(fib6_table *table, fib6_node *fn, fib6_info **rtp, nl_info *info)
{
    net *net = info->nl_net;
    fib6_info *leaf = fn->leaf, *rt = *rtp, *replace_rt = nullptr;
    bool notify_del = false;

    // Settled before the unlinking, while the position is known. A lone route that is the only one
    // in its node is announced as deleted; with others behind it, as replaced by the next. One
    // further back is not announced, since listeners follow the head alone.
    if (!rt->fib6_nsiblings && rt == leaf) {
        if (rt->fib6_next)
            replace_rt = rt->fib6_next;
        else
            notify_del = true;
    }

    WRITE_ONCE(*rtp, rt->fib6_next);
    rt->fib6_node = nullptr;
    net->ipv6.rt6_stats->fib_rt_entries--;
    net->ipv6.rt6_stats->fib_discarded_routes++;
    if (fn->rr_ptr == rt)
        fn->rr_ptr = nullptr;

    // A member's removal is announced if its group heads the node. leaf was read before the
    // unlinking, so the test also holds when rt itself was first.
    if (rt->fib6_nsiblings) {
        if (rt->fib6_metric == leaf->fib6_metric && fib6_qualify_for_ecmp(leaf))
            notify_del = true;
        fib6_info *next_sibling = nullptr;
        for (fib6_info *s : list_entries_safe(&rt->fib6_siblings, &fib6_info::fib6_siblings)) {
            s->fib6_nsiblings--;
            next_sibling = s;
        }
        rt->fib6_nsiblings = 0;
        list_del_init(&rt->fib6_siblings);
        rt6_multipath_rebalance(next_sibling);
    }

    // Walkers at this route go on with the next one.
    read_lock(&net->ipv6.fib6_walker_lock);
    for (fib6_walker *w : list_entries(&net->ipv6.fib6_walkers, &fib6_walker::lh)) {
        // fib6_clean_node depends on this: it sets w->leaf to the route it deletes and continues
        // with what it finds there afterwards.
        if (w->state == FWS_C && w->leaf == rt) {
            w->leaf = rt->fib6_next;
            if (!w->leaf)
                w->state = FWS_U;
        }
    }
    read_unlock(&net->ipv6.fib6_walker_lock);

    if (!fn->leaf) {
        // The top root keeps FN_ROUTES even when empty, which is what stops the climb in
        // fib6_repair_tree. Other nodes lose the flag first, because the repair expects a node
        // without routes.
        if (!(fn->fn_flags & FN_TOP_ROOT)) {
            fn->fn_flags &= u16(~FN_ROUTES);
            net->ipv6.rt6_stats->fib_route_nodes--;
        }
        fn = fib6_repair_tree(net, table, fn);
    }

    // Done after the repair, so that new keys are looked for in the final tree, starting at the
    // node the repair returned.
    fib6_purge_rt(rt, fn, net);

    if (!info->skip_notify_kernel) {
        if (notify_del)
            call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, nullptr);
        else if (replace_rt)
            call_fib6_entry_notifiers_replace(net, replace_rt);
    }
    if (!info->skip_notify)
        inet6_rt_notify(RTM_DELROUTE, rt, info, 0);
    fib6_info_release(rt);
}

// The null route belongs to the root and is not deleted, and a route without a node has already
// left the tree; both give -ENOENT. The node's list is searched because the link pointing at rt
// has to be changed.
int fib6_del(fib6_info *rt, nl_info *info)
{
    net *net = info->nl_net;
    if (rt == net->ipv6.fib6_null_entry)
        return -ENOENT;
    fib6_node *fn = rt->fib6_node;
    if (!fn)
        return -ENOENT;
    WARN_ON(!(fn->fn_flags & FN_ROUTES));
    for (fib6_info **rtp = &fn->leaf; *rtp; rtp = &(*rtp)->fib6_next) {
        if (*rtp == rt) {
            fib6_del_route(rt->fib6_table, fn, rtp, info);
            return 0;
        }
    }
    return -ENOENT;
}

// ---- walks -----------------------------------------------------------------------------------------

int fib6_walk_continue(fib6_walker *w)
{
    // A depth-first walk kept as a state, so it can stop at a route and resume in a later call:
    // left subtree, right subtree, the node's own routes, then up. A nonzero result of w->func is
    // returned at once and the position is kept; 0 means the walk has ended. Deletions may change
    // node, state and leaf, so they are read afresh in each turn.
    for (;;) {
        fib6_node *fn = w->node;
        if (!fn)
            return 0;
        switch (w->state) {
        case FWS_L:
            if (fn->left) {
                w->node = fn->left;
                w->state = FWS_L;
                continue;
            }
            w->state = FWS_R;
            fallthrough;
        case FWS_R:
            if (fn->right) {
                w->node = fn->right;
                w->state = FWS_L;
                continue;
            }
            w->state = FWS_C;
            w->leaf = fn->leaf;
            fallthrough;
        case FWS_C:
            if (w->leaf && (fn->fn_flags & FN_ROUTES)) {
                // skip counts nodes, not routes: the whole node is passed over.
                if (w->skip) {
                    w->skip--;
                } else {
                    int err = w->func(w);
                    if (err)
                        return err;
                    // The state is still FWS_C, so w->func is called again for this node until the
                    // leaf is null. A function that returns 0 must therefore move or clear
                    // w->leaf, or the walk does not end.
                    w->count++;
                    continue;
                }
            }
            w->state = FWS_U;
            fallthrough;
        case FWS_U: {
            if (fn == w->root)
                return 0;
            fib6_node *pn = fn->parent;
            w->node = pn;
            // Coming up from the left leads to the right child; coming up from the right leads to
            // the parent's own routes.
            if (pn->left == fn) {
                w->state = FWS_R;
                continue;
            }
            if (pn->right == fn) {
                w->state = FWS_C;
                w->leaf = pn->leaf;
                continue;
            }
            WARN_ON(1);
            return 0;
        }
        }
    }
}

// Links the walker before the first step, so that deletions made during the walk can adjust it.
// After a positive result it stays linked, and whoever continues the walk has to unlink it at the
// end.
int fib6_walk(net *net, fib6_walker *w)
{
    w->state = FWS_L;
    w->node = w->root;
    WARN_ON(!(w->root->fn_flags & FN_TOP_ROOT));
    fib6_walker_link(net, w);
    int res = fib6_walk_continue(w);
    if (res <= 0)
        fib6_walker_unlink(net, w);
    return res;
}

// Wraps a walker, from which fib6_clean_node gets back here by container_of. func returns 0 to
// keep a route, -1 to delete it and -2 to pass over its whole multipath group. A null func just
// stamps sernum, and a sernum of 0 stamps nothing.
struct fib6_cleaner {
    fib6_walker w;
    struct net *net;
    int (*func)(fib6_info *, void *arg);
    int sernum;
    void *arg;
    bool skip_notify;
};

static int fib6_clean_node(fib6_walker *w)
{
    fib6_cleaner *c = container_of(w, fib6_cleaner, w);
    nl_info info = {};
    info.nl_net = c->net;
    info.skip_notify = c->skip_notify;

    if (c->sernum && w->node->fn_sernum != c->sernum)
        WRITE_ONCE(w->node->fn_sernum, c->sernum);
    if (!c->func) {
        WARN_ON_ONCE(c->sernum == 0);
        w->leaf = nullptr;
        return 0;
    }
    fib6_info *rt;
    for (rt = w->leaf; rt; rt = rt->fib6_next) {
        int res = c->func(rt, c->arg);
        if (res == -1) {
            // The deletion moves w->leaf on to the next route, so returning 0 brings the walk back
            // here for the rest of the node. The loop cannot go on from rt, which may have lost
            // its last reference.
            w->leaf = rt;
            if (!fib6_del(rt, &info))
                return 0;
            continue;
        }
        if (res == -2) {
            if (WARN_ON(!rt->fib6_nsiblings))
                continue;
            // The last sibling is also the group's last route in the list, so the loop's own step
            // lands behind the group.
            rt = list_last_entry(&rt->fib6_siblings, &fib6_info::fib6_siblings);
            continue;
        }
        WARN_ON(res != 0);
    }
    w->leaf = nullptr;
    return 0;
}

static void fib6_clean_tree(net *net, fib6_node *root, int (*func)(fib6_info *, void *), int sernum, void *arg,
                            bool skip_notify)
{
    fib6_cleaner c = {};
    c.w.root = root;
    c.w.func = fib6_clean_node;
    c.net = net;
    c.func = func;
    c.sernum = sernum;
    c.arg = arg;
    c.skip_notify = skip_notify;
    fib6_walk(net, &c.w);
}

// func runs under the table's spinlock with bottom halves off, so it must not sleep.
static void __fib6_clean_all(net *net, int (*func)(fib6_info *, void *), int sernum, void *arg, bool skip_notify)
{
    fib6_table *table = net->ipv6.fib6_main_tbl;
    rcu_read_lock();
    spin_lock_bh(&table->tb6_lock);
    fib6_clean_tree(net, &table->tb6_root, func, sernum, arg, skip_notify);
    spin_unlock_bh(&table->tb6_lock);
    rcu_read_unlock();
}

void fib6_clean_all(net *net, int (*func)(fib6_info *, void *), void *arg)
{
    __fib6_clean_all(net, func, 0, arg, false);
}

// Leaves out just the messages to user space; listeners in the kernel still hear of the deletions.
void fib6_clean_all_skip_notify(net *net, int (*func)(fib6_info *, void *), void *arg)
{
    __fib6_clean_all(net, func, 0, arg, true);
}

// Removes no route: with a null func the walk gives the route-bearing nodes a new serial number,
// so that routes cached from them are looked up again.
void fib6_flush_trees(net *net) { __fib6_clean_all(net, nullptr, fib6_new_sernum(net), nullptr, false); }

// ---- the FIB notifier replay -----------------------------------------------------------------------

struct fib6_dump_arg {
    struct net *net;
    notifier_block *nb;
    netlink_extack *extack;
};

static int fib6_rt_dump(fib6_info *rt, fib6_dump_arg *arg)
{
    if (rt == arg->net->ipv6.fib6_null_entry)
        return 0;
    if (rt->fib6_nsiblings)
        return call_fib6_multipath_entry_notifier(arg->nb, FIB_EVENT_ENTRY_REPLACE, rt, rt->fib6_nsiblings,
                                                  arg->extack);
    return call_fib6_entry_notifier(arg->nb, FIB_EVENT_ENTRY_REPLACE, rt, arg->extack);
}

// Reports the first route or group and leaves the node by clearing the leaf, in line with the live
// events, which also concern the head of a node.
static int fib6_node_dump(fib6_walker *w)
{
    int err = fib6_rt_dump(w->leaf, static_cast<fib6_dump_arg *>(w->args));
    w->leaf = nullptr;
    return err;
}

// The table lock is held for the whole replay, so the listener sees one consistent state and must
// not sleep.
int fib6_tables_dump(net *net, notifier_block *nb, netlink_extack *extack)
{
    auto *w = static_cast<fib6_walker *>(kzalloc(sizeof(fib6_walker), GFP_ATOMIC));
    if (!w)
        return -ENOMEM;
    fib6_dump_arg arg = {net, nb, extack};
    w->func = fib6_node_dump;
    w->args = &arg;
    fib6_table *tb = net->ipv6.fib6_main_tbl;
    w->root = &tb->tb6_root;
    rcu_read_lock();
    spin_lock_bh(&tb->tb6_lock);
    int err = fib6_walk(net, w);
    spin_unlock_bh(&tb->tb6_lock);
    rcu_read_unlock();
    kfree(w);
    // A walk paused by a listener is no replay.
    return err > 0 ? -EINVAL : err;
}

// ---- garbage collection ----------------------------------------------------------------------------

static void fib6_gc_table(net *net, fib6_table *tb6, fib6_gc_args *gc_args)
{
    unsigned long now = jiffies;
    // The safe form of the loop is needed because fib6_del and fib6_remove_gc_list take the
    // current route off this very list.
    for (fib6_info *rt : hlist_entries_safe(&tb6->tb6_gc_hlist, &fib6_info::gc_link)) {
        if ((rt->fib6_flags & RTF_EXPIRES) && rt->expires) {
            if (time_after(now, rt->expires)) {
                nl_info info = {};
                info.nl_net = net;
                fib6_del(rt, &info);
                continue;
            }
            // A route that has yet to expire is work left over, which makes fib6_run_gc arm the
            // timer again.
            gc_args->more++;
        }
        // If ageing leaves the count unchanged, no exceptions remain to wait for, and a route
        // without an expiry of its own can leave the list.
        int before = gc_args->more;
        rt6_age_exceptions(rt, gc_args, now);
        if ((!(rt->fib6_flags & RTF_EXPIRES) || !rt->expires) && gc_args->more == before)
            fib6_remove_gc_list(rt);
    }
}

// An expires of 0, as passed by the timer, stands for the configured interval.
void fib6_run_gc(unsigned long expires, net *net, bool)
{
    // On one processor the collection lock is always free: forced or not, the collection runs.
    spin_lock_bh(&net->ipv6.fib6_gc_lock);
    fib6_gc_args gc_args = {expires ? int(expires) : net->ipv6.sysctl.ip6_rt_gc_interval, 0};
    fib6_table *tb = net->ipv6.fib6_main_tbl;
    rcu_read_lock();
    spin_lock_bh(&tb->tb6_lock);
    fib6_gc_table(net, tb, &gc_args);
    spin_unlock_bh(&tb->tb6_lock);
    rcu_read_unlock();

    unsigned long now = jiffies;
    net->ipv6.ip6_rt_last_gc = now;
    // The timer is armed again as long as something is left to age. Rounding to a whole second
    // lets it share a wakeup with other timers.
    if (gc_args.more)
        mod_timer(&net->ipv6.ip6_fib_timer, round_jiffies(now + unsigned(net->ipv6.sysctl.ip6_rt_gc_interval)));
    else
        timer_delete(&net->ipv6.ip6_fib_timer);
    spin_unlock_bh(&net->ipv6.fib6_gc_lock);
}

static void fib6_gc_timer_cb(timer_list *t)
{
    struct net *n = container_of(t, struct net, ipv6.ip6_fib_timer);
    fib6_run_gc(0, n, true);
}

// ---- /proc/net/ipv6_route --------------------------------------------------------------------------

struct ipv6_route_iter {
    fib6_walker w;
    // Counts the routes to pass over before the first one of a read, unlike w.skip, which counts
    // nodes.
    loff_t skip;
    fib6_table *tbl;
    int sernum;
};

static net *ipv6_route_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }

static void put_hex_addr(seq_file *seq, const in6_addr *a)
{
    for (int i = 0; i < 16; i++)
        seq_printf(seq, "%02x", unsigned(a->s6_addr[i]));
}

static int ipv6_route_native_seq_show(seq_file *seq, void *v)
{
    auto *rt = static_cast<fib6_info *>(v);
    auto *iter = static_cast<ipv6_route_iter *>(seq->private_);
    const fib_nh_common *nhc = nullptr;
    if (rt->nh) {
        unsigned int paths = nexthop_num_path(rt->nh);
        // The line has room for one path, so the first of the wanted family is shown. If there is
        // none, the gateway is printed as zeros and the device name is empty.
        for (unsigned int i = 0; i < paths; i++) {
            fib_nh_common *c = nexthop_fib_nhc(rt->nh, int(i));
            if (c && c->nhc_family == 10) {
                nhc = c;
                break;
            }
        }
    } else {
        nhc = &rt->fib6_nh->nh_common;
    }
    u32 flags = rt->fib6_flags;
    put_hex_addr(seq, &rt->fib6_dst.addr);
    seq_printf(seq, " %02x ", unsigned(rt->fib6_dst.plen));
    seq_puts(seq, "00000000000000000000000000000000 00 ");
    if (nhc && nhc->nhc_gw_family) {
        flags |= RTF_GATEWAY;
        put_hex_addr(seq, reinterpret_cast<const in6_addr *>(nhc->nhc_gw.ipv6));
    } else {
        seq_puts(seq, "00000000000000000000000000000000");
    }
    const net_device *dev = nhc ? nhc->nhc_dev : nullptr;
    seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->fib6_metric, unsigned(refcount_read(&rt->fib6_ref)), 0u,
               flags, dev ? dev->name : "");
    // Makes the walk leave this node when it resumes. The node's other routes are reached through
    // fib6_next in ipv6_route_native_seq_next.
    iter->w.leaf = nullptr;
    return 0;
}

// Stops the walk at the first route to show. For position 3 and nodes of two routes each, the
// first node uses up 2 and returns 0. In the second the leaf moves on once, skip reaches 0 and the
// walk stops at that node's second route, number 3 counted from 0.
static int ipv6_route_yield(fib6_walker *w)
{
    auto *iter = static_cast<ipv6_route_iter *>(w->args);
    if (!iter->skip)
        return 1;
    do {
        iter->w.leaf = iter->w.leaf->fib6_next;
        iter->skip--;
        if (!iter->skip && iter->w.leaf)
            return 1;
    } while (iter->w.leaf);
    return 0;
}

static void ipv6_route_seq_setup_walk(ipv6_route_iter *iter, net *net)
{
    iter->w = {};
    iter->w.func = ipv6_route_yield;
    iter->w.root = &iter->tbl->tb6_root;
    iter->w.state = FWS_L;
    iter->w.node = iter->w.root;
    iter->w.args = iter;
    iter->sernum = READ_ONCE(iter->w.root->fn_sernum);
    INIT_LIST_HEAD(&iter->w.lh);
    fib6_walker_link(net, &iter->w);
}

static void ipv6_route_check_sernum(ipv6_route_iter *iter)
{
    int sernum = READ_ONCE(iter->w.root->fn_sernum);
    if (iter->sernum != sernum) {
        // The tree changed: start again from the root, skipping what was delivered.
        iter->sernum = sernum;
        iter->w.state = FWS_L;
        iter->w.node = iter->w.root;
        WARN_ON(iter->w.skip);
        iter->w.skip = iter->w.count;
    }
}

// Within a node the next route is taken from v. At the end of the list, or at the start of a read
// when v is null, the tree walk is resumed. The table lock covers that step alone; between calls
// the walker stays linked, so deletions can move it.
static void *ipv6_route_native_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = static_cast<ipv6_route_iter *>(seq->private_);
    net *net = ipv6_route_net(seq);
    ++*pos;
    if (!v)
        goto iter_table;
    if (fib6_info *n = static_cast<fib6_info *>(v)->fib6_next)
        return n;

iter_table:
    if (!iter->tbl)
        return nullptr;
    ipv6_route_check_sernum(iter);
    spin_lock_bh(&iter->tbl->tb6_lock);
    {
        int r = fib6_walk_continue(&iter->w);
        spin_unlock_bh(&iter->tbl->tb6_lock);
        if (r > 0)
            return iter->w.leaf;
    }
    // The walk has ended or failed. Unlinking here and clearing tbl keeps
    // ipv6_route_native_seq_stop from unlinking a second time.
    fib6_walker_unlink(net, &iter->w);
    iter->w.node = nullptr;
    // One table per namespace: the walk is over.
    iter->tbl = nullptr;
    return nullptr;
}

static void *ipv6_route_native_seq_start(seq_file *seq, loff_t *pos)
{
    net *net = ipv6_route_net(seq);
    auto *iter = static_cast<ipv6_route_iter *>(seq->private_);
    rcu_read_lock();
    iter->tbl = net->ipv6.fib6_main_tbl;
    iter->skip = *pos;
    if (!iter->tbl)
        return nullptr;
    ipv6_route_seq_setup_walk(iter, net);
    // A throwaway position: the next function advances what it is given, while the file's own must
    // stay at the route being returned.
    loff_t p = 0;
    return ipv6_route_native_seq_next(seq, nullptr, &p);
}

static bool ipv6_route_iter_active(const ipv6_route_iter *iter)
{
    const fib6_walker *w = &iter->w;
    return w->node && !(w->state == FWS_U && w->node == w->root);
}

// seq_file calls this after each start, even one that returned null, so the RCU section opened
// there is closed here in both cases.
static void ipv6_route_native_seq_stop(seq_file *seq, void *)
{
    auto *iter = static_cast<ipv6_route_iter *>(seq->private_);
    if (iter->tbl && ipv6_route_iter_active(iter))
        fib6_walker_unlink(ipv6_route_net(seq), &iter->w);
    iter->tbl = nullptr;
    rcu_read_unlock();
}

const seq_operations ipv6_route_seq_ops = {
    .start = ipv6_route_native_seq_start,
    .stop = ipv6_route_native_seq_stop,
    .next = ipv6_route_native_seq_next,
    .show = ipv6_route_native_seq_show,
};

size_t ipv6_route_iter_size() { return sizeof(ipv6_route_iter); }

// ---- the route-message dump ---------------------------------------------------------------------

// The dump's state between its passes, in the callback's argument slots.
struct fib6_dump_ctx {
    fib6_walker *w;
    struct net *net;
    int (*orig_done)(netlink_callback *cb);
    int sernum;
    // Set while the walker is linked, which obliges fib6_dump_done to unlink it before freeing it.
    u8 in_walk;
    u8 all_done;
};
static_assert(sizeof(fib6_dump_ctx) <= sizeof(netlink_callback::ctx));

static fib6_dump_ctx *dump_ctx(netlink_callback *cb) { return reinterpret_cast<fib6_dump_ctx *>(cb->ctx); }

static int fib6_dump_node(fib6_walker *w)
{
    for (fib6_info *rt = w->leaf; rt; rt = rt->fib6_next) {
        // A negative result means the route is written in full. Otherwise it is the number of
        // entries written before the message filled up, to be skipped when this route is resumed.
        int res = rt6_dump_route(rt, w->args, w->skip_in_node);
        if (res >= 0) {
            // The message is full: resume at this route.
            w->leaf = rt;
            w->skip_in_node += unsigned(res);
            return 1;
        }
        w->skip_in_node = 0;
        // A multipath route is written once for its whole group.
        if (rt->fib6_nsiblings)
            rt = list_last_entry(&rt->fib6_siblings, &fib6_info::fib6_siblings);
    }
    w->leaf = nullptr;
    return 0;
}

// Frees the walker at the end of a dump, whether it was finished or abandoned. The original
// callback is put back and then called, so its own clean-up still happens.
static int fib6_dump_done(netlink_callback *cb)
{
    fib6_dump_ctx *ctx = dump_ctx(cb);
    if (fib6_walker *w = ctx->w) {
        if (ctx->in_walk) {
            ctx->in_walk = 0;
            fib6_walker_unlink(ctx->net, w);
        }
        ctx->w = nullptr;
        kfree(w);
    }
    cb->done = ctx->orig_done;
    return cb->done ? cb->done(cb) : 0;
}

static int fib6_dump_table(fib6_table *table, netlink_callback *cb)
{
    fib6_dump_ctx *ctx = dump_ctx(cb);
    fib6_walker *w = ctx->w;
    int res;
    w->root = &table->tb6_root;
    if (!ctx->in_walk) {
        w->count = 0;
        w->skip = 0;
        w->skip_in_node = 0;
        spin_lock_bh(&table->tb6_lock);
        res = fib6_walk(ctx->net, w);
        spin_unlock_bh(&table->tb6_lock);
        if (res > 0) {
            ctx->in_walk = 1;
            ctx->sernum = READ_ONCE(table->tb6_root.fn_sernum);
        }
    } else {
        int sernum = READ_ONCE(table->tb6_root.fn_sernum);
        if (ctx->sernum != sernum) {
            // The tree changed: again from the root, skipping what was written.
            w->node = w->root;
            w->state = FWS_L;
            // count rises when a node has been finished, so those are the ones left out; a node
            // that was in progress starts over at its first route.
            w->skip = w->count;
            w->skip_in_node = 0;
            ctx->sernum = sernum;
        } else {
            // The walker stands on the node to resume. A skip left from an earlier restart would
            // make it pass that node by.
            w->skip = 0;
        }
        spin_lock_bh(&table->tb6_lock);
        res = fib6_walk_continue(w);
        spin_unlock_bh(&table->tb6_lock);
        if (res <= 0) {
            fib6_walker_unlink(ctx->net, w);
            ctx->in_walk = 0;
        }
    }
    return res;
}

int inet6_dump_fib(skbuff *skb, netlink_callback *cb)
{
    net *net = sock_net(skb->sk);
    fib6_dump_ctx *ctx = dump_ctx(cb);
    rt6_rtnl_dump_arg arg = {skb, cb, net, false, {}};
    arg.filter.dump_routes = true;
    arg.filter.dump_exceptions = true;
    const nlmsghdr *nlh = cb->nlh;
    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req(net, nlh, &arg.filter, cb);
        if (err < 0)
            return err;
    } else if (nlh->nlmsg_len >= u32(nlmsg_msg_size(int(sizeof(rtmsg))))) {
        arg.filter.flags = static_cast<const rtmsg *>(nlmsg_data(nlh))->rtm_flags & RTM_F_PREFIX;
    }
    arg.prefix_only = arg.filter.flags & RTM_F_PREFIX;

    if (!ctx->w) {
        // The walker must outlast this call, so it is on the heap. The done callback is redirected
        // along with it, so that it is freed even if the reader gives up halfway.
        auto *w = static_cast<fib6_walker *>(kzalloc(sizeof(fib6_walker), GFP_ATOMIC));
        if (!w)
            return -ENOMEM;
        w->func = fib6_dump_node;
        ctx->w = w;
        ctx->net = net;
        ctx->orig_done = cb->done;
        cb->done = fib6_dump_done;
    }
    if (ctx->all_done)
        return 0;
    // arg is on this call's stack, so the pointer has to be renewed in each pass before the walk
    // uses it.
    ctx->w->args = &arg;
    rcu_read_lock();
    // Every table id names the one routing table, so a table filter dumps it too.
    int res = fib6_dump_table(net->ipv6.fib6_main_tbl, cb);
    rcu_read_unlock();
    if (res == 0)
        ctx->all_done = 1;
    // After the last route the length is still returned; the pass that follows finds all_done, and
    // its 0 ends the dump.
    return res < 0 ? res : int(skb->len);
}

// ---- per-namespace state and start-up --------------------------------------------------------------

static int fib6_net_init(net *net)
{
    int err = fib6_notifier_init(net);
    if (err)
        return err;
    net->ipv6.sysctl.multipath_hash_fields = 0x7; // source, destination, protocol
    spin_lock_init(&net->ipv6.fib6_gc_lock);
    rwlock_init(&net->ipv6.fib6_walker_lock);
    INIT_LIST_HEAD(&net->ipv6.fib6_walkers);
    timer_setup(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, 0);

    net->ipv6.rt6_stats = static_cast<rt6_statistics *>(kzalloc(sizeof(rt6_statistics), GFP_KERNEL));
    // One chain, padded to a cache line.
    net->ipv6.fib_table_hash = static_cast<hlist_head *>(kzalloc(64, GFP_KERNEL));
    net->ipv6.fib6_main_tbl = static_cast<fib6_table *>(kzalloc(sizeof(fib6_table), GFP_KERNEL));
    // Tested together because kfree accepts null, so one path clears up whichever of the three
    // succeeded.
    if (!net->ipv6.rt6_stats || !net->ipv6.fib_table_hash || !net->ipv6.fib6_main_tbl) {
        kfree(net->ipv6.fib6_main_tbl);
        kfree(net->ipv6.fib_table_hash);
        kfree(net->ipv6.rt6_stats);
        net->ipv6.fib6_main_tbl = nullptr;
        net->ipv6.fib_table_hash = nullptr;
        net->ipv6.rt6_stats = nullptr;
        fib6_notifier_exit(net);
        return -ENOMEM;
    }
    fib6_table *tb = net->ipv6.fib6_main_tbl;
    tb->tb6_id = RT6_TABLE_MAIN;
    spin_lock_init(&tb->tb6_lock);
    // The null route fills the root until a route of length 0 arrives: fib6_add_1 takes it off,
    // and fib6_repair_tree puts it back when that route goes.
    tb->tb6_root.leaf = net->ipv6.fib6_null_entry;
    tb->tb6_root.fn_flags = FN_TOP_ROOT | FN_ROOT | FN_ROUTES;
    inet_peer_base_init(&tb->tb6_peers);
    INIT_HLIST_HEAD(&tb->tb6_gc_hlist);
    hlist_add_head(&tb->tb6_hlist, &net->ipv6.fib_table_hash[0]);
    return 0;
}

static void fib6_net_exit(net *net)
{
    // Comes first and waits for a running callback, since the collection works on the table freed
    // below.
    timer_delete_sync(&net->ipv6.ip6_fib_timer);
    fib6_table *tb = net->ipv6.fib6_main_tbl;
    if (tb) {
        hlist_del(&tb->tb6_hlist);
        inetpeer_invalidate_tree(&tb->tb6_peers);
        kfree(tb);
    }
    net->ipv6.fib6_main_tbl = nullptr;
    kfree(net->ipv6.fib_table_hash);
    net->ipv6.fib_table_hash = nullptr;
    kfree(net->ipv6.rt6_stats);
    net->ipv6.rt6_stats = nullptr;
    fib6_notifier_exit(net);
}

static constinit pernet_operations fib6_net_ops = {
    .list = {},
    .init = fib6_net_init,
    .pre_exit = nullptr,
    .exit = fib6_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// The dump runs without the RTNL, which is why inet6_dump_fib relies on RCU and the table lock.
static const rtnl_msg_handler fib6_rtnl_msg_handlers[] = {
    {nullptr, 10, RTM_GETROUTE, nullptr, inet6_dump_fib, RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
};

// The cache comes first because adding a route takes nodes from it, and the message handler last,
// when the table it dumps exists. A failure undoes the earlier steps in reverse order.
int fib6_init()
{
    fib6_node_kmem = kmem_cache_create("fib6_node", sizeof(fib6_node), 0, SLABF_HWCACHE_ALIGN, nullptr);
    if (!fib6_node_kmem)
        return -ENOMEM;
    int ret = register_pernet_subsys(&fib6_net_ops);
    if (ret)
        goto out_kmem_cache_create;
    ret = rtnl_register_many(fib6_rtnl_msg_handlers);
    if (ret)
        goto out_unregister_subsys;
    return 0;

out_unregister_subsys:
    unregister_pernet_subsys(&fib6_net_ops);
out_kmem_cache_create:
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
    return ret;
}

void fib6_gc_cleanup()
{
    unregister_pernet_subsys(&fib6_net_ops);
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
}

} // namespace vorel

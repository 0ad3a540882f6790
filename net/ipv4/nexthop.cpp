// Nexthop objects: reference-counted nexthops kept by id in a per-namespace tree, that routes
// point to instead of carrying their own gateway and device.  A single object is a gateway and
// device, a device alone, a blackhole or a forwarding-database entry; a group object lists other
// objects with weights, spread by hash slices (hash-threshold) or by buckets that move between
// members gradually (resilient).  Objects are managed with routing netlink messages and follow
// their devices.
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/net_generic.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nexthop.h>
#include <vorel/route.h>
#include <vorel/nlattr.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>
#include <uapi/vorel/if.h>

#include "fib_lookup.h"

namespace vorel {

// Builds nexthop objects from netlink requests, stores them by id, and picks a member when a route
// uses a group. A request is parsed into an nh_config, an object is built from it under RTNL, and
// insert_nexthop either links it into the tree or moves its contents into the object that already
// has the id, so pointers held by routes and groups stay good. Readers use RCU, so contents are
// replaced by pointer and objects are freed after a grace period. Members and groups are linked
// both ways, so removing a member rebuilds its groups. Listeners on the notifier chain can refuse
// creations and replacements.
constexpr unsigned NH_DEV_HASHSIZE = 256;

// Events of the nexthop notifier chain.
enum : unsigned long {
    NEXTHOP_EVENT_DEL = 0,
    // Sent both for a new object and for new contents under an existing id; listeners also get it
    // for each existing object when they register.
    NEXTHOP_EVENT_REPLACE = 1,
    // Sent before a resilient group takes new contents, so that a listener can still refuse while
    // nothing has changed.
    NEXTHOP_EVENT_RES_TABLE_PRE_REPLACE = 2,
    // Sent for one bucket at a time as it moves to another member; nh_res_bucket_migrate decides
    // what a refusal means.
    NEXTHOP_EVENT_BUCKET_REPLACE = 3,
    NEXTHOP_EVENT_HW_STATS_REPORT_DELTA = 4,
};

// What listeners get: the object's id and kind.
struct nh_notifier_info {
    net *netns;
    netlink_extack *extack;
    u32 id;
    int type; // 0 single, 1 group, 2 resilient table, 3 resilient bucket
    // During a replacement this is the temporary object that holds the new contents; its id equals
    // that of the object being replaced.
    nexthop *nh;
    // Filled in, like force below, only for bucket events (type 3); the other events leave both
    // zero.
    u16 bucket_index;
    // Set when the bucket will move even if the listener returns an error.
    bool force;
};

// State of one namespace. nexthop_net_init sets it up, and nh_pernet finds it through the id
// registered in nexthop_net_ops.
struct nh_net {
    // Ordered by id, so an in-order walk gives dumps a stable position to resume from.
    rbtree_root rb_root;
    // Holds the nh_info of single nexthops that have a device, hashed by interface index, so that
    // a device event need not walk the whole tree. Forwarding-database entries and groups are not
    // in it.
    hlist_head devhash[NH_DEV_HASHSIZE];
    // Goes up with each change of the object set; dumps compare it between parts to notice a
    // change in the middle.
    u32 seq;
    // The id handed out last by nh_find_unused_id, where the next search begins.
    u32 last_id;
    blocking_notifier_head notifier_chain;
};

static constinit unsigned int nh_net_id;
static nh_net *nh_pernet(const net *n) { return static_cast<nh_net *>(net_generic(n, nh_net_id)); }

// Skips zero on wrap-around, because rtm_dump_nexthop takes a zero prev_seq to mean that there was
// no earlier part to compare with.
static void nh_seq_inc(nh_net *nn)
{
    if (!++nn->seq)
        nn->seq = 1;
}

// Folds the higher bytes of the index into the low eight bits, so the result is 0 to 255.
// Different devices can share a slot: index 1 gives 1, and index 256 gives 256 ^ 1 = 257, masked
// to 1 as well. Walkers must therefore still compare the device.
static unsigned nh_dev_hashfn(unsigned v) { return (v ^ (v >> 8) ^ (v >> 16)) & (NH_DEV_HASHSIZE - 1); }

// ---- notifier chain ---------------------------------------------------------------------------

static int nh_notifier_result(int ret)
{
    // The stop bit only tells the chain to end early and is no part of the error, so it goes
    // before the value is decoded.
    ret &= ~notifier_stop_bit;
    // Errors are encoded as notifier_ok minus the negative errno. For -22 a listener returns
    // notifier_ok + 22, and the subtraction here gives -22 again. Values up to notifier_ok mean no
    // objection and become 0.
    return ret > notifier_ok ? notifier_ok - ret : 0;
}

// Returns 0 or the negative errno of a listener that refuses. insert_nexthop and the replace
// functions undo or stop on an error; removal ignores it, since a deletion cannot be refused.
static int call_nexthop_notifiers(net *n, unsigned long event, nexthop *nh, netlink_extack *extack)
{
    nh_net *nn = nh_pernet(n);
    // With no listener there is nothing to build or call, so the common case ends here without
    // touching the chain's lock.
    if (!READ_ONCE(nn->notifier_chain.head))
        return 0;
    nh_notifier_info info = {};
    info.netns = n;
    info.extack = extack;
    info.id = nh->id;
    info.nh = nh;
    info.type = !nh->is_group ? 0 : nh->nh_grp->resilient ? 2 : 1;
    return nh_notifier_result(blocking_notifier_call_chain(&nn->notifier_chain, event, &info));
}

// Bucket counterpart of call_nexthop_notifiers. The event always names the group, not the member,
// and the bucket index tells which slot is about to change.
static int call_nexthop_res_bucket_notifiers(net *n, nexthop *grp, u16 index, bool force, netlink_extack *extack)
{
    nh_net *nn = nh_pernet(n);
    if (!READ_ONCE(nn->notifier_chain.head))
        return 0;
    nh_notifier_info info = {};
    info.netns = n;
    info.extack = extack;
    info.id = grp->id;
    info.nh = grp;
    info.type = 3;
    info.bucket_index = index;
    info.force = force;
    return nh_notifier_result(blocking_notifier_call_chain(&nn->notifier_chain, NEXTHOP_EVENT_BUCKET_REPLACE, &info));
}

// ---- lookup and references ----------------------------------------------------------------------

nexthop *nexthop_find_by_id(net *n, u32 id)
{
    // The links are read once each because a reader under RCU may walk while a writer relinks
    // nodes. No reference is taken: the result holds good only while the caller stays under RTNL
    // or in its RCU section, and must go through nexthop_get to be kept longer.
    rbtree_node *node = READ_ONCE(nh_pernet(n)->rb_root.node);
    while (node) {
        nexthop *nh = rb_entry(node, &nexthop::rb_node);
        if (id < nh->id)
            node = READ_ONCE(node->left);
        else if (id > nh->id)
            node = READ_ONCE(node->right);
        else
            return nh;
    }
    return nullptr;
}

// Fails once the count has reached zero, so an object found in the tree while its last reference
// goes is not brought back to life. Callers have to check the result.
bool nexthop_get(nexthop *nh) { return refcount_inc_not_zero(&nh->refcnt); }

// Releases the references on the members taken in nexthop_create_group. It handles the current
// contents only; the spare's entries hold no references of their own, so the spare is simply
// freed.
static void nexthop_free_group(nexthop *nh)
{
    nh_group *nhg = nh->nh_grp;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry *nhge = &nhg->nh_entries[i];
        // Each entry must have left its member's grp_list by now, or the member would keep a
        // pointer into freed memory. remove_nexthop_group, replace_nexthop_grp and
        // nexthop_destroy_unlinked do that unlinking.
        WARN_ON(!list_empty(&nhge->nh_list));
        nexthop_put(nhge->nh);
    }
    WARN_ON(nhg->spare == nhg);
    // The table is shared by the contents and the spare, so it is freed once, through the
    // contents. After a replacement the old contents carry a null table here, because the table
    // lives on with the new ones.
    if (nhg->resilient)
        kvfree(nhg->res_table);
    kfree(nhg->spare);
    kfree(nhg);
}

static void nexthop_free_single(nexthop *nh)
{
    nh_info *nhi = nh->info;
    // Route caches go before the device reference, while the nexthop they belong to is still
    // whole.
    if (nhi->family == 2)
        fib_nhc_free_route_caches(&nhi->fib_nhc);
    if (nhi->family == 2 && nhi->fib_nhc.nhc_dev)
        netdev_put(nhi->fib_nhc.nhc_dev);
    kfree(nhi);
}

static void nexthop_free_rcu(rcu_head *head)
{
    nexthop *nh = container_of(head, nexthop, rcu);
    if (nh->is_group)
        nexthop_free_group(nh);
    else
        nexthop_free_single(nh);
    kfree(nh);
}

// Dropping the last reference does not free at once: readers that found the object under RCU may
// still be using it, so nexthop_free_rcu runs after a grace period.
void nexthop_put(nexthop *nh)
{
    if (refcount_dec_and_test(&nh->refcnt))
        call_rcu(&nh->rcu, nexthop_free_rcu);
}


bool nexthop_is_blackhole(const nexthop *nh)
{
    if (nh->is_group) {
        const nh_group *nhg = rcu_dereference(nh->nh_grp);
        // A group of two or more cannot contain a blackhole: nh_check_attr_group_rtnl and
        // replace_nexthop_single both refuse it. Only a group of one has to look at its member.
        if (nhg->num_nh > 1)
            return false;
        nh = nhg->nh_entries[0].nh;
    }
    return nh->info->reject_nh;
}

// A single object counts as one path.
unsigned int nexthop_num_path(const nexthop *nh)
{
    if (nh->is_group) {
        const nh_group *nhg = rcu_dereference(nh->nh_grp);
        if (nhg->is_multipath)
            return nhg->num_nh;
    }
    return 1;
}

fib_nh_common *nexthop_fib_nhc(nexthop *nh, int sel)
{
    if (nh->is_group) {
        nh_group *nhg = rcu_dereference(nh->nh_grp);
        // An index that does not fit the current contents falls back to the first member, as the
        // group may have shrunk since the caller picked its path.
        if (sel < 0 || sel >= nhg->num_nh)
            sel = 0;
        nh = nhg->nh_entries[sel].nh;
    }
    return &nh->info->fib_nhc;
}

// For a group it is enough that one member uses the device.
bool nexthop_uses_dev(const nexthop *nh, const net_device *dev)
{
    if (nh->is_group) {
        const nh_group *nhg = rcu_dereference(nh->nh_grp);
        for (int i = 0; i < nhg->num_nh; i++)
            if (nhg->nh_entries[i].nh->info->fib_nhc.nhc_dev == dev)
                return true;
        return false;
    }
    return nh->info->fib_nhc.nhc_dev == dev;
}

// Finds the first IPv4 member that fits the flow, in the order of the group and without regard to
// weights or hash. The index goes to sel only on success; on a null return sel is left as it was.
fib_nh_common *nexthop_lookup_nhc(nexthop *nh, const flowi4 *flp, int fib_flags, int *sel)
{
    if (nh->is_group) {
        nh_group *nhg = rcu_dereference(nh->nh_grp);
        for (int i = 0; i < nhg->num_nh; i++) {
            nh_info *nhi = nhg->nh_entries[i].nh->info;
            if (nhi->family == 2 && fib_nh_usable(&nhi->fib_nhc, flp, fib_flags)) {
                *sel = i;
                return &nhi->fib_nhc;
            }
        }
        return nullptr;
    }
    nh_info *nhi = nh->info;
    if (nhi->family != 2 || !fib_nh_usable(&nhi->fib_nhc, flp, fib_flags))
        return nullptr;
    *sel = 0;
    return &nhi->fib_nhc;
}

// ---- groups: rebalance and selection -----------------------------------------------------------

void nh_hthr_group_rebalance(nh_group *nhg)
{
    u64 total = 0, w = 0;
    for (int i = 0; i < nhg->num_nh; i++)
        total += nhg->nh_entries[i].weight;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry *nhge = &nhg->nh_entries[i];
        w += nhge->weight;
        // Adding half the total rounds to the nearest value. For the last member w equals total,
        // so its bound comes out as 2147483647 and no int hash lies above it.
        s32 bound = s32(((w << 31) + total / 2) / total - 1);
        atomic_set(&nhge->hthr_upper_bound, bound);
    }
}

// Works out how many buckets each member should own and lists those that own too few. It moves no
// bucket itself; nh_res_table_upkeep does that afterwards. The counts must be up to date before
// the call, since they decide who is listed.
static void nh_res_group_rebalance(nh_group *nhg, nh_res_table *t)
{
    u64 total = 0, w = 0;
    u16 prev_upper = 0;
    // Starts the list afresh, which also drops links to entries of earlier contents.
    INIT_LIST_HEAD(&t->uw_nh_entries);
    for (int i = 0; i < nhg->num_nh; i++)
        total += nhg->nh_entries[i].weight;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry *nhge = &nhg->nh_entries[i];
        w += nhge->weight;
        // Rounded running shares, so that the wanted counts add up to exactly the number of
        // buckets. With 128 buckets and weights 1 and 2, upper is (128 + 1) / 3 = 43 and then (384
        // + 1) / 3 = 128, so the members want 43 and 85.
        u16 upper = u16((u64(t->num_nh_buckets) * w + total / 2) / total);
        // A share can be zero when buckets are scarce: one bucket and three members of weight 1
        // give upper values 0, 1 and 1, so only the second member gets a bucket.
        nhge->wants_buckets = u16(upper - prev_upper);
        prev_upper = upper;
        INIT_LIST_HEAD(&nhge->uw_nh_entry);
        if (nhge->count_buckets < nhge->wants_buckets) {
            // The imbalance starts with the first member found short, and the unbalanced timer is
            // counted from this moment.
            if (list_empty(&t->uw_nh_entries))
                t->unbalanced_since = jiffies;
            list_add(&nhge->uw_nh_entry, &t->uw_nh_entries);
        }
    }
}

// Only buckets of such an overweight member may be taken away; a member at or below its share
// keeps its buckets however idle they are.
static bool nh_res_nhge_is_ow(const nh_grp_entry *nhge) { return nhge->count_buckets > nhge->wants_buckets; }

static bool nh_res_bucket_migrate(nh_res_table *t, u16 index, bool notify, bool notify_nl, bool force);

// One pass over the table: empty buckets are filled at once, idle buckets of overweight members
// are moved, and the rest wait. While waiting it gathers the earliest time at which another bucket
// may become movable, and queues itself for then if some member is still short. An unbalanced
// timer of zero means busy buckets are never forced.
static void nh_res_table_upkeep(nh_res_table *t, bool notify, bool notify_nl)
{
    unsigned long now = jiffies;
    unsigned long deadline = now + (t->unbalanced_timer ? t->unbalanced_timer : t->idle_timer);
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        nh_res_bucket *b = &t->nh_buckets[i];
        bool migrate = false, force = false;
        if (!b->occupied) {
            migrate = true;
            // An empty bucket has no member to fall back on, so it is filled even if a listener
            // objects.
            force = true;
        } else if (!nh_res_nhge_is_ow(b->nh_entry)) {
            continue;
        } else {
            // Equal times mean the bucket has carried no traffic since it last moved, so it counts
            // as idle right away. Otherwise it has to stay quiet for a full idle_timer after its
            // last use.
            unsigned long idle_point = b->used_time == b->migrated_time ? now : b->used_time + t->idle_timer;
            if (time_after_eq(now, idle_point)) {
                migrate = true;
            } else if (t->unbalanced_timer) {
                unsigned long ub = t->unbalanced_since + t->unbalanced_timer;
                // The table has been out of balance for longer than allowed, so even a busy bucket
                // is moved, at the price of moving its flows.
                if (time_after(now, ub)) {
                    migrate = true;
                    force = true;
                } else if (time_before(ub, deadline)) {
                    deadline = ub;
                }
            }
            if (!migrate && time_before(idle_point, deadline))
                deadline = idle_point;
        }
        // Reached with migrate set only if the move was refused. Treating the bucket as just used
        // puts the next attempt off by a whole idle_timer instead of retrying on each pass.
        if (migrate && !nh_res_bucket_migrate(t, i, notify, notify_nl, force)) {
            b->used_time = now;
            unsigned long idle_point = now + t->idle_timer;
            if (time_before(idle_point, deadline))
                deadline = idle_point;
        }
    }
    // Once no member is short, no more work is queued; a balanced table needs no upkeep until its
    // contents change.
    if (!list_empty(&t->uw_nh_entries)) {
        // Keeps passes at least 500 jiffies apart, so many buckets with slightly different
        // deadlines are handled together.
        unsigned long min_deadline = now + 500;
        if (time_before(deadline, min_deadline))
            deadline = min_deadline;
        queue_delayed_work(system_power_efficient_wq, &t->upkeep_dw, deadline - now);
    }
}

static int nh_fill_res_bucket(skbuff *skb, nexthop *nh, nh_res_bucket *b, u16 index, int event, u32 portid, u32 seq,
                              unsigned int nlflags);

// Tells netlink listeners of a bucket's new owner. The group is looked up by id because the table
// does not point back to its object; if the id is not in the tree, nothing is sent.
static void nexthop_bucket_notify(nh_res_table *t, u16 index)
{
    net *n = t->owner;
    nexthop *nh = nexthop_find_by_id(n, t->nhg_id);
    if (!nh)
        return;
    skbuff *skb = nlmsg_new(512, GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = nh_fill_res_bucket(skb, nh, &t->nh_buckets[index], index, RTM_NEWNEXTHOPBUCKET, 0, 0, NLM_F_REPLACE);
        if (err < 0) {
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, 0, RTNLGRP_NEXTHOP, nullptr, GFP_KERNEL);
            return;
        }
    }
    // Reached when no message could be built; the error is raised on the group's sockets so that
    // subscribers learn they missed something.
    rtnl_set_sk_err(n, RTNLGRP_NEXTHOP, err);
}

// Hands one bucket to the first member that is short. Returns false, with the bucket untouched, if
// nobody is short or a listener refuses an unforced move. RTNL must be held, as counts and lists
// change together.
static bool nh_res_bucket_migrate(nh_res_table *t, u16 index, bool notify, bool notify_nl, bool force)
{
    nh_res_bucket *b = &t->nh_buckets[index];
    // Wanted counts add up to the number of buckets, so an empty bucket or an overweight member
    // implies that some other member is short. An empty list here means that the counts have gone
    // wrong.
    if (list_empty(&t->uw_nh_entries)) {
        WARN_ON_ONCE(1);
        return false;
    }
    nh_grp_entry *new_nhge = list_first_entry(&t->uw_nh_entries, &nh_grp_entry::uw_nh_entry);
    // Listeners are asked before anything changes, so a refusal needs no undoing.
    if (notify) {
        nexthop *grp = nexthop_find_by_id(t->owner, t->nhg_id);
        int err = grp ? call_nexthop_res_bucket_notifiers(t->owner, grp, index, force, nullptr) : 0;
        if (err) {
            pr_err("%s\n", "Failed to notify nexthop bucket replacement");
            if (!force)
                return false;
            // The forced move goes ahead without the listener, so the bucket can no longer be
            // shown as handled by hardware.
            b->nh_flags &= u8(~(RTNH_F_OFFLOAD | RTNH_F_TRAP));
        }
    }
    // An empty bucket was counted for nobody, so there is only something to subtract when it had
    // an owner.
    if (b->occupied)
        b->nh_entry->count_buckets--;
    b->nh_entry = new_nhge;
    new_nhge->count_buckets++;
    b->occupied = true;
    // Equal times mark the bucket as unused since the move; the first packet then makes them
    // differ.
    b->used_time = b->migrated_time = jiffies;
    if (notify_nl)
        nexthop_bucket_notify(t, index);
    // The member leaves the list as soon as it has its share, so the next bucket goes to another
    // member that is short.
    if (new_nhge->count_buckets >= new_nhge->wants_buckets)
        list_del_init(&new_nhge->uw_nh_entry);
    return true;
}

// Timer side of the upkeep. It takes RTNL itself because the pass moves buckets between members
// and sends notifications.
static void nh_res_table_upkeep_dw(work_item *work)
{
    delayed_work *dw = container_of(work, delayed_work, work);
    nh_res_table *t = container_of(dw, nh_res_table, upkeep_dw);
    rtnl_lock();
    nh_res_table_upkeep(t, true, true);
    rtnl_unlock();
}

// Moves a live table from one set of group contents to another. Buckets stay with a member that is
// in both sets, so their flows are not disturbed; buckets of members that are gone become empty
// and are refilled by the closing upkeep. The old entries must still point to their members, since
// buckets are matched by id.
static void replace_nexthop_grp_res(nh_group *oldg, nh_group *newg)
{
    nh_res_table *t = oldg->res_table;
    unsigned long prev_unbalanced = t->unbalanced_since;
    bool prev_has_uw = !list_empty(&t->uw_nh_entries);
    cancel_delayed_work_sync(&t->upkeep_dw);
    for (int i = 0; i < newg->num_nh; i++)
        newg->nh_entries[i].count_buckets = 0;
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        nh_res_bucket *b = &t->nh_buckets[i];
        if (!b->occupied)
            continue;
        // Entries are matched by nexthop id and not by address, as the new contents have entries
        // of their own. An id occurs once at most in a group, so there is at most one match.
        u32 id = b->nh_entry->nh->id;
        nh_grp_entry *found = nullptr;
        for (int j = 0; j < newg->num_nh; j++)
            if (newg->nh_entries[j].nh->id == id)
                found = &newg->nh_entries[j];
        if (found) {
            b->nh_entry = found;
            // Counts are rebuilt from the buckets that were kept, starting from the zeros set
            // above, so they agree with the table before the rebalance reads them.
            found->count_buckets++;
        } else {
            b->occupied = false;
            b->nh_entry = nullptr;
        }
    }
    nh_res_group_rebalance(newg, t);
    // If the table was already out of balance, the earlier start is kept. Otherwise each
    // replacement would restart the unbalanced timer, and frequent changes could put off forced
    // moves without end.
    if (prev_has_uw && !list_empty(&t->uw_nh_entries))
        t->unbalanced_since = prev_unbalanced;
    // Listeners are asked about each move, but no bucket messages go out over netlink for a change
    // of the whole group.
    nh_res_table_upkeep(t, true, false);
}

// Picks the nexthop for one flow. A resilient group maps the hash to a bucket and uses its owner,
// so a flow keeps its member until the bucket moves; a hash-threshold group takes the first member
// whose bound is not below the hash. Called on the packet path, it takes no reference on the
// result.
nexthop *nexthop_select_path(nexthop *nh, int hash)
{
    if (!nh->is_group)
        return nh;
    nh_group *nhg = rcu_dereference(nh->nh_grp);
    if (nhg->resilient) {
        nh_res_table *t = nhg->res_table;
        // The cast to unsigned keeps the index in range for a negative hash. Hash 1000 with 128
        // buckets gives 1000 % 128 = 104.
        u16 index = u16(u32(hash) % t->num_nh_buckets);
        nh_res_bucket *b = &t->nh_buckets[index];
        // This stamp is what keeps a busy bucket from being taken by nh_res_table_upkeep.
        WRITE_ONCE(b->used_time, jiffies);
        nh_grp_entry *nhge = READ_ONCE(b->nh_entry);
        // A bucket can be without an owner for a moment while contents are replaced; the first
        // member stands in.
        if (!nhge)
            return nhg->nh_entries[0].nh;
        nhge->packets++;
        return nhge->nh;
    }
    // No neighbour entries are kept for gateways here: every member counts as reachable.
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry *nhge = &nhg->nh_entries[i];
        // Bounds rise along the group, so the first one not below the hash marks the right slice.
        // With bounds 536870911 and 2147483647, hash 600000000 passes over the first member and
        // takes the second. A negative hash lands on the first member.
        if (hash > atomic_read(&nhge->hthr_upper_bound))
            continue;
        nhge->packets++;
        return nhge->nh;
    }
    nhg->nh_entries[0].packets++;
    return nhg->nh_entries[0].nh;
}

// ---- route checks -------------------------------------------------------------------------------

static int nexthop_check_scope(nh_info *nhi, u8 scope, netlink_extack *extack)
{
    if (scope == RT_SCOPE_HOST && nhi->fib_nhc.nhc_gw_family) {
        nl_set_err_msg(extack, "Route with host scope can not have a gateway");
        return -EINVAL;
    }
    // Higher scope values are narrower. An on-link nexthop needs a route scope wider than link.
    if ((nhi->fib_nhc.nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
        nl_set_err_msg(extack, "Scope mismatch with nexthop");
        return -EINVAL;
    }
    return 0;
}

// Decides whether an IPv4 route of the given scope may point to the object. Also run on existing
// routes through fib_check_nh_list when a nexthop is about to be replaced.
int fib_check_nexthop(nexthop *nh, u8 scope, netlink_extack *extack)
{
    if (nh->is_group) {
        nh_group *nhg = nh->nh_grp;
        if (nhg->fdb_nh) {
            nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
            return -EINVAL;
        }
        if (scope == RT_SCOPE_HOST) {
            nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
            return -EINVAL;
        }
        // Scope is checked against the first member alone, which stands for the whole group here.
        nh = nhg->nh_entries[0].nh;
    }
    nh_info *nhi = nh->info;
    if (nhi->fdb_nh) {
        nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
        return -EINVAL;
    }
    return nexthop_check_scope(nhi, scope, extack);
}

// Turns away anything with an IPv4 part: for a group the has_v4 flag answers for all members, so
// it has to be kept right whenever members or their contents change.
int fib6_check_nexthop(nexthop *nh, bool has_src, netlink_extack *extack)
{
    if (has_src) {
        nl_set_err_msg(extack, "IPv6 routes using source address can not use nexthop objects");
        return -EINVAL;
    }
    bool is_fdb;
    if (nh->is_group) {
        nh_group *nhg = rcu_dereference(nh->nh_grp);
        if (nhg->has_v4) {
            nl_set_err_msg(extack, "IPv6 routes can not use an IPv4 nexthop");
            return -EINVAL;
        }
        is_fdb = nhg->fdb_nh;
    } else {
        nh_info *nhi = nh->info;
        if (nhi->family == 2) {
            nl_set_err_msg(extack, "IPv6 routes can not use an IPv4 nexthop");
            return -EINVAL;
        }
        is_fdb = nhi->fdb_nh;
    }
    if (is_fdb) {
        nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
        return -EINVAL;
    }
    return 0;
}

// Calls fn for each IPv6 nexthop in the object and skips members of other families. The first
// non-zero result from fn stops the walk and is returned; an object with no IPv6 member gives 0.
int nexthop_for_each_fib6_nh(nexthop *nh, int (*fn)(fib_nh_common *nhc, void *arg), void *arg)
{
    if (!nh->is_group)
        return nh->info->family == 10 ? fn(&nh->info->fib_nhc, arg) : 0;
    nh_group *nhg = rcu_dereference(nh->nh_grp);
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_info *nhi = nhg->nh_entries[i].nh->info;
        if (nhi->family != 10)
            continue;
        int err = fn(&nhi->fib_nhc, arg);
        if (err)
            return err;
    }
    return 0;
}

// Asks for each IPv4 route on old whether it could point to nn instead, and stops at the first
// that could not. An object without routes passes.
static int fib_check_nh_list(nexthop *old, nexthop *nn, netlink_extack *extack)
{
    for (fib_info *fi : list_entries(&old->fi_list, &fib_info::nh_list)) {
        int err = fib_check_nexthop(nn, fi->fib_scope, extack);
        if (err)
            return err;
    }
    return 0;
}

// ---- messages -----------------------------------------------------------------------------------

static int nla_put_nh_group_res(skbuff *skb, nh_group *nhg)
{
    nh_res_table *t = nhg->res_table;
    nlattr *nest = nla_nest_start(skb, NHA_RES_GROUP);
    if (!nest)
        return -EMSGSIZE;
    // Time since the imbalance began, or zero for a balanced table. Times in messages are in units
    // of ten jiffies, the reverse of the multiplication in rtm_nh_get_timer.
    u64 unbalanced = list_empty(&t->uw_nh_entries) ? 0 : (jiffies - t->unbalanced_since) / 10;
    if (nla_put_u16(skb, NHA_RES_GROUP_BUCKETS, t->num_nh_buckets) ||
        nla_put_u32(skb, NHA_RES_GROUP_IDLE_TIMER, t->idle_timer / 10) ||
        nla_put_u32(skb, NHA_RES_GROUP_UNBALANCED_TIMER, t->unbalanced_timer / 10) ||
        nla_put_u64_64bit(skb, NHA_RES_GROUP_UNBALANCED_TIME, unbalanced, 0))
        return -EMSGSIZE;
    nla_nest_end(skb, nest);
    return 0;
}

// Adds the per-member packet counters. On lack of room it leaves its nests open, because
// nh_fill_node then cancels the whole message.
static int nla_put_nh_group_stats(skbuff *skb, nh_group *nhg, u32 op_flags)
{
    if (nla_put_u32(skb, NHA_HW_STATS_ENABLE, nhg->hw_stats))
        return -EMSGSIZE;
    if ((op_flags & NHA_OP_FLAG_DUMP_HW_STATS) && nhg->hw_stats && nla_put_u32(skb, NHA_HW_STATS_USED, 0))
        return -EMSGSIZE;
    nlattr *nest = nla_nest_start(skb, NHA_GROUP_STATS);
    if (!nest)
        return -EMSGSIZE;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry *e = &nhg->nh_entries[i];
        nlattr *en = nla_nest_start(skb, NHA_GROUP_STATS_ENTRY);
        if (!en || nla_put_u32(skb, NHA_GROUP_STATS_ENTRY_ID, e->nh->id) ||
            nla_put_uint(skb, NHA_GROUP_STATS_ENTRY_PACKETS, e->packets + e->packets_hw))
            return -EMSGSIZE;
        if ((op_flags & NHA_OP_FLAG_DUMP_HW_STATS) && nla_put_uint(skb, NHA_GROUP_STATS_ENTRY_PACKETS_HW, e->packets_hw))
            return -EMSGSIZE;
        nla_nest_end(skb, en);
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Writes one object as a message, for notifications, single replies and dumps alike. It returns 0
// or -EMSGSIZE, and on failure the partly written message is taken out again, so a dump buffer
// keeps only whole messages.
static int nh_fill_node(skbuff *skb, nexthop *nh, int event, u32 portid, u32 seq, unsigned int nlflags, u32 op_flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(nhmsg), int(nlflags));
    if (!nlh)
        return -EMSGSIZE;
    auto *nhm = static_cast<nhmsg *>(nlmsg_data(nlh));
    nhm->nh_family = 0;
    nhm->nh_scope = 0;
    nhm->nh_protocol = nh->protocol;
    nhm->resvd = 0;
    nhm->nh_flags = nh->nh_flags;
    if (nla_put_u32(skb, NHA_ID, nh->id))
        goto fail;
    if (nh->is_group) {
        nh_group *nhg = nh->nh_grp;
        if (nhg->fdb_nh && nla_put(skb, NHA_FDB, 0, nullptr))
            goto fail;
        if (nla_put_u16(skb, NHA_GROUP_TYPE, nhg->resilient ? NEXTHOP_GRP_TYPE_RES : NEXTHOP_GRP_TYPE_MPATH))
            goto fail;
        nlattr *a = nla_reserve(skb, NHA_GROUP, int(sizeof(nexthop_grp)) * nhg->num_nh);
        if (!a)
            goto fail;
        auto *p = static_cast<nexthop_grp *>(nla_data(a));
        for (int i = 0; i < nhg->num_nh; i++) {
            // Weights travel as weight minus one, split into two bytes. Weight 300 becomes 299,
            // sent as low byte 43 and high byte 1; nexthop_create_group turns them back into 43 +
            // 256 + 1 = 300.
            u16 w = u16(nhg->nh_entries[i].weight - 1);
            p[i].id = nhg->nh_entries[i].nh->id;
            p[i].weight = u8(w & 0xff);
            p[i].weight_high = u8(w >> 8);
            p[i].resvd2 = 0;
        }
        if (nhg->resilient && nla_put_nh_group_res(skb, nhg))
            goto fail;
        if ((op_flags & NHA_OP_FLAG_DUMP_STATS) && nla_put_nh_group_stats(skb, nhg, op_flags))
            goto fail;
    } else {
        nh_info *nhi = nh->info;
        nhm->nh_family = nhi->family;
        if (nhi->reject_nh) {
            if (nla_put(skb, NHA_BLACKHOLE, 0, nullptr))
                goto fail;
            // A blackhole is reported without a device, although it holds loopback internally, so
            // the message matches what a request for it may contain.
            goto out;
        }
        if (nhi->fdb_nh) {
            if (nla_put(skb, NHA_FDB, 0, nullptr))
                goto fail;
        } else if (nhi->fib_nhc.nhc_dev && nla_put_u32(skb, NHA_OIF, u32(nhi->fib_nhc.nhc_dev->ifindex))) {
            goto fail;
        }
        nhm->nh_scope = nhi->fib_nhc.nhc_scope;
        if (nhi->fib_nhc.nhc_gw_family == 2 && nla_put(skb, NHA_GATEWAY, 4, &nhi->fib_nhc.nhc_gw.ipv4))
            goto fail;
        if (nhi->fib_nhc.nhc_gw_family == 10 && nla_put(skb, NHA_GATEWAY, 16, nhi->fib_nhc.nhc_gw.ipv6))
            goto fail;
    }
out:
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Estimates an upper limit for the message, with slack for the resilient and statistics nests.
// Callers allocate by it and warn on -EMSGSIZE, so a new attribute in nh_fill_node needs its share
// added here.
static size_t nh_nlmsg_size(nexthop *nh)
{
    size_t sz = NLMSG_ALIGN(sizeof(nhmsg)) + nla_total_size(4) + nla_total_size(0) + nla_total_size(2) + 64;
    if (nh->is_group) {
        int n = nh->nh_grp->num_nh;
        sz += nla_total_size(int(sizeof(nexthop_grp)) * n) + size_t(n) * (3 * nla_total_size(8) + 8) + 64;
    } else {
        sz += nla_total_size(4) + nla_total_size(16);
    }
    return sz;
}

// Announces an object to the nexthop group. With a request in info the message carries its
// sequence number and port id; otherwise both are zero. A failure to build it is reported on the
// subscribers' sockets and does not undo the change.
static void nexthop_notify(int event, nexthop *nh, nl_info *info)
{
    net *n = nh->owner;
    u32 seq = info && info->nlh ? info->nlh->nlmsg_seq : 0;
    u32 portid = info ? info->portid : 0;
    skbuff *skb = nlmsg_new(nh_nlmsg_size(nh), GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = nh_fill_node(skb, nh, event, portid, seq, 0, 0);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, portid, RTNLGRP_NEXTHOP, info ? info->nlh : nullptr, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(n, RTNLGRP_NEXTHOP, err);
}

static int nh_fill_res_bucket(skbuff *skb, nexthop *nh, nh_res_bucket *b, u16 index, int event, u32 portid, u32 seq,
                              unsigned int nlflags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(nhmsg), int(nlflags));
    if (!nlh)
        return -EMSGSIZE;
    auto *nhm = static_cast<nhmsg *>(nlmsg_data(nlh));
    nhm->nh_family = 0;
    nhm->nh_scope = 0;
    nhm->nh_protocol = nh->protocol;
    nhm->resvd = 0;
    nhm->nh_flags = b->nh_flags;
    nlattr *nest;
    // The difference is taken as signed because a packet may stamp the bucket after jiffies was
    // read; such a small negative value is shown as zero.
    long idle = long(jiffies - b->used_time);
    if (idle < 0)
        idle = 0;
    if (nla_put_u32(skb, NHA_ID, nh->id))
        goto fail;
    nest = nla_nest_start(skb, NHA_RES_BUCKET);
    // A bucket without an owner is reported with nexthop id 0, which no real object has.
    if (!nest || nla_put_u16(skb, NHA_RES_BUCKET_INDEX, index) ||
        nla_put_u32(skb, NHA_RES_BUCKET_NH_ID, b->nh_entry ? b->nh_entry->nh->id : 0) ||
        nla_put_u64_64bit(skb, NHA_RES_BUCKET_IDLE_TIME, u64(idle) / 10, 0))
        goto fail;
    nla_nest_end(skb, nest);
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// ---- tree ---------------------------------------------------------------------------------------

static void nh_tree_insert(nh_net *nn, nexthop *nh)
{
    rbtree_node **pp = &nn->rb_root.node, *parent = nullptr;
    while (*pp) {
        parent = *pp;
        nexthop *cur = rb_entry(parent, &nexthop::rb_node);
        pp = nh->id < cur->id ? &parent->left : &parent->right;
    }
    // The RCU variant makes the fully set up node visible to readers that walk the tree without
    // RTNL.
    rb_link_node_rcu(&nh->rb_node, parent, pp);
    rb_insert_color(&nh->rb_node, &nn->rb_root);
}

static nexthop *nexthop_alloc()
{
    auto *nh = static_cast<nexthop *>(kzalloc(sizeof(nexthop), GFP_KERNEL));
    if (!nh)
        return nullptr;
    INIT_LIST_HEAD(&nh->fi_list);
    INIT_LIST_HEAD(&nh->f6i_list);
    INIT_LIST_HEAD(&nh->fdb_list);
    INIT_LIST_HEAD(&nh->grp_list);
    // This first reference belongs to the creator and passes to the tree on insertion;
    // remove_nexthop or nexthop_destroy_unlinked drops it.
    refcount_set(&nh->refcnt, 1);
    return nh;
}

// ---- removal ------------------------------------------------------------------------------------

static void remove_nexthop(net *n, nexthop *nh, nl_info *info);

// Takes one member out of a group by building the smaller contents in the group's spare and
// switching to it. Since the spare was allocated with the group, a removal cannot fail for lack of
// memory. The spare is as large as the original contents, and a group only shrinks this way, so
// the entries fit.
static void remove_nh_grp_entry(net *n, nh_grp_entry *nhge, nl_info *info)
{
    nexthop *nhp = nhge->nh_parent;
    nh_group *nhg = nhp->nh_grp;
    // A group may not be empty, so losing its last member removes the group itself. That also
    // unlinks the entry from the member's list, which lets the loop in remove_nexthop_from_groups
    // go on.
    if (nhg->num_nh == 1) {
        remove_nexthop(n, nhp, info);
        return;
    }
    nh_group *newg = nhg->spare;
    newg->is_multipath = nhg->is_multipath;
    newg->hash_threshold = nhg->hash_threshold;
    newg->resilient = nhg->resilient;
    newg->fdb_nh = nhg->fdb_nh;
    newg->hw_stats = nhg->hw_stats;
    newg->res_table = nhg->res_table;
    newg->num_nh = u16(nhg->num_nh - 1);
    // Worked out again from the members that stay, as the one leaving may have been the only IPv4
    // member.
    newg->has_v4 = false;
    int j = 0;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry *e = &nhg->nh_entries[i];
        if (e == nhge)
            continue;
        nh_grp_entry *d = &newg->nh_entries[j++];
        d->nh = e->nh;
        d->weight = e->weight;
        d->packets = e->packets;
        d->packets_hw = e->packets_hw;
        d->nh_parent = e->nh_parent;
        // Starts at zero because replace_nexthop_grp_res counts the buckets anew.
        d->count_buckets = 0;
        // The member's list must point to the entry in the new contents, because later removals
        // and replacements reach the group through it. The reference on the member moves along and
        // is not taken again.
        list_del(&e->nh_list);
        list_add(&d->nh_list, &d->nh->grp_list);
        if (d->nh->info->family == 2)
            newg->has_v4 = true;
    }
    // Shares are computed before the switch, so readers never see the new contents without them.
    // For a resilient group the old entries must still name their members at this point, and they
    // are cleared only further down.
    if (newg->hash_threshold)
        nh_hthr_group_rebalance(newg);
    else if (newg->resilient)
        replace_nexthop_grp_res(nhg, newg);
    // The removed member's entry leaves the member's list; its reference goes below.
    list_del(&nhge->nh_list);
    nexthop *removed = nhge->nh;
    rcu_assign_pointer(nhp->nh_grp, newg);
    // The two contents change roles, so the next removal again has a spare ready.
    newg->spare = nhg;
    // The old content becomes the spare: its entries must not release their members later.
    for (int i = 0; i < nhg->num_nh; i++) {
        nhg->nh_entries[i].nh = nullptr;
        INIT_LIST_HEAD(&nhg->nh_entries[i].nh_list);
    }
    nhg->num_nh = 0;
    // This is the reference that the group held on the member; the caller still has its own.
    nexthop_put(removed);
    // Resilient groups have already told listeners bucket by bucket through the upkeep, so only
    // hash-threshold groups send the whole group again.
    if (newg->hash_threshold)
        call_nexthop_notifiers(n, NEXTHOP_EVENT_REPLACE, nhp, nullptr);
    if (info)
        nexthop_notify(RTM_NEWNEXTHOP, nhp, info);
}

static void remove_nexthop_from_groups(net *n, nexthop *nh, nl_info *info)
{
    // Always takes the head, as each round unlinks that entry, whether the group is rebuilt or
    // removed. A saved next pointer could be stale after a group goes.
    while (!list_empty(&nh->grp_list)) {
        nh_grp_entry *nhge = list_first_entry(&nh->grp_list, &nh_grp_entry::nh_list);
        remove_nh_grp_entry(n, nhge, info);
    }
}

// Unlinks the entries from their members at once, so that no member leads to a removed group. The
// references on the members stay until nexthop_free_group, because readers may still go through
// the group.
static void remove_nexthop_group(nexthop *nh)
{
    nh_group *nhg = nh->nh_grp;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry *nhge = &nhg->nh_entries[i];
        if (WARN_ON(!nhge->nh))
            continue;
        list_del_init(&nhge->nh_list);
    }
    if (nhg->resilient)
        cancel_delayed_work_sync(&nhg->res_table->upkeep_dw);
}

static void __remove_nexthop_fib(net *n, nexthop *nh)
{
    bool do_flush = false;
    for (fib_info *fi : list_entries(&nh->fi_list, &fib_info::nh_list)) {
        // All routes on the nexthop are marked dead first, and then one flush takes them out
        // together.
        fi->fib_flags |= RTNH_F_DEAD;
        do_flush = true;
    }
    if (do_flush)
        fib_flush(n);
}

// Takes an object out of service; RTNL must be held. Listeners hear of it while it is still
// complete and in the tree, the netlink message is built before the contents come apart, and only
// then are routes flushed and group links cut. A null info suppresses the netlink messages. The
// object may be freed after the call, so the caller must not touch it without a reference.
static void remove_nexthop(net *n, nexthop *nh, nl_info *info)
{
    nh_net *nn = nh_pernet(n);
    call_nexthop_notifiers(n, NEXTHOP_EVENT_DEL, nh, nullptr);
    rb_erase(&nh->rb_node, &nn->rb_root);
    if (info)
        nexthop_notify(RTM_DELNEXTHOP, nh, info);
    __remove_nexthop_fib(n, nh);
    nh->dead = true;
    if (nh->is_group) {
        remove_nexthop_group(nh);
    } else {
        nh_info *nhi = nh->info;
        if (!hlist_unhashed(&nhi->dev_hash))
            hlist_del_init(&nhi->dev_hash);
        // Noted beforehand, since the list is empty after the next call.
        bool in_group = !list_empty(&nh->grp_list);
        remove_nexthop_from_groups(n, nh, info);
        // Waits for readers still in the old contents of the groups. Those contents are now the
        // spares and will be written again by the next removal.
        if (in_group)
            synchronize_net();
    }
    nh_seq_inc(nn);
    // Drops the reference from nexthop_alloc; the memory stays for as long as others hold one, and
    // for a grace period after that.
    nexthop_put(nh);
}

// ---- creation -----------------------------------------------------------------------------------

struct nh_config {
    u32 nh_id;
    u8 nh_family;
    u8 nh_protocol;
    u8 nh_blackhole;
    u8 nh_fdb;
    u32 nh_flags;
    int nh_ifindex;
    net_device *dev;
    u8 gw_family;
    union {
        u32 ipv4;
        u8 ipv6[16];
    } gw;
    nlattr *nh_grp;
    u16 nh_grp_type;
    u16 nh_grp_res_num_buckets;
    // Both timers are in jiffies, already converted from the units of the message.
    unsigned long nh_grp_res_idle_timer;
    unsigned long nh_grp_res_unbalanced_timer;
    // The three flags tell a value that was given from one left out. A new group uses defaults for
    // what is missing, while a replacement keeps the setting of the existing table.
    bool nh_grp_res_has_num_buckets;
    bool nh_grp_res_has_idle_timer;
    bool nh_grp_res_has_unbalanced_timer;
    bool nh_hw_stats;
    nlattr *nh_encap;
    u16 nh_encap_type;
    u32 nlflags;
    nl_info nlinfo;
};

// Policies are built by constexpr functions that fill an array by attribute number, so the order
// of the assignments does not matter. The array has to reach the highest type passed to the
// parser, here NHA_HW_STATS_ENABLE.
struct rtm_nh_policy_new_table {
    nla_policy p[NHA_HW_STATS_ENABLE + 1];
};
constexpr rtm_nh_policy_new_table rtm_nh_policy_new_build()
{
    rtm_nh_policy_new_table t = {};
    t.p[NHA_ID] = NLA_POLICY(NLA_U32);
    t.p[NHA_GROUP] = NLA_POLICY(NLA_BINARY);
    t.p[NHA_GROUP_TYPE] = NLA_POLICY(NLA_U16);
    t.p[NHA_BLACKHOLE] = NLA_POLICY(NLA_FLAG);
    t.p[NHA_OIF] = NLA_POLICY(NLA_U32);
    t.p[NHA_GATEWAY] = NLA_POLICY(NLA_BINARY);
    t.p[NHA_ENCAP_TYPE] = NLA_POLICY(NLA_U16);
    t.p[NHA_ENCAP] = NLA_POLICY(NLA_NESTED);
    // Rejected types are known attributes that make no sense in a create request, such as dump
    // filters and statistics.
    t.p[NHA_GROUPS] = NLA_POLICY_REJECT();
    t.p[NHA_MASTER] = NLA_POLICY_REJECT();
    t.p[NHA_FDB] = NLA_POLICY(NLA_FLAG);
    t.p[NHA_RES_GROUP] = NLA_POLICY(NLA_NESTED);
    t.p[NHA_RES_BUCKET] = NLA_POLICY_REJECT();
    t.p[NHA_OP_FLAGS] = NLA_POLICY_REJECT();
    t.p[NHA_GROUP_STATS] = NLA_POLICY_REJECT();
    t.p[NHA_HW_STATS_ENABLE] = NLA_POLICY_MAX(NLA_U32, 1);
    return t;
}
static constexpr rtm_nh_policy_new_table rtm_nh_policy_new_tab = rtm_nh_policy_new_build();
static constexpr const nla_policy *rtm_nh_policy_new = rtm_nh_policy_new_tab.p;

// Policy for the attributes nested in NHA_RES_GROUP. The unbalanced time is refused because it is
// only reported, never set.
struct rtm_nh_res_policy_new_table {
    nla_policy p[NHA_RES_GROUP_MAX + 1];
};
constexpr rtm_nh_res_policy_new_table rtm_nh_res_policy_new_build()
{
    rtm_nh_res_policy_new_table t = {};
    t.p[NHA_RES_GROUP_BUCKETS] = NLA_POLICY(NLA_U16);
    t.p[NHA_RES_GROUP_IDLE_TIMER] = NLA_POLICY(NLA_U32);
    t.p[NHA_RES_GROUP_UNBALANCED_TIMER] = NLA_POLICY(NLA_U32);
    t.p[NHA_RES_GROUP_UNBALANCED_TIME] = NLA_POLICY_REJECT();
    return t;
}
static constexpr rtm_nh_res_policy_new_table rtm_nh_res_policy_new_tab = rtm_nh_res_policy_new_build();
static constexpr const nla_policy *rtm_nh_res_policy_new = rtm_nh_res_policy_new_tab.p;

// Checks that need nothing but the message, so they run before RTNL is taken: length, reserved
// bytes, weights, repeated ids and attributes that do not go with a group. Whether the ids exist
// is left to nh_check_attr_group_rtnl.
static int nh_check_attr_group(net *, nlattr **tb, size_t tb_size, u16 nh_grp_type, netlink_extack *extack)
{
    int len = nla_len(tb[NHA_GROUP]);
    // The attribute is a plain array, so its length must be a non-zero multiple of the entry size;
    // the loops below rely on it.
    if (len == 0 || len % int(sizeof(nexthop_grp)) != 0) {
        nl_set_err_msg(extack, "Invalid length for nexthop group attribute");
        return -EINVAL;
    }
    if (nh_grp_type > NEXTHOP_GRP_TYPE_RES) {
        nl_set_err_msg(extack, "Invalid group type");
        return -EINVAL;
    }
    auto *nhg = static_cast<const nexthop_grp *>(nla_data(tb[NHA_GROUP]));
    int count = len / int(sizeof(nexthop_grp));
    for (int i = 0; i < count; i++) {
        if (nhg[i].resvd2) {
            nl_set_err_msg(extack, "Reserved field in nexthop_grp must be 0");
            return -EINVAL;
        }
        u16 w = u16(nhg[i].weight | (nhg[i].weight_high << 8));
        // The stored weight is this value plus one in 16 bits. 0xffff would wrap to a weight of 0,
        // while 0xfffe gives the largest weight, 65535.
        if (w == 0xffff) {
            nl_set_err_msg(extack, "Invalid value for weight");
            return -EINVAL;
        }
        // A member listed twice would break the matching of buckets by id; to give it more
        // traffic, its weight is raised instead.
        for (int j = i + 1; j < count; j++) {
            if (nhg[i].id == nhg[j].id) {
                nl_set_err_msg(extack, "Nexthop id can not be used twice in a group");
                return -EINVAL;
            }
        }
    }
    // Id, group and group type lie below the start and are allowed. Of the rest, only the
    // forwarding-database flag, the hardware statistics switch and, for resilient groups, their
    // own settings may appear.
    for (size_t i = NHA_GROUP_TYPE + 1; i < tb_size; i++) {
        if (!tb[i])
            continue;
        if (i == NHA_FDB || i == NHA_HW_STATS_ENABLE)
            continue;
        if (i == NHA_RES_GROUP && nh_grp_type == NEXTHOP_GRP_TYPE_RES)
            continue;
        nl_set_err_msg(extack, "No other attributes can be set in nexthop groups");
        return -EINVAL;
    }
    return 0;
}

// Checks the members themselves, so RTNL must be held and kept until nexthop_create_group has
// looked the ids up again. Groups do not nest, which lets other code read info of a member without
// testing is_group.
static int nh_check_attr_group_rtnl(net *n, nlattr **tb, netlink_extack *extack)
{
    auto *entries = static_cast<const nexthop_grp *>(nla_data(tb[NHA_GROUP]));
    int len = nla_len(tb[NHA_GROUP]) / int(sizeof(nexthop_grp));
    bool nhg_fdb = tb[NHA_FDB] != nullptr;
    u8 nh_family = 0;
    for (int i = 0; i < len; i++) {
        nexthop *nh = nexthop_find_by_id(n, entries[i].id);
        if (!nh) {
            nl_set_err_msg(extack, "Invalid nexthop id");
            return -EINVAL;
        }
        if (nh->is_group) {
            nl_set_err_msg(extack, nh->nh_grp->hash_threshold ? "Hash-threshold group can not be a nexthop within a group"
                                                               : "Resilient group can not be a nexthop within a group");
            return -EINVAL;
        }
        nh_info *nhi = nh->info;
        // A blackhole may stand alone in a group; beside others it would drop a share of the
        // flows.
        if (nhi->reject_nh && len > 1) {
            nl_set_err_msg(extack, "Blackhole nexthop can not be used in a group with more than 1 path");
            return -EINVAL;
        }
        if (nhg_fdb) {
            if (!nhi->fdb_nh) {
                nl_set_err_msg(extack, "FDB nexthop group can only have fdb nexthops");
                return -EINVAL;
            }
            // The first member sets the family and the others must match it. This applies to
            // forwarding-database groups only.
            if (!nh_family)
                nh_family = nhi->family;
            else if (nh_family != nhi->family) {
                nl_set_err_msg(extack, "FDB nexthop group cannot have mixed family nexthops");
                return -EINVAL;
            }
        } else if (nhi->fdb_nh) {
            nl_set_err_msg(extack, "Non FDB nexthop group cannot have fdb nexthops");
            return -EINVAL;
        }
    }
    return 0;
}

constexpr unsigned long NH_RES_DEFAULT_IDLE_TIMER = 120 * HZ;
// The largest timer taken from a message. Times ten it is 4294967280 jiffies, which still fits the
// 32-bit timers of nh_res_table.
constexpr u32 NH_TIMER_MAX = 429496728u;

// A missing attribute is no error: the value and its flag stay as they were, and the user of the
// config decides what applies instead.
static int rtm_nh_get_timer(nlattr *attr, unsigned long *timer_p, bool *has_p, netlink_extack *extack)
{
    if (!attr)
        return 0;
    u32 t = nla_get_u32(attr);
    if (t > NH_TIMER_MAX) {
        nl_set_err_msg_attr(extack, attr, "Timer value too large");
        return -EINVAL;
    }
    *timer_p = static_cast<unsigned long>(t) * 10;
    *has_p = true;
    return 0;
}

// The whole nest may be absent; all entries of tb are then null and the group gets its defaults.
static int rtm_to_nh_config_grp_res(nlattr *res, nh_config *cfg, netlink_extack *extack)
{
    nlattr *tb[NHA_RES_GROUP_MAX + 1] = {};
    if (res) {
        int err = __nla_parse(tb, NHA_RES_GROUP_MAX, static_cast<nlattr *>(nla_data(res)), nla_len(res),
                              rtm_nh_res_policy_new, NL_VALIDATE_STRICT, extack);
        if (err < 0)
            return err;
    }
    if (tb[NHA_RES_GROUP_BUCKETS]) {
        cfg->nh_grp_res_num_buckets = nla_get_u16(tb[NHA_RES_GROUP_BUCKETS]);
        cfg->nh_grp_res_has_num_buckets = true;
        if (!cfg->nh_grp_res_num_buckets) {
            nl_set_err_msg(extack, "Number of buckets needs to be non-0");
            return -EINVAL;
        }
    }
    int err = rtm_nh_get_timer(tb[NHA_RES_GROUP_IDLE_TIMER], &cfg->nh_grp_res_idle_timer,
                               &cfg->nh_grp_res_has_idle_timer, extack);
    if (!err)
        err = rtm_nh_get_timer(tb[NHA_RES_GROUP_UNBALANCED_TIMER], &cfg->nh_grp_res_unbalanced_timer,
                               &cfg->nh_grp_res_has_unbalanced_timer, extack);
    return err;
}

// Translates a create request into an nh_config without touching any object, so it can run before
// RTNL is taken. The kinds are told apart in order: group, blackhole, then device or
// forwarding-database entry, and each refuses attributes of the others. The config keeps pointers
// into the message, so it must not outlive it.
static int rtm_to_nh_config(net *n, skbuff *skb, nlmsghdr *nlh, nlattr **tb, nh_config *cfg, netlink_extack *extack)
{
    auto *nhm = static_cast<nhmsg *>(nlmsg_data(nlh));
    int err = -EINVAL;
    if (nhm->resvd || nhm->nh_scope) {
        nl_set_err_msg(extack, "Invalid values in ancillary header");
        return -EINVAL;
    }
    if (nhm->nh_flags & ~RTNH_F_ONLINK) {
        nl_set_err_msg(extack, "Invalid nexthop flags in ancillary header");
        return -EINVAL;
    }
    // Family 0 is accepted for groups only; a single nexthop has to say whether it is IPv4 (2) or
    // IPv6 (10).
    if (nhm->nh_family != 2 && nhm->nh_family != 10 && !(nhm->nh_family == 0 && tb[NHA_GROUP])) {
        nl_set_err_msg(extack, "Invalid address family");
        return -EINVAL;
    }
    // Zero is the meaning of absent for the fields below, for instance an id of 0 asks for a free
    // one.
    memset(cfg, 0, sizeof(*cfg));
    cfg->nlflags = nlh->nlmsg_flags;
    cfg->nlinfo.portid = NETLINK_CB(skb)->portid;
    cfg->nlinfo.nlh = nlh;
    cfg->nlinfo.nl_net = n;
    cfg->nh_family = nhm->nh_family;
    cfg->nh_protocol = nhm->nh_protocol;
    cfg->nh_flags = nhm->nh_flags;
    if (tb[NHA_ID])
        cfg->nh_id = nla_get_u32(tb[NHA_ID]);
    if (tb[NHA_FDB]) {
        if (tb[NHA_OIF] || tb[NHA_BLACKHOLE] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE]) {
            nl_set_err_msg(extack, "Fdb attribute can not be used with encap, oif or blackhole");
            return -EINVAL;
        }
        if (nhm->nh_flags) {
            nl_set_err_msg(extack, "Unsupported nexthop flags in ancillary header");
            return -EINVAL;
        }
        cfg->nh_fdb = 1;
    }
    if (tb[NHA_GROUP]) {
        if (nhm->nh_family != 0) {
            nl_set_err_msg(extack, "Invalid family for group");
            return -EINVAL;
        }
        cfg->nh_grp = tb[NHA_GROUP];
        cfg->nh_grp_type = NEXTHOP_GRP_TYPE_MPATH;
        if (tb[NHA_GROUP_TYPE])
            cfg->nh_grp_type = nla_get_u16(tb[NHA_GROUP_TYPE]);
        if (cfg->nh_grp_type > NEXTHOP_GRP_TYPE_RES) {
            nl_set_err_msg(extack, "Invalid group type");
            return -EINVAL;
        }
        err = nh_check_attr_group(n, tb, NHA_HW_STATS_ENABLE + 1, cfg->nh_grp_type, extack);
        if (err)
            return err;
        if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_RES) {
            err = rtm_to_nh_config_grp_res(tb[NHA_RES_GROUP], cfg, extack);
            if (err)
                return err;
        }
        if (tb[NHA_HW_STATS_ENABLE])
            cfg->nh_hw_stats = nla_get_u32(tb[NHA_HW_STATS_ENABLE]);
        // The remaining attributes concern single nexthops and were already refused for groups, so
        // only the common closing check is left.
        goto out;
    }
    if (tb[NHA_BLACKHOLE]) {
        if (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE] || tb[NHA_FDB]) {
            nl_set_err_msg(extack, "Blackhole attribute can not be used with gateway, oif, encap or fdb");
            return -EINVAL;
        }
        cfg->nh_blackhole = 1;
        goto out;
    }
    if (!cfg->nh_fdb && !tb[NHA_OIF]) {
        nl_set_err_msg(extack, "Device attribute required for non-blackhole and non-fdb nexthops");
        return -EINVAL;
    }
    if (tb[NHA_OIF])
        cfg->nh_ifindex = int(nla_get_u32(tb[NHA_OIF]));
    if (tb[NHA_GATEWAY]) {
        nlattr *gwa = tb[NHA_GATEWAY];
        switch (cfg->nh_family) {
        case 2:
            // The policy accepts binary data of any length, so the size is checked here, by
            // family, before the copy into the fixed-size union.
            if (nla_len(gwa) != 4) {
                nl_set_err_msg(extack, "Invalid gateway");
                return -EINVAL;
            }
            memcpy(&cfg->gw.ipv4, nla_data(gwa), 4);
            cfg->gw_family = 2;
            break;
        case 10:
            if (nla_len(gwa) != 16) {
                nl_set_err_msg(extack, "Invalid gateway");
                return -EINVAL;
            }
            memcpy(cfg->gw.ipv6, nla_data(gwa), 16);
            cfg->gw_family = 10;
            break;
        default:
            nl_set_err_msg(extack, "Unknown address family for gateway");
            return -EINVAL;
        }
    } else if (cfg->nh_flags & RTNH_F_ONLINK) {
        nl_set_err_msg(extack, "ONLINK flag can not be set for nexthop without a gateway");
        return -EINVAL;
    }
    if (tb[NHA_ENCAP]) {
        if (!tb[NHA_ENCAP_TYPE]) {
            nl_set_err_msg(extack, "LWT encapsulation type is missing");
            return -EINVAL;
        }
        nl_set_err_msg(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
        return -EOPNOTSUPP;
    }
    if (tb[NHA_ENCAP_TYPE]) {
        nl_set_err_msg(extack, "LWT encapsulation attribute is missing");
        return -EINVAL;
    }
    if (tb[NHA_HW_STATS_ENABLE]) {
        nl_set_err_msg(extack, "Cannot enable nexthop hardware statistics for non-group nexthops");
        return -EOPNOTSUPP;
    }
out:
    // Only a caller that names an id can mean an existing object; a free id picked by the kernel
    // never has one to replace.
    if ((cfg->nlflags & NLM_F_REPLACE) && !cfg->nh_id) {
        nl_set_err_msg(extack, "Replace requires nexthop id");
        return -EINVAL;
    }
    return 0;
}

// Builds a group that is not in the tree yet, from ids checked under the same RTNL. It takes a
// reference on each member and links the entry into the member's grp_list. On failure the entries
// made so far are unwound in reverse, and an error pointer is returned.
static nexthop *nexthop_create_group(net *n, nh_config *cfg)
{
    auto *entries = static_cast<const nexthop_grp *>(nla_data(cfg->nh_grp));
    u16 num_nh = u16(nla_len(cfg->nh_grp) / int(sizeof(nexthop_grp)));
    nexthop *nh = nexthop_alloc();
    if (!nh)
        return ERR_PTR<nexthop>(-ENOMEM);
    nh->is_group = true;
    size_t gsz = sizeof(nh_group) + sizeof(nh_grp_entry) * num_nh;
    // Two contents of full size are allocated up front, so that remove_nh_grp_entry never has to
    // allocate.
    auto *nhg = static_cast<nh_group *>(kzalloc(gsz, GFP_KERNEL));
    auto *spare = static_cast<nh_group *>(kzalloc(gsz, GFP_KERNEL));
    if (!nhg || !spare) {
        kfree(nhg);
        kfree(spare);
        kfree(nh);
        return ERR_PTR<nexthop>(-ENOMEM);
    }
    nhg->spare = spare;
    spare->spare = nhg;
    int i;
    for (i = 0; i < num_nh; i++) {
        nexthop *nhe = nexthop_find_by_id(n, entries[i].id);
        if (!nhe || !nexthop_get(nhe))
            goto out_no_nh;
        if (nhe->info->family == 2)
            nhg->has_v4 = true;
        nh_grp_entry *e = &nhg->nh_entries[i];
        e->nh = nhe;
        // Stored weights run from 1 to 65535; 0 on the wire means a weight of 1.
        e->weight = u16((entries[i].weight | (entries[i].weight_high << 8)) + 1);
        list_add(&e->nh_list, &nhe->grp_list);
        // Points to the object being built. If it only replaces another, replace_nexthop_grp
        // redirects the entries to the object that stays.
        e->nh_parent = nh;
        INIT_LIST_HEAD(&e->uw_nh_entry);
    }
    // Set only after all entries are filled, so code that walks the group never meets an
    // unfinished one.
    nhg->num_nh = num_nh;
    if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_MPATH) {
        nhg->hash_threshold = true;
        nhg->is_multipath = true;
    } else {
        u16 buckets = cfg->nh_grp_res_has_num_buckets ? cfg->nh_grp_res_num_buckets : 128;
        size_t tsz = sizeof(nh_res_table) + sizeof(nh_res_bucket) * buckets;
        auto *t = static_cast<nh_res_table *>(vzalloc(tsz));
        if (!t) {
            // Makes the unwinding below cover all members, as it starts with the entry before i.
            i = num_nh;
            goto out_no_nh;
        }
        t->owner = n;
        t->nhg_id = cfg->nh_id;
        INIT_DELAYED_WORK(&t->upkeep_dw, nh_res_table_upkeep_dw);
        INIT_LIST_HEAD(&t->uw_nh_entries);
        // Without settings a resilient group gets 128 buckets, an idle timer of 120 seconds and no
        // forced moves. The buckets stay empty here: insert_nexthop fills them for a new group,
        // and a replacement throws this table away in favour of the existing one.
        t->idle_timer = u32(cfg->nh_grp_res_has_idle_timer ? cfg->nh_grp_res_idle_timer : NH_RES_DEFAULT_IDLE_TIMER);
        t->unbalanced_timer = u32(cfg->nh_grp_res_has_unbalanced_timer ? cfg->nh_grp_res_unbalanced_timer : 0);
        t->num_nh_buckets = buckets;
        nhg->res_table = t;
        spare->res_table = t;
        nhg->resilient = true;
        nhg->is_multipath = true;
    }
    WARN_ON_ONCE(nhg->res_table && nhg->hash_threshold);
    if (nhg->hash_threshold)
        nh_hthr_group_rebalance(nhg);
    if (cfg->nh_fdb)
        nhg->fdb_nh = true;
    if (cfg->nh_hw_stats)
        nhg->hw_stats = true;
    rcu_assign_pointer(nh->nh_grp, nhg);
    return nh;
out_no_nh:
    // Entry i itself either was not found or gave no reference, so the unwinding starts one below
    // it.
    for (i--; i >= 0; --i) {
        list_del(&nhg->nh_entries[i].nh_list);
        nexthop_put(nhg->nh_entries[i].nh);
    }
    kfree(spare);
    kfree(nhg);
    kfree(nh);
    return ERR_PTR<nexthop>(-ENOENT);
}

// Builds a single nexthop that is not in the tree yet. An ordinary one is checked against the
// device and routing tables by fib_check_nh, which needs RTNL; blackholes and forwarding-database
// entries skip that check. Family 10 ends in -EAFNOSUPPORT.
static nexthop *nexthop_create(net *n, nh_config *cfg, netlink_extack *extack)
{
    nexthop *nh = nexthop_alloc();
    if (!nh)
        return ERR_PTR<nexthop>(-ENOMEM);
    auto *nhi = static_cast<nh_info *>(kzalloc(sizeof(nh_info), GFP_KERNEL));
    if (!nhi) {
        kfree(nh);
        return ERR_PTR<nexthop>(-ENOMEM);
    }
    nh->nh_flags = u8(cfg->nh_flags);
    nh->owner = n;
    nhi->nh_parent = nh;
    nhi->family = cfg->nh_family;
    nhi->fib_nhc.nhc_scope = RT_SCOPE_LINK;
    if (cfg->nh_fdb)
        nhi->fdb_nh = true;
    if (cfg->nh_blackhole) {
        nhi->reject_nh = true;
        cfg->nh_ifindex = n->loopback_dev ? n->loopback_dev->ifindex : 0;
    }
    int err = 0;
    if (cfg->nh_family == 10) {
        err = -EAFNOSUPPORT;
        nl_set_err_msg(extack, "IPv6 nexthops are not supported");
    } else {
        fib_nh *fnh = &nhi->fib_nh4;
        fib_nh_common *nhc = &fnh->nh_common;
        nhc->nhc_family = 2;
        nhc->nhc_flags = u8(cfg->nh_flags);
        nhc->nhc_gw_family = cfg->gw_family;
        nhc->nhc_gw.ipv4 = cfg->gw.ipv4;
        nhc->nhc_oif = cfg->nh_ifindex;
        nhc->nhc_weight = 1;
        if (cfg->nh_blackhole) {
            // A blackhole keeps loopback as its device, without checking it.
            if (n->loopback_dev) {
                nhc->nhc_dev = n->loopback_dev;
                // Holds a device reference just as a checked nexthop does, so nexthop_free_single
                // can drop it without telling the two apart.
                dev_hold(nhc->nhc_dev);
            }
            nhc->nhc_scope = RT_SCOPE_LINK;
        } else if (!cfg->nh_fdb) {
            err = fib_check_nh(n, fnh, cfg->nh_ifindex ? 0 : RT_TABLE_MAIN, 0, extack);
            if (!err) {
                // The check may have changed the flags, so the object takes over the result.
                nh->nh_flags = nhc->nhc_flags;
                // The source address is chosen for a scope one step wider than that of the
                // nexthop; a scope of 0 stays 0 instead of wrapping to 255.
                fib_info_update_nhc_saddr(n, nhc, u8(nhc->nhc_scope ? nhc->nhc_scope - 1 : 0));
            }
        }
    }
    if (err) {
        // The device may have been attached before the failure, so its reference is given back
        // here.
        if (nhi->fib_nhc.nhc_dev)
            netdev_put(nhi->fib_nhc.nhc_dev);
        kfree(nhi);
        kfree(nh);
        return ERR_PTR<nexthop>(err);
    }
    // Entered in the device hash before the object is in the tree, so if insertion fails
    // nexthop_destroy_unlinked has to take it out again.
    if (!nhi->fdb_nh && nhi->fib_nhc.nhc_dev) {
        nh_net *nn = nh_pernet(n);
        hlist_add_head(&nhi->dev_hash, &nn->devhash[nh_dev_hashfn(unsigned(nhi->fib_nhc.nhc_dev->ifindex))]);
    }
    nh->info = nhi;
    return nh;
}

// Gives an existing single nexthop new contents while its address stays the same, so routes and
// groups that point to it need no change. All checks and the listeners' veto come first; until
// then nothing is altered and the caller can simply destroy nw. On success nw is used up here.
static int replace_nexthop_single(net *n, nexthop *old, nexthop *nw, netlink_extack *extack)
{
    if (nw->is_group) {
        nl_set_err_msg(extack, "Can not replace a nexthop with a nexthop group.");
        return -EINVAL;
    }
    nh_info *oldi = old->info, *newi = nw->info;
    // A group holds either forwarding-database members or none, so a member may not change sides.
    if (!list_empty(&old->grp_list) && oldi->fdb_nh != newi->fdb_nh) {
        nl_set_err_msg(extack, "Cannot change nexthop FDB status while in a group");
        return -EINVAL;
    }
    if (newi->reject_nh) {
        for (nh_grp_entry *e : list_entries(&old->grp_list, &nh_grp_entry::nh_list)) {
            if (e->nh_parent->nh_grp->num_nh > 1) {
                nl_set_err_msg(extack, "Blackhole nexthop can not be a member of a group with more than one path");
                return -EINVAL;
            }
        }
    }
    int err = fib_check_nh_list(old, nw, extack);
    if (err)
        return err;
    // Routes that reach the nexthop through a group have to accept the new contents as well as
    // those that point to it directly.
    for (nh_grp_entry *e : list_entries(&old->grp_list, &nh_grp_entry::nh_list)) {
        err = fib_check_nh_list(e->nh_parent, nw, extack);
        if (err)
            return err;
    }
    err = call_nexthop_notifiers(n, NEXTHOP_EVENT_REPLACE, nw, extack);
    if (err)
        return err;
    nw->nh_flags |= old->nh_flags & (RTNH_F_OFFLOAD | RTNH_F_TRAP);
    // The old id now carries the new nexthop: swap the contents, protocols and flags.
    if (!hlist_unhashed(&oldi->dev_hash))
        hlist_del_init(&oldi->dev_hash);
    nh_info *tmp = old->info;
    rcu_assign_pointer(old->info, newi);
    // nexthop_flush_dev gets from the hash entry to the object through this pointer, so it must
    // name the object that stays.
    newi->nh_parent = old;
    rcu_assign_pointer(nw->info, tmp);
    tmp->nh_parent = nw;
    u8 p = old->protocol;
    old->protocol = nw->protocol;
    nw->protocol = p;
    u8 f = old->nh_flags;
    old->nh_flags = nw->nh_flags;
    nw->nh_flags = f;
    for (nh_grp_entry *e : list_entries(&old->grp_list, &nh_grp_entry::nh_list)) {
        nexthop *g = e->nh_parent;
        // The member may have changed family, so the flag of each group that lists it is worked
        // out again before listeners hear of the group.
        g->nh_grp->has_v4 = false;
        for (int i = 0; i < g->nh_grp->num_nh; i++)
            if (g->nh_grp->nh_entries[i].nh->info->family == 2)
                g->nh_grp->has_v4 = true;
        call_nexthop_notifiers(n, NEXTHOP_EVENT_REPLACE, g, extack);
    }
    if (!list_empty(&old->fi_list))
        rt_cache_flush(n);
    // Readers that loaded the old contents have to be done before these are released with the
    // temporary object.
    synchronize_net();
    // The temporary object now holds the old nexthop and goes.
    nw->info = tmp;
    nexthop_put(nw);
    return 0;
}

// Gives an existing group new contents in place. A hash-threshold group swaps contents outright; a
// resilient one keeps its bucket table, so flows of members that remain are not moved. On success
// nw goes away with the old contents.
static int replace_nexthop_grp(net *n, nexthop *old, nexthop *nw, nh_config *cfg, netlink_extack *extack)
{
    if (!nw->is_group) {
        nl_set_err_msg(extack, "Can not replace a nexthop group with a nexthop.");
        return -EINVAL;
    }
    nh_group *oldg = old->nh_grp, *newg = nw->nh_grp;
    // The two kinds are exclusive, so comparing one flag is enough to tell whether the type would
    // change.
    if (oldg->hash_threshold != newg->hash_threshold) {
        nl_set_err_msg(extack, "Can not replace a nexthop group with one of a different type.");
        return -EINVAL;
    }
    if (newg->hash_threshold) {
        int err = call_nexthop_notifiers(n, NEXTHOP_EVENT_REPLACE, nw, extack);
        if (err)
            return err;
    } else {
        nh_res_table *ot = oldg->res_table, *nt = newg->res_table;
        // Buckets are addressed by hash modulo their number, so another number would reshuffle all
        // flows. Leaving the number out of the request keeps the existing one.
        if (cfg->nh_grp_res_has_num_buckets && cfg->nh_grp_res_num_buckets != ot->num_nh_buckets) {
            nl_set_err_msg(extack, "Can not change number of buckets of a resilient nexthop group.");
            return -EINVAL;
        }
        int err = call_nexthop_notifiers(n, NEXTHOP_EVENT_RES_TABLE_PRE_REPLACE, nw, extack);
        if (err)
            return err;
        // Timers change only if the request named them; the defaults set in the new table are not
        // carried over.
        if (cfg->nh_grp_res_has_idle_timer)
            ot->idle_timer = u32(cfg->nh_grp_res_idle_timer);
        if (cfg->nh_grp_res_has_unbalanced_timer)
            ot->unbalanced_timer = u32(cfg->nh_grp_res_unbalanced_timer);
        // The existing table stays, shared with the new content and its spare.
        newg->res_table = ot;
        newg->spare->res_table = ot;
        // Also refills buckets of dropped members. Nothing after this point can fail, which
        // matters because the table now refers to the new entries.
        replace_nexthop_grp_res(oldg, newg);
        // The table created with nw was never filled, so no upkeep is pending on it and it can go
        // directly.
        kvfree(nt);
    }
    for (int i = 0; i < newg->num_nh; i++)
        newg->nh_entries[i].nh_parent = old;
    rcu_assign_pointer(old->nh_grp, newg);
    // Makes sure no reader is still inside the old contents when they are handed to the temporary
    // object and taken apart.
    synchronize_net();
    for (int i = 0; i < oldg->num_nh; i++)
        oldg->nh_entries[i].nh_parent = nw;
    rcu_assign_pointer(nw->nh_grp, oldg);
    // The temporary object takes the old content: unlink its entries, then drop it.
    for (int i = 0; i < oldg->num_nh; i++)
        list_del_init(&oldg->nh_entries[i].nh_list);
    if (oldg->resilient)
        oldg->res_table = nullptr;
    nexthop_put(nw);
    return 0;
}

// Sends route notifications for the IPv4 routes on one object. The mark singles out these routes
// for the duration of the call and is cleared again at once.
static void __nexthop_replace_notify(net *n, nexthop *nh, nl_info *info)
{
    if (list_empty(&nh->fi_list))
        return;
    for (fib_info *fi : list_entries(&nh->fi_list, &fib_info::nh_list))
        fi->nh_updated = true;
    fib_info_notify_update(n, info);
    for (fib_info *fi : list_entries(&nh->fi_list, &fib_info::nh_list))
        fi->nh_updated = false;
}

// Covers routes on the nexthop itself and on the groups that list it. Used only when the
// compatibility sysctl is on.
static void nexthop_replace_notify(net *n, nexthop *nh, nl_info *info)
{
    __nexthop_replace_notify(n, nh, info);
    for (nh_grp_entry *e : list_entries(&nh->grp_list, &nh_grp_entry::nh_list))
        __nexthop_replace_notify(n, e->nh_parent, info);
}

// Decides between adding and replacing, by id. On success the tree or the replaced object has
// taken over nw; on any error nw still belongs to the caller, who must destroy it.
static int insert_nexthop(net *n, nexthop *nw, nh_config *cfg, netlink_extack *extack)
{
    nh_net *nn = nh_pernet(n);
    nexthop *old = nexthop_find_by_id(n, nw->id);
    int err;
    if (old) {
        // Without the replace flag an id that is taken is always an error, even if the request
        // would describe the same nexthop.
        if (!(cfg->nlflags & NLM_F_REPLACE))
            return -EEXIST;
        if (old->is_group)
            err = replace_nexthop_grp(n, old, nw, cfg, extack);
        else
            err = replace_nexthop_single(n, old, nw, extack);
        if (!err) {
            nh_seq_inc(nn);
            // The message describes old, which by now has the new contents; nw may already be on
            // its way out.
            nexthop_notify(RTM_NEWNEXTHOP, old, &cfg->nlinfo);
            if (READ_ONCE(n->ipv4.sysctl_nexthop_compat_mode))
                nexthop_replace_notify(n, old, &cfg->nlinfo);
        }
        return err;
    }
    // Replace together with create means to replace or add; replace alone insists on an existing
    // object.
    if ((cfg->nlflags & NLM_F_REPLACE) && !(cfg->nlflags & NLM_F_CREATE)) {
        nl_set_err_msg(extack, "Replace specified without create and no entry exists");
        return -ENOENT;
    }
    if (nw->is_group && nw->nh_grp->resilient) {
        nh_res_table *t = nw->nh_grp->res_table;
        t->nhg_id = nw->id;
        nh_res_group_rebalance(nw->nh_grp, t);
        // Fills all buckets before readers can find the group. Nothing is announced per bucket, as
        // the object is not in the tree yet and listeners get the whole group below. A fresh table
        // comes out balanced, so no upkeep is queued and a later failure can drop it.
        nh_res_table_upkeep(t, false, false);
    }
    nh_tree_insert(nn, nw);
    err = call_nexthop_notifiers(n, NEXTHOP_EVENT_REPLACE, nw, extack);
    if (err) {
        rb_erase(&nw->rb_node, &nn->rb_root);
        return err;
    }
    nh_seq_inc(nn);
    nexthop_notify(RTM_NEWNEXTHOP, nw, &cfg->nlinfo);
    return 0;
}

// Walks on from the last id handed out, so a freed id is not reused right away. After 4294967295
// the counter wraps to 0 and is set to 1, since 0 means no id. Coming back to the starting value
// without success gives 0.
static u32 nh_find_unused_id(net *n)
{
    nh_net *nn = nh_pernet(n);
    u32 id_start = nn->last_id;
    for (;;) {
        nn->last_id++;
        if (nn->last_id == 0)
            nn->last_id = 1;
        if (nn->last_id == id_start)
            return 0;
        if (!nexthop_find_by_id(n, nn->last_id))
            return nn->last_id;
    }
}

// Undoes what creation linked elsewhere, for an object that never got into the tree or has been
// taken out of it: group entries leave their members' lists, a single nexthop leaves the device
// hash. The put then frees it and its references.
static void nexthop_destroy_unlinked(nexthop *nh)
{
    if (nh->is_group) {
        nh_group *nhg = nh->nh_grp;
        for (int i = 0; i < nhg->num_nh; i++)
            list_del_init(&nhg->nh_entries[i].nh_list);
    } else if (!hlist_unhashed(&nh->info->dev_hash)) {
        hlist_del_init(&nh->info->dev_hash);
    }
    nexthop_put(nh);
}

// Handles a create or replace request. Parsing comes before RTNL is taken, because the handler is
// registered to run unlocked; everything that looks at objects or devices comes after and stays
// under one hold of the lock, so the checks still apply when the object is built.
static int rtm_new_nexthop(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    nlattr *tb[NHA_HW_STATS_ENABLE + 1];
    int err = __nlmsg_parse(nlh, sizeof(nhmsg), tb, NHA_HW_STATS_ENABLE, rtm_nh_policy_new, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    nh_config cfg;
    err = rtm_to_nh_config(n, skb, nlh, tb, &cfg, extack);
    if (err)
        return err;
    rtnl_lock();
    if (cfg.nh_grp)
        err = nh_check_attr_group_rtnl(n, tb, extack);
    // The device must exist, be up and have carrier now; later changes are caught by
    // nh_netdev_event, which removes nexthops of a device that goes down.
    if (!err && !cfg.nh_grp && cfg.nh_ifindex && !cfg.nh_blackhole) {
        net_device *dev = __dev_get_by_index(n, cfg.nh_ifindex);
        if (!dev) {
            nl_set_err_msg(extack, "Invalid device index");
            err = -EINVAL;
        } else if (!(dev->flags & IFF_UP)) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            err = -ENETDOWN;
        } else if (!netif_carrier_ok(dev)) {
            nl_set_err_msg(extack, "Carrier for nexthop device is down");
            err = -ENETDOWN;
        }
    }
    // Done before creation, because a resilient table records the id of its group.
    if (!err && !cfg.nh_id) {
        cfg.nh_id = nh_find_unused_id(n);
        if (!cfg.nh_id) {
            nl_set_err_msg(extack, "No unused id");
            err = -EINVAL;
        }
    }
    if (!err) {
        nexthop *nh = cfg.nh_grp ? nexthop_create_group(n, &cfg) : nexthop_create(n, &cfg, extack);
        if (IS_ERR(nh)) {
            err = int(PTR_ERR(nh));
        } else {
            nh->id = cfg.nh_id;
            nh->protocol = cfg.nh_protocol;
            nh->owner = n;
            err = insert_nexthop(n, nh, &cfg, extack);
            if (err)
                nexthop_destroy_unlinked(nh);
        }
    }
    rtnl_unlock();
    return err;
}

// A delete request carries an id and nothing else, so the policy and the parsed array end at
// NHA_ID.
struct rtm_nh_policy_del_table {
    nla_policy p[NHA_ID + 1];
};
constexpr rtm_nh_policy_del_table rtm_nh_policy_del_build()
{
    rtm_nh_policy_del_table t = {};
    t.p[NHA_ID] = NLA_POLICY(NLA_U32);
    return t;
}
static constexpr rtm_nh_policy_del_table rtm_nh_policy_del_tab = rtm_nh_policy_del_build();
static constexpr const nla_policy *rtm_nh_policy_del = rtm_nh_policy_del_tab.p;

struct rtm_nh_policy_get_table {
    nla_policy p[NHA_OP_FLAGS + 1];
};
constexpr rtm_nh_policy_get_table rtm_nh_policy_get_build()
{
    rtm_nh_policy_get_table t = {};
    t.p[NHA_ID] = NLA_POLICY(NLA_U32);
    t.p[NHA_GROUP] = NLA_POLICY_REJECT();
    t.p[NHA_GROUP_TYPE] = NLA_POLICY_REJECT();
    t.p[NHA_BLACKHOLE] = NLA_POLICY_REJECT();
    t.p[NHA_OIF] = NLA_POLICY_REJECT();
    t.p[NHA_GATEWAY] = NLA_POLICY_REJECT();
    t.p[NHA_ENCAP_TYPE] = NLA_POLICY_REJECT();
    t.p[NHA_ENCAP] = NLA_POLICY_REJECT();
    t.p[NHA_GROUPS] = NLA_POLICY_REJECT();
    t.p[NHA_MASTER] = NLA_POLICY_REJECT();
    t.p[NHA_FDB] = NLA_POLICY_REJECT();
    t.p[NHA_RES_GROUP] = NLA_POLICY_REJECT();
    t.p[NHA_RES_BUCKET] = NLA_POLICY_REJECT();
    // Only the two lowest flag bits are accepted; any other bit makes the request fail.
    t.p[NHA_OP_FLAGS] = NLA_POLICY_MASK(NLA_U32, 0x3);
    return t;
}
static constexpr rtm_nh_policy_get_table rtm_nh_policy_get_tab = rtm_nh_policy_get_build();
static constexpr const nla_policy *rtm_nh_policy_get = rtm_nh_policy_get_tab.p;

// Shared by the delete, get and bucket get requests. Header fields other than the family must be
// zero, and an id is required; id 0 is refused because no object has it. The id is written before
// that last test, so callers use it only on success.
static int nh_valid_get_del_req(const nlmsghdr *nlh, nlattr **tb, u32 *id, netlink_extack *extack)
{
    auto *nhm = static_cast<const nhmsg *>(nlmsg_data(nlh));
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        nl_set_err_msg(extack, "Invalid values in header");
        return -EINVAL;
    }
    if (!tb[NHA_ID]) {
        nl_set_err_msg(extack, "Nexthop id is missing");
        return -EINVAL;
    }
    *id = nla_get_u32(tb[NHA_ID]);
    if (!*id) {
        nl_set_err_msg(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    return 0;
}

// Removes one object by id. The request's info is passed on so that the messages for the object
// and for the groups it leaves carry the requester's port id and sequence number.
static int rtm_del_nexthop(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(skb->sk);
    nlattr *tb[NHA_ID + 1];
    int err = __nlmsg_parse(nlh, sizeof(nhmsg), tb, NHA_ID, rtm_nh_policy_del, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    u32 id;
    err = nh_valid_get_del_req(nlh, tb, &id, extack);
    if (err)
        return err;
    nl_info info = {};
    info.nlh = nlh;
    info.nl_net = n;
    info.portid = NETLINK_CB(skb)->portid;
    rtnl_lock();
    nexthop *nh = nexthop_find_by_id(n, id);
    if (nh)
        remove_nexthop(n, nh, &info);
    else
        err = -ENOENT;
    rtnl_unlock();
    return err;
}

// Answers with one object. It relies on the dispatcher for RTNL, as its table entry does not ask
// to run unlocked, so the object cannot go away between the lookup and the reply.
static int rtm_get_nexthop(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(in_skb->sk);
    nlattr *tb[NHA_OP_FLAGS + 1];
    int err = __nlmsg_parse(nlh, sizeof(nhmsg), tb, NHA_OP_FLAGS, rtm_nh_policy_get, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    u32 id;
    err = nh_valid_get_del_req(nlh, tb, &id, extack);
    if (err)
        return err;
    u32 op_flags = tb[NHA_OP_FLAGS] ? nla_get_u32(tb[NHA_OP_FLAGS]) : 0;
    nexthop *nh = nexthop_find_by_id(n, id);
    if (!nh)
        return -ENOENT;
    skbuff *skb = nlmsg_new(nh_nlmsg_size(nh), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = nh_fill_node(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, 0, op_flags);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
}

// ---- dumps --------------------------------------------------------------------------------------

struct rtm_nh_policy_dump_table {
    nla_policy p[NHA_OP_FLAGS + 1];
};
constexpr rtm_nh_policy_dump_table rtm_nh_policy_dump_build()
{
    rtm_nh_policy_dump_table t = {};
    t.p[NHA_ID] = NLA_POLICY_REJECT();
    t.p[NHA_GROUP] = NLA_POLICY_REJECT();
    t.p[NHA_GROUP_TYPE] = NLA_POLICY_REJECT();
    t.p[NHA_BLACKHOLE] = NLA_POLICY_REJECT();
    t.p[NHA_OIF] = NLA_POLICY(NLA_U32);
    t.p[NHA_GATEWAY] = NLA_POLICY_REJECT();
    t.p[NHA_ENCAP_TYPE] = NLA_POLICY_REJECT();
    t.p[NHA_ENCAP] = NLA_POLICY_REJECT();
    t.p[NHA_GROUPS] = NLA_POLICY(NLA_FLAG);
    // These attributes act as filters: device, groups only, master device and forwarding-database
    // entries only.
    t.p[NHA_MASTER] = NLA_POLICY(NLA_U32);
    t.p[NHA_FDB] = NLA_POLICY(NLA_FLAG);
    t.p[NHA_RES_GROUP] = NLA_POLICY_REJECT();
    t.p[NHA_RES_BUCKET] = NLA_POLICY_REJECT();
    t.p[NHA_OP_FLAGS] = NLA_POLICY_MASK(NLA_U32, 0x3);
    return t;
}
static constexpr rtm_nh_policy_dump_table rtm_nh_policy_dump_tab = rtm_nh_policy_dump_build();
static constexpr const nla_policy *rtm_nh_policy_dump = rtm_nh_policy_dump_tab.p;

// What a dump should show; zero and false mean no restriction. The two id fields are used by the
// bucket dump only.
struct nh_dump_filter {
    u32 nh_id;
    int dev_idx;
    int master_idx;
    bool group_filter;
    bool fdb_filter;
    u32 res_bucket_nh_id;
    u32 op_flags;
};

// Place where the next part of a dump resumes. It lives in the callback's scratch area between
// calls, hence the size check below, and that area starts out zeroed.
struct nh_dump_ctx {
    // The id to go on with, not a position, so objects added or removed between parts do not shift
    // it. 0xffffffff marks a finished dump.
    u32 idx;
    u32 seq;
    // First bucket still to be sent within the group named by idx.
    u16 bucket_index;
    u32 done_nh_idx;
};
static_assert(sizeof(nh_dump_ctx) <= sizeof(netlink_callback::ctx));

static bool nh_dump_filtered(nexthop *nh, const nh_dump_filter *filter, u8 family)
{
    // Groups only, or forwarding-database objects only: everything else is left out.
    if (filter->group_filter && !nh->is_group)
        return true;
    if (filter->fdb_filter) {
        bool fdb = nh->is_group ? nh->nh_grp->fdb_nh : nh->info->fdb_nh;
        if (!fdb)
            return true;
    }
    if (!filter->dev_idx && !filter->master_idx && !family)
        return false;
    // A group has no device or family of its own, so asking for either leaves all groups out.
    if (nh->is_group)
        return true;
    nh_info *nhi = nh->info;
    if (family && nhi->family != family)
        return true;
    net_device *dev = nhi->fib_nhc.nhc_dev;
    if (filter->dev_idx && (!dev || dev->ifindex != filter->dev_idx))
        return true;
    if (filter->master_idx)
        return true; // no device in this system has a master
    return false;
}

// tb holds the attributes up to maxtype.
static int nh_valid_dump_req(const nlmsghdr *nlh, nlattr **tb, int maxtype, nh_dump_filter *filter,
                             netlink_extack *extack)
{
    if (tb[NHA_OIF]) {
        s32 idx = s32(nla_get_u32(tb[NHA_OIF]));
        if (idx < 0) {
            nl_set_err_msg(extack, "Invalid device index");
            return -EINVAL;
        }
        filter->dev_idx = idx;
    }
    if (tb[NHA_MASTER]) {
        s32 idx = s32(nla_get_u32(tb[NHA_MASTER]));
        if (idx < 0) {
            nl_set_err_msg(extack, "Invalid master device index");
            return -EINVAL;
        }
        filter->master_idx = idx;
    }
    filter->group_filter = tb[NHA_GROUPS] != nullptr;
    filter->fdb_filter = tb[NHA_FDB] != nullptr;
    // The bucket dump parses fewer types into a shorter array, so the limit is tested before that
    // slot is read.
    if (maxtype >= NHA_OP_FLAGS && tb[NHA_OP_FLAGS])
        filter->op_flags = nla_get_u32(tb[NHA_OP_FLAGS]);
    auto *nhm = static_cast<const nhmsg *>(nlmsg_data(nlh));
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        nl_set_err_msg(extack, "Invalid values in header for nexthop dump request");
        return -EINVAL;
    }
    return 0;
}

// Dumps run with RTNL held by the dispatcher.
static int rtm_dump_nexthop(skbuff *skb, netlink_callback *cb)
{
    auto *ctx = reinterpret_cast<nh_dump_ctx *>(cb->ctx);
    net *n = sock_net(skb->sk);
    nh_net *nn = nh_pernet(n);
    nlattr *tb[NHA_OP_FLAGS + 1];
    int err = __nlmsg_parse(cb->nlh, sizeof(nhmsg), tb, NHA_OP_FLAGS, rtm_nh_policy_dump, NL_VALIDATE_STRICT,
                            cb->extack);
    if (err < 0)
        return err;
    nh_dump_filter filter = {};
    err = nh_valid_dump_req(cb->nlh, tb, NHA_OP_FLAGS, &filter, cb->extack);
    if (err)
        return err;
    u8 family = static_cast<const nhmsg *>(nlmsg_data(cb->nlh))->nh_family;
    for (rbtree_node *node = rb_first(&nn->rb_root); node; node = rb_next(node)) {
        nexthop *nh = rb_entry(node, &nexthop::rb_node);
        if (nh->id < ctx->idx)
            continue;
        if (nh_dump_filtered(nh, &filter, family))
            continue;
        err = nh_fill_node(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                           filter.op_flags);
        if (err < 0) {
            // This object did not fit, so the next part starts with it.
            ctx->idx = nh->id;
            goto out;
        }
    }
    // Ids below this value are skipped on the next call, which then adds nothing and so ends the
    // dump.
    ctx->idx = 0xffffffffu;
    err = skb->len;
out:
    cb->seq = nn->seq;
    if (cb->prev_seq && cb->seq != cb->prev_seq && skb->len) {
        // A change since the previous part: the last message says the dump was interrupted.
        auto *last = reinterpret_cast<nlmsghdr *>(skb->data);
        int rem = int(skb->len);
        nlmsghdr *prev = nullptr;
        // Steps through the messages in the buffer by their aligned lengths to find the last one.
        // The checks against the rest of the buffer and the header size make the walk stop on a
        // length that does not fit.
        while (rem >= NLMSG_HDRLEN && int(last->nlmsg_len) <= rem && last->nlmsg_len >= unsigned(NLMSG_HDRLEN)) {
            prev = last;
            rem -= int(NLMSG_ALIGN(last->nlmsg_len));
            last = reinterpret_cast<nlmsghdr *>(reinterpret_cast<u8 *>(last) + NLMSG_ALIGN(last->nlmsg_len));
        }
        if (prev)
            prev->nlmsg_flags |= NLM_F_DUMP_INTR;
    }
    cb->prev_seq = cb->seq;
    return err;
}

// ---- resilient buckets ----------------------------------------------------------------------------

struct rtm_nh_res_bucket_policy_get_table {
    nla_policy p[NHA_RES_BUCKET_INDEX + 1];
};
constexpr rtm_nh_res_bucket_policy_get_table rtm_nh_res_bucket_policy_get_build()
{
    rtm_nh_res_bucket_policy_get_table t = {};
    t.p[NHA_RES_BUCKET_INDEX] = NLA_POLICY(NLA_U16);
    return t;
}
static constexpr rtm_nh_res_bucket_policy_get_table rtm_nh_res_bucket_policy_get_tab = rtm_nh_res_bucket_policy_get_build();
static constexpr const nla_policy *rtm_nh_res_bucket_policy_get = rtm_nh_res_bucket_policy_get_tab.p;
struct rtm_nh_res_bucket_policy_dump_table {
    nla_policy p[NHA_RES_BUCKET_NH_ID + 1];
};
constexpr rtm_nh_res_bucket_policy_dump_table rtm_nh_res_bucket_policy_dump_build()
{
    rtm_nh_res_bucket_policy_dump_table t = {};
    t.p[NHA_RES_BUCKET_NH_ID] = NLA_POLICY(NLA_U32);
    return t;
}
static constexpr rtm_nh_res_bucket_policy_dump_table rtm_nh_res_bucket_policy_dump_tab = rtm_nh_res_bucket_policy_dump_build();
static constexpr const nla_policy *rtm_nh_res_bucket_policy_dump = rtm_nh_res_bucket_policy_dump_tab.p;
struct rtm_nh_policy_get_bucket_table {
    nla_policy p[NHA_RES_BUCKET + 1];
};
constexpr rtm_nh_policy_get_bucket_table rtm_nh_policy_get_bucket_build()
{
    rtm_nh_policy_get_bucket_table t = {};
    t.p[NHA_ID] = NLA_POLICY(NLA_U32);
    t.p[NHA_RES_BUCKET] = NLA_POLICY(NLA_NESTED);
    return t;
}
static constexpr rtm_nh_policy_get_bucket_table rtm_nh_policy_get_bucket_tab = rtm_nh_policy_get_bucket_build();
static constexpr const nla_policy *rtm_nh_policy_get_bucket = rtm_nh_policy_get_bucket_tab.p;
struct rtm_nh_policy_dump_bucket_table {
    nla_policy p[NHA_RES_BUCKET + 1];
};
constexpr rtm_nh_policy_dump_bucket_table rtm_nh_policy_dump_bucket_build()
{
    rtm_nh_policy_dump_bucket_table t = {};
    t.p[NHA_ID] = NLA_POLICY(NLA_U32);
    t.p[NHA_OIF] = NLA_POLICY(NLA_U32);
    t.p[NHA_MASTER] = NLA_POLICY(NLA_U32);
    t.p[NHA_RES_BUCKET] = NLA_POLICY(NLA_NESTED);
    return t;
}
static constexpr rtm_nh_policy_dump_bucket_table rtm_nh_policy_dump_bucket_tab = rtm_nh_policy_dump_bucket_build();
static constexpr const nla_policy *rtm_nh_policy_dump_bucket = rtm_nh_policy_dump_bucket_tab.p;

// Looks up an id that must be a resilient group. On a null return err holds -ENOENT for an unknown
// id or -EINVAL for another kind of object; otherwise it is 0. No reference is taken.
static nexthop *nexthop_res_group(net *n, u32 id, netlink_extack *extack, int *err)
{
    nexthop *nh = nexthop_find_by_id(n, id);
    *err = -ENOENT;
    if (!nh)
        return nullptr;
    *err = -EINVAL;
    if (!nh->is_group) {
        nl_set_err_msg(extack, "Not a nexthop group");
        return nullptr;
    }
    if (!nh->nh_grp->resilient) {
        nl_set_err_msg(extack, "Nexthop group not of type resilient");
        return nullptr;
    }
    *err = 0;
    return nh;
}

// Answers with one bucket of one resilient group; both the id and the nested bucket index are
// required.
static int rtm_get_nexthop_bucket(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(in_skb->sk);
    nlattr *tb[NHA_RES_BUCKET + 1];
    int err = __nlmsg_parse(nlh, sizeof(nhmsg), tb, NHA_RES_BUCKET, rtm_nh_policy_get_bucket, NL_VALIDATE_STRICT,
                            extack);
    if (err < 0)
        return err;
    u32 id;
    err = nh_valid_get_del_req(nlh, tb, &id, extack);
    if (err)
        return err;
    if (!tb[NHA_RES_BUCKET]) {
        nl_set_err_msg(extack, "Bucket information is missing");
        return -EINVAL;
    }
    nlattr *btb[NHA_RES_BUCKET_INDEX + 1];
    err = __nla_parse(btb, NHA_RES_BUCKET_INDEX, static_cast<nlattr *>(nla_data(tb[NHA_RES_BUCKET])),
                      nla_len(tb[NHA_RES_BUCKET]), rtm_nh_res_bucket_policy_get, NL_VALIDATE_STRICT, extack);
    if (err < 0)
        return err;
    if (!btb[NHA_RES_BUCKET_INDEX]) {
        nl_set_err_msg(extack, "Bucket index is missing");
        return -EINVAL;
    }
    u16 index = nla_get_u16(btb[NHA_RES_BUCKET_INDEX]);
    nexthop *nh = nexthop_res_group(n, id, extack, &err);
    if (!nh)
        return err;
    nh_res_table *t = nh->nh_grp->res_table;
    // The index is checked against the live table, since the number of buckets differs from group
    // to group.
    if (index >= t->num_nh_buckets) {
        nl_set_err_msg(extack, "Bucket index out of bounds");
        return -ENOENT;
    }
    skbuff *skb = alloc_skb(3840, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = nh_fill_res_bucket(skb, nh, &t->nh_buckets[index], index, RTM_NEWNEXTHOPBUCKET,
                             NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, 0);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
}

// Sends the buckets of one group, starting at the saved index. If one does not fit, its index is
// kept for the next part; on completion the index returns to 0 so that the next group starts from
// its beginning.
static int rtm_dump_res_group(skbuff *skb, netlink_callback *cb, nexthop *nh, nh_dump_ctx *ctx,
                              const nh_dump_filter *filter)
{
    nh_res_table *t = nh->nh_grp->res_table;
    for (u16 i = ctx->bucket_index; i < t->num_nh_buckets; i++) {
        nh_res_bucket *b = &t->nh_buckets[i];
        // Buckets without an owner are left out, as the filters below need a member to look at.
        if (!b->nh_entry)
            continue;
        nexthop *member = b->nh_entry->nh;
        if (filter->res_bucket_nh_id && member->id != filter->res_bucket_nh_id)
            continue;
        if (nh_dump_filtered(member, filter, 0))
            continue;
        int err = nh_fill_res_bucket(skb, nh, b, i, RTM_NEWNEXTHOPBUCKET, NETLINK_CB(cb->skb)->portid,
                                     cb->nlh->nlmsg_seq, NLM_F_MULTI);
        if (err < 0) {
            ctx->bucket_index = i;
            return err;
        }
    }
    ctx->bucket_index = 0;
    return 0;
}

// Dumps buckets of one group if an id is given, else of all resilient groups in order of id. idx
// and bucket_index together say where the next part goes on.
static int rtm_dump_nexthop_bucket(skbuff *skb, netlink_callback *cb)
{
    auto *ctx = reinterpret_cast<nh_dump_ctx *>(cb->ctx);
    net *n = sock_net(skb->sk);
    nh_net *nn = nh_pernet(n);
    netlink_extack *extack = cb->extack;
    nlattr *tb[NHA_RES_BUCKET + 1];
    int err = __nlmsg_parse(cb->nlh, sizeof(nhmsg), tb, NHA_RES_BUCKET, rtm_nh_policy_dump_bucket, NL_VALIDATE_STRICT,
                            extack);
    if (err < 0)
        return err;
    nh_dump_filter filter = {};
    err = nh_valid_dump_req(cb->nlh, tb, NHA_RES_BUCKET, &filter, extack);
    if (err)
        return err;
    if (tb[NHA_ID]) {
        filter.nh_id = nla_get_u32(tb[NHA_ID]);
        if (!filter.nh_id) {
            nl_set_err_msg(extack, "Invalid nexthop id");
            return -EINVAL;
        }
    }
    if (tb[NHA_RES_BUCKET]) {
        nlattr *btb[NHA_RES_BUCKET_NH_ID + 1];
        err = __nla_parse(btb, NHA_RES_BUCKET_NH_ID, static_cast<nlattr *>(nla_data(tb[NHA_RES_BUCKET])),
                          nla_len(tb[NHA_RES_BUCKET]), rtm_nh_res_bucket_policy_dump, NL_VALIDATE_STRICT, extack);
        if (err < 0)
            return err;
        if (btb[NHA_RES_BUCKET_NH_ID]) {
            filter.res_bucket_nh_id = nla_get_u32(btb[NHA_RES_BUCKET_NH_ID]);
            if (!filter.res_bucket_nh_id) {
                nl_set_err_msg(extack, "Invalid nexthop id");
                return -EINVAL;
            }
        }
    }
    // A finished dump answers nothing more.
    if (ctx->idx == 0xffffffffu)
        return 0;
    // With an id a wrong or missing group is an error, while the walk over all groups just passes
    // by objects of other kinds.
    if (filter.nh_id) {
        nexthop *nh = nexthop_res_group(n, filter.nh_id, extack, &err);
        if (nh)
            err = rtm_dump_res_group(skb, cb, nh, ctx, &filter);
        if (!err) {
            ctx->idx = 0xffffffffu;
            err = skb->len;
        }
        return err;
    }
    err = 0;
    for (rbtree_node *node = rb_first(&nn->rb_root); node; node = rb_next(node)) {
        nexthop *nh = rb_entry(node, &nexthop::rb_node);
        if (nh->id < ctx->idx || !nh->is_group || !nh->nh_grp->resilient)
            continue;
        // The saved bucket index belongs to the group in idx. If that group is gone and the walk
        // resumes at a later one, the index must not be applied to it.
        if (nh->id != ctx->idx)
            ctx->bucket_index = 0;
        ctx->idx = nh->id;
        err = rtm_dump_res_group(skb, cb, nh, ctx, &filter);
        if (err < 0)
            break;
    }
    // Reached with a negative value when the buffer was full; idx then stays on the unfinished
    // group.
    if (err >= 0) {
        ctx->idx = 0xffffffffu;
        err = skb->len;
    }
    return err;
}

// ---- listeners and hardware feedback --------------------------------------------------------------

int register_nexthop_notifier(net *n, notifier_block *nb, netlink_extack *extack)
{
    nh_net *nn = nh_pernet(n);
    rtnl_lock();
    for (rbtree_node *node = rb_first(&nn->rb_root); node; node = rb_next(node)) {
        nexthop *nh = rb_entry(node, &nexthop::rb_node);
        nh_notifier_info info = {};
        info.netns = n;
        info.extack = extack;
        info.id = nh->id;
        info.nh = nh;
        info.type = !nh->is_group ? 0 : nh->nh_grp->resilient ? 2 : 1;
        int err = nh_notifier_result(nb->callback(nb, NEXTHOP_EVENT_REPLACE, &info));
        if (err) {
            rtnl_unlock();
            return err;
        }
    }
    int err = blocking_notifier_chain_register(&nn->notifier_chain, nb);
    rtnl_unlock();
    return err;
}

// Mirror of registration: once off the chain, the listener gets a deletion for each object that
// still exists, so it can release what it keeps for them. The results are ignored.
int unregister_nexthop_notifier(net *n, notifier_block *nb)
{
    nh_net *nn = nh_pernet(n);
    rtnl_lock();
    int err = blocking_notifier_chain_unregister(&nn->notifier_chain, nb);
    if (!err) {
        for (rbtree_node *node = rb_first(&nn->rb_root); node; node = rb_next(node)) {
            nexthop *nh = rb_entry(node, &nexthop::rb_node);
            nh_notifier_info info = {};
            info.netns = n;
            info.id = nh->id;
            info.nh = nh;
            nb->callback(nb, NEXTHOP_EVENT_DEL, &info);
        }
    }
    rtnl_unlock();
    return err;
}

// Records what hardware does with a nexthop. Both flags are cleared first, so each call states the
// whole situation; an unknown id is silently passed over, as the object may have gone in the
// meantime.
void nexthop_set_hw_flags(net *n, u32 id, bool offload, bool trap)
{
    rcu_read_lock();
    nexthop *nh = nexthop_find_by_id(n, id);
    if (nh) {
        nh->nh_flags &= u8(~(RTNH_F_OFFLOAD | RTNH_F_TRAP));
        if (offload)
            nh->nh_flags |= RTNH_F_OFFLOAD;
        if (trap)
            nh->nh_flags |= RTNH_F_TRAP;
    }
    rcu_read_unlock();
}

void nexthop_bucket_set_hw_flags(net *n, u32 id, u16 bucket_index, bool offload, bool trap)
{
    rcu_read_lock();
    nexthop *nh = nexthop_find_by_id(n, id);
    // The index is compared with the table's size because the caller may know an older state of
    // the group.
    if (nh && nh->is_group && nh->nh_grp->resilient && bucket_index < nh->nh_grp->res_table->num_nh_buckets) {
        nh_res_bucket *b = &nh->nh_grp->res_table->nh_buckets[bucket_index];
        b->nh_flags &= u8(~(RTNH_F_OFFLOAD | RTNH_F_TRAP));
        if (offload)
            b->nh_flags |= RTNH_F_OFFLOAD;
        if (trap)
            b->nh_flags |= RTNH_F_TRAP;
    }
    rcu_read_unlock();
}

// Lets hardware report which buckets saw traffic, one bit each, so that buckets forwarded without
// passing nexthop_select_path do not look idle to the upkeep. A bitmap of the wrong size is
// ignored as a whole.
void nexthop_res_grp_activity_update(net *n, u32 id, u16 num_buckets, const unsigned long *activity)
{
    rcu_read_lock();
    nexthop *nh = nexthop_find_by_id(n, id);
    if (nh && nh->is_group && nh->nh_grp->resilient) {
        nh_res_table *t = nh->nh_grp->res_table;
        if (num_buckets == t->num_nh_buckets) {
            constexpr unsigned bpl = sizeof(unsigned long) * 8;
            for (u16 i = 0; i < num_buckets; i++)
                if (activity[i / bpl] & (1ul << (i % bpl)))
                    t->nh_buckets[i].used_time = jiffies;
        }
    }
    rcu_read_unlock();
}

// ---- device events and namespaces -------------------------------------------------------------------

static void nexthop_flush_dev(net_device *dev, unsigned long event)
{
    net *n = dev->net;
    nh_net *nn = nh_pernet(n);
    hlist_head *head = &nn->devhash[nh_dev_hashfn(unsigned(dev->ifindex))];
    hlist_node *h = head->first;
    while (h) {
        hlist_node *next = h->next;
        nh_info *nhi = container_of(h, nh_info, dev_hash);
        // The slot may hold other devices too, so the device is compared. Blackholes survive
        // loopback going down, because they drop packets whether or not it is up; on unregistering
        // they have to go, as they hold a reference on the device.
        if (nhi->fib_nhc.nhc_dev == dev && !(nhi->reject_nh && event == NETDEV_DOWN)) {
            // Removing may unlink more than this node: restart the bucket after it.
            remove_nexthop(n, nhi->nh_parent, nullptr);
            next = head->first;
        }
        h = next;
    }
}

static int nh_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        nexthop_flush_dev(dev, event);
        break;
    case NETDEV_CHANGE:
        // A change event matters only when the device has lost its ability to send: not running or
        // without carrier, and its lower layer not up either.
        if (!(netif_running(dev) && netif_carrier_ok(dev)) && !(dev->flags & IFF_LOWER_UP))
            nexthop_flush_dev(dev, event);
        break;
    case NETDEV_CHANGEMTU:
        // Cached routes may hold values derived from the old MTU, so they are dropped; the
        // nexthops themselves stay.
        rt_cache_flush(dev->net);
        break;
    default:
        break;
    }
    return notifier_done;
}

static constinit notifier_block nh_netdev_notifier = {nh_netdev_event, nullptr, 0};

static int nexthop_net_init(net *n)
{
    nh_net *nn = nh_pernet(n);
    nn->rb_root.node = nullptr;
    for (auto &h : nn->devhash)
        INIT_HLIST_HEAD(&h);
    nn->seq = 0;
    nn->last_id = 0;
    init_rwsem(&nn->notifier_chain.rwsem);
    nn->notifier_chain.head = nullptr;
    return 0;
}

// Removes objects until the tree is empty. It starts from the first node each time, because
// removing a member can also remove groups that had no other member, and a saved node could be one
// of those.
static void nexthop_net_exit(net *n)
{
    nh_net *nn = nh_pernet(n);
    rtnl_lock();
    rbtree_node *node;
    while ((node = rb_first(&nn->rb_root)) != nullptr)
        remove_nexthop(n, rb_entry(node, &nexthop::rb_node), nullptr);
    rtnl_unlock();
}

// id and size have the core allocate one nh_net for each namespace and store the key that
// nh_pernet uses.
static constinit pernet_operations nexthop_net_ops = {
    .list = {},
    .init = nexthop_net_init,
    .pre_exit = nullptr,
    .exit = nexthop_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = &nh_net_id,
    .size = sizeof(nh_net),
};

// Create and delete take RTNL themselves and are therefore flagged to run unlocked; get and dump
// have no flag and run with the lock held by the dispatcher. Families 2 and 10 register create and
// dump only; the other requests have just the entry for family 0.
static const rtnl_msg_handler nexthop_rtnl_msg_handlers[] = {
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_NEWNEXTHOP, .doit = rtm_new_nexthop, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_DELNEXTHOP, .doit = rtm_del_nexthop, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETNEXTHOP, .doit = rtm_get_nexthop,
     .dumpit = rtm_dump_nexthop, .flags = 0},
    {.owner = nullptr, .protocol = 0, .msgtype = RTM_GETNEXTHOPBUCKET, .doit = rtm_get_nexthop_bucket,
     .dumpit = rtm_dump_nexthop_bucket, .flags = 0},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_NEWNEXTHOP, .doit = rtm_new_nexthop, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 2, .msgtype = RTM_GETNEXTHOP, .doit = nullptr, .dumpit = rtm_dump_nexthop,
     .flags = 0},
    {.owner = nullptr, .protocol = 10, .msgtype = RTM_NEWNEXTHOP, .doit = rtm_new_nexthop, .dumpit = nullptr,
     .flags = RTNL_FLAG_DOIT_UNLOCKED},
    {.owner = nullptr, .protocol = 10, .msgtype = RTM_GETNEXTHOP, .doit = nullptr, .dumpit = rtm_dump_nexthop,
     .flags = 0},
};

int nexthop_init()
{
    // Comes first, because device events and requests both reach for the namespace state that it
    // sets up.
    int err = register_pernet_subsys(&nexthop_net_ops);
    if (err)
        return err;
    register_netdevice_notifier(&nh_netdev_notifier);
    return rtnl_register_many(nexthop_rtnl_msg_handlers);
}

} // namespace vorel

// Upper and lower device links: each device keeps its direct upper and lower devices, the master
// upper first, with the nesting depth above and below it bounded by 8.  Links change under RTNL
// with vetoable announcements, are mirrored as "upper_%s", "lower_%s" and "master" links in
// sysfs between devices of the same namespace, and can be moved from one upper device to
// another in two phases with the old link hidden meanwhile.  Walks are depth first with an
// explicit stack; the locked ones skip hidden links, the RCU ones do not look at them.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_upper.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Flag of a walk's private data: skip hidden links.
constexpr u8 NESTED_SYNC_IMM = 1 << 0, NESTED_SYNC_TODO = 1 << 1;

// Compares device pointers and ignores the hidden flag, so a hidden link can still be found,
// counted, removed or shown again.
netdev_adjacent *__netdev_find_adj(net_device *adj_dev, list_head *adj_list)
{
    for (netdev_adjacent *adj : list_entries(adj_list, &netdev_adjacent::list))
        if (adj->dev == adj_dev)
            return adj;
    return nullptr;
}

// Decides whether a pair has sysfs links. Insert and remove both ask it, so the answer must be the
// same at both times or links would be left behind or removed without existing.
bool netdev_adjacent_is_neigh_list(net_device *dev, net_device *adj_dev, list_head *dev_list)
{
    return (dev_list == &dev->adj_upper || dev_list == &dev->adj_lower) && net_eq(dev_net(dev), dev_net(adj_dev));
}

// "upper_%s" or "lower_%s" of name (16 + 7 characters).
void adjacent_link_name(char *linkname, size_t size, net_device *dev, const char *name, list_head *dev_list)
{
    snprintf(linkname, size, dev_list == &dev->adj_upper ? "upper_%s" : "lower_%s", name);
}

// Makes one half of a link. If the entry exists, its count goes up and nothing else happens: the
// new priv and master values are ignored, and no further device reference or sysfs link is taken.
int __netdev_adjacent_dev_insert(net_device *dev, net_device *adj_dev, list_head *dev_list, void *priv,
                                 bool master)
{
    netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
    if (adj) {
        adj->ref_nr += 1;
        return 0;
    }
    adj = static_cast<netdev_adjacent *>(kzalloc(sizeof(netdev_adjacent), GFP_KERNEL));
    if (!adj)
        return -ENOMEM;
    adj->dev = adj_dev;
    adj->master = master;
    adj->ref_nr = 1;
    adj->priv = priv;
    adj->ignore = false;
    // The entry owns this reference. It is dropped by __netdev_adjacent_dev_remove, or by the
    // error path below.
    dev_hold(adj_dev);

    int ret;
    // The steps that can fail come before the list insertion, so an error can be undone, and the
    // entry freed at once, without a walker having seen it.
    if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list)) {
        ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
        if (ret)
            goto free_adj;
    }
    // The master goes first, with its own link.
    if (master) {
        ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
        if (ret)
            goto remove_symlinks;
        // Inserted at the head because the master lookups inspect the first entry alone; ordinary
        // links go to the tail and cannot displace it.
        list_add_rcu(&adj->list, dev_list);
    } else {
        list_add_tail_rcu(&adj->list, dev_list);
    }
    return 0;

// The labels undo in reverse and fall through: a failed "master" link also removes the named link,
// while a failed named link starts at free_adj.
remove_symlinks:
    if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list))
        netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
    netdev_put(adj_dev);
    kfree(adj);
    return ret;
}

// Takes ref_nr counts off one half of a link. With a count of 3 and ref_nr 1 the entry stays with
// 2; with 1 and 1 it goes, along with its sysfs links and device reference.
void __netdev_adjacent_dev_remove(net_device *dev, net_device *adj_dev, u16 ref_nr, list_head *dev_list)
{
    netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
    if (!adj) {
        pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj_dev->name);
        WARN_ON(1);
        return;
    }
    if (adj->ref_nr > ref_nr) {
        adj->ref_nr = u16(adj->ref_nr - ref_nr);
        return;
    }
    if (adj->master)
        sysfs_remove_link(&dev->dev.kobj, "master");
    if (netdev_adjacent_is_neigh_list(dev, adj_dev, dev_list))
        netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
    // Readers under RCU may be standing on this entry. Unlinking leaves its next pointer usable,
    // and the memory is freed after a grace period, so they can walk on.
    list_del_rcu(&adj->list);
    netdev_put(adj_dev);
    kfree_rcu(adj, &netdev_adjacent::rcu);
}

// Makes both halves or neither: if the second fails, the one count just added to the first is
// taken off again. The lower half is never marked master, since that mark describes dev's choice
// among its upper devices.
int __netdev_adjacent_dev_link_lists(net_device *dev, net_device *upper_dev, list_head *up_list,
                                     list_head *down_list, void *priv, bool master)
{
    int ret = __netdev_adjacent_dev_insert(dev, upper_dev, up_list, priv, master);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_insert(upper_dev, dev, down_list, priv, false);
    if (ret) {
        __netdev_adjacent_dev_remove(dev, upper_dev, 1, up_list);
        return ret;
    }
    return 0;
}

// The same count comes off both halves, which keeps their ref_nr equal.
void __netdev_adjacent_dev_unlink_lists(net_device *dev, net_device *upper_dev, u16 ref_nr, list_head *up_list,
                                        list_head *down_list)
{
    __netdev_adjacent_dev_remove(dev, upper_dev, ref_nr, up_list);
    __netdev_adjacent_dev_remove(upper_dev, dev, ref_nr, down_list);
}

// Both halves carry the same private pointer, so it can be reached from the upper device's lower
// list as well as from dev's upper list.
int __netdev_adjacent_dev_link_neighbour(net_device *dev, net_device *upper_dev, void *private_, bool master)
{
    return __netdev_adjacent_dev_link_lists(dev, upper_dev, &dev->adj_upper, &upper_dev->adj_lower, private_,
                                            master);
}

void __netdev_adjacent_dev_unlink_neighbour(net_device *dev, net_device *upper_dev)
{
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev, 1, &dev->adj_upper, &upper_dev->adj_lower);
}

// The next entry of dev's list after *iter, visible ones only when skipping hidden links.
netdev_adjacent *adj_next(list_head *head, list_head **iter, bool skip_hidden)
{
    // *iter also advances over hidden entries, so the next call resumes behind them. At the end of
    // the list it stays on the last entry and null is returned.
    for (list_head *next = (*iter)->next; next != head; next = next->next) {
        netdev_adjacent *adj = list_entry(next, &netdev_adjacent::list);
        *iter = next;
        if (!skip_hidden || !adj->ignore)
            return adj;
    }
    return nullptr;
}

// Depth-first over the devices above (upper true) or below dev, each visited before its own
// neighbours, the starting device not at all.
int netdev_walk(net_device *dev, bool upper, bool skip_hidden, netdev_walk_fn fn, netdev_nested_priv *priv)
{
    // Each level going down saves the device and its list position here, which avoids recursion on
    // the kernel stack. If dev has uppers b and c, and d is above b, fn sees b, d, c. A device
    // reachable by two paths is visited once per path.
    net_device *dev_stack[MAX_NEST_DEV + 1];
    list_head *iter_stack[MAX_NEST_DEV + 1];
    int cur = 0;
    net_device *now = dev;
    list_head *iter = upper ? &dev->adj_upper : &dev->adj_lower;
    for (;;) {
        list_head *head = upper ? &now->adj_upper : &now->adj_lower;
        netdev_adjacent *adj = adj_next(head, &iter, skip_hidden);
        if (!adj) {
            if (!cur)
                return 0;
            // This list is finished: return to the device it was entered from and continue behind
            // the entry that led here.
            cur--;
            now = dev_stack[cur];
            iter = iter_stack[cur];
            continue;
        }
        net_device *next = adj->dev;
        // A non-zero result stops the walk at once and becomes its return value, which lets
        // searches end at the first match and callbacks report errors.
        int ret = fn(next, priv);
        if (ret)
            return ret;
        // Down into next's own list, remembering where this one stood.
        if (cur >= MAX_NEST_DEV)
            continue;
        // The position is saved after the visit, so coming back does not visit next twice. At full
        // depth the walk does not descend, but goes on with the remaining neighbours.
        dev_stack[cur] = now;
        iter_stack[cur] = iter;
        cur++;
        now = next;
        iter = upper ? &next->adj_upper : &next->adj_lower;
    }
}

// Matches by pointer. The 1 ends the walk early, so callers read non-zero as found.
int ____netdev_has_upper_dev(net_device *upper_dev, netdev_nested_priv *priv)
{
    return upper_dev == static_cast<net_device *>(priv->data) ? 1 : 0;
}

// Levels: 1 + the largest level among the visible neighbours on that side.
u8 __netdev_upper_depth(net_device *dev)
{
    // With no visible upper device this stays 0, and the caller's + 1 makes the level 1. The
    // neighbours' stored levels are trusted as they stand, so they have to be updated first.
    u8 max_depth = 0;
    for (netdev_adjacent *adj : list_entries(&dev->adj_upper, &netdev_adjacent::list))
        if (!adj->ignore && max_depth < adj->dev->upper_level)
            max_depth = adj->dev->upper_level;
    return max_depth;
}

u8 __netdev_lower_depth(net_device *dev)
{
    u8 max_depth = 0;
    for (netdev_adjacent *adj : list_entries(&dev->adj_lower, &netdev_adjacent::list))
        if (!adj->ignore && max_depth < adj->dev->lower_level)
            max_depth = adj->dev->lower_level;
    return max_depth;
}

// Has the shape of a walk callback so that update_levels can run it on dev directly and on
// everything below; returning 0 keeps the walk going.
int __netdev_update_upper_level(net_device *dev, netdev_nested_priv *)
{
    dev->upper_level = u8(__netdev_upper_depth(dev) + 1);
    return 0;
}

int __netdev_update_lower_level(net_device *dev, netdev_nested_priv *)
{
    dev->lower_level = u8(__netdev_lower_depth(dev) + 1);
    return 0;
}

// Builds the announcement for both link and unlink, before and after the change. A listener's
// refusal comes back as a negative errno; the link path acts on it, the unlink path drops it.
int changeupper(unsigned long event, net_device *dev, net_device *upper, bool master, bool linking,
                void *upper_info, netlink_extack *extack)
{
    netdev_notifier_changeupper_info info = {
        .info = {.dev = dev, .extack = extack}, .upper_dev = upper, .master = master, .linking = linking,
        .upper_info = upper_info};
    return notifier_to_errno(call_netdevice_notifiers_info(event, &info.info));
}

// The link between dev and upper_dev hidden from (or shown again to) the locked walks.
void __netdev_adjacent_dev_set(net_device *upper_dev, net_device *lower_dev, bool val)
{
    // The two halves are separate entries, so both are flagged; otherwise a walk would see the
    // link from one end and not from the other.
    if (netdev_adjacent *adj = __netdev_find_adj(lower_dev, &upper_dev->adj_lower))
        adj->ignore = val;
    if (netdev_adjacent *adj = __netdev_find_adj(upper_dev, &lower_dev->adj_upper))
        adj->ignore = val;
}

void netdev_adjacent_dev_disable(net_device *upper_dev, net_device *lower_dev)
{
    __netdev_adjacent_dev_set(upper_dev, lower_dev, true);
}

void netdev_adjacent_dev_enable(net_device *upper_dev, net_device *lower_dev)
{
    __netdev_adjacent_dev_set(upper_dev, lower_dev, false);
}

// Call after the lists have changed. Each device derives its level from its neighbours, so dev
// comes first and then the devices below, nearest first along each path. If upper_dev has
// upper_level 1 and is dev's sole upper, dev becomes 2 and a device below it 3. The second pair
// does the same upwards for lower_level.
void update_levels(net_device *dev, net_device *upper_dev)
{
    __netdev_update_upper_level(dev, nullptr);
    netdev_walk_all_lower_dev(dev, __netdev_update_upper_level, nullptr);
    __netdev_update_lower_level(upper_dev, nullptr);
    __netdev_walk_all_upper_dev(upper_dev, __netdev_update_lower_level, nullptr);
}

} // namespace

// ---- queries -----------------------------------------------------------------------------------

bool netdev_has_upper_dev(net_device *dev, net_device *upper_dev)
{
    // Although it runs under RTNL, this query follows hidden links too. That choice is
    // netdev_walk's third argument; priv.flags is not consulted on this path.
    ASSERT_RTNL();
    netdev_nested_priv priv = {.flags = 0, .data = upper_dev};
    return netdev_walk(dev, true, false, ____netdev_has_upper_dev, &priv) != 0;
}

// Follows visible links alone. The link checks use this variant, so a hidden old link does not
// count during a two-phase move.
bool __netdev_has_upper_dev(net_device *dev, net_device *upper_dev)
{
    ASSERT_RTNL();
    netdev_nested_priv priv = {.flags = NESTED_SYNC_IMM, .data = upper_dev};
    return __netdev_walk_all_upper_dev(dev, ____netdev_has_upper_dev, &priv) != 0;
}

// For callers inside an RCU read section rather than under RTNL; links may change as soon as the
// answer is given.
bool netdev_has_upper_dev_all_rcu(net_device *dev, net_device *upper_dev)
{
    netdev_nested_priv priv = {.flags = 0, .data = upper_dev};
    return netdev_walk_all_upper_dev_rcu(dev, ____netdev_has_upper_dev, &priv) != 0;
}

// Direct links are enough for the answer, and a hidden one counts.
bool netdev_has_any_upper_dev(net_device *dev)
{
    ASSERT_RTNL();
    return !list_empty(&dev->adj_upper);
}

net_device *netdev_master_upper_dev_get(net_device *dev)
{
    ASSERT_RTNL();
    if (list_empty(&dev->adj_upper))
        return nullptr;
    // One look suffices because the insertion keeps a master at the head. The hidden flag is not
    // checked, so a hidden master is still returned.
    netdev_adjacent *upper = list_first_entry(&dev->adj_upper, &netdev_adjacent::list);
    return upper->master ? upper->dev : nullptr;
}

net_device *netdev_master_upper_dev_get_rcu(net_device *dev)
{
    // The emptiness test and the fetch of the first entry are one step here, as the list may
    // change between two separate reads without RTNL.
    netdev_adjacent *upper = list_first_entry_or_null(&dev->adj_upper, &netdev_adjacent::list);
    return upper && READ_ONCE(upper->master) ? upper->dev : nullptr;
}

// ---- iteration -----------------------------------------------------------------------------------

void *netdev_adjacent_get_private(list_head *adj_list)
{
    // Takes the position of an entry inside a list, such as an iterator left by the functions
    // below, and not the list head, which is not embedded in an entry.
    return list_entry(adj_list, &netdev_adjacent::list)->priv;
}

// Start with *iter at &dev->adj_upper; each call moves it one entry on. At the end it returns null
// and leaves *iter on the last entry. Direct neighbours only, hidden ones included.
net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter)
{
    list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_upper)
        return nullptr;
    *iter = next;
    return list_entry(next, &netdev_adjacent::list)->dev;
}

net_device *netdev_next_upper_dev_rcu(net_device *dev, list_head **iter) { return netdev_upper_get_next_dev_rcu(dev, iter); }

// Start with *iter at &dev->adj_lower. The plain read of next needs the list held still by the
// caller; the RCU variant below does not.
net_device *netdev_lower_get_next(net_device *dev, list_head **iter)
{
    list_head *next = (*iter)->next;
    if (next == &dev->adj_lower)
        return nullptr;
    *iter = next;
    return list_entry(next, &netdev_adjacent::list)->dev;
}

net_device *netdev_next_lower_dev_rcu(net_device *dev, list_head **iter)
{
    list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_lower)
        return nullptr;
    *iter = next;
    return list_entry(next, &netdev_adjacent::list)->dev;
}

// Null marks the end of the list, but a link made with null private data gives null as well. A
// loop that stops on null is complete only if every lower link has private data.
void *netdev_lower_get_next_private(net_device *dev, list_head **iter)
{
    list_head *next = (*iter)->next;
    if (next == &dev->adj_lower)
        return nullptr;
    *iter = next;
    return list_entry(next, &netdev_adjacent::list)->priv;
}

// Like the variant above, but for RCU readers; the same double meaning of null applies.
void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter)
{
    list_head *next = rcu_dereference((*iter)->next);
    if (next == &dev->adj_lower)
        return nullptr;
    *iter = next;
    return list_entry(next, &netdev_adjacent::list)->priv;
}

// Null for an empty list or for a first link without private data.
void *netdev_lower_get_first_private_rcu(net_device *dev)
{
    netdev_adjacent *lower = list_first_entry_or_null(&dev->adj_lower, &netdev_adjacent::list);
    return lower ? lower->priv : nullptr;
}

// Looks through dev's direct lower links, hidden ones included. Null means no device, no such
// link, or a link without private data.
void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev)
{
    if (!lower_dev)
        return nullptr;
    netdev_adjacent *lower = __netdev_find_adj(lower_dev, &dev->adj_lower);
    return lower ? lower->priv : nullptr;
}

// The four walk wrappers differ in direction and in whether hidden links are followed: the RCU
// pair follows them, the pair for RTNL holders skips them.
int netdev_walk_all_upper_dev_rcu(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv)
{
    return netdev_walk(dev, true, false, fn, priv);
}

int __netdev_walk_all_upper_dev(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv)
{
    return netdev_walk(dev, true, true, fn, priv);
}

int netdev_walk_all_lower_dev(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv)
{
    return netdev_walk(dev, false, true, fn, priv);
}

int netdev_walk_all_lower_dev_rcu(net_device *dev, netdev_walk_fn fn, netdev_nested_priv *priv)
{
    return netdev_walk(dev, false, false, fn, priv);
}

// Asks each device in turn for the lower one that serves the socket, until a driver has no
// callback or gives null. A device without the callback is returned itself. The chain must end, as
// nothing here counts the steps.
net_device *netdev_sk_get_lowest_dev(net_device *dev, sock *sk)
{
    while (dev->ops && dev->ops->ndo_sk_get_lower_dev) {
        net_device *lower = dev->ops->ndo_sk_get_lower_dev(dev, sk);
        if (!lower)
            break;
        dev = lower;
    }
    return dev;
}

// ---- linking -----------------------------------------------------------------------------------

int __netdev_upper_dev_link(net_device *dev, net_device *upper_dev, bool master, void *upper_priv,
                            void *upper_info, netdev_nested_priv *, netlink_extack *extack)
{
    ASSERT_RTNL();
    if (dev == upper_dev)
        return -EBUSY;
    // A link to a device below would close a loop.
    if (__netdev_has_upper_dev(upper_dev, dev))
        return -EBUSY;
    // The levels count the devices themselves, so the sum is the length of the longest chain
    // through the new link. With a limit of 8, levels 3 and 5 pass while 3 and 6 give -EMLINK.
    if (dev->lower_level + upper_dev->upper_level > MAX_NEST_DEV)
        return -EMLINK;
    // An ordinary link is refused if upper_dev is already above dev, even indirectly. A master
    // link asks instead whether dev has a master: the same one gives -EEXIST, another -EBUSY.
    if (!master) {
        if (__netdev_has_upper_dev(dev, upper_dev))
            return -EEXIST;
    } else if (net_device *master_dev = netdev_master_upper_dev_get(dev)) {
        return master_dev == upper_dev ? -EEXIST : -EBUSY;
    }

    // First chance for listeners to refuse. Nothing has changed yet, so there is nothing to undo.
    int ret = changeupper(NETDEV_PRECHANGEUPPER, dev, upper_dev, master, true, upper_info, extack);
    if (ret)
        return ret;
    ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, upper_priv, master);
    if (ret)
        return ret;
    // Listeners now see the link in place and may still refuse, which takes it out again. Levels
    // are updated after this point, so the rollback need not restore them.
    ret = changeupper(NETDEV_CHANGEUPPER, dev, upper_dev, master, true, upper_info, extack);
    if (ret) {
        __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
        return ret;
    }
    update_levels(dev, upper_dev);
    return 0;
}

// An ordinary link carries no private data, so the private-data getters return null for it.
int netdev_upper_dev_link(net_device *dev, net_device *upper_dev, netlink_extack *extack)
{
    netdev_nested_priv priv = {.flags = NESTED_SYNC_IMM | NESTED_SYNC_TODO, .data = nullptr};
    return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr, &priv, extack);
}

// upper_priv is stored in the link for its lifetime, while upper_info is passed to the listeners
// and not kept here.
int netdev_master_upper_dev_link(net_device *dev, net_device *upper_dev, void *upper_priv, void *upper_info,
                                 netlink_extack *extack)
{
    netdev_nested_priv priv = {.flags = NESTED_SYNC_IMM | NESTED_SYNC_TODO, .data = nullptr};
    return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info, &priv, extack);
}

void __netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev, netdev_nested_priv *)
{
    ASSERT_RTNL();
    // Worked out before the removal, because afterwards the lookup could no longer find upper_dev
    // and the second announcement would carry the wrong value.
    bool master = netdev_master_upper_dev_get(dev) == upper_dev;
    changeupper(NETDEV_PRECHANGEUPPER, dev, upper_dev, master, false, nullptr, nullptr);
    __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
    changeupper(NETDEV_CHANGEUPPER, dev, upper_dev, master, false, nullptr, nullptr);
    // Runs with the link already gone, so dev's side and upper_dev's side are each recomputed
    // without the other.
    update_levels(dev, upper_dev);
}

void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev)
{
    netdev_nested_priv priv = {.flags = NESTED_SYNC_TODO, .data = nullptr};
    __netdev_upper_dev_unlink(dev, upper_dev, &priv);
}

// ---- two-phase move ------------------------------------------------------------------------------

// Moving dev from the upper device old_dev to new_dev: the old link is hidden from the locked
// walks while the new one is made, then removed (commit) or shown again (abort).
int netdev_adjacent_change_prepare(net_device *old_dev, net_device *new_dev, net_device *dev,
                                   netlink_extack *extack)
{
    if (!new_dev)
        return 0;
    // Needed when new_dev already lies above old_dev: dev would then reach it through the old link
    // and the new one would be refused with -EEXIST. Hidden, the old link is also left out when
    // the levels are recomputed.
    if (old_dev && new_dev != old_dev)
        netdev_adjacent_dev_disable(old_dev, dev);
    int err = netdev_upper_dev_link(dev, new_dev, extack);
    if (err) {
        // The link was not made, so the old one is shown again and the caller need not call abort.
        if (old_dev && new_dev != old_dev)
            netdev_adjacent_dev_enable(old_dev, dev);
        return err;
    }
    return 0;
}

void netdev_adjacent_change_commit(net_device *old_dev, net_device *new_dev, net_device *dev)
{
    if (!new_dev || !old_dev)
        return;
    if (new_dev == old_dev)
        return;
    // Shown first, so listeners told of the unlink see the old link in locked walks until it is
    // removed.
    netdev_adjacent_dev_enable(old_dev, dev);
    netdev_upper_dev_unlink(dev, old_dev);
}

void netdev_adjacent_change_abort(net_device *old_dev, net_device *new_dev, net_device *dev)
{
    if (!new_dev)
        return;
    // The old link must be visible before the new one goes: the unlink recomputes dev's level from
    // visible links, and would otherwise store it as if old_dev were not above.
    if (old_dev && new_dev != old_dev)
        netdev_adjacent_dev_enable(old_dev, dev);
    netdev_upper_dev_unlink(dev, new_dev);
}

// ---- announcements -------------------------------------------------------------------------------

void netdev_bonding_info_change(net_device *dev, netdev_bonding_info *bonding_info)
{
    netdev_notifier_bonding_info info = {.info = {.dev = dev, .extack = nullptr}, .bonding_info = {}};
    // Listeners get a copy on this stack, so nothing they write reaches the caller's record.
    memcpy(&info.bonding_info, bonding_info, sizeof(netdev_bonding_info));
    call_netdevice_notifiers_info(NETDEV_BONDING_INFO, &info.info);
}

void netdev_lower_state_changed(net_device *lower_dev, void *lower_state_info)
{
    ASSERT_RTNL();
    // lower_state_info is handed on as a bare pointer, so what it refers to must stay valid until
    // the chain has returned.
    netdev_notifier_changelowerstate_info changelowerstate_info = {
        .info = {.dev = lower_dev, .extack = nullptr}, .lower_state_info = lower_state_info};
    call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, &changelowerstate_info.info);
}

// ---- sysfs ---------------------------------------------------------------------------------------

int netdev_adjacent_sysfs_add(net_device *dev, net_device *adj_dev, list_head *dev_list)
{
    // Room for the longest case: 6 characters of prefix, 15 of name and the terminator make 22 of
    // 23 bytes.
    char linkname[IFNAMSIZ + 7];
    adjacent_link_name(linkname, sizeof(linkname), dev, adj_dev->name, dev_list);
    return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

// Takes a name instead of a device, so a rename can remove the link made under the old one.
void netdev_adjacent_sysfs_del(net_device *dev, const char *name, list_head *dev_list)
{
    char linkname[IFNAMSIZ + 7];
    adjacent_link_name(linkname, sizeof(linkname), dev, name, dev_list);
    sysfs_remove_link(&dev->dev.kobj, linkname);
}

void netdev_adjacent_add_links(net_device *dev)
{
    net *n = dev_net(dev);
    for (netdev_adjacent *iter : list_entries(&dev->adj_upper, &netdev_adjacent::list)) {
        if (!net_eq(n, dev_net(iter->dev)))
            continue;
        // A pair has two named links, one in each device's directory. The list argument does no
        // more than choose the prefix: adj_lower of the upper device gives "lower_", adj_upper of
        // dev gives "upper_".
        netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_lower);
        netdev_adjacent_sysfs_add(dev, iter->dev, &dev->adj_upper);
    }
    for (netdev_adjacent *iter : list_entries(&dev->adj_lower, &netdev_adjacent::list)) {
        if (!net_eq(n, dev_net(iter->dev)))
            continue;
        netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_upper);
        netdev_adjacent_sysfs_add(dev, iter->dev, &dev->adj_lower);
    }
}

// Has to run while dev is still in the namespace where the links were made; after a move the
// comparison would pick different neighbours.
void netdev_adjacent_del_links(net_device *dev)
{
    net *n = dev_net(dev);
    for (netdev_adjacent *iter : list_entries(&dev->adj_upper, &netdev_adjacent::list)) {
        if (!net_eq(n, dev_net(iter->dev)))
            continue;
        netdev_adjacent_sysfs_del(iter->dev, dev->name, &iter->dev->adj_lower);
        netdev_adjacent_sysfs_del(dev, iter->dev->name, &dev->adj_upper);
    }
    for (netdev_adjacent *iter : list_entries(&dev->adj_lower, &netdev_adjacent::list)) {
        if (!net_eq(n, dev_net(iter->dev)))
            continue;
        netdev_adjacent_sysfs_del(iter->dev, dev->name, &iter->dev->adj_upper);
        netdev_adjacent_sysfs_del(dev, iter->dev->name, &dev->adj_lower);
    }
}

// dev->name must already hold the new name, since the added link takes it from there. Links in
// dev's own directory bear the neighbours' names and stay. Renaming eth0 to lan0 under br0 turns
// lower_eth0 into lower_lan0 in br0's directory, while dev keeps upper_br0.
void netdev_adjacent_rename_links(net_device *dev, char *oldname)
{
    net *n = dev_net(dev);
    for (netdev_adjacent *iter : list_entries(&dev->adj_upper, &netdev_adjacent::list)) {
        if (!net_eq(n, dev_net(iter->dev)))
            continue;
        netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_lower);
        netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_lower);
    }
    for (netdev_adjacent *iter : list_entries(&dev->adj_lower, &netdev_adjacent::list)) {
        if (!net_eq(n, dev_net(iter->dev)))
            continue;
        netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_upper);
        netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_upper);
    }
}

} // namespace vorel

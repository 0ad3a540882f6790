// The hardware address lists of a device (its own addresses, the extra unicast ones and the
// multicast ones) and the programming of its receive filter.  Each list keeps its entries twice:
// in insertion order for drivers and in a red-black tree by (address, type) for lookups, so an
// (address, type) pair occurs at most once; an entry's refcount counts its users plus its syncs.
// Stacked devices copy their lists down with per-entry sync counts; drivers are told to
// reprogram at once, or later from a work item that hands them snapshots of the lists and merges
// what they did back into the real lists.  The lists change under the device's address-list lock
// (software interrupts disabled); readers walk them under RCU and entries are freed after a grace
// period.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/netdevice.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

namespace vorel {

#define ADDR_ASSERT_RTNL()                                                                         \
    WARN_ONCE(!::vorel::rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", "net/core/dev_addr_lists", __LINE__)

// ---- generic list operations ---------------------------------------------------------------

void __hw_addr_init(hw_addr_list *list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
    list->tree = RB_ROOT;
}

// The tree's order: the address bytes, then the type.
static int hw_addr_cmp(const u8 *addr, u8 type, const netdev_hw_addr *ha, int addr_len)
{
    int diff = memcmp(addr, ha->addr, size_t(addr_len));
    return diff ? diff : int(type) - int(ha->type);
}

int __hw_addr_insert(hw_addr_list *list, netdev_hw_addr *new_ha, int addr_len)
{
    rbtree_node **link = &list->tree.node, *parent = nullptr;
    while (*link) {
        netdev_hw_addr *ha = rb_entry(*link, &netdev_hw_addr::node);
        int diff = hw_addr_cmp(new_ha->addr, new_ha->type, ha, addr_len);
        parent = *link;
        if (diff < 0)
            link = &parent->left;
        else if (diff > 0)
            link = &parent->right;
        else
            return -EEXIST;
    }
    rb_link_node_rcu(&new_ha->node, parent, link);
    rb_insert_color(&new_ha->node, &list->tree);
    return 0;
}

netdev_hw_addr *__hw_addr_lookup(hw_addr_list *list, const u8 *addr, int addr_len, u8 type)
{
    if (addr_len < 0 || unsigned(addr_len) > MAX_ADDR_LEN)
        return nullptr;
    rbtree_node *node = list->tree.node;
    while (node) {
        netdev_hw_addr *ha = rb_entry(node, &netdev_hw_addr::node);
        int diff = memcmp(addr, ha->addr, size_t(addr_len));
        // Type 0 matches an entry of any type.
        if (!diff && type)
            diff = int(type) - int(ha->type);
        if (diff < 0)
            node = node->left;
        else if (diff > 0)
            node = node->right;
        else
            return ha;
    }
    return nullptr;
}

static netdev_hw_addr *__hw_addr_create(const u8 *addr, int addr_len, u8 type, bool global, bool sync)
{
    auto *ha = static_cast<netdev_hw_addr *>(kzalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
    if (!ha)
        return nullptr;
    memcpy(ha->addr, addr, size_t(addr_len));
    ha->type = type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    ha->sync_cnt = 0;
    return ha;
}

int __hw_addr_add_ex(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync,
                     int sync_count, bool exclusive)
{
    if (addr_len < 0 || unsigned(addr_len) > MAX_ADDR_LEN)
        return -EINVAL;
    rbtree_node **link = &list->tree.node, *parent = nullptr;
    while (*link) {
        netdev_hw_addr *ha = rb_entry(*link, &netdev_hw_addr::node);
        int diff = hw_addr_cmp(addr, type, ha, addr_len);
        parent = *link;
        if (diff < 0) {
            link = &parent->left;
        } else if (diff > 0) {
            link = &parent->right;
        } else {
            if (exclusive)
                return -EEXIST;
            if (global) {
                // Only one global use counts.
                if (ha->global_use)
                    return 0;
                ha->global_use = true;
            }
            if (sync) {
                if (ha->synced && sync_count)
                    return -EEXIST;
                ha->synced++;
            }
            ha->refcount++;
            return 0;
        }
    }
    netdev_hw_addr *ha = __hw_addr_create(addr, addr_len, type, global, sync);
    if (!ha)
        return -ENOMEM;
    rb_link_node_rcu(&ha->node, parent, link);
    rb_insert_color(&ha->node, &list->tree);
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

// Unlinks an entry from both orders and frees it after a grace period.
static void hw_addr_remove(hw_addr_list *list, netdev_hw_addr *ha)
{
    rb_erase(&ha->node, &list->tree);
    list_del_rcu(&ha->list);
    kfree_rcu(ha, &netdev_hw_addr::rcu);
    list->count--;
}

int __hw_addr_del_entry(hw_addr_list *list, netdev_hw_addr *ha, bool global, bool sync)
{
    if (global && !ha->global_use)
        return -ENOENT;
    if (sync && !ha->synced)
        return -ENOENT;
    if (global)
        ha->global_use = false;
    if (sync)
        ha->synced--;
    if (--ha->refcount)
        return 0;
    hw_addr_remove(list, ha);
    return 0;
}

int __hw_addr_del_ex(hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync)
{
    netdev_hw_addr *ha = __hw_addr_lookup(list, addr, addr_len, type);
    if (!ha || ha->type != type)
        return -ENOENT;
    return __hw_addr_del_entry(list, ha, global, sync);
}

void __hw_addr_flush(hw_addr_list *list)
{
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        list_del_rcu(&ha->list);
        kfree_rcu(ha, &netdev_hw_addr::rcu);
    }
    list->tree = RB_ROOT;
    list->count = 0;
}

// ---- syncing between lists -----------------------------------------------------------------

int __hw_addr_sync_one(hw_addr_list *to, netdev_hw_addr *ha, int addr_len)
{
    int err = __hw_addr_add_ex(to, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt, false);
    if (err && err != -EEXIST)
        return err;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void __hw_addr_unsync_one(hw_addr_list *to, hw_addr_list *from, netdev_hw_addr *ha, int addr_len)
{
    if (__hw_addr_del_ex(to, ha->addr, addr_len, ha->type, false, true))
        return;
    ha->sync_cnt--;
    // The sync's reference goes; the entry goes with it once its users went away.
    __hw_addr_del_entry(from, ha, false, false);
}

int __hw_addr_sync_multiple(hw_addr_list *to, hw_addr_list *from, int addr_len)
{
    for (netdev_hw_addr *ha : list_entries_safe(&from->list, &netdev_hw_addr::list)) {
        if (ha->sync_cnt == ha->refcount) {
            __hw_addr_unsync_one(to, from, ha, addr_len);
        } else {
            int err = __hw_addr_sync_one(to, ha, addr_len);
            if (err)
                return err;
        }
    }
    return 0;
}

int __hw_addr_sync(hw_addr_list *to, hw_addr_list *from, int addr_len)
{
    for (netdev_hw_addr *ha : list_entries_safe(&from->list, &netdev_hw_addr::list)) {
        if (!ha->sync_cnt) {
            int err = __hw_addr_sync_one(to, ha, addr_len);
            if (err)
                return err;
        } else if (ha->refcount == 1) {
            __hw_addr_unsync_one(to, from, ha, addr_len);
        }
    }
    return 0;
}

void __hw_addr_unsync(hw_addr_list *to, hw_addr_list *from, int addr_len)
{
    for (netdev_hw_addr *ha : list_entries_safe(&from->list, &netdev_hw_addr::list))
        if (ha->sync_cnt)
            __hw_addr_unsync_one(to, from, ha, addr_len);
}

// ---- syncing to a driver -------------------------------------------------------------------

int __hw_addr_sync_dev(hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *),
                       int (*unsync)(net_device *, const u8 *))
{
    // Entries only the sync still holds leave the hardware first; a failed removal is retried
    // at the next sync.
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        if (!ha->sync_cnt || ha->refcount != 1)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        __hw_addr_del_entry(list, ha, false, false);
    }
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        if (ha->sync_cnt)
            continue;
        int err = sync(dev, ha->addr);
        if (err)
            return err;
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void __hw_addr_unsync_dev(hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *))
{
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        __hw_addr_del_entry(list, ha, false, false);
    }
}

// The hardware keeps a count per address: an entry synced with n users has sync_cnt n and
// refcount 2n (n users, n syncs).
int __hw_addr_ref_sync_dev(hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const u8 *, int),
                           int (*unsync)(net_device *, const u8 *, int))
{
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        // Users went away since the last sync.
        if (2 * ha->sync_cnt <= ha->refcount)
            continue;
        int ref_cnt = ha->refcount - ha->sync_cnt;
        if (unsync && unsync(dev, ha->addr, ref_cnt))
            continue;
        ha->refcount = 2 * ref_cnt + 1;
        ha->sync_cnt = ref_cnt;
        __hw_addr_del_entry(list, ha, false, false);
    }
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        // New or grown entries.
        if (2 * ha->sync_cnt >= ha->refcount)
            continue;
        int ref_cnt = ha->refcount - ha->sync_cnt;
        int err = sync(dev, ha->addr, ref_cnt);
        if (err)
            return err;
        ha->refcount = 2 * ref_cnt;
        ha->sync_cnt = ref_cnt;
    }
    return 0;
}

void __hw_addr_ref_unsync_dev(hw_addr_list *list, net_device *dev, int (*unsync)(net_device *, const u8 *, int))
{
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr, ha->sync_cnt))
            continue;
        ha->refcount -= ha->sync_cnt - 1;
        ha->sync_cnt = 0;
        __hw_addr_del_entry(list, ha, false, false);
    }
}

// ---- snapshots for drivers that program their filter later ----------------------------------

// The spare entries of a cache are kept on its list only (its tree stays empty).
static netdev_hw_addr *hw_addr_cache_take(hw_addr_list *cache)
{
    netdev_hw_addr *ha = list_first_entry_or_null(&cache->list, &netdev_hw_addr::list);
    if (ha) {
        list_del(&ha->list);
        cache->count--;
        return ha;
    }
    return static_cast<netdev_hw_addr *>(kmalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
}

static void hw_addr_cache_put_all(hw_addr_list *list, hw_addr_list *cache)
{
    for (netdev_hw_addr *ha : list_entries_safe(&list->list, &netdev_hw_addr::list)) {
        list_del(&ha->list);
        list_add_tail(&ha->list, &cache->list);
        cache->count++;
    }
    __hw_addr_init(list);
}

int __hw_addr_list_snapshot(hw_addr_list *snapshot, const hw_addr_list *list, int addr_len, hw_addr_list *cache)
{
    for (netdev_hw_addr *ha : list_entries(const_cast<list_head *>(&list->list), &netdev_hw_addr::list)) {
        netdev_hw_addr *copy = hw_addr_cache_take(cache);
        if (!copy)
            return -ENOMEM;
        memset(copy, 0, sizeof(*copy));
        memcpy(copy->addr, ha->addr, MAX_ADDR_LEN);
        copy->type = ha->type;
        copy->sync_cnt = ha->sync_cnt;
        copy->refcount = ha->refcount;
        if (__hw_addr_insert(snapshot, copy, addr_len)) {
            kfree(copy);
            continue;
        }
        list_add_tail(&copy->list, &snapshot->list);
        snapshot->count++;
    }
    return 0;
}

void __hw_addr_list_reconcile(hw_addr_list *real, hw_addr_list *work, hw_addr_list *ref, int addr_len,
                              hw_addr_list *cache)
{
    for (netdev_hw_addr *ref_ha : list_entries_safe(&ref->list, &netdev_hw_addr::list)) {
        netdev_hw_addr *work_ha = __hw_addr_lookup(work, ref_ha->addr, addr_len, ref_ha->type);
        // What the driver changed: -1 when it took the address out of its snapshot.
        int delta = work_ha ? work_ha->sync_cnt - ref_ha->sync_cnt : -1;
        if (!delta)
            continue;
        netdev_hw_addr *real_ha = __hw_addr_lookup(real, ref_ha->addr, addr_len, ref_ha->type);
        if (real_ha) {
            real_ha->sync_cnt += delta;
            real_ha->refcount += delta;
            if (real_ha->refcount <= 0)
                hw_addr_remove(real, real_ha);
        } else if (delta > 0) {
            // The hardware holds an address nobody uses any more: keep it as a sync-only
            // entry so that the next update removes it from the hardware.
            rb_erase(&ref_ha->node, &ref->tree);
            list_del(&ref_ha->list);
            ref->count--;
            ref_ha->sync_cnt = ref_ha->refcount = delta;
            ref_ha->global_use = false;
            ref_ha->synced = 0;
            if (__hw_addr_insert(real, ref_ha, addr_len)) {
                kfree(ref_ha);
                continue;
            }
            list_add_tail_rcu(&ref_ha->list, &real->list);
            real->count++;
        }
    }
    hw_addr_cache_put_all(work, cache);
    hw_addr_cache_put_all(ref, cache);
}

// ---- the device's own addresses (RTNL held) --------------------------------------------------

static netdev_hw_addr *dev_addr_first(net_device *dev)
{
    return list_first_entry_or_null(&dev->dev_addrs.list, &netdev_hw_addr::list);
}

int dev_addr_init(net_device *dev)
{
    __hw_addr_init(&dev->dev_addrs);
    u8 addr[MAX_ADDR_LEN] = {};
    int err = __hw_addr_add_ex(&dev->dev_addrs, addr, sizeof(addr), NETDEV_HW_ADDR_T_LAN, false, false, 0, false);
    if (!err)
        dev->dev_addr = dev_addr_first(dev)->addr;
    return err;
}

void dev_addr_check(net_device *dev)
{
    if (!dev->dev_addr || !memcmp(dev->dev_addr, dev->dev_addr_shadow, MAX_ADDR_LEN))
        return;
    netdev_warn(dev, "Current addr:  %*ph\n", int(MAX_ADDR_LEN), dev->dev_addr);
    netdev_warn(dev, "Expected addr: %*ph\n", int(MAX_ADDR_LEN), dev->dev_addr_shadow);
    WARN(1, "netdevice: %s%s: Incorrect netdev->dev_addr\n", netdev_name(dev), netdev_reg_state(dev));
}

void dev_addr_flush(net_device *dev)
{
    dev_addr_check(dev);
    __hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len)
{
    netdev_hw_addr *ha = dev_addr_first(dev);
    if (WARN_ON(!ha || offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset))
        return;
    dev_addr_check(dev);
    // The key changes: the entry leaves the tree while its bytes are rewritten.
    rb_erase(&ha->node, &dev->dev_addrs.tree);
    memcpy(&ha->addr[offset], addr, len);
    memcpy(&dev->dev_addr_shadow[offset], addr, len);
    int err = __hw_addr_insert(&dev->dev_addrs, ha, dev->addr_len);
    WARN_ON(err);
}

int dev_addr_add(net_device *dev, const u8 *addr, u8 addr_type)
{
    ADDR_ASSERT_RTNL();
    netdev_notifier_pre_changeaddr_info info = {.info = {.dev = dev, .extack = nullptr}, .dev_addr = addr};
    int err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
    if (err)
        return err;
    err = __hw_addr_add_ex(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false, 0, false);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device *dev, const u8 *addr, u8 addr_type)
{
    ADDR_ASSERT_RTNL();
    // The current address keeps its last reference.
    netdev_hw_addr *ha = dev_addr_first(dev);
    if (ha && !memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
        return -ENOENT;
    int err = __hw_addr_del_ex(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

// ---- unicast and multicast lists -----------------------------------------------------------

// Adds to or deletes from one of the device's lists under its lock and reprograms on success.
static int dev_list_add(net_device *dev, hw_addr_list *list, const u8 *addr, u8 type, bool global, bool exclusive)
{
    netif_addr_lock_bh(dev);
    int err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0, exclusive);
    if (!err)
        __dev_set_rx_mode(dev);
    netif_addr_unlock_bh(dev);
    return err;
}

static int dev_list_del(net_device *dev, hw_addr_list *list, const u8 *addr, u8 type, bool global)
{
    netif_addr_lock_bh(dev);
    int err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
    if (!err)
        __dev_set_rx_mode(dev);
    netif_addr_unlock_bh(dev);
    return err;
}

// One source list synced into the same list of to, under to's lock; to reprogrammed on success.
static int dev_list_sync(net_device *to, hw_addr_list *to_list, net_device *from, hw_addr_list *from_list,
                         bool multiple)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    netif_addr_lock_bh(to);
    int err = multiple ? __hw_addr_sync_multiple(to_list, from_list, to->addr_len)
                       : __hw_addr_sync(to_list, from_list, to->addr_len);
    if (!err)
        __dev_set_rx_mode(to);
    netif_addr_unlock_bh(to);
    return err;
}

static void dev_list_unsync(net_device *to, hw_addr_list *to_list, net_device *from, hw_addr_list *from_list)
{
    if (to->addr_len != from->addr_len)
        return;
    netif_addr_lock_bh(from);
    netif_addr_lock_bh(to);
    __hw_addr_unsync(to_list, from_list, to->addr_len);
    __dev_set_rx_mode(to);
    netif_addr_unlock_bh(to);
    netif_addr_unlock_bh(from);
}

static void dev_list_flush(net_device *dev, hw_addr_list *list)
{
    netif_addr_lock_bh(dev);
    __hw_addr_flush(list);
    netif_addr_unlock_bh(dev);
}

void dev_uc_init(net_device *dev) { __hw_addr_init(&dev->uc); }
int dev_uc_add(net_device *dev, const u8 *addr)
{
    return dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false, false);
}
int dev_uc_add_excl(net_device *dev, const u8 *addr)
{
    return dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, true, true);
}
int dev_uc_del(net_device *dev, const u8 *addr) { return dev_list_del(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false); }
int dev_uc_sync(net_device *to, net_device *from) { return dev_list_sync(to, &to->uc, from, &from->uc, false); }
int dev_uc_sync_multiple(net_device *to, net_device *from) { return dev_list_sync(to, &to->uc, from, &from->uc, true); }
void dev_uc_unsync(net_device *to, net_device *from) { dev_list_unsync(to, &to->uc, from, &from->uc); }
void dev_uc_flush(net_device *dev) { dev_list_flush(dev, &dev->uc); }

void dev_mc_init(net_device *dev) { __hw_addr_init(&dev->mc); }
int __dev_mc_add(net_device *dev, const u8 *addr, bool global)
{
    return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, global, false);
}
int dev_mc_add(net_device *dev, const u8 *addr) { return __dev_mc_add(dev, addr, false); }
int dev_mc_add_global(net_device *dev, const u8 *addr) { return __dev_mc_add(dev, addr, true); }
int dev_mc_add_excl(net_device *dev, const u8 *addr)
{
    return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, true);
}
int __dev_mc_del(net_device *dev, const u8 *addr, bool global)
{
    return dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, global);
}
int dev_mc_del(net_device *dev, const u8 *addr) { return __dev_mc_del(dev, addr, false); }
int dev_mc_del_global(net_device *dev, const u8 *addr) { return __dev_mc_del(dev, addr, true); }
int dev_mc_sync(net_device *to, net_device *from) { return dev_list_sync(to, &to->mc, from, &from->mc, false); }
int dev_mc_sync_multiple(net_device *to, net_device *from) { return dev_list_sync(to, &to->mc, from, &from->mc, true); }
void dev_mc_unsync(net_device *to, net_device *from) { dev_list_unsync(to, &to->mc, from, &from->mc); }
void dev_mc_flush(net_device *dev) { dev_list_flush(dev, &dev->mc); }

// ---- the receive mode ----------------------------------------------------------------------

// Devices with a deferred receive-mode update, each holding a reference while listed.
static constinit LIST_HEAD(rx_mode_pending);
static constinit DEFINE_SPINLOCK(rx_mode_pending_lock);
static constinit DECLARE_WORK(rx_mode_work, netdev_rx_mode_work);

int netif_uc_promisc_update(net_device *dev)
{
    if (dev->private_flags & IFF_UNICAST_FLT)
        return 0;
    bool has_uc = dev->uc.count != 0;
    if (has_uc && !dev->uc_promisc) {
        dev->uc_promisc = true;
        return 1;
    }
    if (!has_uc && dev->uc_promisc) {
        dev->uc_promisc = false;
        return -1;
    }
    return 0;
}

static bool rx_mode_deferred(const net_device *dev)
{
    return (dev->ops && (dev->ops->ndo_set_rx_mode_async || dev->ops->ndo_change_rx_flags)) ||
           netdev_need_ops_lock(dev);
}

void __dev_set_rx_mode(net_device *dev)
{
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    if (rx_mode_deferred(dev)) {
        spin_lock(&rx_mode_pending_lock);
        if (list_empty(&dev->rx_mode_node)) {
            dev_hold(dev);
            list_add_tail(&dev->rx_mode_node, &rx_mode_pending);
        }
        spin_unlock(&rx_mode_pending_lock);
        queue_work(system_wq, &rx_mode_work);
        return;
    }
    int inc = netif_uc_promisc_update(dev);
    if (inc)
        __dev_set_promiscuity(dev, inc, false);
    if (dev->ops && dev->ops->ndo_set_rx_mode)
        dev->ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(net_device *dev)
{
    netif_addr_lock_bh(dev);
    __dev_set_rx_mode(dev);
    netif_addr_unlock_bh(dev);
}

void netif_rx_mode_run(net_device *dev)
{
    netdev_ops_assert_locked(dev);
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    bool async = dev->ops && dev->ops->ndo_set_rx_mode_async;
    hw_addr_list uc_work, uc_ref, mc_work, mc_ref;
    __hw_addr_init(&uc_work);
    __hw_addr_init(&uc_ref);
    __hw_addr_init(&mc_work);
    __hw_addr_init(&mc_ref);

    netif_addr_lock_bh(dev);
    if (async) {
        int len = dev->addr_len;
        hw_addr_list *cache = &dev->rx_mode_cache;
        int err = __hw_addr_list_snapshot(&uc_work, &dev->uc, len, cache);
        if (!err)
            err = __hw_addr_list_snapshot(&uc_ref, &dev->uc, len, cache);
        if (!err)
            err = __hw_addr_list_snapshot(&mc_work, &dev->mc, len, cache);
        if (!err)
            err = __hw_addr_list_snapshot(&mc_ref, &dev->mc, len, cache);
        if (err) {
            __hw_addr_flush(&uc_work);
            __hw_addr_flush(&uc_ref);
            __hw_addr_flush(&mc_work);
            __hw_addr_flush(&mc_ref);
            netif_addr_unlock_bh(dev);
            WARN(1, "netdevice: %s%s: failed to sync uc/mc addresses\n", netdev_name(dev), netdev_reg_state(dev));
            return;
        }
    }
    int inc = netif_uc_promisc_update(dev);
    netif_addr_unlock_bh(dev);
    if (inc)
        __dev_set_promiscuity(dev, inc, false);

    if (async) {
        // The driver works on the snapshots without the lock; its work is merged back.
        dev->ops->ndo_set_rx_mode_async(dev, &uc_work, &mc_work);
        netif_addr_lock_bh(dev);
        __hw_addr_list_reconcile(&dev->uc, &uc_work, &uc_ref, dev->addr_len, &dev->rx_mode_cache);
        __hw_addr_list_reconcile(&dev->mc, &mc_work, &mc_ref, dev->addr_len, &dev->rx_mode_cache);
        netif_addr_unlock_bh(dev);
    } else if (dev->ops && dev->ops->ndo_set_rx_mode) {
        netif_addr_lock_bh(dev);
        dev->ops->ndo_set_rx_mode(dev);
        netif_addr_unlock_bh(dev);
    }
}

void netdev_rx_mode_work(work_item *)
{
    rtnl_lock();
    for (;;) {
        spin_lock_bh(&rx_mode_pending_lock);
        net_device *dev = list_first_entry_or_null(&rx_mode_pending, &net_device::rx_mode_node);
        if (dev)
            list_del_init(&dev->rx_mode_node);
        spin_unlock_bh(&rx_mode_pending_lock);
        if (!dev)
            break;
        netdev_lock_ops(dev);
        netif_rx_mode_run(dev);
        netdev_unlock_ops(dev);
        netdev_put(dev);
    }
    rtnl_unlock();
}

bool netif_rx_mode_clean(net_device *dev)
{
    spin_lock_bh(&rx_mode_pending_lock);
    bool pending = !list_empty(&dev->rx_mode_node);
    if (pending)
        list_del_init(&dev->rx_mode_node);
    spin_unlock_bh(&rx_mode_pending_lock);
    return pending;
}

void netif_rx_mode_sync(net_device *dev)
{
    if (!netif_rx_mode_clean(dev))
        return;
    netif_rx_mode_run(dev);
    netdev_put(dev);
}

} // namespace vorel

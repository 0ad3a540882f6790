// The network device core: the receive-side scaling key, device allocation, registration,
// batched unregistration with the todo list run when RTNL is released, the per-processor queues,
// the any-context packet free and busy polling.
#include <vorel/bug.h>
#include "dev_internal.h"

#include <vorel/busy_poll.h>
#include <vorel/capability.h>
#include <vorel/delay.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/ethtool.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/net-sysfs.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/once.h>
#include <vorel/pkt_sched.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched_clock.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/wait.h>

namespace vorel {

// The system's default is no busy polling ("net/core/busy_poll").
constinit unsigned int sysctl_net_busy_poll = 0;

// One key for the whole system, drawn at the first fill. Each caller gets a prefix of it, so
// devices that ask for the same length receive the same key.
constinit u8 netdev_rss_key[256] = {};

static void rss_key_draw(u8 *key) { get_random_bytes(key, sizeof(netdev_rss_key)); }

void netdev_rss_key_fill(void *buffer, size_t len)
{
    BUG_ON(len > sizeof(netdev_rss_key));
    // The draw happens once, before the first copy. Later callers must find the same bytes, or
    // devices set up at different times would spread the same flow differently.
    DO_ONCE(rss_key_draw, netdev_rss_key);
    memcpy(buffer, netdev_rss_key, len);
}

// Devices whose unregistration is done except for waiting on references.
// unregister_netdevice_many_notify adds to it under RTNL, and netdev_run_todo takes the whole list
// before it lets go of RTNL.
constinit list_head net_todo_list = LIST_HEAD_INIT(net_todo_list);

// 1 until the device core is set up: registering or unregistering before that is a fault.
int dev_boot_phase = 1;
constinit atomic_t dev_unreg_count = ATOMIC_INIT(0);
constinit DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

// ---- allocation ----------------------------------------------------------------------------

// The table of devices whose driver gives none: every slot empty.
constinit const ethtool_ops default_ethtool_ops = {};

void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops)
{
    // Replaces just the empty default table, so operations the driver has set itself are kept.
    if (dev->ethtool_ops == &default_ethtool_ops)
        dev->ethtool_ops = ops;
}

// Builds a device record in one zeroed block with the driver's private area behind it. Defaults
// come first, then the driver's setup, then the queues. Setup can therefore override the defaults,
// but it runs before the queue arrays and the name exist.
net_device *alloc_netdev_mqs(int priv_len, const char *name_template, u8 name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    // The name needs room for its terminating zero, so IFNAMSIZ - 1 characters is the longest
    // allowed.
    BUG_ON(strlen(name_template) >= IFNAMSIZ);
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    if (priv_len < 0)
        return nullptr;
    // Rounds the record up so that the private area begins on an aligned boundary. With an
    // alignment of 32, for example, a record of 1000 bytes would take 1024.
    size_t head = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1);
    // priv_len is below 2^31, so the sum cannot wrap.
    size_t size = head + size_t(priv_len);
    auto *dev = static_cast<net_device *>(kvmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_ZERO));
    if (!dev)
        return nullptr;
    dev->priv_len = unsigned(priv_len);
    // The allocation's own reference. Unregistration waits until the count is back at exactly this
    // 1.
    atomic_set(&dev->refcnt, 1);
    // Nothing else hangs on the record yet, so freeing the block is enough. Failures after the
    // lists are set up go through free_netdev, which relies on those lists being initialised.
    if (dev_addr_init(dev)) {
        kvfree(dev);
        return nullptr;
    }
    dev_mc_init(dev);
    dev_uc_init(dev);
    __hw_addr_init(&dev->rx_mode_cache);
    dev->net = &init_net;
    dev->gso_max_size = dev->gso_ipv4_max_size = GSO_LEGACY_MAX_SIZE;
    dev->gro_max_size = dev->gro_ipv4_max_size = GSO_LEGACY_MAX_SIZE;
    dev->tso_max_size = GSO_LEGACY_MAX_SIZE;
    dev->gso_max_segs = dev->tso_max_segs = 65535;
    dev->xdp_zc_max_segs = 1;
    dev->upper_level = dev->lower_level = 1;
    INIT_LIST_HEAD(&dev->dev_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->todo_list);
    INIT_HLIST_NODE(&dev->index_hlist);
    INIT_LIST_HEAD(&dev->net_notifier_list);
    INIT_LIST_HEAD(&dev->adj_upper);
    INIT_LIST_HEAD(&dev->adj_lower);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    INIT_LIST_HEAD(&dev->close_list);
    spin_lock_init(&dev->tx_global_lock);
    INIT_LIST_HEAD(&dev->napi_list);
    mutex_init(&dev->lock);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->rx_mode_node);
    spin_lock_init(&dev->addr_list_lock);

    dev->private_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    setup(dev);
    // A setup that leaves the queue length at 0 asks for a device without a queue. The flag keeps
    // that choice, while the length gets a usable default in case a queueing discipline is
    // attached later.
    if (!dev->tx_queue_len) {
        dev->private_flags |= IFF_NO_QUEUE;
        dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
    }

    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    // Leaving here is possible because the block was zeroed: free_netdev finds null queue
    // pointers, and freeing null does nothing.
    if (txqs > 65535)
        goto free;
    dev->tx_queues = static_cast<netdev_queue *>(kvmalloc(txqs * sizeof(netdev_queue), GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_ZERO));
    if (!dev->tx_queues)
        goto free;
    for (unsigned int i = 0; i < txqs; i++) {
        dev->tx_queues[i].dev = dev;
        dev->tx_queues[i].xmit_lock_owner = -1;
        dev->tx_queues[i].dql_hold_time = 1000;
        spin_lock_init(&dev->tx_queues[i]._xmit_lock);
        dql_init(&dev->tx_queues[i].dql, 1000);
    }
    dev->rx_queues = static_cast<netdev_rx_queue *>(kvmalloc(rxqs * sizeof(netdev_rx_queue), GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_ZERO));
    if (!dev->rx_queues)
        goto free;
    for (unsigned int i = 0; i < rxqs; i++)
        dev->rx_queues[i].dev = dev;

    strscpy(dev->name, name_template);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    return dev;
free:
    free_netdev(dev);
    return nullptr;
}

void free_netdev(net_device *dev)
{
    if (dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        dev->needs_free_netdev = true;
        return;
    }
    kvfree(dev->tx_queues);
    dev->tx_queues = nullptr;
    kvfree(dev->rx_queues);
    dev->rx_queues = nullptr;
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    __hw_addr_flush(&dev->rx_mode_cache);
    dev_addr_flush(dev);
    // Deleting unlinks each entry, hence the safe iteration. The grace period afterwards lets
    // readers that still see a napi_struct finish before the driver's memory goes away.
    if (!list_empty(&dev->napi_list)) {
        netdev_lock(dev);
        for (napi_struct *napi : list_entries_safe(&dev->napi_list, &napi_struct::dev_list))
            __netif_napi_del_locked(napi);
        netdev_unlock(dev);
        synchronize_net();
    }
    kfree(dev->core_stats);
    dev->core_stats = nullptr;
    // A device that was not registered has no users of its embedded device object, so the block is
    // freed directly. Past registration, sysfs may still hold that object, and the block has to
    // live until its release.
    if (dev->reg_state == NETREG_UNINITIALIZED || dev->reg_state == NETREG_DUMMY) {
        kvfree(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    dev->reg_state = NETREG_RELEASED;
    // net sysfs: the embedded device's release frees the record after its last reference.
    put_device(&dev->dev);
}

// ---- registration --------------------------------------------------------------------------

// The sets in which TCP segmentation brings the identification-mangling kind along.
constexpr netdev_features_t net_device::*tso_mangleid_sets[] = {
    &net_device::hw_features, &net_device::vlan_features, &net_device::mpls_features, &net_device::hw_enc_features};

// Takes a device from allocated to visible, with RTNL held throughout. Each step that can fail
// jumps to the label that undoes the steps before it, in reverse order. On failure the caller
// still owns the record and frees it with free_netdev.
int register_netdevice(net_device *dev)
{
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    net *net = dev_net(dev);
    BUG_ON(!net);

    // ethtool: the driver's operations checked, the per-device state made ready.
    int ret = ethtool_netdev_register(dev);
    if (ret)
        return ret;

    ret = dev_prep_valid_name(net, dev, dev->name, dev->name, EEXIST);
    if (ret < 0)
        return ret;
    dev->name_node = netdev_name_node_head_alloc(dev);
    if (!dev->name_node)
        return -ENOMEM;

    if (dev->ops && dev->ops->ndo_init) {
        ret = dev->ops->ndo_init(dev);
        if (ret) {
            // Callers test for a negative errno, so a positive value from the driver is turned
            // into -EIO.
            if (ret > 0)
                ret = -EIO;
            goto err_free_name;
        }
    }

    // A device that claims VLAN filtering must be able to both add and remove an id. Without the
    // two operations, the later calls for it would have nothing to run.
    if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
        (!dev->ops || !dev->ops->ndo_vlan_rx_add_vid || !dev->ops->ndo_vlan_rx_kill_vid)) {
        pr_warn("netdevice: %s%s: Buggy VLAN acceleration in driver!\n", netdev_name(dev), netdev_reg_state(dev));
        ret = -EINVAL;
        goto err_uninit;
    }

    // Ops-locked drivers are handed their receive filter from the deferred work.
    if (netdev_need_ops_lock(dev) && dev->ops && dev->ops->ndo_set_rx_mode && !dev->ops->ndo_set_rx_mode_async)
        pr_warn("netdevice: %s%s: ops-locked drivers should use ndo_set_rx_mode_async\n", netdev_name(dev),
                netdev_reg_state(dev));

    ret = netdev_do_alloc_pcpu_stats(dev);
    if (ret)
        goto err_uninit;

    ret = dev_index_reserve(net, u32(dev->ifindex));
    if (ret < 0)
        goto err_free_pcpu;
    // The index reserved is written back, and it is this value that the error path releases.
    dev->ifindex = ret;

    // Software segmentation and receive aggregation are always available.
    dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO | NETIF_F_GRO_FRAGLIST | NETIF_F_GRO_UDP_FWD;
    dev->features |= NETIF_F_GSO | NETIF_F_GRO;
    // The wanted set is what is switched on and may also be changed by the user. It is taken
    // before NETIF_F_NOCACHE_COPY joins hw_features, so that feature is on offer but not
    // requested.
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK))
        dev->hw_features |= NETIF_F_NOCACHE_COPY;
    for (netdev_features_t net_device::*set : tso_mangleid_sets)
        if (dev->*set & NETIF_F_TSO)
            dev->*set |= NETIF_F_TSO_MANGLEID;
    dev->id_mangling_features |= NETIF_F_TSO_MANGLEID;
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
    dev->mpls_features |= NETIF_F_SG;

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_ifindex_release;

    // net sysfs: the device's sysfs node; a failure leaves it unregistered for free_netdev.
    ret = netdev_register_kobject(dev);
    netdev_lock(dev);
    // Even a failed sysfs step moves the state on from NETREG_UNINITIALIZED, which makes
    // free_netdev drop the embedded device's reference instead of freeing the block directly.
    dev->reg_state = ret ? NETREG_UNREGISTERED : NETREG_REGISTERED;
    netdev_unlock(dev);
    if (ret) {
        call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
        goto err_ifindex_release;
    }
    __netdev_update_features(dev);

    set_bit(__LINK_STATE_PRESENT, &dev->state);
    linkwatch_init_dev(dev);
    dev_init_scheduler(dev);
    // The registration's reference, which brings the count to at least 2.
    // unregister_netdevice_many_notify drops it again.
    dev_hold(dev);
    // From here lookups can find the device, so its state bits, link watch and scheduler have to
    // be ready before this line.
    list_netdevice(dev);

    add_device_randomness(dev->dev_addr, dev->addr_len);
    // A permanent address is the one the driver gave before registration.
    if (!dev->addr_assign_type)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    // A veto unregisters the device again; the caller still owns it and frees it.
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        dev->needs_free_netdev = false;
        unregister_netdevice_queue(dev, nullptr);
        return ret;
    }
    // A device a link request still assembles is announced when that request completes it.
    if (!dev->rtnl_link_ops || !dev->rtnl_link_state)
        rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u, GFP_KERNEL, 0, nullptr);
    return 0;

// The labels fall through, each undoing one earlier step. A failed ndo_init enters at
// err_free_name, which skips ndo_uninit and priv_destructor, as the driver's state was not set up.
err_ifindex_release:
    dev_index_release(net, dev->ifindex);
err_free_pcpu:
    netdev_do_free_pcpu_stats(dev);
err_uninit:
    if (dev->ops && dev->ops->ndo_uninit)
        dev->ops->ndo_uninit(dev);
    if (dev->priv_destructor)
        dev->priv_destructor(dev);
err_free_name:
    netdev_name_node_free(dev->name_node);
    dev->name_node = nullptr;
    return ret;
}

// ---- unregistration ------------------------------------------------------------------------

void unregister_netdevice_queue(net_device *dev, list_head *head)
{
    ASSERT_RTNL();
    if (head) {
        // Moving rather than adding lets a device that is already queued be queued again. Nothing
        // is torn down until the caller passes the list to unregister_netdevice_many, which lets
        // many devices share the same grace periods.
        list_move_tail(&dev->unreg_list, head);
        return;
    }
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    unregister_netdevice_many(&single);
}

bool unregister_netdevice_queued(const net_device *dev) { return !list_empty(&dev->unreg_list); }

int register_netdev(net_device *dev)
{
    // A fatal signal ends the wait for RTNL. The device is then untouched and still belongs to the
    // caller.
    if (rtnl_lock_killable())
        return -EINTR;
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdev(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

void unregister_netdevice_many(list_head *head) { unregister_netdevice_many_notify(head, 0, nullptr); }

void unregister_netdevice_many_notify(list_head *head, u32 portid, const void *request)
{
    const auto *nlh = static_cast<const nlmsghdr *>(request);
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    if (list_empty(head))
        return;

    for (net_device *dev : list_entries_safe(head, &net_device::unreg_list)) {
        // A device that was not registered is taken out with a warning, and the rest of the batch
        // goes on. Any state other than registered after that is fatal, since a second teardown
        // would release references twice.
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, static_cast<void *>(dev));
            WARN_ON(1);
            list_del_init(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }

    // Close what is up: ops-locked devices under their instance locks first, kept on the
    // close list until their locks are released; then the others.
    LIST_HEAD(close_head);
    for (net_device *dev : list_entries(head, &net_device::unreg_list)) {
        if ((dev->flags & IFF_UP) && netdev_need_ops_lock(dev)) {
            list_add_tail(&dev->close_list, &close_head);
            netdev_lock(dev);
        }
    }
    netif_close_many(&close_head, false);
    for (net_device *dev : list_entries_safe(&close_head, &net_device::close_list)) {
        netdev_unlock(dev);
        // Emptying the list as the locks are released leaves close_head ready for the second
        // group.
        list_del_init(&dev->close_list);
    }
    for (net_device *dev : list_entries(head, &net_device::unreg_list))
        if (!netdev_need_ops_lock(dev))
            list_add_tail(&dev->close_list, &close_head);
    netif_close_many(&close_head, true);

    for (net_device *dev : list_entries(head, &net_device::unreg_list)) {
        // Once the device is off the lists no new lookup finds it. The steps below deal with users
        // that found it earlier.
        unlist_netdevice(dev);
        dev->reg_state = NETREG_UNREGISTERING;
    }
    // Packets waiting in the per-processor queues can still point to these devices. They are
    // flushed first, and then the grace period lets running readers finish.
    flush_backlog();
    synchronize_net();

    for (net_device *dev : list_entries(head, &net_device::unreg_list)) {
        dev_shutdown(dev);
        if (netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3))
            netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        // The removal is described while the device still has its names; it goes out once the
        // driver let go of it.
        skbuff *skb = nullptr;
        if (!dev->rtnl_link_ops || !dev->rtnl_link_state)
            skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0u, 0, GFP_KERNEL, nullptr, 0, portid, nlh);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        netdev_name_node_alt_flush(dev);
        // ethtool: the driver's RSS contexts removed.
        ethtool_netdev_unregister(dev);
        call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
        if (dev->ops && dev->ops->ndo_uninit)
            dev->ops->ndo_uninit(dev);
        if (skb)
            rtmsg_ifinfo_send(skb, dev, GFP_KERNEL, portid, nlh);
        // By now the notifiers should have dissolved all links to upper and lower devices. A link
        // left over would point to a device that is going away.
        WARN_ON(!list_empty(&dev->adj_upper) || !list_empty(&dev->adj_lower));
        netdev_unregister_kobject(dev); // net sysfs
    }
    // The name nodes are freed next, and lookups by name may still be reading them. This second
    // wait lets those readers finish.
    synchronize_net();

    int count = 0;
    for (net_device *dev : list_entries(head, &net_device::unreg_list)) {
        netdev_name_node_free(dev->name_node);
        dev->name_node = nullptr;
        // Gives back the reference taken by register_netdevice. The allocation's reference
        // remains, and netdev_run_todo waits for it to be the last.
        netdev_put(dev);
        list_add_tail(&dev->todo_list, &net_todo_list);
        count++;
    }
    // Added while RTNL is still held, so it comes before the subtraction in netdev_run_todo, which
    // runs when RTNL is released.
    atomic_add(count, &dev_unreg_count);
    // The caller's head is unlinked, not reinitialised, so it has to be initialised before it can
    // be used as a list again.
    list_del(head);
}

void synchronize_net()
{
    // With RTNL held, a normal grace period would hold up every other user of the lock, so the
    // faster and costlier kind is used.
    if (rtnl_is_locked())
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
}

// ---- the todo list -------------------------------------------------------------------------

// Waits until some device of the list holds only the allocation's reference and returns it.
static net_device *netdev_wait_allrefs_any(list_head *list)
{
    // The common case, where nobody else holds a reference, returns without waiting.
    for (net_device *dev : list_entries(list, &net_device::todo_list))
        if (netdev_refcnt_read(dev) == 1)
            return dev;
    unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
    unsigned int wait = 0;
    for (;;) {
        // Holders that missed the announcement hear it again every second.
        if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
            rtnl_lock();
            for (net_device *dev : list_entries(list, &net_device::todo_list))
                call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            __rtnl_unlock();
            // Callbacks queued by the notifiers may be what drops the remaining references, so
            // they are waited for before going on.
            rcu_barrier();
            // A link event a holder still waits for is processed now.
            rtnl_lock();
            for (net_device *dev : list_entries(list, &net_device::todo_list)) {
                if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
                    // One run works through the queue of link events, so the first pending device
                    // found is enough.
                    linkwatch_run_queue();
                    break;
                }
            }
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        rcu_barrier();
        if (!wait) {
            wait = 1;
        } else {
            msleep(wait);
            // The first pass does not sleep. After that the sleeps double, 1, 2, 4 and so on up to
            // 128 ms, and then stay at 250 ms, which finds short holds quickly without spinning on
            // long ones.
            wait = min(wait << 1, 250u);
        }
        for (net_device *dev : list_entries(list, &net_device::todo_list))
            if (netdev_refcnt_read(dev) == 1)
                return dev;
        // Repeats the message once per timeout period for as long as the wait lasts; a setting of
        // 10 seconds gives 10000 ms. The wait itself has no end, because freeing a device in use
        // would corrupt its holders.
        if (time_after(jiffies, warning_time + msecs_to_jiffies(unsigned(netdev_unregister_timeout_secs) * 1000))) {
            for (net_device *dev : list_entries(list, &net_device::todo_list))
                pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
                         netdev_refcnt_read(dev));
            warning_time = jiffies;
        }
    }
}

void netdev_run_todo()
{
    LIST_HEAD(list);
    // The list is moved to a private one while RTNL is still held. Devices unregistered after the
    // release go to the next run, and two runs cannot handle the same device.
    list_splice_init(&net_todo_list, &list);
    __rtnl_unlock();
    if (!list_empty(&list))
        rcu_barrier();

    for (net_device *dev : list_entries_safe(&list, &net_device::todo_list)) {
        if (dev->reg_state != NETREG_UNREGISTERING) {
            pr_err("netdevice: %s%s: run_todo but not unregistering\n", netdev_name(dev), netdev_reg_state(dev));
            list_del(&dev->todo_list);
            continue;
        }
        // From this state on, free_netdev really frees instead of deferring, which the calls in
        // the loop below depend on.
        dev->reg_state = NETREG_UNREGISTERED;
        linkwatch_sync_dev(dev);
    }

    int count = 0;
    while (!list_empty(&list)) {
        // Devices are finished in the order in which their references go away, so one that is held
        // for long does not block the others.
        net_device *dev = netdev_wait_allrefs_any(&list);
        list_del(&dev->todo_list);
        BUG_ON(netdev_refcnt_read(dev) != 1);
        netdev_do_free_pcpu_stats(dev);
        if (dev->priv_destructor)
            dev->priv_destructor(dev);
        // free_netdev drops one hold on the embedded device and the put_device below drops
        // another. The record therefore outlives this call, but dev must not be touched after the
        // second one.
        if (dev->needs_free_netdev)
            free_netdev(dev);
        put_device(&dev->dev); // net sysfs: the unregistration's hold on the embedded device
        count++;
    }
    if (count && atomic_sub_and_test(count, &dev_unreg_count))
        wake_up(&netdev_unregistering_wq);
}

// ---- per-namespace state -------------------------------------------------------------------

static int netdev_init(net *net) { return netdev_names_init(net); }
static void netdev_exit(net *net) { netdev_names_exit(net); }

static pernet_operations netdev_net_ops = {.init = netdev_init, .exit = netdev_exit};


// This processor's queues.
constinit cpu_net_queues net_queues = {};

// Sets up the device core once. The order matters: sysfs, proc and the per-namespace name tables
// first, then the queues and their softirqs, and last the pernet devices, whose setup registers
// real devices.
int net_dev_init()
{
    if (!dev_boot_phase)
        return 0;
    int err = netdev_kobject_init(); // net sysfs: the namespace type and the "net" class
    if (err)
        return err;
    err = dev_proc_init();
    if (err)
        return err;
    err = register_pernet_subsys(&netdev_net_ops);
    if (err)
        return err;
    // The queues are made ready before the softirq handlers that work on them are installed.
    backlog_init(&net_queues);
    err = backlog_threads_start();
    if (err)
        return err;
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
    // This has to precede the loopback registration, because register_netdevice stops the system
    // while the flag is set.
    dev_boot_phase = 0;
    // The loopback device's record is the first device record, so that "lo" is the first
    // device of every namespace (index 1) and the last one torn down.
    err = register_pernet_device(&loopback_net_ops);
    if (err)
        return err;
    // Pernet operations are undone in the reverse order of registration, so this one's cleanup of
    // a namespace runs before the loopback device is removed.
    return register_pernet_device(&default_device_ops);
}
subsys_initcall(net_dev_init);

void netdev_rx_csum_fault(net_device *dev, skbuff *skb)
{
    // Just the first fault since start-up is printed. A faulty device could otherwise fill the log
    // with one stack dump per packet.
    static bool reported;
    if (reported)
        return;
    reported = true;
    pr_err("%s: hw csum failure\n", dev ? dev->name : "");
    pr_err("skb len=%u headroom=%u headlen=%u ip_summed=%u csum=%#x\n", skb->len, skb_headroom(skb), skb_headlen(skb),
           unsigned(skb->ip_summed), skb->csum);
    dump_stack();
}

// ---- link-layer headers --------------------------------------------------------------------

int dev_parse_header(const skbuff *skb, unsigned char *haddr)
{
    const net_device *dev = skb->dev;
    // Without a parser the result is 0, an address of no length, and haddr is left unwritten.
    if (!dev->header_ops || !dev->header_ops->parse)
        return 0;
    return dev->header_ops->parse(skb, haddr);
}

// Returns 1 if a header of len bytes handed in by a sender is acceptable. Take a device with a
// full header of 20 bytes and a minimum of 8: 20 passes, 6 fails, and 12 depends on the sender's
// capability or on the protocol's own validate.
int dev_validate_header(const net_device *dev, char *ll_header, int len)
{
    if (likely(len >= int(dev->hard_header_len)))
        return 1;
    if (len < int(dev->min_header_len))
        return 0;
    if (capable(CAP_SYS_RAWIO)) {
        // The missing tail is cleared so that no stale bytes are sent as part of the header: in
        // the example of 12 out of 20, the last 8. The buffer must have room for hard_header_len
        // bytes whatever len is.
        memset(ll_header + len, 0, size_t(dev->hard_header_len) - size_t(len));
        return 1;
    }
    if (dev->header_ops && dev->header_ops->validate)
        return dev->header_ops->validate(ll_header, unsigned(len));
    return 0;
}

} // namespace vorel

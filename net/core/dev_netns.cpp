// Moving devices between network namespaces.  The device leaves the old namespace as if
// unregistered (closed, unlisted, its queueing discipline shut down, NETDEV_UNREGISTER, a delete
// message naming the target, a "remove" uevent, its sysfs links to old neighbours gone) and
// enters the new one as if registered (renamed in sysfs, an "add" uevent, links to its
// neighbours there, listed, NETDEV_REGISTER, a new-link message); the record itself stays.
// When a namespace dies, its physical devices go back to the initial namespace and the rest
// are deleted, the loopback device last.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/net-sysfs.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_upper.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/pkt_sched.h>
#include <vorel/printk.h>
#include <vorel/rtnetlink.h>
#include <vorel/string.h>

namespace vorel {

int __dev_change_net_namespace(net_device *dev, net *net, const char *pat, int new_ifindex,
                               netlink_extack *extack)
{
    ASSERT_RTNL();
    if (dev->netns_immutable) {
        nl_set_err_msg(extack, "The interface netns is immutable");
        return -EINVAL;
    }
    if (dev->reg_state != NETREG_REGISTERED) {
        nl_set_err_msg(extack, "The interface isn't registered");
        return -EINVAL;
    }
    ::vorel::net *net_old = dev_net(dev);
    if (net_eq(net_old, net))
        return 0;

    char new_name[IFNAMSIZ] = "";
    if (netdev_name_in_use(net, dev->name)) {
        if (!pat) {
            nl_set_err_msg(extack, "An interface with the same name exists in the target netns");
            return -EEXIST;
        }
        int err = dev_prep_valid_name(net, nullptr, pat, new_name, EEXIST);
        if (err < 0) {
            nl_set_err_msg_fmt(extack, "Unable to use '%s' for the new interface name in the target netns", pat);
            return err;
        }
    }
    for (netdev_name_node *alt : list_entries(&dev->name_node->list, &netdev_name_node::list)) {
        if (netdev_name_in_use(net, alt->name)) {
            nl_set_err_msg_fmt(extack, "An interface with the altname %s exists in the target netns", alt->name);
            return -EEXIST;
        }
    }

    int err;
    if (new_ifindex) {
        err = dev_index_reserve(net, u32(new_ifindex));
        if (err < 0) {
            nl_set_err_msg_fmt(extack, "The ifindex %d is not available in the target netns", new_ifindex);
            return err;
        }
    } else {
        err = dev_index_reserve(net, u32(dev->ifindex));
        if (err == -EBUSY)
            err = dev_index_reserve(net, 0);
        if (err < 0) {
            nl_set_err_msg(extack, "Unable to allocate a new ifindex in the target netns");
            return err;
        }
        new_ifindex = err;
    }

    // Leave the old namespace.  Lookups that lock the device refuse it while it moves.
    netdev_lock_ops(dev);
    netif_close(dev);
    unlist_netdevice(dev);
    if (!netdev_need_ops_lock(dev))
        netdev_lock(dev);
    dev->moving_ns = true;
    netdev_unlock(dev);
    synchronize_net();

    netdev_lock_ops(dev);
    dev_shutdown(dev);
    netdev_unlock_ops(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    rcu_barrier();

    int new_nsid = peernet2id_alloc(net_old, net, GFP_KERNEL);
    rtmsg_ifinfo_newnet(RTM_DELLINK, dev, ~0u, GFP_KERNEL, &new_nsid, new_ifindex);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);

    netdev_adjacent_del_links(dev);
    for (auto *nn : list_entries(&dev->net_notifier_list, &netdev_ns_subscription::list)) {
        raw_notifier_chain_unregister(&net_old->devices->netdev_chain, nn->nb);
        raw_notifier_chain_register(&net->devices->netdev_chain, nn->nb);
    }

    netdev_lock(dev);
    dev->net = net;
    netdev_unlock(dev);
    dev->ifindex = new_ifindex;
    if (new_name[0]) {
        write_seqlock(&devnet_rename_sem);
        strscpy(dev->name, new_name, IFNAMSIZ);
        write_sequnlock(&devnet_rename_sem);
    }

    // Enter the new one: the sysfs node moves into the target's tag under its (new) name.
    dev_set_uevent_suppress(&dev->dev, true);
    err = device_rename(&dev->dev, dev->name);
    dev_set_uevent_suppress(&dev->dev, false);
    WARN_ON(err);
    netdev_queues_change_ns(dev);
    kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
    netdev_adjacent_add_links(dev);
    err = netdev_change_owner(dev, net_old, net);
    WARN_ON(err);

    netdev_lock(dev);
    dev->moving_ns = false;
    if (!netdev_need_ops_lock(dev))
        netdev_unlock(dev);
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    netdev_unlock_ops(dev);
    rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u, GFP_KERNEL, 0, nullptr);
    synchronize_net();
    return 0;
}

namespace {

// Sends the devices of a dying namespace that may go back to the initial namespace there,
// named "dev<index>" or, when that is taken, "dev%d".
void default_device_exit_net(net *n)
{
    ASSERT_RTNL();
    for (net_device *dev : list_entries_safe(&n->devices->dev_base_head, &net_device::dev_list)) {
        if (dev->netns_immutable)
            continue;
        // Devices made by a link kind stay unless the kind asks for them back.
        if (dev->rtnl_link_ops && !dev->rtnl_link_ops->netns_refund)
            continue;
        char fb_name[IFNAMSIZ];
        snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
        if (netdev_name_in_use(&init_net, fb_name))
            snprintf(fb_name, IFNAMSIZ, "dev%%d");
        // Alternative names taken in the initial namespace are dropped.
        for (netdev_name_node *alt : list_entries_safe(&dev->name_node->list, &netdev_name_node::list))
            if (netdev_name_in_use(&init_net, alt->name))
                netdev_name_node_alt_destroy(dev, alt->name);
        int err = dev_change_net_namespace(dev, &init_net, fb_name);
        // A device that cannot go home is deleted with the rest of its namespace.
        if (err)
            pr_emerg("%s: failed to move %s to init_net: %d\n", "default_device_exit_net", dev->name, err);
    }
}

// A dying namespace's devices, the loopback device last: each link kind deletes its own, the
// rest are unregistered in one batch.
void default_device_exit_batch(list_head *net_exit_list)
{
    LIST_HEAD(dev_kill_list);
    rtnl_lock();
    for (net *n : list_entries(net_exit_list, &net::exit_link))
        default_device_exit_net(n);
    for (net *n : list_entries(net_exit_list, &net::exit_link)) {
        for (net_device *dev : list_entries_reverse(&n->devices->dev_base_head, &net_device::dev_list)) {
            if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
                dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
            else
                unregister_netdevice_queue(dev, &dev_kill_list);
        }
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

} // namespace

pernet_operations default_device_ops = {.exit_batch = default_device_exit_batch};

} // namespace vorel

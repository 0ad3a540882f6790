// The device core's files in each namespace's /proc/net: "dev" (traffic counters per device),
// "softnet_stat" (the processor's receive record), "ptype" (the packet handlers the namespace
// sees) and "dev_mcast" (each device's multicast addresses).  Device walks follow ascending
// interface index through the namespace's index map, so a reader that stops and resumes goes
// on after the last device it saw even when devices came or went in between.
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/seq_file.h>
#include <vorel/skbuff.h>
#include <vorel/xarray.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

namespace {

net *seq_net(seq_file *seq) { return static_cast<net *>(pde_data(seq->file->f_inode)); }

// ---- the device walk ("dev", "dev_mcast") -----------------------------------------------------

// The first device whose index is not below *pos; *pos becomes its index.
net_device *dev_seq_from_index(seq_file *seq, loff_t *pos)
{
    net *n = seq_net(seq);
    unsigned long ifindex = static_cast<unsigned long>(*pos);
    auto *dev = static_cast<net_device *>(xa_find(&n->devices->dev_by_index, &ifindex, ~0ul, XA_PRESENT));
    if (dev)
        *pos = loff_t(dev->ifindex);
    return dev;
}

void *dev_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    return dev_seq_from_index(seq, pos);
}

void *dev_seq_next(seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    return dev_seq_from_index(seq, pos);
}

void dev_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

void dev_seq_printf_stats(seq_file *seq, net_device *dev)
{
    link_stats64 temp;
    const link_stats64 *stats = dev_get_stats(dev, &temp);
    using ull = unsigned long long;
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
               "%10llu\n",
               dev->name, ull(stats->rx_bytes), ull(stats->rx_packets), ull(stats->rx_errors),
               ull(stats->rx_dropped + stats->rx_missed_errors), ull(stats->rx_fifo_errors),
               ull(stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors),
               ull(stats->rx_compressed), ull(stats->multicast), ull(stats->tx_bytes), ull(stats->tx_packets),
               ull(stats->tx_errors), ull(stats->tx_dropped), ull(stats->tx_fifo_errors), ull(stats->collisions),
               ull(stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
                   stats->tx_heartbeat_errors),
               ull(stats->tx_compressed));
}

int dev_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                      "fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<net_device *>(v));
    return 0;
}

constexpr seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

int dev_mc_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto *dev = static_cast<net_device *>(v);
    netif_addr_lock_bh(dev);
    for (netdev_hw_addr *ha : list_entries(&dev->mc.list, &netdev_hw_addr::list))
        seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount,
                   ha->global_use ? 1 : 0, int(dev->addr_len), ha->addr);
    netif_addr_unlock_bh(dev);
    return 0;
}

constexpr seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

// ---- "softnet_stat" -------------------------------------------------------------------------

// One record per possible processor: position n is processor n.
void *softnet_seq_start(seq_file *, loff_t *pos) { return *pos == 0 ? this_cpu_net_queues() : nullptr; }

void *softnet_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

void softnet_seq_stop(seq_file *, void *) {}

int softnet_seq_show(seq_file *seq, void *v)
{
    auto *q = static_cast<cpu_net_queues *>(v);
    u32 input_qlen = READ_ONCE(q->rx_input_queue.qlen);
    u32 process_qlen = READ_ONCE(q->rx_process_queue.qlen);
    // The backlog's refusals are the record's only drops; with one processor no packet is
    // ever steered to another, and no flow limit exists.
    u32 dropped = u32(atomic_read(&q->backlog_drops));
    u32 received_rps = 0, flow_limit_count = 0;
    unsigned int cpu = 0;
    seq_printf(seq,
               "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n",
               READ_ONCE(q->packets_processed), dropped, READ_ONCE(q->budget_squeezes), 0u, 0u, 0u, 0u, 0u, 0u,
               received_rps, flow_limit_count, input_qlen + process_qlen, cpu, input_qlen, process_qlen);
    return 0;
}

constexpr seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

// ---- "ptype" ----------------------------------------------------------------------------------

// The walk's cursor: the device whose tap list holds the current handler, or null once the
// walk left the device lists.
struct ptype_iter_state {
    net_device *dev;
};

ptype_iter_state *ptype_state(seq_file *seq) { return static_cast<ptype_iter_state *>(seq->private_); }

// The lists after the devices' tap lists, in walk order: the namespace's taps, its specific
// handlers, then the global buckets.
constexpr int PTYPE_NET_LISTS = 2;
list_head *ptype_list_at(net *n, int k)
{
    if (k == 0)
        return &n->ptype_all;
    if (k == 1)
        return &n->ptype_specific;
    return &ptype_base[k - PTYPE_NET_LISTS];
}
constexpr int PTYPE_LISTS = PTYPE_NET_LISTS + int(PTYPE_HASH_SIZE);

// Which list a handler of the non-device lists is on (its type and owner decide it).
int ptype_list_index(const packet_type *pt)
{
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        return 0;
    if (pt->owner_net)
        return 1;
    return PTYPE_NET_LISTS + int(be16_to_cpu(pt->type) & PTYPE_HASH_MASK);
}

// The first handler of the non-device lists from list k on, or null.
packet_type *ptype_first_from(net *n, int k)
{
    for (; k < PTYPE_LISTS; k++) {
        list_head *head = ptype_list_at(n, k);
        list_head *first = rcu_dereference(head->next);
        if (first != head)
            return container_of(first, packet_type, link);
    }
    return nullptr;
}

// The device after the list link pos of the namespace's device list (its head for the first
// device), or null at the end.
net_device *dev_list_next(net *n, list_head *pos)
{
    list_head *nx = rcu_dereference(pos->next);
    return nx == &n->devices->dev_base_head ? nullptr : container_of(nx, net_device, dev_list);
}

// The first handler on a device tap list from dev on (dev included), or null with the cursor
// cleared.
packet_type *ptype_first_dev_from(seq_file *seq, net_device *dev)
{
    net *n = seq_net(seq);
    for (; dev; dev = dev_list_next(n, &dev->dev_list)) {
        list_head *first = rcu_dereference(dev->ptype_all.next);
        if (first != &dev->ptype_all) {
            ptype_state(seq)->dev = dev;
            return container_of(first, packet_type, link);
        }
    }
    ptype_state(seq)->dev = nullptr;
    return nullptr;
}

// The handler after pt in walk order.
packet_type *ptype_after(seq_file *seq, packet_type *pt)
{
    net *n = seq_net(seq);
    ptype_iter_state *st = ptype_state(seq);
    list_head *nx = rcu_dereference(pt->link.next);
    if (st->dev) {
        if (nx != &st->dev->ptype_all)
            return container_of(nx, packet_type, link);
        packet_type *p = ptype_first_dev_from(seq, dev_list_next(n, &st->dev->dev_list));
        return p ? p : ptype_first_from(n, 0);
    }
    int k = ptype_list_index(pt);
    if (nx != ptype_list_at(n, k))
        return container_of(nx, packet_type, link);
    return ptype_first_from(n, k + 1);
}

packet_type *ptype_first(seq_file *seq)
{
    net *n = seq_net(seq);
    packet_type *p = ptype_first_dev_from(seq, dev_list_next(n, &n->devices->dev_base_head));
    return p ? p : ptype_first_from(n, 0);
}

void *ptype_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    packet_type *pt = ptype_first(seq);
    for (loff_t i = 1; pt && i < *pos; i++)
        pt = ptype_after(seq, pt);
    return pt;
}

void *ptype_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ptype_first(seq);
    return ptype_after(seq, static_cast<packet_type *>(v));
}

void ptype_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int ptype_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    net *n = seq_net(seq);
    auto *pt = static_cast<packet_type *>(v);
    // A packet socket of another namespace, or a handler bound to another namespace's device,
    // is not this namespace's to see.
    if (pt->owner_net && pt->owner_net != n)
        return 0;
    if (pt->dev && dev_net(pt->dev) != n)
        return 0;
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", unsigned(be16_to_cpu(pt->type)));
    seq_printf(seq, " %-8s %ps\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void *>(pt->rcv));
    return 0;
}

constexpr seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

// ---- the per-namespace files ----------------------------------------------------------------

int dev_proc_net_init(net *n)
{
    if (!proc_create_seq_private("dev", 0444, n->proc_net, &dev_seq_ops, 0, n))
        return -ENOMEM;
    if (!proc_create_seq_private("softnet_stat", 0444, n->proc_net, &softnet_seq_ops, 0, n))
        goto out_dev;
    if (!proc_create_seq_private("ptype", 0444, n->proc_net, &ptype_seq_ops, sizeof(ptype_iter_state), n))
        goto out_softnet;
    return 0;
out_softnet:
    remove_proc_entry("softnet_stat", n->proc_net);
out_dev:
    remove_proc_entry("dev", n->proc_net);
    return -ENOMEM;
}

void dev_proc_net_exit(net *n)
{
    remove_proc_entry("ptype", n->proc_net);
    remove_proc_entry("softnet_stat", n->proc_net);
    remove_proc_entry("dev", n->proc_net);
}

constinit pernet_operations dev_proc_ops = {
    .list = {},
    .init = dev_proc_net_init,
    .pre_exit = nullptr,
    .exit = dev_proc_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

int dev_mc_net_init(net *n)
{
    if (!proc_create_seq_private("dev_mcast", 0444, n->proc_net, &dev_mc_seq_ops, 0, n))
        return -ENOMEM;
    return 0;
}

void dev_mc_net_exit(net *n) { remove_proc_entry("dev_mcast", n->proc_net); }

constinit pernet_operations dev_mc_net_ops = {
    .list = {},
    .init = dev_mc_net_init,
    .pre_exit = nullptr,
    .exit = dev_mc_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int dev_proc_init()
{
    int err = register_pernet_subsys(&dev_proc_ops);
    if (err)
        return err;
    err = register_pernet_subsys(&dev_mc_net_ops);
    if (err)
        unregister_pernet_subsys(&dev_proc_ops);
    return err;
}

} // namespace vorel

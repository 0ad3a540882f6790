// The receive half of the device layer: the per-processor backlog that netif_rx fills and its
// poll, the receive core that stamps a packet, strips an in-band VLAN tag, copies it to the taps,
// lets a device's receive handler take it and delivers it to the handler of its ethertype, the
// batched list receive, the packet-handler lists, and the backlog threads of
// "thread_backlog_napi".  Delivery keeps one handler pending, so the last handler gets the
// packet's own reference and only earlier ones take extra references.
#include "dev_internal.h"

#include <vorel/bottom_half.h>
#include <vorel/bpf_net.h>
#include <vorel/bug.h>
#include <vorel/etherdevice.h>
#include <vorel/errno.h>
#include <vorel/net-sysfs.h>
#include <vorel/if_vlan.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/jump_label.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_queues.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/sched.h>
#include <vorel/skbuff_zc.h>
#include <vorel/smpboot.h>
#include <vorel/sock.h>
#include <vorel/timekeeping.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/if_ether.h>

namespace vorel {

namespace {
// Takes packets in from drivers and other devices and passes them to protocol handlers. A packet
// is either queued by netif_rx for process_backlog to poll, or enters directly through
// netif_receive_skb and the list variants; both ways meet in __netif_receive_skb_core. The core
// hands back the last matching handler instead of calling it, which lets the list path group
// packets before delivery. Both queues and the backlog NAPI sit in net_queues, and rx_input_queue
// is changed only with interrupts off. Handler lists change under ptype_lock and are walked under
// RCU, so callers of the core hold the RCU read lock.
constexpr unsigned int VLAN_HLEN = 4;
} // namespace

// Each head is statically linked to itself, an empty list, so handlers can be added without any
// run-time setup.
constinit list_head ptype_base[PTYPE_HASH_SIZE] = {
    LIST_HEAD_INIT(ptype_base[0]),  LIST_HEAD_INIT(ptype_base[1]),  LIST_HEAD_INIT(ptype_base[2]),
    LIST_HEAD_INIT(ptype_base[3]),  LIST_HEAD_INIT(ptype_base[4]),  LIST_HEAD_INIT(ptype_base[5]),
    LIST_HEAD_INIT(ptype_base[6]),  LIST_HEAD_INIT(ptype_base[7]),  LIST_HEAD_INIT(ptype_base[8]),
    LIST_HEAD_INIT(ptype_base[9]),  LIST_HEAD_INIT(ptype_base[10]), LIST_HEAD_INIT(ptype_base[11]),
    LIST_HEAD_INIT(ptype_base[12]), LIST_HEAD_INIT(ptype_base[13]), LIST_HEAD_INIT(ptype_base[14]),
    LIST_HEAD_INIT(ptype_base[15]),
};
static constinit DEFINE_SPINLOCK(ptype_lock);

// No packet program can be attached yet, so nothing turns this on.
constinit DEFINE_STATIC_KEY_FALSE(generic_xdp_needed_key);

// ---- packet handlers -------------------------------------------------------------------------

list_head *ptype_head(const packet_type *pt)
{
    // A device takes precedence over owner_net when both are set. The list is worked out again at
    // removal, so type, dev and owner_net must not change while the record is registered.
    if (pt->type == cpu_to_be16(ETH_P_ALL)) {
        if (pt->dev)
            return &pt->dev->ptype_all;
        if (pt->owner_net)
            return &pt->owner_net->ptype_all;
        // A handler for every ethertype needs a device or a namespace; dev_add_pack warns and
        // refuses it otherwise.
        return nullptr;
    }
    if (pt->dev)
        return &pt->dev->ptype_specific;
    if (pt->owner_net)
        return &pt->owner_net->ptype_specific;
    // Different ethertypes can share a bucket, so walkers must still compare the full type. With a
    // mask of 15, 0x0800 and 0x8100 both land in bucket 0, while 0x0806 lands in bucket 6.
    return &ptype_base[be16_to_cpu(pt->type) & PTYPE_HASH_MASK];
}

// The caller holds ptype_lock, so the answer stays true until the record is linked in.
static bool ptype_listed(list_head *head, const packet_type *pt)
{
    for (packet_type *p : list_entries(head, &packet_type::link))
        if (p == pt)
            return true;
    return false;
}

void dev_add_pack(packet_type *pt)
{
    list_head *head = ptype_head(pt);
    if (WARN_ON_ONCE(!head))
        return;
    spin_lock(&ptype_lock);
    // A record already on its list would be linked in twice and corrupt it.
    if (WARN(ptype_listed(head, pt), "dev_add_pack: %p already added\n", static_cast<void *>(pt))) {
        spin_unlock(&ptype_lock);
        return;
    }
    list_add_rcu(&pt->link, head);
    spin_unlock(&ptype_lock);
}

void __dev_remove_pack(packet_type *pt)
{
    list_head *head = ptype_head(pt);
    if (!head)
        return;
    spin_lock(&ptype_lock);
    for (packet_type *p : list_entries(head, &packet_type::link)) {
        if (p == pt) {
            // Readers already on the list may still reach the record, so its memory must not be
            // reused until a grace period has passed.
            list_del_rcu(&pt->link);
            spin_unlock(&ptype_lock);
            return;
        }
    }
    pr_warn("dev_remove_pack: %p not found\n", static_cast<void *>(pt));
    spin_unlock(&ptype_lock);
}

void dev_remove_pack(packet_type *pt)
{
    __dev_remove_pack(pt);
    // Waits out the readers that may still see the record, so the caller may free it afterwards.
    // This can sleep; callers that cannot must use __dev_remove_pack and wait by other means.
    synchronize_net();
}

int deliver_skb(skbuff *skb, packet_type *pt_prev, net_device *orig_dev)
{
    // On failure no reference is taken and this handler simply misses the packet; the caller still
    // owns it.
    if (skb_orphan_frags_rx(skb, GFP_ATOMIC))
        return -ENOMEM;
    // The handler consumes one reference, so the extra one keeps the packet alive for the handlers
    // after it.
    refcount_inc(&skb->users);
    return pt_prev->rcv(skb, skb->dev, pt_prev, orig_dev);
}

static void deliver_ptype_list_skb(skbuff *skb, packet_type **pt, net_device *orig_dev, be16 type,
                                   list_head *ptype_list)
{
    // Each match pushes out the one before it. If A is pending on entry and the list matches B and
    // C, A and B are called here and C is left pending in *pt; with no match A stays pending.
    packet_type *pt_prev = *pt;
    for (packet_type *ptype : list_entries_rcu(ptype_list, &packet_type::link)) {
        if (ptype->type != type)
            continue;
        if (pt_prev)
            deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = ptype;
    }
    *pt = pt_prev;
}

// ---- receive handlers ------------------------------------------------------------------------

bool netdev_is_rx_handler_busy(net_device *dev)
{
    ASSERT_RTNL();
    return dev && rcu_dereference(dev->rx_handler);
}

int netdev_rx_handler_register(net_device *dev, rx_handler_func_t rx_handler, void *rx_handler_data)
{
    // A device has one receive handler at a time; the check also asserts RTNL, which keeps two
    // registrations from racing.
    if (netdev_is_rx_handler_busy(dev))
        return -EBUSY;
    if (dev->private_flags & IFF_NO_RX_HANDLER)
        return -EINVAL;
    // The data is published before the handler, so a receiver that sees the handler also finds its
    // data.
    rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(net_device *dev)
{
    ASSERT_RTNL();
    WRITE_ONCE(dev->rx_handler, nullptr);
    // Receivers that fetched the handler before it was cleared may still read its data. Waiting
    // for them here keeps the data pointer valid until the last one is done.
    synchronize_net();
    WRITE_ONCE(dev->rx_handler_data, nullptr);
}

// ---- receive timestamps ----------------------------------------------------------------------

// The users of receive timestamps are the socket layer's count (netstamp_needed); a first user
// added from a context that must not block is counted by work.
static constinit atomic_t netstamp_wanted_deferred = ATOMIC_INIT(0);

static void netstamp_clear(work_item *)
{
    // Takes all pending requests at once, so one run is enough for several callers: three deferred
    // calls add 3 to netstamp_needed.
    int deferred = atomic_xchg(&netstamp_wanted_deferred, 0);
    atomic_add(deferred, &netstamp_needed);
}
static constinit DECLARE_WORK(netstamp_work, netstamp_clear);

void net_enable_timestamp()
{
    int wanted = atomic_read(&netstamp_needed);
    // Adds a user only while the count is already positive. A failed exchange reloads wanted, so
    // if the count falls to 0 meanwhile the loop ends and the request is deferred.
    while (wanted > 0) {
        if (atomic_try_cmpxchg(&netstamp_needed, &wanted, wanted + 1))
            return;
    }
    atomic_inc(&netstamp_wanted_deferred);
    schedule_work(&netstamp_work);
}

static bool net_timestamps_on() { return atomic_read(&netstamp_needed) > 0; }

static void net_timestamp_set(skbuff *skb)
{
    // A stamp that is already set, by a driver for example, is kept.
    if (!skb->timestamp)
        skb->timestamp = ktime_get_real();
}

// ---- the backlog -----------------------------------------------------------------------------

static constinit bool backlog_threads;

bool use_backlog_threads() { return backlog_threads; }

static int backlog_threads_setup(char *)
{
    backlog_threads = true;
    return 0;
}
early_param("thread_backlog_napi", backlog_threads_setup);

// The input queue is shared with interrupt handlers; with backlog threads the thread that
// drains it must not be preempted while holding it either.
static void backlog_lock_irq_save(unsigned long *flags)
{
    local_irq_save(*flags);
    if (use_backlog_threads())
        preempt_disable();
}
static void backlog_unlock_irq_restore(unsigned long flags)
{
    // Undone in reverse order; interrupts are still off here, so no reschedule is attempted at
    // this point.
    if (use_backlog_threads())
        preempt_enable_no_resched();
    local_irq_restore(flags);
}

static int enqueue_to_backlog(skbuff *skb)
{
    cpu_net_queues *q = &net_queues;
    u32 max_backlog = u32(READ_ONCE(netdev_max_backlog));
    // A first look without the lock lets a full queue drop packets without turning interrupts off.
    // The length is read again under the lock, and that second test decides. The limit is
    // inclusive: with a maximum of 1000, a packet that finds 1000 queued is still accepted.
    if (skb_queue_len(&q->rx_input_queue) <= max_backlog) {
        unsigned long flags;
        backlog_lock_irq_save(&flags);
        u32 qlen = skb_queue_len(&q->rx_input_queue);
        if (qlen <= max_backlog) {
            // Only the packet that finds the queue empty has to schedule the poll. If the bit is
            // already set, the poll is still active and will look at the input queue before it
            // completes.
            if (!qlen && !test_bit(NAPI_STATE_SCHED, &q->backlog_napi.state)) {
                __set_bit(NAPI_STATE_SCHED, &q->backlog_napi.state);
                ____napi_schedule(q, &q->backlog_napi);
            }
            __skb_queue_tail(&q->rx_input_queue, skb);
            backlog_unlock_irq_restore(flags);
            return NET_RX_SUCCESS;
        }
        backlog_unlock_irq_restore(flags);
    }
    // The packet is counted twice, against this processor and its device, and then freed, so the
    // caller must not touch it after NET_RX_DROP.
    atomic_inc(&q->backlog_drops);
    dev_core_stats_rx_dropped_inc(skb->dev);
    kfree_skb_reason(skb, SKB_DROP_REASON_CPU_BACKLOG);
    return NET_RX_DROP;
}

int netif_rx_internal(skbuff *skb)
{
    // netdev_tstamp_prequeue chooses where the stamp is taken: here, before any queueing delay, or
    // later in the receive core.
    if (net_timestamps_on() && READ_ONCE(netdev_tstamp_prequeue))
        net_timestamp_set(skb);
    if (!netif_running(skb->dev)) {
        dev_core_stats_rx_dropped_inc(skb->dev);
        kfree_skb_reason(skb, SKB_DROP_REASON_DEV_READY);
        return NET_RX_DROP;
    }
    return enqueue_to_backlog(skb);
}

int __netif_rx(skbuff *skb) { return netif_rx_internal(skb); }

int netif_rx(skbuff *skb)
{
    // From process context, enabling bottom halves again runs the softirq that the enqueue may
    // have raised, so the packet does not wait for the next interrupt.
    bool need_bh_off = !(hardirq_count() | softirq_count());
    if (need_bh_off)
        local_bh_disable();
    int ret = netif_rx_internal(skb);
    if (need_bh_off)
        local_bh_enable();
    return ret;
}

int process_backlog(napi_struct *napi, int quota)
{
    cpu_net_queues *q = container_of(napi, cpu_net_queues, backlog_napi);
    napi->weight = READ_ONCE(dev_rx_weight);
    int work = 0;
    for (;;) {
        skbuff *skb;
        // The process queue belongs to the poll, so packets are taken from it with interrupts on.
        // When the quota is reached, the rest stay here and the scheduled bit stays set for the
        // next poll.
        while ((skb = __skb_dequeue(&q->rx_process_queue))) {
            rcu_read_lock();
            __netif_receive_skb(skb);
            rcu_read_unlock();
            if (++work >= quota)
                return work;
        }
        unsigned long flags;
        backlog_lock_irq_save(&flags);
        // Testing for empty and clearing the scheduled bit happen under the same lock as the
        // enqueue. Otherwise a packet could arrive between the two, find the bit set and never be
        // polled.
        if (skb_queue_empty(&q->rx_input_queue)) {
            // Complete: only the threaded bit survives.
            napi->state &= NAPIF_STATE_THREADED;
            backlog_unlock_irq_restore(flags);
            return work;
        }
        // Splice the whole input queue behind the process queue.
        skbuff_queue *in = &q->rx_input_queue, *pq = &q->rx_process_queue;
        // The input queue is known to be non-empty here, so first and last are real packets.
        // Relinking the ends costs the same for any length and keeps interrupts off only briefly.
        skbuff *first = in->next, *last = in->prev;
        first->prev = pq->prev;
        pq->prev->next = first;
        last->next = reinterpret_cast<skbuff *>(pq);
        pq->prev = last;
        pq->qlen += in->qlen;
        // The packets now belong to the process queue; without a fresh head the input queue would
        // still point at them.
        __skb_queue_head_init(in);
        backlog_unlock_irq_restore(flags);
    }
}

// Moves the packets of devices being unregistered from queue to doomed.
static void backlog_take_unregistering(skbuff_queue *queue, skbuff_queue *doomed)
{
    // The list is circular, so the queue head itself marks the end of the walk.
    skbuff *end = reinterpret_cast<skbuff *>(queue);
    for (skbuff *skb = queue->next, *next; skb != end; skb = next) {
        // Saved first, because queueing the packet on doomed rewrites its links.
        next = skb->next;
        if (skb->dev->reg_state == NETREG_UNREGISTERING) {
            __skb_unlink(skb, queue);
            __skb_queue_tail(doomed, skb);
        }
    }
}

void flush_backlog()
{
    cpu_net_queues *q = &net_queues;
    skbuff_queue doomed;
    skb_queue_head_init(&doomed);
    // Keeps the softirq poll off this processor, which is what protects the process queue; the
    // input queue also needs interrupts off.
    local_bh_disable();
    unsigned long flags;
    backlog_lock_irq_save(&flags);
    backlog_take_unregistering(&q->rx_input_queue, &doomed);
    backlog_unlock_irq_restore(flags);
    backlog_take_unregistering(&q->rx_process_queue, &doomed);
    local_bh_enable();
    // Freed only after both queues are released, so a long purge does not run with interrupts or
    // bottom halves off.
    skb_queue_purge_reason(&doomed, SKB_DROP_REASON_DEV_READY);
}

// ---- the receive core ------------------------------------------------------------------------

static bool skb_pfmemalloc_protocol(const skbuff *skb)
{
    // The protocols that may receive packets built from emergency memory; packets of other
    // protocols are dropped to give that memory back.
    switch (be16_to_cpu(skb->protocol)) {
    case ETH_P_ARP:
    case ETH_P_IP:
    case ETH_P_IPV6:
    case ETH_P_8021Q:
    case ETH_P_8021AD:
        return true;
    default:
        return false;
    }
}

// On return *pskb may be a different packet, or null if it was consumed or dropped. *ppt_prev is
// written only when one handler is still owed the packet, and the caller must then call it,
// passing on its reference.
static int __netif_receive_skb_core(skbuff **pskb, bool pfmemalloc, packet_type **ppt_prev)
{
    skbuff *skb = *pskb;
    packet_type *pt_prev = nullptr;
    bool deliver_exact = false;
    int ret = NET_RX_DROP;

    if (net_timestamps_on() && !READ_ONCE(netdev_tstamp_prequeue))
        net_timestamp_set(skb);

    // Kept because a receive handler may change skb->dev, while handlers are still told the device
    // the packet arrived on.
    net_device *orig_dev = skb->dev;
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    // The length of the link-layer header, for example 14 for plain Ethernet, or 0 when no such
    // header was recorded.
    skb->mac_len = skb_mac_header_was_set(skb) ? u16(skb->network_header - skb->mac_header) : 0;

another_round:
    // Runs again for each device the packet is moved to, so iif names the current device and the
    // packet is counted once per round.
    skb->iif = skb->dev->ifindex;
    net_queues.packets_processed++;

    // ---- packet programs and XDP: generic mode, while any device has a program ----
    if (static_branch_unlikely(&generic_xdp_needed_key)) {
        migrate_disable();
        int act = do_xdp_generic(static_cast<bpf_prog *>(const_cast<void *>(rcu_dereference(skb->dev->xdp_prog))),
                                 &skb);
        migrate_enable();
        if (act != XDP_PASS) {
            ret = NET_RX_DROP;
            goto out;
        }
    }

    if (eth_type_vlan(skb->protocol)) {
        // Moves the tag from the packet data into the packet's metadata. It may return another
        // packet, or null after freeing it on failure.
        skb = skb_vlan_untag(skb);
        if (!skb)
            goto out;
    }

    // Taps are skipped for emergency packets, so that memory is not tied up in copies.
    if (!pfmemalloc) {
        net *n = dev_net(skb->dev);
        for (packet_type *ptype : list_entries_rcu(&n->ptype_all, &packet_type::link)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
        for (packet_type *ptype : list_entries_rcu(&skb->dev->ptype_all, &packet_type::link)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
    }

    skb->redirected = 0;

    if (pfmemalloc && !skb_pfmemalloc_protocol(skb)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_PFMEMALLOC);
        ret = NET_RX_DROP;
        skb = nullptr;
        goto out;
    }

    // A pending tap must run now, because the tag is cleared further down and it would otherwise
    // see the packet without it.
    if (skb_vlan_tag_present(skb) && pt_prev) {
        ret = deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = nullptr;
    }

    if (rx_handler_result (*rx_handler)(skbuff **) = rcu_dereference(skb->dev->rx_handler)) {
        // The receive handler may change, take over or free the packet, so a pending tap gets its
        // copy first.
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            ret = NET_RX_SUCCESS;
            skb = nullptr;
            goto out;
        case RX_HANDLER_ANOTHER:
            // The handler moved the packet to another device, so the taps and receive handler of
            // that device get their turn.
            goto another_round;
        case RX_HANDLER_EXACT:
            // Limits delivery to handlers bound to a device; the global and namespace lists are
            // skipped.
            deliver_exact = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            // A driver fault: the packet is dropped rather than delivered on a guess.
            WARN_ONCE(1, "%s: receive handler returned an undefined result\n", skb->dev->name);
            kfree_skb(skb);
            skb = nullptr;
            ret = NET_RX_DROP;
            goto out;
        }
    }

    while (skb_vlan_tag_present(skb)) {
        // A tag still present here was not claimed by a receive handler. A nonzero id, say 5,
        // names a VLAN that is not ours, so the packet is marked for another host. Id 0 carries
        // only a priority, and the packet goes on as untagged.
        if (skb_vlan_tag_get_id(skb)) {
            skb->pkttype = PACKET_OTHERHOST;
            __vlan_hwaccel_clear_tag(skb);
            break;
        }
        if (!eth_type_vlan(skb->protocol)) {
            __vlan_hwaccel_clear_tag(skb);
            break;
        }
        // An 802.1p outer header: its inner tag decides.
        __vlan_hwaccel_clear_tag(skb);
        skb = skb_vlan_untag(skb);
        if (!skb)
            goto out;
    }

    {
        be16 type = skb->protocol;
        if (!deliver_exact) {
            deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &ptype_base[be16_to_cpu(type) & PTYPE_HASH_MASK]);
            deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &dev_net(skb->dev)->ptype_specific);
        }
        deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
        // After a handler moved the packet, handlers bound to its new device match too; the test
        // avoids delivering twice when the device is unchanged.
        if (skb->dev != orig_dev)
            deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific);
    }

    if (pt_prev) {
        // The last handler does not go through deliver_skb, so its check on user-space fragments
        // is made here.
        if (skb_orphan_frags_rx(skb, GFP_ATOMIC))
            goto drop;
        *ppt_prev = pt_prev;
    } else {
    drop:
        // Under exact delivery a packet without a taker is expected and counted as having no
        // handler, not as a drop.
        if (!deliver_exact)
            dev_core_stats_rx_dropped_inc(skb->dev);
        else
            dev_core_stats_rx_nohandler_inc(skb->dev);
        kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
        ret = NET_RX_DROP;
        skb = nullptr;
    }

out:
    *pskb = skb;
    return ret;
}

static int __netif_receive_skb_one_core(skbuff *skb, bool pfmemalloc)
{
    net_device *orig_dev = skb->dev;
    packet_type *pt_prev = nullptr;
    int ret = __netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
    // The last handler takes the packet's own reference, so skb must not be used after this call.
    if (pt_prev)
        ret = pt_prev->rcv(skb, skb->dev, pt_prev, orig_dev);
    return ret;
}

static bool sk_memalloc_socks() { return atomic_read(&memalloc_socks) > 0; }

int __netif_receive_skb(skbuff *skb)
{
    if (sk_memalloc_socks() && skb->pfmemalloc) {
        // Emergency memory: delivered without reclaim, to the protocols that may use it.
        u32 saved = current->flags & PF_MEMALLOC;
        current->flags |= PF_MEMALLOC;
        int ret = __netif_receive_skb_one_core(skb, true);
        // Restores only this one bit: if the task already had PF_MEMALLOC set it keeps it, and
        // other flags changed during delivery are left alone.
        current->flags = (current->flags & ~PF_MEMALLOC) | saved;
        return ret;
    }
    return __netif_receive_skb_one_core(skb, false);
}

int netif_receive_skb_core(skbuff *skb)
{
    rcu_read_lock();
    // Treats the packet as ordinary even if it came from emergency memory, and does not stamp it
    // before the core.
    int ret = __netif_receive_skb_one_core(skb, false);
    rcu_read_unlock();
    return ret;
}

int netif_receive_skb(skbuff *skb)
{
    if (net_timestamps_on() && READ_ONCE(netdev_tstamp_prequeue))
        net_timestamp_set(skb);
    rcu_read_lock();
    int ret = __netif_receive_skb(skb);
    rcu_read_unlock();
    return ret;
}

// ---- list receive ----------------------------------------------------------------------------

static void skb_list_del_init(skbuff *skb)
{
    list_del(&skb->list);
    // A handler must see a single packet, not one that still appears chained to its old
    // neighbours.
    skb->next = nullptr;
}

static void __netif_receive_skb_list_ptype(list_head *head, packet_type *pt_prev, net_device *orig_dev)
{
    if (!pt_prev || list_empty(head))
        return;
    // A handler with list_rcv takes the whole batch in one call; otherwise each packet is unlinked
    // and handed over separately.
    if (pt_prev->list_rcv) {
        pt_prev->list_rcv(head, pt_prev, orig_dev);
        return;
    }
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        skb_list_del_init(skb);
        pt_prev->rcv(skb, skb->dev, pt_prev, orig_dev);
    }
}

static void __netif_receive_skb_list_core(list_head *head, bool pfmemalloc)
{
    // Consecutive packets for the same handler and arrival device go to it as one list.
    LIST_HEAD(sublist);
    packet_type *pt_curr = nullptr;
    net_device *od_curr = nullptr;
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        net_device *orig_dev = skb->dev;
        packet_type *pt_prev = nullptr;
        skb_list_del_init(skb);
        __netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
        // The core has already consumed or dropped this packet, so it joins no batch.
        if (!pt_prev)
            continue;
        // A change of handler or arrival device ends the batch. For handlers A, A, B, A on one
        // device, three batches go out: two packets, one and one. Packets are never regrouped
        // across the gap, so their order is kept.
        if (pt_curr != pt_prev || od_curr != orig_dev) {
            __netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
            INIT_LIST_HEAD(&sublist);
            pt_curr = pt_prev;
            od_curr = orig_dev;
        }
        list_add_tail(&skb->list, &sublist);
    }
    // The loop flushes only on a change, so the last batch is still waiting here.
    __netif_receive_skb_list_ptype(&sublist, pt_curr, od_curr);
}

// One run of equal emergency-memory status; an emergency run allocates without reclaim.
static void netif_receive_skb_list_run(list_head *run, bool pfmemalloc)
{
    if (list_empty(run))
        return;
    u32 saved = current->flags & PF_MEMALLOC;
    if (pfmemalloc)
        current->flags |= PF_MEMALLOC;
    __netif_receive_skb_list_core(run, pfmemalloc);
    current->flags = (current->flags & ~PF_MEMALLOC) | saved;
}

static void __netif_receive_skb_list(list_head *head)
{
    bool pfmemalloc = false;
    LIST_HEAD(sublist);
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        bool pf = sk_memalloc_socks() && skb->pfmemalloc;
        // A change of status closes the run. For normal, normal, emergency, the first two are cut
        // off and delivered when the third is reached, and the third is left on head for the final
        // call below.
        if (pf != pfmemalloc) {
            // Everything before this packet is one run.
            list_cut_before(&sublist, head, &skb->list);
            netif_receive_skb_list_run(&sublist, pfmemalloc);
            pfmemalloc = pf;
        }
    }
    netif_receive_skb_list_run(head, pfmemalloc);
}

void netif_receive_skb_list_internal(list_head *head)
{
    LIST_HEAD(sublist);
    for (skbuff *skb : list_entries_safe(head, &skbuff::list)) {
        if (net_timestamps_on() && READ_ONCE(netdev_tstamp_prequeue))
            net_timestamp_set(skb);
        list_del(&skb->list);
        list_add_tail(&skb->list, &sublist);
    }
    list_splice_init(&sublist, head);
    // One read section covers the whole batch, which also keeps the handlers stored in pt_curr
    // valid until their batch is delivered.
    rcu_read_lock();
    __netif_receive_skb_list(head);
    rcu_read_unlock();
}

void netif_receive_skb_list(list_head *head)
{
    if (list_empty(head))
        return;
    netif_receive_skb_list_internal(head);
}

// ---- between devices -------------------------------------------------------------------------

bool is_skb_forwardable(const net_device *dev, const skbuff *skb)
{
    if (!(dev->flags & IFF_UP))
        return false;
    // Leaves room for one VLAN tag on top of the link header: an MTU of 1500 with a 14-byte header
    // allows 1518 bytes.
    unsigned int len = dev->mtu + dev->hard_header_len + VLAN_HLEN;
    if (skb->len <= len)
        return true;
    // A segmentation-offload packet is measured segment by segment later.
    return skb_shinfo(skb)->gso_size != 0;
}

// Hands a packet from one device to dev's receive side: its user-space zero-copy fragments
// copied, its state scrubbed (crossing namespaces when the devices' namespaces differ), its
// protocol taken from its Ethernet header with the checksum corrected for the bytes pulled.
// 0, or 1 when the packet was dropped (counted and freed).
static int __dev_forward_skb2(net_device *dev, skbuff *skb, bool check_mtu)
{
    if (skb_orphan_frags(skb, GFP_ATOMIC) || !(dev->flags & IFF_UP) ||
        (check_mtu && !is_skb_forwardable(dev, skb))) {
        dev_core_stats_rx_dropped_inc(dev);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // Must come before eth_type_trans, which sets skb->dev to the receiving device; the namespace
    // comparison needs the sending one.
    skb_scrub_packet(skb, !net_eq(dev_net(dev), dev_net(skb->dev)));
    skb->priority = 0;
    skb->protocol = eth_type_trans(skb, dev);
    skb_postpull_rcsum(skb, eth_hdr(skb), ETH_HLEN);
    return 0;
}

int __dev_forward_skb(net_device *dev, skbuff *skb) { return __dev_forward_skb2(dev, skb, true); }

int dev_forward_skb(net_device *dev, skbuff *skb)
{
    int ret = __dev_forward_skb2(dev, skb, true);
    // On a drop the packet is already freed, so only a result of 0 may go on to the backlog.
    return ret ? ret : netif_rx_internal(skb);
}

int dev_forward_skb_nomtu(net_device *dev, skbuff *skb)
{
    int ret = __dev_forward_skb2(dev, skb, false);
    return ret ? ret : netif_rx_internal(skb);
}

int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    // Before registration there are no queue objects to adjust, and only the count is stored.
    if (dev->reg_state == NETREG_REGISTERED) {
        netdev_assert_locked(dev);
        // net sysfs: the queue objects follow the count.
        int rc = net_rx_queue_update_kobjects(dev, dev->real_num_rx_queues, rxq);
        // The old count stays in place when the objects cannot be updated, so the two keep
        // agreeing.
        if (rc)
            return rc;
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}

// ---- backlog threads -------------------------------------------------------------------------

static constinit task_struct *backlog_napi_task;

static int backlog_napi_should_run(unsigned int)
{
    // Tells the per-processor thread whether a poll was scheduled for it; otherwise it goes back
    // to sleep.
    return test_bit(NAPI_STATE_SCHED_THREADED, &net_queues.backlog_napi.state);
}

static void run_backlog_napi(unsigned int)
{
    napi_threaded_poll_loop(&net_queues.backlog_napi, nullptr);
}

static void backlog_napi_setup(unsigned int)
{
    napi_struct *napi = &net_queues.backlog_napi;
    // Runs in the new thread itself, so current is the thread that will poll. It is stored before
    // the threaded bit is set, so whoever sees the bit finds a thread to wake.
    napi->thread = current;
    set_bit(NAPI_STATE_THREADED, &napi->state);
}

static constinit smpboot_thread backlog_threads_spec = {
    .store = &backlog_napi_task,
    .should_run = backlog_napi_should_run,
    .work_fn = run_backlog_napi,
    .setup = backlog_napi_setup,
    .name_pattern = "backlog_napi/%u",
};

int backlog_threads_start()
{
    // Without the boot parameter no threads are created, which counts as success, and the backlog
    // is polled in softirq context.
    if (!use_backlog_threads())
        return 0;
    return smpboot_register_percpu_thread(&backlog_threads_spec);
}

// Must run for a processor's queues before any packet is queued there, since the enqueue and the
// poll rely on initialised list heads.
void backlog_init(cpu_net_queues *q)
{
    INIT_LIST_HEAD(&q->rx_poll_list);
    skb_queue_head_init(&q->rx_input_queue);
    skb_queue_head_init(&q->rx_process_queue);
    napi_struct *napi = &q->backlog_napi;
    INIT_LIST_HEAD(&napi->poll_list);
    INIT_LIST_HEAD(&napi->dev_list);
    gro_init(&napi->gro);
    napi->poll = process_backlog;
    napi->weight = READ_ONCE(dev_rx_weight);
    // The value -1 marks that no processor owns the poll and that no interrupt or queue index is
    // attached, since 0 would be a valid number.
    napi->list_owner = -1;
    napi->irq = -1;
    napi->index = -1;
}

} // namespace vorel

// The device transmit path: a finished link-layer frame is measured for the queueing layer,
// given a transmit queue, and either queued on that queue's qdisc or, on a device without a
// queue, handed straight to the driver under a nesting limit.  Taps get a clone of every
// transmitted packet.  The transmit softirq frees packets released in interrupt context and
// runs qdiscs that asked to be run again.  Bottom halves are off from queue selection to the
// driver, which also keeps the device, queue and qdisc pointers safe for RCU readers.
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/dst.h>
#include <vorel/errno.h>
#include <vorel/flow_dissector.h>
#include <vorel/gso.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netdev_queues.h>
#include <vorel/net-sysfs.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/skbuff_zc.h>
#include <vorel/smp.h>
#include <vorel/sock.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <uapi/vorel/errqueue.h>

namespace vorel {

// Direct transmissions nested deeper than this are a loop between virtual devices.
constexpr u16 XMIT_RECURSION_LIMIT = 8;
constexpr drop_reason SKB_DROP_REASON_SKB_BAD_GSO = 74,
                      SKB_DROP_REASON_RECURSION_LIMIT = 125;

// ---- measuring for the queueing layer --------------------------------------------------------

// Sets the wire length and segment count: 0, or -EINVAL after dropping a GSO packet whose
// headers cannot be read or whose payload is empty.
static int qdisc_pkt_len_segs_init(skbuff *skb)
{
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    qdisc_skb_cb *cb = qdisc_skb_cb_of(skb);
    cb->pkt_len = skb->len;
    if (!shinfo->gso_size) {
        cb->pkt_segs = 1;
        return 0;
    }
    cb->pkt_segs = shinfo->gso_segs;
    u16 th = skb->encapsulation ? skb->inner_transport_header : skb->transport_header;
    if (th == SKB_HEADER_UNSET)
        return 0;
    int hdr = int(skb->head + th - skb->data);
    if (hdr < 0)
        goto drop;
    {
        unsigned int hdr_len = unsigned(hdr);
        if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
            if (!pskb_may_pull(skb, hdr_len + 20))
                goto drop;
            unsigned int doff = (skb->data[hdr_len + 12] >> 4) * 4u;
            if (doff < 20)
                goto drop;
            hdr_len += doff;
            if (!pskb_may_pull(skb, hdr_len))
                goto drop;
        } else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
            if (!pskb_may_pull(skb, hdr_len + 8))
                goto drop;
            hdr_len += 8;
        }
        unsigned int segs = shinfo->gso_segs;
        if (shinfo->gso_type & SKB_GSO_DODGY) {
            if (skb->len <= hdr_len)
                goto drop;
            unsigned int payload = skb->len - hdr_len;
            segs = (payload + shinfo->gso_size - 1) / shinfo->gso_size;
            shinfo->gso_segs = u16(segs);
            cb->pkt_segs = u16(segs);
        }
        if (segs)
            cb->pkt_len += (segs - 1) * hdr_len;
        return 0;
    }
drop:
    dev_core_stats_tx_dropped_inc(skb->dev);
    kfree_skb_reason(skb, SKB_DROP_REASON_SKB_BAD_GSO);
    return -EINVAL;
}

// ---- queue selection -------------------------------------------------------------------------

// The sock's cached queue, or -1: none cached, or a full sock's cache older than the
// namespace's reselection interval.
static int sk_tx_queue_get(const sock *sk)
{
    if (!sk || sk->sk_tx_queue_mapping == NO_QUEUE_MAPPING)
        return -1;
    if (sk_fullsock(sk)) {
        int interval = READ_ONCE(sock_net(sk)->txq_reselection);
        if (interval && time_is_before_jiffies(READ_ONCE(sk->sk_tx_queue_mapping_jiffies) + unsigned(interval)))
            return -1;
    }
    return sk->sk_tx_queue_mapping;
}

static void sk_tx_queue_set(sock *sk, int tx_queue)
{
    if (READ_ONCE(sk->sk_tx_queue_mapping) != tx_queue) {
        WRITE_ONCE(sk->sk_tx_queue_mapping, u16(tx_queue));
        WRITE_ONCE(sk->sk_tx_queue_mapping_jiffies, jiffies);
        return;
    }
    // Refreshed at most once a second.
    if (time_is_before_jiffies(READ_ONCE(sk->sk_tx_queue_mapping_jiffies) + HZ))
        WRITE_ONCE(sk->sk_tx_queue_mapping_jiffies, jiffies);
}

// A queue in sb_dev's range for the packet's class: from its recorded receive queue, else from
// its flow hash.
static u16 skb_tx_hash(const net_device *dev, const net_device *sb_dev, skbuff *skb)
{
    u16 qoffset = 0;
    u16 qcount = u16(dev->real_num_tx_queues);
    if (dev->num_tc) {
        u8 tc = dev->prio_tc_map[skb->priority & TC_BITMASK];
        qoffset = sb_dev->tc_to_txq[tc].offset;
        qcount = sb_dev->tc_to_txq[tc].count;
        if (unlikely(!qcount)) {
            pr_warn_ratelimited("%s: invalid qcount, qoffset %u for tc %u\n", sb_dev->name, unsigned(qoffset),
                                unsigned(tc));
            qoffset = 0;
            qcount = u16(dev->real_num_tx_queues);
        }
    }
    if (skb->queue_index) {
        u32 hash = skb->queue_index - 1u;
        if (hash >= qoffset)
            hash -= qoffset;
        while (hash >= qcount)
            hash -= qcount;
        return u16(hash + qoffset);
    }
    return u16((u64(skb_get_hash(skb)) * qcount) >> 32) + qoffset;
}

u16 netdev_pick_tx(net_device *dev, skbuff *skb, net_device *sb_dev)
{
    sock *sk = skb->sk;
    int queue_index = sk_tx_queue_get(sk);
    if (!sb_dev)
        sb_dev = dev;
    if (queue_index < 0 || skb->ooo_okay || queue_index >= int(dev->real_num_tx_queues)) {
        int new_index = skb_tx_hash(dev, sb_dev, skb);
        if (sk && sk_fullsock(sk) && READ_ONCE(sk->sk_dst_cache))
            sk_tx_queue_set(sk, new_index);
        queue_index = new_index;
    }
    return u16(queue_index);
}

u16 dev_pick_tx_zero(net_device *, skbuff *, net_device *) { return 0; }

int netdev_txq_to_tc(net_device *dev, unsigned int txq)
{
    if (!dev->num_tc)
        return 0;
    for (int i = 0; i < int(TC_MAX_QUEUE); i++) {
        const netdev_tc_txq *tc = &dev->tc_to_txq[i];
        if (txq >= tc->offset && txq < unsigned(tc->offset) + tc->count)
            return i;
    }
    return -1;
}

netdev_queue *netdev_core_pick_tx(net_device *dev, skbuff *skb, net_device *sb_dev)
{
    int queue_index = 0;
    if (dev->real_num_tx_queues != 1) {
        if (dev->ops && dev->ops->ndo_select_queue)
            queue_index = dev->ops->ndo_select_queue(dev, skb, sb_dev);
        else
            queue_index = netdev_pick_tx(dev, skb, sb_dev);
        if (unlikely(unsigned(queue_index) >= dev->real_num_tx_queues)) {
            pr_warn_ratelimited("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                                queue_index, int(dev->real_num_tx_queues));
            queue_index = 0;
        }
    }
    skb->queue_index = u16(queue_index);
    return netdev_get_tx_queue(dev, unsigned(queue_index));
}

// ---- taps --------------------------------------------------------------------------------------

bool dev_nit_active_rcu(const net_device *dev)
{
    return !list_empty(&dev_net(dev)->ptype_all) || !list_empty(&dev->ptype_all);
}

// The tap belongs to the packet's own sock.
static bool skb_loop_sk(packet_type *ptype, const skbuff *skb)
{
    if (!skb->sk)
        return false;
    if (ptype->owner_data == skb->sk)
        return true;
    return ptype->same_owner && ptype->same_owner(ptype, skb->sk);
}

void dev_queue_xmit_nit(skbuff *skb, net_device *dev)
{
    list_head *ptype_list = &dev_net(dev)->ptype_all;
    packet_type *pt_prev = nullptr;
    skbuff *skb2 = nullptr;
    rcu_read_lock();
again:
    for (packet_type *ptype : list_entries_rcu(ptype_list, &packet_type::link)) {
        if (READ_ONCE(ptype->skip_outgoing))
            continue;
        if (skb_loop_sk(ptype, skb))
            continue;
        if (pt_prev) {
            deliver_skb(skb2, pt_prev, skb->dev);
            pt_prev = ptype;
            continue;
        }
        // The first tap: one clone for all of them.
        skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            goto out_unlock;
        skb2->timestamp = 0;
        skb2->tstamp_type = 0;
        skb_reset_mac_header(skb2);
        if (skb2->network_header < skb2->mac_header || skb_network_header(skb2) > skb2->tail) {
            printk_ratelimited(KERN_CRIT "protocol %04x is buggy, dev %s\n", unsigned(be16_to_cpu(skb2->protocol)),
                               dev->name);
            skb_reset_network_header(skb2);
        }
        skb2->transport_header = skb2->network_header;
        skb2->pkttype = PACKET_OUTGOING;
        pt_prev = ptype;
    }
    if (ptype_list == &dev_net(dev)->ptype_all) {
        ptype_list = &dev->ptype_all;
        goto again;
    }
out_unlock:
    if (pt_prev) {
        if (!skb_orphan_frags_rx(skb2, GFP_ATOMIC))
            pt_prev->rcv(skb2, skb->dev, pt_prev, skb->dev);
        else
            kfree_skb(skb2);
    }
    rcu_read_unlock();
}

// ---- handing packets to the driver -----------------------------------------------------------

netdev_tx_t netdev_start_xmit(skbuff *skb, net_device *dev, netdev_queue *txq, bool more)
{
    this_cpu_net_queues()->xmit_more = more;
    if (unlikely(!dev->ops || !dev->ops->ndo_start_xmit)) {
        // A device that cannot send: the packet is dropped, not handed back.
        kfree_skb(skb);
        return NET_XMIT_DROP;
    }
    netdev_tx_t rc = dev->ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK && !dev->lltx)
        txq->trans_start = jiffies;
    return rc;
}

static int xmit_one(skbuff *skb, net_device *dev, netdev_queue *txq, bool more)
{
    if (dev_nit_active_rcu(dev))
        dev_queue_xmit_nit(skb, dev);
    return netdev_start_xmit(skb, dev, txq, more);
}

skbuff *dev_hard_start_xmit(skbuff *first, net_device *dev, netdev_queue *txq, int *ret)
{
    skbuff *skb = first;
    int rc = NETDEV_TX_OK;
    while (skb) {
        skbuff *next = skb->next;
        skb->next = nullptr;
        rc = xmit_one(skb, dev, txq, next != nullptr);
        if (unlikely(!dev_xmit_complete(rc))) {
            skb->next = next;
            break;
        }
        skb = next;
        if (netif_tx_queue_stopped(txq) && skb) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
    *ret = rc;
    return skb;
}

// The queue's transmit lock, unless the driver locks for itself.
static void hard_tx_lock(net_device *dev, netdev_queue *txq)
{
    if (!dev->lltx) {
        spin_lock(&txq->_xmit_lock);
        txq->xmit_lock_owner = int(smp_processor_id());
    }
}
static void hard_tx_unlock(net_device *dev, netdev_queue *txq)
{
    if (!dev->lltx) {
        txq->xmit_lock_owner = -1;
        spin_unlock(&txq->_xmit_lock);
    }
}

// ---- the qdisc road ----------------------------------------------------------------------------

static int __dev_xmit_skb(skbuff *skb, qdisc *q, net_device *dev, netdev_queue *txq)
{
    skbuff *to_free = nullptr, *to_free2 = nullptr;
    int rc;
    tcf_set_drop_reason(skb, QDISC_DROP_GENERIC);

    if (q->flags & TCQ_F_NOLOCK) {
        if ((q->flags & TCQ_F_CAN_BYPASS) && qdisc_is_empty(q) && qdisc_run_begin(q)) {
            if (unlikely(!qdisc_is_empty(q))) {
                // Packets arrived meanwhile: this one waits behind them.
                rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
                __qdisc_run(q);
                to_free2 = qdisc_run_end(q);
                goto free_skbs;
            }
            qdisc_bstats_cpu_update(q, skb);
            if (sch_direct_xmit(skb, q, dev, txq, nullptr, true) && !qdisc_is_empty(q))
                __qdisc_run(q);
            to_free2 = qdisc_run_end(q);
            rc = NET_XMIT_SUCCESS;
            goto free_skbs;
        }
        rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
        to_free2 = qdisc_run(q);
        goto free_skbs;
    }

    {
        // Locked kinds: senders push on the defer list; the one that found it empty drains it.
        skbuff *first = READ_ONCE(q->defer_list);
        bool counted = false;
        do {
            if (first && !counted) {
                counted = true;
                if (atomic_inc_return(&q->defer_count) > READ_ONCE(sysctl_qdisc_max_burst)) {
                    kfree_skb_reason(skb, SKB_DROP_REASON_QDISC_BURST_DROP);
                    return NET_XMIT_DROP;
                }
            }
            skb->next = first;
        } while (!try_cmpxchg(&q->defer_list, &first, skb));
        if (first)
            return NET_XMIT_SUCCESS;

        spinlock_t *root_lock = qdisc_lock(q);
        spin_lock(root_lock);
        skbuff *list = xchg(&q->defer_list, static_cast<skbuff *>(nullptr));
        atomic_set(&q->defer_count, 0);
        // Arrival order: the list was pushed at its head.
        skbuff *ordered = nullptr;
        while (list) {
            skbuff *next = list->next;
            list->next = ordered;
            ordered = list;
            list = next;
        }
        if (unlikely(q->state & (1ul << __QDISC_STATE_DEACTIVATED))) {
            skbuff *last = ordered;
            while (last->next)
                last = last->next;
            last->next = to_free;
            to_free = ordered;
            rc = NET_XMIT_DROP;
        } else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && !ordered->next && qdisc_run_begin(q)) {
            qdisc_bstats_update(q, ordered);
            if (sch_direct_xmit(ordered, q, dev, txq, root_lock, true))
                __qdisc_run(q);
            to_free2 = qdisc_run_end(q);
            rc = NET_XMIT_SUCCESS;
        } else {
            int count = 0;
            rc = NET_XMIT_SUCCESS;
            while (ordered) {
                skbuff *next = ordered->next;
                ordered->next = nullptr;
                rc = q->enqueue(ordered, q, &to_free) & NET_XMIT_MASK;
                count++;
                ordered = next;
            }
            to_free2 = qdisc_run(q);
            if (count != 1)
                rc = NET_XMIT_SUCCESS;
        }
        spin_unlock(root_lock);
    }
free_skbs:
    __tcf_kfree_skb_list(to_free);
    __tcf_kfree_skb_list(to_free2);
    return rc;
}

// ---- the direct road -----------------------------------------------------------------------------

// Frees what is left of a failed direct transmission, each packet counted as a transmit drop.
static void dev_xmit_drop_list(net_device *dev, skbuff *skb, drop_reason reason)
{
    for (skbuff *p = skb; p; p = p->next)
        dev_core_stats_tx_dropped_inc(dev);
    kfree_skb_list_reason(skb, reason);
}

// A packet handed to a queue whose driver this processor is running already came back to it
// through its own transmission: a loop.
static bool dev_xmit_in_own_driver(const netdev_queue *txq)
{
    return READ_ONCE(txq->xmit_lock_owner) == int(smp_processor_id());
}

static void dev_xmit_dead_loop_msg(const net_device *dev)
{
    printk_ratelimited(KERN_CRIT "Dead loop on virtual device %s (net %llu), fix it urgently!\n", dev->name,
                       static_cast<unsigned long long>(dev_net(dev)->cookie));
}

static int dev_direct_road(skbuff *skb, net_device *dev, netdev_queue *txq)
{
    cpu_net_queues *sd = this_cpu_net_queues();
    // A device that is down cannot send: the sender hears so rather than of a lack of memory.
    int rc = -ENETDOWN;
    drop_reason reason = SKB_DROP_REASON_DEV_READY;
    if (dev->flags & IFF_UP) {
        // A packet sent back from inside this queue's own driver would call it inside itself.
        if (dev_xmit_in_own_driver(txq) || sd->xmit_depth > XMIT_RECURSION_LIMIT) {
            dev_xmit_dead_loop_msg(dev);
            rc = -ENETDOWN;
            reason = SKB_DROP_REASON_RECURSION_LIMIT;
            goto drop;
        }
        bool again = false;
        skb = validate_xmit_skb_list(skb, dev, &again);
        if (!skb)
            return -ENOMEM;
        hard_tx_lock(dev, txq);
        if (!netif_xmit_stopped(txq)) {
            sd->xmit_depth++;
            skb = dev_hard_start_xmit(skb, dev, txq, &rc);
            sd->xmit_depth--;
        }
        hard_tx_unlock(dev, txq);
        if (!skb)
            return rc;
        // Part of the list or the whole of it was refused: the sender is told, whether it
        // handed one packet or several.
        printk_ratelimited(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
        rc = -ENETDOWN;
        reason = SKB_DROP_REASON_RECURSION_LIMIT;
    }
drop:
    dev_xmit_drop_list(dev, skb, reason);
    return rc;
}

// ---- the entry -------------------------------------------------------------------------------------

int __dev_queue_xmit(skbuff *skb, net_device *sb_dev)
{
    net_device *dev = skb->dev;
    skb_reset_mac_header(skb);
    if (unlikely(skb_shinfo(skb)->txflags & (SKBTX_SCHED_TSTAMP | SKBTX_BPF)))
        __skb_tstamp_tx(skb, nullptr, nullptr, skb->sk, SCM_TSTAMP_SCHED);
    int rc = qdisc_pkt_len_segs_init(skb);
    if (rc)
        return rc;

    local_bh_disable();
    if (dev->private_flags & IFF_XMIT_DST_RELEASE)
        skb_dst_drop(skb);
    else
        skb_dst_force(skb);

    netdev_queue *txq = netdev_core_pick_tx(dev, skb, sb_dev);
    qdisc *q = READ_ONCE(txq->cur_qdisc);
    // A packet that comes back to the queue it is being sent from is dropped: the queue would
    // take it and hand it to the same driver again once that returns, and the driver would send
    // it back once more, without end.
    if (!q->enqueue) {
        rc = dev_direct_road(skb, dev, txq);
    } else if (unlikely(dev_xmit_in_own_driver(txq))) {
        dev_xmit_dead_loop_msg(dev);
        dev_xmit_drop_list(dev, skb, SKB_DROP_REASON_RECURSION_LIMIT);
        rc = -ENETDOWN;
    } else {
        rc = __dev_xmit_skb(skb, q, dev, txq);
    }
    local_bh_enable();
    return rc;
}

int __dev_direct_xmit(skbuff *skb, u16 queue_id)
{
    net_device *dev = skb->dev;
    if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
        goto drop;
    {
        skbuff *orig = skb;
        bool again = false;
        skb = validate_xmit_skb_list(skb, dev, &again);
        if (skb != orig)
            goto drop;
    }
    {
        skb->queue_index = queue_id;
        netdev_queue *txq = netdev_get_tx_queue(dev, queue_id);
        cpu_net_queues *sd = this_cpu_net_queues();
        int ret = NETDEV_TX_BUSY;
        local_bh_disable();
        sd->xmit_depth++;
        hard_tx_lock(dev, txq);
        if (!netif_xmit_frozen_or_drv_stopped(txq))
            ret = netdev_start_xmit(skb, dev, txq, false);
        hard_tx_unlock(dev, txq);
        sd->xmit_depth--;
        local_bh_enable();
        return ret;
    }
drop:
    dev_core_stats_tx_dropped_inc(dev);
    kfree_skb_list(skb);
    return NET_XMIT_DROP;
}

// The packet keeps its link header at data as the receive path's mac header; data moves to
// the network header.  It is marked looped back, a checksum never computed counts as checked
// (the bytes did not leave memory), and the route is made counted so it outlives the sender's
// read-side section.
int dev_loopback_xmit(net *, sock *, skbuff *skb)
{
    skb_reset_mac_header(skb);
    skb_pull(skb, skb_network_offset(skb));
    skb->pkttype = PACKET_LOOPBACK;
    if (skb->ip_summed == CHECKSUM_NONE)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb_dst_force(skb);
    netif_rx(skb);
    return 0;
}

// ---- queue scheduling --------------------------------------------------------------------------

void __netif_schedule(qdisc *q)
{
    // A sender holding packets on the defer list runs the qdisc itself.
    if (READ_ONCE(q->defer_list))
        return;
    if (q->state & (1ul << __QDISC_STATE_SCHED))
        return;
    unsigned long flags;
    local_irq_save(flags);
    q->state |= 1ul << __QDISC_STATE_SCHED;
    cpu_net_queues *sd = this_cpu_net_queues();
    q->next_sched = nullptr;
    if (sd->tx_sched_tail)
        *sd->tx_sched_tail = q;
    else
        sd->tx_sched_list = q;
    sd->tx_sched_tail = &q->next_sched;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void netif_schedule_queue(netdev_queue *txq)
{
    rcu_read_lock();
    if (!netif_xmit_stopped(txq))
        __netif_schedule(READ_ONCE(txq->cur_qdisc));
    rcu_read_unlock();
}

void netif_tx_wake_queue(netdev_queue *txq)
{
    bool was = txq->state & (1ul << __QUEUE_STATE_DRV_XOFF);
    txq->state &= ~(1ul << __QUEUE_STATE_DRV_XOFF);
    if (was) {
        rcu_read_lock();
        __netif_schedule(READ_ONCE(txq->cur_qdisc));
        rcu_read_unlock();
    }
}

void netif_tx_stop_all_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = netdev_get_tx_queue(dev, i);
        txq->trans_start = jiffies;
        netif_tx_stop_queue(txq);
    }
}

// ---- freeing from any context --------------------------------------------------------------------

// Where the transmit softirq finds the reason of a packet freed from interrupt context.
struct dev_kfree_skb_cb {
    drop_reason reason;
};
static dev_kfree_skb_cb *get_kfree_skb_cb(const skbuff *skb)
{
    return reinterpret_cast<dev_kfree_skb_cb *>(const_cast<char *>(skb->cb));
}

void dev_kfree_skb_irq_reason(skbuff *skb, u32 reason)
{
    if (unlikely(!skb))
        return;
    if (refcount_read(&skb->users) == 1)
        refcount_set(&skb->users, 0);
    else if (!refcount_dec_and_test(&skb->users))
        return;
    get_kfree_skb_cb(skb)->reason = reason;
    unsigned long flags;
    local_irq_save(flags);
    cpu_net_queues *sd = this_cpu_net_queues();
    skb->next = sd->tx_free_list;
    sd->tx_free_list = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void dev_kfree_skb_any_reason(skbuff *skb, u32 reason)
{
    if (in_hardirq() || irqs_disabled())
        dev_kfree_skb_irq_reason(skb, reason);
    else
        kfree_skb_reason(skb, reason);
}

void net_tx_action()
{
    cpu_net_queues *sd = this_cpu_net_queues();
    if (sd->tx_free_list) {
        local_irq_disable();
        skbuff *clist = sd->tx_free_list;
        sd->tx_free_list = nullptr;
        local_irq_enable();
        while (clist) {
            skbuff *skb = clist;
            clist = clist->next;
            WARN_ON(refcount_read(&skb->users));
            if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
                __kfree_skb(skb);
            else
                __napi_kfree_skb(skb, get_kfree_skb_cb(skb)->reason);
        }
    }
    if (sd->tx_sched_list) {
        local_irq_disable();
        qdisc *head = sd->tx_sched_list;
        sd->tx_sched_list = nullptr;
        sd->tx_sched_tail = nullptr;
        local_irq_enable();
        rcu_read_lock();
        while (head) {
            qdisc *q = head;
            head = head->next_sched;
            q->next_sched = nullptr;
            skbuff *to_free;
            if (q->flags & TCQ_F_NOLOCK) {
                if (q->state & (1ul << __QDISC_STATE_DEACTIVATED)) {
                    q->state &= ~(1ul << __QDISC_STATE_SCHED);
                    continue;
                }
                q->state &= ~(1ul << __QDISC_STATE_SCHED);
                to_free = qdisc_run(q);
            } else {
                spinlock_t *root_lock = qdisc_lock(q);
                spin_lock(root_lock);
                q->state &= ~(1ul << __QDISC_STATE_SCHED);
                to_free = qdisc_run(q);
                spin_unlock(root_lock);
            }
            __tcf_kfree_skb_list(to_free);
        }
        rcu_read_unlock();
    }
}

// ---- queue counts and length -----------------------------------------------------------------------

int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED && dev->reg_state != NETREG_UNREGISTERING) {
        dev->real_num_tx_queues = txq;
        return 0;
    }
    ASSERT_RTNL();
    // net sysfs: the queue objects follow the count.
    int rc = netdev_queue_update_kobjects(dev, dev->real_num_tx_queues, txq);
    if (rc)
        return rc;
    bool disabling = txq < dev->real_num_tx_queues;
    if (dev->num_tc) {
        if (dev->tc_to_txq[0].offset + dev->tc_to_txq[0].count > txq) {
            pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification "
                    "disabled!\n");
            dev->num_tc = 0;
        } else {
            for (int i = 1; i < int(TC_BITMASK + 1); i++) {
                int tc = dev->prio_tc_map[i];
                const netdev_tc_txq *t = &dev->tc_to_txq[tc];
                if (unsigned(t->offset) + t->count > txq) {
                    pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. "
                            "Setting map to 0\n",
                            i, tc);
                    dev->prio_tc_map[i] = 0;
                }
            }
        }
    }
    dev_qdisc_change_real_num_tx(dev, txq);
    dev->real_num_tx_queues = txq;
    if (disabling) {
        synchronize_net();
        for (unsigned int i = txq; i < dev->num_tx_queues; i++) {
            qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
            if (!q)
                continue;
            if (q->flags & TCQ_F_NOLOCK) {
                qdisc_reset(q);
                q->state &= ~(1ul << __QDISC_STATE_MISSED | 1ul << __QDISC_STATE_DRAINING);
            } else {
                spin_lock_bh(qdisc_lock(q));
                qdisc_reset(q);
                spin_unlock_bh(qdisc_lock(q));
            }
        }
    }
    return 0;
}

int netif_change_tx_queue_len(net_device *dev, unsigned long new_len)
{
    unsigned int orig_len = dev->tx_queue_len;
    if (new_len != unsigned(new_len))
        return -ERANGE;
    if (new_len == orig_len)
        return 0;
    WRITE_ONCE(dev->tx_queue_len, unsigned(new_len));
    int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
    if (!res)
        res = dev_qdisc_change_tx_queue_len(dev);
    if (res) {
        netdev_err(dev, "refused to change device tx_queue_len\n");
        WRITE_ONCE(dev->tx_queue_len, orig_len);
    }
    return res;
}

// ---- stacked devices ---------------------------------------------------------------------------

net_device *netdev_get_xmit_slave(net_device *dev, skbuff *skb, bool all_slaves)
{
    if (!dev->ops || !dev->ops->ndo_get_xmit_slave)
        return nullptr;
    return dev->ops->ndo_get_xmit_slave(dev, skb, all_slaves);
}

void dev_change_rx_flags(net_device *dev, int flags)
{
    if (dev->ops && dev->ops->ndo_change_rx_flags)
        dev->ops->ndo_change_rx_flags(dev, flags);
}

int dev_fill_forward_path(const net_device *dev, const u8 *daddr, net_device_path_stack *stack)
{
    net_device_path_ctx ctx = {.dev = dev, .daddr = {}, .num_vlans = 0};
    memcpy(ctx.daddr, daddr, sizeof(ctx.daddr));
    stack->num_paths = 0;
    while (ctx.dev && ctx.dev->ops && ctx.dev->ops->ndo_fill_forward_path) {
        const net_device *last_dev = ctx.dev;
        if (stack->num_paths >= NET_DEVICE_PATH_STACK_MAX)
            return -1;
        net_device_path *path = &stack->path[stack->num_paths++];
        memset(path, 0, sizeof(*path));
        int ret = ctx.dev->ops->ndo_fill_forward_path(&ctx, path);
        if (ret < 0)
            return -1;
        if (WARN_ON_ONCE(last_dev == ctx.dev))
            return -1;
    }
    if (!ctx.dev)
        return 0;
    if (stack->num_paths >= NET_DEVICE_PATH_STACK_MAX)
        return -1;
    net_device_path *path = &stack->path[stack->num_paths++];
    memset(path, 0, sizeof(*path));
    path->type = DEV_PATH_ETHERNET;
    path->dev = ctx.dev;
    return 0;
}

} // namespace vorel

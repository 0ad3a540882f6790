// The default queueing disciplines and the transmit run loop.  Every transmit queue points at a
// current qdisc (the built-in "noop" while the device is not active) and a configured one that
// activation makes current.  The run loop dequeues chains of packets and hands them to the driver
// under the queue's transmit lock; what the driver refuses goes on the requeue list, which is
// served before anything else.  "pfifo_fast" keeps three bands of bounded rings and runs without
// a root lock; "noqueue" sends directly; "noop" drops.  The watchdog reports a queue the driver
// left stopped for longer than the device's time-out.
#include <uapi/vorel/if_arp.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gso.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/pkt_sched.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/sch_mq.h> // (multiqueue root)
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/smp.h>

namespace vorel {

constexpr int TCA_OPTIONS = 2;
// All low bits are set, so the value also serves as the mask that turns a packet priority into an
// index of the 16-entry band table.
constexpr unsigned int TC_PRIO_MAX = 15;

// ---- statistics helpers ------------------------------------------------------------------------

static void qdisc_qstats_add(qdisc *q, const skbuff *skb, int sign)
{
    // The sign is applied by unsigned wrap-around. With sign -1 the factor is 0xffffffff, so a
    // backlog of 1500 and a packet of 500 give 1000 modulo 2^32.
    gnet_stats_queue *qs = qdisc_queue_stats(q);
    qs->backlog += u32(sign) * qdisc_pkt_len(skb);
    // The queue length has two homes: the per-processor statistics for a qdisc with that flag, and
    // its own list head otherwise. Both signs must use the same one, or the count drifts.
    if (q->flags & TCQ_F_CPUSTATS)
        qs->qlen += u32(sign);
    else
        q->q.qlen += u32(sign);
}

// ---- run state ---------------------------------------------------------------------------------

bool qdisc_run_begin(qdisc *q)
{
    // The two kinds of qdisc mark a run differently. Only the lockless kind remembers a refused
    // attempt, as MISSED, which qdisc_run_end turns into another run.
    if (q->flags & TCQ_F_NOLOCK) {
        // One processor: the run lock is only ever held by an outer level of this context (a
        // driver that transmits on the device it is sending for); that run is asked to go on.
        if (q->seqlock_held) {
            q->state |= 1ul << __QDISC_STATE_MISSED;
            return false;
        }
        q->seqlock_held = true;
        return true;
    }
    if (q->running)
        return false;
    // This plain flag relies on the caller holding the root lock, which sch_direct_xmit drops
    // during transmission; the flag keeps a second run out during that gap.
    q->running = true;
    return true;
}

// Ends a run started by qdisc_run_begin. The returned chain, possibly null, belongs to the caller,
// who has to free it.
skbuff *qdisc_run_end(qdisc *q)
{
    if (q->flags & TCQ_F_NOLOCK) {
        // The mark is dropped before MISSED is tested, so that the run scheduled below can enter
        // the qdisc.
        q->seqlock_held = false;
        if (unlikely(q->state & (1ul << __QDISC_STATE_MISSED)))
            __netif_schedule(q);
        return nullptr;
    }
    skbuff *to_free = nullptr;
    if (q->flags & TCQ_F_DEQUEUE_DROPS) {
        // The list is detached while the run is still marked, so the next run starts with an empty
        // one and no packet is handed out twice.
        to_free = q->to_free;
        q->to_free = nullptr;
    }
    q->running = false;
    return to_free;
}

// Null means either that nothing is left to free or that the run was refused because another one
// is under way; callers cannot tell the two apart.
skbuff *qdisc_run(qdisc *q)
{
    if (!qdisc_run_begin(q))
        return nullptr;
    __qdisc_run(q);
    return qdisc_run_end(q);
}

// Called when a stopped or frozen queue halts a run. MISSED is cleared so that the end of the run
// does not reschedule in vain against a queue that cannot send.
void qdisc_maybe_clear_missed(qdisc *q, const netdev_queue *txq)
{
    // Clearing comes before the second look at the queue. If the queue was woken in between, the
    // look finds it running and sets MISSED again, so the wake-up is not lost; otherwise DRAINING
    // records that packets may remain.
    q->state &= ~(1ul << __QDISC_STATE_MISSED);
    if (!netif_xmit_frozen_or_stopped(txq))
        q->state |= 1ul << __QDISC_STATE_MISSED;
    else
        q->state |= 1ul << __QDISC_STATE_DRAINING;
}

// Frees a chain linked through next, such as the to_free lists filled by the enqueue functions; a
// null chain is accepted.
void __tcf_kfree_skb_list(skbuff *skb)
{
    while (skb) {
        // The link is read first because the packet no longer exists after it is freed.
        skbuff *next = skb->next;
        drop_reason reason = qdisc_skb_cb_of(skb)->drop_reason_code;
        // Codes from 0x30000 to 0x3ffff are reported under the one general qdisc reason; others
        // pass through unchanged.
        if (reason >= 0x30000 && reason <= 0x3ffff)
            reason = SKB_DROP_REASON_QDISC_DROP;
        skb->next = nullptr;
        kfree_skb_reason(skb, reason);
        skb = next;
    }
}

// ---- the run loop ----------------------------------------------------------------------------------

static netdev_queue *skb_get_tx_queue(net_device *dev, const skbuff *skb)
{
    return netdev_get_tx_queue(dev, skb->queue_index);
}

// Takes back a chain the driver did not accept. Each packet is counted into backlog and length
// again, since dequeuing it had taken it out of both.
static void dev_requeue_skb(skbuff *skb, qdisc *q)
{
    while (skb) {
        skbuff *next = skb->next;
        skb->next = nullptr;
        __skb_queue_tail(&q->gso_skb, skb);
        qdisc_queue_stats(q)->requeues++;
        qdisc_qstats_add(q, skb, 1);
        skb = next;
    }
    // A lockless qdisc is still inside its run here, so the flag is enough: qdisc_run_end sees it
    // and schedules. The other kind has no such check at its end and must be scheduled at once.
    if (q->flags & TCQ_F_NOLOCK)
        q->state |= 1ul << __QDISC_STATE_MISSED;
    else
        __netif_schedule(q);
}

static void qdisc_enqueue_skb_bad_txq(qdisc *q, skbuff *skb)
{
    // The packet left the statistics when the discipline dequeued it, so it is added back while it
    // waits here; dequeue_skb subtracts it again.
    __skb_queue_tail(&q->skb_bad_txq, skb);
    qdisc_qstats_add(q, skb, 1);
}

// Appends up to 8 more packets for the first one's queue; one for another queue waits on the
// bad-queue list.
static void try_bulk_dequeue_skb_slow(qdisc *q, skbuff *skb, int *packets)
{
    // The whole chain goes to the driver under one queue's transmit lock, so every packet in it
    // must have the same mapping as the first.
    u16 mapping = skb->queue_index;
    skbuff *tail = skb;
    int cnt = 0;
    do {
        skbuff *nskb = q->dequeue(q);
        if (!nskb)
            break;
        if (unlikely(nskb->queue_index != mapping)) {
            qdisc_enqueue_skb_bad_txq(q, nskb);
            break;
        }
        tail->next = nskb;
        // The count rises only for appended packets. Eight successful rounds on top of the first
        // packet leave *packets at 9, while an empty discipline leaves it at 1.
        tail = nskb;
    } while (++cnt < 8);
    (*packets) += cnt;
    // A dequeued packet may carry an old link, and the driver path follows next, so the chain must
    // be closed explicitly.
    tail->next = nullptr;
}

// Appends packets while the queue's byte limit has room, at most budget more.
static void try_bulk_dequeue_skb(qdisc *q, skbuff *skb, const netdev_queue *txq, int *packets, int budget)
{
    // The first packet is charged before any other is taken. With 3000 bytes available and packets
    // of 1500, 1500 remain, one more is appended, and the loop ends at 0. The last packet may
    // overshoot the limit, because the test precedes its dequeue.
    int bytelimit = dql_avail(&txq->dql) - int(skb->len);
    int cnt = 0;
    while (bytelimit > 0) {
        skbuff *nskb = q->dequeue(q);
        if (!nskb)
            break;
        bytelimit -= int(nskb->len);
        skb->next = nskb;
        skb = nskb;
        if (++cnt >= budget)
            break;
    }
    (*packets) += cnt;
    // Here skb is the last packet appended, or still the first if none was, so this closes the
    // chain in both cases.
    skb->next = nullptr;
}

// Picks the next work in a fixed order: requeued packets, then the one parked for another queue,
// then the discipline itself. Null ends the run, either because nothing is queued or because the
// target queue cannot send. On success, packets holds the length of the chain.
static skbuff *dequeue_skb(qdisc *q, bool *validate, int *packets, int budget)
{
    net_device *dev = qdisc_dev(q);
    skbuff *skb;
    *packets = 1;
    if (unlikely(!skb_queue_empty(&q->gso_skb))) {
        // The packet is only peeked at until its queue is known to accept it. Requeued packets
        // have been through validation already, so validate is false and they go out one at a
        // time.
        skb = skb_peek(&q->gso_skb);
        *validate = false;
        netdev_queue *txq = skb_get_tx_queue(dev, skb);
        if (!netif_xmit_frozen_or_stopped(txq)) {
            __skb_unlink(skb, &q->gso_skb);
            qdisc_qstats_add(q, skb, -1);
            return skb;
        }
        qdisc_maybe_clear_missed(q, txq);
        return nullptr;
    }
    *validate = true;
    // Tested before anything is dequeued: with a single transmit queue the answer holds for every
    // packet, and the discipline keeps its packets and its freedom to order them.
    if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue)) {
        qdisc_maybe_clear_missed(q, q->dev_queue);
        return nullptr;
    }
    if (unlikely(!skb_queue_empty(&q->skb_bad_txq))) {
        skb = skb_peek(&q->skb_bad_txq);
        netdev_queue *txq = skb_get_tx_queue(dev, skb);
        if (netif_xmit_frozen_or_stopped(txq)) {
            qdisc_maybe_clear_missed(q, txq);
            return nullptr;
        }
        // A parked packet has not been validated yet, so it continues through the same bulk step
        // as a fresh one and may head a new chain.
        __skb_unlink(skb, &q->skb_bad_txq);
        qdisc_qstats_add(q, skb, -1);
    } else {
        skb = q->dequeue(q);
        if (!skb)
            return nullptr;
    }
    // Byte-limited bulking needs all packets to share one queue, which this flag promises; without
    // it the slow variant compares mappings packet by packet.
    if (q->flags & TCQ_F_ONETXQUEUE)
        try_bulk_dequeue_skb(q, skb, q->dev_queue, packets, budget);
    else
        try_bulk_dequeue_skb_slow(q, skb, packets);
    return skb;
}

// Hands a chain to the driver. True means the caller may go on dequeuing; false means the
// remainder was requeued and the run should stop. A non-null root_lock must be held on entry, is
// released during validation and transmission, and is held again on every return.
bool sch_direct_xmit(skbuff *skb, qdisc *q, net_device *dev, netdev_queue *txq, spinlock_t *root_lock,
                     bool validate)
{
    // Busy is the starting value so that a stopped or frozen queue, where the driver is never
    // called, ends in the requeue path below.
    int ret = NETDEV_TX_BUSY;
    if (root_lock)
        spin_unlock(root_lock);
    if (validate) {
        bool again = false;
        skb = validate_xmit_skb_list(skb, dev, &again);
    }
    if (unlikely(!skb)) {
        // Validation may consume the whole chain. The root lock is still taken back, since the
        // caller expects it, and true lets the run continue with the next packet.
        if (root_lock)
            spin_lock(root_lock);
        return true;
    }
    // A driver that locks for itself takes no queue lock, but this processor is still recorded
    // as the one running it: a packet it sends back to this queue from inside its transmit
    // is then seen as a dead loop, as with a locked queue, rather than queued and handed to
    // the same driver again without end.
    int prev_owner = txq->xmit_lock_owner;
    // The queue state is read only after the lock is taken, because netif_freeze_queues sets the
    // frozen bit under the same lock.
    if (!dev->lltx)
        spin_lock(&txq->_xmit_lock);
    txq->xmit_lock_owner = int(smp_processor_id());
    if (!netif_xmit_frozen_or_stopped(txq))
        skb = dev_hard_start_xmit(skb, dev, txq, &ret);
    else
        qdisc_maybe_clear_missed(q, txq);
    if (!dev->lltx) {
        txq->xmit_lock_owner = -1;
        spin_unlock(&txq->_xmit_lock);
    } else {
        // The former owner is restored rather than -1, because without a lock this call may be
        // nested in an outer transmit on the same queue, which must stay recorded.
        txq->xmit_lock_owner = prev_owner;
    }
    if (root_lock)
        spin_lock(root_lock);
    if (dev_xmit_complete(ret))
        return true;
    // Any incomplete result other than busy is unexpected from a driver. It is logged, yet the
    // packets are kept and requeued in the same way.
    if (unlikely(ret != NETDEV_TX_BUSY))
        printk_ratelimited(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, int(qdisc_qlen_sum(q)));
    // The driver call returned the part of the chain it did not take, so only that part goes back.
    dev_requeue_skb(skb, q);
    return false;
}

// Must be entered between qdisc_run_begin and qdisc_run_end. A qdisc without the lockless flag
// also needs its root lock held, as sch_direct_xmit releases and retakes it.
void __qdisc_run(qdisc *q)
{
    int quota = READ_ONCE(dev_tx_weight);
    for (;;) {
        bool validate;
        int packets;
        skbuff *skb = dequeue_skb(q, &validate, &packets, quota);
        if (!skb)
            return;
        net_device *dev = qdisc_dev(q);
        spinlock_t *root_lock = (q->flags & TCQ_F_NOLOCK) ? nullptr : qdisc_lock(q);
        // No rescheduling is needed here, since dev_requeue_skb has already arranged the next
        // attempt.
        if (!sch_direct_xmit(skb, q, dev, skb_get_tx_queue(dev, skb), root_lock, validate))
            return;
        // The quota counts packets, not chains, and may go below zero. Starting at 10 with chains
        // of 9, it goes to 1 and then to -8, where the run stops.
        quota -= packets;
        if (quota <= 0) {
            // Work may remain when the quota is spent, so a later run is requested instead of
            // holding the processor; the flag or the direct schedule is chosen as in
            // dev_requeue_skb.
            if (q->flags & TCQ_F_NOLOCK)
                q->state |= 1ul << __QDISC_STATE_MISSED;
            else
                __netif_schedule(q);
            return;
        }
    }
}

// ---- "noop" and "noqueue" --------------------------------------------------------------------------

static int noop_enqueue(skbuff *skb, qdisc *, skbuff **to_free)
{
    // A packet may arrive without a device, in which case there is no counter to raise.
    if (skb->dev)
        dev_core_stats_tx_dropped_inc(skb->dev);
    // The packet is pushed onto the caller's list, not freed here, so the caller can free it once
    // its locks are released.
    skb->next = *to_free;
    *to_free = skb;
    return NET_XMIT_CN;
}

static skbuff *noop_dequeue(qdisc *) { return nullptr; }

constinit const qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .priv_size = 0,
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

extern netdev_queue noop_netdev_queue;
// One static instance shared by all devices and queues. The built-in flag makes the release
// functions skip it, and the state changes of activation and deactivation leave it alone. It and
// the queue below point at each other, hence the forward declaration.
constinit qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
    .refcnt = REFCOUNT_INIT(1),
};
constinit netdev_queue noop_netdev_queue = {
    .xmit_lock_owner = -1,
    .cur_qdisc = &noop_qdisc,
    .qdisc_sleeping = &noop_qdisc,
};

static int noqueue_init(qdisc *q, nlattr *, netlink_extack *)
{
    // No enqueue: the transmit entry sends directly.
    q->enqueue = nullptr;
    return 0;
}

// The enqueue entry here is only what qdisc_alloc copies at first; init then clears it in the
// instance, and the null pointer is what marks a qdisc without a queue.
constinit const qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .priv_size = 0,
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
    .init = noqueue_init,
};

// ---- "pfifo_fast" ------------------------------------------------------------------------------------

constinit const u8 sch_default_prio2band[TC_PRIO_MAX + 1] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

constexpr int PFIFO_FAST_BANDS = 3;
constexpr unsigned int PFIFO_RING_MAX = 1048576;

// A bounded ring of packet pointers: a full slot holds a packet; the consumer clears the slots
// it took in batches.
struct skb_ring {
    // Zero, as in a freshly zeroed private area, marks a ring without slots: producing fails and
    // peeking finds nothing.
    int size;
    // Next slot to fill. It is never compared with the consumer's indexes; a non-null slot alone
    // tells that the ring is full.
    int producer;
    // Next slot to take from.
    int consumer_head;
    // First slot that was taken but not yet cleared. Slots from here up to consumer_head hold
    // stale pointers and still look full to the producer.
    int consumer_tail;
    int batch;
    skbuff **queue;
    // Producers and consumers use separate locks, so an enqueue does not wait for a dequeue.
    // Resizing takes both, the producer's first.
    spinlock_t producer_lock;
    spinlock_t consumer_lock;
};

struct pfifo_fast_priv {
    skb_ring q[PFIFO_FAST_BANDS];
};

// Small rings clear each slot at once, because with 16 of them held back, a ring of fewer than 32
// would lose more than half its room.
static int ring_batch(int size) { return size >= 32 ? 16 : 1; }

// Requires producer_lock. The full test can refuse a packet while up to batch - 1 slots have been
// consumed but not cleared.
static int ring_produce(skb_ring *r, skbuff *skb)
{
    if (unlikely(!r->size) || r->queue[r->producer])
        return -ENOSPC;
    WRITE_ONCE(r->queue[r->producer], skb);
    if (unlikely(++r->producer >= r->size))
        r->producer = 0;
    return 0;
}

static skbuff *ring_peek(const skb_ring *r) { return r->size ? READ_ONCE(r->queue[r->consumer_head]) : nullptr; }

// Requires consumer_lock, or exclusive use of the ring. In a ring of 32 the first 15 packets free
// no slot; taking the sixteenth clears slots 15 down to 0.
static skbuff *ring_consume(skb_ring *r)
{
    skbuff *skb = ring_peek(r);
    if (!skb)
        return nullptr;
    int head = r->consumer_head++;
    (void)head;
    if (unlikely(r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size)) {
        // Cleared from the last taken slot back, so the producer never sees a free slot ahead
        // of a full one.
        for (int i = r->consumer_head - 1; i >= r->consumer_tail; i--)
            WRITE_ONCE(r->queue[i], static_cast<skbuff *>(nullptr));
        r->consumer_tail = r->consumer_head;
    }
    // Reaching the end always triggers the clearing above as well, so after the wrap no stale
    // pointer is left for the consumer to take a second time.
    if (unlikely(r->consumer_head >= r->size)) {
        r->consumer_head = 0;
        r->consumer_tail = 0;
    }
    return skb;
}

static skbuff **ring_alloc_slots(unsigned int size)
{
    // The bound also keeps the size within int, the type of the ring's indexes. The slots must
    // start zeroed because null means free.
    if (size > PFIFO_RING_MAX)
        return nullptr;
    return static_cast<skbuff **>(kvmalloc(size_t(size) * sizeof(skbuff *), GFP_KERNEL | __GFP_ZERO));
}

static pfifo_fast_priv *pfifo_priv(qdisc *q) { return static_cast<pfifo_fast_priv *>(qdisc_priv(q)); }

static int pfifo_fast_enqueue(skbuff *skb, qdisc *q, skbuff **to_free)
{
    // Only the low four bits of the priority count: priority 22 gives index 6 and band 0, while
    // priority 0 gives band 1. Lower bands are served first.
    int band = sch_default_prio2band[skb->priority & TC_PRIO_MAX];
    skb_ring *r = &pfifo_priv(q)->q[band];
    // The length is read before the packet enters the ring; from then on a consumer may take and
    // free it at any moment.
    unsigned int pkt_len = qdisc_pkt_len(skb);
    spin_lock(&r->producer_lock);
    int err = ring_produce(r, skb);
    spin_unlock(&r->producer_lock);
    if (unlikely(err)) {
        tcf_set_drop_reason(skb, QDISC_DROP_OVERLIMIT);
        // A full band drops the new packet, not an old one. It was never counted as queued, so
        // only the drop counter changes.
        skb->next = *to_free;
        *to_free = skb;
        q->cpu_qstats->drops++;
        return NET_XMIT_DROP;
    }
    q->cpu_qstats->backlog += pkt_len;
    q->cpu_qstats->qlen++;
    return NET_XMIT_SUCCESS;
}

static skbuff *pfifo_fast_dequeue(qdisc *q)
{
    pfifo_fast_priv *priv = pfifo_priv(q);
    // One extra scan is allowed, so the loop ends even if the flags are set again.
    bool need_retry = true;
    for (;;) {
        skbuff *skb = nullptr;
        // Strict priority: the scan restarts at band 0 for every packet, so band 2 is served only
        // when bands 0 and 1 are empty.
        for (int band = 0; band < PFIFO_FAST_BANDS && !skb; band++) {
            skb_ring *r = &priv->q[band];
            spin_lock(&r->consumer_lock);
            skb = ring_consume(r);
            spin_unlock(&r->consumer_lock);
        }
        if (likely(skb)) {
            q->cpu_qstats->backlog -= qdisc_pkt_len(skb);
            qdisc_bstats_cpu_update(q, skb);
            q->cpu_qstats->qlen--;
            return skb;
        }
        if (need_retry && (q->state & (1ul << __QDISC_STATE_MISSED | 1ul << __QDISC_STATE_DRAINING))) {
            // The flags are cleared before the bands are scanned again. A packet added earlier is
            // found by that scan, and one added later can set MISSED anew, so neither is left
            // without a run.
            q->state &= ~(1ul << __QDISC_STATE_MISSED | 1ul << __QDISC_STATE_DRAINING);
            need_retry = false;
            continue;
        }
        return nullptr;
    }
}

// Takes no lock and removes nothing; the ring still owns the packet returned.
static skbuff *pfifo_fast_peek(qdisc *q)
{
    pfifo_fast_priv *priv = pfifo_priv(q);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        if (skbuff *skb = ring_peek(&priv->q[band]))
            return skb;
    return nullptr;
}

// Takes no ring lock, so producers and consumers must already be kept away, as deactivation does
// before it resets.
static void pfifo_fast_reset(qdisc *q)
{
    pfifo_fast_priv *priv = pfifo_priv(q);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        skb_ring *r = &priv->q[band];
        // Bands without slots occur when init failed part way and the new qdisc is being
        // destroyed.
        if (!r->queue)
            continue;
        while (skbuff *skb = ring_consume(r)) {
            skb->next = nullptr;
            rtnl_kfree_skbs(skb, skb);
        }
    }
    q->cpu_qstats->qlen = 0;
    q->cpu_qstats->backlog = 0;
}

static int pfifo_fast_init(qdisc *q, nlattr *, netlink_extack *)
{
    unsigned int qlen = qdisc_dev(q)->tx_queue_len;
    // A device with a zero queue length cannot use this discipline: no slot could hold a packet.
    if (!qlen)
        return -EINVAL;
    if (qlen > PFIFO_RING_MAX)
        return -ENOMEM;
    pfifo_fast_priv *priv = pfifo_priv(q);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        skb_ring *r = &priv->q[band];
        // Every band gets the full length, so a tx_queue_len of 1000 allows up to 3000 queued
        // packets in all.
        r->queue = ring_alloc_slots(qlen);
        // Bands already set up are not freed here. qdisc_create_dflt drops its reference on
        // failure, and the destroy function frees them; the untouched bands are null from the
        // zeroed allocation.
        if (!r->queue)
            return -ENOMEM;
        r->size = int(qlen);
        r->batch = ring_batch(r->size);
        spin_lock_init(&r->producer_lock);
        spin_lock_init(&r->consumer_lock);
    }
    q->flags |= TCQ_F_CAN_BYPASS;
    return 0;
}

static void pfifo_fast_destroy(qdisc *q)
{
    pfifo_fast_priv *priv = pfifo_priv(q);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        kvfree(priv->q[band].queue);
        priv->q[band].queue = nullptr;
    }
}

// Replaces the slots of every band and keeps the oldest packets that fit. A new length of zero
// fails with -ENOMEM.
static int pfifo_fast_change_tx_queue_len(qdisc *q, unsigned int new_len)
{
    pfifo_fast_priv *priv = pfifo_priv(q);
    // All arrays are allocated before any ring is touched, so a failed allocation leaves the qdisc
    // exactly as it was.
    skbuff **slots[PFIFO_FAST_BANDS] = {};
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        slots[band] = new_len ? ring_alloc_slots(new_len) : nullptr;
        if (!slots[band]) {
            for (int i = 0; i < band; i++)
                kvfree(slots[i]);
            return -ENOMEM;
        }
    }
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        skb_ring *r = &priv->q[band];
        // Softirqs stay off while both locks are held, since the transmit softirq on this
        // processor takes the same locks.
        local_bh_disable();
        spin_lock(&r->producer_lock);
        spin_lock(&r->consumer_lock);
        skbuff **old = r->queue;
        int moved = 0;
        while (skbuff *skb = ring_consume(r)) {
            if (moved < int(new_len)) {
                slots[band][moved++] = skb;
                continue;
            }
            // Beyond the new size: dropped, and no longer counted as queued.
            q->cpu_qstats->backlog -= qdisc_pkt_len(skb);
            q->cpu_qstats->qlen--;
            q->cpu_qstats->drops++;
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        }
        r->queue = slots[band];
        r->size = int(new_len);
        // A full new ring puts the producer back at slot 0, which is occupied and so reads as
        // full. With a new length of 100, 300 queued packets give 100 moved, 200 dropped and
        // producer 0; 40 queued packets give producer 40.
        r->producer = moved >= int(new_len) ? 0 : moved;
        r->consumer_head = r->consumer_tail = 0;
        r->batch = ring_batch(r->size);
        spin_unlock(&r->consumer_lock);
        spin_unlock(&r->producer_lock);
        local_bh_enable();
        // The old array is freed after the locks are released, when the ring no longer refers to
        // it.
        kvfree(old);
    }
    return 0;
}

static int pfifo_fast_dump(qdisc *, skbuff *skb)
{
    struct {
        u32 bands;
        u8 priomap[TC_PRIO_MAX + 1];
    } opt = {u32(PFIFO_FAST_BANDS), {}};
    // The attribute is copied out as raw bytes, so its layout is fixed: 4 bytes for the band count
    // and 16 for the map, with no padding.
    static_assert(sizeof(opt) == 20);
    for (unsigned int i = 0; i <= TC_PRIO_MAX; i++)
        opt.priomap[i] = sch_default_prio2band[i];
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return int(skb->len);
}

// The per-processor statistics flag is required here, because enqueue, dequeue and reset use
// cpu_qstats without checking that it exists.
constinit const qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(pfifo_fast_priv),
    .static_flags = TCQ_F_NOLOCK | TCQ_F_CPUSTATS,
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .destroy = pfifo_fast_destroy,
    .change_tx_queue_len = pfifo_fast_change_tx_queue_len,
    .dump = pfifo_fast_dump,
};

// The pointer itself can be changed; attach_one_default_qdisc reads it each time it creates a
// default qdisc.
constinit const qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

// ---- allocation and release ----------------------------------------------------------------------

static void qdisc_init_lists(qdisc *q)
{
    skb_queue_head_init(&q->gso_skb);
    skb_queue_head_init(&q->skb_bad_txq);
    skb_queue_head_init(&q->q);
}

// Returns an error pointer on failure, never null. The caller must already hold the module
// reference for ops, and the new qdisc starts with one reference and a hold on its device.
qdisc *qdisc_alloc(netdev_queue *dev_queue, const qdisc_ops *ops, netlink_extack *extack)
{
    if (!dev_queue) {
        nl_set_err_msg(extack, "No device queue given");
        return static_cast<qdisc *>(ERR_PTR(-EINVAL));
    }
    // The header is rounded up so that the private area behind it is aligned: with an alignment of
    // 64, a header of 300 bytes would put the private area at 320.
    size_t size = ((sizeof(qdisc) + QDISC_ALIGN - 1) & ~(QDISC_ALIGN - 1)) + size_t(ops->priv_size);
    auto *sch = static_cast<qdisc *>(kzalloc(size, GFP_KERNEL));
    if (!sch)
        return static_cast<qdisc *>(ERR_PTR(-ENOBUFS));
    qdisc_init_lists(sch);
    spin_lock_init(&sch->busylock);
    spin_lock_init(&sch->seqlock);
    if (ops->static_flags & TCQ_F_CPUSTATS) {
        sch->cpu_bstats = static_cast<gnet_stats_basic *>(kzalloc(sizeof(gnet_stats_basic), GFP_KERNEL));
        sch->cpu_qstats = static_cast<gnet_stats_queue *>(kzalloc(sizeof(gnet_stats_queue), GFP_KERNEL));
        if (!sch->cpu_bstats || !sch->cpu_qstats) {
            // Either pointer may be null here, which kfree accepts.
            kfree(sch->cpu_bstats);
            kfree(sch->cpu_qstats);
            kfree(sch);
            return static_cast<qdisc *>(ERR_PTR(-ENOBUFS));
        }
    }
    sch->ops = ops;
    sch->flags = ops->static_flags;
    // The function pointers are copied into the instance so that init can change them for one
    // qdisc, as noqueue does.
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    dev_hold(dev_queue->dev);
    refcount_set(&sch->refcnt, 1);
    return sch;
}

// Frees only the memory. The statistics pointers are null for a qdisc without per-processor
// counters.
void qdisc_free(qdisc *q)
{
    kfree(q->cpu_bstats);
    kfree(q->cpu_qstats);
    kfree(q);
}

static void qdisc_free_cb(rcu_head *head) { qdisc_free(container_of(head, qdisc, rcu)); }

// Empties the discipline and the two lists the run loop keeps beside it, then zeroes every queue
// length and backlog, so packets dropped here need no accounting one by one.
void qdisc_reset(qdisc *q)
{
    if (q->ops->reset)
        q->ops->reset(q);
    skb_queue_purge_reason(&q->gso_skb, SKB_DROP_REASON_QUEUE_PURGE);
    skb_queue_purge_reason(&q->skb_bad_txq, SKB_DROP_REASON_QUEUE_PURGE);
    q->q.qlen = 0;
    q->qstats.qlen = 0;
    q->qstats.backlog = 0;
    if (q->flags & TCQ_F_CPUSTATS) {
        q->cpu_qstats->qlen = 0;
        q->cpu_qstats->backlog = 0;
    }
}

static void __qdisc_destroy(qdisc *q)
{
    // The order matters: reset drains storage that destroy then frees, and the module is released
    // only after its last callback has run.
    qdisc_reset(q);
    if (q->ops->destroy)
        q->ops->destroy(q);
    module_put(q->ops->owner);
    netdev_put(qdisc_dev(q));
    // The memory outlives a grace period, because a sender under RCU may have read the queue's
    // current qdisc before it was replaced.
    call_rcu(&q->rcu, qdisc_free_cb);
}

// Unlike qdisc_put, this ignores the reference count, so the caller must know that no other
// reference exists.
void qdisc_destroy(qdisc *q)
{
    if (q->flags & TCQ_F_BUILTIN)
        return;
    __qdisc_destroy(q);
}

void qdisc_put(qdisc *q)
{
    if (!q || (q->flags & TCQ_F_BUILTIN))
        return;
    if (!refcount_dec_and_test(&q->refcnt))
        return;
    __qdisc_destroy(q);
}

// For callers without the RTNL lock: it is taken only when the last reference goes, then released
// after the teardown. A null pointer is not accepted here.
void qdisc_put_unlocked(qdisc *q)
{
    if ((q->flags & TCQ_F_BUILTIN) || !refcount_dec_and_rtnl_lock(&q->refcnt))
        return;
    __qdisc_destroy(q);
    rtnl_unlock();
}

// Returns null on every failure, not an error pointer. The qdisc owns the module reference from
// allocation on, which is why the first failure path returns it by hand and the last leaves that
// to qdisc_put.
qdisc *qdisc_create_dflt(netdev_queue *dev_queue, const qdisc_ops *ops, u32 parentid, netlink_extack *extack)
{
    if (!try_module_get(ops->owner)) {
        nl_set_err_msg(extack, "Failed to increase module reference counter");
        return nullptr;
    }
    qdisc *sch = qdisc_alloc(dev_queue, ops, extack);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        return nullptr;
    }
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr, extack) == 0)
        return sch;
    qdisc_put(sch);
    return nullptr;
}

// The new qdisc is only configured here; the queue drops packets through noop until activation
// makes it current. The reference on the returned old one passes to the caller.
qdisc *dev_graft_qdisc(netdev_queue *dev_queue, qdisc *q)
{
    qdisc *oqdisc = dev_queue->qdisc_sleeping;
    if (!q)
        q = &noop_qdisc;
    dev_queue->qdisc_sleeping = q;
    WRITE_ONCE(dev_queue->cur_qdisc, &noop_qdisc);
    return oqdisc;
}

// ---- activation and deactivation -------------------------------------------------------------------

static bool netif_is_multiqueue(const net_device *dev) { return dev->num_tx_queues > 1; }

static void attach_one_default_qdisc(net_device *dev, netdev_queue *dev_queue)
{
    const qdisc_ops *ops = default_qdisc_ops;
    if (dev->private_flags & IFF_NO_QUEUE)
        ops = &noqueue_qdisc_ops;
    else if (dev->type == ARPHRD_CAN)
        ops = &pfifo_fast_ops;
    qdisc *q = qdisc_create_dflt(dev_queue, ops, TC_H_ROOT, nullptr);
    // On failure the queue keeps the qdisc it had, which lets attach_default_qdiscs notice a root
    // that is still noop.
    if (!q)
        return;
    // With a single queue all packets have the same target, which permits the early stop test and
    // byte-limited bulking in dequeue_skb.
    if (!netif_is_multiqueue(dev))
        q->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
    dev_queue->qdisc_sleeping = q;
}

static void shutdown_scheduler_queue(netdev_queue *dev_queue, qdisc *default_qdisc)
{
    qdisc *q = dev_queue->qdisc_sleeping;
    if (q) {
        // Both pointers are replaced before the reference is dropped, so the queue never names a
        // qdisc that may already be on its way out.
        WRITE_ONCE(dev_queue->cur_qdisc, default_qdisc);
        dev_queue->qdisc_sleeping = default_qdisc;
        qdisc_put(q);
    }
}

// Every queue gets a default qdisc and queue 0's becomes the root; a multiqueue device (without
// the no-queue flag) gets the "mq" root instead, which gives each queue its child.
static void attach_default_qdiscs(net_device *dev)
{
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    // (multiqueue root) "mq" for devices with several transmit queues.
    if (netif_is_multiqueue(dev) && !(dev->private_flags & IFF_NO_QUEUE)) {
        qdisc *mq = qdisc_create_dflt(txq, &mq_qdisc_ops, TC_H_ROOT, nullptr);
        if (mq) {
            // The creation reference belongs to root_qdisc here; attach then connects the queues.
            dev->root_qdisc = mq;
            mq->ops->attach(mq);
        }
    } else {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        dev->root_qdisc = txq->qdisc_sleeping;
        // Queue 0 and root_qdisc each own a reference to the same qdisc, and dev_shutdown gives
        // back both.
        if (!(dev->root_qdisc->flags & TCQ_F_BUILTIN))
            refcount_inc(&dev->root_qdisc->refcnt);
    }
    // (end of multiqueue root)
    if (dev->root_qdisc == &noop_qdisc) {
        netdev_warn(dev, "default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id, noqueue_qdisc_ops.id);
        // Some queues may have received a qdisc although the root failed, so all are cleared
        // before the second attempt.
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            shutdown_scheduler_queue(netdev_get_tx_queue(dev, i), &noop_qdisc);
        // Setting the flag for a moment makes attach_one_default_qdisc choose noqueue; it is
        // removed below once the queues have been served.
        dev->private_flags |= IFF_NO_QUEUE;
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        dev->root_qdisc = txq->qdisc_sleeping;
        if (!(dev->root_qdisc->flags & TCQ_F_BUILTIN))
            refcount_inc(&dev->root_qdisc->refcnt);
        dev->private_flags &= ~IFF_NO_QUEUE;
    }
}

static void transition_one_qdisc(netdev_queue *dev_queue, bool *need_watchdog)
{
    qdisc *new_qdisc = dev_queue->qdisc_sleeping;
    // The shared noop instance is left unchanged, as its state belongs to no single device.
    if (!(new_qdisc->flags & TCQ_F_BUILTIN))
        new_qdisc->state &= ~(1ul << __QDISC_STATE_DEACTIVATED);
    WRITE_ONCE(dev_queue->cur_qdisc, new_qdisc);
    dev_queue->trans_start = 0;
    *need_watchdog = true;
}

void dev_activate(net_device *dev)
{
    // Defaults are attached only while the root is still noop, so a configured qdisc survives a
    // down and up cycle.
    if (dev->root_qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    // Without a carrier the qdiscs stay configured but not current, and the queues keep dropping
    // through noop.
    if (!netif_carrier_ok(dev))
        return;
    bool need_watchdog = false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        transition_one_qdisc(netdev_get_tx_queue(dev, i), &need_watchdog);
    if (need_watchdog) {
        netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
        netdev_watchdog_up(dev);
    }
}

static void dev_deactivate_queue(netdev_queue *dev_queue, bool *sync_needed)
{
    qdisc *q = READ_ONCE(dev_queue->cur_qdisc);
    if (!q)
        return;
    // A null enqueue means noqueue, which holds no packets, so it alone does not call for the
    // grace period.
    if (q->enqueue)
        *sync_needed = true;
    if (!(q->flags & TCQ_F_BUILTIN))
        q->state |= 1ul << __QDISC_STATE_DEACTIVATED;
    WRITE_ONCE(dev_queue->cur_qdisc, &noop_qdisc);
}

static void dev_reset_queue(netdev_queue *dev_queue)
{
    // Works on the configured qdisc, since the current one is noop by now.
    qdisc *q = dev_queue->qdisc_sleeping;
    if (!q)
        return;
    local_bh_disable();
    qdisc_reset(q);
    // The rings are empty, so flags left from the old packets would only cause a pointless run
    // later.
    if (q->flags & TCQ_F_NOLOCK)
        q->state &= ~(1ul << __QDISC_STATE_MISSED | 1ul << __QDISC_STATE_DRAINING);
    local_bh_enable();
}

// A configured qdisc is being run or waits on the transmit softirq's list (which must not keep
// a qdisc that is about to be released).
static bool some_qdisc_is_busy(const net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        // Looks at the configured qdisc because deactivation has already made noop current; the
        // run mark is read from the field that qdisc_run_begin uses for that kind.
        const qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (!q)
            continue;
        bool running = (q->flags & TCQ_F_NOLOCK) ? q->seqlock_held : q->running;
        if (running || (q->state & (1ul << __QDISC_STATE_SCHED)))
            return true;
    }
    return false;
}

static void dev_watchdog_down(net_device *dev)
{
    // The lock keeps this apart from the watchdog function, which rearms the timer under it. A
    // timer that was still pending owned a device reference, returned here.
    spin_lock_bh(&dev->tx_global_lock);
    if (timer_delete(&dev->watchdog_timer))
        netdev_put(dev);
    spin_unlock_bh(&dev->tx_global_lock);
}

// Works in stages over the whole list so that one grace period serves all devices. It sleeps, so
// it needs process context.
void dev_deactivate_many(list_head *head, bool reset_needed)
{
    bool sync_needed = false;
    for (net_device *dev : list_entries(head, &net_device::close_list)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_deactivate_queue(netdev_get_tx_queue(dev, i), &sync_needed);
        dev_watchdog_down(dev);
    }
    // After this no sender still uses a qdisc read before noop replaced it, so the reset cannot
    // race with an enqueue from such a sender.
    if (sync_needed)
        synchronize_net();
    if (reset_needed)
        for (net_device *dev : list_entries(head, &net_device::close_list))
            for (unsigned int i = 0; i < dev->num_tx_queues; i++)
                dev_reset_queue(netdev_get_tx_queue(dev, i));
    // A run or a scheduled softirq may outlast the grace period, so each device is polled, one
    // tick at a time, until both are gone.
    for (net_device *dev : list_entries(head, &net_device::close_list))
        while (some_qdisc_is_busy(dev))
            schedule_timeout_uninterruptible(1);
}

void dev_deactivate(net_device *dev, bool reset_needed)
{
    LIST_HEAD(single);
    // Borrows the device's close_list link, so the device must not be on another such list at the
    // time.
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single, reset_needed);
    list_del_init(&dev->close_list);
}

// ---- the watchdog ------------------------------------------------------------------------------------

static bool qdisc_tx_is_noop(const net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        if (READ_ONCE(netdev_get_tx_queue(dev, i)->cur_qdisc) != &noop_qdisc)
            return false;
    return true;
}

static void netif_freeze_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = netdev_get_tx_queue(dev, i);
        // Taking the lock waits for a transmit in progress to finish. Later ones see the frozen
        // bit and stay out of the driver, so the lock need not be kept.
        spin_lock(&txq->_xmit_lock);
        txq->state |= 1ul << __QUEUE_STATE_FROZEN;
        spin_unlock(&txq->_xmit_lock);
    }
}

static void netif_unfreeze_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = netdev_get_tx_queue(dev, i);
        txq->state &= ~(1ul << __QUEUE_STATE_FROZEN);
        // Packets may have been held back while the queue was frozen, so each queue is scheduled
        // again.
        netif_schedule_queue(txq);
    }
}

void netif_tx_lock(net_device *dev)
{
    // The device-wide lock is held until the unlock, so two freezers cannot overlap and one cannot
    // clear the bit while the other relies on it.
    spin_lock(&dev->tx_global_lock);
    netif_freeze_queues(dev);
}

void netif_tx_unlock(net_device *dev)
{
    netif_unfreeze_queues(dev);
    spin_unlock(&dev->tx_global_lock);
}

static void dev_watchdog(timer_list *t)
{
    net_device *dev = container_of(t, net_device, watchdog_timer);
    // The timer owns a device reference, which is dropped at the end unless the timer is rearmed
    // here and inherits it.
    bool release = true;
    spin_lock(&dev->tx_global_lock);
    if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        unsigned long oldest_start = jiffies;
        unsigned int timedout_ms = 0;
        unsigned int i;
        for (i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue *txq = netdev_get_tx_queue(dev, i);
            if (!netif_xmit_stopped(txq))
                continue;
            unsigned long trans_start = READ_ONCE(txq->trans_start);
            if (time_after(jiffies, trans_start + unsigned(dev->watchdog_timeo))) {
                timedout_ms = jiffies_to_msecs(jiffies - trans_start);
                txq->trans_timeout++;
                // Leaves i at the first overdue queue, which the message and the driver callback
                // use.
                break;
            }
            // Tracks the earliest start among stopped queues, so the next check falls when that
            // one is due. With a time-out of 500 ticks, now 10000 and a start at 9800, the timer
            // is set for 10300 before rounding, not 10500.
            if (time_after(oldest_start, trans_start))
                oldest_start = trans_start;
        }
        if (unlikely(timedout_ms)) {
            netdev_crit(dev, "NETDEV WATCHDOG: CPU: %d: transmit queue %u timed out %u ms\n", int(smp_processor_id()),
                        i, timedout_ms);
            // The driver's recovery runs with all queues frozen, so no transmit under the queue
            // lock enters it meanwhile.
            netif_freeze_queues(dev);
            dev->ops->ndo_tx_timeout(dev, i);
            netif_unfreeze_queues(dev);
        }
        // Zero means the timer was idle, so the reference carries over. Otherwise
        // netdev_watchdog_up armed it meanwhile with a reference of its own, and this one is
        // dropped.
        if (!mod_timer(&dev->watchdog_timer, round_jiffies(oldest_start + unsigned(dev->watchdog_timeo))))
            release = false;
    }
    spin_unlock(&dev->tx_global_lock);
    if (release)
        netdev_put(dev);
}

void netdev_watchdog_up(net_device *dev)
{
    if (!dev->ops || !dev->ops->ndo_tx_timeout)
        return;
    // A driver that sets no time-out gets five seconds, expressed in ticks.
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * int(HZ);
    // A reference is taken only if the timer was idle; moving a pending timer keeps the one it
    // already has.
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + unsigned(dev->watchdog_timeo))))
        dev_hold(dev);
}

unsigned long dev_trans_start(net_device *dev)
{
    unsigned long res = 0;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        unsigned long val = READ_ONCE(netdev_get_tx_queue(dev, i)->trans_start);
        // Zero means no transmit has been recorded since activation and is skipped. time_after
        // keeps the comparison right when jiffies wraps.
        if (val && (!res || time_after(val, res)))
            res = val;
    }
    return res;
}

// ---- carrier ---------------------------------------------------------------------------------------

// A device that was never registered only records the state; link watch hears of the others.
void netif_carrier_on(net_device *dev)
{
    // Only a real change has any effect, so repeated calls neither count again nor fire another
    // event.
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_up_count);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_down_count);
        linkwatch_fire_event(dev);
    }
}

// The carrier went down and up again between two looks of the driver.
void netif_carrier_event(net_device *dev)
{
    if (dev->reg_state == NETREG_UNINITIALIZED)
        return;
    // Both counters rise, while the carrier bit stays as it is.
    atomic_inc(&dev->carrier_up_count);
    atomic_inc(&dev->carrier_down_count);
    linkwatch_fire_event(dev);
}

// ---- registration, unregistration and changes -------------------------------------------------------

void dev_init_scheduler(net_device *dev)
{
    // The built-in instance's lists, set up before the first device can use it.
    if (!noop_qdisc.gso_skb.next)
        qdisc_init_lists(&noop_qdisc);
    // A noop root is what dev_activate later recognises as a device still without default qdiscs.
    dev->root_qdisc = &noop_qdisc;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = netdev_get_tx_queue(dev, i);
        WRITE_ONCE(txq->cur_qdisc, &noop_qdisc);
        txq->qdisc_sleeping = &noop_qdisc;
    }
    timer_setup(&dev->watchdog_timer, dev_watchdog, 0);
}

void dev_shutdown(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        shutdown_scheduler_queue(netdev_get_tx_queue(dev, i), &noop_qdisc);
    // The queues gave up their references above; this one belongs to root_qdisc. If the root is
    // noop, the call does nothing.
    qdisc_put(dev->root_qdisc);
    dev->root_qdisc = &noop_qdisc;
    // The device should have been deactivated before this point, which stops the watchdog.
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

int dev_qdisc_change_tx_queue_len(net_device *dev)
{
    bool up = dev->flags & IFF_UP;
    int ret = 0;
    // Deactivated without a reset, so that queued packets stay and the discipline can move them
    // into its resized rings.
    if (up)
        dev_deactivate(dev, false);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q->ops->change_tx_queue_len)
            ret = q->ops->change_tx_queue_len(q, dev->tx_queue_len);
        // Stops at the first failure: queues already changed keep the new length, the rest the old
        // one, and the device is activated again either way.
        if (ret)
            break;
    }
    if (up)
        dev_activate(dev);
    return ret;
}

void dev_qdisc_change_real_num_tx(net_device *dev, unsigned int new_real_tx)
{
    qdisc *q = dev->root_qdisc;
    // The hook is optional, and only the root is told.
    if (q && q->ops->change_real_num_tx)
        q->ops->change_real_num_tx(q, new_real_tx);
}

} // namespace vorel

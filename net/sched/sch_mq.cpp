// The multiqueue root "mq": one default child qdisc per transmit queue, grafted onto the
// queues at attach and shown as classes 1..n (class n is transmit queue n-1).  It queues no
// packet itself: the device transmit entry uses each queue's own child.
#include <vorel/errno.h>
#include <vorel/gen_stats.h>
#include <vorel/netdevice.h>
#include <vorel/pkt_sched.h>
#include <vorel/sch_mq.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The children between init and attach (afterwards the queues own them).
struct mq_sched {
    // Indexed by transmit queue number, with one owned reference per entry. The pointer is null
    // before init allocates it and again after attach or destroy; a null entry marks where a
    // partly failed init stopped.
    qdisc **qdiscs;
};

mq_sched *mq_priv(qdisc *sch) { return static_cast<mq_sched *>(qdisc_priv(sch)); }

// Returns -EOPNOTSUPP when the device lacks the feature bit or the hook, else the driver's answer.
// Both callers ignore the result, so a driver refusal fails neither init nor destroy.
int mq_offload(qdisc *sch, int cmd)
{
    net_device *dev = qdisc_dev(sch);
    if (!(dev->features & NETIF_F_HW_TC) || !dev->ops || !dev->ops->ndo_setup_tc)
        return -EOPNOTSUPP;
    tc_mq_qopt_offload opt = {cmd, sch->handle, nullptr};
    return dev->ops->ndo_setup_tc(dev, TC_SETUP_QDISC_MQ, &opt);
}

// Queues past the real transmit queue count get "pfifo_fast", the others the default kind.
const qdisc_ops *mq_child_ops(const net_device *dev, unsigned int ntx)
{
    return ntx < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
}

int mq_init(qdisc *sch, nlattr *opt, netlink_extack *extack)
{
    net_device *dev = qdisc_dev(sch);
    mq_sched *priv = mq_priv(sch);
    if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
        return -EOPNOTSUPP;
    // Zeroed memory matters: after a partial failure mq_destroy finds the end of the children by
    // the first null entry.
    priv->qdiscs = static_cast<qdisc **>(kcalloc(dev->num_tx_queues, sizeof(qdisc *), GFP_KERNEL));
    if (!priv->qdiscs)
        return -ENOMEM;
    // Covers the allocated queues, not just the real ones. With 8 allocated, 4 real and handle 1:,
    // queues 0 to 3 get the default kind, 4 to 7 pfifo_fast, under parents 1:1 to 1:8.
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        qdisc *child = qdisc_create_dflt(netdev_get_tx_queue(dev, ntx), mq_child_ops(dev, ntx),
                                         TC_H_MAKE(TC_H_MAJ(sch->handle), ntx + 1), extack);
        // What was made so far is released by mq_destroy.
        if (!child)
            return -ENOMEM;
        priv->qdiscs[ntx] = child;
        child->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
    }
    sch->flags |= TCQ_F_MQROOT;
    mq_offload(sch, TC_MQ_CREATE);
    return 0;
}

void mq_destroy(qdisc *sch)
{
    net_device *dev = qdisc_dev(sch);
    mq_sched *priv = mq_priv(sch);
    mq_offload(sch, TC_MQ_DESTROY);
    if (!priv->qdiscs)
        return;
    // Entries are filled in ascending order, so nothing lies beyond the first null.
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
        qdisc_put(priv->qdiscs[ntx]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

// Moves each child's reference from the array to its queue and puts the qdisc that the graft
// displaced. Entries are used without a null test, so init must have completed first.
void mq_attach(qdisc *sch)
{
    net_device *dev = qdisc_dev(sch);
    mq_sched *priv = mq_priv(sch);
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        qdisc *child = priv->qdiscs[ntx];
        qdisc *old = dev_graft_qdisc(child->dev_queue, child);
        if (old)
            qdisc_put(old);
    }
    // Only the array is freed. The null pointer makes a later mq_destroy return before it could
    // put children that the queues now own.
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

// The children follow the queue count themselves.
void mq_change_real_num_tx(qdisc *sch, unsigned int new_real_tx) {}

int mq_dump(qdisc *sch, skbuff *skb)
{
    net_device *dev = qdisc_dev(sch);
    // The totals are rebuilt from zero; otherwise a second dump would add the same child counters
    // again.
    sch->q.qlen = 0;
    gnet_stats_basic_sync_init(&sch->bstats);
    memset(&sch->qstats, 0, sizeof(sch->qstats));
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        qdisc *child = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
        // The child's flags, counters and length are read under its own lock, so they belong
        // together.
        spin_lock_bh(qdisc_lock(child));
        bool percpu = child->flags & TCQ_F_CPUSTATS;
        gnet_stats_add_basic(&sch->bstats, percpu ? child->cpu_bstats : nullptr, &child->bstats, false);
        gnet_stats_add_queue(&sch->qstats, percpu ? child->cpu_qstats : nullptr, &child->qstats);
        sch->q.qlen += qdisc_qlen(child);
        spin_unlock_bh(qdisc_lock(child));
    }
    sch->flags &= ~TCQ_F_OFFLOADED;
    return 0;
}

netdev_queue *mq_queue_get(qdisc *sch, unsigned long cl)
{
    net_device *dev = qdisc_dev(sch);
    // The subtraction is unsigned: class 0 wraps to the largest value and fails the range test.
    // With 8 queues, class 8 gives queue 7 and class 9 gives null.
    unsigned long ntx = cl - 1;
    if (ntx >= dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, unsigned(ntx));
}

netdev_queue *mq_select_queue(qdisc *sch, tcmsg *tcm) { return mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent)); }

// The displaced qdisc goes back through *old and is not released here. A null new_q is accepted
// and skips the flags.
int mq_graft(qdisc *sch, unsigned long cl, qdisc *new_q, qdisc **old, netlink_extack *extack)
{
    netdev_queue *dev_queue = mq_queue_get(sch, cl);
    net_device *dev = qdisc_dev(sch);
    if (!dev_queue)
        return -EINVAL;
    // Sampled once, so the device is reactivated after the swap exactly when it was taken down for
    // it.
    bool up = dev->flags & IFF_UP;
    if (up)
        dev_deactivate(dev, false);
    *old = dev_graft_qdisc(dev_queue, new_q);
    if (new_q)
        new_q->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
    if (up)
        dev_activate(dev);
    return 0;
}

qdisc *mq_leaf(qdisc *sch, unsigned long cl)
{
    netdev_queue *dev_queue = mq_queue_get(sch, cl);
    return dev_queue ? dev_queue->qdisc_sleeping : nullptr;
}

// Returning 0 for "no such class" is unambiguous because class numbers start at 1.
unsigned long mq_find(qdisc *sch, u32 classid)
{
    unsigned long ntx = TC_H_MIN(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_walk(qdisc *sch, qdisc_walker *arg)
{
    net_device *dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        // Skipped classes are counted without a callback: skip 3 starts at class 4. A class whose
        // callback fails is not counted, so resuming from count visits it again.
        if (arg->count >= arg->skip && arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            return;
        }
        arg->count++;
    }
}

int mq_dump_class(qdisc *sch, unsigned long cl, skbuff *skb, tcmsg *tcm)
{
    netdev_queue *dev_queue = mq_queue_get(sch, cl);
    if (!dev_queue)
        return -1;
    tcm->tcm_parent = TC_H_ROOT;
    // OR-ed in, so the handle bits already present are kept.
    tcm->tcm_handle |= TC_H_MIN(u32(cl));
    tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
    return 0;
}

int mq_dump_class_stats(qdisc *sch, unsigned long cl, gnet_dump *d)
{
    netdev_queue *dev_queue = mq_queue_get(sch, cl);
    if (!dev_queue)
        return -1;
    qdisc *q = dev_queue->qdisc_sleeping;
    bool percpu = q->flags & TCQ_F_CPUSTATS;
    if (gnet_stats_copy_basic(d, percpu ? q->cpu_bstats : nullptr, &q->bstats, true) < 0 ||
        gnet_stats_copy_queue(d, percpu ? q->cpu_qstats : nullptr, &q->qstats, qdisc_qlen_sum(q)) < 0)
        return -1;
    return 0;
}

} // namespace

constinit const qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .find = mq_find,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

constinit const qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .change_real_num_tx = mq_change_real_num_tx,
    .dump = mq_dump,
};

} // namespace vorel

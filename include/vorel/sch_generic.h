// Queueing disciplines: the qdisc record that holds a transmit queue's waiting packets, the
// operations table of a kind, the queueing layer's part of a packet's control buffer and the
// run-state helpers the device transmit entry and the transmit softirq share.
#pragma once

#include <vorel/atomic.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/skbuff.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct qdisc;
struct module;
struct netlink_extack;
struct nlattr;

// Qdisc flags.
constexpr u32 TCQ_F_BUILTIN = 0x1, TCQ_F_CAN_BYPASS = 0x4, TCQ_F_MQROOT = 0x8, TCQ_F_ONETXQUEUE = 0x10,
              TCQ_F_CPUSTATS = 0x20, TCQ_F_NOPARENT = 0x40, TCQ_F_NOLOCK = 0x100, TCQ_F_OFFLOADED = 0x200,
              TCQ_F_DEQUEUE_DROPS = 0x400;
// Qdisc state bits.
constexpr unsigned int __QDISC_STATE_SCHED = 0, __QDISC_STATE_DEACTIVATED = 1, __QDISC_STATE_MISSED = 2,
                       __QDISC_STATE_DRAINING = 3;
// Enqueue results (only the low four bits count) and driver results.
constexpr int NET_XMIT_SUCCESS = 0, NET_XMIT_DROP = 1, NET_XMIT_CN = 2, NET_XMIT_MASK = 0x0f;
constexpr u32 TC_H_ROOT = 0xffffffff;
// The queueing layer's drop reasons: subsystem 3, and the generic and ring-full reasons in it.
constexpr drop_reason SKB_DROP_REASON_QDISC_DROP = 64, SKB_DROP_REASON_QDISC_BURST_DROP = 65;
constexpr drop_reason QDISC_DROP_GENERIC = 0x30001, QDISC_DROP_OVERLIMIT = 0x30002;

// The queueing layer's part of a packet's control buffer, written before the packet is queued.
struct qdisc_skb_cb {
    u32 pkt_len;       // the length on the wire, headers of every segment counted
    u16 pkt_segs;      // segments on the wire
    u16 pad;
    drop_reason drop_reason_code;
};
static_assert(sizeof(qdisc_skb_cb) <= sizeof(skbuff::cb));
inline qdisc_skb_cb *qdisc_skb_cb_of(const skbuff *skb)
{
    return reinterpret_cast<qdisc_skb_cb *>(const_cast<char *>(skb->cb));
}
inline unsigned int qdisc_pkt_len(const skbuff *skb) { return qdisc_skb_cb_of(skb)->pkt_len; }
inline void tcf_set_drop_reason(skbuff *skb, drop_reason reason) { qdisc_skb_cb_of(skb)->drop_reason_code = reason; }

struct gnet_stats_basic {
    u64 bytes;
    u64 packets;
    u32 seq; // odd while a writer changes the pair
};
struct gnet_stats_queue {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};

// The operations of a kind.
struct qdisc_ops {
    qdisc_ops *next;
    const void *cl_ops;
    char id[16];
    int priv_size;
    u32 static_flags;
    int (*enqueue)(skbuff *skb, qdisc *sch, skbuff **to_free);
    skbuff *(*dequeue)(qdisc *sch);
    skbuff *(*peek)(qdisc *sch);
    int (*init)(qdisc *sch, nlattr *arg, netlink_extack *extack);
    void (*reset)(qdisc *sch);
    void (*destroy)(qdisc *sch);
    int (*change)(qdisc *sch, nlattr *arg, netlink_extack *extack);
    void (*attach)(qdisc *sch);
    int (*change_tx_queue_len)(qdisc *sch, unsigned int new_len);
    void (*change_real_num_tx)(qdisc *sch, unsigned int new_real_tx);
    int (*dump)(qdisc *sch, skbuff *skb);
    int (*dump_stats)(qdisc *sch, void *d);
    module *owner;
};

// One queueing-discipline instance; the kind's private area follows it, aligned to 32 bytes.
struct qdisc {
    int (*enqueue)(skbuff *skb, qdisc *sch, skbuff **to_free);
    skbuff *(*dequeue)(qdisc *sch);
    u32 flags;
    const qdisc_ops *ops;
    u32 handle, parent;
    netdev_queue *dev_queue;
    void *rate_est;
    gnet_stats_basic *cpu_bstats;
    gnet_stats_queue *cpu_qstats;
    refcount_t refcnt;
    skbuff_queue gso_skb;     // the requeue list
    skbuff_queue skb_bad_txq; // dequeued for a stopped queue other than the one served
    skbuff_queue q;           // the packet queue of simple kinds
    unsigned long state;
    bool running;
    gnet_stats_basic bstats;
    gnet_stats_queue qstats;
    qdisc *next_sched;        // in the transmit softirq's list
    skbuff *to_free;          // dropped during a run, freed by the runner
    skbuff *defer_list;       // packets queued while another sender holds the lock (through next)
    atomic_t defer_count;
    spinlock_t busylock;
    spinlock_t seqlock;       // the run lock of lockless kinds
    bool seqlock_held;
    rcu_head rcu;
};

constexpr size_t QDISC_ALIGN = 32;
inline void *qdisc_priv(qdisc *q)
{
    return reinterpret_cast<char *>(q) + ((sizeof(qdisc) + QDISC_ALIGN - 1) & ~(QDISC_ALIGN - 1));
}
inline net_device *qdisc_dev(const qdisc *q) { return q->dev_queue->dev; }
inline spinlock_t *qdisc_lock(qdisc *q) { return &q->q.lock; }
// The queue length: per-CPU counts for kinds with them (one processor: one record).
inline u32 qdisc_qlen(const qdisc *q) { return q->q.qlen; }
inline u32 qdisc_qlen_sum(const qdisc *q)
{
    u32 n = q->qstats.qlen;
    if (q->flags & TCQ_F_CPUSTATS)
        n += q->cpu_qstats->qlen;
    else
        n += q->q.qlen;
    return n;
}
inline bool qdisc_is_empty(const qdisc *q)
{
    if (q->flags & TCQ_F_NOLOCK)
        return !READ_ONCE(q->state & (1ul << __QDISC_STATE_MISSED | 1ul << __QDISC_STATE_DRAINING)) &&
               !qdisc_qlen_sum(q) && skb_queue_empty(&q->gso_skb) && skb_queue_empty(&q->skb_bad_txq);
    return !qdisc_qlen_sum(q);
}
inline void bstats_update(gnet_stats_basic *b, const skbuff *skb)
{
    b->seq++;
    b->bytes += qdisc_pkt_len(skb);
    b->packets += qdisc_skb_cb_of(skb)->pkt_segs;
    b->seq++;
}
inline void qdisc_bstats_cpu_update(qdisc *q, const skbuff *skb) { bstats_update(q->cpu_bstats, skb); }
inline void qdisc_bstats_update(qdisc *q, const skbuff *skb) { bstats_update(&q->bstats, skb); }
inline gnet_stats_queue *qdisc_queue_stats(qdisc *q) { return (q->flags & TCQ_F_CPUSTATS) ? q->cpu_qstats : &q->qstats; }

// Run state: one owner at a time runs a qdisc.
bool qdisc_run_begin(qdisc *q);
skbuff *qdisc_run_end(qdisc *q);
// qdisc_run_begin, __qdisc_run and qdisc_run_end: the packets to free, or none.
skbuff *qdisc_run(qdisc *q);
void __qdisc_run(qdisc *q);
bool sch_direct_xmit(skbuff *skb, qdisc *q, net_device *dev, netdev_queue *txq, spinlock_t *root_lock,
                     bool validate);
// Frees a chain of packets dropped while queueing, each with its recorded reason.
void __tcf_kfree_skb_list(skbuff *skb);
// Requests a run of the qdisc from the transmit softirq.
void __netif_schedule(qdisc *q);
void qdisc_maybe_clear_missed(qdisc *q, const netdev_queue *txq);

// Allocation and release.
qdisc *qdisc_alloc(netdev_queue *dev_queue, const qdisc_ops *ops, netlink_extack *extack);
qdisc *qdisc_create_dflt(netdev_queue *dev_queue, const qdisc_ops *ops, u32 parentid, netlink_extack *extack);
void qdisc_put(qdisc *q);
void qdisc_put_unlocked(qdisc *q);
void qdisc_destroy(qdisc *q);
void qdisc_reset(qdisc *q);
void qdisc_free(qdisc *q);
qdisc *dev_graft_qdisc(netdev_queue *dev_queue, qdisc *q);

// The built-in kinds and the built-in "noop" instance.
extern const qdisc_ops noop_qdisc_ops, noqueue_qdisc_ops, pfifo_fast_ops;
extern qdisc noop_qdisc;
extern const qdisc_ops *default_qdisc_ops;
// The pfifo_fast priority-to-band map.
extern const u8 sch_default_prio2band[16];

} // namespace vorel

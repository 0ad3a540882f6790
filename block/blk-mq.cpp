// The multi-queue request layer: tag sets and their CPU maps, software and hardware contexts
// of a queue, requests and their allocation, submission of bios as requests with the task
// plug, runs of hardware contexts, insertion, direct dispatch to the driver, the dispatch loop, and completion.
#include <vorel/blk-mq.h>
#include <vorel/blk-rq-qos.h>
#include <vorel/blk-stat.h>

#include <vorel/bug.h>
#include <vorel/cpuhotplug.h>
#include <vorel/delay.h>
#include <vorel/elevator.h>
#include <vorel/err.h>
#include <vorel/export.h>
#include <vorel/group_cpus.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/timekeeping.h>
#include <vorel/init.h>

namespace vorel {

static llist_head blk_cpu_done;
static int blk_mq_online_state = -1;
static DEFINE_MUTEX(blk_mq_cpuhp_lock);

hctx_type blk_mq_get_hctx_type(blk_opf_t opf)
{
    if (opf & REQ_POLLED)
        return HCTX_TYPE_POLL;
    if ((opf & REQ_OP_MASK) == REQ_OP_READ)
        return HCTX_TYPE_READ;
    return HCTX_TYPE_DEFAULT;
}

bool rq_mergeable(const request *rq)
{
    if (blk_rq_is_passthrough(rq))
        return false;
    blk_opf_t op = req_op(rq);
    if (op == REQ_OP_FLUSH || op == REQ_OP_ZONE_APPEND || op == REQ_OP_WRITE_ZEROES)
        return false;
    if (rq->cmd_flags & (REQ_NOMERGE | REQ_FUA | REQ_PREFLUSH))
        return false;
    if (rq->rq_flags & (RQF_STARTED | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD))
        return false;
    return true;
}

// ---- Dispatch read sections ----------------------------------------------------------------

static int dispatch_lock(blk_mq_tag_set *set)
{
    if (set->flags & BLK_MQ_F_BLOCKING)
        return srcu_read_lock(set->srcu);
    rcu_read_lock();
    return 0;
}

static void dispatch_unlock(blk_mq_tag_set *set, int idx)
{
    if (set->flags & BLK_MQ_F_BLOCKING)
        srcu_read_unlock(set->srcu, idx);
    else
        rcu_read_unlock();
}

void blk_mq_wait_quiesce_done(blk_mq_tag_set *set)
{
    if (set->flags & BLK_MQ_F_BLOCKING)
        synchronize_srcu(set->srcu);
    else
        synchronize_rcu();
}

// ---- Flush queues --------------------------------------------------------------------------

static void blk_free_flush_queue_callback(rcu_head *head)
{
    blk_free_flush_queue(container_of(head, blk_flush_queue, rcu_head));
}

// ---- Maps ----------------------------------------------------------------------------------

void blk_mq_map_queues(blk_mq_queue_map *qmap)
{
    unsigned nr_masks;
    cpumask *masks = group_cpus_evenly(qmap->nr_queues, &nr_masks);
    if (!masks) {
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            qmap->mq_map[cpu] = qmap->queue_offset;
        return;
    }
    for (unsigned queue = 0; queue < qmap->nr_queues; queue++)
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (cpumask_test_cpu(cpu, &masks[queue % nr_masks]))
                qmap->mq_map[cpu] = qmap->queue_offset + queue;
    kfree(masks);
}

// No bus of this system reports interrupt affinity: the even spread is the map.
void blk_mq_map_hw_queues(blk_mq_queue_map *qmap, device *, unsigned) { blk_mq_map_queues(qmap); }

int blk_mq_hw_queue_to_node(blk_mq_queue_map *qmap, unsigned index)
{
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (qmap->mq_map && index == qmap->mq_map[cpu])
            return 0; // the one memory node
    return NUMA_NO_NODE;
}

unsigned blk_mq_num_possible_queues(unsigned max_queues)
{
    unsigned n = nr_cpu_ids;
    return max_queues && max_queues < n ? max_queues : n;
}

unsigned blk_mq_num_online_queues(unsigned max_queues)
{
    unsigned n = cpumask_weight(cpu_online_mask);
    return max_queues && max_queues < n ? max_queues : n;
}

static void blk_mq_update_queue_map(blk_mq_tag_set *set)
{
    if (set->nr_maps == 1)
        set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
    if (set->ops->map_queues) {
        for (unsigned i = 0; i < set->nr_maps; i++)
            for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
                set->map[i].mq_map[cpu] = 0;
        set->ops->map_queues(set);
    } else {
        BUG_ON(set->nr_maps > 1);
        blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
    }
}

// ---- Tag sets ------------------------------------------------------------------------------

static void blk_mq_free_map_and_rqs_at(blk_mq_tag_set *set, unsigned hctx_idx)
{
    if (blk_mq_is_shared_tags(set->flags)) {
        set->tags[hctx_idx] = nullptr;
        return;
    }
    blk_mq_free_map_and_rqs(set, set->tags[hctx_idx], hctx_idx);
    set->tags[hctx_idx] = nullptr;
}

static bool __blk_mq_alloc_map_and_rqs(blk_mq_tag_set *set, unsigned hctx_idx)
{
    if (blk_mq_is_shared_tags(set->flags)) {
        set->tags[hctx_idx] = set->shared_tags;
        return true;
    }
    set->tags[hctx_idx] = blk_mq_alloc_map_and_rqs(set, hctx_idx, set->queue_depth);
    return set->tags[hctx_idx] != nullptr;
}

static int __blk_mq_alloc_rq_maps(blk_mq_tag_set *set)
{
    if (blk_mq_is_shared_tags(set->flags)) {
        set->shared_tags = blk_mq_alloc_map_and_rqs(set, ~0u, set->queue_depth);
        if (!set->shared_tags)
            return -ENOMEM;
    }
    for (unsigned i = 0; i < set->nr_hw_queues; i++)
        if (!__blk_mq_alloc_map_and_rqs(set, i)) {
            while (i--)
                blk_mq_free_map_and_rqs_at(set, i);
            if (blk_mq_is_shared_tags(set->flags)) {
                blk_mq_free_map_and_rqs(set, set->shared_tags, ~0u);
                set->shared_tags = nullptr;
            }
            return -ENOMEM;
        }
    return 0;
}

// Allocates the tables, halving the depth until they fit.
static int blk_mq_alloc_set_map_and_rqs(blk_mq_tag_set *set)
{
    unsigned depth = set->queue_depth;
    for (;;) {
        if (!__blk_mq_alloc_rq_maps(set))
            break;
        unsigned old = set->queue_depth;
        set->queue_depth >>= 1;
        if (old <= 1 || set->queue_depth < set->reserved_tags + 1) {
            set->queue_depth = depth;
            pr_err("blk-mq: failed to allocate request map\n");
            return -ENOMEM;
        }
    }
    if (depth != set->queue_depth)
        pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
    return 0;
}

int blk_mq_alloc_tag_set(blk_mq_tag_set *set)
{
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1)
        return -EINVAL;
    if (!set->ops || !set->ops->queue_rq)
        return -EINVAL;
    if (!set->ops->get_budget ^ !set->ops->put_budget)
        return -EINVAL;
    if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
        pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
        set->queue_depth = BLK_MQ_MAX_DEPTH;
    }
    if (!set->nr_maps)
        set->nr_maps = 1;
    else if (set->nr_maps > HCTX_MAX_TYPES)
        return -EINVAL;
    if (set->nr_maps == 1 && set->nr_hw_queues > nr_cpu_ids)
        set->nr_hw_queues = nr_cpu_ids;

    int ret = -ENOMEM;
    if (set->flags & BLK_MQ_F_BLOCKING) {
        set->srcu = static_cast<srcu_struct *>(kmalloc(sizeof(srcu_struct), GFP_KERNEL));
        if (!set->srcu)
            return -ENOMEM;
        if (init_srcu_struct(set->srcu))
            goto out_free_srcu;
    }
    if (init_srcu_struct(&set->tags_srcu))
        goto out_cleanup_srcu;
    init_rwsem(&set->update_nr_hwq_lock);

    set->tags = static_cast<blk_mq_tags **>(kcalloc(set->nr_hw_queues, sizeof(blk_mq_tags *), GFP_KERNEL));
    if (!set->tags)
        goto out_cleanup_tags_srcu;
    for (unsigned i = 0; i < set->nr_maps; i++) {
        set->map[i].mq_map = static_cast<unsigned *>(kcalloc(nr_cpu_ids, sizeof(unsigned), GFP_KERNEL));
        if (!set->map[i].mq_map)
            goto out_free_mq_map;
        set->map[i].nr_queues = set->nr_hw_queues;
    }
    blk_mq_update_queue_map(set);
    ret = blk_mq_alloc_set_map_and_rqs(set);
    if (ret)
        goto out_free_mq_map;
    mutex_init(&set->tag_list_lock);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;

out_free_mq_map:
    for (unsigned i = 0; i < set->nr_maps; i++) {
        kfree(set->map[i].mq_map);
        set->map[i].mq_map = nullptr;
    }
    kfree(set->tags);
    set->tags = nullptr;
out_cleanup_tags_srcu:
    cleanup_srcu_struct(&set->tags_srcu);
out_cleanup_srcu:
    if (set->flags & BLK_MQ_F_BLOCKING)
        cleanup_srcu_struct(set->srcu);
out_free_srcu:
    if (set->flags & BLK_MQ_F_BLOCKING) {
        kfree(set->srcu);
        set->srcu = nullptr;
    }
    return ret;
}

int blk_mq_alloc_sq_tag_set(blk_mq_tag_set *set, const blk_mq_ops *ops, unsigned queue_depth, unsigned flags)
{
    *set = {};
    set->ops = ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = queue_depth;
    set->numa_node = NUMA_NO_NODE;
    set->flags = flags;
    return blk_mq_alloc_tag_set(set);
}

void blk_mq_free_tag_set(blk_mq_tag_set *set)
{
    for (unsigned i = 0; i < set->nr_hw_queues; i++)
        blk_mq_free_map_and_rqs_at(set, i);
    if (blk_mq_is_shared_tags(set->flags)) {
        blk_mq_free_map_and_rqs(set, set->shared_tags, ~0u);
        set->shared_tags = nullptr;
    }
    for (unsigned j = 0; j < set->nr_maps; j++) {
        kfree(set->map[j].mq_map);
        set->map[j].mq_map = nullptr;
    }
    kfree(set->tags);
    set->tags = nullptr;
    srcu_barrier(&set->tags_srcu);
    cleanup_srcu_struct(&set->tags_srcu);
    if (set->flags & BLK_MQ_F_BLOCKING) {
        cleanup_srcu_struct(set->srcu);
        kfree(set->srcu);
        set->srcu = nullptr;
    }
}

// ---- The "mq" objects ----------------------------------------------------------------------

static void blk_mq_sysfs_release(kobject *kobj)
{
    blk_mq_ctxs *ctxs = container_of(kobj, blk_mq_ctxs, kobj);
    kfree(ctxs->queue_ctx);
    kfree(ctxs);
}

static void blk_mq_ctx_sysfs_release(kobject *kobj)
{
    blk_mq_ctx *ctx = container_of(kobj, blk_mq_ctx, kobj);
    // The software contexts live in the holder's array: their release drops the holder.
    kobject_put(&ctx->ctxs->kobj);
}

static void blk_mq_hw_sysfs_release(kobject *kobj)
{
    blk_mq_hw_ctx *hctx = container_of(kobj, blk_mq_hw_ctx, kobj);
    kfree(hctx->ctxs);
    kfree(hctx);
}

static const kobj_type blk_mq_ktype = {.release = blk_mq_sysfs_release};
static const kobj_type blk_mq_ctx_ktype = {.release = blk_mq_ctx_sysfs_release};
static const kobj_type blk_mq_hw_ktype = {
    .release = blk_mq_hw_sysfs_release,
    .sysfs_ops = &blk_mq_hw_sysfs_ops,
    .default_groups = blk_mq_hw_ctx_groups,
};

static int blk_mq_alloc_ctxs(request_queue *q)
{
    auto *ctxs = static_cast<blk_mq_ctxs *>(kzalloc(sizeof(blk_mq_ctxs), GFP_KERNEL));
    if (!ctxs)
        return -ENOMEM;
    ctxs->queue_ctx = static_cast<blk_mq_ctx *>(kcalloc(nr_cpu_ids, sizeof(blk_mq_ctx), GFP_KERNEL));
    if (!ctxs->queue_ctx) {
        kfree(ctxs);
        return -ENOMEM;
    }
    kobject_init(&ctxs->kobj, &blk_mq_ktype);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        blk_mq_ctx *ctx = &ctxs->queue_ctx[cpu];
        ctx->ctxs = ctxs;
        kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
        kobject_get(&ctxs->kobj);
    }
    q->mq_kobj = &ctxs->kobj;
    q->queue_ctx = ctxs->queue_ctx;
    return 0;
}

static void blk_mq_sysfs_deinit(request_queue *q)
{
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        kobject_put(&q->queue_ctx[cpu].kobj);
    kobject_put(q->mq_kobj);
}

// ---- Hardware contexts ---------------------------------------------------------------------

static void blk_mq_run_work_fn(work_item *work);
static int blk_mq_dispatch_wake(wait_queue_entry *wait, unsigned mode, int flags, void *key);

static void blk_mq_remove_cpuhp(blk_mq_hw_ctx *hctx)
{
    mutex_lock(&blk_mq_cpuhp_lock);
    if (!hlist_unhashed(&hctx->cpuhp_online)) {
        if (blk_mq_online_state >= 0)
            cpuhp_state_remove_instance_nocalls(blk_mq_online_state, &hctx->cpuhp_online);
        INIT_HLIST_NODE(&hctx->cpuhp_online);
    }
    if (!hlist_unhashed(&hctx->cpuhp_dead)) {
        cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
        INIT_HLIST_NODE(&hctx->cpuhp_dead);
    }
    mutex_unlock(&blk_mq_cpuhp_lock);
}

static void blk_mq_add_hw_queues_cpuhp(request_queue *q)
{
    mutex_lock(&blk_mq_cpuhp_lock);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (!(hctx->flags & BLK_MQ_F_STACKING) && hlist_unhashed(&hctx->cpuhp_online) && blk_mq_online_state >= 0)
            cpuhp_state_add_instance_nocalls(blk_mq_online_state, &hctx->cpuhp_online);
        if (hlist_unhashed(&hctx->cpuhp_dead))
            cpuhp_state_add_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
    }
    mutex_unlock(&blk_mq_cpuhp_lock);
}

static blk_mq_hw_ctx *blk_mq_alloc_hctx(request_queue *q, blk_mq_tag_set *set, int node)
{
    constexpr gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO;
    auto *hctx = static_cast<blk_mq_hw_ctx *>(kzalloc(sizeof(blk_mq_hw_ctx), gfp));
    if (!hctx)
        return nullptr;
    hctx->ctxs = static_cast<blk_mq_ctx **>(kcalloc(nr_cpu_ids, sizeof(blk_mq_ctx *), gfp));
    if (!hctx->ctxs) {
        kfree(hctx);
        return nullptr;
    }
    hctx->numa_node = node == NUMA_NO_NODE ? set->numa_node : node;
    INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
    spin_lock_init(&hctx->lock);
    INIT_LIST_HEAD(&hctx->dispatch);
    INIT_HLIST_NODE(&hctx->cpuhp_dead);
    INIT_HLIST_NODE(&hctx->cpuhp_online);
    INIT_LIST_HEAD(&hctx->hctx_list);
    hctx->queue = q;
    hctx->flags = set->flags & ~BLK_MQ_F_TAG_QUEUE_SHARED;
    hctx->nr_ctx = 0;
    init_waitqueue_func_entry(&hctx->dispatch_wait, blk_mq_dispatch_wake);
    INIT_LIST_HEAD(&hctx->dispatch_wait.entry);
    kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
    return hctx;
}

static int blk_mq_init_hctx(request_queue *q, blk_mq_tag_set *set, blk_mq_hw_ctx *hctx, unsigned idx)
{
    hctx->fq = blk_alloc_flush_queue(hctx->numa_node, int(set->cmd_size), GFP_KERNEL);
    if (!hctx->fq)
        return -ENOMEM;
    hctx->queue_num = idx;
    hctx->tags = set->tags[idx];
    if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, idx))
        goto free_fq;
    if (set->ops->init_request && set->ops->init_request(set, hctx->fq->flush_rq, idx, hctx->numa_node))
        goto exit_hctx;
    WRITE_ONCE(hctx->fq->flush_rq->state, MQ_RQ_IDLE);
    (void)q;
    return 0;
exit_hctx:
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, idx);
free_fq:
    blk_free_flush_queue(hctx->fq);
    hctx->fq = nullptr;
    return -ENOMEM;
}

static blk_mq_hw_ctx *blk_mq_alloc_and_init_hctx(blk_mq_tag_set *set, request_queue *q, unsigned hctx_idx, int node)
{
    blk_mq_hw_ctx *hctx = nullptr;
    unsigned long flags;
    // A context taken out of service is reused when it is on the wanted node.
    spin_lock_irqsave(&q->queue_lock, flags);
    for (auto *tmp : list_entries(&q->idle_hctx_list, &blk_mq_hw_ctx::hctx_list))
        if (tmp->numa_node == node && hlist_unhashed(&tmp->cpuhp_online) && hlist_unhashed(&tmp->cpuhp_dead)) {
            hctx = tmp;
            list_del_init(&hctx->hctx_list);
            break;
        }
    spin_unlock_irqrestore(&q->queue_lock, flags);
    if (!hctx)
        hctx = blk_mq_alloc_hctx(q, set, node);
    if (!hctx)
        return nullptr;
    if (blk_mq_init_hctx(q, set, hctx, hctx_idx)) {
        kobject_put(&hctx->kobj);
        return nullptr;
    }
    return hctx;
}

static void blk_mq_clear_flush_rq_mapping(blk_mq_tags *tags, request *flush_rq)
{
    if (!tags || !tags->rqs)
        return;
    WARN_ON_ONCE(atomic_read(&flush_rq->ref) != 0);
    for (unsigned i = 0; i < tags->nr_tags; i++) {
        request *rq = flush_rq;
        __atomic_compare_exchange_n(&tags->rqs[i], &rq, static_cast<request *>(nullptr), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED);
    }
}

static void blk_mq_exit_hctx(request_queue *q, blk_mq_tag_set *set, blk_mq_hw_ctx *hctx, unsigned hctx_idx)
{
    request *flush_rq = hctx->fq->flush_rq;
    if (blk_mq_hw_queue_mapped(hctx))
        blk_mq_tag_idle(hctx);
    if (test_bit(QUEUE_FLAG_INIT_DONE, &q->queue_flags))
        blk_mq_clear_flush_rq_mapping(set->tags[hctx_idx], flush_rq);
    if (set->ops->exit_request)
        set->ops->exit_request(set, flush_rq, hctx_idx);
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, hctx_idx);
    call_srcu(&set->tags_srcu, &hctx->fq->rcu_head, blk_free_flush_queue_callback);
    hctx->fq = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&q->queue_lock, flags);
    list_add(&hctx->hctx_list, &q->idle_hctx_list);
    spin_unlock_irqrestore(&q->queue_lock, flags);
}

static void blk_mq_exit_hw_queues(request_queue *q, blk_mq_tag_set *set, unsigned nr_queue)
{
    for (unsigned i = 0; i < q->nr_hw_queues && i < nr_queue; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        blk_mq_remove_cpuhp(hctx);
        blk_mq_exit_hctx(q, set, hctx, i);
    }
}

struct hctx_array {
    rcu_head rcu;
    blk_mq_hw_ctx **old;
};
static void free_hctx_array(rcu_head *head)
{
    auto *a = container_of(head, hctx_array, rcu);
    kfree(a->old);
    kfree(a);
}

static void __blk_mq_realloc_hw_ctxs(blk_mq_tag_set *set, request_queue *q)
{
    unsigned old_nr = q->nr_hw_queues;
    if (set->nr_hw_queues > q->nr_hw_queues || !q->queue_hw_ctx) {
        auto *hctxs = static_cast<blk_mq_hw_ctx **>(kcalloc(set->nr_hw_queues, sizeof(blk_mq_hw_ctx *), GFP_KERNEL));
        auto *rec = static_cast<hctx_array *>(kmalloc(sizeof(hctx_array), GFP_KERNEL));
        if (!hctxs || !rec) {
            kfree(hctxs);
            kfree(rec);
            return;
        }
        for (unsigned i = 0; i < q->nr_hw_queues; i++)
            hctxs[i] = q->queue_hw_ctx[i];
        rec->old = q->queue_hw_ctx;
        WRITE_ONCE(q->queue_hw_ctx, hctxs);
        if (rec->old)
            call_rcu(&rec->rcu, free_hctx_array);
        else
            kfree(rec);
    }
    unsigned i;
    for (i = 0; i < set->nr_hw_queues; i++) {
        blk_mq_hw_ctx *old_hctx = i < old_nr ? q->queue_hw_ctx[i] : nullptr;
        int old_node = NUMA_NO_NODE;
        int node = blk_mq_hw_queue_to_node(&set->map[HCTX_TYPE_DEFAULT], i);
        if (old_hctx) {
            old_node = old_hctx->numa_node;
            blk_mq_remove_cpuhp(old_hctx);
            blk_mq_exit_hctx(q, set, old_hctx, i);
        }
        blk_mq_hw_ctx *hctx = blk_mq_alloc_and_init_hctx(set, q, i, node);
        if (!hctx && old_hctx) {
            pr_warn("Allocate new hctx on node %d fails, fallback to previous one on node %d\n", node, old_node);
            hctx = blk_mq_alloc_and_init_hctx(set, q, i, old_node);
            WARN_ON_ONCE(!hctx);
        }
        q->queue_hw_ctx[i] = hctx;
        if (!hctx)
            break;
    }
    if (i != set->nr_hw_queues) {
        // Not every index got a context: those beyond the old count go again.
        for (unsigned j = old_nr; j < i; j++) {
            blk_mq_remove_cpuhp(q->queue_hw_ctx[j]);
            blk_mq_exit_hctx(q, set, q->queue_hw_ctx[j], j);
            q->queue_hw_ctx[j] = nullptr;
        }
        q->nr_hw_queues = i < old_nr ? i : old_nr;
    } else {
        for (unsigned j = set->nr_hw_queues; j < old_nr; j++) {
            blk_mq_hw_ctx *hctx = q->queue_hw_ctx[j];
            if (hctx) {
                blk_mq_remove_cpuhp(hctx);
                blk_mq_exit_hctx(q, set, hctx, j);
                q->queue_hw_ctx[j] = nullptr;
            }
        }
        q->nr_hw_queues = set->nr_hw_queues;
    }
}

static void blk_mq_map_swqueue(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        cpumask_clear(&hctx->cpumask);
        hctx->nr_ctx = 0;
        hctx->dispatch_from = nullptr;
    }
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        blk_mq_ctx *ctx = &q->queue_ctx[cpu];
        for (unsigned j = 0; j < set->nr_maps; j++) {
            // A map without queues sends its requests to the default-type context, which the
            // default map gave this CPU first.  A default map without queues (more maps than
            // hardware queues) still gets one: the CPU's entry, which names queue 0 unless the
            // driver set another, so that the context requests reach is mapped and has tags.
            if (!set->map[j].nr_queues && j != HCTX_TYPE_DEFAULT) {
                ctx->hctxs[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, cpu);
                continue;
            }
            unsigned hctx_idx = set->map[j].mq_map[cpu];
            if (hctx_idx >= set->nr_hw_queues ||
                (!set->tags[hctx_idx] && !__blk_mq_alloc_map_and_rqs(set, hctx_idx)))
                set->map[j].mq_map[cpu] = 0; // queue 0 always has tags
            blk_mq_hw_ctx *hctx = blk_mq_map_queue_type(q, hctx_type(j), cpu);
            ctx->hctxs[j] = hctx;
            if (cpumask_test_cpu(cpu, &hctx->cpumask))
                continue;
            cpumask_set_cpu(cpu, &hctx->cpumask);
            hctx->type = u16(j);
            ctx->index_hw[hctx->type] = hctx->nr_ctx;
            BUG_ON(hctx->nr_ctx == 0xffff);
            hctx->ctxs[hctx->nr_ctx++] = ctx;
        }
        for (unsigned j = set->nr_maps; j < HCTX_MAX_TYPES; j++)
            ctx->hctxs[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, cpu);
    }
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (!hctx->nr_ctx) {
            if (i)
                blk_mq_free_map_and_rqs_at(set, i);
            hctx->tags = nullptr;
            continue;
        }
        hctx->tags = set->tags[i];
        WARN_ON(!hctx->tags);
        hctx->ctx_map = 0;
        hctx->next_cpu = cpumask_test_cpu(0, &hctx->cpumask) && cpu_online(0) ? 0 : 1;
        hctx->next_cpu_batch = 8;
    }
}

static void queue_set_hctx_shared(request_queue *q, bool shared)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (shared)
            hctx->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        else {
            blk_mq_tag_idle(hctx);
            hctx->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        }
    }
}

static void blk_mq_update_tag_set_shared(blk_mq_tag_set *set, bool shared)
{
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        blk_mq_freeze_queue_nomemsave(q);
        queue_set_hctx_shared(q, shared);
        blk_mq_unfreeze_queue_nomemrestore(q);
    }
}

static void blk_mq_add_queue_tag_set(blk_mq_tag_set *set, request_queue *q)
{
    mutex_lock(&set->tag_list_lock);
    if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
        set->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_update_tag_set_shared(set, true);
    }
    if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
        queue_set_hctx_shared(q, true);
    list_add_tail(&q->tag_set_list, &set->tag_list);
    mutex_unlock(&set->tag_list_lock);
}

static void blk_mq_del_queue_tag_set(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    mutex_lock(&set->tag_list_lock);
    list_del_init(&q->tag_set_list);
    if (list_is_singular(&set->tag_list)) {
        set->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_update_tag_set_shared(set, false);
    }
    mutex_unlock(&set->tag_list_lock);
}

// Requests given back go in again: those the driver prepared already at the tail of their
// context's dispatch list, past the scheduler; the others at the head of the queue; then the
// flush requests, and every context is run.
static void blk_mq_requeue_work(work_item *work)
{
    request_queue *q = container_of(work, request_queue, requeue_work.work);
    LIST_HEAD(rq_list);
    LIST_HEAD(flush_list);
    unsigned long flags;
    spin_lock_irqsave(&q->requeue_lock, flags);
    list_splice_init(&q->requeue_list, &rq_list);
    list_splice_init(&q->flush_list, &flush_list);
    spin_unlock_irqrestore(&q->requeue_lock, flags);
    while (!list_empty(&rq_list)) {
        request *rq = list_first_entry(&rq_list, &request::queuelist);
        list_del_init(&rq->queuelist);
        if (rq->rq_flags & RQF_DONTPREP)
            blk_mq_request_bypass_insert(rq, 0);
        else
            blk_mq_insert_request(rq, BLK_MQ_INSERT_AT_HEAD);
    }
    while (!list_empty(&flush_list)) {
        request *rq = list_first_entry(&flush_list, &request::queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_insert_request(rq, 0);
    }
    blk_mq_run_hw_queues(q, false);
}

void blk_mq_kick_requeue_list(request_queue *q) { kblockd_mod_delayed_work_on(WORK_CPU_ANY, &q->requeue_work, 0); }

void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs)
{
    kblockd_mod_delayed_work_on(WORK_CPU_ANY, &q->requeue_work, msecs_to_jiffies(unsigned(msecs)));
}

// ---- Time-outs -----------------------------------------------------------------------------

namespace {
struct blk_expired_data {
    bool has_timedout_rq;
    unsigned long next;
    unsigned long timeout_start;
};
} // namespace

// An in-flight request not yet timed out whose deadline has come; the others' deadlines give
// the earliest future one.
static bool blk_mq_req_expired(request *rq, blk_expired_data *expired)
{
    if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT || (rq->rq_flags & RQF_TIMED_OUT))
        return false;
    unsigned long deadline = READ_ONCE(rq->deadline);
    if (time_after_eq(expired->timeout_start, deadline))
        return true;
    if (expired->next == 0 || time_after(expired->next, deadline))
        expired->next = deadline;
    return false;
}

static void blk_mq_rq_timed_out(request *rq)
{
    rq->rq_flags |= RQF_TIMED_OUT;
    if (rq->q->mq_ops->timeout) {
        int ret = rq->q->mq_ops->timeout(rq);
        if (ret == BLK_EH_DONE)
            return;
        WARN_ON_ONCE(ret != BLK_EH_RESET_TIMER);
    }
    blk_add_timer(rq);
}

static bool blk_mq_check_expired(request *rq, void *priv)
{
    auto *expired = static_cast<blk_expired_data *>(priv);
    if (blk_mq_req_expired(rq, expired)) {
        expired->has_timedout_rq = true;
        return false;
    }
    return true;
}

static bool blk_mq_handle_expired(request *rq, void *priv)
{
    // Looked at again: the request may have completed and been reused since the first walk.
    if (blk_mq_req_expired(rq, static_cast<blk_expired_data *>(priv)))
        blk_mq_rq_timed_out(rq);
    return true;
}

void blk_mq_timeout_work(work_item *work)
{
    request_queue *q = container_of(work, request_queue, timeout_work);
    // A plain try, not queue entry: a freeze waiting for requests must not stop the scan.
    if (!percpu_ref_tryget(&q->q_usage_counter))
        return;
    blk_expired_data expired = {false, 0, jiffies};
    blk_mq_queue_tag_busy_iter(q, blk_mq_check_expired, &expired);
    if (expired.has_timedout_rq) {
        // A request being issued right now is not timed out before it was started.
        blk_mq_wait_quiesce_done(q->tag_set);
        expired.next = 0;
        blk_mq_queue_tag_busy_iter(q, blk_mq_handle_expired, &expired);
    }
    if (expired.next != 0) {
        mod_timer(&q->timeout, expired.next);
    } else {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
            if (blk_mq_hw_queue_mapped(hctx))
                blk_mq_tag_idle(hctx);
        }
    }
    blk_queue_exit(q);
}

int blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q)
{
    q->mq_ops = set->ops;
    q->tag_set = set;
    if (blk_mq_alloc_ctxs(q))
        goto err_exit;
    INIT_LIST_HEAD(&q->idle_hctx_list);
    __blk_mq_realloc_hw_ctxs(set, q);
    if (!q->nr_hw_queues)
        goto err_hctxs;
    blk_mq_add_hw_queues_cpuhp(q);
    q->rq_timeout = set->timeout ? set->timeout : 30 * HZ;
    blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
    INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
    INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
    INIT_LIST_HEAD(&q->requeue_list);
    INIT_LIST_HEAD(&q->flush_list);
    q->nr_requests = set->queue_depth;
    q->async_depth = set->queue_depth;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        blk_mq_ctx *ctx = &q->queue_ctx[cpu];
        ctx->cpu = cpu;
        spin_lock_init(&ctx->lock);
        for (auto &l : ctx->rq_lists)
            INIT_LIST_HEAD(&l);
        ctx->queue = q;
    }
    blk_mq_map_swqueue(q);
    blk_mq_add_queue_tag_set(set, q);
    return 0;
err_hctxs:
    kfree(q->queue_hw_ctx);
    q->queue_hw_ctx = nullptr;
    blk_mq_sysfs_deinit(q);
err_exit:
    q->mq_ops = nullptr;
    q->tag_set = nullptr;
    return -ENOMEM;
}

request_queue *blk_mq_alloc_queue(blk_mq_tag_set *set, queue_limits *set_lim, void *queuedata)
{
    queue_limits lim = set_lim ? *set_lim : queue_limits{};
    lim.features |= BLK_FEAT_IO_STAT | BLK_FEAT_NOWAIT;
    if (set->nr_maps > HCTX_TYPE_POLL)
        lim.features |= BLK_FEAT_POLL;
    request_queue *q = blk_alloc_queue(&lim, set->numa_node);
    if (IS_ERR(q))
        return q;
    q->queuedata = queuedata;
    int ret = blk_mq_init_allocated_queue(set, q);
    if (ret) {
        blk_put_queue(q);
        return static_cast<request_queue *>(ERR_PTR(ret));
    }
    blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
    return q;
}

gendisk *blk_mq_alloc_disk(blk_mq_tag_set *set, queue_limits *lim, void *queuedata)
{
    request_queue *q = blk_mq_alloc_queue(set, lim, queuedata);
    if (IS_ERR(q))
        return ERR_CAST<gendisk>(q);
    gendisk *disk = __alloc_disk_node(q, set->numa_node, nullptr);
    if (!disk) {
        blk_mq_destroy_queue(q);
        blk_put_queue(q);
        return ERR_PTR<gendisk>(-ENOMEM);
    }
    set_bit(DISK_STATE_OWNS_QUEUE, &disk->state);
    return disk;
}

gendisk *blk_mq_alloc_disk_for_queue(request_queue *q, void *lkclass)
{
    if (!blk_get_queue(q))
        return nullptr;
    gendisk *disk = __alloc_disk_node(q, NUMA_NO_NODE, lkclass);
    if (!disk)
        blk_put_queue(q);
    return disk;
}

void blk_mq_cancel_work_sync(request_queue *q)
{
    cancel_delayed_work_sync(&q->requeue_work);
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        cancel_delayed_work_sync(&q->queue_hw_ctx[i]->run_work);
}

void blk_mq_exit_queue(request_queue *q)
{
    blk_mq_tag_set *set = q->tag_set;
    blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
    blk_mq_del_queue_tag_set(q);
}

void blk_mq_destroy_queue(request_queue *q)
{
    WARN_ON_ONCE(!queue_is_mq(q));
    WARN_ON_ONCE(test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags));
    blk_queue_flag_set(QUEUE_FLAG_DYING, q);
    blk_queue_start_drain(q);
    blk_mq_freeze_queue_wait(q);
    blk_sync_queue(q);
    blk_mq_cancel_work_sync(q);
    blk_mq_exit_queue(q);
}

void blk_mq_release(request_queue *q)
{
    // Every context is out of service by now: exited contexts wait on the idle list.
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        WARN_ON_ONCE(q->queue_hw_ctx[i] && list_empty(&q->queue_hw_ctx[i]->hctx_list));
    while (!list_empty(&q->idle_hctx_list)) {
        blk_mq_hw_ctx *hctx = list_first_entry(&q->idle_hctx_list, &blk_mq_hw_ctx::hctx_list);
        list_del_init(&hctx->hctx_list);
        kobject_put(&hctx->kobj);
    }
    kfree(q->queue_hw_ctx);
    q->queue_hw_ctx = nullptr;
    q->nr_hw_queues = 0;
    blk_mq_sysfs_deinit(q);
}

// Records every queue's scheduler of the set in the table, with resources for nr contexts.
static int blk_mq_elv_prepare(xarray *tbl, blk_mq_tag_set *set, unsigned nr)
{
    if (blk_mq_alloc_sched_ctx_batch(tbl, set))
        return -ENOMEM;
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        auto *ctx = static_cast<elv_change_ctx *>(xa_load(tbl, static_cast<unsigned long>(q->id)));
        mutex_lock(&q->elevator_lock);
        if (q->elevator) {
            ctx->name = q->elevator->type->elevator_name;
            ctx->type = elevator_find_get(ctx->name);
        } else {
            ctx->name = "none";
        }
        mutex_unlock(&q->elevator_lock);
    }
    return blk_mq_alloc_sched_res_batch(tbl, set, nr);
}

static void blk_mq_elv_release(xarray *tbl, blk_mq_tag_set *set)
{
    unsigned long idx = 0;
    while (auto *ctx = static_cast<elv_change_ctx *>(xa_find(tbl, &idx, ~0ul, XA_PRESENT))) {
        if (ctx->type) {
            if (!ctx->new_)
                blk_mq_free_sched_res(&ctx->res, ctx->type, set);
            elevator_put(ctx->type);
            ctx->type = nullptr;
        }
        idx++;
    }
    blk_mq_free_sched_ctx_batch(tbl);
    xa_destroy(tbl);
}

// The frozen queues of the set lose their schedulers before their contexts change.
static void blk_mq_elv_switch_none(blk_mq_tag_set *set)
{
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list))
        if (q->elevator)
            elevator_set_none(q);
}

void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, int nr_hw_queues)
{
    down_write(&set->update_nr_hwq_lock);
    mutex_lock(&set->tag_list_lock);
    unsigned prev_nr = set->nr_hw_queues;
    if (set->nr_maps == 1 && unsigned(nr_hw_queues) > nr_cpu_ids)
        nr_hw_queues = int(nr_cpu_ids);
    if (nr_hw_queues < 1 || (set->nr_maps == 1 && unsigned(nr_hw_queues) == prev_nr)) {
        mutex_unlock(&set->tag_list_lock);
        up_write(&set->update_nr_hwq_lock);
        return;
    }
    unsigned nr = unsigned(nr_hw_queues);
    bool frozen = false;
    // The schedulers leave while the contexts change and come back on the new ones, with
    // resources made now, before anything is frozen.
    xarray elv_tbl;
    xa_init(&elv_tbl);
    if (blk_mq_elv_prepare(&elv_tbl, set, nr)) {
        pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr);
        blk_mq_elv_release(&elv_tbl, set);
        mutex_unlock(&set->tag_list_lock);
        up_write(&set->update_nr_hwq_lock);
        return;
    }
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list))
        blk_mq_sysfs_unregister_hctxs(q);
    if (nr > prev_nr) {
        auto *new_tags = static_cast<blk_mq_tags **>(kcalloc(nr, sizeof(blk_mq_tags *), GFP_KERNEL));
        bool ok = new_tags != nullptr;
        if (ok) {
            for (unsigned i = 0; i < prev_nr; i++)
                new_tags[i] = set->tags[i];
            blk_mq_tags **old = set->tags;
            set->tags = new_tags;
            for (unsigned i = prev_nr; i < nr && ok; i++)
                ok = __blk_mq_alloc_map_and_rqs(set, i);
            set->tags = old;
            if (!ok) {
                for (unsigned i = prev_nr; i < nr; i++)
                    if (new_tags[i] && !blk_mq_is_shared_tags(set->flags))
                        blk_mq_free_map_and_rqs(set, new_tags[i], i);
                kfree(new_tags);
            } else {
                for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list))
                    blk_mq_freeze_queue_nomemsave(q);
                frozen = true;
                blk_mq_elv_switch_none(set);
                kfree(set->tags);
                set->tags = new_tags;
            }
        }
        if (!ok) {
            pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr);
            goto out;
        }
    } else {
        for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list))
            blk_mq_freeze_queue_nomemsave(q);
        frozen = true;
        blk_mq_elv_switch_none(set);
    }
    for (;;) {
        set->nr_hw_queues = nr;
        for (unsigned i = 0; i < set->nr_maps; i++)
            set->map[i].nr_queues = nr;
        blk_mq_update_queue_map(set);
        bool fallback = false;
        for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
            __blk_mq_realloc_hw_ctxs(set, q);
            if (q->nr_hw_queues != set->nr_hw_queues)
                fallback = true;
        }
        if (!fallback || nr == prev_nr)
            break;
        pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr);
        for (unsigned i = prev_nr; i < nr; i++)
            blk_mq_free_map_and_rqs_at(set, i);
        nr = prev_nr;
    }
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        blk_mq_map_swqueue(q);
        if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
            queue_set_hctx_shared(q, true);
    }
out:
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        if (frozen) {
            // Unfreezes the queue, with its scheduler back on the new contexts.
            auto *ctx = static_cast<elv_change_ctx *>(xa_load(&elv_tbl, static_cast<unsigned long>(q->id)));
            if (ctx)
                elv_update_nr_hw_queues(q, ctx);
            else
                blk_mq_unfreeze_queue_nomemrestore(q);
        }
        blk_mq_add_hw_queues_cpuhp(q);
        blk_mq_sysfs_register_hctxs(q);
    }
    blk_mq_elv_release(&elv_tbl, set);
    for (unsigned i = set->nr_hw_queues; i < prev_nr; i++)
        blk_mq_free_map_and_rqs_at(set, i);
    mutex_unlock(&set->tag_list_lock);
    up_write(&set->update_nr_hwq_lock);
}

// Changes the request depth of a frozen queue: the driver tags without a scheduler, else the
// scheduler tags, installing et (bigger tables made beforehand) when given; the record that
// was replaced is returned for the caller to free.
elevator_tags *blk_mq_update_nr_requests(request_queue *q, elevator_tags *et, unsigned nr)
{
    blk_mq_tag_set *set = q->tag_set;
    elevator_tags *old = nullptr;
    blk_mq_quiesce_queue(q);
    if (q->elevator) {
        if (blk_mq_is_shared_tags(set->flags)) {
            sbitmap_queue_resize(&q->sched_shared_tags->bitmap_tags, nr - set->reserved_tags);
        } else if (et) {
            old = q->elevator->et;
            q->elevator->et = et;
            for (unsigned i = 0; i < q->nr_hw_queues; i++)
                q->queue_hw_ctx[i]->sched_tags = et->tags[i];
        } else {
            for (unsigned i = 0; i < q->nr_hw_queues; i++)
                sbitmap_queue_resize(&q->queue_hw_ctx[i]->sched_tags->bitmap_tags,
                                     nr - q->queue_hw_ctx[i]->sched_tags->nr_reserved_tags);
        }
    } else if (blk_mq_is_shared_tags(set->flags)) {
        blk_mq_tag_resize_shared_tags(set, nr);
    } else {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
            if (hctx->tags)
                sbitmap_queue_resize(&hctx->tags->bitmap_tags, nr - hctx->tags->nr_reserved_tags);
        }
    }
    unsigned async = unsigned(u64(nr) * q->async_depth / (q->nr_requests ? q->nr_requests : 1));
    q->async_depth = async ? async : 1;
    q->nr_requests = nr;
    if (q->elevator && q->elevator->type->ops.depth_updated)
        q->elevator->type->ops.depth_updated(q);
    blk_mq_unquiesce_queue(q);
    // A record passed in and not installed goes back to the caller too.
    return old ? old : (q->elevator && q->elevator->et == et ? nullptr : et);
}

// ---- Requests ------------------------------------------------------------------------------

static request *blk_mq_rq_ctx_init(blk_mq_alloc_data *data, blk_mq_tags *tags, unsigned tag)
{
    request *rq = tags->static_rqs[tag];
    rq->q = data->q;
    rq->mq_ctx = data->ctx;
    rq->mq_hctx = data->hctx;
    rq->cmd_flags = data->cmd_flags;
    rq->rq_flags = data->rq_flags;
    if (data->flags & BLK_MQ_REQ_PM)
        rq->rq_flags |= RQF_PM;
    if (data->rq_flags & RQF_SCHED_TAGS) {
        rq->tag = BLK_MQ_NO_TAG;
        rq->internal_tag = int(tag);
    } else {
        rq->tag = int(tag);
        rq->internal_tag = BLK_MQ_NO_TAG;
    }
    rq->timeout = 0;
    rq->part = nullptr;
    rq->io_start_time_ns = 0;
    rq->stats_sectors = 0;
    rq->nr_phys_segments = 0;
    rq->nr_integrity_segments = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->deadline = 0;
    atomic_set(&rq->ref, 1);
    if (rq->rq_flags & RQF_USE_SCHED)
        blk_mq_sched_prepare(rq);
    return rq;
}

static void blk_mq_add_active_requests(blk_mq_hw_ctx *hctx, int n)
{
    if (!(hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
        return;
    if (blk_mq_is_shared_tags(hctx->flags))
        atomic_add(n, &hctx->queue->nr_active_requests_shared_tags);
    else
        atomic_add(n, &hctx->nr_active);
}

static request *__blk_mq_alloc_requests_batch(blk_mq_alloc_data *data)
{
    unsigned tag_offset;
    int nr = 0;
    blk_mq_tags *tags = blk_mq_tags_from_data(data);
    unsigned long tag_mask;
    do {
        tag_mask = blk_mq_get_tags(data, int(data->nr_tags - unsigned(nr)), &tag_offset);
        if (!tag_mask)
            break;
        for (unsigned i = 0; tag_mask; i++) {
            if (!(tag_mask & (1ul << i)))
                continue;
            tag_mask &= ~(1ul << i);
            request *rq = blk_mq_rq_ctx_init(data, tags, tag_offset + i);
            rq_list_add_head(data->cached_rqs, rq);
            nr++;
        }
    } while (unsigned(nr) < data->nr_tags);
    if (!nr)
        return nullptr;
    if (!(data->rq_flags & RQF_SCHED_TAGS))
        blk_mq_add_active_requests(data->hctx, nr);
    // The caller holds one usage reference: one more for each further request.
    percpu_ref_get_many(&data->q->q_usage_counter, unsigned(nr - 1));
    data->nr_tags -= unsigned(nr);
    return rq_list_pop(data->cached_rqs);
}

static request *__blk_mq_alloc_requests(blk_mq_alloc_data *data)
{
    request_queue *q = data->q;
    if (data->cmd_flags & REQ_NOWAIT)
        data->flags |= BLK_MQ_REQ_NOWAIT;
retry:
    data->ctx = blk_mq_get_ctx(q);
    data->hctx = blk_mq_map_queue(data->cmd_flags, data->ctx);
    if (q->elevator) {
        // Flushes and pass-through requests skip the scheduler but use its tags; the scheduler
        // may lower the depth every other allocation may use.
        elevator_queue *e = q->elevator;
        data->rq_flags |= RQF_SCHED_TAGS;
        if (!op_is_flush(data->cmd_flags) && !blk_op_is_passthrough(data->cmd_flags)) {
            data->rq_flags |= RQF_USE_SCHED;
            if (e->type->ops.limit_depth)
                e->type->ops.limit_depth(data->cmd_flags, data);
        }
    } else {
        blk_mq_tag_busy(data->hctx);
    }
    if (data->flags & BLK_MQ_REQ_RESERVED)
        data->rq_flags |= RQF_RESV;
    if (data->nr_tags > 1) {
        request *rq = __blk_mq_alloc_requests_batch(data);
        if (rq)
            return rq;
        data->nr_tags = 1;
    }
    int tag = blk_mq_get_tag(data);
    if (tag == BLK_MQ_NO_TAG) {
        if (data->flags & BLK_MQ_REQ_NOWAIT)
            return nullptr;
        // The context may have gone away with its CPU: try again a little later.
        msleep(3);
        goto retry;
    }
    if (!(data->rq_flags & RQF_SCHED_TAGS))
        blk_mq_add_active_requests(data->hctx, 1);
    return blk_mq_rq_ctx_init(data, blk_mq_tags_from_data(data), unsigned(tag));
}

static void blk_mq_rq_clear_data(request *rq)
{
    rq->data_len = 0;
    rq->sector = ~0ull;
    rq->bio = rq->biotail = nullptr;
    rq->gap_bit = 0;
}

static bool plug_rq_fits(request *rq, request_queue *q, blk_opf_t opf, bool exact_type)
{
    hctx_type want = blk_mq_get_hctx_type(opf), have = hctx_type(rq->mq_hctx->type);
    if (rq->q != q)
        return false;
    if (exact_type ? want != have : !(want == have || (have == HCTX_TYPE_DEFAULT && want == HCTX_TYPE_READ)))
        return false;
    return op_is_flush(rq->cmd_flags) == op_is_flush(opf);
}

static blk_mq_alloc_data make_alloc_data(request_queue *q, unsigned flags, blk_opf_t opf, unsigned nr_tags)
{
    blk_mq_alloc_data data = {};
    data.q = q;
    data.flags = flags;
    data.cmd_flags = opf;
    data.nr_tags = nr_tags;
    return data;
}

static request *blk_mq_alloc_cached_request(request_queue *q, blk_opf_t opf, unsigned flags)
{
    blk_plug *plug = current->plug;
    if (!plug)
        return nullptr;
    if (rq_list_empty(&plug->cached_rqs)) {
        if (plug->nr_ios == 1)
            return nullptr;
        if (blk_queue_enter(q, flags))
            return nullptr;
        blk_mq_alloc_data data = make_alloc_data(q, flags, opf, plug->nr_ios);
        data.cached_rqs = &plug->cached_rqs;
        plug->nr_ios = 1;
        request *rq = __blk_mq_alloc_requests(&data);
        if (!rq)
            blk_queue_exit(q);
        return rq;
    }
    request *rq = rq_list_peek(&plug->cached_rqs);
    if (!plug_rq_fits(rq, q, opf, true))
        return nullptr;
    rq_list_pop(&plug->cached_rqs);
    rq->cmd_flags = opf;
    INIT_LIST_HEAD(&rq->queuelist);
    return rq;
}

request *blk_mq_alloc_request(request_queue *q, blk_opf_t opf, unsigned flags)
{
    request *rq = blk_mq_alloc_cached_request(q, opf, flags);
    if (!rq) {
        int ret = blk_queue_enter(q, flags);
        if (ret)
            return static_cast<request *>(ERR_PTR(ret));
        blk_mq_alloc_data data = make_alloc_data(q, flags, opf, 1);
        rq = __blk_mq_alloc_requests(&data);
        if (!rq) {
            blk_queue_exit(q);
            return static_cast<request *>(ERR_PTR(-EWOULDBLOCK));
        }
    }
    blk_mq_rq_clear_data(rq);
    return rq;
}

request *blk_mq_alloc_request_hctx(request_queue *q, blk_opf_t opf, unsigned flags, unsigned hctx_idx)
{
    if (WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT) || !(flags & BLK_MQ_REQ_RESERVED)))
        return static_cast<request *>(ERR_PTR(-EINVAL));
    if (hctx_idx >= q->nr_hw_queues)
        return static_cast<request *>(ERR_PTR(-EIO));
    int ret = blk_queue_enter(q, flags);
    if (ret)
        return static_cast<request *>(ERR_PTR(ret));
    blk_mq_alloc_data data = make_alloc_data(q, flags, opf, 1);
    data.hctx = q->queue_hw_ctx[hctx_idx];
    ret = -EXDEV;
    if (!blk_mq_hw_queue_mapped(data.hctx))
        goto out_exit;
    {
        unsigned cpu = cpumask_first(&data.hctx->cpumask);
        if (cpu >= nr_cpu_ids || !cpu_online(cpu))
            goto out_exit;
        data.ctx = &q->queue_ctx[cpu];
    }
    if (q->elevator)
        data.rq_flags |= RQF_SCHED_TAGS;
    else
        blk_mq_tag_busy(data.hctx);
    if (flags & BLK_MQ_REQ_RESERVED)
        data.rq_flags |= RQF_RESV;
    ret = -EWOULDBLOCK;
    {
        int tag = blk_mq_get_tag(&data);
        if (tag == BLK_MQ_NO_TAG)
            goto out_exit;
        if (!(data.rq_flags & RQF_SCHED_TAGS))
            blk_mq_add_active_requests(data.hctx, 1);
        request *rq = blk_mq_rq_ctx_init(&data, blk_mq_tags_from_data(&data), unsigned(tag));
        blk_mq_rq_clear_data(rq);
        return rq;
    }
out_exit:
    blk_queue_exit(q);
    return static_cast<request *>(ERR_PTR(ret));
}

static void __blk_mq_free_request(request *rq)
{
    request_queue *q = rq->q;
    blk_mq_ctx *ctx = rq->mq_ctx;
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    int sched_tag = rq->internal_tag;
    rq->mq_hctx = nullptr;
    if (rq->tag != BLK_MQ_NO_TAG) {
        if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
            blk_mq_add_active_requests(hctx, -1);
        blk_mq_put_tag(hctx->tags, ctx, unsigned(rq->tag));
    }
    if (sched_tag != BLK_MQ_NO_TAG)
        blk_mq_put_tag(hctx->sched_tags, ctx, unsigned(sched_tag));
    if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        __blk_mq_sched_restart(hctx);
    blk_queue_exit(q);
}

void blk_mq_free_request(request *rq)
{
    blk_mq_sched_finish(rq);
    if (!blk_rq_is_passthrough(rq))
        rq_qos_done(rq->q, rq);
    WRITE_ONCE(rq->state, MQ_RQ_IDLE);
    int old = atomic_read(&rq->ref);
    if (WARN_ON_ONCE(old < 1))
        return;
    if (atomic_dec_and_test(&rq->ref))
        __blk_mq_free_request(rq);
}

void blk_mq_put_rq_ref(request *rq)
{
    if (is_flush_rq(rq)) {
        if (rq->end_io(rq, 0, nullptr) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
    } else if (atomic_dec_and_test(&rq->ref)) {
        __blk_mq_free_request(rq);
    }
}

void blk_mq_free_plug_rqs(blk_plug *plug)
{
    while (request *rq = rq_list_pop(&plug->cached_rqs))
        blk_mq_free_request(rq);
}

void blk_rq_init(request_queue *q, request *rq)
{
    *rq = {};
    rq->q = q;
    INIT_LIST_HEAD(&rq->queuelist);
    rq->tag = BLK_MQ_NO_TAG;
    rq->internal_tag = BLK_MQ_NO_TAG;
    rq->sector = ~0ull;
    rq->start_time_ns = blk_time_get_ns();
}

void blk_steal_bios(bio_list *list, request *rq)
{
    if (rq->bio) {
        for (bio *b = rq->bio; b; b = b->next) {
            if (b->opf & REQ_POLLED) {
                b->opf &= ~REQ_POLLED;
                b->cookie = BLK_QC_T_NONE;
            }
            b->opf &= ~REQ_NOWAIT;
            bio_clear_flag(b, BIO_QOS_THROTTLED);
            bio_clear_flag(b, BIO_QOS_MERGED);
        }
        if (list->tail)
            list->tail->next = rq->bio;
        else
            list->head = rq->bio;
        list->tail = rq->biotail;
        rq->bio = rq->biotail = nullptr;
    }
    rq->data_len = 0;
}

// ---- Accounting ----------------------------------------------------------------------------

static int rq_stat_group(const request *rq)
{
    if (req_op(rq) == REQ_OP_DISCARD)
        return STAT_DISCARD;
    return op_is_write(req_op(rq)) ? STAT_WRITE : STAT_READ;
}

template <typename F> static void rq_part_stat(block_device *part, F fn)
{
    fn(part->bd_stats);
    if (bdev_is_partition(part))
        fn(bdev_whole(part)->bd_stats);
}

static void blk_account_io_start(request *rq)
{
    if (!(rq->q->limits.features & BLK_FEAT_IO_STAT))
        return;
    if (blk_rq_is_passthrough(rq)) {
        if (!(rq->q->limits.flags & BLK_FLAG_IOSTATS_PASSTHROUGH) || !rq->bio || !rq->bio->bdev ||
            blk_rq_bytes(rq) & (bdev_logical_block_size(rq->bio->bdev) - 1))
            return;
    }
    rq->rq_flags |= RQF_IO_STAT;
    rq->start_time_ns = blk_time_get_ns();
    if (rq->bio && rq->bio->bdev)
        rq->part = rq->bio->bdev;
    else if (rq->q->disk)
        rq->part = rq->q->disk->part0;
    if (!rq->part) {
        rq->rq_flags &= ~RQF_IO_STAT;
        return;
    }
    update_io_ticks(rq->part, jiffies, false);
    rq->part->bd_stats->in_flight[op_is_write(req_op(rq))]++;
}

static void blk_account_io_completion(request *rq, unsigned bytes)
{
    if ((rq->rq_flags & RQF_IO_STAT) && bytes && rq->part) {
        int g = rq_stat_group(rq);
        rq_part_stat(rq->part, [&](disk_stats *s) { s->sectors[g] += bytes >> 9; });
    }
}

static void blk_account_io_done(request *rq, u64 now)
{
    if ((rq->rq_flags & RQF_IO_STAT) && !(rq->rq_flags & RQF_FLUSH_SEQ) && rq->part) {
        int g = rq_stat_group(rq);
        update_io_ticks(rq->part, jiffies, true);
        rq_part_stat(rq->part, [&](disk_stats *s) {
            s->ios[g]++;
            s->nsecs[g] += now - rq->start_time_ns;
        });
        rq->part->bd_stats->in_flight[op_is_write(req_op(rq))]--;
    }
}

// The end of a request in the statistics, the scheduler's latency sampling and the disk's counters.
static void __blk_mq_end_request_acct(request *rq, u64 now)
{
    if (rq->rq_flags & RQF_STATS)
        blk_stat_add(rq, now);
    if (rq->rq_flags & RQF_USE_SCHED) {
        elevator_queue *e = rq->q->elevator;
        if (e->type->ops.completed_request)
            e->type->ops.completed_request(rq, now);
    }
    blk_account_io_done(rq, now);
}

// ---- Completion ----------------------------------------------------------------------------

unsigned blk_rq_cur_bytes(const request *rq)
{
    if (!rq->bio)
        return 0;
    bio *b = rq->bio;
    if (!bio_has_data(b))
        return b->iter.size;
    biovec v = bvec_iter_bvec(b->io_vec, b->iter);
    unsigned n = v.bv_len < b->iter.size ? v.bv_len : b->iter.size;
    unsigned in_page = unsigned(PAGE_SIZE - (v.bv_offset & (PAGE_SIZE - 1)));
    return n < in_page ? n : in_page;
}

void blk_dump_rq_flags(request *rq, const char *msg)
{
    pr_info("%s: dev %s: flags=%llx\n", msg, rq->q->disk ? rq->q->disk->disk_name : "?",
            (unsigned long long)rq->cmd_flags);
    pr_info("  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
            blk_rq_cur_bytes(rq) >> 9);
    pr_info("  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
}

static DEFINE_RATELIMIT_STATE(blk_error_ratelimit, 5 * HZ, 10);

static void blk_print_req_error(request *rq, blk_status_t status)
{
    pr_err("%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
           blk_status_to_str(status), rq->q->disk ? rq->q->disk->disk_name : "?", (unsigned long long)blk_rq_pos(rq),
           req_op(rq), blk_op_str(req_op(rq)), rq->cmd_flags & ~REQ_OP_MASK, rq->nr_phys_segments,
           rq->bio ? unsigned(rq->bio->ioprio >> 13) : 0u);
}

bool blk_update_request(request *rq, blk_status_t error, unsigned nr_bytes)
{
    bool quiet = rq->rq_flags & RQF_QUIET;
    if (!rq->bio)
        return false;
    if (error && !blk_rq_is_passthrough(rq) && !quiet &&
        !(rq->q->disk && test_bit(DISK_STATE_DEAD, &rq->q->disk->state)) && __ratelimit(&blk_error_ratelimit))
        blk_print_req_error(rq, error);
    blk_account_io_completion(rq, nr_bytes);
    unsigned total_bytes = 0;
    while (rq->bio) {
        bio *b = rq->bio;
        unsigned bio_bytes = b->iter.size < nr_bytes ? b->iter.size : nr_bytes;
        if (error)
            b->status = error;
        if (bio_bytes == b->iter.size)
            rq->bio = b->next;
        bio_clear_flag(b, BIO_TRACE_COMPLETION);
        if (quiet)
            bio_set_flag(b, BIO_QUIET);
        bio_advance(b, bio_bytes);
        if (!b->iter.size) {
            // A pass-through request's chain stays linked: its mapper releases it from the
            // first bio after completion.
            if (!blk_rq_is_passthrough(rq))
                b->next = nullptr;
            if (!(rq->rq_flags & RQF_FLUSH_SEQ))
                bio_endio(b);
        }
        total_bytes += bio_bytes;
        nr_bytes -= bio_bytes;
        if (!nr_bytes)
            break;
    }
    if (!rq->bio) {
        // A request in the flush sequence finds its bio again through biotail when the
        // sequence ends.
        if (!(rq->rq_flags & RQF_FLUSH_SEQ))
            rq->biotail = nullptr;
        rq->data_len = 0;
        return false;
    }
    rq->data_len -= total_bytes;
    if (!blk_rq_is_passthrough(rq))
        rq->sector += total_bytes >> 9;
    if (rq->rq_flags & RQF_MIXED_MERGE) {
        rq->cmd_flags &= ~REQ_FAILFAST_MASK;
        rq->cmd_flags |= rq->bio->opf & REQ_FAILFAST_MASK;
    }
    if (!(rq->rq_flags & RQF_SPECIAL_PAYLOAD)) {
        if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
            blk_dump_rq_flags(rq, "request botched");
            rq->data_len = blk_rq_cur_bytes(rq);
        }
        rq->nr_phys_segments = u16(blk_recalc_rq_segments(rq));
    }
    return true;
}

static bool blk_mq_need_time_stamp(const request *rq) { return rq->rq_flags & (RQF_IO_STAT | RQF_STATS | RQF_USE_SCHED); }

void __blk_mq_end_request(request *rq, blk_status_t error)
{
    if (blk_mq_need_time_stamp(rq))
        __blk_mq_end_request_acct(rq, blk_time_get_ns());
    blk_mq_sched_finish(rq);
    if (rq->end_io) {
        rq_qos_done(rq->q, rq);
        if (rq->end_io(rq, error, nullptr) == RQ_END_IO_FREE)
            blk_mq_free_request(rq);
    } else {
        blk_mq_free_request(rq);
    }
}

void blk_mq_end_request(request *rq, blk_status_t error)
{
    if (blk_update_request(rq, error, blk_rq_bytes(rq)))
        BUG();
    __blk_mq_end_request(rq, error);
}

// Returns a batch of driver tags of one context with their usage references.
static void blk_mq_flush_tag_batch(blk_mq_hw_ctx *hctx, int *tag_array, int nr_tags)
{
    request_queue *q = hctx->queue;
    blk_mq_add_active_requests(hctx, -nr_tags);
    blk_mq_put_tags(hctx->tags, tag_array, nr_tags);
    percpu_ref_put_many(&q->q_usage_counter, unsigned(nr_tags));
}

void blk_mq_end_request_batch(io_comp_batch *iob)
{
    int tags[BLK_MAX_REQUEST_COUNT], nr_tags = 0;
    blk_mq_hw_ctx *cur_hctx = nullptr;
    u64 now = iob->need_ts ? blk_time_get_ns() : 0;
    while (request *rq = rq_list_pop(&iob->req_list)) {
        unsigned bytes = blk_rq_bytes(rq);
        blk_account_io_completion(rq, bytes);
        for (bio *b = rq->bio; b;) {
            bio *next = b->next;
            bio_clear_flag(b, BIO_TRACE_COMPLETION);
            bio_advance(b, b->iter.size);
            if (!blk_rq_is_passthrough(rq))
                b->next = nullptr;
            if (!(rq->rq_flags & RQF_FLUSH_SEQ))
                bio_endio(b);
            b = next;
        }
        if (!rq->end_io) {
            rq->bio = rq->biotail = nullptr;
            rq->data_len = 0;
        }
        if (iob->need_ts)
            __blk_mq_end_request_acct(rq, now);
        // The scheduler's finish returns what the request held there (kyber's domain token).
        blk_mq_sched_finish(rq);
        rq_qos_done(rq->q, rq);
        if (rq->end_io && rq->end_io(rq, 0, iob) == RQ_END_IO_NONE)
            continue;
        WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        if (!atomic_dec_and_test(&rq->ref))
            continue;
        blk_mq_hw_ctx *hctx = rq->mq_hctx;
        rq->mq_hctx = nullptr;
        if (rq->internal_tag != BLK_MQ_NO_TAG)
            blk_mq_put_tag(hctx->sched_tags, rq->mq_ctx, unsigned(rq->internal_tag));
        if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
            __blk_mq_sched_restart(hctx);
        if (rq->tag == BLK_MQ_NO_TAG) {
            blk_queue_exit(rq->q);
            continue;
        }
        if (nr_tags == int(BLK_MAX_REQUEST_COUNT) || (cur_hctx && cur_hctx != hctx)) {
            blk_mq_flush_tag_batch(cur_hctx, tags, nr_tags);
            nr_tags = 0;
        }
        cur_hctx = hctx;
        tags[nr_tags++] = rq->tag;
    }
    if (nr_tags)
        blk_mq_flush_tag_batch(cur_hctx, tags, nr_tags);
}

static void blk_complete_reqs(llist_head *list)
{
    llist_node *entry = llist_del_all(list);
    // The list was pushed at its head: reversed, it is in submission order.
    llist_node *prev = nullptr;
    while (entry) {
        llist_node *next = entry->next;
        entry->next = prev;
        prev = entry;
        entry = next;
    }
    while (prev) {
        llist_node *next = prev->next;
        request *rq = container_of(prev, request, ipi_list);
        rq->q->mq_ops->complete(rq);
        prev = next;
    }
}

void blk_done_softirq() { blk_complete_reqs(&blk_cpu_done); }

static int blk_softirq_cpu_dead(unsigned)
{
    blk_complete_reqs(&blk_cpu_done);
    return 0;
}

bool blk_mq_complete_request_remote(request *rq)
{
    WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if ((hctx->nr_ctx == 1 && rq->mq_ctx->cpu == smp_processor_id()) || (rq->cmd_flags & REQ_POLLED) ||
        rq->q->nr_hw_queues > 1)
        return false;
    preempt_disable();
    if (llist_add(&rq->ipi_list, &blk_cpu_done))
        raise_softirq(BLOCK_SOFTIRQ);
    preempt_enable();
    return true;
}

void blk_mq_complete_request(request *rq)
{
    // A request that is not in flight (never started, or already completed) is refused: its
    // bios must not be ended twice.
    if (WARN_ON_ONCE(blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT))
        return;
    if (!blk_mq_complete_request_remote(rq))
        rq->q->mq_ops->complete(rq);
}

void blk_mq_start_request(request *rq)
{
    request_queue *q = rq->q;
    if (test_bit(QUEUE_FLAG_STATS, &q->queue_flags) && !blk_rq_is_passthrough(rq)) {
        rq->io_start_time_ns = blk_time_get_ns();
        rq->stats_sectors = u16(blk_rq_sectors(rq));
        rq->rq_flags |= RQF_STATS;
        rq_qos_issue(q, rq);
    }
    WARN_ON_ONCE(blk_mq_rq_state(rq) != MQ_RQ_IDLE);
    blk_add_timer(rq);
    WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
    if (rq->tag != BLK_MQ_NO_TAG)
        WRITE_ONCE(rq->mq_hctx->tags->rqs[rq->tag], rq);
    if (rq->bio && (rq->bio->opf & REQ_POLLED))
        rq->bio->cookie = rq->mq_hctx->queue_num;
}

// ---- Runs ----------------------------------------------------------------------------------

static void blk_mq_run_dispatch(blk_mq_hw_ctx *hctx)
{
    blk_mq_tag_set *set = hctx->queue->tag_set;
    int idx = dispatch_lock(set);
    blk_mq_sched_dispatch_requests(hctx);
    dispatch_unlock(set, idx);
}

static void blk_mq_run_work_fn(work_item *work)
{
    blk_mq_hw_ctx *hctx = container_of(work, blk_mq_hw_ctx, run_work.work);
    blk_mq_run_dispatch(hctx);
}

static int blk_mq_hctx_next_cpu(blk_mq_hw_ctx *hctx)
{
    if (hctx->queue->nr_hw_queues == 1)
        return WORK_CPU_ANY;
    if (hctx->next_cpu != 0)
        return WORK_CPU_ANY;
    if (--hctx->next_cpu_batch > 0)
        return 0;
    hctx->next_cpu_batch = 8;
    if (cpumask_test_cpu(0, &hctx->cpumask))
        return 0;
    hctx->next_cpu = 1;
    hctx->next_cpu_batch = 1;
    return WORK_CPU_ANY;
}

void blk_mq_delay_run_hw_queue(blk_mq_hw_ctx *hctx, unsigned long msecs)
{
    if (blk_mq_hctx_stopped(hctx))
        return;
    kblockd_mod_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->run_work, msecs_to_jiffies(unsigned(msecs)));
}

static bool blk_mq_hw_queue_need_run(blk_mq_hw_ctx *hctx)
{
    return !blk_queue_quiesced(hctx->queue) && blk_mq_hctx_has_pending(hctx);
}

void blk_mq_run_hw_queue(blk_mq_hw_ctx *hctx, bool async)
{
    WARN_ON_ONCE(!async && in_interrupt());
    blk_mq_tag_set *set = hctx->queue->tag_set;
    int idx = dispatch_lock(set);
    bool need_run = blk_mq_hw_queue_need_run(hctx);
    dispatch_unlock(set, idx);
    if (!need_run) {
        // Once more under the queue lock: a concurrent unquiesce is then not missed.
        unsigned long flags;
        spin_lock_irqsave(&hctx->queue->queue_lock, flags);
        need_run = blk_mq_hw_queue_need_run(hctx);
        spin_unlock_irqrestore(&hctx->queue->queue_lock, flags);
        if (!need_run)
            return;
    }
    if (async || !cpumask_test_cpu(smp_processor_id(), &hctx->cpumask)) {
        blk_mq_delay_run_hw_queue(hctx, 0);
        return;
    }
    blk_mq_run_dispatch(hctx);
}

static blk_mq_hw_ctx *blk_mq_get_sq_hctx(request_queue *q)
{
    blk_mq_hw_ctx *hctx = blk_mq_get_ctx(q)->hctxs[HCTX_TYPE_DEFAULT];
    return blk_mq_hctx_stopped(hctx) ? nullptr : hctx;
}

void blk_mq_run_hw_queues(request_queue *q, bool async)
{
    blk_mq_hw_ctx *sq_hctx = test_bit(QUEUE_FLAG_SQ_SCHED, &q->queue_flags) ? blk_mq_get_sq_hctx(q) : nullptr;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (blk_mq_hctx_stopped(hctx))
            continue;
        if (!sq_hctx || sq_hctx == hctx || !list_empty_careful(&hctx->dispatch))
            blk_mq_run_hw_queue(hctx, async);
    }
}

void blk_mq_delay_run_hw_queues(request_queue *q, unsigned long msecs)
{
    blk_mq_hw_ctx *sq_hctx = test_bit(QUEUE_FLAG_SQ_SCHED, &q->queue_flags) ? blk_mq_get_sq_hctx(q) : nullptr;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (blk_mq_hctx_stopped(hctx) || delayed_work_pending(&hctx->run_work))
            continue;
        if (!sq_hctx || sq_hctx == hctx || !list_empty_careful(&hctx->dispatch))
            blk_mq_delay_run_hw_queue(hctx, msecs);
    }
}

void blk_mq_stop_hw_queue(blk_mq_hw_ctx *hctx)
{
    cancel_delayed_work(&hctx->run_work);
    set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

void blk_mq_start_hw_queue(blk_mq_hw_ctx *hctx)
{
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, hctx->flags & BLK_MQ_F_BLOCKING);
}

void blk_mq_start_stopped_hw_queue(blk_mq_hw_ctx *hctx, bool async)
{
    if (!blk_mq_hctx_stopped(hctx))
        return;
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_stop_hw_queues(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        blk_mq_stop_hw_queue(q->queue_hw_ctx[i]);
}

void blk_mq_start_hw_queues(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        blk_mq_start_hw_queue(q->queue_hw_ctx[i]);
}

void blk_mq_start_stopped_hw_queues(request_queue *q, bool async)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        blk_mq_start_stopped_hw_queue(hctx, async || (hctx->flags & BLK_MQ_F_BLOCKING));
    }
}

void blk_mq_wake_waiters(request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (blk_mq_hw_queue_mapped(hctx))
            blk_mq_tag_wakeup_all(hctx->tags, true);
    }
}

int blk_mq_lld_busy(request_queue *q)
{
    return q->mq_ops && q->mq_ops->busy ? q->mq_ops->busy(q) : 0;
}

// ---- Insertion -----------------------------------------------------------------------------

void blk_mq_request_bypass_insert(request *rq, unsigned flags)
{
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    spin_lock(&hctx->lock);
    if (flags & BLK_MQ_INSERT_AT_HEAD)
        list_add(&rq->queuelist, &hctx->dispatch);
    else
        list_add_tail(&rq->queuelist, &hctx->dispatch);
    spin_unlock(&hctx->lock);
}

void blk_mq_insert_request(request *rq, unsigned flags)
{
    blk_mq_ctx *ctx = rq->mq_ctx;
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if (blk_rq_is_passthrough(rq)) {
        blk_mq_request_bypass_insert(rq, flags);
    } else if (req_op(rq) == REQ_OP_FLUSH) {
        blk_mq_request_bypass_insert(rq, BLK_MQ_INSERT_AT_HEAD);
    } else if (rq->rq_flags & RQF_USE_SCHED) {
        LIST_HEAD(list);
        list_add(&rq->queuelist, &list);
        blk_mq_sched_insert_list(hctx, &list, flags);
    } else {
        spin_lock(&ctx->lock);
        if (flags & BLK_MQ_INSERT_AT_HEAD)
            list_add(&rq->queuelist, &ctx->rq_lists[hctx->type]);
        else
            list_add_tail(&rq->queuelist, &ctx->rq_lists[hctx->type]);
        set_bit(ctx->index_hw[hctx->type], &hctx->ctx_map);
        spin_unlock(&ctx->lock);
    }
}

// ---- Dispatch ------------------------------------------------------------------------------

static void blk_mq_update_dispatch_busy(blk_mq_hw_ctx *hctx, bool busy)
{
    unsigned ewma = hctx->dispatch_busy;
    if (!ewma && !busy)
        return;
    ewma *= 7;
    if (busy)
        ewma += 16;
    ewma /= 8;
    hctx->dispatch_busy = ewma;
}

static void __blk_mq_requeue_request(request *rq)
{
    blk_mq_put_driver_tag(rq);
    rq_qos_requeue(rq->q, rq);
    if (blk_mq_request_started(rq)) {
        WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        rq->rq_flags &= ~RQF_TIMED_OUT;
    }
}

void blk_mq_requeue_request(request *rq, bool kick_requeue_list)
{
    request_queue *q = rq->q;
    __blk_mq_requeue_request(rq);
    blk_mq_sched_requeue(rq);
    unsigned long flags;
    spin_lock_irqsave(&q->requeue_lock, flags);
    list_add_tail(&rq->queuelist, &q->requeue_list);
    spin_unlock_irqrestore(&q->requeue_lock, flags);
    if (kick_requeue_list)
        blk_mq_kick_requeue_list(q);
}

static int blk_mq_get_budget(request_queue *q)
{
    return q->mq_ops->get_budget ? q->mq_ops->get_budget(q) : 0;
}

static void blk_mq_put_budget(request_queue *q, int token)
{
    if (q->mq_ops->put_budget)
        q->mq_ops->put_budget(q, token);
}

static void blk_mq_set_rq_budget_token(request *rq, int token)
{
    if (token >= 0 && rq->q->mq_ops->set_rq_budget_token)
        rq->q->mq_ops->set_rq_budget_token(rq, token);
}

static int blk_mq_get_rq_budget_token(request *rq)
{
    return rq->q->mq_ops->get_rq_budget_token ? rq->q->mq_ops->get_rq_budget_token(rq) : -1;
}

static bool blk_mq_get_budget_and_tag(request *rq)
{
    int token = blk_mq_get_budget(rq->q);
    if (token < 0)
        return false;
    blk_mq_set_rq_budget_token(rq, token);
    if (!blk_mq_get_driver_tag(rq)) {
        blk_mq_put_budget(rq->q, token);
        return false;
    }
    return true;
}

static blk_status_t __blk_mq_issue_directly(blk_mq_hw_ctx *hctx, request *rq, bool last)
{
    blk_mq_queue_data bd = {rq, last};
    blk_status_t ret = rq->q->mq_ops->queue_rq(hctx, &bd);
    switch (ret) {
    case BLK_STS_OK:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    case BLK_STS_RESOURCE:
    case BLK_STS_DEV_RESOURCE:
        blk_mq_update_dispatch_busy(hctx, true);
        __blk_mq_requeue_request(rq);
        break;
    default:
        blk_mq_update_dispatch_busy(hctx, false);
        break;
    }
    return ret;
}

static void blk_mq_try_issue_directly(blk_mq_hw_ctx *hctx, request *rq)
{
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->q)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        return;
    }
    if ((rq->rq_flags & RQF_USE_SCHED) || !blk_mq_get_budget_and_tag(rq)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, rq->cmd_flags & REQ_NOWAIT);
        return;
    }
    blk_status_t ret = __blk_mq_issue_directly(hctx, rq, true);
    switch (ret) {
    case BLK_STS_OK:
        break;
    case BLK_STS_RESOURCE:
    case BLK_STS_DEV_RESOURCE:
        blk_mq_request_bypass_insert(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        break;
    default:
        blk_mq_end_request(rq, ret);
        break;
    }
}

static blk_status_t blk_mq_request_issue_directly(request *rq, bool last)
{
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(rq->q)) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, false);
        return BLK_STS_OK;
    }
    if (!blk_mq_get_budget_and_tag(rq))
        return BLK_STS_RESOURCE;
    return __blk_mq_issue_directly(hctx, rq, last);
}

static void blk_mq_commit_rqs(blk_mq_hw_ctx *hctx, int queued, bool from_schedule)
{
    (void)from_schedule;
    if (hctx->queue->mq_ops->commit_rqs && queued)
        hctx->queue->mq_ops->commit_rqs(hctx);
}

// ---- The dispatch loop ---------------------------------------------------------------------

enum prep_dispatch { PREP_DISPATCH_OK, PREP_DISPATCH_NO_TAG, PREP_DISPATCH_NO_BUDGET };

static int blk_mq_dispatch_wake(wait_queue_entry *wait, unsigned, int, void *)
{
    blk_mq_hw_ctx *hctx = container_of(wait, blk_mq_hw_ctx, dispatch_wait);
    sbitmap_queue *sbq = hctx->dispatch_wait_sbq;
    if (!list_empty(&wait->entry)) {
        list_del_init(&wait->entry);
        if (sbq)
            atomic_dec(&sbq->ws_active);
    }
    blk_mq_run_hw_queue(hctx, true);
    return 1;
}

// A context of shared tags that finds none waits on the tags' wait queue for one.
static bool blk_mq_mark_tag_wait(blk_mq_hw_ctx *hctx, request *rq)
{
    if (!(hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED))) {
        blk_mq_sched_mark_restart_hctx(hctx);
        return blk_mq_get_driver_tag(rq);
    }
    wait_queue_entry *wait = &hctx->dispatch_wait;
    if (!list_empty_careful(&wait->entry))
        return false;
    sbitmap_queue *sbq = &hctx->tags->bitmap_tags;
    if (rq->internal_tag != BLK_MQ_NO_TAG && hctx->sched_tags &&
        unsigned(rq->internal_tag) < hctx->sched_tags->nr_reserved_tags)
        sbq = &hctx->tags->breserved_tags;
    wait_queue_head *wq = &sbq_wait_ptr(sbq, &hctx->wait_index)->wait;
    unsigned long flags;
    spin_lock_irqsave(&wq->lock, flags);
    if (!list_empty(&wait->entry)) {
        spin_unlock_irqrestore(&wq->lock, flags);
        return false;
    }
    atomic_inc(&sbq->ws_active);
    hctx->dispatch_wait_sbq = sbq;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    __add_wait_queue(wq, wait);
    bool ret = blk_mq_get_driver_tag(rq);
    if (ret) {
        list_del_init(&wait->entry);
        atomic_dec(&sbq->ws_active);
    }
    spin_unlock_irqrestore(&wq->lock, flags);
    return ret;
}

static prep_dispatch blk_mq_prep_dispatch_rq(request *rq, bool need_budget)
{
    int budget_token = -1;
    if (need_budget) {
        budget_token = blk_mq_get_budget(rq->q);
        if (budget_token < 0) {
            blk_mq_put_driver_tag(rq);
            return PREP_DISPATCH_NO_BUDGET;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
    }
    if (!blk_mq_get_driver_tag(rq) && !blk_mq_mark_tag_wait(rq->mq_hctx, rq)) {
        if (need_budget)
            blk_mq_put_budget(rq->q, budget_token);
        return PREP_DISPATCH_NO_TAG;
    }
    return PREP_DISPATCH_OK;
}

static void blk_mq_release_budgets(request_queue *q, list_head *list)
{
    for (auto *rq : list_entries(list, &request::queuelist)) {
        int token = blk_mq_get_rq_budget_token(rq);
        if (token >= 0)
            blk_mq_put_budget(q, token);
    }
}

bool blk_mq_dispatch_rq_list(blk_mq_hw_ctx *hctx, list_head *list, bool get_budget)
{
    request_queue *q = hctx->queue;
    if (list_empty(list))
        return false;
    prep_dispatch prep = PREP_DISPATCH_OK;
    bool needs_resource = false;
    int queued = 0;
    blk_status_t ret = BLK_STS_OK;
    do {
        request *rq = list_first_entry(list, &request::queuelist);
        WARN_ON_ONCE(hctx != rq->mq_hctx);
        prep = blk_mq_prep_dispatch_rq(rq, get_budget);
        if (prep != PREP_DISPATCH_OK)
            break;
        list_del_init(&rq->queuelist);
        blk_mq_queue_data bd = {rq, list_empty(list)};
        ret = q->mq_ops->queue_rq(hctx, &bd);
        if (ret == BLK_STS_OK) {
            queued++;
        } else if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE) {
            list_add(&rq->queuelist, list);
            __blk_mq_requeue_request(rq);
            needs_resource = ret == BLK_STS_RESOURCE;
            prep = PREP_DISPATCH_OK;
            break;
        } else {
            blk_mq_end_request(rq, ret);
        }
    } while (!list_empty(list));

    if (!list_empty(list) || ret != BLK_STS_OK)
        blk_mq_commit_rqs(hctx, queued, false);
    if (list_empty(list)) {
        blk_mq_update_dispatch_busy(hctx, false);
        return true;
    }
    bool no_tag = prep == PREP_DISPATCH_NO_TAG && (hctx->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED));
    if (!get_budget)
        blk_mq_release_budgets(q, list);
    spin_lock(&hctx->lock);
    list_splice_tail_init(list, &hctx->dispatch);
    spin_unlock(&hctx->lock);
    if (prep == PREP_DISPATCH_NO_BUDGET)
        needs_resource = true;
    // The restart mark is tested after the requests are back on the dispatch list: a free
    // that cleared it meanwhile is followed by this run.
    bool no_restart = !test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
    if (no_restart || (no_tag && list_empty_careful(&hctx->dispatch_wait.entry)))
        blk_mq_run_hw_queue(hctx, true);
    else if (needs_resource)
        blk_mq_delay_run_hw_queue(hctx, BLK_MQ_RESOURCE_DELAY);
    blk_mq_update_dispatch_busy(hctx, true);
    return false;
}

// ---- Submission ----------------------------------------------------------------------------

void blk_rq_bio_prep(request *rq, bio *b, unsigned nr_segs)
{
    if (b->opf & REQ_RAHEAD)
        rq->cmd_flags |= REQ_FAILFAST_MASK;
    rq->bio = rq->biotail = b;
    rq->sector = b->iter.sector;
    rq->data_len = b->iter.size;
    rq->gap_bit = b->gap_bit;
    rq->nr_phys_segments = u16(nr_segs);
}

static void blk_mq_bio_to_request(request *rq, bio *b, unsigned nr_segs)
{
    blk_rq_bio_prep(rq, b, nr_segs);
    blk_account_io_start(rq);
}

static void blk_add_rq_to_plug(blk_plug *plug, request *rq)
{
    request *last = plug->mq_list.tail;
    (void)last;
    request *first = plug->mq_list.head;
    if (plug->rq_count >= (plug->multiple_queues ? 2 * BLK_MAX_REQUEST_COUNT : BLK_MAX_REQUEST_COUNT) ||
        (first && !test_bit(QUEUE_FLAG_NOMERGES, &rq->q->queue_flags) && blk_rq_bytes(first) >= BLK_PLUG_FLUSH_SIZE)) {
        if (plug->rq_count) {
            blk_mq_flush_plug_list(plug, false);
            first = nullptr;
        }
    }
    first = plug->mq_list.head;
    if (!plug->multiple_queues && first && first->q != rq->q)
        plug->multiple_queues = true;
    if (!plug->has_elevator && (rq->rq_flags & RQF_SCHED_TAGS))
        plug->has_elevator = true;
    rq_list_add_tail(&plug->mq_list, rq);
    plug->rq_count++;
}

// Whether a cached request of the plug fits the bio, and if so takes it.
static request *blk_mq_peek_cached_request(blk_plug *plug, request_queue *q, blk_opf_t opf)
{
    if (!plug || rq_list_empty(&plug->cached_rqs))
        return nullptr;
    request *rq = rq_list_peek(&plug->cached_rqs);
    if (!plug_rq_fits(rq, q, opf, false))
        return nullptr;
    return rq;
}

void blk_mq_submit_bio(bio *b)
{
    request_queue *q = bdev_get_queue(b->bdev);
    blk_plug *plug = current->plug;
    unsigned nr_segs = 0;
    request *rq = blk_mq_peek_cached_request(plug, q, b->opf);
    if (rq) {
        rq_list_pop(&plug->cached_rqs);
    } else {
        // The fast entry; a queue that is dying, frozen or admits only power-management
        // requests takes the slow one, which waits or ends the bio.
        bool entered = percpu_ref_tryget_live(&q->q_usage_counter);
        if (entered && atomic_read(&q->pm_only)) {
            percpu_ref_put(&q->q_usage_counter);
            entered = false;
        }
        if (!entered && __bio_queue_enter(q, b))
            return;
    }
    auto leave = [&] {
        if (rq)
            rq_list_add_head(&plug->cached_rqs, rq);
        else
            blk_queue_exit(q);
    };

    if ((b->iter.size | (b->iter.sector << 9)) & (q->limits.logical_block_size - 1)) {
        bio_io_error(b);
        leave();
        return;
    }
    if ((b->opf & REQ_POLLED) &&
        (!(q->limits.features & BLK_FEAT_POLL) || q->tag_set->map[HCTX_TYPE_POLL].nr_queues == 0)) {
        b->status = BLK_STS_NOTSUPP;
        bio_endio(b);
        leave();
        return;
    }
    b = __bio_split_to_limits(b, &q->limits, &nr_segs);
    if (!b) {
        leave();
        return;
    }
    if (!test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags) && bio_mergeable(b)) {
        if (blk_attempt_plug_merge(q, b, nr_segs) || blk_mq_sched_bio_merge(q, b, nr_segs)) {
            leave();
            return;
        }
    }
    if (rq) {
        rq_qos_throttle(q, b);
        blk_time_get_ns();
        rq->cmd_flags = b->opf;
        INIT_LIST_HEAD(&rq->queuelist);
    } else {
        rq_qos_throttle(q, b);
        blk_mq_alloc_data data = make_alloc_data(q, 0, b->opf, 1);
        if (plug) {
            data.nr_tags = plug->nr_ios;
            plug->nr_ios = 1;
            data.cached_rqs = &plug->cached_rqs;
        }
        rq = __blk_mq_alloc_requests(&data);
        if (!rq) {
            rq_qos_cleanup(q, b);
            if (b->opf & REQ_NOWAIT) {
                bio_set_flag(b, BIO_QUIET);
                b->status = BLK_STS_AGAIN;
                bio_endio(b);
            }
            blk_queue_exit(q);
            return;
        }
    }
    rq_qos_track(q, rq, b);
    blk_mq_bio_to_request(rq, b, nr_segs);
    // Pre-flush and FUA requests go through the flush machinery, which completes them, queues
    // them in its sequence, or hands them back for normal dispatch.
    if (op_is_flush(b->opf) && blk_insert_flush(rq))
        return;
    if (plug) {
        blk_add_rq_to_plug(plug, rq);
        return;
    }
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if ((rq->rq_flags & RQF_USE_SCHED) || (hctx->dispatch_busy && (q->nr_hw_queues == 1 || !op_is_sync(b->opf)))) {
        blk_mq_insert_request(rq, 0);
        blk_mq_run_hw_queue(hctx, true);
    } else {
        int idx = dispatch_lock(q->tag_set);
        blk_mq_try_issue_directly(hctx, rq);
        dispatch_unlock(q->tag_set, idx);
    }
}

// ---- Plug flush ----------------------------------------------------------------------------

// Issues a list of one queue's requests one by one; what a resource shortage leaves stays.
static void blk_mq_issue_list(request_queue *q, rq_list *rqs)
{
    blk_mq_hw_ctx *hctx = nullptr;
    int queued = 0;
    blk_status_t ret = BLK_STS_OK;
    int idx = dispatch_lock(q->tag_set);
    while (request *rq = rq_list_pop(rqs)) {
        if (hctx != rq->mq_hctx) {
            if (hctx) {
                blk_mq_commit_rqs(hctx, queued, false);
                queued = 0;
            }
            hctx = rq->mq_hctx;
        }
        ret = blk_mq_request_issue_directly(rq, rq_list_empty(rqs));
        if (ret == BLK_STS_OK) {
            queued++;
        } else if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE) {
            blk_mq_request_bypass_insert(rq, 0);
            blk_mq_run_hw_queue(hctx, false);
            break;
        } else {
            blk_mq_end_request(rq, ret);
        }
    }
    if (ret != BLK_STS_OK && hctx)
        blk_mq_commit_rqs(hctx, queued, false);
    dispatch_unlock(q->tag_set, idx);
}

static void __blk_mq_flush_list(request_queue *q, rq_list *rqs)
{
    if (q->mq_ops->queue_rqs && !blk_queue_quiesced(q)) {
        int idx = dispatch_lock(q->tag_set);
        q->mq_ops->queue_rqs(rqs);
        dispatch_unlock(q->tag_set, idx);
    }
    if (!rq_list_empty(rqs))
        blk_mq_issue_list(q, rqs);
}

// Takes from the head of list the first request and every further one of the same hardware
// and software context and pass-through-ness, and hands them on.
static void blk_mq_dispatch_list(rq_list *rqs, bool from_sched)
{
    request *rq = rq_list_peek(rqs);
    blk_mq_hw_ctx *this_hctx = rq->mq_hctx;
    blk_mq_ctx *this_ctx = rq->mq_ctx;
    bool is_passthrough = blk_rq_is_passthrough(rq);
    request_queue *this_q = rq->q;
    rq_list requeue = {};
    LIST_HEAD(list);
    unsigned depth = 0;
    while (request *r = rq_list_pop(rqs)) {
        if (r->mq_hctx == this_hctx && r->mq_ctx == this_ctx && blk_rq_is_passthrough(r) == is_passthrough) {
            list_add_tail(&r->queuelist, &list);
            depth++;
        } else {
            rq_list_add_tail(&requeue, r);
        }
    }
    *rqs = requeue;
    percpu_ref_get(&this_q->q_usage_counter);
    if (is_passthrough) {
        spin_lock(&this_hctx->lock);
        list_splice_tail_init(&list, &this_hctx->dispatch);
        spin_unlock(&this_hctx->lock);
        blk_mq_run_hw_queue(this_hctx, from_sched);
    } else if (this_q->elevator) {
        // Requests allocated to skip the scheduler go straight to the dispatch list.
        for (auto *r : list_entries_safe(&list, &request::queuelist)) {
            if (!(r->rq_flags & RQF_USE_SCHED)) {
                list_del_init(&r->queuelist);
                blk_mq_request_bypass_insert(r, 0);
            }
        }
        if (!list_empty(&list))
            blk_mq_sched_insert_list(this_hctx, &list, 0);
        blk_mq_run_hw_queue(this_hctx, from_sched);
    } else {
        if (!this_hctx->dispatch_busy && !from_sched) {
            int idx = dispatch_lock(this_q->tag_set);
            int queued = 0;
            blk_status_t ret = BLK_STS_OK;
            while (!list_empty(&list)) {
                request *r = list_first_entry(&list, &request::queuelist);
                list_del_init(&r->queuelist);
                ret = blk_mq_request_issue_directly(r, list_empty(&list));
                if (ret == BLK_STS_OK) {
                    queued++;
                } else if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE) {
                    blk_mq_request_bypass_insert(r, 0);
                    if (list_empty(&list))
                        blk_mq_run_hw_queue(this_hctx, false);
                    break;
                } else {
                    blk_mq_end_request(r, ret);
                }
            }
            if (ret != BLK_STS_OK)
                blk_mq_commit_rqs(this_hctx, queued, false);
            dispatch_unlock(this_q->tag_set, idx);
        }
        if (list_empty(&list)) {
            blk_mq_run_hw_queue(this_hctx, false);
        } else {
            bool nowait = false;
            for (auto *r : list_entries(&list, &request::queuelist))
                nowait |= (r->cmd_flags & REQ_NOWAIT) != 0;
            spin_lock(&this_ctx->lock);
            list_splice_tail_init(&list, &this_ctx->rq_lists[this_hctx->type]);
            set_bit(this_ctx->index_hw[this_hctx->type], &this_hctx->ctx_map);
            spin_unlock(&this_ctx->lock);
            blk_mq_run_hw_queue(this_hctx, nowait || from_sched);
        }
    }
    (void)depth;
    percpu_ref_put(&this_q->q_usage_counter);
}

void blk_mq_flush_plug_list(blk_plug *plug, bool from_schedule)
{
    // An outer flush sleeping in a driver may own the list: the count goes first.
    if (plug->rq_count == 0)
        return;
    plug->rq_count = 0;
    if (plug->has_elevator || from_schedule) {
        while (!rq_list_empty(&plug->mq_list))
            blk_mq_dispatch_list(&plug->mq_list, from_schedule);
        return;
    }
    if (plug->multiple_queues) {
        while (!rq_list_empty(&plug->mq_list)) {
            request_queue *q = rq_list_peek(&plug->mq_list)->q;
            rq_list mine = {}, rest = {};
            while (request *r = rq_list_pop(&plug->mq_list))
                rq_list_add_tail(r->q == q ? &mine : &rest, r);
            plug->mq_list = rest;
            __blk_mq_flush_list(q, &mine);
            while (!rq_list_empty(&mine))
                blk_mq_dispatch_list(&mine, false);
        }
        plug->multiple_queues = false;
        return;
    }
    rq_list all = plug->mq_list;
    plug->mq_list = {};
    __blk_mq_flush_list(rq_list_peek(&all)->q, &all);
    while (!rq_list_empty(&all))
        blk_mq_dispatch_list(&all, false);
}

// ---- Pass-through execution ----------------------------------------------------------------

void blk_execute_rq_nowait(request *rq, bool at_head)
{
    WARN_ON(irqs_disabled());
    WARN_ON(!blk_rq_is_passthrough(rq));
    blk_account_io_start(rq);
    if (current->plug && !at_head) {
        blk_add_rq_to_plug(current->plug, rq);
        return;
    }
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
    blk_mq_run_hw_queue(rq->mq_hctx, rq->q->tag_set->flags & BLK_MQ_F_BLOCKING);
}

struct blk_rq_wait {
    completion done;
    blk_status_t ret;
};

static rq_end_io_ret blk_end_sync_rq(request *rq, blk_status_t ret, io_comp_batch *)
{
    auto *wait = static_cast<blk_rq_wait *>(rq->end_io_data);
    wait->ret = ret;
    complete(&wait->done);
    return RQ_END_IO_NONE;
}

blk_status_t blk_execute_rq(request *rq, bool at_head)
{
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    blk_rq_wait wait;
    init_completion(&wait.done);
    wait.ret = BLK_STS_OK;
    rq->end_io_data = &wait;
    rq->end_io = blk_end_sync_rq;
    blk_account_io_start(rq);
    blk_mq_insert_request(rq, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
    blk_mq_run_hw_queue(hctx, false);
    if (blk_rq_is_poll(rq) && rq->q->mq_ops->poll) {
        while (!completion_done(&wait.done)) {
            blk_rq_poll(rq, nullptr, 0);
            cond_resched();
        }
    } else {
        wait_for_completion_io(&wait.done);
    }
    return wait.ret;
}

// ---- Polling -------------------------------------------------------------------------------

int blk_hctx_poll(request_queue *q, blk_mq_hw_ctx *hctx, io_comp_batch *iob, unsigned flags)
{
    do {
        int ret = q->mq_ops->poll(hctx, iob);
        if (ret > 0)
            return ret;
        if (signal_pending(current))
            return 1;
        if (ret < 0 || (flags & BLK_POLL_ONESHOT))
            break;
        cpu_relax();
    } while (!need_resched());
    return 0;
}

int blk_mq_poll(request_queue *q, u32 cookie, io_comp_batch *iob, unsigned flags)
{
    if (!queue_is_mq(q) || !(q->limits.features & BLK_FEAT_POLL) || !q->mq_ops->poll ||
        !q->tag_set->map[HCTX_TYPE_POLL].nr_queues || cookie >= q->nr_hw_queues)
        return 0;
    return blk_hctx_poll(q, q->queue_hw_ctx[cookie], iob, flags);
}

int blk_rq_poll(request *rq, io_comp_batch *iob, unsigned poll_flags)
{
    request_queue *q = rq->q;
    if (!blk_rq_is_poll(rq) || !q->mq_ops->poll)
        return 0;
    // Fails only once the usage counter has dropped to zero: a frozen queue that still has
    // requests is polled.
    if (!percpu_ref_tryget(&q->q_usage_counter))
        return 0;
    int ret = blk_hctx_poll(q, rq->mq_hctx, iob, poll_flags);
    blk_queue_exit(q);
    return ret;
}

// ---- CPU hot-plug and start-up -------------------------------------------------------------

static bool blk_mq_hctx_has_requests(blk_mq_hw_ctx *hctx)
{
    blk_mq_tags *tags = hctx->sched_tags ? hctx->sched_tags : hctx->tags;
    for (unsigned i = 0; i < tags->nr_tags; i++) {
        request *rq = tags->static_rqs[i];
        if (rq && rq->mq_hctx == hctx && atomic_read(&rq->ref))
            return true;
    }
    return false;
}

static int blk_mq_hctx_notify_offline(unsigned cpu, hlist_node *node)
{
    blk_mq_hw_ctx *hctx = container_of(node, blk_mq_hw_ctx, cpuhp_online);
    if (!cpumask_test_cpu(cpu, &hctx->cpumask) || !hctx->nr_ctx)
        return 0;
    for (unsigned c = 0; c < nr_cpu_ids; c++)
        if (c != cpu && cpumask_test_cpu(c, &hctx->cpumask) && cpu_online(c))
            return 0;
    set_bit(BLK_MQ_S_INACTIVE, &hctx->state);
    if (percpu_ref_tryget(&hctx->queue->q_usage_counter)) {
        while (blk_mq_hctx_has_requests(hctx))
            msleep(5);
        percpu_ref_put(&hctx->queue->q_usage_counter);
    }
    return 0;
}

static int blk_mq_hctx_notify_online(unsigned cpu, hlist_node *node)
{
    blk_mq_hw_ctx *hctx = container_of(node, blk_mq_hw_ctx, cpuhp_online);
    if (cpumask_test_cpu(cpu, &hctx->cpumask))
        clear_bit(BLK_MQ_S_INACTIVE, &hctx->state);
    return 0;
}

static int blk_mq_hctx_notify_dead(unsigned cpu, hlist_node *node)
{
    blk_mq_hw_ctx *hctx = container_of(node, blk_mq_hw_ctx, cpuhp_dead);
    if (!cpumask_test_cpu(cpu, &hctx->cpumask))
        return 0;
    blk_mq_ctx *ctx = &hctx->queue->queue_ctx[cpu];
    LIST_HEAD(tmp);
    spin_lock(&ctx->lock);
    if (!list_empty(&ctx->rq_lists[hctx->type])) {
        list_splice_init(&ctx->rq_lists[hctx->type], &tmp);
        clear_bit(ctx->index_hw[hctx->type], &hctx->ctx_map);
    }
    spin_unlock(&ctx->lock);
    if (list_empty(&tmp))
        return 0;
    spin_lock(&hctx->lock);
    list_splice_tail_init(&tmp, &hctx->dispatch);
    spin_unlock(&hctx->lock);
    blk_mq_run_hw_queue(hctx, true);
    return 0;
}

int blk_mq_init()
{
    init_llist_head(&blk_cpu_done);
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
    cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
    int state = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "block/mq:online", blk_mq_hctx_notify_online,
                                        blk_mq_hctx_notify_offline);
    if (state >= 0)
        blk_mq_online_state = state;
    return 0;
}
subsys_initcall(blk_mq_init);

// The interface request drivers (built in or modules) program against.
EXPORT_SYMBOL(blk_mq_alloc_tag_set);
EXPORT_SYMBOL(blk_mq_alloc_sq_tag_set);
EXPORT_SYMBOL(blk_mq_free_tag_set);
EXPORT_SYMBOL(blk_mq_alloc_queue);
EXPORT_SYMBOL(blk_mq_destroy_queue);
EXPORT_SYMBOL(blk_mq_update_nr_hw_queues);
EXPORT_SYMBOL(blk_mq_alloc_request);
EXPORT_SYMBOL(blk_mq_free_request);
EXPORT_SYMBOL(blk_execute_rq);
EXPORT_SYMBOL(blk_execute_rq_nowait);
EXPORT_SYMBOL(blk_mq_start_request);
EXPORT_SYMBOL(blk_mq_complete_request);
EXPORT_SYMBOL(blk_mq_end_request);
EXPORT_SYMBOL(blk_update_request);
EXPORT_SYMBOL(blk_mq_end_request_batch);
EXPORT_SYMBOL(blk_mq_stop_hw_queue);
EXPORT_SYMBOL(blk_mq_start_stopped_hw_queues);
EXPORT_SYMBOL(blk_mq_run_hw_queue);
EXPORT_SYMBOL(blk_mq_requeue_request);
EXPORT_SYMBOL(blk_mq_kick_requeue_list);
EXPORT_SYMBOL(blk_mq_delay_kick_requeue_list);
EXPORT_SYMBOL(blk_rq_poll);

} // namespace vorel

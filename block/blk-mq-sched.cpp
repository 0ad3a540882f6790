// The dispatch entry of a hardware-context run: the context's own dispatch list first, then
// the software queues (all at once, or one request at a time in rotation while the device is
// busy), the restart mark, and merging of a bio into a software queue's requests.
#include <vorel/blk-mq.h>

#include <vorel/bug.h>
#include <vorel/preempt.h>

namespace vorel {

void blk_mq_sched_mark_restart_hctx(blk_mq_hw_ctx *hctx)
{
    if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
}

void __blk_mq_sched_restart(blk_mq_hw_ctx *hctx)
{
    // The mark goes before the run, so that a request put back meanwhile is not stranded.
    clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
    blk_mq_run_hw_queue(hctx, true);
}

bool blk_mq_hctx_has_pending(blk_mq_hw_ctx *hctx)
{
    return !list_empty_careful(&hctx->dispatch) || READ_ONCE(hctx->ctx_map) != 0;
}

// Moves every pending software queue's list of the context's type to the tail of list.
static void blk_mq_flush_busy_ctxs(blk_mq_hw_ctx *hctx, list_head *list)
{
    for (unsigned i = 0; i < hctx->nr_ctx; i++) {
        if (!test_bit(i, &hctx->ctx_map))
            continue;
        blk_mq_ctx *ctx = hctx->ctxs[i];
        spin_lock(&ctx->lock);
        list_splice_tail_init(&ctx->rq_lists[hctx->type], list);
        clear_bit(i, &hctx->ctx_map);
        spin_unlock(&ctx->lock);
    }
}

// The first request of the first pending software queue at or after start (wrapping).
static request *blk_mq_dequeue_from_ctx(blk_mq_hw_ctx *hctx, blk_mq_ctx *start)
{
    unsigned off = start ? start->index_hw[hctx->type] : 0;
    for (unsigned n = 0; n < hctx->nr_ctx; n++) {
        unsigned i = (off + n) % hctx->nr_ctx;
        if (!test_bit(i, &hctx->ctx_map))
            continue;
        blk_mq_ctx *ctx = hctx->ctxs[i];
        spin_lock(&ctx->lock);
        request *rq = nullptr;
        list_head *l = &ctx->rq_lists[hctx->type];
        if (!list_empty(l)) {
            rq = list_first_entry(l, &request::queuelist);
            list_del_init(&rq->queuelist);
        }
        if (list_empty(l))
            clear_bit(i, &hctx->ctx_map);
        spin_unlock(&ctx->lock);
        if (rq)
            return rq;
    }
    return nullptr;
}

static int blk_mq_do_dispatch_ctx(blk_mq_hw_ctx *hctx)
{
    request_queue *q = hctx->queue;
    blk_mq_ctx *ctx = READ_ONCE(hctx->dispatch_from);
    int ret = 0;
    do {
        if (!list_empty_careful(&hctx->dispatch)) {
            ret = -EAGAIN;
            break;
        }
        if (!READ_ONCE(hctx->ctx_map))
            break;
        int token = q->mq_ops->get_budget ? q->mq_ops->get_budget(q) : 0;
        if (token < 0)
            break;
        request *rq = blk_mq_dequeue_from_ctx(hctx, ctx);
        if (!rq) {
            if (q->mq_ops->put_budget)
                q->mq_ops->put_budget(q, token);
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
            break;
        }
        if (token >= 0 && q->mq_ops->set_rq_budget_token)
            q->mq_ops->set_rq_budget_token(rq, token);
        LIST_HEAD(rq_list);
        list_add(&rq->queuelist, &rq_list);
        unsigned next = (rq->mq_ctx->index_hw[hctx->type] + 1) % hctx->nr_ctx;
        ctx = hctx->ctxs[next];
        if (!blk_mq_dispatch_rq_list(rq->mq_hctx, &rq_list, false))
            break;
    } while (true);
    WRITE_ONCE(hctx->dispatch_from, ctx);
    return ret;
}

static int __blk_mq_sched_dispatch_requests(blk_mq_hw_ctx *hctx)
{
    bool need_dispatch = false;
    LIST_HEAD(rq_list);
    if (!list_empty_careful(&hctx->dispatch)) {
        spin_lock(&hctx->lock);
        list_splice_init(&hctx->dispatch, &rq_list);
        spin_unlock(&hctx->lock);
    }
    if (!list_empty(&rq_list)) {
        blk_mq_sched_mark_restart_hctx(hctx);
        if (!blk_mq_dispatch_rq_list(hctx, &rq_list, true))
            return 0;
        need_dispatch = true;
    } else {
        need_dispatch = hctx->dispatch_busy != 0;
    }
    if (need_dispatch)
        return blk_mq_do_dispatch_ctx(hctx);
    blk_mq_flush_busy_ctxs(hctx, &rq_list);
    blk_mq_dispatch_rq_list(hctx, &rq_list, true);
    return 0;
}

void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx *hctx)
{
    request_queue *q = hctx->queue;
    if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(q))
        return;
    // The dispatch list filled up again meanwhile: once more, then from the workqueue.
    if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN) {
        if (__blk_mq_sched_dispatch_requests(hctx) == -EAGAIN)
            blk_mq_run_hw_queue(hctx, true);
    }
}

bool blk_mq_sched_bio_merge(request_queue *q, bio *b, unsigned nr_segs)
{
    blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    blk_mq_hw_ctx *hctx = blk_mq_map_queue(b->opf, ctx);
    hctx_type type = hctx_type(hctx->type);
    if (list_empty_careful(&ctx->rq_lists[type]))
        return false;
    preempt_disable();
    spin_lock(&ctx->lock);
    bool ret = blk_bio_list_merge(q, &ctx->rq_lists[type], b, nr_segs);
    spin_unlock(&ctx->lock);
    preempt_enable();
    return ret;
}

} // namespace vorel

// The dispatch entry of a hardware-context run: the context's own dispatch list first, then
// the I/O scheduler's requests one at a time with budgets, or without a scheduler the software
// queues (all at once, or one request at a time in rotation while the device is busy); the
// restart mark; merging of a bio into queued requests; and the scheduler tags and resources
// that attaching a scheduler installs.
#include <vorel/blk-mq.h>

#include <vorel/bug.h>
#include <vorel/elevator.h>
#include <vorel/jiffies.h>
#include <vorel/list_sort.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

// Decides which requests a hardware context sends next and manages what an attached scheduler
// needs. A run empties the context's dispatch list first, and only if that goes well does it pull
// from the scheduler or the software queues; finding the dispatch list filled again ends the pull
// with -EAGAIN, which the entry point answers with another pass. For a scheduler change, tags and
// private data are allocated up front into an elevator_resources record, installed on the queue by
// the init step, unhooked by the exit step and freed separately. The batch functions do the
// allocating and freeing for all queues of a tag set, through a table keyed by queue id.
void blk_mq_sched_mark_restart_hctx(blk_mq_hw_ctx *hctx)
{
    // Testing first spares the atomic write when the mark is already set, which matters when many
    // runs hit the same context.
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
    elevator_queue *e = hctx->queue->elevator;
    if (!list_empty_careful(&hctx->dispatch))
        return true;
    // A scheduler without a has_work hook cannot say that it is empty, so it counts as having
    // work. The software queues' bits are not looked at while a scheduler is attached.
    if (e)
        return !e->type->ops.has_work || e->type->ops.has_work(hctx);
    return READ_ONCE(hctx->ctx_map) != 0;
}

// Moves every pending software queue's list of the context's type to the tail of list.
static void blk_mq_flush_busy_ctxs(blk_mq_hw_ctx *hctx, list_head *list)
{
    for (unsigned i = 0; i < hctx->nr_ctx; i++) {
        if (!test_bit(i, &hctx->ctx_map))
            continue;
        blk_mq_ctx *ctx = hctx->ctxs[i];
        spin_lock(&ctx->lock);
        // The splice and the clearing of the bit happen under one hold of ctx->lock, so whoever
        // takes the lock next finds the list empty and the bit clear together.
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
        // Each software queue is tried at most once. With nr_ctx 4 and a start index of 3 the
        // order is 3, 0, 1, 2.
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
        // The bit goes once the list is empty, whether this call took the last request or found
        // nothing. While requests remain it stays set, so later calls come back here.
        if (list_empty(l))
            clear_bit(i, &hctx->ctx_map);
        spin_unlock(&ctx->lock);
        if (rq)
            return rq;
    }
    return nullptr;
}

// Sends one request per round, each from the software queue after the one served last, so a busy
// queue cannot starve its neighbours. The position is kept in dispatch_from across runs. It
// returns -EAGAIN only when the dispatch list has filled up; every other way out returns 0.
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
        // The budget is taken before the request is removed, so a refusal leaves the request in
        // its software queue, where it can still be merged with. Drivers without budgets get token
        // 0.
        int token = q->mq_ops->get_budget ? q->mq_ops->get_budget(q) : 0;
        if (token < 0)
            break;
        request *rq = blk_mq_dequeue_from_ctx(hctx, ctx);
        // Another run emptied the queues after the ctx_map test. The budget goes back, and since
        // holding it may have turned other contexts away, all of them are run again after a delay.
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
        // Rotation starts from the queue the request really came from, not from where the search
        // began. With nr_ctx 4, a request from index 3 makes index 0 the next start.
        unsigned next = (rq->mq_ctx->index_hw[hctx->type] + 1) % hctx->nr_ctx;
        ctx = hctx->ctxs[next];
        if (!blk_mq_dispatch_rq_list(rq->mq_hctx, &rq_list, false))
            break;
    } while (true);
    WRITE_ONCE(hctx->dispatch_from, ctx);
    return ret;
}

static int sched_rq_cmp(void *, const list_head *a, const list_head *b)
{
    auto *ra = container_of(const_cast<list_head *>(a), request, queuelist);
    auto *rb = container_of(const_cast<list_head *>(b), request, queuelist);
    // Orders by the address of the hardware context, which has no meaning beyond bringing equal
    // ones together. list_sort is stable, so requests of one context keep the scheduler's order.
    return ra->mq_hctx > rb->mq_hctx;
}

// Hands a list of several contexts' requests to their dispatch loops, one run of one context
// at a time; true when any loop took its whole run.
static bool blk_mq_dispatch_hctx_list(list_head *rq_list)
{
    request *rq = list_first_entry(rq_list, &request::queuelist);
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    LIST_HEAD(hctx_list);
    while (!list_empty(rq_list)) {
        request *r = list_first_entry(rq_list, &request::queuelist);
        // Only the leading run of one context is taken, so the list must be sorted by context
        // beforehand and must not be empty. The caller repeats until nothing is left.
        if (r->mq_hctx != hctx)
            break;
        list_move_tail(&r->queuelist, &hctx_list);
    }
    return blk_mq_dispatch_rq_list(hctx, &hctx_list, false);
}

// One pass: up to the batch limit of the scheduler's requests, each with a budget.
static int __blk_mq_do_dispatch_sched(blk_mq_hw_ctx *hctx)
{
    request_queue *q = hctx->queue;
    elevator_queue *e = q->elevator;
    bool multi_hctxs = false, run_queue = false, dispatched = false, busy = false;
    // A busy device gets one request per pass, because requests taken out of the scheduler can no
    // longer be sorted or merged there.
    unsigned max_dispatch = hctx->dispatch_busy ? 1 : q->nr_requests;
    unsigned count = 0;
    LIST_HEAD(rq_list);
    while (count < max_dispatch) {
        if (e->type->ops.has_work && !e->type->ops.has_work(hctx))
            break;
        if (!list_empty_careful(&hctx->dispatch)) {
            busy = true;
            break;
        }
        int token = q->mq_ops->get_budget ? q->mq_ops->get_budget(q) : 0;
        if (token < 0)
            break;
        request *rq = e->type->ops.dispatch_request(hctx);
        if (!rq) {
            if (q->mq_ops->put_budget)
                q->mq_ops->put_budget(q, token);
            // The scheduler holds work it cannot give yet: the budget may have kept other
            // contexts from running, so all of them run again later.
            run_queue = true;
            break;
        }
        if (token >= 0 && q->mq_ops->set_rq_budget_token)
            q->mq_ops->set_rq_budget_token(rq, token);
        // The request joins the list before its driver tag is tried. If the tag fails, the request
        // is still handed to dispatch below together with the others, and only the pulling stops.
        list_add_tail(&rq->queuelist, &rq_list);
        count++;
        if (rq->mq_hctx != hctx)
            multi_hctxs = true;
        // Without a driver tag the rest would only wait on the dispatch list: stop here.
        if (!blk_mq_get_driver_tag(rq))
            break;
    }
    if (!count) {
        if (run_queue)
            blk_mq_delay_run_hw_queues(q, BLK_MQ_BUDGET_DELAY);
    } else if (multi_hctxs) {
        list_sort(nullptr, &rq_list, sched_rq_cmp);
        do {
            dispatched |= blk_mq_dispatch_hctx_list(&rq_list);
        } while (!list_empty(&rq_list));
    } else {
        dispatched = blk_mq_dispatch_rq_list(hctx, &rq_list, false);
    }
    // A refilled dispatch list outranks progress: -EAGAIN is returned even if requests were sent
    // in this pass, so that the list is served before the scheduler is asked again.
    if (busy)
        return -EAGAIN;
    return dispatched ? 1 : 0;
}

static int blk_mq_do_dispatch_sched(blk_mq_hw_ctx *hctx)
{
    // Passes repeat while they make progress, but for about one second at most, or until the CPU
    // is wanted elsewhere. The rest is then left to a new run queued without delay.
    unsigned long end = jiffies + HZ;
    int ret;
    do {
        ret = __blk_mq_do_dispatch_sched(hctx);
        if (ret != 1)
            break;
        if (need_resched() || time_is_before_jiffies(end)) {
            blk_mq_delay_run_hw_queue(hctx, 0);
            break;
        }
    } while (true);
    return ret;
}

static int __blk_mq_sched_dispatch_requests(blk_mq_hw_ctx *hctx)
{
    bool need_dispatch = false;
    LIST_HEAD(rq_list);
    if (!list_empty_careful(&hctx->dispatch)) {
        preempt_disable();
        spin_lock(&hctx->lock);
        list_splice_init(&hctx->dispatch, &rq_list);
        spin_unlock(&hctx->lock);
        preempt_enable();
    }
    if (!list_empty(&rq_list)) {
        // The mark is set before dispatching, so if requests are left over, a completion that
        // happens during the attempt already finds it and can run the context again.
        blk_mq_sched_mark_restart_hctx(hctx);
        // With leftovers still refused by the device, nothing new is pulled. Requests that stay in
        // the scheduler or software queues can still be merged and sorted.
        if (!blk_mq_dispatch_rq_list(hctx, &rq_list, true))
            return 0;
        need_dispatch = true;
    } else {
        need_dispatch = hctx->dispatch_busy != 0;
    }
    if (hctx->queue->elevator)
        return blk_mq_do_dispatch_sched(hctx);
    if (need_dispatch)
        return blk_mq_do_dispatch_ctx(hctx);
    // rq_list is empty here, since the branch that fills it either returned or set need_dispatch.
    // An idle device without a scheduler therefore gets all pending software queues as one list.
    blk_mq_flush_busy_ctxs(hctx, &rq_list);
    blk_mq_dispatch_rq_list(hctx, &rq_list, true);
    return 0;
}

void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx *hctx)
{
    request_queue *q = hctx->queue;
    // Checked before any request is taken off a list, so a stopped or quiesced context keeps its
    // requests where they are.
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
    elevator_queue *e = q->elevator;
    // A scheduler with its own merge hook decides alone. Otherwise the bio is tried against the
    // current CPU's software queue, whose list is first tested without the lock because it is
    // often empty.
    if (e && e->type->ops.bio_merge)
        return e->type->ops.bio_merge(q, b, nr_segs);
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

// ---- Merging with a scheduler ---------------------------------------------------------------

bool blk_mq_sched_try_insert_merge(request_queue *q, request *rq, list_head *free)
{
    return rq_mergeable(rq) && elv_attempt_insert_merge(q, rq, free);
}

// ---- Scheduler tags and resources -----------------------------------------------------------

unsigned blk_mq_default_nr_requests(const blk_mq_tag_set *set)
{
    // Twice the smaller of the two values: a queue depth of 32, if below BLKDEV_DEFAULT_RQ, gives
    // 64 scheduler requests.
    return 2 * min(set->queue_depth, BLKDEV_DEFAULT_RQ);
}

// Builds one tag table per hardware queue, or a single one in tags[0] for sets with shared tags.
// et->nr_hw_queues holds the number asked for even in the shared case, so code that walks the
// tables must test for sharing first.
elevator_tags *blk_mq_alloc_sched_tags(blk_mq_tag_set *set, unsigned nr_hw_queues, unsigned nr_requests)
{
    bool shared = blk_mq_is_shared_tags(set->flags);
    unsigned nr_tables = shared ? 1 : nr_hw_queues;
    auto *et = static_cast<elevator_tags *>(kmalloc(sizeof(elevator_tags) + nr_tables * sizeof(blk_mq_tags *),
                                                    GFP_NOIO | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY));
    if (!et)
        return nullptr;
    et->nr_hw_queues = nr_hw_queues;
    et->nr_requests = nr_requests;
    if (shared) {
        // The shared table is made at its largest size, and blk_mq_init_sched narrows its bitmap
        // to the wanted depth. A later change of depth then needs no new table.
        et->tags[0] = blk_mq_alloc_map_and_rqs(set, ~0u, MAX_SCHED_RQ);
        if (!et->tags[0])
            goto out;
    } else {
        for (unsigned i = 0; i < nr_tables; i++) {
            et->tags[i] = blk_mq_alloc_map_and_rqs(set, i, nr_requests);
            if (!et->tags[i]) {
                // Frees the tables made so far, from the last one down. A failure at i = 2 frees
                // tables 1 and 0.
                while (i--)
                    blk_mq_free_map_and_rqs(set, et->tags[i], i);
                goto out;
            }
        }
    }
    return et;
out:
    kfree(et);
    return nullptr;
}

void blk_mq_free_sched_tags(elevator_tags *et, blk_mq_tag_set *set)
{
    if (!et)
        return;
    if (blk_mq_is_shared_tags(set->flags)) {
        blk_mq_free_map_and_rqs(set, et->tags[0], ~0u);
    } else {
        for (unsigned i = 0; i < et->nr_hw_queues; i++)
            blk_mq_free_map_and_rqs(set, et->tags[i], i);
    }
    kfree(et);
}

int blk_mq_alloc_sched_res(request_queue *q, elevator_type *type, elevator_resources *res, unsigned nr_hw_queues)
{
    blk_mq_tag_set *set = q->tag_set;
    res->et = blk_mq_alloc_sched_tags(set, nr_hw_queues, blk_mq_default_nr_requests(set));
    if (!res->et)
        return -ENOMEM;
    res->data = nullptr;
    if (type && type->ops.alloc_sched_data) {
        res->data = type->ops.alloc_sched_data(q);
        // An error pointer and a null both count as no memory. Both fields are left null, so a
        // later blk_mq_free_sched_res on the same record does nothing.
        if (IS_ERR_OR_NULL(res->data)) {
            res->data = nullptr;
            blk_mq_free_sched_tags(res->et, set);
            res->et = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

// Each field is cleared once released, so a second call on the same record has no effect. Records
// that were filled only in part are accepted too.
void blk_mq_free_sched_res(elevator_resources *res, elevator_type *type, blk_mq_tag_set *set)
{
    if (res->et) {
        blk_mq_free_sched_tags(res->et, set);
        res->et = nullptr;
    }
    if (res->data) {
        if (type && type->ops.free_sched_data)
            type->ops.free_sched_data(res->data);
        res->data = nullptr;
    }
}

// Gives every queue of the set a zeroed record under its id. After a failure the records already
// stored stay in the table, and blk_mq_free_sched_ctx_batch removes them.
int blk_mq_alloc_sched_ctx_batch(xarray *table, blk_mq_tag_set *set)
{
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        auto *ctx = static_cast<elv_change_ctx *>(kzalloc(sizeof(elv_change_ctx), GFP_KERNEL));
        if (!ctx)
            return -ENOMEM;
        if (xa_is_err(xa_store(table, static_cast<unsigned long>(q->id), ctx, GFP_KERNEL))) {
            kfree(ctx);
            return -ENOMEM;
        }
    }
    return 0;
}

void blk_mq_free_sched_ctx_batch(xarray *table)
{
    unsigned long idx = 0;
    // xa_find moves idx to the entry it found, so gaps between ids are skipped. Only the records
    // are freed; resources they still point to must be released before.
    while (auto *ctx = static_cast<elv_change_ctx *>(xa_find(table, &idx, ~0ul, XA_PRESENT))) {
        xa_erase(table, idx);
        kfree(ctx);
        idx++;
    }
}

int blk_mq_alloc_sched_res_batch(xarray *table, blk_mq_tag_set *set, unsigned nr_hw_queues)
{
    int ret = 0;
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        if (!q->elevator)
            continue;
        auto *ctx = static_cast<elv_change_ctx *>(xa_load(table, static_cast<unsigned long>(q->id)));
        if (WARN_ON_ONCE(!ctx)) {
            ret = -ENOENT;
            goto out_unwind;
        }
        ret = blk_mq_alloc_sched_res(q, q->elevator->type, &ctx->res, nr_hw_queues);
        if (ret)
            goto out_unwind;
    }
    return 0;
out_unwind:
    // Walks the whole list, including queues not reached before the failure. Their records are
    // still zeroed, so freeing their resources does nothing.
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        if (!q->elevator)
            continue;
        auto *ctx = static_cast<elv_change_ctx *>(xa_load(table, static_cast<unsigned long>(q->id)));
        if (ctx)
            blk_mq_free_sched_res(&ctx->res, q->elevator->type, set);
    }
    return ret;
}

void blk_mq_free_sched_res_batch(xarray *table, blk_mq_tag_set *set)
{
    for (auto *q : list_entries(&set->tag_list, &request_queue::tag_set_list)) {
        auto *ctx = static_cast<elv_change_ctx *>(xa_load(table, static_cast<unsigned long>(q->id)));
        // The type is taken from the record and not from q->elevator, so the queue may have lost
        // its scheduler by now. Records without a type are passed over.
        if (ctx && ctx->type)
            blk_mq_free_sched_res(&ctx->res, ctx->type, set);
    }
}

// ---- Attaching and detaching ----------------------------------------------------------------

void blk_mq_sched_tags_teardown(request_queue *q, unsigned set_flags)
{
    // Only the queue's pointers are dropped. The tables belong to the elevator_tags and are freed
    // by blk_mq_free_sched_tags.
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        q->queue_hw_ctx[i]->sched_tags = nullptr;
    if (blk_mq_is_shared_tags(set_flags))
        q->sched_shared_tags = nullptr;
}

static void blk_mq_exit_sched_hctxs(request_queue *q, elevator_queue *e)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        // Contexts without sched_data are skipped, which lets this run after an init_hctx failure
        // partway through the contexts.
        if (e->type->ops.exit_hctx && hctx->sched_data) {
            e->type->ops.exit_hctx(hctx, i);
            hctx->sched_data = nullptr;
        }
    }
}

int blk_mq_init_sched(request_queue *q, elevator_type *e, elevator_resources *res)
{
    unsigned flags = q->tag_set->flags;
    elevator_tags *et = res->et;
    elevator_queue *eq = elevator_alloc(q, e, res);
    if (!eq)
        return -ENOMEM;
    q->nr_requests = et->nr_requests;
    if (blk_mq_is_shared_tags(flags)) {
        q->sched_shared_tags = et->tags[0];
        // The bitmap covers only unreserved tags, so the reserved ones are taken off: 256 requests
        // with 4 reserved leave 252 bits.
        sbitmap_queue_resize(&q->sched_shared_tags->bitmap_tags, et->nr_requests - q->tag_set->reserved_tags);
    }
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        q->queue_hw_ctx[i]->sched_tags = blk_mq_is_shared_tags(flags) ? q->sched_shared_tags : et->tags[i];
    // The tags are in place before the scheduler's init runs, so the hook can already use them. If
    // it fails, they are unhooked again and the queue is left without an elevator.
    int ret = e->ops.init_sched(q, eq);
    if (ret) {
        blk_mq_sched_tags_teardown(q, flags);
        kobject_put(&eq->kobj);
        q->elevator = nullptr;
        return ret;
    }
    if (e->ops.init_hctx) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            ret = e->ops.init_hctx(q->queue_hw_ctx[i], i);
            if (ret) {
                // The full exit path is used here because init_sched has succeeded and some
                // contexts may hold data. It also clears q->elevator; the reference on eq is
                // dropped afterwards, since the exit path still uses eq.
                blk_mq_exit_sched(q, eq);
                kobject_put(&eq->kobj);
                return ret;
            }
        }
    }
    return 0;
}

void blk_mq_exit_sched(request_queue *q, elevator_queue *e)
{
    // Per-context data goes before the scheduler's own data, the reverse of the set-up order, so
    // exit_hctx can still reach the latter.
    blk_mq_exit_sched_hctxs(q, e);
    if (e->type->ops.exit_sched)
        e->type->ops.exit_sched(e);
    blk_mq_sched_tags_teardown(q, q->tag_set->flags);
    set_bit(ELEVATOR_FLAG_DYING, &e->flags);
    q->elevator = nullptr;
}

void blk_mq_sched_free_rqs(request_queue *q)
{
    elevator_queue *e = q->elevator;
    // The tables are found through q->elevator, so this has to run before blk_mq_exit_sched clears
    // it. Only the requests are released; the tables stay for blk_mq_free_sched_tags.
    if (!e || !e->et)
        return;
    blk_mq_tag_set *set = q->tag_set;
    if (blk_mq_is_shared_tags(set->flags)) {
        blk_mq_free_rqs(set, e->et->tags[0], ~0u);
    } else {
        for (unsigned i = 0; i < e->et->nr_hw_queues; i++)
            blk_mq_free_rqs(set, e->et->tags[i], i);
    }
}

// No debug file system in this build: the walk only keeps the lock order of one.
void blk_mq_sched_reg_debugfs(request_queue *) {}
void blk_mq_sched_unreg_debugfs(request_queue *) {}

// ---- The scheduler's side of a request's life ------------------------------------------------

void blk_mq_sched_prepare(request *rq)
{
    elevator_queue *e = rq->q->elevator;
    rq->elv_icq = nullptr;
    RB_CLEAR_NODE(&rq->rb_node);
    INIT_HLIST_NODE(&rq->hash);
    if (e->type->ops.prepare_request)
        e->type->ops.prepare_request(rq);
}

void blk_mq_sched_finish(request *rq)
{
    if (rq->rq_flags & RQF_USE_SCHED) {
        // finish_request is called without a test, so a scheduler has to provide it. Clearing the
        // flag makes a second finish of the same request do nothing.
        rq->q->elevator->type->ops.finish_request(rq);
        rq->rq_flags &= ~RQF_USE_SCHED;
    }
}

void blk_mq_sched_requeue(request *rq)
{
    elevator_queue *e = rq->q->elevator;
    if ((rq->rq_flags & RQF_USE_SCHED) && e->type->ops.requeue_request)
        e->type->ops.requeue_request(rq);
}

void blk_mq_sched_limit_async_depth(blk_opf_t opf, blk_mq_alloc_data *data)
{
    // Synchronous reads are never held back.
    if (op_is_sync(opf) && !op_is_write(opf))
        return;
    // Writes and asynchronous requests may use only this depth, which leaves tags for synchronous
    // reads. A depth of 0 would mean no limit, as __blk_mq_get_tag tests for non-zero.
    data->shallow_depth = data->q->async_depth;
}

void blk_mq_sched_async_depth_updated(request_queue *q)
{
    // Each bitmap has to know the smallest shallow depth in use, as its wake-ups are sized by it.
    // __blk_mq_get_tag warns when a request comes in below that value.
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (hctx->sched_tags)
            sbitmap_queue_min_shallow_depth(&hctx->sched_tags->bitmap_tags, q->async_depth);
    }
}

void blk_mq_sched_insert_list(blk_mq_hw_ctx *hctx, list_head *list, unsigned flags)
{
    hctx->queue->elevator->type->ops.insert_requests(hctx, list, flags);
}
} // namespace vorel

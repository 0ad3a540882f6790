// Request tags: tag tables on scalable bitmaps with their preallocated requests, reserved tags,
// fair sharing among the queues of one tag set, sleeping allocation over the bitmaps' eight
// wait queues, batches, and iteration over busy requests.
#include <vorel/blk-mq.h>

#include <vorel/bug.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {


// ---- Tables --------------------------------------------------------------------------------

blk_mq_tags *blk_mq_init_tags(unsigned total_tags, unsigned reserved_tags, unsigned flags, int node)
{
    if (total_tags == ~0u) {
        pr_err("blk-mq: tag depth too large\n");
        return nullptr;
    }
    auto *tags = static_cast<blk_mq_tags *>(kzalloc(sizeof(blk_mq_tags), GFP_KERNEL));
    if (!tags)
        return nullptr;
    tags->nr_tags = total_tags;
    tags->nr_reserved_tags = reserved_tags;
    INIT_LIST_HEAD(&tags->page_list);
    bool round_robin = flags & BLK_MQ_F_TAG_RR;
    // total_tags includes the reserved ones, so reserved_tags must not exceed it. With 64 in total
    // and 4 reserved, the bitmaps hold 60 and 4 bits. The shift of -1 lets sbitmap choose its word
    // size.
    if (sbitmap_queue_init_node(&tags->bitmap_tags, total_tags - reserved_tags, -1, round_robin, GFP_KERNEL, node))
        goto free_tags;
    if (sbitmap_queue_init_node(&tags->breserved_tags, reserved_tags, -1, round_robin, GFP_KERNEL, node))
        goto free_bitmap;
    return tags;
free_bitmap:
    sbitmap_queue_free(&tags->bitmap_tags);
free_tags:
    kfree(tags);
    return nullptr;
}

static void blk_mq_free_tags_callback(rcu_head *head)
{
    blk_mq_tags *tags = container_of(head, blk_mq_tags, rcu_head);
    while (!list_empty(&tags->page_list)) {
        page *pg = list_first_entry(&tags->page_list, &page::lru);
        list_del_init(&pg->lru);
        // private_ holds the order the block was allocated with, as set in blk_mq_alloc_rqs;
        // freeing with another order would corrupt the page allocator.
        __free_pages(pg, unsigned(pg->private_));
    }
    kfree(tags);
}

void blk_mq_free_tags(blk_mq_tag_set *set, blk_mq_tags *tags)
{
    sbitmap_queue_free(&tags->bitmap_tags);
    sbitmap_queue_free(&tags->breserved_tags);
    // Iterators may still be looking at the requests: pages and record go after a grace
    // period of the set's tag domain.
    if (list_empty(&tags->page_list))
        kfree(tags);
    else
        call_srcu(&set->tags_srcu, &tags->rcu_head, blk_mq_free_tags_callback);
}

void blk_mq_free_rq_map(blk_mq_tag_set *set, blk_mq_tags *tags)
{
    // Either array may be null, as after a failed blk_mq_alloc_rq_map, since kfree accepts that.
    kfree(tags->rqs);
    tags->rqs = nullptr;
    kfree(tags->static_rqs);
    tags->static_rqs = nullptr;
    blk_mq_free_tags(set, tags);
}

// The driver's per-request data lies directly behind the request, and the sum is rounded up to 32
// bytes, so 300 becomes 320. Records placed one after another thus stay aligned.
unsigned blk_mq_rq_record_size(unsigned cmd_size) { return round_up<unsigned>(unsigned(sizeof(request)) + cmd_size, 32u); }

static blk_mq_tags *blk_mq_hctx_driver_tags(blk_mq_tag_set *set, unsigned hctx_idx)
{
    if (blk_mq_is_shared_tags(set->flags))
        return set->shared_tags;
    // The index ~0u names a shared table, so without shared tags there is no driver table to go
    // with it.
    if (hctx_idx == ~0u || !set->tags || hctx_idx >= set->nr_hw_queues)
        return nullptr;
    return set->tags[hctx_idx];
}

static bool rq_in_pages(blk_mq_tags *tags, request *rq)
{
    for (page *pg : list_entries(&tags->page_list, &page::lru)) {
        auto start = reinterpret_cast<unsigned long>(page_address(pg));
        unsigned long end = start + (PAGE_SIZE << pg->private_);
        auto at = reinterpret_cast<unsigned long>(rq);
        if (at >= start && at < end)
            return true;
    }
    return false;
}

// Runs the driver's exit hook on each request and removes stale pointers to them. The pages
// themselves stay on page_list until blk_mq_free_tags, which defers their release because the list
// is not empty.
void blk_mq_free_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned hctx_idx)
{
    if (list_empty(&tags->page_list))
        return;
    if (tags->static_rqs && set->ops->exit_request)
        for (unsigned i = 0; i < tags->nr_tags; i++) {
            request *rq = tags->static_rqs[i];
            if (!rq)
                continue;
            set->ops->exit_request(set, rq, hctx_idx);
            // Clearing the slot keeps exit_request from running twice when this is called again
            // for the same table, as happens after blk_mq_sched_free_rqs.
            tags->static_rqs[i] = nullptr;
        }
    // A scheduler table's requests must not stay visible through the driver table.
    blk_mq_tags *drv = blk_mq_hctx_driver_tags(set, hctx_idx);
    if (drv && drv != tags && drv->rqs)
        for (unsigned i = 0; i < drv->nr_tags; i++) {
            request *rq = READ_ONCE(drv->rqs[i]);
            // Driver slots keep pointing at the last request issued under a tag, which with a
            // scheduler lies in the scheduler table's pages. Left there, an iterator could follow
            // the pointer into freed memory.
            if (rq && rq_in_pages(tags, rq)) {
                WARN_ON_ONCE(atomic_read(&rq->ref) != 0);
                // Compare and exchange clears the slot only if it still holds this request; a
                // pointer stored meanwhile by another request survives.
                __atomic_compare_exchange_n(&drv->rqs[i], &rq, static_cast<request *>(nullptr), false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
            }
        }
}

void blk_mq_free_map_and_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned hctx_idx)
{
    if (tags) {
        blk_mq_free_rqs(set, tags, hctx_idx);
        blk_mq_free_rq_map(set, tags);
    }
}

static blk_mq_tags *blk_mq_alloc_rq_map(blk_mq_tag_set *set, unsigned hctx_idx, unsigned depth, int node)
{
    blk_mq_tags *tags = blk_mq_init_tags(depth, set->reserved_tags, set->flags, node);
    if (!tags)
        return nullptr;
    constexpr gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
    // rqs is filled as tags are used and may point to requests of another table, while static_rqs
    // lists the requests this table owns. Both have one slot per tag, reserved ones included.
    tags->rqs = static_cast<request **>(kcalloc(depth, sizeof(request *), gfp));
    tags->static_rqs = static_cast<request **>(kcalloc(depth, sizeof(request *), gfp));
    if (!tags->rqs || !tags->static_rqs) {
        blk_mq_free_rq_map(set, tags);
        return nullptr;
    }
    tags->srcu = &set->tags_srcu;
    (void)hctx_idx;
    return tags;
}

// Carves the requests out of page blocks as large as can be had. On failure it returns at once and
// leaves its blocks on page_list and its finished requests in static_rqs, where the caller's
// clean-up finds them.
static int blk_mq_alloc_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned hctx_idx, unsigned depth, int node)
{
    unsigned rq_size = blk_mq_rq_record_size(set->cmd_size);
    size_t left = size_t(rq_size) * depth;
    for (unsigned i = 0; i < depth;) {
        // Picks an order by the bytes still needed, at most 4. With 4096-byte pages, 5000 bytes
        // left give order 1, a block of 8192.
        unsigned this_order = left >= 32768 ? 4 : left >= 16384 ? 3 : left >= 8192 ? 2 : left >= 4096 ? 1 : 0;
        page *pg;
        for (;;) {
            pg = alloc_pages(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO, this_order);
            if (pg)
                break;
            // Memory may be too fragmented for a large block, so smaller orders are tried. It
            // gives up after order 0, or when the next smaller block could not hold even one
            // request.
            if (!this_order--)
                return -ENOMEM;
            if ((PAGE_SIZE << this_order) < rq_size)
                return -ENOMEM;
        }
        pg->private_ = this_order;
        list_add_tail(&pg->lru, &tags->page_list);
        char *p = static_cast<char *>(page_address(pg));
        unsigned entries = unsigned((PAGE_SIZE << this_order) / rq_size);
        // The last block may have room for more than is needed: 8192 bytes hold 25 records of 320,
        // but with 10 requests to go only 10 are made.
        unsigned to_do = entries < depth - i ? entries : depth - i;
        left -= size_t(to_do) * rq_size;
        for (unsigned j = 0; j < to_do; j++, i++, p += rq_size) {
            auto *rq = reinterpret_cast<request *>(p);
            tags->static_rqs[i] = rq;
            if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, node)) {
                // The slot is cleared because blk_mq_free_rqs calls exit_request for every slot in
                // use, and this request was never set up.
                tags->static_rqs[i] = nullptr;
                return -ENOMEM;
            }
            WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        }
    }
    return 0;
}

blk_mq_tags *blk_mq_alloc_map_and_rqs(blk_mq_tag_set *set, unsigned hctx_idx, unsigned depth)
{
    // A shared table serves all hardware queues and so has no node of its own. It takes the set's
    // node, as does a queue whose node is unknown.
    int node = hctx_idx == ~0u ? NUMA_NO_NODE : blk_mq_hw_queue_to_node(&set->map[HCTX_TYPE_DEFAULT], hctx_idx);
    if (node == NUMA_NO_NODE)
        node = set->numa_node;
    blk_mq_tags *tags = blk_mq_alloc_rq_map(set, hctx_idx, depth, node);
    if (!tags)
        return nullptr;
    // The order matters: blk_mq_free_rqs needs static_rqs to find the finished requests, and
    // blk_mq_free_rq_map frees that array.
    if (blk_mq_alloc_rqs(set, tags, hctx_idx, depth, node)) {
        blk_mq_free_rqs(set, tags, hctx_idx);
        blk_mq_free_rq_map(set, tags);
        return nullptr;
    }
    return tags;
}

// ---- Active users and fair sharing ---------------------------------------------------------

static bool hctx_tags_shared(const blk_mq_hw_ctx *hctx) { return hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED; }

// Counts the caller as an active user of the tags, once until blk_mq_tag_idle. With shared tags
// the user is the whole queue, otherwise the single hardware context, so the mark sits in a
// different flag word.
void blk_mq_tag_busy(blk_mq_hw_ctx *hctx)
{
    if (!hctx_tags_shared(hctx))
        return;
    request_queue *q = hctx->queue;
    blk_mq_tags *tags = hctx->tags;
    if (blk_mq_is_shared_tags(hctx->flags)) {
        // The plain test answers the usual case without an atomic write. The test-and-set then
        // lets just one of several racing callers go on to count.
        if (test_bit(QUEUE_FLAG_HCTX_ACTIVE, &q->queue_flags) || test_and_set_bit(QUEUE_FLAG_HCTX_ACTIVE, &q->queue_flags))
            return;
    } else {
        if (test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) || test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
            return;
    }
    unsigned long flags = arch_local_irq_save();
    unsigned users = ++tags->active_queues;
    // More users mean a smaller share for each, so sleepers have to be woken after fewer releases;
    // a batch larger than a share could leave them waiting.
    sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, users);
    sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, users);
    arch_local_irq_restore(flags);
}

void blk_mq_tag_idle(blk_mq_hw_ctx *hctx)
{
    blk_mq_tags *tags = hctx->tags;
    if (!tags)
        return;
    request_queue *q = hctx->queue;
    if (blk_mq_is_shared_tags(hctx->flags)) {
        if (!test_and_clear_bit(QUEUE_FLAG_HCTX_ACTIVE, &q->queue_flags))
            return;
    } else if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) {
        return;
    }
    unsigned long flags = arch_local_irq_save();
    unsigned users = --tags->active_queues;
    // With no user left there is no share to work out, and the batch sizes stay as they are.
    if (users) {
        sbitmap_queue_recalculate_wake_batch(&tags->bitmap_tags, users);
        sbitmap_queue_recalculate_wake_batch(&tags->breserved_tags, users);
    }
    arch_local_irq_restore(flags);
    // The remaining users' shares have grown, so sleepers that were refused before may succeed
    // now. Reserved tags are not shared out this way, so their waiters are left alone.
    blk_mq_tag_wakeup_all(tags, false);
}

static unsigned hctx_active_requests(blk_mq_hw_ctx *hctx)
{
    if (blk_mq_is_shared_tags(hctx->flags))
        return unsigned(atomic_read(&hctx->queue->nr_active_requests_shared_tags));
    return unsigned(atomic_read(&hctx->nr_active));
}

// Tells whether the caller is still below its fair share of the bitmap. A caller that is not
// marked active has no share and is let through.
bool hctx_may_queue(blk_mq_hw_ctx *hctx, sbitmap_queue *bt)
{
    if (!hctx || !hctx_tags_shared(hctx))
        return true;
    if (bt->sb.depth == 1)
        return true;
    if (blk_mq_is_shared_tags(hctx->flags)) {
        if (!test_bit(QUEUE_FLAG_HCTX_ACTIVE, &hctx->queue->queue_flags))
            return true;
    } else if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) {
        return true;
    }
    unsigned users = READ_ONCE(hctx->tags->active_queues);
    if (!users)
        return true;
    // The share is rounded up and never below 4: depth 32 with 3 users gives 11, and depth 64 with
    // 32 users gives 2, raised to 4. Shares may add up to more than the depth, so passing this
    // test does not promise a tag.
    unsigned depth = (bt->sb.depth + users - 1) / users;
    if (depth < 4)
        depth = 4;
    return hctx_active_requests(hctx) < depth;
}

// ---- Allocation and release ----------------------------------------------------------------

static int __blk_mq_get_tag(blk_mq_alloc_data *data, sbitmap_queue *bt)
{
    // The fair share is tested here only without a scheduler. With one, the test comes later, in
    // blk_mq_get_driver_tag.
    if (!data->q->elevator && !(data->flags & BLK_MQ_REQ_RESERVED) && !hctx_may_queue(data->hctx, bt))
        return BLK_MQ_NO_TAG;
    if (data->shallow_depth) {
        WARN_ON_ONCE(data->shallow_depth < bt->min_shallow_depth);
        return sbitmap_queue_get_shallow(bt, data->shallow_depth);
    }
    return __sbitmap_queue_get(bt);
}

// Chooses the bitmap and the number to add to its bits. Reserved tags come first in the common
// numbering, so with 4 reserved, bit 7 of the normal bitmap is tag 11.
static void bt_pick(blk_mq_alloc_data *data, blk_mq_tags **tags, sbitmap_queue **bt, unsigned *offset)
{
    *tags = blk_mq_tags_from_data(data);
    if (data->flags & BLK_MQ_REQ_RESERVED) {
        *bt = &(*tags)->breserved_tags;
        *offset = 0;
    } else {
        *bt = &(*tags)->bitmap_tags;
        *offset = (*tags)->nr_reserved_tags;
    }
}

static sbq_wait_state *bt_wait_ptr(sbitmap_queue *bt, blk_mq_hw_ctx *hctx)
{
    if (!hctx)
        return &bt->ws[0];
    // Successive waiters of a context are spread over the wait queues by wait_index, so one
    // release does not wake them all.
    return sbq_wait_ptr(bt, &hctx->wait_index);
}

// Returns a tag in the common numbering, or BLK_MQ_NO_TAG. Without BLK_MQ_REQ_NOWAIT it sleeps
// until one is free, and data->ctx and data->hctx may then differ from those passed in.
int blk_mq_get_tag(blk_mq_alloc_data *data)
{
    blk_mq_tags *tags;
    sbitmap_queue *bt;
    unsigned tag_offset;
    bt_pick(data, &tags, &bt, &tag_offset);
    if ((data->flags & BLK_MQ_REQ_RESERVED) && WARN_ON_ONCE(!tags->nr_reserved_tags))
        return BLK_MQ_NO_TAG;
    int tag = __blk_mq_get_tag(data, bt);
    if (tag != BLK_MQ_NO_TAG)
        goto found;
    if (data->flags & BLK_MQ_REQ_NOWAIT)
        return BLK_MQ_NO_TAG;
    {
        sbq_wait_state *ws = bt_wait_ptr(bt, data->hctx);
        DEFINE_SBQ_WAIT(wait);
        do {
            // Dispatch may complete requests and free tags.
            blk_mq_run_hw_queue(data->hctx, false);
            tag = __blk_mq_get_tag(data, bt);
            if (tag != BLK_MQ_NO_TAG)
                break;
            sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
            // Tried again after joining the wait queue. A tag freed between the failed attempt
            // above and the joining would have woken nobody, and the sleep could last for ever.
            tag = __blk_mq_get_tag(data, bt);
            if (tag != BLK_MQ_NO_TAG)
                break;
            sbitmap_queue *bt_prev = bt;
            io_schedule();
            sbitmap_finish_wait(bt, ws, &wait);
            // The task may wake on another CPU, so the software context, hardware context and
            // bitmap are all chosen anew.
            data->ctx = blk_mq_get_ctx(data->q);
            data->hctx = blk_mq_map_queue(data->cmd_flags, data->ctx);
            bt_pick(data, &tags, &bt, &tag_offset);
            // A waiter that moves to another bitmap hands its wake-up on.
            if (bt != bt_prev)
                sbitmap_queue_wake_up(bt_prev, 1);
            ws = bt_wait_ptr(bt, data->hctx);
        } while (true);
        sbitmap_finish_wait(bt, ws, &wait);
    }
found:
    // A context whose CPUs are going away gives the tag back; the caller retries elsewhere.
    if (test_bit(BLK_MQ_S_INACTIVE, &data->hctx->state)) {
        blk_mq_put_tag(tags, data->ctx, unsigned(tag) + tag_offset);
        return BLK_MQ_NO_TAG;
    }
    return tag + int(tag_offset);
}

unsigned long blk_mq_get_tags(blk_mq_alloc_data *data, int nr_tags, unsigned *offset)
{
    // Batches skip the per-request checks, so anything that needs a shallow depth, a reserved tag
    // or a fair share gets 0, meaning no tags.
    if (data->shallow_depth || (data->flags & BLK_MQ_REQ_RESERVED) || hctx_tags_shared(data->hctx))
        return 0;
    blk_mq_tags *tags = blk_mq_tags_from_data(data);
    // Each set bit of the mask is one tag, counted from *offset. With 4 reserved tags, an offset
    // of 64 becomes 68, and a mask of 0b101 stands for tags 68 and 70.
    unsigned long ret = __sbitmap_queue_get_batch(&tags->bitmap_tags, nr_tags, offset);
    *offset += tags->nr_reserved_tags;
    return ret;
}

void blk_mq_put_tag(blk_mq_tags *tags, blk_mq_ctx *ctx, unsigned tag)
{
    // nr_tags counts the reserved tags too: a tag at or past it has no bit in either bitmap.
    BUG_ON(tag >= tags->nr_tags);
    if (tag >= tags->nr_reserved_tags) {
        // Undoes the offset from bt_pick: with 4 reserved tags, tag 11 clears bit 7 of the normal
        // bitmap and tag 3 clears bit 3 of the reserved one.
        unsigned real_tag = tag - tags->nr_reserved_tags;
        sbitmap_queue_clear(&tags->bitmap_tags, real_tag, ctx ? ctx->cpu : 0);
    } else {
        sbitmap_queue_clear(&tags->breserved_tags, tag, ctx ? ctx->cpu : 0);
    }
}

void blk_mq_put_tags(blk_mq_tags *tags, int *tag_array, int nr_tags)
{
    // All tags go to the normal bitmap with the reserved count taken off, so the array must not
    // contain reserved tags.
    sbitmap_queue_clear_batch(&tags->bitmap_tags, int(tags->nr_reserved_tags), tag_array, nr_tags);
}

bool blk_mq_get_driver_tag(request *rq)
{
    // A request that already holds a tag keeps it, so repeated calls neither take a second one nor
    // count the request twice.
    if (rq->tag != BLK_MQ_NO_TAG)
        return true;
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    blk_mq_tags *tags = hctx->tags;
    blk_mq_tag_busy(hctx);
    int tag;
    // A request with a reserved scheduler tag draws from the reserved driver tags too and skips
    // the fair-share test, so ordinary load cannot hold it up.
    if (rq->internal_tag != BLK_MQ_NO_TAG && hctx->sched_tags &&
        unsigned(rq->internal_tag) < hctx->sched_tags->nr_reserved_tags) {
        tag = __sbitmap_queue_get(&tags->breserved_tags);
    } else {
        if (!hctx_may_queue(hctx, &tags->bitmap_tags))
            return false;
        tag = __sbitmap_queue_get(&tags->bitmap_tags);
        if (tag != BLK_MQ_NO_TAG)
            tag += int(tags->nr_reserved_tags);
    }
    if (tag == BLK_MQ_NO_TAG)
        return false;
    rq->tag = tag;
    // Counted only once the tag is certain. blk_mq_put_driver_tag takes it off the same counter,
    // and hctx_may_queue compares that counter with the share.
    if (hctx_tags_shared(hctx)) {
        if (blk_mq_is_shared_tags(hctx->flags))
            atomic_inc(&hctx->queue->nr_active_requests_shared_tags);
        else
            atomic_inc(&hctx->nr_active);
    }
    return true;
}

void blk_mq_put_driver_tag(request *rq)
{
    // Without a scheduler tag the driver tag is the request's only one and is not given up here.
    if (rq->tag == BLK_MQ_NO_TAG || rq->internal_tag == BLK_MQ_NO_TAG)
        return;
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    if (hctx_tags_shared(hctx)) {
        if (blk_mq_is_shared_tags(hctx->flags))
            atomic_dec(&hctx->queue->nr_active_requests_shared_tags);
        else
            atomic_dec(&hctx->nr_active);
    }
    blk_mq_put_tag(hctx->tags, rq->mq_ctx, unsigned(rq->tag));
    rq->tag = BLK_MQ_NO_TAG;
}

void blk_mq_tag_wakeup_all(blk_mq_tags *tags, bool include_reserved)
{
    sbitmap_queue_wake_all(&tags->bitmap_tags);
    if (include_reserved)
        sbitmap_queue_wake_all(&tags->breserved_tags);
}

void blk_mq_tag_resize_shared_tags(blk_mq_tag_set *set, unsigned size)
{
    blk_mq_tags *tags = set->shared_tags;
    // Only the normal bitmap changes, so size has to include the reserved tags. The set must use
    // shared tags, as shared_tags is used without a test.
    sbitmap_queue_resize(&tags->bitmap_tags, size - set->reserved_tags);
}

// ---- Iteration -----------------------------------------------------------------------------

// The request issued under tag, with a reference, when the slot is current.
static request *blk_mq_find_and_get_req(blk_mq_tags *tags, unsigned bitnr)
{
    request *rq = READ_ONCE(tags->rqs[bitnr]);
    // A slot can still hold a request that has since given up this tag, so the request's own tag
    // must agree before it counts.
    if (!rq || rq->tag != int(bitnr))
        return nullptr;
    int old = atomic_read(&rq->ref);
    do {
        // A count of zero means the request is already being freed and must not be revived. A
        // failed exchange reloads old, so zero is tested again on each try.
        if (old == 0)
            return nullptr;
    } while (!atomic_try_cmpxchg(&rq->ref, &old, old + 1));
    // The slot may have been reused meanwhile: the tag check is repeated under the reference.
    if (rq->tag != int(bitnr)) {
        blk_mq_put_rq_ref(rq);
        return nullptr;
    }
    return rq;
}

// Walks one bitmap's set bits; false when fn stopped the walk.
static bool bt_iter(blk_mq_tags *tags, sbitmap_queue *bt, bool reserved, request_queue *q, blk_mq_hw_ctx *hctx,
                    bool started_only, busy_tag_iter_fn fn, void *priv)
{
    unsigned off = reserved ? 0 : tags->nr_reserved_tags;
    for (unsigned bit = 0; bit < bt->sb.depth; bit++) {
        if (!sbitmap_test_bit(&bt->sb, bit))
            continue;
        request *rq = blk_mq_find_and_get_req(tags, bit + off);
        if (!rq)
            continue;
        bool go = true;
        // A null q or hctx matches everything. The tests run under the reference, so the request
        // cannot be freed and reused while they look at it.
        bool wanted = (!q || rq->q == q) && (!hctx || rq->mq_hctx == hctx) &&
                      (!started_only || blk_mq_request_started(rq));
        if (wanted)
            go = fn(rq, priv);
        blk_mq_put_rq_ref(rq);
        if (!go)
            return false;
    }
    return true;
}

static bool bt_tags_walk(blk_mq_tags *tags, request_queue *q, blk_mq_hw_ctx *hctx, bool started_only,
                         busy_tag_iter_fn fn, void *priv)
{
    if (tags->nr_reserved_tags && !bt_iter(tags, &tags->breserved_tags, true, q, hctx, started_only, fn, priv))
        return false;
    return bt_iter(tags, &tags->bitmap_tags, false, q, hctx, started_only, fn, priv);
}

void blk_mq_queue_tag_busy_iter(request_queue *q, busy_tag_iter_fn fn, void *priv)
{
    // Fails once the queue is being frozen or torn down; fn is then not called at all. While held,
    // the reference keeps the queue's hardware contexts from being replaced.
    if (!percpu_ref_tryget(&q->q_usage_counter))
        return;
    blk_mq_tag_set *set = q->tag_set;
    // Pairs with call_srcu in blk_mq_free_tags: request pages seen within this section stay until
    // it ends.
    int idx = srcu_read_lock(&set->tags_srcu);
    if (blk_mq_is_shared_tags(set->flags)) {
        // The shared table also holds other queues' requests, so q does the filtering. No hardware
        // context is given, as one walk covers them all.
        bt_tags_walk(set->shared_tags, q, nullptr, false, fn, priv);
    } else {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
            if (!blk_mq_hw_queue_mapped(hctx))
                continue;
            if (!bt_tags_walk(hctx->tags, q, hctx, false, fn, priv))
                break;
        }
    }
    srcu_read_unlock(&set->tags_srcu, idx);
    blk_queue_exit(q);
}

void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn fn, void *priv)
{
    int idx = srcu_read_lock(&set->tags_srcu);
    unsigned n = blk_mq_is_shared_tags(set->flags) ? 1 : set->nr_hw_queues;
    for (unsigned i = 0; i < n; i++) {
        blk_mq_tags *tags = blk_mq_is_shared_tags(set->flags) ? set->shared_tags : set->tags[i];
        // Requests of every queue in the set are visited, but only started ones. When fn returns
        // false, the remaining tables are skipped as well.
        if (tags && !bt_tags_walk(tags, nullptr, nullptr, true, fn, priv))
            break;
    }
    srcu_read_unlock(&set->tags_srcu, idx);
}

void blk_mq_all_tag_iter(blk_mq_tags *tags, busy_tag_iter_fn fn, void *priv)
{
    // Walks static_rqs and so also reaches requests that were never started. It takes neither
    // references nor the SRCU lock, so the caller has to keep the table and its requests alive.
    for (unsigned tag = 0; tag < tags->nr_tags; tag++) {
        bool set;
        if (tag < tags->nr_reserved_tags)
            set = sbitmap_test_bit(&tags->breserved_tags.sb, tag);
        else
            set = sbitmap_test_bit(&tags->bitmap_tags.sb, tag - tags->nr_reserved_tags);
        if (set && tags->static_rqs[tag] && !fn(tags->static_rqs[tag], priv))
            return;
    }
}

static bool count_completed(request *rq, void *priv)
{
    if (blk_mq_request_completed(rq))
        ++*static_cast<unsigned *>(priv);
    return true;
}

// Sleeps and looks again until no started request is in the completed state. It does not stop new
// completions, so the caller must see to it that they run out.
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set *set)
{
    for (;;) {
        unsigned count = 0;
        blk_mq_tagset_busy_iter(set, count_completed, &count);
        if (!count)
            break;
        msleep(5);
    }
}

static bool inflight_check(request *rq, void *priv)
{
    // A flush-sequence data request that completed while the queue is quiesced stays behind.
    if (rq->rq_flags & RQF_FLUSH_SEQ && blk_mq_request_completed(rq) && blk_queue_quiesced(rq->q))
        return true;
    if (blk_mq_request_started(rq)) {
        *static_cast<bool *>(priv) = true;
        // One started request settles the question, so the walk ends here.
        return false;
    }
    return true;
}

bool blk_mq_queue_inflight(request_queue *q)
{
    bool busy = false;
    blk_mq_queue_tag_busy_iter(q, inflight_check, &busy);
    return busy;
}

struct in_driver_count {
    block_device *part;
    unsigned *inflight;
};

static bool in_driver_check(request *rq, void *priv)
{
    auto *c = static_cast<in_driver_count *>(priv);
    if (!(rq->rq_flags & RQF_IO_STAT) || !rq->part)
        return true;
    // A partition counts only its own requests, while the whole device also counts those of its
    // partitions.
    if (c->part == rq->part || (!bdev_is_partition(c->part) && bdev_whole(rq->part) == c->part))
        c->inflight[op_is_write(req_op(rq))]++;
    return true;
}

void blk_mq_in_driver_rw(block_device *part, unsigned inflight[2])
{
    // Index 1 counts writes and index 0 everything else. Both are cleared first because the walk
    // may end without calling the check.
    inflight[0] = inflight[1] = 0;
    in_driver_count c = {part, inflight};
    blk_mq_queue_tag_busy_iter(bdev_get_queue(part), in_driver_check, &c);
}

} // namespace vorel

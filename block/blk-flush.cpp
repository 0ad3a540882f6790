// Flush and FUA sequencing: a write that asks for a cache flush before it (REQ_PREFLUSH) or
// for its own data to be stable (REQ_FUA) becomes the sequence of steps its device needs:
// pre-flush, data, post-flush (in place of FUA on a device without it).  The sequence runs per
// hardware context under the flush queue's lock; one flush request per context is in flight
// at a time and serves every request waiting for a flush when it was issued.  A flush waits
// while data steps are in flight, so that it serves their followers too, but never makes its
// oldest waiter wait more than FLUSH_PENDING_TIMEOUT.
#include <vorel/blk-mq.h>

#include <vorel/bug.h>
#include <vorel/export.h>
#include <vorel/jiffies.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>

namespace vorel {

// Steps of a request's sequence (request::flush_seq): a set bit is done or not needed.
constexpr u32 REQ_FSEQ_PREFLUSH = 1u << 0;
constexpr u32 REQ_FSEQ_DATA = 1u << 1;
constexpr u32 REQ_FSEQ_POSTFLUSH = 1u << 2;
constexpr u32 REQ_FSEQ_DONE = 1u << 3;
constexpr u32 REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH;

constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * HZ;

static rq_end_io_ret flush_end_io(request *flush_rq, blk_status_t error, io_comp_batch *iob);

blk_flush_queue *blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags)
{
    (void)node; // one memory node
    auto *fq = static_cast<blk_flush_queue *>(kzalloc(sizeof(blk_flush_queue), flags));
    if (!fq)
        return nullptr;
    spin_lock_init(&fq->mq_flush_lock);
    fq->flush_rq = static_cast<request *>(kzalloc(blk_mq_rq_record_size(unsigned(cmd_size)), flags));
    if (!fq->flush_rq) {
        kfree(fq);
        return nullptr;
    }
    INIT_LIST_HEAD(&fq->flush_queue[0]);
    INIT_LIST_HEAD(&fq->flush_queue[1]);
    return fq;
}

void blk_free_flush_queue(blk_flush_queue *fq)
{
    if (!fq)
        return;
    kfree(fq->flush_rq);
    kfree(fq);
}

bool is_flush_rq(const request *rq) { return rq->end_io == flush_end_io; }

static u32 blk_flush_cur_seq(const request *rq) { return 1u << __builtin_ctz(~rq->flush_seq); }

static bool queue_write_cache_on(const request_queue *q)
{
    return (q->limits.features & BLK_FEAT_WRITE_CACHE) && !(q->limits.flags & BLK_FLAG_WRITE_CACHE_DISABLED);
}

static u32 blk_flush_policy(const request_queue *q, const request *rq)
{
    u32 policy = 0;
    if (blk_rq_sectors(rq))
        policy |= REQ_FSEQ_DATA;
    if (queue_write_cache_on(q)) {
        if (rq->cmd_flags & REQ_PREFLUSH)
            policy |= REQ_FSEQ_PREFLUSH;
        if ((rq->cmd_flags & REQ_FUA) && !(q->limits.features & BLK_FEAT_FUA))
            policy |= REQ_FSEQ_POSTFLUSH;
    }
    return policy;
}

// The request as it was before the sequence: its bio back in place and its own completion.
static void blk_flush_restore_request(request *rq)
{
    // The data step's completion advanced rq->bio past the (only) bio without ending it.
    rq->bio = rq->biotail;
    if (rq->bio)
        rq->sector = rq->bio->iter.sector;
    rq->rq_flags &= ~RQF_FLUSH_SEQ;
    rq->end_io = rq->flush_saved_end_io;
}

static void blk_mq_sched_restart(blk_mq_hw_ctx *hctx)
{
    if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        __blk_mq_sched_restart(hctx);
}

// Issues the flush request when waiters are pending and no flush is in flight (lock held).
static void blk_kick_flush(request_queue *q, blk_flush_queue *fq, blk_opf_t flags)
{
    list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
    if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending))
        return;
    if (fq->flush_data_in_flight && time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
        return;
    request *first_rq = list_first_entry(pending, &request::queuelist);
    request *flush_rq = fq->flush_rq;
    fq->flush_pending_idx ^= 1;
    blk_rq_init(q, flush_rq);
    // The flush borrows the first waiter's tag: the waiter is not in flight while it waits.
    flush_rq->mq_ctx = first_rq->mq_ctx;
    flush_rq->mq_hctx = first_rq->mq_hctx;
    if (!q->elevator)
        flush_rq->tag = first_rq->tag;
    else
        flush_rq->internal_tag = first_rq->internal_tag;
    flush_rq->cmd_flags = REQ_OP_FLUSH | REQ_PREFLUSH | (flags & (REQ_DRV | REQ_FAILFAST_MASK));
    flush_rq->rq_flags |= RQF_FLUSH_SEQ;
    flush_rq->end_io = flush_end_io;
    // The completion before the count: a time-out handler that takes a reference sees it.
    smp_wmb();
    atomic_set(&flush_rq->ref, 1);
    spin_lock(&q->requeue_lock);
    list_add_tail(&flush_rq->queuelist, &q->flush_list);
    spin_unlock(&q->requeue_lock);
    blk_mq_kick_requeue_list(q);
}

// Marks seq done for rq and moves it on to its next step (lock held).
static void blk_flush_complete_seq(request *rq, blk_flush_queue *fq, u32 seq, blk_status_t error)
{
    request_queue *q = rq->q;
    list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
    BUG_ON(rq->flush_seq & seq);
    rq->flush_seq |= seq;
    blk_opf_t cmd_flags = rq->cmd_flags;
    seq = error ? REQ_FSEQ_DONE : blk_flush_cur_seq(rq);
    switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
        if (list_empty(pending))
            fq->flush_pending_since = jiffies;
        list_move_tail(&rq->queuelist, pending);
        break;
    case REQ_FSEQ_DATA:
        fq->flush_data_in_flight++;
        spin_lock(&q->requeue_lock);
        list_move_tail(&rq->queuelist, &q->requeue_list);
        spin_unlock(&q->requeue_lock);
        blk_mq_kick_requeue_list(q);
        break;
    case REQ_FSEQ_DONE:
        list_del_init(&rq->queuelist);
        blk_flush_restore_request(rq);
        blk_mq_end_request(rq, error);
        break;
    default:
        BUG();
    }
    blk_kick_flush(q, fq, cmd_flags);
}

static rq_end_io_ret flush_end_io(request *flush_rq, blk_status_t error, io_comp_batch *)
{
    request_queue *q = flush_rq->q;
    blk_flush_queue *fq = flush_rq->mq_hctx->fq;
    unsigned long flags;
    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    WARN_ON_ONCE(atomic_read(&flush_rq->ref) == 0);
    if (!atomic_dec_and_test(&flush_rq->ref)) {
        // A time-out handler holds the request: its last reference finishes the flush.
        fq->rq_status = error;
        spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
        return RQ_END_IO_NONE;
    }
    if (q->disk && q->disk->part0) {
        disk_stats *st = q->disk->part0->bd_stats;
        st->ios[STAT_FLUSH]++;
        st->nsecs[STAT_FLUSH] += blk_time_get_ns() - flush_rq->start_time_ns;
    }
    // Idle only now: the time-out path may call this function too.
    WRITE_ONCE(flush_rq->state, MQ_RQ_IDLE);
    if (fq->rq_status != BLK_STS_OK) {
        error = fq->rq_status;
        fq->rq_status = BLK_STS_OK;
    }
    if (!q->elevator) {
        flush_rq->tag = BLK_MQ_NO_TAG;
    } else {
        blk_mq_put_driver_tag(flush_rq);
        flush_rq->internal_tag = BLK_MQ_NO_TAG;
    }
    list_head *running = &fq->flush_queue[fq->flush_running_idx];
    BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
    fq->flush_running_idx ^= 1;
    while (!list_empty(running)) {
        request *rq = list_first_entry(running, &request::queuelist);
        u32 seq = blk_flush_cur_seq(rq);
        BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
        list_del_init(&rq->queuelist);
        blk_flush_complete_seq(rq, fq, seq, error);
    }
    spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
    return RQ_END_IO_NONE;
}

static rq_end_io_ret mq_flush_data_end_io(request *rq, blk_status_t error, io_comp_batch *)
{
    request_queue *q = rq->q;
    blk_mq_hw_ctx *hctx = rq->mq_hctx;
    blk_flush_queue *fq = hctx->fq;
    if (q->elevator) {
        WARN_ON(rq->tag < 0);
        blk_mq_put_driver_tag(rq);
    }
    unsigned long flags;
    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    fq->flush_data_in_flight--;
    INIT_LIST_HEAD(&rq->queuelist);
    blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error);
    spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
    blk_mq_sched_restart(hctx);
    return RQ_END_IO_NONE;
}

static void blk_rq_init_flush(request *rq)
{
    rq->flush_seq = 0;
    rq->rq_flags |= RQF_FLUSH_SEQ;
    rq->flush_saved_end_io = rq->end_io;
    rq->end_io = mq_flush_data_end_io;
}

bool blk_insert_flush(request *rq)
{
    request_queue *q = rq->q;
    blk_flush_queue *fq = rq->mq_hctx->fq;
    u32 policy = blk_flush_policy(q, rq);
    // Bios with flags are never merged: the request holds exactly one.
    WARN_ON_ONCE(rq->bio != rq->biotail);
    rq->cmd_flags &= ~REQ_PREFLUSH;
    if (!(q->limits.features & BLK_FEAT_FUA))
        rq->cmd_flags &= ~REQ_FUA;
    rq->cmd_flags |= REQ_SYNC;
    unsigned long flags;
    switch (policy) {
    case 0:
        // Nothing to flush and no data: done at once.
        blk_mq_end_request(rq, BLK_STS_OK);
        return true;
    case REQ_FSEQ_DATA:
        return false;
    case REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH:
        // The data goes out by normal dispatch; its completion queues the post-flush.
        blk_rq_init_flush(rq);
        rq->flush_seq |= REQ_FSEQ_PREFLUSH;
        spin_lock_irqsave(&fq->mq_flush_lock, flags);
        fq->flush_data_in_flight++;
        spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
        return false;
    default:
        blk_rq_init_flush(rq);
        spin_lock_irqsave(&fq->mq_flush_lock, flags);
        blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
        spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
        return true;
    }
}

int blkdev_issue_flush(block_device *bdev)
{
    bio b;
    bio_init(&b, bdev, nullptr, 0, REQ_OP_WRITE | REQ_PREFLUSH);
    return submit_bio_wait(&b);
}

EXPORT_SYMBOL(blkdev_issue_flush);

} // namespace vorel

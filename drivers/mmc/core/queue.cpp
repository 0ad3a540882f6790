// The MMC block device's request queue: a single-queue tag set whose dispatch hands one
// request at a time to the request path (block.cpp), the queue limits taken from the host and
// the card, the per-request scatter tables, and suspend and clean-up.
#include "queue.h"

#include "core.h"

#include <vorel/blk-mq-dma.h>
#include <vorel/errno.h>
#include <vorel/err.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

// The result also indexes mq->in_flight, so a request must yield the same type when it is counted
// and uncounted.
enum mmc_issue_type mmc_issue_type(mmc_queue *mq, request *req)
{
    (void)mq;
    switch (req_op(req)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE:
        return MMC_ISSUE_ASYNC;
    default:
        return MMC_ISSUE_SYNC;
    }
}

static int mmc_mq_timed_out(request *req)
{
    // The host's own timers end stuck requests: the block layer's timer is re-armed.
    (void)req;
    return BLK_EH_RESET_TIMER;
}

// recovery_needed stays set during the whole recovery, so mmc_mq_queue_rq keeps turning requests
// away. It is cleared under the lock before the queues are run again; otherwise the restarted
// requests would be refused once more.
static void mmc_mq_recovery_handler(work_item *work)
{
    mmc_queue *mq = container_of(work, mmc_queue, recovery_work);
    request_queue *q = mq->queue;
    mmc_get_card(mq->card, &mq->ctx);
    mq->in_recovery = true;
    mmc_blk_mq_recovery(mq);
    mq->in_recovery = false;
    spin_lock_irq(&mq->lock);
    mq->recovery_needed = false;
    spin_unlock_irq(&mq->lock);
    mmc_put_card(mq->card, &mq->ctx);
    blk_mq_run_hw_queues(q, true);
}

// The table allocation, its initialisation and the segment limit all use this number; if they
// differed, a mapping could run past the table.
static unsigned mmc_sg_entries(mmc_host *host)
{
    return host->max_segs ? host->max_segs : 1;
}

// Runs as the tag set is allocated, so mq->card must already be set. The table stays with its
// request and is reused until mmc_mq_exit_request frees it.
static int mmc_mq_init_request(blk_mq_tag_set *set, request *req, unsigned hctx_idx, int node)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    mmc_queue *mq = static_cast<mmc_queue *>(set->driver_data);
    unsigned n = mmc_sg_entries(mq->card->host);
    mqrq->sg = static_cast<scatterlist *>(kcalloc(n, sizeof(scatterlist), GFP_KERNEL));
    if (!mqrq->sg)
        return -ENOMEM;
    sg_init_table(mqrq->sg, n);
    return 0;
}

static void mmc_mq_exit_request(blk_mq_tag_set *set, request *req, unsigned hctx_idx)
{
    mmc_queue_req *mqrq = req_to_mmc_queue_req(req);
    kfree(mqrq->sg);
    mqrq->sg = nullptr;
}

// Admits one request at a time: busy covers the issue step, while in_flight counts requests until
// they finish. The first one in flight claims the card and later ones share that claim.
// BLK_STS_RESOURCE asks the block layer to try again later.
static blk_status_t mmc_mq_queue_rq(blk_mq_hw_ctx *hctx, const blk_mq_queue_data *bd)
{
    request *req = bd->rq;
    request_queue *q = req->q;
    mmc_queue *mq = static_cast<mmc_queue *>(q->queuedata);
    mmc_card *card = mq->card;
    blk_status_t ret;

    if (!card || mmc_card_removed(card)) {
        req->rq_flags |= RQF_QUIET;
        return BLK_STS_IOERR;
    }

    enum mmc_issue_type issue_type = mmc_issue_type(mq, req);

    spin_lock_irq(&mq->lock);
    // Dispatch is not parallel, and nothing is dispatched while recovery is pending.
    if (mq->recovery_needed || mq->busy) {
        spin_unlock_irq(&mq->lock);
        return BLK_STS_RESOURCE;
    }
    if (issue_type == MMC_ISSUE_SYNC)
        req->timeout = 600 * HZ;
    mq->busy = true;
    mq->in_flight[issue_type] += 1;
    bool get_card = mq->in_flight[MMC_ISSUE_SYNC] + mq->in_flight[MMC_ISSUE_DCMD] + mq->in_flight[MMC_ISSUE_ASYNC] == 1;
    spin_unlock_irq(&mq->lock);

    // RQF_DONTPREP survives a requeue, so the retry count is reset on the first dispatch only and
    // a failing request cannot retry forever.
    if (!(req->rq_flags & RQF_DONTPREP)) {
        req_to_mmc_queue_req(req)->retries = 0;
        req_to_mmc_queue_req(req)->recovery_mode = false;
        req->rq_flags |= RQF_DONTPREP;
    }

    // Claiming may sleep, so it happens after the spinlock is released; busy keeps other
    // dispatches out meanwhile.
    if (get_card)
        mmc_get_card(card, &mq->ctx);

    blk_mq_start_request(req);

    mmc_issued issued = mmc_blk_mq_issue_rq(mq, req);
    switch (issued) {
    case MMC_REQ_BUSY:
        ret = BLK_STS_RESOURCE;
        break;
    case MMC_REQ_FAILED_TO_START:
        ret = BLK_STS_IOERR;
        break;
    default:
        ret = BLK_STS_OK;
        break;
    }

    // The request is not running, so its count is taken back here, and the card is released if
    // nothing else is in flight. A started request stays counted until its completion.
    if (issued != MMC_REQ_STARTED) {
        bool put_card = false;
        spin_lock_irq(&mq->lock);
        mq->in_flight[issue_type] -= 1;
        if (mq->in_flight[MMC_ISSUE_SYNC] + mq->in_flight[MMC_ISSUE_DCMD] + mq->in_flight[MMC_ISSUE_ASYNC] == 0)
            put_card = true;
        mq->busy = false;
        spin_unlock_irq(&mq->lock);
        if (put_card)
            mmc_put_card(card, &mq->ctx);
    } else {
        WRITE_ONCE(mq->busy, false);
    }
    return ret;
}

static constexpr blk_mq_ops mmc_mq_ops = {
    .queue_rq = mmc_mq_queue_rq,
    .timeout = mmc_mq_timed_out,
    .complete = mmc_blk_mq_complete,
    .init_request = mmc_mq_init_request,
    .exit_request = mmc_mq_exit_request,
};

// Discard limits are set only if the card can erase and the largest discard is not 0. pref_erase
// is in sectors, so << 9 gives bytes: 1024 sectors become 524288.
static void mmc_setup_queue_limits(mmc_queue *mq, mmc_card *card, queue_limits *lim)
{
    mmc_host *host = card->host;
    unsigned block_size = 512;

    if (mmc_card_can_erase(card)) {
        unsigned max_discard = mmc_calc_max_discard(card);
        if (max_discard) {
            lim->max_hw_discard_sectors = max_discard;
            if (mmc_card_can_secure_erase_trim(card))
                lim->max_secure_erase_sectors =
                    (card->quirks & MMC_QUIRK_BROKEN_SECURE_ERASE_LIMIT) ? 0xffffffffu >> card->erase_shift
                                                                         : max_discard;
            // Discard may stand in for writing zeroes only when erased cells read back as 0.
            if (mmc_card_can_trim(card) && card->erased_byte == 0)
                lim->max_write_zeroes_sectors = max_discard;
            // Granularity must not be greater than the largest discard.
            if (card->pref_erase > max_discard)
                lim->discard_granularity = 512;
            else
                lim->discard_granularity = card->pref_erase << 9;
        }
    }
    // The tighter limit wins, in 512-byte sectors: 1024 blocks and a 65536-byte request give
    // min(1024, 128) = 128.
    lim->max_hw_sectors = min(host->max_blk_count, host->max_req_size / 512);
    if (mmc_card_mmc(card) && card->ext_csd.data_sector_size)
        block_size = card->ext_csd.data_sector_size;
    lim->logical_block_size = block_size;
    // A segment must hold whole blocks: 65535 bytes with 512-byte blocks becomes 65024.
    lim->max_segment_size = round_down(host->max_seg_size, block_size);
    lim->max_segments = u16(mmc_sg_entries(host));
    // The CRC is computed over the data being sent, so pages must not change during a write or the
    // card would reject them.
    if (mmc_host_is_spi(host) && mmc_core_use_spi_crc)
        lim->features |= BLK_FEAT_STABLE_WRITES;
}

// Returns the disk or an error pointer, never null. The card is stored first because allocating
// the tag set calls mmc_mq_init_request, which reads it.
gendisk *mmc_init_queue(mmc_queue *mq, mmc_card *card, const queue_limits *features)
{
    queue_limits lim = *features;
    mq->card = card;
    spin_lock_init(&mq->lock);
    mq->tag_set = {};
    mq->tag_set.ops = &mmc_mq_ops;
    mq->tag_set.queue_depth = MMC_QUEUE_DEPTH;
    mq->tag_set.numa_node = NUMA_NO_NODE;
    // Dispatch may sleep while it claims the card, which the block layer permits only with this
    // flag.
    mq->tag_set.flags = BLK_MQ_F_BLOCKING;
    mq->tag_set.nr_hw_queues = 1;
    mq->tag_set.cmd_size = sizeof(mmc_queue_req);
    mq->tag_set.driver_data = mq;

    int ret = blk_mq_alloc_tag_set(&mq->tag_set);
    if (ret)
        return static_cast<gendisk *>(ERR_PTR(ret));

    mmc_setup_queue_limits(mq, card, &lim);
    gendisk *disk = blk_mq_alloc_disk(&mq->tag_set, &lim, mq);
    if (IS_ERR(disk)) {
        blk_mq_free_tag_set(&mq->tag_set);
        return disk;
    }
    mq->queue = disk->queue;
    blk_queue_rq_timeout(mq->queue, 60 * HZ);
    INIT_WORK(&mq->recovery_work, mmc_mq_recovery_handler);
    INIT_WORK(&mq->complete_work, mmc_blk_mq_complete_work);
    mutex_init(&mq->complete_lock);
    init_waitqueue_head(&mq->wait);
    return disk;
}

// Quiescing comes first so that no new request can start once the host is released. The queue
// stays stopped until mmc_queue_resume.
void mmc_queue_suspend(mmc_queue *mq)
{
    blk_mq_quiesce_queue(mq->queue);
    // With the host claimed and released no request is in flight.
    mmc_claim_host(mq->card->host);
    mmc_release_host(mq->card->host);
}

void mmc_queue_resume(mmc_queue *mq) { blk_mq_unquiesce_queue(mq->queue); }

void mmc_cleanup_queue(mmc_queue *mq)
{
    request_queue *q = mq->queue;
    // A queue removed while suspended is still quiesced and has to be restarted.
    if (blk_queue_quiesced(q))
        blk_mq_unquiesce_queue(q);
    cancel_work_sync(&mq->recovery_work);
    // The disk was deleted first, which took the queue off the tag set.
    blk_mq_free_tag_set(&mq->tag_set);
    // A completion may still be queued: let it run before the card goes.
    flush_work(&mq->complete_work);
    mq->card = nullptr;
}

// Returns the number of entries used. The table is initialised again because an earlier mapping
// may have left its end mark at a shorter length.
unsigned mmc_queue_map_sg(mmc_queue *mq, mmc_queue_req *mqrq)
{
    request *req = blk_mq_rq_from_pdu(mqrq);
    scatterlist *last = nullptr;
    sg_init_table(mqrq->sg, mmc_sg_entries(mq->card->host));
    return unsigned(__blk_rq_map_sg(req, mqrq->sg, &last));
}

} // namespace vorel

// Kyber: a token-based scheduler for fast devices.  Requests are sorted into four domains
// (read, write, discard, other); a pool of domain tokens limits how many requests of each
// domain are in the device at once.  Completion latencies are measured against a target per
// domain, and each time a measurement window closes the token depth of domains that meet
// their target shrinks when the device is congested, and that of domains that miss it grows.
// Dispatch runs per hardware context.
#include "kyber-iosched.h"

#include <vorel/blk-stat.h>
#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/math64.h>
#include <vorel/percpu.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/sysfs.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {


// Samples that close a window early, and the window's length.
constexpr unsigned KYBER_WINDOW_SAMPLES = 500;
constexpr unsigned long KYBER_WINDOW_JIFFIES = HZ;
// How soon after a completion the adjustment runs at the latest.
constexpr unsigned long KYBER_TIMER_PULL_JIFFIES = HZ / 10;

// The domain token a request holds, in its first scheduler word; -1 when it holds none.
int rq_get_domain_token(const request *rq) { return int(reinterpret_cast<intptr_t>(rq->elv_priv[0])); }
// Token 0 is valid and is stored as a null pointer, so a zeroed word does not mean "none";
// kyber_prepare_request has to store -1 first.
void rq_set_domain_token(request *rq, int token) { rq->elv_priv[0] = reinterpret_cast<void *>(intptr_t(token)); }

kyber_cpu_latency *cpu_latency_of(kyber_queue_data *kqd, unsigned cpu)
{
    // One CPU: the per-CPU handle is that CPU's copy.
    (void)cpu;
    return kqd->cpu_latency;
}

void kyber_add_latency_sample(kyber_cpu_latency *cpu_latency, unsigned sched_domain, unsigned type, u64 target,
                              u64 latency)
{
    // Atomic because kyber_timer_fn drains the same counters while completions may still be adding
    // to them.
    atomic_inc(&cpu_latency->buckets[sched_domain][type][kyber_latency_bucket(target, latency)]);
}

// Keeps the depth between 1 and the domain's entry in kyber_depth. A pool of 0 tokens would let
// nothing through, so no completion could ever supply the samples to raise it again.
void kyber_resize_domain(kyber_queue_data *kqd, unsigned sched_domain, unsigned depth)
{
    if (depth < 1)
        depth = 1;
    if (depth > kyber_depth[sched_domain])
        depth = kyber_depth[sched_domain];
    if (depth != kqd->domain_tokens[sched_domain].sb.depth)
        sbitmap_queue_resize(&kqd->domain_tokens[sched_domain], depth);
}

void kyber_ctx_queue_init(kyber_ctx_queue *kcq)
{
    spin_lock_init(&kcq->lock);
    for (auto &l : kcq->rq_list)
        INIT_LIST_HEAD(&l);
}

void kyber_free_sched_data(void *data);

// Builds the histograms, then the timer, then the token pools; a failure frees what was made
// before it and returns null. The timer is only set up here and gets armed by the first timed
// completion.
void *kyber_alloc_sched_data(request_queue *q)
{
    auto *kqd = static_cast<kyber_queue_data *>(__kmalloc_node_noprof(sizeof(kyber_queue_data),
                                                                          GFP_KERNEL | __GFP_ZERO, q->node));
    if (!kqd)
        return nullptr;
    kqd->q = q;
    kqd->dev = q->disk ? disk_devt(q->disk) : 0;
    kqd->cpu_latency = static_cast<kyber_cpu_latency *>(
        __alloc_percpu_gfp(sizeof(kyber_cpu_latency), alignof(kyber_cpu_latency), GFP_KERNEL | __GFP_ZERO));
    if (!kqd->cpu_latency) {
        kfree(kqd);
        return nullptr;
    }
    timer_setup(&kqd->timer, kyber_timer_fn, 0);
    for (unsigned i = 0; i < KYBER_NUM_DOMAINS; i++) {
        WARN_ON(!kyber_depth[i]);
        WARN_ON(!kyber_batch_size[i]);
        if (sbitmap_queue_init_node(&kqd->domain_tokens[i], kyber_depth[i], -1, false, GFP_KERNEL, q->node)) {
            // i is the pool that failed, so this frees i - 1 down to 0; the post-decrement ends
            // the loop correctly although i is unsigned.
            while (i--)
                sbitmap_queue_free(&kqd->domain_tokens[i]);
            free_percpu(kqd->cpu_latency);
            kfree(kqd);
            return nullptr;
        }
    }
    for (unsigned i = 0; i < KYBER_TIMED_DOMAINS; i++) {
        // -1 stands for no remembered result; 0 would read as the fastest bucket.
        kqd->domain_p99[i] = -1;
        kqd->latency_targets[i] = kyber_latency_targets[i];
    }
    return kqd;
}

// Accepts null. kyber_exit_sched must have shut the timer down before, since its callback uses the
// histograms and pools freed here.
void kyber_free_sched_data(void *data)
{
    auto *kqd = static_cast<kyber_queue_data *>(data);
    if (!kqd)
        return;
    for (auto &tokens : kqd->domain_tokens)
        sbitmap_queue_free(&tokens);
    free_percpu(kqd->cpu_latency);
    kfree(kqd);
}

// The same depth rules as mq-deadline's: every allocation except synchronous reads is held to
// the queue's async_depth.
constexpr auto kyber_depth_updated = blk_mq_sched_async_depth_updated;
constexpr auto kyber_limit_depth = blk_mq_sched_limit_async_depth;

int kyber_init_sched(request_queue *q, elevator_queue *eq)
{
    // Accounting makes the block layer stamp io_start_time_ns, which kyber_completed_request
    // needs; kyber_exit_sched turns it off again.
    blk_stat_enable_accounting(q);
    blk_queue_flag_clear(QUEUE_FLAG_SQ_SCHED, q);
    q->elevator = eq;
    q->async_depth = q->nr_requests * KYBER_DEFAULT_ASYNC_PERCENT / 100;
    // Has to follow the assignment of async_depth, the value it applies.
    kyber_depth_updated(q);
    return 0;
}

void kyber_exit_sched(elevator_queue *e)
{
    auto *kqd = static_cast<kyber_queue_data *>(e->elevator_data);
    // Waits for a running callback and also blocks rearming, so a late timer_reduce cannot start
    // the timer on data about to be freed.
    timer_shutdown_sync(&kqd->timer);
    blk_stat_disable_accounting(kqd->q);
}

// A freed token of a domain this context waits for: the context runs again.
int kyber_domain_wake(wait_queue_entry *wqe, unsigned mode, int flags, void *key)
{
    (void)mode;
    (void)flags;
    (void)key;
    auto *hctx = static_cast<blk_mq_hw_ctx *>(READ_ONCE(wqe->private_));
    sbq_wait *wait = container_of(wqe, sbq_wait, wait);
    // The waker already holds the wait queue's lock, so it is not taken here. The entry leaves the
    // queue before the context runs, because that run may find no token and queue it again.
    sbitmap_del_wait_queue(wait);
    blk_mq_run_hw_queue(hctx, true);
    return 1;
}

// maps is how many bitmaps were set up, so a context whose construction failed halfway can be
// freed here too.
void kyber_free_hctx_data(kyber_hctx_data *khd, unsigned maps)
{
    for (unsigned i = 0; i < maps; i++)
        sbitmap_free(&khd->kcq_map[i]);
    kfree(khd->kcqs);
    kfree(khd);
}

int kyber_init_hctx(blk_mq_hw_ctx *hctx, unsigned idx)
{
    (void)idx;
    auto *khd = static_cast<kyber_hctx_data *>(__kmalloc_node_noprof(sizeof(kyber_hctx_data),
                                                                        GFP_KERNEL | __GFP_ZERO, hctx->numa_node));
    if (!khd)
        return -ENOMEM;
    // At least one element, so a context without software queues does not ask for a zero-sized
    // array.
    unsigned nr_ctx = hctx->nr_ctx ? hctx->nr_ctx : 1;
    khd->kcqs = static_cast<kyber_ctx_queue *>(kmalloc_array(nr_ctx, sizeof(kyber_ctx_queue), GFP_KERNEL));
    if (!khd->kcqs) {
        kfree(khd);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < nr_ctx; i++)
        kyber_ctx_queue_init(&khd->kcqs[i]);
    for (unsigned i = 0; i < KYBER_NUM_DOMAINS; i++) {
        // Words of 8 bits: one bit per software context.
        if (sbitmap_init_node(&khd->kcq_map[i], hctx->nr_ctx, 3, GFP_KERNEL, hctx->numa_node, false, false)) {
            // Bitmap i itself failed, so only the i before it are freed.
            kyber_free_hctx_data(khd, i);
            return -ENOMEM;
        }
    }
    spin_lock_init(&khd->lock);
    for (unsigned i = 0; i < KYBER_NUM_DOMAINS; i++) {
        INIT_LIST_HEAD(&khd->rqs[i]);
        khd->domain_wait[i].sbq = nullptr;
        khd->domain_wait[i].wait.flags = 0;
        khd->domain_wait[i].wait.private_ = hctx;
        khd->domain_wait[i].wait.func = kyber_domain_wake;
        // An empty entry means "not waiting"; kyber_get_domain_token and kyber_exit_hctx both rely
        // on that test.
        INIT_LIST_HEAD(&khd->domain_wait[i].wait.entry);
        khd->domain_ws[i] = nullptr;
        atomic_set(&khd->wait_index[i], 0);
    }
    khd->cur_domain = 0;
    khd->batching = 0;
    // Stored last, when the lists, locks and wait entries are ready for the other callbacks.
    hctx->sched_data = khd;
    return 0;
}

void kyber_exit_hctx(blk_mq_hw_ctx *hctx, unsigned idx)
{
    (void)idx;
    auto *khd = static_cast<kyber_hctx_data *>(hctx->sched_data);
    // A wait entry still queued (fewer tokens freed than a wake-up round) leaves its pool first.
    for (unsigned i = 0; i < KYBER_NUM_DOMAINS; i++) {
        sbq_wait *wait = &khd->domain_wait[i];
        if (!list_empty_careful(&wait->wait.entry)) {
            // domain_ws is set before an entry is queued, so it is valid for any entry found on a
            // list. Its lock guards against a wake-up removing the entry at the same time.
            sbq_wait_state *ws = khd->domain_ws[i];
            spin_lock_irq(&ws->wait.lock);
            sbitmap_del_wait_queue(wait);
            spin_unlock_irq(&ws->wait.lock);
        }
    }
    kyber_free_hctx_data(khd, KYBER_NUM_DOMAINS);
    hctx->sched_data = nullptr;
}

bool kyber_bio_merge(request_queue *q, bio *b, unsigned nr_segs)
{
    blk_mq_ctx *ctx = blk_mq_get_ctx(q);
    blk_mq_hw_ctx *hctx = blk_mq_map_queue(b->opf, ctx);
    auto *khd = static_cast<kyber_hctx_data *>(hctx->sched_data);
    // The same index and domain that kyber_insert_requests uses, so the bio meets the requests
    // queued from its own software context.
    kyber_ctx_queue *kcq = &khd->kcqs[ctx->index_hw[hctx->type]];
    unsigned sched_domain = kyber_sched_domain(b->opf);
    // Keeps kyber_flush_busy_kcqs from moving the list away during the merge search.
    spin_lock(&kcq->lock);
    bool merged = blk_bio_list_merge(q, &kcq->rq_list[sched_domain], b, nr_segs);
    spin_unlock(&kcq->lock);
    return merged;
}

void kyber_prepare_request(request *rq) { rq_set_domain_token(rq, -1); }

void kyber_insert_requests(blk_mq_hw_ctx *hctx, list_head *rq_list, unsigned flags)
{
    auto *khd = static_cast<kyber_hctx_data *>(hctx->sched_data);
    for (request *rq : list_entries_safe(rq_list, &request::queuelist)) {
        unsigned sched_domain = kyber_sched_domain(rq->cmd_flags);
        unsigned index = rq->mq_ctx->index_hw[hctx->type];
        kyber_ctx_queue *kcq = &khd->kcqs[index];
        list_head *head = &kcq->rq_list[sched_domain];
        // The list and its mark change under one lock, as in kyber_flush_busy_kcqs. Otherwise a
        // mark could remain over an empty list, or a request sit in a list without a mark and not
        // be found.
        spin_lock(&kcq->lock);
        if (flags & BLK_MQ_INSERT_AT_HEAD)
            list_move(&rq->queuelist, head);
        else
            list_move_tail(&rq->queuelist, head);
        sbitmap_set_bit(&khd->kcq_map[sched_domain], index);
        spin_unlock(&kcq->lock);
    }
}

// Also installed as the requeue operation. Storing -1 afterwards keeps a request that is requeued
// and later finished from returning one token twice.
void kyber_finish_request(request *rq)
{
    auto *kqd = static_cast<kyber_queue_data *>(rq->q->elevator->elevator_data);
    int token = rq_get_domain_token(rq);
    if (token != -1) {
        // The pool is derived again from cmd_flags, so the operation must not change while the
        // request holds a token, or the token would go back to the wrong pool.
        sbitmap_queue_clear(&kqd->domain_tokens[kyber_sched_domain(rq->cmd_flags)], unsigned(token),
                            rq->mq_ctx->cpu);
        rq_set_domain_token(rq, -1);
    }
}

void kyber_completed_request(request *rq, u64 now)
{
    auto *kqd = static_cast<kyber_queue_data *>(rq->q->elevator->elevator_data);
    unsigned sched_domain = kyber_sched_domain(rq->cmd_flags);
    // Requests of this domain leave no samples and do not arm the timer.
    if (sched_domain == KYBER_OTHER)
        return;
    kyber_cpu_latency *cpu_latency = cpu_latency_of(kqd, smp_processor_id());
    // Two spans are recorded: from start_time_ns, which includes waiting in the scheduler, and
    // from io_start_time_ns, the device's share. The timer judges a domain by the first and
    // congestion by the second.
    u64 target = kqd->latency_targets[sched_domain];
    // A clock that went backwards counts as no latency.
    kyber_add_latency_sample(cpu_latency, sched_domain, KYBER_TOTAL_LATENCY, target,
                             now > rq->start_time_ns ? now - rq->start_time_ns : 0);
    kyber_add_latency_sample(cpu_latency, sched_domain, KYBER_IO_LATENCY, target,
                             now > rq->io_start_time_ns ? now - rq->io_start_time_ns : 0);
    // timer_reduce arms an idle timer or brings its expiry forward, but does not push it back, so
    // a steady stream of completions cannot postpone the adjustment.
    timer_reduce(&kqd->timer, jiffies + KYBER_TIMER_PULL_JIFFIES);
}

// Moves every marked software context's requests of a domain to list, clearing the marks.
void kyber_flush_busy_kcqs(kyber_hctx_data *khd, unsigned sched_domain, list_head *list)
{
    sbitmap *map = &khd->kcq_map[sched_domain];
    for (unsigned bitnr = 0; bitnr < map->depth; bitnr++) {
        // Tested without the lock; a mark set just afterwards stays for a later dispatch.
        if (!sbitmap_test_bit(map, bitnr))
            continue;
        kyber_ctx_queue *kcq = &khd->kcqs[bitnr];
        spin_lock(&kcq->lock);
        // Appending keeps the requests of one software context in their order.
        list_splice_tail_init(&kcq->rq_list[sched_domain], list);
        sbitmap_clear_bit(map, bitnr);
        spin_unlock(&kcq->lock);
    }
}

// Returns a token number, or a negative value when the pool is empty and the wait entry is queued.
// Runs under khd->lock, which protects cur_domain and the single wait entry per domain.
int kyber_get_domain_token(kyber_queue_data *kqd, kyber_hctx_data *khd, blk_mq_hw_ctx *hctx)
{
    (void)hctx;
    unsigned sched_domain = khd->cur_domain;
    sbitmap_queue *domain_tokens = &kqd->domain_tokens[sched_domain];
    sbq_wait *wait = &khd->domain_wait[sched_domain];
    int nr = __sbitmap_queue_get(domain_tokens);
    // No token: wait for one on the next of the pool's wait queues, then try once more, since
    // one may have been freed before the entry was queued.
    if (nr < 0 && list_empty_careful(&wait->wait.entry)) {
        sbq_wait_state *ws = sbq_wait_ptr(domain_tokens, &khd->wait_index[sched_domain]);
        // Remembered so that a later removal, here or in kyber_exit_hctx, takes the lock of the
        // right queue.
        khd->domain_ws[sched_domain] = ws;
        sbitmap_add_wait_queue(domain_tokens, ws, wait);
        nr = __sbitmap_queue_get(domain_tokens);
    }
    // A token after all: the entry must not wake the context for nothing.
    if (nr >= 0 && !list_empty_careful(&wait->wait.entry)) {
        sbq_wait_state *ws = khd->domain_ws[sched_domain];
        spin_lock_irq(&ws->wait.lock);
        sbitmap_del_wait_queue(wait);
        spin_unlock_irq(&ws->wait.lock);
    }
    return nr;
}

request *kyber_dispatch_cur_domain(kyber_queue_data *kqd, kyber_hctx_data *khd, blk_mq_hw_ctx *hctx)
{
    list_head *rqs = &khd->rqs[khd->cur_domain];
    request *rq = list_first_entry_or_null(rqs, &request::queuelist);
    if (rq) {
        int nr = kyber_get_domain_token(kqd, khd, hctx);
        // The request stays at the head of its list; the queued wait entry runs the context again
        // when a token is freed.
        if (nr < 0)
            return nullptr;
        khd->batching++;
        rq_set_domain_token(rq, nr);
        list_del_init(&rq->queuelist);
        return rq;
    }
    if (sbitmap_any_bit_set(&khd->kcq_map[khd->cur_domain])) {
        // Without a token the requests stay in the software queues, where bios still merge.
        int nr = kyber_get_domain_token(kqd, khd, hctx);
        if (nr < 0)
            return nullptr;
        // khd->lock keeps other dispatchers of this context out, so the mark seen above still
        // stands for a queued request and the list has a first entry afterwards.
        kyber_flush_busy_kcqs(khd, khd->cur_domain, rqs);
        rq = list_first_entry(rqs, &request::queuelist);
        khd->batching++;
        rq_set_domain_token(rq, nr);
        list_del_init(&rq->queuelist);
        return rq;
    }
    return nullptr;
}

// Returns one request, already holding its token, or null when no domain has both work and a
// token.
request *kyber_dispatch_request(blk_mq_hw_ctx *hctx)
{
    auto *kqd = static_cast<kyber_queue_data *>(hctx->queue->elevator->elevator_data);
    auto *khd = static_cast<kyber_hctx_data *>(hctx->sched_data);
    request *rq = nullptr;
    spin_lock(&khd->lock);
    // The current batch goes on while it has room.
    if (khd->batching < kyber_batch_size[khd->cur_domain]) {
        rq = kyber_dispatch_cur_domain(kqd, khd, hctx);
        if (rq)
            goto out;
    }
    // Otherwise each domain once, in rotation, ending with the one we started at.
    khd->batching = 0;
    // With four domains and cur_domain 2, the order is 3, 0, 1, 2. Only a successful dispatch
    // raises batching, so the domain that delivers starts its batch at 1.
    for (unsigned i = 0; i < KYBER_NUM_DOMAINS; i++) {
        khd->cur_domain = khd->cur_domain == KYBER_NUM_DOMAINS - 1 ? 0 : khd->cur_domain + 1;
        rq = kyber_dispatch_cur_domain(kqd, khd, hctx);
        if (rq)
            goto out;
    }
out:
    spin_unlock(&khd->lock);
    return rq;
}

// Looks for queued requests without khd->lock and without regard to tokens, so it can report work
// while kyber_dispatch_request still returns null.
bool kyber_has_work(blk_mq_hw_ctx *hctx)
{
    auto *khd = static_cast<kyber_hctx_data *>(hctx->sched_data);
    for (unsigned i = 0; i < KYBER_NUM_DOMAINS; i++)
        if (!list_empty_careful(&khd->rqs[i]) || sbitmap_any_bit_set(&khd->kcq_map[i]))
            return true;
    return false;
}

// ---- Tunables -------------------------------------------------------------------------------

kyber_queue_data *kqd_of(elevator_queue *e) { return static_cast<kyber_queue_data *>(e->elevator_data); }

ssize_t kyber_lat_show(elevator_queue *e, char *page, unsigned domain)
{
    return sysfs_emit(page, "%llu\n", (unsigned long long)kqd_of(e)->latency_targets[domain]);
}

ssize_t kyber_lat_store(elevator_queue *e, const char *page, size_t count, unsigned domain)
{
    unsigned long long nsec;
    // Only a decimal number is accepted; on a parse error the old target stays.
    int ret = kstrtoull(page, 10, &nsec);
    if (ret)
        return ret;
    // The new target applies to later samples; those already counted keep the bucket the old one
    // gave them. A target of 0 is accepted, and kyber_latency_bucket then uses a divisor of 1.
    kqd_of(e)->latency_targets[domain] = nsec;
    return ssize_t(count);
}

ssize_t kyber_read_lat_show(elevator_queue *e, char *page) { return kyber_lat_show(e, page, KYBER_READ); }
ssize_t kyber_read_lat_store(elevator_queue *e, const char *page, size_t count)
{
    return kyber_lat_store(e, page, count, KYBER_READ);
}
ssize_t kyber_write_lat_show(elevator_queue *e, char *page) { return kyber_lat_show(e, page, KYBER_WRITE); }
ssize_t kyber_write_lat_store(elevator_queue *e, const char *page, size_t count)
{
    return kyber_lat_store(e, page, count, KYBER_WRITE);
}

// The entry with a null name ends the table. Only the read and write targets can be tuned.
const elv_fs_entry kyber_sched_attrs[] = {
    {{"read_lat_nsec", 0644}, kyber_read_lat_show, kyber_read_lat_store},
    {{"write_lat_nsec", 0644}, kyber_write_lat_show, kyber_write_lat_store},
    {{nullptr, 0}, nullptr, nullptr},
};

// Starts from a zeroed object, so operations not assigned here stay null.
elevator_type kyber_sched = [] {
    elevator_type t = {};
    t.ops.init_sched = kyber_init_sched;
    t.ops.exit_sched = kyber_exit_sched;
    t.ops.init_hctx = kyber_init_hctx;
    t.ops.exit_hctx = kyber_exit_hctx;
    t.ops.depth_updated = kyber_depth_updated;
    t.ops.alloc_sched_data = kyber_alloc_sched_data;
    t.ops.free_sched_data = kyber_free_sched_data;
    t.ops.bio_merge = kyber_bio_merge;
    t.ops.limit_depth = kyber_limit_depth;
    t.ops.prepare_request = kyber_prepare_request;
    t.ops.finish_request = kyber_finish_request;
    t.ops.requeue_request = kyber_finish_request;
    t.ops.completed_request = kyber_completed_request;
    t.ops.insert_requests = kyber_insert_requests;
    t.ops.dispatch_request = kyber_dispatch_request;
    t.ops.has_work = kyber_has_work;
    t.elevator_attrs = kyber_sched_attrs;
    t.elevator_name = "kyber";
    return t;
}();

} // namespace

// Only the operation bits count, not the flags. Merging, insertion, token release and latency
// sampling all use this mapping, so changing it affects them together; unlisted operations fall
// into KYBER_OTHER.
unsigned int kyber_sched_domain(blk_opf_t opf)
{
    switch (opf & REQ_OP_MASK) {
    case REQ_OP_READ:
        return KYBER_READ;
    case REQ_OP_WRITE:
        return KYBER_WRITE;
    case REQ_OP_DISCARD:
        return KYBER_DISCARD;
    default:
        return KYBER_OTHER;
    }
}

// Buckets are target >> KYBER_LATENCY_SHIFT wide, and the last takes everything slower. If the
// shift were 2, a target of 2000000 ns would give steps of 500000: a latency of 2000000 lands in
// bucket 3 and 2000001 in bucket 4. Subtracting 1 puts an exact boundary in the lower bucket.
unsigned int kyber_latency_bucket(u64 target, u64 latency)
{
    if (!latency)
        return 0;
    u64 divisor = target >> KYBER_LATENCY_SHIFT;
    // A target too small for the shift would otherwise cause a division by zero.
    if (!divisor)
        divisor = 1;
    u64 bucket = div64_u64(latency - 1, divisor);
    return bucket < KYBER_LATENCY_BUCKETS - 1 ? unsigned(bucket) : KYBER_LATENCY_BUCKETS - 1;
}

// Returns the index of the bucket in which the percentile falls, or -1 when there are no samples
// or the window is still open. A result also closes the window and empties this histogram, so the
// same samples are not judged twice.
int calculate_percentile(kyber_queue_data *kqd, unsigned int sched_domain, unsigned int type,
                         unsigned int percentile)
{
    u32 *buckets = kqd->latency_buckets[sched_domain][type];
    u32 samples = 0;
    for (unsigned bucket = 0; bucket < KYBER_LATENCY_BUCKETS; bucket++)
        samples += buckets[bucket];
    if (!samples)
        return -1;
    // The first computation that finds samples opens the window (0 means none is open).
    if (!kqd->latency_timeout[sched_domain]) {
        unsigned long end = jiffies + KYBER_WINDOW_JIFFIES;
        // When jiffies wraps, end can be exactly 0, which would read as no open window; 1 is only
        // a tick later.
        kqd->latency_timeout[sched_domain] = end ? end : 1;
    }
    // Enough samples close the window early; once the time is up, a single sample is enough.
    if (samples < KYBER_WINDOW_SAMPLES && time_before(jiffies, kqd->latency_timeout[sched_domain]))
        return -1;
    kqd->latency_timeout[sched_domain] = 0;
    // Rounded up, in 64 bits so the product cannot overflow. For 10 samples the 90th percentile
    // needs 9: with counts 5, 3, 1, 1 the loop below leaves 4, then 1, and stops at bucket 2.
    u32 percentile_samples = u32((u64(samples) * percentile + 99) / 100);
    unsigned bucket;
    // The last bucket is not tested, since whatever remains must lie there.
    for (bucket = 0; bucket < KYBER_LATENCY_BUCKETS - 1; bucket++) {
        if (buckets[bucket] >= percentile_samples)
            break;
        percentile_samples -= buckets[bucket];
    }
    for (unsigned i = 0; i < KYBER_LATENCY_BUCKETS; i++)
        buckets[i] = 0;
    return int(bucket);
}

// Gathers samples, decides on congestion, then resizes the pools. It does not rearm itself; the
// next timed completion does, so an idle queue has no timer running.
void kyber_timer_fn(timer_list *t)
{
    kyber_queue_data *kqd = container_of(t, kyber_queue_data, timer);
    // The CPUs' histograms into the queue's.
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_online(cpu))
            continue;
        kyber_cpu_latency *cpu_latency = cpu_latency_of(kqd, cpu);
        // The exchange reads and zeroes a counter in one step, so a sample arriving meanwhile is
        // counted in this run or the next, not lost.
        for (unsigned d = 0; d < KYBER_TIMED_DOMAINS; d++)
            for (unsigned type = 0; type < KYBER_NUM_LATENCY_TYPES; type++)
                for (unsigned b = 0; b < KYBER_LATENCY_BUCKETS; b++)
                    kqd->latency_buckets[d][type][b] += u32(atomic_xchg(&cpu_latency->buckets[d][type][b], 0));
    }
    // The device is congested when the I/O latency of any domain misses its target.
    bool bad = false;
    for (unsigned d = 0; d < KYBER_TIMED_DOMAINS; d++) {
        // The -1 for "no result" compares below the limit, so a domain without enough samples does
        // not signal congestion. The loop goes on after a bad domain because each call also moves
        // that domain's window along.
        int p90 = calculate_percentile(kqd, d, KYBER_IO_LATENCY, 90);
        if (p90 >= int(KYBER_GOOD_BUCKETS))
            bad = true;
    }
    for (unsigned d = 0; d < KYBER_TIMED_DOMAINS; d++) {
        int p99 = calculate_percentile(kqd, d, KYBER_TOTAL_LATENCY, 99);
        // Under congestion a domain without a fresh result is judged once by its last one.
        if (bad) {
            if (p99 < 0) {
                p99 = kqd->domain_p99[d];
                kqd->domain_p99[d] = -1;
            }
        } else if (p99 >= 0) {
            kqd->domain_p99[d] = p99;
        }
        if (p99 < 0)
            continue;
        // A late domain grows, a well-served one shrinks only under congestion.
        if (bad || p99 >= int(KYBER_GOOD_BUCKETS)) {
            unsigned orig_depth = kqd->domain_tokens[d].sb.depth;
            // Scales the depth by the bucket reached. If KYBER_LATENCY_SHIFT were 2, a depth of 64
            // would become 32 for bucket 1, stay 64 for bucket 3 and become 112 for bucket 6,
            // before kyber_resize_domain applies its limits.
            unsigned depth = (orig_depth * unsigned(p99 + 1)) >> KYBER_LATENCY_SHIFT;
            kyber_resize_domain(kqd, d, depth);
        }
    }
}

int kyber_init() { return elv_register(&kyber_sched); }
device_initcall(kyber_init);

} // namespace vorel

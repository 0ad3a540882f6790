// mq-deadline: requests served in start-sector order in batches, each with a deadline after
// which it is served from a FIFO, reads and writes kept from starving each other, and three
// priority levels of which a lower one is served only while the higher ones are idle (with an
// aging rule for requests that waited too long).  One dispatch stream serves the whole queue.
#include <vorel/elevator.h>

#include <vorel/bug.h>
#include <vorel/init.h>
#include <vorel/ioprio.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

// Queues block requests by priority level and direction and hands them out one at a time.
// dd_insert_requests first offers each request for merging, then puts it either on the shared
// dispatch list or in both the sector tree and the FIFO of its level. dd_dispatch_request tries
// the dispatch list, then aged requests, then the levels from real time down. Insertion, dispatch
// and bio merging run under dd->lock, while completions are counted atomically without it.
// dd_prepare_request must clear elv_priv[0] before insertion, since that pointer tells whether a
// request was counted and at which level.
enum dd_data_dir { DD_READ = 0, DD_WRITE = 1 };
// The values index per_prio and also set the serving order: the dispatch loop counts up from 0, so
// a smaller number is a higher priority.
enum dd_prio { DD_RT_PRIO = 0, DD_BE_PRIO = 1, DD_IDLE_PRIO = 2, DD_PRIO_COUNT = 3 };

constexpr int read_expire_ms = 500;
constexpr int write_expire_ms = 5000;
constexpr int prio_aging_expire_ms = 10000;
constexpr int writes_starved_default = 2;
constexpr int fifo_batch_default = 16;

// Counters only grow. The first three are plain integers updated on the insert, merge and dispatch
// paths; completed is atomic because dd_finish_request does not take dd->lock.
struct io_stats_per_prio {
    u32 inserted;
    u32 merged;
    u32 dispatched;
    atomic_t completed;
};

// A request in sort_list is also in fifo_list of the same direction, and the BUG_ON checks in
// __dd_dispatch_request depend on that. latest_pos holds the start sector of the request last
// started in each direction, from which the next sector-order search begins.
struct dd_per_prio {
    rbtree_root sort_list[2];
    list_head fifo_list[2];
    u64 latest_pos[2];
    io_stats_per_prio stats;
};

struct deadline_data {
    list_head dispatch;
    dd_per_prio per_prio[DD_PRIO_COUNT];
    // last_dir, batching and starved exist once for the queue, not per level, so a batch count
    // begun at one level carries over when another level is served.
    dd_data_dir last_dir;
    unsigned batching;
    unsigned starved;
    // Held in jiffies, as is prio_aging_expire; the sysfs attributes convert from and to
    // milliseconds.
    int fifo_expire[2];
    int fifo_batch;
    int writes_starved;
    int front_merges;
    int prio_aging_expire;
    spinlock_t lock;
};

// I/O priority class (none, real time, best effort, idle) to level.
constexpr dd_prio ioprio_class_to_prio[] = {DD_BE_PRIO, DD_RT_PRIO, DD_BE_PRIO, DD_IDLE_PRIO};

dd_data_dir dd_rq_dir(const request *rq) { return op_is_write(req_op(rq)) ? DD_WRITE : DD_READ; }
dd_data_dir dd_bio_dir(const bio *b) { return op_is_write(bio_op(b)) ? DD_WRITE : DD_READ; }

// The level is taken from the first bio. A request without a bio counts as class 0 and so gets
// best effort.
dd_prio rq_prio(const request *rq)
{
    u16 cls = rq->bio ? ioprio_class_of(rq->bio->ioprio) : 0;
    // The mask keeps the index inside the four-entry table.
    return ioprio_class_to_prio[cls & 3];
}

rbtree_root *deadline_rb_root(dd_per_prio *per_prio, request *rq) { return &per_prio->sort_list[dd_rq_dir(rq)]; }

// Counts requests from insertion to completion, so those already dispatched but still in flight
// are included. Unsigned subtraction stays right when the counters wrap: inserted 2 and completed
// 4294967295 give 3.
u32 dd_queued(deadline_data *dd, dd_prio prio)
{
    const io_stats_per_prio &s = dd->per_prio[prio].stats;
    return s.inserted - u32(atomic_read(&s.completed));
}

void deadline_add_rq_rb(dd_per_prio *per_prio, request *rq) { elv_rb_add(deadline_rb_root(per_prio, rq), rq); }

void deadline_del_rq_rb(dd_per_prio *per_prio, request *rq) { elv_rb_del(deadline_rb_root(per_prio, rq), rq); }

// The first request of a direction's tree starting at or after pos.
request *deadline_from_pos(dd_per_prio *per_prio, dd_data_dir dir, u64 pos)
{
    // Walks down the tree remembering the best candidate so far: a match may still have a smaller
    // one to its left, a miss can only be bettered to the right. With starts 8, 64 and 128, pos 64
    // gives 64, pos 65 gives 128 and pos 200 gives null.
    rbtree_node *node = per_prio->sort_list[dir].node;
    request *res = nullptr;
    while (node) {
        request *rq = rb_entry(node, &request::rb_node);
        if (blk_rq_pos(rq) >= pos) {
            res = rq;
            node = node->left;
        } else {
            node = node->right;
        }
    }
    return res;
}

// Takes a request out of everything that could still find it: FIFO, tree, merge hash and the
// last_merge shortcut. Leaving one behind would let a later merge or dispatch reach a request that
// is no longer queued.
void deadline_remove_request(request_queue *q, dd_per_prio *per_prio, request *rq)
{
    list_del_init(&rq->queuelist);
    // A request merged away during its own insertion has not been put in the tree yet, so there
    // may be no node to erase.
    if (!RB_EMPTY_NODE(&rq->rb_node))
        deadline_del_rq_rb(per_prio, rq);
    elv_rqhash_del(q, rq);
    if (q->last_merge == rq)
        q->last_merge = nullptr;
}

void dd_start_request(deadline_data *dd, dd_per_prio *per_prio, request *rq)
{
    (void)dd;
    // Moves the sweep position for this direction; deadline_next_request continues from here.
    per_prio->latest_pos[dd_rq_dir(rq)] = blk_rq_pos(rq);
    per_prio->stats.dispatched++;
    rq->rq_flags |= RQF_STARTED;
}

// Tells whether the oldest request of a direction has reached its deadline. The FIFO must not be
// empty, as the list head would otherwise be read as a request.
bool deadline_check_fifo(dd_per_prio *per_prio, dd_data_dir dir)
{
    request *rq = list_first_entry(&per_prio->fifo_list[dir], &request::queuelist);
    return time_after_eq(jiffies, static_cast<unsigned long>(rq->fifo_time));
}

request *deadline_fifo_request(dd_per_prio *per_prio, dd_data_dir dir)
{
    if (list_empty(&per_prio->fifo_list[dir]))
        return nullptr;
    return list_first_entry(&per_prio->fifo_list[dir], &request::queuelist);
}

request *deadline_next_request(dd_per_prio *per_prio, dd_data_dir dir)
{
    return deadline_from_pos(per_prio, dir, per_prio->latest_pos[dir]);
}

// Picks one request of a level, or null if it has none or the pick started after latest_start. It
// continues the current batch if it can, otherwise chooses a direction and then a request within
// it. The caller holds dd->lock.
request *__dd_dispatch_request(deadline_data *dd, dd_per_prio *per_prio, unsigned long latest_start)
{
    request *rq = deadline_next_request(per_prio, dd->last_dir);
    dd_data_dir data_dir;
    // Deadlines are not looked at inside a batch, so an expired request can wait for up to
    // fifo_batch dispatches. With fifo_batch 0 this test always fails and the direction is chosen
    // anew for each request.
    if (rq && dd->batching < unsigned(dd->fifo_batch)) {
        data_dir = dd_rq_dir(rq);
        goto dispatch_request;
    }
    if (!list_empty(&per_prio->fifo_list[DD_READ])) {
        BUG_ON(RB_EMPTY_ROOT(&per_prio->sort_list[DD_READ]));
        // starved counts how often reads were chosen while writes waited. With writes_starved 2 it
        // is compared as 0, 1 and 2, so two read batches go first and the third choice goes to
        // writes, which reset it to 0. The increment happens only when a write is waiting.
        if (deadline_fifo_request(per_prio, DD_WRITE) && dd->starved++ >= unsigned(dd->writes_starved))
            goto dispatch_writes;
        data_dir = DD_READ;
        goto dispatch_find_request;
    }
    if (!list_empty(&per_prio->fifo_list[DD_WRITE])) {
    dispatch_writes:
        BUG_ON(RB_EMPTY_ROOT(&per_prio->sort_list[DD_WRITE]));
        dd->starved = 0;
        data_dir = DD_WRITE;
        goto dispatch_find_request;
    }
    return nullptr;

dispatch_find_request: {
    request *next_rq = deadline_next_request(per_prio, data_dir);
    // The FIFO head is taken when its deadline has passed or when no request lies at or beyond the
    // last position. In the second case the sweep starts over from the oldest request, not from
    // the lowest sector.
    if (deadline_check_fifo(per_prio, data_dir) || !next_rq)
        rq = deadline_fifo_request(per_prio, data_dir);
    else
        rq = next_rq;
    if (!rq)
        return nullptr;
    dd->last_dir = data_dir;
    // The increment below makes this request number 1 of the new batch, so a fifo_batch of 16
    // yields at most 16 requests before the next choice.
    dd->batching = 0;
}

dispatch_request: {
    // A request that arrived after the latest start waits (aging serves only older ones).
    unsigned long started = static_cast<unsigned long>(rq->fifo_time) - unsigned(dd->fifo_expire[data_dir]);
    // Subtracting the expiry from the deadline gives back the insertion time: a read queued at
    // jiffy 1000 with an expiry of 500 has fifo_time 1500, hence started is 1000. The request
    // stays queued when null is returned.
    if (time_after(started, latest_start))
        return nullptr;
    dd->batching++;
    deadline_remove_request(rq->q, per_prio, rq);
    dd_start_request(dd, per_prio, rq);
    return rq;
}
}

// Serves best-effort and idle requests that waited past the aging deadline, when more than
// one level has work.
request *dd_dispatch_prio_aged_requests(deadline_data *dd, unsigned long now)
{
    // With the default of 10 seconds, only requests inserted at least that long ago pass the check
    // in __dd_dispatch_request.
    unsigned long latest_start = now - unsigned(dd->prio_aging_expire);
    int prio_cnt = !!dd_queued(dd, DD_RT_PRIO) + !!dd_queued(dd, DD_BE_PRIO) + !!dd_queued(dd, DD_IDLE_PRIO);
    // With work at a single level nothing can be held back by a higher one, so the normal loop
    // suffices.
    if (prio_cnt < 2)
        return nullptr;
    for (int prio = DD_BE_PRIO; prio <= DD_IDLE_PRIO; prio++) {
        request *rq = __dd_dispatch_request(dd, &dd->per_prio[prio], latest_start);
        if (rq)
            return rq;
    }
    return nullptr;
}

// Returns the next request or null. The hardware context serves only to find the queue, as all
// contexts share one deadline_data.
request *dd_dispatch_request(blk_mq_hw_ctx *hctx)
{
    auto *dd = static_cast<deadline_data *>(hctx->queue->elevator->elevator_data);
    unsigned long now = jiffies;
    request *rq;
    spin_lock(&dd->lock);
    if (!list_empty(&dd->dispatch)) {
        rq = list_first_entry(&dd->dispatch, &request::queuelist);
        list_del_init(&rq->queuelist);
        // These requests are in no tree or FIFO, so they skip deadline_remove_request. Their level
        // comes from elv_priv[0], set at insertion.
        dd_start_request(dd, static_cast<dd_per_prio *>(rq->elv_priv[0]), rq);
        goto unlock;
    }
    rq = dd_dispatch_prio_aged_requests(dd, now);
    if (rq)
        goto unlock;
    for (int prio = 0; prio < DD_PRIO_COUNT; prio++) {
        rq = __dd_dispatch_request(dd, &dd->per_prio[prio], now);
        // Stops at the first level that has unfinished requests even if it gave none. Since
        // dd_queued includes requests in flight, one real-time request still running keeps best
        // effort waiting, apart from aged requests.
        if (rq || dd_queued(dd, dd_prio(prio)))
            break;
    }
unlock:
    spin_unlock(&dd->lock);
    return rq;
}

// Expects all FIFOs to be drained before the scheduler goes away, then frees its data.
void dd_exit_sched(elevator_queue *e)
{
    auto *dd = static_cast<deadline_data *>(e->elevator_data);
    // Static, so it is shared by all queues and the statistics are not printed again for each
    // level or queue.
    static bool warned;
    for (int prio = 0; prio < DD_PRIO_COUNT; prio++) {
        dd_per_prio *per_prio = &dd->per_prio[prio];
        const io_stats_per_prio &stats = per_prio->stats;
        WARN_ON_ONCE(!list_empty(&per_prio->fifo_list[DD_READ]));
        WARN_ON_ONCE(!list_empty(&per_prio->fifo_list[DD_WRITE]));
        spin_lock(&dd->lock);
        u32 queued = dd_queued(dd, dd_prio(prio));
        spin_unlock(&dd->lock);
        if (queued && !warned) {
            warned = true;
            pr_warn("statistics for priority %d: i %u m %u d %u c %u\n", prio, stats.inserted, stats.merged,
                    stats.dispatched, unsigned(atomic_read(&stats.completed)));
        }
    }
    kfree(dd);
}

int dd_init_sched(request_queue *q, elevator_queue *eq)
{
    // Zeroed memory gives batching, starved, latest_pos and the statistics their starting values.
    // On failure the queue has not been touched yet.
    auto *dd = static_cast<deadline_data *>(kzalloc(sizeof(deadline_data), GFP_KERNEL));
    if (!dd)
        return -ENOMEM;
    eq->elevator_data = dd;
    INIT_LIST_HEAD(&dd->dispatch);
    for (auto &per_prio : dd->per_prio) {
        for (int dir = 0; dir < 2; dir++) {
            INIT_LIST_HEAD(&per_prio.fifo_list[dir]);
            per_prio.sort_list[dir] = rbtree_root{};
        }
    }
    dd->fifo_expire[DD_READ] = int(msecs_to_jiffies(read_expire_ms));
    dd->fifo_expire[DD_WRITE] = int(msecs_to_jiffies(write_expire_ms));
    dd->writes_starved = writes_starved_default;
    dd->front_merges = 1;
    dd->last_dir = DD_WRITE;
    dd->fifo_batch = fifo_batch_default;
    dd->prio_aging_expire = int(msecs_to_jiffies(prio_aging_expire_ms));
    spin_lock_init(&dd->lock);
    // Marks the queue for single-stream dispatch, which the queue-wide batch state relies on.
    blk_queue_flag_set(QUEUE_FLAG_SQ_SCHED, q);
    q->elevator = eq;
    q->async_depth = q->nr_requests;
    blk_mq_sched_async_depth_updated(q);
    return 0;
}

// Looks for a request that the bio can be put in front of, within the bio's own level and
// direction. A bio at sector 100 with 8 sectors ends at 108, so the tree is searched for a request
// starting at exactly 108. With front_merges off the search is skipped.
enum elv_merge dd_request_merge(request_queue *q, request **rq, bio *b)
{
    auto *dd = static_cast<deadline_data *>(q->elevator->elevator_data);
    dd_prio prio = ioprio_class_to_prio[ioprio_class_of(b->ioprio) & 3];
    dd_per_prio *per_prio = &dd->per_prio[prio];
    if (!dd->front_merges)
        return ELEVATOR_NO_MERGE;
    u64 sector = bio_end_sector(b);
    request *__rq = elv_rb_find(&per_prio->sort_list[dd_bio_dir(b)], sector);
    if (__rq) {
        BUG_ON(sector != blk_rq_pos(__rq));
        if (elv_bio_merge_ok(__rq, b)) {
            *rq = __rq;
            return blk_discard_mergable(__rq) ? ELEVATOR_DISCARD_MERGE : ELEVATOR_FRONT_MERGE;
        }
    }
    return ELEVATOR_NO_MERGE;
}

bool dd_bio_merge(request_queue *q, bio *b, unsigned nr_segs)
{
    auto *dd = static_cast<deadline_data *>(q->elevator->elevator_data);
    // Receives a request that became superfluous through the merge; it is freed only after the
    // lock has been dropped.
    request *free = nullptr;
    spin_lock(&dd->lock);
    bool ret = blk_mq_sched_try_merge(q, b, nr_segs, &free);
    spin_unlock(&dd->lock);
    if (free)
        blk_mq_free_request(free);
    return ret;
}

// rq_prio must name the level whose tree holds the request, as the node is erased from that root.
// Other merge types leave the start sector, and so the tree position, unchanged.
void dd_request_merged(request_queue *q, request *req, enum elv_merge type)
{
    auto *dd = static_cast<deadline_data *>(q->elevator->elevator_data);
    dd_per_prio *per_prio = &dd->per_prio[rq_prio(req)];
    // A front merge moved the start sector: the request takes its new place in the tree.
    if (type == ELEVATOR_FRONT_MERGE) {
        rbtree_root *root = deadline_rb_root(per_prio, req);
        elv_rb_del(root, req);
        elv_rb_add(root, req);
    }
}

void dd_merged_requests(request_queue *q, request *req, request *next)
{
    auto *dd = static_cast<deadline_data *>(q->elevator->elevator_data);
    dd_per_prio *per_prio = &dd->per_prio[rq_prio(next)];
    per_prio->stats.merged++;
    // The survivor keeps the earlier deadline and its place in the FIFO.
    if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
        if (time_before(static_cast<unsigned long>(next->fifo_time), static_cast<unsigned long>(req->fifo_time))) {
            // Puts req directly behind next; once next is removed below, req stands in its slot.
            // With deadlines 1000 for req and 900 for next, req moves forward and takes over 900.
            list_move(&req->queuelist, &next->queuelist);
            req->fifo_time = next->fifo_time;
        }
    }
    deadline_remove_request(q, per_prio, next);
}

// Queues one request, with dd->lock held by dd_insert_requests. Requests made superfluous by
// merging are collected in free for the caller.
void dd_insert_request(blk_mq_hw_ctx *hctx, request *rq, unsigned flags, list_head *free)
{
    request_queue *q = hctx->queue;
    auto *dd = static_cast<deadline_data *>(q->elevator->elevator_data);
    dd_data_dir data_dir = dd_rq_dir(rq);
    dd_per_prio *per_prio = &dd->per_prio[rq_prio(rq)];
    // A request inserted again still has its pointer set and is not counted twice; it completes
    // only once, so a second count would leave dd_queued above zero for good.
    if (!rq->elv_priv[0])
        per_prio->stats.inserted++;
    rq->elv_priv[0] = per_prio;
    // After a merge the request must not be queued, because its data now belongs to another one.
    if (blk_mq_sched_try_insert_merge(q, rq, free))
        return;
    if (flags & BLK_MQ_INSERT_AT_HEAD) {
        // Added at the front, so of several such requests the last one inserted is served first.
        // They are not hashed or sorted here.
        list_add(&rq->queuelist, &dd->dispatch);
        rq->fifo_time = jiffies;
    } else {
        deadline_add_rq_rb(per_prio, rq);
        if (rq_mergeable(rq)) {
            elv_rqhash_add(q, rq);
            if (!q->last_merge)
                q->last_merge = rq;
        }
        // With 1000 jiffies per second and default settings, a read inserted at jiffy 10000
        // expires at 10500 and a write at 15000.
        rq->fifo_time = jiffies + unsigned(dd->fifo_expire[data_dir]);
        list_add_tail(&rq->queuelist, &per_prio->fifo_list[data_dir]);
    }
}

void dd_insert_requests(blk_mq_hw_ctx *hctx, list_head *list, unsigned flags)
{
    auto *dd = static_cast<deadline_data *>(hctx->queue->elevator->elevator_data);
    LIST_HEAD(free);
    spin_lock(&dd->lock);
    while (!list_empty(list)) {
        request *rq = list_first_entry(list, &request::queuelist);
        list_del_init(&rq->queuelist);
        dd_insert_request(hctx, rq, flags, &free);
    }
    spin_unlock(&dd->lock);
    // Freeing waits until the lock is released, which keeps that work out of the locked section.
    while (!list_empty(&free)) {
        request *rq = list_first_entry(&free, &request::queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_free_request(rq);
    }
}

// Null means not yet counted by the scheduler; both dd_insert_request and dd_finish_request test
// for it.
void dd_prepare_request(request *rq) { rq->elv_priv[0] = nullptr; }

void dd_finish_request(request *rq)
{
    auto *per_prio = static_cast<dd_per_prio *>(rq->elv_priv[0]);
    // Requests that bypassed the scheduler were never counted.
    if (per_prio)
        atomic_inc(&per_prio->stats.completed);
}

bool dd_has_work_for_prio(dd_per_prio *per_prio)
{
    // Checking the FIFOs is enough, since the trees hold the same requests.
    return !list_empty_careful(&per_prio->fifo_list[DD_READ]) || !list_empty_careful(&per_prio->fifo_list[DD_WRITE]);
}

// Runs without dd->lock, so the answer is a hint that may be outdated at once. Even when it is
// true, dispatch can return null, for example while a lower level waits for a higher one to
// complete.
bool dd_has_work(blk_mq_hw_ctx *hctx)
{
    auto *dd = static_cast<deadline_data *>(hctx->queue->elevator->elevator_data);
    if (!list_empty_careful(&dd->dispatch))
        return true;
    for (auto &per_prio : dd->per_prio)
        if (dd_has_work_for_prio(&per_prio))
            return true;
    return false;
}

// ---- Tunables -------------------------------------------------------------------------------

ssize_t dd_var_store(int *var, const char *page, size_t count, int lo, int hi, bool jiffies_unit)
{
    int v;
    // Base 0 accepts decimal, octal and 0x-prefixed input. Text that does not parse returns the
    // error and leaves the setting as it was.
    int ret = kstrtoint(page, 0, &v);
    if (ret)
        return ret;
    // Values out of range are clamped, not refused: writing 5 to front_merges stores 1. Clamping
    // comes before the unit conversion, so the bounds of time settings are in milliseconds.
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    *var = jiffies_unit ? int(msecs_to_jiffies(unsigned(v))) : v;
    return ssize_t(count);
}

deadline_data *dd_of(elevator_queue *e) { return static_cast<deadline_data *>(e->elevator_data); }

constexpr int INT_MAX_V = 0x7fffffff;
constexpr int INT_MIN_V = -INT_MAX_V - 1;

// Generates the show and store functions of one tunable. With in_ms set the field is kept in
// jiffies, so a value may read back rounded to whole jiffies.
#define DD_ATTR(name, field, lo, hi, in_ms)                                                               \
    ssize_t deadline_##name##_show(elevator_queue *e, char *page)                                          \
    {                                                                                                      \
        int v = dd_of(e)->field;                                                                           \
        return sysfs_emit(page, "%d\n", in_ms ? int(jiffies_to_msecs(unsigned(v))) : v);                   \
    }                                                                                                      \
    ssize_t deadline_##name##_store(elevator_queue *e, const char *page, size_t count)                     \
    {                                                                                                      \
        return dd_var_store(&dd_of(e)->field, page, count, lo, hi, in_ms);                                 \
    }

DD_ATTR(read_expire, fifo_expire[DD_READ], 0, INT_MAX_V, true)
DD_ATTR(write_expire, fifo_expire[DD_WRITE], 0, INT_MAX_V, true)
DD_ATTR(writes_starved, writes_starved, INT_MIN_V, INT_MAX_V, false)
DD_ATTR(front_merges, front_merges, 0, 1, false)
DD_ATTR(fifo_batch, fifo_batch, 0, INT_MAX_V, false)
DD_ATTR(prio_aging_expire, prio_aging_expire, 0, INT_MAX_V, true)
#undef DD_ATTR

#define DD_ENTRY(name) {{#name, 0644}, deadline_##name##_show, deadline_##name##_store}
const elv_fs_entry deadline_attrs[] = {
    DD_ENTRY(read_expire), DD_ENTRY(write_expire),   DD_ENTRY(writes_starved),
    DD_ENTRY(front_merges), DD_ENTRY(fifo_batch), DD_ENTRY(prio_aging_expire),
    {{nullptr, 0}, nullptr, nullptr},
};
#undef DD_ENTRY

// Connects the functions above to the elevator core. The neighbour lookups can use the generic
// tree helpers because queued requests are kept sorted by sector.
elevator_type mq_deadline = [] {
    elevator_type t = {};
    t.ops.init_sched = dd_init_sched;
    t.ops.exit_sched = dd_exit_sched;
    t.ops.depth_updated = blk_mq_sched_async_depth_updated;
    t.ops.bio_merge = dd_bio_merge;
    t.ops.request_merge = dd_request_merge;
    t.ops.request_merged = dd_request_merged;
    t.ops.requests_merged = dd_merged_requests;
    t.ops.limit_depth = blk_mq_sched_limit_async_depth;
    t.ops.prepare_request = dd_prepare_request;
    t.ops.finish_request = dd_finish_request;
    t.ops.insert_requests = dd_insert_requests;
    t.ops.dispatch_request = dd_dispatch_request;
    t.ops.has_work = dd_has_work;
    t.ops.former_request = elv_rb_former_request;
    t.ops.next_request = elv_rb_latter_request;
    t.elevator_attrs = deadline_attrs;
    t.elevator_name = "mq-deadline";
    t.elevator_alias = "deadline";
    return t;
}();

} // namespace

// Registers the scheduler at device init time and passes on the result of the registration.
int deadline_init() { return elv_register(&mq_deadline); }
device_initcall(deadline_init);

} // namespace vorel

// Timeouts: TIMEOUT (after a time or a number of other completions, once or repeatedly),
// LINK_TIMEOUT (cancels the request it follows in a link when that takes too long) and
// TIMEOUT_REMOVE (cancels a TIMEOUT or moves the expiry of a TIMEOUT or LINK_TIMEOUT).  Timer
// callbacks run in interrupt context: they only unlink, count and queue task work, where the
// request completes.  Fired timeouts are counted in cq_timeouts, which wakes CQ waiters and is
// left out when completions are counted.
#include "io_uring.h"
#include "rw.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/list.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

namespace vorel {

// Command data of TIMEOUT and LINK_TIMEOUT (outside the file's anonymous namespace: the list
// helpers are instantiated with it).
struct io_timeout_cmd {
    u32 off;        // completion_count: completions to wait for, 0 = a pure timer
    u32 target_seq; // the completion count at which it is satisfied
    u32 repeats;    // left of a multishot timeout, 0 = without end
    list_head list; // in timeout_list or ltimeout_list
    io_request *head;     // guarded: the request a linked timeout guards, cleared when it fires
    io_request *prev;     // guarded_ref: that request after firing, with a reference
};
static_assert(sizeof(io_timeout_cmd) <= sizeof(io_cmd_data));

// Command data of TIMEOUT_REMOVE.
struct io_timeout_rem {
    u64 addr;
    ktime_t time;
    u32 flags;
    bool ltimeout;
};
static_assert(sizeof(io_timeout_rem) <= sizeof(io_cmd_data));

// The timer and time of a timeout, allocated at prepare.
struct io_timeout_data {
    io_request *req;
    hrtimer timer;
    ktime_t time;
    hrtimer_mode mode;
    u32 flags;
};

namespace {

constexpr u32 TIMEOUT_CLOCK_MASK = TIMEOUT_BOOTTIME | TIMEOUT_REALTIME;
constexpr u32 TIMEOUT_PREP_FLAGS = 0xed;
constexpr u32 TIMEOUT_UPDATE_MASK = TIMEOUT_UPDATE | TIMEOUT_LINK_UPDATE;
constexpr u32 TIMEOUT_REMOVE_FLAGS = 0x93;

io_timeout_cmd *tmo(io_request *req) { return reinterpret_cast<io_timeout_cmd *>(&req->cmd); }
io_timeout_data *tdata(io_request *req) { return static_cast<io_timeout_data *>(req->async_data); }
io_request *tmo_to_req(io_timeout_cmd *t)
{
    return reinterpret_cast<io_request *>(reinterpret_cast<char *>(t) - offsetof(io_request, cmd));
}

bool io_is_timeout_noseq(io_request *req)
{
    return !tmo(req)->off || (tdata(req)->flags & TIMEOUT_MULTISHOT);
}

int io_flags_to_clock(u32 flags)
{
    switch (flags & TIMEOUT_CLOCK_MASK) {
    case TIMEOUT_BOOTTIME:
        return CLOCK_BOOTTIME;
    case TIMEOUT_REALTIME:
        return CLOCK_REALTIME;
    default:
        // Both clocks are refused at prepare.
        WARN_ON_ONCE(flags & TIMEOUT_CLOCK_MASK);
        return CLOCK_MONOTONIC;
    }
}

hrtimer_mode io_translate_timeout_mode(u32 flags) { return (flags & TIMEOUT_ABS) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL; }

// Completes the request through task work with res (a failure when err is set).
void io_req_queue_tw_complete(io_request *req, s32 res, bool fail)
{
    if (fail)
        req_set_fail(req);
    req->cqe.res = res;
    req->cqe.cflags = 0;
    req->io_task_work.func = io_req_task_complete;
    io_req_task_work_add(req);
}

// Whether a fired timeout is finished: a multishot one goes on while repeats are left.
bool io_timeout_finish(io_timeout_cmd *timeout, io_timeout_data *data)
{
    if (!(data->flags & TIMEOUT_MULTISHOT))
        return true;
    if (!timeout->off || (timeout->repeats && --timeout->repeats))
        return false;
    return true;
}

hrtimer_restart io_timeout_fn(hrtimer *timer);

void io_timeout_complete(io_request *req, bool cancel)
{
    io_timeout_cmd *timeout = tmo(req);
    io_timeout_data *data = tdata(req);
    io_ring_ctx *ctx = req->ctx;
    if (!cancel && !io_timeout_finish(timeout, data)) {
        if (io_post_aux_cqe(ctx, req->cqe.user_data, -ETIME, CQE_MORE)) {
            // Re-armed: back on the list with a new expiry.
            unsigned long irqf;
            spin_lock_irqsave(&ctx->timeout_lock, irqf);
            list_add_tail(&timeout->list, &ctx->timeout_list);
            hrtimer_start(&data->timer, data->time, data->mode);
            spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
            return;
        }
    }
    io_req_task_complete(req, cancel);
}

hrtimer_restart io_timeout_fn(hrtimer *timer)
{
    auto *data = container_of(timer, io_timeout_data, timer);
    io_request *req = data->req;
    io_ring_ctx *ctx = req->ctx;
    unsigned long irqf;
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    list_del_init(&tmo(req)->list);
    WRITE_ONCE(ctx->cq_timeouts, READ_ONCE(ctx->cq_timeouts) + 1);
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    if (!(data->flags & TIMEOUT_ETIME_SUCCESS))
        req_set_fail(req);
    req->cqe.res = -ETIME;
    req->cqe.cflags = 0;
    req->io_task_work.func = io_timeout_complete;
    io_req_task_work_add(req);
    return HRTIMER_NORESTART;
}

// Under the timeout lock: stops the timer (false when it is already running, its own expiry
// then completes it) and moves the timeout to the caller's list.
bool io_kill_timeout(io_request *req, list_head *list)
{
    io_timeout_data *data = tdata(req);
    if (hrtimer_try_to_cancel(&data->timer) == -1)
        return false;
    io_ring_ctx *ctx = req->ctx;
    WRITE_ONCE(ctx->cq_timeouts, READ_ONCE(ctx->cq_timeouts) + 1);
    list_move_tail(&tmo(req)->list, list);
    return true;
}

void io_flush_killed_timeouts(list_head *list, int err)
{
    while (!list_empty(list)) {
        io_timeout_cmd *timeout = list_first_entry(list, &io_timeout_cmd::list);
        list_del_init(&timeout->list);
        io_req_queue_tw_complete(tmo_to_req(timeout), err, err != 0);
    }
}

// Under the timeout lock: the pending TIMEOUT matching cd, off its list with its timer stopped.
io_request *io_timeout_extract(io_ring_ctx *ctx, io_cancel_data *cd)
{
    io_timeout_cmd *found = nullptr;
    for (io_timeout_cmd *timeout : list_entries(&ctx->timeout_list, &io_timeout_cmd::list)) {
        if (io_cancel_req_match(tmo_to_req(timeout), cd)) {
            found = timeout;
            break;
        }
    }
    if (!found)
        return static_cast<io_request *>(ERR_PTR(-ENOENT));
    io_request *req = tmo_to_req(found);
    if (hrtimer_try_to_cancel(&tdata(req)->timer) == -1)
        return static_cast<io_request *>(ERR_PTR(-EALREADY));
    list_del_init(&found->list);
    return req;
}

// The linked timeout's task work: cancels the guarded request, then completes.
void io_req_task_link_timeout(io_request *req, bool cancel)
{
    io_timeout_cmd *timeout = tmo(req);
    io_request *prev = timeout->prev;
    int ret;
    if (prev) {
        // Unlink it from the chain if it still follows the guarded request.
        if (prev->link == req) {
            prev->link = req->link;
            req->link = nullptr;
        }
        if (!cancel) {
            io_cancel_data cd = {.ctx = req->ctx, .data = prev->cqe.user_data, .f = nullptr, .opcode = 0, .flags = 0,
                                 .seq = 0};
            ret = io_try_cancel(prev->tctx, &cd, 0);
        } else {
            ret = -ECANCELED;
        }
        io_req_queue_tw_complete(req, ret == 0 ? -ETIME : ret, ret != 0);
        timeout->prev = nullptr;
        io_put_req(prev);
    } else {
        io_req_queue_tw_complete(req, -ETIME, true);
    }
}

hrtimer_restart io_link_timeout_fn(hrtimer *timer)
{
    auto *data = container_of(timer, io_timeout_data, timer);
    io_request *req = data->req;
    io_ring_ctx *ctx = req->ctx;
    io_timeout_cmd *timeout = tmo(req);
    unsigned long irqf;
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    io_request *prev = timeout->head;
    timeout->head = nullptr;
    if (prev) {
        WARN_ON_ONCE(!(prev->flags & REQ_REFCOUNT));
        if (!atomic_inc_not_zero(&prev->refs)) {
            // The guarded request is finishing: the timeout leaves its chain.
            if (prev->link == req) {
                prev->link = req->link;
                req->link = nullptr;
            }
            prev = nullptr;
        }
    }
    list_del_init(&timeout->list);
    timeout->prev = prev;
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    req->io_task_work.func = io_req_task_link_timeout;
    io_req_task_work_add(req);
    return HRTIMER_NORESTART;
}

int __io_timeout_prep(io_request *req, const io_uring_sqe *sqe, bool is_timeout_link)
{
    io_ring_ctx *ctx = req->ctx;
    io_timeout_cmd *timeout = tmo(req);
    u32 off = READ_ONCE(sqe->off);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->len) != 1 || READ_ONCE(sqe->file_index) ||
        READ_ONCE(sqe->addr3) || READ_ONCE(sqe->pad))
        return -EINVAL;
    if (off && is_timeout_link)
        return -EINVAL;
    u32 flags = READ_ONCE(sqe->rw_flags);
    if (flags & ~TIMEOUT_PREP_FLAGS)
        return -EINVAL;
    if ((flags & TIMEOUT_CLOCK_MASK) == TIMEOUT_CLOCK_MASK)
        return -EINVAL;
    if ((flags & TIMEOUT_ABS) && (flags & TIMEOUT_MULTISHOT))
        return -EINVAL;
    INIT_LIST_HEAD(&timeout->list);
    timeout->off = off;
    if (off)
        io_ring_state_set(ctx, RING_COUNT_TIMEOUTS);
    timeout->repeats = (flags & TIMEOUT_MULTISHOT) ? off : 0;
    timeout->head = nullptr;
    timeout->prev = nullptr;
    timeout->target_seq = 0;

    auto *data = static_cast<io_timeout_data *>(kzalloc(sizeof(io_timeout_data), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    req->async_data = data;
    req->flags |= REQ_ASYNC_DATA;
    data->req = req;
    data->flags = flags;
    int ret = io_parse_user_time(&data->time, READ_ONCE(sqe->addr), flags);
    if (ret)
        return ret;
    data->mode = io_translate_timeout_mode(flags);

    if (is_timeout_link) {
        io_submit_batch *b = &ctx->submit_batch;
        if (!b->link_head)
            return -EINVAL;
        if (b->link_last->opcode == OP_LINK_TIMEOUT)
            return -EINVAL;
        timeout->head = b->link_last;
        b->link_last->flags |= REQ_ARM_LTIMEOUT;
        hrtimer_setup(&data->timer, io_link_timeout_fn, io_flags_to_clock(flags), data->mode);
    } else {
        hrtimer_setup(&data->timer, io_timeout_fn, io_flags_to_clock(flags), data->mode);
    }
    return 0;
}

} // namespace

int io_parse_user_time(ktime_t *time, u64 arg, unsigned flags)
{
    if (flags & TIMEOUT_IMMEDIATE) {
        if (s64(arg) < 0)
            return -EINVAL;
        *time = ktime_t(arg);
    } else {
        ring_timespec ts;
        if (copy_from_user(&ts, reinterpret_cast<const void *>(uintptr_t(arg)), sizeof ts))
            return -EFAULT;
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000)
            return -EINVAL;
        *time = ts.tv_sec > 9223372035ll ? KTIME_MAX : ts.tv_sec * 1000000000ll + ts.tv_nsec;
    }
    if (flags & TIMEOUT_ABS)
        *time = timens_ktime_to_host(io_flags_to_clock(flags), *time);
    return 0;
}

int io_timeout_prep(io_request *req, const io_uring_sqe *sqe) { return __io_timeout_prep(req, sqe, false); }

int io_link_timeout_prep(io_request *req, const io_uring_sqe *sqe) { return __io_timeout_prep(req, sqe, true); }

int io_timeout(io_request *req, unsigned)
{
    io_ring_ctx *ctx = req->ctx;
    io_timeout_cmd *timeout = tmo(req);
    io_timeout_data *data = tdata(req);
    unsigned long irqf;
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    list_head *entry;
    if (io_is_timeout_noseq(req)) {
        entry = ctx->timeout_list.prev;
    } else {
        u32 tail = ctx->cq_tail_cache - READ_ONCE(ctx->cq_timeouts);
        timeout->target_seq = tail + timeout->off;
        ctx->last_flush_seq = tail;
        // Sorted by target; equal targets keep their submission order.
        for (entry = ctx->timeout_list.prev; entry != &ctx->timeout_list; entry = entry->prev) {
            io_timeout_cmd *nxt = list_entry(entry, &io_timeout_cmd::list);
            io_request *nxt_req = tmo_to_req(nxt);
            if (io_is_timeout_noseq(nxt_req))
                continue;
            if (nxt->target_seq - tail <= timeout->off)
                break;
        }
    }
    list_add(&timeout->list, entry);
    hrtimer_start(&data->timer, data->time, data->mode);
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    return IOU_ISSUE_SKIP_COMPLETE;
}

void io_flush_timeouts(io_ring_ctx *ctx)
{
    LIST_HEAD(list);
    unsigned long irqf;
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    u32 seq = ctx->cq_tail_cache - READ_ONCE(ctx->cq_timeouts);
    list_head *pos = ctx->timeout_list.next;
    while (pos != &ctx->timeout_list) {
        list_head *next = pos->next;
        io_timeout_cmd *timeout = list_entry(pos, &io_timeout_cmd::list);
        io_request *req = tmo_to_req(timeout);
        if (io_is_timeout_noseq(req))
            break;
        // Unsigned differences from the last flush keep the order right across wrap-around.
        u32 events_needed = timeout->target_seq - ctx->last_flush_seq;
        u32 events_got = seq - ctx->last_flush_seq;
        if (events_got < events_needed)
            break;
        io_kill_timeout(req, &list);
        pos = next;
    }
    ctx->last_flush_seq = seq;
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    io_flush_killed_timeouts(&list, 0);
}

int io_timeout_cancel(io_ring_ctx *ctx, io_cancel_data *cd)
{
    unsigned long irqf;
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    io_request *req = io_timeout_extract(ctx, cd);
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    if (IS_ERR(req))
        return int(PTR_ERR(req));
    io_req_queue_tw_complete(req, -ECANCELED, true);
    return 0;
}

bool io_kill_timeouts(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all)
{
    LIST_HEAD(list);
    unsigned long irqf;
    spin_lock(&ctx->completion_lock);
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    list_head *pos = ctx->timeout_list.next;
    while (pos != &ctx->timeout_list) {
        list_head *next = pos->next;
        io_request *req = tmo_to_req(list_entry(pos, &io_timeout_cmd::list));
        if (io_match_task_safe(req, tctx, cancel_all))
            io_kill_timeout(req, &list);
        pos = next;
    }
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    spin_unlock(&ctx->completion_lock);
    bool killed = !list_empty(&list);
    io_flush_killed_timeouts(&list, -ECANCELED);
    return killed;
}

void io_put_req(io_request *req)
{
    if (atomic_dec_and_test(&req->refs)) {
        // The last reference: the request's completion was posted already.
        io_free_req(req);
    }
}

void io_queue_linked_timeout(io_request *req)
{
    io_ring_ctx *ctx = req->ctx;
    io_timeout_cmd *timeout = tmo(req);
    io_timeout_data *data = tdata(req);
    unsigned long irqf;
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    // Armed only while it still guards its request (which may have completed already).
    if (timeout->head) {
        hrtimer_start(&data->timer, data->time, data->mode);
        list_add_tail(&timeout->list, &ctx->ltimeout_list);
    }
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    io_put_req(req);
}

void io_disarm_linked_timeout(io_request *req)
{
    io_request *link = req->link;
    if (req->flags & REQ_ARM_LTIMEOUT) {
        req->flags &= ~REQ_ARM_LTIMEOUT;
        if (link && link->opcode == OP_LINK_TIMEOUT) {
            // Never armed: the guarded request was never issued, so its timer never started.
            req->link = link->link;
            link->link = nullptr;
            tmo(link)->head = nullptr;
            io_req_queue_tw_complete(link, -ECANCELED, true);
        }
        return;
    }
    if (!(req->flags & REQ_LINK_TIMEOUT) || !link || link->opcode != OP_LINK_TIMEOUT)
        return;
    io_ring_ctx *ctx = req->ctx;
    unsigned long irqf;
    spin_lock_irqsave(&ctx->timeout_lock, irqf);
    io_timeout_cmd *timeout = tmo(link);
    if (!timeout->head) {
        // Fired: its task work owns it now.
        spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
        return;
    }
    req->link = link->link;
    link->link = nullptr;
    timeout->head = nullptr;
    bool stopped = hrtimer_try_to_cancel(&tdata(link)->timer) != -1;
    if (stopped)
        list_del_init(&timeout->list);
    spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    if (stopped)
        io_req_queue_tw_complete(link, -ECANCELED, true);
}

// ---- TIMEOUT_REMOVE ----

int io_timeout_remove_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *tr = reinterpret_cast<io_timeout_rem *>(&req->cmd);
    if (req->flags & (REQ_FIXED_FILE | REQ_BUFFER_SELECT))
        return -EINVAL;
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->len) || READ_ONCE(sqe->file_index) || READ_ONCE(sqe->addr3) ||
        READ_ONCE(sqe->pad))
        return -EINVAL;
    tr->ltimeout = false;
    tr->addr = READ_ONCE(sqe->addr);
    tr->flags = READ_ONCE(sqe->rw_flags);
    tr->time = 0;
    if (tr->flags & TIMEOUT_UPDATE_MASK) {
        if ((tr->flags & TIMEOUT_CLOCK_MASK) == TIMEOUT_CLOCK_MASK)
            return -EINVAL;
        if (tr->flags & TIMEOUT_LINK_UPDATE)
            tr->ltimeout = true;
        if (tr->flags & ~TIMEOUT_REMOVE_FLAGS)
            return -EINVAL;
        int ret = io_parse_user_time(&tr->time, READ_ONCE(sqe->off), tr->flags);
        if (ret)
            return ret;
    } else if (tr->flags) {
        return -EINVAL;
    }
    return 0;
}

namespace {

int io_linked_timeout_update(io_ring_ctx *ctx, u64 user_data, ktime_t ts, hrtimer_mode mode)
{
    io_timeout_cmd *found = nullptr;
    for (io_timeout_cmd *timeout : list_entries(&ctx->ltimeout_list, &io_timeout_cmd::list)) {
        if (tmo_to_req(timeout)->cqe.user_data == user_data) {
            found = timeout;
            break;
        }
    }
    if (!found)
        return -ENOENT;
    io_timeout_data *data = tdata(tmo_to_req(found));
    if (hrtimer_try_to_cancel(&data->timer) == -1)
        return -EALREADY;
    hrtimer_setup(&data->timer, io_link_timeout_fn, io_flags_to_clock(data->flags), mode);
    data->mode = mode;
    data->time = ts;
    hrtimer_start(&data->timer, ts, mode);
    return 0;
}

int io_timeout_update(io_ring_ctx *ctx, io_cancel_data *cd, ktime_t ts, hrtimer_mode mode)
{
    io_request *req = io_timeout_extract(ctx, cd);
    if (IS_ERR(req))
        return int(PTR_ERR(req));
    io_timeout_cmd *timeout = tmo(req);
    io_timeout_data *data = tdata(req);
    // It becomes a pure timer with the new time.
    timeout->off = 0;
    data->time = ts;
    data->mode = mode;
    list_add_tail(&timeout->list, &ctx->timeout_list);
    hrtimer_setup(&data->timer, io_timeout_fn, io_flags_to_clock(data->flags), mode);
    hrtimer_start(&data->timer, ts, mode);
    return 0;
}

} // namespace

int io_timeout_remove(io_request *req, unsigned)
{
    auto *tr = reinterpret_cast<io_timeout_rem *>(&req->cmd);
    io_ring_ctx *ctx = req->ctx;
    io_cancel_data cd = {.ctx = ctx, .data = tr->addr, .f = nullptr, .opcode = 0, .flags = 0, .seq = 0};
    int ret;
    if (!(tr->flags & TIMEOUT_UPDATE)) {
        spin_lock(&ctx->completion_lock);
        ret = io_timeout_cancel(ctx, &cd);
        spin_unlock(&ctx->completion_lock);
    } else {
        hrtimer_mode mode = io_translate_timeout_mode(tr->flags);
        unsigned long irqf;
        spin_lock_irqsave(&ctx->timeout_lock, irqf);
        if (tr->ltimeout)
            ret = io_linked_timeout_update(ctx, tr->addr, tr->time, mode);
        else
            ret = io_timeout_update(ctx, &cd, tr->time, mode);
        spin_unlock_irqrestore(&ctx->timeout_lock, irqf);
    }
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    return 0;
}

} // namespace vorel

// Cancellation: the match rules (user_data, file, opcode, any, all in one pass), the cancel of
// one request looked for in the worker pool, the poll hash and the timeout list in that order,
// ASYNC_CANCEL and the synchronous cancel of the registration call (which waits, with a time
// limit, for a match that is still running), and the loops that cancel a task's requests at
// exec and exit, the submission thread's at its end and a ring's at teardown.
#include "fsops.h"
#include "io_uring.h"
#include "rsrc.h"
#include "rw.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/hrtimer.h>
#include <vorel/io_uring.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>

namespace vorel {

// ---- Matching ----

bool io_cancel_req_match(io_request *req, io_cancel_data *cd)
{
    // A worker pool belongs to a task, and a task may use several rings, so a callback walking the
    // pool can be handed requests of another ring.
    if (req->ctx != cd->ctx)
        return false;
    bool match_user_data = cd->flags & CANCEL_USERDATA;
    // The user_data is compared by default and drops out only when a file or opcode is given
    // without CANCEL_USERDATA. With flags 0 it must match; with CANCEL_FD alone only the file
    // counts; with CANCEL_FD and CANCEL_USERDATA both must match.
    if (!(cd->flags & (CANCEL_FD | CANCEL_OP)))
        match_user_data = true;
    if (!(cd->flags & CANCEL_ANY)) {
        if ((cd->flags & CANCEL_FD) && req->file != cd->f)
            return false;
        if ((cd->flags & CANCEL_OP) && req->opcode != cd->opcode)
            return false;
        if (match_user_data && req->cqe.user_data != cd->data)
            return false;
    }
    // Under CANCEL_ALL a match also marks the request with the number of the pass, so a true
    // result is given once per pass. The repeated searches of __io_async_cancel rely on this: a
    // request that was found but is still running would otherwise be found and counted again.
    if (cd->flags & CANCEL_ALL) {
        // Handled already in this pass.
        if (req->cancel_seq_set && req->cancel_seq == cd->seq)
            return false;
        // The separate flag tells a request never marked from one marked by a pass whose number is
        // 0, which the 32-bit counter can reach by wrapping.
        req->cancel_seq_set = true;
        req->cancel_seq = cd->seq;
    }
    return true;
}

// One tracked request anywhere in the chain is enough, because the chain is cancelled through its
// head.
static bool io_match_linked(io_request *head)
{
    for (io_request *req = head; req; req = req->link)
        if (req->flags & REQ_INFLIGHT)
            return true;
    return false;
}

// A null tctx stands for every task. With cancel_all false only chains holding a REQ_INFLIGHT
// request match, which is the same narrowing tctx_inflight() makes when it reads the tracked
// count.
bool io_match_task_safe(io_request *head, io_task_ctx *tctx, bool cancel_all)
{
    if (tctx && head->tctx != tctx)
        return false;
    if (cancel_all)
        return true;
    if (head->flags & REQ_LINK_TIMEOUT) {
        // The chain may change under the timeout lock.
        unsigned long irqf;
        spin_lock_irqsave(&head->ctx->timeout_lock, irqf);
        bool matched = io_match_linked(head);
        spin_unlock_irqrestore(&head->ctx->timeout_lock, irqf);
        return matched;
    }
    return io_match_linked(head);
}

namespace {

bool io_cancel_cb(io_wq_work_item *work, void *data)
{
    return io_cancel_req_match(work_to_req(work), static_cast<io_cancel_data *>(data));
}

bool io_cancel_ctx_cb(io_wq_work_item *work, void *data) { return work_to_req(work)->ctx == data; }

// Bundles the two arguments of io_match_task_safe(), since the pool passes its callback a single
// pointer.
struct io_task_cancel {
    io_task_ctx *tctx;
    bool all;
};

bool io_cancel_task_cb(io_wq_work_item *work, void *data)
{
    auto *cancel = static_cast<io_task_cancel *>(data);
    return io_match_task_safe(work_to_req(work), cancel->tctx, cancel->all);
}

// Turns the pool's answer into an error code: 0 means a work was cancelled, 1 that a match is
// already running (-EALREADY), anything else that nothing matched (-ENOENT). A task without a
// context or a pool also gives -ENOENT, so callers simply search on.
int io_async_cancel_one(io_task_ctx *tctx, io_cancel_data *cd)
{
    if (!tctx || !tctx->tctx_workers)
        return -ENOENT;
    bool all = cd->flags & (CANCEL_ALL | CANCEL_ANY);
    switch (io_wq_cancel_cb(tctx->tctx_workers, io_cancel_cb, cd, all)) {
    case 0:
        return 0;
    case 1:
        return -EALREADY;
    default:
        return -ENOENT;
    }
}

// Searches the caller's own context first, then the pools of all tasks on the ring. A single
// cancel stops at the first result other than -ENOENT and returns it; with CANCEL_ALL or
// CANCEL_ANY the return is the number of matches, which may be 0. Without ISSUE_UNLOCKED the
// caller must already hold ring_lock.
int __io_async_cancel(io_cancel_data *cd, io_task_ctx *tctx, unsigned issue_flags)
{
    bool all = cd->flags & (CANCEL_ALL | CANCEL_ANY);
    io_ring_ctx *ctx = cd->ctx;
    int ret, nr = 0;
    do {
        ret = io_try_cancel(tctx, cd, issue_flags);
        if (ret == -ENOENT)
            break;
        if (!all)
            return ret;
        nr++;
    } while (true);

    // Then the worker pool of every task using the ring.
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    ret = -ENOENT;
    mutex_lock(&ctx->tctx_lock);
    // For a single cancel this walk also recovers a running match in the caller's own pool:
    // io_try_cancel() overwrites that -EALREADY with the result of its later searches, and here it
    // can be found again and reported.
    for (auto *node : list_entries(&ctx->tctx_list, &tctx_ring_node::ctx_link)) {
        ret = io_async_cancel_one(node->task->io_uring, cd);
        if (ret != -ENOENT) {
            if (!all)
                break;
            nr++;
        }
    }
    mutex_unlock(&ctx->tctx_lock);
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return all ? nr : ret;
}

// The file of a cancel by file: a fixed slot or a descriptor (which the caller puts).
file *io_cancel_file(io_ring_ctx *ctx, int fd, bool fixed)
{
    if (!fixed)
        return fget(unsigned(fd));
    // The unsigned comparison rejects negative descriptors too: -1 becomes 4294967295, beyond the
    // table.
    if (unsigned(fd) >= ctx->file_table.data.nr)
        return nullptr;
    io_rsrc_node *node = ctx->file_table.data.nodes[fd];
    if (!node)
        return nullptr;
    // The two low bits of file_ptr are not part of the address and are masked off, so 0x1003 would
    // give 0x1000. No reference is taken, unlike in the descriptor case.
    return reinterpret_cast<file *>(node->file_ptr & ~3ul);
}

} // namespace

// Tries each place a request can wait and stops at the first that answers anything but -ENOENT.
// That code therefore means "not here, look further", while any other error ends the search.
int io_try_cancel(io_task_ctx *tctx, io_cancel_data *cd, unsigned issue_flags)
{
    io_ring_ctx *ctx = cd->ctx;
    WARN_ON_ONCE(!io_wq_current_is_worker() && tctx && tctx->task != current);
    int ret = io_async_cancel_one(tctx, cd);
    // A running request may still have a poll armed: go on unless it was cancelled.
    if (!ret)
        return 0;
    ret = io_poll_cancel(ctx, cd, issue_flags);
    if (ret != -ENOENT)
        return ret;
    ret = io_waitid_cancel(ctx, cd, issue_flags);
    if (ret != -ENOENT)
        return ret;
    ret = io_futex_cancel(ctx, cd, issue_flags);
    if (ret != -ENOENT)
        return ret;
    // A cancel by file skips the timeouts and keeps the -ENOENT of the search before. The timeout
    // search runs under completion_lock.
    if (!(cd->flags & CANCEL_FD)) {
        spin_lock(&ctx->completion_lock);
        ret = io_timeout_cancel(ctx, cd);
        spin_unlock(&ctx->completion_lock);
    }
    return ret;
}

// Cancels matches on a hash_node list, only the first one unless CANCEL_ALL is set. A match whose
// callback returns false is not counted, and a count of 0 becomes -ENOENT so that io_try_cancel()
// goes on to the next place.
int io_cancel_remove(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags, hlist_head *list,
                     io_list_cancel_fn cancel)
{
    int nr = 0;
    io_ring_lock_if(ctx, issue_flags);
    for (hlist_node *n = list->first, *next; n; n = next) {
        // The successor is read before the callback runs, since cancelling may take the request
        // off the list.
        next = n->next;
        io_request *req = container_of(n, io_request, hash_node);
        if (!io_cancel_req_match(req, cd))
            continue;
        if (cancel(req))
            nr++;
        if (!(cd->flags & CANCEL_ALL))
            break;
    }
    io_ring_unlock_if(ctx, issue_flags);
    return nr ? nr : -ENOENT;
}

// Takes no lock itself, so the caller must keep the list stable. Each match is unlinked before its
// callback runs, whatever the callback then returns.
bool io_cancel_remove_all(io_ring_ctx *, io_task_ctx *tctx, hlist_head *list, bool cancel_all,
                          io_list_cancel_fn cancel)
{
    bool found = false;
    for (hlist_node *n = list->first, *next; n; n = next) {
        next = n->next;
        io_request *req = container_of(n, io_request, hash_node);
        if (!io_match_task_safe(req, tctx, cancel_all))
            continue;
        hlist_del_init(&req->hash_node);
        if (cancel(req))
            found = true;
    }
    return found;
}

// ---- ASYNC_CANCEL ----

namespace {

// Lives in the request's own command storage between prep and issue, hence the size check below.
// The addr field holds the user_data to look for, not a memory address.
struct io_cancel_cmd {
    u64 addr;
    u32 flags;
    s32 fd;
    u8 opcode;
};
static_assert(sizeof(io_cancel_cmd) <= sizeof(io_cmd_data));

} // namespace

int io_async_cancel_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *cancel = reinterpret_cast<io_cancel_cmd *>(&req->cmd);
    if (req->flags & REQ_BUFFER_SELECT)
        return -EINVAL;
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    cancel->addr = READ_ONCE(sqe->addr);
    cancel->flags = READ_ONCE(sqe->rw_flags);
    if (cancel->flags & ~IO_CANCEL_FLAGS)
        return -EINVAL;
    if (cancel->flags & CANCEL_FD) {
        // CANCEL_ANY skips every comparison in io_cancel_req_match(), so combining it with a file
        // or an opcode would be contradictory and is refused.
        if (cancel->flags & CANCEL_ANY)
            return -EINVAL;
        cancel->fd = READ_ONCE(sqe->fd);
    }
    if (cancel->flags & CANCEL_OP) {
        if (cancel->flags & CANCEL_ANY)
            return -EINVAL;
        // The opcode travels in the len field. It is checked at full width before it is narrowed
        // to 8 bits; otherwise 256 would pass as opcode 0.
        u32 op = READ_ONCE(sqe->len);
        if (op > OP_LAST)
            return -EINVAL;
        cancel->opcode = u8(op);
    }
    return 0;
}

int io_async_cancel(io_request *req, unsigned issue_flags)
{
    auto *cancel = reinterpret_cast<io_cancel_cmd *>(&req->cmd);
    io_ring_ctx *ctx = req->ctx;
    io_cancel_data cd = {.ctx = ctx, .data = cancel->addr, .f = nullptr, .opcode = cancel->opcode,
                         .flags = cancel->flags, .seq = u32(atomic_inc_return(&ctx->cancel_seq))};
    int ret;
    if (cd.flags & CANCEL_FD) {
        if ((req->flags & REQ_FIXED_FILE) || (cd.flags & CANCEL_FD_FIXED)) {
            req->flags |= REQ_FIXED_FILE;
            cd.f = io_cancel_file(ctx, cancel->fd, true);
        } else {
            // Only compared, never used: the reference is not kept.
            cd.f = io_cancel_file(ctx, cancel->fd, false);
            if (cd.f)
                fput(cd.f);
        }
        if (!cd.f) {
            ret = -EBADF;
            goto done;
        }
    }
    ret = __io_async_cancel(&cd, req->tctx, issue_flags);
done:
    // The outcome goes into the completion and the function itself returns 0. A single cancel that
    // found nothing or met a running match fails the request, while a count, even 0, does not.
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    return 0;
}

// ---- Synchronous cancel (registration 24) ----

static int __io_sync_cancel(io_task_ctx *tctx, io_cancel_data *cd, int fd)
{
    io_ring_ctx *ctx = cd->ctx;
    // A fixed slot is looked up again on each attempt, because io_sync_cancel() drops ring_lock
    // between attempts and the slot may have changed meanwhile.
    if ((cd->flags & CANCEL_FD) && (cd->flags & CANCEL_FD_FIXED)) {
        cd->f = io_cancel_file(ctx, fd, true);
        if (!cd->f)
            return -EBADF;
    }
    return __io_async_cancel(cd, tctx, 0);
}

// Entered and left with ring_lock held. The lock is released only while waiting, so ring state
// read before the wait may be stale afterwards.
int io_sync_cancel(io_ring_ctx *ctx, void *arg)
{
    sync_cancel_record sc;
    if (copy_from_user(&sc, arg, sizeof sc))
        return -EFAULT;
    if (sc.flags & ~IO_CANCEL_FLAGS)
        return -EINVAL;
    for (u8 b : sc.pad)
        if (b)
            return -EINVAL;
    for (u64 r : sc.reserved)
        if (r)
            return -EINVAL;
    io_cancel_data cd = {.ctx = ctx, .data = sc.addr, .f = nullptr, .opcode = sc.opcode, .flags = sc.flags,
                         .seq = u32(atomic_inc_return(&ctx->cancel_seq))};
    file *held = nullptr;
    if ((cd.flags & CANCEL_FD) && !(cd.flags & CANCEL_FD_FIXED)) {
        // The reference is kept until the end: the pointer is compared on every attempt, and a
        // freed file's address could be reused for another file.
        held = fget(unsigned(sc.fd));
        if (!held)
            return -EBADF;
        cd.f = held;
    }
    int ret = __io_sync_cancel(current->io_uring, &cd, sc.fd);
    if (ret == -EALREADY) {
        // Something matched but is still running: wait for it, within the time limit.
        bool forever = sc.timeout.tv_sec == -1 && sc.timeout.tv_nsec == -1;
        ktime_t deadline = KTIME_MAX;
        if (!forever) {
            if (sc.timeout.tv_sec < 0 || sc.timeout.tv_nsec < 0 || sc.timeout.tv_nsec >= 1000000000) {
                ret = -EINVAL;
                goto out;
            }
            // The bound keeps the multiplication from overflowing: 9223372035 s plus 999999999 ns
            // is 9223372035999999999, just under the signed 64-bit maximum of 9223372036854775807.
            // A timeout of 2 s and 500 ns gives 2000000500.
            ktime_t rel = sc.timeout.tv_sec > 9223372035ll ? KTIME_MAX
                                                            : sc.timeout.tv_sec * 1000000000ll + sc.timeout.tv_nsec;
            // The deadline is absolute, so being woken early and waiting again does not lengthen
            // the total wait.
            deadline = ktime_add_safe(ktime_get(), rel);
        }
        DEFINE_WAIT(wait);
        do {
            // Each attempt needs a new pass number, or under CANCEL_ALL the requests marked by the
            // previous attempt would be skipped and look finished.
            cd.seq = u32(atomic_inc_return(&ctx->cancel_seq));
            // Queued before the attempt, so a completion arriving between the search and the sleep
            // still wakes this task.
            prepare_to_wait(&ctx->cq_wait, &wait, TASK_INTERRUPTIBLE);
            ret = __io_sync_cancel(current->io_uring, &cd, sc.fd);
            // Released before any exit from the loop is tested, so every break leaves without the
            // lock and the single mutex_lock() after finish_wait() restores it.
            mutex_unlock(&ctx->ring_lock);
            if (ret != -EALREADY)
                break;
            if (io_run_task_work_sig(ctx) < 0 || task_sigpending(current)) {
                ret = -EINTR;
                break;
            }
            // Woken by a completion (the running match may have finished) or the deadline.
            ktime_t expires = deadline;
            if (schedule_hrtimeout(forever ? nullptr : &expires, HRTIMER_MODE_ABS) == 0 ||
                (!forever && ktime_get() >= deadline)) {
                ret = -ETIME;
                break;
            }
            mutex_lock(&ctx->ring_lock);
        } while (true);
        finish_wait(&ctx->cq_wait, &wait);
        mutex_lock(&ctx->ring_lock);
    }
out:
    // After a wait, -ENOENT means the running match has finished, which is what the caller waited
    // for; counts are likewise reduced to 0.
    if (ret == -ENOENT || ret > 0)
        ret = 0;
    if (held)
        fput(held);
    return ret;
}

// ---- Ring and task cancellation ----

bool io_cancel_defer_files(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all)
{
    // Everything from the front up to the last match is failed, including entries in between that
    // do not match themselves. With A, B, C queued and only B matching, A and B fail with
    // -ECANCELED and C stays.
    io_defer_entry *last = nullptr;
    for (auto *de : list_entries(&ctx->defer_list, &io_defer_entry::list))
        if (io_match_task_safe(de->req, tctx, cancel_all))
            last = de;
    if (!last)
        return false;
    bool done = false;
    while (!done) {
        auto *de = list_first_entry(&ctx->defer_list, &io_defer_entry::list);
        done = de == last;
        list_del(&de->list);
        ctx->drained_count -= de->nr;
        io_req_task_queue_fail(de->req, -ECANCELED);
        kfree(de);
    }
    return true;
}

// Makes one round over all the places a ring keeps requests and tells whether anything was found,
// so the caller knows to try again. A null tctx means ring teardown. Takes ring_lock itself, so it
// must be called without it.
bool io_uring_try_cancel_requests(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all, bool is_sq_thread)
{
    bool found = false;
    if (ctx->flags & SETUP_DEFERRED_WORK)
        WRITE_ONCE(ctx->wait_target, 1);
    if (!ctx->ring_header)
        return false;
    if (!tctx) {
        // Ring teardown: every work of this ring in the pool of every task using it.
        mutex_lock(&ctx->ring_lock);
        // The order is ring_lock, then tctx_lock, as in __io_async_cancel(); reversing it in one
        // place could deadlock.
        mutex_lock(&ctx->tctx_lock);
        for (auto *node : list_entries(&ctx->tctx_list, &tctx_ring_node::ctx_link)) {
            io_task_ctx *t = node->task->io_uring;
            if (t && t->tctx_workers)
                found |= io_wq_cancel_cb(t->tctx_workers, io_cancel_ctx_cb, ctx, true) != 2;
        }
        mutex_unlock(&ctx->tctx_lock);
        mutex_unlock(&ctx->ring_lock);
    } else if (tctx->tctx_workers) {
        io_task_cancel cancel = {tctx, cancel_all};
        // Only 2 means that nothing matched. A work that is still running also counts as found,
        // which makes the caller come round again.
        found |= io_wq_cancel_cb(tctx->tctx_workers, io_cancel_task_cb, &cancel, true) != 2;
    }
    if ((cancel_all && !ctx->sq_data) || is_sq_thread) {
        mutex_lock(&ctx->ring_lock);
        // The lock is dropped between rounds so that other users of the ring can get in while a
        // long list is drained.
        while (!list_empty(&ctx->iopoll_list)) {
            io_do_iopoll(ctx, true);
            found = true;
            mutex_unlock(&ctx->ring_lock);
            cond_resched();
            mutex_lock(&ctx->ring_lock);
        }
        mutex_unlock(&ctx->ring_lock);
    }
    // Deferred work is run only by the ring's submitter; for any other task this step is skipped.
    if ((ctx->flags & SETUP_DEFERRED_WORK) && ctx->submitter == current)
        found |= io_run_local_work(ctx, 0x7fffffff, 0x7fffffff) > 0;
    mutex_lock(&ctx->ring_lock);
    found |= io_cancel_defer_files(ctx, tctx, cancel_all);
    // Armed polls are cancelled: their completions come through task work.
    found |= io_poll_remove_all(ctx, tctx, cancel_all);
    found |= io_waitid_remove_all(ctx, tctx, cancel_all);
    found |= io_futex_remove_all(ctx, tctx, cancel_all);
    found |= io_uring_try_cancel_uring_cmd(ctx, tctx, cancel_all);
    found |= io_kill_timeouts(ctx, tctx, cancel_all);
    mutex_unlock(&ctx->ring_lock);
    if (tctx)
        found |= io_run_task_work();
    else
        found |= flush_delayed_work(&ctx->fallback_work);
    return found;
}

// The count must cover the same requests the cancel matches: the tracked ones when cancel_all is
// false, all of them otherwise. Counting more than is cancelled could keep
// io_uring_cancel_generic() looping.
static s64 tctx_inflight(io_task_ctx *tctx, bool tracked)
{
    if (tracked)
        return atomic_read(&tctx->tracked_inflight);
    return atomic64_read(&tctx->inflight);
}

// Repeats cancel rounds until the chosen count of the current task reaches 0. With sqd set, the
// caller must be that submission thread, and it covers the rings on its list instead of the task's
// own.
void io_uring_cancel_generic(bool cancel_all, io_sq_data *sqd)
{
    io_task_ctx *tctx = current->io_uring;
    if (!tctx)
        return;
    WARN_ON_ONCE(sqd && sqd->thread != current);
    if (tctx->tctx_workers)
        io_wq_exit_start(tctx->tctx_workers);
    tctx->in_cancel = true;
    while (true) {
        // Done before each reading of the count, here and again before the sleep, so that the two
        // values compared below are taken on the same footing.
        io_uring_drop_tctx_refs(current);
        s64 inflight = tctx_inflight(tctx, !cancel_all);
        if (!inflight)
            break;
        bool loop = false;
        if (!sqd) {
            // Rings with a submission thread are cancelled by that thread.
            for (auto *node : list_entries(&tctx->ring_nodes, &tctx_ring_node::task_link))
                if (!node->ctx->sq_data)
                    loop |= io_uring_try_cancel_requests(node->ctx, tctx, cancel_all, false);
        } else {
            for (auto *ctx : list_entries(&sqd->ctx_list, &io_ring_ctx::sqd_list))
                loop |= io_uring_try_cancel_requests(ctx, tctx, cancel_all, true);
        }
        // A round that found something may have opened the way for more, so the next one starts at
        // once; the sleep is only for rounds that found nothing.
        if (loop) {
            cond_resched();
            continue;
        }
        DEFINE_WAIT(wait);
        // Joining the queue before the count is read again closes the gap in which a release could
        // go unnoticed.
        prepare_to_wait(&tctx->wait, &wait, TASK_INTERRUPTIBLE);
        io_run_task_work();
        io_uring_drop_tctx_refs(current);
        // Local work waiting on one of the rings rules out the sleep, since the next round can
        // make progress with it.
        bool pending = false;
        for (auto *node : list_entries(&tctx->ring_nodes, &tctx_ring_node::task_link)) {
            if (io_local_work_pending(node->ctx)) {
                WARN_ON_ONCE(node->ctx->submitter && node->ctx->submitter != current);
                pending = true;
            }
        }
        // Woken when one of the task's requests is released; the bounded sleep also covers a
        // release that finished between the count and the sleep.
        if (!pending && inflight == tctx_inflight(tctx, !cancel_all))
            schedule_timeout(HZ / 20);
        finish_wait(&tctx->wait, &wait);
    }
    // Reached only once the count is 0, so none of the requests being waited for still depends on
    // what is torn down here.
    io_uring_clean_tctx(tctx);
    // At exec the context stays for the rings the new program makes (its system task-work
    // entry may still be queued); at exit no task work may run any more.
    if (cancel_all)
        tctx->in_cancel = false;
}

void __io_uring_cancel(bool cancel_all)
{
    if (!current->io_uring || (current->flags & PF_IO_WORKER))
        return;
    io_uring_unreg_ringfd();
    io_uring_cancel_generic(cancel_all, nullptr);
}

} // namespace vorel

// Readiness polling: POLL_ADD (one-shot or multishot, with updates), POLL_REMOVE, and the async
// poll that parks a request whose non-blocking attempt found its file not ready.  Both use one
// wait entry whose wake function takes ownership of the request through the request's poll_refs
// word and hands the work to task work; armed requests are hashed for removal and cancellation.
#include "rw.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/poll.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Decides by counting who may act on a waiting request. Arming calls the file's poll method, whose
// table callback puts one or two entries on wait queues; wake-ups, cancels and updates then add to
// poll_refs, and the one that raises the count from zero owns the request. An owner queues
// io_poll_task_func or, while arming or updating, finishes directly. The task function checks the
// file again and completes, reissues or keeps the request armed. Armed requests are found through
// ctx->poll_hash, and cqe.res carries the wake mask until a result replaces it.
constexpr u32 EPOLLIN_ = 0x1, EPOLLPRI_ = 0x2, EPOLLOUT_ = 0x4, EPOLLERR_ = 0x8, EPOLLHUP_ = 0x10;
constexpr u32 EPOLLRDNORM_ = 0x40, EPOLLWRNORM_ = 0x100, EPOLLRDHUP_ = 0x2000, POLLFREE_ = 0x4000;
constexpr u32 EPOLL_URING_WAKE_ = 0x8000000, EPOLLEXCLUSIVE_ = 0x10000000, EPOLLONESHOT_ = 0x40000000;
constexpr u32 EPOLLET_ = 0x80000000u;
constexpr u32 POLL_ALWAYS = 0x2038;    // error, hang-up, invalid, read hang-up
constexpr u32 POLL_EVENT_MASK = 0x27ff; // the event bits posted to the program
constexpr u32 POLL_ADD_MULTI = 0x1, POLL_UPDATE_EVENTS = 0x2, POLL_UPDATE_USER_DATA = 0x4, POLL_ADD_LEVEL = 0x8;
constexpr u32 APOLL_MAX_RETRY = 128;

// Event-check results.
constexpr int IOU_POLL_DONE = 0;
// The outcomes are zero or positive so that io_poll_check_events can return a negative error in
// the same int.
constexpr int IOU_POLL_NO_ACTION = 1;
// The poll is over and cqe.res already holds the final result, so the task function must not
// compute another.
constexpr int IOU_POLL_REMOVE_POLL_USE_RES = 2;
constexpr int IOU_POLL_REISSUE = 3;
constexpr int IOU_POLL_REQUEUE = 4;

struct io_poll_update {
    u64 old_user_data;
    u64 new_user_data;
    u32 events;
    bool update_events;
    bool update_user_data;
};
static_assert(sizeof(io_poll_update) <= sizeof(io_cmd_data));
static_assert(sizeof(io_poll_entry) == 36 && sizeof(async_poll) == 40);

// The poll table of an arming: the request, its first entry, the queueing error, the count.
struct io_poll_table {
    // Has to stay the first member: the queue callbacks get a poll_table pointer and cast it back
    // to the whole structure.
    poll_table pt;
    io_request *req;
    int nr_entries;
    int error;
    // True when the arming code put its own reference into poll_refs, so it may finish the request
    // without claiming it first.
    bool owning;
    u32 result_mask;
};

io_poll_entry *poll_cmd(io_request *req) { return reinterpret_cast<io_poll_entry *>(&req->cmd); }

// Stored in the low bit of the request pointer, which alignment leaves zero. It tells the wake
// function which of the two entries fired.
constexpr uintptr_t IO_WQE_F_DOUBLE = 1;

io_request *wqe_to_req(wait_queue_entry *wqe)
{
    return reinterpret_cast<io_request *>(reinterpret_cast<uintptr_t>(wqe->private_) & ~IO_WQE_F_DOUBLE);
}
bool wqe_is_double(wait_queue_entry *wqe) { return reinterpret_cast<uintptr_t>(wqe->private_) & IO_WQE_F_DOUBLE; }

// POLL_ADD has no async_poll, so its second entry hangs off async_data; its first one lies in the
// command area.
io_poll_entry *io_poll_get_double(io_request *req)
{
    if (req->opcode == OP_POLL_ADD)
        return static_cast<io_poll_entry *>(req->async_data);
    return static_cast<async_poll *>(req->apoll)->double_poll;
}

io_poll_entry *io_poll_get_single(io_request *req)
{
    if (req->opcode == OP_POLL_ADD)
        return poll_cmd(req);
    return &static_cast<async_poll *>(req->apoll)->poll;
}

void io_init_poll_iocb(io_poll_entry *poll, u32 events)
{
    poll->head = nullptr;
    // Errors and hang-ups are added to whatever was asked for, so a wait for input also ends when
    // the peer goes away. The retries field is left alone here, because it counts across arms.
    poll->events = events | POLL_ALWAYS;
    poll->wait.flags = 0;
    poll->wait.func = io_poll_wake;
    poll->wait.private_ = nullptr;
    INIT_LIST_HEAD(&poll->wait.entry);
}

u32 hash_bucket(io_ring_ctx *ctx, u64 user_data)
{
    // The top bits of the product pick the bucket: with 4 hash bits, user data 1 lands in bucket 6
    // and 2 in bucket 12. Only the low 32 bits of user_data count, so a lookup still has to
    // compare the full value.
    return (u32(user_data) * 0x61c88647u) >> (32 - ctx->poll_hash_bits);
}

void io_poll_req_insert(io_request *req)
{
    io_ring_ctx *ctx = req->ctx;
    hlist_add_head(&req->hash_node, &ctx->poll_hash[hash_bucket(ctx, req->cqe.user_data)]);
}

void io_poll_tw_hash_eject(io_request *req)
{
    hlist_del_init(&req->hash_node);
}

bool io_poll_get_ownership_slowpath(io_request *req)
{
    // Too many references: flag a retry and take ownership only when nobody holds it.
    int v = atomic_fetch_or(int(IO_POLL_RETRY_FLAG), &req->poll_refs);
    if (u32(v) & IO_POLL_REF_MASK)
        return false;
    return !(u32(atomic_fetch_add(1, &req->poll_refs)) & IO_POLL_REF_MASK);
}

// A null head means that the entry has already left its queue, taken off by the wake function or
// by an earlier removal.
void io_poll_remove_entry(io_poll_entry *poll)
{
    wait_queue_head *head = READ_ONCE(poll->head);
    if (head) {
        unsigned long flags;
        spin_lock_irqsave(&head->lock, flags);
        list_del_init(&poll->wait.entry);
        poll->head = nullptr;
        spin_unlock_irqrestore(&head->lock, flags);
    }
}

void io_poll_remove_entries(io_request *req)
{
    if (!(req->flags & (REQ_SINGLE_POLL | REQ_DOUBLE_POLL)))
        return;
    // Keeps a queue that is freed after an RCU grace period in place between reading head and
    // taking its lock.
    rcu_read_lock();
    if (req->flags & REQ_SINGLE_POLL)
        io_poll_remove_entry(io_poll_get_single(req));
    if (req->flags & REQ_DOUBLE_POLL)
        io_poll_remove_entry(io_poll_get_double(req));
    rcu_read_unlock();
}

// For the owner only: it overwrites cqe.res and the task-work entry, which would be in use if
// another owner had queued the request.
void __io_poll_execute(io_request *req, int mask)
{
    req->cqe.res = mask;
    req->io_task_work.func = io_poll_task_func;
    // Exclusive waits set REQ_POLL_NO_LAZY: such a wake-up may reach just one waiter, so its
    // handling should not be put off.
    unsigned flags = (req->flags & REQ_POLL_NO_LAZY) ? 0 : TW_LAZY_WAKE;
    __io_req_task_work_add(req, flags);
}

void io_poll_execute(io_request *req, int res)
{
    if (io_poll_get_ownership(req))
        __io_poll_execute(req, res);
}

u32 poll_file(io_request *req, u32 events)
{
    // With no queue callback the file reports its state without adding a wait entry.
    poll_table pt = {nullptr, events};
    return vfs_poll(req->file, &pt) & events;
}

// The event check, run by the owner from task work.
int io_poll_check_events(io_request *req, bool cancel)
{
    if (cancel)
        return -ECANCELED;
    int v;
    do {
        v = atomic_read(&req->poll_refs);
        // A value of exactly 1 is the plain case: one wake-up, no flags, and a mask in cqe.res
        // that can be used as it stands.
        if (v != 1) {
            if (WARN_ON_ONCE(!(u32(v) & IO_POLL_REF_MASK)))
                return IOU_POLL_NO_ACTION;
            // This is how a cancel reaches a request that is already owned: the canceller sets the
            // flag and leaves the rest to the owner.
            if (u32(v) & IO_POLL_CANCEL_FLAG)
                return -ECANCELED;
            // More wake-ups than the one handled: look at the file again.
            if ((u32(v) & IO_POLL_REF_MASK) != 1)
                req->cqe.res = 0;
            if (u32(v) & IO_POLL_RETRY_FLAG) {
                req->cqe.res = 0;
                // Cleared before the file is polled, so a wake-up during the poll can set it again
                // and is not lost.
                atomic_andnot(int(IO_POLL_RETRY_FLAG), &req->poll_refs);
                v &= ~int(IO_POLL_RETRY_FLAG);
            }
        }
        if (!req->cqe.res) {
            req->cqe.res = int(poll_file(req, req->apoll_events));
            if (!req->cqe.res) {
                // Woken, but another reader took what there was: a multishot wait stays armed
                // and drops the references it handled.
                if (!(req->apoll_events & EPOLLONESHOT_)) {
                    // In a do-while loop, continue jumps to the condition, so v has to hold the
                    // remaining count by then. If another wake-up came in, the next round polls
                    // again, as cqe.res is still 0.
                    v = atomic_sub_return(v & int(IO_POLL_REF_MASK), &req->poll_refs);
                    continue;
                }
                // A one-shot wait has no further round, so the request is submitted again, which
                // arms it afresh.
                return IOU_POLL_REISSUE;
            }
        }
        if (req->apoll_events & EPOLLONESHOT_)
            return IOU_POLL_DONE;
        // Separates multishot POLL_ADD, which posts one CQE for each round and stays armed, from
        // opcodes that run their own multishot operation on readiness.
        if (!(req->flags & REQ_APOLL_MULTISHOT)) {
            u32 mask = u32(req->cqe.res) & req->apoll_events & POLL_EVENT_MASK;
            io_cq_lock(req->ctx);
            bool posted = io_fill_cqe_aux(req->ctx, req->cqe.user_data, int(mask), CQE_MORE);
            io_cq_unlock_post(req->ctx);
            if (!posted) {
                // The CQ is full: the poll ends with this mask as its result.
                req->cqe.res = int(mask);
                return IOU_POLL_REMOVE_POLL_USE_RES;
            }
        } else {
            // The opcode's own start: its completion is this request's end.
            int ret = io_opcode_defs[req->opcode].issue(req, ISSUE_MULTISHOT | ISSUE_COMPLETE_DEFER | ISSUE_NONBLOCK);
            if (ret == 0)
                return IOU_POLL_REMOVE_POLL_USE_RES;
            // The request ran its loop limit with data still there: it goes again from task work.
            if (ret == IOU_REQUEUE)
                return IOU_POLL_REQUEUE;
            // -EAGAIN means that the operation has used up what was ready, so the request stays
            // armed for the next wake-up.
            if (ret != -EAGAIN && ret < 0)
                return ret;
        }
        // The wake mask is consumed; a hang-up keeps one reference so the loop looks again.
        int drop = v & int(IO_POLL_REF_MASK);
        if ((u32(req->cqe.res) & (EPOLLHUP_ | EPOLLRDHUP_)) && drop > 1)
            drop--;
        req->cqe.res = 0;
        // Subtracts only what this round saw. If v counted 3 references and a fourth arrived
        // meanwhile, 1 remains and the loop runs again, polling the file because cqe.res was
        // reset.
        v = atomic_sub_return(drop, &req->poll_refs);
    } while (u32(v) & IO_POLL_REF_MASK);
    return IOU_POLL_NO_ACTION;
}

void io_poll_add_hash(io_request *req, unsigned issue_flags)
{
    io_ring_ctx *ctx = req->ctx;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_poll_req_insert(req);
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
}

// Without its own reference the arming code has to claim the request; failure means that a wake-up
// got there first and its task work will finish it.
bool io_poll_can_finish_inline(io_request *req, io_poll_table *pt)
{
    return pt->owning || io_poll_get_ownership(req);
}

void __io_queue_proc(io_poll_entry *poll, io_poll_table *pt, wait_queue_head *head, io_poll_entry **poll_ptr)
{
    io_request *req = pt->req;
    uintptr_t wqe_private = reinterpret_cast<uintptr_t>(req);
    if (pt->nr_entries) {
        io_poll_entry *first = poll;
        // The same queue twice is one wait.
        if (first->head == head)
            return;
        // There is room for two queues. A third different one fails the arming with -EINVAL, while
        // a repeat of either is ignored.
        if (*poll_ptr) {
            if ((*poll_ptr)->head == head)
                return;
            pt->error = -EINVAL;
            return;
        }
        poll = static_cast<io_poll_entry *>(kmalloc(sizeof(*poll), GFP_ATOMIC));
        if (!poll) {
            pt->error = -ENOMEM;
            return;
        }
        wqe_private |= IO_WQE_F_DOUBLE;
        io_init_poll_iocb(poll, first->events);
        poll->f = first->f;
        // Published only while the first entry is still queued.
        bool queued;
        {
            unsigned long flags;
            spin_lock_irqsave(&first->head->lock, flags);
            queued = !list_empty(&first->wait.entry);
            if (queued) {
                req->flags |= REQ_DOUBLE_POLL;
                if (req->opcode == OP_POLL_ADD)
                    req->flags |= REQ_ASYNC_DATA;
                *poll_ptr = poll;
            }
            spin_unlock_irqrestore(&first->head->lock, flags);
        }
        if (!queued) {
            kfree(poll);
            pt->error = -ECANCELED;
            return;
        }
    }
    req->flags |= REQ_SINGLE_POLL;
    pt->nr_entries++;
    // Both fields must be set before the entry is queued, since the wake function can run as soon
    // as it is.
    poll->head = head;
    poll->wait.private_ = reinterpret_cast<void *>(wqe_private);
    if (poll->events & EPOLLEXCLUSIVE_)
        add_wait_queue_exclusive(head, &poll->wait);
    else
        add_wait_queue(head, &poll->wait);
}

void io_poll_queue_proc(file *, wait_queue_head *head, poll_table *p)
{
    auto *pt = reinterpret_cast<io_poll_table *>(p);
    io_request *req = pt->req;
    __io_queue_proc(poll_cmd(req), pt, head, reinterpret_cast<io_poll_entry **>(&req->async_data));
}

void io_async_queue_proc(file *, wait_queue_head *head, poll_table *p)
{
    auto *pt = reinterpret_cast<io_poll_table *>(p);
    auto *apoll = static_cast<async_poll *>(pt->req->apoll);
    __io_queue_proc(&apoll->poll, pt, head, &apoll->double_poll);
}

// Arms the request: 1 ready now (mask in the table), 0 armed, or an error.
int __io_arm_poll_handler(io_request *req, io_poll_entry *poll, io_poll_table *ipt, u32 mask, unsigned issue_flags)
{
    INIT_HLIST_NODE(&req->hash_node);
    io_init_poll_iocb(poll, mask);
    poll->f = req->file;
    // Copied after io_init_poll_iocb, so the request's mask includes the always-reported events.
    req->apoll_events = poll->events;
    ipt->pt._key = mask;
    ipt->req = req;
    ipt->error = 0;
    ipt->nr_entries = 0;
    // A worker owns the request while arming; the submitting task is serialised with its own
    // task work and needs no ownership.
    ipt->owning = issue_flags & ISSUE_UNLOCKED;
    atomic_set(&req->poll_refs, ipt->owning ? 1 : 0);
    if (poll->events & EPOLLEXCLUSIVE_)
        req->flags |= REQ_POLL_NO_LAZY;
    // Calls back into __io_queue_proc for the queues the file names, and also returns the current
    // state, which covers events that came before the entry was queued.
    u32 m = vfs_poll(req->file, &ipt->pt) & poll->events;
    // Network busy polling learns the queue of the socket waited on.
    io_napi_add(req);
    if (unlikely(ipt->error || !ipt->nr_entries)) {
        io_poll_remove_entries(req);
        // A wake-up already owns the request and its task work is coming, so it is marked
        // cancelled and reported as armed; finishing it here as well would complete it twice.
        if (!io_poll_can_finish_inline(req, ipt)) {
            io_poll_mark_cancelled(req);
            return 0;
        } else if (m && (poll->events & EPOLLET_)) {
            ipt->result_mask = m;
            return 1;
        }
        // With no error recorded, the file offered no queue to wait on, so the wait could never
        // end.
        return ipt->error ? ipt->error : -EINVAL;
    }
    // A one-shot wait that is already ready finishes here, without being hashed or going through
    // task work.
    if (m && (poll->events & (EPOLLET_ | EPOLLONESHOT_)) == (EPOLLET_ | EPOLLONESHOT_)) {
        if (!io_poll_can_finish_inline(req, ipt)) {
            io_poll_add_hash(req, issue_flags);
            return 0;
        }
        io_poll_remove_entries(req);
        ipt->result_mask = m;
        // No one else can see the request yet.
        return 1;
    }
    io_poll_add_hash(req, issue_flags);
    // A multishot wait that is ready stays armed, but its first event has to be delivered through
    // task work, because no later wake-up may come for it.
    if (m && (poll->events & EPOLLET_) && io_poll_can_finish_inline(req, ipt)) {
        __io_poll_execute(req, int(m));
        return 0;
    }
    if (ipt->owning) {
        // A wake-up that came meanwhile left its reference: the owner runs the check.
        if (atomic_cmpxchg(&req->poll_refs, 1, 0) != 1)
            __io_poll_execute(req, 0);
    }
    return 0;
}

int io_poll_parse_events(const io_uring_sqe *sqe, unsigned flags)
{
    u32 events = READ_ONCE(sqe->rw_flags);
    // The two halves are stored exchanged.
    events = (events >> 16) | (events << 16);
    // One-shot is the default: a program has to ask for multishot.
    if (!(flags & POLL_ADD_MULTI))
        events |= EPOLLONESHOT_;
    if (!(flags & POLL_ADD_LEVEL))
        events |= EPOLLET_;
    // Keeps the poll events and the three behaviour bits and drops the rest, so a program cannot
    // pass in internal bits such as the POLLFREE one.
    return int(events & (0x27ffu | EPOLLEXCLUSIVE_ | EPOLLONESHOT_ | EPOLLET_));
}

// Needs ring_lock, which guards the bucket chains. With poll_only set, only POLL_ADD requests
// match, not requests of other opcodes parked by async poll.
io_request *io_poll_find(io_ring_ctx *ctx, bool poll_only, u64 user_data)
{
    hlist_head *bucket = &ctx->poll_hash[hash_bucket(ctx, user_data)];
    for (hlist_node *n = bucket->first; n; n = n->next) {
        io_request *req = reinterpret_cast<io_request *>(reinterpret_cast<char *>(n) - offsetof(io_request, hash_node));
        if (req->cqe.user_data != user_data)
            continue;
        if (poll_only && req->opcode != OP_POLL_ADD)
            continue;
        return req;
    }
    return nullptr;
}

void io_poll_cancel_req(io_request *req)
{
    // The flag goes in before the reference is taken, so whoever owns the request, this caller or
    // an earlier one, finds it at the next check.
    io_poll_mark_cancelled(req);
    io_poll_execute(req, 0);
}

} // namespace

bool io_poll_get_ownership(io_request *req)
{
    // Catches both a very high count and raised flag bits, keeping the reference count from
    // growing into the flags.
    if (unlikely(u32(atomic_read(&req->poll_refs)) >= IO_POLL_REF_BIAS))
        return io_poll_get_ownership_slowpath(req);
    // Adding one and looking at the old count makes exactly one caller the owner. The others leave
    // their reference behind, which tells the owner to look again.
    return !(u32(atomic_fetch_add(1, &req->poll_refs)) & IO_POLL_REF_MASK);
}

void io_poll_mark_cancelled(io_request *req) { atomic_or(int(IO_POLL_CANCEL_FLAG), &req->poll_refs); }

// Runs with the queue's lock held, so it only claims the request and queues task work. It returns
// 0 for events that were not waited for and 1 otherwise, even if another owner handles them.
int io_poll_wake(wait_queue_entry *wait, unsigned, int, void *key)
{
    io_request *req = wqe_to_req(wait);
    io_poll_entry *poll = reinterpret_cast<io_poll_entry *>(reinterpret_cast<char *>(wait) - offsetof(io_poll_entry, wait));
    u32 mask = key_to_poll(key);
    if (unlikely(mask & POLLFREE_)) {
        // The queue goes away: the request is cancelled and leaves it now.
        io_poll_mark_cancelled(req);
        io_poll_execute(req, 0);
        list_del_init(&poll->wait.entry);
        // Cleared last: io_poll_remove_entry takes a null head as done and skips the lock, after
        // which the request may be completed and its memory reused.
        WRITE_ONCE(poll->head, nullptr);
        return 1;
    }
    // A zero mask means that the waker gave no details, so it passes and the file is asked later.
    // An urgent-data event alone does not count as a match.
    if (mask && !(mask & (poll->events & ~(EPOLLONESHOT_ | EPOLLPRI_))))
        return 0;
    if (io_poll_get_ownership(req)) {
        // A wake-up from a ring's own completion turns the poll one-shot: no posting loop.
        if (mask & EPOLL_URING_WAKE_) {
            poll->events |= EPOLLONESHOT_;
            req->apoll_events |= EPOLLONESHOT_;
        }
        if (mask && (poll->events & EPOLLONESHOT_)) {
            // A one-shot entry leaves the queue now, while the lock is held, so the later removal
            // need not lock again. Without a mask it stays queued, because the check may find
            // nothing ready.
            list_del_init(&poll->wait.entry);
            poll->head = nullptr;
            if (wqe_is_double(wait))
                req->flags &= ~REQ_DOUBLE_POLL;
            else
                req->flags &= ~REQ_SINGLE_POLL;
        }
        __io_poll_execute(req, int(mask));
    }
    return 1;
}

void io_poll_task_func(io_request *req, bool cancel)
{
    int ret = io_poll_check_events(req, cancel);
    // The request is armed and no longer owned, so another wake-up may already be handling it; it
    // must not be touched from here on.
    if (ret == IOU_POLL_NO_ACTION)
        return;
    if (ret == IOU_POLL_REQUEUE) {
        // The references were not dropped, so ownership carries over into the next task-work run,
        // and the zero mask makes that run poll the file.
        __io_poll_execute(req, 0);
        return;
    }
    // From here on the poll is over, so the request leaves its queues and the hash before it is
    // completed or submitted again.
    io_poll_remove_entries(req);
    io_poll_tw_hash_eject(req);
    if (req->opcode == OP_POLL_ADD) {
        if (ret == IOU_POLL_DONE) {
            // Reports only requested events that a program may see: with 0x1 requested, a wake
            // mask of 0x41 gives the result 0x1.
            req->cqe.res = int(u32(req->cqe.res) & poll_cmd(req)->events & POLL_EVENT_MASK);
        } else if (ret == IOU_POLL_REISSUE) {
            io_req_task_submit(req, cancel);
            return;
        } else if (ret != IOU_POLL_REMOVE_POLL_USE_RES) {
            req->cqe.res = ret;
            req_set_fail(req);
        }
        req->cqe.cflags = 0;
        io_req_task_complete(req, cancel);
    } else {
        // For other opcodes readiness is not a result: the operation is run again, unless its
        // multishot run already left a result in cqe.res.
        if (ret == IOU_POLL_REMOVE_POLL_USE_RES)
            io_req_task_complete(req, cancel);
        else if (ret == IOU_POLL_DONE || ret == IOU_POLL_REISSUE)
            io_req_task_submit(req, cancel);
        else
            io_req_defer_failed(req, ret);
    }
}

void io_apoll_free(io_request *req)
{
    auto *apoll = static_cast<async_poll *>(req->apoll);
    if (!apoll)
        return;
    kfree(apoll->double_poll);
    apoll->double_poll = nullptr;
    // The cache may refuse the structure, in which case it is freed directly.
    if (!io_alloc_cache_put(&req->ctx->apoll_cache, apoll))
        kfree(apoll);
    req->apoll = nullptr;
}

int io_arm_poll_handler_file(io_request *req, unsigned issue_flags)
{
    const io_opcode_def &def = io_opcode_defs[req->opcode];
    if (!(def.flags & (OPDEF_POLL_IN | OPDEF_POLL_OUT)))
        return IO_APOLL_ABORTED;
    req->flags |= REQ_CAN_POLL;
    u32 mask;
    if (def.flags & OPDEF_POLL_IN) {
        mask = EPOLLIN_ | EPOLLRDNORM_ | EPOLLPRI_ | EPOLLERR_;
        // Such a request does not wait for ordinary input, only for the remaining events of the
        // read mask.
        if (req->flags & REQ_CLEAR_POLLIN)
            mask &= ~EPOLLIN_;
    } else {
        mask = EPOLLOUT_ | EPOLLWRNORM_ | EPOLLPRI_ | EPOLLERR_;
    }
    if (def.flags & OPDEF_POLL_EXCLUSIVE)
        mask |= EPOLLEXCLUSIVE_;
    return io_arm_apoll(req, issue_flags, mask);
}

// An aborted return means that no wait is in place, so the caller has to get the request done in
// another way.
int io_arm_apoll(io_request *req, unsigned issue_flags, u32 mask)
{
    if (!req->file || !req->file->f_op->poll)
        return IO_APOLL_ABORTED;
    async_poll *apoll;
    if (req->flags & REQ_POLLED) {
        apoll = static_cast<async_poll *>(req->apoll);
        // A request that polled before keeps its async_poll, and with it the retry count; only the
        // old second entry is released.
        kfree(apoll->double_poll);
    } else {
        apoll = nullptr;
        // The cache is used only when the caller holds ring_lock; a worker goes straight to
        // kmalloc.
        if (!(issue_flags & ISSUE_UNLOCKED))
            apoll = static_cast<async_poll *>(io_alloc_cache_get(&req->ctx->apoll_cache));
        if (!apoll)
            apoll = static_cast<async_poll *>(kmalloc(sizeof(async_poll), GFP_ATOMIC));
        if (!apoll)
            return IO_APOLL_ABORTED;
        apoll->poll.retries = APOLL_MAX_RETRY;
    }
    apoll->double_poll = nullptr;
    req->apoll = apoll;
    req->flags |= REQ_POLLED;
    // Bounds how often one request can be woken without getting anywhere: starting at 128, 127
    // arms go through and the next one aborts.
    if (unlikely(!--apoll->poll.retries))
        return IO_APOLL_ABORTED;
    req->flags &= ~(REQ_SINGLE_POLL | REQ_DOUBLE_POLL);
    mask |= EPOLLET_;
    // A multishot request must keep its wait entry after the first event.
    if (!(req->flags & REQ_APOLL_MULTISHOT))
        mask |= EPOLLONESHOT_;
    io_poll_table ipt;
    ipt.pt._qproc = io_async_queue_proc;
    int ret = __io_arm_poll_handler(req, &apoll->poll, &ipt, mask, issue_flags);
    if (ret)
        return ret > 0 ? IO_APOLL_READY : IO_APOLL_ABORTED;
    return IO_APOLL_OK;
}

// ---- POLL_ADD and POLL_REMOVE ----

int io_poll_add_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_poll_entry *poll = poll_cmd(req);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->off) || READ_ONCE(sqe->addr))
        return -EINVAL;
    u32 flags = READ_ONCE(sqe->len);
    if (flags & ~POLL_ADD_MULTI)
        return -EINVAL;
    // A multishot poll delivers its events as CQEs, so asking for no CQE contradicts it.
    if ((flags & POLL_ADD_MULTI) && (req->flags & REQ_SKIP_CQE))
        return -EINVAL;
    poll->events = u32(io_poll_parse_events(sqe, flags));
    return 0;
}

int io_poll_add(io_request *req, unsigned issue_flags)
{
    io_poll_entry *poll = poll_cmd(req);
    io_poll_table ipt;
    ipt.pt._qproc = io_poll_queue_proc;
    // The second entry, when there is one, is kept in the async data (a re-arm frees the old one).
    if (req->flags & REQ_ASYNC_DATA) {
        kfree(req->async_data);
        req->flags &= ~REQ_ASYNC_DATA;
    }
    req->async_data = nullptr;
    int ret = __io_arm_poll_handler(req, poll, &ipt, poll->events, issue_flags);
    if (ret > 0) {
        // Ready at once: the mask is the result, and returning 0 lets the request complete like
        // any other.
        req->cqe.res = int(ipt.result_mask & poll->events & POLL_EVENT_MASK);
        req->cqe.cflags = 0;
        return 0;
    }
    // The error travels in cqe.res and the request is marked failed; the return value is still 0,
    // because the request is finished.
    if (ret < 0) {
        req_set_fail(req);
        req->cqe.res = ret;
        req->cqe.cflags = 0;
        return 0;
    }
    return IOU_ISSUE_SKIP_COMPLETE;
}

int io_poll_remove_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *upd = reinterpret_cast<io_poll_update *>(&req->cmd);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    u32 flags = READ_ONCE(sqe->len);
    // No flag at all means plain removal. The multishot flag is accepted only along with an
    // update, which is why it is refused on its own below.
    if (flags & ~(POLL_UPDATE_EVENTS | POLL_UPDATE_USER_DATA | POLL_ADD_MULTI))
        return -EINVAL;
    if (flags == POLL_ADD_MULTI)
        return -EINVAL;
    upd->old_user_data = READ_ONCE(sqe->addr);
    upd->update_events = flags & POLL_UPDATE_EVENTS;
    upd->update_user_data = flags & POLL_UPDATE_USER_DATA;
    upd->new_user_data = READ_ONCE(sqe->off);
    // New user data without its flag is refused rather than silently ignored, and stray event bits
    // are treated the same way below.
    if (!upd->update_user_data && upd->new_user_data)
        return -EINVAL;
    if (upd->update_events) {
        upd->events = u32(io_poll_parse_events(sqe, flags));
    } else if (READ_ONCE(sqe->rw_flags)) {
        return -EINVAL;
    }
    return 0;
}

int io_poll_remove(io_request *req, unsigned issue_flags)
{
    auto *upd = reinterpret_cast<io_poll_update *>(&req->cmd);
    io_ring_ctx *ctx = req->ctx;
    int ret = 0;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_request *preq = io_poll_find(ctx, true, upd->old_user_data);
    if (!preq) {
        ret = -ENOENT;
        goto out;
    }
    if (!io_poll_get_ownership(preq)) {
        // It is firing right now.
        ret = -EALREADY;
        goto out;
    }
    // Owning the request keeps wake-ups from queueing its task work, so its entries, events and
    // user data can now be changed.
    io_poll_remove_entries(preq);
    hlist_del_init(&preq->hash_node);
    if (upd->update_events || upd->update_user_data) {
        if (upd->update_events) {
            io_poll_entry *poll = poll_cmd(preq);
            // Replaces the low 16 event bits and keeps the behaviour bits above them: 0x80002039
            // updated with 0x4 becomes 0x8000203c. An update therefore cannot turn a multishot
            // poll into a one-shot one.
            poll->events &= ~0xffffu;
            poll->events |= upd->events & 0xffffu;
            poll->events |= POLL_ALWAYS;
        }
        // Has to follow the removal from the hash, since the bucket depends on user_data; arming
        // again inserts the request under the new value.
        if (upd->update_user_data)
            preq->cqe.user_data = upd->new_user_data;
        // The lock is already held here, so ISSUE_UNLOCKED is masked out; otherwise inserting into
        // the hash would try to take it a second time.
        int r2 = io_poll_add(preq, issue_flags & ~ISSUE_UNLOCKED);
        if (r2 == IOU_ISSUE_SKIP_COMPLETE)
            goto out;
        if (!(preq->flags & REQ_FAIL)) {
            // Ready at once: it completes with its result.
            preq->io_task_work.func = io_req_task_complete;
            io_req_task_work_add(preq);
            goto out;
        }
    }
    // Reached for a plain removal and for an update that could not be armed again: the old poll
    // then completes with -ECANCELED.
    req_set_fail(preq);
    preq->cqe.res = -ECANCELED;
    preq->cqe.cflags = 0;
    preq->io_task_work.func = io_req_task_complete;
    io_req_task_work_add(preq);
out:
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    // From here on only the removing request itself is concerned; the poll it acted on completes
    // separately.
    if (ret < 0) {
        req_set_fail(req);
        req->cqe.res = ret;
        req->cqe.cflags = 0;
        return 0;
    }
    req->cqe.res = 0;
    req->cqe.cflags = 0;
    return 0;
}

// ---- Cancellation ----

int io_poll_cancel_user_data(io_ring_ctx *ctx, u64 user_data, unsigned issue_flags)
{
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    // Matches any hashed opcode, so requests parked by async poll can be cancelled as well.
    io_request *req = io_poll_find(ctx, false, user_data);
    if (req)
        io_poll_cancel_req(req);
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return req ? 0 : -ENOENT;
}

int io_poll_cancel(io_ring_ctx *ctx, io_cancel_data *cd, unsigned issue_flags)
{
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    io_request *found = nullptr;
    if (cd->flags & (CANCEL_FD | CANCEL_OP | CANCEL_ANY)) {
        // Not by user_data: every bucket is looked at.
        for (u32 i = 0; i < (1u << ctx->poll_hash_bits) && !found; i++) {
            for (hlist_node *n = ctx->poll_hash[i].first; n; n = n->next) {
                io_request *req = reinterpret_cast<io_request *>(reinterpret_cast<char *>(n) - offsetof(io_request, hash_node));
                if (io_cancel_req_match(req, cd)) {
                    found = req;
                    break;
                }
            }
        }
    } else {
        // The user data picks the bucket, so one chain is enough, but the other criteria in cd
        // still have to match.
        hlist_head *bucket = &ctx->poll_hash[hash_bucket(ctx, cd->data)];
        for (hlist_node *n = bucket->first; n; n = n->next) {
            io_request *req = reinterpret_cast<io_request *>(reinterpret_cast<char *>(n) - offsetof(io_request, hash_node));
            if (req->cqe.user_data == cd->data && io_cancel_req_match(req, cd)) {
                found = req;
                break;
            }
        }
    }
    // The request is only told to end: it stays hashed until its task work removes it.
    if (found)
        io_poll_cancel_req(found);
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return found ? 0 : -ENOENT;
}

// Takes no lock itself, although it changes the chains, so the caller must hold ring_lock.
bool io_poll_remove_all(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all)
{
    bool found = false;
    for (u32 i = 0; i < (1u << ctx->poll_hash_bits); i++) {
        hlist_node *n = ctx->poll_hash[i].first;
        while (n) {
            // Read before the request is unlinked, because hlist_del_init clears the node's own
            // next pointer.
            hlist_node *next = n->next;
            io_request *req = reinterpret_cast<io_request *>(reinterpret_cast<char *>(n) - offsetof(io_request, hash_node));
            if (io_match_task_safe(req, tctx, cancel_all)) {
                // Unlinking resets the node, so the second removal by the request's task work does
                // nothing.
                hlist_del_init(&req->hash_node);
                io_poll_cancel_req(req);
                found = true;
            }
            n = next;
        }
    }
    return found;
}

} // namespace vorel

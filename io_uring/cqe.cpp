// Completions: the CQ writer with its window of free contiguous slots, 16-, 32- and mixed-size
// entries with the wrap filler, auxiliary entries, the overflow list that keeps completions in
// order while the CQ is full (and the lost-entry counter when even that fails), the batched
// flush of the done list, and the request lifecycle: batch allocation, the free list, release
// of a request's resources and the walk of link chains on completion and failure.
#include "io_uring.h"
#include "complete.h"
#include "kbuf.h"
#include "rw.h"

#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Turns finished requests and auxiliary events into CQ entries and recycles the requests
// afterwards. Writers take slots from a window of contiguous free entries (cqe_next to cqe_end),
// which is refilled from the consumer's head when it runs out; cq_tail_cache advances with each
// slot but is visible to user space only after a commit. When no slot can be had, most paths queue
// a copy on the overflow list, which is drained into the CQ later. Completed requests gather on
// the submit batch, whose flush posts them, starts or cancels their linked successors, drops their
// resources and returns them to the free list.
io_uring_cqe *cqe_at(io_ring_ctx *ctx, u32 slot)
{
    auto *base = reinterpret_cast<io_uring_cqe *>(reinterpret_cast<char *>(ctx->ring_header) + 48);
    return base + slot;
}

void io_set_sq_flag(io_ring_ctx *ctx, u32 bit)
{
    // The flag word holds several bits, so one is changed atomically to keep a concurrent change
    // to another from being lost.
    auto *w = reinterpret_cast<atomic_t *>(&ctx->ring_header->sq_flags);
    atomic_or(int(bit), w);
}

void io_clear_sq_flag(io_ring_ctx *ctx, u32 bit)
{
    auto *w = reinterpret_cast<atomic_t *>(&ctx->ring_header->sq_flags);
    atomic_and(~int(bit), w);
}


} // namespace

// ---- CQ slots ----

bool io_cqe_cache_refill(io_ring_ctx *ctx, bool overflow, bool big)
{
    // While older completions wait on the overflow list no new window is opened for newer ones;
    // only the drain, which passes overflow as true, may do so.
    if (!overflow && !list_empty(&ctx->overflow_list))
        return false;
    const u32 entries = ctx->cq_entries;
    // The mask works because the entry count is a power of two; head and tail run freely and wrap
    // as 32-bit counters.
    u32 off = ctx->cq_tail_cache & (entries - 1);
    u32 head = READ_ONCE(ctx->ring_header->cq_head);
    u32 queued = ctx->cq_tail_cache - head;
    // User space writes the head, so the difference is forced into 0..entries. A head one past the
    // tail gives -1 and counts as 0; without the clamp the free count below could exceed the ring.
    if (s32(queued) < 0)
        queued = 0;
    if (queued > entries)
        queued = entries;
    bool mixed_big = big && (ctx->flags & SETUP_MIXED_CQE);
    // A 32-byte entry on a mixed ring needs two adjacent slots and cannot wrap. With 8 entries and
    // the tail at 7, slot 7 gets a skip entry, the tail becomes 8 and the search goes on at slot
    // 0.
    if (mixed_big && off == entries - 1) {
        if (queued >= entries)
            return false;
        io_uring_cqe *filler = cqe_at(ctx, off);
        filler->user_data = 0;
        filler->res = 0;
        filler->flags = CQE_SKIP;
        ctx->cq_tail_cache++;
        off = 0;
        queued++;
    }
    u32 free = entries - queued;
    // The window stops at the ring's end even if more is free. With 8 entries, tail 14 and head 9:
    // offset 6, 5 queued, 3 free, but only 2 slots before the wrap, so the length is 2.
    u32 len = free < entries - off ? free : entries - off;
    if (len < (mixed_big ? 2u : 1u))
        return false;
    // The window is measured in 16-byte units, so on a ring of 32-byte entries offset 6 and length
    // 2 become 12 and 4.
    if (ctx->flags & SETUP_BIG_CQE) {
        off <<= 1;
        len <<= 1;
    }
    ctx->cqe_next = cqe_at(ctx, off);
    ctx->cqe_end = cqe_at(ctx, off + len);
    return true;
}

bool io_get_cqe_overflow(io_ring_ctx *ctx, io_uring_cqe **slot, bool overflow, bool big)
{
    bool mixed_big = big && (ctx->flags & SETUP_MIXED_CQE);
    unsigned need = mixed_big || (ctx->flags & SETUP_BIG_CQE) ? 2 : 1;
    // A window with one slot left is too short for a 32-byte entry, so it is recomputed from the
    // tail rather than used.
    if (unsigned(ctx->cqe_end - ctx->cqe_next) < need || !ctx->cqe_next) {
        if (!io_cqe_cache_refill(ctx, overflow, big))
            return false;
    }
    *slot = ctx->cqe_next;
    // The tail counts ring entries, the window 16-byte units. On a big-entry ring one completion
    // moves them by 1 and 2; on a mixed ring a 32-byte one moves both by 2.
    ctx->cq_tail_cache++;
    if (mixed_big) {
        ctx->cq_tail_cache++;
        ctx->cqe_next += 2;
    } else {
        ctx->cqe_next += need;
    }
    WARN_ON_ONCE(ctx->cqe_next > ctx->cqe_end);
    return true;
}

// ---- Locking and publishing ----

void io_cq_lock(io_ring_ctx *ctx) { spin_lock(&ctx->completion_lock); }


void __io_commit_cqring_flush(io_ring_ctx *ctx)
{
    // io_commit_cqring_flush wakes the poll queue itself only when neither timeouts nor an eventfd
    // are in use, so that wake has to be repeated here.
    if (io_ring_state(ctx, RING_POLLWQ_ACTIVE))
        __io_wq_wake(&ctx->poll_wq);
    if (io_ring_state(ctx, RING_COUNT_TIMEOUTS))
        io_flush_timeouts(ctx);
    if (io_ring_state(ctx, RING_HAS_EVENTFD))
        io_eventfd_signal(ctx, true);
}


void io_cq_unlock_post(io_ring_ctx *ctx) { io_cq_unlock_post_inline(ctx); }

// ---- Overflow ----

io_overflow_cqe *io_alloc_ocqe(io_ring_ctx *ctx, const io_uring_cqe32 *cqe, bool big, gfp_t gfp)
{
    bool is_big = big || (ctx->flags & SETUP_BIG_CQE);
    // Only as much of the trailing entry is allocated as the copy below fills, so a 16-byte record
    // must not be read as 32 bytes.
    size_t size = offsetof(io_overflow_cqe, cqe) + (is_big ? 32 : 16);
    auto *ocqe = static_cast<io_overflow_cqe *>(kzalloc(size, gfp | __GFP_ACCOUNT));
    if (!ocqe)
        return nullptr;
    memcpy(&ocqe->cqe, cqe, is_big ? 32 : 16);
    return ocqe;
}

bool io_cqring_add_overflow(io_ring_ctx *ctx, io_overflow_cqe *ocqe)
{
    // A failed allocation arrives here as null: the completion is lost, and the shared counter and
    // bit 1 of cq_check record that.
    if (!ocqe) {
        io_ring_header *h = ctx->ring_header;
        WRITE_ONCE(h->cq_overflow, READ_ONCE(h->cq_overflow) + 1);
        set_bit(1, &ctx->cq_check);
        return false;
    }
    // The first entry raises both marks: bit 0 tells the kernel side that a drain is due, the
    // shared flag tells user space. They stay up until the list is empty.
    if (list_empty(&ctx->overflow_list)) {
        set_bit(0, &ctx->cq_check);
        io_set_sq_flag(ctx, SQ_CQ_OVERFLOW);
    }
    list_add_tail(&ocqe->list, &ctx->overflow_list);
    return true;
}

bool io_cqe_overflow(io_ring_ctx *ctx, const io_uring_cqe32 *cqe, bool big, gfp_t gfp)
{
    return io_cqring_add_overflow(ctx, io_alloc_ocqe(ctx, cqe, big, gfp));
}

void __io_cqring_overflow_flush(io_ring_ctx *ctx, bool dying)
{
    // A full CQ could take nothing, so the lock is not even taken. A dying ring goes on
    // regardless, because its entries are only freed.
    if (!dying && ctx->cq_tail_cache - READ_ONCE(ctx->ring_header->cq_head) >= ctx->cq_entries)
        return;
    io_cq_lock(ctx);
    while (!list_empty(&ctx->overflow_list)) {
        auto *ocqe = list_first_entry(&ctx->overflow_list, &io_overflow_cqe::list);
        if (!dying) {
            bool big = (ocqe->cqe.flags & CQE_BIG) && (ctx->flags & SETUP_MIXED_CQE);
            io_uring_cqe *slot;
            // No room: this entry and those behind it stay listed in order for a later drain.
            if (!io_get_cqe_overflow(ctx, &slot, true, big))
                break;
            bool is32 = big || (ctx->flags & SETUP_BIG_CQE);
            memcpy(slot, &ocqe->cqe, is32 ? 32 : 16);
        }
        list_del(&ocqe->list);
        kfree(ocqe);
    }
    // After a partial drain the marks stay set, so the next check flushes again.
    if (list_empty(&ctx->overflow_list)) {
        clear_bit(0, &ctx->cq_check);
        io_clear_sq_flag(ctx, SQ_CQ_OVERFLOW);
    }
    io_cq_unlock_post(ctx);
}

void io_cqring_overflow_flush_locked(io_ring_ctx *ctx)
{
    // The caller holds ring_lock; bit 0 spares the common case the flush call.
    if (test_bit(0, &ctx->cq_check))
        __io_cqring_overflow_flush(ctx, false);
}

void io_cqring_do_overflow_flush(io_ring_ctx *ctx)
{
    mutex_lock(&ctx->ring_lock);
    io_cqring_overflow_flush_locked(ctx);
    mutex_unlock(&ctx->ring_lock);
}

void io_free_overflow_list(io_ring_ctx *ctx)
{
    // The dying flush frees every entry without posting it.
    if (!list_empty(&ctx->overflow_list))
        __io_cqring_overflow_flush(ctx, true);
}

// ---- Auxiliary entries ----

bool io_fill_cqe_aux(io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags)
{
    io_uring_cqe *slot;
    bool big = cflags & CQE_BIG;
    if (!io_get_cqe(ctx, &slot, big))
        return false;
    slot->user_data = user_data;
    slot->res = res;
    slot->flags = cflags;
    // Ring slots are reused, so the second half is cleared to keep an older entry's values from
    // showing through.
    if (big || (ctx->flags & SETUP_BIG_CQE)) {
        auto *c32 = reinterpret_cast<io_uring_cqe32 *>(slot);
        c32->extra1 = 0;
        c32->extra2 = 0;
    }
    return true;
}

bool io_post_aux_cqe(io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags)
{
    io_cq_lock(ctx);
    bool filled = io_fill_cqe_aux(ctx, user_data, res, cflags);
    if (!filled) {
        io_uring_cqe32 c = {user_data, res, cflags, 0, 0};
        // GFP_ATOMIC because completion_lock, a spinlock, is held. False from here means that the
        // completion was dropped and counted.
        filled = io_cqe_overflow(ctx, &c, cflags & CQE_BIG, GFP_ATOMIC);
    }
    io_cq_unlock_post(ctx);
    return filled;
}

void io_add_aux_cqe(io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags)
{
    if (!io_fill_cqe_aux(ctx, user_data, res, cflags)) {
        io_uring_cqe32 c = {user_data, res, cflags, 0, 0};
        // This path takes no spinlock itself and allocates with GFP_KERNEL, so it must be called
        // where sleeping is allowed.
        io_cqe_overflow(ctx, &c, cflags & CQE_BIG, GFP_KERNEL);
    }
    // The entry is written but not yet published; this asks for a flush, which commits the tail
    // and wakes waiters even with no request on the done list.
    ctx->submit_batch.cq_flush_needed = true;
}

bool io_req_post_cqe(io_request *req, s32 res, u32 cflags)
{
    io_ring_ctx *ctx = req->ctx;
    // The request's own earlier completions in the batch are posted first: this one must not
    // pass them.
    if (ctx->submit_batch.done_head)
        __io_submit_flush_completions(ctx);
    bool locked = !(ctx->state & RING_CQ_WITHOUT_LOCK);
    if (locked)
        io_cq_lock(ctx);
    // No overflow entry: a full CQ tells the caller to end its multishot request.
    bool posted = io_fill_cqe_aux(ctx, req->cqe.user_data, res, cflags);
    // A plain unlock, not io_cq_unlock_post: publishing and waking are left to the flush requested
    // just below, so a series of multishot completions can share one.
    if (locked)
        spin_unlock(&ctx->completion_lock);
    ctx->submit_batch.cq_flush_needed = true;
    return posted;
}

// ---- Request completion ----

bool io_fill_cqe_req(io_ring_ctx *ctx, io_request *req) { return io_fill_cqe_req_inline(ctx, req); }


void io_req_task_complete(io_request *req, bool) { io_req_complete_defer(req); }

void io_req_defer_failed(io_request *req, s32 res)
{
    const io_opcode_def &def = io_opcode_defs[req->opcode];
    req_set_fail(req);
    req->cqe.res = res;
    req->cqe.cflags = 0;
    // The handler runs after the result and flags are stored, so whatever it writes to them is
    // what gets posted.
    if (def.fail)
        def.fail(req);
    io_req_complete_defer(req);
}


// ---- Links ----

// Task-work callbacks run with the ring's ring_lock held.
static void io_req_tw_fail_links(io_request *link, bool)
{
    while (link) {
        // The successor is saved and the link cut first, since a completed request may be
        // recycled.
        io_request *nxt = link->link;
        link->link = nullptr;
        // A member that had already failed keeps its own error; the others report -ECANCELED.
        s32 res = (link->flags & REQ_FAIL) ? link->cqe.res : -ECANCELED;
        // Its successors are already on this walk: completing it must not queue them again.
        // The skip bit set by the walk stays (no req_set_fail here).
        link->flags &= ~(REQ_LINK | REQ_HARD_LINK);
        link->cqe.res = res;
        link->cqe.cflags = 0;
        io_req_complete_defer(link);
        link = nxt;
    }
}

void io_disarm_next(io_request *req)
{
    if (req->flags & (REQ_ARM_LTIMEOUT | REQ_LINK_TIMEOUT))
        io_disarm_linked_timeout(req);
    // A failure cancels the successors of a normal link only; after a hard link the chain carries
    // on.
    if ((req->flags & REQ_FAIL) && !(req->flags & REQ_HARD_LINK)) {
        io_request *link = req->link;
        if (!link)
            return;
        // The failed request decides for the whole chain: either none of the cancelled members
        // posts a completion, or each does, even one that had asked to be skipped.
        bool skip = req->flags & REQ_SKIP_LINK_CQES;
        for (io_request *cur = link; cur; cur = cur->link) {
            if (skip)
                cur->flags |= REQ_SKIP_CQE;
            else
                cur->flags &= ~REQ_SKIP_CQE;
        }
        // Detaching the chain makes io_queue_next find no successor, so cancelled requests are not
        // also started.
        req->link = nullptr;
        link->io_task_work.func = io_req_tw_fail_links;
        io_req_task_work_add(link);
    }
}

void io_queue_next(io_request *req)
{
    if (req->flags & (REQ_ARM_LTIMEOUT | REQ_LINK_TIMEOUT | REQ_FAIL)) {
        // The flush calls this after dropping completion_lock; calling it with that lock held
        // would deadlock.
        spin_lock(&req->ctx->completion_lock);
        io_disarm_next(req);
        spin_unlock(&req->ctx->completion_lock);
    }
    // Read only after the disarm step, which may have emptied the link.
    io_request *nxt = req->link;
    req->link = nullptr;
    if (nxt)
        io_req_task_queue(nxt);
}

// ---- Request memory ----

bool __io_alloc_req_refill(io_ring_ctx *ctx)
{
    void *reqs[8];
    int got = 0;
    for (; got < 8; got++) {
        reqs[got] = kmem_cache_alloc(req_cachep, GFP_KERNEL | __GFP_NOWARN);
        if (!reqs[got])
            break;
    }
    // A partial batch is enough: if the fourth allocation fails, the three obtained are still
    // used.
    if (!got)
        return false;
    // Each request holds one ring reference for as long as its memory exists, including while it
    // sits on the free list; __io_req_caches_free gives it back.
    percpu_ref_get_many(&ctx->refs, static_cast<unsigned long>(got));
    ctx->req_allocated += u32(got);
    for (int i = 0; i < got; i++) {
        auto *req = static_cast<io_request *>(reqs[i]);
        // Only fresh memory is wiped in full. The flush returns used requests with just some
        // fields reset, and ctx stays valid throughout.
        memset(req, 0, sizeof *req);
        req->ctx = ctx;
        req->comp_next = ctx->submit_batch.free_list;
        ctx->submit_batch.free_list = req;
    }
    return true;
}

void __io_req_caches_free(io_ring_ctx *ctx)
{
    unsigned nr = 0;
    while (io_request *req = ctx->submit_batch.free_list) {
        ctx->submit_batch.free_list = req->comp_next;
        kmem_cache_free(req_cachep, req);
        nr++;
    }
    if (nr) {
        ctx->req_allocated -= nr;
        // The references go last, because the ring may be torn down once they are dropped.
        percpu_ref_put_many(&ctx->refs, nr);
    }
}

void io_req_put_task(io_request *req)
{
    io_task_ctx *tctx = req->tctx;
    if (!tctx)
        return;
    if (tctx->task == current) {
        // The submitter keeps its task reference and inflight count for a later request, so the
        // common path needs no atomic operation.
        tctx->cached_refs++;
    } else {
        // The count falls before the waiter is woken, so it sees the new value, and the task
        // reference is dropped only after the last use of tctx.
        atomic64_dec(&tctx->inflight);
        if (unlikely(tctx->in_cancel))
            wake_up(&tctx->wait);
        put_task_struct(tctx->task);
    }
}

void io_uring_drop_tctx_refs(task_struct *task)
{
    io_task_ctx *tctx = task->io_uring;
    if (!tctx)
        return;
    int refs = tctx->cached_refs;
    if (refs) {
        tctx->cached_refs = 0;
        atomic64_sub(refs, &tctx->inflight);
        // All but one reference are subtracted directly and the last goes through put_task_struct,
        // which can free the task. With 5 cached, usage drops by 4 and then by 1.
        atomic_sub(refs - 1, &task->usage);
        put_task_struct(task);
    }
}

// In line in io_free_req_rare, which every request with async data or credentials takes.
static __always_inline void io_clean_op_inline(io_request *req)
{
    const io_opcode_def &def = io_opcode_defs[req->opcode];
    // The opcode's cleanup runs first, while async_data is still allocated for it to use.
    if ((req->flags & REQ_NEED_CLEANUP) && def.cleanup)
        def.cleanup(req);
    if (req->flags & REQ_BUFFER_SELECTED)
        io_kbuf_drop_legacy(req);
    if (req->flags & REQ_INFLIGHT)
        atomic_dec(&req->tctx->tracked_inflight);
    if (req->flags & REQ_CREDS)
        put_cred(req->creds);
    if (req->flags & REQ_ASYNC_DATA) {
        kfree(req->async_data);
        req->async_data = nullptr;
    }
    // Clearing these bits keeps a second call from freeing or putting the same things again.
    req->flags &= ~(REQ_NEED_CLEANUP | REQ_INFLIGHT | REQ_CREDS | REQ_ASYNC_DATA);
}

void io_clean_op(io_request *req) { io_clean_op_inline(req); }

void __io_submit_flush_completions(io_ring_ctx *ctx) { io_submit_flush_inline(ctx); }

// The rare steps of a completed request's release (io_submit_flush_inline): false when it is not
// to be freed now (sent to a worker again, or still referenced).
bool io_free_req_rare(io_request *req)
{
    if (req->flags & REQ_REISSUE) {
        // Cleared before the handover, because a worker may own the request from then on; left
        // set, the next completion would be skipped by the flush.
        req->flags &= ~REQ_REISSUE;
        io_queue_iowq(req);
        return false;
    }
    // Other holders remain, so links and resources are left alone until the last reference goes.
    if ((req->flags & REQ_REFCOUNT) && !atomic_dec_and_test(&req->refs))
        return false;
    if (req->flags & (REQ_LINK | REQ_HARD_LINK))
        io_queue_next(req);
    constexpr u64 clean = REQ_NEED_CLEANUP | REQ_INFLIGHT | REQ_CREDS | REQ_ASYNC_DATA | REQ_BUFFER_SELECTED;
    if ((req->flags & clean) == REQ_INFLIGHT) {
        // Only tracked (a futex request, say): nothing else to undo.
        atomic_dec(&req->tctx->tracked_inflight);
        req->flags &= ~REQ_INFLIGHT;
    } else if (req->flags & clean) {
        io_clean_op_inline(req);
    }
    if (req->flags & REQ_POLLED)
        io_apoll_free(req);
    return true;
}

// A completion that found the CQ full goes on the overflow list.
void io_flush_overflow_req(io_ring_ctx *ctx, io_request *req, bool locked)
{
    // The second half is copied along and then zeroed in the request, so a later completion does
    // not inherit it.
    io_uring_cqe32 c = {req->cqe.user_data, req->cqe.res, req->cqe.cflags, req->big_cqe.extra1, req->big_cqe.extra2};
    bool big = req->cqe.cflags & CQE_BIG;
    io_cqe_overflow(ctx, &c, big, locked ? GFP_ATOMIC : GFP_KERNEL);
    req->big_cqe.extra1 = req->big_cqe.extra2 = 0;
}

} // namespace vorel

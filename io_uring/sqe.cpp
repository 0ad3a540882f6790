// Submission: reading entries from the SQ (index array, dropped entries, 128-byte entries in
// a mixed ring, rewind rings), turning each into a request (flags, restrictions, personality,
// prepare), building link chains and drains, the failure path at submission, task references;
// then starting them: the non-blocking first attempt, forced-async and failed requests, the drain
// list, the hand-off to the worker pool and the worker's own start and release of a request;
// and the enter call, which submits (the submission and its completion flush inlined into it)
// and waits.
#include "io_uring.h"
#include "complete.h"
#include "kbuf.h"
#include "rw.h"

#include <asm/ptrace.h>
#include <vorel/bug.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/file_ref_inline.h>
#include <vorel/fs.h>
#include <vorel/poll.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>
#include <vorel/uaccess.h>

namespace vorel {

void req_set_fail(io_request *req)
{
    req->flags |= REQ_FAIL;
    if (req->flags & REQ_SKIP_CQE) {
        req->flags &= ~REQ_SKIP_CQE;
        req->flags |= REQ_SKIP_LINK_CQES;
    }
}

static void req_fail_link_node(io_request *req, s32 res)
{
    req_set_fail(req);
    req->cqe.res = res;
    req->cqe.cflags = 0;
}

// ---- Task references ----

void io_task_refs_refill(io_task_ctx *tctx)
{
    s32 refill = s32(IO_TCTX_REFS_CACHE_NR) - tctx->cached_refs;
    atomic64_add(refill, &tctx->inflight);
    atomic_add(refill, &tctx->task->usage);
    tctx->cached_refs += refill;
}

static void io_get_task_refs(int nr)
{
    io_task_ctx *tctx = current->io_uring;
    tctx->cached_refs -= nr;
    if (unlikely(tctx->cached_refs < 0))
        io_task_refs_refill(tctx);
}

// ---- Files ----

static u64 io_file_get_flags(file *f)
{
    u64 res = 0;
    if (S_ISREG(f->f_inode->i_mode))
        res |= REQ_ISREG;
    if ((f->f_flags & O_NONBLOCK) || (f->f_mode & FMODE_NOWAIT))
        res |= REQ_SUPPORT_NOWAIT;
    return res;
}


// fget's steps with the read-side section and the lookup's turn in line, for a table that
// other tasks share (as soon as the ring has a worker, which shares its task's table): a
// reference on the file, or NULL for an empty slot or a path-only file. A turn caught by a
// release or a change of the slot or the table goes on in fget's own loop.
static __always_inline struct file *io_fget_shared(files_struct *files, unsigned int fdn)
{
    task_struct *t = current;
    struct file *file;
    rcu_read_lock_inline(t);
    // The test right at the turn's end, where every path's result is a constant, folds into
    // the turn's branches.
    if (unlikely(!fget_files_rcu_once(files, fdn, FMODE_PATH, &file))) {
        rcu_read_unlock_inline(t);
        return fget(fdn);
    }
    rcu_read_unlock_inline(t);
    return file;
}

// fdget in line, for the ring's and the request's descriptors of every enter: a table no other
// task shares is read without a reference, as fdget does; a shared one gives a reference.
static __always_inline struct fd io_fdget(unsigned int fdn)
{
    files_struct *files = current->files;
    if (unlikely(atomic_read(&files->count) != 1)) {
        struct file *file = io_fget_shared(files, fdn);
        if (!file)
            return {0};
        return {reinterpret_cast<unsigned long>(file) | FDPUT_FPUT};
    }
    struct file *file = files_lookup_fd_raw_inline(files, fdn);
    if (unlikely(!file) || unlikely(file->f_mode & FMODE_PATH))
        return {0};
    return {reinterpret_cast<unsigned long>(file)};
}

// Looks the request's file up (its descriptor waits in cqe.cflags): false when there is none.
static noinline bool __io_assign_file(io_request *req, unsigned issue_flags)
{
    int fd = int(req->cqe.cflags);
    req->cqe.cflags = 0;
    if (req->flags & REQ_FIXED_FILE) {
        req->file = io_file_get_fixed(req, fd, issue_flags);
        return req->file != nullptr;
    }
    if (issue_flags & ISSUE_INLINE) {
        // The submitting task starting the request itself holds the descriptor as read(2)
        // does: borrowed without a reference while no other task shares its table, so that
        // nothing can close it before the submission ends.  A request that outlives its first
        // start takes a reference then (io_issue_sqe_inline).
        struct fd held = io_fdget(unsigned(fd));
        req->file = fd_file(held);
        if (req->file && !(held.word & FDPUT_FPUT))
            req->flags |= REQ_FILE_BORROWED;
    } else {
        req->file = fget(unsigned(fd));
    }
    if (!req->file)
        return false;
    if (req->file->f_op == &io_uring_fops)
        io_req_track_inflight(req);
    return true;
}

// __io_assign_file's borrowed look-up of a submission in line.
static __always_inline bool io_assign_file_inline(io_request *req, unsigned issue_flags)
{
    if (!(issue_flags & ISSUE_INLINE) || (req->flags & REQ_FIXED_FILE))
        return __io_assign_file(req, issue_flags);
    struct fd held = io_fdget(unsigned(int(req->cqe.cflags)));
    req->cqe.cflags = 0;
    req->file = fd_file(held);
    if (!req->file)
        return false;
    if (!(held.word & FDPUT_FPUT))
        req->flags |= REQ_FILE_BORROWED;
    if (req->file->f_op == &io_uring_fops)
        io_req_track_inflight(req);
    return true;
}

bool io_assign_file(io_request *req, unsigned issue_flags)
{
    if (req->file || !(io_opcode_defs[req->opcode].flags & OPDEF_NEEDS_FILE))
        return true;
    return __io_assign_file(req, issue_flags);
}

// ---- Starting requests ----

int io_req_sqe_copy(io_request *req, unsigned issue_flags)
{
    const io_opcode_def &def = io_opcode_defs[req->opcode];
    if (!def.sqe_copy || (req->flags & REQ_SQE_COPIED))
        return 0;
    if (WARN_ON_ONCE(!(issue_flags & ISSUE_INLINE)))
        return -EFAULT;
    req->flags |= REQ_SQE_COPIED;
    def.sqe_copy(req);
    return 0;
}

static void io_post_from_worker(io_request *req)
{
    io_ring_ctx *ctx = req->ctx;
    if ((ctx->state & RING_CQ_WITHOUT_LOCK) || (req->flags & REQ_REISSUE)) {
        req->io_task_work.func = io_req_task_complete;
        io_req_task_work_add(req);
        return;
    }
    // The lock, the entry and the post in line: every request a worker completes comes here.
    spin_lock(&ctx->completion_lock);
    bool posted = (req->flags & REQ_SKIP_CQE) || io_fill_cqe_req_inline(ctx, req);
    io_cq_unlock_post_inline(ctx);
    if (!posted) {
        req->io_task_work.func = io_req_task_complete;
        io_req_task_work_add(req);
        return;
    }
    // The CQE is out: the request is now only waiting for its last reference.
    req->flags |= REQ_SKIP_CQE;
    if (atomic_dec_and_test(&req->refs))
        io_free_req(req);
}

static inline int __io_issue_sqe(io_request *req, unsigned issue_flags, const io_opcode_def &def)
{
    const cred *saved = nullptr;
    if ((req->flags & REQ_CREDS) && req->creds != current_cred())
        saved = override_creds(req->creds);
    io_request *ltimeout = nullptr;
    if (unlikely(req->flags & REQ_ARM_LTIMEOUT)) {
        // The linked timeout that follows is armed once the request was started.
        req->flags &= ~REQ_ARM_LTIMEOUT;
        ltimeout = req->link;
        if (!WARN_ON_ONCE(!ltimeout || ltimeout->opcode != OP_LINK_TIMEOUT)) {
            req->flags |= REQ_LINK_TIMEOUT;
            if (!(req->flags & REQ_REFCOUNT)) {
                req->flags |= REQ_REFCOUNT;
                atomic_set(&req->refs, 1);
            }
            ltimeout->flags |= REQ_REFCOUNT;
            atomic_set(&ltimeout->refs, 2);
        } else {
            ltimeout = nullptr;
        }
    }
    int ret = def.issue(req, issue_flags);
    if (saved)
        revert_creds(saved);
    if (ltimeout)
        io_queue_linked_timeout(ltimeout);
    return ret;
}

// What makes a request that completed live on past the flush of its completion, or use its
// file there (an operation's clean-up).
constexpr u64 IO_REQ_KEEPS_FILE =
    REQ_REFCOUNT | REQ_REISSUE | REQ_LINK | REQ_HARD_LINK | REQ_POLLED | REQ_LINK_TIMEOUT | REQ_NEED_CLEANUP;

// Inlined into io_queue_sqe, the submission fast path, where the flags are mostly known.
static inline __attribute__((always_inline)) int io_issue_sqe_inline(io_request *req, unsigned issue_flags)
{
    const io_opcode_def &def = io_opcode_defs[req->opcode];
    if ((def.flags & OPDEF_NEEDS_FILE) && !req->file && !io_assign_file_inline(req, issue_flags))
        return -EBADF;
    int ret = __io_issue_sqe(req, issue_flags, def);
    // A borrowed file may stay only with a request that completed at once and is freed by the
    // submission's flush; any other takes its reference before the submission goes on.
    if (unlikely(req->flags & REQ_FILE_BORROWED) && (ret || (req->flags & IO_REQ_KEEPS_FILE))) {
        req->flags &= ~REQ_FILE_BORROWED;
        get_file(req->file);
    }
    if (ret == 0) {
        if (issue_flags & ISSUE_COMPLETE_DEFER) {
            io_req_complete_defer(req);
        } else {
            WARN_ON_ONCE(!(issue_flags & ISSUE_WORKER));
            io_post_from_worker(req);
        }
        return 0;
    }
    if (ret == IOU_ISSUE_SKIP_COMPLETE)
        return 0;
    return ret;
}

int io_issue_sqe(io_request *req, unsigned issue_flags) { return io_issue_sqe_inline(req, issue_flags); }

static void io_prep_async_work(io_request *req)
{
    const io_opcode_def &def = io_opcode_defs[req->opcode];
    if (!(req->flags & REQ_CREDS)) {
        req->flags |= REQ_CREDS;
        req->creds = get_cred(current_cred());
    }
    req->work.next = nullptr;
    atomic_set(&req->work.flags, 0);
    if (req->flags & REQ_FORCE_ASYNC)
        atomic_or(int(IO_WQ_WORK_CONCURRENT), &req->work.flags);
    if (req->file && !(req->flags & REQ_FIXED_FILE))
        req->flags |= io_file_get_flags(req->file);
    if (req->file && (req->flags & REQ_ISREG)) {
        if ((def.flags & OPDEF_HASH_REGULAR) || (req->flags & REQ_IOPOLL)) {
            u32 key = u32(uintptr_t(req->file->f_inode));
            io_wq_hash_work(&req->work, (key * 0x61C88647u) >> 27);
        }
    } else if (!req->file || !S_ISBLK(req->file->f_inode->i_mode)) {
        if (def.flags & OPDEF_UNBOUND_NONREG)
            atomic_or(int(IO_WQ_WORK_UNBOUND), &req->work.flags);
    }
}

static void io_prep_async_link(io_request *req)
{
    for (io_request *cur = req; cur; cur = cur->link)
        io_prep_async_work(cur);
}

static void io_req_task_cancel(io_request *req, bool) { io_req_defer_failed(req, req->cqe.res); }

void io_req_task_queue_fail(io_request *req, int err)
{
    req->cqe.res = err;
    req->io_task_work.func = io_req_task_cancel;
    io_req_task_work_add(req);
}

// In line in io_queue_async, the hand-off of every request that would block.
static __always_inline void io_queue_iowq_inline(io_request *req)
{
    io_task_ctx *tctx = req->tctx;
    if ((current->flags & PF_KTHREAD) || !tctx || !tctx->tctx_workers) {
        io_req_task_queue_fail(req, -ECANCELED);
        return;
    }
    io_prep_async_link(req);
    if (WARN_ON_ONCE(!same_thread_group(tctx->task, current)))
        atomic_or(int(IO_WQ_WORK_CANCEL), &req->work.flags);
    io_wq_enqueue(tctx->tctx_workers, &req->work);
}

void io_queue_iowq(io_request *req) { io_queue_iowq_inline(req); }

void io_req_task_submit(io_request *req, bool cancel)
{
    io_ring_ctx *ctx = req->ctx;
    if (cancel) {
        io_req_defer_failed(req, -EFAULT);
    } else if (req->flags & REQ_FORCE_ASYNC) {
        io_queue_iowq(req);
    } else {
        io_queue_sqe(req, 0);
    }
    (void)ctx;
}

void io_req_task_queue(io_request *req)
{
    req->io_task_work.func = io_req_task_submit;
    io_req_task_work_add(req);
}

// A first start that did not complete: its failure, or the wait for readiness or a worker.
static noinline void io_queue_async(io_request *req, int ret, unsigned extra_flags)
{
    if (ret != -EAGAIN || (req->flags & REQ_NOWAIT)) {
        io_req_defer_failed(req, ret);
        return;
    }
    // A selected buffer goes back before the wait: the retry selects again.
    if (req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING))
        io_kbuf_recycle(req, 0);
    // A pollable file is waited on for readiness; other requests go to the worker pool.
    switch (io_arm_poll_handler(req, 0)) {
    case IO_APOLL_READY:
        io_req_task_queue(req);
        return;
    case IO_APOLL_OK:
        return;
    default:
        break;
    }
    ret = io_req_sqe_copy(req, extra_flags);
    if (ret) {
        io_req_defer_failed(req, ret);
        return;
    }
    io_queue_iowq_inline(req);
}

static __always_inline void __io_queue_sqe(io_request *req, unsigned extra_flags)
{
    int ret = io_issue_sqe_inline(req, ISSUE_NONBLOCK | ISSUE_COMPLETE_DEFER | extra_flags);
    if (unlikely(ret))
        io_queue_async(req, ret, extra_flags);
}

void io_queue_sqe(io_request *req, unsigned extra_flags) { __io_queue_sqe(req, extra_flags); }

// ---- Drain ----

static u32 io_linked_nr(io_request *req)
{
    u32 nr = 0;
    for (io_request *cur = req; cur; cur = cur->link)
        nr++;
    return nr;
}

void io_queue_deferred(io_ring_ctx *ctx)
{
    __io_req_caches_free(ctx);
    bool drain_seen = false, first = true;
    while (!list_empty(&ctx->defer_list)) {
        auto *de = list_first_entry(&ctx->defer_list, &io_defer_entry::list);
        drain_seen |= (de->req->flags & REQ_DRAIN) != 0;
        if ((first || drain_seen) && ctx->req_allocated != ctx->drained_count)
            return;
        first = false;
        list_del(&de->list);
        ctx->drained_count -= de->nr;
        io_request *req = de->req;
        kfree(de);
        io_req_task_queue(req);
    }
}

static void io_drain_req(io_request *req)
{
    io_ring_ctx *ctx = req->ctx;
    bool drain = req->flags & REQ_DRAIN;
    auto *de = static_cast<io_defer_entry *>(kmalloc(sizeof(io_defer_entry), GFP_KERNEL_ACCOUNT));
    if (!de) {
        io_req_defer_failed(req, -ENOMEM);
        return;
    }
    io_prep_async_link(req);
    de->req = req;
    de->nr = io_linked_nr(req);
    ctx->drained_count += de->nr;
    list_add_tail(&de->list, &ctx->defer_list);
    io_queue_deferred(ctx);
    if (!drain && list_empty(&ctx->defer_list))
        io_ring_state_clear(ctx, RING_DRAINING);
}

void io_queue_sqe_fallback(io_request *req)
{
    if (unlikely(req->flags & REQ_FAIL)) {
        // Every request after a failed one is cancelled, hard link or not.
        if (req->flags & REQ_HARD_LINK) {
            req->flags &= ~REQ_HARD_LINK;
            req->flags |= REQ_LINK;
        }
        io_req_defer_failed(req, req->cqe.res);
        return;
    }
    int ret = io_req_sqe_copy(req, ISSUE_INLINE);
    if (ret) {
        io_req_defer_failed(req, ret);
        return;
    }
    if (io_ring_state(req->ctx, RING_DRAINING))
        io_drain_req(req);
    else
        io_queue_iowq(req);
}

// ---- Worker pool callbacks ----

void io_wq_submit_work(io_wq_work_item *work)
{
    io_request *req = work_to_req(work);
    if (!(req->flags & REQ_REFCOUNT)) {
        req->flags |= REQ_REFCOUNT;
        atomic_set(&req->refs, 2);
    } else {
        atomic_inc(&req->refs);
    }
    if (atomic_read(&work->flags) & IO_WQ_WORK_CANCEL) {
        io_req_task_queue_fail(req, -ECANCELED);
        return;
    }
    unsigned issue_flags = ISSUE_WORKER | ISSUE_UNLOCKED;
    if (!io_assign_file(req, issue_flags)) {
        atomic_or(int(IO_WQ_WORK_CANCEL), &work->flags);
        io_req_task_queue_fail(req, -EBADF);
        return;
    }
    // Multishot requests need readiness polling, which this system does not arm: they run once.
    if (req->flags & (REQ_MULTISHOT | REQ_APOLL_MULTISHOT))
        req->flags &= ~(REQ_MULTISHOT | REQ_APOLL_MULTISHOT);
    while (true) {
        int ret = io_issue_sqe_inline(req, issue_flags);
        if (ret != -EAGAIN) {
            if (ret)
                io_req_task_queue_fail(req, ret);
            return;
        }
        if ((req->flags & REQ_NOWAIT) || !(req->flags & REQ_IOPOLL)) {
            io_req_task_queue_fail(req, -EAGAIN);
            return;
        }
        if (io_wq_worker_stopped()) {
            io_req_task_queue_fail(req, -ECANCELED);
            return;
        }
        cond_resched();
    }
}

io_wq_work_item *io_wq_free_work(io_wq_work_item *work)
{
    io_request *req = work_to_req(work);
    io_request *nxt = nullptr;
    if (atomic_dec_and_test(&req->refs)) {
        if (req->flags & (REQ_LINK | REQ_HARD_LINK)) {
            io_ring_ctx *ctx = req->ctx;
            mutex_lock(&ctx->ring_lock);
            if (req->flags & (REQ_FAIL | REQ_LINK_TIMEOUT | REQ_ARM_LTIMEOUT))
                io_disarm_next(req);
            nxt = req->link;
            req->link = nullptr;
            mutex_unlock(&ctx->ring_lock);
        }
        io_free_req(req);
    }
    if (nxt) {
        // The worker runs the next request itself: prepare it as the hand-off would.
        io_prep_async_work(nxt);
        return &nxt->work;
    }
    return nullptr;
}

// ---- Submission ----

static int io_init_fail_req(io_request *req, int err)
{
    memset(&req->cmd, 0, sizeof req->cmd);
    return err;
}

// The request's fields from the entry, the rest cleared.
static __always_inline void io_init_req_fields(io_ring_ctx *ctx, io_request *req, const io_uring_sqe *sqe)
{
    req->ctx = ctx;
    req->opcode = READ_ONCE(sqe->opcode);
    req->flags = READ_ONCE(sqe->flags);
    req->cqe.user_data = READ_ONCE(sqe->user_data);
    req->cqe.res = 0;
    req->cqe.cflags = 0;
    req->file = nullptr;
    req->file_node = nullptr;
    req->buf_node = nullptr;
    req->kbuf = nullptr;
    req->apoll = nullptr;
    INIT_HLIST_NODE(&req->hash_node);
    req->tctx = current->io_uring;
    req->cancel_seq_set = false;
    req->async_data = nullptr;
    req->link = nullptr;
    req->creds = nullptr;
    req->big_cqe.extra1 = req->big_cqe.extra2 = 0;
}

// An entry that names a file keeps its descriptor until the file is looked up, and the first
// such entry of a submission that may plug starts the block plug.
static __always_inline void io_init_req_file(io_ring_ctx *ctx, io_request *req, const io_uring_sqe *sqe,
                                             const io_opcode_def &def)
{
    if (def.flags & OPDEF_NEEDS_FILE) {
        req->cqe.cflags = u32(READ_ONCE(sqe->fd));
        io_submit_batch *b = &ctx->submit_batch;
        if (b->plug_wanted && !b->plug_started && (def.flags & OPDEF_PLUG)) {
            blk_start_plug_nr_ios(&b->plug, b->submit_nr);
            b->plug_started = true;
        }
    }
}

// The entry's whole check after io_init_req_fields: each flag, the ring's state, the priority,
// the file, the personality, then the opcode's preparation and the ring's filters.
static noinline int io_init_req_checked(io_ring_ctx *ctx, io_request *req, const io_uring_sqe *sqe, unsigned *left)
{
    u8 sqe_flags = u8(req->flags);
    if (unlikely(req->opcode > OP_LAST)) {
        req->opcode = 0;
        return io_init_fail_req(req, -EINVAL);
    }
    u8 opcode = req->opcode;
    const io_opcode_def &def = io_opcode_defs[opcode];
    if ((def.flags & OPDEF_BIG_SQE) && !(ctx->flags & SETUP_BIG_SQE)) {
        // A 128-byte entry in a mixed ring takes the next slot too; it may not wrap.
        if (!(ctx->flags & SETUP_MIXED_SQE) || *left < 2 || ((ctx->sq_head_cache - 1) & (ctx->sq_entries - 1)) == ctx->sq_entries - 1)
            return io_init_fail_req(req, -EINVAL);
        ctx->sq_head_cache++;
        (*left)--;
        ctx->submit_batch.submit_nr--;
        current->io_uring->cached_refs++;
    }
    if (unlikely(sqe_flags & ~0x1du)) {
        if (sqe_flags & 0x80)
            return io_init_fail_req(req, -EINVAL);
        if (sqe_flags & SQE_BUFFER_SELECT) {
            if (!(def.flags & OPDEF_BUFFER_SELECT))
                return io_init_fail_req(req, -EOPNOTSUPP);
            req->buf_index = READ_ONCE(sqe->buf_index);
        }
        if (sqe_flags & SQE_SKIP_SUCCESS)
            io_ring_state_set(ctx, RING_DRAIN_REFUSED);
        if (sqe_flags & SQE_DRAIN) {
            if (io_ring_state(ctx, RING_DRAIN_REFUSED))
                return io_init_fail_req(req, -EOPNOTSUPP);
            io_ring_state_set(ctx, RING_DRAINING);
            if (io_request *head = ctx->submit_batch.link_head) {
                head->flags |= REQ_DRAIN | REQ_FORCE_ASYNC;
                io_ring_state_set(ctx, RING_DRAIN_AFTER_LINK);
            }
        }
    }
    if (unlikely(ctx->state & (RING_SQE_RESTRICTED | RING_DRAINING | RING_DRAIN_AFTER_LINK))) {
        if (io_ring_state(ctx, RING_SQE_RESTRICTED) && !io_check_restriction(ctx, opcode, sqe_flags))
            return io_init_fail_req(req, -EACCES);
        if (io_ring_state(ctx, RING_DRAINING))
            req->flags |= REQ_FORCE_ASYNC;
        if (io_ring_state(ctx, RING_DRAIN_AFTER_LINK) && !ctx->submit_batch.link_head) {
            io_ring_state_clear(ctx, RING_DRAIN_AFTER_LINK);
            io_ring_state_set(ctx, RING_DRAINING);
            req->flags |= REQ_DRAIN | REQ_FORCE_ASYNC;
        }
    }
    if (READ_ONCE(sqe->ioprio) && !(def.flags & OPDEF_IOPRIO))
        return io_init_fail_req(req, -EINVAL);
    if ((ctx->flags & SETUP_POLLED_COMPLETIONS) && !(def.flags & OPDEF_IOPOLL))
        return io_init_fail_req(req, -EINVAL);
    io_init_req_file(ctx, req, sqe, def);
    if (u16 personality = READ_ONCE(sqe->personality)) {
        auto *creds = static_cast<const cred *>(xa_load(&ctx->personality_table, personality));
        if (!creds)
            return io_init_fail_req(req, -EINVAL);
        req->creds = get_cred(creds);
        req->flags |= REQ_CREDS;
    }
    int ret = def.prep(req, sqe);
    if (ret)
        return ret;
    if (io_filter_set *filters = READ_ONCE(ctx->restrictions.bpf_filters))
        return __io_uring_run_bpf_filters(filters, req);
    return 0;
}

// An entry of a known opcode with only the common flags, on a ring with no restriction, drain
// or polled completions and without a priority it may not have or a personality passes every
// check of io_init_req_checked but the file's: that entry is prepared here with the same steps,
// any other takes the whole check.
static __always_inline int io_init_req(io_ring_ctx *ctx, io_request *req, const io_uring_sqe *sqe, unsigned *left)
{
    io_init_req_fields(ctx, req, sqe);
    u8 opcode = req->opcode;
    if (likely(opcode <= OP_LAST)) {
        const io_opcode_def &def = io_opcode_defs[opcode];
        u32 rare = (def.flags & OPDEF_BIG_SQE) | (u32(req->flags) & ~0x1du) |
                   (ctx->state & (RING_SQE_RESTRICTED | RING_DRAINING | RING_DRAIN_AFTER_LINK)) |
                   (ctx->flags & SETUP_POLLED_COMPLETIONS) | READ_ONCE(sqe->personality);
        if (likely(!rare && (!READ_ONCE(sqe->ioprio) || (def.flags & OPDEF_IOPRIO)))) {
            io_init_req_file(ctx, req, sqe, def);
            int ret = def.prep(req, sqe);
            if (ret)
                return ret;
            if (io_filter_set *filters = READ_ONCE(ctx->restrictions.bpf_filters))
                return __io_uring_run_bpf_filters(filters, req);
            return 0;
        }
    }
    return io_init_req_checked(ctx, req, sqe, left);
}

static int io_submit_fail_init(io_ring_ctx *ctx, io_request *req, int err)
{
    io_submit_batch *b = &ctx->submit_batch;
    req_fail_link_node(req, err);
    io_request *head = b->link_head;
    if (head && !(head->flags & REQ_FAIL))
        req_fail_link_node(head, -ECANCELED);
    if (req->flags & (REQ_LINK | REQ_HARD_LINK)) {
        if (head) {
            b->link_last->link = req;
            b->link_last = req;
        } else {
            b->link_head = b->link_last = req;
        }
        return 0;
    }
    if (head) {
        b->link_last->link = req;
        b->link_head = nullptr;
        req = head;
    }
    io_queue_sqe_fallback(req);
    return err;
}

static int io_submit_sqe(io_ring_ctx *ctx, io_request *req, const io_uring_sqe *sqe, unsigned *left)
{
    io_submit_batch *b = &ctx->submit_batch;
    int ret = io_init_req(ctx, req, sqe, left);
    if (unlikely(ret))
        return io_submit_fail_init(ctx, req, ret);
    if (b->link_head) {
        ret = io_req_sqe_copy(req, ISSUE_INLINE);
        if (ret)
            return io_submit_fail_init(ctx, req, ret);
        b->link_last->link = req;
        b->link_last = req;
        if (req->flags & (REQ_LINK | REQ_HARD_LINK))
            return 0;
        req = b->link_head;
        b->link_head = nullptr;
        if (req->flags & (REQ_FORCE_ASYNC | REQ_FAIL))
            goto fallback;
    } else if (unlikely(req->flags & (REQ_LINK | REQ_HARD_LINK))) {
        b->link_head = b->link_last = req;
        return 0;
    } else if (unlikely(req->flags & (REQ_FORCE_ASYNC | REQ_FAIL))) {
        goto fallback;
    }
    __io_queue_sqe(req, ISSUE_INLINE);
    return 0;
fallback:
    io_queue_sqe_fallback(req);
    return 0;
}

static __always_inline int __io_submit_sqes(io_ring_ctx *ctx, unsigned nr)
{
    io_submit_batch *b = &ctx->submit_batch;
    u32 entries;
    if (ctx->flags & SETUP_SQ_REWIND) {
        entries = ctx->sq_entries;
    } else {
        entries = READ_ONCE(ctx->ring_header->sq_tail) - ctx->sq_head_cache;
        if (entries > ctx->sq_entries)
            entries = ctx->sq_entries;
    }
    if (nr > entries)
        nr = entries;
    if (!nr)
        return 0;
    io_get_task_refs(int(nr));
    b->submit_nr = u16(nr);
    b->plug_wanted = nr > 2;
    b->plug_started = false;
    b->link_head = nullptr;
    unsigned left = nr;
    unsigned consumed = 0;
    const u32 mask = ctx->sq_entries - 1;
    const unsigned sqe_shift = (ctx->flags & SETUP_BIG_SQE) ? 1 : 0;
    do {
        if (!b->free_list && !__io_alloc_req_refill(ctx))
            break;
        io_request *req = b->free_list;
        u32 idx = ctx->sq_head_cache & mask;
        ctx->sq_head_cache++;
        if (!(ctx->flags & SETUP_NO_INDEX_ARRAY)) {
            idx = READ_ONCE(ctx->sq_index_array[idx]);
            if (unlikely(idx >= ctx->sq_entries)) {
                // The slot is used up, but it is not counted: its task reference goes back.
                WRITE_ONCE(ctx->ring_header->sq_dropped, READ_ONCE(ctx->ring_header->sq_dropped) + 1);
                break;
            }
        }
        b->free_list = req->comp_next;
        const auto *sqe = reinterpret_cast<const io_uring_sqe *>(static_cast<char *>(ctx->sqe_array) +
                                                                  (size_t(idx) << sqe_shift) * 64);
        unsigned before = left;
        int err = io_submit_sqe(ctx, req, sqe, &left);
        // A 128-byte entry in a mixed ring consumed one more slot.
        consumed += 1 + (before - left);
        left = left - 1;
        if (err && !(ctx->flags & SETUP_SUBMIT_ALL))
            break;
    } while (left);

    // Task references of entries not consumed go back to the cache.
    if (left) {
        current->io_uring->cached_refs += int(left);
        if (!consumed && !b->free_list) {
            // Nothing could be allocated at all.
        }
    }
    if (b->link_head) {
        io_request *head = b->link_head;
        b->link_head = nullptr;
        io_queue_sqe_fallback(head);
    }
    if (b->done_head || b->cq_flush_needed)
        io_submit_flush_inline(ctx);
    if (b->plug_started) {
        b->plug_started = false;
        blk_finish_plug(&b->plug);
    }
    if (ctx->flags & SETUP_SQ_REWIND)
        ctx->sq_head_cache = 0;
    else
        { smp_wmb(); WRITE_ONCE(*(&ctx->ring_header->sq_head), ctx->sq_head_cache); }
    if (!consumed && !b->free_list)
        return -EAGAIN;
    return int(consumed);
}

int io_submit_sqes(io_ring_ctx *ctx, unsigned nr) { return __io_submit_sqes(ctx, nr); }

// ---- Enter ----
// (Here, beside the submission, which it inlines.)

static int io_get_ext_arg(io_ring_ctx *ctx, u32 flags, const void *argp, size_t argsz, io_wait_args *args)
{
    args->min_wait_ns = 0;
    args->has_timeout = false;
    args->timeout_ns = 0;
    if (!(flags & ENTER_EXT_ARG)) {
        args->sigmask = argp;
        args->sigmask_size = argsz;
        return 0;
    }
    if (flags & ENTER_EXT_ARG_REG) {
        // argp is a byte offset into the registered wait records.
        if (argsz != sizeof(registered_wait))
            return -EINVAL;
        uintptr_t off = uintptr_t(argp);
        if (!ctx->cq_wait_arg || (off & 3) || off > ctx->cq_wait_size || ctx->cq_wait_size - off < sizeof(registered_wait))
            return -EFAULT;
        registered_wait w;
        memcpy(&w, static_cast<char *>(ctx->cq_wait_arg) + off, sizeof w);
        if (w.flags & ~REG_WAIT_TS)
            return -EINVAL;
        args->min_wait_ns = s64(w.min_wait) * 1000;
        args->sigmask = reinterpret_cast<const void *>(uintptr_t(w.signal_mask));
        args->sigmask_size = w.signal_mask_size;
        if (w.flags & REG_WAIT_TS) {
            if (w.timeout.tv_sec < 0 || w.timeout.tv_nsec < 0 || w.timeout.tv_nsec >= 1000000000)
                return -EINVAL;
            args->has_timeout = true;
            args->timeout_ns = w.timeout.tv_sec > 9223372035ll ? KTIME_MAX : w.timeout.tv_sec * 1000000000ll + w.timeout.tv_nsec;
        }
        return 0;
    }
    if (argsz != sizeof(wait_arg))
        return -EINVAL;
    wait_arg arg;
    if (copy_from_user(&arg, argp, sizeof arg))
        return -EFAULT;
    args->min_wait_ns = s64(arg.min_wait) * 1000;
    args->sigmask = reinterpret_cast<const void *>(uintptr_t(arg.signal_mask));
    args->sigmask_size = arg.signal_mask_size;
    if (arg.timeout) {
        ring_timespec ts;
        if (copy_from_user(&ts, reinterpret_cast<const void *>(uintptr_t(arg.timeout)), sizeof ts))
            return -EFAULT;
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000)
            return -EINVAL;
        args->has_timeout = true;
        args->timeout_ns = ts.tv_sec > 9223372035ll ? KTIME_MAX : ts.tv_sec * 1000000000ll + ts.tv_nsec;
    }
    return 0;
}

// The wait of a polled-completion ring, under ring_lock: completions are reaped by polling the
// requests' files, not waited for.
static int io_iopoll_check(io_ring_ctx *ctx, u32 min_complete)
{
    if (min_complete > ctx->cq_entries)
        min_complete = ctx->cq_entries;
    if ((ctx->flags & SETUP_DEFERRED_WORK) && ctx->submitter != current)
        return -EEXIST;
    io_cqring_overflow_flush_locked(ctx);
    if (test_bit(1, &ctx->cq_check))
        return -EBADR;
    if (io_cqring_events(ctx))
        return 0;
    while (true) {
        if (list_empty(&ctx->iopoll_list) || task_work_pending(current))
            (void)io_run_local_work_locked(ctx, 0);
        if (task_work_pending(current) || list_empty(&ctx->iopoll_list)) {
            mutex_unlock(&ctx->ring_lock);
            io_run_task_work();
            mutex_lock(&ctx->ring_lock);
        }
        if (list_empty(&ctx->iopoll_list))
            break;
        int ret = io_do_iopoll(ctx, !min_complete);
        if (ret < 0)
            return ret;
        if (task_sigpending(current))
            return -EINTR;
        if (need_resched() || io_cqring_events(ctx) >= min_complete)
            break;
    }
    return 0;
}

static long io_uring_enter(unsigned fd, u32 to_submit, u32 min_complete, u32 flags, const void *argp, size_t argsz)
{
    if (flags & ~0xffu)
        return -EINVAL;
    bool registered = flags & ENTER_REGISTERED_RING;
    // A descriptor is held as read(2) holds its file: borrowed without a reference while no
    // other task shares the descriptor table (nothing can close it meanwhile: a CLOSE request
    // refuses ring files, and the workers and the submission thread share the table), else
    // with one, dropped at the end.
    struct fd held = {0};
    file *f;
    if (registered) {
        f = io_uring_ctx_get_file(fd, true);
        if (IS_ERR(f))
            return PTR_ERR(f);
    } else {
        held = io_fdget(fd);
        f = fd_file(held);
        if (!f)
            return -EBADF;
        if (f->f_op != &io_uring_fops) {
            fdput(held);
            return -EOPNOTSUPP;
        }
    }
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    long ret = 0;
    if (ctx->flags & SETUP_START_DISABLED) {
        ret = -EBADFD;
        goto out;
    }
    if (READ_ONCE(ctx->loop_step)) {
        ret = io_run_loop(ctx);
        goto out;
    }
    if (ctx->flags & SETUP_SUBMIT_THREAD) {
        // The thread submits; enter only wakes it or waits for SQ space.
        if (unlikely(!ctx->sq_data || !READ_ONCE(ctx->sq_data->thread))) {
            ret = -EOWNERDEAD;
            goto out;
        }
        if (flags & ENTER_SQ_WAKEUP)
            wake_up(&ctx->sq_data->wait);
        if (flags & ENTER_SQ_WAIT)
            io_sqpoll_wait_sq(ctx);
        ret = to_submit;
    } else if (to_submit) {
        io_task_ctx *tctx = current->io_uring;
        if (!tctx || tctx->last_ring != ctx) {
            ret = __io_uring_add_tctx_node_from_submit(ctx);
            if (ret)
                goto out;
        }
        // The ring lock's uncontended take and release in this frame: the busiest path.
        mutex_lock_inline(&ctx->ring_lock);
        ret = __io_submit_sqes(ctx, to_submit);
        if (ret != long(to_submit)) {
            mutex_unlock_inline(&ctx->ring_lock);
            goto out;
        }
        if ((flags & ENTER_GETEVENTS) && (ctx->flags & SETUP_DEFERRED_WORK))
            (void)io_run_local_work_locked(ctx, int(min_complete));
        mutex_unlock_inline(&ctx->ring_lock);
    }
    if (flags & ENTER_GETEVENTS) {
        io_wait_args args;
        int ret2 = io_get_ext_arg(ctx, flags, argp, argsz, &args);
        if (!ret2) {
            if (ctx->state & RING_POLL_IN_ENTER) {
                if ((flags & ENTER_EXT_ARG_REG) && (flags & ENTER_EXT_ARG))
                    ret2 = -EINVAL;
                mutex_lock(&ctx->ring_lock);
                if (!ret2)
                    ret2 = io_iopoll_check(ctx, min_complete);
                mutex_unlock(&ctx->ring_lock);
            } else {
                ret2 = io_cqring_wait(ctx, int(min_complete), flags, &args);
            }
        }
        if (!ret) {
            ret = ret2;
            if (ret2 == -EBADR)
                clear_bit(1, &ctx->cq_check);
        }
    }
out:
    if (held.word & FDPUT_FPUT)
        fput_inline(fd_file(held));
    return ret;
}

long sys_io_uring_enter(const pt_regs *regs)
{
    return io_uring_enter(unsigned(regs->gpr[3]), u32(regs->gpr[4]), u32(regs->gpr[5]), u32(regs->gpr[6]),
                          reinterpret_cast<const void *>(regs->gpr[7]), size_t(regs->gpr[8]));
}

} // namespace vorel

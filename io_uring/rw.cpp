// The read and write requests: READV, WRITEV, READ_FIXED, WRITE_FIXED, READ, WRITE,
// READ_MULTISHOT, READV_FIXED and WRITEV_FIXED.  Each becomes a control block and an iterator;
// the first attempt never blocks, and its -EAGAIN leads to readiness polling (pollable files),
// a page-lock wait (buffered reads that can retry) or a worker.  Partial transfers are summed
// into one completion.
#include "rsrc.h"
#include "fsops.h"
#include "kbuf.h"
#include "rw.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/ioprio.h>
#include <vorel/ioprio_task.h>
#include <vorel/pagemap.h>
#include <vorel/percpu-refcount.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/uio.h>

namespace vorel {

namespace {

// The attribute record of protection information.
struct rw_attr_pi {
    u16 flags;
    u16 app_tag;
    u32 len;
    u64 addr;
    u64 seed;
    u64 rsvd;
};
static_assert(sizeof(rw_attr_pi) == 32);
constexpr u64 RW_ATTR_FLAG_PI = 0x1;

io_rw *rw_cmd(io_request *req) { return reinterpret_cast<io_rw *>(&req->cmd); }
io_request *kiocb_req(kiocb *k) { return reinterpret_cast<io_request *>(reinterpret_cast<char *>(k) - offsetof(io_request, cmd)); }

bool is_restart(long ret) { return ret == -512 || ret == -513 || ret == -514 || ret == -516; }

io_async_rw *io_rw_alloc_async(io_request *req)
{
    io_ring_ctx *ctx = req->ctx;
    io_async_rw *io = nullptr;
    io = static_cast<io_async_rw *>(io_alloc_cache_get(&ctx->rw_cache));
    if (io) {
        if (io->vec.iov)
            req->flags |= REQ_NEED_CLEANUP;
    } else {
        io = static_cast<io_async_rw *>(io_cache_alloc_new(&ctx->rw_cache, GFP_KERNEL));
        if (!io)
            return nullptr;
        io->vec.iov = nullptr;
        io->vec.nr = 0;
    }
    io->bytes_done = 0;
    io->meta = false;
    req->async_data = io;
    req->flags |= REQ_ASYNC_DATA;
    return io;
}

// In line in io_prep_rw, the preparation of every READ and WRITE; the other opcodes call
// __io_prep_rw.
__always_inline int io_prep_rw_common(io_request *req, const io_uring_sqe *sqe, int ddir)
{
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = io_rw_alloc_async(req);
    if (!io)
        return -ENOMEM;
    // Every request of the family gives its record back at the end.
    req->flags |= REQ_NEED_CLEANUP;
    rw->iocb.ki_pos = loff_t(READ_ONCE(sqe->off));
    req->buf_index = READ_ONCE(sqe->buf_index);
    io->buf_group = req->buf_index;
    u16 ioprio = READ_ONCE(sqe->ioprio);
    if (ioprio) {
        int ret = ioprio_check_cap(ioprio);
        if (ret)
            return ret;
        rw->iocb.ki_ioprio = ioprio;
    } else {
        rw->iocb.ki_ioprio = u16(task_ioprio_inline(current));
    }
    rw->iocb.ki_flags = 0;
    rw->iocb.ki_write_stream = u8(READ_ONCE(sqe->file_index));
    rw->iocb.private_data = nullptr;
    rw->iocb.ki_waitq = nullptr;
    rw->iocb.ki_complete = (req->ctx->flags & SETUP_POLLED_COMPLETIONS) ? io_complete_rw_iopoll : io_complete_rw;
    rw->addr = READ_ONCE(sqe->addr);
    rw->len = READ_ONCE(sqe->len);
    rw->flags = READ_ONCE(sqe->rw_flags);
    u64 attr_type_mask = READ_ONCE(sqe->pad);
    if (attr_type_mask) {
        if (attr_type_mask != RW_ATTR_FLAG_PI)
            return -EINVAL;
        rw_attr_pi pi;
        u64 attr_ptr = READ_ONCE(sqe->addr3);
        if (copy_from_user(&pi, reinterpret_cast<const void *>(uintptr_t(attr_ptr)), sizeof pi))
            return -EFAULT;
        if (pi.rsvd)
            return -EINVAL;
        // The metadata buffer is checked when the file is set up: no file here carries it.
        io->meta = true;
        req->flags |= REQ_HAS_META;
    }
    return 0;
}

int __io_prep_rw(io_request *req, const io_uring_sqe *sqe, int ddir) { return io_prep_rw_common(req, sqe, ddir); }

__always_inline int io_prep_rw(io_request *req, const io_uring_sqe *sqe, int ddir)
{
    int ret = io_prep_rw_common(req, sqe, ddir);
    if (ret)
        return ret;
    if (req->flags & REQ_BUFFER_SELECT)
        return 0;
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    ret = import_ubuf(ddir, reinterpret_cast<void *>(uintptr_t(rw->addr)), rw->len, &io->iter);
    if (ret)
        return ret;
    if (uintptr_t(rw->addr) != rw->addr)
        return -EFAULT;
    iov_iter_save_state(&io->iter, &io->iter_state);
    return 0;
}

int io_import_vec(int ddir, io_request *req, io_async_rw *io, const iovec *uvec, unsigned nr)
{
    iovec *iov = &io->fast_iov;
    unsigned fast = 1;
    if (io->vec.iov) {
        iov = io->vec.iov;
        fast = io->vec.nr;
    }
    long ret = __import_iovec(ddir, uvec, nr, fast, &iov, &io->iter, false);
    if (ret < 0)
        return int(ret);
    if (iov) {
        // A new array: it replaces the cached one.
        req->flags |= REQ_NEED_CLEANUP;
        if (iov != io->vec.iov) {
            io_vec_free(&io->vec);
            io->vec.iov = iov;
            io->vec.nr = nr;
        }
    }
    return 0;
}

int io_prep_rwv(io_request *req, const io_uring_sqe *sqe, int ddir)
{
    int ret = __io_prep_rw(req, sqe, ddir);
    if (ret)
        return ret;
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    const auto *uvec = reinterpret_cast<const iovec *>(uintptr_t(rw->addr));
    if (uintptr_t(rw->addr) != rw->addr)
        return -EFAULT;
    if (req->flags & REQ_BUFFER_SELECT) {
        // One vector, whose length bounds the buffer that is picked.
        if (rw->len != 1)
            return -EINVAL;
        iovec iov;
        if (copy_from_user(&iov, uvec, sizeof iov))
            return -EFAULT;
        rw->len = u32(iov.iov_len);
        return 0;
    }
    ret = io_import_vec(ddir, req, io, uvec, rw->len);
    if (ret)
        return ret;
    iov_iter_save_state(&io->iter, &io->iter_state);
    return 0;
}

// Picks a provided buffer of the request's group at issue, bounded by the request's length.
int io_rw_select_buffer(io_request *req, int ddir, unsigned issue_flags)
{
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    size_t len = rw->len;
    u64 addr;
    if (!io_buffer_select(req, &len, io->buf_group, &addr, nullptr, issue_flags))
        return -ENOBUFS;
    // The request's own length stays: a recycled selection is bounded by it again.
    if (uintptr_t(addr) != addr)
        return -EFAULT;
    int ret = import_ubuf(ddir, reinterpret_cast<void *>(uintptr_t(addr)), len, &io->iter);
    if (ret)
        return ret;
    iov_iter_save_state(&io->iter, &io->iter_state);
    return 0;
}

noinline int __io_rw_import_at_issue(io_request *req, int ddir, unsigned issue_flags)
{
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    if (req->flags & REQ_IMPORT_AT_ISSUE) {
        int ret = io_import_reg_vec(ddir, &io->iter, req, &io->vec, rw->len, issue_flags);
        if (ret)
            return ret;
        req->flags &= ~REQ_IMPORT_AT_ISSUE;
        iov_iter_save_state(&io->iter, &io->iter_state);
        return 0;
    }
    if ((req->flags & REQ_BUFFER_SELECT) && !(req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING)))
        return io_rw_select_buffer(req, ddir, issue_flags);
    return 0;
}

// The buffer imported when the request defers its import to the issue (a registered vector) or
// selects its buffer then; most requests do neither and pass the one test in line.
__always_inline int io_rw_import_at_issue(io_request *req, int ddir, unsigned issue_flags)
{
    if (likely(!(req->flags & (REQ_IMPORT_AT_ISSUE | REQ_BUFFER_SELECT))))
        return 0;
    return __io_rw_import_at_issue(req, ddir, issue_flags);
}

bool io_file_can_poll(io_request *req)
{
    if (req->flags & REQ_CAN_POLL)
        return true;
    if (req->file->f_op->poll) {
        req->flags |= REQ_CAN_POLL;
        return true;
    }
    return false;
}

// io_file_supports_nowait's poll of a file that can be polled: ready right now for mask.
noinline bool io_file_ready_now(io_request *req, u32 mask)
{
    req->flags |= REQ_CAN_POLL;
    poll_table pt = {nullptr, mask};
    return vfs_poll(req->file, &pt) & mask;
}

// A non-blocking attempt is possible: the file says so, or it is ready right now.  In line in
// the engines' first steps, so that a file that can do neither is refused before the poll's
// frame (or the read's) is built.
__always_inline bool io_file_supports_nowait(io_request *req, u32 mask)
{
    if (req->flags & REQ_SUPPORT_NOWAIT)
        return true;
    if (!(req->flags & REQ_CAN_POLL) && !req->file->f_op->poll)
        return false;
    return io_file_ready_now(req, mask);
}

// In line in the read and write engines' first steps, which run it for every attempt.
__always_inline int io_rw_init_file(io_request *req, fmode_t mode, int rw_type)
{
    io_rw *rw = rw_cmd(req);
    kiocb *k = &rw->iocb;
    file *f = req->file;
    io_ring_ctx *ctx = req->ctx;
    if (!(f->f_mode & mode))
        return -EBADF;
    if (!(req->flags & REQ_FIXED_FILE)) {
        if (S_ISREG(f->f_inode->i_mode))
            req->flags |= REQ_ISREG;
        if ((f->f_flags & O_NONBLOCK) || (f->f_mode & FMODE_NOWAIT))
            req->flags |= REQ_SUPPORT_NOWAIT;
    }
    k->ki_filp = f;
    k->ki_flags |= int(f->f_iocb_flags);
    // Requests without per-I/O flags (most) leave the control block's flags as they are.
    if (rw->flags) {
        int ret = kiocb_set_rw_flags(k, int(rw->flags), rw_type);
        if (ret)
            return ret;
    }
    k->ki_flags |= IOCB_AIO_RW;
    // A no-wait request is never retried from a worker.
    if ((k->ki_flags & IOCB_NOWAIT) || ((f->f_flags & O_NONBLOCK) && !(req->flags & REQ_SUPPORT_NOWAIT)))
        req->flags |= REQ_NOWAIT;
    if (ctx->flags & SETUP_POLLED_COMPLETIONS) {
        if (!(k->ki_flags & IOCB_DIRECT) || !f->f_op->iopoll)
            return -EOPNOTSUPP;
        k->private_data = nullptr;
        k->ki_flags |= IOCB_POLLED;
        req->flags |= REQ_IOPOLL;
        req->iopoll_completed = 0;
        req->flags &= ~REQ_POLL_SLEPT;
    } else if (k->ki_flags & IOCB_POLLED) {
        return -EINVAL;
    }
    // No file of this system carries the metadata mode.
    if (req->flags & REQ_HAS_META)
        return -EINVAL;
    return 0;
}

__always_inline loff_t *io_kiocb_update_pos(io_request *req)
{
    io_rw *rw = rw_cmd(req);
    if (rw->iocb.ki_pos != -1)
        return &rw->iocb.ki_pos;
    if (!(req->file->f_mode & FMODE_STREAM)) {
        req->flags |= REQ_FILE_POS;
        rw->iocb.ki_pos = req->file->f_pos;
        return &rw->iocb.ki_pos;
    }
    rw->iocb.ki_pos = 0;
    return nullptr;
}

// Files with only the plain read and write methods: one call per segment.
ssize_t loop_rw_iter(int ddir, io_rw *rw, iov_iter *iter)
{
    kiocb *k = &rw->iocb;
    file *f = k->ki_filp;
    if (k->ki_flags & IOCB_POLLED)
        return -EOPNOTSUPP;
    if ((k->ki_flags & IOCB_NOWAIT) && !(f->f_flags & O_NONBLOCK))
        return -EAGAIN;
    bool reg_buf = iov_iter_is_bvec(iter);
    if (reg_buf) {
        io_request *req = kiocb_req(k);
        io_rsrc_node *node = static_cast<io_rsrc_node *>(req->buf_node);
        if (node && node->buf->is_kbuf)
            return -EFAULT;
    }
    loff_t *ppos = (f->f_mode & FMODE_STREAM) ? nullptr : &k->ki_pos;
    ssize_t ret = 0;
    while (iov_iter_count(iter)) {
        char *addr;
        size_t len;
        if (iter_is_ubuf(iter)) {
            addr = static_cast<char *>(iter->ubuf) + iter->seg_offset;
            len = iov_iter_count(iter);
        } else if (reg_buf) {
            // The registered buffer is the program's own memory: its address and length.
            addr = reinterpret_cast<char *>(uintptr_t(rw->addr));
            len = rw->len;
            if (len > iov_iter_count(iter))
                len = iov_iter_count(iter);
        } else {
            const iovec *iov = iter->iov;
            addr = static_cast<char *>(iov->iov_base) + iter->seg_offset;
            len = iov->iov_len - iter->seg_offset;
            if (len > iov_iter_count(iter))
                len = iov_iter_count(iter);
        }
        ssize_t nr = ddir == READ ? f->f_op->read(f, addr, len, ppos) : f->f_op->write(f, addr, len, ppos);
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        iov_iter_advance(iter, size_t(nr));
        if (reg_buf) {
            rw->addr += u64(nr);
            rw->len -= u32(nr);
            if (!rw->len)
                break;
        }
        if (size_t(nr) != len)
            break;
    }
    return ret;
}

__always_inline ssize_t io_iter_do_read(io_rw *rw, iov_iter *iter)
{
    file *f = rw->iocb.ki_filp;
    if (f->f_op->read_iter)
        return f->f_op->read_iter(&rw->iocb, iter);
    if (f->f_op->read)
        return loop_rw_iter(READ, rw, iter);
    return -EINVAL;
}

bool io_rw_should_reissue(io_request *req)
{
    umode_t mode = req->file->f_inode->i_mode;
    if (!S_ISBLK(mode) && !S_ISREG(mode))
        return false;
    if ((req->flags & REQ_NOWAIT) || (io_wq_current_is_worker() && !(req->flags & REQ_IOPOLL)))
        return false;
    // The ring is being torn down.
    if (READ_ONCE(req->ctx->refs.percpu_count_ptr) & __PERCPU_REF_DEAD)
        return false;
    return true;
}

void io_req_end_write(io_request *req)
{
    if (rw_cmd(req)->iocb.ki_flags & IOCB_WRITE) {
        rw_cmd(req)->iocb.ki_flags &= ~IOCB_WRITE;
        file_end_write(req->file);
    }
}

__always_inline void io_req_io_end(io_request *req)
{
    io_rw *rw = rw_cmd(req);
    if (rw->iocb.ki_flags & IOCB_WRITE) {
        io_req_end_write(req);
        fsnotify_modify(req->file);
    } else {
        fsnotify_access(req->file);
    }
}

__always_inline bool __io_complete_rw_common(io_request *req, long res)
{
    if (res == req->cqe.res)
        return false;
    if ((res == -EOPNOTSUPP || res == -EAGAIN) && io_rw_should_reissue(req)) {
        // The core issues it again, from the state before this attempt.
        io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
        iov_iter_restore(&io->iter, &io->iter_state);
        req->flags |= REQ_REISSUE | REQ_NO_RECYCLE;
        return true;
    }
    req_set_fail(req);
    req->cqe.res = s32(res);
    return false;
}

s32 io_fixup_rw_res(io_request *req, long res)
{
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    if (io && io->bytes_done) {
        if (res < 0)
            res = io->bytes_done;
        else
            res += io->bytes_done;
    }
    return s32(res);
}

void io_req_rw_complete(io_request *req, bool cancel)
{
    if (req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING))
        req->cqe.cflags = io_put_kbuf(req, req->cqe.res, 0);
    io_req_io_end(req);
    io_req_task_complete(req, cancel);
}

__always_inline int kiocb_done(io_request *req, ssize_t ret, unsigned issue_flags)
{
    io_rw *rw = rw_cmd(req);
    s32 final_ret = io_fixup_rw_res(req, ret);
    if (ret >= 0 && (req->flags & REQ_FILE_POS))
        req->file->f_pos = rw->iocb.ki_pos;
    if (ret >= 0 && !(req->ctx->flags & SETUP_POLLED_COMPLETIONS)) {
        __io_complete_rw_common(req, ret);
        io_req_io_end(req);
        req->cqe.res = final_ret;
        req->cqe.cflags = io_put_kbuf(req, final_ret, issue_flags);
        return 0;
    }
    if (ret == IOU_ISSUE_SKIP_COMPLETE)
        return IOU_ISSUE_SKIP_COMPLETE;
    if (is_restart(ret))
        ret = -EINTR;
    if (req->flags & REQ_IOPOLL)
        io_complete_rw_iopoll(&rw->iocb, ret);
    else
        io_complete_rw(&rw->iocb, ret);
    return IOU_ISSUE_SKIP_COMPLETE;
}

// The page-lock wake-up of a buffered read waiting to retry: the read is started again from task work.
int io_async_buf_func(wait_queue_entry *wait, unsigned mode, int sync, void *arg)
{
    (void)mode;
    (void)sync;
    auto *wpq = reinterpret_cast<folio_waiter *>(reinterpret_cast<char *>(wait) - offsetof(folio_waiter, wait));
    auto *key = static_cast<folio_wait_key *>(arg);
    if (key->f != wpq->f || key->bit_nr != wpq->bit_nr)
        return 0;
    auto *req = static_cast<io_request *>(wait->private_);
    rw_cmd(req)->iocb.ki_flags &= ~IOCB_WAITQ;
    list_del_init(&wait->entry);
    io_req_task_queue(req);
    return 1;
}

// Whether the read can wait for a page lock instead of going to a worker: arms the wait.
bool io_rw_should_retry(io_request *req)
{
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    kiocb *k = &rw_cmd(req)->iocb;
    if ((req->flags & (REQ_NOWAIT | REQ_HAS_META)) || (k->ki_flags & (IOCB_DIRECT | IOCB_POLLED)))
        return false;
    if (io_file_can_poll(req))
        return false;
    if (!(req->file->f_op->fop_flags & FOP_BUFFER_RASYNC))
        return false;
    io->wpq.f = nullptr;
    io->wpq.bit_nr = 0;
    io->wpq.wait.func = io_async_buf_func;
    io->wpq.wait.private_ = req;
    io->wpq.wait.flags = 0;
    INIT_LIST_HEAD(&io->wpq.wait.entry);
    k->ki_flags |= IOCB_WAITQ;
    k->ki_flags &= ~IOCB_NOWAIT;
    k->ki_waitq = &io->wpq;
    return true;
}

// A partial read, r bytes so far (of a non-blocking attempt, or none of a polled request's
// -EAGAIN): it goes on from where it stopped, through page-lock waits where the file allows
// them, else from a worker.
noinline int io_read_partial(io_request *req, ssize_t r)
{
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    kiocb *k = &rw->iocb;
    iov_iter_restore(&io->iter, &io->iter_state);
    do {
        iov_iter_advance(&io->iter, size_t(r));
        if (!iov_iter_count(&io->iter))
            break;
        io->bytes_done += u32(r);
        iov_iter_save_state(&io->iter, &io->iter_state);
        if (!io_rw_should_retry(req)) {
            k->ki_flags &= ~IOCB_WAITQ;
            return -EAGAIN;
        }
        req->cqe.res = s32(iov_iter_count(&io->iter));
        r = io_iter_do_read(rw, &io->iter);
        if (r == IOU_ISSUE_SKIP_COMPLETE)
            return IOU_ISSUE_SKIP_COMPLETE;
        k->ki_flags &= ~IOCB_WAITQ;
        iov_iter_restore(&io->iter, &io->iter_state);
    } while (r > 0);
    return int(r);
}

// The read from the position's update on, after __io_read's first steps: its own frame, which
// a non-blocking attempt that a file refuses at once never builds.
noinline int io_read_issue(io_request *req, unsigned issue_flags)
{
    bool force_nonblock = issue_flags & ISSUE_NONBLOCK;
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    loff_t *ppos = io_kiocb_update_pos(req);
    int ret = rw_verify_area(READ, req->file, ppos, size_t(req->cqe.res));
    if (ret)
        return ret;
    ssize_t r = io_iter_do_read(rw, &io->iter);
    if (r == -EOPNOTSUPP && force_nonblock)
        r = -EAGAIN;
    if (r == -EAGAIN) {
        // A pollable file: the core waits for readiness.
        if (io_file_can_poll(req))
            return -EAGAIN;
        if (!force_nonblock && !(req->flags & REQ_IOPOLL))
            return int(r);
        if (req->flags & REQ_NOWAIT)
            return int(r);
        r = 0;
    } else if (r == IOU_ISSUE_SKIP_COMPLETE) {
        return IOU_ISSUE_SKIP_COMPLETE;
    } else if (r == req->cqe.res || r <= 0 || !force_nonblock || (req->flags & REQ_NOWAIT) ||
               (!S_ISREG(req->file->f_inode->i_mode) && !S_ISBLK(req->file->f_inode->i_mode)) ||
               (issue_flags & ISSUE_MULTISHOT)) {
        return int(r);
    }
    return io_read_partial(req, r);
}

// The read engine's first steps in line in its callers: the buffer imported when the request
// defers its import to this point, the file set up, the expected count, and the non-blocking
// attempt's check, which a file that neither declares non-blocking reads nor can be polled
// fails at once.
__always_inline int __io_read(io_request *req, unsigned issue_flags)
{
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    kiocb *k = &rw->iocb;
    int ret;
    ret = io_rw_import_at_issue(req, READ, issue_flags);
    if (ret)
        return ret;
    ret = io_rw_init_file(req, FMODE_READ, READ);
    if (ret)
        return ret;
    req->cqe.res = s32(iov_iter_count(&io->iter));
    if (issue_flags & ISSUE_NONBLOCK) {
        if (!io_file_supports_nowait(req, POLLIN))
            return -EAGAIN;
        k->ki_flags |= IOCB_NOWAIT;
    } else {
        k->ki_flags &= ~IOCB_NOWAIT;
    }
    return io_read_issue(req, issue_flags);
}

} // namespace

// ---- Completion callbacks ----

void io_complete_rw(kiocb *k, long res)
{
    io_request *req = kiocb_req(k);
    __io_complete_rw_common(req, res);
    req->cqe.res = io_fixup_rw_res(req, res);
    req->cqe.cflags = 0;
    req->io_task_work.func = io_req_rw_complete;
    // The buffer flags are taken in the task (under the ring lock there).
    __io_req_task_work_add(req, TW_LAZY_WAKE);
}

void io_complete_rw_iopoll(kiocb *k, long res)
{
    io_request *req = kiocb_req(k);
    if (k->ki_flags & IOCB_WRITE)
        io_req_end_write(req);
    if (res != req->cqe.res) {
        if (res == -EAGAIN && io_rw_should_reissue(req))
            req->flags |= REQ_REISSUE | REQ_NO_RECYCLE;
        else
            req->cqe.res = s32(res);
    }
    __atomic_store_n(&req->iopoll_completed, 1, __ATOMIC_RELEASE);
}

// ---- Prepare ----

int io_prep_read(io_request *req, const io_uring_sqe *sqe) { return io_prep_rw(req, sqe, READ); }
int io_prep_write(io_request *req, const io_uring_sqe *sqe) { return io_prep_rw(req, sqe, WRITE); }
int io_prep_readv(io_request *req, const io_uring_sqe *sqe) { return io_prep_rwv(req, sqe, READ); }
int io_prep_writev(io_request *req, const io_uring_sqe *sqe) { return io_prep_rwv(req, sqe, WRITE); }
int io_prep_read_fixed(io_request *req, const io_uring_sqe *sqe) { return __io_prep_rw(req, sqe, READ); }
int io_prep_write_fixed(io_request *req, const io_uring_sqe *sqe) { return __io_prep_rw(req, sqe, WRITE); }

static int io_rw_prep_reg_vec(io_request *req, const io_uring_sqe *sqe, int ddir)
{
    int ret = __io_prep_rw(req, sqe, ddir);
    if (ret)
        return ret;
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    if (uintptr_t(rw->addr) != rw->addr)
        return -EFAULT;
    return io_prep_reg_iovec(req, &io->vec, reinterpret_cast<const iovec *>(uintptr_t(rw->addr)), rw->len);
}

int io_prep_readv_fixed(io_request *req, const io_uring_sqe *sqe) { return io_rw_prep_reg_vec(req, sqe, READ); }
int io_prep_writev_fixed(io_request *req, const io_uring_sqe *sqe) { return io_rw_prep_reg_vec(req, sqe, WRITE); }

int io_read_mshot_prep(io_request *req, const io_uring_sqe *sqe)
{
    if (!(req->flags & REQ_BUFFER_SELECT))
        return -EINVAL;
    int ret = __io_prep_rw(req, sqe, READ);
    if (ret)
        return ret;
    io_rw *rw = rw_cmd(req);
    if (rw->addr || rw->len)
        return -EINVAL;
    req->flags |= REQ_APOLL_MULTISHOT;
    return 0;
}

// ---- Starting reads and writes ----

int io_read(io_request *req, unsigned issue_flags)
{
    int ret = __io_read(req, issue_flags);
    if (ret >= 0)
        return kiocb_done(req, ret, issue_flags);
    // An unused provided buffer goes back to its group (-EAGAIN selects again on the retry).
    if (ret != IOU_ISSUE_SKIP_COMPLETE && (req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING)))
        io_kbuf_recycle(req, issue_flags);
    if (is_restart(ret))
        ret = -EINTR;
    return ret;
}

int io_read_mshot(io_request *req, unsigned issue_flags)
{
    if (!io_file_can_poll(req))
        return -EBADFD;
    io_rw *rw = rw_cmd(req);
    // Synchronous: a multishot read is never completed later by the file.
    rw->iocb.ki_complete = nullptr;
    int ret = __io_read(req, issue_flags);
    if (ret == -EAGAIN) {
        // Nothing to read: the buffer goes back and poll waits again.  A ring buffer's length
        // limited this attempt only; the next buffer's own length applies.
        bool ring = req->flags & REQ_BUFFER_RING;
        if (req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING))
            io_kbuf_recycle(req, issue_flags);
        if (ring && !(req->flags & REQ_BUFFER_RING))
            rw->len = 0;
        return -EAGAIN;
    }
    if (is_restart(ret))
        ret = -EINTR;
    u32 cflags = 0;
    if (ret <= 0) {
        if (req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING))
            io_kbuf_recycle(req, issue_flags);
        if (ret < 0)
            req_set_fail(req);
    } else if (!(req->flags & REQ_APOLL_MULTISHOT)) {
        cflags = io_put_kbuf(req, ret, issue_flags);
    } else {
        // One completion per read, the request staying armed: the buffer is released with it,
        // and the next read takes a new one at its own length.
        cflags = io_put_kbuf(req, ret, issue_flags);
        rw->len = 0;
        if (io_req_post_cqe(req, ret, cflags | CQE_MORE)) {
            // From a poll wake-up the file may still hold data that no new wake-up will
            // announce: one more reference makes the poll loop look again at once.
            if (issue_flags & ISSUE_MULTISHOT)
                atomic_inc(&req->poll_refs);
            return -EAGAIN;
        }
        // The CQ is full: multishot ends, this read's result is the request's completion.
    }
    req->cqe.res = ret;
    req->cqe.cflags = cflags;
    return 0;
}

int io_write(io_request *req, unsigned issue_flags)
{
    bool force_nonblock = issue_flags & ISSUE_NONBLOCK;
    io_rw *rw = rw_cmd(req);
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    kiocb *k = &rw->iocb;
    int ret = io_rw_import_at_issue(req, WRITE, issue_flags);
    if (ret)
        return ret;
    ret = io_rw_init_file(req, FMODE_WRITE, WRITE);
    if (ret)
        return ret;
    req->cqe.res = s32(iov_iter_count(&io->iter));
    if (force_nonblock) {
        bool ok = io_file_supports_nowait(req, POLLOUT);
        // A regular file must also take buffered writes without blocking (or be direct).
        if (ok && (req->flags & REQ_ISREG) && !(k->ki_flags & IOCB_DIRECT) &&
            !(req->file->f_op->fop_flags & FOP_BUFFER_WASYNC))
            ok = false;
        if (!ok) {
            iov_iter_restore(&io->iter, &io->iter_state);
            return -EAGAIN;
        }
        k->ki_flags |= IOCB_NOWAIT;
    } else {
        k->ki_flags &= ~IOCB_NOWAIT;
    }
    loff_t *ppos = io_kiocb_update_pos(req);
    ret = rw_verify_area(WRITE, req->file, ppos, size_t(req->cqe.res));
    if (ret)
        return ret;
    if (S_ISREG(req->file->f_inode->i_mode)) {
        super_block *sb = req->file->f_inode->i_sb;
        if (k->ki_flags & IOCB_NOWAIT) {
            if (!sb_start_write_trylock(sb))
                return -EAGAIN;
        } else {
            sb_start_write(sb);
        }
    }
    k->ki_flags |= IOCB_WRITE;
    ssize_t r;
    if (req->file->f_op->write_iter)
        r = req->file->f_op->write_iter(k, &io->iter);
    else if (req->file->f_op->write)
        r = loop_rw_iter(WRITE, rw, &io->iter);
    else
        r = -EINVAL;
    if (r == -EOPNOTSUPP && (k->ki_flags & IOCB_NOWAIT))
        r = -EAGAIN;
    if (r == -EAGAIN && (req->flags & REQ_NOWAIT)) {
        // Final: a no-wait request is not retried.
    } else if (r == -EAGAIN && (force_nonblock || (req->flags & REQ_IOPOLL))) {
        iov_iter_restore(&io->iter, &io->iter_state);
        io_req_end_write(req);
        return -EAGAIN;
    } else if (r >= 0 && r != req->cqe.res && (req->flags & REQ_ISREG || S_ISBLK(req->file->f_inode->i_mode))) {
        // A short write: the rest goes from a worker, and both parts make one completion.
        iov_iter_save_state(&io->iter, &io->iter_state);
        io->bytes_done += u32(r);
        io_req_end_write(req);
        return -EAGAIN;
    }
    if (r >= 0)
        return kiocb_done(req, r, issue_flags);
    io_req_end_write(req);
    if (is_restart(r))
        r = -EINTR;
    return int(r);
}

int io_read_fixed(io_request *req, unsigned issue_flags)
{
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    if (!io->bytes_done) {
        io_rw *rw = rw_cmd(req);
        int ret = io_import_reg_buf(req, &io->iter, rw->addr, rw->len, READ, issue_flags);
        if (ret)
            return ret;
        iov_iter_save_state(&io->iter, &io->iter_state);
    }
    return io_read(req, issue_flags);
}

int io_write_fixed(io_request *req, unsigned issue_flags)
{
    io_async_rw *io = static_cast<io_async_rw *>(req->async_data);
    if (!io->bytes_done) {
        io_rw *rw = rw_cmd(req);
        int ret = io_import_reg_buf(req, &io->iter, rw->addr, rw->len, WRITE, issue_flags);
        if (ret)
            return ret;
        iov_iter_save_state(&io->iter, &io->iter_state);
    }
    return io_write(req, issue_flags);
}

// ---- Failure, cleanup, caches ----

void io_rw_fail(io_request *req)
{
    req->cqe.res = io_fixup_rw_res(req, req->cqe.res);
}

void io_readv_writev_cleanup(io_request *req)
{
    auto *io = static_cast<io_async_rw *>(req->async_data);
    if (!io || (req->flags & REQ_REISSUE))
        return;
    // Large vector arrays are not kept; the record goes back to the ring's cache.
    if (io->vec.nr > 256)
        io_vec_free(&io->vec);
    if (io_alloc_cache_put(&req->ctx->rw_cache, io)) {
        req->async_data = nullptr;
        req->flags &= ~REQ_ASYNC_DATA;
        return;
    }
    io_vec_free(&io->vec);
}

void io_rw_cache_free(void *entry)
{
    auto *io = static_cast<io_async_rw *>(entry);
    io_vec_free(&io->vec);
    kfree(io);
}

int io_do_iopoll(io_ring_ctx *ctx, bool force_nonspin)
{
    unsigned poll_flags = force_nonspin ? 1 : 0;
    int nr = 0;
    for (auto *req : list_entries_safe(&ctx->iopoll_list, &io_request::iopoll_entry)) {
        if (__atomic_load_n(&req->iopoll_completed, __ATOMIC_ACQUIRE))
            break;
        int ret;
        if (req->opcode == 46 || req->opcode == 64) {
            ret = io_uring_cmd_iopoll(req, poll_flags);
        } else {
            kiocb *k = &rw_cmd(req)->iocb;
            ret = req->file->f_op->iopoll(k, nullptr, poll_flags);
        }
        if (ret < 0)
            return ret;
        if (ret)
            poll_flags |= 1;
        if (__atomic_load_n(&req->iopoll_completed, __ATOMIC_ACQUIRE))
            break;
    }
    for (auto *req : list_entries_safe(&ctx->iopoll_list, &io_request::iopoll_entry)) {
        if (!__atomic_load_n(&req->iopoll_completed, __ATOMIC_ACQUIRE))
            break;
        list_del_init(&req->iopoll_entry);
        if (req->opcode != 46 && req->opcode != 64)
            req->cqe.res = io_fixup_rw_res(req, req->cqe.res);
        io_req_complete_defer(req);
        nr++;
    }
    if (nr)
        io_submit_flush_completions(ctx);
    return nr;
}

} // namespace vorel

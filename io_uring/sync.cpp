// FSYNC, SYNC_FILE_RANGE and FALLOCATE on the request's file, in a worker.
#include "fsops.h"

#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>

namespace vorel {

namespace {

// Carries out three file operations that may block: flushing a file, flushing a byte range and
// changing allocated space. Each prepare checks the unused entry fields, stores its arguments in
// one shared command record and forces async; the matching issue function reads that record, calls
// the file layer and posts the result.
constexpr u32 IORING_FSYNC_DATASYNC = 0x1;

struct io_sync {
    file *f;
    loff_t len;
    loff_t off;
    int flags;
    int mode;
};
// sync_cmd overlays this struct on req->cmd, so a larger one would write past the command area.
static_assert(sizeof(io_sync) <= sizeof(io_cmd_data));

io_sync *sync_cmd(io_request *req) { return reinterpret_cast<io_sync *>(&req->cmd); }

} // namespace

int io_fsync_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_sync *s = sync_cmd(req);
    if (READ_ONCE(sqe->addr) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    s->flags = int(READ_ONCE(sqe->rw_flags));
    // An unknown bit fails at prepare, before any flushing starts.
    if (u32(s->flags) & ~IORING_FSYNC_DATASYNC)
        return -EINVAL;
    s->off = loff_t(READ_ONCE(sqe->off));
    if (s->off < 0)
        return -EINVAL;
    s->len = READ_ONCE(sqe->len);
    req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_fsync(io_request *req, unsigned issue_flags)
{
    io_sync *s = sync_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    // A length of 0 (or a range past the largest offset) reaches the end of the file.
    loff_t end = s->off + s->len;
    // Offset 0 with length 0 gives end 0, which becomes the largest offset; offset 4096 with
    // length 8192 gives 12288 and is kept.
    if (end <= 0 || s->off + s->len < s->off)
        end = 0x7fffffffffffffffLL;
    int ret = vfs_fsync_range(req->file, s->off, end, s->flags & IORING_FSYNC_DATASYNC);
    return io_req_result(req, ret);
}

int io_sfr_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_sync *s = sync_cmd(req);
    if (READ_ONCE(sqe->addr) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    s->off = loff_t(READ_ONCE(sqe->off));
    s->len = READ_ONCE(sqe->len);
    s->flags = int(READ_ONCE(sqe->rw_flags));
    req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_sync_file_range(io_request *req, unsigned issue_flags)
{
    io_sync *s = sync_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    int ret = sync_file_range(req->file, s->off, s->len, unsigned(s->flags));
    return io_req_result(req, ret);
}

int io_fallocate_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_sync *s = sync_cmd(req);
    if (READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    s->off = loff_t(READ_ONCE(sqe->off));
    // The entry's fields change roles here: addr carries the length and len carries the mode,
    // which is why addr is not required to be zero as in the other two prepares.
    s->len = loff_t(READ_ONCE(sqe->addr));
    s->mode = int(READ_ONCE(sqe->len));
    req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_fallocate(io_request *req, unsigned issue_flags)
{
    io_sync *s = sync_cmd(req);
    WARN_ON_ONCE(issue_flags & ISSUE_NONBLOCK);
    int ret = vfs_fallocate(req->file, s->mode, s->off, s->len);
    // Watchers hear of a modification only when the allocation succeeded.
    if (ret >= 0)
        fsnotify_modify(req->file);
    return io_req_result(req, ret);
}

} // namespace vorel

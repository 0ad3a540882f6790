// OPENAT, OPENAT2, CLOSE, FIXED_FD_INSTALL and PIPE: descriptors and fixed-table slots made and
// removed by requests.  Names are taken at prepare and opened at issue: a non-blocking attempt
// walks the dentry cache only and opens O_NONBLOCK; a miss goes to a worker with its name.
#include "fsops.h"
#include "rsrc.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/namei.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/signal.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {

// Splits each operation in two through a small record laid over the request's command area:
// prepare checks the submission entry and fills the record, issue acts on it later, possibly on a
// worker. OPENAT only builds its open record differently and then shares prepare and issue with
// OPENAT2. In the records a file slot is one-based, 0 meaning an ordinary descriptor, so the table
// index is one lower. Where this code changes the fixed table itself, it takes ring_lock only if
// ISSUE_UNLOCKED says that the caller does not hold it.
constexpr u32 IORING_FILE_INDEX_ALLOC = 0xffffffffu;
constexpr u32 O_NOTIFICATION_PIPE = 0x80;
constexpr u32 IORING_FIXED_FD_NO_CLOEXEC = 0x1;

// The opcode's own prepare function fills how before the shared one reads it. The descriptor limit
// is stored in nofile at prepare, while the submitting task is current.
struct io_open {
    file *f;
    int dfd;
    u32 file_slot;
    delayed_filename filename;
    open_how how;
    unsigned long nofile;
};
// The record is cast onto req->cmd without a check at run time, so one that outgrew the area would
// overwrite the fields behind it.
static_assert(sizeof(io_open) <= sizeof(io_cmd_data));

struct io_close_cmd {
    file *f;
    int fd;
    u32 file_slot;
};

struct io_fixed_install {
    file *f;
    unsigned o_flags;
};

struct io_pipe_cmd {
    file *f;
    int *fds;
    int flags;
    u32 file_slot;
    unsigned long nofile;
};

// Nothing ties T to the request's opcode: prepare, issue and cleanup of one operation must all
// name the same record type.
template <typename T> T *op_cmd(io_request *req) { return reinterpret_cast<T *>(&req->cmd); }

bool io_openat_force_async(const io_open *open)
{
    // Creating, truncating and temporary files always block: they go to a worker at once.
    return open->how.flags & (O_CREAT | O_TRUNC | O_TEMP_FILE);
}

// Expects a zeroed record with how already filled in, because the slot and force-async tests read
// how.flags.
int __io_openat_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_open *open = op_cmd<io_open>(req);
    if (READ_ONCE(sqe->buf_index))
        return -EINVAL;
    // The directory is given as a plain descriptor number in sqe->fd, so a request marked as using
    // a fixed file cannot express it.
    if (req->flags & REQ_FIXED_FILE)
        return -EBADF;
    open->dfd = READ_ONCE(sqe->fd);
    open->file_slot = READ_ONCE(sqe->file_index);
    // Close-on-exec is a property of a descriptor number, and a fixed slot has none, so the
    // combination is refused.
    if (open->file_slot && (open->how.flags & O_CLOEXEC))
        return -EINVAL;
    const char *fname = reinterpret_cast<const char *>(uintptr_t(READ_ONCE(sqe->addr)));
    int ret = delayed_getname(&open->filename, fname);
    if (ret)
        return ret;
    // Set only once the name is held: the returns above leave nothing to release, and nothing
    // below can fail.
    req->flags |= REQ_NEED_CLEANUP;
    open->nofile = task_rlimit(current, RLIMIT_NOFILE);
    if (io_openat_force_async(open))
        req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

} // namespace

int io_openat_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_open *open = op_cmd<io_open>(req);
    memset(open, 0, sizeof *open);
    open->how = build_open_how(int(READ_ONCE(sqe->rw_flags)), umode_t(READ_ONCE(sqe->len)));
    return __io_openat_prep(req, sqe);
}

int io_openat2_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_open *open = op_cmd<io_open>(req);
    memset(open, 0, sizeof *open);
    const char *uhow = reinterpret_cast<const char *>(uintptr_t(READ_ONCE(sqe->off)));
    u32 len = READ_ONCE(sqe->len);
    if (len < OPEN_HOW_SIZE_VER0)
        return -EINVAL;
    // A larger record is accepted only when what this system does not know of it is zero (and
    // within a page, as the system call's own limit).
    if (len > PAGE_SIZE)
        return -E2BIG;
    if (len > OPEN_HOW_SIZE_VER0) {
        // The check gives 1 when the tail is all zero, 0 when it is not, and a negative error when
        // it cannot be read. With the 24-byte first version of the record, a len of 32 has its
        // last 8 bytes checked.
        int zero = check_zeroed_user(uhow + OPEN_HOW_SIZE_VER0, len - OPEN_HOW_SIZE_VER0);
        if (zero < 0)
            return zero;
        if (!zero)
            return -E2BIG;
    }
    // Copies the first-version size whatever len says, so a longer record cannot run past how.
    if (copy_from_user(&open->how, uhow, OPEN_HOW_SIZE_VER0))
        return -EFAULT;
    return __io_openat_prep(req, sqe);
}

void io_openat_bpf_populate(void *ctx, io_request *req)
{
    // The filter context's open record: flags, mode, resolve.
    memcpy(ctx, &op_cmd<io_open>(req)->how, sizeof(open_how));
}

// Here ret is first an error code, then the reserved descriptor number, and finally the result.
// Only the -EAGAIN returns leave early with the name still held; the other paths end at err, which
// releases it.
int io_openat2(io_request *req, unsigned issue_flags)
{
    io_open *open = op_cmd<io_open>(req);
    bool nonblock = issue_flags & ISSUE_NONBLOCK;
    bool fixed = open->file_slot != 0;
    open_flags op;
    int ret = build_open_flags(&open->how, &op);
    if (ret)
        goto err;
    {
        // Noted before op.open_flag is changed below, so that the program's own O_NONBLOCK can be
        // told from the one added for the attempt.
        bool nonblock_set = op.open_flag & O_NONBLOCK;
        bool resolve_nonblock = open->how.resolve & RESOLVE_CACHED_ONLY;
        if (nonblock) {
            // A worker does what may block; the attempt here uses the dentry cache alone.
            if (WARN_ON_ONCE(io_openat_force_async(open)))
                return -EAGAIN;
            op.lookup_flags |= int(LK_CACHED);
            op.open_flag |= O_NONBLOCK;
        }
        if (!fixed) {
            // Reserving the number first means that a task out of descriptors fails without
            // opening anything. The stored limit is passed because a worker may be running this.
            ret = __get_unused_fd_flags(unsigned(open->how.flags), open->nofile);
            if (ret < 0)
                goto err;
        }
        filename *name = complete_getname(&open->filename);
        file *f = do_file_open(open->dfd, name, &op);
        if (IS_ERR_OR_NULL(f)) {
            // Must come before ret is overwritten, as ret is the only place that holds the
            // reserved number.
            if (!fixed)
                put_unused_fd(unsigned(ret));
            ret = f ? int(PTR_ERR(f)) : -ENOMEM;
            // The cached walk missed. If the program itself asked for a cached-only lookup,
            // -EAGAIN is its final answer; otherwise the name goes back to its delayed form and
            // REQ_NEED_CLEANUP stays set for the retry.
            if (ret == -EAGAIN && nonblock && !resolve_nonblock) {
                // The worker retries with the name again.
                int err = putname_to_delayed(&open->filename, name);
                if (err) {
                    ret = err;
                    goto err;
                }
                return -EAGAIN;
            }
            putname(name);
            goto err;
        }
        putname(name);
        // The added flag served the open alone. Left in place, it would make later reads and
        // writes non-blocking on a file the program opened as blocking.
        if (nonblock && !nonblock_set)
            f->f_flags &= ~unsigned(O_NONBLOCK);
        // Installing publishes the file to other threads of the task, which is why f_flags is
        // corrected first.
        if (!fixed)
            fd_install(unsigned(ret), f);
        else
            ret = io_fixed_fd_install(req, issue_flags, f, open->file_slot);
    }
err:
    // Reached on success and on failure, with the name either still delayed, as after bad flags or
    // no free descriptor, or already completed. Clearing the flag next keeps the cleanup hook from
    // releasing it again.
    dismiss_delayed_filename(&open->filename);
    req->flags &= ~REQ_NEED_CLEANUP;
    return io_req_result(req, ret);
}

int io_openat(io_request *req, unsigned issue_flags) { return io_openat2(req, issue_flags); }

void io_open_cleanup(io_request *req) { dismiss_delayed_filename(&op_cmd<io_open>(req)->filename); }

// ---- CLOSE ----

int io_close_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_close_cmd *c = op_cmd<io_close_cmd>(req);
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->len) || READ_ONCE(sqe->rw_flags) ||
        READ_ONCE(sqe->buf_index))
        return -EINVAL;
    if (req->flags & REQ_FIXED_FILE)
        return -EBADF;
    c->fd = READ_ONCE(sqe->fd);
    c->file_slot = READ_ONCE(sqe->file_index);
    // A request closes either a slot or a descriptor. Since 0 also means an unset fd, file_slot 5
    // with fd 0 removes table index 4 and leaves descriptor 0 alone.
    if (c->file_slot && c->fd)
        return -EINVAL;
    return 0;
}

int io_close(io_request *req, unsigned issue_flags)
{
    io_close_cmd *c = op_cmd<io_close_cmd>(req);
    int ret;
    if (c->file_slot) {
        io_ring_ctx *ctx = req->ctx;
        if (issue_flags & ISSUE_UNLOCKED)
            mutex_lock(&ctx->ring_lock);
        ret = io_fixed_fd_remove(ctx, c->file_slot - 1);
        if (issue_flags & ISSUE_UNLOCKED)
            mutex_unlock(&ctx->ring_lock);
    } else {
        // The raw lookup also finds O_PATH files. A negative fd is caught here, before the cast
        // would turn it into a huge number.
        file *f = c->fd >= 0 ? fget_raw(unsigned(c->fd)) : nullptr;
        if (!f || io_is_uring_fops(f)) {
            if (f)
                fput(f);
            ret = -EBADF;
            goto out;
        }
        // A flush may block: a worker closes such a file.
        bool flushes = f->f_op->flush != nullptr;
        fput(f);
        // Nothing has been removed yet, so the worker can start again from the lookup.
        if (flushes && (issue_flags & ISSUE_NONBLOCK))
            return -EAGAIN;
        f = file_close_fd(unsigned(c->fd));
        if (!f) {
            ret = -EBADF;
            goto out;
        }
        ret = filp_close(f, current->files);
    }
out:
    return io_req_result(req, ret);
}

// ---- FIXED_FD_INSTALL ----

int io_install_fixed_fd_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_fixed_install *ifi = op_cmd<io_fixed_install>(req);
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->len) || READ_ONCE(sqe->buf_index) ||
        READ_ONCE(sqe->file_index) || READ_ONCE(sqe->addr3))
        return -EINVAL;
    if (!(req->flags & REQ_FIXED_FILE))
        return -EBADF;
    u32 flags = READ_ONCE(sqe->rw_flags);
    if (flags & ~IORING_FIXED_FD_NO_CLOEXEC)
        return -EINVAL;
    // The descriptor goes to the submitting task: other credentials may not install it.
    if (req->flags & REQ_CREDS)
        return -EPERM;
    // Close-on-exec is the default and the flag switches it off: rw_flags 0 gives O_CLOEXEC, 1
    // gives 0.
    ifi->o_flags = (flags & IORING_FIXED_FD_NO_CLOEXEC) ? 0 : O_CLOEXEC;
    return 0;
}

int io_install_fixed_fd(io_request *req, unsigned)
{
    io_fixed_install *ifi = op_cmd<io_fixed_install>(req);
    // The null pointer means that the number is not written to user memory; it is the return value
    // and becomes the request's result.
    int ret = receive_fd(req->file, nullptr, ifi->o_flags);
    return io_req_result(req, ret);
}

// ---- PIPE ----

int io_pipe_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_pipe_cmd *p = op_cmd<io_pipe_cmd>(req);
    if (READ_ONCE(sqe->fd) || READ_ONCE(sqe->off) || READ_ONCE(sqe->addr3))
        return -EINVAL;
    u32 flags = READ_ONCE(sqe->rw_flags);
    if (flags & ~u32(O_CLOEXEC | O_NONBLOCK | O_DIRECT_IO | O_NOTIFICATION_PIPE))
        return -EINVAL;
    p->fds = reinterpret_cast<int *>(uintptr_t(READ_ONCE(sqe->addr)));
    p->flags = int(flags);
    p->file_slot = READ_ONCE(sqe->file_index);
    p->nofile = task_rlimit(current, RLIMIT_NOFILE);
    return 0;
}

namespace {

// Ownership moves through files: an entry set to null now belongs to the fixed table, and io_pipe
// drops whatever is left.
int io_pipe_fixed(io_request *req, file **files, unsigned issue_flags)
{
    io_pipe_cmd *p = op_cmd<io_pipe_cmd>(req);
    io_ring_ctx *ctx = req->ctx;
    // The value -1 marks an end not yet installed, so the error path removes only what this call
    // put in.
    int fds[2] = {-1, -1};
    int ret;
    if (p->flags & O_CLOEXEC)
        return -EINVAL;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    unsigned slot = p->file_slot;
    ret = __io_fixed_fd_install(ctx, files[0], slot);
    if (ret < 0)
        goto err;
    // An explicit slot is one-based: file_slot 5 puts the read end at index 4, then slot 6 puts
    // the write end at index 5, and the program receives {4, 5}. With automatic allocation the
    // index is the return value.
    fds[0] = slot == IORING_FILE_INDEX_ALLOC ? ret : int(slot - 1);
    files[0] = nullptr;
    if (slot != IORING_FILE_INDEX_ALLOC)
        slot++;
    ret = __io_fixed_fd_install(ctx, files[1], slot);
    if (ret < 0)
        goto err;
    fds[1] = slot == IORING_FILE_INDEX_ALLOC ? ret : int(slot - 1);
    files[1] = nullptr;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    if (!copy_to_user(p->fds, fds, sizeof fds))
        return 0;
    ret = -EFAULT;
    // Failed installs reach err with the lock held, so it is taken again before joining them.
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
err:
    if (fds[0] != -1)
        io_fixed_fd_remove(ctx, unsigned(fds[0]));
    if (fds[1] != -1)
        io_fixed_fd_remove(ctx, unsigned(fds[1]));
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return ret;
}

// Both numbers are reserved and copied out before either is installed: a reservation can be undone
// with put_unused_fd, but an installed descriptor is already visible to other threads.
int io_pipe_fd(io_request *req, file **files)
{
    io_pipe_cmd *p = op_cmd<io_pipe_cmd>(req);
    int fds[2];
    fds[0] = __get_unused_fd_flags(unsigned(p->flags), p->nofile);
    if (fds[0] < 0)
        return fds[0];
    fds[1] = __get_unused_fd_flags(unsigned(p->flags), p->nofile);
    if (fds[1] < 0) {
        put_unused_fd(unsigned(fds[0]));
        return fds[1];
    }
    if (copy_to_user(p->fds, fds, sizeof fds)) {
        put_unused_fd(unsigned(fds[0]));
        put_unused_fd(unsigned(fds[1]));
        return -EFAULT;
    }
    fd_install(unsigned(fds[0]), files[0]);
    fd_install(unsigned(fds[1]), files[1]);
    files[0] = files[1] = nullptr;
    return 0;
}

} // namespace

int io_pipe(io_request *req, unsigned issue_flags)
{
    io_pipe_cmd *p = op_cmd<io_pipe_cmd>(req);
    file *files[2] = {nullptr, nullptr};
    int ret;
    // Tested before the pipe is created, so a refused request builds nothing.
    if (p->file_slot && (p->flags & O_CLOEXEC)) {
        ret = -EINVAL;
    } else {
        ret = create_pipe_files(files, p->flags);
        if (!ret)
            ret = p->file_slot ? io_pipe_fixed(req, files, issue_flags) : io_pipe_fd(req, files);
    }
    // A non-null entry was not handed to a table or descriptor, so its reference is dropped here.
    if (files[0])
        fput(files[0]);
    if (files[1])
        fput(files[1]);
    return io_req_result(req, ret);
}

} // namespace vorel

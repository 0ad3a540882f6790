// The opcodes that wrap one file-system or descriptor call each (open, close, descriptor
// install, pipe, names, sync, advice, attributes, xattrs, truncate, splice), ring messages and
// passthrough commands: their prepare, issue and cleanup functions for the opcode table.
#pragma once

#include "io_uring.h"

namespace vorel {


// ---- openclose.cpp ----
int io_openat_prep(io_request *req, const io_uring_sqe *sqe);
int io_openat(io_request *req, unsigned issue_flags);
int io_openat2_prep(io_request *req, const io_uring_sqe *sqe);
int io_openat2(io_request *req, unsigned issue_flags);
void io_open_cleanup(io_request *req);
void io_openat_bpf_populate(void *ctx, io_request *req);
int io_close_prep(io_request *req, const io_uring_sqe *sqe);
int io_close(io_request *req, unsigned issue_flags);
int io_install_fixed_fd_prep(io_request *req, const io_uring_sqe *sqe);
int io_install_fixed_fd(io_request *req, unsigned issue_flags);
int io_pipe_prep(io_request *req, const io_uring_sqe *sqe);
int io_pipe(io_request *req, unsigned issue_flags);

// ---- fs.cpp ----
int io_renameat_prep(io_request *req, const io_uring_sqe *sqe);
int io_renameat(io_request *req, unsigned issue_flags);
void io_renameat_cleanup(io_request *req);
int io_unlinkat_prep(io_request *req, const io_uring_sqe *sqe);
int io_unlinkat(io_request *req, unsigned issue_flags);
void io_unlinkat_cleanup(io_request *req);
int io_mkdirat_prep(io_request *req, const io_uring_sqe *sqe);
int io_mkdirat(io_request *req, unsigned issue_flags);
void io_mkdirat_cleanup(io_request *req);
int io_symlinkat_prep(io_request *req, const io_uring_sqe *sqe);
int io_symlinkat(io_request *req, unsigned issue_flags);
int io_linkat_prep(io_request *req, const io_uring_sqe *sqe);
int io_linkat(io_request *req, unsigned issue_flags);
void io_link_cleanup(io_request *req);

// ---- statx.cpp ----
int io_statx_prep(io_request *req, const io_uring_sqe *sqe);
int io_statx(io_request *req, unsigned issue_flags);
void io_statx_cleanup(io_request *req);

// ---- sync.cpp ----
int io_fsync_prep(io_request *req, const io_uring_sqe *sqe);
int io_fsync(io_request *req, unsigned issue_flags);
int io_sfr_prep(io_request *req, const io_uring_sqe *sqe);
int io_sync_file_range(io_request *req, unsigned issue_flags);
int io_fallocate_prep(io_request *req, const io_uring_sqe *sqe);
int io_fallocate(io_request *req, unsigned issue_flags);

// ---- advise.cpp ----
int io_madvise_prep(io_request *req, const io_uring_sqe *sqe);
int io_madvise(io_request *req, unsigned issue_flags);
int io_fadvise_prep(io_request *req, const io_uring_sqe *sqe);
int io_fadvise(io_request *req, unsigned issue_flags);

// ---- xattr.cpp ----
int io_fgetxattr_prep(io_request *req, const io_uring_sqe *sqe);
int io_fgetxattr(io_request *req, unsigned issue_flags);
int io_fsetxattr_prep(io_request *req, const io_uring_sqe *sqe);
int io_fsetxattr(io_request *req, unsigned issue_flags);
int io_getxattr_prep(io_request *req, const io_uring_sqe *sqe);
int io_getxattr(io_request *req, unsigned issue_flags);
int io_setxattr_prep(io_request *req, const io_uring_sqe *sqe);
int io_setxattr(io_request *req, unsigned issue_flags);
void io_xattr_cleanup(io_request *req);

// ---- truncate.cpp ----
int io_ftruncate_prep(io_request *req, const io_uring_sqe *sqe);
int io_ftruncate(io_request *req, unsigned issue_flags);

// ---- splice.cpp ----
int io_splice_prep(io_request *req, const io_uring_sqe *sqe);
int io_splice(io_request *req, unsigned issue_flags);
int io_tee_prep(io_request *req, const io_uring_sqe *sqe);
int io_tee(io_request *req, unsigned issue_flags);
void io_splice_cleanup(io_request *req);

// ---- msg_ring.cpp ----
int io_msg_ring_prep(io_request *req, const io_uring_sqe *sqe);
int io_msg_ring(io_request *req, unsigned issue_flags);
void io_msg_ring_cleanup(io_request *req);
int io_uring_sync_msg_ring(const io_uring_sqe *sqe);

// ---- uring_cmd.cpp ----
int io_uring_cmd_prep(io_request *req, const io_uring_sqe *sqe);
int io_uring_cmd(io_request *req, unsigned issue_flags);
void io_uring_cmd_sqe_copy(io_request *req);
void io_uring_cmd_cleanup(io_request *req);
bool io_uring_try_cancel_uring_cmd(io_ring_ctx *ctx, io_task_ctx *tctx, bool cancel_all);
// One polling pass of a polled command (the file's uring_cmd_iopoll), for the ring's reaping.
int io_uring_cmd_iopoll(io_request *req, unsigned poll_flags);

// The request's result (CQE flags 0), failed when negative; the issue's return value.
inline int io_req_result(io_request *req, int ret)
{
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    return 0;
}

// The shared check of the opcodes taking a directory descriptor and a path.
inline int io_path_req_check(io_request *req) { return (req->flags & REQ_FIXED_FILE) ? -EBADF : 0; }

} // namespace vorel

// The passthrough-command interface for drivers (io_uring/uring_cmd.cpp): the command record a
// file's uring_cmd method receives, its completion from any context, task-work callbacks,
// cancelable commands, registered-buffer imports, provided buffers and 32-byte CQEs of
// multishot commands.
#pragma once

#include <vorel/types.h>

struct io_uring_sqe;
struct io_uring_cqe;

namespace vorel {

struct file;
struct iovec;
struct iov_iter;
struct io_buffer_group;

// Command flags (the SQE's word at offset 28) and the ring's own.
constexpr u32 IORING_URING_CMD_FIXED = 0x1;
constexpr u32 IORING_URING_CMD_MULTISHOT = 0x2;
constexpr u32 IORING_URING_CMD_MASK = IORING_URING_CMD_FIXED | IORING_URING_CMD_MULTISHOT;
constexpr u32 IORING_URING_CMD_CANCELABLE = 0x40000000u;
constexpr u32 IORING_URING_CMD_REISSUE = 0x80000000u;

// The command record: the request's operation area.
struct uring_cmd_record {
    struct file *file;
    const io_uring_sqe *sqe; // the SQE, or the ring's copy once the command may outlive it
    void (*task_work_cb)(uring_cmd_record *cmd, unsigned issue_flags);
    u32 cmd_op;
    u32 flags;
    u8 pdu[32]; // the driver's own
};

// A provided-buffer selection of a multishot command: the user address, the group, and the
// length (or the error) the command reports.
struct io_br_sel {
    io_buffer_group *buf_list;
    u64 addr;
    ssize_t val;
};

// The SQE's argument bytes (from offset 48; 80 bytes in a 128-byte SQE).
const void *io_uring_sqe_cmd(const io_uring_sqe *sqe);

void __io_uring_cmd_done(uring_cmd_record *cmd, s32 ret, u64 res2, unsigned issue_flags, bool is_cqe32);
inline void io_uring_cmd_done(uring_cmd_record *cmd, s32 ret, unsigned issue_flags)
{
    __io_uring_cmd_done(cmd, ret, 0, issue_flags, false);
}
inline void io_uring_cmd_done32(uring_cmd_record *cmd, s32 ret, u64 res2, unsigned issue_flags)
{
    __io_uring_cmd_done(cmd, ret, res2, issue_flags, true);
}
void __io_uring_cmd_do_in_task(uring_cmd_record *cmd, void (*cb)(uring_cmd_record *, unsigned), unsigned tw_flags);
void io_uring_cmd_mark_cancelable(uring_cmd_record *cmd, unsigned issue_flags);
int io_uring_cmd_import_fixed(u64 ubuf, unsigned long len, int rw, iov_iter *iter, uring_cmd_record *cmd,
                              unsigned issue_flags);
int io_uring_cmd_import_fixed_vec(uring_cmd_record *cmd, const iovec *uvec, unsigned long uvec_segs, int ddir,
                                  iov_iter *iter, unsigned issue_flags);
io_br_sel io_uring_cmd_buffer_select(uring_cmd_record *cmd, unsigned buf_group, size_t *len, unsigned issue_flags);
bool io_uring_mshot_cmd_post_cqe(uring_cmd_record *cmd, io_br_sel *sel, unsigned issue_flags);
bool io_uring_cmd_post_mshot_cqe32(uring_cmd_record *cmd, unsigned issue_flags, const io_uring_cqe cqe[2]);
int io_cmd_poll_multishot(uring_cmd_record *cmd, unsigned issue_flags, u32 mask);
void io_uring_cmd_issue_blocking(uring_cmd_record *cmd);

// The passthrough handler of socket files (io_uring/cmd_net.cpp).
int io_uring_cmd_sock(uring_cmd_record *cmd, unsigned issue_flags);

} // namespace vorel

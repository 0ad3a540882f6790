// The opcode table: one row per opcode 0..64, with the flags that tell submission what the
// operation needs (a file, ioprio, polled rings, buffer selection, hashing, readiness polling,
// 128-byte entries), its async-data size, its hooks and its name.  Operations this system does
// not carry out would have io_eopnotsupp_prep as their prepare function and be reported
// unsupported.
#include "io_uring.h"
#include "fsops.h"
#include "kbuf.h"
#include "rw.h"

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/panic.h>
#include <vorel/printk.h>

namespace vorel {

// Dispatches requests by opcode through one constant array: a row's prepare hook reads the
// submission entry, its issue hook does the work, and further hooks, null where an operation needs
// none, serve filters, entry copying, cleanup and failure. The two lookup functions test an opcode
// against the table's end before they index it, while the polling code indexes it directly with a
// request's opcode. The stub here does double duty: it answers -EOPNOTSUPP, and its address in a
// row is what marks the opcode as unsupported. The start-up check walks the rows once, so that
// later code can call prepare without a null test.
int io_eopnotsupp_prep(io_request *, const io_uring_sqe *) { return -EOPNOTSUPP; }

// Fills the issue column for an operation that is not meant to be issued through its row;
// LINK_TIMEOUT uses it. The column cannot simply be null there, because io_uring_optable_init
// panics on a supported row without an issue hook.
int io_no_issue(io_request *, unsigned)
{
    // Getting here means that a request took a path it should not have taken. The warning prints
    // once, so a repeated case does not flood the log.
    WARN_ON_ONCE(1);
    // A negative value reports a failure, whereas 0 would be read as a finished operation.
    return -ECANCELED;
}

// A row's position is its opcode, so rows cannot be reordered, and a new one goes at the end
// together with a larger OP_LAST. The columns are flags, async-data size, filter-data size, issue,
// prepare, filter populate, name, entry copy, cleanup and fail. Rows may share an issue hook and
// differ only in how they prepare: READ, READV and READV_FIXED all run io_read. Leaving a row out
// leaves the last element zero-filled, which the start-up check catches; two swapped rows would
// pass it unnoticed.
constinit const io_opcode_def io_opcode_defs[OP_LAST + 1] = {
    {0x1020, 0, 0, io_nop, io_nop_prep, nullptr, "NOP", nullptr, nullptr, nullptr}, // 0
    {0xfb30, 120, 0, io_read, io_prep_readv, nullptr, "READV", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 1
    {0xf6b0, 120, 0, io_write, io_prep_writev, nullptr, "WRITEV", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 2
    {0x8020, 0, 0, io_fsync, io_fsync_prep, nullptr, "FSYNC", nullptr, nullptr, nullptr}, // 3
    {0xf320, 120, 0, io_read_fixed, io_prep_read_fixed, nullptr, "READ_FIXED", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 4
    {0xf6a0, 120, 0, io_write_fixed, io_prep_write_fixed, nullptr, "WRITE_FIXED", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 5
    {0x8220, 0, 0, io_poll_add, io_poll_add_prep, nullptr, "POLL_ADD", nullptr, nullptr, nullptr}, // 6
    {0x0020, 0, 0, io_poll_remove, io_poll_remove_prep, nullptr, "POLL_REMOVE", nullptr, nullptr, nullptr}, // 7
    {0x8020, 0, 0, io_sync_file_range, io_sfr_prep, nullptr, "SYNC_FILE_RANGE", nullptr, nullptr, nullptr}, // 8
    {0xa280, 232, 0, io_sendmsg, io_sendmsg_prep, nullptr, "SENDMSG", nullptr, io_sendmsg_recvmsg_cleanup, io_sendrecv_fail}, // 9
    {0xab00, 232, 0, io_recvmsg, io_recvmsg_prep, nullptr, "RECVMSG", nullptr, io_sendmsg_recvmsg_cleanup, io_sendrecv_fail}, // 10
    {0x0020, 88, 0, io_timeout, io_timeout_prep, nullptr, "TIMEOUT", nullptr, nullptr, nullptr}, // 11
    {0x0020, 0, 0, io_timeout_remove, io_timeout_remove_prep, nullptr, "TIMEOUT_REMOVE", nullptr, nullptr, nullptr}, // 12
    {0xa340, 0, 0, io_accept, io_accept_prep, nullptr, "ACCEPT", nullptr, nullptr, nullptr}, // 13
    {0x0020, 0, 0, io_async_cancel, io_async_cancel_prep, nullptr, "ASYNC_CANCEL", nullptr, nullptr, nullptr}, // 14
    {0x0020, 88, 0, io_no_issue, io_link_timeout_prep, nullptr, "LINK_TIMEOUT", nullptr, nullptr, nullptr}, // 15
    {0x8280, 128, 0, io_connect, io_connect_prep, nullptr, "CONNECT", nullptr, nullptr, nullptr}, // 16
    {0x8400, 0, 0, io_fallocate, io_fallocate_prep, nullptr, "FALLOCATE", nullptr, nullptr, nullptr}, // 17
    {0x0000, 0, 24, io_openat, io_openat_prep, io_openat_bpf_populate, "OPENAT", nullptr, io_open_cleanup, nullptr}, // 18
    {0x0000, 0, 0, io_close, io_close_prep, nullptr, "CLOSE", nullptr, nullptr, nullptr}, // 19
    {0x1020, 0, 0, io_files_update, io_files_update_prep, nullptr, "FILES_UPDATE", nullptr, nullptr, nullptr}, // 20
    {0x0020, 0, 0, io_statx, io_statx_prep, nullptr, "STATX", nullptr, io_statx_cleanup, nullptr}, // 21
    {0xfb20, 120, 0, io_read, io_prep_read, nullptr, "READ", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 22
    {0xf6a0, 120, 0, io_write, io_prep_write, nullptr, "WRITE", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 23
    {0x8020, 0, 0, io_fadvise, io_fadvise_prep, nullptr, "FADVISE", nullptr, nullptr, nullptr}, // 24
    {0x0020, 0, 0, io_madvise, io_madvise_prep, nullptr, "MADVISE", nullptr, nullptr, nullptr}, // 25
    {0xaaa0, 232, 0, io_send, io_sendmsg_prep, nullptr, "SEND", nullptr, io_sendmsg_recvmsg_cleanup, io_sendrecv_fail}, // 26
    {0xab20, 232, 0, io_recv, io_recvmsg_prep, nullptr, "RECV", nullptr, io_sendmsg_recvmsg_cleanup, io_sendrecv_fail}, // 27
    {0x0000, 0, 24, io_openat2, io_openat2_prep, io_openat_bpf_populate, "OPENAT2", nullptr, io_open_cleanup, nullptr}, // 28
    {0x0220, 0, 0, io_epoll_ctl, io_epoll_ctl_prep, nullptr, "EPOLL", nullptr, nullptr, nullptr}, // 29
    {0x8620, 0, 0, io_splice, io_splice_prep, nullptr, "SPLICE", nullptr, io_splice_cleanup, nullptr}, // 30
    {0x1020, 0, 0, io_manage_buffers_legacy, io_provide_buffers_prep, nullptr, "PROVIDE_BUFFERS", nullptr, nullptr, nullptr}, // 31
    {0x1020, 0, 0, io_manage_buffers_legacy, io_remove_buffers_prep, nullptr, "REMOVE_BUFFERS", nullptr, nullptr, nullptr}, // 32
    {0x8620, 0, 0, io_tee, io_tee_prep, nullptr, "TEE", nullptr, io_splice_cleanup, nullptr}, // 33
    {0x8000, 0, 0, io_shutdown, io_shutdown_prep, nullptr, "SHUTDOWN", nullptr, nullptr, nullptr}, // 34
    {0x0000, 0, 0, io_renameat, io_renameat_prep, nullptr, "RENAMEAT", nullptr, io_renameat_cleanup, nullptr}, // 35
    {0x0000, 0, 0, io_unlinkat, io_unlinkat_prep, nullptr, "UNLINKAT", nullptr, io_unlinkat_cleanup, nullptr}, // 36
    {0x0000, 0, 0, io_mkdirat, io_mkdirat_prep, nullptr, "MKDIRAT", nullptr, io_mkdirat_cleanup, nullptr}, // 37
    {0x0000, 0, 0, io_symlinkat, io_symlinkat_prep, nullptr, "SYMLINKAT", nullptr, io_link_cleanup, nullptr}, // 38
    {0x0000, 0, 0, io_linkat, io_linkat_prep, nullptr, "LINKAT", nullptr, io_link_cleanup, nullptr}, // 39
    {0x9000, 0, 0, io_msg_ring, io_msg_ring_prep, nullptr, "MSG_RING", nullptr, io_msg_ring_cleanup, nullptr}, // 40
    {0x8000, 0, 0, io_fsetxattr, io_fsetxattr_prep, nullptr, "FSETXATTR", nullptr, io_xattr_cleanup, nullptr}, // 41
    {0x0000, 0, 0, io_setxattr, io_setxattr_prep, nullptr, "SETXATTR", nullptr, io_xattr_cleanup, nullptr}, // 42
    {0x8000, 0, 0, io_fgetxattr, io_fgetxattr_prep, nullptr, "FGETXATTR", nullptr, io_xattr_cleanup, nullptr}, // 43
    {0x0000, 0, 0, io_getxattr, io_getxattr_prep, nullptr, "GETXATTR", nullptr, io_xattr_cleanup, nullptr}, // 44
    {0x0020, 0, 12, io_socket, io_socket_prep, io_socket_bpf_populate, "SOCKET", nullptr, nullptr, nullptr}, // 45
    {0xd800, 136, 0, io_uring_cmd, io_uring_cmd_prep, nullptr, "URING_CMD", io_uring_cmd_sqe_copy, io_uring_cmd_cleanup, nullptr}, // 46
    {0xa2a0, 232, 0, io_sendmsg_zc, io_send_zc_prep, nullptr, "SEND_ZC", nullptr, io_send_zc_cleanup, io_sendrecv_fail}, // 47
    {0xa280, 232, 0, io_sendmsg_zc, io_send_zc_prep, nullptr, "SENDMSG_ZC", nullptr, io_send_zc_cleanup, io_sendrecv_fail}, // 48
    {0x8b20, 120, 0, io_read_mshot, io_read_mshot_prep, nullptr, "READ_MULTISHOT", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 49
    {0x0000, 52, 0, io_waitid, io_waitid_prep, nullptr, "WAITID", nullptr, nullptr, nullptr}, // 50
    {0x0000, 0, 0, io_futex_wait, io_futex_prep, nullptr, "FUTEX_WAIT", nullptr, nullptr, nullptr}, // 51
    {0x0000, 0, 0, io_futex_wake, io_futex_prep, nullptr, "FUTEX_WAKE", nullptr, nullptr, nullptr}, // 52
    {0x0000, 0, 0, io_futexv_wait, io_futexv_prep, nullptr, "FUTEX_WAITV", nullptr, nullptr, nullptr}, // 53
    {0x8000, 0, 0, io_install_fixed_fd, io_install_fixed_fd_prep, nullptr, "FIXED_FD_INSTALL", nullptr, nullptr, nullptr}, // 54
    {0x8400, 0, 0, io_ftruncate, io_ftruncate_prep, nullptr, "FTRUNCATE", nullptr, nullptr, nullptr}, // 55
    {0x8000, 128, 0, io_bind, io_bind_prep, nullptr, "BIND", nullptr, nullptr, nullptr}, // 56
    {0x8000, 232, 0, io_listen, io_listen_prep, nullptr, "LISTEN", nullptr, nullptr, nullptr}, // 57
    {0xa300, 0, 0, io_recvzc, io_recvzc_prep, nullptr, "RECV_ZC", nullptr, nullptr, nullptr}, // 58
    {0x8120, 0, 0, io_epoll_wait, io_epoll_wait_prep, nullptr, "EPOLL_WAIT", nullptr, nullptr, nullptr}, // 59
    {0xf330, 120, 0, io_read, io_prep_readv_fixed, nullptr, "READV_FIXED", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 60
    {0xf6b0, 120, 0, io_write, io_prep_writev_fixed, nullptr, "WRITEV_FIXED", nullptr, io_readv_writev_cleanup, io_rw_fail}, // 61
    {0x0000, 0, 0, io_pipe, io_pipe_prep, nullptr, "PIPE", nullptr, nullptr, nullptr}, // 62
    {0x1028, 0, 0, io_nop, io_nop_prep, nullptr, "NOP128", nullptr, nullptr, nullptr}, // 63
    {0xd808, 136, 0, io_uring_cmd, io_uring_cmd_prep, nullptr, "URING_CMD128", io_uring_cmd_sqe_copy, io_uring_cmd_cleanup, nullptr}, // 64
};

// Takes any byte value, so a caller may pass an opcode it has not checked. The result is a string
// literal and must not be freed.
const char *io_uring_get_opcode(u8 op)
{
    // OP_LAST is itself a valid index, hence the strict comparison: 64 gives "URING_CMD128", while
    // 65 to 255 give "INVALID".
    if (op > OP_LAST)
        return "INVALID";
    // The name is not null once io_uring_optable_init has passed, since that check demands one of
    // each row.
    return io_opcode_defs[op].name;
}

// Derives the answer from the prepare column, so there is no second list of supported opcodes to
// keep in step. No row holds the stub at present: 0 to 64 answer true, 65 to 255 false.
bool io_uring_op_supported(u8 op)
{
    // An opcode past the table has no row to ask, so it has to be turned away before the array is
    // indexed.
    if (op > OP_LAST)
        return false;
    // The address decides, not the behaviour: another stub that also returned -EOPNOTSUPP would
    // make its opcode count as supported.
    return io_opcode_defs[op].prep != io_eopnotsupp_prep;
}

// Turns a gap in the table into a panic that names the opcode, instead of a call through a null
// pointer when the first request of that kind arrives.
void io_uring_optable_init()
{
    // The bound is inclusive because the array has OP_LAST + 1 elements, which makes 65 rounds.
    for (unsigned i = 0; i <= OP_LAST; i++) {
        const io_opcode_def &def = io_opcode_defs[i];
        // Prepare and name are demanded of each row, issue only of a supported one: a row with the
        // stub and a null issue passes, as its requests already fail at prepare. The other hooks
        // are not tested because rows such as NOP leave them null, so code that uses those has to
        // allow for null.
        if (!def.prep || (def.prep != io_eopnotsupp_prep && !def.issue) || !def.name)
            panic("io_uring: opcode %u is incomplete\n", i);
    }
}

} // namespace vorel

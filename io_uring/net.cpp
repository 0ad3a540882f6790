// The socket requests: SENDMSG, RECVMSG, SEND and RECV with provided buffers, bundles (one
// completion over several buffers), retried short transfers on stream sockets and multishot
// receives; the zero-copy sends SEND_ZC and SENDMSG_ZC with their notification requests; and
// ACCEPT, CONNECT, SOCKET, BIND, LISTEN, SHUTDOWN and the checks of RECV_ZC.  Each request is
// prepared once into a message-header record and issued without blocking; a socket that is not
// ready parks the request on readiness polling.  A failed request that moved data reports the
// data moved.
#include "net.h"
#include "fsops.h"
#include "kbuf.h"

#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {

// SENDMSG_ZC has no constant of its own: io_sendrecv_fail writes it as OP_SEND_ZC + 1, and the
// zero-copy functions treat an opcode other than OP_SEND_ZC as the message form.
constexpr u8 OP_SENDMSG = 9, OP_RECVMSG = 10, OP_RECV = 27, OP_SEND_ZC = 47;
// Prep refuses flag bits outside these masks with -EINVAL. IORING_RECVSEND_FIXED_BUF stands only
// in the zero-copy mask, so the registered-buffer branches of io_send_setup and io_msg_copy_hdr
// are reached by SEND_ZC and SENDMSG_ZC alone.
constexpr u16 SENDMSG_FLAGS = IORING_RECVSEND_POLL_FIRST | IORING_RECVSEND_BUNDLE | IORING_SEND_VECTORIZED;
constexpr u16 RECVMSG_FLAGS = IORING_RECVSEND_POLL_FIRST | IORING_RECV_MULTISHOT | IORING_RECVSEND_BUNDLE;
constexpr u16 SENDZC_FLAGS = IORING_RECVSEND_POLL_FIRST | IORING_RECVSEND_FIXED_BUF | IORING_SEND_ZC_REPORT_USAGE |
                             IORING_SEND_VECTORIZED;
// State bits kept in sr->flags beside the program's flags. While one of them is set,
// io_recv_finish does not extend a bundle by another receive; since IORING_RECV_RETRY is among
// them, a completion gathers at most one extra round.
constexpr u16 RECV_NO_RETRY = IORING_RECV_RETRY | IORING_RECV_PARTIAL_MAP | IORING_RECV_MSHOT_CAP | IORING_RECV_MSHOT_DONE;
constexpr u32 MSG_CMSG_COMPAT_ = 0x80000000u;
// Bounds how long one busy socket can hold the issuing task. The counter is compared before it is
// raised, so counts 0 to 31 receive again at once and a count of 32 makes the request give way.
constexpr unsigned MULTISHOT_MAX_RETRY = 32;
// A record goes back to the ring's cache with its vector array only up to this many entries: an
// array of 256 is kept, one of 257 is freed first, so that a single large request does not pin
// memory in the cache.
constexpr u32 IO_VEC_CACHE_SOFT_CAP = 256;
constexpr u32 EPOLLERR_ = 0x8;

io_sr_msg *sr_cmd(io_request *req) { return reinterpret_cast<io_sr_msg *>(&req->cmd); }
// Null for a plain RECV, which has no record, and again after io_netmsg_recycle has handed the
// record to the cache. A caller that can run in either state has to test it.
io_async_msghdr *req_msg(io_request *req) { return static_cast<io_async_msghdr *>(req->async_data); }

// The u16 of an SQE at a byte offset, in the machine's order.
u16 sqe_u16(const io_uring_sqe *sqe, unsigned off)
{
    u16 v;
    // A byte copy rather than a cast to u16: it needs no alignment and does not break the aliasing
    // rules.
    memcpy(&v, reinterpret_cast<const u8 *>(sqe) + off, sizeof v);
    return v;
}

void *uptr(u64 v) { return reinterpret_cast<void *>(uintptr_t(v)); }
// These codes ask the system call entry code to restart the call. A ring request has no such call
// to restart, so the issue functions turn them into -EINTR before a completion can carry them.
bool is_restart(long ret) { return ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND; }

void io_req_set_res(io_request *req, int res, u32 cflags)
{
    req->cqe.res = res;
    req->cqe.cflags = cflags;
}

} // namespace

// ---- The message-header record ----

// Clears a record's message with plain stores: the compiler would merge them into a call of
// memset, which costs several times as many instructions for so few words (the empty barriers
// keep the groups apart).
static __always_inline void io_msg_clear(msghdr *m)
{
    // A recycled record still holds the values of the request that used it last, so each field is
    // reset by name. A field added to msghdr needs a store of its own here.
    m->msg_name = nullptr;
    m->msg_namelen = 0;
    m->msg_inq = 0;
    barrier();
    m->msg_iter.kind = iter_type(0);
    m->msg_iter.no_fault = false;
    m->msg_iter.is_source = false;
    m->msg_iter.seg_offset = 0;
    barrier();
    m->msg_iter.ubuf = nullptr;
    m->msg_iter.count = 0;
    m->msg_iter.xa_start = 0;
    barrier();
    m->msg_control = nullptr;
    m->msg_control_is_user = false;
    m->msg_get_inq = false;
    m->msg_flags = 0;
    barrier();
    m->msg_controllen = 0;
    m->msg_iocb = nullptr;
    m->msg_ubuf = nullptr;
    m->sg_from_iter = nullptr;
}

// Gives the request a message record, from the ring's cache if it has one, else newly allocated;
// null when memory runs out. The message and the saved lengths start cleared, while a cached
// vector array is left in place for reuse. The request owns the record from here until
// io_netmsg_recycle gives it back.
static __always_inline io_async_msghdr *io_msg_alloc_async(io_request *req)
{
    io_ring_ctx *ctx = req->ctx;
    auto *hdr = static_cast<io_async_msghdr *>(io_alloc_cache_get(&ctx->netmsg_cache));
    if (hdr) {
        // The cached record brought a vector array along. Without the flag, a request that ends
        // before it is recycled would leave that array unfreed.
        if (hdr->vec.iov)
            req->flags |= REQ_NEED_CLEANUP;
    } else {
        hdr = static_cast<io_async_msghdr *>(io_cache_alloc_new(&ctx->netmsg_cache, GFP_KERNEL));
        if (!hdr)
            return nullptr;
        // A new record has undefined contents, and io_net_import_vec, the buffer selection and the
        // cleanup all take a non-null vec.iov for an owned array.
        hdr->vec.iov = nullptr;
        hdr->vec.nr = 0;
    }
    io_msg_clear(&hdr->msg);
    hdr->namelen = 0;
    hdr->controllen = 0;
    hdr->payloadlen = 0;
    hdr->uaddr = nullptr;
    req->async_data = hdr;
    req->flags |= REQ_ASYNC_DATA;
    return hdr;
}

// Gives the record up at the end of a request. Under the ring lock it returns to the cache, with
// its vector array if that is small enough; from a worker, or when the cache does not take it, it
// stays in async_data and is left to the request's own cleanup.
static __always_inline void io_netmsg_recycle(io_request *req, unsigned issue_flags)
{
    io_async_msghdr *hdr = req_msg(req);
    if (!hdr)
        return;
    // A worker may not touch the ring's caches: only the vector cache goes.
    if (issue_flags & ISSUE_UNLOCKED) {
        io_vec_free(&hdr->vec);
        return;
    }
    if (hdr->vec.nr > IO_VEC_CACHE_SOFT_CAP)
        io_vec_free(&hdr->vec);
    // Once the cache has the record, the request must forget it: the pointer and both flags are
    // dropped together, or the cleanup would free memory that the next request is already using.
    if (io_alloc_cache_put(&req->ctx->netmsg_cache, hdr)) {
        req->async_data = nullptr;
        req->flags &= ~(REQ_ASYNC_DATA | REQ_NEED_CLEANUP);
    }
}

// Destroys a cached record. The vector array goes first, since the only pointer to it lies in the
// record.
void io_netmsg_cache_free(void *entry)
{
    auto *hdr = static_cast<io_async_msghdr *>(entry);
    io_vec_free(&hdr->vec);
    kfree(hdr);
}

// Frees only the vector array; the record itself stays in async_data. The pointer is null if the
// record went back to the cache or was never made.
void io_sendmsg_recvmsg_cleanup(io_request *req)
{
    io_async_msghdr *hdr = req_msg(req);
    if (hdr)
        io_vec_free(&hdr->vec);
}

// Imports the program's vectors into the record's iterator, keeping a larger array as its
// vector cache.
int io_net_import_vec(io_request *req, io_async_msghdr *iomsg, const iovec *uiov, unsigned uvec_seg, int ddir)
{
    // Offers the import an array to fill: the one entry inside the record, or the array cached
    // from earlier use with its capacity. With nothing cached, one vector fits in fast_iov, while
    // five need a new array, which then serves later imports of up to five.
    iovec *iov = &iomsg->fast_iov;
    unsigned nr_segs = 1;
    if (iomsg->vec.iov) {
        iov = iomsg->vec.iov;
        nr_segs = iomsg->vec.nr;
    }
    long ret = __import_iovec(ddir, uiov, uvec_seg, nr_segs, &iov, &iomsg->msg.msg_iter, false);
    if (ret < 0)
        return int(ret);
    // A non-null pointer after the import is an array that has to be freed at some point. If it is
    // not the cached one, it replaces that one, and uvec_seg is recorded as its capacity for the
    // next import.
    if (iov) {
        req->flags |= REQ_NEED_CLEANUP;
        if (iov != iomsg->vec.iov) {
            io_vec_free(&iomsg->vec);
            iomsg->vec.iov = iov;
            iomsg->vec.nr = uvec_seg;
        }
    }
    return 0;
}

// The program's message header: the name (copied for sends, its address kept for receives),
// the control area and the vectors (imported unless buffers are selected when the request runs).
int io_msg_copy_hdr(io_request *req, io_async_msghdr *iomsg, user_msghdr *msg, int ddir, sockaddr **save_addr)
{
    io_sr_msg *sr = sr_cmd(req);
    if (copy_from_user(msg, sr->umsg, sizeof *msg))
        return -EFAULT;
    // The name is to land in the record's own storage, so the pointer is set before __copy_msghdr
    // reads the header. The record outlives this call, so a request that is issued again later
    // still finds the address.
    iomsg->msg.msg_name = &iomsg->addr;
    int ret = __copy_msghdr(&iomsg->msg, msg, save_addr);
    if (ret)
        return ret;
    // With provided buffers, the program's vector serves only for its length: no vector leaves 0,
    // one gives the limit, and more are refused, because a selection here fills a single buffer.
    // The base address of that vector is not used.
    if (req->flags & REQ_BUFFER_SELECT) {
        if (msg->msg_iovlen == 0) {
            sr->len = 0;
        } else if (msg->msg_iovlen == 1) {
            iovec iov;
            if (copy_from_user(&iov, msg->msg_iov, sizeof iov))
                return -EFAULT;
            // The length is stored in an int. A value such as 0x80000000 would turn negative there
            // and is refused.
            if (s32(iov.iov_len) < 0)
                return -EINVAL;
            sr->len = int(iov.iov_len);
        } else {
            return -EINVAL;
        }
        return 0;
    }
    if (ddir == int(ITER_SOURCE) && (sr->flags & IORING_RECVSEND_FIXED_BUF)) {
        // The count is kept because the registered vectors become an iterator only at issue, where
        // io_send_zc_import passes nr_iovs on.
        sr->nr_iovs = msg->msg_iovlen;
        return io_prep_reg_iovec(req, &iomsg->vec, static_cast<const iovec *>(msg->msg_iov), msg->msg_iovlen);
    }
    return io_net_import_vec(req, iomsg, static_cast<const iovec *>(msg->msg_iov), msg->msg_iovlen, ddir);
}

// A bundle's buffers covered by ret bytes.
int io_bundle_nbufs(io_async_msghdr *kmsg, int ret)
{
    // An error or an empty transfer used no buffer. Otherwise the walk charges ret to the buffers
    // in order: with buffers of 4096 bytes and ret = 5000, the first takes 4096, the second the
    // remaining 904, and the result is 2.
    if (ret <= 0)
        return 0;
    // A selection of a single buffer is imported as a plain user range instead of a vector, so the
    // vector array need not describe it.
    if (iter_is_ubuf(&kmsg->msg.msg_iter))
        return 1;
    const iovec *iov = kmsg->vec.iov ? kmsg->vec.iov : &kmsg->fast_iov;
    // For a cached array this is its capacity, which may exceed the number of buffers selected.
    // The walk normally ends because ret reaches zero, and the bound keeps it inside the array.
    u32 max = kmsg->vec.iov ? kmsg->vec.nr : 1;
    int nbufs = 0;
    while (ret > 0 && u32(nbufs) < max) {
        int this_len = int(iov[nbufs].iov_len) < ret ? int(iov[nbufs].iov_len) : ret;
        nbufs++;
        ret -= this_len;
    }
    return nbufs;
}

namespace {

// The ring group of the request's selection (under the ring lock), none for legacy buffers.
io_buffer_group *io_net_ring_group(io_request *req)
{
    if (!(req->flags & REQ_BUFFER_RING))
        return nullptr;
    io_buffer_group *bl = io_buffer_get_list(req->ctx, req->buf_group);
    // The group is looked up again by its id rather than remembered, so it may be gone by now or
    // be of the legacy kind. Either way the caller gets null and has no ring to commit to.
    return bl && (bl->flags & IOBL_BUF_RING) ? bl : nullptr;
}

// Gives back the buffers that a transfer of len bytes used and returns the completion flags that
// describe them. Without a selection it returns 0 and takes no lock. A worker, which runs without
// the ring lock, takes it here around the group lookup and the put.
u32 io_net_put_kbufs(io_request *req, int len, io_async_msghdr *kmsg, unsigned issue_flags)
{
    if (!(req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING)))
        return 0;
    io_ring_lock_if(req->ctx, issue_flags);
    io_buffer_group *bl = io_net_ring_group(req);
    u32 cflags = __io_put_kbufs(req, bl, len, io_bundle_nbufs(kmsg, len));
    io_ring_unlock_if(req->ctx, issue_flags);
    return cflags;
}

} // namespace

// A short transfer that continues later: the buffers it used are committed and kept.
int io_net_kbuf_recyle(io_request *req, io_async_msghdr *kmsg, int len, unsigned issue_flags)
{
    req->flags |= REQ_NO_RECYCLE;
    // The commit happens now, while the iterator and the vectors still describe this part of the
    // transfer. A plain RECV comes here with a null kmsg: it selected no buffers, has no commit
    // pending, and so the pointer is not followed.
    if (req->flags & REQ_COMMIT_PENDING) {
        io_ring_lock_if(req->ctx, issue_flags);
        io_buffer_group *bl = io_net_ring_group(req);
        if (bl)
            io_kbuf_commit(req, bl, len, io_bundle_nbufs(kmsg, len));
        io_ring_unlock_if(req->ctx, issue_flags);
    }
    return -EAGAIN;
}

// Decides whether a short transfer goes on. The program must have asked for the full length with
// MSG_WAITALL, and the socket must be of a connected, ordered type; on a datagram socket the rest
// would travel as a separate message.
bool io_net_retry(socket *sock, int flags)
{
    if (!(flags & MSG_WAITALL))
        return false;
    return sock->type == SOCK_STREAM || sock->type == SOCK_SEQPACKET;
}

// Adjusts the completion of a request that fails outside its issue function. If 6000 of 10000
// bytes had moved before the failure, the result becomes 6000 instead of the error.
void io_sendrecv_fail(io_request *req)
{
    io_sr_msg *sr = sr_cmd(req);
    if (sr->done_io)
        req->cqe.res = int(sr->done_io);
    // A zero-copy send that still needs its cleanup still holds its notification, and flushing
    // that brings a second completion. The flag tells the program to expect it.
    if ((req->flags & REQ_NEED_CLEANUP) && (req->opcode == OP_SEND_ZC || req->opcode == OP_SEND_ZC + 1))
        req->cqe.cflags |= CQE_MORE;
}

// ---- Sends ----

int io_send_setup(io_request *req, const io_uring_sqe *sqe)
{
    io_sr_msg *sr = sr_cmd(req);
    io_async_msghdr *kmsg = req_msg(req);
    // The 32-bit word at offset 44 holds the address length in its first half; the second half, at
    // 46, has no meaning for a send and must be zero.
    if (sqe_u16(sqe, 46))
        return -EINVAL;
    kmsg->msg.msg_name = nullptr;
    kmsg->msg.msg_namelen = 0;
    kmsg->msg.msg_control = nullptr;
    kmsg->msg.msg_controllen = 0;
    kmsg->msg.msg_ubuf = nullptr;
    // A send passes its destination address in the offset field. Zero means none, and the message
    // then keeps the null name set above.
    u64 addr = READ_ONCE(sqe->off);
    if (addr) {
        u16 addr_len = sqe_u16(sqe, 44);
        int ret = move_addr_to_kernel(uptr(addr), addr_len, &kmsg->addr);
        if (ret < 0)
            return ret;
        kmsg->msg.msg_name = &kmsg->addr;
        kmsg->msg.msg_namelen = addr_len;
    }
    if (sr->flags & IORING_RECVSEND_FIXED_BUF) {
        if (sr->flags & IORING_SEND_VECTORIZED) {
            // In the vectorized form the length field counts vectors, not bytes.
            sr->nr_iovs = u32(sr->len);
            return io_prep_reg_iovec(req, &kmsg->vec, static_cast<const iovec *>(sr->buf), u32(sr->len));
        }
        // The registered buffer is looked up when the request runs, by io_send_zc_import, and not
        // here. The flag requests that import and is cleared once it has succeeded.
        req->flags |= REQ_IMPORT_AT_ISSUE;
        return 0;
    }
    if (req->flags & REQ_BUFFER_SELECT)
        return 0;
    if (sr->flags & IORING_SEND_VECTORIZED)
        return io_net_import_vec(req, kmsg, static_cast<const iovec *>(sr->buf), u32(sr->len), ITER_SOURCE);
    return import_ubuf(ITER_SOURCE, sr->buf, u32(sr->len), &kmsg->msg.msg_iter);
}

int io_sendmsg_setup(io_request *req, const io_uring_sqe *sqe)
{
    io_sr_msg *sr = sr_cmd(req);
    io_async_msghdr *kmsg = req_msg(req);
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    user_msghdr msg;
    int ret = io_msg_copy_hdr(req, kmsg, &msg, ITER_SOURCE, nullptr);
    // Keeps the program's control pointer outside the message. The issue functions load it into
    // the message before each attempt, and clear this copy once the control data has gone out with
    // a first part.
    sr->msg_control = kmsg->msg.msg_control;
    return ret;
}

// Prepares SEND and SENDMSG. The checks run before the record is allocated, so that a refused SQE
// costs no allocation; the opcode then selects which setup fills the record.
int io_sendmsg_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_sr_msg *sr = sr_cmd(req);
    sr->done_io = 0;
    sr->nr_multishot_loops = 0;
    sr->notif = nullptr;
    // The SQE lies in memory that the program can change at any time. Each field is read once into
    // the command, and the checks and later uses work on that copy.
    sr->buf = uptr(READ_ONCE(sqe->addr));
    sr->len = int(READ_ONCE(sqe->len));
    if (sr->len < 0)
        return -EINVAL;
    sr->flags = READ_ONCE(sqe->ioprio);
    if (sr->flags & ~SENDMSG_FLAGS)
        return -EINVAL;
    // MSG_NOSIGNAL makes a send on a broken connection report an error in its completion instead
    // of raising SIGPIPE.
    sr->msg_flags = READ_ONCE(sqe->rw_flags) | MSG_NOSIGNAL;
    // The program asked not to wait, so the request is marked to report -EAGAIN instead of being
    // parked on polling.
    if (sr->msg_flags & MSG_DONTWAIT)
        req->flags |= REQ_NOWAIT;
    if (req->flags & REQ_BUFFER_SELECT)
        sr->buf_group = READ_ONCE(sqe->buf_index);
    // A bundle sends whole provided buffers, so it is refused for SENDMSG. MSG_WAITALL makes a
    // short send of the bundle count as unfinished, and mshot_len keeps the program's length
    // because each selection overwrites sr->len.
    if (sr->flags & IORING_RECVSEND_BUNDLE) {
        if (req->opcode == OP_SENDMSG)
            return -EINVAL;
        sr->mshot_len = u32(sr->len);
        sr->msg_flags |= MSG_WAITALL;
        req->flags |= REQ_MULTISHOT;
    }
    if (!io_msg_alloc_async(req))
        return -ENOMEM;
    if (req->opcode != OP_SENDMSG)
        return io_send_setup(req, sqe);
    return io_sendmsg_setup(req, sqe);
}

namespace {

// The start of a send or receive: its socket and message flags (MSG_DONTWAIT added for a
// non-blocking attempt); -ENOTSOCK for a file that is no socket, -EAGAIN while the request
// waits for its first poll.
__always_inline int io_sr_begin(io_request *req, unsigned issue_flags, socket **sock, unsigned *flags)
{
    io_sr_msg *sr = sr_cmd(req);
    // sock_from_file in line.
    file *f = req->file;
    *sock = f->f_op == &socket_file_ops ? static_cast<socket *>(f->private_data) : nullptr;
    if (!*sock)
        return -ENOTSOCK;
    // REQ_POLLED is set once the request has waited, so the poll-first flag delays only the first
    // run and cannot send the request back to polling for ever.
    if (!(req->flags & REQ_POLLED) && (sr->flags & IORING_RECVSEND_POLL_FIRST))
        return -EAGAIN;
    *flags = sr->msg_flags;
    if (issue_flags & ISSUE_NONBLOCK)
        *flags |= MSG_DONTWAIT;
    return 0;
}

} // namespace

// Issues SENDMSG. It returns -EAGAIN when the request must run again, either because the socket
// was full or because only a part went out; otherwise it stores the result in the request and
// returns 0, even for a failed send.
int io_sendmsg(io_request *req, unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    io_async_msghdr *kmsg = req_msg(req);
    socket *sock;
    unsigned flags;
    if (int err = io_sr_begin(req, issue_flags, &sock, &flags))
        return err;
    // With a minimum of 0 only an error counts as short. With MSG_WAITALL the minimum is what the
    // iterator still holds, so after a first part of 6000 out of 10000 bytes the next attempt
    // needs 4000.
    int min_ret = 0;
    if (flags & MSG_WAITALL)
        min_ret = int(iov_iter_count(&kmsg->msg.msg_iter));
    // The control data is read from the program's memory on each attempt.
    kmsg->msg.msg_control = sr->msg_control;
    kmsg->msg.msg_control_is_user = true;
    kmsg->msg.msg_controllen = sr->msg_control ? kmsg->msg.msg_controllen : 0;
    // The length is put back after the call, so that a later attempt with the control data still
    // pending starts from the full length and not from whatever the send left in the message.
    size_t ctl_len = kmsg->msg.msg_controllen;
    int ret = int(__sys_sendmsg_sock(sock, &kmsg->msg, flags));
    kmsg->msg.msg_controllen = ctl_len;
    if (ret < min_ret) {
        if (ret == -EAGAIN && (issue_flags & ISSUE_NONBLOCK))
            return -EAGAIN;
        if (ret > 0 && io_net_retry(sock, int(flags))) {
            // The control data went with the first part.
            kmsg->msg.msg_controllen = 0;
            sr->msg_control = nullptr;
            // The iterator has already moved past the bytes sent, so the next attempt continues
            // from there; done_io carries the count to the final completion.
            sr->done_io += u32(ret);
            return -EAGAIN;
        }
        if (is_restart(ret))
            ret = -EINTR;
        req_set_fail(req);
    }
    // The record may belong to another request after this call. The result below uses only
    // sr->done_io, which lies in the request itself.
    io_netmsg_recycle(req, issue_flags);
    if (ret >= 0)
        ret += int(sr->done_io);
    else if (sr->done_io)
        ret = int(sr->done_io);
    io_req_set_res(req, ret, 0);
    return 0;
}

namespace {

// Picks the provided buffers of a send: one, or for a bundle as many as the length allows.
int io_send_select_buffer(io_request *req, unsigned issue_flags, io_async_msghdr *kmsg)
{
    io_sr_msg *sr = sr_cmd(req);
    buf_sel_arg arg = {};
    arg.iovs = &kmsg->fast_iov;
    // A length of 0 sets no limit of the program's own; 0x7fffffff then keeps the total within the
    // int that holds the result.
    arg.max_len = sr->len ? size_t(sr->len) : 0x7fffffff;
    arg.nr_iovs = 1;
    arg.buf_group = sr->buf_group;
    if (kmsg->vec.iov) {
        // The argument's count is 16 bits wide, so a cached array with more entries is offered as
        // 65535 instead of having its size cut to the low bits.
        arg.nr_iovs = u16(kmsg->vec.nr > 0xffff ? 0xffff : kmsg->vec.nr);
        arg.iovs = kmsg->vec.iov;
        arg.mode = KBUF_MODE_FREE;
    }
    // A single send must take one buffer even when a large array is cached. Only a bundle may fill
    // several entries, and only it may have the array grown.
    if (!(sr->flags & IORING_RECVSEND_BUNDLE))
        arg.nr_iovs = 1;
    else
        arg.mode |= KBUF_MODE_EXPAND;
    io_buffer_group *bl;
    int ret = io_buffers_select(req, &arg, &bl, issue_flags);
    // A missing buffer is reported as -ENOBUFS, the code a program expects when its group has run
    // out.
    if (ret < 0)
        return ret == -ENOENT ? -ENOBUFS : ret;
    // The selection returned an array that is neither of those offered. The record takes
    // ownership, and the flag makes sure that it is freed if the request ends early. The array
    // cached before is not freed here, since KBUF_MODE_FREE left that to the selection.
    if (arg.iovs != &kmsg->fast_iov && arg.iovs != kmsg->vec.iov) {
        kmsg->vec.nr = arg.nr_iovs;
        kmsg->vec.iov = arg.iovs;
        req->flags |= REQ_NEED_CLEANUP;
    }
    // From here sr->len is the number of bytes selected, no longer the program's limit; a bundle
    // restores the limit from mshot_len before it selects again.
    sr->len = int(arg.out_len);
    if (ret == 1) {
        sr->buf = arg.iovs[0].iov_base;
        return import_ubuf(ITER_SOURCE, sr->buf, arg.iovs[0].iov_len, &kmsg->msg.msg_iter);
    }
    iov_iter_init(&kmsg->msg.msg_iter, ITER_SOURCE, arg.iovs, unsigned(ret), arg.out_len);
    return 0;
}

// A bundle send's completion: false when the request goes on with the next bundle.
bool io_send_finish(io_request *req, io_async_msghdr *kmsg, int *ret, unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    if (!(sr->flags & IORING_RECVSEND_BUNDLE)) {
        u32 cflags = io_net_put_kbufs(req, *ret, kmsg, issue_flags);
        io_req_set_res(req, *ret, cflags);
        *ret = 0;
        return true;
    }
    u32 cflags = io_net_put_kbufs(req, *ret, kmsg, issue_flags);
    // A bundle ends here when nothing was sent, when the group has no more buffers, when the
    // request has been through polling, or when a worker runs it. The final completion then
    // carries no CQE_MORE.
    if (*ret <= 0 || (req->flags & (REQ_GROUP_EMPTY | REQ_POLLED)) || (issue_flags & ISSUE_UNLOCKED)) {
        io_req_set_res(req, *ret, cflags);
        *ret = 0;
        return true;
    }
    // The extra completion was accepted, so the state of this round is undone: no bytes carried
    // over, the full length again, and a fresh view of the group. If it is not accepted, the same
    // result becomes the final completion instead.
    if (io_req_post_cqe(req, *ret, cflags | CQE_MORE)) {
        sr->done_io = 0;
        sr->flags &= ~RECV_NO_RETRY;
        sr->len = int(sr->mshot_len);
        req->flags &= ~REQ_GROUP_EMPTY;
        return false;
    }
    io_req_set_res(req, *ret, cflags);
    *ret = 0;
    return true;
}

} // namespace

// Issues SEND, in rounds for a bundle. Each round selects buffers if it holds none, sends them,
// and lets io_send_finish decide between another round and the end.
int io_send(io_request *req, unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    io_async_msghdr *kmsg = req_msg(req);
    socket *sock;
    unsigned flags;
    if (int err = io_sr_begin(req, issue_flags, &sock, &flags))
        return err;
    int ret;
retry_bundle:
    // A selection kept by a short transfer goes on with its iterator.
    if ((req->flags & REQ_BUFFER_SELECT) && !(req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING))) {
        ret = io_send_select_buffer(req, issue_flags, kmsg);
        if (ret)
            return ret;
    }
    {
        int min_ret = 0;
        if (flags & MSG_WAITALL)
            min_ret = int(iov_iter_count(&kmsg->msg.msg_iter));
        // Flags meant for use inside the kernel are removed from what the program passed.
        // MSG_WAITALL has been read for the minimum before this.
        flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
        kmsg->msg.msg_flags = flags;
        ret = sock_sendmsg(sock, &kmsg->msg);
        if (ret < min_ret) {
            if (ret == -EAGAIN && (issue_flags & ISSUE_NONBLOCK))
                return -EAGAIN;
            if (ret > 0 && io_net_retry(sock, int(flags))) {
                // For a buffer of 4096 bytes of which 1500 went out, 2596 remain, starting 1500
                // bytes further on, and done_io grows by 1500. The buffer stays selected, so the
                // next issue skips the selection above.
                sr->len -= ret;
                sr->buf = static_cast<char *>(sr->buf) + ret;
                sr->done_io += u32(ret);
                return io_net_kbuf_recyle(req, kmsg, ret, issue_flags);
            }
            if (is_restart(ret))
                ret = -EINTR;
            req_set_fail(req);
        }
        if (ret >= 0)
            ret += int(sr->done_io);
        else if (sr->done_io)
            ret = int(sr->done_io);
    }
    if (!io_send_finish(req, kmsg, &ret, issue_flags))
        goto retry_bundle;
    io_netmsg_recycle(req, issue_flags);
    return ret;
}

// ---- Receives ----

namespace {

// The record of a receive that needs one (every RECVMSG; a RECV that selects buffers, gathers a
// bundle or runs multishot).
noinline int io_recvmsg_prep_record(io_request *req)
{
    io_sr_msg *sr = sr_cmd(req);
    io_async_msghdr *kmsg = io_msg_alloc_async(req);
    if (!kmsg)
        return -ENOMEM;
    if (req->opcode == OP_RECV) {
        // The record's message starts cleared: no name, no control data, no I/O control block.
        kmsg->msg.msg_get_inq = true;
        if (req->flags & REQ_BUFFER_SELECT)
            return 0;
        return import_ubuf(ITER_DEST, sr->buf, u32(sr->len), &kmsg->msg.msg_iter);
    }
    user_msghdr msg;
    int ret = io_msg_copy_hdr(req, kmsg, &msg, ITER_DEST, &kmsg->uaddr);
    if (ret)
        return ret;
    if ((req->flags & REQ_BUFFER_SELECT) && (req->flags & REQ_APOLL_MULTISHOT)) {
        // The header, the name area and the control area must fit below 0x7ffffff0 together.
        constexpr u32 LIMIT = 0x7ffffff0u;
        // Read as unsigned, a negative length becomes a huge one: -1 turns into 0xffffffff and
        // fails the test below.
        u32 namelen = u32(msg.msg_namelen);
        if (namelen >= LIMIT)
            return -EOVERFLOW;
        u64 hdr = u64(sizeof(io_uring_recvmsg_out)) + namelen + msg.msg_controllen;
        if (hdr > LIMIT)
            return -EOVERFLOW;
        // Both sizes are fixed for the life of the request, so that the payload of each shot
        // starts at the same offset in its buffer, however long the actual name or control data
        // is.
        kmsg->namelen = int(namelen);
        kmsg->controllen = msg.msg_controllen;
    }
    return 0;
}

} // namespace

// Prepares RECV and RECVMSG. A RECV without provided buffers, bundle or multishot ends here with
// no record, and io_recv later picks its path by that absence.
int io_recvmsg_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_sr_msg *sr = sr_cmd(req);
    sr->done_io = 0;
    sr->notif = nullptr;
    if (READ_ONCE(sqe->off))
        return -EINVAL;
    sr->buf = uptr(READ_ONCE(sqe->addr));
    sr->len = int(READ_ONCE(sqe->len));
    if (sr->len < 0)
        return -EINVAL;
    sr->flags = READ_ONCE(sqe->ioprio);
    if (sr->flags & ~RECVMSG_FLAGS)
        return -EINVAL;
    sr->msg_flags = READ_ONCE(sqe->rw_flags);
    if (sr->msg_flags & MSG_DONTWAIT)
        req->flags |= REQ_NOWAIT;
    // A read of the error queue waits for an error, not for ordinary input, so the poll must not
    // wake for readable data.
    if (sr->msg_flags & MSG_ERRQUEUE)
        req->flags |= REQ_CLEAR_POLLIN;
    if (req->flags & REQ_BUFFER_SELECT)
        sr->buf_group = READ_ONCE(sqe->buf_index);
    sr->mshot_total_len = sr->mshot_len = 0;
    // In a multishot RECV this word limits the total number of bytes over all shots, with 0 for no
    // limit. In the other receives it has no meaning and must be zero.
    u32 word44 = READ_ONCE(sqe->file_index);
    if (sr->flags & IORING_RECV_MULTISHOT) {
        // Each shot needs a fresh buffer, which only a buffer group can supply. MSG_WAITALL is
        // refused as well, since a multishot receive completes with whatever has arrived.
        if (!(req->flags & REQ_BUFFER_SELECT))
            return -EINVAL;
        if (sr->msg_flags & MSG_WAITALL)
            return -EINVAL;
        if (req->opcode == OP_RECV) {
            // The per-shot length is kept apart because selecting a buffer overwrites sr->len;
            // io_recv_finish restores it for the next shot.
            sr->mshot_len = u32(sr->len);
            sr->mshot_total_len = word44;
            if (sr->mshot_total_len)
                sr->flags |= IORING_RECV_MSHOT_LIM;
        } else if (word44) {
            return -EINVAL;
        }
        req->flags |= REQ_APOLL_MULTISHOT;
    } else if (word44) {
        return -EINVAL;
    }
    if ((sr->flags & IORING_RECVSEND_BUNDLE) && req->opcode == OP_RECVMSG)
        return -EINVAL;
    sr->nr_multishot_loops = 0;
    if (req->opcode == OP_RECV && !(req->flags & (REQ_BUFFER_SELECT | REQ_APOLL_MULTISHOT)) &&
        !(sr->flags & IORING_RECVSEND_BUNDLE)) {
        // A receive into the program's own buffer needs no record: each attempt builds its
        // message on the stack from the buffer and the length, which a short transfer moves
        // on (io_recv_short).  The length is bounded and the range checked here, once, as the
        // record's iterator would have been.
        if (u32(sr->len) > MAX_RW_COUNT)
            sr->len = int(MAX_RW_COUNT);
        return access_ok(sr->buf, u32(sr->len)) ? 0 : -EFAULT;
    }
    return io_recvmsg_prep_record(req);
}

namespace {

// The end of one receive of ret bytes: false when the request receives again at once (a
// bundle continuing into the same completion, or the next shot of a multishot receive); else
// *issue_ret is what the request's run returns.
bool io_recv_finish(io_request *req, io_async_msghdr *kmsg, int ret, bool mshot_finished, unsigned issue_flags,
                    int *issue_ret)
{
    io_sr_msg *sr = sr_cmd(req);
    u32 cflags = 0;
    // msg_inq was set to -1 before the receive, so a positive value is a real report of more data
    // waiting; 0 and an unreported value both leave the flag off.
    if (kmsg->msg.msg_inq > 0)
        cflags |= CQE_SOCK_DATA;
    if (ret > 0 && (sr->flags & IORING_RECV_MSHOT_LIM)) {
        // The amount taken is clipped so that the unsigned counter stops at zero. With a limit of
        // 10000 and shots of 4096 bytes, 5904 and then 1808 remain, and a third full shot takes
        // 1808 and ends the request.
        u32 take = u32(ret) < sr->mshot_total_len ? u32(ret) : sr->mshot_total_len;
        sr->mshot_total_len -= take;
        if (!sr->mshot_total_len) {
            sr->flags |= IORING_RECV_MSHOT_DONE;
            mshot_finished = true;
        }
    }
    if (sr->flags & IORING_RECVSEND_BUNDLE) {
        // The buffers of earlier rounds have been given back already, so only this round's bytes
        // count: with ret = 12288 and done_io = 8192, buffers for 4096 bytes are put.
        int this_ret = ret - int(sr->done_io);
        cflags |= io_net_put_kbufs(req, this_ret, kmsg, issue_flags);
        // In a continued bundle the completion keeps the buffer id of the first round, where the
        // program starts to read; only the three state flags come from the latest round.
        if (sr->flags & IORING_RECV_RETRY)
            cflags = (req->cqe.cflags & ~(CQE_MORE | CQE_SOCK_DATA | CQE_BUF_PARTIAL)) |
                     (cflags & (CQE_MORE | CQE_SOCK_DATA | CQE_BUF_PARTIAL));
        // This shot has delivered the full length the program set per shot. The bit stops the
        // bundle from growing and makes the multishot loop below give way instead of receiving
        // again at once.
        if (sr->mshot_len && ret >= int(sr->mshot_len))
            sr->flags |= IORING_RECV_MSHOT_CAP;
        // Continue into the same completion only if buffers remain, no state bit forbids it, more
        // data is known to wait, and this round filled its whole selection. With space left in a
        // buffer, the next data would not follow on directly in the program's view.
        if (!(req->flags & REQ_GROUP_EMPTY) && !(sr->flags & RECV_NO_RETRY) && kmsg->msg.msg_inq > 1 &&
            this_ret > 0 && !iov_iter_count(&kmsg->msg.msg_iter)) {
            req->cqe.cflags = cflags & ~(CQE_MORE | CQE_SOCK_DATA | CQE_BUF_PARTIAL);
            // The amount waiting becomes the limit of the next selection, so that about as many
            // buffers are taken as there is data for.
            sr->len = kmsg->msg.msg_inq;
            sr->done_io += u32(this_ret);
            sr->flags |= IORING_RECV_RETRY;
            return false;
        }
    } else {
        cflags |= io_put_kbuf(req, ret, issue_flags);
    }
    // Reports one shot and keeps the request alive. If the extra completion cannot be posted, the
    // same result goes out below as the last one, without CQE_MORE, and the program learns that
    // the multishot receive is over.
    if ((req->flags & REQ_APOLL_MULTISHOT) && !mshot_finished && io_req_post_cqe(req, ret, cflags | CQE_MORE)) {
        sr->done_io = 0;
        sr->flags &= ~(IORING_RECV_RETRY | IORING_RECV_PARTIAL_MAP);
        req->flags &= ~REQ_GROUP_EMPTY;
        sr->len = int(sr->mshot_len);
        *issue_ret = -EAGAIN;
        // A negative msg_inq means that the socket did not say, so it is tried again as well; the
        // try that finds nothing returns -EAGAIN and goes to polling.
        if ((cflags & CQE_SOCK_DATA) || kmsg->msg.msg_inq < 0) {
            if (sr->nr_multishot_loops++ < MULTISHOT_MAX_RETRY && !(sr->flags & IORING_RECV_MSHOT_CAP))
                return false;
            sr->nr_multishot_loops = 0;
            sr->flags &= ~IORING_RECV_MSHOT_CAP;
            // Data may still be waiting, so a request run from its poll handling asks to be queued
            // again rather than to wait for a new event.
            if (issue_flags & ISSUE_MULTISHOT)
                *issue_ret = IOU_REQUEUE;
        }
        return true;
    }
    // The last completion: multishot ended, was never on, or the CQ ring is full.
    io_req_set_res(req, ret, cflags);
    io_netmsg_recycle(req, issue_flags);
    *issue_ret = 0;
    return true;
}

// The layout of a multishot RECVMSG buffer: the control area after the name area, the payload
// after both; -EFAULT when the buffer cannot hold the header and the two areas.
int io_recvmsg_prep_multishot(io_async_msghdr *kmsg, io_sr_msg *sr, void **buf, size_t *len)
{
    size_t hdr = sizeof(io_uring_recvmsg_out) + size_t(kmsg->namelen) + kmsg->controllen;
    if (*len < hdr)
        return -EFAULT;
    if (kmsg->controllen) {
        kmsg->msg.msg_control = static_cast<char *>(*buf) + sizeof(io_uring_recvmsg_out) + kmsg->namelen;
        // Set again for each shot, because the receive changes the length in the message and the
        // next shot must start with the full area.
        kmsg->msg.msg_controllen = kmsg->controllen;
        kmsg->msg.msg_control_is_user = true;
    } else {
        kmsg->msg.msg_control = nullptr;
        kmsg->msg.msg_controllen = 0;
    }
    // The start of the whole buffer is kept here for io_recvmsg_multishot, which writes the header
    // and the name there after the receive.
    sr->buf = *buf;
    kmsg->payloadlen = u32(*len - hdr);
    *len = kmsg->payloadlen;
    *buf = static_cast<char *>(*buf) + hdr;
    return 0;
}

// Runs one shot and then writes the header and the sender's name in front of the payload. They
// come last because their lengths are known only after the receive. The return value counts the
// bytes of the buffer in use, header and areas included, or is an error.
int io_recvmsg_multishot(socket *sock, io_sr_msg *sr, io_async_msghdr *kmsg, unsigned flags, bool *finished)
{
    kmsg->msg.msg_name = kmsg->namelen ? &kmsg->addr : nullptr;
    kmsg->msg.msg_flags = flags & MSG_CMSG_CLOEXEC;
    kmsg->msg.msg_namelen = 0;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    int err = sock_recvmsg(sock, &kmsg->msg, int(flags));
    *finished = err <= 0;
    if (err < 0)
        return err;
    io_uring_recvmsg_out hdr;
    hdr.namelen = u32(kmsg->msg.msg_namelen);
    // The message holds the unused part of the control area after the receive, so the difference
    // is what was written: 64 requested and 40 left gives 24.
    hdr.controllen = u32(kmsg->controllen - kmsg->msg.msg_controllen);
    hdr.payloadlen = u32(err);
    hdr.flags = kmsg->msg.msg_flags & ~MSG_CMSG_COMPAT_;
    int copy_name = 0;
    if (kmsg->namelen) {
        // The reported name length may exceed what was copied. The copy is limited to the area the
        // program reserved and to the record's storage, and a negative length copies nothing.
        copy_name = kmsg->msg.msg_namelen < kmsg->namelen ? kmsg->msg.msg_namelen : kmsg->namelen;
        if (copy_name < 0)
            copy_name = 0;
        if (copy_name > int(sizeof(kmsg->addr)))
            copy_name = int(sizeof(kmsg->addr));
    }
    char *out = static_cast<char *>(sr->buf);
    if (copy_to_user(out, &hdr, sizeof hdr) ||
        (copy_name && copy_to_user(out + sizeof hdr, &kmsg->addr, unsigned(copy_name)))) {
        *finished = true;
        return -EFAULT;
    }
    // With truncated data reported at its real length, err can exceed the space. The header shows
    // the real length, while the result counts only what lies in the buffer.
    u32 payload = u32(err) < kmsg->payloadlen ? u32(err) : kmsg->payloadlen;
    // The name and control areas count in full even if they were partly used: 16 + 16 + 64 and
    // 1000 bytes of payload give 1096.
    return int(sizeof hdr + u32(kmsg->namelen) + kmsg->controllen + payload);
}

// Picks the provided buffers of a receive.
int io_recv_buf_select(io_request *req, io_async_msghdr *kmsg, unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    // Peeked buffers stay in the ring until they are committed, so the ring lock has to be held
    // from here to the put. A worker does not hold it and falls back to selecting one buffer.
    if ((sr->flags & IORING_RECVSEND_BUNDLE) && !(issue_flags & ISSUE_UNLOCKED)) {
        buf_sel_arg arg = {};
        arg.iovs = &kmsg->fast_iov;
        arg.nr_iovs = 1;
        arg.mode = KBUF_MODE_EXPAND;
        arg.buf_group = sr->buf_group;
        if (kmsg->vec.iov) {
            arg.nr_iovs = u16(kmsg->vec.nr > 0xffff ? 0xffff : kmsg->vec.nr);
            arg.iovs = kmsg->vec.iov;
            arg.mode |= KBUF_MODE_FREE;
        }
        // The program's length comes first; failing that, the amount an earlier receive reported
        // as waiting; otherwise max_len stays 0.
        if (sr->len)
            arg.max_len = size_t(sr->len);
        else if (kmsg->msg.msg_inq > 1)
            arg.max_len = size_t(kmsg->msg.msg_inq);
        // A multishot receive with a total limit must not select past it: with 1808 bytes left and
        // a length of 4096, the limit becomes 1808.
        if ((sr->flags & IORING_RECV_MSHOT_LIM) && (!arg.max_len || arg.max_len > sr->mshot_total_len))
            arg.max_len = sr->mshot_total_len;
        io_buffer_group *bl = io_buffer_get_list(req->ctx, sr->buf_group);
        // io_net_ring_group finds the group through this field when the buffers are put back.
        req->buf_group = sr->buf_group;
        int ret = io_buffers_peek(req, &arg, bl);
        if (ret < 0)
            return ret == -ENOENT ? -ENOBUFS : ret;
        if (arg.iovs != &kmsg->fast_iov && arg.iovs != kmsg->vec.iov) {
            kmsg->vec.nr = arg.nr_iovs;
            kmsg->vec.iov = arg.iovs;
            req->flags |= REQ_NEED_CLEANUP;
        }
        // The bit blocks a continued bundle, because the selection covers a buffer only in part.
        if (arg.partial_map)
            sr->flags |= IORING_RECV_PARTIAL_MAP;
        if (ret == 1) {
            sr->buf = arg.iovs[0].iov_base;
            return import_ubuf(ITER_DEST, sr->buf, arg.iovs[0].iov_len, &kmsg->msg.msg_iter);
        }
        iov_iter_init(&kmsg->msg.msg_iter, ITER_DEST, arg.iovs, unsigned(ret), arg.out_len);
        return 0;
    }
    size_t len = u32(sr->len);
    u64 addr;
    if (!io_buffer_select(req, &len, sr->buf_group, &addr, nullptr, issue_flags))
        return -ENOBUFS;
    sr->buf = uptr(addr);
    sr->len = int(len);
    return import_ubuf(ITER_DEST, sr->buf, len, &kmsg->msg.msg_iter);
}

// The common end of a receive below its minimum.
int io_recv_short(io_request *req, io_async_msghdr *kmsg, socket *sock, int ret, unsigned flags,
                  unsigned issue_flags, bool *retry)
{
    io_sr_msg *sr = sr_cmd(req);
    *retry = false;
    if (ret == -EAGAIN && (issue_flags & ISSUE_NONBLOCK)) {
        // Nothing was received, so the buffer goes back to its group while the request waits, and
        // the next attempt selects anew.
        io_kbuf_recycle(req, issue_flags);
        *retry = true;
        return -EAGAIN;
    }
    if (ret > 0 && io_net_retry(sock, int(flags))) {
        sr->len -= ret;
        sr->buf = static_cast<char *>(sr->buf) + ret;
        sr->done_io += u32(ret);
        *retry = true;
        return io_net_kbuf_recyle(req, kmsg, ret, issue_flags);
    }
    if (is_restart(ret))
        ret = -EINTR;
    req_set_fail(req);
    return ret;
}

// Whether the request still holds a selection from an earlier, short attempt.
bool io_recv_holds_selection(io_request *req)
{
    // Both parts are needed: the flags show that a buffer is held, and done_io shows that part of
    // it is filled, so that a new selection would lose the place.
    return (req->flags & (REQ_BUFFER_SELECTED | REQ_BUFFER_RING)) && sr_cmd(req)->done_io;
}

} // namespace

namespace {

// A receive into the program's own buffer, without provided buffers, bundles or multishot: one
// receive through a message on the stack and its completion (io_recv_loop's steps for such a
// request, which has no record).
__always_inline int io_recv_plain(io_request *req, socket *sock, unsigned flags, unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    msghdr msg;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    // -1 stands for not reported; the completion sets CQE_SOCK_DATA only if the socket replaces it
    // with a positive count.
    msg.msg_inq = -1;
    // Built from the command on each attempt. After a short transfer sr->buf and sr->len already
    // describe the rest, so no iterator has to survive between attempts.
    iov_iter_ubuf(&msg.msg_iter, ITER_DEST, sr->buf, u32(sr->len));
    msg.msg_control = nullptr;
    msg.msg_control_is_user = false;
    msg.msg_get_inq = true;
    msg.msg_flags = 0;
    msg.msg_controllen = 0;
    msg.msg_iocb = nullptr;
    msg.msg_ubuf = nullptr;
    msg.sg_from_iter = nullptr;
    int min_ret = 0;
    if (flags & MSG_WAITALL)
        min_ret = int(iov_iter_count(&msg.msg_iter));
    int ret = sock_recvmsg(sock, &msg, int(flags));
    if (unlikely(ret < min_ret)) {
        bool retry;
        // There is no record to pass. The null is not followed, because this request never holds
        // provided buffers.
        int r = io_recv_short(req, nullptr, sock, ret, flags, issue_flags, &retry);
        if (retry)
            return r;
        ret = r;
    } else if ((flags & MSG_WAITALL) && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        req_set_fail(req);
    }
    // An end of stream after a first part returns 0 here, and the bytes received before it are
    // reported instead.
    if (ret > 0)
        ret += int(sr->done_io);
    else if (sr->done_io)
        ret = int(sr->done_io);
    io_req_set_res(req, ret, msg.msg_inq > 0 ? CQE_SOCK_DATA : 0);
    return 0;
}

// Receives that select buffers, gather bundles or run multishot.
noinline int io_recv_loop(io_request *req, io_async_msghdr *kmsg, socket *sock, unsigned flags,
                         unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    while (true) {
        if ((req->flags & REQ_BUFFER_SELECT) && !io_recv_holds_selection(req)) {
            int err = io_recv_buf_select(req, kmsg, issue_flags);
            if (err) {
                // A failed selection ends the request with the error as its final completion, and
                // 0 tells the caller that the result is set.
                req_set_fail(req);
                io_req_set_res(req, err, 0);
                io_netmsg_recycle(req, issue_flags);
                return 0;
            }
        }
        // Reset for each round: a figure left from the round before would be taken for a report of
        // waiting data.
        kmsg->msg.msg_inq = -1;
        kmsg->msg.msg_flags = 0;
        int min_ret = 0;
        if (flags & MSG_WAITALL)
            min_ret = int(iov_iter_count(&kmsg->msg.msg_iter));
        int ret = sock_recvmsg(sock, &kmsg->msg, int(flags));
        if (ret < min_ret) {
            bool retry;
            int r = io_recv_short(req, kmsg, sock, ret, flags, issue_flags, &retry);
            if (retry)
                return r;
            ret = r;
        } else if ((flags & MSG_WAITALL) && (kmsg->msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
            req_set_fail(req);
        }
        // Decided before done_io is added. An end of stream after a first part gives a positive
        // total, yet it must still end a multishot receive.
        bool mshot_finished = ret <= 0;
        if (ret > 0)
            ret += int(sr->done_io);
        else if (sr->done_io)
            ret = int(sr->done_io);
        else
            io_kbuf_recycle(req, issue_flags);
        int issue_ret;
        if (io_recv_finish(req, kmsg, ret, mshot_finished, issue_flags, &issue_ret))
            return issue_ret;
    }
}

} // namespace

int io_recv(io_request *req, unsigned issue_flags)
{
    io_async_msghdr *kmsg = req_msg(req);
    socket *sock;
    unsigned flags;
    if (int err = io_sr_begin(req, issue_flags, &sock, &flags))
        return err;
    // Prep leaves out the record only for a receive into the program's own buffer, so its absence
    // selects the short path.
    if (!kmsg)
        return io_recv_plain(req, sock, flags, issue_flags);
    return io_recv_loop(req, kmsg, sock, flags, issue_flags);
}

// Issues RECVMSG. It follows the same rounds as io_recv_loop, but takes one provided buffer at a
// time and, for multishot, lays out each buffer with a header, a name area and a control area
// before the payload.
int io_recvmsg(io_request *req, unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    io_async_msghdr *kmsg = req_msg(req);
    socket *sock;
    unsigned flags;
    if (int err = io_sr_begin(req, issue_flags, &sock, &flags))
        return err;
    bool multishot = req->flags & REQ_APOLL_MULTISHOT;
    while (true) {
        if ((req->flags & REQ_BUFFER_SELECT) && !io_recv_holds_selection(req)) {
            size_t len = u32(sr->len);
            u64 addr;
            int err = -ENOBUFS;
            if (io_buffer_select(req, &len, sr->buf_group, &addr, nullptr, issue_flags)) {
                void *buf = uptr(addr);
                err = 0;
                if (multishot)
                    err = io_recvmsg_prep_multishot(kmsg, sr, &buf, &len);
                if (!err)
                    err = import_ubuf(ITER_DEST, buf, len, &kmsg->msg.msg_iter);
                // The buffer was taken but cannot be used, for example because it is too small for
                // the header and the areas, so it goes back to the group before the request fails.
                if (err)
                    io_kbuf_recycle(req, issue_flags);
            }
            if (err) {
                req_set_fail(req);
                io_req_set_res(req, err, 0);
                io_netmsg_recycle(req, issue_flags);
                return 0;
            }
        }
        kmsg->msg.msg_get_inq = true;
        kmsg->msg.msg_inq = -1;
        int min_ret = 0;
        int ret;
        bool mshot_finished;
        // The minimum stays 0 for multishot, since prep refuses MSG_WAITALL together with it.
        if (multishot) {
            ret = io_recvmsg_multishot(sock, sr, kmsg, flags, &mshot_finished);
        } else {
            // The control area is the program's own; a control buffer keeps MSG_WAITALL from
            // setting a minimum.
            if ((flags & MSG_WAITALL) && !kmsg->msg.msg_controllen)
                min_ret = int(iov_iter_count(&kmsg->msg.msg_iter));
            ret = int(__sys_recvmsg_sock(sock, &kmsg->msg, sr->umsg, kmsg->uaddr, flags));
        }
        if (ret < min_ret) {
            if (ret == -EAGAIN && (issue_flags & ISSUE_NONBLOCK)) {
                io_kbuf_recycle(req, issue_flags);
                return -EAGAIN;
            }
            bool retry;
            int r = io_recv_short(req, kmsg, sock, ret, flags, issue_flags, &retry);
            if (retry)
                return r;
            ret = r;
        } else if ((flags & MSG_WAITALL) && (kmsg->msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
            req_set_fail(req);
        }
        mshot_finished = ret <= 0;
        if (ret > 0)
            ret += int(sr->done_io);
        else if (sr->done_io)
            ret = int(sr->done_io);
        else
            io_kbuf_recycle(req, issue_flags);
        int issue_ret;
        if (io_recv_finish(req, kmsg, ret, mshot_finished, issue_flags, &issue_ret))
            return issue_ret;
    }
}

// ---- Zero-copy receive: only its checks (no receive queue can be registered here) ----

int io_recvzc_prep(io_request *req, const io_uring_sqe *sqe)
{
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->addr3))
        return -EINVAL;
    // The interface queue index names a registered receive queue of the ring: there is none.
    (void)READ_ONCE(sqe->file_index);
    (void)req;
    return -EINVAL;
}

int io_recvzc(io_request *req, unsigned)
{
    io_sr_msg *sr = sr_cmd(req);
    if (!(req->flags & REQ_POLLED) && (sr->flags & IORING_RECVSEND_POLL_FIRST))
        return -EAGAIN;
    if (!sock_from_file(req->file))
        return -ENOTSOCK;
    return -EOPNOTSUPP;
}

// ---- Zero-copy sends ----

void io_send_zc_cleanup(io_request *req)
{
    // Runs when a zero-copy send ends with its cleanup still pending: after a failed prep, a
    // cancelled wait or a run on a worker. Flushing the notification lets go of the request's hold
    // on it, and the null pointer prevents a second flush.
    io_sr_msg *zc = sr_cmd(req);
    io_async_msghdr *io = req_msg(req);
    if (io)
        io_vec_free(&io->vec);
    if (zc->notif) {
        io_notif_flush(zc->notif);
        zc->notif = nullptr;
    }
}

int io_send_zc_prep(io_request *req, const io_uring_sqe *sqe)
{
    io_sr_msg *zc = sr_cmd(req);
    io_ring_ctx *ctx = req->ctx;
    zc->done_io = 0;
    zc->nr_multishot_loops = 0;
    zc->notif = nullptr;
    // A zero-copy send reports twice, once for the send and once when the pages are free again, so
    // a request to suppress its completion is refused.
    if (READ_ONCE(sqe->pad) || (req->flags & REQ_SKIP_CQE))
        return -EINVAL;
    io_request *notif = io_alloc_notif(ctx);
    if (!notif)
        return -ENOMEM;
    zc->notif = notif;
    u64 notif_data = READ_ONCE(sqe->addr3);
    // The notification carries the program's separate tag if one is given, else the tag of the
    // send itself; CQE_NOTIF tells the two completions apart.
    notif->cqe.user_data = notif_data ? notif_data : req->cqe.user_data;
    notif->cqe.res = 0;
    notif->cqe.cflags = CQE_NOTIF;
    // Set before the checks that follow, so that an error return from here on still has the
    // notification flushed by the cleanup.
    req->flags |= REQ_NEED_CLEANUP | REQ_POLL_NO_LAZY;
    zc->flags = READ_ONCE(sqe->ioprio);
    if (zc->flags & ~SENDZC_FLAGS)
        return -EINVAL;
    if (zc->flags & IORING_SEND_ZC_REPORT_USAGE)
        io_notif_to_data(notif)->zc_report = true;
    zc->len = int(READ_ONCE(sqe->len));
    zc->msg_flags = READ_ONCE(sqe->rw_flags) | MSG_NOSIGNAL | MSG_ZEROCOPY;
    req->buf_index = READ_ONCE(sqe->buf_index);
    if (zc->msg_flags & MSG_DONTWAIT)
        req->flags |= REQ_NOWAIT;
    zc->buf = uptr(READ_ONCE(sqe->addr));
    if (zc->len < 0)
        return -EINVAL;
    io_async_msghdr *iomsg = io_msg_alloc_async(req);
    if (!iomsg)
        return -ENOMEM;
    // The record holds the vector cache: a cleanup that runs before the flush frees both.
    req->flags |= REQ_NEED_CLEANUP;
    int ret = req->opcode == OP_SEND_ZC ? io_send_setup(req, sqe) : io_sendmsg_setup(req, sqe);
    if (ret)
        return ret;
    // Registered buffers return before the accounting. For ordinary memory, the bytes are charged
    // through the notification, because their pages stay in use until the network stack has
    // finished with them.
    if (zc->flags & IORING_RECVSEND_FIXED_BUF) {
        iomsg->msg.sg_from_iter = io_sg_from_iter;
        return 0;
    }
    iomsg->msg.sg_from_iter = io_sg_from_iter_iovec;
    return io_notif_account_mem(notif, u32(zc->len));
}

namespace {

// The registered buffer of a zero-copy send, imported through the notification: its node
// reference stays with the notification until the network stack lets the pages go.
int io_send_zc_import(io_request *req, unsigned issue_flags)
{
    io_sr_msg *sr = sr_cmd(req);
    io_async_msghdr *kmsg = req_msg(req);
    io_request *notif = sr->notif;
    // The import acts on the notification as if it were the request, so the buffer index is copied
    // there first.
    notif->buf_index = req->buf_index;
    notif->file = nullptr;
    if (sr->flags & IORING_SEND_VECTORIZED || req->opcode != OP_SEND_ZC)
        return io_import_reg_vec(ITER_SOURCE, &kmsg->msg.msg_iter, notif, &kmsg->vec, sr->nr_iovs, issue_flags);
    return io_import_reg_buf(notif, &kmsg->msg.msg_iter, u64(uintptr_t(sr->buf)), u32(sr->len), ITER_SOURCE,
                             issue_flags);
}

} // namespace

// Issues SEND_ZC and SENDMSG_ZC. The steps follow io_send and io_sendmsg, with the data tied to
// the notification through msg_ubuf. The socket must declare support for zero copy, else the
// request fails with -EOPNOTSUPP.
int io_sendmsg_zc(io_request *req, unsigned issue_flags)
{
    io_sr_msg *zc = sr_cmd(req);
    io_async_msghdr *kmsg = req_msg(req);
    socket *sock = sock_from_file(req->file);
    if (!sock)
        return -ENOTSOCK;
    if (!test_bit(SOCK_SUPPORT_ZC, &sock->flags))
        return -EOPNOTSUPP;
    if (!(req->flags & REQ_POLLED) && (zc->flags & IORING_RECVSEND_POLL_FIRST))
        return -EAGAIN;
    if (req->flags & REQ_IMPORT_AT_ISSUE) {
        int ret = io_send_zc_import(req, issue_flags);
        if (ret)
            return ret;
        // Cleared so that the import happens once. A later attempt after a short send must go on
        // with the advanced iterator; importing again would send from the start.
        req->flags &= ~REQ_IMPORT_AT_ISSUE;
    }
    unsigned msg_flags = zc->msg_flags;
    if (issue_flags & ISSUE_NONBLOCK)
        msg_flags |= MSG_DONTWAIT;
    int min_ret = 0;
    if (msg_flags & MSG_WAITALL)
        min_ret = int(iov_iter_count(&kmsg->msg.msg_iter));
    msg_flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
    kmsg->msg.msg_flags = msg_flags;
    kmsg->msg.msg_ubuf = &io_notif_to_data(zc->notif)->uarg;
    int ret;
    if (req->opcode == OP_SEND_ZC) {
        ret = sock_sendmsg(sock, &kmsg->msg);
    } else {
        kmsg->msg.msg_control = zc->msg_control;
        kmsg->msg.msg_control_is_user = true;
        if (!zc->msg_control)
            kmsg->msg.msg_controllen = 0;
        size_t ctl_len = kmsg->msg.msg_controllen;
        ret = int(__sys_sendmsg_sock(sock, &kmsg->msg, msg_flags));
        kmsg->msg.msg_controllen = ctl_len;
    }
    if (ret < min_ret) {
        if (ret == -EAGAIN && (issue_flags & ISSUE_NONBLOCK))
            return -EAGAIN;
        if (ret > 0 && io_net_retry(sock, int(kmsg->msg.msg_flags))) {
            // The iterator keeps the place in the data. The control data went out with the first
            // part, so its pointer and length are dropped.
            zc->done_io += u32(ret);
            zc->msg_control = nullptr;
            kmsg->msg.msg_controllen = 0;
            return -EAGAIN;
        }
        if (is_restart(ret))
            ret = -EINTR;
        req_set_fail(req);
    }
    if (ret >= 0)
        ret += int(zc->done_io);
    else if (zc->done_io)
        ret = int(zc->done_io);
    // Locked: the notification is flushed now; a worker leaves it to the cleanup.
    if (!(issue_flags & ISSUE_UNLOCKED)) {
        io_notif_flush(zc->notif);
        zc->notif = nullptr;
        io_vec_free(&kmsg->vec);
        io_netmsg_recycle(req, issue_flags);
        // Nothing is left for the cleanup, and the flag must go with it. On a worker it stays set,
        // and io_send_zc_cleanup flushes the notification later.
        req->flags &= ~REQ_NEED_CLEANUP;
    }
    // CQE_MORE is set even for a failed send, since the notification's completion still follows.
    io_req_set_res(req, ret, CQE_MORE);
    return 0;
}

// ---- Socket management ----

namespace {

constexpr u32 IORING_FILE_INDEX_ALLOC = 0xffffffffu;
constexpr u16 IORING_ACCEPT_MULTISHOT = 0x1, IORING_ACCEPT_DONTWAIT = 0x2, IORING_ACCEPT_POLL_FIRST = 0x4;

// The command structures here are laid over the request's fixed command area, which the size
// checks guard. In ACCEPT and SOCKET, file_slot 0 asks for an ordinary descriptor, while other
// values place the file in the ring's own table.
struct io_accept_cmd {
    void *addr;
    int *addr_len;
    int flags;
    int iou_flags;
    u32 file_slot;
    unsigned long nofile;
};
static_assert(sizeof(io_accept_cmd) <= sizeof(io_cmd_data));

struct io_socket_cmd {
    int domain;
    int type;
    int protocol;
    int flags;
    u32 file_slot;
    unsigned long nofile;
};
static_assert(sizeof(io_socket_cmd) <= sizeof(io_cmd_data));

struct io_connect_cmd {
    void *addr;
    int addr_len;
    // Carries state between attempts of one CONNECT: in_progress after the socket began to
    // connect, seen_econnaborted after one aborted attempt, so that a second one is reported.
    bool in_progress;
    bool seen_econnaborted;
};
static_assert(sizeof(io_connect_cmd) <= sizeof(io_cmd_data));

struct io_bind_cmd {
    int addr_len;
};
struct io_listen_cmd {
    int backlog;
};
struct io_shutdown_cmd {
    int how;
};

// The address record of CONNECT and BIND.
struct io_async_addr {
    sockaddr_storage addr;
};
static_assert(sizeof(io_async_addr) == 128);

io_accept_cmd *accept_cmd(io_request *req) { return reinterpret_cast<io_accept_cmd *>(&req->cmd); }
io_socket_cmd *socket_cmd(io_request *req) { return reinterpret_cast<io_socket_cmd *>(&req->cmd); }
io_connect_cmd *connect_cmd(io_request *req) { return reinterpret_cast<io_connect_cmd *>(&req->cmd); }
io_bind_cmd *bind_cmd(io_request *req) { return reinterpret_cast<io_bind_cmd *>(&req->cmd); }
io_listen_cmd *listen_cmd(io_request *req) { return reinterpret_cast<io_listen_cmd *>(&req->cmd); }
io_shutdown_cmd *shutdown_cmd(io_request *req) { return reinterpret_cast<io_shutdown_cmd *>(&req->cmd); }

// The memory is not cleared; the prep functions fill it with move_addr_to_kernel. It belongs to
// the request through async_data, so their error paths do not free it.
void *io_alloc_addr(io_request *req)
{
    void *p = kmalloc(sizeof(io_async_addr), GFP_KERNEL);
    if (!p)
        return nullptr;
    req->async_data = p;
    req->flags |= REQ_ASYNC_DATA;
    return p;
}

} // namespace

int io_accept_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *accept = accept_cmd(req);
    if (READ_ONCE(sqe->len) || READ_ONCE(sqe->buf_index))
        return -EINVAL;
    accept->addr = uptr(READ_ONCE(sqe->addr));
    accept->addr_len = static_cast<int *>(uptr(READ_ONCE(sqe->off)));
    accept->flags = int(READ_ONCE(sqe->rw_flags));
    accept->iou_flags = READ_ONCE(sqe->ioprio);
    if (accept->iou_flags & ~(IORING_ACCEPT_MULTISHOT | IORING_ACCEPT_DONTWAIT | IORING_ACCEPT_POLL_FIRST))
        return -EINVAL;
    accept->file_slot = READ_ONCE(sqe->file_index);
    if (accept->file_slot) {
        if (accept->flags & SOCK_CLOEXEC)
            return -EINVAL;
        // Every accepted connection needs a slot of its own, so multishot with a fixed table must
        // let the ring choose; one named slot could not hold them all.
        if ((accept->iou_flags & IORING_ACCEPT_MULTISHOT) && accept->file_slot != IORING_FILE_INDEX_ALLOC)
            return -EINVAL;
    }
    if (accept->flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    // Read at prep, where current is the submitting task, and applied when the request is issued.
    accept->nofile = task_rlimit(current, RLIMIT_NOFILE);
    if (accept->iou_flags & IORING_ACCEPT_MULTISHOT)
        req->flags |= REQ_APOLL_MULTISHOT;
    if (accept->iou_flags & IORING_ACCEPT_DONTWAIT)
        req->flags |= REQ_NOWAIT;
    return 0;
}

int io_accept(io_request *req, unsigned issue_flags)
{
    auto *accept = accept_cmd(req);
    bool force_nonblock = issue_flags & ISSUE_NONBLOCK;
    bool fixed = accept->file_slot != 0;
    if (!(req->flags & REQ_POLLED) && (accept->iou_flags & IORING_ACCEPT_POLL_FIRST))
        return -EAGAIN;
    while (true) {
        proto_accept_arg arg = {};
        arg.flags = force_nonblock ? O_NONBLOCK : 0;
        // -1 stands for not reported. Only a 0 sets CQE_SOCK_DATA, as it says that more
        // connections are queued.
        arg.is_empty = -1;
        int fd = 0;
        if (!fixed) {
            // The descriptor is reserved before the accept, so that a full table is noticed while
            // the connection is still in the queue. If the accept then fails, the number is
            // released.
            fd = __get_unused_fd_flags(unsigned(accept->flags), accept->nofile);
            if (fd < 0)
                return io_complete_with(req, fd);
        }
        struct file *f = do_accept(req->file, &arg, accept->addr, accept->addr_len, accept->flags);
        int ret;
        if (IS_ERR(f)) {
            if (!fixed)
                put_unused_fd(unsigned(fd));
            ret = int(PTR_ERR(f));
            if (ret == -EAGAIN && force_nonblock && !(req->flags & REQ_NOWAIT))
                return -EAGAIN;
            if (is_restart(ret))
                ret = -EINTR;
        } else if (!fixed) {
            fd_install(unsigned(fd), f);
            ret = fd;
        } else {
            ret = io_fixed_fd_install(req, issue_flags, f, accept->file_slot);
        }
        u32 cflags = 0;
        if (!arg.is_empty)
            cflags |= CQE_SOCK_DATA;
        // After a posted shot the loop goes on while more connections wait or the socket did not
        // say. A queue reported empty returns -EAGAIN and waits for the next event.
        if (ret >= 0 && (req->flags & REQ_APOLL_MULTISHOT) && io_req_post_cqe(req, ret, cflags | CQE_MORE)) {
            if (cflags & CQE_SOCK_DATA || arg.is_empty == -1)
                continue;
            return -EAGAIN;
        }
        if (ret < 0)
            req_set_fail(req);
        io_req_set_res(req, ret, cflags);
        return 0;
    }
}

int io_socket_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *sock = socket_cmd(req);
    if (READ_ONCE(sqe->addr) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->buf_index))
        return -EINVAL;
    // SOCKET has no file to act on, so the descriptor field carries the domain, the offset the
    // type and the length the protocol.
    sock->domain = READ_ONCE(sqe->fd);
    sock->type = int(READ_ONCE(sqe->off));
    sock->protocol = int(READ_ONCE(sqe->len));
    sock->file_slot = READ_ONCE(sqe->file_index);
    sock->nofile = task_rlimit(current, RLIMIT_NOFILE);
    // The bits above the type proper are the creation flags. Only close-on-exec and non-blocking
    // are accepted, and the former is refused for a slot in the ring's table, where no descriptor
    // exists to carry it.
    sock->flags = sock->type & ~SOCK_TYPE_MASK;
    if (sock->file_slot && (sock->flags & SOCK_CLOEXEC))
        return -EINVAL;
    if (sock->flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    return 0;
}

void io_socket_bpf_populate(void *ctx, io_request *req)
{
    auto *sock = socket_cmd(req);
    // The three values are laid out for the filter program in this order, as 32-bit integers.
    s32 vals[3] = {sock->domain, sock->type, sock->protocol};
    memcpy(ctx, vals, sizeof vals);
}

int io_socket(io_request *req, unsigned issue_flags)
{
    auto *sock = socket_cmd(req);
    bool fixed = sock->file_slot != 0;
    int fd = 0;
    if (!fixed) {
        fd = __get_unused_fd_flags(unsigned(sock->flags), sock->nofile);
        if (fd < 0)
            return io_complete_with(req, fd);
    }
    struct file *f = __sys_socket_file(sock->domain, sock->type, sock->protocol);
    int ret;
    if (IS_ERR(f)) {
        if (!fixed)
            put_unused_fd(unsigned(fd));
        ret = int(PTR_ERR(f));
        if (ret == -EAGAIN && (issue_flags & ISSUE_NONBLOCK))
            return -EAGAIN;
        return io_complete_with(req, ret);
    }
    if (!fixed) {
        fd_install(unsigned(fd), f);
        ret = fd;
    } else {
        ret = io_fixed_fd_install(req, issue_flags, f, sock->file_slot);
    }
    return io_complete_with(req, ret);
}

int io_connect_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *conn = connect_cmd(req);
    if (READ_ONCE(sqe->len) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    conn->addr = uptr(READ_ONCE(sqe->addr));
    conn->addr_len = int(READ_ONCE(sqe->off));
    conn->in_progress = conn->seen_econnaborted = false;
    auto *io = static_cast<io_async_addr *>(io_alloc_addr(req));
    if (!io)
        return -ENOMEM;
    // The address is copied at prep, so later attempts do not depend on the program's memory.
    return move_addr_to_kernel(conn->addr, conn->addr_len, &io->addr);
}

// Issues CONNECT, usually over several runs: the first starts the connection and returns -EAGAIN,
// and a run after polling collects the outcome.
int io_connect(io_request *req, unsigned issue_flags)
{
    auto *connect = connect_cmd(req);
    auto *io = static_cast<io_async_addr *>(req->async_data);
    bool force_nonblock = issue_flags & ISSUE_NONBLOCK;
    socket *sock = sock_from_file(req->file);
    int ret;
    if (connect->in_progress) {
        // An error event on a connection under way means that it has failed. The socket's pending
        // error is the result, and connecting again would start a new attempt instead of reporting
        // it.
        poll_table pt = {nullptr, EPOLLERR_};
        if (vfs_poll(req->file, &pt) & EPOLLERR_) {
            ret = sock ? sock_error(sock->sk) : -ENOTSOCK;
            goto out;
        }
    }
    ret = __sys_connect_file(req->file, &io->addr, connect->addr_len, force_nonblock ? O_NONBLOCK : 0);
    if ((ret == -EAGAIN || ret == -EINPROGRESS || ret == -ECONNABORTED) && force_nonblock) {
        if (ret == -EINPROGRESS) {
            connect->in_progress = true;
        } else if (ret == -ECONNABORTED) {
            // One aborted attempt is tried again; the second ends the request with -ECONNABORTED.
            if (connect->seen_econnaborted)
                goto out;
            connect->seen_econnaborted = true;
        }
        return -EAGAIN;
    }
    // These codes are normal for a repeated call once the connection has been settled. A pending
    // error of 0 then completes the request as a success.
    if (connect->in_progress && (ret == -EBADFD || ret == -EISCONN)) {
        // The earlier attempt finished: its outcome is the socket's pending error.
        ret = sock ? sock_error(sock->sk) : -ENOTSOCK;
    }
    if (is_restart(ret))
        ret = -EINTR;
out:
    return io_complete_with(req, ret);
}

// The address is copied into the request's record, so the command keeps only its length. An
// AF_UNIX name that starts with a zero byte is no path in the file system and does not force the
// request onto a worker.
int io_bind_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *bind = bind_cmd(req);
    if (READ_ONCE(sqe->len) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    void *uaddr = uptr(READ_ONCE(sqe->addr));
    bind->addr_len = int(READ_ONCE(sqe->off));
    auto *io = static_cast<io_async_addr *>(io_alloc_addr(req));
    if (!io)
        return -ENOMEM;
    int ret = move_addr_to_kernel(uaddr, bind->addr_len, &io->addr);
    if (ret)
        return ret;
    // A path name is looked up and created in the file system: that may block.
    if (io->addr.ss_family == AF_UNIX && bind->addr_len > 2 && io->addr.data[0])
        req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_bind(io_request *req, unsigned)
{
    auto *bind = bind_cmd(req);
    auto *io = static_cast<io_async_addr *>(req->async_data);
    socket *sock = sock_from_file(req->file);
    if (!sock)
        return io_complete_with(req, -ENOTSOCK);
    return io_complete_with(req, __sys_bind_socket(sock, &io->addr, bind->addr_len));
}

int io_listen_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *listen = listen_cmd(req);
    if (READ_ONCE(sqe->addr) || READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->rw_flags) ||
        READ_ONCE(sqe->file_index) || READ_ONCE(sqe->off))
        return -EINVAL;
    // The backlog travels in the length field and is handed to the socket layer unchecked here;
    // every other field tested above must be zero.
    listen->backlog = int(READ_ONCE(sqe->len));
    return 0;
}

int io_listen(io_request *req, unsigned)
{
    auto *listen = listen_cmd(req);
    socket *sock = sock_from_file(req->file);
    if (!sock)
        return io_complete_with(req, -ENOTSOCK);
    return io_complete_with(req, __sys_listen_socket(sock, listen->backlog));
}

int io_shutdown_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *shutdown = shutdown_cmd(req);
    if (READ_ONCE(sqe->off) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->buf_index) ||
        READ_ONCE(sqe->file_index))
        return -EINVAL;
    shutdown->how = int(READ_ONCE(sqe->len));
    // Sends the request to a worker from the start instead of trying it first in the submitting
    // task.
    req->flags |= REQ_FORCE_ASYNC;
    return 0;
}

int io_shutdown(io_request *req, unsigned)
{
    auto *shutdown = shutdown_cmd(req);
    socket *sock = sock_from_file(req->file);
    if (!sock)
        return io_complete_with(req, -ENOTSOCK);
    return io_complete_with(req, __sys_shutdown_sock(sock, shutdown->how));
}

} // namespace vorel

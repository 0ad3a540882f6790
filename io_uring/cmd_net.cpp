// The passthrough commands of socket files (URING_CMD on a socket): queued input and output
// bytes, getting and setting options, transmit timestamps reported as 32-byte completions, and
// the local or peer name.
#include "net.h"

#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/io_uring_cmd.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock.h>
#include <vorel/string.h>
#include <uapi/vorel/errqueue.h>

namespace vorel {

namespace {

// Runs a command on a socket file by confirming that the file is a socket, switching on cmd_op and
// handing the work to one helper per operation. Arguments are read from the submission entry at
// fixed byte offsets, and the return value is a negative error or the result itself, such as a
// byte count or an option length. The timestamp command differs: it moves packets off the socket's
// error queue, posts one 32-byte completion for each, and returns -EAGAIN instead of a result.
constexpr u32 SOCKET_URING_OP_SIOCINQ = 0;
constexpr u32 SOCKET_URING_OP_SIOCOUTQ = 1;
constexpr u32 SOCKET_URING_OP_GETSOCKOPT = 2;
constexpr u32 SOCKET_URING_OP_SETSOCKOPT = 3;
constexpr u32 SOCKET_URING_OP_TX_TIMESTAMP = 4;
constexpr u32 SOCKET_URING_OP_GETSOCKNAME = 5;
constexpr int SIOCINQ_ = 0x4004667f;
constexpr int SIOCOUTQ_ = 0x40047473;
constexpr u32 CQE_TSTAMP_HW = 0x10000;
constexpr unsigned CQE_TSTAMP_TYPE_SHIFT = 17;
constexpr u32 EPOLLERR_ = 0x8;
constexpr unsigned ISSUE_COMPAT = 0x1000;

u32 sqe_u32(const io_uring_sqe *sqe, unsigned off)
{
    u32 v;
    // Copying bytes avoids alignment and aliasing trouble when a field is read by offset; the
    // caller must keep off + 4 within the entry.
    memcpy(&v, reinterpret_cast<const u8 *>(sqe) + off, sizeof v);
    return v;
}
u64 sqe_u64(const io_uring_sqe *sqe, unsigned off)
{
    u64 v;
    memcpy(&v, reinterpret_cast<const u8 *>(sqe) + off, sizeof v);
    return v;
}
void *uptr(u64 v) { return reinterpret_cast<void *>(uintptr_t(v)); }

int io_uring_cmd_getsockopt(socket *sock, uring_cmd_record *cmd, unsigned issue_flags)
{
    const io_uring_sqe *sqe = cmd->sqe;
    bool compat = issue_flags & ISSUE_COMPAT;
    int level = int(sqe_u32(sqe, 16));
    // Reading is limited to the generic socket level, and other levels are refused before optval
    // is used. The setter passes every level on.
    if (level != SOL_SOCKET)
        return -EOPNOTSUPP;
    void *optval = uptr(sqe_u64(sqe, 48));
    int optname = int(sqe_u32(sqe, 20));
    int optlen = int(sqe_u32(sqe, 44));
    // The length arrives by value in the entry, so the callee gets a kernel pointer to the local
    // copy while the option buffer stays a user pointer. On success that local is returned as the
    // command's result.
    int err = do_sock_getsockopt(sock, compat, level, optname, USER_SOCKPTR(optval), KERNEL_SOCKPTR(&optlen));
    if (err)
        return err;
    return optlen;
}

int io_uring_cmd_setsockopt(socket *sock, uring_cmd_record *cmd, unsigned issue_flags)
{
    const io_uring_sqe *sqe = cmd->sqe;
    bool compat = issue_flags & ISSUE_COMPAT;
    void *optval = uptr(sqe_u64(sqe, 48));
    int optname = int(sqe_u32(sqe, 20));
    int optlen = int(sqe_u32(sqe, 44));
    int level = int(sqe_u32(sqe, 16));
    return do_sock_setsockopt(sock, compat, level, optname, USER_SOCKPTR(optval), optlen);
}

// The transmit timestamp an error-queue packet carries: its key, type and stamp.
bool io_process_timestamp_skb(uring_cmd_record *cmd, struct sock *sk, skbuff *skb, unsigned issue_flags)
{
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    io_request *req = reinterpret_cast<io_request *>(reinterpret_cast<char *>(cmd) - offsetof(io_request, cmd));
    // A nonzero hardware stamp wins; zero means there is none, and the packet's own timestamp is
    // used instead.
    s64 ns = skb_shinfo(skb)->hwtstamp;
    bool hw = ns != 0;
    if (!hw)
        ns = skb->timestamp;
    io_uring_cqe cqe[2];
    cqe[0].user_data = 0;
    cqe[0].res = s32(serr->ee.ee_data);
    // The type sits above the hardware bit: type 1 gives 0x20000, and 0x30000 once CQE_TSTAMP_HW
    // is added.
    cqe[0].flags = u32(serr->ee.ee_info) << CQE_TSTAMP_TYPE_SHIFT;
    if (hw)
        cqe[0].flags |= CQE_TSTAMP_HW;
    // Seconds and leftover nanoseconds: 1500000000 ns becomes {1, 500000000}. The pair fills the
    // second 16 bytes of the completion.
    s64 ts[2] = {ns / 1000000000LL, ns % 1000000000LL};
    static_assert(sizeof ts == sizeof cqe[1]);
    memcpy(&cqe[1], ts, sizeof ts);
    (void)req;
    (void)sk;
    return io_uring_cmd_post_mshot_cqe32(cmd, issue_flags, cqe);
}

bool skb_has_tx_timestamp(skbuff *skb)
{
    return SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
           (skb->timestamp || skb_shinfo(skb)->hwtstamp);
}

int io_uring_cmd_timestamp(socket *sock, uring_cmd_record *cmd, unsigned issue_flags)
{
    struct sock *sk = sock->sk;
    // Each stamp needs a 32-byte completion, so the command is refused before it arms anything or
    // touches the queue.
    if (!(issue_flags & ISSUE_BIG_CQE))
        return -EINVAL;
    // The poll is set up before the queue is scanned, and a nonzero return ends the command with
    // no packet taken.
    int ret = io_cmd_poll_multishot(cmd, issue_flags, EPOLLERR_);
    if (ret)
        return ret;
    skbuff_queue *q = &sk->sk_error_queue;
    skbuff_queue list;
    __skb_queue_head_init(&list);
    unsigned long flags;
    // Matching packets move to a private list under the lock, so completions are posted and
    // packets freed with the lock dropped and interrupts restored.
    spin_lock_irqsave(&q->lock, flags);
    for (skbuff *skb = skb_peek(q), *next; skb; skb = next) {
        // The successor is read before the packet can be unlinked, which would clear its links.
        // The queue is circular, so reaching its own head means the end.
        next = skb->next == reinterpret_cast<skbuff *>(q) ? nullptr : skb->next;
        if (!skb_has_tx_timestamp(skb))
            continue;
        __skb_unlink(skb, q);
        __skb_queue_tail(&list, skb);
    }
    spin_unlock_irqrestore(&q->lock, flags);
    while (skbuff *skb = __skb_dequeue(&list)) {
        if (!io_process_timestamp_skb(cmd, sk, skb, issue_flags)) {
            // No room: this packet and the rest go back to the error queue.
            __skb_queue_head(&list, skb);
            spin_lock_irqsave(&q->lock, flags);
            // Taking from the tail and pushing to the head keeps the order: with B and C left, C
            // goes back first and then B in front of it, both ahead of packets queued meanwhile.
            while (skbuff *back = __skb_dequeue_tail(&list))
                __skb_queue_head(q, back);
            spin_unlock_irqrestore(&q->lock, flags);
            break;
        }
        kfree_skb(skb);
    }
    return -EAGAIN;
}

int io_uring_cmd_getsockname(socket *sock, uring_cmd_record *cmd, unsigned)
{
    const io_uring_sqe *sqe = cmd->sqe;
    // Besides the address, the length pointer and the peer selector, every field is 0.
    if (READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->len) || sqe_u32(sqe, 20) || READ_ONCE(sqe->buf_index) ||
        READ_ONCE(sqe->personality) || READ_ONCE(sqe->pad))
        return -EINVAL;
    void *uaddr = uptr(READ_ONCE(sqe->addr));
    int *ulen = static_cast<int *>(uptr(READ_ONCE(sqe->addr3)));
    // 0 asks for the socket's own name and 1 for the peer's; larger values are refused.
    u32 peer = sqe_u32(sqe, 44);
    if (peer > 1)
        return -EINVAL;
    return do_getsockname(sock, int(peer), uaddr, ulen);
}

} // namespace

int io_uring_cmd_sock(uring_cmd_record *cmd, unsigned issue_flags)
{
    // private_data is a socket only when the file uses the socket operations, so the comparison
    // has to come before the cast.
    socket *sock = cmd->file->f_op == &socket_file_ops ? static_cast<socket *>(cmd->file->private_data) : nullptr;
    if (!sock || !sock->sk)
        return -ENOTSOCK;
    struct sock *sk = sock->sk;
    // Loaded once, so the null checks and the call below use the same protocol table even if the
    // socket's pointer changes.
    const proto *prot = READ_ONCE(sk->sk_prot);
    int arg;
    int ret;
    switch (cmd->cmd_op) {
    case SOCKET_URING_OP_SIOCINQ:
        if (!prot || !prot->ioctl)
            return -EOPNOTSUPP;
        // The handler stores the count in arg, which is meaningful only when it returns 0.
        ret = prot->ioctl(sk, SIOCINQ_, &arg);
        return ret ? ret : arg;
    case SOCKET_URING_OP_SIOCOUTQ:
        if (!prot || !prot->ioctl)
            return -EOPNOTSUPP;
        ret = prot->ioctl(sk, SIOCOUTQ_, &arg);
        return ret ? ret : arg;
    case SOCKET_URING_OP_GETSOCKOPT:
        return io_uring_cmd_getsockopt(sock, cmd, issue_flags);
    case SOCKET_URING_OP_SETSOCKOPT:
        return io_uring_cmd_setsockopt(sock, cmd, issue_flags);
    case SOCKET_URING_OP_TX_TIMESTAMP:
        return io_uring_cmd_timestamp(sock, cmd, issue_flags);
    case SOCKET_URING_OP_GETSOCKNAME:
        return io_uring_cmd_getsockname(sock, cmd, issue_flags);
    default:
        return -EOPNOTSUPP;
    }
}

} // namespace vorel

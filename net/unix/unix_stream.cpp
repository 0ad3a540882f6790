// Local stream and seqpacket sockets: listening, connecting through an embryo socket that the
// listener's queue holds until accept, socket pairs, the stream send loop (segments with the
// sender's credentials and passed descriptors, the out-of-band byte), the read loop shared by
// receive, shutdown, poll and the family's one socket option.
#include <vorel/af_unix.h>
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/pid.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/scm.h>
#include <vorel/signal.h>
#include <vorel/skbuff.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock_ts.h>
#include <vorel/splice.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {


// Implements byte streams as packets placed directly on the peer's sk_receive_queue, and the
// connection setup that seqpacket sockets share. Connect builds the server-side socket itself,
// links both ends and queues a packet that refers to it; accept takes the packet and grafts that
// socket onto the caller's. Senders queue under the peer's state lock and the queue's spinlock,
// adding to queued_bytes. Readers serialize on iolock, take the state lock before the queue lock,
// and advance a packet's consumed count until it is empty and can be unlinked. oob_skb marks the
// pending urgent byte in that same queue.
void unix_sock_graft(struct sock *sk, socket *parent)
{
    WRITE_ONCE(sk->sk_wq, &parent->wq);
    parent->sk = sk;
    sk->sk_socket = parent;
    sk->sk_uid = SOCK_INODE(parent)->i_uid;
    sk->sk_ino = SOCK_INODE(parent)->i_ino;
}

} // namespace

int unix_listen(socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (!READ_ONCE(u->addr))
        return -EINVAL;
    unix_peercred pc = {};
    int err = prepare_peercred(&pc);
    if (err)
        return err;
    unix_state_lock(sk);
    err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        goto out_unlock;
    // A larger backlog makes room, so connectors waiting on a full queue are woken; they retest
    // under the state lock held here, after the new value is stored.
    if (u32(backlog) > sk->sk_max_ack_backlog)
        wake_up_interruptible_all(&u->peer_wq.wait);
    sk->sk_max_ack_backlog = u32(backlog);
    WRITE_ONCE(sk->sk_state, TCP_LISTEN);
    init_peercred(sk, &pc);
    err = 0;
out_unlock:
    unix_state_unlock(sk);
    drop_peercred(&pc);
    return err;
}

int unix_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
    auto *sunaddr = reinterpret_cast<sockaddr_un *>(uaddr);
    struct sock *sk = sock->sk, *newsk = nullptr, *other = nullptr;
    net *n = sock_net(sk);
    unix_sock *u = unix_sk(sk), *newu;
    skbuff *skb = nullptr;
    unix_peercred pc = {};
    long timeo;
    int err = unix_validate_addr(sunaddr, addr_len);
    if (err)
        return err;
    if (unix_may_passcred(sk) && !READ_ONCE(u->addr)) {
        err = unix_autobind(sk);
        if (err)
            return err;
    }
    timeo = (flags & O_NONBLOCK) ? 0 : READ_ONCE(sk->sk_sndtimeo);
    err = prepare_peercred(&pc);
    if (err)
        return err;
    // The server end and its queue packet are allocated before any state lock is taken, since both
    // allocations may sleep. The packet is charged to newsk, which is how accept finds the socket
    // through skb->sk.
    newsk = unix_create1(n, nullptr, 0, sock->type);
    if (IS_ERR(newsk)) {
        err = int(PTR_ERR(newsk));
        newsk = nullptr;
        goto out;
    }
    skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
    if (!skb) {
        err = -ENOMEM;
        goto out;
    }
restart:
    other = unix_find_other(n, sunaddr, addr_len, sk->sk_type, flags);
    if (IS_ERR(other)) {
        err = int(PTR_ERR(other));
        other = nullptr;
        goto out;
    }
    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN))
        goto out_unlock;
    // The queue is full only above the backlog, so a backlog of 0 still holds one pending
    // connection. The wait returns with the listener unlocked, and its reference is dropped
    // because the name may belong to another socket by then.
    if (skb_queue_len(&other->sk_receive_queue) > other->sk_max_ack_backlog) {
        err = -EAGAIN;
        if (!timeo)
            goto out_unlock;
        timeo = unix_wait_for_peer(other, timeo);
        sock_put(other);
        other = nullptr;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
        goto restart;
    }
    {
        // The state is first read without the lock: a listening socket that connects to itself has
        // other == sk, and taking its lock again would deadlock. It sees TCP_LISTEN here and gets
        // EINVAL. The second look, under the lock, catches a connect that ran in parallel.
        u8 st = READ_ONCE(sk->sk_state);
        if (st != TCP_CLOSE) {
            err = st == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
            goto out_unlock;
        }
        unix_state_lock(sk);
        st = sk->sk_state;
        if (st != TCP_CLOSE) {
            unix_state_unlock(sk);
            err = st == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
            goto out_unlock;
        }
    }
    // Each end owns a reference to the other: this one is for newu->peer, the hold on newsk below
    // is for sk's peer pointer.
    sock_hold(sk);
    newu = unix_sk(newsk);
    newu->peer = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    newsk->sk_scm_flags = other->sk_scm_flags;
    init_peercred(newsk, &pc);
    newu->listener = other;
    // Until accept grafts it, the new end has no socket object, so its own peer_wq serves as its
    // wait queue.
    WRITE_ONCE(newsk->sk_wq, &newu->peer_wq);
    {
        unix_sock *otheru = unix_sk(other);
        if (otheru->path.dentry) {
            path_get(&otheru->path);
            newu->path = otheru->path;
        }
        // The new end shares the listener's address. The barrier makes the path and address
        // visible before the pointer, since addr is also tested without a lock.
        refcount_inc(&otheru->addr->refcnt);
        smp_wmb();
        WRITE_ONCE(newu->addr, otheru->addr);
    }
    copy_peercred(sk, other);
    sock->state = SS_CONNECTED;
    WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
    sock_hold(newsk);
    unix_sk(sk)->peer = newsk;
    unix_state_unlock(sk);

    spin_lock(&other->sk_receive_queue.lock);
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;

out_unlock:
    unix_state_unlock(other);
    sock_put(other);
out:
    kfree_skb(skb);
    if (newsk)
        unix_release_sock(newsk, 0);
    drop_peercred(&pc);
    return err;
}

int unix_accept(socket *sock, socket *newsock, proto_accept_arg *arg)
{
    struct sock *sk = sock->sk;
    arg->err = -EOPNOTSUPP;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        goto out;
    arg->err = -EINVAL;
    if (READ_ONCE(sk->sk_state) != TCP_LISTEN)
        goto out;
    {
        skbuff *skb = skb_recv_datagram(sk, (arg->flags & O_NONBLOCK) ? MSG_DONTWAIT : 0, &arg->err);
        if (!skb) {
            // No packet and no error means the listener was shut down for receiving.
            if (arg->err == 0)
                arg->err = -EINVAL;
            goto out;
        }
        struct sock *tsk = skb->sk;
        skb_free_datagram(sk, skb);
        // There is one pending connection fewer, so a connector waiting for room may try again.
        wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);
        if (tsk->sk_type == SOCK_STREAM)
            set_bit(SOCK_CUSTOM_SOCKOPT, &newsock->flags);
        unix_state_lock(tsk);
        unix_update_edges(unix_sk(tsk));
        newsock->state = SS_CONNECTED;
        unix_sock_graft(tsk, newsock);
        unix_state_unlock(tsk);
        return 0;
    }
out:
    return arg->err;
}

int unix_socketpair(socket *socka, socket *sockb)
{
    struct sock *ska = socka->sk, *skb = sockb->sk;
    unix_peercred pa = {}, pb = {};
    int err = prepare_peercred(&pa);
    if (err)
        return err;
    err = prepare_peercred(&pb);
    if (err) {
        drop_peercred(&pa);
        return err;
    }
    sock_hold(ska);
    unix_sk(ska)->peer = skb;
    sock_hold(skb);
    unix_sk(skb)->peer = ska;
    init_peercred(ska, &pa);
    init_peercred(skb, &pb);
    drop_peercred(&pa);
    drop_peercred(&pb);
    WRITE_ONCE(ska->sk_state, TCP_ESTABLISHED);
    WRITE_ONCE(skb->sk_state, TCP_ESTABLISHED);
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
    return 0;
}

// ---- Sending ------------------------------------------------------------------------------------

namespace {

// Queues the urgent byte as a packet of its own and points oob_skb at it, so the reader can tell
// it from ordinary data. A previous mark is simply overwritten, which leaves its byte in the
// stream as ordinary data. fds_sent says whether an earlier segment already carried the
// descriptors.
int queue_oob(socket *sock, msghdr *msg, struct sock *other, scm_cookie *scm, bool fds_sent)
{
    unix_sock *ousk = unix_sk(other);
    int err;
    skbuff *skb = sock_alloc_send_pskb(sock->sk, 1, 0, msg->msg_flags & MSG_DONTWAIT, &err, 0);
    if (!skb)
        return err;
    err = unix_scm_to_skb(scm, skb, !fds_sent);
    if (err < 0)
        goto out;
    err = unix_maybe_add_creds(skb, sock->sk, other);
    if (err)
        goto out;
    skb_put(skb, 1);
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, 1);
    if (err)
        goto out;
    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
        err = -EPIPE;
        goto out_unlock;
    }
    if (UNIXCB(skb)->fp && !(other->sk_scm_flags & SK_SCM_RIGHTS)) {
        err = -EPERM;
        goto out_unlock;
    }
    scm_stat_add(other, skb);
    spin_lock(&other->sk_receive_queue.lock);
    // Mark, count and packet change together under the queue lock, which manage_oob and the urgent
    // read take before acting on them.
    WRITE_ONCE(ousk->oob_skb, skb);
    WRITE_ONCE(ousk->queued_bytes, ousk->queued_bytes + 1);
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);
    sk_send_sigurg(other);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    return 0;
out_unlock:
    unix_state_unlock(other);
out:
    consume_skb(skb);
    return err;
}

} // namespace

int unix_stream_sendmsg(socket *sock, msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct sock *other = nullptr;
    scm_cookie scm = {};
    bool fds_sent = false;
    int err = 0;
    size_t sent = 0;
    int data_len = 0;
    err = unix_scm_prepare(sock, msg, &scm);
    if (err < 0)
        return err;
    if (msg->msg_flags & MSG_OOB) {
        // The last byte of the buffer is the urgent one: with len 5, four bytes go through the
        // loop and queue_oob sends the fifth. A zero-length urgent send has no such byte and keeps
        // this error.
        err = -EOPNOTSUPP;
        if (len)
            len--;
        else
            goto out_err;
    }
    if (msg->msg_namelen) {
        err = READ_ONCE(sk->sk_state) == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    other = unix_peer(sk);
    if (!other) {
        err = -ENOTCONN;
        goto out_err;
    }
    if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
        goto pipe_err;

    while (sent < len) {
        size_t size = len - sent;
        bool splice = msg->msg_flags & MSG_SPLICE_PAGES;
        skbuff *skb;
        if (splice) {
            // The iterator's pages are attached by reference, not copied.
            skb = sock_alloc_send_pskb(sk, 0, 0, msg->msg_flags & MSG_DONTWAIT, &err, 0);
        } else {
            // A segment takes at most half the send buffer less 64 bytes, so a large write goes
            // out in pieces. With sk_sndbuf at 8192, 10000 bytes become 4032, 4032 and 1936,
            // UNIX_SKB_MAX permitting.
            size_t cap = size_t(READ_ONCE(sk->sk_sndbuf) >> 1) - 64;
            if (size > cap)
                size = cap;
            if (size > UNIX_SKB_MAX)
                size = UNIX_SKB_MAX;
            // What exceeds the linear part is rounded up to whole pages, but never above size.
            data_len = size > UNIX_SKB_LINEAR ? int(min(size, (size - UNIX_SKB_LINEAR + 4095) & ~size_t(4095))) : 0;
            skb = sock_alloc_send_pskb(sk, size - size_t(data_len), size_t(data_len), msg->msg_flags & MSG_DONTWAIT,
                                       &err, 3);
        }
        if (!skb)
            goto out_err;
        // Descriptors travel with the first segment only; without the flag the receiver would get
        // the same set again with each segment.
        err = unix_scm_to_skb(&scm, skb, !fds_sent);
        if (err < 0) {
            kfree_skb(skb);
            goto out_err;
        }
        fds_sent = true;
        err = unix_maybe_add_creds(skb, sk, other);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }
        if (splice) {
            // Nothing reads a checksum of local data: none is computed over the pages.
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            long got = skb_splice_from_iter(skb, &msg->msg_iter, long(min(size, size_t(0x7fffffff))));
            if (got < 0) {
                err = int(got);
                kfree_skb(skb);
                goto out_err;
            }
            // The splice may take fewer bytes than asked, and the loop continues with the rest.
            // The pages were not part of the allocation, so they are charged to the sender by
            // hand.
            size = size_t(got);
            refcount_add(unsigned(got), &sk->sk_wmem_alloc);
        } else {
            __skb_put(skb, unsigned(size) - unsigned(data_len));
            err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, int(size));
            if (err) {
                kfree_skb(skb);
                goto out_err;
            }
        }
        // The peer is checked only now, after allocation and copying that may sleep; the lock
        // keeps it from dying or shutting down before the packet is queued.
        unix_state_lock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            unix_state_unlock(other);
            kfree_skb(skb);
            goto pipe_err;
        }
        if (UNIXCB(skb)->fp && !(other->sk_scm_flags & SK_SCM_RIGHTS)) {
            unix_state_unlock(other);
            kfree_skb(skb);
            err = -EPERM;
            goto out_err;
        }
        scm_stat_add(other, skb);
        spin_lock(&other->sk_receive_queue.lock);
        WRITE_ONCE(unix_sk(other)->queued_bytes, unix_sk(other)->queued_bytes + skb->len);
        __skb_queue_tail(&other->sk_receive_queue, skb);
        spin_unlock(&other->sk_receive_queue.lock);
        unix_state_unlock(other);
        other->sk_data_ready(other);
        sent += size;
    }
    if (msg->msg_flags & MSG_OOB) {
        err = queue_oob(sock, msg, other, &scm, fds_sent);
        if (err)
            goto out_err;
        sent++;
    }
    unix_scm_release(&scm);
    return int(sent);

pipe_err:
    // SIGPIPE is raised only when nothing was sent. After a partial send the byte count is
    // returned, and the next call meets the broken pipe.
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    unix_scm_release(&scm);
    return sent ? int(sent) : err;
}

// ---- Reading ------------------------------------------------------------------------------------

long unix_stream_data_wait(struct sock *sk, long timeo, skbuff *last, unsigned int last_len, bool freezable)
{
    // Sleeps until the queue's tail differs from what the reader last saw, or until an error,
    // shutdown, signal or timeout ends the wait, and returns the time left. last is only compared
    // and never dereferenced, as another reader may have freed it while iolock was free.
    unsigned int state = TASK_INTERRUPTIBLE | (freezable ? TASK_FREEZABLE : 0);
    // The sock's wait queue also carries the write-space notices of packets this socket sent;
    // they are no news for a reader.
    DEFINE_WAIT_FUNC(wait, receiver_wake_function);
    unix_state_lock(sk);
    for (;;) {
        // The task is on the wait queue before the tests, so a packet that arrives after them
        // still wakes it.
        prepare_to_wait(&sk_sleep_wq(sk)->wait, &wait, int(state));
        skbuff *tail = skb_peek_tail(&sk->sk_receive_queue);
        if (tail != last || (tail && tail->len != last_len) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current) || !timeo)
            break;
        sk_wq_assign_bit(sk, SOCKWQ_ASYNC_WAITDATA, true);
        unix_state_unlock(sk);
        timeo = schedule_timeout(timeo);
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD))
            break;
        sk_wq_assign_bit(sk, SOCKWQ_ASYNC_WAITDATA, false);
    }
    finish_wait(&sk_sleep_wq(sk)->wait, &wait);
    unix_state_unlock(sk);
    return timeo;
}

namespace {

// One read request for both kinds of caller: recv_actor moves the bytes, to msg for a receive or
// to pipe for a splice, and the other pointer is null. The read loop takes a null msg as the sign
// to skip the address and control data.
struct unix_stream_read_state {
    int (*recv_actor)(skbuff *, int, int, unix_stream_read_state *);
    socket *sock;
    msghdr *msg;
    pipe_info *pipe;
    size_t size;
    int flags;
    unsigned int splice_flags;
};

int unix_stream_read_actor(skbuff *skb, int skip, int chunk, unix_stream_read_state *state)
{
    // skip counts from the first unread byte, so the position in the packet is consumed + skip:
    // with 30 consumed and a peek offset of 5, copying starts at 35. Returns chunk, or the copy's
    // error.
    int ret = skb_copy_datagram_iter(skb, int(UNIXCB(skb)->consumed) + skip, &state->msg->msg_iter, chunk);
    return ret ?: chunk;
}

int unix_stream_splice_actor(skbuff *skb, int skip, int chunk, unix_stream_read_state *state)
{
    return skb_splice_bits(skb, state->sock->sk, UNIXCB(skb)->consumed + unsigned(skip), state->pipe,
                           unsigned(chunk), state->splice_flags);
}

int unix_stream_recv_urg(unix_stream_read_state *state)
{
    socket *sock = state->sock;
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    // Reads the urgent byte out of order, wherever it sits in the queue. With SOCK_URGINLINE the
    // byte belongs to the normal stream, so the call fails with EINVAL just as when none is
    // pending.
    mutex_lock(&u->iolock);
    unix_state_lock(sk);
    spin_lock(&sk->sk_receive_queue.lock);
    skbuff *oob_skb = u->oob_skb;
    if (sock_flag(sk, SOCK_URGINLINE) || !oob_skb) {
        spin_unlock(&sk->sk_receive_queue.lock);
        unix_state_unlock(sk);
        mutex_unlock(&u->iolock);
        return -EINVAL;
    }
    skbuff *read_skb = nullptr;
    if (!(state->flags & MSG_PEEK)) {
        WRITE_ONCE(u->oob_skb, nullptr);
        WRITE_ONCE(u->queued_bytes, u->queued_bytes - 1);
        // The packet emptied here is left in the queue, where it keeps the position of the mark.
        // An older empty one right before it is no longer needed and is removed; the test against
        // the queue head keeps prev from being taken for a packet when oob_skb is first.
        skbuff *prev = oob_skb->prev;
        if (prev != reinterpret_cast<skbuff *>(&sk->sk_receive_queue) && !unix_skb_len(prev)) {
            __skb_unlink(prev, &sk->sk_receive_queue);
            read_skb = prev;
        }
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    unix_state_unlock(sk);
    // oob_skb stays linked and iolock keeps other readers from freeing it, so the copy, which may
    // fault, runs without spinlocks.
    int chunk = state->recv_actor(oob_skb, 0, 1, state);
    if (!(state->flags & MSG_PEEK))
        UNIXCB(oob_skb)->consumed += 1;
    mutex_unlock(&u->iolock);
    consume_skb(read_skb);
    if (chunk < 0)
        return -EFAULT;
    state->msg->msg_flags |= MSG_OOB;
    return 1;
}

// The out-of-band rules at the head of the queue: the packet to read, or NULL to stop.
skbuff *manage_oob(skbuff *skb, struct sock *sk, int flags, int copied)
{
    unix_sock *u = unix_sk(sk);
    skbuff *read_skb = nullptr, *unread_skb = nullptr;
    spin_lock(&sk->sk_receive_queue.lock);
    // An empty packet is what remains of an urgent byte read out of order. Unless the read stops
    // here, a peek steps over it and a consuming read unlinks it.
    if (!unix_skb_len(skb)) {
        if (copied && (!u->oob_skb || skb == u->oob_skb)) {
            skb = nullptr;
        } else if (flags & MSG_PEEK) {
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
        } else {
            read_skb = skb;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            __skb_unlink(read_skb, &sk->sk_receive_queue);
        }
        if (!skb)
            goto unlock;
    }
    if (skb != u->oob_skb)
        goto unlock;
    // A read that already has bytes stops at the mark. With ab queued, then urgent c, then d, the
    // first read returns ab. The next one starts at the mark: with SOCK_URGINLINE it goes on with
    // c, otherwise c is discarded and reading continues at d.
    if (copied) {
        skb = nullptr;
    } else if (!(flags & MSG_PEEK)) {
        WRITE_ONCE(u->oob_skb, nullptr);
        if (!sock_flag(sk, SOCK_URGINLINE)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            unread_skb = skb;
            skb = skb_peek(&sk->sk_receive_queue);
        }
    } else if (!sock_flag(sk, SOCK_URGINLINE)) {
        skb = skb_peek_next(skb, &sk->sk_receive_queue);
    }
unlock:
    spin_unlock(&sk->sk_receive_queue.lock);
    consume_skb(read_skb);
    kfree_skb_reason(unread_skb, SKB_DROP_REASON_UNIX_SKIP_OOB);
    return skb;
}

int unix_stream_read_generic(unix_stream_read_state *state, bool freezable)
{
    scm_cookie scm = {};
    socket *sock = state->sock;
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    int copied = 0;
    int flags = state->flags;
    int noblock = flags & MSG_DONTWAIT;
    bool check_creds = false;
    int target;
    int err = 0;
    long timeo;
    int skip;
    size_t size = state->size;
    unsigned int last_len;

    if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED) {
        err = -EINVAL;
        goto out;
    }
    if (flags & MSG_OOB) {
        err = unix_stream_recv_urg(state);
        goto out;
    }
    {
        // target is the number of bytes worth waiting for: sk_rcvlowat but no more than size, or
        // size itself with MSG_WAITALL, and at least 1. With a low-water mark of 1 and size 4096,
        // any data at all ends the wait.
        int lowat = READ_ONCE(sk->sk_rcvlowat);
        target = (flags & MSG_WAITALL) ? int(size) : (size_t(lowat) < size ? lowat : int(size));
        if (target < 1)
            target = 1;
    }
    timeo = noblock ? 0 : READ_ONCE(sk->sk_rcvtimeo);
    mutex_lock(&u->iolock);
    skip = sk_peek_offset(sk, flags);
    do {
        skbuff *skb, *last;
        int chunk;
    redo:
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD)) {
            err = -ECONNRESET;
            goto unlock;
        }
        last = skb = skb_peek(&sk->sk_receive_queue);
        last_len = last ? last->len : 0;
    again:
        if (skb && READ_ONCE(u->oob_skb)) {
            skb = manage_oob(skb, sk, flags, copied);
            // The read stopped at the mark with bytes in hand and returns them. With none copied,
            // a null packet is treated below like an empty queue.
            if (!skb && copied) {
                unix_state_unlock(sk);
                break;
            }
        }
        if (!skb) {
            // Enough copied data ends the read before a pending error is looked at, because
            // sock_error would also clear it.
            if (copied >= target)
                goto unlock;
            err = sock_error(sk);
            if (err)
                goto unlock;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                goto unlock;
            unix_state_unlock(sk);
            if (!timeo) {
                err = -EAGAIN;
                break;
            }
            // iolock is released for the sleep so that other readers can run; the queue may be
            // quite different afterwards, hence the fresh start at redo.
            mutex_unlock(&u->iolock);
            timeo = unix_stream_data_wait(sk, timeo, last, last_len, freezable);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                unix_scm_release(&scm);
                goto out;
            }
            mutex_lock(&u->iolock);
            goto redo;
        unlock:
            unix_state_unlock(sk);
            break;
        }
        // Walks past the packets that the peek offset covers: a skip of 5 over packets of 3 and 4
        // bytes ends 2 bytes into the second. Packets with no bytes left are stepped over as well,
        // since 0 >= 0 holds.
        while (skip >= int(unix_skb_len(skb))) {
            skip -= int(unix_skb_len(skb));
            last = skb;
            last_len = skb->len;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            if (!skb)
                goto again;
        }
        unix_state_unlock(sk);

        if (check_creds) {
            // Bytes sent under different credentials are not mixed in one read; the next call
            // starts with this packet.
            if (!unix_skb_scm_eq(skb, &scm))
                break;
        } else if (unix_may_passcred(sk)) {
            scm.pid = get_pid(UNIXCB(skb)->pid);
            scm.creds.pid = UNIXCB(skb)->pid ? u32(pid_vnr(UNIXCB(skb)->pid)) : 0;
            scm.creds.uid = UNIXCB(skb)->uid;
            scm.creds.gid = UNIXCB(skb)->gid;
            check_creds = true;
        }
        // Only the first packet's sender address is reported, so the name is cleared after use.
        if (state->msg && state->msg->msg_name) {
            unix_copy_addr(state->msg, skb->sk);
            state->msg->msg_name = nullptr;
        }
        {
            size_t ulen = unix_skb_len(skb) - unsigned(skip);
            chunk = int(ulen < size ? ulen : size);
        }
        chunk = state->recv_actor(skb, skip, chunk, state);
        if (chunk < 0) {
            if (copied == 0)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= size_t(chunk);

        if (!(flags & MSG_PEEK)) {
            UNIXCB(skb)->consumed += unsigned(chunk);
            sk_peek_offset_bwd(sk, chunk);
            // The descriptor list moves to scm, and the read ends with this packet, so a second
            // list can never overwrite it.
            if (UNIXCB(skb)->fp) {
                scm_stat_del(sk, skb);
                scm.fp = UNIXCB(skb)->fp;
                UNIXCB(skb)->fp = nullptr;
                unix_destroy_fpl(scm.fp);
            }
            if (unix_skb_len(skb))
                break;
            spin_lock(&sk->sk_receive_queue.lock);
            WRITE_ONCE(u->queued_bytes, u->queued_bytes - skb->len);
            __skb_unlink(skb, &sk->sk_receive_queue);
            spin_unlock(&sk->sk_receive_queue.lock);
            consume_skb(skb);
            if (scm.fp)
                break;
        } else {
            if (UNIXCB(skb)->fp) {
                unix_peek_fpl(UNIXCB(skb)->fp);
                scm.fp = scm_fp_dup(UNIXCB(skb)->fp);
            }
            sk_peek_offset_fwd(sk, chunk);
            if (UNIXCB(skb)->fp)
                break;
            // The peek offset lay in the packet just read; the following ones are peeked from
            // their start. The state lock is taken before stepping on because the code at again
            // expects it held.
            skip = 0;
            last = skb;
            last_len = skb->len;
            unix_state_lock(sk);
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            if (skb)
                goto again;
            unix_state_unlock(sk);
            break;
        }
    } while (size);
    mutex_unlock(&u->iolock);
    if (state->msg) {
        bool do_cmsg = READ_ONCE(u->report_inq);
        scm_recv_unix(sock, state->msg, &scm, flags);
        if (copied >= 0 && (state->msg->msg_get_inq || do_cmsg)) {
            // Read after iolock is released, so the reported count is a snapshot that may already
            // have changed.
            state->msg->msg_inq = int(READ_ONCE(u->queued_bytes));
            if (do_cmsg)
                put_cmsg(state->msg, SOL_SOCKET, SCM_INQ, int(sizeof(int)), &state->msg->msg_inq);
        }
    } else {
        unix_scm_release(&scm);
    }
out:
    return copied ? copied : err;
}

} // namespace

int unix_stream_recvmsg(socket *sock, msghdr *msg, size_t size, int flags)
{
    // The error queue's records come with their extended error at the socket level.
    if (flags & MSG_ERRQUEUE)
        return sock_recv_errqueue(sock->sk, msg, int(min(size, size_t(0x7fffffff))), SOL_SOCKET, SO_ERROR);
    unix_stream_read_state state = {unix_stream_read_actor, sock, msg, nullptr, size, flags, 0};
    return unix_stream_read_generic(&state, true);
}

ssize_t unix_stream_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t size, unsigned int flags)
{
    unix_stream_read_state state = {unix_stream_splice_actor, sock, nullptr, pipe, size, 0, flags};
    // A stream has no position, so an offset is refused.
    if (unlikely(*ppos))
        return -ESPIPE;
    if ((sock->file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK))
        state.flags = MSG_DONTWAIT;
    return unix_stream_read_generic(&state, false);
}

int unix_stream_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
    unix_sock *u = unix_sk(sk);
    if (unlikely(READ_ONCE(sk->sk_state) != TCP_ESTABLISHED))
        return -ENOTCONN;
    int err = sock_error(sk);
    if (err)
        return err;
    mutex_lock(&u->iolock);
    unix_state_lock(sk);
    spin_lock(&sk->sk_receive_queue.lock);
    skbuff *skb = __skb_dequeue(&sk->sk_receive_queue);
    if (!skb) {
        spin_unlock(&sk->sk_receive_queue.lock);
        unix_state_unlock(sk);
        mutex_unlock(&u->iolock);
        return -EAGAIN;
    }
    // The count holds every queued packet whole until the read loop unlinks it.
    WRITE_ONCE(u->queued_bytes, u->queued_bytes - skb->len);
    // An urgent byte is not handed to recv_actor: it is dropped, and the caller sees EAGAIN.
    bool oob = skb == u->oob_skb;
    if (oob)
        WRITE_ONCE(u->oob_skb, nullptr);
    spin_unlock(&sk->sk_receive_queue.lock);
    unix_state_unlock(sk);
    mutex_unlock(&u->iolock);
    if (oob) {
        kfree_skb_reason(skb, SKB_DROP_REASON_UNIX_SKIP_OOB);
        return -EAGAIN;
    }
    scm_stat_del(sk, skb);
    unix_destruct_scm(skb);
    skb->destructor = sock_wfree;
    return recv_actor(sk, skb);
}

int unix_shutdown(socket *sock, int mode)
{
    struct sock *sk = sock->sk;
    if (mode < 0 || mode > 2)
        return -EINVAL;
    // Adding one turns the mode into a bit mask: 0 becomes RCV_SHUTDOWN, 1 becomes SEND_SHUTDOWN
    // and 2 becomes both.
    ++mode;
    unix_state_lock(sk);
    WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | mode));
    struct sock *other = unix_peer(sk);
    if (other)
        sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);
    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        int peer_mode = 0;
        if (other->sk_prot->unhash)
            other->sk_prot->unhash(other);
        // The peer gets the mirror image: what this end stops reading, the other end can no longer
        // send.
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        WRITE_ONCE(other->sk_shutdown, u8(other->sk_shutdown | peer_mode));
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            sk_wake_async_rcu(other, SOCK_WAKE_WAITD, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            sk_wake_async_rcu(other, SOCK_WAKE_WAITD, POLL_IN);
    }
    if (other)
        sock_put(other);
    return 0;
}

int unix_inq_len(struct sock *sk)
{
    if (READ_ONCE(sk->sk_state) == TCP_LISTEN)
        return -EINVAL;
    if (sk->sk_type == SOCK_STREAM)
        return int(READ_ONCE(unix_sk(sk)->queued_bytes));
    int amount = 0;
    spin_lock(&sk->sk_receive_queue.lock);
    // A seqpacket socket reports the unread bytes of all queued messages, a datagram socket only
    // the length of the next one.
    if (sk->sk_type == SOCK_SEQPACKET) {
        for (skbuff *skb = skb_peek(&sk->sk_receive_queue); skb; skb = skb_peek_next(skb, &sk->sk_receive_queue))
            amount += int(unix_skb_len(skb));
    } else {
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = int(skb->len);
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return amount;
}

// Reports the memory charged to this sender, which is not a count of payload bytes.
int unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

unsigned int unix_poll(struct file *file, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(file, &sock->wq.wait, wait);
    unsigned int mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    u8 state = READ_ONCE(sk->sk_state);
    if (READ_ONCE(sk->sk_err))
        mask |= POLLERR;
    if (shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (READ_ONCE(unix_sk(sk)->oob_skb))
        mask |= POLLPRI;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && state == TCP_CLOSE)
        mask |= POLLHUP;
    if (unix_writable(sk, state))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

int unix_setsockopt(socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    if (level != SOL_SOCKET)
        return -EOPNOTSUPP;
    // SO_INQ is the one option handled here; the others at this level go to the generic code.
    if (optname != SO_INQ)
        return sk_setsockopt(sk, level, optname, optval, optlen);
    if (optlen != sizeof(int))
        return -EINVAL;
    int val;
    if (copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    if (val != 0 && val != 1)
        return -EINVAL;
    WRITE_ONCE(unix_sk(sk)->report_inq, val != 0);
    return 0;
}

} // namespace vorel

// Local datagram sockets and the message path of seqpacket sockets: connecting and
// disconnecting a default destination, sending with the destination's queue limit and the
// wait for room, the relay that wakes a poller when a full peer frees room, receiving whole
// messages, and the datagram poll.
#include <vorel/af_unix.h>
#include <vorel/datagram.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/pid.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/scm.h>
#include <vorel/signal.h>
#include <vorel/sock_ts.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {


// Carries whole messages between local sockets by putting each packet straight on the receiver's
// sk_receive_queue. A sender finds the receiver by address or through its peer pointer, checks it
// under the state lock, and then queues the packet, sleeps until there is room or fails with
// EAGAIN. Poll and the nonblocking send leave the socket's peer_wake entry on a full receiver's
// peer_wq; taking a message wakes that queue, and the relay passes the wake on. Receivers
// serialize on iolock. A peer pointer owns one reference, dropped on reconnect or when a send
// finds the peer dead.
bool unix_recvq_full_lockless(const struct sock *sk)
{
    return skb_queue_len(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}

constexpr unsigned int UNIX_DGRAM_LINEAR = 16128;

} // namespace

// ---- The peer-wake relay ----------------------------------------------------------------------

int unix_dgram_peer_wake_relay(wait_queue_entry *q, unsigned, int, void *key)
{
    // Runs as the wake callback of peer_wake with the lock of the peer's peer_wq held, hence the
    // unlocked list removal. It is one-shot: the entry leaves the queue and private_ returns to
    // null, so the relay has to be armed again before sk's own sleepers hear of room another time.
    unix_sock *u = container_of(q, unix_sock, peer_wake);
    auto *peer = static_cast<struct sock *>(q->private_);
    __remove_wait_queue(&unix_sk(peer)->peer_wq.wait, q);
    INIT_LIST_HEAD(&q->entry);
    q->private_ = nullptr;
    socket_wq *wq = u->sk.sk_wq;
    if (wq)
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, key);
    return 0;
}

namespace {

// Queues peer_wake on other's peer_wq unless it is already armed; private_ names the peer it waits
// on. Returns true only when this call did the arming, so that the caller undoes no arming but its
// own.
bool unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
    unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
    bool rc = false;
    spin_lock(&u_other->peer_wq.wait.lock);
    if (!u->peer_wake.private_) {
        u->peer_wake.private_ = other;
        __add_wait_queue(&u_other->peer_wq.wait, &u->peer_wake);
        rc = true;
    }
    spin_unlock(&u_other->peer_wq.wait.lock);
    return rc;
}

// Arms the relay on a full peer: true when the caller must wait.
bool unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
    // Arming comes before the test of the queue: the other way round, a reader could empty the
    // queue between the two and its wake would find no entry. A dead peer counts as not full, so
    // the send goes ahead and meets the error.
    bool connected = unix_dgram_peer_wake_connect(sk, other);
    if (unix_recvq_full_lockless(other) && !sock_flag(other, SOCK_DEAD))
        return true;
    if (connected)
        unix_dgram_peer_wake_disconnect(sk, other);
    return false;
}

} // namespace

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
    unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
    spin_lock(&u_other->peer_wq.wait.lock);
    // The relay may have fired already, or the entry may wait on another peer; in both cases it is
    // not on this list and must be left alone.
    if (u->peer_wake.private_ == other) {
        __remove_wait_queue(&u_other->peer_wq.wait, &u->peer_wake);
        INIT_LIST_HEAD(&u->peer_wake.entry);
        u->peer_wake.private_ = nullptr;
    }
    spin_unlock(&u_other->peer_wq.wait.lock);
}

void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
    unix_dgram_peer_wake_disconnect(sk, other);
    socket_wq *wq = sk->sk_wq;
    // Writers waiting for room at the old peer are woken, as that peer no longer decides whether
    // sk may write.
    if (wq)
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, poll_to_key(POLLOUT | POLLWRNORM | POLLWRBAND));
}

void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
    // Whatever is queued is thrown away, which frees room for senders waiting on sk. The former
    // peer gets ECONNRESET only if messages were lost and it still points back at sk.
    if (!skb_queue_empty(&sk->sk_receive_queue)) {
        skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_UNIX_DISCONNECT);
        wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
        if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
            WRITE_ONCE(other->sk_err, ECONNRESET);
            sk_error_report(other);
        }
    }
}

// ---- Connect ----------------------------------------------------------------------------------

int unix_dgram_connect(socket *sock, sockaddr *addr, int alen, int)
{
    struct sock *sk = sock->sk;
    net *n = sock_net(sk);
    auto *sunaddr = reinterpret_cast<sockaddr_un *>(addr);
    struct sock *other;
    int err;
    if (alen < int(sizeof(addr->sa_family)))
        return -EINVAL;
    if (addr->sa_family != AF_UNSPEC) {
        err = unix_validate_addr(sunaddr, alen);
        if (err)
            return err;
        if (unix_may_passcred(sk) && !READ_ONCE(unix_sk(sk)->addr)) {
            err = unix_autobind(sk);
            if (err)
                return err;
        }
    restart:
        other = unix_find_other(n, sunaddr, alen, sock->type, 0);
        if (IS_ERR(other))
            return int(PTR_ERR(other));
        unix_state_double_lock(sk, other);
        // The socket died between lookup and lock, so the name is looked up again.
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            goto restart;
        }
        // A destination that has a peer of its own accepts only that peer; being connected to
        // nobody or to sk is fine.
        if (unix_peer(other) && unix_peer(other) != sk) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            return -EPERM;
        }
        WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
        WRITE_ONCE(other->sk_state, TCP_ESTABLISHED);
    } else {
        // AF_UNSPEC dissolves the association; with no second socket, sk stands in for both
        // arguments of the double lock.
        other = nullptr;
        unix_state_double_lock(sk, other ? other : sk);
    }
    struct sock *old_peer = unix_peer(sk);
    // The reference from unix_find_other moves into the peer pointer, and the one held for
    // old_peer is dropped at the end.
    unix_sk(sk)->peer = other;
    if (!other)
        WRITE_ONCE(sk->sk_state, TCP_CLOSE);
    if (old_peer)
        unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
    unix_state_double_unlock(sk, other ? other : sk);
    if (old_peer) {
        // Reconnecting to the same peer keeps the messages already queued.
        if (other != old_peer) {
            unix_dgram_disconnected(sk, old_peer);
            unix_state_lock(old_peer);
            if (!unix_peer(old_peer))
                WRITE_ONCE(old_peer->sk_state, TCP_CLOSE);
            unix_state_unlock(old_peer);
        }
        sock_put(old_peer);
    }
    return 0;
}

// ---- Sending ----------------------------------------------------------------------------------

int unix_dgram_sendmsg(socket *sock, msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk, *other = nullptr;
    auto *sunaddr = static_cast<sockaddr_un *>(msg->msg_name);
    scm_cookie scm = {};
    skbuff *skb = nullptr;
    bool sk_locked;
    long timeo;
    int err;
    err = unix_scm_prepare(sock, msg, &scm);
    if (err < 0)
        return err;
    if (msg->msg_flags & MSG_OOB) {
        err = -EOPNOTSUPP;
        goto out;
    }
    if (msg->msg_namelen) {
        err = unix_validate_addr(sunaddr, msg->msg_namelen);
        if (err)
            goto out;
    } else {
        sunaddr = nullptr;
    }
    if (unix_may_passcred(sk) && !READ_ONCE(unix_sk(sk)->addr)) {
        err = unix_autobind(sk);
        if (err)
            goto out;
    }
    if (len > size_t(READ_ONCE(sk->sk_sndbuf)) - 32) {
        err = -EMSGSIZE;
        goto out;
    }
    {
        // Up to 16128 bytes go in the linear part; beyond that the excess is rounded up to whole
        // 4096-byte pages, at most 17 of them. For 20000 bytes the excess of 3872 becomes 4096 in
        // pages, which leaves 15904 linear.
        size_t data_len = 0;
        if (len > UNIX_DGRAM_LINEAR) {
            data_len = (len - UNIX_DGRAM_LINEAR + 4095) & ~size_t(4095);
            if (data_len > 69632)
                data_len = 69632;
            if (data_len > len)
                data_len = len;
        }
        skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err, 3);
        if (!skb)
            goto out;
        err = unix_scm_to_skb(&scm, skb, true);
        if (err < 0)
            goto out_free;
        __skb_put(skb, unsigned(len - data_len));
        err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, int(len));
        if (err)
            goto out_free;
    }
    timeo = (msg->msg_flags & MSG_DONTWAIT) ? 0 : READ_ONCE(sk->sk_sndtimeo);

lookup:
    if (sunaddr) {
        other = unix_find_other(sock_net(sk), sunaddr, msg->msg_namelen, sk->sk_type, 0);
        if (IS_ERR(other)) {
            err = int(PTR_ERR(other));
            other = nullptr;
            goto out_free;
        }
    } else {
        unix_state_lock(sk);
        other = unix_peer(sk);
        if (other)
            sock_hold(other);
        unix_state_unlock(sk);
        if (!other) {
            err = -ENOTCONN;
            goto out_free;
        }
    }
    // A message that the receiver's filter rejects is dropped, yet the sender is told that all
    // bytes went out.
    if (sk_filter_trim_cap(other, skb, 0)) {
        err = int(len);
        goto out_sock_put;
    }
    err = unix_maybe_add_creds(skb, sk, other);
    if (err)
        goto out_sock_put;

restart:
    sk_locked = false;
    unix_state_lock(other);
restart_locked:
    if (unix_peer(other) && unix_peer(other) != sk) {
        err = -EPERM;
        goto out_unlock;
    }
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        if (sk->sk_type == SOCK_SEQPACKET) {
            err = -EPIPE;
            goto out_sock_put;
        }
        if (!sk_locked)
            unix_state_lock(sk);
        // The dead socket was the connected peer: the put below releases the peer pointer's
        // reference, and out_sock_put the one taken for this send.
        if (unix_peer(sk) == other) {
            unix_sk(sk)->peer = nullptr;
            unix_dgram_peer_wake_disconnect_wakeup(sk, other);
            WRITE_ONCE(sk->sk_state, TCP_CLOSE);
            unix_state_unlock(sk);
            unix_dgram_disconnected(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
            goto out_sock_put;
        }
        unix_state_unlock(sk);
        if (!sunaddr) {
            err = -ECONNRESET;
            goto out_sock_put;
        }
        sock_put(other);
        goto lookup;
    }
    if (other->sk_shutdown & RCV_SHUTDOWN) {
        err = -EPIPE;
        goto out_unlock;
    }
    if (UNIXCB(skb)->fp && !(other->sk_scm_flags & SK_SCM_RIGHTS)) {
        err = -EPERM;
        goto out_unlock;
    }
    // Full means more messages than the limit: with a limit of 10, eleven fit. Sending to itself
    // or to a socket connected back to sk skips the limit.
    if (other != sk && unix_peer(other) != sk && unix_recvq_full_lockless(other)) {
        // The wait gives up other's lock, so the checks start over from restart. A wait that timed
        // out comes back with timeo 0 and takes the nonblocking path if the queue is still full.
        if (timeo) {
            timeo = unix_wait_for_peer(other, timeo);
            err = sock_intr_errno(timeo);
            if (signal_pending(current))
                goto out_sock_put;
            goto restart;
        }
        // The relay is armed with both locks held, and taking both means letting go of other for a
        // moment. If room appeared meanwhile, the checks run again under both locks. Only a
        // connected peer gets the relay; any other full destination is a plain EAGAIN.
        if (!sk_locked) {
            unix_state_unlock(other);
            unix_state_double_lock(sk, other);
        }
        if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
            err = -EAGAIN;
            sk_locked = true;
            goto out_unlock;
        }
        if (!sk_locked) {
            sk_locked = true;
            goto restart_locked;
        }
    }
    if (sk_locked)
        unix_state_unlock(sk);
    if (sock_flag(other, SOCK_RCVTSTAMP))
        skb->timestamp = ktime_get_real();
    scm_stat_add(other, skb);
    skb_queue_tail(&other->sk_receive_queue, skb);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    unix_scm_release(&scm);
    return int(len);

out_unlock:
    if (sk_locked)
        unix_state_unlock(sk);
    unix_state_unlock(other);
out_sock_put:
    if (other)
        sock_put(other);
out_free:
    kfree_skb(skb);
out:
    unix_scm_release(&scm);
    return err;
}

int unix_seqpacket_sendmsg(socket *sock, msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED)
        return -ENOTCONN;
    // A connected socket has one destination, so a given address is ignored and the send uses the
    // peer.
    if (msg->msg_namelen)
        msg->msg_namelen = 0;
    return unix_dgram_sendmsg(sock, msg, len);
}

// ---- Receiving --------------------------------------------------------------------------------

int unix_read_skb(struct sock *sk, skb_read_actor_t recv_actor)
{
    unix_sock *u = unix_sk(sk);
    int err;
    mutex_lock(&u->iolock);
    skbuff *skb = skb_recv_datagram(sk, MSG_DONTWAIT, &err);
    if (skb)
        scm_stat_del(sk, skb);
    mutex_unlock(&u->iolock);
    if (!skb)
        return err;
    unix_destruct_scm(skb);
    skb->destructor = sock_wfree;
    return recv_actor(sk, skb);
}

int unix_dgram_recvmsg(socket *sock, msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    unix_sock *u = unix_sk(sk);
    scm_cookie scm = {};
    skbuff *skb, *last;
    int err, skip;
    long timeo;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    // The error queue's records come with their extended error at the socket level.
    if (flags & MSG_ERRQUEUE)
        return sock_recv_errqueue(sk, msg, int(min(size, size_t(0x7fffffff))), SOL_SOCKET, SO_ERROR);
    timeo = (flags & MSG_DONTWAIT) ? 0 : READ_ONCE(sk->sk_rcvtimeo);
    // The loop ends with iolock held only when it found a packet, so the empty return below has
    // nothing to unlock. The mutex is dropped before sleeping to let other readers in.
    do {
        mutex_lock(&u->iolock);
        skip = sk_peek_offset(sk, flags);
        skb = __skb_try_recv_datagram(sk, &sk->sk_receive_queue, unsigned(flags), &skip, &err, &last);
        if (skb) {
            if (!(flags & MSG_PEEK))
                scm_stat_del(sk, skb);
            break;
        }
        mutex_unlock(&u->iolock);
        if (err != -EAGAIN)
            break;
    } while (timeo && !__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, last));

    if (!skb) {
        // After a receive shutdown an empty seqpacket queue is end of file, reported as 0.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (READ_ONCE(sk->sk_shutdown) & RCV_SHUTDOWN))
            err = 0;
        return err;
    }
    if (wq_has_sleeper(&u->peer_wq.wait))
        __wake_up_sync_key(&u->peer_wq.wait, TASK_INTERRUPTIBLE, poll_to_key(POLLOUT | POLLWRNORM | POLLWRBAND));
    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);
    // With 100 bytes and a peek offset of 20, 80 remain: a 200-byte buffer gets 80, a 50-byte one
    // gets 50 and MSG_TRUNC. If the caller passed MSG_TRUNC itself, the result is 80 in both
    // cases.
    if (size > skb->len - unsigned(skip))
        size = skb->len - unsigned(skip);
    else if (size < skb->len - unsigned(skip))
        msg->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_iter(skb, skip, &msg->msg_iter, int(size));
    if (err)
        goto out_free;
    if (sock_flag(sk, SOCK_RCVTSTAMP))
        __sock_recv_timestamp(msg, sk, skb);
    scm.pid = get_pid(UNIXCB(skb)->pid);
    scm.creds.pid = UNIXCB(skb)->pid ? u32(pid_vnr(UNIXCB(skb)->pid)) : 0;
    scm.creds.uid = UNIXCB(skb)->uid;
    scm.creds.gid = UNIXCB(skb)->gid;
    if (!(flags & MSG_PEEK)) {
        if (UNIXCB(skb)->fp) {
            scm.fp = UNIXCB(skb)->fp;
            // Cleared so that freeing the packet does not release descriptors now held by scm.
            UNIXCB(skb)->fp = nullptr;
            unix_destroy_fpl(scm.fp);
        }
        sk_peek_offset_bwd(sk, int(skb->len));
    } else {
        sk_peek_offset_fwd(sk, int(size));
        // The packet stays queued with its own list, so a peek hands out a duplicate.
        if (UNIXCB(skb)->fp) {
            unix_peek_fpl(UNIXCB(skb)->fp);
            scm.fp = scm_fp_dup(UNIXCB(skb)->fp);
        }
    }
    err = (flags & MSG_TRUNC) ? int(skb->len) - skip : int(size);
    scm_recv_unix(sock, msg, &scm, flags);
out_free:
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->iolock);
    return err;
}

int unix_seqpacket_recvmsg(socket *sock, msghdr *msg, size_t size, int flags)
{
    if (READ_ONCE(sock->sk->sk_state) != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(sock, msg, size, flags);
}

unsigned int unix_dgram_poll(struct file *file, socket *sock, poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    poll_wait(file, &sock->wq.wait, wait);
    unsigned int mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    u8 state = READ_ONCE(sk->sk_state);
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sk_type == SOCK_SEQPACKET && state == TCP_CLOSE)
        mask |= POLLHUP;
    // A caller with no interest in writing must not arm the relay.
    if (!(poll_requested_events(wait) & (POLLWRBAND | POLLWRNORM | POLLOUT)))
        return mask;
    bool writable = unix_writable(sk, state);
    if (writable) {
        unix_state_lock(sk);
        struct sock *other = unix_peer(sk);
        // A full peer makes sk unwritable, and the relay armed here brings the later wake; a peer
        // connected back to sk has no limit to wait for.
        if (other && unix_peer(other) != sk && unix_recvq_full_lockless(other) && unix_dgram_peer_wake_me(sk, other))
            writable = false;
        unix_state_unlock(sk);
    }
    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, true);
    return mask;
}

} // namespace vorel

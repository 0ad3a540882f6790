// What stream protocols share: waiting for a connection, for send memory and for the end of a
// close with the owner lock released, the stream write-space callback, the error of a failed
// write, and the purge of a dying sock's queues.
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/poll.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/sock.h>

namespace vorel {

namespace {

// Sleeps up to *timeo with the owner lock released until cond holds or a wake-up; whether
// cond held on return.
template <typename F> bool sk_wait_event(sock *sk, long *timeo, wait_queue_entry *wait, F cond)
{
    // Releasing the lock first lets packets queued behind it be processed, and that work may
    // already make cond true, in which case there is no sleep.
    release_sock(sk);
    if (!cond())
        *timeo = wait_woken(wait, TASK_INTERRUPTIBLE, *timeo);
    // The state can change between the wake-up and the relock, so the answer callers act on is a
    // fresh test made under the lock.
    lock_sock(sk);
    return cond();
}

} // namespace

// The buffer limit decides first: with sk_wmem_queued at or above sk_sndbuf the protocol's hook is
// not asked, so a hook can only narrow the answer. wake is just passed on to it.
bool __sk_stream_memory_free(const sock *sk, int wake)
{
    if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
        return false;
    if (sk->sk_prot->stream_memory_free)
        return sk->sk_prot->stream_memory_free(sk, wake);
    return true;
}

void sk_stream_write_space(sock *sk)
{
    socket *sock = sk->sk_socket;
    int space = READ_ONCE(sk->sk_sndbuf) - READ_ONCE(sk->sk_wmem_queued);
    // Writers are woken only when the free space is at least half of what is queued, which saves a
    // wake-up for each small release. With sk_sndbuf 3000, 2000 queued bytes leave 1000 and wake,
    // while 2001 leave 999 and do not.
    if (space >= READ_ONCE(sk->sk_wmem_queued) / 2 && sock && __sk_stream_memory_free(sk, 1)) {
        clear_bit(SOCK_NOSPACE, &sock->flags);
        // The wait queue is reached through an RCU pointer, so both kinds of wake-up must finish
        // inside this read section.
        rcu_read_lock();
        socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq && wq_has_sleeper(&wq->wait))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, poll_to_key(POLLOUT | POLLWRNORM | POLLWRBAND));
        if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
            sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT);
        rcu_read_unlock();
    }
}

// Returns 0 once the handshake has finished, or a negative error. The caller holds the owner lock
// and must call only while the socket is still connecting: one that is already established on
// entry gets -EPIPE from the state test.
int sk_stream_wait_connect(sock *sk, long *timeo_p)
{
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    for (;;) {
        int err = sock_error(sk);
        if (err)
            return err;
        if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV)
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(*timeo_p);
        add_wait_queue(&sk->sk_wq->wait, &wait);
        sk->sk_write_pending++;
        // The lock is dropped during the wait, so another thread may disconnect the socket and
        // even reuse it. A changed count shows that, whatever the state then looks like.
        int disconnects = READ_ONCE(sk->sk_disconnects);
        bool done = sk_wait_event(sk, timeo_p, &wait, [&] {
            return READ_ONCE(sk->sk_disconnects) != disconnects ||
                   (!READ_ONCE(sk->sk_err) && (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_CLOSE_WAIT));
        });
        remove_wait_queue(&sk->sk_wq->wait, &wait);
        sk->sk_write_pending--;
        if (READ_ONCE(sk->sk_disconnects) != disconnects)
            return -EPIPE;
        // A wake-up without success goes round again, where the tests at the top find the error,
        // the new state, the spent timeout or the signal.
        if (done)
            return 0;
    }
}

// Waits with the owner lock held on entry and return, and stores the time left in *timeo_p.
// Returns 0 when the caller may try again, which does not promise that its next allocation
// succeeds.
int sk_stream_wait_memory(sock *sk, long *timeo_p)
{
    long current_timeo = *timeo_p;
    long vm_wait = 0;
    // The caller failed for a page, not for space: wait a little while instead.
    if (__sk_stream_memory_free(sk, 1))
        current_timeo = vm_wait = long(get_random_u32_below(200)) + 2;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&sk->sk_wq->wait, &wait);
    int err = 0;
    for (;;) {
        // The bit stays set on the error, timeout and signal exits below and is cleared once they
        // are passed.
        sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, true);
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            err = -EPIPE;
            break;
        }
        // A caller that may not block still marks the socket as short of space before it gets
        // -EAGAIN.
        if (!*timeo_p) {
            sk_set_nospace(sk);
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(*timeo_p);
            break;
        }
        sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, false);
        // While vm_wait is set, free space does not end the wait, because the space was there
        // before and the page was not.
        if (__sk_stream_memory_free(sk, 1) && !vm_wait)
            break;
        sk_set_nospace(sk);
        sk->sk_write_pending++;
        int disconnects = READ_ONCE(sk->sk_disconnects);
        sk_wait_event(sk, &current_timeo, &wait, [&] {
            return READ_ONCE(sk->sk_disconnects) != disconnects || READ_ONCE(sk->sk_err) ||
                   (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN) || (__sk_stream_memory_free(sk, 1) && !vm_wait);
        });
        sk->sk_write_pending--;
        if (READ_ONCE(sk->sk_disconnects) != disconnects) {
            err = -EPIPE;
            break;
        }
        // The short wait is over: vm_wait becomes the time really slept and is charged to the
        // caller's timeout. With a wait of 50 and 20 left, 30 was slept, so a timeout of 100
        // becomes 70. An unlimited timeout is left as it is.
        if (vm_wait) {
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT_SOCK) {
                current_timeo -= vm_wait;
                if (current_timeo < 0)
                    current_timeo = 0;
            }
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
    // sk_wq is not followed again once the socket is marked dead.
    if (!sock_flag(sk, SOCK_DEAD))
        remove_wait_queue(&sk->sk_wq->wait, &wait);
    return err;
}

// Returns nothing, so a caller that needs to know whether the close finished must look at the
// state itself. A zero timeout does not wait at all.
void sk_stream_wait_close(sock *sk, long timeout)
{
    if (!timeout)
        return;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&sk->sk_wq->wait, &wait);
    // These are the states in which the peer has not yet acknowledged our FIN.
    auto closing = [&] {
        int state = sk->sk_state;
        return state == TCP_FIN_WAIT1 || state == TCP_CLOSING || state == TCP_LAST_ACK;
    };
    do {
        if (sk_wait_event(sk, &timeout, &wait, [&] { return !closing(); }))
            break;
    } while (!signal_pending(current) && timeout);
    remove_wait_queue(&sk->sk_wq->wait, &wait);
}

int sk_stream_error(sock *sk, int flags, int err)
{
    // A pending socket error explains the broken pipe better and replaces it, and then no SIGPIPE
    // is sent.
    if (err == -EPIPE) {
        int pending = sock_error(sk);
        if (pending && pending != -EPIPE)
            return pending;
        err = -EPIPE;
    }
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return err;
}

// Purges the receive and error queues only. The write queue must already be empty, and after the
// reclaim no queued send memory may remain, which the two warnings check.
void sk_stream_kill_queues(sock *sk)
{
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
    skb_queue_purge_reason(&sk->sk_error_queue, SKB_DROP_REASON_QUEUE_PURGE);
    WARN_ON_ONCE(!skb_queue_empty(&sk->sk_write_queue));
    // The reservation is dropped before the reclaim, so that it does not hold memory back.
    WRITE_ONCE(sk->sk_reserved_mem, 0);
    sk_mem_reclaim(sk);
    WARN_ON_ONCE(sk->sk_wmem_queued);
}

} // namespace vorel

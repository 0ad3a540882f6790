// The receive engine of protocols that deliver whole packets: taking a packet from a queue or
// peeking at it from an offset, waiting for more, copying its bytes (linear part, fragments,
// chained packets) to the reader with or without checksumming, the datagram poll, and the
// fill of a send's packet from the writer's iterator by copying or by pinning its pages.
#include <vorel/busy_poll.h>
#include <vorel/checksum.h>
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/netdevice.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

// Wakes only for readers' events.
int receiver_wake_function(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    // A wake-up without a key passes on to the waker. One whose key carries neither POLLIN nor
    // POLLERR, such as a bare POLLOUT, returns 0, so the reader stays queued and an exclusive
    // wake-up is not used up on it.
    if (key && !(key_to_poll(key) & (POLLIN | POLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

namespace {

bool connection_based(const sock *sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

// Ends the polling as soon as the receive queue holds a packet or the sock's own time limit is
// over. The limit is read again on each call, so setting it to 0 during the loop stops the polling
// too.
bool sk_busy_loop_end(void *p, unsigned long start_time)
{
    auto *sk = static_cast<sock *>(p);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        return true;
    unsigned long bp_usec = READ_ONCE(sk->sk_ll_usec);
    return !bp_usec || busy_loop_current_time() - start_time > bp_usec;
}

// One busy-poll round on the sock's device queue (a sock without a valid queue id has none).
void sk_busy_loop(sock *sk, bool nonblock)
{
    unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
    if (!napi_id_valid(napi_id))
        return;
    u16 budget = READ_ONCE(sk->sk_busy_poll_budget);
    // A non-blocking reader passes no end test, so the time limit in sk_busy_loop_end concerns
    // blocking readers alone.
    napi_busy_loop(napi_id, nonblock ? nullptr : sk_busy_loop_end, sk, READ_ONCE(sk->sk_prefer_busy_poll),
                   budget ? budget : BUSY_POLL_BUDGET);
}

bool sk_can_busy_loop(const sock *sk) { return READ_ONCE(sk->sk_ll_usec) && !signal_pending(current); }

// Writable means that less than half of the send buffer is in use: with sk_sndbuf at 200000, 99999
// allocated bytes still pass and 100000 do not.
bool sock_writeable(const sock *sk) { return refcount_read(&sk->sk_wmem_alloc) < unsigned(READ_ONCE(sk->sk_sndbuf) >> 1); }

} // namespace

// ---- Taking packets -----------------------------------------------------------------------------

int __skb_wait_for_more_packets(sock *sk, skbuff_queue *queue, int *err, long *timeo_p, const skbuff *skb)
{
    DEFINE_WAIT_FUNC(wait, receiver_wake_function);
    // The entry is queued and the task state set before any condition is tested. A packet or an
    // error that arrives after its test then wakes the task, where the opposite order could sleep
    // through it.
    prepare_to_wait_exclusive(&sk->sk_wq->wait, &wait, TASK_INTERRUPTIBLE);
    int error = sock_error(sk);
    if (error)
        goto out_err;
    // The queue's tail differs from the one the caller's scan saw, so something changed since. The
    // error is 0 here, which sends the caller back to scan again without sleeping.
    if (READ_ONCE(queue->prev) != skb)
        goto out;
    if (READ_ONCE(sk->sk_shutdown) & RCV_SHUTDOWN)
        goto out_noerr;
    error = -ENOTCONN;
    if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
        goto out_err;
    if (signal_pending(current))
        goto interrupted;
    // The remaining time goes back to the caller. When it reaches 0 this still returns 0, so
    // __skb_recv_datagram tries the queue one last time and then ends with -EAGAIN.
    error = 0;
    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(&sk->sk_wq->wait, &wait);
    return error;
interrupted:
    error = sock_intr_errno(*timeo_p);
out_err:
    *err = error;
    goto out;
out_noerr:
    *err = 0;
    // A receive shutdown is not an error: the result 1 stops the caller's loop while *err is 0, so
    // the reader gets no packet and no error, the end of the data.
    error = 1;
    goto out;
}

// The caller holds the queue lock. A null result with *err untouched means that nothing suitable
// was queued; *err is written solely when a clone fails. *last records the tail seen by this scan,
// so that callers can tell later whether the queue changed.
skbuff *__skb_try_recv_from_queue(skbuff_queue *queue, unsigned int flags, int *off, int *err, skbuff **last)
{
    bool peek_at_off = false;
    int _off = 0;
    if ((flags & MSG_PEEK) && *off >= 0) {
        peek_at_off = true;
        _off = *off;
    }
    *last = queue->prev;
    for (skbuff *skb = queue->next; skb != reinterpret_cast<skbuff *>(queue); skb = skb->next) {
        if (flags & MSG_PEEK) {
            // The peek offset is used up by whole packets. With an offset of 150 and packets of
            // 100 and 80 bytes, the first is passed over and leaves 50, and the second is returned
            // with *off at 50. At a remaining offset of 0 an empty packet is passed over only if
            // an earlier peek has marked it.
            if (peek_at_off && _off >= int(skb->len) && (_off || skb->peeked)) {
                _off -= int(skb->len);
                continue;
            }
            if (!skb->len) {
                // An empty packet is marked so that the next peek steps over it; a shared one
                // is replaced by a clone that carries the mark.
                if (skb_shared(skb)) {
                    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
                    if (!nskb) {
                        *err = -ENOMEM;
                        return nullptr;
                    }
                    skb->prev->next = nskb;
                    skb->next->prev = nskb;
                    nskb->prev = skb->prev;
                    nskb->next = skb->next;
                    // The clone has taken over the place in the list, so the queue's reference to
                    // the original is dropped. The other holders keep the original, without the
                    // mark.
                    consume_skb(skb);
                    skb = nskb;
                }
                skb->peeked = 1;
            }
            // A peeked packet stays queued, so the reader gets a reference of its own and must
            // release it like a received one.
            refcount_inc(&skb->users);
        } else {
            // The queue's reference passes to the reader along with the packet, so the count does
            // not change.
            __skb_unlink(skb, queue);
        }
        *off = _off;
        return skb;
    }
    return nullptr;
}

skbuff *__skb_try_recv_datagram(sock *sk, skbuff_queue *queue, unsigned int flags, int *off, int *err, skbuff **last)
{
    // A pending sock error is reported ahead of queued packets. Past this test error is 0, so
    // after the scan a nonzero value can only come from the scan itself.
    int error = sock_error(sk);
    if (error)
        goto no_packet;
    do {
        unsigned long cpu_flags;
        spin_lock_irqsave(&queue->lock, cpu_flags);
        skbuff *skb = __skb_try_recv_from_queue(queue, flags, off, &error, last);
        spin_unlock_irqrestore(&queue->lock, cpu_flags);
        if (error)
            goto no_packet;
        if (skb)
            return skb;
        if (!sk_can_busy_loop(sk))
            break;
        // The lock is released before polling, since the poll may put packets on this very queue.
        // The loop goes round again only if the tail moved from the one the scan recorded;
        // otherwise the result is -EAGAIN.
        sk_busy_loop(sk, flags & MSG_DONTWAIT);
    } while (READ_ONCE(queue->prev) != *last);
    error = -EAGAIN;
no_packet:
    *err = error;
    return nullptr;
}

// Alternates between trying the queue and sleeping until a packet, an error, a shutdown, a signal
// or the end of the timeout. The tail noted by the try is handed to the wait, which closes the gap
// between the two: a packet queued in between makes the wait return at once.
skbuff *__skb_recv_datagram(sock *sk, skbuff_queue *queue, unsigned int flags, int *off, int *err)
{
    // With a timeout of 0 the loop makes a single try and leaves its -EAGAIN in *err.
    long timeo = (flags & MSG_DONTWAIT) ? 0 : READ_ONCE(sk->sk_rcvtimeo);
    skbuff *skb, *last;
    do {
        skb = __skb_try_recv_datagram(sk, queue, flags, off, err, &last);
        if (skb)
            return skb;
        if (*err != -EAGAIN)
            break;
    } while (timeo && !__skb_wait_for_more_packets(sk, queue, err, &timeo, last));
    return nullptr;
}

skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int *err)
{
    // An offset of 0 rather than a negative one turns on the offset rules for peeks, so a repeated
    // peek steps over an empty packet that was already seen.
    int off = 0;
    return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags, &off, err);
}

void skb_free_datagram(sock *, skbuff *skb) { consume_skb(skb); }

// Takes a packet its reader rejects off the queue. Without MSG_PEEK the receive has already
// unlinked it, so just the drop is counted.
int __sk_queue_drop_skb(sock *sk, skbuff_queue *queue, skbuff *skb, unsigned int flags,
                        void (*destructor)(sock *sk, skbuff *skb))
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        spin_lock_bh(&queue->lock);
        // A peeked packet may have been taken by another reader in the meantime. Its null next
        // pointer shows that, and the result is then -ENOENT. The test and the unlinking share one
        // hold of the queue lock, so two readers cannot both remove it.
        if (skb->next) {
            __skb_unlink(skb, queue);
            // This gives up the queue's reference. The caller still holds the one from its peek,
            // so the count cannot reach zero here; skb_kill_datagram releases that last one.
            refcount_dec(&skb->users);
            if (destructor)
                destructor(sk, skb);
            err = 0;
        }
        spin_unlock_bh(&queue->lock);
    }
    atomic_inc(&sk->sk_drops);
    return err;
}

int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags)
{
    int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);
    kfree_skb(skb);
    return err;
}

// ---- Poll ---------------------------------------------------------------------------------------

unsigned int datagram_poll_queue(struct file *file, socket *sock, poll_table_struct *wait, skbuff_queue *rcv_queue)
{
    struct sock *sk = sock->sk;
    // The poller is registered before the state is read, so that a change after the reads still
    // wakes it.
    poll_wait(file, &sock->wq.wait, wait);
    unsigned int mask = 0;
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    if (shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN))
        mask |= POLLHUP;
    if (!skb_queue_empty(rcv_queue))
        mask |= POLLIN | POLLRDNORM;
    if (connection_based(sk)) {
        int state = READ_ONCE(sk->sk_state);
        if (state == TCP_CLOSE)
            mask |= POLLHUP;
        // A connection still being set up reports nothing about writing, even with an empty send
        // buffer, so a poller waiting for POLLOUT keeps waiting until the connection is made.
        if (state == TCP_SYN_SENT)
            return mask;
    }
    // When there is no room, the no-space bit records that a poller was turned away for lack of
    // send space.
    if (sock_writeable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, true);
    return mask;
}

unsigned int datagram_poll(struct file *file, socket *sock, poll_table_struct *wait)
{
    return datagram_poll_queue(file, sock, wait, &sock->sk->sk_receive_queue);
}

// ---- Copying ------------------------------------------------------------------------------------

namespace {

// The state that the pieces of one walk share. The byte count serves twice: it tells the checksum
// where the next piece lies, and it tells the walk's caller how far to move the iterator back.
struct iter_walk {
    iov_iter *iter;
    size_t (*copy)(iter_walk *w, const u8 *p, size_t n);
    wsum csum;
    size_t done;
};

// Called for each contiguous piece of the packet. A short copy returns 1, which ends the walk, and
// its bytes are counted too, so that a later revert is exact.
int iter_piece(void *arg, const u8 *p, int, int n)
{
    auto *w = static_cast<iter_walk *>(arg);
    size_t got = w->copy(w, p, size_t(n));
    w->done += got;
    return got == size_t(n) ? 0 : 1;
}

size_t plain_to_iter(iter_walk *w, const u8 *p, size_t n) { return copy_to_iter(p, n, w->iter); }

// Each piece's sum lands at its position in the copy (odd positions rotated).
size_t csum_to_iter(iter_walk *w, const u8 *p, size_t n)
{
    wsum piece = 0;
    size_t got = csum_and_copy_to_iter(p, n, &piece, w->iter);
    // The count does not yet include this piece, so it is the piece's own position. After a first
    // piece of 3 bytes, the second starts at 3, an odd position, and its sum is rotated by one
    // byte before it is added.
    w->csum = csum_block_add(w->csum, piece, int(w->done));
    return got;
}

// The common walk: len bytes from offset through the chunk copier.  A short chunk moves the
// iterator back and fails unless the iterator is simply full (and the copy is not summing).
int __skb_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len, bool fault_short, iter_walk *w)
{
    if (len < 0 || offset < 0 || s64(offset) + len > s64(skb->len))
        return -EFAULT;
    if (!len)
        return 0;
    int readable = len;
    if (skb->unreadable) {
        int headlen = int(skb_headlen(skb));
        // Fragments of an unreadable packet cannot be copied, so the walk is cut at the end of the
        // linear part. With 100 linear bytes, a request for 100 from offset 40 copies 60, which
        // then counts as a short copy.
        readable = offset >= headlen ? 0 : (offset + len > headlen ? headlen - offset : len);
    }
    int r = readable ? skb_walk_bytes(skb, offset, readable, iter_piece, w) : 0;
    if (r == 0 && readable == len)
        return 0;
    if (r < 0 && r != 1)
        return -EFAULT;
    if (!fault_short && !iov_iter_count(to))
        return 0;
    // Takes back the bytes of the earlier pieces as well, so that a failed copy leaves the
    // iterator where it began.
    iov_iter_revert(to, w->done);
    return -EFAULT;
}

} // namespace

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, wsum *csum, iov_iter *i)
{
    if (WARN_ON_ONCE(i->is_source))
        return 0;
    // A discarding iterator takes the bytes without storing them: they are only summed.
    size_t got = copy_to_iter(addr, bytes, i);
    *csum = csum_block_add(*csum, csum_partial(addr, int(got), 0), 0);
    return got;
}

// Ranges the short path does not take, such as a zero length or a negative offset, are sorted out
// by the walk: the first gives 0, the second -EFAULT.
int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len)
{
    // Bytes wholly in the linear part (every small message): one copy, without the walk; the
    // same outcome as the walk's, a short copy failing unless the iterator is simply full.
    if (likely(offset >= 0 && len > 0 && unsigned(offset) + unsigned(len) <= skb_headlen(skb))) {
        size_t got = copy_to_iter(skb->data + offset, size_t(len), to);
        if (likely(got == size_t(len)) || !iov_iter_count(to))
            return 0;
        iov_iter_revert(to, got);
        return -EFAULT;
    }
    iter_walk w = {to, plain_to_iter, 0, 0};
    return __skb_datagram_iter(skb, offset, to, len, false, &w);
}

// Copies the payload behind the first hlen bytes while summing it, so the data is passed over
// once. The result is -EINVAL for a bad checksum and -EFAULT for a failed copy. The header must
// lie in the linear part, as it is summed straight from skb->data.
int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, msghdr *msg)
{
    int chunk = int(skb->len) - hlen;
    if (!chunk)
        return 0;
    // The checksum covers the whole packet, and a reader with too little room would take in just a
    // part of it. So the packet is verified first and then copied as far as the room goes.
    if (int(iov_iter_count(&msg->msg_iter)) < chunk) {
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        if (skb_copy_datagram_iter(skb, hlen, &msg->msg_iter, chunk))
            return -EFAULT;
        return 0;
    }
    wsum csum = csum_partial(skb->data, hlen, skb->csum);
    iter_walk w = {&msg->msg_iter, csum_to_iter, 0, 0};
    if (__skb_datagram_iter(skb, hlen, &msg->msg_iter, chunk, true, &w))
        return -EFAULT;
    // The payload was summed as if it began at position 0, so it is added at hlen, which rotates
    // it when hlen is odd. An intact packet folds to 0.
    csum = csum_block_add(csum, w.csum, hlen);
    if (csum_fold(csum)) {
        // The walk succeeded with short copies forbidden, so exactly chunk bytes were taken.
        // Moving back by that much makes the corrupt data count as not delivered.
        iov_iter_revert(&msg->msg_iter, size_t(chunk));
        return -EINVAL;
    }
    // The software sum is good although the device had supplied a complete sum of its own. That
    // disagreement is reported, and the packet is still delivered.
    if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    return 0;
}

namespace {

struct from_walk {
    iov_iter *from;
};

int from_piece(void *arg, const u8 *p, int, int n)
{
    auto *w = static_cast<from_walk *>(arg);
    // The walk hands out the packet's own bytes: they are the destination here.
    return copy_from_iter(const_cast<u8 *>(p), size_t(n), w->from) == size_t(n) ? 0 : 1;
}

} // namespace

int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len)
{
    if (len < 0 || offset < 0 || s64(offset) + len > s64(skb->len))
        return -EFAULT;
    if (!len)
        return 0;
    // Into the linear part alone: one copy, without the walk.
    if (likely(unsigned(offset) + unsigned(len) <= skb_headlen(skb)))
        return copy_from_iter(skb->data + offset, size_t(len), from) == size_t(len) ? 0 : -EFAULT;
    if (skb->unreadable && offset + len > int(skb_headlen(skb)))
        return -EFAULT;
    from_walk w = {from};
    // A short copy and a failed walk both become -EFAULT, and the iterator stays advanced by what
    // was read. Callers that need it back where it was use the _full variant.
    return skb_walk_bytes(skb, offset, len, from_piece, &w) ? -EFAULT : 0;
}

int skb_copy_datagram_from_iter_full(skbuff *skb, int offset, iov_iter *from, int len)
{
    // The position is saved beforehand because the copy does not report how many bytes it consumed
    // before failing.
    iov_iter_state state;
    iov_iter_save_state(from, &state);
    int ret = skb_copy_datagram_from_iter(skb, offset, from, len);
    if (ret)
        iov_iter_restore(from, &state);
    return ret;
}

// ---- Zero-copy fill -----------------------------------------------------------------------------

int zerocopy_fill_skb_from_iter(skbuff *skb, iov_iter *from, size_t length)
{
    if (skb->unreadable)
        return -EFAULT;
    // Filling goes on behind the fragments the packet already has, so repeated calls append.
    unsigned int frag = skb_shinfo(skb)->nr_frags;
    while (length && iov_iter_count(from)) {
        if (frag == MAX_SKB_FRAGS)
            return -EMSGSIZE;
        page *pages[MAX_SKB_FRAGS];
        size_t start;
        // Pins at most as many pages as there are free fragment slots and advances the iterator by
        // the bytes they cover. Just the first page can begin inside the page, at start.
        long copied = iov_iter_get_pages2(from, pages, length, MAX_SKB_FRAGS - frag, &start);
        if (copied < 0)
            return -EFAULT;
        length -= size_t(copied);
        skb->data_len += u32(copied);
        skb->len += u32(copied);
        // Memory is charged by whole pages. With 4096-byte pages, 5000 bytes from offset 100 end
        // at 5100 and are charged as 8192; the loop below splits them into pieces of 3996 and
        // 1004.
        skb->truesize += u32((size_t(copied) + start + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1));
        int n = 0;
        while (copied) {
            int size = int(PAGE_SIZE - start);
            if (size > copied)
                size = int(copied);
            page *pg = pages[n++];
            skbuff_frag *last = frag ? &skb_shinfo(skb)->frags[frag - 1] : nullptr;
            // A piece continuing the last fragment in the same compound page extends it.
            if (last && compound_head(pg) == compound_head(skb_frag_page(last)) &&
                page_address(pg) == static_cast<u8 *>(skb_frag_address(last)) + skb_frag_size(last) - start) {
                last->len += unsigned(size);
                // The extended fragment already holds a reference to the compound page, so the one
                // just pinned is surplus. In the other branch the new fragment keeps it.
                put_page(pg);
            } else {
                skb_fill_page_desc(skb, frag++, pg, unsigned(start), unsigned(size));
            }
            start = 0;
            copied -= size;
        }
    }
    return 0;
}

int __zerocopy_sg_from_iter(msghdr *msg, sock *sk, skbuff *skb, iov_iter *from, size_t length, void *binding)
{
    // The growth in truesize measured from here is charged to the sock even when the fill fails,
    // because fragments added before the failure stay in the packet.
    u32 orig_size = skb->truesize;
    int ret;
    if (msg && msg->msg_ubuf && msg->sg_from_iter) {
        // The sender fills the fragments its own way (io_uring's registered buffers).
        ret = msg->sg_from_iter(skb, from, length);
    } else if (binding) {
        // Device-memory transmit cannot be served on this system.
        if (!length || !iov_iter_count(from))
            ret = 0;
        else
            ret = skb_shinfo(skb)->nr_frags == MAX_SKB_FRAGS ? -EMSGSIZE : -EFAULT;
    } else {
        ret = zerocopy_fill_skb_from_iter(skb, from, length);
    }
    int truesize = int(skb->truesize - orig_size);
    // A stream sock accounts for queued memory itself and pays from its forward allocation, except
    // for pure zero-copy packets, which leave that allocation alone. For other packets the growth
    // is added to the write memory of the packet's owner.
    if (sk && sk->sk_type == SOCK_STREAM) {
        WRITE_ONCE(sk->sk_wmem_queued, sk->sk_wmem_queued + truesize);
        if (!(skb_shinfo(skb)->zc_flags & SKBFL_PURE_ZEROCOPY))
            WRITE_ONCE(sk->sk_forward_alloc, sk->sk_forward_alloc - truesize);
    } else if (skb->sk) {
        refcount_add(truesize, &skb->sk->sk_wmem_alloc);
    }
    return ret;
}

int zerocopy_sg_from_iter(skbuff *skb, iov_iter *from)
{
    // The linear part is filled by copying, up to the bytes the iterator has, and the rest is
    // pinned as fragments.
    int copy = int(skb_headlen(skb));
    size_t room = iov_iter_count(from);
    if (size_t(copy) > room)
        copy = int(room);
    if (skb_copy_datagram_from_iter(skb, 0, from, copy))
        return -EFAULT;
    // The length is no real limit here: the fill stops when the iterator runs out, or with
    // -EMSGSIZE when bytes remain and all the fragment slots are taken.
    return __zerocopy_sg_from_iter(nullptr, nullptr, skb, from, ~0u, nullptr);
}

} // namespace vorel

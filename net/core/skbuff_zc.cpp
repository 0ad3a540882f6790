// Zero-copy send completions, transmit timestamps and the error queue they are reported on.
//
// A zero-copy send numbers itself from the sock's send counter and is covered by a completion
// record kept in the control buffer of a small notification packet; back-to-back sends extend
// the record.  When the last packet holding the record's pages is freed, the notification is
// filled with the range of send numbers and queued on the sock's error queue, merged into the
// previous notification when the ranges are contiguous.
#include <vorel/skbuff_zc.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>

#include <uapi/vorel/socket.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/datagram.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/sock.h>
#include <vorel/sock_ts.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uio.h>
#include <vorel/user_namespace.h>

namespace vorel {

// ---- locked-memory charge -------------------------------------------------------------------

int mm_account_pinned_pages(pinned_page_charge *charge, size_t size)
{
    // These early exits return 0 and leave the charge untouched, so charge->user can still be null
    // after success.
    if (!size || capable(CAP_IPC_LOCK))
        return 0;
    unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK);
    if (limit == RLIM_INFINITY)
        return 0;
    // The limit is in bytes and is rounded down to whole pages. With 4 KiB pages, a send of 10000
    // bytes counts as (10000 >> 12) + 2 = 4 pages, the most it can touch when it starts near the
    // end of a page.
    unsigned long max_pg = limit >> PAGE_SHIFT;
    // The worst case: a piece at each end sharing a page with other data.
    unsigned long num_pg = (size >> PAGE_SHIFT) + 2;
    // A charge that already has a user keeps billing that user, whatever the current credentials
    // are, so the single subtraction in mm_unaccount_pinned_pages returns num_pg to the counter it
    // came from.
    uid_cache *user = charge->user ? charge->user : current_cred()->user;
    long old = atomic_long_read(&user->locked_vm);
    do {
        // A failed exchange reloads old and the limit is tested again, so concurrent sends of one
        // user cannot pass it together.
        if ((unsigned long)old + num_pg > max_pg)
            return -ENOBUFS;
    } while (!atomic_long_try_cmpxchg(&user->locked_vm, &old, long(old + long(num_pg))));
    if (!charge->user)
        charge->user = get_uid(user);
    charge->num_pg += unsigned(num_pg);
    return 0;
}

// Returns the whole charge at once and drops the user reference taken with the first charge.
// Clearing user makes a second call do nothing, as does a charge that never billed anyone.
void mm_unaccount_pinned_pages(pinned_page_charge *charge)
{
    if (charge->user) {
        atomic_long_add(-long(charge->num_pg), &charge->user->locked_vm);
        free_uid(charge->user);
        charge->user = nullptr;
        charge->num_pg = 0;
    }
}

// ---- the socket form of completion records --------------------------------------------------

const zc_completion_ops msg_zerocopy_ubuf_ops = {msg_zerocopy_complete, nullptr};

// The record lives in the control buffer of an empty packet, so freeing the packet frees the
// record. The caller receives the one initial reference, or null with the send counter unchanged.
static zc_completion *msg_zerocopy_alloc(sock *sk, size_t size, bool devmem)
{
    // The allocation may sleep and the charge is made against the current task, so this must run
    // in task context.
    WARN_ON_ONCE(!in_task());
    skbuff *skb = sock_omalloc(sk, 0, GFP_KERNEL);
    if (!skb)
        return nullptr;
    static_assert(sizeof(zc_completion_msg) <= sizeof(skb->cb));
    zc_completion_msg *m = reinterpret_cast<zc_completion_msg *>(skb->cb);
    // Must come before the accounting, which reads charge->user to choose whom to bill. For devmem
    // it stays empty, and the later unaccounting is then a no-op.
    m->charge = {};
    if (!devmem && mm_account_pinned_pages(&m->charge, size)) {
        kfree_skb(skb);
        return nullptr;
    }
    m->ubuf.ops = &msg_zerocopy_ubuf_ops;
    // The number is taken only after everything that can fail, so a failed send leaves no gap in
    // the sequence.
    m->first_id = sk->sk_zckey++;
    m->count = 1;
    m->bytes = u32(size);
    m->zerocopy = 1;
    m->ubuf.flags = SKBFL_MSG_ZEROCOPY;
    refcount_set(&m->ubuf.refcnt, 1);
    // Pages can outlive the sender's use of the sock. msg_zerocopy_complete drops this hold once
    // the last record reference is gone.
    sock_hold(sk);
    return &m->ubuf;
}

zc_completion *msg_zerocopy_realloc(sock *sk, size_t size, zc_completion *record, bool devmem)
{
    if (record) {
        if (record->ops != &msg_zerocopy_ubuf_ops)
            return nullptr;
        // Extension changes the send counter and the record: the sender owns the sock.
        if (WARN_ON_ONCE(!sock_owned_by_user(sk)))
            return nullptr;
        zc_completion_msg *m = uarg_to_msgzc(record);
        // A full record cannot grow. A stream sock carries on with a fresh record, while other
        // types get null and the send has no record.
        if (m->count >= ZC_RECORD_MAX_SENDS || size_t(m->bytes) + size > ZC_RECORD_MAX_BYTES) {
            if (sk->sk_type == SOCK_STREAM)
                return msg_zerocopy_alloc(sk, size, devmem);
            return nullptr;
        }
        // A record covers one unbroken range: with first_id 5 and count 3 it holds 5 to 7 and may
        // grow only while the next number is 8. Otherwise a new record is started below.
        if (m->first_id + m->count == sk->sk_zckey) {
            // Charging first means that a refusal leaves the record and the send counter as they
            // were.
            if (!devmem && mm_account_pinned_pages(&m->charge, size))
                return nullptr;
            m->count++;
            m->bytes += u32(size);
            sk->sk_zckey++;
            // A datagram built over several sends holds one reference for all of them.
            if (sk->sk_type == SOCK_STREAM)
                net_zcopy_get(record);
            return record;
        }
    }
    return msg_zerocopy_alloc(sk, size, devmem);
}

// Extends the queued notification tail by count sends starting at lo when the ranges meet.
static bool skb_zerocopy_notify_extend(skbuff *tail, u32 lo, u16 count)
{
    sock_exterr_skb *serr = SKB_EXT_ERR(tail);
    if (serr->ee.ee_origin != SO_EE_ORIGIN_ZEROCOPY)
        return false;
    u32 old_lo = serr->ee.ee_info, old_hi = serr->ee.ee_data;
    // A tail covering 5 to 7 accepts lo 8 with count 2 and then ends at 9. The addition is 32-bit,
    // so a range may continue from 0xffffffff to 0.
    if (lo != old_hi + 1)
        return false;
    // Computed in 64 bits because a range of 2^32 sends would wrap round to its own start and
    // could not be told from an empty one.
    u64 sum = u64(old_hi - old_lo) + 1 + count;
    if (sum >= (u64(1) << 32))
        return false;
    serr->ee.ee_data += count;
    return true;
}

// Each holder of a reference calls this once. Only the call that drops the last reference goes on
// to build and queue the notification.
void msg_zerocopy_complete(skbuff *, zc_completion *record, bool success)
{
    zc_completion_msg *m = uarg_to_msgzc(record);
    // The bit can only go from 1 to 0, so one copied packet marks the whole range as copied. It is
    // updated before the reference is dropped, since afterwards another holder may finish the
    // record.
    m->zerocopy = m->zerocopy & success;
    if (!refcount_dec_and_test(&record->refcnt))
        return;
    // The charge sits in the control buffer that is overwritten below, so it has to be settled
    // first.
    mm_unaccount_pinned_pages(&m->charge);
    skbuff *skb = skb_from_uarg(m);
    sock *sk = skb->sk;
    // Every send the record covered was aborted, or nobody will read the notification.
    if (!m->count || sock_flag(sk, SOCK_DEAD)) {
        consume_skb(skb);
        sock_put(sk);
        return;
    }
    // Saved in locals because the memset wipes the record. With first_id 5 and count 3, the
    // notification reports 5 to 7.
    u32 lo = m->first_id;
    u16 count = m->count;
    u32 hi = lo + count - 1;
    bool copied = !m->zerocopy;
    // The notification takes the place of the record in the control buffer.
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof *serr);
    serr->ee.ee_errno = 0;
    serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
    serr->ee.ee_data = hi;
    serr->ee.ee_info = lo;
    if (copied)
        serr->ee.ee_code = SO_EE_CODE_ZEROCOPY_COPIED;
    skbuff_queue *q = &sk->sk_error_queue;
    unsigned long flags;
    // The tail is examined and extended under one lock hold, so a reader cannot dequeue it in
    // between.
    spin_lock_irqsave(&q->lock, flags);
    skbuff *tail = skb_peek_tail(q);
    if (!tail || !skb_zerocopy_notify_extend(tail, lo, count)) {
        __skb_queue_tail(q, skb);
        skb = nullptr;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    sk_error_report(sk);
    // Still set only when the range was merged into the tail; a queued packet belongs to the queue
    // and must not be touched here.
    if (skb)
        consume_skb(skb);
    sock_put(sk);
}

// Takes back the most recent send, so its number is used again by the next one. If that was the
// record's only send, count reaches 0 and the completion frees the packet without a notification.
// Without have_ref, the reference is left for its holder to drop.
void msg_zerocopy_put_abort(zc_completion *record, bool have_ref)
{
    if (!record)
        return;
    zc_completion_msg *m = uarg_to_msgzc(record);
    sock *sk = skb_from_uarg(m)->sk;
    sk->sk_zckey--;
    m->count--;
    if (have_ref)
        msg_zerocopy_complete(nullptr, record, true);
}

int skb_zerocopy_iter_stream(sock *sk, skbuff *skb, msghdr *msg, int len, zc_completion *record, void *binding)
{
    zc_completion *orig = skb_zcopy(skb);
    unsigned int orig_len = skb->len;
    // A record type with link_skb decides for itself whether the packet may join, so the
    // one-record test applies only to the others.
    if (record->ops->link_skb) {
        int err = record->ops->link_skb(skb, record);
        if (err)
            return err;
    } else if (orig && record != orig) {
        // A packet reports its pages to one record only.
        return -EEXIST;
    }
    int err = __zerocopy_sg_from_iter(msg, sk, skb, &msg->msg_iter, size_t(len), binding);
    // -EMSGSIZE after some bytes were attached is not a failure: those bytes stay and are counted
    // in the return value, which can be less than len.
    if (err == -EFAULT || (err == -EMSGSIZE && skb->len == orig_len)) {
        sock *old_sk = skb->sk;
        skb->sk = sk;
        iov_iter_revert(&msg->msg_iter, skb->len - orig_len);
        skb->sk = old_sk;
        ___pskb_trim(skb, orig_len);
        return err;
    }
    skb_zcopy_set(skb, record);
    return int(skb->len - orig_len);
}

// Attaches a record and takes a reference for the packet. A packet that already has one is left
// alone, so repeated appends to the same packet hold a single reference.
void skb_zcopy_set(skbuff *skb, zc_completion *record)
{
    if (skb && record && !skb_zcopy(skb)) {
        net_zcopy_get(record);
        skb_shinfo(skb)->destructor_arg = record;
        skb_shinfo(skb)->zc_flags |= record->flags;
    }
}

// Bit 0 marks the pointer as a plain value, so val must have that bit clear. skb_zcopy_clear makes
// no completion call for such a packet.
void skb_zcopy_set_nouarg(skbuff *skb, void *val)
{
    skb_shinfo(skb)->destructor_arg = reinterpret_cast<zc_completion *>(reinterpret_cast<unsigned long>(val) | 1);
    skb_shinfo(skb)->zc_flags |= SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG;
}

// Gives up the packet's hold on its record, passing on whether the pages really went out uncopied.
// Only the flags are cleared; destructor_arg keeps its old value.
void skb_zcopy_clear(skbuff *skb, bool success)
{
    zc_completion *record = skb_zcopy(skb);
    if (!record)
        return;
    if (!skb_zcopy_is_nouarg(skb))
        record->ops->complete(skb, record, success);
    skb_shinfo(skb)->zc_flags &= u8(~SKBFL_ALL_ZEROCOPY);
}

// While the managed flag is set, the fragments hold no page references of their own. Each gets one
// before the flag goes, because ordinary release code will drop one per fragment.
void skb_zcopy_downgrade_managed(skbuff *skb)
{
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (!(shinfo->zc_flags & SKBFL_MANAGED_FRAG_REFS))
        return;
    for (unsigned int i = 0; i < shinfo->nr_frags; i++)
        __skb_frag_ref(&shinfo->frags[i]);
    shinfo->zc_flags &= u8(~SKBFL_MANAGED_FRAG_REFS);
}

// Makes the fragments private unless the record's flags allow the packet to keep them;
// skb_orphan_frags_rx copies regardless of that flag.
int skb_orphan_frags(skbuff *skb, gfp_t gfp)
{
    if (!skb_zcopy(skb) || (skb_shinfo(skb)->zc_flags & SKBFL_DONT_ORPHAN))
        return 0;
    return skb_copy_ubufs(skb, gfp);
}

int skb_orphan_frags_rx(skbuff *skb, gfp_t gfp)
{
    if (!skb_zcopy(skb))
        return 0;
    return skb_copy_ubufs(skb, gfp);
}

// Copies n bytes of a fragment starting at off, page by page of its (compound) page.
static void copy_frag_bytes(const skbuff_frag *f, u32 off, u8 *to, u32 n)
{
    // With 4 KiB pages, pos 5000 and n 4000 copy 3192 bytes from offset 904 of page 1, then 808
    // from the start of page 2.
    page *base = skb_frag_page(f);
    u32 pos = skb_frag_off(f) + off;
    while (n) {
        page *p = base + pos / PAGE_SIZE;
        u32 in_page = pos % PAGE_SIZE;
        u32 piece = min(n, u32(PAGE_SIZE) - in_page);
        memcpy(to, static_cast<u8 *>(page_address(p)) + in_page, piece);
        to += piece;
        pos += piece;
        n -= piece;
    }
}

// Replaces the fragments with freshly allocated copies and then completes the record as copied. A
// failure leaves the fragments and the record in place.
int skb_copy_ubufs(skbuff *skb, gfp_t gfp)
{
    skbuff_shared_info *shinfo = skb_shinfo(skb);
    if (skb_shared(skb) || skb_unclone(skb, gfp))
        return -EINVAL;
    if (skb->unreadable)
        return -EFAULT;
    // Read again because skb_unclone may have given the packet a new head, and the shared info
    // moves with it.
    shinfo = skb_shinfo(skb);
    unsigned int num_frags = shinfo->nr_frags;
    if (num_frags) {
        u32 total = 0;
        for (unsigned int i = 0; i < num_frags; i++)
            total += skb_frag_size(&shinfo->frags[i]);
        unsigned int order = 0;
        // Picks the smallest page order that fits the data into the fragment slots. With 4 KiB
        // pages and 17 slots, 70000 bytes exceed 69632, so order 1 is used: nine 8 KiB pieces, the
        // last holding 4464 bytes.
        while ((u64(PAGE_SIZE) << order) * MAX_SKB_FRAGS < total)
            order++;
        u32 psize = u32(PAGE_SIZE) << order;
        unsigned int new_frags = (total + psize - 1) / psize;
        page *pages[MAX_SKB_FRAGS];
        // All pages are obtained before any fragment is changed, so running out of memory only
        // needs the new ones freed.
        for (unsigned int i = 0; i < new_frags; i++) {
            pages[i] = alloc_pages(gfp | (order ? __GFP_COMP : 0), order);
            if (!pages[i]) {
                while (i)
                    __free_pages(pages[--i], order);
                return -ENOMEM;
            }
        }
        // Copy every fragment's bytes, in order, filling the new pages one after another.
        unsigned int dst = 0;
        u32 d_off = 0;
        for (unsigned int i = 0; i < num_frags; i++) {
            const skbuff_frag *f = &shinfo->frags[i];
            u32 done = 0, size = skb_frag_size(f);
            while (done < size) {
                // Moves on only when more bytes are waiting. Data that exactly fills the last page
                // therefore leaves dst in range and d_off equal to psize.
                if (d_off == psize) {
                    dst++;
                    d_off = 0;
                }
                u32 piece = min(size - done, psize - d_off);
                copy_frag_bytes(f, done, static_cast<u8 *>(page_address(pages[dst])) + d_off, piece);
                done += piece;
                d_off += piece;
            }
        }
        // Managed fragments hold no page references of their own, so there are none to drop.
        if (!skb_zcopy_managed(skb))
            for (unsigned int i = 0; i < num_frags; i++)
                __skb_frag_unref(&shinfo->frags[i]);
        for (unsigned int i = 0; i + 1 < new_frags; i++)
            skb_frag_fill_page_desc(&shinfo->frags[i], pages[i], 0, psize);
        skb_frag_fill_page_desc(&shinfo->frags[new_frags - 1], pages[new_frags - 1], 0, d_off);
        shinfo->nr_frags = u8(new_frags);
    }
    // Passing false makes a socket record report the range as copied. This also runs for a packet
    // without fragments.
    skb_zcopy_clear(skb, false);
    return 0;
}

// Lets nskb share the pages of orig by joining its record. If nskb already reports to a different
// record, its own fragments are copied first, since a packet has room for one.
int skb_zerocopy_clone(skbuff *nskb, skbuff *orig, gfp_t gfp)
{
    if (!skb_zcopy(orig))
        return 0;
    if (skb_zcopy(nskb)) {
        // Without an allocation mode the caller cannot have its pages copied.
        if (!gfp) {
            WARN_ON_ONCE(1);
            return -ENOMEM;
        }
        if (skb_uarg(nskb) == skb_uarg(orig))
            return 0;
        if (skb_copy_ubufs(nskb, GFP_ATOMIC))
            return -EIO;
    }
    skb_zcopy_set(nskb, skb_uarg(orig));
    return 0;
}

// Says how many bytes to copy when passing a packet's data on; 0 means the head can go by
// reference. A slab head, a head shorter than a cache line or a full fragment table forces a copy
// of the head, and a fragment list forces a copy of everything.
int skb_zerocopy_headlen(const skbuff *skb)
{
    int hlen = 0;
    if (!skb->head_frag || skb_headlen(skb) < SMP_CACHE_BYTES || skb_shinfo(skb)->nr_frags >= MAX_SKB_FRAGS) {
        hlen = int(skb_headlen(skb));
        if (!hlen)
            hlen = int(skb->len);
    }
    if (skb_has_frag_list(skb))
        hlen = int(skb->len);
    return hlen;
}

// ---- the error queue --------------------------------------------------------------------------

void sock_rmem_free(skbuff *skb)
{
    atomic_sub(int(skb->truesize), &skb->sk->sk_rmem_alloc);
}

// Charges the packet to the receive buffer and queues it. On -ENOMEM the packet is unchanged and
// still belongs to the caller, who must free it.
int sock_queue_err_skb(sock *sk, skbuff *skb)
{
    if (atomic_read(&sk->sk_rmem_alloc) + int(skb->truesize) >= READ_ONCE(sk->sk_rcvbuf))
        return -ENOMEM;
    // An owner that cannot be released would keep its charge forever.
    BUG_ON(skb->sk && !skb->destructor);
    // Releases the previous owner's charge before the new owner and destructor are written over
    // it. This may drop a reference to the old sock, which is why callers passing the packet's own
    // sock hold one.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rmem_free;
    atomic_add(int(skb->truesize), &sk->sk_rmem_alloc);
    skb->pkttype = PACKET_OUTGOING;
    // The packet may wait long after the RCU section its route was borrowed in.
    skb_dst_force(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk_error_report(sk);
    return 0;
}

static bool is_icmp_err_skb(skbuff *skb)
{
    return skb && (SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
                   SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}

// Removes the oldest error and keeps sk_err in step with the queue: it takes the errno of a
// following ICMP error, or is cleared when the last consecutive ICMP error is taken. Remaining
// entries are announced again.
skbuff *sock_dequeue_err_skb(sock *sk)
{
    skbuff_queue *q = &sk->sk_error_queue;
    if (skb_queue_empty(q))
        return nullptr;
    skbuff *skb, *next;
    bool icmp_next = false;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    skb = __skb_dequeue(q);
    next = skb_peek(q);
    if (skb && next) {
        icmp_next = is_icmp_err_skb(next);
        if (icmp_next)
            WRITE_ONCE(sk->sk_err, int(SKB_EXT_ERR(next)->ee.ee_errno));
    }
    spin_unlock_irqrestore(&q->lock, flags);
    if (is_icmp_err_skb(skb) && !icmp_next)
        WRITE_ONCE(sk->sk_err, 0);
    if (next)
        sk_error_report(sk);
    return skb;
}

// Drops queued errors but keeps zero-copy and timestamp notifications. Victims move to a private
// list so that they are freed after the lock is released.
void skb_errqueue_purge(skbuff_queue *list)
{
    skbuff_queue kill;
    skb_queue_head_init(&kill);
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    for (skbuff *skb = list->next, *next; skb != reinterpret_cast<skbuff *>(list); skb = next) {
        next = skb->next;
        u8 origin = SKB_EXT_ERR(skb)->ee.ee_origin;
        if (origin == SO_EE_ORIGIN_ZEROCOPY || origin == SO_EE_ORIGIN_TIMESTAMPING)
            continue;
        __skb_unlink(skb, list);
        __skb_queue_tail(&kill, skb);
    }
    spin_unlock_irqrestore(&list->lock, flags);
    skb_queue_purge_reason(&kill, SKB_DROP_REASON_QUEUE_PURGE);
}

// ---- transmit timestamps ----------------------------------------------------------------------

// A stamp carrying the packet's data goes only to a sock whose namespace allows it or whose
// file was opened with the raw-network capability.
static bool skb_may_tx_timestamp(sock *sk, bool tsonly)
{
    if (tsonly || READ_ONCE(sock_net(sk)->tstamp_allow_data))
        return true;
    return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, &init_user_ns, CAP_NET_RAW);
}

// Consumes the packet: it ends up on the error queue or is freed.
static void __skb_complete_tx_timestamp(skbuff *skb, sock *sk, int type, bool opt_stats)
{
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof *serr);
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    serr->ee.ee_info = u32(type);
    serr->opt_stats = opt_stats;
    serr->header.iif = skb->dev ? skb->dev->ifindex : 0;
    if (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID) {
        serr->ee.ee_data = skb_shinfo(skb)->tskey;
        // For TCP the key is reported relative to the sock's base: tskey 1500 with sk_tskey 1000
        // gives 500.
        if (sk_is_tcp(sk))
            serr->ee.ee_data -= READ_ONCE(sk->sk_tskey);
    }
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// Whether the sender asked for a stamp of this type.
static bool tx_timestamp_requested(const skbuff *orig, const sock *sk, int type, bool hw)
{
    u8 txflags = skb_shinfo(orig)->txflags;
    switch (type) {
    case SCM_TSTAMP_SND:
        return hw ? (txflags & SKBTX_HW_TSTAMP) : (txflags & SKBTX_SW_TSTAMP);
    case SCM_TSTAMP_SCHED:
        return txflags & SKBTX_SCHED_TSTAMP;
    case SCM_TSTAMP_ACK:
        // Acknowledgement stamps are asked for in TCP's control block; only TCP socks are
        // acknowledged.
        return sk_is_tcp(sk) && TCP_SKB_CB(orig)->txstamp_ack;
    case SCM_TSTAMP_COMPLETION:
        return txflags & SKBTX_COMPLETION_TSTAMP;
    }
    return false;
}

// Queues a separate packet carrying the stamp; orig stays with the caller. Any failure just means
// that no stamp is reported.
void __skb_tstamp_tx(skbuff *orig, const skbuff *ack_skb, const s64 *hwtstamp, sock *sk, int type)
{
    if (!sk)
        return;
    skbuff_shared_info *oinfo = skb_shinfo(orig);
    if ((oinfo->txflags & SKBTX_BPF) && type == SCM_TSTAMP_SND && hwtstamp)
        oinfo->hwtstamp = *hwtstamp;
    if (!tx_timestamp_requested(orig, sk, type, hwtstamp != nullptr))
        return;
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if (!hwtstamp && (tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) && (oinfo->txflags & SKBTX_IN_PROGRESS))
        return;
    bool tsonly = tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
    if (!skb_may_tx_timestamp(sk, tsonly))
        return;
    skbuff *skb;
    bool opt_stats = false;
    if (tsonly) {
        // A stamp-only packet is empty, or carries TCP's statistics when they were asked for.
        if ((tsflags & SOF_TIMESTAMPING_OPT_STATS) && sk_is_tcp(sk)) {
            skb = tcp_get_timestamping_opt_stats(sk, orig, ack_skb);
            opt_stats = true;
        } else {
            skb = alloc_skb(0, GFP_ATOMIC);
        }
        if (!skb)
            return;
        // The new packet has none of the original's shared info, so the request flags and the key
        // must be copied for the report to be matched to its send.
        skb_shinfo(skb)->txflags = oinfo->txflags & SKBTX_ANY_TSTAMP;
        skb_shinfo(skb)->tskey = oinfo->tskey;
    } else {
        skb = skb_clone(orig, GFP_ATOMIC);
        if (!skb)
            return;
        // The clone may sit on the error queue for long, so it must not keep the sender's
        // zero-copy pages in use.
        if (skb_orphan_frags_rx(skb, GFP_ATOMIC)) {
            kfree_skb(skb);
            return;
        }
    }
    if (hwtstamp) {
        skb_shinfo(skb)->hwtstamp = *hwtstamp;
    } else {
        skb->timestamp = ktime_get_real();
        skb->tstamp_type = 0;
    }
    __skb_complete_tx_timestamp(skb, sk, type, opt_stats);
}

void skb_tstamp_tx(skbuff *orig, const s64 *hwtstamp)
{
    __skb_tstamp_tx(orig, nullptr, hwtstamp, orig->sk, SCM_TSTAMP_SND);
}

// Consumes skb, which itself becomes the report, data included; hence the permission check with
// tsonly false.
void skb_complete_tx_timestamp(skbuff *skb, const s64 *hwtstamp)
{
    sock *sk = skb->sk;
    // Queuing orphans the packet, which could release the last reference to sk. The extra one
    // keeps the sock alive until sock_put; a count already at zero means the sock is going away.
    if (!sk || !skb_may_tx_timestamp(sk, false) || !refcount_inc_not_zero(&sk->sk_refcnt)) {
        kfree_skb(skb);
        return;
    }
    if (hwtstamp)
        skb_shinfo(skb)->hwtstamp = *hwtstamp;
    __skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND, false);
    sock_put(sk);
}

void skb_complete_wifi_ack(skbuff *skb, bool acked)
{
    sock *sk = skb->sk;
    skb->wifi_acked_valid = 1;
    skb->wifi_acked = acked;
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof *serr);
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TXSTATUS;
    // Stays nonzero when there is no live sock, so the packet is freed on that path as well as
    // when queuing fails.
    int err = 1;
    if (sk && refcount_inc_not_zero(&sk->sk_refcnt)) {
        err = sock_queue_err_skb(sk, skb);
        sock_put(sk);
    }
    if (err)
        kfree_skb(skb);
}

} // namespace vorel

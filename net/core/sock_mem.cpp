// What a sock holds, charged: protocol pages with the memory-pressure rules, the owners of
// socket buffers and their destructors, send buffers allocated with waiting for space, option
// memory, received packets queued behind the filter, waiting for data, and the page fragment
// senders copy into.
#include <vorel/bottom_half.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/filter.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/jump_label.h>
#include <vorel/mm.h>
#include <vorel/net_namespace.h>
#include <vorel/page-flags.h>
#include <vorel/poll.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

// Keeps a sock's memory account on two levels: bytes in hand in sk_forward_alloc, and whole pages
// counted against its protocol's limits. Queueing a received packet spends bytes in hand; when
// they run short, __sk_mem_schedule asks for pages, which __sk_mem_raise_allocated grants or
// refuses, and the packet's destructor returns the bytes and reclaims whole pages. Sent packets
// are counted in sk_wmem_alloc instead, which also keeps the sock alive until their destructors
// have run, and option memory is counted in sk_omem_alloc. A sender that finds no room sleeps on
// the sock's wait queue and tests again. A charge and its release must use the same size.
extern static_key_false net_high_order_alloc_disable_key;


namespace {

constexpr unsigned int SKB_TRUESIZE_ESTIMATE = 448;
constexpr unsigned int PAGE_FRAG_ORDER = 3;

bool sk_bypass_prot_mem(const sock *sk) { return sk->__sk_common.skc_bypass_prot_mem; }
int sk_mem_pages(int amt) { return (amt + int(PAGE_SIZE) - 1) >> PAGE_SHIFT; }

long sk_memory_allocated(const sock *sk) { return atomic_long_read(sk->sk_prot->memory_allocated); }
long sk_prot_mem_limits(const sock *sk, int index) { return READ_ONCE(sk->sk_prot->sysctl_mem[index]); }

bool sk_under_memory_pressure(const sock *sk)
{
    return sk->sk_prot->memory_pressure && READ_ONCE(*sk->sk_prot->memory_pressure);
}

int sk_get_wmem0(const sock *sk, const proto *prot)
{
    // A nonzero offset places the value in the sock's network namespace, that many bytes from its
    // start; zero means the protocol's own array holds it.
    if (prot->sysctl_wmem_offset)
        return READ_ONCE(*reinterpret_cast<const int *>(reinterpret_cast<const u8 *>(sock_net(sk)) +
                                                        prot->sysctl_wmem_offset));
    return READ_ONCE(prot->sysctl_wmem[0]);
}

int sk_get_rmem0(const sock *sk, const proto *prot)
{
    if (prot->sysctl_rmem_offset)
        return READ_ONCE(*reinterpret_cast<const int *>(reinterpret_cast<const u8 *>(sock_net(sk)) +
                                                        prot->sysctl_rmem_offset));
    return READ_ONCE(prot->sysctl_rmem[0]);
}

void sk_memory_allocated_add(const sock *sk, int val)
{
    proto *prot = sk->sk_prot;
    unsigned long flags;
    // With interrupts off, nothing on this CPU can change the counter between the addition and the
    // comparison. The drain runs later and reads the count afresh, so pages drained in between are
    // not added twice.
    local_irq_save(flags);
    *prot->per_cpu_fw_alloc += val;
    bool drain = *prot->per_cpu_fw_alloc >= READ_ONCE(sysctl_mem_pcpu_rsv);
    local_irq_restore(flags);
    if (drain)
        proto_memory_pcpu_drain(prot);
}

int sk_unused_reserved_mem(const sock *sk)
{
    if (!sk->sk_reserved_mem)
        return 0;
    // 8192 bytes reserved with 3000 queued for sending and 2000 received leave 3192; use beyond
    // the reservation gives 0.
    int res = sk->sk_reserved_mem - sk->sk_wmem_queued - atomic_read(&sk->sk_rmem_alloc);
    return res > 0 ? res : 0;
}

void sk_forward_alloc_add(sock *sk, int val) { WRITE_ONCE(sk->sk_forward_alloc, sk->sk_forward_alloc + val); }

} // namespace

// ---- Protocol pages -----------------------------------------------------------------------------

void proto_memory_pcpu_drain(proto *prot)
{
    unsigned long flags;
    local_irq_save(flags);
    int val = *prot->per_cpu_fw_alloc;
    *prot->per_cpu_fw_alloc = 0;
    local_irq_restore(flags);
    if (val)
        atomic_long_add(val, prot->memory_allocated);
}

void sk_memory_allocated_sub(sock *sk, int val)
{
    proto *prot = sk->sk_prot;
    unsigned long flags;
    local_irq_save(flags);
    *prot->per_cpu_fw_alloc -= val;
    // Releases also gather per CPU until they reach the reserve, so a CPU that frees what others
    // charged runs negative. The shared counter can therefore lag behind, and its readers clamp it
    // to 0.
    bool drain = *prot->per_cpu_fw_alloc <= -READ_ONCE(sysctl_mem_pcpu_rsv);
    local_irq_restore(flags);
    if (drain)
        proto_memory_pcpu_drain(prot);
}

void sk_enter_memory_pressure(sock *sk)
{
    if (sk->sk_prot->enter_memory_pressure)
        sk->sk_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(sock *sk)
{
    if (sk->sk_prot->leave_memory_pressure) {
        sk->sk_prot->leave_memory_pressure(sk);
        return;
    }
    unsigned long *memory_pressure = sk->sk_prot->memory_pressure;
    if (memory_pressure && READ_ONCE(*memory_pressure))
        WRITE_ONCE(*memory_pressure, 0ul);
}

void sk_stream_moderate_sndbuf(sock *sk)
{
    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
        return;
    int val = READ_ONCE(sk->sk_sndbuf);
    // A limit of 100000 with 60000 queued becomes 30000. The unused reservation and
    // SOCK_MIN_SNDBUF are floors, so the result can also be higher than half the queue.
    if (sk->sk_wmem_queued >> 1 < val)
        val = sk->sk_wmem_queued >> 1;
    int unused = sk_unused_reserved_mem(sk);
    if (unused > val)
        val = unused;
    WRITE_ONCE(sk->sk_sndbuf, val > SOCK_MIN_SNDBUF ? val : SOCK_MIN_SNDBUF);
}

// Decides whether amt pages may stay charged to the protocol: 1 keeps them, 0 means the charge has
// already been undone here. size matters just for the stream test near the end, and kind selects
// the receive or the send minimum.
int __sk_mem_raise_allocated(sock *sk, int size, int amt, int kind)
{
    if (sk_bypass_prot_mem(sk))
        return 1;
    proto *prot = sk->sk_prot;
    sk_memory_allocated_add(sk, amt);
    long allocated = sk_memory_allocated(sk);
    if (allocated < 0)
        allocated = 0;
    // The pages just added may still sit in the per-CPU count, so the shared counter can read zero
    // and there is nothing to hold against the limits.
    if (allocated == 0)
        return 1;
    if (allocated <= sk_prot_mem_limits(sk, 0)) {
        sk_leave_memory_pressure(sk);
        return 1;
    }
    // Between limits 0 and 1 the pressure state stays as it was, so it does not flip with small
    // changes around a single threshold.
    if (allocated > sk_prot_mem_limits(sk, 1))
        sk_enter_memory_pressure(sk);
    if (allocated <= sk_prot_mem_limits(sk, 2)) {
        if (kind == SK_MEM_RECV) {
            if (atomic_read(&sk->sk_rmem_alloc) < sk_get_rmem0(sk, prot))
                return 1;
        } else {
            int wmem0 = sk_get_wmem0(sk, prot);
            if (sk->sk_type == SOCK_STREAM) {
                if (sk->sk_wmem_queued < wmem0)
                    return 1;
            } else if (int(refcount_read(&sk->sk_wmem_alloc)) < wmem0) {
                return 1;
            }
        }
        if (prot->memory_pressure) {
            if (!sk_under_memory_pressure(sk))
                return 1;
            // Under pressure a sock still gets memory while it uses less than the average share.
            long sockets = prot->sockets_allocated ? atomic_read(prot->sockets_allocated) : 0;
            if (sockets < 0)
                sockets = 0;
            u64 share = u64(sockets) *
                        u64(sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc));
            // The new pages are already part of the share, because __sk_mem_schedule adds them to
            // sk_forward_alloc first. With limit 2 at 1000 pages and 100 socks, one holding 9
            // pages passes (900) and one holding 10 does not (1000).
            if (u64(sk_prot_mem_limits(sk, 2)) > share)
                return 1;
        }
    }
    // Moderation comes first because the test below uses the lowered sk_sndbuf: with 60000 bytes
    // queued and the limit cut to 30000, the pages are kept although the limits refused them.
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // The writer cannot block here: it is let through and waits for space afterwards.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }
    sk_memory_allocated_sub(sk, amt);
    return 0;
}

// Works in whole pages: with 4096-byte pages, 5000 bytes charge two of them and sk_forward_alloc
// gains 8192. A refusal takes the same amount out again, so the sock ends as it began.
int __sk_mem_schedule(sock *sk, int size, int kind)
{
    int amt = sk_mem_pages(size);
    sk_forward_alloc_add(sk, amt << PAGE_SHIFT);
    int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
    if (!ret)
        sk_forward_alloc_add(sk, -(amt << PAGE_SHIFT));
    return ret;
}

// amount is in pages here, while __sk_mem_reclaim takes bytes. Pressure is lifted on release too,
// without waiting for the next charge.
void __sk_mem_reduce_allocated(sock *sk, int amount)
{
    if (sk_bypass_prot_mem(sk))
        return;
    sk_memory_allocated_sub(sk, amount);
    if (sk_under_memory_pressure(sk)) {
        long allocated = sk_memory_allocated(sk);
        if (allocated < 0)
            allocated = 0;
        if (allocated < sk_prot_mem_limits(sk, 0))
            sk_leave_memory_pressure(sk);
    }
}

void __sk_mem_reclaim(sock *sk, int amount)
{
    // Rounds down to whole pages: of 10000 bytes, two 4096-byte pages go back and 1808 bytes stay
    // in sk_forward_alloc.
    amount >>= PAGE_SHIFT;
    sk_forward_alloc_add(sk, -(amount << PAGE_SHIFT));
    __sk_mem_reduce_allocated(sk, amount);
}

void sk_mem_reclaim(sock *sk)
{
    if (!sk_has_account(sk))
        return;
    // The unused reservation is held back: 10000 bytes in hand with 3000 still reserved leave
    // 7000, so one 4096-byte page is returned.
    int reclaimable = sk->sk_forward_alloc - sk_unused_reserved_mem(sk);
    if (reclaimable >= int(PAGE_SIZE))
        __sk_mem_reclaim(sk, reclaimable);
}

void sk_get_meminfo(const sock *sk, u32 *mem)
{
    memset(mem, 0, sizeof(*mem) * SK_MEMINFO_VARS);
    mem[SK_MEMINFO_RMEM_ALLOC] = u32(sk_rmem_alloc_get(sk));
    mem[SK_MEMINFO_RCVBUF] = u32(READ_ONCE(sk->sk_rcvbuf));
    mem[SK_MEMINFO_WMEM_ALLOC] = u32(sk_wmem_alloc_get(sk));
    mem[SK_MEMINFO_SNDBUF] = u32(READ_ONCE(sk->sk_sndbuf));
    mem[SK_MEMINFO_FWD_ALLOC] = u32(READ_ONCE(sk->sk_forward_alloc));
    mem[SK_MEMINFO_WMEM_QUEUED] = u32(READ_ONCE(sk->sk_wmem_queued));
    mem[SK_MEMINFO_OPTMEM] = u32(atomic_read(&sk->sk_omem_alloc));
    mem[SK_MEMINFO_BACKLOG] = u32(READ_ONCE(sk->sk_backlog.len));
    mem[SK_MEMINFO_DROPS] = u32(atomic_read(&sk->sk_drops));
}

// ---- Owners of socket buffers -------------------------------------------------------------------

void sock_wfree(skbuff *skb)
{
    sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        if (sock_flag(sk, SOCK_RCU_FREE) && sk->sk_write_space == sock_def_write_space) {
            // The inline wake-up runs under RCU so the sock cannot go between the two steps.
            rcu_read_lock();
            bool free = refcount_sub_and_test(len, &sk->sk_wmem_alloc);
            sock_def_write_space(sk);
            rcu_read_unlock();
            if (free)
                __sk_free(sk);
            return;
        }
        // All but one first: the write-space callback must find the sock alive.
        WARN_ON(refcount_sub_and_test(len - 1, &sk->sk_wmem_alloc));
        sk->sk_write_space(sk);
        len = 1;
    }
    // After the callback just the one unit held back is left to drop. Whoever brings the count to
    // zero frees the sock, so sk must not be touched after this.
    if (refcount_sub_and_test(len, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

void __sock_wfree(skbuff *skb)
{
    sock *sk = skb->sk;
    if (refcount_sub_and_test(skb->truesize, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

// Time-wait and request socks are not built on this system: the sock referenced is a full one.
void sock_edemux(skbuff *skb) { sock_put(skb->sk); }

void skb_set_owner_w(skbuff *skb, sock *sk)
{
    // The former owner's destructor has to run while skb->sk still names that owner; overwriting
    // the fields first would leave the old charge in place.
    skb_orphan(skb);
    if (!sk_fullsock(sk)) {
        // A time-wait or request sock owns no write memory: it is only referenced.
        if (refcount_inc_not_zero(&sk->sk_refcnt)) {
            skb->sk = sk;
            skb->destructor = sock_edemux;
        }
        return;
    }
    skb->sk = sk;
    skb->destructor = sock_wfree;
    if (sk->sk_txhash) {
        skb->hash = sk->sk_txhash;
        skb->l4_hash = 1;
        skb->sw_hash = 0;
    }
    // No other packet of this sock is queued: the transmit path may pick another queue.
    skb->ooo_okay = refcount_read(&sk->sk_wmem_alloc) == 1;
    refcount_add(skb->truesize, &sk->sk_wmem_alloc);
}

void skb_orphan_partial(skbuff *skb)
{
    if (skb->truesize == 2) // a pure acknowledgement
        return;
    if (skb->destructor == sock_wfree) {
        sock *sk = skb->sk;
        // Trades the write charge for a plain reference: the sender gets its space back while the
        // packet still keeps the sock. The reference is taken before the charge is dropped, or the
        // sock could go in between.
        if (refcount_inc_not_zero(&sk->sk_refcnt)) {
            WARN_ON(refcount_sub_and_test(skb->truesize, &sk->sk_wmem_alloc));
            skb->destructor = sock_efree;
            return;
        }
    }
    skb_orphan(skb);
}

void sock_rfree(skbuff *skb)
{
    sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    // Lowered before sk_mem_reclaim runs, which works out the unused reservation from
    // sk_rmem_alloc.
    atomic_sub(int(len), &sk->sk_rmem_alloc);
    if (sk_has_account(sk)) {
        sk_forward_alloc_add(sk, int(len));
        sk_mem_reclaim(sk);
    }
}

void skb_set_owner_r(skbuff *skb, sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add(int(skb->truesize), &sk->sk_rmem_alloc);
    if (sk_has_account(sk))
        sk_forward_alloc_add(sk, -int(skb->truesize));
}

// Neither this nor sock_omalloc takes a reference, so the sock must outlive the packet.
void sock_ofree(skbuff *skb) { atomic_sub(int(skb->truesize), &skb->sk->sk_omem_alloc); }

// ---- Allocation ---------------------------------------------------------------------------------

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t priority)
{
    if (!force && refcount_read(&sk->sk_wmem_alloc) >= unsigned(READ_ONCE(sk->sk_sndbuf)))
        return nullptr;
    skbuff *skb = alloc_skb(unsigned(size), priority);
    if (skb)
        skb_set_owner_w(skb, sk);
    return skb;
}

skbuff *sock_omalloc(sock *sk, unsigned long size, gfp_t priority)
{
    // The true size is known only after the allocation, so the test adds an estimate to size; what
    // is charged below is the real truesize.
    if (atomic_read(&sk->sk_omem_alloc) + long(size) + long(SKB_TRUESIZE_ESTIMATE) >
        READ_ONCE(sock_net(sk)->optmem_max))
        return nullptr;
    skbuff *skb = alloc_skb(unsigned(size), priority);
    if (!skb)
        return nullptr;
    atomic_add(int(skb->truesize), &sk->sk_omem_alloc);
    skb->sk = sk;
    skb->destructor = sock_ofree;
    return skb;
}

void *sock_kmalloc(sock *sk, int size, gfp_t priority)
{
    int optmem_max = READ_ONCE(sock_net(sk)->optmem_max);
    // The unsigned comparison turns a negative size into a huge one and refuses it. The sum must
    // stay below the maximum: with 1000 allowed and 900 in use, 99 more pass and 100 do not.
    if (unsigned(size) <= unsigned(optmem_max) && atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
        // Counted first: the allocation may sleep and others may count meanwhile.
        atomic_add(size, &sk->sk_omem_alloc);
        void *mem = kmalloc(size_t(size), priority);
        if (mem)
            return mem;
        atomic_sub(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

void sock_kfree_s(sock *sk, void *mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_kzfree_s(sock *sk, void *mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree_sensitive(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

void *sock_kmemdup(sock *sk, const void *src, int size, gfp_t priority)
{
    void *mem = sock_kmalloc(sk, size, priority);
    if (mem)
        memcpy(mem, src, size_t(size));
    return mem;
}

namespace {

bool sk_wmem_room(const sock *sk) { return refcount_read(&sk->sk_wmem_alloc) < unsigned(READ_ONCE(sk->sk_sndbuf)); }

// Sleeps until there is room to write, the sock shuts down for sending or has an error, the
// time runs out or a signal arrives; the time left.
long sock_wait_for_wmem(sock *sk, long timeo)
{
    DEFINE_WAIT(wait);
    sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, false);
    for (;;) {
        if (!timeo || signal_pending(current))
            break;
        sk_set_nospace(sk);
        // The task is on the queue and marked sleeping before the conditions are tested, so a
        // wake-up that falls between the test and schedule_timeout is not lost.
        prepare_to_wait(&sk->sk_wq->wait, &wait, TASK_INTERRUPTIBLE);
        if (sk_wmem_room(sk) || (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN) || READ_ONCE(sk->sk_err))
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(&sk->sk_wq->wait, &wait);
    return timeo;
}

} // namespace

// A restarted call would begin its time-out again from the full value, so a restart is offered
// only when the wait had no limit.
int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR; }

skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock, int *errcode,
                             int max_page_order)
{
    long timeo = noblock ? 0 : READ_ONCE(sk->sk_sndtimeo);
    int err;
    for (;;) {
        err = sock_error(sk);
        if (err != 0)
            goto failure;
        err = -EPIPE;
        if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
            goto failure;
        if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
            break;
        sk_wq_assign_bit(sk, SOCKWQ_ASYNC_NOSPACE, true);
        sk_set_nospace(sk);
        err = -EAGAIN;
        if (!timeo)
            goto failure;
        if (signal_pending(current)) {
            err = sock_intr_errno(timeo);
            goto failure;
        }
        timeo = sock_wait_for_wmem(sk, timeo);
    }
    {
        // The braces end the scope of skb before the failure label: C++ forbids a goto past an
        // initialised variable into its scope. errcode is handed on to the allocator and is not
        // set here when that returns null.
        skbuff *skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
        if (skb)
            skb_set_owner_w(skb, sk);
        return skb;
    }
failure:
    *errcode = err;
    return nullptr;
}

// ---- The page fragment --------------------------------------------------------------------------

bool skb_page_frag_refill(unsigned int sz, page_frag *pfrag, gfp_t gfp)
{
    if (pfrag->page) {
        // A single reference means that no packet still uses a piece of the page, so it is filled
        // again from the start.
        if (page_ref_count(pfrag->page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + sz <= pfrag->size)
            return true;
        put_page(pfrag->page);
    }
    pfrag->offset = 0;
    if (!static_branch_unlikely(&net_high_order_alloc_disable_key)) {
        // Without reclaim, retries or a warning: one page is enough when this fails.
        pfrag->page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY,
                                  PAGE_FRAG_ORDER);
        if (pfrag->page) {
            pfrag->size = PAGE_SIZE << PAGE_FRAG_ORDER;
            return true;
        }
    }
    // Reached when the large block is disabled or could not be had. On failure pfrag->page is left
    // null, so the next call starts afresh instead of using the page released above.
    pfrag->page = alloc_page(gfp);
    if (pfrag->page) {
        pfrag->size = PAGE_SIZE;
        return true;
    }
    return false;
}

bool sk_page_frag_refill(sock *sk, page_frag *pfrag)
{
    if (skb_page_frag_refill(32u, pfrag, sk->sk_allocation))
        return true;
    if (!sk_bypass_prot_mem(sk))
        sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}

// ---- Receive queueing ---------------------------------------------------------------------------

int __sock_queue_rcv_skb(sock *sk, skbuff *skb)
{
    skbuff_queue *list = &sk->sk_receive_queue;
    if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
        sk_drops_inc(sk);
        return -ENOMEM;
    }
    if (sk_has_account(sk) && int(skb->truesize) > sk->sk_forward_alloc) {
        // Just the shortfall is requested: a truesize of 2304 with 500 in hand asks for 1804 and
        // receives one 4096-byte page. A pfmemalloc packet is queued even when refused, and its
        // charge then takes sk_forward_alloc below zero.
        if (!__sk_mem_schedule(sk, int(skb->truesize) - sk->sk_forward_alloc, SK_MEM_RECV) && !skb->pfmemalloc) {
            sk_drops_inc(sk);
            return -ENOBUFS;
        }
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_dst_force(skb);
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    sock_skb_set_dropcount(sk, skb);
    __skb_queue_tail(list, skb);
    spin_unlock_irqrestore(&list->lock, flags);
    // A reader may have taken and freed the packet once the list lock was dropped, so skb is not
    // used from here on.
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

drop_reason sock_queue_rcv_skb_reason(sock *sk, skbuff *skb)
{
    drop_reason reason = sk_filter_trim_cap(sk, skb, 1);
    if (reason)
        return reason;
    switch (__sock_queue_rcv_skb(sk, skb)) {
    case 0:
        return 0;
    case -ENOMEM:
        return SKB_DROP_REASON_SOCKET_RCVBUFF;
    default:
        return SKB_DROP_REASON_PROTO_MEM;
    }
}

int sk_wait_data(sock *sk, long *timeo, const skbuff *skb)
{
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    // Joined before the owner lock is released, so data arriving in the gap already finds this
    // waiter.
    add_wait_queue(&sk->sk_wq->wait, &wait);
    sk_wq_assign_bit(sk, SOCKWQ_ASYNC_WAITDATA, true);
    int disconnects = READ_ONCE(sk->sk_disconnects);
    release_sock(sk);
    // skb is the last packet the caller saw; it is compared by address and not followed. If the
    // tail changed while the lock was being released, there is no sleep.
    if (skb_peek_tail(&sk->sk_receive_queue) == skb)
        *timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, *timeo);
    lock_sock(sk);
    int rc;
    // A changed count means the sock was disconnected while unlocked, so the queue no longer tells
    // about the caller's connection. Otherwise the result is 1 for a new tail and 0 after a
    // time-out or signal.
    if (READ_ONCE(sk->sk_disconnects) != disconnects)
        rc = -EPIPE;
    else
        rc = skb_peek_tail(&sk->sk_receive_queue) != skb;
    sk_wq_assign_bit(sk, SOCKWQ_ASYNC_WAITDATA, false);
    remove_wait_queue(&sk->sk_wq->wait, &wait);
    return rc;
}

} // namespace vorel

// The generic sock: allocation and the defaults every protocol starts from, the owner lock
// with its backlog of packets that arrived while a task owned the sock, receive from softirq
// context, cloning for accepted connections, reference counting and destruction, the default
// wake-up callbacks.
#include <vorel/bottom_half.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/filter.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/pid.h>
#include <vorel/poll.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sock.h>
#include <vorel/sock_reuseport.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

// Counts timestamp users. sk_clone raises it for a copy that inherits timestamp flags, so the copy
// counts as a user apart from its parent.
constinit atomic_t netstamp_needed = {};

namespace {

// Zeroes the object except the hash node's next pointer, which a lockless reader of a
// type-safe-by-RCU cache may still follow.
void sk_prot_clear_nulls(sock *sk, unsigned int size)
{
    // Two memsets cover the bytes before and after the pointer. If next sat at offset 104 with
    // 8-byte pointers, bytes 104 to 111 would keep their old value and clearing would resume at
    // 112.
    constexpr size_t next_off = __builtin_offsetof(sock, __sk_common.skc_node.next);
    constexpr size_t after = next_off + sizeof(hlist_node *);
    memset(sk, 0, next_off);
    memset(reinterpret_cast<u8 *>(sk) + after, 0, size - after);
}

// A proto that sets no obj_size gets a plain sock. Allocation, zeroing and the copy in sk_clone
// all take the size from here, so they agree on how far the object reaches.
unsigned int sk_obj_size(const proto *prot) { return prot->obj_size ? prot->obj_size : unsigned(sizeof(sock)); }

sock *sk_prot_alloc(proto *prot, gfp_t priority)
{
    sock *sk;
    kmem_cache *slab = prot->slab;
    if (slab) {
        // __GFP_ZERO is stripped because the allocator would wipe the whole object, including the
        // next pointer a lockless reader may be following. The zeroing is done by hand just below.
        sk = static_cast<sock *>(kmem_cache_alloc(slab, priority & ~__GFP_ZERO));
        if (!sk)
            return nullptr;
        if (priority & __GFP_ZERO)
            sk_prot_clear_nulls(sk, sk_obj_size(prot));
    } else {
        sk = static_cast<sock *>(kmalloc(sk_obj_size(prot), priority));
        if (!sk)
            return nullptr;
    }
    // The sock pins its protocol's module for as long as it lives, and sk_prot_free gives the pin
    // back. If the module is going away, the memory is returned and the caller sees an ordinary
    // allocation failure.
    if (!try_module_get(prot->owner)) {
        if (slab)
            kmem_cache_free(slab, sk);
        else
            kfree(sk);
        return nullptr;
    }
    return sk;
}

void sk_prot_free(proto *prot, sock *sk)
{
    // The owner is read first and put last, because the proto and its slab may live in that module
    // and must still be there while the object is freed.
    module *owner = prot->owner;
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
    module_put(owner);
}

void sock_lock_init(sock *sk)
{
    // sk_clone depends on this as much as sk_alloc does: its memcpy brings along the parent's
    // owned flag and a wait queue head that still refers to the parent's waiters.
    sk->sk_lock.owned = false;
    init_waitqueue_head(&sk->sk_lock.wq);
    spin_lock_init(&sk->sk_peer_lock);
}

void sk_init_common(sock *sk)
{
    // In a clone the copied heads would still link to the parent's packets, so they must be reset
    // before anything walks or purges the queues.
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
}

void __sk_destruct(sock *sk)
{
    // The protocol's destructor runs first, while the filter, credentials, namespace and memory
    // are all still in place for it to use.
    if (sk->sk_destruct)
        sk->sk_destruct(sk);
    sk_filter *filter = sk->sk_attached_filter;
    if (filter) {
        sk_filter_uncharge(sk, filter);
        sk->sk_attached_filter = nullptr;
    }
    sock_disable_timestamp(sk, SK_FLAGS_TIMESTAMP);
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    put_pid(sk->sk_peer_pid);
    // The kind of reference dropped must match the one taken: a full one when sk_net_refcnt is
    // set, otherwise a passive one.
    net *n = sock_net(sk);
    if (sk->sk_net_refcnt)
        put_net(n);
    else
        net_passive_dec(n);
    // The object goes back through sk_prot_creator and not sk_prot, because sk_prot may have been
    // switched since allocation and the memory has to return to the slab it came from.
    sk_prot_free(sk->sk_prot_creator, sk);
}

void __sk_destruct_rcu(rcu_head *head) { __sk_destruct(container_of(head, sock, sk_rcu)); }

// A null queue is normal here: sock_orphan clears sk_wq, and socks without a socket start with
// none.
bool skwq_has_sleeper(socket_wq *wq) { return wq && wq_has_sleeper(&wq->wait); }

} // namespace

// The spin part of the owner lock as softirq context takes it: on this uniprocessor system
// only preemption is held off.
void bh_lock_sock(sock *) { preempt_disable(); }
void bh_unlock_sock(sock *) { preempt_enable(); }

// ---- Life cycle -------------------------------------------------------------------------------

void __sk_free(sock *sk)
{
    // Mirrors the additions in sk_alloc, sk_clone and sk_net_refcnt_upgrade, which count a sock as
    // in use when it holds a full namespace reference.
    if (sk->sk_net_refcnt)
        sock_inuse_add(sock_net(sk), -1);
    sk_destruct(sk);
}

sock *sk_alloc(net *net, int family, gfp_t priority, proto *prot, int kern)
{
    // Zeroing is forced whatever the caller passed. Fields not set below start at zero, among them
    // sk_refcnt, which stays zero until sock_init_data_uid makes the sock live.
    sock *sk = sk_prot_alloc(prot, priority | __GFP_ZERO);
    if (!sk)
        return nullptr;
    sk->sk_family = u16(family);
    sk->sk_prot = sk->sk_prot_creator = prot;
    sk->__sk_common.skc_bypass_prot_mem = READ_ONCE(net->bypass_prot_mem) ? 1 : 0;
    sk->sk_kern_sock = kern ? 1 : 0;
    sock_lock_init(sk);
    // A kernel sock takes just a passive reference, so it does not keep the namespace running. An
    // ordinary sock takes a full one and is counted in use.
    sk->sk_net_refcnt = kern ? 0 : 1;
    if (sk->sk_net_refcnt) {
        get_net(net);
        sock_inuse_add(net, 1);
    } else {
        net_passive_inc(net);
    }
    sk->sk_net = net;
    // This 1 is the sock's own share, dropped by sk_free. With packets charged for 1000 bytes the
    // count is 1001; sk_free takes it to 1000 and destruction waits until that charge is gone.
    refcount_set(&sk->sk_wmem_alloc, 1);
    sk->sk_tx_queue_mapping = NO_QUEUE_MAPPING;
    return sk;
}

void sk_destruct(sock *sk)
{
    // A member of a port reuse group may still be seen by a selection under RCU.
    bool use_rcu = sock_flag(sk, SOCK_RCU_FREE);
    if (sk->sk_reuseport_cb) {
        reuseport_detach_sock(sk);
        use_rcu = true;
    }
    // The grace period lets readers that found the sock without taking a reference finish before
    // its memory goes.
    if (use_rcu)
        call_rcu(&sk->sk_rcu, __sk_destruct_rcu);
    else
        __sk_destruct(sk);
}

void sk_free(sock *sk)
{
    // Packets in flight hold write memory: the last of them frees the sock.
    if (refcount_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}

void sock_put(sock *sk)
{
    // Two counts guard the sock. The last sk_refcnt reference gives up the single share of
    // sk_wmem_alloc, and destruction starts when that second count reaches zero too.
    if (refcount_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}

void sock_efree(skbuff *skb) { sock_put(skb->sk); }

void sock_pfree(skbuff *skb)
{
    sock *sk = skb->sk;
    // A sock marked SOCK_RCU_FREE is left alone because its lifetime rests on the grace period in
    // sk_destruct; a put here would drop a reference the packet does not hold.
    if (!sock_flag(sk, SOCK_RCU_FREE))
        sock_put(sk);
}

void sk_net_refcnt_upgrade(sock *sk)
{
    // The sock must still hold the passive reference of a kernel sock. A second upgrade would
    // count it twice and drop a passive reference it no longer has.
    WARN_ON_ONCE(sk->sk_net_refcnt);
    net *n = sock_net(sk);
    sk->sk_net_refcnt = 1;
    // The full reference is taken before the passive one is dropped, so the namespace is held
    // throughout.
    get_net(n);
    sock_inuse_add(n, 1);
    net_passive_dec(n);
}

void sock_orphan(sock *sk)
{
    // With bottom halves off, softirq code on this processor cannot run between these steps and
    // find the sock marked dead but still tied to its socket.
    local_bh_disable();
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    // The wake-up callbacks read this pointer under RCU without the owner lock, so it is cleared
    // in a single store and they test it for null.
    WRITE_ONCE(sk->sk_wq, nullptr);
    sk->sk_ino = 0;
    local_bh_enable();
}

void sk_common_release(sock *sk)
{
    // The order matters: the protocol tears down its state, the sock leaves the lookup tables so
    // no new user finds it, it is cut off from the socket, and then the reference is dropped.
    // Others may still hold references, so the sock can outlive this call.
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    sock_orphan(sk);
    sock_put(sk);
}

// The parameter named sock hides the type of the same name, hence the spelled-out struct sock. A
// null socket is allowed and leaves the sock without wait queue or inode number.
void sock_init_data_uid(socket *sock, struct sock *sk, kuid_t uid)
{
    sk_init_common(sk);
    sk->sk_send_head = nullptr;
    timer_setup(&sk->sk_timer, nullptr, 0);
    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
    sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
    sk->sk_state = TCP_CLOSE;
    sk->sk_socket = sock;
    sock_set_flag(sk, SOCK_ZAPPED);
    if (sock) {
        sk->sk_type = u16(sock->type);
        WRITE_ONCE(sk->sk_wq, &sock->wq);
        sock->sk = sk;
        sk->sk_ino = SOCK_INODE(sock)->i_ino;
    } else {
        WRITE_ONCE(sk->sk_wq, nullptr);
        sk->sk_ino = 0;
    }
    sk->sk_uid = uid;
    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;
    sk->sk_frag = {};
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    seqcount_init(&sk->sk_stamp_seq);
    // The seconds are widened to 64 bits before the multiplication, so the nanosecond value is not
    // computed in a narrower type.
    sk->sk_stamp = s64(SK_DEFAULT_STAMP_SEC) * 1000000000;
    sk->sk_zckey = 0;
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = READ_ONCE(sysctl_net_busy_read);
    sk->sk_max_pacing_rate = ~0ul;
    sk->sk_pacing_rate = ~0ul;
    sk->sk_pacing_shift = 10;
    sk->sk_incoming_cpu = -1;
    // The count goes live last: a lockless reader never sees a half-made sock with references.
    smp_wmb();
    refcount_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

void sock_init_data(socket *sock, struct sock *sk)
{
    // Without a socket there is no inode to take an owner from, so the sock belongs to user 0 of
    // the user namespace that owns its network namespace.
    kuid_t uid = sock ? SOCK_INODE(sock)->i_uid : make_kuid(sock_net(sk)->owner_user_ns, 0);
    sock_init_data_uid(sock, sk, uid);
}

sock *sk_clone(const sock *sk, gfp_t priority, bool lock)
{
    // Read once, so that allocation size, copy length and sk_prot_creator all come from the same
    // proto even if the parent's is switched meanwhile.
    proto *prot = READ_ONCE(sk->sk_prot);
    sock *newsk = sk_prot_alloc(prot, priority);
    if (!newsk)
        return nullptr;
    // The whole object but the hash node's links and the count, which belong to the copy.
    hlist_node node = newsk->sk_node;
    memcpy(newsk, sk, sk_obj_size(prot));
    newsk->sk_node = node;
    // The copied count is the parent's. Zero keeps the unfinished copy from being taken as live
    // until the count is set to 2 near the end.
    refcount_set(&newsk->sk_refcnt, 0);
    newsk->sk_prot_creator = prot;

    net *n = sock_net(newsk);
    if (newsk->sk_net_refcnt) {
        // The memcpy duplicated the namespace pointer but not the reference behind it, so the copy
        // takes one of the kind its copied sk_net_refcnt calls for.
        get_net(n);
        sock_inuse_add(n, 1);
    } else {
        net_passive_inc(n);
    }
    sock_lock_init(newsk);
    // With lock set, the copy is returned with preemption held off, and the caller has to call
    // bh_unlock_sock.
    if (lock)
        bh_lock_sock(newsk);

    // Queued packets and memory charges belong to the parent. Keeping the copied values would let
    // both socks release the same packets and bytes.
    newsk->sk_backlog = {};
    atomic_set(&newsk->sk_rmem_alloc, 0);
    refcount_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    sk_init_common(newsk);
    newsk->sk_dst_cache = nullptr;
    newsk->sk_dst_pending_confirm = 0;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_reserved_mem = 0;
    atomic_set(&newsk->sk_drops, 0);
    newsk->sk_send_head = nullptr;
    // The port lock bit is not inherited, while the parent's other user locks are.
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
    newsk->sk_zckey = 0;
    sock_reset_flag(newsk, SOCK_DONE);
    // What the parent holds references for stays the parent's.
    newsk->sk_peer_cred = nullptr;
    newsk->sk_peer_pid = nullptr;
    newsk->sk_frag = {};
    timer_setup(&newsk->sk_timer, sk->sk_timer.function, 0);

    sk_filter *filter = sk->sk_attached_filter;
    newsk->sk_attached_filter = filter;
    if (filter && !sk_filter_charge(newsk, filter)) {
        // Not charged: the copy must neither uncharge the filter nor run the parent's destructor.
        newsk->sk_attached_filter = nullptr;
        newsk->sk_destruct = nullptr;
        if (lock)
            bh_unlock_sock(newsk);
        sk_free(newsk);
        return nullptr;
    }
    newsk->sk_reuseport_cb = nullptr;
    newsk->sk_err = 0;
    newsk->sk_err_soft = 0;
    newsk->sk_priority = 0;
    newsk->sk_incoming_cpu = 0;
    // The marker sits in the low bits of the pointer itself; user data so marked belongs to the
    // parent alone.
    if (reinterpret_cast<unsigned long>(newsk->sk_user_data) & SK_USER_DATA_NOCOPY)
        newsk->sk_user_data = nullptr;
    // The copy starts with two references, so two sock_put calls must come before sk_free runs.
    refcount_set(&newsk->sk_refcnt, 2);
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    newsk->sk_ino = 0;
    newsk->sk_tx_queue_mapping = NO_QUEUE_MAPPING;
    if (newsk->sk_prot->sockets_allocated)
        atomic_inc(newsk->sk_prot->sockets_allocated);
    if (sock_needs_netstamp(sk) && (newsk->sk_flags & SK_FLAGS_TIMESTAMP))
        atomic_inc(&netstamp_needed);
    return newsk;
}

sock *sk_clone_lock(const sock *sk, gfp_t priority) { return sk_clone(sk, priority, true); }

// ---- The owner lock ---------------------------------------------------------------------------

namespace {

// Sleeps until the owner gives the sock up (called and returning with bottom halves off).
void __lock_sock(sock *sk)
{
    DEFINE_WAIT(wait);
    for (;;) {
        // The task queues itself before bottom halves come back on, so a release between that
        // point and schedule still finds it and wakes it. The owned flag is tested again after
        // each wake-up, since another task may have taken the sock first.
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        local_bh_enable();
        schedule();
        local_bh_disable();
        if (!sock_owned_by_user(sk))
            break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
}

} // namespace

void lock_sock_nested(sock *sk, int)
{
    local_bh_disable();
    // The flag and not a held spinlock marks ownership, so the owner may sleep with bottom halves
    // on while softirq code sees the flag and uses the backlog.
    if (sk->sk_lock.owned)
        __lock_sock(sk);
    sk->sk_lock.owned = true;
    local_bh_enable();
}

void __release_sock(sock *sk)
{
    skbuff *skb;
    while ((skb = sk->sk_backlog.head) != nullptr) {
        // The whole chain is detached before bottom halves are enabled. If A and B are being
        // handled when C arrives, C starts a new chain, and the outer loop picks it up after B.
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        local_bh_enable();
        do {
            // The link is read before the packet is handed over, because the handler may free or
            // requeue it.
            skbuff *next = skb->next;
            skb->next = nullptr;
            sk_backlog_rcv(sk, skb);
            cond_resched();
            skb = next;
        } while (skb);
        local_bh_disable();
    }
    // Only now: packets arriving while the batch ran stay charged against the limit, so a
    // flood cannot keep this loop going for ever.
    sk->sk_backlog.len = 0;
}

void release_sock(sock *sk)
{
    local_bh_disable();
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    // The backlog and the protocol's hook run while the sock is still owned; the flag is cleared
    // before the wake-up so that the woken task finds the sock free.
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = false;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    local_bh_enable();
}

void __sk_flush_backlog(sock *sk)
{
    // Works off the backlog as release_sock does but leaves the owned flag set, so a long-running
    // owner can catch up without giving the sock away.
    local_bh_disable();
    __release_sock(sk);
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    local_bh_enable();
}

bool __lock_sock_fast(sock *sk)
{
    local_bh_disable();
    // On the fast path bottom halves stay off and owned stays false, so the caller must not sleep.
    // The result has to be passed to unlock_sock_fast, which undoes the matching path.
    if (!sk->sk_lock.owned)
        return false;
    __lock_sock(sk);
    sk->sk_lock.owned = true;
    local_bh_enable();
    return true;
}

void unlock_sock_fast(sock *sk, bool slow)
{
    if (slow)
        release_sock(sk);
    else
        local_bh_enable();
}

int __sk_backlog_rcv(sock *sk, skbuff *skb)
{
    // Packets from the emergency reserves: the callback may allocate from them too.
    BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
    // The earlier state of the flag is saved so that a task already running with PF_MEMALLOC keeps
    // it afterwards.
    unsigned int saved = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    int ret = sk->sk_backlog_rcv(sk, skb);
    current->flags = (current->flags & ~PF_MEMALLOC) | saved;
    return ret;
}

int sk_backlog_rcv(sock *sk, skbuff *skb)
{
    if (skb->pfmemalloc)
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_backlog_rcv(sk, skb);
}

namespace {

bool sk_rcvqueues_full(const sock *sk, unsigned int limit)
{
    // The test is strict and leaves out the new packet. With a limit of 1000 and 600 + 400 bytes
    // queued, one more packet is admitted whatever its size; the next one is refused.
    unsigned int qsize = unsigned(sk->sk_backlog.len) + unsigned(atomic_read(&sk->sk_rmem_alloc));
    return qsize > limit;
}

} // namespace

int sk_add_backlog(sock *sk, skbuff *skb, unsigned int limit)
{
    // Callers hold bh_lock_sock and have seen the sock owned. On an error the packet is not queued
    // and stays theirs to drop.
    if (sk_rcvqueues_full(sk, limit))
        return -ENOBUFS;
    if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    skb->next = nullptr;
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    sk->sk_backlog.len += int(skb->truesize);
    return 0;
}

int __sk_receive_skb(sock *sk, skbuff *skb, const int, unsigned int trim_cap, bool refcounted)
{
    // Dropped packets also return 0; any other value comes from the protocol's receive handler.
    // With refcounted set, the caller's reference is put on every path.
    int rc = 0;
    drop_reason reason = sk_filter_trim_cap(sk, skb, trim_cap);
    if (reason)
        goto discard;
    if (sk_rcvqueues_full(sk, unsigned(READ_ONCE(sk->sk_rcvbuf)))) {
        sk_drops_inc(sk);
        reason = SKB_DROP_REASON_SOCKET_RCVBUFF;
        goto discard;
    }
    skb->dev = nullptr;
    bh_lock_sock(sk);
    // An idle sock takes the packet at once; an owned one gets it on the backlog, which the owner
    // works off in release_sock.
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
    } else {
        int err = sk_add_backlog(sk, skb, unsigned(READ_ONCE(sk->sk_rcvbuf)));
        if (err) {
            bh_unlock_sock(sk);
            sk_drops_inc(sk);
            reason = err == -ENOMEM ? SKB_DROP_REASON_PFMEMALLOC : SKB_DROP_REASON_SOCKET_BACKLOG;
            goto discard;
        }
    }
    bh_unlock_sock(sk);
    goto out;
discard:
    sk_skb_reason_drop(sk, skb, reason);
out:
    if (refcounted)
        sock_put(sk);
    return rc;
}

// ---- Default callbacks ------------------------------------------------------------------------

int sk_wake_async_rcu(sock *sk, int how, int band)
{
    if (!sock_flag(sk, SOCK_FASYNC))
        return 0;
    return sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
}

void sock_def_wakeup(sock *sk)
{
    rcu_read_lock();
    socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (skwq_has_sleeper(wq))
        wake_up_interruptible_all(&wq->wait);
    rcu_read_unlock();
}

void sock_def_readable(sock *sk)
{
    rcu_read_lock();
    socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (skwq_has_sleeper(wq))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, poll_to_key(POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND));
    sk_wake_async_rcu(sk, SOCK_WAKE_WAITD, POLL_IN);
    rcu_read_unlock();
}

void sock_def_write_space(sock *sk)
{
    rcu_read_lock();
    // Wakes writers once less than half the send buffer is charged. With sk_sndbuf at 8000, a
    // count of 3999 wakes them and 4000 does not, so they are not woken for every small gain.
    if (2 * refcount_read(&sk->sk_wmem_alloc) < unsigned(READ_ONCE(sk->sk_sndbuf))) {
        socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (skwq_has_sleeper(wq))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, poll_to_key(POLLOUT | POLLWRNORM | POLLWRBAND));
        sk_wake_async_rcu(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

void sock_def_error_report(sock *sk)
{
    rcu_read_lock();
    socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (skwq_has_sleeper(wq))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, poll_to_key(POLLERR));
    sk_wake_async_rcu(sk, SOCK_WAKE_IO, POLL_ERR);
    rcu_read_unlock();
}

void sock_def_destruct(sock *) {}

void sk_error_report(sock *sk) { sk->sk_error_report(sk); }

void sk_send_sigurg(sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file && send_sigurg(sk->sk_socket->file))
        sk_wake_async_rcu(sk, SOCK_WAKE_URG, POLL_PRI);
}

int sock_error(sock *sk)
{
    // The plain read spares the common case an atomic exchange. The exchange hands each error to
    // one caller: an sk_err of 104 yields -104 and the next call 0.
    if (!READ_ONCE(sk->sk_err))
        return 0;
    return -xchg(&sk->sk_err, 0);
}

} // namespace vorel

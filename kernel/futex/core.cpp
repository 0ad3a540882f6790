// Futex keys and hash buckets: the global table, the private table of an address space with
// its replacement and reference counting, queueing and unqueueing waiters, and the helpers
// that read or change a futex word with page faults disabled.
#include <vorel/atomic64.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/futex.h>
#include <vorel/gfp.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/jhash.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mm_types.h>
#include <vorel/mutex.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/panic.h>
#include <vorel/pfn.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/slab.h>
#include <vorel/task.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>
#include <vorel/wait_bit.h>

namespace vorel {

namespace {

// The global table: 256 buckets on the one node, in one block of whole pages.
constexpr unsigned int FUTEX_HASH_SHIFT = 8;
constexpr unsigned int FUTEX_HASH_SLOTS = 1u << FUTEX_HASH_SHIFT;
constexpr unsigned int FUTEX_HASH_MASK = FUTEX_HASH_SLOTS - 1;
constexpr int FUTEX_NR_NODES = 1;
constinit futex_hash_bucket *futex_queues = nullptr;

// The counter that gives inodes their futex sequence numbers.
constinit atomic64_t futex_inode_seq = ATOMIC64_INIT(0);

// The bias of the atomic reference count while per-CPU counts are being folded in.
constexpr long FUTEX_REF_BIAS = 0x7fffffff;

void futex_hash_bucket_init(futex_hash_bucket *hb, futex_private_hash *fph)
{
    spin_lock_init(&hb->lock);
    plist_head_init(&hb->chain);
    hb->priv = fph;
}

bool futex_key_is_private(const futex_lookup_key *key) { return !(key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)); }

// The 32-bit words the hash runs over: object (low word first), then word.
void futex_key_words(const futex_lookup_key *key, u32 w[FUTEX_KEY_HASH_WORDS])
{
    w[0] = u32(key->object);
    w[1] = u32(key->object >> 32);
    w[2] = key->word;
}

} // namespace

futex_q futex_q_init()
{
    futex_q q{};
    q.wake = futex_wake_mark;
    q.bitset = FUTEX_BITSET_MATCH_ANY;
    q.key.node = 0;
    return q;
}

unsigned int futex_global_hash_slots() { return FUTEX_HASH_SLOTS; }

// ---- private-table reference counting ----------------------------------------------------------

namespace {

bool futex_ref_is_dead(const futex_private_hash *fph)
{
    return READ_ONCE(fph->state) == FR_ATOMIC && atomic_long_read(&fph->mm->futex_atomic) == 0;
}

void futex_ref_rcu(rcu_head *head);

// Switches the current table to atomic counting: the bias keeps the count above zero until the
// per-CPU counts have been folded in by the callback.
void __futex_ref_atomic_begin(futex_private_hash *fph)
{
    mm_struct *mm = fph->mm;
    WARN_ON_ONCE(atomic_long_read(&mm->futex_atomic) != 0);
    atomic_long_set(&mm->futex_atomic, FUTEX_REF_BIAS);
    smp_wmb();
    WRITE_ONCE(fph->state, FR_ATOMIC);
    call_rcu(&mm->futex_rcu, futex_ref_rcu);
}

// Folds the per-CPU count into the atomic one, removing the bias and the table's initial
// reference, and leaves the per-CPU count at 1 for the next table.
void __futex_ref_atomic_end(futex_private_hash *fph)
{
    mm_struct *mm = fph->mm;
    preempt_disable();
    unsigned int sum = *mm->futex_ref;
    *mm->futex_ref = 1;
    preempt_enable();
    long ret = atomic_long_add_return(long(sum - 0x80000000u), &mm->futex_atomic);
    if (ret == 0)
        wake_up_var(mm);
    WARN_ON_ONCE(ret < 0);
    mmput_async(mm);
}

void futex_ref_rcu(rcu_head *head)
{
    mm_struct *mm = container_of(head, mm_struct, futex_rcu);
    futex_private_hash *fph = rcu_dereference(mm->futex_phash);
    if (fph->state == FR_PERCPU)
        __futex_ref_atomic_begin(fph);
    else
        __futex_ref_atomic_end(fph);
}

// The first step of a replacement: references move to the atomic count after a grace period
// (at once when a full one has passed since the table was published).
void futex_ref_drop(futex_private_hash *fph)
{
    mm_struct *mm = fph->mm;
    atomic_inc(&mm->mm_users); // for the callbacks, released by the last one
    if (poll_state_synchronize_rcu(mm->futex_batches)) {
        __futex_ref_atomic_begin(fph);
        return;
    }
    call_rcu(&mm->futex_rcu, futex_ref_rcu);
}

// A reference on a table that is current or being replaced; false once it is dead.  Under RCU.
bool futex_ref_get(futex_private_hash *fph)
{
    mm_struct *mm = fph->mm;
    if (READ_ONCE(fph->state) == FR_PERCPU) {
        preempt_disable();
        (*mm->futex_ref)++;
        preempt_enable();
        return true;
    }
    long c = atomic_long_read(&mm->futex_atomic);
    do {
        if (c == 0)
            return false;
    } while (!atomic_long_try_cmpxchg(&mm->futex_atomic, &c, long(u32(c) + 1)));
    return true;
}

// The put needs no RCU read section on the one processor: with interrupts off, the test of the
// mode and the decrement happen wholly before or wholly after the switch to atomic counting
// (made in task context or in an RCU callback), and the held reference keeps the table.
void futex_ref_put(futex_private_hash *fph)
{
    mm_struct *mm = fph->mm;
    unsigned long flags;
    local_irq_save(flags);
    if (READ_ONCE(fph->state) == FR_PERCPU) {
        (*mm->futex_ref)--;
        local_irq_restore(flags);
        return;
    }
    bool last = atomic_long_add_return(-1, &mm->futex_atomic) == 0;
    local_irq_restore(flags);
    if (last)
        wake_up_var(mm);
}

// The private table a key hashes into (fph, or the current one), or null for the global table.
futex_private_hash *futex_key_private_table(const futex_lookup_key *key, futex_private_hash *fph)
{
    if (!futex_key_is_private(key) || key->node != FUTEX_NO_NODE)
        return nullptr;
    if (!fph) {
        auto *mm = reinterpret_cast<mm_struct *>(uintptr_t(key->object));
        fph = rcu_dereference(mm->futex_phash);
    }
    if (!fph || !fph->hash_mask)
        return nullptr;
    return fph;
}

// The bucket of a key in fph (or the current private table), else in the global table.
futex_hash_bucket *__futex_hash(const futex_lookup_key *key, futex_private_hash *fph)
{
    // jhash2 over one word and over three, in their unrolled forms.
    if (futex_private_hash *p = futex_key_private_table(key, fph)) {
        u32 hash = jhash_1word(key->word, key->offset);
        return &p->queues[hash & p->hash_mask];
    }
    u32 w[FUTEX_KEY_HASH_WORDS];
    futex_key_words(key, w);
    u32 hash = jhash_3words(w[0], w[1], w[2], key->offset);
    // A key without a node spreads over the nodes by the hash's upper bits; there is one.
    return &futex_queues[hash & FUTEX_HASH_MASK];
}

// Moves the waiter q out of hb_old (whose lock the caller holds) into the bucket of newh for
// its key.
void futex_move_waiter(futex_q *q, futex_hash_bucket *hb_old, futex_private_hash *newh)
{
    plist_del(&q->list, &hb_old->chain);
    if (WARN_ON_ONCE(q->lock_ptr != &hb_old->lock))
        return;
    futex_hash_bucket *hb_new = __futex_hash(&q->key, newh);
    spin_lock(&hb_new->lock);
    plist_add(&q->list, &hb_new->chain);
    q->lock_ptr = &hb_new->lock;
    spin_unlock(&hb_new->lock);
}

// Moves every waiter of old into the bucket of new for its key.
void futex_rehash_private(futex_private_hash *old, futex_private_hash *newh)
{
    unsigned int slots = old->hash_mask + 1;
    for (unsigned int i = 0; i < slots; i++) {
        futex_hash_bucket *hb_old = &old->queues[i];
        spin_lock(&hb_old->lock);
        while (!plist_head_empty(&hb_old->chain))
            futex_move_waiter(container_of(plist_first(&hb_old->chain), futex_q, list), hb_old, newh);
        spin_unlock(&hb_old->lock);
    }
}

// Moves the waiters of mm's private keys from the global table into its first private table.
// A process with one thread may have such waiters (futex waits queued through io_uring); its
// first private table comes with its second thread, and a waker hashes into that table.
void futex_rehash_global(mm_struct *mm, futex_private_hash *newh)
{
    // Before the global table is set up nothing can wait in it.
    if (!futex_queues)
        return;
    for (unsigned int i = 0; i < FUTEX_HASH_SLOTS; i++) {
        futex_hash_bucket *hb_old = &futex_queues[i];
        spin_lock(&hb_old->lock);
        plist_head *h = &hb_old->chain;
        for (plist_node *n = plist_head_empty(h) ? nullptr : plist_first(h), *next; n; n = next) {
            next = n->all_list.next == &h->all_list ? nullptr : plist_next(n);
            futex_q *q = container_of(n, futex_q, list);
            if (q->key.object == u64(uintptr_t(mm)) && futex_key_private_table(&q->key, newh))
                futex_move_waiter(q, hb_old, newh);
        }
        spin_unlock(&hb_old->lock);
    }
}

// Installs newh as the current table, or leaves it pending while the current one still has
// users.  Under the hash mutex.
bool __futex_pivot_hash(mm_struct *mm, futex_private_hash *newh)
{
    futex_private_hash *fph = mm->futex_phash;
    if (fph && !futex_ref_is_dead(fph)) {
        mm->futex_phash_new = newh;
        return false;
    }
    if (fph)
        futex_rehash_private(fph, newh);
    else if (newh->hash_mask)
        futex_rehash_global(mm, newh);
    newh->state = FR_PERCPU;
    mm->futex_batches = get_state_synchronize_rcu();
    rcu_assign_pointer(mm->futex_phash, newh);
    kvfree_rcu(fph, &futex_private_hash::rcu);
    wake_up_var(mm);
    return true;
}

void futex_pivot_hash(mm_struct *mm)
{
    mutex_lock(&mm->futex_hash_lock);
    if (futex_private_hash *fph = mm->futex_phash_new) {
        mm->futex_phash_new = nullptr;
        __futex_pivot_hash(mm, fph);
    }
    mutex_unlock(&mm->futex_hash_lock);
}

} // namespace

futex_hash_bucket *futex_hash(const futex_lookup_key *key)
{
    for (;;) {
        rcu_read_lock();
        futex_hash_bucket *hb = __futex_hash(key, nullptr);
        futex_private_hash *fph = hb->priv;
        if (!fph || futex_ref_get(fph)) {
            rcu_read_unlock();
            return hb;
        }
        mm_struct *mm = fph->mm;
        rcu_read_unlock();
        futex_pivot_hash(mm);
    }
}

futex_hash_bucket *futex_hash_waiters(const futex_lookup_key *key)
{
    for (;;) {
        // With preemption off nothing else runs on the one processor: no waiter is queued or
        // moved to another table between the lookup and the test, and the table read stays
        // current (a replaced one is freed only later), so the test needs no RCU read section.
        preempt_disable();
        futex_hash_bucket *hb = __futex_hash(key, nullptr);
        if (plist_head_empty(&hb->chain)) {
            preempt_enable();
            return nullptr;
        }
        futex_private_hash *fph = hb->priv;
        rcu_read_lock();
        bool got = !fph || futex_ref_get(fph);
        rcu_read_unlock();
        preempt_enable();
        if (got)
            return hb;
        // Only private keys reach a private table; the key names the address space (the dead
        // table itself may be gone once preemption is back on).
        futex_pivot_hash(reinterpret_cast<mm_struct *>(uintptr_t(key->object)));
    }
}

void futex_hash_put(futex_hash_bucket *hb)
{
    if (futex_private_hash *fph = hb->priv)
        futex_private_hash_put(fph);
}

void futex_hash_get(futex_hash_bucket *hb)
{
    futex_private_hash *fph = hb->priv;
    if (!fph)
        return;
    rcu_read_guard g;
    WARN_ON_ONCE(!futex_ref_get(fph));
}

futex_private_hash *futex_get_private_hash()
{
    mm_struct *mm = current->mm;
    if (!mm)
        return nullptr;
    for (;;) {
        rcu_read_lock();
        futex_private_hash *fph = rcu_dereference(mm->futex_phash);
        if (!fph || futex_ref_get(fph)) {
            rcu_read_unlock();
            return fph;
        }
        rcu_read_unlock();
        futex_pivot_hash(mm);
    }
}

void futex_private_hash_put(futex_private_hash *fph)
{
    if (fph)
        futex_ref_put(fph);
}

// ---- keys ----------------------------------------------------------------------------------------

namespace {

// The inode's futex sequence number, given on first use from the global counter.
u64 get_inode_sequence_number(inode *ino)
{
    u64 old = u64(atomic64_read(&ino->i_sequence));
    if (old)
        return old;
    for (;;) {
        u64 n = u64(atomic64_inc_return(&futex_inode_seq));
        if (!n)
            continue;
        old = u64(atomic64_cmpxchg(&ino->i_sequence, 0, s64(n)));
        return old ? old : n;
    }
}

} // namespace

bool futex_match(const futex_lookup_key *a, const futex_lookup_key *b)
{
    return a && b && a->object == b->object && a->word == b->word && a->offset == b->offset;
}

namespace {

// The node word after a node-aware futex word: -1 becomes 0 (written back); only node 0 exists.
noinline int get_futex_node(u32 *uaddr, unsigned long size, futex_lookup_key *key)
{
    u32 *naddr = reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(uaddr) + size / 2);
    u32 node;
    if (copy_from_user(&node, naddr, sizeof(node)))
        return -EFAULT;
    if (node == FUTEX_NO_NODE) {
        node = 0;
        if (copy_to_user(naddr, &node, sizeof(node)))
            return -EFAULT;
    } else if (node != 0) {
        return -EINVAL;
    }
    key->node = node;
    return 0;
}

// The key of a shared futex: from the page (address is page aligned).
noinline int get_futex_key_shared(unsigned long address, mm_struct *mm, futex_lookup_key *key, futex_access rw)
{
    for (;;) {
        page *pg = nullptr;
        bool ro = false;
        int err = get_user_pages_fast(address, 1, GUP_WRITE, &pg);
        if (err <= 0 && rw == FUTEX_READ) {
            err = get_user_pages_fast(address, 1, 0, &pg);
            ro = true;
        }
        if (err < 0)
            return err;
        if (err == 0)
            return -EFAULT;
        folio *f = page_folio(pg);
        void *mapping = READ_ONCE(f->p.mapping);
        if (!mapping) {
            // Being moved between the page cache and the swap cache, or truncated: look again
            // unless it is gone for good.
            folio_lock(f);
            bool again = folio_test_swapcache(f) || READ_ONCE(f->p.mapping);
            folio_unlock(f);
            put_page(pg);
            if (again) {
                cond_resched();
                continue;
            }
            return -EFAULT;
        }
        if (folio_test_anon(f)) {
            put_page(pg);
            if (ro)
                return -EFAULT; // a shared futex on a read-only anonymous page
            key->offset |= FUT_OFF_MMSHARED;
            key->object = u64(uintptr_t(mm));
            key->word = u32(address);
            return 0;
        }
        rcu_read_lock();
        auto *as = static_cast<address_space *>(mapping);
        if (READ_ONCE(f->p.mapping) != mapping || !READ_ONCE(as->host)) {
            rcu_read_unlock();
            put_page(pg);
            continue;
        }
        key->offset |= FUT_OFF_INODE;
        key->object = get_inode_sequence_number(as->host);
        key->word = u32(folio_index(f) + pgoff_t(pg - &f->p));
        rcu_read_unlock();
        put_page(pg);
        return 0;
    }
}

} // namespace

int get_futex_key(u32 *uaddr, unsigned int flags, futex_lookup_key *key, futex_access rw)
{
    auto address = reinterpret_cast<unsigned long>(uaddr);
    unsigned long size = 1ul << (flags & FLAGS_SIZE_MASK);
    if (flags & FLAGS_NUMA)
        size *= 2;
    key->offset = u32(address & (PAGE_SIZE - 1));
    if (address & (size - 1))
        return -EINVAL;
    if (!access_ok(uaddr, size))
        return -EFAULT;
    address -= key->offset;
    key->node = FUTEX_NO_NODE;
    if (flags & FLAGS_NUMA) {
        if (int err = get_futex_node(uaddr, size, key))
            return err;
    }
    mm_struct *mm = current->mm;
    if (flags & FLAGS_SHARED)
        return get_futex_key_shared(address, mm, key, rw);
    key->object = u64(uintptr_t(mm));
    key->word = u32(address);
    return 0;
}

// ---- queueing -------------------------------------------------------------------------------------

void futex_q_lock(futex_q *q, futex_hash_bucket *hb)
{
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
}

void futex_q_unlock(futex_hash_bucket *hb) { spin_unlock(&hb->lock); }

void __futex_queue(futex_q *q, futex_hash_bucket *hb, task_struct *task)
{
    int prio = task ? min(task->normal_prio, MAX_RT_PRIO) : MAX_RT_PRIO;
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = task;
}

void futex_queue(futex_q *q, futex_hash_bucket *hb, task_struct *task)
{
    __futex_queue(q, hb, task);
    spin_unlock(&hb->lock);
}

void __futex_unqueue(futex_q *q)
{
    if (WARN_ON_ONCE(!q->lock_ptr) || WARN_ON_ONCE(plist_node_empty(&q->list)))
        return;
    futex_hash_bucket *hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
}

void futex_q_lockptr_lock(futex_q *q)
{
    for (;;) {
        spinlock_t *lock_ptr = READ_ONCE(q->lock_ptr);
        spin_lock(lock_ptr);
        if (likely(lock_ptr == q->lock_ptr))
            return;
        spin_unlock(lock_ptr);
    }
}

int futex_unqueue(futex_q *q)
{
    if (!READ_ONCE(q->lock_ptr))
        return 0; // woken: the waker is done with q
    rcu_read_guard g;
    for (;;) {
        spinlock_t *lock_ptr = READ_ONCE(q->lock_ptr);
        if (!lock_ptr)
            return 0;
        spin_lock(lock_ptr);
        // A rehash or a waker may have changed it before the lock was taken.
        if (unlikely(lock_ptr != q->lock_ptr)) {
            spin_unlock(lock_ptr);
            continue;
        }
        __futex_unqueue(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        return 1;
    }
}

futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_lookup_key *key)
{
    for (plist_node *n : plist_nodes(&hb->chain)) {
        futex_q *q = container_of(n, futex_q, list);
        if (futex_match(&q->key, key))
            return q;
    }
    return nullptr;
}

// ---- the futex word ---------------------------------------------------------------------------------

// The kernel runs on one processor: with preemption disabled nothing else runs between the load
// and the store, so the pair is atomic for every user thread; with page faults disabled neither
// access sleeps.
int futex_get_value_locked(u32 *dest, u32 *uaddr)
{
    pagefault_disable();
    int ret = __get_user_word(dest, mask_user_address(uaddr), 4);
    pagefault_enable();
    return ret ? -EFAULT : 0;
}

int futex_cmpxchg_value_locked(u32 *curval, u32 *uaddr, u32 uval, u32 newval)
{
    void *p = const_cast<void *>(mask_user_address(uaddr));
    int ret = 0;
    pagefault_disable();
    preempt_disable();
    u32 cur;
    if (__get_user_word(&cur, p, 4))
        ret = -EFAULT;
    else if (cur == uval && __put_user_word(newval, p, 4))
        ret = -EFAULT;
    else
        *curval = cur;
    preempt_enable();
    pagefault_enable();
    return ret;
}

int futex_atomic_op_inuser(int op, int oparg, int *oval, u32 *uaddr)
{
    if (op > FUTEX_OP_XOR || op < 0)
        return -ENOSYS;
    void *p = const_cast<void *>(mask_user_address(uaddr));
    int ret = 0;
    pagefault_disable();
    preempt_disable();
    u32 old;
    if (__get_user_word(&old, p, 4)) {
        ret = -EFAULT;
    } else {
        u32 arg = u32(oparg), n = 0;
        switch (op) {
        case FUTEX_OP_SET: n = arg; break;
        case FUTEX_OP_ADD: n = old + arg; break;
        case FUTEX_OP_OR: n = old | arg; break;
        case FUTEX_OP_ANDN: n = old & ~arg; break;
        default: n = old ^ arg; break;
        }
        if (__put_user_word(n, p, 4))
            ret = -EFAULT;
        else
            *oval = int(old);
    }
    preempt_enable();
    pagefault_enable();
    return ret;
}

int fault_in_user_writeable(u32 *uaddr)
{
    mm_struct *mm = current->mm;
    mmap_read_lock(mm);
    int ret = fixup_user_fault(mm, reinterpret_cast<unsigned long>(uaddr), FAULT_REQ_WRITE, nullptr);
    mmap_read_unlock(mm);
    return ret < 0 ? ret : 0;
}

hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags, u64 range_ns)
{
    if (!time)
        return nullptr;
    hrtimer_setup_sleeper_on_stack(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
                                   HRTIMER_MODE_ABS);
    // The hard expiry saturates.
    hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns > u64(KTIME_MAX) ? u64(KTIME_MAX) : range_ns);
    return timeout;
}

void futex_destroy_timer(hrtimer_sleeper *timeout)
{
    if (!timeout)
        return;
    hrtimer_cancel(&timeout->timer);
    destroy_hrtimer_on_stack(&timeout->timer);
}

void wait_for_owner_exiting(int ret, task_struct *exiting)
{
    if (ret != -EBUSY) {
        WARN_ON_ONCE(exiting);
        return;
    }
    if (WARN_ON_ONCE(ret == -EBUSY && !exiting))
        return;
    mutex_lock(&exiting->futex_exit_mutex);
    mutex_unlock(&exiting->futex_exit_mutex);
    put_task_struct(exiting);
}

// ---- private tables --------------------------------------------------------------------------------

namespace {

futex_private_hash *futex_alloc_private(unsigned int hash_slots, bool custom, mm_struct *mm)
{
    unsigned int n = hash_slots;
    // The size saturates, so an absurd slot count fails as out of memory.
    size_t size;
    if (__builtin_mul_overflow(size_t(n), sizeof(futex_hash_bucket), &size) ||
        __builtin_add_overflow(size, sizeof(futex_private_hash), &size))
        size = size_t(-1);
    // Any process may ask: a request the memory cannot serve fails quietly, without reclaim
    // retries or the out-of-memory killer.
    auto *fph = static_cast<futex_private_hash *>(kvmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NORETRY | __GFP_NOWARN));
    if (!fph)
        return nullptr;
    fph->state = FR_PERCPU;
    fph->hash_mask = hash_slots ? hash_slots - 1 : 0;
    fph->rcu = {};
    fph->mm = mm;
    fph->custom = custom;
    for (unsigned int i = 0; i < n; i++)
        futex_hash_bucket_init(&fph->queues[i], fph);
    return fph;
}

// Of a new table and a pending one, the one to keep.
futex_private_hash *futex_pick_table(futex_private_hash *newh, futex_private_hash *pending)
{
    if (newh->custom != pending->custom)
        return newh->custom ? newh : pending;
    if (!newh->hash_mask)
        return newh;
    if (!pending->hash_mask)
        return pending;
    return newh->hash_mask > pending->hash_mask ? newh : pending;
}

bool futex_pivot_possible(mm_struct *mm)
{
    rcu_read_guard g;
    if (!READ_ONCE(mm->futex_phash_new))
        return true;
    futex_private_hash *fph = rcu_dereference(mm->futex_phash);
    return !fph || futex_ref_is_dead(fph);
}

// Sleeps until no replacement is pending or the current table has no users left.
void futex_wait_pivot_possible(mm_struct *mm)
{
    if (futex_pivot_possible(mm))
        return;
    wait_bit_queue_entry wqe;
    init_wait_var_entry(&wqe, mm, 0);
    wait_queue_head *wq = __var_waitqueue(mm);
    for (;;) {
        prepare_to_wait_event(wq, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
        if (futex_pivot_possible(mm))
            break;
        schedule();
    }
    finish_wait(wq, &wqe.wq_entry);
}

int futex_hash_allocate(unsigned long hash_slots, bool custom)
{
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (hash_slots && (hash_slots == 1 || !is_power_of_2(hash_slots)))
        return -EINVAL;
    {
        rcu_read_guard g;
        futex_private_hash *cur = rcu_dereference(mm->futex_phash);
        if (cur && !cur->hash_mask)
            return custom ? -EBUSY : 0;
    }

    mutex_lock(&mm->futex_hash_lock);
    if (!mm->futex_ref) {
        auto *ref = static_cast<unsigned int *>(__alloc_percpu_gfp(sizeof(unsigned int), alignof(unsigned int),
                                                                   GFP_KERNEL_ACCOUNT));
        if (!ref) {
            mutex_unlock(&mm->futex_hash_lock);
            return -ENOMEM;
        }
        *ref = 1; // the first table's initial reference
        mm->futex_ref = ref;
    }
    mutex_unlock(&mm->futex_hash_lock);

    futex_private_hash *fph = futex_alloc_private(unsigned(hash_slots), custom, mm);
    if (!fph)
        return -ENOMEM;

    for (;;) {
        // Only prctl waits for a replacement in flight; thread creation never does.
        if (custom)
            futex_wait_pivot_possible(mm);
        mutex_lock(&mm->futex_hash_lock);
        futex_private_hash *pending = mm->futex_phash_new;
        mm->futex_phash_new = nullptr;
        futex_private_hash *cur = mm->futex_phash;
        futex_private_hash *keep;
        if (fph) {
            if (cur && !cur->hash_mask) {
                mm->futex_phash_new = pending;
                mutex_unlock(&mm->futex_hash_lock);
                kvfree(fph);
                return -EBUSY;
            }
            if (cur && !pending)
                futex_ref_drop(cur);
            keep = fph;
            if (pending) {
                keep = futex_pick_table(fph, pending);
                kvfree(keep == fph ? pending : fph);
            }
            fph = nullptr; // handed over
        } else {
            // The last round left this request's table pending; whatever is pending now is what
            // it came to.
            keep = pending;
        }
        if (!keep) {
            mutex_unlock(&mm->futex_hash_lock);
            return 0;
        }
        bool installed = __futex_pivot_hash(mm, keep);
        mutex_unlock(&mm->futex_hash_lock);
        if (installed || !custom)
            return 0;
    }
}

int futex_hash_get_slots()
{
    mm_struct *mm = current->mm;
    if (!mm)
        return 0;
    rcu_read_guard g;
    futex_private_hash *fph = rcu_dereference(mm->futex_phash);
    if (fph && fph->hash_mask)
        return int(fph->hash_mask + 1);
    return 0;
}

} // namespace

int futex_hash_allocate_default()
{
    mm_struct *mm = current->mm;
    if (!mm)
        return 0;
    unsigned int cur_slots = 0;
    {
        rcu_read_guard g;
        futex_private_hash *fph = rcu_dereference(mm->futex_phash);
        if (fph) {
            if (fph->custom)
                return 0;
            cur_slots = fph->hash_mask + 1;
        }
    }
    unsigned int threads = min(unsigned(get_nr_threads(current)), num_online_cpus());
    unsigned long buckets = roundup_pow_of_two(4ul * max(threads, 1u));
    buckets = clamp(buckets, 16ul, ulong(FUTEX_HASH_SLOTS));
    if (cur_slots >= buckets)
        return 0;
    return futex_hash_allocate(buckets, false);
}

int futex_hash_prctl(unsigned long arg2, unsigned long arg3, unsigned long arg4)
{
    switch (arg2) {
    case 1: // set the slot count
        if (arg4)
            return -EINVAL;
        return futex_hash_allocate(arg3, true);
    case 2: // read the slot count
        return futex_hash_get_slots();
    default:
        return -EINVAL;
    }
}

int futex_mm_init(mm_struct *mm)
{
    mutex_init(&mm->futex_hash_lock);
    mm->futex_phash = nullptr;
    mm->futex_phash_new = nullptr;
    mm->futex_rcu = {};
    atomic_long_set(&mm->futex_atomic, 0);
    mm->futex_ref = nullptr;
    mm->futex_batches = get_state_synchronize_rcu();
    return 0;
}

void futex_hash_free(mm_struct *mm)
{
    if (mm->futex_ref)
        free_percpu(mm->futex_ref);
    mm->futex_ref = nullptr;
    kvfree(mm->futex_phash_new);
    mm->futex_phash_new = nullptr;
    kvfree(mm->futex_phash);
    mm->futex_phash = nullptr;
}

// ---- boot ---------------------------------------------------------------------------------------

int futex_init()
{
    if (futex_queues)
        return 0; // set up once
    size_t bytes = size_t(PAGE_ALIGN(FUTEX_HASH_SLOTS * sizeof(futex_hash_bucket)));
    auto *table = static_cast<futex_hash_bucket *>(alloc_pages_exact_noprof(bytes, GFP_KERNEL | __GFP_ZERO));
    if (!table)
        panic("futex: cannot allocate the hash table");
    for (unsigned int i = 0; i < FUTEX_HASH_SLOTS; i++)
        futex_hash_bucket_init(&table[i], nullptr);
    futex_queues = table;
    pr_info("futex hash table entries: %lu (%lu bytes on %d NUMA nodes, total %lu KiB, %s).\n",
            (unsigned long)FUTEX_HASH_SLOTS, (unsigned long)bytes, FUTEX_NR_NODES, (unsigned long)(bytes / 1024),
            "linear");
    return 0;
}
core_initcall(futex_init);

} // namespace vorel

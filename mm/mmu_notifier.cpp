// MMU notifiers of an address space: the per-address-space record with its list of full
// subscribers and its interval tree of interval notifiers.  Subscriber lists are read under
// one sleepable-RCU domain, so blockable callbacks may sleep and a notifier is freed only after
// a grace period of that domain.  The interval tree never changes while an invalidation that
// overlapped an interval runs (odd sequence): insertions and removals meanwhile wait on the
// deferred list and are applied by the last range end, which makes the sequence even again and
// wakes the readers waiting on wq.  The record's lock is a section with preemption disabled
// (one processor).
#include <vorel/bug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mm.h>
#include <vorel/mmu_notifier.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/srcu.h>
#include <vorel/wait.h>

namespace vorel {

// Delivers changes of an address space's mappings to two kinds of subscribers, interval notifiers
// first and list subscribers second. A range start raises active_invalidate_ranges, marks
// invalidate_seq odd if an interval overlaps, and runs the callbacks; the matching range end
// lowers the count, and the last one closes the odd period. A start that fails has already closed
// its own share, so its caller must not send an end. Readers of an interval compare its stored
// sequence with the record's and sleep while the two are equal. Registration creates the record on
// first use, and each registered notifier holds a reference on the mm until it is removed.
struct mmu_notifier_subscriptions {
    hlist_head list;
    bool has_itree;
    unsigned long invalidate_seq;
    unsigned long active_invalidate_ranges;
    rbtree_root_cached itree;
    wait_queue_head wq;
    hlist_head deferred_list;
};

namespace {

// Shared by all address spaces, so a grace period also waits for list callbacks running on behalf
// of other mms. Code inside a read section of this domain must not wait for its grace period.
DEFINE_STATIC_SRCU(srcu);

// The record's lock: a section without preemption.
struct subscriptions_lock {
    subscriptions_lock() { preempt_disable(); }
    ~subscriptions_lock() { preempt_enable(); }
};
// The unscoped form is for mn_itree_inv_end, which has to leave the section before it wakes the
// waiters. Nothing may sleep between the two calls.
void subscriptions_lock_take() { preempt_disable(); }
void subscriptions_lock_drop() { preempt_enable(); }

// Pairs with the barrier and WRITE_ONCE in __mmu_notifier_register: a non-null pointer read here
// leads to an initialised record.
mmu_notifier_subscriptions *subscriptions_of(mm_struct *mm) { return READ_ONCE(mm->notifier_subscriptions); }

bool mn_itree_is_invalidating(const mmu_notifier_subscriptions *subscriptions)
{
    return subscriptions->invalidate_seq & 1;
}

// Null maps to null, which ends the loops that walk the tree.
mmu_interval_notifier *interval_of(interval_tree_node *node)
{
    return node ? container_of(node, mmu_interval_notifier, interval_tree) : nullptr;
}

// Begins an interval invalidation: the first overlapping notifier, and the current sequence.
mmu_interval_notifier *mn_itree_inv_start_range(mmu_notifier_subscriptions *subscriptions,
                                                const mmu_notifier_range *range, unsigned long *seq)
{
    subscriptions_lock g;
    // Counted even if no interval overlaps: an insertion during this range looks at the count to
    // learn that its new interval may lie in a range already being invalidated.
    subscriptions->active_invalidate_ranges++;
    // The range's end is exclusive and the tree's bounds are inclusive, hence the minus one:
    // [0x1000, 0x3000) searches 0x1000 to 0x2fff.
    mmu_interval_notifier *first =
        interval_of(interval_tree_iter_first(&subscriptions->itree, u32(range->start), u32(range->end - 1)));
    // Setting the bit is idempotent, so overlapping ranges share one odd period: the first turns 2
    // into 3, a second leaves 3.
    if (first)
        subscriptions->invalidate_seq |= 1;
    *seq = subscriptions->invalidate_seq;
    return first;
}

// Walks without the lock so that callbacks between two steps may sleep. This relies on the
// sequence being odd: interval_sub stays linked because its removal would be deferred until the
// last range end.
mmu_interval_notifier *mn_itree_inv_next(mmu_interval_notifier *interval_sub, const mmu_notifier_range *range)
{
    return interval_of(interval_tree_iter_next(&interval_sub->interval_tree, u32(range->start), u32(range->end - 1)));
}

void mn_itree_inv_end(mmu_notifier_subscriptions *subscriptions)
{
    subscriptions_lock_take();
    // With one overlapping and one unrelated range active, the count is 2 and the sequence 3. The
    // first end leaves count 1 and sequence 3; the second reaches 0 and makes it 4. Readers
    // therefore wait for the unrelated range too. An even sequence at count 0 means that no
    // interval was hit and nothing was deferred.
    if (--subscriptions->active_invalidate_ranges || !mn_itree_is_invalidating(subscriptions)) {
        subscriptions_lock_drop();
        return;
    }
    // The last range ended: the tree may change again.
    subscriptions->invalidate_seq++;
    hlist_node *next;
    for (hlist_node *n = subscriptions->deferred_list.first; n; n = next) {
        // Read before hlist_del below unlinks the node.
        next = n->next;
        auto *interval_sub = container_of(n, mmu_interval_notifier, deferred_item);
        // The tree node tells the two kinds of deferred work apart: an insertion cleared it and
        // has not linked it yet, while a notifier waiting for removal is still linked.
        if (RB_EMPTY_NODE(&interval_sub->interval_tree.rb))
            interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
        else
            interval_tree_remove(&interval_sub->interval_tree, &subscriptions->itree);
        hlist_del(&interval_sub->deferred_item);
    }
    subscriptions_lock_drop();
    // Woken after the deferred work is done, so a remover that sees the new sequence finds its
    // notifier already out of the tree.
    wake_up_all(&subscriptions->wq);
}

// The second pass of the two-pass notifiers: the records in the order their notifiers were
// visited.
void mn_itree_finish_pass(mmu_interval_notifier_finish **head)
{
    // mn_itree_call pushes at the head, so visits A, B, C leave the list C, B, A; reversing it in
    // place restores the order without an allocation.
    mmu_interval_notifier_finish *reversed = nullptr;
    for (mmu_interval_notifier_finish *f = *head, *next; f; f = next) {
        next = f->next;
        f->next = reversed;
        reversed = f;
    }
    *head = nullptr;
    for (mmu_interval_notifier_finish *f = reversed, *next; f; f = next) {
        // Read before the callback, so the walk does not touch a record after its finish has run.
        next = f->next;
        f->notifier->ops->invalidate_finish(f);
    }
}

// Calls one interval notifier; false when it cannot proceed without sleeping.
bool mn_itree_call(mmu_interval_notifier *interval_sub, const mmu_notifier_range *range, unsigned long seq,
                   mmu_interval_notifier_finish **finish_list)
{
    const mmu_interval_notifier_ops *ops = interval_sub->ops;
    // A notifier with invalidate_start uses the two-pass form and its plain invalidate is not
    // called. Leaving final null means that it needs no second pass.
    if (ops->invalidate_start) {
        mmu_interval_notifier_finish *final = nullptr;
        if (!ops->invalidate_start(interval_sub, range, seq, &final))
            return false;
        if (final) {
            // The finish pass finds the notifier through this field. The record itself is supplied
            // by the callback, so nothing here can fail for lack of memory.
            final->notifier = interval_sub;
            final->next = *finish_list;
            *finish_list = final;
        }
        return true;
    }
    return ops->invalidate(interval_sub, range, seq);
}

// Runs a whole invalidation over the address space, start, finish pass and end, since no separate
// range end follows a release.
void mn_itree_release(mmu_notifier_subscriptions *subscriptions, mm_struct *mm)
{
    mmu_notifier_range range = {.mm = mm, .start = 0, .end = ~0ul, .flags = MMU_NOTIFIER_RANGE_BLOCKABLE,
                                .event = MMU_NOTIFY_RELEASE, .owner = nullptr};
    unsigned long seq;
    mmu_interval_notifier_finish *finish_list = nullptr;
    for (mmu_interval_notifier *interval_sub = mn_itree_inv_start_range(subscriptions, &range, &seq); interval_sub;
         interval_sub = mn_itree_inv_next(interval_sub, &range)) {
        bool ok = mn_itree_call(interval_sub, &range, seq, &finish_list);
        // The range is blockable, so a notifier has no ground to refuse; a refusal is reported and
        // the walk goes on to the others.
        WARN_ON(!ok);
    }
    mn_itree_finish_pass(&finish_list);
    mn_itree_inv_end(subscriptions);
}

// On success the active count stays raised and the matching range end lowers it. On -EAGAIN
// everything begun here has been closed again.
int mn_itree_invalidate(mmu_notifier_subscriptions *subscriptions, const mmu_notifier_range *range)
{
    unsigned long seq;
    mmu_interval_notifier_finish *finish_list = nullptr;
    for (mmu_interval_notifier *interval_sub = mn_itree_inv_start_range(subscriptions, range, &seq); interval_sub;
         interval_sub = mn_itree_inv_next(interval_sub, range)) {
        if (mn_itree_call(interval_sub, range, seq, &finish_list))
            continue;
        if (range->flags & MMU_NOTIFIER_RANGE_BLOCKABLE) {
            WARN_ON(1);
            continue;
        }
        // Notifiers visited before the refusal may have a second pass outstanding; it has to run
        // before the sequence turns even and releases the readers.
        mn_itree_finish_pass(&finish_list);
        mn_itree_inv_end(subscriptions);
        return -EAGAIN;
    }
    mn_itree_finish_pass(&finish_list);
    return 0;
}

int mn_hlist_invalidate_range_start(mmu_notifier_subscriptions *subscriptions, mmu_notifier_range *range)
{
    int ret = 0;
    int id = srcu_read_lock(&srcu);
    for (auto *subscription : hlist_entries_rcu(&subscriptions->list, &mmu_notifier::hlist)) {
        const mmu_notifier_ops *ops = subscription->ops;
        if (!ops->invalidate_range_start)
            continue;
        int rc = ops->invalidate_range_start(subscription, range);
        if (!rc)
            continue;
        bool blockable = range->flags & MMU_NOTIFIER_RANGE_BLOCKABLE;
        pr_info("%pS callback failed with %d in %sblockable context.\n",
                reinterpret_cast<void *>(ops->invalidate_range_start), rc, blockable ? "" : "non-");
        WARN_ON(blockable || rc != -EAGAIN);
        // A subscriber that refuses must not have an end to undo.
        WARN_ON(ops->invalidate_range_end);
        // The walk goes on after a refusal, so all subscribers with a start callback have seen it
        // when the ends below undo them. If several fail, the last error is returned.
        ret = rc;
    }
    if (ret) {
        // Undo the starts: every subscriber that has an end gets it.
        for (auto *subscription : hlist_entries_rcu(&subscriptions->list, &mmu_notifier::hlist))
            if (subscription->ops->invalidate_range_end)
                subscription->ops->invalidate_range_end(subscription, range);
    }
    srcu_read_unlock(&srcu, id);
    return ret;
}

// Runs after the grace period that mmu_notifier_put asked for. The mm is read first because
// free_subscriber may free the notifier; the reference taken at registration is dropped last.
void mmu_notifier_free_rcu(rcu_head *rcu)
{
    auto *subscription = container_of(rcu, mmu_notifier, rcu);
    mm_struct *mm = subscription->mm;
    subscription->ops->free_subscriber(subscription);
    mmdrop(mm);
}

} // namespace

// ---- Raising notifications ----------------------------------------------------------------

int __mmu_notifier_invalidate_range_start(mmu_notifier_range *range)
{
    mmu_notifier_subscriptions *subscriptions = subscriptions_of(range->mm);
    // A failure here returns at once: mn_itree_invalidate has ended its own invalidation and no
    // list subscriber has been called yet.
    if (subscriptions->has_itree) {
        int ret = mn_itree_invalidate(subscriptions, range);
        if (ret)
            return ret;
    }
    if (hlist_empty(&subscriptions->list))
        return 0;
    int ret = mn_hlist_invalidate_range_start(subscriptions, range);
    // A refused start is never followed by an end: the interval invalidation it began ends
    // here, or the sequence would stay odd and every reader of an overlapping interval would
    // wait for ever.
    if (ret && subscriptions->has_itree)
        mn_itree_inv_end(subscriptions);
    return ret;
}

void __mmu_notifier_invalidate_range_end(mmu_notifier_range *range)
{
    mmu_notifier_subscriptions *subscriptions = subscriptions_of(range->mm);
    if (subscriptions->has_itree)
        mn_itree_inv_end(subscriptions);
    if (hlist_empty(&subscriptions->list))
        return;
    int id = srcu_read_lock(&srcu);
    for (auto *subscription : hlist_entries_rcu(&subscriptions->list, &mmu_notifier::hlist))
        if (subscription->ops->invalidate_range_end)
            subscription->ops->invalidate_range_end(subscription, range);
    srcu_read_unlock(&srcu, id);
}

void __mmu_notifier_release(mm_struct *mm)
{
    mmu_notifier_subscriptions *subscriptions = subscriptions_of(mm);
    // Interval notifiers are released first but stay in the tree; their owners still have to
    // remove them.
    if (subscriptions->has_itree)
        mn_itree_release(subscriptions, mm);
    if (hlist_empty(&subscriptions->list))
        return;
    int id = srcu_read_lock(&srcu);
    for (auto *subscription : hlist_entries_rcu(&subscriptions->list, &mmu_notifier::hlist))
        if (subscription->ops->release)
            subscription->ops->release(subscription, mm);
    {
        // Unlinks with the init variant so that a later unregister sees an unhashed notifier and
        // does not call release again. The callbacks have run before this, outside the lock,
        // because they may sleep.
        subscriptions_lock g;
        while (hlist_node *n = subscriptions->list.first)
            hlist_del_init_rcu(n);
    }
    // Must precede the wait below, which would otherwise wait for this very read section.
    srcu_read_unlock(&srcu, id);
    // The releases of a concurrent unregister, and every reader of the list, are done after.
    synchronize_srcu(&srcu);
}

// The |= makes each subscriber with the callback run even when an earlier one reported young,
// because each has its own accessed state to clear. The mm must already have its record.
bool __mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end)
{
    bool young = false;
    int id = srcu_read_lock(&srcu);
    for (auto *subscription : hlist_entries_rcu(&subscriptions_of(mm)->list, &mmu_notifier::hlist))
        if (subscription->ops->clear_flush_young)
            young |= subscription->ops->clear_flush_young(subscription, mm, start, end);
    srcu_read_unlock(&srcu, id);
    return young;
}

bool __mmu_notifier_clear_young(mm_struct *mm, unsigned long start, unsigned long end)
{
    bool young = false;
    int id = srcu_read_lock(&srcu);
    for (auto *subscription : hlist_entries_rcu(&subscriptions_of(mm)->list, &mmu_notifier::hlist))
        if (subscription->ops->clear_young)
            young |= subscription->ops->clear_young(subscription, mm, start, end);
    srcu_read_unlock(&srcu, id);
    return young;
}

// Changes nothing, so unlike the clearing variants it can stop at the first subscriber that
// reports an access.
bool __mmu_notifier_test_young(mm_struct *mm, unsigned long address)
{
    bool young = false;
    int id = srcu_read_lock(&srcu);
    for (auto *subscription : hlist_entries_rcu(&subscriptions_of(mm)->list, &mmu_notifier::hlist))
        if (subscription->ops->test_young && subscription->ops->test_young(subscription, mm, address)) {
            young = true;
            break;
        }
    srcu_read_unlock(&srcu, id);
    return young;
}

void __mmu_notifier_arch_invalidate_secondary_tlbs(mm_struct *mm, unsigned long start, unsigned long end)
{
    int id = srcu_read_lock(&srcu);
    for (auto *subscription : hlist_entries_rcu(&subscriptions_of(mm)->list, &mmu_notifier::hlist))
        if (subscription->ops->arch_invalidate_secondary_tlbs)
            subscription->ops->arch_invalidate_secondary_tlbs(subscription, mm, start, end);
    srcu_read_unlock(&srcu, id);
}

void __mmu_notifier_subscriptions_destroy(mm_struct *mm)
{
    mmu_notifier_subscriptions *subscriptions = subscriptions_of(mm);
    // Subscribers must be gone by now, through __mmu_notifier_release or their own removal;
    // freeing the record under a linked one would leave its list pointers dangling.
    BUG_ON(!hlist_empty(&subscriptions->list));
    kfree(subscriptions);
    mm->notifier_subscriptions = reinterpret_cast<mmu_notifier_subscriptions *>(MMU_NOTIFIER_SUBSCRIPTIONS_FREED);
}

// ---- Registration -------------------------------------------------------------------------

int __mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm)
{
    mmap_assert_write_locked(mm);
    BUG_ON(atomic_read(&mm->mm_users) <= 0);
    // A null subscription registers no subscriber; it asks for the interval tree to be enabled.
    if (subscription) {
        const mmu_notifier_ops *ops = subscription->ops;
        if (WARN_ON_ONCE(ops->arch_invalidate_secondary_tlbs &&
                         (ops->invalidate_range_start || ops->invalidate_range_end)))
            return -EINVAL;
    }
    mmu_notifier_subscriptions *fresh = nullptr;
    if (!mm->notifier_subscriptions) {
        // Allocated before the locks of the mm are taken, since GFP_KERNEL may sleep. It is not
        // published until they are held, so a failure leaves the mm unchanged.
        fresh = static_cast<mmu_notifier_subscriptions *>(kzalloc(sizeof(*fresh), GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        INIT_HLIST_HEAD(&fresh->list);
        // Even means idle. Starting at 2 gives a notifier inserted while idle the value 1, and
        // keeps odd sequences distinct from the 0 that mmu_interval_notifier_remove uses for no
        // wait.
        fresh->invalidate_seq = 2;
        fresh->itree = RB_ROOT_CACHED;
        __init_waitqueue_head(&fresh->wq, "&subscriptions->wq", nullptr);
        INIT_HLIST_HEAD(&fresh->deferred_list);
    }
    if (int ret = mm_take_all_locks(mm)) {
        kfree(fresh);
        return ret;
    }
    if (fresh) {
        // Orders the initialisation above before the pointer's publication, for readers that fetch
        // the pointer without a lock.
        smp_wmb();
        WRITE_ONCE(mm->notifier_subscriptions, fresh);
    }
    if (subscription) {
        // Keeps the mm structure, not its mappings, alive until mmu_notifier_unregister or the
        // deferred free after mmu_notifier_put drops it.
        mmgrab(mm);
        subscription->mm = mm;
        subscription->users = 1;
        subscriptions_lock g;
        hlist_add_head_rcu(&subscription->hlist, &mm->notifier_subscriptions->list);
    } else {
        // Range start and range end test this flag separately. If it turned true between them, the
        // end would lower a count that no start had raised, so it is set with all locks of the mm
        // held. It is not cleared again.
        mm->notifier_subscriptions->has_itree = true;
    }
    mm_drop_all_locks(mm);
    BUG_ON(atomic_read(&mm->mm_users) <= 0);
    return 0;
}

int mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm)
{
    mmap_write_lock(mm);
    int ret = __mmu_notifier_register(subscription, mm);
    mmap_write_unlock(mm);
    return ret;
}

// Returns the mm's notifier with the same ops and one more user, or allocates and registers a new
// one. The write lock keeps two callers from both missing the lookup and registering duplicates.
mmu_notifier *mmu_notifier_get_locked(const mmu_notifier_ops *ops, mm_struct *mm)
{
    mmap_assert_write_locked(mm);
    if (mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions) {
        // mmu_notifier_put lowers the count and unlinks in the same kind of section, so a notifier
        // found here cannot be on its way to being freed.
        subscriptions_lock g;
        for (auto *subscription : hlist_entries(&subscriptions->list, &mmu_notifier::hlist)) {
            if (subscription->ops != ops)
                continue;
            // One more user would wrap the count to 0 while users remain.
            if (subscription->users == 0xffffffffu)
                return static_cast<mmu_notifier *>(ERR_PTR(-EOVERFLOW));
            subscription->users++;
            return subscription;
        }
    }
    mmu_notifier *subscription = ops->alloc_subscriber(mm);
    if (IS_ERR(subscription))
        return subscription;
    subscription->ops = ops;
    if (int ret = __mmu_notifier_register(subscription, mm)) {
        // Freed directly, without a grace period: registration fails only before it links the
        // notifier, so no list reader can have seen it.
        subscription->ops->free_subscriber(subscription);
        return static_cast<mmu_notifier *>(ERR_PTR(ret));
    }
    return subscription;
}

void mmu_notifier_put(mmu_notifier *subscription)
{
    {
        subscriptions_lock g;
        // The last user falls through to unlink the notifier; for the others the scope's early
        // return also drops the lock.
        if (WARN_ON(!subscription->users) || --subscription->users)
            return;
        hlist_del_init_rcu(&subscription->hlist);
    }
    // Queues the free instead of waiting for the grace period, so the caller does not sleep here.
    call_srcu(&srcu, &subscription->rcu, mmu_notifier_free_rcu);
}

// Ends a registration made by mmu_notifier_register regardless of the user count. It sleeps for a
// grace period, so it must not be called from a list callback.
void mmu_notifier_unregister(mmu_notifier *subscription, mm_struct *mm)
{
    BUG_ON(atomic_read(&mm->mm_count) <= 0);
    // If teardown is walking the list at the same time, both paths may call release, so that
    // callback has to tolerate a second call. An unhashed notifier has already been handled by
    // teardown.
    if (!hlist_unhashed(&subscription->hlist)) {
        int id = srcu_read_lock(&srcu);
        if (subscription->ops->release)
            subscription->ops->release(subscription, mm);
        srcu_read_unlock(&srcu, id);
        subscriptions_lock g;
        hlist_del_init_rcu(&subscription->hlist);
    }
    // No callback of the notifier runs after this, a concurrent teardown's release included.
    synchronize_srcu(&srcu);
    BUG_ON(atomic_read(&mm->mm_count) <= 0);
    mmdrop(mm);
}

// Waits for the grace period and for the frees queued before it.
void mmu_notifier_synchronize() { srcu_barrier(&srcu); }

// ---- Interval notifiers -------------------------------------------------------------------

static int __mmu_interval_notifier_insert(mmu_interval_notifier *interval_sub, mm_struct *mm,
                                          mmu_notifier_subscriptions *subscriptions, unsigned long start,
                                          unsigned long length, const mmu_interval_notifier_ops *ops)
{
    interval_sub->mm = mm;
    interval_sub->ops = ops;
    // Marks the node as not in the tree, which the deferred list and the removal path rely on.
    RB_CLEAR_NODE(&interval_sub->interval_tree.rb);
    interval_sub->interval_tree.start = u32(start);
    if (length == 0)
        return -EOVERFLOW;
    unsigned long last = start + length - 1;
    // Detects wraparound. With 32-bit addresses, start 0xfffff000 and length 0x2000 give last
    // 0xfff, below 0x1fff, and are refused; length 0x1000 gives last 0xffffffff and fits.
    if (length - 1 > last)
        return -EOVERFLOW;
    interval_sub->interval_tree.last = u32(last);
    if (WARN_ON(atomic_read(&mm->mm_users) <= 0))
        return -EINVAL;
    // Taken after the last error return, so a failed insertion owns no reference and must not be
    // paired with a removal.
    mmgrab(mm);
    subscriptions_lock g;
    if (subscriptions->active_invalidate_ranges) {
        if (mn_itree_is_invalidating(subscriptions))
            hlist_add_head(&interval_sub->deferred_item, &subscriptions->deferred_list);
        else {
            // Active ranges with an even sequence hit no interval, so nobody is walking the tree
            // and it may change now. They may still cover the new interval, so the sequence turns
            // odd and its readers wait for the last end.
            subscriptions->invalidate_seq |= 1;
            interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
        }
        interval_sub->invalidate_seq = subscriptions->invalidate_seq;
    } else {
        WARN_ON(mn_itree_is_invalidating(subscriptions));
        // Odd and different from the current value: the first read begins at once.
        interval_sub->invalidate_seq = subscriptions->invalidate_seq - 1;
        interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
    }
    return 0;
}

int mmu_interval_notifier_insert(mmu_interval_notifier *interval_sub, mm_struct *mm, unsigned long start,
                                 unsigned long length, const mmu_interval_notifier_ops *ops)
{
    WARN_ON_ONCE(ops->invalidate_start && !ops->invalidate_finish);
    mmu_notifier_subscriptions *subscriptions = subscriptions_of(mm);
    // An unlocked test is enough because the flag stays set once set. Two callers that both find
    // it clear merely enable the tree twice, the second under the record made by the first.
    if (!subscriptions || !subscriptions->has_itree) {
        if (int ret = mmu_notifier_register(nullptr, mm))
            return ret;
        subscriptions = mm->notifier_subscriptions;
    }
    return __mmu_interval_notifier_insert(interval_sub, mm, subscriptions, start, length, ops);
}

// For callers that already hold the mmap write lock, which mmu_interval_notifier_insert may take
// itself.
int mmu_interval_notifier_insert_locked(mmu_interval_notifier *interval_sub, mm_struct *mm, unsigned long start,
                                        unsigned long length, const mmu_interval_notifier_ops *ops)
{
    mmap_assert_write_locked(mm);
    WARN_ON_ONCE(ops->invalidate_start && !ops->invalidate_finish);
    mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
    if (!subscriptions || !subscriptions->has_itree) {
        if (int ret = __mmu_notifier_register(nullptr, mm))
            return ret;
        subscriptions = mm->notifier_subscriptions;
    }
    return __mmu_interval_notifier_insert(interval_sub, mm, subscriptions, start, length, ops);
}

static bool mmu_interval_seq_released(mmu_notifier_subscriptions *subscriptions, unsigned long seq)
{
    // The sequence advances before the deferred removals are applied, within one locked section.
    // Checking under the lock keeps a remover from returning between those two steps.
    subscriptions_lock g;
    return subscriptions->invalidate_seq != seq;
}

// May sleep until all active ranges of the mm have ended. A caller that has a range of this mm
// open itself, or runs in an interval callback, would wait for its own end.
void mmu_interval_notifier_remove(mmu_interval_notifier *interval_sub)
{
    mm_struct *mm = interval_sub->mm;
    mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
    unsigned long seq = 0;
    {
        subscriptions_lock g;
        if (mn_itree_is_invalidating(subscriptions)) {
            // Its insertion still waits: drop it from the deferred list, nothing to wait for.
            if (RB_EMPTY_NODE(&interval_sub->interval_tree.rb)) {
                hlist_del(&interval_sub->deferred_item);
            } else {
                // Still linked, and a walker may be standing on it: the last range end takes it
                // out of the tree, and the caller must keep it allocated until then.
                hlist_add_head(&interval_sub->deferred_item, &subscriptions->deferred_list);
                seq = subscriptions->invalidate_seq;
            }
        } else {
            // An even sequence means that no walk is in progress, so the node can leave the tree
            // at once.
            if (!WARN_ON(RB_EMPTY_NODE(&interval_sub->interval_tree.rb)))
                interval_tree_remove(&interval_sub->interval_tree, &subscriptions->itree);
        }
    }
    if (seq)
        wait_event(subscriptions->wq, mmu_interval_seq_released(subscriptions, seq));
    // Drops the reference taken at insertion, after the last use of the record.
    mmdrop(mm);
}

// Returns the notifier's own sequence, which the caller keeps to detect a later invalidation. With
// both at 3 it sleeps until the record moves to 4, then returns 3. A later range that misses this
// interval takes the record to 5 while the notifier keeps 3, so its readers are not held up.
unsigned long mmu_interval_read_begin(mmu_interval_notifier *interval_sub)
{
    mmu_notifier_subscriptions *subscriptions = interval_sub->mm->notifier_subscriptions;
    unsigned long seq;
    bool is_invalidating;
    {
        // Both sequences are read in one section, so that the comparison cannot mix values from
        // before and after a range start or end.
        subscriptions_lock g;
        seq = READ_ONCE(interval_sub->invalidate_seq);
        is_invalidating = seq == subscriptions->invalidate_seq;
    }
    // An invalidation that covers the notifier runs: wait for its end.
    if (is_invalidating)
        wait_event(subscriptions->wq, READ_ONCE(subscriptions->invalidate_seq) != seq);
    return seq;
}

} // namespace vorel

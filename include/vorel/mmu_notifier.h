// MMU notifiers: components that keep their own copy of a process's translations follow every
// change the kernel makes to its page tables.  A full subscriber (mmu_notifier) sees every range
// invalidation, the teardown and the accessed-bit queries through its operations table; an
// interval notifier (mmu_interval_notifier) covers one address range and is called only for
// invalidations that overlap it, its sequence telling its user whether a translation it set up
// raced with one.  The lists are read under one sleepable-RCU domain (mm/mmu_notifier.cpp).
#pragma once

#include <vorel/interval_tree.h>
#include <vorel/list.h>
#include <vorel/mm_types.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct mmu_notifier;
struct mmu_interval_notifier;
struct mmu_interval_notifier_finish;

// The events of a range.
enum mmu_notifier_event : u32 {
    MMU_NOTIFY_UNMAP = 0,
    MMU_NOTIFY_CLEAR = 1,
    MMU_NOTIFY_PROTECTION_VMA = 2,
    MMU_NOTIFY_PROTECTION_PAGE = 3,
    MMU_NOTIFY_SOFT_DIRTY = 4,
    MMU_NOTIFY_RELEASE = 5,
};

constexpr unsigned MMU_NOTIFIER_RANGE_BLOCKABLE = 0x1;

struct mmu_notifier_range {
    mm_struct *mm;
    unsigned long start;
    unsigned long end; // exclusive
    unsigned flags;
    mmu_notifier_event event;
    void *owner;
};

struct mmu_notifier_ops {
    void (*release)(mmu_notifier *subscription, mm_struct *mm);
    bool (*clear_flush_young)(mmu_notifier *subscription, mm_struct *mm, unsigned long start, unsigned long end);
    bool (*clear_young)(mmu_notifier *subscription, mm_struct *mm, unsigned long start, unsigned long end);
    bool (*test_young)(mmu_notifier *subscription, mm_struct *mm, unsigned long address);
    int (*invalidate_range_start)(mmu_notifier *subscription, const mmu_notifier_range *range);
    void (*invalidate_range_end)(mmu_notifier *subscription, const mmu_notifier_range *range);
    void (*arch_invalidate_secondary_tlbs)(mmu_notifier *subscription, mm_struct *mm, unsigned long start,
                                           unsigned long end);
    mmu_notifier *(*alloc_subscriber)(mm_struct *mm);
    void (*free_subscriber)(mmu_notifier *subscription);
};

struct mmu_notifier {
    hlist_node hlist;
    const mmu_notifier_ops *ops;
    mm_struct *mm;
    rcu_head rcu;
    unsigned int users;
};

struct mmu_interval_notifier_ops {
    bool (*invalidate)(mmu_interval_notifier *interval_sub, const mmu_notifier_range *range,
                       unsigned long cur_seq);
    bool (*invalidate_start)(mmu_interval_notifier *interval_sub, const mmu_notifier_range *range,
                             unsigned long cur_seq, mmu_interval_notifier_finish **final);
    void (*invalidate_finish)(mmu_interval_notifier_finish *final);
};

// The second-pass record a two-pass notifier hands back; the core fills both fields.
struct mmu_interval_notifier_finish {
    mmu_interval_notifier_finish *next;
    mmu_interval_notifier *notifier;
};

struct mmu_interval_notifier {
    interval_tree_node interval_tree; // start and last (inclusive) of the covered range
    const mmu_interval_notifier_ops *ops;
    mm_struct *mm;
    hlist_node deferred_item;
    unsigned long invalidate_seq;
};

// The per-address-space record (mm->notifier_subscriptions; 0x100 after it was freed).
struct mmu_notifier_subscriptions;
constexpr uintptr_t MMU_NOTIFIER_SUBSCRIPTIONS_FREED = 0x100;

// ---- Registration -------------------------------------------------------------------------

int mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm);
int __mmu_notifier_register(mmu_notifier *subscription, mm_struct *mm);
mmu_notifier *mmu_notifier_get_locked(const mmu_notifier_ops *ops, mm_struct *mm);
void mmu_notifier_put(mmu_notifier *subscription);
void mmu_notifier_unregister(mmu_notifier *subscription, mm_struct *mm);
void mmu_notifier_synchronize();

int mmu_interval_notifier_insert(mmu_interval_notifier *interval_sub, mm_struct *mm, unsigned long start,
                                 unsigned long length, const mmu_interval_notifier_ops *ops);
int mmu_interval_notifier_insert_locked(mmu_interval_notifier *interval_sub, mm_struct *mm, unsigned long start,
                                        unsigned long length, const mmu_interval_notifier_ops *ops);
void mmu_interval_notifier_remove(mmu_interval_notifier *interval_sub);
unsigned long mmu_interval_read_begin(mmu_interval_notifier *interval_sub);
// True when an invalidation has begun on the notifier since seq was read: the caller retries.
inline bool mmu_interval_check_retry(mmu_interval_notifier *interval_sub, unsigned long seq)
{
    return READ_ONCE(interval_sub->invalidate_seq) != seq;
}
// The callback's record of the sequence it was given, under its user's lock.
inline void mmu_interval_set_seq(mmu_interval_notifier *interval_sub, unsigned long cur_seq)
{
    WRITE_ONCE(interval_sub->invalidate_seq, cur_seq);
}

// ---- Raising notifications ----------------------------------------------------------------

int __mmu_notifier_invalidate_range_start(mmu_notifier_range *range);
void __mmu_notifier_invalidate_range_end(mmu_notifier_range *range);
void __mmu_notifier_release(mm_struct *mm);
bool __mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end);
bool __mmu_notifier_clear_young(mm_struct *mm, unsigned long start, unsigned long end);
bool __mmu_notifier_test_young(mm_struct *mm, unsigned long address);
void __mmu_notifier_arch_invalidate_secondary_tlbs(mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_subscriptions_destroy(mm_struct *mm);

inline bool mm_has_notifiers(const mm_struct *mm) { return READ_ONCE(mm->notifier_subscriptions) != nullptr; }

inline void mmu_notifier_range_init(mmu_notifier_range *range, mmu_notifier_event event, unsigned flags,
                                    mm_struct *mm, unsigned long start, unsigned long end)
{
    range->mm = mm;
    range->start = start;
    range->end = end;
    range->flags = flags;
    range->event = event;
    range->owner = nullptr;
}

inline void mmu_notifier_invalidate_range_start(mmu_notifier_range *range)
{
    if (mm_has_notifiers(range->mm)) {
        range->flags |= MMU_NOTIFIER_RANGE_BLOCKABLE;
        __mmu_notifier_invalidate_range_start(range);
    }
}
inline void mmu_notifier_invalidate_range_end(mmu_notifier_range *range)
{
    if (mm_has_notifiers(range->mm))
        __mmu_notifier_invalidate_range_end(range);
}
inline void mmu_notifier_release(mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_release(mm);
}
inline void mmu_notifier_subscriptions_destroy(mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_subscriptions_destroy(mm);
}
inline bool mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end)
{
    return mm_has_notifiers(mm) && __mmu_notifier_clear_flush_young(mm, start, end);
}

} // namespace vorel

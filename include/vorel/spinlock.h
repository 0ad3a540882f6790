// Spin locks of the one-processor kernel.  A lock holds no state (it occupies no storage):
// taking it disables preemption, the _irq and _irqsave forms also disable interrupts (the
// latter saving the previous state) and the _bh form bottom halves; releasing reverses the
// steps in the opposite order, and the release that brings the preemption count to 0 is a
// preemption point.  Trylock always
// succeeds.  Raw spin locks and reader-writer locks behave the same.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bottom_half.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/spinlock_types.h>

namespace vorel {

#define DEFINE_SPINLOCK(name) ::vorel::spinlock_t name
#define DEFINE_RAW_SPINLOCK(name) ::vorel::raw_spinlock_t name
#define DEFINE_RWLOCK(name) ::vorel::rwlock_t name

// The three shapes every lock operation takes.
__always_inline void lock_preempt_acquire() { preempt_disable(); }
__always_inline void lock_preempt_release() { preempt_enable(); }
__always_inline void lock_irq_acquire()
{
    local_irq_disable();
    preempt_disable();
}
__always_inline void lock_irq_release()
{
    local_irq_enable();
    preempt_enable();
}
__always_inline unsigned long lock_irqsave_acquire()
{
    unsigned long flags = arch_local_irq_save();
    preempt_disable();
    return flags;
}
__always_inline void lock_irqrestore_release(unsigned long flags)
{
    arch_local_irq_restore(flags);
    preempt_enable();
}

__always_inline void spin_lock_init(spinlock_t *) {}
__always_inline void spin_lock(spinlock_t *) { lock_preempt_acquire(); }
__always_inline void spin_unlock(spinlock_t *) { lock_preempt_release(); }
__always_inline bool spin_trylock(spinlock_t *) { lock_preempt_acquire(); return true; }
__always_inline void spin_lock_irq(spinlock_t *) { lock_irq_acquire(); }
__always_inline void spin_unlock_irq(spinlock_t *) { lock_irq_release(); }
__always_inline void spin_unlock_irqrestore(spinlock_t *, unsigned long flags) { lock_irqrestore_release(flags); }
// Bottom-half form: softirqs held off, then preemption; the release gives both back at once.
__always_inline void spin_lock_bh(spinlock_t *) { __local_bh_disable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET); }
__always_inline void spin_unlock_bh(spinlock_t *) { __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET); }
#define spin_lock_irqsave(lock, flags) ((void)(lock), (flags) = ::vorel::lock_irqsave_acquire())

__always_inline void raw_spin_lock_init(raw_spinlock_t *) {}
__always_inline void raw_spin_lock(raw_spinlock_t *) { lock_preempt_acquire(); }
__always_inline void raw_spin_unlock(raw_spinlock_t *) { lock_preempt_release(); }
__always_inline bool raw_spin_trylock(raw_spinlock_t *) { lock_preempt_acquire(); return true; }
__always_inline void raw_spin_lock_irq(raw_spinlock_t *) { lock_irq_acquire(); }
__always_inline void raw_spin_unlock_irq(raw_spinlock_t *) { lock_irq_release(); }
__always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *, unsigned long flags) { lock_irqrestore_release(flags); }
#define raw_spin_lock_irqsave(lock, flags) ((void)(lock), (flags) = ::vorel::lock_irqsave_acquire())

__always_inline void rwlock_init(rwlock_t *) {}
__always_inline void read_lock(rwlock_t *) { lock_preempt_acquire(); }
__always_inline void read_unlock(rwlock_t *) { lock_preempt_release(); }
__always_inline void write_lock(rwlock_t *) { lock_preempt_acquire(); }
__always_inline void write_unlock(rwlock_t *) { lock_preempt_release(); }
__always_inline void read_lock_irq(rwlock_t *) { lock_irq_acquire(); }
__always_inline void read_unlock_irq(rwlock_t *) { lock_irq_release(); }
__always_inline void write_lock_irq(rwlock_t *) { lock_irq_acquire(); }
__always_inline void write_unlock_irq(rwlock_t *) { lock_irq_release(); }
__always_inline void read_unlock_irqrestore(rwlock_t *, unsigned long flags) { lock_irqrestore_release(flags); }
__always_inline void write_unlock_irqrestore(rwlock_t *, unsigned long flags) { lock_irqrestore_release(flags); }
#define read_lock_irqsave(lock, flags) ((void)(lock), (flags) = ::vorel::lock_irqsave_acquire())
#define write_lock_irqsave(lock, flags) ((void)(lock), (flags) = ::vorel::lock_irqsave_acquire())

// Decrements counter, taking lock only when it reaches 0: 1 with the lock held (and for the
// irqsave forms interrupts still off, the previous state in flags), else 0 without it.
int atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock);
int _atomic_dec_and_lock_irqsave(atomic_t *counter, spinlock_t *lock, unsigned long *flags);
int atomic_dec_and_raw_lock(atomic_t *counter, raw_spinlock_t *lock);
int _atomic_dec_and_raw_lock_irqsave(atomic_t *counter, raw_spinlock_t *lock, unsigned long *flags);
#define atomic_dec_and_lock_irqsave(counter, lock, flags) ::vorel::_atomic_dec_and_lock_irqsave(counter, lock, &(flags))
#define atomic_dec_and_raw_lock_irqsave(counter, lock, flags)                                      \
    ::vorel::_atomic_dec_and_raw_lock_irqsave(counter, lock, &(flags))

// Arrays of bucket locks for hash tables.  A spin lock takes no storage here, so no array is
// allocated: *locks becomes NULL and *mask the bucket count minus 1.
struct lock_class_key;
int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size, unsigned int cpu_mult,
                             gfp_t gfp, const char *name, lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);

// Scoped forms.
class spin_lock_guard {
public:
    explicit spin_lock_guard(spinlock_t &l) : lock_(&l) { spin_lock(lock_); }
    ~spin_lock_guard() { spin_unlock(lock_); }
    spin_lock_guard(const spin_lock_guard &) = delete;
    spin_lock_guard &operator=(const spin_lock_guard &) = delete;

private:
    spinlock_t *lock_;
};

class spin_lock_irq_guard {
public:
    explicit spin_lock_irq_guard(spinlock_t &l) : lock_(&l) { spin_lock_irq(lock_); }
    ~spin_lock_irq_guard() { spin_unlock_irq(lock_); }
    spin_lock_irq_guard(const spin_lock_irq_guard &) = delete;
    spin_lock_irq_guard &operator=(const spin_lock_irq_guard &) = delete;

private:
    spinlock_t *lock_;
};

class spin_lock_irqsave_guard {
public:
    explicit spin_lock_irqsave_guard(spinlock_t &l) : lock_(&l) { spin_lock_irqsave(lock_, flags_); }
    ~spin_lock_irqsave_guard() { spin_unlock_irqrestore(lock_, flags_); }
    spin_lock_irqsave_guard(const spin_lock_irqsave_guard &) = delete;
    spin_lock_irqsave_guard &operator=(const spin_lock_irqsave_guard &) = delete;

private:
    spinlock_t *lock_;
    unsigned long flags_;
};

} // namespace vorel

// Per-CPU reference counts: initialisation, the switches between per-CPU and atomic mode, kill,
// resurrection and exit.  Mode changes are serialised by one switch lock shared by every
// counter; only one switch to atomic mode is in flight per counter, later callers wait on the
// shared wait queue.  The fold of the per-CPU counter into the shared count runs after an RCU
// grace period, when no get or put that saw per-CPU mode can still be inside its section.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/percpu-refcount.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

namespace {

DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

constinit int underflows = 0;

unsigned long *percpu_count_ptr(percpu_ref *ref)
{
    return reinterpret_cast<unsigned long *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

// Drops the switch lock while sleeping until no switch to atomic mode is pending.
void percpu_ref_wait_no_switch(percpu_ref *ref, unsigned long *flags)
{
    percpu_ref_shared *data = ref->data;
    while (READ_ONCE(data->confirm_switch)) {
        spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
        wait_event(percpu_ref_switch_waitq, !READ_ONCE(data->confirm_switch));
        spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
    }
}

void percpu_ref_call_confirm_rcu(rcu_head *rcu)
{
    percpu_ref_shared *data = container_of(rcu, percpu_ref_shared, rcu);
    percpu_ref *ref = data->ref;
    data->confirm_switch(ref);
    WRITE_ONCE(data->confirm_switch, nullptr);
    wake_up_all(&percpu_ref_switch_waitq);
    if (!data->allow_reinit)
        __percpu_ref_exit(ref);
    // Drop the reference the switch took.
    percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(rcu_head *rcu)
{
    percpu_ref_shared *data = container_of(rcu, percpu_ref_shared, rcu);
    percpu_ref *ref = data->ref;
    unsigned long sum = *percpu_count_ptr(ref);
    // Remove the bias and add what the per-CPU counter held.
    atomic_add(int(u32(sum) - PERCPU_COUNT_BIAS), &data->count);
    int count = atomic_read(&data->count);
    if (WARN_ONCE(count <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
                  reinterpret_cast<void *>(data->release), long(count))) {
        if (underflows < 3) {
            underflows++;
            pr_err("%s: %s(): percpu_ref underflow", __func__, __func__);
            mem_dump_obj(data);
        }
    }
    percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch)
{
    if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
        if (confirm_switch)
            confirm_switch(ref);
        return;
    }
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
    ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
    // Held until the switch is confirmed.
    percpu_ref_get(ref);
    call_rcu_hurry(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref *ref)
{
    unsigned long *pc = percpu_count_ptr(ref);
    BUG_ON(!pc);
    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
        return;
    if (WARN_ON_ONCE(!ref->data->allow_reinit))
        return;
    atomic_add(int(PERCPU_COUNT_BIAS), &ref->data->count);
    // One CPU: its counter starts again from zero.
    *pc = 0;
    // The zeroed counter is visible before gets and puts may use it.
    smp_wmb();
    WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

void __percpu_ref_switch_mode(percpu_ref *ref, percpu_ref_func_t confirm_switch, unsigned long *flags)
{
    percpu_ref_wait_no_switch(ref, flags);
    if (ref->data->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

} // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp)
{
    void *pc = __alloc_percpu_gfp(sizeof(unsigned long), alignof(unsigned long), gfp);
    ref->percpu_count_ptr = reinterpret_cast<unsigned long>(pc);
    if (!pc)
        return -ENOMEM;
    auto *data = static_cast<percpu_ref_shared *>(kzalloc(sizeof(percpu_ref_shared), gfp));
    if (!data) {
        free_percpu(pc);
        ref->percpu_count_ptr = 0;
        return -ENOMEM;
    }
    data->force_atomic = (flags & PERCPU_REF_INIT_ATOMIC) != 0;
    data->allow_reinit = (flags & PERCPU_REF_ALLOW_REINIT) != 0;
    u32 start_count;
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        data->allow_reinit = true;
        start_count = 0;
    } else {
        start_count = PERCPU_COUNT_BIAS;
    }
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start_count++;
    atomic_set(&data->count, int(start_count));
    data->release = release;
    data->confirm_switch = nullptr;
    data->ref = ref;
    ref->data = data;
    return 0;
}

void __percpu_ref_exit(percpu_ref *ref)
{
    unsigned long *pc = percpu_count_ptr(ref);
    if (pc) {
        // A switch still pending would fold a freed counter.
        WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
        free_percpu(pc);
        ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
    }
}

void percpu_ref_exit(percpu_ref *ref)
{
    __percpu_ref_exit(ref);
    percpu_ref_shared *data = ref->data;
    if (!data)
        return;
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    ref->percpu_count_ptr |= static_cast<unsigned long>(atomic_read(&data->count)) << __PERCPU_REF_FLAG_BITS;
    ref->data = nullptr;
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
    kfree(data);
}

void percpu_ref_noop_confirm_switch(percpu_ref *) {}

void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    ref->data->force_atomic = true;
    __percpu_ref_switch_mode(ref, confirm_switch, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref *ref)
{
    percpu_ref_switch_to_atomic(ref, nullptr);
    wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->data->confirm_switch));
}

void percpu_ref_switch_to_percpu(percpu_ref *ref)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    ref->data->force_atomic = false;
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    // A second kill has no initial reference left to drop: dropping one would release an
    // object that is still referenced.
    if (WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %ps!", __func__,
                  reinterpret_cast<void *>(ref->data->release))) {
        spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
        return;
    }
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_mode(ref, confirm_kill, &flags);
    // Drop the initial reference.
    percpu_ref_put(ref);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(percpu_ref *ref)
{
    rcu_read_lock();
    bool percpu = __ref_is_percpu(ref) != nullptr;
    rcu_read_unlock();
    if (percpu)
        return false;
    unsigned long count;
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    if (ref->data)
        count = static_cast<unsigned long>(atomic_read(&ref->data->count));
    else
        count = ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS;
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
    return count == 0;
}

void percpu_ref_reinit(percpu_ref *ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(percpu_ref *ref)
{
    unsigned long flags;
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    // A live ref has nothing to revive: taking a reference for it would leak one.
    if (WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_DEAD)) ||
        WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))) {
        spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
        return;
    }
    ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
    percpu_ref_get(ref);
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

} // namespace vorel

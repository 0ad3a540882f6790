// Per-CPU reference counts: while the object is live, gets and puts touch only a per-CPU
// counter; killing it folds that counter into one shared atomic count after an RCU grace
// period, and from then on the last put calls the release function.  The counter can also be
// switched between the two modes explicitly and, when allowed, revived after a kill.
//
// The pointer word holds the per-CPU counter's address with two flags in its low bits (atomic
// mode, dead); once the counter is freed it holds the flags 3 and, after exit, the final count
// shifted left by 2 above them.  In per-CPU mode the shared count carries a bias of 2^31, so
// that it cannot reach zero by accident while the per-CPU counter holds references.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/gfp.h>
#include <vorel/irqflags.h>
#include <vorel/rcupdate.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/types.h>

namespace vorel {

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref *ref);

constexpr unsigned long __PERCPU_REF_ATOMIC = 1ul << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1ul << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned __PERCPU_REF_FLAG_BITS = 2;

// percpu_ref_init's flags.
constexpr unsigned PERCPU_REF_INIT_ATOMIC = 1u << 0;
constexpr unsigned PERCPU_REF_INIT_DEAD = 1u << 1;
constexpr unsigned PERCPU_REF_ALLOW_REINIT = 1u << 2;

// The bias of the shared count in per-CPU mode.
constexpr u32 PERCPU_COUNT_BIAS = 1u << 31;

struct percpu_ref_shared {
    atomic_t count;
    percpu_ref_func_t release;
    // Non-NULL while a switch to atomic mode is in progress.
    percpu_ref_func_t confirm_switch;
    // Flags byte: bit 7 force atomic, bit 6 allow re-initialisation.
    u8 force_atomic : 1 = 0;
    u8 allow_reinit : 1 = 0;
    rcu_head rcu;
    percpu_ref *ref;
};

struct percpu_ref {
    unsigned long percpu_count_ptr;
    percpu_ref_shared *data;
};
static_assert(sizeof(percpu_ref) == 8);

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
void __percpu_ref_exit(percpu_ref *ref);
void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill);
void percpu_ref_resurrect(percpu_ref *ref);
void percpu_ref_reinit(percpu_ref *ref);
bool percpu_ref_is_zero(percpu_ref *ref);
unsigned long percpu_ref_atomic_count(percpu_ref *ref);
void percpu_ref_noop_confirm_switch(percpu_ref *ref);

inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counter while the ref is in per-CPU mode (neither flag set), else NULL.  Read
// inside an RCU read-side section: a switch to atomic mode folds the counter only after a
// grace period, so an update made after this test still counts.
__always_inline unsigned long *__ref_is_percpu(percpu_ref *ref)
{
    unsigned long word = READ_ONCE(ref->percpu_count_ptr);
    if (unlikely(word & __PERCPU_REF_ATOMIC_DEAD))
        return nullptr;
    return reinterpret_cast<unsigned long *>(word);
}

// The per-CPU counter's read-modify-write with interrupts disabled around it.  Nothing between
// the save and the restore changes the interrupt state, so the saved state goes back as it is.
__always_inline void __percpu_count_add_irqsafe(unsigned long *pc, unsigned long delta)
{
    unsigned long flags = arch_local_irq_save();
    *pc += delta;
    arch_local_irq_restore_unchanged(flags);
}

__always_inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr)
{
    task_struct *t = current;
    rcu_read_lock_inline(t);
    if (unsigned long *pc = __ref_is_percpu(ref))
        __percpu_count_add_irqsafe(pc, nr);
    else
        atomic_add(int(nr), &ref->data->count);
    rcu_read_unlock_inline(t);
}

__always_inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

__always_inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr)
{
    task_struct *t = current;
    rcu_read_lock_inline(t);
    if (unsigned long *pc = __ref_is_percpu(ref))
        __percpu_count_add_irqsafe(pc, -nr);
    else if (unlikely(atomic_sub_and_test(int(nr), &ref->data->count)))
        ref->data->release(ref);
    rcu_read_unlock_inline(t);
}

__always_inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

// Takes a reference unless the count has reached zero; true when taken.
__always_inline bool percpu_ref_tryget(percpu_ref *ref)
{
    bool ret;
    task_struct *t = current;
    rcu_read_lock_inline(t);
    if (unsigned long *pc = __ref_is_percpu(ref)) {
        __percpu_count_add_irqsafe(pc, 1);
        ret = true;
    } else {
        ret = atomic_inc_not_zero(&ref->data->count);
    }
    rcu_read_unlock_inline(t);
    return ret;
}

// Takes a reference unless the ref has been killed; true when taken.
__always_inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
    if (READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)
        return false;
    return percpu_ref_tryget(ref);
}

} // namespace vorel

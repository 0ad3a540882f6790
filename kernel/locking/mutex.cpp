// Mutexes and wound/wait mutexes.  The owner word changes only by compare-and-swap or atomic
// OR/AND-NOT, so the fast paths take no lock; the wait lock (interrupts off) guards the waiter
// queue and every decision about it, and the task's blocked_lock its blocked_on mark (taken
// inside the wait lock).  The flags follow the queue: WAITERS is set with the first waiter and
// all three flags are cleared with the last.  Wake-ups are gathered under the wait lock and
// performed after it is released, with preemption still off, so that a woken task cannot
// preempt the waker before the queue is processed.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/mutex.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/ww_mutex.h>

#include "unlock_wake.h"
#include "waiter_list.h"

namespace vorel {

// ---- blocked_on ----------------------------------------------------------------------------

void __set_task_blocked_on(task_struct *p, mutex *m)
{
    WARN_ON_ONCE(!m);
    WARN_ON_ONCE(p != current);
    mutex *old = p->blocked_on;
    WARN_ON_ONCE(old && old != m && old != blocked_on_waking());
    p->blocked_on = m;
}

void __clear_task_blocked_on(task_struct *p, mutex *m)
{
    mutex *old = p->blocked_on;
    WARN_ON_ONCE(m && old && old != m && old != blocked_on_waking());
    p->blocked_on = nullptr;
}

void clear_task_blocked_on(task_struct *p, mutex *m)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->blocked_lock, flags);
    __clear_task_blocked_on(p, m);
    raw_spin_unlock_irqrestore(&p->blocked_lock, flags);
}

// One processor: nothing runs a task on behalf of the lock it sleeps on, so a task being woken
// needs no mark of its own and simply sleeps on no mutex any more.
void set_task_blocked_on_waking(task_struct *p, mutex *m) { clear_task_blocked_on(p, m); }

mutex *get_task_blocked_on(task_struct *p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->blocked_lock, flags);
    mutex *m = p->blocked_on;
    raw_spin_unlock_irqrestore(&p->blocked_lock, flags);
    return m == blocked_on_waking() ? nullptr : m;
}

namespace {

long owner_word(task_struct *task) { return long(reinterpret_cast<uintptr_t>(task)); }

// One trylock step: null when the current task now owns the lock, else the owner it saw.  With
// handoff, a failed step records MUTEX_FLAG_HANDOFF for the owner's next unlock.
task_struct *__mutex_trylock_common(mutex *lock, bool handoff)
{
    task_struct *curr = current;
    long owner = atomic_long_read(&lock->owner);
    for (;;) {
        unsigned long flags = owner & MUTEX_FLAGS;
        auto *task = reinterpret_cast<task_struct *>(owner & ~long(MUTEX_FLAGS));
        long next;
        if (!task) {
            next = owner_word(curr) | long(flags);
        } else if (flags & MUTEX_FLAG_PICKUP) {
            if (task != curr)
                return task;
            next = owner_word(curr) | long(flags & ~MUTEX_FLAG_PICKUP);
        } else {
            if (!handoff || (flags & MUTEX_FLAG_HANDOFF))
                return task;
            next = owner | long(MUTEX_FLAG_HANDOFF);
        }
        if (atomic_long_try_cmpxchg(&lock->owner, &owner, next)) {
            auto *now = reinterpret_cast<task_struct *>(next & ~long(MUTEX_FLAGS));
            return now == curr ? nullptr : now;
        }
    }
}

bool __mutex_trylock(mutex *lock) { return !__mutex_trylock_common(lock, false); }

__always_inline bool __mutex_trylock_fast(mutex *lock)
{
    long unlocked = 0;
    return atomic_long_try_cmpxchg(&lock->owner, &unlocked, owner_word(current));
}

bool __mutex_waiter_is_first(mutex *lock, mutex_waiter *waiter) { return lock->first_waiter == waiter; }

// Queues waiter just before pos, or at the tail when pos is null; the first waiter of an empty
// queue sets MUTEX_FLAG_WAITERS.
void __mutex_add_waiter(mutex *lock, mutex_waiter *waiter, mutex_waiter *pos)
{
    if (pos)
        waiter_add_before(&lock->first_waiter, pos, waiter);
    else if (waiter_add_tail(&lock->first_waiter, waiter))
        atomic_long_or(long(MUTEX_FLAG_WAITERS), &lock->owner);
}

void __mutex_remove_waiter(mutex *lock, mutex_waiter *waiter)
{
    if (waiter_del(&lock->first_waiter, waiter))
        atomic_long_andnot(long(MUTEX_FLAGS), &lock->owner);
}

// Releases the wait lock, then wakes what was gathered, with preemption held off until the
// queue has been processed.
void __mutex_unlock_wait_lock(mutex *lock, unsigned long flags, wake_q_head *wake_q)
{
    raw_spin_unlock_irqrestore_wake(&lock->wait_lock, flags, wake_q);
}

// Gives the lock to task (null: to nobody), keeping MUTEX_FLAG_WAITERS and dropping the hand-off
// request; only task can then take it.
void __mutex_handoff(mutex *lock, task_struct *task)
{
    long owner = atomic_long_read(&lock->owner);
    for (;;) {
        long next = (owner & long(MUTEX_FLAG_WAITERS)) | owner_word(task);
        if (task)
            next |= long(MUTEX_FLAG_PICKUP);
        if (atomic_long_try_cmpxchg(&lock->owner, &owner, next))
            return;
    }
}

// ---- wound/wait rules ----------------------------------------------------------------------

ww_mutex *ww_of(mutex *lock) { return container_of(lock, ww_mutex, base); }

// The younger of two contexts has the larger stamp, as a signed difference.
bool ww_younger(const ww_acquire_ctx *a, const ww_acquire_ctx *b) { return s32(a->stamp - b->stamp) > 0; }

void ww_mutex_lock_acquired(ww_mutex *ww, ww_acquire_ctx *ctx)
{
    ctx->acquired++;
    ww->ctx = ctx;
}

// Wait-die: a queued context younger than ctx that holds locks is woken to die.  True under
// wait-die (the caller's walk stops at the first queued context), false under wound-wait.
bool __ww_mutex_die(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx, wake_q_head *wake_q)
{
    if (!ctx->is_wait_die)
        return false;
    if (waiter->ww_ctx->acquired > 0 && ww_younger(waiter->ww_ctx, ctx)) {
        set_task_blocked_on_waking(waiter->task, lock);
        wake_q_add(wake_q, waiter->task);
    }
    return true;
}

// Wound-wait: an older context ctx that holds locks wounds a younger holder context, and wakes
// the owner (unless it is the running task) to see it at its wait.  True when it wounded.
bool __ww_mutex_wound(mutex *lock, ww_acquire_ctx *ctx, ww_acquire_ctx *hold_ctx, wake_q_head *wake_q)
{
    task_struct *owner = mutex_get_owner(lock);
    if (!owner || !hold_ctx || !ctx->acquired || !ww_younger(hold_ctx, ctx))
        return false;
    hold_ctx->wounded = 1;
    if (owner != current) {
        // The owner may sleep on another mutex: it is no longer blocked on it.
        set_task_blocked_on_waking(owner, nullptr);
        wake_q_add(wake_q, owner);
    }
    return true;
}

// After ctx took the lock: the queued contexts that must back off are told so.
void __ww_mutex_check_waiters(mutex *lock, ww_acquire_ctx *ctx, wake_q_head *wake_q)
{
    mutex_waiter *first = lock->first_waiter;
    for (mutex_waiter *cur = first; cur; cur = waiter_next(first, cur)) {
        if (!cur->ww_ctx)
            continue;
        if (__ww_mutex_die(lock, cur, ctx, wake_q) || __ww_mutex_wound(lock, cur->ww_ctx, ctx, wake_q))
            break;
    }
}

// The lock was taken without sleeping under ctx: recorded, and queued contexts checked.
void ww_mutex_set_context_fastpath(ww_mutex *ww, ww_acquire_ctx *ctx)
{
    ww_mutex_lock_acquired(ww, ctx);
    if (likely(!(atomic_long_read(&ww->base.owner) & long(MUTEX_FLAG_WAITERS))))
        return;
    DEFINE_WAKE_Q(wake_q);
    unsigned long flags;
    raw_spin_lock_irqsave(&ww->base.wait_lock, flags);
    __ww_mutex_check_waiters(&ww->base, ctx, &wake_q);
    __mutex_unlock_wait_lock(&ww->base, flags, &wake_q);
}

// Queues a waiter with a context: in stamp order among the queued contexts (behind the older
// ones, before the younger ones it passes), waiters without a context keeping their places.  A
// younger wait-die context that holds locks dies at once instead (-EDEADLK, not queued).
int __ww_mutex_add_waiter(mutex_waiter *waiter, mutex *lock, ww_acquire_ctx *ctx, wake_q_head *wake_q)
{
    if (!ctx) {
        __mutex_add_waiter(lock, waiter, nullptr);
        return 0;
    }
    mutex_waiter *first = lock->first_waiter, *pos = nullptr;
    for (mutex_waiter *cur = first ? waiter_last(first) : nullptr; cur; cur = waiter_prev(first, cur)) {
        if (!cur->ww_ctx)
            continue;
        if (ww_younger(ctx, cur->ww_ctx)) {
            if (ctx->is_wait_die && ctx->acquired > 0)
                return -EDEADLK;
            break;
        }
        pos = cur;
        __ww_mutex_die(lock, cur, ctx, wake_q);
    }
    __mutex_add_waiter(lock, waiter, pos);
    if (!ctx->is_wait_die)
        __ww_mutex_wound(lock, ctx, READ_ONCE(ww_of(lock)->ctx), wake_q);
    return 0;
}

// Whether a waiting context must back off now.
int __ww_mutex_check_kill(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx)
{
    if (!ctx->acquired)
        return 0;
    if (!ctx->is_wait_die)
        return ctx->wounded ? -EDEADLK : 0;
    ww_acquire_ctx *hold_ctx = READ_ONCE(ww_of(lock)->ctx);
    if (hold_ctx && ww_younger(ctx, hold_ctx))
        return -EDEADLK;
    mutex_waiter *first = lock->first_waiter;
    for (mutex_waiter *cur = waiter_prev(first, waiter); cur; cur = waiter_prev(first, cur))
        if (cur->ww_ctx)
            return -EDEADLK;
    return 0;
}

// ---- the slow paths ------------------------------------------------------------------------

// The contended lock, in the sleep state given; ww_ctx (only for a ww_mutex) adds the context
// rules.  0, -EINTR, -EALREADY or -EDEADLK.
int __mutex_lock_common(mutex *lock, unsigned int state, ww_acquire_ctx *ww_ctx)
{
    ww_mutex *ww = ww_ctx ? ww_of(lock) : nullptr;
    preempt_disable();
    if (ww_ctx) {
        if (unlikely(READ_ONCE(ww->ctx) == ww_ctx)) {
            preempt_enable();
            return -EALREADY;
        }
        if (!ww_ctx->acquired)
            ww_ctx->wounded = 0;
    }
    if (__mutex_trylock(lock)) {
        if (ww_ctx)
            ww_mutex_set_context_fastpath(ww, ww_ctx);
        preempt_enable();
        return 0;
    }

    DEFINE_WAKE_Q(wake_q);
    unsigned long flags;
    mutex_waiter waiter;
    int ret = 0;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    if (__mutex_trylock(lock)) {
        if (ww_ctx)
            __ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
        goto skip_wait;
    }

    waiter.task = current;
    waiter.ww_ctx = ww_ctx;
    if (!ww_ctx) {
        __mutex_add_waiter(lock, &waiter, nullptr);
    } else {
        ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx, &wake_q);
        if (ret)
            goto err_early_kill;
    }

    raw_spin_lock(&current->blocked_lock);
    __set_task_blocked_on(current, lock);
    set_current_state(state);
    for (;;) {
        if (__mutex_trylock(lock))
            break;
        raw_spin_unlock(&current->blocked_lock);
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            goto err;
        }
        if (ww_ctx) {
            ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
            if (ret)
                goto err;
        }
        __mutex_unlock_wait_lock(lock, flags, &wake_q);
        schedule_preempt_disabled();

        // The first waiter asks for a hand-off when its step fails, so the next unlock gives
        // the lock to it instead of to whoever comes first.
        bool first = __mutex_waiter_is_first(lock, &waiter);
        raw_spin_lock_irqsave(&lock->wait_lock, flags);
        raw_spin_lock(&current->blocked_lock);
        __set_task_blocked_on(current, lock);
        set_current_state(state);
        if (!__mutex_trylock_common(lock, first))
            break;
    }
    __clear_task_blocked_on(current, lock);
    __set_current_state(TASK_RUNNING);
    raw_spin_unlock(&current->blocked_lock);
    if (ww_ctx && !ww_ctx->is_wait_die && !__mutex_waiter_is_first(lock, &waiter))
        __ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
    __mutex_remove_waiter(lock, &waiter);

skip_wait:
    if (ww_ctx)
        ww_mutex_lock_acquired(ww, ww_ctx);
    __mutex_unlock_wait_lock(lock, flags, &wake_q);
    preempt_enable();
    return 0;

err:
    clear_task_blocked_on(current, lock);
    __set_current_state(TASK_RUNNING);
    __mutex_remove_waiter(lock, &waiter);
    WARN_ON(current->blocked_on);
err_early_kill:
    __mutex_unlock_wait_lock(lock, flags, &wake_q);
    preempt_enable();
    return ret;
}

} // namespace

// The owner gives the lock up: it is left free with its flags (the woken first waiter competes
// for it), or handed to the first waiter when that one asked.  Out of line, so that the
// uncontended unlock needs no frame.
noinline void __mutex_unlock_slowpath(mutex *lock)
{
    long owner = atomic_long_read(&lock->owner);
    for (;;) {
        if (owner & long(MUTEX_FLAG_HANDOFF))
            break;
        if (atomic_long_try_cmpxchg(&lock->owner, &owner, owner & long(MUTEX_FLAGS))) {
            if (owner & long(MUTEX_FLAG_WAITERS))
                break;
            return;
        }
    }

    DEFINE_WAKE_Q(wake_q);
    unsigned long flags;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
    task_struct *next = nullptr;
    if (mutex_waiter *waiter = lock->first_waiter) {
        next = waiter->task;
        set_task_blocked_on_waking(next, lock);
        wake_q_add(&wake_q, next);
    }
    if (owner & long(MUTEX_FLAG_HANDOFF))
        __mutex_handoff(lock, next);
    __mutex_unlock_wait_lock(lock, flags, &wake_q);
}

noinline void __mutex_lock_slowpath(mutex *lock) { __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); }

// ---- mutexes -------------------------------------------------------------------------------

void mutex_init_generic(mutex *lock)
{
    atomic_long_set(&lock->owner, 0);
    raw_spin_lock_init(&lock->wait_lock);
    lock->first_waiter = nullptr;
}

void mutex_lock(mutex *lock) { mutex_lock_inline(lock); }

int mutex_lock_interruptible(mutex *lock)
{
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(mutex *lock)
{
    if (__mutex_trylock_fast(lock))
        return 0;
    return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

void mutex_lock_io(mutex *lock)
{
    int token = io_schedule_prepare();
    mutex_lock(lock);
    io_schedule_finish(token);
}

int mutex_trylock(mutex *lock) { return __mutex_trylock(lock); }

void mutex_unlock(mutex *lock) { mutex_unlock_inline(lock); }

int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock)
{
    if (atomic_add_unless(cnt, -1, 1))
        return 0;
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

// ---- wound/wait mutexes --------------------------------------------------------------------

// Every context's stamp comes from this counter: a later stamp is a younger context.
static constinit atomic_t ww_stamp = ATOMIC_INIT(0);

void ww_acquire_init(ww_acquire_ctx *ctx, const ww_class *cls)
{
    ctx->task = current;
    ctx->stamp = u32(atomic_inc_return(&ww_stamp));
    ctx->acquired = 0;
    ctx->wounded = 0;
    ctx->is_wait_die = cls->is_wait_die;
}

void ww_mutex_init(ww_mutex *lock)
{
    mutex_init(&lock->base);
    lock->ctx = nullptr;
}

static int ww_mutex_lock_state(ww_mutex *lock, ww_acquire_ctx *ctx, unsigned int state)
{
    // A context that holds nothing has nothing to be wounded for: a wound left from before its
    // back-off must not end its next wait too, also when this lock is taken on the fast path.
    if (ctx && !ctx->acquired)
        ctx->wounded = 0;
    if (__mutex_trylock_fast(&lock->base)) {
        if (ctx)
            ww_mutex_set_context_fastpath(lock, ctx);
        return 0;
    }
    return __mutex_lock_common(&lock->base, state, ctx);
}

int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx) { return ww_mutex_lock_state(lock, ctx, TASK_UNINTERRUPTIBLE); }

int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx)
{
    return ww_mutex_lock_state(lock, ctx, TASK_INTERRUPTIBLE);
}

int ww_mutex_trylock(ww_mutex *lock, ww_acquire_ctx *ctx)
{
    if (!ctx)
        return mutex_trylock(&lock->base);
    if (!ctx->acquired)
        ctx->wounded = 0;
    if (!__mutex_trylock(&lock->base))
        return 0;
    ww_mutex_set_context_fastpath(lock, ctx);
    return 1;
}

void ww_mutex_unlock(ww_mutex *lock)
{
    if (ww_acquire_ctx *ctx = lock->ctx) {
        if (ctx->acquired)
            ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}

} // namespace vorel

// The timer wheel: timer_list timers in 9 levels of 64 buckets, the granularity growing by 8
// per level, so that arming and deleting are constant time.  A timer is placed in the bucket of
// the first granule boundary after its expiry, so it never fires early and at most one granule
// late.  The one base keeps the earliest bucket expiry in next_expiry (stale while
// next_expiry_recalc is set); the tick raises the TIMER softirq once jiffies reaches it, and
// run_timer_softirq collects and runs the due buckets.  The base lock is interrupt and
// preemption disabling on the one CPU; callbacks run with it dropped and running_timer set, so
// that a synchronous delete can wait for them.  Also the tick's per-task work.
#include <asm/delay.h>
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/export.h>
#include <vorel/hrtimer.h>
#include <vorel/interrupt.h>
#include <vorel/irq_work.h>
#include <vorel/jiffies.h>
#include <vorel/kernel_stat.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>

#include "posix_cpu_tick.h"

namespace vorel {

// Arms, moves, cancels and runs timers on one shared wheel. Arming forwards the base's clk, picks
// a bucket relative to it with calc_wheel_index and links the timer with enqueue_timer; cancelling
// unlinks it through detach_if_pending. On the way out, update_process_times raises the softirq,
// and run_timer_softirq takes due buckets off the wheel, recomputes next_expiry and hands the
// lists to expire_timers. The base fields change under timer_base_lock, and a timer's own flags
// word records its bucket. timers_init must run before the first timer is armed, since bucket
// choice depends on clk.
constinit timer_base timer_base_std = {};

namespace {

DEFINE_RAW_SPINLOCK(timer_base_lock);

constexpr unsigned MOD_TIMER_PENDING_ONLY = 0x01;
constexpr unsigned MOD_TIMER_REDUCE = 0x02;
constexpr unsigned MOD_TIMER_NOTPENDING = 0x04;

unsigned timer_get_idx(const timer_list *timer) { return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }

// The bucket index shares the flags word with the timer's option bits, so only the index bits are
// replaced.
void timer_set_idx(timer_list *timer, unsigned idx)
{
    timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// The bucket of level lvl for expires: the next granule boundary, so the timer never fires early.
unsigned calc_index(unsigned long expires, unsigned lvl, unsigned long *bucket_expiry)
{
    // Level 1 has granules of 8 jiffies: expires 1000 gives 1000 >> 3 = 125, plus 1 is 126, so the
    // bucket expires at 126 << 3 = 1008 and its index is 64 + (126 & 63) = 126. Even at level 0
    // the increment applies: 100 goes to the bucket of 101.
    expires = (expires >> LVL_SHIFT(lvl)) + 1;
    *bucket_expiry = expires << LVL_SHIFT(lvl);
    return LVL_OFFS(lvl) + (expires & LVL_MASK);
}

void enqueue_timer(timer_base *base, timer_list *timer, unsigned idx, unsigned long bucket_expiry)
{
    hlist_add_head(&timer->entry, base->vectors + idx);
    __set_bit(idx, base->pending_map);
    timer_set_idx(timer, idx);
    // A later bucket leaves next_expiry alone. An earlier one is the true minimum by itself, so it
    // also settles a pending recalculation.
    if (time_before(bucket_expiry, base->next_expiry)) {
        base->next_expiry = bucket_expiry;
        base->timers_pending = true;
        base->next_expiry_recalc = false;
    }
}

void internal_add_timer(timer_base *base, timer_list *timer)
{
    unsigned long bucket_expiry;
    unsigned idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);
    enqueue_timer(base, timer, idx, bucket_expiry);
}

// With clear_pending false the old prev_link stays, so a lockless timer_pending still sees the
// timer as pending while __mod_timer moves it to another bucket.
void detach_timer(timer_list *timer, bool clear_pending)
{
    hlist_node *entry = &timer->entry;
    __hlist_del(entry);
    if (clear_pending)
        entry->prev_link = nullptr;
    entry->next = reinterpret_cast<hlist_node *>(TIMER_ENTRY_POISON);
}

// Returns 1 if the timer was queued, 0 if not. It also works on a timer already moved to a list in
// run_timer_softirq: its prev_link then does not point at the wheel's bucket, so the bitmap is
// left alone.
int detach_if_pending(timer_list *timer, timer_base *base, bool clear_pending)
{
    if (!timer_pending(timer))
        return 0;
    unsigned idx = timer_get_idx(timer);
    // The only entry of its bucket: the bucket empties and next_expiry may be stale.
    if (timer->entry.prev_link == &base->vectors[idx].first && !timer->entry.next) {
        __clear_bit(idx, base->pending_map);
        // Removing a timer can only make the real minimum later, so the stale next_expiry errs
        // towards a needless softirq run, not a missed timer.
        base->next_expiry_recalc = true;
    }
    detach_timer(timer, clear_pending);
    return 1;
}

// The base lock; a migrating timer (never on this one base) is waited for first.
timer_base *lock_timer_base(timer_list *timer, unsigned long *flags)
{
    while (READ_ONCE(timer->flags) & TIMER_MIGRATING)
        cpu_relax();
    raw_spin_lock_irqsave(&timer_base_lock, *flags);
    return &timer_base_std;
}

void unlock_timer_base(unsigned long flags) { raw_spin_unlock_irqrestore(&timer_base_lock, flags); }

// Brings clk up to date before an insert. Between softirq runs clk lags behind jiffies, and a
// lagging clk would inflate the delta and choose too coarse a level. It must not pass next_expiry,
// or a due bucket would be skipped: with clk 1000, jiffies 1500 and next_expiry 1200, clk becomes
// 1200.
void forward_timer_base(timer_base *base)
{
    unsigned long jnow = jiffies;
    if (time_before_eq(jnow, base->clk))
        return;
    if (time_after(base->next_expiry, jnow)) {
        base->clk = jnow;
    } else {
        // clk must not move backwards, so it stays put when next_expiry already lies behind it.
        if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
            return;
        base->clk = base->next_expiry;
    }
}

// Common path of the arming calls. Returns 1 if the timer was pending, even when nothing had to
// change, and 0 if it was inactive or has been shut down, in which case it is not armed.
int __mod_timer(timer_list *timer, unsigned long expires, unsigned options)
{
    unsigned long flags, bucket_expiry = 0;
    unsigned idx = UINT32_MAX;
    int ret = 0;

    // Tried without the lock: re-arming to the same expiry, or a reduce that would not move the
    // timer earlier, ends here cheaply.
    if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
        long diff = long(timer->expires - expires);
        if (!diff)
            return 1;
        if ((options & MOD_TIMER_REDUCE) && diff <= 0)
            return 1;
    }
    timer_base *base = lock_timer_base(timer, &flags);
    if (!timer->function)
        goto out_unlock; // shut down
    forward_timer_base(base);
    // Pending state and expiry are tested again, since both may have changed before the lock was
    // held.
    if (timer_pending(timer) && !(options & MOD_TIMER_NOTPENDING)) {
        if ((options & MOD_TIMER_REDUCE) && !time_before(expires, timer->expires)) {
            ret = 1;
            goto out_unlock;
        }
        unsigned long clk = base->clk;
        idx = calc_wheel_index(expires, clk, &bucket_expiry);
        // The new expiry falls in the same bucket, so storing it is enough and no list is touched.
        // At level 1, for example, 1000 and 1005 both shift down to 125 and share a bucket.
        if (idx == timer_get_idx(timer)) {
            if (!(options & MOD_TIMER_REDUCE) || time_before(expires, timer->expires))
                timer->expires = expires;
            ret = 1;
            goto out_unlock;
        }
    }
    {
        unsigned long clk_before = base->clk;
        ret = detach_if_pending(timer, base, false);
        // MOD_TIMER_PENDING_ONLY must not activate an idle timer, so a timer that was not queued
        // stays that way.
        if (!ret && (options & MOD_TIMER_PENDING_ONLY))
            goto out_unlock;
        timer->expires = expires;
        // An index is valid only for the clk it was computed from; UINT32_MAX means none was
        // computed above.
        if (idx != UINT32_MAX && clk_before == base->clk)
            enqueue_timer(base, timer, idx, bucket_expiry);
        else
            internal_add_timer(base, timer);
    }
out_unlock:
    unlock_timer_base(flags);
    return ret;
}

// Does not wait for a running callback. An idle timer needs no lock, except on shutdown, which
// must clear the function under the lock so that later arming is refused.
int __timer_delete(timer_list *timer, bool shutdown)
{
    unsigned long flags;
    int ret = 0;
    if (timer_pending(timer) || shutdown) {
        timer_base *base = lock_timer_base(timer, &flags);
        ret = detach_if_pending(timer, base, true);
        if (shutdown)
            timer->function = nullptr;
        unlock_timer_base(flags);
    }
    return ret;
}

// Returns -1 while the timer's callback runs, otherwise 1 or 0 as detach_if_pending does. On
// shutdown the function is cleared even in the -1 case, so the callback cannot arm its timer
// again.
int __try_to_del_timer_sync(timer_list *timer, bool shutdown)
{
    unsigned long flags;
    int ret = -1;
    timer_base *base = lock_timer_base(timer, &flags);
    if (base->running_timer != timer)
        ret = detach_if_pending(timer, base, true);
    if (shutdown)
        timer->function = nullptr;
    unlock_timer_base(flags);
    return ret;
}

int __timer_delete_sync(timer_list *timer, bool shutdown)
{
    // On the one CPU, a hard interrupt that cut into the callback would spin here forever, as the
    // callback could not resume. TIMER_IRQSAFE callbacks run with interrupts off and cannot be cut
    // into that way.
    WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));
    int ret;
    // A callback that re-arms its timer is covered too: once it returns, the next pass finds the
    // timer queued and removes it. The timer's own callback must not call this, since
    // running_timer stays set until that callback returns.
    do {
        ret = __try_to_del_timer_sync(timer, shutdown);
        if (unlikely(ret < 0))
            cpu_relax(); // the callback runs: let it finish
    } while (ret < 0);
    return ret;
}

void call_timer_fn(timer_list *timer, void (*fn)(timer_list *))
{
    // A callback that returns with an unbalanced preemption count is reported, and the count is
    // put back so the imbalance does not spread to later callbacks.
    s32 count = preempt_count();
    fn(timer);
    if (count != preempt_count()) {
        WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", reinterpret_cast<void *>(fn), unsigned(count),
                  unsigned(preempt_count()));
        preempt_count_set(count);
    }
}

void expire_timers(timer_base *base, hlist_head *head, unsigned long *flags)
{
    while (head->first) {
        timer_list *timer = container_of_member(head->first, &timer_list::entry);
        // Set before the detach and under the same lock hold, so a deleter sees the timer either
        // queued or running, with no gap between.
        base->running_timer = timer;
        detach_timer(timer, true);
        // Read while the lock is held, because a shutdown may clear the field once it is dropped.
        void (*fn)(timer_list *) = timer->function;
        if (WARN_ON_ONCE(!fn)) {
            base->running_timer = nullptr;
            continue;
        }
        // Only the lock is released here, so interrupts stay disabled through the callback; the
        // other branch restores the caller's interrupt state.
        if (timer->flags & TIMER_IRQSAFE) {
            raw_spin_unlock(&timer_base_lock);
            call_timer_fn(timer, fn);
            raw_spin_lock(&timer_base_lock);
        } else {
            unlock_timer_base(*flags);
            call_timer_fn(timer, fn);
            raw_spin_lock_irqsave(&timer_base_lock, *flags);
        }
        // Touches only the base: the callback may have freed its timer.
        base->running_timer = nullptr;
    }
}

// Moves the due buckets of every level into heads; returns how many levels had one.
int collect_expired_timers(timer_base *base, hlist_head *heads)
{
    // Jumps clk straight to the next expiry, passing over the empty time between.
    unsigned long clk = base->clk = base->next_expiry;
    int levels = 0;
    for (unsigned i = 0; i < LVL_DEPTH; i++) {
        unsigned idx = (clk & LVL_MASK) + i * LVL_SIZE;
        if (test_bit(idx, base->pending_map)) {
            __clear_bit(idx, base->pending_map);
            heads[levels].first = base->vectors[idx].first;
            // The first node's back link must point at the new head, or a delete while another
            // callback runs would write into the old bucket.
            if (heads[levels].first)
                heads[levels].first->prev_link = &heads[levels].first;
            base->vectors[idx].first = nullptr;
            levels++;
        }
        // A coarser level is due only when the finer clock's low three bits are zero. For clk 128,
        // level 0 checks bucket 0, level 1 has clock 16 and checks index 80, level 2 has clock 2
        // and checks index 130, and the walk stops there.
        if (clk & LVL_CLK_MASK)
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

// Distance from offset to the next set bit of one level's 64 buckets, wrapping; -1 when none.
int next_pending_bucket(timer_base *base, unsigned offset, unsigned clk)
{
    unsigned start = offset + clk, end = offset + LVL_SIZE;
    unsigned pos = unsigned(find_next_bit(base->pending_map, end, start));
    if (pos < end)
        return int(pos - start);
    // Wraps to the buckets before start. With offset 64 and clk 60, start is 124; a set bit at 66
    // gives 66 + 64 - 124 = 6 granules ahead.
    pos = unsigned(find_next_bit(base->pending_map, start, offset));
    return pos < start ? int(pos + LVL_SIZE - start) : -1;
}

} // namespace

unsigned calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
    unsigned long delta = expires - clk;
    // An expiry already behind clk goes into the level 0 bucket for clk itself, without rounding
    // up, so the next collection takes it.
    if (long(delta) < 0) {
        *bucket_expiry = clk;
        return clk & LVL_MASK;
    }
    unsigned lvl = 0;
    while (lvl < LVL_DEPTH - 1 && delta >= LVL_START(lvl + 1))
        lvl++;
    // Timeouts too long for the wheel are capped to fit the last level. Only the local copy
    // changes; timer->expires keeps the requested value.
    if (lvl == LVL_DEPTH - 1 && delta >= WHEEL_TIMEOUT_CUTOFF)
        expires = clk + WHEEL_TIMEOUT_MAX;
    return calc_index(expires, lvl, bucket_expiry);
}

// The earliest bucket expiry of all pending timers, from the buckets themselves.
static unsigned long timer_recalc_next_expiry(timer_base *base)
{
    unsigned long clk = base->clk;
    // With no timer queued, this far horizon is the result and timers_pending stays false.
    unsigned long next = clk + NEXT_TIMER_MAX_DELTA;
    base->timers_pending = false;
    unsigned offset = 0;
    for (unsigned lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
        int pos = next_pending_bucket(base, offset, unsigned(clk & LVL_MASK));
        unsigned long lvl_clk = clk & LVL_CLK_MASK;
        if (pos >= 0) {
            base->timers_pending = true;
            unsigned long tmp = clk + unsigned(pos);
            tmp <<= LVL_SHIFT(lvl);
            if (time_before(tmp, next))
                next = tmp;
            // Within the granules left before the next level ticks: nothing there is earlier.
            if (unsigned(pos) <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
                break;
        }
        clk >>= LVL_CLK_SHIFT;
        // A partly elapsed granule has already been passed on the next level, so its clock rounds
        // up. For clk 13, level 1 starts at 1 + 1 = 2, which is time 16; a level 0 hit at most 3
        // jiffies ahead is therefore no later, and the search can stop.
        clk += lvl_clk != 0;
    }
    base->next_expiry_recalc = false;
    return next;
}

void timer_init_key(timer_list *timer, void (*func)(timer_list *), u32 flags, const char *, void *)
{
    // A null prev_link marks the timer as not pending, so a timer must be initialized before its
    // first use and not while queued.
    timer->entry.prev_link = nullptr;
    timer->entry.next = nullptr;
    timer->function = func;
    if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
        flags &= TIMER_INIT_FLAGS;
    timer->flags = flags | 0; // CPU 0
}
EXPORT_SYMBOL(timer_init_key);

int mod_timer(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }
EXPORT_SYMBOL(mod_timer);
// Moves a queued timer but leaves an inactive one inactive.
int mod_timer_pending(timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}
// Only moves a queued timer earlier; an inactive timer is armed as with mod_timer.
int timer_reduce(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, MOD_TIMER_REDUCE); }

// The caller sets timer->expires first. A timer that is already pending draws a warning and keeps
// its place.
void add_timer(timer_list *timer)
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    __mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_local(timer_list *timer)
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    timer->flags |= TIMER_PINNED;
    __mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

// Not pinned to a CPU: the timer may fire on any (one CPU here: the only base).
void add_timer_global(timer_list *timer)
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    timer->flags &= ~TIMER_PINNED;
    __mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

// The CPU argument is ignored, as there is one base. This path skips __mod_timer, so it checks for
// a shut-down timer and forwards clk itself.
void add_timer_on(timer_list *timer, int)
{
    if (WARN_ON_ONCE(timer_pending(timer)))
        return;
    timer->flags |= TIMER_PINNED;
    unsigned long flags;
    timer_base *base = lock_timer_base(timer, &flags);
    if (timer->function) {
        forward_timer_base(base);
        internal_add_timer(base, timer);
    }
    unlock_timer_base(flags);
}

int timer_delete(timer_list *timer) { return __timer_delete(timer, false); }
int timer_shutdown(timer_list *timer) { return __timer_delete(timer, true); }
int timer_delete_sync(timer_list *timer) { return __timer_delete_sync(timer, false); }
EXPORT_SYMBOL(timer_delete_sync);
int timer_shutdown_sync(timer_list *timer) { return __timer_delete_sync(timer, true); }
int timer_delete_sync_try(timer_list *timer) { return __try_to_del_timer_sync(timer, false); }

void run_timer_softirq()
{
    timer_base *base = &timer_base_std;
    // Cheap test without the lock; the loop below checks again with it held.
    if (time_before(jiffies, READ_ONCE(base->next_expiry)))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&timer_base_lock, flags);
    // Callbacks run with the lock dropped, so a nested run could get here; the outer one continues
    // the work.
    if (base->running_timer) {
        unlock_timer_base(flags);
        return;
    }
    hlist_head heads[LVL_DEPTH];
    // Repeats until clk catches up, so ticks missed while callbacks ran are handled in the same
    // run.
    while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
        int levels = collect_expired_timers(base, heads);
        // An empty collection is expected only after a delete left next_expiry stale or when no
        // timers are queued.
        WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
        // Both steps come before the callbacks: a callback that re-arms for the current jiffy must
        // land in a bucket still to be collected, and enqueue_timer must compare against a fresh
        // next_expiry.
        base->clk++;
        base->next_expiry = timer_recalc_next_expiry(base);
        while (levels--)
            expire_timers(base, heads + levels, &flags);
    }
    unlock_timer_base(flags);
}

void timers_init()
{
    timer_base *base = &timer_base_std;
    base->cpu = 0;
    base->clk = jiffies;
    base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
    base->timers_pending = false;
    base->next_expiry_recalc = false;
    for (auto &v : base->vectors)
        INIT_HLIST_HEAD(&v);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// ---- rounding -------------------------------------------------------------------------------

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    // Skews the rounding by 3 jiffies per CPU number, so that CPUs would not all wake at once; the
    // callers here pass 0.
    j += unsigned(cpu) * 3;
    unsigned long rem = j % HZ;
    // Rounds down only within the first quarter second. With HZ at 1000, 5200 becomes 5000 and
    // 5300 becomes 6000; force_up takes 5200 to 6000 as well.
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= unsigned(cpu) * 3;
    // Rounding down may land at or before the present, in which case the unrounded value is
    // returned.
    return time_after(j, jiffies) ? j : original;
}

unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, 0, false); }
unsigned long round_jiffies_relative(unsigned long j)
{
    // One reading of jiffies serves both the addition and the subtraction, so a tick in between
    // cannot skew the result.
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, 0, false) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, 0, true); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, 0, true) - j0;
}

// ---- the tick's per-task work ---------------------------------------------------------------

void update_process_times(int user_tick)
{
    account_process_tick(current, user_tick);
    hrtimer_run_queues();
    // The softirq is raised only when a bucket is due, so ticks without expired timers skip it.
    if (time_after_eq(jiffies, READ_ONCE(timer_base_std.next_expiry)))
        raise_timer_softirq(TIMER_SOFTIRQ);
    rcu_sched_clock_irq(user_tick);
    if (in_hardirq())
        irq_work_tick();
    sched_tick();
    run_posix_cpu_timers_inline();
}

} // namespace vorel

// High-resolution timers: eight clock bases (monotonic, real, boot and TAI; hard and soft),
// each a time-ordered linked timer queue.  Without a high-resolution mode the tick runs the
// hard bases (hrtimer_run_queues) and raises the HRTIMER softirq for the soft ones when their
// earliest timer is due; no clock-event device is programmed from here, but the CPU base keeps
// its next expiry and next timer.  A timer fires at the first tick at or after its soft expiry.
// The base lock is interrupt and preemption disabling; callbacks run with it dropped, the
// base's running pointer and its even/odd seq telling cancellers that one is in progress.
#include <asm/delay.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/interrupt.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/timekeeping.h>

#include "timekeeping_read.h"

namespace vorel {

constinit hrtimer_cpu_base hrtimer_bases = {};

namespace {

DEFINE_RAW_SPINLOCK(hrtimer_cpu_base_lock);

constexpr int hrtimer_clockid[HRTIMER_MAX_CLOCK_BASES] = {
    CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
    CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
};

hrtimer *hrtimer_of(timerqueue_linked_entry *e) { return e ? container_of_member(e, &hrtimer::node) : nullptr; }

hrtimer_clock_base *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags)
{
    raw_spin_lock_irqsave(&hrtimer_cpu_base_lock, *flags);
    return timer->base;
}

void unlock_hrtimer_base(unsigned long flags) { raw_spin_unlock_irqrestore(&hrtimer_cpu_base_lock, flags); }

hrtimer_restart hrtimer_dummy_timeout(hrtimer *) { return HRTIMER_NORESTART; }

unsigned hrtimer_clockid_to_base(int clock_id)
{
    switch (clock_id) {
    case CLOCK_MONOTONIC:
        return HRTIMER_BASE_MONOTONIC;
    case CLOCK_REALTIME:
        return HRTIMER_BASE_REALTIME;
    case CLOCK_BOOTTIME:
        return HRTIMER_BASE_BOOTTIME;
    case CLOCK_TAI:
        return HRTIMER_BASE_TAI;
    default:
        WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        return HRTIMER_BASE_MONOTONIC;
    }
}

ktime_t __hrtimer_cb_get_time(int clock_id)
{
    switch (clock_id) {
    case CLOCK_MONOTONIC:
        return ktime_get();
    case CLOCK_REALTIME:
        return ktime_get_real();
    case CLOCK_BOOTTIME:
        return ktime_get_boottime();
    case CLOCK_TAI:
        return ktime_get_clocktai();
    default:
        WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
        return ktime_get();
    }
}

void __hrtimer_setup(hrtimer *timer, hrtimer_restart (*fn)(hrtimer *), int clock_id, hrtimer_mode mode)
{
    *timer = {};
    bool softtimer = mode & HRTIMER_MODE_SOFT;
    unsigned base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;
    // A relative real-time timer measures an interval: the monotonic clock's.
    if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
        clock_id = CLOCK_MONOTONIC;
    base += hrtimer_clockid_to_base(clock_id);
    timer->is_soft = softtimer;
    timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
    timer->is_lazy = !!(mode & HRTIMER_MODE_LAZY_REARM);
    timer->base = &hrtimer_bases.clock_base[base];
    timerqueue_linked_init(&timer->node);
    if (WARN_ON_ONCE(!fn))
        fn = hrtimer_dummy_timeout;
    timer->function = fn;
}

__always_inline ktime_t hrtimer_update_base(hrtimer_cpu_base *base)
{
    hrtimer_clock_base *cb = base->clock_base;
    unsigned seq = base->clock_was_set_seq;
    ktime_t now = ktime_get_update_offsets_now_inline(&base->clock_was_set_seq, &cb[HRTIMER_BASE_REALTIME].offset,
                                               &cb[HRTIMER_BASE_BOOTTIME].offset, &cb[HRTIMER_BASE_TAI].offset);
    // The real-time offset may change at a leap second without a clock change; the boot and
    // TAI offsets change only with one.
    cb[HRTIMER_BASE_REALTIME_SOFT].offset = cb[HRTIMER_BASE_REALTIME].offset;
    if (unlikely(seq != base->clock_was_set_seq)) {
        cb[HRTIMER_BASE_BOOTTIME_SOFT].offset = cb[HRTIMER_BASE_BOOTTIME].offset;
        cb[HRTIMER_BASE_TAI_SOFT].offset = cb[HRTIMER_BASE_TAI].offset;
    }
    return now;
}

// The earliest monotonic expiry among the bases of mask; its timer in *next.
noinline ktime_t hrtimer_next_event_scan(hrtimer_cpu_base *cpu_base, u32 active, hrtimer **next)
{
    ktime_t expires_next = KTIME_MAX;
    *next = nullptr;
    for (; active; active &= active - 1) { // the active bases only, in ascending order
        hrtimer_clock_base *base = &cpu_base->clock_base[__ffs(active)];
        hrtimer *timer = hrtimer_of(timerqueue_linked_first(&base->active));
        if (!timer)
            continue;
        ktime_t expires = ktime_sub(timer->node.expires, base->offset);
        if (expires < expires_next) {
            expires_next = expires;
            *next = timer;
        }
    }
    return expires_next < 0 ? 0 : expires_next;
}

// With no base of the set active (the idle tick's usual case) the scan finds nothing: no call.
__always_inline ktime_t __hrtimer_next_event_base(hrtimer_cpu_base *cpu_base, u32 active, hrtimer **next)
{
    active &= (1u << HRTIMER_MAX_CLOCK_BASES) - 1;
    if (!active) {
        *next = nullptr;
        return KTIME_MAX;
    }
    return hrtimer_next_event_scan(cpu_base, active, next);
}

// The next event of the CPU base, hard or soft, from every active base's first timer.
noinline ktime_t hrtimer_update_next_event_scan(hrtimer_cpu_base *cpu_base)
{
    ktime_t expires_next = KTIME_MAX, soft = KTIME_MAX;
    hrtimer *next_timer = nullptr, *soft_timer = nullptr;
    if (!cpu_base->softirq_activated) {
        soft = __hrtimer_next_event_base(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, &soft_timer);
        cpu_base->softirq_expires_next = soft;
        cpu_base->softirq_next_timer = soft_timer;
    }
    expires_next = __hrtimer_next_event_base(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_HARD, &next_timer);
    // On a tie the hard timer is the next one.
    if (soft < expires_next) {
        expires_next = soft;
        next_timer = soft_timer;
    }
    cpu_base->next_timer = next_timer;
    return expires_next < 0 ? 0 : expires_next;
}

// In line at its callers, with the idle tick's usual case first: no base active, so nothing is
// next, hard or soft (what the scan finds then).
__always_inline ktime_t hrtimer_update_next_event(hrtimer_cpu_base *cpu_base)
{
    if (cpu_base->active_bases & ((1u << HRTIMER_MAX_CLOCK_BASES) - 1))
        return hrtimer_update_next_event_scan(cpu_base);
    if (!cpu_base->softirq_activated) {
        cpu_base->softirq_expires_next = KTIME_MAX;
        cpu_base->softirq_next_timer = nullptr;
    }
    cpu_base->next_timer = nullptr;
    return KTIME_MAX;
}

// Records the timer when it is the CPU's (or the soft bases') next; no hardware is programmed.
void hrtimer_reprogram(hrtimer *timer, bool reprogram)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases;
    hrtimer_clock_base *base = timer->base;
    WARN_ON_ONCE(timer->node.expires < 0);
    ktime_t expires = ktime_sub(timer->node.expires, base->offset);
    if (expires < 0)
        expires = 0;
    if (timer->is_soft) {
        if (cpu_base->softirq_activated)
            return;
        if (expires >= cpu_base->softirq_expires_next)
            return;
        cpu_base->softirq_next_timer = timer;
        cpu_base->softirq_expires_next = expires;
        if (expires >= cpu_base->expires_next || !reprogram)
            return;
    }
    if (cpu_base->in_hrtirq)
        return;
    if (expires >= cpu_base->expires_next)
        return;
    cpu_base->next_timer = timer;
    cpu_base->expires_next = expires;
}

// Links the timer into its base; true when it became the base's first.
bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_base *base)
{
    WARN_ON_ONCE(!base->cpu_base->online);
    base->cpu_base->active_bases |= 1u << base->index;
    WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
    bool first = timerqueue_linked_add(&base->active, &timer->node);
    if (first)
        base->expires_next = timer->node.expires;
    return first;
}

void base_update_expires_next(hrtimer_clock_base *base)
{
    hrtimer *first = hrtimer_of(timerqueue_linked_first(&base->active));
    base->expires_next = first ? first->node.expires : KTIME_MAX;
}

void __remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, u8 newstate, bool reprogram)
{
    hrtimer_cpu_base *cpu_base = base->cpu_base;
    if (!(timer->state & HRTIMER_STATE_ENQUEUED))
        return;
    WRITE_ONCE(timer->state, newstate);
    bool had_prev = timer->node.node.prev != nullptr;
    if (!timerqueue_linked_del(&base->active, &timer->node))
        cpu_base->active_bases &= ~(1u << base->index);
    if (had_prev)
        return;
    base_update_expires_next(base);
    if (reprogram && timer == cpu_base->next_timer && !timer->is_lazy) {
        if (cpu_base->in_hrtirq) {
            cpu_base->deferred_rearm = 1;
        } else {
            ktime_t next = hrtimer_update_next_event(cpu_base);
            if (next != cpu_base->expires_next)
                cpu_base->expires_next = next;
        }
    }
}

void remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, bool reprogram)
{
    __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, reprogram);
}

// Whether the enqueued timer stays in order with a new soft expiry.
bool hrtimer_keeps_order(const hrtimer *timer, ktime_t expires)
{
    const timerqueue_linked_entry *prev = timerqueue_linked_prev(&timer->node);
    const timerqueue_linked_entry *next = timerqueue_linked_next(&timer->node);
    if (prev && prev->expires > expires)
        return false;
    if (next && next->expires < expires)
        return false;
    return true;
}

void __hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode,
                              hrtimer_clock_base *base)
{
    hrtimer_cpu_base *cpu_base = base->cpu_base;
    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, __hrtimer_cb_get_time(base->clockid));
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);

    bool was_first = timer->state & HRTIMER_STATE_ENQUEUED && !timer->node.node.prev;
    bool first;
    if (!cpu_base->online) {
        remove_hrtimer(timer, base, false);
        first = enqueue_hrtimer(timer, base);
    } else if ((timer->state & HRTIMER_STATE_ENQUEUED) && hrtimer_keeps_order(timer, timer->softexpires)) {
        first = !timer->node.node.prev;
        if (first)
            base->expires_next = timer->softexpires;
    } else {
        if (timer->state & HRTIMER_STATE_ENQUEUED)
            timerqueue_linked_del(&base->active, &timer->node);
        first = enqueue_hrtimer(timer, base);
        if (was_first && !first)
            base_update_expires_next(base);
    }

    if (cpu_base->in_hrtirq) {
        cpu_base->deferred_rearm = 1;
    } else if (timer == cpu_base->next_timer) {
        if (!timer->is_lazy || timer->node.expires < cpu_base->expires_next)
            cpu_base->expires_next = hrtimer_update_next_event(cpu_base);
    } else if (first) {
        hrtimer_reprogram(timer, true);
    }
}

void __run_hrtimer(hrtimer_clock_base *base, hrtimer *timer, unsigned long *flags)
{
    base->running = timer;
    // An even-to-even step: a reader of seq sees the timer running or enqueued throughout.
    raw_write_seqcount_barrier(&base->seq);
    __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
    hrtimer_restart (*fn)(hrtimer *) = timer->function;
    unlock_hrtimer_base(*flags);
    hrtimer_restart restart = fn(timer);
    raw_spin_lock_irqsave(&hrtimer_cpu_base_lock, *flags);
    if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
        enqueue_hrtimer(timer, base);
    raw_write_seqcount_barrier(&base->seq);
    WARN_ON_ONCE(base->running != timer);
    base->running = nullptr;
}

noinline void hrtimer_run_bases(hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long *flags, u32 mask)
{
    // Each base from the lowest in ascending order, its active bit read as it is reached (a
    // callback may arm timers on other bases).
    for (unsigned i = 0;; i++) {
        u32 rest = cpu_base->active_bases & mask & (~0u << i);
        if (!rest)
            break;
        i = unsigned(__ffs(rest));
        hrtimer_clock_base *base = &cpu_base->clock_base[i];
        ktime_t basenow = ktime_add(now, base->offset);
        for (;;) {
            hrtimer *timer = hrtimer_of(timerqueue_linked_first(&base->active));
            if (!timer || basenow < timer->softexpires)
                break;
            __run_hrtimer(base, timer, flags);
        }
    }
}

// Whether any base of the set mask has a timer queued.
__always_inline bool hrtimer_bases_active(const hrtimer_cpu_base *cpu_base, u32 mask)
{
    return cpu_base->active_bases & mask;
}

// No base of the set active: nothing to run, and no call.
__always_inline void __hrtimer_run_queues(hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long *flags, u32 mask)
{
    mask &= (1u << HRTIMER_MAX_CLOCK_BASES) - 1;
    if (hrtimer_bases_active(cpu_base, mask))
        hrtimer_run_bases(cpu_base, now, flags, mask);
}

} // namespace

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
    ktime_t res;
    if (__builtin_add_overflow(lhs, rhs, &res))
        return lhs > 0 ? KTIME_MAX : KTIME_MIN;
    return res;
}

s64 __ktime_divns(ktime_t kt, s64 div)
{
    int sft = 0;
    bool neg = kt < 0;
    u64 dclc = u64(neg ? -kt : kt);
    u64 d = u64(div);
    while (d >> 32) {
        sft++;
        d >>= 1;
    }
    dclc >>= sft;
    dclc = div_u64(dclc, u32(d));
    return neg ? -s64(dclc) : s64(dclc);
}

void hrtimer_setup(hrtimer *timer, hrtimer_restart (*fn)(hrtimer *), int clock_id, hrtimer_mode mode)
{
    __hrtimer_setup(timer, fn, clock_id, mode);
}

void hrtimer_setup_on_stack(hrtimer *timer, hrtimer_restart (*fn)(hrtimer *), int clock_id, hrtimer_mode mode)
{
    __hrtimer_setup(timer, fn, clock_id, mode);
}

hrtimer_restart hrtimer_wakeup(hrtimer *timer)
{
    auto *t = container_of_member(timer, &hrtimer_sleeper::timer);
    task_struct *task = t->task;
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

void hrtimer_setup_sleeper_on_stack(hrtimer_sleeper *sl, int clock_id, hrtimer_mode mode)
{
    __hrtimer_setup(&sl->timer, hrtimer_wakeup, clock_id, mode);
    sl->task = current;
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode)
{
    WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    __hrtimer_start_range_ns(timer, tim, delta_ns, mode, base);
    unlock_hrtimer_base(flags);
}

void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, hrtimer_mode mode)
{
    // The sleeper's own context decides the base: the mode's soft bit follows the timer's.
    if (sl->timer.is_soft)
        mode = hrtimer_mode(mode | HRTIMER_MODE_SOFT);
    else
        mode = hrtimer_mode(mode & ~HRTIMER_MODE_SOFT);
    hrtimer_start_range_ns(&sl->timer, sl->timer.softexpires, u64(sl->timer.node.expires - sl->timer.softexpires),
                           mode);
}

bool hrtimer_active(const hrtimer *timer)
{
    for (;;) {
        hrtimer_clock_base *base = READ_ONCE(timer->base);
        unsigned seq = raw_read_seqcount_begin(&base->seq);
        if (timer->state != HRTIMER_STATE_INACTIVE || base->running == timer)
            return true;
        if (!read_seqcount_retry(&base->seq, seq) && base == READ_ONCE(timer->base))
            return false;
    }
}

int hrtimer_try_to_cancel(hrtimer *timer)
{
    if (!hrtimer_active(timer))
        return 0;
    unsigned long flags;
    int ret = -1;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    if (base->running != timer) {
        ret = (timer->state & HRTIMER_STATE_ENQUEUED) ? 1 : 0;
        remove_hrtimer(timer, base, true);
    }
    unlock_hrtimer_base(flags);
    return ret;
}

int hrtimer_cancel(hrtimer *timer)
{
    int ret;
    do {
        ret = hrtimer_try_to_cancel(timer);
        if (ret < 0)
            cpu_relax(); // the callback runs: let it finish
    } while (ret < 0);
    return ret;
}

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = ktime_sub(now, timer->node.expires);
    if (delta < 0)
        return 0;
    if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
        return 0;
    if (interval < HRTIMER_RESOLUTION_NS)
        interval = HRTIMER_RESOLUTION_NS;
    u64 orun = 1;
    if (delta >= interval) {
        orun = u64(__ktime_divns(delta, interval));
        ktime_t incr = ktime_t(orun) * interval;
        timer->node.expires = ktime_add_safe(timer->node.expires, incr);
        timer->softexpires = ktime_add_safe(timer->softexpires, incr);
        if (timer->node.expires > now)
            return orun;
        orun++;
    }
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    timer->softexpires = ktime_add_safe(timer->softexpires, interval);
    return orun;
}

ktime_t __hrtimer_get_remaining(const hrtimer *timer)
{
    unsigned long flags;
    lock_hrtimer_base(timer, &flags);
    ktime_t rem = ktime_sub(timer->node.expires, __hrtimer_cb_get_time(timer->base->clockid));
    unlock_hrtimer_base(flags);
    return rem;
}

ktime_t hrtimer_cb_get_time(const hrtimer *timer) { return __hrtimer_cb_get_time(timer->base->clockid); }

void hrtimer_run_queues()
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases;
    unsigned long flags;
    raw_spin_lock_irqsave(&hrtimer_cpu_base_lock, flags);
    ktime_t now = hrtimer_update_base(cpu_base);
    if (now >= cpu_base->softirq_expires_next) {
        cpu_base->softirq_expires_next = KTIME_MAX;
        cpu_base->softirq_activated = 1;
        raise_timer_softirq(HRTIMER_SOFTIRQ);
    }
    // in_hrtirq tells the callbacks' timer calls that the next event is found below: with no
    // hard base active none runs, and the flag stays as it is (clear).
    if (hrtimer_bases_active(cpu_base, HRTIMER_ACTIVE_HARD)) {
        cpu_base->in_hrtirq = 1;
        hrtimer_run_bases(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
        cpu_base->in_hrtirq = 0;
    }
    // Timers armed from the callbacks: the next event from the queues as they are now.
    cpu_base->deferred_rearm = 0;
    cpu_base->expires_next = hrtimer_update_next_event(cpu_base);
    raw_spin_unlock_irqrestore(&hrtimer_cpu_base_lock, flags);
}

void hrtimer_run_softirq()
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases;
    unsigned long flags;
    raw_spin_lock_irqsave(&hrtimer_cpu_base_lock, flags);
    ktime_t now = hrtimer_update_base(cpu_base);
    __hrtimer_run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_SOFT);
    cpu_base->softirq_activated = 0;
    hrtimer *first;
    __hrtimer_next_event_base(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, &first);
    if (first)
        hrtimer_reprogram(first, false);
    raw_spin_unlock_irqrestore(&hrtimer_cpu_base_lock, flags);
}

void hrtimers_resume_local()
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases;
    unsigned long flags;
    raw_spin_lock_irqsave(&hrtimer_cpu_base_lock, flags);
    hrtimer_update_base(cpu_base);
    cpu_base->expires_next = hrtimer_update_next_event(cpu_base);
    raw_spin_unlock_irqrestore(&hrtimer_cpu_base_lock, flags);
}

int hrtimers_prepare_cpu(unsigned int cpu)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases;
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base *clock_b = &cpu_base->clock_base[i];
        clock_b->cpu_base = cpu_base;
        clock_b->index = i;
        clock_b->clockid = hrtimer_clockid[i];
        seqcount_init(&clock_b->seq);
        clock_b->expires_next = KTIME_MAX;
        clock_b->running = nullptr;
        timerqueue_linked_init_head(&clock_b->active);
    }
    cpu_base->cpu = cpu;
    return 0;
}

int hrtimers_cpu_starting(unsigned int)
{
    hrtimer_cpu_base *cpu_base = &hrtimer_bases;
    cpu_base->active_bases = 0;
    cpu_base->hres_active = 0;
    cpu_base->hang_detected = 0;
    cpu_base->next_timer = nullptr;
    cpu_base->softirq_next_timer = nullptr;
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->softirq_expires_next = KTIME_MAX;
    cpu_base->softirq_activated = 0;
    cpu_base->online = 1;
    return 0;
}

void hrtimers_init()
{
    hrtimers_prepare_cpu(0);
    hrtimers_cpu_starting(0);
    open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

} // namespace vorel

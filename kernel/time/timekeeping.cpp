// The timekeeper: the system's clocks kept from the current clocksource's counter.  Writers
// change a shadow copy under the timekeeper lock and publish it by copying it over the live
// record inside a write section of the sequence count; readers take the live record under the
// count and add the cycles since the last fold.  Two latched copies of each read base serve the
// fast readers, which never wait for a writer.  The tick folds whole tick intervals into the
// stored time and feeds the NTP error back into the multiplier.
#include <asm/clocksource.h>
#include <uapi/vorel/timex.h>
#include <vorel/atomic64.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/clocksource.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/math64.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched_clock.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/timekeeper_internal.h>
#include <vorel/timekeeping.h>
#include <vorel/timerfd.h>
#include <vorel/vdso_datapage.h>

#include "../sched/sched.h"
#include "timekeeping_internal.h"
#include "timekeeping_read.h"
#include "vsyscall_update.h"

namespace vorel {

namespace {

// Publication actions.
constexpr unsigned TK_CLEAR_NTP = 1u << 0;
constexpr unsigned TK_CLOCK_WAS_SET = 1u << 1;

// The advance of the tick, or the one adjtimex runs to apply a new frequency at once.
enum timekeeping_adv_mode { TK_ADV_TICK, TK_ADV_FREQ };

constinit u64 cycles_at_suspend = 0;

// Stands for the counter while suspended (the counter as it was at suspend) and before the
// first clocksource is set up (a multiplier of 0: no time passes).
u64 dummy_clock_read(clocksource *)
{
    if (timekeeping_suspended)
        return cycles_at_suspend;
    return sched_clock();
}

constinit clocksource dummy_clock = {.read = dummy_clock_read};

} // namespace

constinit tk_data tk_core = {
    .timekeeper = {.read_mono = {.clock = &dummy_clock}, .read_raw = {.clock = &dummy_clock}},
    .shadow_timekeeper = {.read_mono = {.clock = &dummy_clock}, .read_raw = {.clock = &dummy_clock}},
};

namespace {


struct tk_read_base_fast {
    seqcount_latch_t seq;
    clock_read_base base[2];
};

constinit tk_read_base_fast tk_fast_mono = {.base = {{.clock = &dummy_clock}, {.clock = &dummy_clock}}};
constinit tk_read_base_fast tk_fast_raw = {.base = {{.clock = &dummy_clock}, {.clock = &dummy_clock}}};

RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

constinit bool persistent_clock_exists = false;
constinit timespec64 timekeeping_suspend_time = {};
constinit timespec64 old_delta = {};
// The persistent clock keeps local time (the first time-zone setting warped the clock).
constinit bool persistent_clock_is_local = false;

// The fast readers' frozen base while suspended.
constinit clock_read_base tkr_dummy = {};

// The time base in line (asm/clocksource.h), any other counter through its read operation.
__always_inline u64 tk_clock_read(const clock_read_base *tkr)
{
    clocksource *clock = READ_ONCE(tkr->clock);
    u64 cycles;
    if (likely(arch_clocksource_read_inline(clock, &cycles)))
        return cycles;
    return clock->read(clock);
}

// (delta x mult + shifted) >> shift from the full product.
u64 mul_u64_u32_add_u64_shr(u64 delta, u32 mult, u64 shifted, u32 shift)
{
    u64 lo = mul_u32_u32(u32(delta), mult);
    u64 hi = mul_u32_u32(u32(delta >> 32), mult);
    u64 sum = lo + shifted;
    bool carry = sum < lo;
    u64 res = sum >> shift;
    if (shift < 32)
        res += hi << (32 - shift);
    else
        res += hi >> (shift - 32);
    if (carry && shift)
        res += 1ull << (64 - shift);
    return res;
}

// A delta beyond max_cycles: the counter went backwards (no time passed), or a long gap.
noinline u64 timekeeping_cycles_to_ns_far(const clock_read_base *tkr, u64 delta)
{
    if (delta & ~(tkr->mask >> 1))
        return tkr->shifted_nsec >> tkr->shift;
    return mul_u64_u32_add_u64_shr(delta, tkr->mult, tkr->shifted_nsec, tkr->shift);
}

// In line in every reader: the usual delta is a plain product.
__always_inline u64 timekeeping_cycles_to_ns(const clock_read_base *tkr, u64 cycles)
{
    u64 delta = tk_cycles_delta(tkr, cycles);
    if (likely(delta <= tkr->clock->max_cycles))
        return tk_near_delta_to_ns(tkr, delta);
    return timekeeping_cycles_to_ns_far(tkr, delta);
}

inline u64 timekeeping_get_ns(const clock_read_base *tkr) { return timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr)); }

// The same for tk_update_offsets_now, which never gives up.
__always_inline bool timekeeping_get_ns_always(const clock_read_base *tkr, u64 *ns)
{
    *ns = timekeeping_get_ns(tkr);
    return true;
}

void tk_normalize_xtime(timekeeper *tk)
{
    while (tk->read_mono.shifted_nsec >= (u64(NSEC_PER_SEC) << tk->read_mono.shift)) {
        tk->read_mono.shifted_nsec -= u64(NSEC_PER_SEC) << tk->read_mono.shift;
        tk->wall_sec++;
    }
    while (tk->read_raw.shifted_nsec >= (u64(NSEC_PER_SEC) << tk->read_raw.shift)) {
        tk->read_raw.shifted_nsec -= u64(NSEC_PER_SEC) << tk->read_raw.shift;
        tk->raw_sec++;
    }
}

timespec64 tk_xtime(const timekeeper *tk)
{
    return {tk->wall_sec, long(tk->read_mono.shifted_nsec >> tk->read_mono.shift)};
}

void tk_set_xtime(timekeeper *tk, const timespec64 *ts)
{
    tk->wall_sec = ts->tv_sec;
    tk->read_mono.shifted_nsec = u64(ts->tv_nsec) << tk->read_mono.shift;
}

void tk_xtime_add(timekeeper *tk, const timespec64 *ts)
{
    tk->wall_sec += ts->tv_sec;
    tk->read_mono.shifted_nsec += u64(ts->tv_nsec) << tk->read_mono.shift;
    tk_normalize_xtime(tk);
}

// The coarse clocks' nanoseconds, from the monotonic base's (or from that figure when the
// caller has it already).
void tk_update_coarse_nsecs(timekeeper *tk, u32 nsec) { tk->coarse_nsec = nsec; }
void tk_update_coarse_nsecs(timekeeper *tk) { tk_update_coarse_nsecs(tk, u32(tk->read_mono.shifted_nsec >> tk->read_mono.shift)); }

void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm)
{
    // offs_real is always the negated wall-to-monotonic offset.
    timespec64 tmp = timespec64_sub({0, 0}, tk->wall_to_mono);
    WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
    tk->wall_to_mono = wtm;
    tmp = timespec64_sub({0, 0}, wtm);
    tk->offs_real = timespec64_to_ktime(tmp);
    tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

void tk_update_sleep_time(timekeeper *tk, ktime_t delta)
{
    tk->offs_boot = ktime_add(tk->offs_boot, delta);
    tk->mono_to_boot = ktime_to_timespec64(tk->offs_boot);
}

void __timekeeping_set_tai_offset(timekeeper *tk, s32 tai_offset)
{
    tk->tai_offset = tai_offset;
    tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

// What the tick derives from the shadow record's constants of an interval: a second in shifted
// nanoseconds (NSEC_PER_SEC << shift) and the NTP error's change at a fold of one interval
// (ntp_tick less the interval's shifted nanoseconds at the NTP scale, modulo 2^64).  Set again
// wherever the shadow's shift, tick length, interval or remainder change.
struct tk_tick_derived {
    u64 nsecps;
    u64 ntp_error_step;
};
// Matches the zeroed shadow record (shift 0, no tick length or interval) until the first set-up.
constinit tk_tick_derived tk_derived = {.nsecps = NSEC_PER_SEC, .ntp_error_step = 0};

void tk_update_derived(const timekeeper *tk)
{
    tk_derived.nsecps = u64(NSEC_PER_SEC) << tk->read_mono.shift;
    tk_derived.ntp_error_step =
        tk->ntp_tick - ((tk->xtime_interval + u64(tk->xtime_remainder)) << tk->ntp_error_shift);
}

void tk_setup_internals(timekeeper *tk, clocksource *clock)
{
    ++tk->cs_was_changed_seq;
    clocksource *old_clock = tk->read_mono.clock;
    // The in-line counter read assumes its clock's mask is that counter's (all ones).
    WARN_ON_ONCE(clock == &clocksource_timebase && clock->mask != ARCH_CLOCKSOURCE_INLINE_MASK);
    tk->read_mono.clock = clock;
    tk->read_mono.mask = clock->mask;
    tk->read_mono.cycle_last = tk_clock_read(&tk->read_mono);
    tk->read_raw.clock = clock;
    tk->read_raw.mask = clock->mask;
    tk->read_raw.cycle_last = tk->read_mono.cycle_last;

    // One NTP interval (a tick) in cycles, rounded to nearest.
    u64 tmp = u64(NSEC_PER_SEC / HZ) << clock->shift;
    u64 ntpinterval = tmp;
    tmp += clock->mult / 2;
    tmp = div_u64(tmp, clock->mult);
    if (tmp == 0)
        tmp = 1;
    u64 interval = tmp;
    tk->cycle_interval = interval;
    tk->xtime_interval = interval * clock->mult;
    tk->xtime_remainder = s64(ntpinterval - tk->xtime_interval);
    tk->raw_interval = interval * clock->mult;

    if (old_clock) {
        int shift_change = int(clock->shift) - int(old_clock->shift);
        if (shift_change < 0) {
            tk->read_mono.shifted_nsec >>= -shift_change;
            tk->read_raw.shifted_nsec >>= -shift_change;
        } else {
            tk->read_mono.shifted_nsec <<= shift_change;
            tk->read_raw.shifted_nsec <<= shift_change;
        }
    }
    tk->read_mono.shift = clock->shift;
    tk->read_raw.shift = clock->shift;
    tk->ntp_error = 0;
    tk->ntp_error_shift = 32 - clock->shift;
    tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
    tk->read_mono.mult = clock->mult;
    tk->read_raw.mult = clock->mult;
    tk->ntp_err_mult = 0;
    tk->skip_second_overflow = 0;
    tk->cs_id = clock->id;
    tk_update_derived(tk);
}

// Copies a record word by word in line: the tick publishes four read bases and the whole
// timekeeper, where memcpy's call and alignment work would cost more than the copy itself.
template <typename T> __always_inline void copy_record(T *dst, const T *src)
{
#if __has_builtin(__builtin_memcpy_inline)
    __builtin_memcpy_inline(dst, src, sizeof(T));
#else
    *dst = *src;
#endif
}

void update_fast_timekeeper(const clock_read_base *tkr, tk_read_base_fast *tkf)
{
    clock_read_base *base = tkf->base;
    write_seqcount_latch_begin(&tkf->seq);
    copy_record(&base[0], tkr);
    write_seqcount_latch(&tkf->seq);
    copy_record(&base[1], tkr);
    write_seqcount_latch_end(&tkf->seq);
}

void tk_update_leap_state(timekeeper *tk)
{
    tk->next_leap_ktime = ntp_get_next_leap();
    if (tk->next_leap_ktime != KTIME_MAX)
        tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

void tk_update_ktime_data(timekeeper *tk)
{
    s64 seconds = tk->wall_sec + tk->wall_to_mono.tv_sec;
    u32 nsec = u32(tk->wall_to_mono.tv_nsec);
    tk->read_mono.base = ns_to_ktime(u64(seconds * NSEC_PER_SEC + nsec));
    nsec += u32(tk->read_mono.shifted_nsec >> tk->read_mono.shift);
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->mono_sec = u32(seconds);
    tk->read_raw.base = ns_to_ktime(u64(tk->raw_sec * NSEC_PER_SEC));
    tk->read_mono.base_real = tk->read_mono.base + tk->offs_real;
}

// Set by every full publication, cleared when the fast bases are frozen for suspend: while set,
// the live record, the fast bases and the vDSO page hold the shadow as last published.
constinit bool tk_published_whole = false;

// tk_update_ktime_data after an advance, with the live record still the one before it: the
// advance keeps wall_to_mono and offs_real, so the base times change only with wall_sec and
// raw_sec, and the shadow still holds them as computed for the live record's seconds.
// nsec_now: the monotonic base's nanoseconds within the second (shifted_nsec >> shift).  rare:
// as for publish_advance; without it the advance carried no second and borrowed none, so both
// bases' seconds are the live record's and the base times need no test.
template <bool rare>
__always_inline void tk_update_ktime_data_advance(timekeeper *tk, const timekeeper *live, u32 nsec_now)
{
    s64 seconds = tk->wall_sec + tk->wall_to_mono.tv_sec;
    u32 nsec = u32(tk->wall_to_mono.tv_nsec);
    if (rare && tk->wall_sec != live->wall_sec) {
        tk->read_mono.base = ns_to_ktime(u64(seconds * NSEC_PER_SEC + nsec));
        tk->read_mono.base_real = tk->read_mono.base + tk->offs_real;
    }
    nsec += nsec_now;
    if (nsec >= NSEC_PER_SEC)
        seconds++;
    tk->mono_sec = u32(seconds);
    if (rare && tk->raw_sec != live->raw_sec)
        tk->read_raw.base = ns_to_ktime(u64(tk->raw_sec * NSEC_PER_SEC));
}

// A publication drops the kept coarse multigrain time (interrupts off): the first reader after
// it computes the value again and keeps it, so that a tick with no file time stamp in it does
// not compute one.
__always_inline void mg_coarse_drop() { WRITE_ONCE(mg_coarse.gen, READ_ONCE(mg_coarse.gen) | 1); }

// Publishes the shadow; the caller holds the lock.
void timekeeping_update_from_shadow(tk_data *tkd, unsigned action)
{
    timekeeper *tk = &tkd->shadow_timekeeper;
    write_seqcount_begin(&tkd->seq);
    if (action & TK_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    tk_update_leap_state(tk);
    tk_update_ktime_data(tk);
    update_vsyscall(tk);
    raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
    update_fast_timekeeper(&tk->read_mono, &tk_fast_mono);
    update_fast_timekeeper(&tk->read_raw, &tk_fast_raw);
    if (action & TK_CLOCK_WAS_SET)
        tk->clock_was_set_seq++;
    copy_record(&tkd->timekeeper, tk);
    write_seqcount_end(&tkd->seq);
    tk_published_whole = true;
    mg_coarse_drop();
}

// The fields of a read base that every advance changes: the fold's.  An advance that carried a
// second or changed the multiplier (rare) also changes the multiplier (the monotonic base's
// NTP feedback) and the publication's base times.
template <bool mono, bool rare> __always_inline void copy_advance_base(clock_read_base *dst, const clock_read_base *src)
{
    dst->cycle_last = src->cycle_last;
    dst->shifted_nsec = src->shifted_nsec;
    if (rare) {
        if (mono)
            dst->mult = src->mult;
        dst->base = src->base;
        if (mono)
            dst->base_real = src->base_real;
    }
}

template <bool mono, bool rare>
__always_inline void update_fast_timekeeper_advance(const clock_read_base *tkr, tk_read_base_fast *tkf)
{
    clock_read_base *base = tkf->base;
    write_seqcount_latch_begin(&tkf->seq);
    copy_advance_base<mono, rare>(&base[0], tkr);
    write_seqcount_latch(&tkf->seq);
    copy_advance_base<mono, rare>(&base[1], tkr);
    write_seqcount_latch_end(&tkf->seq);
}

// Publishes an advance (the tick's or the frequency change's) that applied no leap second; the
// caller holds the lock and has checked that the last publication was a whole one.  Such an
// advance writes only the fields below, and the shadow equals the live record when a writer
// starts: so copying them leaves the live record, the fast bases and the vDSO page exactly as
// the full publication would.  rare: the advance carried a second or went through the NTP
// feedback's changes (multiplier, tick length, a borrowed second); without it only the fold's
// fields, the coarse nanoseconds, the monotonic seconds, the NTP error and the leap time can
// differ from the live record, and only they are copied.  nsecps: a second in shifted
// nanoseconds.
template <bool rare> __always_inline void publish_advance(tk_data *tkd, u32 nsec_now, u64 nsecps)
{
    timekeeper *tk = &tkd->shadow_timekeeper;
    timekeeper *live = &tkd->timekeeper;
    write_seqcount_begin(&tkd->seq);
    tk_update_leap_state(tk);
    tk_update_ktime_data_advance<rare>(tk, live, nsec_now);
    vsyscall_update<false>(tk, rare, nsecps);
    if (READ_ONCE(pvclock_gtod_chain.head)) // an empty chain calls nothing
        raw_notifier_call_chain(&pvclock_gtod_chain, 0, tk);
    // The read bases once into locals: the latches' barriers would make each copy read them again.
    clock_read_base mono, raw;
    if (rare) {
        mono = tk->read_mono;
        raw = tk->read_raw;
    } else {
        mono.cycle_last = tk->read_mono.cycle_last;
        mono.shifted_nsec = tk->read_mono.shifted_nsec;
        raw.cycle_last = tk->read_raw.cycle_last;
        raw.shifted_nsec = tk->read_raw.shifted_nsec;
    }
    update_fast_timekeeper_advance<true, rare>(&mono, &tk_fast_mono);
    update_fast_timekeeper_advance<false, rare>(&raw, &tk_fast_raw);
    copy_advance_base<true, rare>(&live->read_mono, &mono);
    copy_advance_base<false, rare>(&live->read_raw, &raw);
    live->mono_sec = tk->mono_sec;
    live->coarse_nsec = tk->coarse_nsec;
    live->next_leap_ktime = tk->next_leap_ktime;
    live->ntp_error = tk->ntp_error;
    if (rare) {
        live->wall_sec = tk->wall_sec;
        live->raw_sec = tk->raw_sec;
        live->xtime_interval = tk->xtime_interval;
        live->ntp_tick = tk->ntp_tick;
        live->ntp_err_mult = tk->ntp_err_mult;
        live->skip_second_overflow = tk->skip_second_overflow;
    }
    write_seqcount_end(&tkd->seq);
    mg_coarse_drop();
}

noinline void publish_advance_rare(tk_data *tkd, u32 nsec_now, u64 nsecps) { publish_advance<true>(tkd, nsec_now, nsecps); }

__always_inline void timekeeping_publish_advance(tk_data *tkd, u32 nsec_now, bool rare, u64 nsecps)
{
    if (unlikely(!tk_published_whole))
        timekeeping_update_from_shadow(tkd, 0);
    else if (unlikely(rare))
        publish_advance_rare(tkd, nsec_now, nsecps);
    else
        publish_advance<false>(tkd, nsec_now, nsecps);
}

// A writer's change is abandoned: the shadow becomes the live record again.
void timekeeping_restore_shadow(tk_data *tkd)
{
    memcpy(&tkd->shadow_timekeeper, &tkd->timekeeper, sizeof(tkd->timekeeper));
    tk_update_derived(&tkd->shadow_timekeeper);
}

// Folds every cycle since the last fold into both bases.
void timekeeping_forward_now(timekeeper *tk)
{
    u64 cycle_now = tk_clock_read(&tk->read_mono);
    u64 delta = tk_cycles_delta(&tk->read_mono, cycle_now);
    if (delta > tk->read_mono.clock->max_raw_delta)
        delta = 0;
    tk->read_mono.cycle_last = cycle_now;
    tk->read_raw.cycle_last = cycle_now;
    while (delta > 0) {
        u64 max = tk->read_mono.clock->max_cycles;
        u64 incr = delta < max ? delta : max;
        if (!incr)
            break;
        tk->read_mono.shifted_nsec += incr * tk->read_mono.mult;
        tk->read_raw.shifted_nsec += incr * tk->read_raw.mult;
        tk_normalize_xtime(tk);
        delta -= incr;
    }
    tk_update_coarse_nsecs(tk);
}

void timekeeping_check_suspended()
{
    WARN(timekeeping_suspended, "timekeeping: read while suspended\n");
}

inline unsigned tk_read_begin() { return read_seqcount_begin(&tk_core.seq); }
inline bool tk_read_retry(unsigned seq) { return read_seqcount_retry(&tk_core.seq, seq); }

const ktime_t *offset_field(const timekeeper *tk, tk_offsets offs)
{
    switch (offs) {
    case TK_OFFS_REAL:
        return &tk->offs_real;
    case TK_OFFS_BOOT:
        return &tk->offs_boot;
    default:
        return &tk->offs_tai;
    }
}

} // namespace

constinit int timekeeping_suspended = 0;

raw_spinlock_t *timekeeper_lock() { return &tk_core.lock; }

// The readers.

namespace {

// A read base's clock (plus the chosen offset, when offs is not TK_OFFS_MAX) at the counter now,
// or at the last fold for a coarse read.
__always_inline ktime_t tk_read_clock(clock_read_base timekeeper::*rb, tk_offsets offs, bool coarse)
{
    timekeeper *tk = &tk_core.timekeeper;
    const clock_read_base *tkr = &(tk->*rb);
    unsigned seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = tk_read_begin();
        // The counter and its conversion first, the base after: no value but the sequence is
        // kept across the calls they may make.
        nsecs = coarse ? tk->coarse_nsec : timekeeping_get_ns(tkr);
        base = READ_ONCE(tkr->base);
        if (offs != TK_OFFS_MAX)
            base = ktime_add(base, *offset_field(tk, offs));
    } while (tk_read_retry(seq));
    return ktime_add_ns(base, nsecs);
}

// {seconds, the read base's nanoseconds now}, normalised.
void tk_read_ts64(s64 timekeeper::*sec, clock_read_base timekeeper::*rb, timespec64 *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    u64 nsecs;
    do {
        seq = tk_read_begin();
        ts->tv_sec = tk->*sec;
        nsecs = timekeeping_get_ns(&(tk->*rb));
    } while (tk_read_retry(seq));
    ts->tv_nsec = 0;
    timespec64_add_ns(ts, nsecs);
}

} // namespace

noinline ktime_t ktime_get_slow()
{
    timekeeping_check_suspended();
    return tk_read_clock(&timekeeper::read_mono, TK_OFFS_MAX, false);
}

// The usual read without a call (timekeeping_read.h); a suspended timekeeper, another counter
// or a long gap take the out-of-line reader.
ktime_t ktime_get() { return ktime_get_inline(); }

ktime_t ktime_get_with_offset(tk_offsets offs)
{
    timekeeping_check_suspended();
    return tk_read_clock(&timekeeper::read_mono, offs, false);
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
    timekeeping_check_suspended();
    return tk_read_clock(&timekeeper::read_mono, offs, true);
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs)
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    ktime_t tconv;
    do {
        seq = tk_read_begin();
        tconv = ktime_add(tmono, *offset_field(tk, offs));
    } while (tk_read_retry(seq));
    return tconv;
}

ktime_t ktime_get_raw() { return tk_read_clock(&timekeeper::read_raw, TK_OFFS_MAX, false); }

void ktime_get_real_ts64(timespec64 *ts)
{
    timekeeping_check_suspended();
    tk_read_ts64(&timekeeper::wall_sec, &timekeeper::read_mono, ts);
}
EXPORT_SYMBOL(ktime_get_real_ts64);

void ktime_get_ts64(timespec64 *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    timekeeping_check_suspended();
    unsigned seq;
    timespec64 tomono;
    u64 nsec;
    do {
        seq = tk_read_begin();
        ts->tv_sec = tk->wall_sec;
        nsec = timekeeping_get_ns(&tk->read_mono);
        tomono = tk->wall_to_mono;
    } while (tk_read_retry(seq));
    ts->tv_sec += tomono.tv_sec;
    ts->tv_nsec = 0;
    timespec64_add_ns(ts, nsec + u64(tomono.tv_nsec));
}

void ktime_get_raw_ts64(timespec64 *ts) { tk_read_ts64(&timekeeper::raw_sec, &timekeeper::read_raw, ts); }

void ktime_get_coarse_real_ts64(timespec64 *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    do {
        seq = tk_read_begin();
        *ts = {tk->wall_sec, long(tk->coarse_nsec)};
    } while (tk_read_retry(seq));
}

void ktime_get_coarse_ts64(timespec64 *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    timespec64 now, mono;
    do {
        seq = tk_read_begin();
        now = {tk->wall_sec, long(tk->coarse_nsec)};
        mono = tk->wall_to_mono;
    } while (tk_read_retry(seq));
    set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, s64(now.tv_nsec) + mono.tv_nsec);
}

time64_t ktime_get_seconds()
{
    timekeeping_check_suspended();
    return READ_ONCE(tk_core.timekeeper.mono_sec);
}

time64_t ktime_get_real_seconds()
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    time64_t seconds;
    do {
        seq = tk_read_begin();
        seconds = tk->wall_sec;
    } while (tk_read_retry(seq));
    return seconds;
}

time64_t __ktime_get_real_seconds() { return READ_ONCE(tk_core.timekeeper.wall_sec); }

time64_t ktime_get_ntp_seconds() { return tk_core.timekeeper.wall_sec; }

unsigned ktime_get_resolution_ns()
{
    timekeeper *tk = &tk_core.timekeeper;
    timekeeping_check_suspended();
    unsigned seq, nsecs;
    do {
        seq = tk_read_begin();
        nsecs = tk->read_mono.shift < 32 ? tk->read_mono.mult >> tk->read_mono.shift : 0;
    } while (tk_read_retry(seq));
    return nsecs;
}

void getboottime64(timespec64 *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    *ts = ktime_to_timespec64(ktime_sub(tk->offs_real, tk->offs_boot));
}

void ktime_get_clock_ts64(int clock_id, timespec64 *ts)
{
    *ts = {-1, 0};
    switch (clock_id) {
    case CLOCK_REALTIME:
        ktime_get_real_ts64(ts);
        return;
    case CLOCK_MONOTONIC:
        ktime_get_ts64(ts);
        return;
    case CLOCK_MONOTONIC_RAW:
        ktime_get_raw_ts64(ts);
        return;
    default:
        if (clock_id >= CLOCK_AUX && clock_id < CLOCK_AUX + MAX_AUX_CLOCKS)
            return;
        WARN_ON_ONCE(1);
    }
}

namespace {

u64 fast_read(tk_read_base_fast *tkf, bool real)
{
    unsigned seq;
    u64 now;
    do {
        seq = read_seqcount_latch(&tkf->seq);
        const clock_read_base *tkr = tkf->base + (seq & 1);
        now = u64(real ? tkr->base_real : tkr->base) + timekeeping_get_ns(tkr);
    } while (read_seqcount_latch_retry(&tkf->seq, seq));
    return now;
}

} // namespace

u64 ktime_get_mono_fast_ns() { return fast_read(&tk_fast_mono, false); }
u64 ktime_get_raw_fast_ns() { return fast_read(&tk_fast_raw, false); }
u64 ktime_get_real_fast_ns() { return fast_read(&tk_fast_mono, true); }
u64 ktime_get_boot_fast_ns() { return ktime_get_mono_fast_ns() + u64(READ_ONCE(tk_core.timekeeper.offs_boot)); }
u64 ktime_get_tai_fast_ns() { return ktime_get_mono_fast_ns() + u64(READ_ONCE(tk_core.timekeeper.offs_tai)); }

void ktime_get_snapshot(system_time_snapshot *systime_snapshot)
{
    timekeeper *tk = &tk_core.timekeeper;
    WARN_ON_ONCE(timekeeping_suspended);
    unsigned seq;
    ktime_t base_raw, base_real, base_boot;
    u64 nsec_raw, nsec_real, now;
    do {
        seq = tk_read_begin();
        now = tk_clock_read(&tk->read_mono);
        systime_snapshot->cs_id = tk->cs_id;
        systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
        systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
        base_real = ktime_add(tk->read_mono.base, tk->offs_real);
        base_boot = ktime_add(tk->read_mono.base, tk->offs_boot);
        base_raw = tk->read_raw.base;
        nsec_real = timekeeping_cycles_to_ns(&tk->read_mono, now);
        nsec_raw = timekeeping_cycles_to_ns(&tk->read_raw, now);
    } while (tk_read_retry(seq));
    systime_snapshot->cycles = now;
    systime_snapshot->real = ktime_add_ns(base_real, nsec_real);
    systime_snapshot->boot = ktime_add_ns(base_boot, nsec_real);
    systime_snapshot->raw = ktime_add_ns(base_raw, nsec_raw);
}

noinline ktime_t ktime_get_update_offsets_now_slow(unsigned *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                                   ktime_t *offs_tai)
{
    ktime_t now;
    tk_update_offsets_now<timekeeping_get_ns_always>(cwsseq, offs_real, offs_boot, offs_tai, &now);
    return now;
}

// The tick's read without a call (timekeeping_read.h); another counter or a long gap take the
// out-of-line reader.
ktime_t ktime_get_update_offsets_now(unsigned *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
    return ktime_get_update_offsets_now_inline(cwsseq, offs_real, offs_boot, offs_tai);
}

// Multigrain file timestamps: a fine-grained time handed out raises the floor, and no later
// timestamp (fine or coarse) goes below it.
constinit atomic64_t mg_floor = ATOMIC64_INIT(0);
// None kept until the timekeeper's first publication.
constinit mg_coarse_cache mg_coarse = {1, {0, 0}};

void ktime_get_real_ts64_mg(timespec64 *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    s64 floor = atomic64_read(&mg_floor);
    unsigned seq;
    ktime_t mono, offset;
    u64 nsecs;
    do {
        seq = tk_read_begin();
        ts->tv_sec = tk->wall_sec;
        mono = tk->read_mono.base;
        nsecs = timekeeping_get_ns(&tk->read_mono);
        offset = tk->offs_real;
    } while (tk_read_retry(seq));
    mono = ktime_add_ns(mono, nsecs);
    // No task reads the kept coarse time between the rise and its drop; a value kept in
    // between (by a reader in an interrupt) is computed from the new floor, and the drop only
    // costs a computation more.
    preempt_disable();
    s64 prev = atomic64_cmpxchg(&mg_floor, floor, mono);
    if (prev == floor)
        WRITE_ONCE(mg_coarse.gen, READ_ONCE(mg_coarse.gen) | 1);
    preempt_enable();
    if (prev == floor) {
        ts->tv_nsec = 0;
        timespec64_add_ns(ts, nsecs);
    } else {
        // Another caller raised the floor meanwhile: its time is the later one.
        *ts = ktime_to_timespec64(ktime_add(prev, offset));
    }
}

void ktime_get_coarse_real_ts64_mg(timespec64 *ts) { ktime_get_coarse_real_ts64_mg_inline(ts); }

// No value was kept: it is computed, and kept with a new even generation.  Interrupts are off
// from the generation's read to the keeping, so no publication or rise of the floor comes
// between; a value an interrupt kept just before that read is this one (no input changes
// without a drop) and stays as it is.
void ktime_get_coarse_real_ts64_mg_slow(timespec64 *ts)
{
    unsigned long flags = arch_local_irq_save();
    unsigned int gen = READ_ONCE(mg_coarse.gen);
    ktime_get_coarse_real_ts64_mg_compute(ts);
    if (gen & 1) {
        mg_coarse.ts = *ts;
        barrier();
        WRITE_ONCE(mg_coarse.gen, gen + 1);
    }
    arch_local_irq_restore(flags);
}

// Cross timestamps.

namespace {

// *base x mult / div, or -EOVERFLOW when a partial product leaves 64 bits.
int scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
    u64 tmp = div64_u64(*base, div);
    u64 rem = *base - tmp * div;
    if ((tmp && mult > ~0ull / tmp) || (rem && mult > ~0ull / rem))
        return -EOVERFLOW;
    tmp *= mult;
    rem = div64_u64(rem * mult, div);
    *base = tmp + rem;
    return 0;
}

// ts holds the times at cycle_last; they move back to the device's count along the history.
int adjust_historical_crosststamp(const system_time_snapshot *history, u64 partial_history_cycles,
                                  u64 total_history_cycles, bool discontinuity, system_device_crosststamp *ts)
{
    timekeeper *tk = &tk_core.timekeeper;
    if (total_history_cycles == 0 || partial_history_cycles == 0)
        return 0;
    bool interp_forward = partial_history_cycles > total_history_cycles / 2;
    u64 cycles = interp_forward ? total_history_cycles - partial_history_cycles : partial_history_cycles;
    u64 corr_raw = u64(ktime_sub(ts->sys_monoraw, history->raw));
    int ret = scale64_check_overflow(cycles, total_history_cycles, &corr_raw);
    if (ret)
        return ret;
    u64 corr_real;
    if (discontinuity) {
        // The wall clock was set meanwhile: scale the raw correction by the rates instead.
        corr_real = mul_u64_u64_div_u64(corr_raw, tk->read_mono.mult, tk->read_raw.mult);
    } else {
        corr_real = u64(ktime_sub(ts->sys_realtime, history->real));
        ret = scale64_check_overflow(cycles, total_history_cycles, &corr_real);
        if (ret)
            return ret;
    }
    if (interp_forward) {
        ts->sys_monoraw = ktime_add_ns(history->raw, corr_raw);
        ts->sys_realtime = ktime_add_ns(history->real, corr_real);
    } else {
        ts->sys_monoraw = ktime_sub_ns(ts->sys_monoraw, corr_raw);
        ts->sys_realtime = ktime_sub_ns(ts->sys_realtime, corr_real);
    }
    return 0;
}

bool timestamp_in_interval(u64 start, u64 end, u64 ts)
{
    if (ts >= start && ts <= end)
        return true;
    if (start > end && (ts >= start || ts <= end))
        return true;
    return false;
}

// The device's counter value as the current clocksource's cycles.
bool convert_base_to_cs(system_counterval_t *scv)
{
    clocksource *cs = tk_core.timekeeper.read_mono.clock;
    if (scv->cs_id == CSID_GENERIC)
        return false;
    if (scv->cs_id == tk_core.timekeeper.cs_id)
        return true;
    clocksource_base *base = cs->base;
    if (!base || base->id != scv->cs_id)
        return false;
    u32 num, den;
    if (scv->use_nsecs) {
        num = cs->freq_khz;
        den = 1000000;
    } else {
        num = base->numerator;
        den = base->denominator;
    }
    if (!num || !den)
        return false;
    scv->cycles = mul_u64_u64_div_u64(scv->cycles, num, den) + base->offset;
    scv->cs_id = tk_core.timekeeper.cs_id;
    return true;
}

} // namespace

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time, system_counterval_t *system_counterval,
                                                     void *ctx),
                                  void *ctx, system_time_snapshot *history, system_device_crosststamp *xtstamp)
{
    timekeeper *tk = &tk_core.timekeeper;
    system_counterval_t system_counterval;
    u64 cycles, now, interval_start;
    unsigned clock_was_set_seq = 0;
    u8 cs_was_changed_seq = 0;
    bool do_interp;
    ktime_t base_real, base_raw;
    u64 nsec_real, nsec_raw;
    unsigned seq;
    do {
        seq = tk_read_begin();
        int ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
        if (ret)
            return ret;
        if (!convert_base_to_cs(&system_counterval))
            return -ENODEV;
        cycles = system_counterval.cycles;
        // A count before the last fold is interpolated over the caller's history.
        now = tk_clock_read(&tk->read_mono);
        interval_start = tk->read_mono.cycle_last;
        if (!timestamp_in_interval(interval_start, now, cycles)) {
            clock_was_set_seq = tk->clock_was_set_seq;
            cs_was_changed_seq = tk->cs_was_changed_seq;
            cycles = interval_start;
            do_interp = true;
        } else {
            do_interp = false;
        }
        base_real = ktime_add(tk->read_mono.base, tk->offs_real);
        base_raw = tk->read_raw.base;
        nsec_real = timekeeping_cycles_to_ns(&tk->read_mono, cycles);
        nsec_raw = timekeeping_cycles_to_ns(&tk->read_raw, cycles);
    } while (tk_read_retry(seq));
    xtstamp->sys_realtime = ktime_add_ns(base_real, nsec_real);
    xtstamp->sys_monoraw = ktime_add_ns(base_raw, nsec_raw);
    if (do_interp) {
        if (!history || !timestamp_in_interval(history->cycles, interval_start, system_counterval.cycles) ||
            history->cs_was_changed_seq != cs_was_changed_seq)
            return -EINVAL;
        u64 partial_history_cycles = interval_start - system_counterval.cycles;
        u64 total_history_cycles = interval_start - history->cycles;
        bool discontinuity = history->clock_was_set_seq != clock_was_set_seq;
        return adjust_historical_crosststamp(history, partial_history_cycles, total_history_cycles, discontinuity,
                                             xtstamp);
    }
    return 0;
}

u64 random_get_entropy_fallback()
{
    clock_read_base *tkr = &tk_core.timekeeper.read_mono;
    if (unlikely(timekeeping_suspended || !tkr->clock))
        return 0;
    return tk_clock_read(tkr);
}

u64 timekeeping_max_deferment()
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    u64 ret;
    do {
        seq = tk_read_begin();
        ret = tk->read_mono.clock->max_idle_ns;
    } while (tk_read_retry(seq));
    return ret;
}

int timekeeping_valid_for_hres()
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    int ret;
    do {
        seq = tk_read_begin();
        ret = (tk->read_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES) ? 1 : 0;
    } while (tk_read_retry(seq));
    return ret;
}

// The writers.

int do_settimeofday64(const timespec64 *ts)
{
    if (!timespec64_valid_settod(ts))
        return -EINVAL;
    timekeeper *tk = &tk_core.shadow_timekeeper;
    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    timekeeping_forward_now(tk);
    timespec64 xt = tk_xtime(tk);
    timespec64 ts_delta = timespec64_sub(*ts, xt);
    if (timespec64_compare(&tk->wall_to_mono, &ts_delta) > 0) {
        timekeeping_restore_shadow(&tk_core);
        raw_spin_unlock_irqrestore(&tk_core.lock, flags);
        return -EINVAL;
    }
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts_delta));
    tk_set_xtime(tk, ts);
    tk_update_coarse_nsecs(tk);
    timekeeping_update_from_shadow(&tk_core, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    clock_was_set(CLOCK_SET_WALL);
    add_device_randomness(ts, sizeof(*ts));
    return 0;
}

namespace {

// Adds ts to the wall time; the caller holds the lock.
int __timekeeping_inject_offset(const timespec64 *ts)
{
    timekeeper *tk = &tk_core.shadow_timekeeper;
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    timekeeping_forward_now(tk);
    timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
    if (timespec64_compare(&tk->wall_to_mono, ts) > 0 || !timespec64_valid_settod(&tmp)) {
        timekeeping_restore_shadow(&tk_core);
        return -EINVAL;
    }
    tk_xtime_add(tk, ts);
    tk_update_coarse_nsecs(tk);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *ts));
    timekeeping_update_from_shadow(&tk_core, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
    return 0;
}

int timekeeping_inject_offset(const timespec64 *ts)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    int ret = __timekeeping_inject_offset(ts);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    if (!ret)
        clock_was_set(CLOCK_SET_WALL);
    return ret;
}

} // namespace

void timekeeping_warp_clock()
{
    if (sys_tz.tz_minuteswest != 0) {
        persistent_clock_is_local = true;
        timespec64 adjust = {s64(sys_tz.tz_minuteswest) * 60, 0};
        timekeeping_inject_offset(&adjust);
    }
}

bool timekeeping_rtc_is_local() { return persistent_clock_is_local; }

int timekeeping_notify(clocksource *cs)
{
    timekeeper *tk = &tk_core.shadow_timekeeper;
    if (tk->read_mono.clock == cs)
        return 0;
    unsigned long irqflags = arch_local_irq_save();
    // The owner is pinned while the clocksource is in use; modules are part of the image here.
    if (!cs->enable || !cs->enable(cs)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&tk_core.lock, flags);
        timekeeping_forward_now(tk);
        clocksource *old = tk->read_mono.clock;
        tk_setup_internals(tk, cs);
        timekeeping_update_from_shadow(&tk_core, TK_CLEAR_NTP | TK_CLOCK_WAS_SET);
        raw_spin_unlock_irqrestore(&tk_core.lock, flags);
        if (old && old->disable)
            old->disable(old);
    }
    arch_local_irq_restore(irqflags);
    return tk_core.timekeeper.read_mono.clock == cs ? 0 : -1;
}

// The tick.

// The caller holds the jiffies lock inside a write section of the jiffies sequence count.
void do_timer(unsigned long ticks) { do_timer_inline(ticks); }

namespace {

// Carries whole seconds and runs the NTP second handler at each; TK_CLOCK_WAS_SET when a leap
// second was applied.  Most folds carry none: the callers test for one in line.
noinline unsigned accumulate_nsecs_to_secs_slow(timekeeper *tk, u64 nsecps)
{
    unsigned action = 0;
    while (tk->read_mono.shifted_nsec >= nsecps) {
        tk->read_mono.shifted_nsec -= nsecps;
        tk->wall_sec++;
        if (unlikely(tk->skip_second_overflow)) {
            tk->skip_second_overflow = 0;
            continue;
        }
        int leap = second_overflow(tk->wall_sec);
        if (unlikely(leap)) {
            tk->wall_sec += leap;
            timespec64 ts = {s64(leap), 0};
            tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts));
            __timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
            action = TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

// nsecps: a second in shifted nanoseconds (both bases have the clocksource's shift).  *rare is
// set when a second was carried.
__always_inline u64 logarithmic_accumulation(timekeeper *tk, u64 offset, u32 shift, unsigned *clock_set, u64 nsecps,
                                             bool *rare)
{
    u64 interval = tk->cycle_interval << shift;
    if (offset < interval)
        return offset;
    offset -= interval;
    tk->read_mono.cycle_last += interval;
    tk->read_raw.cycle_last += interval;
    tk->read_mono.shifted_nsec += tk->xtime_interval << shift;
    if (unlikely(tk->read_mono.shifted_nsec >= nsecps)) {
        *rare = true;
        *clock_set |= accumulate_nsecs_to_secs_slow(tk, nsecps);
    }

    tk->read_raw.shifted_nsec += tk->raw_interval << shift;
    while (unlikely(tk->read_raw.shifted_nsec >= nsecps)) {
        *rare = true;
        tk->read_raw.shifted_nsec -= nsecps;
        tk->raw_sec++;
    }
    if (shift == 0) {
        tk->ntp_error = s64(u64(tk->ntp_error) + tk_derived.ntp_error_step);
    } else {
        tk->ntp_error += s64(tk->ntp_tick << shift);
        tk->ntp_error -= s64((tk->xtime_interval + u64(tk->xtime_remainder)) << (tk->ntp_error_shift + shift));
    }
    return offset;
}

noinline void timekeeping_apply_adjustment(timekeeper *tk, s64 offset, s32 mult_adj)
{
    s64 interval = s64(tk->cycle_interval);
    if (mult_adj == -1) {
        interval = -interval;
        offset = -offset;
    } else if (mult_adj != 1) {
        interval *= mult_adj;
        offset *= mult_adj;
    }
    if (mult_adj > 0 && tk->read_mono.mult + u32(mult_adj) < u32(mult_adj)) {
        WARN_ON_ONCE(1);
        return;
    }
    tk->read_mono.mult += u32(mult_adj);
    tk->xtime_interval += u64(interval);
    tk->read_mono.shifted_nsec -= u64(offset);
    tk_update_derived(tk);

    // The multiplier changed: warn once when it is more than 11% from the clocksource's (an
    // unchanged multiplier was checked when it was set).
    clocksource *cs = tk->read_mono.clock;
    if (cs->maxadj) {
        s64 diff = s64(tk->read_mono.mult) - s64(cs->mult);
        if (diff < 0)
            diff = -diff;
        if (diff > s64(cs->maxadj))
            printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name,
                        long(tk->read_mono.mult), long(cs->mult + cs->maxadj));
    }
}

// Whether it changed more than the NTP error's sign (the tick length, the multiplier, a borrowed
// second): the publication then copies those fields too.
__always_inline bool timekeeping_adjust(timekeeper *tk, s64 offset)
{
    u32 mult;
    bool rare = false;
    if (likely(tk->ntp_tick == ntp_tick_length())) {
        mult = tk->read_mono.mult - tk->ntp_err_mult;
    } else {
        rare = true;
        tk->ntp_tick = ntp_tick_length();
        tk_update_derived(tk);
        mult = u32(div64_u64((tk->ntp_tick >> tk->ntp_error_shift) - u64(tk->xtime_remainder), tk->cycle_interval));
    }
    tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
    mult += tk->ntp_err_mult;
    if (unlikely(mult != tk->read_mono.mult)) {
        rare = true;
        timekeeping_apply_adjustment(tk, offset, s32(mult - tk->read_mono.mult));
    }
    // A negative correction borrowed a second: the next boundary is not a new second.
    if (unlikely(s64(tk->read_mono.shifted_nsec) < 0)) {
        rare = true;
        tk->read_mono.shifted_nsec += u64(NSEC_PER_SEC) << tk->read_mono.shift;
        tk->wall_sec--;
        tk->skip_second_overflow = 1;
    }
    return rare;
}

// The caller holds the lock.  Whether the clock was set (a leap second applied).  In line in
// the tick's update_wall_time; adjtimex's frequency change calls it through
// __timekeeping_advance.
__always_inline bool timekeeping_advance(timekeeping_adv_mode mode)
{
    timekeeper *tk = &tk_core.shadow_timekeeper;
    if (unlikely(timekeeping_suspended))
        return false;
    clocksource *clock = READ_ONCE(tk->read_mono.clock);
    u64 cycles, offset;
    if (likely(arch_clocksource_read_inline(clock, &cycles)))
        offset = tk_inline_cycles_delta(&tk->read_mono, cycles);
    else
        offset = tk_cycles_delta(&tk->read_mono, clock->read(clock));
    if (unlikely(offset > clock->max_raw_delta))
        offset = 0;
    // The shadow is the live record when a writer starts: its interval is the live one.
    u64 interval = tk->cycle_interval;
    if (offset < interval && mode == TK_ADV_TICK)
        return false;
    u64 orig_offset = offset;
    unsigned clock_set = 0;
    bool rare = false;
    u64 nsecps = tk_derived.nsecps;
    // The usual tick: one to two intervals since the last fold.  The bit lengths of offset and
    // interval then differ by at most one, so the folding below would fold one interval at
    // shift 0 and nothing at shift 1 (while the NTP tick length leaves a shift of 0 at all).
    if (likely((mode == TK_ADV_TICK || offset >= interval) && offset - interval < interval &&
               !(ntp_tick_length() >> 63))) {
        offset = logarithmic_accumulation(tk, offset, 0, &clock_set, nsecps, &rare);
    } else {
        rare = true;
        int shift = fls64(offset) - fls64(interval);
        if (shift < 0)
            shift = 0;
        int maxshift = 63 - fls64(ntp_tick_length());
        shift = min(shift, maxshift);
        while (offset >= tk->cycle_interval && shift >= 0) {
            offset = logarithmic_accumulation(tk, offset, u32(shift), &clock_set, nsecps, &rare);
            if (offset < tk->cycle_interval << shift)
                shift--;
        }
    }
    rare |= timekeeping_adjust(tk, s64(offset));
    if (unlikely(tk->read_mono.shifted_nsec >= nsecps)) {
        rare = true;
        clock_set |= accumulate_nsecs_to_secs_slow(tk, nsecps);
    }
    u32 nsec_now = u32(tk->read_mono.shifted_nsec >> tk->read_mono.shift);
    if (orig_offset != offset)
        tk_update_coarse_nsecs(tk, nsec_now);
    if (likely(!clock_set))
        timekeeping_publish_advance(&tk_core, nsec_now, rare, nsecps);
    else
        timekeeping_update_from_shadow(&tk_core, clock_set);
    return clock_set != 0;
}

noinline bool __timekeeping_advance(timekeeping_adv_mode mode) { return timekeeping_advance(mode); }

} // namespace

void update_wall_time()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    bool clock_set = timekeeping_advance(TK_ADV_TICK);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    if (clock_set)
        clock_was_set_delayed();
}

// Clock-change callbacks.

int pvclock_gtod_register_notifier(notifier_block *nb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    // The new callback learns the current state at once.
    raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core.timekeeper);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block *nb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    return ret;
}

// Start-up.

void timekeeping_init()
{
    timespec64 wall_time, boot_offset;
    read_persistent_clock64(&wall_time);
    boot_offset = ns_to_timespec64(s64(sched_clock()));
    if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
        persistent_clock_exists = true;
    } else if (timespec64_to_ns(&wall_time) != 0) {
        printk(KERN_WARNING "Persistent clock returned invalid value");
        wall_time = {0, 0};
    }
    if (timespec64_compare(&wall_time, &boot_offset) < 0)
        boot_offset = {0, 0};
    timespec64 wall_to_mono = timespec64_sub(boot_offset, wall_time);

    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    seqcount_init(&tk_core.seq);
    timekeeper *tk = &tk_core.shadow_timekeeper;
    memset(tk, 0, sizeof(*tk));
    tk->id = 0;
    tk->clock_valid = true;
    ntp_init();
    clocksource *clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);
    tk_set_xtime(tk, &wall_time);
    tk->raw_sec = 0;
    tk_set_wall_to_mono(tk, wall_to_mono);
    timekeeping_update_from_shadow(&tk_core, TK_CLOCK_WAS_SET);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
}

// Suspend and resume.

namespace {

void __timekeeping_inject_sleeptime(timekeeper *tk, const timespec64 *delta)
{
    if (!timespec64_valid_strict(delta)) {
        printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk_xtime_add(tk, delta);
    tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *delta));
    tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
}

// Freezes the fast readers at the time of suspend.
void halt_fast_timekeeper(const timekeeper *tk)
{
    const clock_read_base *tkr = &tk->read_mono;
    memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
    cycles_at_suspend = tk_clock_read(tkr);
    tkr_dummy.clock = &dummy_clock;
    tkr_dummy.base_real = tkr->base + tk->offs_real;
    update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);
    tk_published_whole = false;
    tkr = &tk->read_raw;
    memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
    tkr_dummy.clock = &dummy_clock;
    update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

} // namespace

int timekeeping_suspend()
{
    timekeeper *tk = &tk_core.shadow_timekeeper;
    read_persistent_clock64(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exists = true;

    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    timekeeping_forward_now(tk);
    timekeeping_suspended = 1;
    clocksource *curr_clock = tk->read_mono.clock;
    u64 cycle_now = tk->read_mono.cycle_last;
    clocksource_start_suspend_timing(curr_clock, cycle_now);
    if (persistent_clock_exists) {
        timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
        timespec64 delta_delta = timespec64_sub(delta, old_delta);
        if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
            old_delta = delta;
        else
            timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
    }
    timekeeping_update_from_shadow(&tk_core, 0);
    halt_fast_timekeeper(tk);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    clocksource_suspend();
    return 0;
}

void timekeeping_resume()
{
    timekeeper *tk = &tk_core.shadow_timekeeper;
    clocksource *clock = tk->read_mono.clock;
    timespec64 ts_new, ts_delta;
    read_persistent_clock64(&ts_new);
    clocksource_resume();

    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    u64 cycle_now = tk_clock_read(&tk->read_mono);
    u64 nsec = clocksource_stop_suspend_timing(clock, cycle_now);
    bool inject_sleeptime = false;
    if (nsec > 0) {
        ts_delta = ns_to_timespec64(s64(nsec));
        inject_sleeptime = true;
    } else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
        ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
        inject_sleeptime = true;
    }
    if (inject_sleeptime)
        __timekeeping_inject_sleeptime(tk, &ts_delta);
    tk->read_mono.cycle_last = cycle_now;
    tk->read_raw.cycle_last = cycle_now;
    tk->ntp_error = 0;
    timekeeping_suspended = 0;
    timekeeping_update_from_shadow(&tk_core, TK_CLOCK_WAS_SET);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    // Interrupts may still be off here: the timerfds' check of the clock runs from a worker.
    timerfd_resume();
}

// The NTP entry.

int do_adjtimex(::__kernel_timex *txc)
{
    int ret = timex_validate(txc);
    if (ret)
        return ret;
    add_device_randomness(txc, sizeof(*txc));
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    add_device_randomness(&ts, sizeof(ts));

    timekeeper *tk = &tk_core.shadow_timekeeper;
    timespec64 delta = {};
    bool clock_set = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&tk_core.lock, flags);
    if (!tk->clock_valid) {
        raw_spin_unlock_irqrestore(&tk_core.lock, flags);
        return -ENODEV;
    }
    if (txc->modes & ADJ_SETOFFSET) {
        delta.tv_sec = txc->time.tv_sec;
        delta.tv_nsec = long(txc->time.tv_usec);
        if (!(txc->modes & ADJ_NANO))
            delta.tv_nsec *= 1000;
        // A negative step is whole seconds back plus non-negative nanoseconds.
        ret = __timekeeping_inject_offset(&delta);
        if (ret) {
            raw_spin_unlock_irqrestore(&tk_core.lock, flags);
            return ret;
        }
        clock_set = true;
    }
    s32 orig_tai = tk->tai_offset, tai = orig_tai;
    ret = ntp_adjtimex(txc, &ts, &tai);
    if (tai != orig_tai) {
        __timekeeping_set_tai_offset(tk, tai);
        timekeeping_update_from_shadow(&tk_core, TK_CLOCK_WAS_SET);
        clock_set = true;
    } else {
        // Only the leap state may have changed.
        write_seqcount_begin(&tk_core.seq);
        tk_update_leap_state(tk);
        tk_core.timekeeper.next_leap_ktime = tk->next_leap_ktime;
        write_seqcount_end(&tk_core.seq);
    }
    if (txc->modes & (ADJ_FREQUENCY | ADJ_TICK))
        clock_set |= __timekeeping_advance(TK_ADV_FREQ);
    raw_spin_unlock_irqrestore(&tk_core.lock, flags);
    if (clock_set)
        clock_was_set(CLOCK_SET_WALL);
    return ret;
}

} // namespace vorel

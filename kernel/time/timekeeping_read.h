// The tick's clock reads in line at their callers (the clock-event programming and the
// high-resolution timers' base update) and in the timekeeper's own readers: the live record
// under its sequence count, the counter read without a call when it is the one the platform
// reads in line (asm/clocksource.h).  Each gives up (false, nothing written) when the counter is
// another or the delta needs more than the plain product; the caller then takes the
// out-of-line reader, which gives the same result the long way.  So the callers keep no value
// across a call for the read.
#pragma once

#include <asm/clocksource.h>
#include <vorel/clocksource.h>
#include <vorel/compiler.h>
#include <vorel/ktime.h>
#include <vorel/seqlock.h>
#include <vorel/time64.h>
#include <vorel/timekeeper_internal.h>
#include <vorel/timekeeping.h>

namespace vorel {

// The counter's cycles since the read base's last fold.
__always_inline u64 tk_cycles_delta(const clock_read_base *tkr, u64 cycles)
{
    return (cycles - tkr->cycle_last) & tkr->mask;
}

// The read base's nanoseconds after a near delta (at most the clocksource's max_cycles, so that
// the 64-bit product cannot overflow): (delta x mult + shifted_nsec) >> shift.
__always_inline u64 tk_near_delta_to_ns(const clock_read_base *tkr, u64 delta)
{
    return (delta * tkr->mult + tkr->shifted_nsec) >> tkr->shift;
}

// The cycles since the last fold of a read base over the counter read in line (the base's mask
// is that counter's, ARCH_CLOCKSOURCE_INLINE_MASK).
__always_inline u64 tk_inline_cycles_delta(const clock_read_base *tkr, u64 cycles)
{
    return (cycles - tkr->cycle_last) & ARCH_CLOCKSOURCE_INLINE_MASK;
}

// A read base's nanoseconds now, the counter read in line.
__always_inline bool timekeeping_get_ns_inline(const clock_read_base *tkr, u64 *ns)
{
    const clocksource *clock = READ_ONCE(tkr->clock);
    u64 cycles;
    if (unlikely(!arch_clocksource_read_inline(clock, &cycles)))
        return false;
    u64 delta = tk_inline_cycles_delta(tkr, cycles);
    if (unlikely(delta > clock->max_cycles))
        return false;
    *ns = tk_near_delta_to_ns(tkr, delta);
    return true;
}

// ktime_get's out-of-line reader (with its warning while suspended).
ktime_t ktime_get_slow();

// ktime_get in line; a suspended timekeeper takes the out-of-line reader for its warning.
__always_inline ktime_t ktime_get_inline()
{
    if (unlikely(READ_ONCE(timekeeping_suspended)))
        return ktime_get_slow();
    const clock_read_base *tkr = &tk_core.timekeeper.read_mono;
    unsigned seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        if (unlikely(!timekeeping_get_ns_inline(tkr, &nsecs)))
            return ktime_get_slow();
        base = READ_ONCE(tkr->base);
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, nsecs);
}

// ktime_get_update_offsets_now's out-of-line reader.
ktime_t ktime_get_update_offsets_now_slow(unsigned *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);

// ktime_get_update_offsets_now's body, the nanoseconds read by get_ns (false to give up, before
// anything is written): timekeeping_get_ns_inline, or timekeeping.cpp's out-of-line read.
template <bool (*get_ns)(const clock_read_base *, u64 *)>
__always_inline bool tk_update_offsets_now(unsigned *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai,
                                           ktime_t *now)
{
    timekeeper *tk = &tk_core.timekeeper;
    unsigned seq;
    ktime_t base;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&tk_core.seq);
        // First: the out-of-line read's calls keep only the sequence.
        if (unlikely(!get_ns(&tk->read_mono, &nsecs)))
            return false;
        base = ktime_add_ns(READ_ONCE(tk->read_mono.base), nsecs);
        if (*cwsseq != tk->clock_was_set_seq) {
            *cwsseq = tk->clock_was_set_seq;
            *offs_real = tk->offs_real;
            *offs_boot = tk->offs_boot;
            *offs_tai = tk->offs_tai;
        }
        // The leap second is already in effect for timer expiry.
        if (unlikely(base >= tk->next_leap_ktime))
            *offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
    } while (read_seqcount_retry(&tk_core.seq, seq));
    *now = base;
    return true;
}

// ktime_get_update_offsets_now in line.
__always_inline ktime_t ktime_get_update_offsets_now_inline(unsigned *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                                            ktime_t *offs_tai)
{
    ktime_t now;
    if (unlikely(!tk_update_offsets_now<timekeeping_get_ns_inline>(cwsseq, offs_real, offs_boot, offs_tai, &now)))
        return ktime_get_update_offsets_now_slow(cwsseq, offs_real, offs_boot, offs_tai);
    return now;
}

} // namespace vorel

// Clocksource registration: the cycles-to-nanoseconds conversion of each clocksource and its
// limits, and the list of registered clocksources ordered by rating (highest first, equal
// ratings in registration order).  Selection for the timekeeper waits for the end of boot,
// which no code reaches yet, so the list only grows.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/clocksource.h>
#include <vorel/errno.h>
#include <vorel/ktime.h>
#include <vorel/math64.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>

namespace vorel {

namespace {

DEFINE_MUTEX(clocksource_mutex);
LIST_HEAD(clocksource_list);

bool clocksource_listed(clocksource *cs)
{
    for (auto *c : list_entries(&clocksource_list, &clocksource::list))
        if (c == cs)
            return true;
    return false;
}

// After every entry of a greater or equal rating.
void clocksource_enqueue(clocksource *cs)
{
    list_head *entry = &clocksource_list;
    for (auto *c : list_entries(&clocksource_list, &clocksource::list)) {
        if (c->rating < cs->rating)
            break;
        entry = &c->list;
    }
    list_add(&cs->list, entry);
}

} // namespace

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    u64 tmp = (u64(maxsec) * from) >> 32;
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = u64(to) << sft;
        tmp += from / 2;
        tmp = div_u64(tmp, from);
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = u32(tmp);
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
    u64 max_cycles = div64_u64(~0ull, u64(mult) + maxadj);
    if (max_cycles > mask)
        max_cycles = mask;
    u64 max_nsecs = clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
    if (max_cyc)
        *max_cyc = max_cycles;
    return max_nsecs >> 1;
}

static u32 clocksource_max_adjustment(const clocksource *cs) { return u32(u64(cs->mult) * 11 / 100); }

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq)
{
    if (freq) {
        u64 sec = div64_u64(div64_u64(cs->mask, freq), scale);
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffull)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, u32(NSEC_PER_SEC) / scale, u32(sec * scale));
        cs->freq_khz = u32(u64(freq) * scale / 1000);
    }
    cs->maxadj = clocksource_max_adjustment(cs);
    if (freq) {
        while (u64(cs->mult) + cs->maxadj > 0xffffffffull || cs->maxadj > cs->mult) {
            cs->mult >>= 1;
            cs->shift--;
            cs->maxadj = clocksource_max_adjustment(cs);
        }
    } else if (u64(cs->mult) + cs->maxadj > 0xffffffffull) {
        WARN_ONCE(1, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    }
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
    cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
    printk(KERN_INFO "clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
           static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
           static_cast<long long>(cs->max_idle_ns));
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
    if (WARN_ON_ONCE(cs->id > CSID_MAX))
        cs->id = CSID_GENERIC;
    if (!freq && (cs->flags & CLOCK_SOURCE_VERIFY_PERCPU)) {
        WARN_ONCE(1, "clocksource %s registered without a frequency and per-CPU verification\n", cs->name);
        cs->flags &= ~CLOCK_SOURCE_VERIFY_PERCPU;
    }
    if (cs->vdso_clock_mode > VDSO_CLOCKMODE_ARCHTIMER) {
        printk(KERN_WARNING "clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
               cs->name, int(cs->vdso_clock_mode));
        cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
    }
    mutex_lock(&clocksource_mutex);
    // A second insertion of the same record would corrupt the list.
    if (clocksource_listed(cs)) {
        mutex_unlock(&clocksource_mutex);
        return -EBUSY;
    }
    __clocksource_update_freq_scale(cs, scale, freq);
    clocksource_enqueue(cs);
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
        cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    mutex_unlock(&clocksource_mutex);
    return 0;
}

clocksource *clocksource_best()
{
    return list_first_entry_or_null(&clocksource_list, &clocksource::list);
}

} // namespace vorel

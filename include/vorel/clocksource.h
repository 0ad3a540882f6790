// Clocksources: free-running counters the timekeeper reads between ticks.  Registration
// (kernel/time/clocksource.cpp) computes the cycles-to-nanoseconds conversion and its safety
// limits and keeps every clocksource in one list ordered by rating.
#pragma once

#include <vorel/list.h>
#include <vorel/math64.h>
#include <vorel/types.h>

namespace vorel {

struct module;

constexpr u32 CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr u32 CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr u32 CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;
constexpr u32 CLOCK_SOURCE_VERIFY_PERCPU = 0x400;
constexpr u32 CLOCK_SOURCE_NO_SELECT = 0x800; // excluded from selection

// How user space may read the counter through the vDSO.
constexpr u32 VDSO_CLOCKMODE_NONE = 0;
constexpr u32 VDSO_CLOCKMODE_ARCHTIMER = 1;

constexpr u32 CSID_GENERIC = 0;
constexpr u32 CSID_MAX = 6;

constexpr u64 CLOCKSOURCE_MASK(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// The conversion from a base clock's cycles to this counter's.
struct clocksource_base {
    u32 id;
    u64 offset;
    u32 numerator;
    u32 denominator;
};

struct clocksource {
    u64 (*read)(clocksource *cs);
    u64 mask;
    u32 mult;   // ns = (cycles * mult) >> shift
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj; // largest allowed change of mult (11 %)
    u64 max_cycles;
    u64 max_raw_delta;
    const char *name;
    list_head list;
    u32 freq_khz;
    int rating;
    u32 id;
    u32 vdso_clock_mode;
    u32 flags;
    clocksource_base *base;
    int (*enable)(clocksource *cs);
    void (*disable)(clocksource *cs);
    void (*suspend)(clocksource *cs);
    void (*resume)(clocksource *cs);
    void (*mark_unstable)(clocksource *cs);
    void (*tick_stable)(clocksource *cs);
    module *owner;
};

// Registers cs (freq 0: mult and shift are preset).  0, or -EBUSY for a clocksource that is
// already registered.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
// The largest shift (at most 32) for which maxsec seconds of from-Hz input convert to "to"
// units without overflowing 64 bits, and its multiplier.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
// Half the nanoseconds of the largest cycle delta that converts without overflow at the
// fastest adjusted rate; that delta through max_cycles (when not null).
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
// The registered clocksource of the highest rating, or null.
clocksource *clocksource_best();

// Nanoseconds of a cycle count at mult and shift, with a full-width product.
inline u64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return mul_u64_u32_shr(cycles, mult, shift); }

} // namespace vorel

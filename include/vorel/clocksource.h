// Clocksources: free-running counters that the timekeeper reads to interpolate time between
// ticks (kernel/time/clocksource.cpp).  Registration computes each counter's
// cycles-to-nanoseconds conversion and its safety limits, keeps every clocksource in one list
// ordered by rating (highest first, equal ratings in registration order) and, once boot has
// finished, switches the timekeeper to the best one (or to the one the user named).  The
// "jiffies" clocksource (kernel/time/jiffies.cpp) serves until then.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct module;

constexpr u32 CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr u32 CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr u32 CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;
constexpr u32 CLOCK_SOURCE_VERIFY_PERCPU = 0x400; // never set on one registered without a frequency
constexpr u32 CLOCK_SOURCE_NO_SELECT = 0x800;     // excluded from selection

// How user space may read the counter through the vDSO: not at all, or directly.
constexpr u32 VDSO_CLOCKMODE_NONE = 0;
constexpr u32 VDSO_CLOCKMODE_ARCHTIMER = 1;

constexpr u32 CSID_GENERIC = 0;
constexpr u32 CSID_MAX = 6;

constexpr u64 CLOCKSOURCE_MASK(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// The conversion from a base clock's cycles to this counter's: counter = base * numerator /
// denominator + offset.
struct clocksource_base {
    u32 id;
    u64 offset;
    u32 numerator;
    u32 denominator;
};

struct clocksource {
    u64 (*read)(clocksource *cs);
    u64 mask;
    u32 mult;          // ns = (cycles * mult) >> shift
    u32 shift;
    u64 max_idle_ns;   // half the nanoseconds of max_cycles at the slowest adjusted rate
    u32 maxadj;        // largest allowed change of mult (11 %)
    u64 max_cycles;    // largest delta converted without 64-bit overflow, at most mask
    u64 max_raw_delta; // largest delta taken as real time passing
    const char *name;
    list_head list;    // position in the rating-ordered list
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

// Registers cs with a frequency of scale x freq Hz; freq 0 keeps the preset mult and shift.
// 0, or -EBUSY for a record already registered.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(clocksource *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
inline void __clocksource_update_freq_hz(clocksource *cs, u32 hz) { __clocksource_update_freq_scale(cs, 1, hz); }
// 0, or -EBUSY when cs is current and no other clocksource can replace it.
int clocksource_unregister(clocksource *cs);

// The largest shift (at most 32) for which maxsec seconds of from-Hz input convert to "to"
// units without overflowing 64 bits, and its multiplier.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
// Half the nanoseconds of the largest cycle delta that converts without overflow at the
// fastest adjusted rate; that delta through max_cycles (when not null).
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

// Nanoseconds of a cycle count, with a 64-bit product (callers keep cycles <= max_cycles).
constexpr s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return s64((cycles * mult) >> shift); }

void clocksource_suspend();
void clocksource_resume();
void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles);
// The nanoseconds slept as the suspend clocksource measured them, 0 when unknown.
u64 clocksource_stop_suspend_timing(clocksource *cs, u64 now_cycles);
// No clocksource watchdog runs in this build.
inline void clocksource_mark_unstable(clocksource *) {}
inline void clocksource_touch_watchdog() {}

// The end of boot (file-system initcall level): selection starts.
int clocksource_done_booting();

// The bodies of the sysfs attributes of /sys/devices/system/clocksource/clocksource0: buf is
// a 4096-byte page; reads return the bytes written, writes the bytes consumed or an error.
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t unbind_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
// The name the user asked for (boot option or current_clocksource), empty when none.
const char *clocksource_override_name();
// Registers the subsystem and its device 0, a device initcall.
int init_clocksource_sysfs();

// The tick counter as a clocksource (kernel/time/jiffies.cpp): the timekeeper's first.
clocksource *clocksource_default_clock();
u64 jiffies_read(clocksource *cs);
int init_jiffies_clocksource();

} // namespace vorel

// The time base and the decrementer: the time base's rate (read from the device tree), the
// scaling of time-base ticks to nanoseconds, the time base at boot that the scheduler clock
// counts from, the "timebase" clocksource, the decrementer's clock-event device and its
// interrupt, the busy-wait delays and the persistent-clock hooks (time.cpp, time_init.cpp).
#pragma once

#include <asm/reg.h>
#include <vorel/clockchips.h>
#include <vorel/clocksource.h>
#include <vorel/time64.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;

extern unsigned long tb_frequency;      // Hz, from the device tree
extern unsigned long cpu_clock_hz;      // Hz, from the device tree
extern unsigned long tb_ticks_per_sec;  // 0 until time_init
extern unsigned long tb_ticks_per_tick; // one 1000 Hz tick
extern unsigned long tb_ticks_per_usec; // truncated; 100 until time_init
// The conversion of time-base ticks to nanoseconds and the time base at boot, in one record
// so that the scheduler clock reaches all three from one address; known by their own names.
struct tb_clock_params {
    u64 scale;
    u64 boot_tb;
    unsigned shift;
};
extern tb_clock_params tb_clock;
inline constexpr u64 &tb_to_ns_scale = tb_clock.scale;
inline constexpr unsigned &tb_to_ns_shift = tb_clock.shift;
inline constexpr u64 &boot_tb = tb_clock.boot_tb;

constexpr unsigned long TB_FREQUENCY_DEFAULT = 125000000;

// Reads the frequencies from the first "cpu" node of the device tree.
void generic_calibrate_decr();
void time_init();
// A delay loop is one time-base tick: loops_per_tick becomes the ticks of one timer tick.
void calibrate_delay();

// Nanoseconds of a time-base interval: one 64x64 high multiply and a shift.
u64 tb_to_ns(u64 ticks);

// The high 64 bits of ticks * scale from four 32x32 products, in line: with ticks = th:tl
// and scale = sh:sl, each partial sum below holds without overflowing 64 bits, and the high
// word is th * sh plus the carries out of the middle column.  The shift (fls of the integer
// part of 10^9 / rate: at most 30) is made on the two words: the bits that move from the low
// word to the high one are taken in two steps, so that a shift of 0 moves none.
__always_inline u64 __tb_to_ns(u64 ticks)
{
    u32 tl = u32(ticks), th = u32(ticks >> 32);
    u32 sl = u32(tb_to_ns_scale), sh = u32(tb_to_ns_scale >> 32);
    unsigned s = tb_to_ns_shift;
    u64 m1 = u64(tl) * sh + ((u64(tl) * sl) >> 32);
    u64 m2 = u64(th) * sl + u32(m1);
    u64 h = u64(th) * sh + (m1 >> 32) + (m2 >> 32);
    u32 hl = u32(h), hh = u32(h >> 32);
    return (u64((hh << s) | ((hl >> 1) >> (31 - s))) << 32) | u32(hl << s);
}

// The scheduler clock (sched_clock) in the caller's frame: nanoseconds since time_init.
__always_inline u64 __sched_clock() { return __tb_to_ns(get_tb() - boot_tb); }

// The time base as a clocksource.
extern clocksource clocksource_timebase;
u64 timebase_read(clocksource *cs);

// The largest decrementer value used (the 32-bit decrementer's largest positive count).
constexpr u64 decrementer_max = 0x7fffffff;
// The time base of the next programmed event; all ones when none is.
extern u64 next_tb;
// Interrupt work raised since the last decrementer interrupt, which runs it.
extern u8 irq_work_pending;
// The device template, and the processor's device it is copied into at registration.
extern clock_event_device decrementer_clockevent;
extern clock_event_device decrementers;
int decrementer_set_next_event(unsigned long evt, clock_event_device *dev);
int decrementer_shutdown(clock_event_device *dev);
void register_decrementer_clockevent(int cpu);
void secondary_cpu_time_init();

// The machine's battery-backed clock, through the machine record's hooks.
void read_persistent_clock64(timespec64 *ts);
int update_persistent_clock64(timespec64 now);

} // namespace vorel

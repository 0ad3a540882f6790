// The time base: its rate, the scaling of time-base ticks to nanoseconds, and the time base at
// boot, which the scheduler clock counts from; the decrementer's clock-event device (time.cpp).
#pragma once

#include <vorel/clockchips.h>
#include <vorel/types.h>

namespace vorel {

extern unsigned long tb_frequency;      // Hz, from the device tree
extern unsigned long cpu_clock_hz;      // Hz, from the device tree
extern unsigned long tb_ticks_per_sec;
extern unsigned long tb_ticks_per_tick; // one 1000 Hz tick
extern unsigned long tb_ticks_per_usec;
extern u64 tb_to_ns_scale;
extern unsigned tb_to_ns_shift;
extern u64 boot_tb;

constexpr unsigned long TB_FREQUENCY_DEFAULT = 125000000;

// Reads the frequencies from the first "cpu" node of the device tree.
void generic_calibrate_decr();
// Stores the least significant 32 bits of the cells-cell property of the first "cpu" node in
// *value and returns 1, or returns 0 when there is no such node or property.
int get_freq(const char *name, int cells, unsigned long *value);
void time_init();

// Nanoseconds of a time-base interval: one 64x64 high multiply and a shift.
u64 tb_to_ns(u64 ticks);

constexpr u32 DECREMENTER_MAX = 0x7fffffff;

// The time base of the next programmed event; all ones when none is.
extern u64 decrementers_next_tb;
extern clock_event_device decrementer_clockevent;
int decrementer_set_next_event(unsigned long evt, clock_event_device *dev);
int decrementer_shutdown(clock_event_device *dev);
// Interrupt work raised since the last decrementer interrupt, which runs it.
extern bool irq_work_raised_pending;

} // namespace vorel

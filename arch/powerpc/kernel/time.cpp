// The time base as the kernel's clock: the conversion of time-base ticks to nanoseconds by a
// fixed multiplier and shift (set by time_init), so that the scheduler clock costs one high
// multiply and one shift and never divides.
#include <asm/reg.h>
#include <asm/time.h>
#include <vorel/math64.h>
#include <vorel/sched_clock.h>

namespace vorel {

constinit unsigned long tb_frequency = 0;
constinit unsigned long cpu_clock_hz = 0;
constinit unsigned long tb_ticks_per_sec = 0;
constinit unsigned long tb_ticks_per_tick = 0;
constinit unsigned long tb_ticks_per_usec = 100; // until the rate is known
constinit u64 tb_to_ns_scale = 0;
constinit unsigned tb_to_ns_shift = 0;
constinit u64 boot_tb = 0;

u64 tb_to_ns(u64 ticks) { return __arch_xprod_64(ticks, tb_to_ns_scale, false) << tb_to_ns_shift; }

u64 sched_clock() { return tb_to_ns(get_tb() - boot_tb); }

} // namespace vorel

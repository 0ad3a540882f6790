// The hosted layer's virtual time (implemented in host/clock.cpp over sim/hw's event clock,
// the same kind of clock wiisim runs on).  Time is counted in time-base ticks and moves only
// when the layer advances it: udelay, polling, idle, or a test.  No host timer is involved, so
// a run repeats exactly.
#pragma once

#include <vorel/types.h>

namespace vorel {

// The time-base rate of the console (the bus clock divided by four).
constexpr u32 HOSTED_TB_FREQUENCY = 60750000;
// How far cpu_relax and each device-register read move the clock: about 1 us.
constexpr u32 HOSTED_POLL_QUANTUM = HOSTED_TB_FREQUENCY / 1000000;

u64 hosted_clock_now();
// Moves time forward, running every model event on the way at its own due time.
void hosted_clock_advance(u64 ticks);
// The due time of the earliest pending event (decrementer included), or ~0 when none.
u64 hosted_clock_next_due();

// The time base is the clock plus an offset that mtspr to the time-base write registers sets.
u64 hosted_tb_read();
void hosted_tb_write_lower(u32 v);
void hosted_tb_write_upper(u32 v);

// The decrementer: a write of v arms the exception for the tick on which the register passes
// from 0 to 0xffffffff (v + 1 ticks later); the exception then stays pending until taken.
void hosted_dec_write(u32 v);
u32 hosted_dec_read();
bool hosted_dec_pending();
void hosted_dec_clear();

// Back to time 0 with no event pending (between tests).
void hosted_clock_reset();

} // namespace vorel

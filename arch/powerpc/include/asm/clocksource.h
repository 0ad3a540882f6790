// The clocksource the timekeeper's readers read in line: the time base, whose read is one
// time-base read (its read operation, timebase_read, does the same).  Any other clocksource is
// read through its read operation.
#pragma once

#include <asm/reg.h>
#include <vorel/types.h>

namespace vorel {

struct clocksource;
extern clocksource clocksource_timebase;

// The counter read in line is the whole 64-bit time base: its clocksource's mask (and so the
// timekeeper's read bases' over it) is all ones, and the delta of two reads needs no masking.
constexpr u64 ARCH_CLOCKSOURCE_INLINE_MASK = ~0ull;

// Whether cs is read in line; its counter then in *cycles.
__always_inline bool arch_clocksource_read_inline(const clocksource *cs, u64 *cycles)
{
    if (cs != &clocksource_timebase)
        return false;
    *cycles = get_tb();
    return true;
}

} // namespace vorel

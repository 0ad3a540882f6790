// The tick counter.  The periodic tick advances it (1,000 ticks a second); until the timer code
// runs it stands still, and tests move it by hand.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned long HZ = 1000;

inline constinit volatile unsigned long jiffies = 0;

constexpr unsigned long msecs_to_jiffies(unsigned int m) { return m * (HZ / 1000); }
constexpr unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (1000 / HZ)); }

// Wrap-safe comparisons of tick values.
constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }

} // namespace vorel

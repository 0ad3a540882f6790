// The tick counter.  jiffies_64 counts the ticks of the periodic tick (1,000 a second) since
// boot; jiffies is its low word (the linker places it there), so that the common 32-bit
// comparisons read one word.  The tick advances jiffies_64 under jiffies_lock and inside
// jiffies_seq; get_jiffies_64 reads the two words consistently.  Also the conversions between
// ticks and the other units (kernel/time/time.cpp).
#pragma once

#include <vorel/compiler.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned long HZ = 1000;
// The user tick: clock_t counts hundredths of a second.
constexpr unsigned long USER_HZ = 100;
constexpr u64 TICK_NSEC = NSEC_PER_SEC / HZ;
// The largest tick offset the conversions return: half the counter, less one.
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffe;
// The tick counter's boot value, 300 seconds before it wraps: the origin event times and the
// tick-based clock count from.
constexpr unsigned long INITIAL_JIFFIES = static_cast<unsigned long>(-300 * long(HZ));

extern "C" volatile u64 jiffies_64;
extern "C" volatile unsigned long jiffies;
extern raw_spinlock_t jiffies_lock;
extern seqcount_t jiffies_seq;

u64 get_jiffies_64();

// Milliseconds and ticks are equal here; a value that is negative as an int saturates.
constexpr unsigned long __msecs_to_jiffies(unsigned int m)
{
    return int(m) < 0 ? MAX_JIFFY_OFFSET : m;
}
constexpr unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
constexpr unsigned long __usecs_to_jiffies(unsigned int u)
{
    return u > 4294965296u ? MAX_JIFFY_OFFSET : (u + 999) / 1000;
}
constexpr unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }
constexpr unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (1000 / HZ)); }
constexpr unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * (1000000 / HZ)); }

unsigned long timespec64_to_jiffies(const timespec64 *ts);
void jiffies_to_timespec64(unsigned long jiffies, timespec64 *ts);
long jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);

// Wrap-safe comparisons of tick values.
constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }

} // namespace vorel

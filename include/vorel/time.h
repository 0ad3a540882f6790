// The copies of time records between kernel and user memory, the cycle counter service and
// the classic time calls (kernel/time/time.cpp).  Each copy returns 0 or -EFAULT.
#pragma once

#include <uapi/vorel/time.h>
#include <vorel/time64.h>
#include <vorel/types.h>

struct __kernel_timex;
struct old_timex32;

namespace vorel {

// The 64-bit user layouts: only the low 32 bits of the nanoseconds are read.
int get_timespec64(timespec64 *ts, const void *uts);
int put_timespec64(const timespec64 *ts, void *uts);
int get_itimerspec64(itimerspec64 *it, const void *uit);
int put_itimerspec64(const itimerspec64 *it, void *uit);
// The old 32-bit layouts: seconds sign-extended on reading, truncated on writing.
int get_old_timespec32(timespec64 *ts, const void *uts);
int put_old_timespec32(const timespec64 *ts, void *uts);
int get_old_itimerspec32(itimerspec64 *its, const void *uits);
int put_old_itimerspec32(const itimerspec64 *its, void *uits);
int get_old_timex32(::__kernel_timex *txc, const ::old_timex32 *utp);
int put_old_timex32(::old_timex32 *utp, const ::__kernel_timex *txc);

// A device's free-running counter, and the nanoseconds kept from it.
struct cyclecounter {
    u64 (*read)(const cyclecounter *cc);
    u64 mask;
    u32 mult;
    u32 shift;
};
struct timecounter {
    const cyclecounter *cc;
    u64 cycle_last;
    u64 nsec;
    u64 mask; // the fraction bits: (1 << shift) - 1
    u64 frac;
};
void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(timecounter *tc);
u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp);
// Moves the counter's time by delta nanoseconds.
inline void timecounter_adjtime(timecounter *tc, s64 delta) { tc->nsec += u64(delta); }

// Sets the wall time and (or) the time zone: -EINVAL, -EPERM or 0.
int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz);

long sys_time(s32 *tloc);
long sys_stime(const s32 *tptr);
long sys_gettimeofday(::old_timeval32 *tv, timezone *tz);
long sys_settimeofday(const ::old_timeval32 *tv, const timezone *tz);
long sys_adjtimex_time32(::old_timex32 *utp);
long sys_nanosleep_time32(::old_timespec32 *rqtp, ::old_timespec32 *rmtp);

struct pt_regs;
// The classic time calls as the table passes them (r3, r4).
long sys_time32(const pt_regs *regs);
long sys_stime32(const pt_regs *regs);
long sys_gettimeofday(const pt_regs *regs);
long sys_settimeofday(const pt_regs *regs);
long sys_adjtimex_time32(const pt_regs *regs);

} // namespace vorel

// Time conversions between ticks, user ticks, nanoseconds and seconds-and-nanoseconds; the
// copies of time records to and from user memory; the cycle counter service; and the classic
// time system calls.
#include <asm/thread_info.h>
#include <uapi/vorel/time.h>
#include <uapi/vorel/timex.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/ktime.h>
#include <vorel/math64.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/time.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/vdso_datapage.h>

#include "timekeeping_internal.h"

#include <asm/ptrace.h>

namespace vorel {

// Moves time values between the forms user space passes and the forms the kernel computes with,
// and leaves the setting and reading of the clock to the timekeeping core. A system call copies
// its 32-bit record in, widens and checks it, then calls into that core; results return through
// the put helpers, which narrow them again. The unit conversions keep no state, and the sysctl
// handlers at the end reuse some of them as callbacks. State lives in two places: sys_tz, written
// by do_sys_settimeofday64 and read back by sys_gettimeofday, and each caller's timecounter, which
// must be initialised before it is read.
constinit timezone sys_tz = {};

// Seconds and nanoseconds.

void set_normalized_timespec64(timespec64 *ts, time64_t sec, s64 nsec)
{
    // For 2500000000 ns, q is 2, which leaves 500000000 ns and adds two seconds. One pass is
    // enough, as what remains is a remainder.
    while (nsec >= NSEC_PER_SEC) {
        // The whole seconds at once: nsec may be far above one second.
        s64 q = nsec / NSEC_PER_SEC;
        nsec -= q * NSEC_PER_SEC;
        sec += q;
    }
    while (nsec < 0) {
        // The division rounds up, so that the nanoseconds end at zero or above: -1500000000
        // borrows 2 seconds and becomes 500000000, while exactly -1000000000 borrows 1 and becomes
        // 0.
        s64 q = (-nsec + NSEC_PER_SEC - 1) / NSEC_PER_SEC;
        nsec += q * NSEC_PER_SEC;
        sec -= q;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = long(nsec);
}

timespec64 ns_to_timespec64(s64 nsec)
{
    timespec64 ts = {0, 0};
    if (likely(nsec > 0)) {
        u32 rem;
        ts.tv_sec = time64_t(div_u64_rem(u64(nsec), NSEC_PER_SEC, &rem));
        ts.tv_nsec = long(rem);
    } else if (nsec < 0) {
        // -1 ns is {-1, 999999999}: the nanoseconds never go negative.
        u32 rem;
        // Adding 1 before the negation keeps the most negative s64 representable as a positive
        // number. For -1500000000 the division sees 1499999999, giving quotient 1 and remainder
        // 499999999, so the result is {-2, 500000000}.
        ts.tv_sec = -time64_t(div_u64_rem(u64(-(nsec + 1)), NSEC_PER_SEC, &rem)) - 1;
        ts.tv_nsec = long(NSEC_PER_SEC - 1 - rem);
    }
    return ts;
}

// Rounds toward minus infinity for negative input too, because ns_to_timespec64 has already made
// the nanoseconds non-negative: -1 ns becomes {-1, 999999}.
kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
    timespec64 ts = ns_to_timespec64(nsec);
    return {long(ts.tv_sec), long(ts.tv_nsec / NSEC_PER_USEC)};
}

// The old nanoseconds are added as u64, so tv_nsec must not be negative and the sum must fit 64
// bits. Adding 300000000 to {5, 900000000} carries once and gives {6, 200000000}.
void timespec64_add_ns(timespec64 *ts, u64 ns)
{
    u64 nsec = u64(ts->tv_nsec) + ns;
    u32 rem;
    ts->tv_sec += time64_t(div_u64_rem(nsec, NSEC_PER_SEC, &rem));
    ts->tv_nsec = long(rem);
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs)
{
    timespec64 res;
    // The seconds add without wrapping the signed range.
    time64_t sec = time64_t(u64(lhs.tv_sec) + u64(rhs.tv_sec));
    set_normalized_timespec64(&res, sec, s64(lhs.tv_nsec) + rhs.tv_nsec);
    // The unsigned addition above makes an overflow wrap to a negative sum, which is then smaller
    // than an operand and is replaced by the largest time. The test relies on both operands being
    // non-negative: with a negative one, an ordinary sum is also smaller than the other operand
    // and saturates.
    if (unlikely(res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)) {
        res.tv_sec = TIME64_MAX;
        res.tv_nsec = 0;
    }
    return res;
}

// Counts days from the calendar date and then folds in hours, minutes and seconds. For 1970-01-01
// the month becomes 11 of year 1969; the leap terms give 477, the month term 336, the day 1 and
// the years 718685, together 719499, so the result is 0. The fields are not range-checked: hour 24
// simply yields midnight of the next day.
time64_t mktime64(unsigned year0, unsigned mon0, unsigned day, unsigned hour, unsigned min, unsigned sec)
{
    unsigned mon = mon0, year = year0;
    // The year starts in March, so that the leap day is the year's last.
    if (int(mon -= 2) <= 0) {
        mon += 12;
        year -= 1;
    }
    s64 days = s64(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + s64(year) * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// Ticks, user ticks and the other units.

unsigned long timespec64_to_jiffies(const timespec64 *ts)
{
    u64 sec = u64(ts->tv_sec);
    // Adding one nanosecond less than a tick makes the later division round up, so a wait is never
    // shorter than asked: 1 ns becomes one tick, and an exact tick stays one.
    u64 nsec = u64(ts->tv_nsec) + TICK_NSEC - 1;
    // The largest offset in whole seconds.
    constexpr u64 MAX_SEC_IN_JIFFIES = 1073741;
    if (ts->tv_sec < 0)
        sec = 0;
    // With 1000 ticks a second the cap gives 1073741000 ticks, just under 2^30, so the result fits
    // a 32-bit long. The nanoseconds are dropped so that they cannot push it past the cap.
    if (sec >= MAX_SEC_IN_JIFFIES) {
        sec = MAX_SEC_IN_JIFFIES;
        nsec = 0;
    }
    return static_cast<unsigned long>(sec * HZ + nsec / TICK_NSEC);
}

void jiffies_to_timespec64(unsigned long jiffies, timespec64 *value)
{
    u32 rem;
    value->tv_sec = time64_t(div_u64_rem(u64(jiffies) * TICK_NSEC, NSEC_PER_SEC, &rem));
    value->tv_nsec = long(rem);
}

// Goes through nanoseconds in 64 bits, so the product does not overflow a 32-bit long; a partial
// user tick is dropped.
long jiffies_to_clock_t(unsigned long x) { return long(div_u64(u64(x) * TICK_NSEC, NSEC_PER_SEC / USER_HZ)); }

u64 jiffies_64_to_clock_t(u64 x) { return div_u64(x * TICK_NSEC, NSEC_PER_SEC / USER_HZ); }

unsigned long clock_t_to_jiffies(unsigned long x)
{
    // The product would not fit, or would reach the very top of the range, so the result saturates
    // instead of wrapping to a short time.
    if (x >= ~0UL / (HZ / USER_HZ))
        return ~0UL;
    return x * (HZ / USER_HZ);
}

u64 nsec_to_clock_t(u64 x) { return div_u64(x, NSEC_PER_SEC / USER_HZ); }

u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }

// One tick is one millisecond, so the count passes unchanged, reduced to its low 32 bits.
u64 jiffies64_to_msecs(u64 j) { return u32(j); }

// Rounds down, unlike timespec64_to_jiffies: 1999999 ns is 1 tick here and 2 there.
u64 nsecs_to_jiffies64(u64 n) { return div_u64(n, NSEC_PER_SEC / HZ); }

unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(nsecs_to_jiffies64(n)); }

// User copies.

namespace {

// Both fields are 64 bits wide whatever the width of long, whereas the kernel's tv_nsec is a long;
// hence the field-by-field conversion in the two functions below.
struct user_timespec64 {
    s64 tv_sec;
    s64 tv_nsec;
};
// The itimerspec copies below rely on this size too: they find the second record at byte 16.
static_assert(sizeof(user_timespec64) == 16);

} // namespace

// Leaves *ts untouched when the copy fails. The values are not range-checked here, so a caller
// gets whatever nanoseconds user space supplied.
int get_timespec64(timespec64 *ts, const void *uts)
{
    user_timespec64 kts;
    if (copy_from_user(&kts, uts, sizeof(kts)))
        return -EFAULT;
    ts->tv_sec = kts.tv_sec;
    // Only the low 32 bits of the nanoseconds count.
    ts->tv_nsec = long(s32(kts.tv_nsec));
    return 0;
}

int put_timespec64(const timespec64 *ts, void *uts)
{
    user_timespec64 kts = {ts->tv_sec, s64(ts->tv_nsec)};
    return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_itimerspec64(itimerspec64 *it, const void *uit)
{
    // If the second copy fails, it_interval has already been overwritten, so the record is usable
    // only when the result is 0.
    int ret = get_timespec64(&it->it_interval, uit);
    if (ret)
        return ret;
    return get_timespec64(&it->it_value, static_cast<const u8 *>(uit) + 16);
}

int put_itimerspec64(const itimerspec64 *it, void *uit)
{
    int ret = put_timespec64(&it->it_interval, uit);
    if (ret)
        return ret;
    return put_timespec64(&it->it_value, static_cast<u8 *>(uit) + 16);
}

int get_old_timespec32(timespec64 *ts, const void *uts)
{
    old_timespec32 t;
    if (copy_from_user(&t, uts, sizeof(t)))
        return -EFAULT;
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

int put_old_timespec32(const timespec64 *ts, void *uts)
{
    // Seconds above 2147483647, reached in January 2038, do not fit and wrap to negative values.
    old_timespec32 t = {s32(ts->tv_sec), s32(ts->tv_nsec)};
    return copy_to_user(uts, &t, sizeof(t)) ? -EFAULT : 0;
}

// The 32-bit record holds two 8-byte timespecs, the interval first, so the value starts at byte 8.
int get_old_itimerspec32(itimerspec64 *its, const void *uits)
{
    if (get_old_timespec32(&its->it_interval, uits) ||
        get_old_timespec32(&its->it_value, static_cast<const u8 *>(uits) + 8))
        return -EFAULT;
    return 0;
}

int put_old_itimerspec32(const itimerspec64 *its, void *uits)
{
    if (put_old_timespec32(&its->it_interval, uits) || put_old_timespec32(&its->it_value, static_cast<u8 *>(uits) + 8))
        return -EFAULT;
    return 0;
}

// The cycle counter service.

void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
    // Selects the bits below one nanosecond in a product scaled by 2^shift; timecounter_read keeps
    // them in frac.
    tc->mask = (1ull << cc->shift) - 1;
    tc->frac = 0;
}

u64 timecounter_read(timecounter *tc)
{
    u64 cycle_now = tc->cc->read(tc->cc);
    // The mask makes a wrapped counter come out right: with a 16-bit mask, going from 0xfff0 to
    // 0x0010 gives 32 cycles. Whole turns are lost, so the counter must be read at least once per
    // wrap.
    u64 delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
    // Carrying the fraction avoids drift. With mult 5 and shift 2, a cycle is 1.25 ns: four reads
    // one cycle apart add 1, 1, 1 and 2 ns, exactly 5.
    u64 ns = delta * tc->cc->mult + tc->frac;
    tc->frac = ns & tc->mask;
    ns >>= tc->cc->shift;
    tc->cycle_last = cycle_now;
    tc->nsec += ns;
    return tc->nsec;
}

// A counter value (a recent one, before or after the last read: within half the mask) as
// nanoseconds of the counter's time.
u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp)
{
    const cyclecounter *cc = tc->cc;
    u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
    // A forward distance beyond half the range means the value was taken before the last read, so
    // the distance is measured backwards. The fraction is then subtracted from it, since the last
    // read really stood at nsec plus that fraction.
    if (delta > cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
        return tc->nsec - (((delta * cc->mult) - tc->frac) >> cc->shift);
    }
    return tc->nsec + (((delta * cc->mult) + tc->frac) >> cc->shift);
}

// The classic time calls.

int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz)
{
    static constinit bool firsttime = true;
    // This check precedes the privilege check, so an invalid time gives -EINVAL to any caller.
    if (tv && !timespec64_valid_settod(tv))
        return -EINVAL;
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    if (tz) {
        if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
            return -EINVAL;
        // The zone is stored before the time is set, so it stays changed even if do_settimeofday64
        // then fails.
        sys_tz = *tz;
        update_vsyscall_tz();
        // Only the first accepted zone can warp the clock, and only if it comes without a time. A
        // first call that carries both uses up the chance.
        if (firsttime) {
            firsttime = false;
            if (!tv) {
                timekeeping_warp_clock();
                return 0;
            }
        }
    }
    if (tv)
        return do_settimeofday64(tv);
    return 0;
}

long sys_time(s32 *tloc)
{
    s32 i = s32(ktime_get_real_seconds());
    if (tloc && copy_to_user(tloc, &i, sizeof(i)))
        return -EFAULT;
    // A time in the error range is still a time.
    set_tsk_thread_flag(current, tif_noerror);
    return i;
}

long sys_stime(const s32 *tptr)
{
    s32 t;
    // The copy comes before the privilege check, so a bad pointer gives -EFAULT even to an
    // unprivileged caller.
    if (copy_from_user(&t, tptr, sizeof(t)))
        return -EFAULT;
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    timespec64 tv = {t, 0};
    // A time that cannot be set (one before boot) is the caller's error.
    return do_settimeofday64(&tv);
}

// Either pointer may be null and is then skipped. If the zone copy fails, the time has already
// been written to the caller.
long sys_gettimeofday(old_timeval32 *tv, timezone *tz)
{
    if (tv) {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        old_timeval32 otv = {s32(ts.tv_sec), s32(ts.tv_nsec / NSEC_PER_USEC)};
        if (copy_to_user(tv, &otv, sizeof(otv)))
            return -EFAULT;
    }
    if (tz) {
        timezone ktz = sys_tz;
        if (copy_to_user(tz, &ktz, sizeof(ktz)))
            return -EFAULT;
    }
    return 0;
}

long sys_settimeofday(const old_timeval32 *tv, const timezone *tz)
{
    timespec64 new_ts;
    timezone new_tz;
    if (tv) {
        old_timeval32 otv;
        if (copy_from_user(&otv, tv, sizeof(otv)))
            return -EFAULT;
        // The unsigned comparison also refuses negative values, since -1 becomes 4294967295. It
        // has to precede the multiplication below, whose largest result, 999999000, then fits a
        // 32-bit long.
        if (u32(otv.tv_usec) >= USEC_PER_SEC)
            return -EINVAL;
        new_ts = {otv.tv_sec, long(otv.tv_usec) * long(NSEC_PER_USEC)};
    }
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    // new_ts and new_tz are filled only when their user pointers are given, so a null is passed on
    // in place of an unset local.
    return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

int get_old_timex32(__kernel_timex *txc, const old_timex32 *utp)
{
    old_timex32 tx32;
    // Clears whatever the assignments below do not set, and leaves a zeroed record if the copy
    // fails.
    memset(txc, 0, sizeof(*txc));
    if (copy_from_user(&tx32, utp, sizeof(tx32)))
        return -EFAULT;
    txc->modes = tx32.modes;
    txc->offset = tx32.offset;
    txc->freq = tx32.freq;
    txc->maxerror = tx32.maxerror;
    txc->esterror = tx32.esterror;
    txc->status = tx32.status;
    txc->constant = tx32.constant;
    txc->precision = tx32.precision;
    txc->tolerance = tx32.tolerance;
    txc->time.tv_sec = tx32.time.tv_sec;
    txc->time.tv_usec = tx32.time.tv_usec;
    txc->tick = tx32.tick;
    txc->ppsfreq = tx32.ppsfreq;
    txc->jitter = tx32.jitter;
    txc->shift = tx32.shift;
    txc->stabil = tx32.stabil;
    txc->jitcnt = tx32.jitcnt;
    txc->calcnt = tx32.calcnt;
    txc->errcnt = tx32.errcnt;
    txc->stbcnt = tx32.stbcnt;
    txc->tai = tx32.tai;
    return 0;
}

int put_old_timex32(old_timex32 *utp, const __kernel_timex *txc)
{
    old_timex32 tx32;
    // The whole structure is copied out, so any bytes not assigned below must be zero and not
    // leftover stack contents.
    memset(&tx32, 0, sizeof(tx32));
    tx32.modes = txc->modes;
    tx32.offset = s32(txc->offset);
    tx32.freq = s32(txc->freq);
    tx32.maxerror = s32(txc->maxerror);
    tx32.esterror = s32(txc->esterror);
    tx32.status = txc->status;
    tx32.constant = s32(txc->constant);
    tx32.precision = s32(txc->precision);
    tx32.tolerance = s32(txc->tolerance);
    tx32.time.tv_sec = s32(txc->time.tv_sec);
    tx32.time.tv_usec = s32(txc->time.tv_usec);
    tx32.tick = s32(txc->tick);
    tx32.ppsfreq = s32(txc->ppsfreq);
    tx32.jitter = s32(txc->jitter);
    tx32.shift = txc->shift;
    tx32.stabil = s32(txc->stabil);
    tx32.jitcnt = s32(txc->jitcnt);
    tx32.calcnt = s32(txc->calcnt);
    tx32.errcnt = s32(txc->errcnt);
    tx32.stbcnt = s32(txc->stbcnt);
    tx32.tai = txc->tai;
    return copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

long sys_adjtimex_time32(old_timex32 *utp)
{
    __kernel_timex txc;
    int err = get_old_timex32(&txc, utp);
    if (err)
        return err;
    int ret = do_adjtimex(&txc);
    // The record is written back even when do_adjtimex fails, and a failed write-back takes
    // precedence over its result.
    err = put_old_timex32(utp, &txc);
    return err ? err : ret;
}

// These wrappers take the call's arguments from the saved registers, the first in gpr[3] and the
// second in gpr[4]; overloading on the parameter types picks the function that does the work.
long sys_time32(const pt_regs *regs) { return sys_time(reinterpret_cast<s32 *>(regs->gpr[3])); }
long sys_stime32(const pt_regs *regs) { return sys_stime(reinterpret_cast<const s32 *>(regs->gpr[3])); }
long sys_gettimeofday(const pt_regs *regs)
{
    return sys_gettimeofday(reinterpret_cast<old_timeval32 *>(regs->gpr[3]), reinterpret_cast<timezone *>(regs->gpr[4]));
}
long sys_settimeofday(const pt_regs *regs)
{
    return sys_settimeofday(reinterpret_cast<const old_timeval32 *>(regs->gpr[3]),
                            reinterpret_cast<const timezone *>(regs->gpr[4]));
}
long sys_adjtimex_time32(const pt_regs *regs) { return sys_adjtimex_time32(reinterpret_cast<old_timex32 *>(regs->gpr[3])); }

// Sysctl entries that keep ticks in the kernel.  The user-side conversions work on the
// magnitude in 64 bits, so a value whose tick count does not fit an int is refused; the
// kernel-side ones keep the sign of the stored value.

static u64 sysctl_secs_to_jiffies(u64 secs) { return secs * HZ; }
// The cast keeps the division signed, so a negative count keeps its sign: -1500 ticks give -1
// second.
static int sysctl_jiffies_to_secs(int j) { return j / int(HZ); }
// A value too large to convert saturates in clock_t_to_jiffies, and so is still too large for an
// int and is refused.
static u64 sysctl_userhz_to_jiffies(u64 x) { return clock_t_to_jiffies(static_cast<unsigned long>(x)); }
static int sysctl_jiffies_to_userhz(int j)
{
    // The magnitude is formed in unsigned arithmetic, because negating the smallest int would
    // overflow.
    if (j < 0)
        return -int(jiffies_to_clock_t(0ul - static_cast<unsigned long>(j)));
    return int(jiffies_to_clock_t(static_cast<unsigned long>(j)));
}
static u64 sysctl_ms_to_jiffies(u64 ms) { return __msecs_to_jiffies(static_cast<unsigned int>(ms)); }

// A non-zero dir stores a user value in the kernel's int; zero goes the other way for a read.
static int do_proc_int_conv_jiffies(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *)
{
    if (dir)
        return proc_int_u2k_conv_uop(u_ptr, k_ptr, negp, sysctl_secs_to_jiffies);
    return proc_int_k2u_conv_kop(u_ptr, k_ptr, negp, sysctl_jiffies_to_secs);
}

static int do_proc_int_conv_userhz_jiffies(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *)
{
    if (dir)
        return proc_int_u2k_conv_uop(u_ptr, k_ptr, negp, sysctl_userhz_to_jiffies);
    return proc_int_k2u_conv_kop(u_ptr, k_ptr, negp, sysctl_jiffies_to_userhz);
}

static int sysctl_u2k_int_conv_ms(const bool *negp, const unsigned long *u_ptr, int *k_ptr)
{
    return proc_int_u2k_conv_uop(u_ptr, k_ptr, negp, sysctl_ms_to_jiffies);
}

static int sysctl_k2u_int_conv_ms(bool *negp, unsigned long *u_ptr, const int *k_ptr)
{
    // Milliseconds equal ticks here.
    return proc_int_k2u_conv_kop(u_ptr, k_ptr, negp, nullptr);
}

static int do_proc_int_conv_ms_jiffies(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir, const ctl_table *table)
{
    return proc_int_conv(negp, u_ptr, k_ptr, dir, table, false, sysctl_u2k_int_conv_ms, sysctl_k2u_int_conv_ms);
}

static int do_proc_int_conv_ms_jiffies_minmax(bool *negp, unsigned long *u_ptr, int *k_ptr, int dir,
                                              const ctl_table *table)
{
    // Differs from the conversion above only in the true flag.
    return proc_int_conv(negp, u_ptr, k_ptr, dir, table, true, sysctl_u2k_int_conv_ms, sysctl_k2u_int_conv_ms);
}

int proc_dointvec_jiffies(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_dointvec_conv(table, write, buffer, lenp, ppos, do_proc_int_conv_jiffies);
}

int proc_dointvec_userhz_jiffies(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_dointvec_conv(table, write, buffer, lenp, ppos, do_proc_int_conv_userhz_jiffies);
}

int proc_dointvec_ms_jiffies(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_dointvec_conv(table, write, buffer, lenp, ppos, do_proc_int_conv_ms_jiffies);
}

int proc_dointvec_ms_jiffies_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return proc_dointvec_conv(table, write, buffer, lenp, ppos, do_proc_int_conv_ms_jiffies_minmax);
}

int proc_doulongvec_ms_jiffies_minmax(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // HZ and 1000 form the ratio from milliseconds to ticks, which is one with a 1 ms tick.
    return proc_doulongvec_minmax_conv(table, write, buffer, lenp, ppos, HZ, 1000);
}

} // namespace vorel

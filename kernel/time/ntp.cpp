// The NTP clock discipline: the tick length the timekeeper applies each tick (the frequency
// correction, the phase slew and the single-shot slew), the leap-second state machine run at
// every wall second, and the state update of adjtimex with its validation.
#include <uapi/vorel/timex.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/math64.h>
#include <vorel/printk.h>

#include "timekeeping_internal.h"

namespace vorel {

namespace {

// Steers the clock by recomputing how long a tick lasts, in nanoseconds scaled by 2^32. The shared
// tk_ntp_data holds a base length derived from the tick, frequency and boot corrections, and
// second_overflow rebuilds tick_length from it each second, adding that second's slews.
// ntp_adjtimex changes the inputs and reports them in the user's units; it relies on
// timex_validate having accepted the request first. No lock is taken here, so callers must keep
// these calls from overlapping.
constexpr s64 NTP_PHASE_LIMIT = 16000000;   // microseconds
constexpr s64 MAXPHASE = 500000000;         // nanoseconds
constexpr s64 MAXFREQ = 500000;             // nanoseconds per second (500 ppm)
constexpr s64 MAXFREQ_SCALED = MAXFREQ << 32;
constexpr int MAXTC = 10;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr s64 MINSEC = 256;
constexpr s64 MAXSEC = 2048;
constexpr s64 MAX_TICKADJ = 500;            // microseconds per second
// The single-shot slew's limit per tick, in nanoseconds shifted left 32.
constexpr s64 MAX_TICKADJ_SCALED = ((MAX_TICKADJ * NSEC_PER_USEC) << 32) / HZ;
constexpr s64 MAX_TAI_OFFSET = 100000;
constexpr s64 PPM_SCALE = 65536000;         // user ppm with 16 fractional bits to time_freq
constexpr s64 PPM_SCALE_INV = 34359739;     // its inverse, scaled by 2^32 after a shift of 19
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s64 MAXTOLERANCE = 32768000;      // 500 ppm with 16 fractional bits
constexpr s64 SECS_PER_DAY = 86400;
constexpr long NTP_INTERVAL_FREQ = HZ;


} // namespace

// Members not named start at zero, tick_length included, so the tick has no usable length until
// ntp_init has run ntp_clear.
constinit ntp_data tk_ntp_data = {
    .tick_usec = s32(USEC_PER_SEC / USER_HZ),
    .time_state = TIME_OK,
    .time_status = STA_UNSYNC,
    .time_constant = 2,
    .time_maxerror = s32(NTP_PHASE_LIMIT),
    .time_esterror = s32(NTP_PHASE_LIMIT),
    .ntp_next_leap_sec = TIME64_MAX,
};

namespace {

// An arithmetic shift that rounds toward zero for negative values.
inline s64 ntp_offset_chunk(const ntp_data *ntpdata, s64 offset)
{
    // A time constant of 2 gives a shift of 4, so each second takes a sixteenth of what is left
    // and the slew decays exponentially.
    int shift = SHIFT_PLL + ntpdata->time_constant;
    return offset < 0 ? -((-offset) >> shift) : offset >> shift;
}

inline s64 shift_right(s64 a, int s) { return a < 0 ? -((-a) >> s) : a >> s; }

// Sums the length of a second, then divides by the ticks in it. The arithmetic is unsigned, so a
// negative correction wraps modulo 2^64 and still subtracts correctly. With a nominal tick and
// time_freq at +500 ppm, the second is 1,000,500,000 ns and a tick at HZ 1000 is 1,000,500 ns.
void ntp_update_frequency(ntp_data *ntpdata)
{
    u64 second_length = u64(ntpdata->tick_usec > 0 ? ntpdata->tick_usec : 0) * NSEC_PER_USEC * USER_HZ << 32;
    second_length += u64(ntpdata->ntp_tick_adj);
    second_length += u64(ntpdata->time_freq);
    u64 new_base = div_u64(second_length, u32(NTP_INTERVAL_FREQ));
    // Only the change of base is added, so the slew already mixed into tick_length for the current
    // second survives.
    ntpdata->tick_length += new_base - ntpdata->tick_length_base;
    ntpdata->tick_length_base = new_base;
}

inline bool ntp_synced_state(const ntp_data *ntpdata) { return !(ntpdata->time_status & STA_UNSYNC); }

// The frequency-locked loop's share of an offset update.
s64 ntp_update_offset_fll(ntp_data *ntpdata, s64 offset64, long secs)
{
    // Cleared first, so both early returns leave the status reporting phase-locked mode.
    ntpdata->time_status &= ~STA_MODE;
    if (secs < MINSEC)
        return 0;
    if (!(ntpdata->time_status & STA_FLL) && secs <= MAXSEC)
        return 0;
    ntpdata->time_status |= STA_MODE;
    // A quarter of offset/secs, scaled by 2^32: 1,000,000 ns over 1000 s adds 250 ns per second.
    // The MINSEC test above also keeps a zero or negative interval out of this division.
    return div64_long(offset64 << (32 - SHIFT_FLL), secs);
}

s64 clamp_s64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

void ntp_update_offset(ntp_data *ntpdata, long offset, time64_t now_sec)
{
    if (!(ntpdata->time_status & STA_PLL))
        return;
    if (!(ntpdata->time_status & STA_NANO)) {
        // Clamped before the multiplication so that it cannot overflow; the tighter phase limit
        // follows once the value is in nanoseconds.
        offset = long(clamp_s64(offset, -USEC_PER_SEC, USEC_PER_SEC));
        offset *= NSEC_PER_USEC;
    }
    offset = long(clamp_s64(offset, -MAXPHASE, MAXPHASE));
    // Whole seconds since the last update; held frequency takes no FLL or PLL share.
    s64 secs = (ntpdata->time_status & STA_FREQHOLD) ? 0 : now_sec - ntpdata->time_reftime;
    ntpdata->time_reftime = now_sec;
    s64 offset64 = offset;
    // Must see the true interval, before the cap below: with a time constant of 2 the cap is 32 s,
    // under MINSEC, and the frequency loop would never engage.
    s64 freq_adj = ntp_update_offset_fll(ntpdata, offset64, long(secs));
    if (unlikely(secs > (1ll << (SHIFT_PLL + 1 + ntpdata->time_constant))))
        secs = 1ll << (SHIFT_PLL + 1 + ntpdata->time_constant);
    // The phase-locked share, offset times interval over 4^(4 + constant). With a constant of 2,
    // 1,000,000 ns over 16 s gives 16,000,000 / 4096, about 3906 ns per second. The shift count
    // stays positive because the constant never exceeds MAXTC, where it is 4.
    freq_adj += (offset64 * secs) << (32 - 2 * (SHIFT_PLL + 2 + ntpdata->time_constant));
    freq_adj = clamp_s64(freq_adj + ntpdata->time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    ntpdata->time_freq = freq_adj;
    // Stored as a per-tick amount, replacing whatever remained of the previous offset.
    ntpdata->time_offset = div_s64(offset64 << 32, s32(NTP_INTERVAL_FREQ));
}

void process_adj_status(ntp_data *ntpdata, const __kernel_timex *txc, time64_t now_sec)
{
    // Leaving the PLL abandons any armed leap second and also drops STA_NANO, returning the units
    // to microseconds.
    if ((ntpdata->time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        ntpdata->time_state = TIME_OK;
        ntpdata->time_status = STA_UNSYNC;
        ntpdata->ntp_next_leap_sec = TIME64_MAX;
    }
    // Starts the interval now, so the first offset after enabling the PLL isn't weighed against a
    // stale reference time.
    if (!(ntpdata->time_status & STA_PLL) && (txc->status & STA_PLL))
        ntpdata->time_reftime = now_sec;
    ntpdata->time_status &= STA_RONLY;
    ntpdata->time_status |= txc->status & ~STA_RONLY;
}

// The order of the steps matters. Status comes first because it can clear STA_NANO; the unit must
// be settled before the time constant and offset are read, and the constant before the offset uses
// it. The tick length is recomputed last, from the final values.
void process_adjtimex_modes(ntp_data *ntpdata, const __kernel_timex *txc, time64_t now_sec, s32 *time_tai)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(ntpdata, txc, now_sec);
    if (txc->modes & ADJ_NANO)
        ntpdata->time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        ntpdata->time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY) {
        // A saturating product: a user frequency beyond the clamp cannot wrap into range.
        s64 freq = txc->freq;
        // The quotient is 32768000, which is 500 ppm with 16 fractional bits. Within it, a user
        // value of 65536 (1 ppm) becomes 1000 ns per second scaled by 2^32.
        if (freq > MAXFREQ_SCALED / PPM_SCALE)
            ntpdata->time_freq = MAXFREQ_SCALED;
        else if (freq < -MAXFREQ_SCALED / PPM_SCALE)
            ntpdata->time_freq = -MAXFREQ_SCALED;
        else
            ntpdata->time_freq = clamp_s64(freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    }
    if (txc->modes & ADJ_MAXERROR)
        ntpdata->time_maxerror = s32(clamp_s64(txc->maxerror, 0, NTP_PHASE_LIMIT));
    if (txc->modes & ADJ_ESTERROR)
        ntpdata->time_esterror = s32(clamp_s64(txc->esterror, 0, NTP_PHASE_LIMIT));
    if (txc->modes & ADJ_TIMECONST) {
        s64 tc = clamp_s64(txc->constant, 0, MAXTC);
        // In microsecond mode the constant is offset by 4, so 2 is stored as 6 and 8 is capped at
        // 10.
        if (!(ntpdata->time_status & STA_NANO))
            tc += 4;
        ntpdata->time_constant = s32(clamp_s64(tc, 0, MAXTC));
    }
    // An out-of-range TAI offset is ignored without an error.
    if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAX_TAI_OFFSET)
        *time_tai = s32(txc->constant);
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset(ntpdata, long(clamp_s64(txc->offset, -0x7fffffffll - 1, 0x7fffffffll)), now_sec);
    if (txc->modes & ADJ_TICK)
        ntpdata->tick_usec = s32(txc->tick);
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency(ntpdata);
}

} // namespace

// Drops both slews and any scheduled leap second, but keeps time_freq, so the learned frequency
// correction still shapes the new base.
void ntp_clear()
{
    ntp_data *ntpdata = &tk_ntp_data;
    ntpdata->time_adjust = 0;
    ntpdata->time_status |= STA_UNSYNC;
    ntpdata->time_maxerror = s32(NTP_PHASE_LIMIT);
    ntpdata->time_esterror = s32(NTP_PHASE_LIMIT);
    ntp_update_frequency(ntpdata);
    ntpdata->tick_length = ntpdata->tick_length_base;
    ntpdata->time_offset = 0;
    ntpdata->ntp_next_leap_sec = TIME64_MAX;
}

void ntp_init() { ntp_clear(); }

bool ntp_synced() { return ntp_synced_state(&tk_ntp_data); }

// Makes at most one state transition per call and returns the leap step: -1 when a second is
// inserted, 1 when one is deleted, otherwise 0.
int second_overflow(time64_t secs)
{
    ntp_data *ntpdata = &tk_ntp_data;
    int leap = 0;
    switch (ntpdata->time_state) {
    case TIME_OK:
        if (ntpdata->time_status & STA_INS) {
            ntpdata->time_state = TIME_INS;
            // The next midnight: second 100 of a day gives that day's end, and midnight itself
            // gives the one a full day later.
            ntpdata->ntp_next_leap_sec = secs + SECS_PER_DAY - (secs % SECS_PER_DAY);
        } else if (ntpdata->time_status & STA_DEL) {
            ntpdata->time_state = TIME_DEL;
            // The day's last second, the one to skip: from second 100 this is 100 + 86400 - 101 =
            // 86399.
            ntpdata->ntp_next_leap_sec = secs + SECS_PER_DAY - ((secs + 1) % SECS_PER_DAY);
        }
        break;
    case TIME_INS:
        if (!(ntpdata->time_status & STA_INS)) {
            ntpdata->ntp_next_leap_sec = TIME64_MAX;
            ntpdata->time_state = TIME_OK;
        } else if (secs == ntpdata->ntp_next_leap_sec) {
            leap = -1;
            // ntp_next_leap_sec is kept for one more second because ntp_adjtimex compares against
            // it in this state.
            ntpdata->time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(ntpdata->time_status & STA_DEL)) {
            ntpdata->ntp_next_leap_sec = TIME64_MAX;
            ntpdata->time_state = TIME_OK;
        } else if (secs == ntpdata->ntp_next_leap_sec) {
            leap = 1;
            ntpdata->ntp_next_leap_sec = TIME64_MAX;
            ntpdata->time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        ntpdata->ntp_next_leap_sec = TIME64_MAX;
        ntpdata->time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        // Waits for the user to clear both flags; otherwise the same request would arm another
        // leap for the next day.
        if (!(ntpdata->time_status & (STA_INS | STA_DEL)))
            ntpdata->time_state = TIME_OK;
        break;
    }

    // The maximum error grows by 500 us a second; past the phase limit the clock is unsynchronised.
    ntpdata->time_maxerror += MAX_TICKADJ;
    if (ntpdata->time_maxerror > NTP_PHASE_LIMIT) {
        ntpdata->time_maxerror = s32(NTP_PHASE_LIMIT);
        ntpdata->time_status |= STA_UNSYNC;
    }

    // This second's share of the phase offset.
    ntpdata->tick_length = ntpdata->tick_length_base;
    s64 delta = ntp_offset_chunk(ntpdata, ntpdata->time_offset);
    ntpdata->time_offset -= delta;
    ntpdata->tick_length += u64(delta);

    if (!ntpdata->time_adjust)
        return leap;
    // An adjustment of 1200 us takes three seconds: 500, 500, then the remaining 200 through the
    // last branch.
    if (ntpdata->time_adjust > MAX_TICKADJ) {
        ntpdata->time_adjust -= s32(MAX_TICKADJ);
        ntpdata->tick_length += u64(MAX_TICKADJ_SCALED);
        return leap;
    }
    if (ntpdata->time_adjust < -MAX_TICKADJ) {
        ntpdata->time_adjust += s32(MAX_TICKADJ);
        ntpdata->tick_length -= u64(MAX_TICKADJ_SCALED);
        return leap;
    }
    ntpdata->tick_length += u64((s64(ntpdata->time_adjust) * NSEC_PER_USEC / s64(HZ)) << 32);
    ntpdata->time_adjust = 0;
    return leap;
}

int timex_validate(const __kernel_timex *txc)
{
    if (txc->modes & ADJ_ADJTIME) {
        // Single-shot slews go alone; the read-only query needs no privilege.
        if (!(txc->modes & ADJ_OFFSET))
            return -EINVAL;
        if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        if ((txc->modes & ADJ_TICK) && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
            return -EINVAL;
    }
    // Privilege is checked again because a read-only ADJ_ADJTIME query passes the branch above
    // without it. The fraction must be non-negative, so -0.5 s is given as -1 s plus 500000 us.
    if (txc->modes & ADJ_SETOFFSET) {
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        if (txc->time.tv_usec < 0)
            return -EINVAL;
        if (txc->modes & ADJ_NANO) {
            if (txc->time.tv_usec >= NSEC_PER_SEC)
                return -EINVAL;
        } else if (txc->time.tv_usec >= USEC_PER_SEC) {
            return -EINVAL;
        }
    }
    return 0;
}

int ntp_adjtimex(__kernel_timex *txc, const timespec64 *ts, s32 *time_tai)
{
    ntp_data *ntpdata = &tk_ntp_data;
    int result;
    if (txc->modes & ADJ_ADJTIME) {
        s32 save_adjust = ntpdata->time_adjust;
        // Here ADJ_NANO marks the read-only query, matching the privilege exemption in
        // timex_validate.
        if (!(txc->modes & ADJ_NANO)) {
            ntpdata->time_adjust = s32(clamp_s64(txc->offset, -0x7fffffffll - 1, 0x7fffffffll));
            ntp_update_frequency(ntpdata);
        }
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(ntpdata, txc, ts->tv_sec, time_tai);
        // Turns the per-tick remainder back into nanoseconds; the phase clamp keeps the product
        // within 64 bits.
        s64 off = shift_right(ntpdata->time_offset * NTP_INTERVAL_FREQ, 32);
        if (!(ntpdata->time_status & STA_NANO))
            off = off / s64(NSEC_PER_USEC);
        txc->offset = off;
    }
    result = ntpdata->time_state;
    if (ntpdata->time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    // Shifting by 19 first keeps the product within 64 bits. The inverse is rounded up, so 1 ppm
    // comes back as exactly 65536 after truncation.
    txc->freq = shift_right(shift_right(ntpdata->time_freq, PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, 32);
    txc->maxerror = ntpdata->time_maxerror;
    txc->esterror = ntpdata->time_esterror;
    txc->status = ntpdata->time_status;
    txc->constant = ntpdata->time_constant;
    txc->precision = 1;
    txc->tolerance = MAXTOLERANCE;
    txc->tick = ntpdata->tick_usec;
    txc->tai = *time_tai;
    txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
    txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
    txc->time.tv_sec = ts->tv_sec;
    txc->time.tv_usec = ts->tv_nsec;
    if (!(ntpdata->time_status & STA_NANO))
        txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

    // During a leap second the reply shows the repeated (or skipped) second.
    if (unlikely(ts->tv_sec >= ntpdata->ntp_next_leap_sec)) {
        // The leap second has been reached but second_overflow has not yet handled it, so only the
        // reply is corrected, not the stored state.
        if (ntpdata->time_state == TIME_INS && (ntpdata->time_status & STA_INS)) {
            result = TIME_OOP;
            txc->tai++;
            txc->time.tv_sec--;
        }
        if (ntpdata->time_state == TIME_DEL && (ntpdata->time_status & STA_DEL)) {
            result = TIME_WAIT;
            txc->tai--;
            txc->time.tv_sec++;
        }
        if (ntpdata->time_state == TIME_OOP && ts->tv_sec == ntpdata->ntp_next_leap_sec)
            result = TIME_WAIT;
    }
    return result;
}

// "ntp_tick_adj=": a constant tick adjustment in nanoseconds per second, scaled by 2^32.
namespace {

int ntp_tick_adj_setup(char *str)
{
    s64 val;
    if (kstrtoll(str, 0, &val))
        return 0;
    // Shifted as unsigned so that a negative adjustment is well defined; it takes effect at the
    // next ntp_update_frequency.
    tk_ntp_data.ntp_tick_adj = s64(u64(val) << 32);
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

} // namespace

} // namespace vorel

// The vDSO time data page: at every publication of the timekeeper its read bases and the base
// times of the clocks are copied here under the page's sequence counts, so that user space
// can read the clocks without a system call.
#include <vorel/clocksource.h>
#include <vorel/compiler.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/timekeeper_internal.h>
#include <vorel/timekeeping.h>
#include <vorel/vdso_datapage.h>

#include "timekeeping_internal.h"

namespace vorel {

namespace {

// The hrtimer resolution the page reports: one tick.
constexpr u32 HRTIMER_RESOLUTION_NS = 1000000;

void vdso_write_begin(vdso_time_data *vd)
{
    for (unsigned i = 0; i < CS_BASES; i++)
        WRITE_ONCE(vd->clock_data[i].seq, vd->clock_data[i].seq + 1);
    smp_wmb();
}

void vdso_write_end(vdso_time_data *vd)
{
    smp_wmb();
    for (unsigned i = 0; i < CS_BASES; i++)
        WRITE_ONCE(vd->clock_data[i].seq, vd->clock_data[i].seq + 1);
}

void update_vdso_time_data(vdso_clock *vc, const timekeeper *tk)
{
    u32 shift = tk->read_mono.shift;
    u64 nsec_per_sec_shifted = u64(NSEC_PER_SEC) << shift;

    vdso_timestamp *vdso_ts = &vc->basetime[CLOCK_REALTIME];
    vdso_ts->sec = u64(tk->wall_sec);
    vdso_ts->nsec = tk->read_mono.shifted_nsec;

    vdso_ts = &vc->basetime[CLOCK_MONOTONIC];
    vdso_ts->sec = u64(tk->wall_sec + tk->wall_to_mono.tv_sec);
    u64 nsec = tk->read_mono.shifted_nsec + (u64(tk->wall_to_mono.tv_nsec) << shift);
    while (nsec >= nsec_per_sec_shifted) {
        nsec -= nsec_per_sec_shifted;
        vdso_ts->sec++;
    }
    vdso_ts->nsec = nsec;

    // The boot time is the monotonic time plus the time suspended.
    nsec += u64(tk->mono_to_boot.tv_nsec) << shift;
    vdso_ts = &vc->basetime[CLOCK_BOOTTIME];
    vdso_ts->sec = vc->basetime[CLOCK_MONOTONIC].sec + u64(tk->mono_to_boot.tv_sec);
    while (nsec >= nsec_per_sec_shifted) {
        nsec -= nsec_per_sec_shifted;
        vdso_ts->sec++;
    }
    vdso_ts->nsec = nsec;

    vdso_ts = &vc->basetime[CLOCK_TAI];
    vdso_ts->sec = u64(tk->wall_sec + tk->tai_offset);
    vdso_ts->nsec = tk->read_mono.shifted_nsec;
}

} // namespace

void update_vsyscall(timekeeper *tk)
{
    vdso_time_data *vdata = vdso_k_time_data();
    vdso_clock *vc = vdata->clock_data;
    vdso_write_begin(vdata);

    u32 clock_mode = tk->read_mono.clock->vdso_clock_mode;
    vc[CS_HRES_COARSE].clock_mode = clock_mode;
    vc[CS_RAW].clock_mode = clock_mode;

    vdso_timestamp *vdso_ts = &vc[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE];
    vdso_ts->sec = u64(tk->wall_sec);
    vdso_ts->nsec = tk->coarse_nsec;

    vdso_ts = &vc[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC_COARSE];
    vdso_ts->sec = u64(tk->wall_sec + tk->wall_to_mono.tv_sec);
    u64 nsec = u64(tk->coarse_nsec) + u64(tk->wall_to_mono.tv_nsec);
    while (nsec >= u64(NSEC_PER_SEC)) {
        nsec -= u64(NSEC_PER_SEC);
        vdso_ts->sec++;
    }
    vdso_ts->nsec = nsec;

    // The real-time base is current whatever the mode: a direct read needs it.
    vc[CS_HRES_COARSE].basetime[CLOCK_REALTIME].sec = u64(tk->wall_sec);
    vc[CS_HRES_COARSE].basetime[CLOCK_REALTIME].nsec = tk->read_mono.shifted_nsec;
    vdata->hrtimer_res = HRTIMER_RESOLUTION_NS;

    // Without a readable counter the vDSO calls the kernel: only the coarse values matter.
    if (clock_mode != VDSO_CLOCKMODE_NONE) {
        vc[CS_HRES_COARSE].cycle_last = tk->read_mono.cycle_last;
        vc[CS_HRES_COARSE].mask = tk->read_mono.mask;
        vc[CS_HRES_COARSE].mult = tk->read_mono.mult;
        vc[CS_HRES_COARSE].shift = tk->read_mono.shift;
        vc[CS_RAW].cycle_last = tk->read_raw.cycle_last;
        vc[CS_RAW].mask = tk->read_raw.mask;
        vc[CS_RAW].mult = tk->read_raw.mult;
        vc[CS_RAW].shift = tk->read_raw.shift;
        update_vdso_time_data(&vc[CS_HRES_COARSE], tk);
        vdso_ts = &vc[CS_RAW].basetime[CLOCK_MONOTONIC_RAW];
        vdso_ts->sec = u64(tk->raw_sec);
        vdso_ts->nsec = tk->read_raw.shifted_nsec;
    }
    vdso_write_end(vdata);
}

void update_vsyscall_tz()
{
    vdso_time_data *vdata = vdso_k_time_data();
    vdata->tz_minuteswest = sys_tz.tz_minuteswest;
    vdata->tz_dsttime = sys_tz.tz_dsttime;
}

unsigned long vdso_update_begin()
{
    unsigned long flags;
    raw_spin_lock_irqsave(timekeeper_lock(), flags);
    vdso_write_begin(vdso_k_time_data());
    return flags;
}

void vdso_update_end(unsigned long flags)
{
    vdso_write_end(vdso_k_time_data());
    raw_spin_unlock_irqrestore(timekeeper_lock(), flags);
}

} // namespace vorel

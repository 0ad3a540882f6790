// The vDSO time data page's update from the timekeeper, shared by the full publication
// (vsyscall.cpp) and the tick's advance (timekeeping.cpp), which runs it in line.
#pragma once

#include <vorel/clocksource.h>
#include <vorel/compiler.h>
#include <vorel/hrtimer.h>
#include <vorel/time64.h>
#include <vorel/timekeeper_internal.h>
#include <vorel/vdso_datapage.h>

namespace vorel {

inline void vdso_write_begin(vdso_time_data *vd)
{
    for (unsigned i = 0; i < CS_BASES; i++)
        WRITE_ONCE(vd->clock_data[i].seq, vd->clock_data[i].seq + 1);
    smp_wmb();
}

inline void vdso_write_end(vdso_time_data *vd)
{
    smp_wmb();
    for (unsigned i = 0; i < CS_BASES; i++)
        WRITE_ONCE(vd->clock_data[i].seq, vd->clock_data[i].seq + 1);
}

// The carry of whole seconds out of shifted nanoseconds below two seconds' worth.
__always_inline void carry_seconds(u64 &sec, u64 &nsec, u64 per_sec)
{
    while (nsec >= per_sec) {
        nsec -= per_sec;
        sec++;
    }
}

// The shifted nanoseconds of the wall-to-monotonic and the monotonic-to-boot offsets, as the
// last full update computed them: the page's monotonic and boot-time bases add them to the
// shifted wall nanoseconds.  Only a full update changes the offsets or the shift, so an advance
// takes them from here rather than shifting both 64-bit values again at every tick.
struct vsyscall_shifted {
    u64 wtm_nsec;
    u64 boot_nsec;
};
extern vsyscall_shifted vs_shifted;

// The page's update at a publication of the timekeeper (under its lock).  whole: the full
// update (update_vsyscall); otherwise the update after an advance that set no clock and kept
// the clocksource, in line in the advance's publication: the clocksource's constant fields
// (clock mode, mask, shift, raw multiplier) and the resolution are left as the last full update
// wrote them, and so are the values of the seconds and the multiplier unless rare says that the
// advance carried a second or changed the multiplier (the page holds the live record's values
// until then).  per_sec: a second in shifted nanoseconds.  The record is read into locals first,
// so that the page's stores do not make the compiler read it again.
template <bool whole> __always_inline void vsyscall_update(const timekeeper *tk, bool rare, u64 per_sec)
{
    vdso_time_data *vdata = vdso_k_time_data();
    vdso_clock *vc = vdata->clock_data;
    vdso_clock *hres = &vc[CS_HRES_COARSE], *raw = &vc[CS_RAW];

    u32 clock_mode = tk->read_mono.clock->vdso_clock_mode;
    u64 wall_sec = u64(tk->wall_sec);
    u64 wall_nsec = tk->read_mono.shifted_nsec;
    u64 mono_sec = u64(tk->wall_sec + tk->wall_to_mono.tv_sec);
    u64 wtm_nsec = u64(tk->wall_to_mono.tv_nsec);
    u64 coarse_nsec = tk->coarse_nsec;

    vdso_write_begin(vdata);
    if (whole) {
        hres->clock_mode = clock_mode;
        raw->clock_mode = clock_mode;
    }

    if (rare)
        hres->basetime[CLOCK_REALTIME_COARSE].sec = wall_sec;
    hres->basetime[CLOCK_REALTIME_COARSE].nsec = coarse_nsec;

    u64 sec = mono_sec;
    u64 nsec = coarse_nsec + wtm_nsec;
    carry_seconds(sec, nsec, u64(NSEC_PER_SEC));
    hres->basetime[CLOCK_MONOTONIC_COARSE].sec = sec;
    hres->basetime[CLOCK_MONOTONIC_COARSE].nsec = nsec;

    // The real-time base is current whatever the mode: a direct read needs it.
    if (rare)
        hres->basetime[CLOCK_REALTIME].sec = wall_sec;
    hres->basetime[CLOCK_REALTIME].nsec = wall_nsec;
    if (whole)
        vdata->hrtimer_res = HRTIMER_RESOLUTION_NS; // one tick

    // Without a readable counter the vDSO calls the kernel: only the coarse values matter.
    if (clock_mode != VDSO_CLOCKMODE_NONE) {
        u32 shift = tk->read_mono.shift;
        if (whole)
            vs_shifted = {wtm_nsec << shift, u64(tk->mono_to_boot.tv_nsec) << shift};
        u64 boot_sec = u64(tk->mono_to_boot.tv_sec);
        u64 boot_nsec = vs_shifted.boot_nsec;
        u64 mono_cycle_last = tk->read_mono.cycle_last;
        u64 raw_cycle_last = tk->read_raw.cycle_last;
        u64 raw_nsec = tk->read_raw.shifted_nsec;

        hres->cycle_last = mono_cycle_last;
        if (rare)
            hres->mult = tk->read_mono.mult;
        raw->cycle_last = raw_cycle_last;
        if (whole) {
            hres->mask = tk->read_mono.mask;
            hres->shift = shift;
            raw->mask = tk->read_raw.mask;
            raw->mult = tk->read_raw.mult;
            raw->shift = tk->read_raw.shift;
        }

        sec = mono_sec;
        nsec = wall_nsec + vs_shifted.wtm_nsec;
        carry_seconds(sec, nsec, per_sec);
        hres->basetime[CLOCK_MONOTONIC].sec = sec;
        hres->basetime[CLOCK_MONOTONIC].nsec = nsec;

        // The boot time is the monotonic time plus the time suspended.
        sec += boot_sec;
        nsec += boot_nsec;
        carry_seconds(sec, nsec, per_sec);
        hres->basetime[CLOCK_BOOTTIME].sec = sec;
        hres->basetime[CLOCK_BOOTTIME].nsec = nsec;

        if (rare) {
            hres->basetime[CLOCK_TAI].sec = u64(tk->wall_sec + tk->tai_offset);
            raw->basetime[CLOCK_MONOTONIC_RAW].sec = u64(tk->raw_sec);
        }
        hres->basetime[CLOCK_TAI].nsec = wall_nsec;
        raw->basetime[CLOCK_MONOTONIC_RAW].nsec = raw_nsec;
    }
    vdso_write_end(vdata);
}

} // namespace vorel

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
#include "vsyscall_update.h"

namespace vorel {

constinit vsyscall_shifted vs_shifted = {};

void update_vsyscall(timekeeper *tk) { vsyscall_update<true>(tk, true, u64(NSEC_PER_SEC) << tk->read_mono.shift); }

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

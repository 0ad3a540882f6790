// /proc/uptime: the time since boot (suspend included, shifted by the reader's time namespace)
// and the CPU's idle time, each in seconds and hundredths.
#include <vorel/init.h>
#include <vorel/kernel_stat.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>

namespace vorel {

static int uptime_proc_show(seq_file *m, void *)
{
    timespec64 uptime;
    ktime_get_boottime_ts64(&uptime);
    timens_add_boottime(&uptime);
    u64 idle_nsec = READ_ONCE(kcpustat_cpu(0).cpustat[CPUTIME_IDLE]);
    constexpr u64 nsec_per_sec = u64(NSEC_PER_SEC), nsec_per_hundredth = nsec_per_sec / 100;
    unsigned long idle_sec = (unsigned long)(idle_nsec / nsec_per_sec);
    unsigned long idle_hundredths = (unsigned long)((idle_nsec % nsec_per_sec) / nsec_per_hundredth);
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
               (unsigned long)(u64(uptime.tv_nsec) / nsec_per_hundredth), idle_sec, idle_hundredths);
    return 0;
}

int proc_uptime_init()
{
    proc_dir_entry *pde = proc_create_single("uptime", 0, nullptr, uptime_proc_show);
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_uptime_init);

} // namespace vorel

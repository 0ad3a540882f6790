// The system-information mask: report names mapped to bits, and the reports the bits select,
// printed when the kernel is in trouble.  Of the reports only the memory report exists in this
// build; the task and timer reports belong to the scheduler and the timers, and the lock,
// tracer and all-CPU back-trace reports have nothing to show here.
#include <vorel/crash_services.h>
#include <vorel/mmzone.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>

namespace vorel {

constexpr unsigned long SYS_INFO_MEM = 1ul << 1;

static const char *const si_names[] = {"tasks", "mem", "timers", "locks", "ftrace", "", "all_bt", "blocked_tasks"};

// The global mask (the "kernel_sys_info" setting).
constinit unsigned long kernel_si_mask = 0;

unsigned long sys_info_parse_param(char *str)
{
    unsigned long si_bits = 0;
    char *s;
    while ((s = strsep(&str, ",")) && *s) {
        int i = match_string(si_names, sizeof(si_names) / sizeof(si_names[0]), s);
        if (i >= 0 && si_names[i][0])
            si_bits |= 1ul << i;
    }
    return si_bits;
}

void sys_info(unsigned long si_mask)
{
    unsigned long mask = si_mask ? si_mask : kernel_si_mask;
    if (mask & SYS_INFO_MEM)
        __show_mem(0, nullptr, MAX_NR_ZONES - 1);
}

} // namespace vorel

// The system-information mask: report names mapped to bits, and the reports the bits select,
// printed when the kernel is in trouble.  The lock, tracer and all-CPU back-trace reports have
// nothing to show in this build (no lock-dependency debugging, no tracer, one CPU).
#include <vorel/crash_services.h>
#include <vorel/init.h>
#include <vorel/errno.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/timer_list.h>
#include <vorel/vmstat.h>

namespace vorel {

namespace {

constexpr unsigned long SYS_INFO_TASKS = 1ul << 0;
constexpr unsigned long SYS_INFO_MEM = 1ul << 1;
constexpr unsigned long SYS_INFO_TIMERS = 1ul << 2;
constexpr unsigned long SYS_INFO_BLOCKED_TASKS = 1ul << 7;

constexpr const char *si_names[] = {"tasks", "mem", "timers", "locks", "ftrace", "", "all_bt", "blocked_tasks"};
constexpr size_t nr_si_names = sizeof(si_names) / sizeof(si_names[0]);

// Room for every name with a separator (or the final NUL) after each.
constexpr size_t si_names_text_size()
{
    size_t n = 0;
    for (const char *name : si_names)
        n += __builtin_strlen(name) + 1;
    return n;
}

} // namespace

// The global mask (the "kernel_sys_info" setting).
constinit unsigned long kernel_si_mask = 0;

unsigned long sys_info_parse_param(char *str)
{
    unsigned long si_bits = 0;
    char *s;
    while ((s = strsep(&str, ",")) && *s) {
        int i = match_string(si_names, nr_si_names, s);
        if (i >= 0 && si_names[i][0])
            si_bits |= 1ul << i;
    }
    return si_bits;
}

int sysctl_sys_info_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    constexpr size_t maxlen = si_names_text_size();
    auto *si_mask = static_cast<unsigned long *>(table->data);
    char *names = static_cast<char *>(kzalloc(maxlen, GFP_KERNEL));
    if (!names)
        return -ENOMEM;
    ctl_table text_table = *table;
    text_table.data = names;
    text_table.maxlen = int(maxlen);
    int ret;
    if (write) {
        ret = proc_dostring(&text_table, write, buffer, lenp, ppos);
        if (!ret)
            *si_mask = sys_info_parse_param(names);
    } else {
        char *p = names;
        bool first = true;
        for (size_t i = 0; i < nr_si_names; i++) {
            if (!(*si_mask & (1ul << i)) || !si_names[i][0])
                continue;
            if (!first)
                *p++ = ',';
            size_t n = strlen(si_names[i]);
            memcpy(p, si_names[i], n);
            p += n;
            first = false;
        }
        ret = proc_dostring(&text_table, write, buffer, lenp, ppos);
    }
    kfree(names);
    return ret;
}

void sys_info(unsigned long si_mask)
{
    unsigned long mask = si_mask ? si_mask : kernel_si_mask;
    if (mask & SYS_INFO_TASKS)
        show_state_filter(0);
    if (mask & SYS_INFO_MEM)
        __show_mem(0, nullptr, MAX_NR_ZONES - 1);
    if (mask & SYS_INFO_TIMERS)
        sysrq_timer_list_show();
    if (mask & SYS_INFO_BLOCKED_TASKS)
        show_state_filter(TASK_UNINTERRUPTIBLE);
}

} // namespace vorel

namespace vorel {

// The global mask as the "kernel" directory's "kernel_sys_info", registered at boot.
static const ctl_table sys_info_sysctls[] = {
    {.procname = "kernel_sys_info", .data = &kernel_si_mask, .maxlen = sizeof(kernel_si_mask), .mode = 0644,
     .proc_handler = sysctl_sys_info_handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};

static int sys_info_sysctl_init()
{
    register_sysctl_init("kernel", sys_info_sysctls);
    return 0;
}
subsys_initcall(sys_info_sysctl_init);

} // namespace vorel

// The kernel log's sysctls in "kernel": the four log levels, the printk rate limit, the delay
// after each message, the kmsg write policy, and the two restrictions that only an
// administrator may change (who may read the log, how pointers are shown).
#include "internal.h"

#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/ratelimit.h>
#include <vorel/syslog.h>
#include <vorel/sysctl.h>
#include <vorel/vsprintf_internal.h>

namespace vorel {

extern int printk_delay_ms;
extern char devkmsg_log_str[];
int devkmsg_sysctl_set_loglvl(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

namespace {

// The bounds of the entries.
constexpr int int_zero = 0, int_one = 1, int_two = 2, ten_thousand = 10000;

int proc_dointvec_minmax_sysadmin(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

constinit const ctl_table printk_sysctls[] = {
    {.procname = "printk", .data = &console_printk[0], .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "printk_ratelimit", .data = &printk_rate_state.interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "printk_ratelimit_burst", .data = &printk_rate_state.burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "printk_delay", .data = &printk_delay_ms, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = const_cast<int *>(&int_zero),
     .extra2 = const_cast<int *>(&ten_thousand)},
    {.procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = 10, .mode = 0644,
     .proc_handler = devkmsg_sysctl_set_loglvl, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .poll = nullptr, .extra1 = const_cast<int *>(&int_zero), .extra2 = const_cast<int *>(&int_one)},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .poll = nullptr, .extra1 = const_cast<int *>(&int_zero), .extra2 = const_cast<int *>(&int_two)},
};

} // namespace

int printk_sysctl_init()
{
    register_sysctl_init("kernel", printk_sysctls);
    return 0;
}
late_initcall(printk_sysctl_init);

} // namespace vorel

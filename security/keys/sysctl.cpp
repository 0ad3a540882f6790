// The quota limits and the collector's delay under /proc/sys/kernel/keys.
#include <vorel/init.h>
#include <vorel/sysctl.h>

#include "internal.h"

namespace vorel {

static const ctl_table key_sysctls[] = {
    {.procname = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.procname = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.procname = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.procname = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.procname = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX},
};

int init_security_keys_sysctls()
{
    register_sysctl_init("kernel/keys", key_sysctls);
    return 0;
}
early_initcall(init_security_keys_sysctls);

} // namespace vorel

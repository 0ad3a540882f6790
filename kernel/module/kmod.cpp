// Requests for modules from user space: the module name is formatted and checked, and the
// modprobe helper is run for it ("modprobe -q -- NAME") through the user-mode helper, at most
// 50 requests at a time.
#include "internal.h"

#include <asm/test_points.h>
#include <vorel/async.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/semaphore.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/sysctl.h>
#include <vorel/umh.h>

namespace vorel {

constinit char modprobe_path[256] = "/sbin/modprobe";

// Concurrent requests, and how long a request waits for a slot.
constexpr int MAX_KMOD_CONCURRENT = 50;
constexpr int MAX_KMOD_ALL_BUSY_TIMEOUT = 5;
static constinit DEFINE_SEMAPHORE(kmod_concurrent_max, MAX_KMOD_CONCURRENT);

static void free_modprobe_argv(subprocess_request *info)
{
    kfree(info->argv[3]); // the copy of the name
    kfree(info->argv);
}

static int call_modprobe(char *orig_module_name, int wait)
{
    char **argv = static_cast<char **>(kmalloc(sizeof(char *) * 5, GFP_KERNEL));
    if (!argv)
        return -ENOMEM;
    char *module_name = kstrdup(orig_module_name, GFP_KERNEL);
    if (!module_name) {
        kfree(argv);
        return -ENOMEM;
    }
    static char home[] = "HOME=/", term[] = "TERM=vorel", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
    static char *envp[] = {home, term, path, nullptr};
    static char quiet[] = "-q", dashes[] = "--";
    argv[0] = modprobe_path;
    argv[1] = quiet;
    argv[2] = dashes;
    argv[3] = module_name;
    argv[4] = nullptr;
    subprocess_request *info =
        call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
    if (!info) {
        kfree(module_name);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

int __request_module(bool wait, const char *fmt, ...)
{
    // A synchronous request from an asynchronous call could wait for the very call that
    // loads the module.
    WARN_ON_ONCE(wait && current_is_async());
    if (!modprobe_path[0])
        return -ENOENT;
    char module_name[MODULE_NAME_LEN];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    va_end(args);
    if (len >= int(MODULE_NAME_LEN))
        return -ENAMETOOLONG;
    int ret;
    if (arch_request_module(module_name, wait, &ret))
        return ret;

    ret = down_timeout(&kmod_concurrent_max, MAX_KMOD_ALL_BUSY_TIMEOUT * HZ);
    if (ret) {
        pr_warn_ratelimited("request_module: modprobe %s cannot be processed, kmod busy with %d threads for "
                            "more than %d seconds now\n",
                            module_name, MAX_KMOD_CONCURRENT, MAX_KMOD_ALL_BUSY_TIMEOUT);
        return ret;
    }
    ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    up(&kmod_concurrent_max);
    return ret;
}

// "modules_disabled" takes only 1: once set it stays.
static const ctl_table module_sysctl_table[] = {
    {.procname = "modprobe", .data = modprobe_path, .maxlen = sizeof(modprobe_path), .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_ONE},
};

static int init_module_sysctls()
{
    register_sysctl_init("kernel", module_sysctl_table);
    return 0;
}
subsys_initcall(init_module_sysctls);

} // namespace vorel

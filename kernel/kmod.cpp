// Requests for modules from user space: the module name is formatted and checked, and the
// modprobe helper is run for it ("modprobe -q -- NAME"); without a helper program the request
// fails.
#include <asm/test_points.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/sprintf.h>

namespace vorel {

constinit char modprobe_path[256] = "/sbin/modprobe";

int __request_module(bool wait, const char *fmt, ...)
{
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
    // No program can be executed: the helper does not run.
    return -ENOENT;
}

} // namespace vorel

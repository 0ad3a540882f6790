// Module references and requests.  Every piece of code in this kernel is built into the image:
// no module is ever loaded, so the only owner a reference can name is the image itself (a null
// module), which is always present and needs no count, and a request for a module by name
// always finds nothing to load.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/sprintf.h>
#include <stdarg.h>

namespace vorel {

bool try_module_get(module *mod)
{
    // Only a loader makes module records; none exists, so a record here is a caller's fault.
    return !WARN_ON_ONCE(mod);
}

void __module_get(module *mod) { WARN_ON_ONCE(mod); }

void module_put(module *mod) { WARN_ON_ONCE(mod); }

int __request_module(bool, const char *fmt, ...)
{
    char name[MODULE_NAME_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    if (n >= int(MODULE_NAME_LEN))
        return -ENAMETOOLONG;
    // No module can be loaded: there is no modprobe program to ask.
    pr_debug("request_module: %s: no module loader\n", name);
    return -ENOENT;
}

} // namespace vorel

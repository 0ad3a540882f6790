// References on modules.
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/export.h>
#include <vorel/kthread.h>
#include <vorel/module.h>

namespace vorel {

// Counts references on a module, treating null as the image itself, which needs no counting.
// try_module_get refuses a going module or a zero count; __module_get checks neither.
bool try_module_get(module *mod)
{
    if (!mod)
        return true;
    if (READ_ONCE(mod->state) == MODULE_STATE_GOING)
        return false;
    return atomic_inc_not_zero(&mod->refcnt);
}
EXPORT_SYMBOL(try_module_get);

void __module_get(module *mod)
{
    if (mod)
        atomic_inc(&mod->refcnt);
}
EXPORT_SYMBOL(__module_get);

void module_put(module *mod)
{
    if (!mod)
        return;
    // A failed exchange reloads c, so the check runs again on the new count and it cannot drop
    // below zero.
    int c = atomic_read(&mod->refcnt);
    do {
        if (WARN_ON(c <= 0))
            return;
    } while (!atomic_try_cmpxchg(&mod->refcnt, &c, c - 1));
}
EXPORT_SYMBOL(module_put);

void __module_put_and_kthread_exit(module *mod, long code)
{
    module_put(mod);
    kthread_exit(code);
}

} // namespace vorel

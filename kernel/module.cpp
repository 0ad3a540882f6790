// References on modules.
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/kthread.h>
#include <vorel/module.h>

namespace vorel {

bool try_module_get(module *mod)
{
    if (!mod)
        return true;
    if (READ_ONCE(mod->state) == MODULE_STATE_GOING)
        return false;
    return atomic_inc_not_zero(&mod->refcnt);
}

void __module_get(module *mod)
{
    if (mod)
        atomic_inc(&mod->refcnt);
}

void module_put(module *mod)
{
    if (!mod)
        return;
    int c = atomic_read(&mod->refcnt);
    do {
        if (WARN_ON(c <= 0))
            return;
    } while (!atomic_try_cmpxchg(&mod->refcnt, &c, c - 1));
}

void __module_put_and_kthread_exit(module *mod, long code)
{
    module_put(mod);
    kthread_exit(code);
}

} // namespace vorel

// Run-once: one spin lock, taken with interrupts disabled, serialises every site's first
// run, so a once-function may run in any context and never twice.  The sleepable sites share
// one mutex instead.  Once a site has run, its static key is disabled so the site costs
// nothing more: directly for the sleepable sites, through a work item for the others (which
// may have run in atomic context).
#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/module.h>
#include <vorel/mutex.h>
#include <vorel/once.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/workqueue.h>

namespace vorel {

namespace {

DEFINE_SPINLOCK(once_lock);
constinit DEFINE_MUTEX(once_mutex);

struct once_work {
    work_item work;
    static_key_true *key;
    module *mod;
};
static_assert(sizeof(once_work) == 24);

void once_deferred(work_item *w)
{
    auto *work = container_of(w, once_work, work);
    BUG_ON(!static_key_enabled(work->key));
    static_key_disable(&work->key->key);
    // The site's code may go now.
    module_put(work->mod);
    kfree(work);
}

// Nothing more happens when the record cannot be had: the key stays enabled and the site,
// being done, does nothing when reached again.
void once_disable_jump(static_key_true *key, module *mod)
{
    auto *work = static_cast<once_work *>(kmalloc(sizeof(once_work), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(&work->work, once_deferred);
    work->key = key;
    // The site's module stays until its key is disabled.
    __module_get(mod);
    work->mod = mod;
    schedule_work(&work->work);
}

} // namespace

bool __do_once_start(bool *done, unsigned long *flags)
{
    spin_lock_irqsave(&once_lock, *flags);
    if (*done) {
        spin_unlock_irqrestore(&once_lock, *flags);
        return false;
    }
    return true;
}

void __do_once_done(bool *done, static_key_true *once_key, unsigned long *flags, module *mod)
{
    *done = true;
    spin_unlock_irqrestore(&once_lock, *flags);
    once_disable_jump(once_key, mod);
}

bool __do_once_sleepable_start(bool *done)
{
    mutex_lock(&once_mutex);
    if (*done) {
        mutex_unlock(&once_mutex);
        return false;
    }
    return true;
}

void __do_once_sleepable_done(bool *done, static_key_true *once_key, module *)
{
    *done = true;
    mutex_unlock(&once_mutex);
    static_key_disable(&once_key->key);
}

} // namespace vorel

// Run-once: one spin lock, taken with interrupts disabled, serialises every site's first
// run, so a once-function may run in any context and never twice.
#include <vorel/once.h>
#include <vorel/spinlock.h>

namespace vorel {

namespace {
DEFINE_SPINLOCK(once_lock);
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

// The key would be disabled by a work item on the system workqueue, which does not exist in
// this build yet; until then the key stays enabled, as when that work item cannot be
// allocated: later calls find the site done and do nothing.
void __do_once_done(bool *done, static_key_true *, unsigned long *flags, module *)
{
    *done = true;
    spin_unlock_irqrestore(&once_lock, *flags);
}

} // namespace vorel

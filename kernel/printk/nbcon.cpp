// The console flush decision: which printing methods apply right now, by the priority of the
// calling context (normal, emergency section, panic) and by which kinds of console are
// registered.  Also the emergency sections and the permission for legacy consoles to print in
// a panic.  None of this system's consoles is non-blocking, so no printer thread ever runs and
// the non-blocking methods are chosen only if such a console were registered.
#include "internal.h"

#include <vorel/bug.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>

namespace vorel {

constinit bool printk_kthreads_running = false;
constinit bool legacy_allow_panic_sync = false;

namespace {

// Emergency sections: all processors, and this processor's nesting (an early-boot instance
// serves until per-CPU data is ready).
constinit atomic_t nbcon_cpu_emergency_cnt = ATOMIC_INIT(0);
constinit unsigned int nbcon_pcpu_emergency_nesting;
constinit unsigned int early_nbcon_pcpu_emergency_nesting;

unsigned int *nbcon_get_cpu_emergency_nesting()
{
    return printk_percpu_data_ready() ? &nbcon_pcpu_emergency_nesting : &early_nbcon_pcpu_emergency_nesting;
}

} // namespace

nbcon_prio nbcon_get_default_prio()
{
    if (panic_on_this_cpu())
        return NBCON_PRIO_PANIC;
    if (*nbcon_get_cpu_emergency_nesting())
        return NBCON_PRIO_EMERGENCY;
    return NBCON_PRIO_NORMAL;
}

void printk_get_console_flush_type(console_flush_type *ft)
{
    *ft = {};
    bool nbcon_usable = nbcon_console_present && !boot_console_present;
    bool legacy_present = legacy_console_present || boot_console_present;

    nbcon_prio prio = nbcon_get_default_prio();
    switch (prio) {
    case NBCON_PRIO_NORMAL:
    case NBCON_PRIO_EMERGENCY:
        // An emergency prints nbcon consoles in the caller's context, never by their threads.
        if (nbcon_usable) {
            if (prio == NBCON_PRIO_NORMAL && printk_kthreads_running && !console_irqwork_blocked)
                ft->nbcon_offload = true;
            else
                ft->nbcon_atomic = true;
        }
        if (legacy_present) {
            if (!is_printk_legacy_deferred())
                ft->legacy_direct = true;
            else if (!console_irqwork_blocked)
                ft->legacy_offload = true;
        }
        break;
    case NBCON_PRIO_PANIC:
        if (nbcon_usable)
            ft->nbcon_atomic = true;
        // Legacy consoles may hang a panic: with nbcon consoles to print, wait for permission.
        if (legacy_present && !is_printk_legacy_deferred() && !(ft->nbcon_atomic && !legacy_allow_panic_sync))
            ft->legacy_direct = true;
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
}

void nbcon_cpu_emergency_enter()
{
    preempt_disable();
    atomic_inc(&nbcon_cpu_emergency_cnt);
    (*nbcon_get_cpu_emergency_nesting())++;
}

void nbcon_cpu_emergency_exit()
{
    unsigned int *nesting = nbcon_get_cpu_emergency_nesting();
    if (!WARN_ON_ONCE(*nesting == 0))
        (*nesting)--;
    // Leaving the last emergency section would wake the printer threads if they were used.
    if (!WARN_ON_ONCE(atomic_read(&nbcon_cpu_emergency_cnt) == 0))
        atomic_dec(&nbcon_cpu_emergency_cnt);
    preempt_enable();
}

void printk_legacy_allow_panic_sync()
{
    legacy_allow_panic_sync = true;
    console_flush_type ft;
    printk_get_console_flush_type(&ft);
    if (ft.legacy_direct) {
        if (console_trylock())
            console_unlock();
    }
}

} // namespace vorel

namespace vorel {

// No non-blocking console can register (the log refuses them), so there is nothing to flush.
void nbcon_atomic_flush_unsafe() {}

} // namespace vorel

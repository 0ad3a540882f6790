// Context tracking of the one CPU.  The state word's counter advances by 4 at every entry to
// and exit from an extended quiescent state (idle), so bit 2 tells whether RCU watches; the
// low bits say kernel (0) or idle (1).  Interrupts from idle make RCU watch for their duration.
#include <vorel/bug.h>
#include <vorel/context_tracking.h>
#include <vorel/irqflags.h>
#include <vorel/sched.h>

#include "rcu/rcu.h"

namespace vorel {

constinit context_tracking context_tracking_cpu = {
    .state = ATOMIC_INIT(CT_RCU_WATCHING),
    .nesting = 1,
    .nmi_nesting = CT_NESTING_IRQ_NONIDLE,
};

int ct_kernel_enter_state(int offset) { return atomic_add_return(offset, &context_tracking_cpu.state); }
int ct_kernel_exit_state(int offset) { return atomic_add_return(offset, &context_tracking_cpu.state); }

// Leaving idle: idle context to kernel context, counter advanced (3 = -1 + 4).
static void ct_kernel_enter()
{
    context_tracking *ct = &context_tracking_cpu;
    if (ct->nesting) {
        ct->nesting++;
        return;
    }
    ct_kernel_enter_state(CT_RCU_WATCHING - CT_STATE_IDLE);
    ct->nesting = 1;
    WARN_ON_ONCE(ct->nmi_nesting);
    ct->nmi_nesting = CT_NESTING_IRQ_NONIDLE;
}

// Entering idle: kernel context to idle context, counter advanced (5 = 1 + 4).
static void ct_kernel_exit()
{
    context_tracking *ct = &context_tracking_cpu;
    WARN_ON_ONCE(ct->nmi_nesting != CT_NESTING_IRQ_NONIDLE);
    ct->nmi_nesting = 0;
    if (ct->nesting != 1) {
        ct->nesting--;
        return;
    }
    // A quiescent state the task still owes RCU is reported while RCU still watches.
    rcu_preempt_deferred_qs(current);
    ct->nesting = 0;
    ct_kernel_exit_state(CT_RCU_WATCHING + CT_STATE_IDLE);
}

void ct_idle_enter() { ct_kernel_exit(); }

void ct_idle_exit()
{
    irq_save_guard g;
    ct_kernel_enter();
}

void ct_nmi_enter() { ct_nmi_enter_state(); }
void ct_nmi_exit() { ct_nmi_exit_state(); }

void ct_irq_enter_irqson()
{
    irq_save_guard g;
    ct_irq_enter();
}

void ct_irq_exit_irqson()
{
    irq_save_guard g;
    ct_irq_exit();
}

} // namespace vorel

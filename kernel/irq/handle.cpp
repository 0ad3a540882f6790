// Running a line's handlers for one delivery: the chain walk with the handler-result protocol,
// the wake of handler threads, the handler-duration check ("irqhandler.duration_warn_us="), and
// the delivery entry points that architecture and cascaded controllers call.
#include <vorel/random.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/sched_clock.h>

#include "internals.h"

namespace vorel {

static constinit bool irqhandler_duration_check_enabled = false;
static constinit u64 irqhandler_duration_threshold_ns = 0;

static int irqhandler_duration_check_setup(char *arg)
{
    unsigned long val;
    int ret = kstrtoul(arg, 0, &val);
    if (ret) {
        pr_err("Unable to parse irqhandler.duration_warn_us setting: ret=%d\n", ret);
        return 0;
    }
    if (!val) {
        pr_err("Invalid irqhandler.duration_warn_us setting, must be > 0\n");
        return 0;
    }
    // The option is in microseconds and sched_clock counts nanoseconds: 250 becomes 250000. The
    // threshold is stored before the check is switched on, so no handler is measured against zero.
    irqhandler_duration_threshold_ns = u64(val) * 1000;
    irqhandler_duration_check_enabled = true;
    return 1;
}
__setup("irqhandler.duration_warn_us=", irqhandler_duration_check_setup);

irqreturn_t no_action(int, void *) { return IRQ_NONE; }

// Marks the action's thread as having work and wakes it. IRQTF_RUNTHREAD merges repeated wakes:
// while it is still set, a further call returns early, so threads_active is raised once per
// pending run. For an exiting thread nothing is changed.
void __irq_wake_thread(irq_desc *desc, irqaction *action)
{
    if (action->thread->flags & PF_EXITING)
        return;
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_state(action->thread, TASK_INTERRUPTIBLE);
}

static void warn_no_thread(unsigned int irq, irqaction *action)
{
    if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
        return;
    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.\n", irq,
           action->name);
}

static irqreturn_t irq_call_handler(irqaction *action, unsigned int irq)
{
    if (!irqhandler_duration_check_enabled)
        return action->handler(int(irq), action->dev_id);
    u64 start = sched_clock();
    irqreturn_t res = action->handler(int(irq), action->dev_id);
    u64 duration = sched_clock() - start;
    // Strictly greater: with a threshold of 250000 ns, exactly 250 us passes silently. The rate
    // limit state is static, so all lines share it.
    if (duration > irqhandler_duration_threshold_ns) {
        static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
        if (__ratelimit(&rs))
            printk(KERN_WARNING "[CPU%u] long duration of IRQ[%u:%ps], took: %llu us\n", 0u, irq,
                   reinterpret_cast<void *>(action->handler), duration / 1000);
    }
    return res;
}

irqreturn_t __handle_irq_event_percpu(irq_desc *desc)
{
    irqreturn_t retval = IRQ_NONE;
    unsigned int irq = desc->irq_data.irq;
    for (irqaction *action = desc->action; action; action = action->next) {
        irqreturn_t res = irq_call_handler(action, irq);
        // WARN_ONCE prints a single time but yields its condition on each pass, so interrupts are
        // turned off again before the next handler whenever one left them on.
        if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
                      reinterpret_cast<void *>(action->handler)))
            local_irq_disable();
        if (res == IRQ_WAKE_THREAD) {
            if (!action->thread_fn) {
                warn_no_thread(irq, action);
            } else {
                __irq_wake_thread(desc, action);
            }
        }
        // Results are ORed, so one handler that claims the interrupt is enough for the line even
        // if others on it return IRQ_NONE.
        retval |= res;
    }
    return retval;
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc)
{
    irqreturn_t retval = __handle_irq_event_percpu(desc);
    add_interrupt_randomness(int(desc->irq_data.irq));
    if (!(desc->status & IRQ_NO_DEBUG))
        note_interrupt(desc, retval);
    return retval;
}

irqreturn_t handle_irq_event(irq_desc *desc)
{
    // Cleared before the handlers run, so that a pending mark set during them survives this call.
    desc->istate &= ~IRQS_PENDING;
    irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    irqreturn_t ret = handle_irq_event_percpu(desc);
    irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
    return ret;
}

static __always_inline int handle_desc(irq_desc *desc)
{
    if (!desc)
        return -EINVAL;
    // Lines with this flag may only be delivered from hard interrupt context; turning interrupts
    // off, as generic_handle_irq_safe does, doesn't satisfy the test.
    if (WARN_ON_ONCE((desc->state & IRQD_HANDLE_ENFORCE_IRQCTX) && !in_hardirq()))
        return -EPERM;
    desc->handle_irq(desc);
    // Zero means the flow handler ran, not that a device handler claimed the interrupt.
    return 0;
}

int handle_irq_desc(irq_desc *desc) { return handle_desc(desc); }

int generic_handle_irq(unsigned int irq) { return handle_desc(irq_lookup(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
    // The guard lasts until the flow handler has returned, then restores the earlier interrupt
    // state, so callers may have interrupts enabled.
    irq_save_guard g;
    return handle_desc(irq_lookup(irq));
}

} // namespace vorel

// Interrupt context entry and exit and the softirq engine: the pending bits live in the
// processor layer's per-CPU statistics record; the exit of the last hard-interrupt level runs
// them on the softirq stack.  The engine here is the plain one: each pass takes every pending
// bit and runs the actions in bit order with interrupts enabled, until none is pending or ten
// passes have run (the rest waits for the next exit).
#include <asm/hardirq.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>

namespace vorel {

constexpr int MAX_SOFTIRQ_RESTART = 10;

static constinit softirq_action softirq_vec[NR_SOFTIRQS] = {};

unsigned int local_softirq_pending() { return READ_ONCE(irq_stat.__softirq_pending); }

void open_softirq(int nr, void (*action)()) { softirq_vec[nr].action = action; }

void raise_softirq_irqoff(unsigned int nr) { irq_stat.__softirq_pending |= 1u << nr; }

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void __do_softirq()
{
    preempt_count_add(SOFTIRQ_OFFSET);
    for (int restart = 0; restart < MAX_SOFTIRQ_RESTART; restart++) {
        unsigned int pending = local_softirq_pending();
        if (!pending)
            break;
        irq_stat.__softirq_pending = 0;
        local_irq_enable();
        for (int nr = 0; pending; nr++, pending >>= 1)
            if ((pending & 1) && softirq_vec[nr].action)
                softirq_vec[nr].action();
        local_irq_disable();
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
}

void irq_enter() { preempt_count_add(HARDIRQ_OFFSET); }

void irq_exit()
{
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending())
        do_softirq_own_stack();
}

} // namespace vorel

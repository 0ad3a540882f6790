// Softirq vectors and bottom-half sections: registration of each vector's handler, the pending
// bits that raising a vector sets, the end of a bottom-half section, interrupt context entry
// and exit, and the softirq engine.  No vector is raised yet where a section could end, so
// ending one only gives back the counts and is a preemption point.  The exit of the last
// hard-interrupt level runs the pending vectors on the softirq stack; the engine is the plain
// one: each pass takes every pending bit and runs the handlers in bit order with interrupts
// enabled, until none is pending or ten passes have run (the rest waits for the next exit).
#include <vorel/bottom_half.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/workqueue.h>

namespace vorel {

constinit softirq_action softirq_vec[NR_SOFTIRQS] = {};
constinit u32 local_softirq_pending_word = 0;

void open_softirq(unsigned nr, void (*action)()) { softirq_vec[nr].action = action; }

void raise_softirq_irqoff(unsigned nr) { local_softirq_pending_word |= 1u << nr; }

void raise_softirq(unsigned nr)
{
    irq_save_guard g;
    raise_softirq_irqoff(nr);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    (void)ip;
    preempt_count_sub(s32(cnt) - 1);
    preempt_count_sub(1);
    preempt_check_resched();
}

constexpr int MAX_SOFTIRQ_RESTART = 10;

void __do_softirq()
{
    preempt_count_add(SOFTIRQ_OFFSET);
    for (int restart = 0; restart < MAX_SOFTIRQ_RESTART; restart++) {
        u32 pending = local_softirq_pending();
        if (!pending)
            break;
        local_softirq_pending_word = 0;
        local_irq_enable();
        for (unsigned nr = 0; pending; nr++, pending >>= 1)
            if ((pending & 1) && softirq_vec[nr].action)
                softirq_vec[nr].action();
        local_irq_disable();
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
}

// The tasklet vectors: this CPU's bottom-half workqueue pools of each priority.
static void tasklet_action() { workqueue_softirq_action(false); }
static void tasklet_hi_action() { workqueue_softirq_action(true); }

void softirq_init()
{
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

void irq_enter() { preempt_count_add(HARDIRQ_OFFSET); }

void irq_exit()
{
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending())
        do_softirq_own_stack();
}

} // namespace vorel

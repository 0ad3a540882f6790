// Hard-interrupt context: entered and left around every interrupt handler.  The preemption
// count's hard-interrupt field marks it; the exit runs pending softirqs when it leaves the last
// interrupt level.
#pragma once

#include <vorel/compiler.h>
#include <vorel/context_tracking.h>
#include <vorel/interrupt.h>
#include <vorel/preempt.h>

namespace vorel {

// The hard-interrupt count's step alone (irq_enter_rcu's body).
__always_inline void hardirq_enter() { preempt_count_add(HARDIRQ_OFFSET); }

// In line: every interrupt takes it.
inline void irq_enter()
{
    ct_irq_enter();
    hardirq_enter();
}

// The exit's work after the count's step: pending softirqs run (or go to their thread), the
// timer thread woken (softirq.cpp).  Only softirqs pending or forced interrupt threading give
// it any.
void hardirq_exit_work();

// Leaving the hard-interrupt count; in line, as an interrupt with no softirq raised (the idle
// tick's usual case) has nothing more to do.
__always_inline void hardirq_exit()
{
    preempt_count_sub(HARDIRQ_OFFSET);
    if (unlikely(local_softirq_pending() || force_irqthreads()))
        hardirq_exit_work();
}

// In line: every interrupt takes it.
inline void irq_exit()
{
    hardirq_exit();
    ct_irq_exit();
}

} // namespace vorel

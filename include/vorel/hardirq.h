// Hard-interrupt context: entered and left around every interrupt handler.  The preemption
// count's hard-interrupt field marks it; the exit runs pending softirqs when it leaves the last
// interrupt level.
#pragma once

#include <vorel/context_tracking.h>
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
void irq_exit();

} // namespace vorel

// Hard-interrupt context: entered and left around every interrupt handler.  The preemption
// count's hard-interrupt field marks it; the exit runs pending softirqs when it leaves the last
// interrupt level.
#pragma once

namespace vorel {

void irq_enter();
void irq_exit();

} // namespace vorel

// The hosted idle hook: virtual time jumps to the next event and the interrupt it raises is
// taken, as the console's power-saving state would be left; it returns with interrupts
// disabled.  With no event left the system is quiescent and the run ends.
#include <hosted/irq.h>
#include <vorel/cpu.h>
#include <vorel/irqflags.h>

namespace vorel {

// Calls of the idle hook, for tests.
constinit unsigned long hosted_idle_calls = 0;

void arch_cpu_idle()
{
    hosted_idle_calls++;
    hosted_wait_for_interrupt();
    local_irq_enable();
    local_irq_disable();
}

} // namespace vorel

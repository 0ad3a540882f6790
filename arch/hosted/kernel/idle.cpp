// The hosted idle hook: virtual time jumps to the next event and the interrupt it raises is
// taken, as the console's power-saving state would be left; it returns with interrupts
// disabled.  With no event left the system is quiescent and the run ends.
#include <asm/idle.h>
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

// The processor's power-saving wait (the machine record's power_save slot): the next interrupt
// wakes it and is taken, as after a doze or nap.
extern "C" void ppc6xx_idle()
{
    hosted_wait_for_interrupt();
    local_irq_enable();
}

} // namespace vorel

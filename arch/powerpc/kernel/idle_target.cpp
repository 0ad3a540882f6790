// The console's idle hook: the machine's power-saving routine when it has one (it returns after
// the interrupt that woke the processor, which may have enabled interrupts on the way);
// otherwise the idle loop goes on polling the reschedule flag.
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <vorel/cpu.h>
#include <vorel/irqflags.h>

namespace vorel {

void arch_cpu_idle()
{
    if (!ppc_md.power_save)
        return;
    ppc_md.power_save();
    // Whether or not the wake-up enabled them: a read and a write of the MSR, without first
    // testing whether interrupts are already off.
    local_irq_disable();
}

} // namespace vorel

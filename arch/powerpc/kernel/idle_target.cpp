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
    local_irq_disable(); // whether or not the wake-up enabled them: one MSR write either way
}

} // namespace vorel

// The console's final stop: interrupts off and a branch to itself (wiisim ends the run there as
// halted).
#include <asm/irqflags.h>
#include <asm/machdep.h>

namespace vorel {

[[noreturn]] void ppc_spin_forever()
{
    arch_local_irq_disable();
    for (;;)
        __asm__ __volatile__("1: b 1b");
}

} // namespace vorel

// The generic restart, power-off and halt paths: the machine record's hooks, the restart and
// power-off handlers, and the final hang when none of them took the machine down.
#include <asm/delay.h>
#include <asm/machdep.h>
#include <vorel/irqflags.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>

namespace vorel {

void machine_shutdown()
{
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
}

[[noreturn]] void machine_hang()
{
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    local_irq_disable();
    ppc_spin_forever();
}

[[noreturn]] void machine_restart(char *cmd)
{
    machine_shutdown();
    if (ppc_md.restart)
        ppc_md.restart(cmd);
    do_kernel_restart(cmd);
    // Give the restart a second to take.
    for (int i = 0; i < 1000; i++)
        udelay(1000);
    machine_hang();
}

[[noreturn]] void machine_power_off()
{
    machine_shutdown();
    do_kernel_power_off();
    machine_hang();
}

[[noreturn]] void machine_halt()
{
    machine_shutdown();
    if (ppc_md.halt)
        ppc_md.halt();
    machine_hang();
}

} // namespace vorel

// The generic restart, power-off and halt paths of the processor layer.  The machine record's
// hooks come with the platform; until then restart goes through the restart handlers only.
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>

namespace vorel {

void machine_shutdown() {}

[[noreturn]] void machine_hang()
{
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    arch_local_irq_disable();
    for (;;)
        __asm__ __volatile__("1: b 1b");
}

[[noreturn]] void machine_restart(char *cmd)
{
    machine_shutdown();
    do_kernel_restart(cmd);
    // Give the restart a second.
    for (int i = 0; i < 1000; i++)
        udelay(1000);
    machine_hang();
}

[[noreturn]] void machine_halt()
{
    machine_shutdown();
    machine_hang();
}

[[noreturn]] void machine_power_off()
{
    machine_shutdown();
    machine_hang();
}

} // namespace vorel

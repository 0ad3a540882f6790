// start_kernel at this stage of the system: the steps whose services exist, the banner, and
// the halt (the rest of the start-up sequence is not built yet).
#include <asm/irqflags.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>

namespace vorel {

const char vorel_banner[] = "Vorel version 0.1.0 (vorel@wiisim) (" __VERSION__ ") #1\n";

extern "C" [[noreturn]] void start_kernel()
{
    local_irq_disable();
    printk(KERN_NOTICE "%s", vorel_banner);
    printk(KERN_NOTICE "Kernel command line: %s\n", boot_cmdline);
    parse_early_param();
    machine_halt();
}

} // namespace vorel

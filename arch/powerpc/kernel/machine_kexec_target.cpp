// The jump into a loaded image: interrupts off and masked, the relocation code copied into the
// image's control page and entered there (it places the image's pages with translation off).
#include <vorel/irqflags.h>
#include <vorel/interrupt.h>
#include <vorel/kexec.h>
#include <vorel/mmzone.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/string.h>
#include <asm/cacheflush.h>
#include <asm/machdep.h>
#include <asm/page.h>
#include <asm/prom.h>

namespace vorel {

void default_machine_kexec(kimage *image)
{
    local_irq_disable();
    machine_kexec_mask_interrupts();

    auto *control = static_cast<char *>(page_address(image->control_code_page));
    memcpy(control, reinterpret_cast<const void *>(&relocate_new_kernel), relocate_new_kernel_size);
    flush_icache_range(reinterpret_cast<unsigned long>(control),
                       reinterpret_cast<unsigned long>(control) + PAGE_SIZE);

    printk(KERN_INFO "Bye!\n");

    // Low memory is not executable with translation on: the original's first instructions
    // (position-independent, the same as the copy's) only turn translation off and continue in
    // the copy, at the control page's physical address.  Neither returns.  The new image gets the
    // boot processor's hardware id in r3 (this processor has no identification register).
    relocate_new_kernel(image->head, static_cast<unsigned long>(__pa(control)), image->start, unsigned(boot_cpu_hwid));
    __builtin_unreachable();
}

void machine_kexec(kimage *image)
{
    if (ppc_md.machine_kexec)
        ppc_md.machine_kexec(image);
    else
        default_machine_kexec(image);
    machine_restart(nullptr);
}

} // namespace vorel

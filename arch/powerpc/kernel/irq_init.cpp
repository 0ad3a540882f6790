// The interrupt set-up step of start-up: the interrupt stacks, the machine's controllers and
// the external-interrupt dispatch through the machine's get_irq hook.
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/interrupt.h>
#include <vorel/memblock.h>
#include <vorel/sched.h>
#include <vorel/static_call.h>
#include <vorel/vmalloc.h>

namespace vorel {

// An interrupt stack: 8 KiB, aligned to 16 KiB (so its base is the stack pointer with the low
// 13 bits cleared, and the entry's overflow test, bit 0x2000 of a new frame, holds on it too),
// zeroed, virtually mapped with the normal kernel protection.
static void *alloc_irq_stack()
{
    return __vmalloc_node_range_noprof(THREAD_SIZE, THREAD_ALIGN, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO,
                                       PAGE_KERNEL_PROT, 0, NUMA_NO_NODE, __builtin_return_address(0));
}

void init_IRQ()
{
    hardirq_ctx = alloc_irq_stack();
    softirq_ctx = alloc_irq_stack();
    BUG_ON(!hardirq_ctx || !softirq_ctx);
    if (ppc_md.init_IRQ)
        ppc_md.init_IRQ();
    // A chosen machine without the hook cannot have its interrupts dispatched: a warning.
    // Before a machine is chosen the dispatch stays with ppc_no_irq (nothing pending).
    if (ppc_md.get_irq)
        static_call_update(ppc_get_irq, ppc_md.get_irq);
    else
        WARN_ON(machine_id);
}

} // namespace vorel

// The interrupt set-up step of start-up: the interrupt stacks, the machine's controllers and
// the external-interrupt dispatch through the machine's get_irq hook.
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <vorel/bug.h>
#include <vorel/memblock.h>
#include <vorel/sched.h>
#include <vorel/static_call.h>
#include <vorel/vmalloc.h>

namespace vorel {

// An interrupt stack: 8 KiB, aligned to 16 KiB (so its base is the stack pointer with the low
// 13 bits cleared), zeroed, virtually mapped.
static void *alloc_irq_stack()
{
    return __vmalloc_node_range_noprof(THREAD_SIZE, THREAD_ALIGN, vmalloc_range_start(), vmalloc_range_end(),
                                       GFP_KERNEL | __GFP_ZERO, 0, 0, NUMA_NO_NODE, __builtin_return_address(0));
}

void init_IRQ()
{
    hardirq_ctx = alloc_irq_stack();
    softirq_ctx = alloc_irq_stack();
    if (ppc_md.init_IRQ)
        ppc_md.init_IRQ();
    if (!WARN_ON(!ppc_md.get_irq))
        static_call_update(ppc_get_irq, ppc_md.get_irq);
}

} // namespace vorel

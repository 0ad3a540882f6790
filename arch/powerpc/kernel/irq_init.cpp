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
// zeroed, virtually mapped.  While the vmalloc range maps nothing, the stack is the first half
// of a 16 KiB block of the page allocator, which is aligned to its size.
static void *alloc_irq_stack()
{
    void *stack = __vmalloc_node_range_noprof(THREAD_SIZE, THREAD_ALIGN, vmalloc_range_start(), vmalloc_range_end(),
                                              GFP_KERNEL | __GFP_ZERO, 0, 0, NUMA_NO_NODE,
                                              __builtin_return_address(0));
    if (stack)
        return stack;
    constexpr unsigned order = 2;
    static_assert((PAGE_SIZE << order) == THREAD_ALIGN);
    return reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order));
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

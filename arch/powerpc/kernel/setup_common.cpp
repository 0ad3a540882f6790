// The architecture step of start-up: the delay constant until calibration, the processor's
// facilities, the memory topology (one node, all memory low), the image's bounds in the
// kernel's address space, the emergency stack, the panic notifier that stops interrupts, and
// paging set-up.  Also the machine record the generic kernel reaches the platform through, and
// the System RAM resources of the memory tree.
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <asm/switch_to.h>
#include <vorel/printk.h>
#include <vorel/init.h>
#include <vorel/ioport.h>
#include <vorel/memblock.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/notifier.h>
#include <vorel/of.h>
#include <vorel/page_frag_cache.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sections.h>

namespace vorel {

// Delay-loop iterations per timer tick; the start-up value serves until calibration.
constinit unsigned long loops_per_tick = 500000;
constinit long timezone_offset = 0;
// The top of directly mapped memory.
constinit unsigned long lowmem_top = 0;
// 8 KiB, 16 KiB aligned: the exception entry reports a kernel stack overflow from it (it reads
// the pointer by its plain name; null before setup_arch, and an overflow then stops).
extern "C" {
constinit void *emergency_stack = nullptr;
}

constinit machine_desc_ops ppc_md = {};

void ppc_printk_progress(const char *text, unsigned short) { pr_info("%s\n", text); }
constinit const machine_desc_ops *machine_id = nullptr;

constexpr unsigned long EMERGENCY_STACK_SIZE = 8192;
constexpr unsigned long EMERGENCY_STACK_ALIGN = 16384;

// The first panic notifier: whatever else the panic does, interrupts stay off.
static int ppc_panic_event(notifier_block *, unsigned long, void *)
{
    local_irq_disable();
    return notifier_done;
}

static constinit notifier_block ppc_panic_block = {ppc_panic_event, nullptr, 0};

void setup_arch(char **cmdline_p)
{
    *cmdline_p = boot_cmdline;
    loops_per_tick = 500000;
    // The device tree the rest of the kernel reads, built from the boot blob.
    unflatten_device_tree();
    // The facilities the processor has, which a task's switch saves when it owns them.
    init_msr_all_available();

    atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_block);

    // Memory topology: every page frame is low memory of node 0.
    max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
    min_low_pfn = 0;
    lowmem_top = PAGE_OFFSET + (max_low_pfn << PAGE_SHIFT);

    setup_initial_init_mm(reinterpret_cast<void *>(PAGE_OFFSET), _etext, _edata, _end);

    emergency_stack = __memblock_alloc_or_panic(EMERGENCY_STACK_SIZE, EMERGENCY_STACK_ALIGN, "alloc_stack");

    paging_init();
    mmu_context_init();
}

int add_system_ram_resources()
{
    phys_addr_t start, end;
    u64 i;
    for_each_mem_range (i, &start, &end) {
        auto *res = static_cast<resource *>(kzalloc(sizeof(resource), GFP_KERNEL));
        if (WARN_ON(!res))
            continue;
        res->name = "System RAM";
        res->start = start;
        res->end = end - 1;
        res->flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
        if (WARN_ON(insert_resource(&iomem_resource, res) < 0)) {
            kfree(res);
            continue;
        }
    }
    return 0;
}
subsys_initcall(add_system_ram_resources);

} // namespace vorel

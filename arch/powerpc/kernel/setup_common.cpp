// The architecture step of start-up: the delay constant until calibration, the device tree and
// the initial RAM disk, the choice of the machine record, the processor's facilities and
// power saving, the memory topology (one node, all memory low), the system summary, the
// image's bounds in the kernel's address space, the emergency stack, the panic notifiers, the
// machine's own set-up and paging set-up.  Also the System RAM resources of the memory tree.
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <asm/switch_to.h>
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <asm/prom.h>
#include <asm/udbg.h>
#include <vorel/blkdev.h>
#include <vorel/dump_stack.h>
#include <vorel/of_fdt.h>
#include <vorel/seq_buf.h>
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

void ppc_printk_progress(const char *text, unsigned short) { pr_info("%s\n", text); }

constexpr unsigned long EMERGENCY_STACK_SIZE = 8192;
constexpr unsigned long EMERGENCY_STACK_ALIGN = 16384;

// Features this build can use, reported beside the processor's own.
constexpr u32 CPU_FTRS_POSSIBLE = 0xa77de148;
constexpr u32 MMU_FTRS_POSSIBLE = 0x10001;

// The first panic notifier: whatever else the panic does, interrupts stay off.
static int ppc_panic_event(notifier_block *, unsigned long, void *)
{
    local_irq_disable();
    return notifier_done;
}

static constinit notifier_block ppc_panic_block = {ppc_panic_event, nullptr, 0};

// The machine's own panic hook, given the panic text.
static int ppc_panic_platform_handler(notifier_block *, unsigned long, void *ptr)
{
    ppc_md.panic(static_cast<char *>(ptr));
    return notifier_done;
}

static constinit notifier_block ppc_panic_platform_block = {ppc_panic_platform_handler, nullptr, 0};

const machine_desc_ops *probe_machine_in(const machine_desc_ops *first, const machine_desc_ops *last)
{
    // Every slot is a pointer: a filled one means something wrote the record too early.
    const auto *slots = reinterpret_cast<void *const *>(&ppc_md);
    for (unsigned i = 0; i < sizeof(ppc_md) / sizeof(void *); i++)
        if (slots[i])
            pr_err("Entry %d in ppc_md non empty before machine probe !\n", i);

    for (const machine_desc_ops *md = first; md < last; md++) {
        if (md->compatible) {
            const char *const one[] = {md->compatible, nullptr};
            if (!of_machine_compatible_match(one))
                continue;
        }
        if (md->compatibles && !of_machine_compatible_match(md->compatibles))
            continue;
        ppc_md = *md;
        if (ppc_md.probe && !ppc_md.probe())
            continue;
        return md;
    }
    pr_err("No suitable machine description found !\n");
    return nullptr;
}

// Chooses the machine and names it in the hardware description.
static void probe_machine()
{
    machine_id = probe_machine_in(__start_machine_desc, __stop_machine_desc);
    if (!machine_id)
        ppc_spin_forever();
    seq_buf_printf(&hw_description, "%s", ppc_md.name);
    dump_stack_set_arch_desc("%s", seq_buf_str(&hw_description));
    pr_info("Hardware name: %s\n", seq_buf_str(&hw_description));
}

// Accepts the boot loader's initial RAM disk only inside the kernel's address space.
void check_for_initrd()
{
    if (initrd_start >= user_addr_limit && initrd_end >= user_addr_limit && initrd_start < initrd_end) {
        root_dev = MKDEV(1, 0);
        pr_info("Found initrd at 0x%lx:0x%lx\n", initrd_start, initrd_end);
    } else {
        initrd_start = initrd_end = 0;
    }
}

void print_system_info()
{
    pr_info("-----------------------------------------------------\n");
    pr_info("phys_mem_size     = 0x%llx\n", (unsigned long long)total_memory);
    pr_info("dcache_bsize      = 0x%x\n", dcache_line_size_global);
    pr_info("icache_bsize      = 0x%x\n", icache_line_size_global);
    pr_info("cpu_features      = 0x%016lx\n", (unsigned long)cur_cpu_spec->cpu_features);
    pr_info("  possible        = 0x%016lx\n", (unsigned long)CPU_FTRS_POSSIBLE);
    pr_info("  always          = 0x%016lx\n", 0ul);
    pr_info("cpu_user_features = 0x%08x 0x%08x\n", cur_cpu_spec->cpu_user_features,
            cur_cpu_spec->cpu_user_features2);
    pr_info("mmu_features      = 0x%08x\n", cur_cpu_spec->mmu_features);
    pr_info("  possible        = 0x%016lx\n", (unsigned long)MMU_FTRS_POSSIBLE);
    pr_info("  always          = 0x%016lx\n", 0ul);
    pr_info("Hash_size         = 0x%lx\n", (unsigned long)Hash_size);
    if (Hash_mask)
        pr_info("Hash_mask         = 0x%lx\n", (unsigned long)Hash_mask);
    pr_info("-----------------------------------------------------\n");
}

void setup_arch(char **cmdline_p)
{
    *cmdline_p = boot_cmdline;
    loops_per_tick = 500000;
    // The device tree the rest of the kernel reads, built from the boot blob.
    unflatten_device_tree();
    dcache_line_size_global = cur_cpu_spec->dcache_bsize;
    icache_line_size_global = cur_cpu_spec->icache_bsize;
    check_for_initrd();

    probe_machine();

    atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_block);
    if (ppc_md.panic)
        atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_platform_block);

    setup_power_save();
    // The machine's probe may have brought up the early output only now.
    register_early_udbg_console();
    // The facilities the processor has, which a task's switch saves when it owns them.
    init_msr_all_available();

    // Memory topology: every page frame is low memory of node 0.
    max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
    min_low_pfn = 0;
    lowmem_top = PAGE_OFFSET + (max_low_pfn << PAGE_SHIFT);

    print_system_info();

    setup_initial_init_mm(reinterpret_cast<void *>(PAGE_OFFSET), _etext, _edata, _end);
    init_mm.cpu_bitmap |= 1;

    // The interrupt stacks come with init_IRQ; the emergency stack is needed before.
    emergency_stack = __memblock_alloc_or_panic(EMERGENCY_STACK_SIZE, EMERGENCY_STACK_ALIGN, "alloc_stack");

    if (ppc_md.setup_arch)
        ppc_md.setup_arch();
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

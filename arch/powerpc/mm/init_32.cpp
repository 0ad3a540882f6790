// Low memory at boot: the size of memory from the device tree's banks, the hash table's
// allocation and the mapping of low memory by BATs and, for what they leave, by pages.
#include <vorel/memblock.h>
#include <asm/cputable.h>
#include <asm/layout.h>
#include <asm/mmu_32.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/sections.h>
#include <vorel/cmdline.h>
#include <asm/code_patching.h>
#include <asm/setup.h>
#include <vorel/mmzone.h>

namespace vorel {

constinit u64 memory_start = 0xffffffff;
constinit u64 first_block_size = 0;
constinit u64 memory_limit = 0;
constinit u64 total_memory = 0, total_lowmem = 0, lowmem_end = 0;
constinit unsigned long ioremap_bottom = 0;
constinit unsigned long kernel_virt_base = PAGE_OFFSET;


// Keeps the start and size of the lowest bank whatever order the banks arrive in; memory_start
// begins at 0xffffffff so that the first bank below it takes over.
void early_init_dt_add_memory_arch(u64 base, u64 size)
{
    if (base < memory_start) {
        memory_start = base;
        first_block_size = size;
    }
    memblock_add(base, size);
}

int early_parse_mem(char *arg)
{
    if (!arg)
        return 1;
    // Rounds up to a whole page: with 4 KB pages, 5000 becomes 8192. Widening to u64 before the
    // inversion keeps the upper half of a large size.
    memory_limit = (memparse(arg, &arg) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
    return 0;
}
early_param("mem", early_parse_mem);

void mapin_ram()
{
    phys_addr_t start, end;
    u64 i;
    for_each_mem_range (i, &start, &end) {
        unsigned long base = static_cast<unsigned long>(start);
        unsigned long top = static_cast<unsigned long>(end < total_lowmem ? end : total_lowmem);
        if (base >= top)
            continue;
        base = mmu_mapin_ram(base, top);
        for (unsigned long s = base; s < top; s += PAGE_SIZE) {
            // Agrees with the PAGE_OFFSET + base used by mmu_mapin_ram only when memory_start is
            // 0.
            unsigned long v = PAGE_OFFSET + s - static_cast<unsigned long>(memory_start);
            bool text = v >= reinterpret_cast<unsigned long>(_stext) && v < reinterpret_cast<unsigned long>(_etext);
            map_kernel_page(v, s, text ? PAGE_KERNEL_TEXT : PAGE_KERNEL);
        }
    }
}

void paging_init()
{
    u64 top = memblock_end_of_DRAM(), total = memblock_phys_mem_size();
    printk(KERN_DEBUG "Top of RAM: 0x%llx, Total RAM: 0x%llx\n", (unsigned long long)top, (unsigned long long)total);
    // The total leaves out gaps between banks, so a top of 320 MB with 88 MB present reports 232
    // MB.
    printk(KERN_DEBUG "Memory hole size: %ldMB\n", long((top - total) >> 20));
    dma_zone_limit = DMA_ZONE_LIMIT_PAGING;
}

// The order matters: MMU_init_hw sizes the hash table from total_memory and mapin_ram clips to
// total_lowmem, so both are set first. The memblock limit moves to lowmem_end only once that
// memory is mapped.
extern "C" void MMU_init()
{
    u64 end = memblock_end_of_DRAM();
    // This is a span, so holes between banks count towards it.
    total_memory = total_lowmem = end - memory_start;
    lowmem_end = end;
    if (total_lowmem > max_low_memory) {
        total_memory = total_lowmem = max_low_memory;
        lowmem_end = memory_start + max_low_memory;
        memblock_enforce_memory_limit(max_low_memory);
    }
    MMU_init_hw();
    mapin_ram();
    ioremap_bottom = IOREMAP_TOP;
    setup_kup();
    update_mmu_feature_fixups(0x200);
    memblock_set_current_limit(lowmem_end);
}

} // namespace vorel
